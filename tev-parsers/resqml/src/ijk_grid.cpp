#include "tev_parsers/resqml/ijk_grid.hpp"

#include <fmt/format.h>

#include "tev_parsers/resqml/common.hpp"
#include "tev_parsers/resqml/properties.hpp"

namespace tev_parsers::resqml {

tev_helper::Result<void> check_voxet_compatible(const Record& grid, const ObjectStore& store,
                                                std::span<const Relationship> relationships) {
    if (grid.record("KGaps")) return tev_helper::fail("IJK grid contains K-gaps: This grid cannot be parsed as a voxet.");
    const auto* geometry = grid.record("Geometry");
    const bool split_nodes = geometry && geometry->record("SplitCoordinateLines");
    constexpr auto kRefusal = "The geometry {} and cannot be parsed as voxet (try parsing as sgrid).";
    const auto targets = relationship_targets(relationships);
    for (const auto* sub : collect_sub_representations(targets, store)) {
        const auto* patch = sub->object.record->record("SubRepresentationPatch");
        const auto* indices = patch ? patch->record("ElementIndices") : nullptr;
        const auto* element = indices ? indices->get<IndexableElement>("IndexableElement") : nullptr;
        if (element && element->kind == IndexableKind::Pillars) {
            return tev_helper::fail(
                fmt::format(kRefusal, split_nodes ? "has split nodes and split faces" : "has split faces"));
        }
    }
    if (split_nodes) return tev_helper::fail(fmt::format(kRefusal, "has split nodes"));
    return {};
}

} // namespace tev_parsers::resqml
