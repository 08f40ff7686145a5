// The SEG-Y writer: cubes and lines read back by numpy (the layout, every
// format) and segyio (Float32), refusals that leave no file.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "tev_testing/geometry.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/segy.hpp"

namespace {

namespace fs = std::filesystem;
namespace tg = tev_testing::geometry;
using namespace tev_writers::segy;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::PropertyType;
using tev_writers::file_writer::FileWriter;

// Runs the Python script on the file and parses the JSON it prints on standard output. The quotes
// keep a path with blanks in one argument. If the script prints nothing, the parse throws and the
// test fails there.
nlohmann::json read_back(const fs::path& file) {
    const std::string command =
        tev_testing::system_python().string() + " " + SEGY_READ_SCRIPT + " '" + file.string() + "'";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buffer[65536];
    // Reading up to the end of the pipe before pclose() lets the script print more than the pipe
    // can hold without blocking.
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return nlohmann::json::parse(out);
}

// Gives the hex digits of the values as big-endian bytes, to compare with the samples of a trace.
// T must be 4 or 8 bytes wide, or bit_cast does not compile.
template <typename T>
std::string be_hex(const std::vector<T>& values) {
    std::string out;
    for (T v : values) {
        using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
        // On a little-endian host the swap puts the highest byte first in memory: the double 7 is
        // 0x401c000000000000 and gives "401c000000000000".
        const U bits = std::byteswap(std::bit_cast<U>(v));
        const auto* b = reinterpret_cast<const unsigned char*>(&bits);
        for (std::size_t k = 0; k < sizeof(U); ++k) out += fmt::format("{:02x}", b[k]);
    }
    return out;
}

// Builds a cube with one property whose cells are 25 along x, 12.5 along y and 4 downward along z.
// Values run with i fastest, then j, then k, and the origin is the corner from which the bounds
// count, not the first cell.
BufferedGeometry cube(std::string name, tev_geometry::Property p, tev_geometry::GridBound b, tev_geometry::Point origin,
                      bool temporal) {
    tev_geometry::GridOrientation o{{25, 0, 0}, {0, 12.5, 0}, {0, 0, -4}};
    auto m = tg::meta(std::move(name), {std::move(p)}, temporal);
    m.origin = origin;
    return BufferedGeometry::make<GeometryKind::Segy3D>(tev_geometry::BufferedVoxet{m, b, o, std::nullopt, std::nullopt});
}

// Runs the writer to its end and hands back either the writer with its list of files or the error.
// The flag in the settings asks for the original text header as a file of its own.
Result<FileWriter> write(const fs::path& dir, BufferedGeometry g, SegyWriterSettings s = {"epsg:25832", false}) {
    return tev_testing::run(write_file(std::move(s), FileWriter(dir), std::move(g)));
}

TEST(SegyCube, Float32ReadsExactlyInSegyio) {
    tev_testing::TempDir dir;
    // Bounds from (2, 5, 3): 2 x 3 columns of 4 samples; column (3, 5) has
    // no values, one sample is missing.
    const tev_geometry::GridBound b{{2, 5, 3}, {4, 8, 7}};
    // The index is i + 2 * (j + 3 * k), counted from the lower bounds. Column (3, 5) is therefore
    // cells 1, 7, 13 and 19, and the single missing sample is cell 14.
    std::vector<std::optional<float>> values(24);
    for (std::size_t c = 0; c < 24; ++c) values[c] = static_cast<float>(c) * 0.5f - 3.25f;
    for (std::size_t k = 0; k < 4; ++k) values[1 + 2 * (0 + 3 * k)] = std::nullopt;  // i = 3, j = 5
    values[0 + 2 * (1 + 3 * 2)] = std::nullopt;                                      // (2, 6, k = 2)
    auto written = write(dir.path(), cube("cube", tg::column<PropertyType::Float32>("amp", values), b,
                                          {580000.25, 6000000, -100}, true));
    ASSERT_TRUE(written.has_value()) << written.error().full();
    EXPECT_EQ(written->written_files(), std::vector<fs::path>{"cube.sgy"});
    const auto j = read_back(dir.path() / "cube.sgy");
    EXPECT_EQ(j["mark"], "01020304");
    EXPECT_EQ(j["revision"], "0200");
    EXPECT_EQ(j["format"], 5);
    EXPECT_EQ(j["fixed"], 1);
    EXPECT_EQ(j["ext"], 0);
    // The cube is temporal, so its spacing of 4 is taken as milliseconds and stored in
    // microseconds.
    EXPECT_EQ(j["interval"], 4000);
    EXPECT_EQ(j["no_traces"], 6);
    EXPECT_EQ(j["rest"], 0);
    EXPECT_EQ(j["text"].get<std::string>().size(), 3200u);
    EXPECT_EQ(j["text"].get<std::string>().substr(0, 16), "C 1 epsg:25832  ");
    ASSERT_TRUE(j.contains("segyio"));
    // Time grows downward from the first sample, the centre of its cell, at
    // z = -100 - 3.5 * 4.
    EXPECT_EQ(j["segyio"]["samples0"].get<double>(), 114.0);
    const auto& traces = j["segyio"]["traces"];
    ASSERT_EQ(traces.size(), 6u);
    // Traces run with j fastest while cells run with i fastest, so the writer has to reorder:
    // trace 3 is column (3, 5), whose first value is cell 1. Inlines number j and crosslines
    // number i, both from the bounds and not from 0.
    std::size_t t = 0;
    for (std::int64_t i = 2; i < 4; ++i) {
        for (std::int64_t jj = 5; jj < 8; ++jj, ++t) {
            SCOPED_TRACE(t);
            const auto& got = traces[t];
            EXPECT_EQ(got["il"], jj);
            EXPECT_EQ(got["xl"], i);
            // 6e6 needs 7 digits: two decimals fit 32 bits.
            EXPECT_EQ(got["scalar"], -100);
            // A trace's position is its samples', the centre of its cell.
            EXPECT_EQ(got["cdpx"].get<double>(), std::round((580000.25 + 25.0 * (i + 0.5)) * 100));
            EXPECT_EQ(got["cdpy"].get<double>(), std::round((6000000 + 12.5 * (jj + 0.5)) * 100));
            const bool dead = i == 3 && jj == 5;
            EXPECT_EQ(j["traces"][t]["id"], dead ? 2 : 1);
            for (std::size_t k = 0; k < 4; ++k) {
                const auto& v = values[(i - 2) + 2 * ((jj - 5) + 3 * k)];
                // A column without any value becomes a dead trace of zeros, while a gap in a live
                // trace becomes NaN. Comparing bits is needed because NaN is not equal to itself.
                const float want = dead ? 0.0f : v ? *v : std::numeric_limits<float>::quiet_NaN();
                EXPECT_EQ(got["bits"][k].get<std::uint32_t>(), std::bit_cast<std::uint32_t>(want)) << k;
            }
        }
    }
}

TEST(SegyCube, Int64AndFloat64ByteForByte) {
    tev_testing::TempDir dir;
    // One column in i, two in j and three samples: cell j + 2 * k, so trace 0 holds values 0, 2
    // and 4 and trace 1 holds 1, 3 and 5.
    const tev_geometry::GridBound b{{0, 0, 0}, {1, 2, 3}};
    // The largest 64-bit integer has no exact double, so a detour through floating point would
    // change its bytes.
    const std::vector<std::int64_t> ints = {std::numeric_limits<std::int64_t>::min(), 1, -1, 0,
                                            std::numeric_limits<std::int64_t>::max(), 42};
    std::vector<std::optional<std::int64_t>> iv(ints.begin(), ints.end());
    ASSERT_TRUE(write(dir.path(), cube("ints", tg::column<PropertyType::Integer>("v", iv), b, {-5, -7, 0}, false)));
    auto j = read_back(dir.path() / "ints.sgy");
    EXPECT_EQ(j["format"], 9);
    EXPECT_EQ(j["traces"][0]["hex"], be_hex(std::vector<std::int64_t>{ints[0], ints[2], ints[4]}));
    EXPECT_EQ(j["traces"][1]["hex"], be_hex(std::vector<std::int64_t>{ints[1], ints[3], ints[5]}));
    // A live trace of a cube that is not temporal carries 25, where the temporal cube above
    // carries 1.
    EXPECT_EQ(j["traces"][0]["id"], 25);
    // Trace (0, 1) at its samples, the centre of its cells, at four decimals.
    EXPECT_EQ(j["traces"][1]["x"], (-5 + 0.5 * 25) * 10000);
    // Stored as 75000 and 117500, for the position (7.5, 11.75).
    EXPECT_EQ(j["traces"][1]["y"], (-7 + 1.5 * 12.5) * 10000);

    // -1e300 is beyond the range of a float and a third fills the whole mantissa of a double, so
    // narrowing on the way would show in trace 1.
    const std::vector<double> ds = {0.1, -1e300, 5e-324, 2.5, -0.0, 1.0 / 3};
    std::vector<std::optional<double>> dv(ds.begin(), ds.end());
    ASSERT_TRUE(write(dir.path(), cube("doubles", tg::column<PropertyType::Float64>("v", dv), b, {0, 0, 0}, false)));
    j = read_back(dir.path() / "doubles.sgy");
    EXPECT_EQ(j["format"], 6);
    EXPECT_EQ(j["traces"][1]["hex"], be_hex(std::vector<double>{ds[1], ds[3], ds[5]}));
}

// FNV-1a over a file's bytes.
std::uint64_t digest(const fs::path& file) {
    // The digests pinned below hold only for this start value and multiplier, and for xor before
    // multiply. The product wraps at 64 bits, which is well defined for unsigned numbers.
    std::uint64_t h = 1469598103934665603ULL;
    std::FILE* f = std::fopen(file.c_str(), "rb");
    // An int, so that a byte 0xFF stays distinct from EOF.
    int c = 0;
    while ((c = std::fgetc(f)) != EOF) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    std::fclose(f);
    return h;
}

// The bytes of fixed cubes (lower bounds not 0, NaN and missing cells, a
// dead column, a row of 70 crosslines so that groups of neighbouring
// columns end inside a line) stay what they were when they were first
// written, whatever way the writer gathers its traces.
TEST(SegyCube, FixedCubesKeepTheirBytes) {
    // 70 x 6 x 9 cells, 3780 in all. The lower bound of j is negative, and cell numbers in the
    // lambdas count from the lower corner, not from the bounds.
    const tev_geometry::GridBound b{{3, -2, 1}, {73, 4, 10}};
    const std::uint64_t ni = 70, nj = 6, nk = 9;
    auto value = [&](std::uint64_t c) { return static_cast<double>(c % 977) * 0.25 - 50.0; };
    // Cells 367, 787 and so on, one for each of the nine levels.
    auto dead = [&](std::uint64_t c) { return c % (ni * nj) == 5 * ni + 17; };  // column (17, 5)
    std::vector<std::optional<float>> f32;
    std::vector<std::optional<double>> f64;
    std::vector<std::optional<std::int64_t>> i64;
    for (std::uint64_t c = 0; c < ni * nj * nk; ++c) {
        const bool gone = dead(c) || c % 31 == 7;
        f32.push_back(gone ? std::nullopt : std::optional<float>(static_cast<float>(value(c))));
        // NaN is a value that is present, unlike a missing cell, and is tested first. None of the
        // nine cells of the dead column is 1 modulo 53, so that column stays missing throughout.
        f64.push_back(c % 53 == 1 ? std::optional<double>(std::numeric_limits<double>::quiet_NaN())
                      : gone      ? std::nullopt
                                  : std::optional<double>(value(c)));
        // Only the dead column is missing here, because an Int64 trace with some of its values
        // missing is refused.
        i64.push_back(dead(c) ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(c) - 1000));
    }
    struct Row {
        const char* name;
        tev_geometry::Property p;
        std::uint64_t digest;
    };
    const Row rows[] = {
        {"f32", tg::column<PropertyType::Float32>("v", f32), 7965126898163266281ULL},
        {"f64", tg::column<PropertyType::Float64>("v", f64), 3013813162822000754ULL},
        {"i64", tg::column<PropertyType::Integer>("v", i64), 2954266096669474018ULL},
    };
    // A digest tells that bytes changed, not where; the tests that read fields back help to find
    // the place. The property is copied out of the const row, and the row's name becomes the
    // cube's.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tev_testing::TempDir dir;
        auto written = write(dir.path(), cube(row.name, row.p, b, {1000.5, 2000.25, -10}, true));
        ASSERT_TRUE(written.has_value()) << written.error().full();
        EXPECT_EQ(digest(dir.path() / written->written_files().at(0)), row.digest);
    }
}

