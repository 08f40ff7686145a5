#pragma once

// The bodies of read_ijk_grid_as_voxet and read_ijk_grid_as_sgrid
// (ijk_grid.hpp), included by reader_body.hpp only where the reading body
// is compiled for an output.
//
// Memory stays a few K layers plus the node flag words (4 bytes per node,
// the one whole-grid buffer, since split lines and split faces change
// flags after the node pass): points, cell masks, properties and
// split-line points are read front to back, layer by layer. Every count
// the XML gives is checked against the arrays before anything is reserved.
//
// Conventions of the structured grid:
// - Node bounds (0, 0, 0)–(Ni + 1, Nj + 1, L), L = Nk + G + 1 with G the K
//   gaps; a cell lives at its lowest-corner node and takes that node's
//   index for its flags and split faces.
// - RESQML layer k sits at position p(k) = k + the gaps after layers below
//   k; the position after a layer with a gap is a dead cell layer whose
//   property values are missing. Node layers map one to one.
// - A node's point is element (k, j, i) of a (L, Nj + 1, Ni + 1, 3) array
//   or (k, pillar) of a (L, pillars, 3) one; split coordinate line s has
//   its points at pillar P + s.
// - Split nodes come layer by layer, and within a layer line by line.
// - A split face's cells are numbered as the grid's cells (I fastest, then
//   J, then K): each step of a pillar trace names, per cell layer, the cell
//   whose face of the step's orientation lies on the step's edge (none
//   where that cell is outside the grid; see step_cell).

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tev_geometry/growth.hpp"
#include "tev_geometry/populate.hpp"
#include "tev_geometry/s_grids.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_helper/wide_count.hpp"
#include "tev_parsers/grid_sink.hpp"
#include "tev_parsers/resqml/ijk_grid.hpp"
#include "tev_parsers/resqml/reader.hpp"

namespace tev_parsers::resqml::ijk_grid_body {

namespace nf = tev_geometry::node_flag;

// The grid's counts, overflow-checked.
struct IjkSizes {
    std::uint64_t ni = 0;
    std::uint64_t nj = 0;
    std::uint64_t nk = 0;
    std::uint64_t nu = 0;       // nodes along I
    std::uint64_t nv = 0;       // nodes along J
    std::uint64_t pillars = 0;  // nu · nv, the nodes of one layer
};

inline tev_helper::Result<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) return tev_helper::fail("IJK grid counts overflow");
    return a * b;
}

inline tev_helper::Result<IjkSizes> grid_sizes(const Record& grid) {
    const auto* ni = grid.get<std::uint64_t>("Ni");
    const auto* nj = grid.get<std::uint64_t>("Nj");
    const auto* nk = grid.get<std::uint64_t>("Nk");
    if (!ni || !nj || !nk) return tev_helper::fail("missing field `Ni`");
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max() - 2;
    if (*ni > kMax || *nj > kMax || *nk > kMax) return tev_helper::fail("IJK grid counts overflow");
    IjkSizes s{*ni, *nj, *nk, *ni + 1, *nj + 1, 0};
    auto p = checked_mul(s.nu, s.nv);
    if (!p) return std::unexpected(std::move(p).error());
    s.pillars = *p;
    return s;
}

// A layout limit of the file: WARN with the detail, then the text as the
// read's error.
inline tev_helper::Error layout_limit(const char* text, std::string field, std::string detail) {
    TEV_WARN(kIjkGridTarget, text, tev_helper::log::field("desktop", true),
             tev_helper::log::field(std::move(field), detail));
    return tev_helper::Error(text);
}

