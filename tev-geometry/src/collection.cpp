#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/error.hpp"
#include "tev_geometry/grid_parts.hpp"
#include "tev_geometry/growth.hpp"
#include "tev_helper/log.hpp"

namespace tev_geometry {

using tev_helper::invariant;
namespace log = tev_helper::log;

SubdividedGeometryCollector SubdividedGeometryCollector::from_parser_metadata(ParserMetadata meta,
                                                                            PropertyList properties) {
    return SubdividedGeometryCollector(CommonData::from_parser_metadata(std::move(meta), std::move(properties)));
}

SubdividedGeometryCollector SubdividedGeometryCollector::from_object_header(const ObjectHeader& header,
                                                                          PropertyList properties) {
    return SubdividedGeometryCollector(CommonData::from_object_header(header, std::move(properties)));
}

CommonData SubdividedGeometryCollector::part_metadata(AttributeList attributes,
                                                      std::optional<PropertyList> properties) const {
    const CommonData& c = collection_.metadata;
    return CommonData{part_name ? *part_name : c.name, properties ? std::move(*properties) : c.properties,
                      part_origin ? *part_origin : c.origin,
                      complete_attributes(std::move(attributes), c.attributes), c.temporal_z_axis};
}

void SubdividedGeometryCollector::set_origin(Point origin) {
    collection_.metadata.origin = origin;
    for (auto& part : collection_.parts) part.metadata().origin = origin;
}

void SubdividedGeometryCollector::reserve_parts(std::size_t n) {
    try {
        reserve_exactly(collection_.parts, collection_.parts.size() + n);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

template <GeometryKind K>
typename BufferedGeometry::template PayloadOf<K>* SubdividedGeometryCollector::append(
    typename BufferedGeometry::template PayloadOf<K> payload) {
    auto& parts = collection_.parts;
    if (parts.size() == parts.capacity()) [[unlikely]] {
        reserve_for_growth(parts, parts.size() + 1);
    }
    collection_.parts.push_back(BufferedGeometry::make<K>(std::move(payload)));
    auto* p = collection_.parts.back().template get_if<K>();
    invariant(p != nullptr, "the last part is of the kind just pushed");
    return p;
}

tev_helper::Result<BufferedPointSet*> SubdividedGeometryCollector::push_point_set_now(
    AttributeList attributes, std::optional<PropertyList> properties) {
    CommonData m = part_metadata(std::move(attributes), std::move(properties));
    return append<GeometryKind::PointSet>(BufferedPointSet{std::move(m), {}});
}

tev_helper::Result<LineMesh*> SubdividedGeometryCollector::push_multi_line_now(AttributeList attributes,
                                                                             std::optional<PropertyList> properties) {
    return append<GeometryKind::MultiLine>(LineMesh{part_metadata(std::move(attributes), std::move(properties)), {}, {}});
}

tev_helper::Result<TinMesh*> SubdividedGeometryCollector::push_tin_now(AttributeList attributes,
                                                                     std::optional<PropertyList> properties) {
    return append<GeometryKind::Tin>(TinMesh{part_metadata(std::move(attributes), std::move(properties)), {}, {}});
}

tev_helper::Result<TetraMesh*> SubdividedGeometryCollector::push_tetrahedral_now(
    AttributeList attributes, std::optional<PropertyList> properties) {
    return append<GeometryKind::Tetrahedral>(
        TetraMesh{part_metadata(std::move(attributes), std::move(properties)), {}, {}});
}

tev_helper::Result<BufferedVoxet*> SubdividedGeometryCollector::push_voxet_now(
    GridBound bounds, GridOrientation orientation, std::optional<RegionFlags> region_flags,
    std::optional<ElevationValues> elevation, AttributeList attributes, std::optional<PropertyList> properties) {
    return append<GeometryKind::Voxet>(BufferedVoxet{part_metadata(std::move(attributes), std::move(properties)),
                                                     bounds, orientation, std::move(region_flags),
                                                     std::move(elevation)});
}

tev_helper::Result<BufferedSGrid*> SubdividedGeometryCollector::push_sgrid_now(
    GridBound bounds, std::optional<RegionFlags> region_flags, bool node_flags,
    std::vector<SplitFaceDescription> split_faces, GridPropertyAlignment prop_alignment, AttributeList attributes,
    std::optional<PropertyList> properties) {
    const auto nodes = bounds.count();
    if (!nodes) return geometry_fail(geometry_error::InvalidSGrid{"grid too large"});
    // A header from outside may announce any size: reserve what is
    // plausible and let the list grow with the data that really arrives.
    // Small pages: a grid's readers fill these lists a layer or a batch at
    // a time over the whole read, and on a busy machine the kernel's work
    // to hand out huge pages stalls such a read far longer than their
    // fewer faults save (the IJK bench's reads spread to three times their
    // time).
    constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 24;
    std::vector<Point> points;
    reserve_exactly(points, static_cast<std::size_t>(std::min(*nodes, kMaxReserve)), Pages::Small);
    std::vector<BufferedSplitFace> faces;
    faces.reserve(split_faces.size());
    auto grid = BufferedSGrid::create(part_metadata(std::move(attributes), std::move(properties)), bounds,
                                      std::move(points), std::move(region_flags), node_flags, BufferedSplitNodes{},
                                      std::move(faces), prop_alignment);
    if (!grid) return std::unexpected(grid.error());
    if (grid->flags) {
        auto& flags = grid->flags->flag_data.mut();
        reserve_exactly(flags, flags.size() + static_cast<std::size_t>(std::min(*nodes, kMaxReserve) * 4), Pages::Small);
    }
    return append<GeometryKind::SGrid>(std::move(*grid));
}

tev_helper::Result<BufferedVoxet*> SubdividedGeometryCollector::push_elevation_grid_now(
    GridBound bounds, GridOrientation orientation, std::optional<RegionFlags> region_flags,
    std::optional<ElevationValues> elevation, AttributeList attributes, std::optional<PropertyList> properties) {
    auto r = push_voxet_now(bounds, orientation, std::move(region_flags), std::move(elevation), std::move(attributes),
                            std::move(properties));
    if (!r) return r;
    collection_.parts.back().rekind(GeometryKind::ElevationGrid);
    return collection_.parts.back().get_if<GeometryKind::ElevationGrid>();
}

tev_helper::Result<LineMesh*> SubdividedGeometryCollector::push_segy2d_now(AttributeList attributes,
                                                                         std::optional<PropertyList> properties) {
    auto r = push_multi_line_now(std::move(attributes), std::move(properties));
    if (!r) return r;
    collection_.parts.back().rekind(GeometryKind::Segy2D);
    return collection_.parts.back().get_if<GeometryKind::Segy2D>();
}

tev_helper::Result<BufferedVoxet*> SubdividedGeometryCollector::push_segy3d_now(
    GridBound bounds, GridOrientation orientation, std::optional<RegionFlags> region_flags,
    std::optional<ElevationValues> elevation, AttributeList attributes, std::optional<PropertyList> properties) {
    auto r = push_voxet_now(bounds, orientation, std::move(region_flags), std::move(elevation), std::move(attributes),
                            std::move(properties));
    if (!r) return r;
    collection_.parts.back().rekind(GeometryKind::Segy3D);
    return collection_.parts.back().get_if<GeometryKind::Segy3D>();
}

namespace {

AttributeList set_attributes(const AttributeList& l) {
    AttributeList out;
    for (const auto& e : l) {
        if (!std::holds_alternative<std::monostate>(e.second)) out.push_back(e);
    }
    return out;
}

template <typename P>
void append_shifted(std::vector<P>& into, const SharedList<P>& from, std::uint64_t shift) {
    const std::size_t base = into.size();
    into.insert(into.end(), from.begin(), from.end());
    if (shift == 0) return;
    for (std::size_t i = base; i < into.size(); ++i) {
        for (auto& v : into[i].vertices) v += shift;
    }
}

// A column some parts lacked is still written, with missing rows for
// them: say which, so that a reader's missing values have a cause.
void warn_filled(const MergePropertiesState& props, const std::string& name, const MergeContext& context) {
    if (props.filled.empty()) return;
    if (context.ledger != nullptr) {
        for (const auto& c : props.filled) context.ledger->filled(c);
        return;
    }
    const std::string columns = fmt::format("{}", fmt::join(props.filled, ", "));
    TEV_WARN("tev_geometry::subdivided_geometry", "Columns some parts lack hold missing values for those parts",
             log::field("desktop", true), log::field("geometry", name), log::field("columns", columns));
}

bool is_grid_kind(GeometryKind k) {
    return k == GeometryKind::Voxet || k == GeometryKind::SGrid || k == GeometryKind::ElevationGrid ||
           k == GeometryKind::Segy3D;
}

const BufferedVoxet* regular_grid(const BufferedGeometry& g) {
    switch (g.kind()) {
    case GeometryKind::Voxet: return g.get_if<GeometryKind::Voxet>();
    case GeometryKind::ElevationGrid: return g.get_if<GeometryKind::ElevationGrid>();
    case GeometryKind::Segy3D: return g.get_if<GeometryKind::Segy3D>();
    default: return nullptr;
    }
}

// The side of a grid part: its node columns, or its cells (a regular
// grid's samples are its cells unless every column it has lies on nodes).
bool node_side(const BufferedGeometry& g) {
    if (const auto* s = g.get_if<GeometryKind::SGrid>()) return s->prop_alignment == GridPropertyAlignment::Point;
    const auto& props = g.metadata().properties;
    return !props.empty() && std::all_of(props.begin(), props.end(), [](const Property& p) {
        return p.alignment == MeshPropertyAlignment::Vertex;
    });
}

bool same_bits(const Point& a, const Point& b) { return std::memcmp(&a, &b, sizeof(Point)) == 0; }

// The node part's samples on the cell part's corners: one sample more on
// every axis of several cells, the first half a step before the corner.
bool samples_on_corners(const BufferedVoxet& nodes, const BufferedVoxet& cells) {
    if (!(nodes.bounds.lower == cells.bounds.lower)) return false;
    const auto en = nodes.bounds.extents();
    const auto ec = cells.bounds.extents();
    if (!en || !ec) return false;
    for (int i = 0; i < 3; ++i) {
        const auto n = (*en)[static_cast<std::size_t>(i)];
        const auto c = (*ec)[static_cast<std::size_t>(i)];
        if (!(n == c + 1 || (n == 1 && c == 1))) return false;
    }
    const auto& o = cells.orientation;
    const Vec3 half = (o.u_direction + o.v_direction + o.w_direction) * 0.5;
    const Point first = nodes.metadata.origin + half;
    // The node origin was found from the corner by half a step: allow the
    // rounding of that one step, never a shift a user could see.
    const double step = length(o.u_direction) + length(o.v_direction) + length(o.w_direction);
    const double scale = std::max({std::abs(cells.metadata.origin.x), std::abs(cells.metadata.origin.y),
                                   std::abs(cells.metadata.origin.z), step});
    const double tolerance = 1e-12 * scale;
    return std::abs(first.x - cells.metadata.origin.x) <= tolerance &&
           std::abs(first.y - cells.metadata.origin.y) <= tolerance &&
           std::abs(first.z - cells.metadata.origin.z) <= tolerance;
}

// Same grid, whatever the alignment of the columns.
bool same_geometry(const BufferedGeometry& a, const BufferedGeometry& b) {
    if (a.kind() != b.kind() || !is_grid_kind(a.kind())) return false;
    if (const auto* sa = a.get_if<GeometryKind::SGrid>()) {
        const auto* sb = b.get_if<GeometryKind::SGrid>();
        if (!(sa->bounds == sb->bounds) || sa->points.size() != sb->points.size()) return false;
        if (sa->split_nodes.vec.size() != sb->split_nodes.vec.size()) return false;
        const auto pa = sa->points.span();
        const auto pb = sb->points.span();
        return pa.empty() || std::memcmp(pa.data(), pb.data(), pa.size_bytes()) == 0;
    }
    const auto* va = regular_grid(a);
    const auto* vb = regular_grid(b);
    if (!(va->orientation == vb->orientation)) return false;
    if (va->bounds == vb->bounds && same_bits(va->metadata.origin, vb->metadata.origin)) return true;
    // Samples on another part's cell corners are that part's nodes only
    // where they hold node values beside its cell values: two node parts
    // of which one sits on the other's cell centres are two grids, and
    // neither's values belong on the other's samples.
    return (node_side(a) && !node_side(b) && samples_on_corners(*va, *vb)) ||
           (node_side(b) && !node_side(a) && samples_on_corners(*vb, *va));
}

// Voxets whose samples coincide (not node samples beside cells).
bool same_samples(const BufferedGeometry& a, const BufferedGeometry& b) {
    const auto* va = regular_grid(a);
    const auto* vb = regular_grid(b);
    return va != nullptr && vb != nullptr && va->bounds == vb->bounds &&
           same_bits(va->metadata.origin, vb->metadata.origin);
}

// The merged object holds one column of a name: a name of two types in
// the parts that merge cannot be written, and the refusal names the
// column, both parts and both types (linear in the parts' columns).
tev_helper::Result<void> one_type_per_column(const std::vector<BufferedGeometry>& parts, GeometryKind kind,
                                             const MergeContext& context) {
    struct Seen {
        PropertyType type;
        std::size_t part;
    };
    std::unordered_map<std::string, Seen> seen;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].kind() != kind) continue;
        for (const auto& p : parts[i].metadata().properties) {
            const auto [at, fresh] = seen.try_emplace(p.name(), Seen{p.type(), i});
            if (fresh || at->second.type == p.type()) continue;
            const auto& other = parts[at->second.part];
            return tev_helper::failf("{} writes the parts as one object with one column {}, which holds {} values in "
                                     "part {} \"{}\" and {} values in part {} \"{}\"",
                                     context.writer, p.name(), display(at->second.type), at->second.part + 1,
                                     other.metadata().name, display(p.type()), i + 1, parts[i].metadata().name);
        }
    }
    return {};
}

std::string part_list(const std::vector<BufferedGeometry>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("part {} \"{}\" ({})", i + 1, parts[i].metadata().name, kind_name(parts[i].kind()));
    }
    return out;
}

