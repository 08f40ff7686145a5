/*
 * Runs whole profiles through write_file and checks which files appear, in what order, under which
 * names, and with which error text a bad profile is refused. Most profiles are built around the
 * same L-shaped position line, 20 long with a bend at 10, so stations can be worked out by hand.
 * Where files on disk are the point, kinds go to gocad writers; where the converted geometry or
 * the sequence of calls matters, an in-memory writer records both.
 */
#include "tev_writers/profile/profile_writer.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometry/attributes.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/gocad/gocad.hpp"
#include "tev_writers/multigeometry.hpp"

namespace {

namespace fs = std::filesystem;
namespace pw = tev_writers::profile;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::LineSegment;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::Point;
using tev_testing::run;
using tev_testing::TempDir;
using tev_writers::file_writer::FileWriter;
using pw::CoordinateSpace;

// Without a value the geometry stays unclassified. The value may be of any attribute type, so a
// test can also give a kind that is not a string.
BufferedGeometry tagged(BufferedGeometry g, std::optional<tev_geometry::ObjectAttributeValue> kind) {
    if (kind) g.metadata().attributes.emplace_back(ObjectAttributeKey::Kind::SubfeatureKind, *kind);
    return g;
}

BufferedGeometry polyline(std::string name, std::vector<Point> points) {
    std::vector<LineSegment> segments;
    // Written as i + 1 < size, since size - 1 would wrap around for an empty list.
    for (std::uint64_t i = 0; i + 1 < points.size(); ++i) segments.push_back({{i, i + 1}});
    return tev_testing::geometry::lines(std::move(name), std::move(points), std::move(segments));
}

// The L-shaped position line (0,0)-(10,0)-(10,10).
BufferedGeometry position_line(double z = 0.0, std::string kind = "Position Line") {
    // Only the first vertex gets z; the other two stay at 0. A call with 5.0 therefore gives a
    // line with heights from 0 to 5 that is off zero at one end.
    return tagged(polyline("line", {{0, 0, z}, {10, 0, 0}, {10, 10, 0}}), std::string(std::move(kind)));
}

BufferedGeometry profile(std::string name, std::vector<BufferedGeometry> parts) {
    return tev_testing::geometry::collection(GeometryKind::Profile, std::move(name), std::move(parts));
}

// Keeps what it is given, in order, and records the calls: the in-memory
// end of a kind, where a test looks at the converted geometry itself.
struct Kept {
    std::vector<BufferedGeometry> geometries;
    std::vector<std::string> calls;
};
// Doesn't override accept_gdal_layer, so what it records is the path on which the kind is set and
// an archive begun before the first write.
class KeepingWriter final : public tev_writers::MultigeometryWriter {
public:
    explicit KeepingWriter(std::shared_ptr<Kept> kept) : kept_(std::move(kept)) {}
    [[nodiscard]] std::type_index type_id() const override { return typeid(KeepingWriter); }
    tev_helper::Result<void> set_geometry_kind(GeometryKind k) override {
        kept_->calls.push_back("kind " + std::string(tev_geometry::kind_name(k)));
        return {};
    }
    tev_helper::Result<FileWriter> begin_archive(FileWriter files, std::string_view name) override {
        kept_->calls.push_back("archive " + std::string(name));
        return files;
    }
    asio::awaitable<tev_helper::Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry g) override {
        kept_->calls.push_back("write " + g.metadata().name);
        kept_->geometries.push_back(std::move(g));
        co_return files;
    }
    asio::awaitable<tev_helper::Result<void>> finish(FileWriter&) override {
        kept_->calls.push_back("finish");
        co_return tev_helper::Result<void>{};
    }

private:
    // Shared with the test, because the writer itself is moved into the profile writer and is gone
    // by the time the test looks at the records.
    std::shared_ptr<Kept> kept_;
};

std::unique_ptr<tev_writers::MultigeometryWriter> gocad_kind() {
    return std::make_unique<tev_writers::SingleWriterAdapter>(tev_writers::gocad::make_writer(false, false), true);
}

