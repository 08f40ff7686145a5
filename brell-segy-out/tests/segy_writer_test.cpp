// The output writer: trace headers encode what the reader parses, samples
// in every writable format, and the refusals of add_trace.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "brell_segy_in/memory_map.hpp"
#include "brell_segy_out/segy_writer.hpp"

namespace {

using namespace brell_segy_in;
using namespace brell_segy_out;

// Collects everything written and never refuses, so the size of `bytes` shows exactly what reached
// the sink.
struct VectorSink final : ByteSink {
    std::vector<std::uint8_t> bytes;
    SegyResult<void> write(std::span<const std::uint8_t> b) override {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return {};
    }
};

// Mixes negative values, both Int32 limits (source_x and datum_elevation_at_receiver) and
// neighbours that differ, so a shifted or truncated field shows up in the comparison. Coordinates
// are whole numbers because the default Int32 coordinate format would cut off a fraction.
TraceHeader full_header() {
    TraceHeader t;
    t.trace_sequence_on_line = 1;
    t.trace_sequence_in_file = -2;
    t.trace_no = 3;
    t.trace_identification_code = TraceIdentificationCode::DepthDomainSeismic;
    t.data_use = 2;
    t.source_depth = -123456789;
    t.datum_elevation_at_receiver = 2147483647;
    t.elevation_scalar = -100;
    t.coordinate_scalar = 1000;
    t.source_x = -2147483648.0;
    t.delay_recording_time = -250;
    t.no_samples_in_trace = 7;
    t.second_of_minute = 59;
    t.over_travel = 2;
    t.x_ensemble = 580000031;
    t.y_ensemble = -6000000;
    t.inline_no = -5;
    t.crossline_no = 70000;
    t.time_scalar = 1;
    t.source_energy_direction = {1, -2, 3};
    t.source_measurement_unit = -1;
    // Eight different bytes, so a swap missed or done twice changes the value.
    t.unassigned_tail = 0x0102030405060708ull;
    return t;
}

TEST(TraceHeaderOut, ParsesBackInBothOrders) {
    const TraceHeader t = full_header();
    for (bool le : {false, true}) {
        auto bytes = trace_header_bytes(t, {}, le);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
        BinHeader bin;
        // The parser learns the byte order from the binary header, so it has to match the order
        // used for encoding.
        bin.binary_flag_direction_is_le = le;
        auto back = parse_trace_header(*bytes, bin, {}, 0);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, t) << le;
    }
    // The inline number big-endian at 189-192.
    auto bytes = trace_header_bytes(t, {}, false);
    // -5 is 0xFFFFFFFB in two's complement, and the default index 188 is the 189th byte.
    EXPECT_EQ((std::vector<std::uint8_t>(bytes->begin() + 188, bytes->begin() + 192)),
              (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFB}));
}

TEST(SamplesOut, FormatsAndRanges) {
    struct Case {
        SampleFormatCode format;
        double value;
        std::vector<std::uint8_t> want;  // big-endian; empty: refused
        std::string error;
    };
    // The values are doubles, so these rows take the checked conversion: -2.9 is truncated to -2,
    // which is FF FE, and 32768 is one above the Int16 maximum.
    const Case cases[] = {
        {SampleFormatCode::Int16, -2.9, {0xFF, 0xFE}, ""},
        {SampleFormatCode::Int16, 32768, {}, "Bit conversion failed: Cannot convert 32768 to bytes"},
        {SampleFormatCode::UInt8, -1, {}, "Bit conversion failed: Cannot convert -1 to bytes"},
        {SampleFormatCode::Int32, NAN, {}, "Bit conversion failed: Cannot convert NaN to bytes"},
        {SampleFormatCode::Float32, 1.0, {0x3F, 0x80, 0x00, 0x00}, ""},
        {SampleFormatCode::Int64, 1, {0, 0, 0, 0, 0, 0, 0, 1}, ""},
        {SampleFormatCode::IbmFloat32, 1, {}, "Bit conversion failed: IbmFloats cannot be written from IEEE values."},
        {SampleFormatCode::Int24, 1, {}, "Bit conversion failed: Parsing of 24-bit integers is not implemented."},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out;
        const double v[] = {c.value};
        auto ok = samples_to_bytes(std::span<const double>(v), c.format, false, out);
        if (c.error.empty()) {
            ASSERT_TRUE(ok.has_value()) << ok.error().message();
            EXPECT_EQ(out, c.want) << name(c.format);
        } else {
            ASSERT_FALSE(ok.has_value()) << name(c.format);
            EXPECT_EQ(ok.error().message(), c.error);
            // A refused conversion must leave nothing behind in the output.
            EXPECT_TRUE(out.empty());
        }
    }
    // 64-bit integers keep every bit.
    const std::int64_t extremes[] = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(samples_to_bytes(std::span<const std::int64_t>(extremes), SampleFormatCode::Int64, true, out));
    // Little-endian puts the top byte last: the minimum, 0x80 followed by zeros, ends at index 7,
    // and the maximum, 0x7F followed by FF bytes, at index 15.
    EXPECT_EQ(out[7], 0x80);
    EXPECT_EQ(out[15], 0x7F);
}

