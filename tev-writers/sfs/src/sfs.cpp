/*
 * Turns a geometry into SFS text and, in the extended form, into an indexed net with a property
 * file beside it. `write_file` leads into `write_file_body`, which buffers the input, merges or
 * splits collections, turns voxets and structured grids into surfaces, and then checks, names the
 * columns and streams the text. The order matters: the check comes before the geometry file is
 * created, and renaming comes before the property header is written. The `FileWriter` is moved
 * through the steps and handed back on success, while failures travel as `Result` errors.
 */
#include "tev_writers/sfs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "tev_geometry/buffered_geometry.hpp"
#include "tev_algorithms/segmentation.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"
#include "tev_helper/number_text.hpp"
#include "tev_helper/utf8.hpp"
#include "tev_parsers/sfs/lexical.hpp"
#include "tev_parsers/slice_scan.hpp"
#include "tev_writers/writer_error.hpp"
#include "tev_writers/writer_helper/mesh_operations.hpp"
#include "tev_writers/writer_helper/unwritten_columns.hpp"

namespace tev_writers::sfs {

namespace {

using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyList;
using tev_geometry::PropertyType;
using writer_error::UnknownError;
using writer_error::UnsupportedGeometryType;

constexpr std::string_view kTarget = "tev_writers::sfs";

// Goes through `writer_fail` so that a refusal keeps a writer cause that callers can look up with
// `writer_cause`.
std::unexpected<tev_helper::Error> refuse(std::string msg) { return writer_fail(UnknownError{std::move(msg)}); }

// Reserves the worst case up front, three numbers and two blanks (1202 bytes), formats straight
// into that room and then commits the part used. The point (1, 0, 0.5) commits the 7 bytes of "1 0
// 0.5".
Result<void> write_point(OutputStream& out, const Point& p) {
    auto room = out.prepare(3 * kNumberRoom + 2);
    if (!room) return std::unexpected(std::move(room.error()));
    char* q = *room;
    q = format_coordinate(q, p.x);
    *q++ = ' ';
    q = format_coordinate(q, p.y);
    *q++ = ' ';
    q = format_coordinate(q, p.z);
    out.commit(static_cast<std::size_t>(q - *room));
    return {};
}

// The largest 64-bit index has 20 digits, so 24 bytes hold any index and the error code of
// `to_chars` needs no look.
Result<void> write_index(OutputStream& out, std::uint64_t index) {
    auto room = out.prepare(24);
    if (!room) return std::unexpected(std::move(room.error()));
    out.commit(static_cast<std::size_t>(std::to_chars(*room, *room + 24, index).ptr - *room));
    return {};
}

// Evaluates the expression once and passes its error up from the enclosing function. The do-while
// makes it one statement, so it can follow an `if` without braces. It uses a plain `return`, so it
// cannot stand in a coroutine; `write_file_body` spells its error exits out with `co_return`.
#define TRY(expr)                                                          \
    do {                                                                   \
        if (auto tried_ = (expr); !tried_) return std::unexpected(std::move(tried_.error())); \
    } while (false)

// The separator decides the bracketing: ", " gives one list, "), (" puts each point in brackets of
// its own. The outer brackets are the caller's, and an empty span writes nothing.
Result<void> write_points(OutputStream& out, std::span<const Point> points, std::string_view separator) {
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i > 0) TRY(out.write(separator));
        TRY(write_point(out, points[i]));
    }
    return {};
}

