#pragma once

// The records of RESQML data object parts, read by one table-driven mapper:
// every record is a table of fields (XML name, value kind, occurrence), and
// one loop reads any of them from its XML element. The values live in a
// small tree of immutable records that the package store shares.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tev_helper/error.hpp"
#include "tev_helper/uuid.hpp"

namespace tev_parsers::resqml {

using Uuid = tev_helper::Uuid;

// ---- Indexable elements ----

enum class IndexableKind : std::uint8_t { Pillars = 0, IntervalEdge = 1, Cells = 2, Triangles = 3, Nodes = 4, Other = 5 };

struct IndexableElement {
    IndexableKind kind = IndexableKind::Other;
    std::string other;  // the text as written, for Other only
    friend bool operator==(const IndexableElement&, const IndexableElement&) = default;
};

// "pillars", "interval edges", "cells", "triangles", "nodes" exactly; any
// other text (case, blanks and all) is Other holding it.
IndexableElement indexable_element_from_text(std::string text);
// The element's own text, joined from its text and CDATA pieces.
IndexableElement indexable_element_from_content(std::string_view element_text);
// Pillars, IntervalEdge, Cells, Triangles, Nodes, Other("text").
std::string display(const IndexableElement& e);

// "not monotonic" is legal too; no reader takes the grid's K sense from it.
enum class KDirection : std::uint8_t { Down = 0, Up = 1, NotMonotonic = 2 };

// ---- Leaf values ----

struct DataObjectReference {
    std::string content_type;
    std::string title;
    Uuid uuid;
    std::optional<std::string> version_string;
};

struct Citation {
    std::string title;
    std::string originator;
    std::string creation;
};

struct Hdf5Dataset {
    std::string path_in_hdf_file;
    DataObjectReference hdf_proxy;
};

enum class ElementType : std::uint8_t { F64, I64, Bool };
using Scalar = std::variant<double, std::int64_t, bool>;

struct ConstantArray {
    Scalar value;
    std::uint64_t count = 0;
};

// An array described by its element: a dataset of the package's HDF5 file
// or one constant with a count.
// The values are read through the package's array files (dataset.hpp).
class ArrayFiles;
template <class T>
class ValueAccessor;
template <class T>
class ValueStream;

struct Dataset {
    std::string type_name;
    std::optional<Scalar> null_value;
    std::variant<Hdf5Dataset, ConstantArray> content;

    // Every value in memory, for random access. With `expected`, the
    // number of values must be it, checked before anything is reserved.
    [[nodiscard]] tev_helper::Result<ValueAccessor<double>> read_f64(ArrayFiles& files,
                                                                     std::optional<std::uint64_t> expected = {}) const;
    [[nodiscard]] tev_helper::Result<ValueAccessor<std::int64_t>> read_i64(
        ArrayFiles& files, std::optional<std::uint64_t> expected = {}) const;
    [[nodiscard]] tev_helper::Result<ValueAccessor<bool>> read_bool(ArrayFiles& files,
                                                                    std::optional<std::uint64_t> expected = {}) const;
    // The values front to back in blocks of at most 1 MiB; the number of
    // values must be `expected`.
    [[nodiscard]] tev_helper::Result<ValueStream<double>> stream_f64(ArrayFiles& files, std::uint64_t expected) const;
    [[nodiscard]] tev_helper::Result<ValueStream<std::int64_t>> stream_i64(ArrayFiles& files,
                                                                           std::uint64_t expected) const;
    // The number of values: a constant's Count, a dataset's element count.
    [[nodiscard]] tev_helper::Result<std::uint64_t> len(ArrayFiles& files) const;
};

struct Point3d {
    double x = 0;
    double y = 0;
    double z = 0;
};

struct LatticeOffset {
    Point3d offset;
    Dataset spacing;
};

// A number with the unit its element names (kept, applied later).
struct Measure {
    double value = 0;
    std::optional<std::string> uom;
};

// One item of a node-index lattice: a start value, or a (value, count) step.
struct LatticeItem {
    bool is_start = false;
    std::uint64_t value = 0;
    std::uint64_t count = 0;
};

struct Record;
using RecordPtr = std::shared_ptr<const Record>;

// The points of a patch, in the one form the written elements make.
struct LatticePoints {
    Point3d origin;
    std::vector<LatticeOffset> offsets;
};
struct Hdf5Points {
    Dataset coordinates;
};
struct ParametricPoints {
    Dataset parameters;
    RecordPtr lines;  // a ParametricLineArray record
};
struct SupportingLattice {
    Point3d origin;
    std::vector<LatticeOffset> offsets;
};
struct SupportingNodeIndices {
    std::uint64_t start = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> offsets;
    DataObjectReference supporting_representation;
};
struct ZValuePoints {
    Dataset z_values;
    std::variant<SupportingLattice, SupportingNodeIndices> supporting;
};
class ObjectStore;
class PointAccessor;
enum class LatticeOrder : std::uint8_t;

struct PointDataset {
    std::variant<LatticePoints, Hdf5Points, ParametricPoints, ZValuePoints> form;

