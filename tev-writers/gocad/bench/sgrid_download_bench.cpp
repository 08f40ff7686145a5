// Peak resident memory (VmHWM) and speed while an SGrid downloads from the
// test storage server into GOCAD files, beside the bare `load_feature2`
// download (every stream read and dropped) and beside the download
// assembled in memory and written from there.
//
// Usage: tev_writers_gocad_sgrid_bench [log2 nodes ...] (default 20 23: n
// and 8n). The grid has points and three columns (Float64, Float32,
// Int64) on its nodes, split nodes and a split face. The server is a
// process of its own; the upload and every measured download run in a
// fresh process (this program run again), so that every peak is its own.

#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <future>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "test_server/fixture.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/gocad/upload.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_network/writer_downloads/gocad.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev_testing/process_status.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tev_network::sending_geometry;
using tev3_api::feature_api::create_transfer;


// Node counts along the three axes, not cell counts; the product is taken in 64 bits.
struct Dims {
    std::uint64_t u, v, w;
    [[nodiscard]] std::uint64_t nodes() const { return u * v * w; }
};

// Deals the factors of two out to u, v and w in turn, so that the grid has 2^log2 nodes and stays
// close to a cube. For log2 = 20 the axes get 7, 7 and 6 doublings: 128 x 128 x 64 nodes. For 0
// the grid is a single node.
Dims dims_of(unsigned log2) {
    Dims d{1, 1, 1};
    for (unsigned i = 0; i < log2; ++i) {
        if (i % 3 == 0) d.u *= 2;
        else if (i % 3 == 1) d.v *= 2;
        else d.w *= 2;
    }
    return d;
}

// Appends the bytes of a number with the highest byte first, given a little-endian host. The swap
// works on an unsigned integer of the same width, so only 4 and 8 byte types compile: bit_cast
// refuses unequal sizes. 1.0F is 3F800000 as an integer and goes out as 3F 80 00 00.
template <typename T>
void put_be(std::vector<char>& out, T v) {
    using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    U u = std::byteswap(std::bit_cast<U>(v));
    const auto* p = reinterpret_cast<const char*>(&u);
    out.insert(out.end(), p, p + sizeof(T));
}

