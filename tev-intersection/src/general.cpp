#include "tev_intersection/sections/general.hpp"

#include <cmath>

namespace tev_intersection::sections::general {

std::vector<Point> lift_to_plane(std::vector<Point2D> points, const PlaneCoefficients& plane) {
    std::vector<Point> out;
    out.reserve(points.size());
    for (const Point2D& p : points) out.push_back(Point{p.x, p.y, -(plane.a * p.x + plane.b * p.y + plane.d) / plane.c});
    return out;
}

bool is_thin(const Point& p0, const Point& p1, const Point& p2) {
    const tev_geometryhelper::types::Vec3 n = tev_geometryhelper::types::cross(p0 - p1, p0 - p2);
    // A NaN length compares false and so keeps the triangle.
    return tev_geometryhelper::types::length(n) < kMinDoubleArea;
}

std::vector<SectionTriangle> non_degenerate_triangles(std::span<const std::array<Point, 3>> triangles,
                                                      std::uint64_t context) {
    std::vector<SectionTriangle> out;
    out.reserve(triangles.size());
    for (const auto& t : triangles) {
        if (is_thin(t[0], t[1], t[2])) continue;
        out.push_back(SectionTriangle{t[0], t[1], t[2], context});
    }
    return out;
}

} // namespace tev_intersection::sections::general

#include <algorithm>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "tev_geometryhelper/polygon_halfspace.hpp"
#include "tev_geometryhelper/triangle.hpp"
#include "tev_helper/error.hpp"
#include "tev_intersection/sections/segment_connector.hpp"

namespace tev_intersection::sections::general {
namespace plane_cuts {

using tev_geometryhelper::clipping::Segment;
namespace clip = tev_geometryhelper::clipping;

// Work below this many primitives runs on the calling thread: handing it
// to the pool would cost more than it saves.
constexpr std::size_t kParallelFrom = 1U << 15;
constexpr std::size_t kRange = 1U << 13;

const Point& point_at(std::span<const Point> points, std::uint64_t i) {
    tev_helper::invariant(i < points.size(), "index out of bounds: a primitive names a point the mesh does not have");
    return points[i];
}

bool before(const Point& a, const Point& b) {
    if (a.x != b.x) return a.x < b.x;
    if (a.y != b.y) return a.y < b.y;
    return a.z < b.z;
}

// The two-point cut of a triangle, clipped when half-spaces are given.
//
// As the triangle's plane cut: edges (p0, p1), (p0, p2), (p1, p2) in this
// order, their contact points once each (approximately equal points are
// one), only a cut of exactly two points used. One thing differs: an
// edge's crossing is computed from its lower end (by x, y, z) to its
// higher, so that the two triangles sharing an edge get the same point to
// the last bit, whatever their winding; computed from either end, the two
// could differ by more units in the last place than the chaining allows,
// and a polyline would break there.
std::optional<Segment> cut_triangle(const std::array<Point, 3>& t, const HalfSpace& plane,
                                    std::span<const HalfSpace> half_spaces) {
    // Corners all strictly on one side: no edge touches the plane (the
    // edge test says so for each pair alike), and most triangles a segment
    // looks at are of that kind.
    const double v0 = plane.value(t[0]), v1 = plane.value(t[1]), v2 = plane.value(t[2]);
    if ((v0 > 0.0 && v1 > 0.0 && v2 > 0.0) || (v0 < 0.0 && v1 < 0.0 && v2 < 0.0)) return std::nullopt;
    std::array<Point, 6> found{};
    std::size_t count = 0;
    auto add = [&](const Point& p) {
        for (std::size_t i = 0; i < count; ++i) {
            if (tev_geometryhelper::triangle::same_point(found[i], p)) return;
        }
        found[count++] = p;
    };
    const std::array<std::array<std::size_t, 2>, 3> edges{{{0, 1}, {0, 2}, {1, 2}}};
    for (const auto& e : edges) {
        const Point& a = t[e[0]];
        const Point& b = t[e[1]];
        const bool flip = before(b, a);
        const auto hit = clip::segment_halfspace::intersect(flip ? Segment{b, a} : Segment{a, b}, plane);
        if (const Point* p = std::get_if<Point>(&hit)) {
            add(*p);
        } else if (std::holds_alternative<Segment>(hit)) {
            // The edge lies in the plane: both ends, in the edge's order.
            add(a);
            add(b);
        }
    }
    if (count != 2) return std::nullopt;
    const Segment s{found[0], found[1]};
    if (half_spaces.empty()) return s;
    return clip::segment_halfspace::clip(s, half_spaces);
}

// Runs `emit(i, out)` for i in [0, count), in parallel ranges when there is
// enough work, and hands the outputs to `take` in index order.
template <typename T, typename Emit, typename Take>
void ordered_pass(std::size_t count, Emit&& emit, Take&& take) {
    if (count < kParallelFrom) {
        std::vector<T> out;
        for (std::size_t i = 0; i < count; ++i) emit(i, out);
        for (const T& v : out) take(v);
        return;
    }
    const std::size_t ranges = (count + kRange - 1) / kRange;
    std::vector<std::vector<T>> per_range(ranges);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ranges, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t k = r.begin(); k != r.end(); ++k) {
            const std::size_t end = std::min(count, (k + 1) * kRange);
            for (std::size_t i = k * kRange; i < end; ++i) emit(i, per_range[k]);
        }
    });
    for (auto& list : per_range) {
        for (const T& v : list) take(v);
        list = {};
    }
}

