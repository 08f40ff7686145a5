#include "tev_helper/memory_budget.hpp"
#include "tev_helper/allocation_refusal.hpp"
#include "tev_helper/byte_setting.hpp"
#include "tev_helper/wide_count.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <new>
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

std::optional<std::uint64_t> setting_limit() {
    std::optional<std::uint64_t> least;
    if (auto value = byte_setting("FERROX_MEMORY_BUDGET")) least = *value;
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

// ---- The account ----

namespace memory_budget_detail {
// The current account of this thread: held here while a scope runs, and
// as a plain pointer for operator new, which must not touch a shared_ptr.
thread_local std::shared_ptr<MemoryAccount> t_current_account;
thread_local MemoryAccount* t_allocating = nullptr;

// The last refused allocation of this thread (take_allocation_refusal).
thread_local std::optional<Error> t_refusal;

void set_current(std::shared_ptr<MemoryAccount> account) {
    t_allocating = account.get();
    t_current_account = std::move(account);
}

// The heap in use: what malloc has handed out and not taken back, the
// large mapped blocks included.
std::uint64_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<std::uint64_t>(info.uordblks) + static_cast<std::uint64_t>(info.hblkhd);
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The room a read that was refused still gets for small allocations, to
// unwind and name the refusal.
constexpr std::uint64_t kUnwindRoom = std::uint64_t{8} << 20;
constexpr std::size_t kUnwindAllocation = std::size_t{64} << 10;
// Measures of the heap closer than this are skipped unless forced.
constexpr std::int64_t kMeasureEveryNs = 1'000'000;
}  // namespace memory_budget_detail

namespace {
using memory_budget_detail::t_allocating;
using memory_budget_detail::t_current_account;

Error budget_text(std::string_view object, std::uint64_t n, std::string_view items, std::string_view bytes,
                  std::uint64_t budget) {
    return Error::format("{} declares {} {}; they need {} bytes, more than the memory budget of {} bytes", object, n,
                         items, bytes, budget);
}

// A list of the model past the budget: the read and what the list holds.
Error growth_text(std::string_view read, std::uint64_t n, std::string_view items, std::string_view bytes,
                  std::uint64_t budget) {
    return Error::format("{}: a list of {} {} needs {} bytes, more than the memory budget of {} bytes", read, n, items,
                         bytes, budget);
}

// Steps out of the account while its own text is built (the text
// allocates too).
class NotCharged {
public:
    NotCharged() : held_(std::exchange(t_allocating, nullptr)) {}
    ~NotCharged() { t_allocating = held_; }
    NotCharged(const NotCharged&) = delete;
    NotCharged& operator=(const NotCharged&) = delete;

private:
    MemoryAccount* held_;
};
}  // namespace

MemoryAccount::MemoryAccount(std::string name, std::uint64_t budget, bool charges_growth)
    : name_(std::move(name)), budget_(budget), charges_growth_(charges_growth),
      heap_start_(memory_budget_detail::heap_in_use()) {
    // A refusal of an earlier read on this thread is no cause of what
    // fails in this one.
    memory_budget_detail::t_refusal.reset();
}

std::uint64_t MemoryAccount::allocated() const {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(allocated_.load(std::memory_order_relaxed), 0));
}

std::uint64_t MemoryAccount::charged() const {
    return std::max({declared_.load(std::memory_order_relaxed), grown_.load(std::memory_order_relaxed), allocated()});
}

bool MemoryAccount::admits_allocation(std::size_t bytes) {
    const std::uint64_t held = allocated();
    if (bytes <= budget_ && held <= budget_ - bytes) return true;
    if (!refused_.exchange(true, std::memory_order_relaxed)) return false;
    // Refused once already: the read is unwinding.
    return bytes <= memory_budget_detail::kUnwindAllocation &&
           held + bytes <= budget_ + memory_budget_detail::kUnwindRoom;
}

Error MemoryAccount::allocation_refusal(std::size_t bytes) const {
    const WideCount total = static_cast<WideCount>(allocated()) + bytes;
    return Error::format("{} needs {} bytes while it is read, more than the memory budget of {} bytes", name_,
                         wide_decimal(total), budget_);
}

