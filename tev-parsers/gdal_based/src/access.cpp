#include "tev_parsers/gdal_based/access.hpp"
#include "tev_helper/allocation_refusal.hpp"
#include "tev_helper/memory_budget.hpp"

#include <optional>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <sys/stat.h>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_feature.h>
#include <ogr_geometry.h>
#include <ogr_srs_api.h>
#include <unicode/unistr.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tev_geometry/color.hpp"
#include "tev_geometry/gdal_based.hpp"
#include "tev_helper/gdal_helper.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/time.hpp"
#include "tev_helper/utf8.hpp"
#include "tev_parsers/error.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "shapefile_records.hpp"
#include "tev_parsers/slice_scan.hpp"
#include "values.hpp"

namespace tev_parsers::gdal_based {

namespace fs = std::filesystem;
namespace gh = tev_helper::gdal_helper;
using tev_geometry::ObjectAttributeKey;
using tev_helper::fail;
using tev_helper::failf;
using tev_helper::Result;
using tev_helper::UtcDateTime;
using values::from_seconds;
using values::parse_with_format;
using values::real_to_integer;
using values::to_seconds;
using values::valid_date;

namespace {

constexpr std::string_view kAccessTarget = "tev_parsers::gdal_based";
constexpr const char* kDefaultTimestampFormat = "%d.%m.%Y %H:%M:%S";

std::string lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
    return out;
}

std::string text_of(const char* s) { return s == nullptr ? std::string() : tev_helper::utf8_lossy(s); }

// A DBF that declares no code page (no .cpg, language driver 0) reaches us
// as its raw bytes. Such files come from programs that wrote their local
// 8-bit text, mostly ISO-8859-1: text that is not UTF-8 is read as that,
// and UTF-8 stays what it is. A declared code page is GDAL's to recode.
std::string dbf_text(std::string_view s, bool latin1) {
    if (tev_helper::valid_utf8(s)) return std::string(s);
    if (!latin1) return tev_helper::utf8_lossy(s);
    std::string out;
    out.reserve(s.size() * 2);
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

std::string dbf_text(const char* s, bool latin1) { return s == nullptr ? std::string() : dbf_text(std::string_view(s), latin1); }

// Whether the layer is a Shapefile's whose DBF declares no code page.
bool undeclared_code_page(OGRLayerH layer) {
    const char* declared = GDALGetMetadataItem(layer, "SOURCE_ENCODING", "SHAPEFILE");
    if (declared != nullptr && *declared != '\0') return false;
    // Only the Shapefile driver fills that domain; a GeoPackage's text is
    // UTF-8 by its definition.
    char** domains = GDALGetMetadataDomainList(layer);
    bool shapefile = false;
    for (int k = 0; domains != nullptr && domains[k] != nullptr; ++k) {
        if (std::string_view(domains[k]) == "SHAPEFILE") shapefile = true;
    }
    CSLDestroy(domains);
    return shapefile;
}


// ---- Fields ----

FieldKind kind_of(OGRFieldDefnH defn) {
    switch (OGR_Fld_GetType(defn)) {
    case OFTInteger:
    case OFTInteger64: return FieldKind::Integer;
    case OFTReal: return FieldKind::Real;
    case OFTString: return std::string_view(OGR_Fld_GetNameRef(defn)) == "colorval" ? FieldKind::Color : FieldKind::Text;
    case OFTIntegerList:
    case OFTRealList:
    case OFTStringList:
    case OFTInteger64List:
    case OFTWideString:
    case OFTWideStringList: return FieldKind::Text;
    case OFTDate:
    case OFTDateTime: return FieldKind::DateTime;
    default: return FieldKind::Unknown;
    }
}

template <typename T>
std::string join_list(const T* items, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) {
        if (k > 0) out += ',';
        if constexpr (std::is_floating_point_v<T>) {
            out += message_number(items[k]);
        } else {
            out += fmt::format("{}", items[k]);
        }
    }
    return out;
}

// A set date or date-time field; nullopt when it cannot be read (a date
// beyond a day's offset, say).
std::optional<UtcDateTime> read_date_time(OGRFeatureH f, int i, OGRFieldType type) {
    int y = 0, m = 0, d = 0, h = 0, mi = 0, tz = 0;
    float s = 0;
    if (OGR_F_GetFieldAsDateTimeEx(f, i, &y, &m, &d, &h, &mi, &s, &tz) == 0) return std::nullopt;
    if (!valid_date(y, static_cast<unsigned>(m), static_cast<unsigned>(d))) return std::nullopt;
    if (type == OFTDate) return from_seconds(to_seconds(y, m, d, 0, 0, 0), 0);
    // 0 (no zone) and 1 (local time) are read as UTC, as is 100.
    const std::int64_t offset_minutes = tz <= 1 ? 0 : static_cast<std::int64_t>(tz - 100) * 15;
    if (offset_minutes <= -24 * 60 || offset_minutes >= 24 * 60) return std::nullopt;
    const double whole = std::floor(s);
    if (!std::isfinite(s) || whole < 0 || whole > 60) return std::nullopt;
    const auto nanos = static_cast<std::uint32_t>(std::lround((s - whole) * 1e3)) * 1000000U;
    const std::int64_t secs = to_seconds(y, m, d, h, mi, static_cast<std::int64_t>(whole)) - offset_minutes * 60;
    return from_seconds(secs, std::min<std::uint32_t>(nanos, 999000000U));
}

bool integer_field(OGRFieldType t) { return t == OFTInteger || t == OFTInteger64; }

// The push of a field of `field` type into a column of `column` type that
// needs neither a request nor a refusal: numbers into number columns, texts
// into text columns, dates into timestamp columns; the rest goes through
// column_value.
CellPush cell_push(OGRFieldType field, tev_geometry::PropertyType column) {
    using PT = tev_geometry::PropertyType;
    const bool number = integer_field(field) || field == OFTReal;
    switch (column) {
    case PT::Integer: return number ? CellPush::Integer : CellPush::Value;
    case PT::Float64: return number ? CellPush::Float64 : CellPush::Value;
    case PT::Float32: return number ? CellPush::Float32 : CellPush::Value;
    case PT::String: return field == OFTString ? CellPush::String : CellPush::Value;
    case PT::Timestamp: return field == OFTDate || field == OFTDateTime ? CellPush::Timestamp : CellPush::Value;
    default: return CellPush::Value;
    }
}

// Field i into its cell as `push` says, with the values read_field and
// column_value give together.
void read_cell(OGRFeatureH f, int i, OGRFieldType type, CellPush push, PointCell& cell, bool latin1) {
    cell.present = OGR_F_IsFieldSetAndNotNull(f, i) != 0;
    if (!cell.present) return;
    switch (push) {
    case CellPush::Integer:
        if (integer_field(type)) {
            cell.integer = static_cast<std::int64_t>(OGR_F_GetFieldAsInteger64(f, i));
        } else {
            const auto v = real_to_integer(OGR_F_GetFieldAsDouble(f, i));
            cell.present = v.has_value();
            cell.integer = v.value_or(0);
        }
        return;
    case CellPush::Float64:
        cell.real = integer_field(type) ? static_cast<double>(static_cast<std::int64_t>(OGR_F_GetFieldAsInteger64(f, i)))
                                        : OGR_F_GetFieldAsDouble(f, i);
        return;
    case CellPush::Float32:
        cell.single = integer_field(type) ? static_cast<float>(static_cast<std::int64_t>(OGR_F_GetFieldAsInteger64(f, i)))
                                          : static_cast<float>(OGR_F_GetFieldAsDouble(f, i));
        return;
    case CellPush::String: {
        const char* s = OGR_F_GetFieldAsString(f, i);
        cell.present = s != nullptr;
        if (s == nullptr) return;
        const std::string_view text(s);
        if (tev_helper::valid_utf8(text)) {
            cell.text.assign(text);
        } else {
            cell.text = dbf_text(text, latin1);
        }
        return;
    }
    case CellPush::Timestamp: {
        const auto t = read_date_time(f, i, type);
        cell.present = t.has_value();
        if (t) cell.time = *t;
        return;
    }
    case CellPush::Value: break;
    }
}

// One field as the walk reads it: nullopt when it cannot be read at all
// (wide texts, binary, time of day, a date beyond a day's offset); an
// inner empty value for a null or unset field.
std::optional<std::optional<ObjectAttributeValue>> read_field(OGRFeatureH f, int i, OGRFieldType type, bool latin1) {
    switch (type) {
    case OFTWideString:
    case OFTWideStringList:
    case OFTBinary:
    case OFTTime: return std::nullopt;
    default: break;
    }
    if (OGR_F_IsFieldSetAndNotNull(f, i) == 0) return std::optional<ObjectAttributeValue>{};
    switch (type) {
    case OFTInteger:
    case OFTInteger64: return ObjectAttributeValue{static_cast<std::int64_t>(OGR_F_GetFieldAsInteger64(f, i))};
    case OFTReal: return ObjectAttributeValue{OGR_F_GetFieldAsDouble(f, i)};
    case OFTString: {
        const char* s = OGR_F_GetFieldAsString(f, i);
        if (s == nullptr) return std::optional<ObjectAttributeValue>{};
        return ObjectAttributeValue{dbf_text(s, latin1)};
    }
    case OFTIntegerList: {
        int n = 0;
        const int* v = OGR_F_GetFieldAsIntegerList(f, i, &n);
        return ObjectAttributeValue{join_list(v, n)};
    }
    case OFTInteger64List: {
        int n = 0;
        const GIntBig* v = OGR_F_GetFieldAsInteger64List(f, i, &n);
        return ObjectAttributeValue{join_list(v, n)};
    }
    case OFTRealList: {
        int n = 0;
        const double* v = OGR_F_GetFieldAsDoubleList(f, i, &n);
        return ObjectAttributeValue{join_list(v, n)};
    }
    case OFTStringList: {
        std::string out;
        char** v = OGR_F_GetFieldAsStringList(f, i);
        for (int k = 0; v != nullptr && v[k] != nullptr; ++k) {
            if (k > 0) out += ',';
            out += dbf_text(v[k], latin1);
        }
        return ObjectAttributeValue{std::move(out)};
    }
    case OFTDate:
    case OFTDateTime: {
        auto t = read_date_time(f, i, type);
        if (!t) return std::nullopt;
        return ObjectAttributeValue{*t};
    }
    default: return std::nullopt;
    }
}

} // namespace