    // Whether its count comes from nothing the file stores point by point
    // (a lattice, a constant): such a count is held to the memory budget.
    [[nodiscard]] bool implicit_count() const;
    // How many points (point_dataset.hpp).
    [[nodiscard]] tev_helper::Result<std::uint64_t> point_count(ArrayFiles& files, const ObjectStore& store) const;
    // Its dimensions: a lattice's spacing counts of offsets 0, 1, 2; a
    // z-value array's spacing counts of offsets 0, 1 and its value count;
    // an array's extents (a constant: its Count).
    [[nodiscard]] tev_helper::Result<std::vector<std::uint64_t>> shape(ArrayFiles& files,
                                                                      const ObjectStore& store) const;
    // Point access by flat row-major index.
    [[nodiscard]] tev_helper::Result<PointAccessor> read_points(ArrayFiles& files, const ObjectStore& store,
                                                               LatticeOrder order) const;
};

// The larger values are held behind a shared pointer, so that a field of a
// stored record costs a few words whatever its kind.
template <class T>
using Boxed = std::shared_ptr<const T>;

using Value = std::variant<std::string, Uuid, std::uint64_t, std::int64_t, double, bool, IndexableElement, KDirection,
                           Boxed<Measure>, Boxed<DataObjectReference>, Boxed<Citation>, Boxed<Dataset>,
                           Boxed<PointDataset>, RecordPtr, std::vector<RecordPtr>, std::vector<LatticeItem>,
                           std::vector<LatticeOffset>>;

template <class T>
inline constexpr bool kBoxedValue = std::is_same_v<T, Measure> || std::is_same_v<T, DataObjectReference> ||
                                    std::is_same_v<T, Citation> || std::is_same_v<T, Dataset> ||
                                    std::is_same_v<T, PointDataset>;

// ---- Record tables ----

enum class FieldKind : std::uint8_t {
    Text, Uuid, U64, U32, I64, F64, Measure, Bool, KDirection, Indexable,
    Reference, Citation, Dataset, Points, Record, LatticeItems, OffsetList,
    // An array whose schema type is fixed (eml:Hdf5Dataset): xsi:type may
    // be absent, as XML Schema allows.
    FixedDataset,
};

enum class Occurs : std::uint8_t {
    Required,      // exactly once
    Optional,      // at most once; nil or absent is none
    List,          // every element of the name, in document order; absent is none
    ListRequired,  // as List, at least one element
    FirstWins,     // required; a later element of the name is passed over
    FirstOptional, // optional; a later element of the name is passed over
};

struct RecordSchema;

struct FieldSpec {
    std::string_view name;  // "@x" for an attribute
    FieldKind kind = FieldKind::Text;
    Occurs occurs = Occurs::Required;
    const RecordSchema* sub = nullptr;  // Record fields
    ElementType element = ElementType::F64;  // Dataset fields
};

struct RecordSchema {
    std::string_view name;
    std::span<const FieldSpec> fields;
};

struct Record {
    const RecordSchema* schema = nullptr;
    std::vector<std::optional<Value>> fields;  // one per field of the table

