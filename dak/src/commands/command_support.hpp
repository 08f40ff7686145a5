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
