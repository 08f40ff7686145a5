/*
 * Writes point sets as Shapefiles or GeoPackages through OGR, either from a whole geometry or
 * point by point. Without properties the points become a single multi-point feature; with
 * properties each point becomes a feature of its own, and both the whole-geometry and the
 * point-by-point routes then share one layer class. In each route the column types are settled
 * first, the dataset and layer are created next, values are set before their point is added, and
 * the files are handed over once the dataset is closed. Part collections are either merged into
 * one cloud or written part-wise as a Shapefile collection.
 */
#include "tev_writers/gdal_based/point_cloud.hpp"

#include "tev_geometry/transformator/srs_compare.hpp"
#include "tev_writers/writer_error.hpp"

#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>


#include <fmt/format.h>

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_api.h>

#include "tev_geometry/collection.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/time.hpp"
#include "tev_writers/writer_helper/output_file.hpp"

namespace tev_writers::gdal_based {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyType;
using tev_helper::fail;
using tev_helper::failf;

namespace {

constexpr std::string_view kCloudLogTarget = "tev_writers::gdal_based";

// Only the four vector types are turned away; a type added later counts as scalar until it is
// listed here.
bool scalar(PropertyType t) {
    return t != PropertyType::VecInt && t != PropertyType::VecFloat64 && t != PropertyType::VecFloat32 &&
           t != PropertyType::VecBool;
}

// The richest field the driver has for a column: Float32 and Boolean
// subtypes and date-times where it offers them, texts for what it lacks.
OgrFieldType cloud_field_type(PropertyType t, const DriverFieldTypes& offered) {
    // The subtype only refines the storage type: without Float32 support a float is a plain real,
    // and without Boolean support a bool is an integer holding 0 or 1.
    switch (t) {
    case PropertyType::Integer: return {OFTInteger64, OFSTNone};
    case PropertyType::Float64: return {OFTReal, OFSTNone};
    case PropertyType::Float32: return {OFTReal, offered.float32 ? OFSTFloat32 : OFSTNone};
    case PropertyType::Bool: return {OFTInteger, offered.boolean ? OFSTBoolean : OFSTNone};
    // The choice made here decides how times are set later: as date-time parts, or as ISO text
    // ending in "Z".
    case PropertyType::Timestamp: return {offered.date_time ? OFTDateTime : OFTString, OFSTNone};
    default: return {OFTString, OFSTNone};
    }
}

// A time on a date-time field: the driver keeps milliseconds (a GeoPackage
// writes them as text to the millisecond). True when the value held more.
bool set_date_time(OGRFeatureH f, int at, const tev_geometry::Timestamp& t) {
    const std::uint32_t s = t.second_of_day;
    // A leap second arrives as nanoseconds of one billion or more on top of second 59. For second
    // 86399 with 1,250,000,000 ns the field gets 23:59 and 60.25 seconds.
    const bool leap = t.nanos >= 1'000'000'000U;
    const std::uint32_t nanos = leap ? t.nanos - 1'000'000'000U : t.nanos;
    // The integer division cuts to whole milliseconds and does not round: 1,234,567 ns gives 0.001
    // s, and the 234,567 ns left over make the function return true.
    const double seconds = static_cast<double>(s % 60 + (leap ? 1 : 0)) + static_cast<double>(nanos / 1'000'000U) / 1000.0;
    // Second 45296 of the day splits into 12 h, 34 min and 56 s. The last argument, 100, is OGR's
    // time zone flag for UTC.
    OGR_F_SetFieldDateTimeEx(f, at, t.year, static_cast<int>(t.month), static_cast<int>(t.day),
                             static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60), static_cast<float>(seconds), 100);
    return nanos % 1'000'000U != 0;
}

// One value on the reused feature; absent and NaN values are null.
void set_cloud_value(OGRFeatureH f, int at, const tev_geometry::PropertyValue& v) {
    // Each alternative of the value is an optional, and `T` is the type inside it, so the branch
    // is chosen at compile time and the null test at run time.
    std::visit(
        [&](const auto& o) {
            using T = typename std::decay_t<decltype(o)>::value_type;
            if (!o) {
                OGR_F_SetFieldNull(f, at);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                OGR_F_SetFieldInteger64(f, at, static_cast<GIntBig>(*o));
            } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
                if (std::isnan(*o)) {
                    OGR_F_SetFieldNull(f, at);
                } else {
                    OGR_F_SetFieldDouble(f, at, static_cast<double>(*o));
                }
            } else if constexpr (std::is_same_v<T, bool>) {
                OGR_F_SetFieldInteger(f, at, *o ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::string>) {
                OGR_F_SetFieldString(f, at, o->c_str());
            } else if constexpr (std::is_same_v<T, tev_geometry::Timestamp>) {
                // Reached for a time only where the column became a text field; `CloudLayer::set`
                // handles date-time fields itself.
                OGR_F_SetFieldString(f, at, (tev_helper::format_iso_utc(*o) + "Z").c_str());
            } else {
                // Vector values have no field form here and become null. `check_point_set` and
                // `check_column` exist to refuse such columns earlier.
                OGR_F_SetFieldNull(f, at);
            }
        },
        v.value);
}

// DBF numbers are fixed-point text: a real too large for the field is
// refused, naming field and point, rather than cut by the driver.
Result<void> check_dbf_number(const tev_geometry::PropertyValue& v, const std::string& field, std::size_t point) {
    // Stays 0 for absent values and for types other than real numbers, so these pass the test
    // below.
    double x = 0.0;
    if (const auto* d = std::get_if<std::optional<double>>(&v.value); d != nullptr && *d) x = **d;
    if (const auto* f = std::get_if<std::optional<float>>(&v.value); f != nullptr && *f) x = static_cast<double>(**f);
    // NaN passes because it is later written as null. An infinite value fails the comparison and
    // is refused.
    if (std::isnan(x) || std::fabs(x) < kShapefileRealLimit) return {};
    return failf("The value {} of field '{}' of feature {} does not fit a Shapefile number field", x, field, point);
}

// The message lives in a buffer owned by GDAL, so it is copied before the reset, which keeps it
// from showing up in a later error.
std::string last_gdal_message() {
    const char* m = CPLGetLastErrorMsg();
    std::string out = m == nullptr ? std::string() : std::string(m);
    CPLErrorReset();
    return out;
}

// A dataset's files into the output-file set: a Shapefile folder's moved
// into the output directory, a GeoPackage recorded where it is.
Result<FileWriter> place_output(FileWriter files, GdalOutput output, CloudTarget target,
                                LargeMultiPoints* large_points = nullptr) {
    // Closing comes first, because the large multi-points are written into files the dataset no
    // longer holds open, and only complete files may be moved or recorded.
    if (auto closed = output.dataset.close(); !closed) return std::unexpected(std::move(closed.error()));
    if (large_points != nullptr) {
        if (auto r = large_points->finish(); !r) return std::unexpected(std::move(r.error()));
    }
    if (target == CloudTarget::Shapefile) {
        if (auto r = versioned_output_path(files, std::move(output.guard)); !r) return std::unexpected(std::move(r.error()));
        return files;
    }
    auto recorded = writers::collect_written_files(std::move(output.guard), files);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return files;
}

DriverSpec spec_of(CloudTarget target) {
    return target == CloudTarget::Shapefile ? shapefile_spec() : geopackage_spec();
}

} // namespace