// `among`: the triangles to cut, ascending; none: every triangle.
std::vector<Polyline> chain_cuts(const tev_geometry::TinMesh& tin, const HalfSpace& plane,
                                 std::span<const HalfSpace> half_spaces, const std::optional<Box2D>& box,
                                 std::optional<std::span<const std::uint32_t>> among = std::nullopt) {
    const std::span<const Point> points = tin.points.get();
    const auto& triangles = tin.primitives.get();
    segment_connector::SegmentConnector connector;
    ordered_pass<Segment>(
        among ? among->size() : triangles.size(),
        [&](std::size_t k, std::vector<Segment>& out) {
            const std::size_t i = among ? (*among)[k] : k;
            const auto& v = triangles[i].vertices;
            if (box && outside_box_2d(v, points, *box)) return;
            const std::array<Point, 3> t{point_at(points, v[0]), point_at(points, v[1]), point_at(points, v[2])};
            if (auto s = cut_triangle(t, plane, half_spaces)) out.push_back(*s);
        },
        [&](const Segment& s) { connector.add_segment(s.start, s.end); });
    return std::move(connector).into_polylines();
}

} // namespace plane_cuts

bool kept_by(std::span<const HalfSpace> half_spaces, const Point& p) {
    for (const HalfSpace& h : half_spaces) {
        // A NaN value compares false and keeps the point.
        if (h.value(p) > tev_geometryhelper::clipping::kOnPlane) return false;
    }
    return true;
}

bool outside_box_2d(std::span<const std::uint64_t> vertices, std::span<const Point> points, const Box2D& box) {
    bool left = true;
    bool right = true;
    bool below = true;
    bool above = true;
    for (const std::uint64_t i : vertices) {
        const Point& p = plane_cuts::point_at(points, i);
        left = left && p.x < box.min_x;
        right = right && p.x > box.max_x;
        below = below && p.y < box.min_y;
        above = above && p.y > box.max_y;
    }
    return left || right || below || above;
}

namespace {
bool point_kept(const Point& p, const HalfSpace& plane, std::span<const HalfSpace> half_spaces, double distance) {
    return std::fabs(plane.value(p)) < distance && kept_by(half_spaces, p);
}
} // namespace

