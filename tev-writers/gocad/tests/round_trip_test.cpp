// Written by the GOCAD writer, read back by the GOCAD reader with the
// source's own property types declared: every value, bound, axis, flag,
// split node and face comes back bit for bit.

#include <bit>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "round_trip_support.hpp"
#include "tev_parsers/gocad/header.hpp"
#include "tev_parsers/gocad/records.hpp"
#include "tev_parsers/gocad/s_grid.hpp"
#include "tev_parsers/gocad/voxet.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/gocad/gocad.hpp"

namespace round_trip_test {
namespace {

namespace fs = std::filesystem;
using namespace tev_testing::geometry;
using gocad_round_trip::declarations;
using tev_testing::run;
namespace gocad = tev_writers::gocad;
using tev_geometry::BufferedGeometry;
using tev_geometry::CommonData;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::Property;
using tev_geometry::PropertyList;
using tev_geometry::PropertyType;
using tev_parsers::CrossParseProperty;
using tev_testing::TempDir;
using tev_writers::file_writer::FileWriter;

// Runs the write to its end and closes every file, so the bytes are on disk before the caller
// reads them. The asserts return from this helper only: after a failed write the test goes on and
// fails again at its read.
void write_one(const fs::path& dir, BufferedGeometry g) {
    auto files = run(gocad::make_writer(false, false).write_boxed(FileWriter(dir), std::move(g)));
    ASSERT_TRUE(files) << files.error().full();
    // Closing is checked apart from the write, since it can fail after a write that succeeded.
    ASSERT_TRUE(files->close_files());
}

// Reads a voxet or an elevation grid in the reader's own steps: the first line gives the kind, the
// records after it give the header, and the header leads to the data files in dir. With declare
// false the list of types is empty, and the reader has to take them from the property headers.
tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> read_regular(const fs::path& dir, const std::string& file,
                                                                          const PropertyList& source,
                                                                          bool declare = true) {
    // The text stays in a named local because the parsers below are handed views into it.
    const std::string text = tev_testing::read_file(dir / file);
    // The first line goes to its parser with its newline, hence nl + 1. In a text without a
    // newline nl is npos, and nl + 1 wraps to 0: the first line is then empty and the rest is the
    // whole text.
    const std::size_t nl = text.find('\n');
    auto first = tev_parsers::gocad::parse_gocad_line(std::string_view(text).substr(0, nl + 1));
    if (!first.matched()) return std::unexpected(tev_parsers::gocad::from_parse_failure(first.failure));
    tev_parsers::gocad::RecordBatch records;
    auto driven = tev_parsers::gocad::parse_leading_records(std::string_view(text).substr(nl + 1), records);
    if (!driven.ok) return std::unexpected(tev_parsers::gocad::from_parse_failure(driven.failure));
    // The kind comes from the first line and not from the records, so that line has to be parsed
    // before this call.
    auto header = tev_parsers::gocad::grid_header(std::span(records.begin(), records.end()), first.value.kind,
                                                  std::nullopt);
    if (!header) return std::unexpected(std::move(header.error()));
    // The sink is declared outside the coroutine that fills it, and run returns before it goes out
    // of scope.
    tev_parsers::gocad::MemoryGridSink sink;
    return run(in_memory(tev_parsers::gocad::read_regular_grid(
        std::move(*header), declare ? declarations(source) : std::vector<CrossParseProperty>{}, dir, sink)));
}

// Turns both directions into points, so that axes are held to the same comparison as origins and
// nodes.
void expect_same_vec(const tev_geometry::Vec3& a, const tev_geometry::Vec3& b) {
    expect_same_point({a.u, a.v, a.w}, {b.u, b.v, b.w});
}

// Flags of one byte per sample: an element size of 1 goes with a bit length of 8, and the two have
// to change together if wider flags are tried.
tev_geometry::RegionFlags region_flags(std::vector<tev_geometry::Region> regions, std::vector<std::uint8_t> bytes) {
    tev_geometry::RegionFlags r;
    r.flag_esize = 1;
    r.flag_bit_length = 8;
    r.regions = std::move(regions);
    r.flag_data = tev_geometry::SharedBytes(std::move(bytes));
    return r;
}

// Covers what a voxet carries besides its values: bounds that don't start at zero, a tilted axis,
// region flags, two columns with the same name and a column that belongs to the cells.
TEST(GocadRoundTrip, Voxet) {
    // 2^40 doesn't fit 32 bits, so a column narrowed on the way would show. It is below 2^53, so a
    // double still holds it exactly.
    const std::int64_t big = std::int64_t{1} << 40;
    CommonData m;
    m.name = "block model";
    // The first two coordinates have no exact binary form. They come back unchanged only if the
    // text in the file has enough digits to name the same double.
    m.origin = {612345.678901, 7345678.123457, -1234.5};
    // Each column has eight rows, one per sample. The missing rows sit beside awkward real values:
    // -9999, a negative zero, and 5e-324, the smallest positive double. The two "dup" columns
    // differ in every row, so reading one of them twice would show.
    m.properties = {column<PropertyType::Integer>("facies", {big, -9999, std::nullopt, 3, 0, -big, 7, 8}),
                    column<PropertyType::Float64>("poro", {0.1, std::nullopt, 1.0 / 3, -1e300, 5e-324, -0.0, 2, 3}),
                    column<PropertyType::Float32>("dup", {0.5F, 1.5F, std::nullopt, 2.5F, 1, 2, 3, 4}),
                    column<PropertyType::Float32>("dup", {-1.0F, -2.0F, -3.0F, -4.0F, 5, 6, 7, std::nullopt}),
                    column<PropertyType::Float64>("cellwise", {1, 2, 3, 4, 5, 6, 7, std::nullopt})};
    // A cell column holds one value per sample too, and stays on the cells.
    m.properties.back().alignment = tev_geometry::MeshPropertyAlignment::Primitive;
    // The upper bound is exclusive: 5 - 3, 2 - 0 and 1 - (-1) give 2 x 2 x 2 = 8 samples, which is
    // also the number of rows and of flag bytes. With lower bounds of 3 and -1, a reader that kept
    // the counts but started at zero would fail.
    const tev_geometry::BufferedVoxet source{m, {{3, 0, -1}, {5, 2, 1}},
                                             {{10, 0.5, 0}, {0, 20, 0}, {0, 0, 5}},
                                             region_flags({{"Upper zone", 0}, {"lower", 1}}, {1, 0, 2, 0, 1, 1, 0, 3}),
                                             std::nullopt};
    TempDir dir;
    write_one(dir.path(), BufferedGeometry::make<GeometryKind::Voxet>(source));
    // The output file's name is the object's name made safe for a file name.
    std::string file;
    // The directory holds the output of one write, so the extension is enough to find the main
    // file, whatever became of the space in "block model".
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().extension() == ".vo") file = e.path().filename().string();
    auto got = read_regular(dir.path(), file, source.metadata.properties);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->metadata.name, "block model");
    ASSERT_EQ(got->parts.size(), 1U);
    const auto* v = got->parts[0].get_if<GeometryKind::Voxet>();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->bounds, source.bounds);
    expect_same_vec(v->orientation.u_direction, source.orientation.u_direction);
    expect_same_vec(v->orientation.v_direction, source.orientation.v_direction);
    expect_same_vec(v->orientation.w_direction, source.orientation.w_direction);
    // The result has metadata of its own around its parts, and both levels must give the origin.
    expect_same_point(v->metadata.origin, source.metadata.origin);
    expect_same_point(got->metadata.origin, source.metadata.origin);
    expect_same_columns(v->metadata.properties, source.metadata.properties);
    // Columns are matched by position, since the name "dup" wouldn't tell two of them apart.
    for (std::size_t k = 0; k < source.metadata.properties.size(); ++k) {
        EXPECT_EQ(v->metadata.properties[k].alignment, source.metadata.properties[k].alignment) << k;
    }
    ASSERT_TRUE(v->region_flags);
    EXPECT_EQ(v->region_flags->regions, source.region_flags->regions);
    EXPECT_EQ(v->region_flags->flag_data.get(), source.region_flags->flag_data.get());
}

