// Fuzz target: the GOCAD grid readers (Voxet, GSurf, SGrid) on outside
// companion files: the binary points, node flags, region flags, heights and
// property values beside a small header written here, and the text after
// the header (split nodes, FACE_SET and SIDED_FACE_SET blocks, more header
// lines). The files go to a scratch directory of this process and are read
// through the reader's entry, into memory.
//
// Input:
//   byte 0  bits 0-1: kind (0 Voxet, 1 GSurf, 2-3 SGrid); bit 2: SGrid
//           properties on cells, GSurf heights of 8 bytes; bit 3: region
//           flags; bit 4: SGrid points in double precision; bits 5-7: read
//           size of the object text (0: 64 KiB, else 2^(v-1) bytes)
//   byte 1  the layouts of properties 1 (low nibble) and 2 (high nibble),
//           from kLayouts
//   byte 2  bits 0-5: nodes per axis, 1 to 4 each; bits 6-7: a requested
//           type for property 1 (none, Float64, Int64, String)
//   byte 3  bits 0-1: points and node flags offset (0, 1, 4, 12); bits 2-3:
//           region flag size (1, 2, 4, 3); bits 4-5: region flags offset
//           (0, 1, 3, 8); bit 6: depth axis; bit 7: SGrid node flags
//   then the companion files, each a 16-bit little-endian length and its
//   bytes: points (GSurf: heights), node flags, region flags, property 1,
//   property 2; a file the input does not hold whole is absent, and so are
//   those after it. What follows the last file is the text after the
//   header.
//
// Checked besides "no crash, no sanitizer report, no leak": a grid that
// reads has one part of the header's kind and size, every column holds one
// value per node (per cell for SGrid properties on cells), an SGrid holds
// one point (and one node flag record) per node and split nodes that name
// nodes, and a GSurf one height per node.
// GOCAD_GRID_FILES_VERBOSE=1 prints each outcome and the header.

#include <array>
#include <bit>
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
#include "tev_parsers/gocad/parser.hpp"

namespace gocad_grid_files_fuzz {

namespace {

namespace fs = std::filesystem;
using namespace tev_parsers::gocad;

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "gocad_grid_files: %s\n", what.c_str());
    std::abort();
}

// Property header lines after "PROPERTY n name"; {0} is the number, {1}
// the file.
constexpr std::array<std::string_view, 16> kLayouts = {
    "PROP_ESIZE {0} 4\nPROP_ETYPE {0} IEEE\nPROP_FILE {0} {1}\n",
    "PROP_ESIZE {0} 8\nPROP_ETYPE {0} IEEE\nPROP_FILE {0} {1}\nPROP_NO_DATA_VALUE {0} -1.7976931348623157e308\n",
    "PROP_ESIZE {0} 1\nPROP_STORAGE_TYPE {0} Octet\nPROP_FILE {0} {1}\nPROP_NO_DATA_VALUE {0} 255\n",
    "PROP_ESIZE {0} 2\nPROP_STORAGE_TYPE {0} Short\nPROP_SIGNED {0} 1\nPROP_FILE {0} {1}\n",
    "PROP_ESIZE {0} 4\nPROP_STORAGE_TYPE {0} Long\nPROP_SIGNED {0} 0\nPROP_FILE {0} {1}\n",
    "PROP_ESIZE {0} 8\nPROP_STORAGE_TYPE {0} Long\nPROP_SIGNED {0} 1\nPROP_COLUMN_TYPE {0} Timestamp\nPROP_FILE {0} {1}\n",
    "PROP_ESIZE {0} 1\nPROP_COLUMN_TYPE {0} Bool\nPROP_FILE {0} {1}\n",
    "PROP_ESIZE {0} 8\nPROP_ETYPE {0} IEEE\nPROP_COLUMN_TYPE {0} Float64\nPROP_FILE {0} {1}\nPROP_NO_DATA_VALUE {0} nan\n",
    "PROP_ESIZE {0} 1\nPROP_STORAGE_TYPE {0} Short\nPROP_SIGNED {0} 1\nPROP_FILE {0} {1}\nPROP_NO_DATA_VALUE {0} -1\n",
    "PROP_ESIZE {0} 8\nPROP_STORAGE_TYPE {0} Long\nPROP_SIGNED {0} 0\nPROP_FILE {0} {1}\nPROP_NO_DATA_VALUE {0} 1e300\n",
    "PROP_ESIZE {0} 4\nPROP_ETYPE {0} IEEE\nPROP_FILE {0} {1}\nPROP_NO_DATA_VALUE {0} -99999\nPROP_OFFSET {0} 4\n",
    "PROP_ESIZE {0} 4\nPROP_ETYPE {0} IEEE\nPROP_FILE {0} {1}\nPROP_NO_DATA_VALUE {0} -3.4028234663852886e38\n",
    "PROP_ESIZE {0} 3\nPROP_FILE {0} {1}\n",
    "PROP_ESIZE {0} 4\nPROP_ETYPE {0} IEEE\nPROP_ALIGNMENT {0} CELLS\nPROP_FILE {0} {1}\n",
    // Both properties in the first property file, the second at an offset.
    "PROP_ESIZE {0} 2\nPROP_STORAGE_TYPE {0} Short\nPROP_FILE {0} p1@@\nPROP_OFFSET {0} 2\n",
    "PROP_ESIZE {0} 4\nPROP_ETYPE {0} IEEE\nPROP_FORMAT {0} RAW\nPROP_FILE {0} {1}\nPROP_NO_DATA_VALUE {0} inf\n",
};

