// Spans a second through the batch span processor and our collector
// exporter to the Node collector, beside the JavaScript exporter sending the
// same number of spans to the same collector (magnitude only: two
// languages, two processes). Counts n and 8n.

#include <benchmark/benchmark.h>

#include <regex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "tev_otlp/exporter.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/paths.hpp"

namespace {

using namespace std::chrono_literals;
namespace otel = tev_helper::opentelemetry_helper;

// The member order matters: port is initialised from process, so process must be declared, and
// with it started, first.
struct Collector {
    tev_testing::ChildProcess process{
        "node", {tev_testing::source_file("tools/otlp-peer/collector.js").string()}};
    std::uint16_t port = process.wait_for_port();
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// The function-local static starts one Node process at the first call, and both benchmarks then
// share it, so they measure against the same collector.
Collector& collector() {
    static Collector c;
    return c;
}

otel::SpanRecord make_span(std::uint64_t i) {
    otel::SpanRecord r;
    for (std::size_t k = 0; k < 16; ++k) r.trace_id[k] = static_cast<std::uint8_t>(i >> (k % 8));
    // The span id is i + 1 in little-endian bytes, so i = 0 gives 01 00 ... and i = 255 gives 00
    // 01 00 ...; adding one keeps the first id from being all zeros, which trace consumers treat
    // as no id.
    for (std::size_t k = 0; k < 8; ++k) r.span_id[k] = static_cast<std::uint8_t>((i + 1) >> (8 * k));
    r.name = "add_feature";
    r.start = std::chrono::system_clock::now();
    r.end = r.start + 1ms;
    r.attributes = {{"login", "server1", tev_helper::log::FieldKind::Text},
                    {"count", "42", tev_helper::log::FieldKind::Int}};
    r.events.push_back(otel::SpanEventRecord{r.start, "inside",
                                             {{"level", "INFO", tev_helper::log::FieldKind::Text},
                                              {"target", "bench", tev_helper::log::FieldKind::Text}}});
    return r;
}

void BM_OursThroughBatchProcessor(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    asio::io_context io;
    // Without the guard, io.run() would return as soon as no export was pending, and the threads
    // would be gone before the first batch.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    auto exporter = tev_otlp::make_exporter(io.get_executor(), collector().url(),
                                            otel::detect_resource("TEV-CLIENT"), "TEV-CLIENT");
    otel::BatchConfig config;
    // The queue bound is never below the spans added in one iteration: 2000 spans get 2048 places,
    // 16000 get 16000.
    config.max_queue_size = std::max<std::size_t>(2048, n);
    for (auto _ : state) {
        // Each iteration has a new processor, but the exporter outlives them all and keeps its
        // channel, so a connection once opened serves the later iterations too.
        otel::BatchSpanProcessor processor(*exporter, config);
        for (std::uint64_t i = 0; i < n; ++i) processor.on_end(make_span(i));
        if (!processor.force_flush(60s)) state.SkipWithError("flush timed out");
    }
    state.counters["spans_per_s"] = benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
    // The threads must be joined before they go out of scope, since destroying a joinable
    // std::thread ends the program, and before the exporter and io that they use are destroyed.
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
}
// Wall time is used because the network work runs on the io threads, which the benchmark thread's
// CPU time would leave out.
BENCHMARK(BM_OursThroughBatchProcessor)->Arg(2000)->Arg(16000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JavaScriptExporter(benchmark::State& state) {
    const auto n = state.range(0);
    double seconds = 0;
    for (auto _ : state) {
        auto r = tev_testing::run("node",
                                  {tev_testing::source_file("tools/otlp-peer/reference_export.js").string(),
                                   collector().url(), "add_feature", R"({"login":"server1","count":42})",
                                   std::to_string(n)},
                                  {}, 300s);
        std::smatch m;
        if (!r.status.success() || !std::regex_search(r.stdout_text, m, std::regex(R"(in ([0-9.e+-]+) s)"))) {
            state.SkipWithError("reference exporter failed");
            break;
        }
        // Its own measure, without Node's start-up.
        seconds += std::stod(m[1]);
        state.SetIterationTime(std::stod(m[1]));
    }
    // The rate is worked out here from the reported seconds, without kIsRate: 3 iterations of 2000
    // spans in 1.5 s in total give 4000.
    state.counters["spans_per_s"] =
        benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()) / seconds);
}
BENCHMARK(BM_JavaScriptExporter)->Arg(2000)->Arg(16000)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