std::vector<Point> section_points(const tev_geometry::BufferedPointSet& set, const HalfSpace& plane,
                                  std::span<const HalfSpace> half_spaces, double distance) {
    std::vector<Point> out;
    for (const Point& p : set.points) {
        if (point_kept(p, plane, half_spaces, distance)) out.push_back(p);
    }
    return out;
}

std::vector<Point> section_points_among(const tev_geometry::BufferedPointSet& set, const HalfSpace& plane,
                                        std::span<const HalfSpace> half_spaces, double distance,
                                        std::span<const std::uint32_t> among) {
    const auto& points = set.points;
    std::vector<Point> out;
    for (const std::uint32_t i : among) {
        if (point_kept(points[i], plane, half_spaces, distance)) out.push_back(points[i]);
    }
    return out;
}

namespace {
std::vector<Point> lines_pass(const tev_geometry::LineMesh& lines, const HalfSpace& plane,
                              std::span<const HalfSpace> half_spaces, const std::optional<Box2D>& box,
                              std::optional<std::span<const std::uint32_t>> among) {
    const std::span<const Point> points = lines.points.get();
    const auto& segments = lines.primitives.get();
    std::vector<Point> out;
    plane_cuts::ordered_pass<Point>(
        among ? among->size() : segments.size(),
        [&](std::size_t k, std::vector<Point>& found) {
            const std::size_t i = among ? (*among)[k] : k;
            const auto& v = segments[i].vertices;
            if (box && outside_box_2d(v, points, *box)) return;
            const plane_cuts::Segment s{plane_cuts::point_at(points, v[0]), plane_cuts::point_at(points, v[1])};
            const auto hit = plane_cuts::clip::segment_halfspace::intersect(s, plane);
            const Point* p = std::get_if<Point>(&hit);
            if (p != nullptr && kept_by(half_spaces, *p)) found.push_back(*p);
        },
        [&](const Point& p) { out.push_back(p); });
    return out;
}
} // namespace

std::vector<Point> section_lines(const tev_geometry::LineMesh& lines, const HalfSpace& plane,
                                 std::span<const HalfSpace> half_spaces, const std::optional<Box2D>& box) {
    return lines_pass(lines, plane, half_spaces, box, std::nullopt);
}

std::vector<Point> section_lines_among(const tev_geometry::LineMesh& lines, const HalfSpace& plane,
                                       std::span<const HalfSpace> half_spaces, const std::optional<Box2D>& box,
                                       std::span<const std::uint32_t> among) {
    return lines_pass(lines, plane, half_spaces, box, among);
}

std::vector<Polyline> section_tin_among(const tev_geometry::TinMesh& tin, const HalfSpace& plane,
                                        std::span<const HalfSpace> half_spaces, const std::optional<Box2D>& box,
                                        std::span<const std::uint32_t> among) {
    return plane_cuts::chain_cuts(tin, plane, half_spaces, box, among);
}

std::vector<Polyline> section_tin(const tev_geometry::TinMesh& tin, const HalfSpace& plane,
                                  std::span<const HalfSpace> half_spaces, const std::optional<Box2D>& box) {
    return plane_cuts::chain_cuts(tin, plane, half_spaces, box);
}

std::vector<Polyline> section_closed_mesh(const tev_geometry::TinMesh& hull, const HalfSpace& plane,
                                          std::span<const HalfSpace> half_spaces) {
    std::vector<Polyline> rings = plane_cuts::chain_cuts(hull, plane, {}, std::nullopt);
    std::vector<Polyline> out;
    for (Polyline& ring : rings) {
        Polyline clipped = tev_geometryhelper::polygon_halfspace::clip(std::move(ring), half_spaces);
        if (!clipped.empty()) out.push_back(std::move(clipped));
    }
    return out;
}

