/*
 * Writes a geometry as legacy VTK files in two phases. Planning converts the geometry to a kind
 * the format can hold, runs the checks, works out hexahedra and array names, and keeps the result
 * in one Planned per file. Writing then opens each file and streams its body through a Sink, which
 * remembers the first error until the end. The bodies narrow indices and trust row counts without
 * testing them again, so they must only see geometry that has passed its check. All groups are
 * planned before the first is written.
 */
#include "tev_writers/paraview.hpp"
#include "tev_writers/writer_error.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tev_geometry/buffered_geometry.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/number_text.hpp"
#include "tev_writers/writer_helper.hpp"
#include "tev_writers/writer_helper/colour_helper.hpp"
#include "tev_writers/writer_helper/mesh_operations.hpp"
#include "tev_writers/writer_helper/output_file.hpp"

namespace tev_writers::paraview {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyType;
using tev_helper::Result;

namespace vtk_writer {

constexpr const char* kTarget = "tev_writers::paraview";
// Cell lists hold 32-bit signed indices.
constexpr std::uint64_t kMaxIndex = 2147483647ULL;
// The integer marker also stands in for missing bools and flag words, narrowed to 32 bits. A float
// column gets the double marker rounded to the nearest float, -99999.9921875, so a comparison with
// -99999.99 in double precision does not match it.
constexpr std::int64_t kMissingInt = -99999;
constexpr double kMissingDouble = -99999.99;

// The output: text and big-endian numbers. The first failing write is kept
// and every later one skipped, so the section code stays free of checks.
// A sink without a stream writes nothing and counts the bytes it would
// have written: the room check of a grid sized by its header holds that
// count.
class Sink {
public:
    Sink(file_writer::OutputStream& out, bool binary) : out_(&out), binary_(binary) {}
    explicit Sink(bool binary) : binary_(binary) {}
    [[nodiscard]] bool binary() const { return binary_; }
    [[nodiscard]] std::uint64_t counted() const { return counted_; }
    // The counting mode is tested first because such a sink has no stream to write to. With a
    // stream, an earlier error turns the call into a no-op, so the error that is reported is the
    // first one and not a consequence of it.
    void put(std::string_view s) {
        if (out_ == nullptr) {
            counted_ += s.size();
            return;
        }
        if (error_) return;
        if (auto r = out_->write(s); !r) error_ = std::move(r).error();
    }
    template <typename... Args>
    void print(fmt::format_string<Args...> f, Args&&... args) {
        put(fmt::format(f, std::forward<Args>(args)...));
    }
    // Formats straight into the stream's buffer: room() reserves the longest possible number and
    // commit() takes only the bytes used. The counting branch runs the same formatter into a local
    // array, which keeps its count equal to what a real write produces.
    template <typename F>
    void number(F v) {
        if (out_ == nullptr) {
            char at[tev_helper::kNumberRoom];
            counted_ += static_cast<std::uint64_t>(tev_helper::format_number(at, v) - at);
            return;
        }
        if (char* at = room(tev_helper::kNumberRoom)) out_->commit(static_cast<std::size_t>(tev_helper::format_number(at, v) - at));
    }
    // Twenty-four characters are enough for any 64-bit integer: the longest, such as
    // -9223372036854775808, takes 20. That is why the error code of to_chars is not looked at.
    template <typename I>
    void integer(I v) {
        if (out_ == nullptr) {
            char at[24];
            counted_ += static_cast<std::uint64_t>(std::to_chars(at, at + 24, v).ptr - at);
            return;
        }
        if (char* at = room(24)) out_->commit(static_cast<std::size_t>(std::to_chars(at, at + 24, v).ptr - at));
    }
    // Writes the value's bytes in reverse order of memory, so an std::int32_t of 1 goes out as 00
    // 00 00 01. The argument's type alone decides the width, and callers cast to the width their
    // section declares. A type of neither 4 nor 8 bytes fails to compile in bit_cast.
    template <typename T>
    void big(T v) {
        if constexpr (sizeof(T) == 4) {
            auto u = std::byteswap(std::bit_cast<std::uint32_t>(v));
            put(std::string_view(reinterpret_cast<const char*>(&u), 4));
        } else {
            auto u = std::byteswap(std::bit_cast<std::uint64_t>(v));
            put(std::string_view(reinterpret_cast<const char*>(&u), 8));
        }
    }
    // One point as text or as three big-endian doubles.
    void point(const Point& p) {
        if (binary_) {
            big(p.x);
            big(p.y);
            big(p.z);
            return;
        }
        number(p.x);
        put(" ");
        number(p.y);
        put(" ");
        number(p.z);
        put("\n");
    }
    // Ends a block of binary values: the reader takes its next keyword after
    // a line feed.
    void end_block() {
        if (binary_) put("\n");
    }
    // Returned as a mutable reference so that the caller can move the error out once the body is
    // done.
    std::optional<tev_helper::Error>& error() { return error_; }

private:
    // Gives a place for n bytes in the stream's buffer, or null after an error, old or new.
    // Callers must skip the commit on null. It dereferences out_, so a counting sink must never
    // get here.
    char* room(std::size_t n) {
        if (error_) return nullptr;
        auto at = out_->prepare(n);
        if (!at) {
            error_ = std::move(at).error();
            return nullptr;
        }
        return *at;
    }
    file_writer::OutputStream* out_ = nullptr;
    bool binary_;
    std::uint64_t counted_ = 0;
    std::optional<tev_helper::Error> error_;
};

// The first lines of every file.
std::string_view file_head(bool binary) {
    return binary ? "# vtk DataFile Version 3.0\nvtk output\nBINARY\n" : "# vtk DataFile Version 3.0\nvtk output\nASCII\n";
}

// Sink::big swaps bytes unconditionally, which gives big-endian output only on a little-endian
// host.
static_assert(std::endian::native == std::endian::little);

// The longest token a legacy VTK reader takes, in bytes.
constexpr std::size_t kMaxToken = 255;

// An array name is one token of the file: its blanks (and NUL bytes) are
// "_", every other byte is kept as given; a name longer than a token holds
// is cut before a whole character, with room for a number.
std::string token_name(std::string_view name) {
    // A name of more than 255 bytes is cut at 240, which leaves 15 bytes for a number. The loop
    // steps back while the first dropped byte is a UTF-8 continuation byte (10xxxxxx): with a
    // two-byte character in bytes 239 and 240, the cut moves to 239 and the character goes as a
    // whole.
    std::string out(name);
    if (out.size() > kMaxToken) {
        std::size_t cut = kMaxToken - 15;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0U) == 0x80U) --cut;
        out.resize(cut);
    }
    for (char& c : out) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0') c = '_';
    }
    return out;
}

// Text files carry only finite numbers: the reader takes no NaN or
// infinity from text (binary files carry them); `text` says which is
// written.
Result<void> check_finite_values(const tev_geometry::Property& p) {
    // Only float and double columns are walked; integers and bools are always finite. A missing
    // row passes, because it is written as the finite marker. The row number in the message counts
    // missing rows too, so it is the row's position in the column.
    return std::visit(
        [&](const auto& column) -> Result<void> {
            using V = typename std::decay_t<decltype(column.get())>::value_type;
            if constexpr (std::is_same_v<V, double> || std::is_same_v<V, float>) {
                auto it = column.get().iter();
                tev_geometry::Row<V> row{};
                std::uint64_t i = 0;
                while (it->next(row)) {
                    if (row && !std::isfinite(*row)) {
                        return tev_helper::failf("Value {} of {} is not a finite number, which an ASCII VTK file cannot hold",
                                                 i, p.name());
                    }
                    ++i;
                }
            }
            return {};
        },
        p.data());
}