inline bool finite(const Point3d& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// A constant's Count stands for values no byte backs: held to the memory
// budget (`bytes` a value) before it sizes anything.
inline tev_helper::Result<void> constant_fits(const Dataset& array, const std::string& id, std::string_view items,
                                              std::uint64_t bytes) {
    const auto* c = std::get_if<ConstantArray>(&array.content);
    if (!c) return {};
    return tev_helper::check_memory_budget(fmt::format("IJK grid {}", id), c->count, items, bytes);
}

// Where node (i, j, k) and split line s lie in the flat points array.
struct PointLayout {
    std::uint64_t stride = 0;  // points per node layer
    std::uint64_t layers = 0;
    LatticeOrder order = LatticeOrder::SlowestFirst;  // of a lattice's offsets
};

// The order of a lattice's three offsets, each checked against its axis as
// the 2-D grid's two are: K (`cell_layers`, Nk plus the K gaps), J, I as
// written, else I, J, K (with the warning "lattice offsets given fastest
// first"), else "Lattice of {uuid}: spacing counts {}, {}, {} fit neither
// axis order of {} × {} × {} cells". Both fitting is slowest first. Any
// other form of points has no order.
inline tev_helper::Result<LatticeOrder> ijk_lattice_order(const PointDataset& points, const IjkSizes& s,
                                                          std::uint64_t cell_layers, const std::string& id,
                                                          ArrayFiles& files) {
    const auto* lattice = std::get_if<LatticePoints>(&points.form);
    if (!lattice || lattice->offsets.size() < 3) return LatticeOrder::SlowestFirst;
    std::array<std::uint64_t, 3> counts{};
    for (std::size_t a = 0; a < 3; ++a) {
        auto n = lattice->offsets[a].spacing.len(files);
        if (!n) return std::unexpected(std::move(n).error());
        counts[a] = *n;
    }
    if (counts[0] == cell_layers && counts[1] == s.nj && counts[2] == s.ni) return LatticeOrder::SlowestFirst;
    if (counts[0] == s.ni && counts[1] == s.nj && counts[2] == cell_layers) {
        TEV_WARN(kIjkGridTarget, "lattice offsets given fastest first", tev_helper::log::Field{"uuid", id});
        return LatticeOrder::FastestFirst;
    }
    return tev_helper::failf("Lattice of {}: spacing counts {}, {}, {} fit neither axis order of {} × {} × {} cells", id,
                             counts[0], counts[1], counts[2], cell_layers, s.nj, s.ni);
}

// Checks the points array against L node layers of `pillars` pillars and
// `split_lines` split coordinate lines: a (L, Nj + 1, Ni + 1, 3) array
// (no split lines), a (L, pillars + split lines, 3) one, or any other
// form holding exactly L × pillars points.
inline tev_helper::Result<PointLayout> point_layout(const PointDataset& points, const IjkSizes& s,
                                                    std::uint64_t layers, std::uint64_t split_lines,
                                                    const std::string& id, PackageContext& context) {
    auto nodes = checked_mul(layers, s.pillars);
    if (!nodes) return std::unexpected(std::move(nodes).error());
    if (std::holds_alternative<Hdf5Points>(points.form)) {
        auto shape = points.shape(context.files, context.store);
        if (!shape) return std::unexpected(std::move(shape).error());
        const auto& e = *shape;
        if (e.size() != 3 && e.size() != 4) {
            return std::unexpected(layout_limit("Unknown shape of the point array", "shape", fmt::format("{}", e)));
        }
        const bool fits = e.size() == 4 ? (e[0] == layers && e[1] == s.nv && e[2] == s.nu && e[3] == 3 && split_lines == 0)
                                        : (e[0] == layers && s.pillars <= std::numeric_limits<std::uint64_t>::max() - split_lines &&
                                           e[1] == s.pillars + split_lines && e[2] == 3);
        if (!fits) {
            return tev_helper::failf("IJK grid {}: Points of shape ({}) do not hold {} node layers of {} pillars and {} "
                                     "split coordinate lines",
                                     id, fmt::join(e, ", "), layers, s.pillars, split_lines);
        }
        return PointLayout{e.size() == 4 ? s.pillars : s.pillars + split_lines, layers};
    }
    // Parametric lines: Parameters of (L, pillars + split lines), split
    // line s being line pillars + s, or (L, Nj + 1, Ni + 1).
    if (std::holds_alternative<ParametricPoints>(points.form)) {
        auto shape = points.shape(context.files, context.store);
        if (!shape) return std::unexpected(std::move(shape).error());
        const auto& e = *shape;
        const bool fits = e.size() == 3 ? (e[0] == layers && e[1] == s.nv && e[2] == s.nu && split_lines == 0)
                                        : (e.size() == 2 && e[0] == layers &&
                                           s.pillars <= std::numeric_limits<std::uint64_t>::max() - split_lines &&
                                           e[1] == s.pillars + split_lines);
        if (!fits) {
            return tev_helper::failf("IJK grid {}: Parameters of shape ({}) do not hold {} node layers of {} pillars and {} "
                                     "split coordinate lines",
                                     id, fmt::join(e, ", "), layers, s.pillars, split_lines);
        }
        return PointLayout{e.size() == 3 ? s.pillars : s.pillars + split_lines, layers};
    }
    auto order = ijk_lattice_order(points, s, layers - 1, id, context.files);
    if (!order) return std::unexpected(std::move(order).error());
    auto count = points.point_count(context.files, context.store);
    if (!count) return std::unexpected(std::move(count).error());
    if (*count != *nodes || split_lines != 0) {
        return std::unexpected(layout_limit("Unknown shape of the point array", "shape", fmt::format("[{}]", *count)));
    }
    return PointLayout{s.pillars, layers, *order};
}

// The points of one node layer at a time (the layer's nodes, then its
// split lines): one hyperslab of an HDF5 coordinates array, or the point
// accessor of any other form.
class LayerPoints {
public:
    static tev_helper::Result<LayerPoints> open(const PointDataset& points, std::uint64_t stride, LatticeOrder order,
                                                const std::string& id, PackageContext& context) {
        // A layer of an array is backed by the array; one of a lattice or
        // a constant is not.
        if (points.implicit_count()) {
            auto fits = tev_helper::check_memory_budget(fmt::format("IJK grid {}", id), stride, "points a layer",
                                                        3 * sizeof(double));
            if (!fits) return std::unexpected(std::move(fits).error());
        }
        LayerPoints out;
        out.stride_ = stride;
        out.values_.resize(static_cast<std::size_t>(stride * 3));
        const auto* h = std::get_if<Hdf5Points>(&points.form);
        const auto* array = h ? std::get_if<Hdf5Dataset>(&h->coordinates.content) : nullptr;
        if (array) {
            auto dataset = context.files.open(*array);
            if (!dataset) return std::unexpected(std::move(dataset).error());
            out.dataset_ = std::make_unique<tev_hdf5::Dataset>(std::move(*dataset));
            return out;
        }
        auto accessor = points.read_points(context.files, context.store, order);
        if (!accessor) return std::unexpected(std::move(accessor).error());
        out.accessor_ = std::make_unique<PointAccessor>(std::move(*accessor));
        return out;
    }

    // x, y, z of every point of layer k, stored as written.
    tev_helper::Result<std::span<const double>> layer(std::uint64_t k) {
        if (dataset_) {
            auto r = dataset_->read_range(k * stride_ * 3, std::span<double>(values_));
            if (!r) return std::unexpected(std::move(r).error());
            return std::span<const double>(values_);
        }
        for (std::uint64_t p = 0; p < stride_; ++p) {
            auto point = (*accessor_)(k * stride_ + p);
            if (!point) return std::unexpected(std::move(point).error());
            values_[3 * p] = point->x;
            values_[3 * p + 1] = point->y;
            values_[3 * p + 2] = point->z;
        }
        return std::span<const double>(values_);
    }

private:
    std::uint64_t stride_ = 0;
    std::vector<double> values_;
    std::unique_ptr<tev_hdf5::Dataset> dataset_;
    std::unique_ptr<PointAccessor> accessor_;
};

// Counts the gaps among the first Nk − 1 entries of GapAfterLayer (missing
// ones false) against KGaps.Count.
inline tev_helper::Result<std::uint64_t> count_gaps(const Record& grid, const IjkSizes& s, const std::string& id,
                                                    ArrayFiles& files) {
    const auto* kgaps = grid.record("KGaps");
    if (!kgaps) return 0;
    const auto* count = kgaps->get<std::uint64_t>("Count");
    const auto* after = kgaps->get<Dataset>("GapAfterLayer");
    if (!count || !after) return tev_helper::fail("missing field `GapAfterLayer`");
    auto flags = after->read_bool(files);
    if (!flags) return std::unexpected(std::move(flags).error());
    const std::uint64_t entries = std::min<std::uint64_t>(s.nk == 0 ? 0 : s.nk - 1, flags->size());
    std::uint64_t gaps = 0;
    // A constant is counted, never expanded: Nk is not yet checked
    // against the points.
    if (flags->is_constant()) {
        gaps = flags->at(0).value_or(false) ? entries : 0;
    } else {
        for (std::uint64_t k = 0; k < entries; ++k) gaps += flags->at(k).value_or(false) ? 1 : 0;
    }
    if (gaps != *count) {
        return tev_helper::failf("IJK grid {}: KGaps.Count is {} but GapAfterLayer holds {} gaps", id, *count, gaps);
    }
    return gaps;
}

// Position → RESQML layer (none for a gap), once Nk is known to fit the
// points array.
inline tev_helper::Result<std::vector<std::int64_t>> layer_of_positions(const Record& grid, const IjkSizes& s,
                                                                        std::uint64_t gaps, ArrayFiles& files) {
    std::vector<std::int64_t> out;
    out.reserve(static_cast<std::size_t>(s.nk + gaps));
    std::optional<ValueAccessor<bool>> flags;
    if (const auto* kgaps = grid.record("KGaps")) {
        auto read = kgaps->get<Dataset>("GapAfterLayer")->read_bool(files);
        if (!read) return std::unexpected(std::move(read).error());
        flags.emplace(std::move(*read));
    }
    for (std::uint64_t k = 0; k < s.nk; ++k) {
        out.push_back(static_cast<std::int64_t>(k));
        const bool gap = flags && k + 1 < s.nk && k < flags->size() && flags->at(k).value_or(false);
        if (gap) out.push_back(-1);
    }
    return out;
}

// One split coordinate line: its pillar and which of the four columns
// around it (i, j), (i − 1, j), (i, j − 1), (i − 1, j − 1) use it.
struct SplitLine {
    std::uint64_t pillar = 0;
    std::array<bool, 4> columns{};
};

inline tev_helper::Result<std::vector<SplitLine>> read_split_lines(const Record& geometry, const IjkSizes& s,
                                                                   const std::string& id, ArrayFiles& files) {
    std::vector<SplitLine> out;
    const auto* lines = geometry.record("SplitCoordinateLines");
    if (!lines) return out;
    const auto* pillar_indices = lines->get<Dataset>("PillarIndices");
    const auto* jagged = lines->record("ColumnsPerSplitCoordinateLine");
    const auto* elements = jagged ? jagged->get<Dataset>("Elements") : nullptr;
    const auto* cumulative = jagged ? jagged->get<Dataset>("CumulativeLength") : nullptr;
    if (!pillar_indices || !elements || !cumulative) return tev_helper::fail("missing field `ColumnsPerSplitCoordinateLine`");
    for (const auto* array : {pillar_indices, elements, cumulative}) {
        if (auto fits = constant_fits(*array, id, "split coordinate line values", sizeof(SplitLine)); !fits) {
            return std::unexpected(std::move(fits).error());
        }
    }
    auto pillars = pillar_indices->read_i64(files);
    if (!pillars) return std::unexpected(std::move(pillars).error());
    const auto count = pillars->size();
    auto ends = cumulative->read_i64(files);
    if (!ends) return std::unexpected(std::move(ends).error());
    auto columns = elements->read_i64(files);
    if (!columns) return std::unexpected(std::move(columns).error());
    if (ends->size() < count) {
        return tev_helper::failf("ColumnsPerSplitCoordinateLine holds {} lengths for {} split coordinate lines",
                                 ends->size(), count);
    }
    out.reserve(static_cast<std::size_t>(count));
    std::uint64_t start = 0;
    for (std::uint64_t line = 0; line < count; ++line) {
        const std::int64_t p = *pillars->at(line);
        if (p < 0 || static_cast<std::uint64_t>(p) >= s.pillars) {
            return tev_helper::failf("Split coordinate line {} names pillar {} outside 0..{}", line, p,
                                     s.pillars == 0 ? 0 : s.pillars - 1);
        }
        const std::int64_t end = *ends->at(line);
        if (end < 0 || static_cast<std::uint64_t>(end) < start || static_cast<std::uint64_t>(end) > columns->size()) {
            return tev_helper::failf("Split coordinate line {} ends its columns at {}, outside {}..{}", line, end, start,
                                     columns->size());
        }
        SplitLine split;
        split.pillar = static_cast<std::uint64_t>(p);
        const auto pi = static_cast<std::int64_t>(split.pillar % s.nu);
        const auto pj = static_cast<std::int64_t>(split.pillar / s.nu);
        for (auto e = start; e < static_cast<std::uint64_t>(end); ++e) {
            const std::int64_t c = *columns->at(e);
            if (c < 0 || s.ni == 0 || static_cast<std::uint64_t>(c) >= s.ni * s.nj) {
                return tev_helper::failf("Split coordinate line {} names column {} outside 0..{}", line, c,
                                         s.ni * s.nj == 0 ? 0 : s.ni * s.nj - 1);
            }
            const auto di = static_cast<std::int64_t>(static_cast<std::uint64_t>(c) % s.ni) - pi;
            const auto dj = static_cast<std::int64_t>(static_cast<std::uint64_t>(c) / s.ni) - pj;
            if (di < -1 || di > 0 || dj < -1 || dj > 0) {
                return std::unexpected(
                    layout_limit("Unknown shifted cell configuration", "config", fmt::format("({}, {})", di, dj)));
            }
            split.columns[static_cast<std::size_t>(-di + 2 * -dj)] = true;
        }
        out.push_back(split);
        start = static_cast<std::uint64_t>(end);
    }
    return out;
}

// The hot loops of the structured-grid read are plain functions: a
// coroutine keeps its locals in its frame, so a loop written inside one
// loads and stores them in memory at every node.

// Widens `origin` to the per-axis minimum of the finite placed points of
// one stored layer.
inline void widen_origin(std::span<const double> layer, const LocalCrsTransform& crs, Point3d& origin) {
    // Locals, so that the minimum stays in registers.
    const LocalCrsTransform t = crs;
    Point3d low = origin;
    for (std::size_t n = 0; n + 2 < layer.size(); n += 3) {
        const auto p = t.place(Point3d{layer[n], layer[n + 1], layer[n + 2]});
        if (!finite(p)) continue;
        low.x = std::min(low.x, p.x);
        low.y = std::min(low.y, p.y);
        low.z = std::min(low.z, p.z);
    }
    origin = low;
}

// The node flag words of the grid in a byte buffer, 4 bytes a node, kept
// in the order the part stores them (most significant byte first) from the
// first write on: a part kept in memory takes the buffer itself, and no
// pass over the whole grid turns the words afterwards.
class FlagWords {
public:
    explicit FlagWords(std::uint8_t* bytes) : bytes_(bytes) {}
    [[nodiscard]] std::uint32_t get(std::uint64_t node) const {
        std::uint32_t w = 0;
        std::memcpy(&w, bytes_ + 4 * node, 4);
        return stored(w);
    }
    void set(std::uint64_t node, std::uint32_t w) const {
        const std::uint32_t s = stored(w);
        std::memcpy(bytes_ + 4 * node, &s, 4);
    }
    void add(std::uint64_t node, std::uint32_t bits) const { set(node, get(node) | bits); }

private:
    // A word in stored byte order and back (the same turn both ways).
    static std::uint32_t stored(std::uint32_t w) {
        if constexpr (std::endian::native == std::endian::little) return std::byteswap(w);
        else return w;
    }
    std::uint8_t* bytes_;
};

// What the node pass knows of one node layer.
struct NodeLayer {
    std::uint64_t k = 0;
    std::uint64_t layers = 0;
    // The cells starting in this layer exist and belong to a RESQML layer
    // (not the last node layer, not a gap).
    bool live_cells = false;
    const std::uint8_t* cell_alive = nullptr;  // per cell of the layer, when live_cells
    const std::uint8_t* pillar_ok = nullptr;
    const double* xyz = nullptr;               // the stored layer, nodes first
    // Per node of this layer and of the one below, 1 where the cell the
    // node is the lowest corner of is dead (or is none, on the high
    // borders): what the nodes' DEAD_CELL bits say, a byte each, so that
    // counting the dead cells around a node reads a few bytes of two
    // layers instead of seven flag words. `dead_below` is all zeros for
    // the first layer, as `zeros` (a layer's row) is.
    std::uint8_t* dead_here = nullptr;
    const std::uint8_t* dead_below = nullptr;
    const std::uint8_t* zeros = nullptr;
};

static_assert(nf::ON_U_BORDER << 9U == nf::DEAD_CELL_U_BORDER && nf::ON_V_BORDER << 9U == nf::DEAD_CELL_V_BORDER &&
              nf::ON_W_BORDER << 9U == nf::DEAD_CELL_W_BORDER);

// Widens `low` by a placed point, as widen_origin does: only points that
// are finite as written and once placed count.
inline void widen_low(Point3d& low, const Point3d& placed) {
    if (!finite(placed)) return;
    low.x = std::min(low.x, placed.x);
    low.y = std::min(low.y, placed.y);
    low.z = std::min(low.z, placed.z);
}

// Where a layer's placed points go, in order: into a buffer of the
// layer's points at their places, or onto the end of the part's list
// (which has room for them when the budget let it be reserved whole):
// room made in the list first would be filled with zero points (a point's
// coordinates start at zero) and each point written twice.
struct PointsAt {
    tev_geometry::Point* at;
    void put(std::size_t p, const tev_geometry::Point& q) const { at[p] = q; }
};
struct PointsAppended {
    std::vector<tev_geometry::Point>* list;
    void put(std::size_t, const tev_geometry::Point& q) const { list->push_back(q); }
};

// Places stored points into `out` exactly as LocalCrsTransform::place
// places them, from the first on, up to the first whose placed point is
// not finite (every stored point with a non-finite coordinate is one);
// answers how many it placed. With kOrigin `origin` is widened by them in
// order, as widen_low does. The transform's choices are made once for the
// run, so the common forms (no axis swap, no negated horizontal axis)
// place in a loop without a branch per choice.
template <bool kOrigin, bool kFlipZ, class Out>
std::size_t place_plain(const double* xyz, std::size_t count, const LocalCrsTransform& t, Out out, Point3d& origin) {
    const double c = t.cos_rotation;
    const double sn = t.sin_rotation;
    const double xo = t.x_offset;
    const double yo = t.y_offset;
    const double zo = t.z_offset;
    Point3d low = origin;
    std::size_t p = 0;
    for (; p < count; ++p, xyz += 3) {
        const double x = xyz[0];
        const double y = xyz[1];
        const double e = x * c + y * sn + xo;
        const double n = -x * sn + y * c + yo;
        double z = xyz[2] + zo;
        if constexpr (kFlipZ) z = -z;
        const Point3d placed{e, n, z};
        if (!finite(placed)) break;
        out.put(p, tev_geometry::Point{e, n, z});
        if constexpr (kOrigin) {
            low.x = std::min(low.x, e);
            low.y = std::min(low.y, n);
            low.z = std::min(low.z, z);
        }
    }
    origin = low;
    return p;
}

template <bool kOrigin, class Out>
std::size_t place_finite(const double* xyz, std::size_t count, const LocalCrsTransform& t, Out out, Point3d& origin) {
    if (t.swap_axes || t.negate_easting || t.negate_northing) return 0;
    if (t.flip_z) return place_plain<kOrigin, true>(xyz, count, t, out, origin);
    return place_plain<kOrigin, false>(xyz, count, t, out, origin);
}

// The flag words of layer k's nodes (the cells of the layers below are
// flagged already) and their placed points. A node without coordinates
// takes the last finite coordinates before it (`previous`, carried from
// layer to layer) when every cell around it is dead; a node of a live cell
// without coordinates is answered as (i, j) and ends the pass. With
// kOrigin, `origin` is widened as widen_origin widens it over the layer's
// nodes, so that no earlier pass over the points is needed.
template <bool kOrigin, class Out>
std::optional<std::pair<std::uint64_t, std::uint64_t>> flag_and_place_layer(
    const IjkSizes& s, const NodeLayer& at, const LocalCrsTransform& crs, FlagWords flags, Point3d& previous,
    Out out, Point3d& origin) {
    // Locals, so that nothing is reloaded after each store of a flag word
    // or a point.
    const LocalCrsTransform t = crs;
    const IjkSizes g = s;
    Point3d last = previous;
    const NodeLayer layer = at;
    const std::uint64_t k = layer.k;
    const std::uint64_t base = k * g.pillars;
    const bool cell_layer = k + 1 < layer.layers;
    const bool w_border = k == 0 || k + 1 == layer.layers;
    // The bits every node of the layer shares, then those of its row.
    std::uint32_t layer_bits = w_border ? nf::ON_W_BORDER : 0U;
    if (k + 1 != layer.layers) layer_bits |= nf::NEXT_W_MASK;
    if (k != 0) layer_bits |= nf::PREVIOUS_W_MASK;
    // The eight cells around a node, those inside the node bounds: its own
    // and those at lower i, j, k (flagged already), counted per column as
    // the node's own column and the one at lower i.
    const unsigned around_k = k > 0 ? 2U : 1U;
    for (std::uint64_t j = 0; j < g.nv; ++j) {
        const bool v_border = j == 0 || j + 1 == g.nv;
        std::uint32_t row_bits = layer_bits | (v_border ? nf::ON_V_BORDER : 0U);
        if (j + 1 != g.nv) row_bits |= nf::NEXT_V_MASK;
        if (j != 0) row_bits |= nf::PREVIOUS_V_MASK;
        const std::uint64_t row = j * g.nu;
        std::uint8_t* dead_row = layer.dead_here + row;
        const std::uint8_t* dead_front = j > 0 ? layer.dead_here + row - g.nu : layer.zeros;
        const std::uint8_t* dead_under = layer.dead_below + row;
        const std::uint8_t* dead_under_front = j > 0 ? layer.dead_below + row - g.nu : layer.zeros;
        const unsigned around_jk = (j > 0 ? 2U : 1U) * around_k;
        unsigned column_before = 0;  // dead cells of the column at i - 1
        for (std::uint64_t i = 0; i < g.nu; ++i) {
            const std::uint64_t p = row + i;
            const std::uint64_t n = base + p;
            const bool has_cell = cell_layer && i < g.ni && j < g.nj;
            bool alive = has_cell && layer.live_cells && layer.cell_alive[j * g.ni + i] != 0;
            if (alive) {
                const std::uint8_t* ok = layer.pillar_ok;
                alive = ok[p] && ok[p + 1] && ok[p + g.nu] && ok[p + g.nu + 1];
            }
            const bool u_border = i == 0 || i + 1 == g.nu;
            std::uint32_t word = row_bits | (u_border ? nf::ON_U_BORDER : 0U);
            if (i + 1 != g.nu) word |= nf::NEXT_U_MASK;
            if (i != 0) word |= nf::PREVIOUS_U_MASK;
            if (!alive) {
                // The dead-cell border bits are the node's border bits, 9
                // places up.
                word |= nf::DEAD_CELL | ((word & (nf::ON_U_BORDER | nf::ON_V_BORDER | nf::ON_W_BORDER)) << 9U);
            }
            const unsigned own = alive ? 0U : 1U;
            dead_row[i] = static_cast<std::uint8_t>(own);
            const unsigned column = own + dead_front[i] + dead_under[i] + dead_under_front[i];
            const unsigned dead = column + column_before;
            const unsigned around = i > 0 ? 2U * around_jk : around_jk;
            column_before = column;
            const bool any_dead = dead > 0;
            const bool any_alive = dead < around;
            if (!any_alive) word |= nf::DEAD_NODE;
            else if (any_dead) word |= nf::DEAD_NODE_ON_BORDER;
            flags.set(n, word);
        }
    }

    // The points: a plain loop while they are finite (the common case),
    // then node by node, a node without coordinates taking the last finite
    // ones when it is dead.
    const std::size_t count = static_cast<std::size_t>(g.pillars);
    const std::size_t plain = place_finite<kOrigin>(layer.xyz, count, t, out, origin);
    if (plain > 0) {
        const double* at_last = layer.xyz + 3 * (plain - 1);
        last = Point3d{at_last[0], at_last[1], at_last[2]};
    }
    for (std::uint64_t p = plain; p < g.pillars; ++p) {
        const double* xyz = layer.xyz + 3 * p;
        Point3d r{xyz[0], xyz[1], xyz[2]};
        const bool written = finite(r);
        if (!written) {
            if ((flags.get(base + p) & nf::DEAD_NODE) == 0) {
                previous = last;
                return std::pair{p % g.nu, p / g.nu};
            }
            if (!std::isfinite(r.x)) r.x = last.x;
            if (!std::isfinite(r.y)) r.y = last.y;
            if (!std::isfinite(r.z)) r.z = last.z;
        }
        last = r;
        const auto placed = t.place(r);
        if constexpr (kOrigin) {
            if (written) widen_low(origin, placed);
        }
        out.put(p, tev_geometry::Point{placed.x, placed.y, placed.z});
    }
    previous = last;
    return std::nullopt;
}

// The split nodes of layer k, line by line, with their nodes' SPLIT_MASK.
// A split line without coordinates takes its node's point when the node is
// dead; on any other node it is answered as its line and ends the layer.
// With kOrigin, `origin` is widened by the lines' placed points.
template <bool kOrigin>
std::optional<std::size_t> layer_split_nodes(const IjkSizes& s, std::uint64_t k, std::span<const SplitLine> lines,
                                             const double* split_xyz, const LocalCrsTransform& crs,
                                             FlagWords flags, const tev_geometry::Point* layer_points,
                                             std::vector<tev_geometry::FullSplitNode>& out, Point3d& origin) {
    out.clear();
    const std::uint64_t base = k * s.pillars;
    for (std::size_t line = 0; line < lines.size(); ++line) {
        const auto& split = lines[line];
        const std::uint64_t n = base + split.pillar;
        const double* at = split_xyz + 3 * line;
        const Point3d raw{at[0], at[1], at[2]};
        tev_geometry::FullSplitNode node;
        node.vertex_index = n;
        if (finite(raw)) {
            const auto placed = crs.place(raw);
            if constexpr (kOrigin) widen_low(origin, placed);
            node.destination = tev_geometry::Point{placed.x, placed.y, placed.z};
        } else if ((flags.get(n) & nf::DEAD_NODE) != 0) {
            node.destination = layer_points[split.pillar];
        } else {
            return line;
        }
        for (std::size_t c = 0; c < 4; ++c) node.shifted_cells[c] = node.shifted_cells[c + 4] = split.columns[c];
        flags.add(n, nf::SPLIT_MASK);
        out.push_back(node);
    }
    return std::nullopt;
}

// A pillars sub-representation: a named trace of pillars, and how many
// cell faces it gives.
struct FaceTrace {
    std::string name;
    std::vector<std::uint64_t> pillars;
    std::uint64_t cells = 0;
};

// The cell of layer 0 a trace step from pillar p0 to p1 names, in the
// grid's cell numbering (I fastest, then J): the cell whose face of the
// step's orientation lies on the step's edge. A +J step from pillar (i, j)
// is the +u face of cell (i − 1, j), −J the −u face of (i, j − 1), +I the
// +v face of (i, j − 1), −I the −v face of (i − 1, j). None where that
// cell is outside the grid, or the step is no unit step.
inline std::optional<std::uint64_t> step_cell(const IjkSizes& s, std::uint64_t p0, std::uint64_t p1) {
    const auto i0 = static_cast<std::int64_t>(p0 % s.nu);
    const auto j0 = static_cast<std::int64_t>(p0 / s.nu);
    const auto i1 = static_cast<std::int64_t>(p1 % s.nu);
    const auto j1 = static_cast<std::int64_t>(p1 / s.nu);
    std::int64_t ci = 0;
    std::int64_t cj = 0;
    if (i1 == i0 && j1 == j0 + 1) {
        ci = i0 - 1;
        cj = j0;
    } else if (i1 == i0 && j1 == j0 - 1) {
        ci = i0;
        cj = j0 - 1;
    } else if (i1 == i0 + 1 && j1 == j0) {
        ci = i0;
        cj = j0 - 1;
    } else if (i1 == i0 - 1 && j1 == j0) {
        ci = i0 - 1;
        cj = j0;
    } else {
        return std::nullopt;
    }
    if (ci < 0 || cj < 0 || static_cast<std::uint64_t>(ci) >= s.ni || static_cast<std::uint64_t>(cj) >= s.nj) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(ci) + s.ni * static_cast<std::uint64_t>(cj);
}

inline tev_helper::Result<std::vector<FaceTrace>> face_traces(const StoredObject& rep, const ObjectStore& store,
                                                              const IjkSizes& s, std::uint64_t layers,
                                                              ArrayFiles& files) {
    std::vector<FaceTrace> out;
    const auto targets = relationship_targets(rep.relationships);
    for (const auto* sub : collect_sub_representations(targets, store)) {
        const auto* patch = sub->object.record->record("SubRepresentationPatch");
        const auto* indices = patch ? patch->record("ElementIndices") : nullptr;
        const auto* element = indices ? indices->get<IndexableElement>("IndexableElement") : nullptr;
        if (!element || element->kind != IndexableKind::Pillars) continue;
        FaceTrace trace;
        if (const auto* c = sub->object.citation()) trace.name = c->title;
        const auto* values = indices->get<Dataset>("Indices");
        if (!values) return tev_helper::fail("missing field `Indices`");
        if (auto fits = constant_fits(*values, tev_helper::to_string(rep.object.uuid()), "trace pillars",
                                      sizeof(std::uint64_t));
            !fits) {
            return std::unexpected(std::move(fits).error());
        }
        auto read = values->read_i64(files);
        if (!read) return std::unexpected(std::move(read).error());
        if (read->size() == 0) return tev_helper::failf("Split face {} has no pillars", trace.name);
        trace.pillars.reserve(static_cast<std::size_t>(read->size()));
        for (std::uint64_t t = 0; t < read->size(); ++t) {
            const std::int64_t p = *read->at(t);
            if (p < 0 || static_cast<std::uint64_t>(p) >= s.pillars) {
                return tev_helper::failf("Split face {} names pillar {} outside 0..{}", trace.name, p, s.pillars - 1);
            }
            trace.pillars.push_back(static_cast<std::uint64_t>(p));
            if (t > 0 && step_cell(s, trace.pillars[t - 1], trace.pillars[t])) trace.cells += layers - 1;
        }
        out.push_back(std::move(trace));
    }
    return out;
}

// Reads n values of a column's feed and drops them (the split nodes'
// values of a node property).
inline tev_helper::Result<void> skip_values(reader_body::ColumnFeed& feed, std::uint64_t n) {
    while (n > 0) {
        std::uint64_t got = 0;
        if (feed.f64) {
            auto block = feed.f64->next(n);
            if (!block) return std::unexpected(std::move(block).error());
            got = block->size();
        } else {
            auto block = feed.i64->next(n);
            if (!block) return std::unexpected(std::move(block).error());
            got = block->size();
        }
        n -= got;
    }
    return {};
}

// n missing values of type V into column k.
template <class Output, class V, class Part>
asio::awaitable<tev_helper::Result<void>> push_missing_of(std::size_t k, std::uint64_t n, std::size_t bound,
                                                          Part* part) {
    std::vector<std::optional<V>> rows(static_cast<std::size_t>(std::min<std::uint64_t>(n, reader_body::kBlockValues)));
    while (n > 0) {
        const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(n, rows.size()));
        const std::span<const std::optional<V>> block(rows.data(), m);
        auto pushed = co_await Output::template push_column<V>(part, k, block, bound);
        if (!pushed) co_return pushed;
        n -= m;
    }
    co_return tev_helper::Result<void>{};
}

