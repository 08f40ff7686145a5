#include <tev_writers/gltf/gltf_sgrid.hpp>

namespace tev_writers::gltf::gltf_sgrid {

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

asio::awaitable<tev_helper::Result<void>> write_tiled(
    tev_geometry::TinMesh surface, std::optional<tev_geometry::LineMesh> outline,
    std::optional<std::span<const std::int32_t>> vertex_ids, std::vector<TileGeometry>& outline_tiles,
    std::vector<TileGeometry>& surface_tiles, std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries,
    tev_geometry::Point origin, std::uint8_t surface_kind, std::uint8_t outline_kind, bool normals) {
    // An empty outline means an empty slice: the section writer shows
    // nothing for it, so neither part is tiled.
    if (surface.points.get().empty() || (outline && outline->points.get().empty())) co_return tev_helper::Result<void>{};
    tiling::NormalSource surface_normals = tiling::NoNormals{};
    if (normals) surface_normals = tiling::NormalsFromTriangles{};
    auto surface_result = co_await tiling::build_tiles<tev_geometry::Triangle>(
        origin, tiling::VertexAttributeSource::none(), std::move(surface), std::move(surface_normals), vertex_ids,
        kTileLimit);
    if (!surface_result) co_return tev_helper::fail(std::move(surface_result).error());
    std::vector<TileGeometry> lines;
    if (outline) {
        auto line_result = co_await tiling::build_tiles<tev_geometry::LineSegment>(
            origin, tiling::VertexAttributeSource::none(), std::move(*outline), tiling::NoNormals{}, std::nullopt,
            kTileLimit);
        if (!line_result) co_return tev_helper::fail(std::move(line_result).error());
        lines = std::move(*line_result);
    }
    entries.emplace_back(lines.size(), surface_result->size());
    append_marked(*surface_result, surface_tiles, surface_kind);
    append_marked(lines, outline_tiles, outline_kind);
    co_return tev_helper::Result<void>{};
}

} // namespace tev_writers::gltf::gltf_sgrid
