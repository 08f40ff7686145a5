// A grid feature written as boundary representation against the test
// storage server: the colour map comes from the server, the grid is cut by
// regions or by property classes, and a feature without a usable grid never
// costs a colour-map call.

// The grid builders first: their names must not meet the protocol's own
// global message names (Point, ...) that later headers declare.
#include "../../../tev-algorithms/tests/support/grids.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "logged_in_api_test.hpp"
#include "tev3_api/feature_api/segment_grid.hpp"

namespace {

using tev_geometry::BufferedGeometry;
using tev_geometry::BufferedPointSet;
using tev_geometry::CommonData;
using tev_geometry::GeometryKind;
using tev_geometry::ReadableSubdividedGeometry;
using tev_geometry::RegionFlags;
using tev_geometry::SharedBytes;
using tev_geometry::TinMesh;
using tev3_api::feature_api::intern::colormap_of_reply;
using tev3_api::feature_api::intern::segment_grid;

constexpr const char* kGetColormap = "/TevStableColorMapApi/GetColormap";

nlohmann::json color(double r) { return {{"r", r}, {"g", 0.5}, {"b", 0.25}}; }

nlohmann::json colormap(std::int64_t id, const char* regex, nlohmann::json segments, nlohmann::json quanta) {
    return {{"colormap", {{"id", id}, {"name", fmt::format("map {}", id)}, {"nodata_color", color(0)}, {"regex", regex}}},
            {"segments", std::move(segments)},
            {"quanta", std::move(quanta)}};
}
nlohmann::json quantum(std::int64_t id, const char* value, const char* label) {
    return {{"id", id}, {"value", value}, {"color", color(0.1)}, {"ordering", id}, {"label", label}};
}
nlohmann::json segment(std::int64_t id, double to) { return {{"id", id}, {"to_value", to}, {"to_color", color(0.2)}}; }

constexpr std::int64_t kRegions = 7101;      // three quanta, one per region
constexpr std::int64_t kDepth = 7102;        // continuous over the property
constexpr std::int64_t kBoth = 7103;         // two quanta and three segments
constexpr std::int64_t kEmpty = 7104;        // neither quanta nor segments

nlohmann::json seed() {
    auto maps = nlohmann::json::array();
    maps.push_back(colormap(kRegions, "*", nlohmann::json::array(),
                            {quantum(71011, "4", "A"), quantum(71012, "5", "B"), quantum(71013, "6", "C")}));
    maps.push_back(colormap(kDepth, "poro", {segment(71021, 0), segment(71022, 5), segment(71023, 10)},
                            nlohmann::json::array()));
    maps.push_back(colormap(kBoth, "poro", {segment(71031, 0), segment(71032, 5), segment(71033, 10)},
                            {quantum(71034, "1", "one"), quantum(71035, "7", "seven")}));
    maps.push_back(colormap(kEmpty, "poro", nlohmann::json::array(), nlohmann::json::array()));
    return {{"colormaps", maps}};
}

// Points, then an SGrid of three cells along u in regions a (4), b (5) and
// c (6), with the cell values 1, 7, 2 of "poro".
BufferedGeometry feature(bool grid_last = true, bool collection = true) {
    seg_test::SGridSpec s;
    s.nodes = {4, 2, 2};
    std::vector<std::uint8_t> records(16, 0);
    records[0] = 0b001;
    records[1] = 0b011;
    records[2] = 0b010;
    s.regions = RegionFlags{1, 0, 8, {{"a", 4}, {"b", 5}, {"c", 6}}, SharedBytes(std::move(records))};
    s.properties.push_back(seg_test::cell_values("poro", {1, 7, 2}));
    auto grid = BufferedGeometry::make<GeometryKind::SGrid>(seg_test::make_sgrid(std::move(s)));
    if (!collection) return grid;
    auto points = BufferedGeometry::make<GeometryKind::PointSet>(BufferedPointSet::create("wells", {}, {}, {}, false));
    ReadableSubdividedGeometry c{CommonData{"feature", {}, tev_geometry::Point{0, 0, 0}, {}, false}, {}};
    if (grid_last) {
        c.parts.push_back(std::move(points));
        c.parts.push_back(std::move(grid));
    } else {
        c.parts.push_back(std::move(grid));
        c.parts.push_back(std::move(points));
    }
    return BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(c));
}

asio::awaitable<tev_helper::Result<BufferedGeometry>> arrived(tev_helper::Result<BufferedGeometry> g) { co_return g; }

std::vector<std::string> names(const std::vector<TinMesh>& meshes) {
    std::vector<std::string> out;
    for (const auto& m : meshes) out.push_back(m.metadata.name);
    return out;
}

class SegmentGrid : public LoggedInApiTest {
protected:
    SegmentGrid() : LoggedInApiTest({.seed = "source", .seed_json = seed(), .tls = true}) {}

