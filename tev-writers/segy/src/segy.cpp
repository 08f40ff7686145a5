/*
 * Writes SEG-Y files from geometries in memory, and provides the settings and the text header copy
 * that the streamed writer also uses. write_file is the entry: it merges a collection into one
 * geometry, sends a cube to write_voxet or a line to write_line, and then reports which column
 * went into the file. Both writers keep one order: the optional copy of the source's text header,
 * checks and scales over the entire geometry, then the file with its traces, and `finish` last.
 * Positions are stored as rounded integers with one scale per file, so the largest coordinate must
 * be known before the first trace.
 */
#include "tev_writers/segy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "brell_segy_out/segy_writer.hpp"
#include "tev_geometry/buffered_geometry.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/number_text.hpp"
#include "tev_writers/segy/common.hpp"
#include "tev_writers/writer_helper.hpp"

namespace tev_writers::segy {

namespace bsi = brell_segy_in;
using bsi::SampleFormatCode;
using tev_geometry::GeometryKind;
using tev_geometry::PropertyType;

namespace {

// The trace count goes into the binary header as a 16-bit number, which ends at 65535.
constexpr std::uint64_t kMaxTraces2d = 65535;
constexpr std::uint64_t kMaxSamples = 65535;

// Printable ASCII stays; every other character (a UTF-8 sequence counts
// once) becomes "?".
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 32 && c <= 126) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        out.push_back('?');
        ++i;
        // A lead byte takes its continuation bytes with it, so the two bytes of "é" give one "?".
        // A continuation byte without a lead byte gives a "?" of its own.
        if (c >= 0xC0) {
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

// A card has 80 characters, 4 of them for the number prefix, which leaves 76 for text. The
// division rounds up: 76 characters need one card, 77 need two, and an empty entry needs none.
std::uint64_t cards_of(std::size_t length) { return (length + 75) / 76; }

// Cuts `entry` to `cards` cards, the last ending "...".
void cut_to(std::string& entry, std::uint64_t cards) {
    const std::size_t room = cards * 76;
    if (entry.size() <= room) return;
    // With zero cards the entry is dropped. The test also keeps `room - 3` from wrapping around
    // below zero.
    if (room < 3) {
        entry.clear();
        return;
    }
    // The dots count towards the room: two cards hold 152 characters, so 149 of the text stay.
    entry.resize(room - 3);
    entry += "...";
}

std::string number(double v) { return tev_helper::number_text(v); }

} // namespace

// The byte positions named in a line's text header and those used to encode dead traces in the
// streamed writer both come from here, so a change reaches both.
bsi::SegySettings writer_settings() { return bsi::SegySettings{}; }

std::string build_text_header(const SegyHeaderInfo& info, const bsi::SegySettings& settings, const bsi::BinHeader& bin) {
    // An override decides the byte order that the text states; without one the binary header's
    // flag does.
    const bool le = settings.override_to_le.value_or(bin.binary_flag_direction_is_le);
    // The order matters: the cutting below finds the SRS text at index 0 and the name at index 1,
    // so new entries belong after these two. Byte indices count from 0 in the settings and are
    // printed counting from 1.
    std::vector<std::string> entries = {
        printable(info.srs_text),
        "Geometry name:         " + printable(info.name),
        fmt::format("Inline count:          {}", info.inline_count),
        fmt::format("Crossline count:       {}", info.crossline_count),
        "Inline step (x):       " + number(info.inline_step_x),
        "Inline step (y):       " + number(info.inline_step_y),
        "Crossline step (x):    " + number(info.crossline_step_x),
        "Crossline step (y):    " + number(info.crossline_step_y),
        "X origin (northing):   " + number(info.origin_x),
        "Y origin (easting):    " + number(info.origin_y),
        fmt::format("Trace Length:          {}", info.trace_length),
        "Trace depth step:      " + number(info.depth_step) + (info.temporal ? " ms" : " meters"),
        fmt::format("Trace sample format:   {}", bsi::name(bin.sample_format_code)),
        fmt::format("Inline byte index:     {}", settings.inline_no_bidx + 1),
        fmt::format("Crossline byte index:  {}", settings.crossline_no_bidx + 1),
        fmt::format("X ensemble byte index: {}", settings.x_ensemble_bidx + 1),
        fmt::format("Y ensemble byte index: {}", settings.y_ensemble_bidx + 1),
        std::string("Data Endianness:       ") + (le ? "Little endian" : "Big endian"),
        "Written by Brellworks TEV3 SEGY writer.",
    };
    auto total = [&] {
        std::uint64_t n = 0;
        for (const auto& e : entries) n += cards_of(e.size());
        return n;
    };
    // Too many cards: the SRS text gives way first, then the name.
    for (const std::size_t k : {std::size_t{0}, std::size_t{1}}) {
        // Counted again on each pass, because cutting the SRS text may already have made enough
        // room for the name to stay whole.
        const std::uint64_t n = total();
        if (n <= 40) break;
        const std::uint64_t own = cards_of(entries[k].size());
        const std::uint64_t others = n - own;
        // The entry keeps what the others leave free. With a short name the other 18 entries take
        // one card each, so an SRS text of 2000 characters (27 cards) is cut to 22 cards, or 1672
        // characters. If the others fill all 40, the SRS text is dropped, while the name still
        // keeps one card.
        const std::uint64_t keep = others >= 40 ? (k == 1 ? 1 : 0) : 40 - others;
        cut_to(entries[k], keep);
    }
    std::string out;
    out.reserve(3200);
    std::uint64_t card = 0;
    for (const auto& e : entries) {
        // Each entry starts on a new card and continues every 76 characters. The test on `card`
        // holds the result at 40 cards.
        for (std::size_t at = 0; at < e.size() && card < 40; at += 76) {
            ++card;
            std::string piece = e.substr(at, 76);
            // Padding to full width keeps each card at 80 characters, which the fixed 3200-byte
            // header relies on.
            piece.resize(76, ' ');
            out += fmt::format("C{:>2} {}", card, piece);
        }
    }
    while (card < 40) {
        ++card;
        // There is no space after the number here, so 77 blanks make up the 80 characters.
        out += fmt::format("C{:>2}{}", card, std::string(77, ' '));
    }
    return out;
}

Result<SampleFormatCode> check_voxet(const BufferedGeometry& geometry) {
    const auto& m = geometry.metadata();
    if (m.properties.empty()) return tev_helper::failf("Cannot write SEGY: Voxet with name {} has no properties.", m.name);
    const bool line = geometry.kind() == GeometryKind::Segy2D;
    // A line needs a list per vertex and a cube a single value per cell. A type that suits only
    // the other kind breaks out to the shared error below.
    switch (m.properties.front().type()) {
    case PropertyType::VecInt: if (line) return SampleFormatCode::Int64; break;
    case PropertyType::VecFloat64: if (line) return SampleFormatCode::Float64; break;
    case PropertyType::VecFloat32: if (line) return SampleFormatCode::Float32; break;
    case PropertyType::Integer: if (!line) return SampleFormatCode::Int64; break;
    case PropertyType::Float64: if (!line) return SampleFormatCode::Float64; break;
    case PropertyType::Float32: if (!line) return SampleFormatCode::Float32; break;
    default: break;
    }
    return tev_helper::fail("Cannot write SEGY: Only float 8 byte, float 4 byte and integer properties are supported.");
}

Result<SegyHeaderInfo> line_header_info(const tev_geometry::LineMesh& line, std::string_view srs_text) {
    const auto& m = line.metadata;
    if (m.properties.empty()) return tev_helper::fail("No properties on geometry.");
    const auto& first = m.properties.front();
    const auto type = first.type();
    if (type != PropertyType::VecInt && type != PropertyType::VecFloat64 && type != PropertyType::VecFloat32) {
        return tev_helper::fail(
            "Cannot write SEGY: Only float 8 byte, float 4 byte and integer properties are supported.");
    }
    // Vertex 0 stands for the line at this point: without a list there, the line is refused. The
    // remaining lengths are checked in write_line.
    const std::optional<std::size_t> length = common::list_length(first, 0);
    if (!length) return tev_helper::fail("No traces in geometry. Cannot write SEGY 2D.");
    if (*length > kMaxSamples) {
        return tev_helper::failf("Cannot write SEGY 2D: Geometry traces are too long ({} vs {})", *length, kMaxSamples);
    }
    const auto& interval = m.attribute(tev_geometry::ObjectAttributeKey::segy({tev_geometry::SegyAttributeKind::SampleInterval, 0}));
    double step = 0;
    // The interval may be stored as a floating-point number or as an integer; a value of another
    // type counts as not specified.
    if (const auto* d = std::get_if<double>(&interval)) {
        step = *d;
    } else if (const auto* i = std::get_if<std::int64_t>(&interval)) {
        step = static_cast<double>(*i);
    } else {
        return tev_helper::fail("No sample interval specified. Cannot write SEGY 2D.");
    }
    // A time step is in ms but the header field in microseconds, so 4 ms is checked as 4000, and
    // 70 ms is refused as 70000. A depth step is checked as it stands.
    const double in_header = m.temporal_z_axis ? step * 1000 : step;
    if (in_header > 65535.0) {
        return tev_helper::failf("Trace length longer than theoretical maximum for SEGY ({} vs {})",
                                 number(in_header), kMaxSamples);
    }
    // The inline and crossline counts and steps keep their zeros, since a line has no grid.
    SegyHeaderInfo info;
    info.name = m.name;
    info.srs_text = std::string(srs_text);
    info.origin_x = m.origin.x;
    info.origin_y = m.origin.y;
    info.origin_z = m.origin.z;
    info.trace_length = *length;
    info.depth_step = step;
    info.temporal = m.temporal_z_axis;
    return info;
}

SegyHeaderInfo voxet_header_info(const tev_geometry::BufferedVoxet& cube, std::string_view srs_text) {
    const auto& m = cube.metadata;
    const auto& b = cube.bounds;
    const auto& o = cube.orientation;
    // Unsigned subtraction gives the right distance even for bounds at opposite ends of the int64
    // range, where a signed one would overflow. The bounds 0 and 100 give 100 in either order.
    auto width = [](std::int64_t lo, std::int64_t hi) {
        return hi >= lo ? static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo)
                        : static_cast<std::uint64_t>(lo) - static_cast<std::uint64_t>(hi);
    };
    SegyHeaderInfo info;
    info.name = m.name;
    info.srs_text = std::string(srs_text);
    // Inlines are counted along y and crosslines along x, so the inline step below is the v
    // direction and the crossline step the u direction. The pairs must change together.
    info.inline_count = width(b.lower.y, b.upper.y);
    info.crossline_count = width(b.lower.x, b.upper.x);
    info.inline_step_x = o.v_direction.u;
    info.inline_step_y = o.v_direction.v;
    info.crossline_step_x = o.u_direction.u;
    info.crossline_step_y = o.u_direction.v;
    info.origin_x = m.origin.x;
    info.origin_y = m.origin.y;
    info.origin_z = m.origin.z;
    info.trace_length = width(b.lower.z, b.upper.z);
    // The length of the w vector, so the sign of the axis is lost here.
    info.depth_step = std::sqrt(o.w_direction.u * o.w_direction.u + o.w_direction.v * o.w_direction.v +
                                o.w_direction.w * o.w_direction.w);
    info.temporal = m.temporal_z_axis;
    return info;
}

