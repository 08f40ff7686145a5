// Our client against grpc++'s own, side by side, against the same echo
// server on loopback over TLS: small unary calls, a new connection for one
// call (NewConnection), a 256 MiB server stream,
// client streams of 32 and 256 MiB, and server streams of many small
// messages (one per feature, as a feature-tree listing sends them) at n and
// 8n messages. Every case runs against two independent servers: grpc++'s
// synchronous server (tools/grpc-peer) and grpc-go's (tools/go-grpc-peer).
// A server's own threading shapes the figures as much as the client does
// (grpc++'s synchronous server starts and ends polling threads when the
// next call arrives while the last one is still being finished), so a
// client is judged by both.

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

#include <fmt/format.h>

#include "echo.grpc.pb.h"
#include "grpc_peer/client.hpp"
#include "tev_grpc/client.hpp"
#include "tev_testing/peers.hpp"
#include "tev_testing/test_certs.hpp"

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kChunks = 256; // 256 MiB per server stream

enum class Server { GrpcCpp, Go };

struct World {
    tev_testing::Peer peer;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    std::shared_ptr<tev_grpc::Channel> channel;
    std::unique_ptr<EchoService::Stub> stub;
    // The buffers of our uploads, kept from one upload to the next: the
    // uploads measured are short, and a real one (millions of triangles)
    // runs with a warm pool after its first few messages.
    std::shared_ptr<tev_grpc::SpentBuffers> spent = std::make_shared<tev_grpc::SpentBuffers>();
    bool warm = false; // a case's untimed first upload is done

