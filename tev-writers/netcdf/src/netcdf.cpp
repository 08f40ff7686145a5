#include "tev_writers/netcdf.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include <fmt/format.h>
#include <netcdf.h>
#include <cpl_conv.h>
#include <cpl_error.h>
#include <ogr_srs_api.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/transformator.hpp"
#include "tev_hdf5/hdf5.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_helper/wide_count.hpp"
#include "tev_helper/number_text.hpp"
#include "tev_helper/time.hpp"
#include "tev_helper/utf8.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"
#include "tev_writers/writer_error.hpp"
#include "tev_writers/writer_helper/mesh_operations.hpp"
#include "tev_writers/writer_helper/output_file.hpp"

namespace tev_writers::netcdf {
namespace netcdf_writer_detail {

namespace srs = tev_geometry::transformator::srs;

// The bytes of a property variable's chunk: whole rows of one plane, as
// many as this holds, or a part of one row.
constexpr std::size_t kPlaneChunk = std::size_t{4} << 20U;
using tev_geometry::PropertyType;
using tev_parsers::netcdf::library_error;

template <class F>
int locked(F&& f) {
    auto guard = tev_hdf5::lock_library();
    return f();
}

Result<void> checked(int status, std::string_view what) {
    if (status != NC_NOERR) return std::unexpected(library_error(status, what));
    return {};
}

Result<void> put_text(int ncid, int varid, std::string_view name, std::string_view text) {
    const std::string n(name);
    return checked(locked([&] { return nc_put_att_text(ncid, varid, n.c_str(), text.size(), text.data()); }),
                   fmt::format("Attribute {}", n));
}

double component(const tev_geometry::Vec3& v, std::size_t c) { return c == 0 ? v.u : c == 1 ? v.v : v.w; }
const tev_geometry::Vec3& direction(const tev_geometry::GridOrientation& o, std::size_t a) {
    return a == 0 ? o.u_direction : a == 1 ? o.v_direction : o.w_direction;
}
double axis_length(const tev_geometry::Vec3& v) { return std::sqrt(v.u * v.u + v.v * v.v + v.w * v.w); }

// In whole seconds: a fraction's digits would make the file's length vary
// from one write of the same grid to the next.
std::string now_text() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now).count();
    auto t = tev_helper::utc_from_unix(seconds, 0);
    return t ? tev_helper::format_iso_utc(*t) + "Z" : std::string();
}

std::int64_t micros_of(const tev_helper::UtcDateTime& t) {
    const std::int64_t days = tev_helper::days_from_civil(t.year, t.month, t.day);
    return (days * 86400 + static_cast<std::int64_t>(t.second_of_day)) * 1'000'000 +
           static_cast<std::int64_t>(t.nanos / 1000);
}

// A geometry attribute's name as a netCDF name: letters, digits and "_",
// starting with a letter or digit ("var" in front otherwise), at most 256
// bytes.
std::string valid_name(std::string_view name) {
    std::string out;
    const bool starts_well = !name.empty() && std::isalnum(static_cast<unsigned char>(name.front())) != 0;
    if (!starts_well) out = "var";
    // One "_" per Unicode scalar value that is not ASCII alphanumeric.
    out += writer_helper::replace_characters(
        name, [](char c, bool) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
    if (out.size() > 240) out.resize(240);
    return out;
}

// The stored type, its fill value and the conversion of one model value.
struct Stored {
    nc_type type = NC_DOUBLE;
    std::size_t size = 8;
};

Result<Stored> stored_of(PropertyType t, std::string_view column) {
    switch (t) {
    case PropertyType::Integer: return Stored{NC_INT64, 8};
    case PropertyType::Float64: return Stored{NC_DOUBLE, 8};
    case PropertyType::Float32: return Stored{NC_FLOAT, 4};
    case PropertyType::Bool: return Stored{NC_UBYTE, 1};
    case PropertyType::Timestamp: return Stored{NC_INT64, 8};
    default: return std::unexpected(tev_writers::column_type_refused("netCDF writer", column, t));
    }
}

// One value into the plane buffer at `at`; false when it equals the fill.
bool store(const tev_geometry::PropertyValue& value, unsigned char* at, std::string& text) {
    return std::visit(
        [&](const auto& o) -> bool {
            using O = typename std::decay_t<decltype(o)>::value_type;
            if constexpr (std::is_same_v<O, std::int64_t>) {
                if (*o == NC_FILL_INT64) return text = fmt::format("{}", *o), false;
                std::memcpy(at, &*o, 8);
            } else if constexpr (std::is_same_v<O, double>) {
                if (*o == NC_FILL_DOUBLE) return text = fmt::format("{}", *o), false;
                std::memcpy(at, &*o, 8);
            } else if constexpr (std::is_same_v<O, float>) {
                if (*o == NC_FILL_FLOAT) return text = fmt::format("{}", *o), false;
                std::memcpy(at, &*o, 4);
            } else if constexpr (std::is_same_v<O, bool>) {
                const unsigned char b = *o ? 1 : 0;
                std::memcpy(at, &b, 1);
            } else if constexpr (std::is_same_v<O, tev_helper::UtcDateTime>) {
                const std::int64_t us = micros_of(*o);
                if (us == NC_FILL_INT64) return text = fmt::format("{}", us), false;
                std::memcpy(at, &us, 8);
            }
            return true;
        },
        value.value);
}

void store_fill(nc_type type, unsigned char* at) {
    switch (type) {
    case NC_INT64: {
        const long long v = NC_FILL_INT64;
        std::memcpy(at, &v, 8);
        break;
    }
    case NC_DOUBLE: {
        const double v = NC_FILL_DOUBLE;
        std::memcpy(at, &v, 8);
        break;
    }
    case NC_FLOAT: {
        const float v = NC_FILL_FLOAT;
        std::memcpy(at, &v, 4);
        break;
    }
    default: {
        const unsigned char v = NC_FILL_UBYTE;
        std::memcpy(at, &v, 1);
        break;
    }
    }
}

// The fill value of a stored number type.
template <typename T>
constexpr T fill_of() {
    if constexpr (std::is_same_v<T, std::int64_t>) {
        return NC_FILL_INT64;
    } else if constexpr (std::is_same_v<T, double>) {
        return NC_FILL_DOUBLE;
    } else {
        return NC_FILL_FLOAT;
    }
}

// The stored type of a column of `V` (see stored_of).
template <typename V>
constexpr nc_type fill_type() {
    if constexpr (std::is_same_v<V, std::int64_t>) {
        return NC_INT64;
    } else if constexpr (std::is_same_v<V, double>) {
        return NC_DOUBLE;
    } else {
        return NC_FLOAT;
    }
}

// Whether any of the n bits from `first` on is set: whole words where
// they fit, bit by bit at the ends.
bool any_missing(const tev_geometry::MissingBits& bits, std::size_t first, std::size_t n) {
    const auto& words = bits.words();
    const std::size_t end = std::min(first + n, bits.size());
    for (std::size_t b = first; b < end;) {
        if ((b & 63U) == 0 && end - b >= 64) {
            if (words[b >> 6U] != 0) return true;
            b += 64;
        } else {
            if (((words[b >> 6U] >> (b & 63U)) & 1U) != 0) return true;
            ++b;
        }
    }
    return false;
}

// Plane `first` .. `first + n0·n1` of a masked column (u fastest) into
// `out` with u slowest, missing rows as the fill. The copy goes in square
// tiles so that both sides stay in cache: a row-by-row walk of the
// transposed side would touch a new cache line per value. A plane without
// missing rows (the common case) is copied without looking at the mask.
// Answers the first value equal to the fill, which the file could not tell
// from a missing one.
template <typename T>
std::optional<T> transpose_plane(const tev_geometry::BufferedPropertyValues<T>& column, std::size_t first,
                                 std::size_t n0, std::size_t n1, unsigned char* out) {
    constexpr std::size_t kTile = 64;
    constexpr T kFill = fill_of<T>();
    const T* values = column.values.data() + first;
    const bool masked = any_missing(column.missing, first, n0 * n1);
    const auto missing = tev_geometry::MissingRun::of(column.missing, first);
    bool holds_fill = false;
    for (std::size_t jb = 0; jb < n1; jb += kTile) {
        const std::size_t je = std::min(n1, jb + kTile);
        for (std::size_t ib = 0; ib < n0; ib += kTile) {
            const std::size_t ie = std::min(n0, ib + kTile);
            for (std::size_t j = jb; j < je; ++j) {
                const T* row = values + j * n0;
                if (!masked) {
                    for (std::size_t i = ib; i < ie; ++i) {
                        const T v = row[i];
                        holds_fill |= v == kFill;
                        std::memcpy(out + (i * n1 + j) * sizeof(T), &v, sizeof(T));
                    }
                    continue;
                }
                for (std::size_t i = ib; i < ie; ++i) {
                    T v = row[i];
                    if (missing.get(j * n0 + i)) {
                        v = kFill;
                    } else {
                        holds_fill |= v == kFill;
                    }
                    std::memcpy(out + (i * n1 + j) * sizeof(T), &v, sizeof(T));
                }
            }
        }
    }
    if (!holds_fill) return std::nullopt;
    return kFill;
}

// One plane of an in-memory property into `out`: straight from its masked
// storage where it has one, value by value otherwise. Answers false with
// `equal_text` set when a present value equals the fill.
Result<bool> plane_from_column(const tev_geometry::Property& property, std::size_t first, std::size_t n0,
                               std::size_t n1, nc_type type, unsigned char* out, std::string& equal_text) {
    const std::size_t plane = n0 * n1;
    if (property.len() < first + plane) return tev_helper::fail("Property didn't have enough values");
    bool done = false;
    bool clean = true;
    std::visit(
        [&](const auto& column) {
            using V = typename std::decay_t<decltype(column.get())>::value_type;
            if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, double> || std::is_same_v<V, float>) {
                if (const auto* masked = column.get().masked(); masked != nullptr && type == fill_type<V>()) {
                    done = true;
                    if (auto bad = transpose_plane(*masked, first, n0, n1, out)) {
                        equal_text = fmt::format("{}", *bad);
                        clean = false;
                    }
                }
            }
        },
        property.data());
    if (done) return clean;
    const std::size_t size = type == NC_UBYTE ? 1 : type == NC_FLOAT ? 4 : 8;
    for (std::size_t j = 0; j < n1; ++j) {
        for (std::size_t i = 0; i < n0; ++i) {
            const auto v = tev_geometry::value_at(property, first + j * n0 + i);
            unsigned char* at = out + (i * n1 + j) * size;
            if (!v.has_value()) {
                store_fill(type, at);
            } else if (!store(v, at, equal_text)) {
                return false;
            }
        }
    }
    return true;
}

