#pragma once

// BufferedGeometry: the in-memory geometry of one feature, a tagged union
// over eleven kinds. Three payload records serve several kinds (a SEG-Y 2-D
// section is laid out as a multi-line; elevation grids and SEG-Y cubes as
// voxets; profiles as collections): the kind, not the payload, says how to
// read the data.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tev_geometry/common.hpp"
#include "tev_geometry/grids.hpp"
#include "tev_geometry/growth.hpp"
#include "tev_geometry/s_grids.hpp"
#include "tev_geometry/shared.hpp"

namespace tev_geometry {

enum class GeometryKind : std::uint8_t {
    PointSet = 0,
    Tin = 1,
    MultiLine = 2,
    Tetrahedral = 3,
    Voxet = 4,
    SGrid = 5,
    ElevationGrid = 6,
    Segy2D = 7,
    Segy3D = 8,
    Profile = 9,
    SubdividedGeometry = 10,
};
std::string_view kind_name(GeometryKind k);

struct BufferedPointSet {
    CommonData metadata;
    std::vector<Point> points;

    // No points, whatever the property columns hold.
    static BufferedPointSet create(std::string_view name, Point origin, PropertyList properties,
                                   AttributeList attributes, bool temporal_z_axis) {
        return BufferedPointSet{
            CommonData{std::string(name), std::move(properties), origin, std::move(attributes), temporal_z_axis}, {}};
    }
    std::uint64_t push_point(const Point& p) {
        if (points.size() == points.capacity()) [[unlikely]] {
            reserve_for_growth(points, points.size() + 1);
        }
        points.push_back(p);
        return points.size() - 1;
    }
    // Appends the points and answers the index of the first (geometric
    // growth: one call per batch stays linear; `bound`, when known, is the
    // most points the set can reach, see reserve_toward).
    std::uint64_t push_points(std::span<const Point> ps, std::size_t bound = 0) {
        const std::size_t first = points.size();
        reserve_toward(points, first + ps.size(), bound);
        points.insert(points.end(), ps.begin(), ps.end());
        return first;
    }
    // Room for exactly n more points.
    void reserve_points(std::size_t n) { reserve_exactly(points, points.size() + n); }
    // Gives back what a bound reserved beyond twice the filled length (the
    // filled columns with the points, which grew toward the same bound).
    void trim_reserve() {
        if (points.capacity() / 2 <= points.size()) return;
        points.shrink_to_fit();
        for (auto& p : metadata.properties) {
            if (p.len() > 0) p.raw.shrink_to_fit();
        }
    }
};

template <typename P>
struct BufferedMesh {
    using Primitive = P;
    CommonData metadata;
    SharedList<Point> points;
    SharedList<P> primitives;

    // Empty lists, each known unique.
    static BufferedMesh new_empty(std::string_view name, Point origin, PropertyList properties,
                                  AttributeList attributes, bool temporal_z_axis) {
        return BufferedMesh{
            CommonData{std::string(name), std::move(properties), origin, std::move(attributes), temporal_z_axis}, {}, {}};
    }
    // Wraps both lists, moved, in fresh shared buffers.
    static BufferedMesh from_parts(CommonData metadata, std::vector<Point> points, std::vector<P> primitives) {
        return BufferedMesh{std::move(metadata), SharedList<Point>(std::move(points)),
                            SharedList<P>(std::move(primitives))};
    }

    // A TIN of exactly these four corners and two triangles.
    static BufferedMesh quad(std::string_view name, Point origin, const std::array<Point, 4>& corners,
                             const std::array<P, 2>& triangles, PropertyList properties, AttributeList attributes,
                             bool temporal_z_axis) {
        return from_parts(
            CommonData{std::string(name), std::move(properties), origin, std::move(attributes), temporal_z_axis},
            std::vector<Point>(corners.begin(), corners.end()), std::vector<P>(triangles.begin(), triangles.end()));
    }
    // A TIN from loose triangles: `corners` holds three points per triangle,
    // triangle k uses exactly points 3k, 3k + 1 and 3k + 2.
    static BufferedMesh from_triangle_soup(std::string_view name, Point origin, std::vector<Point> corners,
                                           PropertyList properties, AttributeList attributes, bool temporal_z_axis)
        requires std::is_same_v<P, Triangle>
    {
        const std::size_t n = corners.size() / 3;
        std::vector<P> triangles;
        triangles.reserve(n);
        for (std::uint64_t k = 0; k < n; ++k) triangles.push_back(P{{3 * k, 3 * k + 1, 3 * k + 2}});
        corners.resize(3 * n);
        return from_parts(
            CommonData{std::string(name), std::move(properties), origin, std::move(attributes), temporal_z_axis},
            std::move(corners), std::move(triangles));
    }

