/*
 * Checks who owns a mesh's lists and how much storage they hold when a mesh is taken apart,
 * trimmed or built from a quad, a triangle soup or nothing. Comparing data addresses tells a moved
 * buffer from a copied one, and comparing the lists shows that a copy kept its contents. Sharing
 * is set up by copying a mesh before the operation under test runs.
 */
#include <gtest/gtest.h>

#include "tev_geometry/geometry.hpp"

namespace {

using namespace tev_geometry;

// A unit square cut along the edge from 0 to 2, with one integer per vertex equal to its index.
// Its 4 points and 2 triangles are the sizes and trimmed capacities expected below.
TinMesh two_triangles() {
    PropertyList props;
    RawProperty raw = RawProperty::new_empty(PropertyType::Integer, "id");
    for (std::int64_t i = 0; i < 4; ++i) EXPECT_TRUE(raw.push_value(PropertyValue::of<PropertyType::Integer>(i)));
    props.push_back(Property::vertex(std::move(raw)));
    return TinMesh::quad("q", Point{1, 1, 1}, {Point{0, 0, 0}, Point{1, 0, 0}, Point{1, 1, 0}, Point{0, 1, 0}},
                         {Triangle{{0, 1, 2}}, Triangle{{0, 2, 3}}}, std::move(props), {}, false);
}

TEST(MeshHelpers, IntoPartsMovesWhatItHoldsAloneAndCopiesWhatItShares) {
    // Sole owner: the very buffers come out.
    TinMesh alone = two_triangles();
    // Both addresses must be read before the move, which gives the mesh's lists away.
    const Point* pts = alone.points.get().data();
    const Triangle* tris = alone.primitives.get().data();
    auto parts = std::move(alone).into_parts();
    EXPECT_EQ(parts.points.data(), pts);
    EXPECT_EQ(parts.primitives.data(), tris);
    EXPECT_EQ(parts.metadata.name, "q");
    EXPECT_EQ(parts.metadata.properties.size(), 1U);

    // Shared with a copy: copies come out, the copy keeps its lists.
    TinMesh a = two_triangles();
    TinMesh b = a;
    auto taken = std::move(a).into_parts();
    EXPECT_NE(taken.points.data(), b.points.get().data());
    EXPECT_EQ(taken.points, b.points.get());
    EXPECT_EQ(taken.primitives, b.primitives.get());
    // Writing to the taken list must leave b as it was, so the two really have separate storage.
    taken.points[0] = Point{9, 9, 9};
    EXPECT_EQ(b.points[0], (Point{0, 0, 0}));
    EXPECT_EQ(b.points.size(), 4U);
    EXPECT_EQ(b.primitives.size(), 2U);
}

TEST(MeshHelpers, ShrinkToFit) {
    // Empty lists give back all their storage.
    TinMesh empty = TinMesh::new_empty("e", {}, {}, {}, false);
    empty.points.mut().reserve(100);
    empty.primitives.mut().reserve(100);
    empty.shrink_to_fit();
    EXPECT_EQ(empty.points.get().capacity(), 0U);
    EXPECT_EQ(empty.primitives.get().capacity(), 0U);

    // Grown lists end at their length; a shared mesh gets its own copies
    // and the other holder keeps the old lists.
    TinMesh grown = two_triangles();
    // Reserved before the copy, so both holders share one block with room for at least 1000 points
    // when only one of them shrinks.
    grown.points.mut().reserve(1000);
    TinMesh other = grown;
    const Point* old = other.points.get().data();
    grown.shrink_to_fit();
    EXPECT_EQ(grown.points.get().capacity(), 4U);
    EXPECT_EQ(grown.primitives.get().capacity(), 2U);
    EXPECT_FALSE(grown.points.same_block(other.points));
    EXPECT_EQ(other.points.get().data(), old);
    EXPECT_GE(other.points.get().capacity(), 1000U);
    EXPECT_EQ(grown.points.get(), other.points.get());
}

TEST(MeshHelpers, QuadSoupAndNameCopies) {
    const TinMesh q = two_triangles();
    EXPECT_EQ(q.points.size(), 4U);
    EXPECT_EQ(q.primitives.get().capacity(), 2U);

    struct Case {
        std::vector<Point> corners;
        std::size_t triangles;
    };
    // The third soup repeats (0, 0, 0) and (0, 1, 0), yet six points are expected: corners are not
    // merged, and triangle t = 1 uses indices 3, 4, 5.
    for (const Case& k : {Case{{}, 0}, Case{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 1},
                          Case{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 2}}) {
        const TinMesh soup = TinMesh::from_triangle_soup("s", {}, k.corners, {}, {}, false);
        ASSERT_EQ(soup.primitives.size(), k.triangles);
        EXPECT_EQ(soup.points.size(), 3 * k.triangles);
        for (std::uint64_t t = 0; t < k.triangles; ++t) {
            EXPECT_EQ(soup.primitives[t], (Triangle{{3 * t, 3 * t + 1, 3 * t + 2}}));
        }
    }

    std::string name = "before";
    TinMesh named = TinMesh::new_empty(name, {}, {}, {}, false);
    // Changing the caller's string afterwards shows that the mesh holds its own text.
    name[0] = 'X';
    EXPECT_EQ(named.metadata.name, "before");
}

TEST(MeshHelpers, PropertiesIterInOrder) {
    CommonData meta;
    meta.properties.push_back(Property::vertex(RawProperty::new_f64("a")));
    meta.properties.push_back(Property::primitive(RawProperty::new_bool("b")));
    std::vector<std::string> names;
    for (const Property& p : meta.properties_iter()) names.push_back(p.name());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

} // namespace
