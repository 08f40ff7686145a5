// Our writers' files read back by our own readers of the same format: every
// writer of the factory whose format has a reader writes each kind it takes,
// and each listed model of the written file reads back as the geometry
// written: its kind, points, elements and columns (missing values missing).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "every_writer.hpp"
#include "tev3_api/client_helper.hpp"
#include "tev3_api/feature_api/boxed_parser_helper.hpp"
#include "tev3_api/feature_api/boxed_writer_helper.hpp"
#include "tev3_api/feature_api/writer_record.hpp"
#include "tev_geometry/buffered_geometry.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev3_api::feature_api {
namespace writers_read_back {

namespace tg = tev_testing::geometry;
namespace wo = writer_options;
using client_helper::ApiFeatureType;
using client_helper::FileFormat;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyType;

// A geometry as text: kind, points, elements, columns.
std::string number(double v) { return fmt::format("{:.6g}", std::abs(v) < 1e-9 ? 0.0 : v); }

// One body serves triangles, segments and tetrahedra, since each mesh keeps its corners in
// `vertices`: a triangle prints as " 0-1-2". Corner order and point numbering are part of the
// text, so a reader that turns a triangle round or renumbers points gives a different string.
template <typename M>
std::string mesh_text(const M& m) {
    std::string out;
    for (const auto& p : m.points.get()) out += fmt::format(" ({} {} {})", number(p.x), number(p.y), number(p.z));
    out += "\n  elements";
    for (const auto& e : m.primitives.get()) out += fmt::format(" {}", fmt::join(e.vertices, "-"));
    return out;
}

// `left_out`: the columns the writer's WARN names as left out of its file
// (a format without room for them), which are not looked for.
std::string text(const BufferedGeometry& g, const std::set<std::string>& left_out = {}) {
    // The kind's name opens the text, so a geometry that comes back as another kind differs from
    // the first word on.
    std::string out = std::string(tev_geometry::kind_name(g.kind())) + "\n  points";
    switch (g.kind()) {
    case GeometryKind::PointSet:
        for (const auto& p : g.get_if<GeometryKind::PointSet>()->points) {
            out += fmt::format(" ({} {} {})", number(p.x), number(p.y), number(p.z));
        }
        break;
    case GeometryKind::Tin: out += mesh_text(*g.get_if<GeometryKind::Tin>()); break;
    case GeometryKind::MultiLine: out += mesh_text(*g.get_if<GeometryKind::MultiLine>()); break;
    case GeometryKind::Tetrahedral: out += mesh_text(*g.get_if<GeometryKind::Tetrahedral>()); break;
    case GeometryKind::Voxet: {
        const auto& v = *g.get_if<GeometryKind::Voxet>();
        // The origin goes through number(), while the bounds are printed as they stand. For the
        // voxet of kinds() this gives origin (100 200 300) bounds [0 0 0]-[2 2 2].
        out += fmt::format(" origin ({} {} {}) bounds [{} {} {}]-[{} {} {}]", number(v.metadata.origin.x),
                           number(v.metadata.origin.y), number(v.metadata.origin.z), v.bounds.lower.x, v.bounds.lower.y,
                           v.bounds.lower.z, v.bounds.upper.x, v.bounds.upper.y, v.bounds.upper.z);
        break;
    }
    // Any other kind adds nothing here, so its text is only its name, the word "points" and its
    // columns.
    default: break;
    }
    // A grid's samples are its cells whichever alignment a reader gives
    // its columns.
    const bool grid = g.kind() == GeometryKind::Voxet;
    for (const auto& p : g.metadata().properties) {
        if (left_out.contains(p.name())) continue;
        std::vector<std::string> values;
        // A missing value prints as "-", which no number does, so a gap that comes back as 0 is a
        // difference.
        for (const auto& v : tg::column_values(p)) values.push_back(v ? number(*v) : "-");
        out += fmt::format("\n  {} {}: {}", p.name(),
                           grid ? "sample"
                           : p.alignment == tev_geometry::MeshPropertyAlignment::Primitive ? "cell"
                                                                                           : "point",
                           fmt::join(values, " "));
    }
    return out;
}

// A multi-line as its polylines (a new one where a segment does not start at
// the point the one before ended), each its points with their point values,
// in sorted order: for a format whose writer sets the order of the lines.
std::string lines_in_any_order(const BufferedGeometry& g, const std::set<std::string>& left_out) {
    // The pointer is used without a test, so the caller must pass a MultiLine; the `form` lambda
    // in the test checks the kind first.
    const auto& m = *g.get_if<GeometryKind::MultiLine>();
    const auto& points = m.points.get();
    std::vector<std::pair<std::string, std::vector<std::optional<double>>>> columns;
    for (const auto& p : g.metadata().properties) {
        if (!left_out.contains(p.name())) columns.emplace_back(p.name(), tg::column_values(p));
    }
    const auto point = [&](std::uint64_t i) {
        // The values are written inside the point's brackets, so they move with their line when
        // the lines are sorted. An index past the end of a column prints "-" instead of reading
        // beyond it.
        std::string out = fmt::format(" ({} {} {}", number(points[i].x), number(points[i].y), number(points[i].z));
        for (const auto& [name, values] : columns) {
            out += fmt::format(" {}={}", name, i < values.size() && values[i] ? number(*values[i]) : "-");
        }
        return out + ")";
    };
    std::vector<std::string> lines;
    std::optional<std::uint64_t> end;
    for (const auto& e : m.primitives.get()) {
        // `end` starts empty and so equals no vertex: the first segment always opens a line, which
        // is what makes lines.back() valid below. Segments 0-1, 1-2, 3-4 give two lines: 1 equals
        // the last end and extends the first line, 3 differs from 2 and opens the second.
        if (end != e.vertices[0]) lines.push_back(point(e.vertices[0]));
        lines.back() += point(e.vertices[1]);
        end = e.vertices[1];
    }
    // Sorting removes only the order of the lines. The direction of each line and the order of
    // points within it still count.
    std::sort(lines.begin(), lines.end());
    std::string out = "MultiLine";
    for (const auto& l : lines) out += "\n  line" + l;
    // The lines show a column only through the points they visit, so its length is written too: a
    // column with surplus values, or one too short, still shows.
    for (const auto& [name, values] : columns) out += fmt::format("\n  {}: {} values", name, values.size());
    return out;
}

// Two columns (an integer and a real, each missing once) on the points, or
// on the cells.
tev_geometry::PropertyList columns(std::size_t n, bool cells) {
    std::vector<std::optional<std::int64_t>> ints;
    std::vector<std::optional<double>> reals;
    for (std::size_t i = 0; i < n; ++i) {
        // Row 1 is missing here and row 0 in the real column, so the two masks differ. For n = 3
        // the columns read "3 - 5" and "- 0.25 0.5". Both gaps need n to be at least 2.
        ints.push_back(i == 1 ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(i) + 3));
        // Quarters are exact in binary and short in decimal, so they survive a text format and the
        // six digits of number() unchanged.
        reals.push_back(i == 0 ? std::nullopt : std::optional<double>(0.25 * static_cast<double>(i)));
    }
    tev_geometry::PropertyList out{tg::column<PropertyType::Integer>("n", ints),
                                   tg::column<PropertyType::Float64>("poro", reals)};
    if (cells) {
        // Without `cells` the alignment stays as tg::column made it. The caller must pass an n
        // that matches the choice: the number of points, or the number of cells.
        for (auto& p : out) p.alignment = tev_geometry::MeshPropertyAlignment::Primitive;
    }
    return out;
}