// Rings of a TIN or tetrahedral mesh without net form: every primitive its
// own polygon, a triangle closed by its first point again.
template <typename P>
Result<void> write_rings(OutputStream& out, const tev_geometry::BufferedMesh<P>& mesh, bool close_ring) {
    // Vertex indices go straight into this span, so the mesh must have passed `check_mesh` first.
    const auto points = mesh.points.span();
    bool first = true;
    for (const auto& prim : mesh.primitives) {
        // Closes the ring and the polygon and opens the next pair. The outermost level stays open,
        // since `write_geometry` writes the "(((" before and the ")))" after.
        if (!first) TRY(out.write(")), (("));
        first = false;
        for (std::size_t k = 0; k < prim.vertices.size(); ++k) {
            if (k > 0) TRY(out.write(", "));
            TRY(write_point(out, points[prim.vertices[k]]));
        }
        // With closing, the triangle 0 1 2 is written as the four points 0 1 2 0. Tetrahedra come
        // here with `close_ring` false and give their four corners once.
        if (close_ring) {
            TRY(out.write(", "));
            TRY(write_point(out, points[prim.vertices[0]]));
        }
    }
    return {};
}

// Net form: the points once, then each primitive as blank-separated indices into that list. `head`
// brings two opening brackets; the first ")" ends the point list and the last one ends the net.
// Points that no primitive uses are written too, because leaving one out would shift the indices
// and the per-vertex rows of the property file.
template <typename P>
Result<void> write_net(OutputStream& out, std::string_view head, const tev_geometry::BufferedMesh<P>& mesh) {
    TRY(out.write(head));
    TRY(write_points(out, mesh.points.span(), ", "));
    TRY(out.put(')'));
    for (const auto& prim : mesh.primitives) {
        TRY(out.write(", "));
        for (std::size_t k = 0; k < prim.vertices.size(); ++k) {
            if (k > 0) TRY(out.put(' '));
            TRY(write_index(out, prim.vertices[k]));
        }
    }
    return out.put(')');
}

// Segments joined while each starts where the one before ended (by index).
Result<void> write_lines(OutputStream& out, const tev_geometry::LineMesh& lines) {
    const auto points = lines.points.span();
    TRY(out.write("multilinestring z (("));
    bool first = true;
    // Holds a real index only after the first segment. The separate `first` flag is needed because
    // 0 is itself a valid index.
    std::uint64_t last = 0;
    for (const auto& seg : lines.primitives) {
        const auto [a, b] = seg.vertices;
        if (first) {
            TRY(write_point(out, points[a]));
        } else if (a != last) {
            // A gap in the index chain ends the line and starts a new one. Segments 0-1, 1-2 and
            // 0-3 give two lines, 0 1 2 and 0 3. Two points with equal coordinates but different
            // indices also break the chain.
            TRY(out.write("), ("));
            TRY(write_point(out, points[a]));
        }
        TRY(out.write(", "));
        TRY(write_point(out, points[b]));
        first = false;
        last = b;
    }
    return out.write("))");
}

// A type without a word, such as Timestamp, gives nullopt, which `write_properties` turns into an
// error that names the column.
std::optional<std::string_view> type_word(PropertyType t) {
    switch (t) {
    case PropertyType::Integer: return "int";
    case PropertyType::Float64: return "float";
    // The reader's own word for 32-bit values: read as "float" the column
    // would come back as 64-bit values of other digits (0.1f as 0.1).
    case PropertyType::Float32: return "float 4 bytes";
    case PropertyType::Bool: return "bool";
    case PropertyType::String: return "string";
    default: return std::nullopt;
    }
}

// A column's name as the property reader takes it: its name characters
// (ASCII letters and digits, "-", "_", ".", blank), each other character
// (a UTF-8 sequence counts once) and a leading blank (the reader skips it)
// replaced by "_".
std::string readable_name(std::string_view name) {
    // A blank is kept except in first place: "a b" stays as it is, while " lead" becomes "_lead"
    // and "x(1)" becomes "x_1_".
    return writer_helper::replace_characters(name, [](char c, bool first) {
        return tev_parsers::utils::is_name_char(c) && !(first && c == ' ');
    });
}

