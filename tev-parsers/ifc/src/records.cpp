/*
 * Turns the statements of an IFC STEP file into typed records and indexes them. read_entities and
 * read_entities_from push bytes through an EntityScanner into EntityCollector, which follows the
 * section markers, refuses schemas other than 4.x and hands each "#" entity to to_record. That
 * looks the keyword up among the converters, then among the product names, then tries the
 * attribute form, and at last settles for Unrecognised. Converters walk their attributes strictly
 * left to right through Attrs, so the order of reads and skips in each one is the schema's
 * attribute order. IfcIndex is built afterwards, over the finished list.
 */
#include "tev_parsers/ifc/records.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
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
    // Tokens are handed out as string views, so the parameter text has to outlive this object and
    // whatever it returned.
    explicit Attrs(std::string_view parameters) : cursor_(parameters) {}

    // The next attribute; a missing one fails.
    Result<std::string_view> next() {
        // Two layers are told apart here: an error from the cursor means the text does not parse,
        // an empty optional means the attributes have run out. Only the second gets the "missing"
        // message, numbered from 1: with two attributes read, the third is reported as attribute
        // 3.
        auto t = cursor_.next();
        if (!t) return std::unexpected(std::move(t).error());
        if (!*t) return tev_helper::failf("attribute {} is missing", position_ + 1);
        ++position_;
        return **t;
    }
    // Skipped attributes must exist but their content is not looked at. Every skip counts in
    // position_, so later messages still carry the right attribute number.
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
        // A failure of next() is passed on as it is, because a missing attribute is already named
        // there. Only a failure of the conversion gets the number added; next() has advanced
        // position_ by then, so it is the number of the token just converted.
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
        // The position moves only when something was read, so asking again past the end leaves the
        // numbering alone.
        if (*t) ++position_;
        return *t;
    }

private:
    ArgCursor cursor_;
    // Number of attributes handed out so far, which is also the one-based number of the latest
    // one.
    std::size_t position_ = 0;
};

// For numbers the schema lets a writer leave unset: "$" counts as 0, while a token that is present
// but no number still fails.
Result<double> real_or_zero(std::string_view t) {
    if (is_unset(t)) return 0.0;
    return to_real(t);
}

// Serves points and directions alike. The array starts zeroed, so a two-dimensional (1.,2.)
// becomes {1, 2, 0} and callers need no separate 2D form.
Result<Point> point_of(std::string_view token) {
    auto list = to_list(token);
    if (!list) return std::unexpected(std::move(list).error());
    std::array<double, 3> c{};
    std::size_t n = 0;
    for (;;) {
        auto item = list->next();
        if (!item) return std::unexpected(std::move(item).error());
        if (!*item) break;
        // Tested before the write below: with three values stored, a fourth would land outside the
        // array.
        if (n == 3) return tev_helper::fail("a point has two or three coordinates");
        auto v = to_real(**item);
        if (!v) return std::unexpected(std::move(v).error());
        c[n++] = *v;
    }
    if (n < 2) return tev_helper::fail("a point has two or three coordinates");
    return Point{c[0], c[1], c[2]};
}

// Indices stay one-based, as the file has them: 7 gives 7, and -2 gives 0. Without the test for
// values below 1 the cast to unsigned would turn -2 into a huge index.
Result<std::uint64_t> index_of(std::string_view token) {
    auto v = to_integer(token);
    if (!v) return std::unexpected(std::move(v).error());
    // 0 and negative indices name no point: kept as 0, which the face-set
    // reader refuses with the face it belongs to.
    return *v < 1 ? std::uint64_t{0} : static_cast<std::uint64_t>(*v);
}

// Gives the value of a property from a typed token such as IFCREAL(2.5). The type word picks the
// conversion, except for strings, which are known by their quote. An empty value means there is
// nothing to show; an error is kept for a known type whose content does not parse.
Result<tev_geometry::ObjectAttributeValue> nominal_value(std::string_view token) {
    using V = tev_geometry::ObjectAttributeValue;
    if (is_unset(token)) return V{};
    auto typed = to_typed(token);
    if (!typed) return V{};  // an untyped or malformed value carries nothing we read
    const std::string_view type = typed->type;
    const std::string_view inner = typed->inner;
    // Goes before the type tests so that every string type (IFCLABEL, IFCTEXT, IFCIDENTIFIER and
    // so on) is taken without being listed.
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
        // A logical has a third state that a bool can't hold, so unknown becomes the empty value
        // and does not reach to_bool.
        if (inner == ".U." || inner == ".UNKNOWN.") return V{};
        auto v = to_bool(inner);
        if (!v) return std::unexpected(std::move(v).error());
        return V{*v};
    }
    // The integer is taken as whole Unix seconds, with 0 for the part below a second. A number
    // that utc_from_unix refuses fails the entity.
    if (type == "IFCTIMESTAMP") {
        auto v = to_integer(inner);
        if (!v) return std::unexpected(std::move(v).error());
        auto t = tev_helper::utc_from_unix(*v, 0);
        if (!t) return std::unexpected(std::move(t).error());
        return V{*t};
    }
    // Other types without a string inside end here as an empty value and not as an error, so the
    // property keeps its name in the record.
    return V{};
}

using Converter = Result<IfcRecord> (*)(Attrs&);

