// The SEG-Y 3-D writer beside segyio's C writer (Debian's libsegyio-dev):
// a `Segy3D` in memory (a Float32 column with its missing marks, k-major:
// crossline fastest, then inline, then sample) of 500 crosslines an inline
// and 1000 samples a trace, n = 126 inlines (63,000 traces, 255 MB) and
// 8n = 1008 inlines (504,000 traces, 2 GB), written to a temporary folder.
//
//   taskset -c 3 tev_writers_segy_cube_bench [runs] [inlines ...]
//
// Each round writes the cube with `tev_writers::segy::write_file` (the
// write timed alone) and, in turn, with segyio (segy_write_textheader,
// segy_write_binheader, then per trace segy_set_field,
// segy_write_traceheader, segy_from_native, segy_writetrace) gathering the
// same traces from the same k-major array, testing each value's missing
// mark: once in our trace order (crossline outer, inline inner) and once in
// inline order (inline outer, crossline inner: neighbouring traces read
// neighbouring values of the column). A floor follows: segyio writing from
// a trace-major copy. Prints each side's median seconds over the rounds
// (runs, default 5), ours / each peer (the goal: at most 1.2 against the
// same gather), and the resident memory each write added at its peak
// beyond the cube.

#include <segyio/segy.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tev_geometry/geometry.hpp"
#include "tev_testing/process_status.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/segy.hpp"

namespace {

namespace fs = std::filesystem;
namespace tg = tev_geometry;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kCrosslines = 500;
constexpr std::uint64_t kSamples = 1000;

std::uint64_t status_kb(const char* field) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(tev_testing::status_kib(field), 0));
}
// Starts a new peak; answers the resident size now.
std::uint64_t start_peak() {
    tev_testing::reset_peak();
    return status_kb("VmRSS");
}
// What the run added at its peak, in MB.
double added_mb(std::uint64_t base) {
    const std::uint64_t peak = status_kb("VmHWM");
    return peak > base ? static_cast<double>(peak - base) / 1024.0 : 0.0;
}

struct Cube {
    std::optional<tg::BufferedGeometry> geometry;
    const float* values = nullptr;  // k-major, ni * nj * nk
    const tg::MissingBits* missing = nullptr;
    std::uint64_t ni = 0, nj = 0, nk = 0;
};

// Every 97th value missing, one dead column per inline.
Cube make_cube(std::uint64_t inlines) {
    Cube c;
    c.ni = kCrosslines;
    c.nj = inlines;
    c.nk = kSamples;
    const std::uint64_t n = c.ni * c.nj * c.nk;
    auto raw = tg::RawProperty::new_empty(tg::PropertyType::Float32, "trace_data");
    auto& column = tg::column_mut(raw.data);
    auto* storage = static_cast<tg::BufferedPropertyValues<float>*>(column.storage());
    storage->values.resize(n);
    storage->missing.reserve(n);
    storage->missing.push_each(n, [](std::size_t) { return false; });
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t xl = i % c.ni;
        if (i % 97 == 3 || xl == 7) {
            storage->missing.set(i, true);
        } else {
            storage->values[i] = static_cast<float>(i % 2000) * 0.5F - 300.0F;
        }
    }
    tg::CommonData m;
    m.name = "cube";
    m.origin = tg::Point{500000, 6000000, 0};
    m.temporal_z_axis = true;
    m.properties.push_back(tg::Property::vertex(std::move(raw)));
    const tg::GridBound bounds{{0, 0, 0},
                               {static_cast<std::int64_t>(c.ni), static_cast<std::int64_t>(c.nj),
                                static_cast<std::int64_t>(c.nk)}};
    const tg::GridOrientation o{{12.5, 0, 0}, {0, 25, 0}, {0, 0, -4}};
    c.geometry = tg::BufferedGeometry::make<tg::GeometryKind::Segy3D>(
        tg::BufferedVoxet{std::move(m), bounds, o, std::nullopt, std::nullopt});
    // The column as the cube holds it, for segyio's gather.
    const auto& p = c.geometry->metadata().properties.front();
    const auto* masked = std::get<tg::CachedPropertyContainer<float>>(p.data()).get().masked();
    if (masked == nullptr) std::abort();
    c.values = masked->values.data();
    c.missing = &masked->missing;
    return c;
}

struct Sample {
    double seconds = 0;
    double anon_mb = 0;
};

Sample ours(const Cube& c, const fs::path& dir) {
    tev_geometry::BufferedGeometry g = *c.geometry;  // shares the column
    const auto base = start_peak();
    const auto t0 = Clock::now();
    auto written = tev_testing::run(tev_writers::segy::write_file({"", false}, tev_writers::file_writer::FileWriter(dir),
                                                                  std::move(g)));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!written) {
        fmt::print(stderr, "{}\n", written.error().full());
        std::exit(1);
    }
    const double added = added_mb(base);
    for (const auto& f : written->written_files()) fs::remove(dir / f);
    return {s, added};
}

