/*
 * Writes a cube to SEG-Y while it downloads, without holding all of it in memory. Values arrive
 * level by level, while the file keeps each trace's samples together, so they are transposed in
 * bands: a file of zero traces is laid out first, then each band is written into its slice of
 * every trace, and traces that got no values are rewritten as dead at the end. The column's length
 * is checked along the way. A download that is not a single cube is assembled and goes through the
 * in-memory write_file.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "tev_network/writer_downloads/streamed_part.hpp"
#include "tev_network/writer_downloads/segy.hpp"
#include "tev_writers/segy/common.hpp"

namespace tev_writers::segy {

namespace rg = tev_network::receiving_geometry;
namespace bsi = brell_segy_in;
using tev_geometry::GeometryKind;
using tev_geometry::PropertyType;

namespace {

// The cube's values in cell order (i fastest, then j, then k), a batch at a time.
class CellValues {
public:
    CellValues(rg::PropertyValueStream stream, std::string name) : stream_(std::move(stream)), name_(std::move(name)) {}

    // The next value; "Property {} holds {} values, the geometry needs {}"
    // when the column ends early.
    asio::awaitable<Result<std::optional<tev_geometry::PropertyValue>>> next(std::uint64_t cells) {
        // A loop and not a single test, because a batch may be empty; batches are fetched until
        // one has a value.
        while (at_ == batch_.size()) {
            auto b = co_await stream_.next_batch();
            if (!b) co_return std::unexpected(std::move(b.error()));
            // An empty optional marks the end of the stream. A column of 10 values for 12 cells
            // fails on the eleventh call, with `taken_` at 10.
            if (!*b) co_return tev_helper::failf("Property {} holds {} values, the geometry needs {}", name_, taken_, cells);
            batch_ = std::move(**b);
            at_ = 0;
        }
        ++taken_;
        co_return std::optional<tev_geometry::PropertyValue>(std::move(batch_[at_++]));
    }
    // The column must end with the last cell.
    asio::awaitable<Result<void>> end(std::uint64_t cells) {
        // Values left in the current batch already prove the column too long. Otherwise one more
        // batch is fetched, and both the end of the stream and an empty batch count as a proper
        // end.
        if (at_ < batch_.size()) co_return too_long(cells);
        auto b = co_await stream_.next_batch();
        if (!b) co_return std::unexpected(std::move(b.error()));
        if (*b && !(*b)->empty()) co_return too_long(cells);
        co_return Result<void>{};
    }

private:
    // The surplus is not read to its end, so the real length is unknown and the message says "more
    // than".
    Result<void> too_long(std::uint64_t cells) const {
        return tev_helper::failf("Property {} holds {} values, the geometry needs {}", name_,
                                 fmt::format("more than {}", cells), cells);
    }
    rg::PropertyValueStream stream_;
    std::string name_;
    std::vector<tev_geometry::PropertyValue> batch_;
    std::size_t at_ = 0;
    std::uint64_t taken_ = 0;
};

// A value of another type than V gives nothing, just like a missing value.
template <typename V>
std::optional<V> value_of(const tev_geometry::PropertyValue& v) {
    if (const auto* x = std::get_if<std::optional<V>>(&v.value)) return *x;
    return std::nullopt;
}

// The offset counts from the start of the file, so calls may come in any order.
Result<void> write_at(file_writer::RawFile& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (auto s = file.seek(static_cast<std::int64_t>(offset), SEEK_SET); !s) return std::unexpected(std::move(s.error()));
    return file.write_all(std::span<const char>(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A downloaded cube: a skeleton of every trace first, then the values a
// band of k levels at a time at each trace's offset, then the dead traces'
// headers and zeros.
template <typename V>
asio::awaitable<Result<void>> stream_cube(common::OutputFile& out, const common::CubePlan& plan, CellValues& values,
                                          std::uint64_t band_bytes, const std::string& property) {
    const std::uint64_t traces = plan.ni * plan.nj;
    // Placeholder samples: each trace gets its full length on disk, so the band writes later land
    // inside the file.
    const std::vector<V> zeros(plan.nk, V{});
    for (std::uint64_t t = 0; t < traces; ++t) {
        auto h = plan.trace(t, false);
        if (!h) co_return std::unexpected(std::move(h.error()));
        if (auto ok = out.add(*h, std::span<const V>(zeros)); !ok) co_return ok;
    }
    auto raw = out.raw();
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    file_writer::RawFile& file = **raw;
    const std::uint64_t width = sizeof(V);
    // The floor of 1 avoids a division by zero when the cube has no traces.
    const std::uint64_t per_level = std::max<std::uint64_t>(traces * width, 1);
    // As many whole levels as fit the band, but at least one and at most nk. With 1000 x 1000
    // traces of 4-byte floats a level takes 4,000,000 bytes, so the default of 268,435,456 bytes
    // gives 67 levels.
    const std::uint64_t levels = std::clamp<std::uint64_t>(band_bytes / per_level, 1, std::max<std::uint64_t>(plan.nk, 1));
    // Trace-major: trace t owns the slots from t * levels on, so its samples lie side by side when
    // they are written.
    std::vector<V> band(traces * levels);
    // Counts present values per trace over the entire cube, not per band, to find the dead traces
    // at the end.
    std::vector<std::uint32_t> present(traces, 0);
    std::vector<std::uint8_t> bytes;
    constexpr bool is_int = std::is_same_v<V, std::int64_t>;
    // Integers have no NaN, so a missing one is held as 0 until the check after the bands decides
    // about its trace.
    const V missing = is_int ? V{} : std::numeric_limits<V>::quiet_NaN();
    for (std::uint64_t k0 = 0; k0 < plan.nk; k0 += levels) {
        // The last band may be shorter: 100 levels in bands of 67 give 67, then 33.
        const std::uint64_t n = std::min(levels, plan.nk - k0);
        // The nesting must follow the stream's order, i innermost, or values end up in the wrong
        // traces.
        for (std::uint64_t dk = 0; dk < n; ++dk) {
            for (std::uint64_t j = 0; j < plan.nj; ++j) {
                for (std::uint64_t i = 0; i < plan.ni; ++i) {
                    auto v = co_await values.next(plan.cells);
                    if (!v) co_return std::unexpected(std::move(v.error()));
                    const auto x = value_of<V>(**v);
                    // In the file j runs fastest: with nj = 5, the cell i = 2, j = 3 belongs to
                    // trace 13.
                    const std::uint64_t t = i * plan.nj + j;
                    present[t] += x.has_value();
                    band[t * levels + dk] = x ? *x : missing;
                }
            }
        }
        for (std::uint64_t t = 0; t < traces; ++t) {
            bytes.clear();
            auto ok = brell_segy_out::samples_to_bytes(std::span<const V>(band.data() + t * levels, n), plan.format,
                                                       false, bytes);
            if (!ok) co_return tev_helper::fail(ok.error().message());
            // Skips the file headers (3200 + 400 bytes), t whole traces, this trace's 240-byte
            // header and the levels already written. With 100 float samples a trace takes 640
            // bytes, so trace 2 at k0 = 67 starts at 3600 + 1280 + 240 + 268 = 5388.
            const std::uint64_t at = 3600 + t * plan.trace_bytes() + 240 + k0 * width;
            if (auto w = write_at(file, at, bytes); !w) co_return w;
        }
    }
    // A surplus shows only after the last band is on disk. The early return then leaves `out`
    // unfinished, which removes the file.
    if (auto e = co_await values.end(plan.cells); !e) co_return e;
    // Dead traces: code 2 and zeros; 64-bit integers cannot be missing.
    for (std::uint64_t t = 0; t < traces; ++t) {
        if (present[t] == plan.nk || plan.nk == 0) continue;
        // A partly filled float trace keeps its NaN samples. In an Int64 trace the zeros would
        // read as real data, so the write fails.
        if (present[t] != 0) {
            if (is_int) {
                co_return tev_helper::failf("SEG-Y cannot hold the missing values of Int64 property {} (trace {})",
                                            property, t + 1);
            }
            continue;
        }
        auto h = plan.trace(t, true);
        if (!h) co_return std::unexpected(std::move(h.error()));
        auto head = brell_segy_out::trace_header_bytes(*h, writer_settings(), false);
        if (!head) co_return tev_helper::fail(head.error().message());
        // The samples are rewritten along with the header, because the bands put NaN over the
        // skeleton's zeros.
        bytes.assign(head->begin(), head->end());
        bytes.resize(plan.trace_bytes(), 0);
        if (auto w = write_at(file, 3600 + t * plan.trace_bytes(), bytes); !w) co_return w;
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> write_cube(const SegyWriterSettings& settings, FileWriter& files, rg::ReceivingGeometry& part,
                                         std::uint64_t band_bytes) {
    const auto& m = part.metadata();
    if (settings.write_original_text_header) {
        if (auto ok = copy_original_text_header(m.attributes, m.name, files); !ok) co_return ok;
    }
    if (part.properties().empty()) {
        co_return tev_helper::failf("Cannot write SEGY: Voxet with name {} has no properties.", m.name);
    }
    const auto type = part.properties().front().type;
    bsi::SampleFormatCode format = bsi::SampleFormatCode::Float32;
    switch (type) {
    case PropertyType::Integer: format = bsi::SampleFormatCode::Int64; break;
    case PropertyType::Float64: format = bsi::SampleFormatCode::Float64; break;
    case PropertyType::Float32: format = bsi::SampleFormatCode::Float32; break;
    default:
        co_return tev_helper::fail(
            "Cannot write SEGY: Only float 8 byte, float 4 byte and integer properties are supported.");
    }
    if (!part.grid()) co_return tev_helper::failf("The cube {} has no grid", m.name);
    auto plan = common::CubePlan::make(m, part.grid()->bounds, part.grid()->orientation, format, settings.srs_text);
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    // Only the first property is streamed, and its stream can be taken once.
    auto stream = part.take_property_stream(0);
    if (!stream) co_return tev_helper::failf("The stream of property {} was taken before", part.properties()[0].name);
    CellValues values(std::move(*stream), part.properties()[0].name);
    common::OutputFile out(files, m.name);
    // The kind of property, the grid and the plan are settled before this point, so a refusal on
    // those grounds creates no SEG-Y file.
    if (auto ok = out.open(plan->text, plan->bin); !ok) co_return ok;
    Result<void> written;
    const std::string& property = part.properties()[0].name;
    switch (format) {
    case bsi::SampleFormatCode::Int64:
        written = co_await stream_cube<std::int64_t>(out, *plan, values, band_bytes, property);
        break;
    case bsi::SampleFormatCode::Float64:
        written = co_await stream_cube<double>(out, *plan, values, band_bytes, property);
        break;
    default: written = co_await stream_cube<float>(out, *plan, values, band_bytes, property); break;
    }
    if (!written) co_return written;
    // Columns are reported only after the samples are written, so a failed write reports none.
    for (std::size_t k = 0; k < part.properties().size(); ++k) {
        if (k == 0) {
            report_column(files, part.properties()[k].name);
        } else {
            report_left_out(files, part.properties()[k].name, "a SEG-Y file holds one value per sample, its first column's");
        }
    }
    co_return out.finish();
}

} // namespace

asio::awaitable<Result<FileWriter>> write_download(SegyWriterSettings settings, FileWriter files,
                                                   rg::FeatureDownload& download, std::uint64_t band_bytes) {
    constexpr auto is_cube = [](GeometryKind k) { return k == GeometryKind::Segy3D; };
    auto part = co_await tev_network::writer_downloads::streamed_part(download, is_cube);
    if (!part) co_return std::unexpected(std::move(part.error()));
    if (!*part) {
        auto geometry = co_await download.into_buffered_geometry();
        if (!geometry) co_return std::unexpected(std::move(geometry.error()));
        co_return co_await write_file(std::move(settings), std::move(files), std::move(*geometry));
    }
    if ((*part)->kind() != GeometryKind::Segy3D) {
        // One part that is no cube: assembled, and written (or refused) as in memory.
        auto geometry = co_await std::move(**part).into_buffered_geometry();
        if (!geometry) {
            // The rest of the download will not be read after a failure, so it is cancelled before
            // the error is returned.
            co_await download.cancel();
            co_return std::unexpected(std::move(geometry.error()));
        }
        // The download must end properly before anything is written here, as the geometry is
        // already in memory.
        if (auto end = co_await download.finish_after_last_part(); !end) co_return std::unexpected(std::move(end.error()));
        co_return co_await write_file(std::move(settings), std::move(files), std::move(*geometry));
    }
    auto written = co_await write_cube(settings, files, **part, band_bytes);
    if (!written) {
        co_await download.cancel();
        co_return std::unexpected(std::move(written.error()));
    }
    // The cube was written while it arrived, so the end of the download can be checked only now;
    // `files` is handed back only if that succeeds too.
    if (auto end = co_await download.finish_after_last_part(); !end) co_return std::unexpected(std::move(end.error()));
    co_return std::move(files);
}

} // namespace tev_writers::segy