Result<void> put_plane(int ncid, int varid, nc_type type, const std::size_t* start, const std::size_t* count,
                       const unsigned char* data) {
    const int status = locked([&] {
        switch (type) {
        case NC_INT64: return nc_put_vara_longlong(ncid, varid, start, count, reinterpret_cast<const long long*>(data));
        case NC_DOUBLE: return nc_put_vara_double(ncid, varid, start, count, reinterpret_cast<const double*>(data));
        case NC_FLOAT: return nc_put_vara_float(ncid, varid, start, count, reinterpret_cast<const float*>(data));
        default: return nc_put_vara_uchar(ncid, varid, start, count, data);
        }
    });
    return checked(status, "Values");
}

Result<void> put_missing_value(int ncid, int varid, nc_type type) {
    int status = NC_NOERR;
    switch (type) {
    case NC_INT64: {
        const long long v = NC_FILL_INT64;
        status = locked([&] { return nc_put_att_longlong(ncid, varid, "missing_value", NC_INT64, 1, &v); });
        break;
    }
    case NC_DOUBLE: {
        const double v = NC_FILL_DOUBLE;
        status = locked([&] { return nc_put_att_double(ncid, varid, "missing_value", NC_DOUBLE, 1, &v); });
        break;
    }
    case NC_FLOAT: {
        const float v = NC_FILL_FLOAT;
        status = locked([&] { return nc_put_att_float(ncid, varid, "missing_value", NC_FLOAT, 1, &v); });
        break;
    }
    default: {
        const unsigned char v = NC_FILL_UBYTE;
        status = locked([&] { return nc_put_att_uchar(ncid, varid, "missing_value", NC_UBYTE, 1, &v); });
        break;
    }
    }
    return checked(status, "Attribute missing_value");
}

// The linear unit's name of the voxet's SRS, "1" without one.
Result<std::string> unit_name(const Srs& definition) {
    if (!definition) return std::string("1");
    auto ref = srs::spatial_ref_from_definition(*definition);
    if (!ref) return std::unexpected(std::move(ref).error());
    char* name = nullptr;
    OSRGetLinearUnits(static_cast<OGRSpatialReferenceH>(ref->get()), &name);
    if (name == nullptr || *name == '\0') return std::string("1");
    return tev_helper::utf8_lossy(name);
}

// The grid mapping of a voxet's SRS, which places its x and y (or its map
// coordinates) in that system for any CF reader and for ours: its EPSG
// code ("EPSG:25832") where it has one, else its PROJ text, and its WKT
// for readers that take the system only from that.
struct GridMapping {
    std::optional<std::string> epsg_code;
    std::optional<std::string> proj;
    std::string wkt;
    // CF's grid_mapping_name and its parameters (lists of one or two
    // numbers), where the system's projection is one of CF's.
    std::optional<std::string> cf_name;
    std::vector<std::pair<std::string, std::vector<double>>> cf_parameters;
};

// CF's grid mappings of the projections GDAL names: CF's name, and each
// parameter's GDAL name and CF name (two GDAL parameters of one CF name
// make its list of two).
struct CfMapping {
    std::string_view gdal;
    std::string_view cf;
    std::vector<std::pair<std::string_view, std::string_view>> parameters;
};

