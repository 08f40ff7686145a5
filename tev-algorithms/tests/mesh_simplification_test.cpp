/*
 * Runs the mesh simplification on synthetic surfaces and checks sizes, geometry, property columns,
 * error values and messages. Grids, discs and spheres built in code go through run, which chains
 * prepare, simplify_mesh and into_mesh; some tests call these steps directly to look at the state
 * between them. The grid's vid and tid columns hold input row numbers, so a surviving row can be
 * traced back to the vertex or triangle it came from. The last test compares digests of results
 * with stored values, so even a change in the lowest bit of a coordinate shows.
 */
#include <tev_algorithms/mesh_simplification.hpp>

#include <cmath>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <tev_helper/log.hpp>

namespace {

using namespace tev_algorithms::mesh_simplification;
using tev_geometry::Property;
using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;
using tev_geometry::RawProperty;
using tev_geometry::TinMesh;
using tev_geometry::Triangle;

// An n x n grid of points over [0, 1]², z = height(x, y), two triangles per
// cell, with a vertex column "vid" and a triangle column "tid" holding the
// input row numbers.
template <typename F>
TinMesh grid(int n, F height) {
    // n must be at least 2, since the coordinates divide by n - 1. The triangle count is 2(n -
    // 1)²: n = 21 gives 441 points and 800 triangles. The vid column is pushed before tid, and
    // tests below rely on that order when they use properties[0] and properties[1].
    std::vector<Point> points;
    std::vector<Triangle> triangles;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const double x = i / double(n - 1), y = j / double(n - 1);
            points.push_back(Point{x, y, height(x, y)});
        }
    }
    for (int j = 0; j + 1 < n; ++j) {
        for (int i = 0; i + 1 < n; ++i) {
            // The corners of one cell, with c and d one row further in y. For n = 3, j = 1, i = 0
            // they are 3, 4, 6 and 7. Both triangles share the diagonal a-d and run
            // counter-clockwise seen from above.
            const std::uint64_t a = j * n + i, b = a + 1, c = a + n, d = c + 1;
            triangles.push_back(Triangle{{a, b, d}});
            triangles.push_back(Triangle{{a, d, c}});
        }
    }
    tev_geometry::CommonData meta;
    meta.name = "surface";
    meta.origin = Point{1, 2, 3};
    Property vid = Property::vertex(RawProperty::new_empty(PropertyType::Integer, "vid"));
    for (std::size_t k = 0; k < points.size(); ++k) {
        EXPECT_TRUE(vid.raw.push_value(PropertyValue::of<PropertyType::Integer>(std::int64_t(k))));
    }
    Property tid = Property::primitive(RawProperty::new_empty(PropertyType::Integer, "tid"));
    for (std::size_t k = 0; k < triangles.size(); ++k) {
        EXPECT_TRUE(tid.raw.push_value(PropertyValue::of<PropertyType::Integer>(std::int64_t(k))));
    }
    meta.properties.push_back(std::move(vid));
    meta.properties.push_back(std::move(tid));
    return TinMesh::from_parts(std::move(meta), std::move(points), std::move(triangles));
}

// The row must hold an integer: std::get throws for a column of another type, and the dereference
// needs a value to be present.
std::int64_t int_at(const Property& p, std::size_t row) {
    return *std::get<std::optional<std::int64_t>>(tev_geometry::value_at(p, row).value);
}

// The result refers into m, so the mesh has to outlive it. A missing column throws instead of
// returning, as there is nothing to refer to.
const Property& column(const TinMesh& m, const std::string& name) {
    for (const auto& p : m.metadata.properties) {
        if (p.name() == name) return p;
    }
    throw std::runtime_error("no column " + name);
}

// The mesh is a by-value parameter, so tests can pass a const mesh and still compare the result
// with it afterwards.
TinMesh run(TinMesh mesh, std::uint64_t target, ErrorOption option, bool preserve_border, double* max_error = nullptr) {
    auto state = prepare(std::move(mesh), preserve_border);
    EXPECT_TRUE(state) << state.error().message();
    simplify_mesh(*state, target, option);
    // Read before into_mesh, which is handed the state by move.
    if (max_error) *max_error = state->max_error;
    return into_mesh(std::move(*state));
}

