/*
 * Cuts point sets and meshes into tiles. Elements are first grouped by a tiling point, which is
 * the point itself or a primitive's centre, into grid cells or the leaves of a kd-tree; each group
 * is then copied into tile geometry with its own vertex numbering. A TileSource owns the geometry:
 * prepare settles origin, columns and groups once, and each call of next cuts one tile from the
 * current group at a saved position. The cutting functions report where the following cut has to
 * start, so a long group can span several tiles. Cuts of primitives share one vertex map per
 * thread, which is reset at the start of each cut.
 */
#include <tev_writers/writer_helper/tiling_helper.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <tev_helper/error.hpp>

namespace tev_writers::writer_helper::tiling_helper {
namespace {

using tev_geometry::Property;
using tev_helper::invariant;
using tev_helper::Result;

// The mean of a primitive's corners as a running sum from 0 of v/3
// (triangle), 0.5·v (segment) or 0.25·v (tetrahedron), in vertex order.
template <typename P>
Point centre_of(std::span<const Point> points, const P& primitive) {
    // Every index is checked before any coordinate is read.
    for (auto v : primitive.vertices) invariant(v < points.size(), "In bounds");
    // Each corner is scaled before it is added: x values 0, 3 and 6 of a triangle give 0 + 1 + 2 =
    // 3. Summing first and dividing once could round differently, and a centre on a grid line
    // could then change cells.
    Point c{0.0, 0.0, 0.0};
    for (auto v : primitive.vertices) {
        if constexpr (std::is_same_v<P, Triangle>) {
            c.x += points[v].x / 3.0;
            c.y += points[v].y / 3.0;
            c.z += points[v].z / 3.0;
        } else if constexpr (std::is_same_v<P, LineSegment>) {
            c.x += 0.5 * points[v].x;
            c.y += 0.5 * points[v].y;
            c.z += 0.5 * points[v].z;
        } else {
            // Taken by any type that is not one of the two above, so the weight is right for four
            // corners only.
            c.x += 0.25 * points[v].x;
            c.y += 0.25 * points[v].y;
            c.z += 0.25 * points[v].z;
        }
    }
    return c;
}

// Appends one centre per primitive in primitive order and keeps what out already holds. In a list
// that started empty, entry k belongs to primitive k.
template <typename P>
void gather(std::span<const Point> points, std::span<const P> primitives, std::vector<Point>& out) {
    out.reserve(out.size() + primitives.size());
    for (const P& primitive : primitives) out.push_back(centre_of(points, primitive));
}

// Source vertex index → tile-local index for one cut. Open addressing
// keyed by FNV-1a of the index's little-endian bytes; a generation stamp
// empties it between cuts without touching the slots.
class VertexMap {
public:
    // Has to run before the first find_or_insert: it gives the table its slots and moves the
    // generation off 0, the stamp that untouched slots carry.
    void reset() {
        // A map that grew for one huge cut is not kept for the next ones.
        if (slots_.size() > (std::size_t{1} << 20)) slots_ = {};
        if (slots_.empty()) slots_.resize(std::size_t{1} << 10);
        // The counter has 32 bits and wraps to 0 in the end. Stamps left by old cuts could then
        // match again, so all of them are cleared once and counting restarts at 1.
        if (++generation_ == 0) {
            for (auto& s : slots_) s.generation = 0;
            generation_ = 1;
        }
        size_ = 0;
    }
    // The stored local index of `key`, or `fresh` newly stored (second: true).
    std::pair<std::uint64_t, bool> find_or_insert(std::uint64_t key, std::uint64_t fresh) {
        // Keeps the table at most half full, so the probe below meets a stale slot and ends. With
        // 1024 slots, a call made while 512 keys are held doubles the table, even if its key is
        // already stored.
        if (2 * (size_ + 1) > slots_.size()) grow();
        // The slot count is a power of two, 1024 doubled any number of times, so the mask gives
        // the remainder and the probe wraps round at the end of the table.
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            // A stale stamp ends the search: keys are not removed within a generation, so a key
            // stored in this cut would have been met before this slot.
            if (s.generation != generation_) {
                s = Slot{key, fresh, generation_};
                ++size_;
                return {fresh, true};
            }
            if (s.key == key) return {s.value, false};
        }
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::uint64_t value = 0;
        std::uint32_t generation = 0;
    };
    // Each byte is xored in before the multiplication, and overflow simply wraps in unsigned
    // arithmetic. Taking the bytes by shifts gives the same hash on machines of either byte order.
    static std::uint64_t hash(std::uint64_t key) {
        std::uint64_t h = 14695981039346656037ull;
        for (int b = 0; b < 8; ++b) {
            h ^= (key >> (8 * b)) & 0xffu;
            h *= 1099511628211ull;
        }
        return h;
    }
    // Doubles the table and probes again for each live key, since its place depends on the mask.
    // Stale slots are left behind, and size_ stays right because the number of live keys does not
    // change.
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        // The lower bound covers an empty table, whose doubled size would still be 0.
        slots_.assign(std::max<std::size_t>(old.size() * 2, 1024), Slot{});
        const std::uint32_t gen = generation_;
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.generation != gen) continue;
            // Keys of one generation are distinct, so looking for a free slot is enough and no key
            // is compared.
            std::size_t i = hash(s.key) & mask;
            while (slots_[i].generation == gen) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    std::uint32_t generation_ = 0;
    std::size_t size_ = 0;
};

