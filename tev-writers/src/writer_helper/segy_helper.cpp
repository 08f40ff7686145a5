/*
 * Measures the axis-aligned bounds of a line's points and passes their diagonal twice, with the
 * points and the ring flag, to LinePositions.
 */
#include <tev_writers/writer_helper/segy_helper.hpp>

#include <algorithm>
#include <cmath>

namespace tev_writers::writer_helper::segy_helper {

tev_helper::Result<tev_algorithms::point_filter::LinePositions> line_positions(
    std::span<const tev_algorithms::point_filter::Point> points, bool closed_ring) {
    // front() below needs at least one point.
    if (points.empty()) return tev_helper::fail("No points in line. Aborting.");
    auto lo = points.front(), hi = points.front();
    for (const auto& p : points) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    const double dx = hi.x - lo.x, dy = hi.y - lo.y, dz = hi.z - lo.z;
    // Extents of 3, 4 and 12 give 13; a single point gives 0.
    const double diagonal = std::sqrt(dx * dx + dy * dy + dz * dz);
    return tev_algorithms::point_filter::LinePositions(points, diagonal, diagonal, closed_ring);
}

} // namespace tev_writers::writer_helper::segy_helper
