/*
 * Tests the composite profile reader from sub-readers to finished collection. One test writes a
 * profile through the GOCAD writers and reads it back; another feeds position line files and a
 * sub-feature the reader must refuse; the last places parts held in memory, so that points,
 * segments and values can be checked exactly. They all go through read_profile, which builds the
 * setup, registers the sub-readers and runs the parser. In the results the sub-features come
 * first, in the order registered, and the position line last.
 */
#include "tev_parsers/profile_parser/parser.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometry/attributes.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/gocad/gocad.hpp"
#include "tev_writers/profile/profile_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace pp = tev_parsers::profile_parser;
namespace pw = tev_writers::profile;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::LineSegment;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::ObjectAttributeValue;
using tev_geometry::Point;
using tev_geometry::PropertyType;
using tev_testing::run;
using tev_testing::TempDir;
using tev_testing::geometry::column;
using Kind = pp::ProfileGating::Kind;

// Joins n points with n - 1 segments, each to its successor. The bound is written as i + 1 < size
// because size - 1 would wrap around for an empty list.
BufferedGeometry polyline(std::string name, std::vector<Point> points, tev_geometry::PropertyList props = {}) {
    std::vector<LineSegment> segments;
    for (std::uint64_t i = 0; i + 1 < points.size(); ++i) segments.push_back({{i, i + 1}});
    return BufferedGeometry::make<GeometryKind::MultiLine>(tev_geometry::LineMesh::from_parts(
        tev_testing::geometry::meta(std::move(name), std::move(props)), std::move(points), std::move(segments)));
}

// Takes the geometry by value and hands it back, so it can wrap a freshly made part. It appends
// without looking for an existing kind, so it is meant for parts that have none yet.
BufferedGeometry tagged(BufferedGeometry g, std::string kind) {
    g.metadata().attributes.emplace_back(ObjectAttributeKey::Kind::SubfeatureKind, std::move(kind));
    return g;
}

// A reader that hands out one collection made in memory, whatever the
// file: for placements whose input no file format here can carry (values
// per line element).
class HeldReader final : public tev_parsers::Parser<tev_parsers::MemorySink> {
public:
    explicit HeldReader(std::vector<BufferedGeometry> parts) : parts_(std::move(parts)) {}
    asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> parse(
        fs::path, std::string, tev_parsers::MemorySink) const override {
        // parse is const and copies the held parts, so the reader can be asked more than once and
        // gives the same collection each time. Directory and file name are ignored.
        co_return tev_geometry::ReadableSubdividedGeometry{tev_testing::geometry::meta("held"), parts_};
    }

private:
    std::vector<BufferedGeometry> parts_;
};

// Each listed property is declared as a Float64 column, matching the type of the columns these
// tests write.
tev_parsers::BoxedParser<tev_parsers::MemorySink> gocad_reader(std::vector<std::string> properties = {}) {
    tev_parsers::gocad::GocadReadOptions o;
    for (auto& p : properties) o.declarations.push_back({p, "", tev_parsers::ParserPropertyType::Float64});
    return std::make_unique<const tev_parsers::gocad::GocadParser>(std::move(o));
}

// Writes the geometries as GOCAD files into `dir`; answers the file names.
std::vector<std::string> write_gocad(const fs::path& dir, std::vector<BufferedGeometry> geometries) {
    auto writer = tev_writers::gocad::make_writer(false, false);
    tev_writers::file_writer::FileWriter files(dir);
    for (auto& g : geometries) {
        // Closing the previous file at the start of each round gives every geometry a file of its
        // own, which callers rely on when they index the returned names. In the first round there
        // is nothing to close yet.
        if (!files.close_files()) ADD_FAILURE();
        auto done = run(writer.write_boxed(std::move(files), std::move(g)));
        EXPECT_TRUE(done.has_value()) << done.error().full();
        // The writer consumed the FileWriter and returned it with the result, so it has to be
        // moved back before the next round or the final close.
        files = std::move(*done);
    }
    EXPECT_TRUE(files.close_files().has_value());
    std::vector<std::string> out;
    for (const auto& f : files.written_files()) out.push_back(f.string());
    return out;
}