    tev_helper::Result<std::vector<TinMesh>> cut(tev_helper::Result<BufferedGeometry> g, std::int64_t map, bool regions) {
        return run(segment_grid(arrived(std::move(g)), *api_, map, regions));
    }
    // The colour-map ids the server was asked for.
    std::vector<std::int64_t> asked() {
        std::vector<std::int64_t> out;
        for (const auto& c : server_.journal(kGetColormap)) {
            for (const auto& r : c.at("requests")) {
                const auto& id = r.at("id");
                out.push_back(id.is_string() ? std::stoll(id.get<std::string>()) : id.get<std::int64_t>());
            }
        }
        return out;
    }
};

TEST_F(SegmentGrid, CutsTheGridByTheServersColourMap) {
    struct Case {
        const char* name;
        std::int64_t map;
        bool regions;
        std::vector<std::string> meshes;
        std::vector<double> volumes;  // unit cells: the cell count of each closed surface
    };
    const std::vector<Case> cases{
        {"by regions; region c holds no cell", kRegions, true, {"A", "B"}, {2, 2}},
        {"by continuous classes of the property", kDepth, false, {"map 7102/0-5", "map 7102/5-10"}, {2, 1}},
        // Quanta win over segments: the values 1 and 7 are classes, 2 is
        // no data.
        {"quanta and segments are discrete", kBoth, false, {"one", "seven", "no-data"}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        server_.clear_journal();
        auto meshes = cut(feature(), c.map, c.regions);
        ASSERT_TRUE(meshes) << c.name << ": " << meshes.error().full();
        EXPECT_EQ(names(*meshes), c.meshes) << c.name;
        for (std::size_t i = 0; i < meshes->size() && i < c.volumes.size(); ++i) {
            EXPECT_NEAR(seg_test::signed_volume((*meshes)[i]), c.volumes[i], 1e-9) << c.name;
        }
        EXPECT_EQ(asked(), std::vector<std::int64_t>{c.map}) << c.name;
    }
}

TEST_F(SegmentGrid, RefusalsAndWhatTheyCost) {
    struct Case {
        const char* name;
        tev_helper::Result<BufferedGeometry> geometry;
        std::int64_t map;
        bool regions;
        std::string error;      // the outermost message, or a part of the full text
        bool colormap_called;
    };
    std::vector<Case> cases;
    cases.push_back({"the grid alone", feature(true, false), kRegions, true, "Expected a subdivided geometry", false});
    cases.push_back({"the grid before the points", feature(false), kRegions, true, "Expected a sgrid", false});
    cases.push_back({"the download failed", tev_helper::fail("Download cancelled"), kRegions, true,
                     "Download cancelled", false});
    cases.push_back({"no such colour map", feature(), 999999, true, "Colour map 999999", true});
    cases.push_back({"regions against a map of other classes", feature(), kBoth, true,
                     "Region count is 3 but colormap has 2 segments", true});
    for (auto& c : cases) {
        server_.clear_journal();
        auto meshes = cut(std::move(c.geometry), c.map, c.regions);
        ASSERT_FALSE(meshes) << c.name;
        EXPECT_NE(meshes.error().full().find(c.error), std::string::npos) << c.name << ": " << meshes.error().full();
        EXPECT_EQ(asked().size(), c.colormap_called ? 1U : 0U) << c.name;
    }
}

TEST(SegmentGridColormap, QuantaMakeItDiscreteElseItIsContinuous) {
    ::GetColormapResponse reply;
    auto* d = reply.mutable_colormap();
    d->set_id(5);
    d->set_name("m");
    d->set_regex("p.*");
    // No quanta and no segments: continuous without intervals.
    auto empty = colormap_of_reply(reply);
    ASSERT_TRUE(empty) << empty.error().full();
    ASSERT_TRUE(empty->segments_.is_intervals());
    EXPECT_TRUE(std::get<1>(empty->segments_.value).empty());
    for (double to : {1.0, 2.0, 3.0}) reply.add_segments()->set_to_value(to);
    auto continuous = colormap_of_reply(reply);
    ASSERT_TRUE(continuous);
    EXPECT_EQ(std::get<1>(continuous->segments_.value).size(), 3U);
    for (const char* v : {"a", "b"}) reply.add_quanta()->set_value(v);
    auto discrete = colormap_of_reply(reply);
    ASSERT_TRUE(discrete);
    ASSERT_FALSE(discrete->segments_.is_intervals());
    EXPECT_EQ(std::get<0>(discrete->segments_.value).size(), 2U);

    // Without the description, or without its matcher, there is no map.
    reply.mutable_colormap()->clear_matcher();
    EXPECT_FALSE(colormap_of_reply(reply));
    reply.clear_colormap();
    auto none = colormap_of_reply(reply);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "The colour map reply carries no colour map description");
}

} // namespace
