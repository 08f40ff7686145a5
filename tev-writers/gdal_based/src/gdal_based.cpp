#include "tev_writers/gdal_based.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <atomic>
#include <map>
#include <sstream>
#include <system_error>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <fmt/format.h>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/transformator/srs_compare.hpp"
#include "tev_helper/gdal_helper.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/number_text.hpp"
#include "tev_helper/time.hpp"
#include "tev_helper/utf8.hpp"
#include "tev_writers/writer_helper/output_file.hpp"
#include "tev_writers/writer_helper/rings.hpp"
#include "tev_writers/writer_helper/unwritten_columns.hpp"

namespace tev_writers::gdal_based {

namespace fs = std::filesystem;
using tev_geometry::AttributeList;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::ObjectAttributeValue;
using tev_geometry::Point;
using tev_helper::Error;
using tev_helper::fail;
using tev_helper::failf;

namespace {

constexpr std::string_view kTarget = "tev_writers::gdal_based";

// The Z types of the layers and their features.
constexpr OGRwkbGeometryType kPoint = wkbPoint25D;
constexpr OGRwkbGeometryType kMultiPoint = wkbMultiPoint25D;
constexpr OGRwkbGeometryType kLineString = wkbLineString25D;
constexpr OGRwkbGeometryType kMultiLineString = wkbMultiLineString25D;
constexpr OGRwkbGeometryType kPolygon = wkbPolygon25D;
constexpr OGRwkbGeometryType kMultiPolygon = wkbMultiPolygon25D;

// A DBF text field holds at most this many bytes.
constexpr std::size_t kDbfTextBytes = 254;
// DBF number fields of reals: width and decimals; the largest magnitude
// they hold is below 10^(width - decimals - 2) (a sign and the point).
constexpr int kDbfRealWidth = 40;
constexpr int kDbfRealDecimals = 15;
constexpr double kDbfRealLimit = kShapefileRealLimit;

std::string last_message() {
    const char* m = CPLGetLastErrorMsg();
    std::string out = m == nullptr ? std::string() : std::string(m);
    CPLErrorReset();
    return out;
}

std::unexpected<Error> ogr_error(std::string_view method, OGRErr code) {
    if (code == OGRERR_NOT_ENOUGH_MEMORY) {
        return failf("OGR method '{}' ran out of memory: '{}'", method, last_message());
    }
    return failf("OGR method '{}' returned error: '{}'. Error msg: '{}'", method, static_cast<int>(code),
                 last_message());
}

bool is_shapefile(GDALDatasetH ds) {
    GDALDriverH driver = GDALGetDatasetDriver(ds);
    return driver != nullptr && std::string_view(GDALGetDriverShortName(driver)) == "ESRI Shapefile";
}

std::string folded(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The layer kind of an existing layer's geometry type, by its base type in
// any of its plain, M, ZM and 2.5-D forms.
std::optional<MultigeometryLayer> kind_of_type(OGRwkbGeometryType type) {
    switch (wkbFlatten(type)) {
    case wkbMultiPoint: return MultigeometryLayer::Points;
    case wkbPoint: return MultigeometryLayer::PointsWithProperties;
    case wkbLineString:
    case wkbMultiLineString: return MultigeometryLayer::MultiLine;
    case wkbPolygon:
    case wkbMultiPolygon: return MultigeometryLayer::Polygon;
    case wkbTIN: return MultigeometryLayer::Tin;
    default: return std::nullopt;
    }
}

OGRwkbGeometryType layer_type(MultigeometryLayer kind) {
    switch (kind) {
    case MultigeometryLayer::Points: return kMultiPoint;
    case MultigeometryLayer::PointsWithProperties: return kPoint;
    case MultigeometryLayer::MultiLine: return kMultiLineString;
    case MultigeometryLayer::Polygon: return kMultiPolygon;
    case MultigeometryLayer::Tin: return wkbTINZ;
    }
    return wkbUnknown;
}

// A GeoPackage written by one export needs no flush to disk at each
// commit, no journal file and no file lock per transaction (the writer is
// its only user until it is recorded): a failed export is removed, a
// finished one is closed (and so written out) before it is recorded; a
// rollback works from the journal in memory. Without this every
// transaction waits for the disk. Set for this thread while the dataset is opened, which is when the
// driver reads them.
class NoSyncPerCommit {
public:
    NoSyncPerCommit() {
        for (std::size_t i = 0; i < kOptions.size(); ++i) {
            const char* before = CPLGetThreadLocalConfigOption(kOptions[i].first, nullptr);
            if (before != nullptr) saved_[i] = before;
            CPLSetThreadLocalConfigOption(kOptions[i].first, kOptions[i].second);
        }
    }
    ~NoSyncPerCommit() {
        for (std::size_t i = 0; i < kOptions.size(); ++i) {
            CPLSetThreadLocalConfigOption(kOptions[i].first, saved_[i] ? saved_[i]->c_str() : nullptr);
        }
    }
    NoSyncPerCommit(const NoSyncPerCommit&) = delete;
    NoSyncPerCommit& operator=(const NoSyncPerCommit&) = delete;

private:
    static constexpr std::array<std::pair<const char*, const char*>, 3> kOptions{
        {{"OGR_SQLITE_SYNCHRONOUS", "OFF"},
         {"OGR_SQLITE_JOURNAL", "MEMORY"},
         {"OGR_SQLITE_PRAGMA", "locking_mode=EXCLUSIVE"}}};
    std::array<std::optional<std::string>, 3> saved_;
};

} // namespace

Error null_pointer_error(std::string_view method) {
    return tev_helper::gdal_helper::null_pointer_error(method, last_message());
}

DriverSpec shapefile_spec() { return DriverSpec{"ESRI Shapefile", "shp", true}; }
DriverSpec geopackage_spec() { return DriverSpec{"GPKG", "gpkg", false}; }

// ------------------------------------------------------------------ Dataset

// ------------------------------------------------------------------ datasets

Result<GdalOutput> create_dataset(const file_writer::FileWriter& files, std::string_view name, const DriverSpec& spec) {
    auto guard = writer_helper::create_output_file(
        files, name, spec.without_extension ? std::nullopt : std::optional<std::string_view>(spec.extension), "GDAL");
    if (!guard) return std::unexpected(std::move(guard.error()));
    tev_helper::gdal_helper::register_drivers();
    GDALDriverH driver = GDALGetDriverByName(spec.driver.c_str());
    if (driver == nullptr) {
        return fail(tev_helper::gdal_helper::driver_not_found(spec.driver));
    }
    CPLErrorReset();
    const NoSyncPerCommit no_sync;
    GDALDatasetH ds = GDALCreate(driver, guard->path().c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    if (ds == nullptr) return fail(null_pointer_error("GDALCreate"));
    TEV_DEBUG(kTarget, "Created dataset", tev_helper::log::field("path", guard->path().string()));
    return GdalOutput{std::move(*guard), Dataset(ds)};
}

Result<Dataset> open_for_update(const fs::path& path, std::string_view driver) {
    tev_helper::gdal_helper::register_drivers();
    const std::string name(driver);
    const char* const allowed[] = {name.c_str(), nullptr};
    CPLErrorReset();
    const NoSyncPerCommit no_sync;
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_UPDATE | GDAL_OF_VECTOR, allowed, nullptr, nullptr);
    if (ds == nullptr) return fail(null_pointer_error("GDALOpenEx"));
    return Dataset(ds);
}

// ------------------------------------------------------------------ fields

std::string ascii_field_name(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size() && count < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else {
            // One character: a lead byte and its continuation bytes.
            std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            std::size_t k = 1;
            while (k < len && i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80) ++k;
            out.push_back('_');
            i += k;
        }
        ++count;
    }
    return out;
}

namespace {

// The first n characters of an ASCII base name (base names are ASCII).
std::string first_chars(const std::string& s, std::size_t n) { return s.substr(0, std::min(n, s.size())); }

bool is_unicode_space(std::string_view s, std::size_t at, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        len = 1;
        return true;
    }
    // Base names are ASCII, so wider white space never reaches here.
    return false;
}

std::string trimmed(std::string s) {
    std::size_t len = 0;
    std::size_t b = 0;
    while (b < s.size() && is_unicode_space(s, b, len)) b += len;
    std::size_t e = s.size();
    while (e > b && is_unicode_space(s, e - 1, len)) --e;
    return s.substr(b, e - b);
}

} // namespace

