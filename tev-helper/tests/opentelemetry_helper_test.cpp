// The parts of the logging and trace set-up that work without installing
// the process-wide subscriber: the filter, the line, redaction, the JSON
// trace files and the batch span processor. The set-up itself is installed
// once per process and is tested in child processes (tev-api).

#include "tev_helper/opentelemetry_helper.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

using namespace tev_helper::opentelemetry_helper;
using tev_helper::log::Field;
using tev_helper::log::FieldKind;
using tev_helper::log::Level;

namespace {

// Gives a test a directory of its own under /tmp and removes it with all its contents when the
// scope ends, so tests that write files can't see each other's.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // This has to be a writable array, because mkdtemp overwrites the six X's in place and
        // returns the same buffer.
        char tmpl[] = "/tmp/tev-otel-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        // With an error_code, a failed removal is ignored; the other overload would throw, and an
        // exception leaving a destructor ends the process.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Sets an environment variable for one scope, or unsets it when value is nullptr, and puts the
// earlier state back at the end. `old` is optional so that a variable that was unset is unset
// again rather than left as an empty string. The environment belongs to the whole process, so
// other threads see the change too.
struct EnvScope {
    std::string name;
    std::optional<std::string> old;
    EnvScope(std::string n, const char* value) : name(std::move(n)) {
        // The old value is copied into a string before setenv runs, since the pointer from getenv
        // may not survive a change to the environment.
        if (const char* o = std::getenv(name.c_str())) old = o;
        if (value) ::setenv(name.c_str(), value, 1);
        else ::unsetenv(name.c_str());
    }
    ~EnvScope() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

// Builds a finished span whose ids are one byte repeated, which makes the expected hex easy to
// write: trace 1 reads as sixteen times 01, span 2 as 0202020202020202. The start is fixed at
// 1'700'000'000 seconds after the epoch and the span lasts 1500 microseconds. Without a parent
// argument parent_span_id stays empty, which marks a root span.
SpanRecord record(std::string name, std::uint8_t trace, std::uint8_t span, std::optional<std::uint8_t> parent = {}) {
    SpanRecord r;
    r.trace_id.fill(trace);
    r.span_id.fill(span);
    if (parent) {
        r.parent_span_id.emplace();
        r.parent_span_id->fill(*parent);
    }
    r.name = std::move(name);
    r.start = std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'000'000));
    r.end = r.start + std::chrono::microseconds(1500);
    return r;
}

} // namespace

// ------------------------------------------------------------------ filter

TEST(EnvFilterTest, DirectivesDecideByTheLongestEnclosingTarget) {
    // Complaints are expected in the order of the directives in the text; the indexes below rely
    // on it.
    std::vector<std::string> complaints;
    // The bare `warn` is the level for targets that no other directive covers. A bare target such
    // as `tev_network_helper` lets everything through, digits stand for levels (4 is Debug, 0 is
    // Off), and spaces around a directive don't count.
    auto f = EnvFilter::parse("warn, tev3_api=info ,tev3_api::common=trace,bogus=loud,=debug,tev_network_helper,"
                              "tev_parsers=4,dak[cmd]=debug,,tev_writers=0",
                              &complaints);
    struct Case {
        std::string_view target;
        Level level;
    };
    // Prefixes end at a `::` boundary: `tev3_api::common::inner` takes Trace from
    // `tev3_api::common`, but `tev3_api::commonplace` merely starts with the same letters and gets
    // Info from `tev3_api`. `dak` and `bogus` fall back to Warn because their own directives are
    // refused.
    for (const auto& c : std::vector<Case>{{"tev3_api::common", Level::Trace},
                                           {"tev3_api::common::inner", Level::Trace},
                                           {"tev3_api::commonplace", Level::Info},
                                           {"tev3_api::stable_api", Level::Info},
                                           {"tev3_api", Level::Info},
                                           {"tev_network_helper::proxy", Level::Trace},
                                           {"tev_parsers::sfs", Level::Debug},
                                           {"tev_writers::gltf", Level::Off},
                                           {"dak", Level::Warn},
                                           {"bogus", Level::Warn}}) {
        EXPECT_EQ(f.level_for(c.target), c.level) << c.target;
    }
    EXPECT_FALSE(f.enabled(Level::Info, "dak"));
    EXPECT_TRUE(f.enabled(Level::Warn, "dak"));
    EXPECT_FALSE(f.enabled(Level::Error, "tev_writers"));
    // The most verbose level any directive grants, here Trace, although the general level is Warn.
    EXPECT_EQ(f.min_level(), Level::Trace);
    // The empty piece between the two commas is skipped without a complaint, so only three of the
    // directives are reported.
    ASSERT_EQ(complaints.size(), 3u);
    EXPECT_TRUE(complaints[0].starts_with("ignoring `bogus=loud`: error parsing level filter")) << complaints[0];
    EXPECT_TRUE(complaints[1].starts_with("ignoring `=debug`: ")) << complaints[1];
    EXPECT_TRUE(complaints[2].starts_with("ignoring `dak[cmd]=debug`: ")) << complaints[2];

    struct Text {
        std::string_view text;
        Level info_of_x; // level of target "x"
    };
    // The digits run from 0 for Off to 5 for Trace. `x=6` is out of range, so its directive is
    // dropped, and a filter with no directive left is Off. In `info,x=off` the directive for the
    // target beats the general one.
    for (const auto& c : std::vector<Text>{{"", Level::Off},       {"off", Level::Off},   {"0", Level::Off},
                                           {"1", Level::Error},    {"2", Level::Warn},    {"3", Level::Info},
                                           {"5", Level::Trace},    {"x", Level::Trace},   {"x=6", Level::Off},
                                           {"info,x=off", Level::Off}}) {
        EXPECT_EQ(EnvFilter::parse(c.text).level_for("x"), c.info_of_x) << c.text;
    }
}

