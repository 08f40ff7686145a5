#include "tev_helper/memory_budget.hpp"
#include "tev_helper/allocation_refusal.hpp"
#include "tev_helper/refusing_library_call.hpp"
#include "tev_helper/byte_setting.hpp"
#include "tev_helper/wide_count.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <new>
#include <cstdlib>
#include <cctype>
#include <cerrno>
#include <cstring>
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
    const auto budget = read_memory_budget();
    if (total_bytes <= budget) return {};
    return failf("{} declares {} {}; they need {} bytes, more than the memory budget of {} bytes", object, n, items,
                 total_bytes, budget);
}

Result<void> check_memory_budget(std::string_view object, std::uint64_t n, std::string_view items,
                                 std::uint64_t bytes_per_item) {
    const auto budget = read_memory_budget();
    const WideCount total = static_cast<WideCount>(n) * bytes_per_item;
    if (total <= budget) return {};
    const std::string digits = wide_decimal(total);
    return failf("{} declares {} {}; they need {} bytes, more than the memory budget of {} bytes", object, n, items,
                 digits, budget);
}

// ---- The account ----

namespace memory_budget_detail {
// The current account of this thread: held here while a scope runs, and
// as a plain pointer for the allocation hooks, which must not touch a
// shared_ptr (nor anything that allocates).
thread_local std::shared_ptr<MemoryAccount> t_current_account;
[[gnu::tls_model("initial-exec")]] thread_local MemoryAccount* t_allocating = nullptr;
// How deep this thread is in LibraryCall scopes: operator new refuses
// nothing there.
[[gnu::tls_model("initial-exec")]] thread_local int t_library_calls = 0;
// How deep this thread is in RefusingLibraryCall scopes: malloc refuses
// there what would pass the budget.
[[gnu::tls_model("initial-exec")]] thread_local int t_refusing_calls = 0;

// The last refused allocation of this thread (take_allocation_refusal),
// and the tag of the account it was refused to: a refusal of another read
// that ran on this thread is none of the current one's.
thread_local std::optional<Error> t_refusal;
thread_local std::uint64_t t_refusal_tag = 0;

void set_current(std::shared_ptr<MemoryAccount> account) {
    t_allocating = account.get();
    t_current_account = std::move(account);
}

// The tallies of what each open account's allocations hold. Every block
// carries the tag of the account it was charged to, its slot here and the
// slot's generation, so that freeing it credits that account on whichever
// thread it is freed, and nothing once the account is closed (the slot's
// generation has moved on by then). A slot's word is its generation in the
// high bits and the bytes in the low ones, so that a credit compares and
// takes in one step.
constexpr unsigned kSlotBits = 10;
constexpr std::uint32_t kSlots = std::uint32_t{1} << kSlotBits;
constexpr unsigned kBytesBits = 44;
constexpr std::uint64_t kBytesMask = (std::uint64_t{1} << kBytesBits) - 1;
constexpr std::uint64_t kGenerationMask = (std::uint64_t{1} << (64 - kBytesBits)) - 1;

struct alignas(64) Slot {
    std::atomic<std::uint64_t> word{0};
    std::atomic<bool> taken{false};
};
Slot g_slots[kSlots];
std::atomic<std::uint32_t> g_next_slot{0};

// A free slot's tag (slot 0 is none: the account then keeps no tally of
// its allocations, only of its charges).
std::uint64_t open_slot() {
    for (std::uint32_t tries = 0; tries < kSlots; ++tries) {
        const std::uint32_t slot = 1 + g_next_slot.fetch_add(1, std::memory_order_relaxed) % (kSlots - 1);
        if (g_slots[slot].taken.exchange(true, std::memory_order_acquire)) continue;
        const std::uint64_t generation = g_slots[slot].word.load(std::memory_order_relaxed) >> kBytesBits;
        g_slots[slot].word.store(generation << kBytesBits, std::memory_order_relaxed);
        return generation << kSlotBits | slot;
    }
    return 0;
}

void close_slot(std::uint64_t tag) {
    if (tag == 0) return;
    Slot& slot = g_slots[tag & (kSlots - 1)];
    const std::uint64_t next = ((tag >> kSlotBits) + 1) & kGenerationMask;
    slot.word.store(next << kBytesBits, std::memory_order_relaxed);
    slot.taken.store(false, std::memory_order_release);
}

std::uint64_t slot_bytes(std::uint64_t tag) {
    if (tag == 0) return 0;
    return g_slots[tag & (kSlots - 1)].word.load(std::memory_order_relaxed) & kBytesMask;
}

// A block of `bytes` charged to the open account of `tag`.
inline void charge_block(std::uint64_t tag, std::uint64_t bytes) {
    g_slots[tag & (kSlots - 1)].word.fetch_add(std::min(bytes, kBytesMask), std::memory_order_relaxed);
}

// A block of `bytes` charged to `tag` freed: its account is credited if it
// is still open.
inline void credit_block(std::uint64_t tag, std::uint64_t bytes) {
    std::atomic<std::uint64_t>& word = g_slots[tag & (kSlots - 1)].word;
    const std::uint64_t generation = tag >> kSlotBits;
    std::uint64_t before = word.load(std::memory_order_relaxed);
    for (;;) {
        if (before >> kBytesBits != generation) return;
        const std::uint64_t held = before & kBytesMask;
        const std::uint64_t after = before - std::min(held, bytes);
        if (word.compare_exchange_weak(before, after, std::memory_order_relaxed)) return;
    }
}

// The room a read that was refused still gets for small allocations, to
// unwind and name the refusal.
constexpr std::uint64_t kUnwindRoom = std::uint64_t{8} << 20;
constexpr std::size_t kUnwindAllocation = std::size_t{64} << 10;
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
      tag_(memory_budget_detail::open_slot()) {
    // A refusal of an earlier read on this thread is no cause of what
    // fails in this one.
    memory_budget_detail::t_refusal.reset();
}

MemoryAccount::~MemoryAccount() { memory_budget_detail::close_slot(tag_); }

std::uint64_t MemoryAccount::allocated() const { return memory_budget_detail::slot_bytes(tag_); }

std::uint64_t MemoryAccount::charged() const {
    return std::max({declared_.load(std::memory_order_relaxed), grown_.load(std::memory_order_relaxed), allocated()});
}

void MemoryAccount::note_allocation(std::size_t bytes) {
    if (tag_ != 0) memory_budget_detail::charge_block(tag_, bytes);
}

void MemoryAccount::note_refusal(std::uint64_t held) {
    // The room to unwind is counted from where the read stood when it was
    // refused: a library may have taken it well past the budget by then.
    const std::uint64_t from = std::max(held, budget_);
    const std::uint64_t limit = from > std::numeric_limits<std::uint64_t>::max() - memory_budget_detail::kUnwindRoom
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : from + memory_budget_detail::kUnwindRoom;
    std::uint64_t before = unwind_limit_.load(std::memory_order_relaxed);
    while (before < limit && !unwind_limit_.compare_exchange_weak(before, limit, std::memory_order_relaxed)) {
    }
}

bool MemoryAccount::admits_allocation(std::size_t bytes) {
    const std::uint64_t held = allocated();
    if (bytes <= budget_ && held <= budget_ - bytes) return true;
    if (!refused_.exchange(true, std::memory_order_relaxed)) {
        note_refusal(held);
        return false;
    }
    // Refused once already: the read is unwinding.
    return bytes <= memory_budget_detail::kUnwindAllocation &&
           held + bytes <= unwind_limit_.load(std::memory_order_relaxed);
}

Error MemoryAccount::allocation_refusal(std::size_t bytes) const {
    const WideCount total = static_cast<WideCount>(allocated()) + bytes;
    return Error::format("{} needs {} bytes while it is read, more than the memory budget of {} bytes", name_,
                         wide_decimal(total), budget_);
}

Result<void> MemoryAccount::check_allocated() {
    const std::uint64_t held = allocated();
    if (held <= budget_) return {};
    const NotCharged outside;
    note_refusal(held);
    refused_.store(true, std::memory_order_relaxed);
    return std::unexpected(Error::format("{} needs {} bytes while it is read, more than the memory budget of {} bytes",
                                         name_, held, budget_));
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
            // Each charge is also a step at which what the read's
            // libraries took meanwhile (charged, never refused inside
            // their calls) is held to the budget. A charge so refused is
            // not kept: a later failure names its own cause.
            auto checked = check_allocated();
            if (!checked) sum.fetch_sub(bytes, std::memory_order_relaxed);
            return checked;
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
    // The lists' growth so far has left them with the message; what the
    // read's allocations hold is not settled: a sent message credits the
    // account when it is freed, wherever that is, and nothing else does.
    grown_.store(0, std::memory_order_relaxed);
}

void settle_read_growth() {
    if (t_allocating != nullptr) t_allocating->settle_growth();
}

LibraryCall::LibraryCall() noexcept { ++memory_budget_detail::t_library_calls; }
LibraryCall::~LibraryCall() { --memory_budget_detail::t_library_calls; }
RefusingLibraryCall::RefusingLibraryCall() noexcept { ++memory_budget_detail::t_refusing_calls; }
RefusingLibraryCall::~RefusingLibraryCall() { --memory_budget_detail::t_refusing_calls; }

Result<void> check_read_memory() {
    if (t_allocating == nullptr) return {};
    return t_allocating->check_allocated();
}

std::shared_ptr<MemoryAccount> current_memory_account() { return t_current_account; }

std::uint64_t read_memory_budget() {
    if (const auto& account = t_current_account) return account->budget();
    return memory_budget();
}

std::optional<Error> take_allocation_refusal() {
    if (!memory_budget_detail::t_refusal) return std::nullopt;
    const std::uint64_t current = t_allocating != nullptr ? t_allocating->allocation_tag() : 0;
    const NotCharged outside;
    std::optional<Error> refusal = std::exchange(memory_budget_detail::t_refusal, std::nullopt);
    const std::uint64_t tag = std::exchange(memory_budget_detail::t_refusal_tag, 0);
    if (!refusal || tag != current) return std::nullopt;
    return refusal;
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

void* malloc_within_budget(std::size_t bytes) noexcept {
    if (MemoryAccount* account = t_allocating; account != nullptr && !account->admits_allocation(bytes)) {
        const NotCharged outside;
        try {
            memory_budget_detail::t_refusal = account->allocation_refusal(bytes);
            memory_budget_detail::t_refusal_tag = account->allocation_tag();
        } catch (...) {
        }
        return nullptr;
    }
    return std::malloc(bytes);
}

void* realloc_within_budget(void* block, std::size_t bytes) noexcept {
    const std::size_t held = block == nullptr ? 0 : ::malloc_usable_size(block);
    if (MemoryAccount* account = t_allocating;
        account != nullptr && bytes > held && !account->admits_allocation(bytes - held)) {
        const NotCharged outside;
        try {
            memory_budget_detail::t_refusal = account->allocation_refusal(bytes - held);
            memory_budget_detail::t_refusal_tag = account->allocation_tag();
        } catch (...) {
        }
        return nullptr;
    }
    return std::realloc(block, bytes);
}

}  // namespace tev_helper

// ---- The allocation hooks ----
//
// Every program that holds read accounts replaces the C allocator's entry
// points (malloc, calloc, realloc and the aligned forms, for the C and C++
// libraries alike) and operator new and delete. Each block carries a
// header of 16 bytes before it: the tag of the account that was current
// on the thread when it was allocated (or none) and its size, so that its
// free credits that account, on any thread. Outside a read they cost one
// thread-local test and the header on top of the C library's allocator.
//
// A C library's allocation is charged and never failed by the budget
// inside its call (a library that meets a null pointer may not unwind
// cleanly): the read refuses at its next step, its next charge, batch or
// its end. operator new refuses, before it allocates, what would take the
// account past its budget, and throws when the system has no memory.
//
// Sanitizer builds keep the sanitizer's allocator (it has to see every
// block): there the sanitizer's hooks charge the account current where a
// block is allocated and credit the one current where it is freed, and
// operator new refuses as above.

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
    tev_helper::memory_budget_detail::t_refusal_tag = account->allocation_tag();
    throw tev_helper::MemoryBudgetExceeded(std::move(refusal));
}

