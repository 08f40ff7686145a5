/*
 * Turns finished tiles and their images into the bytes of a GLB file: header, JSON chunk, then one
 * binary chunk. Sizes come first, since the head states the length of what follows; the length
 * functions and the block writers therefore have to agree byte for byte. Within a tile the order
 * is indices, padding, positions, colours, texture coordinates, normals, and the images follow the
 * last tile. A running byte count passes from tile to tile and decides the padding. The block
 * writers are templates over their sink, so the same code writes straight to the stream or gathers
 * a tile in a reused memory block first.
 */
#include <tev_writers/gltf/gltf_bin.hpp>

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include <tev_helper/log.hpp>
#include <tev_writers/writer_helper/colour_helper.hpp>

namespace tev_writers::gltf::gltf_bin {

namespace tiling = writer_helper::tiling_helper;
namespace colour = writer_helper::colour_helper;
using tev_helper::Result;

namespace {

constexpr const char* kTetraMessage = "Should never tetra in glTF.";
// The header stores the total length in 32 bits, so this is the largest length it can state;
// exactly this many bytes is still accepted.
constexpr std::uint64_t kMaxGlbLength = 0xFFFF'FFFFULL;

// Values go out little-endian whatever the host.
template <typename T>
void put_le(char* at, T value) {
    // A float goes out as its 32-bit pattern through the integer branch, so the byte order is
    // handled in one place.
    if constexpr (std::is_same_v<T, float>) {
        put_le(at, std::bit_cast<std::uint32_t>(value));
    } else {
        if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
        std::memcpy(at, &value, sizeof(T));
    }
}

// Encodes into a local vector first, so a failed encoding leaves the buffer and its list of
// lengths as they were.
Result<void> push_png(BinBuffer& buffer, std::span<const std::uint8_t> rgba, std::uint64_t width,
                      std::uint64_t height) {
    std::vector<std::uint8_t> png;
    if (auto r = colour::write_png_rgba(png, rgba, width, height); !r) return r;
    buffer.push_encoded(png);
    return {};
}

} // namespace

// Tile kinds have a value 1 that mesh kinds lack, so values above 0 move up by one: 0 stays 0, 1
// becomes 2, 11 becomes 12.
std::uint8_t tile_kind_of(GltfMeshKind kind) {
    const auto v = static_cast<std::uint8_t>(kind);
    return v == 0 ? 0 : static_cast<std::uint8_t>(v + 1);
}

// Inverse of `tile_kind_of`: 0 stays 0, 2 becomes 1, 12 becomes 11. Tile kind 1 has no mesh kind
// and, like values above 12, breaks the invariant.
GltfMeshKind from_tile_kind(std::uint8_t tile_kind) {
    tev_helper::invariant(tile_kind != 1 && tile_kind <= 12, kTetraMessage);
    return static_cast<GltfMeshKind>(tile_kind == 0 ? 0 : tile_kind - 1);
}

std::string_view kind_text(GltfMeshKind kind) { return ::tev_writers::text(kind); }

Result<void> BinBuffer::push_rgba_image(std::span<const std::uint8_t> rgba, std::uint64_t width,
                                        std::uint64_t height) {
    return push_png(*this, rgba, width, height);
}

Result<void> BinBuffer::push_pixel_image(std::span<const std::uint32_t> pixels, std::uint64_t width,
                                         std::uint64_t height) {
    // Red is the lowest byte of a pixel; on a little-endian host the bytes
    // are already in RGBA order.
    std::vector<std::uint8_t> rgba(pixels.size() * 4);
    // Shifts pick the channels by value, so the result does not depend on the host's byte order:
    // 0x80402010 becomes the bytes 0x10, 0x20, 0x40, 0x80.
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const std::uint32_t p = pixels[i];
        rgba[4 * i] = static_cast<std::uint8_t>(p & 0xFFU);
        rgba[4 * i + 1] = static_cast<std::uint8_t>((p >> 8) & 0xFFU);
        rgba[4 * i + 2] = static_cast<std::uint8_t>((p >> 16) & 0xFFU);
        rgba[4 * i + 3] = static_cast<std::uint8_t>(p >> 24);
    }
    return push_png(*this, rgba, width, height);
}

// The slice is coloured only here, and its pixels live no longer than this call; the buffer keeps
// just the PNG.
Result<void> BinBuffer::push_grid_image(const GridImage& image) {
    auto drawn = colour::grid_slice_image(image.values, image.map, image.counts, image.axis, image.index);
    if (!drawn) return tev_helper::fail(std::move(drawn).error());
    return push_png(*this, drawn->rgba, drawn->width, drawn->height);
}

