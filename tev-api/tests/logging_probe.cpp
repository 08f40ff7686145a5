// A small program for the logging tests: the set-up is made once per
// process, so every case runs this probe as a child with its own
// environment.
//
//   logging_probe events              events and spans of a few targets, and
//                                     an error report ("REPORT:" + report)
//   logging_probe twice               the subscriber installed before the
//                                     client's set-up runs
//   logging_probe spans               one exported trace: a root span with
//                                     20 fields and 20 events, a child
//   logging_probe roots N             N root spans, one event each
//   logging_probe request PORT CA     two calls to the test server, the
//                                     first inside a span; prints the span's
//                                     trace context as "SPAN <trace> <span>"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "common.pb.h"
#include "network.pb.h"
#include "srs.pb.h"
#include "tev3_api/common/logging.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/stable_api.hpp"
#include "tev_helper/error_report.hpp"
#include "tev_helper/log_asio.hpp"
#include "tev_helper/opentelemetry_helper.hpp"
#include "tev_network/methods.hpp"

namespace {

using tev_helper::log::field;

// Two targets are logged at falling and rising levels, `tev3_api::common` at trace, debug and info
// and `tev_parsers::sfs` at debug and info, so the lines that come out show which level is in
// force for each target.
int events() {
    tev3_api::common::init_logging_once();
    TEV_TRACE("tev3_api::common", "common trace");
    TEV_DEBUG("tev3_api::common", "common debug", field("compression", true));
    TEV_INFO("tev3_api::common", "common info");
    TEV_DEBUG("tev_parsers::sfs", "parser debug");
    TEV_INFO("tev_parsers::sfs", "parser info", field("password", "hunter2"));
    {
        // Both spans are entered through guards that live until the closing brace, so the event
        // "text" lies inside `parse_file` inside `add_feature`. The guards and spans go in reverse
        // order of declaration, the inner pair first, and the warning after the block belongs to
        // neither.
        auto outer = TEV_INFO_SPAN("dak::commands", "add_feature", field("a", 1));
        auto in_outer = outer.enter();
        auto inner = TEV_INFO_SPAN("tev_parsers::sfs", "parse_file");
        auto in_inner = inner.enter();
        TEV_INFO("tev_parsers::sfs", "text", field("k", "v"));
    }
    TEV_WARN("dak::commands", "command warning");
    auto error = tev_helper::Error("Couldn't create the directory").context("while unpacking");
    std::string report = "REPORT:" + tev_helper::error_report::render(error) + "\n";
    // Written by length rather than as a format string, so a percent sign in the report stays as
    // it is.
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 0;
}

// The order of the two set-up calls is the case itself: the second one meets a process that
// already has a subscriber. The event after both shows whether logging still works, and a return
// of 0 that the second call did not end the process.
int twice() {
    tev_helper::opentelemetry_helper::setup_tracing("LOGGING", std::nullopt, "TEV-CLIENT");
    tev3_api::common::init_logging_once();
    TEV_INFO("tev3_api::common", "still logging through the first subscriber");
    return 0;
}

int spans() {
    tev3_api::common::init_logging_once();
    // The nineteen fields `f00` to `f18` and the last one make the 20 fields, and the loop below
    // adds 20 events with `i` from 0 to 19 while the root is entered.
    auto root = TEV_INFO_SPAN("dak::commands", "command", field("f00", 0), field("f01", 1), field("f02", 2),
                              field("f03", 3), field("f04", 4), field("f05", 5), field("f06", 6), field("f07", 7),
                              field("f08", 8), field("f09", 9), field("f10", 10), field("f11", 11), field("f12", 12),
                              field("f13", 13), field("f14", 14), field("f15", 15), field("f16", 16),
                              field("f17", 17), field("f18", 18), field("password", "hunter2"));
    auto in_root = root.enter();
    for (int i = 0; i < 20; ++i) TEV_INFO("dak::commands", "step", field("i", i));
    // Created while the root is entered, which is what makes it the child. It is declared after
    // the root's guard, so it also closes before the root does. Its fields are a double and a
    // bool, where the root's numbered fields are integers.
    auto child = TEV_DEBUG_SPAN("tev3_api::common", "child", field("ratio", 0.5), field("ok", true));
    auto in_child = child.enter();
    TEV_INFO("tev3_api::common", "inside the child", field("session_id", "abc123"));
    return 0;
}

int roots(int n) {
    tev3_api::common::init_logging_once();
    for (int i = 0; i < n; ++i) {
        // Span and guard belong to the loop body, so each is closed before the next one opens;
        // kept alive longer, the later spans would nest instead of being roots. With `n` at 0 or
        // below nothing is emitted and the result is still 0.
        auto span = TEV_INFO_SPAN("dak::commands", "root", field("i", i));
        auto in_span = span.enter();
        TEV_INFO("dak::commands", "inside");
    }
    return 0;
}

// The shared pointer is taken by value, so the coroutine's frame keeps the client alive while the
// call is suspended. The collected definitions are dropped: only "ok" or the error's message comes
// back.
asio::awaitable<std::string> list_srs(std::shared_ptr<tev3_api::stable_api::TevStableApi> api) {
    const auto* method = tev_network::methods::find("/TevStableSrsApi/ListSrs");
    const ::Empty request;
    auto r = co_await api->server_streaming_collect<::SrsDefinition>(*method, request);
    co_return r ? std::string("ok") : r.error().message();
}

// The result becomes the process's exit code: 3 when the CA file can't be opened, 4 when the
// channel can't, 5 when either call fails and 0 when both succeed.
asio::awaitable<int> request_flow(std::uint16_t port, std::string ca_path) {
    auto ex = co_await asio::this_coro::executor;
    tev_grpc::ChannelOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    std::FILE* f = std::fopen(ca_path.c_str(), "rb");
    if (!f) co_return 3;
    std::string pem;
    char buf[4096];
    // Reads until `fread` returns 0; a file of 10000 bytes arrives as 4096, 4096 and 1808.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) pem.append(buf, n);
    std::fclose(f);
    o.trust_pem = pem;
    auto ch = co_await tev_grpc::Channel::open(ex, std::move(o));
    if (!ch) co_return 4;
    auto holder = tev3_api::common::RuntimeHolder::handle(ex, false);
    auto api = std::make_shared<tev3_api::stable_api::TevStableApi>(
        co_await tev3_api::stable_api::TevStableApi::connect(holder, *ch, "tester", "secret", true));

    auto span = TEV_INFO_SPAN("dak::commands", "list_srs", field("login", "tester@127.0.0.1"));
    // The SPAN line is printed only when the span has an exported state. The ids are 16 and 8
    // bytes, which make 32 and 16 hex digits.
    if (auto* state = span.state().get(); state && state->exported) {
        auto line = "SPAN " + tev_helper::opentelemetry_helper::to_hex(state->exported->trace_id.data(), 16) + " " +
                    tev_helper::opentelemetry_helper::to_hex(state->exported->span_id.data(), 8) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    // The call is wrapped with `in_span` instead of an `enter()` guard, because a guard held
    // across `co_await` would stay entered while the thread runs other work.
    auto inside = co_await tev_helper::log::in_span(span, list_srs(api));
    // Lets go of the span before the second call, which has to run outside it.
    span = {};
    auto outside = co_await list_srs(api);
    std::printf("CALLS %s %s\n", inside.c_str(), outside.c_str());
    std::fflush(stdout);
    co_return inside == "ok" && outside == "ok" ? 0 : 5;
}

int request(std::uint16_t port, std::string ca_path) {
    tev3_api::common::init_logging_once();
    asio::io_context io;
    auto done = asio::co_spawn(io, request_flow(port, std::move(ca_path)), asio::use_future);
    // Must come before `done.get()`: this thread is the one that drives the coroutine, so waiting
    // on the future first would block for good. An exception from the coroutine is thrown again by
    // `get()`.
    io.run();
    return done.get();
}

} // namespace

int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "events") return events();
    if (what == "twice") return twice();
    if (what == "spans") return spans();
    // A mode without its arguments matches nothing here and falls through to the usage text and
    // exit code 2.
    if (what == "roots" && argc > 2) return roots(std::atoi(argv[2]));
    if (what == "request" && argc > 3) return request(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3]);
    std::fputs("usage: logging_probe events|twice|spans|roots N|request PORT CA\n", stderr);
    return 2;
}
