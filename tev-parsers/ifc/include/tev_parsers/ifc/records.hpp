#pragma once

// The typed records of an IFC file and their index. Every data entity whose
// keyword the reader knows becomes the record of its kind, keeping only
// the attributes the extractions, the units and the header read; any other
// entity keeps its keyword alone. The index finds records by instance
// number and, in file order, by kind.
//
//   auto entities = read_entities(file, "site.ifc");   // schema checked, every entity converted
//   IfcIndex index(*entities);
//   const auto* p = index.find_as<CartesianPoint>(12);
//   for (auto [number, record] : index.of_kind(IfcKind::ShapeRepresentation)) ...

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tev_geometry/attributes.hpp"
#include "tev_geometry/color.hpp"
#include "tev_geometryhelper/types/point.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers::ifc {

using Point = tev_geometryhelper::types::Point;
using Refs = std::vector<std::uint64_t>;

enum class UnitType : std::uint8_t { Length, Area, Volume, PlaneAngle, Time, Mass, Other };

struct Project {
    std::optional<std::string> name;
    std::string long_name;  // "Unnamed Project" when the file gives none
    std::uint64_t units_in_context = 0;
};
struct CartesianPoint {
    double x = 0.0, y = 0.0, z = 0.0;  // z 0 for a point written with two coordinates
};
// Three- and two-dimensional point lists alike (z 0 for the latter).
struct CartesianPointList3D {
    std::vector<Point> coord_list;
    bool two_d = false;
};
// Triangulated face sets and their subtypes (irregular networks). With a
// PnIndex, an index i names CoordList point PnIndex[i].
struct TriangulatedFaceSet {
    std::uint64_t coordinates = 0;
    std::vector<std::array<std::uint64_t, 3>> coord_index;  // 1-based
    std::vector<std::uint64_t> pn_index;                    // 1-based; empty when absent
};
struct Axis2Placement3D {
    std::uint64_t location = 0;
    std::optional<std::uint64_t> axis;
    std::optional<std::uint64_t> ref_direction;
};
struct LocalPlacement {
    std::optional<std::uint64_t> placement_rel_to;
    std::uint64_t relative_placement = 0;
};
struct ProductDefinitionShape {
    Refs representations;
};
struct ShapeRepresentation {
    std::string representation_type;
    Refs items;
};
// Any product (every IfcProduct subtype of IFC 2x3, 4 and 4.3, and an
// entity of another keyword whose attributes have a product's form): its
// IFC name, placement and representation. Spaces and openings are
// `left_out`: rooms and voids, not solid geometry.
struct Product {
    std::string entity;  // "IfcValve"; an unknown keyword as written
    std::string name;
    std::optional<std::uint64_t> object_placement;
    std::optional<std::uint64_t> representation;
    std::optional<std::uint64_t> axis;  // an IFC 4.1 alignment's IfcAlignmentCurve
    bool left_out = false;
    bool by_form = false;  // an unknown keyword of a product's form
};
struct Brep {
    std::uint64_t outer = 0;
};
struct ShellBasedSurfaceModel {
    Refs sbsm_boundary;
};
struct ClosedShell {
    Refs cfs_faces;
};
struct Face {
    Refs bounds;
};
// Outer bounds and plain bounds (`outer` false); Orientation false walks
// the loop backwards.
struct FaceOuterBound {
    std::uint64_t bound = 0;
    bool orientation = true;
    bool outer = true;
};
struct PolyLoop {
    Refs polygon;
};
struct GeometricCurveSet {
    Refs elements;
};
struct CompositeCurve {
    Refs segments;
};
struct CompositeCurveSegment {
    bool transition_continuous = false;
    std::uint64_t parent_curve = 0;
};
struct Polyline {
    Refs points;
};
struct AlignmentCurve {
    std::uint64_t horizontal = 0;
    std::optional<std::uint64_t> vertical;
};
struct Alignment2DHorizontal {
    double start_dist_along = 0.0;
    Refs segments;
};
struct Alignment2DHorizontalSegment {
    std::uint64_t curve_geometry = 0;
};
struct LineSegment2D {
    std::uint64_t start_point = 0;
    double start_direction = 0.0, segment_length = 0.0;
};
struct CircularArcSegment2D {
    std::uint64_t start_point = 0;
    double start_direction = 0.0, segment_length = 0.0, radius = 0.0;
    bool is_ccw = false;
};
struct Alignment2DVertical {
    Refs segments;
};
struct Alignment2DVerSegLine {
    double start_dist_along = 0.0, horizontal_length = 0.0, start_height = 0.0, start_gradient = 0.0;
};
struct Alignment2DVerSegCircularArc {
    double start_dist_along = 0.0, horizontal_length = 0.0, start_height = 0.0, start_gradient = 0.0, radius = 0.0;
    bool is_convex = false;
};
struct Unit {
    double factor = 1.0;
    UnitType unit_type = UnitType::Other;
};
struct UnitAssignment {
    Refs units;
};
struct ProjectedCRS {
    std::string name;
    std::string description;
};
struct StyledItem {
    std::optional<std::uint64_t> item;
    Refs styles;
};
struct PresentationStyleAssignment {
    Refs styles;
};
struct SurfaceStyle {
    Refs styles;
};
// Shading and its rendering subtype: the surface colour comes first.
struct SurfaceStyleShading {
    std::uint64_t surface_colour = 0;
};
struct CurveStyle {
    std::optional<std::uint64_t> curve_colour;
};
struct ColourRgb {
    tev_geometry::Color colour;
};
struct PropertySet {
    Refs has_properties;
};
struct PropertySingleValue {
    tev_geometry::ObjectAttributeKey name;
    tev_geometry::ObjectAttributeValue nominal_value;
};
struct RelDefinesByProperties {
    Refs related_objects;
    std::uint64_t relating_property_definition = 0;
};
// IfcMapConversion and its scaled form, unset attributes at their
// defaults: the local x and y are scaled (scale, then the scaled form's
// factors), turned so that the local x axis points along (abscissa,
// ordinate) of the target system and moved by the eastings and northings.
struct MapConversion {
    std::optional<std::uint64_t> target_crs;
    double eastings = 0.0, northings = 0.0, height = 0.0;
    double abscissa = 1.0, ordinate = 0.0;
    double scale = 1.0, factor_x = 1.0, factor_y = 1.0, factor_z = 1.0;
};
// Any other entity: its keyword alone is kept, so that what is not read
// can be named.
struct Unrecognised {
    std::string keyword;
    // A map conversion that moves nothing (no offset, no rotation, scale
    // 1): the local frame is the projected system itself.
    bool identity = false;
    // A map conversion's attributes, where they parse and its x axis has
    // a direction.
    std::optional<MapConversion> conversion;
};
struct Direction {
    double x = 0.0, y = 0.0, z = 0.0;
};
struct PolygonalFaceSet {
    std::uint64_t coordinates = 0;
    Refs faces;
    std::vector<std::uint64_t> pn_index;
};
// A polygon of a polygonal face set, with its voids when it has any.
struct IndexedPolygonalFace {
    std::vector<std::uint64_t> coord_index;
    std::vector<std::vector<std::uint64_t>> inner;
};
// Line segments ("IFCLINEINDEX") and arcs through three points
// ("IFCARCINDEX") of a point list; no segments: one line through all.
struct IndexedPolyCurve {
    std::uint64_t points = 0;
    std::optional<std::vector<std::pair<bool, std::vector<std::uint64_t>>>> segments;  // (arc, indices)
};
struct MappedItem {
    std::uint64_t source = 0;
    std::uint64_t target = 0;
};
struct RepresentationMap {
    std::uint64_t origin = 0;
    std::uint64_t mapped_representation = 0;
};
// The uniform operator and its non-uniform subtype: Scale2 and Scale3
// (y and z) default to Scale.
struct CartesianTransformationOperator3D {
    std::optional<std::uint64_t> axis1, axis2, axis3;
    std::uint64_t local_origin = 0;
    std::optional<double> scale, scale2, scale3;
};

