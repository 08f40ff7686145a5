// The upload engine against a raw replay of the same encoded messages, both
// into the test server's discard stream, and the client's peak memory as
// the upload grows.
//
//   upload_bench throughput          SGrids of n = 2^19 and 8n nodes with
//                                    five Float64 columns (pushed one value
//                                    at a time, or in runs), TIN of 10^7
//                                    triangles: engine vs replay (MB/s, ratio,
//                                    and the client's CPU seconds of each)
//   upload_bench message-size        raw messages of 4 KiB to 1 MiB (per message)
//   upload_bench pushes              pushes per second per property type,
//                                    and values per second of numeric runs
//                                    (no network: the chunks are dropped)
//   upload_bench memory MB           one upload of about MB megabytes;
//                                    prints the client's VmHWM
//   upload_bench grid-memory L [values]  one SGrid of 2^14 × L nodes with
//                                    five Float64 columns (runs, or one
//                                    value at a time); MB/s and VmHWM
//
// Each mode runs in a process of its own so that VmHWM is that mode's.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "common.pb.h"
#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_testing/test_certs.hpp"
#include "tev_testing/process_status.hpp"

namespace sg = tev_network::sending_geometry;
using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;
using Clock = std::chrono::steady_clock;

namespace {

using test_server::client::Runtime;


// Counts (and optionally keeps) what the engine sends, passing it on.
class CountingQueue final : public sg::MessageQueue {
public:
    // Both pointers may be null. A null inner turns the queue into a sink that accepts everything,
    // and a null keep means that no copies are stored. The vector behind keep is not owned, so it
    // must outlive the queue.
    CountingQueue(std::shared_ptr<sg::MessageQueue> inner, std::vector<std::string>* keep)
        : inner_(std::move(inner)), keep_(keep) {}
    asio::awaitable<bool> send(std::string m) override {
        // The counting and the kept copy come before the move in the last line, which leaves m
        // empty of use. A message that the inner queue then refuses has therefore been counted as
        // well. The size is that of the encoded message, without whatever framing the transport
        // adds.
        bytes += m.size();
        ++messages;
        if (keep_) keep_->push_back(m);
        // With nothing behind it the queue reports success at once, so the sender runs on as if
        // the peer took each message without delay.
        if (!inner_) co_return true;
        co_return co_await inner_->send(std::move(m));
    }
    asio::awaitable<bool> finish() override {
        if (!inner_) co_return true;
        co_return co_await inner_->finish();
    }
    void fail(std::string r) override {
        // With no inner queue the reason is dropped, since there is no call to tell.
        if (inner_) inner_->fail(std::move(r));
    }
    std::string spare() override { return inner_ ? inner_->spare() : std::string{}; }
    std::uint64_t bytes = 0, messages = 0;
    // Public because start_call in discard_transfer reaches through it to the stream that the call
    // has to read from.
    std::shared_ptr<sg::MessageQueue> inner_;

private:
    std::vector<std::string>* keep_;
};

// One end of a request stream: the engine writes here while the streaming call reads the other
// end. The capacity is the same sg::kRequestCapacity that replay() uses, so both sides of the
// comparison are held back by the same limit.
struct DiscardQueue final : sg::MessageQueue {
    explicit DiscardQueue(const asio::any_io_executor& ex)
        : stream(tev3_api::common::RequestStream::make(ex, sg::kRequestCapacity)) {}
    asio::awaitable<bool> send(std::string m) override { co_return co_await stream->send(std::move(m)); }
    asio::awaitable<bool> finish() override { co_return co_await stream->finish(); }
    void fail(std::string r) override { stream->fail(std::move(r)); }
    // The buffers the connection hands back, as the upload's own queue
    // reuses them.
    std::string spare() override { return stream->spare_buffer(); }
    // Shared with the call started in start_call, so the stream lives until both the queue and the
    // call have let go of it.
    std::shared_ptr<tev3_api::common::RequestStream> stream;
};

// A transfer whose call is the server's discard stream (or nothing at all
// with `api` null); every column name is a destination.
sg::FeatureTransfer<sg::CreateFamily> discard_transfer(tev3_api::TevApi* api, std::shared_ptr<CountingQueue>* counter,
                                                       std::vector<std::string>* keep) {
    // Two families of destinations: c0 to c9, all Float64 with numbers 1 to 10, for the columns of
    // f64_columns(); and one per property type under its display name, numbers 100 to 109, for
    // pushes(). The ranges do not overlap, so no two columns share a number.
    sg::FeatureTransfer<sg::CreateFamily> t;
    for (int k = 0; k < 10; ++k) t.properties["c" + std::to_string(k)] = {k + 1, PropertyType::Float64};
    for (int k = 0; k < 10; ++k)
        t.properties[std::string(tev_geometry::display(static_cast<PropertyType>(k)))] = {k + 100,
                                                                                       static_cast<PropertyType>(k)};
    // The lambda keeps the raw pointers api, counter and keep, so what they point to must outlive
    // the transfer and the queues it makes.
    t.make_queue = [api, counter, keep](const asio::any_io_executor& ex) -> std::shared_ptr<sg::MessageQueue> {
        // Handing the queue out through counter lets the caller read the totals after the run. The
        // pointer is replaced whenever this transfer makes a queue, so figures of an earlier pass
        // must be read before the next pass starts.
        auto q = std::make_shared<CountingQueue>(api ? std::make_shared<DiscardQueue>(ex) : nullptr, keep);
        *counter = q;
        return q;
    };
    t.start_call = [api](std::shared_ptr<sg::MessageQueue> q) -> asio::awaitable<tev_helper::Result<sg::CreateReply>> {
        // The unchecked casts hold because make_queue above builds exactly these types: a
        // CountingQueue outside and, where inner_ is set, a DiscardQueue inside. A change of queue
        // type there has to be made here too.
        auto inner = std::static_pointer_cast<CountingQueue>(q)->inner_;
        // Without a server there is no call to make, so an empty reply stands in for success.
        if (!inner) co_return sg::CreateReply{};
        auto stream = std::static_pointer_cast<DiscardQueue>(inner)->stream;
        // The stream goes to the call while the engine is still writing into it. The server's
        // answer carries no data, hence the default reply below; a failure is passed on as its
        // message text.
        auto r = co_await api->feature_client.client_streaming<::Empty>("/TestBench/discard", stream);
        if (!r) co_return tev_helper::fail(r.error().message());
        co_return sg::CreateReply{};
    };
    return t;
}

asio::awaitable<tev_helper::Result<std::unique_ptr<sg::CollectionSender<sg::CreateFamily>>>>
open(sg::FeatureTransfer<sg::CreateFamily>& t) {
    return sg::open_collection(t, sg::GeometryMeta{"bench"});
}

tev_geometry::PropertyList f64_columns(int n) {
    tev_geometry::PropertyList l;
    // The names must be among the destinations c0 to c9 that discard_transfer registers, which
    // limits n to 10.
    for (int k = 0; k < n; ++k) l.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_f64("c" + std::to_string(k))));
    return l;
}

