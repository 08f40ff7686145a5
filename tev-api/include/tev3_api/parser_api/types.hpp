#pragma once

// How a local file is to be read: the client's parsing options with their
// SEG-Y part, and the check that turns the SEG-Y part into the settings of
// the SEG-Y reader.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brell_segy_in/convert_headers.hpp"
#include "tev3_api/client_helper.hpp"
#include "tev3_api/feature_class_api/types.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/property_type.hpp"

namespace tev3_api::parser_api::types {

// A property whose type the feature class fixes, as the file names it.
struct PropertyCrossParseRequest {
    feature_class_api::types::PropertyDataType requested_type = feature_class_api::types::PropertyDataType::Int;
    std::string prop_name_in_file;
};

// The reader framework's property types and requests; they live with the
// readers so that those need not link this client.
using ParserPropertyType = tev_parsers::ParserPropertyType;
using ParserPropertyDeclaration = tev_parsers::ParserPropertyDeclaration;

// SEG-Y sample format codes; `name` (found with the type) gives their names.
using SegyFormat = brell_segy_in::SampleFormatCode;


using MinMax = brell_segy_in::MinMax;
using Vec3 = brell_segy_in::Vec3;

// The SEG-Y part of the parsing options.
struct ApiSegySettings {
    std::uint8_t dimensionality = 0;
    std::optional<double> override_default_ztime_unit;
    std::optional<std::string> navigation_file;
    std::uint8_t order_trace_by = 0;
    bool override_to_le = false;
    std::optional<SegyFormat> override_trace_format;
    std::optional<SegyFormat> override_coordinate_format;
    std::int32_t override_z_axis_domain = 0;
    std::optional<std::int32_t> override_trace_depth_unit;
    std::optional<std::int32_t> override_coordinate_unit;
    std::optional<double> override_coordinate_scaling;
    std::optional<std::uint32_t> inline_no_bidx;
    std::optional<std::uint32_t> crossline_no_bidx;
    std::optional<std::uint32_t> x_ensemble_bidx;
    std::optional<std::uint32_t> y_ensemble_bidx;
    std::optional<std::uint32_t> step_by;
    std::optional<MinMax> inline_min_max;
    std::optional<MinMax> crossline_min_max;
    std::optional<Vec3> override_origin;
    std::optional<std::int32_t> override_dim_x;
    std::optional<std::int32_t> override_dim_y;
    std::optional<std::int32_t> override_dim_z;
    std::optional<Vec3> override_u;
    std::optional<Vec3> override_v;
    std::optional<double> override_sample_interval;
};

// The SEG-Y reader's settings as the conversion fills them.
using SegySettings = brell_segy_in::SegySettings;

// IFC reading tolerances: an optional step constant and four deviations.
struct IfcPeuckerParams {
    std::optional<double> ifc_step_constant;
    double h_relative_deviation = 0.0;
    double h_absolute_deviation = 0.0;
    double v_relative_deviation = 0.0;
    double v_absolute_deviation = 0.0;
    friend bool operator==(const IfcPeuckerParams&, const IfcPeuckerParams&) = default;
};

enum class UpAxis : std::uint8_t { Y = 0, Z = 1 };
enum class CoordinateOrientation : std::uint8_t { RightHanded = 0, LeftHanded = 1 };
enum class CoordinateSpace : std::uint8_t { Paper2d = 0, RealWorld3d = 1 };

// How a composite profile scales its sections; the two margin forms carry
// their margin.
struct ProfileGating {
    enum class Kind : std::uint8_t { AbsoluteScale, ScaleWithMargin, CutoffWithMargin, Cutoff };
    Kind kind = Kind::ScaleWithMargin;
    double margin = 0.0;
    friend bool operator==(const ProfileGating&, const ProfileGating&) = default;
};

// A Shapefile of a composite profile and the sub-feature kind it holds.
struct TaggedProfileShapefile {
    std::string subfeature_kind;
    std::string shapefile_name;
    friend bool operator==(const TaggedProfileShapefile&, const TaggedProfileShapefile&) = default;
};

struct ProfileParserSetting;

// Options of a local file read. This module reads only `segy_settings` and
// `crossparse_properties`; the reader factory
// (tev3_api/feature_api/boxed_parser_helper.hpp) hands the others to the
// reader of the chosen format.
struct FileParsingOptions {
    std::optional<std::uint64_t> read_offset_start;
    std::optional<std::uint64_t> read_offset_end;
    std::optional<ApiSegySettings> segy_settings;
    std::vector<PropertyCrossParseRequest> crossparse_properties;
    std::optional<IfcPeuckerParams> ifc_settings;
    std::optional<std::string> model_name;
    std::optional<feature_class_api::types::FeatureType> fc_geometry_type;
    std::optional<std::string> model_name_attribute;
    std::optional<UpAxis> up_axis;
    std::optional<Vec3> shift;
    std::vector<TaggedProfileShapefile> geological_profile_subfeature_kinds;
    std::vector<ProfileParserSetting> geological_profile_subparser_settings;
    std::optional<std::string> geological_profile_position_line_subfeature_kind;
    std::optional<std::uint64_t> geological_profile_position_line_idx;
    std::optional<ProfileGating> geological_profile_gating;
    std::optional<double> geological_profile_exaggeration;
    std::optional<std::string> subfeature_id;
    std::optional<CoordinateOrientation> coordinate_orientation;
};

// One input file of a composite profile: its sub-feature kind, file, format
// and that format's own options.
struct ProfileParserSetting {
    std::string subfeature_kind;
    std::string file_name;
    client_helper::FileFormat parser = client_helper::FileFormat::SFS;
    FileParsingOptions parser_settings;
    CoordinateSpace coordinate_space = CoordinateSpace::Paper2d;
};

// Checks the overrides and fills the reader's settings; the first failing
// check decides. `override_to_le` false and `override_z_axis_domain` 0 mean
// "as the file says".
tev_helper::Result<SegySettings> segy_settings_to_reader(ApiSegySettings settings);

// A property as a reader declares it in a parser-API record: its name, the
// record's one-byte flag for it, and the reader's value type.
struct ParserPropertyEntry {
    std::string name;
    std::uint8_t flag = 0;
    ParserPropertyType property_type = ParserPropertyType::Int64;
};

// The same property as the client describes it: the name, an optional text
// (never set from a reader), the flag unchanged and the client's data type.
struct ParserPropertyDescription {
    std::string name;
    std::optional<std::string> text;
    std::uint8_t flag = 0;
    feature_class_api::types::PropertyDataType data_type = feature_class_api::types::PropertyDataType::Unknown;
    friend bool operator==(const ParserPropertyDescription&, const ParserPropertyDescription&) = default;
};

// The client's data type of the same name (Int64 is Int, VecInt64 is
// VecInt); the two enumerations order their variants differently, so the
// correspondence is by name, never by number. Never Unknown.
feature_class_api::types::PropertyDataType property_data_type(ParserPropertyType type);

// One description per entry, in order; the names are moved over.
std::vector<ParserPropertyDescription> property_descriptions(std::vector<ParserPropertyEntry> entries);

} // namespace tev3_api::parser_api::types
