/*
 * Checks JSON output at three levels: whole values through to_json, single numbers through
 * append_json_number, and documents built step by step with JsonTextWriter. The writer tests all
 * feed the same write_sample sequence, so pretty, compact and sink-fed output can be compared with
 * one another. nlohmann's parser serves as a second opinion on whether the text reads back to the
 * value that went in.
 */
#include "tev_helper/json_writer.hpp"
#include "tev_helper/utf8.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

struct Pair {
    std::string key;
    double value = 0;
};

} // namespace

// A module's own type, written through the extension point.
template <>
struct tev_helper::JsonWriter<Pair> {
    // The member names are literals that need no escaping, while key and value go back through
    // write_json and so get the usual escaping and number rules. {"k", 1e16} becomes
    // {"key":"k","value":1e16}. The specialization has to stand before the first to_json call that
    // involves Pair, because a template can't be specialized after it has been instantiated.
    static void write(std::string& out, const Pair& p) {
        out += "{\"key\":";
        write_json(out, p.key);
        out += ",\"value\":";
        write_json(out, p.value);
        out += '}';
    }
};

namespace {

using tev_helper::to_json;

TEST(JsonWriter, StandardTypesCompact) {
    EXPECT_EQ(to_json(std::string("a")), R"("a")");
    EXPECT_EQ(to_json(true), "true");
    EXPECT_EQ(to_json(std::int64_t{-7}), "-7");
    // The largest 64-bit value must keep every digit; a detour through double would round it to
    // 18446744073709551616.
    EXPECT_EQ(to_json(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
    EXPECT_EQ(to_json(2.0), "2.0");
    // The digits are the shortest for a float. Widened to double first, 0.8F would print as
    // 0.800000011920929.
    EXPECT_EQ(to_json(0.8F), "0.8");
    EXPECT_EQ(to_json(std::optional<int>{}), "null");
    EXPECT_EQ(to_json(std::vector<std::optional<int>>{1, std::nullopt}), "[1,null]");
    EXPECT_EQ(to_json(std::vector<int>{}), "[]");
    // Maps of text keys in their own (ascending) order.
    EXPECT_EQ(to_json(std::map<std::string, int>{{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})");
    EXPECT_EQ(to_json(std::variant<int, std::string>{std::string("x")}), R"("x")");
    EXPECT_EQ(to_json(std::vector<Pair>{{"k", 1e16}}), R"([{"key":"k","value":1e16}])");
}

TEST(JsonWriter, StringEscapes) {
    // The explicit length of 17 keeps the final NUL byte, at which a plain C string would end.
    const std::string text("a\"b\\c\n\t\r\b\f\x01\x1f\x7f\xc3\xa9/\0", 17);
    EXPECT_EQ(to_json(text), "\"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\\u001f\x7f\xc3\xa9/\\u0000\"");
    // An independent reader takes every control byte back.
    std::string all;
    for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
    EXPECT_EQ(nlohmann::json::parse(to_json(all)).get<std::string>(), all);
}

} // namespace

namespace {

using tev_helper::JsonExponent;
using tev_helper::JsonMode;
using tev_helper::JsonTextWriter;

std::string json_number(double v, JsonExponent e) {
    std::string out;
    tev_helper::append_json_number(out, v, e);
    return out;
}
// Kept apart from the double overload so that the value reaches append_json_number as a float.
// Widening it here would select the double rules, and 1e13F would then come out as
// 10000000000000.0 instead of 1e+13.
std::string json_number(float v, JsonExponent e) {
    std::string out;
    tev_helper::append_json_number(out, v, e);
    return out;
}

TEST(JsonWriter, NumbersInBothExponentStyles) {
    struct Case {
        double value;
        const char* bare;
        const char* plus;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The two styles differ only where the exponent is positive: 1e16 gives "1e16" or "1e+16",
    // while 1e-6 reads the same in both. The rows around the switch show doubles staying
    // positional at 1e-5 and 1e15 and taking an exponent at 1e-6 and 1e16. NaN and infinity have
    // no JSON number, so null stands in for them.
    for (const Case& c : std::vector<Case>{
             {0.0, "0.0", "0.0"},
             {-0.0, "-0.0", "-0.0"},
             {1.0, "1.0", "1.0"},
             {0.1, "0.1", "0.1"},
             {1e15, "1000000000000000.0", "1000000000000000.0"},
             {1e16, "1e16", "1e+16"},
             {1e-5, "0.00001", "0.00001"},
             {1e-6, "1e-6", "1e-6"},
             {1.5e-7, "1.5e-7", "1.5e-7"},
             {-2.5, "-2.5", "-2.5"},
             {1e308, "1e308", "1e+308"},
             {-1e308, "-1e308", "-1e+308"},
             {1e-320, "1e-320", "1e-320"},
             {nan, "null", "null"},
             {-inf, "null", "null"},
         }) {
        EXPECT_EQ(json_number(c.value, JsonExponent::bare), c.bare) << c.bare;
        EXPECT_EQ(json_number(c.value, JsonExponent::signed_plus), c.plus) << c.plus;
        if (std::isfinite(c.value)) {
            // Comparing bits rather than values tells -0.0 from 0.0, which == treats as equal.
            // Non-finite rows are left out because their "null" is not a number to read back.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(nlohmann::json::parse(c.bare).get<double>()),
                      std::bit_cast<std::uint64_t>(c.value));
        }
    }
    // The single-precision window: one millionth stays positional, 1e13
    // takes the exponent; as doubles it is the other way round.
    EXPECT_EQ(json_number(1e-6F, JsonExponent::signed_plus), "0.000001");
    EXPECT_EQ(json_number(1e12F, JsonExponent::signed_plus), "1000000000000.0");
    EXPECT_EQ(json_number(1e13F, JsonExponent::signed_plus), "1e+13");
    EXPECT_EQ(json_number(1e13, JsonExponent::signed_plus), "10000000000000.0");
    EXPECT_EQ(json_number(-0.0F, JsonExponent::bare), "-0.0");
    EXPECT_EQ(json_number(std::numeric_limits<float>::infinity(), JsonExponent::bare), "null");
}

TEST(JsonWriter, IllFormedUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    // U+FFFD, the replacement character, as its three UTF-8 bytes.
    const std::string r = "\xEF\xBF\xBD";
    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // "\xFFb" would be read as one oversized escape.
    for (const Case& c : std::vector<Case>{
             {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
             {"a\xFF" "b", "a" + r + "b"},
             {"\xE2\x82" "A", r + "A"},           // a cut sequence is one character
             {"\xC0\xAF", r + r},                  // overlong lead, then a lone continuation
             {"\xED\xA0\x80", r + r + r},          // a surrogate
             {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
             {"end\xE2\x82", "end" + r},
         }) {
        EXPECT_EQ(to_json(c.in), "\"" + c.out + "\"") << c.in;
        EXPECT_TRUE(tev_helper::valid_utf8(to_json(c.in)));
        // Holds because none of these inputs contains a quote, a backslash or a control byte; with
        // one, the JSON text would differ from the plain lossy conversion.
        EXPECT_EQ(to_json(c.in), "\"" + tev_helper::utf8_lossy(c.in) + "\"");
    }
}

// Writes [1.0, {"b": [], "a": {}}, "x"] and a coordinate pair.
void write_sample(JsonTextWriter& w) {
    // Inside an object a key comes before its value, and each begin is matched by its end. Empty
    // and filled containers both occur since the pretty layout treats them differently: "[]" and
    // "{}" stay on one line, whereas filled ones put each item on a line of its own.
    w.begin_object();
    w.key("features");
    w.begin_array();
    w.end_array();
    w.key("coordinates");
    w.begin_array();
    w.number(0.5);
    w.number(-1.0F);
    w.end_array();
    w.key("empty");
    w.begin_object();
    w.end_object();
    w.key("list");
    w.begin_array();
    w.null();
    w.boolean(true);
    w.integer(-7);
    w.unsigned_integer(18446744073709551615ULL);
    w.string("<&>");
    w.number(1e16);
    w.end_array();
    w.end_object();
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
    JsonTextWriter pretty(JsonMode::pretty);
    write_sample(pretty);
    EXPECT_EQ(pretty.text(),
              "{\n"
              "  \"features\": [],\n"
              "  \"coordinates\": [\n"
              "    0.5,\n"
              "    -1.0\n"
              "  ],\n"
              "  \"empty\": {},\n"
              "  \"list\": [\n"
              "    null,\n"
              "    true,\n"
              "    -7,\n"
              "    18446744073709551615,\n"
              "    \"<&>\",\n"
              "    1e16\n"
              "  ]\n"
              "}");
    JsonTextWriter compact(JsonMode::compact, JsonExponent::signed_plus);
    write_sample(compact);
    EXPECT_EQ(compact.text(),
              R"({"features":[],"coordinates":[0.5,-1.0],"empty":{},"list":[null,true,-7,18446744073709551615,"<&>",1e+16]})");
    // Layout and exponent style may change the text but not the parsed document.
    EXPECT_EQ(nlohmann::json::parse(pretty.text()), nlohmann::json::parse(compact.text()));
}

TEST(JsonWriter, GenericMapsInByteOrder) {
    // Bytes compare as unsigned, so the accented key, starting with 0xC3, sorts after "~" (0x7E),
    // and the capital "B" comes before "a".
    std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}, {"\xC3\xA9", 4}, {"~", 5}};
    EXPECT_EQ(to_json(m), "{\"B\":3,\"a\":2,\"b\":1,\"~\":5,\"\xC3\xA9\":4}");
}

TEST(JsonWriter, SinkReceivesBlocksAndItsFirstFailureEndsTheRun) {
    std::string received;
    int calls = 0;
    // The last argument, 16, is far below the length of the sample, so the text has to reach the
    // sink in several pieces. Joined together they must equal what the in-memory writer holds.
    JsonTextWriter ok(JsonMode::pretty, JsonExponent::bare,
                      [&](std::string_view text) -> tev_helper::Result<void> {
                          ++calls;
                          received += text;
                          return {};
                      },
                      16);
    write_sample(ok);
    ASSERT_TRUE(ok.finish().has_value());
    JsonTextWriter memory(JsonMode::pretty);
    write_sample(memory);
    EXPECT_EQ(received, memory.text());
    EXPECT_GT(calls, 2);

    received.clear();
    calls = 0;
    JsonTextWriter failing(JsonMode::compact, JsonExponent::bare,
                           [&](std::string_view text) -> tev_helper::Result<void> {
                               // The second call is counted but its text is not kept, so received
                               // ends up with the first block alone.
                               if (++calls == 2) return tev_helper::fail("No space left on device");
                               received += text;
                               return {};
                           },
                           16);
    // write_sample looks at no result and runs to its end even after the sink has failed. The
    // failure is picked up afterwards through failed() and finish().
    write_sample(failing);
    EXPECT_TRUE(failing.failed());
    auto done = failing.finish();
    ASSERT_FALSE(done.has_value());
    // The outer message is the writer's fixed one, while root() still gives the sink's own reason.
    EXPECT_EQ(done.error().message(), tev_helper::kJsonWriterError);
    EXPECT_EQ(done.error().root(), "No space left on device");
    EXPECT_EQ(calls, 2);  // nothing reaches the sink after its failure
    // What went out before the failure stays: a prefix of the document.
    JsonTextWriter compact;
    write_sample(compact);
    // An empty string is a prefix of any text, so the check below would prove nothing without this
    // one.
    EXPECT_FALSE(received.empty());
    EXPECT_TRUE(compact.text().starts_with(received));
}

} // namespace