const std::vector<CfMapping>& cf_mappings() {
    static const std::vector<CfMapping> kMappings = {
        {SRS_PT_TRANSVERSE_MERCATOR, "transverse_mercator",
         {{SRS_PP_LATITUDE_OF_ORIGIN, "latitude_of_projection_origin"},
          {SRS_PP_CENTRAL_MERIDIAN, "longitude_of_central_meridian"},
          {SRS_PP_SCALE_FACTOR, "scale_factor_at_central_meridian"}}},
        {SRS_PT_LAMBERT_CONFORMAL_CONIC_2SP, "lambert_conformal_conic",
         {{SRS_PP_STANDARD_PARALLEL_1, "standard_parallel"},
          {SRS_PP_STANDARD_PARALLEL_2, "standard_parallel"},
          {SRS_PP_LATITUDE_OF_ORIGIN, "latitude_of_projection_origin"},
          {SRS_PP_CENTRAL_MERIDIAN, "longitude_of_central_meridian"}}},
        {SRS_PT_ALBERS_CONIC_EQUAL_AREA, "albers_conical_equal_area",
         {{SRS_PP_STANDARD_PARALLEL_1, "standard_parallel"},
          {SRS_PP_STANDARD_PARALLEL_2, "standard_parallel"},
          {SRS_PP_LATITUDE_OF_CENTER, "latitude_of_projection_origin"},
          {SRS_PP_LONGITUDE_OF_CENTER, "longitude_of_central_meridian"}}},
        {SRS_PT_LAMBERT_AZIMUTHAL_EQUAL_AREA, "lambert_azimuthal_equal_area",
         {{SRS_PP_LATITUDE_OF_CENTER, "latitude_of_projection_origin"},
          {SRS_PP_LONGITUDE_OF_CENTER, "longitude_of_projection_origin"}}},
        {SRS_PT_AZIMUTHAL_EQUIDISTANT, "azimuthal_equidistant",
         {{SRS_PP_LATITUDE_OF_CENTER, "latitude_of_projection_origin"},
          {SRS_PP_LONGITUDE_OF_CENTER, "longitude_of_projection_origin"}}},
        {SRS_PT_ORTHOGRAPHIC, "orthographic",
         {{SRS_PP_LATITUDE_OF_ORIGIN, "latitude_of_projection_origin"},
          {SRS_PP_CENTRAL_MERIDIAN, "longitude_of_projection_origin"}}},
        {SRS_PT_MERCATOR_1SP, "mercator",
         {{SRS_PP_CENTRAL_MERIDIAN, "longitude_of_projection_origin"},
          {SRS_PP_SCALE_FACTOR, "scale_factor_at_projection_origin"}}},
        {SRS_PT_MERCATOR_2SP, "mercator",
         {{SRS_PP_CENTRAL_MERIDIAN, "longitude_of_projection_origin"},
          {SRS_PP_STANDARD_PARALLEL_1, "standard_parallel"}}},
        {SRS_PT_STEREOGRAPHIC, "stereographic",
         {{SRS_PP_LATITUDE_OF_ORIGIN, "latitude_of_projection_origin"},
          {SRS_PP_CENTRAL_MERIDIAN, "longitude_of_projection_origin"},
          {SRS_PP_SCALE_FACTOR, "scale_factor_at_projection_origin"}}},
        {SRS_PT_SINUSOIDAL, "sinusoidal", {{SRS_PP_LONGITUDE_OF_CENTER, "longitude_of_central_meridian"}}},
        {SRS_PT_CYLINDRICAL_EQUAL_AREA, "lambert_cylindrical_equal_area",
         {{SRS_PP_CENTRAL_MERIDIAN, "longitude_of_central_meridian"},
          {SRS_PP_STANDARD_PARALLEL_1, "standard_parallel"}}},
    };
    return kMappings;
}

// The attributes an HDF5 object holds in its header.
constexpr std::size_t kCompactAttributes = 8;

// CF's grid mapping of a system: latitude_longitude for a geographic one,
// the projections above with their false origin, and the ellipsoid and
// prime meridian of each where they fit (see below); nothing for another
// projection.
void put_cf_mapping(OGRSpatialReferenceH h, GridMapping& out) {
    if (OSRIsGeographic(h) != 0) {
        out.cf_name = "latitude_longitude";
    } else if (OSRIsProjected(h) != 0) {
        const char* projection = OSRGetAttrValue(h, "PROJECTION", 0);
        if (projection == nullptr) return;
        const auto& all = cf_mappings();
        const auto found = std::find_if(all.begin(), all.end(), [&](const CfMapping& m) { return m.gdal == projection; });
        if (found == all.end()) return;
        out.cf_name = std::string(found->cf);
        for (const auto& [gdal, cf] : found->parameters) {
            const double v = OSRGetProjParm(h, std::string(gdal).c_str(), 0.0, nullptr);
            auto same = std::find_if(out.cf_parameters.begin(), out.cf_parameters.end(),
                                     [&](const auto& p) { return p.first == cf; });
            if (same != out.cf_parameters.end()) {
                same->second.push_back(v);
            } else {
                out.cf_parameters.push_back({std::string(cf), {v}});
            }
        }
        out.cf_parameters.push_back({"false_easting", {OSRGetProjParm(h, SRS_PP_FALSE_EASTING, 0.0, nullptr)}});
        out.cf_parameters.push_back({"false_northing", {OSRGetProjParm(h, SRS_PP_FALSE_NORTHING, 0.0, nullptr)}});
    } else {
        return;
    }
    // HDF5 keeps up to eight attributes in a variable's header and moves
    // more into a storage of their own, which a write the system cuts short
    // (a full disk, a file-size limit) leaves open, so that the library's
    // exit crashes the process. The ellipsoid's attributes, which the WKT
    // holds too, are written only where they keep `crs` at eight.
    const std::size_t held = (out.epsg_code ? 1 : 0) + (out.proj ? 1 : 0) + (out.wkt.empty() ? 0 : 1) + 1 +
                             out.cf_parameters.size();
    if (held + 3 > kCompactAttributes) return;
    OGRErr e = OGRERR_NONE;
    const double a = OSRGetSemiMajor(h, &e);
    if (e == OGRERR_NONE) out.cf_parameters.push_back({"semi_major_axis", {a}});
    const double rf = OSRGetInvFlattening(h, &e);
    if (e == OGRERR_NONE) out.cf_parameters.push_back({"inverse_flattening", {rf}});
    out.cf_parameters.push_back({"longitude_of_prime_meridian", {OSRGetPrimeMeridian(h, nullptr)}});
}

// Whether a record's EPSG code is one PROJ knows: a reader places nothing
// by a code it cannot look up, which is then not written.
bool known_epsg(const srs::SrsDescription& definition) {
    std::string code_type = definition.code_type;
    for (auto& c : code_type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (code_type != "EPSG" || definition.code_value.empty()) return false;
    CPLPushErrorHandler(CPLQuietErrorHandler);
    auto by_code = srs::spatial_ref_from_definition({"", "EPSG", definition.code_value, std::nullopt, std::nullopt});
    CPLPopErrorHandler();
    return by_code.has_value();
}

Result<GridMapping> grid_mapping_of(const srs::SrsDescription& definition) {
    GridMapping out;
    auto ref = srs::spatial_ref_from_definition(definition);
    if (!ref) return std::unexpected(std::move(ref).error());
    const auto h = static_cast<OGRSpatialReferenceH>(ref->get());
    if (known_epsg(definition)) {
        out.epsg_code = "EPSG:" + definition.code_value;
    } else if (definition.proj4_param && !definition.proj4_param->empty()) {
        out.proj = *definition.proj4_param;
    } else {
        char* proj4 = nullptr;
        if (OSRExportToProj4(h, &proj4) == OGRERR_NONE && proj4 != nullptr) out.proj = tev_helper::utf8_lossy(proj4);
        CPLFree(proj4);
    }
    char* wkt = nullptr;
    const char* const options[] = {"FORMAT=WKT2_2019", nullptr};
    if (OSRExportToWktEx(h, &wkt, options) == OGRERR_NONE && wkt != nullptr) out.wkt = tev_helper::utf8_lossy(wkt);
    CPLFree(wkt);
    put_cf_mapping(h, out);
    return out;
}

// Whether the horizontal axes run along the map's axes, one along x and the
// other along y: only then do one-dimensional x and y coordinates place
// the grid. Turned (or sheared) grids are placed by two-dimensional map
// coordinates instead.
bool turned(const tev_geometry::GridOrientation& o, const ExportAxes& axes) {
    const auto& a = direction(o, axes.first_horizontal);
    const auto& b = direction(o, axes.second_horizontal);
    const auto zero = [](double c) { return std::abs(c) <= kAxisTolerance; };
    return !((zero(a.v) && zero(b.u)) || (zero(a.u) && zero(b.v)));
}

} // namespace netcdf_writer_detail

using namespace netcdf_writer_detail;  // NOLINT: this file's own helpers

