#pragma once

// Growth of the model's large lists. Readers fill lists of millions of
// points, primitives and values; what such a fill costs is mostly the first
// write to each fresh page, not the copy of the items. Lists therefore grow
// geometrically (a reader adding a batch per call stays linear), and a new
// buffer large enough is marked for huge pages before anything is written
// into its free part, so filling it takes a fault per 2 MiB instead of one
// per 4 KiB page.
//
// Inside a read, a list charges the room it is about to take to the read's
// memory account before taking it (tev_helper::charge_list_growth): a
// reader is bounded by the lists it fills without a check of its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tev_geometryhelper/types/point.hpp"
#include "tev_helper/memory_budget.hpp"

namespace tev_geometry {

// What a list of T holds, as the refusal of its growth names it ("{file}:
// a list of {n} points needs ..."); the element types of the model name
// theirs beside their definitions.
template <typename T>
inline constexpr std::string_view kListItems = std::is_arithmetic_v<T> ? "values" : "entries";
template <typename T>
inline constexpr std::string_view kListItems<std::optional<T>> = "values";
template <>
inline constexpr std::string_view kListItems<tev_geometryhelper::types::Point> = "points";

// Charges the room a list of `T` is about to grow by, from `capacity` to
// `target` items, to the running read's account (throws
// tev_helper::MemoryBudgetExceeded past its budget).
template <typename T>
void charge_growth(std::size_t capacity, std::size_t target) {
    const std::size_t more = target - capacity;
    const std::uint64_t bytes = more > std::numeric_limits<std::uint64_t>::max() / sizeof(T)
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : static_cast<std::uint64_t>(more) * sizeof(T);
    tev_helper::charge_list_growth(target, bytes, kListItems<T>);
}

// Marks the whole 2 MiB blocks inside [data, data + bytes) for huge pages.
// Only a hint: smaller ranges are left alone, and a kernel that refuses the
// hint changes nothing but the speed.
void advise_huge_pages(const void* data, std::size_t bytes);

// Whether a list's new room is marked for huge pages. Small pages for a
// list filled item by item over a long read: on a busy machine the kernel
// compacts memory to hand out huge pages, and that costs more than their
// fewer faults save (measured on the mesh readers' lists).
enum class Pages : std::uint8_t { Huge, Small };

// Takes room for `target` items, charged first; room the system refuses
// is not left charged, so a later failure names its own cause.
template <typename T>
void reserve_charged(std::vector<T>& v, std::size_t target, Pages pages = Pages::Huge) {
    const std::size_t capacity = v.capacity();
    charge_growth<T>(capacity, target);
    try {
        v.reserve(target);
    } catch (...) {
        tev_helper::uncharge_list_growth(static_cast<std::uint64_t>(target - capacity) * sizeof(T));
        throw;
    }
    if (pages == Pages::Huge) advise_huge_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

// Room for at least `wanted` items: at least double the old capacity, the
// free part of a large new buffer marked for huge pages.
template <typename T>
void reserve_for_growth(std::vector<T>& v, std::size_t wanted, Pages pages = Pages::Huge) {
    if (v.capacity() >= wanted) return;
    reserve_charged(v, std::max(wanted, 2 * v.capacity()), pages);
}

// Room for exactly `wanted` items when there is less (a count the caller
// knows), marked as above.
template <typename T>
void reserve_exactly(std::vector<T>& v, std::size_t wanted, Pages pages = Pages::Huge) {
    if (v.capacity() >= wanted) return;
    reserve_charged(v, wanted, pages);
}

// Lists from this size on may jump to a caller's bound.
inline constexpr std::size_t kBoundedGrowthFrom = std::size_t{1} << 20;

// Room for at least `wanted` items, growing toward `bound`: a count the
// caller knows no list of this kind can exceed (e.g. from the bytes left in
// a file). A list of at least 1 MiB that must grow gets room for the whole
// bound at once, so it is never copied again and the pages it does not fill
// are never touched. Without a bound (0), with one no larger than doubling
// gives, or where the system refuses the room, it grows as above.
template <typename T>
void reserve_toward(std::vector<T>& v, std::size_t wanted, std::size_t bound, Pages pages = Pages::Huge) {
    if (v.capacity() >= wanted) return;
    if (bound >= wanted && bound / 2 > v.capacity() && v.size() * sizeof(T) >= kBoundedGrowthFrom) {
        try {
            reserve_exactly(v, bound, pages);
            return;
        } catch (const std::bad_alloc&) {
            // Also the budget's refusal (a MemoryBudgetExceeded): the
            // bound is room the list may never need, only what it does
            // need is held against the budget.
        } catch (const std::length_error&) {
        }
    }
    reserve_for_growth(v, wanted, pages);
}

} // namespace tev_geometry