std::vector<std::string> numbered_names(const std::vector<std::string>& bases) {
    std::unordered_map<std::string, std::size_t> counts;
    for (const auto& b : bases) ++counts[b];
    std::unordered_map<std::string, std::size_t> seen;
    std::vector<std::string> out;
    out.reserve(bases.size());
    for (const auto& b : bases) {
        const std::size_t occurrence = ++seen[b];
        if (counts[b] == 1) {
            out.push_back(b);
        } else {
            out.push_back(first_chars(b, 8) + std::to_string(occurrence));
        }
    }
    return out;
}

std::vector<std::string> field_names(const AttributeList& entries) {
    std::vector<std::string> bases;
    bases.reserve(entries.size());
    for (const auto& [key, value] : entries) {
        if (key.kind() == ObjectAttributeKey::Kind::Color) {
            bases.emplace_back("colorval");
        } else if (key.kind() == ObjectAttributeKey::Kind::Oname) {
            bases.emplace_back("name");
        } else {
            bases.push_back(ascii_field_name(key.to_string(), 10));
        }
    }
    auto names = numbered_names(bases);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (entries[i].first.kind() == ObjectAttributeKey::Kind::Oname) names[i] = "name";
        names[i] = trimmed(std::move(names[i]));
    }
    return names;
}

int field_type_of(const ObjectAttributeValue& value) {
    switch (value.index()) {
    case 1: return OFTInteger64;
    case 2: return OFTReal;
    case 4: return OFTInteger;
    default: return OFTString;
    }
}

OgrFieldType field_type_of(const ObjectAttributeValue& value, const DriverFieldTypes& offered) {
    // A date-time field keeps milliseconds: a finer time stays text.
    if (const auto* t = std::get_if<tev_helper::UtcDateTime>(&value); t != nullptr && offered.date_time) {
        if (t->nanos % 1'000'000U == 0) return {OFTDateTime, OFSTNone};
        return {OFTString, OFSTNone};
    }
    if (std::holds_alternative<bool>(value) && offered.boolean) return {OFTInteger, OFSTBoolean};
    return {field_type_of(value), OFSTNone};
}

DriverFieldTypes driver_field_types(void* dataset) {
    DriverFieldTypes out;
    GDALDriverH driver = GDALGetDatasetDriver(static_cast<GDALDatasetH>(dataset));
    if (driver == nullptr) return out;
    auto words = [&](const char* key) {
        const char* listed = GDALGetMetadataItem(driver, key, nullptr);
        std::vector<std::string> found;
        std::istringstream in(listed == nullptr ? "" : listed);
        for (std::string w; in >> w;) found.push_back(std::move(w));
        return found;
    };
    auto has = [](const std::vector<std::string>& list, std::string_view w) {
        return std::find(list.begin(), list.end(), w) != list.end();
    };
    const auto types = words(GDAL_DMD_CREATIONFIELDDATATYPES);
    const auto subtypes = words(GDAL_DMD_CREATIONFIELDDATASUBTYPES);
    out.date_time = has(types, "DateTime");
    out.float32 = has(subtypes, "Float32");
    out.boolean = has(subtypes, "Boolean");
    return out;
}

namespace {

std::string colour_hex(const tev_geometry::Color& c) {
    auto byte = [](float component) {
        const double scaled = std::round(static_cast<double>(component) * 255.0);
        if (!(scaled > 0.0)) return 0;
        return scaled >= 255.0 ? 255 : static_cast<int>(scaled);
    };
    return fmt::format("#{:02x}{:02x}{:02x}", byte(c.r), byte(c.g), byte(c.b));
}

} // namespace

GisFieldValue field_value_of(const ObjectAttributeValue& value) {
    return std::visit(
        [](const auto& v) -> GisFieldValue {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return std::monostate{};
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
                                 std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, tev_geometry::Color>) {
                return colour_hex(v);
            } else {
                return tev_helper::format_iso_utc(v) + "Z";
            }
        },
        value);
}

namespace {

// The kind a value asks of a field: GDAL turns a value of another kind
// into the field's (a text into a number by its leading digits, a real
// into an integer), so values of two kinds must share a text field. The
// integer types count as one; NotSet asks for nothing.
enum class ValueClass : std::uint8_t { None, Integer, Real, Text };

ValueClass value_class(int ogr_type) {
    switch (ogr_type) {
    case OFTInteger:
    case OFTInteger64: return ValueClass::Integer;
    case OFTReal: return ValueClass::Real;
    default: return ValueClass::Text;
    }
}

ValueClass value_class(const ObjectAttributeValue& value) {
    if (value.index() == 0) return ValueClass::None;
    return value_class(field_type_of(value));
}

// The value as the shortest text that gives it back exactly.
GisFieldValue exact_text(const ObjectAttributeValue& value) {
    GisFieldValue v = field_value_of(value);
    return std::visit(
        [](auto& x) -> GisFieldValue {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return std::monostate{};
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return tev_helper::integer_text(x);
            } else if constexpr (std::is_same_v<T, double>) {
                return tev_helper::number_text(x);
            } else if constexpr (std::is_same_v<T, bool>) {
                return std::string(x ? "true" : "false");
            } else {
                return std::move(x);
            }
        },
        v);
}

} // namespace

// ------------------------------------------------------------------ layers

std::string_view name_part(MultigeometryLayer kind) {
    switch (kind) {
    case MultigeometryLayer::Points: return "points";
    case MultigeometryLayer::PointsWithProperties: return "points_with_properties";
    case MultigeometryLayer::MultiLine: return "multiline";
    case MultigeometryLayer::Polygon: return "polygon";
    case MultigeometryLayer::Tin: return "tin";
    }
    return "";
}

namespace {

const BufferedGeometry* first_leaf(const BufferedGeometry& geometry) {
    const BufferedGeometry* g = &geometry;
    while (g->kind() == GeometryKind::Profile || g->kind() == GeometryKind::SubdividedGeometry) {
        const auto* c = g->kind() == GeometryKind::Profile ? g->get_if<GeometryKind::Profile>()
                                                          : g->get_if<GeometryKind::SubdividedGeometry>();
        if (c->parts.empty()) return nullptr;
        g = &c->parts.front();
    }
    return g;
}

bool is_polygon_lines(const tev_geometry::CommonData& meta) {
    const auto& v = meta.attribute(ObjectAttributeKey(ObjectAttributeKey::Kind::ShapeType));
    const auto* s = std::get_if<std::string>(&v);
    return s != nullptr && *s == "polygon";
}

} // namespace

Result<MultigeometryLayer> layer_kind_of(const BufferedGeometry& geometry) {
    const BufferedGeometry* leaf = first_leaf(geometry);
    if (leaf == nullptr) return fail("A collection without parts has no layer kind");
    switch (leaf->kind()) {
    case GeometryKind::PointSet: return MultigeometryLayer::Points;
    case GeometryKind::Tin: return MultigeometryLayer::Tin;
    case GeometryKind::MultiLine:
        return is_polygon_lines(leaf->metadata()) ? MultigeometryLayer::Polygon : MultigeometryLayer::MultiLine;
    default:
        return failf("Unsupported geometry type {}, only points, multilines & tins can be written by this writer",
                     tev_geometry::kind_name(leaf->kind()));
    }
}

