/*
 * Builds the binary, text and trace headers of SEG-Y output and streams line and cube samples into
 * it. For a cube, CubePlan::make settles sizes, scales and headers and tries the corner traces
 * before a file is begun. CubePlan::trace then gives one trace's header, and CubeValues gathers
 * its samples from the property column, where i runs fastest, into trace order, where j does. Line
 * samples come from list-valued properties through ListSamples. Both hand their traces to
 * OutputFile, which has to be opened first and finished last.
 */
#include "tev_writers/segy/common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tev_writers::segy::common {

using tev_geometry::CachedPropertyContainer;

namespace {

// Gives a borrowed pointer into the column, or null when the property holds no lists of E or v is
// past the end. Null is an ordinary answer: list_length uses it to probe for the type.
template <typename E>
const std::vector<E>* list_at(const tev_geometry::Property& p, std::uint64_t v) {
    const auto* column = std::get_if<CachedPropertyContainer<std::vector<E>>>(&p.data());
    if (column == nullptr || v >= (*column)->len()) return nullptr;
    return (*column)->get(v);
}

} // namespace

// Tries the element types in turn, as at most one matches the property. An empty list gives 0,
// which differs from nullopt for no list at all.
std::optional<std::size_t> list_length(const tev_geometry::Property& p, std::uint64_t v) {
    if (const auto* l = list_at<std::int64_t>(p, v)) return l->size();
    if (const auto* l = list_at<double>(p, v)) return l->size();
    if (const auto* l = list_at<float>(p, v)) return l->size();
    return std::nullopt;
}

// The sign of the step is dropped and the 16-bit interval is rounded and capped, while the exact
// field is not: a depth step of -12.5 gives 13 and 12.5, a time step of 70 gives 65535 and 70000.
bsi::BinHeader bin_header(bsi::SampleFormatCode format, double step, bool temporal) {
    bsi::BinHeader h;
    // Time steps are ms in the model and microseconds in SEG-Y.
    const double in_header = std::abs(temporal ? step * 1000 : step);
    h.sample_interval = static_cast<std::uint16_t>(std::clamp(std::round(in_header), 0.0, 65535.0));
    h.sample_interval_exact = std::isfinite(in_header) ? in_header : 0;
    h.sample_format_code = format;
    h.measurement_system = bsi::MeasurementSystem::Meters;
    h.segy_revision_number = 0x0200;
    h.fixed_length_trace_flag = bsi::FixedLengthTraces::Yes;
    h.binary_flag_direction_is_le = false;
    return h;
}

// n counts from 1, and dead wins over the axis kind. The scalars just tell a reader how to undo a
// scaling, so the caller must multiply its coordinates by the factors of the same Scale objects.
bsi::TraceHeader trace_header(std::uint64_t n, bool temporal, bool dead, const Scale& xy, const Scale& z) {
    bsi::TraceHeader h;
    h.trace_sequence_in_file = static_cast<std::int32_t>(n);
    h.trace_no = static_cast<std::int32_t>(n);
    h.trace_identification_code = dead       ? bsi::TraceIdentificationCode::Dead
                                  : temporal ? bsi::TraceIdentificationCode::TimeDomainSeismic
                                             : bsi::TraceIdentificationCode::DepthDomainSeismic;
    h.coordinate_scalar = xy.scalar;
    h.elevation_scalar = z.scalar;
    return h;
}

Result<void> check_position(const tev_geometry::Point& p, std::string_view name, std::uint64_t trace) {
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) return {};
    return tev_helper::failf("Cannot write SEG-Y trace {} of {}: its position ({}, {}, {}) is not a number", trace, name,
                             p.x, p.y, p.z);
}

// The delay grows downwards while z grows upwards, hence the changed sign. A whole value within 16
// bits is stored as it is. For z = -100.5 the factors 10000 and 1000 give 1005000 and 100500, both
// too large, and 100 gives 10050, so the delay is 10050 with a scalar of -100. A NaN or infinite z
// enters neither branch and ends in the error.
Result<void> set_first_sample(bsi::TraceHeader& h, double z, std::string_view name) {
    const double v = z == 0 ? 0.0 : -z;
    constexpr double kMax = 32767.0;
    if (std::isfinite(v) && v == std::trunc(v) && std::abs(v) <= kMax) {
        h.delay_recording_time = static_cast<std::int16_t>(v);
        h.time_scalar = 1;
        return {};
    }
    for (int k = 4; k >= -4 && std::isfinite(v); --k) {
        if (k == 0) continue;
        const double factor = std::pow(10.0, k);
        const double stored = std::round(v * factor);
        if (std::abs(stored) <= kMax) {
            h.delay_recording_time = static_cast<std::int16_t>(stored);
            // SEG-Y reads a negative scalar as a divisor and a positive one as a multiplier:
            // 400000 is stored as 4000 with scalar 100. lround matters because 1 / factor may fall
            // just below a whole number, which a plain cast would cut down.
            h.time_scalar = k > 0 ? static_cast<std::int16_t>(-std::lround(factor))
                                  : static_cast<std::int16_t>(std::lround(1 / factor));
            return {};
        }
    }
    return tev_helper::failf("The first sample's z of {} does not fit SEG-Y's 16-bit delay time", name);
}