    // The value of the named field, or nullptr when absent or of another type.
    template <class T>
    [[nodiscard]] const T* get(std::string_view name) const {
        const auto* v = value(name);
        if (!v) return nullptr;
        if constexpr (kBoxedValue<T>) {
            const auto* box = std::get_if<Boxed<T>>(v);
            return box ? box->get() : nullptr;
        } else {
            return std::get_if<T>(v);
        }
    }
    [[nodiscard]] const Value* value(std::string_view name) const;
    [[nodiscard]] const Record* record(std::string_view name) const;
    [[nodiscard]] std::span<const RecordPtr> list(std::string_view name) const;
};

// ---- Object kinds ----

// The object kinds the store holds, in this order.
enum class ResqmlKind : std::uint8_t {
    IjkGridRepresentation = 0,
    EpcExternalPartReference = 1,
    HorizonInterpretation = 2,
    GeneticBoundaryFeature = 3,
    SubRepresentation = 4,
    EarthModelInterpretation = 5,
    OrganizationFeature = 6,
    LocalTime3dCRS = 7,
    ContinuousProperty = 8,
    LocalDepth3dCRS = 9,
    TectonicBoundaryFeature = 10,
    FaultInterpretation = 11,
    CategorialProperty = 12,
    PropertyKindDesc = 13,
    StringLookupTable = 14,
    GridConnectionSetRepresentation = 15,
    DiscreteProperty = 16,
    TriangulatedSetRepresentation = 17,
    PolylineSetRepresentation = 18,
    PointSetRepresentation = 19,
    Grid2dRepresentation = 20,
};
inline constexpr std::size_t kResqmlKindCount = 21;

// The content type's object type ("obj_IjkGridRepresentation", ...) of a
// kind, and back (exact, case-sensitive).
std::string_view object_type_name(ResqmlKind kind);
std::optional<ResqmlKind> kind_from_object_type(std::string_view object_type);
const RecordSchema& schema_of(ResqmlKind kind);

struct ResqmlObject {
    ResqmlKind kind = ResqmlKind::EpcExternalPartReference;
    RecordPtr record;

    [[nodiscard]] const Uuid& uuid() const;
    // The Citation, for the kinds that carry one.
    [[nodiscard]] const Citation* citation() const;
};

// Reads one object part's XML (at most one part held at a time). XML
// faults read "XML part {name}: {description}"; a DOCTYPE is refused with
// "XML part {name} declares a DOCTYPE"; record faults are the mapper's
// ("missing field `X`", "duplicate field `X`", "invalid type: ...").
tev_helper::Result<ResqmlObject> read_object(ResqmlKind kind, std::string_view xml, std::string_view part_name);

// The package records: "[Content_Types].xml" and a relationships part, as
// the mapper reads them (texts as written).
struct RawOverride {
    std::string part_name;
    std::string content_type;
};
struct RawRelationship {
    std::string id;
    std::string target;
    std::string type;
};
tev_helper::Result<std::vector<RawOverride>> read_types(std::string_view xml, std::string_view part_name);
// An empty part or a root without entries is an empty list.
tev_helper::Result<std::vector<RawRelationship>> read_relationships(std::string_view xml, std::string_view part_name);

// ---- Conversions ----

// A dataset element's fields into its form; "Unknown dataset structure"
// when it names neither an HDF5 array nor a complete constant.
tev_helper::Result<Dataset> into_dataset(const Record& helper);
// A Points element's fields into its form, with the seven texts of the
// forms it cannot make.
tev_helper::Result<PointDataset> into_point_dataset(const Record& proxy);

// ---- Small list helpers of the grid readers ----

// The elements at the indices of `range`, in order. Every index must be one
// the accessor holds; a violation is refused with "In bounds".
template <class Range, class Accessor>
auto collect_by_index(const Range& range, const Accessor& at, std::size_t size)
    -> tev_helper::Result<std::vector<decltype(&at(std::size_t{}))>> {
    std::vector<decltype(&at(std::size_t{}))> out;
    for (const auto index : range) {
        if (static_cast<std::size_t>(index) >= size) return tev_helper::fail("In bounds");
        out.push_back(&at(static_cast<std::size_t>(index)));
    }
    return out;
}

template <class T>
struct PendingPropertyEntry {
    std::string name;
    std::optional<T> value;
    bool pending = true;
};

// For every (name, value) whose value is absent, in order, an entry with a
// copy of the name, no value and the pending flag.
template <class T>
std::vector<PendingPropertyEntry<T>> pending_property_entries(
    std::span<const std::pair<std::string, std::optional<T>>> records) {
    std::vector<PendingPropertyEntry<T>> out;
    for (const auto& [name, value] : records) {
        if (!value) out.push_back(PendingPropertyEntry<T>{name, std::nullopt, true});
    }
    return out;
}

} // namespace tev_parsers::resqml