namespace {

// GeoPackage keeps its own tables under names beginning with "gpkg", and
// SQLite under "sqlite_" and "rtree_" (a spatial index is "rtree_<layer>_
// <column>"), in any case: a layer of such a name is refused, breaks the
// file, or takes an index's place. The writer puts its prefix before them;
// our reader and the archive writer read it off again.
constexpr std::string_view kReservedPrefix = "tev_";

bool starts_folded(std::string_view name, std::string_view head) {
    if (name.size() < head.size()) return false;
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != head[i]) return false;
    }
    return true;
}

bool reserved_in_sqlite(std::string_view name) {
    return starts_folded(name, "gpkg") || starts_folded(name, "sqlite_") || starts_folded(name, "rtree_");
}

// A name the writer prefixes: a reserved one, and one that already looks
// prefixed (the prefix before such a name), so that reading the prefix
// off gives every name back exactly ("tev_gpkg-a" is written
// "tev_tev_gpkg-a").
bool prefixed_when_written(std::string_view name) {
    while (!reserved_in_sqlite(name)) {
        if (!name.starts_with(kReservedPrefix)) return false;
        name.remove_prefix(kReservedPrefix.size());
    }
    return true;
}

// The name a layer was asked for, the writer's prefix read off.
std::string asked_name(std::string_view actual) {
    if (actual.starts_with(kReservedPrefix) && prefixed_when_written(actual.substr(kReservedPrefix.size()))) {
        return std::string(actual.substr(kReservedPrefix.size()));
    }
    return std::string(actual);
}

} // namespace

std::string LayerTable::key(MultigeometryLayer kind, std::string_view name) {
    std::string k(1, static_cast<char>('0' + static_cast<int>(kind)));
    k.append(name);
    return k;
}

Result<LayerTable> LayerTable::scan(Dataset& dataset) {
    LayerTable table;
    auto* ds = static_cast<GDALDatasetH>(dataset.get());
    const int n = GDALDatasetGetLayerCount(ds);
    for (int i = 0; i < n; ++i) {
        OGRLayerH layer = GDALDatasetGetLayer(ds, i);
        if (layer == nullptr) break;
        const std::string name = tev_helper::utf8_lossy(OGR_L_GetName(layer));
        table.names_.insert(folded(name));
        OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
        const auto kind = kind_of_type(OGR_FD_GetGeomType(defn));
        const std::string asked = is_shapefile(ds) ? name : asked_name(name);
        if (!kind || table.find(*kind, asked) != nullptr) continue;
        LayerEntry& entry = table.add(*kind, asked, name, layer, is_shapefile(ds), driver_field_types(ds));
        for (int f = 0; f < OGR_FD_GetFieldCount(defn); ++f) {
            entry.fields.emplace(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, f)), f);
        }
    }
    return table;
}

LayerEntry* LayerTable::find(MultigeometryLayer kind, std::string_view name) {
    auto it = layers_.find(key(kind, name));
    return it == layers_.end() ? nullptr : it->second.get();
}

bool LayerTable::name_taken(std::string_view name) const { return names_.contains(folded(name)); }

LayerEntry& LayerTable::add(MultigeometryLayer kind, std::string_view wanted, std::string_view actual, void* layer,
                            bool shapefile, DriverFieldTypes offered) {
    names_.insert(folded(actual));
    auto& slot = layers_[key(kind, wanted)];
    slot = std::make_unique<LayerEntry>(LayerEntry{layer, {}, shapefile, offered});
    return *slot;
}

Result<LayerEntry*> find_or_create_layer(Dataset& dataset, LayerTable& table, MultigeometryLayer kind,
                                         std::string_view name, const SrsOption& srs,
                                         const std::optional<GdalLayerOptions>& layer_options) {
    if (LayerEntry* found = table.find(kind, name)) return found;
    return create_layer(dataset, table, kind, name, srs, layer_options);
}

namespace {

namespace srs = tev_geometry::transformator::srs;

// The system GDAL's Shapefile driver reads back from the .prj it writes of
// `ref` (the ESRI form, identified by its code where the driver finds one):
// what other programs make of the file. None where the round trip fails.
std::optional<srs::SpatialRef> as_shapefile_reads(OGRSpatialReferenceH ref) {
    static std::atomic<std::uint64_t> counter{0};
    const std::string folder = fmt::format("/vsimem/prj_check_{}", counter.fetch_add(1));
    const std::string path = folder + "/prj.shp";
    GDALDriverH driver = GDALGetDriverByName("ESRI Shapefile");
    if (driver == nullptr) return std::nullopt;
    std::optional<srs::SpatialRef> out;
    CPLPushErrorHandler(CPLQuietErrorHandler);
    if (GDALDatasetH made = GDALCreate(driver, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr); made != nullptr) {
        const bool created = GDALDatasetCreateLayer(made, "prj", ref, wkbPoint, nullptr) != nullptr;
        GDALClose(made);
        if (created) {
            if (GDALDatasetH read = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr); read != nullptr) {
                OGRLayerH layer = GDALDatasetGetLayer(read, 0);
                OGRSpatialReferenceH got = layer == nullptr ? nullptr : OGR_L_GetSpatialRef(layer);
                if (got != nullptr) {
                    OGRSpatialReferenceH copy = OSRClone(got);
                    OSRSetAxisMappingStrategy(copy, OAMS_TRADITIONAL_GIS_ORDER);
                    out.emplace(copy);
                }
                GDALClose(read);
            }
        }
    }
    VSIRmdirRecursive(folder.c_str());
    CPLPopErrorHandler();
    CPLErrorReset();
    return out;
}

// A point of the system's own where none of the data is known: the middle
// of its area of use, else its false origin.
Point place_of_system(OGRSpatialReferenceH ref) {
    double west = 0, south = 0, east = 0, north = 0;
    if (OSRGetAreaOfUse(ref, &west, &south, &east, &north, nullptr) != 0) {
        OGRSpatialReferenceH geographic = OSRCloneGeogCS(ref);
        if (geographic != nullptr) {
            const srs::SpatialRef held(geographic);
            OSRSetAxisMappingStrategy(geographic, OAMS_TRADITIONAL_GIS_ORDER);
            if (OGRCoordinateTransformationH ct = OCTNewCoordinateTransformation(geographic, ref); ct != nullptr) {
                double x = 0.5 * (west + (east < west ? east + 360.0 : east));
                double y = 0.5 * (south + north);
                double z = 0;
                if (x > 180.0) x -= 360.0;
                const int ok = OCTTransform(ct, 1, &x, &y, &z);
                OCTDestroyCoordinateTransformation(ct);
                if (ok != 0 && std::isfinite(x) && std::isfinite(y)) return Point{x, y, 0};
            }
        }
    }
    return Point{OSRGetProjParm(ref, SRS_PP_FALSE_EASTING, 0.0, nullptr),
                 OSRGetProjParm(ref, SRS_PP_FALSE_NORTHING, 0.0, nullptr), 0};
}

// How far other programs place the data from where `record` puts it when
// the .prj is written of `ref`; none where either does not place it.
std::optional<double> prj_distance(const srs::SpatialRef& record, OGRSpatialReferenceH ref, const Point& at) {
    auto read = as_shapefile_reads(ref);
    if (!read) return std::nullopt;
    return srs::placement_distance(record, *read, at.x, at.y);
}

