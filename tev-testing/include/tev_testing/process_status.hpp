#pragma once

// The process's own memory figures, for benchmarks that report their peak
// resident memory beside their time.

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace tev_testing {

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS", "RssAnon"; a
// trailing ':' is allowed); -1 when the field is not there.
inline std::int64_t status_kib(std::string_view field) {
    if (field.ends_with(':')) field.remove_suffix(1);
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
            return std::stoll(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// The peak resident memory so far in MiB.
inline double peak_mib() { return static_cast<double>(status_kib("VmHWM")) / 1024.0; }

// Starts a new peak: the high-water mark falls back to the present resident
// size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident memory a piece of work adds: `start` before it,
// `extra_bytes` after.
struct PeakMeter {
    std::int64_t base = 0;
    void start() {
        reset_peak();
        base = status_kib("VmRSS");
    }
    [[nodiscard]] double extra_bytes() const { return 1024.0 * static_cast<double>(status_kib("VmHWM") - base); }
};

} // namespace tev_testing
