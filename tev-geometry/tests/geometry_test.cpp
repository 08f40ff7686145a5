/*
 * Exercises the geometry records as values: how they are built, copied, given another kind, nested
 * in collections, measured, and checked when their data comes from outside. Two helpers build the
 * small trees used here. Property lookups go down the first parts of a collection to a leaf, while
 * the bounding box joins the extents of all parts. The deep nesting tests build chains of 200,000
 * levels, so release, copy, transform and measurement must not use stack in proportion to the
 * depth.
 */
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometry/error.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_geometry/transformator.hpp"

using namespace tev_geometry;
using Kind = ObjectAttributeKey::Kind;

namespace {
// The points are taken by value and moved into a record created without them. An empty list gives
// a point set that has no extent.
BufferedGeometry point_set(std::vector<Point> pts) {
    auto ps = BufferedPointSet::create("p", {}, {}, {}, false);
    ps.points = std::move(pts);
    return BufferedGeometry::make<GeometryKind::PointSet>(std::move(ps));
}
// Both kinds hold the same ReadableSubdividedGeometry record and differ only in their tag. Values
// of k other than Profile give a SubdividedGeometry.
BufferedGeometry collection(std::vector<BufferedGeometry> parts, GeometryKind k = GeometryKind::SubdividedGeometry) {
    ReadableSubdividedGeometry c{CommonData{"c", {}, {}, {}, false}, std::move(parts)};
    return k == GeometryKind::Profile ? BufferedGeometry::make<GeometryKind::Profile>(std::move(c))
                                      : BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(c));
}
} // namespace

TEST(GeometryRecord, ConstructorsKindsAndRekinding) {
    PropertyList props{Property::vertex(RawProperty::new_f64("a"))};
    (void)props[0].raw.push_value(PropertyValue::of<PropertyType::Float64>(1.0));
    const auto ps = BufferedPointSet::create("n", {1, 2, 3}, props, {}, true);
    EXPECT_TRUE(ps.points.empty());
    // The column keeps its one value although the record has no points, so create() does not hold
    // column lengths against the point count.
    EXPECT_EQ(ps.metadata.properties[0].len(), 1U);

    auto mesh = TinMesh::new_empty("t", {}, {}, {}, false);
    // An empty list has no duplicates, so a new mesh can start out marked as unique.
    EXPECT_TRUE(mesh.points.known_unique());
    EXPECT_EQ(mesh.push_point({0, 0, 0}), 0U);
    EXPECT_EQ(mesh.push_point({1, 0, 0}), 1U);
    EXPECT_EQ(mesh.push_element(Triangle{{0, 1, 1}}), 0U);  // independent of the point count

    // Pushes never change a copy.
    auto geom = BufferedGeometry::make<GeometryKind::Tin>(mesh);
    auto copy = geom;
    geom.get_if<GeometryKind::Tin>()->push_point({5, 5, 5});
    EXPECT_EQ(copy.get_if<GeometryKind::Tin>()->points.size(), 2U);
    EXPECT_EQ(geom.get_if<GeometryKind::Tin>()->points.size(), 3U);
    // The other direction: a push through the copy leaves the source at its one triangle. Both
    // sides have to detach before they write.
    copy.get_if<GeometryKind::Tin>()->push_element(Triangle{{1, 1, 1}});
    EXPECT_EQ(geom.get_if<GeometryKind::Tin>()->primitives.size(), 1U);

    auto lines = BufferedGeometry::make<GeometryKind::MultiLine>(LineMesh::new_empty("l", {}, {}, {}, false));
    // The line record stays and only the tag changes, after which get_if has to answer for the new
    // kind.
    lines.rekind(GeometryKind::Segy2D);
    EXPECT_EQ(lines.kind(), GeometryKind::Segy2D);
    EXPECT_NE(lines.get_if<GeometryKind::Segy2D>(), nullptr);
    // Lines cannot pass for a triangle mesh, so a change to a kind with another record throws.
    EXPECT_THROW(lines.rekind(GeometryKind::Tin), tev_helper::InvariantError);
}