template <class Output, class Part>
asio::awaitable<tev_helper::Result<void>> push_missing(tev_geometry::PropertyType type, std::size_t k, std::uint64_t n,
                                                       std::size_t bound, Part* part) {
    if (type == tev_geometry::PropertyType::Float64) co_return co_await push_missing_of<Output, double>(k, n, bound, part);
    if (type == tev_geometry::PropertyType::String) {
        co_return co_await push_missing_of<Output, std::string>(k, n, bound, part);
    }
    co_return co_await push_missing_of<Output, std::int64_t>(k, n, bound, part);
}

// The cells of a voxet that hold no sample: those CellGeometryIsDefined
// says are undefined and those touching a pillar PillarGeometryIsDefined
// says is. Both masks are checked against the grid as on the
// structured-grid road. A byte per cell, made only when some cell is dead
// and a column takes the marks (`wanted`); empty otherwise.
inline tev_helper::Result<std::vector<std::uint8_t>> voxet_dead_cells(const Record& geometry, const IjkSizes& s,
                                                                     const std::string& id, bool wanted,
                                                                     ArrayFiles& files) {
    const std::uint64_t cells = s.ni * s.nj * s.nk;
    std::optional<ValueAccessor<bool>> cell_ok;
    std::optional<ValueAccessor<bool>> pillar_ok;
    if (const auto* mask = geometry.get<Dataset>("CellGeometryIsDefined")) {
        auto n = mask->len(files);
        if (!n) return std::unexpected(std::move(n).error());
        if (*n != cells) {
            return tev_helper::failf("IJK grid {}: CellGeometryIsDefined holds {} values, the grid has {} cells", id, *n,
                                     cells);
        }
        auto read = mask->read_bool(files, cells);
        if (!read) return std::unexpected(std::move(read).error());
        if (!read->is_constant() || !read->at(0).value_or(false)) cell_ok.emplace(std::move(*read));
    }
    if (const auto* mask = geometry.get<Dataset>("PillarGeometryIsDefined")) {
        auto n = mask->len(files);
        if (!n) return std::unexpected(std::move(n).error());
        if (*n != s.pillars) {
            return tev_helper::failf("IJK grid {}: PillarGeometryIsDefined holds {} values, the grid has {} pillars", id,
                                     *n, s.pillars);
        }
        auto read = mask->read_bool(files, s.pillars);
        if (!read) return std::unexpected(std::move(read).error());
        if (!read->is_constant() || !read->at(0).value_or(false)) pillar_ok.emplace(std::move(*read));
    }
    std::vector<std::uint8_t> dead;
    if (!wanted || (!cell_ok && !pillar_ok)) return dead;
    dead.assign(static_cast<std::size_t>(cells), 0);
    bool any = false;
    for (std::uint64_t c = 0; c < cells; ++c) {
        bool alive = !cell_ok || cell_ok->at(c).value_or(false);
        if (alive && pillar_ok) {
            const std::uint64_t i = c % s.ni;
            const std::uint64_t j = c / s.ni % s.nj;
            const std::uint64_t p = i + s.nu * j;
            alive = pillar_ok->at(p).value_or(false) && pillar_ok->at(p + 1).value_or(false) &&
                    pillar_ok->at(p + s.nu).value_or(false) && pillar_ok->at(p + s.nu + 1).value_or(false);
        }
        dead[static_cast<std::size_t>(c)] = alive ? 0 : 1;
        any = any || !alive;
    }
    if (!any) dead.clear();
    return dead;
}

