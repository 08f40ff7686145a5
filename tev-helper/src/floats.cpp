#include "tev_helper/floats.hpp"

#include <charconv>

#include "tev_helper/error.hpp"

namespace tev_helper::floats {

std::string format_with_precision(double value, unsigned decimals) {
    invariant(decimals <= 65535, "Formatting argument out of range");
    // Integer digits of a finite double stay below 310; the shortest fixed
    // form of the smallest subnormal has 326 characters after "0.".
    std::string plain(1100, '\0');
    auto shortest = std::to_chars(plain.data(), plain.data() + plain.size(), value, std::chars_format::fixed);
    invariant(shortest.ec == std::errc{}, "shortest form fits its buffer");
    plain.resize(static_cast<std::size_t>(shortest.ptr - plain.data()));

    std::string fixed(decimals + 320, '\0');
    auto rounded = std::to_chars(fixed.data(), fixed.data() + fixed.size(), value, std::chars_format::fixed,
                                 static_cast<int>(decimals));
    invariant(rounded.ec == std::errc{}, "fixed form fits its buffer");
    fixed.resize(static_cast<std::size_t>(rounded.ptr - fixed.data()));
    return plain.size() < fixed.size() ? plain : fixed;
}

} // namespace tev_helper::floats
