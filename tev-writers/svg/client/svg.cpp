/*
 * Turns the client's SVG options into boxed writers: each builder reads its own option type from
 * the WriterBuild, copies the fields into a writer and returns the boxing call's Result, with
 * intersection and profile sharing one copying helper.
 */
#include "tev3_api/writers/svg.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/svg/writers.hpp"

namespace tev3_api::writers::svg {

namespace wo = feature_api::writer_options;

namespace {
void set_section(const wo::SvgSectionFields& o, tev_writers::svg::SvgSectionWriter& w) {
    w.params = {o.min_height, o.max_height, o.point_projection_distance};
    // Positional, in the member order of SvgDrawingSettings: height_ticks comes first and has no
    // client option, so it stays unset.
    w.drawing = {std::nullopt, o.font, o.size, o.scale, o.draw_legend};
    w.position_line = o.position_line;
}
}  // namespace

Result<Writer> build_intersection(const WriterBuild& build) {
    tev_writers::svg::SvgIntersectionWriter w;
    set_section(build.options<wo::SvgIntersectionOptions>(), w);
    return tev_writers::svg::boxed_svg_intersection_writer(std::move(w));
}

Result<Writer> build_profile(const WriterBuild& build) {
    tev_writers::svg::SvgProfileWriter w;
    set_section(build.options<wo::SvgProfileOptions>(), w);
    return tev_writers::svg::boxed_svg_profile_writer(std::move(w));
}

Result<Writer> build_projection(const WriterBuild& build) {
    const auto& o = build.options<wo::SvgProjectionOptions>();
    return tev_writers::svg::boxed_svg_projection_writer({{std::nullopt, o.font, o.size, o.scale, o.draw_legend}});
}

}  // namespace tev3_api::writers::svg
