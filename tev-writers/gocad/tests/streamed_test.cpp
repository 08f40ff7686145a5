// The GOCAD writer over the streamed download: every seed feature of the
// test storage server (every kind, collections, profiles, malformed
// streams) written while it downloads gives the same files, byte for byte,
// as the in-memory writer gives for the same feature downloaded first; a
// malformed or cut stream is always an error.

#include "tev_writers/gocad/streamed.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/test_certs.hpp"

namespace {

using test_server::client::Runtime;

namespace fs = std::filesystem;
using nlohmann::json;
using tev_testing::TempDir;
using tev_writers::file_writer::FileWriter;


struct Seeds {
    TempDir dir{"gocad-seeds"};
    json seed;
    json expected;
    Seeds() {
        const std::string cmd = std::string("/usr/bin/python3 ") + SEEDS_SCRIPT + " " + dir.path().string();
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_seeds.py failed");
        std::ifstream s(dir.path() / "seed.json"), e(dir.path() / "expected.json");
        seed = json::parse(s);
        expected = json::parse(e);
    }
};
const Seeds& seeds() {
    static Seeds s;
    return s;
}

// What one write left: every file with its bytes, or the error's root text.
struct Written {
    std::map<std::string, std::string> files;
    std::string error;
    std::string full_error;
};

Written collect(const fs::path& dir, tev_helper::Result<FileWriter> result) {
    Written w;
    if (!result) {
        w.error = result.error().root();
        w.full_error = result.error().full();
    } else if (auto closed = result->close_files(); !closed) {
        w.error = closed.error().root();
    }
    for (const auto& e : fs::directory_iterator(dir)) {
        w.files[e.path().filename().string()] = tev_testing::read_file(e.path());
    }
    return w;
}

asio::awaitable<tev_helper::Result<FileWriter>> write_to(tev3_api::TevApi& api, std::int64_t id, const fs::path& dir,
                                                         bool separate, bool streamed) {
    ::LoadFeature2Request req;
    req.set_feature_id(id);
    tev_network::receiving_geometry::ReceiveOptions options{.channel_capacity = 2, .parts_capacity = 1};
    auto dl = co_await tev3_api::feature_api::load_feature_stream(api, req, options);
    if (!dl) co_return std::unexpected(std::move(dl.error()));
    if (streamed) {
        co_return co_await tev_writers::gocad::make_download_writer(true, separate)
            .write_boxed(FileWriter(dir), std::move(*dl));
    }
    auto g = co_await (*dl)->into_buffered_geometry();
    if (!g) co_return std::unexpected(std::move(g.error()));
    co_return co_await tev_writers::gocad::make_writer(true, separate).write_boxed(FileWriter(dir), std::move(*g));
}

asio::awaitable<Written> write(tev3_api::TevApi& api, std::int64_t id, const fs::path& dir, bool separate,
                               bool streamed) {
    co_return collect(dir, co_await write_to(api, id, dir, separate, streamed));
}

class GocadStreamed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new test_server::TestServer({.seed = "source", .seed_json = seeds().seed, .tls = true});
        rt_ = new Runtime();
        tev_grpc::ChannelOptions o;
        o.host = server_->host();
        o.port = server_->port();
        o.trust_pem = tev_testing::TestCerts::get().ca.pem_text();
        auto ch = rt_->run(tev_grpc::Channel::open(rt_->executor(), std::move(o)));
        if (!ch) throw std::runtime_error(ch.error().full());
        auto connect = [](std::shared_ptr<tev3_api::common::RuntimeHolder> rt,
                          std::shared_ptr<tev_grpc::Channel> c) -> asio::awaitable<std::shared_ptr<tev_helper::Result<tev3_api::TevApi>>> {
            auto api = co_await tev3_api::TevApi::connect(std::move(rt), std::move(c), "tester", "secret", false);
            co_return std::make_shared<tev_helper::Result<tev3_api::TevApi>>(std::move(api));
        };
        auto api = rt_->run(connect(rt_->holder(), *ch));
        if (!*api) throw std::runtime_error((*api).error().full());
        api_ = new tev3_api::TevApi(std::move(**api));
    }
    static void TearDownTestSuite() {
        delete api_;
        delete rt_;
        delete server_;
    }
    static test_server::TestServer* server_;
    static Runtime* rt_;
    static tev3_api::TevApi* api_;
};
test_server::TestServer* GocadStreamed::server_ = nullptr;
Runtime* GocadStreamed::rt_ = nullptr;
tev3_api::TevApi* GocadStreamed::api_ = nullptr;

TEST_F(GocadStreamed, SameBytesAsFromMemory) {
    int written = 0;
    for (const auto& f : seeds().expected) {
        if (!f.at("error").is_null()) continue;
        for (const bool separate : {false, true}) {
            SCOPED_TRACE(f.at("name").get<std::string>() + (separate ? " separate" : " one file"));
            const auto id = f.at("id").get<std::int64_t>();
            TempDir memory_dir, streamed_dir;
            const Written memory = rt_->run(write(*api_, id, memory_dir.path(), separate, false));
            const Written streamed = rt_->run(write(*api_, id, streamed_dir.path(), separate, true));
            EXPECT_EQ(streamed.error, memory.error);
            EXPECT_EQ(streamed.files, memory.files);
            if (memory.error.empty() && !memory.files.empty()) ++written;
        }
    }
    // Most seeds carry only numeric columns: they write.
    EXPECT_GE(written, 10);
}

TEST_F(GocadStreamed, MalformedStreamsAreErrors) {
    int rows = 0;
    for (const auto& f : seeds().expected) {
        if (f.at("error").is_null()) continue;
        ++rows;
        SCOPED_TRACE(f.at("name").get<std::string>());
        TempDir dir;
        const Written r = rt_->run(write(*api_, f.at("id").get<std::int64_t>(), dir.path(), false, true));
        ASSERT_FALSE(r.error.empty());
        EXPECT_NE(r.full_error.find(f.at("error").get<std::string>()), std::string::npos) << r.full_error;
    }
    EXPECT_GE(rows, 30);
}

} // namespace
