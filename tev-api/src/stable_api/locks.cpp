/*
 * Acquires and releases feature locks, looks up the feature behind a lock, and creates commits. A
 * lock is a string issued by the server: acquire_lock returns it in a FeatureLock, and the caller
 * passes it to the other lock operations and finally to release_lock. Replies carrying a creation
 * time are accepted only if that time converts to text. For locks this has a consequence, as
 * acquire_lock then has to release what the server has just granted.
 */
#include "tev3_api/stable_api/locks.hpp"

#include "common.pb.h"
#include "feature.pb.h"
#include "frame.hpp"
#include "tev3_api/timestamp_text.hpp"

namespace tev3_api::stable_api {

namespace fct = feature_class_api::types;

namespace {

// Also used for the axis vectors of a box, whose components u, v and w go into x, y and z in that
// order. The axis u = (1, 0, 0) is sent as x = 1, y = 0, z = 0.
void set_point(::Point* p, double x, double y, double z) {
    p->set_x(x);
    p->set_y(y);
    p->set_z(z);
}

} // namespace

asio::awaitable<ApiResult<FeatureLock>> acquire_lock(TevStableApi& api, std::int64_t feature_id,
                                                     std::optional<BoundingBox> box,
                                                     std::optional<double> lock_option) {
    detail::OpSpan span("acquire_lock");
    ::AcquireLockRequest request;
    request.set_feature_id(feature_id);
    // mutable_box() creates the submessage just by being called, so it must stay inside this test.
    // Otherwise a request without a box would carry an empty one.
    if (box) {
        auto* b = request.mutable_box();
        set_point(b->mutable_o(), box->o.x, box->o.y, box->o.z);
        set_point(b->mutable_u(), box->u.u, box->u.v, box->u.w);
        set_point(b->mutable_v(), box->v.u, box->v.v, box->v.w);
        set_point(b->mutable_w(), box->w.u, box->w.v, box->w.w);
    }
    if (lock_option) {
        request.set_lock_option(*lock_option);
    }
    const auto& m = detail::method("/TevStableLockApi/AcquireLock");
    auto reply = co_await api.unary<::LockInfo>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    // Converted before any field is moved out of the reply, because the failure path still reads
    // the lock string from it. A null pointer stands for a reply without the field.
    auto created = utils::timestamp_to_string(reply->has_created_at() ? &reply->created_at() : nullptr);
    if (!created) {
        // The server holds the lock already; a caller that gets no record
        // can never give it back, so it goes back here.
        if (!reply->lock().empty()) {
            std::string lock = reply->lock();
            auto released = co_await release_lock(api, std::move(lock));
            // A failed release is only logged. The caller receives the timestamp error in either
            // case, as that is why the lock was not handed over.
            if (!released) {
                TEV_WARN(detail::kTarget, "Could not release the lock of a refused lock reply",
                         tev_helper::log::field("error", released.error().message()));
            }
        }
        co_return std::unexpected(detail::refused(std::move(created.error())));
    }
    FeatureLock out;
    out.lock = std::move(*reply->mutable_lock());
    out.owner = std::move(*reply->mutable_owner());
    out.created_at = std::move(*created);
    out.lock_state = fct::from_i32<fct::FeatureLockState>(reply->lock_state());
    co_return out;
}

asio::awaitable<ApiResult<void>> release_lock(TevStableApi& api, std::string lock) {
    detail::OpSpan span("release_lock");
    ::ReleaseLockRequest request;
    request.set_lock(std::move(lock));
    const auto& m = detail::method("/TevStableLockApi/ReleaseLock");
    auto reply = co_await api.unary<::Empty>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    // The reply has no content, so reaching this point is the whole result: the server answered
    // the release without an error.
    co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<Commit>> create_commit(TevStableApi& api, std::string commit_message) {
    detail::OpSpan span("create_commit");
    ::CreateCommitRequest request;
    request.set_commit_message(std::move(commit_message));
    const auto& m = detail::method("/TevStableCommitsApi/CreateCommit");
    auto reply = co_await api.unary<::CommitDesc>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    auto created = utils::timestamp_to_string(reply->has_created_at() ? &reply->created_at() : nullptr);
    // This error arises after the server has answered the commit call. It concerns the reply's
    // timestamp and does not mean that the call itself failed.
    if (!created) {
        co_return std::unexpected(detail::refused(std::move(created.error())));
    }
    Commit out;
    out.id = reply->id();
    out.commit_message = std::move(*reply->mutable_commit_message());
    out.created_at = std::move(*created);
    // Presence is checked so that a commit without a user stays distinct from one by user 0.
    if (reply->has_user_id()) {
        out.user_id = reply->user_id();
    }
    co_return out;
}

asio::awaitable<ApiResult<fct::FeatureDesc>> get_feature_description_for_lock(TevStableApi& api, std::string lock) {
    detail::OpSpan span("get_feature_description_for_lock");
    ::GetFeatureDescriptionForLockRequest request;
    request.set_lock(std::move(lock));
    const auto& m = detail::method("/TevStableLockApi/GetFeatureDescriptionForLock");
    auto reply = co_await api.unary<::FeatureDescription>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return detail::lift(fct::feature_description_from_proto(std::move(*reply)));
}

} // namespace tev3_api::stable_api