// One map per thread lets cuts reuse its slots without a lock. A cut resets the map when it
// starts, so two cuts on the same thread must not overlap.
thread_local VertexMap t_vertex_map;

// Empty columns of the same names, types and alignments.
tev_geometry::PropertyList empty_columns(std::span<const Property> properties) {
    tev_geometry::PropertyList out;
    out.reserve(properties.size());
    // The source order is kept because copy_values pairs columns by position.
    for (const auto& p : properties)
        out.push_back(Property{tev_geometry::RawProperty::new_empty(p.type(), p.name()), p.alignment});
    return out;
}

// Appends row `index` of every column of the given alignment.
Result<void> copy_values(std::span<const Property> from, std::uint64_t index, tev_geometry::PropertyList& to,
                         tev_geometry::MeshPropertyAlignment alignment) {
    // Position c names the same column in both lists, so `to` has to be built by empty_columns
    // from `from`. A failure can leave earlier columns one row longer than the rest; the cutting
    // functions then return the error and drop the tile.
    for (std::size_t c = 0; c < from.size(); ++c) {
        if (from[c].alignment != alignment) continue;
        if (auto r = tev_geometry::copy_value_unspanned(from[c], index, to[c]); !r) return r;
    }
    return {};
}

// Every column must hold a value for each vertex (or primitive) a cut may
// reach; the geometry comes from outside, so a short column is an error,
// not a broken invariant.
Result<void> check_columns(std::span<const Property> properties, std::size_t vertices, std::size_t primitives) {
    // A column that is too long passes. For 3 triangles over 5 points, a vertex column needs 5
    // values and a primitive column needs 3.
    for (const auto& p : properties) {
        const bool per_primitive = p.alignment == tev_geometry::MeshPropertyAlignment::Primitive;
        const std::size_t needed = per_primitive ? primitives : vertices;
        if (p.len() < needed)
            return tev_helper::failf("Property column '{}' has {} values for {} {}", p.name(), p.len(), needed,
                                     per_primitive ? "primitives" : "vertices");
    }
    return {};
}

template <typename P>
constexpr TileKind kind_of() {
    if constexpr (std::is_same_v<P, Triangle>) return TileKind::Triangles;
    else if constexpr (std::is_same_v<P, LineSegment>) return TileKind::Lines;
    else return TileKind::Tetrahedra;
}

// Moves name, attributes and columns out of the tile and leaves points and primitives to the
// caller. The origin is zero and not tile.origin, because the cuts copy coordinates without
// shifting them.
template <typename P>
tev_geometry::CommonData common_of(TileGeometry& tile) {
    tev_geometry::CommonData c;
    if (tile.metadata) {
        c.name = std::move(tile.metadata->name);
        c.attributes = std::move(tile.metadata->attributes);
    }
    c.properties = std::move(tile.properties);
    c.origin = Point{0.0, 0.0, 0.0};
    c.temporal_z_axis = false;
    return c;
}

// Takes the tile by value so that its parts can be moved out. P has to match the list held in
// primitives; any other tile, such as a point tile that holds just a count, trips the invariant
// with the caller's text. Local indices stay valid because points and primitives move over
// together, in unchanged order.
template <typename P>
tev_geometry::BufferedMesh<P> into_mesh(TileGeometry tile, const char* wrong_kind) {
    auto* prims = std::get_if<std::vector<P>>(&tile.primitives);
    invariant(prims != nullptr, wrong_kind);
    std::vector<P> primitives = std::move(*prims);
    auto common = common_of<P>(tile);
    return tev_geometry::BufferedMesh<P>::from_parts(std::move(common), std::move(tile.points), std::move(primitives));
}

float normalise_axis(double p, double lo, double hi) {
    // A flat axis has no extent to normalise by: every point sits at 0.
    if (lo == hi) return 0.0f;
    // Maps lo to 0 and hi to 1, so 15 between 10 and 20 gives 0.5. Nothing is clamped: a value
    // outside the range lands outside 0 to 1. The division is done in double and only its result
    // is narrowed.
    return static_cast<float>((p - lo) / (hi - lo));
}

// The first grid line at or below `lo` that lies a whole number of `step`s
// from `anchor`.
double first_line(double anchor, double lo, double step) {
    // fmod takes the sign of its first argument, so m is positive when the anchor lies above lo.
    // With step 10, anchor 25 and lo 3 give m = 2 and start = 3 + 2 - 10 = -5; anchor 3 and lo 25
    // give m = -2 and start = 23.
    const double m = std::fmod(anchor - lo, step);
    double start = m > 0 ? lo + m - step : lo + m;
    // Rounding can put the sum just above lo, which would leave lo outside the first span; one
    // more step down restores the rule.
    if (start > lo) start -= step;
    return start;
}