sg::CollectionSender<sg::CreateFamily>::PartResult sgrid(sg::CollectionSender<sg::CreateFamily>& s, tev_geometry::GridBound b) {
    // Point alignment gives one value per node, so a column is as long as the list of points that
    // push_sgrid() pushes.
    return s.push_sgrid(b, std::nullopt, false, {}, tev_geometry::GridPropertyAlignment::Point, {}, f64_columns(5));
}
sg::CollectionSender<sg::CreateFamily>::PartResult tin(sg::CollectionSender<sg::CreateFamily>& s) {
    return s.push_tin({}, tev_geometry::PropertyList{});
}

// An SGrid of 128 × 128 × `layers` nodes (2^14 a layer) with five Float64
// columns. `runs`: each column goes as a reader of a column file hands it
// on, in runs of 2^17 values (1 MiB) with every 97th entry missing;
// otherwise one value at a time.
asio::awaitable<std::string> push_sgrid(sg::FeatureTransfer<sg::CreateFamily>& t, std::uint64_t layers, bool runs) {
    // Errors leave this coroutine as text and an empty string means success; push_tin() and
    // replay() follow the same rule, and the callers test for it with empty().
    auto s = co_await open(t);
    if (!s) co_return s.error().message();
    tev_geometry::GridBound b;
    b.upper = {128, 128, static_cast<std::int64_t>(layers)};
    auto p = co_await sgrid(**s, b);
    if (!p) co_return p.error().message();
    // A layer has 128 × 128 = 16384 = 2^14 nodes, so 32 layers give 2^19 nodes and 256 layers give
    // 2^22. This count must agree with the bound set above.
    const std::uint64_t n = layers << 14;
    for (std::uint64_t i = 0; i < n; ++i) {
        auto pp = (*p)->push_point(tev_geometry::Point{double(i), double(i) * 0.5, 1.0});
        // A push that completed at once costs no suspension. Otherwise the pending part is awaited
        // before the next point, which is how a slow connection holds the loop back.
        if (!pp.is_ready()) {
            auto r = co_await std::move(pp).resolve();
            if (!r) co_return r.error().message();
        }
    }
    // 2^17 values are 8 layers of nodes, so a grid of 32 layers sends each column in 4 runs.
    constexpr std::size_t kRun = std::size_t{1} << 17;
    std::vector<double> run(kRun);
    tev_geometry::MissingBits missing;
    // The pattern is built once and starts again with each run: entries 0, 97, 194 and so on of
    // the run are missing.
    for (std::size_t i = 0; i < kRun; ++i) missing.push(i % 97 == 0);
    for (int c = 0; c < 5; ++c) {
        if (runs) {
            for (std::uint64_t first = 0; first < n; first += kRun) {
                const std::size_t len = std::min<std::uint64_t>(kRun, n - first);
                // The fraction tells the columns apart: at node 10, column 0 holds 10.0 and column
                // 3 holds 10.75. The buffer is refilled for the next run, which is why the push
                // below is awaited first.
                for (std::size_t i = 0; i < len; ++i) run[i] = double(first + i) + 0.25 * c;
                auto r = co_await (*p)->property(c).push_values(std::span<const double>(run.data(), len),
                                                                 tev_geometry::MissingRun::of(missing));
                if (!r) co_return r.error().message();
            }
            continue;
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            // Taking i modulo kRun first repeats the pattern of the run path, so both paths send
            // the same missing entries. Node 131072, the first of the second run, is missing in
            // both, although 131072 % 97 is 25.
            auto v = (*p)->property(c).push_value(
                i % kRun % 97 == 0 ? PropertyValue::missing(PropertyType::Float64)
                                   : PropertyValue::of<PropertyType::Float64>(double(i) + 0.25 * c));
            if (!v->is_ready()) {
                auto r = co_await std::move(*v).resolve();
                if (!r) co_return r.error().message();
            }
        }
    }
    // Finishing the collection yields the server's reply, so a failure of the call that no push
    // reported still shows up here.
    auto reply = co_await (*s)->finish();
    co_return reply ? std::string() : reply.error().message();
}

