/*
 * Provides the arithmetic of regular grids: counting cells, converting between linear index and
 * (u, v, w) position, and placing cells, nodes and samples in space. GridBound handles the
 * integers and returns nothing when a result does not fit, while GridOrientation holds the step
 * vectors that world_position scales by an index. Corners and samples differ by half a step on
 * each axis, and all sample positions go through first_sample_position. The linear order, u
 * fastest and w slowest, is shared by index_of and uvw_of_index, so the two must change together.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tev_geometry/error.hpp"
#include "tev_geometry/grids.hpp"
#include "tev_helper/floats.hpp"
#include "tev_helper/log.hpp"

namespace tev_geometry {

using tev_geometryhelper::types::debug_form;
using tev_helper::invariant;

namespace {
// Holds a value for any input, which is why the callers dereference it untested. Casting before
// subtracting lets the wrap-around give the true distance: 3 and -2 give 5.
std::optional<std::uint64_t> abs_diff(std::int64_t a, std::int64_t b) {
    // |a − b| fits an unsigned 64-bit number for any two signed ones.
    return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                  : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}
// base + offset, or none when that is no signed 64-bit number (a bound
// whose upper lies below its lower counts on past lower and may get there).
std::optional<std::int64_t> offset_from(std::int64_t base, std::uint64_t offset) {
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) -
                      static_cast<std::uint64_t>(base);  // exact: it lies in 0 .. 2^64 − 1
    if (offset > room) return std::nullopt;
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(base) + offset);
}
} // namespace

// These are distances without sign, so a lower of 0 and an upper of -3 also give 3, although
// index_of finds no position inside such a bound.
std::optional<std::array<std::uint64_t, 3>> GridBound::extents() const {
    return std::array<std::uint64_t, 3>{*abs_diff(upper.x, lower.x), *abs_diff(upper.y, lower.y),
                                        *abs_diff(upper.z, lower.z)};
}

std::optional<std::uint64_t> GridBound::count() const {
    const auto e = extents();
    if (!e) return std::nullopt;
    const auto& n = *e;
    std::uint64_t uv = 0;
    std::uint64_t all = 0;
    // The first product is tested by itself, so a grid whose u and v extents overflow has no count
    // even when the third extent is zero.
    if (__builtin_mul_overflow(n[0], n[1], &uv) || __builtin_mul_overflow(uv, n[2], &all)) return std::nullopt;
    return all;
}

// The lower bound is included and the upper is not. With extents 4, 3, 2, the offset (1, 2, 1)
// gives (1 * 3 + 2) * 4 + 1 = 21.
std::optional<std::uint64_t> GridBound::index_of(const IndexPoint& p) const {
    if (!(lower.x <= p.x && p.x < upper.x && lower.y <= p.y && p.y < upper.y && lower.z <= p.z && p.z < upper.z)) {
        return std::nullopt;
    }
    // A grid with more positions than 64 bits can number has no linear
    // index for them.
    if (!count()) return std::nullopt;
    const auto n = *extents();
    // Inside, p − lower lies in 0 .. extent − 1, which may pass the signed
    // range: subtract as unsigned numbers.
    const auto i = *abs_diff(p.x, lower.x);
    const auto j = *abs_diff(p.y, lower.y);
    const auto k = *abs_diff(p.z, lower.z);
    return (k * n[1] + j) * n[0] + i;
}

std::optional<IndexPoint> GridBound::uvw_of_index(std::uint64_t index) const {
    const auto c = count();
    // An index below the count implies that no extent is zero, so the divisions below have
    // non-zero divisors. For extents 4, 3, 2, index 21 leaves 9 in a plane of 12, which is offset
    // (1, 2, 1).
    if (!c || index >= *c) return std::nullopt;
    const auto n = *extents();
    const std::uint64_t plane = n[0] * n[1];
    const std::uint64_t in_plane = index % plane;
    const auto x = offset_from(lower.x, in_plane % n[0]);
    const auto y = offset_from(lower.y, in_plane / n[0]);
    const auto z = offset_from(lower.z, index / plane);
    if (!x || !y || !z) return std::nullopt;
    return IndexPoint{*x, *y, *z};
}

// Cells have one more node than their number on each axis: 4 by 3 by 2 cells have 5 by 4 by 3
// nodes. There is no node bound when an upper value is already the largest signed 64-bit number.
std::optional<GridBound> GridBound::node_bound() const {
    IndexPoint end;
    if (__builtin_add_overflow(upper.x, 1, &end.x) || __builtin_add_overflow(upper.y, 1, &end.y) ||
        __builtin_add_overflow(upper.z, 1, &end.z)) {
        return std::nullopt;
    }
    return GridBound{lower, end};
}

// Refuses zero vectors and pairs that are parallel or opposite. The test is pairwise, so three
// directions in one plane get through, and callers of inverse() still have to handle its failure.
tev_helper::Result<GridOrientation> GridOrientation::new_checked(Vec3 u, Vec3 v, Vec3 w) {
    TEV_TRACE("tev_geometry::grids", fmt::format("{} {} {}", debug_form(u), debug_form(v), debug_form(w)));
    auto bad = [&] { return geometry_fail(geometry_error::InvalidGridOrientation{{u, v, w}}); };
    for (const Vec3& a : {u, v, w}) {
        // Zero vectors must go first: dividing by their length would give NaN, and the comparison
        // below is false for NaN.
        if (is_zero_vector(a)) return bad();
    }
    auto unit = [](Vec3 a) {
        const double l = length(a);
        return Vec3{a.u / l, a.v / l, a.w / l};
    };
    const Vec3 pairs[3][2] = {{u, v}, {u, w}, {v, w}};
    for (const auto& p : pairs) {
        const Vec3 a = unit(p[0]);
        const Vec3 b = unit(p[1]);
        const double d = (a.u * b.u + a.v * b.v) + a.w * b.w;
        // Unit vectors have a dot product near 1 when parallel and near -1 when opposite, hence
        // the outer absolute value. (2, 0, 0) and (-5, 0, 0) give -1 and are refused.
        if (std::fabs(std::fabs(d) - 1.0) < 1e-7) return bad();
    }
    return GridOrientation{u, v, w};
}

tev_helper::Result<GridOrientation> GridOrientation::inverse() const {
    const Vec3& u = u_direction;
    const Vec3& v = v_direction;
    const Vec3& w = w_direction;
    const Vec3 vw = cross(v, w);
    const Vec3 wu = cross(w, u);
    const Vec3 uv = cross(u, v);
    const double det = dot(u, vw);
    if (det == 0.0) return tev_helper::fail("`GridOrientation` should not have parallel axis");
    // With u, v and w as matrix columns, the cross products over the determinant are the rows of
    // the inverse, so each returned direction collects one component from all three. Axis-aligned
    // steps of 2, 4 and 5 become 0.5, 0.25 and 0.2.
    return GridOrientation{Vec3{vw.u / det, wu.u / det, uv.u / det}, Vec3{vw.v / det, wu.v / det, uv.v / det},
                           Vec3{vw.w / det, wu.w / det, uv.w / det}};
}

// The index counts from the origin, not from a bound's lower corner, so callers pass absolute
// positions. Origin x 100 with a u step of 10 puts index 3 at 130.
Point world_position(const Point& origin, const GridOrientation& o, const IndexPoint& p) {
    const auto i = static_cast<double>(p.x);
    const auto j = static_cast<double>(p.y);
    const auto k = static_cast<double>(p.z);
    return Point{((origin.x + i * o.u_direction.u) + j * o.v_direction.u) + k * o.w_direction.u,
                 ((origin.y + i * o.u_direction.v) + j * o.v_direction.v) + k * o.w_direction.v,
                 ((origin.z + i * o.u_direction.w) + j * o.v_direction.w) + k * o.w_direction.w};
}

// Half a step on every axis, grouped as origin_from_first_sample takes it
// away, so that a format's first sample read and written again comes back
// bit for bit.
Point first_sample_position(const Point& origin, const GridOrientation& o) {
    return Point{origin.x + 0.5 * ((o.u_direction.u + o.v_direction.u) + o.w_direction.u),
                 origin.y + 0.5 * ((o.u_direction.v + o.v_direction.v) + o.w_direction.v),
                 origin.z + 0.5 * ((o.u_direction.w + o.v_direction.w) + o.w_direction.w)};
}

// With axis-aligned steps of 10, a first sample at x 105 gives origin 100.
Point origin_from_first_sample(const Point& sample, const GridOrientation& o) {
    return Point{sample.x - 0.5 * ((o.u_direction.u + o.v_direction.u) + o.w_direction.u),
                 sample.y - 0.5 * ((o.u_direction.v + o.v_direction.v) + o.w_direction.v),
                 sample.z - 0.5 * ((o.u_direction.w + o.v_direction.w) + o.w_direction.w)};
}

Point sample_position(const Point& origin, const GridOrientation& o, const IndexPoint& p) {
    return world_position(first_sample_position(origin, o), o, p);
}

BoundingBox GridOrientation::cell_geometry(const GridBound& bound, const Point& origin, const GridOrientation& o) {
    const auto n = *bound.extents();
    return BoundingBox{world_position(origin, o, bound.lower), o.u_direction * static_cast<double>(n[0]),
                       o.v_direction * static_cast<double>(n[1]), o.w_direction * static_cast<double>(n[2])};
}

// The index numbers nodes, not cells: with 4 cells along u, a row has 5 nodes and node 5 starts
// the second row.
Point grid_node_position(const GridBound& cell_bound, const Point& origin, const GridOrientation& o,
                         std::uint64_t node_index) {
    // A grid whose node bound has no end is refused before its nodes are
    // walked, so it has no node here either.
    const auto nodes = cell_bound.node_bound();
    const auto p = nodes ? nodes->uvw_of_index(node_index) : std::nullopt;
    invariant(p.has_value(), "We are always inside the grid");
    return world_position(origin, o, *p);
}

// Returns the row given to the value. The 0 returned without a column equals the first row's
// number, so it means something just when a column exists.
std::uint64_t push_elevation(std::optional<ElevationValues>& column, std::optional<double> value) {
    if (!column) return 0;
    const std::uint64_t idx = column->values.size();
    column->push(value);
    return idx;
}

std::optional<ElevationRows> elevation_rows(const std::optional<ElevationValues>& column) {
    if (!column) return std::nullopt;
    return ElevationRows(*column);
}

// Gives a closed ring, its first corner repeated at the end, through this sample and its
// neighbours at +u, +u+v and +v. Samples on the last row or column lack a neighbour and have no
// outline, nor has one with a missing height.
std::optional<std::array<std::array<double, 3>, 5>> cell_outline(const GridBound& bound, const Point& origin,
                                                                 const GridOrientation& o,
                                                                 const std::optional<ElevationValues>& elevation,
                                                                 std::uint64_t cell_index,
                                                                 std::optional<double> own_elevation) {
    const auto pos = bound.uvw_of_index(cell_index);
    invariant(pos.has_value(), "Inside of the grid");
    if (!own_elevation) return std::nullopt;
    const IndexPoint p = *pos;
    const IndexPoint neighbours[3] = {{p.x + 1, p.y, p.z}, {p.x + 1, p.y + 1, p.z}, {p.x, p.y + 1, p.z}};
    double z[3];
    for (int i = 0; i < 3; ++i) {
        const auto idx = bound.index_of(neighbours[i]);
        // index_of numbers all layers while the heights cover one, so the size test also turns
        // away cells in higher layers.
        if (!idx || !elevation || *idx >= elevation->values.size() || elevation->missing.get(*idx)) return std::nullopt;
        z[i] = elevation->values[*idx];
    }
    // The ring joins four samples with their heights: its corners sit at
    // the samples, the centres of their cells.
    auto ring_pos = [&](const IndexPoint& q, double h) {
        const Point w = sample_position(origin, o, q);
        // The order is y, x, height, and the height given replaces the computed z.
        return std::array<double, 3>{w.y, w.x, h};
    };
    return std::array<std::array<double, 3>, 5>{ring_pos(p, *own_elevation), ring_pos(neighbours[0], z[0]),
                                                ring_pos(neighbours[1], z[1]), ring_pos(neighbours[2], z[2]),
                                                ring_pos(p, *own_elevation)};
}

// True asks for the diagonal p1 to p2, false for p0 to p3. Midpoints that coincide mean a flat
// parallelogram, where either diagonal gives the same surface, so the answer is fixed at false.
bool quad_split_along_p1_p2(const Point& p0, const Point& p1, const Point& p2, const Point& p3) {
    const Point a{(p0.x + p3.x) * 0.5, (p0.y + p3.y) * 0.5, (p0.z + p3.z) * 0.5};
    const Point b{(p1.x + p2.x) * 0.5, (p1.y + p2.y) * 0.5, (p1.z + p2.z) * 0.5};
    if (a == b) return false;
    // Keep the grouping of these sums: the final comparison can turn on the last bits, and a
    // regrouped sum may pick the other diagonal.
    const Point c{(p3.x + ((p0.x + p1.x) + p2.x)) * 0.25, (p3.y + ((p0.y + p1.y) + p2.y)) * 0.25,
                  (p3.z + ((p0.z + p1.z) + p2.z)) * 0.25};
    const double da = std::fabs(a.z - c.z) + (std::fabs(a.y - c.y) + std::fabs(a.x - c.x));
    if (tev_helper::floats::approx_eq(da, 0.0)) return false;
    const double db = std::fabs(b.z - c.z) + (std::fabs(b.y - c.y) + std::fabs(b.x - c.x));
    return da > db;
}

} // namespace tev_geometry
