/*
 * Decides which properties of a RESQML representation can be read as columns, and describes them.
 * Candidate ids come from the representation's own relationships and from PropertyIndex, which
 * finds properties by the representation they name. representation_properties drops the unusable
 * ones, mostly with a warning, and collect_property_alignments turns the rest into PropertyRef
 * values. property_header then gives the name, alignment and value type of one such ref. The refs
 * hold pointers obtained from the ObjectStore, so the store has to outlive them.
 */
#include "tev_parsers/resqml/properties.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "tev_helper/log.hpp"
#include "tev_helper/quoted.hpp"

namespace tev_parsers::resqml {

namespace {

constexpr std::string_view kPropertiesTarget = "tev_parsers::resqml";

// Doubles as the test for being a readable property: any other object kind gives nullopt, which
// callers take as a reason to skip the object.
std::optional<PropertyRefKind> property_kind_of(ResqmlKind kind) {
    switch (kind) {
    case ResqmlKind::CategorialProperty: return PropertyRefKind::Categorical;
    case ResqmlKind::ContinuousProperty: return PropertyRefKind::Continuous;
    case ResqmlKind::DiscreteProperty: return PropertyRefKind::Discrete;
    default: break;
    }
    return std::nullopt;
}

} // namespace

// 0 stands for values on nodes, 1 for values on cells or triangles. Other elements give nullopt,
// and a property on them is not read.
std::optional<std::uint8_t> alignment_of(const IndexableElement& element) {
    switch (element.kind) {
    case IndexableKind::Nodes: return std::uint8_t{0};
    case IndexableKind::Cells:
    case IndexableKind::Triangles: return std::uint8_t{1};
    default: break;
    }
    return std::nullopt;
}

// Keeps one entry per relationship, in order, so a target without a uuid stays as nullopt;
// collect_property_alignments skips those.
std::vector<std::optional<Uuid>> relationship_targets(std::span<const Relationship> relationships) {
    std::vector<std::optional<Uuid>> out;
    out.reserve(relationships.size());
    for (const auto& r : relationships) out.push_back(r.id.uuid);
    return out;
}

// Filters silently and keeps the input order. Duplicates are not removed here: an id given twice
// yields two refs, so callers that need unique ones must pass unique ids.
std::vector<PropertyRef> collect_property_alignments(std::span<const std::optional<Uuid>> refs,
                                                     const ObjectStore& store) {
    std::vector<PropertyRef> out;
    for (const auto& ref : refs) {
        if (!ref) continue;
        const auto* object = store.find(*ref);
        if (!object) continue;
        const auto kind = property_kind_of(object->object.kind);
        if (!kind) continue;
        const auto* element = object->object.record->get<IndexableElement>("IndexableElement");
        if (!element || !alignment_of(*element)) continue;
        out.push_back(PropertyRef{*kind, *ref, object});
    }
    return out;
}

// Works for refs built by hand too, so the element is checked again and an unsupported one is an
// error instead of a skip. Without a citation the name keeps its default.
tev_helper::Result<ResqmlPropertyHeader> property_header(const PropertyRef& ref, const ObjectStore& store) {
    const auto& record = *ref.property->object.record;
    const auto* element = record.get<IndexableElement>("IndexableElement");
    const auto alignment = element ? alignment_of(*element) : std::nullopt;
    if (!alignment) {
        return tev_helper::fail(fmt::format("Unknown alignment type for element type: {}",
                                            element ? display(*element) : std::string("none")));
    }
    ResqmlPropertyHeader out;
    if (const auto* citation = ref.property->object.citation()) out.name = citation->title;
    out.alignment = *alignment;
    switch (ref.kind) {
    case PropertyRefKind::Continuous: out.type = ParserPropertyType::Float64; break;
    case PropertyRefKind::Discrete: out.type = ParserPropertyType::Int64; break;
    case PropertyRefKind::Categorical: {
        out.type = ParserPropertyType::Int64;
        // A categorical property is stored as integer keys. It becomes String when its lookup
        // resolves to a StringLookupTable; with no lookup, a null result or another kind of object
        // it stays Int64. A lookup that fails is passed on as an error, so the keys are not
        // mistaken for the real values.
        if (const auto* lookup = record.get<DataObjectReference>("Lookup")) {
            auto table = store.lookup(lookup->uuid);
            if (!table) return std::unexpected(std::move(table).error());
            if (*table && (*table)->object.kind == ResqmlKind::StringLookupTable) out.type = ParserPropertyType::String;
        }
        break;
    }
    }
    return out;
}

// An unknown representation or a kind not listed here accepts any element, so this check rejects
// just the combinations known not to fit. For example, cells on a point set are refused, while
// cells on a triangulated set count like triangles.
bool element_has_column(std::optional<ResqmlKind> representation, IndexableKind element) {
    if (!representation) return true;
    switch (*representation) {
    case ResqmlKind::PointSetRepresentation:
    case ResqmlKind::PolylineSetRepresentation:
    case ResqmlKind::Grid2dRepresentation: return element == IndexableKind::Nodes;
    case ResqmlKind::TriangulatedSetRepresentation:
        return element == IndexableKind::Nodes || element == IndexableKind::Triangles || element == IndexableKind::Cells;
    case ResqmlKind::IjkGridRepresentation: return element == IndexableKind::Nodes || element == IndexableKind::Cells;
    default: return true;
    }
}

// Walks the whole store once, so that finding the properties of a representation is a map lookup
// afterwards. Properties without a supporting representation are not indexed.
PropertyIndex::PropertyIndex(const ObjectStore& store) {
    store.for_each([&](const Uuid& id, const StoredObject& stored) {
        if (!property_kind_of(stored.object.kind)) return;
        if (const auto* rep = stored.object.record->get<DataObjectReference>("SupportingRepresentation")) {
            by_representation_[rep->uuid].push_back(id);
        }
    });
}

// The span views a vector owned by the index, so it must not be used after the index is gone. An
// unknown representation gives an empty span.
std::span<const Uuid> PropertyIndex::supported_by(const Uuid& representation) const {
    const auto it = by_representation_.find(representation);
    if (it == by_representation_.end()) return {};
    return it->second;
}

std::vector<PropertyRef> representation_properties(const Uuid& representation,
                                                   std::span<const Relationship> relationships,
                                                   const ObjectStore& store, const PropertyIndex& index) {
    // Relationships come first, then the index adds properties that point at the representation
    // without being listed by it. The set keeps the first occurrence: relationships A, B, A and
    // indexed B, C give A, B, C. This order becomes the column order.
    std::vector<Uuid> candidates;
    std::unordered_set<Uuid, tev_helper::UuidHash> taken;
    for (const auto& r : relationships) {
        if (r.id.uuid && taken.insert(*r.id.uuid).second) candidates.push_back(*r.id.uuid);
    }
    for (const auto& id : index.supported_by(representation)) {
        if (taken.insert(id).second) candidates.push_back(id);
    }
    const auto* represented = store.find(representation);
    const std::optional<ResqmlKind> representation_kind =
        represented ? std::optional<ResqmlKind>(represented->object.kind) : std::nullopt;
    std::vector<std::optional<Uuid>> usable;
    for (const auto& id : candidates) {
        const auto* object = store.find(id);
        // Relationships can lead to objects that are not properties, so these are passed over
        // without a warning.
        if (!object || !property_kind_of(object->object.kind)) continue;
        const auto& record = *object->object.record;
        // Outside text: a WARN shows at most a line of it.
        const std::string title =
            tev_helper::shortened_line(object->object.citation() ? object->object.citation()->title : std::string());
        const auto count = record.get<std::uint64_t>("Count");
        // A missing Count, or one of 0 or 1, is accepted as scalar.
        if (count && *count > 1) {
            TEV_WARN(kPropertiesTarget, fmt::format("Property {} has {} values per element; only scalar properties "
                                                    "are read",
                                                    title, *count));
            continue;
        }
        const auto* element = record.get<IndexableElement>("IndexableElement");
        if (!element || !alignment_of(*element)) {
            TEV_WARN(kPropertiesTarget,
                     fmt::format("Property {} ({}) on {} is left out: only properties on nodes, cells and triangles "
                                 "are read",
                                 title, tev_helper::to_string(id), element ? display(*element) : std::string("none")));
            continue;
        }
        if (!element_has_column(representation_kind, element->kind)) {
            TEV_WARN(kPropertiesTarget,
                     fmt::format("Property {} ({}) on {} is left out: the representation has no column for them",
                                 title, tev_helper::to_string(id), display(*element)));
            continue;
        }
        // A lookup table whose part failed would turn the names into their
        // integer keys: the property is left out, in listing and read alike.
        if (const auto* lookup = record.get<DataObjectReference>("Lookup");
            lookup && property_kind_of(object->object.kind) == PropertyRefKind::Categorical) {
            // Only a failed lookup drops the property. A successful lookup that finds no object
            // lets it through, and it is then read as plain integers.
            if (auto table = store.lookup(lookup->uuid); !table) {
                TEV_WARN(kPropertiesTarget, fmt::format("Property {} ({}) is left out: {}", title,
                                                        tev_helper::to_string(id), table.error().full()));
                continue;
            }
        }
        usable.emplace_back(id);
    }
    // The ids kept above already meet the conditions tested there, so this step builds the refs
    // without losing any.
    return collect_property_alignments(usable, store);
}

} // namespace tev_parsers::resqml