TEST(GeometryAccess, PropertiesAndAttributes) {
    // Two attributes are stored, but the one for Id has an empty value. The TIN's attributes()
    // skips it and lists Oname alone.
    auto tin = TinMesh::new_empty("t", {}, {}, {{Kind::Id, std::monostate{}}, {Kind::Oname, std::string("x")}}, false);
    auto g = BufferedGeometry::make<GeometryKind::Tin>(tin);
    ASSERT_EQ(g.attributes().size(), 1U);
    EXPECT_EQ(g.attributes()[0].get().first, ObjectAttributeKey(Kind::Oname));
    // Asked for by key, the empty attribute gives an empty value rather than an error.
    EXPECT_EQ(g.attribute(Kind::Id), ObjectAttributeValue{});
    auto prof = collection({}, GeometryKind::Profile);
    prof.metadata().attributes = tin.metadata.attributes;
    // A profile lists the same two attributes in full, the empty one included, unlike the TIN
    // above.
    EXPECT_EQ(prof.attributes().size(), 2U);
    EXPECT_TRUE(prof.properties().empty());

    auto part = point_set({});
    part.metadata().properties = {Property::vertex(RawProperty::new_f64("A")), Property::vertex(RawProperty::new_f64("B"))};
    auto sub = collection({part});
    ASSERT_EQ(sub.properties().size(), 2U);
    EXPECT_EQ(sub.properties()[1].name(), "B");
    // With one collection inside another, the columns still come from the innermost first part.
    auto nested = collection({sub});
    EXPECT_EQ(nested.properties().size(), 2U);

    // A collection's own columns never count: a SubdividedGeometry whose
    // first part is a Profile whose first part is a TIN answers the TIN's.
    auto surface = BufferedGeometry::make<GeometryKind::Tin>(tin);
    surface.metadata().properties = {Property::vertex(RawProperty::new_f64("depth"))};
    auto profile = collection({surface, point_set({})}, GeometryKind::Profile);
    profile.metadata().properties = {Property::vertex(RawProperty::new_f64("own"))};
    auto top = collection({profile});
    top.metadata().properties = {Property::vertex(RawProperty::new_f64("own"))};
    ASSERT_EQ(top.properties().size(), 1U);
    EXPECT_EQ(top.properties()[0].name(), "depth");
    // The addresses are compared because properties() hands out a reference to the leaf's own
    // list, not a copy. Such a reference must not be used after the geometry is gone.
    EXPECT_EQ(&top.properties(), &top.get_if<GeometryKind::SubdividedGeometry>()
                                       ->parts[0].get_if<GeometryKind::Profile>()->parts[0].metadata().properties);
    auto empty = collection({});
    empty.metadata().properties = {Property::vertex(RawProperty::new_f64("own"))};
    // There is no first part to ask, so the answer is an empty list even though the collection has
    // a column of its own.
    EXPECT_TRUE(empty.properties().empty());
}

