#pragma once

// Saved query filters.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "query_filter.pb.h"
#include "tev3_api/stable_api.hpp"
#include "tev3_api/stable_api/locks.hpp"

namespace tev3_api::stable_api {

struct Point2 {
    double x = 0.0;
    double y = 0.0;
};

struct AreaPolygons {
    std::optional<std::pair<double, double>> z_range;  // z_min, z_max
    std::vector<std::vector<Point2>> polygons;
};

// The client's form of a spatial selection.
struct AreaLimiterRecord {
    std::variant<BoundingBox, AreaPolygons> selection;
    std::optional<::RequestSrs> selection_srs;
    bool load_mode = true;       // false when the server's number is 1
    bool load_threshold = true;  // false when the server's number is 1
    std::optional<double> safe_area_width;
    bool load_primitives_touching_selection = false;
};

// Needs a selection ("Field `selection` should be set.") and, for a box, its
// four points ("`o` is set", ...).
tev_helper::Result<AreaLimiterRecord> area_limiter_from_proto(::AreaLimiter message);

struct QueryFilterRecord {
    std::int64_t id = 0;
    std::string name;
    std::int32_t owner_id = 0;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> attribute_filter;
    std::optional<std::string> fc_filter;
    std::optional<AreaLimiterRecord> spatial_filter;
    std::optional<std::string> version_filter;
};

asio::awaitable<ApiResult<QueryFilterRecord>> load_query_filter(TevStableApi& api, std::int64_t id);

asio::awaitable<ApiResult<std::vector<::QueryFilterSummary>>> list_query_filter_summaries(TevStableApi& api);

} // namespace tev3_api::stable_api
