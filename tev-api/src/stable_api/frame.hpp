#pragma once

// What every operation of the stable client shares: the method table entry
// of its path, the span it runs in, and the error of a reply that a
// conversion refused.

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tev3_api/common/api_error.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/log.hpp"
#include "tev_network/methods.hpp"

namespace tev3_api::stable_api::detail {

inline constexpr std::string_view kTarget = "tev3_api::stable_api";

// The method of `path`; a path missing from the table is a broken build,
// not something a server can cause.
inline const tev_network::methods::Method& method(std::string_view path) {
    const auto* m = tev_network::methods::find(path);
    if (m == nullptr) {
        throw std::logic_error("no remote method " + std::string(path));
    }
    return *m;
}

// The span of one operation: an INFO event naming it when it starts, and a
// TRACE event when it ends, both with the target of the stable client.
class OpSpan {
public:
    explicit OpSpan(std::string_view name) : name_(name) {
        TEV_INFO(kTarget, std::string(name_), tev_helper::log::Field{"span", "enter"});
    }
    ~OpSpan() { TEV_TRACE(kTarget, std::string(name_), tev_helper::log::Field{"span", "exit"}); }
    OpSpan(const OpSpan&) = delete;
    OpSpan& operator=(const OpSpan&) = delete;

private:
    std::string_view name_;
};

inline common::ApiError refused(tev_helper::Error error,
                                std::source_location where = std::source_location::current()) {
    return common::ApiError(std::move(error), where);
}

template <typename T>
common::ApiResult<T> lift(tev_helper::Result<T> r, std::source_location where = std::source_location::current()) {
    if (!r) {
        return std::unexpected(common::ApiError(std::move(r.error()), where));
    }
    return std::move(*r);
}

} // namespace tev3_api::stable_api::detail
