/*
 * Ties each SVG option struct to the function that builds its writer. The writer_descriptor
 * specialization for an option type carries its name, title and construct pointer, and the builder
 * behind that pointer reads the same type back from the WriterBuild. The builders are declared
 * first because the descriptors take their addresses.
 */
#pragma once

// The three SVG section drawings in the client: their options (the drawing writers' own
// settings) and descriptors.

#include "tev3_api/feature_api/writer_record.hpp"
#include "tev_writers/svg/settings.hpp"

namespace tev3_api::writers::svg {
Result<Writer> build_intersection(const WriterBuild& build);
Result<Writer> build_profile(const WriterBuild& build);
Result<Writer> build_projection(const WriterBuild& build);
}  // namespace tev3_api::writers::svg

namespace tev3_api::feature_api::writer_options {

// The intersection and profile drawings share their fields; a type each
// keeps them apart in the variant.
struct SvgSectionFields {
    // Detect{} holds a BySubfeatureKind without a kind, which stands for "Position Line".
    tev_writers::svg::PositionLineSetting position_line = tev_writers::svg::Detect{};
    std::optional<double> min_height;
    std::optional<double> max_height;
    std::optional<double> point_projection_distance;
    // The builders overwrite the writer's drawing settings with these values, so these defaults
    // win over the equal ones in SvgDrawingSettings.
    tev_writers::svg::FontSetting font = tev_writers::svg::DefaultFontFamily::BitstreamVeraSans;
    tev_writers::svg::CanvasSize size = tev_writers::svg::AutomaticRatio{1000, 1.0};
    double scale = 1.0;
    bool draw_legend = false;
};
struct SvgIntersectionOptions : SvgSectionFields {};
struct SvgProfileOptions : SvgSectionFields {};
struct SvgProjectionOptions {
    tev_writers::svg::FontSetting font = tev_writers::svg::DefaultFontFamily::BitstreamVeraSans;
    tev_writers::svg::CanvasSize size = tev_writers::svg::AutomaticRatio{1000, 1.0};
    double scale = 1.0;
    bool draw_legend = false;
};

// The type here must be the one the builder asks for: build_intersection reads
// SvgIntersectionOptions.
template <>
inline constexpr WriterDescriptor writer_descriptor<SvgIntersectionOptions>{
    .name = "SvgIntersection",
    .title = "SVG intersection",
    .srs = {SrsPolicy::NotUsed},
    .construct = &writers::svg::build_intersection};
template <>
inline constexpr WriterDescriptor writer_descriptor<SvgProfileOptions>{
    .name = "SvgProfile",
    .title = "SVG profile",
    .srs = {SrsPolicy::NotUsed},
    .construct = &writers::svg::build_profile};
template <>
inline constexpr WriterDescriptor writer_descriptor<SvgProjectionOptions>{
    .name = "SvgProjection",
    .title = "SVG projection",
    .srs = {SrsPolicy::NotUsed},
    .construct = &writers::svg::build_projection};

}  // namespace tev3_api::feature_api::writer_options