// What the walks need of a layer's fields, taken once from the layer's
// definition, which all its features share: a walk per feature then reads
// values only, not names, types and keys again. (Outside the anonymous
// namespace: the open file's state keeps one.)
struct LayerFieldTable {
    std::vector<OGRFieldType> types;
    std::vector<std::string> names;
    std::vector<FieldKind> kinds;
    // The attribute key of each name; 'colorval' has its own conversion.
    std::vector<ObjectAttributeKey> keys;
    std::vector<char> colorval;
    // Texts not in UTF-8 are ISO-8859-1 (a DBF without code page).
    bool latin1 = false;

    [[nodiscard]] int size() const { return static_cast<int>(types.size()); }
};

namespace {

LayerFieldTable layer_field_table(OGRLayerH layer) {
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
    LayerFieldTable t;
    t.latin1 = undeclared_code_page(layer);
    const int n = std::max(0, OGR_FD_GetFieldCount(defn));
    for (int i = 0; i < n; ++i) {
        OGRFieldDefnH fd = OGR_FD_GetFieldDefn(defn, i);
        // An unreadable definition: a type no walk reads.
        t.types.push_back(fd != nullptr ? OGR_Fld_GetType(fd) : OFTBinary);
        t.names.push_back(fd != nullptr ? dbf_text(OGR_Fld_GetNameRef(fd), t.latin1) : std::string());
        t.kinds.push_back(fd != nullptr ? kind_of(fd) : FieldKind::Unknown);
        t.keys.push_back(ObjectAttributeKey::from_stored_name(t.names.back()));
        t.colorval.push_back(t.names.back() == "colorval" ? 1 : 0);
    }
    return t;
}

// Readable fields of one feature of the table's layer, in field order:
// each(index, value).
template <typename F>
void walk_table(OGRFeatureH f, const LayerFieldTable& t, F&& each) {
    const int n = std::min(OGR_F_GetFieldCount(f), t.size());
    for (int i = 0; i < n; ++i) {
        auto value = read_field(f, i, t.types[static_cast<std::size_t>(i)], t.latin1);
        if (!value) continue;
        each(i, std::move(*value));
    }
}

// `marks`: room for the entries a reader adds after the fields (a sub-
// feature kind, a polygon's shape type). A collection keeps one list per
// feature, so none should be left at twice its size by a last push.
Result<AttributeList> table_attributes(OGRFeatureH f, const LayerFieldTable& t, FieldFailures failures,
                                       std::size_t marks) {
    AttributeList out;
    out.reserve(static_cast<std::size_t>(std::max(0, OGR_F_GetFieldCount(f))) + marks);
    std::optional<tev_helper::Error> error;
    walk_table(f, t, [&](int i, std::optional<ObjectAttributeValue> value) {
        if (error) return;
        const auto k = static_cast<std::size_t>(i);
        TEV_DEBUG(kAccessTarget, "From gdal", tev_helper::log::field("n", t.names[k]));
        if (t.colorval[k] == 0) {
            out.emplace_back(t.keys[k], value ? std::move(*value) : ObjectAttributeValue{});
            return;
        }
        auto entry = attribute_from_gdal(t.names[k], std::move(value));
        if (entry) {
            out.push_back(std::move(*entry));
        } else if (failures == FieldFailures::Fail) {
            error = std::move(entry.error());
        }
    });
    if (error) return std::unexpected(std::move(*error));
    return out;
}

// ---- Geometry ----

ReaderGeometryKind kind_of_code(unsigned code) {
    // ISO codes: 1000 Z, 2000 M, 3000 ZM; 0x80000000 the old 2.5-D flag.
    const unsigned flat = (code & 0x7FFFFFFFU) % 1000U;
    switch (flat) {
    case 1:
    case 4: return ReaderGeometryKind::PointSet;
    // Lines, polygons, and their curved forms, read linearised.
    case 2:
    case 3:
    case 5:
    case 6:
    case 8:
    case 9:
    case 10:
    case 11:
    // A MultiSurface or Surface is polygons (curved or not), read as rings.
    case 12:
    case 14: return ReaderGeometryKind::MultiLine;
    case 15:
    case 16:
    case 17: return ReaderGeometryKind::Tin;
    default: return ReaderGeometryKind::Undefined;
    }
}

std::optional<ReaderGeometryKind> class_of(OGRFeatureDefnH layer_defn, OGRFeatureH f) {
    if (OGR_FD_GetGeomFieldCount(layer_defn) == 0) return std::nullopt;
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    if (g == nullptr) return ReaderGeometryKind::Undefined;
    return kind_of_code(static_cast<unsigned>(OGR_G_GetGeometryType(g)));
}

// The geometry's point lists into `out` (its lists keep their room; `raw`
// is the flattening's scratch).
void point_lists_into(OGRFeatureH f, bool& polygon, std::vector<std::vector<tev_geometry::gdal_based::GdalPoint>>& raw,
                      std::vector<std::vector<Point>>& out) {
    polygon = false;
    raw.clear();
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    if (g != nullptr) polygon = tev_geometry::gdal_based::geometry_points(g, raw);
    // Lists beyond this feature's count are dropped, so a feature of many
    // rings leaves no room behind for every later one.
    out.resize(raw.size());
    for (std::size_t k = 0; k < raw.size(); ++k) {
        auto& pts = out[k];
        pts.clear();
        pts.reserve(raw[k].size());
        for (const auto& p : raw[k]) pts.push_back(Point{p[0], p[1], p[2]});
    }
}

// Every GDAL call of the readers is made inside a LibraryCall: GDAL's C++
// allocations are charged as its mallocs are and never refused inside its
// frames (a refusal thrown through them leaves the driver's state half
// made: an open still in progress, a geometry "unable to read"). What
// reading a record took is held to the budget once GDAL hands it out,
// before it is used.
using GdalCalls = tev_helper::LibraryCall;

// A driver that met a refusal inside the library (SQLite's row, a geometry
// object of GDAL's) ends the layer or reports the record unreadable: the
// refusal is the cause.
Result<void> within_budget() {
    if (auto refusal = tev_helper::take_allocation_refusal()) return std::unexpected(std::move(*refusal));
    return tev_helper::check_read_memory();
}

struct FeatureHandle {
    OGRFeatureH f = nullptr;
    explicit FeatureHandle(OGRFeatureH h) : f(h) {}
    FeatureHandle(const FeatureHandle&) = delete;
    FeatureHandle& operator=(const FeatureHandle&) = delete;
    ~FeatureHandle() {
        if (f != nullptr) OGR_F_Destroy(f);
    }
};

// A record during whose reading GDAL reported a failure is damaged: GDAL
// hands it out without its geometry, or with a part of it, and nothing but
// its message tells. The capture is cleared before each record.
// GDAL answers an allocation it could not make with a text of its own; one
// the read's budget refused is answered with the budget text.
tev_helper::Error damaged_record(const gh::ErrorCapture& errors, std::int64_t fid, std::string_view file_name) {
    if (auto refusal = tev_helper::take_allocation_refusal()) return std::move(*refusal);
    return tev_helper::Error(errors.last_message()).context(fmt::format("while reading feature {} of {}", fid, file_name));
}

struct SrsHandle {
    OGRSpatialReferenceH s = nullptr;
    SrsHandle() = default;
    explicit SrsHandle(OGRSpatialReferenceH h) : s(h) {}
    SrsHandle(SrsHandle&& o) noexcept : s(std::exchange(o.s, nullptr)) {}
    SrsHandle& operator=(SrsHandle&& o) noexcept {
        std::swap(s, o.s);
        return *this;
    }
    ~SrsHandle() {
        if (s != nullptr) OSRRelease(s);
    }
};

// A coordinate system's identification and export look it up in the
// database of coordinate systems, whose pages and objects the library
// keeps for every later lookup: the program's caches, charged to no read
// (the system's own objects are small).
using SrsLookup = tev_helper::MemoryAccountPause;

// The layer's and the dataset's coordinate systems, read (and looked up)
// on first use.
OGRSpatialReferenceH layer_srs(OGRLayerH layer) {
    const SrsLookup lookup;
    return OGR_L_GetSpatialRef(layer);
}
OGRSpatialReferenceH dataset_srs(GDALDatasetH ds) {
    const SrsLookup lookup;
    return GDALGetSpatialRef(ds);
}

// A clone that identifies as an EPSG reference, or none.
SrsHandle identified_clone(OGRSpatialReferenceH ref) {
    const SrsLookup lookup;
    if (ref == nullptr) return {};
    SrsHandle clone(OSRClone(ref));
    if (clone.s == nullptr) return {};
    if (OSRAutoIdentifyEPSG(clone.s) != OGRERR_NONE) return {};
    return clone;
}

Result<HeaderSrs> epsg_of(OGRSpatialReferenceH ref) {
    const SrsLookup lookup;
    gh::ErrorCapture errors;
    char* proj = nullptr;
    if (OSRExportToProj4(ref, &proj) != OGRERR_NONE || proj == nullptr) {
        if (proj != nullptr) CPLFree(proj);
        return failf("GDAL method 'OSRExportToProj4' failed. Error msg: '{}'", errors.last_message());
    }
    HeaderSrs out;
    out.proj = text_of(proj);
    CPLFree(proj);
    const char* auth = OSRGetAuthorityName(ref, nullptr);
    const char* code = OSRGetAuthorityCode(ref, nullptr);
    if (auth != nullptr && code != nullptr && std::string_view(auth) == "EPSG") {
        std::int32_t v = 0;
        const std::string_view c(code);
        auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), v);
        if (ec == std::errc() && end == c.data() + c.size()) {
            if (v == 0) return failf("Zero value for EPSG code is not valid. (Proj: {})", *out.proj);
            if (v > 0) out.epsg = static_cast<std::uint32_t>(v);
        }
    }
    return out;
}

