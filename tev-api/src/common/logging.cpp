#include "tev3_api/common/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <unistd.h>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "tev_helper/error_report.hpp"
#include "tev_helper/opentelemetry_helper.hpp"
#include "tev_otlp/exporter.hpp"

namespace tev3_api::common {

namespace otel = tev_helper::opentelemetry_helper;

namespace {

// The run time the trace exporter does its I/O on. Never destroyed: spans
// may be exported until the very end of the process.
struct TraceRuntime {
    asio::io_context io{2};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::vector<std::thread> threads;

    TraceRuntime() {
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([this] {
                // Nothing the exporter does is traced and exported again.
                tev_helper::log::SuppressTracing quiet;
                io.run();
            });
            threads.back().detach();
        }
    }
};

// Filled once by setup_logging; empty when no run time was built.
std::optional<asio::any_io_executor>* g_trace_runtime = nullptr;

bool valid_utf8(const char* text) { return otel::utf8_lower(text).has_value(); }

} // namespace

std::optional<asio::any_io_executor> trace_runtime() {
    return g_trace_runtime ? *g_trace_runtime : std::nullopt;
}

void setup_logging() {
    // 1. The trace target.
    std::optional<std::string> target;
    if (const char* v = std::getenv("OPENTELEMETRY"); v != nullptr && valid_utf8(v)) target = v;

    // 2. The run time of the exporter, only with a target. A failure to
    // build it is silent; a collector target then cannot build its exporter.
    TraceRuntime* runtime = nullptr;
    if (target) {
        try {
            runtime = new TraceRuntime;
        } catch (...) {
            runtime = nullptr;
        }
    }

    // 3. Error reports: plain whenever NO_COLOR is set, even to nothing, and
    // whenever standard error is no terminal (a log file, a pipe).
    const char* no_color = std::getenv("NO_COLOR");
    const bool plain = (no_color != nullptr && valid_utf8(no_color)) || isatty(STDERR_FILENO) != 1;
    if (auto installed = tev_helper::error_report::install_handler(plain ? tev_helper::error_report::Theme::Plain
                                                                         : tev_helper::error_report::Theme::Coloured);
        !installed) {
        throw std::runtime_error("could not install the colour error-report handler: " + installed.error().full());
    }

    // 4.-6. The collector's exporter is built on that run time.
    if (runtime != nullptr) {
        auto ex = runtime->io.get_executor();
        otel::set_otlp_exporter_factory(
            [ex](const std::string& endpoint, const otel::Resource& resource, const std::string& scope) {
                return tev_otlp::make_exporter(ex, endpoint, resource, scope);
            });
    } else {
        otel::set_otlp_exporter_factory([](const std::string&, const otel::Resource&, const std::string&)
                                            -> tev_helper::Result<std::shared_ptr<otel::SpanExporter>> {
            return tev_helper::fail("no run time for the trace export");
        });
    }

    // 7. Kept until the process ends.
    g_trace_runtime = new std::optional<asio::any_io_executor>(
        runtime ? std::optional<asio::any_io_executor>(runtime->io.get_executor()) : std::nullopt);

    otel::setup_tracing("LOGGING", target, "TEV-CLIENT");
}

void init_logging_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            setup_logging();
        } catch (...) {
            std::string payload;
            try {
                throw;
            } catch (const std::exception& e) {
                payload = e.what();
            } catch (...) {
            }
            std::string line = "Failed to initialize logging due to panic: Panic: '" + payload + "'\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    });
}

} // namespace tev3_api::common
