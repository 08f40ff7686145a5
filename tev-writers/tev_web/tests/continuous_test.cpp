// Point clouds and lines: the record's keys, and every file read back by
// the independent reader against the input.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tev_testing/child_process.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/tev_web/continuous.hpp"

namespace {

namespace tw = tev_writers::tev_web;
using Key = tev_geometry::ObjectAttributeKey;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::LineSegment;
using tev_geometry::Point;
using tev_geometry::PropertyType;
using tev_writers::file_writer::FileWriter;

// The points are assigned after create, which takes only the name, properties and attributes here;
// the finished set is then moved into the general geometry type the writer accepts.
BufferedGeometry point_set(std::vector<Point> points, tev_geometry::PropertyList properties,
                           tev_geometry::AttributeList attributes) {
    auto set = tev_geometry::BufferedPointSet::create("pts", {}, std::move(properties), std::move(attributes), false);
    set.points = std::move(points);
    return BufferedGeometry::make<GeometryKind::PointSet>(std::move(set));
}

// The mesh is always made as a MultiLine and then relabelled by rekind, so a Segy2D case carries
// the same vertices and segments and differs only in its kind.
BufferedGeometry line(std::vector<Point> points, std::vector<LineSegment> segments,
                      tev_geometry::AttributeList attributes, GeometryKind kind = GeometryKind::MultiLine) {
    auto mesh = tev_geometry::LineMesh::from_parts(tev_geometry::CommonData{"line", {}, {}, std::move(attributes), false},
                                                   std::move(points), std::move(segments));
    auto g = BufferedGeometry::make<GeometryKind::MultiLine>(std::move(mesh));
    g.rekind(kind);
    return g;
}

// The name holds double quotes, so it must be escaped wherever it becomes a JSON key. An empty
// optional stands for a vertex without a value and is expected back as null.
tev_geometry::Property depth(std::vector<std::optional<double>> values) {
    auto raw = tev_geometry::RawProperty::new_f64("depth \"m\"");
    for (const auto& v : values) EXPECT_TRUE(raw.push_value(tev_geometry::PropertyValue::of<PropertyType::Float64>(v)));
    return tev_geometry::Property::vertex(std::move(raw));
}

// Runs the Python reader on the written directory and parses the JSON it prints. A failed run is
// recorded with the reader's error text and gives a null value; EXPECT is used because ASSERT
// can't appear in a function that returns a value.
nlohmann::json read_back(const std::filesystem::path& dir, const std::filesystem::path& record) {
    const auto peer =
        tev_testing::run("/usr/bin/python3", {TEV_WEB_READER, "continuous", dir.string(), record.string()});
    EXPECT_TRUE(peer.status.success()) << peer.stderr_text;
    return peer.status.success() ? nlohmann::json::parse(peer.stdout_text) : nlohmann::json();
}

TEST(TevWebContinuous, EveryPointAndLineIsReadBackFromItsFiles) {
    const std::vector<Point> pts{{10.0, 20.0, 30.0}, {12.0, 24.0, 31.0}, {11.0, 21.0, 30.5}};
    // Positions are stored relative to the lower corner of the points' box, here (10, 20, 30), so
    // the second point (12, 24, 31) becomes (2, 4, 1).
    const auto positions = nlohmann::json::parse("[[0,0,0],[2,4,1],[1,1,0.5]]");
    struct Case {
        const char* name;
        BufferedGeometry geometry;
        // Without a token the writer puts the record in inline.json; with one it returns the
        // record to the caller.
        std::optional<std::string> token;
        nlohmann::json segments;  // null for a point cloud
        nlohmann::json properties;
    };
    std::vector<Case> cases;
    cases.push_back({"plain points", point_set(pts, {depth({1.0, std::nullopt, -2.5})}, {}), std::nullopt, nullptr,
                     {{"depth \"m\"", {1.0, nullptr, -2.5}}}});
    // The braces become a JSON array of pairs, not an object, because the first element of each
    // pair is a number and not a string.
    cases.push_back({"plain line", line(pts, {{{0, 1}}, {{1, 2}}, {{2, 0}}}, {}), std::nullopt, {{0, 1}, {1, 2}, {2, 0}},
                     nlohmann::json::object()});
    cases.push_back({"part points", point_set(pts, {depth({1.0, 2.0, 3.0})}, {{Key(Key::Kind::Id), std::int64_t{3}}}),
                     "3", nullptr, {{"depth \"m\"", {1.0, 2.0, 3.0}}}});
    // Token 3_1 differs from the bare id 3, and the segments are out of order with one running
    // backwards, so the reader must return both their order and their direction as given.
    cases.push_back({"repeated part line",
                     line(pts, {{{2, 1}}, {{0, 1}}}, {{Key(Key::Kind::Id), std::int64_t{3}}}, GeometryKind::Segy2D),
                     "3_1", {{2, 1}, {0, 1}}, nlohmann::json::object()});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        tw::ContinuousWrite how;
        how.part_token = c.token;
        how.attribute_file = c.token.has_value();
        auto written = tw::write_continuous_geometry(files, c.geometry, how);
        ASSERT_TRUE(written.has_value()) << written.error().message();
        // Closing has its own result, which is checked before anything reads the directory.
        ASSERT_TRUE(files.close_files().has_value());
        // The outer result reports failure and the inner optional holds the record, present
        // exactly when a token was given; the dereferences below rely on this.
        ASSERT_EQ(written->has_value(), c.token.has_value());
        // A returned record goes into a directory of its own, so the one under test holds nothing
        // but the writer's output.
        tev_testing::TempDir records;
        std::filesystem::path record = dir / "inline.json";
        if (c.token) {
            tev_helper::JsonTextWriter json;
            (*written)->serialize(json);
            record = records.write_file("record.json", json.text());
            // Every per-part name carries the token.
            EXPECT_EQ((*written)->positions, *c.token + "_coord.bin");
            EXPECT_EQ((*written)->attributes_file, *c.token + "_attrs.json");
        }
        const auto read = read_back(dir.path(), record);
        EXPECT_EQ(read["positions"], positions);
        // A point cloud has no segments key, which is turned into null here to match the null in
        // its case.
        EXPECT_EQ(read.contains("segments") ? read["segments"] : nlohmann::json(), c.segments);
        EXPECT_EQ(read["properties"], c.properties);
        const auto& rec = read["record"];
        // The position is the centre of the box: x (10 + 12) / 2 = 11, y (20 + 24) / 2 = 22, z (30
        // + 31) / 2 = 30.5. The local position is that centre less the lower corner, so (1, 2,
        // 0.5).
        EXPECT_EQ(rec["position"], nlohmann::json::parse(R"({"x":11.0,"y":22.0,"z":30.5})"));
        EXPECT_EQ(rec["localPosition"], nlohmann::json::parse(R"({"x":1.0,"y":2.0,"z":0.5})"));
        EXPECT_EQ(rec["size"], nlohmann::json::parse(R"({"x":2.0,"y":4.0,"z":1.0})"));
        EXPECT_EQ(rec["tevVersion"], tw::version_text());
    }
}