// The GOCAD files of the grid, written a few MiB at a time.
void write_sgrid(const fs::path& dir, const Dims& d) {
    // The doubled braces are fmt's escape for single ones. The file names and element sizes given
    // here (points in double precision, columns of 8, 4 and 8 bytes) have to match the four
    // streams opened below and the types handed to put_be, so change them together. The temporary
    // stream closes the header file at the end of this statement.
    std::ofstream(dir / "big.sg") << fmt::format(
        "GOCAD SGrid 1\nHEADER{{\nname: big\n}}\nAXIS_N {} {} {}\nPROP_ALIGNMENT POINTS\n"
        "BINARY_POINTS_IN_DOUBLE_PRECISION 1\nPOINTS_OFFSET 0\nPOINTS_FILE big_points@@\n"
        "PROPERTY 1 perm\nPROP_ESIZE 1 8\nPROP_ETYPE 1 IEEE\nPROP_FILE 1 big_perm@@\n"
        "PROPERTY 2 amp\nPROP_ESIZE 2 4\nPROP_ETYPE 2 IEEE\nPROP_FILE 2 big_amp@@\n"
        "PROPERTY 3 zone\nPROP_STORAGE_TYPE 3 Long\nPROP_ESIZE 3 8\nPROP_SIGNED 3 1\nPROP_FILE 3 big_zone@@\n"
        "SPLIT 1 1 1 500001.5 6000001.5 -1.5 1 1 0 0 0 0 0 0 1\n"
        "FACE_SET fault 4\n0 0+ 1 1- 2 2+ 3 0-\n"
        "END\n",
        d.u, d.v, d.w);
    std::ofstream points(dir / "big_points@@", std::ios::binary), perm(dir / "big_perm@@", std::ios::binary),
        amp(dir / "big_amp@@", std::ios::binary), zone(dir / "big_zone@@", std::ios::binary);
    std::vector<char> p, f8, f4, i8;
    // The four buffers go out together. clear() keeps their capacity, so later rounds reuse the
    // same memory.
    auto flush = [&] {
        points.write(p.data(), static_cast<std::streamsize>(p.size()));
        perm.write(f8.data(), static_cast<std::streamsize>(f8.size()));
        amp.write(f4.data(), static_cast<std::streamsize>(f4.size()));
        zone.write(i8.data(), static_cast<std::streamsize>(i8.size()));
        p.clear();
        f8.clear();
        f4.clear();
        i8.clear();
    };
    // Running node number, with i fastest, then j, then k. All four files are filled in this one
    // order, so record n of each belongs to the same node. In the 128 x 128 x 64 grid the node i =
    // 1, j = 2, k = 3 has n = 3 * 16384 + 2 * 128 + 1 = 49409, with perm 49.409 and amp 204.5.
    std::uint64_t n = 0;
    for (std::uint64_t k = 0; k < d.w; ++k) {
        for (std::uint64_t j = 0; j < d.v; ++j) {
            for (std::uint64_t i = 0; i < d.u; ++i, ++n) {
                // The last term is far below the step of a Float32 near 500000 (about 0.03), so
                // the x values keep their differences only in double precision.
                put_be(p, 500000.0 + static_cast<double>(i) * 12.5 + 1e-7 * static_cast<double>(n % 97));
                put_be(p, 6000000.0 + static_cast<double>(j) * 12.5);
                put_be(p, -static_cast<double>(k) * 4.0);
                put_be(f8, 0.001 * static_cast<double>(n % 100000));
                put_be(f4, static_cast<float>(n % 1000) * 0.5F);
                // The product passes the 32-bit signed range from n = 2148 on, so the column needs
                // its full eight bytes.
                put_be(i8, static_cast<std::int64_t>(n) * 1000003);
            }
            // Tested once a row, on the points alone: at 24 bytes a node theirs is the largest
            // buffer, so the others stay below it. It can exceed 4 MiB by up to one row.
            if (p.size() > (4U << 20U)) flush();
        }
    }
    // Writes the rows left since the last flush; a small grid may never have reached the limit
    // before.
    flush();
}

// Server content for the run: one feature class with the three columns. The class id 9001 and the
// property ids 90011 to 90013 are repeated in upload() and must agree with it. The brace depth
// matters, since nlohmann::json reads a list of string-keyed pairs as an object and other lists as
// an array: the extra pair of braces keeps the single class inside an array.
nlohmann::json seed() {
    auto prop = [](int id, const char* name, const char* type) {
        return nlohmann::json{{"id", id}, {"name", name}, {"type", type}, {"dimension", 1},
                              {"kind", "FeaturePropertyKindProto_Vertex"}};
    };
    return {{"featureClasses",
             {{{"id", 9001},
               {"name", "grids"},
               {"type", "FeatureType_SGrid"},
               {"ownerId", 1},
               {"srsId", 1},
               {"coordinatesystem", 1},
               {"feature_property_descriptions",
                {prop(90011, "perm", "PropertyDataTypeProto_Float64"),
                 prop(90012, "amp", "PropertyDataTypeProto_Float32"),
                 prop(90013, "zone", "PropertyDataTypeProto_Int")}}}}}};
}

// Starts the coroutine on `io` and blocks the calling thread until it ends; an exception thrown in
// it comes out of get(). Call it only from a thread other than the one running `io`, which would
// otherwise wait for work that it has to do itself.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

// A client of the server at `port` on a thread of its own.
struct Client {
    asio::io_context io;
    // Keeps io.run() from returning while no coroutine is pending, as between two calls of run().
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread;
    std::optional<tev3_api::TevApi> api;
    std::string error;