// Checks that hold for every result: indices in range, every point used,
// columns as long as their lists, column values distinct input rows.
void expect_consistent(const TinMesh& in, const TinMesh& out, const char* name) {
    std::vector<bool> used(out.points.size(), false);
    for (const auto& t : out.primitives) {
        for (auto v : t.vertices) {
            // This has to stop on failure, because v indexes used on the next line. An ASSERT
            // leaves only this helper; the calling test carries on.
            ASSERT_LT(v, out.points.size()) << name;
            used[v] = true;
        }
    }
    for (std::size_t v = 0; v < used.size(); ++v) EXPECT_TRUE(used[v]) << name << ": point " << v << " unused";
    const auto& vid = column(out, "vid");
    const auto& tid = column(out, "tid");
    ASSERT_EQ(vid.len(), out.points.size()) << name;
    ASSERT_EQ(tid.len(), out.primitives.size()) << name;
    std::set<std::int64_t> vids, tids;
    for (std::size_t k = 0; k < vid.len(); ++k) {
        // insert returns false for a value already in the set, so an input row that was carried to
        // two output rows fails. A negative value becomes a huge size_t and fails the range check.
        const auto v = int_at(vid, k);
        EXPECT_LT(std::size_t(v), in.points.size()) << name;
        EXPECT_TRUE(vids.insert(v).second) << name << ": input vertex " << v << " twice";
    }
    for (std::size_t k = 0; k < tid.len(); ++k) {
        const auto t = int_at(tid, k);
        EXPECT_LT(std::size_t(t), in.primitives.size()) << name;
        EXPECT_TRUE(tids.insert(t).second) << name << ": input triangle " << t << " twice";
    }
    EXPECT_EQ(out.metadata.name, in.metadata.name);
    EXPECT_EQ(out.metadata.origin, in.metadata.origin);
}

double flat(double, double) { return 0.0; }
// Lowest at the centre with 0 and highest at the corners of the unit square with 0.5, so it is
// curved everywhere and has no flat part to simplify for free.
double bowl(double x, double y) { return (x - 0.5) * (x - 0.5) + (y - 0.5) * (y - 0.5); }
double waves(double x, double y) { return 0.05 * std::sin(9 * x) * std::cos(7 * y); }

TEST(MeshSimplification, ReducesAndKeepsColumns) {
    const struct {
        const char* name;
        double (*height)(double, double);
        std::uint64_t target;
        ErrorOption option;
        bool preserve_border;
        bool reduces;
    } cases[] = {
        {"flat, aggressive", flat, 100, ErrorOption::aggressiveness(4.0), false, true},
        {"flat, border kept", flat, 100, ErrorOption::aggressiveness(10.0), true, true},
        {"flat, lossless", flat, 10, ErrorOption::lossless(), false, true},
        {"waves, aggressive", waves, 300, ErrorOption::aggressiveness(4.0), false, true},
        {"waves, border kept", waves, 300, ErrorOption::aggressiveness(10.0), true, true},
        // Costs are never below zero, so a zero threshold collapses nothing.
        {"bowl, zero threshold", bowl, 10, ErrorOption::threshold(0.0), false, false},
        {"bowl, threshold", bowl, 10, ErrorOption::threshold(1e-4), false, true},
    };
    for (const auto& c : cases) {
        const TinMesh in = grid(21, c.height);
        // Starts at a value that no result may have, so the check for max_error >= 0 below also
        // shows that run wrote it.
        double max_error = -1;
        const TinMesh out = run(in, c.target, c.option, c.preserve_border, &max_error);
        expect_consistent(in, out, c.name);
        if (c.reduces) {
            EXPECT_LT(out.primitives.size(), in.primitives.size()) << c.name;
        } else {
            EXPECT_EQ(out.primitives.size(), in.primitives.size()) << c.name;
            EXPECT_EQ(max_error, 0.0) << c.name;
        }
        EXPECT_TRUE(std::isfinite(max_error) && max_error >= 0.0) << c.name << ": " << max_error;
        const auto& vid = column(out, "vid");
        if (c.preserve_border) {
            // Border vertices never move: every input border point is there,
            // with its own row.
            std::map<std::int64_t, Point> by_row;
            for (std::size_t k = 0; k < out.points.size(); ++k) by_row[int_at(vid, k)] = out.points[k];
            for (std::size_t k = 0; k < in.points.size(); ++k) {
                const Point& p = in.points[k];
                // Exact comparison works because the outermost coordinates are 0 / 20 and 20 / 20,
                // which are exactly 0 and 1. The 21 x 21 grid has 80 such points.
                const bool border = p.x == 0.0 || p.x == 1.0 || p.y == 0.0 || p.y == 1.0;
                if (!border) continue;
                // Checked first because operator[] on the next line would insert a default point
                // for a missing row.
                ASSERT_TRUE(by_row.contains(std::int64_t(k))) << c.name << ": border point " << k << " lost";
                EXPECT_EQ(by_row[std::int64_t(k)], p) << c.name;
            }
        }
    }
}

