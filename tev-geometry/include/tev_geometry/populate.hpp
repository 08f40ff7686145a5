#pragma once

#include <cstddef>

namespace tev_geometry {

// Maps the pages of [data, data + bytes) for writing in one call, where the
// caller is about to write the whole range: the kernel then takes one trap
// for the range instead of one a page (a quarter of the cost of faulting
// fresh memory in). Small pages, so no compaction for huge ones. Only a
// hint: below a few pages, or on a kernel without it, nothing changes but
// the speed, and a range the kernel cannot map now still faults in as it
// is written.
void populate_for_writing(void* data, std::size_t bytes);

} // namespace tev_geometry