Result<void> MemoryAccount::measure_heap(bool force) {
    using namespace memory_budget_detail;
    const NotCharged outside;
    const std::int64_t now = now_ns();
    if (!force && now - last_measure_ns_.load(std::memory_order_relaxed) < kMeasureEveryNs) return {};
    last_measure_ns_.store(now, std::memory_order_relaxed);
    const std::uint64_t in_use = heap_in_use();
    const std::uint64_t heap = in_use > heap_start_ ? in_use - heap_start_ : 0;
    // What the read freed on other threads (a sent message) has left the
    // heap: the allocated figure comes down to the heap's, never up to it
    // (the heap holds what other threads allocate meanwhile too).
    std::int64_t held = allocated_.load(std::memory_order_relaxed);
    while (held > static_cast<std::int64_t>(heap) &&
           !allocated_.compare_exchange_weak(held, static_cast<std::int64_t>(heap), std::memory_order_relaxed)) {
    }
    // The heap is the process's: it is held to the bound of a whole read,
    // one and a half budgets and room for the program's other threads.
    const std::uint64_t bound = budget_ > kUnlimited - kUnwindRoom ? kUnlimited : budget_ + budget_ / 2 + kUnwindRoom;
    if (heap <= bound) return {};
    refused_.store(true, std::memory_order_relaxed);
    return std::unexpected(Error::format("{} needs {} bytes while it is read, more than the memory budget of {} bytes",
                                         name_, heap, budget_));
}

Result<void> MemoryAccount::add(std::atomic<std::uint64_t>& sum, const std::atomic<std::uint64_t>& other,
                                std::string_view object, std::uint64_t n, std::string_view items,
                                std::uint64_t bytes, bool growth) {
    std::uint64_t before = sum.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t after =
            bytes > std::numeric_limits<std::uint64_t>::max() - before ? std::numeric_limits<std::uint64_t>::max()
                                                                       : before + bytes;
        if (after > budget_) {
            const NotCharged outside;
            const std::uint64_t shown = std::max(after, other.load(std::memory_order_relaxed));
            const std::string text = std::to_string(shown);
            return std::unexpected(growth ? growth_text(object, n, items, text, budget_)
                                          : budget_text(object, n, items, text, budget_));
        }
        if (sum.compare_exchange_weak(before, after, std::memory_order_relaxed)) {
            // A charge the heap refuses is not kept: a later failure
            // names its own cause.
            // The heap is measured for the read running here only.
            if (t_allocating != this) return {};
            auto measured = measure_heap();
            if (!measured) sum.fetch_sub(bytes, std::memory_order_relaxed);
            return measured;
        }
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
        const NotCharged outside;
        const WideCount sum = total + declared_.load(std::memory_order_relaxed);
        return std::unexpected(budget_text(object, n, items, wide_decimal(sum), budget_));
    }
    return add(declared_, grown_, object, n, items, static_cast<std::uint64_t>(total));
}

Result<void> MemoryAccount::charge_growth(std::uint64_t items, std::uint64_t bytes, std::string_view what) {
    return add(grown_, declared_, name_, items, what, bytes, true);
}

void MemoryAccount::uncharge_growth(std::uint64_t bytes) {
    std::uint64_t before = grown_.load(std::memory_order_relaxed);
    while (!grown_.compare_exchange_weak(before, before - std::min(before, bytes), std::memory_order_relaxed)) {
    }
}

void uncharge_list_growth(std::uint64_t bytes) {
    MemoryAccount* account = t_allocating;
    if (account != nullptr && account->charges_growth()) account->uncharge_growth(bytes);
}

void MemoryAccount::settle_growth() {
    grown_.store(0, std::memory_order_relaxed);
    // What was sent leaves the read (it is freed on the network's thread,
    // which also holds what is in flight): the upload is measured from
    // here, batch by batch, as its lists are.
    allocated_.store(0, std::memory_order_relaxed);
    heap_start_ = memory_budget_detail::heap_in_use();
}

void settle_read_growth() {
    if (t_allocating != nullptr) t_allocating->settle_growth();
}

Result<void> check_read_heap() {
    if (t_allocating == nullptr) return {};
    return t_allocating->measure_heap();
}

std::shared_ptr<MemoryAccount> current_memory_account() { return t_current_account; }

std::optional<Error> take_allocation_refusal() {
    const NotCharged outside;
    return std::exchange(memory_budget_detail::t_refusal, std::nullopt);
}

void set_current_memory_account(std::shared_ptr<MemoryAccount> account) {
    memory_budget_detail::set_current(std::move(account));
}