Result<ExportAxes> check_axes(const tev_geometry::GridOrientation& o) {
    std::uint8_t vertical = 0;
    for (std::uint8_t a = 1; a < 3; ++a) {
        if (std::abs(direction(o, a).w) > std::abs(direction(o, vertical).w)) vertical = a;
    }
    const auto& v = direction(o, vertical);
    if (std::abs(v.w) <= kAxisTolerance) return tev_helper::fail("At least one axis has to be vertical for NetCDF exports");
    if (std::abs(v.u) > kAxisTolerance || std::abs(v.v) > kAxisTolerance) {
        return tev_helper::fail("The vertical axis in NetCDF exports is not allowed to have horizontal components");
    }
    ExportAxes axes;
    axes.vertical = vertical;
    std::uint8_t found = 0;
    for (std::uint8_t a = 0; a < 3; ++a) {
        if (a == vertical) continue;
        if (std::abs(direction(o, a).w) > kAxisTolerance) {
            return tev_helper::fail("There should be exactly two horizontal components for a NetCDF export");
        }
        (found++ == 0 ? axes.first_horizontal : axes.second_horizontal) = a;
    }
    return axes;
}

std::optional<NetcdfAttribute> attribute_value(const tev_geometry::ObjectAttributeValue& value) {
    return std::visit(
        [](const auto& v) -> std::optional<NetcdfAttribute> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, double> ||
                                 std::is_same_v<V, std::string>) {
                return NetcdfAttribute(v);
            } else if constexpr (std::is_same_v<V, bool>) {
                return NetcdfAttribute(std::string(v ? "true" : "false"));
            } else if constexpr (std::is_same_v<V, tev_geometry::Color>) {
                return NetcdfAttribute(fmt::format("rgba({}, {}, {}, {})", tev_helper::number_text(v.r),
                                                   tev_helper::number_text(v.g), tev_helper::number_text(v.b),
                                                   tev_helper::number_text(v.a)));
            } else {
                return NetcdfAttribute(tev_helper::format_iso_utc(v) + "Z");
            }
        },
        value);
}

namespace {

// The text in Unicode normal form C (valid UTF-8 in, as it came where ICU
// cannot take it): the library stores every name so, and a name given in
// another form would read back changed without the write saying so.
std::string normal_form_c(const std::string& utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr) return utf8;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
    const bool already = nfc->isNormalized(text, status) != 0;
    if (U_FAILURE(status) || already) return utf8;
    const icu::UnicodeString normal = nfc->normalize(text, status);
    if (U_FAILURE(status)) return utf8;
    std::string out;
    normal.toUTF8String(out);
    return out;
}

// A column's name as a netCDF name holds it: any UTF-8 in normal form C but
// "/" and control characters (each one "_"), beginning with a letter, a
// digit, "_" or a letter outside ASCII, ending in no blank, at most
// NC_MAX_NAME bytes (cut before a whole character, with room for a number).
std::string variable_name_of(std::string_view name) {
    std::string out = normal_form_c(tev_helper::utf8_lossy(name));
    constexpr std::size_t kRoom = NC_MAX_NAME - 16;
    if (out.size() > kRoom) {
        std::size_t cut = kRoom;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0U) == 0x80U) --cut;
        out.resize(cut);
    }
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20U || b == 0x7FU || c == '/') c = '_';
    }
    if (!out.empty()) {
        const auto first = static_cast<unsigned char>(out.front());
        if (first < 0x80U && std::isalnum(first) == 0 && first != '_') out.front() = '_';
    }
    for (auto it = out.rbegin(); it != out.rend() && std::isspace(static_cast<unsigned char>(*it)) != 0; ++it) *it = '_';
    return out;
}

// The columns' variables' names.
std::vector<std::string> variable_names(const VoxetDescription& voxet, const Srs& definition) {
    // The file's own variables and dimensions: the axes, and with a system
    // the longitudes, latitudes, a turned grid's map coordinates and the
    // grid mapping.
    std::vector<std::string_view> reserved{"x", "y", voxet.common.temporal_z_axis ? "t" : "z"};
    if (definition) {
        for (const std::string_view n : {"lon", "lat", "crs"}) reserved.push_back(n);
        if (auto axes = check_axes(voxet.orientation); axes && turned(voxet.orientation, *axes)) {
            reserved.push_back("map_x");
            reserved.push_back("map_y");
        }
    }
    std::vector<std::string_view> names;
    names.reserve(voxet.common.properties.size());
    for (const auto& p : voxet.common.properties) names.push_back(p.name());
    return writer_helper::column_names(names, reserved, false, variable_name_of);
}

// The file's global attributes: the conventions, the title, the feature's
// attributes under names netCDF takes, and the history line this write adds.
Result<void> put_global_attributes(int ncid, const tev_geometry::CommonData& common) {
    if (auto r = put_text(ncid, NC_GLOBAL, "Conventions", "CF-1.4"); !r) return r;
    if (auto r = put_text(ncid, NC_GLOBAL, "title", common.name); !r) return r;
    std::optional<std::string> history;
    for (const auto& [key, value] : common.attributes) {
        if (std::holds_alternative<std::monostate>(value)) continue;
        const std::string name = key.to_string();
        const auto* text = std::get_if<std::string>(&value);
        if (name == "Conventions") continue;
        if (name == "title" && text != nullptr && *text == common.name) continue;
        if (name == "history" && text != nullptr) {
            history = *text;
            continue;
        }
        const std::string base = valid_name(name);
        std::string unique = base;
        for (int n = 2;; ++n) {
            int id = 0;
            const int status = locked([&] { return nc_inq_attid(ncid, NC_GLOBAL, unique.c_str(), &id); });
            if (status == NC_ENOTATT && unique != "history") break;
            if (status != NC_NOERR && status != NC_ENOTATT) return std::unexpected(library_error(status, "Attribute"));
            unique = fmt::format("{}_{}", base, n);
        }
        const auto converted = attribute_value(value);
        if (!converted) continue;
        int status = NC_NOERR;
        if (const auto* i = std::get_if<std::int64_t>(&*converted)) {
            const long long v = *i;
            status = locked([&] { return nc_put_att_longlong(ncid, NC_GLOBAL, unique.c_str(), NC_INT64, 1, &v); });
        } else if (const auto* d = std::get_if<double>(&*converted)) {
            status = locked([&] { return nc_put_att_double(ncid, NC_GLOBAL, unique.c_str(), NC_DOUBLE, 1, d); });
        } else {
            if (auto r = put_text(ncid, NC_GLOBAL, unique, std::get<std::string>(*converted)); !r) return r;
        }
        if (auto r = checked(status, fmt::format("Attribute {}", unique)); !r) return r;
    }
    {
        std::string line = fmt::format("{} Brellworks:TEV NetCDF Writer:{}", now_text(), "3.18.1");
        if (history) line = *history + "\n" + line;
        if (auto r = put_text(ncid, NC_GLOBAL, "history", line); !r) return r;
    }
    return Result<void>{};
}

// The extents, corner and dimensions of the grid's samples.
struct SampleGrid {
    const std::array<std::size_t, 3>& n;
    const std::array<std::int64_t, 3>& lower;
    const std::array<int, 3>& dims;
};

