// The trace of the geometry operations: each opens one span of its own,
// with its fields, however many values it copies or filters inside.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometry/buffered_geometry.hpp"
#include "tev_geometry/color.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_helper/log.hpp"

namespace trace_spans_test {
namespace {

using namespace tev_geometry;
namespace bg = tev_geometry::buffered_geometry;
namespace log = tev_helper::log;

// A value the column refuses fails the running test here, before a shorter column can confuse a
// later check.
Property ints(const char* name, MeshPropertyAlignment a, std::vector<std::int64_t> values) {
    RawProperty raw = RawProperty::new_empty(PropertyType::Integer, name);
    for (auto v : values) EXPECT_TRUE(raw.push_value(PropertyValue::of<PropertyType::Integer>(v)));
    return Property{std::move(raw), a};
}

// Two tetrahedra sharing a face, with a value per point and per tetrahedron.
TetraMesh two_tetrahedra() {
    // The shared face is 0, 1, 2, listed in opposite order by the two tetrahedra, with point 3
    // above it and point 4 below. Five vertex values and two primitive values match the five
    // points and two tetrahedra.
    return bg::mesh::from_segments(
        CommonData{"solid",
                   {ints("v", MeshPropertyAlignment::Vertex, {1, 2, 3, 4, 5}),
                    ints("t", MeshPropertyAlignment::Primitive, {10, 20})},
                   Point{}, {}, false},
        std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -1}},
        std::vector<Tetrahedron>{Tetrahedron{{0, 1, 2, 3}}, Tetrahedron{{0, 2, 1, 4}}});
}

// Two by two by three nodes (two cells), one value per cell.
BufferedSGrid two_cells() {
    // x runs fastest, then y, then z, so node (x, y, z) sits at x + 2y + 4z, twelve nodes in all.
    std::vector<Point> pts;
    for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) pts.push_back(Point{x * 1.0, y * 1.0, z * 1.0});
    // The bounds count nodes: 2 by 2 by 3 nodes enclose 1 · 1 · 2 = 2 cells, which is why the
    // column has two values and the grid is declared with cell alignment.
    auto g = BufferedSGrid::create(CommonData{"grid", {ints("c", MeshPropertyAlignment::Primitive, {7, 8})}, {}, {}, false},
                                   GridBound{{0, 0, 0}, {2, 2, 3}}, std::move(pts), std::nullopt, false,
                                   BufferedSplitNodes{}, {}, GridPropertyAlignment::Cell);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so needs a void function.
    EXPECT_TRUE(g.has_value());
    return std::move(*g);
}

// 3 · 2 · 1 = 6 nodes, hence six elevations and six values in each column. There are two columns
// so that a span per column can be told from a span per grid.
BufferedVoxet elevation_grid() {
    ElevationValues z;
    for (double v : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) z.push(v);
    return BufferedVoxet::create("dem", Point{}, GridBound{{0, 0, 0}, {3, 2, 1}},
                                 GridOrientation{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}},
                                 {ints("a", MeshPropertyAlignment::Vertex, {1, 2, 3, 4, 5, 6}),
                                  ints("b", MeshPropertyAlignment::Vertex, {1, 2, 3, 4, 5, 6})},
                                 {}, false, std::nullopt, std::move(z));
}

// Eight nodes without properties or elevations, which is enough for slicing with and without a
// colour map.
BufferedVoxet voxet() {
    return BufferedVoxet::create("vox", Point{}, GridBound{{0, 0, 0}, {2, 2, 2}},
                                 GridOrientation{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, {}, {}, false,
                                 std::nullopt, std::nullopt);
}

// The segments form one line from point 0 to point 4 but are listed out of order, so chaining has
// to rearrange them.
LineMesh valued_lines() {
    return LineMesh::from_parts(CommonData{"lines", {ints("v", MeshPropertyAlignment::Vertex, {1, 2, 3, 4, 5})}, {}, {}, false},
                                {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}},
                                {LineSegment{{2, 3}}, LineSegment{{0, 1}}, LineSegment{{1, 2}}, LineSegment{{3, 4}}});
}

// "level target name field=value ... [under parent/...]" of every opened span.
std::vector<std::string> opened(const std::function<void()>& run) {
    // Captures from the lowest level up, so an extra span at a finer level than INFO is seen as
    // well.
    auto sink = std::make_shared<log::CaptureSink>(log::Level::Trace);
    // The sink is global; the one found here is put back after the run, so the capture holds just
    // what run() opened.
    auto previous = log::set_sink(sink);
    run();
    log::set_sink(previous);
    std::vector<std::string> out;
    for (const auto& s : sink->opened_spans()) {
        std::string line = std::string(log::level_name(s.level)) + " " + s.target + " " + s.name;
        for (const auto& f : s.fields) line += " " + f.name + "=" + f.value;
        // A span opened inside another has its parents appended. None of the expected lines below
        // contains "under", so a nested span fails the comparison even if its name is right.
        if (!s.parents.empty()) {
            line += " under";
            for (const auto& p : s.parents) line += " " + p;
        }
        out.push_back(line);
    }
    return out;
}

