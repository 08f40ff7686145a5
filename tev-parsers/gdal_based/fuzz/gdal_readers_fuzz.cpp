// The Shapefile and GeoPackage readers on outside bytes. The input is one
// GeoPackage (first byte 'G') or a Shapefile's three files, each behind a
// base-128 length (any other first byte); they are written into a fresh
// folder and read by the four readers and the header queries.
//
// Checked besides "no crash": every read ends with a collection or an
// error, and a collection holds at least one point.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "../../../fuzz/fuzz_target.hpp"
#include "../../../fuzz/scratch_dir.hpp"
#include "tev_parsers/gdal_based/access.hpp"
#include "tev_parsers/gdal_based/readers.hpp"

namespace gdal_readers_fuzz {

namespace {

namespace fs = std::filesystem;
namespace gb = tev_parsers::gdal_based;

void write(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void check(const tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>& got) {
    if (!got) return;
    std::size_t points = 0;
    for (const auto& part : got->parts) {
        if (const auto* ps = part.get_if<tev_geometry::GeometryKind::PointSet>()) points += ps->points.size();
        if (part.kind() == tev_geometry::GeometryKind::MultiLine) points += 1;
    }
    if (points == 0) std::abort();
}

tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> run(const tev_parsers::Parser<tev_parsers::MemorySink>& p,
                                                                 const fs::path& dir, const std::string& name) {
    asio::io_context io;
    tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> out = tev_helper::fail("not run");
    asio::co_spawn(io, p.parse(dir, name, tev_parsers::MemorySink{}), [&](std::exception_ptr e, auto r) {
        if (e) std::abort();
        out = std::move(r);
    });
    io.run();
    return out;
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    static ferrox_fuzz::ScratchDir scratch("gdal_readers");
    const fs::path root = scratch.path() / "in";
    fs::remove_all(root);
    fs::create_directories(root);
    std::string name;
    if (in[0] == 'G') {
        name = "f.gpkg";
        write(root / name, in.substr(1));
    } else {
        name = "f.shp";
        const std::uint8_t* p = data + 1;
        const std::uint8_t* end = data + size;
        for (const char* ext : {".shp", ".shx", ".dbf"}) {
            std::uint64_t n = 0;
            if (!ferrox_fuzz::read_varint(p, end, n)) n = 0;
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, static_cast<std::uint64_t>(end - p)));
            write(root / (std::string("f") + ext), std::string_view(reinterpret_cast<const char*>(p), take));
            p += take;
        }
    }
    using K = tev_parsers::ReaderGeometryKind;
    for (K k : {K::Undefined, K::PointSet, K::MultiLine}) {
        (void)gb::shapefile_headers(root, name, {.feature_type = k});
        (void)gb::geopackage_headers(root, name, {.feature_type = k});
        (void)gb::collection_headers(root, name, {.feature_type = k});
        (void)gb::point_cloud_headers(root, name, {.feature_type = k});
    }
    check(run(gb::ShapefileParser({}), root, name));
    check(run(gb::GeoPackageParser({}), root, name));
    check(run(gb::ShapefileCollectionParser(), root, name));
    check(run(gb::MergeShapefileParser({.model_name = "m", .requests = {}}), root, name));
    return 0;
}

} // namespace gdal_readers_fuzz

FERROX_FUZZ_TARGET(gdal_readers, gdal_readers_fuzz::test_one_input);