// Everything one structured-grid read holds, summed before any of it is
// allocated: each node's point (24 bytes) and flag word (4), the pillar
// flags (1 byte each) and every column (8 bytes a value, on nodes or on
// cells). A lattice's nodes are backed by no byte of the file, and each
// array alone may pass the budget while all of them together do not. The
// parts of a grid with node and cell columns share their points and flags
// in memory. "IJK grid {id} holds {nodes} nodes and {k} columns of {rows}
// values; their points, flags and values need {sum} bytes, more than the
// memory budget of {budget} bytes", or with both: "... holds {nodes}
// nodes, {k} node columns of {rows} values and {k} cell columns of {rows}
// values; ...".
inline tev_helper::Result<void> sgrid_fits(const std::string& id, const IjkSizes& s, std::uint64_t nodes,
                                           std::uint64_t layers, std::size_t node_columns, std::size_t cell_columns) {
    using tev_helper::WideCount;
    const WideCount node_rows = static_cast<WideCount>(s.pillars) * layers;
    const WideCount cell_rows = static_cast<WideCount>(s.ni) * s.nj * (layers - 1);
    const WideCount sum = static_cast<WideCount>(nodes) * (sizeof(tev_geometry::Point) + 4) + s.pillars +
                          (node_rows * node_columns + cell_rows * cell_columns) * sizeof(double);
    const auto budget = tev_helper::read_memory_budget();
    if (sum <= budget) return {};
    const auto named = [](std::size_t k) { return k == 1 ? "column" : "columns"; };
    if (node_columns > 0 && cell_columns > 0) {
        return tev_helper::failf("IJK grid {} holds {} nodes, {} node {} of {} values and {} cell {} of {} values; "
                                 "their points, flags and values need {} bytes, more than the memory budget of {} bytes",
                                 id, nodes, node_columns, named(node_columns), tev_helper::wide_decimal(node_rows),
                                 cell_columns, named(cell_columns), tev_helper::wide_decimal(cell_rows),
                                 tev_helper::wide_decimal(sum), budget);
    }
    const std::size_t columns = node_columns + cell_columns;
    return tev_helper::failf("IJK grid {} holds {} nodes and {} {} of {} values; their points, flags and values "
                             "need {} bytes, more than the memory budget of {} bytes",
                             id, nodes, columns, named(columns),
                             tev_helper::wide_decimal(node_columns > 0 ? node_rows : cell_rows),
                             tev_helper::wide_decimal(sum), budget);
}

