#pragma once

// The SEG-Y writer: a 2-D line (one trace per vertex, the vertex's list of
// the first property) or a 3-D cube (one trace per grid column (i, j), the
// samples along k) as a standard SEG-Y revision 2 file, big-endian.
//
// Positions are written with one coordinate scalar and one elevation
// scalar per file: the finest power of ten (1/10000 ... 10000) at which
// every value of the file fits the 32-bit fields. A cube's trace also
// carries its first sample's z as the delay recording time (negated, in
// ms on a time axis, metres on a depth axis). A column or vertex without
// values is a dead trace (code 2, zeros); a missing float is NaN; 64-bit
// integers cannot be missing.
//
// Every check runs before the SEG-Y file exists; a failure while writing
// removes what was written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "brell_segy_in/convert_headers.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_writers::segy {

using file_writer::FileWriter;
using tev_geometry::BufferedGeometry;
using tev_helper::Result;

struct SegyWriterSettings {
    // The SRS as the writer factory renders it; the textual header's first line.
    std::string srs_text;
    // Also write the source file's textual header into "<name>_original_text_header.txt".
    bool write_original_text_header = false;
};

// What the textual header states.
struct SegyHeaderInfo {
    std::string name;
    std::string srs_text;
    std::uint64_t inline_count = 0;
    std::uint64_t crossline_count = 0;
    double inline_step_x = 0, inline_step_y = 0, crossline_step_x = 0, crossline_step_y = 0;
    double origin_x = 0, origin_y = 0, origin_z = 0;
    std::uint64_t trace_length = 0;
    // ms on a time axis, metres on a depth axis.
    double depth_step = 0;
    bool temporal = false;
};

// The settings every SEG-Y file of this writer is written with: standard
// byte indices (188, 192, 180, 184), step 1, nothing overridden.
brell_segy_in::SegySettings writer_settings();

// 40 cards of 80 characters (3200 bytes): the SRS text, the labelled
// values, the writer line. Characters outside printable ASCII become "?";
// past 40 cards the SRS line, then the name, is cut, ending "...".
std::string build_text_header(const SegyHeaderInfo& info, const brell_segy_in::SegySettings& settings,
                              const brell_segy_in::BinHeader& bin);

// The sample format of the first property: Int64, Float64 or Float32
// (lists for a line, scalars for a cube).
Result<brell_segy_in::SampleFormatCode> check_voxet(const BufferedGeometry& geometry);

// The textual header's values of a line (the checks of its first property
// and sample interval, in order) and of a cube.
Result<SegyHeaderInfo> line_header_info(const tev_geometry::LineMesh& line, std::string_view srs_text);
SegyHeaderInfo voxet_header_info(const tev_geometry::BufferedVoxet& cube, std::string_view srs_text);

// The source file's textual header (the `Segy` `TextHeader` attribute, or
// "Original text header not found.") as "<name>_original_text_header.txt".
Result<void> copy_original_text_header(const tev_geometry::AttributeList& attributes, std::string_view name,
                                       FileWriter& files);

// A scalar of SEG-Y's convention (negative: divide, positive: multiply)
// and the factor that turns a value into the stored integer.
struct Scale {
    std::int16_t scalar = 1;
    double factor = 1;
};
// The finest power of ten from 1/10000 to 10000 at which |value| <=
// `max_abs` fits 32 bits, or nothing.
std::optional<Scale> coordinate_scale(double max_abs);

// The writers on a geometry in memory.
Result<void> write_line(FileWriter& files, const BufferedGeometry& geometry, const SegyWriterSettings& settings);
Result<void> write_voxet(FileWriter& files, const BufferedGeometry& geometry, const SegyWriterSettings& settings);

// The writer's entry: a collection is merged first; a Segy2D or Segy3D
// geometry is written, anything else refused.
asio::awaitable<Result<FileWriter>> write_file(SegyWriterSettings settings, FileWriter files,
                                               BufferedGeometry geometry);
BoxedWriter<BufferedGeometry> boxed_segy_writer(SegyWriterSettings settings);

} // namespace tev_writers::segy
