#pragma once

// For a writer whose file holds no value columns: a collection's parts lose
// their columns before they merge, so that one column name of two types in
// two parts is no reason to refuse the write. The write's ledger, made from
// the geometry handed in, still names every column as left out.

#include <vector>

#include "tev_geometry/geometry.hpp"

namespace tev_writers::writer_helper {

// Every part at every level, without recursion (nesting comes from outside).
inline void drop_part_columns(tev_geometry::ReadableSubdividedGeometry& collection) {
    using tev_geometry::GeometryKind;
    std::vector<tev_geometry::ReadableSubdividedGeometry*> pending{&collection};
    while (!pending.empty()) {
        auto* c = pending.back();
        pending.pop_back();
        for (auto& part : c->parts) {
            if (auto* p = part.get_if<GeometryKind::Profile>()) {
                pending.push_back(p);
            } else if (auto* s = part.get_if<GeometryKind::SubdividedGeometry>()) {
                pending.push_back(s);
            } else {
                part.metadata().properties.clear();
            }
        }
    }
}

} // namespace tev_writers::writer_helper