TEST(TevWebContinuous, RecordKeysFollowTheKindAndTheAttributes) {
    struct Case {
        const char* name;
        BufferedGeometry geometry;
        // The full key list in the order of the file, so a missing, additional or moved key fails
        // the case.
        std::vector<std::string> keys;
        nlohmann::json extra;  // values some keys must hold
    };
    const std::vector<Point> pts{{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}};
    std::vector<Case> cases;
    cases.push_back({"points without properties", point_set(pts, {}, {}),
                     {"featureType", "positions", "position", "localPosition", "size", "geometryType", "tevVersion"},
                     {{"featureType", "PointSet"}, {"geometryType", "POINT_CLOUD"}}});
    cases.push_back({"line without texture attributes", line(pts, {{{0, 1}}}, {}),
                     {"featureType", "positions", "indices", "position", "localPosition", "size", "geometryType",
                      "tevVersion"},
                     {{"featureType", "MultiLine"}, {"geometryType", "LINE"}}});
    // An attribute of another type than expected still brings its key, but with the default value:
    // the integer 4 gives 0.0 for the x orientation and the string "true" gives false for the
    // flip, while the double 0.5 and the string path pass through.
    cases.push_back({"line with texture attributes",
                     line(pts, {{{0, 1}}},
                          {{Key::custom("m_orient_x"), std::int64_t{4}},
                           {Key::custom("m_orient_z"), 0.5},
                           {Key::custom("m_flipnormal"), std::string("true")},
                           {Key::custom("m_imagepath"), std::string("a.png")}},
                          GeometryKind::Segy2D),
                     {"featureType", "positions", "indices", "flipNormal", "texture", "textureOrientationX",
                      "textureOrientationZ", "position", "localPosition", "size", "geometryType", "tevVersion"},
                     {{"featureType", "Segy2D"}, {"flipNormal", false}, {"texture", "a.png"},
                      {"textureOrientationX", 0.0}, {"textureOrientationZ", 0.5}}});
    // With no points there is no box to measure, and the record must hold plain zeros for position
    // and size.
    cases.push_back({"empty point set", point_set({}, {}, {}),
                     {"featureType", "positions", "position", "localPosition", "size", "geometryType", "tevVersion"},
                     {{"position", {{"x", 0.0}, {"y", 0.0}, {"z", 0.0}}}, {"size", {{"x", 0.0}, {"y", 0.0}, {"z", 0.0}}}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        auto written = tw::write_continuous_geometry(files, c.geometry, {});
        ASSERT_TRUE(written.has_value()) << written.error().message();
        ASSERT_TRUE(files.close_files().has_value());
        // Ordered keys as written.
        const auto text = tev_testing::read_file(dir / "inline.json");
        // The ordered variant keeps keys as they stand in the text; the plain json type would sort
        // them and hide the order.
        const auto record = nlohmann::ordered_json::parse(text);
        std::vector<std::string> keys;
        for (const auto& item : record.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, c.keys) << text;
        // The value is converted to the plain json type so that nested objects compare without
        // regard to key order. The record is const, so each key named in extra must also be in the
        // case's key list.
        for (const auto& [key, value] : c.extra.items()) EXPECT_EQ(nlohmann::json(record[key]), value) << key;
    }
}

TEST(TevWebContinuous, AnUnwritableLineIndexIsRefusedBeforeAnyFile) {
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    // The index is 4294967295, one above the limit. The mesh has a single point, so the index also
    // names no vertex, yet the expected message is the one about the size of the index.
    const auto geometry = line({{0, 0, 0}}, {{{0, 0xFFFFFFFFULL}}}, {});
    auto written = tw::write_continuous_geometry(files, geometry, {});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(),
              "Line vertex index 4294967295 is larger than 4294967294, the largest a line index file holds.");
    ASSERT_TRUE(files.close_files().has_value());
    // Not even inline.json may be left, so the check has to run before the first file is opened.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

} // namespace
