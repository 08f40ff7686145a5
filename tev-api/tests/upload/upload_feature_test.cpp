// Files uploaded as new features and as updates of locked features, against
// two test storage servers (one ends a lock with a stored update, one keeps
// it), read back through the streamed download and compared with the same
// files read into memory; refusals leave the destination untouched.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <variant>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../every_writer.hpp"
#include "gocad_fixtures.hpp"
#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/feature_api/boxed_parser_helper.hpp"
#include "tev3_api/feature_api/boxed_writer_helper.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/feature_api/save_feature.hpp"
#include "tev3_api/feature_api/upload_feature.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/stable_api/locks.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev3_api/client_helper.hpp"
#include "tev_testing/peers.hpp"
#include "tev_testing/real_data.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_helper/base64.hpp"
#include "tev_helper/log.hpp"

namespace tev3_api::feature_api {
namespace {

using client_helper::FileFormat;
using test_server::client::connect;
using test_server::client::open_channel;
using test_server::client::Runtime;
namespace gocad_test = tev_parsers::gocad::test;

constexpr std::int64_t kSGridClass = 7103;
constexpr std::int64_t kTimeTinClass = 7104;
constexpr std::int64_t kProfileClass = 7105;
constexpr std::int64_t kTaggedProfileClass = 7106;
constexpr std::int64_t kTinClass = 10;  // "Faults" of the source seed: porosity, facies
constexpr std::int64_t kVSetClass = 7107;

nlohmann::json upload_classes() {
    auto cls = [](std::int64_t id, const char* type, int zaxis, nlohmann::json props) {
        return nlohmann::json{{"id", id},        {"name", fmt::format("Upload {}", id)},
                              {"type", type},    {"ownerId", 1},
                              {"srsId", 1},      {"coordinatesystem", zaxis},
                              {"feature_property_descriptions", std::move(props)}};
    };
    auto prop = [](std::int64_t id, const char* name, const char* type, const char* kind) {
        return nlohmann::json{{"id", id}, {"name", name}, {"type", type}, {"dimension", 1}, {"kind", kind}};
    };
    // Profiles whose parts keep their sub-feature kind.
    auto tagged_profiles = cls(kTaggedProfileClass, "FeatureType_Profile", 1, nlohmann::json::array());
    tagged_profiles["feature_attribute_descriptions"] = {
        {{"id", 71061}, {"name", "m_subfeature_kind"}, {"type", "AttributeDataTypeProto_Text"}}};
    tagged_profiles["subfeatures"] = {{{"name", "Fault"}, {"feature_type", "FeatureType_PointSet"}},
                                      {{"name", "Horizon"}, {"feature_type", "FeatureType_MultiLine"}},
                                      {{"name", "Position Line"}, {"feature_type", "FeatureType_MultiLine"}}};
    return {{"featureClasses",
             {cls(kSGridClass, "FeatureType_SGrid", 1,
                  {prop(71031, "poro", "PropertyDataTypeProto_Float32", "FeaturePropertyKindProto_Primitive")}),
              cls(kTimeTinClass, "FeatureType_Tin", 2,
                  {prop(71041, "porosity", "PropertyDataTypeProto_Float64", "FeaturePropertyKindProto_Vertex")}),
              cls(kProfileClass, "FeatureType_Profile", 1, nlohmann::json::array()),
              cls(kVSetClass, "FeatureType_PointSet", 1,
                  {prop(71071, "depth", "PropertyDataTypeProto_Float64", "FeaturePropertyKindProto_Vertex")}),
              tagged_profiles}}};
}

// A 4 x 3 x 2 grid: its points and one cell column in companion files, a
// region, a split node and a face set.
std::string sgrid_text(const std::string& suffix) {
    return fmt::format(R"(GOCAD SGrid 1
HEADER {{
name: grid {0}
}}
ZPOSITIVE Depth
AXIS_N 4 3 2
PROP_ALIGNMENT CELLS
POINTS_FILE points{0}@@
REGION Top 1
REGION_FLAGS_ARRAY_LENGTH 6
REGION_FLAGS_BIT_LENGTH 8
REGION_FLAGS_ESIZE 1
REGION_FLAGS_OFFSET 0
REGION_FLAGS_FILE regions{0}@@
PROPERTY 1 poro
PROP_ESIZE 1 4
PROP_ETYPE 1 IEEE
PROP_NO_DATA_VALUE 1 7
PROP_FILE 1 poro{0}@@
SPLIT 1 0 0 1.5 2.5 3.5 7 1 0 0 0 0 0 0 0
FACE_SET fault 2
1 0
4 2
END
)",
                       suffix);
}

std::string sgrid_files(const std::string& suffix, int shift) {
    return fmt::format(R"({{
  "points{0}@@": [{{"dtype": ">f4", "arange": [{1}, {2}, 100003]}}],
  "regions{0}@@": [{{"dtype": "u1", "arange": [0, 6, 2]}}],
  "poro{0}@@": [{{"dtype": ">f4", "arange": [{1}, {3}, 10]}}]
}})",
                       suffix, shift, shift + 72, shift + 6);
}

constexpr std::string_view kTSurfA =
    "GOCAD TSurf 1\nHEADER {\nname:top\n}\nPROPERTIES porosity\nNO_DATA_VALUES -99999\nESIZES 1\nTFACE\n"
    "PVRTX 1 512345.125 5765432.5 1200.25 0.25\nPVRTX 2 512355.125 5765432.5 1201.5 -99999\n"
    "PVRTX 3 512345.125 5765442.5 1199.75 0.3\nTRGL 1 2 3\nEND\n";
constexpr std::string_view kTSurfB =
    "GOCAD TSurf 1\nHEADER {\nname:top\n}\nPROPERTIES porosity\nNO_DATA_VALUES -99999\nESIZES 1\nTFACE\n"
    "PVRTX 1 1 2 3 0.5\nPVRTX 2 4 5 6 0.75\nPVRTX 3 7 8 9 1\nPVRTX 4 10 11 12 2\nTRGL 1 2 3\nTRGL 2 3 4\nEND\n";

// The SFS pair of a TIN: geometry and its porosity and facies rows.
constexpr std::string_view kSfsA = "tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))";
constexpr std::string_view kSfsPropA = "porosity;facies\nfloat;string\n(0.5;sand;0.25;clay;0.125;sand)";
constexpr std::string_view kSfsB = "tin z (((5 0 0, 6 0 0, 5 1 0, 5 0 0)), ((5 0 1, 6 0 1, 5 1 1, 5 0 1)))";
constexpr std::string_view kSfsPropB =
    "porosity;facies\nfloat;string\n(1;sand;2;clay;3;sand;4;clay;5;sand;6;clay)";

// A read as text: parts with their kind, points, elements, columns, and an
// SGrid's bounds, regions, split nodes and faces. Names are left out: the
// server names the feature.
std::string describe(const tev_geometry::ReadableSubdividedGeometry& g) {
    std::string out = gocad_test::dump(g, false);
    for (const auto& part : g.parts) {
        if (const auto* v = part.get_if<tev_geometry::GeometryKind::Voxet>()) {
            out += fmt::format("voxet [{} {} {}]-[{} {} {}] at {} {} {}\n", v->bounds.lower.x, v->bounds.lower.y,
                               v->bounds.lower.z, v->bounds.upper.x, v->bounds.upper.y, v->bounds.upper.z,
                               v->metadata.origin.x, v->metadata.origin.y, v->metadata.origin.z);
            for (const auto& c : v->metadata.properties) {
                out += fmt::format("  column {} {} {}\n", c.name(),
                                   c.alignment == tev_geometry::MeshPropertyAlignment::Primitive ? "cells" : "points",
                                   gocad_test::column_text(c));
            }
        }
        if (const auto* s = part.get_if<tev_geometry::GeometryKind::SGrid>()) {
            out += fmt::format("sgrid [{} {} {}]-[{} {} {}]\n", s->bounds.lower.x, s->bounds.lower.y, s->bounds.lower.z,
                               s->bounds.upper.x, s->bounds.upper.y, s->bounds.upper.z);
            for (std::size_t i = 0; i < s->points.size(); ++i) {
                out += fmt::format("  p {} {} {}\n", s->points[i].x, s->points[i].y, s->points[i].z);
            }
            for (const auto& c : s->metadata.properties) {
                out += fmt::format("  column {} {}\n", c.name(), gocad_test::column_text(c));
            }
            if (s->region_flags) {
                out += fmt::format("  regions {} bytes", s->region_flags->flag_data.size());
                for (const auto& r : s->region_flags->regions) out += " " + r.name;
                out += "\n";
            }
            out += fmt::format("  split nodes {}\n", s->split_nodes.vec.size());
            for (const auto& f : s->split_faces) out += fmt::format("  face {} {}\n", f.name, f.cell_indices.size());
        }
    }
    return out;
}

asio::awaitable<std::string> in_memory(FileFormat format, std::filesystem::path dir, std::string file) {
    auto reader = co_await boxed_parser_helper::construct_parser(format, {}, std::nullopt);
    if (!reader) co_return "reader: " + reader.error().full();
    auto g = co_await tev_parsers::run_parser(std::move(dir), **reader, std::move(file), tev_parsers::MemorySink{});
    if (!g) co_return "read: " + g.error().full();
    co_return describe(*g);
}

asio::awaitable<std::string> download(TevApi& api, std::int64_t id) {
    ::LoadFeature2Request req;
    req.set_feature_id(id);
    auto d = co_await load_feature_stream(api, req);
    if (!d) co_return "download: " + d.error().full();
    auto g = co_await (*d)->into_buffered_geometry();
    if (!g) co_return "download: " + g.error().full();
    if (const auto* c = g->get_if<tev_geometry::GeometryKind::SubdividedGeometry>()) co_return describe(*c);
    if (const auto* c = g->get_if<tev_geometry::GeometryKind::Profile>()) co_return describe(*c);
    co_return "download: not a collection";
}

// What an operation answered, as text: "ok", the new id, or the error.
template <typename T>
asio::awaitable<std::string> outcome(asio::awaitable<common::ApiResult<T>> op, std::int64_t* id = nullptr) {
    auto r = co_await std::move(op);
    if (!r) co_return r.error().full();
    if constexpr (std::is_same_v<T, feature_class_api::types::FeatureDesc>) {
        if (id) *id = r->id;
    }
    co_return "ok";
}

asio::awaitable<std::string> take_lock(TevApi& api, std::int64_t id) {
    auto r = co_await stable_api::acquire_lock(api.stable(), id);
    co_return r ? r->lock : "no lock: " + r.error().full();
}

// Two servers: the first keeps a lock after a stored update, the second
// ends it (`updateEndsLock`).
class UploadFeature : public ::testing::Test {
protected:
    struct Side {
        std::unique_ptr<test_server::TestServer> server;
        std::shared_ptr<tev_helper::Result<TevApi>> api;
        bool ends_lock = false;
        TevApi& client() { return **api; }
    };

    void SetUp() override {
        for (bool ends : {false, true}) {
            Side s;
            s.ends_lock = ends;
            test_server::ServerOptions o{.seed = "source", .seed_json = upload_classes(), .tls = true};
            if (ends) o.extra_args = {"--update-ends-lock"};
            s.server = std::make_unique<test_server::TestServer>(o);
            s.api = rt_.run(connect(rt_.holder(), open_channel(rt_, *s.server)));
            ASSERT_TRUE(*s.api) << s.api->error().full();
            s.server->clear_journal();
            sides_.push_back(std::move(s));
        }
    }

    // The server's record of the call's end, once the server has seen it
    // (a reset reaches the server a moment after the client ends).
    static nlohmann::json ended_call(test_server::TestServer& server, const std::string& method) {
        auto calls = server.journal(method);
        for (int i = 0; i < 100 && (calls.empty() || !calls.back().contains("cancelled")); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            calls = server.journal(method);
        }
        return calls.empty() ? nlohmann::json::object() : calls.back();
    }
    static std::size_t calls(test_server::TestServer& server, const std::string& method) {
        return server.journal(method).size();
    }
    // No commit, no lock and no upload call since the journal was cleared.
    static void expect_untouched(test_server::TestServer& server) {
        for (const char* m : {"/TevStableCommitsApi/CreateCommit", "/TevStableLockApi/AcquireLock",
                              "/TevFeatureApi/create_feature2", "/TevFeatureApi/update_feature2"}) {
            EXPECT_EQ(calls(server, m), 0u) << m;
        }
    }

    Runtime rt_;
    std::vector<Side> sides_;
    tev_testing::TempDir dir_{"upload-feature"};
};

TEST_F(UploadFeature, FilesUploadedAndUpdatedReadBackAsRead) {
    tev_testing::write_numpy_files(dir_.path(), sgrid_files("a", 0));
    tev_testing::write_numpy_files(dir_.path(), sgrid_files("b", 1000));
    dir_.write_file("a.sg", sgrid_text("a"));
    dir_.write_file("b.sg", sgrid_text("b"));
    dir_.write_file("a.ts", std::string(kTSurfA));
    dir_.write_file("b.ts", std::string(kTSurfB));
    // Both surfaces as the objects of one file, each order: one collection
    // of both objects' parts.
    dir_.write_file("ab.ts", std::string(kTSurfA) + std::string(kTSurfB));
    dir_.write_file("ba.ts", std::string(kTSurfB) + std::string(kTSurfA));
    dir_.write_file("a.SFS", std::string(kSfsA));
    dir_.write_file("a_property.SFS", std::string(kSfsPropA));
    dir_.write_file("b.SFS", std::string(kSfsB));
    dir_.write_file("b_property.SFS", std::string(kSfsPropB));
    // GeoPackages of a TIN as GDAL writes them, read as TINs.
    dir_.write_file("tins.py", R"py(import sys, os
from osgeo import ogr
for name, z in (("a", 1), ("b", 5)):
    ds = ogr.GetDriverByName("GPKG").CreateDataSource(os.path.join(sys.argv[1], name + ".gpkg"))
    layer = ds.CreateLayer("surface", None, ogr.wkbTINZ)
    f = ogr.Feature(layer.GetLayerDefn())
    f.SetGeometry(ogr.CreateGeometryFromWkt(
        "TIN Z (((0 0 %d,10 0 %d,0 10 %d,0 0 %d)),((10 0 %d,10 10 %d,0 10 %d,10 0 %d)))" % ((z,) * 8)))
    layer.CreateFeature(f)
    ds = None
)py");
    const auto tins = tev_testing::run("/usr/bin/python3", {(dir_.path() / "tins.py").string(), dir_.path().string()});
    ASSERT_TRUE(tins.status.success()) << tins.stderr_text;
    struct Case {
        const char* name;
        FileFormat format;
        std::int64_t class_id;
        std::int32_t z_axis;
        const char* first;
        const char* second;
    };
    const std::vector<Case> cases{
        {"SGrid", FileFormat::GOCAD, kSGridClass, 1, "a.sg", "b.sg"},
        {"TSurf", FileFormat::GOCAD, kTinClass, 1, "a.ts", "b.ts"},
        {"TSurf in a time class", FileFormat::GOCAD, kTimeTinClass, 2, "a.ts", "b.ts"},
        {"two TSurf objects", FileFormat::GOCAD, kTinClass, 1, "ab.ts", "ba.ts"},
        {"SFS", FileFormat::SFS, kTinClass, 1, "a.SFS", "b.SFS"},
        {"GeoPackage TIN", FileFormat::GPKG, kTinClass, 1, "a.gpkg", "b.gpkg"},
    };
    for (auto& side : sides_) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, lock ends with update: {}", c.name, side.ends_lock));
            auto& server = *side.server;
            server.clear_journal();
            const auto first = rt_.run(in_memory(c.format, dir_.path(), c.first));
            const auto second = rt_.run(in_memory(c.format, dir_.path(), c.second));
            ASSERT_NE(first, second);

            NewFeatureUpload up;
            up.directory = dir_.path().string();
            up.file_name = c.first;
            up.name = std::string("copy of ") + c.name;
            up.feature_class_id = c.class_id;
            up.z_axis = c.z_axis;
            up.commit_message = std::string("upload of ") + c.name;
            up.file_format = c.format;
            std::int64_t id = 0;
            ASSERT_EQ(rt_.run(outcome(create_feature2(up, side.client()), &id)), "ok");
            EXPECT_EQ(rt_.run(download(side.client(), id)), first);
            auto commits = server.journal("/TevStableCommitsApi/CreateCommit");
            ASSERT_EQ(commits.size(), 1u);
            EXPECT_EQ(commits[0]["requests"][0].value("commit_message", ""), up.commit_message);
            // The commit comes after the class was read, when the stream opens.
            const auto seq = [&](const char* method) { return server.journal(method).at(0)["seq"].get<int>(); };
            EXPECT_LT(seq("/TevStableFeatureClassApi/GetFeatureClassDescription"), commits[0]["seq"].get<int>());
            EXPECT_LT(commits[0]["seq"].get<int>(), seq("/TevFeatureApi/create_feature2"));

            // The second file as new content, under a given commit this time.
            server.clear_journal();
            ExistingFeatureUpdate ed;
            ed.directory = dir_.path().string();
            ed.file_name = c.second;
            ed.lock = rt_.run(take_lock(side.client(), id));
            ed.feature_id = id;
            ed.commit_id = 900;
            ed.file_format = c.format;
            ASSERT_EQ(rt_.run(outcome(update_feature2(ed, side.client()))), "ok");
            EXPECT_EQ(rt_.run(download(side.client(), id)), second);
            EXPECT_EQ(calls(server, "/TevStableCommitsApi/CreateCommit"), 0u);
            auto update = server.journal("/TevFeatureApi/update_feature2");
            ASSERT_EQ(update.size(), 1u);
            // The header's temporal flag is the caller's, whatever the class.
            EXPECT_FALSE(update[0]["requests"][0]["header"].value("temporal_z_axis", false));
            // Released after the update, whether or not the server ended it.
            EXPECT_EQ(calls(server, "/TevStableLockApi/ReleaseLock"), 1u);
            EXPECT_TRUE(server.dump()["locks"].empty()) << server.dump()["locks"].dump();
            auto changes = server.dump()["commitChanges"];
            EXPECT_TRUE(changes.contains("900")) << changes.dump();
        }
    }
}

// A file of two VSets, `wells` with `depth` and `markers` without,
// uploaded as a new feature and as new content of it, downloaded as GOCAD
// and read back by our reader. A new feature's stream names every header
// after the feature (it has no field for a part's own name): its parts come
// back under the feature's name, each with its own columns. An update's
// stream names each part's header after the part: its parts come back as
// they were read.
TEST_F(UploadFeature, PartsKeepTheNamesTheirHeadersCarry) {
    dir_.write_file("two_vs.vs",
                    "GOCAD VSet 1\nHEADER {\nname:wells\n}\nPROPERTIES depth\nNO_DATA_VALUES -99999\nESIZES 1\n"
                    "PVRTX 1 500000 5600000 10 11.5\nPVRTX 2 500010 5600000 12 12.5\nEND\n"
                    "GOCAD VSet 1\nHEADER {\nname:markers\n}\nVRTX 1 500100 5600100 5\nVRTX 2 500110 5600100 6\n"
                    "END\n");
    auto& side = sides_.front();
    const auto read_back = [&](std::int64_t id) -> std::vector<std::pair<std::string, std::vector<std::string>>> {
        tev_testing::TempDir out("part-names");
        DownloadRequest r;
        r.feature_ids = {id};
        r.colormaps = {std::nullopt};
        r.writer_options = writer_options::GocadOptions{};
        r.output_path = out.path().string();
        const auto saved = rt_.run(save_feature2(side.client(), std::move(r)));
        EXPECT_TRUE(saved.has_value()) << saved.error().full();
        if (!saved || !saved->main_file) return {};
        const auto back = rt_.run([](std::filesystem::path d, std::string f)
                                      -> asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> {
            auto reader = co_await boxed_parser_helper::construct_parser(FileFormat::GOCAD, {}, std::nullopt);
            if (!reader) co_return std::unexpected(std::move(reader.error()));
            co_return co_await tev_parsers::run_parser(std::move(d), **reader, std::move(f), tev_parsers::MemorySink{});
        }(out.path(), *saved->main_file));
        EXPECT_TRUE(back.has_value()) << back.error().full();
        std::vector<std::pair<std::string, std::vector<std::string>>> parts;
        if (!back) return parts;
        for (const auto& part : back->parts) {
            std::vector<std::string> columns;
            for (const auto& c : part.metadata().properties) columns.push_back(c.name());
            parts.emplace_back(part.metadata().name, std::move(columns));
        }
        return parts;
    };
    using Parts = std::vector<std::pair<std::string, std::vector<std::string>>>;

    NewFeatureUpload up;
    up.directory = dir_.path().string();
    up.file_name = "two_vs.vs";
    up.name = "two vsets";
    up.feature_class_id = kVSetClass;
    up.z_axis = 1;
    up.commit_message = "two vsets";
    up.file_format = FileFormat::GOCAD;
    std::int64_t id = 0;
    ASSERT_EQ(rt_.run(outcome(create_feature2(up, side.client()), &id)), "ok");
    EXPECT_EQ(read_back(id), (Parts{{"two vsets", {"depth"}}, {"two vsets", {}}}));

    ExistingFeatureUpdate ed;
    ed.directory = dir_.path().string();
    ed.file_name = "two_vs.vs";
    ed.lock = rt_.run(take_lock(side.client(), id));
    ed.feature_id = id;
    ed.commit_id = 900;
    ed.file_format = FileFormat::GOCAD;
    ASSERT_EQ(rt_.run(outcome(update_feature2(ed, side.client()))), "ok");
    EXPECT_EQ(read_back(id), (Parts{{"wells", {"depth"}}, {"markers", {}}}));
}

