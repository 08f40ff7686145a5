// The client's logging, trace and error-report set-up, made once per
// process: every case runs tests/logging_probe.cpp as a child with its own
// environment. Spans go to the Node trace collector (tools/otlp-peer) or
// into JSON trace files; the trace context of requests is read from the
// test storage server's journal and parsed by the JavaScript W3C
// propagator.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "test_server/fixture.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/test_certs.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

const std::vector<std::string> kTraceVariables = {"LOGGING", "OPENTELEMETRY", "NO_COLOR",
                                                  "OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "OTEL_BSP_SCHEDULE_DELAY",
                                                  "OTEL_TRACES_SAMPLER", "OTEL_SERVICE_NAME",
                                                  "OTEL_RESOURCE_ATTRIBUTES", "OTEL_EXPORTER_OTLP_TIMEOUT",
                                                  "OTEL_BSP_EXPORT_TIMEOUT"};

// Runs the probe with exactly the given trace variables set.
tev_testing::RunResult probe(std::vector<std::string> args, std::map<std::string, std::string> env,
                             std::optional<fs::path> cwd = {}) {
    tev_testing::ChildOptions o;
    for (const auto& v : kTraceVariables) {
        if (!env.count(v)) o.unset_env.push_back(v);
    }
    o.env = std::move(env);
    o.working_directory = cwd;
    return tev_testing::run(LOGGING_PROBE, std::move(args), o, 60s);
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The log lines (time-stamped) of a standard-error text, escapes removed,
// without their time stamps.
std::vector<std::string> log_lines(const std::string& text) {
    static const std::regex escapes("\x1b\\[[0-9;]*m");
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (.*)$)");
    std::vector<std::string> out;
    for (const auto& raw : split_lines(text)) {
        auto line = std::regex_replace(raw, escapes, "");
        std::smatch m;
        if (std::regex_match(line, m, stamp)) out.push_back(m[1]);
    }
    return out;
}

tev_testing::ChildProcess start_collector() {
    return tev_testing::ChildProcess("node", {tev_testing::source_file("tools/otlp-peer/collector.js").string()});
}

// Every span the collector received so far, with the request it came in.
struct Received {
    json request;
    json span;
};
std::vector<Received> received_spans(tev_testing::ChildProcess& collector) {
    std::vector<Received> out;
    for (const auto& line : collector.stdout_lines()) {
        if (!line.starts_with("EXPORT ")) continue;
        auto rec = json::parse(line.substr(7));
        for (const auto& rs : rec["request"]["resource_spans"]) {
            for (const auto& ss : rs["scope_spans"]) {
                for (const auto& s : ss["spans"]) out.push_back(Received{rec, s});
            }
        }
    }
    return out;
}

std::map<std::string, json> attribute_map(const json& list) {
    std::map<std::string, json> out;
    for (const auto& kv : list) {
        const auto& v = kv["value"];
        out[kv["key"].get<std::string>()] = v[v["value"].get<std::string>()];
    }
    return out;
}

} // namespace

