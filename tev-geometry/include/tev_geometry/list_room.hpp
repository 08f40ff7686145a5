// Room for the lists a reader writes whole from a count it knows: taken
// once, in small pages, before the first item. Small pages, because where
// the kernel must first get a huge page back from elsewhere its first
// touch stalls a read far longer than the faults it saves.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <variant>
#include <vector>

#include "tev_geometry/common/property.hpp"
#include "tev_geometry/growth.hpp"

namespace tev_geometry {

// A list about to take `more` of its `bound` items, holding no more than
// `held` (none unless said), takes room for all of them at once, so its
// first rooms are never copied into larger ones. Past the memory budget
// (its refusal is a `std::bad_alloc`) or without a bound the list is left
// as it is, to grow as it is filled.
template <typename T>
void room_for_whole_list(std::vector<T>& v, std::size_t more, std::size_t bound, std::size_t held = 0) {
    if (v.size() > held || bound <= v.size() + more) return;
    try {
        reserve_exactly(v, bound, Pages::Small);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

// The dense value list of a column of `V` held in memory, the list a
// batch of rows is appended to; none where the column keeps its values
// in another form.
template <typename V>
std::vector<V>* buffered_values(RawProperty& raw) {
    auto* c = std::get_if<CachedPropertyContainer<V>>(&raw.data);
    if (c == nullptr) return nullptr;
    auto& m = c->make_mut();
    if (m.storage_type() != typeid(BufferedPropertyValues<V>)) return nullptr;
    return &static_cast<BufferedPropertyValues<V>*>(m.storage())->values;
}

} // namespace tev_geometry
