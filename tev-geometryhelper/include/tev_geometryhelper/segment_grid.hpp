#pragma once

// Nearest-segment queries on a long polyline in the plane. A uniform grid
// over the boxes of the segments lets a point meet only the segments near
// it, so that n points on a line of m segments cost about n + m instead of
// n · m. The answers are exactly those of walking every segment in order:
// the same closest point, the same distance, the earliest segment on equal
// distances.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tev_geometryhelper/checks.hpp"

namespace tev_geometryhelper::segment_grid {

using Point2 = checks::Point2D;

// The closest point of one segment to a point.
struct SegmentNearest {
    std::size_t index = 0;
    double distance = 0.0;
    Point2 closest;
};

// The closest point of the segment from `a` to `b` to `p`: the projection
// onto the segment clamped to its ends; a zero-length segment measures to
// `a`. The distance is the plane distance from `p` to that point.
SegmentNearest nearest_on_segment(Point2 p, Point2 a, Point2 b, std::size_t index);

// Coordinates up to this magnitude keep every product and sum of the
// nearest-point arithmetic finite, so that no distance is ever NaN and
// comparing distances means the same in every order of doubles.
inline constexpr double kCoordinateLimit = 0x1p500;
[[nodiscard]] bool within_coordinate_limit(Point2 p);

// A grid over the segments (line[k], line[k + 1]) for k < `segments`. It is
// only built where it answers exactly: every vertex within the coordinate
// limit, and boxes that do not fill far more cells than there are
// segments; otherwise `usable()` is false and callers walk the segments.
// The line is borrowed and must outlive the grid.
class SegmentGrid {
public:
    SegmentGrid(std::span<const Point2> line, std::size_t segments);

    [[nodiscard]] bool usable() const { return usable_; }

    // Every segment whose box, widened by `slack()`, reaches the cell of
    // `p`, in no particular order; empty for a point outside the grid.
    // A segment that holds `p` within less than the slack is among them.
    [[nodiscard]] std::span<const std::uint32_t> segments_near(Point2 p) const;
    // How far beyond its box a segment is still listed in a cell: far more
    // than the rounding of the coordinates, and at least 1e-6.
    [[nodiscard]] double slack() const { return slack_; }

    // The nearest segment to a finite point, searched in rings of cells
    // around its cell until no unseen segment can be as near. Keeps a
    // marker per segment: one grid serves one thread.
    SegmentNearest nearest(Point2 p);

private:
    std::int64_t cell_x(double x) const;
    std::int64_t cell_y(double y) const;
    struct CellBox {
        std::int64_t x0, y0, x1, y1;
    };
    CellBox cells_of(std::size_t k) const;

    std::span<const Point2> line_;
    double x0_ = 0, y0_ = 0, cell_ = 1, slack_ = 0;
    std::int64_t nx_ = 0, ny_ = 0;
    std::vector<std::uint32_t> starts_, entries_, seen_;
    std::uint32_t stamp_ = 0;
    bool usable_ = false;
};

} // namespace tev_geometryhelper::segment_grid