// One sub-feature input: the kind its parts are labelled with, the file, the reader for it, and
// whether its coordinates are paper or real-world ones. It owns its reader, so a list of these is
// moved rather than copied.
struct Sub {
    std::string kind;
    std::string file;
    tev_parsers::BoxedParser<tev_parsers::MemorySink> reader;
    pp::ProfileCoordinateSpace space = pp::ProfileCoordinateSpace::Paper2d;
};

tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> read_profile(
    const fs::path& dir, const std::string& line_file, tev_parsers::BoxedParser<tev_parsers::MemorySink> line_reader,
    std::vector<Sub> subs, pp::CompositeProfileOptions options) {
    // The setup must be complete before the parser is made, as it is shared with the parser from
    // then on. The sub-readers are registered in the order given, and that order is the order of
    // their parts in the result.
    auto setup = std::make_shared<pp::CompositeProfileSetup>();
    setup->options = std::move(options);
    setup->position_line_reader = std::move(line_reader);
    for (auto& s : subs) {
        pp::register_sub_reader(setup->subfeature_readers, std::move(s.reader), s.kind, s.file, s.space);
    }
    pp::CompositeProfileParser parser(setup);
    return run(parser.parse(dir, line_file, tev_parsers::MemorySink{}));
}

std::string kind_of(const BufferedGeometry& g) {
    const auto* text = std::get_if<std::string>(&g.attribute(ObjectAttributeKey::Kind::SubfeatureKind));
    // A missing kind, or one that is not text, becomes a visible placeholder, so a failed
    // comparison prints something readable and nothing is dereferenced.
    return text ? *text : std::string("<none>");
}

void expect_close(const Point& got, const Point& want, const char* what) {
    // Relative for large values and absolute below 1: a wanted 1000 allows 1e-6, a wanted 0.5
    // allows 1e-9, and a depth of 1e12 allows 1000. The last shows that huge depths are checked
    // only to about nine digits.
    const auto near = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b)); };
    EXPECT_TRUE(near(got.x, want.x) && near(got.y, want.y) && near(got.z, want.z))
        << what << ": got (" << got.x << ", " << got.y << ", " << got.z << ") want (" << want.x << ", " << want.y
        << ", " << want.z << ")";
}

