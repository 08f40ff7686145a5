// Every writer of the writer factory, one row each, against what a header
// alone can ask of it and against elements that name missing points:
//
// - grids whose size comes from their header alone (a rotated voxet listed
//   node by node, an axis-aligned one of 10^18 cells, none with a column)
//   are sized before any work: each row runs in a child held to 2 GiB of
//   address space and 400 MB per file, with FERROX_OUTPUT_LIMIT at 20 MB,
//   and ends with the writer's text or output within that limit, well
//   under the memory a full write would take;
// - a triangle, segment or tetrahedron naming a point the mesh lacks, alone
//   and as the second part of a collection, is refused with the one text
//   before any file;
// - a TIN whose output cannot fit under a 200 KB file-size limit leaves no
//   file behind when the write fails, nor anything in the temporary folder
//   or a scratch file beside its output, the child ending through the normal
//   exit of a process (a library left with a half-closed file would fault
//   there), and another writer's files that appear in the folder while the
//   write runs stay;
// - a small voxet written with FERROX_OUTPUT_LIMIT at the figure of the
//   writer's own refusal never writes more than that limit: room checks
//   count an upper bound of the output;
// - a column shorter than its elements is refused before any file;
// - the same through the download's own road, from features stored on the
//   test server: the limit's edge (the Isatis download bounds values still
//   to come, texts as they arrive), short columns refused with the one text
//   and no file left, and a download cut in the middle while another
//   writer's files appear in its folder, which stay;
// - the archive road's checks: a missing point or a short column in a
//   feature of an archive has the one text, and the archive goes;
// - the output limit for every writer, for a TIN and a grid: refused one
//   byte under its file, written at it (or at its own bound, at most twice
//   the file and 1 MiB).
//
// The rows are the factory's own list: a writer joins by being in it.

#include <map>
#include <set>
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "grid_placement_rows.hpp"
#include "tev3_api/client_helper.hpp"
#include "tev3_api/feature_api/boxed_writer_helper.hpp"
#include "tev3_api/feature_api/save_feature.hpp"
#include "tev3_api/feature_api/upload_feature.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/limited_child.hpp"
#include "tev_testing/run.hpp"
#include "tev_helper/base64.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_helper/output_file.hpp"

namespace writer_bounds_test {

namespace fs = std::filesystem;
namespace tg = tev_testing::geometry;
namespace wo = tev3_api::feature_api::writer_options;
using namespace tev3_api::feature_api::boxed_writer_helper;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_writers::file_writer::FileWriter;

constexpr std::uint64_t kOutputLimit = 20'000'000;

template <std::size_t... I>
WriterOptions options_at(std::size_t index, std::index_sequence<I...>) {
    WriterOptions out;
    ((index == I ? (out = WriterOptions(std::in_place_index<I>), 0) : 0), ...);
    return out;
}

// The options of the factory's writer `index`, as a caller would give them:
// the composite profile writes its position line as GeoJSON.
WriterOptions writer_options(std::size_t index) {
    auto options = options_at(index, std::make_index_sequence<std::variant_size_v<WriterOptions>>{});
    if (auto* profile = std::get_if<wo::CompositeProfileWriterOptions>(&options)) {
        profile->position_line_writer = std::make_shared<const WriterOptions>(wo::GeoJsonOptions{});
    }
    return options;
}

std::vector<std::size_t> every_writer() {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < std::variant_size_v<WriterOptions>; ++i) out.push_back(i);
    return out;
}

std::string writer_name(std::size_t index) { return std::string(wo::variant_name(writer_options(index))); }

// The tables whose rows are many for each writer are a test for each
// writer: each row's limited child then runs again only its own writer's
// rows before it, and CTest spreads the writers over its slots.
class WriterRows : public testing::TestWithParam<std::size_t> {};

