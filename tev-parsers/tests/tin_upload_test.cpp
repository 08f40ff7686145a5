// The TIN readers (STL, X3DOM binary, OBJ) streaming into the test storage
// server: what the server stores equals what the reader into memory reads
// (more points and triangles than one chunk holds), for a new feature and
// for new content of an existing one; a file refused before its data opens
// no upload.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "geometry_stream.pb.h"
#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/form_parser.hpp"
#include "tev_parsers/obj/parser.hpp"
#include "tev_parsers/obj/upload.hpp"
#include "tev_parsers/stl/parser.hpp"
#include "tev_parsers/stl/upload.hpp"
#include "tev_parsers/x3dombinary/parser.hpp"
#include "tev_parsers/x3dombinary/upload.hpp"
#include "tev_writers/writer_entries.hpp"
#include "upload_harness.hpp"

namespace tev_network::sending_geometry {

using tev3_api::feature_api::create_transfer;
using tev3_api::feature_api::update_transfer;

namespace tin_upload_test {
namespace {

using test_server::client::connect;
using test_server::client::load_feature;
using test_server::client::lock_of;
using test_server::client::open_channel;
using test_server::client::Runtime;

// Ties the seeded class to the templates: the features created below name this id, so it must be
// the one that seed() puts into the server.
constexpr std::int64_t kTinClass = 6101;

nlohmann::json seed() {
    namespace seed = test_server::seed;
    // One class is enough, as all features of both tests belong to it. Its empty last argument
    // goes with the empty attribute mappings used for the uploads.
    auto classes = nlohmann::json::array();
    classes.push_back(seed::feature_class(kTinClass, "STL TIN", "FeatureType_Tin", {}));
    return seed::classes(std::move(classes));
}

// A grid of n × n quads as ASCII STL: (n + 1)² shared corners, 2n² facets.
std::string grid_stl(int n, double z) {
    std::string s = "solid grid\n";
    // Steps of 0.5 and 0.25 are exact in binary, so no rounding enters through the text. The
    // height z + i * j differs between neighbouring corners, which makes swapped points show up:
    // corner(1, 2) at z = 0 is 0.5 0.5 2.
    auto corner = [&](int i, int j) { return fmt::format("vertex {} {} {}\n", i * 0.5, j * 0.25, z + i * j); };
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            // Both facets of a quad run counter-clockwise seen from above and share the diagonal
            // from (i, j) to (i + 1, j + 1). Each facet spells out its corners, so a shared corner
            // appears in the text several times.
            s += "facet normal 0 0 1\nouter loop\n" + corner(i, j) + corner(i + 1, j) + corner(i + 1, j + 1) +
                 "endloop\nendfacet\n";
            s += "facet normal 0 0 1\nouter loop\n" + corner(i, j) + corner(i + 1, j + 1) + corner(i, j + 1) +
                 "endloop\nendfacet\n";
        }
    }
    return s + "endsolid grid\n";
}

// Flat lists, three numbers per point and three indices per triangle, so that two meshes compare
// with plain vector equality, order included.
struct Mesh {
    std::vector<double> coordinates;
    std::vector<std::uint64_t> indices;
};

// The parts' points and triangles in part order (a part's last chunks may
// arrive after the next part's first ones).
Mesh from_server(const std::vector<LoadFeatureStream>& items) {
    std::vector<std::string> order;
    // Buffers are collected under their part's id, so chunks of different parts may interleave.
    // Within one part they are appended as they arrive, and that order must be the order of the
    // points.
    std::map<std::string, Mesh> parts;
    for (const auto& it : items) {
        // Only headers with a belongs_to add a part to the order; buffers whose id never gets such
        // a header are left out of the result.
        if (it.has_header() && it.header().has_belongs_to()) order.push_back(it.header().id());
        if (it.has_point_buffer()) {
            auto& m = parts[it.point_buffer().id()];
            for (const auto& p : it.point_buffer().points()) m.coordinates.insert(m.coordinates.end(), {p.x(), p.y(), p.z()});
        }
        if (it.has_primitive_buffer()) {
            auto& m = parts[it.primitive_buffer().id()];
            for (const auto& p : it.primitive_buffer().primitives()) {
                m.indices.insert(m.indices.end(), p.indices().begin(), p.indices().end());
            }
        }
    }
    // Indices are joined as they are, without adding the number of points before them, so they
    // still count within their own part. from_memory does the same, which keeps the two sides
    // comparable.
    Mesh all;
    for (const auto& id : order) {
        const auto& m = parts[id];
        all.coordinates.insert(all.coordinates.end(), m.coordinates.begin(), m.coordinates.end());
        all.indices.insert(all.indices.end(), m.indices.begin(), m.indices.end());
    }
    return all;
}

Mesh from_memory(const tev_geometry::ReadableSubdividedGeometry& g) {
    Mesh m;
    for (const auto& part : g.parts) {
        // Precondition: each part is a TIN, as the pointer is used without a test. The readers
        // under test are expected to produce nothing else.
        const auto* tin = part.get_if<tev_geometry::GeometryKind::Tin>();
        for (const auto& p : tin->points.get()) m.coordinates.insert(m.coordinates.end(), {p.x, p.y, p.z});
        for (const auto& t : tin->primitives.get()) m.indices.insert(m.indices.end(), t.vertices.begin(), t.vertices.end());
    }
    return m;
}

template <typename Family>
FormUploadParser<Family> stl_reader() {
    return FormUploadParser<Family>("STL", tev_parsers::stl::upload);
}

// dir and name are references, and a coroutine does not copy what they refer to. Callers therefore
// hand the awaitable to rt.run within the same expression, which keeps even a temporary name alive
// until the upload has finished. created may be null when no new id is wanted.
template <typename Family, typename Sink>
asio::awaitable<std::string> through_entry(const std::filesystem::path& dir, const std::string& name, Sink sink,
                                           std::int64_t* created, FormUploadParser<Family> reader = stl_reader<Family>()) {
    co_return co_await upload_harness::run_upload<Family>(reader, dir, name, std::move(sink), created,
                                                          upload_harness::Report::Root);
}

using upload_harness::CreateSink;
using upload_harness::UpdateSink;

TEST(StlUpload, StreamedTinEqualsTheTinReadIntoMemory) {
    test_server::TestServer server({.seed = "source", .seed_json = seed(), .tls = true});
    // Declared after the server and thus destroyed before it, so the runtime is gone by the time
    // the server goes down.
    Runtime rt;
    // Two layers lie around the client: *api is the outcome of connecting, which may be an error,
    // and **api is the client itself.
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    // The process id keeps test processes that run at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("stl-upload-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a reader opens it.
        std::ofstream(dir / name, std::ios::binary) << text;
    };

