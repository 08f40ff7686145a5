#pragma once

// How lines become something a 3-D scene shows: the normal of a profile
// (from its position line), ribbons 100 metres wide along profile lines,
// and closed lines marked as polygons triangulated into surfaces.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tev_geometry/geometry.hpp>
#include <tev_geometry/transformator/srs.hpp>
#include <tev_helper/error.hpp>

namespace tev_writers::gltf::tiles3d {

// The horizontal chord length and the horizontal unit normal of a
// multi-line (its segments put in connected order first): none for other
// kinds, an empty line, a closed line or a chord within about 5° of
// vertical.
std::optional<std::pair<double, tev_geometry::Vec3>> line_normal(tev_geometry::BufferedGeometry& geometry);

// The normal of the first "Position Line" part that has one, else of the
// part with the shortest horizontal chord; none without any.
std::optional<tev_geometry::Vec3> profile_normal(std::vector<tev_geometry::BufferedGeometry>& parts);

// Writer-SRS units per metre along x and y: 1 / the linear unit of a
// projected SRS; for a geographic one, degrees per metre of longitude and
// of latitude at the given latitude on its ellipsoid.
using UnitsPerMetre = std::array<double, 2>;
tev_helper::Result<UnitsPerMetre> ribbon_units(const tev_geometry::transformator::srs::SrsDescription& srs,
                                               std::span<const tev_geometry::Point> points);

// A polyline as a band of triangles 100 metres wide, centred on the
// simplified line along its own horizontal normal, else along the
// profile's; without properties. Never fails: where no band can be made
// (no points, one point, no normal) the line comes back as a multi-line,
// with a warning.
tev_geometry::BufferedGeometry line_to_ribbon(tev_geometry::BufferedPointSet polyline,
                                              std::optional<tev_geometry::Vec3> profile_normal, UnitsPerMetre units);

// A closed polyline as a triangulated surface in the x-y plane (closing
// point dropped, spikes under π/32 removed). Where it cannot be
// triangulated: with `enforce` the error, else the line as a multi-line
// and a warning.
tev_helper::Result<tev_geometry::BufferedGeometry> triangulate_polygon(tev_geometry::BufferedPointSet polyline,
                                                                       bool enforce, std::int64_t id);

// The open multi-line through `points` in order.
tev_geometry::BufferedGeometry polyline_as_lines(tev_geometry::CommonData metadata, std::vector<tev_geometry::Point> points);

} // namespace tev_writers::gltf::tiles3d
