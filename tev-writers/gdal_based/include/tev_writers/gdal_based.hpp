#pragma once

// What the GDAL-based vector writers share: datasets created at a fresh
// output path, layers found by kind and name or created under a free name,
// attribute fields, features built from the geometry model, and the
// hand-over of a finished archive to the output-file set.
//
// GDAL's handles are opaque pointers here, so this header pulls in no GDAL
// header; the implementation owns every GDAL call.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "tev_geometry/buffered_geometry.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_geometry/transformator/srs.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/gdal_helper.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/multigeometry_writer.hpp"
#include "tev_writers/writer_helper.hpp"

namespace tev_writers::gdal_based {

using tev_helper::Result;
using SrsOption = std::optional<tev_geometry::transformator::srs::SrsDescription>;

// The GDAL driver and the form of the dataset path. A folder dataset is
// asked for without any extension (the Shapefile driver then writes one
// file set per layer into a folder of that name).
struct DriverSpec {
    std::string driver;
    std::string extension;
    bool without_extension = false;
};
DriverSpec shapefile_spec();
DriverSpec geopackage_spec();

// An open GDAL dataset, closed exactly once: by `close`, which reports
// GDAL's verdict, or when it ends.
using Dataset = tev_helper::gdal_helper::Dataset;

// A dataset and the guard of its path. The dataset is declared after the
// guard so that it is closed before the guard removes an unrecorded output.
struct GdalOutput {
    writer_helper::TempOutputGuard guard;
    Dataset dataset;
};

// Creates an empty vector dataset at a fresh output path for `name`
// (`create_output_file`, label "GDAL"). A failure after the path was chosen
// removes whatever GDAL left there.
Result<GdalOutput> create_dataset(const file_writer::FileWriter& files, std::string_view name,
                                  const DriverSpec& spec);

// Opens an existing dataset for update as a vector dataset, with the one
// driver named (never another that happens to recognise the file).
Result<Dataset> open_for_update(const std::filesystem::path& path, std::string_view driver);

// ------------------------------------------------------------------ fields

// The first `n` characters (Unicode scalar values) of `text`, each one
// outside ASCII replaced by one "_". Invalid UTF-8 bytes count as one
// character each.
std::string ascii_field_name(std::string_view text, std::size_t n);

// Field names of short, numbered stems: a base name that occurs once is
// the name; otherwise the first 8 characters of the base name and the
// occurrence number (1 for the first entry with that base name).
std::vector<std::string> numbered_names(const std::vector<std::string>& bases);

// One field name per attribute entry, in entry order: "colorval" for the
// colour, "name" for the object name (however often), else the stored
// name's first 10 characters; repeated base names numbered; white space
// at both ends removed.
std::vector<std::string> field_names(const tev_geometry::AttributeList& entries);

// One field value of a feature: no value (null), an integer, a float, a
// truth value or a text. A NaN float is written as null.
using GisFieldValue = std::variant<std::monostate, std::int64_t, double, bool, std::string>;
using FieldValue = GisFieldValue;
using FieldValues = std::vector<GisFieldValue>;

// The field types a driver offers beyond integers, reals and texts, as its
// creation metadata lists them: date-times (a GeoPackage; a Shapefile has
// dates alone, which would drop the time of day), and the Float32 and
// Boolean subtypes.
struct DriverFieldTypes {
    bool date_time = false;
    bool float32 = false;
    bool boolean = false;
};
// Those of the driver of an open dataset (GDALDatasetH).
DriverFieldTypes driver_field_types(void* dataset);

// An OGR field type (OGRFieldType) and subtype (OGRFieldSubType).
struct OgrFieldType {
    int type = 0;
    int subtype = 0;
};

// The OGR field type code (OGRFieldType) of an attribute value and the
// value written for it.
int field_type_of(const tev_geometry::ObjectAttributeValue& value);
// The richest field a driver has for the value: a time as a date-time, a
// truth value as a Boolean integer, where the driver offers them.
OgrFieldType field_type_of(const tev_geometry::ObjectAttributeValue& value, const DriverFieldTypes& offered);
GisFieldValue field_value_of(const tev_geometry::ObjectAttributeValue& value);

// ------------------------------------------------------------------ layers

enum class MultigeometryLayer : std::uint8_t { Points, PointsWithProperties, MultiLine, Polygon, Tin };

// "points", "points_with_properties", "multiline", "polygon", "tin".
std::string_view name_part(MultigeometryLayer kind);

// The layer kind of a geometry: a collection's is that of its first part;
// a point set's Points, a TIN's Tin, a multi-line's Polygon when its
// ShapeType attribute is the text "polygon", else MultiLine. Every other
// kind is refused.
Result<MultigeometryLayer> layer_kind_of(const tev_geometry::BufferedGeometry& geometry);

// One layer of an open dataset (OGRLayerH) and the position of each of our
// field names on it, as GDAL created them (GDAL may launder the names it
// stores, so fields are set by position, never looked up by name).
struct LayerEntry {
    void* layer = nullptr;
    std::unordered_map<std::string, int> fields;
    // A Shapefile layer: DBF fields, rings in the Shapefile's orientation.
    bool shapefile = false;
    // What the layer's driver offers its fields.
    DriverFieldTypes offered;
};

// The layers of one open dataset by kind and wanted name, with every name
// in use. Filled once from the dataset when it is opened and kept up to
// date as layers are created, so that no write scans all layers.
class LayerTable {
public:
    LayerTable() = default;
    // Every layer the dataset holds, by its geometry kind and its name.
    static Result<LayerTable> scan(Dataset& dataset);

