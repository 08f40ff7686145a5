#pragma once

// The body of the picked horizon reader, included only where it is
// instantiated (src/parser.cpp in memory, src/upload.cpp for uploads).

#include <utility>
#include <vector>

#include "tev_geometry/geometry.hpp"
#include "tev_parsers/picked_segy_horizons/parser.hpp"
#include "tev_parsers/point_sink.hpp"

namespace tev_parsers::picked_segy_horizons {

namespace detail {

struct PickSurface {
    std::vector<tev_geometry::Point> vertices;
    std::vector<tev_geometry::Triangle> triangles;
};

// Reads the file and builds the surface; nothing is handed on before the
// whole file has been read.
tev_helper::Result<PickSurface> read_surface(const std::filesystem::path& input_dir, const std::string& file_name);

} // namespace detail

template <typename Sink>
asio::awaitable<tev_helper::Result<void>> read_picked_horizons(std::filesystem::path input_dir, std::string file_name,
                                                               Sink& sink) {
    auto surface = detail::read_surface(input_dir, file_name);
    if (!surface) co_return std::unexpected(std::move(surface.error()));
    segy::SegyMeta meta{file_name, tev_geometry::Point{}, {}, true};
    tev_geometry::PropertyList columns;
    if (auto ok = co_await sink.open(std::move(meta), std::move(columns)); !ok) {
        co_return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = co_await sink.push_tin(); !ok) co_return std::unexpected(std::move(ok.error()));
    sink.reserve(surface->vertices.size(), surface->triangles.size());
    for (const auto& p : surface->vertices) {
        auto pushed = sink.push_point(p);
        if (auto ok = co_await settle(std::move(pushed)); !ok) co_return std::unexpected(std::move(ok.error()));
    }
    for (const auto& t : surface->triangles) {
        auto pushed = sink.push_triangle(t);
        if (auto ok = co_await settle(std::move(pushed)); !ok) co_return std::unexpected(std::move(ok.error()));
    }
    co_return tev_helper::Result<void>{};
}

} // namespace tev_parsers::picked_segy_horizons
