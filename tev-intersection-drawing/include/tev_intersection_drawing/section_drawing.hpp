#pragma once

// The whole section drawing: items in their styles on the plot area, the
// grid around it, the legend to its right, composed as one SVG text.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tev_helper/error.hpp"
#include "tev_intersection_drawing/config.hpp"
#include "tev_intersection_drawing/section_items.hpp"

namespace tev_intersection_drawing {

// The style defaults of a configuration (its line pattern read as kind 1
// Dashed {first, second}, kind 2 Dotted {first, second, width}).
StyleDefaults style_defaults(const DrawingConfig& config);

// Draws the items along the position line (stations 0 .. its planar length
// across, heights `min_height` .. `max_height` up, a missing end taken from
// the items' heights) and hands back the SVG text. Fails with "Position
// line needs at least two points", "Empty dataset" (no height limit and no
// point), the font errors and the item errors of `draw_items`; nothing is
// drawn then.
tev_helper::Result<std::string> draw_section(std::uint32_t width, std::uint32_t height,
                                             std::span<const Point2> position_line, std::vector<SectionItem> items,
                                             std::span<const FeatureStyle> styles, const DrawingConfig& config);

} // namespace tev_intersection_drawing
