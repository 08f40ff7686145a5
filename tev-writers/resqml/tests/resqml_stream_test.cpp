// The RESQML writer fed by the download: a catalogue and a surface streamed
// into the test storage server (started per test) by their readers,
// downloaded and written while they arrive, give the package that the
// downloaded feature written from memory gives.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "test_server/session.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/netcdf/upload.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"
#include "tev_writers/netcdf.hpp"
#include <nlohmann/json.hpp>
#include <cstdio>
#include "tev_parsers/fdsn/upload.hpp"
#include "tev_parsers/surpac/upload.hpp"
#include "tev_testing/temp_dir.hpp"
#include "../../tests/catalogue_upload.hpp"
#include "tev_parsers/resqml/headers.hpp"
#include "tev_parsers/resqml/parser.hpp"
#include "tev_testing/run.hpp"
#include "tev_network/writer_downloads/resqml.hpp"
#include "tev3_api/feature_api/boxed_parser_helper.hpp"
#include "tev_network/sending_geometry/form_parser.hpp"
#include "tev_parsers/resqml/upload.hpp"
#include "tev_parsers/vtk/upload.hpp"
#include "tev_testing/real_data.hpp"
#include "check_package.hpp"
#include "tev3_api/feature_api/save_feature.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_helper/output_file.hpp"
#include <chrono>
#include <cstdlib>
#include <future>

