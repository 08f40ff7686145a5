/*
 * Turns one geometry into the text of a USD stage in two phases. In the first, write_usd splits a
 * collection into groups, has stage_geometry convert each to triangles or lines, and checks points
 * and indices, so a refusal comes before the file is opened. In the second, write_file streams a
 * head, one body per group and a tail with the materials through Text, which remembers the first
 * write error until it is looked at after the tail. Bodies name their materials before the tail
 * defines them, so both must use the same prim and material names.
 */
#include "tev_writers/usd.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tev_algorithms/segmentation.hpp"
#include "tev_geometry/buffered_geometry.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/number_text.hpp"
#include "tev_writers/writer_error.hpp"
#include "tev_writers/writer_helper.hpp"
#include "tev_writers/writer_helper/colour_helper.hpp"
#include "tev_writers/writer_helper/unwritten_columns.hpp"

namespace tev_writers::usd {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_helper::Result;

namespace usd_writer {

constexpr const char* kTarget = "tev_writers::usd";
// Readers hold indices in 32-bit signed integers.
constexpr std::uint64_t kMaxIndex = 2147483647ULL;

// The text sink: the first failing write is kept and every later one is
// skipped, so the writing code stays free of checks per value.
class Text {
public:
    // Only a reference is kept, so the stream has to outlive this object; write_file releases the
    // stream after its last use of the text.
    explicit Text(file_writer::OutputStream& out) : out_(out) {}
    void put(std::string_view s) {
        if (error_) return;
        if (auto r = out_.write(s); !r) error_ = std::move(r).error();
    }
    template <typename F>
    void number(F v) {
        if (error_) return;
        // The number is formatted straight into the stream's buffer: room for the longest text is
        // reserved first, then only the characters really used are committed.
        auto at = out_.prepare(tev_helper::kNumberRoom);
        if (!at) {
            error_ = std::move(at).error();
            return;
        }
        out_.commit(static_cast<std::size_t>(tev_helper::format_number(*at, v) - *at));
    }
    void integer(std::uint64_t v) {
        if (error_) return;
        // The largest 64-bit value has 20 digits, so 24 characters are enough and the conversion
        // cannot run out of room; its error code is therefore not looked at.
        auto at = out_.prepare(24);
        if (!at) {
            error_ = std::move(at).error();
            return;
        }
        out_.commit(static_cast<std::size_t>(std::to_chars(*at, *at + 24, v).ptr - *at));
    }
    // (x, z, -y): the stage's up axis is Y.
    void point(const Point& p) {
        // The point (1, 2, 3) is written as (1, 3, -2). This is a rotation and not a mirroring, so
        // triangles keep their winding and need no reordering.
        put("(");
        number(p.x);
        put(", ");
        number(p.z);
        put(", ");
        number(-p.y);
        put(")");
    }
    // A mutable reference, so that the caller can move the error out.
    std::optional<tev_helper::Error>& error() { return error_; }

private:
    file_writer::OutputStream& out_;
    std::optional<tev_helper::Error> error_;
};

// Corners in the axes of the geometry, not of the stage; extent does the exchange of axes when it
// writes them.
struct Box {
    Point min;
    Point max;
};
Box box_of(std::span<const Point> points) {
    if (points.empty()) return {};
    // Starts from the first point and not from zero, otherwise a geometry far from the origin
    // would get a box stretched back to it. Comparisons with NaN would spoil the result, which is
    // why check_points runs before any box is computed.
    Box b{points[0], points[0]};
    for (const auto& p : points) {
        b.min = {std::min(b.min.x, p.x), std::min(b.min.y, p.y), std::min(b.min.z, p.z)};
        b.max = {std::max(b.max.x, p.x), std::max(b.max.y, p.y), std::max(b.max.z, p.z)};
    }
    return b;
}

Result<void> check_points(std::span<const Point> points, const std::string& name) {
    for (std::uint64_t i = 0; i < points.size(); ++i) {
        const auto& p = points[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
            return tev_helper::failf("Point {} of {} has a coordinate that is not a finite number", i, name);
        }
        // Readers hold points in single precision: a coordinate beyond its
        // range would not read back.
        constexpr double kMax = std::numeric_limits<float>::max();
        // The comparison is done in double precision: 1e39 is finite there and passes the test
        // above, but exceeds the largest float, about 3.4e38.
        if (std::fabs(p.x) > kMax || std::fabs(p.y) > kMax || std::fabs(p.z) > kMax) {
            return tev_helper::failf("Point {} of {} has a coordinate beyond the single-precision range of a stage", i,
                                     name);
        }
    }
    return {};
}

template <typename P>
Result<void> check_indices(const tev_geometry::BufferedMesh<P>& mesh) {
    // Serves triangles and line segments alike. The range of the format is tested first, so a huge
    // index is reported as such even when it also lies past the last point. With 4 points, index 3
    // is the last one accepted.
    const std::uint64_t n = mesh.points.get().size();
    for (const auto& e : mesh.primitives.get()) {
        for (const auto v : e.vertices) {
            if (v > kMaxIndex) return tev_helper::failf("Point index {} is beyond 2147483647, the most a stage holds", v);
            if (v >= n) return tev_helper::failf("An element refers to point {} of {}", v, n);
        }
    }
    return {};
}

// The asset path of the file: @name@, or @@@name@@@ when the name holds
// an "@" (where "@@@" itself is escaped).
std::string asset_path(const std::string& file) {
    if (file.find('@') == std::string::npos) return "@" + file + "@";
    std::string out = "@@@";
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (file.compare(i, 3, "@@@") == 0) {
            out += "\\@@@";
            // Together with the loop's own step this passes over all three characters, so a run is
            // escaped once and not again from its second character.
            i += 2;
        } else {
            out += file[i];
        }
    }
    return out + "@@@";
}

// A string literal: quote and backslash escaped (file names from the file
// set hold neither, but the text must stay a literal whatever they hold).
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Leaves two blocks open, the root prim and its "Geom" scope; tail closes them. The default prim
// and the root prim must have the same name, so both are written from one argument.
void head(Text& t, const std::string& prim, const std::string& file) {
    t.put("#usda 1.0\n(\n    defaultPrim = \"");
    t.put(prim);
    t.put("\"\n    upAxis = \"Y\"\n)\n\ndef Xform \"");
    t.put(prim);
    t.put("\" (\n    assetInfo = {\n        asset identifier = ");
    t.put(asset_path(file));
    t.put("\n        string name = ");
    t.put(quoted(file));
    t.put("\n    }\n    kind = \"component\"\n)\n{\n    def Scope \"Geom\"\n    {\n");
}

// Negating y swaps its limits: y from 2 to 5 becomes -5 to -2, so the lower corner takes the
// largest y and the upper corner the smallest. The text starts without indentation, which the
// caller has to write, and ends its own line.
void extent(Text& t, const Box& b) {
    t.put("float3[] extent = [(");
    t.number(b.min.x);
    t.put(", ");
    t.number(b.min.z);
    t.put(", ");
    t.number(-b.max.y);
    t.put("), (");
    t.number(b.max.x);
    t.put(", ");
    t.number(b.max.z);
    t.put(", ");
    t.number(-b.min.y);
    t.put(")]\n");
}

// One material of the stage's "Materials" scope, in its group's colour.
void material(Text& t, const std::string& prim, const std::string& name, const tev_geometry::Color& c) {
    t.put("        def Material \"");
    t.put(name);
    // The connection is an absolute path, so it must repeat the root prim, the "Materials" scope
    // and the name of this very material.
    t.put("\"\n        {\n            token outputs:surface.connect = </");
    t.put(prim);
    t.put("/Materials/");
    t.put(name);
    t.put("/PBRShader.outputs:surface>\n\n            def Shader \"PBRShader\"\n            {\n"
          "                uniform token info:id = \"UsdPreviewSurface\"\n"
          "                color3f inputs:diffuseColor = (");
    // The three components are written as they are stored, without scaling.
    t.number(c.r);
    t.put(", ");
    t.number(c.g);
    t.put(", ");
    t.number(c.b);
    t.put(")\n                token outputs:surface\n            }\n        }\n");
}

void tail(Text& t, const std::string& prim, std::span<const tev_geometry::Color> colours,
          const std::vector<std::string>& names) {
    // The first brace closes the "Geom" scope left open by head, and the last one closes the root
    // prim. Colours and names run in parallel, so there must be a name for each colour.
    t.put("    }\n\n    def Scope \"Materials\"\n    {\n");
    for (std::size_t k = 0; k < colours.size(); ++k) material(t, prim, names[k], colours[k]);
    t.put("    }\n}");
}

tev_geometry::Color colour_of(const tev_geometry::CommonData& m) {
    using tev_writers::writer_helper::colour_helper::PreferredColor;
    return tev_writers::writer_helper::colour_helper::pick_preferred_color(
        {PreferredColor::Move, PreferredColor::Constrained, PreferredColor::Feature}, m.attributes);
}

// Points are written in their stored order, so the vertex indices can go out unchanged. The
// indices are expected to have passed check_indices.
void mesh_body(Text& t, const tev_geometry::TinMesh& mesh, const std::string& prim, const std::string& binding) {
    const auto& points = mesh.points.get();
    const auto& triangles = mesh.primitives.get();
    t.put("        def Mesh \"");
    t.put(prim);
    t.put("\"\n        {\n            ");
    extent(t, box_of(points));
    t.put("            int[] faceVertexCounts = [");
    // Every face is a triangle, so this is one 3 per face: two triangles give [3, 3].
    for (std::size_t i = 0; i < triangles.size(); ++i) t.put(i == 0 ? "3" : ", 3");
    t.put("]\n            int[] faceVertexIndices = [");
    // A flag decides on the comma because the two nested loops have no single running index.
    bool first = true;
    for (const auto& tri : triangles) {
        for (const auto v : tri.vertices) {
            if (!first) t.put(", ");
            first = false;
            t.integer(v);
        }
    }
    t.put("]\n            rel material:binding = ");
    t.put(binding);
    t.put("\n            point3f[] points = [");
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i != 0) t.put(", ");
        t.point(points[i]);
    }
    t.put("]\n            uniform token subdivisionScheme = \"none\"\n            uniform bool doubleSided = 1\n        }\n");
}

