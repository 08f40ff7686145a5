/*
 * Turns plan points into station and height by finding the segment of the position line that
 * carries each point and adding the distance from its start to the running length there. The
 * direct test comes first, and the nearest point of the line is used only when no segment passes
 * it. Both public projections share project_points and differ only in whether a segment grid may
 * replace the walk. Throughout, lengths[k] must be the running length at vertex k.
 */
#include "tev_writers/profile/paper_coordinates.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <cmath>
#include <compare>
#include <string>

#include "tev_geometry/primitive_based/cumulative_lengths.hpp"
#include "tev_geometryhelper/segment_grid.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/number_text.hpp"

namespace tev_writers::profile {
namespace paper_coordinates {

constexpr const char* kTarget = "tev_writers::profile";

// −1 for negative values including −0.0, +1 otherwise.
double sign_of(double v) { return std::signbit(v) ? -1.0 : 1.0; }

// Compares the two products of the cross product of d and e. With e = (10, 0) and d = (5, 0.00001)
// they are 0.0001 and 0, which passes as the difference is below 2^-13, about 0.000122; a dy of
// 0.00002 gives 0.0002 and fails.
bool collinear(double dx, double dy, double ex, double ey) {
    const double lhs = dy * ex;
    const double rhs = dx * ey;
    if (lhs == rhs) return true;
    // Without this, one infinite product would pass below, because the difference and the scaled
    // bound would both be infinite.
    if (!std::isfinite(lhs) || !std::isfinite(rhs)) return false;
    const double diff = std::abs(lhs - rhs);
    return diff <= 0x1p-13 || diff <= std::max(std::abs(lhs), std::abs(rhs)) * 0x1p-52;
}

// Tests that d runs from 0 to e in the direction of e: for e = -10, d = -4 becomes 4 and passes, d
// = 3 becomes -3 and fails. The floor of 2^-26 leaves a little room when e is zero or tiny.
bool within(double d, double e) {
    const double v = sign_of(e) * d;
    return v >= 0.0 && v <= std::max(std::abs(e), 0x1p-26);
}

std::string point2_text(double x, double y) {
    std::string s = "Point2 [";
    tev_helper::append_number(s, x, tev_helper::kDiagnosticNumber);
    s += ", ";
    tev_helper::append_number(s, y, tev_helper::kDiagnosticNumber);
    s += "]";
    return s;
}

} // namespace paper_coordinates

std::vector<double> cumulative_lengths(std::span<const Point> vertices) {
    // The leading 0.0 belongs to the first vertex: (0,0), (3,4), (3,10) give 0, 5, 11.
    std::vector<double> out{0.0};
    tev_geometry::primitive_based::append_cumulative_lengths(out, 0.0, std::nullopt, vertices);
    return out;
}

LineCandidate segment_candidate(Point2 p, Point2 a, Point2 b, std::size_t index) {
    const auto near = tev_geometryhelper::segment_grid::nearest_on_segment(p, a, b, index);
    return {a, b, index, near.distance, near.closest};
}

LineCandidate closest_on_position_line(Point2 p, std::span<const Point2> rest, LineCandidate best) {
    Point2 a = best.end;
    std::size_t index = best.index;
    for (const Point2& b : rest) {
        auto c = segment_candidate(p, a, b, ++index);
        // A positive NaN orders after every number here, so it cannot displace a real distance.
        if (std::strong_order(c.distance, best.distance) == std::strong_ordering::less) best = c;
        a = b;
    }
    return best;
}

namespace paper_coordinates {

using tev_geometryhelper::segment_grid::SegmentGrid;

bool passes(const Point& p, Point2 a, Point2 b) {
    const double dx = p.x - a.x, dy = p.y - a.y, ex = b.x - a.x, ey = b.y - a.y;
    // Collinearity alone would also accept points beyond the segment's ends; the two range tests
    // cut those off.
    return collinear(dx, dy, ex, ey) && within(dx, ex) && within(dy, ey);
}

double direct_station(const Point& p, Point2 a, double length_before) {
    const double dx = p.x - a.x, dy = p.y - a.y;
    return std::sqrt(dx * dx + dy * dy) + length_before;
}

// The first segment that passes the direct test among those the grid
// lists near the point: the grid lists every segment that can pass.
std::optional<std::size_t> first_passing(const SegmentGrid& grid, const Point& p, std::span<const Point2> line) {
    std::optional<std::size_t> best;
    for (const std::uint32_t k : grid.segments_near({p.x, p.y})) {
        // Keeping the smallest index makes the result independent of the order in which the grid
        // lists its segments.
        if ((!best || k < *best) && passes(p, line[k], line[k + 1])) best = k;
    }
    return best;
}

// Example: the line (0,0), (10,0), (10,5) has lengths 0, 10, 15. The point (10,2,7) fails on
// segment 0 (products 20 and 0), passes on segment 1, and becomes (2 + 10, 7, 0).
tev_helper::Result<void> project_points(std::span<Point> points, std::span<const Point2> position_line,
                                        std::span<const double> lengths, HeightRange* heights, bool allow_grid) {
    if (points.empty()) return {};
    if (position_line.size() < 2 || lengths.empty())
        return tev_helper::fail("Expect the position line to contain at least one point");
    // Keeps line[k + 1] and lengths[k] both in range; the total length at the last vertex is not
    // needed.
    const std::size_t segments = std::min(position_line.size() - 1, lengths.size());
    std::optional<SegmentGrid> grid;
    if (allow_grid && segments >= 16 && points.size() >= 16) {
        grid.emplace(position_line, segments);
        if (!grid->usable()) grid.reset();
    }
    for (Point& p : points) {
        double station = 0.0;
        bool placed = false;
        // A point with a NaN or infinite coordinate takes the full walk even when a grid exists.
        const bool finite = std::isfinite(p.x) && std::isfinite(p.y);
        if (grid && finite) {
            if (auto k = first_passing(*grid, p, position_line)) {
                station = direct_station(p, position_line[*k], lengths[*k]);
                placed = true;
            }
        } else {
            for (std::size_t k = 0; k < segments && !placed; ++k) {
                if (passes(p, position_line[k], position_line[k + 1])) {
                    station = direct_station(p, position_line[k], lengths[k]);
                    placed = true;
                }
            }
        }
        if (!placed) {
            const Point2 p2{p.x, p.y};
            TEV_INFO(kTarget, "not on the position line", tev_helper::log::field("point", point2_text(p.x, p.y)));
            LineCandidate best;
            if (grid && finite) {
                const auto near = grid->nearest(p2);
                best = {position_line[near.index], position_line[near.index + 1], near.index, near.distance,
                        near.closest};
            } else {
                // Segment 0 is the starting candidate and ends at vertex 1, so the walk goes on
                // from vertex 2. With a single segment the rest is empty.
                best = closest_on_position_line(p2, position_line.subspan(2, segments - 1),
                                                segment_candidate(p2, position_line[0], position_line[1], 0));
            }
            const double seg_len = std::hypot(best.end.x - best.start.x, best.end.y - best.start.y);
            // Written as a negation so that a NaN distance is refused too. A 1000 long segment
            // allows less than 0.001; a zero-length one allows nothing, not even distance 0.
            if (!(best.distance < seg_len / 1'000'000.0))
                return tev_helper::fail("Point " + point2_text(p.x, p.y) + " is not part of the profile");
            // Measured to the closest point on the line, so the small sideways offset does not
            // enter the station.
            station = std::hypot(best.closest.x - best.start.x, best.closest.y - best.start.y) + lengths[best.index];
        }
        if (heights) {
            heights->first = std::min(heights->first, p.z);
            heights->second = std::max(heights->second, p.z);
        }
        // Overwrites the plan position, so the same points must not be projected a second time.
        p = Point{station, p.z, 0.0};
    }
    return {};
}

} // namespace paper_coordinates

tev_helper::Result<void> project_onto_position_line(std::span<Point> points, std::span<const Point2> position_line,
                                                    std::span<const double> lengths, HeightRange* heights) {
    return paper_coordinates::project_points(points, position_line, lengths, heights, true);
}

tev_helper::Result<void> project_onto_position_line_by_scan(std::span<Point> points,
                                                            std::span<const Point2> position_line,
                                                            std::span<const double> lengths, HeightRange* heights) {
    return paper_coordinates::project_points(points, position_line, lengths, heights, false);
}

} // namespace tev_writers::profile
