/*
 * Lists the models of a RESQML package as headers. read_resqml_headers loads the object store and
 * hands it, with access to the arrays, to resqml_headers, which walks the stored representations
 * and builds a ModelHeader for each one it accepts: kind, name, id, CRS data, citation attributes
 * and properties. Failing to load the store ends the listing, whereas a problem in one
 * representation is logged and costs only that entry, and a problem in one property costs only
 * that property. Array access is used solely to test whether an IJK grid can pass as a voxet.
 */
#include "tev_parsers/resqml/headers.hpp"

#include <fmt/format.h>

#include "tev_helper/log.hpp"
#include "tev_helper/quoted.hpp"
#include "tev_parsers/resqml/common.hpp"
#include "tev_parsers/resqml/ijk_grid.hpp"
#include "tev_parsers/resqml/properties.hpp"

namespace tev_parsers::resqml {

namespace {

constexpr std::string_view kHeadersTarget = "tev_parsers::resqml";
// The structured-grid read's refusal of a grid without pillar flags.
constexpr std::string_view kNoPillarFlags = "IJK grid must have PillarGeometryIsDefined in order to be parsed as an SGrid.";

// Null at any step (no patch, no Geometry, no LocalCrs) gives null, which resqml_headers takes as
// "no CRS to apply" and not as an error.
const DataObjectReference* geometry_crs(const Record* patch) {
    const auto* geometry = patch ? patch->record("Geometry") : nullptr;
    return geometry ? geometry->get<DataObjectReference>("LocalCrs") : nullptr;
}

// Only the first patch decides a set's CRS and its points check. An empty list gives null, which
// geometry_crs and points_refusal both accept.
const Record* first(std::span<const RecordPtr> list) { return list.empty() ? nullptr : list.front().get(); }

// Why the read of a patch's points would refuse them, where the listing can
// tell without its arrays: a lattice standing alone needs three offsets.
std::optional<std::string> points_refusal(const Record* patch) {
    const auto* geometry = patch ? patch->record("Geometry") : nullptr;
    const auto* points = geometry ? geometry->get<PointDataset>("Points") : nullptr;
    // Absent points are no refusal at this stage; nullopt means only that nothing was found to
    // object to.
    if (!points) return std::nullopt;
    // Z values resting on a two-offset lattice are a different form of the variant and pass here,
    // so only a bare lattice is held to three offsets, with the wording PointDataset::read_points
    // uses.
    if (const auto* l = std::get_if<LatticePoints>(&points->form); l && l->offsets.size() < 3) {
        return std::string("Standalone Point3dLatticeArray should have 3 offsets.");
    }
    return std::nullopt;
}

} // namespace

// The requested kind matters for IJK grids alone: asking for a voxet lets a grid be tried as one,
// while the other representations get their kind from what they are. The order of the result is
// the order in which the store visits its objects.
std::vector<ModelHeader> resqml_headers(const ObjectStore& store, ReaderGeometryKind requested, ArrayFiles& files) {
    const PropertyIndex index(store);
    std::vector<ModelHeader> out;
    // A return inside this callback skips the current representation and the walk goes on with the
    // next.
    store.for_each([&](const Uuid& id, const StoredObject& stored) {
        const auto& record = *stored.object.record;
        const DataObjectReference* crs = nullptr;
        ReaderGeometryKind kind = ReaderGeometryKind::Undefined;
        switch (stored.object.kind) {
        case ResqmlKind::PointSetRepresentation:
            kind = ReaderGeometryKind::PointSet;
            crs = geometry_crs(first(record.list("NodePatch")));
            break;
        case ResqmlKind::PolylineSetRepresentation:
            kind = ReaderGeometryKind::MultiLine;
            crs = geometry_crs(first(record.list("LinePatch")));
            break;
        case ResqmlKind::TriangulatedSetRepresentation:
            kind = ReaderGeometryKind::Tin;
            crs = geometry_crs(first(record.list("TrianglePatch")));
            break;
        case ResqmlKind::Grid2dRepresentation:
            kind = ReaderGeometryKind::ElevationGrid;
            crs = geometry_crs(record.record("Grid2dPatch"));
            break;
        case ResqmlKind::IjkGridRepresentation: {
            const auto* geometry = record.record("Geometry");
            crs = geometry ? geometry->get<DataObjectReference>("LocalCrs") : nullptr;
            // A voxet only where the read takes it as one: its nodes on the
            // lattice of cell (0, 0, 0); any other grid is what it is.
            std::string refused;
            // The voxet test may read every node of the grid, so it is run only on request.
            // Without it a grid goes straight to the structured-grid test below.
            if (requested == ReaderGeometryKind::Voxet) {
                auto lattice = voxet_lattice(stored, store, files);
                if (lattice) {
                    kind = ReaderGeometryKind::Voxet;
                    // Leaves the switch before the pillar flags are looked at: a grid accepted as
                    // a voxet is listed even if it has none.
                    break;
                }
                // The trailing "; " joins this reason to the pillar-flag reason when both apply.
                // Where the grid is still listed as structured, the message cuts those two
                // characters off again.
                refused = lattice.error().full() + "; ";
            }
            const auto* c = stored.object.citation();
            // Any error from the voxet test, a failed read included, ends up here and not in a
            // refusal: the pillar flags alone decide whether the grid is still listed.
            if (geometry && geometry->get<Dataset>("PillarGeometryIsDefined")) {
                kind = ReaderGeometryKind::SGrid;
                if (!refused.empty()) {
                    TEV_INFO(kHeadersTarget, fmt::format("{} ({}) is listed as a structured grid: {}",
                                                         tev_helper::shortened_line(c ? c->title : std::string()),
                                                         tev_helper::to_string(id),
                                                         refused.substr(0, refused.size() - 2)));
                }
                break;
            }
            TEV_WARN(kHeadersTarget, fmt::format("{} ({}) is not listed: {}{}",
                                                 tev_helper::shortened_line(c ? c->title : std::string()),
                                                 tev_helper::to_string(id), refused, kNoPillarFlags));
            return;
        }
        // Other kinds are passed over without a log entry.
        default: return;
        }
        const auto* citation = stored.object.citation();
        // Stays null for IJK grids, so points_refusal has nothing to say about them; their lattice
        // was judged above only if a voxet was requested.
        const Record* patch = nullptr;
        switch (stored.object.kind) {
        case ResqmlKind::PointSetRepresentation: patch = first(record.list("NodePatch")); break;
        case ResqmlKind::PolylineSetRepresentation: patch = first(record.list("LinePatch")); break;
        case ResqmlKind::TriangulatedSetRepresentation: patch = first(record.list("TrianglePatch")); break;
        case ResqmlKind::Grid2dRepresentation: patch = record.record("Grid2dPatch"); break;
        default: break;
        }
        if (auto refused = points_refusal(patch)) {
            TEV_WARN(kHeadersTarget, fmt::format("{} ({}) is not listed: {}", tev_helper::shortened_line(citation->title),
                                                 tev_helper::to_string(id), *refused));
            return;
        }
        ModelHeader header;
        header.name = citation->title;
        header.optional_text = tev_helper::to_string(id);
        header.geometry_kind = kind;
        // A model without a CRS reference is still listed, but one whose referenced CRS cannot be
        // applied is dropped.
        if (crs) {
            if (auto applied = apply_local_crs(crs->uuid, store, header); !applied) {
                TEV_WARN(kHeadersTarget, fmt::format("{} ({}) is not listed: {}", tev_helper::shortened_line(citation->title),
                                                     tev_helper::to_string(id), applied.error().full()));
                return;
            }
        }
        // Unlike a CRS failure, an unusable creation date costs only the attributes; the model
        // stays listed.
        if (auto attributes = citation_attributes(*citation)) {
            header.attributes = std::move(*attributes);
        } else {
            TEV_WARN(kHeadersTarget,
                     fmt::format("{} ({}) is listed without the attributes Author and Creation date: Creation {}",
                                 tev_helper::shortened_line(citation->title), tev_helper::to_string(id),
                                 attributes.error().full()));
        }
        std::vector<ResqmlPropertyHeader> properties;
        for (const auto& ref : representation_properties(id, stored.relationships, store, index)) {
            auto p = property_header(ref, store);
            if (!p) {
                const auto* c = ref.property->object.citation();
                TEV_WARN(kHeadersTarget, fmt::format("Property {} ({}) is left out: {}",
                                                     tev_helper::shortened_line(c ? c->title : std::string()),
                                                     tev_helper::to_string(ref.uuid), p.error().full()));
                // The remaining properties are still collected, so one bad property does not hide
                // the model.
                continue;
            }
            properties.push_back(std::move(*p));
        }
        for (auto& p : properties) header.properties.push_back(ReaderProperty{std::move(p.name), p.alignment, p.type});
        out.push_back(std::move(header));
    });
    // The representations no read takes are left out by name too.
    store.for_each_unread([](const Uuid& id, const std::string& kind) {
        TEV_WARN(kHeadersTarget,
                 fmt::format("{} ({}) is not listed: RESQML wellbore representations are not read", kind,
                             tev_helper::to_string(id)),
                 tev_helper::log::field("desktop", true));
    });
    return out;
}

// ArrayFiles is built from the loaded store, so the store has to come first.
tev_helper::Result<std::vector<ModelHeader>> read_resqml_headers(const std::filesystem::path& base_dir,
                                                                 std::string_view file_name,
                                                                 ReaderGeometryKind requested) {
    auto store = from_epc(base_dir, file_name);
    if (!store) return std::unexpected(std::move(store).error());
    ArrayFiles files(base_dir, std::string(file_name), *store);
    return resqml_headers(*store, requested, files);
}

} // namespace tev_parsers::resqml
