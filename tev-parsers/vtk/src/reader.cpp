/*
 * Reads a VTK file into a model, plans the conversion and runs it into an in-memory collector. The
 * plan fixes feature kind, origin, name and properties before any output exists, so unsupported
 * input fails early. Around this path stand helpers that split triangle strips, group properties
 * by alignment and turn extents into grid bounds. Errors travel upward as Result values, and each
 * step runs only if the one before it succeeded.
 */
#include "tev_parsers/vtk/reader.hpp"

#include <algorithm>

namespace tev_parsers::vtk {

tev_helper::Error unexpected_data() { return tev_helper::Error("Unexpected Data"); }

// Works in two passes. The first rejects strips of 1 or 2 points and counts triangles, so that the
// second can fill exactly reserved lists without checks. Both results keep the strips' order,
// which lets per-strip values be spread over the triangles through the repeat offsets.
tev_helper::Result<StripTriangles> strip_triangles(const Cells& strips) {
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < strips.size(); ++k) {
        // An empty cell gives no triangle, as an empty triangle cell does.
        const std::size_t m = strips.cell(k).size();
        if (m == 0) continue;
        if (m < 3) return tev_helper::failf("Triangle strip {} has {} points, a strip needs 3", k, m);
        total += m - 2;
    }
    std::vector<std::uint64_t> connectivity;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> repeat;
    connectivity.reserve(static_cast<std::size_t>(3 * total));
    offsets.reserve(static_cast<std::size_t>(total));
    repeat.reserve(strips.size());
    std::uint64_t end = 0;
    for (std::size_t k = 0; k < strips.size(); ++k) {
        const auto c = strips.cell(k);
        for (std::size_t j = 0; j + 2 < c.size(); ++j) {
            const bool odd = j % 2 == 1;
            // Every second triangle swaps its first two points, since neighbours in a strip
            // otherwise wind in opposite directions. Points a, b, c, d, e give (a, b, c), (c, b,
            // d), (c, d, e), with offsets 3, 6, 9.
            connectivity.insert(connectivity.end(), {c[odd ? j + 1 : j], c[odd ? j : j + 1], c[j + 2]});
            offsets.push_back(connectivity.size());
        }
        // Offsets n − 1 apart repeat a value n − 2 times, once per triangle
        // (an empty strip's none).
        end += c.empty() ? 0 : c.size() - 1;
        // Empty strips still get an entry, so index k here stays strip k. Strips of 5, 0 and 3
        // points give 4, 4, 6.
        repeat.push_back(end);
    }
    StripTriangles out;
    out.triangles.connectivity = IndexList(std::move(connectivity));
    out.triangles.offsets = IndexList(std::move(offsets));
    out.repeat.offsets = IndexList(std::move(repeat));
    return out;
}

tev_helper::Result<VtkPlan> plan_read(const VtkModel& model) {
    VtkPlan plan;
    auto decided = convert_unstructured_grid(model);
    if (!decided) return std::unexpected(std::move(decided).error());
    plan.decision = std::move(*decided);
    // The origin depends on the feature kind, so the decision has to come first.
    auto origin = data_set_origin(model, plan.decision.kind);
    if (!origin) return std::unexpected(std::move(origin).error());
    plan.origin = *origin;
    // Image data places point data at its points, the first of them sample
    // (0, 0, 0) half a step past the model's origin; cell data fills the
    // cells from the file's origin, the corner.
    const auto& props = plan.decision.properties;
    // all_of is true for an empty list, so without the empty check an image with no properties
    // would have its origin shifted too. One cell property is enough to keep the file's corner.
    const bool node_samples = !props.empty() && std::all_of(props.begin(), props.end(), [](const auto& d) {
        return d.alignment == Alignment::Vertex;
    });
    if (plan.decision.kind == FeatureType::Voxet && model.data_set.kind == DataSetKind::ImageData && node_samples) {
        // With an identity direction, spacing 2 and a file origin of 10, the model's origin lands
        // at 9 on each axis, and the first sample stays at 10.
        plan.origin = tev_geometry::origin_from_first_sample(plan.origin, image_orientation(model.data_set));
    }
    // An elevation grid's points are its samples, the first at the origin
    // found above.
    if (plan.decision.kind == FeatureType::ElevationGrid && model.data_set.kind == DataSetKind::UnstructuredGrid) {
        auto piece = load_piece(model, 0);
        if (!piece) return std::unexpected(std::move(piece).error());
        auto layout = elevation_grid_layout(**piece);
        if (!layout) return std::unexpected(std::move(layout).error());
        plan.origin = tev_geometry::origin_from_first_sample(
            plan.origin, tev_geometry::GridOrientation{{layout->dx, 0, 0}, {0, layout->dy, 0}, {0, 0, 1.0}});
    }
    // Only scalar types pass. There is no default case, so a compiler can warn when a new
    // enumerator is not handled here.
    for (const auto& d : plan.decision.properties) {
        switch (d.type) {
        case ParserPropertyType::Int64:
        case ParserPropertyType::Float32:
        case ParserPropertyType::Float64:
        case ParserPropertyType::Bool:
        case ParserPropertyType::String: break;
        case ParserPropertyType::VecInt64:
        case ParserPropertyType::VecFloat32:
        case ParserPropertyType::VecFloat64:
        case ParserPropertyType::VecBool:
            return tev_helper::failf("Encountered unsupported vector property type: {}", name(d.type));
        case ParserPropertyType::Timestamp:
            return tev_helper::failf("Encountered unsupported input property type: {}", name(d.type));
        }
    }
    plan.name = model.title;
    return plan;
}

