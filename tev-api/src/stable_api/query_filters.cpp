/*
 * Loads a stored query filter and lists filter summaries through the stable API client. One filter
 * comes back from a unary call and is moved field by field into its record, with
 * area_limiter_from_proto checking the spatial part. Summaries arrive as a stream that is drained
 * into a vector. Call errors pass through as they came, whereas an area that cannot be converted
 * is wrapped by detail::refused.
 */
#include "tev3_api/stable_api/query_filters.hpp"

#include "common.pb.h"
#include "frame.hpp"
#include "tev3_api/stable_api/collectors.hpp"

namespace tev3_api::stable_api {

tev_helper::Result<AreaLimiterRecord> area_limiter_from_proto(::AreaLimiter message) {
    AreaLimiterRecord out;
    switch (message.selection_case()) {
    case ::AreaLimiter::kBoundingBox: {
        const auto& b = message.bounding_box();
        // An absent sub-message would read as zeros, just like a real (0, 0, 0), so presence is
        // tested for all four before any coordinate is read.
        if (!b.has_o()) return tev_helper::fail("`o` is set");
        if (!b.has_u()) return tev_helper::fail("`u` is set");
        if (!b.has_v()) return tev_helper::fail("`v` is set");
        if (!b.has_w()) return tev_helper::fail("`w` is set");
        BoundingBox box;
        box.o = Point{b.o().x(), b.o().y(), b.o().z()};
        box.u = Vec3{b.u().x(), b.u().y(), b.u().z()};
        box.v = Vec3{b.v().x(), b.v().y(), b.v().z()};
        box.w = Vec3{b.w().x(), b.w().y(), b.w().z()};
        out.selection = box;
        break;
    }
    case ::AreaLimiter::kExtensiblePolygon: {
        const auto& e = message.extensible_polygon();
        AreaPolygons polygons;
        // A limitation sent with zeros still gives the range (0, 0); without one, z_range keeps
        // its default.
        if (e.has_limitation()) {
            polygons.z_range = std::pair{e.limitation().z_min(), e.limitation().z_max()};
        }
        for (const auto& p : e.polygons()) {
            // Rings keep the points and order of the message. They are neither closed nor checked
            // here, and an empty list of polygons is accepted.
            auto& ring = polygons.polygons.emplace_back();
            for (const auto& pt : p.points()) {
                ring.push_back(Point2{pt.x(), pt.y()});
            }
        }
        out.selection = std::move(polygons);
        break;
    }
    default:
        return tev_helper::fail("Field `selection` should be set.");
    }
    if (message.has_selection_srs()) {
        out.selection_srs = std::move(*message.mutable_selection_srs());
    }
    // Only the value 1 turns into false; 0 and every other number give true. The same holds for
    // the threshold.
    out.load_mode = message.load_mode() != 1;
    out.load_threshold = message.load_threshold() != 1;
    if (message.has_safe_area_width()) {
        out.safe_area_width = message.safe_area_width();
    }
    out.load_primitives_touching_selection = message.load_primitives_touching_selection();
    return out;
}

asio::awaitable<ApiResult<QueryFilterRecord>> load_query_filter(TevStableApi& api, std::int64_t id) {
    detail::OpSpan span("load_query_filter");
    ::LoadQueryFilterRequest request;
    request.set_id(id);
    const auto& m = detail::method("/TevStableQueryFilterApi/LoadQueryFilter");
    auto reply = co_await api.unary<::QueryFilter>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    auto& q = *reply;
    QueryFilterRecord out;
    out.id = q.id();
    out.name = std::move(*q.mutable_name());
    out.owner_id = q.owner_id();
    out.created_at = std::move(*q.mutable_created_at());
    out.updated_at = std::move(*q.mutable_updated_at());
    if (q.has_attribute_filter()) out.attribute_filter = std::move(*q.mutable_attribute_filter());
    if (q.has_fc_filter()) out.fc_filter = std::move(*q.mutable_fc_filter());
    if (q.has_version_filter()) out.version_filter = std::move(*q.mutable_version_filter());
    // One bad area fails the whole load, and the fields already moved into `out` are dropped with
    // it.
    if (q.has_spatial_filter()) {
        auto area = area_limiter_from_proto(std::move(*q.mutable_spatial_filter()));
        if (!area) {
            co_return std::unexpected(detail::refused(std::move(area.error())));
        }
        out.spatial_filter = std::move(*area);
    }
    co_return out;
}

asio::awaitable<ApiResult<std::vector<::QueryFilterSummary>>> list_query_filter_summaries(TevStableApi& api) {
    detail::OpSpan span("list_query_filter_summaries");
    ::Empty request;
    const auto& m = detail::method("/TevStableQueryFilterApi/ListQueryFilterSummaries");
    // Stays in scope until collect_stream has finished, so the hold covers the reading as well as
    // the opening of the stream.
    auto hold = co_await api.exclusive_use();
    auto stream = co_await api.server_streaming<::QueryFilterSummary>(m, request);
    if (!stream) {
        co_return std::unexpected(std::move(stream.error()));
    }
    co_return co_await collect_stream(std::move(*stream));
}

} // namespace tev3_api::stable_api