asio::awaitable<std::string> push_tin(sg::FeatureTransfer<sg::CreateFamily>& t, std::uint64_t triangles) {
    auto s = co_await open(t);
    if (!s) co_return s.error().message();
    auto p = co_await tin(**s);
    if (!p) co_return p.error().message();
    // A strip shares its nodes between neighbouring triangles: 10,000,000 triangles need 5,000,002
    // points, and the last triangle refers to points 4999999, 5000000 and 5000001.
    const std::uint64_t points = triangles / 2 + 2;
    for (std::uint64_t i = 0; i < points; ++i) {
        auto pp = (*p)->push_point(tev_geometry::Point{double(i), double(i % 1000), 0.0});
        if (!pp.is_ready()) {
            auto r = co_await std::move(pp).resolve();
            if (!r) co_return r.error().message();
        }
    }
    for (std::uint64_t i = 0; i < triangles; ++i) {
        // Integer division gives two successive triangles the same three indices: elements 0 and 1
        // are both (0, 1, 2), and 2 and 3 are both (1, 2, 3). The load is what counts here, not
        // the shape of the surface.
        tev_geometry::Triangle tr{{i / 2, i / 2 + 1, i / 2 + 2}};
        auto pe = (*p)->push_element(tr);
        if (!pe.is_ready()) {
            auto r = co_await std::move(pe).resolve();
            if (!r) co_return r.error().message();
        }
    }
    auto reply = co_await (*s)->finish();
    co_return reply ? std::string() : reply.error().message();
}

