/*
 * Turns a VTK file on disk into a parsed model and decides which geometry kind and which property
 * columns it maps to. A read starts in read_vtk_file, which picks the legacy or the XML reader by
 * extension and repairs names, and its model is then handed to convert_unstructured_grid for the
 * decision. That decision, like the origin lookup, reaches the data through load_piece, which
 * hides whether a piece was inline or lies in a file of its own. Column selection runs through one
 * helper, so descriptions and the arrays behind them come out in the same order. Nothing is kept
 * between calls: the model carries the directories that later piece loads depend on.
 */
#include "tev_parsers/vtk/analysis.hpp"

#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tev_geometry/growth.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/utf8.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/vtk/legacy.hpp"
#include "tev_parsers/vtk/xml.hpp"

namespace tev_parsers::vtk {

namespace {

// The integer types mapped here all fit in a signed 64-bit value without loss, so they share one
// column type. UInt64 can exceed that range and gets no type, as does Bit; callers skip an array
// when the result is empty.
std::optional<ParserPropertyType> property_type_of(ScalarType t) {
    switch (t) {
    case ScalarType::UInt8:
    case ScalarType::Int8:
    case ScalarType::UInt16:
    case ScalarType::Int16:
    case ScalarType::UInt32:
    case ScalarType::Int32:
    case ScalarType::Int64: return ParserPropertyType::Int64;
    case ScalarType::Float32: return ParserPropertyType::Float32;
    case ScalarType::Float64: return ParserPropertyType::Float64;
    case ScalarType::Bit:
    case ScalarType::UInt64: return std::nullopt;
    }
    return std::nullopt;
}

// Appends the arrays of one attribute that can become a column: one component and a type
// property_type_of accepts. A three-component vector is therefore passed over without a message.
// The stored pointers refer into `attribute`, so whatever owns it has to outlive `out`.
void select_attribute(const Attribute& attribute, Alignment alignment, std::vector<SelectedArray>& out) {
    if (const auto* a = std::get_if<DataArray>(&attribute)) {
        if (a->components != 1) return;
        // The role matters only for a standalone array. Arrays inside field data, handled below,
        // are tested for component count and type alone.
        if (a->kind != ElementKind::Scalars && a->kind != ElementKind::Generic) return;
        if (auto t = property_type_of(a->data.type)) out.push_back({&a->data, {a->name, alignment, *t}});
        return;
    }
    for (const auto& f : std::get<FieldData>(attribute).arrays) {
        if (f.components != 1) continue;
        if (auto t = property_type_of(f.data.type)) out.push_back({&f.data, {f.name, alignment, *t}});
    }
}

// Cell arrays come before point arrays, each in file order. Code that matches columns to arrays by
// position depends on this order staying the same.
std::vector<SelectedArray> select_all(const Attributes& attributes) {
    std::vector<SelectedArray> out;
    for (const auto& a : attributes.cell) select_attribute(a, Alignment::Cell, out);
    for (const auto& a : attributes.point) select_attribute(a, Alignment::Vertex, out);
    return out;
}

// A list that exists but holds no cells counts as absent, so an empty section does not influence
// the choice of kind.
bool present(const std::optional<Cells>& c) { return c && c->size() > 0; }

} // namespace

namespace analysis_names {

// A name as the upload's UTF-8 texts can carry it: bytes that are not UTF-8
// become U+FFFD. True when it changed.
bool make_lossy(std::string& name) {
    if (tev_helper::valid_utf8(name)) return false;
    name = tev_helper::utf8_lossy(name);
    return true;
}

// Covers the names of standalone arrays, of field data blocks and of the arrays inside them, for
// both alignments. It has to run before descriptions are taken from the piece, because those copy
// the names.
bool make_lossy(Piece& piece) {
    bool changed = false;
    for (auto* list : {&piece.data.point, &piece.data.cell}) {
        for (auto& attribute : *list) {
            if (auto* array = std::get_if<DataArray>(&attribute)) {
                // The repair stands left of `||` on purpose: with `changed` first,
                // short-circuiting would skip every name after the first one that changed.
                changed = make_lossy(array->name) || changed;
            } else if (auto* field = std::get_if<FieldData>(&attribute)) {
                changed = make_lossy(field->name) || changed;
                for (auto& a : field->arrays) changed = make_lossy(a.name) || changed;
            }
        }
    }
    return changed;
}

void warn_lossy(std::string_view file_name) {
    TEV_WARN(kTarget,
             fmt::format("VTK file {}: names that are not UTF-8 are read with U+FFFD in place of the bad bytes",
                         file_name),
             tev_helper::log::field("desktop", true));
}

// One WARN of a read for the arrays of a type no column takes.
void warn_left_out(const Piece& piece, std::string_view file_name) {
    if (piece.arrays_left_out == 0) return;
    TEV_WARN(kTarget,
             fmt::format("VTK file {}: {} arrays of a type no column takes are left out, the first {}", file_name,
                         piece.arrays_left_out, piece.first_left_out),
             tev_helper::log::field("desktop", true));
}

} // namespace analysis_names

// The steps after parsing build on each other: the title fallback comes before the name repair, so
// a title taken from the file name is repaired too, and `base_dir` and `file_dir` are stored so
// that load_piece can find piece files later.
tev_helper::Result<VtkModel> read_vtk_file(std::filesystem::path base_dir, std::string_view file_name) {
    auto file = open_local_file(base_dir, file_name);
    if (!file) return std::unexpected(std::move(file).error());
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return tev_helper::fail("No file extension could be extracted");
    // The text after the last dot, compared exactly: `vtk` selects the legacy reader, and any
    // other extension goes to the XML reader.
    const std::string_view extension = file_name.substr(dot + 1);
    tev_helper::Result<VtkModel> model;
    if (extension == "vtk") {
        model = read_legacy(*file);
    } else {
        model = read_xml(*file);
    }
    if (!model) return std::unexpected(std::move(model.error()).context(fmt::format("while reading VTK file {}", file_name)));
    model->base_dir = std::move(base_dir);
    // An XML file has no title line: the geometry is named after its file,
    // as the other readers name theirs.
    if (extension != "vtk" && model->title.empty()) {
        // The stem drops both directory and extension, so `run/model.vtu` gives the title `model`.
        model->title = std::filesystem::path(std::string(file_name)).stem().string();
    }
    bool lossy = analysis_names::make_lossy(model->title);
    for (auto& piece : model->data_set.pieces) {
        // An entry holding a file name instead of a piece is skipped and its text left untouched,
        // since load_piece needs the exact name to open the file. The arrays of such a piece are
        // repaired there, after loading.
        if (auto* inline_piece = std::get_if<std::shared_ptr<const Piece>>(&piece)) {
            // The pieces were made by this read and are not shared yet.
            lossy = analysis_names::make_lossy(const_cast<Piece&>(**inline_piece)) || lossy;
        }
    }
    if (lossy) analysis_names::warn_lossy(file_name);
    // Reports separately for each inline piece that left arrays out; pieces in their own files are
    // reported when load_piece reads them.
    for (auto& piece : model->data_set.pieces) {
        if (auto* inline_piece = std::get_if<std::shared_ptr<const Piece>>(&piece)) {
            analysis_names::warn_left_out(**inline_piece, file_name);
        }
    }
    const std::size_t slash = file_name.rfind('/');
    // The trailing slash is kept because load_piece joins by plain concatenation: `sub/model.pvtu`
    // gives `sub/`, and a name without a slash gives an empty prefix.
    model->file_dir = slash == std::string_view::npos ? std::string() : std::string(file_name.substr(0, slash + 1));
    return model;
}

// An inline piece is returned as another owner of the same object, without copying its data. A
// piece in a file is opened and parsed again on every call, with its warnings repeated, so a
// caller that needs it more than once does better to hold on to the pointer. An index past the
// end, including index 0 of a data set without pieces, is an error.
tev_helper::Result<std::shared_ptr<const Piece>> load_piece(const VtkModel& model, std::size_t index) {
    const auto& pieces = model.data_set.pieces;
    if (index >= pieces.size()) return tev_helper::fail("File does not contain data");
    if (const auto* inline_piece = std::get_if<std::shared_ptr<const Piece>>(&pieces[index])) return *inline_piece;
    // Piece names are relative to the directory of the main file, not to `base_dir`: with
    // `file_dir` equal to `sub/`, a piece `p0.vtu` is opened as `sub/p0.vtu` under `base_dir`.
    const std::string name = model.file_dir + std::get<std::string>(pieces[index]);
    auto file = open_local_file(model.base_dir, name);
    if (!file) return std::unexpected(std::move(file.error()).context(fmt::format("while opening piece file {}", name)));
    auto piece = read_xml_piece_file(*file);
    if (!piece) return std::unexpected(std::move(piece.error()).context(fmt::format("while reading piece file {}", name)));
    if (analysis_names::make_lossy(*piece)) analysis_names::warn_lossy(name);
    analysis_names::warn_left_out(*piece, name);
    return std::make_shared<const Piece>(std::move(*piece));
}

// "2 Triangle cells, 1 Quad cell", in the order of the types.
std::string cell_type_counts(const std::vector<std::uint8_t>& types) {
    // The ordered map sorts the text by numeric type code. Counting is by code, not by name, so
    // two different codes without a name appear as two separate `Unknown` entries.
    std::map<std::uint8_t, std::uint64_t> n;
    for (const auto t : types) ++n[t];
    std::vector<std::string> parts;
    for (const auto& [t, c] : n) parts.push_back(fmt::format("{} {} cell{}", c, cell_type_name(t), c == 1 ? "" : "s"));
    return fmt::format("{}", fmt::join(parts, ", "));
}

// "2 polygons of 3 corners, 1 polygon of 4 corners", by corner count.
std::string polygon_counts(const Cells& polys) {
    std::map<std::uint64_t, std::uint64_t> n;
    for (std::size_t k = 0; k < polys.size(); ++k) ++n[polys.cell(k).size()];
    std::vector<std::string> parts;
    for (const auto& [corners, c] : n) {
        parts.push_back(fmt::format("{} polygon{} of {} corners", c, c == 1 ? "" : "s", corners));
    }
    return fmt::format("{}", fmt::join(parts, ", "));
}

// Maps a VTK cell type code to its name for messages. Codes in the gaps of the numbering give
// `Unknown`. The returned view refers to a string literal, so it stays valid for the whole run.
std::string_view cell_type_name(std::uint8_t type) {
    switch (type) {
    case 0: return "EmptyCell";
    case 1: return "Vertex";
    case 2: return "PolyVertex";
    case 3: return "Line";
    case 4: return "PolyLine";
    case 5: return "Triangle";
    case 6: return "TriangleStrip";
    case 7: return "Polygon";
    case 8: return "Pixel";
    case 9: return "Quad";
    case 10: return "Tetra";
    case 11: return "Voxel";
    case 12: return "Hexahedron";
    case 13: return "Wedge";
    case 14: return "Pyramid";
    case 15: return "PentagonalPrism";
    case 16: return "HexagonalPrism";
    case 21: return "QuadraticEdge";
    case 22: return "QuadraticTriangle";
    case 23: return "QuadraticQuad";
    case 24: return "QuadraticTetra";
    case 25: return "QuadraticHexahedron";
    case 26: return "QuadraticWedge";
    case 27: return "QuadraticPyramid";
    case 28: return "BiQuadraticQuad";
    case 29: return "TriQuadraticHexahedron";
    case 30: return "QuadraticLinearQuad";
    case 31: return "QuadraticLinearWedge";
    case 32: return "BiQuadraticQuadraticWedge";
    case 33: return "BiQuadraticQuadraticHexahedron";
    case 34: return "BiQuadraticTriangle";
    case 35: return "CubicLine";
    case 36: return "QuadraticPolygon";
    case 37: return "TriQuadraticPyramid";
    case 41: return "ConvexPointSet";
    case 42: return "Polyhedron";
    case 68: return "LagrangeCurve";
    case 69: return "LagrangeTriangle";
    case 70: return "LagrangeQuadrilateral";
    case 71: return "LagrangeTetrahedron";
    case 72: return "LagrangeHexahedron";
    case 73: return "LagrangeWedge";
    case 74: return "LagrangePyramid";
    case 75: return "BezierCurve";
    case 76: return "BezierTriangle";
    case 77: return "BezierQuadrilateral";
    case 78: return "BezierTetrahedron";
    case 79: return "BezierHexahedron";
    case 80: return "BezierWedge";
    case 81: return "BezierPyramid";
    default: return "Unknown";
    }
}

// Only the descriptions leave this function; the array pointers are dropped with `selected`, so
// the result does not depend on the lifetime of `attribute`.
std::vector<VtkPropertyDescription> describe_attribute(const Attribute& attribute, Alignment alignment) {
    std::vector<SelectedArray> selected;
    select_attribute(attribute, alignment, selected);
    std::vector<VtkPropertyDescription> out;
    out.reserve(selected.size());
    for (auto& s : selected) out.push_back(std::move(s.description));
    return out;
}

// Appends to `out` without clearing it, and applies no filter by geometry kind; select_arrays is
// the variant that does.
void collect_property_descriptions(const Attributes& attributes, std::vector<VtkPropertyDescription>& out) {
    for (auto& s : select_all(attributes)) out.push_back(std::move(s.description));
}

// `warn` affects only the messages, never the selection, so a repeated call for the same piece and
// kind can stay quiet and still return the same arrays in the same order. The results point into
// `piece`, which must stay alive while they are used.
std::vector<SelectedArray> select_arrays(const Piece& piece, FeatureType kind, bool warn) {
    auto all = select_all(piece.data);
    // An elevation grid holds one value per point: its quads' arrays have
    // no place in it. (Image and structured grids keep both alignments,
    // one part each.) A point set's values are its points': the arrays of
    // its vertex cells are left out too.
    if (kind != FeatureType::ElevationGrid && kind != FeatureType::PointSet) return all;
    std::vector<SelectedArray> kept;
    for (auto& s : all) {
        if (s.description.alignment == Alignment::Cell) {
            if (warn) {
                TEV_WARN(kTarget,
                         kind == FeatureType::PointSet
                             ? "Array left out: the point set takes its values from its points, not its vertex cells"
                             : "Array left out: the grid takes its values from the other alignment",
                         tev_helper::log::field("array", s.description.name),
                         tev_helper::log::field("alignment", "cell"));
            }
            continue;
        }
        kept.push_back(std::move(s));
    }
    return kept;
}

// Handles every data set kind, not just unstructured grids, and judges by piece 0 alone. Cases
// that cannot be represented end in an error that says what the file holds, so a returned decision
// normally carries a usable kind together with its columns.
tev_helper::Result<KindDecision> convert_unstructured_grid(const VtkModel& model) {
    KindDecision d;
    const auto& ds = model.data_set;
    auto describe = [&](const Piece& piece) {
        // `d` is captured by reference and `d.kind` is read when the lambda runs. The kind
        // therefore has to be assigned before `describe` is called; otherwise the cell arrays
        // would be filtered for the wrong kind.
        for (auto& s : select_arrays(piece, d.kind, true)) d.properties.push_back(std::move(s.description));
    };
    switch (ds.kind) {
    case DataSetKind::ImageData:
    case DataSetKind::StructuredGrid: {
        auto piece = load_piece(model, 0);
        if (!piece) return std::unexpected(std::move(piece).error());
        d.kind = ds.kind == DataSetKind::ImageData ? FeatureType::Voxet : FeatureType::SGrid;
        describe(**piece);
        if (d.kind == FeatureType::SGrid) {
            // A structured grid of one layer of nodes has no cells in the
            // model (a cell spans two nodes along every axis): its cell
            // arrays would have nowhere to go.
            const auto n = extent_nodes((*piece)->extent.value_or(ds.extent));
            // One node along any single axis is enough: 5 x 4 x 1 nodes counts as flat. Such a
            // grid is still accepted when it has point arrays only, since the refusal below also
            // needs a cell array.
            const bool flat = n[0] == 1 || n[1] == 1 || n[2] == 1;
            std::string cell_arrays;
            for (const auto& p : d.properties) {
                if (p.alignment == Alignment::Cell) cell_arrays += (cell_arrays.empty() ? "" : ", ") + p.name;
            }
            if (flat && !cell_arrays.empty()) {
                return tev_helper::failf(
                    "A VTK structured grid of one layer of nodes ({} x {} x {}) is not read with cell arrays ({}): a "
                    "grid of one layer has no cells",
                    n[0], n[1], n[2], cell_arrays);
            }
        }
        return d;
    }
    case DataSetKind::RectilinearGrid:
        // Its axes are lists of coordinates, which no grid kind of the
        // model holds.
        return tev_helper::fail("A VTK rectilinear grid is not read: its axes' coordinate lists have no grid kind to "
                                "go into");
    case DataSetKind::FieldData: return tev_helper::fail("A VTK file of field data alone holds no geometry to read");
    case DataSetKind::UnstructuredGrid: {
        auto piece = load_piece(model, 0);
        if (!piece) return std::unexpected(std::move(piece).error());
        const auto& types = (*piece)->cell_types;
        if (types.empty()) return tev_helper::fail("Empty geometry");
        // All cells must share the type of the first one, because one file becomes one geometry of
        // one kind. Two triangles and a quad fail with `2 Triangle cells, 1 Quad cell` in the
        // message.
        for (const auto t : types) {
            if (t != types.front()) return tev_helper::failf("Cell types are not equal: {}", cell_type_counts(types));
        }
        switch (types.front()) {
        case 1: d.kind = FeatureType::PointSet; break;
        case 2:
            return tev_helper::fail("A VTK unstructured grid of poly-vertex cells is not read: a cell of several "
                                    "points has no point set kind to go into");
        case 3:
        case 4: d.kind = FeatureType::MultiLine; break;
        case 5:
        case 6: d.kind = FeatureType::Tin; break;
        case 9: d.kind = FeatureType::ElevationGrid; break;
        case 10: d.kind = FeatureType::Tetrahedral; break;
        default:
            return tev_helper::failf("Unsupported geometry (cell) type: {}", cell_type_name(types.front()));
        }
        describe(**piece);
        return d;
    }
    case DataSetKind::PolyData: {
        auto piece = load_piece(model, 0);
        if (!piece) return std::unexpected(std::move(piece).error());
        const Piece& p = **piece;
        // Counts how many of the four cell lists hold anything. More than one is refused, since
        // the result has room for a single kind; a file with 5 lines and an empty vertex list
        // counts 1 and passes.
        const int count = int{present(p.verts)} + int{present(p.lines)} + int{present(p.polys)} + int{present(p.strips)};
        if (count > 1) {
            std::vector<std::string> kinds;
            const std::pair<const std::optional<Cells>*, std::string_view> lists[] = {
                {&p.verts, "vertex cell"}, {&p.lines, "line"}, {&p.polys, "polygon"}, {&p.strips, "triangle strip"}};
            for (const auto& [cells, noun] : lists) {
                if (!present(*cells)) continue;
                const std::size_t n = (*cells)->size();
                kinds.push_back(fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s"));
            }
            return tev_helper::failf("Contains multiple data types: {}", fmt::join(kinds, ", "));
        }
        if (present(p.polys)) {
            return tev_helper::failf("The file holds {}: VTK poly data of polygons is not read",
                                     polygon_counts(*p.polys));
        }
        if (present(p.verts)) {
            // The usual point cloud: one vertex cell per point. A vertex
            // cell of several points (a poly-vertex) is no point set.
            const Cells& v = *p.verts;
            for (std::size_t k = 0; k < v.size(); ++k) {
                // `offsets[k]` is the running end of cell k, so cells of one point each give 1, 2,
                // 3 and so on. Offsets 1, 3 fail at k = 1, where the cell holds 2 points.
                if (v.offsets[k] != k + 1) {
                    return tev_helper::failf(
                        "VTK poly data of poly-vertex cells is not read: vertex cell {} holds {} points", k,
                        v.cell(k).size());
                }
            }
        }
        // Polygons have already been refused, so three kinds remain. A file whose four lists are
        // all empty also lands on PointSet: its points alone make the geometry.
        d.kind = present(p.lines) ? FeatureType::MultiLine : present(p.strips) ? FeatureType::Tin : FeatureType::PointSet;
        describe(p);
        return d;
    }
    }
    // Reached only by a data set kind that no case names, with the decision still as it was
    // constructed. read_model_headers checks for an undefined kind before using the result.
    return d;
}

// Only two combinations have an origin of their own: image data uses the one stated in the file,
// and an elevation grid uses its first point. Everything else gets zero. For an elevation grid the
// piece is loaded, so this can fail on file errors as well.
tev_helper::Result<tev_geometry::Point> data_set_origin(const VtkModel& model, FeatureType kind) {
    const auto& ds = model.data_set;
    if (kind == FeatureType::Voxet && ds.kind == DataSetKind::ImageData) {
        return tev_geometry::Point{ds.origin[0], ds.origin[1], ds.origin[2]};
    }
    if (kind == FeatureType::ElevationGrid && ds.kind == DataSetKind::UnstructuredGrid) {
        auto piece = load_piece(model, 0);
        if (!piece) return std::unexpected(std::move(piece).error());
        const auto& pts = (*piece)->points;
        if (!pts || (pts->type != ScalarType::Float32 && pts->type != ScalarType::Float64)) {
            return tev_helper::fail("Unsupported point coordinate type");
        }
        // `count` is the number of single coordinates, not of points, so fewer than 3 means there
        // is not one complete point to read.
        if (pts->count < 3) return tev_helper::fail("Invalid elevation grid layout: the grid has no point");
        if (pts->type == ScalarType::Float32) {
            const auto v = pts->as<float>();
            return tev_geometry::Point{double{v[0]}, double{v[1]}, double{v[2]}};
        }
        const auto v = pts->as<double>();
        return tev_geometry::Point{v[0], v[1], v[2]};
    }
    return tev_geometry::Point{0, 0, 0};
}

// Derives the row structure from the first quad and the first coordinates alone; later quads are
// not compared with it. It relies on points being stored row by row.
tev_helper::Result<ElevationLayout> elevation_grid_layout(const Piece& piece) {
    const auto& conn = piece.cells.connectivity;
    if (conn.size() < 4) return tev_helper::fail("Invalid elevation grid layout: the first quad has fewer than 4 corners");
    std::array<std::uint64_t, 4> a{conn[0], conn[1], conn[2], conn[3]};
    std::sort(a.begin(), a.end());
    if (a[3] <= a[1]) return tev_helper::fail("Invalid elevation grid layout: the first quad spans no row");
    // Sorted, the corners are two neighbours in one row followed by the two above them, so the
    // fourth minus the second is the row length. In a grid of 3 points per row the first quad has
    // corners 0, 1, 3, 4, and 4 - 1 gives 3.
    const std::uint64_t n = a[3] - a[1];
    const auto& pts = piece.points;
    if (!pts || (pts->type != ScalarType::Float32 && pts->type != ScalarType::Float64)) {
        return tev_helper::fail("Unsupported point coordinate type");
    }
    const std::uint64_t values = pts->count;
    // The division comes first so that `3 * n` further on cannot overflow for a huge index. For
    // `values` below 2 the unsigned subtraction wraps, but then the `values < 4` test still
    // rejects the input. Passing guarantees that elements 3 and `3 * n + 1`, read below, exist.
    if (n > (values - 2) / 3 || n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        values < 4 || 3 * n + 1 >= values) {
        return tev_helper::failf("Invalid elevation grid layout: rows of {} points need more than {} coordinates", n,
                                 values);
    }
    ElevationLayout l;
    l.row_length = static_cast<std::int64_t>(n);
    // Each row takes `3 * n` coordinates: 27 values with n = 3 make 3 rows. The division rounds
    // down, so an incomplete last row is not counted.
    l.row_count = static_cast<std::int64_t>(values / (3 * n));
    if (pts->type == ScalarType::Float32) {
        const auto v = pts->as<float>();
        // `dx` is the x step from point 0 to point 1. `dy` is the y step from point 0 to point n,
        // the first of the second row, whose y lies at `3 * n + 1`. For Float32 the subtraction
        // happens in single precision before widening.
        l.dx = static_cast<double>(v[3] - v[0]);
        l.dy = static_cast<double>(v[3 * n + 1] - v[1]);
    } else {
        const auto v = pts->as<double>();
        l.dx = v[3] - v[0];
        l.dy = v[3 * n + 1] - v[1];
    }
    return l;
}

// Produces exactly one header, since a file is treated as one geometry. The whole model is read to
// get there, and any refusal from the kind decision is passed on unchanged.
tev_helper::Result<std::vector<ModelHeader>> read_model_headers(const std::filesystem::path& base_dir,
                                                                std::string_view file_name) {
    auto model = read_vtk_file(base_dir, file_name);
    if (!model) return std::unexpected(std::move(model).error());
    auto decided = convert_unstructured_grid(*model);
    if (!decided) return std::unexpected(std::move(decided).error());
    // A rectilinear grid or field data has no kind the model can hold.
    if (decided->kind == FeatureType::Undefined) {
        return tev_helper::fail("Input geometry type is not supported by the vtk parser.");
    }
    ModelHeader h;
    h.name = model->title;
    h.geometry_kind = decided->kind;
    h.byte_range = {0, 0};
    for (auto& p : decided->properties) {
        h.properties.push_back(ReaderProperty{std::move(p.name), static_cast<std::uint8_t>(p.alignment), p.type});
    }
    std::vector<ModelHeader> out;
    out.push_back(std::move(h));
    return out;
}

} // namespace tev_parsers::vtk
