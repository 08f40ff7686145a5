#pragma once

// The legend's rows: one per distinct (colour, label) pair.

#include <cstdint>
#include <vector>

#include "tev_intersection_drawing/section_items.hpp"

namespace tev_intersection_drawing {

// blue · 65536 + green · 256 + red.
std::uint32_t colour_key(Rgb c);

// Sorted stably by label bytes (a prefix first), equal labels by colour key
// ascending, then each (colour, label) pair kept once.
std::vector<LegendRow> legend_order(std::vector<LegendRow> rows);

} // namespace tev_intersection_drawing