// The refusal of a nothrow operator new: its caller takes the null (a
// library's "out of memory", a geometry it could not make), and the read
// names the budget's text in its place (take_allocation_refusal).
[[gnu::noinline]] void* refuse_quietly(tev_helper::MemoryAccount* account, std::size_t bytes) noexcept {
    t_allocating = nullptr;
    try {
        tev_helper::memory_budget_detail::t_refusal = account->allocation_refusal(bytes);
        tev_helper::memory_budget_detail::t_refusal_tag = account->allocation_tag();
    } catch (...) {
    }
    t_allocating = account;
    return nullptr;
}
}  // namespace

std::uint64_t tev_helper::charge_mapped_pages(std::uint64_t bytes) {
    tev_helper::MemoryAccount* account = t_allocating;
    if (account == nullptr || account->allocation_tag() == 0) return 0;
    // As a throwing operator new: refused before the pages are taken,
    // except inside a library's call, where the read refuses at its next
    // step.
    if (tev_helper::memory_budget_detail::t_library_calls == 0 && !account->admits_allocation(bytes)) {
        refuse_allocation(account, bytes);
    }
    account->note_allocation(bytes);
    return account->allocation_tag();
}

std::uint64_t tev_helper::current_allocation_tag() noexcept {
    const tev_helper::MemoryAccount* account = t_allocating;
    return account == nullptr ? 0 : account->allocation_tag();
}