// Registers every kind in Paper2d, so their geometries must lie on the position line. Without a
// line_kind the profile writer uses its default, which matches parts tagged "Position Line".
std::shared_ptr<pw::ProfileWriter> gocad_profile_writer(std::vector<std::string> kinds,
                                                        std::optional<std::string> line_kind = std::nullopt) {
    auto state = std::make_shared<pw::ProfileWriter>(tev_writers::gocad::make_writer(false, false), line_kind);
    for (auto& k : kinds) state->register_writer(k, gocad_kind(), CoordinateSpace::Paper2d);
    return state;
}

// Runs a write to its end, closes the files and returns their names. A set sorts them, so a test
// that cares about the order of writing has to read written_files itself.
tev_helper::Result<std::set<std::string>> write(std::shared_ptr<pw::ProfileWriter> state, BufferedGeometry g,
                                                const fs::path& dir) {
    FileWriter files(dir);
    auto done = run(pw::write_file(std::move(state), std::move(files), std::move(g)));
    if (!done) return std::unexpected(std::move(done.error()));
    if (auto closed = done->close_files(); !closed) return std::unexpected(std::move(closed.error()));
    std::set<std::string> out;
    for (const auto& f : done->written_files()) out.insert(f.string());
    return out;
}

// The blanks around the slash make it a word of its own, so "Fault / A" is joined as "Fault_/_A"
// before the slash turns into a third underscore. The blank in the prefix "Profile 7" stays, as do
// letters beyond ASCII in the name.
TEST(ProfileWriter, OutputNamesJoinWordsAndMarkTheSpace) {
    const struct {
        const char* prefix;
        const char* name;
        CoordinateSpace space;
        const char* want;
    } cases[] = {
        {"P-12", "Fault / A", CoordinateSpace::RealWorld3d, "P-12_Fault___A_3d"},
        {"Profile 7", "Position Line", CoordinateSpace::Paper2d, "Profile 7_Position_Line_2d"},
        {"P", "  two   words ", CoordinateSpace::Paper2d, "P_two_words_2d"},
        {"P", "Störung", CoordinateSpace::RealWorld3d, "P_Störung_3d"},
    };
    for (const auto& c : cases) EXPECT_EQ(pw::suffixed_path(c.prefix, c.name, c.space), c.want) << c.name;
}

