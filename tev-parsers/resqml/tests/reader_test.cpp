#include <gtest/gtest.h>
#include "tev_testing/real_data.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "resqml_describe.hpp"
#include "resqml_fixtures.hpp"
#include "tev_parsers/resqml/headers.hpp"
#include "tev_parsers/resqml/parser.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/limited_child.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace resqml_reader_test {

using namespace tev_parsers::resqml;
using tev_geometry::GeometryKind;
using resqml_describe::describe;

std::string uid(int n) { return fmt::format("d{:07x}-0000-4000-8000-000000000000", n); }

class ResqmlReader : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new tev_testing::TempDir("resqml-reader");
        const auto script = std::string(RESQML_READERS_SCRIPT);
        const auto r = tev_testing::run(RESQML_PYTHON, {script, dir_->path().string()});
        ASSERT_TRUE(r.status.success()) << r.stderr_text;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string read(const std::string& uuid) {
        ResqmlParser parser(ResqmlReadOptions{false, *tev_helper::parse_uuid(uuid)});
        auto r = tev_testing::run(parser.parse(dir_->path(), "readers.epc", tev_parsers::MemorySink{}));
        return r ? describe(*r) : "error: " + r.error().full();
    }
    static inline tev_testing::TempDir* dir_ = nullptr;
};

// Every kind with its properties, and every refusal, by its text.
TEST_F(ResqmlReader, ReadsEveryKindAndRefusesWhatDoesNotFit) {
    struct Case {
        int rep;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // XOffset 1000, ArealRotation 90 dega, z increasing downward.
        {1, "points at (0 0 0)\npoints (1002 -1 -3) (1005 -4 -6) (1008 -7 -9) depth:1.5,none,none zone:1,none,3 "
            "facies:sand,shale,sand"},
        {2, "error: Property short holds 2 values, the part needs 3"},
        {3, "error: Failed to get value via lookup table"},
        {4, "lines at (0 0 0)\nlines 5 [0 1] [1 2] [3 4]"},
        {5, "lines at (0 0 0)\nlines 5 [0 1] [1 2] [2 0] [3 4]"},
        {6, "error: NodeCountPerPolyline[1] is negative (-1)"},
        {7, "surface at (0 0 0)\ntin (0 0 0) (1 0 0) (0 1 0) [0 1 2] height:10,11,12 zone@t:7"
            "\ntin (0 0 5) (1 0 5) (0 1 5) [0 1 2] height:20,21,22 zone@t:8"},
        {8, "error: Triangle 0 of patch 1 names node 0 outside 3..5"},
        // Offsets slowest first, z of rank 2; properties (NS, NF) and
        // (1, NS, NF); the cell property is left out.
        {9, "relief at (987.5 1975 9.5)\ngrid 3x2 u(25 0 0) v(0 50 0) w(0 0 1) z10,11,12,20,21,22 porosity:1,2,3,4,5,6 "
            "zone:1,2,3,4,5,6"},
        // Offsets fastest first, z of rank 1.
        {10, "relief at (987.5 1975 9.5)\ngrid 3x2 u(25 0 0) v(0 50 0) w(0 0 1) z10,11,12,20,21,22"},
        {11, "error: Grid2d " + uid(11) + ": ZValues holds 5 values, the grid has 6"},
        {12, "error: Lattice of " + uid(12) + ": spacing counts 2, 2 fit neither axis order of 2 × 3"},
        {13, "error: Grid2d " + uid(13) + " is not a regular lattice"},
        // Turned and flipped; a NaN elevation is missing.
        {14, "relief at (975 12.5 -9.5)\ngrid 3x2 u(0 -25 0) v(50 0 0) w(0 0 -1) z-10,none,-12,-20,-21,-22"},
        {99, "error: Unsupported geometry type"},
        {98, "error: Feature with given subfeature id not found"},
    };
    for (const auto& c : cases) {
        resqml_fixtures::Capture capture;
        EXPECT_EQ(read(uid(c.rep)), c.expected) << "representation " << c.rep;
        if (c.rep == 10) {
            EXPECT_TRUE(capture.has(tev_helper::log::Level::Warn, "lattice offsets given fastest first"));
        }
        if (c.rep == 9) {
            EXPECT_TRUE(capture.has(tev_helper::log::Level::Warn, "cell thing"));
        }
    }
}

