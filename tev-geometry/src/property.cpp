/*
 * Works on typed property columns whose element type is known at run time: it creates them,
 * copies, filters and compares their rows, and merges the property lists of several parts into
 * one. The PropertyType tag doubles as the index of the PropertyData variant, so visit_tag turns a
 * tag into a template argument and std::get then picks the matching column. Single rows travel as
 * PropertyValue, read by value_at and written by push_value. merge_part_properties is called once
 * per part on the same state, which carries the merged columns and the row counts from call to
 * call.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tev_geometry/common/property.hpp"
#include "tev_geometry/error.hpp"
#include "tev_helper/log.hpp"

namespace tev_geometry {

using tev_helper::invariant;
namespace log = tev_helper::log;

namespace {
constexpr std::string_view kTarget = "tev_geometry::buffered_geometry::property";

// Calls f with the run-time tag as a template argument. The return type is deduced from all the
// cases together, so f must return the same type for each tag. A tag value that matches no
// enumerator leaves the switch and ends in the throw.
template <typename F>
decltype(auto) visit_tag(PropertyType t, F&& f) {
    switch (t) {
    case PropertyType::Integer: return f.template operator()<PropertyType::Integer>();
    case PropertyType::Float64: return f.template operator()<PropertyType::Float64>();
    case PropertyType::Float32: return f.template operator()<PropertyType::Float32>();
    case PropertyType::Bool: return f.template operator()<PropertyType::Bool>();
    case PropertyType::String: return f.template operator()<PropertyType::String>();
    case PropertyType::VecInt: return f.template operator()<PropertyType::VecInt>();
    case PropertyType::VecFloat64: return f.template operator()<PropertyType::VecFloat64>();
    case PropertyType::VecFloat32: return f.template operator()<PropertyType::VecFloat32>();
    case PropertyType::VecBool: return f.template operator()<PropertyType::VecBool>();
    case PropertyType::Timestamp: return f.template operator()<PropertyType::Timestamp>();
    }
    throw tev_helper::InvariantError("property type tag inside its range");
}

// Shared failure path of the row copy and the column append. The copy passes source then
// destination, the append receiver then other.
std::unexpected<tev_helper::Error> mismatch(PropertyType merged, PropertyType container) {
    TEV_WARN(kTarget, "Mismatched property types", log::field("merged_container", display(merged)),
             log::field("container", display(container)));
    return geometry_fail(geometry_error::PropertyTypeMismatch{});
}

// Two missing rows are equal, and a missing row differs from a present one even if that holds 0 or
// an empty text. Floats follow ==, so a NaN row is not equal to itself, while 0.0 and -0.0 are
// equal.
template <typename V>
bool row_equal(const std::optional<V>& a, const std::optional<V>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if constexpr (std::is_floating_point_v<V>) {
        return *a == *b;
    } else {
        return *a == *b;  // vectors of floats compare element-wise with ==
    }
}
} // namespace

std::string_view display(PropertyType t) {
    switch (t) {
    case PropertyType::Integer: return "Integer";
    case PropertyType::Float64: return "Float (64-bit)";
    case PropertyType::Float32: return "Float (32-bit)";
    case PropertyType::Bool: return "Boolean";
    case PropertyType::String: return "String";
    case PropertyType::VecInt: return "List of Integer";
    case PropertyType::VecFloat64: return "List of Float (64-bit)";
    case PropertyType::VecFloat32: return "List of Float (32-bit)";
    case PropertyType::VecBool: return "List of Boolean";
    case PropertyType::Timestamp: return "Timestamp";
    }
    return "Unknown";
}

template <typename V>
std::string CachedPropertyContainer<V>::debug() const {
    return fmt::format("CachedPropertyContainer<{}>", get().element_name());
}

// The tag's numeric value is used as the variant index, so the order of the enumerators and the
// order of the variant's alternatives have to change together.
PropertyData new_property_data(PropertyType t) {
    return visit_tag(t, []<PropertyType T>() {
        using V = ElementOf<T>;
        return PropertyData(std::in_place_index<static_cast<std::size_t>(T)>, CachedPropertyContainer<V>(new_column<V>()));
    });
}

const ColumnBase& column_of(const PropertyData& d) {
    return std::visit([](const auto& h) -> const ColumnBase& { return h.get(); }, d);
}
ColumnBase& column_mut(PropertyData& d) {
    return std::visit([](auto& h) -> ColumnBase& { return h.make_mut(); }, d);
}

// kNames is indexed by the variant index and has to keep the order of the alternatives; a new type
// needs its name at the same position.
std::string debug_form(const PropertyData& d) {
    static constexpr const char* kNames[] = {"Integer", "Float64", "Float32", "Bool", "String",
                                             "VecInt", "VecFloat64", "VecFloat32", "VecBool", "Timestamp"};
    return std::visit([&](const auto& h) { return fmt::format("{}({})", kNames[d.index()], h.debug()); }, d);
}

PropertyValue PropertyValue::missing(PropertyType t) {
    return visit_tag(t, []<PropertyType T>() { return PropertyValue::of<T>(std::nullopt); });
}

// Tells a present row from a missing one; the type is known in both cases, because a missing value
// still occupies the variant alternative of its type.
bool PropertyValue::has_value() const {
    return std::visit([](const auto& o) { return o.has_value(); }, value);
}

RawProperty RawProperty::new_empty(PropertyType t, std::string_view name) {
    return RawProperty{std::string(name), new_property_data(t)};
}

// The type test comes first, so both std::get calls below name the alternative that is really held
// and cannot throw. A mismatch returns an error and leaves the column as it was.
tev_helper::Result<std::uint64_t> RawProperty::push_value(PropertyValue v) {
    if (v.type() != type()) return tev_helper::fail("Property type mismatch");
    return visit_tag(type(), [&]<PropertyType T>() -> std::uint64_t {
        constexpr auto k = static_cast<std::size_t>(T);
        return std::get<k>(data).push(std::move(std::get<k>(v.value)));
    });
}

void RawProperty::reserve(std::size_t additional) { column_mut(data).reserve(additional); }
void RawProperty::shrink_to_fit() { column_mut(data).shrink_to_fit(); }

std::string RawProperty::debug() const {
    return fmt::format("RawProperty {{ name: \"{}\", data: {} }}", name, debug_form(data));
}

std::string Property::debug() const {
    return fmt::format("{}({})", alignment == MeshPropertyAlignment::Vertex ? "Vertex" : "Primitive", raw.debug());
}

// Keeps names, types, alignments and order, but no rows.
PropertyList empty_like(const PropertyList& list) {
    PropertyList out;
    out.reserve(list.size());
    for (const auto& p : list) out.push_back(Property{RawProperty::new_empty(p.type(), p.name()), p.alignment});
    return out;
}

// As empty_like, except that primitive properties come out as vertex properties too.
PropertyList empty_like_as_vertex(const PropertyList& list) {
    PropertyList out;
    out.reserve(list.size());
    for (const auto& p : list) out.push_back(Property::vertex(RawProperty::new_empty(p.type(), p.name())));
    return out;
}

// Builds a new column and leaves the source alone. Indices may repeat and come in any order: {2,
// 0, 2} gives rows 2, 0 and 2 of the source. An index at or past the length breaks the invariant.
PropertyData select_by_indices(const PropertyData& source, std::span<const std::uint64_t> indices) {
    return visit_tag(type_of(source), [&]<PropertyType T>() -> PropertyData {
        using V = ElementOf<T>;
        const auto& src = std::get<static_cast<std::size_t>(T)>(source).get();
        auto col = new_column<V>();
        col->reserve(indices.size());
        for (auto i : indices) {
            invariant(i < src.len(), "selected row inside the column");
            col->push(src.get_owned(i));
        }
        return PropertyData(std::in_place_index<static_cast<std::size_t>(T)>, CachedPropertyContainer<V>(std::move(col)));
    });
}

// The new column is complete before it replaces the old one, so a throw on the way leaves p
// unchanged.
void select_by_indices(Property& p, std::span<const std::uint64_t> indices) {
    p.raw.data = select_by_indices(p.raw.data, indices);
}

PropertyValue value_at(const PropertyData& d, std::size_t i) {
    return visit_tag(type_of(d), [&]<PropertyType T>() {
        return PropertyValue::of<T>(std::get<static_cast<std::size_t>(T)>(d).get().get_owned(i));
    });
}

PropertyValue value_at(const Property& p, std::size_t i) { return value_at(p.raw.data, i); }

// An empty result means that there is no row i; a row that exists but is missing comes back as a
// PropertyValue without a value.
std::optional<PropertyValue> value_at_checked(const PropertyData& d, std::size_t i) {
    if (i >= column_of(d).len()) return std::nullopt;
    return value_at(d, i);
}

bool values_equal(const std::optional<PropertyValue>& a, const std::optional<PropertyValue>& b) {
    if (!a && !b) return true;
    if (!a || !b) return false;
    // With equal indices both sides hold the same alternative, which is what lets the visitor
    // below fetch b's side by the type of a's.
    if (a->value.index() != b->value.index()) return false;
    return std::visit(
        [&](const auto& x) {
            using O = std::decay_t<decltype(x)>;
            return row_equal(x, std::get<O>(b->value));
        },
        a->value);
}

// Rows past the end count as absent: two of them are equal, but an absent row differs from an
// existing row whose value is missing.
bool values_equal(const PropertyData& d, std::size_t a, std::size_t b) {
    return values_equal(value_at_checked(d, a), value_at_checked(d, b));
}

tev_helper::Result<void> copy_value_to_other(const Property& source, std::size_t index, Property& destination) {
    auto span = TEV_INFO_SPAN(kTarget, "copy_value_to_other");
    auto in_span = span.enter();
    return copy_value_unspanned(source, index, destination);
}

// Does the copy without opening a log span; copy_value_to_other is the same work inside one. The
// types are compared here first, so a failing push_value would be a broken invariant and not an
// input error.
tev_helper::Result<void> copy_value_unspanned(const Property& source, std::size_t index, Property& destination) {
    if (source.type() != destination.type()) return mismatch(source.type(), destination.type());
    PropertyValue v = value_at(source, index);
    auto r = destination.raw.push_value(std::move(v));
    invariant(r.has_value(), "types were compared before the copy");
    return {};
}

// Moves the rows rather than copying them: other keeps its type and name but ends up without rows.
// On a type mismatch neither column is touched.
tev_helper::Result<void> append_from(Property& receiver, Property& other) {
    if (receiver.type() != other.type()) return mismatch(receiver.type(), other.type());
    ColumnBase& into = column_mut(receiver.raw.data);
    ColumnBase& from = column_mut(other.raw.data);
    into.append(from);
    return {};
}

// keep holds one flag per row, and a list of another length is refused before anything changes.
// The flags become ascending row numbers, so {true, false, true} selects rows 0 and 2 and the
// order of the kept rows is preserved.
tev_helper::Result<void> filter(Property& p, const std::vector<bool>& keep) {
    auto span = TEV_INFO_SPAN(kTarget, "filter");
    auto in_span = span.enter();
    if (keep.size() != p.len()) return tev_helper::fail("Property length and filter list mismatch");
    std::vector<std::uint64_t> kept;
    for (std::size_t i = 0; i < keep.size(); ++i) {
        if (keep[i]) kept.push_back(i);
    }
    select_by_indices(p, kept);
    return {};
}

void push_missing(Property& p) {
    auto r = p.raw.push_value(PropertyValue::missing(p.type()));
    invariant(r.has_value(), "a missing value of the column's own type");
}

namespace {

// Makes one missing value and pushes copies of it, after a single reserve for the whole run.
void push_missing_rows(Property& p, std::uint64_t n) {
    if (n == 0) return;
    const PropertyValue missing = PropertyValue::missing(p.type());
    p.raw.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        auto r = p.raw.push_value(missing);
        invariant(r.has_value(), "a missing value of the column's own type");
    }
}

// Keeps each name once, in the order in which it first needed filling, however many parts lack it.
void note_filled(MergePropertiesState& state, const std::string& name) {
    if (std::find(state.filled.begin(), state.filled.end(), name) == state.filled.end()) state.filled.push_back(name);
}

} // namespace

// Adds one part's rows below those merged so far. Say the state has columns a and b with 3 vertex
// rows, and the part has b and c with 2: a gets 2 missing rows, b is appended, c starts with 3
// missing rows followed by its own 2, and vertex_rows becomes 5. The names a and c are noted as
// filled.
tev_helper::Result<void> merge_part_properties(MergePropertiesState& state, PropertyList part,
                                               std::uint64_t vertex_rows, std::uint64_t primitive_rows) {
    // The walk below needs both lists in name order. The first part is sorted here as well, and
    // the walk emits names in ascending order, so state.merged stays sorted for the next call.
    std::stable_sort(part.begin(), part.end(), [](const Property& a, const Property& b) { return a.name() < b.name(); });
    const auto rows_of = [](MeshPropertyAlignment a, std::uint64_t vertex, std::uint64_t primitive) {
        return a == MeshPropertyAlignment::Primitive ? primitive : vertex;
    };
    // The first part has nothing to be paired with: its columns are taken over whole and its row
    // counts become the starting counts.
    if (state.first) {
        state.merged = std::move(part);
        state.first = false;
        state.vertex_rows = vertex_rows;
        state.primitive_rows = primitive_rows;
        return {};
    }
    // Both lists are sorted by name: one walk pairs the columns of a name
    // and finds those only one side has.
    PropertyList out;
    out.reserve(std::max(state.merged.size(), part.size()));
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < state.merged.size() || j < part.size()) {
        // If neither flag is set, both lists have a column at hand and the names are equal. The
        // end tests come before the name comparisons so that neither list is read past its end.
        const bool take_merged = j == part.size() || (i < state.merged.size() && state.merged[i].name() < part[j].name());
        const bool take_part = i == state.merged.size() || (j < part.size() && part[j].name() < state.merged[i].name());
        if (take_merged) {
            Property& m = state.merged[i++];
            note_filled(state, m.name());
            push_missing_rows(m, rows_of(m.alignment, vertex_rows, primitive_rows));
            out.push_back(std::move(m));
        } else if (take_part) {
            Property& p = part[j++];
            note_filled(state, p.name());
            // The rows of the earlier parts come first, so the missing rows go into a fresh column
            // and the part's rows are appended behind them.
            Property fresh{RawProperty::new_empty(p.type(), p.name()), p.alignment};
            push_missing_rows(fresh, rows_of(p.alignment, state.vertex_rows, state.primitive_rows));
            if (auto r = append_from(fresh, p); !r) return r;
            out.push_back(std::move(fresh));
        } else {
            Property& m = state.merged[i++];
            Property& p = part[j++];
            // Types have to agree for a shared name. On an error the call returns midway, with
            // some columns already moved out of state.merged, so the state cannot be used for
            // further merging.
            if (auto r = append_from(m, p); !r) return r;
            out.push_back(std::move(m));
        }
    }
    state.merged = std::move(out);
    // The counts grow only after the walk, because the fill of a new column needs the number of
    // rows before this part.
    state.vertex_rows += vertex_rows;
    state.primitive_rows += primitive_rows;
    return {};
}

// debug() is defined in this source file and not in the header, so the class is instantiated here
// for each element type a property can have.
template class CachedPropertyContainer<std::int64_t>;
template class CachedPropertyContainer<double>;
template class CachedPropertyContainer<float>;
template class CachedPropertyContainer<bool>;
template class CachedPropertyContainer<std::string>;
template class CachedPropertyContainer<std::vector<std::int64_t>>;
template class CachedPropertyContainer<std::vector<double>>;
template class CachedPropertyContainer<std::vector<float>>;
template class CachedPropertyContainer<std::vector<bool>>;
template class CachedPropertyContainer<Timestamp>;

} // namespace tev_geometry
