// The I3S writer: packages read back by Python's zipfile and gzip (entries,
// headers, CRCs, exact documents and buffers) and by the npm I3S loader;
// refused geometries leave neither a package nor a working folder.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tev_testing/child_process.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/i3s.hpp"
#include "tev_writers/writer_error.hpp"
#include "tev_writers/writer_helper/output_file.hpp"

namespace tev_writers::i3s {
namespace {

namespace fs = std::filesystem;
namespace tg = tev_testing::geometry;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;

// Writes small geometries into temporary folders and judges the writer by what lands on disk. A
// test moves a FileWriter and a geometry into write and, on success, gets the FileWriter back with
// its list of written packages, ready to be moved into a next write. A child process then reads
// the package and answers in JSON, which is compared as document text or as the hex of a buffer.
// Two tests call the metadata and buffer functions directly, with no package. Folder listings are
// sorted because directory iteration has no fixed order, and they include subfolders, so a
// leftover scratch folder shows up in them too.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// An explicit std::nullopt overrides the default text and gives a writer without a WKT. Creating
// such a writer still succeeds; the refusal comes later, from write, as the "no WKT" case of
// EveryKind expects.
I3sWriter make_writer(std::optional<std::string> wkt = std::string("GEOGCS[\"WGS 84\"]")) {
    auto w = I3sWriter::create({std::move(wkt), 7});
    EXPECT_TRUE(w.has_value());
    return std::move(*w);
}

// The peer prints one JSON object: "names" in archive order, "bad_crc", and "entries" keyed by
// name, where the tests look up an entry's "text", "hex", "gzip" header fields and zip attributes.
nlohmann::json read_zip(const fs::path& package) {
    const auto peer = tev_testing::run("/usr/bin/python3", {I3S_ZIP_PEER, package.string()});
    EXPECT_TRUE(peer.status.success()) << peer.stderr_text;
    return nlohmann::json::parse(peer.stdout_text);
}

// Two digits per byte, so byte offset b of a buffer starts at character 2·b of its hex text. The
// tests multiply offsets and lengths by 2 for this reason.
std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned because a signed char of 0xff would be negative and c >> 4
    // would index before the digit table.
    for (const unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}
// Copies the value's bytes in the host's order; on a little-endian machine 3 becomes 03 00 00 00.
void u32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void f32s(std::string& s, std::initializer_list<float> vs) {
    for (const float v : vs) s.append(reinterpret_cast<const char*>(&v), 4);
}

// The colour lists alpha first, while the buffer stores it last. MendedFaults passes {1, 2, 0.5,
// -1} and finds ff7f00ff: red 2 is clamped to ff, green 0.5 · 255 = 127.5 is cut to 7f, blue -1 is
// raised to 00, and alpha 1 is ff.
BufferedGeometry coloured(BufferedGeometry g, tev_geometry::Color c) {
    g.metadata().attributes.push_back({tev_geometry::ObjectAttributeKey::Kind::Color, c});
    return g;
}

// The members wait in a scratch folder on the output's disk until they are
// packed, so they count against the write's output room beside the
// package: a room of the package's own size refuses the write with the
// room's text and leaves neither package nor scratch folder; a room of
// both writes it.
TEST(I3sWriter, TheScratchMembersCountAgainstTheOutputRoom) {
    // The mesh is one long strip: from the third point on, each point closes a triangle with the
    // two before it, which gives 19,998 triangles for 20,000 points.
    std::vector<Point> points;
    std::vector<tev_geometry::Triangle> triangles;
    for (std::int64_t i = 0; i < 20'000; ++i) {
        points.push_back({0.001 * static_cast<double>(i), 0.0005 * static_cast<double>(i % 97), 0.01 * (i % 13)});
        const auto at = static_cast<std::uint64_t>(i);
        // The guard keeps at - 2 from wrapping around, since the indices are unsigned; the first
        // triangle, at i = 2, is {0, 1, 2}.
        if (i >= 2) triangles.push_back({{at - 2, at - 1, at}});
    }
    // Builds an equal geometry afresh for each of the three writes, because a write consumes the
    // one it is given.
    const auto mesh = [&] { return tg::tin("Fault", points, triangles); };
    std::uint64_t package = 0;
    {
        // This first write runs before the test sets a limit, to learn the package's size; the
        // rooms below are derived from it.
        tev_testing::TempDir out;
        auto files = make_writer().write(FileWriter(out.path()), mesh());
        ASSERT_TRUE(files.has_value()) << files.error().full();
        package = fs::file_size(out.path() / "Fault.slpk");
    }
    struct Case {
        std::uint64_t room;
        bool written;
    };
    // With a room of exactly the package's size the package alone would fit, so a refusal shows
    // that the scratch members were counted. The entries are stored, so the members are smaller
    // than the package, which adds the zip headers to them; twice the package plus 64 KiB
    // therefore holds both.
    for (const Case c : {Case{package, false}, Case{2 * package + 65536, true}}) {
        SCOPED_TRACE(c.room);
        tev_testing::TempDir out;
        FileWriter files(out.path());
        writer_helper::set_output_limit(c.room);
        // Starts out as a failure so that it can be declared outside the block that holds the
        // watch and still be read after it.
        tev_helper::Result<FileWriter> written = tev_helper::fail("not written");
        {
            // The watch is built from files before the next line moves files away, so these two
            // lines can't change places. The inner block ends the watch before the limit is
            // lifted.
            const writer_helper::OutputRoomWatch room(files, "Fault");
            written = make_writer().write(std::move(files), mesh());
        }
        // The limit is set through a free function and not on the writer, so it is lifted before
        // the first ASSERT, which could otherwise leave the test with the limit still in force.
        writer_helper::set_output_limit(std::nullopt);
        EXPECT_EQ(written.has_value(), c.written) << (written ? std::string("written") : written.error().full());
        if (c.written) {
            EXPECT_EQ(files_in(out.path()), std::vector<std::string>{"Fault.slpk"});
        } else {
            // Has to be an ASSERT, since the lines below read the error, which exists only in a
            // failed result.
            ASSERT_FALSE(written.has_value());
            EXPECT_NE(written.error().full().find(fmt::format("more than {} bytes would be written", c.room)),
                      std::string::npos)
                << written.error().full();
            EXPECT_EQ(files_in(out.path()), std::vector<std::string>{});
        }
    }
}

TEST(I3sWriter, PackageMetadataIsExact) {
    // The two nodes are the root and node 0, the same count that the mesh package and both loader
    // packages carry.
    const std::string want = R"({"folderPattern":"Basic","archiveCompressionType":"STORE",)"
                             R"("resourceCompressionType":"Gzip","I3SVersion":"1.6","nodeCount":2})";
    EXPECT_EQ(package_metadata_json(2), want);
    // Checks the literal above and not the function: the expected text is 124 bytes long.
    EXPECT_EQ(want.size(), 124U);
}

TEST(I3sWriter, OneTriangleBufferIsExact) {
    auto g = coloured(tg::tin("t", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}), {1.0F, 1.0F, 0.5F, 0.0F});
    std::string got;
    // The box runs from (0, 0, 0) to (1, 1, 0), with the fields left unset counting as 0. Its
    // centre (0.5, 0.5, 0) is subtracted from the positions, so the vertex (0, 0, 0) is stored as
    // (-0.5, -0.5, 0), and its extent scales uv0 to 0..1.
    LayerBox box;
    box.max[0] = 1;
    box.max[1] = 1;
    // The buffer arrives through a callback, perhaps in several pieces; appending them makes the
    // comparison independent of how it is cut. The packed colour 0xFF007FFF is ff 7f 00 ff in
    // little-endian byte order, the same four bytes that the geometry's own colour gives.
    ASSERT_TRUE(write_geometry_buffer(*g.get_if<GeometryKind::Tin>(), box, 0xFF007FFFU, [&](std::string_view b) {
        got += b;
        return tev_helper::Result<void>{};
    }));
    std::string want;
    // Two 32-bit counts, vertices and then features, make an 8-byte header. Three vertices then
    // take 36 bytes of positions, 36 of normals, 24 of uv0 and 12 of colours, which yields the
    // offsets noted beside the lines below.
    u32(want, 3);
    u32(want, 1);
    f32s(want, {-0.5F, -0.5F, 0, 0.5F, -0.5F, 0, -0.5F, 0.5F, 0});         // position at 8
    f32s(want, {0, 0, 1, 0, 0, 1, 0, 0, 1});                                // normal at 44
    f32s(want, {0, 0, 1, 0, 0, 1});                                         // uv0 at 80
    // The explicit length is needed because the text contains a zero byte, at which the plain
    // constructor would stop; the id on the next line needs it for the same reason.
    for (int i = 0; i < 3; ++i) want += std::string("\xff\x7f\x00\xff", 4); // color at 104
    want += std::string("\x01\0\0\0\0\0\0\0", 8);                           // id at 116
    // The first and last triangle of the feature, both included: one triangle gives 0, 0, and the
    // two triangles of the mesh package give [0,1].
    u32(want, 0);                                                           // faceRange at 124
    u32(want, 0);
    // 24 bytes for the header, id and face range plus 36 per vertex: 24 + 36 · 3 = 132. Stopping
    // here on a wrong size avoids a comparison of shifted bytes.
    ASSERT_EQ(got.size(), 132U);
    EXPECT_EQ(hex(got), hex(want));
}

// A mesh layer: entries in name order after "metadata.json", all stored,
// every CRC right, gzip headers as written, exact documents.
TEST(I3sWriter, MeshPackageReadsBackExactly) {
    tev_testing::TempDir out;
    auto writer = make_writer();
    // "Fault A": two triangles over the box (0, 0, 0) to (10, 20, 5).
    auto g = tg::tin("Fault A", {{0, 0, 0}, {10, 0, 0}, {10, 20, 5}, {0, 20, 5}}, {{{0, 1, 2}}, {{0, 2, 3}}});
    // Taken before the write as the lower bound for the time stamps in the gzip headers; the upper
    // bound allows the write 60 seconds.
    const auto before = static_cast<std::uint32_t>(std::time(nullptr));
    auto files = writer.write(FileWriter(out.path()), std::move(g));
    ASSERT_TRUE(files.has_value()) << files.error().full();
    // The file set makes the file name safe; the documents keep the name.
    EXPECT_EQ(files_in(out.path()), std::vector<std::string>{"Fault_A.slpk"});
    const auto z = read_zip(out.path() / "Fault_A.slpk");
    EXPECT_TRUE(z["bad_crc"].is_null());
    EXPECT_EQ(z["names"], nlohmann::json({"metadata.json", "3dSceneLayer.json.gz", "nodes/0/3dNodeIndexDocument.json.gz",
                                          "nodes/0/features/0.json.gz", "nodes/0/geometries/0.bin.gz",
                                          "nodes/root/3dNodeIndexDocument.json.gz"}));
    for (const auto& [name, e] : z["entries"].items()) {
        SCOPED_TRACE(name);
        // Method 0 is "stored": the members are already gzipped, and the zip layer adds no
        // compression of its own.
        EXPECT_EQ(e["method"], 0);
        // Octal Unix mode: a regular file, readable by all and writable by its owner.
        EXPECT_EQ(e["mode"], 0100644);
        // All entries share one time stamp, so it is enough to compare each with that of
        // metadata.json.
        EXPECT_EQ(e["date_time"], z["entries"]["metadata.json"]["date_time"]);
        // metadata.json is the one entry that isn't gzipped, so it has no header to check.
        if (name == "metadata.json") continue;
        const auto& h = e["gzip"];
        // The header's first two bytes, 1f 8b, read as one little-endian number. The fields after
        // it are the method (8, deflate), the flags (0, so no file name is stored), the time and,
        // at index 5, the operating system (3, Unix).
        EXPECT_EQ(h[0], 0x8b1f);
        EXPECT_EQ(h[1], 8);
        EXPECT_EQ(h[2], 0);
        EXPECT_GE(h[3].get<std::uint32_t>(), before);
        EXPECT_LE(h[3].get<std::uint32_t>(), before + 60);
        EXPECT_EQ(h[5], 3);
    }
    const auto& en = z["entries"];
    EXPECT_EQ(en["metadata.json"]["text"], package_metadata_json(2));
    // The two triangles share no vertices in the buffer, so the count is 6 although the mesh has 4
    // points. The offsets follow: 8 + 6 · 12 = 80, + 72 = 152, + 6 · 8 = 200, + 6 · 4 = 224, + 8 =
    // 232. The feature's position is the centre of its box in x and y.
    EXPECT_EQ(en["nodes/0/features/0.json.gz"]["text"],
              R"({"featureData":[{"id":1,"position":[5.0,10.0],"mbb":[0.0,0.0,0.0,10.0,20.0,5.0],"layer":"Fault A",)"
              R"("geometries":[{"id":1,"type":"GeometryReference","params":{"$ref":"/geometryData/1","faceRange":[0,1],)"
              R"("lodGeometry":true}}]}],"geometryData":[{"id":1,"type":"ArrayBufferView","params":{"type":"triangles",)"
              R"("material":"/materialDefinitions/Mat1","vertexAttributes":{)"
              R"("position":{"byteOffset":8,"count":6,"valueType":"Float32","valuesPerElement":3},)"
              R"("normal":{"byteOffset":80,"count":6,"valueType":"Float32","valuesPerElement":3},)"
              R"("uv0":{"byteOffset":152,"count":6,"valueType":"Float32","valuesPerElement":2},)"
              R"("color":{"byteOffset":200,"count":6,"valueType":"UInt8","valuesPerElement":4}},"featureAttributes":{)"
              R"("id":{"byteOffset":224,"count":1,"valueType":"UInt64","valuesPerElement":1},)"
              R"("faceRange":{"byteOffset":232,"count":1,"valueType":"UInt32","valuesPerElement":2}}}}]})");
    // Centre and radius of the sphere around the box: half the extents are 5, 10 and 2.5, and the
    // root of 25 + 100 + 6.25 = 131.25 is 11.456. The root node has a single child, so both nodes
    // carry the same sphere, each also repeating it for the other.
    const std::string mbs = "[5.0,10.0,2.5,11.4564392373896]";
    // The leaf's maxError is the largest finite float and the root's is 0, so a viewer refines the
    // root at once and stays with node 0.
    EXPECT_EQ(en["nodes/0/3dNodeIndexDocument.json.gz"]["text"],
              R"({"id":"0","level":2,"mbs":)" + mbs +
                  R"(,"lodSelection":[{"metricType":"maxScreenThreshold","maxError":3.4028234663852886e+38}],)"
                  R"("featureData":[{"href":"./features/0","featureRange":[1,1]}],"geometryData":[{"href":"./geometries/0"}],)"
                  R"("parentNode":{"id":"root","href":"../root","mbs":)" +
                  mbs + "}}");
    EXPECT_EQ(en["nodes/root/3dNodeIndexDocument.json.gz"]["text"],
              R"({"id":"root","level":1,"mbs":)" + mbs +
                  R"(,"lodSelection":[{"metricType":"maxScreenThreshold","maxError":0.0}],)"
                  R"("children":[{"id":"0","href":"../0","mbs":)" +
                  mbs + R"(,"featureCount":1}]})");
    // Parsed and checked field by field, unlike the node and feature documents above, which are
    // compared as whole texts.
    const auto layer = nlohmann::json::parse(en["3dSceneLayer.json.gz"]["text"].get<std::string>());
    EXPECT_EQ(layer["layerType"], "3DObject");
    EXPECT_EQ(layer["store"]["profile"], "meshpyramids");
    EXPECT_EQ(layer["store"]["extent"], nlohmann::json({0.0, 0.0, 10.0, 20.0}));
    EXPECT_EQ(layer["store"]["defaultGeometrySchema"]["ordering"], nlohmann::json({"position", "normal", "uv0", "color"}));
    EXPECT_EQ(layer["spatialReference"]["wkt"], "GEOGCS[\"WGS 84\"]");
    // 24 + 36·6 bytes; the default colour 60, 120, 180, 200 on every vertex.
    const std::string buffer = en["nodes/0/geometries/0.bin.gz"]["hex"];
    EXPECT_EQ(buffer.size(), 2U * 240U);
    // Byte 200 is the colour offset declared in the features document; the eight characters are
    // the four bytes of the first vertex.
    EXPECT_EQ(buffer.substr(2 * 200, 8), "3c78b4c8");
}

// A point layer: five entries, one feature per point, exact documents.
TEST(I3sWriter, PointPackageReadsBackExactly) {
    tev_testing::TempDir out;
    auto writer = make_writer();
    // The 1e300 would overflow a 32-bit float, so its exact return shows that point positions keep
    // double precision in the JSON text. Point ids count from 0, while the single feature of a
    // mesh has id 1.
    auto files = writer.write(FileWriter(out.path()), tg::point_set("Wells", {{1, 2, 3}, {-1.5, 0, 1e300}, {4, 5, -6}}));
    ASSERT_TRUE(files.has_value()) << files.error().full();
    const auto z = read_zip(out.path() / "Wells.slpk");
    // One entry fewer than a mesh: points live in the features document, and there is no
    // geometries entry.
    EXPECT_EQ(z["names"].size(), 5U);
    const auto& en = z["entries"];
    EXPECT_EQ(en["nodes/0/features/0.json.gz"]["text"],
              R"({"featureData":[{"id":0,"position":[1.0,2.0,3.0]},{"id":1,"position":[-1.5,0.0,1e+300]},)"
              R"({"id":2,"position":[4.0,5.0,-6.0]}],"geometryData":null})");
    const auto node = nlohmann::json::parse(en["nodes/0/3dNodeIndexDocument.json.gz"]["text"].get<std::string>());
    // Both ends are included, so three points give [0, 2].
    EXPECT_EQ(node["featureData"][0]["featureRange"], nlohmann::json({0, 2}));
    EXPECT_FALSE(node.contains("geometryData"));
    EXPECT_EQ(node["lodSelection"][1]["metricType"], "distanceRangeFromDefaultCamera");
    const auto layer = nlohmann::json::parse(en["3dSceneLayer.json.gz"]["text"].get<std::string>());
    EXPECT_EQ(layer["store"]["profile"], "points");
    EXPECT_FALSE(layer["store"].contains("defaultGeometrySchema"));
}

// Every kind: what it becomes, or its refusal, which leaves no package and
// no working folder.
TEST(I3sWriter, EveryKind) {
    struct Case {
        const char* what;
        BufferedGeometry geometry;
        std::optional<std::string> wkt;
        std::string error; // empty: written
        // Six for a mesh, five for points. Refused cases leave it at 0, since the loop moves on
        // before it would compare the count.
        std::size_t entries = 0;
    };
    const std::optional<std::string> wkt = "LOCAL_CS[\"x\"]";
    const Point nan{std::nan(""), 0, 0};
    std::vector<Case> cases;
    cases.push_back({"point set", tg::point_set("p", {{0, 0, 0}}), wkt, "", 5});
    cases.push_back({"tin", tg::tin("t", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}), wkt, "", 6});
    // The package has the six entries of a mesh, so the tetrahedron is written as triangles and
    // not refused.
    cases.push_back({"solid as its hull", tg::tetra("s", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{{0, 1, 2, 3}}}),
                     wkt, "", 6});
    // Two point sets in one collection end up in one package with one set of entries; the loop
    // checks that a single file was written.
    cases.push_back({"collection merged", tg::collection("c", {tg::point_set("a", {{0, 0, 0}}), tg::point_set("b", {{1, 1, 1}})}),
                     wkt, "", 5});
    cases.push_back({"lines", tg::lines("l", {{0, 0, 0}, {1, 0, 0}}, {{{0, 1}}}), wkt,
                     "Geometry passed to I3S Writer cannot be processed (NB, currently only point-sets and 3D Objects "
                     "are supported for this format): MultiLine"});
    auto segy2d = tg::lines("s2", {{0, 0, 0}, {1, 0, 0}}, {{{0, 1}}});
    // The section is built as lines and then relabelled, and the refusal names the new kind,
    // Segy2D, not MultiLine.
    segy2d.rekind(GeometryKind::Segy2D);
    cases.push_back({"2-D section", std::move(segy2d), wkt,
                     "Geometry passed to I3S Writer cannot be processed (NB, currently only point-sets and 3D Objects "
                     "are supported for this format): Segy2D"});
    // Three kinds share this text, so an elevation grid and a 3-D section are refused as a Voxet
    // as well.
    const std::string voxet = "Voxet passed to I3S Writer. This writer currently does not yet handle Voxets.";
    cases.push_back({"voxet", tg::leaf<GeometryKind::Voxet>("v"), wkt, voxet});
    cases.push_back({"elevation grid", tg::leaf<GeometryKind::ElevationGrid>("e"), wkt, voxet});
    cases.push_back({"3-D section", tg::leaf<GeometryKind::Segy3D>("s3"), wkt, voxet});
    cases.push_back({"structured grid", tg::leaf<GeometryKind::SGrid>("g"), wkt,
                     "SGrid passed to I3S Writer. This writer currently does not yet handle SGrids."});
    cases.push_back({"no points", tg::point_set("p0", {}), wkt, "Attempted to write a point set with zero points to SLPK."});
    cases.push_back({"no triangles", tg::tin("t0", {{0, 0, 0}}, {}), wkt,
                     "Attempted to write a mesh geometry with zero primitives to SLPK."});
    // Points are numbered from 0 in these messages: the NaN is the second point and is reported as
    // point 1.
    cases.push_back({"NaN point", tg::point_set("pn", {{0, 0, 0}, nan}), wkt,
                     "Point 1 of pn has a coordinate that is not a finite number"});
    cases.push_back({"infinite mesh point", tg::tin("ti", {{0, 0, 0}, {1, 0, 0}, {0, std::numeric_limits<double>::infinity(), 0}},
                                                    {{{0, 1, 2}}}),
                     wkt, "Point 2 of ti has a coordinate that is not a finite number"});
    cases.push_back({"no WKT", tg::point_set("nw", {{0, 0, 0}}), std::nullopt,
                     "MissingI3SData is missing data that must be present: wkt"});
    // Taken by non-const reference because the geometry is moved out of the case; copying it would
    // serve no purpose.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_testing::TempDir out;
        auto writer = make_writer(c.wkt);
        auto got = writer.write(FileWriter(out.path()), std::move(c.geometry));
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().root(), c.error);
            // Lists folders as well as files, so an empty result also shows that the scratch
            // folder is gone.
            EXPECT_TRUE(files_in(out.path()).empty());
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().full();
        ASSERT_EQ(got->written_files().size(), 1U);
        const auto z = read_zip(out.path() / got->written_files()[0]);
        EXPECT_EQ(z["names"].size(), c.entries);
    }
}

