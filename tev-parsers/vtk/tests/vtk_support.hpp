/*
 * Reads a VTK file into memory and flattens the result into plain lists and maps, so that two
 * geometries can be compared with one ==. read_vtk runs the parser to its end and returns its
 * Result; the geometry inside goes to flatten, where flatten_part picks the fields its kind has
 * and column_values turns each property into doubles. Fields a kind does not use keep their
 * defaults, so they agree between two parts of the same kind.
 */
#pragma once

// What the reader tests compare: a read part flattened into plain lists.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/vtk/reader.hpp"
#include "tev_testing/run.hpp"

namespace vtk_test {

// Equality is exact on the doubles, with no tolerance, and a NaN in a list makes a Flat unequal
// even to its own copy.
struct Flat {
    tev_geometry::GeometryKind kind = tev_geometry::GeometryKind::PointSet;
    std::string name;
    tev_geometry::Point origin;
    std::vector<double> points;  // x, y, z of each point in turn
    std::vector<std::vector<std::uint64_t>> elements;
    std::vector<double> heights;
    tev_geometry::GridBound bounds;
    std::vector<double> spacing;
    // Column name to its values (integers as doubles), with its alignment.
    std::map<std::string, std::vector<double>> columns;
    // Keeps an integer column apart from a floating-point one, since both become doubles in
    // `columns`.
    std::map<std::string, tev_geometry::PropertyType> types;
    friend bool operator==(const Flat&, const Flat&) = default;
};

inline std::vector<double> column_values(const tev_geometry::Property& p) {
    std::vector<double> out;
    for (std::size_t i = 0; i < p.len(); ++i) {
        const auto v = tev_geometry::value_at(p, i);
        std::visit([&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, std::optional<std::int64_t>> || std::is_same_v<T, std::optional<double>> ||
                          std::is_same_v<T, std::optional<float>>) {
                // A missing value becomes -9999, so rows stay lined up: 1.5, missing, 2 gives 1.5,
                // -9999, 2. Values of other types add nothing.
                out.push_back(o ? static_cast<double>(*o) : -9999.0);
            }
        }, v.value);
    }
    return out;
}

// Part `k` of the read; `flatten` asks for exactly one part.
inline Flat flatten_part(const tev_geometry::ReadableSubdividedGeometry& g, std::size_t k) {
    Flat f;
    f.name = g.metadata.name;
    f.origin = g.metadata.origin;
    if (k >= g.parts.size()) return f;
    const auto& part = g.parts[k];
    f.kind = part.kind();
    auto points = [&](const auto& list) {
        for (const auto& p : list) {
            f.points.push_back(p.x);
            f.points.push_back(p.y);
            f.points.push_back(p.z);
        }
    };
    std::visit([&](const auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, tev_geometry::BufferedPointSet>) {
            points(payload.points);
        } else if constexpr (std::is_same_v<T, tev_geometry::TinMesh> || std::is_same_v<T, tev_geometry::LineMesh> ||
                             std::is_same_v<T, tev_geometry::TetraMesh>) {
            points(payload.points.get());
            for (const auto& e : payload.primitives.get()) {
                f.elements.emplace_back(e.vertices.begin(), e.vertices.end());
            }
        } else if constexpr (std::is_same_v<T, tev_geometry::BufferedVoxet>) {
            f.bounds = payload.bounds;
            // One component per axis; the other components of each direction do not enter the
            // comparison.
            f.spacing = {payload.orientation.u_direction.u, payload.orientation.v_direction.v,
                         payload.orientation.w_direction.w};
            if (payload.elevation) f.heights = payload.elevation->values;
        } else if constexpr (std::is_same_v<T, tev_geometry::BufferedSGrid>) {
            f.bounds = payload.bounds;
            points(payload.points.get());
        }
    }, part.variant());
    for (const auto& p : part.metadata().properties) {
        f.columns[p.name()] = column_values(p);
        f.types[p.name()] = p.type();
    }
    return f;
}

inline Flat flatten(const tev_geometry::ReadableSubdividedGeometry& g) {
    // With no part or several, the index equals the size and is past the end, so flatten_part
    // returns early with just name and origin set: 3 parts give k = 3.
    if (g.parts.size() != 1) return flatten_part(g, g.parts.size());
    return flatten_part(g, 0);
}

inline tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> read_vtk(const std::filesystem::path& dir,
                                                                            const std::string& name) {
    tev_parsers::vtk::VtkParser parser;
    return tev_testing::run(parser.parse(dir, name, tev_parsers::MemorySink{}));
}

} // namespace vtk_test
