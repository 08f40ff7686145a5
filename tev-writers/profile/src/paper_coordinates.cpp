#include "tev_writers/profile/paper_coordinates.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <string>

#include "tev_geometry/primitive_based/cumulative_lengths.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/number_text.hpp"

namespace tev_writers::profile {
namespace paper_coordinates {

constexpr const char* kTarget = "tev_writers::profile";

// −1 for negative values including −0.0, +1 otherwise.
double sign_of(double v) { return std::signbit(v) ? -1.0 : 1.0; }

bool collinear(double dx, double dy, double ex, double ey) {
    const double lhs = dy * ex;
    const double rhs = dx * ey;
    if (lhs == rhs) return true;
    if (!std::isfinite(lhs) || !std::isfinite(rhs)) return false;
    const double diff = std::abs(lhs - rhs);
    return diff <= 0x1p-13 || diff <= std::max(std::abs(lhs), std::abs(rhs)) * 0x1p-52;
}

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
    std::vector<double> out{0.0};
    tev_geometry::primitive_based::append_cumulative_lengths(out, 0.0, std::nullopt, vertices);
    return out;
}

LineCandidate segment_candidate(Point2 p, Point2 a, Point2 b, std::size_t index) {
    Point2 closest = a;
    const double ex = b.x - a.x, ey = b.y - a.y;
    if (ex != 0.0 || ey != 0.0) {
        const double t = std::clamp(((p.x - a.x) * ex + (p.y - a.y) * ey) / (ex * ex + ey * ey), 0.0, 1.0);
        closest = {a.x + t * ex, a.y + t * ey};
    }
    return {a, b, index, std::hypot(p.x - closest.x, p.y - closest.y), closest};
}

LineCandidate closest_on_position_line(Point2 p, std::span<const Point2> rest, LineCandidate best) {
    Point2 a = best.end;
    std::size_t index = best.index;
    for (const Point2& b : rest) {
        auto c = segment_candidate(p, a, b, ++index);
        if (std::strong_order(c.distance, best.distance) == std::strong_ordering::less) best = c;
        a = b;
    }
    return best;
}

tev_helper::Result<void> project_onto_position_line(std::span<Point> points, std::span<const Point2> position_line,
                                                    std::span<const double> lengths, HeightRange* heights) {
    using namespace paper_coordinates;
    if (points.empty()) return {};
    if (position_line.size() < 2 || lengths.empty())
        return tev_helper::fail("Expect the position line to contain at least one point");
    const std::size_t segments = std::min(position_line.size() - 1, lengths.size());
    for (Point& p : points) {
        double station = 0.0;
        bool placed = false;
        for (std::size_t k = 0; k < segments && !placed; ++k) {
            const Point2 a = position_line[k], b = position_line[k + 1];
            const double dx = p.x - a.x, dy = p.y - a.y, ex = b.x - a.x, ey = b.y - a.y;
            if (collinear(dx, dy, ex, ey) && within(dx, ex) && within(dy, ey)) {
                station = std::sqrt(dx * dx + dy * dy) + lengths[k];
                placed = true;
            }
        }
        if (!placed) {
            const Point2 p2{p.x, p.y};
            TEV_INFO(kTarget, "not on the position line", tev_helper::log::field("point", point2_text(p.x, p.y)));
            auto best = closest_on_position_line(
                p2, position_line.subspan(2, segments - 1), segment_candidate(p2, position_line[0], position_line[1], 0));
            const double seg_len = std::hypot(best.end.x - best.start.x, best.end.y - best.start.y);
            if (!(best.distance < seg_len / 1'000'000.0))
                return tev_helper::fail("Point " + point2_text(p.x, p.y) + " is not part of the profile");
            station = std::hypot(best.closest.x - best.start.x, best.closest.y - best.start.y) + lengths[best.index];
        }
        if (heights) {
            heights->first = std::min(heights->first, p.z);
            heights->second = std::max(heights->second, p.z);
        }
        p = Point{station, p.z, 0.0};
    }
    return {};
}

} // namespace tev_writers::profile