// Grid parts over one grid split by side: a cell part with the columns of
// the other cell parts (and of voxets over the same samples) added, and
// the node parts' columns. Whatever the order of the parts, the grid is
// the same: the part kept is the cell part of the least name (the first
// of equal names), and where several parts give columns to one side they
// stand in the order of their names.
GridSides split_sides(std::vector<BufferedGeometry>& parts) {
    std::size_t kept = parts.size();
    bool any_cells = false;
    for (const auto& p : parts) any_cells = any_cells || !node_side(p);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (node_side(parts[i]) && any_cells) continue;
        if (kept == parts.size() || parts[i].metadata().name < parts[kept].metadata().name) kept = i;
    }
    GridSides out{std::move(parts[kept]), {}};
    const bool kept_nodes = node_side(out.cells);
    bool cells_joined = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i == kept) continue;
        auto& props = parts[i].metadata().properties;
        const bool to_cells = node_side(parts[i]) == kept_nodes || same_samples(out.cells, parts[i]);
        auto& into = to_cells ? out.cells.metadata().properties : out.node_columns;
        cells_joined = cells_joined || (to_cells && !props.empty());
        for (auto& p : props) into.push_back(std::move(p));
    }
    const auto by_name = [](const Property& a, const Property& b) { return a.name() < b.name(); };
    if (cells_joined) {
        auto& cells = out.cells.metadata().properties;
        std::stable_sort(cells.begin(), cells.end(), by_name);
    }
    std::stable_sort(out.node_columns.begin(), out.node_columns.end(), by_name);
    return out;
}

