#pragma once

// Tiles of one voxet section family for the glTF section writer: the
// volume-slice mesh, the wireframe and the plane-slice mesh, each cut into
// tiles of at most kTileLimit primitives and marked with the caller's kind.

#include <cstdint>
#include <tuple>
#include <vector>

#include <asio/awaitable.hpp>

#include <tev_geometry/geometry.hpp>
#include <tev_helper/error.hpp>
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

} // namespace tev_writers::gltf::gltf_voxet