// A profile written in paper coordinates through the GOCAD writers reads
// back through the composite reader, with GOCAD sub-readers, into the
// original points (plus the bend vertices a line across the bend gains),
// each value following its point.
TEST(CompositeProfileReader, PaperProfileWrittenAsGocadReadsBack) {
    // In plan the line is 100 + 50 = 150 long with its bend at station 100; its own heights do not
    // count. The fault points lie at stations 0, 50, 125 and 150 and the horizon points at 20, 110
    // and 140, so both parts reach past the bend.
    const std::vector<Point> line{{1000, 2000, 12}, {1100, 2000, 0}, {1100, 2050, -7}};
    const std::vector<Point> fault{{1000, 2000, -1e6}, {1050, 2000, 3.25}, {1100, 2025, 1e12}, {1100, 2050, -0.5}};
    // Values of very different size and sign, all distinct within the column, so a swapped or
    // shifted value cannot pass unnoticed.
    const std::vector<std::optional<double>> fault_values{-1e300, 0.1, 7e15, -2.5};
    const std::vector<Point> horizon{{1020, 2000, -40}, {1100, 2010, -60}, {1100, 2040, -61}};
    const std::vector<std::optional<double>> horizon_values{1.5, -3e200, 9};

    std::vector<BufferedGeometry> parts;
    // The position line goes in first and its file is the first one written, yet on reading it
    // comes back as the last part.
    parts.push_back(tagged(polyline("Ortslinie", line), "Position Line"));
    parts.push_back(tagged(tev_testing::geometry::point_set(
                               "Störung 1", fault, {column<PropertyType::Float64>("v", fault_values)}),
                           "Fault"));
    parts.push_back(tagged(polyline("Horizont", horizon, {column<PropertyType::Float64>("v", horizon_values)}),
                           "Horizon"));
    auto state = std::make_shared<pw::ProfileWriter>(tev_writers::gocad::make_writer(false, false), std::nullopt);
    // Both kinds are written in paper coordinates, which is also the default space of Sub, so the
    // reader undoes the same mapping the writer applied.
    for (const char* k : {"Fault", "Horizon"}) {
        state->register_writer(
            k, std::make_unique<tev_writers::SingleWriterAdapter>(tev_writers::gocad::make_writer(false, false), true),
            pw::CoordinateSpace::Paper2d);
    }
    TempDir dir;
    tev_writers::file_writer::FileWriter files(dir.path());
    BufferedGeometry whole = tev_testing::geometry::collection(GeometryKind::Profile, "Profil Ä", std::move(parts));
    auto written = run(pw::write_file(state, std::move(files), std::move(whole)));
    ASSERT_TRUE(written.has_value()) << written.error().full();
    ASSERT_TRUE(written->close_files().has_value());
    const auto& names = written->written_files();
    // The checks below depend on this order, as the names are handed to the line reader and the
    // two sub-readers by position.
    ASSERT_EQ(names.size(), 3u);  // position line, the fault, the horizon

    std::vector<Sub> subs;
    subs.push_back({"Fault", names[1].string(), gocad_reader({"v"})});
    subs.push_back({"Horizon", names[2].string(), gocad_reader({"v"})});
    auto read = read_profile(dir.path(), names[0].string(), gocad_reader(), std::move(subs),
                             pp::composite_profile_defaults("Profil Ä"));
    ASSERT_TRUE(read.has_value()) << read.error().full();
    EXPECT_EQ(read->metadata.name, "Profil Ä");
    ASSERT_EQ(read->parts.size(), 3u);

    const auto& f = *read->parts[0].get_if<GeometryKind::PointSet>();
    EXPECT_EQ(kind_of(read->parts[0]), "Fault");
    ASSERT_EQ(f.points.size(), fault.size());
    // A point set gains no vertices, so points and values match the input one for one, even for
    // the point beyond the bend.
    for (std::size_t i = 0; i < fault.size(); ++i) expect_close(f.points[i], fault[i], "fault point");
    ASSERT_EQ(f.metadata.properties.size(), 1u);
    EXPECT_EQ(tev_testing::geometry::column_values(f.metadata.properties[0]), fault_values);

    const auto& h = *read->parts[1].get_if<GeometryKind::MultiLine>();
    EXPECT_EQ(kind_of(read->parts[1]), "Horizon");
    // The piece from station 20 to station 110 crosses the bend at 100,
    // where the line gains a vertex with its depth interpolated by station.
    const std::vector<Point> want{horizon[0], {1100, 2000, -40 + (100.0 - 20) / (110 - 20) * (-60 + 40)}, horizon[1],
                                  horizon[2]};
    ASSERT_EQ(h.points.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) expect_close(h.points[i], want[i], "horizon point");
    EXPECT_EQ(h.primitives.size(), 3u);
    // Three input values become four: the vertex added at the bend takes the value of the point
    // where its piece starts, so 1.5 appears twice and is not blended with -3e200. The depth of
    // that vertex, by contrast, is interpolated: -40 - 20 * 80/90, about -57.78.
    EXPECT_EQ(tev_testing::geometry::column_values(h.metadata.properties[0]),
              (std::vector<std::optional<double>>{1.5, 1.5, -3e200, 9}));

    const auto& pl = *read->parts[2].get_if<GeometryKind::MultiLine>();
    EXPECT_EQ(kind_of(read->parts[2]), "Position Line");
    ASSERT_EQ(pl.points.size(), line.size());
    for (std::size_t i = 0; i < line.size(); ++i) expect_close(pl.points[i], line[i], "line point");
}

