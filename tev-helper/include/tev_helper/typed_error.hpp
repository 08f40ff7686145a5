#pragma once

// The shape every module's own error type shares (geometry, reader, writer
// failures): one of a fixed set of kinds, each a small record, with a
// display text and a debug form the module writes, carried inside an
// `Error` as its typed cause so that callers far up can ask which failure
// it was.

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tev_helper/error.hpp"

namespace tev_helper {

// Derived supplies `std::string message() const` and `std::string debug() const`.
template <typename Derived, typename... Kinds>
class TypedError {
public:
    using Variant = std::variant<Kinds...>;

    template <typename V>
        requires std::is_constructible_v<Variant, V>
    TypedError(V v) : value_(std::move(v)) {}  // NOLINT: implicit from a kind on purpose

    [[nodiscard]] const Variant& value() const { return value_; }
    [[nodiscard]] std::size_t index() const { return value_.index(); }
    template <typename V>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<V>(value_);
    }
    template <typename V>
    [[nodiscard]] const V* get_if() const {
        return std::get_if<V>(&value_);
    }
    // No underlying cause of its own.
    [[nodiscard]] const void* source() const { return nullptr; }

    // The program's error value carrying this one as its cause.
    [[nodiscard]] Error into_error() const {
        const auto& self = static_cast<const Derived&>(*this);
        return Error::with_cause(self, self.message());
    }

private:
    Variant value_;
};

}  // namespace tev_helper