// Grid lines start + i·step below `hi` plus the closing line; errors past
// the cell limit. No lines when the walk would open no column.
Result<std::vector<double>> grid_lines(double start, double hi, double step) {
    // Start -5, hi 12 and step 10 give the lines -5, 5 and 15, which is two columns. A hi of
    // exactly 15 gives the same lines, since the closing line may equal hi.
    std::vector<double> lines;
    // The negated form also takes this exit when either value is NaN.
    if (!(start < hi)) return lines;
    const double estimate = (hi - start) / step;
    // Tested before the first push, so a tiny step cannot fill memory with lines. The negated form
    // also rejects a NaN estimate, and the margin of 2 allows for the closing line and rounding.
    if (!(estimate <= static_cast<double>(kMaxGridCells) + 2.0))
        return tev_helper::failf("Invalid tiling grid: more than {} cells", kMaxGridCells);
    for (std::uint64_t i = 0;; ++i) {
        // Computed from the index and not by adding to the previous line, so rounding errors do
        // not build up across the grid.
        const double x = start + static_cast<double>(i) * step;
        lines.push_back(x);
        if (!(x < hi)) break;
        if (lines.size() > kMaxGridCells + 1)
            return tev_helper::failf("Invalid tiling grid: more than {} cells", kMaxGridCells);
    }
    return lines;
}

// The first span [lines[i], lines[i + 1]] holding v, or none.
std::optional<std::size_t> span_of(const std::vector<double>& lines, double v) {
    // Both ends of a span count as inside, and NaN fails the negated tests and gets no span. The
    // search runs over the upper ends, so a value on an inner line goes to the lower span: with
    // lines -5, 5 and 15, 5 gives span 0 and 5.1 gives span 1.
    if (lines.size() < 2 || !(v >= lines.front()) || !(v <= lines.back())) return std::nullopt;
    auto it = std::lower_bound(lines.begin() + 1, lines.end(), v);
    return static_cast<std::size_t>(it - (lines.begin() + 1));
}

} // namespace

// These overloads give callers outside access to the template above, which has internal linkage.
void gather_points(std::span<const Point> points, std::span<const Triangle> primitives, std::vector<Point>& out) {
    gather(points, primitives, out);
}
void gather_points(std::span<const Point> points, std::span<const LineSegment> primitives, std::vector<Point>& out) {
    gather(points, primitives, out);
}
void gather_points(std::span<const Point> points, std::span<const Tetrahedron> primitives, std::vector<Point>& out) {
    gather(points, primitives, out);
}

// ---- Tile record ----

void TileGeometry::set_metadata(std::string name, const tev_geometry::AttributeList& attributes) {
    // Replaces metadata set earlier. common_of moves it on into the mesh when the tile is
    // converted.
    metadata = TileMetadata{std::move(name), attributes};
}

// Can be called on an rvalue only, because the conversion empties the tile. The same holds for the
// three conversions that follow.
tev_geometry::TinMesh TileGeometry::into_tin() && {
    return into_mesh<Triangle>(std::move(*this), "Expected triangles, got something else.");
}
tev_geometry::LineMesh TileGeometry::into_multi_line() && {
    return into_mesh<LineSegment>(std::move(*this), "Expected lines, got something else.");
}
tev_geometry::TetraMesh TileGeometry::into_tetrahedral() && {
    return into_mesh<Tetrahedron>(std::move(*this), "Expected tetrahedra, got something else.");
}
tev_geometry::BufferedPointSet TileGeometry::into_point_set() && {
    // The kind is not checked here: the points and columns are taken and whatever primitives holds
    // is ignored. The type argument has no effect on what common_of returns.
    auto common = common_of<Triangle>(*this);
    return tev_geometry::BufferedPointSet{std::move(common), std::move(points)};
}

// Appends one value for the vertex, or nothing when the source is neither normalised nor a table,
// so a tile's attribute list then stays empty. The index is checked against whichever list is
// read.
void VertexAttributeSource::push_value(std::span<const Point> points, std::uint64_t index,
                                       std::vector<Float3>& out) const {
    if (const auto* n = std::get_if<Normalised>(&source)) {
        invariant(index < points.size(), "attribute vertex inside the points");
        const Point& p = points[index];
        out.push_back(Float3{normalise_axis(p.x, n->min.x, n->max.x), normalise_axis(p.y, n->min.y, n->max.y),
                             normalise_axis(p.z, n->min.z, n->max.z)});
    } else if (const auto* t = std::get_if<Table>(&source)) {
        invariant(index < t->values.size(), "attribute vertex inside the table");
        out.push_back(t->values[index]);
    }
}

// ---- Cuts ----