std::uint8_t attribute_kind_byte(FieldKind kind) {
    switch (kind) {
    case FieldKind::Integer: return static_cast<std::uint8_t>(ReaderAttributeKind::Integer);
    case FieldKind::Real: return static_cast<std::uint8_t>(ReaderAttributeKind::Float);
    case FieldKind::Text:
    case FieldKind::Color: return static_cast<std::uint8_t>(ReaderAttributeKind::String);
    case FieldKind::DateTime: return static_cast<std::uint8_t>(ReaderAttributeKind::TimeStamp);
    case FieldKind::Boolean: return static_cast<std::uint8_t>(ReaderAttributeKind::Bool);
    case FieldKind::Unknown: break;
    }
    return static_cast<std::uint8_t>(ReaderAttributeKind::NotSet);
}

// The listing's attributes of one feature (colorval among them), and in
// `name` the text of the first readable field the table marks as a name
// column (nullopt: none such, or not a text).
Result<std::vector<ReaderAttribute>> header_attributes(OGRFeatureH f, const LayerFieldTable& t,
                                                       const std::vector<char>& name_columns,
                                                       const std::optional<std::string>& timestamp_column,
                                                       std::optional<std::string>& name) {
    std::vector<ReaderAttribute> out;
    out.reserve(static_cast<std::size_t>(std::max(0, OGR_F_GetFieldCount(f))));
    std::optional<tev_helper::Error> error;
    bool named = false;
    walk_table(f, t, [&](int i, std::optional<ObjectAttributeValue> value) {
        const auto k = static_cast<std::size_t>(i);
        if (!named && name_columns[k] != 0) {
            named = true;
            if (const auto* text = value ? std::get_if<std::string>(&*value) : nullptr) name = *text;
        }
        if (error) return;
        const std::string& field = t.names[k];
        ObjectAttributeValue v;
        if (t.colorval[k] == 0) {
            if (value) v = std::move(*value);
        } else {
            auto entry = attribute_from_gdal(field, std::move(value));
            if (!entry) {
                error = std::move(entry.error());
                return;
            }
            v = std::move(entry->second);
        }
        if (const auto* text = std::get_if<std::string>(&v);
            text != nullptr && timestamp_column && *timestamp_column == field) {
            auto stamp = parse_with_format(kDefaultTimestampFormat, *text);
            if (!stamp) {
                error = tev_helper::Error(fmt::format(
                    "error while parsing timestamp: \"{}\" does not match \"{}\"", *text, kDefaultTimestampFormat));
                return;
            }
            out.push_back(ReaderAttribute{field, *stamp, static_cast<std::uint8_t>(ReaderAttributeKind::TimeStamp)});
            return;
        }
        out.push_back(ReaderAttribute{field, std::move(v), attribute_kind_byte(t.kinds[k])});
    });
    if (error) return std::unexpected(std::move(*error));
    return out;
}

bool fits(ReaderGeometryKind wanted, ReaderGeometryKind found) {
    using K = ReaderGeometryKind;
    if (wanted == K::Undefined || wanted == found) return true;
    const auto lineish = [](K k) { return k == K::MultiLine || k == K::Profile; };
    return lineish(wanted) && lineish(found);
}

constexpr std::string_view kCommonTarget = "tev_parsers::gdal_based::common";

std::string written_layer_name(std::string name);

// The text of the first readable field the table marks as a name column
// (nullopt: none such, or not a text).
std::optional<std::string> name_text(OGRFeatureH f, const LayerFieldTable& table, const std::vector<char>& name_columns) {
    std::optional<std::string> text;
    bool named = false;
    walk_table(f, table, [&](int i, std::optional<ObjectAttributeValue> value) {
        if (named || name_columns[static_cast<std::size_t>(i)] == 0) return;
        named = true;
        if (auto* t = value ? std::get_if<std::string>(&*value) : nullptr) text = std::move(*t);
    });
    return text;
}

// The names a file gives its features, the listing and the read alike, so
// that a listed name reads the feature it was listed for: every feature
// takes its name, whatever kind a listing asks for. In a file of several
// layers a name reaches one feature of the file: a numbered name carries
// its layer, a name an earlier layer gave is prefixed with the layer's.
// A layer's own texts are `held` (layer_texts): a numbered or made name
// never takes one of them, so a listed name never reaches a record other
// than the one it was listed for.
class FeatureNames {
public:
    FeatureNames(std::string stem, bool several_layers) : stem_(std::move(stem)), several_(several_layers) {}

    void begin_layer(std::string layer, std::unordered_set<std::string> held) {
        layer_ = std::move(layer);
        earlier_.insert(in_layer_.given().begin(), in_layer_.given().end());
        in_layer_ = NameRegister(std::move(held));
    }

    std::string name(const std::optional<std::string>& text, std::uint64_t number) {
        if (text) {
            if (several_ && earlier_.contains(*text)) return in_layer_.unique(layer_ + "_" + *text, false, &earlier_);
            return in_layer_.unique(*text, true, &earlier_);
        }
        // "<prefix>_shape_<number>", without a format call per feature
        // and at its exact size (a million names keep no spare room).
        std::string candidate;
        const std::string digits = std::to_string(number);
        candidate.reserve(stem_.size() + (several_ ? layer_.size() + 1 : 0) + 7 + digits.size());
        candidate.append(stem_);
        if (several_) candidate.append("_").append(layer_);
        candidate.append("_shape_").append(digits);
        return in_layer_.unique(candidate, false, &earlier_);
    }

private:
    std::string stem_;
    bool several_;
    std::string layer_;
    NameRegister in_layer_;
    std::unordered_set<std::string> earlier_;  // names of the layers before
};