// The grid of `grid`, cut to the points within radius 0.45 of the centre
// with a wavy rim: an open border all round. No columns.
template <typename F>
TinMesh disc(int n, F height) {
    std::vector<Point> points;
    std::vector<Triangle> triangles;
    // Maps a grid position to its place in points, which is shorter than the grid because
    // positions outside the rim are skipped. UINT64_MAX marks a skipped position and can't clash
    // with a real index.
    std::vector<std::uint64_t> index(std::size_t(n) * n, UINT64_MAX);
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const double x = i / double(n - 1), y = j / double(n - 1);
            const double r = std::hypot(x - 0.5, y - 0.5);
            // The rim radius swings between 0.42 and 0.48 in twelve waves around the centre. It
            // stays below 0.5, so the edge of the disc never reaches the straight sides of the
            // unit square.
            if (r > 0.45 + 0.03 * std::sin(12.0 * std::atan2(y - 0.5, x - 0.5))) continue;
            index[std::size_t(j) * n + i] = points.size();
            points.push_back(Point{x, y, height(x, y)});
        }
    }
    for (int j = 0; j + 1 < n; ++j) {
        for (int i = 0; i + 1 < n; ++i) {
            const auto a = index[std::size_t(j) * n + i], b = index[std::size_t(j) * n + i + 1];
            const auto c = index[std::size_t(j + 1) * n + i], d = index[std::size_t(j + 1) * n + i + 1];
            // A cell needs all four corners. Those cut by the rim are left out whole, which makes
            // the border a staircase of cell edges.
            if (a == UINT64_MAX || b == UINT64_MAX || c == UINT64_MAX || d == UINT64_MAX) continue;
            triangles.push_back(Triangle{{a, b, d}});
            triangles.push_back(Triangle{{a, d, c}});
        }
    }
    return TinMesh::from_parts({}, std::move(points), std::move(triangles));
}

// A closed UV sphere of radius 1 around the origin: `rings` latitude bands,
// `segments` longitudes, one vertex at each pole.
TinMesh sphere(int rings, int segments) {
    // There are 2 + (rings - 1) * segments points and 2 * segments * (rings - 1) triangles: 12
    // rings and 24 segments give 266 and 528.
    const double pi = std::acos(-1.0);
    std::vector<Point> points{{0, 0, 1}};
    for (int j = 1; j < rings; ++j) {
        const double theta = pi * j / rings;
        for (int i = 0; i < segments; ++i) {
            const double phi = 2 * pi * i / segments;
            points.push_back(Point{std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)});
        }
    }
    const std::uint64_t south = points.size();
    points.push_back(Point{0, 0, -1});
    // Index of longitude i on ring j, where j runs from 1 to rings - 1 and index 0 is the north
    // pole. The modulo joins the last longitude to the first: with 24 segments at(1, 24) is 1
    // again, so the seam has no doubled points and the surface is closed.
    auto at = [&](int j, int i) { return std::uint64_t(1 + (j - 1) * segments + (i % segments)); };
    std::vector<Triangle> triangles;
    // Each longitude step adds one triangle at either pole and two for each band between them, all
    // wound counter-clockwise as seen from outside.
    for (int i = 0; i < segments; ++i) {
        triangles.push_back(Triangle{{0, at(1, i), at(1, i + 1)}});
        for (int j = 1; j + 1 < rings; ++j) {
            triangles.push_back(Triangle{{at(j, i), at(j + 1, i), at(j + 1, i + 1)}});
            triangles.push_back(Triangle{{at(j, i), at(j + 1, i + 1), at(j, i + 1)}});
        }
        triangles.push_back(Triangle{{at(rings - 1, i), south, at(rings - 1, i + 1)}});
    }
    return TinMesh::from_parts({}, std::move(points), std::move(triangles));
}

