/*
 * Turns buffered grids into meshes: an elevation grid becomes a triangulated surface, while a grid
 * without elevation becomes three slices, each with a slab, a centre plane and cell grid lines.
 * Both conversions take the grid by value and check the subtraction of its bounds for overflow
 * before using the extents. The surface keeps the grid's properties and attributes, whereas the
 * slice meshes are created with empty ones. Two small helpers compute a cell bounding box and
 * detach region flags.
 */
#include "tev_geometry/buffered_geometry.hpp"

#include <limits>
#include <unordered_map>

#include "tev_geometry/color.hpp"
#include "tev_helper/log.hpp"

namespace tev_geometry::buffered_geometry {
namespace {

// Marks a sample without a vertex; as the largest 64-bit value it cannot clash with a real vertex
// index.
constexpr std::uint64_t kAbsent = std::numeric_limits<std::uint64_t>::max();

} // namespace

// Runs in three passes: make vertices for the samples that are present, reduce the properties to
// those samples, then join neighbouring vertices into triangles.
tev_helper::Result<BufferedGeometry> convert_to_tin(BufferedVoxet grid) {
    if (!grid.elevation) return tev_helper::fail("Cannot convert voxet to TIN: No elevation data present.");
    const ElevationValues elevation = std::move(*grid.elevation);
    grid.elevation.reset();

    std::int64_t width = 0;
    std::int64_t length = 0;
    const bool bounds_overflow = __builtin_sub_overflow(grid.bounds.upper.x, grid.bounds.lower.x, &width) ||
                                 __builtin_sub_overflow(grid.bounds.upper.y, grid.bounds.lower.y, &length);
    // At least two samples are needed each way, because triangles span neighbouring samples.
    // Rejecting negative extents here also makes the unsigned casts below exact.
    if (bounds_overflow || width <= 1 || length <= 1) {
        return tev_helper::fail("Cannot convert an elevation grid with zero width or length to a mesh.");
    }
    const auto w = static_cast<std::uint64_t>(width);
    const auto l = static_cast<std::uint64_t>(length);
    std::uint64_t count = 0;
    // The missing flags may be longer than the values but not shorter, since they are read for
    // each sample index below count.
    if (__builtin_mul_overflow(w, l, &count) || elevation.values.size() != count ||
        elevation.missing.size() < elevation.values.size()) {
        return tev_helper::fail("Elevation data does not correspond to grid size.");
    }

    // A vertex at each sample, the centre of its cell: the lower bound counts.
    const Point& origin = grid.metadata.origin;
    std::vector<Point> vertices;
    vertices.reserve(count);
    std::vector<bool> present(count, false);
    // Maps a sample number to its vertex number. They drift apart after the first gap: if sample 1
    // is missing, sample 2 becomes vertex 1.
    std::vector<std::uint64_t> vertex_of(count, kAbsent);
    for (std::uint64_t j = 0; j < l; ++j) {
        const std::int64_t jj = grid.bounds.lower.y + static_cast<std::int64_t>(j);
        for (std::uint64_t i = 0; i < w; ++i) {
            // Samples run with i fastest: with w = 4, sample (1, 2) is 2 * 4 + 1 = 9.
            const std::uint64_t n = j * w + i;
            if (elevation.missing.get(n)) continue;
            const std::int64_t ii = grid.bounds.lower.x + static_cast<std::int64_t>(i);
            vertex_of[n] = vertices.size();
            present[n] = true;
            const Point at = sample_position(origin, grid.orientation, IndexPoint{ii, jj, grid.bounds.lower.z});
            // The sample position supplies x and y, while z is the stored elevation itself.
            vertices.push_back(Point{at.x, at.y, elevation.values[n]});
        }
    }

    PropertyList properties = std::move(grid.metadata.properties);
    // present follows sample order, the order in which vertices were pushed, so the filtered
    // values must keep that order to match the vertices. They belong to vertices from here on,
    // hence the new alignment.
    for (Property& p : properties) {
        if (auto ok = filter(p, present); !ok) return tev_helper::fail(std::move(ok.error()));
        p.alignment = MeshPropertyAlignment::Vertex;
    }

    std::vector<Triangle> triangles;
    // Written as j + 1 < l because each quad reads the next row and column.
    for (std::uint64_t j = 0; j + 1 < l; ++j) {
        for (std::uint64_t i = 0; i + 1 < w; ++i) {
            // a = (i, j), b = (i, j + 1), c = (i + 1, j), d = (i + 1, j + 1)
            const std::array<std::uint64_t, 4> q{vertex_of[j * w + i], vertex_of[(j + 1) * w + i],
                                                 vertex_of[j * w + i + 1], vertex_of[(j + 1) * w + i + 1]};
            int present_count = 0;
            for (auto idx : q) present_count += idx != kAbsent ? 1 : 0;
            if (present_count == 4) {
                // The test chooses the shared diagonal: b to c when true, a to d otherwise. For a
                // full 2 by 2 grid q is {0, 2, 1, 3}, so the diagonal is 2-1 or 0-3.
                if (quad_split_along_p1_p2(vertices[q[0]], vertices[q[1]], vertices[q[2]], vertices[q[3]])) {
                    triangles.push_back(Triangle{{q[0], q[1], q[2]}});
                    triangles.push_back(Triangle{{q[1], q[3], q[2]}});
                } else {
                    triangles.push_back(Triangle{{q[0], q[1], q[3]}});
                    triangles.push_back(Triangle{{q[0], q[3], q[2]}});
                }
            } else if (present_count == 3) {
                Triangle t;
                std::size_t k = 0;
                for (auto idx : q) {
                    if (idx != kAbsent) t.vertices[k++] = idx;
                }
                triangles.push_back(t);
            }
        }
    }

    // origin refers into grid.metadata, so it must stay in place here; just the properties and
    // attributes are moved out.
    TinMesh tin = TinMesh::new_empty(grid.metadata.name, origin, std::move(properties),
                                     std::move(grid.metadata.attributes), grid.metadata.temporal_z_axis);
    tin.points = SharedList<Point>(std::move(vertices));
    tin.primitives = SharedList<Triangle>(std::move(triangles));
    return BufferedGeometry::make<GeometryKind::Tin>(std::move(tin));
}

tev_helper::Result<GridBox> cell_geometry(const GridBound& bounds, const GridOrientation& orientation,
                                          const Point& origin, const std::optional<ElevationValues>& elevation) {
    return grid_bounding_box(bounds, orientation, origin, elevation);
}

// Moving from an optional leaves it engaged, so the reset is what makes the grid hold no flags. A
// second call returns an empty optional.
std::optional<RegionFlags> take_region_flags(BufferedVoxet& grid) {
    std::optional<RegionFlags> out = std::move(grid.region_flags);
    grid.region_flags.reset();
    return out;
}

namespace grid_slices {
namespace {

// Maps node offsets, counted from the grid's lower bound, to positions in space. The offsets are
// doubles so that the half steps of the centre plane can be placed too.
struct Placer {
    Point origin;
    GridOrientation o;
    IndexPoint lower;