TEST(SegyLine, TracesInSegmentOrder) {
    tev_testing::TempDir dir;
    // Segments (2,1), (0,1) chain into 0-1-2; vertex 3 is used by (3, 3);
    // vertex 1 has no values; vertex 2's trace is shorter.
    using L = std::vector<double>;
    // One list of samples for each vertex, of lengths that differ: 3, none, 1 and 3. The binary
    // header has to state the longest, and the traces cannot be declared of fixed length.
    auto p = tg::column<PropertyType::VecFloat64>("trace", {L{1, 2, 3}, std::nullopt, L{7}, L{8, 9, 10}});
    auto m = tg::meta("line a", {std::move(p)}, false);
    m.attributes.emplace_back(tev_geometry::ObjectAttributeKey::segy({tev_geometry::SegyAttributeKind::SampleInterval, 0}),
                              2.5);
    // The segment from 3 to itself is how a vertex without neighbours gets into the line, and so
    // gets a trace.
    auto line = tev_geometry::LineMesh::from_parts(m, {{10.5, 20, -1}, {11, 21, -2}, {12, 22, -3}, {13, 23, -4}},
                                                   {{{2, 1}}, {{0, 1}}, {{3, 3}}});
    auto written = write(dir.path(), BufferedGeometry::make<GeometryKind::Segy2D>(std::move(line)));
    ASSERT_TRUE(written.has_value()) << written.error().full();
    ASSERT_EQ(written->written_files().size(), 1u);
    const auto j = read_back(dir.path() / written->written_files()[0]);
    EXPECT_EQ(j["fixed"], 0);
    EXPECT_EQ(j["no_samples"], 3);
    EXPECT_EQ(j["interval"], 3);  // 2.5 m rounded; exact below
    EXPECT_EQ(j["interval_exact"], 2.5);
    EXPECT_EQ(j["rest"], 0);
    std::vector<std::uint64_t> written_vertices;
    for (const auto& t : j["traces"]) written_vertices.push_back(t["x"].get<std::int64_t>());
    const auto& tr = j["traces"];
    ASSERT_EQ(tr.size(), 4u);
    // The run starts where connect_line_segments puts it; each of the
    // vertices 0..2 appears once, then 3.
    std::multiset<std::int64_t> xs(written_vertices.begin(), written_vertices.end());
    EXPECT_EQ(xs, (std::multiset<std::int64_t>{105000, 110000, 120000, 130000}));
    for (const auto& t : tr) {
        const auto x = t["x"].get<std::int64_t>();
        // Coordinates are stored times 10000: 10.5 becomes 105000, and the z of -3 at vertex 2
        // becomes -30000.
        EXPECT_EQ(t["coord_scalar"], -10000);
        if (x == 110000) {
            EXPECT_EQ(t["id"], 2);
            EXPECT_EQ(t["n"], 3);
            // A vertex without values has no length of its own and gets zeros for the longest
            // trace's three samples, whereas the short trace at vertex 2 keeps its single sample
            // unpadded.
            EXPECT_EQ(t["hex"], be_hex(L{0, 0, 0}));
        }
        if (x == 120000) {
            EXPECT_EQ(t["hex"], be_hex(L{7}));
            EXPECT_EQ(t["datum"], -30000);
        }
    }
    for (std::size_t t = 0; t < tr.size(); ++t) {
        // Trace numbers start at 1 and run on across the gap between the two runs of vertices.
        EXPECT_EQ(tr[t]["seq"], t + 1);
        if (tr[t]["x"] == 130000) {
            EXPECT_EQ(tr[t]["hex"], be_hex(L{8, 9, 10}));
        }
    }
}

