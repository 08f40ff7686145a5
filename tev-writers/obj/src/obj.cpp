/*
 * Writes geometries as text into an OBJ file and its MTL companion. write_geometry checks the
 * elements, settles the stem and the material number, and guards the files; write_geometry_body
 * then writes header, material and object lines and passes the geometry, or each part of a
 * collection, to write_single_geometry, which picks the vertex and element writers. The settings
 * object carries the state between writes, and its HeaderWritten flag decides between starting a
 * pair and appending to one. Functions fetch their stream anew by base and extension, so lines
 * land in the order of the calls. boxed_obj_writer adds the closing of both files.
 */
#include "tev_writers/obj.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <unistd.h>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "tev_algorithms/segmentation.hpp"
#include "tev_geometry/buffered_geometry.hpp"
#include "tev_geometry/grid_parts.hpp"
#include "tev_helper/file.hpp"
#include "tev_helper/number_text.hpp"
#include "tev_writers/writer_helper.hpp"
#include "tev_writers/writer_helper/colour_helper.hpp"
#include "tev_writers/writer_helper/mesh_operations.hpp"

namespace tev_writers::obj {

using file_writer::OutputStream;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;

namespace {

Result<void> put_text(OutputStream& out, std::string_view text) { return out.write(text); }

template <typename F>
Result<void> put_number(OutputStream& out, F value) {
    // The number is formatted straight into the stream's buffer, and commit then counts only the
    // characters used. Until commit nothing has been added to the output.
    auto room = out.prepare(tev_helper::kNumberRoom);
    if (!room) return std::unexpected(std::move(room).error());
    char* end = tev_helper::format_number(*room, value);
    out.commit(static_cast<std::size_t>(end - *room));
    return {};
}

template <typename I>
Result<void> put_integer(OutputStream& out, I value) {
    // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so 24 are
    // enough and to_chars cannot run out of room.
    auto room = out.prepare(24);
    if (!room) return std::unexpected(std::move(room).error());
    auto [end, ec] = std::to_chars(*room, *room + 24, value);
    out.commit(static_cast<std::size_t>(end - *room));
    return {};
}

// A text that cannot end its line or start another statement.
std::string safe_text(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up stay as they are, so UTF-8 names survive. "A\nv 1" becomes "A_v 1"
        // and remains on one line.
        if (u < 0x20 || u == 0x7F) c = '_';
    }
    return out;
}

// Model axes to file axes: y mirrored when left-handed, then with Y up
// (x, z, 0 − y); negation as 0 − value, so a zero is written "0".
Point map_axes(const ObjWriterSettings& w, const Point& p) {
    // For the point (1, 2, 3): left-handed with Z up gives (1, -2, 3), right-handed with Y up
    // gives (1, 3, -2), and left-handed with Y up gives (1, 3, 2), as the two negations of y
    // cancel out.
    const double y = flag(w, Flag::LeftHanded) ? 0.0 - p.y : p.y;
    if (flag(w, Flag::UpAxisZ)) return {p.x, y, p.z};
    return {p.x, p.z, 0.0 - y};
}

// The returned pointer does not own the stream: it is good only while `keep` holds it, so callers
// declare `keep` in the scope where they write. `name`, if given, receives the file's actual name,
// which can differ from base plus extension.
Result<OutputStream*> stream_of(FileWriter& files, std::string_view base, std::string_view extension,
                                std::shared_ptr<OutputStream>& keep, std::string* name = nullptr) {
    auto file = files.file_for_single_extension(base, extension);
    if (!file) return std::unexpected(std::move(file).error());
    keep = std::move(file->stream);
    if (name != nullptr) *name = std::move(file->file_name);
    return keep.get();
}

// `head` brings the keyword with its space and `tail` ends the line, so one function serves both
// the "v" lines with their fourth value and the "vn" lines without it.
Result<void> put_triple(OutputStream& out, std::string_view head, const Point& p, std::string_view tail) {
    if (auto r = put_text(out, head); !r) return r;
    if (auto r = put_number(out, p.x); !r) return r;
    if (auto r = out.put(' '); !r) return r;
    if (auto r = put_number(out, p.y); !r) return r;
    if (auto r = out.put(' '); !r) return r;
    if (auto r = put_number(out, p.z); !r) return r;
    return put_text(out, tail);
}

// Turns a 0-based point index into an OBJ reference, which is never 0. Absolute counts from 1 at
// the top of the file: 0 becomes 1. Relative counts back from the latest vertex: with n = 4, index
// 0 becomes -4 and index 3 becomes -1. That holds only if the n vertices of this geometry are the
// last ones written before its elements.
std::int64_t reference(std::uint64_t i, const ElementWriterState& s) {
    if (s.numbering == Numbering::Absolute) return static_cast<std::int64_t>(i) + 1;
    return static_cast<std::int64_t>(i) - static_cast<std::int64_t>(s.n);
}

// The first vertex column of this name holding 64-bit floats.
const tev_geometry::CachedPropertyContainer<double>* texture_column(const tev_geometry::PropertyList& list,
                                                                     std::string_view name) {
    for (const auto& p : list) {
        // A column of the right name but with another alignment or type is passed over and the
        // search goes on, so a later column of the same name can still match. The type test also
        // has to come before the std::get below, which would throw on another alternative.
        if (p.name() != name || p.alignment != tev_geometry::MeshPropertyAlignment::Vertex ||
            p.type() != tev_geometry::PropertyType::Float64) {
            continue;
        }
        // Points into the property list, so it must not outlive the mesh that owns the list.
        return &std::get<tev_geometry::CachedPropertyContainer<double>>(p.data());
    }
    return nullptr;
}

} // namespace