// segyio writing trace t with `gather(i, j, samples)` filling the samples
// of crossline i, inline j: crossline outer, inline inner (our order), or
// inline outer when `inline_order`.
Sample segyio(const Cube& c, const fs::path& dir,
              const std::function<void(std::uint64_t, std::uint64_t, float*)>& gather, bool inline_order = false) {
    const fs::path path = dir / "segyio.sgy";
    const auto base = start_peak();
    const auto t0 = Clock::now();
    segy_file* fp = segy_open(path.c_str(), "w+b");
    std::string text(SEGY_TEXT_HEADER_SIZE, ' ');
    segy_write_textheader(fp, 0, text.c_str());
    char bin[SEGY_BINARY_HEADER_SIZE] = {};
    segy_set_bfield(bin, SEGY_BIN_INTERVAL, 4000);
    segy_set_bfield(bin, SEGY_BIN_SAMPLES, static_cast<int>(c.nk));
    segy_set_bfield(bin, SEGY_BIN_FORMAT, SEGY_IEEE_FLOAT_4_BYTE);
    segy_set_bfield(bin, SEGY_BIN_SEGY_REVISION, 0x0200);
    segy_set_bfield(bin, SEGY_BIN_TRACE_FLAG, 1);
    segy_write_binheader(fp, bin);
    const long trace0 = SEGY_TEXT_HEADER_SIZE + SEGY_BINARY_HEADER_SIZE;
    const int bsize = static_cast<int>(c.nk * 4);
    std::vector<float> trace(c.nk);
    char th[SEGY_TRACE_HEADER_SIZE];
    const std::uint64_t traces = c.ni * c.nj;
    for (std::uint64_t t = 0; t < traces; ++t) {
        const std::uint64_t i = inline_order ? t % c.ni : t / c.nj;
        const std::uint64_t j = inline_order ? t / c.ni : t % c.nj;
        std::fill(th, th + SEGY_TRACE_HEADER_SIZE, 0);
        segy_set_field(th, SEGY_TR_SEQ_LINE, static_cast<int>(t + 1));
        segy_set_field(th, SEGY_TR_SEQ_FILE, static_cast<int>(t + 1));
        segy_set_field(th, SEGY_TR_INLINE, static_cast<int>(j));
        segy_set_field(th, SEGY_TR_CROSSLINE, static_cast<int>(i));
        segy_set_field(th, SEGY_TR_CDP_X, static_cast<int>(std::lround((500000 + 12.5 * static_cast<double>(i)) * 100)));
        segy_set_field(th, SEGY_TR_CDP_Y, static_cast<int>(std::lround((6000000 + 25.0 * static_cast<double>(j)) * 100)));
        segy_set_field(th, SEGY_TR_SOURCE_GROUP_SCALAR, -100);
        segy_set_field(th, SEGY_TR_SAMPLE_COUNT, static_cast<int>(c.nk));
        segy_write_traceheader(fp, static_cast<int>(t), th, trace0, bsize);
        gather(i, j, trace.data());
        segy_from_native(SEGY_IEEE_FLOAT_4_BYTE, static_cast<long long>(c.nk), trace.data());
        segy_writetrace(fp, static_cast<int>(t), trace.data(), trace0, bsize);
    }
    segy_close(fp);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double added = added_mb(base);
    fs::remove(path);
    return {s, added};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<std::uint64_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<std::uint64_t>(std::atoll(argv[i])));
    if (sizes.empty()) sizes = {126, 1008};
    const tev_testing::TempDir dir("ferrox-segy-cube-bench");
    for (const std::uint64_t inlines : sizes) {
        const Cube c = make_cube(inlines);
        const std::uint64_t layer = c.ni * c.nj;
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // The same gather as ours: sample k of trace (i, j) at i + ni (j + nj k).
        auto k_major = [&](std::uint64_t i, std::uint64_t j, float* out) {
            for (std::uint64_t k = 0; k < c.nk; ++k) {
                const std::uint64_t at = i + c.ni * j + layer * k;
                out[k] = c.missing->get(at) ? nan : c.values[at];
            }
        };
        std::vector<double> a, b, e, f, anon_a, anon_b, anon_e;
        for (int r = 0; r < runs; ++r) {
            const auto x = ours(c, dir.path());
            a.push_back(x.seconds);
            anon_a.push_back(x.anon_mb);
            const auto y = segyio(c, dir.path(), k_major);
            b.push_back(y.seconds);
            anon_b.push_back(y.anon_mb);
            const auto z = segyio(c, dir.path(), k_major, true);
            e.push_back(z.seconds);
            anon_e.push_back(z.anon_mb);
        }
        {
            // The floor: the traces already in file order.
            std::vector<float> traces(layer * c.nk);
            for (std::uint64_t t = 0; t < layer; ++t) k_major(t / c.nj, t % c.nj, traces.data() + t * c.nk);
            auto trace_major = [&](std::uint64_t i, std::uint64_t j, float* out) {
                std::copy_n(traces.data() + (i * c.nj + j) * c.nk, c.nk, out);
            };
            for (int r = 0; r < runs; ++r) f.push_back(segyio(c, dir.path(), trace_major).seconds);
        }
        const double ma = median(a), mb = median(b), me = median(e);
        fmt::print("{:>5} inlines ({} traces)  ours {:7.3f} s (+{:.0f} MB)  |  segyio our order {:7.3f} s (+{:.0f} MB)  "
                   "ours/it {:.2f}  |  segyio inline order {:7.3f} s (+{:.0f} MB)  ours/it {:.2f}  |  segyio "
                   "trace-major {:7.3f} s  (medians of {} alternating rounds)\n",
                   inlines, layer, ma, median(anon_a), mb, median(anon_b), mb > 0 ? ma / mb : 0.0, me,
                   median(anon_e), me > 0 ? ma / me : 0.0, median(f), runs);
        std::fflush(stdout);
    }
    return 0;
}
