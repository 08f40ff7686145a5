#include "tev_helper/memory_budget.hpp"
#include "tev_helper/wide_count.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cctype>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "tev_helper/log.hpp"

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

// A setting that does not read is named once per text (the budget is
// read at every check).
void warn_unread_setting(std::string_view text) {
    static std::mutex mutex;
    static std::string last;
    const std::lock_guard lock(mutex);
    if (last == text) return;
    last = std::string(text);
    TEV_WARN("tev_helper::memory_budget",
             fmt::format("FERROX_MEMORY_BUDGET=\"{}\" is no byte count (a whole number, or one with K, M, G or T "
                         "after it, such as 512M or 2G); the setting is not taken",
                         text));
}

std::optional<std::uint64_t> setting_limit() {
    std::optional<std::uint64_t> least;
    if (const char* text = std::getenv("FERROX_MEMORY_BUDGET"); text != nullptr) {
        if (auto value = parse_memory_setting(text)) least = *value;
        else warn_unread_setting(text);
    }
    if (const auto program = g_program_limit.load(std::memory_order_relaxed); program != 0) {
        least = std::min(least.value_or(kUnlimited), program);
    }
    return least;
}

}  // namespace memory_budget_detail

std::optional<std::uint64_t> parse_memory_setting(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + digits, value);
    if (ec != std::errc{} || ptr != text.data() + digits) return std::nullopt;
    std::string_view unit = text.substr(digits);
    while (!unit.empty() && space(unit.front())) unit.remove_prefix(1);
    if (unit.empty()) return value;
    int shift = 0;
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
        if (unit != "B" && unit != "b") return std::nullopt;
    } else if (!unit.empty() && unit != "B" && unit != "b") {
        return std::nullopt;
    }
    if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
    return value << shift;
}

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

// ---- The account ----

namespace {
thread_local std::weak_ptr<MemoryAccount> t_current_account;

Error budget_text(std::string_view object, std::uint64_t n, std::string_view items, std::string_view bytes,
                  std::uint64_t budget) {
    return Error::format("{} declares {} {}; they need {} bytes, more than the memory budget of {} bytes", object, n,
                         items, bytes, budget);
}
}  // namespace

MemoryAccount::MemoryAccount(std::string name, std::uint64_t budget, bool charges_growth)
    : name_(std::move(name)), budget_(budget), charges_growth_(charges_growth) {}

std::uint64_t MemoryAccount::charged() const {
    return std::max(declared_.load(std::memory_order_relaxed), grown_.load(std::memory_order_relaxed));
}

Result<void> MemoryAccount::add(std::atomic<std::uint64_t>& sum, const std::atomic<std::uint64_t>& other,
                                std::string_view object, std::uint64_t n, std::string_view items,
                                std::uint64_t bytes) {
    std::uint64_t before = sum.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t after =
            bytes > std::numeric_limits<std::uint64_t>::max() - before ? std::numeric_limits<std::uint64_t>::max()
                                                                       : before + bytes;
        if (after > budget_) {
            const std::uint64_t shown = std::max(after, other.load(std::memory_order_relaxed));
            return std::unexpected(budget_text(object, n, items, std::to_string(shown), budget_));
        }
        if (sum.compare_exchange_weak(before, after, std::memory_order_relaxed)) return {};
    }
}

Result<void> MemoryAccount::charge_bytes(std::string_view object, std::uint64_t n, std::string_view items,
                                         std::uint64_t total_bytes) {
    return add(declared_, grown_, object, n, items, total_bytes);
}

Result<void> MemoryAccount::charge(std::string_view object, std::uint64_t n, std::string_view items,
                                   std::uint64_t bytes_per_item) {
    const WideCount total = static_cast<WideCount>(n) * bytes_per_item;
    if (total > std::numeric_limits<std::uint64_t>::max()) {
        const WideCount sum = total + declared_.load(std::memory_order_relaxed);
        return std::unexpected(budget_text(object, n, items, wide_decimal(sum), budget_));
    }
    return add(declared_, grown_, object, n, items, static_cast<std::uint64_t>(total));
}

Result<void> MemoryAccount::charge_growth(std::uint64_t items, std::uint64_t bytes) {
    return add(grown_, declared_, name_, items, "list entries", bytes);
}

void MemoryAccount::settle_growth() { grown_.store(0, std::memory_order_relaxed); }

void settle_read_growth() {
    if (t_current_account.expired()) return;
    if (auto account = t_current_account.lock()) account->settle_growth();
}

std::shared_ptr<MemoryAccount> current_memory_account() { return t_current_account.lock(); }

MemoryAccountScope::MemoryAccountScope(const std::shared_ptr<MemoryAccount>& account)
    : previous_(std::exchange(t_current_account, account)) {}
MemoryAccountScope::~MemoryAccountScope() { t_current_account = std::move(previous_); }

MemoryAccountPause::MemoryAccountPause() : paused_(std::exchange(t_current_account, {})) {}
MemoryAccountPause::~MemoryAccountPause() { t_current_account = std::move(paused_); }

Result<void> charge_read_memory(std::string_view object, std::uint64_t n, std::string_view items,
                                std::uint64_t bytes_per_item) {
    if (auto account = t_current_account.lock()) return account->charge(object, n, items, bytes_per_item);
    return check_memory_budget(object, n, items, bytes_per_item);
}

Result<void> charge_read_memory_bytes(std::string_view object, std::uint64_t n, std::string_view items,
                                      std::uint64_t total_bytes) {
    if (auto account = t_current_account.lock()) return account->charge_bytes(object, n, items, total_bytes);
    return check_memory_budget_bytes(object, n, items, total_bytes);
}

void charge_list_growth(std::uint64_t items, std::uint64_t bytes) {
    if (t_current_account.expired()) return;
    auto account = t_current_account.lock();
    if (!account || !account->charges_growth()) return;
    if (auto r = account->charge_growth(items, bytes); !r) throw MemoryBudgetExceeded(std::move(r).error());
}

}  // namespace tev_helper