    struct Parts {
        CommonData metadata;
        std::vector<Point> points;
        std::vector<P> primitives;
    };
    // Takes the mesh apart. A list this mesh holds alone is moved out, not
    // copied; a list shared with another mesh is copied and the other mesh
    // keeps it unchanged.
    Parts into_parts() && {
        Parts out{std::move(metadata), points.take(), primitives.take()};
        return out;
    }
    // Gives back spare capacity of both lists and of every property column;
    // a list shared with another mesh is copied first, so the other holder
    // keeps its old list.
    void shrink_to_fit() {
        points.make_mut().shrink_to_fit();
        primitives.make_mut().shrink_to_fit();
        for (auto& p : metadata.properties) p.raw.shrink_to_fit();
    }

    // In-memory pushes: the index at once, no allocation per item beyond
    // the list's amortised growth.
    std::uint64_t push_point(const Point& p) { return points.push(p); }
    std::uint64_t push_element(const P& e) { return primitives.push(e); }
    // Batches from readers that can collect them: the index of the first
    // item answered; growth is geometric, so one call per batch is linear.
    // `bound`, when the reader knows one, is the most items the list can
    // reach (see reserve_toward).
    std::uint64_t push_points(std::span<const Point> ps, std::size_t bound = 0) { return points.extend(ps, bound); }
    std::uint64_t push_elements(std::span<const P> es, std::size_t bound = 0) { return primitives.extend(es, bound); }
    // Gives back what a bound reserved beyond twice the filled length (the
    // filled columns with the points, which grew toward the same bound).
    void trim_reserve() {
        auto over = [](const auto& v) { return v.capacity() / 2 > v.size(); };
        if (over(primitives.get())) primitives.make_mut().shrink_to_fit();
        if (!over(points.get())) return;
        points.make_mut().shrink_to_fit();
        for (auto& p : metadata.properties) {
            if (p.len() > 0) p.raw.shrink_to_fit();
        }
    }
    // Room for exactly n more points / primitives (copy-on-write first).
    void points_mut(std::size_t n) { points.reserve_more(n); }
    void reserve_points(std::size_t n) { points.reserve_more(n); }
    void reserve_primitives(std::size_t n) { primitives.reserve_more(n); }
};

using TinMesh = BufferedMesh<Triangle>;
using LineMesh = BufferedMesh<LineSegment>;
using TetraMesh = BufferedMesh<Tetrahedron>;

struct BufferedVoxet {
    CommonData metadata;
    GridBound bounds;
    GridOrientation orientation;
    std::optional<RegionFlags> region_flags;
    std::optional<ElevationValues> elevation;

    // Exactly these values; no checks.
    static BufferedVoxet create(std::string_view name, Point origin, GridBound bounds, GridOrientation orientation,
                                PropertyList properties, AttributeList attributes, bool temporal_z_axis,
                                std::optional<RegionFlags> region_flags, std::optional<ElevationValues> elevation) {
        return BufferedVoxet{
            CommonData{std::string(name), std::move(properties), origin, std::move(attributes), temporal_z_axis},
            bounds, orientation, std::move(region_flags), std::move(elevation)};
    }
    // A grid from outside: its cell count must fit, region flags must cover
    // its cells, an elevation column needs horizontal u and v axes and one
    // row per horizontal sample (InvalidElevationGrid otherwise).
    static tev_helper::Result<BufferedVoxet> from_outside(CommonData metadata, GridBound bounds,
                                                          GridOrientation orientation,
                                                          std::optional<RegionFlags> region_flags,
                                                          std::optional<ElevationValues> elevation);
};

class BufferedGeometry;

struct ReadableSubdividedGeometry {
    CommonData metadata;
    std::vector<BufferedGeometry> parts;
};

class BufferedGeometry {
public:
    using Variant = std::variant<BufferedPointSet, TinMesh, LineMesh, TetraMesh, BufferedVoxet, BufferedSGrid,
                                 BufferedVoxet, LineMesh, BufferedVoxet, ReadableSubdividedGeometry,
                                 ReadableSubdividedGeometry>;

