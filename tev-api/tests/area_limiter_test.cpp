// The limiter of a download and the navigation line of the SEG-Y readers,
// from rings, boxes and real files read by the readers of this build.

#include "tev3_api/feature_api/area_limiter.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "tev3_api/feature_api/save_feature.hpp"
#include "tev_testing/run.hpp"
#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using tev_testing::run;
namespace fa = tev3_api::feature_api;
using fa::intern::NavigationLine;
using tev3_api::client_helper::FileFormat;
using tev_geometry::Point;

// A fresh directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, hence the mutable string, and creates the
        // directory under a unique name.
        std::string pattern = (fs::temp_directory_path() / "area-limiter-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // With an error_code, remove_all reports a file system error there instead of throwing out
        // of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Each object owns its directory; a copy would delete it while the other one may still use it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A ring counts as closed when its first and last points agree in x and y, whatever their z;
// otherwise the first point is appended. So three open points become 4, a ring from (0, 0, 5) to
// (0, 0, 9) stays at 3, and a single point is its own end and stays at 1.
TEST(AreaLimiterRings, ClosedAsTheReaderExpects) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        std::vector<Point> ring;
        std::size_t points;  // after closing
    };
    const std::vector<Case> cases = {
        {"open ring closes", {{0, 0, 5}, {1, 0, 5}, {1, 1, 5}}, 4},
        {"closed in x and y, not z", {{0, 0, 5}, {1, 0, 5}, {0, 0, 9}}, 3},
        {"empty stays empty", {}, 0},
        {"one point is closed", {{2, 3, 0}}, 1},
        {"NaN differs from itself", {{nan, 0, 0}, {1, 1, 1}, {nan, 0, 0}}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ring = fa::intern::closed_ring(c.ring);
        // Fatal on a mismatch, because the checks below index by these counts.
        ASSERT_EQ(static_cast<std::size_t>(ring.points_size()), c.points);
        for (std::size_t i = 0; i < c.ring.size() && i < c.points; ++i) {
            // NaN never equals NaN, so x can be compared only for the other points.
            if (!std::isnan(c.ring[i].x)) {
                EXPECT_EQ(ring.points(static_cast<int>(i)).x(), c.ring[i].x);
            }
            EXPECT_EQ(ring.points(static_cast<int>(i)).y(), c.ring[i].y);
        }
        // A point was added and must repeat the first one. y is compared because x may be NaN, and
        // front() is reached only for rings with points, as the empty case expects 0.
        if (c.points > c.ring.size()) {
            EXPECT_EQ(ring.points(static_cast<int>(c.points - 1)).y(), c.ring.front().y);
        }
    }
}

// Covers the two refusals: a selection holding a geometry of an unsupported kind, and an empty
// selection.
TEST(AreaLimiterRings, GeometriesBecomeRings) {
    using tev_geometry::BufferedGeometry;
    using tev_geometry::GeometryKind;
    auto points = tev_geometry::BufferedPointSet::create("p", {}, {}, {}, false);
    points.points = {{0, 0, 0}, {1, 0, 0}};
    auto tin = tev_geometry::TinMesh::from_parts({}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {tev_geometry::Triangle{{0, 1, 2}}});
    std::vector<BufferedGeometry> mixed{BufferedGeometry::make<GeometryKind::PointSet>(points),
                                        BufferedGeometry::make<GeometryKind::Tin>(tin)};
    // The TIN refuses the whole selection although the point set came first.
    auto refused = fa::intern::rings_from_geometries(mixed);
    // error() may be read only when there is no value, so this has to be an ASSERT and not an
    // EXPECT.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().root(), "Unsupported geometry selected as polygon");
    auto empty = fa::intern::rings_from_geometries({});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().root(), "Empty geometry selected for polygon");
}

// The format follows from the extension, with case significant: .ts is accepted and .TS is not.
// Two errors are told apart, an extension that is not accepted and one that cannot be determined.
// By the rules of std::filesystem a name like .pl is all stem and has no extension; the byte 0xff
// is not valid UTF-8.
TEST(NavigationLine, FormatOfTheFileName) {
    struct Case {
        std::string path;
        std::optional<FileFormat> format;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"/d/nav.sfs", FileFormat::SFS, ""},
        {"/d/nav.sfsp", FileFormat::SFSPLUS, ""},
        {"/d/nav.bin", FileFormat::X3DOMBIN, ""},
        {"/d/nav.shp", FileFormat::SHP, ""},
        {"/d/nav.pl", FileFormat::GOCAD, ""},
        {"/d/nav.vs", FileFormat::GOCAD, ""},
        {"/d/nav.ts", FileFormat::GOCAD, ""},
        {"/d/nav.TS", std::nullopt, "Navigation file must be in the Gocad, Shapefile, X3dom or Ifc format."},
        {"/d/nav.segy", std::nullopt, "Navigation file must be in the Gocad, Shapefile, X3dom or Ifc format."},
        {"/d/nav", std::nullopt, "File format for navigation line (/d/nav) could not be determined."},
        {"/d/.pl", std::nullopt, "File format for navigation line (/d/.pl) could not be determined."},
        {"/d/..", std::nullopt, "File format for navigation line (/d/..) could not be determined."},
        {"/d/", std::nullopt, "File format for navigation line (/d/) could not be determined."},
        {"/d/nav.\xff", std::nullopt, "File format for navigation line (/d/nav.\xff) could not be determined."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto f = fa::intern::navigation_format(c.path);
        if (c.format) {
            ASSERT_TRUE(f.has_value()) << f.error().full();
            EXPECT_EQ(*f, *c.format);
        } else {
            ASSERT_FALSE(f.has_value());
            EXPECT_EQ(f.error().root(), c.error);
        }
    }
}

