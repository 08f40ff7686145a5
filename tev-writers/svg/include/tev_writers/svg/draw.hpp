#pragma once

// Preparing features for section drawings: styles from attributes and move
// styles, the standard drawing configuration, meshes as triangle corners,
// collections flattened, the position line found, and the point arrays of a
// feature.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_intersection_drawing/config.hpp"
#include "tev_intersection_drawing/section_items.hpp"
#include "tev_writers/svg/settings.hpp"

namespace tev_writers::svg {

using tev_geometry::BufferedGeometry;
using tev_geometry::Point;
using tev_geometryhelper::checks::Point2D;
namespace drawing = tev_intersection_drawing;

// The compass names of the 16 sectors of π/8 clockwise from north.
std::span<const std::string_view> compass_names();

// The style of one feature: its colour from the move style, then
// `ConstrainedColor`, then `Color` (grey80 when none), channels × 255
// truncated; its label the `SubfeatureKind` text, else its name. A move
// style gives line width, point size and pattern (Dashed and Dash Dot as
// kind 1, Dotted and Dash Dot Dot as kind 2); a polygon move style also the
// fill (opacity 1 − transparency) and the outline colour. Never fails: an
// unreadable move style counts as none.
drawing::FeatureStyle feature_style(const tev_geometry::CommonData& metadata, std::int64_t id);

// The standard configuration of base size `scale`: black 1-pixel lines and
// 10-pixel labels at scale 1, compass end labels with coordinates, half
// transparent fills, a legend titled `name` when asked for.
drawing::DrawingConfig drawing_config(const SvgDrawingSettings& settings, const std::string& name,
                                      std::optional<double> min_height, std::optional<double> max_height);

// The triangles of a mesh as their three corners, one triangle after the
// other in one list, lowest mean height first (stable), each corner with y
// and z exchanged when `swap_yz`. Any NaN coordinate, also of an unused
// point, fails with "Found NaNs in coordinates". The mesh is consumed;
// unshared lists are not copied.
tev_helper::Result<std::vector<Point>> mesh_to_triangles(tev_geometry::TinMesh mesh, bool swap_yz);

// Every profile and subdivided geometry replaced by its groups
// (tev_geometry::group_parts), in place; other kinds kept. The first
// grouping error is the result.
tev_helper::Result<std::vector<BufferedGeometry>> flatten_parts(std::vector<BufferedGeometry> geometries);

// The position line and, when drawn, its feature: the part's metadata and
// one polyline of the segment's two stored end points per segment.
struct PositionLineFeature {
    tev_geometry::CommonData metadata;
    std::vector<std::vector<std::vector<Point>>> segments;
};
struct FoundPositionLine {
    std::vector<Point2D> points;
    std::optional<PositionLineFeature> feature;
};
// Explicit: the points (at least two: "Position line needs at least two
// points"). Detect: the first matching part taken out of the profile.
tev_helper::Result<FoundPositionLine> find_position_line(const PositionLineSetting& setting,
                                                         BufferedGeometry& feature);

// The point arrays of a feature: points of point sets, meshes and SEG-Y
// lines, nodes of structured grids, the eight box corners of regular grids,
// and those of every part of a collection.
struct PointSlices {
    std::vector<std::span<const Point>> slices;
    std::deque<std::array<Point, 8>> corners;  // storage of the box corners
};
tev_helper::Result<PointSlices> collect_point_slices(const BufferedGeometry& geometry);

} // namespace tev_writers::svg
