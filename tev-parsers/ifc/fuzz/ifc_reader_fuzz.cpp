// The IFC reader on outside bytes: the input is the file, read through the
// entities, the index, the extraction into memory and the model
// information.
//
// Checked besides "no crash": every element of a part names only points
// of that part.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "../../../fuzz/fuzz_target.hpp"
#include "../../../fuzz/scratch_dir.hpp"
#include "tev_parsers/ifc/parser.hpp"

namespace ifc_reader_fuzz {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "ifc_reader: %s\n", what);
    std::abort();
}

const fs::path& scratch_dir() {
    static ferrox_fuzz::ScratchDir dir("ifc-reader");
    return dir.path();
}

template <typename Mesh>
void check_mesh(const Mesh& mesh) {
    const auto n = mesh.points.get().size();
    for (const auto& e : mesh.primitives.get()) {
        for (auto v : e.vertices) {
            if (v >= n) fault("an element names a point the part does not hold");
        }
    }
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    const fs::path dir = scratch_dir();
    {
        std::ofstream out(dir / "m.ifc", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) fault("cannot write the file");
    }
    (void)tev_parsers::ifc::read_model_info(dir, "m.ifc", tev_parsers::ReaderGeometryKind::Undefined);
    asio::io_context io;
    const tev_parsers::ifc::IfcReadOptions options;
    auto f = asio::co_spawn(io, tev_parsers::ifc::parse_file(dir, "m.ifc", options),
                            asio::use_future);
    io.run();
    auto got = f.get();
    if (!got) return 0;
    for (const auto& part : got->parts) {
        if (const auto* tin = part.get_if<tev_geometry::GeometryKind::Tin>()) check_mesh(*tin);
        if (const auto* lines = part.get_if<tev_geometry::GeometryKind::MultiLine>()) check_mesh(*lines);
    }
    return 0;
}

} // namespace ifc_reader_fuzz

FERROX_FUZZ_TARGET(ifc_reader, ifc_reader_fuzz::test_one_input);
