#pragma once

// How much memory values that a file or a reply only declares may take.
//
// A header number costs nothing to lie with: a constant array's Count, a
// regular lattice, the absent traces of a sparse cube or a netCDF fill
// value stand for values that no byte of the input backs. Before such a
// count sizes an allocation, a reservation or a loop, it is held against
// this budget: the least of the memory the system can still give
// (MemAvailable), the cgroup's limit, the address-space limit and a
// setting that lowers it (FERROX_MEMORY_BUDGET in bytes, or
// set_memory_budget_limit). Both roads check it, memory and upload, since
// the server holds the values too.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tev_helper/error.hpp"

namespace tev_helper {

// The budget in bytes, read afresh at each call (the figures it takes
// change while the program runs).
[[nodiscard]] std::uint64_t memory_budget();

// Lowers the budget to `limit` bytes for the whole process; nullopt takes
// the setting back (FERROX_MEMORY_BUDGET still applies).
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
