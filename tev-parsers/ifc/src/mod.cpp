/*
 * Collects a read into memory, and describes a file's first matching model without building its
 * geometry. MemoryIfcSink expects its calls in order: open, then push_tin or push_multi_line to
 * start a part, then that part's points and elements, and finish at the end. parse_file runs the
 * read through such a sink, and IfcParser::parse forwards to it. read_model_info reads the
 * entities itself and fills a header with the help of the colour, property and EPSG lookups.
 */
#include "tev_parsers/ifc/mod.hpp"

#include <charconv>

#include "tev_helper/log.hpp"

namespace tev_parsers::ifc {

namespace detail {

// Follows the references down to the location. A link that is absent or of another type gives a
// default point, so a product without a placement is no error.
Point proxy_translation(const Product& proxy, const IfcIndex& index) {
    if (!proxy.object_placement) return Point{};
    const auto* local = index.find_as<LocalPlacement>(*proxy.object_placement);
    if (local == nullptr) return Point{};
    const auto* axis = index.find_as<Axis2Placement3D>(local->relative_placement);
    if (axis == nullptr) return Point{};
    const auto* location = index.find_as<CartesianPoint>(axis->location);
    if (location == nullptr) return Point{};
    return Point{location->x, location->y, location->z};
}

} // namespace detail

asio::awaitable<tev_helper::Result<void>> MemoryIfcSink::open(tev_geometry::ParserMetadata meta) {
    // Creates the collector that the later calls dereference without a check, so open has to come
    // first.
    collector_.emplace(tev_geometry::SubdividedGeometryCollector::from_parser_metadata(std::move(meta), {}));
    co_return tev_helper::Result<void>{};
}

asio::awaitable<tev_helper::Result<void>> MemoryIfcSink::push_tin() {
    auto tin = collector_->push_tin_now({}, std::nullopt);
    if (!tin) co_return std::unexpected(std::move(tin).error());
    // At most one of the two pointers is set, which is how push_points finds its part. If lines_
    // stayed set, this mesh's points would also go to the previous multi-line. A failed push
    // returns before this and leaves the previous part current.
    tin_ = *tin;
    lines_ = nullptr;
    co_return tev_helper::Result<void>{};
}

asio::awaitable<tev_helper::Result<void>> MemoryIfcSink::push_multi_line() {
    auto lines = collector_->push_multi_line_now({}, std::nullopt);
    if (!lines) co_return std::unexpected(std::move(lines).error());
    lines_ = *lines;
    tin_ = nullptr;
    co_return tev_helper::Result<void>{};
}

asio::awaitable<tev_helper::Result<void>> MemoryIfcSink::push_points(std::span<const Point> points) {
    // Before the first part both pointers are null, and the points are dropped without an error.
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

MemoryIfcSink::Output MemoryIfcSink::finish() {
    // The part pointers come from the collector, whose content take() hands over, so they are
    // cleared first.
    tin_ = nullptr;
    lines_ = nullptr;
    return collector_->take();
}

template asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>>
parse_into<MemoryIfcSink>(std::filesystem::path, std::string, IfcReadOptions, MemoryIfcSink);

// Path and name are taken by value, so the coroutine frame owns them across suspensions.
asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> parse_file(std::filesystem::path input_dir,
                                                                                         std::string file_name,
                                                                                         IfcReadOptions options) {
    MemoryIfcSink sink;
    // The sink is moved while still unopened, before a part pointer is set.
    co_return co_await parse_into(std::move(input_dir), std::move(file_name), options, std::move(sink));
}

asio::awaitable<tev_helper::Result<IfcParser::Output>> IfcParser::parse(std::filesystem::path input_dir,
                                                                       std::string file_name,
                                                                       MemorySink /*sink*/) const {
    co_return co_await parse_file(std::move(input_dir), std::move(file_name), options_);
}

// ---- Model information ----

namespace {

std::optional<tev_geometry::Color> style_colour(std::uint64_t style, const IfcIndex& index, int depth) {
    if (const auto* assignment = index.find_as<PresentationStyleAssignment>(style)) {
        // This also ends the recursion: an assignment that lists itself is met again at depth 1
        // and gives no colour.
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

std::uint8_t attribute_kind(const tev_geometry::ObjectAttributeValue& v) {
    // Depends on the order of the variant's alternatives, so reordering them needs a change here.
    // Codes and indexes differ: index 6 becomes 5, while index 5 falls to 0 like the other
    // unlisted ones.
    switch (v.index()) {
    case 1: return 1;  // integer
    case 2: return 2;  // float
    case 3: return 3;  // string
    case 4: return 4;  // bool
    case 6: return 5;  // timestamp
    default: return 0;
    }
}

std::optional<std::uint32_t> epsg_code(std::string_view name) {
    if (!name.starts_with("EPSG:")) return std::nullopt;
    const std::string_view digits = name.substr(5);
    std::uint32_t code = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    // The whole rest must be a number that fits 32 bits: EPSG:25832 gives 25832, while
    // EPSG:25832a, EPSG:99999999999 and a bare EPSG: give none.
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
        // Ends the search even when no colour was found; later styled items on this representation
        // are not asked.
        return std::nullopt;
    }
    return std::nullopt;
}

tev_geometry::AttributeList owner_properties(std::uint64_t representation, const IfcIndex& index) {
    // The product whose shape lists this representation.
    std::optional<std::uint64_t> owner;
    // Follows the links backwards by scanning the products, so the cost grows with their number.
    // If several share the representation, the first in the list is the owner.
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
        // An object may appear in several relations, so the scan goes on after a match and gathers
        // the values of each set.
        if (std::find(rel.related_objects.begin(), rel.related_objects.end(), *owner) == rel.related_objects.end()) {
            continue;
        }
        const auto* set = index.find_as<PropertySet>(rel.relating_property_definition);
        if (set == nullptr) continue;
        for (const auto p : set->has_properties) {
            const auto* value = index.find_as<PropertySingleValue>(p);
            // Leaves out other kinds of property and those without a value. Names are not
            // compared, so one found in two sets is appended twice.
            if (value == nullptr || std::holds_alternative<std::monostate>(value->nominal_value)) continue;
            out.emplace_back(value->name, value->nominal_value);
        }
    }
    return out;
}

// Gives one header at most, for the first match. An empty vector is a success and means that
// nothing fits the request; failures come from opening the file or reading its entities.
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
    // A reference system whose name is no EPSG code still sets srs, with the code left empty.
    if (const auto* crs = index.first_of<ProjectedCRS>()) header.srs = HeaderSrs{std::nullopt, epsg_code(crs->name)};

    const bool lines_wanted = requested == ReaderGeometryKind::Undefined || requested == ReaderGeometryKind::MultiLine ||
                              requested == ReaderGeometryKind::Profile;
    const bool tin_wanted = requested == ReaderGeometryKind::Undefined || requested == ReaderGeometryKind::Tin;
    // Alignments win over shape representations, and their header carries no colour or attributes.
    // A request for Tin alone passes this by even if the file has alignments.
    if (!index.of_kind(IfcKind::Alignment).empty() && lines_wanted) {
        header.geometry_kind = ReaderGeometryKind::MultiLine;
        return std::vector<ModelHeader>{std::move(header)};
    }
    for (const IfcEntry* e : index.of_kind(IfcKind::ShapeRepresentation)) {
        const auto& rep = std::get<ShapeRepresentation>(e->record);
        // Stays Undefined unless the type text matches exactly and that geometry was asked for, so
        // Tessellation under a MultiLine request is skipped like an unknown type.
        ReaderGeometryKind kind = ReaderGeometryKind::Undefined;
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
