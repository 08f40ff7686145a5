#pragma once

// Vector files through GDAL, as plain records: the confined open (one
// folder, the drivers a format allows), the field walk and its conversion
// into attributes, feature names, geometry classes, the flattening of a
// geometry into point lists, and the header listings. No GDAL type shows
// here; the readers (readers.hpp) only push what these calls hand over.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tev_geometry/attributes.hpp"
#include "tev_geometry/common/property.hpp"
#include "tev_geometry/common.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/header.hpp"
#include "tev_parsers/property_type.hpp"

namespace tev_parsers::gdal_based {

using tev_geometry::AttributeList;
using tev_geometry::ObjectAttributeValue;
using tev_geometry::Point;

// Which drivers a reader admits.
enum class VectorDrivers : std::uint8_t { Shapefile, GeoPackage, ShapefileOrGeoPackage };

// The kind of an attribute field, from its definition.
enum class FieldKind : std::uint8_t { Integer, Real, Text, Color, DateTime, Boolean, Unknown };

// ---- Names ----

// Lower-cased (full Unicode) equality with the configured column, or
// without one: begins with "name", or begins with "feature" and contains
// "name".
bool is_name_column(std::string_view field, const std::optional<std::string>& name_column);

// The names of one pass, each given once: a text a record carries keeps
// it where it first stands ("Well"); a repeat, and a name made for a
// record (`own` false), is numbered on ("Well_1", "Well_2") past every name
// `held` holds (the texts the file's records carry, so that a numbered name
// never takes a name the file gives another record) and every name given,
// here or in `elsewhere`.
class NameRegister {
public:
    NameRegister() = default;
    explicit NameRegister(std::unordered_set<std::string> held) : held_(std::move(held)) {}
    std::string unique(const std::string& value, bool own = true,
                       const std::unordered_set<std::string>* elsewhere = nullptr);
    [[nodiscard]] const std::unordered_set<std::string>& given() const { return given_; }

private:
    std::unordered_set<std::string> held_;
    std::unordered_set<std::string> given_;
    // Where the numbering of each name goes on.
    std::unordered_map<std::string, std::uint64_t> next_;
};

// The last component of `file_name` without its extension ("a.b.shp" gives
// "a.b", ".shp" stays whole, "sub/roads.shp" gives "roads").
std::string file_stem(std::string_view file_name);

// ---- Values ----

// One field's value as read; absent for a null or unset field.
// 'colorval' gives the key Color: a text through the hex colour reader
// (failure: the error), no value the grey 0.8; other names the stored key.
// Lists join their elements with ",".
tev_helper::Result<tev_geometry::AttributeEntry> attribute_from_gdal(std::string_view name,
                                                                     std::optional<ObjectAttributeValue> value);

// "%+" (RFC 3339 with its offset, read and not applied) and the declared
// formats ("%d.%m.%Y %H:%M:%S" and any other strftime-style text).
tev_helper::Result<tev_helper::UtcDateTime> parse_timestamp_with(std::string_view format, std::string_view text);
// The declared format, or "%+" then "%d.%m.%Y %H:%M:%S"; InvalidTimestamp
// names the format(s) and the text.
tev_helper::Result<tev_helper::UtcDateTime> parse_timestamp(const std::optional<std::string>& declared,
                                                            std::string_view text);

// ---- Records ----

// What a reader gets of one feature.
struct FeatureRecord {
    std::int64_t fid = 0;
    // Absent: the layer has no geometry field.
    std::optional<ReaderGeometryKind> geometry_class;
    AttributeList attributes;
    // Point lists in walk order: a point or curve's own list, then those of
    // its members, depth first; polygons give one list per ring.
    std::vector<std::vector<Point>> lines;
    // A polygon or multipolygon was flattened into rings.
    bool polygon = false;
    // The geometry carries M values, which no part takes.
    bool measured = false;
};

// How a field that cannot be converted is treated: left out, or the error.
enum class FieldFailures : std::uint8_t { Skip, Fail };

// How the merged reader pushes a field's value into its column: through
// column_value from the read value, or straight as the column's type from
// the cell the field was read into.
enum class CellPush : std::uint8_t { Value, Integer, Float64, Float32, String, Timestamp };

// One field of one point read as its column's type (absent: missing); the
// text keeps its room from point to point.
struct PointCell {
    bool present = false;
    std::int64_t integer = 0;
    double real = 0;
    float single = 0;
    std::string text;
    tev_helper::UtcDateTime time;
};

// One point of the merged reader: the point (absent: no geometry) and one
// value per field of the layer, NotSet for a null, unset or unreadable one.
// Once the columns are known (point_columns), a field whose column takes
// it as it is read is in `cells` instead, as `pushes` says.
struct PointRecord {
    std::int64_t fid = 0;
    // Absent: the layer has no geometry field; Undefined also for null.
    std::optional<ReaderGeometryKind> geometry_class;
    std::size_t point_count = 0;  // of a geometry without members
    bool has_members = false;
    // The geometry carries M values, which no part takes.
    bool measured = false;
    Point point;
    // The points of a multi-point whose members are all points (our point
    // cloud writer writes a cloud without columns as one); empty otherwise.
    std::vector<Point> members;
    std::vector<ObjectAttributeValue> values;
    // Empty before the columns are known: every field is in `values`.
    std::vector<CellPush> pushes;
    std::vector<PointCell> cells;
};

// The merged reader's records a run at a time: read under one capture of
// GDAL's messages instead of one a record, held to the budget record by
// record. A run ends early once its records hold kPointBatchBytes, so a
// run's room stays small beside the budget.
struct PointBatch {
    static constexpr std::size_t kRecords = 256;
    static constexpr std::size_t kPointBatchBytes = std::size_t{1} << 20;
    // Kept between runs for their room; the first `count` are this run's.
    std::vector<PointRecord> records;
    std::size_t count = 0;
    // The layer ended after them.
    bool end = false;
    // The read failed after them (a damaged record, the budget).
    std::optional<tev_helper::Error> failure;
};

// An open vector file, confined to its folder. Move-only.
class VectorFile {
public:
    // Opens `file_name` inside `input_dir` (NonLocalPath when it leads out,
    // also through a side file of a Shapefile; "/vsi…" and "://" names are
    // refused), with the drivers of `drivers` only.
    static tev_helper::Result<VectorFile> open(const std::filesystem::path& input_dir, std::string_view file_name,
                                               VectorDrivers drivers);
    VectorFile(VectorFile&&) noexcept;
    VectorFile& operator=(VectorFile&&) noexcept;
    ~VectorFile();

