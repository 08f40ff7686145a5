// Our client against grpc++'s own, side by side, against the same grpc++
// echo peer on loopback over TLS: small unary calls, a 256 MiB server
// stream, client streams of 32 and 256 MiB, and server streams of many small
// messages (one per feature, as a feature-tree listing sends them) at n and
// 8n messages.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "echo.grpc.pb.h"
#include "grpc_peer/client.hpp"
#include "tev_grpc/client.hpp"
#include "tev_testing/peers.hpp"
#include "tev_testing/test_certs.hpp"

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kChunks = 256; // 256 MiB per server stream

struct World {
    tev_testing::Peer peer = tev_testing::start_grpc_peer();
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    std::shared_ptr<tev_grpc::Channel> channel;
    std::unique_ptr<EchoService::Stub> stub;

    World() {
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([this] { io.run(); });
        }
        tev_grpc::ChannelOptions o;
        o.host = "localhost";
        o.port = peer.port;
        o.trust_pem = tev_testing::TestCerts::get().ca.pem_text();
        auto ch = asio::co_spawn(io, tev_grpc::Channel::open(io.get_executor(), o), asio::use_future).get();
        if (!ch) {
            throw std::runtime_error(ch.error().full());
        }
        channel = *ch;
        stub = grpc_peer::make_stub(peer.port, tev_testing::TestCerts::get().ca.pem);
    }
    ~World() {
        channel.reset();
        work.reset();
        io.stop();
        for (auto& t : threads) {
            t.join();
        }
    }
    template <typename T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }
    static World& get() {
        static World w;
        return w;
    }
};

// CPU time (microseconds, all its threads) and context switches of the echo
// peer. The server's share of a call decides the comparison as much as the
// client's: a client whose calls make the server work harder (more frames,
// calls handed between its threads) is slower for it. The switches count
// only the threads alive at the time: a thread that ends takes its count
// along, so a server that starts and ends threads shows too few.
struct PeerUse {
    double cpu_us = 0;
    std::int64_t switches = 0;
};

PeerUse peer_use_of(pid_t pid) {
    PeerUse use;
    const auto dir = "/proc/" + std::to_string(pid);
    std::ifstream in(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (const auto close = text.rfind(')'); close != std::string::npos) { // the name may hold spaces
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i >= 14) {
                ticks += std::stod(field);
            }
        }
        use.cpu_us = ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
                use.switches += std::stoll(line.substr(line.find(':') + 1));
            }
        }
    }
    return use;
}

// Context switches and CPU time of this process (both clients' threads, not
// the peer's) and the peer's: a call's hand-overs between threads show up in
// the switches, and both say more than the wall time on a loaded machine.
struct ProcessUse {
    std::int64_t switches = 0;
    double cpu_us = 0;
    PeerUse peer;
    static ProcessUse now() {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
        return {u.ru_nvcsw + u.ru_nivcsw, us(u.ru_utime) + us(u.ru_stime),
                peer_use_of(World::get().peer.process.pid())};
    }
};

// Reports the context switches and CPU microseconds per call (or per
// `unit`, e.g. a message of a stream) since `start`, the peer's as well.
void report_use(benchmark::State& state, const ProcessUse& start, std::int64_t calls,
                const std::string& unit = "call") {
    if (calls > 0) {
        const auto end = ProcessUse::now();
        state.counters["switches_per_" + unit] =
            static_cast<double>(end.switches - start.switches) / static_cast<double>(calls);
        state.counters["cpu_us_per_" + unit] = (end.cpu_us - start.cpu_us) / static_cast<double>(calls);
        state.counters["peer_cpu_us_per_" + unit] = (end.peer.cpu_us - start.peer.cpu_us) / static_cast<double>(calls);
        state.counters["peer_switches_per_" + unit] =
            static_cast<double>(end.peer.switches - start.peer.switches) / static_cast<double>(calls);
    }
}

EchoRequest small_request() {
    EchoRequest r;
    r.set_payload(std::string(100, 's'));
    return r;
}

void BM_Unary_Ours(benchmark::State& state) {
    auto& w = World::get();
    tev_grpc::Client client(w.channel);
    auto req = small_request();
    // Calls one after another inside one task, as a command body makes
    // them; a hundred per iteration so that handing the task to the run
    // time (a wake-up of this thread and of a thread of the run time) is not
    // what is measured: with ten it still added about 0.4 context switches
    // to every call.
    const auto use = ProcessUse::now();
    constexpr int kCalls = 100;
    for (auto _ : state) {
        auto ok = w.run([&]() -> asio::awaitable<bool> {
            for (int i = 0; i < kCalls; ++i) {
                auto r = co_await client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req);
                if (!r) {
                    co_return false;
                }
            }
            co_return true;
        }());
        if (!ok) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
    report_use(state, use, state.iterations() * kCalls);
}

