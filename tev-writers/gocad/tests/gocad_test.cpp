#include "tev_writers/gocad/gocad.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tev_geometry/error.hpp"
#include "tev_helper/log.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/gocad/text.hpp"
#include "tev_writers/writer_error.hpp"

namespace {

namespace fs = std::filesystem;
namespace gocad = tev_writers::gocad;
using tev_geometry::BufferedGeometry;
using tev_geometry::CommonData;
using tev_geometry::GeometryKind;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::Point;
using tev_geometry::Property;
using tev_geometry::PropertyList;
using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;
using tev_geometry::RawProperty;
using tev_testing::read_file;
using tev_testing::TempDir;
using tev_writers::file_writer::FileWriter;
using Key = ObjectAttributeKey::Kind;

template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    io.run();
    return std::move(*out);
}

std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

CommonData meta(std::string name, PropertyList properties = {}, bool time = false) {
    CommonData m;
    m.name = std::move(name);
    m.properties = std::move(properties);
    m.temporal_z_axis = time;
    return m;
}

BufferedGeometry point_set(std::string name, std::vector<Point> points, PropertyList properties = {}) {
    return BufferedGeometry::make<GeometryKind::PointSet>(
        tev_geometry::BufferedPointSet{meta(std::move(name), std::move(properties)), std::move(points)});
}

BufferedGeometry tin(CommonData m, std::vector<Point> points, std::vector<tev_geometry::Triangle> triangles) {
    return BufferedGeometry::make<GeometryKind::Tin>(
        tev_geometry::TinMesh::from_parts(std::move(m), std::move(points), std::move(triangles)));
}

BufferedGeometry lines(std::string name, std::vector<Point> points, std::vector<tev_geometry::LineSegment> segments) {
    return BufferedGeometry::make<GeometryKind::MultiLine>(
        tev_geometry::LineMesh::from_parts(meta(std::move(name)), std::move(points), std::move(segments)));
}

BufferedGeometry tetra(std::string name, std::vector<Point> points, std::vector<tev_geometry::Tetrahedron> cells) {
    return BufferedGeometry::make<GeometryKind::Tetrahedral>(
        tev_geometry::TetraMesh::from_parts(meta(std::move(name)), std::move(points), std::move(cells)));
}

BufferedGeometry collection(GeometryKind kind, std::string name, std::vector<BufferedGeometry> parts) {
    tev_geometry::ReadableSubdividedGeometry c{meta(std::move(name)), std::move(parts)};
    if (kind == GeometryKind::Profile) return BufferedGeometry::make<GeometryKind::Profile>(std::move(c));
    return BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(c));
}

template <PropertyType T>
Property column(std::string name, std::vector<std::optional<tev_geometry::ElementOf<T>>> values) {
    RawProperty raw = RawProperty::new_empty(T, name);
    for (auto& v : values) EXPECT_TRUE(raw.push_value(PropertyValue::of<T>(std::move(v))));
    return Property::vertex(std::move(raw));
}

tev_helper::Result<FileWriter> write(const fs::path& dir, BufferedGeometry g, bool attributes = false,
                                     bool separate = false) {
    const auto writer = gocad::make_writer(attributes, separate);
    return run(writer.write_boxed(FileWriter(dir), std::move(g)));
}

const std::string kPlainHeaderTail =
    "}\n\nGOCAD_ORIGINAL_COORDINATE_SYSTEM\nNAME Default\nAXIS_NAME \"X\" \"Y\" \"Z\"\nAXIS_UNIT \"m\" \"m\" \"m\"\n"
    "ZPOSITIVE Elevation\nEND_ORIGINAL_COORDINATE_SYSTEM\n\n";
const std::string kTimeHeaderTail =
    "}\n\nGOCAD_ORIGINAL_COORDINATE_SYSTEM\nNAME Default\nAXIS_NAME \"X\" \"Y\" \"Z\"\nAXIS_UNIT \"m\" \"m\" \"ms\"\n"
    "ZPOSITIVE Depth\nEND_ORIGINAL_COORDINATE_SYSTEM\n\n";