// Serves as the gate for whole geometries: it checks the kind first, as the properties can only be
// read from a point set, then stops at the first column that is not scalar.
Result<void> check_point_set(const BufferedGeometry& geometry) {
    const auto* ps = geometry.get_if<GeometryKind::PointSet>();
    if (ps == nullptr) {
        return failf("Pointcloud writers only accept pointsets (a {} given).", tev_geometry::kind_name(geometry.kind()));
    }
    for (const auto& p : ps->metadata.properties) {
        if (!scalar(p.type())) return std::unexpected(column_type_refused("Point cloud writer", p.name(), p.type()));
    }
    return {};
}

namespace {

std::string lower_ascii(std::string text) {
    // `tolower` is undefined for negative values other than EOF, hence the cast to unsigned char
    // for bytes above 127.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The field names of the columns: a Shapefile's their first ten ASCII
// characters, names alike in them numbered, a GeoPackage's the columns'
// own, except the layer's own columns `fid` and `geom`; an empty name is
// "column_{k}" (k its place from 1). Both drivers compare field names
// without case, and a numbered name can be another column's own (a column
// "Contribu1" beside two cut to "Contributo"): a name taken already takes
// the next free number, so that no two columns ever share a field.
std::vector<std::string> distinct_field_names(const std::vector<std::string>& columns, bool shapefile) {
    std::vector<std::string> bases;
    bases.reserve(columns.size());
    for (const auto& n : columns) {
        std::string base = shapefile ? ascii_field_name(n, 10) : n;
        // The size before the push is the column's index, so an empty third name becomes
        // "column_3".
        if (base.empty()) base = fmt::format("column_{}", bases.size() + 1);
        bases.push_back(std::move(base));
    }
    std::vector<std::string> names = numbered_names(bases);
    std::unordered_set<std::string> taken;
    // These names belong to the layer itself. Seeding the set makes a column called "FID" collide
    // just as a repeated column would.
    if (!shapefile) taken = {"fid", "geom"};
    // The next number each base tries, so that a number is tried once per
    // base however many of its columns collide.
    std::unordered_map<std::string, std::size_t> next;
    for (std::size_t k = 0; k < names.size(); ++k) {
        // `insert` both tests and claims the name in lower case. The loop ends because the set is
        // finite while the numbers keep rising.
        while (!taken.insert(lower_ascii(names[k])).second) {
            // Starts at 2 the first time a base collides and goes on from the last number tried
            // after that.
            std::size_t& n = next.try_emplace(bases[k], 2).first->second;
            const std::string number = std::to_string(n++);
            // The base is shortened to make room for the number within ten characters:
            // "Contributi" gives "Contribut2" and, for number 10, "Contribu10". A short base is
            // kept whole, so "abc" gives "abc2". A GeoPackage name is not cut, so "fid" gives
            // "fid_2".
            names[k] = shapefile ? bases[k].substr(0, number.size() < 10 ? 10 - number.size() : 0) + number
                                 : fmt::format("{}_{}", bases[k], number);
        }
    }
    return names;
}

// The feature is held as a plain `void` pointer, so it needs its own deleter. Destroying the
// feature also frees the point geometry it owns.
struct FeatureDeleter {
    void operator()(void* f) const { OGR_F_Destroy(static_cast<OGRFeatureH>(f)); }
};

// The layer of one point cloud with properties: a point feature per point,
// one feature and one point geometry reused for all, a GeoPackage's
// features in transactions of at most `kFeaturesPerTransaction`.
class CloudLayer {
public:
    // The only way to make an instance, since the constructor is private. The vectors of names,
    // types and field positions run in parallel: index k means the same column in each of them and
    // in `set`.
    static Result<std::unique_ptr<CloudLayer>> open(Dataset& dataset, LayerTable& layers, const std::string& name,
                                                    const std::vector<std::string>& property_names,
                                                    const std::vector<PropertyType>& types, const SrsOption& srs,
                                                    tev_geometry::ColumnLedger* ledger) {
        auto layer = create_layer(dataset, layers, MultigeometryLayer::PointsWithProperties, name, srs);
        if (!layer) return std::unexpected(std::move(layer.error()));
        std::unique_ptr<CloudLayer> out(new CloudLayer(dataset));
        out->shapefile_ = (*layer)->shapefile;
        out->ledger_ = ledger;
        out->columns_ = property_names;
        // A dBASE field name holds ten characters; a GeoPackage keeps the
        // column's own name.
        out->names_ = distinct_field_names(property_names, out->shapefile_);
        out->layer_ = static_cast<OGRLayerH>((*layer)->layer);
        // All fields must exist before the feature is created below, because a feature takes its
        // set of fields from the layer definition.
        for (std::size_t k = 0; k < types.size(); ++k) {
            const OgrFieldType field = cloud_field_type(types[k], (*layer)->offered);
            out->date_times_.push_back(field.type == OFTDateTime);
            auto at = ensure_field(**layer, out->names_[k], field);
            if (!at) return std::unexpected(std::move(at.error()));
            out->positions_.push_back(*at);
            // The name the layer holds, which the driver may have changed.
            const char* held = OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(OGR_L_GetLayerDefn(out->layer_), *at));
            // Later messages and the column report use this name, so they match what a reader
            // finds in the file.
            if (held != nullptr) out->names_[k] = held;
        }
        out->feature_.reset(OGR_F_Create(OGR_L_GetLayerDefn(out->layer_)));
        if (!out->feature_) return fail(null_pointer_error("OGR_F_Create"));
        out->point_ = OGR_G_CreateGeometry(wkbPoint25D);
        if (out->point_ == nullptr) return fail(null_pointer_error("OGR_G_CreateGeometry"));
        // Ownership passes to the feature. `point_` stays as a borrowed handle, through which
        // `add` moves the same geometry to each new point.
        OGR_F_SetGeometryDirectly(static_cast<OGRFeatureH>(out->feature_.get()), out->point_);
        return out;
    }

    // Value k of the next point.
    Result<void> set(std::size_t k, const tev_geometry::PropertyValue& v) {
        // The feature is reused, so a column that is not set for a point would keep the value of
        // the point before. Each column therefore needs either `set` or `set_missing` before each
        // `add`.
        if (shapefile_) {
            if (auto r = check_dbf_number(v, names_[k], count_); !r) return r;
            const auto* text = std::get_if<std::optional<std::string>>(&v.value);
            if (text != nullptr && *text) {
                // The text goes through `dbf_text`, which gets the field name for its messages and
                // the column's own name for the ledger. The copy into a string supplies the
                // terminating zero that OGR expects.
                const auto cut = dbf_text(**text, names_[k], count_, ledger_, columns_[k]);
                OGR_F_SetFieldString(static_cast<OGRFeatureH>(feature_.get()), positions_[k], std::string(cut).c_str());
                return {};
            }
        }
        // An absent time falls through to the general setter, which writes null.
        if (date_times_[k]) {
            const auto* t = std::get_if<std::optional<tev_geometry::Timestamp>>(&v.value);
            if (t != nullptr && *t) {
                // `set_date_time` stands first in the condition so that it runs for each time.
                // With the flag tested first, fields would stay unset after the first warning.
                if (set_date_time(static_cast<OGRFeatureH>(feature_.get()), positions_[k], **t) && !cut_times_) {
                    cut_times_ = true;
                    TEV_WARN(kCloudLogTarget, "Times are kept to the millisecond, which a date-time field holds",
                             tev_helper::log::field("field", names_[k]), tev_helper::log::field("feature", count_));
                }
                return {};
            }
        }
        set_cloud_value(static_cast<OGRFeatureH>(feature_.get()), positions_[k], v);
        return {};
    }
    void set_missing(std::size_t k) { OGR_F_SetFieldNull(static_cast<OGRFeatureH>(feature_.get()), positions_[k]); }

    // The point with the values set since the last one.
    Result<void> add(const Point& p) {
        auto* f = static_cast<OGRFeatureH>(feature_.get());
        OGR_G_SetPoint(point_, 0, p.x, p.y, p.z);
        // Creating a feature stores the assigned id in it. Without this reset the reused feature
        // would ask for the previous point's id again.
        OGR_F_SetFID(f, OGRNullFID);
        // Clears older messages, so that the text reported below belongs to this call.
        CPLErrorReset();
        if (const OGRErr e = OGR_L_CreateFeature(layer_, f); e != OGRERR_NONE) {
            return failf("OGR method 'OGR_L_CreateFeature' returned error: '{}'. Error msg: '{}'", static_cast<int>(e),
                         last_gdal_message());
        }
        // Counts written points only, so while values are being set it is the zero-based index of
        // the point they belong to, which is what the messages show.
        ++count_;
        // Restarting at the limit keeps any one transaction bounded for large clouds; the
        // remainder is committed by `finish`.
        if (++in_transaction_ == kFeaturesPerTransaction) {
            if (auto r = transaction_.restart(); !r) return r;
            in_transaction_ = 0;
        }
        return {};
    }
    // Commits the features added since the last restart. It must run while the dataset is open,
    // before the layer is destroyed.
    Result<void> finish() { return transaction_.commit(); }
    [[nodiscard]] std::uint64_t count() const { return count_; }
    // The field names of the properties as the layer holds them.
    [[nodiscard]] const std::vector<std::string>& field_names() const { return names_; }

private:
    explicit CloudLayer(Dataset& dataset) : transaction_(dataset) {}
    Transaction transaction_;
    bool shapefile_ = false;
    std::vector<std::string> names_;
    std::vector<std::string> columns_;  // the columns' own names, as the ledger knows them
    tev_geometry::ColumnLedger* ledger_ = nullptr;
    // Field index in the layer for each column, which need not equal the column's own index.
    std::vector<int> positions_;
    // Per column: a date-time field, whose times are set as such.
    std::vector<bool> date_times_;
    // A time finer than a millisecond was cut (told once).
    bool cut_times_ = false;
    OGRLayerH layer_ = nullptr;
    std::unique_ptr<void, FeatureDeleter> feature_;
    OGRGeometryH point_ = nullptr;  // owned by the feature
    std::uint64_t count_ = 0;
    // Features since the last restart, unlike `count_`, which runs over the whole cloud.
    std::uint64_t in_transaction_ = 0;
};

} // namespace

