// Hostile sizes through the netCDF reader and writer, each in a child under
// resource limits (1 GiB of address space, which the memory budget follows,
// 5 s of CPU): a grid that declares more values than it holds, deflated
// fields whose decoded size outgrows the budget, a voxet
// whose coordinate arrays would fill a disk, and a write the file system
// refuses half way. Each ends with its error text, exit 0 and no signal,
// well under 256 MiB, leaving no file; beside each, a row that still works.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "tev_helper/memory_budget.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/netcdf/upload.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/limited_child.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/netcdf.hpp"

namespace tev_writers::netcdf {
namespace netcdf_limits_test {

namespace sg = tev_network::sending_geometry;
using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;

constexpr std::uint64_t kPeakLimit = std::uint64_t{256} << 20U;

// A coroutine to its end on an io_context of this thread, for the bodies
// of limited children: no std::future, whose wait a child forked from a
// process that ran others before may not come back from.
template <class T>
T run_here(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    io.run();
    if (!out) std::abort();
    return std::move(*out);
}

// A grid of python3-netcdf4 over x, y, z of the given lengths (coordinates
// 0, 1, 2 ... : evenly spaced, as an axis must be), val chunked
// (1000, 1000, 1) and written only where `written` says.
void make_grid(const std::filesystem::path& path, std::uint64_t nx, std::uint64_t ny, std::uint64_t nz, bool written) {
    const std::string script = fmt::format(R"(
import netCDF4, numpy as np
d = netCDF4.Dataset("{}", "w")
d.title = "huge"
for a, n in (("x", {}), ("y", {}), ("z", {})):
    d.createDimension(a, n); d.createVariable(a, "f8", (a,))[:] = np.arange(n)
v = d.createVariable("val", "f8", ("x", "y", "z"), chunksizes=(min(1000, {}), min(1000, {}), 1))
if {}:
    v[:] = np.arange({} * {} * {}, dtype="f8").reshape({}, {}, {})
d.close()
)",
                                           path.string(), nx, ny, nz, nx, ny, written ? "True" : "False", nx, ny, nz,
                                           nx, ny, nz);
    const auto r = tev_testing::run("/usr/bin/python3", std::vector<std::string>{"-c", script});
    ASSERT_TRUE(r.status.success()) << r.stderr_text;
}

// A read into memory or into an upload whose stream only counts: "ok n"
// with the values read, or the error. A read into memory with an
// `account` budget runs as the program's reads do, inside its own memory
// account of that budget.
std::string read_grid_text(const std::filesystem::path& dir, bool upload,
                           std::optional<std::uint64_t> account = std::nullopt) {
    if (!upload) {
        tev_parsers::netcdf::NetcdfParser parser;
        tev_parsers::MemorySink sink;
        if (account) sink.account = std::make_shared<tev_helper::MemoryAccount>("huge.nc", *account, true);
        auto g = account ? run_here(tev_parsers::run_parser(dir, parser, "huge.nc", std::move(sink)))
                         : run_here(parser.parse(dir, "huge.nc", std::move(sink)));
        if (!g) return g.error().full();
        const auto* v = g->parts.at(0).get_if<tev_geometry::GeometryKind::Voxet>();
        return fmt::format("ok {}", v == nullptr ? 0 : v->metadata.properties.at(0).len());
    }
    struct Counting final : sg::MessageQueue {
        asio::awaitable<bool> send(std::string) override { co_return true; }
        asio::awaitable<bool> finish() override { co_return true; }
        void fail(std::string) override {}
    };
    sg::FeatureTransfer<sg::CreateFamily> transfer;
    transfer.properties["val"] = {1, PropertyType::Float64};
    bool opened = false;
    transfer.make_queue = [&](const asio::any_io_executor&) -> std::shared_ptr<sg::MessageQueue> {
        opened = true;
        return std::make_shared<Counting>();
    };
    transfer.start_call = [](std::shared_ptr<sg::MessageQueue>) -> asio::awaitable<tev_helper::Result<sg::CreateReply>> {
        co_return sg::CreateReply{};
    };
    return run_here([&]() -> asio::awaitable<std::string> {
        auto grid = tev_parsers::netcdf::prepare_grid(dir, "huge.nc");
        if (!grid) co_return grid.error().full() + (opened ? " (after the upload opened)" : "");
        sg::TransferTarget<sg::CreateFamily> target(&transfer);
        std::uint64_t values = 0;
        auto read = co_await tev_parsers::netcdf::upload_prepared(target, *grid, &values);
        if (!read) co_return read.error().full();
        auto reply = co_await sg::SenderCollection<sg::CreateFamily>::release(std::move(*read))->finish();
        if (!reply) co_return reply.error().full();
        co_return fmt::format("ok {}", values);
    }());
}

TEST(NetcdfLimits, DeclaredGridsBeyondTheBudgetAreRefusedBeforeAnyPlane) {
    tev_testing::TempDir huge{"ferrox-netcdf-huge"};
    make_grid(huge.path() / "huge.nc", 200000, 200000, 3, false);
    tev_testing::TempDir small{"ferrox-netcdf-small"};
    make_grid(small.path() / "huge.nc", 200, 200, 3, true);
    const std::string refusal =
        "netCDF file huge.nc: variable val declares 200000 x 200000 x 3 values; they need 960008000000 bytes "
        "(8000000 of them for decoded chunks), more than the memory budget of ";
    const struct {
        const std::filesystem::path* dir;
        bool upload;
        std::string expected;
    } rows[] = {
        {&huge.path(), false, refusal},
        {&huge.path(), true, refusal},
        {&small.path(), false, "ok 120000"},
        {&small.path(), true, "ok 120000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{} {}", row.dir->string(), row.upload ? "upload" : "memory"));
        const auto r = tev_testing::run_limited({}, [&] { return read_grid_text(*row.dir, row.upload); });
        EXPECT_TRUE(r.status.success()) << r.describe();
        EXPECT_EQ(r.text.substr(0, row.expected.size()), row.expected) << r.text;
        EXPECT_LT(r.peak_rss_bytes, kPeakLimit);
    }
}

