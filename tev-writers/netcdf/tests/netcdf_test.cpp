// Voxets written as netCDF and read back through the grid reader and
// python3-netcdf4; refused voxets leave no file.

#include "tev_writers/netcdf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tev_geometry/column_ledger.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;
using tev_writers::FileWriter;

struct Column {
    std::string name;
    PropertyType type;
    std::vector<PropertyValue> values;
};

tev_geometry::Vec3 vec(double u, double v, double w) { return tev_geometry::Vec3{u, v, w}; }

struct VoxetSpec {
    std::string name = "block";
    tev_geometry::Point origin{100, 200, -50};
    tev_geometry::IndexPoint lower{0, 0, 0};
    tev_geometry::IndexPoint upper{4, 3, 2};
    tev_geometry::Vec3 u = vec(10, 0, 0), v = vec(0, 5, 0), w = vec(0, 0, 2);
    bool temporal = false;
    std::vector<Column> columns;
    tev_geometry::AttributeList attributes;
};

std::uint64_t cells(const VoxetSpec& s) {
    return static_cast<std::uint64_t>((s.upper.x - s.lower.x) * (s.upper.y - s.lower.y) * (s.upper.z - s.lower.z));
}

tev_geometry::BufferedVoxet make(const VoxetSpec& s) {
    tev_geometry::PropertyList properties;
    for (const auto& c : s.columns) {
        auto raw = tev_geometry::RawProperty::new_empty(c.type, c.name);
        for (const auto& v : c.values) EXPECT_TRUE(raw.push_value(v));
        properties.push_back(tev_geometry::Property::vertex(std::move(raw)));
    }
    return tev_geometry::BufferedVoxet::create(s.name, s.origin, tev_geometry::GridBound{s.lower, s.upper},
                                              tev_geometry::GridOrientation{s.u, s.v, s.w}, std::move(properties),
                                              s.attributes, s.temporal, std::nullopt, std::nullopt);
}

Column doubles(std::string name, std::uint64_t n) {
    Column c{std::move(name), PropertyType::Float64, {}};
    for (std::uint64_t i = 0; i < n; ++i) {
        c.values.push_back(i == 1 ? PropertyValue::of<PropertyType::Float64>(std::nullopt)
                                  : PropertyValue::of<PropertyType::Float64>(0.5 * static_cast<double>(i)));
    }
    return c;
}

struct Written {
    std::string error;
    std::filesystem::path path;
};

Written write(const tev_testing::TempDir& dir, const VoxetSpec& s) {
    auto files = tev_testing::run(tev_writers::netcdf::write_netcdf(FileWriter(dir.path()), make(s), std::nullopt));
    if (!files) return {files.error().full(), {}};
    EXPECT_EQ(files->written_files().size(), 1U);
    return {"", dir.path() / files->written_files().front()};
}

