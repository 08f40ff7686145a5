// Profiles: the description, the coordinate and colour files per
// subfeature kind read back by the independent reader, and the refusals
// that come before any file.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tev_testing/child_process.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/tev_web/profiles.hpp"
#include "tev_writers/tev_web/tev_web.hpp"

namespace profiles_test {

namespace tw = tev_writers::tev_web;
namespace fs = std::filesystem;
using Key = tev_geometry::ObjectAttributeKey;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_writers::file_writer::FileWriter;

// The id is always present, while the kind may be left out; the refusal cases use that to build
// parts and collections without a kind.
tev_geometry::AttributeList tagged(std::optional<std::string> kind, std::int64_t id) {
    tev_geometry::AttributeList list{{Key(Key::Kind::Id), id}};
    if (kind) list.emplace_back(Key(Key::Kind::SubfeatureKind), *kind);
    return list;
}

BufferedGeometry line(std::optional<std::string> kind, std::int64_t id, std::vector<Point> points) {
    std::vector<tev_geometry::LineSegment> segments;
    // The condition is written as i + 1 < size, since size - 1 would wrap around for an empty
    // list. Three points give the segments 0–1 and 1–2.
    for (std::uint64_t i = 0; i + 1 < points.size(); ++i) segments.push_back({{i, i + 1}});
    return BufferedGeometry::make<GeometryKind::MultiLine>(tev_geometry::LineMesh::from_parts(
        tev_geometry::CommonData{"l", {}, {}, tagged(std::move(kind), id), false}, std::move(points),
        std::move(segments)));
}

// The points lie at x = 0, 1, 2 and so on with y = 1 and z = -2, so an entry of the shared
// coordinate file can be traced back to its set and its place there.
BufferedGeometry points(std::optional<std::string> kind, std::int64_t id, std::size_t n) {
    auto set = tev_geometry::BufferedPointSet::create("p", {}, {}, tagged(std::move(kind), id), false);
    for (std::size_t i = 0; i < n; ++i) set.points.push_back({static_cast<double>(i), 1.0, -2.0});
    return BufferedGeometry::make<GeometryKind::PointSet>(std::move(set));
}

BufferedGeometry profile(std::vector<BufferedGeometry> parts, tev_geometry::AttributeList attributes) {
    return BufferedGeometry::make<GeometryKind::Profile>(tev_geometry::ReadableSubdividedGeometry{
        tev_geometry::CommonData{"profile", {}, {}, std::move(attributes), false}, std::move(parts)});
}

// The kind "Position Line" is what marks a collection as a profile. The last point at z = -4 is
// the deepest of the parts in the first test and so fixes the origin of its coordinates.
BufferedGeometry position_line(std::int64_t id = 2) {
    return line("Position Line", id, {{0, 0, 0}, {10, 0, 0}, {10, 5, -4}});
}

nlohmann::json read(const std::vector<std::string>& args) {
    std::vector<std::string> all{TEV_WEB_READER};
    all.insert(all.end(), args.begin(), args.end());
    const auto peer = tev_testing::run("/usr/bin/python3", all);
    EXPECT_TRUE(peer.status.success()) << peer.stderr_text;
    return peer.status.success() ? nlohmann::json::parse(peer.stdout_text) : nlohmann::json();
}

// A set makes the comparison independent of the order in which the directory is walked.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(TevWebProfiles, SubfeaturesOfAKindShareTheirFilesInRanges) {
    std::vector<BufferedGeometry> parts;
    parts.push_back(points("Wells", 10, 3));
    parts.push_back(position_line());
    parts.push_back(line("Horizon", 20, {{1, 0, -1}, {2, 0, -1}, {3, 0, -2}}));
    parts.push_back(points("Wells", 11, 5));
    // Reusing id 10 would give two parts the same attribute file name, so the later one becomes
    // `10_1`, both in its id and in `10_1_attrs.json`.
    parts.push_back(points("Wells", 10, 1));  // a repeated id
    auto attributes = tagged(std::nullopt, 1);
    // The colour file holds the last three components, 0.25, 0.5 and 0.75; the leading 1 is not
    // written.
    attributes.emplace_back(Key(Key::Kind::Color), tev_geometry::Color{1.0F, 0.25F, 0.5F, 0.75F});
    tev_testing::TempDir dir;
    tw::TevWebWriter settings;
    settings.mode = tw::ProfileMode{};
    settings.srs_code = "EPSG:31467";
    const auto writer = tw::boxed_tev_web_writer(settings);
    // The FileWriter is moved into the write and comes back as its result, so the files are closed
    // through `written` and not through a local variable.
    auto written = tev_testing::run(writer.write_boxed(FileWriter(dir.path()), profile(std::move(parts), attributes)));
    ASSERT_TRUE(written.has_value()) << written.error().full();
    ASSERT_TRUE(written->close_files().has_value());
    // Files shared by a kind start with the collection's id, 1, while attribute files start with
    // the id of their part. The lines get a colour file; the point sets and the position line do
    // not.
    EXPECT_EQ(listing(dir.path()),
              (std::set<std::string>{"inline.json", "1_position_line.bin", "2_attrs.json", "10_attrs.json",
                                     "11_attrs.json", "10_1_attrs.json", "20_attrs.json", "1_Wells_coords.bin",
                                     "1_Horizon_coords.bin", "1_Horizon_colors.bin"}));
    const auto text = tev_testing::read_file(dir / "inline.json");
    // The ordered JSON type keeps the keys as they stand in the file; the plain type would sort
    // them and hide a change of order.
    const auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : doc.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "localPosition", "position", "positionLineAttrs",
                                              "positionLineCoords", "positionLineId", "size", "subfeatures",
                                              "srsCode"}));
    EXPECT_EQ(doc["id"], "1");
    EXPECT_EQ(doc["positionLineId"], "2");
    EXPECT_EQ(doc["srsCode"], "EPSG:31467");
    const auto& wells = doc["subfeatures"]["Wells"];
    EXPECT_EQ(wells["type"], "ProfileSubpartPoints");
    EXPECT_EQ(wells["pointCoords"], "1_Wells_coords.bin");
    std::vector<std::array<std::uint64_t, 2>> ranges;
    std::vector<std::string> ids;
    for (const auto& p : wells["pointParts"]) {
        ranges.push_back({p["offsetStart"].get<std::uint64_t>(), p["offsetEnd"].get<std::uint64_t>()});
        ids.push_back(p["id"]);
    }
    // Ranges count points, not bytes, and exclude their end. Sets of 3, 5 and 1 points give 0–3,
    // 3–8 and 8–9 in input order, although other parts stand between them in the collection.
    EXPECT_EQ(ranges, (std::vector<std::array<std::uint64_t, 2>>{{0, 3}, {3, 8}, {8, 9}}));
    EXPECT_EQ(ids, (std::vector<std::string>{"10", "11", "10_1"}));
    EXPECT_EQ(wells["pointParts"][2]["attrs"], "10_1_attrs.json");
    const auto& horizon = doc["subfeatures"]["Horizon"];
    EXPECT_EQ(horizon["type"], "ProfileSubpartLines");
    EXPECT_EQ(horizon["lineSegments"][0]["segments"], 2);
    EXPECT_FALSE(horizon["lineSegments"][0].contains("imageReference"));

    // The box starts at the lowest corner of every part: (0, 0, -4).
    const auto line_coords = read({"f32x3", (dir / "1_position_line.bin").string()});
    // Each segment stores both its ends, so the middle point (10, 0, 0) appears twice. Subtracting
    // the box's corner turns z = 0 into 4 and z = -4 into 0.
    EXPECT_EQ(line_coords, nlohmann::json::parse("[[0,0,4],[10,0,4],[10,0,4],[10,5,0]]"));
    const auto well_coords = read({"f32x3", (dir / "1_Wells_coords.bin").string()});
    ASSERT_EQ(well_coords.size(), 9U);
    // Entry 4 is the second point of part 11, whose range starts at 3: (1, 1, -2) less the corner
    // (0, 0, -4) gives (1, 1, 2).
    EXPECT_EQ(well_coords[4], nlohmann::json::parse("[1,1,2]"));
    // Without a colour of its own a line takes the collection's: two per
    // segment.
    const auto colours = read({"f32x3", (dir / "1_Horizon_colors.bin").string()});
    EXPECT_EQ(colours, nlohmann::json::parse("[[0.25,0.5,0.75],[0.25,0.5,0.75],[0.25,0.5,0.75],[0.25,0.5,0.75]]"));
}