// A GOCAD file of a line between two surfaces, uploaded into classes of
// one kind: the reader reads every object, and the upload leaves out what
// the class does not take before anything of it is sent. Into a TIN class
// (new feature and new content) the surfaces are stored and one WARN names
// the line; into a point class, which takes none of them, the upload is
// refused naming the parts and their kinds with nothing sent, no commit
// made.
TEST_F(UploadFeature, PartsOfAKindTheClassDoesNotTakeAreLeftOutBeforeSending) {
    const std::string line = "GOCAD PLine 1\nHEADER {\nname:trace\n}\nILINE\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nSEG 1 2\nEND\n";
    dir_.write_file("mixed.ts", std::string(kTSurfA) + line + std::string(kTSurfB));
    dir_.write_file("ab.ts", std::string(kTSurfA) + std::string(kTSurfB));
    const auto surfaces = rt_.run(in_memory(FileFormat::GOCAD, dir_.path(), "ab.ts"));
    auto& side = sides_.front();
    auto& server = *side.server;
    // The WARNs of one upload that name left-out parts.
    const auto left_out_warns = [](const tev_helper::log::CaptureSink& capture) {
        std::vector<tev_helper::log::OwnedEvent> out;
        for (const auto& e : capture.events()) {
            if (e.field("parts") && e.field("class_kind")) out.push_back(e);
        }
        return out;
    };
    const auto expect_one_warn = [&](const tev_helper::log::CaptureSink& capture) {
        const auto warns = left_out_warns(capture);
        ASSERT_EQ(warns.size(), 1U);
        EXPECT_EQ(*warns[0].field("file"), "mixed.ts");
        EXPECT_EQ(*warns[0].field("parts"), "trace (MultiLine)");
        EXPECT_EQ(*warns[0].field("class_kind"), "Tin");
        EXPECT_NE(warns[0].message.find("Faults"), std::string::npos) << warns[0].message;
    };

    NewFeatureUpload up;
    up.directory = dir_.path().string();
    up.file_name = "mixed.ts";
    up.name = "line between surfaces";
    up.feature_class_id = kTinClass;
    up.z_axis = 1;
    up.commit_message = "mixed";
    up.file_format = FileFormat::GOCAD;
    std::int64_t id = 0;
    {
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        tev_helper::log::set_sink(capture);
        const auto created = rt_.run(outcome(create_feature2(up, side.client()), &id));
        tev_helper::log::set_sink(nullptr);
        ASSERT_EQ(created, "ok");
        EXPECT_EQ(rt_.run(download(side.client(), id)), surfaces);
        expect_one_warn(*capture);
    }
    {
        ExistingFeatureUpdate ed;
        ed.directory = dir_.path().string();
        ed.file_name = "mixed.ts";
        ed.lock = rt_.run(take_lock(side.client(), id));
        ed.feature_id = id;
        ed.commit_id = 900;
        ed.file_format = FileFormat::GOCAD;
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        tev_helper::log::set_sink(capture);
        const auto updated = rt_.run(outcome(update_feature2(ed, side.client())));
        tev_helper::log::set_sink(nullptr);
        ASSERT_EQ(updated, "ok");
        EXPECT_EQ(rt_.run(download(side.client(), id)), surfaces);
        expect_one_warn(*capture);
    }

    // No part the class takes: refused before the stream opens.
    server.clear_journal();
    up.feature_class_id = kVSetClass;
    auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    tev_helper::log::set_sink(capture);
    const auto refused = rt_.run(outcome(create_feature2(up, side.client())));
    tev_helper::log::set_sink(nullptr);
    EXPECT_NE(refused.find("No part of mixed.ts is of a kind feature class"), std::string::npos) << refused;
    EXPECT_NE(refused.find("(PointSet): its parts are top (Tin), trace (MultiLine), top (Tin)"), std::string::npos)
        << refused;
    EXPECT_TRUE(left_out_warns(*capture).empty());
    expect_untouched(server);
}

// The files of a composite profile: a GOCAD position line, a fault and a
// horizon in paper coordinates, and the reader settings naming them.
parser_api::types::FileParsingOptions write_composite_profile_files(tev_testing::TempDir& dir) {
    dir.write_file("line.pl", "GOCAD PLine 1\nHEADER {\nname: line\n}\nILINE\nVRTX 1 0 0 0\nVRTX 2 10 0 0\n"
                               "VRTX 3 10 10 0\nSEG 1 2\nSEG 2 3\nEND\n");
    dir.write_file("fault.vs", "GOCAD VSet 1\nHEADER {\nname: fault\n}\nSUBVSET\nVRTX 1 5 -20 0\n"
                                "VRTX 2 15 3 0\nEND\n");
    dir.write_file("horizon.pl", "GOCAD PLine 1\nHEADER {\nname: horizon\n}\nILINE\nVRTX 1 2 -1 0\n"
                                  "VRTX 2 18 -2 0\nSEG 1 2\nEND\n");
    parser_api::types::FileParsingOptions options;
    options.model_name = "profile";
    const auto entry = [](const char* kind, const char* file) {
        parser_api::types::ProfileParserSetting s;
        s.subfeature_kind = kind;
        s.file_name = file;
        s.parser = FileFormat::GOCAD;
        return s;
    };
    options.geological_profile_subparser_settings = {entry("Fault", "fault.vs"), entry("Position Line", "line.pl"),
                                                     entry("Horizon", "horizon.pl")};
    return options;
}

// A composite profile (a GOCAD position line and a GOCAD fault in paper
// coordinates) uploaded as a new feature and as new content reads back as
// the in-memory read.
TEST_F(UploadFeature, CompositeProfilesUploadedReadBackAsRead) {
    const auto options = write_composite_profile_files(dir_);
    const auto read = [&]() -> asio::awaitable<std::string> {
        auto reader = co_await boxed_parser_helper::construct_parser(FileFormat::COMPOSITE_PROFILE_PARSER, options,
                                                                     std::nullopt);
        if (!reader) co_return "reader: " + reader.error().full();
        auto g = co_await tev_parsers::run_parser(dir_.path(), **reader, "line.pl", tev_parsers::MemorySink{});
        if (!g) co_return "read: " + g.error().full();
        co_return describe(*g);
    };
    const std::string expected = rt_.run(read());
    ASSERT_EQ(expected.rfind("read", 0), std::string::npos) << expected;
    auto& side = sides_.front();
    NewFeatureUpload up;
    up.parsing_options = options;
    up.directory = dir_.path().string();
    up.file_name = "line.pl";
    up.name = "profile copy";
    up.feature_class_id = kProfileClass;
    up.z_axis = 1;
    up.commit_message = "profile upload";
    up.file_format = FileFormat::COMPOSITE_PROFILE_PARSER;
    std::int64_t id = 0;
    ASSERT_EQ(rt_.run(outcome(create_feature2(up, side.client()), &id)), "ok");
    EXPECT_EQ(rt_.run(download(side.client(), id)), expected);

    ExistingFeatureUpdate ed;
    ed.parsing_options = options;
    ed.directory = dir_.path().string();
    ed.file_name = "line.pl";
    ed.lock = rt_.run(take_lock(side.client(), id));
    ed.feature_id = id;
    ed.commit_id = 900;
    ed.file_format = FileFormat::COMPOSITE_PROFILE_PARSER;
    ASSERT_EQ(rt_.run(outcome(update_feature2(ed, side.client()))), "ok");
    EXPECT_EQ(rt_.run(download(side.client(), id)), expected);
}

// Every file of a directory with its bytes.
std::map<std::string, std::string> directory_files(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

// A composite profile stored on the server, saved through the profile
// writer's download form (GOCAD for the position line, the kinds in paper
// coordinates and the additional lines), gives the files the in-memory
// writer gives for the downloaded feature. A feature that is no profile is
// refused and leaves nothing.
TEST_F(UploadFeature, CompositeProfileDownloadWritesTheInMemoryFiles) {
    const auto options = write_composite_profile_files(dir_);
    dir_.write_file("a.ts", std::string(kTSurfA));
    auto& side = sides_.front();
    NewFeatureUpload up;
    up.parsing_options = options;
    up.directory = dir_.path().string();
    up.file_name = "line.pl";
    up.name = "P 1";
    up.feature_class_id = kTaggedProfileClass;
    up.z_axis = 1;
    up.commit_message = "profile upload";
    up.file_format = FileFormat::COMPOSITE_PROFILE_PARSER;
    std::int64_t profile_id = 0;
    ASSERT_EQ(rt_.run(outcome(create_feature2(up, side.client()), &profile_id)), "ok");
    NewFeatureUpload tin;
    tin.directory = dir_.path().string();
    tin.file_name = "a.ts";
    tin.name = "no profile";
    tin.feature_class_id = kTinClass;
    tin.z_axis = 1;
    tin.commit_message = "tin upload";
    tin.file_format = FileFormat::GOCAD;
    std::int64_t tin_id = 0;
    ASSERT_EQ(rt_.run(outcome(create_feature2(tin, side.client()), &tin_id)), "ok");

    namespace wo = writer_options;
    const auto gocad = std::make_shared<const wo::WriterOptions>(wo::GocadOptions{});
    wo::CompositeProfileWriterOptions profile;
    profile.position_line_writer = gocad;
    for (const char* kind : {"Fault", "Horizon"}) {
        profile.subfeature_writers.push_back({tev_writers::profile::SubfeatureKindName(kind), gocad,
                                              parser_api::types::CoordinateSpace::Paper2d});
    }
    profile.subfeature_writers.push_back(
        {tev_writers::profile::SubfeatureKindName::additional_lines(), gocad, parser_api::types::CoordinateSpace::Paper2d});
    const auto request = [&](std::int64_t id, const std::filesystem::path& out) {
        DownloadRequest r;
        r.feature_ids = {id};
        r.colormaps = {std::nullopt};
        r.writer_options = profile;
        r.output_path = out.string();
        return r;
    };

    tev_testing::TempDir streamed("profile-streamed"), in_memory("profile-in-memory");
    auto saved = rt_.run(save_feature2(side.client(), request(profile_id, streamed.path())));
    ASSERT_TRUE(saved.has_value()) << saved.error().full();

    // The same feature downloaded whole and written by the in-memory form.
    const auto written = [&]() -> asio::awaitable<std::string> {
        ::LoadFeature2Request req;
        req.set_feature_id(profile_id);
        auto d = co_await load_feature_stream(side.client(), req);
        if (!d) co_return "download: " + d.error().full();
        const ::LoadFeatureStream::Header header = (*d)->header();
        auto g = co_await (*d)->into_buffered_geometry();
        if (!g) co_return "download: " + g.error().full();
        boxed_writer_helper::WriterConstructionArgs args{std::nullopt, std::nullopt, profile, header,
                                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        auto writer = boxed_writer_helper::construct_writer(args);
        if (!writer) co_return "writer: " + writer.error().full();
        auto files = co_await writer->write_boxed(tev_writers::FileWriter(in_memory.path()), std::move(*g));
        if (!files) co_return "write: " + files.error().full();
        if (auto closed = files->close_files(); !closed) co_return "close: " + closed.error().full();
        co_return "ok";
    };
    ASSERT_EQ(rt_.run(written()), "ok");
    const auto got = directory_files(streamed.path());
    EXPECT_EQ(got, directory_files(in_memory.path()));
    // The position line, both kinds and the additional lines.
    // The GOCAD writer writes every part on its own, named after the part
    // (the server names them after the feature): the position line, the
    // fault back at its stations and heights, the horizon with the bend
    // inserted, then the posts and the position line in paper coordinates.
    std::set<std::string> names;
    for (const auto& [name, bytes] : got) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"P_1.pl", "P_1.vs", "P_1_1.pl", "P_1_Position_Line_2d.pl", "P_1_bend_1.pl",
                                            "P_1_end_post.pl", "P_1_start_post.pl"}));
    ASSERT_TRUE(got.contains("P_1.vs"));
    EXPECT_NE(got.at("P_1.vs").find("VRTX 0 5 -20 0\nVRTX 1 15 3 0\n"), std::string::npos) << got.at("P_1.vs");

    tev_testing::TempDir refused("profile-refused");
    auto no_profile = rt_.run(save_feature2(side.client(), request(tin_id, refused.path())));
    ASSERT_FALSE(no_profile.has_value());
    EXPECT_EQ(no_profile.error().message(), "Unsupported geometry type");
    EXPECT_TRUE(directory_files(refused.path()).empty());
}

TEST_F(UploadFeature, CreateRefusalsLeaveTheDestinationUntouched) {
    dir_.write_file("a.ts", std::string(kTSurfA));
    dir_.write_file("empty.ts", "GOCAD TSurf 1\nHEADER {\nname:x\n}\nEND\n");
    dir_.write_file("nothing.SFS", "GEOMETRYCOLLECTION EMPTY");
    dir_.write_file("nothing_property.SFS", "");
    dir_.write_file("bad.ts", "GOCAD TSurf 1\nHEADER {\nname:x\n}\nTFACE\nVRTX 1 0 0 0\nTRGL 1 2 3\nEND\n");
    dir_.write_file("lines.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nl 1 2 3\nl 3 1\n");
    dir_.write_file("marker.ts", "GOCAD TSurf 1\nHEADER {\nname:x\n}\nPROPERTIES porosity\nNO_DATA_VALUES -99999\nESIZES 1\nTFACE\nEND\n");
    struct Case {
        const char* name;
        void (*change)(NewFeatureUpload&);
        const char* error;  // a part of the error text
    };
    const std::vector<Case> cases{
        {"z-axis 0", [](NewFeatureUpload& u) { u.z_axis = 0; }, "Could not identify z-axis type."},
        {"no file name", [](NewFeatureUpload& u) { u.file_name = ".."; }, "Path without filename passed"},
        {"no path at all",
         [](NewFeatureUpload& u) {
             u.directory.clear();
             u.file_name.clear();
         },
         "Path without parent passed"},
        {"file name not UTF-8", [](NewFeatureUpload& u) { u.file_name = "a\xff.ts"; }, "None UTF8 path passed"},
        {"EPSG text not a number",
         [](NewFeatureUpload& u) {
             u.srs = srs_api::SrsRequest{srs_api::RequestSrsParam{srs_api::SrsParamType::Epsg, "EPSG4326"}, {}};
         },
         "invalid digit found in string"},
        {"a composite profile without its model name",
         [](NewFeatureUpload& u) { u.file_format = FileFormat::COMPOSITE_PROFILE_PARSER; }, "No model name set"},
        {"z-axis other than the class's", [](NewFeatureUpload& u) { u.z_axis = 2; },
         "The coordinate system 2 of the upload differs from 1 of feature class 10"},
        {"unknown class", [](NewFeatureUpload& u) { u.feature_class_id = 999999; }, "Feature class 999999 not found"},
        {"an SFS file the reader refuses before its first geometry",
         [](NewFeatureUpload& u) {
             u.file_name = "nothing.SFS";
             u.file_format = FileFormat::SFS;
         },
         "Missing initial left paren"},
        {"missing file", [](NewFeatureUpload& u) { u.file_name = "absent.ts"; }, "absent.ts"},
        // A header and no object: the stream (and the commit made as it
        // opens) waits for the reader's first part, which never comes.
        {"a GOCAD file of a header and no object", [](NewFeatureUpload& u) { u.file_name = "empty.ts"; },
         "No GOCAD object found in empty.ts"},
        {"a GOCAD file whose object has a part marker and no element",
         [](NewFeatureUpload& u) { u.file_name = "marker.ts"; }, "No GOCAD object found in marker.ts"},
        {"an OBJ file of lines and no face",
         [](NewFeatureUpload& u) {
             u.file_name = "lines.obj";
             u.file_format = FileFormat::OBJ;
         },
         "OBJ file lines.obj holds no faces; its 2 lines are not read as a surface"},
    };
    auto& side = sides_.front();
    // What a refusal must not change: commits, features and locks.
    const auto content = [&] {
        auto d = side.server->dump();
        std::size_t features = 0;
        for (const auto& c : d["featureClasses"]) features += c["features"].size();
        return fmt::format("commits {} features {} locks {}", d["commits"].size(), features, d["locks"].size());
    };
    const auto before = content();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        side.server->clear_journal();
        NewFeatureUpload up;
        up.directory = dir_.path().string();
        up.file_name = "a.ts";
        up.name = "refused";
        up.feature_class_id = kTinClass;
        up.file_format = FileFormat::GOCAD;
        c.change(up);
        const auto got = rt_.run(outcome(create_feature2(up, side.client())));
        EXPECT_NE(got.find(c.error), std::string::npos) << got;
        expect_untouched(*side.server);
    }
    EXPECT_EQ(content(), before);

    // The commit fails as the stream opens: no upload call is made.
    side.server->clear_journal();
    side.server->add_fault({{"method", "/TevStableCommitsApi/CreateCommit"}, {"code", 14}, {"message", "commits down"}});
    {
        NewFeatureUpload up;
        up.directory = dir_.path().string();
        up.file_name = "a.ts";
        up.name = "no commit";
        up.feature_class_id = kTinClass;
        const auto got = rt_.run(outcome(create_feature2(up, side.client())));
        EXPECT_NE(got.find("commits down"), std::string::npos) << got;
        EXPECT_EQ(calls(*side.server, "/TevStableCommitsApi/CreateCommit"), 1u);
        EXPECT_EQ(calls(*side.server, "/TevFeatureApi/create_feature2"), 0u);
        EXPECT_EQ(content(), before);
    }

    // Files the reader fails on after the stream opened: the upload was
    // reset (not ended cleanly) and stored nothing.
    const std::vector<std::pair<const char*, const char*>> late{
        {"bad.ts", "Vertexindex 2 not found"},  // a triangle naming a vertex that is not there
    };
    for (const auto& [file, error] : late) {
        SCOPED_TRACE(file);
        side.server->clear_journal();
        NewFeatureUpload up;
        up.directory = dir_.path().string();
        up.file_name = file;
        up.name = "broken";
        up.feature_class_id = kTinClass;
        up.commit_id = 900;
        const auto got = rt_.run(outcome(create_feature2(up, side.client())));
        EXPECT_NE(got.find(error), std::string::npos) << got;
        // A stream reset at once may reach the server after the upload has
        // returned: the call is counted once the server has seen it end.
        const auto call = ended_call(*side.server, "/TevFeatureApi/create_feature2");
        EXPECT_EQ(calls(*side.server, "/TevFeatureApi/create_feature2"), 1u);
        EXPECT_TRUE(call.value("cancelled", false)) << call.dump();
        EXPECT_EQ(content(), before);
    }
}

TEST_F(UploadFeature, UpdateRefusalsReleaseTheLockAndStoreNothing) {
    dir_.write_file("a.ts", std::string(kTSurfA));
    dir_.write_file("empty.ts", "GOCAD TSurf 1\nHEADER {\nname:x\n}\nEND\n");
    for (auto& side : sides_) {
        SCOPED_TRACE(fmt::format("lock ends with update: {}", side.ends_lock));
        auto& server = *side.server;
        // Two features of the class: the lock is taken on the first.
        NewFeatureUpload up;
        up.directory = dir_.path().string();
        up.file_name = "a.ts";
        up.name = "target";
        up.feature_class_id = kTinClass;
        up.commit_id = 900;
        std::int64_t target = 0, other = 0;
        ASSERT_EQ(rt_.run(outcome(create_feature2(up, side.client()), &target)), "ok");
        ASSERT_EQ(rt_.run(outcome(create_feature2(up, side.client()), &other)), "ok");
        struct Case {
            const char* name;
            std::function<void(ExistingFeatureUpdate&)> change;
            std::string error;
        };
        const std::vector<Case> cases{
            {"the lock of another feature", [&](ExistingFeatureUpdate& e) { e.feature_id = other; },
             fmt::format("The lock belongs to feature {}, not {}", target, other)},
            {"no file name", [](ExistingFeatureUpdate& e) { e.file_name = ".."; }, "Path without filename passed"},
            {"EPSG text not a number",
             [](ExistingFeatureUpdate& e) {
                 e.srs = srs_api::SrsRequest{srs_api::RequestSrsParam{srs_api::SrsParamType::Epsg, "x"}, {}};
             },
             "invalid digit found in string"},
            {"a texture that cannot be read", [](ExistingFeatureUpdate& e) { e.texture_file = "/nonexistent/t.png"; },
             fmt::format("The feature {} was updated, but its texture was not stored", target)},
            {"a GOCAD file of a header and no object", [](ExistingFeatureUpdate& e) { e.file_name = "empty.ts"; },
             "No GOCAD object found in empty.ts"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto lock = rt_.run(take_lock(side.client(), target));
            server.clear_journal();
            const auto stored = rt_.run(download(side.client(), target));
            ExistingFeatureUpdate ed;
            ed.directory = dir_.path().string();
            ed.file_name = "a.ts";
            ed.lock = lock;
            ed.feature_id = target;
            c.change(ed);
            const auto got = rt_.run(outcome(update_feature2(ed, side.client())));
            EXPECT_NE(got.find(c.error), std::string::npos) << got;
            EXPECT_EQ(calls(server, "/TevStableLockApi/ReleaseLock"), 1u);
            EXPECT_TRUE(server.dump()["locks"].empty());
            // The texture goes after the stored update; every other refusal
            // comes before the commit.
            if (ed.texture_file) continue;
            EXPECT_EQ(calls(server, "/TevStableCommitsApi/CreateCommit"), 0u);
            EXPECT_EQ(calls(server, "/TevFeatureApi/update_feature2"), 0u);
            EXPECT_EQ(rt_.run(download(side.client(), target)), stored);
        }
    }
}


TEST_F(UploadFeature, TextureAfterTheFeatureAndFailuresAfterItNameIt) {
    dir_.write_file("a.ts", std::string(kTSurfA));
    dir_.write_file("skin.png", std::string(70000, 'x'));  // two chunks
    auto& side = sides_.back();
    auto& server = *side.server;
    NewFeatureUpload up;
    up.directory = dir_.path().string();
    up.file_name = "a.ts";
    up.name = "textured";
    up.feature_class_id = kTinClass;
    up.commit_id = 900;
    up.texture_file = (dir_.path() / "skin.png").string();
    std::int64_t id = 0;
    ASSERT_EQ(rt_.run(outcome(create_feature2(up, side.client()), &id)), "ok");
    auto textures = server.journal("/TevFeatureApi/stream_texture_upload");
    ASSERT_EQ(textures.size(), 1u);
    EXPECT_EQ(textures[0]["requests"][0]["header"].value("geom_id", std::string()), std::to_string(id));
    // The texture went after the feature was stored.
    EXPECT_LT(server.journal("/TevFeatureApi/create_feature2").at(0)["seq"].get<int>(), textures[0]["seq"].get<int>());

    // A texture that fails once the feature exists: the error names it.
    server.clear_journal();
    up.texture_file = (dir_.path() / "absent.png").string();
    std::int64_t second = 0;
    auto got = rt_.run(outcome(create_feature2(up, side.client()), &second));
    EXPECT_NE(got.find("was created, but its texture was not stored"), std::string::npos) << got;
    const auto created = server.dump()["featureClasses"];
    std::int64_t newest = 0;
    for (const auto& c : created) {
        for (const auto& f : c["features"]) newest = std::max<std::int64_t>(newest, std::stoll(f["id"].get<std::string>()));
    }
    EXPECT_NE(got.find(fmt::format("The feature {} was created", newest)), std::string::npos) << got;

    // Replies a correct server never sends: the feature exists all the same.
    up.texture_file.reset();
    const std::vector<std::pair<nlohmann::json, std::string>> replies{
        {{{"description", nullptr}}, "Feature description is missing"},
        {{{"description", {{"box", nullptr}}}}, "was created, but its description cannot be read"},
    };
    for (const auto& [patch, error] : replies) {
        SCOPED_TRACE(error);
        server.add_fault({{"method", "/TevFeatureApi/create_feature2"}, {"reply_patch", patch}});
        got = rt_.run(outcome(create_feature2(up, side.client())));
        EXPECT_NE(got.find(error), std::string::npos) << got;
    }

    // The update's texture goes to the locked feature once the content is
    // stored.
    server.clear_journal();
    ExistingFeatureUpdate ed;
    ed.directory = dir_.path().string();
    ed.file_name = "a.ts";
    ed.lock = rt_.run(take_lock(side.client(), id));
    ed.feature_id = id;
    ed.commit_id = 900;
    ed.texture_file = (dir_.path() / "skin.png").string();
    ASSERT_EQ(rt_.run(outcome(update_feature2(ed, side.client()))), "ok");
    auto updates = server.journal("/TevFeatureApi/stream_texture_update");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["requests"][0]["header"].value("geom_id", std::string()), std::to_string(id));
    EXPECT_LT(server.journal("/TevFeatureApi/update_feature2").at(0)["seq"].get<int>(), updates[0]["seq"].get<int>());
    EXPECT_LT(updates[0]["seq"].get<int>(), server.journal("/TevStableLockApi/ReleaseLock").at(0)["seq"].get<int>());

    // A server that fails the stream midway: its status is the error.
    for (const char* method : {"/TevFeatureApi/create_feature2", "/TevFeatureApi/update_feature2"}) {
        SCOPED_TRACE(method);
        server.clear_journal();
        server.add_fault({{"method", method}, {"code", 13}, {"message", "disk full"}, {"after_messages", 2}});
        if (std::string_view(method).ends_with("create_feature2")) {
            up.texture_file.reset();
            got = rt_.run(outcome(create_feature2(up, side.client())));
        } else {
            ed.lock = rt_.run(take_lock(side.client(), id));
            ed.texture_file.reset();
            got = rt_.run(outcome(update_feature2(ed, side.client())));
            EXPECT_TRUE(server.dump()["locks"].empty());
        }
        EXPECT_NE(got.find("disk full"), std::string::npos) << got;
        EXPECT_EQ(calls(server, method), 1u);
        EXPECT_TRUE(ended_call(server, method).value("done", false));
    }
}