// One part of an IJK grid: the columns it holds and whether they lie on
// its nodes (ijk_grid.hpp: cell columns first, node columns second).
struct GridSide {
    bool on_nodes = false;
    std::vector<OutputColumn> columns;
};

inline std::vector<GridSide> grid_sides(const std::vector<OutputColumn>& columns) {
    GridSide cells{false, {}};
    GridSide nodes{true, {}};
    for (const auto& c : columns) (c.on_elements ? cells : nodes).columns.push_back(c);
    std::vector<GridSide> out;
    if (!cells.columns.empty() || nodes.columns.empty()) out.push_back(std::move(cells));
    if (!nodes.columns.empty()) out.push_back(std::move(nodes));
    return out;
}

// The feeds of every side, each column's arrays checked against the
// elements it follows (the sides are final: feeds point into them).
inline tev_helper::Result<std::vector<std::vector<reader_body::ColumnFeed>>>
plan_side_feeds(const std::vector<GridSide>& sides, const reader_body::PatchPlan& plan, ArrayFiles& files) {
    std::vector<std::vector<reader_body::ColumnFeed>> out;
    const std::vector<reader_body::PatchPlan> plans{plan};
    for (const auto& side : sides) {
        auto feeds = reader_body::plan_feeds(side.columns, plans, files);
        if (!feeds) return std::unexpected(std::move(feeds).error());
        out.push_back(std::move(*feeds));
    }
    return out;
}

} // namespace tev_parsers::resqml::ijk_grid_body

namespace tev_parsers::resqml {

template <class Output>
asio::awaitable<tev_helper::Result<void>> read_ijk_grid_as_voxet(PackageContext& context,
                                                                 const StoredObject& rep, Output& output) {
    using namespace ijk_grid_body;
    auto lattice = voxet_lattice(rep, context.store, context.files);
    if (!lattice) co_return std::unexpected(std::move(lattice).error());
    const Record& grid = *rep.object.record;
    const std::string id = tev_helper::to_string(rep.object.uuid());
    const Record* geometry = grid.record("Geometry");
    const auto* crs_ref = geometry->get<DataObjectReference>("LocalCrs");
    auto crs = local_crs_transform(crs_ref->uuid, context.store);
    if (!crs) co_return std::unexpected(std::move(crs).error());
    auto sizes = grid_sizes(grid);
    if (!sizes) co_return std::unexpected(std::move(sizes).error());
    const IjkSizes s = *sizes;

    // The cell side's samples are the cells, the node side's the nodes.
    const auto columns = output_columns(rep, context.store);
    const auto sides = grid_sides(columns);
    reader_body::PatchPlan plan;
    plan.patch = &grid;
    plan.elements = s.ni * s.nj * s.nk;
    plan.nodes = s.pillars * (s.nk + 1);
    auto feeds = plan_side_feeds(sides, plan, context.files);
    if (!feeds) co_return std::unexpected(std::move(feeds).error());
    const bool cell_values = !sides.front().on_nodes && !feeds->front().empty();
    // Every side's columns (and the dead-cell marks they follow) as one
    // sum, before the first value is read; the arrays opened from here on
    // are in it.
    reader_body::ArraySum sum;
    if (cell_values) sum.add(plan.elements, 1);
    for (const auto& side_feeds : *feeds) sum.add_columns(side_feeds, plan);
    if (auto fits = sum.charge(fmt::format("IJK grid {}", id)); !fits) co_return fits;
    const ObjectArraysHeld held(context.files);
    auto dead = voxet_dead_cells(*geometry, s, id, cell_values, context.files);
    if (!dead) co_return std::unexpected(std::move(dead).error());

    // The collection's origin is the cell side's (node (0, 0, 0), the
    // corner), or the node side's first sample's corner when that is the
    // only side; a node side beside a cell side has its own.
    const auto& o = lattice->orientation;
    const tev_geometry::Point node_origin = tev_geometry::origin_from_first_sample(lattice->origin, o);
    const tev_geometry::Point origin = sides.front().on_nodes ? node_origin : lattice->origin;
    auto collection = co_await reader_body::open_geometry_output(output, rep, columns, *crs, origin);
    if (!collection) co_return std::unexpected(std::move(collection).error());
    for (std::size_t side = 0; side < sides.size(); ++side) {
        const bool on_nodes = sides[side].on_nodes;
        const std::uint64_t extra = on_nodes ? 1 : 0;
        tev_geometry::GridBound bounds;
        bounds.upper = tev_geometry::IndexPoint{static_cast<std::int64_t>(s.ni + extra),
                                                static_cast<std::int64_t>(s.nj + extra),
                                                static_cast<std::int64_t>(s.nk + extra)};
        std::optional<tev_geometry::RegionFlags> no_flags;
        std::optional<tev_geometry::ElevationValues> no_elevation;
        tev_geometry::AttributeList attributes;
        std::optional<tev_geometry::PropertyList> part_columns(
            tev_geometry::empty_like(column_list(sides[side].columns)));
        if (side > 0) (*collection)->part_origin = node_origin;
        auto part = co_await (*collection)->push_voxet(bounds, o, std::move(no_flags), std::move(no_elevation),
                                                       std::move(attributes), std::move(part_columns));
        (*collection)->part_origin.reset();
        if (!part) co_return std::unexpected(std::move(part).error());
        // Dead cells hold no sample; a node's value is as stored.
        const std::uint64_t samples = on_nodes ? plan.nodes : plan.elements;
        const std::span<const std::uint8_t> marks = on_nodes ? std::span<const std::uint8_t>() : *dead;
        auto& side_feeds = (*feeds)[side];
        for (std::size_t k = 0; k < side_feeds.size(); ++k) {
            auto r = co_await reader_body::push_feed<Output>(side_feeds[k], k, 0, samples, *part, context.files, 0,
                                                             marks);
            if (!r) co_return r;
        }
    }
    co_return tev_helper::Result<void>{};
}

} // namespace tev_parsers::resqml

namespace tev_parsers::resqml::ijk_grid_body {

// What reading an IJK grid as a structured grid checks before it reads a
// point or a value: its arrays, every count against its array, the budget
// of the node flag words and of the whole read, its columns and their
// feeds. Moved, never copied: the feeds point into the sides.
struct SgridPlan {
    SgridPlan() = default;
    SgridPlan(SgridPlan&&) = default;
    SgridPlan& operator=(SgridPlan&&) = default;
    SgridPlan(const SgridPlan&) = delete;
    SgridPlan& operator=(const SgridPlan&) = delete;

