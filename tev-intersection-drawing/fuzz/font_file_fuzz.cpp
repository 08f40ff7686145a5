// Fuzz target: font bytes (a font file named by a drawing's settings)
// through parsing, name decoding and text measuring. Besides "no crash, no
// sanitizer report":
//
// * a parsed font's family and subfamily are valid UTF-8;
// * measured extents are never negative, and the advances of a text sum to
//   no more than its width.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "tev_intersection_drawing/fonts.hpp"
#include "fuzz_target.hpp"

namespace font_file_fuzz {

namespace fonts = tev_intersection_drawing::fonts;

namespace {

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto font = fonts::Font::parse(bytes, "fuzz.ttf");
    if (!font) return 0;
    if (!valid_utf8((*font)->family()) || !valid_utf8((*font)->subfamily())) std::abort();
    constexpr std::string_view kText = "Clay & Sand \xC3\x9C\xFF";
    const auto e = (*font)->measure(kText, 10);
    if (e.width < 0 || e.height < 0 || e.ascent < 0) std::abort();
    std::vector<std::pair<std::size_t, double>> advances;
    (*font)->advances(kText, 10, advances);
    double sum = 0;
    for (const auto& [offset, advance] : advances) sum += advance;
    if (std::isfinite(sum) && sum > 0 && std::ceil(sum) > e.width + 1) std::abort();
    return 0;
}

} // namespace font_file_fuzz

FERROX_FUZZ_TARGET(font_file, font_file_fuzz::test_one_input);