// An elevation grid uses the voxet type with a height per sample. Three W directions times two
// kinds of vertical axis give six round trips, the zero direction among them, which must come back
// as zero and not as some default.
TEST(GocadRoundTrip, GSurfWithWUpDownAndFlat) {
    for (const double w : {1.0, -1.0, 0.0}) {
        for (const bool time : {false, true}) {
            SCOPED_TRACE(fmt::format("W z {} time {}", w, time));
            tev_geometry::ElevationValues heights;
            for (const double h : {12.5, -3.25, 612345.678901, 0.0}) heights.push(h);
            // Row 4 has no height but has an amplitude, and row 5 has a height but no amplitude. A
            // reader that let one missing entry blank the other would fail.
            heights.push(std::nullopt);
            heights.push(-0.5);
            CommonData m;
            m.name = "surface";
            m.origin = {612345.5, 7345678.25, 0};
            m.temporal_z_axis = time;
            m.properties = {column<PropertyType::Float64>("amp", {1, 2, 3, 4, 5, std::nullopt})};
            // Bounds of 3 x 2 x 1 ask for six heights and six amplitudes.
            const tev_geometry::BufferedVoxet source{m, {{0, 0, 0}, {3, 2, 1}}, {{2, 0, 0}, {0, 3, 0}, {0, 0, w}},
                                                     std::nullopt, heights};
            // A new directory for each pass, as every pass writes the same "surface.gs".
            TempDir dir;
            write_one(dir.path(), BufferedGeometry::make<GeometryKind::ElevationGrid>(source));
            auto got = read_regular(dir.path(), "surface.gs", source.metadata.properties);
            ASSERT_TRUE(got) << got.error().full();
            ASSERT_EQ(got->parts.size(), 1U);
            const auto* v = got->parts[0].get_if<GeometryKind::ElevationGrid>();
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->bounds, source.bounds);
            expect_same_vec(v->orientation.w_direction, source.orientation.w_direction);
            ASSERT_TRUE(v->elevation);
            ASSERT_EQ(v->elevation->size(), heights.size());
            for (std::size_t i = 0; i < heights.size(); ++i) {
                // Presence is settled first, and the assert stops the test on a mismatch.
                // Otherwise the comparison below could dereference an empty optional.
                ASSERT_EQ(v->elevation->get(i).has_value(), heights.get(i).has_value()) << i;
                if (heights.get(i)) {
                    // Comparing bits is stricter than comparing doubles: 0.0 == -0.0 holds, yet
                    // their bits differ, and row 3 is a plain 0.0.
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(*v->elevation->get(i)),
                              std::bit_cast<std::uint64_t>(*heights.get(i)))
                        << i << ": " << *v->elevation->get(i);
                }
            }
            expect_same_columns(v->metadata.properties, source.metadata.properties);
        }
    }
}