ObjWriterSettings make_writer(bool up_axis_z, bool left_handed, bool write_normals, std::optional<std::string> label) {
    ObjWriterSettings w;
    w.option_text = std::move(label);
    // The flags are stored at the positions given by Flag, and flag() reads them from the same
    // ones.
    w.flags[static_cast<std::size_t>(Flag::UpAxisZ)] = up_axis_z;
    w.flags[static_cast<std::size_t>(Flag::LeftHanded)] = left_handed;
    w.flags[static_cast<std::size_t>(Flag::WriteNormals)] = write_normals;
    return w;
}

// Writes one line per point, in order, including points that no element uses. References depend on
// this: skipping or merging a point would shift the ones after it. The returned count is the n
// that relative references count back from.
Result<std::uint64_t> write_vertices(std::span<const Point> points, FileWriter& files, const ObjWriterSettings& writer,
                                     std::string_view base) {
    std::shared_ptr<OutputStream> keep;
    auto out = stream_of(files, base, "obj", keep);
    if (!out) return std::unexpected(std::move(out).error());
    std::uint64_t n = 0;
    for (const auto& p : points) {
        if (auto r = put_triple(**out, "v ", map_axes(writer, p), " 1.0\n"); !r) {
            return std::unexpected(std::move(r).error().context("while writing a vertex line"));
        }
        ++n;
    }
    return n;
}

// The triangle (0, 1, 2) becomes "f 1 2 3" with absolute numbering, and "f -4 -3 -2" with relative
// numbering after 4 vertices.
Result<void> write_triangle(const tev_geometry::Triangle& t, ElementWriterState& s) {
    auto& out = *s.out;
    if (auto r = out.put('f'); !r) return r;
    for (auto v : t.vertices) {
        if (auto r = out.put(' '); !r) return r;
        if (auto r = put_integer(out, reference(v, s)); !r) return r;
    }
    return out.put('\n');
}

Result<void> write_textured_triangle(const tev_geometry::Triangle& t, ElementWriterState& s) {
    auto& out = *s.out;
    if (auto r = out.put('f'); !r) return r;
    for (auto v : t.vertices) {
        // One number serves for both the vertex and its texture line, giving "1/1" or "-4/-4".
        // This needs exactly one "vt" line for each "v" line of the geometry, which write_tin sees
        // to.
        const std::int64_t ref = reference(v, s);
        if (auto r = out.put(' '); !r) return r;
        if (auto r = put_integer(out, ref); !r) return r;
        if (auto r = out.put('/'); !r) return r;
        if (auto r = put_integer(out, ref); !r) return r;
    }
    return out.put('\n');
}