Result<void> copy_original_text_header(const tev_geometry::AttributeList& attributes, std::string_view name,
                                       FileWriter& files) {
    const tev_geometry::ObjectAttributeKey key =
        tev_geometry::ObjectAttributeKey::segy({tev_geometry::SegyAttributeKind::TextHeader, 0});
    std::string_view text = "Original text header not found.";
    // The first matching entry that holds text wins. A matching key with another type of value is
    // passed over, and the default text stays if nothing is found.
    for (const auto& [k, v] : attributes) {
        if (!(k == key)) continue;
        if (const auto* s = std::get_if<std::string>(&v)) {
            text = *s;
            break;
        }
    }
    const std::string base = std::string(name) + "_original_text_header";
    auto file = files.file_for_single_extension(base, "txt");
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto w = file->stream->write(text); !w) return w;
    // Lets go of the stream held here before the entry is closed.
    file = {};
    return files.close_entry(base, "txt");
}

std::optional<Scale> coordinate_scale(double max_abs) {
    // NaN and infinity have no scale; write_line turns the empty result into an error.
    if (!std::isfinite(max_abs)) return std::nullopt;
    constexpr double kLimit = 2147483647.0;
    // Goes from finest to coarsest, so the first fit keeps the most decimals. For 500000.25 the
    // factor 10000 gives 5,000,002,500, which is too large, and 1000 gives 500,000,250, which
    // fits.
    for (int k = 4; k >= -4; --k) {
        const double factor = std::pow(10.0, k);
        if (std::round(max_abs * factor) <= kLimit) {
            // The scalar tells a reader how to undo `factor`: factor 1000 gives -1000 (divide), 1
            // gives 1, and 0.01 gives 100 (multiply).
            const auto scalar = static_cast<std::int16_t>(k > 0 ? -std::lround(factor) : std::lround(1.0 / factor));
            return Scale{scalar, factor};
        }
    }
    // Reached above roughly 2.1e13, where even units of 10000 overflow the field.
    return std::nullopt;
}