TEST(LoggingSetup, FilterVariableDecidesWhatIsWritten) {
    struct Case {
        const char* logging; // nullptr: unset
        std::vector<std::string> lines;
        std::vector<std::string> extra; // further lines of standard error
    };
    const std::string add = "INFO add_feature{a=1}:parse_file: tev_parsers::sfs: text k=v";
    for (const auto& c : std::vector<Case>{
             {nullptr, {}, {}},
             {"off", {}, {}},
             {"INFO",
              {" INFO tev3_api::common: common info", " INFO tev_parsers::sfs: parser info password=<redacted>",
               " " + add, " WARN dak::commands: command warning"},
              {}},
             {"3",
              {" INFO tev3_api::common: common info", " INFO tev_parsers::sfs: parser info password=<redacted>",
               " " + add, " WARN dak::commands: command warning"},
              {}},
             {"TEV3_API::COMMON=debug",
              {"DEBUG tev3_api::common: common debug compression=true", " INFO tev3_api::common: common info"},
              {}},
             {"tev_parsers=debug,x=loud",
              {"DEBUG tev_parsers::sfs: parser debug", " INFO tev_parsers::sfs: parser info password=<redacted>",
               " INFO parse_file: tev_parsers::sfs: text k=v"},
              {"ignoring `x=loud`: error parsing level filter: expected one of \"off\", \"error\", \"warn\", "
               "\"info\", \"debug\", \"trace\", or a number 0-5"}},
         }) {
        SCOPED_TRACE(c.logging ? c.logging : "(unset)");
        std::map<std::string, std::string> env{{"NO_COLOR", "1"}};
        if (c.logging) env["LOGGING"] = c.logging;
        auto r = probe({"events"}, env);
        ASSERT_TRUE(r.status.success()) << r.status.describe() << r.stderr_text;
        EXPECT_EQ(log_lines(r.stderr_text), c.lines) << r.stderr_text;
        std::vector<std::string> rest;
        for (const auto& l : split_lines(r.stderr_text)) {
            if (!std::regex_search(l, std::regex(R"(^\d{4}-)")) && !l.starts_with("REPORT:") && !l.starts_with("   ")) {
                rest.push_back(l);
            }
        }
        EXPECT_EQ(rest, c.extra) << r.stderr_text;
        EXPECT_EQ(r.stderr_text.find("hunter2"), std::string::npos);
    }
}

// The probe with its standard error on a terminal: a pseudo-terminal that
// Python's pty module copies to its own standard output (line ends as CRLF).
tev_testing::RunResult probe_on_terminal(std::vector<std::string> args, std::map<std::string, std::string> env) {
    std::vector<std::string> wrapped = {"-c", "import pty, sys; sys.exit(pty.spawn(sys.argv[1:]) >> 8)", LOGGING_PROBE};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    tev_testing::ChildOptions o;
    for (const auto& v : kTraceVariables) {
        if (!env.count(v)) o.unset_env.push_back(v);
    }
    o.env = std::move(env);
    auto r = tev_testing::run("/usr/bin/python3", std::move(wrapped), o, 60s);
    r.stderr_text = std::regex_replace(r.stdout_text, std::regex("\r\n"), "\n");
    return r;
}

TEST(LoggingSetup, ColoursOnlyOnATerminalAndWithoutNoColor) {
    struct Case {
        const char* no_color; // nullptr: unset
        bool terminal;
        bool coloured_lines;
        bool coloured_report;
    };
    for (const auto& c : std::vector<Case>{{nullptr, true, true, true},
                                           {"", true, true, false},
                                           {"1", true, false, false},
                                           {nullptr, false, false, false},
                                           {"", false, false, false}}) {
        SCOPED_TRACE((c.no_color ? std::string("NO_COLOR=\"") + c.no_color + "\"" : "NO_COLOR unset") +
                     (c.terminal ? " on a terminal" : " into a pipe"));
        std::map<std::string, std::string> env{{"LOGGING", "info"}};
        if (c.no_color) env["NO_COLOR"] = c.no_color;
        auto r = c.terminal ? probe_on_terminal({"events"}, env) : probe({"events"}, env);
        ASSERT_TRUE(r.status.success()) << r.stderr_text;
        std::string lines;
        std::string report;
        bool in_report = false;
        for (const auto& l : split_lines(r.stderr_text)) {
            if (l.starts_with("REPORT:")) in_report = true;
            (in_report ? report : lines) += l + "\n";
        }
        EXPECT_FALSE(log_lines(lines).empty()) << lines;
        EXPECT_EQ(lines.find("\x1b[") != std::string::npos, c.coloured_lines) << lines;
        EXPECT_EQ(report.find("\x1b[") != std::string::npos, c.coloured_report) << report;
        // The report names every link, outermost first, with its text unchanged.
        auto plain = std::regex_replace(report, std::regex("\x1b\\[[0-9;]*m"), "");
        EXPECT_EQ(plain, "REPORT:\n   0: while unpacking\n   1: Couldn't create the directory\n");
    }
}

