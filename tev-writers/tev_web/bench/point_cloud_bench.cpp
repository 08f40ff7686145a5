// A point cloud of n and 8n points with two Float64 columns, exported for
// the web viewer, beside writing the same output bytes raw through the same
// output-file set (the peer). Each iteration writes into a fresh folder.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tev_testing/temp_dir.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/tev_web/continuous.hpp"

namespace {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_writers::file_writer::FileWriter;

// Builds n points with two vertex columns of n rows each; the row and point counts must match, as
// a vertex column holds one value per point.
BufferedGeometry make_cloud(std::size_t n) {
    std::vector<tev_geometry::Property> props;
    for (const char* name : {"a", "b"}) {
        auto raw = tev_geometry::RawProperty::new_f64(name);
        std::vector<std::optional<double>> rows(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Every 17th row, starting with row 0, stays empty so that missing values are exported
            // too: row 34 is missing, row 35 holds 17.5.
            if (i % 17 != 0) rows[i] = static_cast<double>(i) * 0.5;
        }
        (void)raw.push_rows<double>(rows);
        props.push_back(tev_geometry::Property::vertex(std::move(raw)));
    }
    auto set = tev_geometry::BufferedPointSet::create("c", {}, std::move(props), {}, false);
    set.points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Lays the points out in rows of 1000 using integer division: point 1,234,567 lands at
        // (567, 1234, 5).
        set.points.push_back({static_cast<double>(i % 1000), static_cast<double>(i / 1000), static_cast<double>(i % 7)});
    }
    return BufferedGeometry::make<GeometryKind::PointSet>(std::move(set));
}

void BM_WebPointCloud(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    // Built once before the loop, so only the export, its folder and its file set are timed.
    const auto cloud = make_cloud(n);
    for (auto _ : state) {
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        // The default options carry no part token, texture or attribute file, so the export uses
        // its fixed file names and writes its record itself.
        auto written = tev_writers::tev_web::write_continuous_geometry(files, cloud, {});
        if (!written || !files.close_files()) state.SkipWithError("export failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The same bytes (12 per point, 4 + 1 per value of each column) in blocks
// through the same file set.
void BM_RawSameBytes(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::string block(65536, '\x01');
    // Worked out from n rather than measured by an export. It comes to 22 bytes a point,
    // 27,500,000 bytes for 1,250,000 points.
    const std::vector<std::pair<std::string, std::size_t>> sizes{
        {"coord", 12 * n}, {"a", 4 * n}, {"a_nodataflags", n}, {"b", 4 * n}, {"b_nodataflags", n}};
    for (auto _ : state) {
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        for (const auto& [name, size] : sizes) {
            auto f = files.file_for_single_extension(name, "bin");
            if (!f) state.SkipWithError("open failed");
            // For 1,250,000 points "coord" takes 229 writes, the last one of 57,792 bytes.
            for (std::size_t left = size; left > 0;) {
                const std::size_t take = std::min(left, block.size());
                if (!f->stream->write(std::string_view(block.data(), take))) state.SkipWithError("write failed");
                left -= take;
            }
        }
        if (!files.close_files()) state.SkipWithError("close failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// No iteration count is set, so the library repeats each case until its timing is long enough.
BENCHMARK(BM_WebPointCloud)->Arg(1'250'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSameBytes)->Arg(1'250'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