    explicit World(Server server)
        : peer(server == Server::Go ? tev_testing::start_go_grpc_peer() : tev_testing::start_grpc_peer()) {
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
    // A fresh peer process and connections for every benchmark case,
    // kept for that case's runs: what one case leaves behind (a server's
    // heap, the flow-control windows it sized on a connection) would
    // otherwise decide the next case, and the order of the cases the
    // comparison.
    static World& for_case(Server server, const char* function, std::int64_t arg = 0) {
        static std::unique_ptr<World> current;
        static std::string current_case;
        auto name = fmt::format("{} {} {}", function, static_cast<int>(server), arg);
        if (!current || current_case != name) {
            current.reset(); // one peer at a time
            current = std::make_unique<World>(server);
            current_case = std::move(name);
        }
        return *current;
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
    static ProcessUse now(const World& w) {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
        return {u.ru_nvcsw + u.ru_nivcsw, us(u.ru_utime) + us(u.ru_stime),
                peer_use_of(w.peer.process.pid())};
    }
};

// Reports the context switches and CPU microseconds per call (or per
// `unit`, e.g. a message of a stream) since `start`, the peer's as well.
void report_use(benchmark::State& state, const World& w, const ProcessUse& start, std::int64_t calls,
                const std::string& unit = "call") {
    if (calls > 0) {
        const auto end = ProcessUse::now(w);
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

// Runs one case: `once` makes one iteration's calls and returns an error
// text, empty when all went well. A case's first iteration is untimed: the
// first calls into a fresh peer process are several times slower for
// whichever client comes first (the peer's heap grows and its pages fault
// in, a gRPC server sizes a connection's windows from what it measures on
// it), and both clients are to be measured warm.
template <typename Once>
void measure(benchmark::State& state, World& w, Once once, std::int64_t units_per_iteration,
             const std::string& unit = "call") {
    if (!std::exchange(w.warm, true)) {
        if (auto e = once(); !e.empty()) {
            state.SkipWithError(e.c_str());
            return;
        }
    }
    const auto use = ProcessUse::now(w);
    for (auto _ : state) {
        if (auto e = once(); !e.empty()) {
            state.SkipWithError(e.c_str());
            break;
        }
    }
    report_use(state, w, use, state.iterations() * units_per_iteration, unit);
}

// Calls one after another inside one task, as a command body makes them; a
// hundred per iteration so that handing the task to the run time (a wake-up
// of this thread and of a thread of the run time) is not what is measured:
// with ten it still added about 0.4 context switches to every call.
constexpr int kUnaryCalls = 100;

template <Server S>
void BM_Unary_Ours(benchmark::State& state) {
    auto& w = World::for_case(S, __func__);
    tev_grpc::Client client(w.channel);
    auto req = small_request();
    measure(
        state, w,
        [&] {
            auto ok = w.run([&]() -> asio::awaitable<bool> {
                for (int i = 0; i < kUnaryCalls; ++i) {
                    auto r = co_await client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req);
                    if (!r) {
                        co_return false;
                    }
                }
                co_return true;
            }());
            return ok ? std::string() : std::string("call failed");
        },
        kUnaryCalls);
    state.SetItemsProcessed(state.iterations() * kUnaryCalls);
}

template <Server S>
void BM_Unary_GrpcCpp(benchmark::State& state) {
    auto& w = World::for_case(S, __func__);
    auto req = small_request();
    measure(
        state, w,
        [&] {
            for (int i = 0; i < kUnaryCalls; ++i) {
                grpc::ClientContext ctx;
                EchoReply reply;
                if (auto s = w.stub->Unary(&ctx, req, &reply); !s.ok()) {
                    return s.error_message();
                }
            }
            return std::string();
        },
        kUnaryCalls);
    state.SetItemsProcessed(state.iterations() * kUnaryCalls);
}

// A new connection for one small call, as each command of the page opens
// its own: the channel opened (TLS, HTTP/2 settings), one unary call, the
// channel closed. Ours resumes the TLS session the server handed out on
// the first connection, so a later one costs no full handshake and no
// check of the certificate chain; grpc++ here makes a channel of its own
// each time, without a session cache.
template <Server S>
void BM_NewConnection_Ours(benchmark::State& state) {
    auto& w = World::for_case(S, __func__);
    auto req = small_request();
    tev_grpc::ChannelOptions o;
    o.host = "localhost";
    o.port = w.peer.port;
    o.trust_pem = tev_testing::TestCerts::get().ca.pem_text();
    measure(
        state, w,
        [&] {
            auto ok = w.run([&]() -> asio::awaitable<bool> {
                auto ch = co_await tev_grpc::Channel::open(w.io.get_executor(), o);
                if (!ch) co_return false;
                tev_grpc::Client client(*ch);
                auto r = co_await client.unary<EchoRequest, EchoReply>("/EchoService/Unary", req);
                co_return r.has_value();
            }());
            return ok ? std::string() : std::string("connection or call failed");
        },
        1, "connection");
    state.SetItemsProcessed(state.iterations());
}

template <Server S>
void BM_NewConnection_GrpcCpp(benchmark::State& state) {
    auto& w = World::for_case(S, __func__);
    auto req = small_request();
    measure(
        state, w,
        [&] {
            auto stub = grpc_peer::make_stub(w.peer.port, tev_testing::TestCerts::get().ca.pem);
            grpc::ClientContext ctx;
            EchoReply reply;
            if (auto s = stub->Unary(&ctx, req, &reply); !s.ok()) return s.error_message();
            return std::string();
        },
        1, "connection");
    state.SetItemsProcessed(state.iterations());
}

// A server stream of `count` messages of `size` bytes read by our client;
// the error text, empty when every message came.
std::string read_stream_ours(World& w, tev_grpc::Client& client, std::uint32_t count, std::size_t size) {
    EchoRequest req;
    req.set_reply_count(count);
    req.set_reply_size(size);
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
            n += (*item)->payload().size() == size ? 1 : 0;
        }
    }());
    return got == count ? std::string() : "stream failed";
}

std::string read_stream_grpc_cpp(World& w, std::uint32_t count, std::size_t size) {
    EchoRequest req;
    req.set_reply_count(count);
    req.set_reply_size(size);
    grpc::ClientContext ctx;
    auto reader = w.stub->ServerStream(&ctx, req);
    EchoReply reply;
    std::size_t n = 0;
    while (reader->Read(&reply)) {
        n += reply.payload().size() == size ? 1 : 0;
    }
    auto s = reader->Finish();
    return s.ok() && n == count ? std::string() : "stream failed";
}

template <Server S>
void BM_ServerStream256MiB_Ours(benchmark::State& state) {
    auto& w = World::for_case(S, __func__);
    tev_grpc::Client client(w.channel);
    measure(state, w, [&] { return read_stream_ours(w, client, kChunks, kChunk); }, 1);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * kChunks));
}

template <Server S>
void BM_ServerStream256MiB_GrpcCpp(benchmark::State& state) {
    auto& w = World::for_case(S, __func__);
    measure(state, w, [&] { return read_stream_grpc_cpp(w, kChunks, kChunk); }, 1);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * kChunks));
}

// Server streams of small messages: `state.range(0)` messages of 40 bytes
// each, about the size of one feature's description.
constexpr std::size_t kSmall = 40;

