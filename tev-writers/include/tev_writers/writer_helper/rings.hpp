#pragma once

// Rings of polygon outlines: closing line strings into rings, and sorting
// closed rings into polygons of one exterior and its holes.

#include <cstddef>
#include <optional>
#include <vector>

#include "tev_geometry/geometry.hpp"

namespace tev_writers::writer_helper::rings {

using Ring = std::vector<tev_geometry::Point>;

// The next ring from `lines`, looking from `cursor` on: a line string of
// fewer than 3 positions is passed over and stays; one of exactly 3 gets
// its first position appended; a longer one is used unchanged when its last
// position equals its first in all three numbers (a NaN never does), and
// otherwise gets its first position appended. The line string used is
// moved out (left empty) and `cursor` stands after it. None when no line
// string is left to look at.
std::optional<Ring> next_closed_ring(std::vector<Ring>& lines, std::size_t& cursor);

// One polygon: its exterior first (counter-clockwise seen from above), then
// its holes (clockwise).
using Polygon = std::vector<Ring>;

struct OrganisedRings {
    std::vector<Polygon> polygons;
    // Rings without area (every position on one line, or a coordinate that
    // is not finite) are left out.
    std::size_t skipped = 0;
};

// Sorts closed rings into polygons by how they nest in the x-y plane: a
// ring inside an even number of others is an exterior, one inside an odd
// number a hole of the smallest ring around it. Rings are turned to the
// orientation of their role. Polygons come in the order of their
// exteriors' first appearance among the rings.
OrganisedRings organise_rings(std::vector<Ring> rings);

} // namespace tev_writers::writer_helper::rings
