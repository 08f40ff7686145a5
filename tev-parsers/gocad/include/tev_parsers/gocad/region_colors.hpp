#pragma once

// Region colours of GOCAD grid objects: REGION lines name the regions and
// their bit index, HEADER keys "*regions*" NAME "*solid*color" colour them.
// The header scan turns both into one discrete colour map per object.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tev_geometry/color.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/gocad/grid_helper.hpp"

namespace tev_parsers::gocad::region_colors {

using grid_helper::RegionEntry;

// The grey of a region without colour, and of no data.
inline constexpr tev_geometry::ColorNoAlpha kRegionGrey{0.8F, 0.8F, 0.8F};

// One REGION line's values: the name and a signed integer index (further
// values ignored). A line that gives neither is skipped with an INFO event
// (none is appended), so one bad line does not cost the object its other
// regions.
void read_region_entry(std::span<const std::string_view> values, std::vector<RegionEntry>& regions);

// A colour value of a region key: "#rrggbb", or three or four numbers from
// 0 to 1 separated by blanks (red, green, blue and an alpha that is
// dropped). None for anything else.
std::optional<tev_geometry::ColorNoAlpha> parse_region_color(std::string_view text);

// The region names and colours of the HEADER entries whose key is
// "*regions*" NAME "*solid*color" (the markers not overlapping); values that
// are no colour are skipped. In entry order; the first of a name wins later.
std::vector<std::pair<std::string, tev_geometry::ColorNoAlpha>>
region_colors_of_header(std::span<const std::pair<std::string, std::string>> header);

// One entry: value and label the name, ordering the region's index.
tev_geometry::ColormapQuantum quantum_for_region(std::string name, tev_geometry::ColorNoAlpha color,
                                                 const RegionEntry& region);

// One entry per region, in region order: the colour of the first pair of
// the same name (bytes compared), grey without one.
std::vector<tev_geometry::ColormapQuantum>
quanta_for_regions(std::vector<RegionEntry> regions,
                   std::span<const std::pair<std::string, tev_geometry::ColorNoAlpha>> colors);

struct RegionColormap {
    std::string name;  // "m_regions_" and the object's name
    std::vector<tev_geometry::ColormapQuantum> quanta;  // sorted by ordering, stable
    tev_geometry::ColorNoAlpha nodata_color = kRegionGrey;
    bool nodata_is_transparent = true;

    // As the geometry model's colour map (id 0, no pattern).
    [[nodiscard]] tev_geometry::Colormap to_colormap() const;
};

// The object's region colour map from its HEADER entries (key, value) and
// REGION lines. "Geometry name not found." without a "name" entry.
tev_helper::Result<RegionColormap> region_colormap(std::span<const std::pair<std::string, std::string>> header,
                                                   std::vector<RegionEntry> regions);

} // namespace tev_parsers::gocad::region_colors