TEST(LoggingSetup, UnusableTargetsAreReportedWithoutALineEndAndLoggingGoesOn) {
    for (std::string target : {"otlp:/", "http://h:1", "file:/"}) {
        SCOPED_TRACE(target);
        auto r = probe({"events"}, {{"LOGGING", "warn"}, {"NO_COLOR", "1"}, {"OPENTELEMETRY", target}});
        ASSERT_TRUE(r.status.success()) << r.stderr_text;
        const std::string said = "Incompatible opentelemetry setup: " + target;
        ASSERT_TRUE(r.stderr_text.starts_with(said)) << r.stderr_text;
        // No line end: the next output follows at once.
        EXPECT_TRUE(std::regex_search(r.stderr_text.substr(said.size()), std::regex(R"(^\d{4}-\d\d-\d\dT)")))
            << r.stderr_text;
        EXPECT_EQ(log_lines(r.stderr_text.substr(said.size())).size(), 1u);
    }
}

TEST(LoggingSetup, SecondInstallationIsReportedAndTheFirstStays) {
    auto r = probe({"twice"}, {{"LOGGING", "info"}, {"NO_COLOR", "1"}});
    ASSERT_TRUE(r.status.success()) << r.stderr_text;
    auto lines = split_lines(r.stderr_text);
    ASSERT_EQ(lines.size(), 2u) << r.stderr_text;
    EXPECT_EQ(lines[0], "Failed to initialize logging due to panic: Panic: 'failed to set global default subscriber'");
    EXPECT_EQ(log_lines(r.stderr_text),
              std::vector<std::string>{" INFO tev3_api::common: still logging through the first subscriber"});
}

TEST(TraceExport, WithoutTheFilterNothingIsWrittenOrExported) {
    auto collector = start_collector();
    auto port = collector.wait_for_port();
    auto r = probe({"spans"}, {{"OPENTELEMETRY", "otlp://127.0.0.1:" + std::to_string(port)},
                               {"OTEL_BSP_SCHEDULE_DELAY", "10"}});
    ASSERT_TRUE(r.status.success()) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "");
    // The probe flushed at exit; a late request would still be on its way.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(received_spans(collector).empty());
}