TEST_F(UploadFeature, ListedPropertyIdsChooseTheColumnsSent) {
    dir_.write_file("a.ts", std::string(kTSurfA));
    auto& side = sides_.front();
    struct Case {
        const char* name;
        std::vector<std::optional<std::int64_t>> ids;
        bool porosity_sent;
    };
    const std::vector<Case> cases{
        {"none listed: by name", {}, true},
        {"listed", {103}, true},
        {"listed as staying behind", {std::nullopt}, false},
        {"another property listed", {104}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewFeatureUpload up;
        up.directory = dir_.path().string();
        up.file_name = "a.ts";
        up.name = c.name;
        up.feature_class_id = kTinClass;
        up.commit_id = 900;
        up.property_ids = c.ids;
        std::int64_t id = 0;
        ASSERT_EQ(rt_.run(outcome(create_feature2(up, side.client()), &id)), "ok");
        const auto stored = rt_.run(download(side.client(), id));
        EXPECT_EQ(stored.find("column porosity") != std::string::npos, c.porosity_sent) << stored;
    }
}

// A profile whose kinds A and B each have an attribute "zone", as the
// feature has one: a part of kind A is stored with A's "zone" id, one of
// kind B with B's, through the table the upload builds from the class.
TEST(UploadAttributes, PartsOfAKindTakeTheirKindsAttributeIds) {
    constexpr std::int64_t kProfile = 7105;
    auto attribute = [](std::int64_t id, const char* name) {
        return nlohmann::json{{"id", id}, {"name", name}, {"type", "AttributeDataTypeProto_Text"}};
    };
    const nlohmann::json seed{
        {"featureClasses",
         {{{"id", kProfile},
           {"name", "Profiles"},
           {"type", "FeatureType_Profile"},
           {"ownerId", 1},
           {"srsId", 1},
           {"coordinatesystem", 1},
           {"subfeatures",
            {{{"name", "A"}, {"feature_type", "FeatureType_PointSet"}},
             {{"name", "B"}, {"feature_type", "FeatureType_PointSet"}}}},
           {"feature_attribute_descriptions", {attribute(71051, "zone"), attribute(71052, "m_subfeature_kind")}},
           {"sub_feature_attribute_descriptions",
            {{{"sub_feature_kind", "A"}, {"feature_attribute_descriptions", {attribute(71053, "zone")}}},
             {{"sub_feature_kind", "B"}, {"feature_attribute_descriptions", {attribute(71054, "zone")}}}}}}}}};
    test_server::TestServer server({.seed = "source", .seed_json = seed, .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << api->error().full();
    auto mapped = rt.run(intern::mapped_class(AttributeMappingId::feature_class(kProfile), **api, std::nullopt));
    ASSERT_TRUE(mapped) << mapped.error().full();

    namespace sg = tev_network::sending_geometry;
    sg::CreateTemplate header;
    header.name = "profile";
    header.feature_class_id = kProfile;
    header.commit_id = 900;
    header.coordinatesystem = 1;
    auto transfer = tev3_api::feature_api::create_transfer(**api, std::move(header));
    transfer.attribute_mapping = intern::engine_attribute_mapping(mapped->mapping);
    using tev_geometry::ObjectAttributeKey;
    auto part_of = [](const char* kind, const char* zone) {
        return tev_geometry::AttributeList{
            {ObjectAttributeKey(ObjectAttributeKey::Kind::SubfeatureKind), std::string(kind)},
            {ObjectAttributeKey::custom("zone"), std::string(zone)}};
    };
    std::int64_t id = 0;
    auto sent = rt.run([&]() -> asio::awaitable<std::string> {
        sg::GeometryMeta meta{"reader"};
        auto sender = co_await sg::open_collection(transfer, std::move(meta));
        if (!sender) co_return sender.error().full();
        const std::vector<tev_geometry::AttributeList> parts{part_of("A", "north"), part_of("B", "south")};
        for (const auto& attributes : parts) {
            auto part = co_await (*sender)->push_point_set(attributes, std::nullopt);
            if (!part) co_return part.error().full();
            const tev_geometry::Point point{1, 2, 3};
            auto outcome = (*part)->push_point(point);
            auto pushed = co_await std::move(outcome).resolve();
            if (!pushed) co_return pushed.error().full();
        }
        auto reply = co_await (*sender)->finish();
        if (!reply) co_return reply.error().full();
        id = reply->description().id();
        co_return "ok";
    }());
    ASSERT_EQ(sent, "ok");
    auto stored = rt.run(test_server::client::load_feature(**api, id));
    ASSERT_TRUE(*stored) << stored->error().full();
    // Each part header's attributes as (id, text) pairs.
    std::vector<std::vector<std::pair<std::int64_t, std::string>>> parts;
    for (const auto& item : **stored) {
        if (!item.has_header() || !item.header().has_belongs_to()) continue;
        auto& attributes = parts.emplace_back();
        for (const auto& a : item.header().feature_attribute_values())
            attributes.emplace_back(a.id(), a.value().string_value());
    }
    using Pairs = std::vector<std::pair<std::int64_t, std::string>>;
    EXPECT_EQ(parts, (std::vector<Pairs>{{{71052, "A"}, {71053, "north"}}, {{71052, "B"}, {71054, "south"}}}));
}


// Every column of a read with its alignment, in order.
std::string aligned_columns(const tev_geometry::ReadableSubdividedGeometry& g) {
    std::string out;
    for (const auto& part : g.parts) {
        for (const auto& c : part.metadata().properties) {
            out += fmt::format("{} {} {}\n", c.name(),
                               c.alignment == tev_geometry::MeshPropertyAlignment::Primitive ? "cell" : "point",
                               gocad_test::column_text(c));
        }
    }
    return out;
}

// VTK files as users have them: a class made from the file's header (the
// client's listing, alignments included) takes the upload, and the stored
// feature downloads with every column on its alignment, as read into
// memory. para_test_ascii.vtk holds a cell and a point array both named
// "Zeros"; a class holding only the cell one refuses the point column
// before any of it is stored.
TEST(UploadColumns, VtkFilesKeepEveryColumnOnItsAlignment) {
    FERROX_REAL_DATA_OR_SKIP(dir, "vtk");
    struct Case {
        const char* file;
        const char* class_type;
        client_helper::ApiFeatureType kind;
        const char* left_out;  // a header property the class does not get
        const char* error;     // empty: stored as read
        std::filesystem::path folder = {};  // empty: the real files
    };
    // Image data with a point and a cell array: two voxet parts, the point
    // part half a spacing before the cell part.
    tev_testing::TempDir made("vtk-upload");
    made.write_file("both.vti", R"(<VTKFile type="ImageData" version="1.0">
<ImageData WholeExtent="0 2 0 1 0 1" Origin="10 20 30" Spacing="2 4 8"><Piece Extent="0 2 0 1 0 1">
<PointData><DataArray type="Float64" Name="p" format="ascii">1 2 3 4 5 6 7 8 9 10 11 12</DataArray></PointData>
<CellData><DataArray type="Int32" Name="c" format="ascii">7 9</DataArray></CellData>
</Piece></ImageData></VTKFile>)");
    // A TIN as our own legacy writer writes it, its missing values as the
    // writer's marker: they upload missing, as they read into memory.
    made.write_file("ours.vtk", "# vtk DataFile Version 3.0\nvtk output\nASCII\nDATASET UNSTRUCTURED_GRID\n"
                                "POINTS 3 double\n0 0 0\n1 0 0\n0 1 0\n\nCELLS 1 4\n3 0 1 2 \nCELL_TYPES 1\n5\n"
                                "\nPOINT_DATA 3\nSCALARS poro double\nLOOKUP_TABLE default\n0.25\n-99999.99\n0.75\n"
                                "\nCELL_DATA 1\n"
                                "\nSCALARS colors float 1\nLOOKUP_TABLE color_table\n0\nLOOKUP_TABLE color_table 2\n"
                                "0.8 0.8 0.8 1\n1 1 1 1\n");
    // Our writer's voxet: no colour indices, its table alone.
    made.write_file("ours_grid.vtk", "# vtk DataFile Version 3.0\nvtk output\nASCII\nDATASET STRUCTURED_POINTS\n"
                                     "DIMENSIONS 3 2 2\nORIGIN 1 2 3\nSPACING 1 1 1\nCELL_DATA 2\n"
                                     "SCALARS poro double\nLOOKUP_TABLE default\n0.25\n-99999.99\n"
                                     "LOOKUP_TABLE color_table 2\n0.8 0.8 0.8 1\n1 1 1 1\n");
    const std::vector<Case> cases{
        {"para_test_ascii.vtk", "FeatureType_Tetrahedral", client_helper::ApiFeatureType::Tetrahedral, "", ""},
        {"structured_grid.vtk", "FeatureType_SGrid", client_helper::ApiFeatureType::SGrid, "", ""},
        {"para_test_ascii.vtk", "FeatureType_Tetrahedral", client_helper::ApiFeatureType::Tetrahedral, "Zeros point",
         "Property Zeros is point-aligned in the file but cell-aligned in feature class VTK 3"},
        {"both.vti", "FeatureType_Voxet", client_helper::ApiFeatureType::Voxet, "", "", made.path()},
        {"ours.vtk", "FeatureType_Tin", client_helper::ApiFeatureType::Tin, "", "", made.path()},
        {"ours_grid.vtk", "FeatureType_Voxet", client_helper::ApiFeatureType::Voxet, "", "", made.path()},
    };
    auto type_name = [](feature_class_api::types::PropertyDataType t) {
        using T = feature_class_api::types::PropertyDataType;
        return t == T::Int ? "PropertyDataTypeProto_Int" : t == T::Float32 ? "PropertyDataTypeProto_Float32"
                                                                          : "PropertyDataTypeProto_Float64";
    };
    auto classes = nlohmann::json::array();
    std::vector<std::size_t> header_columns;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        const auto id = static_cast<std::int64_t>(7701 + k);
        auto headers = client_helper::read_feature_headers(FileFormat::VTK, c.kind, c.folder.empty() ? dir : c.folder, c.file);
        ASSERT_TRUE(headers.has_value()) << headers.error().full();
        ASSERT_EQ(headers->size(), 1u);
        auto props = nlohmann::json::array();
        std::int64_t n = 0;
        for (const auto& p : headers->front().properties) {
            ++n;
            if (fmt::format("{} {}", p.name, p.alignment == 1 ? "cell" : "point") == c.left_out) continue;
            props.push_back(test_server::seed::property(id * 10 + n, p.name, type_name(p.data_type), p.alignment == 1));
        }
        header_columns.push_back(headers->front().properties.size());
        classes.push_back(test_server::seed::feature_class(id, fmt::format("VTK {}", k + 1), c.class_type, props));
    }
    // The tetrahedra's point and cell "Zeros"; the grid's cell and point
    // columns (a part each: a grid's columns share one alignment).
    EXPECT_EQ(header_columns, (std::vector<std::size_t>{7, 2, 7, 2, 1, 1}));
    test_server::TestServer server({.seed = "source", .seed_json = test_server::seed::classes(classes), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << api->error().full();
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(fmt::format("{} into class {}", c.file, k + 1));
        auto reader = rt.run(boxed_parser_helper::construct_parser(FileFormat::VTK, {}, std::nullopt));
        ASSERT_TRUE(reader.has_value()) << reader.error().full();
        auto memory = rt.run(tev_parsers::run_parser(c.folder.empty() ? dir : c.folder, **reader, c.file,
                                                     tev_parsers::MemorySink{}));
        ASSERT_TRUE(memory.has_value()) << memory.error().full();

        NewFeatureUpload up;
        up.directory = (c.folder.empty() ? dir : c.folder).string();
        up.file_name = c.file;
        up.name = c.file;
        up.feature_class_id = static_cast<std::int64_t>(7701 + k);
        up.commit_id = 900;
        up.file_format = FileFormat::VTK;
        std::int64_t id = 0;
        const auto before = server.dump().dump();
        const auto got = rt.run(outcome(create_feature2(up, **api), &id));
        if (*c.error != 0) {
            EXPECT_NE(got.find(c.error), std::string::npos) << got;
            EXPECT_EQ(server.dump().dump(), before);
            continue;
        }
        ASSERT_EQ(got, "ok");
        LoadFeature2Request req;
        req.set_feature_id(id);
        auto stored = rt.run([&]() -> asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> {
            auto d = co_await load_feature_stream(**api, req);
            if (!d) co_return std::unexpected(std::move(d.error()));
            auto g = co_await (*d)->into_buffered_geometry();
            if (!g) co_return std::unexpected(std::move(g.error()));
            auto* c = g->get_if<tev_geometry::GeometryKind::SubdividedGeometry>();
            if (c == nullptr) co_return tev_helper::fail("not a collection");
            co_return std::move(*c);
        }());
        ASSERT_TRUE(stored.has_value()) << stored.error().full();
        EXPECT_FALSE(aligned_columns(*memory).empty());
        EXPECT_EQ(aligned_columns(*stored), aligned_columns(*memory));
        EXPECT_EQ(describe(*stored), describe(*memory));
        if (std::string_view(c.file) == "ours.vtk") {
            EXPECT_EQ(aligned_columns(*stored), "poro point Float64([Some(0.25), None, Some(0.75)])\n");
        }
        if (std::string_view(c.file) == "ours_grid.vtk") {
            EXPECT_EQ(aligned_columns(*stored), "poro cell Float64([Some(0.25), None])\n");
        }
    }
}

// GOCAD grids of every storage form the reader takes (4-byte floats with
// no named column type among them, the usual form of other programs'
// files) and surfaces with vectors and integers: a class made from the
// file's listing takes the upload, and the stored feature downloads as the
// file reads into memory.
TEST(UploadColumns, GocadObjectsUploadIntoTheClassOfTheirListing) {
    enum class Kind { Voxet, SGrid, TSurf };
    struct Case {
        const char* name;
        Kind kind;
        const char* lines;  // the property's header lines
        const char* dtype;  // of its values, as numpy names it
        feature_class_api::types::PropertyDataType listed;
    };
    using T = feature_class_api::types::PropertyDataType;
    const std::vector<Case> cases{
        {"voxet, 4-byte floats", Kind::Voxet, "PROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\n", ">f4", T::Float32},
        {"voxet, 4-byte floats on cells", Kind::Voxet, "PROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_ALIGNMENT 1 CELLS\n", ">f4",
         T::Float32},
        {"voxet, 8-byte floats", Kind::Voxet, "PROP_ESIZE 1 8\nPROP_ETYPE 1 IEEE\n", ">f8", T::Float64},
        {"voxet, shorts", Kind::Voxet, "PROP_ESIZE 1 2\nPROP_STORAGE_TYPE 1 Short\nPROP_SIGNED 1 1\n", ">i2", T::Int},
        {"voxet, bytes", Kind::Voxet, "PROP_ESIZE 1 1\nPROP_STORAGE_TYPE 1 Octet\n", "u1", T::Int},
        {"sgrid, 4-byte floats", Kind::SGrid, "PROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_FORMAT 1 RAW\n", ">f4", T::Float32},
        {"sgrid, 8-byte floats", Kind::SGrid, "PROP_ESIZE 1 8\nPROP_ETYPE 1 IEEE\n", ">f8", T::Float64},
        // A vector of two floats (p, p_1) and an integer (q).
        {"tsurf", Kind::TSurf, "", "", T::Float64},
    };
    auto type_name = [](T t) {
        return t == T::Int ? "PropertyDataTypeProto_Int" : t == T::Float32 ? "PropertyDataTypeProto_Float32"
                                                                          : "PropertyDataTypeProto_Float64";
    };
    tev_testing::TempDir dir("gocad-upload");
    // 12 samples of a voxet, 12 nodes of an SGrid; values that a 4-byte
    // float rounds (0.1 …) and the no-data value.
    tev_testing::write_numpy_files(dir.path(), R"({
        "s__points@@": [{"dtype": ">f4", "arange": [0, 36, 1000]}],
        "f4@@": [{"dtype": ">f4", "values": [0.1, 0.2, 0.3, -9999, 1e-7, 3.4e38, 5, 6, 7, 8, 9, 10.5]}],
        "f8@@": [{"dtype": ">f8", "values": [0.1, 0.2, 0.3, -9999, 1e-300, 1.7e308, 5, 6, 7, 8, 9, 10.5]}],
        "i2@@": [{"dtype": ">i2", "values": [-32768, -2, -9999, 0, 1, 32767, 5, 6, 7, 8, 9, 10]}],
        "u1@@": [{"dtype": "u1", "values": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 255]}]})");
    auto classes = nlohmann::json::array();
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.name);
        const std::string file = fmt::format("g{}.gp", k);
        const std::string values = std::string(c.dtype).substr(c.dtype[0] == '>' ? 1 : 0) + "@@";
        const std::string property = fmt::format("PROPERTY 1 p\n{}PROP_FILE 1 {}\n", c.lines, values);
        const bool sgrid = c.kind == Kind::SGrid;
        dir.write_file(file, c.kind == Kind::TSurf
                                 ? std::string("GOCAD TSurf 1\nHEADER {\nname: t\n}\nPROPERTIES p q\n"
                                               "NO_DATA_VALUES -99999 -99999\nESIZES 2 1\nPROP_STORAGE_TYPES Float Long\n"
                                               "TFACE\nPVRTX 1 0 0 0 0.1 0.2 3\nPVRTX 2 1 0 0 0.3 -99999 4\n"
                                               "PVRTX 3 0 1 0 1e-7 5 -99999\nTRGL 1 2 3\nEND\n")
                             : sgrid ? fmt::format("GOCAD SGrid 1\nHEADER {{\nname: s\n}}\nAXIS_N 3 2 2\n"
                                                   "PROP_ALIGNMENT POINTS\nPOINTS_FILE s__points@@\n{}END\n",
                                                   property)
                                     : fmt::format("GOCAD Voxet 1\nHEADER {{\nname: v\n}}\nAXIS_O 100 200 300\n"
                                                   "AXIS_U 10 0 0\nAXIS_V 0 20 0\nAXIS_W 0 0 5\nAXIS_MIN 0 0 0\n"
                                                   "AXIS_MAX 1 1 1\nAXIS_N 3 2 2\n{}END\n",
                                                   property));
        const auto id = static_cast<std::int64_t>(7901 + k);
        auto headers = client_helper::read_feature_headers(
            FileFormat::GOCAD,
            sgrid ? client_helper::ApiFeatureType::SGrid
                  : c.kind == Kind::TSurf ? client_helper::ApiFeatureType::Tin : client_helper::ApiFeatureType::Voxet,
            dir.path(), file);
        ASSERT_TRUE(headers.has_value()) << headers.error().full();
        ASSERT_EQ(headers->size(), 1u);
        const auto& listed = headers->front().properties;
        ASSERT_EQ(listed.size(), c.kind == Kind::TSurf ? 3u : 1u);
        EXPECT_EQ(std::string(type_name(listed.front().data_type)), type_name(c.listed));
        auto props = nlohmann::json::array();
        for (std::size_t i = 0; i < listed.size(); ++i) {
            props.push_back(test_server::seed::property(id * 10 + static_cast<std::int64_t>(i) + 1, listed[i].name,
                                                        type_name(listed[i].data_type), listed[i].alignment == 1));
        }
        classes.push_back(test_server::seed::feature_class(
            id, fmt::format("GOCAD {}", k + 1),
            sgrid ? "FeatureType_SGrid" : c.kind == Kind::TSurf ? "FeatureType_Tin" : "FeatureType_Voxet", props));
    }
    test_server::TestServer server({.seed = "source", .seed_json = test_server::seed::classes(classes), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << api->error().full();
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        const std::string file = fmt::format("g{}.gp", k);
        const auto memory = rt.run(in_memory(FileFormat::GOCAD, dir.path(), file));
        ASSERT_EQ(memory.find("read: "), std::string::npos) << memory;
        NewFeatureUpload up;
        up.directory = dir.path().string();
        up.file_name = file;
        up.name = "grid";
        up.feature_class_id = static_cast<std::int64_t>(7901 + k);
        up.commit_id = 900;
        up.file_format = FileFormat::GOCAD;
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(outcome(create_feature2(up, **api), &id)), "ok");
        EXPECT_EQ(rt.run(download(**api, id)), memory);
    }
}

// A server bounds what one upload stream may send, as a real one bounds a
// request, and the memory its messages take once decoded, so that no test
// takes the machine: past either bound the upload ends with the server's
// text and nothing is stored.
TEST_F(UploadFeature, AnUploadBeyondTheServersStreamLimitEndsWithItsText) {
    std::string text = "GOCAD TSurf 1\nHEADER {\nname:big\n}\nTFACE\n";
    constexpr int kPoints = 100000;
    for (int i = 1; i <= kPoints; ++i) text += fmt::format("VRTX {} {} {} {}\n", i, i * 0.5, i * 0.25, i % 97);
    for (int i = 1; i + 2 <= kPoints; i += 3) text += fmt::format("TRGL {} {} {}\n", i, i + 1, i + 2);
    text += "END\n";
    dir_.write_file("big.ts", text);
    auto& side = sides_.front();
    const auto features = [&] {
        std::size_t n = 0;
        for (const auto& c : side.server->dump()["featureClasses"]) n += c["features"].size();
        return n;
    };
    const std::vector<std::pair<std::string, std::string>> limits{
        {"stream_limit", "upload stream exceeds the server's limit of 1048576 bytes"},
        {"upload_memory_limit", "bytes in memory, past the server's limit of 1048576 bytes"},
    };
    NewFeatureUpload up;
    up.directory = dir_.path().string();
    up.file_name = "big.ts";
    up.name = "too big";
    up.feature_class_id = kTinClass;
    up.file_format = FileFormat::GOCAD;
    const auto before = features();
    for (const auto& [command, refusal] : limits) {
        SCOPED_TRACE(command);
        EXPECT_EQ(side.server->control(command, {{"bytes", 1 << 20}})["bytes"], 1 << 20);
        const auto got = rt_.run(outcome(create_feature2(up, side.client())));
        EXPECT_NE(got.find(refusal), std::string::npos) << got;
        EXPECT_EQ(features(), before);
        side.server->control(command, {{"bytes", 0}});
    }
    // Below the bounds the same file goes up.
    up.name = "fits";
    EXPECT_EQ(rt_.run(outcome(create_feature2(up, side.client()))), "ok");
}