void tev_helper::credit_mapped_pages(std::uint64_t tag, std::uint64_t bytes) noexcept {
    if (tag != 0) tev_helper::memory_budget_detail::credit_block(tag, bytes);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

extern "C" {
void* __libc_malloc(std::size_t bytes);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t bytes);
void* __libc_memalign(std::size_t alignment, std::size_t bytes);
void __libc_free(void* p);
}

namespace {
// Before each block: the tag of its account and its size, with the room
// taken before the block (16 bytes, or the alignment asked for) as the
// power of two in the top byte.
struct BlockHeader {
    std::uint64_t tag;
    std::uint64_t size_and_room;
};
static_assert(sizeof(BlockHeader) == 16);
constexpr std::uint64_t kSizeMask = (std::uint64_t{1} << 56) - 1;
constexpr unsigned kPlainRoom = 4;  // 16 bytes, the alignment malloc gives

BlockHeader* header_of(void* p) { return static_cast<BlockHeader*>(p) - 1; }
std::size_t room_of(const BlockHeader* h) { return std::size_t{1} << (h->size_and_room >> 56); }
std::size_t size_of(const BlockHeader* h) { return static_cast<std::size_t>(h->size_and_room & kSizeMask); }

// Puts the header into the block at `base` and charges it to the
// thread's current account.
inline void* place(void* base, unsigned room_bits, std::size_t bytes) {
    char* p = static_cast<char*>(base) + (std::size_t{1} << room_bits);
    BlockHeader* h = header_of(p);
    h->size_and_room = (static_cast<std::uint64_t>(room_bits) << 56) | bytes;
    h->tag = 0;
    if (tev_helper::MemoryAccount* account = t_allocating) [[unlikely]] {
        h->tag = account->allocation_tag();
        account->note_allocation(bytes + (std::size_t{1} << room_bits));
    }
    return p;
}

inline void credit(const BlockHeader* h) {
    if (h->tag != 0) [[unlikely]]
        tev_helper::memory_budget_detail::credit_block(h->tag, size_of(h) + room_of(h));
}

inline void* fail_enomem() {
    errno = ENOMEM;
    return nullptr;
}

void* hooked_malloc(std::size_t bytes) {
    if (bytes > kSizeMask) return fail_enomem();
    void* base = __libc_malloc(bytes + 16);
    return base == nullptr ? nullptr : place(base, kPlainRoom, bytes);
}

void* hooked_memalign(std::size_t alignment, std::size_t bytes) {
    if (alignment <= 16) return hooked_malloc(bytes);
    unsigned bits = 5;
    while ((std::size_t{1} << bits) < alignment) {
        if (++bits >= 48) return fail_enomem();
    }
    const std::size_t room = std::size_t{1} << bits;
    if (bytes > kSizeMask - room) return fail_enomem();
    void* base = __libc_memalign(room, bytes + room);
    return base == nullptr ? nullptr : place(base, bits, bytes);
}

void hooked_free(void* p) {
    if (p == nullptr) return;
    const BlockHeader* h = header_of(p);
    credit(h);
    __libc_free(static_cast<char*>(p) - room_of(h));
}

// operator new: the budget's refusal before the block is made, the
// system's as std::bad_alloc (after the new handler's tries).
void* allocate(std::size_t bytes, std::size_t alignment, bool nothrow) {
    if (tev_helper::MemoryAccount* account = t_allocating) [[unlikely]] {
        if ((nothrow || tev_helper::memory_budget_detail::t_library_calls == 0) &&
            !account->admits_allocation(bytes)) {
            if (nothrow) return refuse_quietly(account, bytes);
            refuse_allocation(account, bytes);
        }
    }
    if (bytes == 0) bytes = 1;
    for (;;) {
        void* p = alignment <= 16 ? hooked_malloc(bytes) : hooked_memalign(alignment, bytes);
        if (p != nullptr) [[likely]]
            return p;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            if (nothrow) return nullptr;
            throw std::bad_alloc();
        }
        handler();
    }
}

