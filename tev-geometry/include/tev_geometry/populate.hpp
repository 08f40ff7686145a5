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

// The fresh lists of one read, mapped for writing a room at a time: in huge
// pages while the kernel hands them over at once (a tenth of the cost of
// small ones), in small pages for the rest of the read from the first room
// that maps more slowly than small pages would. Huge pages cut from memory
// the system has left unused for a while come back several times slower
// than small pages; the read then pays for one room of them, not for all.
class FreshPages {
public:
    // [data, data + bytes) was just taken for a list and none of it has
    // been written yet.
    void taken(void* data, std::size_t bytes);
    // populate_for_writing of a room of a list taken above, whose room ends
    // at `end`.
    void populate(void* data, std::size_t bytes, void* end);
    // Maps [data, data + bytes) of a list taken above, whose room ends at
    // `end`, for writing, and on to the next 2 MiB bound (not past `end`),
    // so that a caller going through the room in pieces never finds a step
    // it must time half mapped; returns where the mapped part ends. Only
    // the whole, aligned 2 MiB steps go through populate and are timed: the
    // part before the first bound and the part after the last lie outside
    // every huge page the list holds and take small pages whatever the
    // kernel has at hand, so they are mapped untimed (timed, a slow head of
    // small pages would turn the whole read to small pages before a single
    // huge one was tried).
    void* map_for_writing(void* data, std::size_t bytes, void* end);
    // Whether rooms still get huge pages: a caller filling several lists
    // at once takes the huge-page advice back from its other rooms once
    // this turns false.
    [[nodiscard]] bool huge() const { return huge_; }

private:
    bool huge_ = true;
};

} // namespace tev_geometry
