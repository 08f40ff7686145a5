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

namespace {

using dak::bench::Json;
namespace fs = std::filesystem;

constexpr std::int64_t kClass = 64;  // "Wide" of the grid seed: columns c0 to c4, Float64 on nodes

std::string base64(std::string_view in) {
    static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    if (i + 1 == in.size()) {
        const std::uint32_t v = std::uint8_t(in[i]) << 16;
        out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return out;
}

void prepare(grpc::ClientContext& ctx) {
    ctx.AddMetadata("tev-client", "tev-internal-client");
    ctx.AddMetadata("tev-client-version", "3.18.1");
    ctx.AddMetadata("authorization", "Basic " + base64("tester:secret"));
}

std::int64_t create_commit(test_server::TestServer& server, const std::string& message) {
    auto stub = TevStableCommitsApi::NewStub(server.channel());
    grpc::ClientContext ctx;
    prepare(ctx);
    CreateCommitRequest req;
    req.set_commit_message(message);
    CommitDesc out;
    auto st = stub->CreateCommit(&ctx, req, &out);
    if (!st.ok()) throw std::runtime_error("CreateCommit: " + st.error_message());
    return out.id();
}

// The header every upload of the grid carries, on the destination class.
void fill_header(CreateFeature2Request::Header& h, std::int64_t commit) {
    h.set_feature_class_id(kClass);
    h.set_commit_id(commit);
    h.set_coordinatesystem(1);
    h.mutable_srs()->set_srs_id(1);
}

// Builds and sends a grid of 2^log2 nodes to the source, message by
// message: a collection holding one SGrid, points near 5.6e6 and five
// Float64 columns, chunks of 65,536 values.
std::int64_t seed_grid(test_server::TestServer& server, int log2) {
    const std::uint64_t nu = 1ULL << ((log2 + 2) / 3), nv = 1ULL << ((log2 + 1) / 3), nw = 1ULL << (log2 / 3);
    const std::uint64_t nodes = nu * nv * nw;
    const std::string cid(16, '\x0c'), gid(16, '\x0d');
    auto stub = TevFeatureApi::NewStub(server.channel());
    grpc::ClientContext ctx;
    prepare(ctx);
    CreateFeatureResponse created;
    auto writer = stub->create_feature2(&ctx, &created);
    const auto commit = create_commit(server, "bench grid");
    {
        CreateFeature2Request m;
        auto* h = m.mutable_header();
        h->set_name("wide");
        h->set_feature_type(FeatureType_Profile);
        h->set_id(cid);
        fill_header(*h, commit);
        writer->Write(m);
    }
    {
        CreateFeature2Request m;
        auto* h = m.mutable_header();
        h->set_name("wide");
        h->set_feature_type(FeatureType_SGrid);
        h->set_id(gid);
        h->set_belongs_to(cid);
        fill_header(*h, commit);
        auto* g = h->mutable_grid_extras();
        g->mutable_bounds()->mutable_upper()->set_u(static_cast<std::int64_t>(nu));
        g->mutable_bounds()->mutable_upper()->set_v(static_cast<std::int64_t>(nv));
        g->mutable_bounds()->mutable_upper()->set_w(static_cast<std::int64_t>(nw));
        g->mutable_orientation()->mutable_du()->set_x(1);
        g->mutable_orientation()->mutable_dv()->set_y(1);
        g->mutable_orientation()->mutable_dw()->set_z(1);
        g->set_sgrid_prop_alignment(PropertyAlignment_PointAligned);
        for (int k = 0; k < 5; ++k) {
            auto* p = h->add_properties();
            p->set_name(fmt::format("c{}", k));
            p->set_tpe(PropertyDataTypeProto_Float64);
            p->set_kind(FeaturePropertyKindProto_Vertex);
            p->set_feature_property_id(kClass * 1000 + k + 1);  // the seed's ids
        }
        writer->Write(m);
    }
    std::mt19937_64 rng(26);
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    constexpr std::uint64_t kChunk = 65536;
    for (std::uint64_t i = 0; i < nodes; i += kChunk) {
        CreateFeature2Request m;
        auto* b = m.mutable_point_buffer();
        b->set_id(gid);
        for (std::uint64_t j = i; j < std::min(nodes, i + kChunk); ++j) {
            auto* p = b->add_points();
            p->set_x(5.6e6 + static_cast<double>(j % nu) + jitter(rng));
            p->set_y(5.6e6 + static_cast<double>((j / nu) % nv) + jitter(rng));
            p->set_z(-static_cast<double>(j / (nu * nv)) - jitter(rng));
        }
        writer->Write(m);
    }
    for (std::uint32_t k = 0; k < 5; ++k) {
        for (std::uint64_t i = 0; i < nodes; i += kChunk) {
            const auto n = std::min(kChunk, nodes - i);
            std::string data(n * 8, '\0');
            for (std::uint64_t j = 0; j < n; ++j) {
                const double v = jitter(rng) * 1e3 + static_cast<double>(k);
                std::memcpy(data.data() + j * 8, &v, 8);
            }
            CreateFeature2Request m;
            auto* p = m.mutable_property_buffer();
            p->set_property_number(k);
            p->set_id(gid);
            auto* e = p->mutable_binary_encoded_property_buffer();
            e->set_missing_length(n);
            e->set_missing(std::string((n + 7) / 8, '\0'));
            e->set_data_length(static_cast<std::int64_t>(n));
            e->set_data(std::move(data));
            // On the wire tpe 2 marks 64-bit floats.
            e->set_tpe(PropertyDataTypeProto_Bool);
            writer->Write(m);
        }
    }
    for (const auto& id : {gid, cid}) {
        CreateFeature2Request m;
        m.mutable_footer()->set_id(id);
        writer->Write(m);
    }
    writer->WritesDone();
    auto st = writer->Finish();
    if (!st.ok()) throw std::runtime_error("seeding the grid: " + st.error_message());
    return created.description().id();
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