// Zero bytes after the image keep the next one on a multiple of four. The recorded length includes
// them: 1001 bytes appended to an empty buffer get 3 zeros and are recorded as 1004, so the start
// of an image is the sum of the lengths before it.
void BinBuffer::push_encoded(std::span<const std::uint8_t> png) {
    const std::size_t start = bytes.size();
    bytes.insert(bytes.end(), png.begin(), png.end());
    while (bytes.size() % 4 != 0) bytes.push_back(0);
    image_lengths.push_back(bytes.size() - start);
}

std::uint64_t index_count(const GltfTile& tile) {
    return std::visit(
        [](const auto& p) -> std::uint64_t {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, std::uint16_t>) {
                // A bare number stands for that many single vertices, written as the indices 0 to
                // p - 1.
                return p;
            } else if constexpr (std::is_same_v<P, std::vector<tev_geometry::Triangle>>) {
                return 3 * static_cast<std::uint64_t>(p.size());
            } else if constexpr (std::is_same_v<P, std::vector<tev_geometry::LineSegment>>) {
                return 2 * static_cast<std::uint64_t>(p.size());
            } else {
                tev_helper::invariant(false, kTetraMessage);
                return 0;
            }
        },
        tile.primitives);
}

// Both the length calculation and the block writer ask this function. A second condition in either
// place could make the announced chunk length differ from the bytes written.
bool writes_texture_coordinates(const GltfTile& tile, bool has_images) {
    // The kind is converted last, so a tile without texture coordinates, or a file without images,
    // never reaches the invariant in `from_tile_kind`.
    return has_images && !tile.vertex_attribute.empty() &&
           is_textured(from_tile_kind(static_cast<std::uint8_t>(tile.kind)));
}

// Null `images` means a file without images. A buffer that is present but empty still counts as
// having images and so switches texture coordinates on, just as in `write_glb`.
std::uint64_t binary_length(std::span<const GltfTile> tiles, const BinBuffer* images) {
    std::uint64_t total = 0;
    for (const auto& t : tiles) total += tile_binary_length(t, images != nullptr);
    if (images != nullptr) total += images->bytes.size();
    return total;
}

Result<std::uint64_t> glb_length(std::string_view file_name, std::uint64_t json_length,
                                 std::uint64_t binary_chunk_length) {
    // Rounds up to a multiple of four, as `write_glb_head` does with spaces: 101 becomes 104, 104
    // stays.
    const std::uint64_t padded_json = (json_length + 3) / 4 * 4;
    // Each term stays far below 2^63, so the sum cannot wrap.
    const std::uint64_t total = 28 + padded_json + binary_chunk_length;
    if (total > kMaxGlbLength) {
        return tev_helper::failf("The GLB file {} would hold {} bytes, more than a GLB file can hold", file_name, total);
    }
    return total;
}

