// Collections: every part under its own token, repeated ids included, and
// one collection file whose records the independent reader follows to
// every file written.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tev_testing/child_process.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/tev_web/collection.hpp"

namespace {

namespace tw = tev_writers::tev_web;
using Key = tev_geometry::ObjectAttributeKey;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_writers::file_writer::FileWriter;

// nullopt builds a list without an id, for the error cases. The label comes first, which fixes the
// order expected in the attribute file: "label", then "m_gid".
tev_geometry::AttributeList with_id(std::optional<std::int64_t> id) {
    tev_geometry::AttributeList list{{Key::custom("label"), std::string("x")}};
    if (id) list.emplace_back(Key(Key::Kind::Id), *id);
    return list;
}

// Builds a point set whose property "v" holds the same `value` at each point, so a test can
// recognise the part by its numbers after reading it back.
BufferedGeometry points(std::optional<std::int64_t> id, std::vector<Point> pts, double value) {
    auto raw = tev_geometry::RawProperty::new_f64("v");
    // One value per point, so the property is as long as the vertex list. The loop has to run
    // before `pts` is moved from below.
    for (std::size_t i = 0; i < pts.size(); ++i) {
        EXPECT_TRUE(raw.push_value(tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Float64>(value)));
    }
    auto set = tev_geometry::BufferedPointSet::create("p", {}, {tev_geometry::Property::vertex(std::move(raw))},
                                                      with_id(id), false);
    set.points = std::move(pts);
    return BufferedGeometry::make<GeometryKind::PointSet>(std::move(set));
}

// Two segments sharing vertex 1, spanning 4 by 2 by 0.
BufferedGeometry line(std::optional<std::int64_t> id) {
    return BufferedGeometry::make<GeometryKind::MultiLine>(tev_geometry::LineMesh::from_parts(
        tev_geometry::CommonData{"l", {}, {}, with_id(id), false}, {{0, 0, 0}, {4, 0, 0}, {4, 2, 0}},
        {{{0, 1}}, {{1, 2}}}));
}

BufferedGeometry voxet(std::int64_t id) {
    return BufferedGeometry::make<GeometryKind::Voxet>(tev_geometry::BufferedVoxet::create(
        "v", {0, 0, 0}, {{0, 0, 0}, {2, 2, 2}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {}, with_id(id), false,
        std::nullopt, std::nullopt));
}

// Takes ownership of the parts; their order is the order in which they are written.
BufferedGeometry collection(std::optional<std::int64_t> id, std::vector<BufferedGeometry> parts) {
    return BufferedGeometry::make<GeometryKind::SubdividedGeometry>(tev_geometry::ReadableSubdividedGeometry{
        tev_geometry::CommonData{"c", {}, {}, with_id(id), false}, std::move(parts)});
}

nlohmann::json read_back(const std::filesystem::path& dir) {
    const auto peer = tev_testing::run("/usr/bin/python3", {TEV_WEB_READER, "collection", dir.string()});
    EXPECT_TRUE(peer.status.success()) << peer.stderr_text;
    // After a failed run the output may not be JSON, and parse would throw; a null value lets the
    // recorded failure stand and the test go on.
    return peer.status.success() ? nlohmann::json::parse(peer.stdout_text) : nlohmann::json();
}

TEST(TevWebCollection, RepeatedIdsKeepEveryPartAndEveryRecord) {
    std::vector<BufferedGeometry> parts;
    // Three parts share the id 3 and differ in their values 10, 20 and 30, which shows which part
    // ended up under which token. The line with id 4 sits between them, so numbering repeats must
    // work for parts that are not neighbours.
    parts.push_back(points(3, {{1, 1, 1}, {2, 2, 2}}, 10.0));
    parts.push_back(line(4));
    // This point sets the upper end of the common box in y and z, and the line sets it in x. With
    // the lower corner at 0 the header's size becomes 4 by 3 by 3.
    parts.push_back(points(3, {{3, 3, 3}}, 20.0));
    parts.push_back(points(3, {{0, 0, 0}}, 30.0));
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    ASSERT_TRUE(tw::write_collection(files, collection(9, std::move(parts)), {}).has_value());
    ASSERT_TRUE(files.close_files().has_value());
    const auto read = read_back(dir.path());
    // ordered_json keeps the keys as they stand in the file. The plain json type sorts them, which
    // would give 3, 3_1, 3_2, 4 and hide the order of the parts.
    const auto header = nlohmann::ordered_json::parse(tev_testing::read_file(dir / "inline.json"));
    std::vector<std::string> tokens;
    for (const auto& item : header["subgeometryRefs"].items()) tokens.push_back(item.key());
    // The first part with an id uses it bare; later ones append _1, _2 and so on, counted per id.
    EXPECT_EQ(tokens, (std::vector<std::string>{"3", "4", "3_1", "3_2"}));
    const auto& p = read["parts"];
    EXPECT_EQ(p["3"]["properties"]["v"], nlohmann::json::parse("[10.0, 10.0]"));
    EXPECT_EQ(p["3_1"]["properties"]["v"], nlohmann::json::parse("[20.0]"));
    EXPECT_EQ(p["3_2"]["properties"]["v"], nlohmann::json::parse("[30.0]"));
    // The token stands in front in the name of the position file but behind the property name in
    // the value file below. Both need the suffix, or the parts with id 3 would share files.
    EXPECT_EQ(p["3_1"]["record"]["positions"], "3_1_coord.bin");
    EXPECT_EQ(p["3_1"]["record"]["propertyMap"]["v"]["property_value_data"], "v_3_1.bin");
    // The reader gives back segments, not strips: the chain 0, 1, 2 is split into its two lines
    // again.
    EXPECT_EQ(p["4"]["segments"], nlohmann::json::parse("[[0,1],[1,2]]"));
    EXPECT_EQ(p["4"]["positions"], nlohmann::json::parse("[[0,0,0],[4,0,0],[4,2,0]]"));
    EXPECT_EQ(p["4"]["attributes"], nlohmann::json::parse(R"([{"name":"label","type":"STRING","value":"x"},)"
                                                          R"({"name":"m_gid","type":"INT","value":4}])"));
    // The union of the parts' boxes.
    EXPECT_EQ(read["header"]["size"], nlohmann::json::parse(R"({"x":4.0,"y":3.0,"z":3.0})"));
    EXPECT_EQ(read["header"]["tevVersion"], tw::version_text());
}

TEST(TevWebCollection, IdsAreRequiredAndGridPartsKeepTheirToken) {
    // One collection with the expected error text, if it should fail, and the files that must
    // remain either way.
    struct Case {
        const char* name;
        BufferedGeometry geometry;
        std::string error;
        std::vector<std::string> files;  // left in the folder, sorted
    };
    // Gathers the parts by moving them in, from left to right. A braced vector would copy each
    // geometry, since the elements of an initializer_list are const.
    auto parts = [](auto... p) {
        std::vector<BufferedGeometry> out;
        (out.push_back(std::move(p)), ...);
        return out;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", collection(1, {}), "", {"inline.json"}});
    // The part is valid, yet no file is left: the collection's own id is checked before any part
    // is written.
    cases.push_back({"collection without id", collection(std::nullopt, parts(line(4))),
                     "Should have an `m_gid` attribute.", {}});
    // Parts are written one after another and not rolled back, so the three files of the first
    // line remain. The collection file is missing, because the failure comes before it is written.
    cases.push_back({"second part without id", collection(1, parts(line(4), line(std::nullopt))),
                     "Should have an `m_gid` attribute.", {"4_attrs.json", "4_coord.bin", "4_index.bin"}});
    // A grid part has no record, but its files carry its token.
    cases.push_back({"grid part", collection(1, parts(voxet(5))), "", {"5_geometry.json", "5_inline.json", "inline.json"}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        // The result is kept and judged after closing, so the folder is examined in its final
        // state for failing cases too.
        const auto written = tw::write_collection(files, c.geometry, {});
        ASSERT_TRUE(files.close_files().has_value());
        if (c.error.empty()) {
            EXPECT_TRUE(written.has_value());
        } else {
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error().message(), c.error);
        }
        std::vector<std::string> present;
        // The iteration order of a directory is unspecified, so the names are sorted before they
        // are compared with the sorted list of the case.
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) present.push_back(e.path().filename());
        std::sort(present.begin(), present.end());
        EXPECT_EQ(present, c.files);
    }
    // Writes the empty collection again to look at the content, since the loop above compares just
    // file names.
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    ASSERT_TRUE(tw::write_collection(files, collection(1, {}), {}).has_value());
    ASSERT_TRUE(files.close_files().has_value());
    // Without parts the references are still an object, not null or a missing key.
    EXPECT_EQ(nlohmann::json::parse(tev_testing::read_file(dir / "inline.json"))["subgeometryRefs"],
              nlohmann::json::object());
    // There is no box to measure, and the size is written as 0 on all three axes.
    EXPECT_EQ(nlohmann::json::parse(tev_testing::read_file(dir / "inline.json"))["size"],
              nlohmann::json::parse(R"({"x":0.0,"y":0.0,"z":0.0})"));
}

} // namespace