// Joins segments into one "l" line as long as each starts where the last one ended. Segments
// (0,1), (1,2), (5,6) give "l 1 2 3" and "l 6 7" in absolute numbering. The line break is held
// back until a segment does not fit, and write_elements puts the last one; a caller that runs this
// function by itself has to end the line.
Result<void> write_line_segment(const tev_geometry::LineSegment& seg, ElementWriterState& s) {
    auto& out = *s.out;
    const auto [a, b] = seg.vertices;
    // Only the start of the segment is compared with the open end. A segment stored the other way
    // round therefore begins a new line, while a ring (0,1), (1,2), (2,0) stays on one: "l 1 2 3
    // 1".
    if (s.open_polyline && *s.open_polyline == a) {
        if (auto r = out.put(' '); !r) return r;
        if (auto r = put_integer(out, reference(b, s)); !r) return r;
    } else {
        if (s.open_polyline) {
            if (auto r = out.put('\n'); !r) return r;
        }
        if (auto r = put_text(out, "l "); !r) return r;
        if (auto r = put_integer(out, reference(a, s)); !r) return r;
        if (auto r = out.put(' '); !r) return r;
        if (auto r = put_integer(out, reference(b, s)); !r) return r;
    }
    s.open_polyline = b;
    return {};
}

// Writes the vertex lines first, then texture lines, normals and faces. The faces must come last,
// since relative references count back over the lines just written.
Result<void> write_tin(const tev_geometry::TinMesh& mesh, FileWriter& files, const ObjWriterSettings& writer,
                       std::string_view base, Numbering numbering) {
    const auto& points = mesh.points.get();
    auto n = write_vertices(points, files, writer, base);
    if (!n) return std::unexpected(std::move(n).error());
    std::shared_ptr<OutputStream> keep;
    auto out = stream_of(files, base, "obj", keep);
    if (!out) return std::unexpected(std::move(out).error());
    const auto* u = texture_column(mesh.metadata.properties, "tex_u");
    const auto* v = texture_column(mesh.metadata.properties, "tex_v");
    // Both columns are needed. With one alone the surface is written with plain faces, and that
    // column is not reported as written.
    const bool textured = u != nullptr && v != nullptr;
    if (textured) {
        // One line per vertex, so that every textured corner finds its
        // line; a value a column lacks repeats the one before (0 first).
        double last_u = 0.0;
        double last_v = 0.0;
        for (std::uint64_t i = 0; i < *n; ++i) {
            // A column may be shorter than the point list, so the index is checked before the
            // read. Values 0.5, missing, 0.7 are written as 0.5, 0.5, 0.7.
            if (i < u->get().len()) {
                if (auto x = u->get().get(i)) last_u = *x;
            }
            if (i < v->get().len()) {
                if (auto x = v->get().get(i)) last_v = *x;
            }
            auto& o = **out;
            Result<void> r = put_text(o, "vt ");
            if (r) r = put_number(o, last_u);
            if (r) r = o.put(' ');
            if (r) r = put_number(o, last_v);
            if (r) r = o.put('\n');
            if (!r) return std::unexpected(std::move(r).error().context("while writing a texture line"));
        }
    }
    if (flag(writer, Flag::WriteNormals)) {
        auto normals = writer_helper::vertex_normals(mesh, true);
        if (!normals) return std::unexpected(std::move(normals).error());
        for (const auto& nv : normals->normals) {
            // Normals go through the same axis mapping as the points, so that they stay in the
            // axes of the file.
            if (auto r = put_triple(**out, "vn ", map_axes(writer, Point{nv[0], nv[1], nv[2]}), "\n"); !r) {
                return std::unexpected(std::move(r).error().context("while writing a normal line"));
            }
        }
    }
    // n is the number of vertices written above for this mesh alone, not the total in the file.
    ElementWriterState state{std::nullopt, *n, numbering, *out};
    const std::span<const tev_geometry::Triangle> triangles(mesh.primitives.get());
    // The choice is made once for the whole mesh, so textured and plain faces do not mix within
    // it.
    auto written = textured ? write_elements(triangles, write_textured_triangle, state)
                            : write_elements(triangles, write_triangle, state);
    if (!written) return std::unexpected(std::move(written).error().context("while writing a face line"));
    if (textured) {
        // The two columns are the surface's texture coordinates.
        report_column(files, mesh.metadata.name, "tex_u");
        report_column(files, mesh.metadata.name, "tex_v");
    }
    return {};
}

