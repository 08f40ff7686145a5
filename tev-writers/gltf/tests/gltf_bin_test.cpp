/*
 * Writes small tiles through write_glb into a temporary folder and checks the resulting file byte
 * by byte, then checks the JSON text that describes such tiles. The triangles helper builds the
 * geometry, glb_bytes does the round trip to disk and back, and at reads a number at a byte
 * offset. The binary tests go from a plain triangle to texture coordinates and images, then to the
 * limits on indices and file length. The JSON tests compare text and numbering, and in one place
 * use binary_length so that the document and the binary chunk must agree on the size.
 */
#include <tev_writers/gltf/gltf_bin.hpp>
#include <tev_writers/gltf/gltf_json.hpp>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tev_testing/temp_dir.hpp"

namespace {

namespace bin = tev_writers::gltf::gltf_bin;
namespace json = tev_writers::gltf::gltf_json;
using tev_geometry::Point;
using tev_writers::gltf::GltfTile;
using tev_writers::writer_helper::tiling_helper::TileKind;

// Builds a strip of n triangles over n + 2 points, where triangle k uses points k, k + 1 and k +
// 2. Point i lies at x = origin.x + i with y alternating between 0 and 1, so the points are
// absolute and the origin has to be subtracted when they are written. triangles(2) gives 4 points
// and 6 indices.
GltfTile triangles(std::size_t n, Point origin = {}) {
    GltfTile t;
    for (std::size_t i = 0; i < n + 2; ++i) t.points.push_back({origin.x + double(i), double(i % 2), 0.0});
    std::vector<tev_geometry::Triangle> tris;
    for (std::uint64_t k = 0; k < n; ++k) tris.push_back({{k, k + 1, k + 2}});
    t.primitives = std::move(tris);
    t.origin = origin;
    t.kind = TileKind::Triangles;
    return t;
}

// The bytes of a GLB written by write_glb.
std::string glb_bytes(std::string text, std::vector<GltfTile> tiles, const bin::BinBuffer* images) {
    tev_testing::TempDir dir;
    {
        tev_writers::file_writer::FileWriter files(dir.path());
        auto file = files.file_for_single_extension("t", "glb");
        // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
        // function that returns a string.
        EXPECT_TRUE(file.has_value());
        auto written = bin::write_glb(*file->stream, std::move(text), tiles, images);
        EXPECT_TRUE(written.has_value());
        // Drops this function's hold on the file before the writer closes it. The closing, and the
        // end of the writer's scope, must come before the file is opened below, or the read could
        // miss bytes still in a buffer.
        file = {};
        EXPECT_TRUE(files.close_files().has_value());
    }
    std::ifstream in(dir.path() / "t.glb", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Copies with memcpy because an offset need not suit the alignment of T. The bytes are taken in
// the machine's own order, so the expected values hold on a little-endian host. There is no range
// check: the caller must know that offset + sizeof(T) lies inside the string.
template <typename T>
T at(const std::string& bytes, std::size_t offset) {
    T v{};
    std::memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

TEST(GltfBin, HeaderPaddingIndicesAndOffsets) {
    // One triangle: 3 indices (6 bytes) then 2 zero bytes; a JSON text of 5
    // bytes padded to 8 with blanks; the position relative to the offset.
    GltfTile tile = triangles(1, {1000000.0, 0.0, 0.0});
    // Less the origin, x becomes 1000000.25 - 1000000 = 0.25, while y and z keep their values
    // because the origin is zero there.
    tile.points[0] = {1000000.25, 2.0, 3.0};
    const std::string bytes = glb_bytes("{\"a\"}", {tile}, nullptr);
    // 28 bytes are the 12-byte file header and two 8-byte chunk headers, then come 8 bytes of
    // text, 8 of indices and 3 points of 12 bytes: 80 in all. ASSERT stops the test here on a
    // short file, since the reads below rely on this size.
    ASSERT_EQ(bytes.size(), 28U + 8U + 8U + 36U);
    EXPECT_EQ(bytes.substr(0, 4), "glTF");
    EXPECT_EQ(at<std::uint32_t>(bytes, 4), 2U);
    EXPECT_EQ(at<std::uint32_t>(bytes, 8), bytes.size());
    // The chunk length counts the blanks, so it is 8 and not the 5 bytes of the text passed in.
    EXPECT_EQ(at<std::uint32_t>(bytes, 12), 8U);
    EXPECT_EQ(bytes.substr(16, 4), "JSON");
    EXPECT_EQ(bytes.substr(20, 8), "{\"a\"}   ");
    EXPECT_EQ(at<std::uint32_t>(bytes, 28), 44U);
    // The length is given because the fourth byte is zero and would otherwise end the literal.
    EXPECT_EQ(bytes.substr(32, 4), std::string("BIN\0", 4));
    EXPECT_EQ(at<std::uint16_t>(bytes, 36), 0U);
    EXPECT_EQ(at<std::uint16_t>(bytes, 38), 1U);
    EXPECT_EQ(at<std::uint16_t>(bytes, 40), 2U);
    EXPECT_EQ(at<std::uint16_t>(bytes, 42), 0U);
    EXPECT_EQ(at<float>(bytes, 44), 0.25F);
    EXPECT_EQ(at<float>(bytes, 48), 2.0F);
    EXPECT_EQ(at<float>(bytes, 52), 3.0F);
    // Two triangles (12 bytes of indices) need no padding; an 8-byte text none.
    EXPECT_EQ(glb_bytes("{\"ab\":1}", {triangles(2)}, nullptr).size(), 28U + 8U + 12U + 48U);
}

TEST(GltfBin, TextureCoordinatesByKind) {
    bin::BinBuffer images;
    images.push_encoded(std::vector<std::uint8_t>{1, 2, 3, 4, 5});
    // Five bytes are recorded as 8: each image is padded to a multiple of four, and the padded
    // length is what gets stored.
    ASSERT_EQ(images.image_lengths, std::vector<std::uint64_t>{8});
    const struct {
        std::uint8_t tile_kind;
        bool with_images;
        std::vector<float> written; // empty: no block
    } cases[] = {
        {2, true, {0.75F, 0.5F}},  // triangles: 1 - a, b
        {4, true, {0.5F, 0.75F}},  // yz_plane_slice: b, c
        {8, true, {0.75F, 0.75F}}, // xz_volume_slice: 1 - a, c
        {0, true, {0.75F, 0.5F}},  // points
        {12, true, {}},            // a wireframe carries none
        {2, false, {}},            // nor a document without images
    };
    for (const auto& c : cases) {
        GltfTile tile = triangles(2);
        tile.kind = static_cast<TileKind>(c.tile_kind);
        // A point tile holds a count in place of a triangle list. Four points give 8 bytes of
        // indices, where the two triangles of the other cases give 12.
        if (c.tile_kind == 0) tile.primitives = std::uint16_t{4};
        tile.vertex_attribute.assign(tile.points.size(), {0.25F, 0.5F, 0.75F});
        const auto* buffer = c.with_images ? &images : nullptr;
        const std::string bytes = glb_bytes("{}  ", {tile}, buffer);
        // The block of coordinates follows 28 header bytes, the 4-byte text, the indices and 4
        // positions of 12 bytes. For kind 2 that is 28 + 4 + 12 + 48 = 92, and for kind 0 it is
        // 88.
        const std::size_t coords = 28 + 4 + bin::index_block_length(bin::index_count(tile)) + 12 * 4;
        const std::size_t tail = c.with_images ? 8 : 0;
        EXPECT_EQ(bytes.size(), coords + (c.written.empty() ? 0 : 8 * tile.points.size()) + tail) << int(c.tile_kind);
        // Taking off 32 bytes, the headers and the text, leaves the binary chunk's contents. For
        // kind 2 with images, 132 - 32 = 100.
        EXPECT_EQ(bin::binary_length(std::vector<GltfTile>{tile}, buffer), bytes.size() - 32) << int(c.tile_kind);
        if (c.written.empty() || bytes.size() < coords + 8) continue;
        EXPECT_EQ(at<float>(bytes, coords), c.written[0]) << int(c.tile_kind);
        EXPECT_EQ(at<float>(bytes, coords + 4), c.written[1]) << int(c.tile_kind);
        // The last vertex's pair, then the image bytes.
        EXPECT_EQ(at<float>(bytes, coords + 3 * 8 + 4), c.written[1]) << int(c.tile_kind);
        EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("\1\2\3\4\5\0\0\0", 8));
    }
}

TEST(GltfBin, IndexLimitsAndPointTiles) {
    tev_testing::TempDir dir;
    tev_writers::file_writer::FileWriter files(dir.path());
    auto file = files.file_for_single_extension("i", "bin");
    ASSERT_TRUE(file.has_value());
    const struct {
        std::uint64_t index;
        bool accepted;
    } cases[] = {{65535, true}, {65536, false}, {1ULL << 32, false}};
    for (const auto& c : cases) {
        std::vector<tev_geometry::Triangle> tri{{{0, 1, c.index}}};
        const tev_writers::writer_helper::tiling_helper::TilePrimitives p = tri;
        if (c.accepted) {
            EXPECT_EQ(bin::write_indices(p, *file->stream).value(), 6U);
        } else {
            EXPECT_THROW((void)bin::write_indices(p, *file->stream), tev_helper::InvariantError) << c.index;
        }
    }
    // A point tile of 3 points writes 0, 1, 2 and is padded to 8 bytes.
    GltfTile points;
    points.points = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    points.primitives = std::uint16_t{3};
    const std::string bytes = glb_bytes("{}  ", {points}, nullptr);
    // The index block starts at byte 32, after 28 header bytes and a text that needs no padding.
    EXPECT_EQ(at<std::uint16_t>(bytes, 32), 0U);
    EXPECT_EQ(at<std::uint16_t>(bytes, 34), 1U);
    EXPECT_EQ(at<std::uint16_t>(bytes, 36), 2U);
    EXPECT_EQ(at<std::uint16_t>(bytes, 38), 0U);
    EXPECT_EQ(bytes.size(), 32U + 8U + 36U);
    // The tetrahedral tile kind has no glTF kind.
    EXPECT_THROW((void)bin::from_tile_kind(1), tev_helper::InvariantError);
    EXPECT_EQ(bin::kind_text(bin::from_tile_kind(12)), "xy_volume_slice_wireframe");
}

TEST(GltfBin, FileLengthLimit) {
    const struct {
        std::uint64_t json;
        std::uint64_t binary;
        bool accepted;
    } cases[] = {
        {4, 0xFFFF'FFFFULL - 28 - 4 - 3, true},
        {4, 0xFFFF'FFFFULL - 28 - 4 - 3 + 4, false},
        {5, 0xFFFF'FFFFULL - 28 - 5, false}, // the padding counts
        {8, 40ULL * 1024 * 1024 * 1024, false},
    };
    // The first case totals 28 + 4 + 4294967260 = 4294967292, the largest multiple of four that
    // fits in 32 bits, and four more bytes reach 2^32. In the third case the text of 5 counts as
    // 8, which makes 4294967298. The 40 GiB case is ten times 2^32, so a sum kept in 32 bits would
    // wrap to 36 and pass.
    for (const auto& c : cases) {
        auto r = bin::glb_length("big.glb", c.json, c.binary);
        EXPECT_EQ(r.has_value(), c.accepted) << c.binary;
        if (!r) {
            EXPECT_EQ(r.error().full(), fmt::format("The GLB file big.glb would hold {} bytes, more than a GLB file can hold",
                                                   28 + (c.json + 3) / 4 * 4 + c.binary));
        }
    }
}

TEST(GltfJson, TileSummaryLimitAndColours) {
    GltfTile tile;
    tile.points.assign(65535, Point{1, 2, 3});
    tile.primitives = std::uint16_t{65535};
    EXPECT_TRUE(json::GltfMeshSummary::from_tile(tile, false).has_value());
    // One more point makes 65536. The primitive count stays at 65535, so it is the number of
    // points that causes the refusal.
    tile.points.emplace_back(Point{});
    EXPECT_EQ(json::GltfMeshSummary::from_tile(tile, false).error().full(), "glTF tile is too big (max 65535 points))");

    EXPECT_NEAR(json::srgb_to_linear(0.5F), 0.214F, 0.0005F);
    EXPECT_NEAR(json::srgb_to_linear(0.8F), 0.604F, 0.0005F);
    // Input outside 0 to 1 is clamped before or during the conversion, so the result stays in that
    // range too.
    EXPECT_EQ(json::srgb_to_linear(2.0F), 1.0F);
    EXPECT_EQ(json::srgb_to_linear(-1.0F), 0.0F);
}

TEST(GltfJson, FlatDocumentOfOneTriangle) {
    tev_geometry::CommonData meta;
    meta.name = "T";
    GltfTile tile = triangles(1, {10.0, 0.0, 0.0});
    tile.points.resize(3);
    const auto text = json::tiles_document(meta, std::vector<GltfTile>{tile}, nullptr);
    ASSERT_TRUE(text.has_value());
    // The whole text is compared, so key order and number format count as well. The points run
    // from x = 10 to 12, but min and max are 0 and 2 because the root node carries the origin as
    // its translation. The buffer's 44 bytes are 8 of padded indices and 36 of positions.
    EXPECT_EQ(*text,
              "{\"accessors\":[{\"bufferView\":0,\"componentType\":5123,\"count\":3,\"type\":\"SCALAR\"},"
              "{\"bufferView\":1,\"componentType\":5126,\"count\":3,\"max\":[2.0,1.0,0.0],\"min\":[0.0,0.0,0.0],"
              "\"type\":\"VEC3\"}],"
              "\"asset\":{\"generator\":\"TEV 3\",\"version\":\"2.0\"},"
              "\"bufferViews\":[{\"buffer\":0,\"byteLength\":8,\"byteOffset\":0,\"target\":34963},"
              "{\"buffer\":0,\"byteLength\":36,\"byteOffset\":8,\"target\":34962}],"
              "\"buffers\":[{\"byteLength\":44}],"
              "\"materials\":[{\"doubleSided\":true,\"pbrMetallicRoughness\":{\"baseColorFactor\":["
                  + std::string("0.6038272976875305,0.6038272976875305,0.6038272976875305,1.0") +
              "],\"metallicFactor\":0,\"roughnessFactor\":1}}],"
              "\"meshes\":[{\"name\":\"T_0\",\"primitives\":[{\"attributes\":{\"POSITION\":1},\"indices\":0,"
              "\"material\":0,\"mode\":4}]}],"
              "\"nodes\":[{\"children\":[1],\"name\":\"T\",\"translation\":[10.0,0.0,0.0]},"
              "{\"mesh\":0,\"name\":\"T_triangles_0\"}],"
              "\"scene\":0,\"scenes\":[{\"name\":\"Scene\",\"nodes\":[0]}]}");
    EXPECT_EQ(json::tiles_document(meta, {}, nullptr).error().full(), "glTF tileset is empty (empty geometry)");
}

TEST(GltfJson, ColoursTextureCoordinatesAndNormalsShareTheNumbering) {
    // Tile 0: colours, coordinates and normals (5 accessors); tile 1: plain.
    bin::BinBuffer images;
    images.push_encoded(std::vector<std::uint8_t>{1, 2, 3, 4});
    GltfTile full = triangles(1);
    // Vertex ids carry packed colours here, and they are what makes the document give this tile a
    // COLOR_0 attribute.
    full.vertex_ids.assign(3, 0x7F00FF00);
    full.vertex_attribute.assign(3, {0, 0, 0});
    full.normals.assign(3, {0, 0, 1});
    const std::vector<GltfTile> tiles{full, triangles(1)};
    tev_geometry::CommonData meta;
    meta.name = "M";
    const auto text = json::tiles_document(meta, tiles, &images);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\"attributes\":{\"COLOR_0\":2,\"NORMAL\":4,\"POSITION\":1,\"TEXCOORD_0\":3},\"indices\":0,"
                         "\"material\":1"),
              std::string::npos);
    // Tile 0 takes accessors 0 to 4, so tile 1 starts at 5 with its indices and has its positions
    // at 6. The mesh name ends in the tile's first accessor number, not in the tile's place in the
    // list.
    EXPECT_NE(text->find("{\"name\":\"M_5\",\"primitives\":[{\"attributes\":{\"POSITION\":6},\"indices\":5"),
              std::string::npos);
    // The image's view follows the 7 tile views; the buffer counts every block.
    EXPECT_NE(text->find("\"images\":[{\"bufferView\":7,\"mimeType\":\"image/png\"}]"), std::string::npos);
    EXPECT_NE(text->find(fmt::format("\"buffers\":[{{\"byteLength\":{}}}]", bin::binary_length(tiles, &images))),
              std::string::npos);
    EXPECT_NE(text->find("\"samplers\":[{\"wrapS\":33071,\"wrapT\":33071}]"), std::string::npos);
}

} // namespace
