/*
 * Turns indexed IFC records into geometry: it resolves object placements into transforms, expands
 * mapped representations, cuts faces into triangles and arcs into chords, and can describe a file
 * by a header without building its geometry. Placements compose with the outer frame on the left,
 * so a point passes through the innermost first. Many references that cannot be resolved are
 * tallied in a shared NotRead and skipped, while a placement cycle, a missing loop point or a bad
 * curve index returns an error. The memory sink has to be opened first, then given a part, then
 * that part's points and elements, and finished last.
 */
#include "tev_parsers/ifc/parser.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "tev_algorithms/triangulation.hpp"

#include "tev_helper/log.hpp"

namespace tev_parsers::ifc {

namespace detail {

// Composes two placements so that the result maps a point through `inner` first and through this
// one second: r * (inner.r * p + inner.t) + t. The order matters as soon as either rotates, so
// callers keep the outer frame on the left.
Placement Placement::after(const Placement& inner) const {
    if (!rotates && !inner.rotates) {
        Placement out;
        out.t = Point{t.x + inner.t.x, t.y + inner.t.y, t.z + inner.t.z};
        // Where one side is the identity, the other offset is copied rather than summed; adding
        // zero would turn a -0.0 coordinate into 0.0.
        if (identity()) out.t = inner.t;
        if (inner.identity()) out.t = t;
        return out;
    }
    // One rotating side is enough to come here, so both matrices are read even if one placement
    // has `rotates` unset. Such a placement must still hold the identity matrix in `r`; frame()
    // leaves `r` at its default in that case.
    Placement out;
    out.rotates = true;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double v = 0.0;
            for (int k = 0; k < 3; ++k) v += r[static_cast<std::size_t>(3 * i + k)] * inner.r[static_cast<std::size_t>(3 * k + j)];
            out.r[static_cast<std::size_t>(3 * i + j)] = v;
        }
    }
    const Point moved = apply(inner.t);
    out.t = moved;
    return out;
}

// Counts per entity name, in the order names are first seen. at_ maps a name to its row, and
// rows_.size() is the index the new row is about to take, so the two must grow together. Only the
// first id of a name is kept.
void NotRead::add(std::string_view entity, std::uint64_t id) {
    auto [it, inserted] = at_.try_emplace(std::string(entity), rows_.size());
    if (inserted) rows_.push_back(Row{std::string(entity), 0, id});
    ++rows_[it->second].count;
}

// One warning per name, not per record: three skipped mapped items, the first numbered 12, give "3
// IfcMappedItem not read (first 12)".
void NotRead::log() const {
    for (const auto& row : rows_) {
        TEV_WARN(kTarget, fmt::format("{} {} not read (first {})", row.count, row.entity, row.first),
                 tev_helper::log::field("desktop", true));
    }
}

namespace {

// IFC names of the record kinds the reader knows, for naming them when a
// place does not take them.
std::string_view kind_name(IfcKind kind) {
    switch (kind) {
    case IfcKind::CartesianPoint: return "IfcCartesianPoint";
    case IfcKind::CartesianPointList3D: return "IfcCartesianPointList3D";
    case IfcKind::TriangulatedFaceSet: return "IfcTriangulatedFaceSet";
    case IfcKind::Axis2Placement3D: return "IfcAxis2Placement3D";
    case IfcKind::LocalPlacement: return "IfcLocalPlacement";
    case IfcKind::ShapeRepresentation: return "IfcShapeRepresentation";
    case IfcKind::Brep: return "IfcFacetedBrep";
    case IfcKind::ShellBasedSurfaceModel: return "IfcShellBasedSurfaceModel";
    case IfcKind::ClosedShell: return "IfcClosedShell";
    case IfcKind::Face: return "IfcFace";
    case IfcKind::FaceOuterBound: return "IfcFaceBound";
    case IfcKind::PolyLoop: return "IfcPolyLoop";
    case IfcKind::GeometricCurveSet: return "IfcGeometricCurveSet";
    case IfcKind::CompositeCurve: return "IfcCompositeCurve";
    case IfcKind::Polyline: return "IfcPolyline";
    case IfcKind::Direction: return "IfcDirection";
    case IfcKind::PolygonalFaceSet: return "IfcPolygonalFaceSet";
    case IfcKind::IndexedPolyCurve: return "IfcIndexedPolyCurve";
    case IfcKind::MappedItem: return "IfcMappedItem";
    case IfcKind::RepresentationMap: return "IfcRepresentationMap";
    case IfcKind::AlignmentCurve: return "IfcAlignmentCurve";
    default: return "IfcRepresentationItem";
    }
}

// The zero vector is the answer for "no direction". The negated test also catches NaN, and an
// infinite length is refused too, so callers have a single value to compare against.
std::array<double, 3> unit(std::array<double, 3> v) {
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (!(len > 0.0) || !std::isfinite(len)) return {0.0, 0.0, 0.0};
    return {v[0] / len, v[1] / len, v[2] / len};
}

// A missing reference, a record of another kind and a zero-length vector all count as no
// direction, so callers can supply a default axis with value_or. What is returned has unit length,
// which frame() relies on for z.
std::optional<std::array<double, 3>> direction_of(std::optional<std::uint64_t> ref, const IfcIndex& index) {
    if (!ref) return std::nullopt;
    const auto* d = index.find_as<Direction>(*ref);
    if (d == nullptr) return std::nullopt;
    auto u = unit({d->x, d->y, d->z});
    if (u[0] == 0.0 && u[1] == 0.0 && u[2] == 0.0) return std::nullopt;
    return u;
}

// A frame from its z axis and a first guess at x: x made orthogonal to z
// (any perpendicular when the guess is parallel), y = z × x (its opposite
// when `mirror_y`); the axes scaled by `s` (x, y, z).
Placement frame(std::array<double, 3> z, std::array<double, 3> x, Point origin, std::array<double, 3> s,
                bool mirror_y = false) {
    const double along = x[0] * z[0] + x[1] * z[1] + x[2] * z[2];
    std::array<double, 3> ox = unit({x[0] - along * z[0], x[1] - along * z[1], x[2] - along * z[2]});
    if (ox[0] == 0.0 && ox[1] == 0.0 && ox[2] == 0.0) {
        // The helper axis must not lie near z. The x axis serves while |z.x| is below 0.9, which
        // leaves a remainder longer than 0.43; beyond that the y axis takes over.
        const std::array<double, 3> e = std::abs(z[0]) < 0.9 ? std::array<double, 3>{1, 0, 0} : std::array<double, 3>{0, 1, 0};
        const double d = e[0] * z[0] + e[1] * z[1] + e[2] * z[2];
        ox = unit({e[0] - d * z[0], e[1] - d * z[1], e[2] - d * z[2]});
    }
    std::array<double, 3> oy{z[1] * ox[2] - z[2] * ox[1], z[2] * ox[0] - z[0] * ox[2], z[0] * ox[1] - z[1] * ox[0]};
    if (mirror_y) oy = {-oy[0], -oy[1], -oy[2]};
    Placement p;
    p.t = origin;
    // An unrotated, unscaled frame keeps `rotates` unset, so chains of plain offsets go through
    // the additions in Placement::after and pick up no matrix rounding. The comparison is exact:
    // an axis off by one bit makes a rotating placement.
    const bool plain = s == std::array<double, 3>{1, 1, 1} && ox == std::array<double, 3>{1, 0, 0} &&
                       oy == std::array<double, 3>{0, 1, 0} && z == std::array<double, 3>{0, 0, 1};
    if (plain) return p;
    p.rotates = true;
    // Columns are the axes.
    p.r = {s[0] * ox[0], s[1] * oy[0], s[2] * z[0], s[0] * ox[1], s[1] * oy[1], s[2] * z[1],
           s[0] * ox[2], s[1] * oy[2], s[2] * z[2]};
    return p;
}

std::optional<Placement> axis_placement(std::uint64_t id, const IfcIndex& index) {
    const auto* axis = index.find_as<Axis2Placement3D>(id);
    if (axis == nullptr) return std::nullopt;
    const auto* location = index.find_as<CartesianPoint>(axis->location);
    if (location == nullptr) return std::nullopt;
    const auto z = direction_of(axis->axis, index).value_or(std::array<double, 3>{0, 0, 1});
    const auto x = direction_of(axis->ref_direction, index).value_or(std::array<double, 3>{1, 0, 0});
    return frame(z, x, Point{location->x, location->y, location->z}, {1.0, 1.0, 1.0});
}

// Missing axes get the same defaults as in axis_placement. The first scale defaults to 1 and the
// other two default to the first, so a record with nothing but a scale of 2 scales all three axes
// by 2.
std::optional<Placement> operator_placement(std::uint64_t id, const IfcIndex& index) {
    const auto* op = index.find_as<CartesianTransformationOperator3D>(id);
    if (op == nullptr) return std::nullopt;
    const auto* origin = index.find_as<CartesianPoint>(op->local_origin);
    if (origin == nullptr) return std::nullopt;
    const auto z = direction_of(op->axis3, index).value_or(std::array<double, 3>{0, 0, 1});
    const auto x = direction_of(op->axis1, index).value_or(std::array<double, 3>{1, 0, 0});
    const double scale = op->scale && std::isfinite(*op->scale) ? *op->scale : 1.0;
    auto or_scale = [scale](std::optional<double> v) { return v && std::isfinite(*v) ? *v : scale; };
    // Axis2 chooses the side of y: against z × x it mirrors the frame.
    bool mirror = false;
    if (const auto y = direction_of(op->axis2, index)) {
        const auto ux = x;
        // x is not yet orthogonal to z, but its part along z vanishes in z × x, so the sign is
        // unaffected. With z = (0, 0, 1) and x = (1, 0, 0) the product is (0, 1, 0), and an axis2
        // of (0, -1, 0) gives -1 and mirrors.
        const std::array<double, 3> zx{z[1] * ux[2] - z[2] * ux[1], z[2] * ux[0] - z[0] * ux[2], z[0] * ux[1] - z[1] * ux[0]};
        mirror = (*y)[0] * zx[0] + (*y)[1] * zx[1] + (*y)[2] * zx[2] < 0.0;
    }
    return frame(z, x, Point{origin->x, origin->y, origin->z}, {scale, or_scale(op->scale2), or_scale(op->scale3)},
                 mirror);
}

// The whole chain of an object placement, resolved once per local
// placement (the cache), so that many products over one chain cost its
// length once.
class PlacementChains {
public:
    PlacementChains(const IfcIndex& index, NotRead& not_read) : index_(index), not_read_(not_read) {}

