#include "tev_geometry/growth.hpp"
#include "tev_geometry/populate.hpp"

#include <algorithm>
#include <chrono>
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

void FreshPages::taken(void* data, std::size_t bytes) {
    if (huge_) advise_huge_pages(data, bytes);
}

void FreshPages::populate(void* data, std::size_t bytes, void* end) {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    // A room of a slab a read writes at once is about one huge page; a
    // smaller one says too little about the kernel's pace.
    if (!huge_ || bytes < kHugePage / 2) {
        populate_for_writing(data, bytes);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    populate_for_writing(data, bytes);
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    // Huge pages the kernel has at hand map at 7-40 bytes a nanosecond,
    // small ones at 1.5-3.5 (the lower on a busy machine), and huge ones the
    // system must first get back at about 0.35. A busy machine also stalls
    // a single room now and then to 1 byte a nanosecond, which must not cost
    // the rest of the read its huge pages: the line is drawn below that.
    constexpr std::int64_t kSlowBytesPerMicrosecond = 1000;
    if (took.count() * kSlowBytesPerMicrosecond <= static_cast<std::int64_t>(bytes) * 1000) return;
    huge_ = false;
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(data) + bytes + kHugePage - 1) & ~(kHugePage - 1);
    const auto to = reinterpret_cast<std::uintptr_t>(end) & ~(kHugePage - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_NOHUGEPAGE);
}

void* FreshPages::map_for_writing(void* data, std::size_t bytes, void* end) {
    if (bytes == 0) return data;
    constexpr std::uintptr_t kStep = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t to = std::min(reinterpret_cast<std::uintptr_t>(end), (begin + bytes + kStep - 1) & ~(kStep - 1));
    const std::uintptr_t first = std::min(to, (begin + kStep - 1) & ~(kStep - 1));
    const std::uintptr_t last = std::max(first, to & ~(kStep - 1));
    populate_for_writing(data, first - begin);
    for (std::uintptr_t step = first; step < last; step += kStep) populate(reinterpret_cast<void*>(step), kStep, end);
    populate_for_writing(reinterpret_cast<void*>(last), to - last);
    return reinterpret_cast<void*>(to);
}

} // namespace tev_geometry