namespace {

// The grid split over n elements given by accessors: element k is
// element_at(k), its tiling point point_at(k).
template <typename ElementAt, typename PointAt>
Result<std::vector<std::vector<std::uint64_t>>> split_cells(const GridMode& grid, const BoundingBox& box,
                                                            std::size_t n, ElementAt element_at, PointAt point_at) {
    // A width or height of 0 passes this test. It skips the building of grid lines and ends in the
    // single cell below.
    if (!std::isfinite(grid.width) || !std::isfinite(grid.height) || grid.width < 0 || grid.height < 0)
        return tev_helper::fail("Invalid tiling grid: width and height must be finite and positive");
    // Axis-aligned bounds over the eight corners.
    double xlo = std::numeric_limits<double>::infinity(), ylo = xlo;
    // The bounds start inverted, so the first corner replaces them.
    double xhi = -xlo, yhi = -xlo;
    bool any = false;
    for (int k = 0; k < 8; ++k) {
        Point c = box.o;
        // The three bits of k choose which edge vectors are added: k = 5 is o + u + w. Visiting
        // all eight corners gives correct bounds for a rotated box too. Only x and y are kept, so
        // a cell reaches through the full height.
        if (k & 1) c = c + box.u;
        if (k & 2) c = c + box.v;
        if (k & 4) c = c + box.w;
        xlo = std::fmin(xlo, c.x);
        xhi = std::fmax(xhi, c.x);
        ylo = std::fmin(ylo, c.y);
        yhi = std::fmax(yhi, c.y);
        any = true;
    }
    invariant(any, "Always some.");

    std::vector<double> xs, ys;
    if (grid.width > 0 && grid.height > 0) {
        auto cols = grid_lines(first_line(grid.x0, xlo, grid.width), xhi, grid.width);
        if (!cols) return tev_helper::fail(std::move(cols).error());
        auto rows = grid_lines(first_line(grid.y0, ylo, grid.height), yhi, grid.height);
        if (!rows) return tev_helper::fail(std::move(rows).error());
        xs = std::move(*cols);
        ys = std::move(*rows);
        // An axis has no lines when the box is flat there and sits on a grid line, such as xlo =
        // xhi = 5 with a line at 5. Both lists are then cleared, as a cell needs a span on each
        // axis.
        if (xs.size() < 2 || ys.size() < 2) {
            xs.clear();
            ys.clear();
        } else if ((xs.size() - 1) * (ys.size() - 1) > kMaxGridCells) {
            // Each axis can pass its own limit while the product of the two does not, so the
            // product is tested before the cells are allocated.
            return tev_helper::failf("Invalid tiling grid: more than {} cells", kMaxGridCells);
        }
    }
    if (xs.empty()) {
        // No cell opened: the bounds are the one cell.
        xs = {xlo, xhi};
        ys = {ylo, yhi};
    }
    // Cells are stored column by column, with (col, row) at col * rows + row. With 3 rows, column
    // 2 and row 1 is cell 7. The grid walk hands out tiles in this order.
    const std::size_t rows = ys.size() - 1;
    std::vector<std::vector<std::uint64_t>> cells((xs.size() - 1) * rows);
    for (std::size_t k = 0; k < n; ++k) {
        const Point p = point_at(k);
        const auto col = span_of(xs, p.x);
        const auto row = span_of(ys, p.y);
        // A tiling point outside the lines, or with a NaN x or y, leaves its element out of the
        // result. An element that is placed goes into exactly one cell.
        if (!col || !row) continue;
        cells[*col * rows + *row].push_back(element_at(k));
    }
    return cells;
}

} // namespace

Result<std::vector<std::vector<std::uint64_t>>> split_grid(const GridMode& grid, const BoundingBox& box,
                                                           std::vector<std::uint64_t> elements,
                                                           std::span<const Point> tiling_points) {
    // Element k is paired with tiling point k and the shorter list sets the count, so surplus
    // entries are ignored. The cells hold the element values, not their positions in the list.
    return split_cells(
        grid, box, std::min(elements.size(), tiling_points.size()), [&](std::size_t k) { return elements[k]; },
        [&](std::size_t k) { return tiling_points[k]; });
}

// Copies elements from start onwards into one point tile and reports in next the first one not
// taken. The limit is clamped to at least 1, so a caller's loop moves forward, and to at most
// kMaxPointsPerTile, because the count is stored in 16 bits. A start at the end of the list gives
// an empty tile with next equal to start.
Result<Cut> split_points(const Point& origin, std::span<const std::uint64_t> elements, std::size_t start,
                         std::span<const Point> points, const VertexAttributeSource& attribute,
                         std::optional<std::span<const std::int32_t>> vertex_ids, std::uint64_t limit,
                         std::span<const Property> properties) {
    invariant(start <= elements.size(), "cut start inside the element list");
    const std::uint64_t cap = std::clamp<std::uint64_t>(limit, 1, kMaxPointsPerTile);
    // With 10 elements, start 8 and a cap of 5, two are left and end is 10.
    const std::size_t end = start + static_cast<std::size_t>(std::min<std::uint64_t>(cap, elements.size() - start));
    Cut out;
    TileGeometry& tile = out.tile;
    tile.properties = empty_columns(properties);
    tile.points.reserve(end - start);
    for (std::size_t j = start; j < end; ++j) {
        const std::uint64_t e = elements[j];
        attribute.push_value(points, e, tile.vertex_attribute);
        if (vertex_ids) {
            invariant(e < vertex_ids->size(), "vertex id inside the id list");
            tile.vertex_ids.push_back((*vertex_ids)[e]);
        }
        // A point is its own primitive: every column follows it.
        for (auto a : {tev_geometry::MeshPropertyAlignment::Vertex, tev_geometry::MeshPropertyAlignment::Primitive}) {
            // A column has one alignment, so the two passes do not copy it twice.
            if (auto r = copy_values(properties, e, tile.properties, a); !r)
                return tev_helper::fail(std::move(r).error());
        }
        invariant(e < points.size(), "point inside the point list");
        tile.points.push_back(points[e]);
    }
    // A point tile stores just its count here, without a list of primitives.
    tile.primitives = static_cast<std::uint16_t>(tile.points.size());
    tile.kind = TileKind::Points;
    tile.origin = origin;
    out.next = end;
    return out;
}

