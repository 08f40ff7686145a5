#include "tev3_api/stable_api/colormaps.hpp"

#include "common.pb.h"
#include "frame.hpp"
#include "tev3_api/stable_api/collectors.hpp"

namespace tev3_api::stable_api {

namespace cmt = colormaps_api::types;
namespace dcs = dynamic_color_scales;
namespace web = web_api::web_user;

namespace {

// Moves the content into the request's value fields.
template <typename Request>
void fill_content(Request& request, ColormapContent content) {
    if (auto* c = std::get_if<std::vector<ContinuousColormapEntry>>(&content)) {
        for (auto& e : *c) {
            auto* s = request.add_segments();
            s->set_to_value(e.to_value);
            *s->mutable_to_color() = e.color;
            s->set_label(std::move(e.label));
        }
    } else if (auto* d = std::get_if<std::vector<DiscreteColormapEntry>>(&content)) {
        for (auto& e : *d) {
            auto* q = request.add_quanta();
            q->set_label(std::move(e.label));
            q->set_value(std::move(e.value));
            *q->mutable_color() = e.color;
            q->set_ordering(e.ordering);
        }
    } else {
        *request.mutable_constraint_infos() = std::move(std::get<ConstraintColormapContent>(content).infos);
    }
}

template <typename Request>
void fill_settings(Request& request, ColormapSettings& map) {
    request.set_name(std::move(map.name));
    *request.mutable_nodata_color() = map.nodata_color;
    if (map.matcher) {
        request.set_matcher(std::move(*map.matcher));
    }
    request.set_web_access_level(static_cast<::WebAccessLevelProto>(web::to_i32(map.web_access_level)));
    request.set_nodata_is_transparent(map.nodata_is_transparent);
    fill_content(request, std::move(map.content));
}

} // namespace

asio::awaitable<ApiResult<cmt::ColormapDescription>> insert_colormap(TevStableApi& api, ColormapSettings map) {
    detail::OpSpan span("insert_colormap");
    std::int32_t map_type = 0;
    if (std::holds_alternative<std::vector<DiscreteColormapEntry>>(map.content)) {
        map_type = 1;
    } else if (const auto* c = std::get_if<ConstraintColormapContent>(&map.content)) {
        switch (c->type) {
        case ColormapType::Continuous: map_type = 2; break;
        case ColormapType::Discrete: map_type = 3; break;
        case ColormapType::Unknown:
            co_return std::unexpected(detail::refused(tev_helper::Error("Unexpected unknown map type as input")));
        }
    }
    ::CreateColormapRequest request;
    request.set_map_type(map_type);
    fill_settings(request, map);
    const auto& m = detail::method("/TevStableColorMapApi/CreateColormap");
    auto reply = co_await api.unary<::ColormapDesc>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return detail::lift(cmt::colormap_desc_from_proto(std::move(*reply)));
}

asio::awaitable<ApiResult<cmt::ColormapDescription>> update_colormap(TevStableApi& api, std::int64_t id,
                                                                    ColormapSettings map) {
    detail::OpSpan span("update_colormap");
    ::UpdateColormapRequest request;
    request.set_id(id);
    fill_settings(request, map);
    const auto& m = detail::method("/TevStableColorMapApi/UpdateColormap");
    auto reply = co_await api.unary<::ColormapDesc>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return detail::lift(cmt::colormap_desc_from_proto(std::move(*reply)));
}

asio::awaitable<ApiResult<std::vector<cmt::ColormapDescription>>> list_colormaps(TevStableApi& api) {
    detail::OpSpan span("list_colormaps");
    ::Empty request;
    const auto& m = detail::method("/TevStableColorMapApi/ListColormaps");
    auto hold = co_await api.exclusive_use();
    auto stream = co_await api.server_streaming<::ColormapDesc>(m, request);
    if (!stream) {
        co_return std::unexpected(std::move(stream.error()));
    }
    co_return co_await collect_stream(std::move(*stream), &cmt::colormap_desc_from_proto);
}

asio::awaitable<ApiResult<cmt::ColormapWithValues>> get_colormap(TevStableApi& api, std::int64_t id) {
    detail::OpSpan span("get_colormap");
    ::GetColormapRequest request;
    request.set_id(id);
    const auto& m = detail::method("/TevStableColorMapApi/GetColormap");
    auto reply = co_await api.unary<::GetColormapResponse>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return detail::lift(cmt::colormap_values_from_proto(std::move(*reply)));
}

tev_helper::Result<StoredColorScale> stored_color_scale_from_proto(::GetColorscaleResponse message) {
    if (!message.has_dynamic_colorscale()) {
        return tev_helper::fail("Color scale is set");
    }
    StoredColorScale out;
    if (message.has_constraint_infos()) {
        auto& c = *message.mutable_constraint_infos();
        ColorScaleConstraint k;
        k.constraint_table_name = std::move(*c.mutable_constraint_table_name());
        if (!c.constraint_schema_name().empty()) {
            k.constraint_schema_name = std::move(*c.mutable_constraint_schema_name());
        }
        switch (c.color_column_case()) {
        case ::ConstraintDynamicColorScaleInfos::kRgb: {
            auto& rgb = *c.mutable_rgb();
            k.color_column = ColorScaleRgbColumns{std::move(*rgb.mutable_color_r_column()),
                                                  std::move(*rgb.mutable_color_g_column()),
                                                  std::move(*rgb.mutable_color_b_column()),
                                                  std::move(*rgb.mutable_color_a_column())};
            break;
        }
        case ::ConstraintDynamicColorScaleInfos::kHex:
            k.color_column = ColorScaleSingleColumn{std::move(*c.mutable_hex())};
            break;
        default:
            return tev_helper::fail("`color_column` is set");
        }
        k.constraint_url = c.constraint_url();
        k.value_column = std::move(*c.mutable_value_column());
        k.label_column = std::move(*c.mutable_label_column());
        k.order_column = std::move(*c.mutable_order_column());
        out.constraint = std::move(k);
    }
    if (!message.interval_dcv().empty()) {
        auto intervals = dcs::intervals_from_proto(std::move(*message.mutable_interval_dcv()));
        if (!intervals) {
            return std::unexpected(std::move(intervals.error()));
        }
        out.intervals = std::move(*intervals);
    }
    if (!message.quantum_dcv().empty()) {
        auto quanta = dcs::quanta_from_proto(std::move(*message.mutable_quantum_dcv()));
        if (!quanta) {
            return std::unexpected(std::move(quanta.error()));
        }
        out.quanta = std::move(*quanta);
    }
    auto& s = *message.mutable_dynamic_colorscale();
    if (!s.has_ndv_color()) {
        return tev_helper::fail("Ndv color is set");
    }
    out.scale_type = dcs::color_scale_kind_from_i32(s.scale_type());
    auto level = web::web_access_level_from_i32(s.access_level());
    if (!level) {
        return std::unexpected(std::move(level.error()));
    }
    out.access_level = *level;
    out.id = s.id();
    out.label = std::move(*s.mutable_label());
    out.ndv_label = std::move(*s.mutable_ndv_label());
    out.ndv_color = dcs::Color{s.ndv_color().a(), s.ndv_color().r(), s.ndv_color().g(), s.ndv_color().b()};
    out.ndv_color_dominates = s.ndv_color_dominates();
    if (s.matcher_case() == ::DynamicColorScale::kRegex) {
        out.regex = std::move(*s.mutable_regex());
    }
    return out;
}

asio::awaitable<ApiResult<StoredColorScale>> get_colorscale(TevStableApi& api, std::int64_t id) {
    ::GetColorscaleRequest request;
    request.set_id(id);
    const auto& m = detail::method("/TevStableDynamicColorScalesApi/GetColorscale");
    auto reply = co_await api.unary<::GetColorscaleResponse>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return detail::lift(stored_color_scale_from_proto(std::move(*reply)));
}

asio::awaitable<ApiResult<std::vector<dcs::ColorScaleDescription>>> list_colorscales(TevStableApi& api) {
    ::Empty request;
    const auto& m = detail::method("/TevStableDynamicColorScalesApi/ListColorscales");
    auto hold = co_await api.exclusive_use();
    auto stream = co_await api.server_streaming<::DynamicColorScale>(m, request);
    if (!stream) {
        co_return std::unexpected(std::move(stream.error()));
    }
    co_return co_await collect_stream(std::move(*stream), &dcs::colorscale_from_proto);
}

} // namespace tev3_api::stable_api