    std::string id;
    const PointDataset* points = nullptr;
    const Dataset* pillar_defined = nullptr;
    const Dataset* cell_defined = nullptr;  // none: every cell has geometry
    IjkSizes s;
    std::uint64_t layers = 0;  // node layers, the K gaps' among them
    std::uint64_t nodes = 0;
    std::uint64_t cells_per_layer = 0;
    std::vector<SplitLine> split_lines;
    PointLayout layout;
    std::vector<FaceTrace> traces;
    LocalCrsTransform crs;
    std::vector<std::int64_t> positions;  // RESQML layer of each position, −1 a gap
    std::vector<OutputColumn> columns;
    std::vector<GridSide> sides;
    reader_body::PatchPlan patch;
    std::vector<std::vector<reader_body::ColumnFeed>> feeds;  // per side
};

inline tev_helper::Result<SgridPlan> plan_sgrid(PackageContext& context, const StoredObject& rep) {
    SgridPlan g;
    const Record& grid = *rep.object.record;
    g.id = tev_helper::to_string(rep.object.uuid());
    const std::string& id = g.id;
    const Record* geometry = grid.record("Geometry");
    if (!geometry) return tev_helper::fail("missing field `Geometry`");
    g.pillar_defined = geometry->get<Dataset>("PillarGeometryIsDefined");
    if (!g.pillar_defined) {
        return tev_helper::fail("IJK grid must have PillarGeometryIsDefined in order to be parsed as an SGrid.");
    }
    g.points = geometry->get<PointDataset>("Points");
    const auto* crs_ref = geometry->get<DataObjectReference>("LocalCrs");
    if (!g.points || !crs_ref) return tev_helper::fail("missing field `Points`");
    auto sizes = grid_sizes(grid);
    if (!sizes) return std::unexpected(std::move(sizes).error());
    g.s = *sizes;
    const IjkSizes& s = g.s;

    // Counts first, each against its array, before anything is reserved.
    auto gaps = count_gaps(grid, s, id, context.files);
    if (!gaps) return std::unexpected(std::move(gaps).error());
    if (s.nk > std::numeric_limits<std::uint64_t>::max() - 1 - *gaps) return tev_helper::fail("IJK grid counts overflow");
    g.layers = s.nk + *gaps + 1;
    auto split_lines = read_split_lines(*geometry, s, id, context.files);
    if (!split_lines) return std::unexpected(std::move(split_lines).error());
    g.split_lines = std::move(*split_lines);
    auto layout = point_layout(*g.points, s, g.layers, g.split_lines.size(), id, context);
    if (!layout) return std::unexpected(std::move(layout).error());
    g.layout = *layout;
    g.nodes = g.layers * s.pillars;  // fits: the points array holds them
    // The one whole-grid buffer, refused by the budget before anything is
    // read or sent; a lattice's nodes are backed by nothing.
    if (auto fits = tev_helper::check_memory_budget(fmt::format("IJK grid {}", id), g.nodes, "node flag words", 4);
        !fits) {
        return std::unexpected(std::move(fits).error());
    }
    g.cells_per_layer = s.ni * s.nj;
    auto pillar_count = g.pillar_defined->len(context.files);
    if (!pillar_count) return std::unexpected(std::move(pillar_count).error());
    if (*pillar_count != s.pillars) {
        return tev_helper::failf("IJK grid {}: PillarGeometryIsDefined holds {} values, the grid has {} pillars", id,
                                 *pillar_count, s.pillars);
    }
    g.cell_defined = geometry->get<Dataset>("CellGeometryIsDefined");
    if (g.cell_defined) {
        auto n = g.cell_defined->len(context.files);
        if (!n) return std::unexpected(std::move(n).error());
        if (*n != g.cells_per_layer * s.nk) {
            return tev_helper::failf("IJK grid {}: CellGeometryIsDefined holds {} values, the grid has {} cells", id,
                                     *n, g.cells_per_layer * s.nk);
        }
    }
    auto traces = face_traces(rep, context.store, s, g.layers, context.files);
    if (!traces) return std::unexpected(std::move(traces).error());
    g.traces = std::move(*traces);
    auto crs = local_crs_transform(crs_ref->uuid, context.store);
    if (!crs) return std::unexpected(std::move(crs).error());
    g.crs = *crs;
    auto positions = layer_of_positions(grid, s, *gaps, context.files);
    if (!positions) return std::unexpected(std::move(positions).error());
    g.positions = std::move(*positions);

    g.columns = output_columns(rep, context.store);
    g.sides = grid_sides(g.columns);
    g.patch.patch = &grid;
    g.patch.nodes = g.layout.stride * g.layers;
    g.patch.elements = g.cells_per_layer * s.nk;
    auto feeds = plan_side_feeds(g.sides, g.patch, context.files);
    if (!feeds) return std::unexpected(std::move(feeds).error());
    g.feeds = std::move(*feeds);
    std::size_t node_columns = 0;
    std::size_t cell_columns = 0;
    for (std::size_t side = 0; side < g.sides.size(); ++side) {
        (g.sides[side].on_nodes ? node_columns : cell_columns) += g.feeds[side].size();
    }
    if (auto fits = sgrid_fits(id, s, g.nodes, g.layers, node_columns, cell_columns); !fits) {
        return std::unexpected(std::move(fits).error());
    }
    return g;
}

// The coordinates of an origin not yet widened by any point.
inline constexpr double kNoOrigin = std::numeric_limits<double>::max();

// Origin: the per-axis minimum of the finite placed coordinates, for an
// output that takes it before the points (an upload sends it first) and
// so needs a pass over the points of its own.
inline tev_helper::Result<Point3d> origin_before_points(const SgridPlan& g, PackageContext& context) {
    Point3d origin{kNoOrigin, kNoOrigin, kNoOrigin};
    auto reader = LayerPoints::open(*g.points, g.layout.stride, g.layout.order, g.id, context);
    if (!reader) return std::unexpected(std::move(reader).error());
    for (std::uint64_t k = 0; k < g.layers; ++k) {
        auto layer = reader->layer(k);
        if (!layer) return std::unexpected(std::move(layer).error());
        widen_origin(*layer, g.crs, origin);
    }
    if (origin.x == kNoOrigin) origin = Point3d{};
    return origin;
}

// A list's fresh room mapped for writing just ahead of what the read
// writes into it, through the read's one FreshPages (its map_for_writing:
// whole 2 MiB steps timed, the room's head and tail untimed). No page is
// mapped more than a step beyond the values written.
class RoomAhead {
public:
    RoomAhead() = default;
    RoomAhead(tev_geometry::FreshPages& pages, void* room, std::size_t bytes)
        : pages_(&pages), at_(static_cast<std::uint8_t*>(room)), end_(at_ + bytes), huge_(pages.huge()) {
        pages.taken(room, bytes);
    }
    // Maps the room up to `upto` (and on to the next step's end) for
    // writing.
    void before(const void* upto) {
        const auto* want = static_cast<const std::uint8_t*>(upto);
        if (pages_ == nullptr || want <= at_ || at_ >= end_) return;
        constexpr std::uintptr_t kStep = std::uintptr_t{2} << 20;
        if (huge_ && !pages_->huge()) {
            // Another list's room mapped slowly in huge pages: the rest of
            // this one takes small pages too.
            const auto from = (reinterpret_cast<std::uintptr_t>(at_) + kStep - 1) & ~(kStep - 1);
            const auto to = reinterpret_cast<std::uintptr_t>(end_) & ~(kStep - 1);
            if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_NOHUGEPAGE);
            huge_ = false;
        }
        const auto bytes = static_cast<std::size_t>(std::min<const std::uint8_t*>(want, end_) - at_);
        at_ = static_cast<std::uint8_t*>(pages_->map_for_writing(at_, bytes, end_));
    }

private:
    tev_geometry::FreshPages* pages_ = nullptr;
    std::uint8_t* at_ = nullptr;
    std::uint8_t* end_ = nullptr;
    bool huge_ = false;  // the room was asked for huge pages
};

// The one whole-grid buffer, 4 bytes a node. An output that keeps the
// part takes it as the part's flags, mapped for writing before the node
// pass writes them, as the read's first room of fresh pages (RoomAhead);
// for one that sends them it is left unfilled, since the node pass writes
// every word before any is read, and marked for huge pages before its
// pages are first written.
struct NodeFlagBuffer {
    std::vector<std::uint8_t> kept;
    std::unique_ptr<std::uint8_t[]> sent;
    std::uint8_t* data = nullptr;
};

template <bool kKeepsFlags>
tev_helper::Result<NodeFlagBuffer> node_flag_buffer(const SgridPlan& g, tev_geometry::FreshPages& pages) {
    const auto flag_bytes = static_cast<std::size_t>(g.nodes) * 4;
    NodeFlagBuffer out;
    try {
        if constexpr (kKeepsFlags) {
            tev_geometry::reserve_exactly(out.kept, flag_bytes, tev_geometry::Pages::Small);
            RoomAhead room(pages, out.kept.data(), flag_bytes);
            room.before(out.kept.data() + flag_bytes);
            out.kept.resize(flag_bytes);
            out.data = out.kept.data();
        } else {
            out.sent = std::make_unique_for_overwrite<std::uint8_t[]>(flag_bytes);
            tev_geometry::advise_huge_pages(out.sent.get(), flag_bytes);
            out.data = out.sent.get();
        }
    } catch (const std::bad_alloc&) {
        return tev_helper::failf("IJK grid {}: its {} node flag words do not fit into memory", g.id, g.nodes);
    }
    return out;
}

