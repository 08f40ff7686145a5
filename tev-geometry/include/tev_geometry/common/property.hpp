#pragma once

// Property records: the type tag, the tagged shared column, named and
// aligned columns, single tagged values, and the value-level operations.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tev_geometry/common/property_container_types.hpp"
#include "tev_geometry/shared.hpp"
#include "tev_helper/error.hpp"

namespace tev_geometry {

enum class PropertyType : std::uint8_t {
    Integer = 0,
    Float64 = 1,
    Float32 = 2,
    Bool = 3,
    String = 4,
    VecInt = 5,
    VecFloat64 = 6,
    VecFloat32 = 7,
    VecBool = 8,
    Timestamp = 9,
};

// "Integer", "Float (64-bit)", ..., "List of Boolean", "Timestamp".
std::string_view display(PropertyType t);

// Element types by tag, in tag order.
using PropertyElementTypes = std::tuple<std::int64_t, double, float, bool, std::string, std::vector<std::int64_t>,
                                        std::vector<double>, std::vector<float>, std::vector<bool>, Timestamp>;
template <PropertyType T>
using ElementOf = std::tuple_element_t<static_cast<std::size_t>(T), PropertyElementTypes>;

template <typename V>
struct BoxCloneColumn {
    std::unique_ptr<PropertyContainer<V>> operator()(const std::unique_ptr<PropertyContainer<V>>& c) const {
        return c->box_clone();
    }
};

// The shared copy-on-write handle of one column.
template <typename V>
class CachedPropertyContainer {
public:
    explicit CachedPropertyContainer(std::unique_ptr<PropertyContainer<V>> c) : shared_(std::move(c)) {}
    CachedPropertyContainer() : shared_(new_column<V>()) {}

    [[nodiscard]] const PropertyContainer<V>& get() const { return *shared_.get(); }
    const PropertyContainer<V>* operator->() const { return shared_.get().get(); }
    // The column for changing (copy-on-write).
    PropertyContainer<V>& make_mut() { return *shared_.make_mut(); }
    [[nodiscard]] bool known_unique() const { return shared_.known_unique(); }
    [[nodiscard]] bool is_unique() const { return shared_.is_unique(); }
    [[nodiscard]] std::size_t use_count() const { return shared_.use_count(); }
    [[nodiscard]] bool same_column(const CachedPropertyContainer& o) const { return shared_.same_block(o.shared_); }
    // "CachedPropertyContainer<element>"
    [[nodiscard]] std::string debug() const;

    // Appends one row, answering its index.
    std::uint64_t push(std::optional<V> v) {
        auto& c = make_mut();
        const std::uint64_t idx = c.len();
        c.push(std::move(v));
        return idx;
    }
    // Appends the rows in order, answering the index of the first;
    // `bound` as for PropertyContainer::push_rows.
    std::uint64_t push_rows(std::span<const std::optional<V>> rows, std::size_t bound = 0) {
        auto& c = make_mut();
        const std::uint64_t idx = c.len();
        c.push_rows(rows, bound);
        return idx;
    }

private:
    Shared<std::unique_ptr<PropertyContainer<V>>, BoxCloneColumn<V>> shared_;
};

using PropertyData = std::variant<
    CachedPropertyContainer<std::int64_t>, CachedPropertyContainer<double>, CachedPropertyContainer<float>,
    CachedPropertyContainer<bool>, CachedPropertyContainer<std::string>,
    CachedPropertyContainer<std::vector<std::int64_t>>, CachedPropertyContainer<std::vector<double>>,
    CachedPropertyContainer<std::vector<float>>, CachedPropertyContainer<std::vector<bool>>,
    CachedPropertyContainer<Timestamp>>;

inline PropertyType type_of(const PropertyData& d) { return static_cast<PropertyType>(d.index()); }
// An empty column of the standard layout, handle known unique.
PropertyData new_property_data(PropertyType t);
// The column's shared part seen through its element-free operations.
const ColumnBase& column_of(const PropertyData& d);
ColumnBase& column_mut(PropertyData& d);
std::string debug_form(const PropertyData& d);

// One tagged value: the alternative index is the PropertyType tag, an
// empty optional is a missing row of that type.
class PropertyValue {
public:
    using Variant =
        std::variant<std::optional<std::int64_t>, std::optional<double>, std::optional<float>, std::optional<bool>,
                     std::optional<std::string>, std::optional<std::vector<std::int64_t>>,
                     std::optional<std::vector<double>>, std::optional<std::vector<float>>,
                     std::optional<std::vector<bool>>, std::optional<Timestamp>>;
    Variant value;

    template <PropertyType T>
    static PropertyValue of(std::optional<ElementOf<T>> v) {
        return PropertyValue{Variant(std::in_place_index<static_cast<std::size_t>(T)>, std::move(v))};
    }
    static PropertyValue missing(PropertyType t);

    [[nodiscard]] PropertyType type() const { return static_cast<PropertyType>(value.index()); }
    [[nodiscard]] bool has_value() const;
    friend bool operator==(const PropertyValue&, const PropertyValue&) = default;
};

struct RawProperty {
    std::string name;
    PropertyData data;

    static RawProperty new_empty(PropertyType t, std::string_view name);
    static RawProperty new_bool(std::string_view name) { return new_empty(PropertyType::Bool, name); }
    static RawProperty new_string(std::string_view name) { return new_empty(PropertyType::String, name); }
    static RawProperty new_f64(std::string_view name) { return new_empty(PropertyType::Float64, name); }
    static RawProperty new_vec_f32(std::string_view name) { return new_empty(PropertyType::VecFloat32, name); }