constexpr std::array<const char*, 5> kFiles = {"a@@", "b@@", "r@@", "p1@@", "p2@@"};

struct Options {
    int kind = 0;  // 0 Voxet, 1 GSurf, 2 SGrid
    bool variant = false;
    bool regions = false;
    bool double_points = false;
    std::size_t chunk = 0;
    std::array<std::size_t, 2> layouts{};
    std::array<std::int64_t, 3> n{};
    int request = 0;
    std::uint64_t points_offset = 0;
    std::uint64_t region_esize = 1;
    std::uint64_t region_offset = 0;
    bool depth = false;
    bool node_flags = false;

    [[nodiscard]] std::uint64_t nodes() const {
        return kind == 1 ? static_cast<std::uint64_t>(n[0] * n[1]) : static_cast<std::uint64_t>(n[0] * n[1] * n[2]);
    }
    [[nodiscard]] std::uint64_t cells() const {
        return static_cast<std::uint64_t>((n[0] - 1) * (n[1] - 1) * (n[2] - 1));
    }
};

Options options_of(const std::uint8_t* d) {
    Options o;
    o.kind = std::min(d[0] & 3, 2);
    o.variant = (d[0] & 4U) != 0;
    o.regions = (d[0] & 8U) != 0;
    o.double_points = (d[0] & 16U) != 0;
    const unsigned c = d[0] >> 5U;
    o.chunk = c == 0 ? std::size_t{64} << 10U : std::size_t{1} << (c - 1);
    o.layouts = {static_cast<std::size_t>(d[1] & 15U), static_cast<std::size_t>(d[1] >> 4U)};
    o.n = {1 + (d[2] & 3), 1 + ((d[2] >> 2) & 3), 1 + ((d[2] >> 4) & 3)};
    o.request = d[2] >> 6;
    constexpr std::array<std::uint64_t, 4> offsets{0, 1, 4, 12};
    constexpr std::array<std::uint64_t, 4> esizes{1, 2, 4, 3};
    constexpr std::array<std::uint64_t, 4> region_offsets{0, 1, 3, 8};
    o.points_offset = offsets[d[3] & 3U];
    o.region_esize = esizes[(d[3] >> 2) & 3U];
    o.region_offset = region_offsets[(d[3] >> 4) & 3U];
    o.depth = (d[3] & 64U) != 0;
    o.node_flags = (d[3] & 128U) != 0;
    return o;
}

std::string properties_text(const Options& o) {
    std::string out;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto number = i + 1;
        out += fmt::format("PROPERTY {} \"p{}\"\n", number, number);
        out += fmt::format(fmt::runtime(kLayouts[o.layouts[i]]), number, kFiles[3 + i]);
    }
    return out;
}

