#pragma once

// Small steps of the download into files while it prepares geometries for
// a writer: the axis exchange of the 3-D scene output, and handing one
// optional geometry to a writer.

#include <optional>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_geometry/transformator.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev3_api::feature_api {

// The axis transform of the scene output: a user transform whose matrix
// keeps the axes (keep_axes; y negated when `flip`) or exchanges y and z
// (z negated unless `flip`), paired with the step that changes nothing.
// Origin and shift are zero.
tev_geometry::GeometryTransformation axis_swap_matrix(bool keep_axes, bool flip);

namespace intern {

// Nothing for an absent geometry (the writer and the file set are dropped
// unused); else the writer's result for it, unchanged. The writer serves
// this one geometry and is dropped when the step ends.
asio::awaitable<tev_helper::Result<std::optional<tev_writers::FileWriter>>> write_optional_geometry(
    std::optional<tev_geometry::BufferedGeometry> geometry, tev_writers::FileWriter files,
    tev_writers::BoxedWriter<tev_geometry::BufferedGeometry> writer);

} // namespace intern

} // namespace tev3_api::feature_api