using IfcRecord =
    std::variant<Unrecognised, Project, CartesianPoint, CartesianPointList3D, TriangulatedFaceSet, Axis2Placement3D,
                 LocalPlacement, ProductDefinitionShape, ShapeRepresentation, Product, Brep, ShellBasedSurfaceModel,
                 ClosedShell, Face, FaceOuterBound, PolyLoop, GeometricCurveSet, CompositeCurve, CompositeCurveSegment,
                 Polyline, AlignmentCurve, Alignment2DHorizontal, Alignment2DHorizontalSegment,
                 LineSegment2D, CircularArcSegment2D, Alignment2DVertical, Alignment2DVerSegLine,
                 Alignment2DVerSegCircularArc, Unit, UnitAssignment, ProjectedCRS, StyledItem,
                 PresentationStyleAssignment, SurfaceStyle, SurfaceStyleShading, CurveStyle, ColourRgb, PropertySet,
                 PropertySingleValue, RelDefinesByProperties, Direction, PolygonalFaceSet, IndexedPolygonalFace,
                 IndexedPolyCurve, MappedItem, RepresentationMap, CartesianTransformationOperator3D>;

// The kind of a record: the index of its alternative.
enum class IfcKind : std::uint8_t {
    Unrecognised, Project, CartesianPoint, CartesianPointList3D, TriangulatedFaceSet, Axis2Placement3D,
    LocalPlacement, ProductDefinitionShape, ShapeRepresentation, Product, Brep, ShellBasedSurfaceModel,
    ClosedShell, Face, FaceOuterBound, PolyLoop, GeometricCurveSet, CompositeCurve, CompositeCurveSegment,
    Polyline, AlignmentCurve, Alignment2DHorizontal, Alignment2DHorizontalSegment, LineSegment2D,
    CircularArcSegment2D, Alignment2DVertical, Alignment2DVerSegLine, Alignment2DVerSegCircularArc, Unit,
    UnitAssignment, ProjectedCRS, StyledItem, PresentationStyleAssignment, SurfaceStyle, SurfaceStyleShading,
    CurveStyle, ColourRgb, PropertySet, PropertySingleValue, RelDefinesByProperties, Direction, PolygonalFaceSet,
    IndexedPolygonalFace, IndexedPolyCurve, MappedItem, RepresentationMap, CartesianTransformationOperator3D, Count
};
static_assert(static_cast<std::size_t>(IfcKind::Count) == std::variant_size_v<IfcRecord>);

