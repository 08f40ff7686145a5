/*
 * Builds the transform that swaps or mirrors the Y and Z axes, and runs a geometry writer only
 * when there is a geometry to write.
 */
#include "tev3_api/feature_api/writer_support.hpp"

#include <memory>

namespace tev3_api::feature_api {

using tev_geometry::Axis;

// Without flip the result keeps handedness, with flip it mirrors. With both flags false, s is -1
// and (1, 2, 3) becomes (1, 3, -2), a rotation; with flip it becomes (1, 3, 2).
tev_geometry::GeometryTransformation axis_swap_matrix(bool keep_axes, bool flip) {
    const double s = keep_axes ? (flip ? -1.0 : 1.0) : (flip ? 1.0 : -1.0);
    auto t = std::make_shared<tev_geometry::CustomTransform>(
        tev_geometry::Point{0, 0, 0}, tev_geometry::Vec3{0, 0, 0}, tev_geometry::Vec3{1, s, 1}, Axis::X,
        keep_axes ? Axis::Y : Axis::Z, keep_axes ? Axis::Z : Axis::Y);
    // Rows x', y', z', then the homogeneous row.
    if (keep_axes) {
        t->matrix = {{{1, 0, 0, 0}, {0, s, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    } else {
        t->matrix = {{{1, 0, 0, 0}, {0, 0, 1, 0}, {0, s, 0, 0}, {0, 0, 0, 1}}};
    }
    return tev_geometry::GeometryTransformation{std::move(t), std::make_shared<tev_geometry::EmptyPass>()};
}

namespace intern {

asio::awaitable<tev_helper::Result<std::optional<tev_writers::FileWriter>>> write_optional_geometry(
    std::optional<tev_geometry::BufferedGeometry> geometry, tev_writers::FileWriter files,
    tev_writers::BoxedWriter<tev_geometry::BufferedGeometry> writer) {
    // No geometry is success with an empty optional, not an error; the file writer passed in ends
    // with this coroutine.
    if (!geometry) co_return std::optional<tev_writers::FileWriter>{};
    auto written = co_await writer.write_boxed(std::move(files), std::move(*geometry));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return std::optional<tev_writers::FileWriter>(std::move(*written));
}

} // namespace intern

} // namespace tev3_api::feature_api
