#pragma once

// Cross sections: one geometry cut by the vertical planes standing on the
// segments of a profile line. Points for point sets and lines, polylines
// for surfaces and elevation grids, closed rings for solids and structured
// grids; one list per segment, in segment order, in model coordinates.

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tev_geometry/geometry.hpp"
#include "tev_geometryhelper/checks.hpp"
#include "tev_geometryhelper/clipping.hpp"
#include "tev_helper/error.hpp"
#include "tev_intersection/sections/general.hpp"

namespace tev_intersection::sections::cross {

using tev_geometryhelper::checks::Point2D;
using tev_geometryhelper::clipping::HalfSpace;

struct CrossSectionParams {
    // Lower and upper limit of z for everything a section keeps.
    std::optional<double> min_height;
    std::optional<double> max_height;
    // Horizontal distance from the section plane within which points of a
    // point set are taken; a point set gives no section without a positive
    // distance.
    std::optional<double> point_projection_distance;
    friend bool operator==(const CrossSectionParams&, const CrossSectionParams&) = default;
};

// "CrossSectionParams { min_height: Some(10.0), max_height: None, ... }"
std::string debug_form(const CrossSectionParams& params);

// One entry per profile segment, in segment order (an entry may be empty).
struct Points {
    std::vector<std::vector<Point>> segments;
    friend bool operator==(const Points&, const Points&) = default;
};
struct Linestrings {
    std::vector<std::vector<general::Polyline>> segments;
    friend bool operator==(const Linestrings&, const Linestrings&) = default;
};
// Closed rings: each closed by the edge from its last point to its first.
struct Polygons {
    std::vector<std::vector<general::Polyline>> segments;
    friend bool operator==(const Polygons&, const Polygons&) = default;
};
using CrossSectionResult = std::variant<Points, Linestrings, Polygons>;

// "None", or "Some(" + the variant's name + its lists in parentheses + ")".
std::string debug_form(const std::optional<CrossSectionResult>& result);

// The region of one profile segment from A to B (not exactly equal).
struct SegmentRegion {
    // The vertical plane through the segment; its value is the signed
    // horizontal distance, positive to the right of the direction of travel.
    HalfSpace plane;
    // At or beyond A, at or before B, then z ≥ min_height and z ≤
    // max_height where those are set.
    std::vector<HalfSpace> half_spaces;
    general::Box2D box;
};

// None for a degenerate segment (A and B exactly equal).
std::optional<SegmentRegion> segment_region(const Point2D& a, const Point2D& b, const CrossSectionParams& params);

// The geometry cut along the line. No result when the kind is not
// sectioned (voxets, seismic cubes, subdivided geometry) or when every
// segment's entry is empty; a profile gives its points whatever they are.
// Errors: an elevation grid whose heights do not fit its size, a profile
// part that is not a line ("Expected only line geometries in a profile
// (name)"), and what the conversion of a structured grid reports.
//
// Segments run on the data-parallel pool; the result is in segment order.
tev_helper::Result<std::optional<CrossSectionResult>> cross_section(tev_geometry::BufferedGeometry geometry,
                                                                    std::span<const Point2D> linestring,
                                                                    const CrossSectionParams& params);

} // namespace tev_intersection::sections::cross