// The result lands near the asked count: a pass that would run far past
// the target (every edge of a fine mesh is cheap in the first pass) ends
// at the target instead.
TEST(MeshSimplification, LandsNearTheTarget) {
    const struct {
        const char* name;
        TinMesh mesh;
        double percent;
        ErrorOption option;
        bool preserve_border;
    } cases[] = {
        {"height field 50 %", grid(121, waves), 50, ErrorOption::aggressiveness(7.0), false},
        {"height field 10 %", grid(121, waves), 10, ErrorOption::aggressiveness(7.0), false},
        {"height field 50 %, border kept", grid(121, waves), 50, ErrorOption::aggressiveness(10.0), true},
        {"height field 2 %", grid(121, waves), 2, ErrorOption::aggressiveness(4.0), false},
        {"disc 50 %", disc(121, waves), 50, ErrorOption::aggressiveness(7.0), false},
        {"disc 10 %, border kept", disc(121, waves), 10, ErrorOption::aggressiveness(7.0), true},
        {"flat, lossless 25 %", grid(61, flat), 25, ErrorOption::lossless(), false},
    };
    for (const auto& c : cases) {
        // The 121 x 121 grid has 28800 triangles, so 50 % asks for 14400 and 2 % for 576. The cast
        // drops any fraction.
        const auto target = std::uint64_t(double(c.mesh.primitives.size()) * c.percent / 100.0);
        const TinMesh out = run(c.mesh, target, c.option, c.preserve_border);
        const double got = double(out.primitives.size());
        // For a target of 14400 the count may lie between 13680 and 14690. The added 2 gives small
        // targets some room, where 2 % is less than a few triangles.
        EXPECT_LE(got, 1.02 * double(target) + 2) << c.name << ": " << got << " for " << target;
        EXPECT_GE(got, 0.95 * double(target)) << c.name << ": " << got << " for " << target;
    }
}

// The lossless rule removes only what does not change the shape: nothing
// on a sphere, and on a bowl with a flat floor only floor triangles, with
// every remaining point still on the surface.
TEST(MeshSimplification, LosslessKeepsCurvedSurfaces) {
    for (const auto& [rings, segments] : {std::pair{12, 24}, std::pair{40, 80}}) {
        const TinMesh in = sphere(rings, segments);
        double max_error = -1;
        // A target of 0 can't be what ends the run here, so the lossless rule alone has to hold
        // back every collapse.
        const TinMesh out = run(in, 0, ErrorOption::lossless(), false, &max_error);
        EXPECT_EQ(out.primitives.size(), in.primitives.size()) << rings << "x" << segments;
        EXPECT_EQ(out.points.size(), in.points.size()) << rings << "x" << segments;
        EXPECT_EQ(max_error, 0.0);
        // Comparing position by position also demands that the points keep their order.
        for (std::size_t k = 0; k < out.points.size(); ++k) EXPECT_EQ(out.points[k], in.points[k]) << k;
    }
    auto floored = [](double x, double y) {
        const double r = std::hypot(x - 0.5, y - 0.5);
        // The height and its slope are both 0 at radius 0.25, so floor and wall meet without a
        // crease. This is a harder case than a sharp edge, since the first wall points rise very
        // little above the floor.
        return r < 0.25 ? 0.0 : (r - 0.25) * (r - 0.25);
    };
    const TinMesh in = grid(41, floored);
    const TinMesh out = run(in, 0, ErrorOption::lossless(), false);
    EXPECT_LT(out.primitives.size(), in.primitives.size());
    expect_consistent(in, out, "floored bowl");
    const auto& vid = column(out, "vid");
    for (std::size_t k = 0; k < out.points.size(); ++k) {
        const Point& p = out.points[k];
        // The vid value leads from the output point back to its input point, as output positions
        // shift once points are removed.
        const Point& was = in.points[std::size_t(int_at(vid, k))];
        EXPECT_NEAR(p.z, floored(p.x, p.y), 1e-12) << "point " << k;
        // Off the floor every vertex stays where it was.
        if (was.z > 0.0) {
            EXPECT_EQ(p, was) << "point " << k;
        }
    }
}