std::string header_text(const Options& o, std::string_view tail) {
    static constexpr std::array<std::string_view, 3> kKinds = {"Voxet", "GSurf", "SGrid"};
    std::string t = fmt::format(
        "GOCAD {} 1\nHEADER {{\nname: fz\n}}\nGOCAD_ORIGINAL_COORDINATE_SYSTEM\nNAME Default\nZPOSITIVE {}\n"
        "END_ORIGINAL_COORDINATE_SYSTEM\n",
        kKinds[static_cast<std::size_t>(o.kind)], o.depth ? "Depth" : "Elevation");
    const std::string region_layout = fmt::format("ARRAY_LENGTH {}\n{{0}}BIT_LENGTH 8\n{{0}}ESIZE {}\n{{0}}OFFSET {}\n"
                                                  "{{0}}FILE r@@\n",
                                                  o.kind == 2 ? o.cells() : o.nodes(), o.region_esize, o.region_offset);
    const std::string_view flag_prefix = o.kind == 2 ? "REGION_FLAGS_" : "FLAGS_";
    if (o.kind == 2) {
        t += fmt::format("AXIS_N {} {} {}\nPROP_ALIGNMENT {}\n", o.n[0], o.n[1], o.n[2], o.variant ? "CELLS" : "POINTS");
        if (o.double_points) t += "BINARY_POINTS_IN_DOUBLE_PRECISION 1\n";
        t += fmt::format("POINTS_FILE a@@\nPOINTS_OFFSET {}\n", o.points_offset);
        if (o.node_flags) t += fmt::format("FLAGS_FILE b@@\nFLAGS_OFFSET {}\n", o.points_offset);
    } else if (o.kind == 1) {
        t += fmt::format("ORIGIN 10 20 30\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX {} {} 0\n"
                         "AXIS_N {} {}\n",
                         o.n[0] - 1, o.n[1] - 1, o.n[0], o.n[1]);
        t += fmt::format("PROPERTY 3 Z\nPROP_ESIZE 3 {}\nPROP_ETYPE 3 IEEE\nPROP_FILE 3 a@@\nPROP_OFFSET 3 {}\n",
                         o.variant ? 8 : 4, o.points_offset);
    } else {
        t += fmt::format("AXIS_O 100 200 300\nAXIS_U 10 0 0\nAXIS_V 0 20 0\nAXIS_W 0 0 5\nAXIS_MIN 0 0 0\n"
                         "AXIS_MAX 1 1 1\nAXIS_N {} {} {}\n",
                         o.n[0], o.n[1], o.n[2]);
    }
    if (o.regions) {
        t += "REGION Top 1\nREGION Base 0\nREGION Deep 5\n";
        t += fmt::format(fmt::runtime(std::string(flag_prefix) + region_layout), flag_prefix);
    }
    t += properties_text(o);
    t += tail;
    t += "\nEND\n";
    return t;
}

const fs::path& scratch_dir() {
    static ferrox_fuzz::ScratchDir dir("gocad-grid");
    return dir.path();
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fault("cannot write " + path.string());
}

std::string sections(const std::vector<std::string>& files, std::string_view tail) {
    std::string out;
    for (const auto& f : files) {
        out.push_back(static_cast<char>(f.size() & 0xFFU));
        out.push_back(static_cast<char>(f.size() >> 8U));
        out += f;
    }
    out += tail;
    return out;
}

void check_column_lengths(const tev_geometry::PropertyList& columns, std::uint64_t nodes, std::uint64_t cells,
                          bool on_cells) {
    for (const auto& c : columns) {
        const auto want = on_cells ? cells : nodes;
        if (c.len() != want) fault(fmt::format("column {} holds {} values, the grid {}", c.name(), c.len(), want));
    }
}

void check(const tev_geometry::ReadableSubdividedGeometry& g, const Options& o) {
    if (g.parts.size() != 1) fault(fmt::format("{} parts", g.parts.size()));
    const std::uint64_t nodes = o.nodes();
    if (o.kind == 2) {
        const auto* s = g.parts[0].get_if<tev_geometry::GeometryKind::SGrid>();
        if (s == nullptr) fault("an SGrid read as another kind");
        if (s->points.size() != nodes) fault(fmt::format("{} points for {} nodes", s->points.size(), nodes));
        if (s->flags && s->flags->as_u32_vec().size() != nodes) fault("node flags of another count");
        for (const auto& split : s->split_nodes.vec)
            if (split.vertex_index >= nodes) fault("a split node names no node");
        check_column_lengths(s->metadata.properties, nodes, o.cells(),
                             s->prop_alignment == tev_geometry::GridPropertyAlignment::Cell);
        return;
    }
    if (o.kind == 1) {
        const auto* e = g.parts[0].get_if<tev_geometry::GeometryKind::ElevationGrid>();
        if (e == nullptr) fault("a GSurf read as another kind");
        if (!e->elevation || e->elevation->size() != nodes) fault("heights of another count");
        check_column_lengths(e->metadata.properties, nodes, 0, false);
        return;
    }
    const auto* v = g.parts[0].get_if<tev_geometry::GeometryKind::Voxet>();
    if (v == nullptr) fault("a Voxet read as another kind");
    check_column_lengths(v->metadata.properties, nodes, 0, false);
}

