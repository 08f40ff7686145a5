#pragma once

// Dynamic colour scale records (the front end's "themes"): the payloads of
// add_dynamic_colorscale and edit_dynamic_colorscale, the check that pairs a
// scale's type with its values, and the record list_dynamic_colorscales
// writes per scale.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <tev_helper/error.hpp>

#include "dak/records/feature_copy.hpp"
#include "dak/records/left_out.hpp"
#include "dak/records/reader.hpp"

namespace dak {

enum class DynamicColorScaleType { Continuous, Discrete };

struct NewDynamicColorValueInterval {
    std::string label;
    ColorRgba color;
    double to_value = 0;

    friend bool operator==(const NewDynamicColorValueInterval&, const NewDynamicColorValueInterval&) = default;
};

struct NewDynamicColorValueQuantum {
    std::string label;
    ColorRgba color;
    std::string value;
    std::int32_t order = 0;

    friend bool operator==(const NewDynamicColorValueQuantum&, const NewDynamicColorValueQuantum&) = default;
};

// Intervals are tried first, so an empty list is intervals.
struct NewDynamicColorScaleValues {
    std::variant<std::vector<NewDynamicColorValueInterval>, std::vector<NewDynamicColorValueQuantum>> entries;

    friend bool operator==(const NewDynamicColorScaleValues&, const NewDynamicColorScaleValues&) = default;
};

struct AddDynamicColorScalePayload {
    std::string label;
    DynamicColorScaleType type{};
    std::string regex;
    ColorRgba nodata_color;
    bool nodata_dominates = false;
    std::string nodata_label;
    std::int32_t access_level_id = 0;
    NewDynamicColorScaleValues values;

    friend bool operator==(const AddDynamicColorScalePayload&, const AddDynamicColorScalePayload&) = default;
};

// A change not given keeps the scale's current value; a change of `type`
// therefore needs `new_values`.
struct EditDynamicColorScalePayload {
    std::int64_t id = 0;
    DynamicColorScaleType type{};
    std::optional<std::string> new_label;
    std::optional<std::string> new_regex;
    std::optional<ColorRgba> new_nodata_color;
    std::optional<bool> new_nodata_dominates;
    std::optional<std::string> new_nodata_label;
    std::optional<std::int32_t> new_access_level_id;
    std::optional<NewDynamicColorScaleValues> new_values;

    friend bool operator==(const EditDynamicColorScalePayload&, const EditDynamicColorScalePayload&) = default;
};

// Accepted entries whose kind equals the scale's type; carries no ids.
struct DynamicColorScaleValues {
    std::variant<std::vector<NewDynamicColorValueInterval>, std::vector<NewDynamicColorValueQuantum>> entries;

    [[nodiscard]] DynamicColorScaleType type() const {
        return entries.index() == 0 ? DynamicColorScaleType::Continuous : DynamicColorScaleType::Discrete;
    }
    friend bool operator==(const DynamicColorScaleValues&, const DynamicColorScaleValues&) = default;
};

namespace dynamic_colorscale {

// The payload check: continuous takes intervals, discrete quanta; any other
// pairing fails with "Invalid colorscale payload. Type and values do not
// match." and the values are dropped.
tev_helper::Result<DynamicColorScaleValues> values_from_payload(DynamicColorScaleType type,
                                                                NewDynamicColorScaleValues values);

} // namespace dynamic_colorscale

struct DynamicColorIntervalJson {
    std::int64_t id = 0;
    std::string label;
    ColorRgba color;
    double to_value = 0;

    friend bool operator==(const DynamicColorIntervalJson&, const DynamicColorIntervalJson&) = default;
};

struct DynamicColorQuantumJson {
    std::int64_t id = 0;
    std::string label;
    ColorRgba color;
    std::string value;
    std::int32_t order = 0;

    friend bool operator==(const DynamicColorQuantumJson&, const DynamicColorQuantumJson&) = default;
};

// One scale in the answer of list_dynamic_colorscales; `values` holds
// intervals exactly when `type` is Continuous.
struct DynamicColorScaleJson {
    std::int64_t id = 0;
    std::string label;
    DynamicColorScaleType type{};
    std::string regex;
    ColorRgba nodata_color;
    bool nodata_dominates = false;
    std::string nodata_label;
    std::int32_t access_level_id = 0;
    std::variant<std::vector<DynamicColorIntervalJson>, std::vector<DynamicColorQuantumJson>> values;