    [[nodiscard]] PropertyType type() const { return type_of(data); }
    [[nodiscard]] std::size_t len() const { return column_of(data).len(); }
    // Appends the value as a new row; "Property type mismatch" when the
    // tags differ (nothing changes then).
    tev_helper::Result<std::uint64_t> push_value(PropertyValue v);
    // Appends the rows in order and answers the index of the first; a
    // column of another element type is "Property type mismatch" and
    // nothing changes. `bound` (0: none) is the most rows the column can
    // reach, for its growth.
    template <typename V>
    tev_helper::Result<std::uint64_t> push_rows(std::span<const std::optional<V>> rows, std::size_t bound = 0) {
        auto* column = std::get_if<CachedPropertyContainer<V>>(&data);
        if (column == nullptr) return tev_helper::fail("Property type mismatch");
        return column->push_rows(rows, bound);
    }
    void reserve(std::size_t additional);
    void shrink_to_fit();
    [[nodiscard]] std::string debug() const;
};

enum class MeshPropertyAlignment : std::uint8_t { Vertex = 0, Primitive = 1 };

struct Property {
    RawProperty raw;
    MeshPropertyAlignment alignment = MeshPropertyAlignment::Vertex;

    static Property vertex(RawProperty r) { return Property{std::move(r), MeshPropertyAlignment::Vertex}; }
    static Property primitive(RawProperty r) { return Property{std::move(r), MeshPropertyAlignment::Primitive}; }
    [[nodiscard]] const std::string& name() const { return raw.name; }
    [[nodiscard]] PropertyType type() const { return raw.type(); }
    [[nodiscard]] std::size_t len() const { return raw.len(); }
    [[nodiscard]] const PropertyData& data() const { return raw.data; }
    PropertyData& data() { return raw.data; }
    [[nodiscard]] std::string debug() const;
};

using PropertyList = std::vector<Property>;

// The first property of the list whose name is byte for byte `name`, or none.
[[nodiscard]] inline const Property* find_property(const PropertyList& list, std::string_view name) {
    for (const auto& p : list) {
        if (p.name() == name) return &p;
    }
    return nullptr;
}

// Empty twins of a list (same names and types, no rows, nothing shared).
PropertyList empty_like(const PropertyList& list);
PropertyList empty_like_as_vertex(const PropertyList& list);

// Row k of the result is the source's row indices[k] (an index at or
// beyond the row count stops the task). `select` is the same operation.
PropertyData select_by_indices(const PropertyData& source, std::span<const std::uint64_t> indices);
inline PropertyData select(const PropertyData& source, std::span<const std::uint64_t> indices) {
    return select_by_indices(source, indices);
}
// Replaces the property's column by the selection.
void select_by_indices(Property& p, std::span<const std::uint64_t> indices);

// A masked column from a sequence of optional values.
template <typename V, typename Range>
PropertyData collect(const Range& values) {
    auto col = new_column<V>();
    for (const auto& v : values) col->push(std::optional<V>(v));
    return PropertyData(CachedPropertyContainer<V>(std::move(col)));
}

// Row i as a tagged value (the row must exist).
PropertyValue value_at(const Property& p, std::size_t i);
PropertyValue value_at(const PropertyData& d, std::size_t i);
// Bounds-aware: none when i is at or past the end.
std::optional<PropertyValue> value_at_checked(const PropertyData& d, std::size_t i);
// Both rows past the end: equal; floats by float equality.
bool values_equal(const PropertyData& d, std::size_t a, std::size_t b);
bool values_equal(const std::optional<PropertyValue>& a, const std::optional<PropertyValue>& b);

// Appends source row `index` to `destination`; PropertyTypeMismatch (and
// a WARN) when the types differ.
tev_helper::Result<void> copy_value_to_other(const Property& source, std::size_t index, Property& destination);
// The same copy without a span of its own, for operations that copy many
// values inside their one span (a span per value would swamp a trace).
tev_helper::Result<void> copy_value_unspanned(const Property& source, std::size_t index, Property& destination);
// Moves every row of `other` to the end of `receiver`; `other` is left
// empty. PropertyTypeMismatch (and a WARN) when the types differ.
tev_helper::Result<void> append_from(Property& receiver, Property& other);
// Keeps the rows whose flag is true.
tev_helper::Result<void> filter(Property& p, const std::vector<bool>& keep);
void push_missing(Property& p);

// Accumulates the property lists of the parts of a multi-part feature.
// Columns are matched by name; a column some parts lack is kept, with
// missing rows for the parts without it (its name goes to `filled`), so
// that no column is lost because another part does not have it.
struct MergePropertiesState {
    PropertyList merged;
    bool first = true;
    // Rows merged so far, per alignment: a column that first appears in a
    // later part starts with this many missing rows.
    std::uint64_t vertex_rows = 0;
    std::uint64_t primitive_rows = 0;
    std::vector<std::string> filled;
};
// `vertex_rows`, `primitive_rows`: the part's own row counts (the missing
// rows of a column it lacks). Differing types of one name fail
// (PropertyTypeMismatch).
tev_helper::Result<void> merge_part_properties(MergePropertiesState& state, PropertyList part,
                                               std::uint64_t vertex_rows, std::uint64_t primitive_rows);

// Copy of a list: names copied, columns shared.
inline PropertyList copy_properties(const PropertyList& l) { return l; }

} // namespace tev_geometry