// ---------------------------------------------------------------- 2-D

Result<void> write_line(FileWriter& files, const BufferedGeometry& geometry, const SegyWriterSettings& settings) {
    const auto* line = geometry.get_if<GeometryKind::Segy2D>();
    // write_file has already checked the kind, so a null pointer means a wrong caller and not bad
    // input.
    tev_helper::invariant(line != nullptr, "a Segy2D geometry");
    const auto& m = line->metadata;
    if (settings.write_original_text_header) {
        if (auto ok = copy_original_text_header(m.attributes, m.name, files); !ok) return ok;
    }
    const std::uint64_t vertices = line->points.size();
    if (vertices > kMaxTraces2d) {
        return tev_helper::failf("Cannot write SEGY 2D: Geometry has too many traces ({} vs {})", vertices,
                                 kMaxTraces2d);
    }
    auto format = check_voxet(geometry);
    if (!format) return std::unexpected(std::move(format.error()));
    auto info = line_header_info(*line, settings.srs_text);
    if (!info) return std::unexpected(std::move(info.error()));

    // Segments joined into runs; the shared end of consecutive segments
    // is written once.
    tev_geometry::LineMesh joined = *line;
    // Joining changes the segments, so it works on a copy; points and samples are still read from
    // the original geometry.
    tev_geometry::buffered_geometry::mesh::connect_line_segments(joined);
    std::vector<std::uint64_t> order;
    for (const auto& s : joined.primitives.get()) {
        for (const auto v : s.vertices) {
            // Must come before v is used as an index into the points and the property below.
            if (v >= vertices) return tev_helper::failf("Segment vertex {} is not a vertex of {}", v, m.name);
            // Runs 0-1-2 and 2-3 give the traces 0, 1, 2, 3. Only a direct repeat is skipped, so a
            // line that returns to an earlier vertex writes it again.
            if (!order.empty() && order.back() == v) continue;
            order.push_back(v);
        }
    }
    const auto& first = m.properties.front();
    std::uint64_t longest = 0;
    std::optional<std::uint64_t> common_length;
    bool equal = true;
    double max_xy = 0, max_z = 0;
    const auto& points = line->points.get();
    std::uint64_t trace = 0;
    // The first of two passes over the traces: it checks positions and lengths and gathers the
    // extremes while no SEG-Y file exists yet. The writing pass follows once the headers are
    // known.
    for (const auto v : order) {
        ++trace;
        if (auto ok = common::check_position(points[v], m.name, trace); !ok) return ok;
        const auto n = common::list_length(first, v);
        if (n) {
            if (*n > kMaxSamples) {
                return tev_helper::failf("Cannot write SEGY 2D: Geometry traces are too long ({} vs {})", *n,
                                         kMaxSamples);
            }
            longest = std::max<std::uint64_t>(longest, *n);
            // Comparing each length with the one before is enough to notice a difference: 100,
            // 100, 80 clears the flag at the third trace.
            if (common_length && *common_length != *n) equal = false;
            common_length = *n;
        }
        max_xy = std::max({max_xy, std::abs(points[v].x), std::abs(points[v].y)});
        max_z = std::max(max_z, std::abs(points[v].z));
    }
    // A valueless vertex is a dead trace of the longest length.
    for (const auto v : order) {
        if (!common::list_length(first, v) && common_length && *common_length != longest) equal = false;
    }
    // x and y share a scale because a trace header has one scalar for both; elevations have their
    // own, so large coordinates do not cost them decimals.
    const auto xy_scale = coordinate_scale(max_xy);
    const auto z_scale = coordinate_scale(max_z);
    if (!xy_scale || !z_scale) return tev_helper::failf("Coordinates of {} do not fit SEG-Y's 32-bit fields", m.name);

    bsi::BinHeader bin = common::bin_header(*format, info->depth_step, m.temporal_z_axis);
    // The cast loses nothing, since `vertices` was checked against the 16-bit limit above.
    bin.no_traces = static_cast<std::uint16_t>(vertices);
    bin.no_samples = static_cast<std::uint32_t>(longest);
    bin.fixed_length_trace_flag = equal ? bsi::FixedLengthTraces::Yes : bsi::FixedLengthTraces::No;
    // Replaces the length of vertex 0 by the longest one, and must happen before the text header
    // is built from `info`.
    info->trace_length = longest;
    const auto text = build_text_header(*info, writer_settings(), bin);

    common::OutputFile out(files, m.name);
    if (auto ok = out.open(text, bin); !ok) return ok;
    // Different lengths are no error: the fixed-length flag is off in that case, and the log gets
    // a warning.
    if (!equal) {
        TEV_WARN("tev_writers::segy", fmt::format("SEG-Y file {} has traces of different lengths", out.file_name()));
    }
    common::ListSamples samples(first);
    std::uint64_t n = 0;
    for (const auto v : order) {
        ++n;
        const bool dead = !common::list_length(first, v).has_value();
        bsi::TraceHeader h = common::trace_header(n, m.temporal_z_axis, dead, *xy_scale, *z_scale);
        // With factor 1000, x = 500000.25 is stored as 500000250, and the scalar in the same
        // header leads back to the coordinate.
        h.x_ensemble = std::round(points[v].x * xy_scale->factor);
        h.y_ensemble = std::round(points[v].y * xy_scale->factor);
        h.datum_elevation_at_receiver = std::round(points[v].z * z_scale->factor);
        // A dead trace has no list to take a length from, so it is told to be as long as the
        // longest trace.
        if (auto ok = samples.write(out, h, v, dead ? longest : 0); !ok) return ok;
    }
    return out.finish();
}

