// The whole catalogue of one large server, as the page asks for it: the
// command list_feature_tree through the program's dispatch (and once more
// through the loopback host), against a real test storage server over TLS
// seeded with N classes and M features. The peer is grpc++ making the same
// 1 + 2N calls on the same server and only reading the messages: the floor
// that the server and the wire leave for everything the program does.
//
//   build/dak/dak_feature_tree_bench --benchmark_filter=ListFeatureTree
//
// Arguments are classes / features: 50/10,000 and 400/80,000 show the
// growth (n, 8n), 500/100,000 is a real storage's size.

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "dak/app/assets.hpp"
#include "dak/app/bridge.hpp"
#include "dak/app/commands.hpp"
#include "dak/app/http_host.hpp"
#include "dak/app/registry.hpp"
#include "dak/get_connection.hpp"
#include "dak/records/login.hpp"
#include "tev3_api/stable_api/feature_classes.hpp"
#include "tev3_api/stable_api/features.hpp"
#include "services.grpc.pb.h"
#include "test_server/fixture.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

using dak::app::Answer;
using dak::app::Json;

// A catalogue shaped like a real one: every class has the storage's own
// attributes (Color, model_feature) and three of its own; every feature a
// value for each.
void write_seed(const std::filesystem::path& path, int classes, int features) {
    // The document is printed to the file piece by piece instead of being built as a JSON value
    // first, so even the largest seed takes little memory here. The commas between items are
    // therefore written by hand.
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write the seed");
    // Every seed text goes through fmt, so a literal brace is doubled in the source and comes out
    // single. An edit to the JSON has to keep the pairs.
    fmt::print(f, R"({{"owners": [{{"id": 1, "name": "geo", "right": 2}}],
"srs": [{{"id": 1, "name": "WGS 84", "proj_4_param": "+proj=longlat +datum=WGS84"}}],
"featureClasses": [)");
    // Attributes and features draw their ids from this one counter, so no two of them share an id.
    // With 50 classes and 10,000 features, class 0 takes 1,000,000 to 1,000,004 for its attributes
    // and the next 200 for its features, and class 1 starts at 1,000,205. Class ids count up from
    // 10 and stay far below at the registered sizes.
    std::int64_t next_id = 1'000'000;
    for (int c = 0; c < classes; ++c) {
        const std::int64_t class_id = 10 + c;
        const std::int64_t a0 = next_id;
        next_id += 5;
        // The last argument repeats a0 + 2, which ties the alias "Throw [m]" to the attribute
        // "throw". The five ids must stay in step with the next_id += 5 above.
        fmt::print(f, R"({}{{"id": {}, "name": "class {}", "type": "FeatureType_Tin", "ownerId": 1, "srsId": 1,
"coordinatesystem": 1, "feature_attribute_descriptions": [
{{"id": {}, "name": "Color", "type": "AttributeDataTypeProto_ColorAttribute"}},
{{"id": {}, "name": "model_feature", "type": "AttributeDataTypeProto_Text"}},
{{"id": {}, "name": "throw", "type": "AttributeDataTypeProto_Double", "ordering": 1}},
{{"id": {}, "name": "age", "type": "AttributeDataTypeProto_Text", "ordering": 2}},
{{"id": {}, "name": "active", "type": "AttributeDataTypeProto_Boolean", "ordering": 3}}],
"attributeAliases": [{{"feature_attribute_id": {}, "alias": "Throw [m]", "web_access_level": "WebAccessLevelProto_Public"}}],
"features": [)",
                   c == 0 ? "" : ",\n", class_id, c, a0, a0 + 1, a0 + 2, a0 + 3, a0 + 4, a0 + 2);
        // Features spread evenly; the first classes take the remainder.
        const int count = features / classes + (c < features % classes ? 1 : 0);
        // As an example of the split, 10 features over 4 classes give 3, 3, 2 and 2. The
        // registered sizes all divide evenly into 200 a class.
        for (int i = 0; i < count; ++i) {
            const std::int64_t id = next_id++;
            // The attribute values are keyed by name, so the names here must match those declared
            // for the class. "throw" grows with the index (feature 3 gets 1.5), while the other
            // values are the same for every feature.
            fmt::print(f,
                       R"({}{{"id": {}, "name": "feature {}-{}", "box": {{"o": {{"x": 0}}, "u": {{"x": 1}}, "v": {{"y": 1}}, "w": {{"z": 1}}}},
"attributes": {{"Color": {{"color_value": {{"a": 1, "r": 0.25, "g": 0.5, "b": 0.75}}}}, "model_feature": {{"string_value": "horizon"}},
"throw": {{"float_value": {}}}, "age": {{"string_value": "Jurassic"}}, "active": {{"bool_value": true}}}}}})",
                       i == 0 ? "" : ",", id, c, i, 0.5 * i);
        }
        // Closes the feature array and the class opened above; after unescaping it prints "]}".
        fmt::print(f, "]}}");
    }
    fmt::print(f, "]}}\n");
    std::fclose(f);
}