    [[nodiscard]] const std::string& file_name() const;
    [[nodiscard]] int layer_count() const;
    // The first layer's name; "Empty GDAL dataset." without one.
    [[nodiscard]] tev_helper::Result<std::string> first_layer_name() const;

    // The feature that `model_name` names (the first without one) in the
    // first layer of a Shapefile or the first layer of a GeoPackage that
    // holds it; not found: the format's message.
    tev_helper::Result<FeatureRecord> find_feature(const std::optional<std::string>& model_name,
                                                   const std::optional<std::string>& name_column, bool every_layer);

    // The ids of the features of layer 0 that a collection of `kind` takes
    // (an Undefined kind is fixed by the first classified feature).
    tev_helper::Result<std::vector<std::int64_t>> select_features(ReaderGeometryKind& kind);
    // A kept feature again into `record`, with its attributes (a failing
    // field: the error) and point lists; the record's lists keep their room
    // for the next feature.
    tev_helper::Result<void> fetch_into(std::int64_t fid, FeatureRecord& record);

    // Merged reader: the columns of layer 0's fields, and its features a
    // run at a time into reused records; the features read after the
    // columns carry their cells.
    tev_helper::Result<tev_geometry::PropertyList> point_columns(std::span<const CrossParseProperty> requests);
    // The most points the records of layer 0 can give, after
    // point_columns: the record count of a Shapefile layer of single
    // points (the index's), 0 (none known) otherwise. A bound for the
    // lists' growth only: room beyond what is read is never touched.
    [[nodiscard]] std::size_t point_bound() const;
    // The next run of at most `most` records into `batch`; a run that
    // ends with the layer or a failure says so.
    void next_points_into(PointBatch& batch, std::size_t most = PointBatch::kRecords);

    // The GDALDatasetH, for the header queries.
    [[nodiscard]] void* dataset_handle() const;

private:
    struct State;
    explicit VectorFile(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The merged reader's value for a column of `type`: NotSet is missing in
// every column; Float truncates toward zero into Int64 (saturating, NaN
// missing) and rounds to nearest into Float32; texts become timestamps
// through the field's declared format; anything else is "Unsupported
// property type".
tev_helper::Result<tev_geometry::PropertyValue> column_value(const ObjectAttributeValue& value,
                                                             tev_geometry::PropertyType type,
                                                             std::string_view field_name,
                                                             std::span<const CrossParseProperty> requests);

// ---- Header queries ----

struct HeaderSettings {
    std::optional<std::string> name_column;
    std::optional<std::string> color_column;
    std::optional<std::string> timestamp_column;
    ReaderGeometryKind feature_type = ReaderGeometryKind::Undefined;
};

// One header per listed feature of the first layer.
tev_helper::Result<std::vector<ModelHeader>> shapefile_headers(const std::filesystem::path& dir,
                                                               std::string_view file_name,
                                                               const HeaderSettings& settings);
// Every layer's, layer after layer.
tev_helper::Result<std::vector<ModelHeader>> geopackage_headers(const std::filesystem::path& dir,
                                                                std::string_view file_name,
                                                                const HeaderSettings& settings);
// At most one: the whole file as one collection of the wanted kind.
tev_helper::Result<std::vector<ModelHeader>> collection_headers(const std::filesystem::path& dir,
                                                                std::string_view file_name,
                                                                const HeaderSettings& settings);
// At most one: the point set with one property per field.
tev_helper::Result<std::vector<ModelHeader>> point_cloud_headers(const std::filesystem::path& dir,
                                                                 std::string_view file_name,
                                                                 const HeaderSettings& settings);

} // namespace tev_parsers::gdal_based
