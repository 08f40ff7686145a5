/*
 * Prepares what a file parser needs from feature class data and builds the parser that reads into
 * memory. Requested properties are translated into parser declarations, the class's geometry type
 * is narrowed to one a reader can be told, and a format without a usable reader gets an error that
 * tells apart a format that is not read from a reader that is not built in. Parser construction
 * itself is handed to construct_parser_for.
 */
#include "tev3_api/feature_api/boxed_parser_helper.hpp"

#include "tev3_api/formats/registry.hpp"

#include <fmt/format.h>

namespace tev3_api::feature_api::boxed_parser_helper {

using feature_class_api::types::FeatureType;
using feature_class_api::types::PropertyDataType;

// Plain integers, single or in vectors, become the 64-bit types, while the two float widths stay
// apart. There is no default branch, so a value outside the listed ones falls through to the same
// error as Unknown.
tev_helper::Result<ParserPropertyType> parser_property_type(PropertyDataType type) {
    switch (type) {
    case PropertyDataType::Int: return ParserPropertyType::Int64;
    case PropertyDataType::Float64: return ParserPropertyType::Float64;
    case PropertyDataType::Bool: return ParserPropertyType::Bool;
    case PropertyDataType::String: return ParserPropertyType::String;
    case PropertyDataType::Float32: return ParserPropertyType::Float32;
    case PropertyDataType::VecInt: return ParserPropertyType::VecInt64;
    case PropertyDataType::VecBool: return ParserPropertyType::VecBool;
    case PropertyDataType::VecFloat64: return ParserPropertyType::VecFloat64;
    case PropertyDataType::VecFloat32: return ParserPropertyType::VecFloat32;
    case PropertyDataType::Timestamp: return ParserPropertyType::Timestamp;
    case PropertyDataType::Unknown: break;
    }
    return tev_helper::fail("Cannot convert a unknown property data type to a parser property type");
}

// Declarations keep the order of the requests, and duplicates are not merged. The first type that
// cannot be converted ends the call with its error, and no partial list is returned.
tev_helper::Result<std::vector<ParserPropertyDeclaration>> parser_property_requests(
    const std::vector<PropertyCrossParseRequest>& requests) {
    std::vector<ParserPropertyDeclaration> out;
    out.reserve(requests.size());
    for (const auto& r : requests) {
        auto type = parser_property_type(r.requested_type);
        if (!type) return std::unexpected(std::move(type.error()));
        // The timestamp format is filled in whatever the type, so each declaration has the same
        // shape.
        out.push_back({r.prop_name_in_file, std::string(kTimestampFormat), *type});
    }
    return out;
}

std::optional<FeatureType> reader_feature_type(std::optional<FeatureType> fc_geometry_type) {
    if (!fc_geometry_type) return std::nullopt;
    switch (*fc_geometry_type) {
    // These two are treated as if no type had been given, which leaves the reader without a type
    // to go by; every other type passes unchanged.
    case FeatureType::SubdividedGeometry:
    case FeatureType::Unknown: return std::nullopt;
    default: return fc_geometry_type;
    }
}

tev_helper::Error reader_not_built(FileFormat format) {
    return tev_helper::Error(fmt::format("The reader for {} files is not part of this build.", client_helper::name(format)));
}

tev_helper::Error parsing_not_supported(FileFormat format) {
    return tev_helper::Error(
        fmt::format("Parsing of {} files is not supported by this function.", client_helper::name(format)));
}

// Picks between the two errors above. Only a format that is listed and marked as not read is
// called unsupported; one missing from the list, or listed as readable, is reported as absent from
// the build.
tev_helper::Error no_reader(FileFormat format) {
    const auto* known = formats::file_format(format);
    if (known != nullptr && !known->read) return parsing_not_supported(format);
    return reader_not_built(format);
}

// Lists which options are set, never their values, except that lists show their length. With a
// start offset and two crossparse properties the text is "FileParsingOptions { read_offset_start
// crossparse_properties[2] }"; with nothing set it is "FileParsingOptions { }". A new option
// appears only once it has its own line here.
std::string options_debug(const FileParsingOptions& o) {
    std::string out = "FileParsingOptions {";
    // Appends to out by reference and puts the space in front of each name, so no separator is
    // left over at the end.
    auto add = [&out](std::string_view name, bool set) {
        if (!set) return;
        out += ' ';
        out += name;
    };
    add("read_offset_start", o.read_offset_start.has_value());
    add("read_offset_end", o.read_offset_end.has_value());
    add("segy_settings", o.segy_settings.has_value());
    if (!o.crossparse_properties.empty()) out += fmt::format(" crossparse_properties[{}]", o.crossparse_properties.size());
    add("ifc_settings", o.ifc_settings.has_value());
    add("model_name", o.model_name.has_value());
    add("fc_geometry_type", o.fc_geometry_type.has_value());
    add("model_name_attribute", o.model_name_attribute.has_value());
    add("up_axis", o.up_axis.has_value());
    add("shift", o.shift.has_value());
    // Empty lists are left out like unset options, so a length of zero is never printed.
    if (!o.geological_profile_subfeature_kinds.empty()) {
        out += fmt::format(" geological_profile_subfeature_kinds[{}]", o.geological_profile_subfeature_kinds.size());
    }
    if (!o.geological_profile_subparser_settings.empty()) {
        out += fmt::format(" geological_profile_subparser_settings[{}]", o.geological_profile_subparser_settings.size());
    }
    add("geological_profile_position_line_subfeature_kind", o.geological_profile_position_line_subfeature_kind.has_value());
    add("geological_profile_position_line_idx", o.geological_profile_position_line_idx.has_value());
    add("geological_profile_gating", o.geological_profile_gating.has_value());
    add("geological_profile_exaggeration", o.geological_profile_exaggeration.has_value());
    add("subfeature_id", o.subfeature_id.has_value());
    add("coordinate_orientation", o.coordinate_orientation.has_value());
    out += " }";
    return out;
}

// Fixes the sink type to the in-memory one, so that callers such as the polygon and navigation
// readers need not name the template. The options are taken by value and moved on, so the caller's
// object need not outlive the call.
asio::awaitable<tev_helper::Result<tev_parsers::BoxedParser<tev_parsers::MemorySink>>> construct_parser(
    FileFormat file_format, FileParsingOptions options, std::optional<bool> temporal_z_axis) {
    co_return co_await construct_parser_for<tev_parsers::MemorySink>(file_format, std::move(options), temporal_z_axis);
}

} // namespace tev3_api::feature_api::boxed_parser_helper