TEST(ProfileWriter, RefusedProfilesNameTheirFault) {
    // The segments 0-1 and 2-3 share no vertex, so the gap from x = 1 to x = 5 splits the line in
    // two.
    auto two_pieces = tagged(tev_testing::geometry::lines("line", {{0, 0, 0}, {1, 0, 0}, {5, 0, 0}, {6, 0, 0}},
                                                          {{{0, 1}}, {{2, 3}}}),
                             std::string("Position Line"));
    // The tag sits on the collection and the line inside has none, as only the parts directly
    // below the profile are asked for their kind.
    auto wrapped_line = tagged(tev_testing::geometry::collection("wrapped", [] {
                                   std::vector<BufferedGeometry> p;
                                   p.push_back(polyline("only", {{0, 0, 0}, {10, 0, 0}}));
                                   return p;
                               }()),
                               std::string("Position Line"));
    struct Case {
        const char* what;
        BufferedGeometry geometry;
        std::string want;  // empty: accepted
    };
    std::vector<Case> cases;
    cases.push_back({"not a profile", polyline("l", {{0, 0, 0}, {1, 0, 0}}), "Unsupported geometry type"});
    cases.push_back({"part without kind",
                     profile("P", {position_line(), tev_testing::geometry::point_set("p", {{1, 0, 0}})}),
                     "Geological profile is missing line classification"});
    cases.push_back({"number as kind",
                     profile("P", {tagged(polyline("l", {{0, 0, 0}, {1, 0, 0}}), std::int64_t{3})}),
                     "Geological profile is missing line classification"});
    cases.push_back({"no position line",
                     profile("P", {tagged(tev_testing::geometry::point_set("p", {{1, 0, 0}}), std::string("Fault"))}),
                     "No position line found"});
    // Both parts fall into the same group, whose size of 2 is what gets refused.
    cases.push_back({"two position lines", profile("P", {position_line(), position_line()}),
                     "Found no position line or found more than one position line"});
    cases.push_back({"point set as position line",
                     profile("P", {tagged(tev_testing::geometry::point_set("p", {{1, 0, 0}}),
                                          std::string("Position Line"))}),
                     "Position line is no line"});
    cases.push_back({"disconnected position line", profile("P", {std::move(two_pieces)}),
                     "Position line isn't a single continuous linestring"});
    // This one fails late: the position line has already been handed to its writer when the lookup
    // for "Horizon" finds nothing.
    cases.push_back({"kind without writer",
                     profile("P", {position_line(), tagged(tev_testing::geometry::point_set("p", {{1, 0, 0}}),
                                                           std::string("Horizon"))}),
                     "Did not find a subfeature writer for Horizon"});
    cases.push_back({"collection of one line", profile("P", {std::move(wrapped_line)}), ""});
    for (auto& c : cases) {
        TempDir dir;
        // Only "Fault" has a writer. In the accepted case no part is of that kind, which shows
        // that an unused writer is no error.
        auto done = write(gocad_profile_writer({"Fault"}), std::move(c.geometry), dir.path());
        if (c.want.empty()) {
            // The message is put together only if the check fails, so error() is not asked of a
            // result that holds a value.
            EXPECT_TRUE(done.has_value()) << c.what << ": " << done.error().full();
            continue;
        }
        ASSERT_FALSE(done.has_value()) << c.what;
        EXPECT_EQ(done.error().full(), c.want) << c.what;
    }
}

TEST(ProfileWriter, KindsAreWrittenInByteOrderAndEachPartIsItsOwnFile) {
    TempDir dir;
    // "Unused" has a writer but no part and must leave no file behind. "fault" and "Fault" are
    // separate kinds, since kinds are compared byte by byte.
    auto state = gocad_profile_writer({"fault", "Horizon", "Fault", "Unused"});
    std::vector<BufferedGeometry> parts;
    parts.push_back(tagged(tev_testing::geometry::point_set("f1", {{1, 0, 4}}), std::string("fault")));
    parts.push_back(position_line());
    // Lies 3 beyond the bend, so its station is 13.
    parts.push_back(tagged(tev_testing::geometry::point_set("h1", {{10, 3, 2}}), std::string("Horizon")));
    parts.push_back(tagged(tev_testing::geometry::point_set("F1", {{2, 0, 1}}), std::string("Fault")));
    parts.push_back(tagged(tev_testing::geometry::point_set("F2", {{3, 0, 1}}), std::string("Fault")));
    // Calls write_file directly, not through write, because the order of the files is checked
    // here.
    FileWriter files(dir.path());
    BufferedGeometry whole = profile("P", std::move(parts));
    auto done = run(pw::write_file(state, std::move(files), std::move(whole)));
    ASSERT_TRUE(done.has_value()) << done.error().full();
    ASSERT_TRUE(done->close_files().has_value());
    std::vector<std::string> order;
    for (const auto& f : done->written_files()) order.push_back(f.string());
    // f1 beside F1 is numbered: one file where names are told apart
    // without their case.
    EXPECT_EQ(order, (std::vector<std::string>{"line.pl", "F1.vs", "F2.vs", "h1.vs", "f1_1.vs"}));
    // Stations replace x and y: F1 at 2 along the line, height 1.
    const std::string f1 = tev_testing::read_file(dir / "F1.vs");
    EXPECT_NE(f1.find("VRTX 0 2 1 0"), std::string::npos) << f1;

    // The state's writers went with the first write.
    TempDir again;
    // The position line's writer is not among those taken, so the second profile gets past its
    // line and fails only at its first kind.
    std::vector<BufferedGeometry> second;
    second.push_back(position_line());
    second.push_back(tagged(tev_testing::geometry::point_set("F3", {{1, 0, 0}}), std::string("Fault")));
    auto refused = write(state, profile("P", std::move(second)), again.path());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().full(), "Did not find a subfeature writer for Fault");
}

