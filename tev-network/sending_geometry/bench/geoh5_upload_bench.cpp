// Peak resident memory while a geoh5 TIN with two vertex data sets streams
// from its file to the test storage server, beside the same object read
// into memory. Usage: tev_network_geoh5_upload_bench [N] (default 1000000:
// n and 8n vertices). Each read runs in a child of this process, so that
// every peak is its own; the server is a process of its own too. The
// upload reads slabs of at most tev_parsers::geoh5::kSlabBytes, so its peak
// should not grow with the object.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "test_server/session.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/geoh5/upload.hpp"
#include "tev_parsers/geoh5/parser.hpp"
#include "tev_testing/process_status.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

using namespace tev_network::sending_geometry;
using tev3_api::feature_api::create_transfer;

constexpr int kTinClass = 7120;
const std::string kObject = "/GEOSCIENCE/Groups/{g}/Objects/{o}";

nlohmann::json seed() {
    auto classes = nlohmann::json::array();
    classes.push_back(test_server::seed::feature_class(
        kTinClass, "Geoh5 surfaces", "FeatureType_Tin",
        {test_server::seed::property(kTinClass * 10 + 1, "a", "PropertyDataTypeProto_Float64"),
         test_server::seed::property(kTinClass * 10 + 2, "b", "PropertyDataTypeProto_Int")}));
    return test_server::seed::classes(std::move(classes));
}

asio::awaitable<std::string> stream(tev3_api::TevApi& api, const std::filesystem::path& dir) {
    CreateTemplate header;
    header.name = "strip";
    header.feature_class_id = kTinClass;
    header.commit_id = 900;
    header.coordinatesystem = 1;
    auto transfer = create_transfer(api, header);
    // The object's own attributes (ID, Name) have no place in the class.
    transfer.attribute_mapping = std::map<AttributeSlot, std::int64_t>{};
    transfer.properties["a"] = {kTinClass * 10 + 1, tev_geometry::PropertyType::Float64};
    transfer.properties["b"] = {kTinClass * 10 + 2, tev_geometry::PropertyType::Integer};
    TransferTarget<CreateFamily> target(&transfer);
    auto read = co_await tev_parsers::geoh5::upload(kObject, target, dir, "strip.geoh5");
    if (!read) co_return read.error().full();
    auto reply = co_await SenderCollection<CreateFamily>::release(std::move(*read))->finish();
    if (!reply) co_return reply.error().full();
    co_return "ok";
}

// One size in this (child) process.
int measure(const std::filesystem::path& dir, long long n, bool upload) {
    std::string outcome;
    std::int64_t before = 0;
    const auto start = std::chrono::steady_clock::now();
    if (upload) {
        test_server::client::Session session({.seed = "source", .seed_json = seed(), .tls = true});
        before = tev_testing::status_kib("VmHWM");
        outcome = session.rt().run(stream(session.api(), dir));
    } else {
        before = tev_testing::status_kib("VmHWM");
        tev_parsers::geoh5::Geoh5Parser parser(kObject);
        auto g = tev_testing::run(parser.parse(dir, "strip.geoh5", tev_parsers::MemorySink{}));
        outcome = g ? "ok" : g.error().full();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto peak = tev_testing::status_kib("VmHWM");
    std::printf("%-6s %9lld vertices: %s in %.2f s, VmHWM %6.1f MiB (%6.1f MiB before reading, %+6.1f MiB)\n",
                upload ? "upload" : "memory", n, outcome.c_str(), s, static_cast<double>(peak) / 1024,
                static_cast<double>(before) / 1024, static_cast<double>(peak - before) / 1024);
    std::fflush(stdout);
    return outcome == "ok" ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const long long n = argc > 1 ? std::atoll(argv[1]) : 1000000;
    std::printf("slabs of at most %zu KiB\n", tev_parsers::geoh5::kSlabBytes / 1024);
    std::fflush(stdout);
    int failures = 0;
    for (const long long size : {n, 8 * n}) {
        tev_testing::TempDir dir("geoh5-upload-bench");
        const auto made =
            fmt::format("/usr/bin/python3 {} big {} {}", GEOH5_FIXTURE_SCRIPT, (dir / "strip.geoh5").string(), size);
        if (std::system(made.c_str()) != 0) return 1;
        for (bool upload : {true, false}) {
            const pid_t pid = fork();
            if (pid == 0) _exit(measure(dir.path(), size, upload));
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