namespace {

// One tile's blocks gathered in memory behind the stream's own calls, so
// that a tile goes to the file in one write. The block only grows: it is
// reused from tile to tile.
class BlockSink {
public:
    // The vector belongs to the caller and must outlive the sink. Writing starts again at its
    // first byte, over what an earlier tile left there.
    explicit BlockSink(std::vector<char>& bytes) : bytes_(bytes) {}
    Result<char*> prepare(std::size_t n) {
        // At least doubling keeps the number of reallocations small: with 100 bytes, 90 of them
        // used, a request for 20 grows the block to 200. Growth may move the block, so a pointer
        // from an earlier call is no longer valid afterwards.
        if (bytes_.size() < used_ + n) bytes_.resize(std::max(used_ + n, 2 * bytes_.size()));
        return bytes_.data() + used_;
    }
    void commit(std::size_t n) { used_ += n; }
    Result<void> write(std::string_view text) {
        auto at = prepare(text.size());
        std::memcpy(*at, text.data(), text.size());
        commit(text.size());
        return {};
    }
    // Only the committed bytes; the vector itself is often longer, with stale bytes behind them.
    [[nodiscard]] std::string_view bytes() const { return {bytes_.data(), used_}; }

private:
    std::vector<char>& bytes_;
    std::size_t used_ = 0;
};

// Blocks of fixed-size records go to the sink's buffer directly, formatted
// in place, so a value costs no call of its own.
template <typename Sink, typename Fill>
Result<void> put_records(Sink& out, std::size_t n, std::size_t record, Fill&& fill) {
    // `record` must lie between 1 and the buffer size, otherwise no record fits a block and the
    // loop cannot advance. If the buffer held 100 bytes, records of 12 bytes would go 8 at a time.
    const std::size_t per_block = file_writer::OutputStream::kBufferSize / record;
    for (std::size_t i = 0; i < n;) {
        const std::size_t m = std::min(per_block, n - i);
        auto at = out.prepare(m * record);
        if (!at) return tev_helper::fail(std::move(at).error());
        // `fill` gets the record's index in the whole list, not in the block, and must set all
        // `record` bytes, since the space may hold old data.
        for (std::size_t k = 0; k < m; ++k) fill(*at + k * record, i + k);
        out.commit(m * record);
        i += m;
    }
    return {};
}

void put_index(char* at, std::uint64_t index) {
    // The document refuses tiles of more than 65535 positions, and the
    // tiler numbers a tile's vertices from 0, so a larger index means a
    // broken tile, never a file with wrapped indices.
    tev_helper::invariant(index <= 0xFFFF, "A glTF tile index exceeds 65535");
    put_le(at, static_cast<std::uint16_t>(index));
}

// Returns the bytes of the indices alone. The caller adds the padding, because that depends on the
// running count.
template <typename Sink>
Result<std::uint64_t> write_indices_to(const tiling::TilePrimitives& primitives, Sink& out) {
    return std::visit(
        [&](const auto& p) -> Result<std::uint64_t> {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, std::uint16_t>) {
                if (auto r = put_records(out, p, 2, [](char* at, std::size_t i) { put_index(at, i); }); !r) {
                    return tev_helper::fail(std::move(r).error());
                }
                return 2 * static_cast<std::uint64_t>(p);
            } else if constexpr (std::is_same_v<P, std::vector<tev_geometry::Triangle>> ||
                                 std::is_same_v<P, std::vector<tev_geometry::LineSegment>>) {
                // Taken from the primitive's own vertex array; it has to match the factors 3 and 2
                // in `index_count`, on which the announced length rests.
                constexpr std::size_t corners = std::tuple_size_v<decltype(P::value_type::vertices)>;
                auto fill = [&](char* at, std::size_t i) {
                    for (std::size_t c = 0; c < corners; ++c) put_index(at + 2 * c, p[i].vertices[c]);
                };
                if (auto r = put_records(out, p.size(), 2 * corners, fill); !r) return tev_helper::fail(std::move(r).error());
                return 2 * corners * static_cast<std::uint64_t>(p.size());
            } else {
                tev_helper::invariant(false, kTetraMessage);
                return 0;
            }
        },
        primitives);
}

} // namespace

Result<std::uint64_t> write_indices(const tiling::TilePrimitives& primitives, file_writer::OutputStream& out) {
    return write_indices_to(primitives, out);
}

namespace {

constexpr const char* kBinTarget = "tev_writers::gltf::gltf_bin";

tev_helper::Error while_writing(tev_helper::Error e, std::string_view what) {
    return std::move(e).context(fmt::format("while writing the {} of a GLB file", what));
}

} // namespace

// Must equal what `tile_blocks_to` adds to the count, index padding included. One triangle over
// three points, without colours or normals, takes 6 bytes of indices, 2 of padding and 36 of
// positions: 44.
std::uint64_t tile_binary_length(const GltfTile& t, bool has_images) {
    std::uint64_t total = index_block_length(index_count(t));
    total += 12 * (static_cast<std::uint64_t>(t.points.size()) + t.normals.size());
    total += 4 * static_cast<std::uint64_t>(t.vertex_ids.size());
    if (writes_texture_coordinates(t, has_images)) total += 8 * static_cast<std::uint64_t>(t.vertex_attribute.size());
    return total;
}