namespace {

// `large_points`: where the caller closes the dataset itself and then
// writes a multi-point of more than two points whole, borrowing the
// model's points (see LargeMultiPoints); none writes every point through
// OGR.
Result<std::vector<std::string>> write_point_set_of(const BufferedGeometry& geometry, Dataset& dataset,
                                                    LayerTable& layers, const SrsOption& srs,
                                                    LargeMultiPoints* large_points,
                                                    tev_geometry::ColumnLedger* ledger) {
    // Repeated here because `write_point_set` has no check of its own; the reference taken below
    // relies on the kind being right.
    if (auto r = check_point_set(geometry); !r) return std::unexpected(std::move(r.error()));
    const auto& ps = *geometry.get_if<GeometryKind::PointSet>();
    const auto& properties = ps.metadata.properties;
    // Must be set before a layer is created from this table. A place that an earlier geometry has
    // already set is kept.
    if (!layers.place && srs && srs->proj4_param) layers.place = tev_geometry::transformator::srs::extent_centre(geometry);
    if (properties.empty()) {
        auto layer = create_layer(dataset, layers, MultigeometryLayer::Points, ps.metadata.name, srs);
        if (!layer) return std::unexpected(std::move(layer.error()));
        // One multi-point of every point, no fields.
        OgrGeometry multi(OGR_G_CreateGeometry(wkbMultiPoint25D));
        if (!multi) return fail(null_pointer_error("OGR_G_CreateGeometry"));
        // A view of either the real points or the two corners, so both must outlive the loop
        // below.
        std::span<const Point> written = ps.points;
        std::array<Point, 2> corners{};
        // Applies from three points up. For 5,000 points only two corner points pass through OGR,
        // and the full list is registered after the commit; a set of one or two points is written
        // directly.
        const bool stand_in = large_points != nullptr && ps.points.size() > 2;
        if (stand_in) {
            corners = stand_in_corners(ps.points);
            written = corners;
        }
        for (const Point& p : written) {
            OGRGeometryH point = OGR_G_CreateGeometry(wkbPoint25D);
            if (point == nullptr) return fail(null_pointer_error("OGR_G_CreateGeometry"));
            OGR_G_SetPoint(point, 0, p.x, p.y, p.z);
            // The multi-point takes over the new point, so nothing is freed here.
            if (const OGRErr e = OGR_G_AddGeometryDirectly(static_cast<OGRGeometryH>(multi.get()), point);
                e != OGRERR_NONE) {
                return failf("OGR method 'OGR_G_AddGeometryDirectly' returned error: '{}'", static_cast<int>(e));
            }
        }
        Transaction transaction(dataset);
        std::int64_t fid = -1;
        if (auto r = write_feature((*layer)->layer, std::move(multi), {}, {}, nullptr, {}, &fid); !r) {
            return std::unexpected(std::move(r.error()));
        }
        if (auto r = transaction.commit(); !r) return std::unexpected(std::move(r.error()));
        if (stand_in) {
            // The points are borrowed, not copied, so the geometry has to stay alive and unchanged
            // until `finish` is called on the collection.
            if (auto r = large_points->add(dataset.get(), (*layer)->layer, fid, ps.points, true); !r) {
                return std::unexpected(std::move(r.error()));
            }
        }
        return std::vector<std::string>{};
    }
    std::vector<std::string> names;
    std::vector<PropertyType> types;
    for (const auto& p : properties) {
        names.push_back(p.name());
        types.push_back(p.type());
    }
    auto cloud = CloudLayer::open(dataset, layers, ps.metadata.name, names, types, srs, ledger);
    if (!cloud) return std::unexpected(std::move(cloud.error()));
    for (std::size_t i = 0; i < ps.points.size(); ++i) {
        for (std::size_t k = 0; k < properties.size(); ++k) {
            // An index for which the column yields no value becomes null, and so does not inherit
            // the previous point's value.
            if (auto v = tev_geometry::value_at_checked(properties[k].data(), i)) {
                if (auto r = (*cloud)->set(k, *v); !r) return std::unexpected(std::move(r.error()));
            } else {
                (*cloud)->set_missing(k);
            }
        }
        if (auto r = (*cloud)->add(ps.points[i]); !r) return std::unexpected(std::move(r.error()));
    }
    // With no points at all the loops are skipped, and the layer keeps its fields but holds no
    // features.
    if (auto r = (*cloud)->finish(); !r) return std::unexpected(std::move(r.error()));
    return (*cloud)->field_names();
}

} // namespace

