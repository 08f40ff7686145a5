#pragma once

// The netCDF writer: one voxet as a CF netCDF-4 file that our grid reader
// and other netCDF readers read back alike. Three dimensions and their
// coordinate variables ("x", "y" and "z", or "t" for a time axis), with
// longitude/latitude arrays when the voxet has a coordinate system, and one
// three-dimensional variable per property. Values move a plane (one index
// of the vertical axis) per property and call; a missing value keeps the
// variable's fill value, and a present value equal to it is refused.
//
// Grid convention: coordinate i of an axis is written at index lower + i
// (signed along the horizontal axes; the vertical one as height, or as a
// depth with "positive" "down"), so a voxet reads back with lower 0 and
// the same positions.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/attributes.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_geometry/grids.hpp"
#include "tev_geometry/transformator/srs.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_writers::netcdf {

using tev_helper::Result;
using Srs = std::optional<tev_geometry::transformator::srs::SrsDescription>;

// A direction component at most this large counts as zero.
inline constexpr double kAxisTolerance = 1.0 / (1U << 21);

struct ExportAxes {
    std::uint8_t vertical = 2;
    std::uint8_t first_horizontal = 0;
    std::uint8_t second_horizontal = 1;
    friend bool operator==(const ExportAxes&, const ExportAxes&) = default;
};
// Which axis is vertical; the other two must be horizontal.
Result<ExportAxes> check_axes(const tev_geometry::GridOrientation& orientation);

// A geometry attribute as a global attribute: one 64-bit integer, one
// double, or text; none for an unset value.
using NetcdfAttribute = std::variant<std::int64_t, double, std::string>;
std::optional<NetcdfAttribute> attribute_value(const tev_geometry::ObjectAttributeValue& value);

// Property values in grid order (u fastest), a run of every property at
// once (a download's streams must be read side by side).
class ValueSource {
public:
    virtual ~ValueSource() = default;
    // Clears each `out[p]` and appends the next `count` values of property
    // p (fewer where the property ends).
    virtual asio::awaitable<Result<void>> next(std::size_t count,
                                               std::vector<std::vector<tev_geometry::PropertyValue>>& out) = 0;
    // The properties' columns when every value is already in memory: the
    // writer then copies each plane straight out of them, without a value
    // object per row, and never calls `next`. None for a stream.
    [[nodiscard]] virtual const tev_geometry::PropertyList* columns() const { return nullptr; }
};

// What the body writes besides the values.
struct VoxetDescription {
    tev_geometry::CommonData common;  // properties: names and types only are read
    tev_geometry::GridBound bounds;
    tev_geometry::GridOrientation orientation;
};

// The body: everything into the open file `ncid`.
asio::awaitable<Result<void>> write_voxet(int ncid, const VoxetDescription& voxet, const Srs& srs,
                                          ValueSource& values);

// A whole file: "<name>.nc" in the writer's directory, removed again when
// anything fails (the close included).
asio::awaitable<Result<FileWriter>> write_voxet_file(FileWriter files, const VoxetDescription& voxet, const Srs& srs,
                                                     ValueSource& values);
asio::awaitable<Result<FileWriter>> write_netcdf(FileWriter files, tev_geometry::BufferedVoxet voxet, const Srs& srs);

// The dispatch's entry: a voxet, or a collection that merges into one;
// anything else is refused ("non-voxet type does not support NetCDF").
asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, tev_geometry::BufferedGeometry geometry,
                                                const Srs& srs);
BoxedWriter<tev_geometry::BufferedGeometry> boxed_netcdf_writer(Srs srs);

} // namespace tev_writers::netcdf
