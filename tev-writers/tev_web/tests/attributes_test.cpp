// The attribute file: entries byte for byte, and awkward texts read back as
// valid JSON by the independent reader.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tev_geometry/common/property_container_types.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/tev_web/attributes.hpp"

namespace {

namespace tw = tev_writers::tev_web;
using Key = tev_geometry::ObjectAttributeKey;
using tev_geometry::AttributeList;
using tev_writers::file_writer::FileWriter;

// Carries the reported file name and the file's whole content; both stay empty when the write
// failed.
struct Written {
    std::string name;
    std::string text;
};

// Writes one attribute file into a fresh folder and returns its content as a string, because the
// folder belongs to the local TempDir and does not outlive the call. An omitted name, alias table
// or style list reaches write_attributes as nullopt or nullptr.
Written write(const AttributeList& list, const tw::AliasTable* aliases = nullptr,
              const std::vector<tw::StyleEntry>* styles = nullptr, std::optional<std::string_view> name = std::nullopt) {
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    auto written = tw::write_attributes(files, list, name, aliases, styles);
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().message());
    // The writer is closed before the file is read, so the comparison sees the finished content.
    EXPECT_TRUE(files.close_files().has_value());
    // EXPECT_TRUE above records a failure but does not stop the function, so this return keeps the
    // code below from dereferencing an empty result.
    if (!written) return {};
    // Written once per call, and finished: nothing else in the folder.
    EXPECT_EQ(files.written_files(), std::vector<std::filesystem::path>{*written});
    return {*written, tev_testing::read_file(dir / *written)};
}

TEST(TevWebAttributes, EntriesAreWrittenInTheirFixedForm) {
    // NaN compares unequal to itself. The "ratio" style entry below holds this same NaN, so
    // matching by equality can never select it.
    const double nan = std::nan("");
    // Aliases are looked up by the name stored in the file: an attribute of kind Id is written as
    // "m_gid" and so picks up the alias "Id". A missing access level leaves the accessLevel key
    // out instead of writing null.
    const tw::AliasTable aliases{{"depth", {"Tiefe", tw::AccessLevel::Partner}},
                                 {"m_gid", {"Id", std::nullopt}}};
    // The first two entries have the same name and value on purpose: if the second were applied
    // too, a 99 would show up in the "styled" output. The colour's first component is its opacity,
    // so 0.25 becomes style_transparency 1 - 0.25 = 0.75, and the other three become red 1.0,
    // green 0.5 and blue 0.0.
    const std::vector<tw::StyleEntry> styles{
        {"zone", std::string("A"), {tev_geometry::Color{0.25F, 1.0F, 0.5F, 0.0F}}},
        {"zone", std::string("A"), {std::int64_t{99}}},
        {"ratio", nan, {std::string("never")}},
    };
    struct Case {
        const char* name;
        AttributeList list;
        std::string json;
    };
    // The expected texts pin key order, number format and the absence of blanks. A colour replaces
    // its own entry with four FLOAT entries and loses its attribute name: "c" and "d" do not
    // appear. NaN keeps the type FLOAT but has the value null, whereas an unset value has the type
    // NULL. Timestamps become strings of decimal milliseconds, and image metadata is dropped.
    const std::vector<Case> cases{
        {"nothing", {}, "[]"},
        {"only image metadata", {{Key(Key::Kind::SubfeatureImageMetadata), std::string("{}")}}, "[]"},
        {"float", {{Key::custom("x"), 12.5}}, R"([{"name":"x","type":"FLOAT","value":12.5}])"},
        {"alias and level", {{Key::custom("depth"), std::int64_t{-3}}},
         R"([{"accessLevel":"Partner","alias":"Tiefe","name":"depth","type":"INT","value":-3}])"},
        {"alias without level and stored name", {{Key(Key::Kind::Id), std::int64_t{7}}},
         R"([{"alias":"Id","name":"m_gid","type":"INT","value":7}])"},
        {"not set", {{Key::custom("n"), std::monostate{}}}, R"([{"name":"n","type":"NULL","value":null}])"},
        {"NaN and huge", {{Key::custom("r"), nan}, {Key::custom("h"), 1e16}},
         R"([{"name":"r","type":"FLOAT","value":null},{"name":"h","type":"FLOAT","value":1e+16}])"},
        {"quote and bool", {{Key::custom("say \"hi\""), true}},
         R"([{"name":"say \"hi\"","type":"BOOL","value":true}])"},
        {"colour", {{Key::custom("c"), tev_geometry::Color{1.0F, 0.5F, 0.25F, 1.0F}},
                    {Key::custom("d"), tev_geometry::Color{0.25F, 0.0F, 0.0F, 0.0F}}},
         R"([{"name":"color_red","type":"FLOAT","value":0.5},{"name":"color_green","type":"FLOAT","value":0.25},)"
         R"({"name":"color_blue","type":"FLOAT","value":1.0},{"name":"style_transparency","type":"FLOAT","value":0.0},)"
         R"({"name":"color_red","type":"FLOAT","value":0.0},{"name":"color_green","type":"FLOAT","value":0.0},)"
         R"({"name":"color_blue","type":"FLOAT","value":0.0},{"name":"style_transparency","type":"FLOAT","value":0.75}])"},
        {"timestamps", {{Key::custom("t"), tev_geometry::timestamp_from_millis(1500)},
                        {Key::custom("u"), tev_geometry::timestamp_from_millis(-1)}},
         R"([{"name":"t","type":"STRING","value":"1500"},{"name":"u","type":"STRING","value":"-1"}])"},
        // The first matching style entry only, its values before the own value.
        {"styled", {{Key::custom("zone"), std::string("A")}, {Key::custom("zone"), std::string("B")}},
         R"([{"name":"color_red","type":"FLOAT","value":1.0},{"name":"color_green","type":"FLOAT","value":0.5},)"
         R"({"name":"color_blue","type":"FLOAT","value":0.0},{"name":"style_transparency","type":"FLOAT","value":0.75},)"
         R"({"name":"zone","type":"STRING","value":"A"},{"name":"zone","type":"STRING","value":"B"}])"},
        {"NaN never styled", {{Key::custom("ratio"), nan}}, R"([{"name":"ratio","type":"FLOAT","value":null}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both tables are passed for all cases, so the cases without a matching name also show
        // that no alias or style leaks into them.
        const auto written = write(c.list, &aliases, &styles);
        // The name used when the caller gives none.
        EXPECT_EQ(written.name, "attrs.json");
        EXPECT_EQ(written.text, c.json);
    }
}

