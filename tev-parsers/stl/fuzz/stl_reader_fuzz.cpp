// The STL reader on outside bytes: the input is the file.
//
// Checked besides "no crash": a read gives one TIN whose triangles name
// only its points, no two points with the same 32-bit patterns, and no
// more triangles than the file can hold.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "../../../fuzz/fuzz_target.hpp"
#include "../../../fuzz/scratch_dir.hpp"
#include "tev_parsers/stl/parser.hpp"

namespace stl_reader_fuzz {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "stl_reader: %s\n", what);
    std::abort();
}

const fs::path& scratch_dir() {
    static ferrox_fuzz::ScratchDir dir("stl-reader");
    return dir.path();
}

std::uint32_t bits(double v) { return std::bit_cast<std::uint32_t>(static_cast<float>(v)); }

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    const fs::path dir = scratch_dir();
    {
        std::ofstream out(dir / "m.stl", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) fault("cannot write the file");
    }
    asio::io_context io;
    auto f = asio::co_spawn(io, tev_parsers::stl::parse_file(dir, "m.stl"), asio::use_future);
    io.run();
    auto got = f.get();
    if (!got) return 0;
    // One part per solid: at least one, and no more than the file's text
    // can hold solid lines.
    if (got->parts.empty()) fault("no part");
    if (got->parts.size() > 1 && got->parts.size() * 12 > size + 12) fault("more solids than the file holds");
    std::size_t triangles = 0;
    for (const auto& part : got->parts) {
        const auto* tin = part.get_if<tev_geometry::GeometryKind::Tin>();
        if (tin == nullptr) fault("not a TIN");
        const auto& points = tin->points.get();
        std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> seen;
        for (const auto& p : points) {
            if (!seen.emplace(bits(p.x), bits(p.y), bits(p.z)).second) fault("a corner was not shared");
        }
        triangles += tin->primitives.get().size();
        for (const auto& t : tin->primitives.get()) {
            for (auto v : t.vertices) {
                if (v >= points.size()) fault("a triangle names a point the part does not hold");
            }
        }
    }
    if (triangles * 50 > size + 50) fault("more triangles than the file holds");
    return 0;
}

} // namespace stl_reader_fuzz

FERROX_FUZZ_TARGET(stl_reader, stl_reader_fuzz::test_one_input);