// Unwraps a Result into a plain variable or returns its error from the enclosing function. It
// expands to several statements that declare both var and var_r, so it can't be the unbraced body
// of an if, and a name can be used once per scope.
#define TRY_AS(var, expr)                                              \
    auto var##_r = (expr);                                             \
    if (!var##_r) return std::unexpected(std::move(var##_r).error()); \
    auto var = std::move(*var##_r)

// Takes attributes 3 (Name), 6 (LongName) and 9 (UnitsInContext). Attributes 1 to 8 must be
// present, though the two names may be "$"; the ninth may be left out.
Result<IfcRecord> conv_project(Attrs& a) {
    if (auto s = a.skip(2); !s) return std::unexpected(std::move(s).error());
    TRY_AS(name, a.read(to_opt_string));
    if (auto s = a.skip(2); !s) return std::unexpected(std::move(s).error());
    TRY_AS(long_name, a.read(to_opt_string));
    if (auto s = a.skip(2); !s) return std::unexpected(std::move(s).error());
    auto units = a.maybe_next();
    if (!units) return std::unexpected(std::move(units).error());
    // The 0 stands for no unit assignment. It stays when attribute 9 is absent, unset or not a
    // reference, since a bad token there does not fail the project.
    Project p{std::move(name), long_name ? std::move(*long_name) : std::string("Unnamed Project"), 0};
    if (*units && !is_unset(**units)) {
        auto u = to_ref(**units);
        if (u) p.units_in_context = *u;
    }
    return IfcRecord{std::move(p)};
}

// The two-or-three rule of point_of applies, so a 2D point is stored with z 0 and can't be told
// from a 3D one afterwards.
Result<IfcRecord> conv_point(Attrs& a) {
    TRY_AS(p, a.read(point_of));
    return IfcRecord{CartesianPoint{p.x, p.y, p.z}};
}

Result<IfcRecord> conv_direction(Attrs& a) {
    TRY_AS(p, a.read(point_of));
    return IfcRecord{Direction{p.x, p.y, p.z}};
}

// Reads a list of point indices in file order, duplicates included. Entries below 1 arrive as 0
// through index_of and are kept, so that positions in the result match positions in the file.
Result<std::vector<std::uint64_t>> index_list(std::string_view token) {
    auto list = to_list(token);
    if (!list) return std::unexpected(std::move(list).error());
    std::vector<std::uint64_t> out;
    // list_size only sizes the allocation here; the loop below decides how many entries there are.
    out.reserve(list_size(token));
    for (;;) {
        auto item = list->next();
        if (!item) return std::unexpected(std::move(item).error());
        if (!*item) break;
        auto i = index_of(**item);
        if (!i) return std::unexpected(std::move(i).error());
        out.push_back(*i);
    }
    return out;
}

// A trailing optional list of indices ("$" or left out: none).
Result<std::vector<std::uint64_t>> optional_index_list(Attrs& a) {
    auto t = a.maybe_next();
    if (!t) return std::unexpected(std::move(t).error());
    if (!*t || is_unset(**t)) return std::vector<std::uint64_t>{};
    return index_list(**t);
}

// Unlike a triangulated set, the faces are references to entities of their own, so nothing about a
// face's corners can be checked at this point.
Result<IfcRecord> conv_polygonal_face_set(Attrs& a) {
    TRY_AS(coordinates, a.read(to_ref));
    if (auto s = a.skip(1); !s) return std::unexpected(std::move(s).error());
    TRY_AS(faces, a.read(to_ref_list));
    TRY_AS(pn, optional_index_list(a));
    return IfcRecord{PolygonalFaceSet{coordinates, std::move(faces), std::move(pn)}};
}

// Serves the plain face and the one with voids. The plain one has no second attribute, so
// maybe_next gives nothing and inner stays empty; each void otherwise adds one index list, in file
// order.
Result<IfcRecord> conv_polygonal_face(Attrs& a) {
    TRY_AS(outer, a.read(index_list));
    IndexedPolygonalFace face{std::move(outer), {}};
    auto voids = a.maybe_next();
    if (!voids) return std::unexpected(std::move(voids).error());
    if (*voids && !is_unset(**voids)) {
        auto list = to_list(**voids);
        if (!list) return std::unexpected(std::move(list).error());
        for (;;) {
            auto item = list->next();
            if (!item) return std::unexpected(std::move(item).error());
            if (!*item) break;
            auto inner = index_list(**item);
            if (!inner) return std::unexpected(std::move(inner).error());
            face.inner.push_back(std::move(*inner));
        }
    }
    return IfcRecord{std::move(face)};
}

// Segments left unset stay nullopt, which is kept apart from a list that is present but empty.
Result<IfcRecord> conv_indexed_poly_curve(Attrs& a) {
    TRY_AS(points, a.read(to_ref));
    IndexedPolyCurve curve{points, std::nullopt};
    auto segments = a.maybe_next();
    if (!segments) return std::unexpected(std::move(segments).error());
    if (*segments && !is_unset(**segments)) {
        auto list = to_list(**segments);
        if (!list) return std::unexpected(std::move(list).error());
        // Made before the loop, so that a present list counts as present even when it has no
        // items, and so that the emplace_back below has a vector to add to.
        curve.segments.emplace();
        for (;;) {
            auto item = list->next();
            if (!item) return std::unexpected(std::move(item).error());
            if (!*item) break;
            auto typed = to_typed(**item);
            if (!typed) return std::unexpected(std::move(typed).error());
            auto indices = index_list(typed->inner);
            if (!indices) return std::unexpected(std::move(indices).error());
            // The flag is true for an arc and false for any other type word: IFCARCINDEX((1,2,3))
            // gives true with {1, 2, 3}, IFCLINEINDEX((3,4)) gives false with {3, 4}.
            curve.segments->emplace_back(typed->type == "IFCARCINDEX", std::move(*indices));
        }
    }
    return IfcRecord{std::move(curve)};
}

// Only the two references are stored. Both may point forward in the file, so nothing is resolved
// while converting.
Result<IfcRecord> conv_mapped_item(Attrs& a) {
    TRY_AS(source, a.read(to_ref));
    TRY_AS(target, a.read(to_ref));
    return IfcRecord{MappedItem{source, target}};
}

Result<IfcRecord> conv_representation_map(Attrs& a) {
    TRY_AS(origin, a.read(to_ref));
    TRY_AS(rep, a.read(to_ref));
    return IfcRecord{RepresentationMap{origin, rep}};
}

// The file order is Axis1, Axis2, LocalOrigin, Scale, Axis3 and then the two further scales, which
// differs from the order of the record's fields. Scale has to be there, if only as "$"; from Axis3
// on the attributes may be left out.
Result<IfcRecord> conv_transformation_operator(Attrs& a) {
    TRY_AS(axis1, a.read(to_opt_ref));
    TRY_AS(axis2, a.read(to_opt_ref));
    TRY_AS(origin, a.read(to_ref));
    TRY_AS(scale, a.next());
    std::optional<double> factor;
    if (!is_unset(scale)) {
        auto v = to_real(scale);
        if (!v) return std::unexpected(std::move(v).error());
        factor = *v;
    }
    CartesianTransformationOperator3D out{axis1, axis2, std::nullopt, origin, factor, std::nullopt, std::nullopt};
    auto axis3 = a.maybe_next();
    if (!axis3) return std::unexpected(std::move(axis3).error());
    // With no attribute after Scale there can be no further scales either, so the record is
    // complete.
    if (!*axis3) return IfcRecord{out};
    auto third = to_opt_ref(**axis3);
    if (!third) return std::unexpected(std::move(third).error());
    out.axis3 = *third;
    // The non-uniform subtype's Scale2 and Scale3; "$" takes Scale.
    for (auto* slot : {&out.scale2, &out.scale3}) {
        auto t = a.maybe_next();
        if (!t) return std::unexpected(std::move(t).error());
        if (!*t) break;
        if (is_unset(**t)) continue;
        auto v = to_real(**t);
        if (!v) return std::unexpected(std::move(v).error());
        *slot = *v;
    }
    return IfcRecord{out};
}

// Each item of the outer list is a coordinate list of its own, read by point_of. The order has to
// be kept, because faces and curves name points by their place in this list, counting from 1.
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
            // The size is that of the points already stored, so adding 1 names the failing one: a
            // bad first point is "point 1 of the list".
            p.error().context(fmt::format("point {} of the list", out.coord_list.size() + 1));
            return std::unexpected(std::move(p).error());
        }
        out.coord_list.push_back(*p);
    }
    return IfcRecord{std::move(out)};
}