Result<void> check_points_finite(std::span<const Point> points, const std::string& name, bool text) {
    // Binary output carries NaN and infinity, so the points are not walked for it.
    if (!text) return {};
    for (std::uint64_t i = 0; i < points.size(); ++i) {
        const auto& q = points[i];
        if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z)) {
            return tev_helper::failf("Point {} of {} has a coordinate that is not a finite number, which an ASCII VTK "
                                     "file cannot hold",
                                     i, name);
        }
    }
    return {};
}

// Lets through just the four column types that write_property has a branch for. A new type needs a
// case here, a type name there and an emit branch as well.
Result<void> check_property(const tev_geometry::Property& p, std::uint64_t rows, bool text) {
    switch (p.type()) {
    case PropertyType::Integer:
    case PropertyType::Float64:
    case PropertyType::Float32:
    case PropertyType::Bool: break;
    default: return std::unexpected(column_type_refused("Legacy VTK writer", p.name(), p.type()));
    }
    // A SCALARS array states no length of its own: a reader takes as many values as the section's
    // POINT_DATA or CELL_DATA line says. A column of another length would make it read the
    // following keywords as values, or values as keywords.
    if (p.len() != rows) {
        return tev_helper::failf("Property {} holds {} values, the geometry needs {}", p.name(), p.len(), rows);
    }
    if (text) return check_finite_values(p);
    return {};
}

// One SCALARS array: the rows whose mask byte is 0 (all without a mask),
// then `extra` missing values.
void write_property(Sink& s, const tev_geometry::Property& p, const std::vector<std::uint8_t>* mask,
                    std::uint64_t extra = 0) {
    // The name goes into the header line as it stands, so name_arrays must have made it a single
    // token before. The type word must agree with the width that the emit branches below hand to
    // Sink::big.
    TEV_DEBUG(kTarget, fmt::format("Write Property {} with {} elements", p.name(), p.len()));
    // Stays "int" for bool columns, which are written as 32-bit 0, 1 or the marker.
    const char* type = "int";
    switch (p.type()) {
    case PropertyType::Integer: type = "vtktypeint64"; break;
    case PropertyType::Float64: type = "double"; break;
    case PropertyType::Float32: type = "float"; break;
    default: break;
    }
    s.put("SCALARS ");
    s.put(p.name());
    s.put(" ");
    s.put(type);
    s.put("\nLOOKUP_TABLE default\n");
    // Walks the column once and counts every row, masked or not, so that i stays in step with the
    // mask. With mask {0, 1, 0} and values 5, 6, 7 it emits 5 and 7. A row past the end of the
    // mask is dropped.
    auto each = [&]<typename V>(const tev_geometry::CachedPropertyContainer<V>& column, auto&& emit) {
        auto it = column.get().iter();
        tev_geometry::Row<V> row{};
        std::uint64_t i = 0;
        while (it->next(row)) {
            if (mask == nullptr || (i < mask->size() && (*mask)[i] == 0)) emit(row);
            ++i;
        }
    };
    const bool bin = s.binary();
    auto text_line = [&](auto v) {
        s.number(v);
        s.put("\n");
    };
    std::visit(
        [&]<typename C>(const C& column) {
            using V = typename std::decay_t<decltype(column.get())>::value_type;
            if constexpr (std::is_same_v<V, std::int64_t>) {
                auto emit = [&](const std::optional<std::int64_t>& r) {
                    const std::int64_t v = r ? *r : kMissingInt;
                    if (bin) {
                        s.big(v);
                    } else {
                        s.integer(v);
                        s.put("\n");
                    }
                };
                each(column, emit);
                // An empty optional takes the same path as a missing row, so the extra entries get
                // the marker in the column's own type and encoding.
                for (std::uint64_t k = 0; k < extra; ++k) emit(std::nullopt);
            } else if constexpr (std::is_same_v<V, double>) {
                auto emit = [&](const std::optional<double>& r) {
                    const double v = r ? *r : kMissingDouble;
                    bin ? s.big(v) : text_line(v);
                };
                each(column, emit);
                for (std::uint64_t k = 0; k < extra; ++k) emit(std::nullopt);
            } else if constexpr (std::is_same_v<V, float>) {
                auto emit = [&](const std::optional<float>& r) {
                    const float v = r ? *r : static_cast<float>(kMissingDouble);
                    bin ? s.big(v) : text_line(v);
                };
                each(column, emit);
                for (std::uint64_t k = 0; k < extra; ++k) emit(std::nullopt);
            } else if constexpr (std::is_same_v<V, bool>) {
                auto emit = [&](const std::optional<bool>& r) {
                    // The value must be 32 bits wide to fit the declared "int"; an std::int64_t
                    // here would make Sink::big write eight bytes a row and shift all that follows
                    // in a binary file.
                    const std::int32_t v = r ? (*r ? 1 : 0) : static_cast<std::int32_t>(kMissingInt);
                    if (bin) {
                        s.big(v);
                    } else {
                        s.integer(v);
                        s.put("\n");
                    }
                };
                each(column, emit);
                for (std::uint64_t k = 0; k < extra; ++k) emit(std::nullopt);
            }
        },
        p.data());
    s.end_block();
}

// The two-entry table "color_table": the feature colour, then opaque
// white. Our reader takes a file holding it for one of ours, whose
// missing-value marker stands for a missing value.
void write_colour_table(Sink& s, const tev_geometry::Color& c) {
    s.put("LOOKUP_TABLE color_table 2\n");
    if (s.binary()) {
        // Binary lookup tables hold one unsigned byte a channel, text ones floats from 0 to 1. The
        // comparison is written as !(x > 0) so that NaN falls to 0 together with negative values;
        // without that, the cast of NaN would be undefined. Fractions are cut off: 0.5 becomes
        // 127.5 and then 127.
        auto byte = [](float v) {
            const float x = v * 255.0F;
            return static_cast<char>(static_cast<unsigned char>(!(x > 0.0F) ? 0.0F : (x >= 255.0F ? 255.0F : x)));
        };
        const char row[8] = {byte(c.r), byte(c.g), byte(c.b), byte(c.a), '\xff', '\xff', '\xff', '\xff'};
        s.put(std::string_view(row, 8));
        s.put("\n");
        return;
    }
    s.number(c.r);
    s.put(" ");
    s.number(c.g);
    s.put(" ");
    s.number(c.b);
    s.put(" ");
    s.number(c.a);
    s.put("\n1 1 1 1\n");
}

// Gives each of the m elements the scalar 0, so the array itself carries nothing; the colour is in
// the table that follows it. m must be the count of the section that is open, since the array
// belongs to that section.
void write_color(Sink& s, const tev_geometry::Color& c, std::uint64_t m) {
    s.put("\nSCALARS colors float 1\nLOOKUP_TABLE color_table\n");
    for (std::uint64_t i = 0; i < m; ++i) s.binary() ? s.big(0.0F) : s.put("0\n");
    s.end_block();
    write_colour_table(s, c);
}

