#include "tev_geometry/populate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::size_t kStep = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;

// A fresh anonymous mapping with a 2 MiB bound `base` in it, and room for
// five steps after that bound.
class Fresh {
public:
    Fresh() {
        map_ = ::mmap(nullptr, kLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map_ == MAP_FAILED) return;
        base_ = (reinterpret_cast<std::uintptr_t>(map_) + kStep - 1) & ~(kStep - 1);
    }
    ~Fresh() {
        if (map_ != MAP_FAILED) ::munmap(map_, kLength);
    }
    Fresh(const Fresh&) = delete;
    Fresh& operator=(const Fresh&) = delete;
    [[nodiscard]] bool ok() const { return map_ != MAP_FAILED; }
    [[nodiscard]] unsigned char* at(std::size_t offset) const { return reinterpret_cast<unsigned char*>(base_ + offset); }
    // The whole pages of [from, to) the kernel holds in memory, and those
    // it does not.
    [[nodiscard]] std::size_t resident(std::size_t from, std::size_t to) const { return count(from, to, true); }
    [[nodiscard]] std::size_t absent(std::size_t from, std::size_t to) const { return count(from, to, false); }

private:
    static constexpr std::size_t kLength = 7 * kStep;
    [[nodiscard]] std::size_t count(std::size_t from, std::size_t to, bool in) const {
        from = (from + kPage - 1) & ~(kPage - 1);
        to &= ~(kPage - 1);
        if (to <= from) return 0;
        std::vector<unsigned char> pages((to - from) / kPage);
        if (::mincore(at(from), to - from, pages.data()) != 0) return 0;
        std::size_t n = 0;
        for (const unsigned char p : pages) n += ((p & 1U) != 0) == in ? 1 : 0;
        return n;
    }
    void* map_ = MAP_FAILED;
    std::uintptr_t base_ = 0;
};

bool populate_works() {
#ifdef MADV_POPULATE_WRITE
    const Fresh probe;
    return probe.ok() && ::madvise(probe.at(0), 16 * kPage, MADV_POPULATE_WRITE) == 0;
#else
    return false;
#endif
}

// A piece of a room mapped for writing is mapped on to the next 2 MiB
// bound and no further (never past the room's end), so that the next piece
// starts its first whole step on fresh pages; the bytes already written
// stay as they were; an empty piece maps nothing.
TEST(FreshPages, MapsAPieceOnToTheNextBoundAndNoFurther) {
    if (!populate_works()) GTEST_SKIP() << "the kernel maps no range for writing in one call";
    struct Case {
        std::string what;
        std::size_t data;   // offsets from a 2 MiB bound
        std::size_t bytes;
        std::size_t end;    // the room's end
        std::size_t mapped; // where the mapped part ends
    };
    const std::size_t head = 3 * kPage + 16;
    const std::vector<Case> cases = {
        {"a whole unaligned room", head, 3 * kStep, head + 3 * kStep, head + 3 * kStep},
        {"a few bytes before the first bound", head, 100, 4 * kStep, kStep},
        {"a piece across one bound", kStep - 10 * kPage, 20 * kPage, 4 * kStep, 2 * kStep},
        {"a whole step on the bounds", kStep, kStep, 4 * kStep, 2 * kStep},
        {"a piece reaching past the room's end", kStep + 5 * kPage, kStep, 2 * kStep + 40 * kPage,
         2 * kStep + 40 * kPage},
        {"an empty piece", head, 0, 4 * kStep, head},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Fresh fresh;
        ASSERT_TRUE(fresh.ok());
        tev_geometry::FreshPages pages;
        pages.taken(fresh.at(c.data), c.end - c.data);
        if (c.bytes > 0) *fresh.at(c.data) = 0x5a;
        void* const to = pages.map_for_writing(fresh.at(c.data), c.bytes, fresh.at(c.end));
        EXPECT_EQ(to, static_cast<void*>(fresh.at(c.mapped)));
        if (c.bytes > 0) {
            EXPECT_EQ(*fresh.at(c.data), 0x5a);
        }
        // Every whole step is mapped, and a head or tail too where it is
        // long enough to be worth a call.
        const std::size_t first = std::min(c.mapped, (c.data + kStep - 1) & ~(kStep - 1));
        const std::size_t last = std::max(first, c.mapped & ~(kStep - 1));
        EXPECT_EQ(fresh.absent(first, last), 0U);
        if (first - c.data >= 16 * kPage) {
            EXPECT_EQ(fresh.absent(c.data, first), 0U);
        }
        if (c.mapped - last >= 16 * kPage) {
            EXPECT_EQ(fresh.absent(last, c.mapped), 0U);
        }
        // Nothing from the next bound on (a kernel giving every range huge
        // pages maps the rest of the last one).
        EXPECT_EQ(fresh.resident((c.mapped + kStep - 1) & ~(kStep - 1), 6 * kStep), 0U);
    }
}

} // namespace