// Shares the 3D reader, as point_of already fills z with 0. The two_d mark is what still tells the
// lists apart; non_finite uses it to name the right entity.
Result<IfcRecord> conv_point_list_2d(Attrs& a) {
    auto r = conv_point_list(a);
    // std::get can't miss here, since conv_point_list builds this one record type whenever it
    // succeeds.
    if (r) std::get<CartesianPointList3D>(*r).two_d = true;
    return r;
}

// Attributes 2 and 3 are passed over, the fourth is the list of triangles and the fifth an
// optional index list. Attributes after that, such as the Flags of an irregular network, are not
// read.
Result<IfcRecord> conv_face_set(Attrs& a) {
    TRY_AS(coordinates, a.read(to_ref));
    if (auto s = a.skip(2); !s) return std::unexpected(std::move(s).error());
    TRY_AS(token, a.next());
    auto list = to_list(token);
    if (!list) return std::unexpected(std::move(list).error());
    TriangulatedFaceSet out{coordinates, {}, {}};
    out.coord_index.reserve(list_size(token));
    for (;;) {
        auto item = list->next();
        if (!item) return std::unexpected(std::move(item).error());
        if (!*item) break;
        auto triple = to_list(**item);
        if (!triple) return std::unexpected(std::move(triple).error());
        std::array<std::uint64_t, 3> t{};
        // Three passes store an index each and the fourth only checks that the list has ended.
        // Thus (1,2) fails in the third pass as too few and (1,2,3,4) in the fourth as too many,
        // so t is never written past its end.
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
    auto pn = optional_index_list(a);
    if (!pn) return std::unexpected(std::move(pn).error());
    out.pn_index = std::move(*pn);
    return IfcRecord{std::move(out)};
}

// Only the location is required. Axis and ref_direction stay nullopt when left out, so whoever
// uses the placement has to supply the default directions.
Result<IfcRecord> conv_axis2(Attrs& a) {
    TRY_AS(location, a.read(to_ref));
    Axis2Placement3D out{location, std::nullopt, std::nullopt};
    for (auto* slot : {&out.axis, &out.ref_direction}) {
        auto t = a.maybe_next();
        if (!t) return std::unexpected(std::move(t).error());
        if (!*t) break;
        auto r = to_opt_ref(**t);
        if (!r) return std::unexpected(std::move(r).error());
        *slot = *r;
    }
    return IfcRecord{out};
}

// The first reference is the parent placement and may be unset, which marks a placement that hangs
// from no other. The second is this placement's own axes and is required.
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

// The representation's type is kept as text, empty when unset. The context and the identifier
// before it are passed over.
Result<IfcRecord> conv_shape_rep(Attrs& a) {
    if (auto s = a.skip(2); !s) return std::unexpected(std::move(s).error());
    TRY_AS(type, a.read(to_opt_string));
    TRY_AS(items, a.read(to_ref_list));
    return IfcRecord{ShapeRepresentation{type ? std::move(*type) : std::string(), std::move(items)}};
}

// The attributes every product shares: GlobalId, OwnerHistory, Name,
// Description, ObjectType, ObjectPlacement, Representation.
Result<IfcRecord> product(Attrs& a, std::string entity) {
    // Attribute 3 is the name, 6 the placement and 7 the representation. All seven must be present
    // even where "$" is allowed, so a product cut short fails.
    if (auto s = a.skip(2); !s) return std::unexpected(std::move(s).error());
    TRY_AS(name, a.read(to_opt_string));
    if (auto s = a.skip(2); !s) return std::unexpected(std::move(s).error());
    TRY_AS(placement, a.read(to_opt_ref));
    TRY_AS(representation, a.read(to_opt_ref));
    // The entity name is the caller's: the IFC spelling for known products, the file's own keyword
    // for those recognised by form. An unset name becomes an empty string.
    return IfcRecord{Product{std::move(entity), name ? std::move(*name) : std::string(), placement, representation}};
}

// Covers every entity of which only a leading reference list is wanted. T must be constructible
// from that one list; attributes after the first are left unread.
template <typename T>
Result<IfcRecord> conv_refs(Attrs& a) {
    TRY_AS(refs, a.read(to_ref_list));
    return IfcRecord{T{std::move(refs)}};
}

Result<IfcRecord> conv_brep(Attrs& a) {
    TRY_AS(outer, a.read(to_ref));
    return IfcRecord{Brep{outer}};
}

// The one reader for both kinds of bound, so that they differ only in the outer flag. The
// orientation defaults to forward, and one that does not parse also counts as forward.
Result<IfcRecord> bound_of(Attrs& a, bool outer) {
    TRY_AS(bound, a.read(to_ref));
    auto orientation = a.maybe_next();
    if (!orientation) return std::unexpected(std::move(orientation).error());
    bool forward = true;
    if (*orientation) {
        auto b = to_bool(**orientation);
        if (b) forward = *b;
    }
    return IfcRecord{FaceOuterBound{bound, forward, outer}};
}
// These two exist because the keyword table holds plain function pointers of one signature, with
// no room for the extra argument.
Result<IfcRecord> conv_outer_bound(Attrs& a) { return bound_of(a, true); }
Result<IfcRecord> conv_face_bound(Attrs& a) { return bound_of(a, false); }

Result<IfcRecord> conv_composite_curve(Attrs& a) {
    TRY_AS(segments, a.read(to_ref_list));
    return IfcRecord{CompositeCurve{std::move(segments)}};
}

// Transition is compared as a raw token, dots included, so the flag is true for .CONTINUOUS. alone
// and false for every other transition word.
Result<IfcRecord> conv_composite_segment(Attrs& a) {
    TRY_AS(transition, a.next());
    if (auto s = a.skip(1); !s) return std::unexpected(std::move(s).error());
    TRY_AS(parent, a.read(to_ref));
    return IfcRecord{CompositeCurveSegment{transition == ".CONTINUOUS.", parent}};
}

// An alignment is a product in every schema. One of IFC 4.1 also names
// its curve in attribute 8 (Axis), in the alignment's own frame; one of
// IFC 4.3 has none there (its PredefinedType or "$"), its geometry all in
// its representation.
Result<IfcRecord> conv_alignment(Attrs& a) {
    // The shared attributes are read through a copy, so that the original still stands at the
    // start and can count to attribute 8 by itself.
    Attrs copy = a;
    auto record = product(copy, "IfcAlignment");
    if (!record) return record;
    if (auto s = a.skip(7); !s) return std::unexpected(std::move(s).error());
    auto axis = a.maybe_next();
    if (!axis) return std::unexpected(std::move(axis).error());
    if (*axis) {
        // The type of the token decides: a reference is the axis, while an enumeration word or "$"
        // fails to_ref and leaves the axis as it was. That failure is expected and not reported.
        if (auto ref = to_ref(**axis)) std::get<Product>(*record).axis = *ref;
    }
    return record;
}
// A horizontal part is required, a vertical one is not, so an alignment curve without heights
// still converts.
Result<IfcRecord> conv_alignment_curve(Attrs& a) {
    TRY_AS(horizontal, a.read(to_ref));
    TRY_AS(vertical, a.read(to_opt_ref));
    return IfcRecord{AlignmentCurve{horizontal, vertical}};
}

// The start distance is optional in the schema, hence real_or_zero; the segment list is not.
Result<IfcRecord> conv_horizontal(Attrs& a) {
    TRY_AS(start, a.read(real_or_zero));
    TRY_AS(segments, a.read(to_ref_list));
    return IfcRecord{Alignment2DHorizontal{start, std::move(segments)}};
}

// The first three attributes are common to the segments of an alignment and none is needed here.
// The vertical segment readers below skip the same three.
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

// The four numbers are attributes 4 to 7 and go into the record by position. Reordering these
// reads would still compile and silently swap values of the same type.
Result<IfcRecord> conv_ver_line(Attrs& a) {
    if (auto s = a.skip(3); !s) return std::unexpected(std::move(s).error());
    TRY_AS(d, a.read(to_real));
    TRY_AS(l, a.read(to_real));
    TRY_AS(h, a.read(to_real));
    TRY_AS(g, a.read(to_real));
    return IfcRecord{Alignment2DVerSegLine{d, l, h, g}};
}

// Starts with the same seven attributes as the line segment, then adds two of its own. A change to
// the common part belongs in both readers.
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

// The words go on as raw tokens: enumerations keep their dots, and an unset prefix arrives as "$",
// which prefix_factor turns into 1.
Result<IfcRecord> conv_si_unit(Attrs& a) {
    if (auto s = a.skip(1); !s) return std::unexpected(std::move(s).error());
    TRY_AS(type, a.next());
    TRY_AS(prefix, a.next());
    TRY_AS(name, a.next());
    return IfcRecord{unit_from_words(type, prefix, name)};
}

// This entity has no prefix attribute, so an empty one is passed and the prefix contributes a
// factor of 1.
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

// Only the colour, attribute 4, is kept, and it may be unset. Font and width are passed over but
// must be present.
Result<IfcRecord> conv_curve_style(Attrs& a) {
    if (auto s = a.skip(3); !s) return std::unexpected(std::move(s).error());
    TRY_AS(colour, a.read(to_opt_ref));
    return IfcRecord{CurveStyle{colour}};
}

// The file has three channels and no fourth, so the first component of Color is fixed at 1. The
// channels are narrowed to float and not clamped.
Result<IfcRecord> conv_colour(Attrs& a) {
    if (auto s = a.skip(1); !s) return std::unexpected(std::move(s).error());
    TRY_AS(r, a.read(to_real));
    TRY_AS(g, a.read(to_real));
    TRY_AS(b, a.read(to_real));
    return IfcRecord{ColourRgb{tev_geometry::Color{1.0F, static_cast<float>(r), static_cast<float>(g),
                                                   static_cast<float>(b)}}};
}

// Keeps only the references to the properties. The set's own name lies among the four skipped
// attributes and is not stored.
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

// Links a list of objects to one definition. A reader that wants the properties of an object has
// to search these relations, as neither side refers to the other.
Result<IfcRecord> conv_defines_by_properties(Attrs& a) {
    if (auto s = a.skip(4); !s) return std::unexpected(std::move(s).error());
    TRY_AS(related, a.read(to_ref_list));
    TRY_AS(definition, a.read(to_ref));
    return IfcRecord{RelDefinesByProperties{std::move(related), definition}};
}

#undef TRY_AS

// Keywords are upper case, as they stand in the file. The order of rows has no effect, since they
// are loaded into a hash map; of two rows with the same keyword the first would win.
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
    KeywordRow{"IFCFACETEDBREP", conv_brep},
    KeywordRow{"IFCADVANCEDBREP", conv_brep},
    KeywordRow{"IFCSHELLBASEDSURFACEMODEL", conv_refs<ShellBasedSurfaceModel>},
    KeywordRow{"IFCCLOSEDSHELL", conv_refs<ClosedShell>},
    KeywordRow{"IFCFACE", conv_refs<Face>},
    KeywordRow{"IFCFACEOUTERBOUND", conv_outer_bound},
    KeywordRow{"IFCFACEBOUND", conv_face_bound},
    KeywordRow{"IFCDIRECTION", conv_direction},
    KeywordRow{"IFCCARTESIANPOINTLIST2D", conv_point_list_2d},
    KeywordRow{"IFCPOLYGONALFACESET", conv_polygonal_face_set},
    KeywordRow{"IFCINDEXEDPOLYGONALFACE", conv_polygonal_face},
    KeywordRow{"IFCINDEXEDPOLYGONALFACEWITHVOIDS", conv_polygonal_face},
    KeywordRow{"IFCINDEXEDPOLYCURVE", conv_indexed_poly_curve},
    KeywordRow{"IFCMAPPEDITEM", conv_mapped_item},
    KeywordRow{"IFCREPRESENTATIONMAP", conv_representation_map},
    KeywordRow{"IFCCARTESIANTRANSFORMATIONOPERATOR3D", conv_transformation_operator},
    KeywordRow{"IFCCARTESIANTRANSFORMATIONOPERATOR3DNONUNIFORM", conv_transformation_operator},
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
};

