/*
 * Builds the geometries of a read in memory, as a sink that is handed parts, vertices, elements
 * and property values and stores them in a collector. `start_part` has to come first: it opens a
 * part and makes it the target of the calls that follow, through `last_` and `last_meta_`. Before
 * that, vertices and elements are dropped and `push_value` breaks its invariant. The index of
 * `last_` tells the kind: 1 point set, 2 lines, 3 tin, 4 tetrahedra.
 */
#include "tev_parsers/sfs/parser.hpp"

namespace tev_parsers::sfs {

using namespace tev_geometry;

ParserPropertyType native_type(SfsValueKind kind) {
    switch (kind) {
    case SfsValueKind::Float64:
    // Both float widths map to Float32 here, unlike `column_type`, which keeps them apart.
    case SfsValueKind::Float32: return ParserPropertyType::Float32;
    case SfsValueKind::Int64: return ParserPropertyType::Int64;
    case SfsValueKind::Bool: return ParserPropertyType::Bool;
    case SfsValueKind::String: return ParserPropertyType::String;
    }
    return ParserPropertyType::String;
}

MemorySfsSink::MemorySfsSink(std::string name, PropertyList columns)
    : collector_(SubdividedGeometryCollector::from_parser_metadata(ParserMetadata{std::move(name), Point{}, {}},
                                                                   std::move(columns))) {}

asio::awaitable<tev_helper::Result<void>> MemorySfsSink::start_part(SfsPartKind kind, std::string_view name) {
    // The push calls below are given no name, so it is set on the collector beforehand.
    collector_.part_name = std::string(name);
    // No properties of its own: the part copies the collection's columns.
    switch (kind) {
    case SfsPartKind::PointSet: {
        auto p = collector_.push_point_set_now({}, std::nullopt);
        if (!p) co_return std::unexpected(std::move(p).error());
        last_ = *p;
        // Points into the part just pushed, so it is of use only while the collector keeps that
        // part in place.
        last_meta_ = &(*p)->metadata;
        break;
    }
    case SfsPartKind::MultiLine: {
        auto p = collector_.push_multi_line_now({}, std::nullopt);
        if (!p) co_return std::unexpected(std::move(p).error());
        last_ = *p;
        last_meta_ = &(*p)->metadata;
        break;
    }
    case SfsPartKind::Tin: {
        auto p = collector_.push_tin_now({}, std::nullopt);
        if (!p) co_return std::unexpected(std::move(p).error());
        last_ = *p;
        last_meta_ = &(*p)->metadata;
        break;
    }
    case SfsPartKind::Tetrahedral: {
        auto p = collector_.push_tetrahedral_now({}, std::nullopt);
        if (!p) co_return std::unexpected(std::move(p).error());
        last_ = *p;
        last_meta_ = &(*p)->metadata;
        break;
    }
    }
    // Reached only after a successful push: a failed one leaves the earlier part as the target and
    // the count as it was.
    kind_ = kind;
    ++parts_;
    co_return tev_helper::Result<void>{};
}

std::uint64_t MemorySfsSink::push_vertices(std::span<const std::array<double, 3>> ps) {
    // As push_vertex: a point set part takes no vertices.
    if (last_.index() < 2) return 0;
    // The buffer is a member so that its memory is reused from one chunk to the next.
    points_.clear();
    points_.reserve(ps.size());
    for (const auto& p : ps) points_.push_back(Point{p[0], p[1], p[2]});
    switch (last_.index()) {
    case 2: return std::get<2>(last_)->push_points(points_);
    case 3: return std::get<3>(last_)->push_points(points_);
    default: return std::get<4>(last_)->push_points(points_);
    }
}

// Each element arrives with four indices, of which a part takes as many as it needs: for lines,
// {4, 5, 0, 0} becomes the segment 4 to 5.
void MemorySfsSink::push_elements(SfsPartKind kind, std::span<const std::array<std::uint64_t, 4>> es) {
    // As push_element: elements of another kind than the part's are dropped.
    if (kind == SfsPartKind::MultiLine && last_.index() == 2) {
        segments_.clear();
        segments_.reserve(es.size());
        for (const auto& e : es) segments_.push_back(LineSegment{{e[0], e[1]}});
        std::get<2>(last_)->push_elements(segments_);
    } else if (kind == SfsPartKind::Tin && last_.index() == 3) {
        triangles_.clear();
        triangles_.reserve(es.size());
        for (const auto& e : es) triangles_.push_back(Triangle{{e[0], e[1], e[2]}});
        std::get<3>(last_)->push_elements(triangles_);
    } else if (kind == SfsPartKind::Tetrahedral && last_.index() == 4) {
        tetrahedra_.clear();
        tetrahedra_.reserve(es.size());
        for (const auto& e : es) tetrahedra_.push_back(Tetrahedron{{e[0], e[1], e[2], e[3]}});
        std::get<4>(last_)->push_elements(tetrahedra_);
    }
}

// Does nothing for a point set or before the first part.
void MemorySfsSink::reserve_more(std::size_t vertices, std::size_t elements) {
    auto reserve = [&](auto* mesh) {
        mesh->reserve_points(vertices);
        mesh->reserve_primitives(elements);
    };
    switch (last_.index()) {
    case 2: reserve(std::get<2>(last_)); break;
    case 3: reserve(std::get<3>(last_)); break;
    case 4: reserve(std::get<4>(last_)); break;
    default: break;
    }
}

// A point set has no primitives, so its second count is 0.
std::pair<std::uint64_t, std::uint64_t> MemorySfsSink::last_part_counts() const {
    switch (last_.index()) {
    case 1: return {std::get<1>(last_)->points.size(), 0};
    case 2: return {std::get<2>(last_)->points.size(), std::get<2>(last_)->primitives.size()};
    case 3: return {std::get<3>(last_)->points.size(), std::get<3>(last_)->primitives.size()};
    case 4: return {std::get<4>(last_)->points.size(), std::get<4>(last_)->primitives.size()};
    default: return {0, 0};
    }
}

// Empty before the first part; afterwards the types stand in column order, the order `push_value`
// counts in.
std::vector<PropertyType> MemorySfsSink::column_types() const {
    std::vector<PropertyType> out;
    if (last_meta_ == nullptr) return out;
    out.reserve(last_meta_->properties.size());
    for (const auto& p : last_meta_->properties) out.push_back(p.type());
    return out;
}

tev_helper::Result<PushOutcome<>> MemorySfsSink::push_value(std::size_t column, PropertyValue v) {
    // A wrong column is a mistake of the caller, not of the file, hence an invariant and not an
    // error result.
    tev_helper::invariant(last_meta_ != nullptr && column < last_meta_->properties.size(), "we have added some before");
    auto r = last_meta_->properties[column].raw.push_value(std::move(v));
    if (!r) return std::unexpected(std::move(r).error());
    return PushOutcome<>(*r);
}

// Changes the part opened last only; the columns of earlier parts keep their alignment.
void MemorySfsSink::place_columns_on_elements() {
    if (last_meta_ == nullptr) return;
    for (auto& p : last_meta_->properties) p.alignment = MeshPropertyAlignment::Primitive;
}

} // namespace tev_parsers::sfs
