#pragma once

// Colour map records: the payloads of add_colormap and edit_colormap, the
// value lists they carry, the record that list_colormaps writes per map, and
// the value list of a create or update request built from a payload.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "dak/records/left_out.hpp"
#include "dak/records/reader.hpp"

namespace dak {

// A colour without alpha; components are fractions of full intensity (no
// range is enforced).
struct ColorRgb {
    float r = 0;
    float g = 0;
    float b = 0;

    friend bool operator==(const ColorRgb&, const ColorRgb&) = default;
};

// One interval of a continuous map: its upper bound and colour.
struct ContinuousColormapValue {
    double to_value = 0;
    ColorRgb color;

    friend bool operator==(const ContinuousColormapValue&, const ContinuousColormapValue&) = default;
};

// One quantum of a discrete map.
struct DiscreteColormapValue {
    std::string label;
    std::string value;
    ColorRgb color;
    std::int64_t order = 0;

    friend bool operator==(const DiscreteColormapValue&, const DiscreteColormapValue&) = default;
};

// The entries of one map, without a tag: the entries tell the form. The
// continuous form is tried first, so an empty list is continuous.
struct ColormapValues {
    std::variant<std::vector<ContinuousColormapValue>, std::vector<DiscreteColormapValue>> entries;

    [[nodiscard]] bool is_continuous() const { return entries.index() == 0; }
    friend bool operator==(const ColormapValues&, const ColormapValues&) = default;
};

struct AddColormapPayload {
    std::string label;
    ColorRgb nodata_color;
    bool nodata_transparent_for_grids = false;
    std::string regex;
    // Any 32-bit number reads; the commands accept 0, 1 and 2.
    std::int32_t access_level_id = 0;
    ColormapValues values;

    friend bool operator==(const AddColormapPayload&, const AddColormapPayload&) = default;
};

// A property not given keeps the value the server reports for the map.
struct EditColormapPayload {
    std::int64_t id = 0;
    std::optional<std::string> new_label;
    std::optional<ColorRgb> new_nodata_color;
    std::optional<bool> new_nodata_transparent_for_grids;
    std::optional<std::string> new_regex;
    std::optional<std::int32_t> new_access_level_id;
    std::optional<ColormapValues> new_values;

    friend bool operator==(const EditColormapPayload&, const EditColormapPayload&) = default;
};

enum class ColormapType { Continuous, Discrete };

// One colour map in the answer of list_colormaps; `values` is continuous
// exactly when `type` is Continuous.
struct ColormapJson {
    std::int64_t id = 0;
    ColormapType type{};
    std::string label;
    ColorRgb nodata_color;
    bool nodata_transparent_for_grids = false;
    std::string regex;
    std::int32_t access_level_id = 0;
    ColormapValues values;

    friend bool operator==(const ColormapJson&, const ColormapJson&) = default;
};

// One entry of list_colormaps: a map, or one it cannot show named in its place.
using ColormapListEntry = std::variant<ColormapJson, LeftOutLabelledJson>;

// The entries of a create or update request, before they become protocol
// messages.
struct ColormapRequestInterval {
    std::string label;
    double upper_bound = 0;
    ColorRgb color;

    friend bool operator==(const ColormapRequestInterval&, const ColormapRequestInterval&) = default;
};

struct ColormapRequestQuantum {
    std::string label;
    std::string value;
    std::int64_t order = 0;
    ColorRgb color;

    friend bool operator==(const ColormapRequestQuantum&, const ColormapRequestQuantum&) = default;
};

struct ColormapRequestValues {
    std::variant<std::vector<ColormapRequestInterval>, std::vector<ColormapRequestQuantum>> entries;