// A path is replaced in place by the points of the first geometry in its file. In nav.pl the
// vertices 4 and 5, at x = 3 and x = 4, belong to no segment and are absent from the result; the
// second multipoint of points.sfs must not show up either.
TEST(NavigationLine, PointsOfTheFirstGeometry) {
    TempDir dir;
    // Segments (0-1) (1-2) (5-6): the line strings 0 1 2 and 5 6, end to end.
    {
        // The stream is a temporary that closes at the end of the statement, so the text is
        // written out before the reader opens the file.
        std::ofstream(dir.path() / "nav.pl") << "GOCAD PLine 1\nHEADER {\nname:nav\n}\nILINE\n"
                                                "VRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 2 0 0\nVRTX 4 3 0 0\n"
                                                "VRTX 5 4 0 0\nVRTX 6 5 0 0\nVRTX 7 6 0 0\n"
                                                "SEG 1 2\nSEG 2 3\nSEG 6 7\nEND\n";
    }
    { std::ofstream(dir.path() / "points.sfs") << "multipoint z ((1 2 3), (4 5 6))\nmultipoint z ((7 7 7))"; }
    { std::ofstream(dir.path() / "tin.sfs") << "tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))"; }
    struct Case {
        std::string file;
        std::vector<Point> points;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"nav.pl", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {5, 0, 0}, {6, 0, 0}}, ""},
        {"points.sfs", {{1, 2, 3}, {4, 5, 6}}, ""},
        {"tin.sfs", {}, "Unsupported geometry selected as navigation line."},
        {"gone.sfs", {}, "gone.sfs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        NavigationLine line = dir.path() / c.file;
        auto r = run(fa::intern::resolve_navigation_line(line));
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value());
            // Searches the full message, because for gone.sfs just the file name is expected
            // somewhere in it.
            EXPECT_NE(r.error().full().find(c.error), std::string::npos) << r.error().full();
            EXPECT_TRUE(std::holds_alternative<fs::path>(line));  // the path stays
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().full();
        ASSERT_TRUE(std::holds_alternative<std::vector<Point>>(line));
        EXPECT_EQ(std::get<std::vector<Point>>(line), c.points);
    }
    // Anything but a path is returned unchanged, and no file is read.
    NavigationLine none;
    ASSERT_TRUE(run(fa::intern::resolve_navigation_line(none)).has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(none));
    NavigationLine given = std::vector<Point>{{1, 1, 1}};
    ASSERT_TRUE(run(fa::intern::resolve_navigation_line(given)).has_value());
    EXPECT_EQ(std::get<std::vector<Point>>(given), (std::vector<Point>{{1, 1, 1}}));
}

// Small pure steps of the download into files.
TEST(SaveFeatureSteps, SimplificationTargetAndSectionDepths) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Target {
        std::uint64_t n;
        double ratio;
        std::uint64_t want;
    };
    // The product is cut to a whole number and held within the range of uint64: 5 * 0.5 = 2.5
    // gives 2, negative and NaN ratios give 0, infinity and 2 * UINT64_MAX give UINT64_MAX. A
    // plain cast of such out-of-range doubles would be undefined behaviour.
    for (const auto& t : std::vector<Target>{{5, 0.5, 2},
                                             {10, 0.0, 0},
                                             {7, 1.0, 7},
                                             {3, -2.0, 0},
                                             {3, nan, 0},
                                             {3, std::numeric_limits<double>::infinity(), UINT64_MAX},
                                             {UINT64_MAX, 2.0, UINT64_MAX}}) {
        EXPECT_EQ(fa::intern::simplification_target(t.n, t.ratio), t.want) << t.n << " x " << t.ratio;
    }
    // Both bounds belong to the range, and an empty list passes too.
    for (const auto& depths : std::vector<std::vector<double>>{{0.0, 0.5, 1.0}, {}}) {
        EXPECT_TRUE(fa::intern::check_section_depths(depths).has_value());
    }
    // One bad depth refuses the whole list. NaN is neither below 0 nor above 1, so a check that
    // looks only for those two cases would let it through.
    for (const auto& depths : std::vector<std::vector<double>>{{1.5}, {0.2, -0.1}, {nan}}) {
        auto r = fa::intern::check_section_depths(depths);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().root(), "Expect any surface section depth to be in [0.0, 1.0]");
    }
}

