#pragma once

// The X3DOM binary reader: a TIN kept as raw little-endian buffers without
// headers, one file of vertices (three 32-bit floats each), one of
// triangles (three unsigned 32-bit indices each, or 16-bit ones) and an
// optional colour file (r, g, b, a as 32-bit floats). The result is a
// collection "Tin-Metadata" of one TIN part with the colour as its colour
// attribute (opaque green without a colour file).
//
// The three names come from the name the caller selected: every "coord" in
// it becomes "indexes" and "color_intern" (part.coord.bin, part.indexes.bin,
// part.color_intern.bin); a name without "coord" reads the defaults "coord",
// "indexes" and "color_intern".
//
// Records are read one at a time through the file's 8 KiB buffer; a partial
// record at the end of a file is ignored. A triangle that names a vertex
// beyond the vertex file is refused.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tev_geometry/color.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/tin_sink.hpp"

namespace tev_parsers::x3dombinary {

inline constexpr std::string_view kTarget = "tev_parsers::x3dombinary";

struct X3domBinaryParser;

// The three file names of one read.
struct X3domFiles {
    std::string coord_file;
    std::string index_file;
    std::string color_file;
};
X3domFiles derive_names(const X3domBinaryParser& settings, std::string_view selected);

// The colour file's first 16 bytes as a colour; a shorter file fails with
// "failed to fill whole buffer" under the file's name.
tev_helper::Result<tev_geometry::Color> read_color(LocalFile& file, std::string_view file_name);

// Each loop pushes its records into the sink's current TIN part and answers
// how many it pushed. `vertex_count` bounds the indices.
template <TinSink Sink>
asio::awaitable<tev_helper::Result<std::uint64_t>> read_vertices(LocalFile& file, Sink& sink);
template <TinSink Sink>
asio::awaitable<tev_helper::Result<std::uint64_t>> read_triangles(LocalFile& file, bool short_indices,
                                                                  std::uint64_t vertex_count, Sink& sink);

struct X3domBinaryParser : Parser<MemorySink> {
    std::string coord_file = "coord";
    std::string index_file = "indexes";
    std::string color_file = "color_intern";
    bool short_indices = false;

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      MemorySink sink) const override;
};

// The whole read into `sink`, inside the span "parse_file".
template <TinSink Sink>
asio::awaitable<tev_helper::Result<typename Sink::Output>> parse_into(const X3domBinaryParser& settings,
                                                                      std::filesystem::path input_dir,
                                                                      std::string selected, Sink sink);

extern template asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>>
parse_into<MemoryTinSink>(const X3domBinaryParser&, std::filesystem::path, std::string, MemoryTinSink);

asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>>
parse_file(const X3domBinaryParser& settings, std::filesystem::path input_dir, std::string selected);

} // namespace tev_parsers::x3dombinary
