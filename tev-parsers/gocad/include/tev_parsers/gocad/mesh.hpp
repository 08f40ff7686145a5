#pragma once

// Mesh objects (VSet, PLine, TSurf, TSolid): the vertex property lists of
// the header, the vertex property columns made from them, and the body
// reader that adds batches of records to the current part of a sink.
//
// The reader is a template over the sink: the in-memory collection below,
// or the upload (upload.hpp), whose pushes may hand back a pending send.
// Pushes that complete at once cost no coroutine frame.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/common/property.hpp"
#include "tev_geometry/growth.hpp"
#include "tev_geometry/list_room.hpp"
#include "tev_geometry/populate.hpp"
#include "tev_geometry/push_outcome.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/gocad/header_info.hpp"
#include "tev_parsers/gocad/records.hpp"
#include "tev_parsers/property_type.hpp"

namespace tev_parsers::gocad {

inline constexpr std::string_view kMeshTarget = "tev_parsers::gocad::mesh";

// ---- Vertex property lists ----

struct PropertyColumnSpec {
    double no_data = 0.0;
    bool is_float = true;
};

struct MeshPropertyLists {
    std::vector<std::string> names;
    std::vector<std::uint8_t> esizes;
    std::vector<bool> storage_is_float;
    std::vector<double> no_data_values;
    std::vector<PropertyColumnSpec> column_specs;

