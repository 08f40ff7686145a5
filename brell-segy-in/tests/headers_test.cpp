// Header records both ways, the byte-order decision, IBM floats, the
// EBCDIC table and the JSON texts.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "brell_segy_in/convert_headers.hpp"
#include "brell_segy_in/read_data.hpp"
#include "tev_testing/paths.hpp"

namespace {

using namespace brell_segy_in;

// The IBM value computed exactly in double, then rounded once to float.
float ibm_reference(std::uint32_t w) {
    // The low 24 bits are the fraction, the next 7 a power of 16 offset by 64, and the top bit the
    // sign.
    const double f = static_cast<double>(w & 0xFFFFFF);
    const int e = static_cast<int>((w >> 24) & 0x7F);
    // A power of 16 is 4 powers of 2, and the 24 places the fraction's point before its first bit.
    // For 0xC276A000 the fraction is 7774208 and e is 66, so the result is 7774208 * 2^(8 - 24) =
    // 118.625, negated below. The fraction fits a double, so nothing is rounded until the cast.
    const double v = std::ldexp(f, 4 * (e - 64) - 24);
    return static_cast<float>((w & 0x80000000u) ? -v : v);
}

TEST(Ibm, MatchesAnExactReference) {
    // Picked for the edges of the float range. 0x60FFFFFF is (2^24 - 1) * 2^104, the largest
    // finite float, and 0x61100000 is 2^128, just past it. 0x20800000 is 2^-129, a subnormal, and
    // 0x1A000001 lies far below the smallest one. Both zeros are there as well.
    std::vector<std::uint32_t> words = {0x41100000, 0xC276A000, 0x00000000, 0x80000000, 0x7FFFFFFF, 0xFFFFFFFF,
                                        0x00000001, 0x00FFFFFF, 0x21FFFFFF, 0x20800000, 0x22100000, 0x1A000001,
                                        0x60FFFFFF, 0x61100000, 0x5FFFFFFF, 0x41000001, 0x3F7FFFFF, 0x80123456};
    // The fixed seed gives the same 200000 words on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) words.push_back(rng());
    for (const auto w : words) {
        const float got = ibm_to_f32(w);
        const float want = ibm_reference(w);
        // Comparing bits tells +0 from -0, which a float comparison would call equal. The failing
        // word is printed in hex.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << std::hex << w;
    }
    EXPECT_EQ(ibm_to_f32(0x41100000), 1.0f);
    EXPECT_EQ(ibm_to_f32(0xC276A000), -118.625f);
}

// A header with values that are easy to lose on the way: a negative id, the largest 16-bit trace
// count, and enum values such as Other and Invalid that must survive being written and read back.
BinHeader sample_header(bool le) {
    BinHeader h;
    h.job_id = -7;
    h.line_number = 123456;
    h.reel_number = 3;
    h.no_traces = 65535;
    h.sample_interval = 4000;
    h.no_samples = 1500;
    h.sample_format_code = SampleFormatCode::Float32;
    h.sorting_code = SortingCode::Other;
    h.sweep_type = SweepType::Invalid;
    h.measurement_system = MeasurementSystem::Feet;
    h.segy_revision_number = 0x0100;
    h.fixed_length_trace_flag = FixedLengthTraces::Yes;
    h.extended_header_count = 2;
    h.time_basis_code = TimeBasisCode::GlobalGPS;
    // encode_bin_header takes no byte-order argument; this field of the header selects it.
    h.binary_flag_direction_is_le = le;
    return h;
}

TEST(BinHeaderBytes, EncodeThenParseBothOrders) {
    for (bool le : {false, true}) {
        const BinHeader h = sample_header(le);
        const auto bytes = encode_bin_header(h);
        auto back = parse_bin_header(bytes, {});
        ASSERT_TRUE(back.has_value()) << back.error().message();
        // Compares the whole struct, so a field that is written but not read back, or the reverse,
        // shows up here once sample_header gives it a value of its own.
        EXPECT_EQ(*back, h) << le;
        // The standard mark: 16909060 in the file's own order.
        const std::array<std::uint8_t, 4> mark = le ? std::array<std::uint8_t, 4>{4, 3, 2, 1}
                                                    : std::array<std::uint8_t, 4>{1, 2, 3, 4};
        EXPECT_TRUE(std::equal(mark.begin(), mark.end(), bytes.begin() + 96));
        // The revision is two single bytes, major then minor, so these positions hold in both byte
        // orders. The count below does swap.
        EXPECT_EQ(bytes[300], 1);
        EXPECT_EQ(bytes[301], 0);
        EXPECT_EQ(bytes[le ? 304 : 305], 2);  // 16-bit count at 3505
    }
}

// The table shows the precedence: an override wins and silences the warning, otherwise the body
// decides, even against the mark. A warning comes when the body is not what the mark suggests,
// with a zero mark counting as big-endian.
TEST(BinHeaderBytes, ByteOrderFromMarkBodyAndOverride) {
    enum Mark { Zero, Standard, Reversed };
    struct Case {
        Mark mark;
        bool body_le;
        std::optional<bool> override_le;
        bool want_le;
        bool warned;
    };
    // Standard: 01 02 03 04 (big); Reversed: 04 03 02 01 (little, and also
    // what big-endian files of the older layout carry).
    const Case cases[] = {
        {Zero, false, {}, false, false},     {Zero, true, {}, true, true},
        {Standard, false, {}, false, false}, {Standard, true, {}, true, true},
        {Reversed, true, {}, true, false},   {Reversed, false, {}, false, true},
        {Reversed, false, true, true, false}, {Zero, false, true, true, false},
        {Zero, true, false, false, false},
    };
    for (const auto& c : cases) {
        BinHeader h = sample_header(c.body_le);
        auto bytes = encode_bin_header(h);
        const std::array<std::uint8_t, 4> marks[] = {{0, 0, 0, 0}, {1, 2, 3, 4}, {4, 3, 2, 1}};
        // The mark is replaced after encoding, since the encoder writes one that agrees with the
        // body. This is how the two are made to disagree.
        std::copy(marks[c.mark].begin(), marks[c.mark].end(), bytes.begin() + 96);
        SegySettings s;
        s.override_to_le = c.override_le;
        // Reset for each case, so a warning from an earlier row can't carry over.
        bool warned = false;
        EXPECT_EQ(decide_little_endian(bytes, s, &warned), c.want_le) << c.mark << c.body_le;
        EXPECT_EQ(warned, c.warned) << c.mark << c.body_le;
    }
}

TEST(BinHeaderBytes, EdgeCases) {
    auto bytes = encode_bin_header(sample_header(false));
    // Patches one big-endian 16-bit field in a copy and parses it, so the checks don't affect each
    // other. The offset counts from the start of the binary header.
    auto with = [&](std::size_t at, std::uint8_t hi, std::uint8_t lo) {
        auto b = bytes;
        b[at] = hi;
        b[at + 1] = lo;
        return parse_bin_header(b, {});
    };
    EXPECT_EQ(with(24, 0, 13).error().message(), "Could not parse source (13) to SampleFormatCode.");
    EXPECT_EQ(with(302, 0, 2).error().message(), "Could not parse source (2) to FixedLengthTraces.");
    // Unknown sorting and polarity codes become Invalid and the header still parses, unlike an
    // unknown sample format, which is an error. 0xFFFF is the one that means Other.
    EXPECT_EQ(with(28, 0xFF, 0xFF)->sorting_code, SortingCode::Other);
    EXPECT_EQ(with(28, 0, 11)->sorting_code, SortingCode::Invalid);
    EXPECT_EQ(with(58, 0, 12)->vibratory_polarity_code, VibratoryPolarityCode::Invalid);
    // Revision 0 states no flag.
    EXPECT_EQ(with(300, 0, 0)->fixed_length_trace_flag, FixedLengthTraces::No);
    // Revision 2: additional trace headers refused; the long count and the exact interval read.
    auto rev2 = bytes;
    rev2[300] = 2;
    rev2[309] = 1;
    EXPECT_EQ(parse_bin_header(rev2, {}).error().message(), "SEG-Y files with additional trace headers are not supported");
    // Must be cleared again, or the parse below would stop at the same refusal.
    rev2[309] = 0;
    // Bytes 68 to 71 form a big-endian 32-bit count, here 00 01 00 00. It takes the place of the
    // 1500 in the older 16-bit field.
    rev2[68 + 1] = 1;  // 65536 + 0
    const double interval = 2.5;
    const auto bits = std::bit_cast<std::uint64_t>(interval);
    // Writes the double's bits with the highest byte first: k = 0 shifts by 56, k = 7 by 0.
    for (int k = 0; k < 8; ++k) rev2[72 + k] = static_cast<std::uint8_t>(bits >> (56 - 8 * k));
    auto h = parse_bin_header(rev2, {});
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->no_samples, 65536u);
    EXPECT_EQ(h->sample_interval_exact, 2.5);
    // The array has 400 bytes; the span hides the last one to reach the length check.
    EXPECT_EQ(parse_bin_header(std::span<const std::uint8_t>(bytes.data(), 399), {}).error().message(),
              "Binary header length should be 400 but is 399");
}

