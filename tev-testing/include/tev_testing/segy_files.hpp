#pragma once

// Small SEG-Y files made from their layout, for tests and fuzz seeds
// (header only, so the fuzz replays need nothing compiled beside it).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tev_testing {

// Traces at (inline, crossline, x, y) of `ns` one-byte samples, all zero,
// big-endian, the fixed-length flag set: with a few traces far apart, a
// sparse cube whose absent values a reader must hold against its budget.
inline std::string one_byte_segy(const std::vector<std::array<int, 4>>& traces, int ns) {
    const auto put = [](std::string& s, std::size_t at, std::uint32_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) s[at + static_cast<std::size_t>(k)] = static_cast<char>(v >> (8 * (bytes - 1 - k)));
    };
    std::string out = "C" + std::string(3199, ' ');
    std::string bin(400, '\0');
    put(bin, 16, 4000, 2);                           // interval, microseconds
    put(bin, 20, static_cast<std::uint32_t>(ns), 2);  // samples a trace
    put(bin, 24, 8, 2);                              // one-byte integers
    put(bin, 300, 0x0100, 2);                        // revision 1
    put(bin, 302, 1, 2);                             // fixed-length traces
    out += bin;
    for (const auto& [il, xl, x, y] : traces) {
        std::string h(240, '\0');
        put(h, 28, 1, 2);
        put(h, 114, static_cast<std::uint32_t>(ns), 2);
        put(h, 180, static_cast<std::uint32_t>(x), 4);
        put(h, 184, static_cast<std::uint32_t>(y), 4);
        put(h, 188, static_cast<std::uint32_t>(il), 4);
        put(h, 192, static_cast<std::uint32_t>(xl), 4);
        out += h + std::string(static_cast<std::size_t>(ns), '\0');
    }
    return out;
}

}  // namespace tev_testing
