// Peak resident memory of the composite profile reader at n and 8n points:
// a GOCAD point set in paper coordinates placed along a GOCAD position line
// and streamed to the test storage server, beside the same read into
// memory and beside the GOCAD reader reading the point file alone. Usage:
// tev_network_profile_upload_bench [points ...] (default 125000 1000000).
// Each run is a child of this process, so that every peak is its own; the
// server is a process of its own too.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "test_server/fixture.hpp"
#include "test_server/session.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/profile_parser/upload.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/test_certs.hpp"

namespace {

namespace sg = tev_network::sending_geometry;
namespace pp = tev_parsers::profile_parser;
namespace gocad = tev_parsers::gocad;

// Linux gives ru_maxrss in KiB. It is a high-water mark that never falls within a process, so
// memory freed before the call still counts.
long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A straight position line of 1 km with a bend, and n points in paper
// coordinates along it; the size of the point file.
std::uintmax_t write_files(const std::filesystem::path& dir, std::size_t n) {
    // The legs of 600 and 400 add up to the 1000 that the stations below are drawn from. The
    // unnamed stream closes at the end of the statement, so the line is on disk before any read.
    std::ofstream(dir / "line.pl") << "GOCAD PLine 1\nHEADER {\nname: line\n}\nILINE\nVRTX 1 0 0 0\n"
                                      "VRTX 2 600 0 0\nVRTX 3 600 400 0\nSEG 1 2\nSEG 2 3\nEND\n";
    {
        // The enclosing block closes this stream before file_size looks at the file; otherwise
        // buffered text would be missing from the size.
        std::ofstream out(dir / "points.vs");
        out << "GOCAD VSet 1\nHEADER {\nname: points\n}\nSUBVSET\n";
        // The fixed seed gives every run of one size the same points, so the three modes read
        // equal files.
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<double> station(0.0, 1000.0), height(-800.0, 200.0);
        // The longest line has 46 characters (a 20-digit number, "1000.000" and "-800.000"
        // included), so snprintf never truncates and len is what the buffer holds.
        char buf[96];
        for (std::size_t i = 0; i < n; ++i) {
            const int len = std::snprintf(buf, sizeof buf, "VRTX %zu %.3f %.3f 0\n", i + 1, station(rng), height(rng));
            out.write(buf, len);
        }
        out << "END\n";
    }
    return std::filesystem::file_size(dir / "points.vs");
}

// Each call builds a fresh setup with its own readers. The names "points.vs" here and "line.pl" at
// the reads must match what write_files writes.
std::shared_ptr<const pp::CompositeProfileSetup> setup() {
    auto s = std::make_shared<pp::CompositeProfileSetup>();
    s->options = pp::composite_profile_defaults("bench");
    s->position_line_reader = std::make_unique<const gocad::GocadParser>(gocad::GocadReadOptions{});
    pp::register_sub_reader(s->subfeature_readers, std::make_unique<const gocad::GocadParser>(gocad::GocadReadOptions{}),
                            "Fault", "points.vs", pp::ProfileCoordinateSpace::Paper2d);
    return s;
}

nlohmann::json seed() {
    const nlohmann::json profiles{{"id", 9101},        {"name", "profiles"}, {"type", "FeatureType_Profile"},
                                  {"ownerId", 1},      {"srsId", 1},         {"coordinatesystem", 1}};
    // The array is spelled out because single-element braces around a json value may be taken as a
    // copy of it instead of a list.
    return {{"featureClasses", nlohmann::json::array({profiles})}};
}

// The path is taken by value and so lives in the coroutine frame; api is a reference and must
// outlive the run. Returns "ok" or the first error's message.
asio::awaitable<std::string> stream(tev3_api::TevApi& api, std::filesystem::path dir) {
    sg::CreateTemplate header;
    header.name = "bench";
    header.feature_class_id = 9101;
    header.commit_id = 900;
    header.coordinatesystem = 1;
    auto transfer = tev3_api::feature_api::create_transfer(api, header);
    // The target keeps a pointer to transfer, so transfer is declared first and outlives it.
    sg::TransferTarget<sg::CreateFamily> target(&transfer);
    auto collection = co_await tev_parsers::profile_parser::upload(setup(), target, std::move(dir), "line.pl");
    if (!collection) co_return collection.error().message();
    // The upload counts as done only once finish() has brought the server's reply.
    auto reply = co_await sg::SenderCollection<sg::CreateFamily>::release(std::move(*collection))->finish();
    if (!reply) co_return reply.error().message();
    co_return "ok";
}

enum class Mode { Upload, Memory, GocadAlone };

// One run in this (child) process.
int measure(std::size_t n, Mode mode) {
    tev_testing::TempDir dir("ferrox-profile-upload-bench");
    const std::uintmax_t bytes = write_files(dir.path(), n);
    // Taken after the file is written, so the generator's memory is in this figure. For an upload
    // the session is not yet in it.
    const long before = peak_rss_kib();
    auto start = std::chrono::steady_clock::now();
    std::string outcome;
    if (mode == Mode::Upload) {
        test_server::client::Session session({.seed = "source", .seed_json = seed(), .tls = true, .extra_args = {"--no-journal"}});
        // The time is the upload's, without the server's start.
        start = std::chrono::steady_clock::now();
        outcome = session.rt().run(stream(session.api(), dir.path()));
    } else {
        asio::io_context io;
        std::size_t parts = 0;
        if (mode == Mode::Memory) {
            pp::CompositeProfileParser parser(setup());
            // co_spawn only queues the read; io.run() carries it out on this thread and returns
            // when it is done, so get() finds the result ready.
            auto g = asio::co_spawn(io, parser.parse(dir.path(), "line.pl", tev_parsers::MemorySink{}), asio::use_future);
            io.run();
            auto r = g.get();
            outcome = r ? "ok" : r.error().message();
            parts = r ? r->parts.size() : 0;
        } else {
            gocad::GocadParser parser(gocad::GocadReadOptions{});
            auto g = asio::co_spawn(io, parser.parse(dir.path(), "points.vs", tev_parsers::MemorySink{}), asio::use_future);
            io.run();
            auto r = g.get();
            outcome = r ? "ok" : r.error().message();
            parts = r ? r->parts.size() : 0;
        }
        // A read that succeeds without giving a part would otherwise pass as a very fast run.
        if (outcome == "ok" && parts == 0) outcome = "nothing read";
    }
    // The branch's objects are destroyed by now, so the time includes freeing the geometry or
    // closing the session.
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const char* name = mode == Mode::Upload ? "upload" : mode == Mode::Memory ? "memory" : "gocad";
    std::printf("%-7s %8zu points (%5.1f MiB file): %s in %.2f s, peak RSS %ld MiB (%ld MiB before reading)\n", name,
                n, static_cast<double>(bytes) / 1048576.0, outcome.c_str(), s, peak_rss_kib() / 1024, before / 1024);
    // The child leaves through _exit, which does not flush stdio; without this the line is lost
    // when stdout is a pipe or file.
    std::fflush(stdout);
    return outcome == "ok" ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::stoull(argv[i]));
    if (sizes.empty()) sizes = {125000, 1000000};
    int failures = 0;
    // Runs go one after another, grouped by mode: by default six children, each mode at 125000 and
    // then 1000000 points.
    for (Mode mode : {Mode::Upload, Mode::Memory, Mode::GocadAlone}) {
        for (auto n : sizes) {
            const pid_t pid = fork();
            if (pid == 0) _exit(measure(n, mode));
            int status = 0;
            waitpid(pid, &status, 0);
            // A child killed by a signal, as when memory runs out, counts as a failure too, and
            // the remaining runs still go ahead.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
