/*
 * Reads byte counts from environment variables, with optional binary units. An unset variable and
 * an unreadable one both come back as nothing, but the unreadable one also logs a warning, once
 * per variable and text for the life of the process.
 */
#include "tev_helper/byte_setting.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tev_helper/log.hpp"

namespace tev_helper {

std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + digits, value);
    // Digits alone can still fail here, when the number does not fit 64 bits.
    if (ec != std::errc{} || ptr != text.data() + digits) return std::nullopt;
    std::string_view unit = text.substr(digits);
    while (!unit.empty() && space(unit.front())) unit.remove_prefix(1);
    if (unit.empty() || unit == "B" || unit == "b") return value;
    int shift = 0;
    // Units are powers of 1024 in either case, so "2k", "2KB" and "2 KiB" all give 2 << 10 = 2048.
    // A fraction such as "1.5G" ends in the default case, at the point.
    switch (std::toupper(static_cast<unsigned char>(unit.front()))) {
    case 'K': shift = 10; break;
    case 'M': shift = 20; break;
    case 'G': shift = 30; break;
    case 'T': shift = 40; break;
    default: return std::nullopt;
    }
    unit.remove_prefix(1);
    if (!unit.empty() && (unit.front() == 'i' || unit.front() == 'I')) {
        unit.remove_prefix(1);
        // After the "i" the "B" is required: "2Ki" is refused.
        if (unit != "B" && unit != "b") return std::nullopt;
    } else if (!unit.empty() && unit != "B" && unit != "b") {
        return std::nullopt;
    }
    // Checked before shifting, which would silently drop high bits: for T the limit is 16777215,
    // as 16777216 << 40 is 2^64.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
    return value << shift;
}

namespace {

// Settings are read at every check: each unreadable text is named once.
void warn_unread(const char* name, std::string_view text) {
    static std::mutex mutex;
    static std::set<std::pair<std::string, std::string>> named;
    {
        // The lock covers only the set and is released before the line is logged.
        const std::lock_guard lock(mutex);
        if (!named.emplace(name, std::string(text)).second) return;
    }
    TEV_WARN("tev_helper::settings",
             fmt::format("{}=\"{}\" is no byte count (a whole number, or one with K, M, G or T after it, such as "
                         "512M or 2G); the setting is not taken",
                         name, text));
}

}  // namespace

std::optional<std::uint64_t> byte_setting(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    auto value = parse_byte_count(text);
    if (!value) warn_unread(name, text);
    return value;
}

}  // namespace tev_helper
