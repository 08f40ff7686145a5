// The dynamic colour scale commands (the front end's themes): every scale of
// a server with its content, a new scale, and an existing scale overwritten
// field by field.
//
// Entries keep the order in which they come, from the server or from the
// front end: repeated values, repeated orders and bounds that do not
// increase are passed on as they are, never merged or sorted.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "catalogue_commands.hpp"
#include "catalogue_support.hpp"
#include "colormap.pb.h"
#include "dak/get_connection.hpp"
#include "dak/records/arguments.hpp"
#include "dak/records/colorscale.hpp"
#include "tev3_api/stable_api/colormaps.hpp"
#include "tev_helper/log.hpp"
#include "tev_network/methods.hpp"

namespace dak {

namespace {

namespace sa = tev3_api::stable_api;
namespace dcs = tev3_api::dynamic_color_scales;
namespace web = tev3_api::web_api::web_user;
using tev3_api::common::ApiError;
using tev3_api::common::ApiResult;

// A scale as the create and update requests carry it: never with constraint
// information, so the kind is 0 (intervals) or 1 (quanta).
struct NewColorScale {
    std::string label;
    std::string regex;
    ColorRgba nodata_color;
    bool nodata_dominates = false;
    std::string nodata_label;
    web::WebAccessLevel access_level = web::WebAccessLevel::Public;
    DynamicColorScaleValues values;
};

::Color message_color(const ColorRgba& c) {
    ::Color out;
    out.set_a(c.a);
    out.set_r(c.r);
    out.set_g(c.g);
    out.set_b(c.b);
    return out;
}

ColorRgba color_from(const dcs::Color& c) { return ColorRgba{c.r, c.g, c.b, c.a}; }

// Fills the fields the create and update requests share; every entry goes
// out with id 0 so that the server gives it a new one.
template <typename Request>
void fill_request(Request& request, NewColorScale scale) {
    request.set_label(std::move(scale.label));
    *request.mutable_ndv_color() = message_color(scale.nodata_color);
    request.set_scale_type(scale.values.type() == DynamicColorScaleType::Continuous ? 0 : 1);
    request.set_matcher(std::move(scale.regex));
    request.set_ndv_color_dominates(scale.nodata_dominates);
    request.set_ndv_label(std::move(scale.nodata_label));
    request.set_access_level(static_cast<::WebAccessLevelProto>(web::to_i32(scale.access_level)));
    if (auto* intervals = std::get_if<std::vector<NewDynamicColorValueInterval>>(&scale.values.entries)) {
        for (auto& i : *intervals) {
            auto* out = request.add_interval_dcv();
            out->set_id(0);
            out->set_label(std::move(i.label));
            *out->mutable_color() = message_color(i.color);
            out->set_to_value(i.to_value);
        }
    } else {
        for (auto& q : std::get<std::vector<NewDynamicColorValueQuantum>>(scale.values.entries)) {
            auto* out = request.add_quantum_dcv();
            out->set_id(0);
            out->set_label(std::move(q.label));
            *out->mutable_color() = message_color(q.color);
            out->set_value(std::move(q.value));
            out->set_order(q.order);
        }
    }
}

const tev_network::methods::Method& colorscale_method(std::string_view path) {
    const auto* m = tev_network::methods::find(path);
    if (m == nullptr) {
        throw std::logic_error("no remote method " + std::string(path));
    }
    return *m;
}

ApiResult<dcs::ColorScaleDescription> description_from(ApiResult<::DynamicColorScale> reply) {
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    auto description = dcs::colorscale_from_proto(std::move(*reply));
    if (!description) {
        return std::unexpected(ApiError(std::move(description.error())));
    }
    return std::move(*description);
}

// CreateColorscale and UpdateColorscale, one call each on the stable
// client, answered with the scale as the server stored it.
asio::awaitable<ApiResult<dcs::ColorScaleDescription>> create_colorscale(sa::TevStableApi& api, NewColorScale scale) {
    ::CreateColorscaleRequest request;
    fill_request(request, std::move(scale));
    const auto& m = colorscale_method("/TevStableDynamicColorScalesApi/CreateColorscale");
    co_return description_from(co_await api.unary<::DynamicColorScale>(m, request));
}

asio::awaitable<ApiResult<dcs::ColorScaleDescription>> update_colorscale(sa::TevStableApi& api, std::int64_t id,
                                                                        NewColorScale scale) {
    ::UpdateColorscaleRequest request;
    request.set_id(id);
    fill_request(request, std::move(scale));
    const auto& m = colorscale_method("/TevStableDynamicColorScalesApi/UpdateColorscale");
    co_return description_from(co_await api.unary<::DynamicColorScale>(m, request));
}

} // namespace

namespace list_dynamic_colorscales {

namespace {

constexpr std::string_view kTarget = "dak::list_dynamic_colorscales";

// Why a stored scale cannot be listed, or nothing when it can.
std::optional<std::string_view> unlisted_reason(const sa::StoredColorScale& s) {
    switch (s.scale_type) {
    case dcs::ColorScaleKind::Unknown: return "the server's scale type is not one the client knows";
    case dcs::ColorScaleKind::Continuous:
        if (!s.intervals) return "a continuous scale without intervals";
        if (s.quanta) return "a continuous scale that also has quanta";
        break;
    case dcs::ColorScaleKind::Discrete:
        if (!s.quanta) return "a discrete scale without quanta";
        if (s.intervals) return "a discrete scale that also has intervals";
        break;
    }
    if (!s.regex) return "no regular-expression matcher";
    return std::nullopt;
}

} // namespace

// The listing record of a stored scale, or, for one the listing cannot
// show, its label and the reason in its place, with a warning that names it.
ColorScaleListEntry entry_from_colorscale(sa::StoredColorScale scale) {
    if (auto reason = unlisted_reason(scale)) {
        TEV_WARN(kTarget, "Colour scale left out of the listing", tev_helper::log::field("id", scale.id),
                 tev_helper::log::field("label", scale.label), tev_helper::log::field("reason", *reason));
        return LeftOutLabelledJson{scale.id, std::move(scale.label), std::string(*reason)};
    }
    const std::int64_t id = scale.id;
    std::string label = scale.label;
    if (auto json = dynamic_colorscale::scale_json_from_stored(std::move(scale))) {
        return std::move(*json);
    }
    // The checks above are the conversion's own: this is not reached.
    return LeftOutLabelledJson{id, std::move(label), "entries that do not fit its type"};
}

// Every scale in the order of the server's listing, or the first failure
// (never a part of the list).
asio::awaitable<tev_helper::Result<std::vector<ColorScaleListEntry>>> list_dynamic_colorscales(Login login) {
    auto api = co_await get_connection::get_connection(std::move(login));
    if (!api) {
        co_return std::unexpected(std::move(api.error()));
    }
    auto listed = co_await sa::list_colorscales(*api);
    if (!listed) {
        co_return std::unexpected(commands::remote_error(listed.error()));
    }
    std::vector<ColorScaleListEntry> out;
    out.reserve(listed->size());
    for (const auto& description : *listed) {
        auto scale = co_await dcs::get_colorscale(*api, description.id);
        if (!scale) {
            co_return std::unexpected(commands::remote_error(scale.error()));
        }
        out.push_back(entry_from_colorscale(std::move(*scale)));
    }
    co_return out;
}

} // namespace list_dynamic_colorscales

namespace add_dynamic_colorscale {

// The id the server gave the new scale. The access level and the pairing of
// type and values are checked before anything is sent.
asio::awaitable<tev_helper::Result<std::int64_t>> add_dynamic_colorscale(Login login,
                                                                        AddDynamicColorScalePayload payload) {
    auto api = co_await get_connection::get_connection(std::move(login));
    if (!api) {
        co_return std::unexpected(std::move(api.error()));
    }
    auto level = commands::access_level_from_id(payload.access_level_id);
    if (!level) {
        co_return std::unexpected(std::move(level.error()));
    }
    auto values = dynamic_colorscale::values_from_payload(payload.type, std::move(payload.values));
    if (!values) {
        co_return std::unexpected(std::move(values.error()));
    }
    NewColorScale scale{std::move(payload.label),      std::move(payload.regex), payload.nodata_color,
                        payload.nodata_dominates,      std::move(payload.nodata_label), *level,
                        std::move(*values)};
    auto created = co_await create_colorscale(*api, std::move(scale));
    if (!created) {
        co_return std::unexpected(commands::write_error(created.error()));
    }
    co_return created->id;
}

} // namespace add_dynamic_colorscale

namespace edit_dynamic_colorscale {

// Reads the scale and writes it back with the payload's fields in place of
// its own. The payload's `type` decides the kind; without new values the
// stored ones must fit it.
asio::awaitable<tev_helper::Result<void>> edit_dynamic_colorscale(Login login, EditDynamicColorScalePayload payload) {
    auto api = co_await get_connection::get_connection(std::move(login));
    if (!api) {
        co_return std::unexpected(std::move(api.error()));
    }
    auto stored = co_await dcs::get_colorscale(*api, payload.id);
    if (!stored) {
        co_return std::unexpected(commands::remote_error(stored.error()));
    }
    NewColorScale scale;
    scale.label = payload.new_label ? std::move(*payload.new_label) : std::move(stored->label);
    scale.nodata_color = payload.new_nodata_color ? *payload.new_nodata_color : color_from(stored->ndv_color);
    auto matcher =
        commands::edited_regex(std::move(payload.new_regex), std::move(stored->regex), "Unknown colorscale matcher type");
    if (!matcher) {
        co_return std::unexpected(std::move(matcher.error()));
    }
    scale.regex = std::move(*matcher);
    scale.nodata_dominates = payload.new_nodata_dominates ? *payload.new_nodata_dominates : stored->ndv_color_dominates;
    scale.nodata_label = payload.new_nodata_label ? std::move(*payload.new_nodata_label) : std::move(stored->ndv_label);
    auto level = commands::edited_access_level(payload.new_access_level_id, stored->access_level);
    if (!level) {
        co_return std::unexpected(std::move(level.error()));
    }
    scale.access_level = *level;
    auto values = payload.new_values
                      ? dynamic_colorscale::values_from_payload(payload.type, std::move(*payload.new_values))
                      : dynamic_colorscale::values_from_stored(payload.type, std::move(stored->intervals),
                                                               std::move(stored->quanta));
    if (!values) {
        co_return std::unexpected(std::move(values.error()));
    }
    scale.values = std::move(*values);
    auto updated = co_await update_colorscale(*api, payload.id, std::move(scale));
    if (!updated) {
        co_return std::unexpected(commands::write_error(updated.error()));
    }
    co_return tev_helper::Result<void>{};
}

} // namespace edit_dynamic_colorscale

namespace commands {

void register_colorscale_commands(app::CommandRegistry& registry) {
    add_login_command<&list_dynamic_colorscales::list_dynamic_colorscales>(registry, "list_dynamic_colorscales");
    add_login_payload_command<AddDynamicColorScalePayload, &add_dynamic_colorscale::add_dynamic_colorscale>(
        registry, "add_dynamic_colorscale");
    add_login_payload_command<EditDynamicColorScalePayload, &edit_dynamic_colorscale::edit_dynamic_colorscale>(
        registry, "edit_dynamic_colorscale");
}

} // namespace commands

} // namespace dak