// The whole value is lower-cased, targets as well as levels, and beyond ASCII too. Text that isn't
// valid UTF-8 is given up as a whole: `info\xFF` becomes "off" and not "info". The last two cases
// are well-formed at first sight but forbidden by UTF-8, an overlong encoding and a surrogate.
TEST(EnvFilterTest, VariableIsLowerCasedWholeAndOffWhenUnsetOrNotUtf8) {
    struct Case {
        const char* value; // nullptr: unset
        std::string_view text;
    };
    for (const auto& c : std::vector<Case>{{nullptr, "off"},
                                           {"INFO", "info"},
                                           {"TEV3_API::COMMON=DEBUG", "tev3_api::common=debug"},
                                           {"\xC3\x84RGER=Warn", "\xC3\xA4rger=warn"},
                                           {"\xCE\xA3=info", "\xCF\x83=info"},
                                           {"info\xFF", "off"},
                                           {"\xC0\xAF", "off"},
                                           {"\xED\xA0\x80", "off"}}) {
        // Lives for one turn of the loop, so the variable is restored before the next case sets
        // it.
        EnvScope env("TEV_TEST_FILTER", c.value);
        EXPECT_EQ(filter_text_from_env("TEV_TEST_FILTER"), c.text) << (c.value ? c.value : "(unset)");
    }
}

// ---------------------------------------------------------------- the line

TEST(LineTest, TimeLevelSpansTargetMessageAndFields) {
    using namespace tev_helper::log;
    // Spans are linked from the inside out: `inner` is given `outer` as its parent, and the event
    // below is given just `inner`. The event holds a raw pointer, so `inner` has to outlive it.
    auto outer = std::make_shared<SpanState>(Level::Info, "dak", "add_feature", std::vector<Field>{field("a", 1)},
                                             nullptr, nullptr);
    auto inner = std::make_shared<SpanState>(Level::Info, "tev_parsers::sfs", "parse_file", std::vector<Field>{},
                                             outer, nullptr);
    Event e{Level::Info, "tev_parsers::sfs", "text", {field("k", "v")}, inner.get()};
    auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1735787045123456)); // 2025-01-02T03:04:05.123456Z
    // The level is padded on the left to five characters, hence two spaces before INFO here and
    // one before DEBUG further down. Spans run from the outermost to the innermost, and one
    // without fields, such as parse_file, gets no braces.
    EXPECT_EQ(format_line(e, t, false), "2025-01-02T03:04:05.123456Z  INFO add_feature{a=1}:parse_file: "
                                        "tev_parsers::sfs: text k=v");
    // Spans that the output does not show are left out; no span, no colon.
    EXPECT_EQ(format_line(e, t, false, [](const SpanState& s) { return s.name != "add_feature"; }),
              "2025-01-02T03:04:05.123456Z  INFO parse_file: tev_parsers::sfs: text k=v");
    Event plain{Level::Debug, "tev3_api::common", "Set compression", {field("compression", true)}};
    EXPECT_EQ(format_line(plain, t, false), "2025-01-02T03:04:05.123456Z DEBUG tev3_api::common: Set compression "
                                            "compression=true");
    auto coloured = format_line(e, t, true);
    // The padding space sits inside the colour escape, together with the level.
    EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << coloured;
    // Without the escapes it is the plain line.
    EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""), format_line(e, t, false));
}

