/*
 * Checks a structured grid, places the corners of its cells and cuts the cells into tetrahedra.
 * The conversions and dead_cells start with checked_sizes, which settles that points, node flags
 * and cell properties match the bounds, so that later loops can index directly. A corner lies
 * where a split node shifts it, or else at the node's shared point; convert_to_solid and
 * cells_to_solid turn these places into mesh points, which cell_tetrahedra then connects. The
 * other functions add or take out parts of a grid, transform its coordinates in place, or test a
 * single tetrahedron.
 */
#include "tev_geometry/s_grid_ops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tev_geometry/error.hpp"
#include "tev_helper/log.hpp"

namespace tev_geometry::buffered_geometry::s_grid {
namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

auto invalid(std::string msg) { return geometry_fail(geometry_error::InvalidSGrid{std::move(msg)}); }

// Reads the node's four flag bytes as one number, highest byte first, whatever the byte order of
// the machine: bytes 0, 0, 1, 2 give 0x0102, or 258.
std::uint32_t flag_word(const BufferedNodeFlags& flags, std::uint64_t node) {
    const auto& bytes = flags.flag_data.get();
    const std::size_t at = node * 4;
    tev_helper::invariant(at + 4 <= bytes.size(), "we iterate inside the bounds");
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// Nodes are numbered along u fastest, then v, then w. With 3 x 4 x 2 nodes, (2, 1, 1) becomes 2 +
// 3 * (1 + 4 * 1) = 17. Nothing is range-checked: an x of 3 would name the first node of the next
// row.
std::uint64_t node_index(const SGridSizes& s, std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    return x + s.nodes_per_axis[0] * (y + s.nodes_per_axis[1] * z);
}

// The split node of `node` that shifts corner k, if any (first in list order).
const FullSplitNode* shifting(const BufferedSGrid& grid, std::uint64_t node, std::uint8_t k) {
    const auto& lookup = grid.split_nodes.lookup.get();
    if (lookup.empty()) return nullptr;
    // The lookup holds positions in split_nodes.vec, so the two have to stay in step. The pointer
    // returned below leads into that list and goes stale once the list grows.
    const std::uint64_t pos =
        lookup.find(node, [&](std::uint64_t p) { return grid.split_nodes.vec[p].shifted_cells[k]; });
    return pos == SplitNodeIndex::npos ? nullptr : &grid.split_nodes.vec[pos];
}

// The tetrahedra of one cell. The six share the diagonal 0–7 in every
// cell. The five cut each face of the cell along an edge of their central
// tetrahedron (0, 3, 5, 6); on every other cell (odd u + v + w) they are
// mirrored along u, around (1, 2, 4, 7), which cuts every face along its
// other diagonal, so that neighbours cut their common face alike. The
// mirrored corners are listed with the second and third swapped, so every
// tetrahedron of a right-handed cell keeps a negative signed volume.
std::vector<Tetrahedron> cell_tetrahedra(const std::array<std::uint64_t, 8>& c, bool six, bool odd) {
    if (six || !odd) return primitive_based::split_hexahedron(c, six);
    // The second entry is the central tetrahedron; the others cut off corners 3, 5, 6 and 0 in
    // turn. Reordering the corners inside an entry can flip the sign of its volume.
    static constexpr int kMirrored[5][4] = {{1, 2, 3, 7}, {2, 4, 7, 1}, {1, 7, 5, 4}, {7, 6, 4, 2}, {1, 0, 2, 4}};
    std::vector<Tetrahedron> out;
    out.reserve(5);
    for (const auto& t : kMirrored) out.push_back(Tetrahedron{{c[t[0]], c[t[1]], c[t[2]], c[t[3]]}});
    return out;
}

} // namespace

// An axis with zero or one node has no cells, so a flat grid passes with s.cells equal to 0, and
// its cell properties must then be empty. Values aligned to points are not counted here.
tev_helper::Result<SGridSizes> checked_sizes(const BufferedSGrid& grid) {
    SGridSizes s;
    const auto extents = grid.bounds.extents();
    const auto nodes = grid.node_count();
    const auto cells = grid.cell_count();
    if (!extents || !nodes || !cells) return invalid("grid too large");
    s.nodes_per_axis = *extents;
    for (int i = 0; i < 3; ++i) s.cells_per_axis[i] = s.nodes_per_axis[i] == 0 ? 0 : s.nodes_per_axis[i] - 1;
    s.nodes = *nodes;
    s.cells = *cells;
    if (grid.points.size() != s.nodes) {
        return invalid(fmt::format("{} points for {} nodes", grid.points.size(), s.nodes));
    }
    if (grid.flags) {
        std::uint64_t need = 0;
        const std::size_t have = grid.flags->flag_data.get().size();
        // The match is exact: 10 nodes need 40 bytes, and 39 or 44 are refused. The checked
        // product keeps a huge node count from wrapping round to a small number that happens to
        // fit.
        if (__builtin_mul_overflow(s.nodes, std::uint64_t{4}, &need) || have != need) {
            return invalid(fmt::format("{} node flag bytes for {} nodes", have, s.nodes));
        }
    }
    if (grid.prop_alignment == GridPropertyAlignment::Cell) {
        for (const Property& p : grid.metadata.properties) {
            if (p.len() != s.cells) {
                return invalid(fmt::format("Property {} has {} values for {} cells", p.name(), p.len(), s.cells));
            }
        }
    }
    return s;
}

tev_helper::Result<std::vector<std::uint8_t>> dead_cells(const BufferedSGrid& grid) {
    auto sizes = checked_sizes(grid);
    if (!sizes) return std::unexpected(sizes.error());
    const SGridSizes& s = *sizes;
    std::vector<std::uint8_t> mask(s.cells, 0);
    if (!grid.flags) return mask;
    std::uint64_t cell = 0;
    for (std::uint64_t z = 0; z < s.cells_per_axis[2]; ++z) {
        for (std::uint64_t y = 0; y < s.cells_per_axis[1]; ++y) {
            for (std::uint64_t x = 0; x < s.cells_per_axis[0]; ++x) {
                // A cell's flag sits at its lowest node, so cell and node numbers drift apart:
                // with 3 x 3 x 2 nodes, cell 2 is (0, 1, 0) and reads node 3. The last node along
                // an axis is passed over, as no cell starts there.
                const std::uint32_t word = flag_word(*grid.flags, node_index(s, x, y, z));
                mask[cell++] = (word & node_flag::DEAD_CELL) != 0 ? 1 : 0;
            }
        }
    }
    return mask;
}

namespace {
// Corner `corner` at the node of linear index `node` (inside the bounds).
Point corner_at(const BufferedSGrid& grid, std::uint8_t corner, std::uint64_t node) {
    if (const FullSplitNode* s = shifting(grid, node, corner)) return s->destination;
    tev_helper::invariant(node < grid.points.size(), "index out of bounds: node point");
    return grid.points[node];
}
} // namespace

// The node given is the corner's own node, not the lowest one of the cell. A node outside the
// bounds trips the invariant instead of giving an empty result.
Point corner_point(const BufferedSGrid& grid, std::uint8_t corner, const IndexPoint& node) {
    const auto idx = grid.bounds.index_of(node);
    tev_helper::invariant(idx.has_value(), "we only look at included vertices");
    return corner_at(grid, corner, *idx);
}

std::optional<std::array<Point, 8>> cell_corners(const BufferedSGrid& grid, std::uint64_t cell_index,
                                                 std::span<const std::uint8_t> dead_mask) {
    tev_helper::invariant(cell_index < dead_mask.size(), "index out of bounds: dead mask");
    if (dead_mask[cell_index] != 0) return std::nullopt;
    const auto n = *grid.bounds.extents();
    const std::uint64_t cx = n[0] == 0 ? 0 : n[0] - 1;
    const std::uint64_t cy = n[1] == 0 ? 0 : n[1] - 1;
    const std::uint64_t cz = n[2] == 0 ? 0 : n[2] - 1;
    // The code below divides by cx and by cx * cy, so an axis without cells has to stop here. cz
    // needs no test of its own: at 0 it makes the product 0, and no index is below that.
    tev_helper::invariant(cx > 0 && cy > 0 && cell_index < cx * cy * cz, "within bounds");
    const std::uint64_t layer = cx * cy;
    // With 3 x 3 x 3 nodes, cell 5 has layer 4 and in_layer 1, so base is (1 * 3 + 0) * 3 + 1 =
    // 10, and corner 7 is node 10 + 1 + 3 + 9 = 23.
    const std::uint64_t in_layer = cell_index % layer;
    // The cell's lowest node by node strides; corner k lies one node on
    // along u, v and w for bits 0, 1 and 2 of k.
    const std::uint64_t base = ((cell_index / layer) * n[1] + in_layer / cx) * n[0] + in_layer % cx;
    const std::uint64_t node_layer = n[0] * n[1];
    std::array<Point, 8> out;
    for (std::uint8_t k = 0; k < 8; ++k) {
        const std::uint64_t node = base + (k & 1U) + ((k >> 1U) & 1U) * n[0] + ((k >> 2U) & 1U) * node_layer;
        out[k] = corner_at(grid, k, node);
    }
    return out;
}

// Walks the cells in order and appends five or six tetrahedra for each live one, repeating the
// cell's property values for each tetrahedron. A failing check or value copy returns the error and
// drops the mesh built so far.
tev_helper::Result<BufferedGeometry> convert_to_solid(BufferedSGrid grid, bool with_props, bool six_tetrahedra) {
    auto span = TEV_INFO_SPAN("tev_geometry::buffered_geometry::s_grid", "convert_to_solid");
    auto in_span = span.enter();
    // Per-node values cannot follow a tetrahedron; a solid without values
    // needs none.
    if (with_props && grid.prop_alignment == GridPropertyAlignment::Point && !grid.metadata.properties.empty()) {
        return geometry_fail(geometry_error::InvalidSGridPropertyOutputType{});
    }
    auto sizes = checked_sizes(grid);
    if (!sizes) return std::unexpected(sizes.error());
    const SGridSizes& s = *sizes;
    auto mask = dead_cells(grid);
    if (!mask) return std::unexpected(mask.error());

    const CommonData& meta = grid.metadata;
    TetraMesh mesh = TetraMesh::new_empty(meta.name, meta.origin, with_props ? empty_like(meta.properties) : PropertyList{},
                                          meta.attributes, meta.temporal_z_axis);
    const std::size_t copied = std::min(meta.properties.size(), mesh.metadata.properties.size());
    const std::vector<Point>& points = grid.points.get();
    // Unsplit nodes share one mesh point; a split corner gets one per
    // (node, corner id).
    std::vector<std::uint64_t> node_point(s.nodes, kNone);
    // The key is node * 8 + corner, unique because corners run from 0 to 7: node 5, corner 3 gives
    // 43. A node and corner together belong to a single cell, so neighbours do not share a shifted
    // corner, even where destinations coincide.
    std::unordered_map<std::uint64_t, std::uint64_t> split_point;
    std::uint64_t cell = 0;
    std::array<std::uint64_t, 8> c{};
    for (std::uint64_t z = 0; z < s.cells_per_axis[2]; ++z) {
        for (std::uint64_t y = 0; y < s.cells_per_axis[1]; ++y) {
            // cell advances in the loop header, so that the continue for a dead cell still steps
            // it and keeps it in line with the coordinates.
            for (std::uint64_t x = 0; x < s.cells_per_axis[0]; ++x, ++cell) {
                if ((*mask)[cell] != 0) continue;
                for (std::uint8_t k = 0; k < 8; ++k) {
                    const std::uint64_t n = node_index(s, x + (k & 1), y + ((k >> 1) & 1), z + ((k >> 2) & 1));
                    if (const FullSplitNode* split = shifting(grid, n, k)) {
                        auto [it, fresh] = split_point.try_emplace(n * 8 + k, 0);
                        if (fresh) it->second = mesh.push_point(split->destination);
                        c[k] = it->second;
                    } else {
                        std::uint64_t& p = node_point[n];
                        // A mesh point is made on first use, so a node that is touched by dead
                        // cells alone adds none.
                        if (p == kNone) p = mesh.push_point(points[n]);
                        c[k] = p;
                    }
                }
                // Parity has to come from the coordinates, not from the cell number. With two
                // cells per row, cells 0 and 2 are neighbours along v and both numbers are even,
                // yet their coordinate sums are 0 and 1.
                const bool odd = ((x + y + z) & 1U) != 0;
                for (const Tetrahedron& t : cell_tetrahedra(c, six_tetrahedra, odd)) {
                    mesh.push_element(t);
                    for (std::size_t j = 0; j < copied; ++j) {
                        auto ok = copy_value_unspanned(meta.properties[j], cell, mesh.metadata.properties[j]);
                        if (!ok) return std::unexpected(ok.error());
                    }
                }
            }
        }
    }
    return BufferedGeometry::make<GeometryKind::Tetrahedral>(std::move(mesh));
}

// Converts the listed cells in list order, without property values. Dead flags are not consulted,
// so the list alone decides. A cell listed twice reuses its mesh points but adds its tetrahedra
// again.
tev_helper::Result<TetraMesh> cells_to_solid(const BufferedSGrid& grid, std::span<const std::uint64_t> cells,
                                             bool six_tetrahedra) {
    auto span = TEV_INFO_SPAN("tev_geometry::buffered_geometry::s_grid", "cells_to_solid");
    auto in_span = span.enter();
    auto sizes = checked_sizes(grid);
    if (!sizes) return std::unexpected(sizes.error());
    const SGridSizes& s = *sizes;
    const CommonData& meta = grid.metadata;
    TetraMesh mesh = TetraMesh::new_empty(meta.name, meta.origin, PropertyList{}, meta.attributes, meta.temporal_z_axis);
    const std::vector<Point>& points = grid.points.get();
    // As in convert_to_solid, but the nodes met are few: a map, not a list
    // over all nodes.
    std::unordered_map<std::uint64_t, std::uint64_t> node_point;
    node_point.reserve(cells.size() * 2);
    std::unordered_map<std::uint64_t, std::uint64_t> split_point;
    const std::uint64_t cx = s.cells_per_axis[0];
    const std::uint64_t cy = s.cells_per_axis[1];
    std::array<std::uint64_t, 8> c{};
    for (const std::uint64_t cell : cells) {
        // This also guards the divisions below: a grid without cells refuses every index, so cx
        // and cy are non-zero from here on.
        if (cell >= s.cells) return invalid(fmt::format("cell {} of {} cells", cell, s.cells));
        // Undoes the cell numbering: with 2 x 2 cells per layer, cell 5 gives x = 1, y = 2 % 2 = 0
        // and z = 5 / 4 = 1.
        const std::uint64_t x = cell % cx;
        const std::uint64_t y = (cell / cx) % cy;
        const std::uint64_t z = cell / (cx * cy);
        for (std::uint8_t k = 0; k < 8; ++k) {
            const std::uint64_t n = node_index(s, x + (k & 1), y + ((k >> 1) & 1), z + ((k >> 2) & 1));
            if (const FullSplitNode* split = shifting(grid, n, k)) {
                auto [it, fresh] = split_point.try_emplace(n * 8 + k, 0);
                if (fresh) it->second = mesh.push_point(split->destination);
                c[k] = it->second;
            } else {
                auto [it, fresh] = node_point.try_emplace(n, 0);
                if (fresh) it->second = mesh.push_point(points[n]);
                c[k] = it->second;
            }
        }
        const bool odd = ((x + y + z) & 1U) != 0;
        for (const Tetrahedron& t : cell_tetrahedra(c, six_tetrahedra, odd)) mesh.push_element(t);
    }
    return mesh;
}

tev_helper::Result<std::vector<Point>> live_points(const BufferedSGrid& grid) {
    if (grid.flags) {
        const std::size_t words = grid.flags->flag_data.get().size() / 4;
        if (grid.flags->flag_data.get().size() % 4 != 0 || words != grid.points.size()) {
            return invalid(fmt::format("{} node flag bytes for {} points", grid.flags->flag_data.get().size(),
                                       grid.points.size()));
        }
    }
    std::vector<Point> out;
    out.reserve(grid.points.size());
    grid.for_each_node_point([&](const Point& p) { out.push_back(p); });
    return out;
}

tev_helper::Result<BoundingBox> bounding_box(const BufferedSGrid& grid) {
    auto points = live_points(grid);
    if (!points) return std::unexpected(points.error());
    if (points->empty()) return BoundingBox{};
    Point lo = points->front();
    Point hi = lo;
    for (const Point& p : *points) {
        lo = Point{std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = Point{std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    // The box is its lowest corner plus one edge along each axis. Points (1, 2, 3) and (4, 0, 3)
    // give the corner (1, 0, 3) and edges of length 3, 2 and 0.
    return BoundingBox{lo, Vec3{hi.x - lo.x, 0, 0}, Vec3{0, hi.y - lo.y, 0}, Vec3{0, 0, hi.z - lo.z}};
}

// Leaves an empty list while the bounds stay as they were. A grid with nodes then fails
// checked_sizes, so conversions have to come first.
std::vector<Point> take_points(BufferedSGrid& grid) {
    std::vector<Point> out = grid.points.take();
    grid.points = SharedList<Point>(std::vector<Point>{});
    return out;
}

std::optional<std::vector<FullSplitNode>> take_split_nodes(BufferedSGrid& grid) {
    if (grid.split_nodes.vec.size() == 0 && grid.split_nodes.lookup.get().empty()) return std::nullopt;
    std::vector<FullSplitNode> out = grid.split_nodes.vec.take();
    grid.split_nodes = BufferedSplitNodes{};
    return out;
}

std::optional<RegionFlags> take_region_flags(BufferedSGrid& grid) {
    std::optional<RegionFlags> out = std::move(grid.region_flags);
    // A moved-from optional still holds a value; without the reset the grid would go on claiming
    // to have region flags.
    grid.region_flags.reset();
    return out;
}

namespace {

// Applies the transformation to positions read and written through `at`.
template <typename At>
tev_helper::Result<void> transform_positions(std::size_t n, At at, const PointTransformation& t) {
    if (n == 0) return {};
    // In blocks of a fixed size: the coordinate lists are no copy of the
    // grid's points.
    constexpr std::size_t kBlock = std::size_t{1} << 14;
    const std::size_t size = std::min(n, kBlock);
    std::vector<double> x(size), y(size), z(size);
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t m = std::min(kBlock, n - start);
        for (std::size_t i = 0; i < m; ++i) {
            const Point& p = at(start + i);
            x[i] = p.x;
            y[i] = p.y;
            z[i] = p.z;
        }
        // A block is written back after its transformation succeeded. On failure it keeps its old
        // positions, while the blocks before it are already transformed.
        if (auto ok = t.transform_points({x.data(), m}, {y.data(), m}, {z.data(), m}); !ok) return ok;
        for (std::size_t i = 0; i < m; ++i) at(start + i) = Point{x[i], y[i], z[i]};
    }
    return {};
}

} // namespace

// Split destinations are coordinates like the node points and have to move with them, or shifted
// corners would stay behind in the old system.
tev_helper::Result<void> transform(BufferedSGrid& grid, const PointTransformation& transformation) {
    if (grid.split_nodes.vec.size() != 0) {
        auto& nodes = grid.split_nodes.vec.make_mut();
        auto ok = transform_positions(nodes.size(), [&](std::size_t i) -> Point& { return nodes[i].destination; },
                                      transformation);
        if (!ok) return ok;
    }
    if (grid.points.size() == 0) return {};
    auto& points = grid.points.make_mut();
    return transform_positions(points.size(), [&](std::size_t i) -> Point& { return points[i]; }, transformation);
}

std::uint64_t push_point(BufferedSGrid& grid, const Point& p) { return grid.points.push(p); }

// The second value is the length of the list after the push, not the position of the node: the
// first split node returns 1.
std::pair<std::uint64_t, std::uint64_t> add_split_node(BufferedSGrid& grid, FullSplitNode node) {
    const std::uint64_t vertex = node.vertex_index;
    grid.split_nodes.push(node);
    return {vertex, grid.split_nodes.vec.size()};
}

// Name and sidedness together identify an entry, so one name may occur twice, once sided and once
// not. The capacity matters for a new entry alone.
std::size_t split_face_index(BufferedSGrid& grid, std::string name, bool sided, std::size_t capacity) {
    for (std::size_t i = 0; i < grid.split_faces.size(); ++i) {
        if (grid.split_faces[i].name == name && grid.split_faces[i].sided == sided) return i;
    }
    grid.split_faces.push_back(BufferedSplitFace::with_capacity(sided, std::move(name), capacity));
    return grid.split_faces.size() - 1;
}

std::optional<std::uint64_t> push_split_face_cell(BufferedSGrid& grid, std::size_t face, std::uint64_t cell_index,
                                                  SplitFaceDirection orientation) {
    if (face >= grid.split_faces.size()) return std::nullopt;
    BufferedSplitFace& f = grid.split_faces[face];
    // The two lists are parallel, entry i of one belonging to entry i of the other, so both pushes
    // go together. The cell index is not compared with the grid here.
    f.cell_indices.push(cell_index);
    f.cell_orientations.push(orientation);
    return f.cell_indices.size();
}

tev_helper::Result<std::optional<std::uint64_t>> push_node_flags(BufferedSGrid& grid,
                                                                 std::span<const std::uint8_t> bytes) {
    return grid.push_node_flag(bytes);
}

void reserve_points(BufferedPointSet& set, std::size_t additional) {
    if (set.points.capacity() - set.points.size() < additional) set.points.reserve(set.points.size() + additional);
}

std::pair<bool, std::uint64_t> is_degenerate_tetrahedron(std::span<const Point> points, const DuplicateMap& duplicates,
                                                         double epsilon, std::uint64_t tetrahedron,
                                                         const std::array<std::uint64_t, 4>& corners) {
    std::array<std::uint64_t, 4> v{};
    for (int i = 0; i < 4; ++i) {
        auto it = duplicates.find(corners[i]);
        // This takes one step through the map and follows no chain, so each duplicate must lead
        // straight to the index that stands for it.
        v[i] = it == duplicates.end() ? corners[i] : it->second;
    }
    // Sorting brings equal corners together: with 9 mapped to 2, corners 7, 2, 9, 4 become 2, 2,
    // 4, 7 and count as degenerate. It also makes the planes below independent of the order of the
    // corners.
    std::sort(v.begin(), v.end());
    if (std::adjacent_find(v.begin(), v.end()) != v.end()) return {true, tetrahedron};
    for (auto i : v) tev_helper::invariant(i < points.size(), "index out of bounds: tetrahedron corner");
    const Point &a = points[v[0]], &b = points[v[1]], &c = points[v[2]], &d = points[v[3]];
    const auto abc = primitive_based::plane_through(a, b, c);
    const auto abd = primitive_based::plane_through(a, b, d);
    if (!abc || !abd) return {true, tetrahedron};
    auto distance = [](const primitive_based::Plane& p, const Point& q) {
        return std::fabs(p.n.u * q.x + p.n.v * q.y + p.n.w * q.z + p.d);
    };
    // The tetrahedron is flat when d lies near plane abc or c near plane abd. The values are true
    // distances as long as the normals have unit length. The comparison is strict, so with an
    // epsilon of 0 just merged corners or a missing plane count.
    return {distance(*abc, d) < epsilon || distance(*abd, c) < epsilon, tetrahedron};
}

} // namespace tev_geometry::buffered_geometry::s_grid