// `what` is half of the key "writer kind" used in kKnown and in the expected set at the end of the
// test, so a new name must be changed in both. `listed` is the feature type asked of the listing,
// and `make` builds a fresh geometry for each writer.
struct Kind {
    const char* what;
    ApiFeatureType listed;
    std::function<BufferedGeometry()> make;
};

std::vector<Kind> kinds() {
    return {
        {"points", ApiFeatureType::PointSet,
         [] { return tg::point_set("pts", {{1, 2, 3}, {4, 5, 6}, {7, 8, 9.5}}, columns(3, false)); }},
        {"tin", ApiFeatureType::Tin,
         [] {
             // The two triangles share the edge 1-2, so four points serve six corners. A format
             // that repeats corners would read back with six points and be noticed.
             return tg::tin("tri", {{0, 0, 1}, {10, 0, 2}, {0, 10, 3}, {10, 10, 4}}, {{{0, 1, 2}}, {{1, 3, 2}}},
                            columns(4, false));
         }},
        {"lines", ApiFeatureType::MultiLine,
         [] {
             // The first two segments join at point 1 and the third starts afresh at point 3, so
             // both a continued line and a gap between lines are tried.
             auto g = tg::lines("lin", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {5, 5, 5}, {6, 5, 5}},
                                {tev_geometry::LineSegment{{0, 1}}, tev_geometry::LineSegment{{1, 2}},
                                 tev_geometry::LineSegment{{3, 4}}});
             g.metadata().properties = columns(5, false);
             return g;
         }},
        {"solid", ApiFeatureType::Tetrahedral,
         [] {
             // Two tetrahedra share the face 1-2-3. Their columns are on the cells, so two rows
             // are enough: "3 -" and "- 0.25".
             auto g = tg::tetra("sol", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}},
                                {{{0, 1, 2, 3}}, {{1, 2, 3, 4}}});
             g.metadata().properties = columns(2, true);
             return g;
         }},
        {"voxet", ApiFeatureType::Voxet,
         [] {
             // Eight values for the 2 × 2 × 2 cells that the bounds 0 to 2 span on each axis; a
             // change of the bounds needs a change of this count.
             auto props = columns(8, true);
             return BufferedGeometry::make<GeometryKind::Voxet>(tev_geometry::BufferedVoxet::create(
                 "vox", {100, 200, 300}, {{0, 0, 0}, {2, 2, 2}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, std::move(props), {},
                 false, std::nullopt, std::nullopt));
         }},
    };
}