tev_geometry::Color colour_of(const tev_geometry::CommonData& m) {
    using tev_writers::writer_helper::colour_helper::PreferredColor;
    return tev_writers::writer_helper::colour_helper::pick_preferred_color(
        {PreferredColor::Move, PreferredColor::Constrained, PreferredColor::Feature}, m.attributes);
}

// The extra points follow the regular ones directly, so extra[k] has the point index points.size()
// + k. plan_hexahedra numbers its split corners on that footing.
void write_points(Sink& s, std::span<const Point> points, std::span<const Point> extra = {}) {
    s.put("POINTS ");
    s.integer(points.size() + extra.size());
    s.put(" double\n");
    for (const auto& p : points) s.point(p);
    for (const auto& p : extra) s.point(p);
    s.end_block();
}

// ---------------------------------------------------------------- bodies

Result<void> check_point_set(const tev_geometry::BufferedPointSet& ps, bool text) {
    const std::uint64_t n = ps.points.size();
    if (auto r = check_points_finite(ps.points, ps.metadata.name, text); !r) return r;
    // The limit applies to the last index and not to the count: 2147483648 points are accepted,
    // because their highest index is 2147483647.
    if (n > kMaxIndex + 1) return tev_helper::failf("Point index {} is beyond 2147483647, the most a cell list holds", n - 1);
    for (const auto& p : ps.metadata.properties) {
        // Skipped here because point_set_body leaves such columns out too; the two conditions must
        // stay alike, or an unchecked column would be written.
        if (p.alignment != tev_geometry::MeshPropertyAlignment::Vertex) continue;
        if (auto r = check_property(p, n, text); !r) return r;
    }
    return {};
}

void point_set_body(Sink& s, const tev_geometry::BufferedPointSet& ps) {
    const std::uint64_t n = ps.points.size();
    write_points(s, ps.points);
    // The second number is the length of the whole list, a count and an index for each point.
    // Three points give "VERTICES 3 6" and the rows "1 0", "1 1", "1 2".
    s.print("\nVERTICES {} {}\n", n, 2 * n);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (s.binary()) {
            s.big(std::int32_t{1});
            s.big(static_cast<std::int32_t>(i));
        } else {
            s.put("1 ");
            s.integer(i);
            s.put("\n");
        }
    }
    s.end_block();
    s.print("\nPOINT_DATA {}\n", n);
    for (const auto& p : ps.metadata.properties) {
        if (p.alignment == tev_geometry::MeshPropertyAlignment::Vertex) write_property(s, p, nullptr);
    }
    write_color(s, colour_of(ps.metadata), n);
}

// Checks everything mesh_body takes for granted. The corner indices matter most: vtk_corner_order
// uses them to index the point array without a test, and the writer casts them to 32-bit signed
// integers.
template <typename P>
Result<void> check_mesh(const tev_geometry::BufferedMesh<P>& mesh, bool text) {
    const std::uint64_t n = mesh.points.get().size();
    if (auto r = check_points_finite(mesh.points.get(), mesh.metadata.name, text); !r) return r;
    for (const auto& e : mesh.primitives.get()) {
        for (const auto v : e.vertices) {
            if (v > kMaxIndex) return tev_helper::failf("Point index {} is beyond 2147483647, the most a cell list holds", v);
            if (v >= n) return tev_helper::failf("An element refers to point {} of {}", v, n);
        }
    }
    for (const auto& p : mesh.metadata.properties) {
        // A column that is not on the vertices is held against the number of cells.
        const bool vertex = p.alignment == tev_geometry::MeshPropertyAlignment::Vertex;
        if (auto r = check_property(p, vertex ? n : mesh.primitives.get().size(), text); !r) return r;
    }
    return {};
}

// ((b − a) × (c − a)) · (d − a): positive for the corner order VTK's
// volume measures (vtkCellSizeFilter, integration, quality) count positive.
double oriented_volume(const Point& a, const Point& b, const Point& c, const Point& d) {
    // The result is six times the signed volume of the tetrahedron. For a at the origin and b, c,
    // d one unit along x, y and z it is 1; with b and c exchanged it is -1.
    const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
    const double vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
    const double wx = d.x - a.x, wy = d.y - a.y, wz = d.z - a.z;
    return (uy * vz - uz * vy) * wx + (uz * vx - ux * vz) * wy + (ux * vy - uy * vx) * wz;
}

// A tetrahedron as VTK counts it positive: one of negative orientation (a
// mirrored grid's, or a reader's) with its second and third corner
// exchanged; cell order and values stay.
template <typename P>
P vtk_corner_order(const P& e, std::span<const Point> points) {
    // Other element types pass through unchanged at compile time. For a tetrahedron, exchanging
    // two corners flips the sign of the volume, so cell {0, 1, 2, 3} becomes {0, 2, 1, 3}. A flat
    // one, with volume 0, keeps its order.
    if constexpr (std::is_same_v<P, tev_geometry::Tetrahedron>) {
        const auto& v = e.vertices;
        if (oriented_volume(points[v[0]], points[v[1]], points[v[2]], points[v[3]]) < 0) {
            return P{{v[0], v[2], v[1], v[3]}};
        }
    }
    return e;
}

// Writes points, cells, cell types and then the data sections for any element type. The corner
// count k comes from the element's vertex array, so the caller has to supply only a matching VTK
// cell type.
template <typename P>
void mesh_body(Sink& s, const tev_geometry::BufferedMesh<P>& mesh, int cell_type) {
    constexpr std::size_t k = std::tuple_size_v<decltype(P{}.vertices)>;
    const auto& points = mesh.points.get();
    const auto& cells = mesh.primitives.get();
    const std::uint64_t c = cells.size();
    write_points(s, points);
    // The list length includes the leading corner count of each cell: two triangles give "CELLS 2
    // 8", two tetrahedra "CELLS 2 10".
    s.print("\nCELLS {} {}\n", c, c * (k + 1));
    for (const auto& stored : cells) {
        const P e = vtk_corner_order(stored, points);
        if (s.binary()) {
            s.big(static_cast<std::int32_t>(k));
            for (const auto v : e.vertices) s.big(static_cast<std::int32_t>(v));
        } else {
            s.integer(k);
            s.put(" ");
            for (const auto v : e.vertices) {
                s.integer(v);
                s.put(" ");
            }
            s.put("\n");
        }
    }
    s.end_block();
    s.print("CELL_TYPES {}\n", c);
    for (std::uint64_t i = 0; i < c; ++i) {
        if (s.binary()) {
            s.big(static_cast<std::int32_t>(cell_type));
        } else {
            s.integer(cell_type);
            s.put("\n");
        }
    }
    s.end_block();
    // POINT_DATA is opened only when a vertex column exists. CELL_DATA is written in any case,
    // since the colour array goes there, and it comes last so that write_color still falls within
    // it.
    bool vertex = false;
    for (const auto& p : mesh.metadata.properties) vertex |= p.alignment == tev_geometry::MeshPropertyAlignment::Vertex;
    if (vertex) {
        s.print("\nPOINT_DATA {}\n", points.size());
        for (const auto& p : mesh.metadata.properties) {
            if (p.alignment == tev_geometry::MeshPropertyAlignment::Vertex) write_property(s, p, nullptr);
        }
    }
    s.print("\nCELL_DATA {}\n", c);
    for (const auto& p : mesh.metadata.properties) {
        if (p.alignment == tev_geometry::MeshPropertyAlignment::Primitive) write_property(s, p, nullptr);
    }
    write_color(s, colour_of(mesh.metadata), c);
}

