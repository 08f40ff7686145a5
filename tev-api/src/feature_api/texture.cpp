/*
 * Moves textures between local files and the API as message streams. An upload runs two coroutines
 * side by side: a spawned task makes the call and drains a request stream, while the awaiting
 * coroutine has the texture file sent into that stream. They share one outcome object, and the
 * upload returns only after both the sender and the call have ended, choosing which of their
 * errors to report. A download opens the server's stream first and then hands it to the receiver
 * with the output folder.
 */
#include "tev3_api/feature_api/texture.hpp"

#include <memory>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tev_helper/guard.hpp"
#include "tev_network/texture/down.hpp"
#include "tev_network/texture/up.hpp"

namespace tev3_api::feature_api {

namespace {

using CallFn = asio::awaitable<common::ApiResult<::Empty>> (*)(TevApi&, std::shared_ptr<common::RequestStream>);

// The call's outcome, handed from its task to the upload.
struct CallOutcome {
    explicit CallOutcome(const asio::any_io_executor& ex) : done(ex, 1) {}
    std::optional<common::ApiResult<::Empty>> result;
    // Room for one signal lets the task finish before anyone waits: try_send stores it, and a
    // later receive returns at once.
    asio::experimental::concurrent_channel<void(std::error_code, bool)> done;
};

// A failure that came from the API client keeps its status.
common::ApiError to_api_error(tev_helper::Error error) {
    // An API error that has gained context, so a chain longer than one, is wrapped whole below to
    // keep the added text.
    if (const auto* api = error.cause_as<common::ApiError>(); api != nullptr && error.chain().size() == 1) {
        return *api;
    }
    return common::ApiError(std::move(error));
}

asio::awaitable<common::ApiResult<void>> upload_texture(TevApi& api, std::string texture_path, std::int64_t geom_id,
                                                        CallFn call) {
    auto ex = co_await asio::this_coro::executor;
    // One message in flight: the file is read no faster than the call sends.
    auto requests = common::RequestStream::make(ex, 1);
    auto outcome = std::make_shared<CallOutcome>(ex);
    asio::co_spawn(
        ex,
        [](TevApi& api, std::shared_ptr<common::RequestStream> requests, std::shared_ptr<CallOutcome> outcome,
           CallFn call) -> asio::awaitable<void> {
            auto r = co_await call(api, std::move(requests));
            // The result is stored before the signal, since the upload reads it as soon as it
            // wakes.
            outcome->result = std::move(r);
            outcome->done.try_send(std::error_code{}, true);
        }(api, requests, outcome, call),
        tev_helper::report_task_failure(
            [outcome](tev_helper::Error e) {
                outcome->result = common::ApiResult<::Empty>(std::unexpect, common::ApiError(std::move(e)));
                outcome->done.try_send(std::error_code{}, true);
            },
            [outcome] { outcome->done.try_send(std::error_code{}, true); }));

    common::RequestWriter writer(requests);
    auto sending = tev_network::texture::up::send_texture(std::move(texture_path), geom_id, std::move(writer));
    auto sent = co_await std::move(sending);
    // Whether the call had already failed when the sending ended: then the
    // call's failure came first, whatever the sender saw after it.
    const bool call_failed_first = outcome->result.has_value() && !outcome->result->has_value();
    // The call task refers to `api`: it is awaited on every exit. A failed
    // sender has cancelled it, so this returns soon.
    if (!outcome->result) {
        // The wait's own error goes into ec instead of being thrown, and is ignored: only the
        // stored result decides what follows.
        std::error_code ec;
        (void)co_await outcome->done.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Reached when the task signalled its end without storing a result, as the second failure
    // handler above does.
    if (!outcome->result) co_return std::unexpected(common::ApiError(tev_helper::Error("the texture call ended without a result")));
    const auto& call_result = *outcome->result;
    if (sent) {
        // Sending every message is not success yet: the server may still refuse the texture in its
        // final answer.
        if (!call_result) co_return std::unexpected(call_result.error());
        co_return common::ApiResult<void>{};
    }
    // This error only says that the call stopped taking messages, so the call's own error holds
    // the cause.
    const bool receiver_gone = sent.error().root() == tev_network::texture::kReceiverGone;
    if (!call_result && (call_failed_first || receiver_gone)) co_return std::unexpected(call_result.error());
    // The sender's error wins in the remaining cases. If the file cannot be read and the call then
    // fails because of that, the caller sees the read error, not the call's.
    co_return std::unexpected(common::ApiError(std::move(sent.error())));
}

} // namespace

asio::awaitable<common::ApiResult<void>> stream_texture_for_tin2(TevApi& api, std::string texture_path,
                                                                 std::int64_t geom_id) {
    auto span = TEV_INFO_SPAN("tev3_api::feature_api", "stream_texture_for_tin2");
    // An awaitable does not start until it is awaited, so the whole upload runs inside the span.
    auto task = upload_texture(api, std::move(texture_path), geom_id, &tev3_api::stream_texture_upload);
    co_return co_await tev_helper::log::in_span(std::move(span), std::move(task));
}

asio::awaitable<common::ApiResult<void>> stream_texture_update_for_tin2(TevApi& api, std::string texture_path,
                                                                        std::int64_t geom_id) {
    auto span = TEV_INFO_SPAN("tev3_api::feature_api", "stream_texture_update_for_tin2");
    auto task = upload_texture(api, std::move(texture_path), geom_id, &tev3_api::stream_texture_update);
    co_return co_await tev_helper::log::in_span(std::move(span), std::move(task));
}

asio::awaitable<common::ApiResult<std::optional<std::string>>>
download_texture(TevApi& api, std::int64_t feature_id, std::filesystem::path output_dir) {
    auto stream = co_await tev3_api::download_texture(api, feature_id);
    // A call that could not be opened returns its error unchanged; later failures come from the
    // receiver and pass through to_api_error.
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto receiving = tev_network::texture::down::download_texture(std::move(*stream), std::move(output_dir));
    auto got = co_await std::move(receiving);
    if (!got) co_return std::unexpected(to_api_error(std::move(got.error())));
    co_return std::move(*got);
}

} // namespace tev3_api::feature_api