// Takes the JSON by value to pad it in place with spaces, which leave its meaning unchanged. `bin`
// has to be the exact length of what the caller writes next; it goes out as given, which works
// because each block in the chunk ends on a multiple of four.
Result<void> write_glb_head(file_writer::OutputStream& out, std::string json, std::uint64_t bin) {
    while (json.size() % 4 != 0) json.push_back(' ');
    const std::uint64_t total = 28 + json.size() + bin;
    tev_helper::invariant(total <= kMaxGlbLength, "GLB lengths are checked before the file is requested");
    std::array<char, 20> head{};
    std::memcpy(head.data(), "glTF", 4);
    put_le(head.data() + 4, std::uint32_t{2});
    put_le(head.data() + 8, static_cast<std::uint32_t>(total));
    // The padded size, so a reader that skips this many bytes lands on the binary chunk header.
    put_le(head.data() + 12, static_cast<std::uint32_t>(json.size()));
    std::memcpy(head.data() + 16, "JSON", 4);
    if (auto r = out.write(std::string_view(head.data(), head.size())); !r) {
        return tev_helper::fail(while_writing(std::move(r).error(), "header"));
    }
    if (auto r = out.write(json); !r) return tev_helper::fail(while_writing(std::move(r).error(), "JSON chunk"));
    std::array<char, 8> bin_head{};
    put_le(bin_head.data(), static_cast<std::uint32_t>(bin));
    // The chunk type is four bytes long and its last one is zero, hence the copy by length.
    std::memcpy(bin_head.data() + 4, "BIN\0", 4);
    if (auto r = out.write(std::string_view(bin_head.data(), bin_head.size())); !r) {
        return tev_helper::fail(while_writing(std::move(r).error(), "binary chunk header"));
    }
    return {};
}

namespace {

// The blocks after the indices: positions, colours, texture coordinates,
// normals. The index block before them was padded.
template <typename Sink>
Result<void> vertex_blocks_to(Sink& out, const GltfTile& tile, bool has_images, std::uint64_t& count) {
    auto failed = [](tev_helper::Error e, std::string_view what) { return tev_helper::fail(while_writing(std::move(e), what)); };
    // The count moves on only after a whole list has gone out. An empty list writes nothing and
    // leaves it unchanged.
    auto records = [&](std::size_t n, std::size_t record, auto&& fill, std::string_view what) -> Result<void> {
        if (auto r = put_records(out, n, record, fill); !r) return failed(std::move(r).error(), what);
        count += n * record;
        return {};
    };
    const auto& o = tile.origin;
    if (auto r = records(
            tile.points.size(), 12,
            [&](char* at, std::size_t i) {
                const auto& p = tile.points[i];
                // The origin is subtracted before narrowing to float. Near 500000 a float moves in
                // steps of 1/32, so 500000.123 would lose its decimals; relative to an origin of
                // 500000 the 0.123 survives.
                put_le(at, static_cast<float>(p.x - o.x));
                put_le(at + 4, static_cast<float>(p.y - o.y));
                put_le(at + 8, static_cast<float>(p.z - o.z));
            },
            "positions");
        !r) {
        return r;
    }
    TEV_DEBUG(kBinTarget, fmt::format("Count after vertices = {}", count));
    // The vertex ids carry the packed colours here, four bytes per vertex with the lowest byte
    // first.
    if (auto r = records(
            tile.vertex_ids.size(), 4,
            [&](char* at, std::size_t i) { put_le(at, static_cast<std::uint32_t>(tile.vertex_ids[i])); }, "colours");
        !r) {
        return r;
    }
    if (writes_texture_coordinates(tile, has_images)) {
        const auto kind = from_tile_kind(static_cast<std::uint8_t>(tile.kind));
        // The slice's plane decides which two of the three coordinates are used, and the first is
        // mirrored except on YZ slices. From (0.25, 0.5, 0.75) a YZ slice writes (0.5, 0.75), an
        // XZ slice (0.75, 0.75) and other kinds (0.75, 0.5).
        const bool yz = kind == GltfMeshKind::YzPlaneSlice || kind == GltfMeshKind::YzVolumeSlice;
        const bool xz = kind == GltfMeshKind::XzPlaneSlice || kind == GltfMeshKind::XzVolumeSlice;
        if (auto r = records(
                tile.vertex_attribute.size(), 8,
                [&](char* at, std::size_t i) {
                    const auto& c = tile.vertex_attribute[i];
                    put_le(at, yz ? c[1] : 1.0F - c[0]);
                    put_le(at + 4, yz || xz ? c[2] : c[1]);
                },
                "texture coordinates");
            !r) {
            return r;
        }
    }
    // Normals are directions, so the tile's origin is not subtracted from them.
    return records(
        tile.normals.size(), 12,
        [&](char* at, std::size_t i) {
            for (std::size_t k = 0; k < 3; ++k) put_le(at + 4 * k, tile.normals[i][k]);
        },
        "normals");
}

// Two zero bytes after an odd count keep the next block on 4 bytes.
template <typename Sink>
Result<void> pad_indices(Sink& out, std::uint64_t& count) {
    TEV_DEBUG(kBinTarget, fmt::format("Count after primitives = {}", count));
    // The count covers the whole chunk so far. Blocks before the indices end on a multiple of
    // four, so the remainder is 0 or 2: three indices take 6 bytes and get 2 more.
    if (count % 4 == 0) return {};
    // The length is given explicitly, because a view made from the literal alone would end at its
    // first zero byte and be empty.
    if (auto r = out.write(std::string_view("\0\0", 2)); !r) return tev_helper::fail(while_writing(std::move(r).error(), "indices"));
    count += 2;
    return {};
}

// `count` must be a multiple of four on entry, which holds after any complete tile. The padding
// has to come before the vertex blocks, or their floats would start off a 4-byte boundary.
template <typename Sink>
Result<void> tile_blocks_to(Sink& out, const GltfTile& tile, bool has_images, std::uint64_t& count) {
    auto indices = write_indices_to(tile.primitives, out);
    if (!indices) return tev_helper::fail(while_writing(std::move(indices).error(), "indices"));
    count += *indices;
    if (auto r = pad_indices(out, count); !r) return r;
    return vertex_blocks_to(out, tile, has_images, count);
}

} // namespace

