/*
 * Cuts a grid into slices along its three axes, each slice a triangle mesh plus a line mesh, in
 * rounds sized to a memory budget. convert_to_meshes returns a generator; each call of next asks
 * plan_step how many slices fit, hands those ranges to generate_slices and moves the sweep
 * positions on. For one round, generate sets up a SliceMatcher with a pair of builders per slice,
 * runs the shared engine over the grid and sorts the meshes into the batch. The sweeps finish in
 * the order XY, XZ, YZ, so a finished YZ sweep ends the sequence. The budget is one global value
 * that is read anew in each round.
 */
#include "tev_algorithms/segmentation/uvw_slices.hpp"

#include <atomic>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tev_geometry/error.hpp"

namespace tev_algorithms::segmentation::uvw_slices {

namespace c = common;
using tev_geometry::LineSegment;
using tev_geometry::Point;
using tev_geometry::Triangle;

namespace {

constexpr const char* kTarget = "tev_algorithms::segmentation::uvw_slices";
// Shared by all generators. Relaxed access is enough because no other data is published through
// this value.
std::atomic<std::uint64_t> g_budget{kDefaultSliceRamBudget};

// On overflow the sum sticks at the maximum. A wrapped sum would be small and could make a range
// end or a sweep position jump back to the start.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
// Sticks at the maximum as well, so a huge slice keeps counting as too large instead of wrapping
// to a cheap one.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
// Stops at zero, where a plain unsigned difference would wrap to a huge number.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string bound_debug(const SliceBound& b) {
    switch (b.kind) {
    case SliceBound::Kind::Included: return fmt::format("Included({})", b.value);
    case SliceBound::Kind::Excluded: return fmt::format("Excluded({})", b.value);
    case SliceBound::Kind::Unbounded: return "Unbounded";
    }
    // Reached only if kind holds none of the listed values.
    return "";
}
std::string range_debug(const SliceRange& r) {
    return fmt::format("({}, {})", bound_debug(r.start), bound_debug(r.end));
}

// How many slices of a kind a range names, with n slices in all.
std::uint64_t slices_in(const SliceRange& r, std::uint64_t n) {
    // An unbounded end stays at n, and larger ends are cut to n. Included(2) to Excluded(5) with n
    // = 4 gives start 2 and end 4, so 2 slices; a start at or past the end gives 0.
    const std::uint64_t start = r.first();
    std::uint64_t end = n;
    if (r.end.kind == SliceBound::Kind::Included) end = sat_add(r.end.value, 1);
    if (r.end.kind == SliceBound::Kind::Excluded) end = r.end.value;
    end = std::min(end, n);
    return end > start ? end - start : 0;
}

// Slice counts per axis from the bounds as stored: nodes for a structured
// grid, cells for a regular one.
template <typename View>
std::array<std::uint64_t, 3> cells_per_axis(const View& grid) {
    const auto b = grid.stored_bounds();
    // A structured grid has one cell fewer than nodes along an axis. Stored bounds 0 and 5 give 0
    // - 5 + 1 = -4, so 4 cells; without the extra 1 they give 5.
    const std::int64_t extra = View::is_structured() ? 1 : 0;
    auto count = [extra](std::int64_t lo, std::int64_t hi) -> std::uint64_t {
        const std::int64_t d = lo - hi + extra;
        return static_cast<std::uint64_t>(d < 0 ? -d : d);
    };
    return {count(b.lower.x, b.upper.x), count(b.lower.y, b.upper.y), count(b.lower.z, b.upper.z)};
}

template <typename View>
std::array<SliceSweep, 3> sweeps_of(const View& grid) {
    const auto n = cells_per_axis(grid);
    // XY slices are stacked along the third axis, XZ along the second, YZ along the first. A grid
    // of 10 x 20 x 5 cells has 5 slices of 200 cells, 20 of 50 and 10 of 100. generate and next
    // rely on this order of the array.
    return {SliceSweep{0, n[2], sat_mul(n[0], n[1])}, SliceSweep{0, n[1], sat_mul(n[0], n[2])},
            SliceSweep{0, n[0], sat_mul(n[1], n[2])}};
}

// Decides which slices of the step a face belongs to and stores it there.
template <typename View>
struct SliceMatcher {
    const View* grid;
    UvwSliceOptions options;
    // faces and lines run in parallel: index k is the same slice in both. XY slices come first,
    // then XZ from xy_count on, then YZ from xy_count + xz_count on.
    std::vector<c::MeshBuilder<Triangle>> faces;
    std::vector<c::MeshBuilder<LineSegment>> lines;
    std::uint64_t xy_count = 0;
    std::uint64_t xz_count = 0;
    tev_geometry::GridBound cells;
    std::array<std::uint64_t, 3> counts{};
    // 1 per transparent cell; empty when nothing can be transparent.
    std::vector<std::uint8_t> transparent;

