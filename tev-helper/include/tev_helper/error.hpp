#pragma once

// The error value every fallible operation of the program returns.
//
// An Error starts with the message of the failure where it happened and
// collects context as it travels up ("while reading file.SFSP", ...).
// `message()` is the outermost text: what a caller that passes on only the
// last word shows. `full()` joins the whole chain, outermost first.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tev_helper {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    template <typename... Args>
    static Error format(fmt::format_string<Args...> fmt, Args&&... args) {
        return Error(fmt::format(fmt, std::forward<Args>(args)...));
    }

    // Adds an outer link to the chain.
    Error& context(std::string text) & {
        chain_.push_back(std::move(text));
        return *this;
    }
    Error&& context(std::string text) && {
        chain_.push_back(std::move(text));
        return std::move(*this);
    }

    // Outermost message (the last context added, or the root message).
    [[nodiscard]] const std::string& message() const;
    // The message where the failure happened.
    [[nodiscard]] const std::string& root() const;
    // The whole chain, outermost first, joined with ": ".
    [[nodiscard]] std::string full() const;
    // Links from the root outwards.
    [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The error side of a Result, for `return fail("...")`.
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}
template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> fmt, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(fmt, std::forward<Args>(args)...)));
}

// Adds context to a failed result and passes a good one through unchanged.
template <typename T>
Result<T> with_context(Result<T> result, std::string_view text) {
    if (!result) {
        result.error().context(std::string(text));
    }
    return result;
}

} // namespace tev_helper

template <>
struct fmt::formatter<tev_helper::Error> : fmt::formatter<std::string_view> {
    auto format(const tev_helper::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.full(), ctx);
    }
};
