#include "tev_geometry/growth.hpp"
#include "tev_geometry/populate.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace tev_geometry {

void advise_huge_pages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    // Below two blocks a buffer rarely holds a whole aligned one.
    if (bytes < 2 * kHugePage) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
    if (end <= begin) return;
    // A hint: where the kernel refuses it, the pages stay small.
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void populate_for_writing(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    constexpr std::uintptr_t kPage = 4096;
    // A few pages fault in as cheaply one by one.
    if (bytes < 16 * kPage) return;
    // Whole pages only: the first and last may be shared with other data
    // (they fault in when written, as before).
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kPage - 1);
    if (end <= begin) return;
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)bytes;
#endif
}

} // namespace tev_geometry
