// Packages written from memory, read back through our RESQML reader and
// checked by independent tools (zipfile, lxml, h5py), refusals that leave no
// file, and the byte form of the parts.

#include "tev_writers/resqml/resqml.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tev_helper/percent.hpp"
#include "tev_testing/real_data.hpp"
#include <hdf5.h>
#include <nlohmann/json.hpp>

#include "tev_hdf5/hdf5.hpp"
#include "tev_parsers/resqml/headers.hpp"
#include "tev_parsers/resqml/parser.hpp"
#include "tev_parsers/segy/parser.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/writer_helper/output_file.hpp"
#include "check_package.hpp"

namespace {

namespace fs = std::filesystem;
namespace tg = tev_testing::geometry;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyType;
using tev_writers::resqml::ResqmlWriter;
using tev_writers::file_writer::FileWriter;

// Int64's lowest value doubles as the mark for missing entries, so a column may hold it only while
// nothing in that column is missing. The round-trip test writes it in a full column, and the
// refusal test writes it next to a missing entry.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// A present NaN. value_text prints it like a missing entry, so a NaN that reads back as missing
// still compares equal.
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Writes one geometry into `dir` and runs the write to its end. The geometry is taken by value, so
// a caller that passes its own object can still describe it afterwards. An unset `srs` leaves the
// writer without a spatial reference code.
tev_helper::Result<FileWriter> write(const fs::path& dir, BufferedGeometry g, std::optional<std::string> srs = {}) {
    ResqmlWriter writer;
    writer.srs_code = std::move(srs);
    return tev_testing::run(writer.write(FileWriter(dir), std::move(g)));
}

// The names are sorted because a directory iterator promises no order. For a pair with one stem,
// ".epc" sorts before ".h5", and the tests rely on this when they take names[0] as the package and
// names[1] as the array file.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The result is a JSON object. The tests read its keys problems, duplicates, testzip, datasets,
// grids, content_types, xml and rels.
nlohmann::json check(const fs::path& epc) { return resqml_check::check_package(epc); }

// The independent tools' verdict: a sound archive, every part well formed,
// every reference and dataset found, every dataset fixed-size and unfiltered.
void expect_sound(const nlohmann::json& j) {
    // A failed ASSERT returns from this helper only, not from the test that called it. The object
    // check comes first so that "datasets" is looked up only in an object, and the dump is cut to
    // 3000 characters to keep the message readable.
    ASSERT_TRUE(j.is_object() && j["datasets"].is_object()) << j.dump().substr(0, 3000);
    EXPECT_EQ(j["problems"], nlohmann::json::array());
    EXPECT_FALSE(j["duplicates"].get<bool>());
    // Python's testzip gives the name of the first damaged member, or None when each checksum
    // holds. None arrives here as null.
    EXPECT_TRUE(j["testzip"].is_null());
    for (const auto& [path, d] : j["datasets"].items()) {
        EXPECT_FALSE(d["chunks"].get<bool>()) << path;
        EXPECT_FALSE(d["filters"].get<bool>()) << path;
        // h5py reports a larger or unlimited maxshape for a dataset that can grow, so equality
        // means its size is fixed.
        EXPECT_EQ(d["maxshape"], d["shape"]) << path;
    }
    // What each grid declares of its axes is what its points show.
    for (const auto& [part, g] : j["grids"].items()) {
        EXPECT_EQ(g["k_direction"], g["k_direction_found"]) << part;
        // A null finding means the tools have no handedness to compare with, so the declared value
        // is then left unchecked.
        if (!g["right_handed_found"].is_null()) {
            EXPECT_EQ(g["right_handed"], g["right_handed_found"]) << part;
        }
    }
}

// Gives one property value as text, so that models can be compared as strings. Each alternative of
// the variant is an optional. An empty one prints "-", and a type without a branch of its own
// prints "?", which shows that a value is there but not what it is.
std::string value_text(const tev_geometry::PropertyValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = typename std::decay_t<decltype(v)>::value_type;
            if (!v) return "-";
            // A Bool prints as 1 or 0 because it reads back as an integer column; both sides then
            // give the same text. Likewise a Float32 is widened first, so 0.5F and 0.5 both print
            // "0.5".
            if constexpr (std::is_same_v<V, bool>) return *v ? "1" : "0";
            else if constexpr (std::is_floating_point_v<V>) return std::isnan(*v) ? "-" : fmt::format("{}", double(*v));
            else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::string>) return fmt::format("{}", *v);
            else return "?";
        },
        value.value);
}

std::string describe_grid(const BufferedGeometry& g);

// A model as text, in the terms the format keeps: Float32 as Float64, Bool
// as 0/1, a present NaN as missing.
std::string describe(const BufferedGeometry& g) {
    // Voxets and structured grids have lattices, flags and faces of their own and are described
    // apart. The kinds below share the layout of name, kind number, geometry, then one line per
    // column.
    if (g.kind() == GeometryKind::Voxet || g.kind() == GeometryKind::SGrid) return describe_grid(g);
    std::string out = fmt::format("{} {}", g.metadata().name, static_cast<int>(g.kind()));
    const auto points = [&](const auto& list) {
        for (const auto& p : list) out += fmt::format(" ({} {} {})", p.x, p.y, p.z);
    };
    if (const auto* s = g.get_if<GeometryKind::PointSet>()) points(s->points);
    if (const auto* m = g.get_if<GeometryKind::Tin>()) {
        points(m->points.span());
        for (const auto& t : m->primitives.span()) out += fmt::format(" [{} {} {}]", t.vertices[0], t.vertices[1], t.vertices[2]);
    }
    if (const auto* m = g.get_if<GeometryKind::MultiLine>()) {
        points(m->points.span());
        for (const auto& s : m->primitives.span()) out += fmt::format(" [{} {}]", s.vertices[0], s.vertices[1]);
    }
    // The bounds are printed beside the origin because a lattice can be stated in two ways: a
    // lower bound beyond 0, or a moved origin with bounds from 0. The writer's output reads back
    // in the second form.
    if (const auto* v = g.get_if<GeometryKind::ElevationGrid>()) {
        const auto& o = v->orientation;
        out += fmt::format(" at ({} {}) {}..{} {}..{} u({} {}) v({} {}) z", v->metadata.origin.x, v->metadata.origin.y,
                           v->bounds.lower.x, v->bounds.upper.x, v->bounds.lower.y, v->bounds.upper.y, o.u_direction.u,
                           o.u_direction.v, o.v_direction.u, o.v_direction.v);
        for (std::size_t i = 0; i < v->elevation->values.size(); ++i) {
            // A missing elevation and a NaN one print alike, so only the place of the gap is
            // compared.
            out += v->elevation->missing.get(i) || std::isnan(v->elevation->values[i])
                       ? std::string(" -")
                       : fmt::format(" {}", v->elevation->values[i]);
        }
    }
    for (const auto& p : g.metadata().properties) {
        // The "@t" keeps a column on the triangles apart from one on the nodes. Without it, a
        // column that came back with the wrong alignment would give the same text.
        out += fmt::format("\n  {}{}:", p.name(), p.alignment == tev_geometry::MeshPropertyAlignment::Primitive ? "@t" : "");
        for (std::size_t i = 0; i < p.len(); ++i) out += " " + value_text(tev_geometry::value_at(p, i));
    }
    return out;
}