    // Two passes instead of recursion. For a product at 30, placed relative to 20 and that to 10,
    // the first pass collects 30, 20, 10 and the second computes and caches 10, 20, 30; a later
    // product at 31 over 20 stops at the cached 20. No reference at all means the identity.
    tev_helper::Result<Placement> of(std::optional<std::uint64_t> ref) {
        if (!ref) return Placement{};
        // Up the chain to a resolved placement or the top.
        std::vector<std::uint64_t> chain;
        // Links met in this call. The cache cannot reveal a cycle, as it is filled only once the
        // walk up has ended.
        std::unordered_map<std::uint64_t, bool> on_chain;
        Placement above;
        std::optional<std::uint64_t> current = ref;
        while (current) {
            if (auto it = cache_.find(*current); it != cache_.end()) {
                above = it->second;
                break;
            }
            const auto* local = index_.find_as<LocalPlacement>(*current);
            if (local == nullptr) {
                // A parent that is no local placement ends the chain: it is tallied, and the links
                // below are placed as if it were the identity.
                not_read_.add(record_name(index_, *current, "IfcObjectPlacement"), *current);
                break;
            }
            if (!on_chain.emplace(*current, true).second) {
                return tev_helper::failf("IfcLocalPlacement {} is placed relative to itself", *current);
            }
            chain.push_back(*current);
            current = local->placement_rel_to;
        }
        // Down again, each link after the one above it.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const auto* local = index_.find_as<LocalPlacement>(*it);
            auto own = axis_placement(local->relative_placement, index_);
            if (!own) {
                not_read_.add(record_name(index_, local->relative_placement, "IfcAxis2Placement3D"), local->relative_placement);
                own = Placement{};
            }
            // A link whose own placement could not be read contributes the identity, so the links
            // below it still receive everything above.
            above = above.after(*own);
            cache_.emplace(*it, above);
        }
        return above;
    }

private:
    const IfcIndex& index_;
    NotRead& not_read_;
    std::unordered_map<std::uint64_t, Placement> cache_;
};

// A representation, its mapped items expanded depth first; `open` holds
// the maps being expanded, so that a map reaching itself ends.
// `budget` bounds the instances maps make in all: a file whose maps nest
// and branch would otherwise ask for exponentially many copies.
void expand(std::uint64_t number, const ShapeRepresentation* rep, const Placement& place, const IfcIndex& index,
            NotRead& not_read, std::vector<std::uint64_t>& open, std::vector<PlacedRep>& out, std::uint64_t& budget) {
    if (rep->representation_type != "MappedRepresentation") {
        out.push_back(PlacedRep{number, rep, place});
        return;
    }
    for (const auto item : rep->items) {
        // Each lookup depends on the one before and gives null once one fails. A non-null `inner`
        // therefore implies that `mapped` and `map` are valid, which is why the test below checks
        // it before reading mapped->source.
        const auto* mapped = index.find_as<MappedItem>(item);
        const auto* map = mapped == nullptr ? nullptr : index.find_as<RepresentationMap>(mapped->source);
        const auto* inner = map == nullptr ? nullptr : index.find_as<ShapeRepresentation>(map->mapped_representation);
        auto origin = map == nullptr ? std::nullopt : axis_placement(map->origin, index);
        auto target = mapped == nullptr ? std::nullopt : operator_placement(mapped->target, index);
        // A source already in `open` would recurse without end, the limit of 64 bounds the
        // recursion depth, and the budget bounds the number of copies. Each case tallies and skips
        // this item, and the loop goes on to the next.
        if (inner == nullptr || !origin || !target ||
            std::find(open.begin(), open.end(), mapped->source) != open.end() || open.size() >= 64 || budget == 0) {
            not_read.add("IfcMappedItem", item);
            continue;
        }
        // The budget is shared by the whole expansion and not given back on return, unlike the
        // entry in `open`, which is popped so that a later item may use the same map again. It
        // starts at 4 * (products + mapped items) + 64, so 10 products and 5 items allow 124
        // copies.
        --budget;
        open.push_back(mapped->source);
        // For a point of the map's shape this reads from right to left: the map's origin first,
        // then the operator's target, then the placement reached so far.
        expand(map->mapped_representation, inner, place.after(*target).after(*origin), index, not_read, open, out,
               budget);
        open.pop_back();
    }
}

} // namespace