// Copies primitives from start onwards into one tile. A vertex is brought in when a primitive
// first uses it, and corners are rewritten to tile-local indices: triangles (7, 9, 4) and (9, 4,
// 2) give the points 7, 9, 4, 2 and the local triangles (0, 1, 2) and (1, 2, 3). Each per-vertex
// list that is filled grows by one for a new vertex, so entry i belongs to the same vertex in all
// of them.
template <typename P>
Result<Cut> split_primitives(const Point& origin, std::span<const std::uint64_t> elements, std::size_t start,
                             std::span<const Point> points, std::span<const P> primitives,
                             std::optional<std::span<const std::int32_t>> vertex_ids,
                             const VertexAttributeSource& attribute, std::uint64_t limit,
                             std::span<const Property> properties, const NormalSource& normals) {
    invariant(start <= elements.size(), "cut start inside the element list");
    // The limit counts primitives, not points, and has no upper cap here. At least one is taken
    // while any are left, so the caller's position advances.
    const std::uint64_t cap = std::max<std::uint64_t>(limit, 1);
    // Comparing the cap with what is left, and not adding it to start, keeps a huge limit from
    // overflowing. The grid walk asks for one more than its cell holds: 6 primitives with limit 7
    // end at 6.
    const std::size_t end = start + static_cast<std::size_t>(std::min<std::uint64_t>(cap, elements.size() - start));
    Cut out;
    TileGeometry& tile = out.tile;
    tile.properties = empty_columns(properties);
    tile.kind = kind_of<P>();
    tile.origin = origin;
    std::vector<P> local;
    local.reserve(end - start);
    const auto* normal_list = std::get_if<NormalList>(&normals);
    // False for segments and tetrahedra, so unit_normal is not called for them and the optional it
    // would leave empty is not read.
    const bool flat = std::is_same_v<P, Triangle> && std::holds_alternative<NormalsFromTriangles>(normals);
    VertexMap& map = t_vertex_map;
    // The map still holds local indices from the previous cut on this thread; without the reset
    // they would point into the wrong tile.
    map.reset();
    for (std::size_t c = start; c < end; ++c) {
        const std::uint64_t p = elements[c];
        invariant(p < primitives.size(), "primitive inside the primitive list");
        const P& prim = primitives[p];
        // The flat normal is worked out only when the primitive brings a
        // vertex in, so a degenerate triangle fails only when it would
        // give its normal to a vertex.
        std::optional<Float3> unit;
        // The result is kept in unit, so a triangle that brings in three new vertices has its
        // normal computed once.
        auto unit_normal = [&]() -> Result<Float3> {
            if (!unit) {
                if constexpr (std::is_same_v<P, Triangle>) {
                    // When the first new corner asks for the normal, the corners after it have not
                    // been checked yet, and the normal depends on all three.
                    for (auto v : prim.vertices) invariant(v < points.size(), "point inside the point list");
                    auto n = tev_geometry::primitive_based::triangle_normal(prim, points);
                    if (!n) return tev_helper::fail(std::move(n).error());
                    // Not degenerate, so the length is not 0.
                    const double len = std::sqrt(n->w * n->w + (n->u * n->u + n->v * n->v));
                    unit = Float3{static_cast<float>(n->u / len), static_cast<float>(n->v / len),
                                  static_cast<float>(n->w / len)};
                }
            }
            return *unit;
        };
        P mapped{};
        for (std::size_t k = 0; k < prim.vertices.size(); ++k) {
            const std::uint64_t v = prim.vertices[k];
            // The point count is read before the push below, so a new vertex is given exactly the
            // index at which it will be stored.
            auto [local_index, fresh] = map.find_or_insert(v, tile.points.size());
            mapped.vertices[k] = local_index;
            // A vertex met earlier in this cut already has its entries; adding them again would
            // put the per-vertex lists out of step with the indices.
            if (!fresh) continue;
            invariant(v < points.size(), "point inside the point list");
            tile.points.push_back(points[v]);
            if (auto r = copy_values(properties, v, tile.properties, tev_geometry::MeshPropertyAlignment::Vertex); !r)
                return tev_helper::fail(std::move(r).error());
            if (vertex_ids) {
                invariant(v < vertex_ids->size(), "vertex id inside the id list");
                tile.vertex_ids.push_back((*vertex_ids)[v]);
            }
            attribute.push_value(points, v, tile.vertex_attribute);
            if (normal_list) {
                invariant(v < normal_list->normals.size(), "normal inside the normal list");
                tile.normals.push_back(normal_list->normals[v]);
            } else if (flat) {
                // A vertex shared by several triangles keeps the normal of the first one in this
                // tile that uses it. Nothing is averaged, and the same vertex can carry another
                // normal in another tile.
                auto n = unit_normal();
                if (!n) return tev_helper::fail(std::move(n).error());
                tile.normals.push_back(*n);
            }
        }
        // Columns with a value per primitive follow the primitive into the
        // tile, in the tile's primitive order.
        if (auto r = copy_values(properties, p, tile.properties, tev_geometry::MeshPropertyAlignment::Primitive); !r)
            return tev_helper::fail(std::move(r).error());
        local.push_back(mapped);
    }
    tile.primitives = std::move(local);
    out.next = end;
    return out;
}

