#pragma once

// The data every geometry payload begins with.

#include <span>
#include <string>

#include "tev_geometry/attributes.hpp"
#include "tev_geometry/common/property.hpp"
#include "tev_geometry/primitive_based/primitives.hpp"

namespace tev_geometry {

// What a reader knows of a feature before its geometry.
struct ParserMetadata {
    std::string name;
    Point origin;
    AttributeList attributes;
};

// The header of a parsed grid object.
struct ObjectHeader {
    std::string name;
    AttributeList attributes;
    Point origin;
    bool temporal_z_axis = false;
};

struct CommonData {
    std::string name;
    PropertyList properties;
    Point origin;
    AttributeList attributes;
    bool temporal_z_axis = false;

    // z is never time for these readers.
    static CommonData from_parser_metadata(ParserMetadata meta, PropertyList properties) {
        return CommonData{std::move(meta.name), std::move(properties), meta.origin, std::move(meta.attributes), false};
    }
    static CommonData from_object_header(const ObjectHeader& h, PropertyList properties) {
        return CommonData{h.name, std::move(properties), h.origin, h.attributes, h.temporal_z_axis};
    }

    // The property records, first to last.
    [[nodiscard]] std::span<const Property> properties_iter() const { return properties; }

    // The attribute of the first equal key; NotSet when there is none.
    [[nodiscard]] const ObjectAttributeValue& attribute(const ObjectAttributeKey& key) const {
        return attribute_lookup(attributes, key);
    }
};

} // namespace tev_geometry