// Writes the vertices and elements of one geometry that is not a collection. The material and
// object lines must already be in the file, and `numbering` may be Absolute only if no vertex was
// written before. A refused kind fails here, after those lines are out; write_geometry undoes
// them.
Result<void> write_single_geometry(const BufferedGeometry& g, FileWriter& files, const ObjWriterSettings& writer,
                                   std::string_view base, Numbering numbering) {
    switch (g.kind()) {
    case GeometryKind::PointSet: {
        auto n = write_vertices(g.get_if<GeometryKind::PointSet>()->points, files, writer, base);
        if (!n) return std::unexpected(std::move(n).error());
        // Bare vertex lines are no element: other readers see an empty
        // object unless each point is one.
        std::shared_ptr<OutputStream> keep;
        auto out = stream_of(files, base, "obj", keep);
        if (!out) return std::unexpected(std::move(out).error());
        // Only `reference` uses this state, so that points are numbered by the same rule as faces:
        // two points give "p 1" and "p 2", or "p -2" and "p -1" when relative.
        const ElementWriterState state{std::nullopt, *n, numbering, *out};
        for (std::uint64_t i = 0; i < *n; ++i) {
            Result<void> r = put_text(**out, "p ");
            if (r) r = put_integer(**out, reference(i, state));
            if (r) r = (*out)->put('\n');
            if (!r) return std::unexpected(std::move(r).error().context("while writing a point line"));
        }
        return {};
    }
    case GeometryKind::Tin: return write_tin(*g.get_if<GeometryKind::Tin>(), files, writer, base, numbering);
    case GeometryKind::MultiLine:
    case GeometryKind::Segy2D: {
        // Both kinds yield the same mesh type, so one path writes them.
        const auto* lines = g.kind() == GeometryKind::MultiLine ? g.get_if<GeometryKind::MultiLine>()
                                                                : g.get_if<GeometryKind::Segy2D>();
        auto n = write_vertices(lines->points.get(), files, writer, base);
        if (!n) return std::unexpected(std::move(n).error());
        std::shared_ptr<OutputStream> keep;
        auto out = stream_of(files, base, "obj", keep);
        if (!out) return std::unexpected(std::move(out).error());
        ElementWriterState state{std::nullopt, *n, numbering, *out};
        auto r = write_elements(std::span<const tev_geometry::LineSegment>(lines->primitives.get()), write_line_segment,
                                state);
        if (!r) return std::unexpected(std::move(r).error().context("while writing a line"));
        return {};
    }
    case GeometryKind::ElevationGrid:
    case GeometryKind::SGrid: {
        // `tin` owns the converted surface and has to live until write_tin returns, as only a
        // reference is passed on.
        auto tin = g.kind() == GeometryKind::ElevationGrid
                       ? tev_geometry::buffered_geometry::convert_to_tin(*g.get_if<GeometryKind::ElevationGrid>())
                       : tev_algorithms::segmentation::segment_grid(*g.get_if<GeometryKind::SGrid>(), false, 0);
        if (!tin) return std::unexpected(std::move(tin).error());
        // The next line dereferences the result of get_if, so the kind is settled first.
        tev_helper::invariant(tin->kind() == GeometryKind::Tin, "Returns a Tin");
        return write_tin(*tin->get_if<GeometryKind::Tin>(), files, writer, base, numbering);
    }
    case GeometryKind::Tetrahedral:
        return tev_helper::fail("Tetrahedron based geometries are currently not supported by the obj writer "
                                "(a Tetrahedral given).");
    case GeometryKind::Voxet:
    case GeometryKind::Segy3D:
        return tev_helper::failf("Voxets are not supported by the obj writer (a {} given).", tev_geometry::kind_name(g.kind()));
    case GeometryKind::Profile:
    // Collections are unpacked one level deep by write_geometry_body. One that arrives here was a
    // part of another and ends in the error below.
    case GeometryKind::SubdividedGeometry: break;
    }
    return tev_helper::fail("A subdivided geometry type included another one");
}