void lines_body(Text& t, const tev_geometry::LineMesh& lines, const std::string& prim, const std::string& binding) {
    // One curve per line string, not per pair of stored points: segments
    // that do not meet stay apart, and no segment is lost.
    const auto strings = tev_geometry::buffered_geometry::mesh::linestrings(lines);
    t.put("        def BasisCurves \"");
    t.put(prim);
    t.put("\"\n        {\n            int[] curveVertexCounts = [");
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (i != 0) t.put(", ");
        // The counts cut the point list below into curves, so both loops must run over the same
        // strings in the same order. Strings of 3 and 2 points give [3, 2] followed by five
        // points.
        t.integer(strings[i].size());
    }
    t.put("]\n            point3f[] points = [");
    bool first = true;
    for (const auto& s : strings) {
        for (const auto& p : s) {
            if (!first) t.put(", ");
            first = false;
            t.point(p);
        }
    }
    t.put("]\n            uniform token type = \"linear\"\n            uniform token wrap = \"nonperiodic\"\n            ");
    // The box covers the stored points of the mesh, so a point that no segment uses still widens
    // it.
    extent(t, box_of(lines.points.get()));
    t.put("            rel material:binding = ");
    t.put(binding);
    t.put("\n        }\n");
}

// One stage: a single group as its own prim ("mesh" or "lines"), several
// as one prim per group in the collection's prim, each bound to a material
// of its group's colour.
Result<FileWriter> write_file(FileWriter files, const std::string& name, const std::vector<BufferedGeometry>& groups) {
    // No group at all is not single either: the stage is then called "collection" and both scopes
    // stay empty.
    const bool single = groups.size() == 1;
    const std::string prim = single ? (groups[0].kind() == GeometryKind::Tin ? "mesh" : "lines") : "collection";
    // The file set may choose a different file name than the one asked for, so everything below
    // uses the name it returned.
    auto file = files.file_for_single_extension(name, "usda");
    if (!file) return std::unexpected(std::move(file).error());
    // Armed as soon as the file exists: each return before the disarm below removes the unfinished
    // file.
    writer_helper::TempOutputGuard guard(files.output_directory() / file->file_name, "USD");
    TEV_TRACE(kTarget, fmt::format("Writing {}", file->file_name));
    Text t(*file->stream);
    head(t, prim, file->file_name);
    std::vector<tev_geometry::Color> colours;
    std::vector<std::string> materials;
    for (std::size_t k = 0; k < groups.size(); ++k) {
        const auto& g = groups[k];
        const bool is_mesh = g.kind() == GeometryKind::Tin;
        // The number is the position among all groups, not per kind: a surface, lines and a
        // surface become mesh_0, lines_1 and mesh_2, so each prim has a number of its own.
        const std::string own = single ? prim : fmt::format("{}_{}", is_mesh ? "mesh" : "lines", k);
        // A single group uses this fixed name for lines as well as for meshes.
        const std::string material_name = single ? "meshMaterial" : fmt::format("material_{}", k);
        const std::string binding = "</" + prim + "/Materials/" + material_name + ">";
        if (is_mesh) {
            // Dereferenced without a test, because stage_geometry hands back nothing but triangle
            // meshes and lines.
            mesh_body(t, *g.get_if<GeometryKind::Tin>(), own, binding);
        } else {
            lines_body(t, *g.get_if<GeometryKind::MultiLine>(), own, binding);
        }
        colours.push_back(colour_of(g.metadata()));
        materials.push_back(material_name);
    }
    tail(t, prim, colours, materials);
    // The one place where write errors surface. It has to come before the stream is closed and the
    // guard disarmed, or a truncated stage would count as written.
    if (t.error()) return std::unexpected(std::move(*t.error()).context(fmt::format("while writing {}", file->file_name)));
    // The stream is released before its entry is closed; the text object still refers to it and
    // must not be used from here on.
    file->stream.reset();
    if (auto closed = files.close_entry(name, "usda"); !closed) return std::unexpected(std::move(closed).error());
    // Disarmed last, so that a failing close still removes the file.
    guard.disarm();
    return files;
}