// The faults a careless writer would keep: shapes that cancel, a flat box,
// colours, the same name twice, names that are not plain file names.
TEST(I3sWriter, MendedFaults) {
    tev_testing::TempDir out;
    auto writer = make_writer();
    FileWriter files(out.path());
    // Opposite windings over the same points and a degenerate triangle: all
    // normals (0, 0, 0); the flat box gives v = 0, not 0/0.
    auto cancel = coloured(tg::tin("cancel", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {{{0, 1, 2}}, {{0, 2, 1}}}),
                           {1.0F, 2.0F, 0.5F, -1.0F});
    auto r = writer.write(std::move(files), std::move(cancel));
    ASSERT_TRUE(r.has_value()) << r.error().full();
    files = std::move(*r);
    const auto z = read_zip(out.path() / "cancel.slpk");
    const std::string buffer = z["entries"]["nodes/0/geometries/0.bin.gz"]["hex"];
    // Two triangles of three vertices each. With n vertices the normals start at 8 + 12n, uv0 at 8
    // + 24n and the colours at 8 + 32n: bytes 80, 152 and 200 here.
    const std::size_t n = 6;
    // Compares bits and not values, so a negative zero would fail too: its sign bit would show as
    // an 80 in the hex.
    EXPECT_EQ(buffer.substr(2 * (8 + 12 * n), 2 * 12 * n), std::string(2 * 12 * n, '0'));
    std::string uv;
    // u is x divided by the box's width 2, so x = 0, 1, 2 gives 0, 0.5, 1; the second triangle
    // visits its corners as 0, 2, 1 and gives 0, 1, 0.5.
    f32s(uv, {0, 0, 0.5F, 0, 1, 0, 0, 0, 1, 0, 0.5F, 0});
    EXPECT_EQ(buffer.substr(2 * (8 + 24 * n), 2 * 8 * n), hex(uv));
    // Red above 1 is 255, green 127, blue below 0 is 0, alpha 255.
    EXPECT_EQ(buffer.substr(2 * (8 + 32 * n), 8), "ff7f00ff");
    // Twice the same name: two complete packages.
    for (int i = 0; i < 2; ++i) {
        // The loop index becomes the point's z, which tells the packages apart: cancel_2.slpk has
        // to hold z = 1.0, the point of the second round.
        auto again = writer.write(std::move(files), tg::point_set("cancel", {{0, 0, static_cast<double>(i)}}));
        ASSERT_TRUE(again.has_value()) << again.error().full();
        files = std::move(*again);
    }
    EXPECT_EQ(files.written_files(), (std::vector<fs::path>{"cancel.slpk", "cancel_1.slpk", "cancel_2.slpk"}));
    EXPECT_EQ(read_zip(out.path() / "cancel_2.slpk")["entries"]["nodes/0/features/0.json.gz"]["text"],
              R"({"featureData":[{"id":0,"position":[0.0,0.0,1.0]}],"geometryData":null})");
    // Names that must not escape or break a document.
    for (const std::string name : {"..", "a/../b", "q\"uo\\te <&> @", "", "\xff\xfe" " bad", "t\x01" "ab", "Ærø"}) {
        SCOPED_TRACE(name);
        // A clone starts with no written files of its own, so each name can be checked for exactly
        // one package, and files isn't moved away inside the loop.
        auto w = writer.write(files.clone_settings(), tg::point_set(name, {{1, 1, 1}}));
        ASSERT_TRUE(w.has_value()) << w.error().full();
        ASSERT_EQ(w->written_files().size(), 1U);
        const fs::path file = out.path() / w->written_files()[0];
        // Comparing the parent folder catches names such as "a/../b" that would otherwise put the
        // package into another folder.
        EXPECT_EQ(file.parent_path(), out.path());
        const auto layer = nlohmann::json::parse(
            read_zip(file)["entries"]["3dSceneLayer.json.gz"]["text"].get<std::string>());
        EXPECT_EQ(layer["name"], layer["alias"]);
        // Bytes that aren't valid UTF-8 can't be carried unchanged in JSON, so for that name only
        // the match of name and alias is checked; the others must come back exactly, control
        // character included.
        if (name.find('\xff') == std::string::npos) {
            EXPECT_EQ(layer["name"], name);
        }
    }
    // Nothing but the packages: every scratch folder went with its write.
    for (const auto& name : files_in(out.path())) EXPECT_TRUE(name.ends_with(".slpk")) << name;
}