// Each case pairs a geometry with the full text of its error, and the directory must be empty
// afterwards. Trace numbers in the messages count from 1.
TEST(SegyWriterRefusals, NothingIsLeft) {
    struct Case {
        const char* what;
        BufferedGeometry geometry;
        std::string error;
    };
    // A single column of two samples, so a cube refused for a trace is refused at trace 1.
    const tev_geometry::GridBound b{{0, 0, 0}, {1, 1, 2}};
    std::vector<Case> cases;
    // The format has no integer that means missing. Floats have NaN for this, and a column missing
    // as a whole is written as a dead trace, so just the mixed integer trace has to be refused.
    cases.push_back({"partly missing Int64",
                     cube("c", tg::column<PropertyType::Integer>("v", {1, std::nullopt}), b, {0, 0, 0}, false),
                     "SEG-Y cannot hold the missing values of Int64 property v (trace 1)"});
    // Even with the coarsest scalar of 10000 a 32-bit field ends near 2.1e13, below this origin.
    cases.push_back({"coordinates beyond 32 bits",
                     cube("far", tg::column<PropertyType::Float32>("v", {1, 2}), b, {3e13, 0, 0}, false),
                     "Coordinates of far do not fit SEG-Y's 32-bit fields"});
    cases.push_back({"no property", cube("none", tev_geometry::Property{}, b, {0, 0, 0}, false),
                     "Cannot write SEGY: Only float 8 byte, float 4 byte and integer properties are supported."});
    // cube() puts a property in, so it is taken out again afterwards, and the error given with the
    // case is replaced by the one for an empty list. Both lines act on the last case and must
    // directly follow its push_back.
    cases.back().geometry.metadata().properties.clear();
    cases.back().error = "Cannot write SEGY: Voxet with name none has no properties.";
    cases.push_back({"a plain voxet", tg::leaf<GeometryKind::Voxet>("plain"),
                     "SEGY writer can write segy2d and segy3d. Geometry (plain, a Voxet) is neither."});
    // A position that is not a number names the geometry and the trace.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The message gives the position of the first sample at its cell's centre: half of 12.5 is
    // 6.25 and half of -4 is -2, while x has turned into NaN.
    cases.push_back({"a NaN origin", cube("adrift", tg::column<PropertyType::Float32>("v", {1, 2}), b, {nan, 0, 0}, false),
                     "Cannot write SEG-Y trace 1 of adrift: its position (nan, 6.25, -2) is not a number"});
    using L = std::vector<double>;
    // The NaN sits at the middle vertex of the chain 0-1-2, which is trace 2 from whichever end
    // the run starts.
    auto line = tev_geometry::LineMesh::from_parts(
        tg::meta("line b", {tg::column<PropertyType::VecFloat64>("trace", {L{1}, L{2}, L{3}})}, false),
        {{0, 0, 0}, {1, nan, 0}, {2, 0, 0}}, {{{0, 1}}, {{1, 2}}});
    line.metadata.attributes.emplace_back(
        tev_geometry::ObjectAttributeKey::segy({tev_geometry::SegyAttributeKind::SampleInterval, 0}), 2.5);
    cases.push_back({"a NaN vertex", BufferedGeometry::make<GeometryKind::Segy2D>(std::move(line)),
                     "Cannot write SEG-Y trace 2 of line b: its position (1, nan, 0) is not a number"});
    // Not const, as each geometry is moved into the writer.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_testing::TempDir dir;
        auto got = write(dir.path(), std::move(c.geometry));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().full(), c.error);
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