inline void release(void* p) noexcept { hooked_free(p); }

// Inside a RefusingLibraryCall: whether a C allocation of `bytes` more is
// refused by the current read's budget (the refusal then kept).
inline bool refused_in_call(std::size_t bytes) {
    if (tev_helper::memory_budget_detail::t_refusing_calls == 0) [[likely]]
        return false;
    tev_helper::MemoryAccount* account = t_allocating;
    if (account == nullptr || account->admits_allocation(bytes)) return false;
    refuse_quietly(account, bytes);
    errno = ENOMEM;
    return true;
}
}  // namespace

extern "C" {
void* malloc(std::size_t bytes) noexcept {
    if (refused_in_call(bytes)) [[unlikely]]
        return nullptr;
    return hooked_malloc(bytes);
}
void free(void* p) noexcept { hooked_free(p); }
void* calloc(std::size_t n, std::size_t size) noexcept {
    if (size != 0 && n > kSizeMask / size) return fail_enomem();
    const std::size_t bytes = n * size;
    if (bytes > kSizeMask - 16) return fail_enomem();
    if (refused_in_call(bytes)) [[unlikely]]
        return nullptr;
    void* base = __libc_calloc(1, bytes + 16);
    return base == nullptr ? nullptr : place(base, kPlainRoom, bytes);
}
void* realloc(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return malloc(bytes);
    if (bytes == 0) {
        hooked_free(p);
        return nullptr;
    }
    BlockHeader* h = header_of(p);
    const std::size_t old = size_of(h);
    // A refused growth leaves the block as it was, as a failed realloc does.
    if (bytes > old && refused_in_call(bytes - old)) [[unlikely]]
        return nullptr;
    if (room_of(h) == 16) {
        if (bytes > kSizeMask - 16) return fail_enomem();
        const BlockHeader was = *h;
        void* base = __libc_realloc(static_cast<char*>(p) - 16, bytes + 16);
        if (base == nullptr) return nullptr;
        credit(&was);
        return place(base, kPlainRoom, bytes);
    }
    void* q = hooked_malloc(bytes);
    if (q == nullptr) return nullptr;
    std::memcpy(q, p, std::min(old, bytes));
    hooked_free(p);
    return q;
}
void* reallocarray(void* p, std::size_t n, std::size_t size) noexcept {
    if (size != 0 && n > kSizeMask / size) return fail_enomem();
    return realloc(p, n * size);
}
void* memalign(std::size_t alignment, std::size_t bytes) noexcept { return hooked_memalign(alignment, bytes); }
void* aligned_alloc(std::size_t alignment, std::size_t bytes) noexcept { return hooked_memalign(alignment, bytes); }
int posix_memalign(void** out, std::size_t alignment, std::size_t bytes) noexcept {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    const int saved = errno;
    void* p = hooked_memalign(alignment, bytes);
    errno = saved;
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(std::size_t bytes) noexcept { return hooked_memalign(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), bytes); }
void* pvalloc(std::size_t bytes) noexcept {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (bytes > kSizeMask - page) return fail_enomem();
    return hooked_memalign(page, (bytes + page - 1) / page * page);
}
std::size_t malloc_usable_size(void* p) noexcept { return p == nullptr ? 0 : size_of(header_of(p)); }
}

