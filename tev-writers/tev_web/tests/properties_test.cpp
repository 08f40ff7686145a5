// Property value files, no-data flags, lookup tables and their records,
// byte for byte where the layout is fixed, and decoded back to the input by
// an independent Python reader.

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tev_testing/child_process.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/tev_web/properties.hpp"

namespace {

namespace tw = tev_writers::tev_web;
using tev_geometry::MeshPropertyAlignment;
using tev_geometry::Property;
using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;
using tev_geometry::RawProperty;
using tev_writers::file_writer::FileWriter;

// An empty optional becomes a missing value. The element type follows from the property type, so a
// test states values in their natural form, such as `{5, std::nullopt, -2}` for integers.
template <PropertyType T>
Property column(std::string name, const std::vector<std::optional<tev_geometry::ElementOf<T>>>& values,
                MeshPropertyAlignment alignment = MeshPropertyAlignment::Vertex) {
    auto raw = RawProperty::new_empty(T, name);
    for (const auto& v : values) EXPECT_TRUE(raw.push_value(PropertyValue::of<T>(v)).has_value());
    return Property{std::move(raw), alignment};
}

std::string map_text(const tw::PropertyMetadataMap& map) {
    tev_helper::JsonTextWriter json;
    tw::serialize_property_map(map, json);
    return json.take_text();
}

template <typename T>
std::vector<T> values_of(const std::string& bytes) {
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// The reader's decoding of every property of `map` written into `dir`.
nlohmann::json read_back(const tev_testing::TempDir& dir, const tw::PropertyMetadataMap& map) {
    // The records go into a directory of their own, which keeps the output directory exactly as
    // the writer left it, as the tests that list its files need.
    tev_testing::TempDir records_dir;
    const auto records = records_dir.write_file("records.json", map_text(map));
    const auto peer =
        tev_testing::run("/usr/bin/python3", {TEV_WEB_READER, "properties", dir.path().string(), records.string()});
    EXPECT_TRUE(peer.status.success()) << peer.stderr_text;
    return nlohmann::json::parse(peer.stdout_text);
}

TEST(TevWebProperties, EachTypeGivesItsFilesAndRecord) {
    constexpr float kMissing = tw::kMissingNumber;
    struct Case {
        const char* name;
        Property property;
        std::string record;
        std::string values;  // the value file, as bytes
        std::string flags;   // the no-data flag file, empty when there is none
        bool flag_file;
        std::string lookup;  // the lookup table, empty when there is none
        nlohmann::json decoded;
    };
    // Takes the floats as they lie in memory, so the expected bytes have the byte order of the
    // machine that runs the test.
    auto f32_bytes = [](std::vector<float> v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4); };
    auto u64_bytes = [](std::vector<std::uint64_t> v) {
        return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 8);
    };
    std::vector<Case> cases;
    // Integers are stored as 32-bit floats, with a placeholder at the gap and a 1 in the flag file
    // at the same place. The bounds skip the gap and stay integers. The flags need an explicit
    // length, as the text starts with a zero byte.
    cases.push_back({"int64 with a gap", column<PropertyType::Integer>("p", {5, std::nullopt, -2}),
                     R"({"alignment":"Vertex","type":"Float32","property_type":"Int64","count":3,"no_data_count":1,)"
                     R"("property_value_data":"p.bin","property_no_data_flags":"p_nodataflags.bin",)"
                     R"("min_value":-2,"max_value":5})",
                     f32_bytes({5.0F, kMissing, -2.0F}), std::string("\0\1\0", 3), true, "", {5.0, nullptr, -2.0}});
    // Texts become 64-bit indices into a table ordered by first appearance, so a, b, a and a gap
    // give 0, 1, 0, 2. The missing value has its own null entry in the table, which is why there
    // is no flag file.
    cases.push_back({"texts with a gap",
                     column<PropertyType::String>("p", {"a", "b", "a", std::nullopt}, MeshPropertyAlignment::Primitive),
                     R"({"alignment":"Primitive","type":"String","property_type":"String","count":4,"no_data_count":1,)"
                     R"("property_value_data":"p.bin","property_lookup_table":"p_lookup.json","lookup_table_size":3})",
                     u64_bytes({0, 1, 0, 2}), "", false, R"(["a","b",null])", {"a", "b", "a", nullptr}});
    // A boolean takes one byte, where 2 stands for missing beside 0 and 1, so neither a flag file
    // nor bounds are needed.
    cases.push_back({"booleans with a gap", column<PropertyType::Bool>("p", {true, std::nullopt, false}),
                     R"({"alignment":"Vertex","type":"Bool","property_type":"Bool","count":3,"no_data_count":1,)"
                     R"("property_value_data":"p.bin"})",
                     std::string("\1\2\0", 3), "", false, "", {true, nullptr, false}});
    // With no value to narrow them, the bounds keep their starting points: the minimum is the
    // largest 64-bit integer and the maximum the smallest. A minimum above the maximum therefore
    // means that there was no value.
    cases.push_back({"int64 all missing", column<PropertyType::Integer>("p", {std::nullopt, std::nullopt}),
                     R"({"alignment":"Vertex","type":"Float32","property_type":"Int64","count":2,"no_data_count":2,)"
                     R"("property_value_data":"p.bin","property_no_data_flags":"p_nodataflags.bin",)"
                     R"("min_value":9223372036854775807,"max_value":-9223372036854775808})",
                     f32_bytes({kMissing, kMissing}), std::string("\1\1", 2), true, "", {nullptr, nullptr}});
    // NaN is written but never a bound; an infinite bound has no JSON form.
    const double inf = std::numeric_limits<double>::infinity();
    // NaN counts as a value: the number missing is 0 and the flags are all zero. 1e300 is too
    // large for a 32-bit float and is stored as infinity. The maximum is infinite, so that key is
    // left out of the record while the minimum stays.
    cases.push_back({"float64 NaN and infinity",
                     column<PropertyType::Float64>("p", {std::nan(""), -1.5, inf, 1e300}),
                     R"({"alignment":"Vertex","type":"Float32","property_type":"Float64","count":4,"no_data_count":0,)"
                     R"("property_value_data":"p.bin","property_no_data_flags":"p_nodataflags.bin","min_value":-1.5})",
                     f32_bytes({std::numeric_limits<float>::quiet_NaN(), -1.5F, std::numeric_limits<float>::infinity(),
                                std::numeric_limits<float>::infinity()}),
                     std::string(4, '\0'), true, "", {"nan", -1.5, "inf", "inf"}});
    // A column without rows still gets its value and flag files, both of length zero, and its
    // bounds keep their starting points, here the limits of a 32-bit float.
    cases.push_back({"float32 empty", column<PropertyType::Float32>("p", {}),
                     R"({"alignment":"Vertex","type":"Float32","property_type":"Float32","count":0,"no_data_count":0,)"
                     R"("property_value_data":"p.bin","property_no_data_flags":"p_nodataflags.bin",)"
                     R"("min_value":3.4028234663852886e+38,"max_value":-3.4028234663852886e+38})",
                     "", "", true, "", nlohmann::json::array()});
    // Times are stored as milliseconds since the epoch and may be negative. 86,400,000 is one day,
    // a number that a 32-bit float can hold exactly, so it comes back unchanged.
    cases.push_back({"timestamps", column<PropertyType::Timestamp>("p", {tev_geometry::timestamp_from_millis(86'400'000),
                                                                         std::nullopt,
                                                                         tev_geometry::timestamp_from_millis(-1000)}),
                     R"({"alignment":"Vertex","type":"Float32","property_type":"Timestamp","count":3,"no_data_count":1,)"
                     R"("property_value_data":"p.bin","property_no_data_flags":"p_nodataflags.bin",)"
                     R"("min_value":-1000,"max_value":86400000})",
                     f32_bytes({86'400'000.0F, kMissing, -1000.0F}), std::string("\0\1\0", 3), true, "",
                     {86'400'000.0, nullptr, -1000.0}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        auto written = tw::properties::write_properties(files, c.property);
        ASSERT_TRUE(written.has_value()) << written.error().message();
        ASSERT_TRUE(files.close_files().has_value());
        EXPECT_EQ(written->first, "p");
        // The mode and the exponent style must match the expected records, which have no blanks
        // and write exponents with a plus sign, as in e+38.
        tev_helper::JsonTextWriter json(tev_helper::JsonMode::compact, tev_helper::JsonExponent::signed_plus);
        written->second.serialize(json);
        EXPECT_EQ(json.text(), c.record);
        EXPECT_EQ(tev_testing::read_file(dir / "p.bin"), c.values);
        // Existence is checked apart from the content, because the empty column has a flag file of
        // length zero, which must not be confused with having none.
        EXPECT_EQ(std::filesystem::exists(dir / "p_nodataflags.bin"), c.flag_file);
        if (c.flag_file) {
            EXPECT_EQ(tev_testing::read_file(dir / "p_nodataflags.bin"), c.flags);
        }
        EXPECT_EQ(std::filesystem::exists(dir / "p_lookup.json"), !c.lookup.empty());
        if (!c.lookup.empty()) {
            EXPECT_EQ(tev_testing::read_file(dir / "p_lookup.json"), c.lookup);
        }
        tw::PropertyMetadataMap map;
        map.insert(written->first, written->second);
        // JSON has no NaN or infinity, so the reader reports these as the texts "nan" and "inf",
        // and a missing value as null.
        EXPECT_EQ(read_back(dir, map)["p"], c.decoded);
    }
}

TEST(TevWebProperties, SuffixNamesTheFilesButNotTheKey) {
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    // Two columns are named `depth`, so their files would collide as well as their keys.
    const std::vector<Property> props{column<PropertyType::Float64>("depth", {1.0, 2.0}),
                                      column<PropertyType::Bool>("flag", {true}),
                                      column<PropertyType::Float64>("depth", {3.0})};
    auto map = tw::write_property_data(props, files, "_3");
    ASSERT_TRUE(map.has_value()) << map.error().message();
    ASSERT_TRUE(files.close_files().has_value());
    // A later property of the same name replaces the earlier one in place.
    ASSERT_EQ(map->size(), 2U);
    EXPECT_EQ(map->begin()->first, "depth");
    // The first `depth` already holds `depth_3.bin`, so the second gets `_1` appended, and its
    // flag file likewise. The record kept under the key must point to the later files.
    EXPECT_EQ(map->find("depth")->property_value_data, "depth_3_1.bin");
    EXPECT_EQ(map->find("depth")->property_no_data_flags, "depth_3_nodataflags_1.bin");
    EXPECT_EQ(map->find("flag")->property_value_data, "flag_3.bin");
    // Replacing the record does not remove the earlier column's files; they stay on disk although
    // the map no longer refers to them.
    EXPECT_TRUE(std::filesystem::exists(dir / "depth_3.bin"));
    EXPECT_TRUE(std::filesystem::exists(dir / "depth_3_nodataflags.bin"));
}

TEST(TevWebProperties, ListTypesAreRefusedAfterTheirValueFile) {
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    // The column is empty, so it is the type that is refused and not a value.
    auto written = tw::properties::write_properties(files, Property::vertex(RawProperty::new_vec_f32("v")));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), "Web-viewer writer: column v holds List of Float (32-bit) values, which it cannot write");
    ASSERT_TRUE(files.close_files().has_value());
    // The value file is opened before the type is found to be unsupported, so an empty `v.bin` is
    // left behind. Callers cannot take a refusal here to mean that nothing was created.
    EXPECT_EQ(std::filesystem::file_size(dir / "v.bin"), 0U);
}

