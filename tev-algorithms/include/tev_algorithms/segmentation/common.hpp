#pragma once

// The pieces every grid segmentation shares: the two grid views behind
// `SegmentableGrid`, the cell-face engine that walks a grid and offers each
// face of each live cell to a matcher, and the builder that turns accepted
// faces and segments into mesh vertices, primitives and property values.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tev_geometry/geometry.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/log.hpp"

namespace tev_algorithms::segmentation::common {

using tev_geometry::CommonData;
using tev_geometry::GridBound;
using tev_geometry::GridPropertyAlignment;
using tev_geometry::IndexPoint;
using tev_geometry::Point;
using tev_geometry::PropertyList;
using tev_geometry::PropertyValue;

// The six faces of a cell, in the order the engine visits them.
enum class CellFace : std::uint8_t { UMinus = 0, UPlus = 1, VMinus = 2, VPlus = 3, WMinus = 4, WPlus = 5 };
inline constexpr std::array<CellFace, 6> kCellFaces{CellFace::UMinus, CellFace::UPlus,  CellFace::VMinus,
                                                    CellFace::VPlus,  CellFace::WMinus, CellFace::WPlus};
// Corner numbers (k: u + (k & 1), v + (k >> 1 & 1), w + (k >> 2)) of each
// face, in the order they are handed on. Together with the triangle order
// of `emit_quad` every triangle faces away from its cell.
inline constexpr std::array<std::array<std::uint8_t, 4>, 6> kFaceCorners{{
    {0, 2, 6, 4},
    {1, 5, 7, 3},
    {0, 1, 5, 4},
    {2, 6, 7, 3},
    {0, 1, 3, 2},
    {4, 6, 7, 5},
}};
// 0 for u faces, 1 for v, 2 for w.
constexpr int face_axis(CellFace f) { return static_cast<int>(f) / 2; }
// The neighbouring cell across a face.
constexpr IndexPoint neighbour_across(const IndexPoint& c, CellFace f) {
    switch (f) {
    case CellFace::UMinus: return {c.x - 1, c.y, c.z};
    case CellFace::UPlus: return {c.x + 1, c.y, c.z};
    case CellFace::VMinus: return {c.x, c.y - 1, c.z};
    case CellFace::VPlus: return {c.x, c.y + 1, c.z};
    case CellFace::WMinus: return {c.x, c.y, c.z - 1};
    case CellFace::WPlus: return {c.x, c.y, c.z + 1};
    }
    return c;
}

// Per axis max(upper − lower, 0); an inverted bound has no positions.
std::array<std::uint64_t, 3> bound_extents(const GridBound& b);
inline bool bound_contains(const GridBound& b, const IndexPoint& p) {
    return b.lower.x <= p.x && p.x < b.upper.x && b.lower.y <= p.y && p.y < b.upper.y && b.lower.z <= p.z &&
           p.z < b.upper.z;
}
// Linear index of an inside position, u fastest.
inline std::uint64_t linear_index(const GridBound& b, const std::array<std::uint64_t, 3>& n, const IndexPoint& p) {
    return static_cast<std::uint64_t>(p.x - b.lower.x) +
           n[0] * (static_cast<std::uint64_t>(p.y - b.lower.y) + n[1] * static_cast<std::uint64_t>(p.z - b.lower.z));
}

// ---- Grid views ----

// A structured grid as the segmentation reads it: node bounds as stored,
// node flags, dead cells and split-node corners.
class SGridView {
public:
    explicit SGridView(const tev_geometry::BufferedSGrid& grid) : grid_(&grid) {}
    [[nodiscard]] const tev_geometry::BufferedSGrid& grid() const { return *grid_; }
    [[nodiscard]] static constexpr bool is_structured() { return true; }
    // The lists agree with the bounds (InvalidSGrid with the counts otherwise).
    [[nodiscard]] tev_helper::Result<void> check() const;
    [[nodiscard]] GridBound node_bounds() const { return grid_->bounds; }
    [[nodiscard]] GridBound cell_bounds() const {
        GridBound b = grid_->bounds;
        b.upper = {b.upper.x - 1, b.upper.y - 1, b.upper.z - 1};
        return b;
    }
    // One byte per cell, 1 = dead; all 0 without node flags.
    [[nodiscard]] tev_helper::Result<std::optional<std::vector<std::uint8_t>>> dead_cells() const;
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> node_flag_bytes() const {
        if (!grid_->flags) return std::nullopt;
        return grid_->flags->flag_data.span();
    }
    [[nodiscard]] bool has_node_flags() const { return grid_->flags.has_value(); }
    // A grid without node flags has every node valid: its boundary is the
    // outside of its cells, which the engine then finds from the bounds.
    [[nodiscard]] bool derives_border() const { return flag_bytes() == nullptr; }
    // One word per node in the model's byte order; zeros without flags.
    [[nodiscard]] std::vector<std::uint32_t> flag_words() const;
    // Read in place, without a decoded copy of every word: the engine
    // only needs the words around the cells it visits.
    [[nodiscard]] const std::uint8_t* flag_bytes() const {
        return grid_->flags && grid_->flags->flag_esize == 4 ? grid_->flags->flag_data.get().data() : nullptr;
    }
    [[nodiscard]] std::size_t flag_byte_count() const {
        return grid_->flags && grid_->flags->flag_esize == 4 ? grid_->flags->flag_data.size() : 0;
    }
    // The corner k of a cell at this node: a split node's destination when
    // one shifts that corner, else the node's point.
    [[nodiscard]] Point vertex_position(std::uint64_t node, std::uint8_t k) const {
        const auto& lookup = grid_->split_nodes.lookup.get();
        if (!lookup.empty()) {
            const std::uint64_t pos =
                lookup.find(node, [&](std::uint64_t p) { return grid_->split_nodes.vec[p].shifted_cells[k]; });
            if (pos != tev_geometry::SplitNodeIndex::npos) return grid_->split_nodes.vec[pos].destination;
        }
        tev_helper::invariant(node < grid_->points.size(), "we only look at included vertices");
        return grid_->points[node];
    }
    [[nodiscard]] Point corner_position(std::uint64_t node, const IndexPoint& /*abs*/, std::uint8_t k) const {
        return vertex_position(node, k);
    }
    // The dead-cell bit of an inside cell (in its first node's word).
    [[nodiscard]] bool cell_dead(const IndexPoint& cell) const;
    [[nodiscard]] const CommonData& metadata() const { return grid_->metadata; }
    [[nodiscard]] GridPropertyAlignment property_alignment() const { return grid_->prop_alignment; }
    [[nodiscard]] const std::optional<tev_geometry::RegionFlags>& region_flags() const { return grid_->region_flags; }
    // Region bounds as stored (nodes for a structured grid).
    [[nodiscard]] GridBound stored_bounds() const { return grid_->bounds; }

private:
    const tev_geometry::BufferedSGrid* grid_;
};

// A regular grid: cell bounds as stored, no node flags, no dead cells,
// corners on the lattice of its axes.
class VoxetView {
public:
    explicit VoxetView(const tev_geometry::BufferedVoxet& grid) : grid_(&grid) {}
    [[nodiscard]] const tev_geometry::BufferedVoxet& grid() const { return *grid_; }
    [[nodiscard]] static constexpr bool is_structured() { return false; }
    // Refuses a grid whose node bound has no end an index can hold.
    [[nodiscard]] tev_helper::Result<void> check() const;
    [[nodiscard]] GridBound node_bounds() const {
        const auto nodes = grid_->bounds.node_bound();
        tev_helper::invariant(nodes.has_value(), "The node bound of a regular grid ends inside the index range");
        return *nodes;
    }
    [[nodiscard]] GridBound cell_bounds() const { return grid_->bounds; }
    [[nodiscard]] tev_helper::Result<std::optional<std::vector<std::uint8_t>>> dead_cells() const {
        return std::optional<std::vector<std::uint8_t>>{};
    }
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> node_flag_bytes() const { return std::nullopt; }
    [[nodiscard]] bool has_node_flags() const { return false; }
    // A regular grid has no cut or border faces of its own.
    [[nodiscard]] static constexpr bool derives_border() { return false; }
    [[nodiscard]] std::vector<std::uint32_t> flag_words() const;
    [[nodiscard]] static const std::uint8_t* flag_bytes() { return nullptr; }
    [[nodiscard]] static std::size_t flag_byte_count() { return 0; }
    // origin + U·u + V·v + W·w at the node's absolute indices; k unused.
    [[nodiscard]] Point vertex_position(std::uint64_t node, std::uint8_t k) const;
    [[nodiscard]] static bool cell_dead(const IndexPoint& /*cell*/) { return false; }
    [[nodiscard]] Point corner_position(std::uint64_t /*node*/, const IndexPoint& abs, std::uint8_t /*k*/) const {
        return tev_geometry::world_position(grid_->metadata.origin, grid_->orientation, abs);
    }
    [[nodiscard]] const CommonData& metadata() const { return grid_->metadata; }
    [[nodiscard]] static constexpr GridPropertyAlignment property_alignment() { return GridPropertyAlignment::Cell; }
    [[nodiscard]] const std::optional<tev_geometry::RegionFlags>& region_flags() const { return grid_->region_flags; }
    [[nodiscard]] GridBound stored_bounds() const { return grid_->bounds; }

private:
    const tev_geometry::BufferedVoxet* grid_;
};

// ---- Face values ----

struct VertexValues {
    std::array<PropertyValue, 4> values;
};
struct CellValue {
    std::optional<PropertyValue> value;
};
using FaceValue = std::variant<VertexValues, CellValue>;
using FaceValues = std::vector<FaceValue>;

// ---- Builder ----

// A vertex is shared only between faces of the same direction, and only
// when its coordinates compare equal as numbers (−0 = 0; NaN never).
struct VertexKey {
    std::uint8_t direction = 0;
    Point point;
    friend bool operator==(const VertexKey& a, const VertexKey& b) {
        return a.direction == b.direction && a.point.x == b.point.x && a.point.y == b.point.y && a.point.z == b.point.z;
    }
};

// Open-addressing index from VertexKey to the vertex's position in the
// mesh's own point list. A slot (8 bytes) holds the high bits of the key's
// hash, the direction and the position + 1 (0 marks a free slot); the
// point itself is read from the mesh, so a vertex is stored once rather
// than once more as a key, and most probes are settled by the slot alone.
// Linear probing over a power-of-two table, grown at a load of one half.
class VertexMap {
public:
    // The position of the key's vertex in `points`, or, when it has none
    // yet, the position `add()` answers after appending the point (true).
    template <typename Add>
    std::pair<std::uint64_t, bool> find_or_add(const VertexKey& key, std::span<const Point> points, Add&& add) {
        if ((count_ + 1) * 2 > slots_.size()) grow(points);
        const std::uint64_t h = hash(key);
        const std::uint64_t tag = (h & kTagMask) | (std::uint64_t{key.direction} << 32);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const std::uint64_t s = slots_[i];
            if (s == 0) {
                const std::uint64_t index = add();
                tev_helper::invariant(index < kPosMask - 1, "vertex map below 2^32 entries");
                slots_[i] = tag | (index + 1);
                ++count_;
                return {index, true};
            }
            if ((s & ~kPosMask) == tag) {
                const std::uint64_t index = (s & kPosMask) - 1;
                const Point& q = points[index];
                if (q.x == key.point.x && q.y == key.point.y && q.z == key.point.z) return {index, false};
            }
        }
    }
    [[nodiscard]] std::size_t size() const { return count_; }
    void clear() {
        slots_.clear();
        count_ = 0;
    }

private:
    static constexpr std::uint64_t kPosMask = 0xffffffffULL;
    static constexpr std::uint64_t kTagMask = 0xffffff0000000000ULL;
    static std::uint64_t hash(const VertexKey& key);
    void grow(std::span<const Point> points);
    std::vector<std::uint64_t> slots_;
    std::size_t count_ = 0;
};