std::string header(std::string_view kind, std::string_view name, std::string_view colour_line,
                   bool time = false) {
    return "GOCAD " + std::string(kind) + " 1.0\nHEADER{\nname: " + std::string(name) + "\n" + std::string(colour_line) +
           "\n" + (time ? kTimeHeaderTail : kPlainHeaderTail);
}

// numpy reads the data files: the script gets the directory and prints
// what it read.
std::string python(const fs::path& dir, const std::string& script) {
    const fs::path py = dir / "check.py";
    std::ofstream(py) << "import sys, numpy as np\nd = sys.argv[1]\n" << script;
    const std::string cmd = "/usr/bin/python3 " + py.string() + " " + dir.string() + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << output;
    fs::remove(py);
    return output;
}

struct Captured {
    explicit Captured(std::shared_ptr<tev_helper::log::Sink> sink) : previous(tev_helper::log::set_sink(std::move(sink))) {}
    ~Captured() { tev_helper::log::set_sink(previous); }
    std::shared_ptr<tev_helper::log::Sink> previous;
};

// ------------------------------------------------------------ number texts

TEST(GocadText, NumbersArePositionalShortest) {
    struct Case {
        double v;
        std::string text;
    };
    const Case doubles[] = {{1e21, "1000000000000000000000"},
                            {1e-7, "0.0000001"},
                            {-0.0, "-0"},
                            {2.0, "2"},
                            {0.1, "0.1"},
                            {-5.25, "-5.25"},
                            {std::nan(""), "NaN"},
                            {std::numeric_limits<double>::infinity(), "inf"},
                            {-std::numeric_limits<double>::infinity(), "-inf"},
                            {612345.678901, "612345.678901"}};
    for (const auto& c : doubles) EXPECT_EQ(gocad::double_text(c.v), c.text) << c.text;
    EXPECT_EQ(gocad::float_text(0.1F), "0.1");
    EXPECT_EQ(gocad::float_text(0.8F), "0.8");
    EXPECT_EQ(gocad::float_text(1.0F), "1");
    EXPECT_EQ(gocad::float_text(static_cast<float>(1.23456789012)), "1.2345679");
    // The longest texts fit the room every writer reserves.
    EXPECT_LT(gocad::double_text(-std::numeric_limits<double>::denorm_min()).size(), gocad::kNumberRoom);
    EXPECT_LT(gocad::double_text(-std::numeric_limits<double>::max()).size(), gocad::kNumberRoom);

    using V = gocad::mesh::GocadValue;
    EXPECT_EQ(gocad::mesh::value_text(V{}), "-99999");
    EXPECT_EQ(gocad::mesh::value_text(V{std::int64_t{-42}}), "-42");
    EXPECT_EQ(gocad::mesh::value_text(V{std::int64_t{1} << 40}), "1099511627776");
    EXPECT_EQ(gocad::mesh::value_text(V{0.1F}), "0.1");
    EXPECT_EQ(gocad::mesh::value_text(V{1.23456789012}), "1.23456789012");
}

TEST(GocadText, PythonReadsNumberTextsBack) {
    // Python's float() of every text gives back the same binary value.
    TempDir dir;
    const double values[] = {1e21, 1e-7, -0.0, 0.1, 1.0 / 3, 612345.678901, 5e-324, 1.7976931348623157e308,
                             -123456789.125, 2.2250738585072014e-308};
    std::string list;
    for (double v : values) list += gocad::double_text(v) + " " + fmt::format("{:a}", v) + "\n";
    std::ofstream(dir.path() / "numbers.txt") << list;
    const std::string out = python(dir.path(), R"PY(
bad = 0
for line in open(d + '/numbers.txt'):
    text, hexa = line.split()
    if float(text) != float.fromhex(hexa) or str(float(text)).startswith('-') != text.startswith('-'):
        bad += 1
        print('mismatch', text, hexa)
print('bad', bad)
)PY");
    EXPECT_NE(out.find("bad 0"), std::string::npos) << out;
}

// ------------------------------------------------------------ mesh objects