namespace tev_writers::resqml {
namespace {

using test_server::client::connect;
using test_server::client::open_channel;
using test_server::client::Runtime;
namespace sg = tev_network::sending_geometry;
using tev_geometry::PropertyType;

using tev_writers::testing::kEventClass;
using tev_writers::testing::kTinClass;

// The feature written while it downloads, or assembled first.
asio::awaitable<std::string> download_and_write(tev3_api::TevApi& api, std::int64_t id, std::filesystem::path out,
                                                bool streamed) {
    auto dl = co_await test_server::client::open_narrow_download(api, id);
    if (!dl) co_return dl.error().full();
    ResqmlWriter writer;
    tev_helper::Result<FileWriter> files = tev_helper::fail("none");
    if (streamed) {
        files = co_await write_download(writer, FileWriter(out), **dl);
    } else {
        auto g = co_await (*dl)->into_buffered_geometry();
        if (!g) co_return g.error().full();
        files = co_await writer.write(FileWriter(out), std::move(*g));
    }
    if (!files) co_return files.error().full();
    if (files->open_count() != 0) co_return "left open";
    co_return "ok";
}

// Every representation read back by our reader, as text: kind, points,
// primitives, columns.
std::string read_back(const std::filesystem::path& dir) {
    std::string epc;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
        if (e.path().extension() == ".epc") epc = e.path().filename().string();
    }
    std::sort(names.begin(), names.end());
    std::string out = fmt::format("{}", fmt::join(names, " "));
    auto headers = tev_parsers::resqml::read_resqml_headers(dir, epc, tev_parsers::ReaderGeometryKind::Undefined);
    if (!headers) return headers.error().full();
    for (const auto& h : *headers) {
        tev_parsers::resqml::ResqmlParser parser({false, *tev_helper::parse_uuid(*h.optional_text)});
        auto g = tev_testing::run(parser.parse(dir, epc, tev_parsers::MemorySink{}));
        if (!g) return g.error().full();
        for (const auto& part : g->parts) {
            out += fmt::format("\n{} {}", part.metadata().name, static_cast<int>(part.kind()));
            std::visit(
                [&](const auto& payload) {
                    using T = std::decay_t<decltype(payload)>;
                    if constexpr (std::is_same_v<T, tev_geometry::BufferedPointSet>) {
                        for (const auto& p : payload.points) out += fmt::format(" ({} {} {})", p.x, p.y, p.z);
                    } else if constexpr (std::is_same_v<T, tev_geometry::TinMesh>) {
                        for (const auto& p : payload.points.span()) out += fmt::format(" ({} {} {})", p.x, p.y, p.z);
                        for (const auto& t : payload.primitives.span()) {
                            out += fmt::format(" [{} {} {}]", t.vertices[0], t.vertices[1], t.vertices[2]);
                        }
                    }
                },
                part.variant());
            for (const auto& p : part.metadata().properties) {
                out += fmt::format("\n  {}:", p.name());
                for (std::size_t i = 0; i < p.len(); ++i) {
                    out += " " + std::visit(
                                     [](const auto& v) -> std::string {
                                         using V = typename std::decay_t<decltype(v)>::value_type;
                                         if (!v) return "-";
                                         if constexpr (std::is_arithmetic_v<V> || std::is_same_v<V, std::string>) {
                                             return fmt::format("{}", *v);
                                         } else {
                                             return "?";
                                         }
                                     },
                                     tev_geometry::value_at(p, i).value);
                }
            }
        }
    }
    return out;
}

TEST(ResqmlStreamedWriter, DownloadWritesThePackageOfTheFeatureInMemory) {
    test_server::TestServer server({.seed = "source", .seed_json = tev_writers::testing::catalogue_seed(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    tev_testing::TempDir in("resqml-stream");
    std::string events = "#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|MagType|"
                         "Magnitude|MagAuthor|EventLocationName\n";
    for (int i = 0; i < 3000; ++i) {
        events += fmt::format("{}|2021-05-01T00:00:00Z|{}|{}|{}|a|b|c|d|ML|{}|m|{}\n", i % 11 == 0 ? "" : fmt::format("ev{}", i % 13),
                              50 + i * 1e-3, 10 - i * 1e-3, i * 0.01, i % 7 == 0 ? "" : fmt::format("{}", i * 0.1),
                              i % 5 == 0 ? "Ort <Zentrum> & \"Mitte\"" : "\xC3\xBC");
    }
    in.write_file("events.txt", events);
    in.write_file("porous.ts", tev_writers::testing::porous_tsurf(3000));

    struct Case {
        tev_writers::testing::PointForm form;
        std::int64_t klass;
        const char* file;
    };
    const Case cases[] = {{&tev_parsers::fdsn::upload, kEventClass, "events.txt"}, {&tev_parsers::surpac::upload, kTinClass, "porous.ts"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(tev_writers::testing::upload_catalogue_file(**api, c.form, c.klass, in.path(), c.file, &id)), "ok");
        tev_testing::TempDir memory("resqml-stream");
        tev_testing::TempDir streamed("resqml-stream");
        ASSERT_EQ(rt.run(download_and_write(**api, id, memory.path(), false)), "ok");
        ASSERT_EQ(rt.run(download_and_write(**api, id, streamed.path(), true)), "ok");
        const auto expected = read_back(memory.path());
        EXPECT_EQ(read_back(streamed.path()), expected);
        EXPECT_GT(expected.size(), 3000U * 10) << expected.substr(0, 500);
    }
}

// Every entry under `dir`, hidden names and folders too.
std::vector<std::string> entries_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        out.push_back(std::filesystem::relative(it->path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The bytes the spool holds of a feature as the download spools it: the
// points and triangles as they lie in memory, every column in its spooled
// form (values of 8 bytes, integers and booleans with a presence byte,
// texts with a presence byte and a length).
std::uint64_t spooled_bytes(const tev_geometry::BufferedGeometry& g) {
    const auto* tin = g.get_if<tev_geometry::GeometryKind::Tin>();
    if (tin == nullptr) return 0;
    std::uint64_t bytes = tin->points.span().size() * sizeof(tev_geometry::Point) +
                          tin->primitives.span().size() * sizeof(tev_geometry::Triangle);
    for (const auto& p : g.metadata().properties) {
        const std::uint64_t n = p.len();
        switch (p.type()) {
        case PropertyType::Float64: bytes += 8 * n; break;
        case PropertyType::Float32: bytes += 4 * n; break;
        case PropertyType::Integer:
        case PropertyType::Bool: bytes += 9 * n; break;
        default: ADD_FAILURE() << "no spooled size for column " << p.name(); break;
        }
    }
    return bytes;
}

// The spool of a download is scratch of the write on the output's disk: a
// folder of the output-file set, its files counted against the write's
// output room as they are written, and removed by the ledger whatever ends
// the write. The surface (3000 vertices, a Float64 column) written while it
// downloads meters the bytes its in-memory write meters (the same package)
// and the spool's besides, each byte once. Through the save road (the
// wrapper's ledger and limit), a limit of that figure writes the package;
// one byte less is refused by the meter's count, and a stream cut while the
// spool holds its first array leaves nothing: no file, no spool folder,
// nothing in the system's temporary folder.
TEST(ResqmlStreamedWriter, TheSpoolCountsAgainstTheOutputRoomAndGoesWithAFailedWrite) {
    test_server::TestServer server({.seed = "source", .seed_json = tev_writers::testing::catalogue_seed(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    tev_testing::TempDir in("resqml-stream");
    in.write_file("porous.ts", tev_writers::testing::porous_tsurf(3000));
    std::int64_t id = 0;
    ASSERT_EQ(rt.run(tev_writers::testing::upload_catalogue_file(**api, &tev_parsers::surpac::upload, kTinClass, in.path(),
                                                                 "porous.ts", &id)),
              "ok");

    // The bytes one write meters within `room`, and its error ("" for none);
    // the spool's figure from the downloaded feature.
    std::uint64_t spool = 0;
    const auto fixed_identities = [](std::uint64_t first) {
        const auto counter = std::make_shared<std::uint64_t>(first);
        set_identity_source(
            {[counter]() { return tev_helper::parse_uuid(fmt::format("00000000-0000-4000-8000-{:012x}", ++*counter)); },
             []() { return std::int64_t{86400 + 3723}; }});
    };
    const auto metered = [&](bool streamed, std::uint64_t room) {
        tev_testing::TempDir dir("resqml-stream");
        FileWriter files(dir.path());
        const auto meter = std::make_shared<tev_writers::file_writer::OutputMeter>("porous", room);
        files.ledger()->set_meter(meter);
        // The same identities and clock for both writes, so that their
        // packages are the same bytes: the streamed write draws one
        // identity more first, its spool folder's.
        fixed_identities(streamed ? 0 : 1);
        const std::string error = rt.run([](tev3_api::TevApi& api, std::int64_t id, FileWriter files, bool streamed,
                                            std::uint64_t* spool) -> asio::awaitable<std::string> {
            auto dl = co_await test_server::client::open_narrow_download(api, id);
            if (!dl) co_return dl.error().full();
            const ResqmlWriter writer;
            tev_helper::Result<FileWriter> done = tev_helper::fail("not written");
            if (streamed) {
                done = co_await write_download(writer, std::move(files), **dl);
            } else {
                auto g = co_await (*dl)->into_buffered_geometry();
                if (!g) co_return g.error().full();
                // The stored surface is a collection of one part, which the
                // download writes as itself: so is it written here.
                if (auto* c = g->get_if<tev_geometry::GeometryKind::SubdividedGeometry>(); c != nullptr && c->parts.size() == 1) {
                    tev_geometry::BufferedGeometry part = std::move(c->parts[0]);
                    *g = std::move(part);
                }
                *spool = spooled_bytes(*g);
                done = co_await writer.write(std::move(files), std::move(*g));
            }
            co_return done ? std::string() : done.error().full();
        }(**api, id, std::move(files), streamed, &spool));
        set_identity_source({});
        return std::pair{meter->used(), error};
    };
    constexpr std::uint64_t kRoom = std::uint64_t{1} << 40;
    const auto [memory, memory_error] = metered(false, kRoom);
    ASSERT_EQ(memory_error, "");
    const auto [streamed, streamed_error] = metered(true, kRoom);
    ASSERT_EQ(streamed_error, "");
    // 3000 points, 2998 triangles and the one Float64 column.
    EXPECT_EQ(spool, 3000U * sizeof(tev_geometry::Point) + 2998U * sizeof(tev_geometry::Triangle) + 3000U * 8);
    EXPECT_EQ(streamed, memory + spool);

    const auto save = [&](const std::filesystem::path& dir) {
        tev3_api::feature_api::DownloadRequest request;
        request.feature_ids = {id};
        request.colormaps = {std::nullopt};
        request.writer_options = tev3_api::feature_api::writer_options::ResqmlOptions{};
        request.output_path = dir.string();
        // The streamed write's identities: its package is the measured one.
        fixed_identities(0);
        auto saved = rt.run(tev3_api::feature_api::save_feature2(**api, std::move(request)));
        set_identity_source({});
        return saved ? std::string("written") : saved.error().full();
    };
    // Nothing a write makes goes to the system's temporary folder either.
    tev_testing::TempDir fits("resqml-stream"), short_room("resqml-stream"), cut("resqml-stream");
    tev_testing::TempDir temp("resqml-stream-temp");
    const char* old_tmp = std::getenv("TMPDIR");
    const std::string kept = old_tmp != nullptr ? old_tmp : "";
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    {
        const auto& dir = fits;
        tev_writers::writer_helper::set_output_limit(streamed);
        const std::string got = save(dir.path());
        tev_writers::writer_helper::set_output_limit(std::nullopt);
        EXPECT_EQ(got, "written");
        std::vector<std::string> files;
        for (const auto& e : entries_in(dir.path())) {
            EXPECT_NE(e.front(), '.') << "scratch left: " << e;
            files.push_back(std::filesystem::path(e).extension().string());
        }
        EXPECT_EQ(files, (std::vector<std::string>{".epc", ".h5"}));
    }
    {
        const auto& dir = short_room;
        tev_writers::writer_helper::set_output_limit(streamed - 1);
        const std::string got = save(dir.path());
        tev_writers::writer_helper::set_output_limit(std::nullopt);
        EXPECT_NE(got.find(fmt::format(": more than {} bytes would be written", streamed - 1)), std::string::npos)
            << got;
        EXPECT_EQ(entries_in(dir.path()), std::vector<std::string>{}) << got;
    }
    {
        // The server holds the stream after the header and the points (the
        // spool folder and its first file exist then), then cuts it.
        const auto& dir = cut;
        server.add_fault({{"method", "/TevFeatureApi/load_feature2"},
                          {"stall_ms", 30000},
                          {"after_messages", 2},
                          {"code", 14},
                          {"message", "cut in the middle"}});
        auto saved = std::async(std::launch::async, [&] { return save(dir.path()); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool spooling = false;
        while (!spooling && std::chrono::steady_clock::now() < deadline &&
               saved.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            if (server.control("stalled").at("count") != 1) continue;
            for (const auto& e : entries_in(dir.path())) spooling = spooling || e.starts_with(".resqml-spool-");
        }
        server.control("release");
        const std::string got = saved.get();
        server.clear_faults();
        EXPECT_TRUE(spooling) << "no spool folder while the stream held: " << got;
        EXPECT_NE(got.find("cut in the middle"), std::string::npos) << got;
        EXPECT_EQ(entries_in(dir.path()), std::vector<std::string>{}) << got;
    }
    if (old_tmp != nullptr) {
        ::setenv("TMPDIR", kept.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(entries_in(temp.path()), std::vector<std::string>{});
}

// What h5py and lxml see of a package, without its identities: every
// dataset by its name with shape, type and values, and the part kinds.
std::string arrays_of(const std::filesystem::path& dir) {
    const auto j = resqml_check::check_package(resqml_check::package_in(dir));
    if (j.is_discarded()) return "unreadable";
    std::vector<std::string> out;
    out.push_back(j["problems"].dump());
    for (const auto& [path, d] : j["datasets"].items()) {
        const auto& owner = d["owner"].get<std::string>();
        out.push_back(fmt::format("{} {} {} {} {}", owner.substr(0, owner.rfind('_')), path.substr(path.rfind('/')),
                                  d["shape"].dump(), d["dtype"].get<std::string>(), d["values"].dump()));
    }
    std::sort(out.begin(), out.end());
    return fmt::format("{}", fmt::join(out, "\n"));
}

constexpr std::int64_t kGridClass = 6303;

asio::awaitable<std::string> upload_grid(sg::FeatureTransfer<sg::CreateFamily>& t, std::filesystem::path dir,
                                         std::int64_t* id) {
    sg::TransferTarget<sg::CreateFamily> target(&t);
    std::string file = "grid.nc";
    auto read = co_await tev_parsers::netcdf::upload(target, std::move(dir), std::move(file));
    if (!read) co_return read.error().full();
    auto sender = sg::SenderCollection<sg::CreateFamily>::release(std::move(*read));
    auto reply = co_await sender->finish();
    if (!reply) co_return reply.error().message();
    *id = reply->description().id();
    co_return "ok";
}

TEST(ResqmlStreamedWriter, DownloadedVoxetWritesTheArraysOfTheVoxetInMemory) {
    test_server::TestServer server(
        {.seed = "source",
         .seed_json = test_server::seed::classes(nlohmann::json::array({test_server::seed::feature_class(
             kGridClass, "grids", "FeatureType_Voxet",
             {test_server::seed::property(kGridClass * 10 + 1, "porosity", "PropertyDataTypeProto_Float64"),
              test_server::seed::property(kGridClass * 10 + 2, "count", "PropertyDataTypeProto_Int")})})),
         .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    tev_testing::TempDir in("resqml-stream");
    auto porosity = tev_geometry::RawProperty::new_empty(PropertyType::Float64, "porosity");
    auto count = tev_geometry::RawProperty::new_empty(PropertyType::Integer, "count");
    for (int i = 0; i < 1200; ++i) {
        EXPECT_TRUE(porosity.push_value(tev_geometry::PropertyValue::of<PropertyType::Float64>(
            i % 11 == 3 ? std::nullopt : std::optional<double>(0.25 * i))));
        EXPECT_TRUE(count.push_value(tev_geometry::PropertyValue::of<PropertyType::Integer>(
            i % 13 == 5 ? std::nullopt : std::optional<std::int64_t>(i * 1000003LL))));
    }
    tev_geometry::PropertyList columns;
    columns.push_back(tev_geometry::Property::vertex(std::move(porosity)));
    columns.push_back(tev_geometry::Property::vertex(std::move(count)));
    auto voxet = tev_geometry::BufferedVoxet::create("grid", {5000, 6000, -100}, {{0, 0, 0}, {20, 20, 3}},
                                                     {{10, 0, 0}, {0, -5, 0}, {0, 0, 2}}, std::move(columns), {}, false,
                                                     std::nullopt, std::nullopt);
    auto written = rt.run([&]() -> asio::awaitable<std::string> {
        auto files = co_await tev_writers::netcdf::write_netcdf(FileWriter(in.path()), std::move(voxet), std::nullopt);
        co_return files ? std::string("ok") : files.error().full();
    }());
    ASSERT_EQ(written, "ok");
    sg::CreateTemplate ch;
    ch.name = "grid";
    ch.feature_class_id = kGridClass;
    ch.commit_id = 900;
    ch.coordinatesystem = 1;
    auto transfer = tev3_api::feature_api::create_transfer(**api, ch);
    transfer.properties["porosity"] = {kGridClass * 10 + 1, PropertyType::Float64};
    transfer.properties["count"] = {kGridClass * 10 + 2, PropertyType::Integer};
    std::int64_t id = 0;
    ASSERT_EQ(rt.run(upload_grid(transfer, in.path(), &id)), "ok");
    tev_testing::TempDir memory("resqml-stream");
    tev_testing::TempDir streamed("resqml-stream");
    ASSERT_EQ(rt.run(download_and_write(**api, id, memory.path(), false)), "ok");
    ASSERT_EQ(rt.run(download_and_write(**api, id, streamed.path(), true)), "ok");
    const auto expected = arrays_of(memory.path());
    EXPECT_EQ(arrays_of(streamed.path()), expected);
    EXPECT_TRUE(expected.starts_with("[]")) << expected.substr(0, 500);
    EXPECT_NE(expected.find("obj_IjkGridRepresentation /Points [4,21,21,3]"), std::string::npos) << expected.substr(0, 800);
}

// What lxml and h5py read of a written package: the parts by text, every
// dataset by the tail of its path.
nlohmann::json checked(const std::filesystem::path& dir) {
    return resqml_check::check_package(resqml_check::package_in(dir));
}

// The independent tools find no broken reference or relationship.
void expect_sound_package(const std::filesystem::path& dir) {
    const auto j = checked(dir);
    EXPECT_EQ(j["problems"], nlohmann::json::array());
}

nlohmann::json dataset_of(const nlohmann::json& j, std::string_view suffix) {
    for (const auto& [path, d] : j["datasets"].items()) {
        if (path.ends_with(suffix)) return d;
    }
    ADD_FAILURE() << "no dataset " << suffix;
    return {};
}

std::string grid_part_of(const nlohmann::json& j) {
    for (const auto& [part, xml] : j["xml"].items()) {
        if (part.find("IjkGridRepresentation_") != std::string::npos) return xml.get<std::string>();
    }
    ADD_FAILURE() << "no IJK grid part";
    return {};
}

using CreateSink = tev_writers::FeatureTransfer<sg::UploadClient<sg::CreateFamily>, std::string, std::shared_ptr<void>>;

template <typename Reader>
asio::awaitable<std::string> upload_file(tev3_api::TevApi& api, const Reader& reader, std::int64_t klass,
                                         std::map<std::string, sg::DestinationProperty> columns, std::filesystem::path dir,
                                         std::string file, std::int64_t* id) {
    sg::CreateTemplate header;
    header.name = file;
    header.feature_class_id = klass;
    header.commit_id = 900;
    header.coordinatesystem = 1;
    auto transfer = tev3_api::feature_api::create_transfer(api, header);
    transfer.attribute_mapping.emplace();
    for (auto& [name, target] : columns) transfer.properties[name] = target;
    auto sink = CreateSink::with_progress(sg::UploadClient<sg::CreateFamily>{&transfer}, "create", nullptr);
    auto sender = co_await tev_writers::parse_for_new_feature(reader, std::move(dir), std::move(file), std::move(sink));
    if (!sender) co_return sender.error().full();
    auto reply = co_await (*sender)->finish();
    if (!reply) co_return reply.error().full();
    *id = reply->description().id();
    co_return "ok";
}

constexpr std::int64_t kSGridClass = 6304;

// A structured grid that carries no node flags (a VTK file has no
// blanking) has every node live: the package holds its eight nodes and
// one defined cell, whether it was read into memory or came through the
// storage server, written from memory or while it downloads.
TEST(ResqmlStreamedWriter, AStructuredGridWithoutNodeFlagsIsWrittenLive) {
    FERROX_REAL_DATA_OR_SKIP(data, "vtk");
    // The real file with its cell arrays only: with its point arrays too it
    // reads as two grids, one per alignment, and this is about one grid.
    const tev_testing::TempDir cells_only("resqml-vtk");
    {
        const auto text = tev_testing::read_file(data / "structured_grid.vtk");
        cells_only.write_file("structured_grid.vtk", text.substr(0, text.find("POINT_DATA")));
    }
    const std::filesystem::path real = cells_only.path();
    // The node coordinates as the file writes them (single precision).
    const std::vector<double> nodes{0, 0.2, 0, 0.1, 0.184843, 0, 0, 0.25, 0, 0.1, 0.234843, 0,
                                    0, 0.2, 0.333333, 0.1, 0.184843, 0.333333, 0, 0.25, 0.333333, 0.1, 0.234843, 0.333333};
    const auto expect_package = [&](const std::filesystem::path& dir) {
        const auto j = checked(dir);
        EXPECT_EQ(j["problems"], nlohmann::json::array());
        const auto points = dataset_of(j, "/Points");
        EXPECT_EQ(points["shape"], nlohmann::json::parse("[2, 4, 3]"));
        ASSERT_EQ(points["values"].size(), nodes.size());
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            EXPECT_EQ(static_cast<float>(points["values"][k].get<double>()), static_cast<float>(nodes[k])) << k;
        }
        EXPECT_EQ(dataset_of(j, "/CellGeometryIsDefined")["values"], nlohmann::json::parse("[1]"));
        EXPECT_EQ(dataset_of(j, "values_patch0")["values"], nlohmann::json::parse("[1489.0]"));
        const auto grid = grid_part_of(j);
        const auto pillars = grid.substr(grid.find("PillarGeometryIsDefined"));
        EXPECT_NE(pillars.find(">true<"), std::string::npos) << grid;
        EXPECT_NE(pillars.find(">4<"), std::string::npos) << grid;
        // Our reader reads the eight nodes back, none of them dead.
        std::string epc;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            if (e.path().extension() == ".epc") epc = e.path().filename().string();
        }
        auto headers = tev_parsers::resqml::read_resqml_headers(dir, epc, tev_parsers::ReaderGeometryKind::Undefined);
        ASSERT_TRUE(headers) << headers.error().full();
        ASSERT_EQ(headers->size(), 1U);
        tev_parsers::resqml::ResqmlParser parser({false, *tev_helper::parse_uuid(*(*headers)[0].optional_text)});
        auto back = tev_testing::run(parser.parse(dir, epc, tev_parsers::MemorySink{}));
        ASSERT_TRUE(back) << back.error().full();
        ASSERT_EQ(back->parts.size(), 1U);
        const auto* s = back->parts[0].get_if<tev_geometry::GeometryKind::SGrid>();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->points.size(), 8U);
        for (std::size_t n = 0; n < 8; ++n) {
            EXPECT_EQ(static_cast<float>(s->points.span()[n].x), static_cast<float>(nodes[3 * n])) << n;
            EXPECT_EQ(static_cast<float>(s->points.span()[n].z), static_cast<float>(nodes[3 * n + 2])) << n;
        }
        const auto words = s->flags ? s->flags->as_u32_vec() : std::vector<std::uint32_t>(8, 0);
        for (auto w : words) EXPECT_EQ(w & tev_geometry::node_flag::DEAD_NODE, 0U);
        // Node 0 is the corner that owns the one cell.
        EXPECT_EQ(words.at(0) & tev_geometry::node_flag::DEAD_CELL, 0U);
    };

    {
        SCOPED_TRACE("read into memory");
        tev3_api::feature_api::boxed_parser_helper::FileParsingOptions defaults;
        auto parser = tev_testing::run(tev3_api::feature_api::boxed_parser_helper::construct_parser(
            tev3_api::client_helper::FileFormat::VTK, defaults, std::nullopt));
        ASSERT_TRUE(parser) << parser.error().full();
        tev_parsers::MemorySink sink;
        auto read = tev_testing::run(tev_parsers::run_parser(real, **parser, "structured_grid.vtk", sink));
        ASSERT_TRUE(read) << read.error().full();
        ASSERT_EQ(read->parts.size(), 1U);
        tev_testing::TempDir out("resqml-live");
        ResqmlWriter writer;
        auto files = tev_testing::run(writer.write(FileWriter(out.path()), std::move(read->parts[0])));
        ASSERT_TRUE(files) << files.error().full();
        expect_package(out.path());
    }

    test_server::TestServer server(
        {.seed = "source",
         .seed_json = test_server::seed::classes(nlohmann::json::array({test_server::seed::feature_class(
             kSGridClass, "structured grids", "FeatureType_SGrid",
             {test_server::seed::property(kSGridClass * 10 + 1, "cellval", "PropertyDataTypeProto_Float32", true)})})),
         .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    const sg::FormUploadParser<sg::CreateFamily> vtk("VTK", tev_parsers::vtk::upload);
    std::int64_t id = 0;
    ASSERT_EQ(rt.run(upload_file(**api, vtk, kSGridClass, {{"cellval", {kSGridClass * 10 + 1, PropertyType::Float32}}}, real,
                                 "structured_grid.vtk", &id)),
              "ok");
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "downloaded and written while it arrives" : "downloaded, then written");
        tev_testing::TempDir out("resqml-live");
        ASSERT_EQ(rt.run(download_and_write(**api, id, out.path(), streamed)), "ok");
        expect_package(out.path());
    }
}

// The written package's IJK grid beside the source's, as h5py and lxml
// read both (compare_ijk.py).
nlohmann::json compared(const std::filesystem::path& source, const std::string& uuid, const std::filesystem::path& dir) {
    return resqml_check::json_of(fmt::format("/usr/bin/python3 {} '{}' {} '{}'", RESQML_COMPARE_SCRIPT, source.string(),
                                             uuid, resqml_check::package_in(dir).string()));
}

constexpr std::int64_t kGappedClass = 6305;

// The real IJK grid of four layers with a K gap after the first keeps its
// layers and its gap: read into memory and written, or uploaded into the
// test storage server and downloaded as RESQML (whole, or written while it
// arrives), h5py and lxml find Nk 4, one gap after layer 0, six node
// layers at the source's places and every cell defined.
TEST(ResqmlStreamedWriter, KGapsComeBackAsGaps) {
    FERROX_REAL_DATA_OR_SKIP(real, "resqml");
    const std::string file = "s_bend.epc";
    const std::string uuid = "8fb82514-c927-11eb-b7c1-80e650222718";
    const auto id = *tev_helper::parse_uuid(uuid);
    const auto expect_gapped = [&](const std::filesystem::path& dir) {
        const auto j = compared(real / file, uuid, dir);
        EXPECT_EQ(j["source"]["gaps"], 1) << j.dump();
        const auto& w = j["written"];
        EXPECT_EQ(w["nk"], 4) << j.dump();
        EXPECT_EQ(w["ni"], 50);
        EXPECT_EQ(w["nj"], 12);
        EXPECT_EQ(w["gaps"], 1);
        EXPECT_EQ(w["gap_after_layer"], j["source"]["gap_after_layer"]);
        EXPECT_EQ(w["points_shape"][0], 6);
        EXPECT_EQ(w["cells_shape"], nlohmann::json::parse("[4, 12, 50]"));
        EXPECT_EQ(w["dead_cells"], 0);
        ASSERT_TRUE(j.contains("largest_node_difference")) << j.dump();
        EXPECT_LT(j["largest_node_difference"].get<double>(), 1e-9);
        expect_sound_package(dir);
    };

    {
        SCOPED_TRACE("read into memory");
        tev_parsers::resqml::ResqmlParser parser({false, id});
        auto g = tev_testing::run(parser.parse(real, file, tev_parsers::MemorySink{}));
        ASSERT_TRUE(g) << g.error().full();
        ASSERT_EQ(g->parts.size(), 1U);
        tev_testing::TempDir out("resqml-gaps");
        ResqmlWriter writer;
        auto files = tev_testing::run(writer.write(FileWriter(out.path()), std::move(g->parts[0])));
        ASSERT_TRUE(files) << files.error().full();
        expect_gapped(out.path());
    }

    test_server::TestServer server(
        {.seed = "source",
         .seed_json = test_server::seed::classes(nlohmann::json::array(
             {test_server::seed::feature_class(kGappedClass, "gapped grids", "FeatureType_SGrid", {})})),
         .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    const sg::FormUploadParser<sg::CreateFamily> reader(
        "RESQML", std::bind_front(tev_parsers::resqml::upload, tev_parsers::resqml::ResqmlReadOptions{false, id}));
    std::int64_t stored = 0;
    ASSERT_EQ(rt.run(upload_file(**api, reader, kGappedClass, {}, real, file, &stored)), "ok");
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "downloaded and written while it arrives" : "downloaded, then written");
        tev_testing::TempDir out("resqml-gaps");
        ASSERT_EQ(rt.run(download_and_write(**api, stored, out.path(), streamed)), "ok");
        expect_gapped(out.path());
    }
}

constexpr std::int64_t kHandedClass = 6306;

// GridIsRighthanded comes from the first cell whose eight corner nodes are
// live and carry coordinates, never from the stand-in position the reader
// gives a node of an undefined pillar: a grid with pillar 0 undefined is
// declared as its live twin, and a left-handed corner-point grid in a
// turned CRS with its corner pillar undefined is declared left-handed; read
// into memory and written, or uploaded into the test storage server and
// downloaded (whole, or written while it arrives). The checker finds the
// handedness of every live cell.
TEST(ResqmlStreamedWriter, HandednessComesFromALiveCell) {
    tev_testing::TempDir in("resqml-handed");
    const std::string make = fmt::format("/usr/bin/python3 '{}' '{}'", RESQML_HANDEDNESS_SCRIPT, in.path().string());
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const std::string file = "handedness.epc";
    struct Case {
        std::string title;
        std::string uuid;
        std::string right_handed;
    };
    const std::vector<Case> cases = {{"live", "d0000000-0000-4000-8000-000000000001", "true"},
                                     {"dead", "d0000000-0000-4000-8000-000000000002", "true"},
                                     {"turned", "d0000000-0000-4000-8000-000000000003", "false"}};
    const auto expect_handed = [](const Case& c, const std::filesystem::path& dir) {
        const auto j = checked(dir);
        EXPECT_EQ(j["problems"], nlohmann::json::array());
        ASSERT_EQ(j["grids"].size(), 1U) << j["grids"].dump();
        for (const auto& [part, g] : j["grids"].items()) {
            EXPECT_EQ(g["right_handed"], c.right_handed) << part;
            EXPECT_EQ(g["right_handed_found"], c.right_handed) << part;
        }
    };

    test_server::TestServer server(
        {.seed = "source",
         .seed_json = test_server::seed::classes(nlohmann::json::array(
             {test_server::seed::feature_class(kHandedClass, "handed grids", "FeatureType_SGrid", {})})),
         .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto id = *tev_helper::parse_uuid(c.uuid);
        {
            SCOPED_TRACE("read into memory");
            tev_parsers::resqml::ResqmlParser parser({false, id});
            auto g = tev_testing::run(parser.parse(in.path(), file, tev_parsers::MemorySink{}));
            ASSERT_TRUE(g) << g.error().full();
            ASSERT_EQ(g->parts.size(), 1U);
            tev_testing::TempDir out("resqml-handed");
            ResqmlWriter writer;
            auto files = tev_testing::run(writer.write(FileWriter(out.path()), std::move(g->parts[0])));
            ASSERT_TRUE(files) << files.error().full();
            expect_handed(c, out.path());
        }
        const sg::FormUploadParser<sg::CreateFamily> reader(
        "RESQML", std::bind_front(tev_parsers::resqml::upload, tev_parsers::resqml::ResqmlReadOptions{false, id}));
        std::int64_t stored = 0;
        ASSERT_EQ(rt.run(upload_file(**api, reader, kHandedClass, {}, in.path(), file, &stored)), "ok");
        for (const bool streamed : {false, true}) {
            SCOPED_TRACE(streamed ? "downloaded and written while it arrives" : "downloaded, then written");
            tev_testing::TempDir out("resqml-handed");
            ASSERT_EQ(rt.run(download_and_write(**api, stored, out.path(), streamed)), "ok");
            expect_handed(c, out.path());
        }
    }
}

} // namespace
} // namespace tev_writers::resqml
