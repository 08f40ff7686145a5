// add_feature of one structured grid with five Float64 columns between two
// local test servers (journal off), beside a raw copy of the same messages:
// load_feature2 from the source, each item replayed at once as a
// create_feature2 item to the destination (grpc++, nothing kept). The ratio
// of the two rates is what the command's road costs (staging files, header
// read, exact checks, reader). VmHWM_MB is this process's peak resident
// memory during one copy (reset through clear_refs before each run), to be
// read against the grid's size: the road streams to and from its staging
// files, so it should stay flat as the grid grows. staging_MB is the largest
// size the staging directories reached during a copy (written once, read
// once).
//
//   build/dak/dak_sgrid_copy_bench
//
// Arguments are log2 of the node count: 20, 22 and 24 (1, 4 and 16 Mi
// nodes, 64 MiB to 1 GiB of grid), each size's raw copy and add_feature
// side by side on one pair of servers. The servers hold the grid twice in
// memory; the largest size stages about 1 GiB of files.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "copy_bench_support.hpp"
#include "services.grpc.pb.h"
#include "wide_grid_upload.hpp"

namespace {

using dak::bench::Json;
namespace fs = std::filesystem;

namespace wide_grid = dak::testing::wide_grid;
using wide_grid::create_commit;
using wide_grid::kClass;
using wide_grid::fill_header;
using wide_grid::prepare;

// Builds and sends a grid of 2^log2 nodes to the source, message by
// message, in chunks of 65,536 values.
std::int64_t seed_grid(test_server::TestServer& server, int log2) {
    const std::uint64_t nu = 1ULL << ((log2 + 2) / 3), nv = 1ULL << ((log2 + 1) / 3), nw = 1ULL << (log2 / 3);
    return wide_grid::upload(server, {.nu = nu, .nv = nv, .nw = nw, .chunk = 65536}, "bench grid");
}

// The staging directories' largest total size while `running` holds.
class StagingWatch {
public:
    explicit StagingWatch(fs::path dir) : dir_(std::move(dir)), thread_([this] { watch(); }) {}
    ~StagingWatch() {
        stop_ = true;
        thread_.join();
    }
    [[nodiscard]] double max_mb() const { return static_cast<double>(max_.load()) / (1 << 20); }

private:
    void watch() {
        while (!stop_) {
            std::uint64_t total = 0;
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                std::error_code e2;
                if (it->is_regular_file(e2)) total += it->file_size(e2);
            }
            if (total > max_) max_ = total;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    fs::path dir_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> max_{0};
    std::thread thread_;
};

class Env {
public:
    explicit Env(std::int64_t log2)
        : temp_(original_temp() / fmt::format("ferrox-sgrid-bench-{}", ::getpid())),
          servers_(options({"--single-geometry-download"}), options()) {
        fs::create_directories(temp_);
        ::setenv("TMPDIR", temp_.c_str(), 1);
        feature_id_ = seed_grid(servers_.source, static_cast<int>(log2));
        nodes_ = 1ULL << log2;
        // Points (3 doubles) and five Float64 columns per node.
        bytes_ = nodes_ * (3 + 5) * 8;
    }
    ~Env() {
        ::setenv("TMPDIR", original_temp().c_str(), 1);
        std::error_code ignored;
        fs::remove_all(temp_, ignored);
    }

    // The temporary folder the process started with.
    static const fs::path& original_temp() {
        static const fs::path p = fs::temp_directory_path();
        return p;
    }

    std::uint64_t bytes() const { return bytes_; }
    const fs::path& temp() const { return temp_; }

    bool add_feature() {
        return commands_.add_feature(servers_.source_login, servers_.target_login, feature_id_, kClass);
    }