// The columns under names the property reader reads back, each its own:
// a name it would not read is made readable, an empty one "column_{k}",
// and names that then meet are numbered; each change goes to the WARN.
void name_columns(PropertyList& columns, const FileWriter& files) {
    // These are views of the columns' own names, so no column may be renamed until `column_names`
    // has returned.
    std::vector<std::string_view> names;
    names.reserve(columns.size());
    for (const auto& c : columns) names.push_back(c.name());
    auto written = writer_helper::column_names(names, {}, false, readable_name);
    for (std::size_t k = 0; k < columns.size(); ++k) {
        if (written[k] == columns[k].name()) continue;
        // Reported before the assignment below, while the column still has its old name to show.
        report_renamed(files, columns[k].name(), written[k],
                       "an SFS+ column name holds ASCII letters, digits, \"-\", \"_\", \".\" and blanks, and names "
                       "that would meet another column's are numbered");
        columns[k].raw.name = std::move(written[k]);
    }
}

// A missing value writes nothing and still succeeds, which leaves its place between two separators
// empty. The separators themselves are written by `write_properties`.
Result<void> write_value(OutputStream& out, const tev_geometry::PropertyData& data, std::size_t row) {
    return std::visit(
        [&](const auto& column) -> Result<void> {
            using C = std::decay_t<decltype(column)>;
            const auto& c = column.get();
            if constexpr (std::is_same_v<C, tev_geometry::CachedPropertyContainer<std::int64_t>>) {
                const auto v = c.get(row);
                if (!v) return {};
                // The longest 64-bit value, the minimum with its sign, takes 20 characters.
                auto room = out.prepare(24);
                if (!room) return std::unexpected(std::move(room.error()));
                out.commit(static_cast<std::size_t>(std::to_chars(*room, *room + 24, *v).ptr - *room));
                return {};
            } else if constexpr (std::is_same_v<C, tev_geometry::CachedPropertyContainer<double>> ||
                                 std::is_same_v<C, tev_geometry::CachedPropertyContainer<float>>) {
                const auto v = c.get(row);
                if (!v) return {};
                // Exponent form stays short (the largest double with a sign takes 23 characters),
                // so 64 bytes do here, where a coordinate written out in full can need hundreds.
                auto room = out.prepare(64);
                if (!room) return std::unexpected(std::move(room.error()));
                char* end = std::is_same_v<C, tev_geometry::CachedPropertyContainer<double>>
                                ? format_float64(*room, static_cast<double>(*v))
                                : format_float32(*room, static_cast<float>(*v));
                out.commit(static_cast<std::size_t>(end - *room));
                return {};
            } else if constexpr (std::is_same_v<C, tev_geometry::CachedPropertyContainer<bool>>) {
                const auto v = c.get(row);
                if (!v) return {};
                return out.put(*v ? '1' : '0');
            } else if constexpr (std::is_same_v<C, tev_geometry::CachedPropertyContainer<std::string>>) {
                const auto v = c.get(row);
                if (!v) return {};
                // A separator inside a text would shift the values after it into other columns, so
                // the text is tested again right before it is written.
                TRY(check_escape_characters(*v));
                return out.write(*v);
            } else {
                // `write_properties` fails on a column without a type word before it writes the
                // first row, so no other container type arrives here.
                tev_helper::invariant(false, "only columns with a type word reach the values");
                return {};
            }
        },
        data);
}

// The file is a line of names, a line of type words, and then one bracketed list of the values row
// by row. Rows have no mark of their own: columns holding 1, 2 and 3, 4 give "(1;3;2;4)", and the
// number of columns in the header tells where a row ends.
Result<void> write_properties(OutputStream& out, const PropertyList& columns) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) TRY(out.put(';'));
        TRY(out.write(columns[i].name()));
    }
    TRY(out.put('\n'));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) TRY(out.put(';'));
        const auto word = type_word(columns[i].type());
        if (!word) return std::unexpected(column_type_refused("SFS writer", columns[i].name(), columns[i].type()));
        TRY(out.write(*word));
    }
    TRY(out.put('\n'));
    std::size_t rows = 0;
    for (const auto& c : columns) rows = std::max(rows, c.len());
    TRY(out.put('('));
    // Lives outside both loops, because the ";" is also needed between the last value of one row
    // and the first value of the next.
    bool first = true;
    for (std::size_t r = 0; r < rows; ++r) {
        for (const auto& c : columns) {
            if (!first) TRY(out.put(';'));
            first = false;
            // A column with fewer values than the longest one (a column
            // per triangle beside one per vertex) leaves its later places
            // empty: missing values to the reader.
            if (r < c.len()) TRY(write_value(out, c.data(), r));
        }
    }
    return out.write(")\n");
}