TEST(SegyWriterOut, RefusalsAndReadBack) {
    VectorSink sink;
    BinHeader bin;
    bin.sample_format_code = SampleFormatCode::Float32;
    bin.no_samples = 12;
    bin.segy_revision_number = 0x0200;
    EXPECT_EQ(SegyWriter::create(sink, {}, std::string(3201, 'x'), bin).error().message(),
              "Invalid header: Invalid TextHeader: Too long: 3201");
    // The length of the text is refused before anything is written.
    EXPECT_TRUE(sink.bytes.empty());
    auto w = SegyWriter::create(sink, {}, "C 1 HELLO", bin);
    ASSERT_TRUE(w.has_value());
    // 3200 bytes of text header, padded from 9 characters, plus the 400 of the binary header.
    EXPECT_EQ(sink.bytes.size(), 3600u);
    TraceHeader h;
    std::vector<float> ten(10, 1.0f);
    // Ten samples match neither 12 nor 11; equality with one of them would be enough.
    h.no_samples_in_trace = 11;
    EXPECT_EQ(w->add_trace(h, std::span<const float>(ten)).error().message(),
              "Data length is 10, but was declared as 12 (binary header) or 11 (trace header).");
    // One above the limit; this is tested before the declared counts, so the message is about the
    // maximum and not the mismatch.
    std::vector<float> many(65536, 0.0f);
    h.no_samples_in_trace = 0;
    EXPECT_EQ(w->add_trace(h, std::span<const float>(many)).error().message(),
              "Data vector has 65536 points, but max length is 65535.");
    // Neither refused trace wrote a byte, not even its header.
    EXPECT_EQ(sink.bytes.size(), 3600u);
    // A trace of no samples is its header alone.
    ASSERT_TRUE(w->add_trace(h, std::span<const float>()));
    h.no_samples_in_trace = 10;
    h.inline_no = 4;
    ASSERT_TRUE(w->add_trace(h, std::span<const float>(ten)));
    // The empty trace adds 240 bytes, the next one 240 and ten four-byte floats.
    EXPECT_EQ(sink.bytes.size(), 3600u + 240 + 240 + 40);
    EXPECT_EQ(w->traces_written(), 2u);
    // The traces hold 0 and 10 samples while the binary header says 12, so the reader has to take
    // each length from the trace header.
    sink.bytes[3200 + 302 + 1] = 0;  // variable lengths
    auto f = MappedSegy::open(memory_mapping(sink.bytes, "out.sgy"), {});
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_EQ(f->traces().size(), 2u);
    EXPECT_EQ(f->traces()[1].inline_no, 4);
    EXPECT_EQ(*f->read_trace_data(1), ten);
    // A coordinate format that cannot be written fails the trace, not the file.
    SegySettings ibm;
    ibm.override_coordinate_format = SampleFormatCode::IbmFloat32;
    VectorSink other;
    // create succeeds and writes its 3600 bytes, because the coordinate format is first looked at
    // when a trace header is encoded.
    auto v = SegyWriter::create(other, ibm, "", bin);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->add_trace(h, std::span<const float>(ten)).error().message(),
              "Bit conversion failed: IbmFloats cannot be written from IEEE values.");
    EXPECT_EQ(other.bytes.size(), 3600u);
}

} // namespace