TEST(TraceHeaderBytes, CoordinatesAndCodes) {
    BinHeader bin;
    std::array<std::uint8_t, 240> b{};
    // Source x = 580000031 (exact, not through a 32-bit float), trace id 0xFFFF.
    const std::uint32_t x = 580000031;
    for (int k = 0; k < 4; ++k) b[72 + k] = static_cast<std::uint8_t>(x >> (24 - 8 * k));
    b[28] = 0xFF;
    b[29] = 0xFF;
    b[217] = 0xFF;  // source type 255 -> 10
    auto t = parse_trace_header(b, bin, {}, 0);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->source_x, 580000031.0);
    EXPECT_EQ(t->trace_identification_code, TraceIdentificationCode::Other);
    EXPECT_EQ(t->source_type_orientation, 10);
    // A Float32 coordinate of 3e9 cannot be a 32-bit position.
    const auto big = std::bit_cast<std::uint32_t>(3.0e9f);
    for (int k = 0; k < 4; ++k) b[72 + k] = static_cast<std::uint8_t>(big >> (24 - 8 * k));
    SegySettings s;
    // Makes the parser read the same four bytes as a float. 3e9 is exact as a float but lies above
    // 2147483647, the largest signed 32-bit value.
    s.override_coordinate_format = SampleFormatCode::Float32;
    EXPECT_EQ(parse_trace_header(b, bin, s, 0).error().message(), "Could not convert 3000000000 to Float32.");
}

