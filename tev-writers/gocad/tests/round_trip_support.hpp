#pragma once

// What the GOCAD round trips share: the source's own column types, as the
// reader is asked for them, so that values come back in the type they
// were written from.

#include <vector>

#include "tev_geometry/geometry.hpp"
#include "tev_parsers/property_type.hpp"

namespace gocad_round_trip {

inline std::vector<tev_parsers::CrossParseProperty> declarations(const tev_geometry::PropertyList& list) {
    using tev_geometry::PropertyType;
    using tev_parsers::ParserPropertyType;
    std::vector<tev_parsers::CrossParseProperty> out;
    for (const auto& p : list) {
        ParserPropertyType t = ParserPropertyType::Int64;
        if (p.type() == PropertyType::Float64) t = ParserPropertyType::Float64;
        if (p.type() == PropertyType::Float32) t = ParserPropertyType::Float32;
        if (p.type() == PropertyType::Bool) t = ParserPropertyType::Bool;
        if (p.type() == PropertyType::Timestamp) t = ParserPropertyType::Timestamp;
        out.push_back(tev_parsers::CrossParseProperty{p.name(), "", t});
    }
    return out;
}

}  // namespace gocad_round_trip