// The texts a layer's records carry in their name column, read in a pass
// of their own over the fields (geometries left unread where the driver
// can).
Result<std::unordered_set<std::string>> layer_texts(OGRLayerH layer, const LayerFieldTable& table,
                                                    const std::vector<char>& name_columns) {
    std::unordered_set<std::string> out;
    if (std::find(name_columns.begin(), name_columns.end(), 1) == name_columns.end()) return out;
    const char* ignored[] = {"OGR_GEOMETRY", nullptr};
    (void)OGR_L_SetIgnoredFields(layer, ignored);
    OGR_L_ResetReading(layer);
    for (;;) {
        FeatureHandle f(OGR_L_GetNextFeature(layer));
        if (auto held = within_budget(); !held) return std::unexpected(std::move(held).error());
        if (f.f == nullptr) break;
        if (auto t = name_text(f.f, table, name_columns)) out.insert(std::move(*t));
    }
    (void)OGR_L_SetIgnoredFields(layer, nullptr);
    OGR_L_ResetReading(layer);
    return out;
}

Result<std::vector<ModelHeader>> list_layer_features(OGRLayerH layer, const HeaderSettings& settings,
                                                     FeatureNames& names, OGRSpatialReferenceH fallback,
                                                     std::string_view file_name) {
    SrsHandle own = identified_clone(layer_srs(layer));
    OGRSpatialReferenceH ref = own.s != nullptr ? own.s : fallback;
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
    const LayerFieldTable table = layer_field_table(layer);
    std::vector<char> name_columns;
    for (const auto& field : table.names) name_columns.push_back(is_name_column(field, settings.name_column) ? 1 : 0);
    auto texts = layer_texts(layer, table, name_columns);
    if (!texts) return std::unexpected(std::move(texts).error());
    names.begin_layer(written_layer_name(text_of(OGR_L_GetName(layer))), std::move(*texts));
    // The colour column is the first field of exactly that name: GDAL's
    // own look-up ignores case, and would take "Farbe" for "FARBE".
    int color_index = -1;
    if (settings.color_column) {
        for (int i = 0; i < table.size(); ++i) {
            if (table.names[static_cast<std::size_t>(i)] == *settings.color_column) {
                color_index = i;
                break;
            }
        }
    }
    std::vector<ModelHeader> out;
    std::optional<HeaderSrs> srs;
    if (ref != nullptr) {
        auto s = epsg_of(ref);
        if (!s) return std::unexpected(std::move(s.error()));
        srs = std::move(*s);
    }
    OGR_L_ResetReading(layer);
    struct Reset {
        OGRLayerH l;
        ~Reset() { OGR_L_ResetReading(l); }
    } reset{layer};
    std::uint64_t number = 0;
    std::optional<std::string> name;
    // Records GDAL could not read: left out of the listing, named once.
    std::vector<std::int64_t> damaged;
    std::string first_damage;
    gh::ErrorCapture errors;
    for (;; ++number) {
        errors.clear();
        FeatureHandle f(OGR_L_GetNextFeature(layer));
        if (auto held = within_budget(); !held) return std::unexpected(std::move(held).error());
        if (f.f == nullptr) break;
        auto cls = class_of(defn, f.f);
        if (errors.failed()) {
            // A record GDAL could not make because the budget refused it
            // is no damage of the file: the listing is refused.
            if (auto refusal = tev_helper::take_allocation_refusal()) return std::unexpected(std::move(*refusal));
            TEV_DEBUG(kAccessTarget, fmt::format("Layer {}: {}", number, errors.last_message()));
            if (damaged.empty()) first_damage = errors.last_message();
            damaged.push_back(OGR_F_GetFID(f.f));
            // Named all the same, as the read names every record.
            names.name(name_text(f.f, table, name_columns), number);
            continue;
        }
        TEV_DEBUG(kAccessTarget, fmt::format("Layer {}: {}", number, cls ? kind_name(*cls) : "Failed to get geometry"));
        if (!cls || *cls == ReaderGeometryKind::Undefined || !fits(settings.feature_type, *cls)) {
            // Not listed, but named: the read of a name counts every feature.
            names.name(name_text(f.f, table, name_columns), number);
            continue;
        }
        ModelHeader h;
        name.reset();
        auto attrs = header_attributes(f.f, table, name_columns, settings.timestamp_column, name);
        if (!attrs) return std::unexpected(std::move(attrs.error()));
        h.name = names.name(name, number);
        for (std::size_t k = 0; k < attrs->size(); ++k) {
            if ((*attrs)[k].name != "colorval") continue;
            if (const auto* c = std::get_if<tev_geometry::Color>(&(*attrs)[k].value)) h.color = *c;
            (*attrs)[k] = std::move(attrs->back());
            attrs->pop_back();
            break;
        }
        h.attributes = std::move(*attrs);
        h.srs = srs;
        if (color_index >= 0 && color_index < table.size()) {
            auto v = read_field(f.f, color_index, table.types[static_cast<std::size_t>(color_index)], table.latin1);
            if (v && *v) {
                if (const auto* t = std::get_if<std::string>(&**v)) {
                    if (t->size() == 7 && (*t)[0] == '#') {
                        auto c = utils::parse_hex_colour(t->substr(1));
                        if (!c) return std::unexpected(std::move(c.error()));
                        h.color = tev_geometry::Color{1.0F, c->r, c->g, c->b};
                    } else {
                        h.color.reset();
                    }
                }
            }
        }
        h.geometry_kind = settings.feature_type == ReaderGeometryKind::Profile && *cls == ReaderGeometryKind::MultiLine
                              ? ReaderGeometryKind::Profile
                              : *cls;
        out.push_back(std::move(h));
    }
    if (!damaged.empty()) {
        TEV_WARN(kCommonTarget, fmt::format("{}: records {} could not be read and are not listed: {}", file_name,
                                            fmt::join(damaged, ", "), first_damage));
    }
    return out;
}

Result<std::vector<ModelHeader>> list_features_in_layer(OGRLayerH layer, const HeaderSettings& settings,
                                                        FeatureNames& names, OGRSpatialReferenceH fallback,
                                                        std::string_view file_name) {
    const auto span = TEV_INFO_SPAN(kCommonTarget, "list_features_in_layer");
    const auto entered = span.enter();
    auto listed = list_layer_features(layer, settings, names, fallback, file_name);
    if (!listed) TEV_ERROR(kCommonTarget, "list_features_in_layer failed", tev_helper::log::field("error", listed.error().full()));
    return listed;
}

std::string display_name(ParserPropertyType t) {
    switch (t) {
    case ParserPropertyType::Int64: return "Integer";
    case ParserPropertyType::Float64: return "Float (64-bit)";
    case ParserPropertyType::Float32: return "Float (32-bit)";
    case ParserPropertyType::Bool: return "Boolean";
    case ParserPropertyType::String: return "String";
    case ParserPropertyType::Timestamp: return "Timestamp";
    default: return std::string(name(t));
    }
}

bool refused_name(std::string_view name) { return name.starts_with("/vsi") || name.find("://") != std::string_view::npos; }

} // namespace

// ---- Names ----

bool is_name_column(std::string_view field, const std::optional<std::string>& name_column) {
    const std::string l = lower(field);
    if (name_column) return lower(*name_column) == l;
    return l.starts_with("name") || (l.starts_with("feature") && l.find("name") != std::string::npos);
}

std::string NameRegister::unique(const std::string& value, bool own,
                                 const std::unordered_set<std::string>* elsewhere) {
    auto taken = [&](const std::string& n) {
        return given_.contains(n) || (elsewhere != nullptr && elsewhere->contains(n));
    };
    if (!taken(value) && (own || !held_.contains(value))) {
        given_.insert(value);
        return value;
    }
    std::uint64_t& k = next_[value];
    std::string candidate;
    do {
        candidate = fmt::format("{}_{}", value, ++k);
    } while (taken(candidate) || held_.contains(candidate));
    given_.insert(candidate);
    return candidate;
}