TEST(SegyTextHeader, NamesAndLongSrs) {
    struct Case {
        std::string name;
        std::string shown;
    };
    // The second name has two letters of two bytes each, and the header shows one question mark
    // for each letter, not for each byte. Quotes and braces must come through as they are, and an
    // empty name still gives a file.
    const Case cases[] = {{"with blanks", "with blanks"}, {"gr\xC3\xBC\xC3\x9F", "gr??"}, {"a\"b;c{}<&>", "a\"b;c{}<&>"},
                          {"", ""}};
    for (const auto& c : cases) {
        tev_testing::TempDir dir;
        auto written = write(dir.path(), cube(c.name, tg::column<PropertyType::Float32>("v", {1, 2}),
                                              {{0, 0, 0}, {1, 1, 2}}, {0, 0, 0}, false));
        ASSERT_TRUE(written.has_value()) << written.error().full();
        ASSERT_EQ(written->written_files().size(), 1u);
        const auto j = read_back(dir.path() / written->written_files()[0]);
        const std::string text = j["text"];
        // Each card is 80 characters: the label takes 27 and the name is padded with blanks to the
        // other 53, which makes this the whole second card.
        EXPECT_EQ(text.substr(80, 80), fmt::format("C 2 Geometry name:         {:<53}", c.shown)) << c.name;
    }
    // An SRS text past the cards is cut with "...", the header stays 3200 bytes.
    SegyHeaderInfo info;
    info.name = "n";
    info.srs_text = std::string(5000, 'w');
    brell_segy_in::BinHeader bin;
    const auto text = build_text_header(info, writer_settings(), bin);
    ASSERT_EQ(text.size(), 3200u);
    // The long SRS text fills the cards through 22, its three dots ending exactly at character
    // 1760. The geometry name moves from card 2 to card 23, and card 40 keeps its place at 39 *
    // 80.
    EXPECT_EQ(text.substr(22 * 80 - 7, 7), "wwww...");
    EXPECT_EQ(text.substr(22 * 80, 27), "C23 Geometry name:         ");
    EXPECT_EQ(text.substr(39 * 80, 43), "C40 Written by Brellworks TEV3 SEGY writer.");
}

TEST(SegyOriginalText, CopiedFirstEvenWhenRefused) {
    tev_testing::TempDir dir;
    auto g = cube("cube", tev_geometry::Property{}, {{0, 0, 0}, {1, 1, 1}}, {0, 0, 0}, false);
    // Without properties the cube is refused, yet the text file asked for by the flag is already
    // written by then and stays. This is the exception to the empty directory that the refusals
    // above expect.
    g.metadata().properties.clear();
    auto got = write(dir.path(), std::move(g), {"", true});
    ASSERT_FALSE(got.has_value());
    std::FILE* f = std::fopen((dir.path() / "cube_original_text_header.txt").c_str(), "r");
    // Stops the test here, since reading from a null file would crash it.
    ASSERT_NE(f, nullptr);
    char buffer[64] = {};
    const auto n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    // The cube carries no original text, so the file holds this sentence instead. The buffer is
    // longer than the sentence, so extra text after it would be read too and fail the comparison.
    EXPECT_EQ(std::string(buffer, n), "Original text header not found.");
}

} // namespace
