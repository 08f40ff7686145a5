/*
 * Checks that boxed iterators over primitives, points and attributes count down correctly and
 * yield what their source held when they were made. The primitive and point tests make the
 * iterator first, then alter the source, then drain the iterator and compare with separately kept
 * values. The attribute test compares addresses instead, since that iterator hands out references
 * into the caller's list.
 */
#include "tev_geometry/iterators.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace tev_geometry;

// Uses the iterator up. Three items must give counts of 2, 1 and 0 after the successive calls, and
// one more call past the end must still yield nothing.
template <typename P>
std::vector<P> drain(BoxedIter<P>& it) {
    std::vector<P> out;
    std::size_t expected = it.remaining();
    while (auto p = it.next()) {
        out.push_back(*p);
        EXPECT_EQ(it.remaining(), --expected);
    }
    EXPECT_EQ(it.remaining(), 0u);
    EXPECT_FALSE(it.next().has_value());
    return out;
}

// The iterator walks the list as it was when made: pushes into the mesh
// afterwards copy the list first and neither change nor extend the walk.
template <typename P>
void walks_its_own_list(const std::vector<P>& prims, const P& extra) {
    auto mesh = BufferedMesh<P>::from_parts(CommonData{"m", {}, {}, {}, false}, {}, prims);
    mesh.primitives.mut(); // known unique before the iterator exists
    auto it = primitives_iter(mesh);
    // The iterator now shares the list, and this sharing is what makes the next write copy it.
    EXPECT_FALSE(mesh.primitives.known_unique());
    EXPECT_EQ(it->remaining(), prims.size());
    mesh.push_element(extra);
    // The push has to come first: when prims is empty, it is what makes element 0 exist.
    mesh.primitives.mut()[0] = extra;
    EXPECT_EQ(drain(*it), prims);
    EXPECT_EQ(mesh.primitives.size(), prims.size() + 1);
}

TEST(PrimitivesIter, EveryMeshKindWalksTheListAsMade) {
    walks_its_own_list<LineSegment>({LineSegment{{0, 1}}, LineSegment{{1, 2}}, LineSegment{{2, 0}}}, LineSegment{{7, 7}});
    walks_its_own_list<Triangle>({Triangle{{0, 1, 2}}, Triangle{{2, 1, 3}}}, Triangle{{9, 9, 9}});
    walks_its_own_list<Tetrahedron>({Tetrahedron{{0, 1, 2, 3}}}, Tetrahedron{{5, 5, 5, 5}});
    walks_its_own_list<Triangle>({}, Triangle{{1, 1, 1}});
}

TEST(PointIter, CopiesThePointsAsTheyWere) {
    auto set = BufferedPointSet::create("p", {}, {}, {}, false);
    const std::vector<Point> pts{{1, 2, 3}, {4, 5, 6}};
    for (const auto& p : pts) set.push_point(p);
    auto it = boxed_point_iter(set);
    set.points[0] = Point{9, 9, 9};
    set.push_point(Point{7, 7, 7});
    EXPECT_EQ(drain(*it), pts);
    EXPECT_EQ(boxed_point_iter(BufferedPointSet{})->remaining(), 0u);
}

TEST(AttributeIter, EntriesInListOrder) {
    CommonData meta{"m", {}, {}, {}, false};
    // The keys go in as b, a, c, so an iterator that sorted them would be noticed.
    meta.attributes.push_back({ObjectAttributeKey::custom("b"), ObjectAttributeValue{}});
    meta.attributes.push_back({ObjectAttributeKey::custom("a"), ObjectAttributeValue{}});
    meta.attributes.push_back({ObjectAttributeKey::custom("c"), ObjectAttributeValue{}});
    BoxedIterPtr<std::reference_wrapper<const AttributeEntry>> both[] = {boxed_iter(meta), boxed_iter(meta.attributes)};
    for (auto& it : both) {
        ASSERT_EQ(it->remaining(), 3u);
        std::vector<const AttributeEntry*> seen;
        while (auto e = it->next()) seen.push_back(&e->get());
        ASSERT_EQ(seen.size(), 3u);
        // Equal addresses show that the entries are referred to in place and not copied.
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(seen[i], &meta.attributes[i]) << i;
        EXPECT_EQ(it->remaining(), 0u);
    }
    EXPECT_EQ(boxed_iter(AttributeList{})->remaining(), 0u);
}

} // namespace