std::string file_stem(std::string_view file_name) {
    const fs::path p{std::string(file_name)};
    const fs::path last = p.filename();
    const std::string name = last.string();
    if (name.empty() || name == "..") return {};
    if (name == ".") return tev_helper::utf8_lossy(name);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return tev_helper::utf8_lossy(name);
    return tev_helper::utf8_lossy(name.substr(0, dot));
}

// ---- Values ----

// ---- The open file ----

struct VectorFile::State {
    gh::Dataset dataset;
    std::string file_name;
    std::string stem;
    VectorDrivers drivers = VectorDrivers::Shapefile;
    OGRLayerH point_layer = nullptr;
    std::vector<OGRFieldType> point_field_types;
    bool point_latin1 = false;
    // Each field's push into its column, once the columns are known.
    std::vector<CellPush> point_pushes;
    // Layer 0's fields, for the collection's features.
    std::optional<LayerFieldTable> fields0;
    // The collection's fetches walk layer 0 in order while the wanted ids
    // come in that order; once one is not found ahead, by id.
    bool fetch_by_id = false;
    // The flattening's lists, kept between features for their room.
    std::vector<std::vector<tev_geometry::gdal_based::GdalPoint>> raw_lists;

    // One record of the merged reader into `r` (`n` fields; the layer has
    // a geometry field or not).
    void read_point(OGRFeatureDefnH defn, bool geometry_field, int n, OGRFeatureH f, PointRecord& r);

    [[nodiscard]] GDALDatasetH ds() const { return static_cast<GDALDatasetH>(dataset.get()); }
    Result<OGRLayerH> layer0() const {
        OGRLayerH l = GDALDatasetGetLayer(ds(), 0);
        if (l == nullptr) return fail("Empty GDAL dataset.");
        return l;
    }
};

VectorFile::VectorFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
VectorFile::VectorFile(VectorFile&&) noexcept = default;
VectorFile& VectorFile::operator=(VectorFile&&) noexcept = default;
VectorFile::~VectorFile() = default;

const std::string& VectorFile::file_name() const { return state_->file_name; }
int VectorFile::layer_count() const {
    const GdalCalls gdal;
    return GDALDatasetGetLayerCount(state_->ds());
}

Result<VectorFile> VectorFile::open(const fs::path& input_dir, std::string_view file_name, VectorDrivers drivers) {
    const GdalCalls gdal;
    if (refused_name(file_name)) {
        return parser_fail(parser_error::NonLocalPath{input_dir.string(), std::string(file_name)});
    }
    auto main = open_local_file(input_dir, file_name);
    if (!main) return std::unexpected(std::move(main.error()));
    const fs::path canonical = main->path();
    // A Shapefile's side files are opened by GDAL beside the main file:
    // each that exists must lie inside the folder too.
    if (drivers != VectorDrivers::GeoPackage) {
        const fs::path given{std::string(file_name)};
        static constexpr std::string_view kSides[] = {"shx", "dbf", "prj", "cpg", "qix", "sbn", "sbx", "SHX", "DBF",
                                                      "PRJ", "CPG", "QIX", "SBN", "SBX", "shp.xml"};
        for (auto side : kSides) {
            fs::path sibling = given;
            sibling.replace_extension(std::string(side));
            struct stat st{};
            const fs::path beside = canonical.parent_path() / sibling.filename();
            if (::lstat(beside.c_str(), &st) != 0) continue;
            auto opened = open_local_file(input_dir, sibling.string());
            if (!opened) return std::unexpected(std::move(opened.error()));
        }
    }
    if (drivers != VectorDrivers::GeoPackage && lower(canonical.extension().string()) == ".shp") {
        if (auto fits = check_shapefile_records(canonical, file_name); !fits) return std::unexpected(std::move(fits).error());
    }
    static constexpr const char* kShp[] = {"ESRI Shapefile"};
    static constexpr const char* kGpkg[] = {"GPKG"};
    static constexpr const char* kBoth[] = {"ESRI Shapefile", "GPKG"};
    std::span<const char* const> allowed = drivers == VectorDrivers::Shapefile    ? std::span<const char* const>(kShp)
                                           : drivers == VectorDrivers::GeoPackage ? std::span<const char* const>(kGpkg)
                                                                                  : std::span<const char* const>(kBoth);
    auto ds = gh::open_vector(canonical, allowed);
    if (!ds) return std::unexpected(std::move(ds.error()));
    if (auto held = within_budget(); !held) return std::unexpected(std::move(held).error());
    auto state = std::make_unique<State>();
    state->dataset = std::move(*ds);
    state->file_name = std::string(file_name);
    state->stem = file_stem(file_name);
    state->drivers = drivers;
    return VectorFile(std::move(state));
}

namespace {

// Our GeoPackage writer puts "tev_" before a layer name that GeoPackage or
// SQLite reserves (gpkg…, sqlite_…, rtree_…, in any case), and before one
// that carries that prefix before such a name itself ("tev_gpkg-a" is
// written "tev_tev_gpkg-a"): the name the layer was written under is the
// layer's name with one prefix read off.
std::string written_layer_name(std::string name) {
    constexpr std::string_view prefix = "tev_";
    const auto prefixed_when_written = [&](std::string_view n) {
        for (;;) {
            std::string folded(n.substr(0, 7));
            for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (folded.starts_with("gpkg") || folded.starts_with("sqlite_") || folded.starts_with("rtree_")) return true;
            if (!n.starts_with(prefix)) return false;
            n.remove_prefix(prefix.size());
        }
    };
    if (!name.starts_with(prefix) || !prefixed_when_written(std::string_view(name).substr(prefix.size()))) return name;
    return name.substr(prefix.size());
}

} // namespace

Result<std::string> VectorFile::first_layer_name() const {
    const GdalCalls gdal;
    auto l = state_->layer0();
    if (!l) return std::unexpected(std::move(l.error()));
    std::string name = text_of(OGR_L_GetName(*l));
    GDALDriverH driver = GDALGetDatasetDriver(state_->ds());
    if (driver != nullptr && std::string_view(GDALGetDriverShortName(driver)) == "GPKG") {
        return written_layer_name(std::move(name));
    }
    return name;
}

namespace {

// The feature into `r`, whose point lists keep their room from the last
// feature (`raw`: the flattening's scratch lists).
Result<void> make_record_into(OGRFeatureDefnH defn, OGRFeatureH f, const LayerFieldTable& table,
                              FieldFailures failures, FeatureRecord& r,
                              std::vector<std::vector<tev_geometry::gdal_based::GdalPoint>>& raw) {
    r.fid = OGR_F_GetFID(f);
    r.geometry_class = class_of(defn, f);
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    r.measured = g != nullptr && OGR_G_IsMeasured(g) != 0;
    point_lists_into(f, r.polygon, raw, r.lines);
    auto attrs = table_attributes(f, table, failures, r.polygon ? 2 : 1);
    if (!attrs) return std::unexpected(std::move(attrs.error()));
    r.attributes = std::move(*attrs);
    return {};
}

} // namespace

Result<FeatureRecord> VectorFile::find_feature(const std::optional<std::string>& model_name,
                                               const std::optional<std::string>& name_column, bool every_layer) {
    const GdalCalls gdal;
    gh::ErrorCapture errors;
    const int layers = every_layer ? layer_count() : 1;
    FeatureNames names(state_->stem, layers > 1);
    for (int li = 0; li < layers; ++li) {
        OGRLayerH layer = GDALDatasetGetLayer(state_->ds(), li);
        if (layer == nullptr) {
            if (every_layer) return std::unexpected(gh::null_pointer_error("GDALDatasetGetLayer", errors.last_message()));
            return fail("Empty GDAL dataset.");
        }
        OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
        const LayerFieldTable table = layer_field_table(layer);
        std::vector<char> name_columns;
        for (const auto& field : table.names) name_columns.push_back(is_name_column(field, name_column) ? 1 : 0);
        auto texts = layer_texts(layer, table, name_columns);
        if (!texts) return std::unexpected(std::move(texts).error());
        names.begin_layer(written_layer_name(text_of(OGR_L_GetName(layer))), std::move(*texts));
        OGR_L_ResetReading(layer);
        std::optional<Result<FeatureRecord>> found;
        for (std::uint64_t number = 0;; ++number) {
            errors.clear();
            FeatureHandle f(OGR_L_GetNextFeature(layer));
            if (auto held = within_budget(); !held) return std::unexpected(std::move(held).error());
            if (f.f == nullptr) break;
            bool match = !model_name.has_value();
            if (!match) match = names.name(name_text(f.f, table, name_columns), number) == *model_name;
            if (match) {
                FeatureRecord r;
                auto made = make_record_into(defn, f.f, table, FieldFailures::Skip, r, state_->raw_lists);
                if (auto held = within_budget(); !held) {
                    found = std::unexpected(std::move(held).error());
                } else if (errors.failed()) {
                    found = std::unexpected(damaged_record(errors, OGR_F_GetFID(f.f), state_->file_name));
                } else if (made) {
                    found = std::move(r);
                } else {
                    found = std::unexpected(std::move(made.error()));
                }
                break;
            }
        }
        OGR_L_ResetReading(layer);
        if (found) return std::move(*found);
    }
    if (every_layer) return failf("Desired GDAL feature not found in file ({}).", state_->file_name);
    return failf("Desired feature not found in Shapefile ({})", state_->file_name);
}