// The template's body is in a source file, so each primitive type used from outside has to be
// instantiated here.
template Result<Cut> split_primitives<Triangle>(const Point&, std::span<const std::uint64_t>, std::size_t,
                                                std::span<const Point>, std::span<const Triangle>,
                                                std::optional<std::span<const std::int32_t>>,
                                                const VertexAttributeSource&, std::uint64_t,
                                                std::span<const Property>, const NormalSource&);
template Result<Cut> split_primitives<LineSegment>(const Point&, std::span<const std::uint64_t>, std::size_t,
                                                   std::span<const Point>, std::span<const LineSegment>,
                                                   std::optional<std::span<const std::int32_t>>,
                                                   const VertexAttributeSource&, std::uint64_t,
                                                   std::span<const Property>, const NormalSource&);
template Result<Cut> split_primitives<Tetrahedron>(const Point&, std::span<const std::uint64_t>, std::size_t,
                                                   std::span<const Point>, std::span<const Tetrahedron>,
                                                   std::optional<std::span<const std::int32_t>>,
                                                   const VertexAttributeSource&, std::uint64_t,
                                                   std::span<const Property>, const NormalSource&);

// ---- Tile tree walks ----

LeafWalk::LeafWalk(tev_geometry::KdTree tree) { stack_.push_back(std::move(tree)); }

// Walks the tree depth first with its own stack instead of recursion, so leaves can be handed out
// one call at a time. The tree is consumed on the way. An empty optional means that no leaf is
// left, whereas a leaf without indices comes back as an empty list.
std::optional<std::vector<std::uint64_t>> LeafWalk::next() {
    while (!stack_.empty()) {
        // Moved out before the pop, which destroys the stack's element. The pushes below may also
        // reallocate the stack, so its children must not be reached through a reference into it.
        tev_geometry::KdTree node = std::move(stack_.back());
        stack_.pop_back();
        if (auto* leaf = node.as_leaf()) return std::move(leaf->indices);
        auto* in = node.as_inner();
        // Second child below the first, so the first is walked whole first.
        stack_.push_back(std::move(*in->right));
        stack_.push_back(std::move(*in->left));
    }
    return std::nullopt;
}

// Cuts each leaf into as many point tiles as the cap requires and appends them to context.tiles.
// An empty leaf adds no tile. The returned number is the one reported by fold_leaves.
std::uint64_t fold_point_leaves(tev_geometry::KdTree tree, PointLeafContext& context) {
    invariant(context.tiles != nullptr && context.attribute != nullptr, "a point leaf context has its lists");
    auto visited = fold_leaves(std::move(tree), [&](std::vector<std::uint64_t> leaf) -> Result<void> {
        for (std::size_t pos = 0; pos < leaf.size();) {
            auto cut = split_points(context.origin, leaf, pos, context.points, *context.attribute,
                                    context.vertex_ids, kMaxPointsPerTile, {});
            // Copying a column value is the one step of split_points that returns an error, and
            // there are no columns here.
            invariant(cut.has_value(), "a point tile without properties is always cut");
            pos = cut->next;
            context.tiles->push_back(std::move(cut->tile));
        }
        return {};
    });
    return *visited;
}

// ---- Driver's tile source ----

namespace detail {

using AnyPrimitives =
    std::variant<std::monostate, std::vector<Triangle>, std::vector<LineSegment>, std::vector<Tetrahedron>>;

// State of one tiling run. prepare fills either cells or walk, according to the mode, and next
// moves through them. An empty alternative in primitives marks a point set.
struct TileSource::Impl {
    TilingOptions options;
    Point origin;
    std::vector<Point> points;
    AnyPrimitives primitives;
    tev_geometry::PropertyList properties;
    bool grid = false;
    // Grid walk: the cells, the current one, whether it gave a tile yet.
    std::vector<std::vector<std::uint64_t>> cells;
    std::size_t cell = 0;
    // An empty cell has pos equal to its size from the start. This flag tells it from a finished
    // cell, so it still gives one tile, without elements, before the walk moves on.
    bool cell_started = false;
    // Tree walk: the leaves left and the current leaf.
    std::optional<LeafWalk> walk;
    std::vector<std::uint64_t> leaf;
    std::uint64_t leaf_limit = 0;
    // Position in the current cell or leaf, shared by both walks. It is the start of the next cut
    // and goes back to 0 with each new list.
    std::size_t pos = 0;