TEST(SaveFeatureSteps, GeometryKindNames) {
    using tev_geometry::BufferedGeometry;
    using tev_geometry::GeometryKind;
    using tev_geometry::ReadableSubdividedGeometry;
    auto grid = BufferedGeometry::make<GeometryKind::SGrid>(tev_geometry::BufferedSGrid{});
    auto voxet = BufferedGeometry::make<GeometryKind::ElevationGrid>(tev_geometry::BufferedVoxet{});
    ReadableSubdividedGeometry inner{{}, {grid}};
    // The name comes from following the first element down: outer leads to inner and then to the
    // grid, so the elevation grid in second place has no effect.
    ReadableSubdividedGeometry outer{{}, {BufferedGeometry::make<GeometryKind::SubdividedGeometry>(inner), voxet}};
    EXPECT_EQ(fa::intern::geometry_kind_name(grid), "sgrid");
    EXPECT_EQ(fa::intern::geometry_kind_name(voxet), "elevation grid");
    EXPECT_EQ(fa::intern::geometry_kind_name(BufferedGeometry::make<GeometryKind::SubdividedGeometry>(outer)), "sgrid");
    EXPECT_EQ(fa::intern::geometry_kind_name(BufferedGeometry::make<GeometryKind::SubdividedGeometry>({})),
              "empty collection");
    EXPECT_EQ(fa::intern::geometry_kind_name(BufferedGeometry::make<GeometryKind::Profile>({})), "profile");
}

TEST(SaveFeatureSteps, LoadRequestFromTheDownloadRequest) {
    // The same object is filled further from step to step, so the later checks also see the
    // earlier settings.
    fa::DownloadRequest r;
    auto none = fa::intern::load_request_without_area(r);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().root(), "Expected at least one id when downloading feature.");
    // The grid copies' request: id, the `none` choice and the third switch.
    r.feature_ids = {5, 6};
    r.flag_16 = true;
    auto copy = fa::intern::load_request_without_area(r);
    ASSERT_TRUE(copy.has_value());
    std::string bytes;
    ASSERT_TRUE(copy->SerializeToString(&bytes));
    // The explicit length 9 is needed because the literal contains a zero byte, where a plain C
    // string would end. Comparing all the bytes also catches a field that was set without being
    // asked for.
    EXPECT_EQ(bytes, std::string("\x10\x05\x5A\x02\x0A\x00\x80\x01\x01", 9));

    r.selector = fa::DownloadSelector{fa::DownloadSelector::Kind::Second, 0};
    r.transform = fa::TransformOptions{{1, 2, 3}, {4, 5, 6}, tev_geometry::Axis::Y, tev_geometry::Axis::X,
                                       tev_geometry::Axis::Z};
    r.lock = true;
    auto full = fa::intern::load_request_without_area(r);
    ASSERT_TRUE(full.has_value());
    // The value 0 is also what an unset field returns, so presence is tested apart from the value.
    EXPECT_TRUE(full->id_choice().has_second_id());
    EXPECT_EQ(full->id_choice().second_id(), 0);
    EXPECT_TRUE(full->with_lock());
    EXPECT_EQ(full->two_point_setting().start().y(), 2);
    EXPECT_EQ(full->two_point_setting().end().z(), 6);
    // Axes travel as numbers, here in the order Y, X, Z of the options above: 1, 0, 2.
    EXPECT_EQ(full->two_point_setting().first_value(), 1);
    EXPECT_EQ(full->two_point_setting().second_value(), 0);
    EXPECT_EQ(full->two_point_setting().third_value(), 2);
    // feature_ids still holds 5 and 6, yet neither goes into `ids`.
    EXPECT_EQ(full->ids_size(), 0);
}

// The main file is found wherever it stands in the list: g.sg wins from the last place and from
// the first. Among equals the first name wins, as with a.ts; a lone data@@ is taken when there is
// nothing else, and an empty list gives nullopt.
TEST(SaveFeatureSteps, MainFileByRole) {
    namespace wo = fa::writer_options;
    struct Case {
        std::vector<std::string> names;
        wo::WriterOptions options;
        std::optional<std::string> main;
    };
    const std::vector<Case> cases = {
        {{"g__points@@", "g__v@@", "g.sg"}, wo::GocadOptions{}, "g.sg"},
        {{"g.sg", "g__points@@"}, wo::GocadOptions{}, "g.sg"},
        {{"a.ts", "b.ts"}, wo::GocadOptions{}, "a.ts"},
        {{"data@@"}, wo::GocadOptions{}, "data@@"},
        {{"x.sfs", "x.sfs.prop"}, wo::SfsOptions{}, "x.sfs"},
        {{}, wo::GocadOptions{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(fa::intern::main_file_of(c.names, c.options), c.main);
}

} // namespace