// ---- Grids with node and cell columns, downloaded by every writer ----

// The classes' SRS (the seeds' SRS 1, EPSG:25832) as a stored stream's
// header carries it.
nlohmann::json seeded_srs() {
    return {{"srs_def",
             {{"id", 1},
              {"name", "ETRS89 / UTM zone 32N"},
              {"proj_4_param", "+proj=utm +zone=32 +ellps=GRS80 +towgs84=0,0,0,0,0,0,0 +units=m +no_defs"},
              {"code_type", "EPSG"},
              {"code_name", "25832"}}}};
}

// The download stream of a 2 x 2 x 2 node structured grid with one cell
// column "vc", raised by `dz`; `belongs_to`: a part of that collection.
nlohmann::json seeded_sgrid(char id_char, double dz, std::optional<std::string> belongs_to) {
    const std::string id = tev_helper::base64_encode(std::string(16, id_char));
    nlohmann::json points = nlohmann::json::array();
    for (int w = 0; w < 2; ++w)
        for (int v = 0; v < 2; ++v)
            for (int u = 0; u < 2; ++u) points.push_back({{"x", 10.0 * u}, {"y", 10.0 * v}, {"z", dz + 5.0 * w}});
    const double value = 3.5 + dz;
    const std::string data(reinterpret_cast<const char*>(&value), 8);
    nlohmann::json header{{"name", fmt::format("grid {}", id_char)},
                          {"featureType", "FeatureType_SGrid"},
                          {"id", id},
                          {"properties",
                           {{{"name", "vc"},
                             {"tpe", "PropertyDataTypeProto_Float64"},
                             {"kind", "FeaturePropertyKindProto_Primitive"}}}},
                          {"gridExtras",
                           {{"bounds", {{"lower", {{"u", "0"}, {"v", "0"}, {"w", "0"}}},
                                        {"upper", {{"u", "2"}, {"v", "2"}, {"w", "2"}}}}},
                            {"hasElevation", false},
                            {"splitFacesMetadata", nlohmann::json::array()},
                            {"sgridPropAlignment", "PropertyAlignment_CellAligned"}}}};
    if (belongs_to) header["belongsTo"] = *belongs_to;
    header["srs"] = seeded_srs();
    nlohmann::json msgs = nlohmann::json::array();
    msgs.push_back({{"header", header}});
    msgs.push_back({{"pointBuffer", {{"points", points}, {"id", id}}}});
    nlohmann::json encoded{{"missingLength", "1"},
                           {"missing", tev_helper::base64_encode(std::string(1, '\0'))},
                           {"dataLength", "1"},
                           {"data", tev_helper::base64_encode(data)},
                           // The buffer's own type tag of 64-bit floats.
                           {"tpe", "PropertyDataTypeProto_Bool"}};
    nlohmann::json buffer{{"propertyNumber", 0}, {"id", id}, {"binaryEncodedPropertyBuffer", encoded}};
    msgs.push_back(nlohmann::json{{"propertyBuffer", buffer}});
    msgs.push_back({{"footer", {{"id", id}}}});
    return msgs;
}

nlohmann::json grid_peer(const char* kind, const std::filesystem::path& file) {
    const auto r = tev_testing::run("/usr/bin/python3", {GRID_SIDES_PEER, kind, file.string()});
    if (!r.status.success()) return nlohmann::json{{"error", r.stderr_text}};
    return nlohmann::json::parse(r.stdout_text);
}

// A KML writer's folder through lxml, fastkml, pycollada and numpy: the
// documents, their placemarks and the property side files with values.
nlohmann::json kml_peer(const std::filesystem::path& dir) {
    const auto r = tev_testing::run("/usr/bin/python3", {KML_CHECK_SCRIPT, dir.string()});
    if (!r.status.success()) return nlohmann::json{{"error", r.stderr_text}};
    return nlohmann::json::parse(r.stdout_text);
}

// GLB files through the Khronos glTF validator: the lines of the files
// with errors, empty when it accepts them all.
std::string validator_errors(const std::vector<std::string>& glbs) {
    std::vector<std::string> args{GLTF_VALIDATOR_SCRIPT};
    args.insert(args.end(), glbs.begin(), glbs.end());
    const auto validated = tev_testing::run("node", args);
    if (!validated.status.success()) return "validator: " + validated.stdout_text + validated.stderr_text;
    std::string errors;
    std::istringstream lines(validated.stdout_text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string path;
        int count = 0;
        fields >> path >> count;
        if (count != 0) errors += line + "\n";
    }
    return errors;
}

// A tileset through @loaders.gl/3d-tiles (every content it names loaded)
// and each of its GLB contents through the Khronos glTF validator: the
// errors found, empty when both accept them.
std::string tileset_peer(const std::filesystem::path& tileset) {
    const auto loaded = tev_testing::run("node", {TILESET_LOADER_SCRIPT, tileset.string()});
    if (!loaded.status.success()) return "tileset: " + loaded.stderr_text;
    const auto summary = nlohmann::json::parse(loaded.stdout_text);
    if (summary.value("contents", 0) == 0) return "tileset: no content";
    std::vector<std::string> glbs;
    for (const auto& uri : summary.at("uris")) glbs.push_back((tileset.parent_path() / uri.get<std::string>()).string());
    return validator_errors(glbs);
}

// The names of a WARN's list field ("a, b").
std::set<std::string> split_names(const std::string& text) {
    std::set<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t comma = text.find(", ", at);
        const std::string word = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        // A column without a name is shown as "".
        if (word == "\"\"") {
            out.insert("");
        } else if (!word.empty()) {
            out.insert(word);
        }
        if (comma == std::string::npos) break;
        at = comma + 2;
    }
    return out;
}

// The first file of a listing with the extension.
std::optional<std::string> file_with(const std::vector<std::string>& names, std::string_view ext) {
    for (const auto& n : names) {
        if (n.ends_with(ext)) return n;
    }
    return std::nullopt;
}

// A grid with node and cell columns (a real VTK structured grid, a VTK
// image, the image's two voxets as GOCAD writes them) uploads to the test
// server as two parts over one grid and downloads through every writer of
// the factory that writes its cell-only form: each writer holds the
// columns it can (both on one RESQML grid), a WARN names the others; two
// different grids in one collection are written part by part or refused
// with their parts named. The outputs are read by the formats' own readers.
TEST(GridSides, EveryWriterWritesAGridWithNodeAndCellColumns) {
    FERROX_REAL_DATA_OR_SKIP(real, "vtk");
    namespace wo = writer_options;
    tev_testing::TempDir made("grid-sides");
    const auto real_file = real / "structured_grid.vtk";
    {
        // The same grid with its cell arrays only.
        std::ifstream in(real_file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        made.write_file("cells_only.vtk", text.substr(0, text.find("POINT_DATA")));
    }
    const std::string image = R"(<VTKFile type="ImageData" version="1.0">
<ImageData WholeExtent="0 3 0 2 0 2" Origin="10 20 30" Spacing="2 4 8"><Piece Extent="0 3 0 2 0 2">
%POINTS%<CellData><DataArray type="Float64" Name="c" format="ascii">%CELLS%</DataArray></CellData>
</Piece></ImageData></VTKFile>)";
    const auto with_points = [&](bool points) {
        std::string t = image;
        std::string node_values;
        for (int i = 0; i < 36; ++i) node_values += fmt::format("{} ", i + 1);
        std::string cell_values;
        for (int i = 0; i < 12; ++i) cell_values += fmt::format("{} ", 7 + 2 * i);
        t.replace(t.find("%POINTS%"), 8,
                  points ? "<PointData><DataArray type=\"Float64\" Name=\"p\" format=\"ascii\">" + node_values +
                               "</DataArray></PointData>\n"
                         : "");
        t.replace(t.find("%CELLS%"), 7, cell_values);
        return t;
    };
    made.write_file("both.vti", with_points(true));
    made.write_file("cells.vti", with_points(false));
    // Two GOCAD voxets over one frame, a grid's cell values beside its node
    // values, and the cell voxet alone.
    tev_testing::write_numpy_files(made.path(), std::string(gocad_test::kTwoVoxetFiles));
    made.write_file("two.vo", gocad_test::kTwoVoxets);
    {
        const std::string_view two = gocad_test::kTwoVoxets;
        made.write_file("cells.vo", two.substr(0, two.find("GOCAD", 1)));
    }
    // Two node voxets, the one's samples on the other's cell centres: two
    // grids (a Voxet has no alignment key, so both hold node values).
    made.write_file("nodes_on_centres.vo", "GOCAD Voxet 1\nHEADER {\nname:cells\n}\nAXIS_O 500005 5600005 -495\n"
                                           "AXIS_U 10 0 0\nAXIS_V 0 10 0\nAXIS_W 0 0 10\nAXIS_MIN 0 0 0\n"
                                           "AXIS_MAX 2 1 1\nAXIS_N 3 2 2\nPROPERTY 1 cv\nPROP_ESIZE 1 8\n"
                                           "PROP_ETYPE 1 IEEE\nPROP_FILE 1 centres_cv@@\nEND\n"
                                           "GOCAD Voxet 1\nHEADER {\nname:nodes\n}\nAXIS_O 500000 5600000 -500\n"
                                           "AXIS_U 10 0 0\nAXIS_V 0 10 0\nAXIS_W 0 0 10\nAXIS_MIN 0 0 0\n"
                                           "AXIS_MAX 3 2 2\nAXIS_N 4 3 3\nPROPERTY 1 nv\nPROP_ESIZE 1 8\n"
                                           "PROP_ETYPE 1 IEEE\nPROP_FILE 1 centres_nv@@\nEND\n");
    tev_testing::write_numpy_files(made.path(), R"({"centres_cv@@": [{"dtype": ">f8", "arange": [1, 13, 1000]}],
        "centres_nv@@": [{"dtype": ">f8", "arange": [101, 137, 1000]}]})");
    made.write_file("other.vti", R"(<VTKFile type="ImageData" version="1.0">
<ImageData WholeExtent="0 2 0 2 0 2" Origin="0 0 0" Spacing="1 1 1"><Piece Extent="0 2 0 2 0 2">
<CellData><DataArray type="Float64" Name="c" format="ascii">1 2 3 4 5 6 7 8</DataArray></CellData>
</Piece></ImageData></VTKFile>)");

    // One class per file, made from the file's own listing.
    struct Source {
        const char* name;
        FileFormat format;
        std::filesystem::path dir;
        std::string file;
        const char* class_type;
        client_helper::ApiFeatureType kind;
    };
    const auto sgrid = client_helper::ApiFeatureType::SGrid;
    const auto voxet = client_helper::ApiFeatureType::Voxet;
    std::vector<Source> sources{
        {"structured grid", FileFormat::VTK, real, "structured_grid.vtk", "FeatureType_SGrid", sgrid},
        {"structured grid, cells", FileFormat::VTK, made.path(), "cells_only.vtk", "FeatureType_SGrid", sgrid},
        {"image", FileFormat::VTK, made.path(), "both.vti", "FeatureType_Voxet", voxet},
        {"image, cells", FileFormat::VTK, made.path(), "cells.vti", "FeatureType_Voxet", voxet},
        {"other image", FileFormat::VTK, made.path(), "other.vti", "FeatureType_Voxet", voxet},
        {"voxet from GOCAD", FileFormat::GOCAD, made.path(), "two.vo", "FeatureType_Voxet", voxet},
        {"voxet from GOCAD, cells", FileFormat::GOCAD, made.path(), "cells.vo", "FeatureType_Voxet", voxet},
        {"node voxets", FileFormat::GOCAD, made.path(), "nodes_on_centres.vo", "FeatureType_Voxet", voxet},
    };
    auto type_name = [](feature_class_api::types::PropertyDataType t) {
        using T = feature_class_api::types::PropertyDataType;
        return t == T::Int ? "PropertyDataTypeProto_Int" : t == T::Float32 ? "PropertyDataTypeProto_Float32"
                                                                          : "PropertyDataTypeProto_Float64";
    };
    auto classes = nlohmann::json::array();
    const auto add_class = [&](std::size_t k, const Source& src) {
        const auto id = static_cast<std::int64_t>(7801 + k);
        auto headers = client_helper::read_feature_headers(src.format, src.kind, src.dir, src.file);
        EXPECT_TRUE(headers.has_value()) << headers.error().full();
        // The columns of every object the file lists (a GOCAD file lists
        // each of its objects).
        auto props = nlohmann::json::array();
        std::int64_t n = 0;
        std::set<std::string> seen;
        for (const auto& h : *headers) {
            for (const auto& p : h.properties) {
                if (!seen.insert(p.name).second) continue;
                props.push_back(
                    test_server::seed::property(id * 10 + ++n, p.name, type_name(p.data_type), p.alignment == 1));
            }
        }
        classes.push_back(test_server::seed::feature_class(id, fmt::format("Grids {}", k + 1), src.class_type, props));
    };
    for (std::size_t k = 0; k < sources.size(); ++k) add_class(k, sources[k]);
    // Two different grids in one collection, and the first alone, as the
    // server streams them.
    {
        const std::string collection = tev_helper::base64_encode(std::string(16, 'z'));
        nlohmann::json msgs = nlohmann::json::array();
        msgs.push_back({{"header",
                         {{"name", "different grids"},
                          {"featureType", "FeatureType_SubdividedGeometry"},
                          {"id", collection},
                          {"subgeometryCount", "2"},
                          {"srs", seeded_srs()}}}});
        for (auto& m : seeded_sgrid('a', 0.0, collection)) msgs.push_back(std::move(m));
        for (auto& m : seeded_sgrid('b', 100.0, collection)) msgs.push_back(std::move(m));
        msgs.push_back({{"footer", {{"id", collection}}}});
        auto one = test_server::seed::feature_class(7810, "One grid", "FeatureType_SGrid");
        one["features"] = {{{"id", 78100}, {"name", "one grid"}, {"geometryStream", seeded_sgrid('a', 0.0, std::nullopt)}}};
        auto two = test_server::seed::feature_class(7811, "Two grids", "FeatureType_SubdividedGeometry");
        two["features"] = {{{"id", 78110}, {"name", "different grids"}, {"geometryStream", msgs}}};
        classes.push_back(std::move(one));
        classes.push_back(std::move(two));
    }
    test_server::TestServer server({.seed = "source", .seed_json = test_server::seed::classes(classes), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << api->error().full();
    const auto upload = [&](const Source& src, std::int64_t cls) -> std::int64_t {
        NewFeatureUpload up;
        up.directory = src.dir.string();
        up.file_name = src.file;
        up.name = std::string(src.name) == "other image" ? "other" : "grid";
        up.feature_class_id = cls;
        up.commit_id = 900;
        up.file_format = src.format;
        // The classes' own SRS (EPSG:25832), named as a user's upload names
        // it: the server keeps a feature's stream as it was sent, and one
        // sent without an SRS downloads without one, which the writers that
        // place their output on the earth (KML, 3D Tiles, SEG-Y, GeoTIFF,
        // I3S) refuse before they look at the grid.
        up.srs = srs_api::SrsRequest{srs_api::DbId{1}, {}};
        std::int64_t id = 0;
        const auto got = rt.run(outcome(create_feature2(up, **api), &id));
        EXPECT_EQ(got, "ok") << src.name;
        return id;
    };
    const auto save = [&](std::int64_t id, const wo::WriterOptions& options, const std::filesystem::path& dir) {
        DownloadRequest r;
        r.feature_ids = {id};
        r.colormaps = {std::nullopt};
        r.writer_options = options;
        r.output_path = dir.string();
        return rt.run(save_feature2(**api, std::move(r)));
    };
    std::map<std::string, std::int64_t> ids;
    for (std::size_t k = 0; k < sources.size(); ++k) ids[sources[k].name] = upload(sources[k], 7801 + static_cast<std::int64_t>(k));

    ids["one grid"] = 78100;
    ids["different grids"] = 78110;
    ASSERT_FALSE(HasFailure());

    struct Pair {
        const char* both;
        const char* cells;  // the same grid with its cell columns only
        const char* node_columns;
    };
    const std::vector<Pair> pairs{{"structured grid", "structured grid, cells", "ptval"},
                                  {"image", "image, cells", "p"},
                                  {"voxet from GOCAD", "voxet from GOCAD, cells", "p"}};
    const auto source = [&](std::string_view name) -> const Source& {
        return *std::find_if(sources.begin(), sources.end(), [&](const Source& s) { return s.name == name; });
    };
    // A writer that places its output on the earth has the SRS it needs:
    // what it refuses, it refuses for the grid.
    const auto not_for_the_srs = [](const tev_helper::Error& e) {
        const std::string text = e.full();
        return text.find("SRS") == std::string::npos && text.find("srs") == std::string::npos;
    };
    std::size_t written_both = 0;
    for (const auto& options : tev3_api::testing::every_writer_of_the_factory()) {
        const std::string variant(wo::variant_name(options));
        SCOPED_TRACE(variant);
        for (const auto& pair : pairs) {
            SCOPED_TRACE(pair.both);
            tev_testing::TempDir one("grid-sides-one");
            const auto cells = save(ids[pair.cells], options, one.path());
            if (!cells) {
                // A writer that does not take this grid.
                EXPECT_TRUE(not_for_the_srs(cells.error())) << cells.error().full();
                continue;
            }
            tev_testing::TempDir dir("grid-sides-both");
            auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
            tev_helper::log::set_sink(capture);
            const auto both = save(ids[pair.both], options, dir.path());
            tev_helper::log::set_sink(nullptr);
            ASSERT_TRUE(both.has_value()) << both.error().full();
            ++written_both;
            const auto names = both->file_names;
            // Where a writer keeps one alignment, a WARN names the node
            // columns left out; RESQML and GOCAD keep both.
            bool warned = false;
            for (const auto& e : capture->events()) {
                if (const auto* c = e.field("columns"); c && e.field("why") && split_names(*c).contains(pair.node_columns)) {
                    warned = true;
                }
            }
            // The cell column each pair's cell part holds.
            const std::string cell_column = std::string_view(pair.both) == "structured grid" ? "cellval" : "c";
            const bool keeps_both = variant == "Resqml" || variant == "Gocad";
            if (keeps_both) {
                EXPECT_FALSE(warned);
            }
            if (variant.starts_with("Vtk")) {
                EXPECT_TRUE(warned);
                const auto vtk = file_with(names, ".vtk");
                ASSERT_TRUE(vtk.has_value());
                const auto read = grid_peer("vtk", dir.path() / *vtk);
                ASSERT_FALSE(read.contains("error")) << read.dump();
                const auto& cell_arrays = read["cell_arrays"];
                ASSERT_TRUE(cell_arrays.contains(cell_column)) << read.dump();
                if (std::string_view(pair.both) == "structured grid") {
                    for (const auto& v : cell_arrays[cell_column]) EXPECT_EQ(v.get<double>(), 1489.0);
                }
                EXPECT_FALSE(read["point_arrays"].contains(pair.node_columns)) << read.dump();
            }
            if (variant == "Resqml") {
                const auto epc = file_with(names, ".epc");
                ASSERT_TRUE(epc.has_value());
                const auto read = grid_peer("resqml", dir.path() / *epc);
                ASSERT_FALSE(read.contains("error")) << read.dump();
                ASSERT_EQ(read["grids"].size(), 1U) << read.dump();
                std::set<std::string> elements;
                for (const auto& p : read["properties"]) {
                    EXPECT_EQ(p["grid"], read["grids"][0]);
                    elements.insert(p["element"].get<std::string>() + " " + p["title"].get<std::string>());
                    if (p["title"] == "ptval") {
                        EXPECT_EQ(p["values"], nlohmann::json({0, 1, 2, 3, 4, 5, 6, 7}));
                    }
                }
                EXPECT_TRUE(elements.contains(fmt::format("nodes {}", pair.node_columns))) << read.dump();
            }
            if (variant == "Kml") {
                // The grid's samples as points, its cell column a side file
                // of one value a cell; the node column is not there.
                EXPECT_TRUE(warned);
                const auto read = kml_peer(dir.path());
                ASSERT_FALSE(read.contains("error")) << read.dump();
                std::set<std::string> side_files;
                for (const auto& [doc, content] : read["kml"].items()) {
                    EXPECT_TRUE(content["schema_errors"].empty()) << doc << ": " << content["schema_errors"].dump();
                    for (const auto& placemark : content["placemarks"]) {
                        for (const auto& p : placemark["properties"]) {
                            side_files.insert(p["name"].get<std::string>());
                            if (std::string_view(pair.both) == "voxet from GOCAD" && p["name"] == "grid_property_c") {
                                EXPECT_EQ(p["values"], nlohmann::json({7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29}));
                            }
                        }
                    }
                }
                EXPECT_TRUE(side_files.contains("grid_property_" + cell_column)) << read.dump();
                EXPECT_FALSE(side_files.contains(fmt::format("grid_property_{}", pair.node_columns))) << read.dump();
            }
            if (variant == "Tiles3D") {
                EXPECT_TRUE(warned);
                const auto tileset = file_with(names, ".json");
                ASSERT_TRUE(tileset.has_value());
                EXPECT_EQ(tileset_peer(dir.path() / *tileset), "");
            }
            if (variant == "Netcdf") {
                const auto nc = file_with(names, ".nc");
                ASSERT_TRUE(nc.has_value());
                const auto read = grid_peer("netcdf", dir.path() / *nc);
                ASSERT_FALSE(read.contains("error")) << read.dump();
                EXPECT_TRUE(read["variables"].contains("c")) << read.dump();
                EXPECT_TRUE(warned);
            }
            if (variant == "Gocad") {
                // Both parts are objects of the file, each with its own
                // data, and the file reads back as the two parts the source
                // file read as, every value equal.
                const bool named = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                    return n.ends_with(fmt::format("_property_{}@@", pair.node_columns));
                });
                EXPECT_TRUE(named) << fmt::format("{}", fmt::join(names, " "));
                const auto main_file = both->main_file;
                ASSERT_TRUE(main_file.has_value());
                const auto back = rt.run(in_memory(FileFormat::GOCAD, dir.path(), *main_file));
                const Source& src = source(pair.both);
                EXPECT_EQ(back, rt.run(in_memory(src.format, src.dir, src.file)));
                EXPECT_EQ(back, rt.run(download(**api, ids[pair.both])));
            }
        }
        {
            // Two node voxets, the one on the other's cell centres: two
            // grids, written an object each or refused naming both, and no
            // column's values on the other's samples.
            SCOPED_TRACE("node voxets");
            tev_testing::TempDir dir("grid-sides-centres");
            const auto saved = save(ids["node voxets"], options, dir.path());
            const bool several = variant == "Gocad" || variant == "Resqml" || variant == "Gltf" || variant == "Kml" ||
                                 variant == "Tiles3D";
            if (!saved) {
                const std::string text = saved.error().full();
                EXPECT_EQ(text.find("holds 36 values"), std::string::npos) << text;
                // The server names both parts after the feature: the
                // refusal names part 1 and part 2, or the kind refused.
                const bool both_named = text.find("part 1 \"grid\" (Voxet), part 2 \"grid\" (Voxet)") != std::string::npos;
                const bool kind = text.find("Voxet") != std::string::npos;
                EXPECT_TRUE(both_named || kind || !not_for_the_srs(saved.error())) << text;
                EXPECT_FALSE(several) << text;
            }
            if (variant == "Netcdf") {
                ASSERT_FALSE(saved.has_value());
                EXPECT_NE(saved.error().full().find("are not one grid: part 1 \"grid\" (Voxet), part 2 \"grid\" (Voxet)"),
                          std::string::npos)
                    << saved.error().full();
            }
            if (saved && variant == "Gocad") {
                ASSERT_TRUE(saved->main_file.has_value());
                const Source& src = source("node voxets");
                EXPECT_EQ(rt.run(in_memory(FileFormat::GOCAD, dir.path(), *saved->main_file)),
                          rt.run(in_memory(src.format, src.dir, src.file)));
            }
            if (saved && variant == "Kml") {
                // Each column beside its own grid's samples: 12 values of
                // cv, 36 of nv.
                // The server names both parts after the feature: each is
                // a document of its own file all the same, the second
                // numbered.
                const auto read = kml_peer(dir.path());
                ASSERT_FALSE(read.contains("error")) << read.dump();
                EXPECT_EQ(read["kml"].size(), 2U) << read.dump();
                std::map<std::string, std::size_t> counts;
                for (const auto& [doc, content] : read["kml"].items()) {
                    EXPECT_TRUE(content["schema_errors"].empty()) << doc << ": " << content["schema_errors"].dump();
                    for (const auto& placemark : content["placemarks"]) {
                        for (const auto& p : placemark["properties"]) {
                            counts[p["name"].get<std::string>()] = p["values"].size();
                        }
                    }
                }
                std::size_t seen = 0;
                for (const auto& [name, n] : counts) {
                    if (name.ends_with("_cv")) {
                        EXPECT_EQ(n, 12U) << name;
                    }
                    if (name.ends_with("_nv")) {
                        EXPECT_EQ(n, 36U) << name;
                    }
                    seen += name.ends_with("_cv") || name.ends_with("_nv") ? 1 : 0;
                }
                EXPECT_EQ(seen, 2U) << read.dump();
            }
            if (saved && variant == "Resqml") {
                const auto epc = file_with(saved->file_names, ".epc");
                ASSERT_TRUE(epc.has_value());
                const auto read = grid_peer("resqml", dir.path() / *epc);
                ASSERT_FALSE(read.contains("error")) << read.dump();
                EXPECT_EQ(read["grids"].size(), 2U) << read.dump();
            }
        }
        // Two different grids: part by part, or refused naming the parts.
        tev_testing::TempDir one("grid-sides-one");
        if (const auto alone = save(ids["one grid"], options, one.path()); !alone) {
            EXPECT_TRUE(not_for_the_srs(alone.error())) << alone.error().full();
            continue;
        }
        tev_testing::TempDir dir("grid-sides-two");
        const auto two = save(ids["different grids"], options, dir.path());
        if (two && variant == "Gocad") {
            // Each grid an object of the file: read whole, the two parts.
            ASSERT_TRUE(two->main_file.has_value());
            EXPECT_EQ(rt.run(in_memory(FileFormat::GOCAD, dir.path(), *two->main_file)),
                      rt.run(download(**api, ids["different grids"])));
        }
        if (!two) {
            EXPECT_NE(two.error().full().find("are not one grid: part 1"), std::string::npos) << two.error().full();
            const bool several = variant == "Gocad" || variant == "Resqml" || variant == "Gltf" || variant == "Kml" ||
                                 variant == "Csv" || variant == "Tiles3D" || variant == "I3S";
            EXPECT_FALSE(several) << "a format of several objects writes them part by part";
        }
    }
    EXPECT_GT(written_both, 10U);
}