inline IfcKind kind_of(const IfcRecord& r) { return static_cast<IfcKind>(r.index()); }

struct IfcEntry {
    std::uint64_t number = 0;
    IfcRecord record;
};
using EntityList = std::vector<IfcEntry>;

// The unit of a unit entity from its words: the type between dots
// (".LENGTHUNIT."), the SI prefix (".MILLI.", "$" or empty) and the name
// ("'degree'" scales a plane angle to radians). Unknown types are `Other`.
Unit unit_from_words(std::string_view type, std::string_view prefix, std::string_view name);

// The record of one data entity; a known keyword whose parameters do not
// fit fails, naming the attribute.
tev_helper::Result<IfcRecord> to_record(std::string_view keyword, std::string_view parameters);

// Reads the statements of a whole file. A FILE_SCHEMA naming an IFC schema
// other than 4.x ends it with "Only IFC version 4.x is supported by TEV.
// This file is IFC version {}" (X read as "."). A file cut before the end
// of its DATA section fails "IFC file ends before ENDSEC; of its DATA
// section", one cut after it "IFC file ends before END-ISO-10303-21;"; a
// point or direction with a coordinate that is not finite fails "{entity}
// {number} has a coordinate that is not a finite number". Errors carry the file name
// and the entity's number and byte.
tev_helper::Result<EntityList> read_entities(LocalFile& file, std::string_view file_name);
tev_helper::Result<EntityList> read_entities_from(std::string_view bytes, std::string_view file_name);

// FNV-1a over the 8 little-endian bytes of a number: cheap, unkeyed.
struct FnvHash {
    std::size_t operator()(std::uint64_t v) const noexcept {
        std::uint64_t h = 0xcbf29ce484222325ULL;
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 0x100000001b3ULL;
        }
        return static_cast<std::size_t>(h);
    }
};

class IfcIndex {
public:
    // Borrows `entities`, which must outlive the index. A number that
    // occurs twice finds its last entity; `of_kind` lists both.
    explicit IfcIndex(const EntityList& entities);

    [[nodiscard]] const IfcRecord* find(std::uint64_t number) const {
        auto it = by_number_.find(number);
        return it == by_number_.end() ? nullptr : &(*entities_)[it->second].record;
    }
    template <typename T>
    [[nodiscard]] const T* find_as(std::uint64_t number) const {
        const IfcRecord* r = find(number);
        return r == nullptr ? nullptr : std::get_if<T>(r);
    }
    // The entries of one kind in file order (empty when the file has none).
    [[nodiscard]] std::span<const IfcEntry* const> of_kind(IfcKind kind) const {
        return by_kind_[static_cast<std::size_t>(kind)];
    }
    template <typename T>
    [[nodiscard]] const T* first_of() const {
        auto list = of_kind(static_cast<IfcKind>(IfcRecord(T{}).index()));
        return list.empty() ? nullptr : std::get_if<T>(&list.front()->record);
    }
    // The long name of the first project, or "Project name not found.".
    [[nodiscard]] tev_helper::Result<std::string> project_name() const;

private:
    const EntityList* entities_;
    std::unordered_map<std::uint64_t, std::size_t, FnvHash> by_number_;
    std::array<std::vector<const IfcEntry*>, static_cast<std::size_t>(IfcKind::Count)> by_kind_;
};

// The factors of the first length and first plane-angle unit among `units`:
// "Could not find length unit. Aborting." / "Could not find angular unit.
// Aborting.".
tev_helper::Result<std::pair<double, double>> length_and_angle_units(const Refs& units, const IfcIndex& index);

// The IFC names of every product subtype the reader places (IFC 2x3, 4
// and 4.3), in alphabetical order, and those it leaves out.
std::span<const std::string_view> product_entities();
bool product_left_out(std::string_view entity);

// The IFC name of an entity's keyword ("IFCEXTRUDEDAREASOLID" gives
// "IfcExtrudedAreaSolid") for the names the reader reports; a keyword it
// does not know is given as written.
std::string entity_name(std::string_view keyword);

} // namespace tev_parsers::ifc