// The arrays of `paths` as h5py reads them, flattened.
std::vector<std::vector<double>> h5py_arrays(const std::filesystem::path& file, const std::vector<std::string>& paths) {
    std::vector<std::string> args{RESQML_READERS_SCRIPT, "dump", file.string()};
    args.insert(args.end(), paths.begin(), paths.end());
    const auto r = tev_testing::run(RESQML_PYTHON, args);
    std::vector<std::vector<double>> out;
    std::istringstream lines(r.stdout_text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream values(line);
        auto& row = out.emplace_back();
        for (double v = 0; values >> v;) row.push_back(v);
    }
    return out;
}

std::string hdf5_path(const Dataset& d) {
    const auto* h = std::get_if<Hdf5Dataset>(&d.content);
    return h ? h->path_in_hdf_file : std::string();
}

// Every point set, polyline set, triangulated set and 2-D grid of the real
// packages reads in place; points, triangles and elevations are those
// h5py reads from the same arrays, placed by the local CRS.
TEST(ResqmlRealPackages, EveryRepresentationReadsAsH5pyReadsItsArrays) {
    FERROX_REAL_DATA_OR_SKIP(dir, "resqml");
    int read = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".epc") continue;
        const auto name = entry.path().filename().string();
        auto store = from_epc(dir, name);
        ASSERT_TRUE(store) << store.error().full();
        const auto h5 = entry.path().parent_path() / (entry.path().stem().string() + ".h5");
        store->for_each([&](const Uuid& id, const StoredObject& stored) {
            const auto kind = stored.object.kind;
            const Record& record = *stored.object.record;
            const Record* patch = nullptr;
            if (kind == ResqmlKind::PointSetRepresentation) patch = record.list("NodePatch").front().get();
            else if (kind == ResqmlKind::PolylineSetRepresentation) patch = record.list("LinePatch").front().get();
            else if (kind == ResqmlKind::TriangulatedSetRepresentation) patch = record.list("TrianglePatch").front().get();
            else if (kind == ResqmlKind::Grid2dRepresentation) patch = record.record("Grid2dPatch");
            else return;
            SCOPED_TRACE(name + " " + tev_helper::to_string(id));
            ++read;
            ResqmlParser parser(ResqmlReadOptions{false, id});
            auto g = tev_testing::run(parser.parse(dir, name, tev_parsers::MemorySink{}));
            ASSERT_TRUE(g) << g.error().full();
            ASSERT_FALSE(g->parts.empty());
            const Record* geometry = patch->record("Geometry");
            const auto crs = local_crs_transform(geometry->get<DataObjectReference>("LocalCrs")->uuid, *store);
            ASSERT_TRUE(crs);
            const auto& points = *geometry->get<PointDataset>("Points");
            if (kind == ResqmlKind::Grid2dRepresentation) {
                const auto& z = std::get<ZValuePoints>(points.form);
                const auto expected = h5py_arrays(h5, {hdf5_path(z.z_values)});
                ASSERT_EQ(expected.size(), 1U);
                const auto* grid = g->parts.front().get_if<GeometryKind::ElevationGrid>();
                ASSERT_TRUE(grid && grid->elevation);
                ASSERT_EQ(grid->elevation->size(), expected[0].size());
                for (std::size_t i = 0; i < expected[0].size(); ++i) {
                    const auto v = grid->elevation->get(i);
                    if (std::isnan(expected[0][i])) {
                        EXPECT_FALSE(v);
                    }
                    else EXPECT_DOUBLE_EQ(v.value_or(-1e300), crs->place(Point3d{0, 0, expected[0][i]}).z);
                }
                return;
            }
            std::vector<std::string> paths{hdf5_path(std::get<Hdf5Points>(points.form).coordinates)};
            if (kind == ResqmlKind::TriangulatedSetRepresentation) paths.push_back(hdf5_path(*patch->get<Dataset>("Triangles")));
            const auto expected = h5py_arrays(h5, paths);
            ASSERT_EQ(expected.size(), paths.size());
            std::vector<tev_geometry::Point> got;
            std::vector<std::uint64_t> corners;
            if (const auto* s = g->parts.front().get_if<GeometryKind::PointSet>()) got = s->points;
            if (const auto* m = g->parts.front().get_if<GeometryKind::Tin>()) {
                got = m->points.get();
                for (const auto& t : m->primitives.get()) corners.insert(corners.end(), t.vertices.begin(), t.vertices.end());
            }
            if (const auto* l = g->parts.front().get_if<GeometryKind::MultiLine>()) got = l->points.get();
            ASSERT_EQ(got.size() * 3, expected[0].size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                const auto p = crs->place(Point3d{expected[0][3 * i], expected[0][3 * i + 1], expected[0][3 * i + 2]});
                EXPECT_DOUBLE_EQ(got[i].x, p.x);
                EXPECT_DOUBLE_EQ(got[i].y, p.y);
                EXPECT_DOUBLE_EQ(got[i].z, p.z);
            }
            if (paths.size() == 2) {
                ASSERT_EQ(corners.size(), expected[1].size());
                for (std::size_t i = 0; i < corners.size(); ++i) EXPECT_EQ(static_cast<double>(corners[i]), expected[1][i]);
            }
        });
    }
    EXPECT_GE(read, 3);
}