// A voxet's bounds count its samples, which are the file's cells: the
// nodes around them are one more per axis.
struct VoxetShape {
    std::array<std::uint64_t, 3> cells{};
    std::uint64_t cell_count = 0;
};
// Works out the cell counts that check_voxet_room and voxet_body share, and refuses grids whose
// counts cannot be had. All columns are held against the cell count, whatever their alignment
// says, because voxet_body writes all of them as cell data.
Result<VoxetShape> check_voxet(const tev_geometry::BufferedVoxet& v, bool text) {
    auto ext = v.bounds.extents();
    auto count = v.bounds.count();
    if (!ext || !count) return tev_helper::fail("The grid is too large for a VTK file");
    VoxetShape shape{*ext, *count};
    const auto& o = v.orientation;
    // Origin and axes are all that node positions are computed from, so they are checked as four
    // points. In the message, point 0 is the origin and points 1 to 3 are the u, v and w axes.
    const std::array<Point, 4> frame{v.metadata.origin, Point{o.u_direction.u, o.u_direction.v, o.u_direction.w},
                                     Point{o.v_direction.u, o.v_direction.v, o.v_direction.w},
                                     Point{o.w_direction.u, o.w_direction.v, o.w_direction.w}};
    if (auto r = check_points_finite(frame, v.metadata.name, text); !r) return std::unexpected(std::move(r).error());
    for (const auto e : shape.cells) {
        // The limit is on nodes along an axis, one more than its cells.
        if (e + 1 > kMaxIndex) return tev_helper::fail("The grid is too large for a VTK file");
    }
    for (const auto& p : v.metadata.properties) {
        if (auto r = check_property(p, shape.cell_count, text); !r) return std::unexpected(std::move(r).error());
    }
    return shape;
}

// Declared ahead because check_voxet_room runs the body once to count its bytes.
void voxet_body(Sink& s, const tev_geometry::BufferedVoxet& v, const VoxetShape& shape);

// A voxet whose axes are not +x, +y, +z is written as a structured grid
// that lists every node: its size comes from the header's counts alone, so
// it is held against the room of the output's file system first. Refused
// at once when even the fewest bytes a node takes (three doubles, or three
// one-digit numbers and their separators) cannot fit; otherwise the file's
// bytes are counted by writing it into a sink that only counts, and that
// count is what the room must hold.
Result<void> check_voxet_room(const tev_geometry::BufferedVoxet& v, const VoxetShape& shape, bool text,
                              const std::filesystem::path& directory) {
    const auto& u = v.orientation.u_direction;
    const auto& vv = v.orientation.v_direction;
    const auto& w = v.orientation.w_direction;
    // This must stay the same test as the one in voxet_body. If they drifted apart, a grid that
    // lists all its nodes could skip the room check.
    const bool aligned = u.u > 0 && u.v == 0 && u.w == 0 && vv.u == 0 && vv.v > 0 && vv.w == 0 && w.u == 0 && w.v == 0 &&
                         w.w > 0;
    if (aligned) return {};
    // The axes are each bounded already, but their product can still exceed 64 bits. Stopping here
    // also covers the plain multiplication of the dimensions in voxet_body.
    std::uint64_t nodes = 1;
    for (const auto e : shape.cells) {
        if (__builtin_mul_overflow(nodes, e + 1, &nodes)) return tev_helper::fail("The grid is too large for a VTK file");
    }
    // A cheap lower bound, taken before the slow counting pass. The shortest text node is "0 0 0"
    // and a line feed, 6 bytes; a binary one is 24. A grid of 10 x 10 x 10 cells has 1331 nodes
    // and so needs at least 7986 or 31944 bytes.
    if (auto room = writer_helper::check_output_room(directory, v.metadata.name, nodes, text ? 6 : 24); !room) {
        return room;
    }
    // The sink gets the encoding of the real write, and the file head is included, because both
    // change the count. This pass formats all nodes and columns, so a grid that is not aligned
    // costs about two writes of work.
    Sink count(!text);
    count.put(file_head(!text));
    voxet_body(count, v, shape);
    return writer_helper::check_output_room_bytes(directory, v.metadata.name, nodes, count.counted());
}

void voxet_body(Sink& s, const tev_geometry::BufferedVoxet& v, const VoxetShape& shape) {
    const auto& o = v.metadata.origin;
    const auto& lo = v.bounds.lower;
    const auto& u = v.orientation.u_direction;
    const auto& vv = v.orientation.v_direction;
    const auto& w = v.orientation.w_direction;
    // Maps grid indices to a position: the origin plus i, j and k steps along the three axes. The
    // indices are those of the voxet's bounds, not counted from zero, so callers add the lower
    // bound first.
    auto node = [&](double i, double j, double k) {
        return Point{o.x + i * u.u + j * vv.u + k * w.u, o.y + i * u.v + j * vv.v + k * w.v,
                     o.z + i * u.w + j * vv.w + k * w.w};
    };
    // Axes along +x, +y, +z make an image; any other orientation keeps
    // its place through every node's position.
    const bool aligned = u.u > 0 && u.v == 0 && u.w == 0 && vv.u == 0 && vv.v > 0 && vv.w == 0 && w.u == 0 && w.v == 0 &&
                         w.w > 0;
    // Dimensions count nodes: 4 samples along an axis give 5, so that each sample is a cell with
    // nodes on both sides.
    const std::array<std::uint64_t, 3> dims{shape.cells[0] + 1, shape.cells[1] + 1, shape.cells[2] + 1};
    s.put(aligned ? "DATASET STRUCTURED_POINTS\n" : "DATASET STRUCTURED_GRID\n");
    s.print("DIMENSIONS {} {} {}\n", dims[0], dims[1], dims[2]);
    if (aligned) {
        // The image starts at the node of the lower bound. With the origin at x = 100, a u step of
        // 10 and a lower bound of 2, ORIGIN gets x = 120.
        const Point first = node(static_cast<double>(lo.x), static_cast<double>(lo.y), static_cast<double>(lo.z));
        s.put("ORIGIN ");
        s.number(first.x);
        s.put(" ");
        s.number(first.y);
        s.put(" ");
        s.number(first.z);
        s.put("\nSPACING ");
        s.number(u.u);
        s.put(" ");
        s.number(vv.v);
        s.put(" ");
        s.number(w.w);
        s.put("\n");
    } else {
        s.put("POINTS ");
        s.integer(dims[0] * dims[1] * dims[2]);
        s.put(" double\n");
        // The x index runs fastest and z slowest, the order in which VTK numbers the nodes of a
        // structured grid. The cell columns that follow rely on the same order.
        for (std::uint64_t k = 0; k < dims[2]; ++k) {
            for (std::uint64_t j = 0; j < dims[1]; ++j) {
                for (std::uint64_t i = 0; i < dims[0]; ++i) {
                    s.point(node(static_cast<double>(lo.x + static_cast<std::int64_t>(i)),
                                 static_cast<double>(lo.y + static_cast<std::int64_t>(j)),
                                 static_cast<double>(lo.z + static_cast<std::int64_t>(k))));
                }
            }
        }
        s.end_block();
    }
    s.print("CELL_DATA {}\n", shape.cell_count);
    for (const auto& p : v.metadata.properties) write_property(s, p, nullptr);
    // A grid has no colour indices, but its arrays hold the missing-value
    // marker: the table alone tells our reader whose file it is (other
    // readers pass over a table no array names).
    if (!v.metadata.properties.empty()) write_colour_table(s, colour_of(v.metadata));
}