template <Server S>
void BM_SmallMessageStream_Ours(benchmark::State& state) {
    auto& w = World::for_case(S, __func__, state.range(0));
    tev_grpc::Client client(w.channel);
    const auto count = static_cast<std::uint32_t>(state.range(0));
    measure(state, w, [&] { return read_stream_ours(w, client, count, kSmall); }, count, "msg");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

template <Server S>
void BM_SmallMessageStream_GrpcCpp(benchmark::State& state) {
    auto& w = World::for_case(S, __func__, state.range(0));
    const auto count = static_cast<std::uint32_t>(state.range(0));
    measure(state, w, [&] { return read_stream_grpc_cpp(w, count, kSmall); }, count, "msg");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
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
        auto rs = tev_grpc::RequestStream::make(co_await asio::this_coro::executor, 5, w.spent);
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

template <Server S>
void BM_ClientStream_Ours(benchmark::State& state) {
    auto& w = World::for_case(S, __func__, state.range(0));
    tev_grpc::Client client(w.channel);
    const auto chunks = static_cast<std::size_t>(state.range(0));
    EchoRequest one;
    one.set_payload(std::string(kChunk, 'u'));
    auto msg = std::make_shared<const std::string>(one.SerializeAsString());
    measure(state, w, [&] { return upload_ours(w, client, msg, chunks); }, 1);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * chunks));
}

template <Server S>
void BM_ClientStream_GrpcCpp(benchmark::State& state) {
    auto& w = World::for_case(S, __func__, state.range(0));
    const auto chunks = static_cast<std::size_t>(state.range(0));
    EchoRequest one;
    one.set_payload(std::string(kChunk, 'u'));
    measure(state, w, [&] { return upload_grpc_cpp(w, one, chunks); }, 1);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * chunks));
}

} // namespace

// Each case against one server; uploads of n = 32 and 8n = 256 messages of
// 1 MiB. Streams run for at least 3 s: a fresh server's first hundreds of
// MiB are slower for either client (its heap grows, its flow-control
// windows widen), and shorter runs would measure that ramp, not the
// transport.
#define FERROX_GRPC_BENCHMARKS(server)                                                                          \
    BENCHMARK_TEMPLATE(BM_Unary_Ours, server)->MinTime(2)->UseRealTime();                                       \
    BENCHMARK_TEMPLATE(BM_Unary_GrpcCpp, server)->MinTime(2)->UseRealTime();                                    \
    BENCHMARK_TEMPLATE(BM_NewConnection_Ours, server)->MinTime(2)->UseRealTime()->Unit(benchmark::kMicrosecond);  \
    BENCHMARK_TEMPLATE(BM_NewConnection_GrpcCpp, server)->MinTime(2)->UseRealTime()->Unit(benchmark::kMicrosecond); \
    BENCHMARK_TEMPLATE(BM_ServerStream256MiB_Ours, server)->MinTime(3)->UseRealTime()->Unit(benchmark::kMillisecond); \
    BENCHMARK_TEMPLATE(BM_ServerStream256MiB_GrpcCpp, server)                                                    \
        ->MinTime(3)->UseRealTime()->Unit(benchmark::kMillisecond);                                              \
    BENCHMARK_TEMPLATE(BM_ClientStream_Ours, server)                                                             \
        ->Arg(32)->Arg(256)->MinTime(3)->UseRealTime()->Unit(benchmark::kMillisecond);                           \
    BENCHMARK_TEMPLATE(BM_ClientStream_GrpcCpp, server)                                                          \
        ->Arg(32)->Arg(256)->MinTime(3)->UseRealTime()->Unit(benchmark::kMillisecond);                           \
    BENCHMARK_TEMPLATE(BM_SmallMessageStream_Ours, server)                                                       \
        ->Arg(12500)->Arg(100000)->MinTime(3)->UseRealTime()->Unit(benchmark::kMillisecond);                     \
    BENCHMARK_TEMPLATE(BM_SmallMessageStream_GrpcCpp, server)                                                    \
        ->Arg(12500)->Arg(100000)->MinTime(3)->UseRealTime()->Unit(benchmark::kMillisecond)

FERROX_GRPC_BENCHMARKS(Server::GrpcCpp);
#ifdef FERROX_GO_PEER
FERROX_GRPC_BENCHMARKS(Server::Go);
#endif

BENCHMARK_MAIN();
