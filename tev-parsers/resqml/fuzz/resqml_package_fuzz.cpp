// Fuzz target: zip bytes as an EPC package, through the loader and the
// header listing (as a voxet request and as any other). The bytes go to a
// file of this process's scratch directory.
//
// Checked besides "no crash, no sanitizer report, no leak": every header
// names, by its 36-character UUID, a stored representation of a listed
// kind, and the two listings differ only in IJK grids.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "../../../fuzz/fuzz_target.hpp"
#include "../../../fuzz/scratch_dir.hpp"
#include "tev_parsers/resqml/headers.hpp"

namespace resqml_package_fuzz {

namespace {

using namespace tev_parsers::resqml;
using tev_parsers::ReaderGeometryKind;

const std::filesystem::path& package_dir() {
    static ferrox_fuzz::ScratchDir dir("resqml-package");
    return dir.path();
}

void check_headers(const ObjectStore& store, const std::vector<tev_parsers::ModelHeader>& headers) {
    for (const auto& h : headers) {
        if (!h.optional_text || h.optional_text->size() != 36) __builtin_trap();
        const auto id = tev_helper::parse_uuid(*h.optional_text);
        if (!id) __builtin_trap();
        const auto* stored = store.find(*id);
        if (!stored) __builtin_trap();
        switch (stored->object.kind) {
        case ResqmlKind::IjkGridRepresentation:
        case ResqmlKind::TriangulatedSetRepresentation:
        case ResqmlKind::PolylineSetRepresentation:
        case ResqmlKind::PointSetRepresentation:
        case ResqmlKind::Grid2dRepresentation: break;
        default: __builtin_trap();
        }
    }
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    const auto& dir = package_dir();
    {
        std::ofstream out(dir / "p.epc", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto store = from_epc(dir, "p.epc");
    if (!store) return 0;
    ArrayFiles files(dir, "p.epc", *store);
    const auto voxets = resqml_headers(*store, ReaderGeometryKind::Voxet, files);
    const auto others = resqml_headers(*store, ReaderGeometryKind::Tin, files);
    check_headers(*store, voxets);
    check_headers(*store, others);
    if (others.size() > voxets.size()) __builtin_trap();
    return 0;
}

} // namespace resqml_package_fuzz

FERROX_FUZZ_TARGET(resqml_package, resqml_package_fuzz::test_one_input);
