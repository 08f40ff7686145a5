// Peak resident memory while a generated GOCAD voxet streams from its
// property file to the test storage server, beside the same voxet read into
// memory. Usage: tev_network_gocad_voxet_bench [MiB ...] (default 128 1024:
// n and 8n). Each size runs in a child of this process, so that every peak
// is its own; the server is a process of its own too. The upload runs
// twice: the file holding the voxet once, and twice (two objects over the
// one property file, read whole as one collection of two parts), whose
// peak should be the one object's: the objects are read one by one.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "test_server/fixture.hpp"
#include "test_server/session.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/gocad/upload.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/test_certs.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"

namespace {

using namespace tev_network::sending_geometry;
using tev3_api::feature_api::create_transfer;
namespace gocad = tev_parsers::gocad;

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A voxet of `mib` MiB of 4-byte floats: 1024 × 256 × (mib) nodes, its
// object `objects` times in the file.
std::uint64_t write_voxet(const std::filesystem::path& dir, std::uint64_t mib, int objects) {
    const std::uint64_t nw = mib;
    const std::uint64_t nodes = 1024ULL * 256ULL * nw;
    std::ofstream text(dir / "big.vo");
    for (int i = 0; i < objects; ++i) {
        text << fmt::format(
            "GOCAD Voxet 1\nHEADER {{\nname: big\n}}\nAXIS_O 500000 6000000 -100\nAXIS_U 1024 0 0\nAXIS_V 0 256 0\n"
            "AXIS_W 0 0 {}\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 1024 256 {}\nPROPERTY 1 p\nPROP_ESIZE 1 4\n"
            "PROP_ETYPE 1 IEEE\nPROP_FILE 1 big_p@@\nEND\n",
            nw, nw);
    }
    text.close();
    std::ofstream out(dir / "big_p@@", std::ios::binary);
    std::vector<char> block(1U << 20U);
    std::uint64_t k = 0;
    for (std::uint64_t written = 0; written < nodes * 4; written += block.size()) {
        for (std::size_t i = 0; i + 4 <= block.size(); i += 4, ++k) {
            const float f = static_cast<float>(k % 1000) * 0.5F;
            std::uint32_t u = 0;
            std::memcpy(&u, &f, 4);
            block[i] = static_cast<char>(u >> 24U);
            block[i + 1] = static_cast<char>(u >> 16U);
            block[i + 2] = static_cast<char>(u >> 8U);
            block[i + 3] = static_cast<char>(u);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return nodes;
}

nlohmann::json seed() {
    return {{"featureClasses",
             {{{"id", 9001},
               {"name", "voxets"},
               {"type", "FeatureType_Voxet"},
               {"ownerId", 1},
               {"srsId", 1},
               {"coordinatesystem", 1},
               {"feature_property_descriptions",
                {{{"id", 90011}, {"name", "p"}, {"type", "PropertyDataTypeProto_Float32"}, {"dimension", 1},
                  {"kind", "FeaturePropertyKindProto_Vertex"}}}}}}}};
}

asio::awaitable<std::string> stream(tev3_api::TevApi& api, const std::filesystem::path& dir) {
    CreateTemplate header;
    header.name = "big";
    header.feature_class_id = 9001;
    header.commit_id = 900;
    header.coordinatesystem = 1;
    auto transfer = create_transfer(api, header);
    transfer.properties["p"] = {90011, tev_geometry::PropertyType::Float32};
    TransferTarget<CreateFamily> target(&transfer);
    auto read = co_await gocad::upload(gocad::GocadReadOptions{}, target, dir, "big.vo");
    if (!read) co_return read.error().message();
    auto reply = co_await SenderCollection<CreateFamily>::release(std::move(*read))->finish();
    if (!reply) co_return reply.error().message();
    co_return "ok";
}

// One size in this (child) process: "upload" or "memory".
int measure(std::uint64_t mib, bool upload, int objects) {
    tev_testing::TempDir dir("ferrox-voxet-bench");
    const std::uint64_t nodes = write_voxet(dir.path(), mib, objects) * static_cast<std::uint64_t>(objects);
    const long before = peak_rss_kib();
    const auto start = std::chrono::steady_clock::now();
    std::string outcome;
    if (upload) {
        test_server::client::Session session({.seed = "source", .seed_json = seed(), .tls = true});
        outcome = session.rt().run(stream(session.api(), dir.path()));
    } else {
        asio::io_context io;
        gocad::GocadParser parser(gocad::GocadReadOptions{});
        auto g = asio::co_spawn(io, parser.parse(dir.path(), "big.vo", tev_parsers::MemorySink{}), asio::use_future);
        io.run();
        auto r = g.get();
        outcome = r ? "ok" : r.error().message();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double mb = static_cast<double>(nodes) * 4.0 / 1048576.0;
    std::printf("%-7s %d object(s), %6.0f MiB of values: %s in %.1f s (%.0f MiB/s), peak RSS %ld MiB (%ld MiB before "
                "reading)\n",
                upload ? "upload" : "memory", objects, mb, outcome.c_str(), s, mb / s, peak_rss_kib() / 1024,
                before / 1024);
    std::fflush(stdout);
    return outcome == "ok" ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::uint64_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::stoull(argv[i]));
    if (sizes.empty()) sizes = {128, 1024};
    int failures = 0;
    for (const auto& [upload, objects] : {std::pair{true, 1}, std::pair{true, 2}, std::pair{false, 1}}) {
        for (auto mib : sizes) {
            const pid_t pid = fork();
            if (pid == 0) _exit(measure(mib, upload, objects));
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