TEST(TextHeader, EbcdicTableIsCodePage037WithItsExceptions) {
    // Python's cp037 codec gives the reference, one code point per byte.
    const std::string command = tev_testing::system_python().string() +
                                " -c \"import sys; sys.stdout.write(' '.join(str(ord(c)) for c in "
                                "bytes(range(256)).decode('cp037')))\"";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<int> want;
    int v = 0;
    while (fscanf(p, "%d", &v) == 1) want.push_back(v);
    pclose(p);
    // Also catches a Python that didn't run or printed too little, before want is indexed by byte
    // below.
    ASSERT_EQ(want.size(), 256u);
    // The key is the EBCDIC byte, the value the code point expected in place of the codec's. Byte
    // 0x15, for one, must give 0x0A, a line feed.
    const std::map<int, int> exceptions = {{0x5F, 0x5E}, {0xAD, 0x5B}, {0xB0, 0xAC}, {0xBA, 0xDD}, {0xBB, 0xA8},
                                           {0xBD, 0x5D}, {0x04, 0x85}, {0x08, 0x87}, {0x14, 0x8F}, {0x15, 0x0A},
                                           {0x17, 0x97}, {0x1A, 0x9C}, {0x1B, 0x9D}, {0x25, 0x92}};
    for (int b = 0; b < 256; ++b) {
        const auto e = exceptions.find(b);
        EXPECT_EQ(ebcdic_to_latin1(static_cast<std::uint8_t>(b)), e != exceptions.end() ? e->second : want[b]) << b;
    }
}