    // Connects before it returns. On failure `api` stays empty and `error` holds the text, so
    // callers test `api` first; the thread runs either way and is joined by the destructor.
    explicit Client(std::uint16_t port) {
        thread = std::thread([this] {
            tev3_api::common::RuntimeScope scope(io.get_executor(), true);
            io.run();
        });
        tev_grpc::ChannelOptions o;
        o.host = "127.0.0.1";
        o.port = port;
        o.plaintext = true;
        auto ch = run(io, tev_grpc::Channel::open(io.get_executor(), std::move(o)));
        if (!ch) {
            error = ch.error().full();
            return;
        }
        auto holder = tev3_api::common::RuntimeHolder::handle(io.get_executor(), true);
        // The lambda captures nothing and takes both handles by value, so they live in the
        // coroutine's frame and not in the temporary lambda. The result comes back behind a
        // shared_ptr, hence the double dereference below: once for the pointer, once for the
        // Result.
        auto connected = run(io, [](auto h, auto c) -> asio::awaitable<std::shared_ptr<tev_helper::Result<tev3_api::TevApi>>> {
            co_return std::make_shared<tev_helper::Result<tev3_api::TevApi>>(
                co_await tev3_api::TevApi::connect(std::move(h), std::move(c), "tester", "secret", false));
        }(holder, *ch));
        if (*connected) api.emplace(std::move(**connected));
        else error = (*connected).error().full();
    }
    // The API object goes first, while its io_context still runs. stop() then ends run() even with
    // handlers pending, and the join must come before the members are destroyed, because the
    // thread uses them through `this`.
    ~Client() {
        api.reset();
        work.reset();
        io.stop();
        thread.join();
    }
};

// Reads the GOCAD files in `dir` and sends them as one feature. Returns "ok" or the error text;
// `*id` is set only on success, and the pointer must stay valid until the coroutine ends.
asio::awaitable<std::string> upload(tev3_api::TevApi& api, const fs::path& dir, std::int64_t* id) {
    CreateTemplate header;
    header.name = "big";
    header.feature_class_id = 9001;
    header.commit_id = 900;
    header.coordinatesystem = 1;
    auto transfer = create_transfer(api, header);
    // The keys are the property names in big.sg; each is tied to the id and type that seed() gave
    // the server.
    transfer.properties["perm"] = {90011, tev_geometry::PropertyType::Float64};
    transfer.properties["amp"] = {90012, tev_geometry::PropertyType::Float32};
    transfer.properties["zone"] = {90013, tev_geometry::PropertyType::Integer};
    TransferTarget<CreateFamily> target(&transfer);
    auto read = co_await tev_parsers::gocad::upload(tev_parsers::gocad::GocadReadOptions{}, target, dir, "big.sg");
    if (!read) co_return read.error().full();
    auto reply = co_await SenderCollection<CreateFamily>::release(std::move(*read))->finish();
    if (!reply) co_return reply.error().full();
    *id = reply->description().id();
    co_return "ok";
}