std::string writer_row_name(const testing::TestParamInfo<std::size_t>& info) {
    std::string name = writer_name(info.param);
    for (auto& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, WriterRows, testing::ValuesIn(every_writer()), writer_row_name);

// A header with a projected reference, so that the formats that need one
// get it.
StreamHeader utm_header() {
    StreamHeader h;
    h.mutable_srs()->set_epsg(25832);
    return h;
}

// Writes `geometry` with writer `index` into `dir` and closes the files:
// "written" or the failure's text.
std::string write_with(std::size_t index, const fs::path& dir, BufferedGeometry geometry) {
    const StreamHeader header = utm_header();
    auto writer = construct_writer(WriterConstructionArgs{1, std::nullopt, writer_options(index), header,
                                                          std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    if (!writer) return "construct: " + writer.error().full();
    auto written = tev_testing::run(writer->write_boxed(FileWriter(dir), std::move(geometry)));
    if (!written) return written.error().full();
    if (auto closed = written->close_files(); !closed) return "close: " + closed.error().full();
    return "written";
}

// With TEV_TESTING_ECHO=1 every row's outcome goes to stderr: what bounds
// each writer, as the table found it.
void echo(const std::string& row, const tev_testing::LimitedResult& got) {
    if (std::getenv("TEV_TESTING_ECHO") == nullptr) return;
    std::fprintf(stderr, "%s: %s (peak %llu MiB)\n", row.c_str(), got.text.c_str(),
                 static_cast<unsigned long long>(got.peak_rss_bytes >> 20));
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) out.push_back(it->path());
    }
    return out;
}

std::uint64_t total_size(const fs::path& dir) {
    std::uint64_t sum = 0;
    for (const auto& p : files_in(dir)) sum += fs::file_size(p);
    return sum;
}

std::string listing(const fs::path& dir) {
    std::string out;
    for (const auto& p : files_in(dir)) out += fmt::format(" {} ({} bytes)", p.filename().string(), fs::file_size(p));
    return out;
}

// ---------------------------------------------------------------- grids from a header

// A row of a header-sized grid: the child ended by itself, well under the
// memory a full write would take, with the writer's own text (never an
// allocation that failed) and nothing left, or with output within the limit.
void expect_bounded(const tev_testing::LimitedResult& got, const fs::path& out,
                    std::uint64_t limit = kOutputLimit, std::uint64_t peak = std::uint64_t{512} << 20) {
    EXPECT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
    EXPECT_LT(got.peak_rss_bytes, peak) << got.describe();
    EXPECT_EQ(got.text.find("out of memory"), std::string::npos) << got.text;
    if (got.text == "written") {
        EXPECT_LE(total_size(out), limit) << listing(out);
    } else {
        EXPECT_TRUE(files_in(out).empty()) << got.text << ":" << listing(out);
    }
}

struct GridCase {
    std::string name;
    GeometryKind kind;
    std::int64_t cells;  // per axis
    bool rotated;
    std::uint64_t limit = kOutputLimit;
};

BufferedGeometry grid(const GridCase& c) {
    const tev_geometry::GridOrientation straight{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const tev_geometry::GridOrientation turned{{1, 1, 0}, {-1, 1, 0}, {0, 0, 1}};
    auto v = tev_geometry::BufferedVoxet::create("grid", {500000, 5000000, 0}, {{0, 0, 0}, {c.cells, c.cells, c.cells}},
                                                 c.rotated ? turned : straight, {}, {}, false, std::nullopt,
                                                 std::nullopt);
    auto g = BufferedGeometry::make<GeometryKind::Voxet>(std::move(v));
    g.rekind(c.kind);
    return g;
}

TEST_P(WriterRows, GridsSizedByTheirHeaderAloneStayWithinTheLimits) {
    const std::size_t index = GetParam();
    const std::vector<GridCase> cases{
        {"rotated 10^5 cube", GeometryKind::Voxet, 100000, true},
        {"axis-aligned 10^6 cube", GeometryKind::Voxet, 1000000, false},
        {"rotated 1000 cube", GeometryKind::Voxet, 1000, true},
        {"rotated 300 cube", GeometryKind::Voxet, 300, true},
        {"axis-aligned 10^4 cube", GeometryKind::Voxet, 10000, false},
        {"SEG-Y cube of 10^4 without traces", GeometryKind::Segy3D, 10000, false},
        // Its faces' lines would take 316 MB as glTF: a room check that
        // guessed them low let them through.
        {"rotated 1000 cube under 200 MB", GeometryKind::Voxet, 1000, true, 200'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(writer_name(index) + ", " + c.name);
        tev_testing::TempDir dir("ferrox-writer-bounds");
        const fs::path out = dir.path();
        const auto got = tev_testing::run_limited(
            {.address_space = (c.limit > kOutputLimit ? std::uint64_t{4} : std::uint64_t{2}) << 30, .cpu_seconds = 20,
             .file_size = 400'000'000},
            [index, c, out] {
                ::setenv("FERROX_OUTPUT_LIMIT", std::to_string(c.limit).c_str(), 1);
                return write_with(index, out, grid(c));
            });
        echo(writer_name(index) + ", " + c.name, got);
        // The faces of a grid that may pass are cut in memory before the
        // exact check: that takes what the budget let through.
        expect_bounded(got, out, c.limit, c.limit > kOutputLimit ? std::uint64_t{3} << 30 : std::uint64_t{512} << 20);
    }
}

// A legacy VTK file of 121 bytes that declares 10^15 samples and holds none
// reads as a voxet; stored on the test server and downloaded, every writer
// meets the same header through the download's own road.
TEST(WriterBounds, A121ByteVtkHeaderDownloadedStaysWithinTheLimits) {
    const std::string vtk = "# vtk DataFile Version 3.0\nno data at all, only a header\nASCII\n"
                            "DATASET STRUCTURED_POINTS\nDIMENSIONS 100000 100000 100000\n";
    ASSERT_EQ(vtk.size(), 121U);
    tev_testing::TempDir source("ferrox-writer-bounds-vtk");
    source.write_file("huge.vtk", vtk);
    constexpr std::int64_t kClass = 7901;
    test_server::TestServer server(
        {.seed = "source",
         .seed_json = test_server::seed::classes({test_server::seed::feature_class(kClass, "Huge", "FeatureType_Voxet")}),
         .tls = true});
    test_server::client::Runtime rt;
    auto api = rt.run(test_server::client::connect(rt.holder(), test_server::client::open_channel(rt, server)));
    ASSERT_TRUE(*api) << api->error().full();
    tev3_api::feature_api::NewFeatureUpload up;
    up.directory = source.path().string();
    up.file_name = "huge.vtk";
    up.name = "huge";
    up.feature_class_id = kClass;
    up.commit_id = 900;
    up.file_format = tev3_api::client_helper::FileFormat::VTK;
    // A reference of its own, so that the formats that need one meet the grid.
    up.srs = tev3_api::srs_api::SrsRequest{tev3_api::srs_api::DbId{1}, tev3_api::srs_api::AxisMapping::TraditionalGis};
    auto created = rt.run(tev3_api::feature_api::create_feature2(up, **api));
    ASSERT_TRUE(created.has_value()) << created.error().full();
    const std::int64_t id = created->id;

    for (const std::size_t index : every_writer()) {
        SCOPED_TRACE(writer_name(index));
        tev_testing::TempDir dir("ferrox-writer-bounds");
        const fs::path out = dir.path();
        const auto got = tev_testing::run_limited(
            {.address_space = std::uint64_t{2} << 30, .cpu_seconds = 20, .file_size = 400'000'000},
            [index, id, out, &server] {
                ::setenv("FERROX_OUTPUT_LIMIT", std::to_string(kOutputLimit).c_str(), 1);
                test_server::client::Runtime child;
                auto client = child.run(
                    test_server::client::connect(child.holder(), test_server::client::open_channel(child, server)));
                if (!*client) return "connect: " + client->error().full();
                tev3_api::feature_api::DownloadRequest request;
                request.feature_ids = {id};
                request.colormaps = {std::nullopt};
                request.writer_options = writer_options(index);
                request.output_path = out.string();
                auto saved = child.run(tev3_api::feature_api::save_feature2(**client, std::move(request)));
                return saved ? std::string("written") : saved.error().full();
            });
        echo(writer_name(index) + ", downloaded VTK header", got);
        EXPECT_EQ(got.text.find("connect: "), std::string::npos) << got.text;
        expect_bounded(got, out);
    }
}

// ---------------------------------------------------------------- element indices

// A geometry a writer must refuse before it makes any file, and the text it
// refuses it with (without the part's name).
struct RefusedCase {
    std::string name;
    std::function<BufferedGeometry(std::string)> make;  // named as given
    std::string text;
};

BufferedGeometry good_tin(std::string name) {
    return tg::tin(std::move(name), {{0, 0, 0}, {1, 0, 0}, {0, 1, 1}}, {{{0, 1, 2}}});
}

// A faulty geometry as it is, or as the second part of a collection after a
// sound TIN (its text then names the part).
BufferedGeometry alone_or_second(BufferedGeometry geometry, bool in_collection) {
    if (!in_collection) return geometry;
    std::vector<BufferedGeometry> parts;
    parts.push_back(good_tin("good"));
    parts.push_back(std::move(geometry));
    return tg::collection(GeometryKind::SubdividedGeometry, "both", std::move(parts));
}

// Each case written alone and as the second part of a collection by the
// writer of `index`, through `write` (the test's limited child, so that the
// writers' pools and run times never start in this process, which forks the
// other rows): the write ends with the case's text and leaves no file. The
// geometry is named `part`; the text names it in a collection, and alone too
// where `named_alone`.
using RefusedWrite =
    std::function<tev_testing::LimitedResult(const RefusedCase& c, bool in_collection, const fs::path& out)>;
void expect_refused_before_any_file(std::size_t index, const std::vector<RefusedCase>& cases, const std::string& part,
                                    bool named_alone, const RefusedWrite& write) {
    for (const auto& c : cases) {
        for (const bool in_collection : {false, true}) {
            SCOPED_TRACE(writer_name(index) + ", " + c.name + (in_collection ? " as a second part" : " alone"));
            tev_testing::TempDir dir("ferrox-writer-bounds");
            const fs::path out = dir.path();
            const auto got = write(c, in_collection, out);
            EXPECT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
            const std::string want = in_collection || named_alone ? part + ": " + c.text : c.text;
            EXPECT_NE(got.text.find(want), std::string::npos) << got.text;
            EXPECT_TRUE(files_in(out).empty()) << listing(out);
        }
    }
}

TEST_P(WriterRows, AnElementNamingAMissingPointIsRefusedBeforeAnyFile) {
    const std::size_t index = GetParam();
    const std::vector<RefusedCase> cases{
        {"triangle",
         [](std::string n) { return tg::tin(std::move(n), {{0, 0, 0}, {1, 0, 0}, {0, 1, 1}}, {{{0, 1, 7}}}); },
         "An element refers to point 7 of 3"},
        {"segment", [](std::string n) { return tg::lines(std::move(n), {{0, 0, 0}, {1, 0, 0}}, {{{0, 9}}}); },
         "An element refers to point 9 of 2"},
        {"tetrahedron",
         [](std::string n) {
             return tg::tetra(std::move(n), {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{{0, 1, 2, 9}}});
         },
         "An element refers to point 9 of 4"},
        {"index beyond 2^32",
         [](std::string n) {
             return tg::tin(std::move(n), {{0, 0, 0}, {1, 0, 0}, {0, 1, 1}}, {{{0, 1, (std::uint64_t{1} << 32) + 1}}});
         },
         "An element refers to point 4294967297 of 3"},
    };
    expect_refused_before_any_file(index, cases, "bad", false, [index](const RefusedCase& c, bool in_collection,
                                                                   const fs::path& out) {
        return tev_testing::run_limited(
            {.address_space = std::uint64_t{2} << 30, .cpu_seconds = 20}, [index, &c, in_collection, out] {
                return write_with(index, out, alone_or_second(c.make("bad"), in_collection));
            });
    });
}

// ---------------------------------------------------------------- cut short

// 427 × 238 points in a plane, two triangles per cell: 201,924 triangles.
BufferedGeometry large_tin() {
    constexpr std::uint64_t nx = 427, ny = 238;
    std::vector<tev_geometry::Point> points;
    points.reserve(nx * ny);
    for (std::uint64_t y = 0; y < ny; ++y) {
        for (std::uint64_t x = 0; x < nx; ++x) {
            points.push_back({500000.0 + double(x), 5000000.0 + double(y), double((x * 7 + y * 3) % 11)});
        }
    }
    std::vector<tev_geometry::Triangle> triangles;
    triangles.reserve((nx - 1) * (ny - 1) * 2);
    for (std::uint64_t y = 0; y + 1 < ny; ++y) {
        for (std::uint64_t x = 0; x + 1 < nx; ++x) {
            const std::uint64_t a = y * nx + x;
            triangles.push_back({{a, a + 1, a + nx}});
            triangles.push_back({{a + 1, a + nx + 1, a + nx}});
        }
    }
    return tg::tin("large", std::move(points), std::move(triangles));
}

// 100 × 100 × 100 samples with four Float64 columns.
BufferedGeometry large_voxet() {
    tev_geometry::PropertyList columns;
    for (const char* name : {"porosity", "density", "velocity", "facies"}) {
        std::vector<std::optional<double>> values;
        values.reserve(1'000'000);
        for (int i = 0; i < 1'000'000; ++i) values.emplace_back(std::sin(0.001 * i) + name[0]);
        columns.push_back(tg::column<tev_geometry::PropertyType::Float64>(name, std::move(values)));
    }
    auto v = tev_geometry::BufferedVoxet::create("cube", {500000, 5000000, 0}, {{0, 0, 0}, {100, 100, 100}},
                                                 {{10, 0, 0}, {0, 10, 0}, {0, 0, 5}}, std::move(columns), {}, false,
                                                 std::nullopt, std::nullopt);
    return BufferedGeometry::make<GeometryKind::Voxet>(std::move(v));
}

// Every entry under `dir`, folders and hidden names too.
std::vector<std::string> entries_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        out.push_back(fs::relative(it->path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The child ends through the process's exit: a library left with a file it
// cannot close (HDF5's exit handler) would end it by a signal. The child's
// temporary folder is one of its own: no writer leaves anything there, nor
// a scratch file or folder beside its output (the RESQML arrays in progress,
// the I3S members), whatever became of the write.
TEST_P(WriterRows, AWriteCutShortByTheFileSizeLeavesNothing) {
    const std::size_t index = GetParam();
    constexpr std::uint64_t kFileLimit = 200'000;
    const std::vector<std::pair<std::string, BufferedGeometry (*)()>> inputs{{"large TIN", &large_tin},
                                                                           {"100^3 voxet of 4 columns", &large_voxet}};
    for (const auto& [input, make] : inputs) {
        SCOPED_TRACE(writer_name(index) + ", " + input);
        tev_testing::TempDir dir("ferrox-writer-bounds"), temp("ferrox-writer-bounds-temp");
        const fs::path out = dir.path(), tmp = temp.path();
        const auto got = tev_testing::run_limited(
            {.address_space = std::uint64_t{2} << 30, .cpu_seconds = 60, .file_size = kFileLimit},
            [index, out, tmp, make] {
                ::setenv("TMPDIR", tmp.c_str(), 1);
                return write_with(index, out, make());
            });
        echo(writer_name(index) + ", " + input, got);
        EXPECT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
        EXPECT_EQ(entries_in(tmp), std::vector<std::string>{}) << got.text;
        if (got.text == "written") {
            // What fitted is whole: no file stopped at the limit.
            for (const auto& p : files_in(out)) EXPECT_LT(fs::file_size(p), kFileLimit) << p;
            for (const auto& e : entries_in(out)) EXPECT_NE(e.front(), '.') << "scratch left: " << e;
        } else {
            EXPECT_EQ(entries_in(out), std::vector<std::string>{}) << got.text << ":" << listing(out);
            // The system's verdict reaches the user, not a library's
            // stack of calls ("H5Dwrite(): …").
            EXPECT_EQ(got.text.find("(): "), std::string::npos) << got.text;
        }
    }
}

// ---------------------------------------------------------------- foreign files

// Writes the factory's writer as the wrapper does, with a second writer's
// files made in the same folder while it runs: one GeoJSON file before the
// writer starts and one after it has answered, both after the wrapper
// began.
class BesideAnotherWriter final : public Writer::Interface {
public:
    explicit BesideAnotherWriter(Writer inner) : inner_(std::move(inner)) {}
    [[nodiscard]] std::type_index type_id() const override { return inner_.type_id(); }
    asio::awaitable<tev_helper::Result<FileWriter>> write_boxed(FileWriter files,
                                                                BufferedGeometry geometry) const override {
        const fs::path dir = files.output_directory();
        co_await other(dir, "other_before");
        auto written = co_await inner_.write_boxed(std::move(files), std::move(geometry));
        co_await other(dir, "other_after");
        co_return written;
    }

private:
    static asio::awaitable<void> other(const fs::path& dir, std::string name) {
        const StreamHeader header = utm_header();
        auto writer = construct_writer(WriterConstructionArgs{1, std::nullopt, WriterOptions(wo::GeoJsonOptions{}),
                                                              header, std::nullopt, std::nullopt, std::nullopt,
                                                              std::nullopt});
        if (!writer) co_return;
        auto written = co_await writer->write_boxed(FileWriter(dir), good_tin(std::move(name)));
        if (written) (void)written->close_files();
    }
    Writer inner_;
};

TEST(WriterBounds, AFailedWriteRemovesOnlyItsOwnFiles) {
    constexpr std::uint64_t kFileLimit = 200'000;
    for (const std::size_t index : every_writer()) {
        SCOPED_TRACE(writer_name(index));
        tev_testing::TempDir dir("ferrox-writer-bounds");
        const fs::path out = dir.path();
        const auto got = tev_testing::run_limited(
            {.address_space = std::uint64_t{2} << 30, .cpu_seconds = 60, .file_size = kFileLimit}, [index, out] {
                const StreamHeader header = utm_header();
                auto inner = construct_part_writer(WriterConstructionArgs{1, std::nullopt, writer_options(index), header,
                                                                          std::nullopt, std::nullopt, std::nullopt,
                                                                          std::nullopt});
                if (!inner) return "construct: " + inner.error().full();
                const Writer writer = checked_writer(Writer(std::make_shared<const BesideAnotherWriter>(std::move(*inner))));
                auto written = tev_testing::run(writer.write_boxed(FileWriter(out), large_tin()));
                if (!written) return written.error().full();
                if (auto closed = written->close_files(); !closed) return "close: " + closed.error().full();
                return std::string("written");
            });
        echo(writer_name(index) + ", large TIN beside another writer", got);
        EXPECT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
        EXPECT_EQ(got.text.find("construct: "), std::string::npos) << got.text;
        // The other writer's files stay, whatever became of this one.
        EXPECT_TRUE(fs::exists(out / "other_before.json")) << got.text << ":" << listing(out);
        EXPECT_TRUE(fs::exists(out / "other_after.json")) << got.text << ":" << listing(out);
        if (got.text != "written") {
            std::vector<std::string> left;
            for (const auto& p : files_in(out)) left.push_back(fs::relative(p, out).string());
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, (std::vector<std::string>{"other_after.json", "other_before.json"}))
                << got.text << ":" << listing(out);
        }
    }
}

// ---------------------------------------------------------------- the limit's edge

// The byte figure of a room check's refusal: "… ({bytes} bytes); {free}
// bytes are free".
std::optional<std::uint64_t> refused_figure(const std::string& text) {
    const auto end = text.find(" bytes); ");
    if (end == std::string::npos || text.find(" bytes are free", end) == std::string::npos) return std::nullopt;
    const auto open = text.rfind('(', end);
    if (open == std::string::npos) return std::nullopt;
    std::uint64_t v = 0;
    const auto [at, ec] = std::from_chars(text.data() + open + 1, text.data() + end, v);
    if (ec != std::errc() || at != text.data() + end) return std::nullopt;
    return v;
}

struct EdgeCase {
    std::string name;
    bool rotated;
    bool column;
};

// 20 × 10 × 5 samples, turned in plan or not, with one Float64 column of a
// value per sample or none.
BufferedGeometry small_voxet(const EdgeCase& c) {
    const tev_geometry::GridOrientation straight{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const tev_geometry::GridOrientation turned{{1, 1, 0}, {-1, 1, 0}, {0, 0, 1}};
    tev_geometry::PropertyList columns;
    if (c.column) {
        std::vector<std::optional<double>> values;
        for (int i = 0; i < 1000; ++i) values.emplace_back(0.25 * i - 17.0);
        columns.push_back(tg::column<tev_geometry::PropertyType::Float64>("porosity", std::move(values)));
    }
    auto v = tev_geometry::BufferedVoxet::create("small", {500000, 5000000, 0}, {{0, 0, 0}, {20, 10, 5}},
                                                 c.rotated ? turned : straight, std::move(columns), {}, false,
                                                 std::nullopt, std::nullopt);
    return BufferedGeometry::make<GeometryKind::Voxet>(std::move(v));
}

// Every writer whose room check refuses the voxet at a limit of one byte is
// written again with the limit at the figure it gave (again with the next
// figure, for a writer with several checks): what passes the check stays
// within the limit that let it through.
TEST_P(WriterRows, NoWriterWritesPastTheLimitItsRoomCheckLetThrough) {
    const std::size_t index = GetParam();
    const std::vector<EdgeCase> cases{
        {"axis-aligned", false, false},
        {"rotated", true, false},
        {"axis-aligned with a column", false, true},
        {"rotated with a column", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(writer_name(index) + ", " + c.name);
        std::uint64_t limit = 1;
        for (int round = 0; round < 4; ++round) {
            tev_testing::TempDir dir("ferrox-writer-bounds");
            const fs::path out = dir.path();
            const auto got = tev_testing::run_limited(
                {.address_space = std::uint64_t{2} << 30, .cpu_seconds = 20, .file_size = 400'000'000},
                [index, c, out, limit] {
                    ::setenv("FERROX_OUTPUT_LIMIT", std::to_string(limit).c_str(), 1);
                    return write_with(index, out, small_voxet(c));
                });
            echo(fmt::format("{}, {}, limit {}", writer_name(index), c.name, limit), got);
            EXPECT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
            if (got.text == "written") {
                // A writer without a room check for this grid writes
                // from what it is handed: nothing to hold here.
                if (round > 0) {
                    EXPECT_LE(total_size(out), limit) << listing(out);
                }
                break;
            }
            EXPECT_TRUE(files_in(out).empty()) << got.text << ":" << listing(out);
            const auto figure = refused_figure(got.text);
            if (!figure) break;
            EXPECT_GT(*figure, limit) << "refused at a limit its own figure fits: " << got.text;
            if (*figure <= limit) break;
            limit = *figure;
        }
    }
}

// ---------------------------------------------------------------- grid placement

// Every registered writer that writes a voxet has its row in the grid
// placement table (tev-writers/tests/grid_placement_test.cpp), where its
// reference reader finds every sample at its place, or its reason here for
// having none. A writer added tomorrow that writes grids fails this until it
// has one or the other.
TEST(WriterBounds, EveryWriterThatWritesAGridHasItsPlacementRow) {
    const std::map<std::string, std::string_view> placed_elsewhere{
        // A drawing in the page's frame (stations from the smallest x, the
        // base line at the smallest y): it holds no world position a reader
        // could find a sample at; tev-writers/svg/tests/writers_test.cpp
        // checks its framing.
        {"SvgProjection", "a drawing in the page's frame"},
    };
    const std::set<std::string_view> placed(grid_placement::kPlacedWriters.begin(), grid_placement::kPlacedWriters.end());
    for (const std::size_t index : every_writer()) {
        const std::string name = writer_name(index);
        SCOPED_TRACE(name);
        tev_testing::TempDir dir("ferrox-writer-placement");
        const std::string got = write_with(index, dir.path(), small_voxet({"axis-aligned with a column", false, true}));
        if (got != "written") continue;
        EXPECT_TRUE(placed.contains(name) || placed_elsewhere.contains(name))
            << name << " writes a voxet, and the grid placement table has no row for it: add one to writers() in "
                       "tev-writers/tests/grid_placement_test.cpp (the writer and the reference reader of its files) "
                       "and its name to kPlacedWriters in tev-writers/tests/grid_placement_rows.hpp, or its reason for "
                       "none to placed_elsewhere here";
        EXPECT_FALSE(placed.contains(name) && placed_elsewhere.contains(name)) << "listed twice";
    }
    for (const auto& [name, reason] : placed_elsewhere) {
        bool known = false;
        for (const std::size_t index : every_writer()) known = known || writer_name(index) == name;
        EXPECT_TRUE(known) << name << " is no writer's name";
    }
}

// ---------------------------------------------------------------- short columns

TEST_P(WriterRows, AColumnShorterThanItsElementsIsRefusedBeforeAnyFile) {
    const std::size_t index = GetParam();
    const auto values = [](int n) {
        std::vector<std::optional<double>> v;
        for (int i = 0; i < n; ++i) v.emplace_back(i);
        return v;
    };
    const std::vector<RefusedCase> cases{
        {"TIN of 3 points with 1 value",
         [&](std::string n) {
             tev_geometry::PropertyList p;
             p.push_back(tg::column<tev_geometry::PropertyType::Float64>("depth", values(1)));
             return tg::tin(std::move(n), {{0, 0, 0}, {1, 0, 0}, {0, 1, 1}}, {{{0, 1, 2}}}, std::move(p));
         },
         "column depth holds 1 values, the geometry needs 3"},
        {"20 x 10 x 5 voxet with 5 values",
         [&](std::string n) {
             tev_geometry::PropertyList p;
             p.push_back(tg::column<tev_geometry::PropertyType::Float64>("porosity", values(5)));
             auto v = tev_geometry::BufferedVoxet::create(n, {500000, 5000000, 0}, {{0, 0, 0}, {20, 10, 5}},
                                                          {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, std::move(p), {}, false,
                                                          std::nullopt, std::nullopt);
             return BufferedGeometry::make<GeometryKind::Voxet>(std::move(v));
         },
         "column porosity holds 5 values, the geometry needs 1000"},
    };
    expect_refused_before_any_file(index, cases, "short", true, [index](const RefusedCase& c, bool in_collection,
                                                                   const fs::path& out) {
        return tev_testing::run_limited(
            {.address_space = std::uint64_t{2} << 30, .cpu_seconds = 20}, [index, &c, in_collection, out] {
                return write_with(index, out, alone_or_second(c.make("short"), in_collection));
            });
    });
}

// ---------------------------------------------------------------- the download's road

using nlohmann::json;

// One property column of a stored stream: Float64 values 0.25 i − 17, or
// texts holding the separator and quotes (so that each is written quoted,
// its quotes doubled), `values` of them.
struct StreamColumn {
    std::string name;
    bool text = false;
    std::uint64_t values = 0;
};

std::string stream_id(char c) { return tev_helper::base64_encode(std::string(16, c)); }

json column_buffer(std::size_t number, const std::string& id, const StreamColumn& c) {
    const std::string missing((c.values + 7) / 8, '\0');
    if (c.text) {
        json strings = json::array();
        for (std::uint64_t i = 0; i < c.values; ++i) strings.push_back(fmt::format("say \"{}\", twice", i));
        return {{"propertyBuffer",
                 {{"propertyNumber", number},
                  {"id", id},
                  {"stringBuffer",
                   {{"strings", strings},
                    {"missingLength", std::to_string(c.values)},
                    {"missing", tev_helper::base64_encode(missing)}}}}}};
    }
    std::string data;
    for (std::uint64_t i = 0; i < c.values; ++i) {
        const double v = 0.25 * static_cast<double>(i) - 17.0;
        data.append(reinterpret_cast<const char*>(&v), 8);
    }
    // The binary buffers' type tag 2 stands for 64-bit floats.
    return {{"propertyBuffer",
             {{"propertyNumber", number},
              {"id", id},
              {"binaryEncodedPropertyBuffer",
               {{"missingLength", std::to_string(c.values)},
                {"missing", tev_helper::base64_encode(missing)},
                {"dataLength", std::to_string(c.values)},
                {"data", tev_helper::base64_encode(data)},
                {"tpe", "PropertyDataTypeProto_Bool"}}}}}};
}

json part_header(const std::string& name, const char* type, const std::string& id,
                 const std::optional<std::string>& belongs, const std::vector<StreamColumn>& columns) {
    json properties = json::array();
    for (const auto& c : columns) {
        properties.push_back({{"name", c.name},
                              {"tpe", c.text ? "PropertyDataTypeProto_String" : "PropertyDataTypeProto_Float64"},
                              {"kind", "FeaturePropertyKindProto_Vertex"}});
    }
    json h = {{"name", name},
              {"featureType", type},
              {"id", id},
              {"origin", {{"x", 500000.0}, {"y", 5000000.0}, {"z", 0.0}}},
              {"srs", {{"epsg", 25832}}},
              {"properties", properties}};
    if (belongs) h["belongsTo"] = *belongs;
    return h;
}

// A 20 × 10 × 5 voxet part, turned in plan or not.
json voxet_items(const std::string& name, const std::string& id, const std::optional<std::string>& belongs,
                 bool rotated, const std::vector<StreamColumn>& columns) {
    json h = part_header(name, "FeatureType_Voxet", id, belongs, columns);
    h["gridExtras"] = {{"bounds", {{"lower", {{"u", "0"}, {"v", "0"}, {"w", "0"}}},
                                   {"upper", {{"u", "20"}, {"v", "10"}, {"w", "5"}}}}},
                       {"orientation",
                        rotated ? json{{"du", {{"x", 1.0}, {"y", 1.0}}}, {"dv", {{"x", -1.0}, {"y", 1.0}}}, {"dw", {{"z", 1.0}}}}
                                : json{{"du", {{"x", 1.0}}}, {"dv", {{"y", 1.0}}}, {"dw", {{"z", 1.0}}}}}};
    json items = json::array({{{"header", h}}});
    for (std::size_t k = 0; k < columns.size(); ++k) items.push_back(column_buffer(k, id, columns[k]));
    items.push_back({{"footer", {{"id", id}}}});
    return items;
}

// The TIN of three points and one triangle.
json tin_items(const std::string& name, const std::string& id, const std::optional<std::string>& belongs,
               const std::vector<StreamColumn>& columns, const std::string& third = "2") {
    json items = json::array({{{"header", part_header(name, "FeatureType_Tin", id, belongs, columns)}}});
    items.push_back({{"pointBuffer",
                      {{"points", json::array({{{"x", 500000.0}, {"y", 5000000.0}, {"z", 0.0}},
                                               {{"x", 500001.0}, {"y", 5000000.0}, {"z", 0.0}},
                                               {{"x", 500000.0}, {"y", 5000001.0}, {"z", 1.0}}})},
                       {"id", id}}}});
    items.push_back({{"primitiveBuffer", {{"primitives", json::array({{{"indices", {"0", "1", third}}}})}, {"id", id}}}});
    for (std::size_t k = 0; k < columns.size(); ++k) items.push_back(column_buffer(k, id, columns[k]));
    items.push_back({{"footer", {{"id", id}}}});
    return items;
}

// A part alone, or as the second part of a collection after a sound TIN.
json alone_or_second_items(const std::function<json(const std::optional<std::string>&)>& part, bool in_collection) {
    if (!in_collection) return part(std::nullopt);
    const std::string collection = stream_id('c');
    json items = json::array({{{"header",
                                {{"name", "both"},
                                 {"featureType", "FeatureType_SubdividedGeometry"},
                                 {"id", collection},
                                 {"srs", {{"epsg", 25832}}},
                                 {"subgeometryCount", "2"}}}}});
    for (auto& m : tin_items("good", stream_id('g'), collection, {})) items.push_back(std::move(m));
    for (auto& m : part(collection)) items.push_back(std::move(m));
    items.push_back({{"footer", {{"id", collection}}}});
    return items;
}

// The stored features of the download rows: one class a kind, each
// feature its stream.
struct StoredFeature {
    std::int64_t id;
    const char* type;
    json stream;
};

json seed_of(const std::vector<StoredFeature>& features) {
    std::map<std::string, json> by_type;
    for (const auto& f : features) {
        by_type[f.type].push_back({{"id", f.id}, {"name", fmt::format("feature {}", f.id)}, {"geometryStream", f.stream}});
    }
    json classes = json::array();
    std::int64_t class_id = 7960;
    for (auto& [type, list] : by_type) {
        json c = test_server::seed::feature_class(++class_id, fmt::format("Stored {}", type), type);
        c["features"] = std::move(list);
        classes.push_back(std::move(c));
    }
    return test_server::seed::classes(std::move(classes));
}

// The test server of the download rows and a client logged in to it.
struct DownloadRoad {
    explicit DownloadRoad(const std::vector<StoredFeature>& features)
        : server({.seed = "source", .seed_json = seed_of(features), .tls = true}) {
        auto connected = rt.run(test_server::client::connect(rt.holder(), test_server::client::open_channel(rt, server)));
        if (*connected) api.emplace(std::move(**connected));
        else error = connected->error().full();
    }
    // Downloads feature `id` with writer `index` into `dir`: "written" or
    // the failure's text.
    std::string save(std::int64_t id, std::size_t index, const fs::path& dir) {
        return save(id, writer_options(index), dir);
    }
    std::string save(std::int64_t id, WriterOptions options, const fs::path& dir) {
        return save(std::vector<std::int64_t>{id}, std::move(options), dir);
    }
    // Several features: one archive.
    std::string save(const std::vector<std::int64_t>& ids, WriterOptions options, const fs::path& dir) {
        tev3_api::feature_api::DownloadRequest request;
        request.feature_ids = ids;
        request.colormaps = std::vector<std::optional<std::int64_t>>(ids.size());
        request.writer_options = std::move(options);
        request.output_path = dir.string();
        auto saved = rt.run(tev3_api::feature_api::save_feature2(*api, std::move(request)));
        return saved ? std::string("written") : saved.error().full();
    }

    test_server::TestServer server;
    test_server::client::Runtime rt;
    std::optional<tev3_api::TevApi> api;
    std::string error;
};

// Every writer downloading a small voxet (a Float64 column, turned in plan;
// a text column, axis-aligned) with the output limit at one byte and then
// at each figure its room check gave, one byte above it at the end: what
// passes a check stays within the limit that let it through. The Isatis
// download bounds the values still to come from their types, its texts as
// they arrive.
TEST(WriterBounds, NoWriterWritesPastTheLimitItsRoomCheckLetThroughOnTheDownloadRoad) {
    const std::vector<StoredFeature> features{
        {7971, "FeatureType_Voxet", voxet_items("floats", stream_id('f'), std::nullopt, true, {{"porosity", false, 1000}})},
        {7972, "FeatureType_Voxet", voxet_items("texts", stream_id('t'), std::nullopt, false, {{"facies", true, 1000}})},
    };
    DownloadRoad road(features);
    ASSERT_TRUE(road.api.has_value()) << road.error;
    for (const std::size_t index : every_writer()) {
        for (const auto& f : features) {
            SCOPED_TRACE(fmt::format("{}, feature {}", writer_name(index), f.id));
            std::uint64_t limit = 1;
            bool edge = false;  // the last round: one byte above the figure
            for (int round = 0; round < 5; ++round) {
                tev_testing::TempDir dir("ferrox-writer-bounds");
                tev_writers::writer_helper::set_output_limit(limit);
                const std::string got = road.save(f.id, index, dir.path());
                tev_writers::writer_helper::set_output_limit(std::nullopt);
                if (std::getenv("TEV_TESTING_ECHO") != nullptr) {
                    std::fprintf(stderr, "%s, download %lld, limit %llu: %s\n", writer_name(index).c_str(),
                                 static_cast<long long>(f.id), static_cast<unsigned long long>(limit), got.c_str());
                }
                if (got == "written") {
                    if (round > 0) {
                        EXPECT_LE(total_size(dir.path()), limit) << listing(dir.path());
                    }
                    if (round == 0 || edge) break;
                    limit += 1;
                    edge = true;
                    continue;
                }
                EXPECT_TRUE(files_in(dir.path()).empty()) << got << ":" << listing(dir.path());
                const auto figure = refused_figure(got);
                if (!figure) break;
                EXPECT_GT(*figure, limit) << "refused at a limit its own figure fits: " << got;
                if (*figure <= limit) break;
                limit = *figure;
                edge = false;
            }
        }
    }
}

TEST(WriterBounds, AColumnShorterThanItsElementsIsRefusedOnTheDownloadRoad) {
    struct ColumnCase {
        std::string name;
        std::function<json(const std::optional<std::string>&, std::uint64_t)> part;  // values in the column
        std::uint64_t full;
        std::uint64_t short_values;
        std::string text;  // after the part
    };
    const std::vector<ColumnCase> cases{
        {"TIN of 3 points with 1 value",
         [](const std::optional<std::string>& belongs, std::uint64_t n) {
             return tin_items("short", stream_id('s'), belongs, {{"depth", false, n}});
         },
         3, 1, "column depth holds 1 values, the geometry needs 3"},
        {"20 x 10 x 5 voxet with 5 values",
         [](const std::optional<std::string>& belongs, std::uint64_t n) {
             return voxet_items("short", stream_id('s'), belongs, false, {{"porosity", false, n}});
         },
         1000, 5, "column porosity holds 5 values, the geometry needs 1000"},
    };
    // Per case and form: the short feature and its twin with a full column.
    std::vector<StoredFeature> features;
    std::int64_t next = 7980;
    for (const auto& c : cases) {
        for (const bool in_collection : {false, true}) {
            for (const std::uint64_t n : {c.short_values, c.full}) {
                const char* type = in_collection ? "FeatureType_SubdividedGeometry"
                                   : c.full == 3 ? "FeatureType_Tin"
                                                 : "FeatureType_Voxet";
                features.push_back({++next, type,
                                    alone_or_second_items(
                                        [&](const std::optional<std::string>& belongs) { return c.part(belongs, n); },
                                        in_collection)});
            }
        }
    }
    DownloadRoad road(features);
    ASSERT_TRUE(road.api.has_value()) << road.error;
    for (const std::size_t index : every_writer()) {
        std::size_t f = 0;
        for (const auto& c : cases) {
            for (const bool in_collection : {false, true}) {
                SCOPED_TRACE(writer_name(index) + ", " + c.name + (in_collection ? " as a second part" : " alone"));
                const std::int64_t short_id = features[f].id, full_id = features[f + 1].id;
                f += 2;
                tev_testing::TempDir full_dir("ferrox-writer-bounds"), short_dir("ferrox-writer-bounds");
                const std::string full = road.save(full_id, index, full_dir.path());
                const std::string got = road.save(short_id, index, short_dir.path());
                // A writer that takes the full column refuses the short one
                // by its one text; one that refuses the feature's kind or
                // form from its header may refuse the short one so too.
                if (full == "written") {
                    EXPECT_NE(got.find("short: " + c.text), std::string::npos) << got;
                } else {
                    EXPECT_NE(got, "written") << "refused with a full column (" << full << "), written with a short one";
                }
                EXPECT_TRUE(files_in(short_dir.path()).empty()) << got << ":" << listing(short_dir.path());
            }
        }
    }
}

asio::awaitable<std::string> write_closed(const Writer& writer, fs::path dir, BufferedGeometry geometry) {
    auto written = co_await writer.write_boxed(FileWriter(dir), std::move(geometry));
    if (!written) co_return written.error().full();
    if (auto closed = written->close_files(); !closed) co_return "close: " + closed.error().full();
    co_return std::string("written");
}

BufferedGeometry named(BufferedGeometry g, std::string name) {
    g.metadata().name = std::move(name);
    return g;
}

// A single-feature download that the server breaks in the middle, while a
// second writer puts files into the same folder, one of them under the
// download's own name: the download's files are gone, the other writer's
// stay. The server holds the stream still after the grid's header (the
// download has made its file by then), the second writer writes, then the
// stream breaks; twenty times over, so that no order of the moments goes
// unseen.
TEST(WriterBounds, ACutDownloadRemovesOnlyItsOwnFiles) {
    const std::vector<StoredFeature> features{
        {7991, "FeatureType_Voxet", voxet_items("cube", stream_id('v'), std::nullopt, false, {{"porosity", false, 1000}})},
    };
    DownloadRoad road(features);
    ASSERT_TRUE(road.api.has_value()) << road.error;
    struct Way {
        std::string name;
        WriterOptions options;
        std::string own;  // the download's file
    };
    const std::vector<Way> ways{{"Isatis", wo::IsatisOptions{}, "cube.hd"}, {"netCDF", wo::NetcdfOptions{}, "cube.nc"}};
    for (const auto& way : ways) {
        for (int trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE(fmt::format("{}, trial {}", way.name, trial));
            tev_testing::TempDir dir("ferrox-writer-bounds");
            const fs::path out = dir.path();
            road.server.clear_faults();
            road.server.add_fault({{"method", "/TevFeatureApi/load_feature2"},
                                   {"stall_ms", 30000},
                                   {"after_messages", 1},
                                   {"code", 14},
                                   {"message", "cut in the middle"}});
            auto saved = std::async(std::launch::async, [&] { return road.save(7991, way.options, out); });
            // The server holds the stream after the header, and the
            // download has made its own file.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            bool held = false;
            while (std::chrono::steady_clock::now() < deadline &&
                   saved.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
                if (road.server.control("stalled").at("count") == 1 && fs::exists(out / way.own)) {
                    held = true;
                    break;
                }
            }
            if (!held) {
                road.server.control("release");
                ADD_FAILURE() << "the download made no file while the stream held: "
                              << (saved.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? saved.get()
                                                                                                         : "still running")
                              << ":" << listing(out);
                continue;
            }
            // The second writer: the same grid under the same name (it
            // gets the next free one), and a GeoJSON file.
            const StreamHeader header = utm_header();
            for (const auto& [options, geometry] :
                 std::vector<std::pair<WriterOptions, BufferedGeometry>>{
                     {way.options, named(small_voxet({"cube", false, true}), "cube")},
                     {wo::GeoJsonOptions{}, good_tin("other")}}) {
                auto other = construct_writer(WriterConstructionArgs{1, std::nullopt, options, header, std::nullopt,
                                                                     std::nullopt, std::nullopt, std::nullopt});
                ASSERT_TRUE(other.has_value()) << other.error().full();
                EXPECT_EQ(road.rt.run(write_closed(*other, out, geometry)), "written");
            }
            std::vector<std::string> others;
            for (const auto& p : files_in(out)) {
                if (p.filename() != way.own) others.push_back(p.filename().string());
            }
            std::sort(others.begin(), others.end());
            // The second writer's grid took the next free name beside the
            // download's file.
            const fs::path own(way.own);
            const std::string beside = own.stem().string() + "_1" + own.extension().string();
            EXPECT_NE(std::find(others.begin(), others.end(), beside), others.end()) << listing(out);
            EXPECT_EQ(road.server.control("release").at("released"), 1);
            const std::string got = saved.get();
            EXPECT_NE(got.find("cut in the middle"), std::string::npos) << got;
            std::vector<std::string> left;
            for (const auto& p : files_in(out)) left.push_back(p.filename().string());
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, others) << got;
            EXPECT_FALSE(fs::exists(out / way.own)) << got;
        }
    }
    road.server.clear_faults();
}

// ---------------------------------------------------------------- the archive road

// Several features downloaded into one archive (every writer that makes
// one): a feature whose triangle names a missing point, or whose column is
// short, is refused with the text every other road gives, and the archive's
// files go with it, the sound feature's before it too.
TEST(WriterBounds, TheArchiveRoadChecksWhatItIsHandedWithTheOneText) {
    const std::vector<StoredFeature> features{
        {8101, "FeatureType_Tin", tin_items("good", stream_id('g'), std::nullopt, {{"depth", false, 3}})},
        {8102, "FeatureType_Tin", tin_items("bad", stream_id('b'), std::nullopt, {{"depth", false, 3}}, "7")},
        {8103, "FeatureType_Tin", tin_items("short", stream_id('s'), std::nullopt, {{"depth", false, 1}})},
    };
    DownloadRoad road(features);
    ASSERT_TRUE(road.api.has_value()) << road.error;
    std::size_t archives = 0;
    for (const std::size_t index : every_writer()) {
        SCOPED_TRACE(writer_name(index));
        tev_testing::TempDir sound("ferrox-writer-bounds");
        const std::string whole = road.save({8101, 8101}, writer_options(index), sound.path());
        if (whole.find("Multi-geometry download to single archive is not supported") != std::string::npos) continue;
        // Some archive writers refuse a TIN, or need what a bare request
        // lacks: they take no part here.
        if (whole != "written") continue;
        ++archives;
        for (const auto& [id, text] : std::vector<std::pair<std::int64_t, std::string>>{
                 {8102, "An element refers to point 7 of 3"},
                 {8103, "short: column depth holds 1 values, the geometry needs 3"}}) {
            SCOPED_TRACE(id);
            tev_testing::TempDir dir("ferrox-writer-bounds");
            const std::string got = road.save({8101, id}, writer_options(index), dir.path());
            EXPECT_NE(got.find(text), std::string::npos) << got;
            EXPECT_EQ(entries_in(dir.path()), std::vector<std::string>{}) << got << ":" << listing(dir.path());
        }
    }
    // GeoPackage, Shapefile, OBJ, IFC and 3D Tiles make archives.
    EXPECT_GE(archives, 4U);
}

// ---------------------------------------------------------------- the address space

// A TIN of side × side points in a plane, its points and triangles in
// messages of many items each, as a server sends a large part.
json large_tin_items(const std::string& id, std::uint64_t side) {
    json items = json::array({{{"header", part_header("large", "FeatureType_Tin", id, std::nullopt, {})}}});
    constexpr std::uint64_t kPerMessage = 20000;
    json points = json::array();
    for (std::uint64_t k = 0; k < side * side; ++k) {
        points.push_back({{"x", 500000.0 + static_cast<double>(k % side)},
                          {"y", 5000000.0 + static_cast<double>(k / side)},
                          {"z", 0.5 * static_cast<double>(k % 7)}});
        if (points.size() == kPerMessage || k + 1 == side * side) {
            items.push_back({{"pointBuffer", {{"points", std::move(points)}, {"id", id}}}});
            points = json::array();
        }
    }
    json triangles = json::array();
    for (std::uint64_t r = 0; r + 1 < side; ++r) {
        for (std::uint64_t c = 0; c + 1 < side; ++c) {
            const std::uint64_t a = r * side + c;
            triangles.push_back({{"indices", {std::to_string(a), std::to_string(a + 1), std::to_string(a + side)}}});
            triangles.push_back(
                {{"indices", {std::to_string(a + 1), std::to_string(a + side + 1), std::to_string(a + side)}}});
            if (triangles.size() >= kPerMessage) {
                items.push_back({{"primitiveBuffer", {{"primitives", std::move(triangles)}, {"id", id}}}});
                triangles = json::array();
            }
        }
    }
    if (!triangles.empty()) items.push_back({{"primitiveBuffer", {{"primitives", std::move(triangles)}, {"id", id}}}});
    items.push_back({{"footer", {{"id", id}}}});
    return items;
}

// Takes all the memory the process can still get, but `room` bytes: the
// heap's free blocks too, which a limit on the address space alone leaves
// to whatever allocates next. Handed back when it ends.
class Balloon {
public:
    explicit Balloon(std::uint64_t room) {
        constexpr std::size_t kBlock = 64 << 10;
        for (;;) {
            void* p = std::malloc(kBlock);
            if (p == nullptr) break;
            blocks_.push_back(p);
        }
        for (std::uint64_t given = 0; given < room && !blocks_.empty(); given += kBlock) {
            std::free(blocks_.back());
            blocks_.pop_back();
        }
    }
    ~Balloon() {
        for (void* p : blocks_) std::free(p);
    }
    Balloon(const Balloon&) = delete;
    Balloon& operator=(const Balloon&) = delete;

private:
    std::vector<void*> blocks_;
};

// With the memory the process can still get held to a few MiB once it is
// connected and has written the same download once, a download of a TIN of
// 40,000 points is written or ends with its failure, never with a signal
// or a hang, whichever task of the download, its writer, the writer's
// library or its connection met the limit, and leaves no file; with the
// memory given back the same download is written.
TEST_P(WriterRows, ADownloadTheAddressSpaceCannotHoldEndsWithItsFailure) {
    const std::size_t index = GetParam();
    // The thread pool the KML writer's tiling runs on starts its threads
    // from threads of its own, where a thread the system refuses ends the
    // process.
    const std::string name = writer_name(index);
    if (name == "Kml") GTEST_SKIP() << name << ": its thread pool ends the process when the system refuses a thread";
    DownloadRoad road({{8201, "FeatureType_Tin", large_tin_items(stream_id('L'), 200)}});
    ASSERT_TRUE(road.api.has_value()) << road.error;
    tev_testing::TempDir dir("ferrox-writer-bounds");
    const fs::path out = dir.path();
    const auto got = tev_testing::run_limited({.address_space = 0, .cpu_seconds = 60}, [index, out, &road] {
        // One heap for every thread: the download's threads then meet the
        // balloon instead of the free blocks of heaps of their own.
        ::mallopt(M_ARENA_MAX, 1);
        test_server::client::Runtime child;
        auto client = child.run(
            test_server::client::connect(child.holder(), test_server::client::open_channel(child, road.server)));
        if (!*client) return "connect: " + client->error().full();
        auto save = [&](const fs::path& to) {
            tev3_api::feature_api::DownloadRequest request;
            request.feature_ids = {8201};
            request.colormaps = {std::nullopt};
            request.writer_options = writer_options(index);
            request.output_path = to.string();
            auto saved = child.run(tev3_api::feature_api::save_feature2(**client, std::move(request)));
            return saved ? std::string("written") : saved.error().full();
        };
        std::error_code ec;
        fs::create_directories(out / "first", ec);
        if (const std::string first = save(out / "first"); first != "written") return "takes no TIN: " + first;
        fs::create_directories(out / "held", ec);
        std::string text;
        {
            const rlimit limit{tev_testing::address_space_in_use() + (16u << 20), RLIM_INFINITY};
            ::setrlimit(RLIMIT_AS, &limit);
            const Balloon balloon(1u << 20);
            text = save(out / "held");
        }
        const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_AS, &none);
        if (text != "written" && !fs::is_empty(out / "held", ec)) text += " (files left: " + listing(out / "held") + ")";
        fs::create_directories(out / "then", ec);
        return text + "\nthen " + save(out / "then");
    });
    echo(writer_name(index) + ", a download under the address space", got);
    EXPECT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
    if (got.text.starts_with("takes no TIN: ")) GTEST_SKIP() << got.text;
    // The failure's own text (the memory it could not get, in the words of
    // whichever part met it), never a connection given up for silence.
    const std::string first = got.text.substr(0, got.text.find('\n'));
    EXPECT_FALSE(first.empty()) << got.text;
    EXPECT_EQ(first.find("PING"), std::string::npos) << got.text;
    EXPECT_EQ(first.find("files left"), std::string::npos) << got.text;
    EXPECT_TRUE(got.text.ends_with("\nthen written")) << got.text;
}

// ---------------------------------------------------------------- the output limit

// 60 × 40 points in a plane, two triangles per cell, with a Float64 column.
BufferedGeometry small_tin() {
    constexpr std::uint64_t nx = 60, ny = 40;
    std::vector<tev_geometry::Point> points;
    std::vector<std::optional<double>> depth;
    for (std::uint64_t y = 0; y < ny; ++y) {
        for (std::uint64_t x = 0; x < nx; ++x) {
            points.push_back({500000.0 + double(x), 5000000.0 + double(y), double((x * 7 + y * 3) % 11)});
            depth.emplace_back(0.5 * double(x + y));
        }
    }
    std::vector<tev_geometry::Triangle> triangles;
    for (std::uint64_t y = 0; y + 1 < ny; ++y) {
        for (std::uint64_t x = 0; x + 1 < nx; ++x) {
            const std::uint64_t a = y * nx + x;
            triangles.push_back({{a, a + 1, a + nx}});
            triangles.push_back({{a + 1, a + nx + 1, a + nx}});
        }
    }
    tev_geometry::PropertyList columns;
    columns.push_back(tg::column<tev_geometry::PropertyType::Float64>("depth", std::move(depth)));
    return tg::tin("surface", std::move(points), std::move(triangles), std::move(columns));
}

// Every writer of the factory, for a TIN and a grid: written without a
// limit, its files take F bytes. One byte under F it never writes past the
// limit (refused, leaving nothing, or written smaller: a package's clock may
// take a byte less), and from F on it is written within the limit once the
// limit reaches the figure its own room checks name (or, for a writer whose
// scratch counts beside its file, the room its output meter refused plus
// one file), which is at most 2 F + 1 MiB.
TEST(WriterBounds, TheOutputLimitBindsEveryWriterCloseToItsFile) {
    const std::vector<std::pair<std::string, std::function<BufferedGeometry()>>> inputs{
        {"TIN of 4,602 triangles", &small_tin},
        {"rotated voxet with a column", [] { return small_voxet({"rotated with a column", true, true}); }},
    };
    const auto write_at = [](std::size_t index, const fs::path& out, const std::function<BufferedGeometry()>& make,
                             std::optional<std::uint64_t> limit) {
        return tev_testing::run_limited(
            {.address_space = std::uint64_t{2} << 30, .cpu_seconds = 20, .file_size = 400'000'000},
            [index, out, make, limit] {
                if (limit) ::setenv("FERROX_OUTPUT_LIMIT", std::to_string(*limit).c_str(), 1);
                return write_with(index, out, make());
            });
    };
    for (const std::size_t index : every_writer()) {
        for (const auto& [input, make] : inputs) {
            SCOPED_TRACE(writer_name(index) + ", " + input);
            tev_testing::TempDir free_dir("ferrox-writer-bounds");
            const auto free = write_at(index, free_dir.path(), make, std::nullopt);
            // A writer that refuses the input has nothing to bound.
            if (free.text != "written") continue;
            const std::uint64_t file = total_size(free_dir.path());
            if (file == 0) continue;
            tev_testing::TempDir under_dir("ferrox-writer-bounds");
            const auto under = write_at(index, under_dir.path(), make, file - 1);
            echo(fmt::format("{}, {}, limit {}", writer_name(index), input, file - 1), under);
            if (under.text == "written") {
                EXPECT_LE(total_size(under_dir.path()), file - 1) << listing(under_dir.path());
            } else {
                EXPECT_EQ(entries_in(under_dir.path()), std::vector<std::string>{}) << under.text;
            }
            // From the file's size up along the figures the writer names.
            // A writer whose files differ by a few bytes from one write to
            // the next (a RESQML package compresses identities made afresh
            // each time) may name a figure a little past the last one each
            // round: the search goes on while the figure is within the bound
            // asserted below.
            const std::uint64_t bound = 2 * file + (std::uint64_t{1} << 20);
            std::uint64_t limit = file;
            bool written = false;
            for (int round = 0; round < 16 && !written && limit <= bound; ++round) {
                tev_testing::TempDir dir("ferrox-writer-bounds");
                const auto got = write_at(index, dir.path(), make, limit);
                echo(fmt::format("{}, {}, limit {}", writer_name(index), input, limit), got);
                if (got.text == "written") {
                    written = true;
                    EXPECT_LE(total_size(dir.path()), limit) << listing(dir.path());
                    break;
                }
                EXPECT_EQ(entries_in(dir.path()), std::vector<std::string>{}) << got.text;
                const auto figure = refused_figure(got.text);
                if (figure && *figure > limit) {
                    limit = *figure;
                    continue;
                }
                // A writer that packs members it first writes to its scratch
                // (I3S) needs its scratch beside its file, and learns so only
                // while it writes: the output meter's refusal names the room,
                // not a figure. The limit then grows by one file, still held
                // to the bound below.
                if (got.text.find(fmt::format("more than {} bytes would be written; {} bytes are free", limit, limit)) !=
                    std::string::npos) {
                    limit += file;
                    continue;
                }
                ADD_FAILURE() << "refused at " << limit << " for a file of " << file << ": " << got.text;
                break;
            }
            EXPECT_TRUE(written) << "refused up to " << limit << " for a file of " << file;
            EXPECT_LE(limit, bound) << "the bound of a file of " << file;
        }
    }
}

}  // namespace writer_bounds_test