TEST(GocadWriter, TinLinesByteExactPlainAndTime) {
    for (const bool time : {false, true}) {
        TempDir dir;
        auto files = write(dir.path(), tin(meta("Horizon", {}, time), {{1, 2, 3}, {4, 5, 0}, {7, 8.5, -9}},
                                           {tev_geometry::Triangle{{0, 1, 2}}}));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"Horizon.ts"});
        const std::string z = time ? "-" : "";
        EXPECT_EQ(read_file(dir.path() / "Horizon.ts"),
                  header("TSurf", "Horizon", "*solid*color: 0.8 0.8 0.8 1", time) + "TFACE\nVRTX 0 1 2 " + z +
                      "3\nVRTX 1 4 5 " + z + "0\nVRTX 2 7 8.5 " + (time ? "9" : "-9") + "\nTRGL 0 1 2\nEND\n")
            << time;
    }
}

TEST(GocadWriter, SurfaceWithPropertyAndDegenerateTriangle) {
    TempDir dir;
    auto g = tin(meta("s", {column<PropertyType::Float32>("depth", {1.5F, std::nullopt, 2.0F})}),
                 {{10, 20, -5}, {11, 20, -5}, {10, 21, -5.25}},
                 {tev_geometry::Triangle{{0, 1, 2}}, tev_geometry::Triangle{{1, 1, 2}}});
    auto files = write(dir.path(), std::move(g));
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(files->close_files());
    EXPECT_EQ(read_file(dir.path() / "s.ts"),
              header("TSurf", "s", "*solid*color: 0.8 0.8 0.8 1") +
                  "PROPERTIES depth\nESIZES 1\nNO_DATA_VALUES -99999\n\n"
                  "TFACE\nPVRTX 0 10 20 -5 1.5\nPVRTX 1 11 20 -5 -99999\nPVRTX 2 10 21 -5.25 2\nTRGL 0 1 2\nEND\n");
}

TEST(GocadWriter, PropertyBlockQuotesSpacedNamesAndListsStorage) {
    TempDir dir;
    auto g = point_set("p", {{0, 0, 0}},
                       {column<PropertyType::Float64>("porosity", {0.25}),
                        column<PropertyType::Integer>("facies code", {std::int64_t{1} << 40}),
                        column<PropertyType::Float64>("a\"b", {1.23456789012})});
    auto files = write(dir.path(), std::move(g));
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(files->close_files());
    EXPECT_EQ(read_file(dir.path() / "p.vs"),
              header("VSet", "p", "*atoms*color: 0.8 0.8 0.8 1") +
                  "PROPERTIES porosity \"facies code\" a'b\nPROP_STORAGE_TYPES Float Short Float\nESIZES 1 1 1\n"
                  "NO_DATA_VALUES -99999 -99999 -99999\n\nSUBVSET\nPVRTX 0 0 0 0 0.25 1099511627776 "
                  "1.23456789012\nEND\n");
}

TEST(GocadWriter, KindWordsPrefixesAndExtensions) {
    struct Case {
        BufferedGeometry g;
        std::string file;
        std::string expected_start;
    };
    std::vector<Case> cases;
    cases.push_back({point_set("v", {}), "v.vs", header("VSet", "v", "*atoms*color: 0.8 0.8 0.8 1") + "SUBVSET\nEND\n"});
    cases.push_back({lines("l", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}},
                           {tev_geometry::LineSegment{{0, 1}}, tev_geometry::LineSegment{{2, 2}}}),
                     "l.pl",
                     header("PLine", "l", "*line*color: 0.8 0.8 0.8 1") +
                         "ILINE\nVRTX 0 0 0 0\nVRTX 1 1 0 0\nVRTX 2 2 0 0\nSEG 0 1\nEND\n"});
    cases.push_back({tetra("t", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                           {tev_geometry::Tetrahedron{{0, 1, 2, 3}}, tev_geometry::Tetrahedron{{0, 1, 1, 3}}}),
                     "t.so",
                     header("TSolid", "t", "*solid*color: 0.8 0.8 0.8 1") +
                         "TVOLUME\nVRTX 0 0 0 0\nVRTX 1 1 0 0\nVRTX 2 0 1 0\nVRTX 3 0 0 1\nTETRA 0 1 2 3\nEND\n"});
    for (auto& c : cases) {
        TempDir dir;
        auto files = write(dir.path(), std::move(c.g));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{c.file});
        EXPECT_EQ(read_file(dir.path() / c.file), c.expected_start);
    }
}