    void setup_properties(const tev_geometry::PropertyList& props) {
        // Only the triangle meshes get property columns; the outlines carry none.
        for (auto& b : faces) c::setup_property_columns(b, props);
    }
    bool is_transparent(const tev_geometry::IndexPoint& cell) const {
        // A neighbour outside the grid counts as opaque. The bounds test must come first, since
        // the index below is valid only for cells inside.
        if (transparent.empty() || !c::bound_contains(cells, cell)) return false;
        return transparent[c::linear_index(cells, counts, cell)] != 0;
    }
    void match(const c::FaceRecord& r, c::Targets& t) const {
        tev_helper::invariant(c::bound_contains(cells, r.cell), "Inside of the grid");
        // A transparent cell draws nothing itself; the faces towards it come from its opaque
        // neighbours through the flags below.
        if (is_transparent(r.cell)) return;
        const auto& x = r.cell;
        // Each flag covers both neighbours along its axis, whichever of the two faces is being
        // matched.
        const bool tu = is_transparent({x.x - 1, x.y, x.z}) || is_transparent({x.x + 1, x.y, x.z});
        const bool tv = is_transparent({x.x, x.y - 1, x.z}) || is_transparent({x.x, x.y + 1, x.z});
        const bool tw = is_transparent({x.x, x.y, x.z - 1}) || is_transparent({x.x, x.y, x.z + 1});
        const int axis = c::face_axis(r.face);
        const bool b = r.boundary;
        const bool u_face = axis == 0, v_face = axis == 1, w_face = axis == 2;
        // Slice numbers count from the grid's first cell, as the sweeps
        // do, whatever the lower bound of its index range.
        const std::int64_t su = x.x - cells.lower.x;
        const std::int64_t sv = x.y - cells.lower.y;
        const std::int64_t sw = x.z - cells.lower.z;
        // Turns a grid-wide slice number into one within this round: with a range starting at 3,
        // slice 5 becomes 2.
        auto offset = [](std::int64_t pos, const SliceRange& range) {
            return sat_sub(pos < 0 ? 0 : static_cast<std::uint64_t>(pos), range.first());
        };
        // A slice is a layer one cell thick. Its two large sides are always drawn, while a side
        // face between cells of the same layer is drawn only at a border or beside a transparent
        // cell, as it would be hidden otherwise. The three tests are independent, so one border
        // face can go to three slices.
        if (options.xy_range.contains(sw) && (w_face || b || (u_face && tu) || (v_face && tv))) {
            t.push(offset(sw, options.xy_range));
        }
        if (options.xz_range.contains(sv) && (v_face || b || (w_face && tw) || (u_face && tu))) {
            // With xy_count = 4 and a range starting at 2, slice 3 becomes 1 + 4 = 5.
            t.push(offset(sv, options.xz_range) + xy_count);
        }
        if (options.yz_range.contains(su) && (u_face || b || (v_face && tv) || (w_face && tw))) {
            t.push(offset(su, options.yz_range) + xy_count + xz_count);
        }
    }
    bool add_face(c::CellFace face, std::uint64_t k, const std::array<Point, 4>& p, c::FaceValues&& values) {
        // Holds as long as contains, first and slices_in read a range the same way; change them
        // together.
        tev_helper::invariant(k < faces.size() && k < lines.size(), "slice number below the number of slices");
        c::emit_quad(face, faces[k], p, std::move(values), nullptr, true);
        const auto dir = static_cast<std::uint8_t>(face);
        // Four segments close the outline p0, p1, p2, p3 and back to p0, so the corners have to
        // arrive in ring order.
        c::emit_segment(lines[k], dir, p[0], p[1]);
        c::emit_segment(lines[k], dir, p[1], p[2]);
        c::emit_segment(lines[k], dir, p[2], p[3]);
        c::emit_segment(lines[k], dir, p[3], p[0]);
        return false;
    }
};

template <typename View>
tev_helper::Result<SliceBatch> generate(const View& grid, const Colormap& cmap, const UvwSliceOptions& options) {
    const auto& meta = grid.metadata();
    std::optional<std::size_t> tprop;
    for (std::size_t i = 0; i < meta.properties.size(); ++i) {
        // The first property whose name matches wins. Without a match the slices are still built,
        // but no cell is treated as transparent.
        if (tev_geometry::matches_pattern(cmap.regex(), meta.properties[i].name())) {
            tprop = i;
            break;
        }
    }
    const auto sweeps = sweeps_of(grid);
    // Open or overlong ranges are cut to the real slice count here, which keeps the number of
    // builders finite.
    const std::uint64_t nxy = slices_in(options.xy_range, sweeps[0].count);
    const std::uint64_t nxz = slices_in(options.xz_range, sweeps[1].count);
    const std::uint64_t nyz = slices_in(options.yz_range, sweeps[2].count);
    const std::uint64_t total = nxy + nxz + nyz;

    // The initializers follow the field order of SliceMatcher; counts and transparent are filled
    // in below, before the conversion starts.
    SliceMatcher<View> m{&grid, options, {}, {}, nxy, nxz, grid.cell_bounds(), {}, {}};
    m.counts = c::bound_extents(m.cells);
    const TinMesh proto = TinMesh::new_empty(meta.name, meta.origin, {}, meta.attributes, meta.temporal_z_axis);
    const LineMesh proto_lines = LineMesh::new_empty(meta.name, meta.origin, {}, meta.attributes, meta.temporal_z_axis);
    m.faces.reserve(total);
    m.lines.reserve(total);
    // Each slice gets its builders up front, so one that receives no face still shows up in the
    // batch as an empty mesh.
    for (std::uint64_t k = 0; k < total; ++k) {
        m.faces.emplace_back(proto, true);
        m.lines.emplace_back(proto_lines, true);
    }
    // Transparency can only matter for a per-cell property under a map
    // that draws no data transparent; then it is read once per cell.
    if (tprop && cmap.nodata_is_transparent &&
        meta.properties[*tprop].alignment == tev_geometry::MeshPropertyAlignment::Primitive) {
        const auto& prop = meta.properties[*tprop];
        const std::uint64_t n = m.counts[0] * m.counts[1] * m.counts[2];
        m.transparent.resize(n, 0);
        for (std::uint64_t i = 0; i < n; ++i) {
            // The lookup in is_transparent uses linear_index, so the property values must be
            // stored in that same cell order.
            auto value = tev_geometry::value_at_checked(prop.data(), i);
            tev_helper::invariant(value.has_value(), "Inside of the grid bounds");
            const auto colour = tev_geometry::color_for_value(cmap, *value);
            // Only an alpha of exactly 0 counts as transparent. A half-transparent cell, or a
            // value without a colour, is treated as opaque.
            m.transparent[i] = colour && colour->a == 0.0F ? 1 : 0;
        }
    }
    auto r = c::convert_to_mesh_with_matcher(grid, true, std::move(m));
    if (!r) return std::unexpected(r.error());
    tev_helper::invariant(r->has_value(), "We do not break the conversion");
    auto& done = **r;
    SliceBatch batch;
    for (std::uint64_t k = 0; k < total; ++k) {
        // Undoes the numbering used in match. With nxy = 2 and nxz = 3, slices 0 and 1 are XY, 2
        // to 4 are XZ and the rest YZ, each group in ascending order.
        auto& tri = k < nxy ? batch.xy_faces : k < nxy + nxz ? batch.xz_faces : batch.yz_faces;
        auto& lin = k < nxy ? batch.xy_lines : k < nxy + nxz ? batch.xz_lines : batch.yz_lines;
        tri.push_back(std::move(done.faces[k].mesh));
        lin.push_back(std::move(done.lines[k].mesh));
    }
    return batch;
}

template <typename View, typename Grid>
tev_helper::Result<SliceGenerator> make_generator(const Grid& grid, Colormap cmap, UvwSlicesConfig config) {
    auto span = TEV_INFO_SPAN(kTarget, "convert_to_meshes", tev_helper::log::field("colormap", cmap.debug()),
                              tev_helper::log::field("config", config.debug()));
    auto entered = span.enter();
    const View view(grid);
    // Checked before a generator exists, so the caller gets this error at once and not from the
    // first round.
    if (View::is_structured() && view.property_alignment() == tev_geometry::GridPropertyAlignment::Point) {
        return tev_geometry::geometry_fail(tev_geometry::geometry_error::InvalidSGridPropertyOutputType{});
    }
    // The generator gets the grid's address, so the grid must outlive it. The view is local and is
    // built again in each round.
    return SliceGenerator(&grid, std::move(cmap), sweeps_of(view), config.maximal_free_ram_ratio);
}

} // namespace

