/*
 * Reads a string file as one point set, or a DTM file as one TIN, pushing each point and triangle
 * into the sink as its line is read. For a DTM file the triangles go first, then the points of the
 * string file it names, and only then are the vertex numbers checked against the point count. Both
 * paths take their points through read_points, and line errors gain the file name and line number.
 * After a failed read the sink may already hold part of the data, so the result has to be looked
 * at before the sink's content is used.
 */
#pragma once

// The Surpac reader's body over any sink. Included only by the files that
// instantiate it for a sink (src/parser.cpp in memory, src/upload.cpp for
// the upload).

#include <fmt/format.h>

#include "tev_parsers/line_input.hpp"
#include "tev_parsers/surpac/parser.hpp"

namespace tev_parsers::surpac {

namespace detail {

// Reads the string file's point rows into the sink; answers their count.
template <PointPartSink Sink>
asio::awaitable<tev_helper::Result<std::uint64_t>> read_points(LocalFile file, const std::string& file_name,
                                                              Sink& sink) {
    // Surpac writes descriptions in the Windows code page: the numbers of a
    // row read whatever bytes its description holds.
    LineInput<LocalFile> lines(file, kMaxLine, false);
    // Counts the point rows pushed. The DTM read uses it as the highest point number a triangle
    // may name.
    std::uint64_t points = 0;
    LeftOutRows left_out;
    for (;;) {
        auto more = lines.next();
        if (!more) {
            co_return std::unexpected(
                std::move(more.error()).context(fmt::format("in {} at line {}", file_name, lines.number())));
        }
        if (!*more) break;
        auto record = parse_str_line(lines.line(), lines.number() - 1);
        if (!record) {
            if (lines.number() > 2 && starts_as_row(lines.line(), true)) left_out.add(lines.number());
            continue;
        }
        // StrSeparator derives from StrPoint but is its own variant alternative, so
        // get_if<StrPoint> passes over it. Separators therefore take no point number, which DTM
        // triangles rely on. An end record does not stop the loop: rows after it are read and
        // numbered too.
        if (const auto* p = std::get_if<StrPoint>(&*record)) {
            // The file gives y before x, and the sink takes x first: a row 1, 7350, 2000, 100
            // becomes the point (2000, 7350, 100).
            auto pushed = co_await settle(sink.push_point({p->x, p->y, p->z}));
            if (!pushed) co_return std::unexpected(std::move(pushed.error()));
            ++points;
        }
    }
    left_out.warn(file_name);
    co_return points;
}

} // namespace detail

template <PointPartSink Sink>
asio::awaitable<tev_helper::Result<void>> parse(std::filesystem::path directory, std::string file_name, Sink& sink) {
    // The kind is settled before the sink is touched, so an unknown extension opens no part.
    auto kind = file_kind(file_name);
    if (!kind) co_return std::unexpected(std::move(kind.error()));
    if (*kind == SurpacKind::Strings) {
        auto file = open_local_file(directory, file_name);
        if (!file) co_return std::unexpected(std::move(file.error()));
        // Opened only once the file itself is open, so a file that can't be opened starts no part
        // in the sink.
        auto opened = co_await sink.open_point_set(file_name, {});
        if (!opened) co_return opened;
        auto points = co_await detail::read_points(std::move(*file), file_name, sink);
        if (!points) co_return std::unexpected(std::move(points.error()));
        co_return tev_helper::Result<void>{};
    }
    std::optional<std::string> strings;
    // The first triangle naming point 0, and the one naming the highest
    // point: checked once the string file's point rows are counted.
    std::optional<DtmTriangle> zero;
    // The strict comparison below keeps the first triangle that reaches the highest point, so the
    // error names the earliest one.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> highest;  // triangle, point
    {
        auto file = open_local_file(directory, file_name);
        if (!file) co_return std::unexpected(std::move(file.error()));
        auto opened = co_await sink.open_tin(file_name);
        if (!opened) co_return opened;
        LineInput<LocalFile> lines(*file, kMaxLine, false);
        LeftOutRows left_out;
        for (;;) {
            auto more = lines.next();
            if (!more) {
                co_return std::unexpected(
                    std::move(more.error()).context(fmt::format("in {} at line {}", file_name, lines.number())));
            }
            if (!*more) {
                left_out.warn(file_name);
                break;
            }
            auto record = parse_dtm_line(lines.line());
            if (!record) {
                if (starts_as_row(lines.line(), false)) left_out.add(lines.number());
                continue;
            }
            if (auto* r = std::get_if<DtmStrReference>(&*record)) {
                strings = std::move(r->name);
            } else if (const auto* t = std::get_if<DtmTriangle>(&*record)) {
                for (const auto v : t->vertices) {
                    if (v == 0 && !zero) zero = *t;
                    if (!highest || v > highest->second) highest = std::pair{t->number, v};
                }
                const auto& v = t->vertices;
                // Turns 1-based point rows into 0-based indices: 2, 4, 3 becomes 1, 3, 2. A vertex
                // 0 wraps to the largest unsigned value and is still pushed; the check on zero at
                // the end fails the read.
                auto pushed = co_await settle(
                    sink.push_triangle(tev_geometry::Triangle{{v[0] - 1, v[1] - 1, v[2] - 1}}));
                if (!pushed) co_return std::unexpected(std::move(pushed.error()));
            }
        }
    }
    if (!strings) co_return tev_helper::fail("Defective str file reference in dtm file");
    // The name is looked up from the directory given, not from the DTM file's own subfolder:
    // sub/z.dtm naming y.str reads y.str beside sub.
    auto file = open_local_file(directory, *strings);
    if (!file) co_return std::unexpected(std::move(file.error()));
    auto points = co_await detail::read_points(std::move(*file), *strings, sink);
    if (!points) co_return std::unexpected(std::move(points.error()));
    // Point 0 is reported ahead of a point past the end, whichever triangle comes first in the
    // file.
    if (zero) co_return tev_helper::failf("DTM triangle {} refers to point {} of {}", zero->number, 0, *points);
    // Point numbers are 1-based, so one equal to the count is the last point and valid. Without
    // triangles highest is empty and nothing is checked.
    if (highest && highest->second > *points) {
        co_return tev_helper::failf("DTM triangle {} refers to point {} of {}", highest->first, highest->second, *points);
    }
    co_return tev_helper::Result<void>{};
}

} // namespace tev_parsers::surpac
