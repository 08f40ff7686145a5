// SaxonQuake records and catalogues: the decoding rules and their texts,
// the layouts a catalogue comes in, and the point set with its eleven
// columns. nlohmann-json reads the valid records as the oracle.

#include <gtest/gtest.h>
#include "tev_testing/child_process.hpp"
#include "tev_helper/log.hpp"
#include <sstream>
#include <map>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tev_helper/time.hpp"
#include "tev_parsers/sax_quake/parser.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev_parsers::sax_quake {
namespace {

using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;

// A record with every key; `replace` swaps one member's text for another.
std::string record(std::int64_t id, const std::string& extra = "", const std::string& replace_from = "",
                   const std::string& replace_to = "") {
    std::string s = "{\"erg_id\": " + std::to_string(id) +
                    ", \"ergtime_utc\": \"2021-05-01T03:04:05Z\", \"ergtime_mez\": \"2021-05-01 04:04:05+01:00\",\n"
                    " \"koordx\": 51.0, \"koordy\": 13.5, \"tiefe_in_m\": 9000, \"name\": \"Leipzig \\u00fc\", "
                    "\"ursache\": \"\", \"meldetyp\": \" \", \"rechts4\": \"x\", \"hoch4\": \"\", \"utm_east\": 1, "
                    "\"utm_north\": \"2.5\", \"mag_ml\": 2.1, \"fehler_mag\": \"2,1\", \"fehler_hw\": \" 1\", "
                    "\"fehler_rw\": \"NaN\", \"fehler_tiefe_in_m\": -300" +
                    extra + "}";
    // Only the first match is swapped, and `replace_from` has to occur in the text: a miss gives
    // npos, and std::string::replace then throws std::out_of_range.
    if (!replace_from.empty()) {
        const auto at = s.find(replace_from);
        s.replace(at, replace_from.size(), replace_to);
    }
    return s;
}

TEST(SaxonQuakeRecord, DecodesAsTheJsonOracleReadsIt) {
    // The second text repeats an unknown key and nests values under it, which must not disturb the
    // read. The third has the keys in reverse order, whitespace around the object, exponents, an
    // escaped quote and the largest int64 as its id.
    const std::string texts[] = {
        record(42),
        record(-7, ", \"extra\": [1, {\"a\": null}, \"x\"], \"extra\": true"),
        "\n\t{\"fehler_tiefe_in_m\":1,\"fehler_rw\":2,\"fehler_hw\":3,\"fehler_mag\":4,\"mag_ml\":3,\"utm_north\":5,"
        "\"utm_east\":6,\"hoch4\":7,\"rechts4\":8,\"meldetyp\":\"m\",\"ursache\":\"u\",\"name\":\"n\\\"q\","
        "\"tiefe_in_m\":-1e3,\"koordy\":0.5,\"koordx\":1E-2,\"ergtime_mez\":\"b\",\"ergtime_utc\":\"a\","
        "\"erg_id\":9223372036854775807} \r\n",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        auto q = SaxonQuake::from_json(t);
        ASSERT_TRUE(q) << q.error().full();
        const auto j = nlohmann::json::parse(t);
        // Doubles are compared exactly, so both readers must round a decimal to the same bits. The
        // members that may hold numbers as text are left to the checks below, because the oracle
        // would return them as strings.
        EXPECT_EQ(q->erg_id, j["erg_id"].get<std::int64_t>());
        EXPECT_EQ(q->name, j["name"].get<std::string>());
        EXPECT_EQ(q->ergtime_mez, j["ergtime_mez"].get<std::string>());
        EXPECT_EQ(q->koordx, j["koordx"].get<double>());
        EXPECT_EQ(q->tiefe_in_m, j["tiefe_in_m"].get<double>());
        EXPECT_EQ(q->mag_ml, j["mag_ml"].get<double>());
    }
    // Optional numbers sent as text: "2.5" gives 2.5, while "x", "", "2,1" (decimal comma) and "
    // 1" (leading space, not trimmed) give an absent value instead of an error.
    auto q = SaxonQuake::from_json(record(42));
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->rechts4);
    EXPECT_FALSE(q->hoch4);
    EXPECT_EQ(q->utm_east, 1.0);
    EXPECT_EQ(q->utm_north, 2.5);
    EXPECT_FALSE(q->fehler_mag);
    EXPECT_FALSE(q->fehler_hw);
    // "NaN" is a present value, unlike the unreadable texts above. It needs isnan because NaN
    // compares unequal to itself.
    EXPECT_TRUE(std::isnan(*q->fehler_rw));
}