TEST(MeshSimplification, TargetNotAboveCountLeavesTheMeshAlone) {
    auto sink = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Info);
    // The sink is global to the process, so the earlier one is kept and put back before the
    // checks.
    auto previous = tev_helper::log::set_sink(sink);
    const TinMesh in = grid(4, waves);
    double max_error = -1;
    // The 4 x 4 grid has 18 triangles and the target is the same 18, the highest target that still
    // counts as a request for fewer or equal.
    const TinMesh out = run(in, in.primitives.size(), ErrorOption::aggressiveness(4.0), false, &max_error);
    tev_helper::log::set_sink(previous);
    EXPECT_EQ(out.points.get(), in.points.get());
    EXPECT_EQ(out.primitives.get(), in.primitives.get());
    EXPECT_EQ(max_error, 0.0);
    expect_consistent(in, out, "untouched");
    // With nothing to do, no result line may be logged either.
    for (const auto& line : sink->lines()) EXPECT_EQ(line.find("Final result"), std::string::npos) << line;
}

TEST(MeshSimplification, ZeroAreaTrianglesAreDroppedNotFatal) {
    auto sink = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Debug);
    auto previous = tev_helper::log::set_sink(sink);
    TinMesh in = grid(8, flat);
    // Two slivers on existing points (collinear, and one repeating a corner).
    auto points = in.points.get();
    auto triangles = in.primitives.get();
    // The 8 x 8 grid has 98 triangles, so these two become rows 98 and 99. Points 0, 1 and 2 lie
    // side by side in the first grid row, which gives the first one no area.
    triangles.push_back(Triangle{{0, 1, 2}});
    triangles.push_back(Triangle{{5, 5, 9}});
    auto& tid = in.metadata.properties[1];
    for (int k = 0; k < 2; ++k) {
        // The tid column must grow with the list, because prepare rejects a mesh whose columns
        // don't match in length. The pushed values are 98 and 99, continuing the row numbers.
        ASSERT_TRUE(tid.raw.push_value(PropertyValue::of<PropertyType::Integer>(std::int64_t(triangles.size() - 2 + k))));
    }
    // A point no triangle uses goes away with its row.
    points.push_back(Point{5, 5, 5});
    auto& vid = in.metadata.properties[0];
    ASSERT_TRUE(vid.raw.push_value(PropertyValue::of<PropertyType::Integer>(std::int64_t(points.size() - 1))));
    TinMesh with_slivers = TinMesh::from_parts(in.metadata, points, triangles);
    auto state = prepare(with_slivers, false);
    tev_helper::log::set_sink(previous);
    ASSERT_TRUE(state) << state.error().message();
    // Both slivers must be gone after prepare, before any collapse has run.
    EXPECT_EQ(state->triangles.size(), triangles.size() - 2);
    bool counted = false;
    for (const auto& e : sink->events()) {
        // Looks for an event that has a field named count with the text 2, whatever its message,
        // so rewording the log line doesn't break the test.
        for (const auto& f : e.fields) counted |= f.name == "count" && f.value == "2";
    }
    EXPECT_TRUE(counted);
    simplify_mesh(*state, 20, ErrorOption::aggressiveness(4.0));
    EXPECT_TRUE(std::isfinite(state->max_error) && state->max_error >= 0.0);
    const TinMesh out = into_mesh(std::move(*state));
    expect_consistent(with_slivers, out, "slivers");
    const auto& out_tid = column(out, "tid");
    // Rows 98 and 99 belonged to the slivers, so no output triangle may carry them. The loop after
    // this does the same for row 64, the unused point.
    for (std::size_t k = 0; k < out_tid.len(); ++k) EXPECT_LT(std::size_t(int_at(out_tid, k)), triangles.size() - 2);
    const auto& out_vid = column(out, "vid");
    for (std::size_t k = 0; k < out_vid.len(); ++k) EXPECT_NE(std::size_t(int_at(out_vid, k)), points.size() - 1);
}

