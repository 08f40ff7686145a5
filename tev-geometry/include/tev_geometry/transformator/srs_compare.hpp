#pragma once

// Two systems side by side: whether they are one, and how far apart they
// place a point given in both.

#include <optional>

#include "tev_geometry/geometry.hpp"
#include "tev_geometry/transformator/srs.hpp"

namespace tev_geometry::transformator::srs {

// One system named twice (an authority code beside a stored definition of
// the same code, whatever PROJ text the record holds, or two definitions
// GDAL takes for one) is still one system.
bool same_system(const SrsDescription& a, const SrsDescription& b);

// How far apart, in metres, `a` and `b` place the point (x, y) taken as
// coordinates of each (both taken to geocentric EPSG:4978 at height 0).
// None where either does not place the point.
std::optional<double> placement_distance(const SrsDescription& a, const SrsDescription& b, double x, double y);
// The same of two references already read.
std::optional<double> placement_distance(const SpatialRef& a, const SpatialRef& b, double x, double y);

// How far apart, in metres, the point (ax, ay) of `a` lies from the point
// (bx, by) of `b` (both taken to geocentric EPSG:4978 at height 0). None
// where either does not place its point.
std::optional<double> points_distance(const SrsDescription& a, double ax, double ay, const SrsDescription& b, double bx,
                                      double by);

// How far apart, in metres, the point (x, y) of `d` lies from the point
// (longitude, latitude) in degrees of `d`'s own geographic system (its
// datum). None where either does not place its point.
std::optional<double> distance_from_own_degrees(const SrsDescription& d, double x, double y, double longitude,
                                                double latitude);

// The centre of the geometry's extent (x and y); none where it has none.
std::optional<Point> extent_centre(const BufferedGeometry& geometry);

// Whether GDAL reads the definition as a projected system.
bool is_projected(const SrsDescription& d);

} // namespace tev_geometry::transformator::srs