namespace {

// The first stem of the series of `name` under which neither the OBJ file
// nor its MTL file exists, so that the pair shares one stem (A_1.obj with
// A_1.mtl).
Result<std::string> free_pair_stem(const FileWriter& files, const std::string& name) {
    // Tries the names of the series in turn, up to 25000 of them. If A.mtl exists but A.obj does
    // not, the stem A still counts as taken and the search moves on.
    const auto series = file_writer::standard_name(name);
    for (std::uint64_t c = 0; c < 25000; ++c) {
        const std::string stem = series(c);
        // The test uses the sanitized name, the one the file has on disk, while the stem is
        // returned unsanitized for use as a base name.
        const std::string file = tev_helper::file::sanitize_file_name(stem);
        bool taken = false;
        for (const char* ext : {".obj", ".mtl"}) {
            const auto path = files.output_directory() / (file + ext);
            std::error_code ec;
            // A path already handed out counts as taken even if no file is there.
            taken = taken || std::filesystem::exists(path, ec) || file_writer::was_handed_out(path);
        }
        if (!taken) return stem;
    }
    return tev_helper::failf("No free name for the OBJ file {}", name);
}

// The length of one of the pair's files before a write that appends to it.
Result<std::uint64_t> file_end(FileWriter& files, const std::string& base, std::string_view extension,
                               std::shared_ptr<OutputStream>& keep) {
    auto out = stream_of(files, base, extension, keep);
    if (!out) return std::unexpected(std::move(out).error());
    // raw() empties the buffer first, so the end of the file takes in what earlier writes left
    // there. Without that the length would be too small, and cutting back to it would lose their
    // lines.
    auto raw = (*out)->raw();
    if (!raw) return std::unexpected(std::move(raw).error());
    return (*raw)->seek(0, SEEK_END);
}

// Cuts a file that a failed write appended to back to its earlier length.
void cut_back(OutputStream& out, std::uint64_t length) {
    // The flush only empties the buffer; whatever it wrote is cut off.
    auto raw = out.raw();
    // A second attempt follows if the first reports an error. If that fails as well, the file
    // keeps its current length.
    if (!raw) {
        raw = out.raw();
        if (!raw) return;
    }
    // ftruncate leaves the file position where it was, so the seek moves it to the new end.
    // Otherwise a later write at the old position could leave a gap of zero bytes.
    if (::ftruncate((*raw)->fd(), static_cast<off_t>(length)) != 0) return;
    (void)(*raw)->seek(0, SEEK_END);
}

Result<void> write_geometry_body(ObjWriterSettings& writer, FileWriter& files, const BufferedGeometry& g,
                                 const std::string& base, std::uint64_t m, bool header_written);

} // namespace

// Adds one geometry to the pair of `writer`, starting the pair if the header is not yet written.
// The settings change as it goes: stem and material number are set before the body runs,
// HeaderWritten only once the body has succeeded. `files` is taken over and comes back only on
// success.
Result<FileWriter> write_geometry(ObjWriterSettings& writer, FileWriter files, const BufferedGeometry& g) {
    // An index beyond the points would be written as a face our reader
    // refuses: every element is checked before the first line.
    if (auto r = tev_geometry::check_element_points(g); !r) return std::unexpected(std::move(r).error());
    report_no_place(files, "OBJ holds vertices, faces and lines, and a surface's Float64 vertex columns tex_u and "
                           "tex_v as its texture coordinates, no other values");
    // Read before the body runs, because the body sets the flag.
    const bool header_written = flag(writer, Flag::HeaderWritten);
    if (!writer.output_name) writer.output_name = g.metadata().name;
    if (!header_written) {
        // Done only for the first write. Later ones must keep the stem, whose files exist by then
        // and would make the search move on to a new one.
        auto stem = free_pair_stem(files, *writer.output_name);
        if (!stem) return std::unexpected(std::move(stem).error());
        writer.output_name = std::move(*stem);
    }
    const std::string base = *writer.output_name;
    // Counted before anything is written, so a failed write uses up its number: if the write of
    // mtl2 fails, the next one gets mtl3 and no material name comes twice.
    const std::uint64_t m = ++writer.option_number;
    if (!header_written) {
        // A failed first write removes both files it began.
        file_writer::EntryGuard obj_entry(files, base, "obj");
        // Both guards stand before the body opens the files, and both are released only after the
        // whole body has succeeded. A failure in either file thus takes away the pair.
        file_writer::EntryGuard mtl_entry(files, base, "mtl");
        auto written = write_geometry_body(writer, files, g, base, m, false);
        if (!written) return std::unexpected(std::move(written).error());
        obj_entry.keep();
        mtl_entry.keep();
        return files;
    }
    // A failed later write leaves the pair as the earlier writes left it.
    std::shared_ptr<OutputStream> obj_keep;
    std::shared_ptr<OutputStream> mtl_keep;
    // Both lengths are taken before the body adds a line. If the OBJ file held 1200 bytes here, a
    // failed write cuts it back to 1200. The keep pointers hold the streams for that step.
    auto obj_end = file_end(files, base, "obj", obj_keep);
    if (!obj_end) return std::unexpected(std::move(obj_end).error());
    auto mtl_end = file_end(files, base, "mtl", mtl_keep);
    if (!mtl_end) return std::unexpected(std::move(mtl_end).error());
    auto written = write_geometry_body(writer, files, g, base, m, true);
    if (!written) {
        cut_back(*obj_keep, *obj_end);
        cut_back(*mtl_keep, *mtl_end);
        return std::unexpected(std::move(written).error());
    }
    return files;
}