Result<void> write_tile_blocks(file_writer::OutputStream& out, const GltfTile& tile, bool has_images,
                               std::uint64_t& count) {
    return tile_blocks_to(out, tile, has_images, count);
}

Result<void> write_tile_blocks(file_writer::OutputStream& out, const GltfTile& tile, bool has_images,
                               std::uint64_t& count, std::vector<char>& scratch) {
    // With the tile gathered in memory, `count` has already advanced when the stream is written.
    // After a failed write it includes bytes that did not reach the file.
    BlockSink block(scratch);
    if (auto r = tile_blocks_to(block, tile, has_images, count); !r) return r;
    // A block larger than the stream's buffer passes it by, in one write.
    if (auto r = out.write(block.bytes()); !r) return tev_helper::fail(while_writing(std::move(r).error(), "tile"));
    return {};
}

// Writes the given indices in place of `tile.primitives`, which is not read. A chunk sized with
// `tile_binary_length` therefore needs as many indices here as `index_count` gives for the tile.
// The 16-bit type makes the range check of `put_index` unnecessary.
Result<void> write_tile_blocks(file_writer::OutputStream& out, std::span<const std::uint16_t> indices,
                               const GltfTile& tile, bool has_images, std::uint64_t& count,
                               std::vector<char>& scratch) {
    BlockSink block(scratch);
    auto put = put_records(block, indices.size(), 2, [&](char* at, std::size_t i) { put_le(at, indices[i]); });
    if (!put) return tev_helper::fail(while_writing(std::move(put).error(), "indices"));
    count += 2 * static_cast<std::uint64_t>(indices.size());
    if (auto r = pad_indices(block, count); !r) return r;
    if (auto r = vertex_blocks_to(block, tile, has_images, count); !r) return r;
    if (auto r = out.write(block.bytes()); !r) return tev_helper::fail(while_writing(std::move(r).error(), "tile"));
    return {};
}

Result<std::uint64_t> write_glb(file_writer::OutputStream& out, std::string json, std::span<const GltfTile> tiles,
                                const BinBuffer* images) {
    TEV_DEBUG(kBinTarget, fmt::format("JSON made ({} subparts).", tiles.size()));
    const std::uint64_t bin = binary_length(tiles, images);
    TEV_DEBUG(kBinTarget, fmt::format("lengths made.(bin length = {})", bin));
    // Computed before the JSON is moved into `write_glb_head`; afterwards its size could no longer
    // be relied on.
    const std::uint64_t total = 28 + (json.size() + 3) / 4 * 4 + bin;
    if (auto r = write_glb_head(out, std::move(json), bin); !r) return tev_helper::fail(std::move(r).error());
    // One count for all tiles, starting at the first byte of the binary chunk.
    std::uint64_t count = 0;
    for (const auto& tile : tiles) {
        if (auto r = write_tile_blocks(out, tile, images != nullptr, count); !r) return tev_helper::fail(std::move(r).error());
    }
    // Copied as they stand: the images were padded when they entered the buffer, so the chunk
    // still ends on a multiple of four.
    if (images != nullptr) {
        if (auto r = out.write(std::string_view(reinterpret_cast<const char*>(images->bytes.data()), images->bytes.size()));
            !r) {
            return tev_helper::fail(while_writing(std::move(r).error(), "images"));
        }
    }
    // Bytes still held in the stream's buffer can fail to reach the file here, so the length is
    // returned only after the flush has succeeded.
    if (auto r = out.flush(); !r) return tev_helper::fail(while_writing(std::move(r).error(), "end"));
    return total;
}

} // namespace tev_writers::gltf::gltf_bin