// Every stream of every part read and dropped: what the download alone
// costs.
asio::awaitable<tev_helper::Result<std::uint64_t>> drain(tev_network::receiving_geometry::FeatureDownload& dl) {
    namespace rg = tev_network::receiving_geometry;
    // Counts points and column values only; split nodes and face cells are read but not added.
    std::uint64_t items = 0;
    for (;;) {
        auto part = co_await dl.parts().next_part();
        if (!part) co_return std::unexpected(std::move(part.error()));
        if (!*part) break;
        // Side by side, as the writer reads them: one stream alone would
        // stall on the others' full channels.
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::future<tev_helper::Result<std::uint64_t>>> tasks;
        auto spawn = [&](auto stream) {
            // The stream is passed as an argument, not captured, so the coroutine's frame owns it
            // after this lambda is gone.
            tasks.push_back(asio::co_spawn(
                ex,
                [](auto s) -> asio::awaitable<tev_helper::Result<std::uint64_t>> {
                    std::uint64_t n = 0;
                    for (;;) {
                        auto b = co_await s.next_batch();
                        if (!b) co_return std::unexpected(std::move(b.error()));
                        if (!*b) co_return n;
                        n += (*b)->size();
                    }
                }(std::move(stream)),
                asio::use_future));
        };
        if (auto s = (*part)->take_point_stream()) spawn(std::move(*s));
        for (std::size_t k = 0; k < (*part)->properties().size(); ++k) {
            if (auto s = (*part)->take_property_stream(k)) spawn(std::move(*s));
        }
        auto split = (*part)->take_split_node_stream();
        std::vector<rg::CellFaceStream> faces;
        // A part without a grid has no split faces to ask for, so the loop ends at once.
        for (std::size_t k = 0; (*part)->grid() && k < (*part)->grid()->split_faces.size(); ++k) {
            if (auto s = (*part)->take_cell_face_stream(k)) faces.push_back(std::move(*s));
        }
        if (split) {
            for (;;) {
                auto n = co_await split->next();
                if (!n) co_return std::unexpected(std::move(n.error()));
                if (!*n) break;
            }
        }
        for (auto& f : faces) {
            for (;;) {
                auto c = co_await f.next();
                if (!c) co_return std::unexpected(std::move(c.error()));
                if (!*c) break;
            }
        }
        for (auto& t : tasks) {
            // Polls with a timer because get() on an unfinished future would block the thread this
            // coroutine runs on. Client has just one thread, and the stream tasks need it to make
            // progress.
            while (t.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
                asio::steady_timer timer(ex, std::chrono::milliseconds(2));
                co_await timer.async_wait(asio::use_awaitable);
            }
            auto n = t.get();
            if (!n) co_return std::unexpected(std::move(n.error()));
            items += *n;
        }
    }
    // Asked for after the last part, so that a failure of the download as a whole also fails the
    // run.
    auto end = co_await dl.outcome();
    if (!end) co_return std::unexpected(std::move(end.error()));
    co_return items;
}

// One measured download in this (child) process: "raw", "streamed" or
// "memory".
asio::awaitable<std::string> download(tev3_api::TevApi& api, std::int64_t id, const std::string& mode,
                                      const fs::path& dir) {
    ::LoadFeature2Request req;
    req.set_feature_id(id);
    auto dl = co_await tev3_api::feature_api::load_feature_stream(api, req);
    if (!dl) co_return dl.error().full();
    if (mode == "raw") {
        auto n = co_await drain(**dl);
        co_return n ? "ok" : n.error().full();
    }
    // (GCC 12 miscompiles co_await inside a conditional expression.)
    std::optional<tev_helper::Result<tev_writers::file_writer::FileWriter>> files;
    if (mode == "streamed") {
        files = co_await tev_writers::gocad::make_download_writer(false, false)
                    .write_boxed(tev_writers::file_writer::FileWriter(dir), std::move(*dl));
    } else {
        // Any mode other than "raw" and "streamed" ends up here: the whole feature is assembled
        // before the writer starts.
        auto g = co_await (*dl)->into_buffered_geometry();
        if (!g) co_return g.error().full();
        files = co_await tev_writers::gocad::make_writer(false, false)
                    .write_boxed(tev_writers::file_writer::FileWriter(dir), std::move(*g));
    }
    // The optional is filled on both branches; `!*files` tests the Result inside it.
    if (!*files) co_return files->error().full();
    // Closing belongs to the measured download, and an error in it fails the run.
    if (auto closed = (*files)->close_files(); !closed) co_return closed.error().full();
    co_return "ok";
}