// Every IfcProduct subtype of IFC 2x3, IFC 4 and IFC 4.3 (abstract ones
// too: a writer may use them), and two of the geoscience drafts'. All
// share the product's first seven attributes.
constexpr std::array<std::string_view, 237> kProductEntities{
    "IfcActuator", "IfcAirTerminal", "IfcAirTerminalBox", "IfcAirToAirHeatRecovery", "IfcAlarm", "IfcAlignment",
    "IfcAlignmentCant", "IfcAlignmentHorizontal", "IfcAlignmentSegment", "IfcAlignmentVertical", "IfcAnnotation",
    "IfcAudioVisualAppliance", "IfcBeam", "IfcBeamStandardCase", "IfcBearing", "IfcBoiler", "IfcBorehole",
    "IfcBridge", "IfcBridgePart", "IfcBuilding", "IfcBuildingElement", "IfcBuildingElementComponent",
    "IfcBuildingElementPart", "IfcBuildingElementProxy", "IfcBuildingStorey", "IfcBuiltElement", "IfcBurner",
    "IfcCableCarrierFitting", "IfcCableCarrierSegment", "IfcCableFitting", "IfcCableSegment", "IfcCaissonFoundation",
    "IfcChamferEdgeFeature", "IfcChiller", "IfcChimney", "IfcCivilElement", "IfcCoil", "IfcColumn",
    "IfcColumnStandardCase", "IfcCommunicationsAppliance", "IfcCompressor", "IfcCondenser", "IfcController",
    "IfcConveyorSegment", "IfcCooledBeam", "IfcCoolingTower", "IfcCourse", "IfcCovering", "IfcCurtainWall",
    "IfcDamper", "IfcDeepFoundation", "IfcDiscreteAccessory", "IfcDistributionBoard",
    "IfcDistributionChamberElement", "IfcDistributionControlElement", "IfcDistributionElement",
    "IfcDistributionFlowElement", "IfcDistributionPort", "IfcDoor", "IfcDoorStandardCase", "IfcDuctFitting",
    "IfcDuctSegment", "IfcDuctSilencer", "IfcEarthworksCut", "IfcEarthworksElement", "IfcEarthworksFill",
    "IfcEdgeFeature", "IfcElectricalElement", "IfcElectricAppliance", "IfcElectricDistributionBoard",
    "IfcElectricDistributionPoint", "IfcElectricFlowStorageDevice", "IfcElectricFlowTreatmentDevice",
    "IfcElectricGenerator", "IfcElectricMotor", "IfcElectricTimeControl", "IfcElement", "IfcElementAssembly",
    "IfcElementComponent", "IfcEnergyConversionDevice", "IfcEngine", "IfcEquipmentElement", "IfcEvaporativeCooler",
    "IfcEvaporator", "IfcExternalSpatialElement", "IfcExternalSpatialStructureElement", "IfcFacility",
    "IfcFacilityPart", "IfcFacilityPartCommon", "IfcFan", "IfcFastener", "IfcFeatureElement",
    "IfcFeatureElementAddition", "IfcFeatureElementSubtraction", "IfcFilter", "IfcFireSuppressionTerminal",
    "IfcFlowController", "IfcFlowFitting", "IfcFlowInstrument", "IfcFlowMeter", "IfcFlowMovingDevice",
    "IfcFlowSegment", "IfcFlowStorageDevice", "IfcFlowTerminal", "IfcFlowTreatmentDevice", "IfcFooting",
    "IfcFurnishingElement", "IfcFurniture", "IfcGeographicElement", "IfcGeomodel", "IfcGeoScienceElement",
    "IfcGeoslice", "IfcGeotechnicalAssembly", "IfcGeotechnicalElement", "IfcGeotechnicalStratum", "IfcGrid",
    "IfcHeatExchanger", "IfcHumidifier", "IfcImpactProtectionDevice", "IfcInterceptor", "IfcJunctionBox", "IfcKerb",
    "IfcLamp", "IfcLightFixture", "IfcLinearElement", "IfcLinearPositioningElement", "IfcLiquidTerminal",
    "IfcMarineFacility", "IfcMarinePart", "IfcMechanicalFastener", "IfcMedicalDevice", "IfcMember",
    "IfcMemberStandardCase", "IfcMobileTelecommunicationsAppliance", "IfcMooringDevice", "IfcMotorConnection",
    "IfcNavigationElement", "IfcOpeningElement", "IfcOpeningStandardCase", "IfcOutlet", "IfcPavement", "IfcPile",
    "IfcPipeFitting", "IfcPipeSegment", "IfcPlate", "IfcPlateStandardCase", "IfcPort", "IfcPositioningElement",
    "IfcProduct", "IfcProjectionElement", "IfcProtectiveDevice", "IfcProtectiveDeviceTrippingUnit", "IfcProxy",
    "IfcPump", "IfcRail", "IfcRailing", "IfcRailway", "IfcRailwayPart", "IfcRamp", "IfcRampFlight", "IfcReferent",
    "IfcReinforcedSoil", "IfcReinforcingBar", "IfcReinforcingElement", "IfcReinforcingMesh", "IfcRoad",
    "IfcRoadPart", "IfcRoof", "IfcRoundedEdgeFeature", "IfcSanitaryTerminal", "IfcSensor", "IfcShadingDevice",
    "IfcSign", "IfcSignal", "IfcSite", "IfcSlab", "IfcSlabElementedCase", "IfcSlabStandardCase", "IfcSolarDevice",
    "IfcSolidStratum", "IfcSpace", "IfcSpaceHeater", "IfcSpatialElement", "IfcSpatialStructureElement",
    "IfcSpatialZone", "IfcStackTerminal", "IfcStair", "IfcStairFlight", "IfcStructuralAction",
    "IfcStructuralActivity", "IfcStructuralConnection", "IfcStructuralCurveAction", "IfcStructuralCurveConnection",
    "IfcStructuralCurveMember", "IfcStructuralCurveMemberVarying", "IfcStructuralCurveReaction", "IfcStructuralItem",
    "IfcStructuralLinearAction", "IfcStructuralLinearActionVarying", "IfcStructuralMember",
    "IfcStructuralPlanarAction", "IfcStructuralPlanarActionVarying", "IfcStructuralPointAction",
    "IfcStructuralPointConnection", "IfcStructuralPointReaction", "IfcStructuralReaction",
    "IfcStructuralSurfaceAction", "IfcStructuralSurfaceConnection", "IfcStructuralSurfaceMember",
    "IfcStructuralSurfaceMemberVarying", "IfcStructuralSurfaceReaction", "IfcSurfaceFeature", "IfcSwitchingDevice",
    "IfcSystemFurnitureElement", "IfcTank", "IfcTendon", "IfcTendonAnchor", "IfcTendonConduit", "IfcTrackElement",
    "IfcTransformer", "IfcTransportationDevice", "IfcTransportElement", "IfcTubeBundle", "IfcUnitaryControlElement",
    "IfcUnitaryEquipment", "IfcValve", "IfcVehicle", "IfcVibrationDamper", "IfcVibrationIsolator",
    "IfcVirtualElement", "IfcVoidingFeature", "IfcWall", "IfcWallElementedCase", "IfcWallStandardCase",
    "IfcWasteTerminal", "IfcWindow", "IfcWindowStandardCase"};