// Grid parts over one grid as the one grid of a writer that holds one
// alignment: its cell side, the node columns named in one WARN.
BufferedGeometry one_grid(std::vector<BufferedGeometry>& parts, const MergeContext& context) {
    GridSides sides = split_sides(parts);
    if (!sides.node_columns.empty()) {
        std::vector<std::string> left;
        for (const auto& p : sides.node_columns) left.push_back(p.name());
        const std::string why = fmt::format("{} writes a grid's values of one alignment, its cell columns", context.writer);
        if (context.ledger != nullptr) {
            for (const auto& c : left) context.ledger->left_out(c, why);
            return std::move(sides.cells);
        }
        const std::string& name = sides.cells.metadata().name;
        // The fields hold views: every text lives until the event is out.
        const std::string file = context.extension.empty() ? name : fmt::format("{}.{}", name, context.extension);
        const std::string columns = fmt::format("{}", fmt::join(left, ", "));
        TEV_WARN("tev_geometry::subdivided_geometry", "Node columns of a grid are left out of its file",
                 log::field("desktop", true), log::field("file", file), log::field("columns", columns),
                 log::field("why", why));
    }
    return std::move(sides.cells);
}

template <GeometryKind K>
tev_helper::Result<BufferedGeometry> merge_meshes(std::vector<BufferedGeometry>& parts, CommonData meta,
                                                  const MergeContext& context) {
    using Mesh = typename BufferedGeometry::template PayloadOf<K>;
    using P = typename Mesh::Primitive;
    std::size_t n_points = 0;
    std::size_t n_prims = 0;
    for (auto& part : parts) {
        if (auto* m = part.template get_if<K>()) {
            n_points += m->points.size();
            n_prims += m->primitives.size();
        }
    }
    std::vector<Point> points;
    std::vector<P> prims;
    points.reserve(n_points);
    prims.reserve(n_prims);
    MergePropertiesState props;
    for (auto& part : parts) {
        auto* m = part.template get_if<K>();
        if (m == nullptr) continue;
        append_shifted(prims, m->primitives, points.size());
        points.insert(points.end(), m->points.begin(), m->points.end());
        if (auto r = merge_part_properties(props, std::move(m->metadata.properties), m->points.size(),
                                           m->primitives.size());
            !r) {
            return std::unexpected(r.error());
        }
    }
    warn_filled(props, meta.name, context);
    meta.properties = std::move(props.merged);
    return BufferedGeometry::make<K>(Mesh::from_parts(std::move(meta), std::move(points), std::move(prims)));
}

} // namespace

