// Texture transfer against the test storage server, ours against a raw
// stream of the same items:
//
//   upload:   stream_texture_for_tin2 (file read in 51200-byte chunks, call
//             beside the sender) vs the same item sequence made from memory
//             and pushed into the call directly;
//   download: download_texture into a file (temporary name, checks, rename)
//             vs reading the reply stream and dropping every item.
//
//   texture_bench MB [runs]   prints MB/s (median of `runs`) and the ratio,
//                             and the client's VmHWM at the end.

#include <algorithm>
#include <cstring>
#include <optional>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "test_server/fixture.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/feature_api/texture.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/texture/up.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/test_certs.hpp"
#include "tev_testing/process_status.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {


template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
    return *asio::co_spawn(io, wrapped(std::move(task)), asio::use_future).get();
}

asio::awaitable<tev3_api::common::ApiResult<void>> raw_upload(tev3_api::TevApi& api, const std::string& data,
                                                              std::string path) {
    auto ex = co_await asio::this_coro::executor;
    auto requests = tev3_api::common::RequestStream::make(ex, 1);
    auto producer = [](std::shared_ptr<tev3_api::common::RequestStream> rs, const std::string& data,
                       std::string path) -> asio::awaitable<void> {
        tev3_api::common::RequestWriter w(rs);
        ::StreamTextureRequest h;
        h.mutable_header()->set_geom_id(1000);
        h.mutable_header()->set_tex_file_path(path);
        h.mutable_header()->set_file_size(data.size());
        h.mutable_header()->set_id(std::string(8, '\0'));
        co_await w.write(h.SerializeAsString());
        std::int64_t id = 1;
        for (std::size_t off = 0;; off += 51200) {
            ::StreamTextureRequest c;
            c.mutable_file_chunk()->set_id(id++);
            c.mutable_file_chunk()->set_data(off < data.size() ? data.substr(off, 51200) : std::string());
            c.mutable_file_chunk()->set_file_name(path);
            co_await w.write(c.SerializeAsString());
            if (off >= data.size()) break;
        }
        ::StreamTextureRequest e;
        e.mutable_end_file_stream()->set_name(path);
        co_await w.write(e.SerializeAsString());
        ::StreamTextureRequest t;
        t.mutable_empty_payload();
        co_await w.write(t.SerializeAsString());
        co_await w.finish();
    };
    asio::co_spawn(ex, producer(requests, data, std::move(path)), asio::detached);
    auto r = co_await tev3_api::stream_texture_upload(api, requests);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return tev3_api::common::ApiResult<void>{};
}

asio::awaitable<std::uint64_t> raw_download(tev3_api::TevApi& api) {
    auto stream = co_await tev3_api::download_texture(api, 1000);
    if (!stream) co_return 0;
    std::uint64_t bytes = 0;
    for (;;) {
        auto item = co_await stream->next();
        if (!item || !*item) break;
        if ((*item)->has_file_chunk()) bytes += (*item)->file_chunk().data().size();
    }
    co_return bytes;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t mb = argc > 1 ? std::stoul(argv[1]) : 256;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
    tev_testing::TempDir tmp("texture-bench");
    std::string data(mb << 20, '\0');
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        const auto v = rng();
        std::memcpy(data.data() + i, &v, 8);
    }
    const auto src = tmp / "texture.bin";
    std::ofstream(src, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

    test_server::TestServer server({.seed = "source", .tls = false, .extra_args = {"--no-journal"}});
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread thread([&] {
        tev3_api::common::RuntimeScope scope(io.get_executor(), true);
        io.run();
    });
    tev_grpc::ChannelOptions o;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.plaintext = true;
    auto channel = run(io, tev_grpc::Channel::open(io.get_executor(), std::move(o)));
    if (!channel) {
        std::fprintf(stderr, "channel: %s\n", channel.error().full().c_str());
        return 1;
    }
    auto connected = run(io, tev3_api::TevApi::connect(tev3_api::common::RuntimeHolder::handle(io.get_executor(), true),
                                                       *channel, "tester", "secret", true));
    if (!connected) {
        std::fprintf(stderr, "connect: %s\n", connected.error().full().c_str());
        return 1;
    }
    std::optional<tev3_api::TevApi> api(std::move(*connected));
    auto secs = [](Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    std::vector<double> up, up_raw, down, down_raw;
    for (int i = 0; i < runs; ++i) {
        Clock::time_point t0;
        auto upload_ours = [&] {
            t0 = Clock::now();
            auto r = run(io, tev3_api::feature_api::stream_texture_for_tin2(*api, src.string(), 1000));
            up.push_back(mb / secs(t0));
            return r.has_value();
        };
        auto upload_raw = [&] {
            t0 = Clock::now();
            auto r = run(io, raw_upload(*api, data, src.string()));
            up_raw.push_back(mb / secs(t0));
            return r.has_value();
        };
        // Alternating order; both send the same bytes.
        const bool uploaded = i % 2 == 0 ? (upload_raw() && upload_ours()) : (upload_ours() && upload_raw());
        if (!uploaded) {
            std::fprintf(stderr, "upload failed\n");
            return 1;
        }
        // The server stores an upload after its reply; one untimed read
        // keeps that (and the server's first copy of the texture) out of
        // the timed downloads, which then alternate their order.
        (void)run(io, raw_download(*api));
        auto timed_raw = [&]() -> bool {
            t0 = Clock::now();
            auto n = run(io, raw_download(*api));
            down_raw.push_back(mb / secs(t0));
            if (n != data.size()) {
                std::fprintf(stderr, "raw download: %llu bytes\n", static_cast<unsigned long long>(n));
                return false;
            }
            return true;
        };
        auto timed_ours = [&]() -> bool {
            const auto out = tmp / fmt::format("out{}", i);
            t0 = Clock::now();
            auto d = run(io, tev3_api::feature_api::download_texture(*api, 1000, out));
            down.push_back(mb / secs(t0));
            if (!d || !d->has_value()) {
                std::fprintf(stderr, "download failed: %s\n", d ? "no texture" : d.error().full().c_str());
                return false;
            }
            fs::remove(**d);
            return true;
        };
        if (i % 2 == 0 ? !(timed_raw() && timed_ours()) : !(timed_ours() && timed_raw())) return 1;
    }
    std::printf("texture %zu MB, median of %d runs (MB/s)\n", mb, runs);
    std::printf("  upload    ours %8.1f  raw %8.1f  ratio %.2f\n", median(up), median(up_raw),
                median(up) / median(up_raw));
    std::printf("  download  ours %8.1f  raw %8.1f  ratio %.2f\n", median(down), median(down_raw),
                median(down) / median(down_raw));
    std::printf("  client VmHWM %ld kB (texture held in memory by the bench itself: %zu MB)\n",
                tev_testing::status_kib("VmHWM"), mb);
    api.reset();
    work.reset();
    io.stop();
    thread.join();
    return 0;
}
