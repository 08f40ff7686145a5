#pragma once

// The three SVG section writers: one feature drawn as a vertical section.
// The intersection writer cuts every part along the position line; the
// profile writer projects meshes and lines that lie in the section's plane
// onto the line and cuts the rest; the projection writer draws the feature
// from above along its x extent. All three share one frame: position line,
// parts, feature ids, styles, the zero line, the height range, the canvas
// size, then the drawing, written whole as "<name>.svg" and its entry closed
// (a second drawing of one name goes to "<name>_1.svg").

#include <memory>
#include <optional>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_intersection/sections/cross.hpp"
#include "tev_intersection_drawing/section_items.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_entries.hpp"
#include "tev_writers/svg/settings.hpp"

namespace tev_writers::svg {

using tev_intersection::sections::cross::CrossSectionParams;

struct SvgSectionWriter {
    CrossSectionParams params;
    SvgDrawingSettings drawing;
    PositionLineSetting position_line = Detect{BySubfeatureKind{}, false};
};
struct SvgIntersectionWriter : SvgSectionWriter {};
struct SvgProfileWriter : SvgSectionWriter {};
struct SvgProjectionWriter {
    SvgDrawingSettings drawing;
};

// One write of each writer on a complete feature.
tev_helper::Result<FileWriter> write_intersection(const SvgIntersectionWriter& writer, FileWriter files,
                                                  tev_geometry::BufferedGeometry feature);
tev_helper::Result<FileWriter> write_profile(const SvgProfileWriter& writer, FileWriter files,
                                             tev_geometry::BufferedGeometry feature);
tev_helper::Result<FileWriter> write_projection(const SvgProjectionWriter& writer, FileWriter files,
                                                tev_geometry::BufferedGeometry feature);

// The projection writer's item of one part (no collection: those are merged
// before), stations counted from `x_min`, y and z exchanged.
tev_helper::Result<tev_intersection_drawing::SectionItem> projection_item(tev_geometry::BufferedGeometry part,
                                                                          double x_min);

// The writer entries over a feature in memory (a download is assembled
// first by the save, as for every writer without a streamed form).
BoxedWriter<tev_geometry::BufferedGeometry> boxed_svg_intersection_writer(SvgIntersectionWriter writer);
BoxedWriter<tev_geometry::BufferedGeometry> boxed_svg_profile_writer(SvgProfileWriter writer);
BoxedWriter<tev_geometry::BufferedGeometry> boxed_svg_projection_writer(SvgProjectionWriter writer);

} // namespace tev_writers::svg