// Rooms and voids (the bodies openings and other subtraction features cut
// away): no solid geometry of the model.
constexpr std::array<std::string_view, 8> kLeftOut{
    "IfcChamferEdgeFeature", "IfcEdgeFeature",  "IfcFeatureElementSubtraction", "IfcOpeningElement",
    "IfcOpeningStandardCase", "IfcRoundedEdgeFeature", "IfcSpace", "IfcVoidingFeature"};

// Upper-case keyword to IFC name.
const std::unordered_map<std::string_view, std::string_view>& product_table() {
    // Owns the upper-case names that the map's keys only view. It has to be a static built before
    // the map and never changed after, or the keys would dangle.
    static const std::array<std::string, kProductEntities.size()> upper = [] {
        std::array<std::string, kProductEntities.size()> out;
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = std::string(kProductEntities[i]);
            for (char& c : out[i]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return out;
    }();
    // Built once, at the first call; the language makes the setup of such a local static
    // thread-safe. Example of an entry: IFCWALL to IfcWall.
    static const auto table = [] {
        std::unordered_map<std::string_view, std::string_view> t;
        for (std::size_t i = 0; i < upper.size(); ++i) t.emplace(upper[i], kProductEntities[i]);
        return t;
    }();
    return table;
}

// Searched before the product table, so a keyword found in both goes to its converter here:
// IFCALIGNMENT is read by conv_alignment, which also looks for the axis.
const std::unordered_map<std::string_view, Converter>& keyword_table() {
    static const auto table = [] {
        std::unordered_map<std::string_view, Converter> t;
        for (const auto& row : kKeywords) t.emplace(row.keyword, row.convert);
        return t;
    }();
    return table;
}

// Words are compared with their dots, as the tokens carry them. Kinds of unit not listed become
// Other and are kept, so that references to them still resolve.
UnitType unit_type_of(std::string_view word) {
    if (word == ".LENGTHUNIT.") return UnitType::Length;
    if (word == ".AREAUNIT.") return UnitType::Area;
    if (word == ".VOLUMEUNIT.") return UnitType::Volume;
    if (word == ".PLANEANGLEUNIT.") return UnitType::PlaneAngle;
    if (word == ".TIMEUNIT.") return UnitType::Time;
    if (word == ".MASSUNIT.") return UnitType::Mass;
    return UnitType::Other;
}

// Falls back to 1 for "$", for an empty word and for any word not in the table, so there is no
// failure to handle. .MILLI. gives 0.001.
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
    // Called for every statement that is not an entity, so other header lines and section markers
    // leave here with no version. A schema statement that does not parse is treated the same way
    // and refuses nothing.
    if (!s.starts_with("FILE_SCHEMA")) return std::optional<std::string>{};
    s.remove_prefix(11);
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    // The names are nested two lists deep: (('IFC4X3')) is the argument list, holding the list of
    // schemas, holding the string. Only the first string is taken.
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
    // Writes the version with a dot: IFC4X3 gives "4.3" and IFC2X3 gives "2.3". This is the text
    // that the refusal message shows to the user.
    for (char& c : version) {
        if (c == 'X') c = '.';
    }
    return std::optional<std::string>(std::move(version));
}

} // namespace

