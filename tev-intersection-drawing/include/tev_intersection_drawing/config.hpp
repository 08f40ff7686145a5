#pragma once

// Layout values of a section drawing shared by the drawing and the SVG
// writers.

#include <cstdint>

namespace tev_intersection_drawing {

// The insets of the plot area from the canvas edges, in pixels; negative
// insets count as 0 where the plot area is placed.
struct DrawingMargins {
    std::int32_t bottom = 0;
    std::int32_t top = 0;
    std::int32_t left = 0;
    std::int32_t right = 0;
};

} // namespace tev_intersection_drawing