// One seeded server per size, kept for the whole run.
struct Catalogue {
    // Declared before the server so that it is destroyed after it: the directory with the seed
    // file outlives the server started from it.
    tev_testing::TempDir dir;
    std::unique_ptr<test_server::TestServer> server;
};

// Being local to the function, the map is built on first use and destroyed at program exit. Access
// takes no lock, as the benchmarks call it from their own thread and not from the program's
// workers.
std::map<std::pair<int, int>, std::unique_ptr<Catalogue>>& catalogues() {
    static std::map<std::pair<int, int>, std::unique_ptr<Catalogue>> servers;
    return servers;
}

// Finds the seed path again by comparing the server's address with those in the map. The path is
// what tells one running server's process from another's in server_pid. A server that did not come
// from server_for gives "?".
std::string seed_of(const test_server::TestServer& server) {
    for (const auto& [size, c] : catalogues())
        if (c->server.get() == &server) return (c->dir.path() / "seed.json").string();
    return "?";
}

// Starts the server for a size on first request and hands the same one to every later benchmark of
// that size. Callers do this before their timing loop, so writing the seed and starting the server
// are not measured. A map reference stays valid when other sizes are added, so servers of several
// sizes can be alive together.
test_server::TestServer& server_for(int classes, int features) {
    auto& servers = catalogues();
    auto& slot = servers[{classes, features}];
    if (!slot) {
        slot = std::make_unique<Catalogue>();
        const auto seed = slot->dir.path() / "seed.json";
        write_seed(seed, classes, features);
        slot->server = std::make_unique<test_server::TestServer>(test_server::ServerOptions{
            .seed = seed.string(), .tls = true, .start_timeout = std::chrono::minutes(5)});
    }
    return *slot->server;
}