    friend bool operator==(const DynamicColorScaleJson&, const DynamicColorScaleJson&) = default;
};

// One entry of list_dynamic_colorscales: a scale, or one it cannot show named in its place.
using ColorScaleListEntry = std::variant<DynamicColorScaleJson, LeftOutLabelledJson>;

namespace dynamic_colorscale {

// The conversions below read a colour scale as the client library's
// colour-scale read returns it: `id`, `label`, `ndv_label`, an optional
// `regex`, `ndv_color` (a, r, g, b), `ndv_color_dominates`, `scale_type`
// (an enumeration with Continuous, Discrete and Unknown), `access_level`,
// and the optional lists `intervals` (label, id, color, to_value) and
// `quanta` (label, value, id, color, order). They are templates so that the
// records do not depend on the client library.

// Re-use of a stored scale's entries when an edit brings none: continuous
// needs intervals and no quanta, discrete quanta and no intervals; anything
// else fails with "Unexpected colorscale format.". Ids are dropped.
template <typename Intervals, typename Quanta>
tev_helper::Result<DynamicColorScaleValues> values_from_stored(DynamicColorScaleType type,
                                                               std::optional<Intervals> intervals,
                                                               std::optional<Quanta> quanta) {
    DynamicColorScaleValues out;
    if (type == DynamicColorScaleType::Continuous && intervals && !quanta) {
        std::vector<NewDynamicColorValueInterval> list;
        list.reserve(intervals->size());
        for (auto& entry : *intervals) {
            list.push_back({std::move(entry.label), ColorRgba{entry.color.r, entry.color.g, entry.color.b, entry.color.a},
                            entry.to_value});
        }
        out.entries = std::move(list);
        return out;
    }
    if (type == DynamicColorScaleType::Discrete && quanta && !intervals) {
        std::vector<NewDynamicColorValueQuantum> list;
        list.reserve(quanta->size());
        for (auto& entry : *quanta) {
            list.push_back({std::move(entry.label), ColorRgba{entry.color.r, entry.color.g, entry.color.b, entry.color.a},
                            std::move(entry.value), entry.order});
        }
        out.entries = std::move(list);
        return out;
    }
    return tev_helper::fail("Unexpected colorscale format.");
}

// The listing record of a stored scale, or nothing when the scale cannot be
// listed: a type that is neither continuous nor discrete, entries that do
// not fit the type (none at all included), or no regular-expression matcher.
template <typename StoredScale>
std::optional<DynamicColorScaleJson> scale_json_from_stored(StoredScale scale) {
    using ScaleType = decltype(scale.scale_type);
    const bool continuous = scale.scale_type == ScaleType::Continuous;
    const bool discrete = scale.scale_type == ScaleType::Discrete;
    if (!continuous && !discrete) {
        return std::nullopt;
    }
    if (continuous ? (!scale.intervals || scale.quanta) : (!scale.quanta || scale.intervals)) {
        return std::nullopt;
    }
    if (!scale.regex) {
        return std::nullopt;
    }
    DynamicColorScaleJson out;
    out.id = scale.id;
    out.label = std::move(scale.label);
    out.type = continuous ? DynamicColorScaleType::Continuous : DynamicColorScaleType::Discrete;
    out.regex = std::move(*scale.regex);
    out.nodata_color = ColorRgba{scale.ndv_color.r, scale.ndv_color.g, scale.ndv_color.b, scale.ndv_color.a};
    out.nodata_dominates = scale.ndv_color_dominates;
    out.nodata_label = std::move(scale.ndv_label);
    out.access_level_id = static_cast<std::int32_t>(scale.access_level);
    if (continuous) {
        std::vector<DynamicColorIntervalJson> list;
        list.reserve(scale.intervals->size());
        for (auto& entry : *scale.intervals) {
            list.push_back({entry.id, std::move(entry.label),
                            ColorRgba{entry.color.r, entry.color.g, entry.color.b, entry.color.a}, entry.to_value});
        }
        out.values = std::move(list);
    } else {
        std::vector<DynamicColorQuantumJson> list;
        list.reserve(scale.quanta->size());
        for (auto& entry : *scale.quanta) {
            list.push_back({entry.id, std::move(entry.label),
                            ColorRgba{entry.color.r, entry.color.g, entry.color.b, entry.color.a},
                            std::move(entry.value), entry.order});
        }
        out.values = std::move(list);
    }
    return out;
}

} // namespace dynamic_colorscale

} // namespace dak