template <typename P>
struct MeshBuilder {
    tev_geometry::BufferedMesh<P> mesh;
    VertexMap vertices;
    bool sharing = true;

    explicit MeshBuilder(tev_geometry::BufferedMesh<P> m, bool share = true) : mesh(std::move(m)), sharing(share) {}
};

// The vertex of (direction, point): found when sharing, else appended
// (the counter, when given, grows by one per appended point).
template <typename P>
std::pair<std::uint64_t, bool> vertex_index_for(MeshBuilder<P>& b, std::uint8_t direction, const Point& p,
                                                bool sharing, std::uint64_t* counter) {
    auto append = [&b, &p, counter]() {
        const std::uint64_t index = b.mesh.push_point(p);
        if (counter != nullptr) ++*counter;
        return index;
    };
    // Without sharing nobody looks keys up, so none are recorded.
    if (!sharing) return {append(), true};
    return b.vertices.find_or_add(VertexKey{direction, p}, b.mesh.points.span(), append);
}

// Appends `value` to the column; a type other than the column's cannot
// happen with columns made by `setup_property_columns`.
void push_column_value(tev_geometry::Property& column, PropertyValue value);

// Adds a cell face as up to two triangles. A triangle with two equal
// corners, or one whose normal is zero in every component (below 2^-52),
// is left out together with the corner only it would use, so no
// zero-area triangle reaches the mesh and the per-vertex values stay in
// step with the points. Values are consumed.
void emit_quad(CellFace face, MeshBuilder<tev_geometry::Triangle>& b, const std::array<Point, 4>& p,
               FaceValues&& values, std::uint64_t* counter, bool sharing);

