#include "tev_helper/memory_budget.hpp"
#include "tev_helper/wide_count.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

namespace tev_helper {
namespace memory_budget_detail {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// 0 stands for no limit set by the program.
std::atomic<std::uint64_t> g_program_limit{0};

std::optional<std::uint64_t> parse_bytes(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> mem_available() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib) {
        std::getline(in, unit);
        if (key == "MemAvailable:") {
            return kib > kUnlimited / 1024 ? kUnlimited : kib * 1024;
        }
    }
    return std::nullopt;
}

// The least limit in `file` of the cgroup folder `path` under `root` and of
// its ancestors; a missing file or "max" is no limit at that level.
std::optional<std::uint64_t> least_limit_upwards(const std::string& root, std::string path, const char* file) {
    std::optional<std::uint64_t> least;
    for (;;) {
        std::ifstream max(root + (path == "/" ? std::string() : path) + "/" + file);
        std::string text;
        if (max && std::getline(max, text)) {
            if (auto value = parse_bytes(text)) least = std::min(least.value_or(kUnlimited), *value);
        }
        if (path.empty() || path == "/") break;
        const auto slash = path.rfind('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
    return least;
}

// The memory limit of the cgroup the process runs in, and of its
// ancestors: cgroup v2 (memory.max, at /sys/fs/cgroup or, mounted beside
// v1, at /sys/fs/cgroup/unified) and v1's memory controller
// (memory.limit_in_bytes; its "no limit" is a huge number, which the least
// of the figures leaves aside).
std::optional<std::uint64_t> cgroup_limit() {
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    std::optional<std::uint64_t> least;
    const auto take = [&](std::optional<std::uint64_t> v) {
        if (v) least = std::min(least.value_or(kUnlimited), *v);
    };
    while (std::getline(self, line)) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (path.empty()) continue;
        if (controllers.empty()) {
            take(least_limit_upwards("/sys/fs/cgroup", path, "memory.max"));
            take(least_limit_upwards("/sys/fs/cgroup/unified", path, "memory.max"));
            continue;
        }
        std::string_view rest = controllers;
        while (!rest.empty()) {
            const auto comma = std::min(rest.find(','), rest.size());
            if (rest.substr(0, comma) == "memory") {
                take(least_limit_upwards("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes"));
            }
            rest.remove_prefix(std::min(comma + 1, rest.size()));
        }
    }
    return least;
}

std::optional<std::uint64_t> address_space_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::optional<std::uint64_t> setting_limit() {
    std::optional<std::uint64_t> least;
    if (const char* text = std::getenv("FERROX_MEMORY_BUDGET"); text != nullptr) {
        if (auto value = parse_bytes(text)) least = *value;
    }
    if (const auto program = g_program_limit.load(std::memory_order_relaxed); program != 0) {
        least = std::min(least.value_or(kUnlimited), program);
    }
    return least;
}

}  // namespace memory_budget_detail

MemoryFigures current_memory_figures() {
    using namespace memory_budget_detail;
    return MemoryFigures{mem_available(), cgroup_limit(), address_space_limit(), setting_limit()};
}

std::uint64_t memory_budget_of(const MemoryFigures& figures) {
    using memory_budget_detail::kUnlimited;
    std::uint64_t budget = kUnlimited;
    if (figures.mem_available) {
        // Half of what the machine has left, or the setting in its place:
        // a setting may raise the budget, never past what is there.
        budget = figures.setting ? std::min(*figures.setting, *figures.mem_available) : *figures.mem_available / 2;
    } else if (figures.setting) {
        budget = *figures.setting;
    }
    if (figures.cgroup_limit) budget = std::min(budget, *figures.cgroup_limit);
    if (figures.address_space_limit) budget = std::min(budget, *figures.address_space_limit);
    return budget;
}

std::uint64_t memory_budget() { return memory_budget_of(current_memory_figures()); }

void set_memory_budget_limit(std::optional<std::uint64_t> limit) {
    memory_budget_detail::g_program_limit.store(limit ? std::max<std::uint64_t>(*limit, 1) : 0,
                                                std::memory_order_relaxed);
}

Result<void> check_memory_budget_bytes(std::string_view object, std::uint64_t n, std::string_view items,
                                       std::uint64_t total_bytes) {
    const auto budget = memory_budget();
    if (total_bytes <= budget) return {};
    return failf("{} declares {} {}; they need {} bytes, more than the memory budget of {} bytes", object, n, items,
                 total_bytes, budget);
}

Result<void> check_memory_budget(std::string_view object, std::uint64_t n, std::string_view items,
                                 std::uint64_t bytes_per_item) {
    const auto budget = memory_budget();
    const WideCount total = static_cast<WideCount>(n) * bytes_per_item;
    if (total <= budget) return {};
    const std::string digits = wide_decimal(total);
    return failf("{} declares {} {}; they need {} bytes, more than the memory budget of {} bytes", object, n, items,
                 digits, budget);
}

}  // namespace tev_helper
