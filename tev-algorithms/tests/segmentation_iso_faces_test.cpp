/*
 * Tests surfaces around classes of grid cells, first as a plan and then as finished meshes. A plan
 * turns a colormap and the grid's metadata into one named, still empty mesh per class; the
 * conversions then put cell faces into those meshes and leave out classes that got none. Expected
 * triangle counts follow from two triangles per cell face, and closure and signed volume check
 * that the surfaces are complete and point outwards. The final test hashes meshes of larger
 * pseudo-random grids, so that a change in vertices, triangles or order shows up even where the
 * counts agree.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "support/grids.hpp"
#include "tev_algorithms/segmentation.hpp"
#include "tev_algorithms/segmentation/iso_faces.hpp"
#include "tev_geometry/error.hpp"

namespace segmentation_iso_faces_test {
namespace {

using namespace tev_geometry;
using namespace seg_test;
namespace seg = tev_algorithms::segmentation;
namespace iso = tev_algorithms::segmentation::iso_faces;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A plan keeps the meshes of classes that hold no cell, unlike the converted results read by the
// overload below.
std::vector<std::string> mesh_names(const iso::IsoFacePlan& plan) {
    std::vector<std::string> out;
    for (const auto& b : plan.faces) out.push_back(b.mesh.metadata.name);
    return out;
}
std::vector<std::string> mesh_names(const std::vector<TinMesh>& meshes) {
    std::vector<std::string> out;
    for (const auto& m : meshes) out.push_back(m.metadata.name);
    return out;
}
// Searches custom keys; the colour has a key kind of its own and cannot be read through this.
const ObjectAttributeValue& attr(const TinMesh& m, const char* key) {
    return m.metadata.attribute(ObjectAttributeKey::custom(key));
}

// A voxet of cells along u with one cell value each.
BufferedVoxet row(const std::vector<double>& values, const char* prop = "porosity_2") {
    // The voxet has as many samples along u as there are values, and each sample is one cell.
    PropertyList props;
    props.push_back(cell_values(prop, values));
    return make_voxet({static_cast<std::int64_t>(values.size()), 1, 1}, std::move(props));
}

// The grid has a single cell, yet the plan lists four classes: it depends on the colormap and the
// metadata, not on which values occur.
TEST(IsoFacePlan, ContinuousClassesNamesBoundsAndTable) {
    BufferedVoxet grid = row({1});
    // Four entries with different fates: the colour is replaced by the class colour, the table for
    // Depth is spread over the classes by upper bound, the table of another colormap is dropped,
    // and the plain entry is carried over. The table key 99 matches no bound.
    grid.metadata.attributes = {
        {ObjectAttributeKey(ObjectAttributeKey::Kind::Color), ObjectAttributeValue(Color{1, 1, 0, 0})},
        {ObjectAttributeKey::custom("colormap_Depth_attributes"),
         ObjectAttributeValue(std::string(R"({"10": {"unit": "m", "n": 3}, "99": {"x": 1}})"))},
        {ObjectAttributeKey::custom("colormap_other_attributes"), ObjectAttributeValue(std::string("{}"))},
        {ObjectAttributeKey::custom("keep"), ObjectAttributeValue(std::int64_t{7})},
    };
    // Three bounds make three classes plus one for no data, and the pattern poro* finds the
    // property porosity_2. The two flags ask for cages and turn region mode off.
    auto plan = iso::build_iso_face_plan(continuous_map("Depth", "poro*", {0, 10, 20}), grid, true, false, std::nullopt);
    ASSERT_TRUE(plan) << plan.error().full();
    EXPECT_EQ(mesh_names(*plan), (std::vector<std::string>{"Depth/<0", "Depth/0-10", "Depth/10-20", "Depth/no-data"}));
    const double inf = std::numeric_limits<double>::infinity();
    // The first class is open below, so its lower bound is minus infinity rather than unset.
    const std::vector<double> lower{-inf, 0, 10};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(attr(plan->faces[i].mesh, "class lower bound"), ObjectAttributeValue(lower[i]));
        // Upper bounds are 0, 10 and 20, that is 10 · i.
        EXPECT_EQ(attr(plan->faces[i].mesh, "class upper bound"), ObjectAttributeValue(10.0 * static_cast<double>(i)));
    }
    // The class with upper bound 10: common attributes, then the table's
    // members in byte order, then colour and bounds.
    const auto& a = plan->faces[1].mesh.metadata.attributes;
    // One kept entry, the colormap and property names, two table members, the colour and two
    // bounds.
    ASSERT_EQ(a.size(), 8U);
    EXPECT_EQ(a[0].first, ObjectAttributeKey::custom("keep"));
    EXPECT_EQ(a[1].second, ObjectAttributeValue(std::string("Depth")));
    EXPECT_EQ(a[2].second, ObjectAttributeValue(std::string("porosity_2")));
    // n comes before unit although the table lists unit first, and the JSON number arrives as an
    // integer value.
    EXPECT_EQ(a[3], (AttributeEntry{ObjectAttributeKey::custom("n"), ObjectAttributeValue(std::int64_t{3})}));
    EXPECT_EQ(a[4], (AttributeEntry{ObjectAttributeKey::custom("unit"), ObjectAttributeValue(std::string("m"))}));
    EXPECT_EQ(a[5].first.kind(), ObjectAttributeKey::Kind::Color);
    // No-data: the template's colour and unset bounds; cages named after
    // their face meshes.
    const auto& nd = plan->faces[3].mesh;
    EXPECT_EQ(nd.metadata.attribute(ObjectAttributeKey(ObjectAttributeKey::Kind::Color)),
              ObjectAttributeValue(Color{1.0F, 0.2F, 0.2F, 0.2F}));
    // Unset and not infinite: missing values have no place on the scale.
    EXPECT_EQ(attr(nd, "class lower bound"), ObjectAttributeValue{});
    // Present because cages were asked for, with one cage per face mesh at the same index.
    ASSERT_TRUE(plan->cages.has_value());
    EXPECT_EQ((*plan->cages)[3].mesh.metadata.name, "Depth/no-data_lines");
    for (const auto& b : plan->faces) {
        EXPECT_EQ(b.mesh.metadata.origin, (Point{0, 0, 0}));
        // The class tables reach no output mesh.
        for (const auto& [k, v] : b.mesh.metadata.attributes) {
            EXPECT_FALSE(k.kind() == ObjectAttributeKey::Kind::Custom && k.custom_text().ends_with("_attributes"));
        }
    }
    // A member value that is an array fails the call.
    grid.metadata.attributes[1].second = ObjectAttributeValue(std::string(R"({"10": {"unit": [1]}})"));
    auto bad = iso::build_iso_face_plan(continuous_map("Depth", "poro*", {0, 10, 20}), grid, false, false, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Unsupported JSON -> ObjectAttributeValue conversion: [1]");
    // A table nested a million levels deep is refused, not walked.
    grid.metadata.attributes[1].second =
        ObjectAttributeValue(R"({"10": {"unit": )" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}}");
    // Recursing once per level would exhaust the stack, so the depth limit has to act before the
    // value is converted.
    bad = iso::build_iso_face_plan(continuous_map("Depth", "poro*", {0, 10, 20}), grid, false, false, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "JSON nested deeper than 256 levels");
}

TEST(IsoFacePlan, DiscreteClassesAndRefusals) {
    auto plan = iso::build_iso_face_plan(discrete_map("Litho", "facies", {{"1", "Clay"}, {"2", "Sand"}}),
                                         row({1}, "facies"), false, false, std::nullopt);
    ASSERT_TRUE(plan);
    // Discrete classes take their label as mesh name, without the colormap name in front, and
    // no-data still comes last.
    EXPECT_EQ(mesh_names(*plan), (std::vector<std::string>{"Clay", "Sand", "no-data"}));
    EXPECT_EQ(attr(plan->faces[1].mesh, "class value"), ObjectAttributeValue(std::string("2")));
    EXPECT_EQ(attr(plan->faces[1].mesh, "class label"), ObjectAttributeValue(std::string("Sand")));

    // Three regions whose records are zero. The checks below fail on the colormap and the region
    // list, so the record contents do not matter.
    RegionFlags rf{1, 0, 8, {{"a", 0}, {"b", 1}, {"c", 2}}, SharedBytes(std::vector<std::uint8_t>(8, 0))};
    struct Case {
        Colormap map;
        std::optional<RegionFlags> regions;
        bool region_mode;
        std::string message;
    };
    const std::vector<Case> cases{
        {continuous_map("D", "*", {1}), rf, true, "Region "},
        {discrete_map("D", "*", {{"1", "a"}, {"2", "b"}}), rf, true,
         "Region count is 3 but colormap has 2 segments. For region matching, these must be the same."},
        {discrete_map("D", "*", {{"1", "a"}}), std::nullopt, true, "Cannot make region isofaces for an grid with no regions."},
        {continuous_map("poromap", "poro", {1}), std::nullopt, false, "No matching property for colormap poromap found"},
    };
    for (const auto& k : cases) {
        // Built anew for each case because the list is moved into the grid.
        PropertyList props;
        props.push_back(cell_values("porosity_2", {1}));
        auto grid = make_voxet({1, 1, 1}, std::move(props), k.regions);
        auto r = iso::build_iso_face_plan(k.map, grid, false, k.region_mode, std::nullopt);
        ASSERT_FALSE(r) << k.message;
        EXPECT_EQ(r.error().message(), k.message);
    }
}

// A budget applies from a large node count on and for ratios below 1: 10,000,000 · 0.5 =
// 5,000,000. Small grids and ratios of 1 or more have no limit, expressed as the largest 64-bit
// number. Negative and NaN ratios give 0; they need their own handling, since converting them
// straight to an unsigned integer is undefined in C++.
TEST(IsoFacePlan, VertexBudget) {
    const auto none = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t nodes;
        float ratio;
        std::uint64_t limit;
    };
    const std::vector<Case> cases{
        {10'000'000, 0.5F, 5'000'000}, {100'000, 0.5F, none}, {10'000'000, 1.5F, none},
        {10'000'000, 1.0F, none},      {10'000'000, 0.0F, 0},   {10'000'000, float(kNaN), 0},
        {10'000'000, -1.0F, 0},        {0, 0.5F, none},
    };
    for (const auto& k : cases) EXPECT_EQ(iso::vertex_budget(k.nodes, k.ratio), k.limit) << k.nodes << " " << k.ratio;
}

TEST(IsoFaces, PropertyClassesAtTheirBorders) {
    // Two bounds give the classes up to 5, from 5 to 10, and no data for what lies above.
    const auto map = continuous_map("D", "poro*", {5, 10});
    struct Case {
        std::vector<double> values;
        std::vector<std::string> meshes;
        std::vector<std::size_t> triangles;
    };
    // A single cell has 6 faces and so 12 triangles. Two neighbours in one class lose their common
    // face on both sides, which leaves 10 faces and 20 triangles.
    const std::vector<Case> cases{
        // 4 | 7: each cell closed in its own class.
        {{4, 7}, {"D/<5", "D/5-10"}, {12, 12}},
        // 6 | 7: one class, the common face goes nowhere.
        {{6, 7}, {"D/5-10"}, {20}},
        // A bound belongs to its class; above, NaN and missing are no data.
        {{10, 11, kNaN}, {"D/5-10", "D/no-data"}, {12, 20}},
    };
    for (const auto& k : cases) {
        auto r = iso::convert_to_property_isofaces(row(k.values), map, false, 0);
        // Two layers to check: the outer one holds an error, the inner one is empty when the
        // conversion gave up on the grid.
        ASSERT_TRUE(r && r->has_value());
        EXPECT_EQ(mesh_names(**r), k.meshes);
        for (std::size_t i = 0; i < k.meshes.size() && i < (*r)->size(); ++i) {
            EXPECT_EQ((**r)[i].primitives.size(), k.triangles[i]) << k.meshes[i];
            // Matched by position because faces carry their own vertices, so neighbouring faces do
            // not share indices.
            EXPECT_TRUE(closed_by_position((**r)[i]));
            // A positive volume means the triangles are wound to face outwards; a closed surface
            // turned inside out would pass the closure check but fail here.
            EXPECT_GT(signed_volume((**r)[i]), 0.0);
        }
    }
    // Discrete: a float 1.0 has the text 1; 1.5 has no class.
    auto d = iso::convert_to_property_isofaces(row({1.0, 1.5}, "facies"),
                                               discrete_map("L", "fac*", {{"1", "one"}, {"2", "two"}}), false, 0);
    ASSERT_TRUE(d && d->has_value());
    EXPECT_EQ(mesh_names(**d), (std::vector<std::string>{"one", "no-data"}));
    // A repeated value text still leaves the no-data mesh last.
    auto rep = iso::convert_to_property_isofaces(
        row({7}, "facies"), discrete_map("L", "facies", {{"1", "a"}, {"2", "b"}, {"1", "c"}}), false, 0);
    ASSERT_TRUE(rep && rep->has_value());
    // The value 7 matches no class. The repeated text 1 must not shift the index at which
    // unmatched cells are collected, or they would appear under a class label.
    EXPECT_EQ(mesh_names(**rep), (std::vector<std::string>{"no-data"}));
}

TEST(IsoFaces, DeadNeighbourClosesTheClassSurface) {
    // Three cells along u, the middle one dead and its corners without the
    // border bit: the two live cells of one class are each closed.
    SGridSpec s;
    s.nodes = {4, 2, 2};
    s.dead = {{1, 0, 0}};
    // Without the border bit on the nodes, the dead cell itself has to be recognised as the
    // neighbour for the two inner faces to appear.
    s.mark_dead_border = false;
    s.properties.push_back(cell_values("poro", {3, 3, 3}));
    auto r = iso::convert_to_property_isofaces(make_sgrid(s), continuous_map("D", "poro", {5}), false, 0);
    ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().full());
    // The live cells are apart in space but share a class, so they land in one mesh.
    ASSERT_EQ((*r)->size(), 1U);
    const auto& m = (**r)[0];
    // Two separate cells of 12 triangles. If the dead cell counted as part of the class, the row
    // would be one block with 14 faces and 28 triangles.
    EXPECT_EQ(m.primitives.size(), 24U);
    EXPECT_TRUE(closed_by_position(m));
    EXPECT_NEAR(signed_volume(m), 2.0, 1e-12);
}

TEST(IsoFaces, PointPropertiesOfStructuredGridsAreRefused) {
    SGridSpec s;
    s.alignment = GridPropertyAlignment::Point;
    RawProperty raw = RawProperty::new_empty(PropertyType::Float64, "poro");
    // One value per node: a grid of one cell has 2 × 2 × 2 = 8 nodes.
    for (int i = 0; i < 8; ++i) (void)raw.push_value(PropertyValue::of<PropertyType::Float64>(1.0));
    s.properties.push_back(Property::vertex(std::move(raw)));
    auto r = iso::convert_to_property_isofaces(make_sgrid(s), continuous_map("D", "poro", {5}), false, 0);
    ASSERT_FALSE(r);
    // The geometry error is carried as a cause inside the returned error, so it must be found
    // before its type can be checked.
    ASSERT_NE(geometry_cause(r.error()), nullptr);
    EXPECT_TRUE(std::holds_alternative<geometry_error::InvalidSGridPropertyOutputType>(geometry_cause(r.error())->value()));
}

TEST(IsoFaces, RegionsFromFlags) {
    // Structured grid, one record per cell in cell order (bits counted from
    // the region list's smallest flag number); regions a, b, c.
    auto sgrid_with = [](std::array<std::int64_t, 3> nodes, std::vector<std::uint8_t> records) {
        SGridSpec s;
        s.nodes = nodes;
        // Pads with zero to one record per cell, so cells a case does not mention are in no
        // region.
        records.resize(static_cast<std::size_t>((nodes[0] - 1) * (nodes[1] - 1) * (nodes[2] - 1)), 0);
        s.regions = RegionFlags{1, 0, 8, {{"a", 4}, {"b", 5}, {"c", 6}}, SharedBytes(std::move(records))};
        return make_sgrid(s);
    };
    // Keys are the flag numbers 4 to 6, not the bit positions 0 to 2 used in the records.
    const auto map = discrete_map("R", "*", {{"4", "A"}, {"5", "B"}, {"6", "C"}});
    struct Case {
        const char* name;
        std::array<std::int64_t, 3> nodes;
        std::vector<std::uint8_t> records;
        std::vector<std::string> meshes;
        std::vector<std::size_t> triangles;
    };
    // Each region is closed on its own. With records 011 and 001, region a covers both cells and
    // has 20 triangles, while b covers the first cell and has 12, including the face towards the
    // second. A full 2 × 2 × 2 block shows 6 · 4 faces, so 48 triangles.
    const std::vector<Case> cases{
        {"one cell in a", {2, 2, 2}, {0b001}, {"A"}, {12}},
        {"both in a and b", {3, 2, 2}, {0b011, 0b011}, {"A", "B"}, {20, 20}},
        {"only the first in b", {3, 2, 2}, {0b011, 0b001}, {"A", "B"}, {20, 12}},
        {"border cell in a and c", {2, 2, 2}, {0b101}, {"A", "C"}, {12, 12}},
        {"no bits", {2, 2, 2}, {0}, {}, {}},
        // Records by cell strides: the last of 2 × 2 × 2 cells is record 7.
        {"2 x 2 x 2 cells in a, the last also in b", {3, 3, 3}, {1, 1, 1, 1, 1, 1, 1, 0b011}, {"A", "B"}, {48, 12}},
        {"the last of 2 x 2 x 2 cells alone in c", {3, 3, 3}, {0, 0, 0, 0, 0, 0, 0, 0b100}, {"C"}, {12}},
    };
    for (const auto& k : cases) {
        auto r = iso::convert_to_region_isofaces(sgrid_with(k.nodes, k.records), map);
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(mesh_names(*r), k.meshes) << k.name;
        for (std::size_t i = 0; i < r->size() && i < k.triangles.size(); ++i) {
            EXPECT_EQ((*r)[i].primitives.size(), k.triangles[i]) << k.name;
            // Twelve triangles mean a lone cell, whose 6 faces have 4 vertices each. The corners
            // are not merged, which would leave 8 points instead of 24.
            if (k.triangles[i] == 12) {
                EXPECT_EQ((*r)[i].points.size(), 24U) << k.name;
            }
        }
    }
    // Regular grids read bit numbers directly (from bit 6).
    auto voxet = make_voxet({1, 1, 1}, {}, RegionFlags{1, 0, 8, {{"x", 6}, {"y", 7}}, SharedBytes({0b1000'0000})});
    auto v = iso::convert_to_region_isofaces(voxet, discrete_map("R", "*", {{"6", "X"}, {"7", "Y"}}));
    ASSERT_TRUE(v);
    // Bit 7 is set and flag 7 is read at bit 7. Counted from the smallest flag, as for structured
    // grids, y would be looked up at bit 1 and no mesh would come out.
    EXPECT_EQ(mesh_names(*v), (std::vector<std::string>{"Y"}));
    // A regular grid's bounds count samples, each one cell with one record:
    // 2 × 2 × 2 samples of one region are closed by 48 triangles, the
    // last sample's own region by 12, wherever the bounds start.
    for (const IndexPoint lower : {IndexPoint{0, 0, 0}, IndexPoint{-3, 7, 2}}) {
        std::vector<std::uint8_t> records(8, 0b0100'0000);
        // The last sample is in both regions, so x remains a full block and y is a single cell.
        records[7] = 0b1100'0000;
        const auto cube = BufferedVoxet::create(
            "cube", Point{10, 20, 30}, GridBound{lower, {lower.x + 2, lower.y + 2, lower.z + 2}},
            GridOrientation{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}, {}, {}, false,
            RegionFlags{1, 0, 8, {{"x", 6}, {"y", 7}}, SharedBytes(std::move(records))}, std::nullopt);
        auto faces = iso::convert_to_region_isofaces(cube, discrete_map("R", "*", {{"6", "X"}, {"7", "Y"}}));
        ASSERT_TRUE(faces) << faces.error().full();
        ASSERT_EQ(mesh_names(*faces), (std::vector<std::string>{"X", "Y"}));
        EXPECT_EQ((*faces)[0].primitives.size(), 48U);
        // Axis steps of 1, 2 and 3 make each cell 6 in volume, and there are eight of them.
        EXPECT_NEAR(signed_volume((*faces)[0]), 8 * 6.0, 1e-9);
        EXPECT_EQ((*faces)[1].primitives.size(), 12U);
    }
    // Mode and flag checks of the extraction.
    auto none = iso::convert_to_region_isofaces(make_voxet({1, 1, 1}), discrete_map("R", "*", {}));
    // The voxet carries no region flags, which is an error and not an empty list of meshes.
    ASSERT_FALSE(none);
}

TEST(IsoFaces, CagesRatiosAndTheGridInterface) {
    // One cell below 5 and two in the next class, so the face meshes have 12 and 20 triangles.
    const auto grid = row({4, 7, 7});
    const auto map = continuous_map("D", "poro*", {5, 10});
    auto plain = iso::convert_to_property_isofaces(grid, map, false, 0);
    auto caged = iso::convert_to_isofaces_with_line_cages(grid, map, false, false, 0);
    ASSERT_TRUE(plain && plain->has_value() && caged && caged->has_value());
    ASSERT_EQ((*caged)->faces.size(), (*plain)->size());
    for (std::size_t i = 0; i < (*plain)->size(); ++i) {
        // Asking for cages must leave the face meshes exactly as they are without them.
        EXPECT_EQ((*caged)->faces[i].points.get(), (**plain)[i].points.get());
        EXPECT_EQ((*caged)->faces[i].primitives.get(), (**plain)[i].primitives.get());
        EXPECT_EQ((*caged)->cages[i].metadata.name, (**plain)[i].metadata.name + "_lines");
        // Four edges per face.
        EXPECT_EQ((*caged)->cages[i].primitives.size(), 2 * (**plain)[i].primitives.size());
    }
    // A ratio of 1 never gives up; a ratio of 0 on a grid above a million
    // nodes gives up at the first face.
    auto one = iso::convert_to_property_isofaces(grid, map, true, 1.0F);
    ASSERT_TRUE(one && one->has_value());
    PropertyList props;
    // One value throughout, so the surface would be just the outer shell. Giving up here comes
    // from the ratio of 0, not from a fragmented property.
    props.push_back(cell_values("porosity", std::vector<double>(100 * 100 * 100, 1.0)));
    const auto big = make_voxet({100, 100, 100}, std::move(props));
    auto zero = iso::convert_to_property_isofaces(big, map, true, 0.0F);
    ASSERT_TRUE(zero);
    // Giving up is a successful call with an empty result, which lets a caller tell it from an
    // error.
    EXPECT_FALSE(zero->has_value());

    const auto sg = seg::segmentable(grid);
    // The call through the grid interface must give the same classes as the direct one.
    auto via = sg->convert_to_property_isofaces(map, false, 0);
    ASSERT_TRUE(via && via->has_value());
    EXPECT_EQ(mesh_names(**via), mesh_names(**plain));
    auto flags = sg->region_isofaces_with_line_cages(discrete_map("R", "*", {}));
    // The row has no region flags, so the interface passes on the refusal.
    ASSERT_FALSE(flags);
}


// FNV-1a over each mesh's name, points (bit patterns) and triangles, in
// mesh order.
struct MeshDigest {
    // The start value of 64-bit FNV-1a; the digest depends on everything mixed in since, including
    // the order.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    void mix(std::uint64_t v) {
        // Takes the bytes from lowest to highest by shifting, so the digest does not depend on the
        // byte order of the machine.
        for (int i = 0; i < 8; ++i) {
            h ^= v & 0xFFU;
            h *= 0x100000001b3ULL;
            v >>= 8;
        }
    }
    template <typename M>
    void add(const M& m) {
        // Going through unsigned char keeps a negative char from being extended to a different
        // 64-bit value.
        for (char c : m.metadata.name) mix(static_cast<unsigned char>(c));
        // The count is mixed in before the points, so moving data from one list or mesh to the
        // next changes the digest.
        mix(m.points.size());
        for (const Point& p : m.points) {
            // Compares bit patterns, so a change in the last digit counts, and so does 0.0 turning
            // into -0.0.
            mix(std::bit_cast<std::uint64_t>(p.x));
            mix(std::bit_cast<std::uint64_t>(p.y));
            mix(std::bit_cast<std::uint64_t>(p.z));
        }
        mix(m.primitives.size());
        for (const auto& t : m.primitives) {
            // Vertex order matters: a triangle with the same corners but a different first vertex
            // or winding changes the digest.
            for (auto v : t.vertices) mix(v);
        }
    }
};

// Region iso faces of pseudo-random grids are pinned by a digest of their
// meshes, so that work on the matcher's speed cannot move a vertex, a
// triangle or a mesh: the layered grid of the benchmark, a structured grid
// with two-byte records (a header byte, bits past the bit length, up to
// six regions per cell), dead cells and a fault, and a regular grid read
// by bit number; with and without line cages.
TEST(IsoFaces, RegionMeshesKeepTheirRecordedDigest) {
    MeshDigest layered;
    {
        const std::int64_t n = 24;
        SGridSpec s;
        // Gives 24 × 24 × 12 cells, one more node than cells on each axis.
        s.nodes = {n + 1, n + 1, n / 2 + 1};
        std::vector<std::uint8_t> records(static_cast<std::size_t>(n * n * (n / 2)), 0);
        for (std::int64_t w = 0; w < n / 2; ++w)
            for (std::int64_t v = 0; v < n; ++v)
                for (std::int64_t u = 0; u < n; ++u) {
                    // The term (u · v) % 7 makes the layers uneven. For w = 5, u = 2, v = 3 it is
                    // (5 + 6) · 4 / 19 = 2, so the cell is in region c. The largest value is 17 ·
                    // 4 / 19 = 3, which keeps to the four regions.
                    const auto layer = static_cast<int>((w + (u * v) % 7) * 4 / (n / 2 + 7));
                    // One bit per record, so each cell is in exactly one region.
                    records[static_cast<std::size_t>(u + n * (v + n * w))] =
                        static_cast<std::uint8_t>(1U << std::min(layer, 3));
                }
        s.regions = RegionFlags{1, 0, 8, {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}}, SharedBytes(std::move(records))};
        auto r = iso::convert_to_region_isofaces(make_sgrid(s),
                                                 discrete_map("R", "*", {{"0", "A"}, {"1", "B"}, {"2", "C"}, {"3", "D"}}));
        ASSERT_TRUE(r) << r.error().full();
        for (const auto& m : *r) layered.add(m);
    }
    // Shared by the structured and the regular grids below. An added or dropped draw changes every
    // grid after it, and with them the recorded digests. The engine's numbers are fixed by the
    // standard and are used without a distribution, so they are the same with any standard
    // library.
    std::mt19937_64 rng(35);
    const auto map6 = discrete_map("R", "*", {{"2", "P"}, {"10", "Q"}, {"11", "S"}, {"12", "T"}, {"13", "U"}, {"17", "V"}});
    // Captures the generator by reference, so each call makes a different grid.
    auto random_sgrid = [&rng]() {
        SGridSpec s;
        // 8 × 7 × 6 = 336 cells, which take 672 bytes at two bytes per record.
        s.nodes = {9, 8, 7};
        s.dead = {{2, 3, 1}, {5, 5, 4}, {0, 0, 0}};
        s.extra = [](std::int64_t u, std::int64_t, std::int64_t) -> std::uint32_t {
            // Flags the nodes of one whole plane across u, so the fault cuts through the full
            // grid.
            return u == 4 ? node_flag::FACE_U_CUT : 0;
        };
        std::vector<std::uint8_t> records(2 * 8 * 7 * 6);
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto bits = static_cast<std::uint8_t>(rng());
            // Even bytes keep the plain draw, with about half their bits set. Odd bytes are
            // combined with two further draws, which leaves each bit set about one time in eight.
            records[i] = i % 2 == 0 ? bits : static_cast<std::uint8_t>(bits & rng() & rng());
        }
        s.regions = RegionFlags{2, 1, 14, {{"p", 2}, {"q", 10}, {"s", 11}, {"t", 12}, {"u", 13}, {"v", 17}},
                                SharedBytes(std::move(records))};
        return make_sgrid(s);
    };
    MeshDigest structured;
    for (int k = 0; k < 3; ++k) {
        const auto grid = random_sgrid();
        auto r = iso::convert_to_region_isofaces(grid, map6);
        ASSERT_TRUE(r) << r.error().full();
        for (const auto& m : *r) structured.add(m);
        // The flag after the map selects region mode, so this run covers the same regions as the
        // one above and adds the cages.
        auto caged = iso::convert_to_isofaces_with_line_cages(grid, map6, true, false, 0);
        ASSERT_TRUE(caged && caged->has_value());
        // Faces go in before cages; swapping the two loops would change the digest though the
        // meshes stayed the same.
        for (const auto& m : (*caged)->faces) structured.add(m);
        for (const auto& m : (*caged)->cages) structured.add(m);
    }
    MeshDigest regular;
    for (int k = 0; k < 3; ++k) {
        std::vector<std::uint8_t> records(2 * 7 * 6 * 5);
        // Combining two draws leaves each bit set about one time in four.
        for (auto& b : records) b = static_cast<std::uint8_t>(rng() & rng());
        const auto voxet = make_voxet({7, 6, 5}, {},
                                      RegionFlags{2, 0, 16, {{"a", 6}, {"b", 7}, {"c", 9}, {"d", 12}, {"e", 15}},
                                                  SharedBytes(std::move(records))});
        auto r = iso::convert_to_region_isofaces(
            voxet, discrete_map("R", "*", {{"6", "A"}, {"7", "B"}, {"9", "C"}, {"12", "D"}, {"15", "E"}}));
        ASSERT_TRUE(r) << r.error().full();
        for (const auto& m : *r) regular.add(m);
    }
    // Three separate digests, so a mismatch tells which kind of grid changed, though not which
    // mesh.
    EXPECT_EQ(layered.h, 0xe496a8de65d06f28ULL);
    EXPECT_EQ(structured.h, 0xc131148ca79e877cULL);
    EXPECT_EQ(regular.h, 0x1275addf53d176f9ULL);
}

} // namespace
} // namespace segmentation_iso_faces_test
