// The enumerators of an enumeration, read from the type itself: a table
// test that walks them takes a value added later without being told, where
// a count of its own rows would not.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tev_testing {

namespace enumerators_detail {

// GCC spells a value that names an enumerator by its name, and any other
// value as a cast, "(E)3".
template <auto V>
constexpr bool names_an_enumerator() {
    constexpr std::string_view text = __PRETTY_FUNCTION__;
    constexpr std::string_view marker = "V = ";
    constexpr auto at = text.find(marker);
    static_assert(at != std::string_view::npos, "this compiler spells template arguments otherwise");
    return text[at + marker.size()] != '(';
}

template <class E, std::size_t... I>
constexpr auto enumerator_values(std::index_sequence<I...>) {
    constexpr std::array<bool, sizeof...(I)> named{names_an_enumerator<static_cast<E>(I)>()...};
    constexpr std::size_t count = (std::size_t{0} + ... + (named[I] ? 1U : 0U));
    std::array<E, count> out{};
    std::size_t k = 0;
    ((named[I] ? (out[k++] = static_cast<E>(I), 0) : 0), ...);
    return out;
}

} // namespace enumerators_detail

// Every enumerator of E whose value lies in [0, Bound), in increasing order.
template <class E, std::size_t Bound = 256>
    requires std::is_enum_v<E>
constexpr auto enumerators() {
    return enumerators_detail::enumerator_values<E>(std::make_index_sequence<Bound>{});
}

} // namespace tev_testing