TEST(TraceSpans, OneSpanPerOperation) {
    // Kept in a variable because the slices case needs the same map twice: for the call, and for
    // the debug text expected in the span's field.
    const Colormap colormap = Colormap::default_scene("depth");
    // spans is the complete list in opening order; an empty list demands that nothing is opened.
    struct Case {
        const char* what;
        std::function<void()> run;
        std::vector<std::string> spans;
    };
    const std::string mesh = "tev_geometry::buffered_geometry::mesh";
    const std::string property = "tev_geometry::buffered_geometry::property";
    const Case cases[] = {
        {"hull with values",
         [] { EXPECT_TRUE(bg::mesh::extract_hull_surface(two_tetrahedra(), true, true)); },
         {"INFO " + mesh + " extract_hull_surface dedup_points=true with_props=true"}},
        {"hull without dedup or values",
         [] { EXPECT_TRUE(bg::mesh::extract_hull_surface(two_tetrahedra(), false, false)); },
         {"INFO " + mesh + " extract_hull_surface dedup_points=false with_props=false"}},
        {"solid of a grid with cell values",
         [] { EXPECT_TRUE(bg::s_grid::convert_to_solid(two_cells(), true, true)); },
         {"INFO tev_geometry::buffered_geometry::s_grid convert_to_solid"}},
        {"TIN of an elevation grid: one filter per column",
         [] { EXPECT_TRUE(bg::convert_to_tin(elevation_grid())); },
         {"INFO " + property + " filter", "INFO " + property + " filter"}},
        {"grid slices with a colour map",
         [&] { EXPECT_TRUE(bg::grid_slices::convert_to_meshes(voxet(), &colormap)); },
         {"INFO tev_geometry::buffered_geometry::grid_slices convert_to_meshes colormap=" + colormap.debug()}},
        {"grid slices without one",
         [] { EXPECT_TRUE(bg::grid_slices::convert_to_meshes(voxet())); },
         {"INFO tev_geometry::buffered_geometry::grid_slices convert_to_meshes colormap=None"}},
        {"polylines with point values",
         [] { EXPECT_TRUE(bg::mesh::multiline_to_polylines(valued_lines())); },
         {"INFO " + mesh + " multiline_to_polylines"}},
        {"one value copied",
         [] {
             // The target starts as an empty column of the same name and type, so the single copy
             // succeeds and leaves one span.
             const Property from = ints("v", MeshPropertyAlignment::Vertex, {1, 2});
             Property to = ints("v", MeshPropertyAlignment::Vertex, {});
             EXPECT_TRUE(copy_value_to_other(from, 1, to));
         },
         {"INFO " + property + " copy_value_to_other"}},
        {"chaining alone opens none",
         [] {
             // Calls the chaining step on its own, so a span added to it would show here directly.
             LineMesh lines = valued_lines();
             bg::mesh::connect_line_segments(lines);
         },
         {}},
    };
    // Comparing whole vectors checks number, order and text together; the case's description is
    // printed on a mismatch.
    for (const auto& c : cases) EXPECT_EQ(opened(c.run), c.spans) << c.what;
}

// A span of an operation encloses the events raised inside it.
TEST(TraceSpans, WarningOfAFailedCopyBelongsToItsSpan) {
    auto sink = std::make_shared<log::CaptureSink>(log::Level::Trace);
    auto previous = log::set_sink(sink);
    const Property from = ints("v", MeshPropertyAlignment::Vertex, {1});
    // Name and alignment match the source and row 0 exists, so the differing type, Float64 against
    // Integer, is what makes the copy fail.
    RawProperty floats = RawProperty::new_empty(PropertyType::Float64, "v");
    Property to{std::move(floats), MeshPropertyAlignment::Vertex};
    EXPECT_FALSE(copy_value_to_other(from, 0, to));
    // Put back before the ASSERT below, which would leave the function early.
    log::set_sink(previous);
    ASSERT_EQ(sink->lines(log::Level::Warn).size(), 1u);
    // Reads the spans around the last event raised. The list holds this one name, so the warning
    // was logged while the operation's span was open and no other enclosed it.
    EXPECT_EQ(sink->event_spans().back(), std::vector<std::string>{"copy_value_to_other"});
}

} // namespace
} // namespace trace_spans_test