std::string UvwSlicesConfig::debug() const {
    return fmt::format("UvwSlicesConfig {{ maximal_free_ram_ratio: {} }}", maximal_free_ram_ratio);
}
std::string UvwSliceOptions::debug() const {
    return fmt::format("UvwSliceOptions {{ xy_range: {}, xz_range: {}, yz_range: {} }}", range_debug(xy_range),
                       range_debug(xz_range), range_debug(yz_range));
}

bool SliceRange::contains(std::int64_t x) const {
    auto ok_start = [&] {
        switch (start.kind) {
        // A negative x lies before any numbered start. It is tested before the cast, which would
        // turn -1 into the largest unsigned value.
        case SliceBound::Kind::Included: return x >= 0 && static_cast<std::uint64_t>(x) >= start.value;
        case SliceBound::Kind::Excluded: return x >= 0 && static_cast<std::uint64_t>(x) > start.value;
        case SliceBound::Kind::Unbounded: return true;
        }
        return true;
    };
    auto ok_end = [&] {
        switch (end.kind) {
        // For the same reason a negative x is before any numbered end and passes.
        case SliceBound::Kind::Included: return x < 0 || static_cast<std::uint64_t>(x) <= end.value;
        case SliceBound::Kind::Excluded: return x < 0 || static_cast<std::uint64_t>(x) < end.value;
        case SliceBound::Kind::Unbounded: return true;
        }
        return true;
    };
    return ok_start() && ok_end();
}