// The npm I3S loader reads what a viewer reads: the documents and the
// buffer, which match the input.
TEST(I3sWriter, LoaderReadsThePackage) {
    // The loader is an optional npm install, so its absence skips the test and doesn't fail it.
    if (!fs::exists(fs::path(FORMAT_PEERS_DIR) / "node_modules/@loaders.gl/i3s")) {
        GTEST_SKIP() << "tools/format-peers is not installed (npm ci)";
    }
    tev_testing::TempDir out;
    auto writer = make_writer();
    auto files = writer.write(FileWriter(out.path()), tg::tin("mesh", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}));
    ASSERT_TRUE(files.has_value()) << files.error().full();
    ASSERT_TRUE(writer.write(std::move(*files), tg::point_set("pts", {{1, 2, 3}, {4, 5, 6}})).has_value());
    const auto zip = read_zip(out.path() / "mesh.slpk");
    for (const char* name : {"mesh.slpk", "pts.slpk"}) {
        SCOPED_TRACE(name);
        // The loader peer answers with names that lack ".gz" and with the contents already
        // unpacked; the buffer comes as hex, like that of the zip peer.
        const auto peer = tev_testing::run("node", {I3S_LOADER_PEER, FORMAT_PEERS_DIR, (out.path() / name).string()});
        ASSERT_TRUE(peer.status.success()) << peer.stderr_text;
        const auto got = nlohmann::json::parse(peer.stdout_text);
        EXPECT_EQ(got["metadata.json"], package_metadata_json(2));
        const auto features = nlohmann::json::parse(got["nodes/0/features/0.json"].get<std::string>());
        if (std::string(name) == "pts.slpk") {
            EXPECT_EQ(features["featureData"][1]["position"], nlohmann::json({4.0, 5.0, 6.0}));
            EXPECT_FALSE(got.contains("nodes/0/geometries/0.bin"));
            continue;
        }
        // With three vertices the colours start at 8 + 32 · 3 = 104, the offset that
        // OneTriangleBufferIsExact notes.
        EXPECT_EQ(features["geometryData"][0]["params"]["vertexAttributes"]["color"]["byteOffset"], 104);
        // Two independent readers have to agree on the bytes: the loader's copy is compared with
        // the one from Python.
        EXPECT_EQ(got["nodes/0/geometries/0.bin"], zip["entries"]["nodes/0/geometries/0.bin.gz"]["hex"]);
        EXPECT_EQ(got["3dSceneLayer.json"], zip["entries"]["3dSceneLayer.json.gz"]["text"]);
    }
}

