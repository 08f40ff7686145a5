// The Isatis writer: exact text of small grids, number text, refusals, and
// round trips through the Isatis reader; Python's csv module reads every
// data section written.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tev_parsers/isatis/parser.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/isatis.hpp"
#include "tev_geometry/column_ledger.hpp"

namespace tev_writers::isatis {
namespace {

using tev_geometry::GeometryKind;
using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;
using tev_geometry::RawProperty;
using tev_testing::run;
using tev_testing::geometry::column;

struct Grid {
    std::string name = "grid";
    tev_geometry::Point origin{0, 0, 0};
    tev_geometry::GridBound bounds{{0, 0, 0}, {1, 1, 1}};
    tev_geometry::GridOrientation orientation{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    tev_geometry::PropertyList properties;
    std::optional<std::vector<std::optional<double>>> elevation;

    [[nodiscard]] tev_geometry::BufferedGeometry make() const {
        std::optional<tev_geometry::ElevationValues> e;
        if (elevation) {
            e.emplace();
            for (const auto& v : *elevation) e->push(v);
        }
        auto voxet = tev_geometry::BufferedVoxet::create(name, origin, bounds, orientation, properties, {}, false,
                                                         std::nullopt, std::move(e));
        return elevation ? tev_geometry::BufferedGeometry::make<GeometryKind::ElevationGrid>(std::move(voxet))
                         : tev_geometry::BufferedGeometry::make<GeometryKind::Voxet>(std::move(voxet));
    }
};

struct Written {
    std::string error;
    std::string text;
    std::filesystem::path path;
};

Written write(const tev_testing::TempDir& dir, const tev_geometry::BufferedGeometry& g) {
    auto files = run(write_file(FileWriter(dir.path()), g));
    if (!files) return {files.error().message(), "", {}};
    EXPECT_TRUE(files->close_files());
    EXPECT_EQ(files->written_files().size(), 1U);
    const auto path = dir.path() / files->written_files().front();
    return {"", tev_testing::read_file(path), path};
}

nlohmann::json python_rows(const std::filesystem::path& file) {
    const std::string cmd = std::string("/usr/bin/python3 ") + ISATIS_CSV_CHECK + " '" + file.string() + "'";
    std::FILE* pipe = ::popen(cmd.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0);
    return nlohmann::json::parse(out);
}

std::string num(double v) {
    char buf[kNumberRoom];
    return std::string(buf, format_number(buf, v));
}
std::string num32(float v) {
    char buf[kNumberRoom];
    return std::string(buf, format_number(buf, v));
}

TEST(IsatisWriter, NumberText) {
    EXPECT_EQ(num(1e21), "1000000000000000000000");
    EXPECT_EQ(num(1e-7), "0.0000001");
    EXPECT_EQ(num(-0.0), "-0");
    EXPECT_EQ(num(0.0), "0");
    EXPECT_EQ(num(std::nan("")), "NaN");
    EXPECT_EQ(num(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(num(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(num(2.5), "2.5");
    EXPECT_EQ(num(100000), "100000");
    EXPECT_EQ(num(0.1), "0.1");
    EXPECT_EQ(num(123456.789e3), "123456789");
    EXPECT_EQ(num(-1.5e-300), "-0." + std::string(299, '0') + "15");
    EXPECT_EQ(num32(0.1F), "0.1");
    EXPECT_EQ(num32(16777216.0F), "16777216");
    // Every text reads back to its value.
    for (double v : {0.1, 1.0 / 3, 6.02214076e23, 5e-324, 1.7976931348623157e308, -2.2250738585072014e-308}) {
        EXPECT_EQ(std::strtod(num(v).c_str(), nullptr), v) << v;
    }
}

TEST(IsatisWriter, UnitVoxetExactText) {
    tev_testing::TempDir dir{"ferrox-isatis-writer"};
    Grid g;
    g.name = "unit";
    g.properties.push_back(column<PropertyType::Float64>("value", {2.5}));
    const auto w = write(dir, g.make());
    ASSERT_EQ(w.error, "");
    EXPECT_EQ(w.path.filename(), "unit.hd");
    EXPECT_EQ(w.text,
              "# structure=grid, x_unit=\"m\", y_unit=\"m\", z_unit=\"m\";\n"
              "#                  sorting=+X +Y +Z ;\n"
              "#                  x0=0.5 , y0=0.5 , z0=0.5 ;\n"
              "#                  dx=1 , dy=1 , dz=1 ;\n"
              "#                  nx=1 , ny=1 , nz=1 ;\n"
              "#                  theta=0 , phi=-0 , psi=0\n"
              "#\n"
              "# csv_file=Y, csv_separator=\",\", csv_decimal_symbol=\".\"\n"
              "# nskip=1\n"
              "# field=1, type=numeric, name=\"value\", bitlength=32;\n"
              "#           ffff=\"NODATA\", unit=\"\";\n"
              "#           f_type=Exponent, f_length=19, f_digits=0;\n"
              "#           description=\"\"\n"
              "#\n"
              "value\n"
              "2.5");

    // The writer behind the writer interface writes the same file.
    tev_testing::TempDir boxed{"ferrox-isatis-writer"};
    auto files = run(boxed_isatis_writer().write_boxed(FileWriter(boxed.path()), g.make()));
    ASSERT_TRUE(files) << files.error().message();
    ASSERT_TRUE(files->close_files());
    EXPECT_EQ(tev_testing::read_file(boxed.path() / "unit.hd"), w.text);

    // Downloads come as collections: a collection of the one grid is that
    // grid; of no part, or of a part that is no grid, is refused unwritten.
    auto collection = [](std::vector<tev_geometry::BufferedGeometry> parts) {
        return tev_geometry::BufferedGeometry::make<GeometryKind::SubdividedGeometry>(
            tev_geometry::ReadableSubdividedGeometry{tev_geometry::CommonData{"unit", {}, {}, {}, false},
                                                     std::move(parts)});
    };
    std::vector<tev_geometry::BufferedGeometry> one;
    one.push_back(g.make());
    tev_testing::TempDir merged{"ferrox-isatis-writer"};
    auto wrapped = run(boxed_isatis_writer().write_boxed(FileWriter(merged.path()), collection(std::move(one))));
    ASSERT_TRUE(wrapped) << wrapped.error().message();
    ASSERT_TRUE(wrapped->close_files());
    EXPECT_EQ(tev_testing::read_file(merged.path() / "unit.hd"), w.text);
    std::vector<tev_geometry::BufferedGeometry> points;
    points.push_back(tev_geometry::BufferedGeometry::make<GeometryKind::PointSet>(
        tev_geometry::BufferedPointSet::create("points", {}, {}, {}, false)));
    for (auto& parts : {std::vector<tev_geometry::BufferedGeometry>{}, std::move(points)}) {
        tev_testing::TempDir refused{"ferrox-isatis-writer"};
        auto r = run(boxed_isatis_writer().write_boxed(FileWriter(refused.path()), collection(parts)));
        EXPECT_FALSE(r);
        EXPECT_TRUE(std::filesystem::is_empty(refused.path()));
    }
}

TEST(IsatisWriter, ElevationGridExactText) {
    // No z keys, elevation first, Bool as alpha 1/0, missing values NODATA,
    // no line feed after the last record.
    tev_testing::TempDir dir{"ferrox-isatis-writer"};
    Grid g;
    g.name = "relief";
    g.origin = {100, 200, 0};
    g.bounds = {{0, 0, 0}, {2, 1, 1}};
    g.orientation = {{10, 0, 0}, {0, 20, 0}, {0, 0, 1}};
    g.elevation = std::vector<std::optional<double>>{5.5, std::nullopt};
    g.properties.push_back(column<PropertyType::Integer>("n", {std::nullopt, -3}));
    g.properties.push_back(column<PropertyType::Bool>("wet", {true, false}));
    const auto w = write(dir, g.make());
    ASSERT_EQ(w.error, "");
    EXPECT_EQ(w.text,
              "# structure=grid, x_unit=\"m\", y_unit=\"m\";\n"
              "#                  sorting=+X +Y ;\n"
              "#                  x0=105 , y0=210 ;\n"
              "#                  dx=10 , dy=20 ;\n"
              "#                  nx=2 , ny=1 ;\n"
              "#                  theta=0 , phi=-0 , psi=0\n"
              "#\n"
              "# csv_file=Y, csv_separator=\",\", csv_decimal_symbol=\".\"\n"
              "# nskip=1\n"
              "# field=1, type=numeric, name=\"elevation_data\", bitlength=32;\n"
              "#           ffff=\"NODATA\", unit=\"\";\n"
              "#           f_type=Exponent, f_length=19, f_digits=0;\n"
              "#           description=\"\"\n"
              "#\n"
              "# field=2, type=numeric, name=\"n\", bitlength=32;\n"
              "#           ffff=\"NODATA\", unit=\"\";\n"
              "#           f_type=Integer, f_length=19, f_digits=0;\n"
              "#           description=\"\"\n"
              "#\n"
              "# field=3, type=alpha, name=\"wet\", bitlength=32;\n"
              "#           ffff=\"NODATA\", unit=\"\";\n"
              "#           description=\"\"\n"
              "#\n"
              "elevation_data,n,wet\n"
              "5.5,NODATA,1\n"
              "NODATA,-3,0");
}

TEST(IsatisWriter, RotationAngles) {
    struct Case {
        std::string name;
        tev_geometry::GridOrientation o;
        double theta, phi, psi;
    };
    const std::vector<Case> cases = {
        {"first axis along world Y", {{0, 2, 0}, {-2, 0, 0}, {0, 0, 1}}, 90, -0.0, 0},
        {"first axis straight down: theta from the third axis", {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}}, 0, 90, 0},
        {"first axis straight up", {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}, 0, -90, 0},
        {"turned 30 degrees", {{std::cos(M_PI / 6), std::sin(M_PI / 6), 0}, {-std::sin(M_PI / 6), std::cos(M_PI / 6), 0}, {0, 0, 1}}, 30, -0.0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GridDescription d;
        d.orientation = c.o;
        const auto h = header_values(d);
        EXPECT_EQ(num(h.theta), num(c.theta));
        EXPECT_EQ(num(h.phi), num(c.phi));
        EXPECT_EQ(num(h.psi), num(c.psi));
    }
}

TEST(IsatisWriter, Refusals) {
    tev_testing::TempDir dir{"ferrox-isatis-writer"};
    auto mesh = tev_geometry::BufferedGeometry::make<GeometryKind::PointSet>(
        tev_geometry::BufferedPointSet::create("points", {}, {}, {}, false));
    auto refused = run(write_file(FileWriter(dir.path()), mesh));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("non-voxet type"), std::string::npos) << refused.error().message();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    struct Case {
        std::string name;
        tev_geometry::Property column;
        std::string error;
    };
    auto list = RawProperty::new_vec_f32("list");
    ASSERT_TRUE(list.push_value(PropertyValue::of<PropertyType::VecFloat32>(std::vector<float>{1})));
    auto stamp = RawProperty::new_empty(PropertyType::Timestamp, "when");
    ASSERT_TRUE(stamp.push_value(PropertyValue::missing(PropertyType::Timestamp)));
    const std::vector<Case> cases = {
        {"list column", tev_geometry::Property::vertex(list), "Isatis writer: column list holds List of Float (32-bit) values, which it cannot write"},
        {"timestamp column", tev_geometry::Property::vertex(stamp),
         "Isatis writer: column when holds Timestamp values, which it cannot write"},
        {"column shorter than the grid", column<PropertyType::Float64>("short", {}),
         "Property short holds 0 values, the geometry needs 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir d{"ferrox-isatis-writer"};
        Grid g;
        g.properties.push_back(c.column);
        EXPECT_EQ(write(d, g.make()).error, c.error);
    }
}

TEST(IsatisWriter, ColumnNamesStayReadable) {
    // A double quote would end the header's quoted name and a line end would
    // cut the header line: they become ' and a blank, in the header and in
    // the column-name line alike, which is quoted only for the separator.
    tev_testing::TempDir dir{"ferrox-isatis-writer"};
    Grid g;
    g.properties.push_back(column<PropertyType::Integer>("say \"x\"\nnow", {1}));
    g.properties.push_back(column<PropertyType::Integer>("a,b\r", {2}));
    const auto w = write(dir, g.make());
    ASSERT_EQ(w.error, "");
    EXPECT_NE(w.text.find("name=\"say 'x' now\""), std::string::npos);
    EXPECT_NE(w.text.find("\nsay 'x' now,\"a,b \"\n1,2"), std::string::npos);
    auto back = run(tev_parsers::isatis::parse_file(dir.path(), {}, "grid.hd"));
    ASSERT_TRUE(back) << back.error().message();
    const auto& props = back->parts.front().metadata().properties;
    ASSERT_EQ(props.size(), 2U);
    EXPECT_EQ(props[0].raw.name, "say 'x' now");
    EXPECT_EQ(props[1].raw.name, "a,b ");
    EXPECT_EQ(python_rows(w.path)[0], (nlohmann::json{"say 'x' now", "a,b "}));
    // Each change is in the write's ledger; an empty name is named after its
    // place, and a name that then meets another's (the elevation field's
    // too) is numbered: the reader and Python's csv module read each
    // column's own values under the name the ledger gives.
    struct Case {
        const char* what;
        bool elevation;
        std::vector<std::string> given;
        std::vector<std::string> header;
    };
    const std::vector<Case> cases{
        {"quotes and line ends", false, {"say \"x\"\nnow", "say 'x' now", "", "v"}, {"say 'x' now_2", "say 'x' now", "column_3", "v"}},
        {"the elevation field", true, {"elevation_data", ""}, {"elevation_data", "elevation_data_2", "column_2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tev_testing::TempDir named{"ferrox-isatis-writer"};
        Grid grid;
        grid.name = "named";
        if (c.elevation) {
            grid.elevation = std::vector<std::optional<double>>{-5.0};
        }
        for (std::size_t k = 0; k < c.given.size(); ++k) {
            grid.properties.push_back(column<PropertyType::Integer>(c.given[k], {static_cast<std::int64_t>(10 + k)}));
        }
        const auto g2 = grid.make();
        auto ledger = std::make_shared<tev_geometry::ColumnLedger>(tev_geometry::ColumnLedger::of(g2));
        FileWriter files(named.path());
        files.set_column_ledger(ledger);
        auto written = run(write_file(std::move(files), g2));
        ASSERT_TRUE(written) << written.error().message();
        ASSERT_TRUE(written->close_files());
        const std::size_t first = c.elevation ? 1 : 0;
        std::vector<std::string> renamed;
        for (std::size_t k = 0; k < c.given.size(); ++k) {
            if (c.given[k] != c.header[first + k]) {
                renamed.push_back((c.given[k].empty() ? std::string("\"\"") : c.given[k]) + " \u2192 " + c.header[first + k]);
            }
        }
        EXPECT_EQ(ledger->summary("Isatis").renamed, renamed);
        const auto path = named.path() / written->written_files().front();
        const auto rows = python_rows(path);
        EXPECT_EQ(rows[0], nlohmann::json(c.header));
        for (std::size_t k = 0; k < c.given.size(); ++k) EXPECT_EQ(rows[1][first + k], std::to_string(10 + k));
        auto read = run(tev_parsers::isatis::parse_file(named.path(), {}, path.filename().string()));
        ASSERT_TRUE(read) << read.error().message();
        std::vector<std::string> names;
        for (const auto& p : read->parts.front().metadata().properties) names.push_back(p.raw.name);
        EXPECT_EQ(names, std::vector<std::string>(c.header.begin() + static_cast<std::ptrdiff_t>(first), c.header.end()));
    }
}

// ---- round trips through the reader ----

std::vector<std::string> column_texts(const tev_geometry::Property& p) {
    std::vector<std::string> out;
    std::visit(
        [&](const auto& c) {
            for (std::size_t i = 0; i < c.get().len(); ++i) {
                const auto row = c.get().get(i);
                using R = std::decay_t<decltype(row)>;
                if constexpr (std::is_same_v<R, std::optional<std::string_view>>) {
                    out.push_back(row ? std::string(*row) : "<missing>");
                } else if constexpr (std::is_same_v<R, std::optional<double>>) {
                    out.push_back(row ? fmt::format("{:a}", *row) : "<missing>");
                } else if constexpr (std::is_same_v<R, std::optional<float>>) {
                    out.push_back(row ? fmt::format("{:a}", *row) : "<missing>");
                } else if constexpr (std::is_same_v<R, std::optional<std::int64_t>>) {
                    out.push_back(row ? std::to_string(*row) : "<missing>");
                } else {
                    out.push_back("?");
                }
            }
        },
        p.raw.data);
    return out;
}

TEST(IsatisWriter, RoundTripsThroughTheReader) {
    const std::vector<std::optional<std::string>> texts = {"a,b", "say \"hi\"", "two\nlines", std::nullopt,
                                                           "#first", "", "cr\r", "plain"};
    const std::vector<std::optional<std::int64_t>> ints = {9007199254740993, -9999, std::nullopt, 0,
                                                           std::numeric_limits<std::int64_t>::min(),
                                                           std::numeric_limits<std::int64_t>::max(), 1 << 20, -1};
    const std::vector<std::optional<double>> doubles = {0.1, -0.0, 1e21, 1e-7, std::nullopt, 6378137.123456789,
                                                        -1.5e-300, 1.0 / 3};
    const std::vector<std::optional<float>> floats = {0.1F, 1e-7F, std::nullopt, 3.4e38F, -2.5F, 1.0F / 3, 7, 0};
    struct Case {
        std::string name;
        tev_geometry::Point origin;
        tev_geometry::GridBound bounds;
        tev_geometry::GridOrientation o;
        bool elevation;
    };
    const double c30 = std::cos(M_PI / 6);
    const double s30 = std::sin(M_PI / 6);
    const std::vector<Case> cases = {
        {"voxet with UTM origin", {456789.25, 5432100.5, -1200}, {{0, 0, 0}, {2, 2, 2}},
         {{25, 0, 0}, {0, 25, 0}, {0, 0, 4}}, false},
        {"elevation grid", {1000, 2000, 0}, {{0, 0, 0}, {4, 2, 1}}, {{10, 0, 0}, {0, 5, 0}, {0, 0, 1}}, true},
        {"rotated voxet", {500000, 6000000, 10}, {{0, 0, 0}, {2, 1, 4}},
         {{3 * c30, 3 * s30, 0}, {-2 * s30, 2 * c30, 0}, {0, 0, 1.5}}, false},
        {"rotated elevation grid", {-10, 20, 0}, {{0, 0, 0}, {2, 4, 1}}, {{0, 7, 0}, {-7, 0, 0}, {0, 0, 1}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir{"ferrox-isatis-writer"};
        Grid g;
        g.name = "model.grid";
        g.origin = c.origin;
        g.bounds = c.bounds;
        g.orientation = c.o;
        if (c.elevation) g.elevation = std::vector<std::optional<double>>{12.5, std::nullopt, -0.25, 1e-7, 3, 4, 5, 6};
        g.properties.push_back(column<PropertyType::String>("text, quoted", texts));
        g.properties.push_back(column<PropertyType::Integer>("count", ints));
        g.properties.push_back(column<PropertyType::Float64>("porosity", doubles));
        g.properties.push_back(column<PropertyType::Float32>("f32", floats));
        const auto source = g.make();
        const auto w = write(dir, source);
        ASSERT_EQ(w.error, "");

        // Python's csv module: the column names, then every value as text.
        const auto rows = python_rows(w.path);
        ASSERT_EQ(rows.size(), 9U);
        const std::size_t first = c.elevation ? 1 : 0;
        EXPECT_EQ(rows[0][first].get<std::string>(), "text, quoted");
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(rows[i + 1][first].get<std::string>(), texts[i].value_or("NODATA")) << i;
            EXPECT_EQ(rows[i + 1][first + 1].get<std::string>(), ints[i] ? std::to_string(*ints[i]) : "NODATA") << i;
            if (doubles[i]) {
                EXPECT_EQ(std::strtod(rows[i + 1][first + 2].get<std::string>().c_str(), nullptr), *doubles[i]);
            }
        }

        // The reader: a Float32 column asked for as Float32 comes back exact.
        tev_parsers::CrossParseProperty f32;
        f32.name_in_file = "f32";
        f32.property_type = tev_parsers::ParserPropertyType::Float32;
        auto back = run(tev_parsers::isatis::parse_file(dir.path(), {f32}, w.path.filename().string()));
        ASSERT_TRUE(back) << back.error().message();
        ASSERT_EQ(back->parts.size(), 1U);
        const auto& part = back->parts.front();
        EXPECT_EQ(part.kind(), c.elevation ? GeometryKind::ElevationGrid : GeometryKind::Voxet);
        const auto* grid = c.elevation ? part.get_if<GeometryKind::ElevationGrid>() : part.get_if<GeometryKind::Voxet>();
        EXPECT_EQ(grid->metadata.name, "model.grid");
        const auto& src = source.metadata().properties;
        ASSERT_EQ(grid->metadata.properties.size(), src.size());
        for (std::size_t k = 0; k < src.size(); ++k) {
            EXPECT_EQ(grid->metadata.properties[k].raw.name, src[k].raw.name);
            EXPECT_EQ(grid->metadata.properties[k].raw.type(), src[k].raw.type());
            EXPECT_EQ(column_texts(grid->metadata.properties[k]), column_texts(src[k])) << src[k].raw.name;
        }
        if (c.elevation) {
            ASSERT_TRUE(grid->elevation);
            ASSERT_EQ(grid->elevation->size(), g.elevation->size());
            for (std::size_t i = 0; i < g.elevation->size(); ++i) EXPECT_EQ(grid->elevation->get(i), (*g.elevation)[i]);
        }
        // Placement: counts exact; corner and axes within what the angles'
        // nine decimals leave (1e-9 degrees turn a 25 m axis by ~4e-10 m).
        EXPECT_EQ(grid->bounds.extents(), c.bounds.extents());
        const double scale = 1e-9 * M_PI / 180 * 10 * (1 + std::abs(c.origin.x) + std::abs(c.origin.y));
        EXPECT_NEAR(grid->metadata.origin.x, c.origin.x, scale);
        EXPECT_NEAR(grid->metadata.origin.y, c.origin.y, scale);
        EXPECT_NEAR(grid->metadata.origin.z, c.origin.z, scale);
        const auto near = [&](const tev_geometry::Vec3& a, const tev_geometry::Vec3& b) {
            EXPECT_NEAR(a.u, b.u, 1e-9);
            EXPECT_NEAR(a.v, b.v, 1e-9);
            if (!c.elevation) {
                EXPECT_NEAR(a.w, b.w, 1e-9);
            }
        };
        near(grid->orientation.u_direction, c.o.u_direction);
        near(grid->orientation.v_direction, c.o.v_direction);
        near(grid->orientation.w_direction, c.o.w_direction);
    }
}

} // namespace
} // namespace tev_writers::isatis
