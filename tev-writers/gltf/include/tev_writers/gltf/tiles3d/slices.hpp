#pragma once

// A coloured voxet or SEG-Y cube as a stack of textured slices in each of
// its three directions: one flat quad through the middle of every cell
// layer, its image one pixel per cell of that layer. Slices across u come
// first (file letter X), then across v (Y), then across w (Z); every slice
// is a tile of its own in the earth-centred frame, and its image is
// coloured only when it is drawn, so the colours of the whole grid are
// never held. Where the grid's straight drawing would part from the earth
// (`straight_grid_fit`), each slice is a lattice of flat pieces between
// cell corners (`slice_lattice`, as coarse as `piece_cells` allows), every
// node placed one by one about the slice's own placed centre.

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <tev_geometry/geometry.hpp>
#include <tev_helper/error.hpp>
#include <tev_writers/gltf/gltf_bin.hpp>
#include <tev_writers/gltf/tiles3d/tiles3d.hpp>
#include <tev_writers/writer_helper/tiling_helper.hpp>

namespace tev_writers::gltf::tiles3d {

// The quads through the middle of layers [first, end): layer i's centre is
// base + (i + 0.5) · step, its corners centre − u − v, centre + u − v,
// centre + u + v, centre − u + v, appended in that order. Answers the
// number of points appended (4 per layer).
std::uint64_t slice_quads(const tev_geometry::Point& base, const tev_geometry::Vec3& step, const tev_geometry::Vec3& u,
                          const tev_geometry::Vec3& v, std::uint64_t first, std::uint64_t end,
                          std::vector<tev_geometry::Point>& out);

// One quad placed in a scene, with what its content file carries beside it.
struct TexturedQuad {
    tev_geometry::TinMesh surface; // four points, two triangles
    std::vector<writer_helper::tiling_helper::Float3> texture_coordinates;
    gltf_bin::BinBuffer image;
};

// The quad as a TIN of the four corners and two triangles that keeps the
// metadata's name, attributes (in order) and time flag; it never carries
// properties, and its origin is (0, 0, 0). The texture coordinates and the
// image are handed through unchanged.
TexturedQuad textured_quad_mesh(tev_geometry::CommonData metadata, std::array<tev_geometry::Point, 4> corners,
                                std::array<tev_geometry::Triangle, 2> triangles,
                                std::vector<writer_helper::tiling_helper::Float3> texture_coordinates,
                                gltf_bin::BinBuffer image);

// A slice as a lattice of flat pieces: nodes at corner + i·first + j·second
// for i = 0, every[0], 2·every[0], …, cells[0] (the last piece of an axis
// may be shorter) and likewise j, listed i fastest; two triangles a piece,
// wound as the quad's (node (i, j), (i', j), (i', j'), then (i, j), (i', j'),
// (i, j')); texture coordinates (1 − i / cells[0], j / cells[1]), those of
// the quad at its corners. `every` below 1 counts as 1, beyond the cells as
// the cells: at most (cells[0] + 1) · (cells[1] + 1) nodes.
struct SliceLattice {
    std::vector<tev_geometry::Point> points;
    std::vector<tev_geometry::Triangle> triangles;
    std::vector<writer_helper::tiling_helper::Float3> texture_coordinates;
};
SliceLattice slice_lattice(const tev_geometry::Point& corner, const tev_geometry::Vec3& first,
                           const tev_geometry::Vec3& second, std::array<std::uint64_t, 2> cells,
                           std::array<std::uint64_t, 2> every);

// How a placed slice bends, per cell: the largest second differences of
// its placed nodes along its first axis, along its second and across both
// (in metres over one cell step each way).
struct SliceBends {
    double first = 0;
    double second = 0;
    double twist = 0;
};

// The largest bound a flat piece of m × n cells keeps from the placed
// slice: (m² · first + n² · second) / 8 + m · n · twist / 4.
double piece_deviation(const SliceBends& bends, std::uint64_t m, std::uint64_t n);

// The cells along each axis of the pieces of a slice of `cells` cells:
// the fewest pieces whose `piece_deviation` stays within `budget`, never
// more than the cells (one cell a piece when even that bends beyond it).
std::array<std::uint64_t, 2> piece_cells(const SliceBends& bends, std::array<std::uint64_t, 2> cells, double budget);

// The slices of a voxet or SEG-Y cube, coloured with the writer's colour
// map by the writer's property (else the first whose name matches the
// map's pattern). Tiles are named "{grid}-slice-{X|Y|Z}-{i}", ids count
// from 0 over all slices, each carries the class "slice_metadata" with
// "sliceDirection" ("u", "v", "w") and "sliceNumber"; the grid's
// attributes gain "u_slices", "v_slices" and "w_slices", its cell counts.
// The writer must hold a colour map.
asio::awaitable<tev_helper::Result<std::pair<WrittenGeometry, FileWriter>>> write_textured_slices(
    std::shared_ptr<Tiles3dWriter> writer, FileWriter files, BufferedGeometry grid);

} // namespace tev_writers::gltf::tiles3d
