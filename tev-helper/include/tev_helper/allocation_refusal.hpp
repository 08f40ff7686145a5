#pragma once

// The last allocation the running read's account refused on this thread.
// A library that catches std::bad_alloc answers with its own text ("unable
// to read ..."); the code around such a library asks here whether the
// cause was the budget, and answers with the budget text instead.

#include <optional>

#include "tev_helper/error.hpp"

namespace tev_helper {

// The refusal's text, or nullopt when no allocation of the running read
// was refused on this thread since the last take (another read's refusal
// on the thread is not its).
[[nodiscard]] std::optional<Error> take_allocation_refusal();

}  // namespace tev_helper