// The reader's entry; SGrids through their reader itself, for the read
// size of the text.
asio::awaitable<tev_helper::Result<void>> read(const Options& o, const GocadReadOptions& options, const fs::path& dir,
                                               MemoryMeshSink& sink) {
    if (o.kind == 2) {
        SGridRequest request{dir, "g.gc", std::nullopt, std::nullopt, options.declarations, std::nullopt, o.chunk};
        DispatchGridSink<MemoryMeshSink> grid_sink{&sink};
        auto r = co_await read_sgrid(std::move(request), grid_sink);
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return tev_helper::Result<void>{};
    }
    co_return co_await read_gocad_object(options, dir, "g.gc", sink);
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const Options o = options_of(data);
    const fs::path dir = scratch_dir();
    std::error_code ec;
    for (const auto* name : kFiles) fs::remove(dir / name, ec);

    std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);
    for (const auto* name : kFiles) {
        if (rest.size() < 2) {
            rest = {};
            break;
        }
        const std::size_t len = static_cast<std::uint8_t>(rest[0]) | (std::size_t{static_cast<std::uint8_t>(rest[1])} << 8U);
        if (len > rest.size() - 2) {
            rest = {};
            break;
        }
        write_file(dir / name, rest.substr(2, len));
        rest.remove_prefix(2 + len);
    }
    const std::string text = header_text(o, rest);
    write_file(dir / "g.gc", text);

    // Small reads cut the text everywhere, and spare every input the
    // zeroing of a whole default-sized buffer.
    testing::set_read_chunk(o.chunk);
    GocadReadOptions options;
    if (o.request != 0) {
        static constexpr std::array<tev_parsers::ParserPropertyType, 3> kTypes = {
            tev_parsers::ParserPropertyType::Float64, tev_parsers::ParserPropertyType::Int64,
            tev_parsers::ParserPropertyType::String};
        options.declarations.push_back({"p1", "", kTypes[static_cast<std::size_t>(o.request - 1)]});
    }
    MemoryMeshSink sink;
    asio::io_context io;
    auto f = asio::co_spawn(io, read(o, options, dir, sink), asio::use_future);
    io.run();
    auto r = f.get();
    const bool verbose = std::getenv("GOCAD_GRID_FILES_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "%s%s\n", text.c_str(), r ? "read" : r.error().full().c_str());
    if (r) check(sink.take(), o);
    return 0;
}

using ferrox_fuzz::Seed;

std::vector<Seed> seeds() {
    auto be32 = [](std::uint32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
        return s;
    };
    auto floats = [&](std::size_t n, float start) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += be32(std::bit_cast<std::uint32_t>(start + static_cast<float>(i)));
        return s;
    };
    auto bytes = [](std::size_t n, char c) { return std::string(n, c); };
    std::vector<ferrox_fuzz::Seed> seeds;
    // Nodes 3 x 2 x 2 = 12, cells 2.
    const char dims = static_cast<char>(2 | (1 << 2) | (1 << 4));
    // A voxet of two float properties and region flags of one byte.
    seeds.push_back({"voxet-regions",
                     std::string{'\x08', '\x00', dims, '\x00'} +
                         sections({"", "", bytes(12, '\x03'), floats(12, 1), floats(12, 100)}, "")});
    // A voxet of an octet and a short property, no region flags.
    seeds.push_back({"voxet-octet-short", std::string{'\x00', '\x32', dims, '\x00'} +
                                              sections({"", "", "", bytes(12, '\x07'), bytes(24, '\x01')}, "")});
    // A GSurf of 3 x 2 heights and a float property.
    seeds.push_back({"gsurf", std::string{'\x01', '\x00', dims, '\x00'} +
                                  sections({floats(6, -5), "", "", floats(6, 0), floats(6, 1)}, "")});
    // An SGrid with node flags, properties on cells, region flags on cells,
    // split nodes and face sets read in cuts of 8 bytes.
    seeds.push_back({"sgrid-cells-split-faces",
                     std::string{static_cast<char>(0x02 | 0x04 | 0x08 | (4 << 5)), '\x00', dims, '\x80'} +
                         sections({floats(36, 0), bytes(48, '\x01'), bytes(2, '\x01'), floats(2, 0.5F), floats(2, 9)},
                                  "SPLIT 1 0 0 1.5 2.5 3.5 7 1 0 0 0 0 0 0 0\nSIDED_FACE_SET fault 2\n0 0+ 1 1-\n"
                                  "FACE_SET fault 1\n0 2-\nFACE_SET \"other set\" 2\n1 0\n  1 2+\n")});
    // An SGrid of double-precision points at an offset, properties on
    // points.
    seeds.push_back({"sgrid-double-points",
                     std::string{static_cast<char>(0x02 | 0x10), '\x00', dims, '\x02'} +
                         sections({bytes(4, '\x00') + bytes(288, '\x40'), "", "", floats(12, 0), floats(12, 3)}, "")});
    return seeds;
}

} // namespace gocad_grid_files_fuzz

FERROX_FUZZ_TARGET(gocad_grid_files, gocad_grid_files_fuzz::test_one_input, gocad_grid_files_fuzz::seeds);