namespace {

// Writes the lines of one geometry: the library line if the pair is new, the material in the MTL
// file, then the OBJ lines that use it, then the elements. It cleans up nothing on failure; the
// caller does that.
Result<void> write_geometry_body(ObjWriterSettings& writer, FileWriter& files, const BufferedGeometry& g,
                                 const std::string& base, std::uint64_t m, bool header_written) {
    std::shared_ptr<OutputStream> obj_keep;
    std::shared_ptr<OutputStream> mtl_keep;
    if (!header_written) {
        // The OBJ file first, so that it is the first file the set lists.
        if (auto o = stream_of(files, base, "obj", obj_keep); !o) return std::unexpected(std::move(o).error());
        std::string mtl_name;
        // The library line has to give the MTL file's actual name, so that name is taken from the
        // file set and not built from `base`.
        if (auto o = stream_of(files, base, "mtl", mtl_keep, &mtl_name); !o) return std::unexpected(std::move(o).error());
        auto o = stream_of(files, base, "obj", obj_keep);
        if (!o) return std::unexpected(std::move(o).error());
        if (auto r = put_text(**o, "mtllib " + safe_text(mtl_name) + "\n"); !r) {
            return std::unexpected(std::move(r).error().context("while writing the material library line"));
        }
    }
    using writer_helper::colour_helper::PreferredColor;
    // One colour is chosen for the whole geometry, so the parts of a collection share a single
    // material.
    const auto colour = writer_helper::colour_helper::pick_preferred_color(
        {PreferredColor::Move, PreferredColor::Constrained, PreferredColor::Feature}, g);
    {
        auto mtl = stream_of(files, base, "mtl", mtl_keep);
        if (!mtl) return std::unexpected(std::move(mtl).error());
        auto& out = **mtl;
        // From here each step runs only if the ones before it succeeded, so `r` keeps the first
        // error and one check at the end is enough.
        Result<void> r = put_text(out, "newmtl mtl");
        if (r) r = put_integer(out, m);
        if (r && writer.option_text) r = put_text(out, " " + safe_text(*writer.option_text));
        // Ambient and diffuse get the same colour. Each key begins with the line break that ends
        // the line before it, so the optional label can still be added to the first line.
        for (const char* key : {"\nKa ", "\nKd "}) {
            if (r) r = put_text(out, key);
            if (r) r = put_number(out, colour.r);
            if (r) r = out.put(' ');
            if (r) r = put_number(out, colour.g);
            if (r) r = out.put(' ');
            if (r) r = put_number(out, colour.b);
        }
        if (r) r = put_text(out, "\nKs 0.0 0.0 0.0\nd ");
        if (r) r = put_number(out, colour.a);
        if (r) r = out.put('\n');
        if (!r) return std::unexpected(std::move(r).error().context("while writing a material"));
    }
    {
        auto o = stream_of(files, base, "obj", obj_keep);
        if (!o) return std::unexpected(std::move(o).error());
        // Uses the same number m as the material just written, which ties the object to it.
        Result<void> r = put_text(**o, "usemtl mtl");
        if (r) r = put_integer(**o, m);
        if (r) r = put_text(**o, "\no " + safe_text(g.metadata().name) + "\n");
        if (!r) return std::unexpected(std::move(r).error().context("while writing the object line"));
    }
    if (g.kind() == GeometryKind::Profile || g.kind() == GeometryKind::SubdividedGeometry) {
        const auto* c = g.kind() == GeometryKind::Profile ? g.get_if<GeometryKind::Profile>()
                                                          : g.get_if<GeometryKind::SubdividedGeometry>();
        // Grid parts over one grid (a node part beside a cell part) are one
        // grid: written once, not as coincident surfaces.
        std::vector<BufferedGeometry> joined;
        // Points at the parts of the geometry, or at `joined` if grids were merged. `joined` is
        // declared outside the branch because the loop below reads through this pointer.
        const std::vector<BufferedGeometry>* parts = &c->parts;
        const auto grids = std::count_if(c->parts.begin(), c->parts.end(), [](const BufferedGeometry& p) {
            return p.kind() == GeometryKind::Voxet || p.kind() == GeometryKind::SGrid ||
                   p.kind() == GeometryKind::ElevationGrid || p.kind() == GeometryKind::Segy3D;
        });
        // A single grid has nothing to be joined with, so its collection is used as it is.
        if (grids > 1) {
            auto made = tev_geometry::parts_with_grids_joined(*c, {"OBJ", "obj", files.column_ledger()});
            if (!made) return std::unexpected(std::move(made).error());
            joined = std::move(*made);
            parts = &joined;
        }
        for (std::size_t i = 0; i < parts->size(); ++i) {
            const auto& part = (*parts)[i];
            // The number is the position after joining, so groups run without gaps from group_0
            // even if several grids became one.
            std::string group = "g group_" + std::to_string(i);
            if (g.kind() == GeometryKind::Profile) {
                const auto& kind = part.attribute(tev_geometry::ObjectAttributeKey::Kind::SubfeatureKind);
                // Profiles add the kind of the part, for example "g group_1_top" for the text
                // "top". An attribute that holds no string adds nothing.
                if (const auto* text = std::get_if<std::string>(&kind)) group += "_" + safe_text(*text);
            }
            auto o = stream_of(files, base, "obj", obj_keep);
            if (!o) return std::unexpected(std::move(o).error());
            if (auto r = put_text(**o, group + "\n"); !r) {
                return std::unexpected(std::move(r).error().context("while writing a group line"));
            }
            // The groups are numbered, not named after their parts: the
            // write's WARN says which part each holds.
            if (auto* ledger = files.column_ledger()) {
                // substr(2) drops the leading "g ", so the ledger gets the bare group name, such
                // as "group_0".
                ledger->grouped(part.metadata().name, g.metadata().name, std::string_view(group).substr(2));
            }
            // Parts use relative numbering even in the first write. After a part of 3 points,
            // vertex 0 of the next part is the 4th in the file, where an absolute reference would
            // give 1. A geometry that is no collection can use absolute numbers in the first
            // write, as its vertices begin the file.
            if (auto r = write_single_geometry(part, files, writer, base, Numbering::Relative); !r) {
                return std::unexpected(std::move(r).error());
            }
        }
    } else if (auto r = write_single_geometry(g, files, writer, base,
                                              header_written ? Numbering::Relative : Numbering::Absolute);
               !r) {
        return std::unexpected(std::move(r).error());
    }
    // Set last, so after a failed first write the next one starts a pair again, header included.
    writer.flags[static_cast<std::size_t>(Flag::HeaderWritten)] = true;
    return {};
}

} // namespace