// Combines the two raw words into a factor and a kind. It works for units with a prefix and for
// named ones, as an empty or unset prefix is a factor of 1.
Unit unit_from_words(std::string_view type, std::string_view prefix, std::string_view name) {
    Unit u{prefix_factor(prefix), unit_type_of(type)};
    // Angles are counted in radians, so one degree is pi/180 of the unit. The name is still a raw
    // token, which is why the quotes belong to the comparison.
    if (u.unit_type == UnitType::PlaneAngle && name == "'degree'") u.factor *= 0.0174532925199433;
    return u;
}

namespace {

// An entity of a keyword outside the tables whose attributes have a
// product's form (a GlobalId string, then ObjectPlacement and
// Representation references at 6 and 7) is read as a product: a later
// schema's or a writer's own subtype is still placed. Whether its
// representation is a product shape the read decides. Anything else, or
// a form that does not parse, stays unrecognised.
std::optional<IfcRecord> product_like(std::string_view keyword, std::string_view parameters) {
    // A cheap test before any splitting: most entities that get this far do not begin with a
    // string and are turned away at once.
    std::string_view t = parameters;
    while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
    if (t.empty() || t.front() != '\'') return std::nullopt;
    Attrs attrs(parameters);
    // Seven tokens, the shared product attributes. Index 5 is attribute 6, the placement, and
    // index 6 is attribute 7, the representation.
    std::array<std::string_view, 7> tokens{};
    for (auto& token : tokens) {
        auto next = attrs.maybe_next();
        if (!next || !*next) return std::nullopt;
        token = **next;
    }
    // The representation must be a real reference, while the placement may be unset. An entity
    // with "$" in seventh place is therefore not taken as a product by its form.
    if (!tokens[0].starts_with('\'') || !tokens[6].starts_with('#')) return std::nullopt;
    if (!is_unset(tokens[5]) && !tokens[5].starts_with('#')) return std::nullopt;
    // The first cursor was used up by the check, so the read starts again from the beginning.
    Attrs again(parameters);
    auto record = product(again, std::string(keyword));
    if (!record) return std::nullopt;
    // Marks a product that was guessed from its attributes, so that later steps can treat it more
    // carefully than one of a known keyword.
    std::get<Product>(*record).by_form = true;
    return std::move(*record);
}

// IfcMapConversion(Scaled)'s attributes after the source: the target
// CRS, eastings, northings, orthogonal height, the x axis (abscissa,
// ordinate), the scale and the scaled form's three factors. Unset
// optional ones keep their defaults (an axis given by one of its two
// numbers has 0 for the other); a form that does not parse, or an axis
// of no direction, gives none.
std::optional<MapConversion> map_conversion(std::string_view parameters) {
    Attrs attrs(parameters);
    if (!attrs.skip(1)) return std::nullopt;
    auto target = attrs.maybe_next();
    if (!target || !*target) return std::nullopt;
    // The token has to be there but need not be a reference; without one target_crs keeps its
    // default and the numbers still count.
    auto target_ref = to_ref(**target);
    // Slots by position: 0 and 1 eastings and northings, 2 height, 3 and 4 the axis, 5 the scale,
    // 6 to 8 the factors. The shorter form just leaves the last ones empty.
    std::array<std::optional<double>, 9> values{};
    for (auto& v : values) {
        auto t = attrs.maybe_next();
        if (!t) return std::nullopt;
        if (!*t) break;
        // Passing over "$" still moves on to the next slot, so the values after it keep their
        // places.
        if (is_unset(**t)) continue;
        auto real = to_real(**t);
        if (!real || !std::isfinite(*real)) return std::nullopt;
        v = *real;
    }
    // Eastings and northings are the two the schema requires.
    if (!values[0] || !values[1]) return std::nullopt;
    MapConversion out;
    if (target_ref) out.target_crs = *target_ref;
    out.eastings = *values[0];
    out.northings = *values[1];
    out.height = values[2].value_or(0.0);
    // The axis is replaced as a whole. With only an ordinate of 1 given it becomes (0, 1), not a
    // mix of that number with the default abscissa.
    if (values[3] || values[4]) {
        out.abscissa = values[3].value_or(0.0);
        out.ordinate = values[4].value_or(0.0);
    }
    if (out.abscissa == 0.0 && out.ordinate == 0.0) return std::nullopt;
    out.scale = values[5].value_or(1.0);
    out.factor_x = values[6].value_or(1.0);
    out.factor_y = values[7].value_or(1.0);
    out.factor_z = values[8].value_or(1.0);
    return out;
}

// Whether the conversion moves nothing: eastings, northings and height 0,
// the x axis along east, the scale and the factors 1.
bool moves_nothing(const MapConversion& c) {
    // The abscissa need only be positive, since the axis is a direction: (2, 0) points east just
    // as (1, 0) does, while (-1, 0) is a half turn. The comparisons are exact, so a tiny offset
    // counts as a move.
    return c.eastings == 0.0 && c.northings == 0.0 && c.height == 0.0 && c.abscissa > 0.0 && c.ordinate == 0.0 &&
           c.scale == 1.0 && c.factor_x == 1.0 && c.factor_y == 1.0 && c.factor_z == 1.0;
}

} // namespace

