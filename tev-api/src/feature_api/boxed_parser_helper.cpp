#include "tev3_api/feature_api/boxed_parser_helper.hpp"

#include "tev3_api/feature_api/area_limiter.hpp"
#include "tev3_api/formats/registry.hpp"
#include "tev_helper/uuid.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tev3_api::feature_api::boxed_parser_helper {

using feature_class_api::types::FeatureType;
using feature_class_api::types::PropertyDataType;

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

tev_helper::Result<std::vector<ParserPropertyDeclaration>> parser_property_requests(
    const std::vector<PropertyCrossParseRequest>& requests) {
    std::vector<ParserPropertyDeclaration> out;
    out.reserve(requests.size());
    for (const auto& r : requests) {
        auto type = parser_property_type(r.requested_type);
        if (!type) return std::unexpected(std::move(type.error()));
        out.push_back({r.prop_name_in_file, std::string(kTimestampFormat), *type});
    }
    return out;
}

std::optional<FeatureType> reader_feature_type(std::optional<FeatureType> fc_geometry_type) {
    if (!fc_geometry_type) return std::nullopt;
    switch (*fc_geometry_type) {
    case FeatureType::SubdividedGeometry:
    case FeatureType::Unknown: return std::nullopt;
    default: return fc_geometry_type;
    }
}

ReaderRow format_row(FileFormat format) {
    if (const auto* reader = formats::reader(format)) return reader->reader;
    const auto* known = formats::file_format(format);
    // Registered without a reader: only ever written. A reader format
    // without its descriptor, or a number outside the enumeration, came
    // from outside this build's readers: nothing reads it.
    if (known != nullptr && !known->read) return ReaderRow::WriteOnly;
    return ReaderRow::NotBuilt;
}

tev_parsers::gocad::GocadReadOptions gocad_options(ReaderInputs in) {
    tev_parsers::gocad::GocadReadOptions o;
    o.read_offset_start = in.options.read_offset_start;
    o.read_offset_end = in.options.read_offset_end;
    o.declarations = std::move(in.requests);
    if (in.temporal_z_axis) {
        o.z_axis_domain = *in.temporal_z_axis ? tev_parsers::gocad::ZAxisDomain::Time : tev_parsers::gocad::ZAxisDomain::Height;
    }
    return o;
}

tev_parsers::gdal_based::FeatureReaderSettings gdal_feature_settings(const ReaderInputs& in) {
    return {in.options.model_name, in.options.model_name_attribute, tev_parsers::ReaderGeometryKind::Undefined};
}

tev_parsers::gdal_based::PointCloudSettings gdal_point_cloud_settings(ReaderInputs in) {
    return {std::move(in.options.model_name), std::move(in.requests)};
}

tev_parsers::resqml::ResqmlReadOptions resqml_options(const ReaderInputs& in) {
    tev_parsers::resqml::ResqmlReadOptions o;
    o.as_voxet = in.feature_type == FeatureType::Voxet;
    if (in.options.subfeature_id) {
        if (auto id = tev_helper::parse_uuid(*in.options.subfeature_id)) o.subfeature_id = *id;
    }
    return o;
}

tev_parsers::obj::ObjSettings obj_settings(const ReaderInputs& in) {
    tev_parsers::obj::ObjSettings s;
    s.model_name = in.options.model_name;
    if (in.options.shift) s.shift = *in.options.shift;
    s.z_up = in.options.up_axis != parser_api::types::UpAxis::Y;
    s.left_handed = in.options.coordinate_orientation == parser_api::types::CoordinateOrientation::LeftHanded;
    return s;
}

