/*
 * Builders take their arguments by value and move them into a payload, which
 * BufferedGeometry::make tags with its kind; names and properties pass through meta, except where
 * a caller hands over whole metadata or leaf sets the name itself. Columns made by column go into
 * the property lists some builders accept. Reading back goes row by row through value_at, for both
 * column_values and expect_same_columns. Nothing here keeps state between calls, but column and
 * the expect functions report through GoogleTest macros, so a mismatch is recorded as a failure of
 * the running test instead of being returned.
 */
#pragma once

// Geometry for reader and writer tests: objects built in a line, columns
// from a list of optional values, the values of a column read back, and
// bit-for-bit comparisons (== takes -0.0 for 0.0 and never matches NaN,
// and a round trip must keep both). Link tev_testing_geometry to use it.

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"

namespace tev_testing::geometry {

// Sets just these three fields; whatever else CommonData holds keeps its default.
inline tev_geometry::CommonData meta(std::string name, tev_geometry::PropertyList properties = {},
                                     bool temporal_z_axis = false) {
    tev_geometry::CommonData m;
    m.name = std::move(name);
    m.properties = std::move(properties);
    m.temporal_z_axis = temporal_z_axis;
    return m;
}

inline tev_geometry::BufferedGeometry point_set(std::string name, std::vector<tev_geometry::Point> points,
                                                tev_geometry::PropertyList properties = {}) {
    return tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::PointSet>(
        tev_geometry::BufferedPointSet{meta(std::move(name), std::move(properties)), std::move(points)});
}

// The overload for metadata the name-based one cannot express, such as temporal_z_axis set to
// true: build it with meta and pass it here.
inline tev_geometry::BufferedGeometry tin(tev_geometry::CommonData m, std::vector<tev_geometry::Point> points,
                                          std::vector<tev_geometry::Triangle> triangles) {
    return tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Tin>(
        tev_geometry::TinMesh::from_parts(std::move(m), std::move(points), std::move(triangles)));
}

inline tev_geometry::BufferedGeometry tin(std::string name, std::vector<tev_geometry::Point> points,
                                          std::vector<tev_geometry::Triangle> triangles,
                                          tev_geometry::PropertyList properties = {}) {
    return tin(meta(std::move(name), std::move(properties)), std::move(points), std::move(triangles));
}

inline tev_geometry::BufferedGeometry lines(std::string name, std::vector<tev_geometry::Point> points,
                                            std::vector<tev_geometry::LineSegment> segments) {
    return tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::MultiLine>(
        tev_geometry::LineMesh::from_parts(meta(std::move(name)), std::move(points), std::move(segments)));
}

inline tev_geometry::BufferedGeometry tetra(std::string name, std::vector<tev_geometry::Point> points,
                                            std::vector<tev_geometry::Tetrahedron> cells) {
    return tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Tetrahedral>(
        tev_geometry::TetraMesh::from_parts(meta(std::move(name)), std::move(points), std::move(cells)));
}

// An empty object of kind K with only a name: for code that looks at the
// kind, the name and the nesting, not at the points.
template <tev_geometry::GeometryKind K>
tev_geometry::BufferedGeometry leaf(std::string name) {
    // The braces value-initialise the payload, so plain members start at zero instead of being
    // indeterminate. K must have a payload with a metadata member, or the next line does not
    // compile.
    typename tev_geometry::BufferedGeometry::PayloadOf<K> payload{};
    payload.metadata.name = std::move(name);
    return tev_geometry::BufferedGeometry::make<K>(std::move(payload));
}

// A collection of `parts`: a profile when `kind` says so, else a
// subdivided geometry.
inline tev_geometry::BufferedGeometry collection(
    std::string name, std::vector<tev_geometry::BufferedGeometry> parts,
    tev_geometry::GeometryKind kind = tev_geometry::GeometryKind::SubdividedGeometry) {
    tev_geometry::ReadableSubdividedGeometry c{meta(std::move(name)), std::move(parts)};
    // make takes the kind as a template argument while `kind` is known only at run time, hence a
    // branch for each. Both kinds share one payload type and differ in the tag alone.
    if (kind == tev_geometry::GeometryKind::Profile) {
        return tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Profile>(std::move(c));
    }
    return tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::SubdividedGeometry>(std::move(c));
}

// Kind first, for calls that read better that way; it forwards to the overload above, which takes
// the kind last.
inline tev_geometry::BufferedGeometry collection(tev_geometry::GeometryKind kind, std::string name,
                                                 std::vector<tev_geometry::BufferedGeometry> parts) {
    return collection(std::move(name), std::move(parts), kind);
}

// A vertex column of type T, one row per value (nullopt: no value).
template <tev_geometry::PropertyType T>
tev_geometry::Property column(std::string name, std::vector<std::optional<tev_geometry::ElementOf<T>>> values) {
    tev_geometry::RawProperty raw = tev_geometry::RawProperty::new_empty(T, name);
    // A refused value fails the test but does not stop the loop, so the later values are still
    // pushed. Moving out of `v` is fine because `values` is this function's own copy.
    for (auto& v : values) EXPECT_TRUE(raw.push_value(tev_geometry::PropertyValue::of<T>(std::move(v))));
    return tev_geometry::Property::vertex(std::move(raw));
}

// A numeric column's rows as doubles (nullopt: no value, or not a number
// type).
inline std::vector<std::optional<double>> column_values(const tev_geometry::Property& p) {
    // One entry is pushed for each row, so indices match the column's rows: 7, no value, 9 gives
    // 7.0, nullopt, 9.0.
    std::vector<std::optional<double>> out;
    for (std::size_t i = 0; i < p.len(); ++i) {
        auto v = tev_geometry::value_at(p, i);
        std::visit(
            [&](const auto& o) {
                using O = std::remove_cvref_t<decltype(o)>;
                // Must be `if constexpr`: the cast to double would not compile for a type such as
                // a string. Bool counts as arithmetic, so true would read as 1.0, and a 64-bit
                // integer beyond 2^53 may be rounded by the cast.
                if constexpr (std::is_arithmetic_v<typename O::value_type>) {
                    out.push_back(o ? std::optional<double>(static_cast<double>(*o)) : std::nullopt);
                } else {
                    out.push_back(std::nullopt);
                }
            },
            v.value);
    }
    return out;
}

// The collection a grid read collected, taken out of its collector.
inline asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>>
in_memory(asio::awaitable<tev_helper::Result<tev_geometry::SubdividedGeometryCollector>> read) {
    // An awaitable is move-only and can be awaited once, so it is moved into co_await. A failed
    // read passes its error on unchanged, and take is reached only on success.
    auto out = co_await std::move(read);
    if (!out) co_return std::unexpected(std::move(out.error()));
    co_return out->take();
}

// Equal columns: same names, types, lengths, presence and bits.
inline void expect_same_columns(const tev_geometry::PropertyList& got, const tev_geometry::PropertyList& want) {
    // ASSERT leaves this function, not the calling test, which runs on after a mismatch. The size
    // check comes first because the loop indexes `got` by the positions of `want`.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE(want[k].name());
        EXPECT_EQ(got[k].name(), want[k].name());
        // Types must agree before any row is visited: std::get below asks `b` for the alternative
        // that `a` holds and throws std::bad_variant_access if it holds another.
        ASSERT_EQ(got[k].type(), want[k].type());
        ASSERT_EQ(got[k].len(), want[k].len());
        for (std::size_t i = 0; i < want[k].len(); ++i) {
            const tev_geometry::PropertyValue a = tev_geometry::value_at(got[k], i);
            const tev_geometry::PropertyValue b = tev_geometry::value_at(want[k], i);
            std::visit(
                [&](const auto& x) {
                    const auto& y = std::get<std::remove_cvref_t<decltype(x)>>(b.value);
                    // Within the lambda ASSERT ends only this row's visit, so the remaining rows
                    // are still compared. It also guards the dereferences below: past it, `x` and
                    // `y` are both present or both absent.
                    ASSERT_EQ(x.has_value(), y.has_value()) << "row " << i;
                    if (!x) return;
                    using V = typename std::remove_cvref_t<decltype(x)>::value_type;
                    // Compared as integers: 0.0 is all zero bits and -0.0 has the top bit set, so
                    // they differ here though == calls them equal. A NaN matches only a NaN with
                    // the same sign and payload bits.
                    if constexpr (std::is_same_v<V, double>) {
                        EXPECT_EQ(std::bit_cast<std::uint64_t>(*x), std::bit_cast<std::uint64_t>(*y)) << "row " << i;
                    } else if constexpr (std::is_same_v<V, float>) {
                        EXPECT_EQ(std::bit_cast<std::uint32_t>(*x), std::bit_cast<std::uint32_t>(*y)) << "row " << i;
                    } else {
                        EXPECT_EQ(*x, *y) << "row " << i;
                    }
                },
                a.value);
        }
    }
}

// A failure prints the bit patterns as integers, so the coordinates are streamed after them to be
// readable. EXPECT lets x, y and z each report.
inline void expect_same_point(const tev_geometry::Point& a, const tev_geometry::Point& b) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.x), std::bit_cast<std::uint64_t>(b.x)) << a.x << " " << b.x;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.y), std::bit_cast<std::uint64_t>(b.y)) << a.y << " " << b.y;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.z), std::bit_cast<std::uint64_t>(b.z)) << a.z << " " << b.z;
}

inline void expect_same_points(std::span<const tev_geometry::Point> got, std::span<const tev_geometry::Point> want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // expect_same_point does not know the index, so the trace adds it to its failures. Points
        // are matched by position: the same points in another order fail.
        SCOPED_TRACE(::testing::Message() << "point " << i);
        expect_same_point(got[i], want[i]);
    }
}

}  // namespace tev_testing::geometry