// A mesh with points but no primitives counts as empty. The writing functions index the point list
// without a test of their own, so they rely on this check.
template <typename P>
Result<void> check_mesh(const tev_geometry::BufferedMesh<P>& mesh) {
    if (mesh.primitives.size() == 0) return refuse("SFS cannot store an empty geometry");
    const std::uint64_t n = mesh.points.size();
    for (const auto& prim : mesh.primitives) {
        for (const std::uint64_t v : prim.vertices) {
            // Indices count from 0, so an index equal to n is already outside: with 3 points,
            // index 3 is refused as "point 3 of 3".
            if (v >= n) return refuse(fmt::format("An element refers to point {} of {}", v, n));
        }
    }
    return {};
}

// Text values the reader gives back unchanged: UTF-8 (the reader refuses
// the file otherwise), no leading white space (skipped before every value,
// so " a" and "  " would come back as "a" and ""), and none of the
// separators ";", "(" and ")", for which the format has no escape.
Result<void> check_text_values(const tev_geometry::Property& column) {
    // Columns of other types pass at once, as their written digits cannot contain a separator or
    // leading white space.
    const auto* texts = std::get_if<tev_geometry::CachedPropertyContainer<std::string>>(&column.data());
    if (texts == nullptr) return {};
    const auto& c = texts->get();
    for (std::size_t row = 0; row < c.len(); ++row) {
        const auto v = c.get(row);
        if (!v) continue;
        // The column's name is written readable (`name_columns`): it needs no quoting.
        if (!tev_helper::valid_utf8(*v)) {
            return refuse(fmt::format("SFS property \"{}\" row {}: the text is not UTF-8", column.name(), row));
        }
        // The test for an empty text comes first because `front()` is undefined on one.
        if (!v->empty() && tev_parsers::sfs::is_white(v->front())) {
            return refuse(fmt::format("SFS property \"{}\" row {}: the text starts with white space, which an SFS "
                                      "property file cannot carry",
                                      column.name(), row));
        }
        // The shared check knows neither column nor row, so both are added to its error as context
        // here.
        if (auto ok = check_escape_characters(*v); !ok) {
            return std::unexpected(std::move(ok.error()).context(
                fmt::format("SFS property \"{}\" row {}", column.name(), row)));
        }
    }
    return {};
}

// Everything that would make a file the reader cannot read back, checked
// before any file is made.
Result<void> check_writable(const BufferedGeometry& g, bool plus) {
    // Expects a geometry that is already converted: a Voxet, an SGrid or a collection falls to the
    // default case and is refused by its kind.
    switch (g.kind()) {
    case GeometryKind::PointSet:
        if (g.get_if<GeometryKind::PointSet>()->points.empty()) return refuse("SFS cannot store an empty geometry");
        break;
    case GeometryKind::MultiLine: TRY(check_mesh(*g.get_if<GeometryKind::MultiLine>())); break;
    case GeometryKind::Segy2D: TRY(check_mesh(*g.get_if<GeometryKind::Segy2D>())); break;
    case GeometryKind::Tin: TRY(check_mesh(*g.get_if<GeometryKind::Tin>())); break;
    case GeometryKind::Tetrahedral: TRY(check_mesh(*g.get_if<GeometryKind::Tetrahedral>())); break;
    default: return writer_fail(UnsupportedGeometryType{std::string(tev_geometry::kind_name(g.kind())), "SFS"});
    }
    // The plain form writes no columns, so a text value it would not carry is no reason to refuse
    // it.
    if (!plus) return {};
    for (const auto& c : g.properties()) TRY(check_text_values(c));
    return {};
}

