#pragma once

#include <span>

#include <tev_algorithms/point_filter.hpp>
#include <tev_helper/error.hpp>

namespace tev_writers::writer_helper::segy_helper {

// The thinning iterator over a line or ring, both tolerances set to the
// diagonal of the points' bounding box. An empty list fails with
// "No points in line. Aborting.".
tev_helper::Result<tev_algorithms::point_filter::LinePositions> line_positions(
    std::span<const tev_algorithms::point_filter::Point> points, bool closed_ring);

} // namespace tev_writers::writer_helper::segy_helper