// Each case fixes where the heights of the posts come from: from the points converted before them,
// or, if there were none, from the position line itself.
TEST(ProfileWriter, PostsZeroLineAndPositionLineFollowTheHeights) {
    struct Case {
        const char* what;
        double first_z;
        std::vector<Point> fault;  // Paper2d points before the additional lines
        std::vector<std::string> names;
        std::pair<double, double> post_z;
    };
    // In the second case the line has z of 5, 0, 0, so the posts run from 0 to 5 and a zero line
    // joins the output. In the third the line is flat, so there is no zero line, but the two fault
    // points stretch the posts from -120 to 35.
    const std::vector<Case> cases = {
        {"flat line, nothing converted", 0.0, {}, {"P_start_post", "P_bend_1", "P_end_post", "P_Position_Line_2d"},
         {0.0, 0.0}},
        {"a vertex at 5 adds the zero line", 5.0, {},
         {"P_start_post", "P_bend_1", "P_end_post", "P_zero_line", "P_Position_Line_2d"}, {0.0, 5.0}},
        {"heights of the kinds", 0.0, {{1, 0, -120}, {10, 4, 35}},
         {"P_start_post", "P_bend_1", "P_end_post", "P_Position_Line_2d"}, {-120.0, 35.0}},
    };
    for (const auto& c : cases) {
        auto kept = std::make_shared<Kept>();
        auto state = std::make_shared<pw::ProfileWriter>(tev_writers::gocad::make_writer(false, false), std::nullopt);
        // In RealWorld3d the posts are not converted, so their heights can be read directly from z
        // below. The archive name ends in "3d" for the same reason, while the position line inside
        // keeps its "2d" name.
        state->register_writer(pw::SubfeatureKindName::additional_lines(), std::make_unique<KeepingWriter>(kept),
                               CoordinateSpace::RealWorld3d);
        std::vector<BufferedGeometry> parts;
        parts.push_back(position_line(c.first_z));
        if (!c.fault.empty()) {
            // What this writer receives isn't looked at. The kind matters only because converting
            // its points widens the height range.
            state->register_writer("Fault", std::make_unique<KeepingWriter>(std::make_shared<Kept>()),
                                   CoordinateSpace::Paper2d);
            parts.push_back(tagged(tev_testing::geometry::point_set("f", c.fault), std::string("Fault")));
        }
        TempDir dir;
        auto done = write(state, profile("P", std::move(parts)), dir.path());
        ASSERT_TRUE(done.has_value()) << c.what << ": " << done.error().full();
        std::vector<std::string> names;
        for (const auto& g : kept->geometries) names.push_back(g.metadata().name);
        EXPECT_EQ(names, c.names) << c.what;
        EXPECT_EQ(kept->calls.front(), "kind MultiLine") << c.what;
        EXPECT_EQ(kept->calls[1], "archive P_additional_lines_3d") << c.what;
        EXPECT_EQ(kept->calls.back(), "finish") << c.what;
        // The posts come first, one for each of the three vertices, so these indices hold in every
        // case.
        for (std::size_t i = 0; i < 3; ++i) {
            const auto* post = kept->geometries[i].get_if<GeometryKind::MultiLine>();
            ASSERT_EQ(post->points.size(), 2u);
            EXPECT_EQ(post->points[0].z, c.post_z.first) << c.what;
            EXPECT_EQ(post->points[1].z, c.post_z.second) << c.what;
        }
        // The position line is the last geometry, with or without a zero line before it.
        const auto& line = kept->geometries.back();
        EXPECT_EQ(line.attribute(ObjectAttributeKey::Kind::Oname),
                  tev_geometry::ObjectAttributeValue{std::string("P_Position_Line_2d")});
    }
}