// ---------------------------------------------------------------- 3-D

Result<void> write_voxet(FileWriter& files, const BufferedGeometry& geometry, const SegyWriterSettings& settings) {
    const auto* cube = geometry.get_if<GeometryKind::Segy3D>();
    tev_helper::invariant(cube != nullptr, "a Segy3D geometry");
    const auto& m = cube->metadata;
    if (settings.write_original_text_header) {
        if (auto ok = copy_original_text_header(m.attributes, m.name, files); !ok) return ok;
    }
    auto format = check_voxet(geometry);
    if (!format) return std::unexpected(std::move(format.error()));
    auto plan = common::CubePlan::make(m, cube->bounds, cube->orientation, *format, settings.srs_text);
    if (!plan) return std::unexpected(std::move(plan.error()));
    const auto& first = m.properties.front();
    // Samples are picked from the column by cell position, so it must hold exactly one value per
    // cell.
    if (first.len() != plan->cells) {
        return tev_helper::failf("Property {} holds {} values, the geometry needs {}", first.name(), first.len(),
                                 plan->cells);
    }
    common::CubeValues values(first, *plan);
    // Int64 cannot be missing; a column of no values is a dead trace.
    if (auto ok = values.check_int64_missing(); !ok) return ok;

    common::OutputFile out(files, m.name);
    if (auto ok = out.open(plan->text, plan->bin); !ok) return ok;
    // Ascending t is the order in which CubePlan numbers the traces, i outer and j inner, and so
    // their order in the file.
    for (std::uint64_t t = 0; t < plan->ni * plan->nj; ++t) {
        if (auto ok = values.write_trace(out, t); !ok) return ok;
    }
    return out.finish();
}

