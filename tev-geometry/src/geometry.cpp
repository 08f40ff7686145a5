/*
 * Checks, copies, destroys, relabels and measures geometries held in one variant, where two
 * alternatives, Profile and SubdividedGeometry, are collections that own further geometries.
 * Nesting depth comes from the input, so the walks over parts keep their own list or stack instead
 * of recursing. parts_of is the common test: it gives a collection's parts, or null for any other
 * kind. Bad input comes back as a failed Result, while a broken internal assumption trips an
 * invariant or throws.
 */
#include <fmt/format.h>

#include "tev_geometry/error.hpp"
#include "tev_geometry/geometry.hpp"

namespace tev_geometry {

using tev_geometryhelper::types::detail::ExtentAcc;

// The table is indexed by the enum's number, so its order has to follow GeometryKind: number 4
// gives "Voxet". A new kind needs its name at the matching position.
std::string_view kind_name(GeometryKind k) {
    static constexpr std::string_view kNames[] = {"PointSet", "Tin",           "MultiLine", "Tetrahedral",
                                                  "Voxet",    "SGrid",         "ElevationGrid", "Segy2D",
                                                  "Segy3D",   "Profile",       "SubdividedGeometry"};
    return kNames[static_cast<std::size_t>(k)];
}

// Assembles a voxet after checking that its parts agree on the grid's size; the first disagreement
// ends the call with an error. Bounds of 4 by 3 by 2 need 24 values in each property but 12
// heights, since elevation covers one horizontal layer.
tev_helper::Result<BufferedVoxet> BufferedVoxet::from_outside(CommonData metadata, GridBound bounds,
                                                              GridOrientation orientation,
                                                              std::optional<RegionFlags> region_flags,
                                                              std::optional<ElevationValues> elevation) {
    // The bounds count samples; each sample is one cell with one region
    // record and one value in every column, whatever the column's alignment.
    const auto samples = bounds.count();
    if (!samples) return geometry_fail(geometry_error::InvalidElevationGrid{"grid too large"});
    if (region_flags) {
        // The flags are rebuilt through their own check against the sample count. Their contents
        // are moved out for that, so the checked result has to replace the argument before it is
        // used again.
        auto checked = RegionFlags::from_outside(region_flags->flag_esize, region_flags->flag_offset,
                                                 region_flags->flag_bit_length, std::move(region_flags->regions),
                                                 region_flags->flag_data.take(), *samples);
        if (!checked) return std::unexpected(checked.error());
        region_flags = std::move(*checked);
    }
    for (const auto& p : metadata.properties) {
        // The length must match exactly here, whereas check_column_lengths also accepts columns
        // longer than needed.
        if (p.len() != *samples) {
            return tev_helper::failf("Invalid regular grid: property \"{}\" has {} values for {} samples", p.name(),
                                     p.len(), *samples);
        }
    }
    if (elevation) {
        // A height replaces the vertical position outright, so a step along u or v must not change
        // the height by itself. grid_bounding_box relies on the same condition.
        if (orientation.u_direction.w != 0.0 || orientation.v_direction.w != 0.0) {
            return geometry_fail(geometry_error::InvalidElevationGrid{"tilted horizontal axes"});
        }
        // One height per horizontal sample.
        const auto n = *bounds.extents();
        std::uint64_t horizontal = 0;
        const bool fits = !__builtin_mul_overflow(n[0], n[1], &horizontal);
        const std::uint64_t rows = elevation->values.size();
        // Values and missing marks run in parallel, one of each per horizontal sample, so both
        // lengths are compared.
        if (rows != elevation->missing.size() || !fits || rows != horizontal) {
            return geometry_fail(geometry_error::InvalidElevationGrid{
                fmt::format("{} heights for a grid of {} by {}", rows, n[0], n[1])});
        }
    }
    return BufferedVoxet{std::move(metadata), bounds, orientation, std::move(region_flags), std::move(elevation)};
}

namespace {
// The number of a kind is also its index in the variant. Several kinds share a payload type, both
// collections among them, so access goes by index; std::get by type would not compile for them.
constexpr auto kProfile = static_cast<std::size_t>(GeometryKind::Profile);
constexpr auto kSubdivided = static_cast<std::size_t>(GeometryKind::SubdividedGeometry);

// The parts of a collection (either collection kind), or none.
std::vector<BufferedGeometry>* parts_of(BufferedGeometry::Variant& v) {
    // The pointer reaches into the variant and stays good while the variant keeps this alternative
    // and is not moved or destroyed.
    if (auto* c = std::get_if<kSubdivided>(&v)) return &c->parts;
    if (auto* c = std::get_if<kProfile>(&v)) return &c->parts;
    return nullptr;
}
const std::vector<BufferedGeometry>* parts_of(const BufferedGeometry::Variant& v) {
    if (const auto* c = std::get_if<kSubdivided>(&v)) return &c->parts;
    if (const auto* c = std::get_if<kProfile>(&v)) return &c->parts;
    return nullptr;
}

// A copy of everything but a collection's parts: a collection comes back
// with its metadata and no parts, any other kind whole.
BufferedGeometry::Variant copy_shell(const BufferedGeometry::Variant& v) {
    if (const auto* c = std::get_if<kSubdivided>(&v)) {
        return BufferedGeometry::Variant(std::in_place_index<kSubdivided>, ReadableSubdividedGeometry{c->metadata, {}});
    }
    if (const auto* c = std::get_if<kProfile>(&v)) {
        return BufferedGeometry::Variant(std::in_place_index<kProfile>, ReadableSubdividedGeometry{c->metadata, {}});
    }
    // Both collection kinds must have been handled before this line. Copying a collection whole
    // would copy its parts through the copy constructor and so recurse level by level.
    return v;
}
// A part of a collection still to be checked, with the name a text gives
// it: its own, or its place among its siblings when it has none.
struct PendingPart {
    // Borrowed from the geometry being checked, which has to stay alive and unchanged while the
    // list is worked off.
    const BufferedGeometry* geometry;
    // Empty for the outermost geometry in check_element_points, which then reports the error
    // without a prefix.
    std::string part;
};

// The parts of `g`, when it is a collection, onto the list of those still
// to check, the first on top.
void push_named_parts(std::vector<PendingPart>& pending, const BufferedGeometry& g) {
    const auto* parts = parts_of(g.variant());
    if (parts == nullptr) return;
    // Counting down puts the first part at the back, where the callers take the next item, so
    // errors surface in part order. Parts named A, (none) and C are pushed as C, "part 2", A.
    for (std::size_t k = parts->size(); k-- > 0;) {
        const auto& part = (*parts)[k];
        std::string name = part.metadata().name;
        if (name.empty()) name = fmt::format("part {}", k + 1);
        pending.push_back({&part, std::move(name)});
    }
}

} // namespace

BufferedGeometry::BufferedGeometry(const BufferedGeometry& other) : value_(copy_shell(other.value_)) {
    // Each pending pair is a source list and the empty list of its copy.
    // A copy's list is reserved to its full length before any part goes
    // in, so the lists of the parts already copied never move.
    using Lists = std::pair<const std::vector<BufferedGeometry>*, std::vector<BufferedGeometry>*>;
    const auto* from = parts_of(other.value_);
    // A leaf, or a collection without parts, is already complete after copy_shell.
    if (from == nullptr || from->empty()) return;
    std::vector<Lists> pending{{from, parts_of(value_)}};
    while (!pending.empty()) {
        // Copied by value, because pop_back destroys the pair on the next line.
        const auto [source, target] = pending.back();
        pending.pop_back();
        target->reserve(source->size());
        for (const auto& part : *source) {
            // The shell carries no parts, so nothing nested is copied here; a part with parts of
            // its own is queued below and filled on a later turn.
            target->push_back(BufferedGeometry(copy_shell(part.value_)));
            const auto* sub = parts_of(part.value_);
            if (sub != nullptr && !sub->empty()) pending.emplace_back(sub, parts_of(target->back().value_));
        }
    }
}

BufferedGeometry& BufferedGeometry::operator=(const BufferedGeometry& other) {
    // Copied first: `other` may be a part of this geometry.
    if (this != &other) *this = BufferedGeometry(other);
    return *this;
}

// Left to the vectors alone, destruction would go one call deeper per nested level, and the input
// decides how many there are.
BufferedGeometry::~BufferedGeometry() {
    auto* own = parts_of(value_);
    if (own == nullptr) return;
    // Every part that is itself a non-empty collection moves to `pending`
    // before its holder goes; a collection taken from `pending` hands on its
    // own such parts the same way, so each one released here holds only
    // parts that need no further walk.
    std::vector<BufferedGeometry> pending;
    auto hand_on = [&pending](std::vector<BufferedGeometry>& parts) {
        for (auto& part : parts) {
            // The moved-from part stays in its vector with an emptied parts list, so destroying it
            // later starts no further walk.
            if (auto* sub = parts_of(part.value_); sub != nullptr && !sub->empty()) pending.push_back(std::move(part));
        }
    };
    hand_on(*own);
    while (!pending.empty()) {
        // Moved out before pop_back. When `next` goes at the end of the turn, its own destructor
        // finds no filled collections left and stops after one scan.
        BufferedGeometry next = std::move(pending.back());
        pending.pop_back();
        // The dereference holds because hand_on queues collections alone, and moving a variant
        // keeps its alternative.
        hand_on(*parts_of(next.value_));
    }
}

CommonData& BufferedGeometry::metadata() {
    // One generic lambda serves all kinds, so each payload type must have a `metadata` member of
    // type CommonData.
    return std::visit([](auto& p) -> CommonData& { return p.metadata; }, value_);
}
const CommonData& BufferedGeometry::metadata() const {
    return std::visit([](const auto& p) -> const CommonData& { return p.metadata; }, value_);
}

// Gives the payload a new kind without changing its contents, by moving it to another alternative
// of the same type. Voxet to ElevationGrid works; Tin to PointSet trips the invariant, because
// both belong to family 0. Asking for the current kind returns early, whatever the family.
void BufferedGeometry::rekind(GeometryKind k) {
    const GeometryKind from = kind();
    if (from == k) return;
    auto family = [](GeometryKind g) {
        switch (g) {
        case GeometryKind::Voxet:
        case GeometryKind::ElevationGrid:
        case GeometryKind::Segy3D: return 1;
        case GeometryKind::MultiLine:
        case GeometryKind::Segy2D: return 2;
        case GeometryKind::Profile:
        case GeometryKind::SubdividedGeometry: return 3;
        default: return 0;
        }
    };
    tev_helper::invariant(family(from) != 0 && family(from) == family(k), "re-kinding keeps the payload layout");
    switch (family(k)) {
    case 1: {
        // The payload goes through a local because emplace destroys the current alternative before
        // it builds the new one.
        BufferedVoxet v = from == GeometryKind::Voxet           ? std::move(std::get<4>(value_))
                          : from == GeometryKind::ElevationGrid ? std::move(std::get<6>(value_))
                                                                : std::move(std::get<8>(value_));
        if (k == GeometryKind::Voxet) value_.emplace<4>(std::move(v));
        if (k == GeometryKind::ElevationGrid) value_.emplace<6>(std::move(v));
        if (k == GeometryKind::Segy3D) value_.emplace<8>(std::move(v));
        break;
    }
    case 2: {
        LineMesh m = from == GeometryKind::MultiLine ? std::move(std::get<2>(value_)) : std::move(std::get<7>(value_));
        if (k == GeometryKind::MultiLine) value_.emplace<2>(std::move(m));
        else value_.emplace<7>(std::move(m));
        break;
    }
    // Family 0 was ruled out by the invariant, so what arrives here is a collection.
    default: {
        ReadableSubdividedGeometry c =
            from == GeometryKind::Profile ? std::move(std::get<9>(value_)) : std::move(std::get<10>(value_));
        if (k == GeometryKind::Profile) value_.emplace<9>(std::move(c));
        else value_.emplace<10>(std::move(c));
    }
    }
}

// For a collection this gives the properties of the first leaf found by following first parts
// downwards, not those in the collection's own metadata. If the chain ends in an empty collection,
// the result is the static empty list, which is static so that the returned reference outlives the
// call.
const PropertyList& BufferedGeometry::properties() const {
    static const PropertyList kNone;
    // Down the first parts without recursion: nesting comes from outside.
    const BufferedGeometry* g = this;
    while (g->kind() == GeometryKind::Profile || g->kind() == GeometryKind::SubdividedGeometry) {
        const auto& c = g->kind() == GeometryKind::Profile ? std::get<9>(g->value_) : std::get<10>(g->value_);
        if (c.parts.empty()) return kNone;
        g = &c.parts.front();
    }
    return g->metadata().properties;
}

const Property* BufferedGeometry::find_property(std::string_view name) const {
    // The qualified name reaches the free function; unqualified, the lookup would stop at this
    // member.
    return tev_geometry::find_property(properties(), name);
}

tev_helper::Result<void> check_element_points(const BufferedGeometry& geometry) {
    // A list, not recursion: collections nest as deep as their input says.
    // A part of a collection is named in the text by its own name (its
    // place among its siblings when it has none), and its indices are its
    // own, whatever a writer later makes of the parts.
    std::vector<PendingPart> pending;
    pending.push_back({&geometry, {}});
    while (!pending.empty()) {
        PendingPart item = std::move(pending.back());
        pending.pop_back();
        const BufferedGeometry* g = item.geometry;
        tev_helper::Result<void> r;
        switch (g->kind()) {
        case GeometryKind::Tin: {
            const auto& m = *g->get_if<GeometryKind::Tin>();
            // The overload for spans receives this part's own point count, as indices do not run
            // across parts.
            r = check_element_points(m.primitives.span(), m.points.size());
            break;
        }
        case GeometryKind::MultiLine:
        case GeometryKind::Segy2D: {
            const auto& m = g->kind() == GeometryKind::MultiLine ? *g->get_if<GeometryKind::MultiLine>()
                                                                 : *g->get_if<GeometryKind::Segy2D>();
            r = check_element_points(m.primitives.span(), m.points.size());
            break;
        }
        case GeometryKind::Tetrahedral: {
            const auto& m = *g->get_if<GeometryKind::Tetrahedral>();
            r = check_element_points(m.primitives.span(), m.points.size());
            break;
        }
        // Point sets and grids arrive here as well; push_named_parts returns at once for them, so
        // they pass without a check.
        default: push_named_parts(pending, *g); break;
        }
        if (!r) {
            if (item.part.empty()) return r;
            // The prefix is the name of the part itself, not the path of collections that leads to
            // it.
            return tev_helper::failf("{}: {}", item.part, r.error().message());
        }
    }
    return {};
}

// Requires each property column to hold at least as many values as the geometry will ask for;
// surplus values pass. A Tin with 4 points and 2 triangles needs 4 values in a column aligned to
// vertices and 2 in one aligned otherwise. The first short column ends the walk.
tev_helper::Result<void> check_column_lengths(const BufferedGeometry& geometry) {
    const auto check = [](const PropertyList& properties, const std::string& part, std::uint64_t vertices,
                          std::uint64_t primitives) -> tev_helper::Result<void> {
        for (const auto& p : properties) {
            const std::uint64_t needed = p.alignment == MeshPropertyAlignment::Vertex ? vertices : primitives;
            if (p.len() < needed) {
                return tev_helper::failf("{}: column {} holds {} values, the geometry needs {}", part, p.name(), p.len(),
                                         needed);
            }
        }
        return {};
    };
    std::vector<PendingPart> pending;
    pending.push_back({&geometry, geometry.metadata().name.empty() ? std::string("the geometry")
                                                                    : geometry.metadata().name});
    while (!pending.empty()) {
        PendingPart item = std::move(pending.back());
        pending.pop_back();
        const BufferedGeometry* g = item.geometry;
        tev_helper::Result<void> r;
        switch (g->kind()) {
        case GeometryKind::PointSet: {
            const auto& m = *g->get_if<GeometryKind::PointSet>();
            // A point set has no separate primitives, so either alignment needs one value per
            // point.
            r = check(m.metadata.properties, item.part, m.points.size(), m.points.size());
            break;
        }
        case GeometryKind::Tin: {
            const auto& m = *g->get_if<GeometryKind::Tin>();
            r = check(m.metadata.properties, item.part, m.points.size(), m.primitives.size());
            break;
        }
        case GeometryKind::MultiLine:
        case GeometryKind::Segy2D: {
            const auto& m = g->kind() == GeometryKind::MultiLine ? *g->get_if<GeometryKind::MultiLine>()
                                                                 : *g->get_if<GeometryKind::Segy2D>();
            r = check(m.metadata.properties, item.part, m.points.size(), m.primitives.size());
            break;
        }
        case GeometryKind::Tetrahedral: {
            const auto& m = *g->get_if<GeometryKind::Tetrahedral>();
            r = check(m.metadata.properties, item.part, m.points.size(), m.primitives.size());
            break;
        }
        case GeometryKind::Voxet:
        case GeometryKind::Segy3D:
        case GeometryKind::ElevationGrid: {
            const auto& v = g->kind() == GeometryKind::Voxet     ? *g->get_if<GeometryKind::Voxet>()
                            : g->kind() == GeometryKind::Segy3D ? *g->get_if<GeometryKind::Segy3D>()
                                                                : *g->get_if<GeometryKind::ElevationGrid>();
            // A grid too large to count is the room checks' to refuse.
            if (const auto samples = v.bounds.count()) r = check(v.metadata.properties, item.part, *samples, *samples);
            break;
        }
        case GeometryKind::SGrid: {
            const auto& s = *g->get_if<GeometryKind::SGrid>();
            const auto nodes = s.node_count();
            const auto cells = s.cell_count();
            // As with the grids above, counts that cannot be given skip the check instead of
            // failing it.
            if (nodes && cells) r = check(s.metadata.properties, item.part, *nodes, *cells);
            break;
        }
        // A collection's own columns are not measured, just those of its parts.
        default: push_named_parts(pending, *g); break;
        }
        if (!r) return r;
    }
    return {};
}

// Collections list attributes that have no value too, while other kinds leave them out. The
// references point into this geometry's metadata and last as long as its attribute entries stay in
// place.
std::vector<std::reference_wrapper<const AttributeEntry>> BufferedGeometry::attributes() const {
    const bool collection = kind() == GeometryKind::Profile || kind() == GeometryKind::SubdividedGeometry;
    std::vector<std::reference_wrapper<const AttributeEntry>> out;
    for (const auto& e : metadata().attributes) {
        if (collection || !std::holds_alternative<std::monostate>(e.second)) out.emplace_back(e);
    }
    return out;
}

const ObjectAttributeValue& BufferedGeometry::attribute(const ObjectAttributeKey& key) const {
    return metadata().attribute(key);
}

// The box is a corner at the lower bound plus three edge vectors, each the grid step times the
// extent: a step of 2 over 10 cells gives an edge of 20. With elevation, the vertical start and
// height come from the heights present. If all are missing, the grid's own vertical range stays.
tev_helper::Result<BoundingBox> grid_bounding_box(const GridBound& bounds, const GridOrientation& o,
                                                  const Point& origin, const std::optional<ElevationValues>& elevation) {
    const auto n = *bounds.extents();
    BoundingBox box{world_position(origin, o, bounds.lower), o.u_direction * static_cast<double>(n[0]),
                    o.v_direction * static_cast<double>(n[1]), o.w_direction * static_cast<double>(n[2])};
    if (!elevation) return box;
    if (o.u_direction.w != 0.0 || o.v_direction.w != 0.0) {
        return geometry_fail(geometry_error::InvalidElevationGrid{"tilted horizontal axes"});
    }
    bool any = false;
    double lo = 0;
    double hi = 0;
    // The shorter length keeps both reads in range should values and missing marks differ in
    // number.
    const std::size_t rows = std::min(elevation->values.size(), elevation->missing.size());
    for (std::size_t i = 0; i < rows; ++i) {
        if (elevation->missing.get(i)) continue;
        const double z = elevation->values[i];
        if (!any) {
            lo = hi = z;
            any = true;
        } else {
            lo = std::min(lo, z);
            hi = std::max(hi, z);
        }
    }
    if (any) {
        // Heights from -5 to 20 give a start of -5 and a vertical edge of 25. The horizontal
        // components of the w edge are left as they were.
        box.o.z = lo;
        box.w.w = hi - lo;
    }
    return box;
}

namespace {
// The box of a geometry that is not a collection.
tev_helper::Result<std::optional<BoundingBox>> leaf_extent_box(const BufferedGeometry& g) {
    auto of_points = [](auto begin, auto end) -> std::optional<BoundingBox> {
        auto mm = BoundingBox::from_point_iter(begin, end);
        // No points means no box, rather than one at the origin that would stretch the union of a
        // collection.
        if (!mm) return std::nullopt;
        return BoundingBox::from_min_max(*mm);
    };
    const auto& value = g.variant();
    switch (g.kind()) {
    case GeometryKind::PointSet: {
        const auto& p = std::get<0>(value).points;
        return of_points(p.begin(), p.end());
    }
    case GeometryKind::Tin: return of_points(std::get<1>(value).points.begin(), std::get<1>(value).points.end());
    case GeometryKind::MultiLine: return of_points(std::get<2>(value).points.begin(), std::get<2>(value).points.end());
    case GeometryKind::Tetrahedral:
        return of_points(std::get<3>(value).points.begin(), std::get<3>(value).points.end());
    case GeometryKind::Segy2D: return of_points(std::get<7>(value).points.begin(), std::get<7>(value).points.end());
    case GeometryKind::SGrid: {
        ExtentAcc acc;
        // Nodes are fed to the accumulator one by one, so no list of them is built.
        std::get<5>(value).for_each_node_point([&](const Point& p) { acc.add(p); });
        auto mm = acc.result();
        if (!mm) return std::optional<BoundingBox>{};
        return std::optional<BoundingBox>{BoundingBox::from_min_max(*mm)};
    }
    case GeometryKind::Voxet:
    case GeometryKind::ElevationGrid:
    case GeometryKind::Segy3D: {
        const BufferedVoxet& v = g.kind() == GeometryKind::Voxet           ? std::get<4>(value)
                                 : g.kind() == GeometryKind::ElevationGrid ? std::get<6>(value)
                                                                           : std::get<8>(value);
        auto box = grid_bounding_box(v.bounds, v.orientation, v.metadata.origin, v.elevation);
        if (!box) return std::unexpected(box.error());
        return std::optional<BoundingBox>{*box};
    }
    default: break;
    }
    // extent_box asks parts_of first, so a collection does not get this far.
    throw tev_helper::InvariantError("a collection has no box of its own");
}

// Folds a part's box into its collection's, in part order.
void fold_box(std::optional<BoundingBox>& acc, const std::optional<BoundingBox>& part) {
    // A part without extent leaves the union untouched; the first one with a box starts it.
    if (!part) return;
    acc = acc ? BoundingBox::union_of(*acc, *part) : *part;
}
} // namespace

tev_helper::Result<std::optional<BoundingBox>> BufferedGeometry::extent_box() const {
    if (parts_of(value_) == nullptr) return leaf_extent_box(*this);
    // One frame per open collection: its parts, the next one to take and
    // the union so far. A nested collection's union is folded into its
    // holder's when its frame closes, the same order of unions as one call
    // per level would make.
    struct Frame {
        const std::vector<BufferedGeometry>* parts;
        std::size_t next;
        std::optional<BoundingBox> acc;
    };
    std::vector<Frame> open{{parts_of(value_), 0, std::nullopt}};
    for (;;) {
        // push_back and pop_back on `open` end the life of this reference, so both branches that
        // change the stack go straight to the next turn.
        Frame& top = open.back();
        if (top.next == top.parts->size()) {
            std::optional<BoundingBox> done = top.acc;
            open.pop_back();
            if (open.empty()) return done;
            fold_box(open.back().acc, done);
            continue;
        }
        // The index advances before a nested frame is pushed, so this frame resumes at the
        // following part.
        const BufferedGeometry& part = (*top.parts)[top.next++];
        if (const auto* sub = parts_of(part.value_)) {
            open.push_back(Frame{sub, 0, std::nullopt});
            continue;
        }
        auto b = leaf_extent_box(part);
        // One part's failure ends the whole walk, and the unions made so far are dropped.
        if (!b) return b;
        fold_box(top.acc, *b);
    }
}

// Turns "no extent" into a default-constructed box. Callers that must tell an empty geometry from
// a real box need extent_box.
tev_helper::Result<BoundingBox> BufferedGeometry::bounding_box() const {
    auto b = extent_box();
    if (!b) return std::unexpected(b.error());
    return b->value_or(BoundingBox{});
}

} // namespace tev_geometry
