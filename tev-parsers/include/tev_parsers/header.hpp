#pragma once

// The header record a format's header reader fills for one model of a
// local file: name, geometry kind, properties, attributes and SRS, without
// the geometry. The client library turns it into its own record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tev_geometry/attributes.hpp"
#include "tev_geometry/color.hpp"
#include "tev_parsers/property_type.hpp"

namespace tev_parsers {

enum class ReaderGeometryKind : std::uint8_t {
    Undefined = 0,
    PointSet = 1,
    MultiLine = 2,
    Tin = 3,
    Tetrahedral = 4,
    Voxet = 5,
    SGrid = 6,
    Profile = 7,
    ElevationGrid = 8,
    Segy2D = 9,
    Segy3D = 10,
};

// The kind's name as messages and logs show it ("PointSet", "Tin", ...).
std::string_view kind_name(ReaderGeometryKind kind);

// A header's property types are the readers' own.
using ReaderPropertyType = ParserPropertyType;

// A geometry attribute's value, as the geometry model holds it.
using ObjectAttributeValue = tev_geometry::ObjectAttributeValue;

// Kind bytes of a reader's attributes.
enum class ReaderAttributeKind : std::uint8_t { NotSet = 0, Integer = 1, Float = 2, String = 3, Bool = 4, TimeStamp = 5 };

struct ReaderAttribute {
    std::string name;
    ObjectAttributeValue value;
    std::uint8_t kind = 0;  // a ReaderAttributeKind as the reader wrote it
};

struct ReaderProperty {
    std::string name;
    std::uint8_t alignment = 0;
    ReaderPropertyType type = ReaderPropertyType::Int64;
    friend bool operator==(const ReaderProperty&, const ReaderProperty&) = default;
};

struct HeaderSrs {
    std::optional<std::string> proj;
    std::optional<std::uint32_t> epsg;
    friend bool operator==(const HeaderSrs&, const HeaderSrs&) = default;
};

// Alpha, red, green, blue: the geometry model's colour.
using HeaderColor = tev_geometry::Color;

struct ModelHeader {
    std::string name;
    std::vector<std::string> regions;
    std::vector<ReaderAttribute> attributes;
    std::vector<ReaderProperty> properties;
    std::vector<std::pair<std::string, std::string>> text_pairs;
    std::optional<std::string> optional_text;
    std::optional<HeaderSrs> srs;
    std::pair<std::int64_t, std::int64_t> byte_range{-1, -1};
    std::optional<HeaderColor> color;
    std::uint8_t code = 2;
    ReaderGeometryKind geometry_kind = ReaderGeometryKind::Undefined;
};

} // namespace tev_parsers