// The name to report for a record that could not be used: `missing`, or a generic name if that is
// empty, when the number is not in the index; the keyword from the file for an unrecognised
// record; otherwise the name of the kind that was found instead.
std::string record_name(const IfcIndex& index, std::uint64_t id, std::string_view missing) {
    const IfcRecord* r = index.find(id);
    if (r == nullptr) return std::string(missing.empty() ? "IfcRepresentationItem" : missing);
    if (const auto* u = std::get_if<Unrecognised>(r)) return entity_name(u->keyword);
    return std::string(kind_name(kind_of(*r)));
}

// Gives the products' representations in their places or, in a file where no product has a usable
// shape, the unmapped representations at the identity. The entries point at the index's records,
// which must outlive the result. Only a placement cycle fails the call.
tev_helper::Result<std::vector<PlacedRep>> placed_representations(const IfcIndex& index, NotRead& not_read) {
    std::vector<PlacedRep> out;
    std::vector<std::uint64_t> open;
    PlacementChains chains(index, not_read);
    // Every product may map each of its items, and maps may nest a few deep.
    std::uint64_t budget = 4 * (index.of_kind(IfcKind::Product).size() + index.of_kind(IfcKind::MappedItem).size()) + 64;
    bool any_product = false;
    for (const IfcEntry* e : index.of_kind(IfcKind::Product)) {
        const auto& product = std::get<Product>(e->record);
        if (!product.representation) continue;
        const auto* shape = index.find_as<ProductDefinitionShape>(*product.representation);
        if (shape == nullptr) {
            // A product whose shape is missing is named; an entity only of
            // a product's form whose reference is no shape is no product.
            if (!product.by_form) not_read.add(product.entity, e->number);
            continue;
        }
        // Set before the left-out test: a file whose shaped products are all left out has to
        // return an empty list, not fall through to the unplaced representations below.
        any_product = true;
        if (product.left_out) {
            not_read.add(product.entity, e->number);
            continue;
        }
        auto place = chains.of(product.object_placement);
        if (!place) return std::unexpected(std::move(place).error());
        for (const auto r : shape->representations) {
            if (const auto* rep = index.find_as<ShapeRepresentation>(r)) {
                expand(r, rep, *place, index, not_read, open, out, budget);
            }
        }
    }
    if (any_product) return out;
    for (const IfcEntry* e : index.of_kind(IfcKind::ShapeRepresentation)) {
        const auto* rep = &std::get<ShapeRepresentation>(e->record);
        // Unplaced, a map's own representation is read where it stands.
        if (rep->representation_type == "MappedRepresentation") continue;
        out.push_back(PlacedRep{e->number, rep, Placement{}});
    }
    return out;
}

// Judges by the type strings alone. A mapped representation counts without its map being followed,
// so what it maps may still be something other than a surface.
bool has_body(const Product& product, const IfcIndex& index) {
    if (!product.representation) return false;
    const auto* shape = index.find_as<ProductDefinitionShape>(*product.representation);
    if (shape == nullptr) return false;
    for (const auto r : shape->representations) {
        const auto* rep = index.find_as<ShapeRepresentation>(r);
        if (rep == nullptr) continue;
        const std::string& type = rep->representation_type;
        if (type == "Tessellation" || type == "Brep" || type == "SurfaceModel" || type == "MappedRepresentation") {
            return true;
        }
    }
    return false;
}

bool reads_axis(const Product& product, const IfcIndex& index) {
    return product.axis && index.find_as<AlignmentCurve>(*product.axis) != nullptr;
}

// Collects from two sources: product axes that are no alignment curve, and the items of
// representations typed as curves. Entries are not compared, so a curve named by both appears
// twice.
std::vector<BareCurve> bare_curves(const IfcIndex& index) {
    std::vector<BareCurve> out;
    for (const IfcEntry* e : index.of_kind(IfcKind::Product)) {
        const auto& product = std::get<Product>(e->record);
        if (product.axis && !reads_axis(product, index)) {
            out.push_back(BareCurve{record_name(index, *product.axis, "IfcCurve"), *product.axis});
        }
    }
    for (const IfcEntry* e : index.of_kind(IfcKind::ShapeRepresentation)) {
        const auto& rep = std::get<ShapeRepresentation>(e->record);
        const std::string& type = rep.representation_type;
        if (type != "Curve2D" && type != "Curve3D" && type != "Curve") continue;
        for (const auto item : rep.items) {
            // An alignment's own curve shown as its Axis representation is
            // read with the alignment.
            if (index.find_as<AlignmentCurve>(item) != nullptr) continue;
            out.push_back(BareCurve{record_name(index, item, "IfcRepresentationItem"), item});
        }
    }
    return out;
}

// Conversions are found by keyword because they are held as unrecognised records, and those
// flagged as the identity are passed over. unapplied_map_conversion makes the same test, so the
// two have to stay in step.
void warn_map_conversions(const IfcIndex& index) {
    for (const IfcEntry* e : index.of_kind(IfcKind::Unrecognised)) {
        const auto& u = std::get<Unrecognised>(e->record);
        if (u.keyword != "IFCMAPCONVERSION" && u.keyword != "IFCMAPCONVERSIONSCALED") continue;
        if (u.identity) continue;
        TEV_WARN(kTarget, fmt::format("{} {} is not applied: the geometry stays in the project's local coordinates",
                                      u.keyword == "IFCMAPCONVERSION" ? "IfcMapConversion" : "IfcMapConversionScaled",
                                      e->number),
                 tev_helper::log::field("desktop", true));
    }
}

// Alignments with a body are counted apart because they can be shown by body or by axis;
// read_model_info weighs the two counts when it chooses between lines and triangles.
AlignmentAxes alignment_axes(const IfcIndex& index) {
    AlignmentAxes out;
    for (const IfcEntry* e : index.of_kind(IfcKind::Product)) {
        const auto& product = std::get<Product>(e->record);
        if (!reads_axis(product, index)) continue;
        if (has_body(product, index)) ++out.with_body;
        else ++out.alone;
    }
    return out;
}

// Uses a placement cache of its own. Each entry keeps a pointer to the product's record, so the
// records behind the index must outlive the result. A placement cycle fails the call.
tev_helper::Result<std::vector<PlacedAxis>> placed_axes(const IfcIndex& index, NotRead& not_read) {
    std::vector<PlacedAxis> out;
    PlacementChains chains(index, not_read);
    for (const IfcEntry* e : index.of_kind(IfcKind::Product)) {
        const auto& product = std::get<Product>(e->record);
        if (!reads_axis(product, index)) continue;
        auto place = chains.of(product.object_placement);
        if (!place) return std::unexpected(std::move(place).error());
        out.push_back(PlacedAxis{e->number, &product, *place});
    }
    return out;
}

void name_unread_axes(const IfcIndex& index, bool bodies_read, NotRead& not_read) {
    for (const IfcEntry* e : index.of_kind(IfcKind::Product)) {
        const auto& product = std::get<Product>(e->record);
        if (!reads_axis(product, index) || (bodies_read && has_body(product, index))) continue;
        not_read.add(product.entity, e->number);
    }
}

