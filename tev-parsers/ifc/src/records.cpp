#include "tev_parsers/ifc/records.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "tev_helper/time.hpp"
#include "tev_parsers/ifc/step.hpp"

namespace tev_parsers::ifc {

namespace {

using tev_helper::Result;

// The parameters of one entity, attribute by attribute.
class Attrs {
public:
    explicit Attrs(std::string_view parameters) : cursor_(parameters) {}

    // The next attribute; a missing one fails.
    Result<std::string_view> next() {
        auto t = cursor_.next();
        if (!t) return std::unexpected(std::move(t).error());
        if (!*t) return tev_helper::failf("attribute {} is missing", position_ + 1);
        ++position_;
        return **t;
    }
    Result<void> skip(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (auto t = next(); !t) return std::unexpected(std::move(t).error());
        }
        return {};
    }
    // The value of the next attribute through `convert`; its failure names
    // the attribute.
    template <typename F>
    auto read(F&& convert) -> decltype(convert(std::string_view{})) {
        auto t = next();
        if (!t) return std::unexpected(std::move(t).error());
        auto v = convert(*t);
        if (!v) v.error().context(fmt::format("attribute {}", position_));
        return v;
    }
    // The next attribute when there is one (trailing optional attributes
    // may be left out by some writers).
    Result<std::optional<std::string_view>> maybe_next() {
        auto t = cursor_.next();
        if (!t) return std::unexpected(std::move(t).error());
        if (*t) ++position_;
        return *t;
    }

private:
    ArgCursor cursor_;
    std::size_t position_ = 0;
};

Result<double> real_or_zero(std::string_view t) {
    if (is_unset(t)) return 0.0;
    return to_real(t);
}

Result<Point> point_of(std::string_view token) {
    auto list = to_list(token);
    if (!list) return std::unexpected(std::move(list).error());
    std::array<double, 3> c{};
    std::size_t n = 0;
    for (;;) {
        auto item = list->next();
        if (!item) return std::unexpected(std::move(item).error());
        if (!*item) break;
        if (n == 3) return tev_helper::fail("a point has two or three coordinates");
        auto v = to_real(**item);
        if (!v) return std::unexpected(std::move(v).error());
        c[n++] = *v;
    }
    if (n < 2) return tev_helper::fail("a point has two or three coordinates");
    return Point{c[0], c[1], c[2]};
}

Result<std::uint64_t> index_of(std::string_view token) {
    auto v = to_integer(token);
    if (!v) return std::unexpected(std::move(v).error());
    // 0 and negative indices name no point: kept as 0, which the face-set
    // reader refuses with the face it belongs to.
    return *v < 1 ? std::uint64_t{0} : static_cast<std::uint64_t>(*v);
}

Result<tev_geometry::ObjectAttributeValue> nominal_value(std::string_view token) {
    using V = tev_geometry::ObjectAttributeValue;
    if (is_unset(token)) return V{};
    auto typed = to_typed(token);
    if (!typed) return V{};  // an untyped or malformed value carries nothing we read
    const std::string_view type = typed->type;
    const std::string_view inner = typed->inner;
    if (!inner.empty() && inner.front() == '\'') {
        auto s = decode_string(inner);
        if (!s) return std::unexpected(std::move(s).error());
        return V{std::move(*s)};
    }
    if (type == "IFCREAL") {
        auto v = to_real(inner);
        if (!v) return std::unexpected(std::move(v).error());
        return V{*v};
    }
    if (type == "IFCINTEGER") {
        auto v = to_integer(inner);
        if (!v) return std::unexpected(std::move(v).error());
        return V{*v};
    }
    if (type == "IFCBOOLEAN" || type == "IFCLOGICAL") {
        if (inner == ".U." || inner == ".UNKNOWN.") return V{};
        auto v = to_bool(inner);
        if (!v) return std::unexpected(std::move(v).error());
        return V{*v};
    }
    if (type == "IFCTIMESTAMP") {
        auto v = to_integer(inner);
        if (!v) return std::unexpected(std::move(v).error());
        auto t = tev_helper::utc_from_unix(*v, 0);
        if (!t) return std::unexpected(std::move(t).error());
        return V{*t};
    }
    return V{};
}

using Converter = Result<IfcRecord> (*)(Attrs&);

#define TRY_AS(var, expr)                                              \
    auto var##_r = (expr);                                             \
    if (!var##_r) return std::unexpected(std::move(var##_r).error()); \
    auto var = std::move(*var##_r)

Result<IfcRecord> conv_project(Attrs& a) {
    if (auto s = a.skip(2); !s) return std::unexpected(std::move(s).error());
    TRY_AS(name, a.read(to_opt_string));
    if (auto s = a.skip(2); !s) return std::unexpected(std::move(s).error());
    TRY_AS(long_name, a.read(to_opt_string));
    if (auto s = a.skip(2); !s) return std::unexpected(std::move(s).error());
    auto units = a.maybe_next();
    if (!units) return std::unexpected(std::move(units).error());
    Project p{std::move(name), long_name ? std::move(*long_name) : std::string("Unnamed Project"), 0};
    if (*units && !is_unset(**units)) {
        auto u = to_ref(**units);
        if (u) p.units_in_context = *u;
    }
    return IfcRecord{std::move(p)};
}

Result<IfcRecord> conv_point(Attrs& a) {
    TRY_AS(p, a.read(point_of));
    return IfcRecord{CartesianPoint{p.x, p.y, p.z}};
}

Result<IfcRecord> conv_point_list(Attrs& a) {
    TRY_AS(token, a.next());
    auto list = to_list(token);
    if (!list) return std::unexpected(std::move(list).error());
    CartesianPointList3D out;
    out.coord_list.reserve(list_size(token));
    for (;;) {
        auto item = list->next();
        if (!item) return std::unexpected(std::move(item).error());
        if (!*item) break;
        auto p = point_of(**item);
        if (!p) {
            p.error().context(fmt::format("point {} of the list", out.coord_list.size() + 1));
            return std::unexpected(std::move(p).error());
        }
        out.coord_list.push_back(*p);
    }
    return IfcRecord{std::move(out)};
}

Result<IfcRecord> conv_face_set(Attrs& a) {
    TRY_AS(coordinates, a.read(to_ref));
    if (auto s = a.skip(2); !s) return std::unexpected(std::move(s).error());
    TRY_AS(token, a.next());
    auto list = to_list(token);
    if (!list) return std::unexpected(std::move(list).error());
    TriangulatedFaceSet out{coordinates, {}};
    out.coord_index.reserve(list_size(token));
    for (;;) {
        auto item = list->next();
        if (!item) return std::unexpected(std::move(item).error());
        if (!*item) break;
        auto triple = to_list(**item);
        if (!triple) return std::unexpected(std::move(triple).error());
        std::array<std::uint64_t, 3> t{};
        for (std::size_t k = 0; k < 4; ++k) {
            auto v = triple->next();
            if (!v) return std::unexpected(std::move(v).error());
            if (k == 3) {
                if (*v) return tev_helper::failf("triangle {} has more than three indices", out.coord_index.size() + 1);
                break;
            }
            if (!*v) return tev_helper::failf("triangle {} has fewer than three indices", out.coord_index.size() + 1);
            auto i = index_of(**v);
            if (!i) return std::unexpected(std::move(i).error());
            t[k] = *i;
        }
        out.coord_index.push_back(t);
    }
    return IfcRecord{std::move(out)};
}

Result<IfcRecord> conv_axis2(Attrs& a) {
    TRY_AS(location, a.read(to_ref));
    return IfcRecord{Axis2Placement3D{location}};
}

Result<IfcRecord> conv_local_placement(Attrs& a) {
    TRY_AS(rel, a.read(to_opt_ref));
    TRY_AS(relative, a.read(to_ref));
    return IfcRecord{LocalPlacement{rel, relative}};
}

Result<IfcRecord> conv_product_shape(Attrs& a) {
    if (auto s = a.skip(2); !s) return std::unexpected(std::move(s).error());
    TRY_AS(reps, a.read(to_ref_list));
    return IfcRecord{ProductDefinitionShape{std::move(reps)}};
}

Result<IfcRecord> conv_shape_rep(Attrs& a) {
    if (auto s = a.skip(2); !s) return std::unexpected(std::move(s).error());
    TRY_AS(type, a.read(to_opt_string));
    TRY_AS(items, a.read(to_ref_list));
    return IfcRecord{ShapeRepresentation{type ? std::move(*type) : std::string(), std::move(items)}};
}

Result<IfcRecord> product(Attrs& a, bool proxy) {
    if (auto s = a.skip(2); !s) return std::unexpected(std::move(s).error());
    TRY_AS(name, a.read(to_opt_string));
    if (auto s = a.skip(2); !s) return std::unexpected(std::move(s).error());
    TRY_AS(placement, a.read(to_opt_ref));
    TRY_AS(representation, a.read(to_opt_ref));
    return IfcRecord{Product{proxy, name ? std::move(*name) : std::string(), placement, representation}};
}
Result<IfcRecord> conv_proxy(Attrs& a) { return product(a, true); }
Result<IfcRecord> conv_product(Attrs& a) { return product(a, false); }

template <typename T>
Result<IfcRecord> conv_refs(Attrs& a) {
    TRY_AS(refs, a.read(to_ref_list));
    return IfcRecord{T{std::move(refs)}};
}

Result<IfcRecord> conv_brep(Attrs& a) {
    TRY_AS(outer, a.read(to_ref));
    return IfcRecord{Brep{outer}};
}

Result<IfcRecord> conv_outer_bound(Attrs& a) {
    TRY_AS(bound, a.read(to_ref));
    return IfcRecord{FaceOuterBound{bound}};
}

Result<IfcRecord> conv_composite_curve(Attrs& a) {
    TRY_AS(segments, a.read(to_ref_list));
    return IfcRecord{CompositeCurve{std::move(segments)}};
}

Result<IfcRecord> conv_composite_segment(Attrs& a) {
    TRY_AS(transition, a.next());
    if (auto s = a.skip(1); !s) return std::unexpected(std::move(s).error());
    TRY_AS(parent, a.read(to_ref));
    return IfcRecord{CompositeCurveSegment{transition == ".CONTINUOUS.", parent}};
}

Result<IfcRecord> conv_alignment(Attrs& a) {
    if (auto s = a.skip(7); !s) return std::unexpected(std::move(s).error());
    TRY_AS(axis, a.read(to_ref));
    return IfcRecord{Alignment{axis}};
}

Result<IfcRecord> conv_alignment_curve(Attrs& a) {
    TRY_AS(horizontal, a.read(to_ref));
    TRY_AS(vertical, a.read(to_opt_ref));
    return IfcRecord{AlignmentCurve{horizontal, vertical}};
}

Result<IfcRecord> conv_horizontal(Attrs& a) {
    TRY_AS(start, a.read(real_or_zero));
    TRY_AS(segments, a.read(to_ref_list));
    return IfcRecord{Alignment2DHorizontal{start, std::move(segments)}};
}

Result<IfcRecord> conv_horizontal_segment(Attrs& a) {
    if (auto s = a.skip(3); !s) return std::unexpected(std::move(s).error());
    TRY_AS(curve, a.read(to_ref));
    return IfcRecord{Alignment2DHorizontalSegment{curve}};
}

Result<IfcRecord> conv_line_2d(Attrs& a) {
    TRY_AS(start, a.read(to_ref));
    TRY_AS(direction, a.read(to_real));
    TRY_AS(length, a.read(to_real));
    return IfcRecord{LineSegment2D{start, direction, length}};
}

Result<IfcRecord> conv_arc_2d(Attrs& a) {
    TRY_AS(start, a.read(to_ref));
    TRY_AS(direction, a.read(to_real));
    TRY_AS(length, a.read(to_real));
    TRY_AS(radius, a.read(to_real));
    TRY_AS(ccw, a.read(to_bool));
    return IfcRecord{CircularArcSegment2D{start, direction, length, radius, ccw}};
}

Result<IfcRecord> conv_ver_line(Attrs& a) {
    if (auto s = a.skip(3); !s) return std::unexpected(std::move(s).error());
    TRY_AS(d, a.read(to_real));
    TRY_AS(l, a.read(to_real));
    TRY_AS(h, a.read(to_real));
    TRY_AS(g, a.read(to_real));
    return IfcRecord{Alignment2DVerSegLine{d, l, h, g}};
}

Result<IfcRecord> conv_ver_arc(Attrs& a) {
    if (auto s = a.skip(3); !s) return std::unexpected(std::move(s).error());
    TRY_AS(d, a.read(to_real));
    TRY_AS(l, a.read(to_real));
    TRY_AS(h, a.read(to_real));
    TRY_AS(g, a.read(to_real));
    TRY_AS(r, a.read(to_real));
    TRY_AS(convex, a.read(to_bool));
    return IfcRecord{Alignment2DVerSegCircularArc{d, l, h, g, r, convex}};
}

Result<IfcRecord> conv_si_unit(Attrs& a) {
    if (auto s = a.skip(1); !s) return std::unexpected(std::move(s).error());
    TRY_AS(type, a.next());
    TRY_AS(prefix, a.next());
    TRY_AS(name, a.next());
    return IfcRecord{unit_from_words(type, prefix, name)};
}

Result<IfcRecord> conv_conversion_unit(Attrs& a) {
    if (auto s = a.skip(1); !s) return std::unexpected(std::move(s).error());
    TRY_AS(type, a.next());
    TRY_AS(name, a.next());
    return IfcRecord{unit_from_words(type, "", name)};
}

Result<IfcRecord> conv_projected_crs(Attrs& a) {
    TRY_AS(name, a.read(to_opt_string));
    TRY_AS(description, a.read(to_opt_string));
    return IfcRecord{ProjectedCRS{name ? std::move(*name) : std::string(),
                                  description ? std::move(*description) : std::string()}};
}

Result<IfcRecord> conv_styled_item(Attrs& a) {
    TRY_AS(item, a.read(to_opt_ref));
    TRY_AS(styles, a.read(to_ref_list));
    return IfcRecord{StyledItem{item, std::move(styles)}};
}

Result<IfcRecord> conv_surface_style(Attrs& a) {
    if (auto s = a.skip(2); !s) return std::unexpected(std::move(s).error());
    TRY_AS(styles, a.read(to_ref_list));
    return IfcRecord{SurfaceStyle{std::move(styles)}};
}

Result<IfcRecord> conv_shading(Attrs& a) {
    TRY_AS(colour, a.read(to_ref));
    return IfcRecord{SurfaceStyleShading{colour}};
}

Result<IfcRecord> conv_curve_style(Attrs& a) {
    if (auto s = a.skip(3); !s) return std::unexpected(std::move(s).error());
    TRY_AS(colour, a.read(to_opt_ref));
    return IfcRecord{CurveStyle{colour}};
}

Result<IfcRecord> conv_colour(Attrs& a) {
    if (auto s = a.skip(1); !s) return std::unexpected(std::move(s).error());
    TRY_AS(r, a.read(to_real));
    TRY_AS(g, a.read(to_real));
    TRY_AS(b, a.read(to_real));
    return IfcRecord{ColourRgb{tev_geometry::Color{1.0F, static_cast<float>(r), static_cast<float>(g),
                                                   static_cast<float>(b)}}};
}

Result<IfcRecord> conv_property_set(Attrs& a) {
    if (auto s = a.skip(4); !s) return std::unexpected(std::move(s).error());
    TRY_AS(props, a.read(to_ref_list));
    return IfcRecord{PropertySet{std::move(props)}};
}

Result<IfcRecord> conv_single_value(Attrs& a) {
    TRY_AS(name, a.read(decode_string));
    if (auto s = a.skip(1); !s) return std::unexpected(std::move(s).error());
    TRY_AS(value, a.read(nominal_value));
    return IfcRecord{PropertySingleValue{tev_geometry::ObjectAttributeKey::from_stored_name(name), std::move(value)}};
}

Result<IfcRecord> conv_defines_by_properties(Attrs& a) {
    if (auto s = a.skip(4); !s) return std::unexpected(std::move(s).error());
    TRY_AS(related, a.read(to_ref_list));
    TRY_AS(definition, a.read(to_ref));
    return IfcRecord{RelDefinesByProperties{std::move(related), definition}};
}

#undef TRY_AS

struct KeywordRow {
    std::string_view keyword;
    Converter convert;
};

// Products whose representation a TIN or line read may take; any other
// product keeps its keyword only.
constexpr std::array kKeywords{
    KeywordRow{"IFCPROJECT", conv_project},
    KeywordRow{"IFCCARTESIANPOINT", conv_point},
    KeywordRow{"IFCCARTESIANPOINTLIST3D", conv_point_list},
    KeywordRow{"IFCTRIANGULATEDFACESET", conv_face_set},
    KeywordRow{"IFCTRIANGULATEDIRREGULARNETWORK", conv_face_set},
    KeywordRow{"IFCAXIS2PLACEMENT3D", conv_axis2},
    KeywordRow{"IFCLOCALPLACEMENT", conv_local_placement},
    KeywordRow{"IFCPRODUCTDEFINITIONSHAPE", conv_product_shape},
    KeywordRow{"IFCSHAPEREPRESENTATION", conv_shape_rep},
    KeywordRow{"IFCBUILDINGELEMENTPROXY", conv_proxy},
    KeywordRow{"IFCFACETEDBREP", conv_brep},
    KeywordRow{"IFCADVANCEDBREP", conv_brep},
    KeywordRow{"IFCSHELLBASEDSURFACEMODEL", conv_refs<ShellBasedSurfaceModel>},
    KeywordRow{"IFCCLOSEDSHELL", conv_refs<ClosedShell>},
    KeywordRow{"IFCFACE", conv_refs<Face>},
    KeywordRow{"IFCFACEOUTERBOUND", conv_outer_bound},
    KeywordRow{"IFCPOLYLOOP", conv_refs<PolyLoop>},
    KeywordRow{"IFCGEOMETRICCURVESET", conv_refs<GeometricCurveSet>},
    KeywordRow{"IFCCOMPOSITECURVE", conv_composite_curve},
    KeywordRow{"IFCCOMPOSITECURVESEGMENT", conv_composite_segment},
    KeywordRow{"IFCPOLYLINE", conv_refs<Polyline>},
    KeywordRow{"IFCALIGNMENT", conv_alignment},
    KeywordRow{"IFCALIGNMENTCURVE", conv_alignment_curve},
    KeywordRow{"IFCALIGNMENT2DHORIZONTAL", conv_horizontal},
    KeywordRow{"IFCALIGNMENT2DHORIZONTALSEGMENT", conv_horizontal_segment},
    KeywordRow{"IFCLINESEGMENT2D", conv_line_2d},
    KeywordRow{"IFCCIRCULARARCSEGMENT2D", conv_arc_2d},
    KeywordRow{"IFCALIGNMENT2DVERTICAL", conv_refs<Alignment2DVertical>},
    KeywordRow{"IFCALIGNMENT2DVERSEGLINE", conv_ver_line},
    KeywordRow{"IFCALIGNMENT2DVERSEGCIRCULARARC", conv_ver_arc},
    KeywordRow{"IFCSIUNIT", conv_si_unit},
    KeywordRow{"IFCCONVERSIONBASEDUNIT", conv_conversion_unit},
    KeywordRow{"IFCUNITASSIGNMENT", conv_refs<UnitAssignment>},
    KeywordRow{"IFCPROJECTEDCRS", conv_projected_crs},
    KeywordRow{"IFCSTYLEDITEM", conv_styled_item},
    KeywordRow{"IFCPRESENTATIONSTYLEASSIGNMENT", conv_refs<PresentationStyleAssignment>},
    KeywordRow{"IFCSURFACESTYLE", conv_surface_style},
    KeywordRow{"IFCSURFACESTYLESHADING", conv_shading},
    KeywordRow{"IFCSURFACESTYLERENDERING", conv_shading},
    KeywordRow{"IFCCURVESTYLE", conv_curve_style},
    KeywordRow{"IFCCOLOURRGB", conv_colour},
    KeywordRow{"IFCPROPERTYSET", conv_property_set},
    KeywordRow{"IFCPROPERTYSINGLEVALUE", conv_single_value},
    KeywordRow{"IFCRELDEFINESBYPROPERTIES", conv_defines_by_properties},
    // Products other programs hang their geometry on.
    KeywordRow{"IFCBUILDINGELEMENT", conv_product},
    KeywordRow{"IFCBUILTELEMENT", conv_product},
    KeywordRow{"IFCSOLIDSTRATUM", conv_product},
    KeywordRow{"IFCGEOSCIENCEELEMENT", conv_product},
    KeywordRow{"IFCBEAM", conv_product},
    KeywordRow{"IFCSLAB", conv_product},
    KeywordRow{"IFCWALL", conv_product},
    KeywordRow{"IFCCOLUMN", conv_product},
    KeywordRow{"IFCPLATE", conv_product},
    KeywordRow{"IFCMEMBER", conv_product},
    KeywordRow{"IFCGEOGRAPHICELEMENT", conv_product},
    KeywordRow{"IFCCIVILELEMENT", conv_product},
};

const std::unordered_map<std::string_view, Converter>& keyword_table() {
    static const auto table = [] {
        std::unordered_map<std::string_view, Converter> t;
        for (const auto& row : kKeywords) t.emplace(row.keyword, row.convert);
        return t;
    }();
    return table;
}

UnitType unit_type_of(std::string_view word) {
    if (word == ".LENGTHUNIT.") return UnitType::Length;
    if (word == ".AREAUNIT.") return UnitType::Area;
    if (word == ".VOLUMEUNIT.") return UnitType::Volume;
    if (word == ".PLANEANGLEUNIT.") return UnitType::PlaneAngle;
    if (word == ".TIMEUNIT.") return UnitType::Time;
    if (word == ".MASSUNIT.") return UnitType::Mass;
    return UnitType::Other;
}

double prefix_factor(std::string_view word) {
    static constexpr std::array<std::pair<std::string_view, double>, 16> kPrefixes{{
        {".EXA.", 1e18},  {".PETA.", 1e15}, {".TERA.", 1e12},  {".GIGA.", 1e9},   {".MEGA.", 1e6},  {".KILO.", 1e3},
        {".HECTO.", 1e2}, {".DECA.", 1e1},  {".DECI.", 1e-1},  {".CENTI.", 1e-2}, {".MILLI.", 1e-3}, {".MICRO.", 1e-6},
        {".NANO.", 1e-9}, {".PICO.", 1e-12}, {".FEMTO.", 1e-15}, {".ATTO.", 1e-18},
    }};
    for (const auto& [w, f] : kPrefixes) {
        if (w == word) return f;
    }
    return 1.0;
}

// The statement "FILE_SCHEMA(...)": the version of its first IFC schema,
// or none when it names no IFC schema.
Result<std::optional<std::string>> schema_version(std::string_view text) {
    std::string_view s = text;
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    if (!s.starts_with("FILE_SCHEMA")) return std::optional<std::string>{};
    s.remove_prefix(11);
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    auto outer = to_list(s);
    if (!outer) return std::optional<std::string>{};
    auto first = outer->next();
    if (!first || !*first) return std::optional<std::string>{};
    auto inner = to_list(**first);
    if (!inner) return std::optional<std::string>{};
    auto name = inner->next();
    if (!name || !*name) return std::optional<std::string>{};
    auto text_r = decode_string(**name);
    if (!text_r || !text_r->starts_with("IFC")) return std::optional<std::string>{};
    std::string version = text_r->substr(3);
    for (char& c : version) {
        if (c == 'X') c = '.';
    }
    return std::optional<std::string>(std::move(version));
}

} // namespace

Unit unit_from_words(std::string_view type, std::string_view prefix, std::string_view name) {
    Unit u{prefix_factor(prefix), unit_type_of(type)};
    if (u.unit_type == UnitType::PlaneAngle && name == "'degree'") u.factor *= 0.0174532925199433;
    return u;
}

tev_helper::Result<IfcRecord> to_record(std::string_view keyword, std::string_view parameters) {
    const auto& table = keyword_table();
    auto it = table.find(keyword);
    if (it == table.end()) return IfcRecord{Unrecognised{}};
    Attrs attrs(parameters);
    return it->second(attrs);
}

namespace {

struct EntityCollector {
    std::string_view file_name;
    EntityList entities;

    tev_helper::Result<void> operator()(const RawStatement& s) {
        std::string_view t = s.text;
        if (t.empty()) return {};
        if (t.front() != '#') {
            auto version = schema_version(t);
            if (version && *version && (version->value().empty() || version->value().front() != '4')) {
                return tev_helper::failf("Only IFC version 4.x is supported by TEV. This file is IFC version {}",
                                         version->value());
            }
            return {};
        }
        auto entity = split_data_entity(t);
        if (!entity) {
            entity.error().context(fmt::format("IFC file {}, byte {}", file_name, s.offset));
            return std::unexpected(std::move(entity).error());
        }
        auto record = to_record(entity->keyword, entity->parameters);
        if (!record) {
            record.error().context(
                fmt::format("IFC file {}, entity #{} {} at byte {}", file_name, entity->number, entity->keyword, s.offset));
            return std::unexpected(std::move(record).error());
        }
        entities.push_back(IfcEntry{entity->number, std::move(*record)});
        return {};
    }
};

} // namespace

tev_helper::Result<EntityList> read_entities_from(std::string_view bytes, std::string_view file_name) {
    EntityScanner scanner;
    EntityCollector collect{file_name, {}};
    if (auto r = scanner.feed(bytes, collect); !r) return std::unexpected(std::move(r).error());
    scanner.finish();
    return std::move(collect.entities);
}

tev_helper::Result<EntityList> read_entities(LocalFile& file, std::string_view file_name) {
    EntityScanner scanner;
    EntityCollector collect{file_name, {}};
    for (;;) {
        auto buf = file.fill_buf();
        if (!buf) return std::unexpected(std::move(buf).error());
        if (buf->empty()) break;
        if (auto r = scanner.feed(*buf, collect); !r) {
            if (r.error().message().starts_with("IFC entity at byte")) r.error().context(fmt::format("IFC file {}", file_name));
            return std::unexpected(std::move(r).error());
        }
        file.consume(buf->size());
    }
    scanner.finish();
    return std::move(collect.entities);
}

IfcIndex::IfcIndex(const EntityList& entities) : entities_(&entities) {
    by_number_.reserve(entities.size());
    for (std::size_t i = 0; i < entities.size(); ++i) {
        by_number_.insert_or_assign(entities[i].number, i);
        by_kind_[entities[i].record.index()].push_back(&entities[i]);
    }
}

tev_helper::Result<std::string> IfcIndex::project_name() const {
    const auto* p = first_of<Project>();
    if (p == nullptr) return tev_helper::fail("Project name not found.");
    return p->long_name;
}

tev_helper::Result<std::pair<double, double>> length_and_angle_units(const Refs& units, const IfcIndex& index) {
    std::optional<double> length;
    std::optional<double> angle;
    for (auto ref : units) {
        const auto* u = index.find_as<Unit>(ref);
        if (u == nullptr) continue;
        if (u->unit_type == UnitType::Length && !length) length = u->factor;
        if (u->unit_type == UnitType::PlaneAngle && !angle) angle = u->factor;
    }
    if (!length) return tev_helper::fail("Could not find length unit. Aborting.");
    if (!angle) return tev_helper::fail("Could not find angular unit. Aborting.");
    return std::pair{*length, *angle};
}

} // namespace tev_parsers::ifc