// Expects the keyword in upper case. An error comes only from a known keyword whose attributes do
// not convert; an unknown one falls through to Unrecognised, which keeps the keyword so that it
// can still be named.
tev_helper::Result<IfcRecord> to_record(std::string_view keyword, std::string_view parameters) {
    const auto& table = keyword_table();
    if (auto it = table.find(keyword); it != table.end()) {
        Attrs attrs(parameters);
        return it->second(attrs);
    }
    const auto& products = product_table();
    if (auto it = products.find(keyword); it != products.end()) {
        Attrs attrs(parameters);
        auto record = product(attrs, std::string(it->second));
        // The product is read in full even when it is left out, and only marked. It therefore
        // stays in the entity list and can still be found by its number.
        if (record) std::get<Product>(*record).left_out = product_left_out(it->second);
        return record;
    }
    // Comes after both tables, so the form is consulted only for keywords that neither knows. A
    // map conversion starts with a reference and not a string, so it passes by here.
    if (auto record = product_like(keyword, parameters)) return std::move(*record);
    Unrecognised out{std::string(keyword)};
    if (keyword == "IFCMAPCONVERSION" || keyword == "IFCMAPCONVERSIONSCALED") {
        out.conversion = map_conversion(parameters);
        // True only when there is a conversion and it changes nothing. One that could not be read
        // leaves conversion empty and identity false, so the two cases stay distinct.
        out.identity = out.conversion && moves_nothing(*out.conversion);
    }
    return IfcRecord{std::move(out)};
}

std::span<const std::string_view> product_entities() { return kProductEntities; }

// Takes the name in IFC spelling, as in the product list, and not the upper-case keyword. The list
// is short, so a linear search will do.
bool product_left_out(std::string_view entity) {
    return std::find(kLeftOut.begin(), kLeftOut.end(), entity) != kLeftOut.end();
}

namespace {

std::string_view trimmed(std::string_view t) {
    while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
    return t;
}

// One test for both infinity and NaN, applied to all three coordinates; a 2D point passes on its z
// of 0.
bool finite(double x, double y, double z) { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }

// The name of a point or direction record holding a coordinate that is not
// finite; none when all are.
std::optional<std::string_view> non_finite(const IfcRecord& r) {
    // Other record types hold no coordinates that are checked here and give none. A list is
    // searched only up to its first bad point.
    if (const auto* p = std::get_if<CartesianPoint>(&r)) {
        if (!finite(p->x, p->y, p->z)) return "IfcCartesianPoint";
    } else if (const auto* d = std::get_if<Direction>(&r)) {
        if (!finite(d->x, d->y, d->z)) return "IfcDirection";
    } else if (const auto* l = std::get_if<CartesianPointList3D>(&r)) {
        for (const auto& q : l->coord_list) {
            if (!finite(q.x, q.y, q.z)) return l->two_d ? "IfcCartesianPointList2D" : "IfcCartesianPointList3D";
        }
    }
    return std::nullopt;
}

// Called by the scanner once per statement, and used for a whole file. The three flags only record
// which markers went by; check_end judges them after the last byte.
struct EntityCollector {
    std::string_view file_name;
    EntityList entities;
    bool in_data = false;
    // Set back to false by a further DATA section, so that section needs an ENDSEC of its own
    // before the file counts as complete.
    bool data_closed = false;
    bool ended = false;

    // A file that stops before its end lost what followed: refused, rather
    // than read as if the cut were the end.
    [[nodiscard]] tev_helper::Result<void> check_end() const {
        // The final marker settles it alone. Without it, data_closed only chooses the message,
        // telling a cut inside the data from one after it.
        if (ended) return {};
        if (!data_closed) return tev_helper::fail("IFC file ends before ENDSEC; of its DATA section");
        return tev_helper::fail("IFC file ends before END-ISO-10303-21;");
    }

