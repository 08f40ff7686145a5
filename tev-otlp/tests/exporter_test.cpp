// The collector exporter against the Node collector peer (its own gRPC and
// protobuf stack): what arrives, compared with what the JavaScript exporter
// sends for a span of the same name and attributes; failures of the call.

#include "tev_otlp/exporter.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tev_testing/child_process.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/threaded_runtime.hpp"

namespace {

using namespace std::chrono_literals;
namespace otel = tev_helper::opentelemetry_helper;
using nlohmann::json;
using tev_helper::log::FieldKind;

using Runtime = tev_testing::ThreadedRuntime;

tev_testing::ChildProcess start_collector(std::vector<std::string> args = {}) {
    std::vector<std::string> all{tev_testing::source_file("tools/otlp-peer/collector.js").string()};
    all.insert(all.end(), args.begin(), args.end());
    return tev_testing::ChildProcess("node", all);
}

// The n-th export request the collector recorded.
json recorded(tev_testing::ChildProcess& collector, std::size_t n) {
    // Requests are counted from 1, hence the n - 1, and substr(7) cuts off "EXPORT " with its
    // space, leaving the JSON.
    auto lines = collector.wait_for_lines(std::regex("^EXPORT "), n, 30s);
    return json::parse(lines.at(n - 1).line.substr(7));
}

// Ids are one byte repeated, so the hex the collector records is easy to predict: id 1 becomes
// "0101010101010101". The trace id is the same for all spans made here, which puts them in one
// trace. The length is a fixed 2 ms.
otel::SpanRecord span(std::string name, std::uint8_t id, std::optional<std::uint8_t> parent = {}) {
    otel::SpanRecord r;
    r.trace_id.fill(0xab);
    r.span_id.fill(id);
    if (parent) {
        r.parent_span_id.emplace();
        r.parent_span_id->fill(*parent);
    }
    r.name = std::move(name);
    r.start = std::chrono::system_clock::now();
    r.end = r.start + 2ms;
    return r;
}

otel::Resource resource() { return otel::detect_resource("TEV-CLIENT"); }

// The attributes of a recorded span or resource, key -> "kind:value".
std::map<std::string, std::string> attributes(const json& list) {
    std::map<std::string, std::string> out;
    for (const auto& kv : list) {
        const auto& v = kv["value"];
        // In a recorded value, the field "value" names the kind that is set, and the field of that
        // name holds the content. dump() keeps the JSON quotes, so an integer, recorded as a
        // string, shows as int_value:"7", while a double shows as double_value:0.25.
        std::string kind = v["value"].get<std::string>();
        out[kv["key"].get<std::string>()] = kind + ":" + v[kind].dump();
    }
    return out;
}

// Field names and value kinds of a recorded request, with ids replaced by
// their lengths and times, names and values dropped: what two exporters of
// the same span must agree on.
json shape(const json& j) {
    // Walks the JSON recursively, keeping object keys and array lengths. Two requests with
    // different numbers of spans or events therefore differ, while two with different span names
    // do not.
    if (j.is_object()) {
        json out = json::object();
        for (const auto& [k, v] : j.items()) {
            if (k == "trace_id" || k == "span_id" || k == "parent_span_id") {
                // The lengths are in hex digits: a trace id gives "hex32", a span id "hex16" and a
                // missing parent, recorded as an empty string, "hex0". An exporter that sent ids
                // as hex text instead of bytes would show up here.
                out[k] = "hex" + std::to_string(v.get<std::string>().size());
            } else if (k == "attributes" && v.is_array()) {
                // Only the span's own attributes are compared by kind; the
                // resource's SDK attributes differ in their values.
                json kinds = json::object();
                // Collecting the kinds in an object by key makes the order of the attributes
                // irrelevant.
                for (const auto& kv : v) kinds[kv["key"].get<std::string>()] = kv["value"]["value"];
                out[k] = kinds;
            } else {
                out[k] = shape(v);
            }
        }
        return out;
    }
    if (j.is_array()) {
        json out = json::array();
        for (const auto& v : j) out.push_back(shape(v));
        return out;
    }
    // Enum names such as the span kind are strings in the record as well, so they too become
    // "string" and their values are not compared.
    if (j.is_string()) return "string";
    if (j.is_boolean()) return "bool";
    if (j.is_number()) return "number";
    return j;
}

} // namespace

