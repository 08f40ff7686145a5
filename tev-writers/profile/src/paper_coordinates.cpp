#include "tev_writers/profile/paper_coordinates.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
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

namespace paper_coordinates {

bool passes(const Point& p, Point2 a, Point2 b) {
    const double dx = p.x - a.x, dy = p.y - a.y, ex = b.x - a.x, ey = b.y - a.y;
    return collinear(dx, dy, ex, ey) && within(dx, ex) && within(dy, ey);
}

double direct_station(const Point& p, Point2 a, double length_before) {
    const double dx = p.x - a.x, dy = p.y - a.y;
    return std::sqrt(dx * dx + dy * dy) + length_before;
}

bool before(const LineCandidate& a, const LineCandidate& b) {
    const auto o = std::strong_order(a.distance, b.distance);
    return o == std::strong_ordering::less || (o == std::strong_ordering::equal && a.index < b.index);
}

// A uniform grid over the boxes of the segments (widened by more than the
// direct test's slack), so that a point meets only the segments near it.
// It answers exactly what the walk over all segments answers: the first
// segment that passes the direct test, and the nearest segment, the
// earliest on equal distances. Lines with coordinates that are not finite
// numbers, and lines whose boxes would fill too many cells, are walked.
class SegmentGrid {
public:
    SegmentGrid(std::span<const Point2> line, std::size_t segments) : line_(line), segments_(segments) {
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (std::size_t i = 0; i <= segments; ++i) {
            if (!std::isfinite(line[i].x) || !std::isfinite(line[i].y)) return;
            x0 = std::min(x0, line[i].x), y0 = std::min(y0, line[i].y);
            x1 = std::max(x1, line[i].x), y1 = std::max(y1, line[i].y);
        }
        const double extent = std::max({x1 - x0, y1 - y0, 1e-3});
        const double magnitude = std::max({std::abs(x0), std::abs(x1), std::abs(y0), std::abs(y1)});
        // Far more than the direct test's slack and the rounding of the
        // coordinates.
        slack_ = std::max({1e-6, extent * 1e-9, magnitude * 1e-12});
        x0_ = x0 - 2 * slack_, y0_ = y0 - 2 * slack_;
        const double w = x1 - x0 + 4 * slack_, h = y1 - y0 + 4 * slack_;
        const double side = std::sqrt(w * h / static_cast<double>(segments));
        const auto n = static_cast<double>(segments);
        cell_ = std::max({side, w / n, h / n, 1e-300});
        nx_ = static_cast<std::int64_t>(w / cell_) + 1;
        ny_ = static_cast<std::int64_t>(h / cell_) + 1;
        if (!std::isfinite(cell_) || nx_ * ny_ > 4 * static_cast<std::int64_t>(segments) + 64) return;
        // Two passes: count, then fill one flat list (no list per cell).
        std::vector<std::uint32_t> counts(static_cast<std::size_t>(nx_ * ny_) + 1, 0);
        std::size_t total = 0;
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t k = 0; k < segments; ++k) {
                const auto [cx0, cy0, cx1, cy1] = cells_of(k);
                if (pass == 0) {
                    total += static_cast<std::size_t>((cx1 - cx0 + 1) * (cy1 - cy0 + 1));
                    if (total > 16 * segments + 1024) return;
                }
                for (std::int64_t cy = cy0; cy <= cy1; ++cy) {
                    for (std::int64_t cx = cx0; cx <= cx1; ++cx) {
                        const auto c = static_cast<std::size_t>(cy * nx_ + cx);
                        if (pass == 0) {
                            ++counts[c + 1];
                        } else {
                            entries_[fill_[c]++] = static_cast<std::uint32_t>(k);
                        }
                    }
                }
            }
            if (pass == 0) {
                for (std::size_t c = 1; c < counts.size(); ++c) counts[c] += counts[c - 1];
                starts_ = counts;
                fill_ = std::vector<std::uint32_t>(counts.begin(), counts.end() - 1);
                entries_.resize(total);
            }
        }
        seen_.assign(segments, 0);
        usable_ = segments < (1u << 31);
    }

    [[nodiscard]] bool usable() const { return usable_; }

    // The first passing segment, or none.
    std::optional<std::size_t> first_passing(const Point& p) const {
        const auto cx = cell_x(p.x), cy = cell_y(p.y);
        if (cx < 0 || cy < 0 || cx >= nx_ || cy >= ny_) return std::nullopt;
        const auto c = static_cast<std::size_t>(cy * nx_ + cx);
        std::optional<std::size_t> best;
        for (std::uint32_t i = starts_[c]; i < starts_[c + 1]; ++i) {
            const std::size_t k = entries_[i];
            if ((!best || k < *best) && passes(p, line_[k], line_[k + 1])) best = k;
        }
        return best;
    }

    // The nearest segment, by rings of cells around the point's cell until
    // no unseen segment can be as near.
    LineCandidate nearest(Point2 p) {
        if (++stamp_ == 0) {
            std::fill(seen_.begin(), seen_.end(), 0);
            stamp_ = 1;
        }
        const std::int64_t pcx = cell_x(p.x), pcy = cell_y(p.y);
        std::optional<LineCandidate> best;
        // The first ring that reaches the grid.
        const std::int64_t r0 = std::max({std::int64_t{0}, -pcx, pcx - (nx_ - 1), -pcy, pcy - (ny_ - 1)});
        for (std::int64_t r = r0;; ++r) {
            const std::int64_t xa = pcx - r, xb = pcx + r, ya = pcy - r, yb = pcy + r;
            for (std::int64_t cy = std::max<std::int64_t>(ya, 0); cy <= std::min(yb, ny_ - 1); ++cy) {
                const bool edge_row = cy == ya || cy == yb;
                for (std::int64_t cx = std::max<std::int64_t>(xa, 0); cx <= std::min(xb, nx_ - 1);
                     cx += (edge_row || cx == xb) ? 1 : std::max<std::int64_t>(xb - cx, 1)) {
                    const auto c = static_cast<std::size_t>(cy * nx_ + cx);
                    for (std::uint32_t i = starts_[c]; i < starts_[c + 1]; ++i) {
                        const std::size_t k = entries_[i];
                        if (seen_[k] == stamp_) continue;
                        seen_[k] = stamp_;
                        auto cand = segment_candidate(p, line_[k], line_[k + 1], k);
                        if (!best || before(cand, *best)) best = cand;
                    }
                }
            }
            if (xa <= 0 && ya <= 0 && xb >= nx_ - 1 && yb >= ny_ - 1) break;  // every cell seen
            if (best) {
                // Every unseen segment lies wholly outside this block of cells.
                const double left = x0_ + static_cast<double>(xa) * cell_, right = x0_ + static_cast<double>(xb + 1) * cell_;
                const double low = y0_ + static_cast<double>(ya) * cell_, high = y0_ + static_cast<double>(yb + 1) * cell_;
                const double gap = std::min({p.x - left, right - p.x, p.y - low, high - p.y});
                if (gap - slack_ > best->distance) break;
            }
        }
        return *best;
    }