TEST(TextHeader, AsciiOrEbcdic) {
    struct Case {
        std::string bytes;
        std::string want;
    };
    // The second text needs its explicit length, because a plain C string would end at the NUL;
    // decoding has to stop there itself. In the last one 0x43 maps to a character outside ASCII,
    // and the three expected bytes are the UTF-8 replacement character.
    const Case cases[] = {
        {"C 1 PLAIN", "C 1 PLAIN"},
        {std::string("C 1 LINE\r\nC 2\0tail", 17), "C 1 LINE\r\nC 2"},    // CR, LF, NUL keep it ASCII
        {"\xC3\x40\xF1\x40\xC8\xC9", "C 1 HI"},                            // EBCDIC
        {"\xC3\x40\x43", "C \xEF\xBF\xBD"},                                 // 0x43 is a lone Latin-1 byte
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> block(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(decode_text_block(block), c.want);
    }
}

TEST(Json, TextsOfHeadersAndSettings) {
    const auto bin = bin_header_to_json(sample_header(false));
    // rfind with position 0 can only match at the start, so this tests a prefix.
    EXPECT_EQ(bin.rfind("{\"job_id\":-7,", 0), 0u);
    EXPECT_NE(bin.find("\"sample_format_code\":\"Float32\""), std::string::npos);
    EXPECT_NE(bin.find("\"sorting_code\":\"Other\""), std::string::npos);
    // Counts the members by their colons, which works as long as no value contains one. A new
    // header field changes the number.
    EXPECT_EQ(std::count(bin.begin(), bin.end(), ':'), 32);
    SegySettings s;
    // JSON has no infinity, so the middle value must come out as null, while 1e16 keeps its short
    // form.
    s.origin = Vec3{1e16, INFINITY, 0.5};
    // Compared as a whole, so the order of the members and the default values are fixed here too.
    EXPECT_EQ(settings_to_json(s),
              "{\"order_trace_by\":\"Default\",\"override_to_le\":null,\"override_trace_format\":null,"
              "\"override_coordinate_format\":null,\"override_trace_id_code\":null,\"override_trace_depth_units\":null,"
              "\"override_coordinate_units\":null,\"override_coordinate_scaling\":null,\"inline_no_bidx\":188,"
              "\"crossline_no_bidx\":192,\"x_ensemble_bidx\":180,\"y_ensemble_bidx\":184,\"step_by\":1,"
              "\"inline_min_max\":null,\"crossline_min_max\":null,\"origin\":[1e16,null,0.5],\"override_dim_x\":null,"
              "\"override_dim_y\":null,\"override_dim_z\":null,\"override_u\":null,\"override_v\":null,"
              "\"override_sample_interval\":null}");
    TapeLabel l;
    l.serial_number = "ABCDEFGHIJKL";
    // The length of 2 keeps the x behind the NUL; without it the string would be empty from the
    // start.
    l.creation_date = std::string("\0x", 2);
    const auto label = tape_label_to_json(l);
    EXPECT_NE(label.find("\"serial_number\":\"ABCDEFGHIJKL\""), std::string::npos);
    EXPECT_NE(label.find("\"creation_date\":\"\""), std::string::npos);
}

TEST(TapeLabelBytes, BlockSizeDigits) {
    TapeLabel l;
    l.max_block_size = 512;
    l.recording_entity = "ENTITY";
    const auto bytes = encode_tape_label(l);
    // The size is ten characters at offset 19, filled with zeros on the left.
    EXPECT_EQ(std::string(bytes.begin() + 19, bytes.begin() + 29), "0000000512");
    auto back = parse_tape_label(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->max_block_size, 512u);
    // Only the first six characters are compared, so padding of the field doesn't matter.
    EXPECT_EQ(back->recording_entity.substr(0, 6), "ENTITY");
    auto blanks = bytes;
    // Five blanks and five digits fill the same ten characters: leading blanks are accepted in
    // place of zeros.
    std::string spaced = "     32768";
    std::copy(spaced.begin(), spaced.end(), blanks.begin() + 19);
    EXPECT_EQ(parse_tape_label(blanks)->max_block_size, 32768u);
    // A letter between digits must be an error, not an early end that would give 32.
    spaced = "  32x68   ";
    std::copy(spaced.begin(), spaced.end(), blanks.begin() + 19);
    EXPECT_EQ(parse_tape_label(blanks).error().message(), "Invalid header: invalid digit found in string");
}

} // namespace
