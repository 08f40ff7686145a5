// Fuzz target: a whole GOCAD file from outside through the header scan and
// the reader's entry (mesh objects into memory; grid objects find no
// companion files here, which gocad_grid_files covers).
//
// The input is the file. It is scanned for its objects, the first objects
// the scan lists are read by their byte ranges, and the file is read once
// without a range (every object of its first object's kind, one by one). The reads are 7, 64 or 4096 bytes
// (by the input's size modulo 3), so that they cut the text everywhere.
//
// Checked besides "no crash, no sanitizer report, no leak": the scan's
// ranges lie in the file, in order, without overlap, each starting with a
// GOCAD line; a read object has parts whose elements name only points of
// their part. GOCAD_OBJECTS_VERBOSE=1 prints each outcome.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "../../../fuzz/fuzz_target.hpp"
#include "../../../fuzz/scratch_dir.hpp"
#include "tev_parsers/gocad/header.hpp"
#include "tev_parsers/gocad/parser.hpp"

namespace gocad_objects_fuzz {

namespace {

namespace fs = std::filesystem;
using namespace tev_parsers::gocad;

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "gocad_objects: %s\n", what.c_str());
    std::abort();
}

const fs::path& scratch_dir() {
    static ferrox_fuzz::ScratchDir dir("gocad-objects");
    return dir.path();
}

tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> read_object(const fs::path& dir,
                                                                         std::optional<std::uint64_t> start,
                                                                         std::optional<std::uint64_t> end) {
    GocadReadOptions options;
    options.read_offset_start = start;
    options.read_offset_end = end;
    GocadParser parser(options);
    asio::io_context io;
    auto f = asio::co_spawn(io, parser.parse(dir, "m.gp", tev_parsers::MemorySink{}), asio::use_future);
    io.run();
    return f.get();
}

void check(const tev_geometry::ReadableSubdividedGeometry& g) {
    if (g.parts.empty()) fault("an object read without parts");
    for (const auto& part : g.parts) {
        std::visit(
            [](const auto& p) {
                if constexpr (requires { p.primitives; p.points; }) {
                    for (std::size_t i = 0; i < p.primitives.size(); ++i) {
                        for (auto v : p.primitives[i].vertices) {
                            if (v >= p.points.size()) fault("an element names a point its part does not hold");
                        }
                    }
                }
            },
            part.variant());
    }
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    const fs::path dir = scratch_dir();
    {
        std::ofstream out(dir / "m.gp", std::ios::binary | std::ios::trunc);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
        if (!out) fault("cannot write the file");
    }
    static constexpr std::size_t kReads[] = {7, 64, 4096};
    testing::set_read_chunk(kReads[size % 3]);
    const bool verbose = std::getenv("GOCAD_OBJECTS_VERBOSE") != nullptr;
    auto headers = parse_gocad_headers(dir, "m.gp", tev_parsers::ReaderGeometryKind::Undefined);
    if (verbose) std::fprintf(stderr, "scan: %s\n", headers ? fmt::format("{} objects", headers->size()).c_str()
                                                             : headers.error().full().c_str());
    if (headers) {
        std::int64_t last_end = 0;
        for (const auto& h : *headers) {
            const auto [start, end] = h.byte_range;
            if (start < last_end || end <= start || static_cast<std::uint64_t>(end) > size)
                fault(fmt::format("object range {}..{} after {} in a file of {} bytes", start, end, last_end, size));
            if (!file.substr(static_cast<std::size_t>(start)).starts_with("GOCAD"))
                fault("an object range that starts elsewhere than a GOCAD line");
            last_end = end;
        }
        // The first few objects, each by its range.
        for (std::size_t k = 0; k < std::min<std::size_t>(headers->size(), 3); ++k) {
            const auto& h = (*headers)[k];
            auto g = read_object(dir, static_cast<std::uint64_t>(h.byte_range.first),
                                 static_cast<std::uint64_t>(h.byte_range.second));
            if (verbose) std::fprintf(stderr, "object %zu: %s\n", k, g ? "read" : g.error().full().c_str());
            if (g) check(*g);
        }
    }
    auto whole = read_object(dir, std::nullopt, std::nullopt);
    if (verbose) std::fprintf(stderr, "whole file: %s\n", whole ? "read" : whole.error().full().c_str());
    if (whole) check(*whole);
    return 0;
}

} // namespace gocad_objects_fuzz

FERROX_FUZZ_TARGET(gocad_objects, gocad_objects_fuzz::test_one_input);
