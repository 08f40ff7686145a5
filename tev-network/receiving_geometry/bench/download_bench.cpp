// The streamed download against a raw read of the same server stream, and
// the client's peak memory as the feature grows.
//
//   download_bench [SIZES_MB...]   (default 16 64 256)
//
// For a TIN and an SGrid (uploaded through the upload engine into the test
// server) of about each size: three children each read the same
// load_feature2 stream
//   raw       messages decoded, then dropped
//   geometry  into_buffered_geometry (the whole feature in memory)
//   streams   every stream of every part read side by side, items dropped
// and print seconds and VmHWM; the median of three runs is reported.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/receiving_geometry.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/test_certs.hpp"
#include "tev_testing/process_status.hpp"

namespace rg = tev_network::receiving_geometry;
namespace sg = tev_network::sending_geometry;
using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;
using Clock = std::chrono::steady_clock;

namespace {

using test_server::client::Runtime;


// Opens a channel to the server on the loopback address and logs in over it. Both steps run to
// completion on `rt`, and an error from either becomes an exception, so callers get a usable api
// or none at all.
std::shared_ptr<tev3_api::TevApi> connect(Runtime& rt, std::uint16_t port) {
    tev_grpc::ChannelOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    // Plain TCP: the children cannot share the parent's test certificates.
    o.plaintext = true;
    auto ch = rt.run(tev_grpc::Channel::open(rt.executor(), std::move(o)));
    if (!ch) throw std::runtime_error(ch.error().full());
    // The holder and the channel are parameters, not captures, so the coroutine's own frame holds
    // them across its suspensions instead of relying on the lambda object staying alive.
    auto api = rt.run([](std::shared_ptr<tev3_api::common::RuntimeHolder> h, std::shared_ptr<tev_grpc::Channel> c)
                          -> asio::awaitable<std::shared_ptr<tev3_api::TevApi>> {
        auto a = co_await tev3_api::TevApi::connect(std::move(h), std::move(c), "tester", "secret", true);
        if (!a) throw std::runtime_error(a.error().full());
        co_return std::make_shared<tev3_api::TevApi>(std::move(*a));
    }(rt.holder(), *ch));
    return api;
}

// ------------------------------------------------------------ children

asio::awaitable<std::uint64_t> read_raw(tev3_api::TevApi& api, std::int64_t id) {
    ::LoadFeature2Request req;
    req.set_feature_id(id);
    auto stream = co_await tev3_api::load_feature2(api, req);
    if (!stream) throw std::runtime_error(stream.error().full());
    // Sums the serialized size of the messages. This is the one byte count the benchmark takes;
    // the other two readers return 0, and the parent uses this sum for their rates too.
    std::uint64_t bytes = 0;
    for (;;) {
        auto m = co_await stream->next();
        if (!m) throw std::runtime_error(m.error().full());
        // A result without a message is the clean end of the stream. A broken stream arrives as an
        // error and throws above, so a cut download never reports a short count.
        if (!*m) co_return bytes;
        bytes += (*m)->ByteSizeLong();
    }
}

asio::awaitable<std::uint64_t> read_geometry(tev3_api::TevApi& api, std::int64_t id) {
    ::LoadFeature2Request req;
    req.set_feature_id(id);
    auto dl = co_await tev3_api::feature_api::load_feature_stream(api, req);
    if (!dl) throw std::runtime_error(dl.error().full());
    // This succeeds only when the whole feature was received and the consumer ended cleanly, so no
    // separate call to `outcome` is needed here.
    auto g = co_await (*dl)->into_buffered_geometry();
    if (!g) throw std::runtime_error(g.error().full());
    co_return 0;
}

// Batches where the stream has them (points, primitives, property values),
// items otherwise.
template <typename S>
asio::awaitable<tev_helper::Result<void>> drain(S stream) {
    for (;;) {
        // The choice is made at compile time for each stream type: points, triangles and property
        // values have `next_batch`, while split nodes and cell faces are read one by one. `stream`
        // is a parameter of this coroutine and lives in its frame, so the reference captured here
        // stays valid while the call is awaited.
        auto v = co_await [&] {
            if constexpr (requires { stream.next_batch(); }) return stream.next_batch();
            else return stream.next();
        }();
        // The error is returned, not thrown, so it travels through the task's future to the loop
        // in `read_streams` that collects the results.
        if (!v) co_return std::unexpected(std::move(v.error()));
        if (!*v) co_return tev_helper::Result<void>{};
    }
}

// Flag streams offer `next_chunk` in place of `next` or `next_batch`, so `drain` cannot read them.
asio::awaitable<tev_helper::Result<void>> drain_bytes(rg::ByteStream stream) {
    for (;;) {
        auto v = co_await stream.next_chunk();
        if (!v) co_return std::unexpected(std::move(v.error()));
        if (!*v) co_return tev_helper::Result<void>{};
    }
}

// Every stream of every part, side by side, the way a writer reads them.
asio::awaitable<std::uint64_t> read_streams(tev3_api::TevApi& api, std::int64_t id, asio::any_io_executor ex) {
    ::LoadFeature2Request req;
    req.set_feature_id(id);
    auto dl = co_await tev3_api::feature_api::load_feature_stream(api, req);
    if (!dl) throw std::runtime_error(dl.error().full());
    // One part is read to its end before the next is asked for. The loop ends when `next_part`
    // yields none, which means every part was handed out and the collection's footer passed.
    for (;;) {
        auto part = co_await (*dl)->parts().next_part();
        if (!part) throw std::runtime_error(part.error().full());
        if (!*part) break;
        auto& g = **part;
        // One task per stream, all started before any is waited for. The consumer fills bounded
        // channels in message order and waits when one is full, so reading the points to their end
        // first could stall: a full triangle channel would hold back the footer that ends the
        // points.
        std::vector<std::future<tev_helper::Result<void>>> tasks;
        // A `take_*` call gives nothing when its slot holds no stream, and then no task is
        // started. The stream is moved into the task, which owns it until it is drained.
        if (auto s = g.take_point_stream()) tasks.push_back(asio::co_spawn(ex, drain(std::move(*s)), asio::use_future));
        if (auto s = g.take_triangle_stream())
            tasks.push_back(asio::co_spawn(ex, drain(std::move(*s)), asio::use_future));
        for (std::size_t k = 0; k < g.properties().size(); ++k)
            if (auto s = g.take_property_stream(k))
                tasks.push_back(asio::co_spawn(ex, drain(std::move(*s)), asio::use_future));
        if (auto s = g.take_region_flag_stream())
            tasks.push_back(asio::co_spawn(ex, drain_bytes(std::move(*s)), asio::use_future));
        if (auto s = g.take_node_flag_stream())
            tasks.push_back(asio::co_spawn(ex, drain_bytes(std::move(*s)), asio::use_future));
        if (auto s = g.take_split_node_stream())
            tasks.push_back(asio::co_spawn(ex, drain(std::move(*s)), asio::use_future));
        // `grid()` is empty for a part that is not a grid, such as a TIN, so it is tested before
        // the face count is read.
        for (std::size_t k = 0; g.grid() && k < g.grid()->split_faces.size(); ++k)
            if (auto s = g.take_cell_face_stream(k))
                tasks.push_back(asio::co_spawn(ex, drain(std::move(*s)), asio::use_future));
        // The futures are waited for off the run time's threads.
        co_await asio::co_spawn(ex, [](std::vector<std::future<tev_helper::Result<void>>>* t) -> asio::awaitable<void> {
            for (auto& f : *t) {
                // Polls without blocking and sleeps on a timer between tries. A blocking wait
                // would hold a thread of the executor that the drain tasks need in order to
                // finish.
                while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
                    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
                    co_await timer.async_wait(asio::use_awaitable);
                }
                // `get` rethrows an exception that escaped the task; an error the stream reported
                // comes back as a value and is thrown here. `tasks` lives in the caller's frame,
                // which stays suspended until this loop ends, so the pointer to it holds.
                auto r = f.get();
                if (!r) throw std::runtime_error(r.error().full());
            }
        }(&tasks), asio::use_awaitable);
    }
    // Asked for after the last part, since the streams only vouch for their own part; this gives
    // the result of the consumer for the download as a whole.
    auto outcome = co_await (*dl)->outcome();
    if (!outcome) throw std::runtime_error(outcome.error().full());
    co_return 0;
}

