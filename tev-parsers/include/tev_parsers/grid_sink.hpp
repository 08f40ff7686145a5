#pragma once

// Part operations shared by the grid readers: each is written once for the
// in-memory part (a BufferedVoxet or BufferedSGrid) and once for any upload
// part sender, reached through the same calls (push_point,
// push_node_flags, push_split_node, split_face_index, push_cell_face,
// push_elevation; push_points, push_node_flag_records, push_split_nodes and
// push_cell_faces where the part takes many at once), so no reader needs
// anything of the upload.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_geometry/s_grids.hpp"
#include "tev_helper/error.hpp"

namespace tev_parsers {

inline tev_geometry::PropertyList& part_columns(tev_geometry::BufferedVoxet& p) { return p.metadata.properties; }
inline tev_geometry::PropertyList& part_columns(tev_geometry::BufferedSGrid& p) { return p.metadata.properties; }

inline asio::awaitable<tev_helper::Result<void>> append_elevation(tev_geometry::BufferedVoxet& part,
                                                                  std::span<const std::optional<double>> values) {
    if (!part.elevation) part.elevation.emplace();
    for (const auto& v : values) part.elevation->push(v);
    co_return tev_helper::Result<void>{};
}
template <typename Part>
asio::awaitable<tev_helper::Result<void>> append_elevation(Part& part, std::span<const std::optional<double>> values) {
    for (const auto& v : values) {
        auto r = co_await part.push_elevation(v);
        if (!r) co_return std::unexpected(std::move(r.error()));
    }
    co_return tev_helper::Result<void>{};
}

inline asio::awaitable<tev_helper::Result<void>> append_points(tev_geometry::BufferedSGrid& part,
                                                               std::span<const tev_geometry::Point> points) {
    // The part reserved room for the grid's nodes up to a bound; beyond it
    // the list grows geometrically.
    part.points.extend(points);
    co_return tev_helper::Result<void>{};
}
template <typename Part>
asio::awaitable<tev_helper::Result<void>> append_points(Part& part, std::span<const tev_geometry::Point> points) {
    // A part that takes many points at once spares a call per point.
    if constexpr (requires { part.push_points(points); }) {
        co_return co_await part.push_points(points);
    } else {
        for (const auto& p : points) {
            auto outcome = part.push_point(p);
            if (!outcome.is_ready()) {
                auto r = co_await std::move(outcome).resolve();
                if (!r) co_return std::unexpected(std::move(r.error()));
            }
        }
        co_return tev_helper::Result<void>{};
    }
}

// Node flag records of 4 bytes each.
inline asio::awaitable<tev_helper::Result<void>> append_node_flags(tev_geometry::BufferedSGrid& part,
                                                                   std::span<const std::uint8_t> records) {
    if (part.flags) part.flags->extend(records);
    co_return tev_helper::Result<void>{};
}
template <typename Part>
asio::awaitable<tev_helper::Result<void>> append_node_flags(Part& part, std::span<const std::uint8_t> records) {
    if constexpr (requires { part.push_node_flag_records(records); }) {
        auto r = co_await part.push_node_flag_records(records.first(records.size() / 4 * 4));
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return tev_helper::Result<void>{};
    } else {
        for (std::size_t i = 0; i + 4 <= records.size(); i += 4) {
            auto r = co_await part.push_node_flags(records.subspan(i, 4));
            if (!r) co_return std::unexpected(std::move(r.error()));
        }
        co_return tev_helper::Result<void>{};
    }
}

// The node flag records of the whole grid at once (4 bytes a node): the
// in-memory part takes the buffer itself when it holds no flags yet.
inline asio::awaitable<tev_helper::Result<void>> take_node_flags(tev_geometry::BufferedSGrid& part,
                                                                 std::vector<std::uint8_t> records) {
    if (!part.flags) co_return tev_helper::Result<void>{};
    if (part.flags->flag_data.empty()) part.flags->flag_data = tev_geometry::SharedBytes(std::move(records));
    else part.flags->extend(records);
    co_return tev_helper::Result<void>{};
}

inline asio::awaitable<tev_helper::Result<void>> append_split_node(tev_geometry::BufferedSGrid& part,
                                                                   const tev_geometry::FullSplitNode& node) {
    part.split_nodes.push(node);
    co_return tev_helper::Result<void>{};
}
template <typename Part>
asio::awaitable<tev_helper::Result<void>> append_split_node(Part& part, const tev_geometry::FullSplitNode& node) {
    // A part that takes split nodes only a layer at a time takes a layer
    // of one.
    if constexpr (requires { part.push_split_node(node); }) {
        auto r = co_await part.push_split_node(node);
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return tev_helper::Result<void>{};
    } else {
        co_return co_await part.push_split_nodes(std::span<const tev_geometry::FullSplitNode>(&node, 1));
    }
}

// Split nodes of a layer at once.
inline asio::awaitable<tev_helper::Result<void>> append_split_nodes(tev_geometry::BufferedSGrid& part,
                                                                    std::span<const tev_geometry::FullSplitNode> nodes) {
    part.split_nodes.extend(nodes);
    co_return tev_helper::Result<void>{};
}
template <typename Part>
asio::awaitable<tev_helper::Result<void>> append_split_nodes(Part& part,
                                                             std::span<const tev_geometry::FullSplitNode> nodes) {
    // A part that takes a layer at once spares a call per node.
    if constexpr (requires { part.push_split_nodes(nodes); }) {
        co_return co_await part.push_split_nodes(nodes);
    } else {
        for (const auto& node : nodes) {
            auto r = co_await part.push_split_node(node);
            if (!r) co_return std::unexpected(std::move(r.error()));
        }
        co_return tev_helper::Result<void>{};
    }
}

// Room for `count` more split nodes, when the reader knows the count from
// arrays it has checked: the in-memory part then builds its node lookup
// without rehashing; an upload sends them as they come.
inline void reserve_split_nodes(tev_geometry::BufferedSGrid& part, std::uint64_t count) {
    part.split_nodes.reserve(count);
}
template <typename Part>
void reserve_split_nodes(Part& /*part*/, std::uint64_t /*count*/) {}

// The number of a split face of the part: in memory the face of that name
// and side, made when it is not there yet (room for `count` entries, up to
// a bound); in an upload the face announced under that name.
inline tev_helper::Result<std::uint64_t> split_face_number(tev_geometry::BufferedSGrid& part, std::string_view name,
                                                           bool sided, std::uint64_t count) {
    for (std::size_t i = 0; i < part.split_faces.size(); ++i)
        if (part.split_faces[i].name == name && part.split_faces[i].sided == sided) return i;
    part.split_faces.push_back(tev_geometry::BufferedSplitFace::with_capacity(
        sided, std::string(name), static_cast<std::size_t>(std::min<std::uint64_t>(count, 1U << 16U))));
    return part.split_faces.size() - 1;
}
template <typename Part>
tev_helper::Result<std::uint64_t> split_face_number(Part& part, std::string_view name, bool /*sided*/,
                                                    std::uint64_t /*count*/) {
    return part.split_face_index(name);
}

// The split faces a part declares, in order: the in-memory part holds one
// (empty) face each from the start, as the upload announces them.
inline void declare_split_faces(tev_geometry::BufferedSGrid& part,
                                std::span<const tev_geometry::SplitFaceDescription> faces) {
    for (const auto& f : faces) (void)split_face_number(part, f.name, f.sided, 0);
}
template <typename Part>
void declare_split_faces(Part& /*part*/, std::span<const tev_geometry::SplitFaceDescription> /*faces*/) {}

// Cell faces of one split face, (cell index, direction) pairs; a face the
// part does not hold: "Failed to add split face cell".
struct CellFaceEntry {
    std::uint64_t cell_index = 0;
    tev_geometry::SplitFaceDirection direction = tev_geometry::SplitFaceDirection::UPlus;
};
inline asio::awaitable<tev_helper::Result<void>> append_cell_faces(tev_geometry::BufferedSGrid& part,
                                                                   std::uint64_t face,
                                                                   std::span<const CellFaceEntry> cells) {
    if (face >= part.split_faces.size()) co_return tev_helper::fail("Failed to add split face cell");
    auto& f = part.split_faces[face];
    for (const auto& c : cells) {
        f.cell_indices.push(c.cell_index);
        f.cell_orientations.push(c.direction);
    }
    co_return tev_helper::Result<void>{};
}
template <typename Part>
asio::awaitable<tev_helper::Result<void>> append_cell_faces(Part& part, std::uint64_t face,
                                                            std::span<const CellFaceEntry> cells) {
    if constexpr (requires { part.push_cell_faces(face, cells); }) {
        co_return co_await part.push_cell_faces(face, cells);
    } else {
        for (const auto& c : cells) {
            auto r = co_await part.push_cell_face(face, c.cell_index, c.direction);
            if (!r) co_return std::unexpected(std::move(r.error()));
            if (!*r) co_return tev_helper::fail("Failed to add split face cell");
        }
        co_return tev_helper::Result<void>{};
    }
}

} // namespace tev_parsers