TEST(GocadRoundTrip, SGrid) {
    for (const bool time : {false, true}) {
        SCOPED_TRACE(time ? "time" : "height");
        std::vector<Point> points;
        // Nodes run with i fastest, then j, then k, so a node's index is i + 3 * (j + 2 * k). The
        // last one, i = 2, j = 1, k = 1, is 2 + 3 * 3 = 11.
        for (int k = 0; k < 2; ++k) {
            for (int j = 0; j < 2; ++j) {
                for (int i = 0; i < 3; ++i) {
                    points.push_back({612345.678901 + i * 0.1, 7345678.123457 + j * 0.3, k == 0 ? 0.0 : -1000.123});
                }
            }
        }
        tev_geometry::BufferedSplitNodes splits;
        // The split nodes go in with vertex 11 before vertex 4, out of index order, and are
        // compared by position below, so a sort on the way would show.
        splits.push({11, {612345.9, 7345678.5, -999.75}, {true, false, false, true, false, false, false, true}});
        splits.push({4, {1, 2, 3}, {false, true, false, false, false, false, false, false}});
        std::vector<tev_geometry::BufferedSplitFace> faces;
        using D = tev_geometry::SplitFaceDirection;
        // Builds one split face from pairs. Indices and orientations are parallel lists, so both
        // are pushed in the same step and entry n of one belongs to entry n of the other.
        auto face = [](bool sided, std::string name, std::vector<std::pair<std::uint64_t, D>> cells) {
            auto f = tev_geometry::BufferedSplitFace::with_capacity(sided, std::move(name), cells.size());
            for (auto [c, d] : cells) {
                f.cell_indices.push(c);
                f.cell_orientations.push(d);
            }
            return f;
        };
        // 3 x 2 x 2 nodes make 2 x 1 x 1 cells, so 0 and 1 are the only valid cell indices.
        // "sided" has five entries and "plain" seven, and between them all six directions occur.
        faces.push_back(face(true, "sided", {{0, D::UMinus}, {1, D::VPlus}, {0, D::WMinus}, {1, D::UPlus}, {0, D::VMinus}}));
        faces.push_back(face(false, "plain", {{1, D::UMinus}, {0, D::WMinus}, {1, D::VMinus}, {0, D::WPlus}, {1, D::UPlus},
                                              {0, D::VPlus}, {1, D::WMinus}}));
        CommonData m;
        m.name = "sg";
        m.temporal_z_axis = time;
        m.properties = {
            column<PropertyType::Integer>("zone", {1, 2, std::nullopt, std::int64_t{1} << 40, 5, -9999, 7, 8, 9, 10, 11, 12}),
            column<PropertyType::Float64>("perm", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, std::nullopt})};
        // create gives a Result, so bad sizes in the fixture are reported here and not later as a
        // writer's error.
        auto source = tev_geometry::BufferedSGrid::create(m, {{0, 0, 0}, {3, 2, 2}}, points, std::nullopt, true,
                                                          splits, faces, tev_geometry::GridPropertyAlignment::Point);
        ASSERT_TRUE(source) << source.error().full();
        // One flag per node, twelve in all. Multiplying by 0x01010101 repeats n in all four bytes:
        // n = 5 gives 0x05050505. The bytes copied out are then the same on a little-endian and a
        // big-endian machine.
        for (std::uint32_t n = 0; n < 12; ++n) {
            const std::uint32_t word = n * 0x01010101U;
            std::uint8_t bytes[4];
            std::memcpy(bytes, &word, 4);
            ASSERT_TRUE(source->push_node_flag(bytes));
        }
        TempDir dir;
        write_one(dir.path(), BufferedGeometry::make<GeometryKind::SGrid>(*source));
        tev_parsers::gocad::SGridRequest request{dir.path(), "sg.sg", std::nullopt, std::nullopt,
                                                 declarations(source->metadata.properties), std::nullopt};
        tev_parsers::gocad::MemoryGridSink sink;
        auto got = run(in_memory(tev_parsers::gocad::read_sgrid(request, sink)));
        ASSERT_TRUE(got) << got.error().full();
        ASSERT_EQ(got->parts.size(), 1U);
        const auto* s = got->parts[0].get_if<GeometryKind::SGrid>();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->bounds, source->bounds);
        EXPECT_EQ(s->metadata.temporal_z_axis, time);
        ASSERT_EQ(s->points.size(), points.size());
        for (std::size_t i = 0; i < points.size(); ++i) expect_same_point(s->points[i], points[i]);
        ASSERT_TRUE(s->flags);
        EXPECT_EQ(s->flags->flag_data.get(), source->flags->flag_data.get());
        ASSERT_EQ(s->split_nodes.vec.size(), 2U);
        // Split nodes are compared entry by entry with the source's list, so their order counts as
        // well as their content.
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(s->split_nodes.vec[i].vertex_index, source->split_nodes.vec[i].vertex_index);
            EXPECT_EQ(s->split_nodes.vec[i].shifted_cells, source->split_nodes.vec[i].shifted_cells);
            expect_same_point(s->split_nodes.vec[i].destination, source->split_nodes.vec[i].destination);
        }
        ASSERT_EQ(s->split_faces.size(), 2U);
        // Faces are looked up by name, so the order of the two in the file is free. Inside a face
        // the order of the cells does matter, as whole lists are compared.
        for (const auto& want : source->split_faces) {
            const auto* f = [&]() -> const tev_geometry::BufferedSplitFace* {
                for (const auto& g : s->split_faces)
                    if (g.name == want.name) return &g;
                return nullptr;
            }();
            // An assert, since the lines below dereference the pointer. The name in the message
            // tells which face is lost.
            ASSERT_NE(f, nullptr) << want.name;
            EXPECT_EQ(f->sided, want.sided) << want.name;
            EXPECT_EQ(f->cell_indices.get(), want.cell_indices.get()) << want.name;
            EXPECT_EQ(f->cell_orientations.get(), want.cell_orientations.get()) << want.name;
        }
        expect_same_columns(s->metadata.properties, source->metadata.properties);
    }
}