nlohmann::json python_dump(const std::filesystem::path& file) {
    const std::string cmd = std::string("/usr/bin/python3 ") + NETCDF_DUMP_SCRIPT + " '" + file.string() + "'";
    std::FILE* pipe = ::popen(cmd.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << out;
    return nlohmann::json::parse(out);
}

const nlohmann::json& variable(const nlohmann::json& dump, std::string_view name) {
    for (const auto& v : dump["variables"]) {
        if (v["name"] == name) return v;
    }
    static const nlohmann::json none;
    ADD_FAILURE() << "no variable " << name;
    return none;
}

std::string text(const PropertyValue& v) {
    return std::visit(
        [](const auto& o) -> std::string {
            using O = typename std::decay_t<decltype(o)>::value_type;
            if (!o) return "_";
            if constexpr (std::is_same_v<O, std::int64_t> || std::is_same_v<O, double> || std::is_same_v<O, float>) {
                return fmt::format("{}", *o);
            } else if constexpr (std::is_same_v<O, bool>) {
                return *o ? "1" : "0";
            } else {
                return "?";
            }
        },
        v.value);
}

tev_geometry::Point position(const tev_geometry::Point& o, const tev_geometry::GridOrientation& d, double i, double j,
                             double k) {
    return {o.x + i * d.u_direction.u + j * d.v_direction.u + k * d.w_direction.u,
            o.y + i * d.u_direction.v + j * d.v_direction.v + k * d.w_direction.v,
            o.z + i * d.u_direction.w + j * d.v_direction.w + k * d.w_direction.w};
}

// What our reader gives back: the positions of the grid's corner samples
// (the centres of their cells) and the values of every column, against the
// voxet written.
void expect_reads_back(const std::filesystem::path& file, const VoxetSpec& s) {
    tev_parsers::netcdf::NetcdfParser parser;
    auto g = tev_testing::run(parser.parse(file.parent_path(), file.filename().string(), tev_parsers::MemorySink{}));
    ASSERT_TRUE(g) << g.error().full();
    ASSERT_EQ(g->parts.size(), 1U);
    const auto* voxet = g->parts[0].get_if<tev_geometry::GeometryKind::Voxet>();
    ASSERT_NE(voxet, nullptr);
    EXPECT_EQ(g->metadata.name, s.name);
    EXPECT_EQ(g->metadata.temporal_z_axis, s.temporal);
    const tev_geometry::GridOrientation written{s.u, s.v, s.w};
    const std::array<std::int64_t, 3> n{s.upper.x - s.lower.x, s.upper.y - s.lower.y, s.upper.z - s.lower.z};
    EXPECT_EQ(voxet->bounds.lower, (tev_geometry::IndexPoint{0, 0, 0}));
    const std::array<double, 3> last{double(n[0] - 1), double(n[1] - 1), double(n[2] - 1)};
    for (const auto& [i, j, k] : {std::array<double, 3>{0, 0, 0}, {std::min(1.0, last[0]), std::min(1.0, last[1]),
                                  std::min(1.0, last[2])}, last}) {
        const auto want = position(s.origin, written, s.lower.x + i + 0.5, s.lower.y + j + 0.5, s.lower.z + k + 0.5);
        // The reader's axes may come in another order (y first).
        const auto& o = voxet->orientation;
        const bool y_first = std::abs(o.u_direction.u) < 1e-12 && std::abs(s.u.u) > 1e-12;
        const auto got = y_first ? position(g->metadata.origin, o, j + 0.5, i + 0.5, k + 0.5)
                                 : position(g->metadata.origin, o, i + 0.5, j + 0.5, k + 0.5);
        // A direction component within the axis tolerance is not written.
        EXPECT_NEAR(got.x, want.x, 1e-5);
        EXPECT_NEAR(got.y, want.y, 1e-5);
        EXPECT_NEAR(got.z, want.z, 1e-5);
    }
    ASSERT_EQ(voxet->metadata.properties.size(), s.columns.size());
    for (std::size_t c = 0; c < s.columns.size(); ++c) {
        std::vector<std::string> want, got;
        for (const auto& v : s.columns[c].values) want.push_back(text(v));
        for (std::size_t i = 0; i < voxet->metadata.properties[c].len(); ++i) {
            got.push_back(text(tev_geometry::value_at(voxet->metadata.properties[c], i)));
        }
        EXPECT_EQ(got, want) << s.columns[c].name;
    }
}

TEST(NetcdfWriter, CfFileAsWrittenReadsBackAlike) {
    tev_testing::TempDir dir("netcdf-writer");
    VoxetSpec s;
    s.columns.push_back(doubles("porosity", cells(s)));
    Column flags{"flag", PropertyType::Bool, {}};
    Column counts{"count", PropertyType::Integer, {}};
    for (std::uint64_t i = 0; i < cells(s); ++i) {
        flags.values.push_back(i == 2 ? PropertyValue::of<PropertyType::Bool>(std::nullopt)
                                      : PropertyValue::of<PropertyType::Bool>(i % 2 == 0));
        counts.values.push_back(PropertyValue::of<PropertyType::Integer>(
            i == 0 ? std::numeric_limits<std::int64_t>::min() + 1 : static_cast<std::int64_t>(i) * 1000));
    }
    s.columns.push_back(flags);
    s.columns.push_back(counts);
    s.attributes = {{tev_geometry::ObjectAttributeKey::custom("title"), std::string("block")},
                    {tev_geometry::ObjectAttributeKey::custom("a b"), std::int64_t{1}},
                    {tev_geometry::ObjectAttributeKey::custom("a-b"), 2.5},
                    {tev_geometry::ObjectAttributeKey::custom("_x"), true},
                    {tev_geometry::ObjectAttributeKey::custom("colour"), tev_geometry::Color{1, 1, 0.5F, 0}},
                    {tev_geometry::ObjectAttributeKey::custom("history"), std::string("made by hand")},
                    {tev_geometry::ObjectAttributeKey::custom("Grüße <&>\"'"), std::string("ü")}};
    const auto w = write(dir, s);
    ASSERT_EQ(w.error, "");
    EXPECT_EQ(w.path.filename(), "block.nc");
    const auto dump = python_dump(w.path);
    EXPECT_EQ(dump["format"], "NETCDF4");
    EXPECT_EQ(dump["dimensions"], nlohmann::json::parse(R"([["x",4],["y",3],["z",2]])"));
    const auto& a = dump["attributes"];
    EXPECT_EQ(a["Conventions"], "CF-1.4");
    EXPECT_EQ(a["title"], "block");
    EXPECT_EQ(a["a_b"], 1);
    EXPECT_EQ(a["a_b_2"], 2.5);
    EXPECT_EQ(a["var_x"], "true");
    EXPECT_EQ(a["colour"], "rgba(1, 0.5, 0, 1)");
    EXPECT_EQ(a["Gr__e______"], "ü");
    EXPECT_EQ(a["history"].get<std::string>().rfind("made by hand\n", 0), 0U);
    EXPECT_NE(a["history"].get<std::string>().find("Brellworks:TEV NetCDF Writer:3.18.1"), std::string::npos);
    // Coordinates are sample positions, half a step past the corner.
    EXPECT_EQ(variable(dump, "x")["values"], nlohmann::json::parse("[105,115,125,135]"));
    EXPECT_EQ(variable(dump, "y")["values"], nlohmann::json::parse("[202.5,207.5,212.5]"));
    EXPECT_EQ(variable(dump, "z")["values"], nlohmann::json::parse("[-49,-47]"));
    EXPECT_EQ(variable(dump, "z")["attributes"]["positive"], "up");
    // Heights, as CF names them: not depths counted upwards.
    EXPECT_EQ(variable(dump, "z")["attributes"]["standard_name"], "height");
    EXPECT_EQ(variable(dump, "z")["attributes"]["axis"], "Z");
    EXPECT_EQ(variable(dump, "x")["attributes"]["units"], "1");
    const auto& flag = variable(dump, "flag");
    EXPECT_EQ(flag["type"], "uint8");
    EXPECT_EQ(flag["attributes"]["missing_value"], 255);
    // Stored [i][j][k]: element (2, 0, 0) is the third value.
    EXPECT_EQ(flag["values"][2 * 6], nullptr);
    EXPECT_EQ(variable(dump, "porosity")["values"][1 * 6], nullptr);
    EXPECT_EQ(variable(dump, "porosity")["values"][0], 0.0);
    EXPECT_EQ(variable(dump, "count")["type"], "int64");
    // Booleans come back as integers.
    auto as_ints = s;
    for (auto& v : as_ints.columns[1].values) {
        const auto b = std::get<std::optional<bool>>(v.value);
        v = PropertyValue::of<PropertyType::Integer>(b ? std::optional<std::int64_t>(*b ? 1 : 0) : std::nullopt);
    }
    expect_reads_back(w.path, as_ints);
}

TEST(NetcdfWriter, TurnedAndShiftedGridsKeepTheirPositions) {
    const struct {
        const char* name;
        VoxetSpec spec;
    } cases[] = {
        {"down", [] { VoxetSpec s; s.w = vec(0, 0, -2); return s; }()},
        {"y first", [] { VoxetSpec s; s.u = vec(0, 5, 0); s.v = vec(10, 0, 0); return s; }()},
        {"negative x", [] { VoxetSpec s; s.u = vec(-10, 0, 0); return s; }()},
        {"temporal", [] { VoxetSpec s; s.temporal = true; return s; }()},
        {"shifted corner", [] { VoxetSpec s; s.lower = {2, -1, 3}; s.upper = {5, 1, 4}; return s; }()},
        {"near vertical", [] { VoxetSpec s; s.w = vec(1e-7, 0, 1); return s; }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir("netcdf-writer");
        auto s = c.spec;
        s.columns.push_back(doubles("v", cells(s)));
        const auto w = write(dir, s);
        ASSERT_EQ(w.error, "");
        expect_reads_back(w.path, s);
        (void)python_dump(w.path);
    }
    // Turned about the vertical without an SRS, 1-D axis coordinates would
    // place it elsewhere: refused before any file.
    tev_testing::TempDir dir("netcdf-writer");
    VoxetSpec turned;
    turned.u = vec(3, 4, 0);
    turned.v = vec(-4, 3, 0);
    turned.w = vec(0, 0, 2);
    turned.columns.push_back(doubles("v", cells(turned)));
    EXPECT_EQ(write(dir, turned).error, "A turned grid can be written to netCDF only with an SRS");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // A sheared one too: its first axis runs along x, its second does not
    // run along y.
    VoxetSpec sheared = turned;
    sheared.u = vec(10, 0, 0);
    sheared.v = vec(3, 5, 0);
    EXPECT_EQ(write(dir, sheared).error, "A turned grid can be written to netCDF only with an SRS");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // With an SRS: x and y are distances along the grid's own axes, which
    // claim no map axis; the map coordinates are 2-D arrays the fields name
    // beside the longitudes and latitudes, under the same EPSG code as an
    // axis-aligned grid's.
    const tev_writers::netcdf::Srs utm = tev_geometry::transformator::srs::SrsDescription{"ETRS89 / UTM zone 32N", "EPSG", "25832",
                                                                     std::nullopt, std::nullopt};
    turned.origin = {500000, 5700000, -50};
    auto files = tev_testing::run(tev_writers::netcdf::write_netcdf(FileWriter(dir.path()), make(turned), utm));
    ASSERT_TRUE(files) << files.error().full();
    const auto dump = python_dump(dir.path() / files->written_files().front());
    for (const char* axis : {"x", "y"}) {
        const auto& a = variable(dump, axis)["attributes"];
        EXPECT_FALSE(a.contains("axis")) << axis;
        EXPECT_FALSE(a.contains("standard_name")) << axis;
        EXPECT_EQ(a["epsg"], "25832") << axis;
        EXPECT_EQ(a["units"], "metre") << axis;
    }
    EXPECT_EQ(variable(dump, "x")["attributes"]["long_name"], "distance along the grid's first horizontal axis");
    EXPECT_EQ(variable(dump, "map_x")["attributes"]["standard_name"], "projection_x_coordinate");
    EXPECT_EQ(variable(dump, "map_y")["attributes"]["standard_name"], "projection_y_coordinate");
    EXPECT_EQ(variable(dump, "map_x")["dimensions"], nlohmann::json::parse(R"(["x","y"])"));
    // Sample (1, 2): the origin plus 1.5 u and 2.5 v.
    EXPECT_DOUBLE_EQ(variable(dump, "map_x")["values"][1 * 3 + 2].template get<double>(), 500000 + 1.5 * 3 - 2.5 * 4);
    EXPECT_DOUBLE_EQ(variable(dump, "map_y")["values"][1 * 3 + 2].template get<double>(), 5700000 + 1.5 * 4 + 2.5 * 3);
    EXPECT_EQ(variable(dump, "v")["attributes"]["coordinates"], "lon lat map_x map_y");
}

// Planes wider than the writer's copy tiles, with uneven edges and rows
// of other lengths than the columns: every value of every number type
// lands in its place, missing ones too.
TEST(NetcdfWriter, LargePlanesOfEveryNumberTypeReadBackInPlace) {
    tev_testing::TempDir dir("netcdf-writer");
    VoxetSpec s;
    s.upper = {70, 131, 2};
    const std::uint64_t n = cells(s);
    Column f64{"f64", PropertyType::Float64, {}};
    Column f32{"f32", PropertyType::Float32, {}};
    Column i64{"i64", PropertyType::Integer, {}};
    for (std::uint64_t i = 0; i < n; ++i) {
        const bool missing = i % 97 == 5;
        const auto d = 0.25 * static_cast<double>(i);
        f64.values.push_back(PropertyValue::of<PropertyType::Float64>(missing ? std::nullopt : std::optional(d)));
        f32.values.push_back(PropertyValue::of<PropertyType::Float32>(
            i % 89 == 3 ? std::nullopt : std::optional(static_cast<float>(d))));
        i64.values.push_back(PropertyValue::of<PropertyType::Integer>(
            i % 64 == 63 ? std::nullopt : std::optional(static_cast<std::int64_t>(i) - 5000)));
    }
    s.columns = {f64, f32, i64};
    const auto w = write(dir, s);
    ASSERT_EQ(w.error, "");
    expect_reads_back(w.path, s);
    // The file holds u slowest: value (i, j, k) of the grid sits at
    // (i·ny + j)·nz + k.
    const auto dump = python_dump(w.path);
    const auto at = [&](std::uint64_t i, std::uint64_t j, std::uint64_t k) { return (i * 131 + j) * 2 + k; };
    const auto& values = variable(dump, "f64")["values"];
    ASSERT_EQ(values.size(), n);
    for (const std::uint64_t grid : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{69 + 70 * 130}, n - 1}) {
        const std::uint64_t i = grid % 70, j = grid / 70 % 131, k = grid / (70 * 131);
        if (grid % 97 == 5) {
            EXPECT_EQ(values[at(i, j, k)], nullptr);
        } else {
            EXPECT_EQ(values[at(i, j, k)], 0.25 * static_cast<double>(grid));
        }
    }
}

TEST(NetcdfWriter, RefusedVoxetsLeaveNoFile) {
    const double fill = 9.969209968386869e+36;
    const struct {
        const char* name;
        VoxetSpec spec;
        std::string error;
    } cases[] = {
        {"text", [] { VoxetSpec s; s.columns.push_back({"t", PropertyType::String, {}}); return s; }(),
         "netCDF writer: column t holds String values, which it cannot write"},
        {"fill value", [&] { VoxetSpec s; auto c = doubles("p", cells(s));
                             c.values[3] = PropertyValue::of<PropertyType::Float64>(fill); s.columns.push_back(c); return s; }(),
         "Property p holds 9.969209968386869e+36, the netCDF missing value of its type"},
        {"float fill value", [] { VoxetSpec s; Column c{"p", PropertyType::Float32, {}};
                                   for (std::uint64_t i = 0; i < cells(s); ++i) {
                                       c.values.push_back(PropertyValue::of<PropertyType::Float32>(i == 7 ? 9.96921e+36F : 1.0F));
                                   }
                                   s.columns.push_back(c); return s; }(),
         "Property p holds 9.96921e+36, the netCDF missing value of its type"},
        {"integer fill value", [] { VoxetSpec s; Column c{"p", PropertyType::Integer, {}};
                                     for (std::uint64_t i = 0; i < cells(s); ++i) {
                                         c.values.push_back(PropertyValue::of<PropertyType::Integer>(
                                             i == 20 ? std::int64_t{-9223372036854775806} : std::int64_t{1}));
                                     }
                                     s.columns.push_back(c); return s; }(),
         "Property p holds -9223372036854775806, the netCDF missing value of its type"},
        {"short", [] { VoxetSpec s; s.columns.push_back(doubles("p", 5)); return s; }(),
         "Property didn't have enough values"},
        {"flat", [] { VoxetSpec s; s.w = vec(0, 1, 0); return s; }(),
         "At least one axis has to be vertical for NetCDF exports"},
        {"tilted vertical", [] { VoxetSpec s; s.w = vec(0.1, 0, 1); return s; }(),
         "The vertical axis in NetCDF exports is not allowed to have horizontal components"},
        {"tilted horizontal", [] { VoxetSpec s; s.u = vec(1, 0, 0.5); return s; }(),
         "There should be exactly two horizontal components for a NetCDF export"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir("netcdf-writer");
        const auto w = write(dir, c.spec);
        EXPECT_NE(w.error.find(c.error), std::string::npos) << w.error;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

// A name a netCDF variable cannot have (the file's own variables and
// dimensions, "/", control characters, an empty name, more than
// NC_MAX_NAME bytes, a blank at its end, a first character netCDF refuses)
// is written under one it can, as a table's columns are renamed, and the
// write's ledger says what each became; netCDF4 reads every column's own
// values under that name. Names netCDF holds stay as given.
TEST(NetcdfWriter, NamesANetcdfVariableCannotHaveAreRenamed) {
    const std::string long_name(300, 'L');
    const tev_writers::netcdf::Srs utm = tev_geometry::transformator::srs::SrsDescription{
        "ETRS89 / UTM zone 32N", "EPSG", "25832", std::nullopt, std::nullopt};
    const struct {
        const char* name;
        std::vector<std::string> columns;
        std::vector<std::string> variables;
        bool with_srs = false;
    } cases[] = {
        {"axes", {"x", "y", "z", "y_2"}, {"x_2", "y_3", "z_2", "y_2"}},
        {"mapping and longitudes", {"crs", "lon", "lat", "t"}, {"crs_2", "lon_2", "lat_2", "t"}, true},
        {"no mapping without a system", {"crs", "lon"}, {"crs", "lon"}},
        {"slash, empty, controls", {"a/b", "Depth/m", "", "a\nb", "a\"b"}, {"a_b", "Depth_m", "column_3", "a_b_2", "a\"b"}},
        {"long", {long_name, long_name + "2"}, {std::string(240, 'L'), std::string(240, 'L') + "_2"}},
        {"ends and beginnings", {"a ", "-a", "_a", "Schicht_\u00fc", "Top Horizon"},
         {"a_", "_a_2", "_a", "Schicht_\u00fc", "Top Horizon"}},
        // The library keeps names in Unicode normal form C: a decomposed
        // name is written composed (and named so); beside the composed one
        // given as such, it is numbered.
        {"normal form", {"Schicht_u\u0308", "Schicht_\u00fc", "A\u030a"}, {"Schicht_\u00fc_2", "Schicht_\u00fc", "\u00c5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir("netcdf-writer");
        VoxetSpec s;
        if (c.with_srs) s.origin = {500000, 5700000, -50};
        for (std::size_t k = 0; k < c.columns.size(); ++k) {
            Column column{c.columns[k], PropertyType::Float64, {}};
            for (std::uint64_t i = 0; i < cells(s); ++i) {
                column.values.push_back(PropertyValue::of<PropertyType::Float64>(100.0 * static_cast<double>(k) + static_cast<double>(i)));
            }
            s.columns.push_back(std::move(column));
        }
        const auto whole = tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Voxet>(make(s));
        auto ledger = std::make_shared<tev_geometry::ColumnLedger>(tev_geometry::ColumnLedger::of(whole));
        FileWriter files(dir.path());
        files.set_column_ledger(ledger);
        auto written = tev_testing::run(tev_writers::netcdf::write_netcdf(
            std::move(files), make(s), c.with_srs ? utm : tev_writers::netcdf::Srs{}));
        ASSERT_TRUE(written) << written.error().full();
        std::vector<std::string> renamed;
        for (std::size_t k = 0; k < c.columns.size(); ++k) {
            if (c.columns[k] != c.variables[k]) {
                renamed.push_back(fmt::format("{} \u2192 {}", c.columns[k].empty() ? "\"\"" : c.columns[k], c.variables[k]));
            }
        }
        const auto said = ledger->summary("netCDF");
        EXPECT_TRUE(said.columns.empty());
        EXPECT_EQ(said.renamed, renamed);
        if (std::string_view(c.name) == "normal form") {
            EXPECT_NE(std::find(said.renamed_why.begin(), said.renamed_why.end(),
                                "netCDF keeps names in Unicode normal form C"),
                      said.renamed_why.end());
        }
        const auto dump = python_dump(dir.path() / written->written_files().front());
        for (std::size_t k = 0; k < c.variables.size(); ++k) {
            const auto& v = variable(dump, c.variables[k]);
            ASSERT_TRUE(v.contains("values")) << c.variables[k];
            EXPECT_EQ(v["dimensions"].size(), 3U) << c.variables[k];
            // The column's own values, in the file's order.
            std::vector<double> values;
            for (const auto& x : v["values"]) values.push_back(x.get<double>());
            std::sort(values.begin(), values.end());
            std::vector<double> own;
            for (std::uint64_t i = 0; i < cells(s); ++i) own.push_back(100.0 * static_cast<double>(k) + static_cast<double>(i));
            EXPECT_EQ(values, own) << c.variables[k];
        }
        tev_parsers::netcdf::NetcdfParser parser;
        const auto file = dir.path() / written->written_files().front();
        auto back = tev_testing::run(parser.parse(dir.path(), file.filename().string(), tev_parsers::MemorySink{}));
        ASSERT_TRUE(back) << back.error().full();
    }
}

TEST(NetcdfWriter, EmptyAxisWritesAnEmptyGrid) {
    tev_testing::TempDir dir("netcdf-writer");
    VoxetSpec s;
    s.upper.z = 0;
    s.columns.push_back(doubles("p", 0));
    const auto w = write(dir, s);
    ASSERT_EQ(w.error, "");
    const auto dump = python_dump(w.path);
    EXPECT_FALSE(variable(dump, "p")["attributes"].contains("missing_value"));
    // No sample: nothing to place, the bounds and the empty column remain.
    tev_parsers::netcdf::NetcdfParser parser;
    auto g = tev_testing::run(parser.parse(dir.path(), w.path.filename().string(), tev_parsers::MemorySink{}));
    ASSERT_TRUE(g) << g.error().full();
    const auto* voxet = g->parts[0].get_if<tev_geometry::GeometryKind::Voxet>();
    ASSERT_NE(voxet, nullptr);
    EXPECT_EQ(voxet->bounds.upper, (tev_geometry::IndexPoint{4, 3, 0}));
    ASSERT_EQ(voxet->metadata.properties.size(), 1U);
    EXPECT_EQ(voxet->metadata.properties[0].len(), 0U);
}

} // namespace