// For callers that keep the dataset open: without a place for large multi-points, all points are
// in the dataset when this returns, and nothing is left to finish after closing.
Result<std::vector<std::string>> write_point_set(const BufferedGeometry& geometry, Dataset& dataset,
                                                 LayerTable& layers, const SrsOption& srs) {
    return write_point_set_of(geometry, dataset, layers, srs, nullptr, nullptr);
}

namespace {

// Each column written, under its own name or, where the layer holds it
// under another, named with the name it has (a Shapefile's field names
// hold ten characters).
void report_fields(const FileWriter& files, const std::vector<std::string>& columns,
                   const std::vector<std::string>& fields, CloudTarget target) {
    for (std::size_t k = 0; k < columns.size() && k < fields.size(); ++k) {
        // The comparison is exact, so a name that differs only in case counts as renamed.
        if (fields[k] == columns[k]) {
            report_column(files, columns[k]);
        } else {
            report_renamed(files, columns[k], fields[k],
                           target == CloudTarget::Shapefile
                               ? "a Shapefile field name holds at most 10 ASCII characters, names alike in them "
                                 "are numbered"
                               : "a GeoPackage layer's own columns are fid and geom, and every field needs a name "
                                 "of its own");
        }
    }
}

} // namespace

Result<FileWriter> write_point_cloud(FileWriter files, BufferedGeometry geometry, CloudTarget target, SrsOption srs) {
    if (geometry.kind() == GeometryKind::Profile || geometry.kind() == GeometryKind::SubdividedGeometry) {
        // At most one of the two lookups succeeds, and the kind test above ensures that one does,
        // so `c` is not null.
        auto* c = geometry.get_if<GeometryKind::Profile>();
        if (c == nullptr) c = geometry.get_if<GeometryKind::SubdividedGeometry>();
        // The file is named after the collection, whatever its parts' order.
        std::string name = c->metadata.name;
        auto merged = tev_geometry::merge_parts(
            std::move(*c), {target == CloudTarget::Shapefile ? "Shapefile point cloud" : "GeoPackage point cloud",
                            target == CloudTarget::Shapefile ? "shp" : "gpkg", files.column_ledger()});
        if (!merged) return std::unexpected(std::move(merged.error()));
        // Replaces the geometry that `c` points into, so `c` is not to be used from here on.
        geometry = std::move(*merged);
        geometry.metadata().name = std::move(name);
    }
    // Refused before any file exists.
    if (auto r = check_point_set(geometry); !r) return std::unexpected(std::move(r.error()));
    auto output = create_dataset(files, geometry.metadata().name, spec_of(target));
    if (!output) return std::unexpected(std::move(output.error()));
    LayerTable layers;
    LargeMultiPoints large_points;
    // `geometry` is a parameter of this function and lives until it returns, which covers the
    // borrowed points until `place_output` has finished them.
    auto fields = write_point_set_of(geometry, output->dataset, layers, srs, &large_points, files.column_ledger());
    if (!fields) return std::unexpected(std::move(fields.error()));
    std::vector<std::string> columns;
    // Collected in property order, the same order in which the field names come back, so the
    // report can pair them by index.
    for (const auto& p : geometry.metadata().properties) columns.push_back(p.name());
    report_fields(files, columns, *fields, target);
    return place_output(std::move(files), std::move(*output), target, &large_points);
}