// The staged forms: every column type that a grid copy stages comes back
// with its type and every bit, whether the reader is told the types or
// takes them from the property headers; missing entries stay missing and
// values next to (or equal to the old) no-data values stay values. Before,
// Float32 / Bool / Timestamp columns were refused or widened, and a real
// -99999 (float) came back missing.
TEST(GocadRoundTrip, StagedColumnsComeBackBitExact) {
    using L = std::numeric_limits<double>;
    using F = std::numeric_limits<float>;
    // From 2^53 on a double can't hold every integer: 2^53 + 1 = 9007199254740993 would round to
    // 9007199254740992. An Integer column that passed through a double would fail on it.
    const std::int64_t two53 = std::int64_t{1} << 53;
    // Gives an optional, so that instants and std::nullopt can stand in the same list.
    auto ms = [](std::int64_t m) { return std::optional(tev_geometry::timestamp_from_millis(m)); };
    struct Case {
        std::string label;
        Property column;
    };
    // Eight rows each: a 2x2x2 node grid, or the cells of a 3x3x3 one.
    const std::vector<Case> cases = {
        {"Int64 extremes and the old no-data values",
         column<PropertyType::Integer>("i", {-two53 - 1, std::numeric_limits<std::int64_t>::min() + 1,
                                             std::numeric_limits<std::int64_t>::max(), two53 + 1, -9999, -99999,
                                             std::nullopt, 0})},
        {"Float64 next to its no-data value",
         column<PropertyType::Float64>("d", {std::nextafter(L::lowest(), 0.0), -99999.0, -9999.0, -0.0, std::nullopt,
                                             L::max(), L::denorm_min(), static_cast<double>(F::lowest())})},
        {"Float64 specials and 53-bit coordinates",
         column<PropertyType::Float64>("d2", {L::infinity(), -L::infinity(), L::quiet_NaN(), 5612345.678901234,
                                              std::nextafter(5.6e6, 6e6), std::nullopt, std::nullopt, 1e-310})},
        {"Float32 next to its no-data value",
         column<PropertyType::Float32>("f", {std::nextafter(F::lowest(), 0.0F), -99999.0F, -9999.0F, -0.0F,
                                             std::nullopt, 1.0F / 3, F::denorm_min(), F::max()})},
        {"Float32 specials",
         column<PropertyType::Float32>("f2", {F::infinity(), -F::infinity(), F::quiet_NaN(), 16777217.0F,
                                              std::nullopt, 0.1F, -1e-40F, 5.6e6F})},
        {"Bool", column<PropertyType::Bool>("b", {true, false, std::nullopt, true, false, false, true, std::nullopt})},
        {"Timestamp in milliseconds",
         column<PropertyType::Timestamp>("t", {ms(0), ms(-1), ms(1), ms(1'700'000'000'123), std::nullopt,
                                               ms(-62'135'596'800'000), ms(253'402'300'799'999), ms(-99999)})},
    };
    // All columns go into one grid, so each is also read next to columns of other widths. This
    // list is the expected value for every grid below as well, which is why the loops change only
    // their own copy in m.properties.
    PropertyList columns;
    for (const auto& c : cases) columns.push_back(c.column);

    struct Grid {
        std::string label;
        tev_geometry::GridPropertyAlignment alignment;
        std::int64_t n;  // nodes per axis
    };
    // The row count of eight ties n to the alignment: 2^3 nodes in the first grid, (3 - 1)^3 cells
    // in the second. A new n needs columns of another length.
    const Grid grids[] = {{"SGrid on nodes", tev_geometry::GridPropertyAlignment::Point, 2},
                          {"SGrid on cells", tev_geometry::GridPropertyAlignment::Cell, 3}};
    for (const auto& g : grids) {
        for (const bool declare : {true, false}) {
            SCOPED_TRACE(g.label + (declare ? ", types declared" : ", types from the headers"));
            std::vector<Point> points;
            // n^3 points, 8 or 27, with a different x and z each, so a swapped pair would show.
            // They lie on a line, as only their values matter here.
            for (std::int64_t i = 0; i < g.n * g.n * g.n; ++i) {
                points.push_back({5612345.678901234 + static_cast<double>(i), 7345678.5, -static_cast<double>(i)});
            }
            CommonData m;
            m.name = "staged";
            m.properties = columns;
            // The cell alignment has to be stated twice, on each column here and for the grid in
            // create below.
            if (g.alignment == tev_geometry::GridPropertyAlignment::Cell) {
                for (auto& p : m.properties) p.alignment = tev_geometry::MeshPropertyAlignment::Primitive;
            }
            auto source = tev_geometry::BufferedSGrid::create(m, {{0, 0, 0}, {g.n, g.n, g.n}}, points, std::nullopt,
                                                              false, {}, {}, g.alignment);
            ASSERT_TRUE(source) << source.error().full();
            TempDir dir;
            write_one(dir.path(), BufferedGeometry::make<GeometryKind::SGrid>(*source));
            // The header scan, which names the columns before an upload,
            // gives the source's types.
            auto scanned = tev_parsers::gocad::parse_gocad_headers(dir.path(), "staged.sg",
                                                                   tev_parsers::ReaderGeometryKind::Undefined);
            ASSERT_TRUE(scanned) << scanned.error().full();
            ASSERT_EQ(scanned->size(), 1U);
            ASSERT_EQ((*scanned)[0].properties.size(), columns.size());
            const auto declared = declarations(columns);
            for (std::size_t k = 0; k < columns.size(); ++k) {
                // The scan is told no types, so what it finds comes from the headers in both
                // passes of declare.
                EXPECT_EQ((*scanned)[0].properties[k].name, columns[k].name());
                EXPECT_EQ((*scanned)[0].properties[k].type, declared[k].property_type) << columns[k].name();
            }
            // Both forms of the request are held to the same columns below, so declaring the types
            // must change nothing in the result.
            tev_parsers::gocad::SGridRequest request{
                dir.path(), "staged.sg", std::nullopt, std::nullopt,
                declare ? declarations(columns) : std::vector<CrossParseProperty>{}, std::nullopt};
            tev_parsers::gocad::MemoryGridSink sink;
            auto got = run(in_memory(tev_parsers::gocad::read_sgrid(request, sink)));
            ASSERT_TRUE(got) << got.error().full();
            ASSERT_EQ(got->parts.size(), 1U);
            const auto* s = got->parts[0].get_if<GeometryKind::SGrid>();
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(s->points.size(), points.size());
            for (std::size_t i = 0; i < points.size(); ++i) expect_same_point(s->points[i], points[i]);
            expect_same_columns(s->metadata.properties, columns);
        }
    }
    // The voxet writes its properties through the same blocks.
    for (const bool declare : {true, false}) {
        SCOPED_TRACE(declare ? "Voxet, types declared" : "Voxet, types from the headers");
        CommonData m;
        m.name = "vox";
        m.properties = columns;
        // Two samples along each axis give the eight rows the columns need, and unit axes at a
        // zero origin keep the geometry out of the test.
        const tev_geometry::BufferedVoxet source{m, {{0, 0, 0}, {2, 2, 2}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                                                 std::nullopt, std::nullopt};
        TempDir dir;
        write_one(dir.path(), BufferedGeometry::make<GeometryKind::Voxet>(source));
        auto got = read_regular(dir.path(), "vox.vo", columns, declare);
        ASSERT_TRUE(got) << got.error().full();
        const auto* v = got->parts[0].get_if<GeometryKind::Voxet>();
        ASSERT_NE(v, nullptr);
        expect_same_columns(v->metadata.properties, columns);
    }
}

} // namespace
} // namespace round_trip_test