// One measurement in a process of its own. The clock starts after `connect`, so channel setup and
// login are not timed, though their memory still counts towards the peak. A mode other than "raw"
// or "geometry" runs the stream reader.
int child(std::uint16_t port, std::int64_t id, const std::string& mode) {
    Runtime rt;
    auto api = connect(rt, port);
    const auto t0 = Clock::now();
    std::uint64_t bytes = 0;
    if (mode == "raw") bytes = rt.run(read_raw(*api, id));
    else if (mode == "geometry") rt.run(read_geometry(*api, id));
    else rt.run(read_streams(*api, id, rt.executor()));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // `run_child` parses this line with a regular expression, so the word `result`, the order of
    // the three numbers and the single spaces must change together with it.
    std::printf("result %.4f %ld %llu\n", s, tev_testing::status_kib("VmHWM"), static_cast<unsigned long long>(bytes));
    std::fflush(stdout);
    return 0;
}

// ------------------------------------------------------------- parent

nlohmann::json seed() {
    auto classes = nlohmann::json::array();
    // `upload` relies on these ids: it picks the class by number and derives the property id with
    // the same formula, so class 8801 has property 88011 and class 8802 has 88021.
    for (auto [id, type] : {std::pair{8801, "FeatureType_Tin"}, std::pair{8802, "FeatureType_SGrid"}}) {
        classes.push_back({{"id", id},
                           {"name", std::string("Bench ") + type},
                           {"type", type},
                           {"ownerId", 1},
                           {"srsId", 1},
                           {"coordinatesystem", 1},
                           {"feature_property_descriptions",
                            {{{"id", id * 10 + 1}, {"name", "v"}, {"type", "PropertyDataTypeProto_Float64"},
                              {"dimension", 1}, {"kind", "FeaturePropertyKindProto_Vertex"}}}}});
    }
    return {{"featureClasses", classes}};
}

