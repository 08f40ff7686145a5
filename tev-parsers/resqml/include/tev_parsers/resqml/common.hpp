#pragma once

// Lookups every representation reader shares: the attributes of a
// Citation, the facts of a local coordinate reference system, and the
// sub-representations a relationship list names.

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tev_helper/error.hpp"
#include "tev_helper/time.hpp"
#include "tev_parsers/header.hpp"
#include "tev_parsers/resqml/epc.hpp"

namespace tev_parsers::resqml {

// An xsd:dateTime: date, "T" (or "t" or a blank), time with an optional
// fraction, then "Z", a numeric offset, or nothing (read as UTC).
tev_helper::Result<tev_helper::UtcDateTime> parse_xsd_date_time(std::string_view text);

// "Author" (text, the Originator) and "Creation date" (time stamp); fails
// when Creation is no date and time.
tev_helper::Result<std::vector<ReaderAttribute>> citation_attributes(const Citation& citation);

// Fills the header's CRS facts from the local CRS `crs`: the EPSG code of
// its projected CRS, `code` 1 under a time CRS and 0 under a depth CRS,
// and the ("ProjectedUom", ...), ("VerticalUom", ...) texts. A UUID that
// names no CRS changes nothing; a CRS whose part failed is that failure.
tev_helper::Result<void> apply_local_crs(const Uuid& crs, const ObjectStore& store, ModelHeader& header);

// Where a local CRS places the coordinates written in it. Points: x, y
// rotated clockwise by ArealRotation (x' = x·cosθ + y·sinθ,
// y' = −x·sinθ + y·cosθ), shifted by XOffset, YOffset, then mapped from
// ProjectedAxisOrder to easting, northing; z shifted by ZOffset and
// negated when z increases downward. Directions turn alike, unshifted.
// Units stay as written.
struct LocalCrsTransform {
    double cos_rotation = 1;
    double sin_rotation = 0;
    double x_offset = 0;
    double y_offset = 0;
    double z_offset = 0;
    bool swap_axes = false;
    bool negate_easting = false;
    bool negate_northing = false;
    bool flip_z = false;   // ZIncreasingDownward
    bool time_z = false;   // a time CRS

    // Inline: readers place every node of a grid.
    [[nodiscard]] Point3d place(const Point3d& p) const {
        double e = p.x * cos_rotation + p.y * sin_rotation + x_offset;
        double n = -p.x * sin_rotation + p.y * cos_rotation + y_offset;
        double z = p.z + z_offset;
        if (swap_axes) std::swap(e, n);
        if (negate_easting) e = -e;
        if (negate_northing) n = -n;
        if (flip_z) z = -z;
        return Point3d{e, n, z};
    }
    [[nodiscard]] Point3d direction(const Point3d& v) const;
};

// The transform of the local CRS `crs`; the identity when the UUID names
// no CRS. "ArealRotation unit {uom} is not supported", "ProjectedAxisOrder
// {text} is not supported".
tev_helper::Result<LocalCrsTransform> local_crs_transform(const Uuid& crs, const ObjectStore& store);

// The sub-representations among `refs`, in their order.
std::vector<const StoredObject*> collect_sub_representations(std::span<const std::optional<Uuid>> refs,
                                                             const ObjectStore& store);

} // namespace tev_parsers::resqml