// Fields of python3-netcdf4 over x, y of n and z of 1, deflated (zlib,
// its default chunks) over zeros: a few KiB a field on disk, 8 n² bytes
// each decoded.
void make_deflated(const std::filesystem::path& path, std::uint64_t n, const std::vector<std::string>& fields) {
    std::string names;
    for (const auto& f : fields) names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", f);
    const std::string script = fmt::format(R"(
import netCDF4, numpy as np
d = netCDF4.Dataset("{}", "w")
d.title = "huge"
for a, n in (("x", {}), ("y", {}), ("z", 1)):
    d.createDimension(a, n); d.createVariable(a, "f8", (a,))[:] = np.arange(n)
for name in ({},):
    v = d.createVariable(name, "f8", ("x", "y", "z"), zlib=True)
    for i in range(0, {}, 500):
        v[i:i + 500, :, :] = np.zeros((min(500, {} - i), {}, 1))
d.close()
)",
                                           path.string(), n, n, names, n, n, n);
    const auto r = tev_testing::run("/usr/bin/python3", std::vector<std::string>{"-c", script});
    ASSERT_TRUE(r.status.success()) << r.stderr_text;
}

// Deflated fields count with their decoded size (and a decoded chunk of
// each) before the first chunk is read, on both roads; several fields are
// named with their sum. A budget of 100 MiB: one field of 4000² (128 MB)
// is refused, two of 3000² (72 MB each) together, one of 64² read. Inside
// a read's own account the count holds that account's budget, not the
// system's larger one of the moment: refused by the same count, before
// the column is taken.
TEST(NetcdfLimits, DeflatedFieldsCountWithTheirDecodedSize) {
    tev_testing::TempDir one{"ferrox-netcdf-deflated"};
    tev_testing::TempDir two{"ferrox-netcdf-deflated2"};
    tev_testing::TempDir small{"ferrox-netcdf-deflated-small"};
    // Made once, by this process: each row's limited child runs the test
    // again from its start, and its folders are the parent's by its call.
    if (!tev_testing::in_limited_child()) {
        make_deflated(one.path() / "huge.nc", 4000, {"val"});
        make_deflated(two.path() / "huge.nc", 3000, {"val", "val2"});
        make_deflated(small.path() / "huge.nc", 64, {"val"});
        for (const auto& d : {&one, &two}) EXPECT_LT(std::filesystem::file_size(d->path() / "huge.nc"), 2000000U);
    }
    const std::string single = "netCDF file huge.nc: variable val declares 4000 x 4000 x 1 values; they need ";
    const std::string both =
        "netCDF file huge.nc: variables val, val2 declare 3000 x 3000 x 1 values each; together they need ";
    constexpr std::uint64_t kBudget = std::uint64_t{100} << 20U;
    const struct {
        const std::filesystem::path* dir;
        bool upload;
        std::string expected;
        bool in_account = false;  // the budget the read's account's, not the process's
    } rows[] = {
        {&one.path(), false, single},       {&one.path(), true, single},        {&two.path(), false, both},
        {&two.path(), true, both},          {&small.path(), false, "ok 4096"},  {&small.path(), true, "ok 4096"},
        {&one.path(), false, single, true}, {&two.path(), false, both, true},  {&small.path(), false, "ok 4096", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{} {}{}", row.dir->string(), row.upload ? "upload" : "memory",
                                 row.in_account ? " in its account" : ""));
        const auto r = tev_testing::run_limited({}, [&] {
            if (row.in_account) return read_grid_text(*row.dir, false, kBudget);
            tev_helper::set_memory_budget_limit(kBudget);
            return read_grid_text(*row.dir, row.upload);
        });
        EXPECT_TRUE(r.status.success()) << r.describe();
        EXPECT_EQ(r.text.substr(0, row.expected.size()), row.expected) << r.text;
        if (row.expected != "ok 4096") {
            EXPECT_NE(r.text.find(" of them for decoded chunks), more than the memory budget of 104857600 bytes"),
                      std::string::npos)
                << r.text;
        }
        EXPECT_LT(r.peak_rss_bytes, kPeakLimit);
    }
}

