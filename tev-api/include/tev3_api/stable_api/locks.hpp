#pragma once

// Feature locks and commits.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/stable_api.hpp"

namespace tev3_api::stable_api {

struct Point {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct Vec3 {
    double u = 0.0;
    double v = 0.0;
    double w = 0.0;
};

// A feature's box: an origin and three axis vectors.
struct BoundingBox {
    Point o;
    Vec3 u, v, w;
};

struct FeatureLock {
    std::string lock;  // sent back unchanged by release_lock and the update
    std::string owner;
    std::string created_at;  // UTC text, "%Y-%m-%dT%H:%M:%S%.f"
    feature_class_api::types::FeatureLockState lock_state = feature_class_api::types::FeatureLockState::Unknown;
};
using LockRecord = FeatureLock;

struct Commit {
    std::int64_t id = 0;
    std::string commit_message;
    std::string created_at;
    std::optional<std::int32_t> user_id;
};
using CommitRecord = Commit;

// A reply whose time stamp cannot be read still holds a lock on the server:
// it is given back before the operation fails with the time stamp's error.
asio::awaitable<ApiResult<FeatureLock>> acquire_lock(TevStableApi& api, std::int64_t feature_id,
                                                     std::optional<BoundingBox> box = std::nullopt,
                                                     std::optional<double> lock_option = std::nullopt);

asio::awaitable<ApiResult<void>> release_lock(TevStableApi& api, std::string lock);

// The feature that a lock text holds. A reply without a message fails with
// "Missing response message." (the call frame's text).
asio::awaitable<ApiResult<feature_class_api::types::FeatureDesc>> get_feature_description_for_lock(TevStableApi& api,
                                                                                                   std::string lock);

asio::awaitable<ApiResult<Commit>> create_commit(TevStableApi& api, std::string commit_message);

} // namespace tev3_api::stable_api