// In Paper2d the posts are converted as well: the vertex's station becomes x, the post's height
// becomes y, and z is 0.
TEST(ProfileWriter, PaperPostsStandAtTheStations) {
    auto kept = std::make_shared<Kept>();
    auto state = std::make_shared<pw::ProfileWriter>(tev_writers::gocad::make_writer(false, false), std::nullopt);
    state->register_writer(pw::SubfeatureKindName::additional_lines(), std::make_unique<KeepingWriter>(kept),
                           CoordinateSpace::Paper2d);
    // A kind whose text is that of the additional lines is a kind like any
    // other: it needs its own writer and never reaches this one.
    state->register_writer("additional_lines", std::make_unique<KeepingWriter>(std::make_shared<Kept>()),
                           CoordinateSpace::Paper2d);
    std::vector<BufferedGeometry> parts;
    parts.push_back(position_line());
    // These two points give the height range -3 to 0, and thereby the y values that the posts are
    // checked for.
    parts.push_back(
        tagged(tev_testing::geometry::point_set("x", {{10, 5, -3}, {5, 0, 0}}), std::string("additional_lines")));
    TempDir dir;
    auto done = write(state, profile("P", std::move(parts)), dir.path());
    ASSERT_TRUE(done.has_value()) << done.error().full();
    // Three posts and the position line. The line lies at zero throughout, so no zero line is
    // added.
    ASSERT_EQ(kept->geometries.size(), 4u);
    // The distances of the three vertices along the line: the start, the bend after 10 and the end
    // after another 10.
    const double stations[] = {0.0, 10.0, 20.0};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto* post = kept->geometries[i].get_if<GeometryKind::MultiLine>();
        EXPECT_EQ(post->points[0], (Point{stations[i], -3.0, 0.0}));
        EXPECT_EQ(post->points[1], (Point{stations[i], 0.0, 0.0}));
    }
}

// The recorded calls show how far the writer got. A fault in the first geometry leaves no call at
// all, because conversion and the check for an empty collection both come before the kind is set.
// After a later fault the earlier geometry is written, but finish is never called.
TEST(ProfileWriter, KindsFailBeforeOrWhileTheyAreWritten) {
    const auto tin = tev_testing::geometry::tin("t", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}});
    struct Case {
        const char* what;
        std::vector<BufferedGeometry> fault;
        std::string want;
        std::vector<std::string> calls;
    };
    std::vector<Case> cases;
    cases.push_back({"a TIN first", {tagged(tin, std::string("Fault"))}, "Unsupported geometry type", {}});
    // The archive takes its kind from the point set, and the TIN then fails in the conversion,
    // before it reaches the writer.
    cases.push_back({"a TIN second",
                     {tagged(tev_testing::geometry::point_set("a", {{1, 0, 0}}), std::string("Fault")),
                      tagged(tin, std::string("Fault"))},
                     "Unsupported geometry type",
                     {"kind PointSet", "archive P_Fault_2d", "write a"}});
    // An empty collection has no points that could fail to convert, so it gets as far as the
    // question for its leaf kind.
    cases.push_back({"an empty collection first",
                     {tagged(tev_testing::geometry::collection("c", {}), std::string("Fault"))},
                     "Profile kind Fault has an empty collection",
                     {}});
    // (5,1) is 1 away from the first segment and 5 from the second, well beyond the allowed
    // distance.
    cases.push_back({"off the line",
                     {tagged(tev_testing::geometry::point_set("a", {{5, 1, 0}}), std::string("Fault"))},
                     "Point Point2 [5.0, 1.0] is not part of the profile",
                     {}});
    for (auto& c : cases) {
        auto kept = std::make_shared<Kept>();
        auto state = std::make_shared<pw::ProfileWriter>(tev_writers::gocad::make_writer(false, false), std::nullopt);
        state->register_writer("Fault", std::make_unique<KeepingWriter>(kept), CoordinateSpace::Paper2d);
        std::vector<BufferedGeometry> parts = std::move(c.fault);
        // The position line may come last among the parts, since all of them are sorted by kind
        // before anything is written.
        parts.push_back(position_line());
        TempDir dir;
        auto done = write(state, profile("P", std::move(parts)), dir.path());
        ASSERT_FALSE(done.has_value()) << c.what;
        EXPECT_EQ(done.error().full(), c.want) << c.what;
        EXPECT_EQ(kept->calls, c.calls) << c.what;
    }
}