TEST(TraceExport, SpansReachTheCollectorWithResourceParentsEventsAndLimits) {
    auto collector = start_collector();
    auto port = collector.wait_for_port();
    auto r = probe({"spans"}, {{"LOGGING", "debug"},
                               {"NO_COLOR", "1"},
                               {"OPENTELEMETRY", "otlp://127.0.0.1:" + std::to_string(port)},
                               {"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test"}});
    ASSERT_TRUE(r.status.success()) << r.stderr_text;
    EXPECT_TRUE(r.stderr_text.starts_with("SETUP OTLP\n")) << r.stderr_text;
    // The short command ended long before the schedule: the exit flushed it.
    collector.wait_for_line(std::regex("^EXPORT "), 10s);
    auto spans = received_spans(collector);
    ASSERT_EQ(spans.size(), 2u);
    std::map<std::string, json> by_name;
    for (const auto& s : spans) by_name[s.span["name"].get<std::string>()] = s.span;
    const auto& root = by_name.at("command");
    const auto& child = by_name.at("child");

    auto resource = attribute_map(spans[0].request["request"]["resource_spans"][0]["resource"]["attributes"]);
    EXPECT_EQ(resource["service.name"], "TEV-CLIENT");
    EXPECT_EQ(resource["deployment.environment"], "test");
    EXPECT_EQ(spans[0].request["request"]["resource_spans"][0]["scope_spans"][0]["scope"]["name"], "TEV-CLIENT");
    EXPECT_FALSE(spans[0].request["metadata"].contains("traceparent")) << "the export itself is not traced";

    EXPECT_EQ(root["trace_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(root["span_id"].get<std::string>().size(), 16u);
    EXPECT_EQ(root["parent_span_id"], "");
    EXPECT_EQ(child["trace_id"], root["trace_id"]);
    EXPECT_EQ(child["parent_span_id"], root["span_id"]);
    // At most 16 attributes and 16 events; the rest counted.
    EXPECT_EQ(root["attributes"].size(), 16u);
    EXPECT_EQ(root["dropped_attributes_count"], 4);
    EXPECT_EQ(root["events"].size(), 16u);
    EXPECT_EQ(root["dropped_events_count"], 4);
    auto first_event = attribute_map(root["events"][0]["attributes"]);
    EXPECT_EQ(root["events"][0]["name"], "step");
    EXPECT_EQ(first_event["level"], "INFO");
    EXPECT_EQ(first_event["target"], "dak::commands");
    EXPECT_EQ(first_event["i"], "0");
    auto child_attrs = attribute_map(child["attributes"]);
    EXPECT_EQ(child_attrs["ratio"], 0.5);
    EXPECT_EQ(child_attrs["ok"], true);
    ASSERT_EQ(child["events"].size(), 1u);
    EXPECT_EQ(attribute_map(child["events"][0]["attributes"])["session_id"], "<redacted>");
    for (const auto& line : collector.stdout_lines()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos);
        EXPECT_EQ(line.find("abc123"), std::string::npos);
    }
}

TEST(TraceExport, BatchSizeComesFromTheEnvironment) {
    struct Case {
        const char* batch;
        std::vector<std::size_t> sizes;
    };
    for (const auto& c : std::vector<Case>{{"2", {2, 2, 1}}, {"abc", {5}}}) {
        SCOPED_TRACE(c.batch);
        auto collector = start_collector();
        auto port = collector.wait_for_port();
        auto r = probe({"roots", "5"}, {{"LOGGING", "info"},
                                        {"OPENTELEMETRY", "otlp://127.0.0.1:" + std::to_string(port)},
                                        {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", c.batch}});
        ASSERT_TRUE(r.status.success()) << r.stderr_text;
        auto lines = collector.wait_for_lines(std::regex("^EXPORT "), c.sizes.size(), 10s);
        std::vector<std::size_t> sizes;
        for (const auto& l : lines) {
            auto rec = json::parse(l.line.substr(7));
            sizes.push_back(rec["request"]["resource_spans"][0]["scope_spans"][0]["spans"].size());
        }
        EXPECT_EQ(sizes, c.sizes);
    }
}

TEST(TraceExport, FileTargetWritesJsonTracesIntoADirectory) {
    tev_testing::TempDir tmp("tev-trace-files");
    struct Case {
        std::string target;
        fs::path dir;
    };
    auto cwd = tmp.path() / "cwd";
    fs::create_directories(cwd);
    for (const auto& c : std::vector<Case>{{"file://" + (tmp.path() / "new" / "dir").string(), tmp.path() / "new" / "dir"},
                                           {"file://", cwd}}) {
        SCOPED_TRACE(c.target);
        // One span a batch: three batches in (nearly) the same second.
        auto r = probe({"roots", "3"}, {{"LOGGING", "info"},
                                        {"OPENTELEMETRY", c.target},
                                        {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "1"}},
                       cwd);
        ASSERT_TRUE(r.status.success()) << r.stderr_text;
        ASSERT_TRUE(fs::is_directory(c.dir));
        std::set<std::string> names;
        std::set<std::string> span_ids;
        for (const auto& e : fs::directory_iterator(c.dir)) {
            auto name = e.path().filename().string();
            names.insert(name);
            ASSERT_TRUE(std::regex_match(name, std::regex(R"(tev-client-\d{10}(-\d+)?\.json)"))) << name;
            std::ifstream in(e.path());
            auto doc = json::parse(in);
            ASSERT_EQ(doc["data"].size(), 1u);
            const auto& trace = doc["data"][0];
            EXPECT_EQ(trace["processes"]["p1"]["serviceName"], "TEV-CLIENT");
            ASSERT_EQ(trace["spans"].size(), 1u);
            const auto& s = trace["spans"][0];
            EXPECT_EQ(s["operationName"], "root");
            EXPECT_EQ(s["traceID"].get<std::string>().size(), 32u);
            span_ids.insert(s["spanID"].get<std::string>());
            EXPECT_EQ(s["logs"].size(), 1u);
            EXPECT_EQ(s["tags"][0]["key"], "i");
            EXPECT_EQ(s["tags"][0]["type"], "int64");
        }
        EXPECT_EQ(names.size(), 3u);
        EXPECT_EQ(span_ids.size(), 3u);
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const auto& n) { return n.find("-1.json") != n.npos; }))
            << "three batches within two seconds at most share one";
        for (const auto& n : names) fs::remove(c.dir / n);
    }
}

TEST(TraceContext, RequestsInsideAnExportedSpanCarryItAndNoOthers) {
    test_server::TestServer server({.seed = "source", .tls = true});
    auto collector = start_collector();
    auto port = collector.wait_for_port();
    const auto ca = tev_testing::TestCerts::get().ca.pem.string();
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool exported;
    };
    for (const auto& c : std::vector<Case>{
             {"export on", {{"LOGGING", "info"}, {"OPENTELEMETRY", "otlp://127.0.0.1:" + std::to_string(port)}}, true},
             {"logging without export", {{"LOGGING", "info"}}, false},
             {"export without logging", {{"OPENTELEMETRY", "otlp://127.0.0.1:" + std::to_string(port)}}, false}}) {
        SCOPED_TRACE(c.name);
        server.clear_journal();
        auto r = probe({"request", std::to_string(server.port()), ca}, c.env);
        ASSERT_TRUE(r.status.success()) << r.status.describe() << r.stdout_text << r.stderr_text;
        auto journal = server.journal("/TevStableSrsApi/ListSrs");
        ASSERT_EQ(journal.size(), 2u) << journal.dump();
        const auto& inside = journal[0]["headers"];
        const auto& outside = journal[1]["headers"];
        EXPECT_FALSE(outside.contains("traceparent")) << outside.dump();
        EXPECT_FALSE(outside.contains("tracestate"));
        if (!c.exported) {
            EXPECT_FALSE(inside.contains("traceparent")) << inside.dump();
            EXPECT_FALSE(inside.contains("tracestate"));
            continue;
        }
        ASSERT_TRUE(inside.contains("traceparent")) << inside.dump();
        auto traceparent = inside["traceparent"].get<std::string>();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(traceparent, m, std::regex("^00-([0-9a-f]{32})-([0-9a-f]{16})-01$")))
            << traceparent;
        EXPECT_EQ(inside["tracestate"], "");
        // It names the span the probe was in, and that span was exported.
        auto said = std::regex_replace(r.stdout_text, std::regex(R"([\s\S]*SPAN (\w+) (\w+)[\s\S]*)"), "$1 $2");
        EXPECT_EQ(said, m[1].str() + " " + m[2].str());
        auto parsed = tev_testing::run("node", {tev_testing::source_file("tools/otlp-peer/parse_traceparent.js").string(),
                                                traceparent, ""});
        ASSERT_TRUE(parsed.status.success()) << parsed.stderr_text;
        auto ctx = json::parse(parsed.stdout_text);
        EXPECT_EQ(ctx["traceId"], m[1].str());
        EXPECT_EQ(ctx["spanId"], m[2].str());
        EXPECT_EQ(ctx["traceFlags"], 1);
        collector.wait_for_line(std::regex("^EXPORT "), 10s);
        bool found = false;
        for (const auto& s : received_spans(collector)) {
            found = found || (s.span["name"] == "list_srs" && s.span["trace_id"] == m[1].str() &&
                              s.span["span_id"] == m[2].str());
        }
        EXPECT_TRUE(found) << "the span named by traceparent was exported";
    }
}

TEST(TraceExport, FlushAtExitIsBoundedByTheExportTimeout) {
    // A collector that takes the connection and never says a word.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const auto port = ntohs(addr.sin_port);
    // The call itself would wait for ten minutes; the exit waits for the
    // export time-out only (the run below gives up after a minute).
    auto r = probe({"roots", "1"}, {{"LOGGING", "info"},
                                    {"NO_COLOR", "1"},
                                    {"OPENTELEMETRY", "otlp://127.0.0.1:" + std::to_string(port)},
                                    {"OTEL_EXPORTER_OTLP_TIMEOUT", "600000"},
                                    {"OTEL_BSP_EXPORT_TIMEOUT", "300"}});
    ::close(fd);
    EXPECT_TRUE(r.status.success()) << r.status.describe() << r.stderr_text;
    EXPECT_EQ(log_lines(r.stderr_text), std::vector<std::string>{" INFO root{i=0}: dak::commands: inside"});
}
