#pragma once

// The collector of the list calls: drains a server stream, converts each
// message as it arrives and yields the whole list or the first failure,
// never part of a list.

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev3_api/common/api_error.hpp"
#include "tev3_api/common/service_client.hpp"
#include "tev_helper/error.hpp"

namespace tev3_api::stable_api {

namespace detail {
template <typename T>
struct is_result : std::false_type {
    using value_type = T;
};
template <typename T>
struct is_result<tev_helper::Result<T>> : std::true_type {
    using value_type = T;
};
template <typename T>
struct is_result<common::ApiResult<T>> : std::true_type {
    using value_type = T;
};

template <typename F, typename Rep>
struct converted {
    using type = typename is_result<std::invoke_result_t<F, Rep>>::value_type;
};
} // namespace detail

// The conversion of a list call whose messages are its records.
struct Identity {
    template <typename T>
    T operator()(T message) const {
        return message;
    }
};

// `convert` takes a message by value and gives the record, a
// tev_helper::Result of it, or an ApiResult of it. A refused message ends
// the collection with the conversion's error; the stream is dropped
// unread, which cancels the call.
template <typename Rep, typename Convert = Identity>
asio::awaitable<common::ApiResult<std::vector<typename detail::converted<Convert, Rep>::type>>>
collect_stream(common::TypedStream<Rep> stream, Convert convert = {}) {
    using Record = typename detail::converted<Convert, Rep>::type;
    using Raw = std::invoke_result_t<Convert, Rep>;
    std::vector<Record> out;
    for (;;) {
        auto item = co_await stream.next();
        if (!item) {
            co_return std::unexpected(std::move(item.error()));
        }
        if (!*item) {
            co_return out;
        }
        if constexpr (detail::is_result<Raw>::value) {
            auto record = convert(std::move(**item));
            if (!record) {
                co_return std::unexpected(common::ApiError(std::move(record.error())));
            }
            out.push_back(std::move(*record));
        } else {
            out.push_back(convert(std::move(**item)));
        }
    }
}

} // namespace tev3_api::stable_api