// The triples index `ring` and keep its winding. Three and four points take fixed lists without a
// look at the coordinates; larger rings go through the triangulator. An empty optional means too
// few or too many points, or a ring the triangulator gave nothing for.
std::optional<std::vector<std::array<std::uint64_t, 3>>> polygon_triangles(std::span<const Point> ring) {
    if (ring.size() == 3) return std::vector<std::array<std::uint64_t, 3>>{{0, 1, 2}};
    if (ring.size() == 4) return std::vector<std::array<std::uint64_t, 3>>{{0, 1, 2}, {2, 3, 0}};
    if (ring.size() < 3 || ring.size() > tev_algorithms::triangulation::kMaxRingPoints) return std::nullopt;
    namespace tri = tev_algorithms::triangulation;
    std::vector<tev_geometryhelper::types::Point> pts(ring.begin(), ring.end());
    // The plane the polygon spans most: Newell's normal picks the axis to
    // drop.
    double nx = 0.0, ny = 0.0, nz = 0.0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const auto& a = pts[i];
        const auto& b = pts[(i + 1) % pts.size()];
        nx += (a.y - b.y) * (a.z + b.z);
        ny += (a.z - b.z) * (a.x + b.x);
        nz += (a.x - b.x) * (a.y + b.y);
    }
    // Dropping the axis with the largest normal component leaves the polygon's largest projection.
    // X and Y stay unless another component is at least as large as nz: a normal of (0, 3, -4)
    // keeps them, (5, 3, -4) gives Y and Z.
    tri::ProjectionPlane plane{tri::Axis::X, tri::Axis::Y};
    if (std::abs(nx) >= std::abs(ny) && std::abs(nx) >= std::abs(nz)) plane = {tri::Axis::Y, tri::Axis::Z};
    else if (std::abs(ny) >= std::abs(nz)) plane = {tri::Axis::X, tri::Axis::Z};
    auto generator = tri::generator_for_ring(pts);
    auto triangles = tri::triangulate_raw(pts, tri::PlaneRule::named(plane), generator);
    if (!triangles || triangles->empty()) return std::nullopt;
    // Every triangle turned to the ring's own winding (its Newell normal).
    std::vector<std::array<std::uint64_t, 3>> out;
    out.reserve(triangles->size());
    for (const auto& t : *triangles) {
        const auto& a = pts[t.q];
        const auto& b = pts[t.p];
        const auto& c = pts[t.r];
        const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
        const double vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
        // Dot product of the triangle's normal with the ring's. A negative value means the
        // triangle faces the other way, and swapping its last two corners turns it round, whatever
        // order the triangulator used.
        const double along = (uy * vz - uz * vy) * nx + (uz * vx - ux * vz) * ny + (ux * vy - uy * vx) * nz;
        if (along >= 0.0) out.push_back({t.q, t.p, t.r});
        else out.push_back({t.q, t.r, t.p});
    }
    return out;
}

namespace {

double loop_area(std::span<const Point> pts) {
    // Half the length of the summed edge cross products. It works for a loop in any plane, ignores
    // the winding, and the choice of origin cancels out round a closed loop. Fewer than three
    // points give 0.
    double nx = 0.0, ny = 0.0, nz = 0.0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const auto& a = pts[i];
        const auto& b = pts[(i + 1) % pts.size()];
        nx += a.y * b.z - a.z * b.y;
        ny += a.z * b.x - a.x * b.z;
        nz += a.x * b.y - a.y * b.x;
    }
    return 0.5 * std::sqrt(nx * nx + ny * ny + nz * nz);
}

} // namespace

// There are three outcomes: an error when a loop names a missing point, an empty optional when no
// bound could be read, and otherwise the loops with the outer one first, which is the order
// holed_polygon_triangles needs.
tev_helper::Result<std::optional<std::vector<std::vector<Point>>>> face_loops(const Face& face, const IfcIndex& index,
                                                                               NotRead& not_read) {
    struct Bound {
        bool outer;
        std::vector<Point> points;
    };
    std::vector<Bound> bounds;
    for (const auto b : face.bounds) {
        const auto* bound = index.find_as<FaceOuterBound>(b);
        if (bound == nullptr) {
            not_read.add(record_name(index, b, "IfcFaceBound"), b);
            continue;
        }
        const auto* loop = index.find_as<PolyLoop>(bound->bound);
        if (loop == nullptr) {
            not_read.add(record_name(index, bound->bound, "IfcLoop"), bound->bound);
            continue;
        }
        Bound entry{bound->outer, {}};
        entry.points.reserve(loop->polygon.size());
        for (const auto ref : loop->polygon) {
            const auto* c = index.find_as<CartesianPoint>(ref);
            if (c == nullptr) {
                return tev_helper::failf("Malformed IFC. Points in polyloop missing from file (polyloop refs: [{}])",
                                         fmt::join(loop->polygon, ", "));
            }
            entry.points.push_back(Point{c->x, c->y, c->z});
        }
        // A false orientation means the loop is to be walked backwards. Turning the points here
        // spares later code from knowing about the flag.
        if (!bound->orientation) std::reverse(entry.points.begin(), entry.points.end());
        bounds.push_back(std::move(entry));
    }
    using Loops = std::vector<std::vector<Point>>;
    if (bounds.empty()) return std::optional<Loops>();
    std::size_t outer = bounds.size();
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        if (bounds[i].outer) {
            outer = i;
            break;
        }
    }
    if (outer == bounds.size()) {
        outer = 0;
        // Used when no bound is flagged as outer. Starting below zero lets a loop of area 0 still
        // be chosen, and on equal areas the earlier one stays: areas 0.5, 4 and 1 pick the second.
        double best = -1.0;
        for (std::size_t i = 0; i < bounds.size(); ++i) {
            const double a = loop_area(bounds[i].points);
            if (a > best) {
                best = a;
                outer = i;
            }
        }
    }
    Loops loops;
    loops.push_back(std::move(bounds[outer].points));
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        // The outer entry was moved from just above, so it has to be skipped here.
        if (i != outer) loops.push_back(std::move(bounds[i].points));
    }
    return std::optional<Loops>(std::move(loops));
}