MemoryAccountScope::MemoryAccountScope(std::shared_ptr<MemoryAccount> account) : previous_(t_current_account) {
    memory_budget_detail::set_current(std::move(account));
}
MemoryAccountScope::~MemoryAccountScope() { memory_budget_detail::set_current(std::move(previous_)); }

MemoryAccountPause::MemoryAccountPause() : paused_(t_current_account) { memory_budget_detail::set_current(nullptr); }
MemoryAccountPause::~MemoryAccountPause() { memory_budget_detail::set_current(std::move(paused_)); }

Result<void> charge_read_memory(std::string_view object, std::uint64_t n, std::string_view items,
                                std::uint64_t bytes_per_item) {
    if (t_allocating != nullptr) return t_allocating->charge(object, n, items, bytes_per_item);
    return check_memory_budget(object, n, items, bytes_per_item);
}

Result<void> charge_read_memory_bytes(std::string_view object, std::uint64_t n, std::string_view items,
                                      std::uint64_t total_bytes) {
    if (t_allocating != nullptr) return t_allocating->charge_bytes(object, n, items, total_bytes);
    return check_memory_budget_bytes(object, n, items, total_bytes);
}

void charge_list_growth(std::uint64_t items, std::uint64_t bytes, std::string_view what) {
    MemoryAccount* account = t_allocating;
    if (account == nullptr || !account->charges_growth()) return;
    if (auto r = account->charge_growth(items, bytes, what); !r) {
        const NotCharged outside;
        throw MemoryBudgetExceeded(std::move(r).error());
    }
}

}  // namespace tev_helper

// ---- The allocation hooks ----
//
// The replaced operator new and delete of every program that holds read
// accounts. Outside a read they cost one thread-local test on top of malloc
// and free. Sanitizer builds keep their own (they track new and delete
// themselves).

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {
using tev_helper::memory_budget_detail::t_allocating;

[[noreturn, gnu::noinline]] void refuse_allocation(tev_helper::MemoryAccount* account, std::size_t bytes) {
    t_allocating = nullptr;
    struct Back {
        tev_helper::MemoryAccount* account;
        ~Back() { t_allocating = account; }
    } back{account};
    tev_helper::Error refusal = account->allocation_refusal(bytes);
    tev_helper::memory_budget_detail::t_refusal = refusal;
    throw tev_helper::MemoryBudgetExceeded(std::move(refusal));
}

// malloc or posix_memalign, with the new handler's retries.
void* raw_allocate(std::size_t bytes, std::size_t alignment) {
    if (bytes == 0) bytes = 1;
    for (;;) {
        void* p = nullptr;
        if (alignment <= alignof(std::max_align_t)) {
            p = std::malloc(bytes);
        } else if (::posix_memalign(&p, alignment, bytes) != 0) {
            p = nullptr;
        }
        if (p != nullptr) [[likely]]
            return p;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) return nullptr;
        handler();
    }
}

[[gnu::noinline]] void* charged_allocate(tev_helper::MemoryAccount* account, std::size_t bytes,
                                         std::size_t alignment, bool nothrow) {
    if (!account->admits_allocation(bytes)) {
        if (nothrow) return nullptr;
        refuse_allocation(account, bytes);
    }
    void* p = raw_allocate(bytes, alignment);
    if (p != nullptr) account->note_allocation(::malloc_usable_size(p));
    return p;
}

inline void* allocate(std::size_t bytes, std::size_t alignment, bool nothrow) {
    if (tev_helper::MemoryAccount* account = t_allocating) [[unlikely]]
        return charged_allocate(account, bytes, alignment, nothrow);
    void* p = raw_allocate(bytes, alignment);
    if (p == nullptr && !nothrow) throw std::bad_alloc();
    return p;
}

inline void release(void* p) noexcept {
    if (p == nullptr) return;
    if (tev_helper::MemoryAccount* account = t_allocating) [[unlikely]]
        account->note_free(::malloc_usable_size(p));
    std::free(p);
}

inline std::size_t alignment_of(std::align_val_t a) { return static_cast<std::size_t>(a); }
}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0, false); }
void* operator new[](std::size_t n) { return allocate(n, 0, false); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n, 0, true);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n, 0, true);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, alignment_of(a), false); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, alignment_of(a), false); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return allocate(n, alignment_of(a), true);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return allocate(n, alignment_of(a), true);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

#endif