    friend bool operator==(const ColormapRequestValues&, const ColormapRequestValues&) = default;
};

// Entries of a payload as a request sends them, order kept. The payload's
// intervals carry no label, so the request's intervals get an empty one.
ColormapRequestValues to_request_values(ColormapValues values);

namespace edit_colormap {

// The entries of a map as the client library's colour-map read returns it,
// for an update that brings no new entries: its `values` hold either the
// intervals (label, id, to_value, color r, g, b) or the quanta (label, value,
// id, ordering, color). Labels, bounds, values, orders and colours are kept,
// the server ids dropped, the order kept. A template so that the records do
// not depend on the client library.
template <typename StoredColormap>
ColormapRequestValues build_update(StoredColormap map) {
    ColormapRequestValues out;
    std::visit(
        [&](auto& entries) {
            using Entry = typename std::remove_cvref_t<decltype(entries)>::value_type;
            if constexpr (requires(Entry e) { e.to_value; }) {
                std::vector<ColormapRequestInterval> list;
                list.reserve(entries.size());
                for (auto& entry : entries) {
                    list.push_back({std::move(entry.label), entry.to_value,
                                    ColorRgb{entry.color.r, entry.color.g, entry.color.b}});
                }
                out.entries = std::move(list);
            } else {
                std::vector<ColormapRequestQuantum> list;
                list.reserve(entries.size());
                for (auto& entry : entries) {
                    list.push_back({std::move(entry.label), std::move(entry.value), entry.ordering,
                                    ColorRgb{entry.color.r, entry.color.g, entry.color.b}});
                }
                out.entries = std::move(list);
            }
        },
        map.values);
    return out;
}

} // namespace edit_colormap

} // namespace dak

namespace dak::records {

template <>
struct EnumTraits<ColormapType> {
    static constexpr std::array<std::string_view, 2> names{"Continuous", "Discrete"};
};

template <>
struct RecordTraits<ColorRgb> {
    static constexpr std::string_view name = "ColorRgb";
    static constexpr auto fields = std::tuple{
        required("r", &ColorRgb::r),
        required("g", &ColorRgb::g),
        required("b", &ColorRgb::b),
    };
};

template <>
struct RecordTraits<ContinuousColormapValue> {
    static constexpr std::string_view name = "ContinuousColormapValue";
    static constexpr auto fields = std::tuple{
        required("toValue", &ContinuousColormapValue::to_value),
        required("color", &ContinuousColormapValue::color),
    };
};

template <>
struct RecordTraits<DiscreteColormapValue> {
    static constexpr std::string_view name = "DiscreteColormapValue";
    static constexpr auto fields = std::tuple{
        required("label", &DiscreteColormapValue::label),
        required("value", &DiscreteColormapValue::value),
        required("color", &DiscreteColormapValue::color),
        required("order", &DiscreteColormapValue::order),
    };
};

template <>
struct UntaggedTraits<ColormapValues> {
    static constexpr std::string_view name = "ColormapValues";
    static constexpr auto member = &ColormapValues::entries;
};

template <>
struct RecordTraits<AddColormapPayload> {
    using P = AddColormapPayload;
    static constexpr std::string_view name = "AddColormapPayload";
    static constexpr auto fields = std::tuple{
        required("label", &P::label),
        required("nodataColor", &P::nodata_color),
        required("nodataTransparentForGrids", &P::nodata_transparent_for_grids),
        required("regex", &P::regex),
        required("accessLevelId", &P::access_level_id),
        required("values", &P::values),
    };
};

template <>
struct RecordTraits<EditColormapPayload> {
    using P = EditColormapPayload;
    static constexpr std::string_view name = "EditColormapPayload";
    static constexpr auto fields = std::tuple{
        required("id", &P::id),
        optional("newLabel", &P::new_label),
        optional("newNodataColor", &P::new_nodata_color),
        optional("newNodataTransparentForGrids", &P::new_nodata_transparent_for_grids),
        optional("newRegex", &P::new_regex),
        optional("newAccessLevelId", &P::new_access_level_id),
        optional("newValues", &P::new_values),
    };
};

template <>
struct RecordTraits<ColormapJson> {
    using P = ColormapJson;
    static constexpr std::string_view name = "ColormapJson";
    static constexpr auto fields = std::tuple{
        required("id", &P::id),
        required("type", &P::type),
        required("label", &P::label),
        required("nodataColor", &P::nodata_color),
        required("nodataTransparentForGrids", &P::nodata_transparent_for_grids),
        required("regex", &P::regex),
        required("accessLevelId", &P::access_level_id),
        required("values", &P::values),
    };
};

} // namespace dak::records