Result<std::vector<std::int64_t>> VectorFile::select_features(ReaderGeometryKind& kind) {
    using K = ReaderGeometryKind;
    const GdalCalls gdal;
    gh::ErrorCapture errors;
    auto layer = state_->layer0();
    if (!layer) return std::unexpected(std::move(layer.error()));
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(*layer);
    std::vector<std::int64_t> out;
    // The selection looks at geometries only: the pass leaves the fields
    // unread (where the driver can), and the fetch reads them.
    std::vector<const char*> ignored;
    for (int i = 0; i < OGR_FD_GetFieldCount(defn); ++i) {
        OGRFieldDefnH fd = OGR_FD_GetFieldDefn(defn, i);
        if (fd != nullptr) ignored.push_back(OGR_Fld_GetNameRef(fd));
    }
    ignored.push_back("OGR_STYLE");
    ignored.push_back(nullptr);
    struct Unignore {
        OGRLayerH l;
        ~Unignore() { OGR_L_SetIgnoredFields(l, nullptr); }
    } unignore{*layer};
    (void)OGR_L_SetIgnoredFields(*layer, ignored.data());
    OGR_L_ResetReading(*layer);
    for (;;) {
        errors.clear();
        FeatureHandle f(OGR_L_GetNextFeature(*layer));
        if (auto held = within_budget(); !held) {
            OGR_L_ResetReading(*layer);
            return std::unexpected(std::move(held).error());
        }
        if (f.f == nullptr) break;
        auto cls = class_of(defn, f.f);
        if (errors.failed()) {
            auto e = damaged_record(errors, OGR_F_GetFID(f.f), state_->file_name);
            OGR_L_ResetReading(*layer);
            return std::unexpected(std::move(e));
        }
        if (!cls) continue;
        bool selected = false;
        if (kind == K::Undefined) {
            kind = *cls;
            selected = true;
        } else if (*cls == K::MultiLine || *cls == K::Profile) {
            selected = kind == K::MultiLine || kind == K::Profile;
        } else if (*cls == K::Undefined) {
            selected = true;
        } else {
            selected = *cls == kind;
        }
        if (selected) out.push_back(OGR_F_GetFID(f.f));
    }
    OGR_L_ResetReading(*layer);
    return out;
}

Result<void> VectorFile::fetch_into(std::int64_t fid, FeatureRecord& record) {
    const GdalCalls gdal;
    gh::ErrorCapture errors;
    auto layer = state_->layer0();
    if (!layer) return std::unexpected(std::move(layer.error()));
    FeatureHandle f(nullptr);
    if (!state_->fetch_by_id) {
        // The selection left the reading at the start; its ids are in
        // reading order, so the wanted feature is at or after the cursor.
        for (;;) {
            errors.clear();
            FeatureHandle next(OGR_L_GetNextFeature(*layer));
            if (auto held = within_budget(); !held) return std::unexpected(std::move(held).error());
            if (next.f == nullptr) break;
            if (OGR_F_GetFID(next.f) == fid) {
                std::swap(f.f, next.f);
                break;
            }
        }
        if (f.f == nullptr) state_->fetch_by_id = true;
    }
    if (f.f == nullptr) {
        errors.clear();
        f.f = OGR_L_GetFeature(*layer, fid);
    }
    if (auto held = within_budget(); !held) return std::unexpected(std::move(held).error());
    if (f.f == nullptr) return failf("Feature {} of {} could not be read again", fid, state_->file_name);
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(*layer);
    if (!state_->fields0) state_->fields0 = layer_field_table(*layer);
    auto made = make_record_into(defn, f.f, *state_->fields0, FieldFailures::Fail, record, state_->raw_lists);
    if (auto held = within_budget(); !held) return std::unexpected(std::move(held).error());
    if (errors.failed()) {
        if (auto refusal = tev_helper::take_allocation_refusal()) return std::unexpected(std::move(*refusal));
        // The caller names the feature.
        return fail(errors.last_message());
    }
    return made;
}

Result<tev_geometry::PropertyList> VectorFile::point_columns(std::span<const CrossParseProperty> requests) {
    using PT = tev_geometry::PropertyType;
    const GdalCalls gdal;
    auto layer = state_->layer0();
    if (!layer) return std::unexpected(std::move(layer.error()));
    state_->point_layer = *layer;
    state_->point_latin1 = undeclared_code_page(*layer);
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(*layer);
    tev_geometry::PropertyList out;
    state_->point_field_types.clear();
    for (int i = 0; i < OGR_FD_GetFieldCount(defn); ++i) {
        OGRFieldDefnH fd = OGR_FD_GetFieldDefn(defn, i);
        const std::string name = dbf_text(OGR_Fld_GetNameRef(fd), state_->point_latin1);
        const FieldKind kind = kind_of(fd);
        state_->point_field_types.push_back(OGR_Fld_GetType(fd));
        const CrossParseProperty* request = nullptr;
        for (const auto& r : requests) {
            if (r.name_in_file == name) {
                request = &r;
                break;
            }
        }
        if (kind == FieldKind::Color) return fail("Color properties are not supported.");
        if (request == nullptr) {
            PT type = PT::Integer;
            switch (kind) {
            case FieldKind::Integer: type = PT::Integer; break;
            case FieldKind::Real: type = PT::Float64; break;
            case FieldKind::Text: type = PT::String; break;
            case FieldKind::Boolean: type = PT::Bool; break;
            case FieldKind::DateTime: type = PT::Timestamp; break;
            default: return fail("Could not determine property type (attribute value not set).");
            }
            out.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(type, name)));
            continue;
        }
        ParserPropertyType native = ParserPropertyType::Int64;
        switch (kind) {
        case FieldKind::Integer: native = ParserPropertyType::Int64; break;
        // A real field is Float64; a Float32 request takes it rounded.
        case FieldKind::Real:
            native = request->property_type == ParserPropertyType::Float32 ? ParserPropertyType::Float32
                                                                           : ParserPropertyType::Float64;
            break;
        case FieldKind::Text: native = ParserPropertyType::String; break;
        case FieldKind::Boolean: native = ParserPropertyType::Bool; break;
        case FieldKind::DateTime: native = ParserPropertyType::Timestamp; break;
        default: return fail("Unknown property kind");
        }
        auto column = new_parser_property(*request, name, native);
        // The request matched by name, so a refusal is of the types: told
        // in the words the attribute dialog shows them in.
        if (!column) {
            return parser_fail(parser_error::IncompatibleProperties{
                fmt::format("Trying to parse a native {} property as {}. This is not permitted.", display_name(native),
                            display_name(request->property_type))});
        }
        out.push_back(std::move(*column));
    }
    state_->point_pushes.clear();
    for (std::size_t k = 0; k < out.size() && k < state_->point_field_types.size(); ++k) {
        state_->point_pushes.push_back(cell_push(state_->point_field_types[k], out[k].type()));
    }
    return out;
}

namespace {

// Whether a field holds a value (not unset, not null), from the markers
// the library's own test reads: one call a field instead of two.
bool raw_present(const OGRField* raw) {
    const auto marked = [&](int m) { return raw->Set.nMarker1 == m && raw->Set.nMarker2 == m && raw->Set.nMarker3 == m; };
    return !marked(OGRUnsetMarker) && !marked(OGRNullMarker);
}

// What a record keeps of its room between runs: a slot that held a long
// text or a large multi-point gives it back, so a run's slots hold little.
constexpr std::size_t kKeptRoom = std::size_t{16} << 10;

std::size_t record_bytes(const PointRecord& r) {
    std::size_t n = r.members.capacity() * sizeof(Point);
    for (const auto& c : r.cells) n += c.text.capacity();
    for (const auto& v : r.values) {
        if (const auto* t = std::get_if<std::string>(&v)) n += t->capacity();
    }
    return n;
}

void give_back_room(PointRecord& r) {
    if (r.members.capacity() * sizeof(Point) > kKeptRoom) std::vector<Point>().swap(r.members);
    for (auto& c : r.cells) {
        if (c.text.capacity() > kKeptRoom) std::string().swap(c.text);
    }
    for (auto& v : r.values) {
        if (const auto* t = std::get_if<std::string>(&v); t != nullptr && t->capacity() > kKeptRoom) {
            v = ObjectAttributeValue{};
        }
    }
}

} // namespace