    // The layer recorded for (kind, wanted name), or null.
    [[nodiscard]] LayerEntry* find(MultigeometryLayer kind, std::string_view name);
    [[nodiscard]] bool name_taken(std::string_view name) const;
    LayerEntry& add(MultigeometryLayer kind, std::string_view wanted, std::string_view actual, void* layer,
                    bool shapefile, DriverFieldTypes offered = {});

    // A point of the data being written, where a writer knows one: the
    // place a Shapefile's .prj is checked at.
    std::optional<tev_geometry::Point> place;
    // The system the write's Shapefile layers name in their .prj, chosen
    // with the first of them.
    std::shared_ptr<tev_geometry::transformator::srs::SpatialRef> shapefile_system;

private:
    static std::string key(MultigeometryLayer kind, std::string_view name);
    std::unordered_map<std::string, std::unique_ptr<LayerEntry>> layers_;
    std::unordered_set<std::string> names_;  // folded to ASCII lower case
};

// The layer of `kind` recorded under `name`, reused whether empty or not;
// otherwise a new layer (`create_layer`).
Result<LayerEntry*> find_or_create_layer(Dataset& dataset, LayerTable& table, MultigeometryLayer kind,
                                         std::string_view name, const SrsOption& srs,
                                         const std::optional<GdalLayerOptions>& layer_options = std::nullopt);

// A new layer of `kind` named `name`, or name_2, name_3, ... when that is
// taken; with the spatial reference when given. In a Shapefile folder the
// name's path separators become "_" ("", "." and ".." become "_") and the
// layer's text fields are UTF-8. A GeoPackage layer is made with the layer
// options when given.
Result<LayerEntry*> create_layer(Dataset& dataset, LayerTable& table, MultigeometryLayer kind, std::string_view name,
                                 const SrsOption& srs,
                                 const std::optional<GdalLayerOptions>& layer_options = std::nullopt);

// Creates the field `name` of the OGR type on the layer unless the entry
// has it already; answers its position. A Shapefile's number fields are
// 40 characters wide with 15 decimals.
Result<int> ensure_field(LayerEntry& layer, const std::string& name, int ogr_type);
// The same with a subtype (OGRFieldSubType; 0 none).
Result<int> ensure_field(LayerEntry& layer, const std::string& name, OgrFieldType type);

// An OGR geometry owned until handed to GDAL.
struct OgrGeometryDeleter {
    void operator()(void* geometry) const;
};
using OgrGeometry = std::unique_ptr<void, OgrGeometryDeleter>;

// Creates one feature on `layer` (OGRLayerH) with `geometry` and the
// values set at the field positions (`positions[i]` gets `values[i]`; an
// empty position list means field i gets value i). A text longer than a
// Shapefile field holds (254 bytes) is cut at a character boundary and
// told to `ledger` under the value's column (`columns[i]`, else the
// field's name), which names the column once in the write's WARN; without
// a ledger, a warning names the field and the feature. A number too large
// for a Shapefile number field is refused, naming both.
// `fid`, where given, takes the new feature's id.
Result<void> write_feature(void* layer, OgrGeometry geometry, const FieldValues& values,
                           const std::vector<int>& positions = {}, tev_geometry::ColumnLedger* ledger = nullptr,
                           const std::vector<std::string>& columns = {}, std::int64_t* fid = nullptr);

// ------------------------------------------------------------------ large multi-points

// A multi-point of a large point set written through OGR would be one heap
// point object per point and two more copies in the driver (several times
// the points). Such a feature is written with a stand-in instead: the two
// corners of the points' box (`stand_in_corners`), so that the layer's
// header, box, index and files are the driver's own. `add` keeps where its
// points are; once the dataset is closed, `finish` writes every stand-in
// whole, its points streamed in blocks: a Shapefile's records rewritten
// with their index, a GeoPackage's blobs filled in place.
class LargeMultiPoints {
public:
    LargeMultiPoints();
    ~LargeMultiPoints();
    LargeMultiPoints(LargeMultiPoints&&) noexcept;
    LargeMultiPoints& operator=(LargeMultiPoints&&) noexcept;