// The longitudes and latitudes of the samples, and a turned grid's map
// coordinates beside them: their variables, and the `coordinates` text the
// fields name.
Result<std::string> put_lon_lat(int ncid, const VoxetDescription& voxet, const Srs& definition, const ExportAxes& axes,
                                const SampleGrid& grid, const tev_geometry::Point& first_sample, bool is_turned,
                                const std::optional<std::string>& epsg, const std::string& units) {
    const auto& [n, lower, dims] = grid;
    const std::size_t s1 = n[axes.first_horizontal];
    const std::size_t s2 = n[axes.second_horizontal];
    const auto& d1 = direction(voxet.orientation, axes.first_horizontal);
    const auto& d2 = direction(voxet.orientation, axes.second_horizontal);
    std::vector<double> xs(s1 * s2), ys(s1 * s2), zs(s1 * s2, first_sample.z);
    for (std::size_t i = 0; i < s1; ++i) {
        for (std::size_t j = 0; j < s2; ++j) {
            // From the corner `lower`, as the coordinate variables.
            const double fi = static_cast<double>(lower[axes.first_horizontal] + static_cast<std::int64_t>(i));
            const double fj = static_cast<double>(lower[axes.second_horizontal] + static_cast<std::int64_t>(j));
            xs[i * s2 + j] = first_sample.x + fi * d1.u + fj * d2.u;
            ys[i * s2 + j] = first_sample.y + fi * d1.v + fj * d2.v;
        }
    }
    // A turned grid's map coordinates, before they become longitudes
    // and latitudes.
    std::vector<double> map_x, map_y;
    if (is_turned) {
        map_x = xs;
        map_y = ys;
    }
    OGRSpatialReferenceH target = OSRNewSpatialReference(nullptr);
    if (OSRImportFromEPSG(target, 4326) != OGRERR_NONE) {
        OSRRelease(target);
        return tev_helper::fail("EPSG 4326 could not be imported");
    }
    OSRSetAxisMappingStrategy(target, OAMS_TRADITIONAL_GIS_ORDER);
    auto transform = tev_geometry::transformation_from_definitions(*definition, srs::SpatialRef(target),
                                                                   voxet.common.temporal_z_axis);
    if (!transform) return std::unexpected(std::move(transform).error());
    if (auto r = transform->transform_points(xs, ys, zs); !r) return std::unexpected(std::move(r.error()));
    const int grid_dims[2] = {dims[axes.first_horizontal], dims[axes.second_horizontal]};
    for (const auto& [name, long_name, unit, data] :
         {std::tuple<const char*, const char*, const char*, const std::vector<double>*>{"lon", "longitude",
                                                                                          "degrees_east", &xs},
          {"lat", "latitude", "degrees_north", &ys}}) {
        int varid = 0;
        int status = locked([&] { return nc_def_var(ncid, name, NC_DOUBLE, 2, grid_dims, &varid); });
        if (auto r = checked(status, fmt::format("Variable {}", name)); !r) return std::unexpected(std::move(r.error()));
        if (auto r = put_text(ncid, varid, "long_name", long_name); !r) return std::unexpected(std::move(r.error()));
        if (auto r = put_text(ncid, varid, "standard_name", long_name); !r) return std::unexpected(std::move(r.error()));
        if (auto r = put_text(ncid, varid, "units", unit); !r) return std::unexpected(std::move(r.error()));
        if (!data->empty()) {
            const std::size_t start[2] = {0, 0};
            const std::size_t count[2] = {s1, s2};
            status = locked([&] { return nc_put_vara_double(ncid, varid, start, count, data->data()); });
            if (auto r = checked(status, fmt::format("Variable {}", name)); !r) return std::unexpected(std::move(r.error()));
        }
    }
    std::string coordinates_text = "lon lat";
    if (is_turned) {
        for (const auto& [name, axis, data] :
             {std::tuple<const char*, const char*, const std::vector<double>*>{"map_x", "x", &map_x},
              {"map_y", "y", &map_y}}) {
            int varid = 0;
            int status = locked([&] { return nc_def_var(ncid, name, NC_DOUBLE, 2, grid_dims, &varid); });
            if (auto r = checked(status, fmt::format("Variable {}", name)); !r) return std::unexpected(std::move(r.error()));
            if (auto r = put_text(ncid, varid, "standard_name", fmt::format("projection_{}_coordinate", axis)); !r) return std::unexpected(std::move(r.error()));
            if (auto r = put_text(ncid, varid, "long_name", fmt::format("{}-coordinate in Cartesian system", axis)); !r) return std::unexpected(std::move(r.error()));
            if (epsg) {
                if (auto r = put_text(ncid, varid, "epsg", *epsg); !r) return std::unexpected(std::move(r.error()));
            }
            if (auto r = put_text(ncid, varid, "units", units); !r) return std::unexpected(std::move(r.error()));
            if (!data->empty()) {
                const std::size_t start[2] = {0, 0};
                const std::size_t count[2] = {s1, s2};
                status = locked([&] { return nc_put_vara_double(ncid, varid, start, count, data->data()); });
                if (auto r = checked(status, fmt::format("Variable {}", name)); !r) return std::unexpected(std::move(r.error()));
            }
        }
        // Named with the longitudes and latitudes only where the code
        // says in which system they lie.
        if (epsg) coordinates_text = "lon lat map_x map_y";
    }
    return coordinates_text;
}

// The grid mapping every field names: a scalar variable whose attributes
// say which system its x and y (or map coordinates) lie in; its name.
Result<std::string> put_grid_mapping(int ncid, const Srs& definition) {
    auto mapping = grid_mapping_of(*definition);
    if (!mapping) return std::unexpected(std::move(mapping).error());
    // The columns' variables give way to it.
    std::string name = "crs";
    int varid = 0;
    const int status = locked([&] { return nc_def_var(ncid, name.c_str(), NC_INT, 0, nullptr, &varid); });
    if (auto r = checked(status, fmt::format("Variable {}", name)); !r) return std::unexpected(std::move(r.error()));
    if (mapping->epsg_code) {
        if (auto r = put_text(ncid, varid, "epsg_code", *mapping->epsg_code); !r) return std::unexpected(std::move(r.error()));
    }
    if (mapping->proj) {
        if (auto r = put_text(ncid, varid, "proj4_params", *mapping->proj); !r) return std::unexpected(std::move(r.error()));
    }
    if (!mapping->wkt.empty()) {
        if (auto r = put_text(ncid, varid, "crs_wkt", mapping->wkt); !r) return std::unexpected(std::move(r.error()));
    }
    if (mapping->cf_name) {
        if (auto r = put_text(ncid, varid, "grid_mapping_name", *mapping->cf_name); !r) return std::unexpected(std::move(r.error()));
    }
    for (const auto& [attribute, values] : mapping->cf_parameters) {
        const int put = locked([&] {
            return nc_put_att_double(ncid, varid, attribute.c_str(), NC_DOUBLE, values.size(), values.data());
        });
        if (auto r = checked(put, fmt::format("Attribute {}", attribute)); !r) return std::unexpected(std::move(r.error()));
    }
    return name;
}