// What the listing names, the read takes: the representations a read would
// refuse (a local CRS whose ArealRotation is in "degr", a Grid2d on a
// lattice of two offsets) are left out with a WARN naming them and why, and
// every representation listed, of the project's packages and the real
// ones, asked for voxets or anything else, reads on the road its header
// names (a grid whose nodes leave its first cell's lattice, as the real
// S-bend grid's do, is listed as the structured grid it is).
TEST(ResqmlListedRepresentations, EveryOneListedReads) {
    const auto fixtures = resqml_fixtures::packages("fixtures");
    ASSERT_FALSE(fixtures.empty()) << "make_packages.py failed";
    {
        resqml_fixtures::Capture capture;
        auto headers = read_resqml_headers(fixtures, "refused_listing.epc", tev_parsers::ReaderGeometryKind::PointSet);
        ASSERT_TRUE(headers) << headers.error().full();
        ASSERT_EQ(headers->size(), 1U);
        EXPECT_EQ((*headers)[0].name, "kept");
        EXPECT_TRUE(capture.has(tev_helper::log::Level::Warn,
                                "turned (f0000002-0000-4000-8000-000000000002) is not listed: ArealRotation unit degr "
                                "is not supported"));
        EXPECT_TRUE(capture.has(tev_helper::log::Level::Warn,
                                "flat lattice (f0000003-0000-4000-8000-000000000003) is not listed: Standalone "
                                "Point3dLatticeArray should have 3 offsets."));
        // The reads they would have led to fail with the same reasons.
        for (const char* id : {"f0000002-0000-4000-8000-000000000002", "f0000003-0000-4000-8000-000000000003"}) {
            ResqmlParser parser(ResqmlReadOptions{false, *tev_helper::parse_uuid(id)});
            EXPECT_FALSE(tev_testing::run(parser.parse(fixtures, "refused_listing.epc", tev_parsers::MemorySink{})));
        }
    }
    std::vector<std::pair<std::filesystem::path, std::string>> packages;
    // (The listing's other packages have no array files: they are read by
    // the listing tests only.)
    packages.emplace_back(fixtures, "refused_listing.epc");
    const auto hostile = resqml_fixtures::packages("hostile");
    for (const auto* name : {"constant_points_10.epc", "ijk_10.epc", "ijk_20.epc", "lines_small.epc",
                             "deflated_points_2e12.epc"}) {
        packages.emplace_back(hostile, name);
    }
    if (const auto real = tev_testing::real_data_dir("resqml"); !real.empty() && std::filesystem::is_directory(real)) {
        for (const auto& entry : std::filesystem::directory_iterator(real)) {
            if (entry.path().extension() == ".epc") packages.emplace_back(real, entry.path().filename().string());
        }
    }
    int listed = 0;
    int real_voxet_road = 0;
    for (const auto& [dir, name] : packages) {
        using Kind = tev_parsers::ReaderGeometryKind;
        for (const auto requested : {Kind::Voxet, Kind::PointSet}) {
            resqml_fixtures::Capture capture;
            auto headers = read_resqml_headers(dir, name, requested);
            // A package whose listing fails lists nothing to read.
            if (!headers) continue;
            for (const auto& h : *headers) {
                SCOPED_TRACE(name + " " + h.name + " " + h.optional_text.value_or(""));
                ++listed;
                const bool as_voxet = h.geometry_kind == tev_parsers::ReaderGeometryKind::Voxet;
                ResqmlParser parser(ResqmlReadOptions{as_voxet, *tev_helper::parse_uuid(*h.optional_text)});
                auto g = tev_testing::run(parser.parse(dir, name, tev_parsers::MemorySink{}));
                EXPECT_TRUE(g) << g.error().full();
                if (requested == Kind::Voxet && dir != fixtures && dir != hostile) ++real_voxet_road;
            }
        }
    }
    EXPECT_GE(listed, 10);
    // The real packages' grids are among them where the real data is.
    if (!tev_testing::real_data_dir("resqml").empty() && std::filesystem::is_directory(tev_testing::real_data_dir("resqml"))) {
        EXPECT_GE(real_voxet_road, 5);
    }
}