asio::awaitable<tev_helper::Result<tev_parsers::segy::ExtendedSegySettings>> segy_reader_settings(
    std::optional<parser_api::types::ApiSegySettings> settings, std::optional<bool> temporal_z_axis) {
    using tev_parsers::segy::Dimensionality;
    using tev_parsers::segy::ZAxisType;
    tev_parsers::segy::ExtendedSegySettings out;
    if (settings) {
        const auto navigation = settings->navigation_file;
        const auto dimensionality = settings->dimensionality;
        out.custom_depth_unit = settings->override_default_ztime_unit;
        auto converted = parser_api::types::segy_settings_to_reader(std::move(*settings));
        if (!converted) co_return std::unexpected(std::move(converted.error()));
        out.general_segy_settings = std::move(*converted);
        out.dimensionality = dimensionality == 0   ? Dimensionality::TwoD
                             : dimensionality == 2 ? Dimensionality::FourD
                                                   : Dimensionality::ThreeD;
        if (navigation) out.navigation_line = std::filesystem::path(*navigation);
    }
    out.z_axis_type = !temporal_z_axis ? ZAxisType::Any : *temporal_z_axis ? ZAxisType::Temporal : ZAxisType::Spatial;
    // The navigation file (if any) becomes the points of its first geometry.
    intern::NavigationLine line = std::move(out.navigation_line);
    if (auto resolved = co_await intern::resolve_navigation_line(line); !resolved) {
        co_return std::unexpected(std::move(resolved.error()));
    }
    out.navigation_line = std::move(line);
    co_return out;
}

tev_parsers::ifc::IfcReadOptions ifc_options(const ReaderInputs& in) {
    using tev_parsers::ifc::RequestedKind;
    tev_parsers::ifc::IfcReadOptions o;
    if (in.feature_type) {
        switch (*in.feature_type) {
        case FeatureType::Tin: o.kind = RequestedKind::Tin; break;
        case FeatureType::MultiLine: o.kind = RequestedKind::MultiLine; break;
        default: o.kind = RequestedKind::Other; break;
        }
    }
    if (const auto& p = in.options.ifc_settings) {
        o.peucker.h_relative_deviation = p->h_relative_deviation;
        o.peucker.h_absolute_deviation = p->h_absolute_deviation;
        o.peucker.v_relative_deviation = p->v_relative_deviation;
        o.peucker.v_absolute_deviation = p->v_absolute_deviation;
        o.peucker.ifc_step_constant = p->ifc_step_constant;
    }
    return o;
}

tev_helper::Error reader_not_built(FileFormat format) {
    return tev_helper::Error(fmt::format("The reader for {} files is not part of this build.", client_helper::name(format)));
}

tev_helper::Error parsing_not_supported(FileFormat format) {
    return tev_helper::Error(
        fmt::format("Parsing of {} files is not supported by this function.", client_helper::name(format)));
}

std::string options_debug(const FileParsingOptions& o) {
    std::string out = "FileParsingOptions {";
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

tev_helper::Result<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text) {
    auto id = tev_helper::parse_uuid(text);
    if (!id) return std::unexpected(std::move(id).error());
    return id->bytes;
}

asio::awaitable<tev_helper::Result<void>> check_reader_options(FileFormat file_format, const FileParsingOptions& options,
                                                               std::optional<bool> temporal_z_axis) {
    switch (file_format) {
    case FileFormat::RESQML: {
        if (!options.subfeature_id) co_return tev_helper::fail("Uuid is obligatory for RESQML parser.");
        if (auto uuid = parse_uuid(*options.subfeature_id); !uuid) co_return std::unexpected(std::move(uuid.error()));
        break;
    }
    case FileFormat::SEGY:
    case FileFormat::SEGYPOINT:
    case FileFormat::SEGYLINE:
        // The settings conversion; the navigation line is resolved when the
        // readers are built.
        if (options.segy_settings) {
            if (auto converted = parser_api::types::segy_settings_to_reader(*options.segy_settings); !converted) {
                co_return std::unexpected(std::move(converted.error()));
            }
        }
        break;
    case FileFormat::GEOH5:
        if (!options.subfeature_id) co_return tev_helper::fail("No object selected for parsing of Geoh5 archive.");
        break;
    case FileFormat::COMPOSITE_PROFILE_PARSER: {
        if (!options.model_name) co_return tev_helper::fail("No model name set");
        const std::string kind =
            options.geological_profile_position_line_subfeature_kind.value_or(std::string(kDefaultPositionLineKind));
        const auto& settings = options.geological_profile_subparser_settings;
        const auto position = std::find_if(settings.begin(), settings.end(),
                                           [&](const auto& s) { return s.subfeature_kind == kind; });
        if (position == settings.end()) {
            co_return tev_helper::failf("No parser setup for the position line kind `{}` found", kind);
        }
        // The sub-readers are built one after the other, the position line
        // first; each is dropped again until the profile reader holds them.
        auto line = co_await construct_parser(position->parser, position->parser_settings, temporal_z_axis);
        if (!line) co_return std::unexpected(std::move(line.error()));
        for (const auto& s : settings) {
            if (s.subfeature_kind == kind) continue;
            auto sub = co_await construct_parser(s.parser, s.parser_settings, temporal_z_axis);
            if (!sub) co_return std::unexpected(std::move(sub.error()));
        }
        break;
    }
    default: break;
    }
    co_return tev_helper::Result<void>{};
}