// The system a Shapefile's .prj is written of, for a record whose PROJ
// text may carry a datum shift that the ESRI form drops: the text's own
// where the .prj keeps its placement (within 1 m), else the record's EPSG
// code where the code's ESRI form does, else the text's with the write's
// one WARN of how far the file moves.
srs::SpatialRef shapefile_system(const srs::SrsDescription& record, srs::SpatialRef text, std::optional<Point> at) {
    constexpr double kTolerance = 1.0;
    auto* h = static_cast<OGRSpatialReferenceH>(text.get());
    if (!record.proj4_param || h == nullptr) return text;
    const Point place = at ? *at : place_of_system(h);
    const auto own = prj_distance(text, h, place);
    if (!own || *own <= kTolerance) return text;
    std::string authority = record.code_type;
    std::transform(authority.begin(), authority.end(), authority.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (authority == "EPSG" && !record.code_value.empty()) {
        auto code = srs::spatial_ref_from_definition(
            srs::SrsDescription{record.name, record.code_type, record.code_value, std::nullopt, std::nullopt});
        if (code) {
            const auto by_code = prj_distance(text, static_cast<OGRSpatialReferenceH>(code->get()), place);
            if (by_code && *by_code <= kTolerance) return std::move(*code);
        }
    }
    const std::string named =
        record.id ? fmt::format("SRS {} \"{}\"", *record.id, record.name) : fmt::format("SRS \"{}\"", record.name);
    TEV_WARN(kTarget, fmt::format("The Shapefile's .prj cannot hold the datum shift of {} (PROJ text \"{}\"): other "
                                  "programs place the file's positions {:.2f} m from where the text puts them (at "
                                  "({}, {}))",
                                  named, *record.proj4_param, *own, place.x, place.y),
             tev_helper::log::field("desktop", true));
    return text;
}

} // namespace

Result<LayerEntry*> create_layer(Dataset& dataset, LayerTable& table, MultigeometryLayer kind, std::string_view name,
                                 const SrsOption& srs, const std::optional<GdalLayerOptions>& layer_options) {
    if (dataset.is_closed()) return fail("Cannot create a layer in a closed dataset");
    auto* ds = static_cast<GDALDatasetH>(dataset.get());
    std::string base(name);
    const bool shapefile = is_shapefile(ds);
    // The Shapefile driver makes a file of every layer name inside the
    // dataset's folder: a name from outside must not lead out of it, and the
    // characters the driver would replace are replaced here, so that the
    // table knows the names of the files and two names never meet in one.
    if (shapefile) {
        for (char& c : base) {
            if (std::string_view("/\\\":*<>?|").find(c) != std::string_view::npos) c = '_';
        }
        if (base.empty() || base == "." || base == "..") base.assign(1, '_');
    } else if (prefixed_when_written(base)) {
        base.insert(0, kReservedPrefix);
    }
    std::string candidate = base;
    for (std::uint64_t n = 2; table.name_taken(candidate); ++n) candidate = fmt::format("{}_{}", base, n);
    tev_geometry::transformator::srs::SpatialRef ref;
    if (srs && shapefile) {
        // One choice of the .prj's system (and its one WARN) for every
        // layer of the write.
        if (!table.shapefile_system) {
            auto made = tev_geometry::transformator::srs::spatial_ref_from_definition(*srs);
            if (!made) return std::unexpected(std::move(made.error()));
            table.shapefile_system =
                std::make_shared<tev_geometry::transformator::srs::SpatialRef>(
                    shapefile_system(*srs, std::move(*made), table.place));
        }
        ref = tev_geometry::transformator::srs::SpatialRef(
            OSRClone(static_cast<OGRSpatialReferenceH>(table.shapefile_system->get())));
    } else if (srs) {
        auto made = tev_geometry::transformator::srs::spatial_ref_from_definition(*srs);
        if (!made) return std::unexpected(std::move(made.error()));
        ref = std::move(*made);
    }
    char** options = nullptr;
    // GDAL's default DBF encoding (Latin-1) would lose every other character.
    if (shapefile) options = CSLSetNameValue(options, "ENCODING", "UTF-8");
    if (layer_options && !shapefile) {
        if (!layer_options->identifier.empty()) {
            options = CSLSetNameValue(options, "IDENTIFIER", layer_options->identifier.c_str());
        }
        if (!layer_options->description.empty()) {
            options = CSLSetNameValue(options, "DESCRIPTION", layer_options->description.c_str());
        }
        if (!layer_options->spatial_index) options = CSLSetNameValue(options, "SPATIAL_INDEX", "NO");
    }
    // The Shapefile driver would turn polygon rings by its own reckoning of
    // which ring is a hole, which gets holes wrong; ours come in the
    // Shapefile's orientation already. The layer reads the option when it
    // is created: set for this thread and this call only.
    const char* before = CPLGetThreadLocalConfigOption("SHAPE_REWIND_ON_WRITE", nullptr);
    const std::optional<std::string> saved = before == nullptr ? std::nullopt : std::optional<std::string>(before);
    if (shapefile) CPLSetThreadLocalConfigOption("SHAPE_REWIND_ON_WRITE", "NO");
    CPLErrorReset();
    OGRLayerH layer = GDALDatasetCreateLayer(ds, candidate.c_str(), static_cast<OGRSpatialReferenceH>(ref.get()),
                                             layer_type(kind), options);
    if (shapefile) CPLSetThreadLocalConfigOption("SHAPE_REWIND_ON_WRITE", saved ? saved->c_str() : nullptr);
    CSLDestroy(options);
    if (layer == nullptr) return fail(null_pointer_error("GDALDatasetCreateLayer"));
    return &table.add(kind, name, candidate, layer, shapefile, driver_field_types(ds));
}

Result<int> ensure_field(LayerEntry& entry, const std::string& name, int ogr_type) {
    return ensure_field(entry, name, OgrFieldType{ogr_type, OFSTNone});
}

Result<int> ensure_field(LayerEntry& entry, const std::string& name, OgrFieldType type) {
    if (auto it = entry.fields.find(name); it != entry.fields.end()) return it->second;
    auto* layer = static_cast<OGRLayerH>(entry.layer);
    const int ogr_type = type.type;
    OGRFieldDefnH field = OGR_Fld_Create(name.c_str(), static_cast<OGRFieldType>(ogr_type));
    if (field == nullptr) return fail(null_pointer_error("OGR_Fld_Create"));
    if (type.subtype != OFSTNone) OGR_Fld_SetSubType(field, static_cast<OGRFieldSubType>(type.subtype));
    if (entry.shapefile && ogr_type == OFTReal) {
        // DBF numbers are fixed-point text: the driver's default (24
        // characters, 15 decimals) holds nothing from 1e8 on.
        OGR_Fld_SetWidth(field, kDbfRealWidth);
        OGR_Fld_SetPrecision(field, kDbfRealDecimals);
    }
    CPLErrorReset();
    const OGRErr e = OGR_L_CreateField(layer, field, 1);
    OGR_Fld_Destroy(field);
    if (e != OGRERR_NONE) return ogr_error("OGR_L_CreateField", e);
    const int at = OGR_FD_GetFieldCount(OGR_L_GetLayerDefn(layer)) - 1;
    entry.fields.emplace(name, at);
    return at;
}

// ------------------------------------------------------------------ features

void OgrGeometryDeleter::operator()(void* geometry) const {
    if (geometry != nullptr) OGR_G_DestroyGeometry(static_cast<OGRGeometryH>(geometry));
}

namespace {

// The longest prefix of at most `limit` bytes that ends at a character
// boundary.
std::size_t utf8_cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t at = limit;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

} // namespace

std::string_view dbf_text(std::string_view text, std::string_view field, std::uint64_t feature,
                          tev_geometry::ColumnLedger* ledger, std::string_view column) {
    if (text.size() <= kDbfTextBytes) return text;
    if (ledger != nullptr) {
        ledger->cut(column.empty() ? field : column, text.size());
        return text.substr(0, utf8_cut(text, kDbfTextBytes));
    }
    TEV_WARN(kTarget, "A text is longer than a Shapefile field holds and was cut",
             tev_helper::log::field("field", std::string(field)), tev_helper::log::field("feature", feature),
             tev_helper::log::field("bytes", text.size()));
    return text.substr(0, utf8_cut(text, kDbfTextBytes));
}