// Adds the segment p–q (nothing when p = q); its ends are shared within
// the direction byte.
void emit_segment(MeshBuilder<tev_geometry::LineSegment>& b, std::uint8_t direction, const Point& p, const Point& q);

// One empty column per grid property: same name, type and alignment.
template <typename P>
void setup_property_columns(MeshBuilder<P>& b, const PropertyList& grid_properties) {
    PropertyList cols;
    cols.reserve(grid_properties.size());
    for (const auto& gp : grid_properties) {
        cols.push_back(tev_geometry::Property{tev_geometry::RawProperty::new_empty(gp.type(), gp.name()), gp.alignment});
    }
    b.mesh.metadata.properties = std::move(cols);
}

// ---- Engine ----

// What the engine tells a matcher about one face of a live cell.
struct FaceRecord {
    CellFace face = CellFace::UMinus;
    IndexPoint cell;
    std::array<std::uint64_t, 4> nodes{};
    std::array<std::uint32_t, 4> flags{};
    bool boundary = false;
};

// Where an accepted face goes: up to two targets without a heap
// allocation, more spill into a list.
class Targets {
public:
    void clear() {
        n_ = 0;
        spill_.clear();
    }
    void push(std::uint64_t t) {
        if (n_ < inline_.size()) {
            inline_[n_++] = t;
        } else {
            spill_.push_back(t);
        }
    }
    [[nodiscard]] std::size_t size() const { return n_ + spill_.size(); }
    [[nodiscard]] bool empty() const { return n_ == 0; }
    [[nodiscard]] std::uint64_t operator[](std::size_t i) const { return i < n_ ? inline_[i] : spill_[i - n_]; }

private:
    std::array<std::uint64_t, 2> inline_{};
    std::size_t n_ = 0;
    std::vector<std::uint64_t> spill_;
};

