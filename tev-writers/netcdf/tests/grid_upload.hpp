#pragma once

// What the netCDF tests that go through the test storage server share: a
// grid file uploaded by the grid reader (as the upload form runs it, at a
// chosen read budget), the transfer that creates its feature, and voxets as
// text to compare reads, downloads and peers with.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/netcdf/upload.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"

namespace tev_writers::netcdf::grid_upload {

namespace sg = tev_network::sending_geometry;

// A transfer creating feature `name` of class `class_id` in commit 900,
// with the class's property ids and types by name.
inline sg::FeatureTransfer<sg::CreateFamily> grid_transfer(
    tev3_api::TevApi& api, std::string name, std::int64_t class_id,
    const std::map<std::string, std::pair<std::int64_t, tev_geometry::PropertyType>>& properties) {
    sg::CreateTemplate ch;
    ch.name = std::move(name);
    ch.feature_class_id = class_id;
    ch.commit_id = 900;
    ch.coordinatesystem = 1;
    auto transfer = tev3_api::feature_api::create_transfer(api, ch);
    for (const auto& [property, id_type] : properties) transfer.properties[property] = {id_type.first, id_type.second};
    return transfer;
}

// Uploads `file` of `dir` through the grid reader at a read budget of
// `budget` bytes: "ok" with the feature's id in *id, or the error.
inline asio::awaitable<std::string> upload_grid(sg::FeatureTransfer<sg::CreateFamily>& t, std::filesystem::path dir,
                                                std::string file, std::uint64_t budget, std::int64_t* id) {
    sg::TransferTarget<sg::CreateFamily> target(&t);
    auto prepared = tev_parsers::netcdf::prepare_grid(dir, file);
    if (!prepared) co_return prepared.error().full();
    prepared->read_budget = budget;
    auto read = co_await tev_parsers::netcdf::upload_prepared(target, *prepared);
    if (!read) co_return read.error().full();
    auto reply = co_await sg::SenderCollection<sg::CreateFamily>::release(std::move(*read))->finish();
    if (!reply) co_return reply.error().message();
    *id = reply->description().id();
    co_return "ok";
}

// One value as text: "_" when missing, a Float32 printed as the double it
// widens to.
inline std::string value_text(const tev_geometry::PropertyValue& v) {
    return std::visit(
        [](const auto& o) -> std::string {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, std::optional<float>>) {
                return o ? fmt::format("{}", static_cast<double>(*o)) : "_";
            } else if constexpr (std::is_same_v<O, std::optional<std::int64_t>> ||
                                 std::is_same_v<O, std::optional<double>>) {
                return o ? fmt::format("{}", *o) : "_";
            } else {
                return "?";
            }
        },
        v.value);
}

// A voxet as text: origin, bounds and axes on the first line, then each
// column.
inline std::string voxet_text(const tev_geometry::Point& origin, const tev_geometry::BufferedVoxet& v) {
    const auto& o = v.orientation;
    std::string out = fmt::format("at {} {} {} upper {} {} {} u {} {} {} v {} {} {} w {} {} {}\n", origin.x, origin.y,
                                  origin.z, v.bounds.upper.x, v.bounds.upper.y, v.bounds.upper.z, o.u_direction.u,
                                  o.u_direction.v, o.u_direction.w, o.v_direction.u, o.v_direction.v, o.v_direction.w,
                                  o.w_direction.u, o.w_direction.v, o.w_direction.w);
    for (const auto& c : v.metadata.properties) {
        out += c.name() + ":";
        for (std::size_t i = 0; i < c.len(); ++i) out += " " + value_text(tev_geometry::value_at(c, i));
        out += "\n";
    }
    return out;
}

// A read's one voxet part as text (see voxet_text).
inline std::string geometry_text(const tev_geometry::ReadableSubdividedGeometry& g) {
    if (g.parts.size() != 1) return "parts: " + std::to_string(g.parts.size());
    const auto* v = g.parts[0].get_if<tev_geometry::GeometryKind::Voxet>();
    return v == nullptr ? std::string("not a voxet") : voxet_text(g.metadata.origin, *v);
}

} // namespace tev_writers::netcdf::grid_upload