// Each text must fail with its own message. Known keys are strict about case, repetition and type,
// and a value under the unknown key "x" is still checked for syntax and range although no field
// keeps it.
TEST(SaxonQuakeRecord, RefusesWithItsTexts) {
    struct Case {
        std::string text;
        const char* error;
    };
    // Messages end before the column number, which is left open. The third text is wrong three
    // times (koordx, name, no closing brace), and the first fault in reading order must be the one
    // reported. 4.2e1 is reported as `42.0`, so the message shows the parsed value and not the
    // source text.
    const Case cases[] = {
        {record(1, "", "\"erg_id\"", "\"ERG_ID\""), "missing field `erg_id` at line 2 column"},
        {"{\"koordx\": 1}", "missing field `erg_id` at line 1 column"},
        {"{\"koordx\": \"1\", \"name\": 1", "invalid type: string \"1\", expected f64 at line 1 column"},
        {record(1, ", \"name\": \"b\""), "duplicate field `name` at line 2 column"},
        {record(1, "", "\"erg_id\": 1", "\"erg_id\": 42.0"), "invalid type: floating point `42.0`, expected i64"},
        {record(1, "", "\"erg_id\": 1", "\"erg_id\": 4.2e1"), "invalid type: floating point `42.0`, expected i64"},
        {record(1, "", "\"erg_id\": 1", "\"erg_id\": \"42\""), "invalid type: string \"42\", expected i64"},
        {record(1, "", "\"erg_id\": 1", "\"erg_id\": 9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {record(1, "", "\"mag_ml\": 2.1", "\"mag_ml\": true"),
         "invalid type: boolean `true`, expected string or float or u64 or i64"},
        {record(1, "", "\"mag_ml\": 2.1", "\"mag_ml\": [1]"),
         "invalid type: sequence, expected string or float or u64 or i64"},
        {record(1, "", "\"name\": \"Leipzig \\u00fc\"", "\"name\": null"), "invalid type: null, expected a string"},
        {record(1, "", "\"name\": \"Leipzig \\u00fc\"", "\"name\": 5"), "invalid type: integer `5`, expected a string"},
        {record(1, "", "Leipzig", "Leipz\xFCg"), "invalid unicode code point at line 2 column"},
        {"{\"name\": \"a{", "EOF while parsing a string at line 1 column"},
        {"{\"name\": \"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line"},
        {"{\"name\": \"\\x\"}", "invalid escape at line 1 column"},
        {"{\"name\": \"\\ud800x\"}", "unexpected end of hex escape at line 1 column"},
        {"{\"name\": \"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column"},
        {"{\"erg_id\" 1}", "expected `:` at line 1 column"},
        {"{\"erg_id\": 1 \"x\": 2}", "expected `,` or `}` at line 1 column"},
        {"{\"erg_id\": 1,}", "trailing comma at line 1 column"},
        {"{\"x\": [1 2]}", "expected `,` or `]` at line 1 column"},
        {"{\"x\": [1,", "EOF while parsing a value at line 1 column"},
        {"{\"x\": [1", "EOF while parsing a list at line 1 column"},
        {"{1: 2}", "key must be a string at line 1 column"},
        {"{\"x\": tru}", "expected ident at line 1 column"},
        {"{\"x\": +1}", "expected value at line 1 column"},
        {"{\"x\": 01}", "invalid number at line 1 column"},
        {"{\"x\": 1e999}", "number out of range at line 1 column"},
        {"{\"x\": 1", "EOF while parsing an object at line 1 column"},
        {"", "EOF while parsing a value at line 1 column"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto q = SaxonQuake::from_json(c.text);
        ASSERT_FALSE(q);
        // A prefix match, so the column and anything behind it may change without failing the
        // case.
        EXPECT_TRUE(q.error().root().starts_with(c.error)) << q.error().root();
    }
    // The same rules on a bare JSON value. value() unwraps the read itself, and what EXPECT_FALSE
    // then tests is the optional inside: "", "1e" and null are successful reads of nothing, not
    // errors.
    EXPECT_EQ(deserialize_optional_number("\"2.1\"").value(), 2.1);
    EXPECT_EQ(deserialize_optional_number("3").value(), 3.0);
    EXPECT_FALSE(deserialize_optional_number("\"\"").value());
    EXPECT_FALSE(deserialize_optional_number("\"1e\"").value());
    EXPECT_EQ(deserialize_optional_number("\"-Infinity\"").value(), -INFINITY);
    EXPECT_FALSE(deserialize_optional_number("null").value());
}

tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> read(const std::string& content,
                                                                   const std::string& name = "quakes.json") {
    // The folder is a local, so the parse has to be finished by run() before this function
    // returns. `name` matters to callers: it comes back as the geometry's metadata name.
    tev_testing::TempDir dir;
    dir.write_file(name, content);
    return tev_testing::run(SaxonQuakeParser{}.parse(dir.path(), name, MemorySink{}));
}

// A JSON null in one of the nine optional numbers is an absent value: the
// record is read, in every field, as Python's json reads it (None).
TEST(SaxonQuakeRecord, NullIsAnAbsentNumber) {
    // Same order as `members` below: index k pairs a key's text with its struct member, so both
    // lists must change together.
    const char* fields[] = {"rechts4", "hoch4", "utm_east", "utm_north", "mag_ml",
                            "fehler_mag", "fehler_hw", "fehler_rw", "fehler_tiefe_in_m"};
    for (std::size_t k = 0; k < std::size(fields); ++k) {
        SCOPED_TRACE(fields[k]);
        std::string text = record(5);
        const std::string key = std::string("\"") + fields[k] + "\": ";
        // First character of the value. The search relies on record() writing exactly one space
        // after the colon.
        const auto at = text.find(key) + key.size();
        // One past the value's end. A quoted value runs to its closing quote, since fehler_mag's
        // "2,1" would otherwise be cut at its own comma; a bare number ends at the next comma, or
        // at the brace for the last key, as with -300.
        const auto end = text[at] == '"' ? text.find('"', at + 1) + 1 : text.find_first_of(",}", at);
        text.replace(at, end - at, "null");
        // Guards the edit itself: the oracle must see null under this very key, or the checks
        // below would be testing an unchanged record.
        ASSERT_TRUE(nlohmann::json::parse(text)[fields[k]].is_null());
        auto q = SaxonQuake::from_json(text);
        ASSERT_TRUE(q) << q.error().full();
        const std::optional<double> SaxonQuake::*members[] = {
            &SaxonQuake::rechts4,    &SaxonQuake::hoch4,     &SaxonQuake::utm_east,
            &SaxonQuake::utm_north,  &SaxonQuake::mag_ml,    &SaxonQuake::fehler_mag,
            &SaxonQuake::fehler_hw,  &SaxonQuake::fehler_rw, &SaxonQuake::fehler_tiefe_in_m};
        // Tests presence, not value: an optional holding 0.0 would count as true and fail here.
        EXPECT_FALSE((*q).*members[k]);
        EXPECT_EQ(q->erg_id, 5);
        // Every event of a file keeps its place, the first one too.
        auto file = read(text + "\n" + record(6) + "\n" + text + "\n");
        ASSERT_TRUE(file) << file.error().full();
        const auto* points = file->parts.at(0).get_if<tev_geometry::GeometryKind::PointSet>();
        ASSERT_NE(points, nullptr);
        EXPECT_EQ(points->points.size(), 3U);
    }
}

// Two events as an array, back to back, one per line, and wrapped in an object under a key. The
// last layout ends in a quote that never closes and so takes the brackets into its text; both
// events before it must still be read.
TEST(SaxonQuakeReader, LayoutsGiveTheSamePoints) {
    const std::string a = record(1);
    // The negative depth makes the sign flip visible in both directions: 9000 becomes z = -9000
    // and -300 becomes z = 300.
    const std::string b = record(2, "", "\"tiefe_in_m\": 9000", "\"tiefe_in_m\": -300");
    const std::string layouts[] = {
        "[" + a + "," + b + "]",
        a + b,
        a + "\n" + b + "\n",
        "{\"type\": \"catalogue\", \"events\": [\n  " + a + ",\n  " + b + "\n]}\n",
        "[" + a + ", " + b + ", \"" + "}]]",
    };
    for (const auto& text : layouts) {
        SCOPED_TRACE(text);
        auto g = read(text);
        ASSERT_TRUE(g) << g.error().full();
        EXPECT_EQ(g->metadata.name, "quakes.json");
        const auto* p = g->parts.at(0).get_if<tev_geometry::GeometryKind::PointSet>();
        ASSERT_NE(p, nullptr);
        // The axes are swapped against the record: x is koordy (13.5), y is koordx (51.0) and z is
        // the negated tiefe_in_m. Order follows the file.
        EXPECT_EQ(p->points, (std::vector<tev_geometry::Point>{{13.5, 51.0, -9000.0}, {13.5, 51.0, 300.0}}));
        const auto& c = p->metadata.properties;
        // An assertion rather than an expectation, because the fixed column indexes below need all
        // eleven to exist.
        ASSERT_EQ(c.size(), 11U);
        EXPECT_EQ(tev_geometry::value_at(c[0], 1), PropertyValue::of<PropertyType::Integer>(2));
        // Both times are the same instant in UTC.
        EXPECT_EQ(tev_geometry::value_at(c[1], 0), tev_geometry::value_at(c[2], 0));
        // ergtime_mez is 04:04:05 at +01:00, one hour ahead, so both columns come to 03:04:05. The
        // formatted text carries no zone suffix.
        EXPECT_EQ(tev_helper::format_iso_utc(*std::get<std::optional<tev_geometry::Timestamp>>(
                      tev_geometry::value_at(c[1], 0).value)),
                  "2021-05-01T03:04:05");
        // fehler_tiefe_in_m keeps its sign, unlike the depth that becomes z.
        EXPECT_EQ(tev_geometry::value_at(c[7], 0), PropertyValue::of<PropertyType::Float64>(-300.0));
        // An empty ursache becomes a missing value, but the single space in meldetyp on the next
        // line is kept as text: nothing is trimmed.
        EXPECT_EQ(tev_geometry::value_at(c[9], 0), PropertyValue::missing(PropertyType::String));
        EXPECT_EQ(tev_geometry::value_at(c[10], 0), PropertyValue::of<PropertyType::String>(std::string(" ")));
    }
}

// Times keep their fraction to the nanosecond: the nanoseconds equal the
// integer the text's digits make (padded to nine).
TEST(SaxonQuakeReader, TimesKeepNanoseconds) {
    for (const std::string fraction : {"1", "123", "123456", "12345678", "123456789"}) {
        SCOPED_TRACE(fraction);
        // Also puts a space instead of "T" between date and time, so that both separators are
        // covered by the tests.
        const std::string text =
            record(3, "", "\"ergtime_utc\": \"2021-05-01T03:04:05Z\"",
                   "\"ergtime_utc\": \"2020-01-02 03:04:05." + fraction + "Z\"");
        auto g = read(text);
        ASSERT_TRUE(g) << g.error().full();
        const auto& c = g->parts.at(0).get_if<tev_geometry::GeometryKind::PointSet>()->metadata.properties;
        const auto t = std::get<std::optional<tev_geometry::Timestamp>>(tev_geometry::value_at(c[1], 0).value);
        ASSERT_TRUE(t);
        // "123" becomes "123000000", so .123 s must give 123,000,000 ns; nine digits pass through
        // unchanged.
        const std::string padded = (fraction + "000000000").substr(0, 9);
        EXPECT_EQ(t->nanos, static_cast<std::uint32_t>(std::stoul(padded)));
        // The first 19 characters stop before any fraction, which shows that the fraction did not
        // shift the whole seconds.
        EXPECT_EQ(tev_helper::format_iso_utc(*t).substr(0, 19), "2020-01-02T03:04:05");
    }
}

// Catalogues python's json writes: a "{" or "}" inside a text cuts
// nothing, in the first event or a later one; a first event that does not
// read as an event (a nested object, a value of the wrong type) is left out
// and counted in the read's one WARN. The events read are those json holds,
// by id and name.
TEST(SaxonQuakeReader, TextsCutNothingAndEventsLeftOutAreCounted) {
    tev_testing::TempDir dir;
    // The script writes the four catalogues, loads them back and prints one line per file: its
    // name, then a JSON array of [id, name] pairs. The raw literal passes the backslash in
    // brace_later on to Python.
    const char* script = R"(
import sys, json
d = sys.argv[1]
def event(i, **changes):
    e = {"erg_id": i, "ergtime_utc": "2021-05-01T03:04:05Z", "ergtime_mez": "2021-05-01 04:04:05+01:00",
         "koordx": 51.0, "koordy": 13.5, "tiefe_in_m": 9000, "name": "Leipzig %d" % i, "ursache": "", "meldetyp": "",
         "rechts4": None, "hoch4": None, "utm_east": None, "utm_north": None, "mag_ml": 2.1, "fehler_mag": None,
         "fehler_hw": None, "fehler_rw": None, "fehler_tiefe_in_m": None}
    e.update(changes)
    return e
files = {
    "brace_first": [event(1, name="Lei{pz}ig"), event(2), event(3)],
    "brace_later": [event(1), event(2, name="a } and a { in a text \" quoted"), event(3)],
    "nested_first": [event(1, extra={"a": 1}), event(2), event(3)],
    "bad_first": [event(1, koordx="north"), event(2), event(3)],
}
for name, events in files.items():
    with open(d + "/" + name + ".json", "w") as f:
        json.dump(events, f, ensure_ascii=False)
    with open(d + "/" + name + ".json") as f:
        back = json.load(f)
    print(name, json.dumps([[e["erg_id"], e["name"]] for e in back]))
)";
    dir.write_file("make.py", script);
    const auto made = tev_testing::run("/usr/bin/python3", {(dir.path() / "make.py").string(), dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    std::map<std::string, nlohmann::json> written;
    std::istringstream lines(made.stdout_text);
    // `>>` takes the first word as the name and getline the rest as JSON, which works because the
    // file names hold no spaces.
    for (std::string name, rest; lines >> name && std::getline(lines, rest);) written[name] = nlohmann::json::parse(rest);
    // Without this, a missing file would go unnoticed: operator[] on the map inserts a null, and
    // the name check below would loop over nothing.
    ASSERT_EQ(written.size(), 4U);
    struct Case {
        const char* file;
        std::vector<std::int64_t> ids;  // the events read
        std::string warn;               // empty: none
    };
    // Byte positions count from 1: "[" is byte 1 and the first event's brace byte 2. In
    // nested_first the file reader drops an event for an object under an unknown key, although
    // SaxonQuake::from_json accepts such nesting in a single record.
    const std::vector<Case> cases = {
        {"brace_first", {1, 2, 3}, ""},
        {"brace_later", {1, 2, 3}, ""},
        {"nested_first", {2, 3},
         "tev_parsers::sax_quake: SaxonQuake file nested_first.json: 1 pieces that hold event keys do not read as "
         "events and are left out, the first at byte 2: "},
        {"bad_first", {2, 3},
         "tev_parsers::sax_quake: SaxonQuake file bad_first.json: 1 pieces that hold event keys do not read as events "
         "and are left out, the first at byte 2: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = std::string(c.file) + ".json";
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        // set_sink hands back the sink it replaces. It is put back before the first ASSERT, which
        // would leave the test early and keep the capture installed for later tests.
        auto old = tev_helper::log::set_sink(capture);
        auto g = tev_testing::run(SaxonQuakeParser{}.parse(dir.path(), file, MemorySink{}));
        tev_helper::log::set_sink(old);
        ASSERT_TRUE(g) << g.error().full();
        // The whole column list, not one column: c0[0] holds the ids and c0[8] the names.
        const auto& c0 = g->parts.at(0).get_if<tev_geometry::GeometryKind::PointSet>()->metadata.properties;
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < c0[0].len(); ++i) {
            ids.push_back(*std::get<std::optional<std::int64_t>>(tev_geometry::value_at(c0[0], i).value));
            // Each event's name as json holds it.
            for (const auto& e : written[c.file]) {
                // Ids are unique within a file, so this picks the one pair that belongs to the
                // event just read, even where an earlier event was left out.
                if (e[0].get<std::int64_t>() != ids.back()) continue;
                EXPECT_EQ(tev_geometry::value_at(c0[8], i),
                          PropertyValue::of<PropertyType::String>(e[1].get<std::string>()));
            }
        }
        EXPECT_EQ(ids, c.ids);
        const auto warns = capture->lines(tev_helper::log::Level::Warn);
        if (c.warn.empty()) {
            // gtest evaluates the streamed part only on failure, so front() is not called on an
            // empty list.
            EXPECT_TRUE(warns.empty()) << warns.front();
        } else {
            ASSERT_EQ(warns.size(), 1U);
            EXPECT_TRUE(warns[0].starts_with(c.warn)) << warns[0];
        }
    }
}

TEST(SaxonQuakeReader, RefusesWithItsTexts) {
    const std::string a = record(1);
    struct Case {
        std::string text;
        const char* error;
    };
    // Objects that yield no event at all give the "empty" text, even with an event key in them.
    // After a good event, a piece without erg_id is refused with its own error instead. The
    // oversized record is 2^20 letters plus 12 bytes of framing, and it is refused in first place
    // too, not left out with a warning.
    const Case cases[] = {
        {"", "This earthquake datafile is empty."},
        {"[]", "This earthquake datafile is empty."},
        {"[{\"koordx\": 1}, {\"koordx\": 2}]", "This earthquake datafile is empty."},
        {"[" + a + ", {\"count\": 1}]", "missing field `erg_id` at line 1 column"},
        {"[" + a + ", {\"name\": \"" + std::string(1U << 20, 'x') + "\"}]", "Record text longer than 1 MiB at byte"},
        // The same record first: one refusal wherever it is.
        {"[{\"name\": \"" + std::string(1U << 20, 'x') + "\"}, " + a + "]", "Record text longer than 1 MiB at byte 2"},
        {"{\"name\": \"" + std::string(1U << 20, 'x') + "\"}" + a, "Record text longer than 1 MiB at byte 1"},
    };
    for (const auto& c : cases) {
        // Cuts the trace, as some of these texts are over a megabyte long.
        SCOPED_TRACE(c.text.substr(0, 200));
        auto g = read(c.text);
        ASSERT_FALSE(g);
        EXPECT_TRUE(g.error().root().starts_with(c.error)) << g.error().root();
    }
}

} // namespace
} // namespace tev_parsers::sax_quake
