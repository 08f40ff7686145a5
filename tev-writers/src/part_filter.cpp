/*
 * Removes unwanted parts from nested geometries. A filter built by make_filter decides by the
 * subfeature kind of a part, and retain_parts applies it, or any other predicate, at every level
 * below the given geometry. The geometry itself is never tested, only what it contains.
 */
#include "tev_writers/part_filter.hpp"

#include <algorithm>

namespace tev_writers::part_filter {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::ObjectAttributeKey;

namespace {

// Returns a pointer into the geometry, so erasing through it changes the geometry itself. Null
// means a kind without parts.
std::vector<BufferedGeometry>* parts_of(BufferedGeometry& g) {
    if (auto* p = g.get_if<GeometryKind::Profile>()) return &p->parts;
    if (auto* s = g.get_if<GeometryKind::SubdividedGeometry>()) return &s->parts;
    return nullptr;
}

bool listed(const std::vector<std::string>& kinds, const std::string& kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

} // namespace

// A part whose kind is missing or not a string is kept. Exclusion wins: with A and B included and
// B excluded, A stays, while B and C go.
bool SubfeatureKindFilter::keep(const BufferedGeometry& part) const {
    const auto& value = part.metadata().attribute(ObjectAttributeKey(ObjectAttributeKey::Kind::SubfeatureKind));
    const auto* kind = std::get_if<std::string>(&value);
    if (kind == nullptr) return true;
    if (included && !listed(*included, *kind)) return false;
    return !listed(excluded, *kind);
}

std::optional<SubfeatureKindFilter> make_filter(std::optional<std::vector<std::string>> included,
                                                std::vector<std::string> excluded) {
    // No filter means that everything is kept. An included list that is present but empty still
    // makes a filter, one that drops every part with a string kind.
    if (!included && excluded.empty()) return std::nullopt;
    return SubfeatureKindFilter{std::move(excluded), std::move(included)};
}

void retain_parts(BufferedGeometry& geometry, const PartPredicate& keep) {
    // An explicit stack replaces recursion, so deep nesting does not use up the call stack.
    std::vector<BufferedGeometry*> pending{&geometry};
    while (!pending.empty()) {
        BufferedGeometry* g = pending.back();
        pending.pop_back();
        auto* parts = parts_of(*g);
        if (parts == nullptr || parts->empty()) continue;
        // Dropped parts are released here, before their siblings' insides
        // are looked at.
        std::erase_if(*parts, [&](const BufferedGeometry& part) { return !keep(part); });
        // Pushed in reverse so that parts are handled in their own order. The pointers stay valid
        // because this vector is not changed again after its erase.
        for (auto it = parts->rbegin(); it != parts->rend(); ++it) pending.push_back(&*it);
    }
}

void retain_parts(BufferedGeometry& geometry, const SubfeatureKindFilter& filter) {
    retain_parts(geometry, PartPredicate([&filter](const BufferedGeometry& part) { return filter.keep(part); }));
}

} // namespace tev_writers::part_filter
