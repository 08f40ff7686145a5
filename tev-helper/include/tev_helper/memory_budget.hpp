#pragma once

// How much memory values that a file or a reply only declares may take.
//
// A header number costs nothing to lie with: a constant array's Count, a
// regular lattice, the absent traces of a sparse cube or a netCDF fill
// value stand for values that no byte of the input backs. Before such a
// count sizes an allocation, a reservation or a loop, it is held against
// this budget: the least of half of the memory the system can still give
// (MemAvailable), the cgroup's limit, the address-space limit and the
// setting (FERROX_MEMORY_BUDGET in bytes, or set_memory_budget_limit). A
// file never gets all the memory the machine has left: the other half
// stays for the rest of the program and the machine. The setting replaces
// the half, so it may raise the budget up to MemAvailable, never above it
// nor above the cgroup's or the address-space limit. Both roads check it,
// memory and upload, since the server holds the values too.

#include <atomic>
#include <cstddef>
#include <new>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tev_helper/error.hpp"

namespace tev_helper {

// The figures the budget is made of, in bytes; nullopt where the system
// (or the user) sets none.
struct MemoryFigures {
    std::optional<std::uint64_t> mem_available;        // /proc/meminfo's MemAvailable
    std::optional<std::uint64_t> cgroup_limit;         // memory.max of the cgroup and its ancestors
    std::optional<std::uint64_t> address_space_limit;  // RLIMIT_AS
    std::optional<std::uint64_t> setting;              // FERROX_MEMORY_BUDGET, set_memory_budget_limit
};

// The figures as the system and the settings give them now.
[[nodiscard]] MemoryFigures current_memory_figures();

// The budget those figures allow: the least of half of MemAvailable (the
// setting in its place, at most MemAvailable), the cgroup's limit and the
// address-space limit. Without any figure there is no bound (the largest
// count).
[[nodiscard]] std::uint64_t memory_budget_of(const MemoryFigures& figures);

// The budget in bytes, read afresh at each call (the figures it takes
// change while the program runs).
[[nodiscard]] std::uint64_t memory_budget();

// The budget a check in the code running on this thread holds to: the
// current read's (its account's, taken when the read opened it), else
// memory_budget(). A read's arrays are checked against the budget its whole
// account is held to, without reading the system's figures again for each
// of them.
[[nodiscard]] std::uint64_t read_memory_budget();

// Sets the budget to `limit` bytes for the whole process (at most
// MemAvailable and the limits; with FERROX_MEMORY_BUDGET also set, the
// lower of the two holds); nullopt takes the setting back.
void set_memory_budget_limit(std::optional<std::uint64_t> limit);

// Fails "{object} declares {n} {items}; they need {bytes} bytes, more than
// the memory budget of {budget} bytes" when n values of `bytes_per_item`
// bytes do not fit. The product is overflow-checked: an overflowing one
// never fits.
// The budget is read_memory_budget(): inside a read, the read's own.
Result<void> check_memory_budget(std::string_view object, std::uint64_t n, std::string_view items,
                                 std::uint64_t bytes_per_item);

// The same check when the caller already has the byte total.
Result<void> check_memory_budget_bytes(std::string_view object, std::uint64_t n, std::string_view items,
                                       std::uint64_t total_bytes);

// ---- One account per read ----
//
// A check at one site sees one array; an object of thirty arrays, each
// under the budget, still takes thirty times it, and a reader that forgets
// the check is not bounded at all. A read therefore has one account,
// opened where the read starts (run_parser) with the budget of that moment
// and held by the read's sink: whatever the read declares it will hold
// (decoded arrays, expanded instances, lists of a known length) is charged
// to it before it is allocated, and the model's lists charge their growth
// to it as they grow. The first charge that takes the account past the
// budget fails the read with the budget text, naming the object and the
// sum the read has then reached.
//
// Declared charges and list growth count the same memory twice when a
// declared array ends up in a list, so the account holds the larger of the
// two sums, never their total: a file that declares more than the budget
// is refused before its first byte is decoded, and a read that declares
// nothing is refused when its lists outgrow the budget.
//
// An upload holds what it reads only until it is sent: its lists grow for
// a batch, the batch leaves, and they are emptied or dropped for the next.
// Each message the upload sends settles the growth so far (settle_growth),
// so that its figure is what the lists grew by since the last message went
// out: a batch that grows past the budget before anything of it is sent
// (one geometry of the file held whole) is refused, a file of any length
// sent batch by batch is not. Its declared sum stays whole: the decoded
// total of what it sends.
//
// Declared sums and list growth see what the reader reports; the account
// also holds what the read itself allocates. Every block allocated on a
// thread while the account is current there is charged to it, whoever
// allocates it (the model, the reader's own buffers and tables, a
// library's C++ or C code: operator new and malloc alike), and its free
// credits the account it was charged to, on whichever thread it is freed.
// What other threads, other reads or the program's caches hold costs the
// read nothing. An operator new that would take that figure past the
// budget is refused with the budget text before it is made (a
// std::bad_alloc, MemoryBudgetExceeded); a C library's malloc is charged
// and not failed inside the library's call, and the read refuses at its
// next step (its next charge, the next message an upload sends, its end:
// check_read_memory). On an upload a sent message credits the account
// when it is freed on the network's thread; nothing else is settled.
class MemoryAccount {
public:
    // `name` stands for the read in the texts of list growth (the file's
    // name); `charges_growth` whether the model's lists charge it (a read
    // into memory keeps its lists; an upload sends and reuses them).
    MemoryAccount(std::string name, std::uint64_t budget, bool charges_growth);

