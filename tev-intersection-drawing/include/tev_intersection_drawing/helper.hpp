#pragma once

// End labels of the position line: the compass name of each end and,
// optionally, its coordinates.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tev_intersection_drawing/draw_section.hpp"

namespace tev_intersection_drawing {

// A bearing range [lower, upper) in radians, measured from +y towards +x
// (clockwise from north when y points north), and its name.
struct DirectionSector {
    double lower = 0.0;
    double upper = 0.0;
    std::string name;
};

// The 16 sectors of π/8 of the standard drawing, named for the end they mark:
// an end whose line leaves it northwards is the "S" end.
std::vector<DirectionSector> compass_sectors();

// `value` with `decimal_places` digits after the point, rounded to nearest;
// NaN and the infinities as "NaN", "inf", "-inf".
std::string fixed_number(double value, std::uint32_t decimal_places);

// The label of `end`, whose line continues to `neighbour`: the name of the
// first sector holding the bearing towards the neighbour ("unknown" when none
// does; no name for an empty one), then with `show_coordinates` x and y on
// lines of their own. Without sectors and coordinates, or when nothing is
// left, there is no label.
std::optional<std::string> end_point_label(Point2 end, Point2 neighbour,
                                           const std::optional<std::vector<DirectionSector>>& directions,
                                           bool show_coordinates, std::uint32_t decimal_places);

} // namespace tev_intersection_drawing