// Node pass, layer by layer, with the split nodes of each layer: every
// node's flags and placed point, and the origin widened when the output
// takes it after the points.
template <bool kOriginLater, class Part>
asio::awaitable<tev_helper::Result<void>> push_sgrid_nodes(const SgridPlan& g, PackageContext& context,
                                                           std::span<const std::uint8_t> pillar_ok,
                                                           const FlagWords& flags, Part& part, Point3d& origin,
                                                           tev_geometry::FreshPages& pages) {
    const IjkSizes& s = g.s;
    const std::uint64_t layers = g.layers;
    const std::uint64_t cells_per_layer = g.cells_per_layer;
    const auto& split_lines = g.split_lines;
    const std::string& id = g.id;
    auto reader = LayerPoints::open(*g.points, g.layout.stride, g.layout.order, id, context);
    if (!reader) co_return std::unexpected(std::move(reader).error());
    std::optional<reader_body::Taker<std::int64_t>> cell_mask;
    if (g.cell_defined) {
        auto stream = g.cell_defined->stream_i64(context.files, cells_per_layer * s.nk);
        if (!stream) co_return std::unexpected(std::move(stream).error());
        cell_mask.emplace(std::move(*stream));
    }
    std::vector<std::uint8_t> layer_alive(static_cast<std::size_t>(cells_per_layer));
    std::vector<std::uint8_t> dead_here(static_cast<std::size_t>(s.pillars));
    std::vector<std::uint8_t> dead_below(static_cast<std::size_t>(s.pillars));
    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(s.nu));
    constexpr bool kPlacesInPart = requires { part.points.mut(); };
    std::vector<tev_geometry::Point> layer_points(kPlacesInPart ? 0 : static_cast<std::size_t>(s.pillars));
    std::vector<tev_geometry::FullSplitNode> split_nodes;
    split_nodes.reserve(split_lines.size());
    reserve_split_nodes(part, split_lines.size() * layers);
    // The part in memory takes every node's point: room for all at once,
    // when the budget holds them, spares the copies and fresh pages of a
    // list that doubles as it fills. Its pages, and the split nodes', are
    // mapped just ahead of each layer (RoomAhead, as the flags above).
    RoomAhead point_room;
    RoomAhead split_room;
    if constexpr (kPlacesInPart) {
        if (tev_helper::check_memory_budget("points", g.nodes, "points", sizeof(tev_geometry::Point))) {
            auto& kept = part.points.mut();
            tev_geometry::reserve_exactly(kept, kept.size() + static_cast<std::size_t>(g.nodes),
                                          tev_geometry::Pages::Small);
            point_room = RoomAhead(pages, kept.data() + kept.size(),
                                   (kept.capacity() - kept.size()) * sizeof(tev_geometry::Point));
        }
        auto& nodes = part.split_nodes.vec.mut();
        if (nodes.capacity() > nodes.size()) {
            split_room = RoomAhead(pages, nodes.data() + nodes.size(),
                                   (nodes.capacity() - nodes.size()) * sizeof(tev_geometry::FullSplitNode));
        }
    } else if constexpr (requires { part.points.reserve_more(std::size_t{1}); }) {
        if (tev_helper::check_memory_budget("points", g.nodes, "points", sizeof(tev_geometry::Point))) {
            part.points.reserve_more(static_cast<std::size_t>(g.nodes));
        }
    }
    Point3d previous{};  // the last finite coordinates, before placing
    for (std::uint64_t k = 0; k < layers; ++k) {
        // Which cells starting in this layer are alive.
        const bool cell_layer = k + 1 < layers;
        const std::int64_t layer = cell_layer ? g.positions[k] : -1;
        if (cell_layer && layer >= 0) {
            for (std::uint64_t c = 0; c < cells_per_layer;) {
                if (!cell_mask) {
                    std::fill(layer_alive.begin(), layer_alive.end(), 1);
                    break;
                }
                auto block = cell_mask->next(cells_per_layer - c);
                if (!block) co_return std::unexpected(std::move(block).error());
                for (const auto value : *block) layer_alive[c++] = value == 1 ? 1 : 0;
            }
        }
        auto stored = reader->layer(k);
        if (!stored) co_return std::unexpected(std::move(stored).error());
        NodeLayer at;
        at.k = k;
        at.layers = layers;
        at.live_cells = cell_layer && layer >= 0;
        at.cell_alive = layer_alive.data();
        at.pillar_ok = pillar_ok.data();
        at.xyz = stored->data();
        at.dead_here = dead_here.data();
        at.dead_below = dead_below.data();
        at.zeros = zeros.data();
        // A part kept in memory takes the layer's points straight onto
        // its list (reserved above), with no buffer between.
        tev_geometry::Point* placed = layer_points.data();
        std::optional<std::pair<std::uint64_t, std::uint64_t>> missing;
        if constexpr (kPlacesInPart) {
            auto& kept = part.points.mut();
            const std::size_t first = kept.size();
            if (kept.capacity() >= first + static_cast<std::size_t>(s.pillars)) {
                point_room.before(kept.data() + first + static_cast<std::size_t>(s.pillars));
            }
            missing = flag_and_place_layer<kOriginLater>(s, at, g.crs, flags, previous, PointsAppended{&kept}, origin);
            placed = kept.data() + first;
        } else {
            missing = flag_and_place_layer<kOriginLater>(s, at, g.crs, flags, previous, PointsAt{placed}, origin);
        }
        if (missing) {
            co_return tev_helper::failf("IJK grid {}: node ({}, {}, {}) of a live cell has no coordinates", id,
                                        missing->first, missing->second, k);
        }
        std::swap(dead_here, dead_below);
        if constexpr (!kPlacesInPart) {
            for (std::size_t first = 0; first < layer_points.size(); first += reader_body::kBlockPoints) {
                const auto m = std::min(reader_body::kBlockPoints, layer_points.size() - first);
                auto r = co_await append_points(part, std::span<const tev_geometry::Point>(layer_points.data() + first, m));
                if (!r) co_return r;
            }
        }
        // The split nodes of this layer, line by line.
        const auto bad_line = layer_split_nodes<kOriginLater>(s, k, split_lines, stored->data() + 3 * s.pillars, g.crs,
                                                              flags, placed, split_nodes, origin);
        if (bad_line) {
            const auto pillar = split_lines[*bad_line].pillar;
            co_return tev_helper::failf("IJK grid {}: node ({}, {}, {}) of a live cell has no coordinates", id,
                                        pillar % s.nu, pillar / s.nu, k);
        }
        if constexpr (kPlacesInPart) {
            // Into the room reserved for every split node, mapped a layer
            // at a time as the points are.
            auto& kept = part.split_nodes.vec.mut();
            if (kept.capacity() >= kept.size() + split_nodes.size()) {
                split_room.before(kept.data() + kept.size() + split_nodes.size());
            }
        }
        auto r = co_await append_split_nodes(part, split_nodes);
        if (!r) co_return r;
    }
    co_return tev_helper::Result<void>{};
}

// The columns of one side, one after another: on nodes every node layer
// (the values of split lines skipped), on cells every position (gaps
// missing).
template <class Output, class Part>
asio::awaitable<tev_helper::Result<void>> push_sgrid_columns(const SgridPlan& g, bool on_nodes,
                                                             std::vector<reader_body::ColumnFeed>& side_feeds,
                                                             PackageContext& context, Part* part,
                                                             tev_geometry::FreshPages& pages) {
    const IjkSizes& s = g.s;
    const std::uint64_t layers = g.layers;
    const std::uint64_t cells_per_layer = g.cells_per_layer;
    for (std::size_t c = 0; c < side_feeds.size(); ++c) {
        auto& feed = side_feeds[c];
        const OutputColumn& column = *feed.column;
        // Each column reaches its whole length in one reservation, not by
        // doubling from layer to layer.
        if (on_nodes) {
            const auto rows = static_cast<std::size_t>(s.pillars * layers);
            for (std::uint64_t k = 0; k < layers; ++k) {
                auto r = co_await reader_body::push_feed<Output>(feed, c, 0, s.pillars, part, context.files, rows);
                if (!r) co_return r;
                if (g.layout.stride > s.pillars) {
                    if (auto skipped = skip_values(feed, g.layout.stride - s.pillars); !skipped) co_return skipped;
                }
            }
            continue;
        }
        const auto bound = static_cast<std::size_t>(cells_per_layer * (layers - 1));
        // A float column kept in memory takes its whole room at once (its
        // rows are in the read's sum), mapped a layer ahead as the points.
        tev_geometry::BufferedPropertyValues<double>* in_memory = nullptr;
        if constexpr (requires { Output::masked_floats(part, c); }) {
            if (column.type == tev_geometry::PropertyType::Float64) in_memory = Output::masked_floats(part, c);
        }
        RoomAhead room;
        const double* room_of = nullptr;
        if (in_memory != nullptr) {
            auto& kept = in_memory->values;
            tev_geometry::reserve_exactly(kept, bound, tev_geometry::Pages::Small);
            room = RoomAhead(pages, kept.data() + kept.size(), (kept.capacity() - kept.size()) * sizeof(double));
            room_of = kept.data();
        }
        for (std::uint64_t pos = 0; pos + 1 < layers; ++pos) {
            if (in_memory != nullptr && in_memory->values.data() == room_of &&
                in_memory->values.capacity() >= in_memory->values.size() + cells_per_layer) {
                room.before(in_memory->values.data() + in_memory->values.size() + cells_per_layer);
            }
            tev_helper::Result<void> r;
            if (g.positions[pos] < 0) r = co_await push_missing<Output>(column.type, c, cells_per_layer, bound, part);
            else r = co_await reader_body::push_feed<Output>(feed, c, 0, cells_per_layer, part, context.files, bound);
            if (!r) co_return r;
        }
    }
    co_return tev_helper::Result<void>{};
}