// The geometry as the triangle mesh or lines that are written; every
// refusal and conversion is here.
Result<BufferedGeometry> stage_geometry(BufferedGeometry g) {
    using tev_writers::writer_error::UnsupportedGeometryType;
    // Each pass either returns or converts one step. A structured grid may become a collection of
    // segments, then a merged surface, and is returned on the pass after that. The limit turns a
    // conversion that never settles into an error instead of an endless loop.
    for (int step = 0; step < 64; ++step) {
        // A placeholder that holds a valid value; every case that reaches the end of the switch
        // replaces it.
        Result<BufferedGeometry> next = BufferedGeometry(g);
        switch (g.kind()) {
        case GeometryKind::Tin:
        case GeometryKind::MultiLine: return g;
        case GeometryKind::PointSet: return writer_fail(UnsupportedGeometryType{"Pointset", "USD-Writer"});
        case GeometryKind::Voxet: return writer_fail(UnsupportedGeometryType{"Ordinary Voxet", "USD-Writer"});
        case GeometryKind::Segy3D: return writer_fail(UnsupportedGeometryType{"Segy3D", "USD-Writer"});
        case GeometryKind::Segy2D: return writer_fail(UnsupportedGeometryType{"Segy2D", "USD-Writer"});
        case GeometryKind::Tetrahedral: {
            auto& solid = *g.get_if<GeometryKind::Tetrahedral>();
            // Copied before the solid is moved away. Name and attributes are put back on the new
            // surface because error texts use the name and the material colour is picked from the
            // attributes.
            auto meta = solid.metadata;
            auto surface = tev_geometry::buffered_geometry::mesh::dedup_and_rebuild(std::move(solid));
            if (!surface) return std::unexpected(std::move(surface).error());
            surface->metadata.name = meta.name;
            surface->metadata.attributes = meta.attributes;
            next = BufferedGeometry::make<GeometryKind::Tin>(std::move(*surface));
            break;
        }
        case GeometryKind::SGrid: {
            // The grid is only read here, so its metadata is still intact after the segmentation
            // and no copy is needed.
            const auto& grid = *g.get_if<GeometryKind::SGrid>();
            next = tev_algorithms::segmentation::segment_grid(grid, false, 0);
            if (next) {
                next->metadata().name = grid.metadata.name;
                next->metadata().attributes = grid.metadata.attributes;
            }
            break;
        }
        case GeometryKind::ElevationGrid: {
            auto& grid = *g.get_if<GeometryKind::ElevationGrid>();
            auto meta = grid.metadata;
            next = tev_geometry::buffered_geometry::convert_to_tin(std::move(grid));
            if (next) {
                next->metadata().name = meta.name;
                next->metadata().attributes = meta.attributes;
            }
            break;
        }
        case GeometryKind::Profile:
        case GeometryKind::SubdividedGeometry: {
            auto* c = g.kind() == GeometryKind::Profile ? g.get_if<GeometryKind::Profile>()
                                                        : g.get_if<GeometryKind::SubdividedGeometry>();
            // A collection that comes out of a segmentation has not passed the same step in
            // write_usd, so its columns are dropped here before the merge.
            writer_helper::drop_part_columns(*c);
            next = tev_geometry::merge_parts(std::move(*c), {"USD", "usda"});
            break;
        }
        }
        // Failures of all conversions end here, which is why the cases touch the metadata of a
        // result only when there is one.
        if (!next) return std::unexpected(std::move(next).error());
        g = std::move(*next);
    }
    return tev_helper::fail("internal error: entered unreachable code: collections are handled earlier");
}

} // namespace usd_writer