// Sends messages that are already encoded through the same kind of stream to the same method as
// the engine's upload, so the difference in time is the engine's own work. The vector is held by
// reference and must outlive the coroutine.
asio::awaitable<std::string> replay(tev3_api::TevApi& api, const std::vector<std::string>& messages) {
    auto ex = co_await asio::this_coro::executor;
    auto stream = tev3_api::common::RequestStream::make(ex, sg::kRequestCapacity);
    // The lambda refers to locals of this coroutine. They stay valid because replay() does not
    // return before the call has ended and done.get() has its result.
    auto call = [&]() -> asio::awaitable<std::string> {
        auto r = co_await api.feature_client.client_streaming<::Empty>("/TestBench/discard", stream);
        co_return r ? std::string() : r.error().message();
    };
    auto feed = [&]() -> asio::awaitable<void> {
        for (const auto& m : messages) {
            // Into a buffer the connection handed back, as the engine does.
            std::string copy = stream->spare_buffer();
            copy.assign(m);
            // A refused send means that the call is over, so feeding stops without finish(). The
            // reason is then reported by the call itself through done.
            if (!co_await stream->send(std::move(copy))) co_return;
        }
        // Marks the end of the requests. Without it the server would keep waiting for more
        // messages and the call would not complete.
        co_await stream->finish();
    };
    // The call is started before the feeding because the stream holds a limited amount: with
    // nobody reading it, the feeder would stall once it is full.
    auto done = asio::co_spawn(ex, call(), asio::use_future);
    co_await feed();
    co_return done.get();
}

