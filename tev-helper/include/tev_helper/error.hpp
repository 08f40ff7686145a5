#pragma once

// The error value every fallible operation of the program returns.
//
// An Error starts with the message of the failure where it happened and
// collects context as it travels up ("while reading file.SFSP", ...).
// `message()` is the outermost text: what a caller that passes on only the
// last word shows. `full()` joins the whole chain, outermost first.

#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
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

    // An error that also keeps the typed value it was made from (a
    // GeometryError, say), so that a caller far up can ask which failure it
    // was without parsing the text. The message is the value's display text
    // as the caller gives it; context links stack on it as usual.
    template <typename T>
    static Error with_cause(T cause, std::string message) {
        Error e(std::move(message));
        e.cause_ = std::make_shared<const T>(std::move(cause));
        e.cause_type_ = &typeid(T);
        return e;
    }

    // The typed cause, when there is one of type T; nullptr otherwise.
    template <typename T>
    [[nodiscard]] const T* cause_as() const {
        if (cause_ == nullptr || *cause_type_ != typeid(T)) return nullptr;
        return static_cast<const T*>(cause_.get());
    }

    // Equal chains make equal errors: the cause is what the root text says.
    friend bool operator==(const Error& a, const Error& b) { return a.chain_ == b.chain_; }

private:
    std::vector<std::string> chain_;
    std::shared_ptr<const void> cause_;
    const std::type_info* cause_type_ = nullptr;
};

// A broken internal invariant: a condition that correct callers can never
// reach. It is thrown, not returned, and the task boundary (the command
// dispatch) turns it into that command's error text.
class InvariantError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Stops the task with `text` when `condition` does not hold.
inline void invariant(bool condition, const char* text) {
    if (!condition) [[unlikely]] {
        throw InvariantError(text);
    }
}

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