// The layer declares the frame its normals are in: "east-north-up" only for
// a geographic vertex CRS, the vertices' own frame for a projected one.
TEST(I3sWriter, NormalFrameFollowsTheCrs) {
    // Unlike the test above, this one still runs without the loader and then checks the document
    // as Python read it.
    const bool loader = fs::exists(fs::path(FORMAT_PEERS_DIR) / "node_modules/@loaders.gl/i3s");
    const struct {
        std::string name;
        std::string wkt;
        std::string frame;
    } cases[] = {
        {"EPSG:25832",
         R"(PROJCS["ETRS89 / UTM zone 32N",GEOGCS["ETRS89",DATUM["European_Terrestrial_Reference_System_1989",)"
         R"(SPHEROID["GRS 1980",6378137,298.257222101]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],)"
         R"(PROJECTION["Transverse_Mercator"],PARAMETER["latitude_of_origin",0],PARAMETER["central_meridian",9],)"
         R"(PARAMETER["scale_factor",0.9996],PARAMETER["false_easting",500000],PARAMETER["false_northing",0],)"
         R"(UNIT["metre",1],AXIS["Easting",EAST],AXIS["Northing",NORTH],AUTHORITY["EPSG","25832"]])",
         "vertex-reference-frame"},
        {"EPSG:4326",
         R"(GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],)"
         R"(UNIT["degree",0.0174532925199433],AXIS["Latitude",NORTH],AXIS["Longitude",EAST],AUTHORITY["EPSG","4326"]])",
         "east-north-up"},
        {"geographic, too short for GDAL", "GEOGCS[\"WGS 84\"]", "east-north-up"},
        {"local", "LOCAL_CS[\"x\"]", "vertex-reference-frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir out;
        auto writer = make_writer(c.wkt);
        auto files = writer.write(FileWriter(out.path()), tg::tin("mesh", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}));
        ASSERT_TRUE(files.has_value()) << files.error().full();
        const auto zip = read_zip(out.path() / "mesh.slpk");
        auto layer = nlohmann::json::parse(zip["entries"]["3dSceneLayer.json.gz"]["text"].get<std::string>());
        if (loader) {
            const auto peer = tev_testing::run("node", {I3S_LOADER_PEER, FORMAT_PEERS_DIR, (out.path() / "mesh.slpk").string()});
            ASSERT_TRUE(peer.status.success()) << peer.stderr_text;
            // Parsed twice because the peer's output is a JSON object in which each document is
            // itself a string of JSON.
            layer = nlohmann::json::parse(nlohmann::json::parse(peer.stdout_text)["3dSceneLayer.json"].get<std::string>());
        }
        EXPECT_EQ(layer["store"]["normalReferenceFrame"], c.frame);
        // The WKT has to come back character for character, even where it is too short to be a
        // full definition.
        EXPECT_EQ(layer["spatialReference"]["wkt"], c.wkt);
    }
}

} // namespace
} // namespace tev_writers::i3s