// The profile's name goes in front of the names of posts, zero line and 2-D line, so these are the
// ones that a name with separators or dots could lead astray.
TEST(ProfileWriter, ProfileNamesNeverLeaveTheOutputDirectory) {
    for (const char* name : {"../x", "a/b", "", ".."}) {
        TempDir parent;
        // The output goes one level below the temporary directory, so a file written to the parent
        // would show up beside "out".
        const fs::path out = parent / "out";
        fs::create_directories(out);
        auto state = gocad_profile_writer({"Fault"});
        state->register_writer(pw::SubfeatureKindName::additional_lines(), gocad_kind(), CoordinateSpace::Paper2d);
        std::vector<BufferedGeometry> parts;
        // The first vertex at 2 makes the line leave zero, which adds the zero line to the files
        // that have to stay inside.
        parts.push_back(position_line(2.0));
        parts.push_back(tagged(tev_testing::geometry::point_set("f", {{1, 0, 0}}), std::string("Fault")));
        auto done = write(state, profile(name, std::move(parts)), out);
        ASSERT_TRUE(done.has_value()) << name << ": " << done.error().full();
        EXPECT_EQ(tev_testing::files_in(parent.path()), (std::set<std::string>{"out"})) << name;
        // Seven files in all. Since the names come from a set, two outputs under one name would
        // also lower the count.
        EXPECT_EQ(done->size(), 2u + 3u + 1u + 1u) << name;  // line, fault, posts, zero line, 2-D line
        for (const auto& f : *done) EXPECT_TRUE(fs::exists(out / f)) << name << " " << f;
    }
}

// Walks through the counts that matter: with no file there is no target, with one file that file
// is the target, and with a second one the choice is no longer clear.
TEST(ProfileWriter, GeoPackageTargetIsTheOneFileOfTheLineWriter) {
    TempDir dir;
    auto gpkg = tev_writers::gpkg_multigeometry_writer<BufferedGeometry>({});
    auto shp = tev_writers::shp_multigeometry_writer<BufferedGeometry>({});
    auto gocad = tev_writers::gocad::make_writer(false, false);
    EXPECT_TRUE(pw::is_shapefile_writer(shp));
    EXPECT_FALSE(pw::is_shapefile_writer(gpkg));
    FileWriter none(dir.path());
    EXPECT_EQ(pw::single_gdal_target(gpkg, none), std::nullopt);
    FileWriter files(dir.path());
    BufferedGeometry line = polyline("line", {{0, 0, 0}, {1, 0, 0}});
    auto written = run(gpkg.write_boxed(std::move(files), std::move(line)));
    ASSERT_TRUE(written.has_value()) << written.error().full();
    EXPECT_EQ(pw::single_gdal_target(gpkg, *written), dir / "line.gpkg");
    // The files are the same as in the check above, so here the writer's type alone decides
    // against a target.
    EXPECT_EQ(pw::single_gdal_target(gocad, *written), std::nullopt);
    BufferedGeometry more = polyline("more", {{0, 0, 0}, {1, 0, 0}});
    // written is given up here, so the checks that read it have to come before.
    auto twice = run(gpkg.write_boxed(std::move(*written), std::move(more)));
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(pw::single_gdal_target(gpkg, *twice), std::nullopt);
}

} // namespace