std::uint64_t SliceRange::first() const {
    switch (start.kind) {
    case SliceBound::Kind::Included: return start.value;
    // Excluded(4) starts at 5; an excluded maximum stays at the maximum.
    case SliceBound::Kind::Excluded: return sat_add(start.value, 1);
    case SliceBound::Kind::Unbounded: return 0;
    }
    return 0;
}

// A new budget takes effect with the next round of a running generator.
void set_slice_ram_budget(std::uint64_t bytes) { g_budget.store(bytes, std::memory_order_relaxed); }
std::uint64_t slice_ram_budget() { return g_budget.load(std::memory_order_relaxed); }

std::uint64_t overall_cell_limit(float ratio) {
    // NaN is caught first because clamp would let it through, and converting it to an integer is
    // undefined. Other ratios are limited to 0 to 1.
    const double r = std::isnan(ratio) ? 0.0 : std::clamp(static_cast<double>(ratio), 0.0, 1.0);
    const auto bytes = static_cast<std::uint64_t>(std::floor(static_cast<double>(slice_ram_budget()) * r));
    return bytes / kBytesPerSliceCell;
}

// Takes as many XY slices as fit, then spends what is left on XZ and then YZ. With limit 250 and
// XY at 4 of 5 slices of 100 cells, XY ends at 5 and 150 cells remain; XZ slices of 50 cells then
// advance by 3, and if more XZ slices remain, YZ stays where it is.
SlicePlan plan_step(const SliceSweep& xy, const SliceSweep& xz, const SliceSweep& yz, std::uint64_t limit) {
    // k slices of a sweep for a remaining limit; a sweep whose slices hold
    // no cells costs nothing and is taken whole.
    auto slices_for = [](const SliceSweep& s, std::uint64_t rest, std::uint64_t full) -> std::uint64_t {
        // Also keeps the divisions below from dividing by zero.
        if (s.cells_per_slice == 0) return sat_sub(s.count, s.position);
        // rest >= full means that nothing has been spent in this step. One slice is then taken
        // even if it exceeds the limit, or next would repeat the same position forever.
        if (rest >= full || rest >= s.cells_per_slice) return std::max<std::uint64_t>(rest / s.cells_per_slice, 1);
        // Part of the limit is used and the next slice does not fit, so it waits for a later
        // round.
        return 0;
    };
    SlicePlan plan;
    const std::uint64_t kxy = slices_for(xy, limit, limit);
    plan.xy_end = std::min(sat_add(xy.position, kxy), xy.count);
    // XY is not finished, so the later sweeps keep their positions.
    if (sat_add(xy.position, kxy) < xy.count) {
        plan.xz_end = xz.position;
        plan.yz_end = yz.position;
        return plan;
    }
    // Charges the slices really taken, after the cut to count, and not kxy. If XY was already
    // finished, nothing is charged and XZ starts with the whole limit.
    const std::uint64_t rest = sat_sub(limit, sat_mul(sat_sub(plan.xy_end, xy.position), xy.cells_per_slice));
    const std::uint64_t kxz = slices_for(xz, rest, limit);
    plan.xz_end = std::min(sat_add(xz.position, kxz), xz.count);
    if (sat_add(xz.position, kxz) < xz.count) {
        plan.yz_end = yz.position;
        return plan;
    }
    const std::uint64_t rest2 = sat_sub(rest, sat_mul(sat_sub(plan.xz_end, xz.position), xz.cells_per_slice));
    const std::uint64_t kyz = slices_for(yz, rest2, limit);
    plan.yz_end = std::min(sat_add(yz.position, kyz), yz.count);
    return plan;
}