private:
    std::int64_t cell_x(double x) const {
        return static_cast<std::int64_t>(std::floor(std::clamp((x - x0_) / cell_, -1e15, 1e15)));
    }
    std::int64_t cell_y(double y) const {
        return static_cast<std::int64_t>(std::floor(std::clamp((y - y0_) / cell_, -1e15, 1e15)));
    }
    std::array<std::int64_t, 4> cells_of(std::size_t k) const {
        const Point2 a = line_[k], b = line_[k + 1];
        const auto clampx = [&](std::int64_t v) { return std::clamp<std::int64_t>(v, 0, nx_ - 1); };
        const auto clampy = [&](std::int64_t v) { return std::clamp<std::int64_t>(v, 0, ny_ - 1); };
        return {clampx(cell_x(std::min(a.x, b.x) - slack_)), clampy(cell_y(std::min(a.y, b.y) - slack_)),
                clampx(cell_x(std::max(a.x, b.x) + slack_)), clampy(cell_y(std::max(a.y, b.y) + slack_))};
    }

    std::span<const Point2> line_;
    std::size_t segments_ = 0;
    double x0_ = 0, y0_ = 0, cell_ = 1, slack_ = 0;
    std::int64_t nx_ = 0, ny_ = 0;
    std::vector<std::uint32_t> starts_, fill_, entries_, seen_;
    std::uint32_t stamp_ = 0;
    bool usable_ = false;
};

tev_helper::Result<void> project_points(std::span<Point> points, std::span<const Point2> position_line,
                                        std::span<const double> lengths, HeightRange* heights, bool allow_grid) {
    if (points.empty()) return {};
    if (position_line.size() < 2 || lengths.empty())
        return tev_helper::fail("Expect the position line to contain at least one point");
    const std::size_t segments = std::min(position_line.size() - 1, lengths.size());
    std::optional<SegmentGrid> grid;
    if (allow_grid && segments >= 16 && points.size() >= 16) {
        grid.emplace(position_line, segments);
        if (!grid->usable()) grid.reset();
    }
    for (Point& p : points) {
        double station = 0.0;
        bool placed = false;
        const bool finite = std::isfinite(p.x) && std::isfinite(p.y);
        if (grid && finite) {
            if (auto k = grid->first_passing(p)) {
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
            const LineCandidate best =
                grid && finite ? grid->nearest(p2)
                               : closest_on_position_line(p2, position_line.subspan(2, segments - 1),
                                                          segment_candidate(p2, position_line[0], position_line[1], 0));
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