// How much is hidden depends on the field. A password, session id or authorization loses its whole
// value, the `Session` header keeps its first word, and a proxy URL loses just the password, so
// that user, host and port can still be read in the log. A URL without credentials and ordinary
// fields pass unchanged.
TEST(LineTest, SecretsAreRedactedInFields) {
    struct Case {
        Field in;
        std::string_view out;
    };
    using tev_helper::log::field;
    for (const auto& c : std::vector<Case>{{field("password", "hunter2"), "<redacted>"},
                                           {field("session_id", "abc"), "<redacted>"},
                                           {field("authorization", "Basic dXNlcjpwdw=="), "<redacted>"},
                                           {field("header", "Session 1234"), "Session <redacted>"},
                                           {field("proxy", "http://bob:pw@proxy:3128"), "http://bob:<redacted>@proxy:3128"},
                                           {field("proxy", "socks5://proxy:1080"), "socks5://proxy:1080"},
                                           {field("host", "localhost"), "localhost"},
                                           {field("count", 3), "3"}}) {
        EXPECT_EQ(redact(c.in).value, c.out) << c.in.name << "=" << c.in.value;
    }
}

// -------------------------------------------------------------- JSON files

TEST(FileExporterTest, DocumentHasTracesSpansReferencesTagsAndLogs) {
    Resource resource;
    resource.attributes.push_back(Attribute{"service.name", "TEV-CLIENT", FieldKind::Text});
    // The checks read only what document() returns, so this path has no part in them.
    FileExporter exporter("/nonexistent-unused", "TEV-CLIENT", resource);
    auto root = record("command", 1, 2);
    root.attributes = {{"login", "server1", FieldKind::Text}, {"n", "42", FieldKind::Int},
                       {"ratio", "0.5", FieldKind::Double}, {"ok", "true", FieldKind::Bool}};
    auto child = record("parse_file", 1, 3, 2);
    child.events.push_back(SpanEventRecord{child.start + std::chrono::microseconds(10), "read a line",
                                           {{"level", "INFO", FieldKind::Text}, {"k", "v", FieldKind::Text}}});
    auto other = record("other", 9, 4);
    // The child is passed ahead of its parent on purpose: spans keep the order they were given
    // within their trace, so spans[0] below is the child and spans[1] the root. The span of trace
    // 9 gets an entry of its own in `data`.
    auto doc = nlohmann::json::parse(exporter.document({child, root, other}));
    ASSERT_EQ(doc["data"].size(), 2u);
    const auto& t = doc["data"][0];
    // The replace overwrites all 32 zeros, so the expected id is simply the byte 01 written
    // sixteen times.
    EXPECT_EQ(t["traceID"], std::string(32, '0').replace(0, 32, "01010101010101010101010101010101"));
    EXPECT_EQ(t["processes"]["p1"]["serviceName"], "TEV-CLIENT");
    ASSERT_EQ(t["spans"].size(), 2u);
    const auto& c = t["spans"][0];
    EXPECT_EQ(c["operationName"], "parse_file");
    EXPECT_EQ(c["spanID"], "0303030303030303");
    EXPECT_EQ(c["processID"], "p1");
    // The parent id 2 of the record becomes a CHILD_OF reference within the same trace; the root,
    // which has no parent, is checked below to have an empty list.
    ASSERT_EQ(c["references"].size(), 1u);
    EXPECT_EQ(c["references"][0]["refType"], "CHILD_OF");
    EXPECT_EQ(c["references"][0]["spanID"], "0202020202020202");
    EXPECT_EQ(c["references"][0]["traceID"], t["traceID"]);
    // Times are numbers of microseconds: the start counts from the epoch, the duration is end
    // minus start.
    EXPECT_EQ(c["startTime"], 1'700'000'000'000'000);
    EXPECT_EQ(c["duration"], 1500);
    ASSERT_EQ(c["logs"].size(), 1u);
    // A log entry carries an absolute time, not its distance from the start of the span: the event
    // came 10 microseconds in, so the number ends in 010.
    EXPECT_EQ(c["logs"][0]["timestamp"], 1'700'000'000'000'010);
    // The event's name comes first, as a field called "event", ahead of its own attributes.
    EXPECT_EQ(c["logs"][0]["fields"][0], (nlohmann::json{{"key", "event"}, {"type", "string"}, {"value", "read a line"}}));
    const auto& r = t["spans"][1];
    EXPECT_TRUE(r["references"].empty());
    // Attribute values are held as text, and the kind decides how they are written: "42" with kind
    // Int becomes the number 42, "true" with kind Bool the literal true, while Text stays quoted.
    EXPECT_EQ(r["tags"], nlohmann::json::parse(R"([{"key":"login","type":"string","value":"server1"},
        {"key":"n","type":"int64","value":42},{"key":"ratio","type":"float64","value":0.5},
        {"key":"ok","type":"bool","value":true}])"));
    EXPECT_EQ(doc["data"][1]["spans"][0]["operationName"], "other");
}

TEST(FileExporterTest, SameSecondBatchesGetNumberedNamesAndNothingIsLost) {
    TempDir tmp;
    // Two levels that don't exist yet, so the constructor has to create the parent as well.
    auto dir = tmp.path / "new" / "dir";
    FileExporter exporter(dir, "TEV-CLIENT", {});
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // Enough batches that several land in one second whatever the clock.
    constexpr int batches = 6;
    // Each batch holds one span with a name of its own, which lets the operations read back below
    // show whether a batch was overwritten by a later one.
    for (int i = 0; i < batches; ++i) {
        auto r = exporter.export_batch({record("batch" + std::to_string(i), 1, static_cast<std::uint8_t>(i + 1))},
                                       std::chrono::milliseconds(1000));
        ASSERT_TRUE(r) << r.error().full();
    }
    std::set<std::string> names;
    std::set<std::string> operations;
    // The service name appears in lower case. Group 1 is the number shared by the files of one
    // second, group 2 the optional counter that tells them apart.
    const std::regex shape(R"(tev-client-(\d+)(-\d+)?\.json)");
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        auto name = entry.path().filename().string();
        EXPECT_TRUE(std::regex_match(name, shape)) << name;
        names.insert(name);
        std::ifstream in(entry.path());
        auto doc = nlohmann::json::parse(in);
        operations.insert(doc["data"][0]["spans"][0]["operationName"].get<std::string>());
    }
    // Six names prove that no file replaced another, and six operations that each file holds a
    // different batch.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(batches));
    EXPECT_EQ(operations.size(), static_cast<std::size_t>(batches));
    // The first of a second keeps the plain name; the next ones count up.
    bool numbered = false;
    for (const auto& n : names) {
        std::smatch m;
        std::regex_match(n, m, shape);
        if (m[2].matched) {
            numbered = true;
            EXPECT_TRUE(names.count("tev-client-" + m[1].str() + ".json")) << n;
        }
    }
    EXPECT_TRUE(numbered);
}

// ---------------------------------------------------- batch span processor

namespace {

// Stands in for a collector and notes the size and span names of each batch. The processor may
// export on a thread of its own, so the lists are written under the mutex, and the tests take it
// before reading them.
class RecordingExporter final : public SpanExporter {
public:
    tev_helper::Result<void> export_batch(std::vector<SpanRecord> batch, std::chrono::milliseconds) override {
        std::lock_guard g(mutex);
        // Noted before the failure check, so a batch that is then refused still shows up in
        // `sizes` and `names`.
        sizes.push_back(batch.size());
        for (auto& s : batch) names.push_back(s.name);
        if (fail_next) {
            fail_next = false;
            return tev_helper::fail("collector unreachable");
        }
        return {};
    }
    std::mutex mutex;
    std::vector<std::size_t> sizes;
    std::vector<std::string> names;
    // Cleared by the first call that sees it, so exactly one batch fails. The test sets it before
    // the processor exists and so needs no lock.
    bool fail_next = false;
};

} // namespace

TEST(BatchSpanProcessorTest, FullBatchesGoAtOnceTheRestOnFlushAndTheQueueIsBounded) {
    auto exporter = std::make_shared<RecordingExporter>();
    BatchConfig config;
    config.max_queue_size = 8;
    config.max_export_batch_size = 2;
    // An hour keeps the timer out of the test: exports come from a full batch or from a flush.
    config.schedule_delay = std::chrono::hours(1);
    {
        BatchSpanProcessor p(exporter, config);
        for (int i = 0; i < 5; ++i) p.on_end(record("s" + std::to_string(i), 1, 1));
        ASSERT_TRUE(p.force_flush(std::chrono::seconds(30)));
        // Declared after the processor and therefore released before its destructor runs. Held any
        // longer, it would block an export made while the processor shuts down.
        std::lock_guard g(exporter->mutex);
        // Five spans in batches of two make 2, 2 and a rest of 1, in the order they ended.
        EXPECT_EQ(exporter->sizes, (std::vector<std::size_t>{2, 2, 1}));
        EXPECT_EQ(exporter->names, (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4"}));
    }
    // A failed export drops its batch and the processor goes on.
    auto failing = std::make_shared<RecordingExporter>();
    failing->fail_next = true;
    config.max_export_batch_size = 8;
    BatchSpanProcessor p(failing, config);
    for (int i = 0; i < 12; ++i) p.on_end(record("q" + std::to_string(i), 1, 1));
    // The queue has room for 8 spans, so of the 12 the test expects 12 - 8 = 4 to be counted as
    // dropped.
    EXPECT_EQ(p.dropped(), 4u);
    // The first export fails before or during this flush, yet true is expected: the result tells
    // that the queue was worked off, not that the collector took the spans.
    ASSERT_TRUE(p.force_flush(std::chrono::seconds(30)));
    p.on_end(record("after", 1, 1));
    ASSERT_TRUE(p.force_flush(std::chrono::seconds(30)));
    std::lock_guard g(failing->mutex);
    // A span ended after the failure still reaches the exporter, so the processor has kept
    // running.
    EXPECT_EQ(failing->names.back(), "after");
}

TEST(BatchSpanProcessorTest, SettingsFromTheEnvironment) {
    struct Case {
        const char* batch;
        const char* queue;
        const char* delay;
        std::size_t want_batch;
        std::size_t want_queue;
        std::chrono::milliseconds want_delay;
    };
    using std::chrono::milliseconds;
    // Text that isn't a whole positive number ("abc", "1.5", "-3", empty) leaves the default in
    // place instead of failing. A batch can't be larger than the queue: 4096 with a queue of 1000
    // is cut to 1000.
    for (const auto& c : std::vector<Case>{{nullptr, nullptr, nullptr, 512, 2048, milliseconds(5000)},
                                           {"2", nullptr, "100", 2, 2048, milliseconds(100)},
                                           {"abc", nullptr, "1.5", 512, 2048, milliseconds(5000)},
                                           {"-3", "x", "", 512, 2048, milliseconds(5000)},
                                           {"4096", "1000", nullptr, 1000, 1000, milliseconds(5000)}}) {
        // A nullptr unsets the variable, so settings from the surrounding environment don't leak
        // into the cases that expect defaults.
        EnvScope b("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", c.batch);
        EnvScope q("OTEL_BSP_MAX_QUEUE_SIZE", c.queue);
        EnvScope d("OTEL_BSP_SCHEDULE_DELAY", c.delay);
        auto config = BatchConfig::from_env();
        EXPECT_EQ(config.max_export_batch_size, c.want_batch) << (c.batch ? c.batch : "-");
        EXPECT_EQ(config.max_queue_size, c.want_queue);
        EXPECT_EQ(config.schedule_delay, c.want_delay);
        EXPECT_EQ(config.export_timeout, milliseconds(30000));
    }
}

// Both variables offer another service name, one as an attribute and one directly, and the
// argument has to beat them. The remaining attributes are still taken from the environment.
TEST(ResourceTest, ServiceNameWinsOverTheEnvironment) {
    EnvScope a("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test,service.name=other,team=geo%20data");
    EnvScope s("OTEL_SERVICE_NAME", "also-other");
    auto r = detect_resource("TEV-CLIENT");
    std::map<std::string, std::string> got;
    // For a key that occurs twice the map keeps the last value, so the checks see the one that
    // comes last in the list.
    for (const auto& attr : r.attributes) got[attr.key] = attr.value;
    EXPECT_EQ(got["service.name"], "TEV-CLIENT");
    EXPECT_EQ(got["deployment.environment"], "test");
    // Values are percent-decoded: `geo%20data` is read as "geo data".
    EXPECT_EQ(got["team"], "geo data");
    EXPECT_TRUE(got.count("telemetry.sdk.name"));
    EXPECT_TRUE(got.count("telemetry.sdk.language"));
}