// ---- Parts and columns of a collection, downloaded by every writer ----

// A column of a seeded part: its name, whether it holds integers, its rows.
struct SeedColumn {
    std::string name;
    bool integer = false;
    std::vector<double> values;
};

// The stream of one part of `belongs_to`: three points (a triangle over
// them for a TIN) placed by `shift`, and its columns, one value a point.
nlohmann::json seeded_part(char id_char, const std::string& name, bool tin, double shift,
                           const std::vector<SeedColumn>& columns, const std::string& belongs_to) {
    const std::string id = tev_helper::base64_encode(std::string(16, id_char));
    nlohmann::json properties = nlohmann::json::array();
    for (const auto& c : columns) {
        properties.push_back({{"name", c.name},
                              {"tpe", c.integer ? "PropertyDataTypeProto_Int" : "PropertyDataTypeProto_Float64"},
                              {"kind", "FeaturePropertyKindProto_Vertex"}});
    }
    nlohmann::json header{{"name", name},
                          {"featureType", tin ? "FeatureType_Tin" : "FeatureType_PointSet"},
                          {"id", id},
                          {"properties", properties},
                          {"belongsTo", belongs_to},
                          {"srs", seeded_srs()}};
    nlohmann::json msgs = nlohmann::json::array();
    msgs.push_back({{"header", header}});
    nlohmann::json points = nlohmann::json::array();
    for (int k = 0; k < 3; ++k) {
        points.push_back({{"x", 500000.0 + shift + (k == 1 ? 10.0 : 0.0)},
                          {"y", 5600000.0 + (k == 2 ? 10.0 : 0.0)},
                          {"z", 100.0 + shift}});
    }
    msgs.push_back({{"pointBuffer", {{"points", points}, {"id", id}}}});
    if (tin) {
        msgs.push_back({{"primitiveBuffer", {{"primitives", {{{"indices", {"0", "1", "2"}}}}}, {"id", id}}}});
    }
    for (std::size_t k = 0; k < columns.size(); ++k) {
        std::string data;
        for (const double v : columns[k].values) {
            if (columns[k].integer) {
                const auto i = static_cast<std::int64_t>(v);
                data.append(reinterpret_cast<const char*>(&i), 8);
            } else {
                data.append(reinterpret_cast<const char*>(&v), 8);
            }
        }
        const std::size_t n = columns[k].values.size();
        nlohmann::json encoded{{"missingLength", std::to_string(n)},
                               {"missing", tev_helper::base64_encode(std::string((n + 7) / 8, '\0'))},
                               {"dataLength", std::to_string(n)},
                               {"data", tev_helper::base64_encode(data)},
                               // The buffers' own type tags: 0 integers, 2 64-bit floats.
                               {"tpe", columns[k].integer ? "PropertyDataTypeProto_Int" : "PropertyDataTypeProto_Bool"}};
        msgs.push_back({{"propertyBuffer",
                         {{"propertyNumber", static_cast<int>(k)}, {"id", id}, {"binaryEncodedPropertyBuffer", encoded}}}});
    }
    msgs.push_back({{"footer", {{"id", id}}}});
    return msgs;
}

struct SeedPart {
    std::string name;
    std::vector<SeedColumn> columns;
    // The part's own kind (a TIN or points) where it is not the collection's.
    std::optional<bool> tin = std::nullopt;
};

// A collection of two parts as the server streams it.
nlohmann::json seeded_collection(char id_char, const std::string& name, bool tin, const std::vector<SeedPart>& parts) {
    const std::string collection = tev_helper::base64_encode(std::string(16, id_char));
    nlohmann::json msgs = nlohmann::json::array();
    msgs.push_back({{"header",
                     {{"name", name},
                      {"featureType", "FeatureType_SubdividedGeometry"},
                      {"id", collection},
                      {"subgeometryCount", std::to_string(parts.size())},
                      {"srs", seeded_srs()}}}});
    for (std::size_t k = 0; k < parts.size(); ++k) {
        for (auto& m : seeded_part(static_cast<char>(id_char + 1 + k), parts[k].name, parts[k].tin.value_or(tin),
                                   100.0 * static_cast<double>(k),
                                   parts[k].columns, collection)) {
            msgs.push_back(std::move(m));
        }
    }
    msgs.push_back({{"footer", {{"id", collection}}}});
    return msgs;
}

// A numeric value as a double; none for a missing or other one.
std::optional<double> number_of(const tev_geometry::PropertyValue& v) {
    if (const auto* i = std::get_if<std::optional<std::int64_t>>(&v.value); i && *i) return static_cast<double>(**i);
    if (const auto* d = std::get_if<std::optional<double>>(&v.value); d && *d) return **d;
    if (const auto* f = std::get_if<std::optional<float>>(&v.value); f && *f) return static_cast<double>(**f);
    return std::nullopt;
}

// The objects of a download's files as their own readers see them, each
// by its name with its columns ({"objects": {name: [column, ...]}}).
nlohmann::json objects_peer(const std::filesystem::path& dir) {
    const auto r = tev_testing::run("/usr/bin/python3", {PARTS_OBJECTS_PEER, dir.string()});
    if (!r.status.success()) return nlohmann::json{{"error", r.stderr_text}};
    return nlohmann::json::parse(r.stdout_text);
}