namespace closing {

bool strictly_inside(const HalfSpace& h, const Point& p) {
    const double v = h.value(p);
    return v < 0.0 && !tev_geometryhelper::clipping::on_plane(v);
}

bool inside_all(std::span<const HalfSpace> half_spaces, const Point& p) {
    return std::all_of(half_spaces.begin(), half_spaces.end(), [&](const HalfSpace& h) { return strictly_inside(h, p); });
}

// A piece of an open chain inside the region, and the half-space that cut
// each of its ends (-1: the chain's own end).
struct Piece {
    Polyline points;
    int head = -1;
    int tail = -1;
};

// The open chain cut by each half-space in turn, as the polygon clip cuts a
// ring: crossings from the earlier point to the later.
std::vector<Piece> clip_open(Polyline chain, std::span<const HalfSpace> half_spaces) {
    std::vector<Piece> current;
    current.push_back(Piece{std::move(chain), -1, -1});
    std::vector<Piece> next;
    for (std::size_t k = 0; k < half_spaces.size(); ++k) {
        const HalfSpace& h = half_spaces[k];
        next.clear();
        for (Piece& o : current) {
            Piece piece;
            bool open = false;
            for (std::size_t i = 0; i < o.points.size(); ++i) {
                const Point& p = o.points[i];
                const bool in = strictly_inside(h, p);
                if (i == 0) {
                    if (in) {
                        piece = Piece{{p}, o.head, -1};
                        open = true;
                    }
                    continue;
                }
                const Point& before = o.points[i - 1];
                const auto crossing = [&]() -> std::optional<Point> {
                    const auto hit = tev_geometryhelper::clipping::segment_halfspace::intersect({before, p}, h);
                    if (const Point* c = std::get_if<Point>(&hit)) return *c;
                    return std::nullopt;
                };
                if (in && !open) {
                    piece = Piece{{}, static_cast<int>(k), -1};
                    if (auto c = crossing()) piece.points.push_back(*c);
                    piece.points.push_back(p);
                    open = true;
                } else if (in) {
                    piece.points.push_back(p);
                } else if (open) {
                    if (auto c = crossing()) piece.points.push_back(*c);
                    piece.tail = static_cast<int>(k);
                    next.push_back(std::move(piece));
                    open = false;
                }
            }
            if (open) {
                piece.tail = o.tail;
                next.push_back(std::move(piece));
            }
        }
        std::swap(current, next);
    }
    return current;
}

} // namespace closing

