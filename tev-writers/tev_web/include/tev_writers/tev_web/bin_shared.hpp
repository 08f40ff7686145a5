#pragma once

// The raw buffers the web-viewer output holds for point clouds and lines,
// and the small attribute readers its writers share.
//
// Every buffer is a headerless little-endian array written element after
// element into a stream of the file set; values are computed in 64 bits
// and stored as 32-bit floats.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tev_geometry/attributes.hpp"
#include "tev_geometry/color.hpp"
#include "tev_geometry/primitive_based/primitives.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"

namespace tev_writers::tev_web::bin_shared {

using tev_geometry::LineSegment;
using tev_geometry::Point;
using tev_helper::Result;
using tev_writers::file_writer::OutputStream;

// Ends a strip in the line index file; no vertex may carry this index.
inline constexpr std::uint32_t kStripEnd = 0xFFFFFFFFU;
// The largest vertex index a line index file can hold.
inline constexpr std::uint64_t kMaxLineVertex = 0xFFFFFFFEU;

// Three f32 per point: the point minus `origin`.
Result<void> write_positions(std::span<const Point> points, Point origin, OutputStream& out);
// The same for the points picked by `indices`, in list order; every index
// must be below the number of points.
Result<void> write_indexed_positions(std::span<const std::uint64_t> indices, std::span<const Point> points,
                                     Point origin, OutputStream& out);

// Refuses a line mesh whose vertex indices do not fit the index file:
// "Line vertex index {} is larger than 4294967294, the largest a line index
// file holds." Writers call it before they create any file.
Result<void> check_line_indices(std::span<const LineSegment> segments);
// The segments as strips: a chain of segments each starting where the
// previous ended is one strip, closed by kStripEnd. Checks the indices
// first, so a refused mesh writes nothing.
Result<void> write_line_indices(std::span<const LineSegment> segments, OutputStream& out);

// Planar texture coordinates, two f32 per point: the offset from `origin`
// along x and y divided by the box's sizes. A flat axis (size 0) gives 0 on
// that axis rather than a quotient that is not a number.
Result<void> write_planar_texture_coordinates(std::span<const Point> points, Point origin, double size_x,
                                              double size_y, OutputStream& out);

// Red, green and blue of a colour as three f32.
Result<void> write_colour_channels(const tev_geometry::Color& colour, OutputStream& out);

// The integer id of a geometry: "Should have an `m_gid` attribute." when
// it is missing or not an integer.
Result<std::int64_t> geometry_id(const tev_geometry::AttributeList& attributes);

} // namespace tev_writers::tev_web::bin_shared

namespace tev_writers::tev_web {

// Free-named attributes. Absent when no attribute of that name exists;
// otherwise the value when it has the asked kind, and 0.0, false or empty
// text when it has another.
std::optional<double> custom_attribute_float(std::string_view name, const tev_geometry::AttributeList& attributes);
std::optional<bool> custom_attribute_bool(std::string_view name, const tev_geometry::AttributeList& attributes);
std::optional<std::string> custom_attribute_string(std::string_view name,
                                                   const tev_geometry::AttributeList& attributes);

} // namespace tev_writers::tev_web
