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
#include "tev_helper/typed_error.hpp"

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

class GeometryError : public tev_helper::TypedError<GeometryError, geometry_error::PropertyTypeMismatch, geometry_error::StreamExhausted,
                                 geometry_error::NotEnoughPointsForConcaveHull, geometry_error::PropertyNotFound,
                                 geometry_error::NamedPropertyNotFound, geometry_error::BrokenConcaveHull,
                                 geometry_error::NoPartsForCollection, geometry_error::EmptyCollection,
                                 geometry_error::InvalidRegionFlags, geometry_error::InvalidGridOrientation,
                                 geometry_error::InvalidSGrid, geometry_error::InvalidSGridPropertyOutputType,
                                 geometry_error::InvalidElevationGrid, geometry_error::InvalidHex,
                                 geometry_error::InvalidGeologicalProfile, geometry_error::NormalizedZeroNormal,
                                 geometry_error::DegeneratedTriangle> {
public:
    using TypedError::TypedError;

    // The user-facing message.
    [[nodiscard]] std::string message() const;
    // Variant name and fields in record notation, texts quoted.
    [[nodiscard]] std::string debug() const;
};

// `return geometry_fail(geometry_error::EmptyCollection{});`
inline std::unexpected<tev_helper::Error> geometry_fail(GeometryError e) {
    return std::unexpected<tev_helper::Error>(e.into_error());
}

// The GeometryError inside an error value, or nullptr.
inline const GeometryError* geometry_cause(const tev_helper::Error& e) { return e.cause_as<GeometryError>(); }

} // namespace tev_geometry
