/*
 * Checks which parts of a geometry collection survive a filter on each part's kind text. Small
 * builders make point sets and collections with or without a kind attribute, and make_filter turns
 * an optional include list and an exclude list into an optional filter. retain_parts then changes
 * the geometry in place, and the tests compare the names of the parts left, in their order. The
 * cases cover flat, nested, emptied and very deep collections as well as a geometry that is no
 * collection.
 */
#include "tev_writers/part_filter.hpp"

#include <gtest/gtest.h>

namespace part_filter_test {
namespace {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::ObjectAttributeValue;
using namespace tev_writers::part_filter;

using Kinds = std::vector<std::string>;

// With nullopt no attribute is added at all, so the geometry is truly kind-less rather than
// holding an empty kind. The geometry comes in by value and goes back out, which lets the builders
// chain their moves.
BufferedGeometry with_kind(BufferedGeometry g, std::optional<ObjectAttributeValue> kind) {
    if (kind) g.metadata().attributes.emplace_back(ObjectAttributeKey::Kind::SubfeatureKind, std::move(*kind));
    return g;
}

BufferedGeometry points(std::string name, std::optional<ObjectAttributeValue> kind = std::nullopt) {
    tev_geometry::BufferedPointSet p;
    p.metadata.name = std::move(name);
    return with_kind(BufferedGeometry::make<GeometryKind::PointSet>(std::move(p)), std::move(kind));
}

BufferedGeometry collection(std::string name, std::vector<BufferedGeometry> parts,
                            std::optional<ObjectAttributeValue> kind = std::nullopt,
                            GeometryKind k = GeometryKind::SubdividedGeometry) {
    tev_geometry::ReadableSubdividedGeometry c;
    c.metadata.name = std::move(name);
    c.parts = std::move(parts);
    // Both collection forms are built from the same readable struct, so a Profile and a subdivided
    // geometry differ here in their kind tag alone. Any value of k other than Profile gives a
    // subdivided geometry.
    auto g = k == GeometryKind::Profile ? BufferedGeometry::make<GeometryKind::Profile>(std::move(c))
                                        : BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(c));
    return with_kind(std::move(g), std::move(kind));
}

// The geometry must be a collection: whatever is not a Profile is read as a subdivided geometry
// without testing the pointer. The reference points into g, so it must not outlive g.
const std::vector<BufferedGeometry>& parts(const BufferedGeometry& g) {
    if (const auto* p = g.get_if<GeometryKind::Profile>()) return p->parts;
    return g.get_if<GeometryKind::SubdividedGeometry>()->parts;
}

std::vector<std::string> names(const BufferedGeometry& g) {
    std::vector<std::string> out;
    for (const auto& p : parts(g)) out.push_back(p.metadata().name);
    return out;
}

// One collection with a part of each situation: kinds "A", "B", "a" (case),
// "A " (blank), no kind, a non-text kind.
BufferedGeometry sample(GeometryKind k = GeometryKind::SubdividedGeometry) {
    // The order of these parts is the order in which the tests list the names kept, so a new part
    // here changes the expected lists in the table.
    std::vector<BufferedGeometry> ps;
    ps.push_back(points("a", std::string("A")));
    ps.push_back(points("b", std::string("B")));
    ps.push_back(points("lower", std::string("a")));
    ps.push_back(points("blank", std::string("A ")));
    ps.push_back(points("none"));
    ps.push_back(points("int", std::int64_t{7}));
    return collection("top", std::move(ps), std::string("B"), k);
}

TEST(PartFilter, FilterIsBuiltOnlyWhenTheOptionsAskForOne) {
    // A missing include list together with an empty exclude list asks for nothing and gives no
    // filter. An include list that is present but empty is a request of its own and does give one.
    EXPECT_FALSE(make_filter(std::nullopt, {}).has_value());
    EXPECT_TRUE(make_filter(Kinds{}, {}).has_value());
    EXPECT_TRUE(make_filter(std::nullopt, Kinds{"B"}).has_value());
    auto f = make_filter(Kinds{"A"}, Kinds{"B"});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->excluded, Kinds{"B"});
    EXPECT_EQ(f->included, Kinds{"A"});
}