    // The points of the stand-in feature `fid` just written on `layer`
    // (OGRLayerH) of `dataset` (GDALDatasetH). `borrowed`: the caller keeps
    // the points until `finish`; otherwise they are copied to a scratch
    // file (the geometry may go before the dataset closes).
    Result<void> add(void* dataset, void* layer, std::int64_t fid, std::span<const tev_geometry::Point> points,
                     bool borrowed);
    // Every stand-in written whole; after the dataset is closed.
    Result<void> finish();
    [[nodiscard]] bool empty() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The stand-in of a point set of more than two points: the corners of its
// box, computed as the Shapefile driver computes the box of a shape.
std::array<tev_geometry::Point, 2> stand_in_corners(std::span<const tev_geometry::Point> points);

// A text as a Shapefile field holds it: at most 254 bytes, cut at a
// character boundary. A cut text is told to the write's ledger, which names
// the column once in the write's WARN; without one, a warning names the
// field and the feature.
std::string_view dbf_text(std::string_view text, std::string_view field, std::uint64_t feature,
                          tev_geometry::ColumnLedger* ledger = nullptr, std::string_view column = {});

// ------------------------------------------------------------------ transactions

// A dataset transaction where the driver has them (GeoPackage): begun on
// creation, committed by `commit`, rolled back when dropped uncommitted.
// Datasets without transactions get a no-op.
class Transaction {
public:
    explicit Transaction(Dataset& dataset);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Result<void> commit();
    // Commits and starts the next transaction.
    Result<void> restart();

private:
    void* dataset_ = nullptr;
    bool open_ = false;
};

// The magnitude from which a real no longer fits a Shapefile number field
// (40 characters of fixed-point text with 15 decimals).
inline constexpr double kShapefileRealLimit = 1e23;

// Features per transaction, at most.
inline constexpr std::uint64_t kFeaturesPerTransaction = 100000;

// ------------------------------------------------------------------ multigeometry

struct MultigeometryOptions {
    // The parts of a collection go into new layers, one per kind, with the
    // fields of the union of the attributes.
    bool as_collection = false;
    SrsOption srs;
    // The attribute of the feature id is not written.
    bool skip_feature_id = false;
    // How the layers this write creates are made (GeoPackage only).
    std::optional<GdalLayerOptions> layer_options;
    // The ledger of the write, which a merge of parts tells what it fills.
    tev_geometry::ColumnLedger* ledger = nullptr;
    // An open transaction of the dataset that takes this geometry's
    // features instead of one of its own (an archive of many geometries:
    // a commit per geometry would write the file's pages each time); its
    // owner commits it, or rolls it back when the write fails.
    Transaction* batch = nullptr;
    // Where the multi-points of point sets of more than two points go as
    // stand-ins (see LargeMultiPoints); none writes every point through OGR.
    LargeMultiPoints* large_points = nullptr;
};

// Writes one geometry into the dataset: a Profile part by part into layers
// named <name>_<kind>, a subdivided geometry merged first; the layer of
// its kind found or created under `name`; one field per attribute, the
// object name first ("name"); then its feature(s): one multi-point per
// point set, one multi-line string per multi-line, one (multi-)polygon of
// organised rings per polygon multi-line, one TIN per surface. Z, no M.
// A GeoPackage's features of one geometry go in transactions of at most
// `kFeaturesPerTransaction` features, rolled back on failure, or into the
// caller's `batch`.
Result<void> write_multigeometry(tev_geometry::BufferedGeometry geometry, std::string_view name, Dataset& dataset,
                                 LayerTable& layers, const MultigeometryOptions& options);

// An open archive dataset with its layer table; the guard removes the
// output until it is recorded.
struct OpenArchive {
    GdalOutput output;
    LayerTable layers;
    // A GeoPackage archive's geometries go in transactions of many
    // geometries (as many as `kFeaturesPerTransaction`), as a translation
    // of the whole file groups them; dropped before the dataset closes, an
    // open one rolls back.
    std::unique_ptr<Transaction> batch = nullptr;
    std::uint64_t batched = 0;
    // The archive's large multi-points, written whole once it is closed.
    LargeMultiPoints large_points;
};

// ------------------------------------------------------------------ files

// Moves every file of a finished (closed) Shapefile folder into the output
// directory: each file stem's group under the stem (characters neither
// alphanumeric nor blank become "_") or, when any of the group's names is
// taken, under stem_1, stem_2, ... (never replacing a file); records them
// and removes the folder.
Result<void> versioned_output_path(file_writer::FileWriter& files, writer_helper::TempOutputGuard archive);

// GDAL's null-pointer failure: "GDAL method '<name>' returned a NULL
// pointer. Error msg: '<last GDAL message>'"; GDAL's error state is reset.
tev_helper::Error null_pointer_error(std::string_view method);

} // namespace tev_writers::gdal_based
