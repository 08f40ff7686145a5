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

#include <cstdint>
#include <optional>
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

// Sets the budget to `limit` bytes for the whole process (at most
// MemAvailable and the limits; with FERROX_MEMORY_BUDGET also set, the
// lower of the two holds); nullopt takes the setting back.
void set_memory_budget_limit(std::optional<std::uint64_t> limit);

// Fails "{object} declares {n} {items}; they need {bytes} bytes, more than
// the memory budget of {budget} bytes" when n values of `bytes_per_item`
// bytes do not fit. The product is overflow-checked: an overflowing one
// never fits.
Result<void> check_memory_budget(std::string_view object, std::uint64_t n, std::string_view items,
                                 std::uint64_t bytes_per_item);

// The same check when the caller already has the byte total.
Result<void> check_memory_budget_bytes(std::string_view object, std::uint64_t n, std::string_view items,
                                       std::uint64_t total_bytes);

}  // namespace tev_helper
