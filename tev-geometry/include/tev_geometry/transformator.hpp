#pragma once

// Transformations of coordinates: the interface every transformation
// offers, the user transform (axis selection, scale about an origin, shift),
// the spatial-reference transformation through GDAL, and the
// transformation of whole geometries in place.

#include <array>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tev_geometry/geometry.hpp"
#include "tev_geometry/transformator/srs.hpp"

namespace tev_geometry {

class PointTransformation {
public:
    virtual ~PointTransformation() = default;
    [[nodiscard]] virtual std::string debug() const = 0;
    [[nodiscard]] virtual bool is_identity() const = 0;
    // Three parallel coordinate lists, changed in place.
    virtual tev_helper::Result<void> transform_points(std::span<double> x, std::span<double> y,
                                                      std::span<double> z) const = 0;
    // A new transformation that undoes this one.
    [[nodiscard]] virtual tev_helper::Result<std::shared_ptr<PointTransformation>> inverse() const = 0;
};

enum class Axis : std::uint8_t { X = 0, Y = 1, Z = 2 };

class CustomTransform final : public PointTransformation {
public:
    CustomTransform(Point origin, Vec3 translate, Vec3 scale, Axis x_axis_swap, Axis y_axis_swap, Axis z_axis_swap);

    Point origin;
    Vec3 translate;
    Vec3 scale;
    Axis x_axis_swap;
    Axis y_axis_swap;
    Axis z_axis_swap;
    std::array<std::array<double, 4>, 4> matrix{};

    std::string debug() const override;
    bool is_identity() const override { return false; }
    // The first n positions, n the shortest list; the rest untouched.
    tev_helper::Result<void> transform_points(std::span<double> x, std::span<double> y,
                                              std::span<double> z) const override;
    // "CustomTransform cannot be inverted" when a selected factor is zero or
    // not finite, or the selectors are no permutation.
    tev_helper::Result<std::shared_ptr<PointTransformation>> inverse() const override;
};

// Coordinates in one spatial reference to another; z is left out (taken as
// 0 and kept as given) when it is time. A height of a projected system
// without a vertical axis counts in the system's unit, as its x and y do
// (feet, kilometres): it is taken to metres on the way in and into the
// target's unit on the way out, where GDAL would keep the number as it is.
//
// Building GDAL's transformation costs as much as moving a few hundred
// thousand points, so it is built once and kept. GDAL's transformations
// must not be used by two threads at once: each call takes one from a pool
// (or builds one when all are in use) and gives it back afterwards, so
// callers on many threads never share one while it runs. Copies share the
// pool.
// One check of an SRS record against its code, made once for all the
// transformations that share it (a writer that builds several).
struct RecordCheck {
    transformator::srs::SrsDescription record;
    std::once_flag once;
};
// A check of `record`, none where it lacks a code or a PROJ text.
std::shared_ptr<RecordCheck> record_check(const transformator::srs::SrsDescription& record);

class GdalTransformation final : public PointTransformation {
public:
    GdalTransformation(transformator::srs::GdalSpatialRefWrapper source,
                       transformator::srs::GdalSpatialRefWrapper target, bool temporal_z_axis);

    std::string debug() const override;
    bool is_identity() const override { return false; }
    // Nothing to do when a list is empty; lists of unequal length are an
    // error. Building a transformation locks the source, then the target.
    tev_helper::Result<void> transform_points(std::span<double> x, std::span<double> y,
                                              std::span<double> z) const override;
    tev_helper::Result<std::shared_ptr<PointTransformation>> inverse() const override;

    // The source's record, where it holds both an EPSG code and the PROJ
    // text the transformation follows: the first point transformed is
    // checked against the code once (copies share the check, and so do the
    // transformations given the same `RecordCheck`), and a disagreement of
    // more than 1 m is warned about.
    void check_record(transformator::srs::SrsDescription record);
    void check_record(std::shared_ptr<RecordCheck> check) { record_ = std::move(check); }

private:
    struct HandlePool;
    std::shared_ptr<RecordCheck> record_;
    transformator::srs::GdalSpatialRefWrapper source_;
    transformator::srs::GdalSpatialRefWrapper target_;
    bool temporal_z_axis_;
    // Metres per unit of a height in the source and in the target.
    double source_height_unit_ = 1.0;
    double target_height_unit_ = 1.0;
    std::shared_ptr<HandlePool> pool_;
};

// The source description's reference and the target reference (taken
// over, released on failure too).
tev_helper::Result<GdalTransformation> transformation_from_definitions(const transformator::srs::SrsDescription& source,
                                                                       transformator::srs::SpatialRef target,
                                                                       bool temporal_z_axis);

// One point at a time, in place.
class PointStep {
public:
    virtual ~PointStep() = default;
    [[nodiscard]] virtual std::string debug() const = 0;
    [[nodiscard]] virtual bool is_identity() const = 0;
    virtual tev_helper::Result<void> transform_point(double& x, double& y, double& z) const = 0;
    [[nodiscard]] virtual std::shared_ptr<PointStep> inverse() const = 0;
};

class EmptyPass final : public PointStep {
public:
    std::string debug() const override { return "EmptyPass"; }
    bool is_identity() const override { return true; }
    tev_helper::Result<void> transform_point(double&, double&, double&) const override { return {}; }
    std::shared_ptr<PointStep> inverse() const override { return std::make_shared<EmptyPass>(); }
};

struct GeometryTransformation {
    std::shared_ptr<PointTransformation> transformation;
    std::shared_ptr<PointStep> point_step = std::make_shared<EmptyPass>();

    [[nodiscard]] tev_helper::Result<GeometryTransformation> inverse() const;
};

// A copy of the user transform paired with the step that does nothing.
GeometryTransformation new_transform_pass(const CustomTransform& t);

// Every coordinate-bearing member of the geometry, in place; the first
// error stops. Shared point buffers are made private first.
tev_helper::Result<void> transform_geometry(const GeometryTransformation& t, BufferedGeometry& g);

// The points through the transformation in place, block by block (a fixed
// buffer, not a copy of the list); on failure the blocks before the failing
// one are already transformed, so a caller drops the list.
tev_helper::Result<void> transform_point_list(const PointTransformation& t, std::span<Point> points);

// The mesh's point buffer made private, then handed to `step`.
template <typename Step>
tev_helper::Result<void> transform_mesh_points(SharedList<Point>& points, Step&& step) {
    std::vector<Point>& own = points.mut();
    return step(std::span<Point>(own));
}

std::vector<Point> points_2d_to_3d(std::vector<std::array<double, 2>> points);

} // namespace tev_geometry