// Takes `files` by value and gives it back on success, so a caller must go on with the returned
// writer. For a mixed collection it calls itself once per group, and each group then runs through
// conversion, check, naming and output by itself.
asio::awaitable<Result<FileWriter>> write_file_body(bool plus, FileWriter files, BufferedGeometry input) {
    // Comes first because the steps below reach payloads through `get_if` on the buffered form.
    // From here on `g` is the geometry, and later steps replace it in place.
    auto converted = co_await tev_geometry::into_buffered(std::move(input));
    if (!converted) co_return std::unexpected(std::move(converted.error()));
    BufferedGeometry g = std::move(*converted);
    if (!plus) report_no_place(files, "SFS files hold the geometry alone; SFS+ holds the columns");

    if (g.kind() == GeometryKind::Profile || g.kind() == GeometryKind::SubdividedGeometry) {
        // Both kinds hold the same part-based type, so one pointer serves the code below. It
        // points into `g` and is dead once `g` is assigned.
        auto* c = g.kind() == GeometryKind::Profile ? g.get_if<GeometryKind::Profile>()
                                                    : g.get_if<GeometryKind::SubdividedGeometry>();
        // SFS holds no columns: they are no reason to refuse a merge.
        if (!plus) writer_helper::drop_part_columns(*c);
        // A file holds one geometry of one kind: parts of several kinds are
        // a file a kind, so that no kind is lost, whichever comes first.
        const bool mixed = std::any_of(c->parts.begin(), c->parts.end(), [&](const BufferedGeometry& p) {
            // With no parts `any_of` returns false without calling this, so `front()` is not
            // reached on an empty list.
            return p.kind() != c->parts.front().kind();
        });
        if (mixed) {
            auto groups = tev_geometry::group_parts(std::move(*c), {plus ? "SFS+" : "SFS", "SFS", files.column_ledger()});
            if (!groups) co_return std::unexpected(std::move(groups.error()));
            // Every group is checked before any file is made.
            for (const auto& group : *groups) {
                // These two become surfaces inside the recursive call; `check_writable` would
                // refuse them here by their kind.
                if (group.kind() == GeometryKind::Voxet || group.kind() == GeometryKind::SGrid) continue;
                if (auto ok = check_writable(group, plus); !ok) co_return std::unexpected(std::move(ok.error()));
            }
            for (auto& group : *groups) {
                // The writer goes from group to group, so the files of all groups end up in one
                // set.
                auto written = co_await write_file_body(plus, std::move(files), std::move(group));
                if (!written) co_return written;
                files = std::move(*written);
            }
            co_return files;
        }
        // One file, named after the collection whatever its parts' order.
        std::string name = c->metadata.name;
        // The collection is moved into the merge, which is why its name was copied out beforehand;
        // it is put back on the merged geometry below.
        auto merged = tev_geometry::merge_parts(std::move(*c), {plus ? "SFS+" : "SFS", "SFS", files.column_ledger()});
        if (!merged) co_return std::unexpected(std::move(merged.error()));
        g = std::move(*merged);
        g.metadata().name = std::move(name);
    }
    switch (g.kind()) {
    case GeometryKind::Voxet: {
        auto& voxet = *g.get_if<GeometryKind::Voxet>();
        // Without elevation values there is no surface that could be turned into triangles.
        if (!voxet.elevation) co_return writer_fail(UnsupportedGeometryType{"Voxet", "SFS-Writer"});
        auto tin = tev_geometry::buffered_geometry::convert_to_tin(std::move(voxet));
        if (!tin) co_return std::unexpected(std::move(tin.error()));
        // Ends the life of the payload that `voxet` refers to, so the reference must not be used
        // after this.
        g = std::move(*tin);
        break;
    }
    case GeometryKind::ElevationGrid:
    case GeometryKind::Segy3D:
        co_return writer_fail(UnsupportedGeometryType{std::string(tev_geometry::kind_name(g.kind())), "SFS"});
    case GeometryKind::SGrid: {
        // The net form pairs the surface with a property file: its rows must
        // belong to the surface's vertices, so the grid's columns are carried
        // onto the surface by the segmentation.
        auto surface = tev_algorithms::segmentation::segment_grid(*g.get_if<GeometryKind::SGrid>(), plus, 0);
        if (!surface) co_return std::unexpected(std::move(surface.error()));
        g = std::move(*surface);
        break;
    }
    default: break;
    }
    // Runs after the conversions, so it sees the geometry that will be written, and before
    // `file_for_extension`, so a refusal leaves no file behind.
    if (auto ok = check_writable(g, plus); !ok) co_return std::unexpected(std::move(ok.error()));
    // Must precede both the header and the reports to the ledger, since both read the names from
    // the columns.
    if (plus) name_columns(g.metadata().properties, files);

    // A reference into `g`, which is not assigned again from here on.
    const std::string& name = g.metadata().name;
    const std::optional<std::string> ext(plus ? "SFSP" : "SFS");
    // The extension list is a span over the single local `ext`, so `ext` has to live through the
    // call.
    auto geometry_file = files.file_for_extension(file_writer::standard_name(name), std::span(&ext, 1));
    if (!geometry_file) co_return std::unexpected(std::move(geometry_file.error()));
    if (auto w = write_geometry(*geometry_file->stream, g, plus); !w) co_return std::unexpected(std::move(w.error()));
    if (!plus) co_return files;

    const PropertyList& columns = g.properties();
    // Without columns the extended form is the geometry file alone.
    if (columns.empty()) co_return files;
    // Named after the geometry file as it was created, by the reader's own
    // pairing rule, and created under exactly that name.
    auto property_name = tev_parsers::sfs::property_file_name(geometry_file->file_name);
    if (!property_name) co_return std::unexpected(std::move(property_name.error()));
    // The reader looks for exactly this name, so a number must not be added to avoid an existing
    // file. If the geometry became "x_1.SFSP", the name here is "x_property_1.SFSP".
    auto property_file = files.file_with_exact_name(*property_name);
    if (!property_file) co_return std::unexpected(std::move(property_file.error()));
    if (auto w = write_properties(*property_file->stream, columns); !w) co_return std::unexpected(std::move(w.error()));
    // Reported only once the whole property file is written, so a failed write does not list its
    // columns as stored.
    for (const auto& c : columns) report_column(files, c.name());
    co_return files;
}

} // namespace