// The values, one w-plane at a time, each variable's plane turned from u
// fastest (as they arrive) to u slowest (as the file holds them).
asio::awaitable<Result<void>> write_planes(int ncid, const std::array<std::size_t, 3>& n, const std::vector<int>& varids,
                                           const std::vector<Stored>& stored, const tev_geometry::PropertyList& properties,
                                           ValueSource& values) {
    const std::size_t plane = n[0] * n[1];
    std::vector<std::vector<tev_geometry::PropertyValue>> runs(varids.size());
    std::vector<unsigned char> buffer;
    std::string equal_text;
    const tev_geometry::PropertyList* columns = values.columns();
    for (std::size_t k = 0; k < n[2]; ++k) {
        if (varids.empty()) break;
        if (columns == nullptr) {
            if (auto r = co_await values.next(plane, runs); !r) co_return r;
        }
        for (std::size_t p = 0; p < varids.size(); ++p) {
            const std::size_t size = stored[p].size;
            buffer.resize(plane * size);
            const std::size_t start[3] = {0, 0, k};
            const std::size_t count[3] = {n[0], n[1], 1};
            if (columns != nullptr) {
                auto clean = plane_from_column((*columns)[p], k * plane, n[0], n[1], stored[p].type, buffer.data(),
                                               equal_text);
                if (!clean) co_return std::unexpected(std::move(clean).error());
                if (!*clean) {
                    co_return tev_helper::failf("Property {} holds {}, the netCDF missing value of its type",
                                                properties[p].name(), equal_text);
                }
                if (auto r = put_plane(ncid, varids[p], stored[p].type, start, count, buffer.data()); !r) co_return r;
                continue;
            }
            const auto& run = runs[p];
            if (run.size() < plane) co_return tev_helper::fail("Property didn't have enough values");
            // Values arrive u fastest; the file holds u slowest.
            for (std::size_t j = 0; j < n[1]; ++j) {
                for (std::size_t i = 0; i < n[0]; ++i) {
                    const auto& v = run[j * n[0] + i];
                    unsigned char* at = buffer.data() + (i * n[1] + j) * size;
                    if (!v.has_value()) {
                        store_fill(stored[p].type, at);
                    } else if (!store(v, at, equal_text)) {
                        co_return tev_helper::failf("Property {} holds {}, the netCDF missing value of its type",
                                                    properties[p].name(), equal_text);
                    }
                }
            }
            if (auto r = put_plane(ncid, varids[p], stored[p].type, start, count, buffer.data()); !r) co_return r;
        }
    }
    co_return Result<void>{};
}

} // namespace