// The reader of each writer's format and the extension of its main files.
struct Reader {
    FileFormat format;
    // Matched as a suffix, with case. Empty means that each written file is tried, apart from the
    // side files the test skips by name.
    std::string extension;
};
std::optional<Reader> reader_of(std::string_view variant) {
    static const std::map<std::string_view, Reader> readers{
        {"Gocad", {FileFormat::GOCAD, ""}},      {"VtkAscii", {FileFormat::VTK, ".vtk"}},
        {"VtkBin", {FileFormat::VTK, ".vtk"}},   {"Obj", {FileFormat::OBJ, ".obj"}},
        {"Stl", {FileFormat::STL, ".stl"}},      {"Isatis", {FileFormat::ISATIS, ""}},
        {"Netcdf", {FileFormat::NETCDF, ".nc"}}, {"Resqml", {FileFormat::RESQML, ".epc"}},
        {"Sfs", {FileFormat::SFS, ".SFS"}},      {"SfsPlus", {FileFormat::SFSPLUS, ".SFSP"}},
        {"Ifc", {FileFormat::IFC, ".ifc"}},      {"Gpkg", {FileFormat::GPKG, ".gpkg"}},
        {"Shp", {FileFormat::SHP, ".shp"}},      {"Segy", {FileFormat::SEGY, ".sgy"}},
        // The point-cloud reader takes both targets.
        {"GpkgCloud", {FileFormat::SHPPOINTCLOUD, ".gpkg"}},
        {"ShpCloud", {FileFormat::SHPPOINTCLOUD, ".shp"}},
        {"ShpCollection", {FileFormat::SHPCOLLECTION, ".shp"}},
    };
    // A name without an entry gives nullopt and the test passes over that writer silently, so a
    // writer that gains a reader needs an entry here as well as its pairs in the expected set.
    const auto it = readers.find(variant);
    if (it == readers.end()) return std::nullopt;
    return it->second;
}

// Writers that join a multi-line's segments into polylines in an order of
// their own (the last segment's run first): the lines are compared in any
// order, each with its points and their values.
const std::set<std::string, std::less<>> kLinesInTheirOwnOrder{"Resqml"};

