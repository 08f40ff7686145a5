#pragma once

// What the command bodies share: the one line of text a failed remote call
// becomes, and the frame around a body (its arguments read in table order,
// its result turned into the answer).

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "dak/app/registry.hpp"
#include "dak/get_connection.hpp"
#include "dak/records/arguments.hpp"
#include "tev3_api/common/api_error.hpp"
#include "tev_helper/error.hpp"

namespace dak::commands {

// The page shows one line per failed command: the outermost message of the
// remote failure, without its causes or where it was raised.
// A call that failed in the transport (the connection refused, closed or
// cut) says so in words, not in the status's internal form.
inline tev_helper::Error remote_error(const tev3_api::common::ApiError& error) {
    if (const auto* status = error.status(); status != nullptr && status->transport && error.message() == status->to_string()) {
        const auto& t = *status->transport;
        return tev_helper::Error(fmt::format("The connection to the server failed: {}{}", t.detail,
                                             t.request_not_sent ? " (the request was not sent)" : ""));
    }
    return tev_helper::Error(error.message());
}

// Whether a failed call is known to have changed nothing on the server:
// the server answered it with a refusal (a non-OK grpc-status it sent), or
// the request provably never reached it. A broken connection, a reset
// stream or a reply that never came leaves the outcome open.
inline bool destination_refused(const tev3_api::common::ApiError& error) {
    const auto* status = error.status();
    if (status == nullptr) return false;
    if (status->request_not_sent()) return true;
    if (status->transport) return false;
    const auto sent = tev_grpc::find_metadata(status->metadata, "grpc-status");
    return sent.has_value() && *sent != "0" && !status->ok();
}

// The text of a failed call that writes to a server (a new catalogue entry,
// a changed one). Where the server did not refuse it (the reply was lost, or
// the connection broke after the request went out), the change may have
// been made: the text says so rather than leave it to be read as refused.
inline tev_helper::Error write_error(const tev3_api::common::ApiError& error) {
    auto text = remote_error(error);
    if (error.status() == nullptr || destination_refused(error)) return text;
    return tev_helper::Error(fmt::format("{}; the destination may hold it: compare again", text.message()));
}

// The text a failed upload stream of a feature copy becomes: the commit was
// made for it and no call exists to take it back, so the answer names it.
// The commit holds no change only where that is known (the destination
// refused the upload). A connection cut or a stream reset after the upload
// went out, a call that ended OK without its reply, or a failure of the
// program's own during the stream may have come after the destination
// stored it: only a fresh look at the destination tells.
inline tev_helper::Error stream_error(const tev3_api::common::ApiError& error, std::int64_t commit_id) {
    const auto text = remote_error(error).message();
    if (destination_refused(error)) {
        return tev_helper::Error(fmt::format("{}; commit {} holds no change", text, commit_id));
    }
    return tev_helper::Error(
        fmt::format("{}; the destination may hold it in commit {}: compare again", text, commit_id));
}

// A body's result as the command's answer: nothing as null, ids as JSON
// numbers, records in their own key order.
template <typename T>
app::CommandResult answer(tev_helper::Result<T> result) {
    if (!result) {
        return tev_helper::fail(std::move(result.error()));
    }
    if constexpr (std::is_void_v<T>) {
        return app::CommandValue(app::Json(nullptr));
    } else if constexpr (std::integral<T>) {
        return app::CommandValue(app::Json(*result));
    } else {
        return app::record_answer(*result);
    }
}

// A command that reads `login` and hands it to its body.
template <auto Body>
asio::awaitable<app::CommandResult> run_login_command(std::string name, const records::CommandArgs& args) {
    auto read = records::read_login_args(name, args);
    if (!read) {
        co_return tev_helper::fail(std::move(read.error()));
    }
    co_return answer(co_await Body(std::move(read->login)));
}

// A command that reads `login`, then `payload`, and hands both to its body.
template <typename Payload, auto Body>
asio::awaitable<app::CommandResult> run_login_payload_command(std::string name, const records::CommandArgs& args) {
    auto read = records::read_login_payload_args<Payload>(name, args);
    if (!read) {
        co_return tev_helper::fail(std::move(read.error()));
    }
    co_return answer(co_await Body(std::move(read->login), std::move(read->payload)));
}

template <auto Body>
void add_login_command(app::CommandRegistry& registry, std::string name) {
    registry.add(name, [name](const records::CommandArgs& args) { return run_login_command<Body>(name, args); });
}

template <typename Payload, auto Body>
void add_login_payload_command(app::CommandRegistry& registry, std::string name) {
    registry.add(name, [name](const records::CommandArgs& args) {
        return run_login_payload_command<Payload, Body>(name, args);
    });
}

} // namespace dak::commands