// Each bad input has to end in its own error text rather than in a partial profile. The first
// three fail on the position line, without any sub-feature; the last uses a good line, so that the
// refused part is what is left to fail.
TEST(CompositeProfileReader, PositionLineFilesThatCannotCarryAProfile) {
    TempDir dir;
    const auto files = write_gocad(
        dir.path(), [] {
            std::vector<BufferedGeometry> g;
            g.push_back(polyline("line", {{0, 0, 0}, {10, 0, 0}}));
            g.push_back(tev_testing::geometry::point_set("points", {{0, 0, 0}}));
            // The segments 0-1 and 2-3 share no vertex, so they cannot be walked as one line even
            // though all four points lie on the same axis.
            g.push_back(tev_testing::geometry::lines("apart", {{0, 0, 0}, {1, 0, 0}, {5, 0, 0}, {6, 0, 0}},
                                                     {{{0, 1}}, {{2, 3}}}));
            g.push_back(tev_testing::geometry::tin("tin", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}));
            return g;
        }());
    ASSERT_EQ(files.size(), 4u);
    const struct {
        const char* what;
        std::string line_file;
        std::uint64_t index;
        std::string sub_file;
        std::string want;
    } cases[] = {
        {"index past the parts", files[0], 2, "", "Did not receive 2 geometries in the position line file"},
        {"a point set", files[1], 0, "", "Expected a line as position line geometry"},
        {"two separate lines", files[2], 0, "", "Expect a single continuous position line"},
        {"a TIN among the sub-features", files[0], 0, files[3], "Got a unsupported geometry kind for profile subfeatures"},
    };
    for (const auto& c : cases) {
        auto options = pp::composite_profile_defaults("P");
        // Counted from zero: index 2 in a file with one geometry is past the end, and the message
        // repeats the index as given.
        options.position_line_idx = c.index;
        std::vector<Sub> subs;
        if (!c.sub_file.empty()) subs.push_back({"Fault", c.sub_file, gocad_reader()});
        auto read = read_profile(dir.path(), c.line_file, gocad_reader(), std::move(subs), options);
        ASSERT_FALSE(read.has_value()) << c.what;
        EXPECT_EQ(read.error().full(), c.want) << c.what;
    }
    // Without sub-features the collection is the position line alone.
    auto alone = read_profile(dir.path(), files[0], gocad_reader(), {}, pp::composite_profile_defaults("P"));
    // Uses the default options, including the default position line index, and shows that an empty
    // list of sub-readers is valid input.
    ASSERT_TRUE(alone.has_value()) << alone.error().full();
    ASSERT_EQ(alone->parts.size(), 1u);
    EXPECT_EQ(kind_of(alone->parts[0]), "Position Line");
}