// The state of a cloud written point by point: the dataset, its layer
// table and the one layer (declared in that order: the layer goes first).
struct CloudWrite::State {
    FileWriter files;
    std::string name;
    std::vector<std::string> names;
    CloudTarget target;
    GdalOutput output;
    LayerTable layers;
    std::unique_ptr<CloudLayer> cloud;
};

// The special members are defined here, not in the header, because the unique pointer can destroy
// a `State` only where that type is complete.
CloudWrite::CloudWrite(std::unique_ptr<State> state) : state_(std::move(state)) {}
CloudWrite::CloudWrite(CloudWrite&&) noexcept = default;
CloudWrite& CloudWrite::operator=(CloudWrite&&) noexcept = default;
CloudWrite::~CloudWrite() = default;

// Lets a caller turn down a column before a file is made. `open` does not repeat this test, so it
// belongs before it.
Result<void> CloudWrite::check_column(const std::string& name, PropertyType type) {
    if (!scalar(type)) return std::unexpected(column_type_refused("Point cloud writer", name, type));
    return {};
}

Result<CloudWrite> CloudWrite::open(FileWriter files, std::string name, std::vector<std::string> names,
                                    const std::vector<PropertyType>& types, CloudTarget target, const SrsOption& srs) {
    // Uses `files` and `name` before both are moved into the state below.
    auto output = create_dataset(files, name, spec_of(target));
    if (!output) return std::unexpected(std::move(output.error()));
    auto state = std::unique_ptr<State>(
        new State{std::move(files), std::move(name), std::move(names), target, std::move(*output), {}, nullptr});
    // The layer works on the dataset inside the heap-allocated state. Moving a `CloudWrite` moves
    // only the pointer, so the dataset's address does not change under the layer.
    auto cloud = CloudLayer::open(state->output.dataset, state->layers, state->name, state->names, types, srs,
                                  state->files.column_ledger());
    if (!cloud) return std::unexpected(std::move(cloud.error()));
    state->cloud = std::move(*cloud);
    return CloudWrite(std::move(state));
}