// Waits for a pushed item's result and reduces it to text, where an empty string stands for
// success. It takes the item by value because `resolve` is called on an rvalue and uses it up.
template <typename T>
asio::awaitable<std::string> resolve(T pushed) {
    auto r = co_await std::move(pushed).resolve();
    co_return r ? std::string() : r.error().message();
}

// A TIN of n points and n - 2 triangles, or an SGrid of about n nodes, each
// with a Float64 column per vertex.
asio::awaitable<std::int64_t> upload(tev3_api::TevApi& api, bool sgrid, std::uint64_t n) {
    sg::CreateTemplate h;
    h.name = sgrid ? "sgrid" : "tin";
    h.feature_class_id = sgrid ? 8802 : 8801;
    h.commit_id = 900;
    h.coordinatesystem = 1;
    auto t = tev3_api::feature_api::create_transfer(api, h);
    t.properties["v"] = {h.feature_class_id * 10 + 1, PropertyType::Float64};
    // Arguments of awaited calls are named values (GCC 12 mishandles
    // temporaries made inside a co_await expression).
    sg::GeometryMeta meta{"bench"};
    auto sender = co_await sg::open_collection(t, std::move(meta));
    if (!sender) throw std::runtime_error(sender.error().full());
    tev_geometry::PropertyList cols;
    cols.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_f64("v")));
    // Holds for the TIN; the SGrid branch replaces it, because a cube rarely has exactly `n`
    // nodes.
    std::uint64_t nodes = n;
    sg::CollectionSender<sg::CreateFamily>::Part* part = nullptr;
    if (sgrid) {
        // The side is the cube root cut to a whole number, at least 2. For 16 MB, `n` is 419430,
        // its cube root about 74.8, so the side is 74 and the grid gets 405224 nodes.
        const auto side = static_cast<std::int64_t>(std::max(2.0, std::cbrt(double(n))));
        nodes = static_cast<std::uint64_t>(side * side * side);
        tev_geometry::GridBound bounds{{0, 0, 0}, {side, side, side}};
        std::optional<tev_geometry::RegionFlags> no_flags;
        std::vector<tev_geometry::SplitFaceDescription> no_faces;
        tev_geometry::AttributeList no_attributes;
        std::optional<tev_geometry::PropertyList> columns(cols);
        auto p = co_await (*sender)->push_sgrid(bounds, std::move(no_flags), true, std::move(no_faces),
                                                tev_geometry::GridPropertyAlignment::Point, std::move(no_attributes),
                                                std::move(columns));
        if (!p) throw std::runtime_error(p.error().full());
        part = *p;
    } else {
        tev_geometry::AttributeList no_attributes;
        std::optional<tev_geometry::PropertyList> columns(cols);
        auto p = co_await (*sender)->push_tin(std::move(no_attributes), std::move(columns));
        if (!p) throw std::runtime_error(p.error().full());
        part = *p;
    }
    const std::uint8_t flag[4] = {0, 0, 0, 1};
    // Both kinds share this loop: a point and a value for each node, then four flag bytes for an
    // SGrid or a triangle for a TIN. Each push is awaited before the next one, so an error ends
    // the upload at the item that met it.
    for (std::uint64_t i = 0; i < nodes; ++i) {
        const tev_geometry::Point point{double(i), double(i % 1000), 0.5 * double(i)};
        auto pushed = part->push_point(point);
        auto e = co_await resolve(std::move(pushed));
        if (!e.empty()) throw std::runtime_error(e);
        // Can fail twice: at once, when the value is pushed, and later, when the pushed value is
        // resolved.
        auto value = part->property(0).push_value(PropertyValue::of<PropertyType::Float64>(0.25 * double(i)));
        if (!value) throw std::runtime_error(value.error().full());
        auto v = std::move(*value);
        e = co_await resolve(std::move(v));
        if (!e.empty()) throw std::runtime_error(e);
        if (sgrid) {
            const std::span<const std::uint8_t> bytes(flag, 4);
            auto r = co_await part->push_node_flags(bytes);
            if (!r) throw std::runtime_error(r.error().full());
        } else if (i >= 2) {
            // Starts with the third point, so a triangle names only points already pushed: `i` = 2
            // gives 0, 1, 2 and `i` = 3 gives 1, 2, 3. That makes `n` - 2 triangles in all.
            const tev_geometry::Triangle tri{{i - 2, i - 1, i}};
            auto prim = part->push_element(tri);
            auto r = co_await resolve(std::move(prim));
            if (!r.empty()) throw std::runtime_error(r);
        }
    }
    auto reply = co_await (*sender)->finish();
    if (!reply) throw std::runtime_error(reply.error().full());
    // The id comes from the server's reply and is what the children use to load the feature.
    co_return reply->description().id();
}

