// The colour map commands: every map of a server with its content, a new
// map, and an existing map overwritten field by field.
//
// Entries keep the order in which they come, from the server or from the
// front end: repeated values, repeated orders and bounds that do not
// increase are passed on as they are, never merged or sorted.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "catalogue_commands.hpp"
#include "catalogue_support.hpp"
#include "dak/get_connection.hpp"
#include "dak/records/arguments.hpp"
#include "dak/records/colormap.hpp"
#include "tev3_api/stable_api/colormaps.hpp"
#include "tev_helper/log.hpp"

namespace dak {

namespace {

namespace sa = tev3_api::stable_api;
namespace cmt = tev3_api::colormaps_api::types;

ColorRgb color_from(const cmt::ColorNoAlpha& c) { return ColorRgb{c.r, c.g, c.b}; }

::ColorNoAlpha message_color(const ColorRgb& c) {
    ::ColorNoAlpha out;
    out.set_r(c.r);
    out.set_g(c.g);
    out.set_b(c.b);
    return out;
}

::ColorNoAlpha message_color(const cmt::ColorNoAlpha& c) { return message_color(color_from(c)); }

// The content the wrappers send: intervals as segments, quanta as quanta,
// in the given order.
sa::ColormapContent content_from(ColormapRequestValues values) {
    if (auto* intervals = std::get_if<std::vector<ColormapRequestInterval>>(&values.entries)) {
        std::vector<sa::ContinuousColormapEntry> out;
        out.reserve(intervals->size());
        for (auto& i : *intervals) {
            out.push_back(sa::ContinuousColormapEntry{std::move(i.label), i.upper_bound, message_color(i.color)});
        }
        return out;
    }
    auto& quanta = std::get<std::vector<ColormapRequestQuantum>>(values.entries);
    std::vector<sa::DiscreteColormapEntry> out;
    out.reserve(quanta.size());
    for (auto& q : quanta) {
        out.push_back(sa::DiscreteColormapEntry{std::move(q.label), std::move(q.value), q.order, message_color(q.color)});
    }
    return out;
}

// The page lists continuous maps without interval labels, so the intervals
// an edit sends carry none. An interval without a label keeps the label of
// the stored interval with the same upper bound; with repeated bounds the
// stored intervals are taken in their order. An edit would otherwise erase
// every label of the destination's map.
void keep_stored_labels(std::vector<ColormapRequestInterval>& intervals, const cmt::ColormapIntervals& stored) {
    std::unordered_map<double, std::vector<const std::string*>> by_bound;
    by_bound.reserve(stored.size());
    for (const auto& i : stored) {
        by_bound[i.to_value].push_back(&i.label);
    }
    std::unordered_map<double, std::size_t> taken;
    for (auto& interval : intervals) {
        auto found = by_bound.find(interval.upper_bound);
        if (found == by_bound.end()) continue;
        std::size_t& next = taken[interval.upper_bound];
        if (next >= found->second.size()) continue;
        const std::string& label = *found->second[next++];
        if (interval.label.empty()) interval.label = label;
    }
}

} // namespace

namespace list_colormaps {

namespace {

constexpr std::string_view kTarget = "dak::list_colormaps";

// The listing record of one map, or the reason why the map cannot be
// listed.
tev_helper::Result<ColormapJson> entry_from_colormap(cmt::ColormapWithValues map) {
    auto& d = map.description;
    if (d.map_type == cmt::ColormapKind::Unknown) {
        return tev_helper::fail("the server's map type is not one the client knows");
    }
    if (!d.matcher) {
        return tev_helper::fail("no regular-expression matcher");
    }
    ColormapJson out;
    out.id = d.id;
    out.type = d.map_type == cmt::ColormapKind::Discrete ? ColormapType::Discrete : ColormapType::Continuous;
    out.label = std::move(d.name);
    out.nodata_color = color_from(d.nodata_color);
    out.nodata_transparent_for_grids = d.nodata_is_transparent;
    out.regex = std::move(*d.matcher);
    out.access_level_id = tev3_api::web_api::web_user::to_i32(d.web_access_level);
    if (auto* quanta = std::get_if<cmt::ColormapQuanta>(&map.values)) {
        std::vector<DiscreteColormapValue> values;
        values.reserve(quanta->size());
        for (auto& q : *quanta) {
            values.push_back(DiscreteColormapValue{std::move(q.label), std::move(q.value), color_from(q.color), q.ordering});
        }
        out.values.entries = std::move(values);
    } else {
        auto& intervals = std::get<cmt::ColormapIntervals>(map.values);
        std::vector<ContinuousColormapValue> values;
        values.reserve(intervals.size());
        for (const auto& i : intervals) {
            values.push_back(ContinuousColormapValue{i.to_value, color_from(i.color)});
        }
        out.values.entries = std::move(values);
    }
    return out;
}

} // namespace

// Every map in the order of the server's listing, one it cannot show as its
// label and the reason, or the first failure (never a part of the list).
asio::awaitable<tev_helper::Result<std::vector<ColormapListEntry>>> list_colormaps(Login login) {
    auto api = co_await get_connection::get_connection(std::move(login));
    if (!api) {
        co_return std::unexpected(std::move(api.error()));
    }
    auto listed = co_await sa::list_colormaps(*api);
    if (!listed) {
        co_return std::unexpected(commands::remote_error(listed.error()));
    }
    std::vector<ColormapListEntry> out;
    out.reserve(listed->size());
    for (const auto& description : *listed) {
        auto map = co_await sa::get_colormap(*api, description.id);
        if (!map) {
            co_return std::unexpected(commands::remote_error(map.error()));
        }
        std::string name = map->description.name;
        auto entry = entry_from_colormap(std::move(*map));
        if (!entry) {
            // Not an error of the command, but the user must be able to find
            // out why a map of the server is missing from the comparison.
            TEV_WARN(kTarget, "Colour map left out of the listing", tev_helper::log::field("id", description.id),
                     tev_helper::log::field("name", name), tev_helper::log::field("reason", entry.error().message()));
            out.emplace_back(LeftOutLabelledJson{description.id, std::move(name), entry.error().message()});
            continue;
        }
        out.emplace_back(std::move(*entry));
    }
    co_return out;
}

} // namespace list_colormaps

namespace add_colormap {

// The id the server gave the new map. The kind follows from the form of the
// values alone.
asio::awaitable<tev_helper::Result<std::int64_t>> add_colormap(Login login, AddColormapPayload payload) {
    auto api = co_await get_connection::get_connection(std::move(login));
    if (!api) {
        co_return std::unexpected(std::move(api.error()));
    }
    auto level = commands::access_level_from_id(payload.access_level_id);
    if (!level) {
        co_return std::unexpected(std::move(level.error()));
    }
    sa::ColormapSettings settings;
    settings.name = std::move(payload.label);
    settings.matcher = std::move(payload.regex);
    settings.content = content_from(to_request_values(std::move(payload.values)));
    settings.nodata_color = message_color(payload.nodata_color);
    settings.nodata_is_transparent = payload.nodata_transparent_for_grids;
    settings.web_access_level = *level;
    auto created = co_await sa::insert_colormap(*api, std::move(settings));
    if (!created) {
        co_return std::unexpected(commands::write_error(created.error()));
    }
    co_return created->id;
}

} // namespace add_colormap

namespace edit_colormap {

// Reads the map and writes it back with the payload's fields in place of
// its own; entries not given are the stored ones without their ids.
asio::awaitable<tev_helper::Result<void>> edit_colormap(Login login, EditColormapPayload payload) {
    auto api = co_await get_connection::get_connection(std::move(login));
    if (!api) {
        co_return std::unexpected(std::move(api.error()));
    }
    auto stored = co_await sa::get_colormap(*api, payload.id);
    if (!stored) {
        co_return std::unexpected(commands::remote_error(stored.error()));
    }
    auto& d = stored->description;
    sa::ColormapSettings settings;
    settings.name = payload.new_label ? std::move(*payload.new_label) : std::move(d.name);
    settings.nodata_color =
        payload.new_nodata_color ? message_color(*payload.new_nodata_color) : message_color(d.nodata_color);
    auto matcher = commands::edited_regex(
        std::move(payload.new_regex), std::move(d.matcher),
        "The server supports an unknown way to match colormaps that is not supported by the client");
    if (!matcher) {
        co_return std::unexpected(std::move(matcher.error()));
    }
    settings.matcher = std::move(*matcher);
    auto level = commands::edited_access_level(payload.new_access_level_id, d.web_access_level);
    if (!level) {
        co_return std::unexpected(std::move(level.error()));
    }
    settings.web_access_level = *level;
    settings.nodata_is_transparent = payload.new_nodata_transparent_for_grids
                                         ? *payload.new_nodata_transparent_for_grids
                                         : d.nodata_is_transparent;
    if (payload.new_values) {
        ColormapRequestValues values = to_request_values(std::move(*payload.new_values));
        auto* intervals = std::get_if<std::vector<ColormapRequestInterval>>(&values.entries);
        const auto* stored_intervals = std::get_if<cmt::ColormapIntervals>(&stored->values);
        if (intervals != nullptr && stored_intervals != nullptr) {
            keep_stored_labels(*intervals, *stored_intervals);
        }
        settings.content = content_from(std::move(values));
    } else {
        settings.content = content_from(build_update(std::move(*stored)));
    }
    auto updated = co_await sa::update_colormap(*api, payload.id, std::move(settings));
    if (!updated) {
        co_return std::unexpected(commands::write_error(updated.error()));
    }
    co_return tev_helper::Result<void>{};
}

} // namespace edit_colormap

namespace commands {

void register_colormap_commands(app::CommandRegistry& registry) {
    add_login_command<&list_colormaps::list_colormaps>(registry, "list_colormaps");
    add_login_payload_command<AddColormapPayload, &add_colormap::add_colormap>(registry, "add_colormap");
    add_login_payload_command<EditColormapPayload, &edit_colormap::edit_colormap>(registry, "edit_colormap");
}

} // namespace commands

} // namespace dak