namespace dak::records {

template <>
struct EnumTraits<DynamicColorScaleType> {
    static constexpr std::array<std::string_view, 2> names{"Continuous", "Discrete"};
};

template <>
struct RecordTraits<NewDynamicColorValueInterval> {
    using P = NewDynamicColorValueInterval;
    static constexpr std::string_view name = "NewDynamicColorValueInterval";
    static constexpr auto fields = std::tuple{
        required("label", &P::label),
        required("color", &P::color),
        required("toValue", &P::to_value),
    };
};

template <>
struct RecordTraits<NewDynamicColorValueQuantum> {
    using P = NewDynamicColorValueQuantum;
    static constexpr std::string_view name = "NewDynamicColorValueQuantum";
    static constexpr auto fields = std::tuple{
        required("label", &P::label),
        required("color", &P::color),
        required("value", &P::value),
        required("order", &P::order),
    };
};

template <>
struct UntaggedTraits<NewDynamicColorScaleValues> {
    static constexpr std::string_view name = "NewDynamicColorScaleValues";
    static constexpr auto member = &NewDynamicColorScaleValues::entries;
};

template <>
struct RecordTraits<AddDynamicColorScalePayload> {
    using P = AddDynamicColorScalePayload;
    static constexpr std::string_view name = "AddDynamicColorScalePayload";
    static constexpr auto fields = std::tuple{
        required("label", &P::label),
        required("type", &P::type),
        required("regex", &P::regex),
        required("nodataColor", &P::nodata_color),
        required("nodataDominates", &P::nodata_dominates),
        required("nodataLabel", &P::nodata_label),
        required("accessLevelId", &P::access_level_id),
        required("values", &P::values),
    };
};

template <>
struct RecordTraits<EditDynamicColorScalePayload> {
    using P = EditDynamicColorScalePayload;
    static constexpr std::string_view name = "EditDynamicColorScalePayload";
    static constexpr auto fields = std::tuple{
        required("id", &P::id),
        required("type", &P::type),
        optional("newLabel", &P::new_label),
        optional("newRegex", &P::new_regex),
        optional("newNodataColor", &P::new_nodata_color),
        optional("newNodataDominates", &P::new_nodata_dominates),
        optional("newNodataLabel", &P::new_nodata_label),
        optional("newAccessLevelId", &P::new_access_level_id),
        optional("newValues", &P::new_values),
    };
};

template <>
struct RecordTraits<DynamicColorIntervalJson> {
    using P = DynamicColorIntervalJson;
    static constexpr std::string_view name = "DynamicColorIntervalJson";
    static constexpr auto fields = std::tuple{
        required("id", &P::id),
        required("label", &P::label),
        required("color", &P::color),
        required("toValue", &P::to_value),
    };
};

template <>
struct RecordTraits<DynamicColorQuantumJson> {
    using P = DynamicColorQuantumJson;
    static constexpr std::string_view name = "DynamicColorQuantumJson";
    static constexpr auto fields = std::tuple{
        required("id", &P::id),
        required("label", &P::label),
        required("color", &P::color),
        required("value", &P::value),
        required("order", &P::order),
    };
};

template <>
struct RecordTraits<DynamicColorScaleJson> {
    using P = DynamicColorScaleJson;
    static constexpr std::string_view name = "DynamicColorScaleJson";
    static constexpr auto fields = std::tuple{
        required("id", &P::id),
        required("label", &P::label),
        required("type", &P::type),
        required("regex", &P::regex),
        required("nodataColor", &P::nodata_color),
        required("nodataDominates", &P::nodata_dominates),
        required("nodataLabel", &P::nodata_label),
        required("accessLevelId", &P::access_level_id),
        required("values", &P::values),
    };
};

} // namespace dak::records
