#pragma once

// The GLB container of every glTF file the scene writers write: a 12-byte
// header, the JSON chunk (padded with blanks) and the binary chunk. The
// binary chunk holds, per tile in tile order: the 16-bit indices (two zero
// bytes after an odd count), the positions relative to the tile's offset
// as 32-bit floats, the RGBA8 colours, the two-component texture
// coordinates (only with an image buffer and a textured kind) and the
// normals; then the PNG images of the image buffer. Every length is
// computed from the counts before a byte is written, so a file is streamed
// tile by tile and never assembled in memory.
//
// A tile is `tiling_helper::TileGeometry`: its `vertex_attribute` holds the
// texture coordinates (three floats, turned into two by the kind), its
// `vertex_ids` the colours (RGBA8 packed with red in the lowest byte).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tev_geometry/color.hpp>
#include <tev_geometry/common/property.hpp>
#include <tev_helper/error.hpp>
#include <tev_writers/enum_texts.hpp>
#include <tev_writers/file_writer.hpp>
#include <tev_writers/writer_helper/tiling_helper.hpp>

namespace tev_writers::gltf {

using GltfTile = writer_helper::tiling_helper::TileGeometry;

namespace gltf_bin {

// The tile kinds of the section documents follow the four of the tiling
// helper: 4 "yz_plane_slice" ... 12 "xy_volume_slice_wireframe".
using GltfMeshKind = ::tev_writers::GltfSectionKind;

// The tile kind of a mesh kind (its value + 1, points stay 0).
std::uint8_t tile_kind_of(GltfMeshKind kind);
// Tile kind 0 → points, 2..12 → 1..11. Tetrahedra (1) and any value past
// 12 are a broken invariant ("Should never tetra in glTF.").
GltfMeshKind from_tile_kind(std::uint8_t tile_kind);
// "points", "triangles", ..., "xy_volume_slice_wireframe".
std::string_view kind_text(GltfMeshKind kind);
// Kinds up to "xy_volume_slice" may carry texture coordinates.
inline bool is_textured(GltfMeshKind kind) { return static_cast<std::uint8_t>(kind) <= 8; }

// The texture images of one document: PNGs back to back, each padded with
// zero bytes to a multiple of 4, with the padded length of each.
struct BinBuffer {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> image_lengths;

    // Encodes width × height RGBA8 pixels (row by row, top row first) as a
    // PNG and appends it. A pixel count that does not match, a zero side or
    // an encoder failure is the error; the buffer keeps its earlier images.
    tev_helper::Result<void> push_rgba_image(std::span<const std::uint8_t> rgba, std::uint64_t width,
                                             std::uint64_t height);
    // The same for pixels packed as 32-bit values (red in the lowest byte).
    tev_helper::Result<void> push_pixel_image(std::span<const std::uint32_t> pixels, std::uint64_t width,
                                              std::uint64_t height);
    // Appends an already encoded PNG and pads it.
    void push_encoded(std::span<const std::uint8_t> png);
    // One slice of a grid's cells, coloured when it is drawn (the colour
    // helper's `grid_slice_image` lays out its pixels).
    struct GridImage {
        const tev_geometry::Property& values;
        const tev_geometry::Colormap& map;
        std::array<std::uint64_t, 3> counts; // cells along u, v, w
        std::uint8_t axis = 0;               // the axis the slice crosses
        std::uint64_t index = 0;             // its cell along that axis
    };
    tev_helper::Result<void> push_grid_image(const GridImage& image);
};

// Index count of a tile: 3 per triangle, 2 per segment, 1 per point.
std::uint64_t index_count(const GltfTile& tile);
// Bytes of the index block with its padding to a multiple of 4.
inline std::uint64_t index_block_length(std::uint64_t indices) { return (2 * indices + 3) / 4 * 4; }
// Whether the tile's texture coordinates are written: an image buffer is
// given, the kind is textured and the tile has them.
bool writes_texture_coordinates(const GltfTile& tile, bool has_images);

// The binary chunk length B: every tile's blocks plus the image bytes.
std::uint64_t binary_length(std::span<const GltfTile> tiles, const BinBuffer* images);

// The whole file length 28 + J + B (J the padded JSON length), computed in
// 64 bits; a file the 32-bit length field cannot carry is refused with
// "The GLB file {name} would hold {n} bytes, more than a GLB file can hold".
tev_helper::Result<std::uint64_t> glb_length(std::string_view file_name, std::uint64_t json_length,
                                             std::uint64_t binary_chunk_length);

// Writes block 1 of one tile: every index as 16 bits (an index above 65535
// is a broken invariant), the points of a point tile as 0 .. n − 1.
// Answers the bytes written (2 per index, padding not included).
tev_helper::Result<std::uint64_t> write_indices(const writer_helper::tiling_helper::TilePrimitives& primitives,
                                                file_writer::OutputStream& out);

// The pieces of `write_glb` for writers that stream their tiles: the header
// and JSON chunk (the text padded here) with the binary chunk's header,
// then each tile's blocks (`count`: binary bytes written so far), then the
// images.
tev_helper::Result<void> write_glb_head(file_writer::OutputStream& out, std::string json, std::uint64_t binary_chunk_length);
tev_helper::Result<void> write_tile_blocks(file_writer::OutputStream& out, const GltfTile& tile, bool has_images,
                                           std::uint64_t& count);
// The same, the tile's blocks first gathered in `scratch` (reused from tile
// to tile; it only grows) and handed to the file in one write.
tev_helper::Result<void> write_tile_blocks(file_writer::OutputStream& out, const GltfTile& tile, bool has_images,
                                           std::uint64_t& count, std::vector<char>& scratch);
// The same with the tile's indices given as 16-bit values (its primitives
// are not looked at), for writers that number a tile's vertices as they
// cut it.
tev_helper::Result<void> write_tile_blocks(file_writer::OutputStream& out, std::span<const std::uint16_t> indices,
                                           const GltfTile& tile, bool has_images, std::uint64_t& count,
                                           std::vector<char>& scratch);
// The binary chunk length of one tile without images.
std::uint64_t tile_binary_length(const GltfTile& tile, bool has_images);

// Writes the GLB file; answers the bytes written (the total length). The
// caller has checked the length with `glb_length`; a stream failure is the
// error, with what was being written as context.
tev_helper::Result<std::uint64_t> write_glb(file_writer::OutputStream& out, std::string json,
                                            std::span<const GltfTile> tiles, const BinBuffer* images);

} // namespace gltf_bin
} // namespace tev_writers::gltf