    // PROPERTIES, ESIZES and NO_DATA_VALUES append; PROP_STORAGE_TYPES
    // replaces. Other records change nothing.
    tev_helper::Result<void> apply_record(const GocadRecord& record);
    // Checks the lengths; no storage types: all floating point.
    tev_helper::Result<void> finish();
};

// Every header record applied, then finished.
tev_helper::Result<MeshPropertyLists> read_mesh_property_lists(std::span<const GocadRecord> records);

// A mesh's columns without declarations, in order: one per component
// (name, name_1, name_2, ...), Float64 for floating-point and Int64 for
// integer storage. The one decision of their names and types: the read
// makes its columns of it and the header scan lists it, so that a class
// made from the listing takes the upload of the object.
struct MeshColumn {
    std::string name;
    std::size_t property = 0;  // index into the lists
    bool is_float = true;
    ParserPropertyType type = ParserPropertyType::Float64;
};
std::vector<MeshColumn> mesh_columns(const MeshPropertyLists& lists);

// The columns of `mesh_columns`; the first declaration of the exact column
// name decides its type (checked by new_parser_property against the native
// Float32 or Int64). Fills `column_specs`.
tev_helper::Result<tev_geometry::PropertyList> build_vertex_properties(MeshPropertyLists& lists,
                                                                       const std::vector<CrossParseProperty>& declarations);

// ---- Vertex ids ----

struct VertexEntry {
    std::uint64_t index = 0;  // in the part that holds it
    std::size_t part = 0;
    GocadPoint position;
};

// GOCAD vertex id -> where the vertex went. Ids of real files mostly run
// 1, 2, 3 ...: while they stay dense they index an array directly; any other
// id goes to open addressing over one array (FNV-1a of the id's
// little-endian bytes). No allocation per vertex either way.
class VertexIdMap {
public:
    void insert(std::int64_t id, const VertexEntry& entry);
    [[nodiscard]] const VertexEntry* find(std::int64_t id) const;
    VertexEntry* find(std::int64_t id);
    [[nodiscard]] std::size_t size() const { return dense_used_ + hashed_; }
    // The most ids the object can still bring, for the growth of the map
    // (see tev_geometry::reserve_toward); 0: unknown.
    void expect(std::size_t bound) { bound_ = bound; }

private:
    struct Slot {
        std::int64_t id = 0;
        bool used = false;
        VertexEntry entry;
    };
    [[nodiscard]] std::size_t slot_of(std::int64_t id) const;
    void grow();
    void insert_hashed(std::int64_t id, const VertexEntry& entry);
    static constexpr std::size_t kFree = static_cast<std::size_t>(-1);  // part of an unused dense entry
    std::vector<VertexEntry> dense_;
    std::size_t dense_used_ = 0;
    std::vector<Slot> slots_;
    std::size_t hashed_ = 0;
    std::size_t bound_ = 0;
};

std::string vertex_not_found(std::int64_t id);

// ---- The sink ----

// Room for `more` items in one of the in-memory sink's lists, taken as
// the list's own growth would take it but left in small pages: these lists
// fill record by record over the whole read, and on a busy machine the
// kernel's compaction for huge pages cost more than their fewer faults
// saved (the mesh bench read 1.5 times as fast without them).
template <typename T>
void small_pages_room(std::vector<T>& v, std::size_t more, std::size_t bound) {
    tev_geometry::reserve_toward(v, v.size() + more, bound, tev_geometry::Pages::Small);
}

// Room for `more` items of a list written in place from a count the
// caller knows (`bound`, the whole list): an empty list takes room for all
// of it at once, so its first rooms are never copied into a larger one.
// Small pages, like the lists above: where the kernel must first get a
// huge page back from elsewhere, its first touch stalls the read for far
// longer than the faults it saves (the geoh5 bench's reads spread to ten
// times their time).
template <typename T>
void whole_room(std::vector<T>& v, std::size_t more, std::size_t bound) {
    tev_geometry::room_for_whole_list(v, more, bound);
    small_pages_room(v, more, bound);
}

// What the mesh reader needs of a sink: the collection opened with the
// object's header and columns, a part start per geometry part, and pushes
// into the last part. Parts copy the collection's columns.
template <typename S>
concept GocadMeshSink = requires(S& s, const S& cs, const GocadGeomInfo& info, tev_geometry::PropertyList columns,
                                 GocadKind kind, tev_geometry::Point p, std::array<std::uint64_t, 4> e, std::size_t i,
                                 tev_geometry::PropertyValue v) {
    { s.open(info, std::move(columns)) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.start_part(kind) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.push_point(p) } -> std::same_as<tev_geometry::PushOutcome<>>;
    { s.push_element(kind, e) } -> std::same_as<tev_geometry::PushOutcome<>>;
    { s.push_value(i, std::move(v)) } -> std::same_as<tev_helper::Result<tev_geometry::PushOutcome<>>>;
    { cs.part_count() } -> std::convertible_to<std::size_t>;
};

// The in-memory collection.
class MemoryMeshSink {
public:
    asio::awaitable<tev_helper::Result<void>> open(const GocadGeomInfo& info, tev_geometry::PropertyList columns);
    asio::awaitable<tev_helper::Result<void>> start_part(GocadKind kind);
    tev_geometry::PushOutcome<> push_point(const tev_geometry::Point& p);
    tev_geometry::PushOutcome<> push_element(GocadKind kind, std::array<std::uint64_t, 4> e);
    tev_helper::Result<tev_geometry::PushOutcome<>> push_value(std::size_t column, tev_geometry::PropertyValue v);
    // Parts of the object being read (a later object of the file starts
    // again at none).
    [[nodiscard]] std::size_t part_count() const { return parts_; }
    // The next object of the file joins this collection: its open (or
    // open_grid) names its parts and gives their columns, and does not
    // start another collection.
    void next_object();

    // A batch at once, into the last part (see GocadBatchMeshSink).
    [[nodiscard]] std::uint64_t point_count() const;
    [[nodiscard]] std::uint64_t element_count() const;
    void push_points(std::span<const tev_geometry::Point> points, std::uint64_t bound);
    void push_elements(GocadKind kind, std::span<const std::array<std::uint64_t, 4>> elements, std::uint64_t bound);
    template <typename V>
    tev_helper::Result<void> push_rows(std::size_t column, std::span<const std::optional<V>> rows, std::uint64_t bound) {
        tev_helper::invariant(last_meta_ != nullptr && column < last_meta_->properties.size(),
                              "values go to a column of the last part");
        auto& raw = last_meta_->properties[column].raw;
        if (auto* values = tev_geometry::buffered_values<V>(raw))
            small_pages_room(*values, rows.size(), static_cast<std::size_t>(bound));
        auto r = raw.push_rows(rows, static_cast<std::size_t>(bound));
        if (!r) return std::unexpected(std::move(r).error());
        return {};
    }