// A structured grid as hexahedra: one a live cell, split nodes as extra
// points.
struct Hexahedra {
    std::vector<std::uint8_t> dead;
    std::uint64_t alive = 0;
    std::uint64_t nodes = 0;
    std::array<std::uint64_t, 3> n{};
    std::vector<Point> extra;
    std::vector<std::uint32_t> corners; // 8 per live cell
};
// Checks the grid, then lists eight point indices for each live cell in cell order, u fastest.
// Cells are skipped by the dead mask, so the k-th group of eight belongs to the k-th live cell;
// write_property and write_cell_flags skip by the same mask and stay in step with it.
Result<Hexahedra> plan_hexahedra(const tev_geometry::BufferedSGrid& g, bool text) {
    Hexahedra h;
    auto ext = g.bounds.extents();
    auto count = g.node_count();
    if (!ext || !count || *count != g.points.get().size()) {
        return tev_helper::fail("The structured grid's nodes do not match its bounds");
    }
    h.n = *ext;
    h.nodes = *count;
    if (auto r = check_points_finite(g.points.get(), g.metadata.name, text); !r) return std::unexpected(std::move(r).error());
    auto dead = tev_geometry::buffered_geometry::s_grid::dead_cells(g);
    if (!dead) return std::unexpected(std::move(dead).error());
    h.dead = std::move(*dead);
    for (const auto d : h.dead) h.alive += d == 0 ? 1 : 0;
    // An axis without nodes has no cells; without the test the unsigned subtraction would wrap
    // round to a huge count. An axis with one node gives 0 cells as well, and the whole grid then
    // has none.
    const std::uint64_t cu = h.n[0] > 0 ? h.n[0] - 1 : 0;
    const std::uint64_t cv = h.n[1] > 0 ? h.n[1] - 1 : 0;
    const std::uint64_t cw = h.n[2] > 0 ? h.n[2] - 1 : 0;
    const std::uint64_t cells = cu * cv * cw;
    // The mask is indexed by a running cell number here and in write_cell_flags, with no bounds
    // test, so its size must be exact.
    if (h.dead.size() != cells) return tev_helper::fail("The structured grid's cell mask does not match its bounds");
    for (const auto& p : g.metadata.properties) {
        // The grid's own alignment decides for all columns at once; the alignment of the single
        // column is not asked. hexahedra_body makes the same choice.
        const bool point = g.prop_alignment == tev_geometry::GridPropertyAlignment::Point;
        if (auto r = check_property(p, point ? h.nodes : cells, text); !r) return std::unexpected(std::move(r).error());
    }
    // Corner order of a hexahedron as offsets from the base node.
    static constexpr std::array<std::array<int, 3>, 8> kCorners{
        {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}};
    struct Key {
        std::uint64_t x, y, z;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const { return k.x * 0x9E3779B97F4A7C15ULL ^ (k.y + (k.z << 7)) * 31; }
    };
    // Maps the coordinates of a split destination to its place in h.extra. Corners with
    // bit-identical destinations share one extra point, whichever node or cell they come from, so
    // neighbouring cells stay connected there.
    std::unordered_map<Key, std::uint32_t, KeyHash> extra_index;
    h.corners.reserve(8 * h.alive);
    std::uint64_t cell = 0;
    for (std::uint64_t w = 0; w < cw; ++w) {
        for (std::uint64_t v = 0; v < cv; ++v) {
            for (std::uint64_t u = 0; u < cu; ++u, ++cell) {
                if (h.dead[cell] != 0) continue;
                for (const auto& d : kCorners) {
                    // Nodes are numbered with u fastest. In a grid of 3 x 4 x 5 nodes, the corner
                    // {1, 1, 0} of the cell at u = 1, v = 2, w = 0 is node 2 + 3 * (3 + 4 * 0) =
                    // 11.
                    const std::uint64_t node = (u + d[0]) + h.n[0] * ((v + d[1]) + h.n[1] * (w + d[2]));
                    // Packs the corner offsets into three bits, u lowest: {1, 1, 0} gives 3 and
                    // {1, 0, 1} gives 5. A split applies to a node as seen from one corner, so the
                    // lookup needs both numbers.
                    const auto code = static_cast<std::uint8_t>(d[0] + 2 * d[1] + 4 * d[2]);
                    std::uint64_t index = node;
                    if (auto split = g.split_nodes.get(node, code)) {
                        const auto& p = split->destination;
                        const Key key{std::bit_cast<std::uint64_t>(p.x), std::bit_cast<std::uint64_t>(p.y),
                                      std::bit_cast<std::uint64_t>(p.z)};
                        // The size of h.extra before the push is the place the new point will
                        // take, so the push must follow at once for a fresh key. In a grid of 60
                        // nodes, the second extra point gets the index 61.
                        auto [it, fresh] = extra_index.emplace(key, static_cast<std::uint32_t>(h.extra.size()));
                        if (fresh) h.extra.push_back(p);
                        index = h.nodes + it->second;
                    }
                    // Has to come before the index is narrowed for h.corners, and covers regular
                    // nodes and extra points alike.
                    if (index > kMaxIndex) {
                        return tev_helper::failf("Point index {} is beyond 2147483647, the most a cell list holds", index);
                    }
                    h.corners.push_back(static_cast<std::uint32_t>(index));
                }
                // A cell whose w axis turns the frame (a w-down grid's)
                // would measure negative in VTK: its lower and upper faces
                // exchange places.
                const auto at = [&](std::size_t k) -> const Point& {
                    // Looks up corner k of the cell just appended, so it is valid only after all
                    // eight corners are in. An index below h.nodes is a grid node; the rest are
                    // extra points.
                    const std::uint32_t i = h.corners[h.corners.size() - 8 + k];
                    return i < h.nodes ? g.points.get()[i] : h.extra[i - h.nodes];
                };
                // Corners 1, 3 and 4 are the neighbours of corner 0 along u, v and w, so the sign
                // shows whether the three axes form a right-handed frame. A zero volume leaves the
                // order alone.
                if (oriented_volume(at(0), at(1), at(3), at(4)) < 0) {
                    const auto first = h.corners.end() - 8;
                    // Moves the last four corners to the front: 0 1 2 3 4 5 6 7 becomes 4 5 6 7 0
                    // 1 2 3. Both faces keep their own winding.
                    std::rotate(first, first + 4, h.corners.end());
                }
            }
        }
    }
    return h;
}

// The named bits of a node's flag word.
struct FlagBit {
    const char* name;
    std::uint32_t mask;
};
namespace nf = tev_geometry::node_flag;
// These bits are written for each live cell, taken from the word of its base node, while those of
// kNodeFlags are written for each point. A new entry is picked up by the writing loops and by
// name_arrays, but the array size has to be raised with it.
constexpr std::array<FlagBit, 4> kCellFlags{{{"DEAD_CELL", nf::DEAD_CELL},
                                             {"DEAD_CELL_U_BORDER", nf::DEAD_CELL_U_BORDER},
                                             {"DEAD_CELL_V_BORDER", nf::DEAD_CELL_V_BORDER},
                                             {"DEAD_CELL_W_BORDER", nf::DEAD_CELL_W_BORDER}}};