// A wellbore representation asked for by UUID is named by its kind, not
// taken for a UUID the package lacks.
TEST(ResqmlRealPackages, WellboreRepresentationsAreNamedByTheirKind) {
    FERROX_REAL_DATA_OR_SKIP(dir, "resqml");
    const std::pair<std::string, std::string> cases[] = {
        {"8be31976-c927-11eb-b7c1-80e650222718", "WellboreTrajectoryRepresentation"},
        {"8c5cb844-c927-11eb-b7c1-80e650222718", "BlockedWellboreRepresentation"},
    };
    for (const auto& [uuid, kind] : cases) {
        ResqmlParser parser(ResqmlReadOptions{false, *tev_helper::parse_uuid(uuid)});
        auto r = tev_testing::run(parser.parse(dir, "s_bend.epc", tev_parsers::MemorySink{}));
        ASSERT_FALSE(r) << uuid;
        EXPECT_EQ(r.error().message(), uuid + " is a " + kind + "; RESQML wellbore representations are not read");
    }
}

// A dependency whose part failed, or is listed but absent, fails the read
// with the part's error; only a UUID no part carries keeps the identity.
TEST(ResqmlDependencies, AFailedPartFailsTheReadNamingIt) {
    tev_testing::TempDir dir("resqml-dependencies");
    const auto made = tev_testing::run(RESQML_PYTHON, {RESQML_READERS_SCRIPT, "dependencies", dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    const std::string crs = "c0000000-0000-4000-8000-0000000000d1";
    const std::pair<std::string, std::string> cases[] = {
        {"crs_good.epc", "points at (0 0 0)\npoints (1001 2002 -3) (1004 2005 -6)"},
        {"crs_bad.epc", "error: Object " + crs + " could not be read: invalid type: string \"1000,0\", expected f64"},
        {"crs_absent.epc",
         "error: Object " + crs + " could not be read: Part obj_LocalDepth3dCrs_" + crs + ".xml is not in the package"},
        {"crs_unknown.epc", "points at (0 0 0)\npoints (1 2 3) (4 5 6)"},
        {"proxy_bad.epc", "error: Object 8f0d7d33-0000-4000-8000-000000000001 could not be read: "},
        // Unsigned 64-bit values: beyond 2^63 - 1 refused, never clamped.
        {"unsigned_big.epc", "error: Property grains: dataset /counts holds 9223372036854775813, beyond the signed "
                             "64-bit range"},
        {"unsigned_max.epc", "points at (0 0 0)\npoints (1 2 3) (4 5 6) grains:9223372036854775807,7"},
        // HDF5 targets are URI references; a renamed package finds the file
        // of its own stem.
        {"space.epc", "points at (0 0 0)\npoints (1 2 3) (4 5 6)"},
        {"renamed.epc", "points at (0 0 0)\npoints (1 2 3) (4 5 6)"},
        {"lost.epc", "error: HDF5 file gone away.h5 of 8f0d7d33-0000-4000-8000-000000000001 not found"},
        {"url.epc", "error: HDF5 file http://127.0.0.1:9/x.h5 of 8f0d7d33-0000-4000-8000-000000000001 not found"},
        // Legal forms: slashless part names keep their relationships; an
        // array of fixed schema type needs no xsi:type.
        {"slashless.epc", "points at (0 0 0)\npoints (1 2 3) (4 5 6)"},
        {"untyped.epc", "points at (0 0 0)\npoints (1 2 3) (4 5 6)"},
        // Text that is not UTF-8 ends its part's read (the point set's own,
        // or its CRS's); UTF-8 beyond ASCII and UTF-16 read.
        {"bad_title.epc", "error: Object d0000000-0000-4000-8000-0000000000d2 could not be read: XML part "
                          "obj_PointSetRepresentation_d0000000-0000-4000-8000-0000000000d2.xml: invalid UTF-8 at byte "},
        {"bad_crs.epc", "error: Object c0000000-0000-4000-8000-0000000000d1 could not be read: XML part "
                        "obj_LocalDepth3dCrs_c0000000-0000-4000-8000-0000000000d1.xml: invalid UTF-8 at byte "},
        {"umlauts.epc", "Schöne Fläche at (0 0 0)\npoints (1 2 3) (4 5 6)"},
        // LZMA entries read as their deflated copy; the part limit counts
        // while decoding.
        {"lzma.epc", "points at (0 0 0)\npoints (1001 2002 -3) (1004 2005 -6)"},
        {"lzma_blanks.epc", "error: Object d0000000-0000-4000-8000-0000000000d2 could not be read: XML part "
                            "obj_PointSetRepresentation_d0000000-0000-4000-8000-0000000000d2.xml is larger than 64 MiB"},
        // A stream cut short fails its part, naming it.
        {"lzma_cut.epc", "error: Object d0000000-0000-4000-8000-0000000000d2 could not be read: XML part "
                         "obj_PointSetRepresentation_d0000000-0000-4000-8000-0000000000d2.xml: the LZMA stream is "
                         "broken or cut short"},
        {"deflate_cut.epc", "error: Object d0000000-0000-4000-8000-0000000000d2 could not be read: XML part "
                            "obj_PointSetRepresentation_d0000000-0000-4000-8000-0000000000d2.xml: the compressed "
                            "stream is broken or cut short ("},
        {"utf16.epc", "Schöne Fläche at (0 0 0)\npoints (1 2 3) (4 5 6)"},
    };
    for (const auto& [file, expected] : cases) {
        SCOPED_TRACE(file);
        ResqmlParser parser(ResqmlReadOptions{false, *tev_helper::parse_uuid("d0000000-0000-4000-8000-0000000000d2")});
        auto r = tev_testing::run(parser.parse(dir.path(), file, tev_parsers::MemorySink{}));
        const auto got = r ? describe(*r) : "error: " + r.error().message();
        // The proxy's own parse error, the byte offsets and counts follow
        // their prefixes.
        if (expected.ends_with(": ") || expected.ends_with("byte ") || expected.ends_with("(")) {
            EXPECT_EQ(got.rfind(expected, 0), 0U) << got;
        } else {
            EXPECT_EQ(got, expected);
        }
    }
    // A percent-encoded way out of the folder is refused as the plain one
    // is.
    std::vector<std::string> refusals;
    for (const char* file : {"escape.epc", "dotdot.epc"}) {
        ResqmlParser parser(ResqmlReadOptions{false, *tev_helper::parse_uuid("d0000000-0000-4000-8000-0000000000d2")});
        auto r = tev_testing::run(parser.parse(dir.path(), file, tev_parsers::MemorySink{}));
        ASSERT_FALSE(r) << file;
        refusals.push_back(r.error().full());
    }
    EXPECT_EQ(refusals[0], refusals[1]);
    EXPECT_NE(refusals[0].find("/outside.h5 is not a subdirectory of"), std::string::npos) << refusals[0];
}

// The package's LZMA entries with the dictionary size of their properties
// (bytes 5 to 8 of each entry's data: version, properties size, then the
// properties' lc/lp/pb byte and the size) set to `size`.
std::string with_lzma_dictionary(std::string zip, std::uint32_t size) {
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(zip[at]) | (static_cast<unsigned char>(zip[at + 1]) << 8));
    };
    for (std::size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 4)) {
        if (u16(at + 8) != 14) continue;  // not LZMA
        const std::size_t data = at + 30 + u16(at + 26) + u16(at + 28);
        for (std::size_t k = 0; k < 4; ++k) zip[data + 5 + k] = static_cast<char>(size >> (8 * k));
    }
    return zip;
}