    // Room for `n` more points, or elements of type P, at the end of the
    // last part's list, for the caller to write in place (zeros until it
    // does); empty when the last part holds no such list. `bound` as for
    // the batches.
    std::span<tev_geometry::Point> point_room(std::size_t n, std::uint64_t bound);
    template <typename P>
    std::span<P> element_room(std::size_t n, std::uint64_t bound) {
        std::vector<P>* list = nullptr;
        if constexpr (std::is_same_v<P, tev_geometry::LineSegment>) {
            if (last_.index() == 2) list = &std::get<2>(last_)->primitives.mut();
        } else if constexpr (std::is_same_v<P, tev_geometry::Triangle>) {
            if (last_.index() == 3) list = &std::get<3>(last_)->primitives.mut();
        } else if constexpr (std::is_same_v<P, tev_geometry::Tetrahedron>) {
            if (last_.index() == 4) list = &std::get<4>(last_)->primitives.mut();
        }
        if (list == nullptr) return {};
        const std::size_t first = list->size();
        fresh_room(*list, n, static_cast<std::size_t>(bound));
        list->resize(first + n);
        return std::span<P>(list->data() + first, n);
    }

    // Room for `n` more values, all present, at the end of a column of
    // masked storage, for the caller to write in place (zeros until it
    // does); empty for a column of another storage. `bound` as for the
    // batches.
    template <typename V>
    std::span<V> value_room(std::size_t column, std::size_t n, std::uint64_t bound) {
        tev_helper::invariant(last_meta_ != nullptr && column < last_meta_->properties.size(),
                              "values go to a column of the last part");
        auto& raw = last_meta_->properties[column].raw;
        auto* c = std::get_if<tev_geometry::CachedPropertyContainer<V>>(&raw.data);
        if (c == nullptr) return {};
        auto& m = c->make_mut();
        if (m.storage_type() != typeid(tev_geometry::BufferedPropertyValues<V>)) return {};
        auto& storage = *static_cast<tev_geometry::BufferedPropertyValues<V>*>(m.storage());
        auto& values = storage.values;
        const std::size_t first = values.size();
        fresh_room(values, n, static_cast<std::size_t>(bound));
        values.resize(first + n);
        storage.missing.push_run(tev_geometry::MissingRun{}, n);
        return std::span<V>(values.data() + first, n);
    }

    // Values all present, straight into the column's masked storage: no
    // row is built for them (a column of another storage takes them row
    // by row).
    template <typename V>
    tev_helper::Result<void> push_present(std::size_t column, std::span<const V> values, std::uint64_t bound) {
        tev_helper::invariant(last_meta_ != nullptr && column < last_meta_->properties.size(),
                              "values go to a column of the last part");
        auto& raw = last_meta_->properties[column].raw;
        if (auto* c = std::get_if<tev_geometry::CachedPropertyContainer<V>>(&raw.data)) {
            auto& m = c->make_mut();
            if (m.storage_type() == typeid(tev_geometry::BufferedPropertyValues<V>)) {
                static_cast<tev_geometry::BufferedPropertyValues<V>*>(m.storage())
                    ->append(values, tev_geometry::MissingRun{}, static_cast<std::size_t>(bound));
                return {};
            }
        }
        const std::vector<std::optional<V>> rows(values.begin(), values.end());
        return push_rows(column, std::span<const std::optional<V>>(rows), bound);
    }