// Creates one empty, typed target per description in the same order, so a position in the result
// matches the position in the descriptions.
tev_geometry::PropertyList property_targets(const std::vector<VtkPropertyDescription>& descriptions) {
    tev_geometry::PropertyList out;
    out.reserve(descriptions.size());
    for (const auto& d : descriptions) {
        auto raw = tev_geometry::RawProperty::new_empty(to_property_type(d.type), d.name);
        out.push_back(d.alignment == Alignment::Cell ? tev_geometry::Property::primitive(std::move(raw))
                                                     : tev_geometry::Property::vertex(std::move(raw)));
    }
    return out;
}

std::vector<GridSide> grid_sides(const std::vector<VtkPropertyDescription>& descriptions) {
    bool cells = false;
    bool points = false;
    for (const auto& d : descriptions) (d.alignment == Alignment::Cell ? cells : points) = true;
    // With a single alignment there is nothing to split, so one side without a filter or own
    // targets is returned. An empty list takes this path as well and gives a Vertex side.
    if (!(cells && points)) return {GridSide{cells ? Alignment::Cell : Alignment::Vertex, std::nullopt, std::nullopt}};
    std::vector<GridSide> sides;
    // Cells always come before points. Properties A (cell), B (vertex), C (cell) become a Cell
    // side with A and C, then a Vertex side with B; the order within a side is kept.
    for (const Alignment a : {Alignment::Cell, Alignment::Vertex}) {
        std::vector<VtkPropertyDescription> own;
        for (const auto& d : descriptions) {
            if (d.alignment == a) own.push_back(d);
        }
        sides.push_back(GridSide{a, a, property_targets(own)});
    }
    return sides;
}

tev_helper::Result<std::shared_ptr<const Piece>> single_piece(const VtkModel& model) {
    const auto n = model.data_set.pieces.size();
    if (n == 0) return tev_helper::fail("File does not contain data");
    if (n > 1) return tev_helper::fail("File contains multiple pieces");
    return load_piece(model, 0);
}

// Bounds are half-open and count samples, not nodes: a node-sampled axis has one sample per node,
// a cell-sampled axis one per gap between nodes. A count of 5 nodes gives 0 to 5 for node samples
// and 0 to 4 for cell samples.
tev_geometry::GridBound voxet_bounds(const Extent& extent, bool node_samples) {
    tev_geometry::GridBound b;
    std::array<std::int64_t, 3> lo{};
    std::array<std::int64_t, 3> hi{};
    if (const auto* c = std::get_if<NodeCounts>(&extent)) {
        for (int i = 0; i < 3; ++i) {
            lo[i] = 0;
            const std::int64_t n = (*c)[i];
            // An axis of one node still holds one cell sample.
            hi[i] = node_samples ? n : (n == 1 ? 1 : n - 1);
        }
    } else {
        const auto& r = std::get<NodeRanges>(extent);
        for (int i = 0; i < 3; ++i) {
            lo[i] = r[i].first;
            const std::int64_t end = r[i].second;
            // The range end is inclusive, so nodes 2 to 6 give an upper bound of 7 for node
            // samples and 6 for cell samples. A single node, 3 to 3, gives 4 either way, which
            // keeps the axis from being empty.
            hi[i] = node_samples ? end + 1 : (end == lo[i] ? end + 1 : end);
        }
    }
    b.lower = {lo[0], lo[1], lo[2]};
    b.upper = {hi[0], hi[1], hi[2]};
    return b;
}

tev_geometry::GridBound sgrid_bounds(const Extent& extent) {
    tev_geometry::GridBound b;
    if (const auto* c = std::get_if<NodeCounts>(&extent)) {
        b.upper = {std::int64_t{(*c)[0]}, std::int64_t{(*c)[1]}, std::int64_t{(*c)[2]}};
    } else {
        const auto& r = std::get<NodeRanges>(extent);
        b.lower = {r[0].first, r[1].first, r[2].first};
        // These bounds always count nodes, whatever the properties' alignment, so nodes 2 to 6
        // become 2 to 7. Widening before adding 1 keeps a narrower end value from overflowing.
        b.upper = {std::int64_t{r[0].second} + 1, std::int64_t{r[1].second} + 1, std::int64_t{r[2].second} + 1};
    }
    return b;
}

// Instantiates the template for this collector type here, so other translation units can link to
// it.
template asio::awaitable<tev_helper::Result<void>> convert_model(const VtkModel&, const VtkPlan&,
                                                                 tev_geometry::SubdividedGeometryCollector&);

// The unnamed MemorySink argument only selects this overload; its value is not read. Path and name
// are taken by value because a coroutine keeps its own copies, whereas references could dangle
// after a suspension.
asio::awaitable<tev_helper::Result<MemorySink::Output>> VtkParser::parse(std::filesystem::path input_dir,
                                                                         std::string file_name, MemorySink) const {
    auto model = read_vtk_file(std::move(input_dir), file_name);
    if (!model) co_return std::unexpected(std::move(model).error());
    auto plan = plan_read(*model);
    if (!plan) co_return std::unexpected(std::move(plan).error());
    auto collector = tev_geometry::SubdividedGeometryCollector::from_parser_metadata(
        tev_geometry::ParserMetadata{plan->name, plan->origin, {}}, property_targets(plan->decision.properties));
    // Model, plan and collector are passed by reference and live in this coroutine's frame, so
    // they outlast the awaited conversion. The collector is emptied only after success; on an
    // error its partial content is dropped.
    auto converted = co_await convert_model(*model, *plan, collector);
    if (!converted) co_return std::unexpected(std::move(converted).error());
    co_return collector.take();
}

} // namespace tev_parsers::vtk