// Needs a live state: after `finish` or a move the pointer is null, and neither `set` nor `add`
// may be called.
Result<void> CloudWrite::set(std::size_t k, const tev_geometry::PropertyValue& value) {
    return state_->cloud->set(k, value);
}

Result<void> CloudWrite::add(const Point& point) { return state_->cloud->add(point); }

Result<FileWriter> CloudWrite::finish() && {
    // Taking the state out uses the object up. It is destroyed at the end of this function, on the
    // error paths too.
    auto state = std::move(state_);
    if (auto r = state->cloud->finish(); !r) return std::unexpected(std::move(r.error()));
    // A copy, because the list belongs to the layer that the next line destroys.
    const std::vector<std::string> fields = state->cloud->field_names();
    // The layer holds a feature and a transaction on the dataset, so it goes before `place_output`
    // closes that dataset.
    state->cloud.reset();
    report_fields(state->files, state->names, fields, state->target);
    // Each point went in as its own feature, so there are no large multi-points to pass along.
    return place_output(std::move(state->files), std::move(state->output), state->target);
}

BoxedWriter<BufferedGeometry> boxed_point_cloud_writer(CloudTarget target, SrsOption srs) {
    struct CloudWriter : BoxedWriter<BufferedGeometry>::Interface {
        CloudWriter(CloudTarget t, SrsOption s) : target(t), srs(std::move(s)) {}
        [[nodiscard]] std::type_index type_id() const override { return typeid(CloudWriter); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
            // Nothing is awaited here, so the write runs to its end on the thread that resumes the
            // coroutine. The method is const and passes a copy of the SRS, so one boxed writer can
            // serve many geometries.
            co_return write_point_cloud(std::move(files), std::move(geometry), target, srs);
        }
        CloudTarget target;
        SrsOption srs;
    };
    return BoxedWriter<BufferedGeometry>(std::make_shared<const CloudWriter>(target, std::move(srs)));
}