    // The collection read (after open), leaving the sink empty.
    tev_geometry::ReadableSubdividedGeometry take();
    // The collector, for readers of other object kinds.
    tev_geometry::SubdividedGeometryCollector* collector() { return collector_ ? &*collector_ : nullptr; }
    // Grid objects: the collection opened at the grid's origin, and the
    // collection their readers push their part into.
    asio::awaitable<tev_helper::Result<void>> open_grid(const GocadGeomInfo& info, tev_geometry::Point origin,
                                                        tev_geometry::PropertyList columns);
    tev_geometry::SubdividedGeometryCollector* grid_collection() { return collector(); }
    // The collection a grid reader filled.
    void adopt(tev_geometry::SubdividedGeometryCollector collection) { collector_.emplace(std::move(collection)); }

private:
    std::optional<tev_geometry::SubdividedGeometryCollector> collector_;
    std::variant<std::monostate, tev_geometry::BufferedPointSet*, tev_geometry::LineMesh*, tev_geometry::TinMesh*,
                 tev_geometry::TetraMesh*>
        last_;
    tev_geometry::CommonData* last_meta_ = nullptr;
    // The rooms' pages, mapped before the reader writes them in place: a
    // list taken whole is asked for huge pages while they come at once
    // (see FreshPages), not left to whole_room's small ones.
    tev_geometry::FreshPages fresh_pages_;
    template <typename T>
    void fresh_room(std::vector<T>& v, std::size_t n, std::size_t bound) {
        const std::size_t first = v.size();
        const T* before = v.data();
        const std::size_t capacity = v.capacity();
        whole_room(v, n, bound);
        if (v.data() != before || v.capacity() != capacity) {
            fresh_pages_.taken(v.data() + first, (v.capacity() - first) * sizeof(T));
        }
        // One populate a piece, not map_for_writing's step by step: pieces
        // under 1 MiB go untimed, and a single slow step of a busy host
        // does not turn the rest of the read to small pages (timing every
        // step did, and the geoh5 read into memory took up to 1.4 times
        // as long on a host that backs freed memory again).
        fresh_pages_.populate(v.data() + first, n * sizeof(T), v.data() + v.capacity());
    }
    std::size_t parts_ = 0;
    bool later_ = false;
    // A later object's columns and HEADER attributes (its colour), which
    // its parts take.
    std::optional<tev_geometry::PropertyList> part_columns_;
    tev_geometry::AttributeList part_attributes_;
    void trim_last();
    // The element list of a batch in the part's own primitive type.
    std::vector<tev_geometry::LineSegment> segments_;
    std::vector<tev_geometry::Triangle> triangles_;
    std::vector<tev_geometry::Tetrahedron> tetrahedra_;
};
static_assert(GocadMeshSink<MemoryMeshSink>);

// A sink whose pushes always complete at once and that takes a batch of
// points, elements or column rows in one call, into its last part: the
// reader collects each record batch and hands it over whole, so the lists
// grow once per batch, not once per record. Element indices are positions
// in the part's point list, which `point_count` tells before the batch.
// Each push carries a bound, the most items the list can reach from the
// object's unread text, for the growth of large lists.
template <typename S>
concept GocadBatchMeshSink =
    GocadMeshSink<S> &&
    requires(S& s, const S& cs, GocadKind kind, std::size_t i, std::uint64_t bound,
             std::span<const tev_geometry::Point> points, std::span<const std::array<std::uint64_t, 4>> elements,
             std::span<const std::optional<std::int64_t>> ints, std::span<const std::optional<double>> doubles,
             std::span<const std::optional<float>> floats) {
        { cs.point_count() } -> std::convertible_to<std::uint64_t>;
        { cs.element_count() } -> std::convertible_to<std::uint64_t>;
        s.push_points(points, bound);
        s.push_elements(kind, elements, bound);
        { s.push_rows(i, ints, bound) } -> std::same_as<tev_helper::Result<void>>;
        { s.push_rows(i, doubles, bound) } -> std::same_as<tev_helper::Result<void>>;
        { s.push_rows(i, floats, bound) } -> std::same_as<tev_helper::Result<void>>;
    };
static_assert(GocadBatchMeshSink<MemoryMeshSink>);

// ---- Values ----

// One vertex value for column `i` as the column's type: absent for the
// no-data value (and for a word, with an INFO event); integer columns read
// an integer literal exactly and truncate other numbers toward zero.
tev_helper::Result<tev_geometry::PropertyValue> column_value(const GocadValue& value, const PropertyColumnSpec& spec,
                                                             tev_geometry::PropertyType type);

namespace detail {

// Waits for a push only when it is pending.
#define TEV_GOCAD_PUSH(expr, index_out)                                    \
    do {                                                                   \
        auto outcome_ = (expr);                                            \
        if (outcome_.is_ready()) {                                         \
            index_out = outcome_.ready_index();                            \
        } else {                                                           \
            auto r_ = co_await std::move(outcome_).resolve();              \
            if (!r_) co_return std::unexpected(std::move(r_).error());     \
            index_out = *r_;                                               \
        }                                                                  \
    } while (0)

} // namespace detail

// Appends one record's values to the columns of the last part.
template <GocadMeshSink Sink>
asio::awaitable<tev_helper::Result<void>> push_vertex_values(Sink& sink, const ValueList& values,
                                                             const MeshPropertyLists& lists,
                                                             std::span<const tev_geometry::PropertyType> types) {
    const std::size_t n = types.size();
    if (values.size() < n) co_return tev_helper::fail("found VRTX with less properties than PROPERTIES suggests");
    if (values.size() > n) TEV_INFO(kMeshTarget, "found VRTX with more properties than PROPERTIES suggests");
    for (std::size_t i = 0; i < n; ++i) {
        auto v = column_value(values[i], lists.column_specs[i], types[i]);
        if (!v) co_return std::unexpected(std::move(v).error());
        auto pushed = sink.push_value(i, std::move(*v));
        if (!pushed) co_return std::unexpected(std::move(pushed).error());
        [[maybe_unused]] std::uint64_t index = 0;
        TEV_GOCAD_PUSH(std::move(*pushed), index);
    }
    co_return tev_helper::Result<void>{};
}

// An absent value in every column: a vertex copied in without values.
template <GocadMeshSink Sink>
asio::awaitable<tev_helper::Result<void>> push_missing_values(Sink& sink,
                                                              std::span<const tev_geometry::PropertyType> types) {
    for (std::size_t i = 0; i < types.size(); ++i) {
        auto pushed = sink.push_value(i, tev_geometry::PropertyValue::missing(types[i]));
        if (!pushed) co_return std::unexpected(std::move(pushed).error());
        [[maybe_unused]] std::uint64_t index = 0;
        TEV_GOCAD_PUSH(std::move(*pushed), index);
    }
    co_return tev_helper::Result<void>{};
}

// The element record of a mesh kind and its number of vertices.
struct ElementShape {
    std::size_t size = 0;
    RecordKind kind = RecordKind::End;
};
inline ElementShape element_shape(GocadKind kind) {
    switch (kind) {
    case GocadKind::PLine: return {2, RecordKind::LineSegment};
    case GocadKind::TSurf: return {3, RecordKind::Triangle};
    case GocadKind::TSolid: return {4, RecordKind::Tetrahedron};
    default: return {};
    }
}

inline std::string_view invalid_record_message(GocadKind kind) {
    switch (kind) {
    case GocadKind::VSet: return "Invalid record found in VSet file";
    case GocadKind::PLine: return "Invalid record found in PLine file";
    case GocadKind::TSolid: return "Invalid record found in TSolid file";
    default: return "Invalid record found in TSurf file";
    }
}

// Adds one body batch to the last part: vertices, atoms and elements (ids
// resolved through `ids`, which lives as long as the object). Answers the
// count of the batch: vertices of a VSet, elements of the other kinds.
template <GocadMeshSink Sink>
asio::awaitable<tev_helper::Result<std::uint64_t>> read_mesh_records(const RecordBatch& batch, Sink& sink,
                                                                     VertexIdMap& ids, const GocadGeomInfo& info,
                                                                     const MeshPropertyLists& lists,
                                                                     std::span<const tev_geometry::PropertyType> types) {
    const GocadKind kind = info.kind;
    const double f = info.z_scale();
    const std::size_t part = sink.part_count() - 1;
    const bool has_columns = !types.empty();
    std::uint64_t count = 0;
    const ElementShape shape = element_shape(kind);
    const std::size_t element_size = shape.size;
    const RecordKind element_kind = shape.kind;
    for (const GocadRecord& r : batch) {
        switch (r.kind) {
        case RecordKind::Vertex: {
            const GocadPoint pos{r.position.x, r.position.y, r.position.z * f};
            std::uint64_t index = 0;
            TEV_GOCAD_PUSH(sink.push_point(tev_geometry::Point{pos.x, pos.y, pos.z}), index);
            ids.insert(r.id, VertexEntry{index, part, pos});
            if (has_columns || !r.values.empty()) {
                auto pushed = co_await push_vertex_values(sink, r.values, lists, types);
                if (!pushed) co_return std::unexpected(std::move(pushed).error());
            }
            if (kind == GocadKind::VSet) ++count;
            break;
        }
        case RecordKind::Atom: {
            const VertexEntry* found = ids.find(r.ids[0]);
            if (found == nullptr) co_return tev_helper::fail(vertex_not_found(r.ids[0]));
            const GocadPoint pos = found->position;
            std::uint64_t index = 0;
            TEV_GOCAD_PUSH(sink.push_point(tev_geometry::Point{pos.x, pos.y, pos.z}), index);
            ids.insert(r.id, VertexEntry{index, part, pos});
            if (has_columns || !r.values.empty()) {
                auto pushed = co_await push_vertex_values(sink, r.values, lists, types);
                if (!pushed) co_return std::unexpected(std::move(pushed).error());
            }
            break;
        }
        case RecordKind::PropertyRecord:
            // A REC line carries values without a vertex: reading it would put
            // the columns out of step with the points.
            co_return tev_helper::fail("REC records are not supported");
        case RecordKind::LineSegment:
        case RecordKind::Triangle:
        case RecordKind::Tetrahedron: {
            if (r.kind != element_kind) co_return tev_helper::fail(std::string(invalid_record_message(kind)));
            std::array<std::uint64_t, 4> e{};
            for (std::size_t k = 0; k < element_size; ++k) {
                VertexEntry* found = ids.find(r.ids[k]);
                if (found == nullptr) co_return tev_helper::fail(vertex_not_found(r.ids[k]));
                if (found->part != part) {
                    // A vertex of an earlier part: copied into this one, as an
                    // ATOM line would, so the element names a point of its part.
                    const GocadPoint pos = found->position;
                    std::uint64_t index = 0;
                    TEV_GOCAD_PUSH(sink.push_point(tev_geometry::Point{pos.x, pos.y, pos.z}), index);
                    if (has_columns) {
                        auto pushed = co_await push_missing_values(sink, types);
                        if (!pushed) co_return std::unexpected(std::move(pushed).error());
                    }
                    found = ids.find(r.ids[k]);
                    found->index = index;
                    found->part = part;
                }
                e[k] = found->index;
            }
            [[maybe_unused]] std::uint64_t index = 0;
            TEV_GOCAD_PUSH(sink.push_element(kind, e), index);
            ++count;
            break;
        }
        case RecordKind::Unknown:
            TEV_INFO(kMeshTarget, fmt::format("Ignored unparsable Line: {}", r.text));
            break;
        default: break;
        }
    }
    co_return count;
}

#undef TEV_GOCAD_PUSH

// One record batch collected for a batch sink: points, elements and the
// rows of every column, in the order the records give them.
class MeshBatch {
public:
    explicit MeshBatch(std::span<const tev_geometry::PropertyType> types);