// The columns peer, started once for the process: each directory is a line
// of its input and each answer a line of its output. A process per
// directory spent most of its time starting Python and its readers.
class ColumnsPeer {
public:
    ColumnsPeer() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const char* argv[] = {"/usr/bin/python3", COLUMNS_PEER, "--serve", nullptr};
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (spawned != 0) {
            pid_ = -1;
            ::close(in[1]);
            ::close(out[0]);
            return;
        }
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    ~ColumnsPeer() {
        if (to_ != nullptr) std::fclose(to_);
        if (from_ != nullptr) std::fclose(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    ColumnsPeer(const ColumnsPeer&) = delete;
    ColumnsPeer& operator=(const ColumnsPeer&) = delete;

    nlohmann::json read(const std::filesystem::path& dir) {
        if (to_ == nullptr || from_ == nullptr) return nlohmann::json{{"error", "the columns peer did not start"}};
        if (std::fprintf(to_, "%s\n", dir.c_str()) < 0 || std::fflush(to_) != 0) {
            return nlohmann::json{{"error", "the columns peer is gone"}};
        }
        std::string line;
        for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
        if (line.empty()) return nlohmann::json{{"error", "the columns peer ended without an answer"}};
        return nlohmann::json::parse(line);
    }

private:
    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
};

nlohmann::json columns_peer(const std::filesystem::path& dir) {
    static ColumnsPeer peer;
    return peer.read(dir);
}

// "name → written name" pairs of a WARN's `renamed` field, by written name.
std::map<std::string, std::string> split_renames(const std::string& text) {
    std::map<std::string, std::string> out;
    constexpr std::string_view arrow = " \u2192 ";
    for (const auto& pair : split_names(text)) {
        const std::size_t at = pair.find(arrow);
        if (at == std::string::npos) continue;
        const std::string column = pair.substr(0, at);
        out.emplace(pair.substr(at + arrow.size()), column == "\"\"" ? std::string() : column);
    }
    return out;
}

// A GOCAD file of a download read back by our reader.
asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> gocad_back(std::filesystem::path dir,
                                                                                         std::string file) {
    auto reader = co_await boxed_parser_helper::construct_parser(FileFormat::GOCAD, {}, std::nullopt);
    if (!reader) co_return std::unexpected(std::move(reader.error()));
    co_return co_await tev_parsers::run_parser(std::move(dir), **reader, std::move(file), tev_parsers::MemorySink{});
}

// Two parts of a collection with different column names, different column
// sets, one name of two types, names longer than a Shapefile field's and
// texture columns, as point sets and as TINs, seeded on the test server and
// downloaded through every writer of the factory. Each output is read by
// its format's reader: every column is in the file (under its own name, or
// under the one the WARN says it was written as) or named in the write's
// one WARN as left out (never both); a value is only ever under its own
// column's name, and a column in the file holds every value of its own; a
// refusal names what it refuses. Our GOCAD output reads back through our
// reader as the parts written, each under its name with its own columns.
TEST(PartColumns, EveryWriterWritesOrNamesEveryColumnOfEveryPart) {
    namespace wo = writer_options;
    struct Row {
        const char* name;
        std::vector<SeedPart> parts;
        bool two_types = false;
        // The second part is of the other kind.
        bool mixed = false;
    };
    const std::vector<Row> rows{
        {"different names", {{"top", {{"a", false, {1.5, 2.5, 3.5}}}}, {"base", {{"b", false, {7, 8, 9}}}}}},
        {"different sets",
         {{"wells", {{"depth", false, {11, 12, 13}}, {"zone", true, {1, 2, 3}}}}, {"markers", {}}}},
        {"one name of two types", {{"ha", {{"h", false, {0.25, 0.5, 0.75}}}}, {"hb", {{"h", true, {4, 5, 6}}}}}, true},
        // Alike in their first ten characters, as a catalogue's columns are,
        // beside a column named as one of them would be numbered.
        {"long names",
         {{"events", {{"ContributorID", true, {7001, 7002, 7003}}, {"Contributor", false, {0.5, 1.5, 2.5}}}},
          {"quakes", {{"EventLocationName", false, {31, 32, 33}}, {"Contribu1", true, {51, 52, 53}}}}}},
        // The columns a surface's texture coordinates are made of.
        {"texture columns",
         {{"skin", {{"tex_u", false, {0.0, 0.5, 1.0}}, {"tex_v", false, {0.125, 1.0, 0.25}}, {"shade", false, {41, 42, 43}}}},
          {"bare", {}}}},
        // Two parts of one name with one column name: each part's values
        // stay its own (a side file each, where a format has them).
        {"one name twice", {{"w", {{"zq", false, {1, 2, 3}}}}, {"w", {{"zq", false, {100, 200, 300}}}}}},
        // Three parts of one kind, each with a column of its own.
        {"three parts",
         {{"t1", {{"c1", false, {61, 62, 63}}}}, {"t2", {{"c2", false, {71, 72, 73}}}}, {"t3", {{"c3", true, {81, 82, 83}}}}}},
        // A part of the other kind with a column of a name the first part
        // holds too: where one object takes one kind, the part left out is
        // named, and its column with it.
        {"other kind, one name",
         {{"wells", {{"depth", false, {91, 92, 93}}}}, {"shale", {{"depth", false, {94, 95, 96}}, {"gamma", false, {1, 2, 3}}}}},
         false, true},
    };
    auto classes = nlohmann::json::array();
    std::map<std::string, std::int64_t> ids;
    std::int64_t next = 79500;
    char id_char = 'A';
    for (const bool tin : {false, true}) {
        auto cls = test_server::seed::feature_class(next, tin ? "Part columns, TINs" : "Part columns, points",
                                                    "FeatureType_SubdividedGeometry");
        cls["features"] = nlohmann::json::array();
        for (const auto& row : rows) {
            const std::string key = fmt::format("{}{}", row.name, tin ? " (TINs)" : " (points)");
            ids[key] = ++next;
            auto parts = row.parts;
            if (row.mixed) parts[1].tin = !tin;
            cls["features"].push_back(
                {{"id", next}, {"name", key}, {"geometryStream", seeded_collection(id_char, key, tin, parts)}});
            id_char = static_cast<char>(id_char + 4);
        }
        classes.push_back(std::move(cls));
        ++next;
    }
    test_server::TestServer server({.seed = "source", .seed_json = test_server::seed::classes(classes), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << api->error().full();
    const auto save = [&](std::int64_t id, const wo::WriterOptions& options, const std::filesystem::path& dir) {
        DownloadRequest r;
        r.feature_ids = {id};
        r.colormaps = {std::nullopt};
        r.writer_options = options;
        r.output_path = dir.string();
        return rt.run(save_feature2(**api, std::move(r)));
    };
    const auto read_gocad = [&](const std::filesystem::path& dir, const std::string& file) {
        return rt.run(gocad_back(dir, file));
    };
    // Every GOCAD object file of a write, its main file first, as one list
    // of parts: a collection of several kinds has a file a kind.
    const auto read_gocad_all = [&](const std::filesystem::path& dir, const std::string& main) {
        auto all = read_gocad(dir, main);
        std::vector<std::string> others;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const auto ext = e.path().extension().string();
            const std::string name = e.path().filename().string();
            if (name != main && (ext == ".vs" || ext == ".ts" || ext == ".pl" || ext == ".so" || ext == ".vo" ||
                                 ext == ".sg" || ext == ".gs")) {
                others.push_back(name);
            }
        }
        std::sort(others.begin(), others.end());
        for (const auto& f : others) {
            if (!all) break;
            auto more = read_gocad(dir, f);
            if (!more) return more;
            for (auto& part : more->parts) all->parts.push_back(std::move(part));
        }
        return all;
    };
    std::size_t written = 0;
    std::size_t warned_writes = 0;
    // The roads of several features into one archive and of one feature cut
    // in tiles keep one ledger per write too: every column of every part in
    // the files or named in the one WARN, none for a write refused.
    std::size_t archives = 0;
    std::size_t tiled = 0;
    std::size_t road_warnings = 0;
    const auto left_out_of = [](const std::string& part, const std::string& column) {
        return fmt::format("{} (part \"{}\")", column, part);
    };
    const auto other_road = [&](std::vector<std::int64_t> features, std::optional<TileParameters> tiling,
                                const std::vector<SeedPart>& parts, const wo::WriterOptions& options) {
        tev_testing::TempDir dir("part-columns-road");
        DownloadRequest r;
        r.feature_ids = std::move(features);
        r.colormaps.assign(r.feature_ids.size(), std::nullopt);
        r.tiling = tiling;
        r.writer_options = options;
        r.output_path = dir.path().string();
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        tev_helper::log::set_sink(capture);
        const auto saved = rt.run(save_feature2(**api, std::move(r)));
        tev_helper::log::set_sink(nullptr);
        std::vector<const tev_helper::log::OwnedEvent*> ledger_events;
        const auto events = capture->events();
        // Written name → the column's own, from the WARN of any kind.
        std::map<std::string, std::string> renamed;
        for (const auto& e : events) {
            if (e.message == "Columns are left out of the file") ledger_events.push_back(&e);
            if (const auto* r = e.field("renamed")) renamed = split_renames(*r);
        }
        if (!saved) {
            EXPECT_TRUE(ledger_events.empty()) << saved.error().full();
            return false;
        }
        EXPECT_LE(ledger_events.size(), 1U) << "one WARN per write";
        if (!ledger_events.empty()) ++road_warnings;
        std::set<std::string> warned;
        for (const auto* e : ledger_events) {
            if (const auto* c = e->field("columns")) warned = split_names(*c);
            EXPECT_NE(e->field("file"), nullptr);
            EXPECT_NE(e->field("parts"), nullptr);
        }
        const auto read = columns_peer(dir.path());
        EXPECT_FALSE(read.contains("error")) << read.dump();
        std::set<std::string> found;
        const auto files = read.value("files", nlohmann::json::object());
        // Whether a reader here read any of the files (the peer has none for
        // SFS+; GOCAD files are read by ours).
        bool read_any = false;
        for (const auto& [file, content] : files.items()) {
            const std::string ext = std::filesystem::path(file).extension().string();
            if (ext == ".ts" || ext == ".vs") {
                const auto back = read_gocad(dir.path(), file);
                EXPECT_TRUE(back.has_value()) << file << ": " << back.error().full();
                if (!back) continue;
                read_any = true;
                for (const auto& part : back->parts) {
                    for (const auto& p : part.metadata().properties) found.insert(p.name());
                    // Each object is one part (a tile named after it), with
                    // that part's columns only: parts are never merged.
                    const std::string& object = part.metadata().name;
                    const bool one_part = std::any_of(parts.begin(), parts.end(), [&](const SeedPart& seeded) {
                        if (object != seeded.name && !object.starts_with(seeded.name + "_tile_")) return false;
                        return std::all_of(part.metadata().properties.begin(), part.metadata().properties.end(),
                                           [&](const tev_geometry::Property& p) {
                                               return std::any_of(seeded.columns.begin(), seeded.columns.end(),
                                                                  [&](const SeedColumn& c) { return c.name == p.name(); });
                                           });
                    });
                    EXPECT_TRUE(one_part) << file << ": object " << object << " is not one part";
                }
            }
            if (!content.contains("columns")) continue;
            read_any = true;
            for (const auto& [column, values] : content["columns"].items()) {
                const auto back = renamed.find(column);
                found.insert(back == renamed.end() ? column : back->second);
            }
        }
        for (const auto& part : parts) {
            for (const auto& c : part.columns) {
                const bool in_file = found.contains(c.name);
                // A part's column left out beside another part's column of
                // its name written is named with its part.
                if (warned.contains(left_out_of(part.name, c.name))) continue;
                const bool named = warned.contains(c.name);
                if (read_any) {
                    EXPECT_TRUE(in_file || named) << c.name << " in " << read.dump();
                }
                EXPECT_FALSE(in_file && named) << c.name << " is written and named as left out";
            }
        }
        return true;
    };
    for (const auto& options : tev3_api::testing::every_writer_of_the_factory()) {
        const std::string variant(wo::variant_name(options));
        SCOPED_TRACE(variant);
        for (const auto& row : rows) {
            if (row.two_types) continue;
            SCOPED_TRACE(row.name);
            const auto points = ids[fmt::format("{} (points)", row.name)];
            const auto tins = ids[fmt::format("{} (TINs)", row.name)];
            if (other_road({points, tins}, std::nullopt, row.parts, options)) ++archives;
            if (other_road({tins}, TileParameters{499000.0, 5599000.0, 5000.0, 5000.0}, row.parts, options)) ++tiled;
        }
        for (const bool tin : {false, true}) {
            for (const auto& row : rows) {
                const std::string key = fmt::format("{}{}", row.name, tin ? " (TINs)" : " (points)");
                SCOPED_TRACE(key);
                tev_testing::TempDir dir("part-columns");
                auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
                tev_helper::log::set_sink(capture);
                const auto saved = save(ids[key], options, dir.path());
                tev_helper::log::set_sink(nullptr);
                const auto events = capture->events();
                std::vector<const tev_helper::log::OwnedEvent*> ledger_events;
                for (const auto& e : events) {
                    if (e.message == "Columns are left out of the file" ||
                        e.message == "Columns are written under other names" ||
                        e.message == "Columns some parts lack hold missing values for those parts" ||
                        e.message == "Parts are written as one object" || e.message == "Parts are left out of the file" ||
                        e.message == "Parts are written as numbered groups") {
                        ledger_events.push_back(&e);
                    }
                }
                if (!saved) {
                    const std::string text = saved.error().full();
                    // A WARN only for a file that is written: none at all
                    // before a refusal.
                    for (const auto& e : events) ADD_FAILURE() << "WARN before the refusal: " << e.message << "; " << text;
                    if (row.two_types && text.find("one column h") != std::string::npos) {
                        // The one-object writers refuse the name of two types,
                        // naming the column, both parts and both types.
                        for (const std::string_view word : {std::string_view("\"ha\""), std::string_view("\"hb\""),
                                                            tev_geometry::display(tev_geometry::PropertyType::Float64),
                                                            tev_geometry::display(tev_geometry::PropertyType::Integer)}) {
                            EXPECT_NE(text.find(word), std::string::npos) << text;
                        }
                        continue;
                    }
                    // Else the writer does not take a kind: it says so (the
                    // other kind, where the parts are of both).
                    const auto names_kind = [&](bool as_tin) {
                        return text.find(as_tin ? "Tin" : "Point") != std::string::npos ||
                               text.find(as_tin ? "TIN" : "point") != std::string::npos;
                    };
                    EXPECT_TRUE(names_kind(tin) || (row.mixed && names_kind(!tin)) ||
                                text.find("SubdividedGeometry") != std::string::npos)
                        << text;
                    continue;
                }
                ++written;
                EXPECT_LE(ledger_events.size(), 1U) << "one WARN per write";
                std::set<std::string> warned;
                std::set<std::string> filled;
                // Written name → the column's own.
                std::map<std::string, std::string> renamed;
                // The parts the WARN says were merged into one object, and
                // those it says were left out whole.
                std::set<std::string> merged;
                std::set<std::string> dropped;
                for (const auto* e : ledger_events) {
                    if (const auto* m = e->field("merged")) merged = split_names(*m);
                    if (const auto* d = e->field("dropped")) dropped = split_names(*d);
                    if (e->message == "Columns are left out of the file") {
                        if (const auto* c = e->field("columns")) warned = split_names(*c);
                        EXPECT_NE(e->field("why"), nullptr);
                        EXPECT_NE(e->field("parts"), nullptr);
                        if (const auto* f = e->field("filled")) filled = split_names(*f);
                    } else if (e->message == "Columns are written under other names") {
                        EXPECT_NE(e->field("why"), nullptr);
                        EXPECT_EQ(e->field("columns"), nullptr) << "nothing is left out";
                        if (const auto* f = e->field("filled")) filled = split_names(*f);
                    } else if (const auto* c = e->field("columns")) {
                        filled = split_names(*c);
                    }
                    if (const auto* r = e->field("renamed")) renamed = split_renames(*r);
                    EXPECT_NE(e->field("file"), nullptr);
                }
                if (!ledger_events.empty()) ++warned_writes;
                std::string events_text;
                for (const auto& e : events) {
                    events_text += e.message;
                    for (const auto& f : e.fields) events_text += fmt::format(" {}={}", f.name, f.value);
                    events_text += "\n";
                }
                if (variant == "Obj") {
                    // The parts are numbered groups: the write's one WARN
                    // says which part each holds.
                    std::string groups;
                    for (const auto* e : ledger_events) {
                        if (const auto* g = e->field("groups")) groups = *g;
                    }
                    for (std::size_t k = 0; k < row.parts.size(); ++k) {
                        EXPECT_NE(groups.find(fmt::format("\"{}\" \u2192 group_{} (object ", row.parts[k].name, k)),
                                  std::string::npos)
                            << events_text;
                    }
                }
                // The writers whose files hold no value columns say what
                // they hold instead.
                static const std::set<std::string> holds_none{"Sfs", "Stl",  "Usd", "GeoJson", "TevWeb", "Gltf", "Tiles3D",
                                                             "Obj", "Gpkg", "Shp", "Ifc", "DXF",    "SvgProjection"};
                if (holds_none.contains(variant)) {
                    for (const auto* e : ledger_events) {
                        if (const auto* why = e->field("why")) {
                            EXPECT_EQ(why->find("has no place for them"), std::string::npos) << *why;
                        }
                    }
                }
                // The columns each reference reader finds, with the values
                // it reads under them.
                const auto read = columns_peer(dir.path());
                ASSERT_FALSE(read.contains("error")) << read.dump();
                std::set<std::string> found;
                // The numbers each column's values were read as, over all files.
                std::map<std::string, std::set<double>> read_values;
                for (const auto& [file, content] : read["files"].items()) {
                    EXPECT_FALSE(content.contains("error")) << file << ": " << content.dump();
                    if (!content.contains("columns")) continue;
                    for (const auto& [in_file, values] : content["columns"].items()) {
                        // A column written under another name is its own.
                        const auto back = renamed.find(in_file);
                        const std::string column = back == renamed.end() ? in_file : back->second;
                        found.insert(column);
                        if (!values.is_array()) continue;
                        // Every value under a column is one of that column's.
                        std::set<double> own;
                        for (const auto& part : row.parts) {
                            for (const auto& c : part.columns) {
                                if (c.name == column) own.insert(c.values.begin(), c.values.end());
                            }
                        }
                        if (own.empty()) continue;  // a column of the format's own
                        for (const auto& v : values) {
                            if (!v.is_number()) continue;
                            read_values[column].insert(v.get<double>());
                            EXPECT_TRUE(own.contains(v.get<double>())) << file << " " << in_file << " " << v;
                        }
                    }
                }
                // A column whose values a reader here reads holds all of them
                // (but those of a part the WARN names as left out).
                for (const auto& [column, values] : read_values) {
                    for (const auto& part : row.parts) {
                        for (const auto& c : part.columns) {
                            if (c.name != column || warned.contains(left_out_of(part.name, c.name))) continue;
                            for (const double v : c.values) EXPECT_TRUE(values.contains(v)) << column << " lacks " << v;
                        }
                    }
                }
                if (std::string_view(row.name) == "long names" && !tin &&
                    (variant == "ShpCloud" || variant == "GpkgCloud")) {
                    // A Shapefile's field holds ten characters (the names alike
                    // in them numbered in the merged order, a number another
                    // column holds skipped), a GeoPackage's the whole name;
                    // each column has a field of its own.
                    EXPECT_TRUE(warned.empty()) << events_text;
                    if (variant == "GpkgCloud") {
                        EXPECT_TRUE(renamed.empty()) << events_text;
                    } else {
                        EXPECT_EQ(renamed["EventLocat"], "EventLocationName");
                        std::set<std::string> cut;
                        for (const auto& [field, column] : renamed) cut.insert(column);
                        EXPECT_TRUE(cut.contains("Contributor") && cut.contains("ContributorID")) << events_text;
                    }
                    for (const auto* column : {"ContributorID", "Contributor", "EventLocationName", "Contribu1"}) {
                        EXPECT_TRUE(found.contains(column)) << column << " " << read.dump();
                    }
                }
                if (std::string_view(row.name) == "texture columns" && tin && variant == "Obj") {
                    // The surface's texture coordinates are its two columns.
                    EXPECT_TRUE(found.contains("tex_u") && found.contains("tex_v")) << read.dump();
                    EXPECT_TRUE(warned.contains("shade")) << events_text;
                }
                // A name the WARN says a column was written as is in the file.
                for (const auto& [in_file, column] : renamed) {
                    bool there = false;
                    for (const auto& [file, content] : read["files"].items()) {
                        there = there || (content.contains("columns") && content["columns"].contains(in_file));
                    }
                    EXPECT_TRUE(there) << column << " written as " << in_file << ": " << read.dump();
                }
                if (variant == "Gocad" && saved->main_file) {
                    // Our reader is the GOCAD files' reader here.
                    if (const auto back = read_gocad_all(dir.path(), *saved->main_file)) {
                        for (const auto& part : back->parts) {
                            for (const auto& p : part.metadata().properties) found.insert(p.name());
                        }
                    }
                }
                // Merged parts are parts of one kind, every one of that kind;
                // a part left out whole is of the other kind, named with it.
                if (!merged.empty()) {
                    EXPECT_FALSE(row.mixed) << events_text;
                    std::set<std::string> all;
                    for (const auto& part : row.parts) all.insert(part.name);
                    EXPECT_EQ(merged, all) << events_text;
                }
                for (const auto& d : dropped) {
                    EXPECT_TRUE(row.mixed) << events_text;
                    EXPECT_TRUE(d == "\"wells\" (PointSet)" || d == "\"shale\" (Tin)" || d == "\"wells\" (Tin)" ||
                                d == "\"shale\" (PointSet)")
                        << d;
                }
                if (row.mixed && !dropped.empty() && found.contains("depth")) {
                    // The column of the part left out is named with its
                    // part, beside the written one of its name.
                    const bool wells_out = dropped.begin()->starts_with("\"wells\"");
                    EXPECT_TRUE(warned.contains(left_out_of(wells_out ? "wells" : "shale", "depth"))) << events_text;
                }
                for (const auto& part : row.parts) {
                    for (const auto& c : part.columns) {
                        if (warned.contains(left_out_of(part.name, c.name))) continue;
                        const bool in_file = found.contains(c.name);
                        const bool named = warned.contains(c.name);
                        // A reader here finds the column, or the WARN names it.
                        EXPECT_TRUE(in_file || named) << c.name << " in " << read.dump() << "\n" << events_text;
                        EXPECT_FALSE(in_file && named) << c.name << " is written and named as left out";
                    }
                }
                if (variant == "Kml" && std::string_view(row.name) == "one name twice") {
                    // Each placemark of "w" (a point placemark, or a model of
                    // its surface) reads its own part's values from its own
                    // side file.
                    const auto kml = kml_peer(dir.path());
                    ASSERT_FALSE(kml.contains("error")) << kml.dump();
                    std::multiset<std::string> values;
                    std::set<std::string> urls;
                    for (const auto& [doc, content] : kml["kml"].items()) {
                        EXPECT_TRUE(content["schema_errors"].empty()) << doc << ": " << content["schema_errors"].dump();
                        for (const auto& placemark : content["placemarks"]) {
                            for (const auto& p : placemark["properties"]) {
                                EXPECT_TRUE(urls.insert(p["url"].get<std::string>()).second) << "shared: " << p["url"];
                                // A model's vertices in the tile's order.
                                auto own = p["values"].get<std::vector<double>>();
                                std::sort(own.begin(), own.end());
                                values.insert(nlohmann::json(own).dump());
                            }
                        }
                    }
                    EXPECT_EQ(values, (std::multiset<std::string>{"[1.0,2.0,3.0]", "[100.0,200.0,300.0]"})) << kml.dump();
                }
                if (variant == "Resqml" || variant == "Csv" || variant == "Kml" || variant == "Gltf" ||
                    variant == "Tiles3D") {
                    // A format of several objects: each part an object of its
                    // own under its name, with its own columns where the
                    // format holds them, whatever the kind of the others.
                    const auto objects = objects_peer(dir.path());
                    ASSERT_FALSE(objects.contains("error")) << objects.dump();
                    const bool holds_columns = variant != "Gltf" && variant != "Tiles3D";
                    const auto& by_name = objects["objects"];
                    for (const auto& part : row.parts) {
                        std::vector<std::string> own;
                        for (const auto& c : part.columns) own.push_back(c.name);
                        // A mesh or placemark named after its part ("t1", "t1_0").
                        std::optional<nlohmann::json> got;
                        for (const auto& [name, columns] : by_name.items()) {
                            if (name == part.name || name.starts_with(part.name + "_")) got = columns;
                        }
                        ASSERT_TRUE(got.has_value()) << part.name << " is no object of " << objects.dump();
                        if (holds_columns) {
                            std::vector<std::string> held;
                            for (const auto& h : got->get<std::vector<std::string>>()) {
                                const auto back = renamed.find(h);
                                held.push_back(back == renamed.end() ? h : back->second);
                            }
                            std::sort(own.begin(), own.end());
                            std::sort(held.begin(), held.end());
                            EXPECT_EQ(held, own) << part.name << ": " << objects.dump();
                        }
                    }
                    if (variant == "Gltf" || variant == "Tiles3D") {
                        std::vector<std::string> glbs;
                        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
                            if (e.path().extension() == ".glb") glbs.push_back(e.path().string());
                        }
                        ASSERT_FALSE(glbs.empty());
                        EXPECT_EQ(validator_errors(glbs), "");
                    }
                    if (variant == "Resqml") {
                        // Our reader reads each representation back as the
                        // part written, by the UUID the package gives it.
                        ASSERT_TRUE(saved->main_file.has_value());
                        std::map<std::string, std::set<std::string>> read_parts;
                        for (const auto& [title, uuid] : objects["uuids"].items()) {
                            parser_api::types::FileParsingOptions by_uuid;
                            by_uuid.subfeature_id = uuid.get<std::string>();
                            const auto back = rt.run(
                                [](std::filesystem::path d, std::string f, parser_api::types::FileParsingOptions o)
                                    -> asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> {
                                    auto reader = co_await boxed_parser_helper::construct_parser(FileFormat::RESQML,
                                                                                                 std::move(o), std::nullopt);
                                    if (!reader) co_return std::unexpected(std::move(reader.error()));
                                    co_return co_await tev_parsers::run_parser(std::move(d), **reader, std::move(f),
                                                                               tev_parsers::MemorySink{});
                                }(dir.path(), *saved->main_file, std::move(by_uuid)));
                            ASSERT_TRUE(back.has_value()) << title << ": " << back.error().full();
                            for (const auto& part : back->parts) {
                                auto& columns = read_parts[title];
                                for (const auto& p : part.metadata().properties) columns.insert(p.name());
                                const auto own = std::find_if(row.parts.begin(), row.parts.end(),
                                                              [&](const SeedPart& p) { return p.name == title; });
                                const bool own_tin = row.mixed && own != row.parts.begin() ? !tin : tin;
                                EXPECT_EQ(part.kind(),
                                          own_tin ? tev_geometry::GeometryKind::Tin : tev_geometry::GeometryKind::PointSet);
                            }
                        }
                        std::map<std::string, std::set<std::string>> written_parts;
                        for (const auto& part : row.parts) {
                            auto& columns = written_parts[part.name];
                            for (const auto& c : part.columns) columns.insert(c.name);
                        }
                        EXPECT_EQ(read_parts, written_parts);
                    }
                }
                if (variant == "Gocad") {
                    // Each part its own object: read back as the parts written,
                    // each under its name with its own columns and values (the
                    // first part's kind in the main file, another kind's in
                    // its own file beside it).
                    EXPECT_TRUE(ledger_events.empty());
                    ASSERT_TRUE(saved->main_file.has_value());
                    const auto back = read_gocad_all(dir.path(), *saved->main_file);
                    ASSERT_TRUE(back.has_value()) << back.error().full();
                    ASSERT_EQ(back->parts.size(), row.parts.size());
                    for (std::size_t k = 0; k < row.parts.size(); ++k) {
                        const auto& got = back->parts[k];
                        EXPECT_EQ(got.metadata().name, row.parts[k].name);
                        const bool own_tin = row.mixed && k > 0 ? !tin : tin;
                        EXPECT_EQ(got.kind(), own_tin ? tev_geometry::GeometryKind::Tin : tev_geometry::GeometryKind::PointSet);
                        ASSERT_EQ(got.metadata().properties.size(), row.parts[k].columns.size()) << row.parts[k].name;
                        for (std::size_t c = 0; c < row.parts[k].columns.size(); ++c) {
                            const auto& column = got.metadata().properties[c];
                            EXPECT_EQ(column.name(), row.parts[k].columns[c].name);
                            for (std::size_t i = 0; i < row.parts[k].columns[c].values.size(); ++i) {
                                const auto v = tev_geometry::value_at_checked(column.data(), i);
                                ASSERT_TRUE(v.has_value());
                                EXPECT_EQ(number_of(*v), row.parts[k].columns[c].values[i]) << column.name();
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(written, 40U);
    EXPECT_GT(warned_writes, 10U);
    EXPECT_GE(archives, 8U);
    EXPECT_GE(tiled, 10U);
    EXPECT_GT(road_warnings, 5U);
}

// The feature downloaded whole and handed to the factory's writer in
// memory (given the feature's id, as a download gives it), with a column
// ledger of its parts as the write's: the ledger once the files are closed.
asio::awaitable<tev_helper::Result<std::shared_ptr<tev_geometry::ColumnLedger>>> write_whole(
    TevApi& api, std::int64_t id, writer_options::WriterOptions options, std::filesystem::path dir) {
    ::LoadFeature2Request req;
    req.set_feature_id(id);
    auto d = co_await load_feature_stream(api, req);
    if (!d) co_return std::unexpected(std::move(d.error()));
    const ::LoadFeatureStream::Header header = (*d)->header();
    auto g = co_await (*d)->into_buffered_geometry();
    if (!g) co_return std::unexpected(std::move(g.error()));
    if (auto outcome = co_await (*d)->outcome(); !outcome) co_return std::unexpected(std::move(outcome.error()));
    boxed_writer_helper::WriterConstructionArgs args{id,           std::nullopt, std::move(options), header,
                                                     std::nullopt, std::nullopt, std::nullopt,       std::nullopt};
    auto writer = boxed_writer_helper::construct_writer(args);
    if (!writer) co_return std::unexpected(std::move(writer.error()));
    auto ledger = std::make_shared<tev_geometry::ColumnLedger>(tev_geometry::ColumnLedger::of(*g));
    tev_writers::FileWriter files(std::move(dir));
    files.set_column_ledger(ledger);
    auto out = co_await writer->write_boxed(std::move(files), std::move(*g));
    if (!out) co_return std::unexpected(std::move(out.error()));
    out->set_column_ledger(nullptr);
    if (auto closed = out->close_files(); !closed) co_return std::unexpected(std::move(closed.error()));
    co_return ledger;
}

// The column names a format cuts, replaces or holds for itself: blanks
// beside the name they become, letters outside ASCII alike once replaced,
// a name in another script, an empty name and the formats' own names (a
// point table's coordinates, a GeoPackage's feature id and geometry, a VTK
// file's colour table), as one table of columns of a point set and of a
// TIN, written by every writer of the factory: in memory (the downloaded
// feature handed to the writer whole), through the test server (streamed,
// in tiles, several features into one archive). Each output is read by
// its format's own reader: every column is read back under its own name,
// or under the name the write's one WARN says it became, or named in that
// WARN as left out; a name in the file holds the values of its own column
// only, so that no column is written over another.
TEST(PartColumns, EveryWriterKeepsEveryNameOrSaysWhatItBecame) {
    namespace wo = writer_options;
    const std::vector<std::string> names{"a b",  "a_b", "Tiefe_\u00fc", "Tiefe_\u00e4", "\u6e29\u5ea6", "",
                                         "x",    "y",   "z",            "fid",          "geom",         "colors"};
    std::vector<SeedColumn> columns;
    for (std::size_t k = 0; k < names.size(); ++k) {
        const double at = 1000.0 * static_cast<double>(k + 1);
        columns.push_back({names[k], false, {at + 1, at + 2, at + 3}});
    }
    auto classes = nlohmann::json::array();
    std::int64_t next = 79700;
    std::map<bool, std::int64_t> ids;
    char id_char = 'a';
    for (const bool tin : {false, true}) {
        auto cls = test_server::seed::feature_class(next, tin ? "Names, TINs" : "Names, points",
                                                    "FeatureType_SubdividedGeometry");
        ids[tin] = ++next;
        cls["features"] = {{{"id", next},
                            {"name", tin ? "table of TINs" : "table of points"},
                            {"geometryStream", seeded_collection(id_char, "table", tin, {{"table", columns}})}}};
        id_char = static_cast<char>(id_char + 4);
        classes.push_back(std::move(cls));
        ++next;
    }
    test_server::TestServer server({.seed = "source", .seed_json = test_server::seed::classes(classes), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << api->error().full();

    // What one write said: the names it wrote columns under (written name →
    // the column's own), the columns it left out, and the WARNs as text.
    struct Said {
        std::map<std::string, std::string> renamed;
        std::size_t renames = 0;
        std::set<std::string> left_out;
        std::string text;
    };
    const auto said_by = [](const std::vector<tev_helper::log::OwnedEvent>& events) {
        Said out;
        std::size_t ledger_events = 0;
        for (const auto& e : events) {
            out.text += e.message;
            for (const auto& f : e.fields) out.text += fmt::format(" {}={}", f.name, f.value);
            out.text += "\n";
            if (e.field("renamed") == nullptr && e.message != "Columns are left out of the file") continue;
            ++ledger_events;
            if (const auto* r = e.field("renamed")) {
                out.renamed = split_renames(*r);
                out.renames = split_names(*r).size();
            }
            if (e.message == "Columns are left out of the file") {
                if (const auto* c = e.field("columns")) out.left_out = split_names(*c);
            }
        }
        EXPECT_LE(ledger_events, 1U) << "one WARN per write\n" << out.text;
        return out;
    };
    const auto read_gocad = [&](const std::filesystem::path& dir, const std::string& file) {
        return rt.run(gocad_back(dir, file));
    };
    std::size_t checked = 0;
    std::size_t renaming = 0;
    // The files of one write against what it said.
    const auto check = [&](const std::filesystem::path& dir, const Said& said) {
        ++checked;
        if (!said.renamed.empty()) ++renaming;
        // Two columns written under one name would be one entry here.
        EXPECT_EQ(said.renamed.size(), said.renames) << said.text;
        std::set<std::string> renamed_away;
        for (const auto& [as, column] : said.renamed) renamed_away.insert(column);
        // The column a name in the file holds: the one the WARN says was
        // written under it, else the column of that name, unless the WARN
        // says that one was written under another (the name is then the
        // format's own, as a point set's colour table is).
        const auto column_of = [&](const std::string& in_file) -> std::optional<std::string> {
            if (const auto it = said.renamed.find(in_file); it != said.renamed.end()) return it->second;
            if (renamed_away.contains(in_file)) return std::nullopt;
            if (std::find(names.begin(), names.end(), in_file) == names.end()) return std::nullopt;
            return in_file;
        };
        const auto values_of = [&](const std::string& column) {
            const auto at = std::find(names.begin(), names.end(), column) - names.begin();
            const auto& v = columns[static_cast<std::size_t>(at)].values;
            return std::set<double>(v.begin(), v.end());
        };
        std::set<std::string> found;
        std::set<std::string> in_files;
        const auto read = columns_peer(dir);
        ASSERT_FALSE(read.contains("error")) << read.dump();
        for (const auto& [file, content] : read["files"].items()) {
            EXPECT_FALSE(content.contains("error")) << file << ": " << content.dump();
            const std::string ext = std::filesystem::path(file).extension().string();
            if (ext == ".ts" || ext == ".vs") {
                // Our reader is the GOCAD files' reader here.
                const auto back = read_gocad(dir, file);
                ASSERT_TRUE(back.has_value()) << file << ": " << back.error().full();
                for (const auto& part : back->parts) {
                    for (const auto& p : part.metadata().properties) {
                        in_files.insert(p.name());
                        const auto column = column_of(p.name());
                        if (!column) continue;
                        found.insert(*column);
                        const auto own = values_of(*column);
                        for (std::size_t i = 0; i < p.len(); ++i) {
                            const auto v = tev_geometry::value_at_checked(p.data(), i);
                            ASSERT_TRUE(v.has_value());
                            const auto n = number_of(*v);
                            if (n) {
                                EXPECT_TRUE(own.contains(*n)) << file << " " << p.name() << " " << *n;
                            }
                        }
                    }
                }
            }
            if (!content.contains("columns")) continue;
            for (const auto& [in_file, values] : content["columns"].items()) {
                in_files.insert(in_file);
                const auto column = column_of(in_file);
                if (!column) continue;
                found.insert(*column);
                if (!values.is_array()) continue;
                const auto own = values_of(*column);
                for (const auto& v : values) {
                    if (v.is_number()) {
                        EXPECT_TRUE(own.contains(v.get<double>())) << file << " " << in_file << " " << v;
                    }
                }
            }
        }
        for (const auto& column : names) {
            const bool in_file = found.contains(column);
            const bool named = said.left_out.contains(column);
            EXPECT_TRUE(in_file || named) << "\"" << column << "\" in " << read.dump() << "\n" << said.text;
            EXPECT_FALSE(in_file && named) << "\"" << column << "\" is written and named as left out\n" << said.text;
        }
        // A name the WARN says a column was written under is in the files.
        for (const auto& [as, column] : said.renamed) {
            EXPECT_TRUE(in_files.contains(as)) << column << " written as " << as << ": " << read.dump();
        }
    };
    // The downloaded feature handed to the writer whole, its ledger the
    // write's own.
    const auto in_memory = [&](std::int64_t id, const wo::WriterOptions& options, const std::filesystem::path& dir)
        -> tev_helper::Result<Said> {
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        tev_helper::log::set_sink(capture);
        const std::string variant(wo::variant_name(options));
        auto written = rt.run(write_whole(**api, id, options, dir));
        if (written) (*written)->warn(variant, dir.string());
        tev_helper::log::set_sink(nullptr);
        if (!written) return std::unexpected(std::move(written.error()));
        return said_by(capture->events());
    };
    const auto saved = [&](DownloadRequest r, const std::filesystem::path& dir) -> tev_helper::Result<Said> {
        r.colormaps.assign(r.feature_ids.size(), std::nullopt);
        r.output_path = dir.string();
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        tev_helper::log::set_sink(capture);
        auto got = rt.run(save_feature2(**api, std::move(r)));
        tev_helper::log::set_sink(nullptr);
        if (!got) {
            // A WARN only for a file that is written.
            for (const auto& e : capture->events()) ADD_FAILURE() << "WARN before the refusal: " << e.message;
            return std::unexpected(std::move(got.error()));
        }
        return said_by(capture->events());
    };
    // A refusal is never for a name: a writer that takes the kind takes
    // every name.
    const auto not_for_a_name = [&](const tev_helper::Error& e) {
        const std::string text = e.full();
        for (const auto& n : names) {
            if (n.size() > 1 && text.find("\"" + n + "\"") != std::string::npos) return false;
            if (n.size() > 1 && text.find("'" + n + "'") != std::string::npos) return false;
        }
        for (const std::string_view word : {"property name", "column name", "field name", "array name", "empty name"}) {
            if (text.find(word) != std::string::npos) return false;
        }
        return true;
    };
    for (const auto& options : tev3_api::testing::every_writer_of_the_factory()) {
        const std::string variant(wo::variant_name(options));
        SCOPED_TRACE(variant);
        // A road's files read back, or its refusal, which is never for a name.
        const auto judge = [&](const std::filesystem::path& dir, const tev_helper::Result<Said>& said) {
            if (said) {
                check(dir, *said);
            } else {
                EXPECT_TRUE(not_for_a_name(said.error())) << said.error().full();
            }
        };
        for (const bool tin : {false, true}) {
            SCOPED_TRACE(tin ? "TINs" : "points");
            {
                SCOPED_TRACE("in memory");
                tev_testing::TempDir dir("names-in-memory");
                judge(dir.path(), in_memory(ids[tin], options, dir.path()));
            }
            // Streamed, and (a TIN) cut in tiles.
            std::vector<std::optional<TileParameters>> tilings{std::nullopt};
            if (tin) tilings.emplace_back(TileParameters{499000.0, 5599000.0, 5000.0, 5000.0});
            for (const auto& tiling : tilings) {
                SCOPED_TRACE(tiling ? "tiled" : "streamed");
                tev_testing::TempDir dir("names-download");
                DownloadRequest r;
                r.feature_ids = {ids[tin]};
                r.writer_options = options;
                r.tiling = tiling;
                judge(dir.path(), saved(std::move(r), dir.path()));
            }
        }
        SCOPED_TRACE("archive");
        tev_testing::TempDir dir("names-archive");
        DownloadRequest r;
        r.feature_ids = {ids[false], ids[true]};
        r.writer_options = options;
        if (const auto said = saved(std::move(r), dir.path())) check(dir.path(), *said);
    }
    EXPECT_GT(checked, 60U);
    EXPECT_GT(renaming, 20U);
}

// A collection's files are named after the collection, whatever its parts
// and their order, on every road: the feature written whole in memory,
// streamed, in tiles. Two TIN parts, and a point part beside a TIN part,
// each in both orders, downloaded by the writers that write several parts
// into one file (KML, glTF, I3S, GeoJSON): the collection's own file (the
// I3S package, the GeoJSON file, the KML document) is named after the
// collection, a file of one part (a glTF mesh of its own, a KML model or
// side file, a tile) after its part; both orders give the same files. The
// writers that merge a collection into one file (SFS, SFS+, USD, legacy
// VTK, the point clouds) name it after the collection, on the roads of the
// whole feature; a collection of two kinds gives them a file a kind, the
// same files in both orders.
TEST(PartColumns, ACollectionsFilesAreNamedAfterItOnEveryRoad) {
    namespace wo = writer_options;
    const SeedPart alpha{"alpha", {{"a", false, {1, 2, 3}}}};
    const SeedPart beta{"beta", {{"b", false, {4, 5, 6}}}};
    const SeedPart wells{"wells", {{"w", false, {7, 8, 9}}}, false};
    const SeedPart shale{"shale", {{"s", false, {10, 11, 12}}}, true};
    struct Pair {
        const char* name;
        std::vector<SeedPart> parts;
        std::int64_t id = 0;  // the parts in order; id + 1 reversed
    };
    const SeedPart east{"east", {{"e", false, {13, 14, 15}}}, false};
    const SeedPart west{"west", {{"o", false, {16, 17, 18}}}, false};
    std::vector<Pair> pairs{
        {"one kind", {alpha, beta}, 79801}, {"two kinds", {wells, shale}, 79803}, {"points", {east, west}, 79805}};
    auto cls = test_server::seed::feature_class(79800, "Named collections", "FeatureType_SubdividedGeometry");
    cls["features"] = nlohmann::json::array();
    char id_char = 'k';
    for (const auto& pair : pairs) {
        for (const bool reversed : {false, true}) {
            auto parts = pair.parts;
            if (reversed) std::reverse(parts.begin(), parts.end());
            cls["features"].push_back({{"id", pair.id + (reversed ? 1 : 0)},
                                       {"name", "rocks"},
                                       {"geometryStream", seeded_collection(id_char, "rocks", true, parts)}});
            id_char = static_cast<char>(id_char + 3);
        }
    }
    test_server::TestServer server(
        {.seed = "source", .seed_json = test_server::seed::classes(nlohmann::json::array({cls})), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << api->error().full();
    const std::vector<wo::WriterOptions> writers{wo::KmlOptions{}, wo::GltfOptions{}, wo::I3sOptions{}, wo::GeoJsonOptions{}};
    const auto listed = [](const std::filesystem::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
            if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), dir).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto whole = [&](std::int64_t id, const wo::WriterOptions& options, const std::filesystem::path& dir) {
        auto got = rt.run(write_whole(**api, id, options, dir));
        return got ? tev_helper::Result<void>{} : tev_helper::Result<void>(std::unexpected(std::move(got.error())));
    };
    const auto saved = [&](std::int64_t id, const wo::WriterOptions& options, std::optional<TileParameters> tiling,
                           const std::filesystem::path& dir) {
        DownloadRequest r;
        r.feature_ids = {id};
        r.colormaps = {std::nullopt};
        r.writer_options = options;
        r.tiling = tiling;
        r.output_path = dir.string();
        auto got = rt.run(save_feature2(**api, std::move(r)));
        return got ? tev_helper::Result<void>{} : tev_helper::Result<void>(std::unexpected(std::move(got.error())));
    };
    const std::vector<wo::WriterOptions> merging{wo::SfsOptions{},     wo::SfsPlusOptions{},   wo::UsdOptions{},
                                                 wo::VtkAsciiOptions{}, wo::VtkBinOptions{},    wo::GpkgCloudOptions{},
                                                 wo::ShpCloudOptions{}};
    for (const auto& options : merging) {
        const std::string variant(wo::variant_name(options));
        SCOPED_TRACE(variant);
        const bool clouds = variant.find("Cloud") != std::string::npos;
        for (const auto& pair : pairs) {
            // The point clouds take points only, USD surfaces and lines.
            const std::string_view kind = pair.name;
            if (clouds && kind != "points") continue;
            if (variant == "Usd" && kind != "one kind") continue;
            SCOPED_TRACE(pair.name);
            for (const std::string road : {"whole", "streamed"}) {
                SCOPED_TRACE(road);
                std::vector<std::vector<std::string>> by_order;
                for (const std::int64_t id : {pair.id, pair.id + 1}) {
                    tev_testing::TempDir dir("collection-names");
                    const auto written =
                        road == "whole" ? whole(id, options, dir.path()) : saved(id, options, std::nullopt, dir.path());
                    ASSERT_TRUE(written.has_value()) << written.error().full();
                    const auto files = listed(dir.path());
                    ASSERT_FALSE(files.empty());
                    if (std::string_view(pair.name) != "two kinds") {
                        for (const auto& f : files) EXPECT_TRUE(f.starts_with("rocks")) << f;
                    }
                    by_order.push_back(files);
                }
                EXPECT_EQ(by_order[0], by_order[1]);
            }
        }
    }
    for (const auto& options : writers) {
        const std::string variant(wo::variant_name(options));
        SCOPED_TRACE(variant);
        for (const auto& pair : pairs) {
            if (std::string_view(pair.name) == "points") continue;
            SCOPED_TRACE(pair.name);
            for (const std::string road : {"whole", "streamed", "tiled"}) {
                SCOPED_TRACE(road);
                std::vector<std::vector<std::string>> by_order;
                for (const std::int64_t id : {pair.id, pair.id + 1}) {
                    tev_testing::TempDir dir("collection-names");
                    const auto written =
                        road == "whole"      ? whole(id, options, dir.path())
                        : road == "streamed" ? saved(id, options, std::nullopt, dir.path())
                                             : saved(id, options, TileParameters{499000.0, 5599000.0, 5000.0, 5000.0},
                                                     dir.path());
                    ASSERT_TRUE(written.has_value()) << written.error().full();
                    const auto files = listed(dir.path());
                    ASSERT_FALSE(files.empty());
                    for (const auto& f : files) {
                        const std::string ext = std::filesystem::path(f).extension().string();
                        // The collection's own file: the package, the
                        // GeoJSON file, the document of its placemarks.
                        const bool own = road != "tiled" && (ext == ".slpk" || ext == ".json" || ext == ".kml");
                        if (own) {
                            EXPECT_TRUE(f.starts_with("rocks")) << f;
                            continue;
                        }
                        // A file of one part (tiles of a part are its own).
                        EXPECT_TRUE(std::any_of(pair.parts.begin(), pair.parts.end(),
                                                [&](const SeedPart& p) { return f.starts_with(p.name); }))
                            << f;
                    }
                    by_order.push_back(files);
                }
                EXPECT_EQ(by_order[0], by_order[1]);
            }
        }
    }
}

// An earthquake catalogue of 4,000 events (an FDSN text file) uploaded as a
// point set and downloaded by the four GIS writers, each output read by
// OGR or as JSON. The GeoJSON features and the GeoPackage layer hold a
// point set as one feature with its attributes: every column is named in
// the WARN. The point clouds hold a point feature per event with a field
// per column: the GeoPackage under the columns' own names, the Shapefile
// under their first ten characters, each cut name named in the WARN.
TEST(PartColumns, ACatalogueKeepsItsColumnsWhereTheFormatHasAPlaceForThem) {
    namespace wo = writer_options;
    constexpr int kEvents = 4000;
    tev_testing::TempDir made("catalogue");
    {
        std::string text = "#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|MagType|"
                           "Magnitude|MagAuthor|EventLocationName|EventType\n";
        for (int k = 0; k < kEvents; ++k) {
            const int t = k * 7;
            // Every tenth event without a magnitude.
            const std::string magnitude = k % 10 == 9 ? "" : fmt::format("{:.1f}", 1.0 + (k % 50) * 0.1);
            text += fmt::format("ev{}|2021-05-01T{:02}:{:02}:{:02}Z|{:.2f}|{:.2f}|{}|us|us|c{}|id{}|ml|{}|us|place {}|"
                                "earthquake\n",
                                k, t / 3600, (t / 60) % 60, t % 60, 45.0 + (k % 100) * 0.01, 7.0 + (k / 100) * 0.01,
                                k % 30, k % 5, k, magnitude, k % 7);
        }
        made.write_file("events.txt", text);
    }
    const std::vector<std::pair<std::string, const char*>> columns{
        {"EventID", "PropertyDataTypeProto_String"},       {"Time", "PropertyDataTypeProto_Timestamp"},
        {"Author", "PropertyDataTypeProto_String"},        {"Catalog", "PropertyDataTypeProto_String"},
        {"Contributor", "PropertyDataTypeProto_String"},   {"ContributorID", "PropertyDataTypeProto_String"},
        {"MagType", "PropertyDataTypeProto_String"},       {"Magnitude", "PropertyDataTypeProto_Float64"},
        {"MagAuthor", "PropertyDataTypeProto_String"},     {"EventLocationName", "PropertyDataTypeProto_String"},
        {"EventType", "PropertyDataTypeProto_String"},
    };
    auto props = nlohmann::json::array();
    for (std::size_t k = 0; k < columns.size(); ++k) {
        props.push_back(test_server::seed::property(79801 + static_cast<std::int64_t>(k), columns[k].first,
                                                    columns[k].second));
    }
    auto classes = nlohmann::json::array();
    classes.push_back(test_server::seed::feature_class(7980, "Earthquakes", "FeatureType_PointSet", props));
    test_server::TestServer server({.seed = "source", .seed_json = test_server::seed::classes(classes), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << api->error().full();
    NewFeatureUpload up;
    up.directory = made.path().string();
    up.file_name = "events.txt";
    up.name = "events";
    up.feature_class_id = 7980;
    up.commit_id = 900;
    up.file_format = FileFormat::FDSN;
    std::int64_t id = 0;
    ASSERT_EQ(rt.run(outcome(create_feature2(up, **api), &id)), "ok");

    std::set<double> magnitudes;
    for (int k = 0; k < kEvents; ++k) {
        if (k % 10 != 9) magnitudes.insert(std::stod(fmt::format("{:.1f}", 1.0 + (k % 50) * 0.1)));
    }
    struct Case {
        const char* name;
        wo::WriterOptions options;
        // The features OGR reads; 0 for a JSON document.
        std::size_t features;
        // The columns' field names; empty where the format holds none.
        std::map<std::string, std::string> fields;
    };
    std::map<std::string, std::string> own_names;
    for (const auto& c : columns) own_names[c.first] = c.first;
    auto cut_names = own_names;
    cut_names["Contributor"] = "Contribu1";
    cut_names["ContributorID"] = "Contribu2";
    cut_names["EventLocationName"] = "EventLocat";
    const std::vector<Case> cases{
        {"GeoJSON", wo::GeoJsonOptions{}, 0, {}},
        {"GeoPackage", wo::GpkgOptions{}, 1, {}},
        {"GeoPackage point cloud", wo::GpkgCloudOptions{}, kEvents, own_names},
        {"Shapefile point cloud", wo::ShpCloudOptions{}, kEvents, cut_names},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir("catalogue-out");
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        tev_helper::log::set_sink(capture);
        DownloadRequest r;
        r.feature_ids = {id};
        r.colormaps = {std::nullopt};
        r.writer_options = c.options;
        r.output_path = dir.path().string();
        const auto saved = rt.run(save_feature2(**api, std::move(r)));
        tev_helper::log::set_sink(nullptr);
        ASSERT_TRUE(saved.has_value()) << saved.error().full();
        std::vector<tev_helper::log::OwnedEvent> ledger;
        for (const auto& e : capture->events()) {
            if (e.target == "tev_writers::ledger") ledger.push_back(e);
        }
        ASSERT_LE(ledger.size(), 1U) << "one WARN per write";
        const auto read = columns_peer(dir.path());
        ASSERT_FALSE(read.contains("error")) << read.dump();
        nlohmann::json found = nlohmann::json::object();
        for (const auto& [file, content] : read["files"].items()) {
            ASSERT_FALSE(content.contains("error")) << file << ": " << content.dump();
            if (content.contains("columns")) found.update(content["columns"]);
        }
        if (c.fields.empty()) {
            // No place for a column: each is named, none is in the file.
            ASSERT_EQ(ledger.size(), 1U);
            EXPECT_EQ(ledger[0].message, "Columns are left out of the file");
            ASSERT_NE(ledger[0].field("columns"), nullptr);
            const auto named = split_names(*ledger[0].field("columns"));
            for (const auto& [column, type] : columns) {
                EXPECT_TRUE(named.contains(column)) << column;
                EXPECT_FALSE(found.contains(column)) << column;
            }
            ASSERT_NE(ledger[0].field("why"), nullptr);
            EXPECT_NE(ledger[0].field("why")->find("attributes"), std::string::npos) << *ledger[0].field("why");
            if (c.features > 0) {
                // One feature: its name is its one value of a field.
                ASSERT_TRUE(found.contains("name")) << found.dump();
                EXPECT_EQ(found["name"].size(), c.features);
            }
            continue;
        }
        std::map<std::string, std::string> renamed;
        if (!ledger.empty()) {
            EXPECT_EQ(ledger[0].message, "Columns are written under other names");
            EXPECT_EQ(ledger[0].field("columns"), nullptr);
            if (const auto* f = ledger[0].field("renamed")) renamed = split_renames(*f);
        }
        for (const auto& [column, field] : c.fields) {
            SCOPED_TRACE(column);
            ASSERT_TRUE(found.contains(field)) << found.dump().substr(0, 2000);
            EXPECT_EQ(found[field].size(), c.features);
            if (field != column) {
                // A cut name is named with the name it has in the file.
                EXPECT_EQ(renamed[field], column);
            } else {
                EXPECT_FALSE(renamed.contains(field));
            }
        }
        EXPECT_EQ(renamed.size(), c.fields == cut_names ? 3U : 0U);
        std::set<double> read_magnitudes;
        std::size_t missing = 0;
        for (const auto& v : found[c.fields.at("Magnitude")]) {
            if (v.is_number()) {
                read_magnitudes.insert(std::stod(fmt::format("{:.1f}", v.get<double>())));
            } else {
                ++missing;
            }
        }
        EXPECT_EQ(read_magnitudes, magnitudes);
        EXPECT_EQ(missing, static_cast<std::size_t>(kEvents / 10));
        std::set<std::string> ids;
        for (const auto& v : found[c.fields.at("ContributorID")]) {
            if (v.is_string()) ids.insert(v.get<std::string>());
        }
        EXPECT_EQ(ids.size(), static_cast<std::size_t>(kEvents));
        EXPECT_TRUE(ids.contains("id3999"));
        bool seventh = false;
        for (const auto& v : found[c.fields.at("Time")]) {
            if (!v.is_string()) continue;
            // A text field holds the ISO form; GDAL gives a GeoPackage
            // DATETIME field as "2021/05/01 00:00:07+00".
            std::string t = v.get<std::string>();
            std::ranges::replace(t, '/', '-');
            std::ranges::replace(t, ' ', 'T');
            seventh = seventh || t.starts_with("2021-05-01T00:00:07");
        }
        EXPECT_TRUE(seventh) << found[c.fields.at("Time")][1].dump();
    }
}


// The file's own system meets the one the upload sends, at the data's
// centre: GDAL's netCDF grids (python3-gdal) in British grid and in UTM 32
// on ETRS89, and IFC projects with an IfcProjectedCRS, uploaded into
// classes of EPSG:25832 with a system sent. A system more than 1 km from
// the file's is refused before anything reaches the server; a nearer
// other system is stored with one WARN naming both and the distance; one
// system spelled twice (a record and its code, a PROJ text) passes in
// silence; a local frame meets a projected system with a WARN, which
// names how far the sent system places the data's centre from where the
// project's map conversion puts it (as pyproj measures it), and beyond
// 1 km the upload is refused. An upload
// that sends no system sends the file's own (the stored feature is in it,
// whatever the class's system); a system
// nothing reads (a broken WKT, an unknown code, a PROJ text PROJ does not
// take) is refused before anything reaches the server.
TEST(UploadSystems, TheFilesOwnSystemMeetsTheOneTheUploadSends) {
    constexpr std::int64_t kGrids = 7901;
    constexpr std::int64_t kSurfaces = 7902;
    constexpr std::int32_t kUtmText = 79;  // EPSG:25832 as a PROJ text, no code
    auto grids = test_server::seed::feature_class(
        kGrids, "Grids", "FeatureType_Voxet", {test_server::seed::property(kGrids * 10 + 1, "t", "PropertyDataTypeProto_Float32")});
    auto surfaces = test_server::seed::feature_class(kSurfaces, "Surfaces", "FeatureType_Tin");
    auto classes = nlohmann::json::array();
    classes.push_back(std::move(grids));
    classes.push_back(std::move(surfaces));
    auto seed = test_server::seed::classes(std::move(classes));
    seed["srs"] = nlohmann::json::array({{{"id", kUtmText},
                                          {"name", "UTM 32 as text"},
                                          {"proj_4_param", "+proj=utm +zone=32 +ellps=GRS80 +units=m +no_defs"},
                                          {"code_type", ""},
                                          {"code_name", ""}}});
    test_server::TestServer server({.seed = "source", .seed_json = seed, .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << api->error().full();

    tev_testing::TempDir dir("upload-systems");
    const auto made = tev_testing::run("/usr/bin/python3", {"-c", R"(
import sys
import numpy as np
from osgeo import gdal, osr
gdal.UseExceptions()
# t(z, y, x) over metric axes, its grid mapping GDAL's own (CF attributes
# and the WKT).
for name, code, x0, y0 in (("bng", 27700, 400000, 300000), ("utm", 25832, 500000, 5700000)):
    ds = gdal.GetDriverByName("netCDF").CreateMultiDimensional(sys.argv[1] + "/" + name + ".nc")
    root = ds.GetRootGroup()
    root.CreateAttribute("title", [], gdal.ExtendedDataType.CreateString()).Write(name)
    f64 = gdal.ExtendedDataType.Create(gdal.GDT_Float64)
    dims = []
    for axis, kind, values in (("z", "VERTICAL", [0.0, -10.0]),
                               ("y", "HORIZONTAL_Y", [y0 + 10.0 * j for j in range(3)]),
                               ("x", "HORIZONTAL_X", [x0 + 10.0 * i for i in range(4)])):
        d = root.CreateDimension(axis, kind, None, len(values))
        v = root.CreateMDArray(axis, [d], f64)
        v.Write(np.array(values))
        v.SetUnit("m")
        dims.append(d)
    t = root.CreateMDArray("t", dims, gdal.ExtendedDataType.Create(gdal.GDT_Float32))
    s = osr.SpatialReference()
    s.ImportFromEPSG(code)
    t.SetSpatialRef(s)
    t.Write(np.full((2, 3, 4), 1.5, dtype=np.float32))
    del ds
)", dir.path().string()});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    const std::string ifc_head = "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_SCHEMA(('IFC4'));\nENDSEC;\n"
                                 "DATA;\n#1=IFCPROJECT('g',$,'P','d',$,'Long',$,(#9),$);\n"
                                 "#2=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(0.,1.,0.)));\n"
                                 "#3=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,3)),$);\n"
                                 "#4=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#3));\n"
                                 "#5=IFCPRODUCTDEFINITIONSHAPE($,$,(#4));\n"
                                 "#10=IFCBUILDINGELEMENTPROXY('g10',$,'p',$,$,$,#5,$,$);\n"
                                 "#31=IFCPROJECTEDCRS('EPSG:25832',$,$,$,$,$,$);\n";
    const std::string ifc_tail = "ENDSEC;\nEND-ISO-10303-21;\n";
    dir.write_file("moved.ifc", ifc_head + "#30=IFCMAPCONVERSION(#9,#31,500000.,5700000.,0.,1.,0.,$);\n" + ifc_tail);
    dir.write_file("turned.ifc",
                   ifc_head + "#30=IFCMAPCONVERSION(#9,#31,300000.,6200000.,0.,0.8660254037844387,0.5,0.5);\n" + ifc_tail);
    dir.write_file("near.ifc", ifc_head + "#30=IFCMAPCONVERSION(#9,#31,10.,20.,0.,0.,1.,$);\n" + ifc_tail);
    dir.write_file("site_grid.ifc", ifc_head + "#30=IFCMAPCONVERSION(#9,#32,10.,20.,0.,1.,0.,$);\n"
                                               "#32=IFCPROJECTEDCRS('Site grid',$,$,$,$,$,$);\n" + ifc_tail);
    dir.write_file("identity.ifc", ifc_head + "#30=IFCMAPCONVERSION(#9,#31,0.,0.,0.,1.,0.,1.);\n" + ifc_tail);
    // Where pyproj places the data's centre (0.5, 0.5) taken in EPSG:25832
    // and where each conversion puts it, in metres apart.
    const auto measured = tev_testing::run("/usr/bin/python3", {"-c", R"py(
import math
from pyproj import Transformer
t = Transformer.from_crs("EPSG:25832", "EPSG:4978", always_xy=True)
x = y = 0.5
for e, n, turn, s in ((500000, 5700000, 0, 1), (300000, 6200000, 30, 0.5), (10, 20, 90, 1)):
    a = math.radians(turn)
    moved = (e + s * (x * math.cos(a) - y * math.sin(a)), n + s * (x * math.sin(a) + y * math.cos(a)))
    print(math.dist(t.transform(x, y, 0), t.transform(*moved, 0)))
)py"});
    ASSERT_TRUE(measured.status.success()) << measured.stderr_text;
    std::vector<double> apart;
    {
        std::istringstream in(measured.stdout_text);
        for (double d = 0; in >> d;) apart.push_back(d);
    }
    ASSERT_EQ(apart.size(), 3U) << measured.stdout_text;

    const auto by_id = [](std::int32_t id) { return srs_api::SrsRequest{srs_api::DbId{id}, {}}; };
    const auto by_code = [](const char* code) {
        return srs_api::SrsRequest{srs_api::RequestSrsParam{srs_api::SrsParamType::Epsg, code}, {}};
    };
    struct Row {
        const char* what;
        const char* file;
        FileFormat format;
        std::int64_t klass;
        std::optional<srs_api::SrsRequest> sent;
        std::string refused;               // the refusal's text, "" where stored
        std::vector<std::string> warned;   // texts of the one WARN, none for silence
        std::string stored_in;             // the stored feature's system names this, where given
        // The metres the refusal or the WARN names before " m from where
        // the map conversion puts it", within a metre, where given.
        std::optional<double> apart;
    };
    const auto by_text = [](srs_api::SrsParamType type, const char* text) {
        return srs_api::SrsRequest{srs_api::RequestSrsParam{type, text}, {}};
    };
    const std::vector<Row> rows = {
        {"British grid sent as the class's UTM 32", "bng.nc", FileFormat::NETCDF, kGrids, by_id(1),
         "bng.nc names its system EPSG:27700; the upload sends SRS 1 \"ETRS89 / UTM zone 32N\" (EPSG:25832), which "
         "places the data's centre (400015, 300010)",
         {}},
        {"British grid sent as an EPSG code", "bng.nc", FileFormat::NETCDF, kGrids, by_code("25832"),
         "refused (more than 1 km apart)", {}},
        {"UTM 32 sent as its stored record", "utm.nc", FileFormat::NETCDF, kGrids, by_id(1), "", {}},
        {"UTM 32 sent as its code", "utm.nc", FileFormat::NETCDF, kGrids, by_code("25832"), "", {}},
        {"UTM 32 sent as a PROJ text record", "utm.nc", FileFormat::NETCDF, kGrids, by_id(kUtmText), "", {}},
        {"UTM 32 on ETRS89 sent as UTM 32 on WGS 84", "utm.nc", FileFormat::NETCDF, kGrids, by_code("32632"), "",
         {"utm.nc names its system EPSG:25832; the upload sends EPSG:32632, 0.00 m apart at the data's centre "
          "(500015, 5700010)"}},
        {"an IFC project whose map conversion is not applied", "moved.ifc", FileFormat::IFC, kSurfaces, by_id(1),
         "moved.ifc is in the project's local frame: IfcMapConversion 30 to EPSG:25832 is not applied; the upload "
         "sends SRS 1 \"ETRS89 / UTM zone 32N\" (EPSG:25832), which places the data's centre (0.5, 0.5) ",
         {}, "", apart[0]},
        {"an IFC project of a turned and scaled map conversion", "turned.ifc", FileFormat::IFC, kSurfaces,
         by_code("25832"), "m from where the map conversion puts it: refused (more than 1 km apart)", {}, "", apart[1]},
        {"an IFC project whose map conversion moves it 22 m", "near.ifc", FileFormat::IFC, kSurfaces, by_id(1), "",
         {"near.ifc is in the project's local frame: IfcMapConversion 30 to EPSG:25832 is not applied; the upload "
          "sends SRS 1 \"ETRS89 / UTM zone 32N\" (EPSG:25832), which its coordinates are not in: it places the "
          "data's centre (0.5, 0.5) "},
         "", apart[2]},
        // A conversion into a system no code names: where it puts the
        // data is not known, so there is no distance to name.
        {"an IFC project converted into a site grid", "site_grid.ifc", FileFormat::IFC, kSurfaces, by_id(1), "",
         {"site_grid.ifc is in the project's local frame: IfcMapConversion 30 to Site grid is not applied; the upload "
          "sends SRS 1 \"ETRS89 / UTM zone 32N\" (EPSG:25832), which its coordinates are not in"}},
        {"an IFC project of an identity map conversion", "identity.ifc", FileFormat::IFC, kSurfaces, by_id(1), "", {}},
        // A surface is placed by its first points, once its part is open:
        // the upload waits for them to pass before it makes its commit or
        // sends anything.
        {"an IFC project in UTM 32 sent as British grid", "identity.ifc", FileFormat::IFC, kSurfaces, by_code("27700"),
         "identity.ifc names its system EPSG:25832; the upload sends EPSG:27700, which places the data's centre (0.5, "
         "0.5)",
         {}},
        // None sent: the file's own system is sent.
        {"UTM 32 with no system sent", "utm.nc", FileFormat::NETCDF, kGrids, std::nullopt, "", {}, "25832"},
        {"British grid with no system sent into a UTM class", "bng.nc", FileFormat::NETCDF, kGrids, std::nullopt, "",
         {}, "27700"},
        // A system nothing reads is refused before the stream opens.
        {"a broken WKT", "utm.nc", FileFormat::NETCDF, kGrids, by_text(srs_api::SrsParamType::Wkt, "PROJCS[nonsense"),
         "The upload's SRS \"PROJCS[nonsense\" cannot be read: refused", {}},
        {"an unknown EPSG code", "utm.nc", FileFormat::NETCDF, kGrids, by_code("9999999"),
         "The upload's SRS \"9999999\" cannot be read (", {}},
        {"an unreadable PROJ text", "utm.nc", FileFormat::NETCDF, kGrids,
         by_text(srs_api::SrsParamType::Proj4, "+proj=nonsense +what"),
         "The upload's SRS \"+proj=nonsense +what\" cannot be read (", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        NewFeatureUpload up;
        up.directory = dir.path().string();
        up.file_name = row.file;
        up.name = row.what;
        up.feature_class_id = row.klass;
        up.file_format = row.format;
        up.srs = row.sent;
        server.clear_journal();
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        auto previous = tev_helper::log::set_sink(capture);
        std::int64_t id = 0;
        const auto got = rt.run(outcome(create_feature2(up, **api), &id));
        tev_helper::log::set_sink(previous);
        std::vector<std::string> systems;
        for (const auto& line : capture->lines(tev_helper::log::Level::Warn)) {
            if (line.find("the upload sends") != std::string::npos) systems.push_back(line);
        }
        // The distance a refusal or WARN names, against pyproj's.
        const auto check_apart = [&](const std::string& text) {
            if (!row.apart) return;
            const auto at = text.find(" m from where the map conversion puts it");
            ASSERT_NE(at, std::string::npos) << text;
            const auto start = text.rfind(' ', at - 1);
            EXPECT_NEAR(std::stod(text.substr(start + 1, at - start - 1)), *row.apart, 1.0) << text;
        };
        if (!row.refused.empty()) {
            EXPECT_NE(got.find(row.refused), std::string::npos) << got;
            check_apart(got);
            // Nothing reached the server: no commit, no upload call.
            for (const char* m : {"/TevStableCommitsApi/CreateCommit", "/TevFeatureApi/create_feature2"}) {
                EXPECT_EQ(server.journal(m).size(), 0U) << m;
            }
            EXPECT_TRUE(systems.empty()) << systems.front();
            continue;
        }
        ASSERT_EQ(got, "ok");
        auto stored = rt.run(test_server::client::load_feature(**api, id));
        ASSERT_TRUE(*stored) << stored->error().full();
        if (!row.stored_in.empty()) {
            ASSERT_FALSE((*stored)->empty());
            const auto& header = (*stored)->front().header();
            EXPECT_TRUE(header.has_srs());
            EXPECT_NE(header.srs().ShortDebugString().find(row.stored_in), std::string::npos)
                << header.srs().ShortDebugString();
        }
        if (row.warned.empty()) {
            EXPECT_TRUE(systems.empty()) << systems.front();
            continue;
        }
        ASSERT_EQ(systems.size(), 1U) << fmt::format("{}", fmt::join(systems, "\n"));
        for (const auto& text : row.warned) EXPECT_NE(systems[0].find(text), std::string::npos) << systems[0];
        check_apart(systems[0]);
        if (!row.apart) {
            EXPECT_EQ(systems[0].find(" m from where"), std::string::npos) << systems[0];
        }
    }

    // An update meets the same rule: British-grid numbers do not replace a
    // UTM grid's under the class's UTM system, and nothing is sent.
    NewFeatureUpload first;
    first.directory = dir.path().string();
    first.file_name = "utm.nc";
    first.name = "to be updated";
    first.feature_class_id = kGrids;
    first.file_format = FileFormat::NETCDF;
    first.srs = by_id(1);
    std::int64_t id = 0;
    ASSERT_EQ(rt.run(outcome(create_feature2(first, **api), &id)), "ok");
    ExistingFeatureUpdate ed;
    ed.directory = dir.path().string();
    ed.file_name = "bng.nc";
    ed.lock = rt.run(take_lock(**api, id));
    ed.feature_id = id;
    ed.file_format = FileFormat::NETCDF;
    ed.srs = by_id(1);
    server.clear_journal();
    const auto updated = rt.run(outcome(update_feature2(ed, **api)));
    EXPECT_NE(updated.find("bng.nc names its system EPSG:27700"), std::string::npos) << updated;
    EXPECT_NE(updated.find("refused (more than 1 km apart)"), std::string::npos) << updated;
    EXPECT_EQ(server.journal("/TevFeatureApi/update_feature2").size(), 0U);
    EXPECT_EQ(server.journal("/TevStableCommitsApi/CreateCommit").size(), 0U);
}


// A feature stored under a record whose code is EPSG:31467 but whose PROJ
// text is Gauss-Krueger zone 3 on Bessel's ellipsoid without the datum
// shift (some 150 m off), the record not preferring its authority
// definition: every writer that writes or places by the record names it
// in exactly one WARN, with both definitions and the distance, whether it
// transforms (KML, GeoJSON, 3D Tiles) or writes the record's system or the
// positions as they are; one that refuses the TIN (GeoTIFF, the point
// clouds) does not.
TEST(DownloadSystems, EveryWriterThatUsesAContradictoryRecordNamesItOnce) {
    namespace wo = writer_options;
    constexpr std::int64_t kSurfaces = 7903;
    constexpr std::int32_t kContradictory = 31;
    const std::string text = "+proj=tmerc +lat_0=0 +lon_0=9 +k=1 +x_0=3500000 +y_0=0 +ellps=bessel +units=m +no_defs";
    auto surfaces = test_server::seed::feature_class(kSurfaces, "Surfaces in Gauss-Krueger", "FeatureType_Tin");
    surfaces["srsId"] = kContradictory;
    auto classes = nlohmann::json::array();
    classes.push_back(std::move(surfaces));
    auto seed = test_server::seed::classes(std::move(classes));
    seed["srs"] = nlohmann::json::array({{{"id", kContradictory},
                                          {"name", "DHDN zone 3 without its shift"},
                                          {"proj_4_param", text},
                                          {"code_type", "EPSG"},
                                          {"code_name", "31467"}}});
    test_server::TestServer server({.seed = "source", .seed_json = seed, .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << api->error().full();
    tev_testing::TempDir dir("download-systems");
    dir.write_file("triangle.ts", "GOCAD TSurf 1\nHEADER {\nname:triangle\n}\nTFACE\nVRTX 1 3500000 5600000 0\n"
                                  "VRTX 2 3500100 5600000 0\nVRTX 3 3500000 5600100 0\nTRGL 1 2 3\nEND\n");
    NewFeatureUpload up;
    up.directory = dir.path().string();
    up.file_name = "triangle.ts";
    up.name = "triangle";
    up.feature_class_id = kSurfaces;
    up.file_format = FileFormat::GOCAD;
    up.srs = srs_api::SrsRequest{srs_api::DbId{kContradictory}, {}};
    std::int64_t id = 0;
    ASSERT_EQ(rt.run(outcome(create_feature2(up, **api), &id)), "ok");
    const std::vector<std::pair<const char*, wo::WriterOptions>> writers = {
        {"shapefile", wo::ShpOptions{}}, {"geopackage", wo::GpkgOptions{}}, {"resqml", wo::ResqmlOptions{}},
        {"ifc", wo::IfcOptions{}},       {"dxf", wo::DxfOptions{}},         {"usd", wo::UsdOptions{}},
        {"sfs", wo::SfsOptions{}},       {"kml", wo::KmlOptions{}},         {"geojson", wo::GeoJsonOptions{}},
        {"3d tiles", wo::Tiles3dOptions{}},
    };
    int n = 0;
    for (const auto& [label, options] : writers) {
        SCOPED_TRACE(label);
        DownloadRequest r;
        r.feature_ids = {id};
        r.colormaps = {std::nullopt};
        r.writer_options = options;
        const auto out = dir.path() / fmt::format("out_{}", n++);
        std::filesystem::create_directories(out);
        r.output_path = out.string();
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        auto previous = tev_helper::log::set_sink(capture);
        auto saved = rt.run(save_feature2(**api, std::move(r)));
        tev_helper::log::set_sink(previous);
        ASSERT_TRUE(saved) << saved.error().full();
        std::vector<std::string> named;
        for (const auto& line : capture->lines(tev_helper::log::Level::Warn)) {
            if (line.find("its code EPSG:31467") != std::string::npos) named.push_back(line);
        }
        ASSERT_EQ(named.size(), 1U) << fmt::format("{}", fmt::join(named, "\n"));
        EXPECT_NE(named[0].find("SRS 31 \"DHDN zone 3 without its shift\" places ("), std::string::npos) << named[0];
        EXPECT_NE(named[0].find("puts it with its PROJ text \"" + text + "\""), std::string::npos) << named[0];
    }
    // A writer that refuses the kind says nothing of the record first.
    const std::vector<std::pair<const char*, wo::WriterOptions>> refusing = {
        {"geotiff", wo::GeoTiffOptions{}},
        {"geopackage point cloud", wo::GpkgCloudOptions{}},
        {"shapefile point cloud", wo::ShpCloudOptions{}},
    };
    for (const auto& [label, options] : refusing) {
        SCOPED_TRACE(label);
        DownloadRequest r;
        r.feature_ids = {id};
        r.colormaps = {std::nullopt};
        r.writer_options = options;
        const auto out = dir.path() / fmt::format("out_{}", n++);
        std::filesystem::create_directories(out);
        r.output_path = out.string();
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        auto previous = tev_helper::log::set_sink(capture);
        auto saved = rt.run(save_feature2(**api, std::move(r)));
        tev_helper::log::set_sink(previous);
        EXPECT_FALSE(saved) << "a TIN is written";
        for (const auto& line : capture->lines(tev_helper::log::Level::Warn)) {
            EXPECT_EQ(line.find("its code EPSG:31467"), std::string::npos) << line;
        }
    }
}

// A TIN uploaded under records whose PROJ texts carry datum shifts and
// downloaded from the test server as a Shapefile: ogr2ogr takes the file
// to longitude and latitude from its .prj and its first vertex lands
// within 1 m of where pyproj places it by the record (its EPSG code, or
// the text of a record of no code), or the download's one WARN says the
// .prj cannot hold the shift and names, to a metre, how far ogr2ogr's
// placement lies from the text's.
TEST(DownloadSystems, AShapefileIsPlacedByOtherProgramsWhereItsRecordPlacesIt) {
    namespace wo = writer_options;
    constexpr std::int64_t kSurfaces = 7904;
    struct Record {
        std::int32_t id;
        const char* name;
        const char* code;  // "" for none
        std::string text;
        std::string reference;  // pyproj's system
        double x, y;            // the first vertex
        bool warned;
    };
    const std::string custom = "+proj=tmerc +lat_0=0 +lon_0=10 +k=1 +x_0=500000 +y_0=0 +ellps=bessel "
                               "+towgs84=598.1,73.7,418.2,0.202,0.045,-2.455,6.7 +units=m +no_defs";
    const std::vector<Record> records = {
        {41, "DHDN / 3-degree Gauss-Kruger zone 3", "31467",
         "+proj=tmerc +lat_0=0 +lon_0=9 +k=1 +x_0=3500000 +y_0=0 +ellps=bessel "
         "+towgs84=598.1,73.7,418.2,0.202,0.045,-2.455,6.7 +units=m +no_defs",
         "EPSG:31467", 3510000, 5600000, false},
        {42, "OSGB36 / British National Grid", "27700",
         "+proj=tmerc +lat_0=49 +lon_0=-2 +k=0.9996012717 +x_0=400000 +y_0=-100000 +ellps=airy "
         "+towgs84=446.448,-125.157,542.06,0.15,0.247,0.842,-20.489 +units=m +no_defs",
         "EPSG:27700", 400000, 300000, false},
        {43, "custom Bessel", "", custom, custom, 510000, 5600000, true},
    };
    auto surfaces = test_server::seed::feature_class(kSurfaces, "Surfaces", "FeatureType_Tin");
    auto classes = nlohmann::json::array();
    classes.push_back(std::move(surfaces));
    auto seed = test_server::seed::classes(std::move(classes));
    seed["srs"] = nlohmann::json::array();
    for (const auto& r : records) {
        seed["srs"].push_back({{"id", r.id},
                               {"name", r.name},
                               {"proj_4_param", r.text},
                               {"code_type", *r.code != '\0' ? "EPSG" : ""},
                               {"code_name", r.code}});
    }
    test_server::TestServer server({.seed = "source", .seed_json = seed, .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << api->error().full();
    tev_testing::TempDir dir("shapefile-systems");
    nlohmann::json manifest = nlohmann::json::array();
    std::vector<std::pair<const Record*, std::string>> told;  // the WARN, "" for none
    int n = 0;
    for (const auto& r : records) {
        SCOPED_TRACE(r.name);
        const std::string file = fmt::format("triangle_{}.ts", r.id);
        dir.write_file(file, fmt::format("GOCAD TSurf 1\nHEADER {{\nname:triangle\n}}\nTFACE\nVRTX 1 {0} {1} 0\n"
                                         "VRTX 2 {2} {1} 5\nVRTX 3 {0} {3} 10\nTRGL 1 2 3\nEND\n",
                                         r.x, r.y, r.x + 100, r.y + 100));
        NewFeatureUpload up;
        up.directory = dir.path().string();
        up.file_name = file;
        up.name = r.name;
        up.feature_class_id = kSurfaces;
        up.file_format = FileFormat::GOCAD;
        up.srs = srs_api::SrsRequest{srs_api::DbId{r.id}, {}};
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(outcome(create_feature2(up, **api), &id)), "ok");
        DownloadRequest request;
        request.feature_ids = {id};
        request.colormaps = {std::nullopt};
        request.writer_options = wo::ShpOptions{};
        const auto out = dir.path() / fmt::format("out_{}", n++);
        std::filesystem::create_directories(out);
        request.output_path = out.string();
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        auto previous = tev_helper::log::set_sink(capture);
        auto saved = rt.run(save_feature2(**api, std::move(request)));
        tev_helper::log::set_sink(previous);
        ASSERT_TRUE(saved) << saved.error().full();
        std::vector<std::string> said;
        for (const auto& line : capture->lines(tev_helper::log::Level::Warn)) {
            if (line.find("cannot hold the datum shift") != std::string::npos) said.push_back(line);
        }
        ASSERT_EQ(said.size(), r.warned ? 1U : 0U) << fmt::format("{}", fmt::join(said, "\n"));
        std::vector<std::filesystem::path> shapes;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
            if (entry.path().extension() == ".shp") shapes.push_back(entry.path());
        }
        ASSERT_EQ(shapes.size(), 1U);
        manifest.push_back({{"path", shapes[0].string()}, {"system", r.reference}, {"x", r.x}, {"y", r.y}});
        told.emplace_back(&r, said.empty() ? std::string() : said[0]);
    }
    const auto manifest_path = dir.path() / "manifest.json";
    dir.write_file("manifest.json", manifest.dump());
    const auto placed = tev_testing::run(
        "/usr/bin/python3",
        {tev_testing::source_file("tev-writers/gdal_based/tests/prj_peer.py").string(), manifest_path.string()});
    ASSERT_TRUE(placed.status.success()) << placed.stderr_text;
    const auto results = nlohmann::json::parse(placed.stdout_text);
    ASSERT_EQ(results.size(), told.size());
    for (std::size_t k = 0; k < told.size(); ++k) {
        const auto& [r, warning] = told[k];
        SCOPED_TRACE(r->name);
        ASSERT_FALSE(results[k].contains("error")) << results[k]["error"].get<std::string>();
        const double distance = results[k]["distance"].get<double>();
        if (warning.empty()) {
            EXPECT_LT(distance, 1.0);
            continue;
        }
        const auto at = warning.find(" m from where the text puts them");
        ASSERT_NE(at, std::string::npos) << warning;
        const auto start = warning.rfind(' ', at - 1) + 1;
        EXPECT_NEAR(std::stod(warning.substr(start, at - start)), distance, 1.0) << warning;
        EXPECT_GT(distance, 1.0);
    }
}

} // namespace
} // namespace tev3_api::feature_api