// The flag bits the boundary test reads.
inline constexpr std::uint32_t kFaceCut[3] = {tev_geometry::node_flag::FACE_U_CUT, tev_geometry::node_flag::FACE_V_CUT,
                                              tev_geometry::node_flag::FACE_W_CUT};
inline constexpr std::uint32_t kOnBorder[3] = {tev_geometry::node_flag::ON_U_BORDER, tev_geometry::node_flag::ON_V_BORDER,
                                               tev_geometry::node_flag::ON_W_BORDER};

// A face lies on the boundary when its first corner carries the cut bit
// of its axis, or every corner carries the border bit of its axis (or the
// dead-node-on-border bit).
inline bool boundary_test(int axis, const std::array<std::uint32_t, 4>& f) {
    if ((f[0] & kFaceCut[axis]) != 0) return true;
    const std::uint32_t border = kOnBorder[axis] | tev_geometry::node_flag::DEAD_NODE_ON_BORDER;
    return (f[0] & border) != 0 && (f[1] & border) != 0 && (f[2] & border) != 0 && (f[3] & border) != 0;
}

// A matcher decides per face where it goes and stores accepted faces:
//   void setup_properties(const PropertyList&);          (with properties only)
//   void match(const FaceRecord&, Targets&);             (push the targets)
//   bool add_face(CellFace, std::uint64_t target, const std::array<Point, 4>&, FaceValues&&);  (true: stop)
template <typename M>
concept FaceMatcher = requires(M m, const FaceRecord& r, Targets& t, const std::array<Point, 4>& p, FaceValues v,
                               const PropertyList& props) {
    m.setup_properties(props);
    m.match(r, t);
    { m.add_face(CellFace::UMinus, std::uint64_t{0}, p, std::move(v)) } -> std::convertible_to<bool>;
};

