/*
 * Finds the segment of a polyline nearest to a point without measuring all of them. The
 * constructor lays a uniform grid over the line and stores, per cell, the segments whose padded
 * box touches it, in one flat list indexed by starts_. segments_near returns the list of one cell,
 * while nearest searches rings of cells outwards until nothing unseen can be closer. Input the
 * grid does not suit leaves usable_ false.
 */
#include "tev_geometryhelper/segment_grid.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <optional>

namespace tev_geometryhelper::segment_grid {

namespace {

// Nearer, or as near and earlier; distances in the total order of doubles.
bool nearer_segment(const SegmentNearest& a, const SegmentNearest& b) {
    const auto o = std::strong_order(a.distance, b.distance);
    return o == std::strong_ordering::less || (o == std::strong_ordering::equal && a.index < b.index);
}

} // namespace

// Projects p on the line through a and b and clamps the result to the segment. For p = (3,4), a =
// (0,0) and b = (2,0), t is 6/4, clamped to 1, so the closest point is b. Equal ends skip the
// projection and a is the closest point.
SegmentNearest nearest_on_segment(Point2 p, Point2 a, Point2 b, std::size_t index) {
    Point2 closest = a;
    const double ex = b.x - a.x, ey = b.y - a.y;
    if (ex != 0.0 || ey != 0.0) {
        const double length2 = ex * ex + ey * ey;
        double t = 0.0;
        if (length2 >= std::numeric_limits<double>::min()) {
            t = ((p.x - a.x) * ex + (p.y - a.y) * ey) / length2;
        } else {
            // A segment shorter than about 1e-154 squares to nothing, and
            // 0 / 0 made every distance to it NaN, which the grid's order
            // put before every number. Measured in units of its longer
            // extent, the denominator cannot vanish.
            const double s = std::max(std::abs(ex), std::abs(ey));
            // With an extent of (3e-170, 4e-170) s is 4e-170, and the scaled extent is (0.75, 1).
            // For p at b both numerator and denominator come to 6.25e-170, so t is 1 as it should
            // be.
            const double ux = ex / s, uy = ey / s;
            t = ((p.x - a.x) * ux + (p.y - a.y) * uy) / (s * (ux * ux + uy * uy));
        }
        t = std::clamp(t, 0.0, 1.0);
        closest = {a.x + t * ex, a.y + t * ey};
    }
    return {index, std::hypot(p.x - closest.x, p.y - closest.y), closest};
}

bool within_coordinate_limit(Point2 p) { return std::abs(p.x) <= kCoordinateLimit && std::abs(p.y) <= kCoordinateLimit; }

SegmentGrid::SegmentGrid(std::span<const Point2> line, std::size_t segments) : line_(line) {
    // Segment k joins points k and k + 1, so one more point than segments is needed. The upper
    // limit lets every segment index fit the 32-bit entries.
    if (segments == 0 || segments >= (std::size_t{1} << 31) || line.size() < segments + 1) return;
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (std::size_t i = 0; i <= segments; ++i) {
        if (!within_coordinate_limit(line[i])) return;  // NaN fails as well
        x0 = std::min(x0, line[i].x), y0 = std::min(y0, line[i].y);
        x1 = std::max(x1, line[i].x), y1 = std::max(y1, line[i].y);
    }
    const double extent = std::max({x1 - x0, y1 - y0, 1e-3});
    const double magnitude = std::max({std::abs(x0), std::abs(x1), std::abs(y0), std::abs(y1)});
    // The padding grows with the size and position of the line, since rounding in the cell
    // arithmetic does too. It widens the grid, each segment's box and the stop test in nearest.
    slack_ = std::max({1e-6, extent * 1e-9, magnitude * 1e-12});
    x0_ = x0 - 2 * slack_, y0_ = y0 - 2 * slack_;
    const double w = x1 - x0 + 4 * slack_, h = y1 - y0 + 4 * slack_;
    const auto n = static_cast<double>(segments);
    const double side = std::sqrt(w * h / n);
    // The square root aims at about one cell per segment. The w / n and h / n bounds matter for
    // thin lines: 100 segments over a width of 100 and almost no height would otherwise get tiny
    // cells, but this way get about a hundred columns and one row.
    cell_ = std::max({side, w / n, h / n, 1e-300});
    if (!std::isfinite(cell_)) return;
    nx_ = static_cast<std::int64_t>(w / cell_) + 1;
    ny_ = static_cast<std::int64_t>(h / cell_) + 1;
    if (nx_ * ny_ > 4 * static_cast<std::int64_t>(segments) + 64) return;
    // Two passes: count, then fill one flat list (no list per cell).
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(nx_ * ny_) + 1, 0);
    std::vector<std::uint32_t> fill;
    std::size_t total = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t k = 0; k < segments; ++k) {
            const CellBox c = cells_of(k);
            if (pass == 0) {
                total += static_cast<std::size_t>((c.x1 - c.x0 + 1) * (c.y1 - c.y0 + 1));
                // Segments that cross many cells would fill the list out of proportion, so the
                // build stops with usable_ still false.
                if (total > 16 * segments + 1024) return;
            }
            for (std::int64_t cy = c.y0; cy <= c.y1; ++cy) {
                for (std::int64_t cx = c.x0; cx <= c.x1; ++cx) {
                    const auto cell = static_cast<std::size_t>(cy * nx_ + cx);
                    if (pass == 0) {
                        // Counting one slot ahead makes the running sum yield start offsets: cells
                        // holding 2, 0 and 3 entries give 0, 2, 0, 3 and then 0, 2, 2, 5. Cell c
                        // then occupies starts_[c] up to starts_[c + 1].
                        ++counts[cell + 1];
                    } else {
                        entries_[fill[cell]++] = static_cast<std::uint32_t>(k);
                    }
                }
            }
        }
        if (pass == 0) {
            for (std::size_t c = 1; c < counts.size(); ++c) counts[c] += counts[c - 1];
            starts_ = counts;
            // The write positions advance during the second pass, so they are a copy and starts_
            // keeps the offsets.
            fill.assign(counts.begin(), counts.end() - 1);
            entries_.resize(total);
        }
    }
    seen_.assign(segments, 0);
    usable_ = true;
}