std::optional<std::vector<Polyline>> section_closed_mesh_near(const tev_geometry::TinMesh& hull, const HalfSpace& plane,
                                                              std::span<const HalfSpace> half_spaces,
                                                              std::span<const std::uint32_t> among, const Point2D& a,
                                                              const Point2D& b) {
    using closing::Piece;
    // The ends first, then the height limits (c −1 the lower, +1 the upper).
    if (half_spaces.size() < 2 || half_spaces[0].c != 0.0 || half_spaces[1].c != 0.0) return std::nullopt;
    std::optional<double> z_min, z_max;
    for (std::size_t k = 2; k < half_spaces.size(); ++k) {
        if (half_spaces[k].c == -1.0) {
            z_min = half_spaces[k].d;
        } else if (half_spaces[k].c == 1.0) {
            z_max = -half_spaces[k].d;
        } else {
            return std::nullopt;
        }
    }
    std::vector<Polyline> chains = plane_cuts::chain_cuts(hull, plane, {}, std::nullopt, among);
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (const Polyline& chain : chains) {
        for (const Point& p : chain) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return std::nullopt;
            low = std::min(low, p.z);
            high = std::max(high, p.z);
        }
    }
    // The region in the plane: s along the segment in [0, length], z in
    // [z_lo, z_hi]; without a limit, one below (above) every cut point.
    const double length = std::hypot(b.x - a.x, b.y - a.y);
    const double ex = (b.x - a.x) / length, ey = (b.y - a.y) / length;
    const double z_lo = z_min ? *z_min : low - 1.0;
    const double z_hi = z_max ? *z_max : high + 1.0;
    // Whether (0, z_lo) lies inside: the crossings of the near end's line
    // below it, by every chain (all that meet that line are near).
    bool inside_at_start = false;
    for (const Polyline& chain : chains) {
        for (std::size_t i = 1; i < chain.size(); ++i) {
            const Point& p = chain[i - 1];
            const Point& q = chain[i];
            if (closing::strictly_inside(half_spaces[0], p) == closing::strictly_inside(half_spaces[0], q)) continue;
            const auto hit = tev_geometryhelper::clipping::segment_halfspace::intersect({p, q}, half_spaces[0]);
            const Point* c = std::get_if<Point>(&hit);
            if (c == nullptr) return std::nullopt;
            if (c->z < z_lo) inside_at_start = !inside_at_start;
        }
    }
    std::vector<Polyline> out;
    std::vector<Piece> pieces;
    for (Polyline& chain : chains) {
        const bool closed = chain.size() >= 3 && tev_geometryhelper::triangle::same_point(chain.front(), chain.back());
        if (closed) {
            // A ring wholly inside stays as it is (as the clip leaves it);
            // one that leaves the region is cut open where it is outside,
            // and its pieces are closed with the others.
            const auto outside = std::find_if(chain.begin(), chain.end() - 1,
                                              [&](const Point& p) { return !closing::inside_all(half_spaces, p); });
            if (outside == chain.end() - 1) {
                out.push_back(std::move(chain));
                continue;
            }
            chain.pop_back();
            std::rotate(chain.begin(), chain.begin() + (outside - chain.begin()), chain.end());
            chain.push_back(chain.front());
        }
        // A chain of a closed surface ends only where the near triangles do,
        // outside the region; one ending inside is not closed there.
        if (closing::inside_all(half_spaces, chain.front()) || closing::inside_all(half_spaces, chain.back())) {
            return std::nullopt;
        }
        for (Piece& piece : closing::clip_open(std::move(chain), half_spaces)) {
            if (piece.head < 0 || piece.tail < 0 || piece.points.size() < 2) return std::nullopt;
            pieces.push_back(std::move(piece));
        }
    }
    if (!(z_lo < z_hi) || !std::isfinite(z_lo) || !std::isfinite(z_hi) || !(length > 0.0)) {
        if (pieces.empty()) return out;
        return std::nullopt;
    }
    const double tall = z_hi - z_lo;
    const double perimeter = 2.0 * (length + tall);
    const auto along = [&](const Point& p) { return std::clamp(-half_spaces[0].value(p), 0.0, length); };
    // The region's outline counter-clockwise from (0, z_lo): bottom, the
    // far end, top, the near end.
    const auto place = [&](const Point& p, int edge) {
        const double z = std::clamp(p.z, z_lo, z_hi);
        if (edge == 0) return 2.0 * length + tall + (z_hi - z);
        if (edge == 1) return length + (z - z_lo);
        return half_spaces[static_cast<std::size_t>(edge)].c < 0.0 ? along(p) : length + tall + (length - along(p));
    };
    const std::array<double, 4> corner_at{0.0, length, length + tall, 2.0 * length + tall};
    const auto corner = [&](std::size_t k) {
        const double s = (k == 1 || k == 2) ? length : 0.0;
        return Point{a.x + s * ex, a.y + s * ey, k < 2 ? z_lo : z_hi};
    };
    if (pieces.empty()) {
        if (inside_at_start) {
            out.push_back({corner(0), corner(1), corner(2), corner(3), corner(0)});
        }
        return out;
    }
    // End 2i is piece i's head, 2i + 1 its tail; in outline order.
    const std::size_t ends = 2 * pieces.size();
    std::vector<double> at(ends);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        at[2 * i] = place(pieces[i].points.front(), pieces[i].head);
        at[2 * i + 1] = place(pieces[i].points.back(), pieces[i].tail);
    }
    std::vector<std::size_t> order(ends);
    for (std::size_t i = 0; i < ends; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return at[x] < at[y]; });
    std::vector<std::size_t> rank(ends);
    for (std::size_t j = 0; j < ends; ++j) {
        rank[order[j]] = j;
        // Two ends at one place leave the pairing open.
        if (j > 0 && !(at[order[j - 1]] < at[order[j]])) return std::nullopt;
    }
    // The outline after the j-th end (to the next) lies inside when an odd
    // number of toggles from the start's state says so.
    const auto inside_after = [&](std::size_t j) { return inside_at_start != ((j % 2) == 0); };
    std::vector<std::uint8_t> used(pieces.size(), 0);
    for (std::size_t first = 0; first < pieces.size(); ++first) {
        if (used[first] != 0) continue;
        Polyline ring;
        std::size_t piece = first;
        bool forward = true;
        while (true) {
            used[piece] = 1;
            const Polyline& pts = pieces[piece].points;
            if (forward) {
                ring.insert(ring.end(), pts.begin(), pts.end());
            } else {
                ring.insert(ring.end(), pts.rbegin(), pts.rend());
            }
            const std::size_t leave = 2 * piece + (forward ? 1 : 0);
            const std::size_t j = rank[leave];
            const bool ahead = inside_after(j);
            const std::size_t k = ahead ? (j + 1) % ends : (j + ends - 1) % ends;
            const std::size_t reach = order[k];
            // The outline's corners passed between the two ends.
            const double from = at[leave], to = at[reach];
            if (ahead) {
                const double span = to > from ? to - from : to + perimeter - from;
                for (std::size_t c = 0; c < 8; ++c) {
                    const double t = corner_at[c % 4] + (c >= 4 ? perimeter : 0.0);
                    if (t > from && t < from + span) ring.push_back(corner(c % 4));
                }
            } else {
                const double span = from > to ? from - to : from + perimeter - to;
                for (const std::size_t c : {3U, 2U, 1U, 0U, 7U, 6U, 5U, 4U}) {
                    const double t = corner_at[c % 4] - (c >= 4 ? perimeter : 0.0);
                    if (t < from && t > from - span) ring.push_back(corner(c % 4));
                }
            }
            const std::size_t next = reach / 2;
            if (next == first && reach == 2 * first) break;
            if (used[next] != 0) return std::nullopt;
            piece = next;
            forward = reach % 2 == 0;
        }
        ring.push_back(ring.front());
        out.push_back(std::move(ring));
    }
    return out;
}