BoxedWriter<BufferedGeometry> boxed_obj_writer(ObjWriterSettings writer) {
    // The lambda captures nothing and takes its arguments by value, so they live in the
    // coroutine's own frame. Changes to the stem, the count and the flags stay in this `config`.
    ObjRun<BufferedGeometry> run = [](ObjWriterSettings config, FileWriter files,
                                      BufferedGeometry g) -> asio::awaitable<Result<FileWriter>> {
        auto written = write_geometry(config, std::move(files), g);
        if (!written) co_return written;
        // After a successful write the name is set and is the stem actually used, which may differ
        // from the name of the geometry.
        const std::string base = *config.output_name;
        // A pair whose close fails goes as a whole.
        const std::string stem = tev_helper::file::sanitize_file_name(base);
        // The guards need the paths on disk, hence the sanitized stem; close_entry below takes the
        // base name as it is.
        writer_helper::TempOutputGuard obj_file(written->output_directory() / (stem + ".obj"), "OBJ output");
        writer_helper::TempOutputGuard mtl_file(written->output_directory() / (stem + ".mtl"), "MTL output");
        // Both closes run before either result is looked at, so a failure of the first does not
        // leave the second file open.
        auto obj_closed = written->close_entry(base, "obj");
        auto mtl_closed = written->close_entry(base, "mtl");
        if (!obj_closed) co_return std::unexpected(std::move(obj_closed).error());
        if (!mtl_closed) co_return std::unexpected(std::move(mtl_closed).error());
        // Reached only when both files are closed. On the returns above the guards are still armed
        // and remove the two files.
        obj_file.disarm();
        mtl_file.disarm();
        co_return written;
    };
    return obj_writer<BufferedGeometry>(std::move(writer), std::move(run));
}

} // namespace tev_writers::obj