// Split faces along the pillar traces: cut bits on both pillars of each
// step in every node layer, the fault ends on the first and last pillar,
// and one face per cell layer at the step's cell.
template <class Part>
asio::awaitable<tev_helper::Result<void>> push_sgrid_split_faces(const SgridPlan& g, const FlagWords& flags,
                                                                 Part& part) {
    const IjkSizes& s = g.s;
    const std::uint64_t layers = g.layers;
    const std::uint64_t cells_per_layer = g.cells_per_layer;
    for (const auto& trace : g.traces) {
        auto number = split_face_number(part, trace.name, true, trace.cells);
        if (!number) co_return std::unexpected(std::move(number).error());
        const auto& path = trace.pillars;
        std::vector<CellFaceEntry> entries;
        entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(layers, reader_body::kBlockValues)));
        for (std::size_t t = 0; t + 1 < path.size(); ++t) {
            const auto i0 = static_cast<std::int64_t>(path[t] % s.nu);
            const auto j0 = static_cast<std::int64_t>(path[t] / s.nu);
            const auto i1 = static_cast<std::int64_t>(path[t + 1] % s.nu);
            const auto j1 = static_cast<std::int64_t>(path[t + 1] / s.nu);
            tev_geometry::SplitFaceDirection direction{};
            std::uint32_t cut = 0;
            if (i1 == i0 + 1 && j1 == j0) {
                direction = tev_geometry::SplitFaceDirection::VPlus;
                cut = nf::V_CUT;
            } else if (i1 == i0 - 1 && j1 == j0) {
                direction = tev_geometry::SplitFaceDirection::VMinus;
                cut = nf::V_CUT;
            } else if (i1 == i0 && j1 == j0 + 1) {
                direction = tev_geometry::SplitFaceDirection::UPlus;
                cut = nf::U_CUT;
            } else if (i1 == i0 && j1 == j0 - 1) {
                direction = tev_geometry::SplitFaceDirection::UMinus;
                cut = nf::U_CUT;
            } else {
                co_return std::unexpected(layout_limit("Unknown split face kind orientation", "orientation",
                                                       fmt::format("({}, {})", i0 - i1, j0 - j1)));
            }
            const auto cell = step_cell(s, path[t], path[t + 1]);
            const bool has_cell = cell.has_value();
            const std::uint64_t cell0 = cell.value_or(0);
            entries.clear();
            for (std::uint64_t k = 0; k < layers; ++k) {
                const std::uint64_t x0 = k * s.pillars + path[t];
                const std::uint64_t x1 = k * s.pillars + path[t + 1];
                flags.add(x0, cut);
                flags.add(x1, cut);
                std::uint32_t word = flags.get(x0);
                word &= ~(nf::FACE_U_CUT | nf::FACE_V_CUT);
                if ((word & nf::U_CUT) != 0) word |= nf::FACE_U_CUT;
                if ((word & nf::V_CUT) != 0) word |= nf::FACE_V_CUT;
                if (t == 0) word |= nf::FAULT_END_MASK;
                flags.set(x0, word);
                if (has_cell && k + 1 < layers) entries.push_back(CellFaceEntry{cell0 + k * cells_per_layer, direction});
                if (!entries.empty() && (entries.size() == entries.capacity() || k + 1 == layers)) {
                    auto r = co_await append_cell_faces(part, *number, entries);
                    if (!r) co_return r;
                    entries.clear();
                }
            }
        }
        for (std::uint64_t k = 0; k < layers; ++k) flags.add(k * s.pillars + path.back(), nf::FAULT_END_MASK);
    }
    co_return tev_helper::Result<void>{};
}

// The flag words, most significant byte first: the buffer itself for a
// part kept in memory, else a block at a time.
template <bool kKeepsFlags, class Part>
asio::awaitable<tev_helper::Result<void>> push_sgrid_flags(const SgridPlan& g, NodeFlagBuffer& buffer, Part& part) {
    if constexpr (kKeepsFlags) {
        auto r = co_await take_node_flags(part, std::move(buffer.kept));
        if (!r) co_return r;
    } else {
        const std::uint64_t per_block = tev_hdf5::kSlabBytes / 4;
        for (std::uint64_t first = 0; first < g.nodes; first += per_block) {
            const auto n = std::min(g.nodes - first, per_block);
            const std::span<const std::uint8_t> block(buffer.data + 4 * first, static_cast<std::size_t>(4 * n));
            auto r = co_await append_node_flags(part, block);
            if (!r) co_return r;
        }
    }
    co_return tev_helper::Result<void>{};
}

} // namespace tev_parsers::resqml::ijk_grid_body

namespace tev_parsers::resqml {

template <class Output>
asio::awaitable<tev_helper::Result<void>> read_ijk_grid_as_sgrid(PackageContext& context,
                                                                 const StoredObject& rep, Output& output) {
    using namespace ijk_grid_body;
    auto planned = plan_sgrid(context, rep);
    if (!planned) co_return std::unexpected(std::move(planned).error());
    SgridPlan& g = *planned;
    const IjkSizes& s = g.s;

    // The same sum as the plan's check held against the read's account,
    // before the first point or value is read; the arrays opened from here
    // on are in it.
    reader_body::ArraySum sum;
    sum.add(g.nodes, sizeof(tev_geometry::Point));
    sum.add(g.nodes, 4);
    sum.add(s.pillars, 1);
    for (const auto& side_feeds : g.feeds) sum.add_columns(side_feeds, g.patch);
    if (auto fits = sum.charge(fmt::format("IJK grid {}", g.id)); !fits) co_return fits;
    const ObjectArraysHeld held(context.files);

    std::vector<std::uint8_t> pillar_ok(static_cast<std::size_t>(s.pillars));
    {
        auto defined = g.pillar_defined->read_bool(context.files, s.pillars);
        if (!defined) co_return std::unexpected(std::move(defined).error());
        for (std::uint64_t p = 0; p < s.pillars; ++p) pillar_ok[p] = defined->at(p).value_or(false) ? 1 : 0;
    }

    // An output that takes the origin after the points has it from the
    // node pass; one that sends it first (an upload) needs a pass of its own.
    constexpr bool kOriginLater = requires(Output& o, tev_geometry::Point p) { o.place_origin(p); };
    Point3d origin{kNoOrigin, kNoOrigin, kNoOrigin};
    if constexpr (!kOriginLater) {
        auto first = origin_before_points(g, context);
        if (!first) co_return std::unexpected(std::move(first).error());
        origin = *first;
    }

    constexpr bool kKeepsFlags = requires { requires Output::keeps_parts; };
    tev_geometry::FreshPages pages;
    auto flag_buffer = node_flag_buffer<kKeepsFlags>(g, pages);
    if (!flag_buffer) co_return std::unexpected(std::move(flag_buffer).error());
    const FlagWords flags(flag_buffer->data);

    auto collection = co_await reader_body::open_geometry_output(
        output, rep, g.columns, g.crs,
        kOriginLater ? tev_geometry::Point{} : tev_geometry::Point{origin.x, origin.y, origin.z});
    if (!collection) co_return std::unexpected(std::move(collection).error());
    tev_geometry::GridBound bounds;
    bounds.upper = tev_geometry::IndexPoint{static_cast<std::int64_t>(s.nu), static_cast<std::int64_t>(s.nv),
                                            static_cast<std::int64_t>(g.layers)};
    std::vector<tev_geometry::SplitFaceDescription> faces;
    for (const auto& t : g.traces) faces.push_back({t.name, true, t.cells});
    // One part per side. A second part kept in memory shares the first
    // one's points, split nodes, faces and flags; one that is sent is read
    // and sent whole again (its flag words are made again alike).
    std::optional<tev_geometry::BufferedSGrid> first_part;
    for (std::size_t side = 0; side < g.sides.size(); ++side) {
        const bool on_nodes = g.sides[side].on_nodes;
        std::optional<tev_geometry::RegionFlags> no_region;
        tev_geometry::AttributeList attributes;
        std::optional<tev_geometry::PropertyList> part_columns(
            tev_geometry::empty_like(column_list(g.sides[side].columns)));
        const auto alignment =
            on_nodes ? tev_geometry::GridPropertyAlignment::Point : tev_geometry::GridPropertyAlignment::Cell;
        auto faces_declared = faces;
        auto pushed_part = co_await (*collection)->push_sgrid(bounds, std::move(no_region), true,
                                                              std::move(faces_declared), alignment,
                                                              std::move(attributes), std::move(part_columns));
        if (!pushed_part) co_return std::unexpected(std::move(pushed_part).error());
        auto* part = *pushed_part;
        bool shared = false;
        if constexpr (kKeepsFlags) {
            if (first_part) {
                part->points = first_part->points;
                part->flags = first_part->flags;
                part->split_nodes = first_part->split_nodes;
                part->split_faces = first_part->split_faces;
                shared = true;
            }
        }
        if (!shared) {
            declare_split_faces(*part, faces);
            auto r = co_await push_sgrid_nodes<kOriginLater>(g, context, pillar_ok, flags, *part, origin, pages);
            if (!r) co_return r;
        }
        if constexpr (kOriginLater) {
            if (side == 0) {
                if (origin.x == kNoOrigin) origin = Point3d{};
                output.place_origin(tev_geometry::Point{origin.x, origin.y, origin.z});
            }
        }
        if (auto r = co_await push_sgrid_columns<Output>(g, on_nodes, g.feeds[side], context, part, pages); !r) co_return r;
        if (!shared) {
            if (auto r = co_await push_sgrid_split_faces(g, flags, *part); !r) co_return r;
            if (auto r = co_await push_sgrid_flags<kKeepsFlags>(g, *flag_buffer, *part); !r) co_return r;
        }
        if constexpr (kKeepsFlags) {
            if (side == 0 && g.sides.size() > 1) first_part = *part;
        }
    }
    co_return tev_helper::Result<void>{};
}

} // namespace tev_parsers::resqml