void VectorFile::State::read_point(OGRFeatureDefnH defn, bool geometry_field, int n, OGRFeatureH f, PointRecord& r) {
    // The feature's id and field values through the library's inline
    // accessors: no call a value.
    const OGRFeature& feature = *OGRFeature::FromHandle(f);
    r.fid = feature.GetFID();
    const OGRGeometry* geometry = feature.GetGeometryRef();
    OGRGeometryH g = OGRGeometry::ToHandle(const_cast<OGRGeometry*>(geometry));
    r.has_members = false;
    r.point_count = 0;
    r.measured = false;
    r.members.clear();
    if (!geometry_field) {
        r.geometry_class = std::nullopt;
    } else if (g == nullptr) {
        r.geometry_class = ReaderGeometryKind::Undefined;
    } else {
        const auto code = static_cast<unsigned>(geometry->getGeometryType());
        r.geometry_class = kind_of_code(code);
        // ISO codes: 1000 Z, 2000 M, 3000 ZM; 0x80000000 the old 2.5-D
        // flag (Z only). The type carries M exactly when the geometry is
        // measured.
        const unsigned iso = code & 0x7FFFFFFFU;
        const auto flat = static_cast<OGRwkbGeometryType>(iso % 1000U);
        // A point has no members: the member count's type tests are left out.
        r.has_members = flat != wkbPoint && OGR_G_GetGeometryCount(g) > 0;
        r.point_count = !r.has_members ? static_cast<std::size_t>(std::max(0, OGR_G_GetPointCount(g))) : 0;
        r.measured = iso / 1000U == 2 || iso / 1000U == 3;
        if (r.point_count == 1 && flat == wkbPoint) {
            const OGRPoint& p = *geometry->toPoint();
            r.point = Point{p.getX(), p.getY(), p.getZ()};
        } else if (r.point_count == 1) {
            OGR_G_GetPoint(g, 0, &r.point.x, &r.point.y, &r.point.z);
        }
        if (r.has_members && flat == wkbMultiPoint) {
            const int m = OGR_G_GetGeometryCount(g);
            for (int i = 0; i < m; ++i) {
                OGRGeometryH member = OGR_G_GetGeometryRef(g, i);
                if (member == nullptr || OGR_G_GetPointCount(member) != 1) {
                    r.members.clear();
                    break;
                }
                Point& p = r.members.emplace_back();
                OGR_G_GetPoint(member, 0, &p.x, &p.y, &p.z);
            }
        }
    }
    r.values.resize(static_cast<std::size_t>(std::max(0, n)));
    if (r.pushes != point_pushes) {
        r.pushes = point_pushes;
        r.cells.resize(point_pushes.size());
    }
    for (int i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const OGRFieldType type = k < point_field_types.size() ? point_field_types[k]
                                                               : OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, i));
        if (k < point_pushes.size() && point_pushes[k] != CellPush::Value) {
            PointCell& cell = r.cells[k];
            const CellPush push = point_pushes[k];
            // Numbers straight from the field's value, as the getters
            // answer them for these types.
            if ((push == CellPush::Float64 || push == CellPush::Float32 || push == CellPush::Integer) &&
                (integer_field(type) || type == OFTReal)) {
                const OGRField* raw = feature.GetRawFieldRef(i);
                cell.present = raw_present(raw);
                if (!cell.present) continue;
                if (type == OFTInteger || type == OFTInteger64) {
                    const std::int64_t v = type == OFTInteger ? std::int64_t{raw->Integer}
                                                              : static_cast<std::int64_t>(raw->Integer64);
                    if (push == CellPush::Integer) {
                        cell.integer = v;
                    } else if (push == CellPush::Float64) {
                        cell.real = static_cast<double>(v);
                    } else {
                        cell.single = static_cast<float>(v);
                    }
                } else if (push == CellPush::Integer) {
                    const auto v = real_to_integer(raw->Real);
                    cell.present = v.has_value();
                    cell.integer = v.value_or(0);
                } else if (push == CellPush::Float64) {
                    cell.real = raw->Real;
                } else {
                    cell.single = static_cast<float>(raw->Real);
                }
                continue;
            }
            read_cell(f, i, type, push, cell, point_latin1);
            continue;
        }
        auto v = read_field(f, i, type, point_latin1);
        auto& slot = r.values[k];
        if (v && *v) {
            slot = std::move(**v);
        } else {
            slot = ObjectAttributeValue{};
        }
    }
}

std::size_t VectorFile::point_bound() const {
    const GdalCalls gdal;
    const gh::ErrorCapture errors;
    OGRLayerH layer = state_->point_layer;
    GDALDriverH driver = GDALGetDatasetDriver(state_->ds());
    if (layer == nullptr || driver == nullptr || std::string_view(GDALGetDriverShortName(driver)) != "ESRI Shapefile") {
        return 0;
    }
    if (wkbFlatten(OGR_L_GetGeomType(layer)) != wkbPoint) return 0;
    const GIntBig records = OGR_L_GetFeatureCount(layer, FALSE);
    return records > 0 ? static_cast<std::size_t>(records) : 0;
}

void VectorFile::next_points_into(PointBatch& batch, std::size_t most) {
    batch.count = 0;
    batch.end = false;
    batch.failure.reset();
    if (batch.records.size() < most) batch.records.resize(most);
    const GdalCalls gdal;
    gh::ErrorCapture errors;
    OGRLayerH layer = state_->point_layer;
    if (layer == nullptr) {
        auto l = state_->layer0();
        if (!l) {
            batch.failure = std::move(l.error());
            return;
        }
        layer = state_->point_layer = *l;
        state_->point_latin1 = undeclared_code_page(layer);
        OGR_L_ResetReading(layer);
    }
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
    const bool geometry_field = OGR_FD_GetGeomFieldCount(defn) != 0;
    // Every feature of the layer has the layer's fields.
    const int n = OGR_FD_GetFieldCount(defn);
    std::size_t held = 0;
    while (batch.count < most && held < PointBatch::kPointBatchBytes) {
        // No failure is held here: the run stops at the first (warnings,
        // which a damaged record's text never takes, may stay).
        FeatureHandle f(OGR_L_GetNextFeature(layer));
        // A record's reading is held to the budget once its fields are
        // read too, below; the end of the layer may be a refusal in the
        // library.
        if (f.f == nullptr) {
            if (auto ok = within_budget(); !ok) {
                batch.failure = std::move(ok).error();
            } else {
                batch.end = true;
            }
            return;
        }
        PointRecord& r = batch.records[batch.count];
        give_back_room(r);
        state_->read_point(defn, geometry_field, n, f.f, r);
        if (auto ok = within_budget(); !ok) {
            batch.failure = std::move(ok).error();
            return;
        }
        if (errors.failed()) {
            batch.failure = damaged_record(errors, r.fid, state_->file_name);
            return;
        }
        held += record_bytes(r);
        ++batch.count;
    }
}

// ---- Header queries ----

namespace {

Result<std::vector<ModelHeader>> shapefile_listing(const fs::path& dir, std::string_view file_name,
                                                   const HeaderSettings& settings) {
    const GdalCalls gdal;
    auto file = VectorFile::open(dir, file_name, VectorDrivers::Shapefile);
    if (!file) return std::unexpected(std::move(file.error()));
    gh::ErrorCapture errors;
    GDALDatasetH ds = static_cast<GDALDatasetH>(file->dataset_handle());
    SrsHandle fallback = identified_clone(GDALGetGCPSpatialRef(ds));
    if (GDALDatasetGetLayerCount(ds) < 1) return std::vector<ModelHeader>{};
    OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
    if (layer == nullptr) return std::vector<ModelHeader>{};
    FeatureNames names(file_stem(file_name), false);
    return list_features_in_layer(layer, settings, names, fallback.s, file_name);
}

} // namespace

