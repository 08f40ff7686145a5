#pragma once

// The error of a remote operation: the gRPC status of the failed call
// unchanged (code, message, metadata, transport cause), or the text of a
// check that refused a reply, with the place in the code where it was
// raised and the context added on the way up.

#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tev_grpc/status.hpp"
#include "tev_helper/error.hpp"

namespace tev3_api::common {

class ApiError {
public:
    explicit ApiError(tev_grpc::Status status, std::source_location where = std::source_location::current())
        : cause_(std::move(status)), where_(where) {}
    explicit ApiError(tev_helper::Error error, std::source_location where = std::source_location::current())
        : cause_(std::move(error)), where_(where) {}

    // The status of a failed call; nullptr for a refused reply.
    [[nodiscard]] const tev_grpc::Status* status() const { return std::get_if<tev_grpc::Status>(&cause_); }

    // The outermost text: the last context added, else the cause's own
    // text ("code: '...', message: \"...\"" for a status).
    [[nodiscard]] std::string message() const;
    // The cause and every context, outermost first, joined with ": ".
    [[nodiscard]] std::string full() const;
    // As the program's error value (cause's text at the root).
    [[nodiscard]] tev_helper::Error to_error() const;

    [[nodiscard]] const std::source_location& location() const { return where_; }

    ApiError& context(std::string text) & {
        contexts_.push_back(std::move(text));
        return *this;
    }
    ApiError&& context(std::string text) && {
        contexts_.push_back(std::move(text));
        return std::move(*this);
    }

private:
    [[nodiscard]] std::string cause_text() const;

    std::variant<tev_grpc::Status, tev_helper::Error> cause_;
    std::source_location where_;
    std::vector<std::string> contexts_;
};

template <typename T>
using ApiResult = std::expected<T, ApiError>;

inline std::string ApiError::cause_text() const {
    if (const auto* s = status()) {
        return s->to_string();
    }
    return std::get<tev_helper::Error>(cause_).full();
}

inline std::string ApiError::message() const {
    if (!contexts_.empty()) {
        return contexts_.back();
    }
    if (const auto* s = status()) {
        return s->to_string();
    }
    return std::get<tev_helper::Error>(cause_).message();
}

inline std::string ApiError::full() const {
    std::string out;
    for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
        out += *it;
        out += ": ";
    }
    return out + cause_text();
}

inline tev_helper::Error ApiError::to_error() const {
    tev_helper::Error e;
    if (const auto* s = status()) {
        e = tev_helper::Error(s->to_string());
    } else {
        e = std::get<tev_helper::Error>(cause_);
    }
    for (const auto& c : contexts_) {
        e.context(c);
    }
    return e;
}

} // namespace tev3_api::common

template <>
struct fmt::formatter<tev3_api::common::ApiError> : fmt::formatter<std::string_view> {
    auto format(const tev3_api::common::ApiError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.full(), ctx);
    }
};
