#pragma once

// Plane sections: one geometry cut by one plane, what the cut leaves kept
// inside a convex region of half-spaces. Also the small steps the section
// builders share: lifting 2-D points onto a plane and dropping triangles
// too thin to show.
//
// Tolerances: a plane value within 2^-52 of zero is on the plane
// (`clipping::on_plane`); two cut points are one when `triangle::same_point`
// says so.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tev_geometry/geometry.hpp"
#include "tev_geometryhelper/checks.hpp"
#include "tev_geometryhelper/clipping.hpp"
#include "tev_helper/error.hpp"
#include "tev_intersection/section_triangle.hpp"

namespace tev_intersection::sections::general {

using tev_geometryhelper::checks::Point2D;

// The plane a·x + b·y + c·z + d = 0, coefficients in this order.
struct PlaneCoefficients {
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
    double d = 0.0;
};

// Each (x, y) becomes (x, y, −(a·x + b·y + d) / c), order kept. Callers pass
// planes that are not vertical (c ≠ 0).
std::vector<Point> lift_to_plane(std::vector<Point2D> points, const PlaneCoefficients& plane);

// Triangles (three points each) whose edge cross product (p0 − p1) × (p0 − p2)
// is at least 0.1 long (twice the area at least 0.1), each paired with the
// caller's `context`; a length that is not a number keeps its triangle.
// Input order kept.
std::vector<SectionTriangle> non_degenerate_triangles(std::span<const std::array<Point, 3>> triangles,
                                                      std::uint64_t context);

// Twice the area below this is too thin to be a section piece.
inline constexpr double kMinDoubleArea = 0.1;
bool is_thin(const Point& p0, const Point& p1, const Point& p2);

using tev_geometryhelper::clipping::HalfSpace;

// A plane section's lists: points, or polylines (each a list of points).
using Polyline = std::vector<Point>;

// {min x, min y, max x, max y} of a profile segment.
struct Box2D {
    double min_x = 0.0;
    double min_y = 0.0;
    double max_x = 0.0;
    double max_y = 0.0;
    friend bool operator==(const Box2D&, const Box2D&) = default;
};

// A point is kept when no half-space has it outside: every value at most
// 2^-52 (a NaN value does not exclude it).
bool kept_by(std::span<const HalfSpace> half_spaces, const Point& p);

// True when every vertex lies beyond the box on one side (x below min x,
// or above max x, or y below min y, or above max y; strict, so a vertex on
// the box's edge keeps the primitive). Indices outside the point list are
// a broken invariant.
bool outside_box_2d(std::span<const std::uint64_t> vertices, std::span<const Point> points, const Box2D& box);

// The set's points whose distance to the plane (|plane value|) is below
// `distance` and that the half-spaces keep, unchanged, in stored order.
std::vector<Point> section_points(const tev_geometry::BufferedPointSet& set, const HalfSpace& plane,
                                  std::span<const HalfSpace> half_spaces, double distance);

// As section_points, over the points `among` only (ascending, each below
// the point count): the candidates an index found near one segment. Every
// point the full pass keeps must be among them; the result is then its.
std::vector<Point> section_points_among(const tev_geometry::BufferedPointSet& set, const HalfSpace& plane,
                                        std::span<const HalfSpace> half_spaces, double distance,
                                        std::span<const std::uint32_t> among);

// Where the mesh's segments cross the plane (an end on the plane, or the
// crossing; none for a segment lying in the plane), kept by the
// half-spaces, in segment order.
std::vector<Point> section_lines(const tev_geometry::LineMesh& lines, const HalfSpace& plane,
                                 std::span<const HalfSpace> half_spaces, const std::optional<Box2D>& box);

// The two-point cuts of the triangles (a triangle touching the plane in a
// corner or lying in it gives none), clipped by the half-spaces, chained
// into polylines. Triangles are cut in parallel; the cuts reach the chaining
// in triangle order.
std::vector<Polyline> section_tin(const tev_geometry::TinMesh& tin, const HalfSpace& plane,
                                  std::span<const HalfSpace> half_spaces, const std::optional<Box2D>& box);

// As section_lines and section_tin, over the primitives `among` only
// (ascending, each below the primitive count): the candidates an index of
// the primitives' boxes found for one segment. Every primitive the box test
// keeps must be among them; the result is then the full pass's.
std::vector<Point> section_lines_among(const tev_geometry::LineMesh& lines, const HalfSpace& plane,
                                       std::span<const HalfSpace> half_spaces, const std::optional<Box2D>& box,
                                       std::span<const std::uint32_t> among);
std::vector<Polyline> section_tin_among(const tev_geometry::TinMesh& tin, const HalfSpace& plane,
                                        std::span<const HalfSpace> half_spaces, const std::optional<Box2D>& box,
                                        std::span<const std::uint32_t> among);

// The cut of a closed surface: every two-point cut chained (closed rings on
// a closed surface), then each ring clipped as a polygon by the
// half-spaces; empty rings are dropped.
std::vector<Polyline> section_closed_mesh(const tev_geometry::TinMesh& hull, const HalfSpace& plane,
                                          std::span<const HalfSpace> half_spaces);

// The cut of a closed surface within one segment's region (the segment
// a → b; half-spaces: its two ends, then the lower and upper height limits
// as segment_region makes them) from the triangles `among` only (ascending):
// those whose box meets the segment's, grown by the rounding of the end
// values. Rings they close are clipped as section_closed_mesh clips; the
// chains they leave open run out of the region, and their pieces inside it
// are closed along its outline, the parts of the outline inside the surface
// found by the crossings of the near end's line below the region. This
// covers what section_closed_mesh's rings cover in the region (a ring may
// start and close elsewhere). None where that cannot be trusted (a chain
// ending inside the region, two ends at one place on the outline, a
// coordinate that is no finite number): the caller takes the full pass.
std::optional<std::vector<Polyline>> section_closed_mesh_near(const tev_geometry::TinMesh& hull, const HalfSpace& plane,
                                                              std::span<const HalfSpace> half_spaces,
                                                              std::span<const std::uint32_t> among, const Point2D& a,
                                                              const Point2D& b);

// The cut of an elevation grid's surface: node (i, j) at
// origin + (lower.u + i)·u + (lower.v + j)·v with its height as z, cells
// (i outer, j inner) triangulated as `convert_to_tin` does (three present
// corners one triangle, four two, along its diagonal). Fails with "Invalid
// Elevation Grid in intersections." when the height count is not
// nu·nv (nu, nv the node counts |upper − lower|); a grid without heights
// gives no polylines.
tev_helper::Result<std::vector<Polyline>> section_elevation_grid(const tev_geometry::BufferedVoxet& grid,
                                                                 const HalfSpace& plane,
                                                                 std::span<const HalfSpace> half_spaces,
                                                                 const std::optional<Box2D>& box);

// As section_elevation_grid with the box, over the cells whose 2-D box may
// meet it only, found by arithmetic on the grid's steps rather than by a
// scan of every cell (every cell where that cannot be trusted): the same
// result at a cost that follows the box.
tev_helper::Result<std::vector<Polyline>> section_elevation_grid_near(const tev_geometry::BufferedVoxet& grid,
                                                                      const HalfSpace& plane,
                                                                      std::span<const HalfSpace> half_spaces,
                                                                      const Box2D& box);

} // namespace tev_intersection::sections::general
