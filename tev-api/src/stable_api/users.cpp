/*
 * Lists the users known to the server as Owner records, converting each streamed message while the
 * client is held.
 */
#include "tev3_api/stable_api/users.hpp"

#include "common.pb.h"
#include "frame.hpp"
#include "tev3_api/stable_api/collectors.hpp"

namespace tev3_api::stable_api {

asio::awaitable<ApiResult<std::vector<Owner>>> list_owners(TevStableApi& api) {
    detail::OpSpan span("list_owners");
    ::Empty request;
    const auto& m = detail::method("/TevStableUserApi/ListOwners");
    auto hold = co_await api.exclusive_use();
    auto stream = co_await api.server_streaming<::User>(m, request);
    if (!stream) {
        co_return std::unexpected(std::move(stream.error()));
    }
    // access_level_from_i32 maps an unknown number to Unknown, so one odd user does not fail the
    // whole list.
    co_return co_await collect_stream(std::move(*stream), [](::User user) {
        return Owner{std::move(*user.mutable_name()), user.id(), user_api::access_level_from_i32(user.right())};
    });
}

} // namespace tev3_api::stable_api