// CPU seconds (user + system) of a process, all threads: the server's
// share and the program's share of one listing.
double cpu_seconds(int pid) {
    // A pid of 0 stands for this process. A pid that does not exist, such as the -1 of server_pid,
    // leaves the text empty, and the function then returns 0.
    std::ifstream in(pid == 0 ? std::string("/proc/self/stat") : fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last ')'. Adding 2 steps over it and the space after it.
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0;
    long stime = 0;
    fields >> utime >> stime;
    // The kernel counts in clock ticks: at 100 ticks a second, utime 250 and stime 50 make 3.0
    // seconds. Differences finer than one tick are lost, so short runs read coarsely.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The pid of the test server started with `seed`, a child of this process.
int server_pid(const std::string& seed) {
    // The kernel lists children under the thread that started them, so every thread of this
    // process is searched.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        int pid = 0;
        while (children >> pid) {
            std::ifstream cmd(fmt::format("/proc/{}/cmdline", pid));
            std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
            // cmdline separates its arguments with NUL bytes; the string is built from iterators
            // and keeps them all, so find sees past the first argument. Both the program's name
            // and the seed path must match, as several test servers may be running.
            if (line.find("test_server") != std::string::npos && line.find(seed) != std::string::npos) return pid;
        }
    }
    return -1;
}

// Reports the CPU time of both sides per iteration.
class CpuShare {
public:
    // Takes the starting readings, so it is constructed right before the timing loop, after all
    // setup. The members are initialized in the order they are declared, and pid_ must come first
    // because server_ is read through it.
    explicit CpuShare(const std::string& seed)
        : pid_(server_pid(seed)), server_(cpu_seconds(pid_)), self_(cpu_seconds(0)) {}
    // Called after the loop, it divides what was used since construction by the iterations: 6 CPU
    // seconds over 3 iterations report 2. If the server's process was not found, both readings are
    // 0 and so is server_cpu_s.
    void report(benchmark::State& state) const {
        const auto n = static_cast<double>(state.iterations());
        if (n == 0) return;
        state.counters["server_cpu_s"] = (cpu_seconds(pid_) - server_) / n;
        state.counters["program_cpu_s"] = (cpu_seconds(0) - self_) / n;
    }

private:
    int pid_;
    double server_;
    double self_;
};

// The same JSON serves as the login argument of the command and, through read_value, as the typed
// client's login, so the benchmarks reach the server with the same settings.
Json login_of(const test_server::TestServer& server) {
    return Json{{"host", server.host()},         {"port", server.port()},
                {"user", "tester"},              {"password", "secret"},
                {"certPath", server.ca_cert().string()}, {"useProxy", false}};
}

// The program's command frame without a window. The order of the members matters: the dispatcher
// is built from the registry and the runtime's context, so it is declared last and destroyed
// first. The constructor body runs after all three exist and fills the registry the dispatcher
// already shares.
struct Program {
    Program() {
        dak::app::register_command_bodies(*registry);
        dak::app::register_unsupported_commands(*registry);
    }
    std::shared_ptr<dak::app::CommandRegistry> registry = std::make_shared<dak::app::CommandRegistry>();
    dak::app::Runtime runtime{4};
    dak::app::Dispatcher dispatcher{registry, runtime.context()};

    // Turns the callback style of the dispatcher into a blocking call. The callback holds a
    // reference to the promise on this stack frame, which stays alive because get() waits for the
    // answer. A command that never answers would block here forever, and a second answer would
    // make set_value throw.
    Answer call(const std::string& command, Json args) {
        std::promise<Answer> promise;
        auto future = promise.get_future();
        dak::app::Call c{command, std::move(args), dak::app::Caller{},
                         [&promise](Answer a) { promise.set_value(std::move(a)); }};
        dispatcher.dispatch(c);
        return future.get();
    }
};

void ListFeatureTree(benchmark::State& state) {
    auto& server = server_for(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    Program program;
    const Json args{{"login", login_of(server)}};
    std::size_t bytes = 0;
    const CpuShare cpu(seed_of(server));
    for (auto _ : state) {
        Answer a = program.call("list_feature_tree", args);
        if (!a.ok) {
            state.SkipWithError(a.text.c_str());
            break;
        }
        bytes = a.text.size();
    }
    cpu.report(state);
    // With this flag the count is taken as per iteration and divided by time: 10,000 features in 2
    // s an iteration show as 5,000 a second. UseRealTime makes that the wall time.
    state.counters["features/s"] =
        benchmark::Counter(static_cast<double>(state.range(1)), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}

// The same command as the page in a browser reaches it: one POST to the
// loopback host, answered with the whole tree.
void ListFeatureTreeOverHost(benchmark::State& state) {
    auto& server = server_for(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    Program program;
    tev_testing::TempDir config;
    dak::app::Bridge bridge(program.registry, program.runtime.context(), config.path());
    // The set is empty because only the invoke route is requested; no page is loaded.
    static const dak::app::FrontendAssetSet no_assets({}, {});
    dak::app::HttpHost host(program.runtime.context(), bridge, no_assets);
    host.start();
    const std::string page = host.page_url();  // http://127.0.0.1:PORT/TOKEN/index.html
    const std::string token = page.substr(page.find('/', 7) + 1, 64);
    const std::string body = Json{{"command", "list_feature_tree"}, {"args", {{"login", login_of(server)}}}}.dump();
    // Built once, as nothing in it changes between iterations. "Connection: close" is needed: the
    // client below reads until the host closes the connection.
    const std::string request = fmt::format(
        "POST /{}/__ferrox/invoke HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        token, host.port(), body.size(), body);
    std::size_t bytes = 0;
    const CpuShare cpu(seed_of(server));
    for (auto _ : state) {
        // A new connection for each iteration, so the TCP connect is part of the time. The calls
        // are blocking ones, so this io_context never has to be run.
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), host.port()});
        asio::write(socket, asio::buffer(request));
        std::string reply;
        asio::error_code ec;
        // Reading to the end of the stream finishes with an end-of-file error, which the overload
        // without ec would throw. ec is not looked at; the reply's text decides whether the call
        // worked.
        asio::read(socket, asio::dynamic_buffer(reply), ec);
        // The blank line that ends the headers must be followed directly by the start of a
        // successful answer, so an HTTP error and a failed command are both caught.
        if (reply.find("\r\n\r\n{\"ok\":true") == std::string::npos) {
            state.SkipWithError(reply.substr(0, 300).c_str());
            break;
        }
        // Counts the HTTP headers too, so reply_MB lies slightly above the answer itself.
        bytes = reply.size();
    }
    cpu.report(state);
    host.stop();
    state.counters["features/s"] =
        benchmark::Counter(static_cast<double>(state.range(1)), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}

// The same calls through the typed client alone: the transport, the
// decoder and the client's records, without the command's records, the
// JSON answer or the frame.
void TypedClientCallsOnly(benchmark::State& state) {
    auto& server = server_for(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    Program program;
    auto login = dak::records::read_value<dak::Login>(login_of(server));
    if (!login) {
        state.SkipWithError("bad login");
        return;
    }
    // Returns an empty string on success and the reason otherwise. It captures nothing and takes
    // the login by value, so the coroutine depends on nothing outside its own frame. The
    // connection is opened inside, hence once in every iteration, and the calls follow one
    // another: 50 classes make 101 calls. Each class's lists are dropped before the next class is
    // asked for.
    auto run = [](dak::Login login) -> asio::awaitable<std::string> {
        auto api = co_await dak::get_connection::get_connection(std::move(login));
        if (!api) co_return api.error().message();
        auto classes = co_await tev3_api::stable_api::reset_full_model(*api);
        if (!classes) co_return "classes failed";
        for (const auto& entry : *classes) {
            const std::int64_t id = entry.feature_class.id;
            auto features = co_await tev3_api::stable_api::list_features_of_class2(*api, id);
            if (!features) co_return "features failed";
            auto values = co_await tev3_api::stable_api::get_feature_attribute_values_of_feature_class(*api, id);
            if (!values) co_return "values failed";
        }
        co_return std::string();
    };
    const CpuShare cpu(seed_of(server));
    for (auto _ : state) {
        auto failed = asio::co_spawn(program.runtime.context(), run(*login), asio::use_future).get();
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            break;
        }
    }
    cpu.report(state);
    state.counters["features/s"] =
        benchmark::Counter(static_cast<double>(state.range(1)), benchmark::Counter::kIsIterationInvariantRate);
}

// The peer: grpc++ on the same server, the same calls in the same order,
// every message read and decoded, nothing converted or written.
void GrpcPeerSameCalls(benchmark::State& state) {
    auto& server = server_for(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto channel = server.channel();
    auto network = TevStableNetworkApi::NewStub(channel);
    auto classes = TevStableFeatureClassApi::NewStub(channel);
    auto features = TevStableFeatureApi::NewStub(channel);
    auto attributes = TevStableFeatureAttributeApi::NewStub(channel);
    // gRPC allows a ClientContext for one call only, so every call below makes a new one and has
    // its headers set again.
    auto headers = [](grpc::ClientContext& ctx, const std::string& auth) {
        ctx.AddMetadata("tev-client", "tev-stable-client");
        ctx.AddMetadata("tev-client-version", "3.18.1");
        ctx.AddMetadata("authorization", auth);
    };
    std::string session;
    {
        grpc::ClientContext ctx;
        headers(ctx, "Basic dGVzdGVyOnNlY3JldA==");  // tester:secret
        GetCompressionConfigResponse out;
        network->GetCompressionConfig(&ctx, Empty(), &out);
        const auto& md = ctx.GetServerInitialMetadata();
        // The session from this reply authorizes all later calls. It is fetched before the loop,
        // so this benchmark's time holds neither connecting nor logging in, while
        // TypedClientCallsOnly pays for both in each iteration.
        auto it = md.find("session_id");
        if (it == md.end()) {
            state.SkipWithError("no session");
            return;
        }
        // The metadata value is a view into ctx without a terminating NUL, so it is copied with
        // its length before ctx goes out of scope.
        session = "Session " + std::string(it->second.data(), it->second.size());
    }
    std::int64_t messages = 0;
    const CpuShare cpu(seed_of(server));
    for (auto _ : state) {
        std::vector<std::int64_t> ids;
        {
            grpc::ClientContext ctx;
            headers(ctx, session);
            auto reader = classes->ResetFullModel(&ctx, Empty());
            FeatureClassData item;
            while (reader->Read(&item)) ids.push_back(item.feature_class_description().id());
            // Read returns false both at the end of the stream and on a failure; only the status
            // from Finish tells them apart.
            if (!reader->Finish().ok()) state.SkipWithError("ResetFullModel failed");
        }
        for (auto id : ids) {
            {
                grpc::ClientContext ctx;
                headers(ctx, session);
                GetFeatureDescriptionsOfFeatureClassRequest req;
                req.set_feature_class_id(id);
                auto reader = features->GetFeatureDescriptionsOfFeatureClass(&ctx, req);
                FeatureDescription item;
                while (reader->Read(&item)) ++messages;
                if (!reader->Finish().ok()) state.SkipWithError("feature listing failed");
            }
            {
                grpc::ClientContext ctx;
                headers(ctx, session);
                GetFeatureAttributeValuesOfFeatureClassRequest req;
                req.set_feature_class_id(id);
                auto reader = attributes->GetFeatureAttributeValuesOfFeatureClass(&ctx, req);
                FeatureAttributeWithFeatureData item;
                while (reader->Read(&item)) ++messages;
                if (!reader->Finish().ok()) state.SkipWithError("attribute listing failed");
            }
        }
    }
    cpu.report(state);
    state.counters["features/s"] =
        benchmark::Counter(static_cast<double>(state.range(1)), benchmark::Counter::kIsIterationInvariantRate);
}

// Shared by all four benchmarks, so their rows can be compared size by size and each size's server
// is reused. Real time is needed because the work happens in other threads and in the server's
// process, while the measuring thread mostly waits.
void sizes(benchmark::internal::Benchmark* b) {
    b->Args({50, 10'000})->Args({400, 80'000})->Args({500, 100'000});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(ListFeatureTree)->Apply(sizes);
BENCHMARK(ListFeatureTreeOverHost)->Apply(sizes);
BENCHMARK(TypedClientCallsOnly)->Apply(sizes);
BENCHMARK(GrpcPeerSameCalls)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
