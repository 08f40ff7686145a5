// The SEG-Y writer's files read back through the SEG-Y readers in place:
// cubes (a lower corner away from 0, a top below 0, a dead column, a missing
// sample, rotated axes, every sample format) and lines, under names with
// blanks, non-ASCII letters and quotes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tev_geometry/grids.hpp"
#include "tev_parsers/segy/parser.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/segy.hpp"

namespace {

namespace fs = std::filesystem;
namespace tg = tev_testing::geometry;
namespace segy = tev_parsers::segy;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::PropertyType;
using tev_writers::file_writer::FileWriter;

// Writes g into dir and reads back the one file the writer reports, by the name it reports, since
// that name may differ from the geometry's. Each failure comes back as an error value, so the
// calling test can assert on it and print the reason. kind and z must suit the geometry, as
// nothing here derives them from it.
tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> write_and_read(const fs::path& dir, BufferedGeometry g,
                                                                             segy::SegyReaderKind kind,
                                                                             segy::ZAxisType z) {
    auto written =
        tev_testing::run(tev_writers::segy::write_file({"epsg:25832", false}, FileWriter(dir), std::move(g)));
    if (!written) return std::unexpected(written.error());
    if (written->written_files().size() != 1) return tev_helper::fail("not one file written");
    segy::ExtendedSegySettings s;
    s.z_axis_type = z;
    segy::SegyParser reader(kind, s);
    const std::string name = written->written_files()[0].string();
    tev_parsers::MemorySink sink;
    auto got = tev_testing::run(reader.parse(dir, name, sink));
    // The geometry is named as the file the writer chose.
    if (got && got->metadata.name != name) return tev_helper::failf("read as {}, not {}", got->metadata.name, name);
    return got;
}

// A cube of more than 65536 traces (the binary header's count then 0), of
// a crossline count that is no multiple of the writer's gather, with
// missing cells and dead columns: every value comes back where it was.
TEST(SegyRoundTrip, LargeCubeComesBackValueByValue) {
    tev_testing::TempDir dir;
    // 331 by 200 makes 66200 traces, past the 16-bit count. A crossline of 200 * 3 floats takes
    // 2400 bytes, so the writer gathers the full 16 at a time, and the last block holds 331 - 320
    // = 11.
    const std::int64_t ni = 331, nj = 200, nk = 3;
    const tev_geometry::GridBound bounds{{-7, 11, 0}, {-7 + ni, 11 + nj, nk}};
    const tev_geometry::GridOrientation orientation{{12.5, 0, 0}, {0, 25, 0}, {0, 0, -4}};
    const auto cells = static_cast<std::size_t>(ni * nj * nk);
    // c % ni is the i index, so i = 40 is empty at each j and level, which makes 200 dead traces.
    // The other rule scatters single gaps: one level is 66200 cells, 73 more than a multiple of
    // 89, so it hits at most one of the three samples of a trace.
    auto present = [&](std::size_t c) { return c % 89 != 5 && (c % static_cast<std::size_t>(ni)) != 40; };
    std::vector<std::optional<float>> v(cells);
    for (std::size_t c = 0; c < cells; ++c) {
        // Multiples of 0.5 from -7 to 2492.5 are exact in a float, so the values can be compared
        // with ==.
        if (present(c)) v[c] = static_cast<float>(c % 5000) * 0.5F - 7.0F;
    }
    auto m = tg::meta("large", {tg::column<PropertyType::Float32>("amp", v)}, true);
    m.origin = tev_geometry::Point{400000, 5000000, 0};
    auto g = BufferedGeometry::make<GeometryKind::Segy3D>(
        tev_geometry::BufferedVoxet{m, bounds, orientation, std::nullopt, std::nullopt});
    auto got = write_and_read(dir.path(), std::move(g), segy::SegyReaderKind::Grid, segy::ZAxisType::Temporal);
    ASSERT_TRUE(got.has_value()) << got.error().full();
    const auto* cube = got->parts.at(0).get_if<GeometryKind::Segy3D>();
    ASSERT_NE(cube, nullptr);
    EXPECT_EQ(cube->bounds, bounds);
    const auto& col = std::get<tev_geometry::CachedPropertyContainer<float>>(cube->metadata.properties.at(0).data());
    ASSERT_EQ(col.get().len(), cells);
    std::size_t differing = 0;
    // A missing cell equals nothing but a missing cell, so a gap read as 0 or NaN counts as a
    // difference. Counting gives one failure in place of up to 198600.
    for (std::size_t c = 0; c < cells; ++c) differing += col.get().get(c) == v[c] ? 0 : 1;
    EXPECT_EQ(differing, 0U);
}

TEST(SegyRoundTrip, CubesComeBackInPlace) {
    struct Case {
        std::string name;
        PropertyType type;
        bool temporal;
    };
    const std::vector<Case> cases = {
        {"cube a", PropertyType::Float32, true},
        {"w\xC3\xBC" "rfel", PropertyType::Float64, false},
        {"it's \"q\"", PropertyType::Integer, true},
    };
    // 3 x 4 columns of 6 levels from (2, 5, 3); column (3, 6) has no value,
    // one sample is missing (not for integers, which cannot miss).
    const tev_geometry::GridBound bounds{{2, 5, 3}, {5, 9, 9}};
    // Each horizontal axis changes both x and y, and by different amounts, so swapped or mirrored
    // axes would move the samples.
    const tev_geometry::GridOrientation orientation{{20, 10, 0}, {-5, 12.5, 0}, {0, 0, -4}};
    // The fraction in x makes the writer scale its coordinates to keep it. In z, the first sample
    // written is half a step and three levels below the corner: -100 - 2 - 12 = -114, stored as a
    // delay of 114.
    const tev_geometry::Point origin{580000.25, 6000000, -100};
    constexpr std::size_t kValues = 3 * 4 * 6;
    auto missing = [](std::size_t c, PropertyType t) {
        // Undoes the column order, i fastest and then j, for 3 by 4 columns. The results are
        // offsets from the lower corner, so (1, 1) is column (3, 6).
        const std::size_t i = c % 3, j = (c / 3) % 4;
        if (t == PropertyType::Integer) return false;
        return (i == 1 && j == 1) || c == 40;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir;
        // Floats for every case, because the column read back is taken as float whatever type was
        // written.
        std::vector<std::optional<float>> want(kValues);
        tev_geometry::Property column;
        if (c.type == PropertyType::Float32) {
            std::vector<std::optional<float>> v(kValues);
            for (std::size_t k = 0; k < kValues; ++k) v[k] = missing(k, c.type) ? std::nullopt : std::optional<float>(0.1F * k - 3);
            want = v;
            column = tg::column<PropertyType::Float32>("amp", v);
        } else if (c.type == PropertyType::Float64) {
            std::vector<std::optional<double>> v(kValues);
            for (std::size_t k = 0; k < kValues; ++k) {
                if (missing(k, c.type)) continue;
                // The steps of 1e-9 are finer than a float can tell apart near 1/3, where
                // neighbours are about 3e-8 apart. The expected value is thus the double rounded
                // once to the nearest float.
                v[k] = 1.0 / 3.0 + static_cast<double>(k) * 1e-9;
                want[k] = static_cast<float>(*v[k]);
            }
            column = tg::column<PropertyType::Float64>("amp", v);
        } else {
            std::vector<std::optional<std::int64_t>> v(kValues);
            for (std::size_t k = 0; k < kValues; ++k) {
                // Above 2^40 the values need more than 32 bits, so a narrowed integer would show.
                // Floats there are 131072 apart, so all 72 expected values round to 2^40 itself.
                v[k] = (std::int64_t{1} << 40) + static_cast<std::int64_t>(k) * 3;
                want[k] = static_cast<float>(*v[k]);
            }
            column = tg::column<PropertyType::Integer>("amp", v);
        }
        auto m = tg::meta(c.name, {std::move(column)}, c.temporal);
        m.origin = origin;
        auto g = BufferedGeometry::make<GeometryKind::Segy3D>(
            tev_geometry::BufferedVoxet{m, bounds, orientation, std::nullopt, std::nullopt});
        auto got = write_and_read(dir.path(), std::move(g), segy::SegyReaderKind::Grid,
                                  c.temporal ? segy::ZAxisType::Temporal : segy::ZAxisType::Spatial);
        ASSERT_TRUE(got.has_value()) << got.error().full();
        const auto* v = got->parts.at(0).get_if<GeometryKind::Segy3D>();
        ASSERT_NE(v, nullptr);
        // The level index is not kept: levels 3 to 9 come back as 0 to 6, and the origin read has
        // to make up for the shift. The i and j bounds survive through the inline and crossline
        // numbers.
        EXPECT_EQ(v->bounds.lower, (tev_geometry::IndexPoint{2, 5, 0}));
        EXPECT_EQ(v->bounds.upper, (tev_geometry::IndexPoint{5, 9, 6}));
        // Level m read is level m + 3 written, at the same place.
        for (std::int64_t k = 0; k < 6; ++k) {
            for (std::int64_t j = 5; j < 9; ++j) {
                for (std::int64_t i = 2; i < 5; ++i) {
                    // Compares places and not origins, as the two grids count levels from
                    // different starts. x and y get the wider tolerance because the file holds
                    // them as scaled and rounded numbers.
                    const auto a = tev_geometry::sample_position(v->metadata.origin, v->orientation, {i, j, k});
                    const auto b = tev_geometry::sample_position(origin, orientation, {i, j, k + 3});
                    ASSERT_NEAR(a.x, b.x, 1e-3) << i << " " << j << " " << k;
                    ASSERT_NEAR(a.y, b.y, 1e-3) << i << " " << j << " " << k;
                    ASSERT_NEAR(a.z, b.z, 1e-6) << i << " " << j << " " << k;
                }
            }
        }
        const auto& col = std::get<tev_geometry::CachedPropertyContainer<float>>(v->metadata.properties.at(0).data());
        ASSERT_EQ(col.get().len(), kValues);
        for (std::size_t k = 0; k < kValues; ++k) EXPECT_EQ(col.get().get(k), want[k]) << k;
    }
}

TEST(SegyRoundTrip, LinesComeBackInPlace) {
    for (const bool temporal : {false, true}) {
        SCOPED_TRACE(temporal);
        tev_testing::TempDir dir;
        using L = std::vector<float>;
        // The second point has no list. It is written as a dead trace of zeros and has to come
        // back as a missing list, not as three zeros.
        auto p = tg::column<PropertyType::VecFloat32>("trace", {L{1, 2, 3}, std::nullopt, L{7, 8, 9}, L{-1, 0.5F, 4}});
        auto m = tg::meta("line \"north\" 1", {std::move(p)}, temporal);
        // For a time axis 2.5 becomes 2500 in the 16-bit interval. For a depth axis that field
        // would round it to 3, and bin_header's exact interval is what holds 2.5.
        m.attributes.emplace_back(
            tev_geometry::ObjectAttributeKey::segy({tev_geometry::SegyAttributeKind::SampleInterval, 0}), 2.5);
        // The half in the first x calls for a coordinate scale, and each point differs in x, y and
        // z, so a swapped pair would be noticed.
        const std::vector<tev_geometry::Point> points = {{10.5, 20, -1}, {11, 21, -2}, {12, 22, -3}, {13, 23, -4}};
        auto line = tev_geometry::LineMesh::from_parts(m, points, {{{0, 1}}, {{1, 2}}, {{2, 3}}});
        auto got = write_and_read(dir.path(), BufferedGeometry::make<GeometryKind::Segy2D>(std::move(line)),
                                  segy::SegyReaderKind::Line,
                                  temporal ? segy::ZAxisType::Temporal : segy::ZAxisType::Spatial);
        ASSERT_TRUE(got.has_value()) << got.error().full();
        const auto* back = got->parts.at(0).get_if<GeometryKind::Segy2D>();
        ASSERT_NE(back, nullptr);
        // Has to stop the test on a wrong count, as the loop below indexes four points.
        ASSERT_EQ(back->points.size(), 4U);
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_NEAR(back->points[k].x, points[k].x, 1e-9);
            EXPECT_NEAR(back->points[k].y, points[k].y, 1e-9);
            // A time axis reads z from the uphole time, which the writer
            // leaves at 0.
            EXPECT_NEAR(back->points[k].z, temporal ? 0.0 : points[k].z, 1e-9);
        }
        // Traces carry no segments, so the line read back joins neighbours in trace order. The
        // input is such a chain, which is why it can return unchanged.
        EXPECT_EQ(std::vector<tev_geometry::LineSegment>(back->primitives.begin(), back->primitives.end()),
                  (std::vector<tev_geometry::LineSegment>{{{0, 1}}, {{1, 2}}, {{2, 3}}}));
        const auto& lists = std::get<tev_geometry::CachedPropertyContainer<std::vector<float>>>(
            back->metadata.properties.at(0).data());
        EXPECT_EQ(*lists.get().get(0), (L{1, 2, 3}));
        EXPECT_EQ(lists.get().get(1), nullptr);
        EXPECT_EQ(*lists.get().get(3), (L{-1, 0.5F, 4}));
        const auto& si = tev_geometry::attribute_lookup(
            got->metadata.attributes,
            tev_geometry::ObjectAttributeKey::segy({tev_geometry::SegyAttributeKind::SampleInterval, 0}));
        // Exact equality holds for both axis kinds, since 2.5 and 2500 are exact in a double.
        EXPECT_EQ(std::get<double>(si), 2.5);
    }
}

} // namespace
