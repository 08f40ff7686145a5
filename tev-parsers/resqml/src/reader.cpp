/*
 * Reads a RESQML package into geometry held in memory. ResqmlParser::parse runs parse_file with a
 * MemoryOutput as its target: open creates the collection, the push functions append blocks of
 * points, elements and elevations to its parts, and the finished collection is taken out at the
 * end. output_columns and column_list prepare the property columns, the first choosing types and
 * lookup tables, the second making the empty geometry properties. PackageContext keeps the loaded
 * store together with the file access built on it.
 */
#include "tev_parsers/resqml/reader.hpp"

#include "tev_parsers/resqml/parser.hpp"
#include "tev_parsers/resqml/reader_body.hpp"

namespace tev_parsers::resqml {

// files is given the member store, not the parameter that was just moved from. This relies on
// store being declared before files in the class, because members are initialised in declaration
// order.
PackageContext::PackageContext(std::filesystem::path base_dir, std::string file_name, ObjectStore loaded)
    : store(std::move(loaded)), files(std::move(base_dir), std::move(file_name), store) {}

tev_helper::Result<std::unique_ptr<PackageContext>> PackageContext::load(const std::filesystem::path& base_dir,
                                                                         const std::string& file_name) {
    auto store = from_epc(base_dir, file_name);
    if (!store) return std::unexpected(std::move(store).error());
    // Held on the heap, so the context and the store that files was built with keep their address
    // when the result is moved.
    return std::make_unique<PackageContext>(base_dir, file_name, std::move(*store));
}

// Builds a fresh PropertyIndex, and so scans the whole store, on each call. The ref in a column
// still points to the stored property, so the columns must not outlive the store.
std::vector<OutputColumn> output_columns(const StoredObject& representation, const ObjectStore& store) {
    const PropertyIndex index(store);
    std::vector<OutputColumn> out;
    for (const auto& ref : representation_properties(representation.object.uuid(), representation.relationships,
                                                     store, index)) {
        OutputColumn column;
        column.ref = ref;
        const auto& record = *ref.property->object.record;
        if (const auto* citation = ref.property->object.citation()) column.title = citation->title;
        const auto* element = record.get<IndexableElement>("IndexableElement");
        // False puts the values on vertices, true on the cells or triangles; column_list picks the
        // property kind from it.
        column.on_elements = element && element->kind != IndexableKind::Nodes;
        switch (ref.kind) {
        case PropertyRefKind::Continuous: column.type = tev_geometry::PropertyType::Float64; break;
        case PropertyRefKind::Discrete: column.type = tev_geometry::PropertyType::Integer; break;
        case PropertyRefKind::Categorical: {
            column.type = tev_geometry::PropertyType::Integer;
            const auto* lookup = record.get<DataObjectReference>("Lookup");
            // A failed table is left out with its property (representation_properties).
            const auto found = lookup ? store.lookup(lookup->uuid) : tev_helper::Result<const StoredObject*>(nullptr);
            const auto* table = found ? *found : nullptr;
            if (table && table->object.kind == ResqmlKind::StringLookupTable) {
                // The names are copied into a shared map, so copies of the column share one table.
                // An entry lacking its key or value is skipped, and for a repeated key the last
                // one wins: (1, sand), (2, clay), (1, silt) leaves 1 as silt. An empty table still
                // makes the column String.
                auto map = std::make_shared<std::unordered_map<std::int64_t, std::string>>();
                for (const auto& entry : table->object.record->list("Value")) {
                    const auto* key = entry->get<std::int64_t>("Key");
                    const auto* value = entry->get<std::string>("Value");
                    if (key && value) (*map)[*key] = *value;
                }
                column.lookup = std::move(map);
                column.type = tev_geometry::PropertyType::String;
            }
            break;
        }
        }
        out.push_back(std::move(column));
    }
    return out;
}

// The result has the same length and order as the input, so property i belongs to column i.
tev_geometry::PropertyList column_list(std::span<const OutputColumn> columns) {
    tev_geometry::PropertyList out;
    out.reserve(columns.size());
    for (const auto& c : columns) {
        auto raw = tev_geometry::RawProperty::new_empty(c.type, c.title);
        out.push_back(c.on_elements ? tev_geometry::Property::primitive(std::move(raw))
                                    : tev_geometry::Property::vertex(std::move(raw)));
    }
    return out;
}

// The returned pointer refers to the collection inside this MemoryOutput. It stops being valid
// when open runs again, since emplace destroys the earlier collection, or when the output itself
// goes away.
asio::awaitable<tev_helper::Result<MemoryOutput::Collection*>> MemoryOutput::open(FeatureStart start) {
    tev_geometry::ObjectHeader header;
    header.name = std::move(start.name);
    header.origin = start.origin;
    header.temporal_z_axis = start.temporal_z_axis;
    collection.emplace(Collection::from_object_header(header, std::move(start.columns)));
    co_return &*collection;
}

namespace {

// Shared by the three push_points overloads, whose parts take points in the same way. An asio
// awaitable starts running when it is awaited, so the part and the memory behind the span must
// stay valid until then. The append itself finishes without suspending.
template <class Part>
asio::awaitable<tev_helper::Result<void>> push_mesh_points(Part* part, std::span<const tev_geometry::Point> points,
                                                           std::size_t bound) {
    part->push_points(points, bound);
    co_return tev_helper::Result<void>{};
}

} // namespace

// Not a coroutine itself: it hands back the awaitable of push_mesh_points, which avoids a second
// coroutine frame.
asio::awaitable<tev_helper::Result<void>> MemoryOutput::push_points(tev_geometry::BufferedPointSet* part,
                                                                    std::span<const tev_geometry::Point> points,
                                                                    std::size_t bound) {
    return push_mesh_points(part, points, bound);
}
asio::awaitable<tev_helper::Result<void>> MemoryOutput::push_points(tev_geometry::TinMesh* part,
                                                                    std::span<const tev_geometry::Point> points,
                                                                    std::size_t bound) {
    return push_mesh_points(part, points, bound);
}
asio::awaitable<tev_helper::Result<void>> MemoryOutput::push_points(tev_geometry::LineMesh* part,
                                                                    std::span<const tev_geometry::Point> points,
                                                                    std::size_t bound) {
    return push_mesh_points(part, points, bound);
}
asio::awaitable<tev_helper::Result<void>> MemoryOutput::push_elements(tev_geometry::TinMesh* part,
                                                                      std::span<const tev_geometry::Triangle> items,
                                                                      std::size_t bound) {
    part->push_elements(items, bound);
    co_return tev_helper::Result<void>{};
}
asio::awaitable<tev_helper::Result<void>> MemoryOutput::push_elements(tev_geometry::LineMesh* part,
                                                                      std::span<const tev_geometry::LineSegment> items,
                                                                      std::size_t bound) {
    part->push_elements(items, bound);
    co_return tev_helper::Result<void>{};
}
// Blocks are appended in the order they arrive. For 5, missing, 7 the values become 5, 0, 7 and
// the marks false, true, false, so the 0 can be told from a real elevation of 0.
asio::awaitable<tev_helper::Result<void>> MemoryOutput::push_elevations(tev_geometry::BufferedVoxet* part,
                                                                        std::span<const std::optional<double>> values,
                                                                        std::size_t bound) {
    // The first block creates the elevation store; later blocks extend it.
    if (!part->elevation) part->elevation.emplace();
    // The block as values and marks, appended at once: a missing elevation
    // holds 0, and the marks are made only when one is missing.
    std::vector<double> plain(values.size());
    bool any_missing = false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        plain[i] = values[i].value_or(0.0);
        any_missing = any_missing || !values[i].has_value();
    }
    // Declared outside the branch so that it is still alive while append reads the run made from
    // it.
    tev_geometry::MissingBits marks;
    if (any_missing) {
        marks.reserve(values.size());
        for (const auto& v : values) marks.push(!v.has_value());
    }
    part->elevation->append(plain, any_missing ? tev_geometry::MissingRun::of(marks) : tev_geometry::MissingRun{},
                            bound);
    co_return tev_helper::Result<void>{};
}