// Where a format's own form differs from the model's, or a reader does not
// take what its writer writes: by writer and kind, why.
const std::map<std::string, std::string, std::less<>> kKnown{
    {"Sfs tin", "plain SFS text repeats each triangle's corners, which read as points of their own"},
    {"Sfs solid", "plain SFS text repeats each tetrahedron's corners, which read as points of their own"},
    {"Stl solid", "STL holds triangles: a solid reads back as its faces, a TIN"},
    {"Obj points", "our OBJ reader reads faces only: the writer's vertices without faces are not listed"},
    {"Obj lines", "our OBJ reader reads faces only: the writer's line elements are not listed"},
    {"Resqml voxet", "our RESQML writer's regular grid reads back as a structured grid"},
};

// Differences are collected as text instead of stopping at the first, so one run shows them all.
// `findings` holds what went wrong and `compared` the pairs that were really read, and both are
// checked at the end: a pair that was never tried leaves no finding.
TEST(WritersReadBack, EveryKindReadsBackAsWritten) {
    boxed_writer_helper::StreamHeader header;
    header.mutable_srs()->set_epsg(25832);
    std::string findings;
    std::set<std::string> compared;
    for (const auto& options : tev3_api::testing::every_writer_of_the_factory()) {
        const std::string variant(wo::variant_name(options));
        const auto reader = reader_of(variant);
        if (!reader) continue;
        // One writer is built for each variant and then used for every kind in turn, so it must be
        // able to write more than once.
        auto writer = boxed_writer_helper::construct_writer(boxed_writer_helper::WriterConstructionArgs{
            std::nullopt, std::nullopt, options, header, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
        if (!writer) {
            findings += fmt::format("{}: not built: {}\n", variant, writer.error().full());
            continue;
        }
        for (const auto& kind : kinds()) {
            // These pairs must also be absent from the expected set below. When one starts to
            // work, take it out of kKnown and add it there.
            if (kKnown.contains(fmt::format("{} {}", variant, kind.what))) continue;
            // A directory for each pair keeps a reader from meeting files that another writer or
            // kind left behind.
            tev_testing::TempDir dir("read-back");
            const BufferedGeometry written = kind.make();
            // The global log sink is swapped only while writing and closing, so the warnings
            // caught belong to this one geometry and those logged on closing are included. The
            // previous sink is put back before anything is read.
            auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
            auto old = tev_helper::log::set_sink(capture);
            auto files = tev_testing::run(writer->write_boxed(tev_writers::file_writer::FileWriter(dir.path()), written));
            // Closing comes before the files are listed and read below, so that the readers meet
            // finished files.
            if (files) (void)files->close_files();
            tev_helper::log::set_sink(old);
            std::set<std::string> left_out;
            for (const auto& e : capture->events()) {
                const auto* c = e.field("columns");
                if (e.target != "tev_writers::ledger" || c == nullptr) continue;
                // "a, b (cell)": names, each perhaps with its alignment.
                std::string_view rest = *c;
                // "a, b (cell)" goes round twice: first "a" is taken and "b (cell)" remains, then
                // no comma is found, the whole rest is taken, its bracket is cut off and `rest`
                // becomes empty, which ends the loop.
                while (!rest.empty()) {
                    const auto comma = rest.find(", ");
                    std::string_view one = rest.substr(0, comma);
                    if (const auto paren = one.find(" ("); paren != std::string_view::npos) one = one.substr(0, paren);
                    left_out.emplace(one);
                    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
                }
            }
            // A kind the writer does not take is refused before any file.
            if (!files) continue;
            for (const auto& f : files->written_files()) {
                const std::string name = f.string();
                // This leaves companion files aside, such as the .dbf and .shx beside a .shp,
                // which are not read as models by themselves.
                if (!reader->extension.empty() && !name.ends_with(reader->extension)) continue;
                // Side files: a grid's values, an SFS geometry's properties.
                if (name.ends_with("@@") || name.find("_property.") != std::string::npos) continue;
                auto listed = client_helper::read_feature_headers(reader->format, kind.listed, dir.path(), name);
                if (!listed) {
                    findings += fmt::format("{} {} {}: listing refused: {}\n", variant, kind.what, name, listed.error().full());
                    continue;
                }
                // An empty listing is a finding of its own, as the loop below would otherwise run
                // zero times and say nothing.
                if (listed->empty()) {
                    findings += fmt::format("{} {} {}: not listed\n", variant, kind.what, name);
                    continue;
                }
                for (const auto& h : *listed) {
                    parser_api::types::FileParsingOptions o;
                    // The read is steered by what the listing returned, so this also tests that a
                    // listed name is accepted by the parser of the same format. RESQML is given
                    // the listed optional_text as well.
                    o.model_name = h.name;
                    if (reader->format == FileFormat::RESQML) o.subfeature_id = h.optional_text;
                    // The coroutine captures by reference. That holds because run() returns the
                    // finished result within this statement, while the lambda and the locals it
                    // refers to still exist.
                    auto got = tev_testing::run(
                        [&]() -> asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> {
                            auto r = co_await boxed_parser_helper::construct_parser(reader->format, o, std::nullopt);
                            // A parser that cannot be built is returned as the same kind of error
                            // as a failed read, so the one check below reports both.
                            if (!r) co_return std::unexpected(std::move(r.error()));
                            co_return co_await tev_parsers::run_parser(dir.path(), **r, name, tev_parsers::MemorySink{});
                        }());
                    if (!got) {
                        findings += fmt::format("{} {} {} as {}: read refused: {}\n", variant, kind.what, name, h.name,
                                                got.error().full());
                        continue;
                    }
                    // Entered before the comparison: a pair that reads back wrongly appears in
                    // `findings` only, while a gap in `compared` means that nothing was read.
                    compared.insert(fmt::format("{} {}", variant, kind.what));
                    const bool any_order =
                        kind.listed == ApiFeatureType::MultiLine && kLinesInTheirOwnOrder.contains(variant);
                    // The kind is tested again for each geometry, since a reader may return
                    // something other than a MultiLine, for which lines_in_any_order has no
                    // answer; text() then shows the difference.
                    const auto form = [&](const BufferedGeometry& g, const std::set<std::string>& out) {
                        return (any_order && g.kind() == GeometryKind::MultiLine ? lines_in_any_order(g, out)
                                                                                 : text(g, out)) +
                               "\n";
                    };
                    std::string back;
                    // The texts of the parts are joined, so a geometry that comes back in two
                    // parts does not equal the single one written. No column is left out on this
                    // side: one the writer reported as dropped but which is read back still shows
                    // as a difference.
                    for (const auto& part : got->parts) back += form(part, {});
                    const std::string want = form(written, left_out);
                    if (back != want) {
                        findings += fmt::format("{} {} {} as {}:\n want {}\n got  {}\n", variant, kind.what, name, h.name,
                                                want, back);
                    }
                }
            }
        }
    }
    // Comparing with the empty string makes the failure message print every finding.
    EXPECT_EQ(findings, "");
    // Every writer with a reader of its format, with each kind it takes.
    const std::set<std::string> all{
        "Gocad lines",  "Gocad points",    "Gocad solid",     "Gocad tin",      "Gocad voxet",   "Gpkg lines",
        "Gpkg points",  "Gpkg tin",        "GpkgCloud points", "Ifc lines",     "Ifc tin",       "Isatis voxet",
        "Netcdf voxet", "Obj tin",         "Resqml lines",    "Resqml points",  "Resqml tin",    "Sfs lines",
        "Sfs points",   "SfsPlus lines",   "SfsPlus points",  "SfsPlus solid",  "SfsPlus tin",   "Shp lines",
        "Shp points",   "Shp tin",
        "ShpCloud points", "Stl tin",      "VtkAscii lines",  "VtkAscii points", "VtkAscii solid", "VtkAscii tin",
        "VtkAscii voxet", "VtkBin lines",  "VtkBin points",   "VtkBin solid",   "VtkBin tin",    "VtkBin voxet"};
    // This catches what leaves no finding: a writer that begins to refuse a kind, or that writes
    // no file with the expected extension. A pair that newly works fails here too until it is
    // listed.
    EXPECT_EQ(compared, all);
}

} // namespace writers_read_back
} // namespace tev3_api::feature_api
