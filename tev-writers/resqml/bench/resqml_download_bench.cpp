// A voxet of n and 8n cells downloaded from the test storage server (its own
// process) and written while it arrives: seconds, the growth of this
// process's peak resident size during the write (the peak is reset just
// before it), and the file sizes. The peak should not grow with n.
//
//   tev_writers_resqml_download_bench [cells]   (default 1250000)

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "test_server/session.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/netcdf/upload.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/netcdf.hpp"
#include "tev_network/writer_downloads/resqml.hpp"
#include "tev_testing/process_status.hpp"

namespace {

namespace sg = tev_network::sending_geometry;
using test_server::client::connect;
using test_server::client::open_channel;
using test_server::client::Runtime;
using tev_geometry::PropertyType;
using tev_writers::file_writer::FileWriter;

// The seeded class and the uploaded feature must agree on this id, and on the property id derived
// from it, 6390 * 10 + 1 = 63901.
constexpr std::int64_t kGridClass = 6390;

using tev_testing::status_kib;

// Returns "ok" or the error's text, and sets `*id` only on success. `t` and `id` are held by
// address, so both must outlive the coroutine; `dir` is taken by value and lives in its frame.
asio::awaitable<std::string> upload(sg::FeatureTransfer<sg::CreateFamily>& t, std::filesystem::path dir, std::int64_t* id) {
    sg::TransferTarget<sg::CreateFamily> target(&t);
    std::string file = "grid.nc";
    // The file name has to match what the NetCDF writer leaves in `dir` for the voxet that main
    // names "grid".
    auto read = co_await tev_parsers::netcdf::upload(target, std::move(dir), std::move(file));
    if (!read) co_return read.error().full();
    // The feature's id is known only from the reply to finish(), so the upload must be completed
    // before anything can be downloaded.
    auto reply = co_await sg::SenderCollection<sg::CreateFamily>::release(std::move(*read))->finish();
    if (!reply) co_return reply.error().message();
    *id = reply->description().id();
    co_return "ok";
}

asio::awaitable<std::string> download_and_write(tev3_api::TevApi& api, std::int64_t id, std::filesystem::path out) {
    // Small channels, as the download command's own: what is held is the writer's.
    auto dl = co_await test_server::client::open_narrow_download(api, id);
    if (!dl) co_return dl.error().message();
    tev_writers::resqml::ResqmlWriter writer;
    // The writer and the download are passed by reference; both stay in this frame until the write
    // has ended.
    auto files = co_await tev_writers::resqml::write_download(writer, FileWriter(std::move(out)), **dl);
    co_return files ? std::string("ok") : files.error().full();
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1250000;
    test_server::TestServer server(
        {.seed = "source",
         .seed_json = test_server::seed::classes(nlohmann::json::array({test_server::seed::feature_class(
             kGridClass, "grids", "FeatureType_Voxet",
             {test_server::seed::property(kGridClass * 10 + 1, "porosity", "PropertyDataTypeProto_Float64")})})),
         .tls = true,
         .start_timeout = std::chrono::milliseconds(120'000)});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    // The connection's result sits behind a pointer: `*api` is the result, `**api` the API object
    // handed to the calls below.
    if (!*api) {
        std::fprintf(stderr, "%s\n", (*api).error().full().c_str());
        return 1;
    }
    std::printf("%10s %10s %16s %12s %12s\n", "cells", "seconds", "peak growth KiB", "epc bytes", "h5 bytes");
    // Both sizes run in one process, one after the other, so the two growth figures can be
    // compared directly: flat memory shows as similar numbers although the second grid has about
    // eight times the cells.
    for (const std::uint64_t cells : {n, 8 * n}) {
        const auto side = static_cast<std::int64_t>(std::llround(std::cbrt(static_cast<double>(cells))));
        tev_testing::TempDir in("resqml-dl-bench");
        tev_testing::TempDir out("resqml-dl-bench");
        {
            // This block ends before the measurement starts, so the column and the voxet are
            // destroyed by then and the write can't be charged for them.
            auto porosity = tev_geometry::RawProperty::new_empty(PropertyType::Float64, "porosity");
            // One value per node of the voxet, whose bounds are `side` along each axis, hence a
            // vertex property: 108 gives 1259712 values.
            for (std::int64_t i = 0; i < side * side * side; ++i) {
                (void)porosity.push_value(tev_geometry::PropertyValue::of<PropertyType::Float64>(double(i % 1000) * 1e-3));
            }
            tev_geometry::PropertyList columns;
            columns.push_back(tev_geometry::Property::vertex(std::move(porosity)));
            auto voxet = tev_geometry::BufferedVoxet::create("grid", {0, 0, 0}, {{0, 0, 0}, {side, side, side}},
                                                             {{10, 0, 0}, {0, 10, 0}, {0, 0, 1}}, std::move(columns), {},
                                                             false, std::nullopt, std::nullopt);
            // The lambda captures by reference and its closure is a temporary. It lives to the end
            // of this full expression, and run() returns the finished result within it, so the
            // captures stay valid throughout.
            auto written = rt.run([&]() -> asio::awaitable<std::string> {
                auto files = co_await tev_writers::netcdf::write_netcdf(FileWriter(in.path()), std::move(voxet), std::nullopt);
                co_return files ? std::string("ok") : files.error().full();
            }());
            if (written != "ok") {
                std::fprintf(stderr, "%s\n", written.c_str());
                return 1;
            }
        }
        sg::CreateTemplate ch;
        ch.name = "grid";
        ch.feature_class_id = kGridClass;
        ch.commit_id = 900;
        ch.coordinatesystem = 1;
        auto transfer = tev3_api::feature_api::create_transfer(**api, ch);
        // The key is the column's name as written to the NetCDF file, and the id and type repeat
        // those the server was seeded with.
        transfer.properties["porosity"] = {kGridClass * 10 + 1, PropertyType::Float64};
        std::int64_t id = 0;
        // The upload runs before the peak is reset and the clock started, so neither figure
        // includes it.
        if (auto r = rt.run(upload(transfer, in.path(), &id)); r != "ok") {
            std::fprintf(stderr, "%s\n", r.c_str());
            return 1;
        }
        // The peak from here on is the write's alone.
        tev_testing::reset_peak();
        // The resident size at the start is the baseline: memory still held from building and
        // uploading is subtracted from the later peak. A baseline of 60000 KiB and a peak of 95000
        // would print as 35000.
        const long before = status_kib("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        // The time covers opening the download, receiving it and writing the package, since these
        // overlap and can't be told apart here.
        const auto r = rt.run(download_and_write(**api, id, out.path()));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (r != "ok") {
            std::fprintf(stderr, "%s\n", r.c_str());
            return 1;
        }
        std::error_code ec;
        std::printf("%10lld %10.3f %16ld %12ju %12ju\n", static_cast<long long>(side * side * side), seconds,
                    status_kib("VmHWM") - before, std::filesystem::file_size(out.path() / "grid.epc", ec),
                    std::filesystem::file_size(out.path() / "grid.h5", ec));
    }
    return 0;
}
