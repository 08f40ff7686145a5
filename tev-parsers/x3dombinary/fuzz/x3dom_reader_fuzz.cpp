// The X3DOM binary reader on outside bytes.
//
// Input: one flag byte (bit 0: 16-bit indices, bit 1: a colour file), two
// bytes giving the length of the vertex file, then the vertex file, then
// the index file (the rest; its first 16 bytes are also the colour file
// when asked for).
//
// Checked besides "no crash": a read gives one TIN whose triangles name
// only its points.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "../../../fuzz/fuzz_target.hpp"
#include "../../../fuzz/scratch_dir.hpp"
#include "tev_parsers/x3dombinary/parser.hpp"

namespace x3dom_reader_fuzz {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "x3dom_reader: %s\n", what);
    std::abort();
}

const fs::path& scratch_dir() {
    static ferrox_fuzz::ScratchDir dir("x3dom-reader");
    return dir.path();
}

void put(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fault("cannot write a file");
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t flags = data[0];
    const std::size_t coord_len = std::min<std::size_t>(size - 3, data[1] | (std::size_t{data[2]} << 8));
    const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    const fs::path dir = scratch_dir();
    put(dir / "coord", rest.substr(0, coord_len));
    put(dir / "indexes", rest.substr(coord_len));
    std::error_code ec;
    fs::remove(dir / "color_intern", ec);
    if ((flags & 2) != 0) put(dir / "color_intern", rest.substr(coord_len, 16));
    tev_parsers::x3dombinary::X3domBinaryParser settings;
    settings.short_indices = (flags & 1) != 0;
    asio::io_context io;
    auto f = asio::co_spawn(io, tev_parsers::x3dombinary::parse_file(settings, dir, "coord"), asio::use_future);
    io.run();
    auto got = f.get();
    if (!got) return 0;
    if (got->parts.size() != 1) fault("not one part");
    const auto* tin = got->parts[0].get_if<tev_geometry::GeometryKind::Tin>();
    if (tin == nullptr) fault("not a TIN");
    for (const auto& t : tin->primitives.get()) {
        for (auto v : t.vertices) {
            if (v >= tin->points.get().size()) fault("a triangle names a point the part does not hold");
        }
    }
    return 0;
}

} // namespace x3dom_reader_fuzz

FERROX_FUZZ_TARGET(x3dom_reader, x3dom_reader_fuzz::test_one_input);
