#pragma once

// A second geometry form, as a streamed download would hand it over: only
// what the writer entries read of it (kind, name, first part), so that the
// entries are checked against both forms.

#include <string>
#include <vector>

#include "tev_writers/writer_entries.hpp"

struct StreamedStandIn {
    tev_geometry::GeometryKind kind;
    std::string name;
    std::vector<StreamedStandIn> parts;
};

template <>
struct tev_writers::GeometryForm<StreamedStandIn> {
    static tev_geometry::GeometryKind kind(const StreamedStandIn& g) { return g.kind; }
    static const std::string& name(const StreamedStandIn& g) { return g.name; }
    static const StreamedStandIn* first_part(const StreamedStandIn& g) {
        return g.parts.empty() ? nullptr : &g.parts.front();
    }
};