    // 71 × 71 quads: 5184 corners and 10082 facets, so the 4096th point and
    // the 4096th and 8192nd triangle each send a full chunk.
    write("grid.stl", grid_stl(71, 0.0));
    auto memory = rt.run(tev_parsers::stl::parse_file(dir, "grid.stl"));
    ASSERT_TRUE(memory) << memory.error().full();
    const Mesh expected = from_memory(*memory);
    // Proves that the reader merges shared corners: 72 * 72 = 5184 points remain of the 3 * 10082
    // = 30246 vertices written in the text.
    ASSERT_EQ(expected.coordinates.size(), 3U * 72 * 72);

    CreateTemplate ch;
    ch.name = "from stl";
    ch.feature_class_id = kTinClass;
    ch.commit_id = 900;
    ch.coordinatesystem = 1;
    auto create = create_transfer(**api, ch);
    create.feature_class_name = "STL TIN";
    // The class maps no attribute: the reader's colour stays home.
    create.attribute_mapping.emplace();
    // The sink reaches the transfer through a pointer, so create must outlive the upload.
    auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&create}, "create", nullptr);
    std::int64_t id = 0;
    ASSERT_EQ(rt.run(through_entry<CreateFamily>(dir, "grid.stl", sink, &id)), "ok");
    // Progress counts points, not triangles. The upload ran on a copy of the sink, and the count
    // is visible here because both copies share one counter.
    EXPECT_EQ(sink.progress->load(), 72U * 72U);
    auto stored_items = rt.run(load_feature(**api, id));
    ASSERT_TRUE(*stored_items) << stored_items->error().message();
    const Mesh stored = from_server(**stored_items);
    EXPECT_EQ(stored.coordinates, expected.coordinates);
    EXPECT_EQ(stored.indices, expected.indices);

    // New content through the update instance; files refused before their
    // data (or missing) open no upload and leave the server as it was.
    const auto lock = rt.run(lock_of(**api, id));
    // An empty file means that nothing is written and a name that does not exist is used. An empty
    // expected text means that some error must come, whatever its wording.
    struct Update {
        std::string what;
        std::string file;
        std::string text;
        std::string expected;
    };
    // A binary STL starts with 80 header bytes and a little-endian facet count in four bytes, so a
    // 9 at offset 80 announces nine facets. The 50 bytes added in the table are the size of one
    // facet record.
    std::string announces(84, '\0');
    announces[80] = 9;
    // The rows run in order against the same feature. The first replaces its content; each later
    // one must leave behind exactly what it found.
    const std::vector<Update> updates = {
        {"new content", "v2.stl", grid_stl(3, 5.0), "ok"},
        {"count beyond the file", "v3.stl", announces + std::string(50, '\0'), "Binary STL announces 9 facets but holds 1"},
        {"missing file", "", "", ""},
        {"malformed text", "v4.stl", "solid x\nfacet normal 0 0\n", "invalid facet header: facet normal 0 0"},
    };
    for (const auto& u : updates) {
        SCOPED_TRACE(u.what);
        if (!u.file.empty()) write(u.file, u.text);
        // Taken anew for each row, because the successful first update changes the server's state.
        const auto before = server.dump().dump();
        UpdateTemplate uh;
        uh.lock = lock;
        uh.commit_id = 900;
        auto update = update_transfer(**api, uh);
        update.attribute_mapping.emplace();
        auto usink = UpdateSink::with_progress(UploadClient<UpdateFamily>{&update}, "update", nullptr);
        // No id is asked for, since the update goes to the feature whose lock was fetched above.
        const std::string got = rt.run(through_entry<UpdateFamily>(dir, u.file.empty() ? "gone.stl" : u.file, usink, nullptr));
        if (u.expected == "ok") {
            EXPECT_EQ(got, "ok");
            auto again = rt.run(load_feature(**api, id));
            ASSERT_TRUE(*again);
            // The expected mesh is read from the new file, so content left over from the first
            // upload would fail the comparison.
            auto memory2 = rt.run(tev_parsers::stl::parse_file(dir, u.file));
            ASSERT_TRUE(memory2);
            const Mesh now = from_server(**again);
            EXPECT_EQ(now.coordinates, from_memory(*memory2).coordinates);
            EXPECT_EQ(now.indices, from_memory(*memory2).indices);
        } else {
            if (!u.expected.empty()) {
                EXPECT_EQ(got, u.expected);
            }
            EXPECT_NE(got, "ok");
            EXPECT_EQ(server.dump().dump(), before);
        }
    }
    std::filesystem::remove_all(dir);
}