// The reader templates are instantiated for MemoryOutput here, so code that uses this output can
// link to them without compiling their bodies. Another output type needs its own instantiations.
template asio::awaitable<tev_helper::Result<void>> read_representation<MemoryOutput>(PackageContext&,
                                                                                    const ResqmlReadOptions&,
                                                                                    MemoryOutput&);
template asio::awaitable<tev_helper::Result<void>> read_ijk_grid_as_voxet<MemoryOutput>(PackageContext&,
                                                                                       const StoredObject&,
                                                                                       MemoryOutput&);
template asio::awaitable<tev_helper::Result<void>> read_ijk_grid_as_sgrid<MemoryOutput>(PackageContext&,
                                                                                       const StoredObject&,
                                                                                       MemoryOutput&);

} // namespace tev_parsers::resqml


namespace tev_parsers::resqml {

// The path and name are taken by value because the coroutine starts when awaited, by which time a
// caller's temporaries may be gone. The output lives in the coroutine frame, so the reference
// given to parse_file stays valid across the suspension. The MemorySink argument matters just for
// its type.
asio::awaitable<tev_helper::Result<MemorySink::Output>> ResqmlParser::parse(std::filesystem::path input_dir,
                                                                            std::string file_name, MemorySink) const {
    MemoryOutput output;
    auto read = co_await parse_file(options_, std::move(input_dir), std::move(file_name), output);
    if (!read) co_return std::unexpected(std::move(read).error());
    // A read can succeed without having called open. The optional is then empty, and dereferencing
    // it below would be undefined, so this is reported as an error.
    if (!output.collection) co_return tev_helper::fail("The representation opened no feature");
    co_return output.collection->take();
}

} // namespace tev_parsers::resqml
