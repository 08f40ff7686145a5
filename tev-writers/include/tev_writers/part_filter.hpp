#pragma once

// Limiting a write to some parts of a multi-part feature: the parts of some
// sub-feature kinds, or every part but those of some kinds. The filter is a
// predicate over one part; `retain_parts` applies any such predicate to a
// collection at every level of nesting. The filtered writer wraps a writer's
// settings with it.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tev_geometry/geometry.hpp"

namespace tev_writers::part_filter {

// Keeps or drops one part by its `SubfeatureKind` text. Kinds compare byte
// for byte (case matters, nothing is trimmed). A part without a text kind is
// always kept.
struct SubfeatureKindFilter {
    std::vector<std::string> excluded;
    // When present, only parts of these kinds stay (an empty list drops every
    // part that has a kind).
    std::optional<std::vector<std::string>> included;

    [[nodiscard]] bool keep(const tev_geometry::BufferedGeometry& part) const;
    bool operator()(const tev_geometry::BufferedGeometry& part) const { return keep(part); }
};

// The filter the user's options ask for, or none when they ask for nothing:
// a filter exists when the included list is present (even empty) or the
// excluded list is not empty.
std::optional<SubfeatureKindFilter> make_filter(std::optional<std::vector<std::string>> included,
                                                std::vector<std::string> excluded);

using PartPredicate = std::function<bool(const tev_geometry::BufferedGeometry&)>;

// Removes, in place, the parts of a Profile or SubdividedGeometry that the
// predicate drops (the kept ones close up in their order), then does the
// same inside every kept part. The geometry's own attributes are never
// tested; other kinds are left as they are. Works without recursion over the
// nesting depth, so a deeply nested collection from outside cannot exhaust
// the stack.
void retain_parts(tev_geometry::BufferedGeometry& geometry, const PartPredicate& keep);
void retain_parts(tev_geometry::BufferedGeometry& geometry, const SubfeatureKindFilter& filter);

} // namespace tev_writers::part_filter