tev_helper::Result<GridSides> grid_sides(ReadableSubdividedGeometry collection) {
    if (!parts_over_one_grid(collection)) {
        return tev_helper::failf("The parts of {} are not one grid", collection.metadata.name);
    }
    return split_sides(collection.parts);
}

bool same_grid(const BufferedGeometry& a, const BufferedGeometry& b) {
    return same_geometry(a, b) && node_side(a) != node_side(b);
}

bool parts_over_one_grid(const ReadableSubdividedGeometry& collection) {
    const auto& parts = collection.parts;
    if (parts.size() < 2) return false;
    // Parts of one alignment over the same samples (two voxet objects over
    // one frame) are one grid too, as long as no column is held twice: two
    // parts with one name of column would give one grid two columns of
    // that name.
    std::vector<std::string_view> names;
    for (const auto& p : parts) {
        if (&p != &parts.front() && !same_geometry(parts.front(), p)) return false;
        for (const auto& c : p.metadata().properties) names.push_back(c.name());
    }
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

tev_helper::Result<bool> first_part_is_tin(const ReadableSubdividedGeometry& collection) {
    if (collection.parts.empty()) return geometry_fail(geometry_error::EmptyCollection{});
    return collection.parts.front().kind() == GeometryKind::Tin;
}

namespace {

tev_helper::Result<BufferedGeometry> merge_preferring(ReadableSubdividedGeometry collection, const MergeContext& context,
                                                      std::span<const GeometryKind> preferred);

} // namespace

tev_helper::Result<BufferedGeometry> merge_parts(ReadableSubdividedGeometry collection, const MergeContext& context) {
    return merge_preferring(std::move(collection), context, {});
}

tev_helper::Result<BufferedGeometry> merge_parts_preferring(ReadableSubdividedGeometry collection,
                                                            const MergeContext& context,
                                                            std::initializer_list<GeometryKind> preferred) {
    return merge_preferring(std::move(collection), context, std::span<const GeometryKind>(preferred.begin(), preferred.size()));
}

namespace {

tev_helper::Result<BufferedGeometry> merge_preferring(ReadableSubdividedGeometry collection, const MergeContext& context,
                                                      std::span<const GeometryKind> preferred) {
    auto& parts = collection.parts;
    if (parts.empty()) return geometry_fail(geometry_error::EmptyCollection{});
    if (parts.size() == 1) return std::move(parts.front());
    const auto mergeable = [](GeometryKind k) {
        return k == GeometryKind::PointSet || k == GeometryKind::Tin || k == GeometryKind::MultiLine ||
               k == GeometryKind::Tetrahedral || k == GeometryKind::Segy2D;
    };
    const auto present = [&](GeometryKind k) {
        return std::any_of(parts.begin(), parts.end(), [&](const BufferedGeometry& p) { return p.kind() == k; });
    };
    GeometryKind kind = parts.front().kind();
    if (is_grid_kind(kind) || mergeable(kind)) {
        // Parts of several kinds merge into one kind whatever their order:
        // the writer's preferred kind that is there, else the first there
        // in the order points, lines, TINs, solids, SEG-Y lines. Grids
        // beside such parts are named as left out with the other kinds.
        const GeometryKind rank[] = {GeometryKind::PointSet, GeometryKind::MultiLine, GeometryKind::Tin,
                                     GeometryKind::Tetrahedral, GeometryKind::Segy2D};
        std::optional<GeometryKind> chosen;
        for (const auto k : preferred) {
            if (!chosen && mergeable(k) && present(k)) chosen = k;
        }
        for (const auto k : rank) {
            if (!chosen && present(k)) chosen = k;
        }
        if (!chosen) {
            if (parts_over_one_grid(collection)) return one_grid(parts, context);
            return tev_helper::failf("{} writes one grid, and the parts of {} are not one grid: {}", context.writer,
                                     collection.metadata.name, part_list(parts));
        }
        kind = *chosen;
    } else {
        return tev_helper::failf("Cannot merge a collection whose first part is a {}", kind_name(kind));
    }
    // A merge that is refused says nothing of the parts it would leave out.
    if (auto same = one_type_per_column(parts, kind, context); !same) return std::unexpected(std::move(same.error()));
    // Parts of other kinds cannot join: say which, instead of losing them
    // quietly.
    std::size_t dropped = 0;
    std::string kinds;
    std::string names;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& p = parts[i];
        if (p.kind() == kind) continue;
        ++dropped;
        if (kinds.find(kind_name(p.kind())) == std::string::npos) {
            if (!kinds.empty()) kinds += ", ";
            kinds += kind_name(p.kind());
        }
        if (!names.empty()) names += ", ";
        names += fmt::format("part {} \"{}\" ({})", i + 1, p.metadata().name, kind_name(p.kind()));
    }
    if (context.ledger != nullptr) {
        // The write's one WARN names the parts merged and those left out,
        // once the file is written.
        std::vector<std::string> merged;
        for (const auto& p : parts) {
            if (p.kind() == kind) merged.push_back(p.metadata().name);
        }
        if (merged.size() > 1) context.ledger->merged(std::move(merged));
        const std::string why = fmt::format("{} writes the parts as one {}", context.writer, kind_name(kind));
        for (const auto& p : parts) {
            if (p.kind() == kind) continue;
            std::vector<std::string> columns;
            for (const auto& c : p.metadata().properties) columns.push_back(c.name());
            context.ledger->dropped(p.metadata().name, kind_name(p.kind()), columns, why);
        }
    } else if (dropped > 0) {
        TEV_WARN("tev_geometry::subdivided_geometry", "Parts of another kind were left out of the merge",
                 log::field("merged_kind", kind_name(kind)), log::field("dropped", dropped), log::field("kinds", kinds),
                 log::field("parts", names));
    }
    const CommonData& first =
        std::find_if(parts.begin(), parts.end(), [&](const BufferedGeometry& p) { return p.kind() == kind; })
            ->metadata();
    CommonData meta{first.name, {}, first.origin, set_attributes(first.attributes), first.temporal_z_axis};
    switch (kind) {
    case GeometryKind::PointSet: {
        std::size_t n = 0;
        for (auto& p : parts) {
            if (auto* ps = p.get_if<GeometryKind::PointSet>()) n += ps->points.size();
        }
        std::vector<Point> points;
        points.reserve(n);
        MergePropertiesState props;
        for (auto& p : parts) {
            auto* ps = p.get_if<GeometryKind::PointSet>();
            if (ps == nullptr) continue;
            points.insert(points.end(), ps->points.begin(), ps->points.end());
            if (auto r = merge_part_properties(props, std::move(ps->metadata.properties), ps->points.size(), 0); !r) {
                return std::unexpected(r.error());
            }
        }
        warn_filled(props, meta.name, context);
        meta.properties = std::move(props.merged);
        return BufferedGeometry::make<GeometryKind::PointSet>(BufferedPointSet{std::move(meta), std::move(points)});
    }
    case GeometryKind::Tin: return merge_meshes<GeometryKind::Tin>(parts, std::move(meta), context);
    case GeometryKind::MultiLine: return merge_meshes<GeometryKind::MultiLine>(parts, std::move(meta), context);
    case GeometryKind::Tetrahedral: return merge_meshes<GeometryKind::Tetrahedral>(parts, std::move(meta), context);
    default: return merge_meshes<GeometryKind::Segy2D>(parts, std::move(meta), context);
    }
}

// The parts of a collection, nested collections contributing theirs in
// order: from a list, not by recursion, since nesting comes from outside.
// The stack holds parts still to visit, last first.
std::vector<BufferedGeometry> flat_parts(ReadableSubdividedGeometry& collection) {
    std::vector<BufferedGeometry> flat;
    std::vector<BufferedGeometry> pending;
    for (auto it = collection.parts.rbegin(); it != collection.parts.rend(); ++it) pending.push_back(std::move(*it));
    collection.parts.clear();
    while (!pending.empty()) {
        BufferedGeometry g = std::move(pending.back());
        pending.pop_back();
        ReadableSubdividedGeometry* inner = g.kind() == GeometryKind::SubdividedGeometry
                                                ? g.get_if<GeometryKind::SubdividedGeometry>()
                                                : g.kind() == GeometryKind::Profile ? g.get_if<GeometryKind::Profile>()
                                                                                    : nullptr;
        if (inner != nullptr) {
            for (auto it = inner->parts.rbegin(); it != inner->parts.rend(); ++it) pending.push_back(std::move(*it));
            continue;
        }
        flat.push_back(std::move(g));
    }
    return flat;
}

// Whether a grid part joins a group of grid parts: over the same grid,
// and no column of its names held there already.
bool joins_grid(const std::vector<BufferedGeometry>& group, const BufferedGeometry& part) {
    if (group.empty() || !same_geometry(group.front(), part)) return false;
    return std::none_of(group.begin(), group.end(), [&](const BufferedGeometry& g) {
        for (const auto& held : g.metadata().properties) {
            for (const auto& c : part.metadata().properties) {
                if (held.name() == c.name()) return true;
            }
        }
        return false;
    });
}

} // namespace