    void clear();
    // Stages the record's values (or fails as a vertex push would): fewer
    // than the columns fail, more are an INFO event.
    tev_helper::Result<void> stage_values(const ValueList& values, const MeshPropertyLists& lists);
    // A missing row in every column.
    void stage_missing();
    // Hands the batch to the sink's last part.
    template <GocadBatchMeshSink Sink>
    tev_helper::Result<void> flush(Sink& sink) {
        if (!points.empty()) sink.push_points(points, point_bound);
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            Column& c = columns_[i];
            tev_helper::Result<void> pushed;
            switch (c.type) {
            case tev_geometry::PropertyType::Integer:
                pushed = sink.push_rows(i, std::span(std::as_const(c.ints)), point_bound);
                break;
            case tev_geometry::PropertyType::Float32:
                pushed = sink.push_rows(i, std::span(std::as_const(c.floats)), point_bound);
                break;
            default: pushed = sink.push_rows(i, std::span(std::as_const(c.doubles)), point_bound); break;
            }
            if (!pushed) return pushed;
        }
        if (!elements.empty()) sink.push_elements(kind, elements, element_bound);
        return {};
    }

    GocadKind kind = GocadKind::TSurf;
    // The most points (rows) and elements the part can reach.
    std::uint64_t point_bound = 0;
    std::uint64_t element_bound = 0;
    std::vector<tev_geometry::Point> points;
    std::vector<std::array<std::uint64_t, 4>> elements;

private:
    struct Column {
        tev_geometry::PropertyType type = tev_geometry::PropertyType::Float64;
        std::vector<std::optional<std::int64_t>> ints;
        std::vector<std::optional<double>> doubles;
        std::vector<std::optional<float>> floats;
    };
    tev_helper::Result<void> stage(std::size_t column, tev_geometry::PropertyValue v);
    std::span<const tev_geometry::PropertyType> types_;
    std::vector<Column> columns_;
};

