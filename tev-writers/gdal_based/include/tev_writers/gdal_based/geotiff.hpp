#pragma once

// A 2-D seismic section as a single-band Float32 GeoTIFF (a row per trace,
// a column per sample) beside an ESRI Shapefile of its trace line. The
// image is placed by four control points in the section's own frame
// (distance along the line against time or depth), so it carries no
// spatial reference; the trace line carries the output's.

#include "tev_geometry/geometry.hpp"
#include "tev_writers/gdal_based.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_writers::gdal_based::geotiff {

// The image rows written at once, and so held in memory.
inline constexpr std::size_t kRowsPerBand = 256;

// One ground control point: pixel runs along the samples, line along the
// traces; X is the distance along the trace line, Y the time or depth
// measured upwards from the deepest sample.
struct ControlPoint {
    double pixel = 0;
    double line = 0;
    double x = 0;
    double y = 0;
};

// The four corners of an image of `traces` rows and `samples` columns over
// a line of `length`, with the sample interval `si`.
std::array<ControlPoint, 4> control_points(std::uint64_t traces, std::uint64_t samples, double si, double length);

// Writes the section: the sample interval from the geometry's attributes,
// a subdivided geometry whose first part is a section merged first.
Result<FileWriter> write(FileWriter files, tev_geometry::BufferedGeometry geometry,
                         const tev_geometry::transformator::srs::SrsDescription& srs);

// Writes one section with its sample interval: the trace line's Shapefile
// files and the image, both in the output directory; a failure leaves
// neither.
Result<FileWriter> write_segy2d(FileWriter files, tev_geometry::LineMesh section, double sample_interval,
                                const tev_geometry::transformator::srs::SrsDescription& srs);

BoxedWriter<tev_geometry::BufferedGeometry> boxed_geotiff_writer(tev_geometry::transformator::srs::SrsDescription srs);

} // namespace tev_writers::gdal_based::geotiff