tev_geometry::BufferedVoxet voxet_of(std::string name, std::int64_t nx, std::int64_t ny, std::int64_t nz,
                                     tev_geometry::PropertyList columns) {
    return tev_geometry::BufferedVoxet::create(std::move(name), {500000, 5500000, -100}, {{0, 0, 0}, {nx, ny, nz}},
                                              {{10, 0, 0}, {0, 10, 0}, {0, 0, 5}}, std::move(columns), {}, false,
                                              std::nullopt, std::nullopt);
}

std::size_t files_in(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

TEST(NetcdfLimits, CoordinateArraysBeyondTheFreeSpaceAreRefusedBeforeAnyFile) {
    const Srs utm = tev_geometry::transformator::srs::SrsDescription{"ETRS89 / UTM zone 32N", "EPSG", "25832",
                                                                     std::nullopt, std::nullopt};
    const struct {
        std::int64_t nx, ny;
        std::string expected;
        std::size_t files;
    } rows[] = {
        // The figure bounds the whole file: at least the coordinate arrays'
        // 64,000,032,000,008 bytes of values.
        {2000000, 2000000, "grid: 4000004000001 nodes would be written (", 0},
        {20, 10, "ok", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.nx);
        tev_testing::TempDir dir{"ferrox-netcdf-nodes"};
        const auto r = tev_testing::run_limited({}, [&]() -> std::string {
            auto written = run_here(write_netcdf(FileWriter(dir.path()), voxet_of("grid", row.nx, row.ny, 1, {}), utm));
            return written ? std::string("ok") : written.error().full();
        });
        EXPECT_TRUE(r.status.success()) << r.describe();
        EXPECT_EQ(r.text.substr(0, row.expected.size()), row.expected) << r.text;
        if (row.files == 0) {
            EXPECT_NE(r.text.find(" bytes are free"), std::string::npos) << r.text;
            const auto open = r.text.find('(');
            const auto figure = open == std::string::npos ? 0 : std::stoull(r.text.substr(open + 1));
            EXPECT_GE(figure, 64000032000008ULL) << r.text;
        }
        EXPECT_LT(r.peak_rss_bytes, kPeakLimit);
        EXPECT_EQ(files_in(dir.path()), row.files);
    }
}

// 100 × 100 × 100 cells of Float64, Int64, Float32 and Bool columns.
tev_geometry::PropertyList four_columns() {
    tev_geometry::PropertyList out;
    const std::size_t n = 1000000;
    std::vector<std::optional<double>> d(n);
    std::vector<std::optional<std::int64_t>> i(n);
    std::vector<std::optional<float>> f(n);
    for (std::size_t k = 0; k < n; ++k) {
        d[k] = 0.25 * static_cast<double>(k);
        i[k] = static_cast<std::int64_t>(k) * 7;
        f[k] = static_cast<float>(k % 1000);
    }
    auto a = tev_geometry::RawProperty::new_empty(PropertyType::Float64, "f64");
    (void)a.push_rows(std::span<const std::optional<double>>(d));
    auto b = tev_geometry::RawProperty::new_empty(PropertyType::Integer, "i64");
    (void)b.push_rows(std::span<const std::optional<std::int64_t>>(i));
    auto c = tev_geometry::RawProperty::new_empty(PropertyType::Float32, "f32");
    (void)c.push_rows(std::span<const std::optional<float>>(f));
    auto e = tev_geometry::RawProperty::new_empty(PropertyType::Bool, "flag");
    for (std::size_t k = 0; k < n; ++k) (void)e.push_value(PropertyValue::of<PropertyType::Bool>(k % 3 == 0));
    for (auto* p : {&a, &b, &c, &e}) out.push_back(tev_geometry::Property::vertex(std::move(*p)));
    return out;
}

// HDF5's own end, which its exit handler runs when the program ends
// (declared here: the library's headers stay with tev-hdf5).
extern "C" int H5close();

TEST(NetcdfLimits, AWriteTheFileSystemRefusesFailsAndTheProcessEndsCleanly) {
    tev_testing::TempDir dir{"ferrox-netcdf-full"};
    // The write runs in a grandchild that then ends the library as the
    // exit handler does (exit() itself would also run the destructors of
    // the test program's statics, whose threads the fork left behind).
    const auto r = tev_testing::run_limited({.file_size = 200 * 1024}, [&]() -> std::string {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return "no pipe";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipe_fds[0]);
            auto written = run_here(
                write_netcdf(FileWriter(dir.path()), voxet_of("bignc", 100, 100, 100, four_columns()), std::nullopt));
            const std::string text = written ? std::string("written") : written.error().full();
            (void)!::write(pipe_fds[1], text.data(), text.size());
            ::close(pipe_fds[1]);
            (void)H5close();
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        std::string text;
        char buf[512];
        for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return fmt::format("{} {}: {}", WIFEXITED(status) ? "exit" : "signal",
                           WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), text);
    });
    EXPECT_TRUE(r.status.success()) << r.describe();
    EXPECT_EQ(r.text, fmt::format("exit 0: netCDF file {}: NetCDF: HDF error (netCDF status -101)",
                                  (dir.path() / "bignc.nc").string()));
    EXPECT_EQ(files_in(dir.path()), 0U);
}

} // namespace netcdf_limits_test
} // namespace tev_writers::netcdf