// Body of a child process; the return value becomes its exit code, 0 for success. An upload child
// leaves the new feature's id in the file "id" under `work`, where the download children of the
// same size pick it up.
int child(const std::string& mode, unsigned log2, std::uint16_t port, const fs::path& work) {
    const Dims d = dims_of(log2);
    Client client(port);
    if (!client.api) {
        std::fprintf(stderr, "connect: %s\n", client.error.c_str());
        return 1;
    }
    if (mode == "upload") {
        tev_testing::TempDir dir("ferrox-sgrid-bench-src");
        write_sgrid(dir.path(), d);
        std::int64_t id = 0;
        const std::string outcome = run(client.io, upload(*client.api, dir.path(), &id));
        if (outcome != "ok") {
            std::fprintf(stderr, "upload: %s\n", outcome.c_str());
            return 1;
        }
        std::ofstream(work / "id") << id;
        return 0;
    }
    std::int64_t id = 0;
    std::ifstream(work / "id") >> id;
    tev_testing::TempDir out("ferrox-sgrid-bench-out");
    // VmHWM is a high-water mark that does not fall again, so the peak printed at the end includes
    // this starting value, which covers start-up and the connection.
    const long before = tev_testing::status_kib("VmHWM");
    const auto start = std::chrono::steady_clock::now();
    const std::string outcome = run(client.io, download(*client.api, id, mode, out.path()));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Points 24 bytes, columns 8 + 4 + 8 bytes a node.
    const double mb = static_cast<double>(d.nodes()) * 44.0 / 1e6;
    std::uint64_t written = 0;
    // Stays 0 for "raw", which writes no files.
    for (const auto& e : fs::directory_iterator(out.path())) written += fs::file_size(e.path());
    std::printf("%-8s 2^%u nodes (%5.0f MB of values): %s in %6.2f s, %6.1f MB/s, VmHWM %5ld MiB (%ld MiB before), "
                "%.0f MB written\n",
                mode.c_str(), log2, mb, outcome.c_str(), s, mb / s, tev_testing::status_kib("VmHWM") / 1024, before / 1024,
                static_cast<double>(written) / 1e6);
    std::fflush(stdout);
    return outcome == "ok" ? 0 : 1;
}

// Runs this program again with `args` and waits for it, so children never overlap. Returns the
// child's exit code, or 1 if a signal ended it.
int spawn_self(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        static std::string self = fs::read_symlink("/proc/self/exe").string();
        argv.push_back(self.data());
        // execv takes writable, null-terminated char pointers. They point into `copy` and `self`,
        // which must not change between here and the call.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(self.c_str(), argv.data());
        // Reached only if execv failed. _exit skips the destructors and exit handlers inherited
        // from the parent, whose server and directories are still in use.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char** argv) {
    // The form spawn_self is given below: --child, mode, log2, port, work directory.
    if (argc == 6 && std::string(argv[1]) == "--child") {
        return child(argv[2], static_cast<unsigned>(std::stoul(argv[3])), static_cast<std::uint16_t>(std::stoul(argv[4])),
                     argv[5]);
    }
    std::vector<unsigned> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<unsigned>(std::stoul(argv[i])));
    if (sizes.empty()) sizes = {20, 23};
    int failures = 0;
    for (const unsigned log2 : sizes) {
        // A fresh server per size: it keeps every upload in memory.
        test_server::TestServer server({.seed = "source", .seed_json = seed(), .start_timeout = std::chrono::seconds(120)});
        tev_testing::TempDir work("ferrox-sgrid-bench");
        const std::string port = std::to_string(server.port());
        // Without an upload there is no id to download, so the size counts as one failure and its
        // three modes are skipped.
        if (spawn_self({"--child", "upload", std::to_string(log2), port, work.path().string()}) != 0) {
            ++failures;
            continue;
        }
        if (const char* hold = std::getenv("SGRID_BENCH_HOLD_SECONDS")) {
            // Keeps the server for a child run by hand (a debugger, a profiler).
            std::printf("server on port %s, work directory %s\n", port.c_str(), work.path().string().c_str());
            // Shows the line before the sleep even when stdout is a pipe.
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(std::stoi(hold)));
        }
        for (const char* mode : {"raw", "streamed", "memory"}) {
            // A failed mode is counted and the others still run.
            if (spawn_self({"--child", mode, std::to_string(log2), port, work.path().string()}) != 0) ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