tev_helper::Result<std::vector<BufferedGeometry>> parts_with_grids_joined(ReadableSubdividedGeometry collection,
                                                                          const MergeContext& context) {
    std::vector<BufferedGeometry> flat = flat_parts(collection);
    if (flat.empty()) return geometry_fail(geometry_error::EmptyCollection{});
    std::vector<std::vector<BufferedGeometry>> groups;
    for (auto& part : flat) {
        std::size_t at = groups.size();
        if (is_grid_kind(part.kind())) {
            for (std::size_t i = 0; i < groups.size() && at == groups.size(); ++i) {
                if (is_grid_kind(groups[i].front().kind()) && joins_grid(groups[i], part)) at = i;
            }
        }
        if (at == groups.size()) groups.emplace_back();
        groups[at].push_back(std::move(part));
    }
    std::vector<BufferedGeometry> out;
    out.reserve(groups.size());
    for (auto& parts : groups) {
        if (parts.size() == 1) {
            out.push_back(std::move(parts.front()));
            continue;
        }
        auto merged = merge_parts(ReadableSubdividedGeometry{collection.metadata, std::move(parts)}, context);
        if (!merged) return std::unexpected(std::move(merged).error());
        out.push_back(std::move(*merged));
    }
    return out;
}

tev_helper::Result<std::vector<BufferedGeometry>> group_parts(ReadableSubdividedGeometry collection,
                                                              const MergeContext& context) {
    std::vector<BufferedGeometry> flat = flat_parts(collection);
    if (flat.empty()) return geometry_fail(geometry_error::EmptyCollection{});
    const auto mergeable = [](GeometryKind k) {
        return k == GeometryKind::PointSet || k == GeometryKind::Tin || k == GeometryKind::MultiLine ||
               k == GeometryKind::Tetrahedral || k == GeometryKind::Segy2D;
    };
    // Each group: the parts that merge into it, in part order.
    std::vector<std::vector<BufferedGeometry>> groups;
    std::vector<std::optional<GeometryKind>> kinds;  // none: a grid's own group
    for (auto& part : flat) {
        const GeometryKind k = part.kind();
        std::size_t at = groups.size();
        if (mergeable(k)) {
            for (std::size_t i = 0; i < kinds.size(); ++i) {
                if (kinds[i] == k) at = i;
            }
        } else {
            // A grid joins the group of the grid it lies over, unless a
            // part there already holds a column of one of its names.
            for (std::size_t i = 0; i < groups.size() && at == groups.size(); ++i) {
                if (!kinds[i] && joins_grid(groups[i], part)) at = i;
            }
        }
        if (at == groups.size()) {
            groups.emplace_back();
            kinds.push_back(mergeable(k) ? std::optional<GeometryKind>(k) : std::nullopt);
        }
        groups[at].push_back(std::move(part));
    }
    std::vector<BufferedGeometry> out;
    out.reserve(groups.size());
    for (auto& parts : groups) {
        auto merged = merge_parts(ReadableSubdividedGeometry{collection.metadata, std::move(parts)}, context);
        if (!merged) return std::unexpected(std::move(merged).error());
        out.push_back(std::move(*merged));
    }
    return out;
}

tev_helper::Result<std::vector<BufferedGeometry>> objects_to_write(ReadableSubdividedGeometry collection,
                                                                   const MergeContext& context) {
    // Every part is an object of its own, under its own name with its own
    // columns; only grid parts over one grid are one object.
    return parts_with_grids_joined(std::move(collection), context);
}

LineMesh multiline_from_polyline(BufferedPointSet point_set) {
    std::vector<LineSegment> segments;
    const std::size_t n = point_set.points.size();
    if (n >= 2) {
        segments.reserve(n - 1);
        for (std::uint64_t i = 0; i + 1 < n; ++i) segments.push_back(LineSegment{{i, i + 1}});
    }
    return LineMesh::from_parts(std::move(point_set.metadata), std::move(point_set.points), std::move(segments));
}

} // namespace tev_geometry