TEST(MeshSimplification, RejectsBadInput) {
    const TinMesh good = grid(3, flat);
    {
        auto triangles = good.primitives.get();
        triangles.push_back(Triangle{{0, 1, 9}});
        // Empty metadata keeps the columns out of this case: the old tid column would have 8 rows
        // for 9 triangles and could cause a different error. The 3 x 3 grid has points 0 to 8, so
        // index 9 is the first one out of range.
        tev_geometry::CommonData meta;
        const auto got = prepare(TinMesh::from_parts(meta, good.points.get(), triangles), false);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "Triangle 8 refers to point 9 of 9");
    }
    {
        tev_geometry::CommonData meta = good.metadata;
        // Only vid is emptied; the geometry and the tid column stay valid, so the row count is the
        // one thing to complain about.
        meta.properties[0] = Property::vertex(RawProperty::new_empty(PropertyType::Integer, "vid"));
        const auto got = prepare(TinMesh::from_parts(meta, good.points.get(), good.primitives.get()), false);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "Property vid has 0 rows for 9 points");
    }
}

TEST(MeshSimplification, ErrorRules) {
    const struct {
        ErrorOption option;
        const char* text;
        double pass0, pass2;
    } cases[] = {
        {ErrorOption::aggressiveness(4.0), "Aggressiveness(4.0)", 81e-9, 625e-9},
        {ErrorOption::threshold(0.5), "Threshold(0.5)", 0.5, 0.5},
        {ErrorOption::lossless(), "Lossless", 2.220446049250313e-16, 2.220446049250313e-16},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.option.debug(), c.text);
        EXPECT_DOUBLE_EQ(c.option.threshold_of(0), c.pass0) << c.text;
        EXPECT_DOUBLE_EQ(c.option.threshold_of(2), c.pass2) << c.text;
    }
    const struct {
        int mode;
        bool ok;
        bool reduces;
    } modes[] = {{0, true, true}, {1, true, true}, {2, true, true}, {3, false, false}, {-1, false, false}};
    for (const auto& m : modes) {
        // simplify changes the state, so each mode gets a fresh one with 128 triangles. A refused
        // mode must leave that count as it was.
        auto state = prepare(grid(9, flat), false);
        ASSERT_TRUE(state);
        const auto before = state->triangles.size();
        EXPECT_EQ(bool(simplify(*state, 8, m.mode, 1e-3)), m.ok) << m.mode;
        EXPECT_EQ(state->triangles.size() < before, m.reduces) << m.mode;
    }
}

TEST(MeshSimplification, BorderEdgesAndFixedCorners) {
    // A single triangle: all three corners are border vertices and each
    // belongs to exactly one triangle, so each is fixed.
    TinMesh one = TinMesh::from_parts({}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {Triangle{{0, 1, 2}}});
    auto state = prepare(one, false);
    ASSERT_TRUE(state);
    // A target of 0 and a generous threshold both invite collapses, and the border isn't preserved
    // by option, so only the fixed corners keep the triangle alive.
    simplify_mesh(*state, 0, ErrorOption::threshold(1.0));
    for (std::uint64_t v = 0; v < 3; ++v) {
        EXPECT_TRUE(state->vertices[v].border);
        // The second argument is the other end of an edge; the modulo walks the edges 0-1, 1-2 and
        // 2-0.
        EXPECT_TRUE(is_fixed_border_vertex(*state, v, (v + 1) % 3));
    }
    const auto kept = into_mesh(std::move(*state));
    EXPECT_EQ(kept.primitives.size(), 1U);
    // A vector this short counts as zero and isn't scaled up to unit length, while (0, 3, 4) has
    // length 5 and gives (0, 0.6, 0.8).
    EXPECT_EQ(normalize_or_zero(Vec3{1e-17, 0, 0}), Vec3{});
    EXPECT_EQ(normalize_or_zero(Vec3{0, 3, 4}), (Vec3{0, 0.6, 0.8}));
}


// A digest of everything a result holds: points, triangles, the columns
// and `max_error`, bit for bit.
std::uint64_t digest(const TinMesh& m, double max_error) {
    std::uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        // Each byte is folded in before the multiplication, so the order of bytes matters and
        // swapping two points or triangles changes the digest.
        for (std::size_t k = 0; k < size; ++k) h = (h ^ bytes[k]) * 1099511628211ULL;
    };
    // Raw bytes are hashed, so 0.0 and -0.0 count as different. The name and origin in the
    // metadata aren't part of the digest.
    for (const auto& p : m.points) mix(&p, sizeof(p));
    for (const auto& t : m.primitives) mix(t.vertices.data(), sizeof(t.vertices));
    for (const auto& p : m.metadata.properties) {
        for (std::size_t k = 0; k < p.len(); ++k) {
            const std::int64_t v = int_at(p, k);
            mix(&v, sizeof(v));
        }
    }
    mix(&max_error, sizeof(max_error));
    return h;
}