    // The same messages without the command: each download item goes out
    // as an upload item as soon as it arrives.
    bool raw_copy() {
        const auto commit = create_commit(servers_.destination, "raw");
        auto down = TevFeatureApi::NewStub(servers_.source.channel());
        auto up = TevFeatureApi::NewStub(servers_.destination.channel());
        grpc::ClientContext dctx, uctx;
        prepare(dctx);
        prepare(uctx);
        LoadFeature2Request req;
        req.set_feature_id(feature_id_);
        auto reader = down->load_feature2(&dctx, req);
        CreateFeatureResponse created;
        auto writer = up->create_feature2(&uctx, &created);
        // A grid handed out alone goes up inside a collection of one part,
        // as the storage takes uploads.
        const std::string cid(16, '\x0e');
        bool wrapped = false;
        LoadFeatureStream item;
        while (reader->Read(&item)) {
            CreateFeature2Request m;
            switch (item.msg_case()) {
            case LoadFeatureStream::kHeader: {
                const auto& d = item.header();
                auto* h = m.mutable_header();
                h->set_name(d.name());
                // The storage takes every collection as kind 7.
                const bool collection = d.feature_type() == FeatureType_SubdividedGeometry ||
                                        d.feature_type() == FeatureType_Profile;
                h->set_feature_type(collection ? FeatureType_Profile : d.feature_type());
                *h->mutable_properties() = d.properties();
                if (d.has_grid_extras()) *h->mutable_grid_extras() = d.grid_extras();
                h->set_id(d.id());
                if (d.has_belongs_to()) h->set_belongs_to(d.belongs_to());
                fill_header(*h, commit);
                if (!d.has_subgeometry_count() && !d.has_belongs_to()) {
                    CreateFeature2Request c;
                    c.mutable_header()->set_name(d.name());
                    c.mutable_header()->set_feature_type(FeatureType_Profile);
                    c.mutable_header()->set_id(cid);
                    fill_header(*c.mutable_header(), commit);
                    if (!writer->Write(c)) break;
                    h->set_belongs_to(cid);
                    wrapped = true;
                }
                break;
            }
            case LoadFeatureStream::kPointBuffer: *m.mutable_point_buffer() = std::move(*item.mutable_point_buffer()); break;
            case LoadFeatureStream::kPropertyBuffer:
                *m.mutable_property_buffer() = std::move(*item.mutable_property_buffer());
                break;
            case LoadFeatureStream::kFooter: m.mutable_footer()->set_id(item.footer().id()); break;
            default: continue;
            }
            if (!writer->Write(m)) {
                dctx.TryCancel();
                break;
            }
        }
        if (wrapped) {
            CreateFeature2Request f;
            f.mutable_footer()->set_id(cid);
            writer->Write(f);
        }
        auto dst = reader->Finish();
        writer->WritesDone();
        auto ust = writer->Finish();
        if (!dst.ok() || !ust.ok()) {
            fmt::print(stderr, "raw copy: {} / {}\n", dst.error_message(), ust.error_message());
            return false;
        }
        return true;
    }

private:
    // The source hands its one-part collection out as the grid alone, which
    // the road stages while it downloads.
    static test_server::ServerOptions options(std::vector<std::string> extra = {}) {
        test_server::ServerOptions o{.seed = "copy", .tls = true};
        o.seed_json = grid_seed();
        o.extra_args = {"--no-journal"};
        o.extra_args.insert(o.extra_args.end(), extra.begin(), extra.end());
        o.start_timeout = std::chrono::minutes(2);
        return o;
    }

    static Json grid_seed() {
        const auto dir = original_temp() / fmt::format("ferrox-sgrid-seed-{}", ::getpid());
        fs::create_directories(dir);
        const std::string cmd = fmt::format("/usr/bin/python3 {}/make_sgrid_seeds.py {}", DAK_TEST_DIR, dir.string());
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_sgrid_seeds.py failed");
        std::ifstream in(dir / "seed.json");
        auto seed = Json::parse(in);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        return seed;
    }

    fs::path temp_;
    dak::bench::ServerPair servers_;
    dak::bench::Commands commands_;
    std::int64_t feature_id_ = 0;
    std::uint64_t nodes_ = 0;
    std::uint64_t bytes_ = 0;
};

template <bool Command>
void copy(benchmark::State& state) {
    auto& env = dak::bench::env_of<Env>(state.range(0));
    double staging = 0;
    const auto peak = dak::bench::peak_over_copies(state, [&env, &staging] {
        StagingWatch watch(env.temp());
        const bool ok = Command ? env.add_feature() : env.raw_copy();
        staging = std::max(staging, watch.max_mb());
        return ok;
    });
    if (!peak) return;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * env.bytes()));
    state.counters["grid_MB"] = static_cast<double>(env.bytes()) / (1 << 20);
    state.counters["VmHWM_MB"] = *peak;
    state.counters["staging_MB"] = staging;
}

} // namespace

// Both copies of one size side by side, so that each size seeds its pair
// of servers once.
int main(int argc, char** argv) {
    for (const int log2 : {20, 22, 24}) {
        benchmark::RegisterBenchmark("RawGridCopy", copy<false>)
            ->Arg(log2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
        benchmark::RegisterBenchmark("AddFeatureGridCopy", copy<true>)
            ->Arg(log2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