void tev_helper::leave_read_account(const void* block) noexcept {
    if (block == nullptr) return;
    BlockHeader* h = header_of(const_cast<void*>(block));
    credit(h);
    h->tag = 0;
}

#else

// The sanitizer run time's allocator interface (GCC ships no header).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*on_allocation)(const volatile void*, std::size_t),
                                              void (*on_free)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace {
// The sanitizer's allocator: its hooks see every block made and freed.
// They cannot know which account a block was charged to: a free credits
// the account current on its thread, as most frees of a read happen there.
void on_allocation(const volatile void*, std::size_t bytes) {
    if (tev_helper::MemoryAccount* account = t_allocating) account->note_allocation(bytes);
}
void on_free(const volatile void* p) {
    if (tev_helper::MemoryAccount* account = t_allocating) {
        tev_helper::memory_budget_detail::credit_block(account->allocation_tag(),
                                                       __sanitizer_get_allocated_size(p));
    }
}
[[maybe_unused]] const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_allocation, on_free);

void* allocate(std::size_t bytes, std::size_t alignment, bool nothrow) {
    if (tev_helper::MemoryAccount* account = t_allocating) [[unlikely]] {
        if ((nothrow || tev_helper::memory_budget_detail::t_library_calls == 0) &&
            !account->admits_allocation(bytes)) {
            if (nothrow) return refuse_quietly(account, bytes);
            refuse_allocation(account, bytes);
        }
    }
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
        if (handler == nullptr) {
            if (nothrow) return nullptr;
            throw std::bad_alloc();
        }
        handler();
    }
}

inline void release(void* p) noexcept { std::free(p); }
}  // namespace

void tev_helper::leave_read_account(const void* block) noexcept {
    // The free of the block will credit whichever account is current where
    // it is freed; the account current here is credited now.
    if (block == nullptr) return;
    if (tev_helper::MemoryAccount* account = t_allocating) {
        tev_helper::memory_budget_detail::credit_block(account->allocation_tag(),
                                                       __sanitizer_get_allocated_size(block));
    }
}

#endif

namespace {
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