    template <GeometryKind K>
    using PayloadOf = std::variant_alternative_t<static_cast<std::size_t>(K), Variant>;

    template <GeometryKind K>
    static BufferedGeometry make(PayloadOf<K> payload) {
        return BufferedGeometry(Variant(std::in_place_index<static_cast<std::size_t>(K)>, std::move(payload)));
    }

    // Copies, releases and every walk over parts (boxes, transforms) take
    // nested collections from a list, not level inside level, so any depth
    // of nesting (it comes from outside) runs on a shallow stack.
    BufferedGeometry(const BufferedGeometry& other);
    BufferedGeometry(BufferedGeometry&&) noexcept = default;
    BufferedGeometry& operator=(const BufferedGeometry& other);
    BufferedGeometry& operator=(BufferedGeometry&&) noexcept = default;
    ~BufferedGeometry();

    [[nodiscard]] GeometryKind kind() const { return static_cast<GeometryKind>(value_.index()); }
    template <GeometryKind K>
    [[nodiscard]] PayloadOf<K>* get_if() {
        return std::get_if<static_cast<std::size_t>(K)>(&value_);
    }
    template <GeometryKind K>
    [[nodiscard]] const PayloadOf<K>* get_if() const {
        return std::get_if<static_cast<std::size_t>(K)>(&value_);
    }
    [[nodiscard]] Variant& variant() { return value_; }
    [[nodiscard]] const Variant& variant() const { return value_; }

    [[nodiscard]] CommonData& metadata();
    [[nodiscard]] const CommonData& metadata() const;

    // Same payload, another kind of the same layout (Voxet ↔ ElevationGrid
    // ↔ Segy3D, MultiLine ↔ Segy2D, Profile ↔ SubdividedGeometry).
    void rekind(GeometryKind k);

    // ---- The read-only access every geometry answers ----

    // The property list; for collections that of the first part (recursively),
    // empty without parts.
    [[nodiscard]] const PropertyList& properties() const;
    // The first of those properties whose name is byte for byte `name`, or
    // none.
    [[nodiscard]] const Property* find_property(std::string_view name) const;
    // Attribute entries in order; NotSet entries skipped except for the two
    // collection kinds.
    [[nodiscard]] std::vector<std::reference_wrapper<const AttributeEntry>> attributes() const;
    [[nodiscard]] const ObjectAttributeValue& attribute(const ObjectAttributeKey& key) const;
    // Axis-aligned boxes of point data, grid boxes of regular grids, the
    // union over the parts of a collection (parts without extent skipped);
    // the all-zero box for nothing. A grid with elevation values and tilted
    // u or v axes: InvalidElevationGrid.
    [[nodiscard]] tev_helper::Result<BoundingBox> bounding_box() const;
    // The box, or none when the geometry has no extent.
    [[nodiscard]] tev_helper::Result<std::optional<BoundingBox>> extent_box() const;

private:
    explicit BufferedGeometry(Variant v) : value_(std::move(v)) {}
    Variant value_;
};

// Every element (triangle, segment, tetrahedron) of every mesh in the geometry,
// collections and profiles included, refers to a point of its own mesh; the
// first that does not answers "An element refers to point {i} of {n}", after
// "{part}: " in a collection. The writers' one index check before any file.
tev_helper::Result<void> check_element_points(const BufferedGeometry& geometry);

// Every column of every part holds a value for each element it belongs
// to: a vertex column one per point (a structured grid's per node), a
// primitive column one per primitive (a structured grid's per cell), any
// column of a regular grid one per sample. The first shorter one answers
// "{part}: column {name} holds {m} values, the geometry needs {n}", the part
// named as in check_element_points (a geometry alone by its own name). The
// writers' one length check before any file.
tev_helper::Result<void> check_column_lengths(const BufferedGeometry& geometry);

// The box of a regular grid: the corner and edge vectors its bounds span.
tev_helper::Result<BoundingBox> grid_bounding_box(const GridBound& bounds, const GridOrientation& orientation,
                                                  const Point& origin, const std::optional<ElevationValues>& elevation);

} // namespace tev_geometry
