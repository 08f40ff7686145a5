#pragma once

// GOCAD texts written in the conventions of real files (quoted names with
// blanks, aligned columns, property class headers, border stones, several
// objects per file), and a text form of what a read gives, for comparing
// reads with one another.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tev_geometry/geometry.hpp"
#include "tev_testing/run.hpp"

namespace tev_parsers::gocad::test {

using tev_testing::run;

inline constexpr std::string_view kTSurf =
    "GOCAD TSurf 1\n"
    "HEADER {\n"
    "name:Top  Reservoir\n"
    "*solid*color:0.5 0.25 1 0.5\n"
    "ivolmap:false\n"
    "}\n"
    "GOCAD_ORIGINAL_COORDINATE_SYSTEM\n"
    "NAME \"UTM 32N\"\n"
    "AXIS_NAME \"X\" \"Y\" \"Z\"\n"
    "AXIS_UNIT \"m\" \"m\" \"m\"\n"
    "ZPOSITIVE Depth\n"
    "END_ORIGINAL_COORDINATE_SYSTEM\n"
    "PROPERTY_CLASS_HEADER \"porosity\" {\n"
    "kind: Porosity\n"
    "unit: fraction\n"
    "}\n"
    "PROPERTIES porosity  facies\n"
    "PROP_LEGAL_RANGES **none**  **none** **none**  **none**\n"
    "NO_DATA_VALUES -99999 -99999\n"
    "PROPERTY_KINDS Porosity  \"Facies code\"\n"
    "PROP_STORAGE_TYPES Float Short\n"
    "ESIZES 1  1\n"
    "# the first face\n"
    "TFACE\n"
    "PVRTX 1   512345.125 5765432.5   1200.25  0.25  3\n"
    "PVRTX 2   512355.125 5765432.5   1201.5   -99999 4\n"
    "PVRTX 3   512345.125 5765442.5   1199.75  0.3  -99999\n"
    "TRGL 1 2 3\n"
    "BSTONE 1\n"
    "BORDER 4 1 2\n"
    "TFACE\n"
    "PVRTX 4   512365.125 5765442.5   1198  0.1  5\n"
    "PATOM 5 2 0.2 6\n"
    "TRGL 5 4 3\n"
    "END\n";

inline constexpr std::string_view kPLine =
    "GOCAD PLine 1\r\n"
    "HEADER {\r\n"
    "name:fault trace A\r\n"
    "*line*color:#ff8000\r\n"
    "}\r\n"
    "ZPOSITIVE Elevation\r\n"
    "ILINE\r\n"
    "VRTX 10 0 0 -5\r\n"
    "VRTX 11 1 0 -6\r\n"
    "VRTX 12 2 0 -7\r\n"
    "SEG 10 11\r\n"
    "SEG 11 12\r\n"
    "ILINE\r\n"
    "VRTX 20 0 5 -5\r\n"
    "SEG 20 12\r\n"
    "END\r\n";

inline constexpr std::string_view kVSet =
    "GOCAD VSet 1\n"
    "HEADER {\n"
    "name:wells\n"
    "}\n"
    "PROPERTIES depth\n"
    "NO_DATA_VALUES -1\n"
    "ESIZES 3\n"
    "VRTX 1 1 2 3 4 5 6\n"
    "VRTX 2 4 5 6 -1 7 8\n"
    "ATOM 3 1 9 9 9\n"
    "END";  // no line end after END

inline constexpr std::string_view kTSolid =
    "GOCAD TSolid 1\n"
    "HEADER {\n"
    "name:block\n"
    "}\n"
    "TVOLUME\n"
    "VRTX 1 0 0 0\n"
    "VRTX 2 1 0 0\n"
    "VRTX 3 0 1 0\n"
    "VRTX 4 0 0 1\n"
    "TETRA 1 2 3 4\n"
    "END\n";

// Two Voxet objects over one frame, as a file holds a grid's cell values
// beside its node values: "cells" has a sample per cell of a 3 x 2 x 2
// cell grid whose corner is (10, 20, 30) and whose steps are 2, 4 and 8,
// its property "c" on the cells (7, 9, 11, ...); "nodes" has a sample on
// every corner of those cells (4 x 3 x 3), its property "p" on the points
// (1, 2, ..., 36). The companion files (`kTwoVoxetFiles`, numpy's layout)
// lie beside the file.
inline constexpr std::string_view kTwoVoxets =
    "GOCAD Voxet 1\n"
    "HEADER {\n"
    "name:cells\n"
    "}\n"
    "AXIS_O 11 22 34\n"
    "AXIS_U 2 0 0\n"
    "AXIS_V 0 4 0\n"
    "AXIS_W 0 0 8\n"
    "AXIS_MIN 0 0 0\n"
    "AXIS_MAX 2 1 1\n"
    "AXIS_N 3 2 2\n"
    "PROPERTY 1 c\n"
    "PROP_ALIGNMENT 1 CELLS\n"
    "PROP_ESIZE 1 8\n"
    "PROP_ETYPE 1 IEEE\n"
    "PROP_FILE 1 cells_c@@\n"
    "END\n"
    "GOCAD Voxet 1\n"
    "HEADER {\n"
    "name:nodes\n"
    "}\n"
    "AXIS_O 10 20 30\n"
    "AXIS_U 2 0 0\n"
    "AXIS_V 0 4 0\n"
    "AXIS_W 0 0 8\n"
    "AXIS_MIN 0 0 0\n"
    "AXIS_MAX 3 2 2\n"
    "AXIS_N 4 3 3\n"
    "PROPERTY 1 p\n"
    "PROP_ESIZE 1 8\n"
    "PROP_ETYPE 1 IEEE\n"
    "PROP_FILE 1 nodes_p@@\n"
    "END\n";
inline constexpr std::string_view kTwoVoxetFiles =
    R"({"cells_c@@": [{"dtype": ">f8", "values": [7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29]}],
        "nodes_p@@": [{"dtype": ">f8", "arange": [1, 37, 1000]}]})";