TEST(GocadWriter, ColourAttributesAndGeologicalFeature) {
    auto g = point_set("c", {});
    auto& attrs = g.metadata().attributes;
    attrs.emplace_back(Key::Color, tev_geometry::Color{1.0F, 1.0F, 0.5F, 0.0F});
    attrs.emplace_back(Key::CapturedVersion, std::int64_t{7});
    attrs.emplace_back(Key::Oname, std::string("hidden"));
    attrs.emplace_back(Key::Id, std::monostate{});
    attrs.emplace_back(ObjectAttributeKey::custom(" a:key\t"), std::string("line\nbreak \"q\""));
    attrs.emplace_back(ObjectAttributeKey::custom("model_feature"), std::string("Top Reservoir"));
    {
        TempDir dir;
        auto sink = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        Captured scoped(sink);
        auto files = write(dir.path(), g, true);
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(read_file(dir.path() / "c.vs"),
                  "GOCAD VSet 1.0\nHEADER{\nname: c\n*atoms*color: 1 0.5 0 1\nm_captured_version: 7\n"
                  "a_key: line break 'q'\nmodel_feature: Top Reservoir\n" +
                      kPlainHeaderTail.substr(0) + "GEOLOGICAL_FEATURE Top Reservoir\nSUBVSET\nEND\n");
        const auto warned = sink->events();
        ASSERT_EQ(warned.size(), 2U);
        for (const auto& e : warned) EXPECT_NE(e.field("desktop"), nullptr);
    }
    // ConstrainedColor wins over Color; without the option no attribute line.
    g.metadata().attributes.emplace_back(Key::ConstrainedColor, tev_geometry::Color{1.0F, 0.0F, 0.25F, 1.0F});
    TempDir dir;
    auto files = write(dir.path(), std::move(g), false);
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(files->close_files());
    EXPECT_EQ(read_file(dir.path() / "c.vs"),
              header("VSet", "c", "*atoms*color: 0 0.25 1 1") + "GEOLOGICAL_FEATURE Top Reservoir\nSUBVSET\nEND\n");
}

TEST(GocadWriter, RefusedAndMismatchedProperties) {
    {
        TempDir dir;
        RawProperty flags = RawProperty::new_bool("flag");
        ASSERT_TRUE(flags.push_value(PropertyValue::of<PropertyType::Bool>(true)));
        auto files = write(dir.path(), point_set("b", {{0, 0, 0}}, {Property::vertex(std::move(flags))}));
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error().root(), "Gocad Ascii does not support non-float/non-int property types.");
        ASSERT_NE(tev_writers::writer_cause(files.error()), nullptr);
        EXPECT_EQ(read_file(dir.path() / "b.vs"), header("VSet", "b", "*atoms*color: 0.8 0.8 0.8 1"));
    }
    {
        TempDir dir;
        auto files = write(dir.path(), point_set("short", {{0, 0, 0}, {1, 1, 1}},
                                                 {column<PropertyType::Float32>("depth", {1.0F})}));
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error().root(), "Property depth holds 1 values, the geometry needs 2");
    }
    {
        // Values of primitives have no place in a vertex record: left out,
        // with a warning the desktop shows.
        TempDir dir;
        RawProperty per_triangle = RawProperty::new_f64("area");
        ASSERT_TRUE(per_triangle.push_value(PropertyValue::of<PropertyType::Float64>(2.0)));
        auto sink = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        Captured scoped(sink);
        auto files = write(dir.path(), tin(meta("t", {Property::primitive(std::move(per_triangle))}),
                                           {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {tev_geometry::Triangle{{0, 1, 2}}}));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(read_file(dir.path() / "t.ts"), header("TSurf", "t", "*solid*color: 0.8 0.8 0.8 1") +
                                                      "TFACE\nVRTX 0 0 0 0\nVRTX 1 1 0 0\nVRTX 2 0 1 0\nTRGL 0 1 2\nEND\n");
        ASSERT_EQ(sink->events().size(), 1U);
    }
}