TEST(OtlpExporterTest, BatchArrivesWithIdsParentsAttributesEventsResourceAndScope) {
    auto collector = start_collector();
    auto port = collector.wait_for_port();
    // export_batch blocks the test thread, so the executor it uses has to be run elsewhere, which
    // is the runtime's part.
    Runtime rt;
    auto exporter = tev_otlp::make_exporter(rt.executor(), "http://127.0.0.1:" + std::to_string(port), resource(),
                                            "TEV-CLIENT");
    ASSERT_TRUE(exporter) << exporter.error().full();

    auto root = span("add_feature", 1);
    // One attribute for each kind that set_value tells apart, and "big", the largest unsigned
    // 64-bit number, for the integer that does not fit a signed one.
    root.attributes = {{"login", "server1", FieldKind::Text}, {"count", "42", FieldKind::Int},
                       {"ratio", "0.25", FieldKind::Double}, {"ok", "true", FieldKind::Bool},
                       {"big", "18446744073709551615", FieldKind::Int}};
    root.dropped_attributes = 3;
    auto child = span("parse_file", 2, 1);
    child.events.push_back(otel::SpanEventRecord{child.start + 1ms, "read the head",
                                                 {{"level", "INFO", FieldKind::Text}, {"lines", "7", FieldKind::Int}}});
    child.dropped_events = 5;
    // The child goes first, as a child usually ends before its parent; the checks below rely on
    // this order, with spans[0] the child and spans[1] the root.
    auto r = (*exporter)->export_batch({child, root}, 10s);
    ASSERT_TRUE(r) << r.error().full();

    auto rec = recorded(collector, 1);
    EXPECT_EQ(rec["metadata"]["user-agent"], "tev-grpc/1");
    // The export call must not carry a trace context of its own.
    EXPECT_FALSE(rec["metadata"].contains("traceparent"));
    const auto& rs = rec["request"]["resource_spans"];
    ASSERT_EQ(rs.size(), 1u);
    auto res = attributes(rs[0]["resource"]["attributes"]);
    EXPECT_EQ(res["service.name"], "string_value:\"TEV-CLIENT\"");
    EXPECT_EQ(rs[0]["scope_spans"][0]["scope"]["name"], "TEV-CLIENT");
    const auto& spans = rs[0]["scope_spans"][0]["spans"];
    ASSERT_EQ(spans.size(), 2u);
    const auto& c = spans[0];
    EXPECT_EQ(c["name"], "parse_file");
    // The replace overwrites all 32 characters, so the expected text is "ab" sixteen times, the
    // hex of the 16 bytes that span() filled.
    EXPECT_EQ(c["trace_id"], std::string(32, 'a').replace(0, 32, "abababababababababababababababab"));
    EXPECT_EQ(c["span_id"], "0202020202020202");
    EXPECT_EQ(c["parent_span_id"], "0101010101010101");
    EXPECT_EQ(c["kind"], "SPAN_KIND_INTERNAL");
    EXPECT_EQ(c["dropped_events_count"], 5);
    ASSERT_EQ(c["events"].size(), 1u);
    EXPECT_EQ(c["events"][0]["name"], "read the head");
    EXPECT_EQ(attributes(c["events"][0]["attributes"])["lines"], "int_value:\"7\"");
    // The times are recorded as strings and parsed as integers: nanoseconds since 1970 are beyond
    // 2^53, where a double would round them. The difference must be exactly the 2 ms set by
    // span().
    auto start = std::stoull(c["start_time_unix_nano"].get<std::string>());
    auto end = std::stoull(c["end_time_unix_nano"].get<std::string>());
    EXPECT_EQ(end - start, 2'000'000u);
    const auto& p = spans[1];
    // No parent was set on the root, so the collector reads the field as empty.
    EXPECT_EQ(p["parent_span_id"], "");
    EXPECT_EQ(p["dropped_attributes_count"], 3);
    auto a = attributes(p["attributes"]);
    EXPECT_EQ(a["login"], "string_value:\"server1\"");
    EXPECT_EQ(a["count"], "int_value:\"42\"");
    EXPECT_EQ(a["ratio"], "double_value:0.25");
    EXPECT_EQ(a["ok"], "bool_value:true");
    // Beyond 64 signed bits the number travels as text, not wrapped.
    EXPECT_EQ(a["big"], "string_value:\"18446744073709551615\"");
}

