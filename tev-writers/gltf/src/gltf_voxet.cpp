#include <tev_writers/gltf/gltf_voxet.hpp>

namespace tev_writers::gltf::gltf_voxet {

namespace tiling = writer_helper::tiling_helper;

namespace {

void append_marked(std::vector<TileGeometry>& tiles, std::vector<TileGeometry>& to, std::uint8_t mark) {
    to.reserve(to.size() + tiles.size());
    for (auto& t : tiles) {
        t.kind = static_cast<tiling::TileKind>(mark);
        to.push_back(std::move(t));
    }
}

} // namespace

asio::awaitable<tev_helper::Result<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>> write_tiled(
    tev_geometry::TinMesh volume_slice, tev_geometry::TinMesh plane_slice, tev_geometry::LineMesh wireframe,
    std::vector<Float3> volume_coordinates, std::vector<Float3> plane_coordinates,
    std::vector<TileGeometry>& wireframe_tiles, std::vector<TileGeometry>& plane_tiles,
    std::vector<TileGeometry>& volume_tiles, tev_geometry::Point origin, std::uint8_t volume_kind,
    std::uint8_t wireframe_kind, std::uint8_t plane_kind) {
    auto volume = co_await tiling::build_tiles<tev_geometry::Triangle>(
        origin, tiling::VertexAttributeSource::table(std::move(volume_coordinates)), std::move(volume_slice),
        tiling::NoNormals{}, std::nullopt, kTileLimit);
    if (!volume) co_return tev_helper::fail(std::move(volume).error());
    auto lines = co_await tiling::build_tiles<tev_geometry::LineSegment>(
        origin, tiling::VertexAttributeSource::none(), std::move(wireframe), tiling::NoNormals{}, std::nullopt,
        kTileLimit);
    if (!lines) co_return tev_helper::fail(std::move(lines).error());
    auto plane = co_await tiling::build_tiles<tev_geometry::Triangle>(
        origin, tiling::VertexAttributeSource::table(std::move(plane_coordinates)), std::move(plane_slice),
        tiling::NoNormals{}, std::nullopt, kTileLimit);
    if (!plane) co_return tev_helper::fail(std::move(plane).error());
    const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> counts{volume->size(), lines->size(),
                                                                         plane->size()};
    append_marked(*volume, volume_tiles, volume_kind);
    append_marked(*lines, wireframe_tiles, wireframe_kind);
    append_marked(*plane, plane_tiles, plane_kind);
    co_return counts;
}

} // namespace tev_writers::gltf::gltf_voxet