TEST(TevWebAttributes, AwkwardTextsGiveValidJsonUnderSafeNames) {
    // Each text serves as both attribute name and value. The explicit length of 6 keeps the
    // trailing NUL of the control character text, which construction from a plain C string would
    // cut off. The last but one holds two bytes that are not valid UTF-8.
    const std::vector<std::string> texts{
        "with blank", "back\\slash", "<&>", "a/b", "..", "\xc3\xa4\xe2\x82\xac", std::string("ctl\x01\n\0", 6),
        "bad\xff\xfe", ""};
    AttributeList list;
    for (const auto& t : texts) list.emplace_back(Key::custom(t), t);
    // The smallest 64-bit integer has no direct literal, since its magnitude 9223372036854775808
    // does not fit into a signed long long; hence the subtraction.
    list.emplace_back(Key::custom("neg"), -9223372036854775807LL - 1);
    // The most negative finite double has to survive the way through decimal text without turning
    // into infinity.
    list.emplace_back(Key::custom("huge"), -1.7976931348623157e308);
    // Requested names that cannot be used as they are: one would climb out of the folder, one
    // contains a slash and an ill-formed byte.
    for (const auto& file_name : {std::string("attrs"), std::string("../up"), std::string("x\xff/")}) {
        SCOPED_TRACE(file_name);
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        auto written = tw::write_attributes(files, list, file_name, nullptr, nullptr);
        ASSERT_TRUE(written.has_value()) << written.error().message();
        ASSERT_TRUE(files.close_files().has_value());
        // The file lies in the folder itself, under the name reported.
        ASSERT_TRUE(std::filesystem::is_regular_file(dir / *written));
        // filename() returns the last path component, so equality means the reported name contains
        // no directory part; "../up" would come back as "up" and fail.
        EXPECT_EQ(std::filesystem::path(*written).filename().string(), *written);
        const auto peer = tev_testing::run("/usr/bin/python3", {TEV_WEB_READER, "json", (dir / *written).string()});
        ASSERT_TRUE(peer.status.success()) << peer.stderr_text;
        const auto read = nlohmann::json::parse(peer.stdout_text);
        ASSERT_EQ(read.size(), list.size());
        // The file keeps the order of the list, so entry i belongs to texts[i]. The expected text
        // goes through append_json_string as well, because ill-formed input reads back with
        // replacements and not as the original bytes.
        for (std::size_t i = 0; i < texts.size(); ++i) {
            std::string expected;
            tev_helper::append_json_string(expected, texts[i]);
            EXPECT_EQ(read[i]["name"], nlohmann::json::parse(expected));
            EXPECT_EQ(read[i]["value"], nlohmann::json::parse(expected));
        }
        // The two numbers follow the nine texts, at positions 9 and 10.
        EXPECT_EQ(read[texts.size()]["value"], std::numeric_limits<std::int64_t>::min());
        EXPECT_EQ(read[texts.size() + 1]["value"], -1.7976931348623157e308);
    }
    // Ill-formed bytes become U+FFFD for the reader.
    std::string bad;
    tev_helper::append_json_string(bad, "bad\xff\xfe");
    // Each of the two bad bytes gets its own three-byte replacement; they are not merged into one.
    EXPECT_EQ(nlohmann::json::parse(bad), "bad\xef\xbf\xbd\xef\xbf\xbd");
}

} // namespace