// The public constant promises enough room to callers with their own buffers; this stops the build
// if the helper ever needs more.
static_assert(kNumberRoom >= tev_helper::kNumberRoom, "a number text must fit the room the writer keeps");

char* format_coordinate(char* out, double value) { return tev_helper::format_number(out, value); }
char* format_float64(char* out, double value) { return tev_helper::format_number(out, value, tev_helper::kExponentNumber); }
// The value has to stay a float up to this call, because its type decides how many digits are
// needed for the round trip.
char* format_float32(char* out, float value) { return tev_helper::format_number(out, value, tev_helper::kExponentNumber); }

Result<void> check_escape_characters(std::string_view text) {
    if (text.find_first_of(";()") != std::string_view::npos) {
        return refuse("SFS escape character (\";\", \"(\" or \")\") found in string SFS Writer when writing geometry");
    }
    return {};
}

// `plus` changes the text of TIN and tetrahedral meshes only; point sets and lines look the same
// in both forms. It does no index check, so it needs a geometry that `check_writable` accepts.
Result<void> write_geometry(OutputStream& out, const BufferedGeometry& g, bool plus) {
    switch (g.kind()) {
    case GeometryKind::PointSet: {
        // Together with the "), (" separator the two brackets give each point its own pair: "((1 2
        // 3), (4 5 6))".
        TRY(out.write("multipoint z (("));
        TRY(write_points(out, g.get_if<GeometryKind::PointSet>()->points, "), ("));
        return out.write("))");
    }
    case GeometryKind::MultiLine: return write_lines(out, *g.get_if<GeometryKind::MultiLine>());
    case GeometryKind::Segy2D: return write_lines(out, *g.get_if<GeometryKind::Segy2D>());
    case GeometryKind::Tin: {
        const auto& tin = *g.get_if<GeometryKind::Tin>();
        if (plus) return write_net(out, "trianglenet z ((", tin);
        TRY(out.write("tin z ((("));
        TRY(write_rings(out, tin, true));
        return out.write(")))");
    }
    case GeometryKind::Tetrahedral: {
        const auto& tetra = *g.get_if<GeometryKind::Tetrahedral>();
        if (plus) return write_net(out, "tetrahedronnet z ((", tetra);
        TRY(out.write("multipolygon z ((("));
        TRY(write_rings(out, tetra, false));
        return out.write(")))");
    }
    case GeometryKind::Voxet:
    case GeometryKind::ElevationGrid:
    case GeometryKind::Segy3D: return writer_fail(UnsupportedGeometryType{std::string(tev_geometry::kind_name(g.kind())), "SFS"});
    default: return writer_fail(UnsupportedGeometryType{std::string(tev_geometry::kind_name(g.kind())), "SFS"});
    }
}