    // Cuts at pos but does not move it; next does that once the cut has succeeded.
    Result<Cut> cut(std::span<const std::uint64_t> list, std::uint64_t limit) const {
        const auto ids = options.vertex_ids;
        if (std::holds_alternative<std::monostate>(primitives))
            return split_points(origin, list, pos, points, options.vertex_attribute, ids, limit, properties);
        return std::visit(
            [&](const auto& prims) -> Result<Cut> {
                using L = std::decay_t<decltype(prims)>;
                if constexpr (std::is_same_v<L, std::monostate>) {
                    // Point sets have returned above, so this branch is not reached; std::visit
                    // needs the visitor to accept every alternative.
                    return tev_helper::fail("no primitives");
                } else {
                    using P = typename L::value_type;
                    return split_primitives<P>(origin, list, pos, points, std::span<const P>(prims), ids,
                                               options.vertex_attribute, limit, properties, options.normals);
                }
            },
            primitives);
    }

    // Gives a tile, an empty optional at the end of the walk, or an error. After a failed cut the
    // position is unchanged, so another call would try the same cut again.
    Result<std::optional<TileGeometry>> next() {
        if (grid) {
            while (cell < cells.size()) {
                auto& list = cells[cell];
                if (cell_started && pos == list.size()) {
                    // Swapping with a temporary releases the finished cell's memory straight away;
                    // clear() would keep its capacity.
                    std::vector<std::uint64_t>().swap(list);
                    ++cell;
                    pos = 0;
                    cell_started = false;
                    continue;
                }
                // A whole cell is one tile (point tiles stop at their cap).
                auto c = cut(list, list.size() + 1);
                if (!c) return tev_helper::fail(std::move(c).error());
                pos = c->next;
                cell_started = true;
                return std::optional<TileGeometry>(std::move(c->tile));
            }
            return std::optional<TileGeometry>();
        }
        for (;;) {
            // Leaf and position start out empty and 0, so the first call fetches a leaf. An empty
            // leaf is passed over here and, unlike an empty cell, gives no tile. When a cut stops
            // before the end of the leaf, the next call goes on from pos.
            if (pos == leaf.size()) {
                auto l = walk->next();
                if (!l) return std::optional<TileGeometry>();
                leaf = std::move(*l);
                pos = 0;
                continue;
            }
            auto c = cut(leaf, leaf_limit);
            if (!c) return tev_helper::fail(std::move(c).error());
            pos = c->next;
            return std::optional<TileGeometry>(std::move(c->tile));
        }
    }

