#pragma once

// Property sections: a surface cut into pieces by the cells of a structured
// grid, each piece tagged with its cell, so that a writer can colour it
// with that cell's values.

#include <memory>
#include <optional>
#include <vector>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_intersection/section_triangle.hpp"

namespace tev_intersection::property_sections::horizontal {

// The pieces of `surface`, moved down by `height`, inside the grid's
// included cells, in the surface's triangle order (the pieces of one
// triangle in the order its candidate cells are met in the cells' R-tree).
//
// Per triangle and candidate cell: the triangle cut to each of the six
// tetrahedra around the cell's diagonal from corner 0 to corner 7 (the
// split neighbouring cells share on their common faces, so the pieces of
// all cells cover what the surface has inside the grid once), the corners
// of those parts seen from above, their convex outline counter-clockwise
// from the lowest corner, lifted back onto the triangle's plane and
// fan-triangulated; fan triangles with twice their area below 0.1 are
// dropped. A triangle lying in a face between two live cells that share
// the face's corners goes to the cell above the face; in the grid's outer
// faces, or over a dead cell, to the cell that has the face.
//
// What gives no pieces: a degenerate triangle, a vertical one (its plane
// cannot carry 2-D points back up, and the grid's sides are not what a
// horizontal section shows), a triangle with a coordinate that is not a
// number, and cells that are excluded or whose corners are not all numbers.
//
// The triangles are spread over the data-parallel pool; the grid, the
// surface and the tree are only read. A grid whose lists disagree with its
// bounds fails with InvalidSGrid before any work.
tev_helper::Result<std::vector<SectionTriangle>> surface_section(const tev_geometry::BufferedSGrid& grid,
                                             const tev_geometry::TinMesh& surface, double height);

using Pieces = std::vector<SectionTriangle>;

// The grid's own outer surface (its hull, from the grid segmentation)
// moved down by `height`, cut by the grid's included cells: none when no
// piece lies in a cell. Errors of the segmentation come back unchanged.
tev_helper::Result<std::optional<Pieces>> horizontal_section(const tev_geometry::BufferedSGrid& grid, double height);

// The horizontal section prepared for any number of heights: the hull and
// the cells' R-tree are built once. The grid must outlive the object.
class HorizontalSection {
public:
    static tev_helper::Result<HorizontalSection> prepare(const tev_geometry::BufferedSGrid& grid);
    HorizontalSection(HorizontalSection&&) noexcept;
    HorizontalSection& operator=(HorizontalSection&&) noexcept;
    ~HorizontalSection();

    // As horizontal_section(grid, height).
    [[nodiscard]] tev_helper::Result<std::optional<Pieces>> at(double height) const;

    struct Impl;

private:
    explicit HorizontalSection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

namespace detail {
// The triangle mesh the hull conversion gives; anything else is a broken
// invariant.
tev_geometry::TinMesh take_hull_tin(tev_geometry::BufferedGeometry hull);
} // namespace detail

} // namespace tev_intersection::property_sections::horizontal