// The matcher after a full traversal, or none when it asked to stop.
template <typename M>
using EngineResult = tev_helper::Result<std::optional<M>>;

// Walks the live cells (w outermost, u fastest), offers their six faces in
// face order and hands every accepted face, with its corner points and on
// request its property values, to the matcher.
template <typename View, FaceMatcher M>
EngineResult<M> convert_to_mesh_with_matcher(const View& grid, bool with_properties, M matcher) {
    auto span = TEV_INFO_SPAN("tev_algorithms::segmentation::common", "convert_to_mesh_with_matcher");
    auto entered = span.enter();
    if (auto ok = grid.check(); !ok) return std::unexpected(ok.error());

    const GridBound nb = grid.node_bounds();
    const GridBound cb = grid.cell_bounds();
    const auto nn = bound_extents(nb);
    const auto cn = bound_extents(cb);
    const std::uint64_t node_count = nn[0] * nn[1] * nn[2];
    // The flag words are read in place (big-endian, as the model stores
    // them); a grid without them has all words zero.
    const std::uint8_t* flag_bytes = grid.flag_bytes();
    if (flag_bytes != nullptr) {
        tev_helper::invariant(grid.flag_byte_count() / 4 >= node_count, "we only look at included vertices");
    }
    // A word as stored; the bits of words or-ed together stay in place,
    // so a union of words is turned round once.
    auto stored_word = [flag_bytes](std::uint64_t node) -> std::uint32_t {
        if (flag_bytes == nullptr) return 0;
        std::uint32_t w;
        std::memcpy(&w, flag_bytes + 4 * node, 4);
        return w;
    };
    auto in_model_order = [](std::uint32_t w) -> std::uint32_t {
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
        return w;
    };
    auto word = [&](std::uint64_t node) -> std::uint32_t { return in_model_order(stored_word(node)); };
    // Without node flags a structured grid's boundary faces are the faces
    // whose neighbour lies outside its cells.
    const bool derived_border = grid.derives_border();
    auto on_border = [&cb](const IndexPoint& c) {
        return c.x == cb.lower.x || c.x == cb.upper.x - 1 || c.y == cb.lower.y || c.y == cb.upper.y - 1 ||
               c.z == cb.lower.z || c.z == cb.upper.z - 1;
    };
    // A matcher that keeps boundary faces only lets the engine pass over
    // cells none of whose corners carries a cut or border bit.
    constexpr bool boundary_only = requires { M::kBoundaryOnly; };
    constexpr std::uint32_t any_boundary_bit =
        tev_geometry::node_flag::FACE_U_CUT | tev_geometry::node_flag::FACE_V_CUT |
        tev_geometry::node_flag::FACE_W_CUT | tev_geometry::node_flag::ON_U_BORDER |
        tev_geometry::node_flag::ON_V_BORDER | tev_geometry::node_flag::ON_W_BORDER |
        tev_geometry::node_flag::DEAD_NODE_ON_BORDER;

    const PropertyList& props = grid.metadata().properties;
    const bool point_aligned = grid.property_alignment() == GridPropertyAlignment::Point;
    if (with_properties) matcher.setup_properties(props);

    const std::uint64_t su = 1;
    const std::uint64_t sv = nn[0];
    const std::uint64_t sw = nn[0] * nn[1];
    const std::array<std::uint64_t, 8> corner_offset{0,      su,      sv,      su + sv,
                                                     sw,     su + sw, sv + sw, su + sv + sw};
    // The words of the four nodes at one u of a cell row (its two node
    // rows in its two layers): a cell's eight corners are the nodes at its
    // u and at the next, so along a row each such union is read once.
    auto node_column = [&](std::uint64_t node) {
        return stored_word(node) | stored_word(node + sv) | stored_word(node + sw) | stored_word(node + sv + sw);
    };
    Targets targets;
    FaceRecord rec;
    for (std::int64_t w = nb.lower.z; w < nb.upper.z - 1; ++w) {
        for (std::int64_t v = nb.lower.y; v < nb.upper.y - 1; ++v) {
            std::uint32_t next_column = 0;
            for (std::int64_t u = nb.lower.x; u < nb.upper.x - 1; ++u) {
                const IndexPoint cell{u, v, w};
                const std::uint64_t n0 = linear_index(nb, nn, cell);
                tev_helper::invariant(n0 + corner_offset[7] < node_count, "we only look at included vertices");
                std::uint32_t corner_union = 0;
                if constexpr (boundary_only) {
                    if (!derived_border) {
                        const std::uint32_t this_column = u == nb.lower.x ? node_column(n0) : next_column;
                        next_column = node_column(n0 + su);
                        corner_union = in_model_order(this_column | next_column);
                    }
                }
                // Dead: the dead-cell bit in the word of the cell's first node.
                if ((word(n0) & tev_geometry::node_flag::DEAD_CELL) != 0) continue;
                if constexpr (boundary_only) {
                    if (derived_border) {
                        if (!on_border(cell)) continue;
                    } else {
                        if ((corner_union & any_boundary_bit) == 0) continue;
                    }
                }
                rec.cell = cell;
                for (CellFace face : kCellFaces) {
                    const auto& corners = kFaceCorners[static_cast<std::size_t>(face)];
                    for (int i = 0; i < 4; ++i) {
                        rec.nodes[i] = n0 + corner_offset[corners[i]];
                        rec.flags[i] = word(rec.nodes[i]);
                    }
                    rec.face = face;
                    rec.boundary = derived_border ? !bound_contains(cb, neighbour_across(cell, face))
                                                  : boundary_test(face_axis(face), rec.flags);
                    targets.clear();
                    matcher.match(rec, targets);
                    if (targets.size() == 0) continue;
                    std::array<Point, 4> pts;
                    for (int i = 0; i < 4; ++i) {
                        const std::uint8_t k = corners[i];
                        const IndexPoint abs{u + (k & 1), v + ((k >> 1) & 1), w + (k >> 2)};
                        pts[i] = grid.corner_position(rec.nodes[i], abs, k);
                    }
                    for (std::size_t t = 0; t < targets.size(); ++t) {
                        FaceValues values;
                        if (with_properties) {
                            values.reserve(props.size());
                            for (const auto& prop : props) {
                                if (point_aligned) {
                                    VertexValues vv{{PropertyValue::missing(prop.type()),
                                                     PropertyValue::missing(prop.type()),
                                                     PropertyValue::missing(prop.type()),
                                                     PropertyValue::missing(prop.type())}};
                                    for (int i = 0; i < 4; ++i) {
                                        if (auto pv = tev_geometry::value_at_checked(prop.data(), rec.nodes[i])) {
                                            vv.values[i] = std::move(*pv);
                                        }
                                    }
                                    values.emplace_back(std::move(vv));
                                } else if (bound_contains(cb, cell)) {
                                    const std::uint64_t ci = linear_index(cb, cn, cell);
                                    auto pv = tev_geometry::value_at_checked(prop.data(), ci);
                                    values.emplace_back(CellValue{pv ? std::move(pv)
                                                                     : std::optional<PropertyValue>(
                                                                           PropertyValue::missing(prop.type()))});
                                } else {
                                    values.emplace_back(CellValue{});
                                }
                            }
                        }
                        if (matcher.add_face(face, targets[t], pts, std::move(values))) {
                            return std::optional<M>{};
                        }
                    }
                }
            }
        }
    }
    return std::optional<M>(std::move(matcher));
}

} // namespace tev_algorithms::segmentation::common