// read_mesh_records for a batch sink: the same records, checks, messages
// and results, with the batch handed over once at its end. Vertex indices
// are the part's point count before the batch plus the position in it.
// `unread` is the count of bytes of the object's text from the batch on:
// every point, row and element still to come needs a line of its own of at
// least a few bytes, which bounds how far the lists can grow.
template <GocadBatchMeshSink Sink>
tev_helper::Result<std::uint64_t> read_mesh_records_batched(const RecordBatch& batch, Sink& sink, VertexIdMap& ids,
                                                            const GocadGeomInfo& info, const MeshPropertyLists& lists,
                                                            std::span<const tev_geometry::PropertyType> types,
                                                            MeshBatch& staged, std::uint64_t unread) {
    const GocadKind kind = info.kind;
    const double f = info.z_scale();
    const std::size_t part = sink.part_count() - 1;
    const bool has_columns = !types.empty();
    const std::uint64_t base = sink.point_count();
    staged.clear();
    staged.kind = kind;
    // "ATOM 2 1", "SEG 1 2", "TRGL 1 2 3", "TETRA 1 2 3 4", each with its
    // line end; an element may copy up to four points of earlier parts.
    constexpr std::uint64_t kShortestPointLine = 9;
    const std::uint64_t shortest_element = kind == GocadKind::PLine ? 8 : kind == GocadKind::TSolid ? 14 : 11;
    staged.point_bound = base + unread / kShortestPointLine;
    staged.element_bound = sink.element_count() + unread / shortest_element;
    ids.expect(static_cast<std::size_t>(ids.size() + unread / kShortestPointLine));
    std::uint64_t count = 0;
    const ElementShape shape = element_shape(kind);
    const std::size_t element_size = shape.size;
    const RecordKind element_kind = shape.kind;
    auto add_point = [&](const GocadPoint& pos) {
        staged.points.push_back(tev_geometry::Point{pos.x, pos.y, pos.z});
        return base + staged.points.size() - 1;
    };
    for (const GocadRecord& r : batch) {
        switch (r.kind) {
        case RecordKind::Vertex:
        case RecordKind::Atom: {
            GocadPoint pos{r.position.x, r.position.y, r.position.z * f};
            if (r.kind == RecordKind::Atom) {
                const VertexEntry* found = ids.find(r.ids[0]);
                if (found == nullptr) return tev_helper::fail(vertex_not_found(r.ids[0]));
                pos = found->position;
            }
            ids.insert(r.id, VertexEntry{add_point(pos), part, pos});
            if (has_columns || !r.values.empty()) {
                auto pushed = staged.stage_values(r.values, lists);
                if (!pushed) return std::unexpected(std::move(pushed).error());
            }
            if (r.kind == RecordKind::Vertex && kind == GocadKind::VSet) ++count;
            break;
        }
        case RecordKind::PropertyRecord:
            // A REC line carries values without a vertex: reading it would put
            // the columns out of step with the points.
            return tev_helper::fail("REC records are not supported");
        case RecordKind::LineSegment:
        case RecordKind::Triangle:
        case RecordKind::Tetrahedron: {
            if (r.kind != element_kind) return tev_helper::fail(std::string(invalid_record_message(kind)));
            std::array<std::uint64_t, 4> e{};
            for (std::size_t k = 0; k < element_size; ++k) {
                VertexEntry* found = ids.find(r.ids[k]);
                if (found == nullptr) return tev_helper::fail(vertex_not_found(r.ids[k]));
                if (found->part != part) {
                    // A vertex of an earlier part: copied into this one, as an
                    // ATOM line would, so the element names a point of its part.
                    const std::uint64_t index = add_point(found->position);
                    if (has_columns) staged.stage_missing();
                    found = ids.find(r.ids[k]);
                    found->index = index;
                    found->part = part;
                }
                e[k] = found->index;
            }
            staged.elements.push_back(e);
            ++count;
            break;
        }
        case RecordKind::Unknown:
            TEV_INFO(kMeshTarget, fmt::format("Ignored unparsable Line: {}", r.text));
            break;
        default: break;
        }
    }
    auto flushed = staged.flush(sink);
    if (!flushed) return std::unexpected(std::move(flushed).error());
    return count;
}

} // namespace tev_parsers::gocad