// ---------------------------------------------------------------- entry

asio::awaitable<Result<FileWriter>> write_file(SegyWriterSettings settings, FileWriter files,
                                               BufferedGeometry geometry) {
    auto span = TEV_INFO_SPAN("tev_writers::segy", "write_file");
    if (geometry.kind() == GeometryKind::SubdividedGeometry || geometry.kind() == GeometryKind::Profile) {
        auto* c = geometry.kind() == GeometryKind::Profile ? geometry.get_if<GeometryKind::Profile>()
                                                           : geometry.get_if<GeometryKind::SubdividedGeometry>();
        // The merge takes over the collection inside `geometry`, which the result then replaces,
        // so the code below deals with a single geometry.
        auto merged = tev_geometry::merge_parts(std::move(*c), {"SEG-Y", "sgy", files.column_ledger()});
        if (!merged) co_return std::unexpected(std::move(merged.error()));
        geometry = std::move(*merged);
    }
    Result<void> written;
    if (geometry.kind() == GeometryKind::Segy3D) {
        written = write_voxet(files, geometry, settings);
    } else if (geometry.kind() == GeometryKind::Segy2D) {
        written = write_line(files, geometry, settings);
    } else {
        // For a collection, the name and kind in this message are those of the merged result.
        co_return tev_helper::failf("SEGY writer can write segy2d and segy3d. Geometry ({}, a {}) is neither.",
                                    geometry.metadata().name, tev_geometry::kind_name(geometry.kind()));
    }
    if (!written) co_return std::unexpected(std::move(written.error()));
    // The traces hold the first column's samples.
    for (const auto& p : geometry.metadata().properties) {
        // Compares addresses and not names, so a later column with the same name as the first is
        // still reported as left out.
        if (&p == &geometry.metadata().properties.front()) {
            report_column(files, p.name());
        } else {
            report_left_out(files, p.name(), "a SEG-Y file holds one value per sample, its first column's");
        }
    }
    co_return std::move(files);
}

BoxedWriter<BufferedGeometry> boxed_segy_writer(SegyWriterSettings settings) {
    // An empty type that serves only as the identity returned by type_id.
    struct SegyWriter {};
    struct Boxed : BoxedWriter<BufferedGeometry>::Interface {
        SegyWriterSettings settings;
        explicit Boxed(SegyWriterSettings s) : settings(std::move(s)) {}
        [[nodiscard]] std::type_index type_id() const override { return typeid(SegyWriter); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
            // The settings are copied for each call because this method is const, so the same
            // boxed writer can write again; the files and the geometry are moved through.
            co_return co_await write_file(settings, std::move(files), std::move(geometry));
        }
    };
    return BoxedWriter<BufferedGeometry>(std::make_shared<const Boxed>(std::move(settings)));
}

} // namespace tev_writers::segy