Result<std::vector<ModelHeader>> shapefile_headers(const fs::path& dir, std::string_view file_name,
                                                   const HeaderSettings& settings) {
    constexpr std::string_view target = "tev_parsers::gdal_based::shapefile";
    const auto span = TEV_INFO_SPAN(target, "parse_header", tev_helper::log::field("filename", std::string(file_name)));
    const auto entered = span.enter();
    auto listed = shapefile_listing(dir, file_name, settings);
    if (!listed) TEV_ERROR(target, "parse_header failed", tev_helper::log::field("error", listed.error().full()));
    return listed;
}

Result<std::vector<ModelHeader>> geopackage_headers(const fs::path& dir, std::string_view file_name,
                                                    const HeaderSettings& settings) {
    const GdalCalls gdal;
    auto file = VectorFile::open(dir, file_name, VectorDrivers::GeoPackage);
    if (!file) return std::unexpected(std::move(file.error()));
    gh::ErrorCapture errors;
    GDALDatasetH ds = static_cast<GDALDatasetH>(file->dataset_handle());
    SrsHandle fallback = identified_clone(dataset_srs(ds));
    std::vector<ModelHeader> out;
    FeatureNames names(file_stem(file_name), GDALDatasetGetLayerCount(ds) > 1);
    for (int i = 0; i < GDALDatasetGetLayerCount(ds); ++i) {
        OGRLayerH layer = GDALDatasetGetLayer(ds, i);
        if (layer == nullptr) break;
        auto listed = list_features_in_layer(layer, settings, names, fallback.s, file_name);
        if (!listed) return std::unexpected(std::move(listed.error()));
        for (auto& h : *listed) out.push_back(std::move(h));
    }
    return out;
}

namespace {

constexpr std::string_view kCollectionTarget = "tev_parsers::gdal_based::shapefile_collection";

Result<std::vector<ModelHeader>> collection_listing(const fs::path& dir, std::string_view file_name,
                                                    const HeaderSettings& settings) {
    using K = ReaderGeometryKind;
    const K t = settings.feature_type;
    if (t != K::PointSet && t != K::MultiLine && t != K::Profile) {
        TEV_DEBUG(kCollectionTarget, fmt::format("Unsupported geometry type: {}", kind_name(t)));
        return std::vector<ModelHeader>{};
    }
    const GdalCalls gdal;
    auto file = VectorFile::open(dir, file_name, VectorDrivers::Shapefile);
    if (!file) return std::unexpected(std::move(file.error()));
    gh::ErrorCapture errors;
    GDALDatasetH ds = static_cast<GDALDatasetH>(file->dataset_handle());
    OGRSpatialReferenceH dataset_ref = dataset_srs(ds);
    OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
    if (layer == nullptr) return std::vector<ModelHeader>{};
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
    bool matched = false;
    OGR_L_ResetReading(layer);
    for (;;) {
        errors.clear();
        FeatureHandle f(OGR_L_GetNextFeature(layer));
        if (auto held = within_budget(); !held) return std::unexpected(std::move(held).error());
        if (f.f == nullptr) break;
        // A damaged record classifies as nothing: the read of the
        // collection names it.
        const K cls = errors.failed() ? K::Undefined : class_of(defn, f.f).value_or(K::Undefined);
        const bool classified = !errors.failed() && class_of(defn, f.f).has_value();
        TEV_DEBUG(kCollectionTarget,
                  fmt::format("Layer geometry type: {}", classified        ? kind_name(cls)
                                                         : errors.failed() ? errors.last_message()
                                                                           : "Failed to get geometry"));
        if (!classified) continue;
        if (cls == t || (cls == K::MultiLine && t == K::Profile)) {
            matched = true;
            break;
        }
    }
    OGR_L_ResetReading(layer);
    if (!matched) return std::vector<ModelHeader>{};
    OGRSpatialReferenceH layer_ref = layer_srs(layer);
    SrsHandle ref(layer_ref != nullptr ? OSRClone(layer_ref) : (dataset_ref != nullptr ? OSRClone(dataset_ref) : nullptr));
    ModelHeader h;
    h.name = file_stem(file_name);
    h.geometry_kind = t;
    if (ref.s != nullptr && [&] {
            const SrsLookup lookup;
            return OSRAutoIdentifyEPSG(ref.s) == OGRERR_NONE;
        }()) {
        auto s = epsg_of(ref.s);
        if (!s) return std::unexpected(std::move(s.error()));
        h.srs = std::move(*s);
    }
    return std::vector<ModelHeader>{std::move(h)};
}

} // namespace

Result<std::vector<ModelHeader>> collection_headers(const fs::path& dir, std::string_view file_name,
                                                    const HeaderSettings& settings) {
    const auto span =
        TEV_INFO_SPAN(kCollectionTarget, "parse_header", tev_helper::log::field("filename", std::string(file_name)));
    const auto entered = span.enter();
    auto listed = collection_listing(dir, file_name, settings);
    if (!listed) TEV_ERROR(kCollectionTarget, "parse_header failed", tev_helper::log::field("error", listed.error().full()));
    return listed;
}

Result<std::vector<ModelHeader>> point_cloud_headers(const fs::path& dir, std::string_view file_name,
                                                     const HeaderSettings& settings) {
    if (settings.feature_type != ReaderGeometryKind::PointSet) {
        TEV_DEBUG("tev_parsers::gdal_based::merge_shapefile_parser",
                  fmt::format("Unknown file type: {}", kind_name(settings.feature_type)));
        return std::vector<ModelHeader>{};
    }
    const GdalCalls gdal;
    auto file = VectorFile::open(dir, file_name, VectorDrivers::ShapefileOrGeoPackage);
    if (!file) return std::unexpected(std::move(file.error()));
    {
        // Listed only when its read takes it: the first record with a
        // geometry is a single point or a multi-point of points (a file of
        // lines is no point cloud).
        PointBatch batch;
        for (;;) {
            file->next_points_into(batch, 1);
            if (batch.count == 0) {
                if (batch.failure) return std::unexpected(std::move(*batch.failure));
                return std::vector<ModelHeader>{};
            }
            const PointRecord& record = batch.records[0];
            if (!record.geometry_class) return std::vector<ModelHeader>{};
            const bool null_shape = *record.geometry_class == ReaderGeometryKind::Undefined && record.point_count == 0 &&
                                    !record.has_members;
            if (null_shape) continue;
            const bool points = record.point_count == 1 ? !record.has_members : !record.members.empty();
            if (*record.geometry_class != ReaderGeometryKind::PointSet || !points) {
                TEV_DEBUG("tev_parsers::gdal_based::merge_shapefile_parser",
                          fmt::format("{} holds {} features, not points", file_name, kind_name(*record.geometry_class)));
                return std::vector<ModelHeader>{};
            }
            break;
        }
    }
    gh::ErrorCapture errors;
    GDALDatasetH ds = static_cast<GDALDatasetH>(file->dataset_handle());
    ModelHeader h;
    h.name = file_stem(file_name);
    h.code = 0;
    h.geometry_kind = ReaderGeometryKind::PointSet;
    SrsHandle gcp = identified_clone(GDALGetGCPSpatialRef(ds));
    OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
    if (layer == nullptr) return std::unexpected(gh::null_pointer_error("GDALDatasetGetLayer", errors.last_message()));
    SrsHandle ref = gcp.s != nullptr ? std::move(gcp) : identified_clone(layer_srs(layer));
    if (ref.s != nullptr) {
        auto s = epsg_of(ref.s);
        if (!s) return std::unexpected(std::move(s.error()));
        h.srs = std::move(*s);
    }
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
    const bool latin1 = undeclared_code_page(layer);
    for (int i = 0; i < OGR_FD_GetFieldCount(defn); ++i) {
        OGRFieldDefnH fd = OGR_FD_GetFieldDefn(defn, i);
        ReaderPropertyType type{};
        switch (kind_of(fd)) {
        case FieldKind::Integer: type = ReaderPropertyType::Int64; break;
        // As the read gives a real field unasked: 8-byte floats lose nothing,
        // and a column made from this listing takes the read as it comes.
        case FieldKind::Real: type = ReaderPropertyType::Float64; break;
        case FieldKind::Text: type = ReaderPropertyType::String; break;
        case FieldKind::Boolean: type = ReaderPropertyType::Bool; break;
        case FieldKind::DateTime: type = ReaderPropertyType::Timestamp; break;
        default: continue;
        }
        h.properties.push_back(ReaderProperty{dbf_text(OGR_Fld_GetNameRef(fd), latin1), 0, type});
    }
    return std::vector<ModelHeader>{std::move(h)};
}

void* VectorFile::dataset_handle() const { return state_->dataset.get(); }

} // namespace tev_parsers::gdal_based