// Server, runtime, channel and signed-in client for one mode. The order of the members matters:
// the constructor needs the server's address and the runtime's executor, and destruction runs
// backwards, so the client and channel go before the runtime, and the server goes last.
struct Env {
    test_server::TestServer server{{.seed = "source", .tls = true, .extra_args = {"--no-journal"}}};
    Runtime rt;
    std::shared_ptr<tev_grpc::Channel> channel;
    std::optional<tev3_api::TevApi> api;
    Env() {
        tev_grpc::ChannelOptions o;
        o.host = server.host();
        o.port = server.port();
        // The server is started with TLS, so the channel has to trust the test authority that
        // signed its certificate.
        o.trust_pem = tev_testing::TestCerts::get().ca.pem_text();
        channel = *rt.run(tev_grpc::Channel::open(rt.executor(), std::move(o)));
        auto a = rt.run([&]() -> asio::awaitable<std::shared_ptr<tev_helper::Result<tev3_api::TevApi>>> {
            auto r = co_await tev3_api::TevApi::connect(tev3_api::common::RuntimeHolder::handle(rt.executor(), true),
                                                        channel, "tester", "secret", false);
            co_return std::make_shared<tev_helper::Result<tev3_api::TevApi>>(std::move(r));
        }());
        // Here *a is the result and **a the client inside it. A constructor has no return value
        // for an error, so a failed sign-in is thrown.
        if (!*a) throw std::runtime_error(a->error().full());
        api.emplace(std::move(**a));
    }
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU seconds this process (the client; the server runs apart) has used:
// on a loaded machine a steadier figure than the wall clock.
double cpu_seconds() {
    // RUSAGE_SELF sums all threads of the process, so work done on the runtime's own threads is
    // included. User and system time are added, since sending spends much of its time in the
    // kernel.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Runs each case three times: once to record its messages, once live through the engine, once as a
// replay of the recording. The last two are timed.
int throughput() {
    Env env;
    struct Case {
        const char* name;
        std::function<asio::awaitable<std::string>(sg::FeatureTransfer<sg::CreateFamily>&)> run;
    };
    // n = 2^19 nodes, 8n = 2^22.
    std::vector<Case> cases = {
        {"SGrid n, 5 Float64, one at a time", [](auto& t) { return push_sgrid(t, 32, false); }},
        {"SGrid n, 5 Float64 columns in runs", [](auto& t) { return push_sgrid(t, 32, true); }},
        {"SGrid 8n, 5 Float64 columns in runs", [](auto& t) { return push_sgrid(t, 256, true); }},
        {"TIN 10^7 triangles", [](auto& t) { return push_tin(t, 10'000'000); }},
    };
    fmt::print("{:<40} {:>10} {:>10} {:>12} {:>12} {:>8} {:>12} {:>12}\n", "upload", "MB", "messages",
               "engine MB/s", "replay MB/s", "ratio", "engine CPU s", "replay CPU s");
    for (auto& c : cases) {
        std::shared_ptr<CountingQueue> counter;
        // Holds a whole upload in memory for the replay, so the peak memory of this mode says
        // nothing about the engine; the memory modes measure that.
        std::vector<std::string> kept;
        // Capture the messages once (no network), then time both ways.
        auto capture = discard_transfer(nullptr, &counter, &kept);
        if (auto e = env.rt.run(c.run(capture)); !e.empty()) return std::fprintf(stderr, "%s\n", e.c_str()), 1;
        // Read now, because the live run replaces the queue behind counter. Both rates divide by
        // this one size, so their ratio depends on the two times alone.
        const double mb = double(counter->bytes) / 1e6;
        const auto messages = counter->messages;
        // No copies are kept in the timed run, as copying every message would be charged to the
        // engine.
        auto live = discard_transfer(&*env.api, &counter, nullptr);
        auto t0 = Clock::now();
        double cpu0 = cpu_seconds();
        if (auto e = env.rt.run(c.run(live)); !e.empty()) return std::fprintf(stderr, "%s\n", e.c_str()), 1;
        const double engine = mb / seconds_since(t0);
        const double engine_cpu = cpu_seconds() - cpu0;
        // Both clocks are restarted, so the replay is not charged for the engine's run.
        t0 = Clock::now();
        cpu0 = cpu_seconds();
        if (auto e = env.rt.run(replay(*env.api, kept)); !e.empty()) return std::fprintf(stderr, "%s\n", e.c_str()), 1;
        const double raw = mb / seconds_since(t0);
        const double replay_cpu = cpu_seconds() - cpu0;
        // A ratio below 1 means that the engine is slower than the bare replay: 400 MB/s against
        // 500 MB/s prints 0.80.
        fmt::print("{:<40} {:>10.1f} {:>10} {:>12.1f} {:>12.1f} {:>8.2f} {:>12.2f} {:>12.2f}\n", c.name, mb, messages,
                   engine, raw, engine / raw, engine_cpu, replay_cpu);
    }
    return 0;
}

int message_size() {
    Env env;
    fmt::print("{:<12} {:>10} {:>10} {:>14}\n", "message", "count", "MB/s", "us/message");
    for (std::size_t size : {std::size_t{4096}, std::size_t{16} << 10, std::size_t{64} << 10, std::size_t{256} << 10,
                             std::size_t{1} << 20}) {
        // The volume is the same for each size, so the count varies: 65536 messages of 4 KiB down
        // to 256 of 1 MiB. A cost per message therefore shows as a lower rate at the small sizes.
        const std::size_t total = std::size_t{256} << 20;
        // A field the stream's message type does not know (20, bytes): the
        // server skips it, as it would skip a chunk it does not look into.
        auto varint = [](std::size_t v) {
            // Protobuf's variable-length integer: seven bits a byte, lowest first, with the top
            // bit set while more follow. 4092 becomes FC 1F.
            std::string out;
            while (v >= 0x80) {
                out.push_back(static_cast<char>((v & 0x7f) | 0x80));
                v >>= 7;
            }
            out.push_back(static_cast<char>(v));
            return out;
        };
        // The message must come out at exactly size bytes: two for the tag, the length, then the
        // payload. For 4096 the first guess of 4092 fits with a two-byte length. For 65536 the
        // length takes three bytes, so 65532 is lowered to 65531.
        std::size_t payload = size - 4;
        while (2 + varint(payload).size() + payload > size) --payload;
        // The two tag bytes encode field 20 with wire type 2: 20 × 8 + 2 = 162, which as a varint
        // is A2 01.
        std::string one = std::string("\xA2\x01") + varint(payload) + std::string(payload, 'x');
        std::vector<std::string> msgs(total / size, one);
        auto t0 = Clock::now();
        if (auto e = env.rt.run(replay(*env.api, msgs)); !e.empty()) return std::fprintf(stderr, "%s\n", e.c_str()), 1;
        const double s = seconds_since(t0);
        fmt::print("{:<12} {:>10} {:>10.1f} {:>14.2f}\n", fmt::format("{} KiB", size >> 10), msgs.size(),
                   double(total) / 1e6 / s, s * 1e6 / double(msgs.size()));
    }
    return 0;
}

int pushes() {
    Runtime rt;
    fmt::print("{:<22} {:>14}\n", "property type", "pushes/s");
    for (int k = 0; k < 10; ++k) {
        // Relies on the property types being numbered 0 to 9 without gaps, as the loop in
        // discard_transfer does.
        const auto type = static_cast<PropertyType>(k);
        std::shared_ptr<CountingQueue> counter;
        // A null api means that no server is needed: messages are encoded, counted and dropped, so
        // the figure is the cost of the push path alone.
        auto t = discard_transfer(nullptr, &counter, nullptr);
        const std::uint64_t n = 2'000'000;
        auto run = [&]() -> asio::awaitable<double> {
            auto s = co_await open(t);
            tev_geometry::PropertyList cols;
            // The column is named after its type because discard_transfer registers a destination
            // of that type under that name.
            cols.push_back(tev_geometry::Property::vertex(
                tev_geometry::RawProperty::new_empty(type, std::string(tev_geometry::display(type)))));
            auto pending = (*s)->push_point_set({}, cols);
            auto p = co_await std::move(pending);
            // A placeholder of the right type, replaced by a real value in the switch, so that
            // present values are measured and not missing ones.
            PropertyValue value = PropertyValue::missing(type);
            switch (type) {
                case PropertyType::Integer: value = PropertyValue::of<PropertyType::Integer>(7); break;
                case PropertyType::Float64: value = PropertyValue::of<PropertyType::Float64>(7.5); break;
                case PropertyType::Float32: value = PropertyValue::of<PropertyType::Float32>(7.5F); break;
                case PropertyType::Bool: value = PropertyValue::of<PropertyType::Bool>(true); break;
                case PropertyType::String: value = PropertyValue::of<PropertyType::String>(std::string("facies")); break;
                case PropertyType::VecInt: value = PropertyValue::of<PropertyType::VecInt>(std::vector<std::int64_t>{1, 2}); break;
                case PropertyType::VecFloat64: value = PropertyValue::of<PropertyType::VecFloat64>(std::vector<double>{1, 2}); break;
                case PropertyType::VecFloat32: value = PropertyValue::of<PropertyType::VecFloat32>(std::vector<float>{1, 2}); break;
                case PropertyType::VecBool: value = PropertyValue::of<PropertyType::VecBool>(std::vector<bool>{true}); break;
                case PropertyType::Timestamp:
                    value = PropertyValue::of<PropertyType::Timestamp>(tev_helper::UtcDateTime{2020, 1, 2, 3600, 0});
                    break;
            }
            // The clock starts once the collection, the part and the value exist, so the figure
            // covers the pushes and not the set-up.
            auto t0 = Clock::now();
            for (std::uint64_t i = 0; i < n; ++i) {
                auto o = (*p)->property(0).push_value(value);
                if (!o->is_ready()) (void)co_await std::move(*o).resolve();
            }
            const double s_ = seconds_since(t0);
            co_return double(n) / s_;
        };
        fmt::print("{:<22} {:>14.0f}\n", tev_geometry::display(type), rt.run(run()));
    }
    // The numeric columns again, handed on in runs of 2^16 values (every
    // 97th missing), as a reader of a value file does.
    auto runs = [&]<typename V>(PropertyType type, V sample) {
        // V must be the C++ type that the property type stores, as in the three calls below:
        // std::int64_t, double and float.
        std::shared_ptr<CountingQueue> counter;
        auto t = discard_transfer(nullptr, &counter, nullptr);
        const std::uint64_t n = 32'000'000;
        auto run = [&]() -> asio::awaitable<double> {
            auto s = co_await open(t);
            tev_geometry::PropertyList cols;
            cols.push_back(tev_geometry::Property::vertex(
                tev_geometry::RawProperty::new_empty(type, std::string(tev_geometry::display(type)))));
            auto pending = (*s)->push_point_set({}, cols);
            auto p = co_await std::move(pending);
            // One block is filled before the clock starts and sent again and again, so producing
            // the values is not part of the figure.
            std::vector<V> block(std::size_t{1} << 16, sample);
            tev_geometry::MissingBits missing;
            for (std::size_t i = 0; i < block.size(); ++i) missing.push(i % 97 == 0);
            auto t0 = Clock::now();
            for (std::uint64_t i = 0; i < n; i += block.size())
                (void)co_await (*p)->property(0).push_values(std::span<const V>(block),
                                                             tev_geometry::MissingRun::of(missing));
            co_return double(n) / seconds_since(t0);
        };
        fmt::print("{:<22} {:>14.0f}\n", fmt::format("{}, runs", tev_geometry::display(type)), rt.run(run()));
    };
    runs(PropertyType::Integer, std::int64_t{7});
    runs(PropertyType::Float64, 7.5);
    runs(PropertyType::Float32, 7.5F);
    return 0;
}

// One SGrid upload of 2^14 × `layers` nodes (columns in runs, or one value
// at a time), then the client's VmHWM.
int grid_memory(std::uint64_t layers, bool runs) {
    Env env;
    std::shared_ptr<CountingQueue> counter;
    auto t = discard_transfer(&*env.api, &counter, nullptr);
    // Taken after the server is up and the client signed in, so the rate leaves that out. VmHWM,
    // in contrast, is the peak of the process since its start and includes it.
    const auto t0 = Clock::now();
    if (auto e = env.rt.run(push_sgrid(t, layers, runs)); !e.empty()) return std::fprintf(stderr, "%s\n", e.c_str()), 1;
    const double s = seconds_since(t0);
    fmt::print("SGrid {:>9} nodes {:<13} {:>6.0f} MB  messages {:>8}  {:>6.1f} MB/s  VmHWM {}\n", layers << 14,
               runs ? "in runs" : "one at a time", double(counter->bytes) / 1e6, counter->messages,
               double(counter->bytes) / 1e6 / s, fmt::format("{} kB", tev_testing::status_kib("VmHWM")));
    return 0;
}

// The size asked for is turned into a number of triangles by an estimate: 16 MB gives 571428
// triangles and 285716 points. The line printed at the end shows the bytes really sent, and those
// are the ones to set against the peak.
int memory(std::uint64_t megabytes) {
    Env env;
    std::shared_ptr<CountingQueue> counter;
    auto t = discard_transfer(&*env.api, &counter, nullptr);
    // About 27 bytes a point on the wire.
    const std::uint64_t triangles = megabytes * 1'000'000 / 28;
    if (auto e = env.rt.run(push_tin(t, triangles)); !e.empty()) return std::fprintf(stderr, "%s\n", e.c_str()), 1;
    fmt::print("upload {:>6.0f} MB  messages {:>8}  VmHWM {}\n", double(counter->bytes) / 1e6, counter->messages,
               fmt::format("{} kB", tev_testing::status_kib("VmHWM")));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "throughput";
    if (mode == "throughput") return throughput();
    if (mode == "message-size") return message_size();
    if (mode == "pushes") return pushes();
    if (mode == "memory") return memory(argc > 2 ? std::stoull(argv[2]) : 16);
    // The word "values" selects one value at a time; with another word, or none, the columns go in
    // runs.
    if (mode == "grid-memory")
        return grid_memory(argc > 2 ? std::stoull(argv[2]) : 32, !(argc > 3 && std::string(argv[3]) == "values"));
    // An unknown mode exits with 2, which keeps it apart from the 1 that a failed upload returns.
    std::fprintf(stderr, "modes: throughput, message-size, pushes, memory MB, grid-memory LAYERS [runs|values]\n");
    return 2;
}