constexpr std::array<FlagBit, 22> kNodeFlags{{{"NEXT_U_MASK", nf::NEXT_U_MASK},
                                              {"NEXT_V_MASK", nf::NEXT_V_MASK},
                                              {"NEXT_W_MASK", nf::NEXT_W_MASK},
                                              {"PREVIOUS_U_MASK", nf::PREVIOUS_U_MASK},
                                              {"PREVIOUS_V_MASK", nf::PREVIOUS_V_MASK},
                                              {"PREVIOUS_W_MASK", nf::PREVIOUS_W_MASK},
                                              {"UNINITIALIZED_MASK", nf::UNINITIALIZED_MASK},
                                              {"CONSTRAINT_MASK", nf::CONSTRAINT_MASK},
                                              {"SPLIT_MASK", nf::SPLIT_MASK},
                                              {"FACE_U_CUT", nf::FACE_U_CUT},
                                              {"FACE_V_CUT", nf::FACE_V_CUT},
                                              {"FACE_W_CUT", nf::FACE_W_CUT},
                                              {"ON_U_BORDER", nf::ON_U_BORDER},
                                              {"ON_V_BORDER", nf::ON_V_BORDER},
                                              {"ON_W_BORDER", nf::ON_W_BORDER},
                                              {"U_CUT", nf::U_CUT},
                                              {"V_CUT", nf::V_CUT},
                                              {"W_CUT", nf::W_CUT},
                                              {"FULL_NEIGHBOR_MASK", nf::FULL_NEIGHBOR_MASK},
                                              {"FAULT_END_MASK", nf::FAULT_END_MASK},
                                              {"DEAD_NODE", nf::DEAD_NODE},
                                              {"DEAD_NODE_ON_BORDER", nf::DEAD_NODE_ON_BORDER}}};

void flag_value(Sink& s, std::int32_t v) {
    if (s.binary()) {
        s.big(v);
    } else {
        s.integer(v);
        s.put("\n");
    }
}

// One int array a cell bit: the bit of each live cell's base node, in cell
// order. The words are read again per array rather than held as 26
// columns.
void write_cell_flags(Sink& s, const tev_geometry::BufferedSGrid& g, const Hexahedra& h) {
    // Uses g.flags without a test, so the caller must have made sure that it holds a value. The
    // cell counts are derived exactly as in plan_hexahedra, which keeps the running number in line
    // with h.dead.
    const std::uint64_t cu = h.n[0] > 0 ? h.n[0] - 1 : 0;
    const std::uint64_t cv = h.n[1] > 0 ? h.n[1] - 1 : 0;
    const std::uint64_t cw = h.n[2] > 0 ? h.n[2] - 1 : 0;
    for (const auto& f : kCellFlags) {
        s.put("SCALARS ");
        s.put(f.name);
        s.put(" int\nLOOKUP_TABLE default\n");
        std::uint64_t cell = 0;
        for (std::uint64_t w = 0; w < cw; ++w) {
            for (std::uint64_t v = 0; v < cv; ++v) {
                for (std::uint64_t u = 0; u < cu; ++u, ++cell) {
                    // The running number still advances for a dead cell, because the loop header
                    // does it; only the output is skipped.
                    if (h.dead[cell] != 0) continue;
                    // The word is that of the cell's lowest corner node. A node without a word
                    // counts as having no bit set here, while write_node_flags writes the missing
                    // marker for it.
                    const std::uint32_t word = g.flags->word(u + h.n[0] * (v + h.n[1] * w)).value_or(0);
                    flag_value(s, (word & f.mask) != 0 ? 1 : 0);
                }
            }
        }
        s.end_block();
    }
}

// One int array a node bit: 1 or 0 a node, the missing marker for the
// extra points (they have no word) and for nodes without one.
void write_node_flags(Sink& s, const tev_geometry::BufferedSGrid& g, const Hexahedra& h) {
    for (const auto& f : kNodeFlags) {
        s.put("SCALARS ");
        s.put(f.name);
        s.put(" int\nLOOKUP_TABLE default\n");
        // Grid nodes come first and extra points after them, the order in which write_points lists
        // them.
        for (std::uint64_t i = 0; i < h.nodes; ++i) {
            const auto word = g.flags->word(i);
            flag_value(s, word ? ((*word & f.mask) != 0 ? 1 : 0) : static_cast<std::int32_t>(kMissingInt));
        }
        for (std::size_t k = 0; k < h.extra.size(); ++k) flag_value(s, static_cast<std::int32_t>(kMissingInt));
        s.end_block();
    }
}

// Writes what plan_hexahedra worked out from the same grid. All cell arrays must be out before the
// POINT_DATA line, since each array belongs to the section opened last.
void hexahedra_body(Sink& s, const tev_geometry::BufferedSGrid& g, const Hexahedra& h, bool write_flags) {
    write_points(s, g.points.get(), h.extra);
    // Each cell takes its count and eight indices, so two live cells give "CELLS 2 18".
    s.print("\nCELLS {} {}\n", h.alive, 9 * h.alive);
    for (std::uint64_t c = 0; c < h.alive; ++c) {
        if (s.binary()) {
            s.big(std::int32_t{8});
            for (std::size_t k = 0; k < 8; ++k) s.big(static_cast<std::int32_t>(h.corners[8 * c + k]));
        } else {
            s.put("8 ");
            for (std::size_t k = 0; k < 8; ++k) {
                s.integer(h.corners[8 * c + k]);
                s.put(" ");
            }
            s.put("\n");
        }
    }
    s.end_block();
    s.print("CELL_TYPES {}\n", h.alive);
    for (std::uint64_t c = 0; c < h.alive; ++c) s.binary() ? s.big(std::int32_t{12}) : s.put("12\n");
    s.end_block();
    const bool point = g.prop_alignment == tev_geometry::GridPropertyAlignment::Point;
    s.print("\nCELL_DATA {}\n", h.alive);
    if (!point) {
        // The columns hold a value for each cell, dead ones included. The mask drops the dead
        // rows, so that h.alive values remain, as the section line says.
        for (const auto& p : g.metadata.properties) write_property(s, p, &h.dead);
    }
    const bool flags = write_flags && g.flags.has_value();
    if (flags) write_cell_flags(s, g, h);
    // Asked for flags, a grid without them ends after its own arrays.
    if (!write_flags || flags) write_color(s, colour_of(g.metadata), h.alive);
    // Node values on the nodes, the missing marker on the extra points.
    const bool node_values = point && !g.metadata.properties.empty();
    // Opened only if an array follows. The count includes the extra points, for which the arrays
    // below append markers.
    if (node_values || flags) s.print("POINT_DATA {}\n", h.nodes + h.extra.size());
    if (node_values) {
        for (const auto& p : g.metadata.properties) write_property(s, p, nullptr, h.extra.size());
    }
    if (flags) write_node_flags(s, g, h);
}

