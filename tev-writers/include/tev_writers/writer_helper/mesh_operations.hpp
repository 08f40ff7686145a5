#pragma once

// Small operations several writers share: smooth vertex normals, the hull
// surface with flat normals, the property a colour map colours by, element
// counts for size decisions and the id lookup with a fallback id.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tev_geometry/color.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"

namespace tev_writers::writer_helper {

using Normal = std::array<double, 3>;
// Point index → indices of the triangles using it, in triangle order (a
// triangle naming a point twice is listed twice). Kept as one flat list
// with an offset per point rather than a list per point: a large TIN would
// otherwise cost an allocation per point.
class VertexTriangles {
public:
    VertexTriangles() = default;
    VertexTriangles(std::vector<std::uint64_t> offsets, std::vector<std::uint64_t> triangles)
        : offsets_(std::move(offsets)), triangles_(std::move(triangles)) {}
    // The triangles of point `j`; empty for a point no triangle uses or one
    // beyond the points.
    [[nodiscard]] std::span<const std::uint64_t> of(std::uint64_t j) const {
        if (j + 1 >= offsets_.size()) return {};
        return std::span<const std::uint64_t>(triangles_).subspan(offsets_[j], offsets_[j + 1] - offsets_[j]);
    }
    [[nodiscard]] std::size_t point_count() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }

private:
    std::vector<std::uint64_t> offsets_;
    std::vector<std::uint64_t> triangles_;
};

struct VertexNormals {
    std::vector<Normal> normals; // one per point
    VertexTriangles index;
};

// Area-weighted unit normals per point (triangles winding the other way
// cancel). Strict (writers that need a true normal at every point): a
// degenerate triangle fails with DegeneratedTriangle, and a point whose sum
// vanishes, a point no triangle uses included, with NormalizedZeroNormal.
// Lenient: degenerate triangles add nothing and such points get (0, 0, 0).
tev_helper::Result<VertexNormals> vertex_normals(const tev_geometry::TinMesh& mesh, bool strict);

struct HullWithNormals {
    tev_geometry::TinMesh surface;
    // With flat normals: the unit normal of triangle k three times (one per
    // corner), at 3k, 3k + 1, 3k + 2.
    std::optional<std::vector<std::array<float, 3>>> corner_normals;
};
// The outer surface of a tetrahedral mesh; `flat` keeps three points per
// triangle and adds flat per-corner normals (a degenerate hull triangle
// fails with DegeneratedTriangle), otherwise points are merged. Without
// property columns.
tev_helper::Result<HullWithNormals> hull_surface_with_normals(tev_geometry::TetraMesh mesh, bool flat);

// The property a colour map colours by: the given name as it is, else the
// first column (in column order) whose name matches the map's pattern; none
// matching fails with "Couldn't select a single property based on this
// pattern: <pattern>".
tev_helper::Result<std::string_view> select_property(const tev_geometry::Colormap& map,
                                                     const tev_geometry::PropertyList& columns,
                                                     std::optional<std::string_view> name);

// `total` plus the geometry's element count: points of point sets and
// meshes, nodes of grids (the product of |upper − lower| per axis), node
// points of structured grids, the sum over the parts of collections.
std::uint64_t element_count(std::uint64_t total, const tev_geometry::BufferedGeometry& geometry);

using IdTable = std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>;
// The value stored under `id`, else (when `use_fallback`) under `fallback`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> lookup_with_fallback(const IdTable& table, std::uint64_t id,
                                                                            bool use_fallback, std::uint64_t fallback);

// `name` with each character `keep` refuses replaced by one "_": a UTF-8
// sequence counts as one character and is never kept; `keep` is asked of
// each other byte, with whether it would begin the result.
std::string replace_characters(std::string_view name, const std::function<bool(char c, bool first)>& keep);

// The names a file gives a table's columns, in the columns' order: each
// name as `fix` leaves it (the format's own rule, such as blanks replaced;
// none: as given), an empty one "column_{k}" (k its place from 1). A name
// that then meets one of the format's own (`reserved`) or another column's
// is numbered "_2", "_3", ...: names written as given keep them and the
// others give way. `fold_case`: names alike but for their case meet (a
// format whose readers take them for one). Linear in the names.
std::vector<std::string> column_names(std::span<const std::string_view> names,
                                      std::span<const std::string_view> reserved, bool fold_case,
                                      const std::function<std::string(std::string_view)>& fix = {});

} // namespace tev_writers::writer_helper