asio::awaitable<Result<void>> write_voxet(int ncid, const VoxetDescription& voxet, const Srs& definition,
                                          ValueSource& values) {
    const auto variables = variable_names(voxet, definition);
    const auto& common = voxet.common;
    // Every property's type is known before anything is written.
    std::vector<Stored> stored;
    for (const auto& p : common.properties) {
        auto s = stored_of(p.type(), p.name());
        if (!s) co_return std::unexpected(std::move(s).error());
        stored.push_back(*s);
    }
    if (auto r = put_global_attributes(ncid, common); !r) co_return r;
    auto axes = check_axes(voxet.orientation);
    if (!axes) co_return std::unexpected(std::move(axes).error());
    auto inverse = voxet.orientation.inverse();
    if (!inverse) co_return std::unexpected(std::move(inverse).error());
    const std::array<std::int64_t, 3> lower{voxet.bounds.lower.x, voxet.bounds.lower.y, voxet.bounds.lower.z};
    const std::array<std::int64_t, 3> upper{voxet.bounds.upper.x, voxet.bounds.upper.y, voxet.bounds.upper.z};
    std::array<std::size_t, 3> n{};
    for (std::size_t a = 0; a < 3; ++a) {
        n[a] = static_cast<std::size_t>(upper[a] > lower[a] ? upper[a] - lower[a] : lower[a] - upper[a]);
    }
    std::array<std::string, 3> names;
    const bool swapped = std::abs(direction(voxet.orientation, axes->first_horizontal).u) <= kAxisTolerance;
    names[axes->first_horizontal] = swapped ? "y" : "x";
    names[axes->second_horizontal] = swapped ? "x" : "y";
    names[axes->vertical] = common.temporal_z_axis ? "t" : "z";
    // Coordinate variables hold sample positions (CF): they count from
    // sample (0, 0, 0), half a step past the model's corner.
    const tev_geometry::Point first_sample = tev_geometry::first_sample_position(common.origin, voxet.orientation);
    // That sample in the frame of the three directions: first = o_u·u +
    // o_v·v + o_w·w, solved by Cramer's rule (the inverse above has said
    // that the directions span space).
    std::array<double, 3> grid_origin{};
    {
        const auto& u = voxet.orientation.u_direction;
        const auto& v = voxet.orientation.v_direction;
        const auto& w = voxet.orientation.w_direction;
        auto det = [](const tev_geometry::Vec3& a, const tev_geometry::Vec3& b, const tev_geometry::Vec3& c) {
            return a.u * (b.v * c.w - b.w * c.v) - b.u * (a.v * c.w - a.w * c.v) + c.u * (a.v * b.w - a.w * b.v);
        };
        const tev_geometry::Vec3 o{first_sample.x, first_sample.y, first_sample.z};
        const double d = det(u, v, w);
        grid_origin = {det(o, v, w) / d, det(u, o, w) / d, det(u, v, o) / d};
    }
    // A turned grid's x and y are distances along its own axes, and its
    // samples' map coordinates are two-dimensional arrays beside the
    // longitudes and latitudes; the EPSG code names the system of both.
    const bool is_turned = turned(voxet.orientation, *axes);
    std::optional<std::string> epsg;
    if (definition && known_epsg(*definition)) epsg = definition->code_value;
    std::array<int, 3> dims{};
    for (std::size_t a = 0; a < 3; ++a) {
        const int status = locked([&] { return nc_def_dim(ncid, names[a].c_str(), n[a], &dims[a]); });
        if (auto r = checked(status, fmt::format("Dimension {}", names[a])); !r) co_return r;
    }
    auto units = unit_name(definition);
    if (!units) co_return std::unexpected(std::move(units).error());
    for (const std::uint8_t a : {axes->first_horizontal, axes->second_horizontal, axes->vertical}) {
        int varid = 0;
        int status = locked([&] { return nc_def_var(ncid, names[a].c_str(), NC_DOUBLE, 1, &dims[a], &varid); });
        if (auto r = checked(status, fmt::format("Variable {}", names[a])); !r) co_return r;
        const bool vertical = a == axes->vertical;
        if (!vertical && is_turned) {
            // No map coordinate: a distance along the grid's axis.
            const char* which = a == axes->first_horizontal ? "first" : "second";
            if (auto r = put_text(ncid, varid, "long_name", fmt::format("distance along the grid's {} horizontal axis", which)); !r) co_return r;
        } else if (!vertical) {
            std::string upper_name = names[a];
            for (auto& ch : upper_name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            if (auto r = put_text(ncid, varid, "axis", upper_name); !r) co_return r;
            if (auto r = put_text(ncid, varid, "standard_name", fmt::format("projection_{}_coordinate", names[a])); !r) co_return r;
            if (auto r = put_text(ncid, varid, "long_name", fmt::format("{}-coordinate in Cartesian system", names[a])); !r) co_return r;
        } else {
            // Heights where the axis points up, depths where it points down
            // (the coordinates below are written so), as CF names them.
            const bool time = names[a] == "t";
            const std::string what = time ? "time" : direction(voxet.orientation, a).w > 0 ? "height" : "depth";
            if (!time) {
                if (auto r = put_text(ncid, varid, "axis", "Z"); !r) co_return r;
            }
            if (auto r = put_text(ncid, varid, "standard_name", what); !r) co_return r;
            if (auto r = put_text(ncid, varid, "long_name", what); !r) co_return r;
        }
        if (epsg) {
            if (auto r = put_text(ncid, varid, "epsg", *epsg); !r) co_return r;
        }
        if (auto r = put_text(ncid, varid, "units", *units); !r) co_return r;
        const auto& d = direction(voxet.orientation, a);
        if (vertical) {
            if (auto r = put_text(ncid, varid, "positive", d.w > 0 ? "up" : "down"); !r) co_return r;
        }
        // Horizontal coordinates carry the axis's sign; the vertical one is
        // a height, or a depth when the axis points down.
        const double named = !vertical && !is_turned ? component(d, names[a] == "x" ? 0 : 1) : 0.0;
        const double scale = !vertical && std::abs(named) > kAxisTolerance ? named : axis_length(d);
        std::vector<double> coordinates(n[a]);
        for (std::size_t i = 0; i < n[a]; ++i) {
            coordinates[i] = scale * (static_cast<double>(lower[a] + static_cast<std::int64_t>(i)) + grid_origin[a]);
        }
        if (!coordinates.empty()) {
            const std::size_t start = 0;
            const std::size_t count = coordinates.size();
            status = locked([&] { return nc_put_vara_double(ncid, varid, &start, &count, coordinates.data()); });
            if (auto r = checked(status, fmt::format("Variable {}", names[a])); !r) co_return r;
        }
    }
    std::optional<std::string> coordinates_text;
    if (definition) {
        auto lon_lat = put_lon_lat(ncid, voxet, definition, *axes, {n, lower, dims}, first_sample, is_turned, epsg, *units);
        if (!lon_lat) co_return std::unexpected(std::move(lon_lat).error());
        coordinates_text = std::move(*lon_lat);
    }
    // The grid mapping every field names: a scalar variable whose
    // attributes say which system its x and y (or map coordinates) lie in.
    std::optional<std::string> mapping_name;
    if (definition) {
        auto mapping = put_grid_mapping(ncid, definition);
        if (!mapping) co_return std::unexpected(std::move(mapping).error());
        mapping_name = std::move(*mapping);
        // The map coordinates of a turned grid lie in the mapping's system,
        // with a code or without.
        if (is_turned) coordinates_text = "lon lat map_x map_y";
    }
    // Every property variable first, then the values plane by plane.
    std::vector<int> varids;
    const bool has_elements = n[0] > 0 && n[1] > 0 && n[2] > 0;
    constexpr std::size_t kPlaneChunkBytes = kPlaneChunk;
    for (std::size_t p = 0; p < common.properties.size(); ++p) {
        const auto& property = common.properties[p];
        int varid = 0;
        const std::string& name = variables[p];
        int status = locked([&] { return nc_def_var(ncid, name.c_str(), stored[p].type, 3, dims.data(), &varid); });
        if (status != NC_NOERR) {
            co_return tev_helper::failf("Property \"{}\" cannot be a netCDF variable name: {}", name, nc_strerror(status));
        }
        varids.push_back(varid);
        // Values are written one w-plane at a time, and w varies fastest in
        // the file: with the library's own chunks every plane touches every
        // chunk, which then is read back and rewritten per plane. Chunks
        // that hold whole rows of one plane are written once, whole.
        if (has_elements) {
            const std::size_t row = n[1] * stored[p].size;
            std::size_t chunk[3] = {1, n[1], 1};
            if (row <= kPlaneChunkBytes) {
                chunk[0] = std::clamp<std::size_t>(kPlaneChunkBytes / row, 1, n[0]);
            } else {
                chunk[1] = std::max<std::size_t>(kPlaneChunkBytes / stored[p].size, 1);
            }
            status = locked([&] { return nc_def_var_chunking(ncid, varid, NC_CHUNKED, chunk); });
            if (status != NC_NOERR) co_return tev_helper::failf("Property \"{}\": {}", name, nc_strerror(status));
            // Each plane fills its chunks whole (a missing value is written
            // as the fill), so they go to the file straight from the plane
            // buffer. A chunk cache, or a fill mode that has every new chunk
            // filled before it is written, would first copy each chunk into
            // fresh memory of its own.
            status = locked([&] { return nc_def_var_fill(ncid, varid, NC_NOFILL, nullptr); });
            if (status != NC_NOERR) co_return tev_helper::failf("Property \"{}\": {}", name, nc_strerror(status));
            status = locked([&] { return nc_set_var_chunk_cache(ncid, varid, 0, 0, 0.0F); });
            if (status != NC_NOERR) co_return tev_helper::failf("Property \"{}\": {}", name, nc_strerror(status));
        }
        if (auto r = put_text(ncid, varid, "long_name", name); !r) co_return r;
        if (coordinates_text) {
            if (auto r = put_text(ncid, varid, "coordinates", *coordinates_text); !r) co_return r;
        }
        if (mapping_name) {
            if (auto r = put_text(ncid, varid, "grid_mapping", *mapping_name); !r) co_return r;
        }
        const bool timestamp = property.type() == PropertyType::Timestamp;
        if (auto r = put_text(ncid, varid, "units", timestamp ? "microseconds since 1970-01-01 00:00:00 +0:00" : "1");
            !r) {
            co_return r;
        }
        if (has_elements) {
            if (auto r = put_missing_value(ncid, varid, stored[p].type); !r) co_return r;
        }
    }
    if (!has_elements) co_return Result<void>{};
    co_return co_await write_planes(ncid, n, varids, stored, common.properties, values);
}

namespace netcdf_writer_detail {

// What a voxet's file holds beyond its values grows with its extents, not
// with its data: three coordinate arrays and, with an SRS, a longitude and
// a latitude per horizontal node. Before any file exists: the nodes those
// arrays would hold and the file's bytes are held against the free space
// of the output's file system, and the longitude/latitude arrays, built
// whole in memory, against the memory budget.
Result<void> check_output_size(const std::filesystem::path& directory, const VoxetDescription& voxet,
                               const Srs& definition) {
    auto axes = check_axes(voxet.orientation);
    if (!axes) return {};  // write_voxet refuses it before anything is written
    using Wide = tev_helper::WideCount;
    const auto& b = voxet.bounds;
    const std::array<std::int64_t, 3> lower{b.lower.x, b.lower.y, b.lower.z};
    const std::array<std::int64_t, 3> upper{b.upper.x, b.upper.y, b.upper.z};
    std::array<Wide, 3> n{};
    for (std::size_t a = 0; a < 3; ++a) {
        n[a] = static_cast<Wide>(upper[a] > lower[a] ? static_cast<std::uint64_t>(upper[a] - lower[a])
                                                     : static_cast<std::uint64_t>(lower[a] - upper[a]));
    }
    // Saturating: a product beyond 128 bits is as refused as one within.
    const auto mul = [](Wide a, Wide b) {
        Wide r = 0;
        return __builtin_mul_overflow(a, b, &r) ? ~Wide{0} : r;
    };
    const auto add = [](Wide a, Wide b) {
        Wide r = 0;
        return __builtin_add_overflow(a, b, &r) ? ~Wide{0} : r;
    };
    const Wide horizontal = mul(n[axes->first_horizontal], n[axes->second_horizontal]);
    // Longitudes and latitudes; a turned grid's map coordinates beside
    // them, and their copies while they are transformed.
    const bool map = definition && turned(voxet.orientation, *axes);
    const Wide placed = definition ? horizontal : 0;
    const Wide nodes = add(n[0] + n[1] + n[2], map ? mul(2, placed) : placed);
    // An upper bound of the file, not of its values alone: the library's
    // own structures (superblock, groups, dimensions, variables and their
    // attributes) counted high, the global attributes at their sizes, each
    // coordinate variable twice (the library's default storage pads it by
    // at most one chunk, and its default chunk of a variable is no longer
    // than the variable), and each property variable in the chunks it is
    // stored in (the last ones padded whole) with an index entry per chunk.
    constexpr std::uint64_t kFile = 256 * 1024;
    constexpr std::uint64_t kVariable = 64 * 1024;
    constexpr std::uint64_t kChunkIndex = 128;
    const std::uint64_t coordinate_variables = 3 + (definition ? (map ? 4 : 2) : 0);
    Wide bytes = mul(2, add(8 * (n[0] + n[1] + n[2]), mul(map ? 32 : 16, placed)));
    bytes = add(bytes, mul(coordinate_variables, kVariable));
    bytes = add(bytes, kFile + 2 * voxet.common.name.size());
    for (const auto& [key, value] : voxet.common.attributes) {
        const auto* text = std::get_if<std::string>(&value);
        bytes = add(bytes, 2 * (key.to_string().size() + (text != nullptr ? text->size() : 0)) + 256);
    }
    const auto ceil_to = [&](Wide count, Wide chunk) { return mul((count + chunk - 1) / chunk, chunk); };
    for (const auto& p : voxet.common.properties) {
        auto stored = stored_of(p.type(), p.name());
        if (!stored) continue;
        bytes = add(bytes, kVariable + p.name().size());
        if (n[0] == 0 || n[1] == 0 || n[2] == 0) continue;
        // The chunks write_voxet gives the variable: whole rows of one
        // plane, as many as 4 MiB hold, or parts of one row.
        const Wide row = mul(n[1], stored->size);
        Wide c0 = 1;
        Wide c1 = n[1];
        if (row <= kPlaneChunk) {
            c0 = std::clamp<Wide>(kPlaneChunk / row, 1, n[0]);
        } else {
            c1 = std::max<Wide>(kPlaneChunk / stored->size, 1);
        }
        const Wide stored_cells = mul(mul(ceil_to(n[0], c0), ceil_to(n[1], c1)), n[2]);
        const Wide chunks = mul(mul((n[0] + c0 - 1) / c0, (n[1] + c1 - 1) / c1), n[2]);
        bytes = add(bytes, add(mul(stored_cells, stored->size), mul(chunks, kChunkIndex)));
    }
    if (auto room = tev_writers::writer_helper::check_output_room_bytes(directory, voxet.common.name, nodes, bytes);
        !room) {
        return room;
    }
    if (placed > 0) {
        const Wide most = std::numeric_limits<std::uint64_t>::max();
        if (auto fits = tev_helper::check_memory_budget(fmt::format("{}: its longitude and latitude", voxet.common.name),
                                                        static_cast<std::uint64_t>(std::min(placed, most)), "nodes",
                                                        map ? 40 : 24);
            !fits) {
            return fits;
        }
    }
    return {};
}

} // namespace netcdf_writer_detail

asio::awaitable<Result<FileWriter>> write_voxet_file(FileWriter files, const VoxetDescription& voxet,
                                                     const Srs& definition, ValueSource& values) {
    // Turned about the vertical, a grid is placed only by the map
    // coordinates and the longitude and latitude arrays an SRS gives: its
    // 1-D axis coordinates alone would put every sample elsewhere.
    if (auto axes = check_axes(voxet.orientation); axes && !definition && turned(voxet.orientation, *axes)) {
        co_return tev_helper::fail("A turned grid can be written to netCDF only with an SRS");
    }
    if (auto fits = check_output_size(files.output_directory(), voxet, definition); !fits) {
        co_return std::unexpected(std::move(fits).error());
    }
    auto guard = writer_helper::create_output_file(files, voxet.common.name, "nc", "NetCDF");
    if (!guard) co_return std::unexpected(std::move(guard).error());
    auto text = writer_helper::output_path_text(guard->path());
    if (!text) co_return std::unexpected(std::move(text).error());
    auto file = tev_parsers::netcdf::NcFile::create(guard->path());
    if (!file) co_return std::unexpected(std::move(file).error());
    auto written = co_await write_voxet(file->id(), voxet, definition, values);
    // A close that fails (a full disk) loses the file as surely as a write.
    auto closed = file->close();
    if (!written) co_return std::unexpected(std::move(written).error());
    if (!closed) co_return std::unexpected(std::move(closed).error());
    auto recorded = writers::collect_written_files(std::move(*guard), files);
    if (!recorded) co_return std::unexpected(std::move(recorded).error());
    // Every column is a variable (one of another type was refused), under
    // its name or the one a netCDF name holds.
    const auto variables = variable_names(voxet, definition);
    for (std::size_t k = 0; k < voxet.common.properties.size(); ++k) {
        const auto& p = voxet.common.properties[k];
        report_column(files, p.name());
        if (auto* ledger = files.column_ledger(); ledger != nullptr && variables[k] != p.name()) {
            const bool only_form = tev_helper::utf8_lossy(p.name()) == p.name() && normal_form_c(p.name()) == variables[k];
            ledger->renamed(p.name(), variables[k],
                            only_form ? "netCDF keeps names in Unicode normal form C"
                                      : "a netCDF variable name cannot hold it or the file's own variables hold it");
        }
    }
    co_return std::move(files);
}

namespace {

class MemoryValues final : public ValueSource {
public:
    explicit MemoryValues(const tev_geometry::PropertyList& properties) : properties_(&properties), next_(properties.size()) {}
    asio::awaitable<Result<void>> next(std::size_t count,
                                       std::vector<std::vector<tev_geometry::PropertyValue>>& out) override {
        for (std::size_t p = 0; p < out.size(); ++p) {
            out[p].clear();
            const auto& property = (*properties_)[p];
            for (std::size_t i = 0; i < count && next_[p] < property.len(); ++i) {
                out[p].push_back(tev_geometry::value_at(property, next_[p]++));
            }
        }
        co_return Result<void>{};
    }
    [[nodiscard]] const tev_geometry::PropertyList* columns() const override { return properties_; }

private:
    const tev_geometry::PropertyList* properties_;
    std::vector<std::size_t> next_;
};

} // namespace

asio::awaitable<Result<FileWriter>> write_netcdf(FileWriter files, tev_geometry::BufferedVoxet voxet,
                                                 const Srs& definition) {
    VoxetDescription d{std::move(voxet.metadata), voxet.bounds, voxet.orientation};
    MemoryValues values(d.common.properties);
    co_return co_await write_voxet_file(std::move(files), d, definition, values);
}

asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, tev_geometry::BufferedGeometry geometry,
                                                const Srs& definition) {
    if (geometry.kind() == tev_geometry::GeometryKind::SubdividedGeometry ||
        geometry.kind() == tev_geometry::GeometryKind::Profile) {
        auto* c = geometry.kind() == tev_geometry::GeometryKind::Profile
                      ? geometry.get_if<tev_geometry::GeometryKind::Profile>()
                      : geometry.get_if<tev_geometry::GeometryKind::SubdividedGeometry>();
        auto merged = tev_geometry::merge_parts(std::move(*c), {"netCDF", "nc", files.column_ledger()});
        if (!merged) co_return std::unexpected(std::move(merged.error()));
        geometry = std::move(*merged);
    }
    auto* voxet = geometry.get_if<tev_geometry::GeometryKind::Voxet>();
    if (voxet == nullptr) {
        co_return writer_fail(writer_error::UnsupportedGeometryType{
            fmt::format("non-voxet type {}", tev_geometry::kind_name(geometry.kind())), "NetCDF"});
    }
    co_return co_await write_netcdf(std::move(files), std::move(*voxet), definition);
}

BoxedWriter<tev_geometry::BufferedGeometry> boxed_netcdf_writer(Srs definition) {
    struct NetcdfWriter {};
    struct Boxed : BoxedWriter<tev_geometry::BufferedGeometry>::Interface {
        explicit Boxed(Srs s) : srs(std::move(s)) {}
        [[nodiscard]] std::type_index type_id() const override { return typeid(NetcdfWriter); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files,
                                                        tev_geometry::BufferedGeometry geometry) const override {
            co_return co_await netcdf::write_boxed(std::move(files), std::move(geometry), srs);
        }
        Srs srs;
    };
    return BoxedWriter<tev_geometry::BufferedGeometry>(std::make_shared<const Boxed>(std::move(definition)));
}

} // namespace tev_writers::netcdf