// The geometry as it is written: collections merged, elevation grids
// triangulated, structured grids made solids unless written as hexahedra.
Result<BufferedGeometry> file_geometry(BufferedGeometry g, const VtkWriterSettings& settings) {
    // Each pass turns the geometry into another kind and looks again, since the result may itself
    // need converting. The default case ends the loop; the bound of 64 keeps a conversion that
    // never settles from running forever.
    for (int step = 0; step < 64; ++step) {
        Result<BufferedGeometry> next = tev_helper::fail("internal error: entered unreachable code");
        switch (g.kind()) {
        case GeometryKind::Profile:
        case GeometryKind::SubdividedGeometry: {
            // write_vtk hands groups, never collections, but a group of one
            // kind is what merge_parts makes of it.
            auto* c = g.kind() == GeometryKind::Profile ? g.get_if<GeometryKind::Profile>()
                                                        : g.get_if<GeometryKind::SubdividedGeometry>();
            next = tev_geometry::merge_parts(std::move(*c), {"legacy VTK", "vtk"});
            break;
        }
        case GeometryKind::ElevationGrid: {
            auto& grid = *g.get_if<GeometryKind::ElevationGrid>();
            // Copied before the grid is moved into the conversion. Only the name and attributes
            // are put back; the columns stay as the conversion left them, because they have to fit
            // the new mesh.
            auto meta = grid.metadata;
            next = tev_geometry::buffered_geometry::convert_to_tin(std::move(grid));
            if (next) {
                next->metadata().name = meta.name;
                next->metadata().attributes = meta.attributes;
            }
            break;
        }
        case GeometryKind::SGrid: {
            // Kept as it is, since plan_hexahedra works on the grid itself. Only with this setting
            // does a structured grid reach plan_file's own case for it.
            if (settings.write_sgrid_as_vtk_hexahdron) return g;
            auto& grid = *g.get_if<GeometryKind::SGrid>();
            auto meta = grid.metadata;
            next = tev_geometry::buffered_geometry::s_grid::convert_to_solid(std::move(grid), true, false);
            if (next) {
                next->metadata().name = meta.name;
                next->metadata().attributes = meta.attributes;
            }
            break;
        }
        default: return g;
        }
        if (!next) return std::unexpected(std::move(next).error());
        g = std::move(*next);
    }
    return tev_helper::fail("internal error: entered unreachable code: collections are handled earlier");
}

} // namespace vtk_writer

namespace vtk_writer {

// One file's geometry with everything its checks worked out.
struct Planned {
    // The geometry is owned here, after conversion. voxet is set for voxets and seismic cubes and
    // hexahedra for structured grids; write_planned dereferences them by kind without a test.
    BufferedGeometry g;
    std::optional<VoxetShape> voxet;
    std::optional<Hexahedra> hexahedra;
    // The columns' names as given, beside the array names `g` now holds.
    std::vector<std::string> given;
};

// The array names of the file's columns: blanks replaced, and a name that
// then meets another column's or one of the writer's own arrays (the
// colour table's `colors`, a structured grid's flag arrays) numbered, so
// that no array is written twice under one name (a reader would take one
// of them only). Point and cell arrays stand in sections of their own, so
// a point and a cell column of one name both keep it.
void name_arrays(Planned& plan, const VtkWriterSettings& settings) {
    auto& props = plan.g.metadata().properties;
    // Entry i belongs to column i, and write_planned pairs them by that index. The list must be
    // complete before the passes below take views into it, because a growing vector moves its
    // strings.
    for (const auto& p : props) plan.given.push_back(p.name());
    const auto kind = plan.g.kind();
    // The colour table stands among the point arrays of a point set and
    // among the cell arrays of a mesh or a structured grid.
    const bool coloured = kind != GeometryKind::Voxet && kind != GeometryKind::Segy3D;
    const bool flags = kind == GeometryKind::SGrid && settings.write_sgrid_flags;
    // One pass for point arrays and one for cell arrays. Each gathers its columns with their
    // indices, so that the new names can be put back in the right places.
    for (const bool cells : {false, true}) {
        std::vector<std::size_t> index;
        std::vector<std::string_view> names;
        for (std::size_t i = 0; i < props.size(); ++i) {
            if ((props[i].alignment == tev_geometry::MeshPropertyAlignment::Primitive) != cells) continue;
            index.push_back(i);
            names.push_back(plan.given[i]);
        }
        std::vector<std::string_view> own;
        // True in the point pass for a point set and in the cell pass for the other coloured
        // kinds, which matches where write_color is called.
        if (coloured && cells != (kind == GeometryKind::PointSet)) own.push_back("colors");
        if (flags) {
            for (const auto& f : cells ? std::span<const FlagBit>(kCellFlags) : std::span<const FlagBit>(kNodeFlags)) {
                own.push_back(f.name);
            }
        }
        auto written = writer_helper::column_names(names, own, false, token_name);
        // Overwrites the column's name, which write_property then uses. The views in names stay
        // valid, since they point into plan.given and not at the columns.
        for (std::size_t k = 0; k < index.size(); ++k) props[index[k]].raw.name = std::move(written[k]);
    }
}

// Takes one geometry through conversion, checks and naming. It returns an error before an output
// file is opened for the geometry, which lets write_vtk give up on a collection while nothing has
// been written.
Result<Planned> plan_file(BufferedGeometry geometry, bool text, const VtkWriterSettings& settings,
                          const std::filesystem::path& directory) {
    auto g = file_geometry(std::move(geometry), settings);
    if (!g) return std::unexpected(std::move(g).error());
    Planned plan{std::move(*g), std::nullopt, std::nullopt};
    Result<void> checked;
    switch (plan.g.kind()) {
    case GeometryKind::PointSet: checked = check_point_set(*plan.g.get_if<GeometryKind::PointSet>(), text); break;
    case GeometryKind::Tin: checked = check_mesh(*plan.g.get_if<GeometryKind::Tin>(), text); break;
    case GeometryKind::MultiLine: checked = check_mesh(*plan.g.get_if<GeometryKind::MultiLine>(), text); break;
    case GeometryKind::Segy2D: checked = check_mesh(*plan.g.get_if<GeometryKind::Segy2D>(), text); break;
    case GeometryKind::Tetrahedral: checked = check_mesh(*plan.g.get_if<GeometryKind::Tetrahedral>(), text); break;
    case GeometryKind::Voxet:
    case GeometryKind::Segy3D: {
        const auto* v = plan.g.kind() == GeometryKind::Voxet ? plan.g.get_if<GeometryKind::Voxet>()
                                                             : plan.g.get_if<GeometryKind::Segy3D>();
        auto shape = check_voxet(*v, text);
        if (!shape) return std::unexpected(std::move(shape).error());
        // Needs the shape from check_voxet, whose finite-number test on the axes has also passed
        // by now.
        if (auto room = check_voxet_room(*v, *shape, text, directory); !room) {
            return std::unexpected(std::move(room).error());
        }
        plan.voxet = *shape;
        break;
    }
    case GeometryKind::SGrid: {
        auto hex = plan_hexahedra(*plan.g.get_if<GeometryKind::SGrid>(), text);
        if (!hex) return std::unexpected(std::move(hex).error());
        plan.hexahedra = std::move(*hex);
        break;
    }
    default: return tev_helper::fail("internal error: entered unreachable code: collections are handled earlier");
    }
    // Starts out as success and is set only by the point set and mesh checks; the grid cases
    // return their own errors above.
    if (!checked) return std::unexpected(std::move(checked).error());
    // Comes after the checks, so that their messages name the columns as the user gave them.
    name_arrays(plan, settings);
    return plan;
}

Result<void> write_planned(FileWriter& files, const Planned& plan, VtkEncoding encoding,
                           const VtkWriterSettings& settings) {
    const BufferedGeometry* g = &plan.g;
    const auto& voxet = plan.voxet;
    const auto& hexahedra = plan.hexahedra;
    const std::string& name = g->metadata().name;
    auto file = files.file_for_single_extension(name, "vtk");
    if (!file) return std::unexpected(std::move(file).error());
    // Covers every return between here and disarm(), including a failed close, so the half-written
    // file does not stay behind.
    writer_helper::TempOutputGuard guard(files.output_directory() / file->file_name, "VTK");
    TEV_TRACE(kTarget, fmt::format("Converting {} to .vtk", file->file_name));
    const bool binary = encoding == VtkEncoding::Binary;
    Sink s(*file->stream, binary);
    s.put(file_head(binary));
    switch (g->kind()) {
    case GeometryKind::PointSet:
        s.put("DATASET POLYDATA\n");
        point_set_body(s, *g->get_if<GeometryKind::PointSet>());
        break;
    case GeometryKind::Tin:
        s.put("DATASET UNSTRUCTURED_GRID\n");
        // The last argument is VTK's cell type number and must fit the element: 5 for triangles, 3
        // for lines and 10 for tetrahedra.
        mesh_body(s, *g->get_if<GeometryKind::Tin>(), 5);
        break;
    case GeometryKind::MultiLine:
    case GeometryKind::Segy2D:
        s.put("DATASET UNSTRUCTURED_GRID\n");
        mesh_body(s, g->kind() == GeometryKind::MultiLine ? *g->get_if<GeometryKind::MultiLine>()
                                                          : *g->get_if<GeometryKind::Segy2D>(),
                  3);
        break;
    case GeometryKind::Tetrahedral:
        s.put("DATASET UNSTRUCTURED_GRID\n");
        mesh_body(s, *g->get_if<GeometryKind::Tetrahedral>(), 10);
        break;
    case GeometryKind::Voxet: voxet_body(s, *g->get_if<GeometryKind::Voxet>(), *voxet); break;
    case GeometryKind::Segy3D: voxet_body(s, *g->get_if<GeometryKind::Segy3D>(), *voxet); break;
    case GeometryKind::SGrid:
        s.put("DATASET UNSTRUCTURED_GRID\n");
        hexahedra_body(s, *g->get_if<GeometryKind::SGrid>(), *hexahedra, settings.write_sgrid_flags);
        break;
    default: break;
    }
    // The one place where write errors surface. The bodies run to their end even after a failure,
    // with the sink ignoring their output, so this test must come before the entry is closed as
    // complete.
    if (s.error()) return std::unexpected(std::move(*s.error()).context(fmt::format("while writing {}", file->file_name)));
    // The stream is let go before the entry is closed, and the guard is disarmed only after both,
    // so a failing close still counts as a failed write.
    file->stream.reset();
    if (auto closed = files.close_entry(name, "vtk"); !closed) return std::unexpected(std::move(closed).error());
    guard.disarm();
    // A point set's file holds its point columns only.
    const auto& props = g->metadata().properties;
    // Columns are reported only once the file is complete. A name equal to the given one is
    // reported as kept; any other as renamed, with the reason.
    for (std::size_t i = 0; i < props.size(); ++i) {
        const auto& p = props[i];
        if (g->kind() == GeometryKind::PointSet && p.alignment != tev_geometry::MeshPropertyAlignment::Vertex) continue;
        if (p.name() == plan.given[i]) {
            report_column(files, p.name());
        } else {
            report_renamed(files, plan.given[i], p.name(),
                           "a legacy VTK array name is one token without blanks of at most 255 bytes, and names "
                           "that would meet another array's are numbered");
        }
    }
    return {};
}

} // namespace vtk_writer

