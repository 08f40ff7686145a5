#pragma once

// Tiles of one structured-grid slice for the glTF section writer: the slice
// surface and its outline cut into tiles of at most kTileLimit primitives,
// each tile marked with the caller's kind byte.

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <tev_geometry/color.hpp>
#include <tev_geometry/geometry.hpp>
#include <tev_writers/file_writer.hpp>
#include <tev_helper/error.hpp>
#include <tev_writers/writer_helper/tiling_helper.hpp>

namespace tev_writers::gltf {

// Most primitives in one tile: keeps a triangle tile under the 65,535
// vertices a 16-bit index can reach.
inline constexpr std::uint64_t kTileLimit = 20000;

namespace gltf_sgrid {

using writer_helper::tiling_helper::TileGeometry;

// Tiles the surface (with one 32-bit payload per vertex, such as a packed
// RGBA colour, carried as the tiles' vertex ids; with flat triangle normals
// when `normals`), then the outline. Appends (outline tiles, surface tiles)
// to `entries`, the surface tiles marked `surface_kind` to `surface_tiles`
// and the outline tiles marked `outline_kind` to `outline_tiles`. A surface
// without points, or an outline given without points, appends nothing. On
// error (a degenerate triangle with `normals`) nothing is appended.
asio::awaitable<tev_helper::Result<void>> write_tiled(
    tev_geometry::TinMesh surface, std::optional<tev_geometry::LineMesh> outline,
    std::optional<std::span<const std::int32_t>> vertex_ids, std::vector<TileGeometry>& outline_tiles,
    std::vector<TileGeometry>& surface_tiles, std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries,
    tev_geometry::Point origin, std::uint8_t surface_kind, std::uint8_t outline_kind, bool normals);

// A structured grid as glTF. Without properties: its segmented surface as
// "<name>_as_mesh.glb". With properties: u, v and w slices in batches (the
// slice generator's memory budget, `ratio` of it), each batch's surfaces
// coloured by the property (the named one, else the first) and tiled with
// their outlines into "<name>_sgrid_volume_planes.glb" and
// "<name>_sgrid_wireframes.glb"; each batch closes its files, so the next
// batch writes "_1", "_2", ...
asio::awaitable<tev_helper::Result<file_writer::FileWriter>> write_sgrid(std::optional<tev_geometry::Colormap> map,
                                                                         tev_geometry::BufferedSGrid grid,
                                                                         file_writer::FileWriter files,
                                                                         std::optional<std::string> property_name,
                                                                         float ratio, bool write_normals);

// The closed surfaces of a grid's segmentation as one
// "<name>_sgrid_volume_planes.glb": y and z exchanged, every surface split
// by its property values and given its own colour (style, constrained
// colour or colour attribute, grey 0.8 without) at every vertex, one xy
// section per surface.
asio::awaitable<tev_helper::Result<file_writer::FileWriter>> write_volume_planes(std::string name,
                                                                                 std::vector<tev_geometry::TinMesh> parts,
                                                                                 file_writer::FileWriter files);

} // namespace gltf_sgrid
} // namespace tev_writers::gltf