Result<void> write_feature(void* layer, OgrGeometry geometry, const FieldValues& values,
                           const std::vector<int>& positions, tev_geometry::ColumnLedger* ledger,
                           const std::vector<std::string>& columns, std::int64_t* fid) {
    auto* l = static_cast<OGRLayerH>(layer);
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(l);
    if (defn == nullptr) return fail(null_pointer_error("OGR_L_GetLayerDefn"));
    const int field_count = OGR_FD_GetFieldCount(defn);
    if (positions.empty() && static_cast<std::size_t>(field_count) < values.size()) {
        return failf("The layer has {} fields, the feature {} values", field_count, values.size());
    }
    struct FeatureDeleter {
        void operator()(void* f) const { OGR_F_Destroy(static_cast<OGRFeatureH>(f)); }
    };
    std::unique_ptr<void, FeatureDeleter> feature(OGR_F_Create(defn));
    if (!feature) return fail(null_pointer_error("OGR_F_Create"));
    auto* f = static_cast<OGRFeatureH>(feature.get());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int at = positions.empty() ? static_cast<int>(i) : positions[i];
        if (at < 0 || at >= field_count) return failf("The layer has no field at position {}", at);
        Result<void> set = std::visit(
            [&](const auto& v) -> Result<void> {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    OGR_F_SetFieldNull(f, at);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    OGR_F_SetFieldInteger64(f, at, static_cast<GIntBig>(v));
                } else if constexpr (std::is_same_v<T, double>) {
                    if (std::isnan(v)) {
                        OGR_F_SetFieldNull(f, at);
                        return {};
                    }
                    OGRFieldDefnH fd = OGR_FD_GetFieldDefn(defn, at);
                    if (OGR_Fld_GetPrecision(fd) > 0 && !(std::fabs(v) < kDbfRealLimit)) {
                        return failf("The value {} of field '{}' of feature {} does not fit a Shapefile number field",
                                     v, OGR_Fld_GetNameRef(fd), OGR_L_GetFeatureCount(l, 0));
                    }
                    OGR_F_SetFieldDouble(f, at, v);
                } else if constexpr (std::is_same_v<T, bool>) {
                    OGR_F_SetFieldInteger(f, at, v ? 1 : 0);
                } else {
                    if (v.find('\0') != std::string::npos) {
                        return fail("Tried to convert C string containing \\0");
                    }
                    OGRFieldDefnH fd = OGR_FD_GetFieldDefn(defn, at);
                    // Only DBF fields have a width; they hold 254 bytes.
                    if (OGR_Fld_GetWidth(fd) > 0) {
                        const auto cut =
                            dbf_text(v, OGR_Fld_GetNameRef(fd), static_cast<std::uint64_t>(OGR_L_GetFeatureCount(l, 0)),
                                     ledger, i < columns.size() ? std::string_view(columns[i]) : std::string_view());
                        OGR_F_SetFieldString(f, at, std::string(cut).c_str());
                    } else {
                        OGR_F_SetFieldString(f, at, v.c_str());
                    }
                }
                return {};
            },
            values[i]);
        if (!set) return set;
    }
    if (geometry) {
        // SetGeometryDirectly takes the geometry over in every case.
        const OGRErr e = OGR_F_SetGeometryDirectly(f, static_cast<OGRGeometryH>(geometry.release()));
        if (e != OGRERR_NONE) return ogr_error("OGR_F_SetGeometry", e);
    }
    CPLErrorReset();
    if (const OGRErr e = OGR_L_CreateFeature(l, f); e != OGRERR_NONE) return ogr_error("OGR_L_CreateFeature", e);
    if (fid != nullptr) *fid = static_cast<std::int64_t>(OGR_F_GetFID(f));
    return {};
}

// ------------------------------------------------------------------ transactions

Transaction::Transaction(Dataset& dataset) {
    auto* ds = static_cast<GDALDatasetH>(dataset.get());
    if (ds == nullptr || !GDALDatasetTestCapability(ds, ODsCTransactions)) return;
    if (GDALDatasetStartTransaction(ds, FALSE) == OGRERR_NONE) {
        dataset_ = ds;
        open_ = true;
    }
}

Transaction::~Transaction() {
    if (open_) (void)GDALDatasetRollbackTransaction(static_cast<GDALDatasetH>(dataset_));
}

Result<void> Transaction::commit() {
    if (!open_) return {};
    open_ = false;
    CPLErrorReset();
    if (const OGRErr e = GDALDatasetCommitTransaction(static_cast<GDALDatasetH>(dataset_)); e != OGRERR_NONE) {
        return ogr_error("GDALDatasetCommitTransaction", e);
    }
    return {};
}

Result<void> Transaction::restart() {
    if (dataset_ == nullptr) return {};
    if (auto r = commit(); !r) return r;
    if (const OGRErr e = GDALDatasetStartTransaction(static_cast<GDALDatasetH>(dataset_), FALSE); e != OGRERR_NONE) {
        return ogr_error("GDALDatasetStartTransaction", e);
    }
    open_ = true;
    return {};
}

// ------------------------------------------------------------------ geometries