namespace {

struct P2 {
    double x, y;
};
// Twice the signed area of the triangle o, a, b: positive for a left turn, 0 when the three lie on
// a line. For (0, 0), (1, 0), (0, 1) it is 1.
double cross2(const P2& o, const P2& a, const P2& b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }
// All four signs are strict, so segments that touch, share an end or lie on one line do not count
// as crossing. The bridge search depends on this, since a candidate bridge shares its ends with
// ring and hole edges.
bool properly_cross(const P2& a, const P2& b, const P2& c, const P2& d) {
    const double d1 = cross2(a, b, c), d2 = cross2(a, b, d), d3 = cross2(c, d, a), d4 = cross2(c, d, b);
    return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

} // namespace

// Joins each hole to the outer ring by a bridge walked both ways, which leaves a single ring, then
// cuts ears from it. The corners returned number the points of all loops laid end to end: after an
// outer loop of 4, index 5 is the first hole's second point. `loops` must not be empty. An empty
// optional means the polygon was refused or could not be cut.
std::optional<std::vector<std::array<std::uint64_t, 3>>> holed_polygon_triangles(
    const std::vector<std::vector<Point>>& loops) {
    std::size_t total = 0;
    for (const auto& l : loops) {
        if (l.size() < 3) return std::nullopt;
        total += l.size();
    }
    if (total > kMaxHoledPoints) return std::nullopt;
    // The plane the outer loop spans most (Newell's normal), and the sign
    // that makes it counterclockwise there.
    const auto& o = loops.front();
    double nx = 0.0, ny = 0.0, nz = 0.0;
    // For the square (0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0) only the third edge adds to nz,
    // which ends at 2: twice the area, and positive because the square runs counterclockwise seen
    // from +z.
    for (std::size_t i = 0; i < o.size(); ++i) {
        const auto& a = o[i];
        const auto& b = o[(i + 1) % o.size()];
        nx += (a.y - b.y) * (a.z + b.z);
        ny += (a.z - b.z) * (a.x + b.x);
        nz += (a.x - b.x) * (a.y + b.y);
    }
    std::vector<P2> flat;
    flat.reserve(total);
    const double ax = std::abs(nx), ay = std::abs(ny), az = std::abs(nz);
    for (const auto& l : loops) {
        for (const auto& p : l) {
            // The pairs run cyclically, (x, y), (y, z), (z, x), so each keeps the handedness of
            // the axis it drops. Negating the second coordinate for a negative component mirrors
            // the view, which brings the outer loop out counterclockwise.
            if (az >= ax && az >= ay) flat.push_back({p.x, nz >= 0 ? p.y : -p.y});
            else if (ax >= ay) flat.push_back({p.y, nx >= 0 ? p.z : -p.z});
            else flat.push_back({p.z, ny >= 0 ? p.x : -p.x});
        }
    }
    auto signed_area = [&](std::size_t begin, std::size_t n) {
        double a = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& p = flat[begin + i];
            const auto& q = flat[begin + (i + 1) % n];
            a += p.x * q.y - q.x * p.y;
        }
        return a;
    };
    // The outer ring counterclockwise, each hole clockwise.
    std::vector<std::uint64_t> ring;
    {
        const bool ccw = signed_area(0, o.size()) > 0;
        for (std::size_t i = 0; i < o.size(); ++i) ring.push_back(ccw ? i : o.size() - 1 - i);
    }
    std::size_t begin = o.size();
    for (std::size_t h = 1; h < loops.size(); ++h) {
        const std::size_t n = loops[h].size();
        std::vector<std::uint64_t> hole;
        const bool cw = signed_area(begin, n) < 0;
        // Walking the hole against the outer ring keeps the face on the left all along the joined
        // ring, which the convexity test for ears assumes.
        for (std::size_t i = 0; i < n; ++i) hole.push_back(begin + (cw ? i : n - 1 - i));
        begin += n;
        // Bridge from the hole's vertex of largest x to the nearest ring
        // vertex it sees (no ring or hole edge crossed).
        std::size_t from = 0;
        for (std::size_t i = 1; i < hole.size(); ++i) {
            if (flat[hole[i]].x > flat[hole[from]].x) from = i;
        }
        const P2 m = flat[hole[from]];
        std::optional<std::size_t> to;
        double best = 0.0;
        for (std::size_t r = 0; r < ring.size(); ++r) {
            const P2 p = flat[ring[r]];
            const double d = (p.x - m.x) * (p.x - m.x) + (p.y - m.y) * (p.y - m.y);
            if (to && d >= best) continue;
            bool clear = true;
            // `ring` already contains the earlier holes and their bridges, so a new bridge does
            // not cross an older one.
            for (std::size_t e = 0; clear && e < ring.size(); ++e) {
                clear = !properly_cross(m, p, flat[ring[e]], flat[ring[(e + 1) % ring.size()]]);
            }
            for (std::size_t e = 0; clear && e < hole.size(); ++e) {
                clear = !properly_cross(m, p, flat[hole[e]], flat[hole[(e + 1) % hole.size()]]);
            }
            if (clear) {
                to = r;
                best = d;
            }
        }
        if (!to) return std::nullopt;
        // The ring up to the bridge vertex, the whole hole from `from` back to `from`, then the
        // ring again from the same bridge vertex. Ring 0 1 2 3 and hole 7 6 5 4 with from = 1 and
        // to = 2 give 0 1 2 6 5 4 7 6 2 3: both bridge ends appear twice, and a hole of n points
        // adds n + 2.
        std::vector<std::uint64_t> merged(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(*to) + 1);
        for (std::size_t k = 0; k <= hole.size(); ++k) merged.push_back(hole[(from + k) % hole.size()]);
        merged.insert(merged.end(), ring.begin() + static_cast<std::ptrdiff_t>(*to), ring.end());
        ring = std::move(merged);
    }
    // Ears: a convex corner whose triangle holds no other ring point.
    std::vector<std::array<std::uint64_t, 3>> out;
    std::size_t guard = 0;
    while (ring.size() > 3) {
        if (++guard > 2 * total * total + 16) return std::nullopt;
        bool clipped = false;
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const std::size_t ip = (i + ring.size() - 1) % ring.size(), in = (i + 1) % ring.size();
            const P2 a = flat[ring[ip]], b = flat[ring[i]], c = flat[ring[in]];
            // Reflex and straight corners are no ears yet, but may become ears once a neighbour
            // has been cut off.
            if (cross2(a, b, c) <= 0) continue;
            bool empty = true;
            for (std::size_t k = 0; empty && k < ring.size(); ++k) {
                if (k == i || k == ip || k == in) continue;
                const P2 q = flat[ring[k]];
                // Bridge ends occur twice in the ring with the same coordinates. Without this skip
                // the twin of a corner would count as lying in the triangle and block the ears
                // beside a bridge.
                if ((q.x == a.x && q.y == a.y) || (q.x == b.x && q.y == b.y) || (q.x == c.x && q.y == c.y)) continue;
                empty = !(cross2(a, b, q) >= 0 && cross2(b, c, q) >= 0 && cross2(c, a, q) >= 0);
            }
            if (!empty) continue;
            out.push_back({ring[ip], ring[i], ring[in]});
            // Erasing shifts the positions after i, so the scan starts again from the front of the
            // ring.
            ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(i));
            clipped = true;
            break;
        }
        if (!clipped) return std::nullopt;
    }
    // A last triangle without positive area is dropped, not treated as a failure. A square with a
    // square hole makes a ring of 10 and thus 8 triangles when nothing is dropped.
    if (ring.size() == 3 && cross2(flat[ring[0]], flat[ring[1]], flat[ring[2]]) > 0) out.push_back({ring[0], ring[1], ring[2]});
    // Corners back in the outer loop's own winding.
    const bool reversed = signed_area(0, o.size()) <= 0;
    if (reversed) {
        for (auto& t : out) std::swap(t[1], t[2]);
    }
    return out;
}

// How far a chord may stray from its arc, in the file's length unit: 0.01 divided by the unit's
// factor, so a factor of 0.001 gives 10. The first length unit with a positive, finite factor
// decides; without one the factor counts as 1.
double arc_tolerance(const IfcIndex& index) {
    const auto* project = index.first_of<Project>();
    const auto* units = project == nullptr ? nullptr : index.find_as<UnitAssignment>(project->units_in_context);
    if (units != nullptr) {
        for (const auto ref : units->units) {
            const auto* u = index.find_as<Unit>(ref);
            if (u != nullptr && u->unit_type == UnitType::Length && u->factor > 0.0 && std::isfinite(u->factor)) {
                return 0.01 / u->factor;
            }
        }
    }
    return 0.01;
}

