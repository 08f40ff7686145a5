#pragma once
// Storage for the decomposition's large stores. They are read and written
// at random, so on big rings most of the time goes to page faults and TLB
// misses rather than to the algorithm's steps; a store of 2 MiB or more is
// mapped on its own and asks the kernel for huge pages, which cuts both by
// the ratio of the page sizes. Smaller stores use the ordinary heap.
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include <sys/mman.h>

namespace tev_algorithms::triangulation {

template <typename T>
struct LargeStoreAllocator {
    using value_type = T;
    static constexpr std::size_t kHuge = std::size_t{2} << 20;

    LargeStoreAllocator() = default;
    template <typename U>
    LargeStoreAllocator(const LargeStoreAllocator<U>&) noexcept {} // NOLINT(google-explicit-constructor)

    static std::size_t mapped_size(std::size_t n) { return (n * sizeof(T) + kHuge - 1) / kHuge * kHuge; }

    T* allocate(std::size_t n) {
        if (n * sizeof(T) < kHuge) return std::allocator<T>{}.allocate(n);
        void* p = mmap(nullptr, mapped_size(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        // Advice only: without huge pages the store still works.
        (void)madvise(p, mapped_size(n), MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kHuge) {
            std::allocator<T>{}.deallocate(p, n);
            return;
        }
        munmap(p, mapped_size(n));
    }
    template <typename U>
    friend bool operator==(const LargeStoreAllocator&, const LargeStoreAllocator<U>&) noexcept {
        return true;
    }
};

template <typename T>
using Store = std::vector<T, LargeStoreAllocator<T>>;

} // namespace tev_algorithms::triangulation