std::optional<tev_helper::Result<SliceBatch>> SliceGenerator::next() {
    auto& [xy, xz, yz] = sweeps_;
    // YZ is the last sweep to advance, so its end means that all three are done.
    if (yz.position >= yz.count) return std::nullopt;
    const std::uint64_t limit = overall_cell_limit(ratio_);
    TEV_DEBUG(kTarget, "Start next slice generation round with the following settings",
              tev_helper::log::field("free_ram", slice_ram_budget()), tev_helper::log::field("overall_cell_limit", limit));
    const SlicePlan plan = plan_step(xy, xz, yz, limit);
    // The ranges are half open, so the next round starts exactly where this one stops. A sweep
    // that does not move gets an empty range such as 3 to 3, which gives no slices.
    const UvwSliceOptions options{
        {SliceBound::included(xy.position), SliceBound::excluded(plan.xy_end)},
        {SliceBound::included(xz.position), SliceBound::excluded(plan.xz_end)},
        {SliceBound::included(yz.position), SliceBound::excluded(plan.yz_end)},
    };
    TEV_DEBUG(kTarget, "Generate slices for the following range", tev_helper::log::field("options", options.debug()));
    // grid_ holds a pointer to one of the two grid types, and the type picks the generate_slices
    // overload.
    auto item = std::visit([&](const auto* g) { return generate_slices(*g, colormap_, options); }, grid_);
    // The positions advance even if item holds an error, so a failed round is not repeated by the
    // next call.
    xy.position = plan.xy_end;
    xz.position = std::min(plan.xz_end, xz.count);
    yz.position = std::min(plan.yz_end, yz.count);
    return item;
}

tev_helper::Result<SliceBatch> generate_slices(const BufferedSGrid& grid, const Colormap& colormap,
                                               const UvwSliceOptions& options) {
    return generate(c::SGridView(grid), colormap, options);
}
tev_helper::Result<SliceBatch> generate_slices(const BufferedVoxet& grid, const Colormap& colormap,
                                               const UvwSliceOptions& options) {
    return generate(c::VoxetView(grid), colormap, options);
}

tev_helper::Result<SliceGenerator> convert_to_meshes(const BufferedSGrid& grid, Colormap colormap,
                                                     UvwSlicesConfig config) {
    // The view type has to be named, as it cannot be deduced from the arguments; the grid type
    // can.
    return make_generator<c::SGridView>(grid, std::move(colormap), config);
}
tev_helper::Result<SliceGenerator> convert_to_meshes(const BufferedVoxet& grid, Colormap colormap,
                                                     UvwSlicesConfig config) {
    return make_generator<c::VoxetView>(grid, std::move(colormap), config);
}

} // namespace tev_algorithms::segmentation::uvw_slices
