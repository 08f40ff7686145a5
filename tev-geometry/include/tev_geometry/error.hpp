#pragma once

// GeometryError: the failures of the geometry model that belong to the data
// (a wrong property type, an empty collection, corrupt flags, a degenerate
// grid or triangle). Each travels inside tev_helper::Error as its typed
// cause, so callers test the variant with `cause_as<GeometryError>()`.

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "tev_geometry/primitive_based/primitives.hpp"
#include "tev_helper/error.hpp"

namespace tev_geometry {

namespace geometry_error {
struct PropertyTypeMismatch {};
struct StreamExhausted {};
struct NotEnoughPointsForConcaveHull {};
struct PropertyNotFound {};
struct NamedPropertyNotFound {
    std::string name;
};
struct BrokenConcaveHull {};
struct NoPartsForCollection {
    std::string feature_name;
    std::int64_t feature_id = 0;
};
struct EmptyCollection {};
struct InvalidRegionFlags {};
struct InvalidGridOrientation {
    std::array<Vec3, 3> axis;
};
struct InvalidSGrid {
    std::string msg;
};
struct InvalidSGridPropertyOutputType {};
struct InvalidElevationGrid {
    std::string msg;
};
struct InvalidHex {
    std::string hex;
};
struct InvalidGeologicalProfile {
    std::size_t line_idx = 0;
    std::string msg;
};
struct NormalizedZeroNormal {};
struct DegeneratedTriangle {
    Triangle broken;
    std::array<Point, 3> vertices;
};
} // namespace geometry_error

class GeometryError {
public:
    using Variant = std::variant<geometry_error::PropertyTypeMismatch, geometry_error::StreamExhausted,
                                 geometry_error::NotEnoughPointsForConcaveHull, geometry_error::PropertyNotFound,
                                 geometry_error::NamedPropertyNotFound, geometry_error::BrokenConcaveHull,
                                 geometry_error::NoPartsForCollection, geometry_error::EmptyCollection,
                                 geometry_error::InvalidRegionFlags, geometry_error::InvalidGridOrientation,
                                 geometry_error::InvalidSGrid, geometry_error::InvalidSGridPropertyOutputType,
                                 geometry_error::InvalidElevationGrid, geometry_error::InvalidHex,
                                 geometry_error::InvalidGeologicalProfile, geometry_error::NormalizedZeroNormal,
                                 geometry_error::DegeneratedTriangle>;

    template <typename V>
        requires std::is_constructible_v<Variant, V>
    GeometryError(V v) : value_(std::move(v)) {}  // NOLINT: implicit from a variant member on purpose

    [[nodiscard]] const Variant& value() const { return value_; }
    [[nodiscard]] std::size_t index() const { return value_.index(); }
    template <typename V>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<V>(value_);
    }
    template <typename V>
    [[nodiscard]] const V* get_if() const {
        return std::get_if<V>(&value_);
    }

    // The user-facing message.
    [[nodiscard]] std::string message() const;
    // Variant name and fields in record notation, texts quoted.
    [[nodiscard]] std::string debug() const;
    // No underlying cause of its own.
    [[nodiscard]] const void* source() const { return nullptr; }

    // The program's error value carrying this one as its cause.
    [[nodiscard]] tev_helper::Error into_error() const { return tev_helper::Error::with_cause(*this, message()); }

private:
    Variant value_;
};

// `return geometry_fail(geometry_error::EmptyCollection{});`
inline std::unexpected<tev_helper::Error> geometry_fail(GeometryError e) {
    return std::unexpected<tev_helper::Error>(e.into_error());
}

// The GeometryError inside an error value, or nullptr.
inline const GeometryError* geometry_cause(const tev_helper::Error& e) { return e.cause_as<GeometryError>(); }

} // namespace tev_geometry