TEST(GeometryAccess, BoundingBoxTable) {
    struct Case {
        const char* name;
        BufferedGeometry g;
        BoundingBox want;
    };
    std::vector<Case> cases;
    // A box is an origin with three edge vectors, so a single point gives the point itself and
    // three zero edges.
    cases.push_back({"single point", point_set({{1, 2, 3}}), BoundingBox{{1, 2, 3}, {}, {}, {}}});
    // No points is not an error: the result is the default box, which callers cannot tell from the
    // box of a single point at the origin.
    cases.push_back({"no points", point_set({}), BoundingBox{}});
    // The bounds count steps along the axes from the origin (100, 200, 0). With unit axes, 10, 20
    // and 5 steps become the edge lengths.
    cases.push_back({"voxet", BufferedGeometry::make<GeometryKind::Voxet>(BufferedVoxet::create(
                                  "v", {100, 200, 0}, {{0, 0, 0}, {10, 20, 5}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {}, {},
                                  false, std::nullopt, std::nullopt)),
                     BoundingBox{{100, 200, 0}, {10, 0, 0}, {0, 20, 0}, {0, 0, 5}}});
    cases.push_back({"two point sets", collection({point_set({{0, 0, 0}, {1, 1, 1}}), point_set({{2, 2, 2}, {3, 3, 3}})}),
                     BoundingBox{{0, 0, 0}, {3, 0, 0}, {0, 3, 0}, {0, 0, 3}}});
    // An empty part has no extent: it must not pull the box to the origin.
    cases.push_back({"empty part skipped", collection({point_set({}), point_set({{5, 5, 5}, {6, 7, 8}})}),
                     BoundingBox{{5, 5, 5}, {1, 0, 0}, {0, 2, 0}, {0, 0, 3}}});
    cases.push_back({"no parts", collection({}), BoundingBox{}});
    // Heights 7, missing and 3: the missing one is left out, so the box starts at z = 3 and its
    // vertical edge is 7 - 3 = 4.
    ElevationValues e;
    e.push(7.0);
    e.push(std::nullopt);
    e.push(3.0);
    cases.push_back({"elevation grid", BufferedGeometry::make<GeometryKind::ElevationGrid>(BufferedVoxet::create(
                                           "e", {0, 0, 0}, {{0, 0, 0}, {3, 1, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                                           {}, {}, false, std::nullopt, e)),
                     BoundingBox{{0, 0, 3}, {3, 0, 0}, {0, 1, 0}, {0, 0, 4}}});
    // Structured grid: dead nodes skipped, split nodes at their splits.
    auto sg = BufferedSGrid::create(CommonData{}, {{0, 0, 0}, {3, 1, 1}}, {{0, 0, 0}, {1, 1, 1}, {50, 50, 50}},
                                    std::nullopt, true, {}, {}, GridPropertyAlignment::Point);
    const std::uint8_t alive[4] = {0, 0, 0, 0};
    // Flag words are stored with the most significant byte first, so this sets bit 0x08000000. It
    // marks the third node, which keeps (50, 50, 50) out of the box.
    const std::uint8_t dead[4] = {0x08, 0, 0, 0};
    (void)sg->push_node_flag(alive);
    (void)sg->push_node_flag(alive);
    (void)sg->push_node_flag(dead);
    // Node 1 counts at its split (-4, 2, 2) and no longer at its stored point (1, 1, 1). Together
    // with node 0 at the origin, x runs from -4 to 0. Were the stored point counted too, the x
    // edge would be 5 instead of 4.
    sg->split_nodes.push(FullSplitNode{1, {-4, 2, 2}, {true}});
    cases.push_back({"sgrid", BufferedGeometry::make<GeometryKind::SGrid>(std::move(*sg)),
                     BoundingBox{{-4, 0, 0}, {4, 0, 0}, {0, 2, 0}, {0, 0, 2}}});
    for (const auto& c : cases) {
        auto b = c.g.bounding_box();
        ASSERT_TRUE(b.has_value()) << c.name;
        EXPECT_EQ(*b, c.want) << c.name;
    }
    // The u axis climbs by 0.5 in z, and an elevation grid needs its rows and columns level. The
    // failure comes back as an error value, so callers have to check before they use the box.
    auto tilted = BufferedGeometry::make<GeometryKind::ElevationGrid>(BufferedVoxet::create(
        "e", {}, {{0, 0, 0}, {3, 1, 1}}, {{1, 0, 0.5}, {0, 1, 0}, {0, 0, 1}}, {}, {}, false, std::nullopt, e));
    auto b = tilted.bounding_box();
    ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(geometry_cause(b.error())->is<geometry_error::InvalidElevationGrid>());
}

TEST(GeometryRecord, VoxetFromOutsideChecksElevationAndFlags) {
    const GridOrientation flat{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    ElevationValues three;
    for (int i = 0; i < 3; ++i) three.push(1.0);
    auto ok = BufferedVoxet::from_outside(CommonData{}, {{0, 0, 0}, {3, 1, 1}}, flat, std::nullopt, three);
    EXPECT_TRUE(ok.has_value());
    // 5 by 5 samples need 25 heights, and three are given.
    auto short_col = BufferedVoxet::from_outside(CommonData{}, {{0, 0, 0}, {5, 5, 1}}, flat, std::nullopt, three);
    ASSERT_FALSE(short_col.has_value());
    EXPECT_TRUE(geometry_cause(short_col.error())->is<geometry_error::InvalidElevationGrid>());
    // The bounds count samples: heights on the 4 × 2 nodes around 3 × 1
    // samples are no heights of this grid.
    ElevationValues eight;
    for (int i = 0; i < 8; ++i) eight.push(1.0);
    auto node_heights = BufferedVoxet::from_outside(CommonData{}, {{0, 0, 0}, {3, 1, 1}}, flat, std::nullopt, eight);
    ASSERT_FALSE(node_heights.has_value());
    EXPECT_EQ(node_heights.error().message(), "Voxet is not a valid elevation grid (8 heights for a grid of 3 by 1)");
    // One value per sample in every column, cell-aligned or not.
    for (const bool cell : {false, true}) {
        RawProperty raw = RawProperty::new_empty(PropertyType::Float64, "poro");
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(raw.push_value(PropertyValue::of<PropertyType::Float64>(0.5)));
        CommonData meta;
        meta.properties.push_back(cell ? Property::primitive(raw) : Property::vertex(raw));
        auto short_values = BufferedVoxet::from_outside(meta, {{0, 0, 0}, {3, 1, 1}}, flat, std::nullopt, three);
        ASSERT_FALSE(short_values.has_value());
        EXPECT_EQ(short_values.error().message(),
                  "Invalid regular grid: property \"poro\" has 2 values for 3 samples");
        // The third value makes the column match the 3 samples, so the same metadata that was
        // refused above now passes.
        ASSERT_TRUE(meta.properties[0].raw.push_value(PropertyValue::of<PropertyType::Float64>(1.5)));
        EXPECT_TRUE(BufferedVoxet::from_outside(meta, {{0, 0, 0}, {3, 1, 1}}, flat, std::nullopt, three));
    }
    // Here the v axis has a z part, which is refused just as for a tilted u axis.
    auto tilted = BufferedVoxet::from_outside(CommonData{}, {{0, 0, 0}, {3, 1, 1}},
                                              GridOrientation{{1, 0, 0}, {0, 1, 1}, {0, 0, 1}}, std::nullopt, three);
    EXPECT_TRUE(geometry_cause(tilted.error())->is<geometry_error::InvalidElevationGrid>());
    // One byte of flags for each of 3 samples needs 3 bytes, and this record has 2.
    RegionFlags short_flags{1, 0, 8, {{"r", 0}}, SharedBytes(std::vector<std::uint8_t>(2))};
    auto bad_flags = BufferedVoxet::from_outside(CommonData{}, {{0, 0, 0}, {3, 1, 1}}, flat, short_flags, std::nullopt);
    EXPECT_TRUE(geometry_cause(bad_flags.error())->is<geometry_error::InvalidRegionFlags>());
    // Each of the first two axes spans 2^64 - 2 steps, so the sample count is far beyond 64 bits.
    // The call must fail on that instead of comparing the three heights with a wrapped product.
    const auto big = std::numeric_limits<std::int64_t>::max();
    auto huge = BufferedVoxet::from_outside(CommonData{}, {{-big, -big, 0}, {big, big, 2}}, flat, std::nullopt, three);
    EXPECT_FALSE(huge.has_value());
}

TEST(GeometryRecord, FlagDataAppendAndTake) {
    RegionFlags f{1, 0, 8, {}, SharedBytes()};
    f.append_flag_data({1, 2});
    f.append_flag_data({3});
    RegionFlags other = f;  // shares the bytes
    // Two records share the bytes at this point, so taking them from one must not empty the other:
    // f ends with none, while other still has its three and can give them up in turn.
    auto taken = f.take_flag_data();
    EXPECT_EQ(taken, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(f.flag_data.size(), 0U);
    EXPECT_EQ(other.flag_data.size(), 3U);
    EXPECT_EQ(other.take_flag_data(), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(GeometryRecord, DeeplyNestedCollectionsReleaseWithoutDeepStack) {
    // 200,000 levels: releasing them one level inside the next would run
    // out of stack long before the end.
    constexpr int kDepth = 200000;
    // Builds from the leaf upwards, making the chain so far the first part of a new collection in
    // each turn. Odd turns give a Profile and even ones the kind k. The last turn is 199,999, so
    // the outermost collection is a Profile.
    auto chain = [](GeometryKind k, bool siblings) {
        auto g = point_set({{1, 2, 3}});
        for (int i = 0; i < kDepth; ++i) {
            std::vector<BufferedGeometry> parts;
            parts.push_back(std::move(g));
            // Holds at 200 of the levels. Release then meets part lists with more than one entry,
            // among them a collection that is itself empty.
            if (siblings && i % 1000 == 0) {
                parts.push_back(point_set({{0, 0, 0}}));
                parts.push_back(collection({}, GeometryKind::Profile));
            }
            g = collection(std::move(parts), i % 2 == 0 ? k : GeometryKind::Profile);
        }
        return g;
    };
    struct Case {
        const char* name;
        bool siblings;
        int release;  // 0 end of scope, 1 assigned over, 2 inside a bare collection record
    };
    for (const auto& c : std::vector<Case>{
             {"chain, end of scope", false, 0},
             {"chain with siblings, end of scope", true, 0},
             {"assigned over", true, 1},
             {"inside a bare collection record", false, 2},
         }) {
        SCOPED_TRACE(c.name);
        auto g = chain(GeometryKind::SubdividedGeometry, c.siblings);
        EXPECT_EQ(g.kind(), GeometryKind::Profile);
        switch (c.release) {
            case 0: {
                // The chain moves into a local of this block and is released where the block ends.
                auto gone = std::move(g);
                break;
            }
            case 1:
                // The old chain is released by the assignment here, and g has to be a working
                // point set afterwards.
                g = point_set({});
                EXPECT_EQ(g.kind(), GeometryKind::PointSet);
                break;
            default: {
                std::vector<BufferedGeometry> parts;
                parts.push_back(std::move(g));
                // The outermost holder is the plain record and not a BufferedGeometry, so the
                // release has to start from the record's own part list.
                ReadableSubdividedGeometry bare{CommonData{"bare", {}, {}, {}, false}, std::move(parts)};
                break;
            }
        }
    }
}

TEST(GeometryRecord, DeeplyNestedCollectionsAreWalkedWithoutDeepStack) {
    // A chain 200,000 collections deep with its leaf (1, 2, 3) at the
    // bottom and, every 1000 levels, a sibling point (-1, 0, 0) and an
    // empty profile. A walk one level inside the next runs out of stack.
    constexpr int kDepth = 200000;
    auto chain = [] {
        auto g = point_set({{1, 2, 3}});
        for (int i = 0; i < kDepth; ++i) {
            std::vector<BufferedGeometry> parts;
            parts.push_back(std::move(g));
            if (i % 1000 == 0) {
                parts.push_back(point_set({{-1, 0, 0}}));
                parts.push_back(collection({}, GeometryKind::Profile));
            }
            g = collection(std::move(parts), i % 2 == 0 ? GeometryKind::SubdividedGeometry : GeometryKind::Profile);
        }
        return g;
    };
    // Down the first parts to the leaf, counting levels and the siblings
    // met on the way.
    struct Shape {
        int depth = 0;
        int siblings = 0;
        Point leaf;
    };
    // Follows a pointer in a loop, since this check has to get through the same 200,000 levels
    // without recursion.
    auto shape = [](const BufferedGeometry& g) {
        Shape out;
        const BufferedGeometry* at = &g;
        while (at->kind() == GeometryKind::Profile || at->kind() == GeometryKind::SubdividedGeometry) {
            const auto& c = at->kind() == GeometryKind::Profile ? *at->get_if<GeometryKind::Profile>()
                                                                : *at->get_if<GeometryKind::SubdividedGeometry>();
            // Parts after the first are siblings. A level with only the chain adds 1 - 1 = 0, and
            // one with the point and the empty profile adds 2.
            out.siblings += static_cast<int>(c.parts.size()) - 1;
            ++out.depth;
            // The chain is pushed first at each level, so the front part is the next level down.
            // The empty profiles are siblings, so front() is not reached on an empty list.
            at = &c.parts.front();
        }
        out.leaf = at->get_if<GeometryKind::PointSet>()->points.at(0);
        return out;
    };
    // Moves by 10 in x and keeps scale and axes. The leaf goes from (1, 2, 3) to (11, 2, 3) and
    // the box origin from x = -1 to 9, while the edges keep their lengths.
    const auto shift = new_transform_pass(CustomTransform({}, {10, 0, 0}, {1, 1, 1}, Axis::X, Axis::Y, Axis::Z));
    struct Case {
        const char* name;
        // The walk; it leaves the geometry to look at in `g`.
        std::function<void(BufferedGeometry&)> walk;
        Point leaf;
        BoundingBox box;
    };
    // The leaf (1, 2, 3) and the siblings at (-1, 0, 0) span x from -1 to 1, y from 0 to 2 and z
    // from 0 to 3. The empty profiles add nothing.
    const BoundingBox unchanged{{-1, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 3}};
    const std::vector<Case> cases = {
        {"bounding box", [](BufferedGeometry&) {}, {1, 2, 3}, unchanged},
        {"copied",
         [](BufferedGeometry& g) {
             const BufferedGeometry copy(g);
             g = point_set({});  // the copy holds its own parts
             g = copy;           // and copy-assigns them back
         },
         {1, 2, 3}, unchanged},
        {"copy assigned over a deep geometry",
         [&chain](BufferedGeometry& g) {
             BufferedGeometry other = chain();
             // Both sides are deep, so this one assignment has to copy one chain and release
             // another.
             other = g;
             g = point_set({});
             g = other;
         },
         {1, 2, 3}, unchanged},
        {"transformed",
         [&shift](BufferedGeometry& g) { ASSERT_TRUE(transform_geometry(shift, g).has_value()); },
         {11, 2, 3}, BoundingBox{{9, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = chain();
        // A fatal assertion inside a walk returns from the walk only, so the checks below still
        // run after it.
        c.walk(g);
        const auto s = shape(g);
        EXPECT_EQ(s.depth, kDepth);
        // 200 levels have two extra parts each, which makes 400. Together with the depth this
        // shows that no part was lost or doubled on the way.
        EXPECT_EQ(s.siblings, 2 * (kDepth / 1000));
        EXPECT_EQ(s.leaf, c.leaf);
        auto box = g.bounding_box();
        ASSERT_TRUE(box.has_value()) << box.error().full();
        EXPECT_EQ(box->o, c.box.o);
        EXPECT_EQ(box->u, c.box.u);
        EXPECT_EQ(box->v, c.box.v);
        EXPECT_EQ(box->w, c.box.w);
    }
}

// The first property of an exact name, down the first parts of profiles
// and collections; none in an empty collection.
TEST(GeometryAccess, FindPropertyByExactName) {
    auto part = point_set({});
    part.metadata().properties = {Property::vertex(RawProperty::new_f64("poro")),
                                  Property::vertex(RawProperty::new_bool("poro")),
                                  Property::vertex(RawProperty::new_f64("perm"))};
    ASSERT_NE(part.find_property("poro"), nullptr);
    EXPECT_EQ(part.find_property("poro")->type(), PropertyType::Float64) << "the first of two equal names";
    // Names match exactly: neither another letter case nor a prefix is enough.
    EXPECT_EQ(part.find_property("Poro"), nullptr);
    EXPECT_EQ(part.find_property("per"), nullptr);
    auto profile = collection({part, point_set({})}, GeometryKind::Profile);
    profile.metadata().properties = {Property::vertex(RawProperty::new_f64("own"))};
    auto nested = collection({profile});
    ASSERT_NE(nested.find_property("perm"), nullptr);
    EXPECT_EQ(nested.find_property("perm")->name(), "perm");
    EXPECT_EQ(nested.find_property("own"), nullptr) << "a collection's own columns never count";
    EXPECT_EQ(collection({}).find_property("poro"), nullptr);
}