// ---------------------------------------------------------------- OutputFile

bsi::SegyResult<void> OutputFile::Sink::write(std::span<const std::uint8_t> bytes) {
    auto ok = self->stream_->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!ok) {
        // The SegyError gets the error's text alone, so the error itself is kept for open to hand
        // back.
        self->sink_failure_ = ok.error();
        return std::unexpected(bsi::SegyError::std_io(ok.error().full()));
    }
    return {};
}

Result<void> OutputFile::open(std::string_view text, const bsi::BinHeader& bin) {
    auto file = files_.file_for_single_extension(name_, "sgy");
    if (!file) return std::unexpected(std::move(file.error()));
    file_name_ = file->file_name;
    stream_ = std::move(file->stream);
    // Set up as soon as the file exists and disarmed as the last step of finish, so a failure in
    // between leaves it armed.
    guard_.emplace(files_.output_directory() / file_name_, "SEG-Y");
    // Must be set before create, which can already write through the sink. The sink now holds this
    // object's address, so the object has to stay in place while the writer is in use.
    sink_.self = this;
    auto w = brell_segy_out::SegyWriter::create(sink_, writer_settings(), text, bin);
    if (!w) {
        if (sink_failure_) return std::unexpected(std::move(*sink_failure_));
        return tev_helper::fail(w.error().message());
    }
    writer_.emplace(std::move(*w));
    return {};
}

// Needs a successful open, which fills the stream and guard used here. The writer is dropped
// before the stream it writes through, and a failed flush or close returns before the guard is
// disarmed.
Result<void> OutputFile::finish() {
    if (auto f = stream_->flush(); !f) return f;
    writer_.reset();
    stream_.reset();
    if (auto closed = files_.close_entry(name_, "sgy"); !closed) return closed;
    guard_->disarm();
    return {};
}

// ---------------------------------------------------------------- line samples

Result<void> ListSamples::write(OutputFile& out, const bsi::TraceHeader& header, std::uint64_t v,
                                std::uint64_t dead_length) {
    // The sample count is set on a copy, so the caller can reuse its header. For a missing list
    // that header must already carry the dead code, as it is not set here.
    bsi::TraceHeader h = header;
    auto one = [&]<typename E>(const std::vector<E>* list) -> Result<void> {
        if (list != nullptr) {
            h.no_samples_in_trace = static_cast<std::uint16_t>(list->size());
            return out.add(h, std::span<const E>(*list));
        }
        const std::vector<E> zeros(dead_length, E{});
        h.no_samples_in_trace = static_cast<std::uint16_t>(dead_length);
        return out.add(h, std::span<const E>(zeros));
    };
    switch (p_.type()) {
    case tev_geometry::PropertyType::VecInt: return one(list_at<std::int64_t>(p_, v));
    case tev_geometry::PropertyType::VecFloat64: return one(list_at<double>(p_, v));
    default: return one(list_at<float>(p_, v));
    }
}

// ---------------------------------------------------------------- cubes