namespace {

using Vec = std::array<double, 3>;
Vec sub(const Point& a, const Point& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The circle through three points: centre, radius and the plane's axes
// (u towards the first point, v a quarter turn on in the direction
// p1 -> p2 -> p3); none when the points lie on a line.
struct Circle {
    Point centre;
    double radius = 0.0;
    Vec u{}, v{};
};
std::optional<Circle> circle_through(const Point& p1, const Point& p2, const Point& p3) {
    const Vec a = sub(p1, p3), b = sub(p2, p3);
    const Vec n = cross(a, b);
    const double nn = dot(n, n);
    const double scale = std::max(dot(a, a), dot(b, b));
    // Both sides are lengths to the fourth power, so the test does not depend on the unit. For a
    // and b of equal length it refuses a sine below about 1e-12, and coincident points give nn = 0
    // and are refused too.
    if (!(nn > 1e-24 * scale * scale) || !std::isfinite(nn)) return std::nullopt;
    const double aa = dot(a, a), bb = dot(b, b);
    const Vec w{aa * b[0] - bb * a[0], aa * b[1] - bb * a[1], aa * b[2] - bb * a[2]};
    const Vec off = cross(w, n);
    // For (1, 0, 0), (0, 1, 0), (-1, 0, 0): a = (2, 0, 0), b = (1, 1, 0), n = (0, 0, 2), nn = 4, w
    // = (0, 4, 0) and off = (8, 0, 0). x is then -1 + 8 / 8 = 0, so the centre is the origin and
    // the radius 1.
    const Point c{p3.x + off[0] / (2 * nn), p3.y + off[1] / (2 * nn), p3.z + off[2] / (2 * nn)};
    const Vec r = sub(p1, c);
    const double radius = std::sqrt(dot(r, r));
    if (!(radius > 0.0) || !std::isfinite(radius) || !std::isfinite(c.x + c.y + c.z)) return std::nullopt;
    const double len = std::sqrt(nn);
    const Vec un{n[0] / len, n[1] / len, n[2] / len};
    // n = (p1 - p3) × (p2 - p3) points along the turn p1 -> p2 -> p3.
    Circle out{c, radius, {r[0] / radius, r[1] / radius, r[2] / radius}, {}};
    out.v = cross(un, out.u);
    return out;
}

// The angle of `p` on the circle from its u axis, in [0, 2π).
double angle_on(const Circle& c, const Point& p) {
    const Vec d = sub(p, c.centre);
    // Because v follows the direction of the arc, its first point sits at 0 and angles grow along
    // the curve. atan2 answers between -π and π, so negative angles move up by a full turn.
    double a = std::atan2(dot(d, c.v), dot(d, c.u));
    if (a < 0.0) a += 2.0 * M_PI;
    return a;
}

} // namespace

// The points that arcs may add over the whole file: a fixed reserve plus a share per arc. The
// allowance thus grows with the number of arcs and not with their radii. indexed_curve_piece draws
// it down.
std::uint64_t arc_point_budget(const IfcIndex& index) {
    std::uint64_t arcs = 0;
    for (const IfcEntry* e : index.of_kind(IfcKind::IndexedPolyCurve)) {
        const auto& curve = std::get<IndexedPolyCurve>(e->record);
        if (!curve.segments) continue;
        for (const auto& segment : *curve.segments) arcs += segment.first ? 1 : 0;
    }
    return kArcPointReserve + kArcPointsPerArc * arcs;
}

// Appends segment k of the curve or, when there is no segment list, the line through all its
// points, in which case k is not read. Segment ends are zero-based: below n they are the curve's
// own points, above that points made here for arcs. The checks come before the first append, so an
// error leaves `out` and `budget` untouched.
tev_helper::Result<void> indexed_curve_piece(std::uint64_t number, const IndexedPolyCurve& curve, std::size_t k,
                                             std::span<const Point> points, std::uint64_t first_extra,
                                             double tolerance, std::uint64_t& budget, CurveLines& out) {
    const std::uint64_t n = points.size();
    if (!curve.segments) {
        for (std::uint64_t i = 1; i < n; ++i) out.segments.push_back({i - 1, i});
        return {};
    }
    const auto& [arc, indices] = (*curve.segments)[k];
    // File indices count from 1. The check must precede the subtractions below, where 0 would
    // point in front of the first point.
    for (const auto i : indices) {
        if (i < 1 || i > n) return tev_helper::failf("IfcIndexedPolyCurve {} names point {} of {}", number, i, n);
    }
    if (arc && indices.size() != 3) return tev_helper::failf("IfcIndexedPolyCurve {} has an arc not of three points", number);
    const auto circle =
        arc ? circle_through(points[indices[0] - 1], points[indices[1] - 1], points[indices[2] - 1]) : std::nullopt;
    // Arcs whose points lie on a line or coincide come here along with the straight segments, and
    // become chords through their points.
    if (!circle) {
        for (std::size_t j = 1; j < indices.size(); ++j) out.segments.push_back({indices[j - 1] - 1, indices[j] - 1});
        return {};
    }
    // A chord over the angle φ strays r (1 - cos(φ / 2)) from its arc: at
    // most `tolerance` for φ up to 2 h.
    const double h =
        tolerance >= circle->radius ? M_PI / 2 : 2.0 * std::asin(std::sqrt(tolerance / (2.0 * circle->radius)));
    const double a2 = angle_on(*circle, points[indices[1] - 1]);
    const double a3 = angle_on(*circle, points[indices[2] - 1]);
    // The arc is split at its middle point, so that this point stays a vertex of the line. Where
    // rounding puts the third angle at or before the second, as can happen when the arc nearly
    // closes, the full turn is used.
    const std::array<std::pair<double, double>, 2> halves{{{0.0, a2}, {a2, a3 > a2 ? a3 : 2.0 * M_PI}}};
    for (std::size_t half = 0; half < 2; ++half) {
        const auto [from, to] = halves[half];
        // The tiny factor lifts a quotient that rounding left at or just under a whole number,
        // giving one piece too many rather than a chord over the tolerance.
        const double wanted = std::ceil((to - from) / (2.0 * h) * (1.0 + 1e-12));
        const std::uint64_t room = std::min(budget, kMaxArcPoints);
        std::uint64_t pieces = 1;
        if (wanted > 1.0) {
            // Compared as doubles before the cast, since `wanted` can be too large for an integer.
            // The half then gets what `room` allows, a single chord if that is 0, and `coarse`
            // records that the tolerance was not met.
            if (wanted - 1.0 > static_cast<double>(room)) {
                out.coarse = true;
                pieces = room + 1;
            } else {
                pieces = static_cast<std::uint64_t>(wanted);
            }
        }
        // The new points number pieces - 1, which is at most `room`, so the budget cannot wrap
        // below zero.
        budget -= pieces - 1;
        std::uint64_t previous = indices[half] - 1;
        for (std::uint64_t j = 1; j < pieces; ++j) {
            const double t = from + (to - from) * static_cast<double>(j) / static_cast<double>(pieces);
            const double ct = std::cos(t) * circle->radius, st = std::sin(t) * circle->radius;
            out.extra.push_back(Point{circle->centre.x + ct * circle->u[0] + st * circle->v[0],
                                      circle->centre.y + ct * circle->u[1] + st * circle->v[1],
                                      circle->centre.z + ct * circle->u[2] + st * circle->v[2]});
            // New points are numbered after the curve's n points and the first_extra made before
            // those in out.extra. With n = 3 and first_extra = 0 the first one is 3.
            const std::uint64_t current = n + first_extra + out.extra.size() - 1;
            out.segments.push_back({previous, current});
            previous = current;
        }
        // The half ends at the listed point itself, not at a computed one, so the pieces join
        // without a rounding gap.
        out.segments.push_back({previous, indices[half + 1] - 1});
    }
    return {};
}

bool curve_element_has_line(std::uint64_t element, const IfcIndex& index) {
    if (const auto* line = index.find_as<Polyline>(element)) return line->points.size() >= 2;
    if (const auto* indexed = index.find_as<IndexedPolyCurve>(element)) {
        const auto* list = index.find_as<CartesianPointList3D>(indexed->points);
        // A missing point list, or a short one with segments, also counts as having a line, so the
        // curve is not passed over before its errors can be reported.
        return list == nullptr || list->coord_list.size() >= 2 || (indexed->segments && !indexed->segments->empty());
    }
    // A single point gives no line; anything else is a curve whose own
    // errors the read reports.
    return index.find_as<CartesianPoint>(element) == nullptr;
}

} // namespace detail