namespace {

Result<OgrGeometry> make_geometry(OGRwkbGeometryType type) {
    OgrGeometry g(OGR_G_CreateGeometry(type));
    if (!g) return fail(null_pointer_error("OGR_G_CreateGeometry"));
    return g;
}

Result<void> add_owned(OgrGeometry& into, OgrGeometry part) {
    // The container takes the part over in every case: when it cannot add
    // it (no memory for one more), GDAL deletes the part itself.
    const OGRErr e = OGR_G_AddGeometryDirectly(static_cast<OGRGeometryH>(into.get()),
                                               static_cast<OGRGeometryH>(part.release()));
    if (e != OGRERR_NONE) return ogr_error("OGR_G_AddGeometryDirectly", e);
    return {};
}

void set_points(OGRGeometryH g, const Point* points, std::size_t n) {
    if (n == 0) return;
    const int stride = static_cast<int>(sizeof(Point));
    OGR_G_SetPoints(g, static_cast<int>(n), const_cast<double*>(&points->x), stride, const_cast<double*>(&points->y),
                    stride, const_cast<double*>(&points->z), stride);
}

Result<OgrGeometry> multipoint_of(const std::vector<Point>& points) {
    auto multi = make_geometry(kMultiPoint);
    if (!multi) return multi;
    for (const Point& p : points) {
        auto point = make_geometry(kPoint);
        if (!point) return point;
        OGR_G_SetPoint(static_cast<OGRGeometryH>(point->get()), 0, p.x, p.y, p.z);
        if (auto r = add_owned(*multi, std::move(*point)); !r) return std::unexpected(std::move(r.error()));
    }
    return multi;
}

// The line strings of a multi-line one after another in one reused buffer
// (a new one starts where a segment does not begin at the previous end).
template <typename F>
Result<void> for_each_linestring(const tev_geometry::LineMesh& lines, F&& visit) {
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    const auto& points = lines.points.get();
    std::vector<Point> run;
    std::uint64_t previous_end = kNone;
    // Indices were checked by write_multigeometry before any feature.
    auto at = [&](std::uint64_t i) -> const Point& { return points[i]; };
    for (const auto& segment : lines.primitives.get()) {
        const auto [a, b] = segment.vertices;
        if (a != previous_end) {
            if (!run.empty()) {
                if (auto r = visit(run); !r) return r;
            }
            run.clear();
            run.push_back(at(a));
        }
        run.push_back(at(b));
        previous_end = b;
    }
    if (!run.empty()) return visit(run);
    return {};
}

Result<OgrGeometry> multiline_of(const tev_geometry::LineMesh& lines) {
    auto multi = make_geometry(kMultiLineString);
    if (!multi) return multi;
    auto added = for_each_linestring(lines, [&](const std::vector<Point>& run) -> Result<void> {
        auto line = make_geometry(kLineString);
        if (!line) return std::unexpected(std::move(line.error()));
        set_points(static_cast<OGRGeometryH>(line->get()), run.data(), run.size());
        return add_owned(*multi, std::move(*line));
    });
    if (!added) return std::unexpected(std::move(added.error()));
    return multi;
}

// The connected lines closed into rings and organised into polygons with
// holes; none when no ring encloses an area.
Result<std::optional<OgrGeometry>> multipolygon_of(const tev_geometry::LineMesh& lines, std::string_view name,
                                                   bool shapefile_orientation) {
    namespace rings = writer_helper::rings;
    std::vector<rings::Ring> runs;
    (void)for_each_linestring(lines, [&](const std::vector<Point>& run) -> Result<void> {
        runs.push_back(run);
        return {};
    });
    std::vector<rings::Ring> closed;
    std::size_t cursor = 0;
    const std::size_t total = runs.size();
    while (auto ring = rings::next_closed_ring(runs, cursor)) {
        if (ring->size() < 4) continue;
        closed.push_back(std::move(*ring));
    }
    auto organised = rings::organise_rings(std::move(closed));
    std::size_t used = 0;
    for (const auto& p : organised.polygons) used += p.size();
    const std::size_t skipped = total - used;
    if (skipped > 0) {
        TEV_INFO(kTarget, "Skipping lines that enclose no area", tev_helper::log::field("name", std::string(name)),
                 tev_helper::log::field("lines", skipped));
    }
    if (organised.polygons.empty()) return std::optional<OgrGeometry>();
    auto multi = make_geometry(kMultiPolygon);
    if (!multi) return std::unexpected(std::move(multi.error()));
    for (const auto& polygon : organised.polygons) {
        auto poly = make_geometry(kPolygon);
        if (!poly) return std::unexpected(std::move(poly.error()));
        for (auto ring : polygon) {
            // A Shapefile's exteriors turn clockwise, its holes the other
            // way; the driver does not turn holes itself.
            if (shapefile_orientation) std::reverse(ring.begin(), ring.end());
            auto lr = make_geometry(wkbLinearRing);
            if (!lr) return std::unexpected(std::move(lr.error()));
            set_points(static_cast<OGRGeometryH>(lr->get()), ring.data(), ring.size());
            if (auto r = add_owned(*poly, std::move(*lr)); !r) return std::unexpected(std::move(r.error()));
        }
        if (auto r = add_owned(*multi, std::move(*poly)); !r) return std::unexpected(std::move(r.error()));
    }
    return std::optional<OgrGeometry>(std::move(*multi));
}

Result<OgrGeometry> tin_of(const tev_geometry::TinMesh& tin) {
    auto out = make_geometry(wkbTINZ);
    if (!out) return out;
    const auto& points = tin.points.get();
    for (const auto& t : tin.primitives.get()) {
        Point ring[4];
        for (int k = 0; k < 3; ++k) {
            ring[k] = points[t.vertices[static_cast<std::size_t>(k)]];
        }
        ring[3] = ring[0];
        auto triangle = make_geometry(wkbTriangleZ);
        if (!triangle) return triangle;
        auto lr = make_geometry(wkbLinearRing);
        if (!lr) return lr;
        set_points(static_cast<OGRGeometryH>(lr->get()), ring, 4);
        if (auto r = add_owned(*triangle, std::move(*lr)); !r) return std::unexpected(std::move(r.error()));
        if (auto r = add_owned(*out, std::move(*triangle)); !r) return std::unexpected(std::move(r.error()));
    }
    return out;
}

// The feature of one leaf geometry on the layer of its kind.
Result<void> write_geometry_features(const BufferedGeometry& geometry, MultigeometryLayer kind, LayerEntry& layer,
                                     const FieldValues& values, const std::vector<int>& positions,
                                     tev_geometry::ColumnLedger* ledger, const std::vector<std::string>& columns,
                                     Dataset& dataset, LargeMultiPoints* large_points) {
    Result<OgrGeometry> made = fail("TEV GDAL writer only supports pointset, multilines, and tins");
    if (const auto* ps = geometry.get_if<GeometryKind::PointSet>()) {
        if (large_points != nullptr && ps->points.size() > 2) {
            // The stand-in now, every point once the dataset is closed.
            const auto corners = stand_in_corners(ps->points);
            auto stand_in = multipoint_of(std::vector<Point>(corners.begin(), corners.end()));
            if (!stand_in) return std::unexpected(std::move(stand_in.error()));
            std::int64_t fid = -1;
            if (auto r = write_feature(layer.layer, std::move(*stand_in), values, positions, ledger, columns, &fid); !r) {
                return r;
            }
            return large_points->add(dataset.get(), layer.layer, fid, ps->points, false);
        }
        made = multipoint_of(ps->points);
    } else if (const auto* tin = geometry.get_if<GeometryKind::Tin>()) {
        made = tin_of(*tin);
        if (made && layer.shapefile) {
            // The driver turns the TIN into a multipatch record with
            // allocations that end the process when they fail: the room
            // they take is asked first, beside the geometry just made (the
            // parts' points, the record's coordinate arrays and its bytes
            // come to about 250 bytes a triangle; arrays grown a triangle at
            // a time take about twice that from the heap on the way).
            constexpr std::size_t kRecordBytesPerTriangle = 640;
            const std::size_t triangles = tin->primitives.get().size();
            void* room = triangles > SIZE_MAX / kRecordBytesPerTriangle
                             ? nullptr
                             : std::malloc(std::max<std::size_t>(1, triangles * kRecordBytesPerTriangle));
            if (room == nullptr) return failf("out of memory for the Shapefile record of {} triangles", triangles);
            std::free(room);
        }
    } else if (const auto* lines = geometry.get_if<GeometryKind::MultiLine>()) {
        if (kind == MultigeometryLayer::Polygon) {
            auto polygons = multipolygon_of(*lines, geometry.metadata().name, layer.shapefile);
            if (!polygons) return std::unexpected(std::move(polygons.error()));
            if (!*polygons) return {};
            made = std::move(**polygons);
        } else {
            made = multiline_of(*lines);
        }
    }
    if (!made) return std::unexpected(std::move(made.error()));
    return write_feature(layer.layer, std::move(*made), values, positions, ledger, columns);
}

// The columns of attribute entries, as the write's ledger names them.
std::vector<std::string> entry_columns(const AttributeList& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) out.push_back(entry.first.to_string());
    return out;
}

// The written entries: the attributes in order (without the id when asked),
// the object name first.
AttributeList written_entries(const tev_geometry::CommonData& meta, bool skip_feature_id) {
    AttributeList out;
    out.reserve(meta.attributes.size() + 1);
    std::optional<std::size_t> name_at;
    for (const auto& entry : meta.attributes) {
        if (skip_feature_id && entry.first.kind() == ObjectAttributeKey::Kind::Id) continue;
        if (!name_at && entry.first.kind() == ObjectAttributeKey::Kind::Oname) name_at = out.size();
        out.push_back(entry);
    }
    if (name_at) {
        std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*name_at),
                    out.begin() + static_cast<std::ptrdiff_t>(*name_at) + 1);
    } else {
        out.insert(out.begin(), {ObjectAttributeKey(ObjectAttributeKey::Kind::Oname), ObjectAttributeValue(meta.name)});
    }
    return out;
}

Result<void> write_single(BufferedGeometry geometry, std::string_view name, Dataset& dataset, LayerTable& layers,
                          const MultigeometryOptions& options);