asio::awaitable<tev_helper::Result<std::shared_ptr<const tev_parsers::profile_parser::CompositeProfileSetup>>>
composite_profile_setup(FileParsingOptions options, std::optional<bool> temporal_z_axis) {
    namespace pp = tev_parsers::profile_parser;
    if (!options.model_name) co_return tev_helper::fail("No model name set");
    auto setup = std::make_shared<pp::CompositeProfileSetup>();
    setup->options = pp::composite_profile_defaults(std::move(*options.model_name));
    if (options.geological_profile_gating) {
        const auto& g = *options.geological_profile_gating;
        setup->options.gating = pp::ProfileGating{static_cast<pp::ProfileGating::Kind>(g.kind), g.margin};
    }
    if (options.geological_profile_exaggeration) setup->options.exaggeration = *options.geological_profile_exaggeration;
    if (options.geological_profile_position_line_idx) {
        setup->options.position_line_idx = *options.geological_profile_position_line_idx;
    }
    if (options.geological_profile_position_line_subfeature_kind) {
        setup->options.position_line_subfeature_kind = *options.geological_profile_position_line_subfeature_kind;
    }
    const std::string& kind = setup->options.position_line_subfeature_kind;
    auto& settings = options.geological_profile_subparser_settings;
    const auto position = std::find_if(settings.begin(), settings.end(),
                                       [&](const auto& s) { return s.subfeature_kind == kind; });
    if (position == settings.end()) co_return tev_helper::failf("No parser setup for the position line kind `{}` found", kind);
    auto line = co_await construct_parser(position->parser, position->parser_settings, temporal_z_axis);
    if (!line) co_return std::unexpected(std::move(line.error()));
    setup->position_line_reader = std::move(*line);
    for (auto& s : settings) {
        if (s.subfeature_kind == kind) continue;
        auto sub = co_await construct_parser(s.parser, s.parser_settings, temporal_z_axis);
        if (!sub) co_return std::unexpected(std::move(sub.error()));
        pp::register_sub_reader(setup->subfeature_readers, std::move(*sub), s.subfeature_kind, s.file_name,
                                s.coordinate_space == parser_api::types::CoordinateSpace::RealWorld3d
                                    ? pp::ProfileCoordinateSpace::RealWorld3d
                                    : pp::ProfileCoordinateSpace::Paper2d);
    }
    co_return std::shared_ptr<const pp::CompositeProfileSetup>(std::move(setup));
}

asio::awaitable<tev_helper::Result<tev_parsers::BoxedParser<tev_parsers::MemorySink>>> construct_parser(
    FileFormat file_format, FileParsingOptions options, std::optional<bool> temporal_z_axis) {
    co_return co_await construct_parser_for<tev_parsers::MemorySink>(file_format, std::move(options), temporal_z_axis);
}

} // namespace tev3_api::feature_api::boxed_parser_helper