// Creates the collector that push_tin, push_multi_line and finish dereference without a check, so
// this has to complete before them.
asio::awaitable<tev_helper::Result<void>> MemoryIfcSink::open(tev_geometry::ParserMetadata meta) {
    collector_.emplace(tev_geometry::SubdividedGeometryCollector::from_parser_metadata(std::move(meta), {}));
    co_return tev_helper::Result<void>{};
}

// Starts a triangle part and makes it the current one. At most one of tin_ and lines_ is set,
// which is how the later pushes find their target; on failure both keep their earlier values.
asio::awaitable<tev_helper::Result<void>> MemoryIfcSink::push_tin() {
    auto tin = collector_->push_tin_now({}, std::nullopt);
    if (!tin) co_return std::unexpected(std::move(tin).error());
    tin_ = *tin;
    lines_ = nullptr;
    co_return tev_helper::Result<void>{};
}

// The line counterpart of push_tin. It clears tin_, so triangles pushed afterwards are ignored
// until another triangle part is started.
asio::awaitable<tev_helper::Result<void>> MemoryIfcSink::push_multi_line() {
    auto lines = collector_->push_multi_line_now({}, std::nullopt);
    if (!lines) co_return std::unexpected(std::move(lines).error());
    lines_ = *lines;
    tin_ = nullptr;
    co_return tev_helper::Result<void>{};
}

asio::awaitable<tev_helper::Result<void>> MemoryIfcSink::push_points(std::span<const Point> points) {
    if (tin_ != nullptr) tin_->push_points(points);
    if (lines_ != nullptr) lines_->push_points(points);
    co_return tev_helper::Result<void>{};
}

asio::awaitable<tev_helper::Result<void>> MemoryIfcSink::push_triangles(std::span<const tev_geometry::Triangle> triangles) {
    if (tin_ != nullptr) tin_->push_elements(triangles);
    co_return tev_helper::Result<void>{};
}

asio::awaitable<tev_helper::Result<void>> MemoryIfcSink::push_segments(
    std::span<const tev_geometry::LineSegment> segments) {
    if (lines_ != nullptr) lines_->push_elements(segments);
    co_return tev_helper::Result<void>{};
}

void MemoryIfcSink::reserve_part(std::size_t points, std::size_t triangles) {
    if (tin_ == nullptr) return;
    tin_->reserve_points(points);
    tin_->reserve_primitives(triangles);
}

// The part pointers are cleared before the collector's content is taken, so that neither is left
// pointing at it.
MemoryIfcSink::Output MemoryIfcSink::finish() {
    tin_ = nullptr;
    lines_ = nullptr;
    return collector_->take();
}

template asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>>
parse_into<MemoryIfcSink>(std::filesystem::path, std::string, IfcReadOptions, MemoryIfcSink);

// The arguments are taken by value because the awaitable starts suspended: the coroutine owns its
// copies, and the caller's strings may be gone by the time it runs.
asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> parse_file(std::filesystem::path input_dir,
                                                                                         std::string file_name,
                                                                                         IfcReadOptions options) {
    MemoryIfcSink sink;
    co_return co_await parse_into(std::move(input_dir), std::move(file_name), options, std::move(sink));
}

// The sink argument is ignored. options_ is read when the awaitable first runs, so the parser must
// live at least until then.
asio::awaitable<tev_helper::Result<IfcParser::Output>> IfcParser::parse(std::filesystem::path input_dir,
                                                                       std::string file_name,
                                                                       MemorySink /*sink*/) const {
    co_return co_await parse_file(std::move(input_dir), std::move(file_name), options_);
}

// ---- Model information ----

namespace {

// Finds the first colour that resolves: an assignment goes through its styles in order, a surface
// style through its shadings, and a curve style has just its own. Other kinds give none. The depth
// test also ends assignments that refer to one another.
std::optional<tev_geometry::Color> style_colour(std::uint64_t style, const IfcIndex& index, int depth) {
    if (const auto* assignment = index.find_as<PresentationStyleAssignment>(style)) {
        if (depth > 0) return std::nullopt;  // assignments do not nest
        for (const auto s : assignment->styles) {
            if (auto c = style_colour(s, index, depth + 1)) return c;
        }
        return std::nullopt;
    }
    if (const auto* surface = index.find_as<SurfaceStyle>(style)) {
        for (const auto s : surface->styles) {
            if (const auto* shading = index.find_as<SurfaceStyleShading>(s)) {
                if (const auto* rgb = index.find_as<ColourRgb>(shading->surface_colour)) return rgb->colour;
            }
        }
        return std::nullopt;
    }
    if (const auto* curve = index.find_as<CurveStyle>(style)) {
        if (curve->curve_colour) {
            if (const auto* rgb = index.find_as<ColourRgb>(*curve->curve_colour)) return rgb->colour;
        }
    }
    return std::nullopt;
}

// The cases are positions in the variant, so reordering its alternatives would change the result
// without a compile error. The results are not the positions themselves: 6 becomes 5, and both 0
// and 5 give 0.
std::uint8_t attribute_kind(const tev_geometry::ObjectAttributeValue& v) {
    switch (v.index()) {
    case 1: return 1;  // integer
    case 2: return 2;  // float
    case 3: return 3;  // string
    case 4: return 4;  // bool
    case 6: return 5;  // timestamp
    default: return 0;
    }
}

// Takes the prefix in this exact case, then digits and nothing else: "EPSG:2056" gives 2056, while
// "epsg:2056", "EPSG:" and numbers beyond 32 bits give none.
std::optional<std::uint32_t> epsg_code(std::string_view name) {
    if (!name.starts_with("EPSG:")) return std::nullopt;
    const std::string_view digits = name.substr(5);
    std::uint32_t code = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return code;
}

} // namespace

std::optional<tev_geometry::Color> representation_colour(const ShapeRepresentation& rep, const IfcIndex& index) {
    // One pass over the styled items: the first on an item of this
    // representation decides.
    for (const IfcEntry* e : index.of_kind(IfcKind::StyledItem)) {
        const auto& styled = std::get<StyledItem>(e->record);
        if (!styled.item || std::find(rep.items.begin(), rep.items.end(), *styled.item) == rep.items.end()) continue;
        for (const auto s : styled.styles) {
            if (auto c = style_colour(s, index, 0)) return c;
        }
        // The deciding styled item has no usable colour, and later styled items are not tried.
        return std::nullopt;
    }
    return std::nullopt;
}

