#pragma once

// Progressive meshes for the web viewer: a triangle mesh cut into tiles of
// bounded vertex count by a k-d tree; inside a tile every vertex is
// quantised to 16 bits per axis against the tile's box and every triangle
// sorted into one of 16 precision levels, so that the viewer draws a coarse
// mesh from the first level files and refines it as later ones arrive.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/json_writer.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/tev_web/attributes.hpp"

namespace tev_writers::tev_web {

inline constexpr std::size_t kPopLevels = 16;
// The tile limit of meshes, and of the face triangles of tetrahedral meshes.
inline constexpr std::uint64_t kPopVertexLimit = 500000;
inline constexpr std::uint64_t kPopTetraFaceVertexLimit = 250000;

struct PopLevel {
    std::string src;
    std::uint64_t index_count = 0;
    std::uint64_t vertex_count = 0;

    void serialize(tev_helper::JsonTextWriter& json) const;
};

// One tile's record.
struct PopGeometry {
    tev_geometry::Point position;        // minimum corner of the tile box
    tev_geometry::Point local_position;  // half the size
    tev_geometry::Point size;            // a flat extent is 1
    std::uint64_t total_vertex_count = 0;
    std::uint64_t total_index_count = 0;
    std::array<PopLevel, kPopLevels> levels;
    std::optional<std::string> texture;
    std::optional<std::string> srs_code;  // null when absent
    std::optional<std::string> attr_json;

    void serialize(tev_helper::JsonTextWriter& json) const;
};

// Dynamic colouring of a mesh already written: one RGB byte triple per
// mesh vertex and the colour map's identifier.
struct PopColours {
    std::span<const std::array<std::uint8_t, 3>> colours;
    std::int64_t colormap_id = 0;
};

struct PopWrite {
    // The texture image's path: its last component names the texture, and
    // its presence lets "tex_u"/"tex_v" vertex columns give the texture
    // coordinates.
    std::optional<std::string> texture_path;
    // "{code type}:{code name}", or absent.
    std::optional<std::string> srs_code;
    // Appended to every file name.
    std::string name;
    // Colour-file mode: only the per-tile colour files are written.
    const PopColours* colours = nullptr;
    // The tile records are handed back here instead of the index file
    // "inline{name}.json".
    std::vector<PopGeometry>* collector = nullptr;
    std::string prefix = "pop";
    // The mesh's attribute file "attrs{name}", written once and named by
    // every tile.
    bool attribute_file = false;
    const AliasTable* aliases = nullptr;
    const std::vector<StyleEntry>* styles = nullptr;
    // The most vertices of one k-d tree leaf; the mesh's `WebPopTilingLimit`
    // attribute, a positive integer, replaces it.
    std::uint64_t tiling_limit = kPopVertexLimit;
};

// The level of a triangle of quantised corners: the first level at which
// its three corners, each axis shifted right by 15 − level bits, pairwise
// differ; 15 when they never do.
std::uint8_t pop_triangle_level(const std::array<std::array<std::uint16_t, 3>, 3>& corners);

// Level files "{prefix}{name}_{tile}_{level}.bin" (4 bytes per index and 29
// per vertex: colour, texture, quantised position, normal), or in colour
// mode one colour file per tile "{tile, zero-padded}_colormap{name}_{id}".
// A leaf whose vertices belong to no triangle writes no file and no record;
// tile numbers keep counting leaves. A colour list shorter than the
// vertices is refused before any file.
tev_helper::Result<void> write_pop_geometry(file_writer::FileWriter& files, const tev_geometry::TinMesh& mesh,
                                            const PopWrite& how);

} // namespace tev_writers::tev_web