TEST(TevWebProperties, AwkwardNamesAndValuesGiveValidJsonAndSafeFiles) {
    // The names cover characters that are special in JSON or in paths, control characters, bytes
    // that are not UTF-8, and the empty name. The one with control characters is built with its
    // length of six bytes.
    const std::vector<std::string> names{
        "with blank", "quote\"d", "back\\slash", "<&>", "a/b", "..", "Tiefe \xc3\xa4\xe2\x82\xac",
        std::string("ctl\x01\n\t", 6), "bad\xff\xfe utf8", ""};
    std::vector<Property> props;
    for (const auto& name : names) {
        props.push_back(column<PropertyType::Float64>(name, {-1e300, std::nullopt, std::nan(""), 42.0}));
        // The suffix keeps the text column's key apart from that of the number column. Its values
        // include the awkward name itself, twice, so the lookup table has to carry the same
        // characters as the keys.
        props.push_back(column<PropertyType::String>(name + "#t", {name, std::nullopt, "\xc0", name}));
    }
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    auto map = tw::write_property_data(props, files);
    ASSERT_TRUE(map.has_value()) << map.error().message();
    ASSERT_TRUE(files.close_files().has_value());
    ASSERT_EQ(map->size(), 2 * names.size());
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        // A slash in a name such as `a/b` must not turn into a subdirectory, so each entry has to
        // be a plain file.
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    }
    const auto decoded = read_back(dir, *map);
    // Names are altered where their bytes are ill-formed; equal sizes show that no two keys became
    // the same on the way.
    ASSERT_EQ(decoded.size(), map->size());
    // The reader sees names and texts as valid JSON text: ill-formed bytes
    // arrive as U+FFFD, the rest unchanged.
    const auto fixed = [](const std::string& text) {
        // The expected text goes through the library's own JSON string function and back, so it
        // has the same replacements as the names in the records. A well-formed name comes out as
        // it went in.
        std::string out;
        tev_helper::append_json_string(out, text);
        return nlohmann::json::parse(out).get<std::string>();
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // -1e300 has no f32 value but the lowest infinity.
        EXPECT_EQ(decoded.at(fixed(name)), nlohmann::json::parse(R"(["-inf", null, "nan", 42.0])"));
        // The lone byte 0xC0 is not valid UTF-8 and comes back as U+FFFD, written here as its
        // three bytes. The missing text stays null and is not turned into an empty one.
        EXPECT_EQ(decoded.at(fixed(name + "#t")),
                  nlohmann::json::array({fixed(name), nullptr, "\xef\xbf\xbd", fixed(name)}));
    }
}

} // namespace