// The parts of a collection grouped by layer kind, the groups in the order
// of their first part.
Result<std::vector<std::pair<MultigeometryLayer, std::vector<BufferedGeometry>>>> group_parts_by_layer_kind(
    std::vector<BufferedGeometry> parts) {
    std::vector<std::pair<MultigeometryLayer, std::vector<BufferedGeometry>>> groups;
    std::vector<MultigeometryLayer> kinds;
    kinds.reserve(parts.size());
    for (const auto& part : parts) {
        auto kind = layer_kind_of(part);
        if (!kind) return std::unexpected(std::move(kind.error()));
        kinds.push_back(*kind);
    }
    std::array<int, 5> slot{-1, -1, -1, -1, -1};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto& s = slot[static_cast<std::size_t>(kinds[i])];
        if (s < 0) {
            s = static_cast<int>(groups.size());
            groups.emplace_back(kinds[i], std::vector<BufferedGeometry>{});
        }
        groups[static_cast<std::size_t>(s)].second.push_back(std::move(parts[i]));
    }
    return groups;
}

tev_geometry::ReadableSubdividedGeometry take_collection(BufferedGeometry& geometry) {
    auto* c = geometry.get_if<GeometryKind::Profile>();
    if (c == nullptr) c = geometry.get_if<GeometryKind::SubdividedGeometry>();
    return std::move(*c);
}

// Parts of several kinds: a layer a kind ("<name>_<kind>"), each part a
// feature of its own there.
Result<void> write_layer_per_kind(std::vector<BufferedGeometry> parts, std::string_view name, Dataset& dataset,
                                  LayerTable& layers, const MultigeometryOptions& options) {
    auto groups = group_parts_by_layer_kind(std::move(parts));
    if (!groups) return std::unexpected(std::move(groups.error()));
    for (auto& [kind, group] : *groups) {
        const std::string part_name = fmt::format("{}_{}", name, name_part(kind));
        for (auto& part : group) {
            if (auto r = write_single(std::move(part), part_name, dataset, layers, options); !r) return r;
        }
    }
    return {};
}

Result<void> write_single(BufferedGeometry geometry, std::string_view name, Dataset& dataset, LayerTable& layers,
                          const MultigeometryOptions& options) {
    if (geometry.kind() == GeometryKind::Profile) {
        auto collection = take_collection(geometry);
        return write_layer_per_kind(std::move(collection.parts), name, dataset, layers, options);
    }
    if (geometry.kind() == GeometryKind::SubdividedGeometry) {
        auto collection = take_collection(geometry);
        // A feature's fields are its attributes: its parts' columns are no
        // reason to refuse the merge.
        writer_helper::drop_part_columns(collection);
        // Parts of several kinds: a layer a kind ("<name>_<kind>"), each
        // part a feature of its own there, so that no kind is lost.
        const bool mixed = std::any_of(collection.parts.begin(), collection.parts.end(), [&](const BufferedGeometry& p) {
            return p.kind() != collection.parts.front().kind();
        });
        if (mixed) {
            // A part of a kind no layer takes is refused by its name before
            // anything is written.
            for (std::size_t i = 0; i < collection.parts.size(); ++i) {
                const auto& part = collection.parts[i];
                if (auto k = layer_kind_of(part); !k) {
                    return failf("The writer cannot write part {} \"{}\" of {}: {}", i + 1, part.metadata().name,
                                 collection.metadata.name, k.error().full());
                }
            }
            return write_layer_per_kind(std::move(collection.parts), name, dataset, layers, options);
        }
        auto merged = tev_geometry::merge_parts(std::move(collection), {"The Shapefile and GeoPackage writer", "", options.ledger});
        if (!merged) return std::unexpected(std::move(merged.error()));
        geometry = std::move(*merged);
    }
    auto kind = layer_kind_of(geometry);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (!layers.place && options.srs && options.srs->proj4_param) {
        layers.place = tev_geometry::transformator::srs::extent_centre(geometry);
    }
    auto layer = find_or_create_layer(dataset, layers, *kind, name, options.srs, options.layer_options);
    if (!layer) return std::unexpected(std::move(layer.error()));
    const AttributeList entries = written_entries(geometry.metadata(), options.skip_feature_id);
    const auto names = field_names(entries);
    // A field of the layer that holds values of another kind would change
    // this value: the geometry goes to a new layer of its kind.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto it = (*layer)->fields.find(names[i]);
        const ValueClass wanted = value_class(entries[i].second);
        if (it == (*layer)->fields.end() || wanted == ValueClass::None) continue;
        OGRFieldDefnH defn = OGR_FD_GetFieldDefn(OGR_L_GetLayerDefn(static_cast<OGRLayerH>((*layer)->layer)), it->second);
        if (defn == nullptr) continue;
        // A date-time or Boolean field takes only what it holds whole.
        const int held = OGR_Fld_GetType(defn);
        const int held_sub = OGR_Fld_GetSubType(defn);
        const OgrFieldType own = field_type_of(entries[i].second, (*layer)->offered);
        const bool rich = held == OFTDateTime || held_sub == OFSTBoolean;
        if (value_class(held) == wanted && (!rich || (own.type == held && own.subtype == held_sub))) continue;
        TEV_WARN(kTarget, fmt::format("The field {} of the layer {} holds values of another kind: the geometry goes to "
                                      "a new layer",
                                      names[i], std::string(name)));
        layer = create_layer(dataset, layers, *kind, name, options.srs, options.layer_options);
        if (!layer) return std::unexpected(std::move(layer.error()));
        break;
    }
    FieldValues values;
    std::vector<int> positions;
    values.reserve(entries.size());
    positions.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto at = ensure_field(**layer, names[i], field_type_of(entries[i].second, (*layer)->offered));
        if (!at) return std::unexpected(std::move(at.error()));
        positions.push_back(*at);
        values.push_back(field_value_of(entries[i].second));
    }
    return write_geometry_features(geometry, *kind, **layer, values, positions, options.ledger, entry_columns(entries),
                                   dataset, options.large_points);
}