TEST(GocadWriter, CollectionsInOneFileAndInSeparateFiles) {
    auto part = [](std::string name, std::optional<std::string> kind, double x) {
        auto g = lines(std::move(name), {{x, 0, 0}, {x, 1, 0}}, {tev_geometry::LineSegment{{0, 1}}});
        if (kind) g.metadata().attributes.emplace_back(Key::SubfeatureKind, *kind);
        return g;
    };
    const std::string pline = "*line*color: 0.8 0.8 0.8 1";
    {
        TempDir dir;
        auto files = write(dir.path(), collection(GeometryKind::Profile, "prof",
                                                  {part("a", "K", 0), part("b", std::nullopt, 1)}));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"prof.pl"});
        EXPECT_EQ(read_file(dir.path() / "prof.pl"),
                  header("PLine", "K: a", pline) + "ILINE\nVRTX 0 0 0 0\nVRTX 1 0 1 0\nSEG 0 1\nEND\n" +
                      header("PLine", "b", pline) + "ILINE\nVRTX 0 1 0 0\nVRTX 1 1 1 0\nSEG 0 1\nEND\n");
    }
    {
        TempDir dir;
        auto files = write(dir.path(),
                           collection(GeometryKind::Profile, "prof", {part("a", "K", 0), part("prof_b", std::nullopt, 1)}),
                           false, true);
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"prof_a_K.pl", "prof_b.pl"}));
        EXPECT_EQ(read_file(dir.path() / "prof_a_K.pl").substr(0, 40), header("PLine", "K: a", pline).substr(0, 40));
    }
    {
        // One object, one header from the first part, vertex ids running on.
        TempDir dir;
        auto t = [](std::string n, double x) {
            return tin(meta(std::move(n), {column<PropertyType::Integer>("id", {1, 2, 3})}),
                       {{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}}, {tev_geometry::Triangle{{0, 1, 2}}});
        };
        auto files = write(dir.path(), collection(GeometryKind::SubdividedGeometry, "whole", {t("a", 0), t("b", 5), t("c", 9)}));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"whole.ts"});
        EXPECT_EQ(read_file(dir.path() / "whole.ts"),
                  header("TSurf", "whole", "*solid*color: 0.8 0.8 0.8 1") +
                      "PROPERTIES id\nPROP_STORAGE_TYPES Short\nESIZES 1\nNO_DATA_VALUES -99999\n\n"
                      "TFACE\nPVRTX 0 0 0 0 1\nPVRTX 1 1 0 0 2\nPVRTX 2 0 1 0 3\nTRGL 0 1 2\n"
                      "TFACE\nPVRTX 3 5 0 0 1\nPVRTX 4 6 0 0 2\nPVRTX 5 5 1 0 3\nTRGL 3 4 5\n"
                      "TFACE\nPVRTX 6 9 0 0 1\nPVRTX 7 10 0 0 2\nPVRTX 8 9 1 0 3\nTRGL 6 7 8\nEND\n");
    }
    {
        TempDir dir;
        auto files = write(dir.path(), collection(GeometryKind::SubdividedGeometry, "empty", {}));
        ASSERT_FALSE(files);
        EXPECT_NE(tev_geometry::geometry_cause(files.error()), nullptr);
        EXPECT_TRUE(files_in(dir.path()).empty());
        auto separate = write(dir.path(), collection(GeometryKind::SubdividedGeometry, "empty", {}), false, true);
        ASSERT_TRUE(separate) << separate.error().full();
        EXPECT_TRUE(files_in(dir.path()).empty());
    }
}

TEST(GocadWriter, NameEndingInItsExtensionIsWrittenToThePreparedFile) {
    TempDir dir;
    auto files = write(dir.path(), tin(meta("Contacts"), {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                       {tev_geometry::Triangle{{0, 1, 2}}}));
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(files->close_files());
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"Contacts.ts"});
    EXPECT_NE(read_file(dir.path() / "Contacts.ts").find("TRGL 0 1 2\nEND\n"), std::string::npos);
}

} // namespace