// The segments listed share the cell of p, which does not make one of them the nearest. A point
// outside the grid gets an empty list.
std::span<const std::uint32_t> SegmentGrid::segments_near(Point2 p) const {
    if (!usable_) return {};
    const auto cx = cell_x(p.x), cy = cell_y(p.y);
    if (cx < 0 || cy < 0 || cx >= nx_ || cy >= ny_) return {};
    const auto c = static_cast<std::size_t>(cy * nx_ + cx);
    return std::span<const std::uint32_t>(entries_).subspan(starts_[c], starts_[c + 1] - starts_[c]);
}

// Needs a usable grid. Each call changes stamp_ and seen_, so calls on one object must not
// overlap.
SegmentNearest SegmentGrid::nearest(Point2 p) {
    // A mark equal to the current stamp means "measured in this call", which spares clearing seen_
    // each time. When the counter wraps to 0, old marks could match again, so they are wiped and
    // counting resumes at 1.
    if (++stamp_ == 0) {
        std::fill(seen_.begin(), seen_.end(), 0);
        stamp_ = 1;
    }
    const std::int64_t pcx = cell_x(p.x), pcy = cell_y(p.y);
    std::optional<SegmentNearest> best;
    // The first ring that reaches the grid.
    const std::int64_t r0 = std::max({std::int64_t{0}, -pcx, pcx - (nx_ - 1), -pcy, pcy - (ny_ - 1)});
    for (std::int64_t r = r0;; ++r) {
        const std::int64_t xa = pcx - r, xb = pcx + r, ya = pcy - r, yb = pcy + r;
        for (std::int64_t cy = std::max<std::int64_t>(ya, 0); cy <= std::min(yb, ny_ - 1); ++cy) {
            const bool edge_row = cy == ya || cy == yb;
            // Inside rows only the two ends belong to the ring.
            for (std::int64_t cx = std::max<std::int64_t>(xa, 0); cx <= std::min(xb, nx_ - 1);
                 cx += (edge_row || cx == xb) ? 1 : std::max<std::int64_t>(xb - cx, 1)) {
                const auto c = static_cast<std::size_t>(cy * nx_ + cx);
                for (std::uint32_t i = starts_[c]; i < starts_[c + 1]; ++i) {
                    const std::size_t k = entries_[i];
                    // A segment is listed in every cell its box touches but needs measuring only
                    // once.
                    if (seen_[k] == stamp_) continue;
                    seen_[k] = stamp_;
                    const SegmentNearest cand = nearest_on_segment(p, line_[k], line_[k + 1], k);
                    if (!best || nearer_segment(cand, *best)) best = cand;
                }
            }
        }
        if (xa <= 0 && ya <= 0 && xb >= nx_ - 1 && yb >= ny_ - 1) break;  // every cell seen
        if (best) {
            // Every unseen segment lies wholly outside this block of cells.
            const double left = x0_ + static_cast<double>(xa) * cell_, right = x0_ + static_cast<double>(xb + 1) * cell_;
            const double low = y0_ + static_cast<double>(ya) * cell_, high = y0_ + static_cast<double>(yb + 1) * cell_;
            // This is the distance from p to the nearest side of the searched block. With p in the
            // middle of a cell of size 1, ring 1 gives 1.5, so a best distance of 1.2 ends the
            // search. The strict test below goes on at equality, where an earlier segment could
            // still tie.
            const double gap = std::min({p.x - left, right - p.x, p.y - low, high - p.y});
            if (gap - slack_ > best->distance) break;
        }
    }
    // best is set here: cells_of puts every segment in at least one cell, and the loop ends
    // without a candidate only after visiting all cells.
    return *best;
}

std::int64_t SegmentGrid::cell_x(double x) const {
    // Clamping before the cast keeps far-off coordinates within the integer range, with room left
    // for adding ring numbers.
    return static_cast<std::int64_t>(std::floor(std::clamp((x - x0_) / cell_, -1e15, 1e15)));
}

std::int64_t SegmentGrid::cell_y(double y) const {
    return static_cast<std::int64_t>(std::floor(std::clamp((y - y0_) / cell_, -1e15, 1e15)));
}

// Covers the segment's whole bounding box, padded by slack_, not just the cells it passes through.
// It relies on the origin, cell size and grid dimensions, so the constructor sets those first.
SegmentGrid::CellBox SegmentGrid::cells_of(std::size_t k) const {
    const Point2 a = line_[k], b = line_[k + 1];
    const auto clampx = [&](std::int64_t v) { return std::clamp<std::int64_t>(v, 0, nx_ - 1); };
    const auto clampy = [&](std::int64_t v) { return std::clamp<std::int64_t>(v, 0, ny_ - 1); };
    return {clampx(cell_x(std::min(a.x, b.x) - slack_)), clampy(cell_y(std::min(a.y, b.y) - slack_)),
            clampx(cell_x(std::max(a.x, b.x) + slack_)), clampy(cell_y(std::max(a.y, b.y) + slack_))};
}

} // namespace tev_geometryhelper::segment_grid
