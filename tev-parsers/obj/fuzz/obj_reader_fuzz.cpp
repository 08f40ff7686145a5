// The OBJ reader and the model information on outside bytes.
//
// Input: the OBJ text, then optionally a NUL byte and the text of "m.mtl"
// (which the OBJ text may name with "mtllib m.mtl").
//
// Checked besides "no crash": every part's triangles name only its points,
// texture columns hold one value per point, and the model information
// lists as many models as the read gives parts.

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
#include "tev_parsers/obj/parser.hpp"

namespace obj_reader_fuzz {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "obj_reader: %s\n", what);
    std::abort();
}

const fs::path& scratch_dir() {
    static ferrox_fuzz::ScratchDir dir("obj-reader");
    return dir.path();
}

void put(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fault("cannot write a file");
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const fs::path dir = scratch_dir();
    put(dir / "m.obj", input.substr(0, nul));
    std::error_code ec;
    fs::remove(dir / "m.mtl", ec);
    if (nul != std::string_view::npos) put(dir / "m.mtl", input.substr(nul + 1));
    asio::io_context io;
    auto f = asio::co_spawn(io, tev_parsers::obj::parse_file({}, dir, "m.obj"), asio::use_future);
    io.run();
    auto got = f.get();
    auto info = tev_parsers::obj::read_model_info(dir, "m.obj", tev_parsers::ReaderGeometryKind::Undefined);
    if (!got) return 0;
    for (const auto& part : got->parts) {
        const auto* tin = part.get_if<tev_geometry::GeometryKind::Tin>();
        if (tin == nullptr) fault("a part that is no TIN");
        const std::size_t n = tin->points.get().size();
        for (const auto& t : tin->primitives.get()) {
            for (auto v : t.vertices) {
                if (v >= n) fault("a triangle names a point the part does not hold");
            }
        }
        for (const auto& p : tin->metadata.properties) {
            if (p.len() != 0 && p.len() != n) fault("a texture column of another length than the points");
        }
    }
    if (info && info->size() != got->parts.size()) fault("model information and read disagree on the models");
    return 0;
}

} // namespace obj_reader_fuzz

FERROX_FUZZ_TARGET(obj_reader, obj_reader_fuzz::test_one_input);
