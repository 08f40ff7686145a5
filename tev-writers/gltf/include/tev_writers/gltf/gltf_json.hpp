#pragma once

// The JSON document of a GLB file. Every object is written with its keys in
// ascending byte order, compact, numbers in their shortest form (doubles
// with ".0" on whole values and the exponent as "1e+16", single-precision
// values widened to double), counts and indices as integers.
//
// Per tile, in tile order, the buffer views and accessors are: indices,
// positions, then colours (when the tile has them), texture coordinates
// (with an image buffer, a textured kind and coordinates on the tile) and
// normals (when it has them); the images' views follow all tile views.
// This is exactly the layout `gltf_bin::write_glb` writes.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tev_geometry/color.hpp>
#include <tev_geometry/common.hpp>
#include <tev_helper/error.hpp>
#include <tev_writers/gltf/gltf_bin.hpp>

namespace tev_writers::gltf::gltf_json {

using gltf_bin::BinBuffer;
using gltf_bin::GltfMeshKind;

struct GltfMeshSummary {
    std::uint64_t position_count = 0;
    std::uint64_t normal_count = 0;
    std::uint64_t primitive_count = 0;
    std::uint64_t colour_count = 0;
    // Texture coordinates the document declares (0 when none are written).
    std::uint64_t texture_coordinate_count = 0;
    std::array<double, 3> min{};
    std::array<double, 3> max{};
    std::array<double, 3> offset{};
    std::uint64_t vertices_per_primitive = 0;
    std::uint32_t mode = 0;
    GltfMeshKind kind = GltfMeshKind::Points;

    [[nodiscard]] std::uint64_t index_count() const { return vertices_per_primitive * primitive_count; }
    // Accessors (and views) of the tile: 2, 3, 4 or 5.
    [[nodiscard]] std::uint64_t accessor_count() const {
        return 2 + (colour_count > 0 ? 1 : 0) + (texture_coordinate_count > 0 ? 1 : 0) + (normal_count > 0 ? 1 : 0);
    }
    // Bytes of the tile's blocks in the binary chunk, padding included.
    [[nodiscard]] std::uint64_t binary_length() const {
        return gltf_bin::index_block_length(index_count()) + 12 * (position_count + normal_count) + 4 * colour_count +
               8 * texture_coordinate_count;
    }

    // More than 65535 positions: "glTF tile is too big (max 65535 points))".
    // `has_images`: whether the document carries an image buffer.
    static tev_helper::Result<GltfMeshSummary> from_tile(const GltfTile& tile, bool has_images);
};

// sRGB to linear (IEC 61966-2-1) in single precision, clamped to [0, 1].
float srgb_to_linear(float c);

class GltfJsonBuilder {
public:
    GltfJsonBuilder(std::vector<GltfMeshSummary> summaries, std::string prefix, tev_geometry::Color base_colour,
                    const BinBuffer* images);

    void add_buffers();
    void add_buffer_views();
    void add_accessors();
    void add_materials();
    // One mesh per tile, named prefix_k (k its first accessor).
    void add_meshes();
    void add_asset();
    void add_scenes();
    // Any other top-level entry, as JSON text.
    void insert(std::string key, std::string json) { root_[std::move(key)] = std::move(json); }

    [[nodiscard]] const std::vector<GltfMeshSummary>& summaries() const { return summaries_; }
    [[nodiscard]] const std::string& prefix() const { return prefix_; }
    [[nodiscard]] const BinBuffer* images() const { return images_; }
    // The first accessor of every tile, in tile order.
    [[nodiscard]] std::vector<std::uint64_t> first_accessors() const;

    // The document: the entries in key order, compact.
    [[nodiscard]] std::string serialise() const;

private:
    std::vector<GltfMeshSummary> summaries_;
    std::string prefix_;
    tev_geometry::Color base_colour_;
    const BinBuffer* images_;
    std::map<std::string, std::string> root_;
};

// The grouping nodes of the section documents: each call reserves the next
// `children` node numbers as its children.
struct GroupCounters {
    std::uint64_t next = 1;
    std::uint64_t first = 0;
};
void push_group_node(GroupCounters& counters, std::vector<std::string>& nodes, std::string_view prefix,
                     std::string_view name, std::uint64_t children, std::array<double, 3> translation);
// A node list as JSON text.
std::string node_list(std::span<const std::string> nodes);

// The flat document: a root node named after the geometry at the first
// tile's offset with one child per tile. No tiles: "glTF tileset is empty
// (empty geometry)". The base colour comes from the geometry's style,
// constrained colour or colour attribute (grey 0.8 without).
tev_helper::Result<std::string> tiles_document(const tev_geometry::CommonData& metadata,
                                               std::span<const GltfTile> tiles, const BinBuffer* images);
// The same from the tiles' summaries and the first tile's offset, for
// writers that count their tiles first and write them afterwards.
tev_helper::Result<std::string> tiles_document(const tev_geometry::CommonData& metadata,
                                               std::vector<GltfMeshSummary> summaries,
                                               std::array<double, 3> first_offset, const BinBuffer* images);

} // namespace tev_writers::gltf::gltf_json

namespace tev_writers::gltf::gltf_json {

// Tile counts of the three section families, in the order xy, xz, yz.
struct FamilyCounts {
    std::uint64_t xy = 0;
    std::uint64_t xz = 0;
    std::uint64_t yz = 0;
};

namespace voxet {

enum class VoxetGltfMode : std::uint8_t { Wireframes = 0, Planes = 1, VolumePlanes = 2 };
// "voxet_wireframes", "voxet_planes", "voxet_volume_planes".
std::string_view mode_text(VoxetGltfMode mode);

// The sections of a voxet: every section of a family reuses that family's
// tiles (placed by the section's step), with the section's own image as
// texture (section s, across xy then xz then yz, uses image s). Steps: the
// u, v and w cell vectors; the section counts are |upper − lower| along
// k (xy), j (xz) and i (yz). With `own_tiles` every section has tiles of
// its own, already in place (`counts` per section, the sections' tiles one
// after the other), and no section node is moved.
tev_helper::Result<std::string> sections_document(FamilyCounts counts, std::span<const GltfTile> tiles,
                                                  const BinBuffer* images, std::array<std::array<double, 3>, 3> steps,
                                                  std::array<std::uint64_t, 3> section_counts, VoxetGltfMode mode,
                                                  bool own_tiles = false);
// The same from the tiles' summaries (made with `document_images`' answer
// as the image flag) and the offset of the first tile, for writers that
// stream their tiles.
tev_helper::Result<std::string> sections_document(FamilyCounts counts, std::vector<GltfMeshSummary> summaries,
                                                  std::array<double, 3> offset, const BinBuffer* images,
                                                  std::array<std::array<double, 3>, 3> steps,
                                                  std::array<std::uint64_t, 3> section_counts, VoxetGltfMode mode,
                                                  bool own_tiles);
// The images a document of the mode carries: none for wireframes or an
// empty buffer.
const BinBuffer* document_images(const BinBuffer* images, VoxetGltfMode mode);

} // namespace voxet

namespace sgrid {

// The sections of a structured grid: one node per section owning the next
// `per_section` tiles (xy sections, then xz, then yz); tiles already in
// place, all grey. `volume_planes` names the root.
tev_helper::Result<std::string> sections_document(std::span<const GltfTile> tiles,
                                                  std::array<std::vector<std::uint64_t>, 3> per_section,
                                                  bool volume_planes);

} // namespace sgrid
} // namespace tev_writers::gltf::gltf_json