TEST(OtlpExporterTest, RequestHasTheShapeOfTheJavaScriptExporters) {
    auto collector = start_collector();
    auto port = collector.wait_for_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    // The reference run has to finish before our export, because the two share one collector and
    // are told apart only by order: request 1 is theirs, request 2 ours.
    auto js = tev_testing::run("node",
                               {tev_testing::source_file("tools/otlp-peer/reference_export.js").string(), url,
                                "add_feature", R"({"login":"server1","count":42,"ratio":0.25,"ok":true})"},
                               {}, 60s);
    ASSERT_TRUE(js.status.success()) << js.stderr_text;
    auto theirs = recorded(collector, 1);

    Runtime rt;
    auto exporter = tev_otlp::make_exporter(rt.executor(), url, resource(), "TEV-CLIENT");
    ASSERT_TRUE(exporter);
    auto s = span("add_feature", 1);
    s.attributes = {{"login", "server1", FieldKind::Text}, {"count", "42", FieldKind::Int},
                    {"ratio", "0.25", FieldKind::Double}, {"ok", "true", FieldKind::Bool}};
    // The event is needed for the comparison, since shape() keeps the number of events and the
    // keys and kinds of their attributes.
    s.events.push_back(otel::SpanEventRecord{s.start, "inside",
                                             {{"level", "INFO", FieldKind::Text}, {"target", "bench", FieldKind::Text}}});
    ASSERT_TRUE((*exporter)->export_batch({s}, 10s));
    auto ours = recorded(collector, 2);

    auto resource_keys = [](const json& rec) {
        std::set<std::string> keys;
        for (const auto& kv : rec["request"]["resource_spans"][0]["resource"]["attributes"]) keys.insert(kv["key"]);
        return keys;
    };
    EXPECT_EQ(resource_keys(ours), resource_keys(theirs));
    json a = shape(ours["request"]);
    json b = shape(theirs["request"]);
    // The resource attributes are compared by key above.
    a["resource_spans"][0]["resource"].erase("attributes");
    b["resource_spans"][0]["resource"].erase("attributes");
    EXPECT_EQ(a, b) << "ours:   " << a.dump() << "\ntheirs: " << b.dump();
    // The scope is compared with its values, because shape() reduced its name to "string" above.
    EXPECT_EQ(ours["request"]["resource_spans"][0]["scope_spans"][0]["scope"],
              theirs["request"]["resource_spans"][0]["scope_spans"][0]["scope"]);
}

TEST(OtlpExporterTest, RefusedUnreachableAndBadEndpointsFail) {
    Runtime rt;
    {
        auto collector = start_collector({"--status", "14"});
        auto port = collector.wait_for_port();
        auto exporter =
            tev_otlp::make_exporter(rt.executor(), "http://127.0.0.1:" + std::to_string(port), resource(), "TEV-CLIENT");
        ASSERT_TRUE(exporter);
        auto r = (*exporter)->export_batch({span("x", 1)}, 10s);
        ASSERT_FALSE(r);
        // The collector's own message has to reach the caller, passing from the call's status
        // through to_string() into the error.
        EXPECT_NE(r.error().full().find("refused by the test collector"), std::string::npos) << r.error().full();
    }
    {
        // A port nobody listens on: the one the collector above had, now closed.
        auto collector = start_collector();
        auto port = collector.wait_for_port();
        // Stopping the process frees the port. Building the exporter still succeeds, as it does
        // not connect; the failure appears only in export_batch, when the channel cannot be
        // opened.
        collector.stop();
        auto exporter =
            tev_otlp::make_exporter(rt.executor(), "http://127.0.0.1:" + std::to_string(port), resource(), "TEV-CLIENT");
        ASSERT_TRUE(exporter);
        EXPECT_FALSE((*exporter)->export_batch({span("x", 1)}, 10s));
    }
    // Each endpoint meets a different check: the wrong scheme, no host, port 0, a port beyond 16
    // bits, a port that is no number, and a bracket left open.
    for (std::string bad : {"https://127.0.0.1:4317", "http://:4317", "http://h:0", "http://h:99999", "http://h:x",
                            "http://[::1"}) {
        EXPECT_FALSE(tev_otlp::make_exporter(rt.executor(), bad, resource(), "TEV-CLIENT")) << bad;
    }
    // A bare host is enough: the port falls back to 4317, and nothing needs to listen there
    // because no connection is made.
    EXPECT_TRUE(tev_otlp::make_exporter(rt.executor(), "http://h", resource(), "TEV-CLIENT"));
}