Result<void> write_collection(BufferedGeometry geometry, std::string_view name, Dataset& dataset, LayerTable& layers,
                              const MultigeometryOptions& options) {
    if (geometry.kind() != GeometryKind::Profile && geometry.kind() != GeometryKind::SubdividedGeometry) {
        return failf("Only a collection of parts can be written as a Shapefile collection (a {} given)",
                     tev_geometry::kind_name(geometry.kind()));
    }
    if (!layers.place && options.srs && options.srs->proj4_param) {
        layers.place = tev_geometry::transformator::srs::extent_centre(geometry);
    }
    auto collection = take_collection(geometry);
    // The union of the attributes: the collection's own (a later entry
    // replaces an earlier one of the same key), then each part's new keys.
    AttributeList layer_attributes;
    std::unordered_map<ObjectAttributeKey, std::size_t, tev_geometry::ObjectAttributeKeyHash> at;
    for (const auto& entry : collection.metadata.attributes) {
        if (auto it = at.find(entry.first); it != at.end()) {
            layer_attributes[it->second].second = entry.second;
        } else {
            at.emplace(entry.first, layer_attributes.size());
            layer_attributes.push_back(entry);
        }
    }
    for (const auto& part : collection.parts) {
        for (const auto& entry : part.metadata().attributes) {
            if (at.contains(entry.first)) continue;
            at.emplace(entry.first, layer_attributes.size());
            // The layer's field type comes from the first value seen.
            layer_attributes.push_back(entry);
        }
    }
    const auto names = field_names(layer_attributes);
    auto groups = group_parts_by_layer_kind(std::move(collection.parts));
    if (!groups) return std::unexpected(std::move(groups.error()));
    for (auto& [kind, parts] : *groups) {
        const std::string layer_name = fmt::format("{}_{}", name, name_part(kind));
        auto layer = create_layer(dataset, layers, kind, layer_name, options.srs);
        if (!layer) return std::unexpected(std::move(layer.error()));
        // The kinds of the values the layer's parts give each field: one
        // kind keeps its type; several make the field text.
        std::vector<ValueClass> classes(layer_attributes.size(), ValueClass::None);
        std::vector<char> as_text(layer_attributes.size(), 0);
        for (const auto& part : parts) {
            for (const auto& entry : part.metadata().attributes) {
                const std::size_t k = at.at(entry.first);
                const ValueClass c = value_class(entry.second);
                if (c == ValueClass::None) continue;
                if (classes[k] == ValueClass::None) {
                    classes[k] = c;
                } else if (classes[k] != c) {
                    as_text[k] = 1;
                }
            }
        }
        std::vector<int> positions;
        positions.reserve(layer_attributes.size());
        for (std::size_t i = 0; i < layer_attributes.size(); ++i) {
            OgrFieldType type{field_type_of(layer_attributes[i].second), OFSTNone};
            if (as_text[i] != 0) {
                type = {OFTString, OFSTNone};
                const char* actual = OGR_L_GetName(static_cast<OGRLayerH>((*layer)->layer));
                TEV_WARN(kTarget, fmt::format("The field {} of the layer {} holds values of several kinds: written as "
                                              "their texts",
                                              names[i], actual == nullptr ? layer_name : std::string(actual)));
            } else if (classes[i] != ValueClass::None) {
                for (const auto& part : parts) {
                    const auto& attributes = part.metadata().attributes;
                    const auto found = std::find_if(attributes.begin(), attributes.end(), [&](const auto& e) {
                        return e.first == layer_attributes[i].first && e.second.index() != 0;
                    });
                    if (found != attributes.end()) {
                        type = field_type_of(found->second, (*layer)->offered);
                        // A date-time or Boolean field only where every
                        // part's value is a time or a truth value: a text
                        // or an integer set there would not stay itself.
                        const bool alike = std::all_of(parts.begin(), parts.end(), [&](const auto& other) {
                            const auto& list = other.metadata().attributes;
                            return std::all_of(list.begin(), list.end(), [&](const auto& e) {
                                if (!(e.first == layer_attributes[i].first) || e.second.index() == 0) return true;
                                const OgrFieldType own = field_type_of(e.second, (*layer)->offered);
                                return own.type == type.type && own.subtype == type.subtype;
                            });
                        });
                        if (!alike) type = {field_type_of(found->second), OFSTNone};
                        break;
                    }
                }
            }
            auto p = ensure_field(**layer, names[i], type);
            if (!p) return std::unexpected(std::move(p.error()));
            positions.push_back(*p);
        }
        const std::vector<std::string> columns = entry_columns(layer_attributes);
        for (auto& part : parts) {
            // Each part's values under the union's field names; a key the
            // part lacks stays null.
            FieldValues values(layer_attributes.size(), std::monostate{});
            for (const auto& entry : part.metadata().attributes) {
                const std::size_t k = at.at(entry.first);
                values[k] = as_text[k] != 0 ? exact_text(entry.second) : field_value_of(entry.second);
            }
            if (part.kind() == GeometryKind::Profile || part.kind() == GeometryKind::SubdividedGeometry) {
                return fail("TEV GDAL writer only supports pointset, multilines, and tins");
            }
            if (auto r = write_geometry_features(part, kind, **layer, values, positions, options.ledger, columns, dataset,
                                                 options.large_points);
                !r) {
                return r;
            }
        }
    }
    return {};
}

} // namespace

Result<void> write_multigeometry(BufferedGeometry geometry, std::string_view name, Dataset& dataset,
                                 LayerTable& layers, const MultigeometryOptions& options) {
    if (dataset.is_closed()) return fail("Cannot write into a closed dataset");
    // Every index before the first feature of this geometry.
    if (auto r = tev_geometry::check_element_points(geometry); !r) return r;
    // A feature here is a whole geometry, its fields the geometry's
    // attributes: what the layer holds in place of the value columns.
    const auto kind = layer_kind_of(geometry);
    // One geometry makes few features (one per leaf): one transaction, or
    // the caller's.
    std::optional<Transaction> transaction;
    if (options.batch == nullptr) transaction.emplace(dataset);
    auto written = options.as_collection ? write_collection(std::move(geometry), name, dataset, layers, options)
                                         : write_single(std::move(geometry), name, dataset, layers, options);
    if (!written) return written;
    if (options.ledger != nullptr && kind) {
        options.ledger->no_place(
            *kind == MultigeometryLayer::Points
                ? "a point set is one MultiPoint feature whose fields are its attributes; the point-cloud writers "
                  "write a feature per point with the columns as its fields"
                : "each geometry is one feature whose fields are its attributes, not its vertex or cell values");
    }
    if (!transaction) return {};
    return transaction->commit();
}

// ------------------------------------------------------------------ files

namespace {

// A file stem as a base name: characters neither alphanumeric nor white
// space become "_" (bytes of no valid character too).
std::string safe_stem(std::string_view stem) {
    std::string out;
    std::size_t i = 0;
    while (i < stem.size()) {
        const auto c = static_cast<unsigned char>(stem[i]);
        if (c < 0x80) {
            out.push_back(std::isalnum(c) || std::isspace(c) ? static_cast<char>(c) : '_');
            ++i;
            continue;
        }
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        bool valid = len > 1 && i + len <= stem.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            valid = (static_cast<unsigned char>(stem[i + k]) & 0xC0) == 0x80;
        }
        if (valid) {
            // Letters of other scripts stay (they are alphanumeric in most
            // cases; symbols outside ASCII are rare in layer names).
            out.append(stem.substr(i, len));
            i += len;
        } else {
            out.push_back('_');
            ++i;
        }
    }
    return out;
}

std::pair<std::string, std::string> stem_and_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {name, std::string()};
    return {name.substr(0, dot), name.substr(dot)};
}

} // namespace

Result<void> versioned_output_path(file_writer::FileWriter& files, writer_helper::TempOutputGuard archive) {
    std::error_code ec;
    if (!fs::is_directory(archive.path(), ec)) {
        return failf("Retrieving path failed: Path ({}) does not exist.", archive.path().string());
    }
    // Groups by stem, in name order so that the outcome does not depend on
    // the listing.
    std::map<std::string, std::vector<std::pair<fs::path, std::string>>> groups;
    for (fs::directory_iterator it(archive.path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        auto [stem, extension] = stem_and_extension(name);
        groups[stem].emplace_back(it->path(), extension);
    }
    if (ec) return failf("Listing {} failed: {}", archive.path().string(), ec.message());
    const fs::path& out_dir = files.output_directory();
    for (auto& [stem, entries] : groups) {
        const std::string base = safe_stem(stem);
        for (std::uint64_t i = 0;; ++i) {
            const std::string candidate = i == 0 ? base : fmt::format("{}_{}", base, i);
            bool free = true;
            for (const auto& [path, extension] : entries) {
                if (fs::exists(out_dir / (candidate + extension), ec)) {
                    free = false;
                    break;
                }
            }
            if (!free) continue;
            // Moved without replacing: a file that turned up since the
            // check sends the group on to the next counter.
            std::vector<fs::path> moved;
            bool clash = false;
            for (const auto& [path, extension] : entries) {
                const fs::path target = out_dir / (candidate + extension);
                if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
                    const int err = errno;
                    if (err == EEXIST) {
                        clash = true;
                        break;
                    }
                    for (const auto& back : moved) (void)::rename(back.c_str(), (archive.path() / back.filename()).c_str());
                    return failf("Moving {} to {} failed: {}", path.string(), target.string(), std::strerror(err));
                }
                moved.push_back(target);
            }
            if (clash) {
                // Put back what moved, and try the next name.
                for (std::size_t k = 0; k < moved.size(); ++k) {
                    (void)::rename(moved[k].c_str(), entries[k].first.c_str());
                }
                continue;
            }
            for (const auto& target : moved) {
                if (auto r = files.register_file(target); !r) return r;
            }
            break;
        }
    }
    // The guard, still armed, removes the emptied folder.
    return {};
}

} // namespace tev_writers::gdal_based
