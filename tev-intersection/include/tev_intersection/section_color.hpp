#pragma once

// Section colours: the colour of one cell value of a property column under
// a colour map, as property sections are coloured.

#include <cstdint>
#include <span>
#include <vector>

#include "tev_geometry/color.hpp"
#include "tev_geometry/common/property.hpp"
#include "tev_helper/error.hpp"

namespace tev_intersection::helper {

// The colour of the column's value at `index`. A continuous map
// interpolates numbers (integers and 32-bit floats widened to f64); a
// discrete map looks integers, booleans ("true", "false") and texts up by
// their text and floats by their number (within 1e-6). A missing value, an
// index past the column's end, or a value the map does not hold gets the
// map's no-data colour (transparent when the map says so). Fails for
// booleans, texts and timestamps under a continuous map, and for
// timestamps under a discrete one and vectors under either.
tev_helper::Result<tev_geometry::Color> section_color(const tev_geometry::Colormap& map,
                                                      const tev_geometry::Property& column, std::uint64_t index);

// section_color for each index in order; the first error fails the list.
tev_helper::Result<std::vector<tev_geometry::Color>> section_colors(const tev_geometry::Colormap& map,
                                                                    const tev_geometry::Property& column,
                                                                    std::span<const std::uint64_t> indices);

} // namespace tev_intersection::helper