    ~MemoryAccount();
    MemoryAccount(const MemoryAccount&) = delete;
    MemoryAccount& operator=(const MemoryAccount&) = delete;

    // Charges n values of `bytes_per_item` bytes declared by `object`;
    // past the budget: "{object} declares {n} {items}; they need {sum}
    // bytes, more than the memory budget of {budget} bytes", the charge
    // not taken. The product is overflow-checked.
    Result<void> charge(std::string_view object, std::uint64_t n, std::string_view items,
                        std::uint64_t bytes_per_item);
    // The same with the byte total given.
    Result<void> charge_bytes(std::string_view object, std::uint64_t n, std::string_view items,
                              std::uint64_t total_bytes);
    // A list grown by `bytes` to hold `items` entries of what it holds
    // (`what`: "points", "values"); past the budget: "{name}: a list of
    // {items} {what} needs {sum} bytes, more than the memory budget of
    // {budget} bytes".
    Result<void> charge_growth(std::uint64_t items, std::uint64_t bytes, std::string_view what = "entries");
    // Takes back growth charged for room that was not taken.
    void uncharge_growth(std::uint64_t bytes);

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] std::uint64_t budget() const { return budget_; }
    [[nodiscard]] bool charges_growth() const { return charges_growth_; }
    // The account's figure: the largest of the declared and the grown
    // sums and the allocated figure.
    [[nodiscard]] std::uint64_t charged() const;
    [[nodiscard]] std::uint64_t declared() const { return declared_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t grown() const { return grown_.load(std::memory_order_relaxed); }
    // A batch has been sent: the growth charged so far no longer counts.
    void settle_growth();

    // What the read's allocations hold now: what they took less what of
    // it was freed, wherever.
    [[nodiscard]] std::uint64_t allocated() const;
    // Past the budget: "{name} needs {bytes} bytes while it is read, more
    // than the memory budget of {budget} bytes".
    Result<void> check_allocated();

    // The hooks of the allocator (memory_budget.cpp): an allocation of
    // `bytes` about to be made by operator new (false: refused, nothing
    // charged), and one of `bytes` made. A block's free credits the
    // account of its tag.
    [[nodiscard]] bool admits_allocation(std::size_t bytes);
    void note_allocation(std::size_t bytes);
    [[nodiscard]] std::uint64_t allocation_tag() const { return tag_; }
    // The refusal of an allocation of `bytes`: the budget text.
    [[nodiscard]] Error allocation_refusal(std::size_t bytes) const;

private:
    Result<void> add(std::atomic<std::uint64_t>& sum, const std::atomic<std::uint64_t>& other,
                     std::string_view object, std::uint64_t n, std::string_view items, std::uint64_t bytes,
                     bool growth = false);

    std::string name_;
    std::uint64_t budget_;
    bool charges_growth_;
    std::atomic<std::uint64_t> declared_{0};
    std::atomic<std::uint64_t> grown_{0};
    // After a refusal the read still has to unwind and name it: small
    // allocations then get a little room past where the read stood when it
    // was refused (a library may have taken it well past the budget).
    std::atomic<bool> refused_{false};
    std::atomic<std::uint64_t> unwind_limit_{0};
    void note_refusal(std::uint64_t held);
    // The account's slot among the allocator's tallies (0: none free).
    std::uint64_t tag_;
};

// What list growth and a refused allocation throw when the charge fails
// (neither can answer an error value); the read's entry turns it back into
// the error. A std::bad_alloc, as operator new may throw nothing else.
class MemoryBudgetExceeded : public std::bad_alloc {
public:
    explicit MemoryBudgetExceeded(Error error) : error_(std::move(error)), what_(error_.full()) {}
    [[nodiscard]] const Error& error() const { return error_; }
    [[nodiscard]] const char* what() const noexcept override { return what_.c_str(); }

private:
    Error error_;
    std::string what_;
};

// The account of the read running on this thread, or nullptr.
[[nodiscard]] std::shared_ptr<MemoryAccount> current_memory_account();

// Makes `account` the current one of this thread until the scope ends (the
// one before comes back then); the thread holds it meanwhile. A scope
// never spans a suspension: a read's code is run under its account by the
// executor it runs on (tev_parsers::run_parser), each time it resumes, on
// whichever thread.
class MemoryAccountScope {
public:
    explicit MemoryAccountScope(std::shared_ptr<MemoryAccount> account);
    ~MemoryAccountScope();
    MemoryAccountScope(const MemoryAccountScope&) = delete;
    MemoryAccountScope& operator=(const MemoryAccountScope&) = delete;

private:
    std::shared_ptr<MemoryAccount> previous_;
};

// Makes `account` (or none) this thread's current one from now on; for the
// code that goes on after a read ended inside the read's own turn on the
// thread (the scope of that turn puts the thread's own back at its end).
void set_current_memory_account(std::shared_ptr<MemoryAccount> account);

// Steps out of the current account while a read waits for something
// outside it (a network write): code that runs on the thread meanwhile is
// no part of the read. The account comes back, on the thread the read
// resumes on, when the pause ends.
class MemoryAccountPause {
public:
    MemoryAccountPause();
    ~MemoryAccountPause();
    MemoryAccountPause(const MemoryAccountPause&) = delete;
    MemoryAccountPause& operator=(const MemoryAccountPause&) = delete;

private:
    std::shared_ptr<MemoryAccount> paused_;
};

// A call into a library whose own C++ code allocates (GDAL) while a read is
// current: inside it a throwing operator new is charged but never refused,
// as malloc is, since the budget's exception thrown through the library's
// frames would leave its state half made (an open it still thinks in
// progress). The read refuses at its next step (check_read_memory after
// the call). A nothrow operator new is refused there as anywhere: its
// caller takes the null, and the refusal is kept for
// take_allocation_refusal.
class LibraryCall {
public:
    LibraryCall() noexcept;
    ~LibraryCall();
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;
};

// A charge of the read running on this thread; outside a read, the check
// of the budget alone (check_memory_budget).
Result<void> charge_read_memory(std::string_view object, std::uint64_t n, std::string_view items,
                                std::uint64_t bytes_per_item);
Result<void> charge_read_memory_bytes(std::string_view object, std::uint64_t n, std::string_view items,
                                      std::uint64_t total_bytes);

// A model list of `what` ("points") about to grow by `bytes` to `items`
// entries: charged to the current account when it charges growth; past the
// budget this throws MemoryBudgetExceeded. Nothing happens outside a read.
void charge_list_growth(std::uint64_t items, std::uint64_t bytes, std::string_view what = "entries");
// Takes back a list's charge of `bytes` whose room the system then refused.
void uncharge_list_growth(std::uint64_t bytes);

// settle_growth of the read running on this thread (an upload that has
// sent a message); nothing outside a read.
void settle_read_growth();

// check_allocated of the read running on this thread: a reader calls it
// after calls of a library that allocates with malloc (and where a batch
// is taken). Success outside a read.
Result<void> check_read_memory();

// Hands the block at `block` (as operator new or malloc gave it) over from
// the account it was charged to, which is credited, to none: what a read
// sends away (an upload's encoded message) leaves the read when it is
// handed over, not when the transport frees it.
void leave_read_account(const void* block) noexcept;

// Pages a read maps for itself (mmap, mremap) instead of taking them from
// the allocator, which would never see them: `bytes` more of them are
// charged to the account current on this thread before they are taken,
// refused as an operator new of that size would be (MemoryBudgetExceeded,
// nothing charged). Answers the tag to credit them to when they are given
// back or their mapping fails (0 outside a read: nothing to credit).
[[nodiscard]] std::uint64_t charge_mapped_pages(std::uint64_t bytes);
// The tag charge_mapped_pages would charge on this thread now (0: none),
// so that a mapping charged to it already is charged only its growth.
[[nodiscard]] std::uint64_t current_allocation_tag() noexcept;
// Mapped pages charged to `tag` given back: the account is credited on any
// thread, and nothing once it has closed.
void credit_mapped_pages(std::uint64_t tag, std::uint64_t bytes) noexcept;

// malloc for a library that takes a null pointer well (its call then
// fails cleanly, as an XML parser's "out of memory"): nullptr where the
// allocation would take the running read's account past its budget, the
// refusal kept for take_allocation_refusal; else malloc's block, charged
// as any.
[[nodiscard]] void* malloc_within_budget(std::size_t bytes) noexcept;
// The same for realloc: the growth is what the budget is asked for; a
// refused growth leaves the block as it was.
[[nodiscard]] void* realloc_within_budget(void* block, std::size_t bytes) noexcept;

}  // namespace tev_helper