// Whatever dictionary an LZMA entry's header declares, the part reads in a
// child limited to 1 GiB of address space: the few bytes of the header do
// not size the decoder's memory.
TEST(ResqmlDependencies, AnLzmaPartReadsWhateverDictionaryItDeclares) {
    // The packages are made once for the program (each limited child runs
    // the test again up to its call), the patched ones beside their HDF5
    // file in the test's own folder.
    const auto packages = tev_testing::fixture_dir("resqml-dependencies", [](const std::filesystem::path& d) {
        return tev_testing::run(RESQML_PYTHON, {RESQML_READERS_SCRIPT, "dependencies", d.string()}).status.success();
    });
    ASSERT_FALSE(packages.empty()) << "the dependencies script failed";
    tev_testing::TempDir dir("resqml-lzma-dictionary");
    std::filesystem::copy_file(packages / "lzma.h5", dir / "lzma.h5");
    const std::string written = tev_testing::read_file(packages / "lzma.epc");
    for (const std::uint32_t size : {std::uint32_t{4096}, std::uint32_t{1} << 30, std::uint32_t{0xFFFFFFFF}}) {
        SCOPED_TRACE(size);
        const std::string file = fmt::format("lzma_dictionary_{}.epc", size);  // its HDF5 file stays lzma.h5
        const std::string patched = with_lzma_dictionary(written, size);
        ASSERT_NE(patched, written);
        dir.write_file(file, patched);
        const auto got = tev_testing::run_limited({.address_space = std::uint64_t{1} << 30, .cpu_seconds = 5},
                                                  [&]() -> std::string {
            resqml_fixtures::Capture capture;
            ResqmlParser parser(ResqmlReadOptions{false, *tev_helper::parse_uuid("d0000000-0000-4000-8000-0000000000d2")});
            auto r = tev_testing::run(parser.parse(dir.path(), file, tev_parsers::MemorySink{}));
            return r ? describe(*r) : "error: " + r.error().full();
        });
        EXPECT_TRUE(got.status.success()) << got.describe();
        EXPECT_EQ(got.text, "points at (0 0 0)\npoints (1001 2002 -3) (1004 2005 -6)");
    }
}