// The results are pinned bit for bit: the working structure and its loops
// are tuned for speed, and any such change must leave every collapse, its
// order and its placement exactly as they were.
TEST(MeshSimplification, ResultsArePinned) {
    // Gives the disc and the sphere the same vid and tid columns that grid makes itself, so that
    // the digest also covers which input rows survive.
    auto with_columns = [](TinMesh m) {
        Property vid = Property::vertex(RawProperty::new_empty(PropertyType::Integer, "vid"));
        for (std::size_t k = 0; k < m.points.size(); ++k) {
            EXPECT_TRUE(vid.raw.push_value(PropertyValue::of<PropertyType::Integer>(std::int64_t(k))));
        }
        Property tid = Property::primitive(RawProperty::new_empty(PropertyType::Integer, "tid"));
        for (std::size_t k = 0; k < m.primitives.size(); ++k) {
            EXPECT_TRUE(tid.raw.push_value(PropertyValue::of<PropertyType::Integer>(std::int64_t(k))));
        }
        tev_geometry::CommonData meta;
        meta.properties.push_back(std::move(vid));
        meta.properties.push_back(std::move(tid));
        return TinMesh::from_parts(std::move(meta), m.points.get(), m.primitives.get());
    };
    const struct {
        const char* name;
        TinMesh mesh;
        double percent;
        ErrorOption option;
        bool preserve_border;
        std::uint64_t expected;
    } cases[] = {
        {"height field 50 %", grid(121, waves), 50, ErrorOption::aggressiveness(7.0), false, 1839347881107633263ULL},
        {"height field 1 %, border kept", grid(121, waves), 1, ErrorOption::aggressiveness(7.0), true, 6027572335058119700ULL},
        {"height field 5 %, aggressive", grid(121, waves), 5, ErrorOption::aggressiveness(4.0), false, 16093776475640033267ULL},
        {"disc 10 %, border kept", with_columns(disc(121, waves)), 10, ErrorOption::aggressiveness(7.0), true, 5533983781402434406ULL},
        {"disc 1 %", with_columns(disc(121, waves)), 1, ErrorOption::aggressiveness(10.0), false, 16396793906032311300ULL},
        {"bowl, threshold", grid(41, bowl), 0, ErrorOption::threshold(1e-4), false, 7592798055277331452ULL},
        {"flat, lossless", grid(61, flat), 0, ErrorOption::lossless(), false, 2118844985698878746ULL},
        {"sphere 10 %", with_columns(sphere(40, 80)), 10, ErrorOption::aggressiveness(7.0), false, 3739293805688877374ULL},
    };
    for (const auto& c : cases) {
        // A percentage of 0 leaves the error rule as the only limit. At 1 % of 28800 the target is
        // 288, yet 480 kept border points need at least 478 triangles, so that case ends above its
        // target.
        const auto target = std::uint64_t(double(c.mesh.primitives.size()) * c.percent / 100.0);
        double max_error = -1;
        const TinMesh out = run(c.mesh, target, c.option, c.preserve_border, &max_error);
        EXPECT_EQ(digest(out, max_error), c.expected) << c.name << ": " << out.primitives.size() << " triangles";
        // Without columns to carry, the same geometry comes out.
        double bare_error = -1;
        // The same geometry, target and options with empty metadata, so any difference in the
        // outcome must come from carrying the columns.
        const TinMesh bare = run(TinMesh::from_parts({}, c.mesh.points.get(), c.mesh.primitives.get()), target,
                                 c.option, c.preserve_border, &bare_error);
        // The columns are stripped from the first result, because digest would otherwise mix in
        // values that the bare mesh doesn't have.
        const TinMesh out_geometry = TinMesh::from_parts({}, out.points.get(), out.primitives.get());
        EXPECT_EQ(digest(bare, bare_error), digest(out_geometry, max_error)) << c.name;
    }
}

} // namespace