namespace {

// Cells i0..i1 (outer) by j0..j1 (inner), both inclusive.
struct ElevationCells {
    std::uint64_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;
};

// The cells whose 2-D box may meet `box`, by arithmetic on the grid's steps;
// none when that arithmetic cannot be trusted (steps or origin no finite
// numbers, axes nearly parallel, a box that is no finite number), and the
// caller then takes every cell. Cell (i, j) is its first node n plus
// a·u + b·v for a, b in [0, 1], so its box meets `box` only when n lies in
// `box` moved back by those offsets (their least and most per axis). That
// box goes to grid steps through the inverse of the axes' matrix; the
// rounding of both ways is covered by a part in 10^7 of the largest world
// coordinate and a part in 10^9 of the largest step (and 10^-9 of one).
std::optional<ElevationCells> cells_near(const tev_geometry::BufferedVoxet& grid, std::uint64_t nu, std::uint64_t nv,
                                         const Box2D& box) {
    const Point& origin = grid.metadata.origin;
    const auto& u = grid.orientation.u_direction;
    const auto& v = grid.orientation.v_direction;
    const double det = u.u * v.v - v.u * u.v;
    const double su = std::hypot(u.u, u.v), sv = std::hypot(v.u, v.v);
    const double lu = static_cast<double>(grid.bounds.lower.x), lv = static_cast<double>(grid.bounds.lower.y);
    const double far_u = std::fabs(lu) + static_cast<double>(nu), far_v = std::fabs(lv) + static_cast<double>(nv);
    const double largest = std::max({std::fabs(box.min_x), std::fabs(box.min_y), std::fabs(box.max_x), std::fabs(box.max_y),
                                     std::fabs(origin.x), std::fabs(origin.y), far_u * su + far_v * sv});
    const double slack = 1e-7 * (1.0 + largest);
    const std::array<double, 4> moved{box.min_x - std::max(0.0, u.u) - std::max(0.0, v.u) - slack,
                                      box.min_y - std::max(0.0, u.v) - std::max(0.0, v.v) - slack,
                                      box.max_x - std::min(0.0, u.u) - std::min(0.0, v.u) + slack,
                                      box.max_y - std::min(0.0, u.v) - std::min(0.0, v.v) + slack};
    const bool finite = std::isfinite(det) && std::isfinite(su * sv) && std::isfinite(largest) &&
                        std::all_of(moved.begin(), moved.end(), [](double c) { return std::isfinite(c); });
    if (!finite || !(su * sv > 0.0) || !(std::fabs(det) >= 1e-4 * su * sv)) return std::nullopt;
    // Grid steps (s, t) of a world point: node (i, j) sits at s = lu + i + 0.5.
    double s_min = std::numeric_limits<double>::infinity(), s_max = -s_min, t_min = s_min, t_max = -s_min;
    for (const double x : {moved[0], moved[2]}) {
        for (const double y : {moved[1], moved[3]}) {
            const double dx = x - origin.x, dy = y - origin.y;
            const double s = (v.v * dx - v.u * dy) / det, t = (u.u * dy - u.v * dx) / det;
            s_min = std::min(s_min, s);
            s_max = std::max(s_max, s);
            t_min = std::min(t_min, t);
            t_max = std::max(t_max, t);
        }
    }
    const double ds = 1e-9 * (1.0 + std::fabs(s_min) + std::fabs(s_max) + far_u);
    const double dt = 1e-9 * (1.0 + std::fabs(t_min) + std::fabs(t_max) + far_v);
    const double i_lo = std::ceil(s_min - lu - 0.5 - ds), i_hi = std::floor(s_max - lu - 0.5 + ds);
    const double j_lo = std::ceil(t_min - lv - 0.5 - dt), j_hi = std::floor(t_max - lv - 0.5 + dt);
    const double last_i = static_cast<double>(nu - 2), last_j = static_cast<double>(nv - 2);
    if (!(i_hi >= 0.0) || !(j_hi >= 0.0) || !(i_lo <= last_i) || !(j_lo <= last_j) || i_lo > i_hi || j_lo > j_hi) {
        return ElevationCells{1, 0, 1, 0};
    }
    return ElevationCells{static_cast<std::uint64_t>(std::max(i_lo, 0.0)), static_cast<std::uint64_t>(std::min(i_hi, last_i)),
                          static_cast<std::uint64_t>(std::max(j_lo, 0.0)), static_cast<std::uint64_t>(std::min(j_hi, last_j))};
}

tev_helper::Result<std::vector<Polyline>> elevation_pass(const tev_geometry::BufferedVoxet& grid, const HalfSpace& plane,
                                                         std::span<const HalfSpace> half_spaces,
                                                         const std::optional<Box2D>& box, bool near_only) {
    if (!grid.elevation) return std::vector<Polyline>{};
    const auto& heights = *grid.elevation;
    const auto extents = grid.bounds.extents();
    std::uint64_t count = 0;
    if (!extents || __builtin_mul_overflow((*extents)[0], (*extents)[1], &count) || count != heights.values.size() ||
        heights.missing.size() < heights.values.size()) {
        return tev_helper::fail("Invalid Elevation Grid in intersections.");
    }
    const std::uint64_t nu = (*extents)[0];
    const std::uint64_t nv = (*extents)[1];
    segment_connector::SegmentConnector connector;
    if (nu < 2 || nv < 2) return std::move(connector).into_polylines();

    const Point& origin = grid.metadata.origin;
    const auto& u = grid.orientation.u_direction;
    const auto& v = grid.orientation.v_direction;
    const auto lower = grid.bounds.lower;
    // Sample (i, j) at the centre of its cell, where the grid's TIN puts
    // it; none without a height.
    auto node = [&](std::uint64_t i, std::uint64_t j) -> std::optional<Point> {
        const std::uint64_t n = i + nu * j;
        if (heights.missing.get(n)) return std::nullopt;
        const auto ii = static_cast<double>(lower.x + static_cast<std::int64_t>(i)) + 0.5;
        const auto jj = static_cast<double>(lower.y + static_cast<std::int64_t>(j)) + 0.5;
        return Point{(origin.x + ii * u.u) + jj * v.u, (origin.y + ii * u.v) + jj * v.v, heights.values[n]};
    };
    const std::optional<ElevationCells> near = near_only && box ? cells_near(grid, nu, nv, *box) : std::nullopt;
    const ElevationCells cells = near ? *near : ElevationCells{0, nu - 2, 0, nv - 2};
    if (cells.i0 > cells.i1 || cells.j0 > cells.j1) return std::move(connector).into_polylines();
    const std::uint64_t width = cells.j1 - cells.j0 + 1;
    plane_cuts::ordered_pass<plane_cuts::Segment>(
        static_cast<std::size_t>((cells.i1 - cells.i0 + 1) * width),
        [&](std::size_t cell, std::vector<plane_cuts::Segment>& out) {
            const std::uint64_t i = cells.i0 + cell / width;
            const std::uint64_t j = cells.j0 + cell % width;
            // a = (i, j), b = (i, j + 1), c = (i + 1, j), d = (i + 1, j + 1)
            const std::array<std::optional<Point>, 4> q{node(i, j), node(i, j + 1), node(i + 1, j),
                                                        node(i + 1, j + 1)};
            std::array<Point, 4> present{};
            std::size_t k = 0;
            for (const auto& p : q) {
                if (p) present[k++] = *p;
            }
            if (k < 3) return;
            if (box) {
                const std::array<std::uint64_t, 4> idx{0, 1, 2, 3};
                if (outside_box_2d(std::span(idx).first(k), present, *box)) return;
            }
            auto add = [&](const Point& p0, const Point& p1, const Point& p2) {
                if (auto s = plane_cuts::cut_triangle({p0, p1, p2}, plane, half_spaces)) out.push_back(*s);
            };
            if (k == 3) {
                add(present[0], present[1], present[2]);
            } else if (tev_geometry::quad_split_along_p1_p2(present[0], present[1], present[2], present[3])) {
                add(present[0], present[1], present[2]);
                add(present[1], present[3], present[2]);
            } else {
                add(present[0], present[1], present[3]);
                add(present[0], present[3], present[2]);
            }
        },
        [&](const plane_cuts::Segment& s) { connector.add_segment(s.start, s.end); });
    return std::move(connector).into_polylines();
}

} // namespace

tev_helper::Result<std::vector<Polyline>> section_elevation_grid(const tev_geometry::BufferedVoxet& grid,
                                                                 const HalfSpace& plane,
                                                                 std::span<const HalfSpace> half_spaces,
                                                                 const std::optional<Box2D>& box) {
    return elevation_pass(grid, plane, half_spaces, box, false);
}

tev_helper::Result<std::vector<Polyline>> section_elevation_grid_near(const tev_geometry::BufferedVoxet& grid,
                                                                      const HalfSpace& plane,
                                                                      std::span<const HalfSpace> half_spaces,
                                                                      const Box2D& box) {
    return elevation_pass(grid, plane, half_spaces, box, true);
}

} // namespace tev_intersection::sections::general