    // Returning an error stops the read, so the first bad entity refuses the whole file. An empty
    // statement is passed over.
    tev_helper::Result<void> operator()(const RawStatement& s) {
        std::string_view t = s.text;
        if (t.empty()) return {};
        if (t.front() != '#') {
            // The markers are compared after trimming, since blanks or line breaks may surround
            // the word. DATA may also carry parameters, hence the second form.
            const std::string_view word = trimmed(t);
            if (word == "DATA" || word.starts_with("DATA(")) {
                in_data = true;
                data_closed = false;
            } else if (word == "ENDSEC" && in_data) {
                data_closed = true;
            } else if (word == "END-ISO-10303-21") {
                ended = true;
            }
            auto version = schema_version(t);
            // Testing for an empty version first keeps front() off an empty string; a schema named
            // just IFC is refused as well. "4" and "4.3" pass, "2.3" does not.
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
        // Checked right after conversion, so that one infinite or NaN coordinate refuses the file
        // before it can spread into computed bounds or triangles.
        if (auto name = non_finite(*record)) {
            return tev_helper::failf("{} {} has a coordinate that is not a finite number", *name, entity->number);
        }
        // Entities are kept in file order, and a repeated number is not refused here; IfcIndex
        // decides which one a reference finds.
        entities.push_back(IfcEntry{entity->number, std::move(*record)});
        return {};
    }
};

} // namespace

// For a file already in memory: one feed covers it all, and the same end check applies as for the
// chunked read.
tev_helper::Result<EntityList> read_entities_from(std::string_view bytes, std::string_view file_name) {
    EntityScanner scanner;
    EntityCollector collect{file_name, {}};
    if (auto r = scanner.feed(bytes, collect); !r) return std::unexpected(std::move(r).error());
    scanner.finish();
    if (auto r = collect.check_end(); !r) return std::unexpected(std::move(r).error());
    // Members are not moved implicitly on return, so without std::move the whole list would be
    // copied.
    return std::move(collect.entities);
}

tev_helper::Result<EntityList> read_entities(LocalFile& file, std::string_view file_name) {
    // One scanner and one collector serve every chunk, because a statement may begin in one buffer
    // and end in the next.
    EntityScanner scanner;
    EntityCollector collect{file_name, {}};
    for (;;) {
        auto buf = file.fill_buf();
        if (!buf) return std::unexpected(std::move(buf).error());
        // An empty buffer means the end of the file, and only then can check_end judge whether the
        // markers were all seen.
        if (buf->empty()) break;
        if (auto r = scanner.feed(*buf, collect); !r) {
            // The collector's messages about a broken entity already name the file. Testing how
            // the message begins adds the name to errors of this form without giving it twice to
            // the others.
            if (r.error().message().starts_with("IFC entity at byte")) r.error().context(fmt::format("IFC file {}", file_name));
            return std::unexpected(std::move(r).error());
        }
        // Done only after the feed, since buf refers to the bytes being consumed. The whole buffer
        // is released, as feed was given all of it.
        file.consume(buf->size());
    }
    scanner.finish();
    if (auto r = collect.check_end(); !r) return std::unexpected(std::move(r).error());
    return std::move(collect.entities);
}

// The index holds pointers into the list and does not own it, so the list must outlive the index
// and must not grow, shrink or be reordered meanwhile.
IfcIndex::IfcIndex(const EntityList& entities) : entities_(&entities) {
    by_number_.reserve(entities.size());
    for (std::size_t i = 0; i < entities.size(); ++i) {
        // For a repeated number the last entity wins: with #5 at places 2 and 9, the number leads
        // to place 9. by_kind_ still lists both, in file order.
        by_number_.insert_or_assign(entities[i].number, i);
        by_kind_[entities[i].record.index()].push_back(&entities[i]);
    }
}

tev_helper::Result<std::string> IfcIndex::project_name() const {
    const auto* p = first_of<Project>();
    if (p == nullptr) return tev_helper::fail("Project name not found.");
    return p->long_name;
}

// Gives the length factor first and the angle factor second, as each unit's record holds them.
// Both are required, so an assignment without an angle unit is refused even if the lengths alone
// would do.
tev_helper::Result<std::pair<double, double>> length_and_angle_units(const Refs& units, const IfcIndex& index) {
    std::optional<double> length;
    std::optional<double> angle;
    for (auto ref : units) {
        const auto* u = index.find_as<Unit>(ref);
        // A reference that leads nowhere, or to something that is not a Unit record, is passed
        // over and does not fail.
        if (u == nullptr) continue;
        // The first unit of a kind is taken and later ones are ignored, so the order of the
        // assignment list matters when it names two length units.
        if (u->unit_type == UnitType::Length && !length) length = u->factor;
        if (u->unit_type == UnitType::PlaneAngle && !angle) angle = u->factor;
    }
    if (!length) return tev_helper::fail("Could not find length unit. Aborting.");
    if (!angle) return tev_helper::fail("Could not find angular unit. Aborting.");
    return std::pair{*length, *angle};
}

// Turns a keyword into its IFC spelling for display. Names listed here come first, then the
// products: IFCCIRCLE gives IfcCircle, IFCWALL gives IfcWall, and a keyword in neither is returned
// unchanged.
std::string entity_name(std::string_view keyword) {
    static constexpr std::array<std::string_view, 44> kNames{
        "IfcExtrudedAreaSolid", "IfcExtrudedAreaSolidTapered", "IfcRevolvedAreaSolid", "IfcSweptDiskSolid",
        "IfcSurfaceCurveSweptAreaSolid", "IfcFixedReferenceSweptAreaSolid", "IfcBooleanResult",
        "IfcBooleanClippingResult", "IfcBoundingBox", "IfcOpenShell", "IfcEdgeLoop", "IfcAdvancedFace",
        "IfcAdvancedBrepWithVoids", "IfcFacetedBrepWithVoids", "IfcCsgSolid", "IfcBlock", "IfcSphere",
        "IfcRightCircularCylinder", "IfcRightCircularCone", "IfcRectangularPyramid", "IfcHalfSpaceSolid",
        "IfcPolygonalBoundedHalfSpace", "IfcSectionedSolid", "IfcSectionedSolidHorizontal", "IfcTessellatedFaceSet",
        "IfcGridPlacement", "IfcLinearPlacement", "IfcLocalPlacement", "IfcAxis2Placement2D", "IfcAxis2Placement3D",
        "IfcCartesianPoint", "IfcCircle", "IfcEllipse", "IfcTrimmedCurve", "IfcBSplineCurveWithKnots",
        "IfcOffsetCurve", "IfcLine", "IfcIndexedPolyCurve", "IfcFace", "IfcFaceSurface", "IfcVertexLoop",
        "IfcTextLiteral", "IfcAnnotationFillArea", "IfcMappedItem"};
    static const auto table = [] {
        // The keys are owned strings here, because each upper-case name is made in the loop and
        // would be gone after it; the values may be views, as kNames is static.
        std::unordered_map<std::string, std::string_view> t;
        for (const auto name : kNames) {
            std::string upper(name);
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            t.emplace(std::move(upper), name);
        }
        return t;
    }();
    auto it = table.find(std::string(keyword));
    if (it != table.end()) return std::string(it->second);
    if (auto p = product_table().find(keyword); p != product_table().end()) return std::string(p->second);
    return std::string(keyword);
}

} // namespace tev_parsers::ifc