Result<CubePlan> CubePlan::make(const tev_geometry::CommonData& m, const tev_geometry::GridBound& bounds,
                                const tev_geometry::GridOrientation& orientation, bsi::SampleFormatCode format,
                                std::string_view srs_text) {
    CubePlan p;
    p.name = m.name;
    p.temporal = m.temporal_z_axis;
    // A trace's coordinates and first sample time name a sample: the
    // positions below start from sample (0, 0, 0), half a step past the corner.
    p.origin = tev_geometry::first_sample_position(m.origin, orientation);
    p.bounds = bounds;
    p.orientation = orientation;
    p.format = format;
    const auto extents = bounds.extents();
    const auto cells = bounds.count();
    if (!extents || !cells) return tev_helper::fail("The grid's cell count does not fit 64 bits");
    p.ni = (*extents)[0];
    p.nj = (*extents)[1];
    p.nk = (*extents)[2];
    p.cells = *cells;
    // The trace header counts samples in 16 bits, and trace() casts nk relying on this limit.
    if (p.nk > 65535) return tev_helper::failf("Voxet trace length than permitted maximum ({} vs {}).", p.nk, 65535);
    // Positions are linear in i and j: the largest lie at the corners.
    double max_xy = 0, max_z = 0;
    if (p.ni > 0 && p.nj > 0) {
        // When ni or nj is 1, corners coincide and are looked at twice. With 3 by 4 traces the
        // last corner is trace 2 * 4 + 3 + 1 = 12, the number trace() reports too.
        for (const std::int64_t i : {bounds.lower.x, bounds.lower.x + static_cast<std::int64_t>(p.ni) - 1}) {
            for (const std::int64_t j : {bounds.lower.y, bounds.lower.y + static_cast<std::int64_t>(p.nj) - 1}) {
                const auto q = tev_geometry::world_position(p.origin, orientation, {i, j, bounds.lower.z});
                // Positions are linear in i and j: a corner that is a number
                // makes every trace one.
                const auto t = static_cast<std::uint64_t>(i - bounds.lower.x) * p.nj +
                               static_cast<std::uint64_t>(j - bounds.lower.y) + 1;
                if (auto ok = check_position(q, m.name, t); !ok) return std::unexpected(std::move(ok.error()));
                max_xy = std::max({max_xy, std::abs(q.x), std::abs(q.y)});
                max_z = std::max(max_z, std::abs(q.z));
            }
        }
    }
    const auto xy = coordinate_scale(max_xy);
    const auto z = coordinate_scale(max_z);
    if (!xy || !z) return tev_helper::failf("Coordinates of {} do not fit SEG-Y's 32-bit fields", m.name);
    p.xy = *xy;
    p.z = *z;
    const tev_geometry::BufferedVoxet shape{m, bounds, orientation, std::nullopt, std::nullopt};
    const auto info = voxet_header_info(shape, srs_text);
    p.bin = bin_header(format, info.depth_step, p.temporal);
    const std::uint64_t traces = p.ni * p.nj;
    // The field has 16 bits, so a larger count is given as 0: 331 by 200 traces make 66200, which
    // a plain cast would turn into 664.
    p.bin.no_traces = traces < 65536 ? static_cast<std::uint16_t>(traces) : 0;
    p.bin.no_samples = static_cast<std::uint32_t>(p.nk);
    p.text = build_text_header(info, writer_settings(), p.bin);
    // Every trace's first sample must fit the delay field: checked at its
    // corners now, so that no file is begun in vain.
    if (p.ni > 0 && p.nj > 0) {
        // For 3 by 4 traces these are 0, 3, 8 and 11. trace() reads the plan's origin, bounds and
        // scales, so this has to come after they are filled.
        for (const std::uint64_t t : {std::uint64_t{0}, p.nj - 1, (p.ni - 1) * p.nj, traces - 1}) {
            auto h = p.trace(t, false);
            if (!h) return std::unexpected(std::move(h.error()));
        }
    }
    return p;
}

// t counts from 0 with j fastest, and nj must not be 0. With nj = 4 and a lower corner of (2, 5),
// t = 6 is i = 3, j = 7 and carries the trace number 7.
Result<bsi::TraceHeader> CubePlan::trace(std::uint64_t t, bool dead) const {
    const std::int64_t i = bounds.lower.x + static_cast<std::int64_t>(t / nj);
    const std::int64_t j = bounds.lower.y + static_cast<std::int64_t>(t % nj);
    const auto q = tev_geometry::world_position(origin, orientation, {i, j, bounds.lower.z});
    if (auto ok = check_position(q, name, t + 1); !ok) return std::unexpected(std::move(ok.error()));
    bsi::TraceHeader h = trace_header(t + 1, temporal, dead, xy, z);
    h.x_ensemble = std::round(q.x * xy.factor);
    h.y_ensemble = std::round(q.y * xy.factor);
    h.source_depth = std::round(q.z * z.factor);
    h.inline_no = static_cast<std::int32_t>(j);
    h.crossline_no = static_cast<std::int32_t>(i);
    h.no_samples_in_trace = static_cast<std::uint16_t>(nk);
    if (auto ok = set_first_sample(h, q.z, name); !ok) return std::unexpected(std::move(ok.error()));
    return h;
}

namespace {

// Value k of column t and whether it is present, for a masked or plain column.
template <typename V>
struct ColumnReader {
    const tev_geometry::PropertyContainer<V>* column;
    const tev_geometry::BufferedPropertyValues<V>* masked;
    std::optional<V> at(std::uint64_t idx) const {
        if (masked != nullptr) {
            if (masked->missing.get(idx)) return std::nullopt;
            return masked->values[idx];
        }
        return column->get(idx);
    }
};

// std::get throws if the column holds another type, so callers pick V by the property's type().
// The reader borrows from p and must not outlive it.
template <typename V>
ColumnReader<V> reader_of(const tev_geometry::Property& p) {
    const auto& column = std::get<CachedPropertyContainer<V>>(p.data()).get();
    return ColumnReader<V>{&column, column.masked()};
}

} // namespace