// Every representation of the package, read by our reader, in package order.
std::vector<std::string> read_back(const fs::path& dir, const std::string& epc) {
    // Failures are noted with EXPECT because ASSERT cannot be used in a function that returns a
    // value. A part that cannot be read is left out of the list, so the caller's comparison fails
    // as well.
    std::vector<std::string> out;
    auto headers = tev_parsers::resqml::read_resqml_headers(dir, epc, tev_parsers::ReaderGeometryKind::Undefined);
    EXPECT_TRUE(headers) << headers.error().root();
    if (!headers) return out;
    for (const auto& h : *headers) {
        // The header's optional_text holds the UUID of one representation, and the parser reads
        // just that one. The first setting asks for a voxet; false makes an IJK grid come back as
        // a structured grid.
        tev_parsers::resqml::ResqmlParser parser({false, *tev_helper::parse_uuid(*h.optional_text)});
        auto g = tev_testing::run(parser.parse(dir, epc, tev_parsers::MemorySink{}));
        EXPECT_TRUE(g) << g.error().root();
        if (!g) continue;
        for (const auto& part : g->parts) out.push_back(describe(part));
    }
    return out;
}

// Makes a column from optional values, where nullopt is a missing entry. `per_primitive` ties the
// values to triangles or cells instead of nodes, and their number then has to be that of the
// primitives.
template <PropertyType T>
tev_geometry::Property col(std::string name, std::vector<std::optional<tev_geometry::ElementOf<T>>> values,
                           bool per_primitive = false) {
    auto p = tg::column<T>(std::move(name), std::move(values));
    if (per_primitive) p.alignment = tev_geometry::MeshPropertyAlignment::Primitive;
    return p;
}

// The bounds run from (2, 3) up to but not including (5, 5), so the lattice has 3 × 2 = 6 nodes,
// which is the number of elevations and of "h" values. The first node lies at 100 + 2 · 10 = 120
// and 200 + 3 · 20 = 260.
BufferedGeometry elevation_grid(std::string name) {
    std::optional<tev_geometry::ElevationValues> z;
    for (std::optional<double> v : {std::optional(1.5), std::optional<double>(), std::optional(-2.0), std::optional(4.0),
                                    std::optional(5.0), std::optional<double>()}) {
        // The elevations are optional as a whole, so the container is made at the first value,
        // before anything is pushed into it.
        if (!z) z.emplace();
        tev_geometry::push_elevation(z, v);
    }
    auto grid = tev_geometry::BufferedVoxet::create(
        name, Point{100, 200, 0}, tev_geometry::GridBound{{2, 3, 0}, {5, 5, 1}},
        tev_geometry::GridOrientation{{10, 0, 0}, {0, 20, 0}, {0, 0, 1}},
        {col<PropertyType::Float64>("h", {1, 2, 3, 4, 5, 6})}, {}, false, std::nullopt, std::move(z));
    // An elevation grid is built as a voxet that carries elevations; the kind given here is what
    // makes it a surface and not a block of cells.
    return BufferedGeometry::make<GeometryKind::ElevationGrid>(std::move(grid));
}

TEST(ResqmlWriter, EveryKindOurReaderReadsComesBackTheSame) {
    // Coordinates such as 0.5 and -0.25 are exact in binary, so the text comparison is not
    // disturbed by rounding.
    const std::vector<Point> three{{0, 0, 0}, {1, 0, 0.5}, {0, 1, -0.25}};
    // One connected line: the joining of segments keeps no order among
    // separate polylines.
    auto lines = tg::lines("L", {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {5, 5, 5}}, {{{0, 1}}, {{1, 2}}, {{2, 3}}});
    lines.get_if<GeometryKind::MultiLine>()->metadata.properties.push_back(
        col<PropertyType::Integer>("depth", {1, 2, std::nullopt, 4}));
    // `expected` is filled where the package cannot give back the input as it was: a collection
    // comes back as its parts, a lattice with a moved origin, and some names changed. Otherwise
    // the description taken before the write is what must return.
    struct Case {
        std::string what;
        BufferedGeometry geometry;
        std::vector<std::string> expected;  // empty: the geometry itself
    };
    std::vector<Case> cases;
    // The lowest Int64 is accepted here because no entry of the column is missing, so nothing
    // needs a null mark.
    cases.push_back({"Int64 extremes", tg::point_set("P", three, {col<PropertyType::Integer>("i", {kMin, kMax, -1})}), {}});
    // Each column has a gap in a different setting: at the front of "i", in the middle of "d"
    // beside a present NaN, and at the end of "b". In "s" the text "NULL" is a real category and
    // must not be taken for the missing entry after it.
    cases.push_back({"mixed columns",
                     tg::point_set("Q", three,
                                   {col<PropertyType::Integer>("i", {std::nullopt, kMax, -1}),
                                    col<PropertyType::Float64>("d", {1.25, std::nullopt, kNan}),
                                    col<PropertyType::Float32>("f", {0.5F, std::nullopt, -3.0F}),
                                    col<PropertyType::Bool>("b", {true, false, std::nullopt}),
                                    col<PropertyType::String>("s", {std::string("NULL"), std::nullopt, std::string("x")})}),
                     {}});
    // Four points and two triangles, so "n" has four values and "t" has two. The alignment of "t"
    // must survive along with its missing second entry.
    cases.push_back({"TIN with node and triangle columns",
                     tg::tin("T", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}}, {{{0, 1, 2}}, {{1, 3, 2}}},
                             {col<PropertyType::Float64>("n", {1, 2, 3, 4}),
                              col<PropertyType::Integer>("t", {7, std::nullopt}, true)}),
                     {}});
    cases.push_back({"multi-line", lines, {}});
    {
        auto a = tg::tin("A", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}});
        auto b = tg::point_set("B", three);
        // The profile itself does not come back: the reader gives its two parts as separate
        // representations, in the order they were written.
        cases.push_back({"profile of a TIN and a point set", tg::collection(GeometryKind::Profile, "Pr", {a, b}),
                         {describe(a), describe(b)}});
    }
    // The lower bound (2, 3) is folded into the origin, which becomes (120, 260), and the bounds
    // restart at 0 with the same 3 × 2 size. The columns and elevations keep their order.
    cases.push_back({"horizon with a lower bound beyond 0",
                     elevation_grid("H"),
                     {"H 6 at (120 260) 0..3 0..2 u(10 0) v(0 20) z 1.5 - -2 4 5 -\n  h: 1 2 3 4 5 6"}});
    // Each name is used for the point set and for its column, so it goes through the XML titles
    // and, for the set, the file names too. XML readers turn a raw carriage return into a line
    // feed, so "a\rb" survives only if it is written as a character reference.
    for (const std::string name : {"with blanks", "grüße", "<&>\"'", ";{}", "a\rb"}) {
        cases.push_back({"name " + name, tg::point_set(name, three, {col<PropertyType::Float64>(name, {1, 2, 3})}), {}});
    }
    // A property's title is never empty: a column without a name is
    // titled after its place.
    cases.push_back({"empty name", tg::point_set("", three, {col<PropertyType::Float64>("", {1, 2, 3})}),
                     {describe(tg::point_set("", three, {col<PropertyType::Float64>("column_1", {1, 2, 3})}))}});
    // A title is XML text: a control character (a line feed, a tab) or a
    // character XML does not hold is "_", numbered where it then meets
    // another column's name.
    cases.push_back({"control characters in names",
                     tg::point_set("P", three, {col<PropertyType::Float64>("a\nb", {1, 2, 3}),
                                                col<PropertyType::Float64>("a_b", {4, 5, 6}),
                                                col<PropertyType::Float64>("t\tab\uFFFF", {7, 8, 9})}),
                     {describe(tg::point_set("P", three, {col<PropertyType::Float64>("a_b_2", {1, 2, 3}),
                                                          col<PropertyType::Float64>("a_b", {4, 5, 6}),
                                                          col<PropertyType::Float64>("t_ab_", {7, 8, 9})}))}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_testing::TempDir dir("resqml-rt");
        const std::string want = describe(c.geometry);
        auto files = write(dir.path(), c.geometry);
        ASSERT_TRUE(files) << files.error().root();
        const auto names = listing(dir.path());
        // Exactly two files also shows that no scratch file stays behind after a write that
        // succeeds.
        ASSERT_EQ(names.size(), 2U);
        // Cutting ".epc" (4 characters) and ".h5" (3) must leave the same stem, since the two
        // files belong together. The names are compared with each other because the stem is not
        // spelled out per case.
        EXPECT_EQ(names[0].substr(0, names[0].size() - 4), names[1].substr(0, names[1].size() - 3));
        expect_sound(check(dir.path() / names[0]));
        const auto got = read_back(dir.path(), names[0]);
        EXPECT_EQ(got, c.expected.empty() ? std::vector<std::string>{want} : c.expected);
    }
}