    // Origin, property columns, and the cells over the n tiling points
    // (point_at(k) gives the k-th; the grid never needs them stored) or the
    // tree over `stored`, which then holds all n.
    template <typename PointAt>
    Result<void> prepare(std::size_t n, PointAt point_at, std::span<const Point> stored) {
        // Without a given origin, the minimum is taken on each axis by itself and need not be one
        // of the points: (1, 5, 2) and (4, 3, 0) give (1, 3, 0).
        if (!options.origin) {
            if (points.empty()) {
                origin = Point{0.0, 0.0, 0.0};
            } else {
                origin = points.front();
                for (const auto& p : points) {
                    origin.x = std::fmin(origin.x, p.x);
                    origin.y = std::fmin(origin.y, p.y);
                    origin.z = std::fmin(origin.z, p.z);
                }
            }
        } else {
            origin = *options.origin;
        }
        // The selection comes before the length check, so a short column that is dropped here
        // causes no error.
        switch (options.property_selection) {
            case PropertySelection::None:
                properties.clear();
                break;
            case PropertySelection::All:
                break;
            case PropertySelection::NumericOnly:
                std::erase_if(properties, [](const Property& p) {
                    const auto t = p.type();
                    return t != tev_geometry::PropertyType::Integer && t != tev_geometry::PropertyType::Float64 &&
                           t != tev_geometry::PropertyType::Float32;
                });
                break;
        }
        // n is the number of primitives (points, for a point set).
        if (auto r = check_columns(properties, points.size(), n); !r) return r;
        if (const auto* g = std::get_if<GridMode>(&options.mode)) {
            grid = true;
            // With no elements the box keeps this initial value. split_cells still returns at
            // least one cell, so the walk gives a tile without elements.
            BoundingBox box{};
            if (n > 0) {
                Point lo = point_at(0), hi = lo;
                // The bounds need a full pass before any element can be placed, so point_at runs
                // here and again in split_cells. It has to return the same point for the same k.
                for (std::size_t k = 0; k < n; ++k) {
                    const Point p = point_at(k);
                    lo = Point{std::fmin(lo.x, p.x), std::fmin(lo.y, p.y), std::fmin(lo.z, p.z)};
                    hi = Point{std::fmax(hi.x, p.x), std::fmax(hi.y, p.y), std::fmax(hi.z, p.z)};
                }
                box = BoundingBox{lo, {hi.x - lo.x, 0, 0}, {0, hi.y - lo.y, 0}, {0, 0, hi.z - lo.z}};
            }
            // Element k is index k: no element list is stored either.
            auto split = split_cells(*g, box, n, [](std::size_t k) { return std::uint64_t{k}; }, point_at);
            if (!split) return tev_helper::fail(std::move(split).error());
            cells = std::move(*split);
            return {};
        }
        invariant(stored.size() == n, "the tree's tiling points are stored");
        std::vector<std::uint64_t> elements(n);
        // Element i is simply primitive or point i, so the tree's leaves hold indices into the
        // source lists.
        for (std::size_t i = 0; i < n; ++i) elements[i] = i;
        auto& kd = std::get<KdTreeMode>(options.mode);
        // These two values come from the caller's options, so a bad one is returned as an error
        // before the tree is built.
        if (kd.max_per_leaf == 0) return tev_helper::fail("Invalid tiling tree: the leaf size must be positive");
        if (kd.axes.empty()) return tev_helper::fail("Invalid tiling tree: no axes given");
        // The same number is given to the tree builder and to each cut. For point sets
        // split_points also applies its own cap, so one leaf can still give several tiles.
        leaf_limit = kd.max_per_leaf;
        auto tree = tev_geometry::kd_tree::build(tev_geometry::KdTree::leaf(std::move(elements)), stored,
                                                 tev_geometry::AxisCycle(kd.axes), kd.max_per_leaf);
        walk.emplace(std::move(tree));
        return {};
    }
};

TileSource::TileSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from source holds no Impl, so next and grid_mode must not be called on it until it is
// assigned again.
TileSource::TileSource(TileSource&&) noexcept = default;
TileSource& TileSource::operator=(TileSource&&) noexcept = default;
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to destroy it.
TileSource::~TileSource() = default;

Result<std::optional<TileGeometry>> TileSource::next() { return impl_->next(); }
bool TileSource::grid_mode() const { return impl_->grid; }

Result<TileSource> TileSource::for_points(TilingOptions options, tev_geometry::BufferedPointSet set) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    // primitives is left at its first alternative, which makes cut choose split_points.
    impl->points = std::move(set.points);
    impl->properties = std::move(set.metadata.properties);
    // Points are their own tiling points.
    const std::span<const Point> pts = impl->points;
    // The same points serve as accessor and as stored list, so their sizes agree as the tree mode
    // requires.
    if (auto r = impl->prepare(pts.size(), [pts](std::size_t k) { return pts[k]; }, pts); !r)
        return tev_helper::fail(std::move(r).error());
    return TileSource(std::move(impl));
}

// A corner index out of range is returned as an error here, while centre_of and split_primitives
// treat it as a broken invariant. That is why the check comes first.
template <typename P>
Result<TileSource> TileSource::for_mesh(TilingOptions options, tev_geometry::BufferedMesh<P> mesh) {
    // Every corner before any centre is placed or tile written.
    if (auto r = tev_geometry::check_element_points(mesh.primitives.span(), mesh.points.size()); !r) {
        return tev_helper::fail(std::move(r).error());
    }
    auto parts = std::move(mesh).into_parts();
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->points = std::move(parts.points);
    impl->properties = std::move(parts.metadata.properties);
    impl->primitives = std::move(parts.primitives);
    // Both spans are taken after the moves and look into the vectors held by impl, which prepare
    // does not resize.
    const std::span<const Point> pts = impl->points;
    const std::span<const P> prims = std::get<std::vector<P>>(impl->primitives);
    auto centre_at = [pts, prims](std::size_t k) { return centre_of(pts, prims[k]); };
    if (std::holds_alternative<GridMode>(impl->options.mode)) {
        // The grid places each centre once: computed as it goes, never stored.
        if (auto r = impl->prepare(prims.size(), centre_at, {}); !r) return tev_helper::fail(std::move(r).error());
    } else {
        // The tree needs them all at hand; they go once it is built.
        std::vector<Point> centres;
        gather_points(pts, prims, centres);
        // In tree mode prepare reads the stored centres and does not call centre_at. The list is
        // local to this branch and is freed when prepare has returned.
        if (auto r = impl->prepare(prims.size(), centre_at, centres); !r)
            return tev_helper::fail(std::move(r).error());
    }
    return TileSource(std::move(impl));
}

template Result<TileSource> TileSource::for_mesh<Triangle>(TilingOptions, tev_geometry::BufferedMesh<Triangle>);
template Result<TileSource> TileSource::for_mesh<LineSegment>(TilingOptions, tev_geometry::BufferedMesh<LineSegment>);
template Result<TileSource> TileSource::for_mesh<Tetrahedron>(TilingOptions, tev_geometry::BufferedMesh<Tetrahedron>);

} // namespace detail
} // namespace tev_writers::writer_helper::tiling_helper