// Two scans: one for the first product whose shape lists the representation, one for the property
// relations naming that product. Repeated property names are kept, and no owner means an empty
// list. Maps are not followed, so a representation reached only through one has no owner here.
tev_geometry::AttributeList owner_properties(std::uint64_t representation, const IfcIndex& index) {
    // The product whose shape lists this representation.
    std::optional<std::uint64_t> owner;
    for (const IfcEntry* e : index.of_kind(IfcKind::Product)) {
        const auto& product = std::get<Product>(e->record);
        if (!product.representation) continue;
        const auto* shape = index.find_as<ProductDefinitionShape>(*product.representation);
        if (shape == nullptr) continue;
        if (std::find(shape->representations.begin(), shape->representations.end(), representation) !=
            shape->representations.end()) {
            owner = e->number;
            break;
        }
    }
    tev_geometry::AttributeList out;
    if (!owner) return out;
    for (const IfcEntry* e : index.of_kind(IfcKind::RelDefinesByProperties)) {
        const auto& rel = std::get<RelDefinesByProperties>(e->record);
        if (std::find(rel.related_objects.begin(), rel.related_objects.end(), *owner) == rel.related_objects.end()) {
            continue;
        }
        const auto* set = index.find_as<PropertySet>(rel.relating_property_definition);
        if (set == nullptr) continue;
        for (const auto p : set->has_properties) {
            const auto* value = index.find_as<PropertySingleValue>(p);
            if (value == nullptr || std::holds_alternative<std::monostate>(value->nominal_value)) continue;
            out.emplace_back(value->name, value->nominal_value);
        }
    }
    return out;
}

namespace {

// The conversion as a PROJ affine operation: x and y scaled by the scale
// and the factors and turned onto the x axis's direction, z scaled by the
// scale and the z factor, then moved by the eastings, northings and
// height. Coordinates are taken in the file's own length unit, as the
// read leaves them.
std::string affine_text(const MapConversion& c) {
    // Dividing by the length turns the direction into a cosine and sine whatever its size: (3, 4)
    // gives 0.6 and 0.8.
    const double length = std::hypot(c.abscissa, c.ordinate);
    const double cosine = c.abscissa / length;
    const double sine = c.ordinate / length;
    // Adding 0 writes a zero as "0", never "-0".
    const auto term = [](double v) { return v + 0.0; };
    // PROJ takes x' = xoff + s11 x + s12 y and y' = yoff + s21 x + s22 y. For abscissa 0, ordinate
    // 1 and all scales 1, s11 = 0, s12 = -1, s21 = 1 and s22 = 0, a quarter turn that takes (1, 0)
    // to (0, 1).
    return fmt::format("+proj=affine +xoff={} +yoff={} +zoff={} +s11={} +s12={} +s21={} +s22={} +s33={}",
                       term(c.eastings), term(c.northings), term(c.height), term(c.scale * c.factor_x * cosine),
                       term(-c.scale * c.factor_y * sine), term(c.scale * c.factor_x * sine),
                       term(c.scale * c.factor_y * cosine), term(c.scale * c.factor_z));
}

// The file's first map conversion, which the read does not apply; none
// where it has none.
const IfcEntry* unapplied_map_conversion(const IfcIndex& index) {
    for (const IfcEntry* e : index.of_kind(IfcKind::Unrecognised)) {
        const auto& u = std::get<Unrecognised>(e->record);
        if ((u.keyword == "IFCMAPCONVERSION" || u.keyword == "IFCMAPCONVERSIONSCALED") && !u.identity) return e;
    }
    return nullptr;
}

} // namespace

// Returns at most one header. Alignment axes come first where they would be read; otherwise the
// first representation of a wanted type decides, and the list is empty if there is none. Failing
// to open or read the file is returned as the error.
tev_helper::Result<std::vector<ModelHeader>> read_model_info(const std::filesystem::path& directory,
                                                             const std::string& file_name, ReaderGeometryKind requested) {
    auto file = open_local_file(directory, file_name);
    if (!file) return std::unexpected(std::move(file).error());
    auto entities = read_entities(*file, file_name);
    if (!entities) return std::unexpected(std::move(entities).error());
    const IfcIndex index(*entities);

    ModelHeader header;
    const auto* project = index.first_of<Project>();
    header.name = project != nullptr ? project->long_name : file_name;
    if (const auto* crs = index.first_of<ProjectedCRS>()) {
        // A map conversion the read does not apply leaves the coordinates
        // in the project's local frame: the header names that frame, never
        // the projected system they are not in.
        const auto* moved = unapplied_map_conversion(index);
        if (moved == nullptr) {
            header.srs = HeaderSrs{std::nullopt, epsg_code(crs->name)};
        } else {
            const auto& u = std::get<Unrecognised>(moved->record);
            // The conversion's own target is preferred. If it names none, or the reference leads
            // to another kind of record, the file's first projected system takes its place, so
            // `target` is not null below.
            const auto* target = u.conversion && u.conversion->target_crs
                                     ? index.find_as<ProjectedCRS>(*u.conversion->target_crs)
                                     : nullptr;
            if (target == nullptr) target = crs;
            header.text_pairs.emplace_back(
                "coordinates", fmt::format("the project's local frame: {} {} to {} is not applied",
                                           u.keyword == "IFCMAPCONVERSION" ? "IfcMapConversion" : "IfcMapConversionScaled",
                                           moved->number, target->name));
            // Where the conversion would put the coordinates, so that an
            // upload can tell how far the system it sends places them from
            // there.
            if (u.conversion) {
                header.text_pairs.emplace_back("map conversion", affine_text(*u.conversion));
                if (const auto code = epsg_code(target->name)) {
                    header.text_pairs.emplace_back("map conversion system", fmt::format("EPSG:{}", *code));
                }
            }
        }
    }

    const bool lines_wanted = requested == ReaderGeometryKind::Undefined || requested == ReaderGeometryKind::MultiLine ||
                              requested == ReaderGeometryKind::Profile;
    const bool tin_wanted = requested == ReaderGeometryKind::Undefined || requested == ReaderGeometryKind::Tin;
    // The alignments' axes come first, as the read takes them.
    const auto axes = detail::alignment_axes(index);
    const bool has_tin = !index.of_kind(IfcKind::TriangulatedFaceSet).empty() ||
                         !index.of_kind(IfcKind::ClosedShell).empty() ||
                         !index.of_kind(IfcKind::PolygonalFaceSet).empty();
    // With no kind requested, axes are taken if some alignment has no body, or if those with a
    // body sit in a file without triangle sources. With a kind requested one readable axis is
    // enough, and `lines_wanted` then rules out a request for triangles.
    const bool axes_read = requested == ReaderGeometryKind::Undefined
                               ? axes.alone > 0 || (axes.with_body > 0 && !has_tin)
                               : axes.alone + axes.with_body > 0;
    if (axes_read && lines_wanted) {
        header.geometry_kind = ReaderGeometryKind::MultiLine;
        return std::vector<ModelHeader>{std::move(header)};
    }
    for (const IfcEntry* e : index.of_kind(IfcKind::ShapeRepresentation)) {
        const auto& rep = std::get<ShapeRepresentation>(e->record);
        ReaderGeometryKind kind = ReaderGeometryKind::Undefined;
        // The first representation to get a kind ends the loop by returning, so the header's
        // colour and attributes come from that one and its owner.
        if (rep.representation_type == "Tessellation" && tin_wanted) kind = ReaderGeometryKind::Tin;
        if (rep.representation_type == "GeometricCurveSet" && lines_wanted) kind = ReaderGeometryKind::MultiLine;
        if (kind == ReaderGeometryKind::Undefined) {
            TEV_TRACE(kTarget, fmt::format(" Ignored IfcShapeRepresentation: {}", rep.representation_type));
            continue;
        }
        header.geometry_kind = kind;
        header.color = representation_colour(rep, index);
        for (auto& [key, value] : owner_properties(e->number, index)) {
            const std::uint8_t k = attribute_kind(value);
            header.attributes.push_back(ReaderAttribute{key.to_string(), std::move(value), k});
        }
        return std::vector<ModelHeader>{std::move(header)};
    }
    return std::vector<ModelHeader>{};
}

} // namespace tev_parsers::ifc
