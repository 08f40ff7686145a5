#pragma once

// The STL reader: one ASCII or binary STL file becomes a collection of one
// TIN part, named after the file (extension included), opaque green.
// Vertices that are bit for bit the same 32-bit triple are one vertex, in
// order of first appearance; triangles keep the file's order and vertex
// order; facet normals are not used.
//
//   StlParser reader;
//   auto collection = co_await run_parser(dir, reader, "part.stl", MemorySink{});
//
// The read itself (`read_stl`, reader.hpp) is a template over the TIN sink;
// it is instantiated here for memory and in upload.cpp for the upload
// (upload.hpp).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/tin_sink.hpp"

namespace tev_parsers::stl {

inline constexpr std::string_view kTarget = "tev_parsers::stl";

enum class StlLayout : std::uint8_t { Ascii, Binary };

// Which grammar reads the file. A file of exactly 84 + 50·n bytes, n being
// the count at byte 80, is binary whatever its header says (binary headers
// often begin "solid "). Otherwise a first line (up to the first line feed)
// that is valid UTF-8 and begins with "solid " (after blanks or tabs, which
// some exporters indent every line with) makes it ASCII, anything else
// binary. The file is left at its start.
tev_helper::Result<StlLayout> detect_layout(LocalFile& file);

// Reads the opened file `file_name` into `sink` (opened and given its one
// TIN part here). Errors carry the file name and the line (ASCII) or byte
// (binary) as context around the grammar's own text.
template <TinSink Sink>
asio::awaitable<tev_helper::Result<void>> read_stl(LocalFile& file, std::string file_name, Sink& sink);

// Opens `file_name` in `input_dir` (before any sink exists) and reads it
// into `sink` inside the span "parse_file"; yields the sink's output.
template <TinSink Sink>
asio::awaitable<tev_helper::Result<typename Sink::Output>> parse_into(std::filesystem::path input_dir,
                                                                      std::string file_name, Sink sink);

extern template asio::awaitable<tev_helper::Result<void>> read_stl<MemoryTinSink>(LocalFile&, std::string,
                                                                                  MemoryTinSink&);
extern template asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>>
parse_into<MemoryTinSink>(std::filesystem::path, std::string, MemoryTinSink);

// The read into memory.
asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> parse_file(std::filesystem::path input_dir,
                                                                                         std::string file_name);

class StlParser final : public Parser<MemorySink> {
public:
    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      MemorySink sink) const override;
};

} // namespace tev_parsers::stl