// The code is expected to be a bare EPSG number of a projected system. 4326 is geographic, in
// degrees, and "EPSG:32631" is not a bare number; both give the same unknown CRS as no code at
// all, and the write still succeeds. The unit of the projected axes follows the code, and for 2264
// the vertical unit does too.
TEST(ResqmlWriter, TheLocalCrsFollowsTheOutputsSpatialReference) {
    struct Case {
        std::optional<std::string> srs;
        std::vector<std::string> crs_part;  // texts the CRS part holds
    };
    const Case cases[] = {
        {std::nullopt, {">Unnamed local CRS<", ">m</resqml2:ProjectedUom>", ">m</resqml2:VerticalUom>", "eml:ProjectedUnknownCrs"}},
        {"32631", {"WGS 84 / UTM zone 31N", ">m</resqml2:ProjectedUom>", ">32631</eml:EpsgCode>"}},
        {"2264", {">ftUS</resqml2:ProjectedUom>", ">ftUS</resqml2:VerticalUom>", ">2264</eml:EpsgCode>"}},
        {"2229", {">ftUS</resqml2:ProjectedUom>"}},
        {"27700", {">m</resqml2:ProjectedUom>"}},
        {"4326", {">Unnamed local CRS<", "eml:ProjectedUnknownCrs"}},
        {"EPSG:32631", {">Unnamed local CRS<", "eml:ProjectedUnknownCrs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.srs.value_or("none"));
        tev_testing::TempDir dir("resqml-crs");
        auto files = write(dir.path(), tg::point_set("P", {{0, 0, 0}}), c.srs);
        ASSERT_TRUE(files) << files.error().root();
        const auto j = check(dir.path() / "P.epc");
        expect_sound(j);
        for (const auto& [part, xml] : j["xml"].items()) {
            // The package holds other parts too, and the expected texts are looked for in the
            // depth CRS alone.
            if (!part.starts_with("obj_LocalDepth3dCrs_")) continue;
            // The patterns take in the ">" before the value and the closing tag after it, so
            // ">m</resqml2:ProjectedUom>" matches the whole unit and not the end of a longer one.
            for (const auto& text : c.crs_part) EXPECT_NE(xml.get<std::string>().find(text), std::string::npos) << text;
        }
    }
}

TEST(ResqmlWriter, RealPackagesComeBackTheSame) {
    FERROX_REAL_DATA_OR_SKIP(real, "resqml");
    // Counts the parts written, so that a directory without a usable package fails the test at the
    // end and does not pass with nothing compared.
    std::size_t written = 0;
    for (const auto& e : fs::directory_iterator(real)) {
        if (e.path().extension() != ".epc") continue;
        const std::string epc = e.path().filename().string();
        auto headers = tev_parsers::resqml::read_resqml_headers(real, epc, tev_parsers::ReaderGeometryKind::Undefined);
        ASSERT_TRUE(headers) << headers.error().root();
        for (const auto& h : *headers) {
            // Each representation of the source package is read alone, then each of its parts is
            // written to a fresh directory, so one package with one representation is expected
            // back.
            tev_parsers::resqml::ResqmlParser parser({false, *tev_helper::parse_uuid(*h.optional_text)});
            auto g = tev_testing::run(parser.parse(real, epc, tev_parsers::MemorySink{}));
            ASSERT_TRUE(g) << g.error().root();
            for (const auto& part : g->parts) {
                SCOPED_TRACE(epc + " " + part.metadata().name);
                // Several polylines come back in the order the joining gives.
                if (part.kind() == GeometryKind::MultiLine) continue;
                tev_testing::TempDir dir("resqml-real");
                auto files = write(dir.path(), part);
                ASSERT_TRUE(files) << files.error().root();
                const auto names = listing(dir.path());
                ASSERT_EQ(names.size(), 2U);
                expect_sound(check(dir.path() / names[0]));
                // The comparison is with what our reader made of the original package. It shows
                // that a write and a second read change nothing, not that the first read was
                // right.
                EXPECT_EQ(read_back(dir.path(), names[0]), std::vector<std::string>{describe(part)});
                ++written;
            }
        }
    }
    EXPECT_GT(written, 0U);
}

// The bounds (1, 2, 3) to (3, 3, 5) give 2 × 1 × 2 = 4 cells, and both columns have four values.
// One is tagged for vertices and one for cells, but in a voxet both belong to the cells and must
// be written there. `time` marks the z axis as temporal.
BufferedGeometry voxet(bool time) {
    auto grid = tev_geometry::BufferedVoxet::create(
        "V", Point{1000, 2000, 0}, tev_geometry::GridBound{{1, 2, 3}, {3, 3, 5}},
        tev_geometry::GridOrientation{{10, 0, 0}, {0, 10, 0}, {0, 0, -5}},
        {col<PropertyType::Float64>("vertex-tagged", {1, 2, 3, 4}),
         col<PropertyType::Integer>("cell-tagged", {1, 2, 3, 4}, true)},
        {}, time, std::nullopt, std::nullopt);
    return BufferedGeometry::make<GeometryKind::Voxet>(std::move(grid));
}

// A structured grid of 3 × 2 × 2 nodes: the node (1, 0, 1) is split on its
// cell column (0, 0), cell (1, 0, 0) is dead, a split face is the face of
// cell 0 in `direction` (+u: the step along J on node column 1) and the
// +v face of cell 1 (the step along I on node row 1 that goes on from it).
BufferedGeometry sgrid(bool with_face, tev_geometry::SplitFaceDirection direction = tev_geometry::SplitFaceDirection::UPlus) {
    // Nodes are listed with i fastest, then j, then k, so node (i, j, k) has index i + 3j + 6k.
    // All node, pillar and cell numbers below follow from this order. z is -k, so it falls as k
    // grows.
    std::vector<Point> points;
    for (int k = 0; k < 2; ++k) {
        for (int j = 0; j < 2; ++j) {
            for (int i = 0; i < 3; ++i) points.push_back({double(i), double(j), double(-k)});
        }
    }
    // Four flag bytes for each of the 12 nodes. A cell's flags sit on its low-corner node, so cell
    // (1, 0, 0) is marked at node 1, whose word takes up bytes 4 to 7.
    std::vector<std::uint8_t> flags(12 * 4, 0);
    // Word of node 1 (big-endian bytes): DEAD_CELL.
    flags[4 + 1] = 0x80;
    auto node_flags = tev_geometry::BufferedNodeFlags::from_outside(4, flags, 12);
    EXPECT_TRUE(node_flags);
    tev_geometry::BufferedSplitNodes split;
    // Node 7 is 1 + 0 · 3 + 1 · 6, which is (1, 0, 1). Cells marked true take the moved node at z
    // = -1.5, and the others keep the node at z = -1. The marked entries 1 and 5 are the cells of
    // column (0, 0) on both sides of the node along k.
    split.push(tev_geometry::FullSplitNode{7, {1, 0, -1.5}, {false, true, false, false, false, true, false, false}});
    std::vector<tev_geometry::BufferedSplitFace> faces;
    if (with_face) {
        auto f = tev_geometry::BufferedSplitFace::with_capacity(false, "fault a", 2);
        // Cells and orientations are parallel lists, so the two pushes for a face belong together.
        // With +u, cell 0 gives the step from pillar 1 to pillar 4, and the +v face of cell 1 goes
        // on from 4 to 5. Another direction for cell 0 breaks this path, which the refusal test
        // uses.
        f.cell_indices.push(0);
        f.cell_orientations.push(direction);
        f.cell_indices.push(1);
        f.cell_orientations.push(tev_geometry::SplitFaceDirection::VPlus);
        faces.push_back(std::move(f));
    }
    auto grid = tev_geometry::BufferedSGrid::from_outside(
        tg::meta("S", {col<PropertyType::Float64>("porosity", {0.1, 0.2}, true)}), tev_geometry::GridBound{{0, 0, 0}, {3, 2, 2}},
        points, std::nullopt, std::move(*node_flags), std::move(split), std::move(faces),
        tev_geometry::GridPropertyAlignment::Cell);
    EXPECT_TRUE(grid) << grid.error().root();
    return BufferedGeometry::make<GeometryKind::SGrid>(std::move(*grid));
}

// Matches a dataset by the end of its path, so callers need not know the groups above it. If
// several match, the first in iteration order is returned. If none does, a failure is noted and a
// null value comes back.
nlohmann::json dataset(const nlohmann::json& j, std::string_view suffix) {
    for (const auto& [path, d] : j["datasets"].items()) {
        if (path.ends_with(suffix)) return d;
    }
    ADD_FAILURE() << "no dataset " << suffix;
    return {};
}

BufferedGeometry gapped_sgrid(bool on_nodes, bool faces_by_layer = false);

TEST(ResqmlWriter, GridsAreReadByTheIndependentTools) {
    {
        SCOPED_TRACE("voxet with a lower bound beyond 0, in time");
        tev_testing::TempDir dir("resqml-voxet");
        auto files = write(dir.path(), voxet(true));
        ASSERT_TRUE(files) << files.error().root();
        const auto j = check(dir.path() / "V.epc");
        expect_sound(j);
        const auto points = dataset(j, "/Points");
        // The order is k, j, i, then xyz. The 2 × 1 × 2 cells need 3, 2 and 3 nodes along i, j and
        // k, hence [3, 2, 3, 3].
        EXPECT_EQ(points["shape"], nlohmann::json::parse("[3, 2, 3, 3]"));
        // The first node is the lower-bound node; i runs fastest.
        const auto& v = points["values"];
        // The lower bound (1, 2, 3) puts the first node at 1000 + 1 · 10, 2000 + 2 · 10 and 0 + 3
        // · (-5), which is (1010, 2020, -15). The fourth value is the x of the next node along i,
        // 1020.
        EXPECT_EQ(v[0], 1010.0);
        EXPECT_EQ(v[1], 2020.0);
        EXPECT_EQ(v[2], -15.0);
        EXPECT_EQ(v[3], 1020.0);
        for (const auto& [path, d] : j["datasets"].items()) {
            if (path.ends_with("values_patch0")) {
                // Both columns have the cell shape in k, j, i order, the one tagged for vertices
                // included.
                EXPECT_EQ(d["shape"], nlohmann::json::parse("[2, 1, 2]")) << path;
            }
        }
        // Set when a time CRS part is met; without it, the loop would pass for a package that
        // holds none.
        bool time_crs = false;
        for (const auto& [part, type] : j["content_types"].items()) {
            if (part.starts_with("obj_LocalTime3dCrs_")) {
                time_crs = true;
                EXPECT_EQ(type, "application/x-resqml+xml;version=2.0;type=obj_LocalTime3dCrs");
            }
        }
        EXPECT_TRUE(time_crs);
        for (const auto& [part, xml] : j["xml"].items()) {
            if (part.find("Property_") != std::string::npos) {
                EXPECT_NE(xml.get<std::string>().find(">cells</"), std::string::npos) << part;
            }
        }
    }
    {
        SCOPED_TRACE("structured grid with a split node, a dead cell and a split face");
        tev_testing::TempDir dir("resqml-sgrid");
        auto files = write(dir.path(), sgrid(true));
        ASSERT_TRUE(files) << files.error().root();
        const auto j = check(dir.path() / "S.epc");
        expect_sound(j);
        // Each of the 2 node layers holds the 3 × 2 = 6 pillars followed by the one split
        // coordinate line, 7 points in all. The split line is stored for both layers though only
        // its second node is moved.
        EXPECT_EQ(dataset(j, "/Points")["shape"], nlohmann::json::parse("[2, 7, 3]"));
        const auto p = dataset(j, "/Points")["values"];
        // Layer 0 of the split line copies its pillar; layer 1 is the split node.
        EXPECT_EQ(std::vector<double>({p[18], p[19], p[20]}), std::vector<double>({1, 0, 0}));
        EXPECT_EQ(std::vector<double>({p[39], p[40], p[41]}), std::vector<double>({1, 0, -1.5}));
        EXPECT_EQ(dataset(j, "/CellGeometryIsDefined")["values"], nlohmann::json::parse("[1, 0]"));
        // The three datasets are read together: the split line stands in for pillar 1, and its run
        // of cell columns ends at 1 in cumulativeLength, so it serves a single column, number 0.
        EXPECT_EQ(dataset(j, "/PillarIndices")["values"], nlohmann::json::parse("[1]"));
        EXPECT_EQ(dataset(j, "/elements")["values"], nlohmann::json::parse("[0]"));
        EXPECT_EQ(dataset(j, "/cumulativeLength")["values"], nlohmann::json::parse("[1]"));
        EXPECT_EQ(dataset(j, "/PillarIndices")["dtype"], "uint32");
        // The face as a path of pillars, each numbered i + 3j: (1, 0) is 1, (1, 1) is 4 and (2, 1)
        // is 5. Two steps give three pillars.
        EXPECT_EQ(dataset(j, "subrepresentation_elementIndices0_patch0")["values"], nlohmann::json::parse("[1, 4, 5]"));
        EXPECT_EQ(dataset(j, "values_patch0")["shape"], nlohmann::json::parse("[1, 1, 2]"));
    }
    for (const bool on_nodes : {false, true}) {
        // Cell layer 1 of 3 is dead with its cell values missing: a K gap
        // after RESQML layer 0, its nodes kept, its cells not stored.
        SCOPED_TRACE(on_nodes ? "structured grid with a K gap, node columns" : "structured grid with a K gap, cell columns");
        tev_testing::TempDir dir("resqml-gap");
        auto files = write(dir.path(), gapped_sgrid(on_nodes));
        ASSERT_TRUE(files) << files.error().root();
        const auto j = check(dir.path() / "G.epc");
        expect_sound(j);
        // Twelve pillars and one split line make 13 points per layer. All 4 node layers stay: 2
        // stored cell layers and one gap need 2 + 1 + 1 of them.
        EXPECT_EQ(dataset(j, "/Points")["shape"], nlohmann::json::parse("[4, 13, 3]"));
        // One flag for each boundary between stored layers. With 2 stored layers there is one
        // boundary, and the 1 says that a gap lies there.
        EXPECT_EQ(dataset(j, "/GapAfterLayer")["values"], nlohmann::json::parse("[1]"));
        // The flags cover the 2 × 6 cells that are stored. The single 0 at index 5 is cell (2, 1,
        // 0), as 2 + 1 · 3 = 5, which is dead outside the gap and so stays in the array.
        EXPECT_EQ(dataset(j, "/CellGeometryIsDefined")["values"],
                  nlohmann::json::parse("[1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1]"));
        for (const auto& [path, d] : j["datasets"].items()) {
            if (!path.ends_with("values_patch0")) continue;
            // Node columns get a value on the split line too, hence 13 per layer. Cell columns
            // leave out the gap and have 2 layers of 2 × 3.
            EXPECT_EQ(d["shape"], nlohmann::json::parse(on_nodes ? "[4, 13]" : "[2, 2, 3]")) << path;
            // The facies column is stored in another type, so this picks the porosity. Its values
            // jump from 0.05 to 0.12 because cells 6 to 11 make up the gap.
            if (!on_nodes && d["dtype"] == "float64") {
                EXPECT_EQ(d["values"], nlohmann::json::parse("[0, 0.01, 0.02, 0.03, 0.04, 0.05, 0.12, 0.13, 0.14, "
                                                              "0.15, 0.16, 0.17]"));
            }
        }
        for (const auto& [part, xml] : j["xml"].items()) {
            if (part.find("IjkGridRepresentation_") == std::string::npos) continue;
            const auto text = xml.get<std::string>();
            EXPECT_NE(text.find(">2</resqml2:Nk>"), std::string::npos) << text;
            const auto gaps = text.find("<resqml2:KGaps");
            ASSERT_NE(gaps, std::string::npos) << text;
            // The search starts at the KGaps element, so a Count that stands earlier in the part
            // cannot satisfy it.
            EXPECT_NE(text.find(">1</resqml2:Count>", gaps), std::string::npos) << text;
        }
    }
    {
        // A value in the dead layer keeps it a layer of dead cells.
        SCOPED_TRACE("structured grid with a dead layer that holds a value");
        auto g = gapped_sgrid(false);
        auto& columns = g.get_if<GeometryKind::SGrid>()->metadata.properties;
        // Every entry is missing but that of cell 7, which lies in layer 1 as 7 / 6 = 1. That one
        // value is enough to keep the layer: as a gap, its cells would not be stored and the 0.5
        // would be lost.
        std::vector<std::optional<double>> porosity(18);
        porosity[7] = 0.5;
        columns[0] = col<PropertyType::Float64>("porosity", porosity, true);
        tev_testing::TempDir dir("resqml-gap");
        auto files = write(dir.path(), g);
        ASSERT_TRUE(files) << files.error().root();
        const auto j = check(dir.path() / "G.epc");
        expect_sound(j);
        for (const auto& [path, d] : j["datasets"].items()) {
            // Without a gap no such dataset may exist, and the columns go back to 3 full layers of
            // 2 × 3 cells.
            EXPECT_FALSE(path.ends_with("/GapAfterLayer")) << path;
            if (path.ends_with("values_patch0")) {
                EXPECT_EQ(d["shape"], nlohmann::json::parse("[3, 2, 3]")) << path;
            }
        }
    }
}

// A grid in the terms the format keeps: voxet lattices; structured grid
// nodes, dead cells (the other flag bits are derived by the reader),
// split nodes, split faces and columns.
std::string describe_grid(const BufferedGeometry& g) {
    // The columns are printed without their alignment: a voxet's columns are on the cells whatever
    // their tag, and a structured grid states one alignment for all its columns as "cells" or
    // "nodes".
    std::string out = fmt::format("{} {}", g.metadata().name, static_cast<int>(g.kind()));
    const auto bounds = [&](const tev_geometry::GridBound& b) {
        out += fmt::format(" {}..{} {}..{} {}..{}", b.lower.x, b.upper.x, b.lower.y, b.upper.y, b.lower.z, b.upper.z);
    };
    if (const auto* v = g.get_if<GeometryKind::Voxet>()) {
        const auto& o = v->orientation;
        out += fmt::format(" at ({} {} {}) time {}", v->metadata.origin.x, v->metadata.origin.y, v->metadata.origin.z,
                           v->metadata.temporal_z_axis);
        bounds(v->bounds);
        out += fmt::format(" u({} {} {}) v({} {} {}) w({} {} {})", o.u_direction.u, o.u_direction.v, o.u_direction.w,
                           o.v_direction.u, o.v_direction.v, o.v_direction.w, o.w_direction.u, o.w_direction.v,
                           o.w_direction.w);
    }
    if (const auto* s = g.get_if<GeometryKind::SGrid>()) {
        bounds(s->bounds);
        out += fmt::format(" {}", s->prop_alignment == tev_geometry::GridPropertyAlignment::Cell ? "cells" : "nodes");
        // -0 and 0 are the same coordinate (+ 0.0 makes both 0).
        for (const auto& p : s->points.span()) out += fmt::format(" ({} {} {})", p.x + 0.0, p.y + 0.0, p.z + 0.0);
        // A grid may have no flags at all. It then prints an empty list of dead cells, the same as
        // a grid whose flags mark none.
        const auto words = s->flags ? s->flags->as_u32_vec() : std::vector<std::uint32_t>{};
        // Only nodes that own a cell (not on the high I, J or K side).
        const auto e = *s->bounds.extents();
        out += "\n  dead cells:";
        for (std::size_t n = 0; n < words.size(); ++n) {
            const bool owns = n % e[0] + 1 < e[0] && n / e[0] % e[1] + 1 < e[1] && n / (e[0] * e[1]) + 1 < e[2];
            if (owns && (words[n] & tev_geometry::node_flag::DEAD_CELL) != 0) out += fmt::format(" {}", n);
        }
        out += "\n  split nodes:";
        for (const auto& n : s->split_nodes.vec.span()) {
            out += fmt::format(" {}->({} {} {})/", n.vertex_index, n.destination.x, n.destination.y, n.destination.z);
            // The eight digits follow the order of shifted_cells, so the text also compares which
            // cells take the moved node.
            for (bool b : n.shifted_cells) out += b ? "1" : "0";
        }
        for (const auto& f : s->split_faces) {
            out += fmt::format("\n  face {}:", f.name);
            for (std::size_t c = 0; c < f.cell_indices.size(); ++c) {
                out += fmt::format(" {}/{}", f.cell_indices[c], static_cast<int>(f.cell_orientations[c]));
            }
        }
    }
    for (const auto& p : g.metadata().properties) {
        out += fmt::format("\n  {}:", p.name());
        for (std::size_t i = 0; i < p.len(); ++i) out += " " + value_text(tev_geometry::value_at(p, i));
    }
    return out;
}

// A structured grid of 4 × 3 × 4 nodes (3 × 2 × 3 cells): cell layer 1 is
// dead throughout (what a K gap reads as) and so is cell (2, 1, 0); a
// split coordinate line on pillar (1, 1) shifts the columns (1, 1) and
// (1, 0) on every layer; a fault trace turns from J to I around that
// pillar. `on_nodes` puts the columns on the nodes instead of the cells.
BufferedGeometry gapped_sgrid(bool on_nodes, bool faces_by_layer) {
    // With 12 pillars per layer, node (i, j, k) is i + 4j + 12k and cell (i, j, k) is i + 3j + 6k.
    // The two counts differ, so a cell number cannot be used to address a node's flags.
    constexpr std::uint64_t nu = 4, nv = 3, nw = 4, pillars = nu * nv;
    std::vector<Point> points;
    for (std::uint64_t k = 0; k < nw; ++k) {
        for (std::uint64_t j = 0; j < nv; ++j) {
            for (std::uint64_t i = 0; i < nu; ++i) {
                // x drifts with k and z falls with i, so the pillars lean and the layers slope,
                // and points with swapped axes would not match by chance. Steps of 0.25 and 0.5
                // are exact in binary.
                points.push_back({10.0 * double(i) + 0.25 * double(k), 20.0 * double(j), -5.0 * double(k) - 0.5 * double(i)});
            }
        }
    }
    std::vector<std::uint32_t> words(pillars * nw, 0);
    for (std::uint64_t j = 0; j + 1 < nv; ++j) {
        // Adding `pillars` moves to node layer 1. The loops stop one short of nv and nu because
        // the last row and column of nodes own no cell.
        for (std::uint64_t i = 0; i + 1 < nu; ++i) words[pillars + j * nu + i] |= tev_geometry::node_flag::DEAD_CELL;
    }
    // Node 6 is the low corner of cell (2, 1, 0). Only this cell of layer 0 is dead, so the layer
    // stays in the package.
    words[1 * nu + 2] |= tev_geometry::node_flag::DEAD_CELL;
    std::vector<std::uint8_t> bytes;
    for (auto w : words) {
        const auto b = tev_geometry::node_flag_bytes(w);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    auto node_flags = tev_geometry::BufferedNodeFlags::from_outside(4, bytes, pillars * nw);
    EXPECT_TRUE(node_flags);
    tev_geometry::BufferedSplitNodes split;
    for (std::uint64_t k = 0; k < nw; ++k) {
        // The split nodes are 5, 17, 29 and 41, pillar (1, 1) on each of the four layers. Each is
        // lowered by 1.5, so no part of the split line falls together with its pillar.
        const std::uint64_t n = k * pillars + nu + 1;
        Point d = points[n];
        d.z -= 1.5;
        // The even entries are the cells at the node's own i and the odd ones those at i - 1. For
        // pillar (1, 1) this shifts columns (1, 0) and (1, 1) on both sides along k.
        split.push(tev_geometry::FullSplitNode{n, d, {true, false, true, false, true, false, true, false}});
    }
    std::vector<tev_geometry::BufferedSplitFace> faces;
    auto f = tev_geometry::BufferedSplitFace::with_capacity(true, "fault a", 6);
    // Step by step as our reader gives them, or layer by layer.
    // The +J step (1, 0) → (1, 1) is the +u face of cell (0, 0), the +I
    // step (1, 1) → (2, 1) the +v face of cell (1, 0).
    const std::pair<std::uint64_t, tev_geometry::SplitFaceDirection> steps[]{
        {0, tev_geometry::SplitFaceDirection::UPlus}, {1, tev_geometry::SplitFaceDirection::VPlus}};
    for (std::uint64_t outer = 0; outer < (faces_by_layer ? nw - 1 : 2); ++outer) {
        for (std::uint64_t inner = 0; inner < (faces_by_layer ? 2 : nw - 1); ++inner) {
            const auto& [cell, direction] = steps[faces_by_layer ? inner : outer];
            // Each cell layer adds 6 to the cell number. Step by step the list is 0, 6, 12, 1, 7,
            // 13, and layer by layer it is 0, 1, 6, 7, 12, 13. The loops trade places, and both
            // lists hold the same six faces.
            f.cell_indices.push(cell + 6 * (faces_by_layer ? outer : inner));
            f.cell_orientations.push(direction);
        }
    }
    faces.push_back(std::move(f));
    tev_geometry::PropertyList columns;
    if (on_nodes) {
        std::vector<std::optional<double>> t;
        std::vector<std::optional<std::int64_t>> z;
        for (std::uint64_t n = 0; n < pillars * nw; ++n) {
            // Every seventh node from 3 on has no temperature. Node 17 is one of them and is also
            // a split node. The zones run from -20 to 27, so negative integers are covered.
            t.push_back(n % 7 == 3 ? std::nullopt : std::optional(0.5 * double(n)));
            z.push_back(std::int64_t(n) - 20);
        }
        columns.push_back(col<PropertyType::Float64>("temperature", t));
        columns.push_back(col<PropertyType::Integer>("zone", z));
    } else {
        std::vector<std::optional<double>> porosity;
        std::vector<std::optional<std::string>> facies;
        for (std::uint64_t c = 0; c < 18; ++c) {
            // Cells 6 to 11 are layer 1. Both columns must be missing there, as a single value
            // would keep the writer from storing the layer as a gap.
            const bool gap = c / 6 == 1;
            porosity.push_back(gap ? std::nullopt : std::optional(0.01 * double(c)));
            // Cell 5 is dead but outside the gap. It keeps its porosity of 0.05 and has no facies,
            // so both a value and a missing entry on a dead cell are compared.
            facies.push_back(gap || c == 5 ? std::nullopt : std::optional(std::string(c % 2 == 0 ? "sand" : "shale")));
        }
        columns.push_back(col<PropertyType::Float64>("porosity", porosity, true));
        columns.push_back(col<PropertyType::String>("facies", facies, true));
    }
    auto grid = tev_geometry::BufferedSGrid::from_outside(
        tg::meta("G", std::move(columns)), tev_geometry::GridBound{{0, 0, 0}, {nu, nv, nw}}, points, std::nullopt,
        std::move(*node_flags), std::move(split), std::move(faces),
        on_nodes ? tev_geometry::GridPropertyAlignment::Point : tev_geometry::GridPropertyAlignment::Cell);
    EXPECT_TRUE(grid) << grid.error().root();
    return BufferedGeometry::make<GeometryKind::SGrid>(std::move(*grid));
}

TEST(ResqmlWriter, IjkGridsReadBackThroughOurReader) {
    struct Case {
        std::string what;
        BufferedGeometry geometry;
        bool as_voxet = false;
        std::string expected;  // empty: the geometry itself
    };
    std::vector<Case> cases;
    cases.push_back({"structured grid, cell columns", gapped_sgrid(false), false, ""});
    cases.push_back({"structured grid, node columns", gapped_sgrid(true), false, ""});
    // The order in which the faces are listed is not kept. They come back step by step, so the
    // expected text is that of the grid built with its faces in that order.
    cases.push_back({"structured grid, face listed layer by layer", gapped_sgrid(false, true), false,
                     describe_grid(gapped_sgrid(false))});
    // The lower-bound node becomes the origin; every column is on the cells.
    cases.push_back({"voxet with a lower bound beyond 0", voxet(false), true,
                     "V 4 at (1010 2020 -15) time false 0..2 0..1 0..2 u(10 0 0) v(0 10 0) w(0 0 -5)\n"
                     "  vertex-tagged: 1 2 3 4\n  cell-tagged: 1 2 3 4"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_testing::TempDir dir("resqml-ijk");
        const std::string want = c.expected.empty() ? describe_grid(c.geometry) : c.expected;
        auto files = write(dir.path(), c.geometry);
        ASSERT_TRUE(files) << files.error().root();
        const auto names = listing(dir.path());
        ASSERT_EQ(names.size(), 2U);
        expect_sound(check(dir.path() / names[0]));
        auto headers = tev_parsers::resqml::read_resqml_headers(dir.path(), names[0], tev_parsers::ReaderGeometryKind::Undefined);
        ASSERT_TRUE(headers) << headers.error().root();
        // Checked before the first header is used, since taking an element of an empty list is
        // undefined.
        ASSERT_EQ(headers->size(), 1U);
        // With `as_voxet` set, the parser gives back a regular lattice where it would otherwise
        // build a structured grid from the same kind of part.
        tev_parsers::resqml::ResqmlParser parser({c.as_voxet, *tev_helper::parse_uuid(*(*headers)[0].optional_text)});
        auto read = tev_testing::run(parser.parse(dir.path(), names[0], tev_parsers::MemorySink{}));
        ASSERT_TRUE(read) << read.error().root();
        ASSERT_EQ(read->parts.size(), 1U);
        EXPECT_EQ(describe_grid(read->parts[0]), want);
    }
}

// What a written grid says of its axes and units, as lxml reads the parts:
// KDirection follows the sign of w, GridIsRighthanded is (u × v) · w > 0,
// a time CRS declares milliseconds. Structured grids take the K sense from
// their first and last node layers and the handedness from their first
// cell.
TEST(ResqmlWriter, GridsDeclareTheirDirectionsAndUnits) {
    using tev_geometry::GridOrientation;
    // Builds a block of 2 × 2 × 2 cells at the origin without columns, so only the axes and the
    // time flag differ between the cases.
    const auto cube = [](GridOrientation o, bool time) {
        auto grid = tev_geometry::BufferedVoxet::create("V", Point{0, 0, 0}, tev_geometry::GridBound{{0, 0, 0}, {2, 2, 2}},
                                                        o, {}, {}, time, std::nullopt, std::nullopt);
        return BufferedGeometry::make<GeometryKind::Voxet>(std::move(grid));
    };
    struct Case {
        std::string what;
        BufferedGeometry geometry;
        std::string k_direction;
        std::string right_handed;
        std::string time_uom;  // empty: a depth CRS
    };
    std::vector<Case> cases;
    // u × v is (0, 0, 1) and its product with w = (0, 0, -4) is -4, so the grid is not
    // right-handed. In the third case v is turned, u × v is (0, 0, -1), and the product with w =
    // (0, 0, -1) is 1, so it is.
    cases.push_back({"w down", cube({{1, 0, 0}, {0, 1, 0}, {0, 0, -4}}, true), "down", "false", "ms"});
    cases.push_back({"w up", cube({{1, 0, 0}, {0, 1, 0}, {0, 0, 4}}, false), "up", "true", ""});
    cases.push_back({"w down, v turned", cube({{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}, false), "down", "true", ""});
    cases.push_back({"structured grid, z falling with k", sgrid(false), "down", "false", ""});
    {
        // A real time cube: its z holds milliseconds, falling with k.
        const auto real = tev_testing::real_data_dir("segy");
        tev_parsers::segy::ExtendedSegySettings settings;
        settings.z_axis_type = tev_parsers::segy::ZAxisType::Temporal;
        tev_parsers::segy::SegyParser parser(tev_parsers::segy::SegyReaderKind::Grid, settings);
        auto cube = tev_testing::run(parser.parse(real, "f3.sgy", tev_parsers::MemorySink{}));
        // Outside CI a cube that cannot be read just drops its case, so the test can run without
        // the real data. In CI the same counts as a failure.
        if (!cube && tev_testing::running_in_ci()) ADD_FAILURE() << cube.error().full();
        // Its handedness is what the tools find in the written points.
        if (cube) cases.push_back({"f3.sgy as a time cube", std::move(cube->parts.at(0)), "down", "", "ms"});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_testing::TempDir dir("resqml-axes");
        auto files = write(dir.path(), c.geometry);
        ASSERT_TRUE(files) << files.error().root();
        const auto j = check(dir.path() / listing(dir.path())[0]);
        expect_sound(j);
        bool grid_seen = false;
        bool time_seen = false;
        for (const auto& [part, xml] : j["xml"].items()) {
            const auto text = xml.get<std::string>();
            if (part.find("IjkGridRepresentation_") != std::string::npos) {
                grid_seen = true;
                EXPECT_NE(text.find(">" + c.k_direction + "</resqml2:KDirection>"), std::string::npos) << text;
                // An empty text leaves the handedness out of this check. expect_sound has already
                // compared the declared value with the one found from the points, where there is
                // one.
                if (!c.right_handed.empty()) {
                    EXPECT_NE(text.find(">" + c.right_handed + "</resqml2:GridIsRighthanded>"), std::string::npos) << text;
                }
            }
            if (part.find("LocalTime3dCrs_") != std::string::npos) {
                time_seen = true;
                EXPECT_NE(text.find(">" + c.time_uom + "</resqml2:TimeUom>"), std::string::npos) << text;
            }
        }
        EXPECT_TRUE(grid_seen);
        // Works in both directions: a time grid must have a time CRS, and a depth grid must not.
        EXPECT_EQ(time_seen, !c.time_uom.empty());
    }
}

// The HDF5 file is named by a URI reference: what the file name keeps
// beyond the unreserved characters is percent-encoded in the relationship,
// and the package reads back.
TEST(ResqmlWriter, TheArrayFileIsNamedAsAUriReference) {
    tev_testing::TempDir dir("resqml-uri");
    const std::vector<Point> three{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // The name holds a blank and many of the reserved URI characters that a file name can carry,
    // so each that stays in the file name has to be encoded in the relationship.
    auto files = write(dir.path(), tg::point_set("cube (1)+x,y=z;w!$&'@", three));
    ASSERT_TRUE(files) << files.error().root();
    const auto names = listing(dir.path());
    ASSERT_EQ(names.size(), 2U);
    const auto j = check(dir.path() / names[0]);
    expect_sound(j);
    bool target_seen = false;
    for (const auto& [part, rels] : j["rels"].items()) {
        for (const auto& r : rels) {
            if (r[1] == "externalResource") {
                target_seen = true;
                const auto target = r[2].get<std::string>();
                // Two checks are needed. Decoding must give the exact file name, and the raw text
                // may hold only unreserved characters, "%" and "/". A target left unencoded could
                // pass the first but not the second.
                EXPECT_EQ(tev_helper::percent_decode(target), names[1]);
                EXPECT_EQ(target.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%/"),
                          std::string::npos)
                    << target;
            }
        }
    }
    EXPECT_TRUE(target_seen);
    auto headers = tev_parsers::resqml::read_resqml_headers(dir.path(), names[0], tev_parsers::ReaderGeometryKind::Undefined);
    ASSERT_TRUE(headers) << headers.error().root();
    ASSERT_EQ(headers->size(), 1U);
    tev_parsers::resqml::ResqmlParser parser({false, *tev_helper::parse_uuid(*(*headers)[0].optional_text)});
    auto read = tev_testing::run(parser.parse(dir.path(), names[0], tev_parsers::MemorySink{}));
    // The reader has to decode the target to find the array file, so the three points coming back
    // show that the link works from end to end.
    ASSERT_TRUE(read) << read.error().full();
    ASSERT_EQ(read->parts.size(), 1U);
    const auto* points = read->parts[0].get_if<GeometryKind::PointSet>();
    ASSERT_TRUE(points);
    EXPECT_EQ(points->points.size(), 3U);
}

// Descriptors of this process on files in `dir` (removed ones too).
std::size_t descriptors_into(const fs::path& dir) {
    // Each entry of /proc/self/fd is a link to the open file. For a removed file Linux adds "
    // (deleted)" after the path, so a test on the start of the path still finds it. Where there is
    // no /proc the iterator is empty and the count is 0.
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        const auto target = fs::read_symlink(e.path(), ec).string();
        // The slash after the directory keeps out a neighbour whose name merely starts the same.
        // An entry whose link cannot be read is skipped.
        if (!ec && target.starts_with(dir.string() + "/")) ++n;
    }
    return n;
}

TEST(ResqmlWriter, RefusedInputsLeaveNoFile) {
    const std::vector<Point> three{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    auto vec = tev_geometry::RawProperty::new_empty(PropertyType::VecFloat64, "v");
    struct Case {
        std::string what;
        BufferedGeometry geometry;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"solid", tg::tetra("X", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{{0, 1, 2, 3}}}),
                     "Solids are not supported by the Resqml writer (a Tetrahedral given)."});
    // The solid sits two collections deep, so the check has to go through the nesting and not look
    // at the top level alone.
    cases.push_back({"solid in a collection",
                     tg::collection("C", {tg::collection("D", {tg::tetra("X", {{0, 0, 0}}, {{{0, 0, 0, 0}}})})}),
                     "Solids are not supported by the Resqml writer (a Tetrahedral given)."});
    cases.push_back({"vector column", tg::point_set("P", three, {tev_geometry::Property::vertex(vec)}),
                     "RESQML writer: column v holds List of Float (64-bit) values, which it cannot write"});
    // Two values for three points. The count is compared with the geometry, so a short column is
    // refused and not padded.
    cases.push_back({"short column", tg::point_set("P", three, {col<PropertyType::Float64>("d", {1, 2})}),
                     "Property d has 2 values, the geometry has 3"});
    // A tab in the geometry's own name is refused, whereas in a column name the round-trip test
    // expects it to be replaced by "_".
    cases.push_back({"control character", tg::point_set("a\tb", three), "a\tb cannot be written in XML"});
    cases.push_back({"U+FFFF", tg::point_set("bad\uFFFFname", three), "bad\uFFFFname cannot be written in XML"});
    cases.push_back({"U+FFFE", tg::point_set("bad\uFFFEname", three), "bad\uFFFEname cannot be written in XML"});
    cases.push_back({"invalid UTF-8 category",
                     tg::point_set("P", three, {col<PropertyType::String>("s", {std::string("\xff"), {}, {}})}),
                     "cannot be written in XML"});
    cases.push_back({"W face", sgrid(true, tev_geometry::SplitFaceDirection::WPlus),
                     "Resqml writer cannot write \"W\" orientated faces (face: \"fault a\")."});
    // The -u face of cell 0 joins pillars 0 and 3, and its -v face in the next case joins 0 and 1.
    // The +v face of cell 1 joins 4 and 5, so in neither case is there a shared pillar to go on
    // from.
    cases.push_back({"face that turns back", sgrid(true, tev_geometry::SplitFaceDirection::UMinus),
                     "Split face fault a is not one path of pillars: cell 1 does not go on from pillar 0"});
    cases.push_back({"face that is no path of pillars", sgrid(true, tev_geometry::SplitFaceDirection::VMinus),
                     "Split face fault a is not one path of pillars: cell 1 does not go on from pillar 0"});
    cases.push_back({"empty point set", tg::point_set("E", {}), "Nothing to write: E has no points"});
    // With an entry missing, the null mark is needed, and the first value could not be told from
    // it. The same value is accepted in a column without gaps.
    cases.push_back({"reserved null value",
                     tg::point_set("P", three, {col<PropertyType::Integer>("i", {kMin, std::nullopt, 1})}),
                     "Property i holds -9223372036854775808, the value that marks missing entries"});
    cases.push_back({"profile without parts", tg::collection(GeometryKind::Profile, "Pr", {}),
                     "Nothing to write: Pr has no parts"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_testing::TempDir dir("resqml-refused");
        auto files = write(dir.path(), c.geometry);
        ASSERT_FALSE(files);
        // Looked for as a part of the message, since some cases give only its fixed end, such as
        // the one with invalid UTF-8.
        EXPECT_NE(files.error().root().find(c.error), std::string::npos) << files.error().root();
        // Those that fail part-way (split faces, null values) close their
        // entries over the removed files.
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});
        // An empty directory alone does not show that the files were closed, because a removed
        // file can still be held open.
        EXPECT_EQ(descriptors_into(dir.path()), 0U);
    }
}

// A write whose arrays will not fit the output room is refused as the
// first array past it is made, before the library writes it, not once
// the array file is whole; the package, its array file and the scratch
// file the arrays go to first are all gone.
TEST(ResqmlWriter, AnArrayPastTheOutputRoomIsRefusedAsItIsMade) {
    std::vector<Point> points;
    std::vector<tev_geometry::Triangle> triangles;
    for (std::int64_t i = 0; i < 100'000; ++i) {
        points.push_back({static_cast<double>(i), static_cast<double>(i % 7), 0});
        const auto at = static_cast<std::uint64_t>(i);
        // The remainder keeps the last triangles within the points: for i = 99,999 the corners are
        // 99,999, 0 and 1.
        triangles.push_back({{at, (at + 1) % 100'000, (at + 2) % 100'000}});
    }
    tev_testing::TempDir dir("resqml-room");
    FileWriter files(dir.path());
    // 1 MB: the points alone are 2.4 MB.
    tev_writers::writer_helper::set_output_limit(1'000'000);
    // Starts as a failure, because the result is assigned inside the block that limits the life of
    // the watch.
    tev_helper::Result<FileWriter> written = tev_helper::fail("not written");
    {
        // The watch covers just this write and ends with the block. The name given to it is the
        // "T:" at the start of the error.
        const tev_writers::writer_helper::OutputRoomWatch room(files, "T");
        ResqmlWriter writer;
        written = tev_testing::run(writer.write(std::move(files), tg::tin("T", std::move(points), std::move(triangles))));
    }
    // The limit outlives the write, so it is lifted before the first ASSERT. If that one returned
    // early with the limit still set, later tests would run under it.
    tev_writers::writer_helper::set_output_limit(std::nullopt);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().root().find("T: more than 1000000 bytes would be written"), std::string::npos)
        << written.error().full();
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(descriptors_into(dir.path()), 0U);
}

TEST(ResqmlWriter, AnotherWriteOfTheNameGetsItsOwnPair) {
    tev_testing::TempDir dir("resqml-names");
    const std::vector<Point> three{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // A stray array file takes the bare stem from both files.
    { std::ofstream(dir.path() / "P.h5") << "not ours"; }
    ResqmlWriter writer;
    auto files = tev_testing::run(writer.write(FileWriter(dir.path()), tg::point_set("P", three)));
    ASSERT_TRUE(files) << files.error().root();
    // The writer returned by the first write is handed on to the second, so both go through the
    // same FileWriter into one directory.
    files = tev_testing::run(writer.write(std::move(*files), tg::point_set("P", three)));
    ASSERT_TRUE(files) << files.error().root();
    // "P.epc" was free, but the two files take one suffix together, so the first pair is P_1 and
    // the second P_2. The stray file is neither overwritten nor removed.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"P.h5", "P_1.epc", "P_1.h5", "P_2.epc", "P_2.h5"}));
    const auto j = check(dir.path() / "P_2.epc");
    expect_sound(j);
    for (const auto& [part, rels] : j["rels"].items()) {
        for (const auto& r : rels) {
            if (r[0] == "Hdf5File") {
                // The package has to name the array file made with it. A target built from the
                // geometry's name alone would be "P.h5", the stray file.
                EXPECT_EQ(r[2], "P_2.h5");
            }
        }
    }
}

TEST(ResqmlWriter, ACopyOfTheRecordSharesItsArrayFile) {
    tev_testing::TempDir dir("resqml-copy");
    auto file = tev_hdf5::File::create(dir.path() / "a.h5");
    ASSERT_TRUE(file);
    ResqmlWriter record;
    record.hdf5_file = file->id();
    record.srs_code = "32631";
    // HDF5 counts the references to an identifier and closes the object when the count reaches 0.
    // The test compares with the count before the copy, not with a fixed number.
    const int before = H5Iget_ref(static_cast<hid_t>(file->id()));
    ResqmlWriter copy = record.copy_for_write();
    EXPECT_EQ(copy.hdf5_file, record.hdf5_file);
    EXPECT_EQ(copy.srs_code, record.srs_code);
    // The copy holds a reference of its own to the same identifier, so each copy must be given to
    // release_copy once; otherwise the array file stays open.
    EXPECT_EQ(H5Iget_ref(static_cast<hid_t>(file->id())), before + 1);
    ResqmlWriter::release_copy(copy);
    // The release gives back only the copy's reference, and `file` still owns an open file.
    EXPECT_EQ(H5Iget_ref(static_cast<hid_t>(file->id())), before);
    ResqmlWriter stale;
    stale.hdf5_file = 123456789;
    // An identifier that HDF5 does not know cannot be shared, so the copy gets -1 and not the
    // stale number.
    EXPECT_EQ(stale.copy_for_write().hdf5_file, -1);
}

} // namespace
