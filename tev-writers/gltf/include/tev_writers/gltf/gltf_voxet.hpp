#pragma once

// Voxets and SEG-Y cubes as glTF: the sections of the three families (xy
// across k, xz across j, yz across i) written as three GLB files,
// "<name>_voxet_wireframes", "<name>_voxet_planes" and
// "<name>_voxet_volume_planes". Each family's slab, plane and wireframe are
// tiled once and every section of the family reuses them, placed by its
// cell step (unless the caller places every vertex: see write_voxet). Coloured by a property, every section of the planes files
// gets its own PNG: one pixel per cell (bounds count samples), each
// section coloured and encoded alone, so only the PNGs are ever held.

#include <cstdint>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <asio/awaitable.hpp>

#include <tev_geometry/color.hpp>
#include <tev_geometry/geometry.hpp>
#include <tev_helper/error.hpp>
#include <tev_writers/file_writer.hpp>
#include <tev_writers/gltf/gltf_bin.hpp>
#include <tev_writers/gltf/gltf_sgrid.hpp>
#include <tev_writers/writer_helper/tiling_helper.hpp>

namespace tev_writers::gltf::gltf_voxet {

using writer_helper::tiling_helper::Float3;
using writer_helper::tiling_helper::TileGeometry;

// Tiles the volume slice (its per-vertex texture coordinates as the tiles'
// attribute), the wireframe, then the plane slice (its coordinates), none
// skipped when empty; then appends the tiles, marked, to `volume_tiles`,
// `wireframe_tiles` and `plane_tiles`. Yields the three tile counts
// (volume, wireframe, plane). On error nothing is appended.
asio::awaitable<tev_helper::Result<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>> write_tiled(
    tev_geometry::TinMesh volume_slice, tev_geometry::TinMesh plane_slice, tev_geometry::LineMesh wireframe,
    std::vector<Float3> volume_coordinates, std::vector<Float3> plane_coordinates,
    std::vector<TileGeometry>& wireframe_tiles, std::vector<TileGeometry>& plane_tiles,
    std::vector<TileGeometry>& volume_tiles, tev_geometry::Point origin, std::uint8_t volume_kind,
    std::uint8_t wireframe_kind, std::uint8_t plane_kind);

// One PNG per section, in section order: the xy layers k = 0.., i across and
// j down; the xz layers j = 0.., i across and k down; the yz layers from the
// last i to the first, j across and k down. A cell's colour is the map's
// colour of its value (the no-data colour where it has none).
tev_helper::Result<gltf_bin::BinBuffer> voxet_section_images(const tev_geometry::Property& property,
                                                             const tev_geometry::Colormap& map,
                                                             const tev_geometry::GridBound& bounds);

// Writes the three files. Colours need both a map and a property name (a
// name the voxet lacks: "Desired property was not found", before any file).
// With `place`, every section is drawn with tiles of its own, its slab,
// plane and wireframe moved to the section in the grid's frame and each
// vertex then placed by `place` (tiles about (0, 0, 0) of the frame it
// places into): a drawing that follows a curved frame vertex by vertex.
// Before the first file, the files' exact lengths and `reserved` (what the
// caller writes beside them) are held against the output's room.
asio::awaitable<tev_helper::Result<file_writer::FileWriter>> write_voxet(
    std::optional<tev_geometry::Colormap> map, tev_geometry::BufferedVoxet grid, file_writer::FileWriter files,
    std::optional<std::string> property_name, const std::function<tev_helper::Result<void>(std::span<tev_geometry::Point>)>* place = nullptr,
    std::uint64_t reserved = 0);

} // namespace tev_writers::gltf::gltf_voxet