// write_trace puts 0 where an integer is missing, which a reader could not tell from a real 0. A
// trace without any value can be marked dead instead, so with nk = 6 the counts 0 and 6 pass and 5
// fails. write_trace does not repeat this test, so it has to run first.
Result<void> CubeValues::check_int64_missing() const {
    if (p_.type() != tev_geometry::PropertyType::Integer) return {};
    const auto r = reader_of<std::int64_t>(p_);
    const std::uint64_t layer = plan_.ni * plan_.nj;
    for (std::uint64_t t = 0; t < layer; ++t) {
        const std::uint64_t i = t / plan_.nj;
        const std::uint64_t j = t % plan_.nj;
        std::uint64_t present = 0;
        // The column runs through i, then j, then k: with ni = 3 and nj = 4, the sample i = 1, j =
        // 2, k = 1 lies at 1 + 3 * 2 + 12 * 1 = 19.
        for (std::uint64_t k = 0; k < plan_.nk; ++k) present += r.at(i + plan_.ni * j + layer * k).has_value();
        if (present != 0 && present != plan_.nk) {
            return tev_helper::failf("SEG-Y cannot hold the missing values of Int64 property {} (trace {})", p_.name(),
                                     t + 1);
        }
    }
    return {};
}

Result<void> CubeValues::write_trace(OutputFile& out, std::uint64_t t) {
    const std::uint64_t i = t / plan_.nj;
    const std::uint64_t j = t % plan_.nj;
    const std::uint64_t layer = plan_.ni * plan_.nj;
    auto fill = [&]<typename V>(Block<V>& block, V missing) -> Result<void> {
        // Traces go out crossline by crossline, while neighbouring
        // crosslines are neighbours in the column: the traces of a block of
        // crosslines are gathered together, so that each cache line of the
        // column is read once rather than once per crossline in it.
        if (block.values.empty() || i < block.first || i >= block.first + block.count) {
            constexpr std::uint64_t kLine = 64 / sizeof(V);
            constexpr std::uint64_t kBudget = std::uint64_t{64} << 20;
            const std::uint64_t per_crossline = std::max<std::uint64_t>(1, plan_.nj * plan_.nk * sizeof(V));
            // Takes as many crosslines as a cache line holds values, 16 floats or 8 doubles,
            // within 64 MiB: 2000 by 2000 floats are 16000000 bytes a crossline, so 4 fit. A
            // crossline above the budget is still taken alone.
            const std::uint64_t wide = std::clamp<std::uint64_t>(kBudget / per_crossline, 1, kLine);
            // Blocks start at multiples of wide: with ni = 331 and wide = 16, i = 330 gives first
            // = 320 and count = 11.
            block.first = i - i % wide;
            block.count = std::min(wide, plan_.ni - block.first);
            block.values.resize(block.count * plan_.nj * plan_.nk);
            // These are counters, so they must restart at 0 for each block. The values need no
            // clearing, as the loops below overwrite every slot.
            block.present.assign(block.count * plan_.nj, 0);
            const auto r = reader_of<V>(p_);
            const std::uint64_t n = block.count;
            for (std::uint64_t jj = 0; jj < plan_.nj; ++jj) {
                for (std::uint64_t k = 0; k < plan_.nk; ++k) {
                    const std::uint64_t at = block.first + plan_.ni * jj + layer * k;
                    for (std::uint64_t ii = 0; ii < n; ++ii) {
                        const auto v = r.at(at + ii);
                        const std::uint64_t trace = ii * plan_.nj + jj;
                        block.present[trace] += v.has_value();
                        block.values[trace * plan_.nk + k] = v ? *v : missing;
                    }
                }
            }
        }
        const std::uint64_t trace = (i - block.first) * plan_.nj + j;
        const bool dead = block.present[trace] == 0 && plan_.nk > 0;
        auto h = plan_.trace(t, dead);
        if (!h) return std::unexpected(std::move(h.error()));
        if (dead) {
            // A column of no values is a dead trace of zeros.
            block.zeros.assign(plan_.nk, V{});
            return out.add(*h, std::span<const V>(block.zeros));
        }
        return out.add(*h, std::span<const V>(block.values.data() + trace * plan_.nk, plan_.nk));
    };
    switch (p_.type()) {
    // The filler 0 does not mark a missing sample, so this case leans on check_int64_missing. The
    // floating-point cases fill with NaN, which does.
    case tev_geometry::PropertyType::Integer: return fill(ints_, std::int64_t{0});
    case tev_geometry::PropertyType::Float64: return fill(doubles_, std::numeric_limits<double>::quiet_NaN());
    default: return fill(floats_, std::numeric_limits<float>::quiet_NaN());
    }
}

} // namespace tev_writers::segy::common
