#pragma once

// Model information of a local file without its geometry: one header per
// model, with name, geometry type, properties, attributes and SRS.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/file_format.hpp"
#include "tev_geometry/attributes.hpp"
#include "tev_geometry/color.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/time.hpp"
#include "tev_parsers/header.hpp"

namespace tev3_api::client_helper {

using ApiFeatureType = feature_class_api::types::FeatureType;

// The file formats of the dispatch, `FileFormat` (tev3_api/file_format.hpp:
// the storage's and the page's numbers, never renumbered), are generated
// from the format folders' registrations (cmake/Formats.cmake); a number no
// format registers is unused.

// The format's registered name ("?" for a number no format has).
std::string_view name(FileFormat format);

// ---- The reader framework's header of one model ----

// The header record lives with the readers, which fill it.
using ReaderGeometryKind = tev_parsers::ReaderGeometryKind;
using ReaderPropertyType = tev_parsers::ReaderPropertyType;
using ObjectAttributeValue = tev_parsers::ObjectAttributeValue;
using ReaderAttributeKind = tev_parsers::ReaderAttributeKind;
using ReaderAttribute = tev_parsers::ReaderAttribute;
using ReaderProperty = tev_parsers::ReaderProperty;
using HeaderSrs = tev_parsers::HeaderSrs;
using HeaderColor = tev_parsers::HeaderColor;
using ModelHeader = tev_parsers::ModelHeader;

// ---- The client's record ----

enum class AttributeKind : std::uint8_t { Integer = 0, Float = 1, Boolean = 2, Text = 3, TimeStamp = 4 };

struct ParsedAttribute {
    std::string name;
    ObjectAttributeValue value;
    AttributeKind kind = AttributeKind::Integer;
};

struct ParsedProperty {
    std::string name;
    std::optional<std::string> text;  // always absent from a header
    std::uint8_t alignment = 0;
    feature_class_api::types::PropertyDataType data_type = feature_class_api::types::PropertyDataType::Int;
    friend bool operator==(const ParsedProperty&, const ParsedProperty&) = default;
};

struct ParsedFeatureHeader {
    std::string name;
    std::vector<ParsedAttribute> attributes;
    std::vector<ParsedProperty> properties;
    std::vector<std::pair<std::string, std::string>> text_pairs;
    std::optional<std::string> optional_text;
    std::optional<HeaderSrs> srs;
    std::pair<std::int64_t, std::int64_t> byte_range{-1, -1};
    std::optional<HeaderColor> color;
    std::uint8_t code = 2;
    ApiFeatureType geometry_type = ApiFeatureType::PointSet;
};

// The reader's geometry kind for a requested type.
ReaderGeometryKind reader_kind(ApiFeatureType requested);

// Fails with "Unknown parser attribute kind." for an attribute without a
// kind and with "internal error: entered unreachable code" for a header
// without a geometry kind; both come from file data, so neither stops.
tev_helper::Result<ParsedFeatureHeader> parsed_header_from_parser(ModelHeader header);

// The headers of the models in `directory`/`file_name`, in file order. An
// empty list means the file holds no model of the requested type.
tev_helper::Result<std::vector<ParsedFeatureHeader>> read_feature_headers(FileFormat format, ApiFeatureType requested,
                                                                         const std::filesystem::path& directory,
                                                                         const std::string& file_name);

} // namespace tev3_api::client_helper