// A column's values: Some(v) or None per row.
inline std::string column_text(const tev_geometry::Property& p) {
    std::string out = fmt::format("{}(", p.type() == tev_geometry::PropertyType::Integer   ? "Integer"
                                         : p.type() == tev_geometry::PropertyType::Float64 ? "Float64"
                                         : p.type() == tev_geometry::PropertyType::Float32 ? "Float32"
                                                                                           : "Other");
    out += "[";
    for (std::size_t i = 0; i < p.len(); ++i) {
        if (i > 0) out += ", ";
        const auto v = tev_geometry::value_at(p, i);
        std::visit(
            [&](const auto& o) {
                using O = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<O, std::optional<std::int64_t>> || std::is_same_v<O, std::optional<double>> ||
                              std::is_same_v<O, std::optional<float>>) {
                    out += o ? fmt::format("Some({})", *o) : std::string("None");
                } else {
                    out += "?";
                }
            },
            v.value);
    }
    return out + "])";
}

// What a read gave, as text: parts with their kind, points, elements and
// columns.
inline std::string dump(const tev_geometry::ReadableSubdividedGeometry& g, bool names = true) {
    std::string out;
    if (names) {
        out = fmt::format("collection {} temporal={} attributes={}\n", g.metadata.name, g.metadata.temporal_z_axis,
                          g.metadata.attributes.size());
        for (const auto& p : g.metadata.properties) out += fmt::format("  column {} {}\n", p.name(), column_text(p));
    }
    for (const auto& part : g.parts) {
        const auto points_and_columns = [&](const auto& payload) {
            out += fmt::format("part {} {}\n", kind_name(part.kind()), names ? payload.metadata.name : "");
            for (std::size_t i = 0; i < payload.points.size(); ++i) {
                const auto& pt = payload.points[i];
                // -0 and 0 are one coordinate.
                out += fmt::format("  p {} {} {}\n", pt.x + 0.0, pt.y + 0.0, pt.z + 0.0);
            }
            for (const auto& c : payload.metadata.properties) {
                out += fmt::format("  column {} {}\n", c.name(), column_text(c));
            }
        };
        std::visit(
            [&](const auto& payload) {
                using T = std::decay_t<decltype(payload)>;
                if constexpr (std::is_same_v<T, tev_geometry::BufferedPointSet>) {
                    points_and_columns(payload);
                } else if constexpr (std::is_same_v<T, tev_geometry::TinMesh> ||
                                     std::is_same_v<T, tev_geometry::LineMesh> ||
                                     std::is_same_v<T, tev_geometry::TetraMesh>) {
                    points_and_columns(payload);
                    for (std::size_t i = 0; i < payload.primitives.size(); ++i) {
                        out += "  e";
                        for (auto v : payload.primitives[i].vertices) out += fmt::format(" {}", v);
                        out += "\n";
                    }
                } else {
                    out += fmt::format("part {}\n", kind_name(part.kind()));
                }
            },
            part.variant());
    }
    return out;
}

} // namespace tev_parsers::gocad::test
