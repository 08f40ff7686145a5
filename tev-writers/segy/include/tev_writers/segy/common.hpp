#pragma once

// Pieces the SEG-Y writers share: header values, the output file with its
// removal on failure, and the sample sources of a line and of a cube.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brell_segy_out/segy_writer.hpp"
#include "tev_writers/segy.hpp"
#include "tev_writers/writer_helper.hpp"

namespace tev_writers::segy::common {

namespace bsi = brell_segy_in;

// The length of vertex v's list in a list column; nothing when the vertex
// has no value.
std::optional<std::size_t> list_length(const tev_geometry::Property& p, std::uint64_t v);

// The binary header every file of the writer starts from: big-endian,
// revision 2.0, metres, the interval rounded (its exact value at 3273).
bsi::BinHeader bin_header(bsi::SampleFormatCode format, double step, bool temporal);

// A trace header's common values: sequence and trace number n, the
// identification code (2 for a dead trace), the scalars.
bsi::TraceHeader trace_header(std::uint64_t n, bool temporal, bool dead, const Scale& xy, const Scale& z);

// A trace's position must be numbers: "Cannot write SEG-Y trace {n} of
// {name}: its position ({x}, {y}, {z}) is not a number" names the geometry
// and the trace (n from 1), before any file exists.
Result<void> check_position(const tev_geometry::Point& p, std::string_view name, std::uint64_t trace);

// The first sample's z as the delay recording time: -z with the time
// scalar at 215-216 (1 for a whole value, else the finest power of ten
// that fits 16 bits).
Result<void> set_first_sample(bsi::TraceHeader& h, double z, std::string_view name);

// The SEG-Y file "<name>.sgy" of the set while it is written: removed
// unless `finish` succeeds.
class OutputFile {
public:
    OutputFile(FileWriter& files, std::string name) : files_(files), name_(std::move(name)) {}
    Result<void> open(std::string_view text, const bsi::BinHeader& bin);
    template <typename T>
    Result<void> add(const bsi::TraceHeader& h, std::span<const T> samples) {
        auto ok = writer_->add_trace(h, samples);
        if (!ok) return sink_failure_ ? std::unexpected(std::move(*sink_failure_))
                                      : tev_helper::fail(ok.error().message());
        return {};
    }
    // Flushes and closes the file, records it, keeps it.
    Result<void> finish();
    [[nodiscard]] const std::string& file_name() const { return file_name_; }
    // The unbuffered file (after `open`), for writes at offsets.
    Result<file_writer::RawFile*> raw() { return stream_->raw(); }

private:
    struct Sink final : brell_segy_out::ByteSink {
        OutputFile* self = nullptr;
        bsi::SegyResult<void> write(std::span<const std::uint8_t> bytes) override;
    };

    FileWriter& files_;
    std::string name_;
    std::string file_name_;
    std::shared_ptr<file_writer::OutputStream> stream_;
    std::optional<writer_helper::TempOutputGuard> guard_;
    Sink sink_;
    std::optional<brell_segy_out::SegyWriter> writer_;
    std::optional<tev_helper::Error> sink_failure_;
};

// A line's samples: vertex v's list, or zeros for a dead trace.
class ListSamples {
public:
    explicit ListSamples(const tev_geometry::Property& p) : p_(p) {}
    Result<void> write(OutputFile& out, const bsi::TraceHeader& h, std::uint64_t v, std::uint64_t dead_length);

private:
    const tev_geometry::Property& p_;
};

// The layout and header values of a cube.
struct CubePlan {
    std::string name;
    bool temporal = false;
    tev_geometry::Point origin; // where sample (0, 0, 0) sits
    tev_geometry::GridBound bounds;
    tev_geometry::GridOrientation orientation;
    std::uint64_t ni = 0, nj = 0, nk = 0, cells = 0;
    bsi::SampleFormatCode format = bsi::SampleFormatCode::Float32;
    Scale xy, z;
    bsi::BinHeader bin;
    std::string text;

    static Result<CubePlan> make(const tev_geometry::CommonData& m, const tev_geometry::GridBound& bounds,
                                 const tev_geometry::GridOrientation& orientation, bsi::SampleFormatCode format,
                                 std::string_view srs_text);
    // Trace t (i outer, j inner) with its position, line numbers and first sample.
    Result<bsi::TraceHeader> trace(std::uint64_t t, bool dead) const;
    [[nodiscard]] std::uint64_t trace_bytes() const { return 240 + nk * bsi::bytes_per_datum(format); }
};

// A cube's first property, read column by column.
class CubeValues {
public:
    CubeValues(const tev_geometry::Property& p, const CubePlan& plan) : p_(p), plan_(plan) {}
    // "SEG-Y cannot hold the missing values of Int64 property {} (trace {})"
    // for a column with some, not all, values missing.
    Result<void> check_int64_missing() const;
    Result<void> write_trace(OutputFile& out, std::uint64_t t);

private:
    // The traces of crosslines [first, first + count), trace-major, with
    // each trace's count of present values.
    template <typename V>
    struct Block {
        std::uint64_t first = 0, count = 0;
        std::vector<V> values;
        std::vector<std::uint32_t> present;
        std::vector<V> zeros;
    };
    const tev_geometry::Property& p_;
    const CubePlan& plan_;
    Block<std::int64_t> ints_;
    Block<double> doubles_;
    Block<float> floats_;
};

} // namespace tev_writers::segy::common
