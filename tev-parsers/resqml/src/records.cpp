/*
 * Turns the XML of RESQML objects, and of the package's content types and relationships, into
 * typed records by walking constexpr field tables instead of one hand-written parser per type. A
 * read_* function parses the part and hands its root to Mapper::map, which matches attributes and
 * child elements to the table, converts each value and recurses into nested tables. Arrays and
 * point geometries are first mapped to loose helper records with mostly optional fields;
 * into_dataset and into_point_dataset then decide which form was written and reject mixtures. The
 * resulting Record holds values at the same index as its schema's fields, and callers look them up
 * by name. Nothing in a record points back into the XML document, so the document can be dropped
 * once mapping ends.
 */
#include "tev_parsers/resqml/records.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "tev_helper/number_text.hpp"
#include "xml_part.hpp"

namespace tev_parsers::resqml {

using tev_helper::fail;
using tev_helper::Result;

// ---- Indexable elements ----

IndexableElement indexable_element_from_text(std::string text) {
    // Matching is exact and case-sensitive: "cells" gives Cells, while "Cells" falls through to
    // Other with its text kept. No input is refused here, so an element this table does not know
    // still survives loading and can be reported later.
    static constexpr std::array<std::pair<std::string_view, IndexableKind>, 5> kNames{{
        {"pillars", IndexableKind::Pillars},
        {"interval edges", IndexableKind::IntervalEdge},
        {"cells", IndexableKind::Cells},
        {"triangles", IndexableKind::Triangles},
        {"nodes", IndexableKind::Nodes},
    }};
    for (const auto& [name, kind] : kNames) {
        if (text == name) return IndexableElement{kind, {}};
    }
    // The text is moved only after the loop, because every comparison above still needs it.
    return IndexableElement{IndexableKind::Other, std::move(text)};
}

IndexableElement indexable_element_from_content(std::string_view element_text) {
    return indexable_element_from_text(std::string(element_text));
}

// Gives a label for people to read, not the text found in the XML: "interval edges" is shown as
// IntervalEdge. An unknown element keeps its own text in quotes, as in Other("edges").
std::string display(const IndexableElement& e) {
    switch (e.kind) {
    case IndexableKind::Pillars: return "Pillars";
    case IndexableKind::IntervalEdge: return "IntervalEdge";
    case IndexableKind::Cells: return "Cells";
    case IndexableKind::Triangles: return "Triangles";
    case IndexableKind::Nodes: return "Nodes";
    case IndexableKind::Other: break;
    }
    // Reached for Other, and also for an enum value outside the list, since the switch has no
    // default.
    return fmt::format("Other(\"{}\")", e.other);
}

// ---- Record access ----

const Value* Record::value(std::string_view name) const {
    // A default-made record has no schema and answers every lookup with null. Otherwise fields
    // runs parallel to schema->fields, so the index found by name is also the index of the value.
    // An unknown name and a field that was absent both give null, so a misspelt name goes
    // unnoticed. Attribute names are looked up with their "@", as in "@uuid".
    if (!schema) return nullptr;
    for (std::size_t i = 0; i < schema->fields.size(); ++i) {
        if (schema->fields[i].name == name) return fields[i] ? &*fields[i] : nullptr;
    }
    return nullptr;
}

// The pointer is borrowed from the shared record held in the field and stays valid only as long as
// something keeps that record alive.
const Record* Record::record(std::string_view name) const {
    const auto* p = get<RecordPtr>(name);
    return p ? p->get() : nullptr;
}

// A list field gets its vector when its first element is met, so a field without elements has no
// value at all and yields an empty span here. The span views the record's own storage and must not
// outlive it.
std::span<const RecordPtr> Record::list(std::string_view name) const {
    const auto* p = get<std::vector<RecordPtr>>(name);
    if (!p) return {};
    return *p;
}

namespace {

// ---- The tables ----

using F = FieldSpec;
using K = FieldKind;
using O = Occurs;

// The order of these entries is part of the contract: element_value takes title, originator and
// creation by positions 0, 1 and 2. Reordering them would swap the texts without any error.
constexpr F kCitationFields[] = {{"Title", K::Text}, {"Originator", K::Text}, {"Creation", K::Text}};
constexpr RecordSchema kCitation{"Citation", kCitationFields};

// Mapper::reference reads these by position as well: 0 content type, 1 title, 2 UUID, 3 version.
// The first three are dereferenced unchecked, so they must stay required; only the version is
// tested for presence.
constexpr F kReferenceFields[] = {{"ContentType", K::Text}, {"Title", K::Text}, {"UUID", K::Uuid},
                                  {"VersionString", K::Text, O::Optional}};
constexpr RecordSchema kReference{"DataObjectReference", kReferenceFields};

constexpr F kHdf5DatasetFields[] = {{"PathInHdfFile", K::Text}, {"HdfProxy", K::Reference}};
constexpr RecordSchema kHdf5Dataset{"Hdf5Dataset", kHdf5DatasetFields};

// One loose shape covers the ways an array can be written: a nested Values record, a path and
// proxy directly on the element, or a constant Value with a Count. Everything is optional because
// the mapper cannot tell which form it is reading; into_dataset makes that decision and reports
// incomplete combinations. The parameter sets the type in which Value and NullValue are parsed.
#define TEV_RESQML_HELPER_FIELDS(VALUE_KIND)                                                                \
    {                                                                                                     \
        {"PathInHdfFile", K::Text, O::Optional}, {"HdfProxy", K::Reference, O::Optional},                 \
            {"Value", VALUE_KIND, O::Optional}, {"Count", K::U64, O::Optional},                           \
            {"Values", K::Record, O::Optional, &kHdf5Dataset}, {"NullValue", VALUE_KIND, O::Optional},    \
            {"@type", K::Text, O::Optional},                                                              \
    }
constexpr F kHelperF64Fields[] = TEV_RESQML_HELPER_FIELDS(K::F64);
constexpr F kHelperI64Fields[] = TEV_RESQML_HELPER_FIELDS(K::I64);
constexpr F kHelperBoolFields[] = TEV_RESQML_HELPER_FIELDS(K::Bool);
#undef TEV_RESQML_HELPER_FIELDS
constexpr RecordSchema kHelperF64{"DatasetHelper", kHelperF64Fields};
constexpr RecordSchema kHelperI64{"DatasetHelper", kHelperI64Fields};
constexpr RecordSchema kHelperBool{"DatasetHelper", kHelperBoolFields};

// Picks the helper table whose Value and NullValue have the wanted element type. The three share
// one schema name, so error texts do not differ by type.
const RecordSchema& helper_schema(ElementType t) {
    switch (t) {
    case ElementType::F64: return kHelperF64;
    case ElementType::I64: return kHelperI64;
    case ElementType::Bool: break;
    }
    return kHelperBool;
}

// FixedDataset, unlike Dataset, accepts the element without a type attribute.
constexpr F kDoubleHdf5ArrayFields[] = {{"Values", K::FixedDataset, O::Required, nullptr, ElementType::F64}};
constexpr RecordSchema kDoubleHdf5Array{"DoubleHdf5Array", kDoubleHdf5ArrayFields};

// Two integer arrays describe rows of unequal length: Elements holds the rows end to end and
// CumulativeLength where each row ends. Rows of 2, 3 and 1 elements would have cumulative lengths
// 2, 5 and 6. Only the array descriptions are read here, not their contents.
constexpr F kJaggedFields[] = {{"Elements", K::Dataset, O::Required, nullptr, ElementType::I64},
                               {"CumulativeLength", K::Dataset, O::Required, nullptr, ElementType::I64}};
constexpr RecordSchema kJagged{"ResqmlJaggedArray", kJaggedFields};

constexpr F kPoint3dFields[] = {{"Coordinate1", K::F64}, {"Coordinate2", K::F64}, {"Coordinate3", K::F64}};
constexpr RecordSchema kPoint3d{"Point3d", kPoint3dFields};

// Both entries must stay required, since the OffsetList case in the mapper dereferences them
// unchecked.
constexpr F kOffsetFields[] = {{"Offset", K::Record, O::Required, &kPoint3d},
                               {"Spacing", K::Dataset, O::Required, nullptr, ElementType::F64}};
constexpr RecordSchema kOffset{"Offset", kOffsetFields};

// Serves the Offset items inside a lattice of node indices, which are a different shape from the
// geometric Offset above: two unsigned integers instead of a vector and a spacing array.
constexpr F kLatticeValueFields[] = {{"Value", K::U64}, {"Count", K::U64}};
constexpr RecordSchema kLatticeValue{"IntegerConstantArrayEnum::Offset", kLatticeValueFields};

// No entry is required, because a supporting geometry is either an origin with offsets or a set of
// node indices with a reference. The mapper would accept both or neither; into_point_dataset
// enforces the choice.
constexpr F kSupportingGeometryFields[] = {
    {"Origin", K::Record, O::Optional, &kPoint3d},
    {"Offset", K::OffsetList, O::List, &kOffset},
    {"NodeIndicesOnSupportingRepresentation", K::LatticeItems, O::Optional},
    {"SupportingRepresentation", K::Reference, O::Optional},
};
constexpr RecordSchema kSupportingGeometry{"SupportingGeometry", kSupportingGeometryFields};

constexpr F kPoint3dHdf5ArrayFields[] = {{"Coordinates", K::FixedDataset, O::Required, nullptr, ElementType::F64}};
constexpr RecordSchema kPoint3dHdf5Array{"Point3dHdf5Array", kPoint3dHdf5ArrayFields};

constexpr F kParametricLineArrayFields[] = {
    {"ControlPointParameters", K::Record, O::Required, &kDoubleHdf5Array},
    {"ControlPoints", K::Record, O::Required, &kPoint3dHdf5Array},
    {"KnotCount", K::I64},
    {"LineKindIndices", K::Dataset, O::Required, nullptr, ElementType::I64},
};
constexpr RecordSchema kParametricLineArray{"ParametricLineArray", kParametricLineArrayFields};

// The union of the fields of all supported point geometries. A record of this shape lives only
// until into_point_dataset has turned it into one definite form, so a new form needs its fields
// here and a branch there.
constexpr F kPointProxyFields[] = {
    {"Coordinates", K::FixedDataset, O::Optional, nullptr, ElementType::F64},
    {"SupportingGeometry", K::Record, O::Optional, &kSupportingGeometry},
    {"ZValues", K::Dataset, O::Optional, nullptr, ElementType::F64},
    {"Parameters", K::Record, O::Optional, &kDoubleHdf5Array},
    {"ParametricLines", K::Record, O::Optional, &kParametricLineArray},
    {"Origin", K::Record, O::Optional, &kPoint3d},
    {"Offset", K::OffsetList, O::List, &kOffset},
};
constexpr RecordSchema kPointProxy{"PointDatasetProxy", kPointProxyFields};

constexpr F kPointGeometryFields[] = {{"LocalCrs", K::Reference}, {"Points", K::Points}};
constexpr RecordSchema kPointGeometry{"PointGeometry", kPointGeometryFields};

// Coordinate reference systems.
constexpr F kProjectedCrsFields[] = {{"EpsgCode", K::U32, O::Optional}};
constexpr RecordSchema kProjectedCrs{"ProjectedCrsEpsgCode", kProjectedCrsFields};

// The offsets are required here and the projected system may be missing; the time system below has
// it the other way round. ArealRotation is a Measure, so its unit attribute is kept next to the
// number.
constexpr F kDepthCrsFields[] = {
    {"@uuid", K::Uuid},
    {"XOffset", K::F64},
    {"YOffset", K::F64},
    {"ZOffset", K::F64},
    {"ArealRotation", K::Measure},
    {"ProjectedAxisOrder", K::Text},
    {"ProjectedUom", K::Text},
    {"VerticalUom", K::Text},
    {"ZIncreasingDownward", K::Bool},
    {"ProjectedCrs", K::Record, O::Optional, &kProjectedCrs},
};
constexpr RecordSchema kDepthCrs{"LocalDepth3dCRS", kDepthCrsFields};

// An offset left out stays absent in the record and is not replaced by zero, so readers of a time
// system must handle null for the three offsets.
constexpr F kTimeCrsFields[] = {
    {"@uuid", K::Uuid},
    {"XOffset", K::F64, O::Optional},
    {"YOffset", K::F64, O::Optional},
    {"ZOffset", K::F64, O::Optional},
    {"ArealRotation", K::Measure},
    {"ProjectedAxisOrder", K::Text},
    {"ProjectedUom", K::Text},
    {"VerticalUom", K::Text},
    {"ZIncreasingDownward", K::Bool},
    {"TimeUom", K::Text},
    {"ProjectedCrs", K::Record, O::Required, &kProjectedCrs},
};
constexpr RecordSchema kTimeCrs{"LocalTime3dCRS", kTimeCrsFields};

// Point sets and polyline sets: every patch is kept, in document order.
constexpr F kNodePatchFields[] = {{"PatchIndex", K::U64}, {"Count", K::U64},
                                  {"Geometry", K::Record, O::Required, &kPointGeometry}};
constexpr RecordSchema kNodePatch{"NodePatch", kNodePatchFields};

// ListRequired gathers every patch and fails with a missing-field error if there is none.
constexpr F kPointSetFields[] = {
    {"Citation", K::Citation},
    {"@uuid", K::Uuid},
    {"RepresentedInterpretation", K::Reference, O::Optional},
    {"NodePatch", K::Record, O::ListRequired, &kNodePatch},
};
constexpr RecordSchema kPointSet{"PointSetRepresentation", kPointSetFields};

constexpr F kLinePatchFields[] = {
    {"PatchIndex", K::U64},
    {"ClosedPolylines", K::Dataset, O::Required, nullptr, ElementType::Bool},
    {"NodeCountPerPolyline", K::Dataset, O::Required, nullptr, ElementType::I64},
    {"Geometry", K::Record, O::Required, &kPointGeometry},
};
constexpr RecordSchema kLinePatch{"LinePatch", kLinePatchFields};

constexpr F kPolylineSetFields[] = {
    {"Citation", K::Citation},
    {"@uuid", K::Uuid},
    {"RepresentedInterpretation", K::Reference, O::Optional},
    {"LineRole", K::Text, O::Optional},
    {"LinePatch", K::Record, O::ListRequired, &kLinePatch},
};
constexpr RecordSchema kPolylineSet{"PolylineSetRepresentation", kPolylineSetFields};

// Triangulated sets: the first Citation and every TrianglePatch; other
// elements (surface role, metadata, aliases) are passed over.
constexpr F kTrianglePatchFields[] = {
    {"PatchIndex", K::U64},
    {"Count", K::U64},
    {"NodeCount", K::U64},
    {"Triangles", K::Dataset, O::Required, nullptr, ElementType::I64},
    {"Geometry", K::Record, O::Required, &kPointGeometry},
};
constexpr RecordSchema kTrianglePatch{"TrianglePatch", kTrianglePatchFields};

// Both Citation and TrianglePatch may be absent as far as the mapper is concerned. read_object
// checks them afterwards so that it can fail with its own messages instead of the generic
// missing-field text.
constexpr F kTriangulatedFields[] = {
    {"@uuid", K::Uuid},
    {"Citation", K::Citation, O::FirstOptional},
    {"TrianglePatch", K::Record, O::List, &kTrianglePatch},
};
constexpr RecordSchema kTriangulated{"TriangulatedSetRepresentation", kTriangulatedFields};

constexpr F kGrid2dPatchFields[] = {
    {"PatchIndex", K::U64},
    {"FastestAxisCount", K::U64},
    {"SlowestAxisCount", K::U64},
    {"Geometry", K::Record, O::Required, &kPointGeometry},
};
constexpr RecordSchema kGrid2dPatch{"Grid2dPatch", kGrid2dPatchFields};

// FirstWins demands one patch but skips later ones before they are parsed, so an extra patch is
// neither stored nor able to cause an error.
constexpr F kGrid2dFields[] = {
    {"Citation", K::Citation},
    {"@uuid", K::Uuid},
    {"RepresentedInterpretation", K::Reference, O::Optional},
    {"Grid2dPatch", K::Record, O::FirstWins, &kGrid2dPatch},
};
constexpr RecordSchema kGrid2d{"Grid2dRepresentation", kGrid2dFields};

// IJK grids.
constexpr F kSplitLinesFields[] = {
    {"Count", K::U64},
    {"PillarIndices", K::Dataset, O::Required, nullptr, ElementType::I64},
    {"ColumnsPerSplitCoordinateLine", K::Record, O::Required, &kJagged},
};
constexpr RecordSchema kSplitLines{"ColumnLayerSplitCoordinateLines", kSplitLinesFields};

constexpr F kKGapsFields[] = {{"Count", K::U64},
                              {"GapAfterLayer", K::Dataset, O::Required, nullptr, ElementType::Bool}};
constexpr RecordSchema kKGaps{"KGaps", kKGapsFields};

// Points passes through into_point_dataset, so the record carries an already resolved geometry,
// for example explicit coordinates or parametric lines. The definition flags are optional, and
// their absence shows as null instead of an all-true array.
constexpr F kIjkGeometryFields[] = {
    {"GridIsRighthanded", K::Bool, O::Optional},
    {"KDirection", K::KDirection},
    {"PillarGeometryIsDefined", K::Dataset, O::Optional, nullptr, ElementType::Bool},
    {"PillarShape", K::Text, O::Optional},
    {"CellGeometryIsDefined", K::Dataset, O::Optional, nullptr, ElementType::Bool},
    {"SplitCoordinateLines", K::Record, O::Optional, &kSplitLines},
    {"Points", K::Points},
    {"LocalCrs", K::Reference},
};
constexpr RecordSchema kIjkGeometry{"IjkGridGeometry", kIjkGeometryFields};

// A missing KGaps record means null, not a record with a count of zero.
constexpr F kIjkGridFields[] = {
    {"Citation", K::Citation},
    {"@uuid", K::Uuid},
    {"RepresentedInterpretation", K::Reference, O::Optional},
    {"Ni", K::U64},
    {"Nj", K::U64},
    {"Nk", K::U64},
    {"Geometry", K::Record, O::Required, &kIjkGeometry},
    {"KGaps", K::Record, O::Optional, &kKGaps},
};
constexpr RecordSchema kIjkGrid{"IjkGridRepresentation", kIjkGridFields};

// Properties: every patch of values is kept, in document order.
constexpr F kPropertyKindFields[] = {{"Kind", K::Text, O::Optional}, {"LocalPropertyKind", K::Reference, O::Optional}};
constexpr RecordSchema kPropertyKind{"PropertyKind", kPropertyKindFields};

// Continuous values use this table and discrete and categorical ones the integer table below. The
// names are the same, but the element type decides how a constant Value or a NullValue is parsed:
// "1.5" is accepted here and refused there.
constexpr F kPatchF64Fields[] = {{"RepresentationPatchIndex", K::U64, O::Optional},
                                 {"Values", K::Dataset, O::Required, nullptr, ElementType::F64}};
constexpr RecordSchema kPatchF64{"PatchOfValues", kPatchF64Fields};
constexpr F kPatchI64Fields[] = {{"RepresentationPatchIndex", K::U64, O::Optional},
                                 {"Values", K::Dataset, O::Required, nullptr, ElementType::I64}};
constexpr RecordSchema kPatchI64{"PatchOfValues", kPatchI64Fields};

// Property kinds differ in their patch table, and the categorical one adds a Lookup reference at
// the end. Keeping the shared part in one macro stops the three lists from drifting apart.
#define TEV_RESQML_PROPERTY_FIELDS(PATCH)                                                              \
    {"Citation", K::Citation}, {"@uuid", K::Uuid}, {"Count", K::U64}, {"IndexableElement", K::Indexable}, \
        {"SupportingRepresentation", K::Reference}, {"PropertyKind", K::Record, O::Required, &kPropertyKind}, \
        {"PatchOfValues", K::Record, O::ListRequired, &PATCH}
constexpr F kContinuousFields[] = {TEV_RESQML_PROPERTY_FIELDS(kPatchF64)};
constexpr F kDiscreteFields[] = {TEV_RESQML_PROPERTY_FIELDS(kPatchI64)};
constexpr F kCategoricalFields[] = {TEV_RESQML_PROPERTY_FIELDS(kPatchI64), {"Lookup", K::Reference}};
#undef TEV_RESQML_PROPERTY_FIELDS
constexpr RecordSchema kContinuous{"ContinuousProperty", kContinuousFields};
constexpr RecordSchema kDiscrete{"DiscreteProperty", kDiscreteFields};
constexpr RecordSchema kCategorical{"CategorialProperty", kCategoricalFields};

// Features and interpretations.
constexpr F kGeneticFields[] = {{"@uuid", K::Uuid}, {"GeneticBoundaryKind", K::Text}};
constexpr RecordSchema kGenetic{"GeneticBoundaryFeature", kGeneticFields};
constexpr F kTectonicFields[] = {{"@uuid", K::Uuid}, {"TectonicBoundaryKind", K::Text}};
constexpr RecordSchema kTectonic{"TectonicBoundaryFeature", kTectonicFields};
constexpr F kUuidOnlyFields[] = {{"@uuid", K::Uuid}};
constexpr RecordSchema kOrganization{"OrganizationFeature", kUuidOnlyFields};
// Three interpretation kinds share this list; their schemas differ in name alone. A change here
// reaches all of them.
constexpr F kInterpretationFields[] = {{"@uuid", K::Uuid}, {"Domain", K::Text}, {"InterpretedFeature", K::Reference}};
constexpr RecordSchema kFaultInterpretation{"FaultInterpretation", kInterpretationFields};
constexpr RecordSchema kHorizonInterpretation{"HorizonInterpretation", kInterpretationFields};
constexpr RecordSchema kEarthModelInterpretation{"EarthModelInterpretation", kInterpretationFields};

// Property kinds, lookup tables, the HDF5 proxy.
constexpr RecordSchema kPropertyKindDesc{"PropertyKindDesc", kUuidOnlyFields};
constexpr RecordSchema kExternalPart{"EpcExternalPartReference", kUuidOnlyFields};
// The key is signed, so a code such as -1 can be looked up too.
constexpr F kStringLookupFields[] = {{"Key", K::I64}, {"Value", K::Text}};
constexpr RecordSchema kStringLookup{"StringLookup", kStringLookupFields};
constexpr F kStringTableFields[] = {{"@uuid", K::Uuid}, {"Value", K::Record, O::ListRequired, &kStringLookup}};
constexpr RecordSchema kStringTable{"StringLookupTable", kStringTableFields};

// Sub-representations and connection sets.
constexpr F kElementIndicesFields[] = {{"IndexableElement", K::Indexable},
                                       {"Indices", K::Dataset, O::Required, nullptr, ElementType::I64}};
constexpr RecordSchema kElementIndices{"ElementIndices", kElementIndicesFields};
constexpr F kSubPatchFields[] = {{"PatchIndex", K::U64}, {"Count", K::U64},
                                 {"ElementIndices", K::Record, O::Required, &kElementIndices}};
constexpr RecordSchema kSubPatch{"SubRepresentationPatch", kSubPatchFields};
// As with 2D grids, the first patch is kept and any later one is skipped unread.
constexpr F kSubRepresentationFields[] = {
    {"Citation", K::Citation},
    {"@uuid", K::Uuid},
    {"RepresentedInterpretation", K::Reference, O::Optional},
    {"SupportingRepresentation", K::Reference},
    {"SubRepresentationPatch", K::Record, O::FirstWins, &kSubPatch},
};
constexpr RecordSchema kSubRepresentation{"SubRepresentation", kSubRepresentationFields};
// There is no Citation entry, so ResqmlObject::citation gives null for a connection set even when
// the XML has one.
constexpr F kConnectionSetFields[] = {
    {"@uuid", K::Uuid},
    {"RepresentedInterpretation", K::Reference},
    {"Count", K::U64},
    {"CellIndexPairs", K::Dataset, O::Required, nullptr, ElementType::I64},
    {"LocalFacePerCellIndexPairs", K::Dataset, O::Optional, nullptr, ElementType::I64},
    {"Grid", K::Reference},
};
constexpr RecordSchema kConnectionSet{"GridConnectionSetRepresentation", kConnectionSetFields};

// The package records.
constexpr F kOverrideFields[] = {{"@PartName", K::Text}, {"@ContentType", K::Text}};
constexpr RecordSchema kOverride{"Override", kOverrideFields};
// A content types part must hold at least one Override. Default elements match no field and are
// ignored.
constexpr F kTypesFields[] = {{"Override", K::Record, O::ListRequired, &kOverride}};
constexpr RecordSchema kTypes{"Types", kTypesFields};
constexpr F kRelationshipFields[] = {{"@Id", K::Text}, {"@Target", K::Text}, {"@Type", K::Text}};
constexpr RecordSchema kRelationship{"Relationship", kRelationshipFields};
// List instead of ListRequired: a Relationships element without children is valid and gives an
// empty result.
constexpr F kRelationshipsFields[] = {{"Relationship", K::Record, O::List, &kRelationship}};
constexpr RecordSchema kRelationships{"Relationships", kRelationshipsFields};

// Ties an object kind to its name in the files and to the table that reads it. The schema pointer
// refers to a constexpr object with static storage, so it needs no owner.
struct KindRow {
    ResqmlKind kind;
    std::string_view object_type;
    const RecordSchema* schema;
};

// Row n must describe the enumerator with value n, because object_type_name and schema_of index
// this array by the enum value without comparing kinds. A new kind therefore needs a row at the
// matching place, and one row too few would leave a null schema at the end. The texts are matched
// exactly, and some differ from the enumerator, as obj_PropertyKind does from PropertyKindDesc.
constexpr std::array<KindRow, kResqmlKindCount> kKinds{{
    {ResqmlKind::IjkGridRepresentation, "obj_IjkGridRepresentation", &kIjkGrid},
    {ResqmlKind::EpcExternalPartReference, "obj_EpcExternalPartReference", &kExternalPart},
    {ResqmlKind::HorizonInterpretation, "obj_HorizonInterpretation", &kHorizonInterpretation},
    {ResqmlKind::GeneticBoundaryFeature, "obj_GeneticBoundaryFeature", &kGenetic},
    {ResqmlKind::SubRepresentation, "obj_SubRepresentation", &kSubRepresentation},
    {ResqmlKind::EarthModelInterpretation, "obj_EarthModelInterpretation", &kEarthModelInterpretation},
    {ResqmlKind::OrganizationFeature, "obj_OrganizationFeature", &kOrganization},
    {ResqmlKind::LocalTime3dCRS, "obj_LocalTime3dCrs", &kTimeCrs},
    {ResqmlKind::ContinuousProperty, "obj_ContinuousProperty", &kContinuous},
    {ResqmlKind::LocalDepth3dCRS, "obj_LocalDepth3dCrs", &kDepthCrs},
    {ResqmlKind::TectonicBoundaryFeature, "obj_TectonicBoundaryFeature", &kTectonic},
    {ResqmlKind::FaultInterpretation, "obj_FaultInterpretation", &kFaultInterpretation},
    {ResqmlKind::CategorialProperty, "obj_CategoricalProperty", &kCategorical},
    {ResqmlKind::PropertyKindDesc, "obj_PropertyKind", &kPropertyKindDesc},
    {ResqmlKind::StringLookupTable, "obj_StringTableLookup", &kStringTable},
    {ResqmlKind::GridConnectionSetRepresentation, "obj_GridConnectionSetRepresentation", &kConnectionSet},
    {ResqmlKind::DiscreteProperty, "obj_DiscreteProperty", &kDiscrete},
    {ResqmlKind::TriangulatedSetRepresentation, "obj_TriangulatedSetRepresentation", &kTriangulated},
    {ResqmlKind::PolylineSetRepresentation, "obj_PolylineSetRepresentation", &kPolylineSet},
    {ResqmlKind::PointSetRepresentation, "obj_PointSetRepresentation", &kPointSet},
    {ResqmlKind::Grid2dRepresentation, "obj_Grid2dRepresentation", &kGrid2d},
}};

// ---- Value texts ----

bool is_xml_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Removes just the four characters XML counts as white space, independent of the locale. The
// result is a view into the same buffer, and a text of blanks alone becomes empty.
std::string_view trim_xml_blanks(std::string_view s) {
    while (!s.empty() && is_xml_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_xml_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Builds a message such as: invalid type: string "abc", expected u64. The text is quoted as it
// came, before any trimming, so stray blanks remain visible.
tev_helper::Error type_error(std::string_view text, std::string_view expected) {
    return tev_helper::Error(fmt::format("invalid type: string \"{}\", expected {}", text, expected));
}

template <class T>
std::optional<T> parse_unsigned_text(std::string_view raw) {
    std::string_view s = trim_xml_blanks(raw);
    // from_chars takes no leading "+", so one is removed here. A minus needs no check of its own:
    // for unsigned types from_chars refuses it, which also covers "+-5".
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Success needs both no error and every character used. "12 " passes after trimming, "12.0"
    // and "12abc" leave characters over, and 4294967296 overflows when T is 32 bits wide.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::int64_t> parse_signed_text(std::string_view raw) {
    std::string_view s = trim_xml_blanks(raw);
    // Remembers that a plus was removed. Without it "+-5" would turn into "-5", which from_chars
    // accepts for signed types.
    bool plus = false;
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        plus = true;
    }
    if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Folds only the first argument, so the second must already be lower case. Only the ASCII letters
// are folded, which keeps the outcome independent of the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// A decimal number (sign, digits, fraction, exponent), or inf, infinity and
// nan in any case with a sign. from_chars alone would take "nan(...)" and
// refuse a "+", so the grammar is checked here first.
std::optional<double> parse_double_text(std::string_view raw) {
    std::string_view s = trim_xml_blanks(raw);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
        // The special words are matched after the sign is removed, so "-INF" and "+Infinity" both
        // work and the sign is put back here.
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (equals_ignoring_case(s, "nan")) return negative ? -std::nan("") : std::nan("");
    // The sign is gone, so a second one ("--1") is refused here.
    if (s.front() == '+' || s.front() == '-') return std::nullopt;
    // Only the magnitude is parsed; the sign is applied to the result. "-2.5" is read as 2.5 and
    // negated, and "-0" becomes negative zero.
    const auto v = tev_helper::parse_decimal(s);
    if (!v) return std::nullopt;
    return negative ? -*v : *v;
}

// Accepts the four spellings of an XML Schema boolean and nothing else, so "True" and "yes" are
// refused.
std::optional<bool> parse_bool_text(std::string_view raw) {
    const std::string_view s = trim_xml_blanks(raw);
    if (s == "true" || s == "1") return true;
    if (s == "false" || s == "0") return false;
    return std::nullopt;
}

// Drops a namespace prefix: "resqml2:Citation" gives "Citation". The prefix is not resolved to its
// namespace, so equal local names from different namespaces are treated as the same.
std::string_view local_name(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The text of an element: its text and CDATA pieces, joined, as written.
std::string element_text(const pugi::xml_node& el) {
    // Text inside child elements is not collected, and blanks are left in place. The number and
    // boolean parsers trim for themselves, whereas text fields keep what is there.
    std::string out;
    for (const auto& c : el.children()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    }
    return out;
}

bool is_nil(const pugi::xml_node& el) {
    for (const auto& a : el.attributes()) {
        const std::string_view name = a.name();
        // The attribute must carry a prefix, as in xsi:nil; a plain "nil" is an ordinary attribute
        // and does not count. Whichever prefix is used is accepted.
        if (local_name(name) == "nil" && name != "nil") {
            const std::string_view v = a.value();
            if (v == "true" || v == "1") return true;
        }
    }
    return false;
}

// Names the expected type for the error text when scalar cannot parse a simple value.
std::string_view expecting(const FieldSpec& f) {
    switch (f.kind) {
    case K::U64: return "u64";
    case K::U32: return "u32";
    case K::I64: return "i64";
    case K::F64:
    case K::Measure: return "f64";
    case K::Bool: return "a boolean";
    default: break;
    }
    return "a text";
}

// Stateless interpreter of the schema tables. The methods call one another recursively: map asks
// element_value for each child, and element_value calls map again for nested shapes. Depth is
// bounded by the tables, which refer only to tables that contain no way back to themselves, and
// not by how deeply the document nests.
class Mapper {
public:
    // Reads attributes, then child elements, and finally checks for required fields that never
    // appeared. The first problem ends the call, and no partial record is returned. Names without
    // a field in the schema are skipped. The element's own name is not compared with the schema's,
    // so the caller must choose the right table.
    Result<Record> map(const pugi::xml_node& el, const RecordSchema& schema) const {
        Record r;
        // The record keeps a pointer to the table, so a schema passed in must outlive every record
        // made from it.
        r.schema = &schema;
        r.fields.resize(schema.fields.size());
        // Kept apart from the values because a nil element counts as present, for the duplicate
        // and missing checks, while its field stays empty.
        std::vector<bool> seen(schema.fields.size(), false);
        const bool parent_nil = is_nil(el);

        for (const auto& a : el.attributes()) {
            const std::string_view name = a.name();
            // Namespace declarations keep their full name. Cut at the colon, xmlns:type would
            // become "type" and be taken for the type attribute, while xsi:type is meant to be
            // shortened that way.
            const bool namespace_like = name.starts_with("xmlns") || name.starts_with("xml:");
            const std::string_view key = namespace_like ? name : local_name(name);
            const auto idx = find_field(schema, key, true);
            if (!idx) continue;
            const auto& f = schema.fields[*idx];
            // Two attributes with different prefixes can share a local name, such as type and
            // xsi:type. XML allows the pair, but here it is a duplicate.
            if (seen[*idx]) return fail(fmt::format("duplicate field `{}`", f.name));
            seen[*idx] = true;
            auto v = scalar(f, a.value());
            if (!v) return std::unexpected(std::move(v).error());
            r.fields[*idx] = std::move(*v);
        }

        for (const auto& c : el.children()) {
            if (c.type() != pugi::node_element) continue;
            const auto idx = find_field(schema, local_name(c.name()), false);
            if (!idx) continue;
            const auto& f = schema.fields[*idx];
            const bool list = f.occurs == O::List || f.occurs == O::ListRequired;
            if (seen[*idx] && !list) {
                // The skip comes before element_value, so a repeated element is not even parsed
                // and errors inside it go unnoticed.
                if (f.occurs == O::FirstWins || f.occurs == O::FirstOptional) continue;
                return fail(fmt::format("duplicate field `{}`", f.name));
            }
            // Nil blanks optional fields only. A nil mark on the parent blanks all its optional
            // children even if they hold text, while a required child is still parsed, so an empty
            // required number fails with a type error.
            if (f.occurs == O::Optional && (parent_nil || is_nil(c))) {
                seen[*idx] = true;
                continue;
            }
            auto v = element_value(f, c);
            if (!v) return std::unexpected(std::move(v).error());
            // Set only after the value was read, and for lists set again with each item, which
            // lets ListRequired pass the final check after one element.
            seen[*idx] = true;
            if (!list) {
                r.fields[*idx] = std::move(*v);
                continue;
            }
            if (f.kind == K::OffsetList) {
                // element_value wraps each Offset in a vector of one, because that vector is the
                // type the field stores. The single entry is moved out and appended, so repeated
                // elements build up one list in document order.
                if (!r.fields[*idx]) r.fields[*idx] = std::vector<LatticeOffset>{};
                std::get<std::vector<LatticeOffset>>(*r.fields[*idx])
                    .push_back(std::move(std::get<std::vector<LatticeOffset>>(*v).front()));
            } else {
                if (!r.fields[*idx]) r.fields[*idx] = std::vector<RecordPtr>{};
                std::get<std::vector<RecordPtr>>(*r.fields[*idx]).push_back(std::move(std::get<RecordPtr>(*v)));
            }
        }

        for (std::size_t i = 0; i < schema.fields.size(); ++i) {
            const auto o = schema.fields[i].occurs;
            // What remains is Required, ListRequired and FirstWins. Later code dereferences such
            // fields without a test and relies on this check; loosening a table entry means
            // looking at those uses as well.
            if (seen[i] || o == O::Optional || o == O::List || o == O::FirstOptional) continue;
            return fail(fmt::format("missing field `{}`", schema.fields[i].name));
        }
        return r;
    }

private:
    // Attributes and elements are searched as separate groups, marked by a leading "@" in the
    // table. An attribute uuid finds "@uuid", whereas a child element called uuid does not. The
    // comparison is case-sensitive.
    static std::optional<std::size_t> find_field(const RecordSchema& schema, std::string_view key, bool attribute) {
        for (std::size_t i = 0; i < schema.fields.size(); ++i) {
            const std::string_view name = schema.fields[i].name;
            const bool is_attr = name.starts_with('@');
            if (is_attr != attribute) continue;
            if ((is_attr ? name.substr(1) : name) == key) return i;
        }
        return std::nullopt;
    }

    // Converts plain text from either an attribute or an element. Number and boolean cases leave
    // the switch with break on failure and share the type error at the end; the others return
    // messages of their own.
    static Result<Value> scalar(const FieldSpec& f, std::string_view text) {
        switch (f.kind) {
        case K::Text: return Value{std::string(text)};
        case K::Uuid: {
            auto id = tev_helper::parse_uuid(text);
            if (!id) return fail("UUID parsing failed: " + id.error().full());
            return Value{*id};
        }
        case K::U64:
            if (auto v = parse_unsigned_text<std::uint64_t>(text)) return Value{*v};
            break;
        case K::U32:
            // The range is checked at 32 bits, but the value is stored as 64 bits, so such fields
            // are read back with get<std::uint64_t>.
            if (auto v = parse_unsigned_text<std::uint32_t>(text)) return Value{static_cast<std::uint64_t>(*v)};
            break;
        case K::I64:
            if (auto v = parse_signed_text(text)) return Value{*v};
            break;
        case K::F64:
            if (auto v = parse_double_text(text)) return Value{*v};
            break;
        case K::Bool:
            if (auto v = parse_bool_text(text)) return Value{*v};
            break;
        case K::KDirection:
            // These words are compared without trimming or case folding; " down" is refused.
            if (text == "down") return Value{KDirection::Down};
            if (text == "up") return Value{KDirection::Up};
            if (text == "not monotonic") return Value{KDirection::NotMonotonic};
            return fail(fmt::format("Unsupported K-Direction: {}", text));
        case K::Indexable: return Value{indexable_element_from_text(std::string(text))};
        // A kind that needs child elements cannot be built from plain text, for instance when it
        // is named by an attribute.
        default: return std::unexpected(type_error(text, record_name(f)));
        }
        return std::unexpected(type_error(text, expecting(f)));
    }

    static std::string record_name(const FieldSpec& f) {
        switch (f.kind) {
        case K::Reference: return "struct DataObjectReference";
        case K::Citation: return "struct Citation";
        case K::Dataset:
        case K::FixedDataset: return "struct DatasetHelper";
        case K::Points: return "struct PointDatasetProxy";
        case K::LatticeItems: return "struct IntegerLatticeArrayIntermediate";
        default: break;
        }
        // K::Record fields take the name from their nested table; the other word is only a
        // fallback when there is none.
        return fmt::format("struct {}", f.sub ? f.sub->name : std::string_view("record"));
    }

    // Structured kinds are handled here and stored behind shared pointers to const; everything
    // else falls through to scalar with the element's text.
    Result<Value> element_value(const FieldSpec& f, const pugi::xml_node& c) const {
        switch (f.kind) {
        case K::Measure: {
            auto v = parse_double_text(element_text(c));
            if (!v) return std::unexpected(type_error(element_text(c), "f64"));
            // The unit is optional and stays empty if no uom attribute is found. Other attributes
            // are ignored.
            Measure m{*v, std::nullopt};
            for (const auto& a : c.attributes()) {
                if (local_name(a.name()) == "uom") m.uom = a.value();
            }
            return Value{std::make_shared<const Measure>(std::move(m))};
        }
        case K::Citation: {
            auto r = map(c, kCitation);
            if (!r) return std::unexpected(std::move(r).error());
            return Value{std::make_shared<const Citation>(Citation{take_text(*r, 0), take_text(*r, 1), take_text(*r, 2)})};
        }
        case K::Reference: {
            auto r = reference(c);
            if (!r) return std::unexpected(std::move(r).error());
            return Value{std::make_shared<const DataObjectReference>(std::move(*r))};
        }
        case K::Dataset:
        case K::FixedDataset: {
            auto d = dataset(c, f.element, f.kind == K::FixedDataset);
            if (!d) return std::unexpected(std::move(d).error());
            return Value{std::make_shared<const Dataset>(std::move(*d))};
        }
        case K::Points: {
            // The helper record is temporary: it is mapped, resolved and dropped, and only the
            // resolved geometry is stored. A wrong mixture of fields therefore fails while reading
            // and not at first use.
            auto r = map(c, kPointProxy);
            if (!r) return std::unexpected(std::move(r).error());
            auto p = into_point_dataset(*r);
            if (!p) return std::unexpected(std::move(p).error());
            return Value{std::make_shared<const PointDataset>(std::move(*p))};
        }
        case K::Record: {
            // Every K::Record entry in the tables must name a nested table, because sub is
            // dereferenced without a check.
            auto r = map(c, *f.sub);
            if (!r) return std::unexpected(std::move(r).error());
            return Value{RecordPtr(std::make_shared<const Record>(std::move(*r)))};
        }
        case K::OffsetList: {
            auto r = map(c, kOffset);
            if (!r) return std::unexpected(std::move(r).error());
            // The vector of one matches the field's stored type; map merges these vectors into the
            // full list.
            std::vector<LatticeOffset> one;
            one.push_back(LatticeOffset{point(*r->record("Offset")), *r->get<Dataset>("Spacing")});
            return Value{std::move(one)};
        }
        case K::LatticeItems: return lattice_items(c);
        default: break;
        }
        return scalar(f, element_text(c));
    }

    // Moves the string out and leaves the field unusable, so it suits only a record about to be
    // discarded. The field must be present and hold text.
    static std::string take_text(Record& r, std::size_t i) { return std::move(std::get<std::string>(*r.fields[i])); }

    Result<DataObjectReference> reference(const pugi::xml_node& c) const {
        auto r = map(c, kReference);
        if (!r) return std::unexpected(std::move(r).error());
        DataObjectReference out;
        out.content_type = take_text(*r, 0);
        out.title = take_text(*r, 1);
        out.uuid = std::get<Uuid>(*r->fields[2]);
        // The version is the one optional entry, so its slot may be empty and has to be tested
        // before take_text dereferences it.
        if (r->fields[3]) out.version_string = take_text(*r, 3);
        return out;
    }

    // The form is told by the children, never by xsi:type (only logged);
    // an abstract-typed array must still name its type.
    Result<Dataset> dataset(const pugi::xml_node& c, ElementType t, bool fixed) const {
        // The element type selects how constants are parsed, so an integer array with Value "1.5"
        // already fails in this mapping step.
        auto r = map(c, helper_schema(t));
        if (!r) return std::unexpected(std::move(r).error());
        if (!fixed && !r->get<std::string>("@type")) return fail("missing field `@type`");
        return into_dataset(*r);
    }

    // Reads a sequence in which StartValue and Offset may alternate, keeping document order. The
    // tables describe named fields and not such a choice of elements, so this is written by hand.
    // It checks the single items only; how many of each are needed is decided in
    // into_point_dataset.
    Result<Value> lattice_items(const pugi::xml_node& c) const {
        std::vector<LatticeItem> items;
        for (const auto& item : c.children()) {
            if (item.type() == pugi::node_pcdata || item.type() == pugi::node_cdata) {
                // Blanks between elements come from indentation and are ignored, but real text is
                // an error.
                if (!trim_xml_blanks(item.value()).empty()) {
                    return fail("unknown variant `$text`, expected `Offset` or `StartValue`");
                }
                continue;
            }
            if (item.type() != pugi::node_element) continue;
            const std::string_view name = local_name(item.name());
            if (name == "StartValue") {
                const std::string text = element_text(item);
                auto v = parse_unsigned_text<std::uint64_t>(text);
                if (!v) return std::unexpected(type_error(text, "u64"));
                // A start item has no count of its own and carries 0 there.
                items.push_back(LatticeItem{true, *v, 0});
            } else if (name == "Offset") {
                auto r = map(item, kLatticeValue);
                if (!r) return std::unexpected(std::move(r).error());
                items.push_back(LatticeItem{false, *r->get<std::uint64_t>("Value"), *r->get<std::uint64_t>("Count")});
            } else {
                return fail(fmt::format("unknown variant `{}`, expected `Offset` or `StartValue`", name));
            }
        }
        if (items.empty()) return fail("missing field `$value`");
        return Value{std::move(items)};
    }

public:
    // Requires a record read with the Point3d table, whose three coordinates are all required,
    // since the values are dereferenced unchecked. Public because into_point_dataset uses it
    // outside the class.
    static Point3d point(const Record& r) {
        return Point3d{*r.get<double>("Coordinate1"), *r.get<double>("Coordinate2"), *r.get<double>("Coordinate3")};
    }
};

} // namespace

// ---- Conversions ----

Result<Dataset> into_dataset(const Record& helper) {
    // Settles which form an array was written in. The order gives priority: a nested Values record
    // wins over a path on the element itself, and that wins over a constant. Fields of a form that
    // lost are ignored.
    Dataset out;
    if (const auto* type = helper.get<std::string>("@type")) out.type_name = *type;
    // NullValue has the type chosen by the helper table, and it is kept for all three forms
    // because it is read before the form is known.
    if (const auto* n = helper.value("NullValue")) {
        if (const auto* d = std::get_if<double>(n)) out.null_value = *d;
        else if (const auto* i = std::get_if<std::int64_t>(n)) out.null_value = *i;
        else if (const auto* b = std::get_if<bool>(n)) out.null_value = *b;
    }
    if (const auto* values = helper.record("Values")) {
        out.content = Hdf5Dataset{*values->get<std::string>("PathInHdfFile"),
                                  *values->get<DataObjectReference>("HdfProxy")};
        return out;
    }
    if (const auto* path = helper.get<std::string>("PathInHdfFile")) {
        const auto* proxy = helper.get<DataObjectReference>("HdfProxy");
        // A path without a proxy fails at once and does not fall back to Value and Count, even if
        // these are present.
        if (!proxy) return fail("Unknown dataset structure");
        out.content = Hdf5Dataset{*path, *proxy};
        return out;
    }
    const auto* value = helper.value("Value");
    const auto* count = helper.get<std::uint64_t>("Count");
    // A constant needs both parts: Value 1 with Count 5000 stands for 5000 ones without an HDF5
    // dataset.
    if (!value || !count) return fail("Unknown dataset structure");
    Scalar s;
    if (const auto* d = std::get_if<double>(value)) s = *d;
    else if (const auto* i = std::get_if<std::int64_t>(value)) s = *i;
    else s = std::get<bool>(*value);
    out.content = ConstantArray{s, *count};
    return out;
}

Result<PointDataset> into_point_dataset(const Record& proxy) {
    // Tries the forms in a fixed order: origin with offsets, explicit coordinates, parametric
    // lines, and finally z values over a supporting geometry. The first that fits decides, and the
    // rest of the fields are not examined.
    const auto* origin = proxy.record("Origin");
    const auto* offsets = proxy.get<std::vector<LatticeOffset>>("Offset");
    // An Offset list exists only after at least one element was read, so non-null also means
    // non-empty. An origin without offsets is no error here and falls through to the next forms.
    if (origin && offsets) return PointDataset{LatticePoints{Mapper::point(*origin), *offsets}};
    if (const auto* coordinates = proxy.get<Dataset>("Coordinates")) return PointDataset{Hdf5Points{*coordinates}};
    if (const auto* parameters = proxy.record("Parameters")) {
        // Fetched as a RecordPtr and not through record(), since the geometry takes over the
        // shared pointer and must not depend on the helper record's lifetime.
        const auto* lines = proxy.get<RecordPtr>("ParametricLines");
        if (!lines) return fail("Expect parametric_lines to be set when parameters are provided for a point geometry");
        return PointDataset{ParametricPoints{*parameters->get<Dataset>("Values"), *lines}};
    }
    const auto* sg = proxy.record("SupportingGeometry");
    if (!sg) return fail("Expect supporting_geometry to be set if no coordinates are provided for a point geometry");
    std::variant<SupportingLattice, SupportingNodeIndices> supporting;
    const auto* sg_origin = sg->record("Origin");
    const auto* sg_offsets = sg->get<std::vector<LatticeOffset>>("Offset");
    const auto* indices = sg->get<std::vector<LatticeItem>>("NodeIndicesOnSupportingRepresentation");
    constexpr const char* kInvalid = "Invalid supporting geometries in Grid2DRepresentation";
    // The origin decides the branch. With it, offsets are needed and node indices are forbidden;
    // without it, node indices are needed and offsets are forbidden. Any other combination fails
    // with the same message.
    if (sg_origin) {
        if (!sg_offsets || indices) return fail(kInvalid);
        supporting = SupportingLattice{Mapper::point(*sg_origin), *sg_offsets};
    } else {
        if (sg_offsets || !indices) return fail(kInvalid);
        const auto* rep = sg->get<DataObjectReference>("SupportingRepresentation");
        if (!rep) return fail("Expect `SupportingRepresentation` field to exist");
        SupportingNodeIndices n;
        bool start = false;
        for (const auto& item : *indices) {
            // The first StartValue counts and later ones are dropped, wherever it stands among the
            // offsets. StartValue 10 with Offsets (1, 4) and (5, 2) gives start 10 and the pairs
            // {1, 4} and {5, 2}, in document order.
            if (item.is_start && !start) {
                n.start = item.value;
                start = true;
            } else if (!item.is_start) {
                n.offsets.emplace_back(item.value, item.count);
            }
        }
        if (!start) return fail("No offset found");
        // One offset would describe only a single row of nodes. More than two are accepted here.
        if (n.offsets.size() < 2) return fail("Must have at least 2 offsets to make an array.");
        n.supporting_representation = *rep;
        supporting = std::move(n);
    }
    const auto* z = proxy.get<Dataset>("ZValues");
    // Checked last, so a faulty supporting geometry is reported before missing z values.
    if (!z) return fail("Expect z_values to be set if no coordinates are provided for a point geometry");
    return PointDataset{ZValuePoints{*z, std::move(supporting)}};
}

// ---- Kinds and objects ----

std::string_view object_type_name(ResqmlKind kind) { return kKinds[static_cast<std::size_t>(kind)].object_type; }

// A linear search over exact names; an object type that is not listed gives an empty result, and
// the caller decides whether to skip it.
std::optional<ResqmlKind> kind_from_object_type(std::string_view object_type) {
    for (const auto& row : kKinds) {
        if (row.object_type == object_type) return row.kind;
    }
    return std::nullopt;
}

// Never compares the kind in the row, so it depends on the table being in enum order.
const RecordSchema& schema_of(ResqmlKind kind) { return *kKinds[static_cast<std::size_t>(kind)].schema; }

// Requires a filled record. Each schema in the kind table requires "@uuid", so the value is
// present in any object that read_object returned.
const Uuid& ResqmlObject::uuid() const { return *record->get<Uuid>("@uuid"); }

// Null for kinds whose table has no Citation, such as the coordinate systems and features, as well
// as for an object without a record.
const Citation* ResqmlObject::citation() const { return record ? record->get<Citation>("Citation") : nullptr; }

Result<ResqmlObject> read_object(ResqmlKind kind, std::string_view xml, std::string_view part_name) {
    // Must be declared before root and live until mapping is done, because the nodes belong to the
    // document. The record owns copies of its strings, so the document may go when the function
    // returns.
    pugi::xml_document doc;
    auto root = parse_xml_part(doc, xml, part_name);
    if (!root) return std::unexpected(std::move(root).error());
    auto r = Mapper{}.map(*root, schema_of(kind));
    if (!r) return std::unexpected(std::move(r).error());
    // The table for this kind lets both fields be missing, so mapping alone does not prove that
    // the object is complete.
    if (kind == ResqmlKind::TriangulatedSetRepresentation) {
        if (!r->get<Citation>("Citation")) return fail("Exactly one citation.");
        if (r->list("TrianglePatch").empty()) return fail("At least on triangle_patch.");
    }
    return ResqmlObject{kind, std::make_shared<const Record>(std::move(*r))};
}

Result<std::vector<RawOverride>> read_types(std::string_view xml, std::string_view part_name) {
    pugi::xml_document doc;
    auto root = parse_xml_part(doc, xml, part_name);
    if (!root) return std::unexpected(std::move(root).error());
    auto r = Mapper{}.map(*root, kTypes);
    if (!r) return std::unexpected(std::move(r).error());
    std::vector<RawOverride> out;
    // Both attributes are required by the Override table, so they can be dereferenced. Duplicate
    // part names are passed on unchanged, in document order.
    for (const auto& o : r->list("Override")) {
        out.push_back(RawOverride{*o->get<std::string>("@PartName"), *o->get<std::string>("@ContentType")});
    }
    return out;
}

Result<std::vector<RawRelationship>> read_relationships(std::string_view xml, std::string_view part_name) {
    // A blank part means no relationships and returns before the XML parser sees it, since there
    // would be no root element to map. A Relationships element without children gives the same
    // empty list.
    if (trim_xml_blanks(xml).empty()) return std::vector<RawRelationship>{};
    pugi::xml_document doc;
    auto root = parse_xml_part(doc, xml, part_name);
    if (!root) return std::unexpected(std::move(root).error());
    auto r = Mapper{}.map(*root, kRelationships);
    if (!r) return std::unexpected(std::move(r).error());
    std::vector<RawRelationship> out;
    // Id, Target and Type are required attributes, so a relationship lacking one has already
    // failed in map. Targets are returned as written, without being resolved against a folder.
    for (const auto& e : r->list("Relationship")) {
        out.push_back(RawRelationship{*e->get<std::string>("@Id"), *e->get<std::string>("@Target"),
                                      *e->get<std::string>("@Type")});
    }
    return out;
}

} // namespace tev_parsers::resqml