// One child's result line. `bytes` is 0 except for the raw mode.
struct Run {
    double seconds = 0;
    long hwm_kb = 0;
    unsigned long long bytes = 0;
};

// Starts this same program again as a child. VmHWM is a peak for the whole process and does not
// fall when memory is freed, so a run sharing a process with another would inherit its peak.
Run run_child(std::uint16_t port, std::int64_t id, const std::string& mode) {
    tev_testing::ChildProcess c("/proc/self/exe", {"child", std::to_string(port), std::to_string(id), mode});
    auto m = c.wait_for_line(std::regex(R"(result ([0-9.]+) ([0-9]+) ([0-9]+))"), std::chrono::minutes(10));
    c.wait_exit(std::chrono::seconds(30));
    return Run{std::stod(m.groups[1]), std::stol(m.groups[2]), std::stoull(m.groups[3])};
}

} // namespace

int main(int argc, char** argv) {
    // Tested before the sizes are parsed, since "child" is not a number. The count of five is the
    // program name plus the four arguments `run_child` passes.
    if (argc == 5 && std::string(argv[1]) == "child")
        return child(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoll(argv[3]), argv[4]);
    std::vector<std::uint64_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::stoull(argv[i]));
    if (sizes.empty()) sizes = {16, 64, 256};
    std::printf("kind   MB(stream)  mode      MB/s(median of 3)  ratio-to-raw  VmHWM MB\n");
    for (bool sgrid : {false, true}) {
        for (auto mb : sizes) {
            // A new server for each kind and size, so it holds no feature from an earlier round.
            // TLS is off to match the plain channel `connect` opens.
            test_server::TestServer server({.seed = "source", .seed_json = seed(), .tls = false,
                                            .extra_args = {"--no-journal"}, .start_timeout = std::chrono::minutes(2)});
            std::int64_t id = 0;
            {
                // The block ends the uploading run time and its connection before the first child
                // is measured.
                Runtime rt;
                auto api = connect(rt, server.port());
                // About 50 bytes of stream per TIN point (point, triangle,
                // value), about 40 per SGrid node.
                const std::uint64_t n = mb * (1u << 20) / (sgrid ? 40 : 50);
                id = rt.run(upload(*api, sgrid, n));
            }
            double raw_rate = 0;
            // "raw" has to come first: it sets the stream size and the base rate that the rows of
            // the other two modes are computed from.
            for (const std::string mode : {"raw", "geometry", "streams"}) {
                std::vector<Run> runs;
                unsigned long long bytes = 0;
                for (int k = 0; k < 3; ++k) {
                    runs.push_back(run_child(server.port(), id, mode));
                    if (runs.back().bytes) bytes = runs.back().bytes;
                }
                // Static so that the raw count outlives its pass of the loop; `bytes` starts again
                // at 0 for each mode and stays 0 for the other two.
                static unsigned long long stream_bytes = 0;
                if (mode == "raw") stream_bytes = bytes;
                std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
                // After the sort `runs[1]` is the median: times of 0.9, 0.8 and 1.4 s give 0.9.
                // Every mode divides the same stream size by its time, so the rates compare
                // directly.
                const double rate = double(stream_bytes) / double(1u << 20) / runs[1].seconds;
                if (mode == "raw") raw_rate = rate;
                // Memory takes the highest of the three runs, not the median, so one run with a
                // larger peak shows in the table.
                long hwm = 0;
                for (const auto& r : runs) hwm = std::max(hwm, r.hwm_kb);
                std::printf("%-6s %10.1f  %-8s  %17.1f  %12.2f  %8.1f\n", sgrid ? "sgrid" : "tin",
                            double(stream_bytes) / double(1u << 20), mode.c_str(), rate, rate / raw_rate,
                            double(hwm) / 1024.0);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