// A categorical property whose lookup table failed is left out of read
// and listing with a WARN naming both; one whose Lookup names no part keeps
// its integer keys.
TEST(ResqmlDependencies, AFailedLookupTableLeavesItsPropertyOut) {
    tev_testing::TempDir dir("resqml-lookup");
    const auto made = tev_testing::run(RESQML_PYTHON, {RESQML_READERS_SCRIPT, "dependencies", dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    const std::string warning = "Property facies (d0000000-0000-4000-8000-0000000000d4) is left out: Object "
                                "d0000000-0000-4000-8000-0000000000d3 could not be read: ";
    {
        resqml_fixtures::Capture capture;
        ResqmlParser parser(ResqmlReadOptions{false, *tev_helper::parse_uuid("d0000000-0000-4000-8000-0000000000d2")});
        auto r = tev_testing::run(parser.parse(dir.path(), "lookup.epc", tev_parsers::MemorySink{}));
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(describe(*r), "points at (0 0 0)\npoints (1 2 3) (4 5 6) codes:1,2 depth:0.5,1.5");
        EXPECT_TRUE(capture.has(tev_helper::log::Level::Warn, warning));
    }
    resqml_fixtures::Capture capture;
    auto headers = read_resqml_headers(dir.path(), "lookup.epc", tev_parsers::ReaderGeometryKind::PointSet);
    ASSERT_TRUE(headers) << headers.error().full();
    ASSERT_EQ(headers->size(), 1U);
    const std::vector<tev_parsers::ReaderProperty> expected{
        {"codes", 0, tev_parsers::ReaderPropertyType::Int64}, {"depth", 0, tev_parsers::ReaderPropertyType::Float64}};
    EXPECT_EQ((*headers)[0].properties, expected);
    EXPECT_TRUE(capture.has(tev_helper::log::Level::Warn, warning));
}

// Packages of a few KB that declare counts no memory holds (constants,
// constant-spacing lattices, unwritten HDF5 extents) are refused before
// anything is held, each in a child limited to 1 GiB of address space (the
// memory budget follows it) and a few CPU seconds; beside each refusal a
// package of the same form that reads.
TEST(ResqmlHostileCounts, AreRefusedBeforeAnythingIsHeld) {
    const auto dir = resqml_fixtures::packages("hostile");
    ASSERT_FALSE(dir.empty()) << "make_packages.py failed";
    const std::string points = "e0000001-0000-4000-8000-000000000001";
    const std::string grid2d = "e0000002-0000-4000-8000-000000000002";
    const std::string ijk = "e0000003-0000-4000-8000-000000000003";
    const std::string lines = "e0000005-0000-4000-8000-000000000005";
    const std::string budget = "bytes, more than the memory budget of ";
    struct Case {
        std::string file;
        std::string uuid;
        bool as_voxet;
        double cpu_seconds;
        std::vector<std::string> expected;  // parts of the error text, or of the read's description ("ok: …")
        const char* setting = nullptr;      // FERROX_MEMORY_BUDGET in the child
        std::uint64_t address_space = std::uint64_t{1} << 30;
        std::uint64_t peak = std::uint64_t{256} << 20;
    };
    const std::string deflated = "RESQML/deflated/pts of deflated_points_";
    const std::vector<Case> cases = {
        {"constant_points.epc", points, false, 5,
         {"Point set " + points + " declares 1000000000000 points; they need 24000000000000 " + budget}},
        {"constant_points_10.epc", points, false, 5,
         {"ok: points at (0 0 0)\npoints (1 1 1) (1 1 1) (1 1 1) (1 1 1) (1 1 1) (1 1 1) (1 1 1) (1 1 1) (1 1 1) (1 1 1)"}},
        {"constant_grid2d.epc", grid2d, false, 5,
         {"Grid2d " + grid2d + " declares 1000000000000 nodes; they need 8000000000000 " + budget}},
        {"huge_extent.epc", points, false, 5,
         {"RESQML/big/pts of ", "huge_extent.h5 declares 51539607552 elements of 8 bytes; the file stores 0 bytes of it"}},
        {"ijk_2000.epc", ijk, true, 5, {"Property fill declares 8000000000 values; they need 64000000000 " + budget}},
        {"ijk_2000.epc", ijk, false, 5,
         {"IJK grid " + ijk + " declares 8012006001 node flag words; they need 32048024004 " + budget}},
        {"ijk_million.epc", ijk, true, 5,
         {"IJK grid " + ijk + " declares 1000002000001 pillars; they need 1000002000001 " + budget}},
        {"ijk_million.epc", ijk, false, 5,
         {"IJK grid " + ijk + " declares 1000003000003000001 node flag words; they need 4000012000012000004 " +
          budget}},
        {"ijk_10.epc", ijk, true, 5, {"ok: cube at (0 0 0)\nvoxet 10x10x10 u(1 0 0) v(0 1 0) w(0 0 1) fill@t:2.5,2.5,"}},
        {"ijk_10.epc", ijk, false, 5, {"ok: cube at (0 0 0)\nsgrid 11x11x11 "}},
        // Counts walked value by value before: each refusal needs no work
        // that grows with the count.
        {"lines_constant.epc", lines, false, 1, {"Polylines of patch 0 have 0 nodes, its points 4"}},
        {"lines_unwritten.epc", lines, false, 1,
         {"counts of ", "declares 8589934592 elements of 4 bytes; the file stores 0 bytes of it"}},
        {"lines_small.epc", lines, false, 1, {"ok: sticks at (0 0 0)\nlines 4 [0 1] [2 3] [3 2]"}},
        // Deflated zeros count with their decoded size: refused before a
        // chunk is inflated, by the setting and by the address space.
        {"deflated_points_2e25.epc", points, false, 1,
         {"Dataset " + deflated + "2e25.h5 declares 100663296 values stored compressed; they need 805306368 " +
          budget + "134217728 bytes"}, "134217728"},
        {"deflated_points_2e27.epc", points, false, 1,
         {"Dataset " + deflated + "2e27.h5 declares 402653184 values stored compressed; they need 3221225472 " +
          budget + "1073741824 bytes"}},
        {"deflated_points_2e12.epc", points, false, 1, {"ok: points at (0 0 0)\npoints (0 1 2) (3 4 5) (6 0 1) "},
         "134217728"},
        // A lattice's nodes, their flags and the cell property, summed:
        // each fits the budget alone.
        {"ijk_400.epc", ijk, false, 1,
         {"IJK grid " + ijk + " holds 64481201 nodes and 1 column of 64000000 values; their points, flags and "
          "values need 2317634429 " + budget + "600000000 bytes"}, "600000000"},
        {"ijk_600.epc", ijk, false, 1,
         {"IJK grid " + ijk + " holds 217081801 nodes and 1 column of 216000000 values; their points, flags and "
          "values need 7806651629 " + budget}, nullptr, std::uint64_t{4} << 30},
        {"ijk_20.epc", ijk, false, 1, {"ok: cube at (0 0 0)\nsgrid 21x21x21 "}, "600000000"},
        // Within the budget of a 900 MB address space, but not beside the
        // program itself: the allocation that fails is named by the
        // representation it was for.
        {"deflated_points_2e25.epc", points, false, 5,
         {"deflated_points_2e25.epc: out of memory while reading PointSetRepresentation points (" + points + ")"},
         nullptr, std::uint64_t{900} << 20, std::uint64_t{900} << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + (c.as_voxet ? " as voxet" : ""));
        const auto got = tev_testing::run_limited({.address_space = c.address_space, .cpu_seconds = c.cpu_seconds},
                                                  [&]() -> std::string {
            if (c.setting != nullptr) ::setenv("FERROX_MEMORY_BUDGET", c.setting, 1);
            // The child's own log sink: the parent's may hand events to a
            // thread the child does not have.
            resqml_fixtures::Capture capture;
            ResqmlParser parser(ResqmlReadOptions{c.as_voxet, *tev_helper::parse_uuid(c.uuid)});
            auto r = tev_testing::run(parser.parse(dir, c.file, tev_parsers::MemorySink{}));
            return r ? "ok: " + describe(*r) : r.error().full();
        });
        EXPECT_TRUE(got.status.success()) << got.describe();
        EXPECT_LT(got.peak_rss_bytes, c.peak) << got.describe();
        for (const auto& part : c.expected) EXPECT_NE(got.text.find(part), std::string::npos) << got.text;
    }
}

} // namespace resqml_reader_test

namespace resqml_reader_test {

// One listing names each representation it leaves out once, whichever kind
// it is asked for: the real S-bend package's 16 wellbore representations
// and the refused package's turned set and two-offset Grid2d.
TEST(ResqmlListedRepresentations, EachLeftOutOnceAListing) {
    using Kind = tev_parsers::ReaderGeometryKind;
    struct Case {
        std::filesystem::path dir;
        std::string file;
        std::size_t left_out;
    };
    std::vector<Case> cases{{resqml_fixtures::packages("fixtures"), "refused_listing.epc", 2}};
    if (const auto real = tev_testing::real_data_dir("resqml"); !real.empty() && std::filesystem::exists(real / "s_bend.epc")) {
        cases.push_back({real, "s_bend.epc", 16});
    }
    for (const auto& c : cases) {
        for (const auto requested : {Kind::Undefined, Kind::Voxet, Kind::SGrid, Kind::ElevationGrid, Kind::PointSet,
                                     Kind::MultiLine, Kind::Tin}) {
            SCOPED_TRACE(c.file + " asked for kind " + std::to_string(static_cast<int>(requested)));
            resqml_fixtures::Capture capture;
            auto headers = read_resqml_headers(c.dir, c.file, requested);
            ASSERT_TRUE(headers) << headers.error().full();
            std::map<std::string, int> seen;
            for (const auto& l : capture.lines(tev_helper::log::Level::Warn)) {
                if (l.find("is not listed") != std::string::npos) ++seen[l];
            }
            EXPECT_EQ(seen.size(), c.left_out);
            for (const auto& [line, n] : seen) EXPECT_EQ(n, 1) << line;
        }
    }
}

} // namespace resqml_reader_test