// Takes the file set by value and hands it back only on success. Groups are planned first and
// written second, so all plans are in memory at the same time.
Result<FileWriter> write_vtk(FileWriter files, BufferedGeometry geometry, VtkEncoding encoding,
                             VtkWriterSettings settings) {
    using namespace vtk_writer;
    auto span = TEV_INFO_SPAN(kTarget, "write_file");
    auto entered = span.enter();
    const bool text = encoding == VtkEncoding::Ascii;
    // A collection is written whole: one file per group (each kind merged,
    // each grid alone), every group checked before the first file.
    std::vector<BufferedGeometry> groups;
    if (geometry.kind() == GeometryKind::Profile || geometry.kind() == GeometryKind::SubdividedGeometry) {
        auto* c = geometry.kind() == GeometryKind::Profile ? geometry.get_if<GeometryKind::Profile>()
                                                           : geometry.get_if<GeometryKind::SubdividedGeometry>();
        // Copied now because the collection is moved into group_parts on the next line.
        std::string name = c->metadata.name;
        auto grouped = tev_geometry::group_parts(std::move(*c), {"legacy VTK", "vtk", files.column_ledger()});
        if (!grouped) return std::unexpected(std::move(grouped).error());
        groups = std::move(*grouped);
        // One file is named after the collection, whatever its parts' order
        // (files of several groups after their own first parts).
        if (groups.size() == 1) groups.front().metadata().name = std::move(name);
    } else {
        groups.push_back(std::move(geometry));
    }
    std::vector<Planned> plans;
    plans.reserve(groups.size());
    for (auto& group : groups) {
        auto plan = plan_file(std::move(group), text, settings, files.output_directory());
        if (!plan) return std::unexpected(std::move(plan).error());
        plans.push_back(std::move(*plan));
    }
    groups.clear();
    // A later group's failure takes the earlier groups' files with it.
    const std::size_t before = files.written_files().size();
    for (const auto& plan : plans) {
        if (auto r = write_planned(files, plan, encoding, settings); !r) {
            const auto& written = files.written_files();
            for (std::size_t k = before; k < written.size(); ++k) {
                std::error_code ec;
                // The error code is dropped on purpose: a file that cannot be removed must not
                // hide the write error that is returned.
                std::filesystem::remove(files.output_directory() / written[k], ec);
            }
            return std::unexpected(std::move(r).error());
        }
    }
    return files;
}

namespace {

// One entry type per encoding, so that the two writers keep their own
// identities.
template <VtkEncoding E>
struct BoxedVtk : BoxedWriter<BufferedGeometry>::Interface {
    explicit BoxedVtk(VtkWriterSettings s) : settings(s) {}
    VtkWriterSettings settings;
    // Inside the template, BoxedVtk names the current instantiation, so the ASCII and binary
    // entries report different types.
    [[nodiscard]] std::type_index type_id() const override { return typeid(BoxedVtk); }
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
        // There is no co_await in the body: once resumed, the coroutine plans and writes
        // everything in one go and occupies its thread until the end.
        co_return write_vtk(std::move(files), std::move(geometry), E, settings);
    }
};

} // namespace

BoxedWriter<BufferedGeometry> boxed_vtk_ascii_writer(VtkWriterSettings settings) {
    // The shared entry is const and each write passes on a copy of its settings, so one write
    // cannot change those of the next.
    return BoxedWriter<BufferedGeometry>(std::make_shared<const BoxedVtk<VtkEncoding::Ascii>>(settings));
}
BoxedWriter<BufferedGeometry> boxed_vtk_bin_writer(VtkWriterSettings settings) {
    return BoxedWriter<BufferedGeometry>(std::make_shared<const BoxedVtk<VtkEncoding::Binary>>(settings));
}

} // namespace tev_writers::paraview