// Placements of parts made in memory on the line (0,0)-(10,0)-(10,10).
TEST(CompositeProfileReader, PlacementsCarryTheirValues) {
    // Builds a column with one value per line element instead of one per point. Its length
    // therefore has to match the number of segments of the part it is added to.
    const auto cells = [](std::vector<std::optional<double>> values) {
        auto p = column<PropertyType::Float64>("c", std::move(values));
        p.alignment = tev_geometry::MeshPropertyAlignment::Primitive;
        return p;
    };
    // One placement: the gating, the factor on depths, the coordinate space and the part, then the
    // expected outcome. A non-empty error means the whole read must fail and the other
    // expectations are ignored.
    struct Case {
        const char* what;
        pp::ProfileGating gating;
        double exaggeration;
        pp::ProfileCoordinateSpace space;
        BufferedGeometry part;
        std::vector<Point> want_points;
        std::vector<LineSegment> want_segments;
        std::vector<std::optional<double>> want_values;
        std::string error;
    };
    using S = pp::ProfileCoordinateSpace;
    std::vector<Case> cases;
    // In paper space x is the station, y the depth, and the third coordinate is ignored: (10, 2,
    // 9) goes to the bend at (10, 0), and the exaggeration of 2 turns depth 2 into 4.
    cases.push_back({"stations 0, L/2 and L", {Kind::AbsoluteScale, 0}, 2, S::Paper2d,
                     tev_testing::geometry::point_set("p", {{0, 1, 9}, {10, 2, 9}, {20, 3, 9}},
                                                      {column<PropertyType::Float64>("v", {1, 2, 3})}),
                     {{0, 0, 2}, {10, 0, 4}, {10, 10, 6}}, {}, {1, 2, 3}, ""});
    // The largest station, 40, is twice the length of 20, so all stations of the part are
    // multiplied by 0.5: 20 lands on the bend and 40 on the end of the line. Depths are not scaled
    // along with them.
    cases.push_back({"largest station twice the length halves them", {Kind::AbsoluteScale, 0}, 1, S::Paper2d,
                     tev_testing::geometry::point_set("p", {{20, 1, 0}, {40, 2, 0}}), {{10, 0, 1}, {10, 10, 2}}, {},
                     {}, ""});
    cases.push_back({"beyond the margin", {Kind::ScaleWithMargin, 0.05}, 1, S::Paper2d,
                     tev_testing::geometry::point_set("p", {{40, 1, 0}}), {}, {}, {},
                     "Point outside of tolerated line length (Max len = 21, point length = 40)"});
    // Station 25 lies past the length of 20 and is dropped without an error. Its value 2 has to go
    // with it, otherwise the point at station 15 would end up with 2 instead of 3.
    cases.push_back({"cut off points lose their values", {Kind::Cutoff, 0}, 1, S::Paper2d,
                     tev_testing::geometry::point_set("p", {{5, 1, 0}, {25, 2, 0}, {15, 3, 0}},
                                                      {column<PropertyType::Float64>("v", {1, 2, 3})}),
                     {{5, 0, 1}, {10, 5, 3}}, {}, {1, 3}, ""});
    // Scaling only brings down stations that are too large. A negative one passes the gate and
    // then fails the window lookup, with the same wording for a point set as for a line.
    cases.push_back({"a negative station", {Kind::AbsoluteScale, 0}, 1, S::Paper2d,
                     tev_testing::geometry::point_set("p", {{-1, 1, 0}}), {}, {}, {},
                     "Start of profile line outside of position line."});
    // The single element from station 5 to 15 is split in two at the bend, and each half takes the
    // value 7 of the element it came from.
    cases.push_back({"a line across the bend gains its vertex; the element value follows", {Kind::AbsoluteScale, 0},
                     1, S::Paper2d,
                     [&] {
                         auto g = polyline("l", {{5, 0, 0}, {15, 10, 0}});
                         g.metadata().properties.push_back(cells({7}));
                         return g;
                     }(),
                     {{5, 0, 0}, {10, 0, 5}, {10, 5, 10}}, {{{0, 1}}, {{1, 2}}}, {7, 7}, ""});
    // Two pieces are placed one after the other, and the end of the first is the start of the
    // second. That vertex is stored once, giving three points rather than four and keeping the
    // values aligned.
    cases.push_back({"three points share the middle one", {Kind::AbsoluteScale, 0}, 1, S::Paper2d,
                     polyline("l", {{2, 0, 0}, {4, 1, 0}, {6, 2, 0}}, {column<PropertyType::Float64>("v", {1, 2, 3})}),
                     {{2, 0, 0}, {4, 0, 1}, {6, 0, 2}}, {{{0, 1}}, {{1, 2}}}, {1, 2, 3}, ""});
    // The second of two equal points adds neither a vertex nor a segment, and its value 2
    // disappears while the first value 1 stays. In real-world space the points already lie in
    // plan, so going from (0,0) to (10,5) adds no vertex at the bend, unlike in paper space.
    cases.push_back({"repeated plan points are pushed once", {Kind::Cutoff, 0}, 1, S::RealWorld3d,
                     polyline("l", {{0, 0, 1}, {0, 0, 1}, {10, 5, 2}}, {column<PropertyType::Float64>("v", {1, 2, 3})}),
                     {{0, 0, 1}, {10, 5, 2}}, {{{0, 1}}}, {1, 3}, ""});
    // The segments form two chains, 0-1-2 and 3-4-5. No segment may be made up between points 2
    // and 3, and the four element values have to keep their order across the gap.
    cases.push_back({"two lines in plan", {Kind::Cutoff, 0}, 1, S::RealWorld3d,
                     [&] {
                         auto g = tev_testing::geometry::lines(
                             "l", {{0, 0, 0}, {2, 0, 0}, {4, 0, 0}, {10, 2, 1}, {10, 4, 1}, {10, 6, 1}},
                             {{{0, 1}}, {{1, 2}}, {{3, 4}}, {{4, 5}}});
                         g.metadata().properties.push_back(cells({1, 2, 3, 4}));
                         return g;
                     }(),
                     {{0, 0, 0}, {2, 0, 0}, {4, 0, 0}, {10, 2, 1}, {10, 4, 1}, {10, 6, 1}},
                     {{{0, 1}}, {{1, 2}}, {{3, 4}}, {{4, 5}}}, {1, 2, 3, 4}, ""});
    // A point that no element uses is not placed, but the part itself still appears in the result,
    // empty, unlike the empty point set added in the loop below.
    cases.push_back({"points without elements", {Kind::AbsoluteScale, 0}, 1, S::Paper2d,
                     tev_testing::geometry::lines("l", {{1, 1, 1}}, {}), {}, {}, {}, ""});
    for (auto& c : cases) {
        // An empty list of expected values means the column is not checked, not that there must be
        // none.
        const bool has_values = !c.want_values.empty();
        std::vector<BufferedGeometry> held;
        held.push_back(std::move(c.part));
        held.push_back(tev_testing::geometry::point_set("empty", {}));  // skipped
        std::vector<Sub> subs;
        subs.push_back({"Fault", "held", std::make_unique<const HeldReader>(std::move(held)), c.space});
        std::vector<BufferedGeometry> line;
        line.push_back(polyline("line", {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}}));
        auto options = pp::composite_profile_defaults("P");
        options.gating = c.gating;
        options.exaggeration = c.exaggeration;
        // The directory does not have to exist, because both readers hand out parts from memory
        // and ignore the path.
        auto read = read_profile("/nonexistent", "line", std::make_unique<const HeldReader>(std::move(line)),
                                 std::move(subs), options);
        if (!c.error.empty()) {
            ASSERT_FALSE(read.has_value()) << c.what;
            EXPECT_EQ(read.error().full(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error().full();
        // One placed part and the position line. A third part would mean that the empty point set
        // had been let through.
        ASSERT_EQ(read->parts.size(), 2u) << c.what;
        const auto& part = read->parts[0];
        EXPECT_EQ(kind_of(part), "Fault") << c.what;
        std::vector<Point> points;
        std::vector<LineSegment> segments;
        if (const auto* ps = part.get_if<GeometryKind::PointSet>()) {
            points = ps->points;
        } else {
            const auto* mesh = part.get_if<GeometryKind::MultiLine>();
            points.assign(mesh->points.begin(), mesh->points.end());
            segments.assign(mesh->primitives.begin(), mesh->primitives.end());
        }
        // Compared exactly, without a tolerance: the inputs are small whole numbers and the one
        // scale factor that applies is 0.5, so no rounding is expected.
        EXPECT_EQ(points, c.want_points) << c.what;
        EXPECT_EQ(segments, c.want_segments) << c.what;
        if (has_values) {
            EXPECT_EQ(tev_testing::geometry::column_values(part.properties()[0]), c.want_values) << c.what;
        }
        EXPECT_EQ(kind_of(read->parts[1]), "Position Line") << c.what;
    }
}

} // namespace