TEST(TevWebProfiles, RefusalsComeBeforeAnyFile) {
    // Moves the parts into the vector one by one; a braced list would copy them, since its
    // elements are constant.
    auto parts = [](auto... p) {
        std::vector<BufferedGeometry> out;
        (out.push_back(std::move(p)), ...);
        return out;
    };
    // The mesh carries a kind and an id, so its geometry type is the one thing left to refuse.
    auto tin = BufferedGeometry::make<GeometryKind::Tin>(tev_geometry::TinMesh::from_parts(
        tev_geometry::CommonData{"t", {}, {}, tagged("Fault", 5), false}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
        {{{0, 1, 2}}}));
    struct Case {
        std::string label;
        BufferedGeometry geometry;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", profile({}, tagged(std::nullopt, 1)),
                     "Collection is empty. Cannot write profile for an empty collection."});
    cases.push_back({"unmarked", profile(parts(line(std::nullopt, 2, {{0, 0, 0}, {1, 0, 0}})), tagged(std::nullopt, 1)),
                     "The collection is not marked as a profile and will not be written as such."});
    cases.push_back({"mesh part", profile(parts(position_line(), std::move(tin)), tagged(std::nullopt, 1)),
                     "Non-MultiLine/Point geometry passed to profile writer."});
    // The part has the right kind, so the collection counts as marked, but a point set cannot
    // serve as the line itself. This is why the error differs from that of the unmarked
    // collection.
    cases.push_back({"point position line", profile(parts(points("Position Line", 2, 2)), tagged(std::nullopt, 1)),
                     "Profile contains no position line."});
    cases.push_back({"collection without id", profile(parts(position_line()), {}), "Should have an `m_gid` attribute."});
    // The first part of a kind decides whether the kind holds points or lines. Here the points of
    // part 3 come first, so the line of part 4 is the one refused.
    cases.push_back({"inconsistent kind",
                     profile(parts(position_line(), points("Wells", 3, 2), line("Wells", 4, {{0, 0, 0}, {1, 1, 1}})),
                             tagged(std::nullopt, 1)),
                     "Inconsistent profile subfeature: Wells for geometry 1"});
    cases.push_back({"subfeature without kind",
                     profile(parts(position_line(), points(std::nullopt, 3, 2)), tagged(std::nullopt, 1)),
                     "No subfeature kind attribute found for profile subfeature"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        auto r = tw::profiles::write_web_profile(files, c.geometry, {}, std::nullopt);
        // The files are closed before the directory is examined, so that any file opened ahead of
        // the refusal would be there to see.
        ASSERT_TRUE(files.close_files().has_value());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full(), c.error);
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

} // namespace profiles_test