asio::awaitable<Result<FileWriter>> write_file(bool plus, FileWriter files, BufferedGeometry geometry) {
    if (!plus) {
        // The span runner needs a default-constructible result.
        auto body = [](FileWriter f, BufferedGeometry g) -> asio::awaitable<std::optional<Result<FileWriter>>> {
            co_return co_await write_file_body(false, std::move(f), std::move(g));
        };
        auto span = tev_helper::log::make_span(tev_helper::log::Level::Info, kTarget, "write_file");
        // The lambda captures nothing and gets writer and geometry as parameters, so the coroutine
        // frame owns them while it is suspended.
        auto done = co_await tev_helper::log::in_span(std::move(span), body(std::move(files), std::move(geometry)));
        // The optional is filled whenever the body returns, with a writer or an error, so it is
        // dereferenced without a test.
        co_return std::move(*done);
    }
    co_return co_await write_file_body(true, std::move(files), std::move(geometry));
}

// Not a coroutine itself: it passes on the awaitable of `write_file`, which owns the moved
// arguments and does not refer to this object.
asio::awaitable<Result<FileWriter>> SfsWriter::write_boxed(FileWriter files, BufferedGeometry geometry) const {
    return write_file(false, std::move(files), std::move(geometry));
}
asio::awaitable<Result<FileWriter>> SfsPlusWriter::write_boxed(FileWriter files, BufferedGeometry geometry) const {
    return write_file(true, std::move(files), std::move(geometry));
}

namespace {
// Adapts a stateless writer type to the virtual interface, with `type_id` telling the writers
// apart. The temporary `W{}` is gone before the awaitable runs, so `W::write_boxed` must not
// become a coroutine that uses its own members.
template <typename W>
struct Boxed : BoxedWriter<BufferedGeometry>::Interface {
    [[nodiscard]] std::type_index type_id() const override { return typeid(W); }
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
        return W{}.write_boxed(std::move(files), std::move(geometry));
    }
};
} // namespace

BoxedWriter<BufferedGeometry> boxed_sfs_writer() {
    return BoxedWriter<BufferedGeometry>(std::make_shared<const Boxed<SfsWriter>>());
}
BoxedWriter<BufferedGeometry> boxed_sfs_plus_writer() {
    return BoxedWriter<BufferedGeometry>(std::make_shared<const Boxed<SfsPlusWriter>>());
}

} // namespace tev_writers::sfs