// Unlike `write_point_cloud`, this does not merge the parts into one point set but hands the whole
// collection to `write_multigeometry`. Other kinds are refused before a dataset is created.
Result<FileWriter> write_shp_collection(FileWriter files, BufferedGeometry geometry, SrsOption srs) {
    if (geometry.kind() != GeometryKind::Profile && geometry.kind() != GeometryKind::SubdividedGeometry) {
        return failf("Only a collection of parts can be written as a Shapefile collection (a {} given)",
                     tev_geometry::kind_name(geometry.kind()));
    }
    auto output = create_dataset(files, geometry.metadata().name, shapefile_spec());
    if (!output) return std::unexpected(std::move(output.error()));
    LayerTable layers;
    // Copied because the geometry is moved away in the same call that receives the name.
    const std::string name = geometry.metadata().name;
    LargeMultiPoints large_points;
    // The leading flag is true here, while the archive writers pass false for it.
    MultigeometryOptions options{true,    std::move(srs), false, std::nullopt, files.column_ledger(),
                                 nullptr, &large_points};
    if (auto r = write_multigeometry(std::move(geometry), name, output->dataset, layers, options); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return place_output(std::move(files), std::move(*output), CloudTarget::Shapefile, &large_points);
}

BoxedWriter<BufferedGeometry> boxed_shp_collection_writer(SrsOption srs) {
    struct CollectionWriter : BoxedWriter<BufferedGeometry>::Interface {
        explicit CollectionWriter(SrsOption s) : srs(std::move(s)) {}
        [[nodiscard]] std::type_index type_id() const override { return typeid(CollectionWriter); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
            // Runs without suspending, like the point cloud writer above, and leaves the stored
            // SRS in place for the next call.
            co_return write_shp_collection(std::move(files), std::move(geometry), srs);
        }
        SrsOption srs;
    };
    return BoxedWriter<BufferedGeometry>(std::make_shared<const CollectionWriter>(std::move(srs)));
}

} // namespace tev_writers::gdal_based
