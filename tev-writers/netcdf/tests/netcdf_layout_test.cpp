// The grid reader over the storage layouts other programs write: files of
// python3-netcdf4 (contiguous, compressed with its default chunks, one
// plane a chunk in CF order, chunks that do not divide the extents, an
// unlimited dimension, a classic file, two fields of different kinds, more
// planes than a streamed read decodes at once with fill among them,
// contiguous Float64 fields read eight slabs of u at a time, a CF field of
// one time step and one with a dimension of length 1 inside) read
// value by value as python3-netcdf4 reads them, in memory and through the
// test storage server, with read budgets that cut chunks and planes apart.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "test_server/session.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

#include "grid_upload.hpp"

namespace tev_writers::netcdf {
namespace netcdf_layout_test {

using test_server::client::Runtime;
using test_server::client::connect;
using test_server::client::open_channel;
using grid_upload::geometry_text;
using grid_upload::grid_transfer;
using grid_upload::upload_grid;
using grid_upload::voxet_text;
using tev_geometry::PropertyType;

constexpr std::int64_t kLayoutClass = 6150;

// The reader's copies with their 512-bit forms on or off while alive
// (on again after).
class WideVectors {
public:
    explicit WideVectors(bool use) { tev_parsers::netcdf::use_wide_vectors_for_testing(use); }
    WideVectors(const WideVectors&) = delete;
    WideVectors& operator=(const WideVectors&) = delete;
    ~WideVectors() { tev_parsers::netcdf::use_wide_vectors_for_testing(true); }
};

// What python3-netcdf4 reads, in the same text.
std::string peer_columns(const nlohmann::json& fields) {
    std::string out;
    for (const auto& f : fields) {
        out += f["name"].get<std::string>() + ":";
        for (const auto& v : f["values"]) {
            out += " " + (v.is_null() ? std::string("_")
                          : v.is_number_integer() ? fmt::format("{}", v.get<std::int64_t>())
                                                  : fmt::format("{}", v.get<double>()));
        }
        out += "\n";
    }
    return out;
}

std::string columns_of(const std::string& text) { return text.substr(text.find('\n') + 1); }

tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> read_in_memory(const std::filesystem::path& dir,
                                                                            const std::string& file,
                                                                            std::uint64_t budget) {
    auto grid = tev_parsers::netcdf::prepare_grid(dir, file);
    if (!grid) return std::unexpected(std::move(grid).error());
    grid->read_budget = budget;
    tev_parsers::netcdf::MemoryGridRowSink sink;
    auto read = tev_testing::run(tev_parsers::netcdf::read_grid(*grid, sink));
    if (!read) return std::unexpected(std::move(read).error());
    return sink.take();
}

// Absent values whose slot in a numeric column is not 0 (masked storage
// keeps 0 there; the in-memory read writes its columns in place).
std::size_t absent_slots_not_zero(const tev_geometry::ReadableSubdividedGeometry& g) {
    std::size_t n = 0;
    for (const auto& part : g.parts) {
        for (const auto& property : part.metadata().properties) {
            std::visit(
                [&](const auto& handle) {
                    using V = typename std::decay_t<decltype(handle.get())>::value_type;
                    if constexpr (std::is_arithmetic_v<V>) {
                        const auto* masked = handle.get().masked();
                        if (masked == nullptr) return;
                        for (std::size_t i = 0; i < masked->size(); ++i) {
                            n += masked->missing.get(i) && masked->values[i] != V{} ? 1 : 0;
                        }
                    }
                },
                property.data());
        }
    }
    return n;
}

asio::awaitable<std::string> download_text(tev3_api::TevApi& api, std::int64_t id) {
    auto dl = co_await test_server::client::open_narrow_download(api, id);
    if (!dl) co_return dl.error().message();
    auto g = co_await (*dl)->into_buffered_geometry();
    if (!g) co_return g.error().full();
    if (const auto* v = g->get_if<tev_geometry::GeometryKind::Voxet>()) co_return voxet_text(v->metadata.origin, *v);
    if (const auto* c = g->get_if<tev_geometry::GeometryKind::SubdividedGeometry>()) {
        auto merged = tev_geometry::merge_parts(*c);
        if (!merged) co_return merged.error().full();
        if (const auto* v = merged->get_if<tev_geometry::GeometryKind::Voxet>()) {
            co_return voxet_text(v->metadata.origin, *v);
        }
    }
    co_return "not a voxet";
}

// A server with the one voxet class every layout uploads into.
test_server::TestServer layouts_server() {
    return test_server::TestServer(
        {.seed = "source",
         .seed_json = test_server::seed::classes(nlohmann::json::array({test_server::seed::feature_class(
             kLayoutClass, "netCDF layouts", "FeatureType_Voxet",
             {test_server::seed::property(kLayoutClass * 10 + 1, "val", "PropertyDataTypeProto_Float64"),
              test_server::seed::property(kLayoutClass * 10 + 2, "val32", "PropertyDataTypeProto_Float32"),
              test_server::seed::property(kLayoutClass * 10 + 3, "count", "PropertyDataTypeProto_Int"),
              test_server::seed::property(kLayoutClass * 10 + 4, "level", "PropertyDataTypeProto_Int"),
              test_server::seed::property(kLayoutClass * 10 + 5, "t", "PropertyDataTypeProto_Float32")})})),
         .tls = true});
}

// The peer's files of one set written into `dir`, and what it read of them
// (null where it failed).
nlohmann::json peer_files(const char* set, const std::filesystem::path& dir) {
    const auto made = tev_testing::run("/usr/bin/python3", {NETCDF_PEER_FILES, set, dir.string()});
    if (!made.status.success()) {
        ADD_FAILURE() << made.stderr_text;
        return nullptr;
    }
    return nlohmann::json::parse(made.stdout_text);
}

// The layout class's columns by name.
using LayoutColumns = std::map<std::string, std::pair<std::int64_t, PropertyType>>;
const LayoutColumns kFloatColumns{{"val", {kLayoutClass * 10 + 1, PropertyType::Float64}},
                                  {"val32", {kLayoutClass * 10 + 2, PropertyType::Float32}}};
const LayoutColumns kAllColumns{{"val", {kLayoutClass * 10 + 1, PropertyType::Float64}},
                                {"val32", {kLayoutClass * 10 + 2, PropertyType::Float32}},
                                {"count", {kLayoutClass * 10 + 3, PropertyType::Integer}},
                                {"level", {kLayoutClass * 10 + 4, PropertyType::Integer}},
                                {"t", {kLayoutClass * 10 + 5, PropertyType::Float32}}};

// `file` read in memory at `budget`: the peer's columns, every absent slot
// 0, and the same text as at the first budget (`first`, set by the first
// read). Answers the read's text (empty where it failed).
std::string expect_in_memory_as_peer(const std::filesystem::path& dir, const std::string& file, std::uint64_t budget,
                                     const std::string& expected, std::optional<std::string>& first) {
    auto g = read_in_memory(dir, file, budget);
    if (!g) {
        ADD_FAILURE() << g.error().full();
        return {};
    }
    const std::string text = geometry_text(*g);
    EXPECT_EQ(columns_of(text), expected);
    EXPECT_EQ(absent_slots_not_zero(*g), 0U);
    if (!first) first = text;
    EXPECT_EQ(text, *first);
    return text;
}

// `file` uploaded at `budget` into a feature of the layout class that
// downloads as `text`.
void expect_uploaded_as(Runtime& rt, tev3_api::TevApi& api, const std::filesystem::path& dir, const std::string& layout,
                        std::uint64_t budget, const LayoutColumns& columns, const std::string& text) {
    auto transfer = grid_transfer(api, layout, kLayoutClass, columns);
    std::int64_t id = 0;
    ASSERT_EQ(rt.run(upload_grid(transfer, dir, layout + ".nc", budget, &id)), "ok");
    EXPECT_EQ(rt.run(download_text(api, id)), text);
}

TEST(NetcdfLayouts, PeerFilesReadAsThePeerReadsThemInMemoryAndUploaded) {
    tev_testing::TempDir dir{"ferrox-netcdf-layouts"};
    const auto peer = peer_files("layouts", dir.path());
    ASSERT_FALSE(peer.is_null());

    test_server::TestServer server = layouts_server();
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();

    // Budgets: one that holds every file whole, one that reads contiguous
    // storage in slabs of u eight deep and a last one of four, and ones
    // that cut chunks, planes and rows apart (a row of these files is 12
    // or 30 values).
    const std::uint64_t budgets[] = {tev_parsers::netcdf::kDefaultReadBudget, 5000, 1000, 250};
    for (const bool wide : {true, false}) {
        const WideVectors forms(wide);
        SCOPED_TRACE(wide ? "512-bit copies where the processor has them" : "128-bit copies");
        for (const auto& [layout, fields] : peer.items()) {
            const std::string file = layout + ".nc";
            const std::string expected = peer_columns(fields);
            std::optional<std::string> first;
            for (const std::uint64_t budget : budgets) {
                SCOPED_TRACE(fmt::format("{} at a budget of {} bytes", layout, budget));
                const std::string text = expect_in_memory_as_peer(dir.path(), file, budget, expected, first);
                ASSERT_FALSE(text.empty());
                expect_uploaded_as(rt, **api, dir.path(), layout, budget, kAllColumns, text);
            }
        }
    }
    // The variables the read leaves out are named, with their dimensions and
    // why, in one warning (a field of two time steps, the sea-surface height
    // over two of the grid's axes); the CF field of one time step is read.
    {
        auto sink = std::make_shared<tev_helper::log::CaptureSink>();
        auto previous = tev_helper::log::set_sink(sink);
        const auto g = read_in_memory(dir.path(), "time_step.nc", tev_parsers::netcdf::kDefaultReadBudget);
        tev_helper::log::set_sink(previous);
        ASSERT_TRUE(g) << g.error().full();
        EXPECT_EQ(sink->lines(tev_helper::log::Level::Warn),
                  (std::vector<std::string>{
                      "tev_parsers::netcdf: netCDF file time_step.nc: 2 variables are not read: series (step=2, "
                      "depth=4, lat=3, lon=5): a dimension beyond the grid's three axes is longer than 1; ssh "
                      "(time=1, lat=3, lon=5): it does not lie over the grid's three axes"}));
        EXPECT_EQ(geometry_text(*g).substr(0, geometry_text(*g).find('\n')),
                  "at 0 0 0 upper 4 3 5 u 0 0 -2 v 0 2 0 w 2 0 0");
        // The files of one field read without a word.
        auto quiet = std::make_shared<tev_helper::log::CaptureSink>();
        previous = tev_helper::log::set_sink(quiet);
        const auto plain = read_in_memory(dir.path(), "one_inside.nc", tev_parsers::netcdf::kDefaultReadBudget);
        tev_helper::log::set_sink(previous);
        ASSERT_TRUE(plain) << plain.error().full();
        EXPECT_TRUE(quiet->lines(tev_helper::log::Level::Warn).empty());
    }
    // The layouts' placement: the fields' own dimension order gives u, v, w,
    // and the coordinates (from 1 by 2) are sample positions, so the
    // origin, the corner of the first cell, lies half a step before them.
    const auto cf = read_in_memory(dir.path(), "cf.nc", 1000);
    ASSERT_TRUE(cf) << cf.error().full();
    EXPECT_EQ(geometry_text(*cf).substr(0, geometry_text(*cf).find('\n')),
              "at 0 0 0 upper 7 9 12 u 0 0 2 v 0 2 0 w 2 0 0");
}

// Contiguous fields whose rows are long enough that the whole-line copies
// read them in several bands of v, in memory and uploaded, whole and in
// bands of w: the same values as python3-netcdf4 reads, and at a budget
// too small for those copies, the same again.
TEST(NetcdfLayouts, LongRowsReadInBandsAsThePeerReadsThem) {
    tev_testing::TempDir dir{"ferrox-netcdf-windows"};
    const auto peer = peer_files("windows", dir.path());
    ASSERT_FALSE(peer.is_null());

    test_server::TestServer server = layouts_server();
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    // Every file read again with the copies' 512-bit forms off, where the
    // processor has them (both forms give the same values).
    for (const bool wide : {true, false}) {
        const WideVectors forms(wide);
        for (const auto& [layout, fields] : peer.items()) {
            const std::string file = layout + ".nc";
            const std::string expected = peer_columns(fields);
            std::optional<std::string> first;
            SCOPED_TRACE(wide ? "512-bit copies where the processor has them" : "128-bit copies");
            // 2 MiB reads a band of about a quarter (Float32) or half (Float64)
            // of the planes; 100,000 bytes holds no window of the copies.
            for (const std::uint64_t budget : {tev_parsers::netcdf::kDefaultReadBudget, std::uint64_t{2} << 20U,
                                               std::uint64_t{100000}}) {
                SCOPED_TRACE(fmt::format("{} at a budget of {} bytes", layout, budget));
                const std::string text = expect_in_memory_as_peer(dir.path(), file, budget, expected, first);
                ASSERT_FALSE(text.empty());
                if (budget == std::uint64_t{100000}) continue;
                expect_uploaded_as(rt, **api, dir.path(), layout, budget, kFloatColumns, text);
            }
        }
    }
}

} // namespace netcdf_layout_test
} // namespace tev_writers::netcdf