// The X3DOM binary and OBJ readers through the same sink: a grid of more
// vertices and triangles than one chunk holds.
TEST(TinUpload, X3domAndObjStreamsEqualTheirReadsIntoMemory) {
    test_server::TestServer server({.seed = "source", .seed_json = seed(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    const auto dir = std::filesystem::temp_directory_path() / ("tin-upload-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Gives 71 * 71 = 5041 vertices and 2 * 70 * 70 = 9800 triangles.
    const int n = 70;
    std::string coords;
    std::string indexes;
    std::string obj = "o first\n";
    // The same with the second object's faces naming no texture
    // coordinates: its part holds missing ones, a row per point.
    std::string mixed = "o first\n";
    bool second = false;
    // Appends the raw bytes of v, so the argument's type fixes the record size. Passing a double
    // or a 64-bit index would shift everything that follows in the file.
    auto put = [](std::string& out, auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
    // The row loop is outermost, so vertex (i, j) gets the number j * (n + 1) + i, which the face
    // loop relies on.
    for (int j = 0; j <= n; ++j) {
        for (int i = 0; i <= n; ++i) {
            for (float v : {i * 0.5F, j * 0.25F, static_cast<float>(i * j)}) put(coords, v);
            obj += fmt::format("v {} {} {}\nvt {} {}\n", i * 0.5, j * 0.25, i * j, i, j);
            mixed += fmt::format("v {} {} {}\nvt {} {}\n", i * 0.5, j * 0.25, i * j, i, j);
        }
    }
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            // For i = j = 1, a is 72 and the quad's corners are 72, 73, 144 and 143. The binary
            // indexes count from 0, while OBJ counts from 1, hence the extra one in the face
            // lines.
            const std::uint32_t a = static_cast<std::uint32_t>(j * (n + 1) + i);
            for (std::uint32_t v : {a, a + 1, a + n + 2, a, a + n + 2, a + n + 1}) put(indexes, v);
            // OBJ gets whole quads, so its reader has to split them into triangles, whereas the
            // binary indexes are already split. Vertex and texture numbers agree because each v
            // line has its own vt line.
            obj += fmt::format("f {0}/{0} {1}/{1} {2}/{2} {3}/{3}\n", a + 1, a + 2, a + n + 3, a + n + 2);
            mixed += second ? fmt::format("f {} {} {} {}\n", a + 1, a + 2, a + n + 3, a + n + 2)
                            : fmt::format("f {0}/{0} {1}/{1} {2}/{2} {3}/{3}\n", a + 1, a + 2, a + n + 3, a + n + 2);
            // The switch comes after the quad at j = 35, i = 0, in the middle of the file's faces:
            // 2451 quads go to the first object and 2449 to the second. That is 4902 and 4898
            // triangles, so each part alone fills a chunk of 4096. The flag changes only after the
            // quad is written, so every face without texture numbers follows the "o second" line.
            if (j == n / 2 && i == 0) {
                obj += "o second\n";
                mixed += "o second\n";
                second = true;
            }
        }
    }
    // Only the coordinate file is named to the reader; the indexes lie beside it under the same
    // stem.
    std::ofstream(dir / "part.coord.bin", std::ios::binary) << coords;
    std::ofstream(dir / "part.indexes.bin", std::ios::binary) << indexes;
    std::ofstream(dir / "grid.obj", std::ios::binary) << obj;
    std::ofstream(dir / "mixed.obj", std::ios::binary) << mixed;

    struct Case {
        const char* what;
        std::string file;
        bool obj;
    };
    for (const Case& c : {Case{"X3DOM", "part.coord.bin", false}, Case{"OBJ", "grid.obj", true},
                          Case{"OBJ, a part without texture coordinates", "mixed.obj", true}}) {
        SCOPED_TRACE(c.what);
        auto memory = c.obj ? rt.run(tev_parsers::obj::parse_file({}, dir, c.file))
                            : rt.run(tev_parsers::x3dombinary::parse_file({}, dir, c.file));
        ASSERT_TRUE(memory) << memory.error().full();
        CreateTemplate ch;
        ch.name = c.what;
        ch.feature_class_id = kTinClass;
        ch.commit_id = 900;
        ch.coordinatesystem = 1;
        auto create = create_transfer(**api, ch);
        create.feature_class_name = "STL TIN";
        create.attribute_mapping.emplace();
        auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&create}, "create", nullptr);
        // Each case creates a feature of its own, so one reader's result cannot hide behind
        // another's.
        std::int64_t id = 0;
        const std::string got =
            c.obj ? rt.run(through_entry<CreateFamily>(
                        dir, c.file, sink, &id,
                        FormUploadParser<CreateFamily>("OBJ", std::bind_front(tev_parsers::obj::upload,
                                                                              tev_parsers::obj::ObjSettings{}))))
                  : rt.run(through_entry<CreateFamily>(
                        dir, c.file, sink, &id,
                        FormUploadParser<CreateFamily>(
                            "X3DOMBIN", std::bind_front(tev_parsers::x3dombinary::upload,
                                                     tev_parsers::x3dombinary::X3domBinaryParser{}))));
        // Stops the test here on failure, because id is only worth loading after a successful
        // upload.
        ASSERT_EQ(got, "ok");
        auto stored = rt.run(load_feature(**api, id));
        ASSERT_TRUE(*stored) << stored->error().message();
        const Mesh on_server = from_server(**stored);
        const Mesh expected = from_memory(*memory);
        EXPECT_EQ(on_server.coordinates, expected.coordinates);
        EXPECT_EQ(on_server.indices, expected.indices);
        // Guards the test data: 9800 triangles give 29400 indices, above the 24576 of two full
        // chunks. A smaller n could let the comparisons pass without a chunk boundary being
        // crossed.
        EXPECT_GT(expected.indices.size(), 3U * 8192U);
    }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace tin_upload_test
} // namespace tev_network::sending_geometry