Result<FileWriter> write_usd(FileWriter files, BufferedGeometry geometry) {
    auto span = TEV_INFO_SPAN(usd_writer::kTarget, "write_file");
    auto entered = span.enter();
    report_no_place(files, "the USD stage holds each mesh's or curve set's points, faces or curves and one "
                           "display colour, no value columns");
    // A collection is written whole: one prim per group, every group
    // converted and checked before the stage exists.
    std::vector<BufferedGeometry> groups;
    // Copied now, because the geometry is moved into its groups before the file is named.
    std::string name = geometry.metadata().name;
    if (geometry.kind() == GeometryKind::Profile || geometry.kind() == GeometryKind::SubdividedGeometry) {
        auto* c = geometry.kind() == GeometryKind::Profile ? geometry.get_if<GeometryKind::Profile>()
                                                           : geometry.get_if<GeometryKind::SubdividedGeometry>();
        // The stage holds no columns: they are no reason to refuse a merge.
        writer_helper::drop_part_columns(*c);
        auto grouped = tev_geometry::group_parts(std::move(*c), {"USD", "usda", files.column_ledger()});
        if (!grouped) return std::unexpected(std::move(grouped).error());
        groups = std::move(*grouped);
    } else {
        // A geometry that is no collection becomes the only group, which write_file then writes as
        // a single prim.
        groups.push_back(std::move(geometry));
    }
    // All groups are finished before write_file is called: if the third one is refused, no file
    // has been created for the first two.
    for (auto& group : groups) {
        auto g = usd_writer::stage_geometry(std::move(group));
        if (!g) return std::unexpected(std::move(g).error());
        group = std::move(*g);
        // Taken after the converted geometry has been put back, since the reference points into
        // the group.
        const std::string& own = group.metadata().name;
        if (group.kind() == GeometryKind::Tin) {
            const auto& mesh = *group.get_if<GeometryKind::Tin>();
            if (auto r = usd_writer::check_points(mesh.points.get(), own); !r) return std::unexpected(std::move(r).error());
            if (auto r = usd_writer::check_indices(mesh); !r) return std::unexpected(std::move(r).error());
        } else {
            const auto& lines = *group.get_if<GeometryKind::MultiLine>();
            if (auto r = usd_writer::check_points(lines.points.get(), own); !r) return std::unexpected(std::move(r).error());
            if (auto r = usd_writer::check_indices(lines); !r) return std::unexpected(std::move(r).error());
        }
    }
    // The stage is named after the geometry handed in: a collection's own
    // name, whatever the order of its parts.
    return usd_writer::write_file(std::move(files), name, groups);
}

BoxedWriter<BufferedGeometry> boxed_usd_writer() {
    // Holds no settings and no state, so one constant object can be shared by all copies of the
    // handle.
    struct Boxed : BoxedWriter<BufferedGeometry>::Interface {
        [[nodiscard]] std::type_index type_id() const override { return typeid(Boxed); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
            // The whole write runs in one go without suspending. The arguments arrive by value and
            // therefore belong to the coroutine until it has finished.
            co_return write_usd(std::move(files), std::move(geometry));
        }
    };
    return BoxedWriter<BufferedGeometry>(std::make_shared<const Boxed>());
}

} // namespace tev_writers::usd