void BM_Unary_GrpcCpp(benchmark::State& state) {
    auto& w = World::get();
    auto req = small_request();
    const auto use = ProcessUse::now();
    for (auto _ : state) {
        grpc::ClientContext ctx;
        EchoReply reply;
        auto s = w.stub->Unary(&ctx, req, &reply);
        if (!s.ok()) {
            state.SkipWithError(s.error_message().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    report_use(state, use, state.iterations());
}

void BM_ServerStream256MiB_Ours(benchmark::State& state) {
    auto& w = World::get();
    tev_grpc::Client client(w.channel);
    EchoRequest req;
    req.set_reply_count(kChunks);
    req.set_reply_size(kChunk);
    const auto use = ProcessUse::now();
    for (auto _ : state) {
        auto bytes = w.run([&]() -> asio::awaitable<std::size_t> {
            auto s = co_await client.server_streaming_raw("/EchoService/ServerStream", req.SerializeAsString());
            std::size_t total = 0;
            if (!s) {
                co_return 0;
            }
            for (;;) {
                auto item = co_await s->next();
                if (!item || !*item) {
                    co_return item ? total : 0;
                }
                total += (*item)->size();
            }
        }());
        if (bytes < kChunk * kChunks) {
            state.SkipWithError("stream failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * kChunks));
    report_use(state, use, state.iterations());
}

void BM_ServerStream256MiB_GrpcCpp(benchmark::State& state) {
    auto& w = World::get();
    EchoRequest req;
    req.set_reply_count(kChunks);
    req.set_reply_size(kChunk);
    const auto use = ProcessUse::now();
    for (auto _ : state) {
        grpc::ClientContext ctx;
        auto reader = w.stub->ServerStream(&ctx, req);
        EchoReply reply;
        std::size_t total = 0;
        while (reader->Read(&reply)) {
            total += reply.payload().size();
        }
        auto s = reader->Finish();
        if (!s.ok() || total < kChunk * kChunks) {
            state.SkipWithError("stream failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * kChunks));
    report_use(state, use, state.iterations());
}

// Server streams of small messages: `state.range(0)` messages of 40 bytes
// each, about the size of one feature's description.
constexpr std::size_t kSmall = 40;

void BM_SmallMessageStream_Ours(benchmark::State& state) {
    auto& w = World::get();
    tev_grpc::Client client(w.channel);
    const auto count = static_cast<std::uint32_t>(state.range(0));
    EchoRequest req;
    req.set_reply_count(count);
    req.set_reply_size(kSmall);
    const auto use = ProcessUse::now();
    for (auto _ : state) {
        auto got = w.run([&]() -> asio::awaitable<std::size_t> {
            auto s = co_await client.server_streaming<EchoRequest, EchoReply>("/EchoService/ServerStream", req);
            std::size_t n = 0;
            if (!s) {
                co_return 0;
            }
            for (;;) {
                auto item = co_await s->next();
                if (!item || !*item) {
                    co_return item ? n : 0;
                }
                n += (*item)->payload().size() == kSmall ? 1 : 0;
            }
        }());
        if (got != count) {
            state.SkipWithError("stream failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    report_use(state, use, static_cast<std::int64_t>(state.iterations() * count), "msg");
}

void BM_SmallMessageStream_GrpcCpp(benchmark::State& state) {
    auto& w = World::get();
    const auto count = static_cast<std::uint32_t>(state.range(0));
    EchoRequest req;
    req.set_reply_count(count);
    req.set_reply_size(kSmall);
    const auto use = ProcessUse::now();
    for (auto _ : state) {
        grpc::ClientContext ctx;
        auto reader = w.stub->ServerStream(&ctx, req);
        EchoReply reply;
        std::size_t n = 0;
        while (reader->Read(&reply)) {
            n += reply.payload().size() == kSmall ? 1 : 0;
        }
        auto s = reader->Finish();
        if (!s.ok() || n != count) {
            state.SkipWithError("stream failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    report_use(state, use, static_cast<std::int64_t>(state.iterations() * count), "msg");
}

asio::awaitable<void> produce(std::shared_ptr<tev_grpc::RequestStream> rs, std::shared_ptr<const std::string> msg,
                              std::size_t chunks) {
    tev_grpc::RequestWriter w(rs);
    for (std::size_t i = 0; i < chunks; ++i) {
        auto bytes = w.spare_buffer();
        bytes.assign(*msg);
        if (!co_await w.write(std::move(bytes))) {
            co_return;
        }
    }
    co_await w.finish();
}

// One upload of `chunks` messages of 1 MiB; the error text, empty when the
// server received them all.
std::string upload_ours(World& w, tev_grpc::Client& client, const std::shared_ptr<const std::string>& msg,
                        std::size_t chunks) {
    auto reply = w.run([&]() -> asio::awaitable<tev_grpc::CallResult<tev_grpc::Reply<EchoReply>>> {
        using namespace asio::experimental::awaitable_operators;
        auto rs = tev_grpc::RequestStream::make(co_await asio::this_coro::executor, 5);
        co_return co_await (client.client_streaming<EchoRequest, EchoReply>("/EchoService/ClientStream", rs) &&
                            produce(rs, msg, chunks));
    }());
    if (!reply) {
        return reply.error().to_string();
    }
    return reply->message.received_bytes() == kChunk * chunks ? std::string() : "short upload";
}

std::string upload_grpc_cpp(World& w, const EchoRequest& one, std::size_t chunks) {
    grpc::ClientContext ctx;
    EchoReply reply;
    auto writer = w.stub->ClientStream(&ctx, &reply);
    for (std::size_t i = 0; i < chunks; ++i) {
        writer->Write(one);
    }
    writer->WritesDone();
    auto s = writer->Finish();
    if (!s.ok()) {
        return s.error_message();
    }
    return reply.received_bytes() == kChunk * chunks ? std::string() : "short upload";
}

// The first upload of a fresh peer process is several times slower for
// whichever client comes first (the peer's heap grows and its pages fault
// in), and a connection's first upload is slower too (a gRPC server sizes
// its windows from what it measures on the connection). Each client makes
// one untimed upload first, so that both are measured warm and the order
// of the benchmarks does not decide the result.
constexpr std::size_t kWarmUpChunks = 256;

void BM_ClientStream_Ours(benchmark::State& state) {
    auto& w = World::get();
    tev_grpc::Client client(w.channel);
    const auto chunks = static_cast<std::size_t>(state.range(0));
    EchoRequest one;
    one.set_payload(std::string(kChunk, 'u'));
    auto msg = std::make_shared<const std::string>(one.SerializeAsString());
    static bool warm = false;
    if (!std::exchange(warm, true)) {
        if (auto e = upload_ours(w, client, msg, kWarmUpChunks); !e.empty()) {
            state.SkipWithError(e.c_str());
            return;
        }
    }
    const auto use = ProcessUse::now();
    for (auto _ : state) {
        if (auto e = upload_ours(w, client, msg, chunks); !e.empty()) {
            state.SkipWithError(e.c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * chunks));
    report_use(state, use, state.iterations());
}

void BM_ClientStream_GrpcCpp(benchmark::State& state) {
    auto& w = World::get();
    const auto chunks = static_cast<std::size_t>(state.range(0));
    EchoRequest one;
    one.set_payload(std::string(kChunk, 'u'));
    static bool warm = false;
    if (!std::exchange(warm, true)) {
        if (auto e = upload_grpc_cpp(w, one, kWarmUpChunks); !e.empty()) {
            state.SkipWithError(e.c_str());
            return;
        }
    }
    const auto use = ProcessUse::now();
    for (auto _ : state) {
        if (auto e = upload_grpc_cpp(w, one, chunks); !e.empty()) {
            state.SkipWithError(e.c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * chunks));
    report_use(state, use, state.iterations());
}

} // namespace

BENCHMARK(BM_Unary_Ours)->UseRealTime();
BENCHMARK(BM_Unary_GrpcCpp)->UseRealTime();
BENCHMARK(BM_ServerStream256MiB_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerStream256MiB_GrpcCpp)->UseRealTime()->Unit(benchmark::kMillisecond);
// Uploads of n = 32 and 8n = 256 messages of 1 MiB.
BENCHMARK(BM_ClientStream_Ours)->Arg(32)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientStream_GrpcCpp)->Arg(32)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SmallMessageStream_Ours)->Arg(12500)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallMessageStream_GrpcCpp)->Arg(12500)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