    // origin + (lower.i + i)·u + (lower.j + j)·v + (lower.k + k)·w
    [[nodiscard]] Point at(double i, double j, double k) const {
        const double a = static_cast<double>(lower.x) + i;
        const double b = static_cast<double>(lower.y) + j;
        const double c = static_cast<double>(lower.z) + k;
        return Point{((origin.x + a * o.u_direction.u) + b * o.v_direction.u) + c * o.w_direction.u,
                     ((origin.y + a * o.u_direction.v) + b * o.v_direction.v) + c * o.w_direction.v,
                     ((origin.z + a * o.u_direction.w) + b * o.v_direction.w) + c * o.w_direction.w};
    }
};

using Node = std::array<std::int64_t, 3>;

// Moves a corner to the centre of its outermost cell: 0 becomes 0.5 and, for an extent of 4, 4
// becomes 3.5.
double centre(std::int64_t x) { return static_cast<double>(x) - (x != 0 ? 1.0 : 0.0) + 0.5; }
// Gives a colour channel that is 0 at the low end of an axis and 1 at the far end, so corner (n.x,
// 0, 0) gets (1, 0, 0).
float on(std::int64_t x) { return x != 0 ? 1.0F : 0.0F; }

// Indexes the slab's eight points, pushed in pairs: even numbers are the corners of the lower face
// and each odd number is the same corner one cell further along the thickness. The first four
// triangles form the two faces, the other eight the four sides.
constexpr std::array<std::array<std::uint64_t, 3>, 12> kSlabTriangles{{{0, 2, 4},
                                                                        {4, 6, 0},
                                                                        {1, 3, 5},
                                                                        {5, 7, 1},
                                                                        {0, 2, 3},
                                                                        {3, 1, 0},
                                                                        {4, 6, 7},
                                                                        {7, 5, 4},
                                                                        {0, 1, 7},
                                                                        {7, 6, 0},
                                                                        {2, 4, 5},
                                                                        {5, 3, 2}}};

using Edge = std::array<std::uint8_t, 2>;
// Splits a cell's twelve edges by its place in the slice, so an edge shared by neighbours is drawn
// by one cell. Edges through the thickness appear on the slice's rim alone. A slice of one cell
// meets all five conditions and draws 4 + 1 + 3 + 1 + 3 = 12 edges.
struct EdgeRule {
    std::vector<Edge> always, a_first, a_last, b_first, b_last;
};
// Per slice (across w, v, u): the in-plane axes a, b and the edges drawn.
const std::array<EdgeRule, 3> kEdgeRules{{
    {{{0, 1}, {4, 5}, {0, 2}, {4, 6}}, {{0, 4}}, {{3, 7}, {5, 7}, {1, 3}}, {{1, 5}}, {{2, 6}, {6, 7}, {2, 3}}},
    {{{0, 1}, {2, 3}, {0, 4}, {2, 6}}, {{0, 2}}, {{3, 7}, {5, 7}, {1, 5}}, {{1, 3}}, {{4, 5}, {4, 6}, {6, 7}}},
    {{{0, 2}, {1, 3}, {0, 4}, {1, 5}}, {{0, 1}}, {{2, 6}, {6, 7}, {3, 7}}, {{2, 3}}, {{4, 5}, {4, 6}, {5, 7}}},
}};

} // namespace

tev_helper::Result<GridSlices> convert_to_meshes(BufferedVoxet grid, const Colormap* colormap) {
    // The colour map only shows in the trace; the slices do not depend on it.
    auto span = TEV_INFO_SPAN("tev_geometry::buffered_geometry::grid_slices", "convert_to_meshes",
                              tev_helper::log::field("colormap", colormap != nullptr ? colormap->debug() : "None"));
    auto in_span = span.enter();
    // Elevation grids belong to convert_to_tin, which in turn refuses grids without elevation.
    if (grid.elevation) return tev_helper::fail("Elevation grids cannot be turned to Grid Slices.");
    IndexPoint n;
    if (__builtin_sub_overflow(grid.bounds.upper.x, grid.bounds.lower.x, &n.x) ||
        __builtin_sub_overflow(grid.bounds.upper.y, grid.bounds.lower.y, &n.y) ||
        __builtin_sub_overflow(grid.bounds.upper.z, grid.bounds.lower.z, &n.z)) {
        return tev_helper::fail("Grid bounds out of range.");
    }
    const Placer place{grid.metadata.origin, grid.orientation, grid.bounds.lower};
    const CommonData& meta = grid.metadata;

    GridSlices out;
    for (SliceMeshes& s : out.slices) {
        s.slab = TinMesh::new_empty(meta.name, meta.origin, {}, {}, meta.temporal_z_axis);
        s.plane = TinMesh::new_empty(meta.name, meta.origin, {}, {}, meta.temporal_z_axis);
        s.grid_lines = LineMesh::new_empty(meta.name, meta.origin, {}, {}, meta.temporal_z_axis);
    }

    // Slab and plane from four corners of the slab's lower face.
    const std::array<std::array<Node, 4>, 3> corners{{
        {{{0, 0, 0}, {n.x, 0, 0}, {n.x, n.y, 0}, {0, n.y, 0}}},
        {{{0, 0, 0}, {n.x, 0, 0}, {n.x, 0, n.z}, {0, 0, n.z}}},
        {{{0, 0, 0}, {0, n.y, 0}, {0, n.y, n.z}, {0, 0, n.z}}},
    }};
    for (std::size_t s = 0; s < 3; ++s) {
        SliceMeshes& slice = out.slices[s];
        // Gives 2, 1 and 0, the reverse of the slice order, so slice 0 is thick along index z.
        const std::size_t axis = 2 - s; // the slab's thickness runs along w, v, u
        for (const Node& c : corners[s]) {
            Node second = c;
            second[axis] += 1;
            // Taken from the corner before the shift, so both points of a pair share one colour.
            const ColorNoAlpha colour{on(c[0]), on(c[1]), on(c[2])};
            slice.slab.push_point(place.at(static_cast<double>(c[0]), static_cast<double>(c[1]), static_cast<double>(c[2])));
            slice.slab.push_point(
                place.at(static_cast<double>(second[0]), static_cast<double>(second[1]), static_cast<double>(second[2])));
            slice.slab_colors.push_back(colour);
            slice.slab_colors.push_back(colour);
            // The plane lies half a cell into the slab, because the corner's thickness coordinate
            // is 0 and centre(0) is 0.5.
            slice.plane.push_point(place.at(centre(c[0]), centre(c[1]), centre(c[2])));
            slice.plane_colors.push_back(colour);
        }
        slice.plane.push_element(Triangle{{0, 1, 2}});
        slice.plane.push_element(Triangle{{2, 3, 0}});
        for (const auto& t : kSlabTriangles) slice.slab.push_element(Triangle{t});
    }

    // Grid lines of the cells on the three lower faces, in cell order
    // (k outermost): the k = 0 and j = 0 rows whole, else only i = 0.
    const std::int64_t node_x = n.x + 1;
    const std::int64_t node_y = n.y + 1;
    std::array<std::unordered_map<std::int64_t, std::uint64_t>, 3> node_points;
    for (std::int64_t k = 0; k < n.z; ++k) {
        for (std::int64_t j = 0; j < n.y; ++j) {
            // Cells with i, j and k all above 0 touch no lower face and are skipped, so 3 by 3 by
            // 3 cells visit 19 instead of 27. The min keeps an empty x extent from visiting a
            // cell.
            const std::int64_t i_end = (k == 0 || j == 0) ? n.x : std::min<std::int64_t>(n.x, 1);
            for (std::int64_t i = 0; i < i_end; ++i) {
                // Indexed like the slices: a cell at k = 0 belongs to slice 0, j = 0 to slice 1
                // and i = 0 to slice 2. A cell on an edge of the grid serves several.
                const std::array<bool, 3> on_face{k == 0, j == 0, i == 0};
                std::array<std::array<std::uint64_t, 8>, 3> idx{};
                for (std::uint8_t c = 0; c < 8; ++c) {
                    const std::int64_t ci = i + (c & 1);
                    const std::int64_t cj = j + ((c >> 1) & 1);
                    const std::int64_t ck = k + ((c >> 2) & 1);
                    // Numbers nodes, one more per axis than cells, so neighbouring cells find the
                    // same key for a shared corner. With n.x = 2 and n.y = 3, node (1, 2, 1) is 1
                    // + 3 * (2 + 4 * 1) = 19.
                    const std::int64_t key = ci + node_x * (cj + node_y * ck);
                    for (std::size_t s = 0; s < 3; ++s) {
                        if (!on_face[s]) continue;
                        // Each slice keeps its own map because its line mesh has its own point
                        // list; a node is pushed at its first use and its index reused later.
                        auto [it, fresh] = node_points[s].try_emplace(key, 0);
                        if (fresh) {
                            it->second = out.slices[s].grid_lines.push_point(place.at(
                                static_cast<double>(ci), static_cast<double>(cj), static_cast<double>(ck)));
                        }
                        idx[s][c] = it->second;
                    }
                }
                const std::array<std::array<std::int64_t, 4>, 3> ab{{
                    {i, n.x, j, n.y}, // across w: (i, j)
                    {i, n.x, k, n.z}, // across v: (i, k)
                    {j, n.y, k, n.z}, // across u: (j, k)
                }};
                for (std::size_t s = 0; s < 3; ++s) {
                    if (!on_face[s]) continue;
                    LineMesh& lines = out.slices[s].grid_lines;
                    const EdgeRule& rule = kEdgeRules[s];
                    auto draw = [&](const std::vector<Edge>& edges) {
                        for (const Edge& e : edges) lines.push_element(LineSegment{{idx[s][e[0]], idx[s][e[1]]}});
                    };
                    const auto [a, a_cells, b, b_cells] = ab[s];
                    draw(rule.always);
                    // These tests are independent: the only cell in a row is both first and last
                    // and needs both sets of edges.
                    if (a == 0) draw(rule.a_first);
                    if (a == a_cells - 1) draw(rule.a_last);
                    if (b == 0) draw(rule.b_first);
                    if (b == b_cells - 1) draw(rule.b_last);
                }
            }
        }
    }

    out.orientation = grid.orientation;
    out.offset = Point{0, 0, 0};
    out.cell_counts = n;
    return out;
}

} // namespace grid_slices
} // namespace tev_geometry::buffered_geometry