TEST(PartFilter, IncludeAndExcludeTable) {
    struct Case {
        const char* what;
        std::optional<Kinds> include;
        Kinds exclude;
        std::vector<std::string> kept;
    };
    // Exclusion wins over inclusion: with include A and B and exclude A, part "a" goes and "b"
    // stays. Parts without a text kind stay in every row, so the integer kind 7 counts as no kind.
    const std::vector<Case> cases = {
        {"include A: A and kind-less parts stay, exact bytes", Kinds{"A"}, {}, {"a", "none", "int"}},
        {"exclude B only", std::nullopt, {"B"}, {"a", "lower", "blank", "none", "int"}},
        {"both include and exclude A: dropped", Kinds{"A", "B"}, {"A"}, {"b", "none", "int"}},
        {"include present but empty: only kind-less parts", Kinds{}, {}, {"none", "int"}},
        {"exclude a kind nobody has", std::nullopt, {"C"}, {"a", "b", "lower", "blank", "none", "int"}},
    };
    for (const auto& c : cases) {
        for (auto k : {GeometryKind::SubdividedGeometry, GeometryKind::Profile}) {
            auto filter = make_filter(c.include, c.exclude);
            ASSERT_TRUE(filter) << c.what;
            // retain_parts works in place, so each round needs a fresh sample.
            auto g = sample(k);
            retain_parts(g, *filter);
            EXPECT_EQ(names(g), c.kept) << c.what;
            // The collection's own kind ("B") is never tested.
            EXPECT_EQ(g.metadata().name, "top") << c.what;
        }
    }
}

TEST(PartFilter, NestedCollectionsStayOrGoByTheirOwnKindThenAreFilteredInside) {
    std::vector<BufferedGeometry> inner_kept;
    inner_kept.push_back(points("in_a", std::string("A")));
    inner_kept.push_back(points("in_b", std::string("B")));
    std::vector<BufferedGeometry> inner_dropped;
    inner_dropped.push_back(points("never", std::string("A")));
    std::vector<BufferedGeometry> top;
    top.push_back(collection("keep_me", std::move(inner_kept), std::string("A")));
    // Its inner part has kind "A" and would pass the filter, but the collection's own "B" removes
    // the whole branch first.
    top.push_back(collection("drop_me", std::move(inner_dropped), std::string("B")));
    top.push_back(collection("kindless", {}, std::nullopt, GeometryKind::Profile));
    auto g = collection("top", std::move(top));

    // The filter reaches the second level too: "in_b" leaves "keep_me", while the empty Profile
    // without a kind stays although it has no parts.
    retain_parts(g, *make_filter(std::nullopt, {"B"}));
    EXPECT_EQ(names(g), (std::vector<std::string>{"keep_me", "kindless"}));
    EXPECT_EQ(names(parts(g)[0]), std::vector<std::string>{"in_a"});
    EXPECT_TRUE(parts(parts(g)[1]).empty());
}

TEST(PartFilter, EveryPartDroppedKeepsTheCollectionWithNoParts) {
    auto g = sample();
    // A bare predicate can stand in for a filter. This one refuses everything, so even the parts
    // without a kind go, which a kind filter would keep.
    retain_parts(g, PartPredicate([](const BufferedGeometry&) { return false; }));
    EXPECT_TRUE(parts(g).empty());
    EXPECT_EQ(g.kind(), GeometryKind::SubdividedGeometry);
    EXPECT_EQ(g.metadata().name, "top");
}

TEST(PartFilter, NonCollectionsPassUnchangedWhateverTheirKind) {
    auto g = points("p", std::string("B"));
    g.get_if<GeometryKind::PointSet>()->points.push_back({1, 2, 3});
    // Both the empty include list and the excluded "B" would drop this point set if it were a
    // part. As the top geometry it is not tested, and its one point is still there.
    retain_parts(g, *make_filter(Kinds{}, {"B"}));
    EXPECT_EQ(g.kind(), GeometryKind::PointSet);
    EXPECT_EQ(g.get_if<GeometryKind::PointSet>()->points.size(), 1u);
}

TEST(PartFilter, DeepNestingNeedsNoDeepStack) {
    // 200,000 levels: a recursive walk would run out of stack here.
    constexpr int kDepth = 200000;
    auto g = points("leaf", std::string("B"));
    for (int i = 0; i < kDepth; ++i) {
        std::vector<BufferedGeometry> one;
        one.push_back(std::move(g));
        // g was moved into the vector just before and gets a new value here, so each round wraps
        // the earlier chain in one more collection.
        g = collection("level", std::move(one));
    }
    retain_parts(g, *make_filter(std::nullopt, {"B"}));
    const BufferedGeometry* at = &g;
    int depth = 0;
    while (!parts(*at).empty()) {
        at = &parts(*at).front();
        ++depth;
        if (at->kind() != GeometryKind::SubdividedGeometry) break;
    }
    // The leaf of kind "B" is removed from the innermost collection, which ends the walk there.
    // From the outermost of 200,000 collections it takes 199,999 steps to reach it; a leaf still
    // in place would make it 200,000.
    EXPECT_EQ(depth, kDepth - 1);
}

} // namespace
} // namespace part_filter_test
