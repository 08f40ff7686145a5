/*
 * Turns a grid description and a stream of cell values into the Isatis text file. `write_entry`
 * merges collections, `write_file` checks column lengths and output room, and `write_grid` writes
 * the header and then pulls batches from a `RowSource` until one comes back empty. The in-memory
 * and the download path meet in the `write_file` that takes a description and rows. Shape, size
 * and orientation are judged before the file is opened, column types while the header is written.
 * Header, name line and records share one column order: the elevation first, then the properties
 * as stored.
 */
#include "tev_writers/isatis.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

#include <fmt/format.h>

#include "tev_geometry/collection.hpp"
#include "tev_helper/floats.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_helper/wide_count.hpp"
#include "tev_helper/number_text.hpp"
#include "tev_writers/writer_error.hpp"
#include "tev_writers/writer_helper/mesh_operations.hpp"
#include "tev_writers/writer_helper/output_file.hpp"

namespace tev_writers::isatis {

namespace {

// For plain functions and lambdas only: it expands to `return`, which a coroutine may not use, so
// the coroutines below test and `co_return` by hand. The do-while makes it one statement that can
// follow an unbraced `if`.
#define TRY(expr)                                                                           \
    do {                                                                                    \
        if (auto tried_ = (expr); !tried_) return std::unexpected(std::move(tried_.error())); \
    } while (false)

constexpr double kRadToDeg = 57.29577951308232;

// An owned copy for the header's print calls, which pass several numbers at once. Record values
// skip the extra string and are formatted straight into the stream's room by `write_value`.
std::string number_text(double v) {
    char buf[kNumberRoom];
    return std::string(buf, format_number(buf, v));
}

double axis_length(const tev_geometry::Vec3& v) { return std::sqrt(v.u * v.u + v.v * v.v + v.w * v.w); }

// Takes the noise of the trigonometry out of the header: 90.00000000000001 becomes 90.
double round9(double angle) { return std::round(angle * 1e9) / 1e9; }

// Double quotes would end the header's quoted text and a line end would
// break the header line: both are replaced.
std::string field_name(std::string_view name) {
    // Replaces byte for byte, so the length stays. Two different names can become equal this way,
    // one with a double and one with a single quote for instance, which `field_names` settles by
    // numbering.
    std::string out(name);
    for (auto& c : out) {
        if (c == '"') c = '\'';
        else if (c == '\r' || c == '\n') c = ' ';
    }
    return out;
}

// The names the file gives the grid's columns, in their order: each as a
// field name holds it, an empty one "column_{k}", and one that then meets
// another's (the elevation field's too) numbered.
std::vector<std::string> field_names(const GridDescription& grid) {
    // `write_grid` asks for this list for the header, `write_file` again for its report of renamed
    // columns. Both pass the same description, and index k here is column k of the grid.
    std::vector<std::string_view> names;
    names.reserve(grid.columns.size());
    for (const auto& column : grid.columns) names.push_back(column.first);
    std::vector<std::string_view> own;
    // Reserves the elevation field's name, so that a property also called "elevation_data" is the
    // one that gets a number.
    if (grid.elevation) own.push_back("elevation_data");
    return writer_helper::column_names(names, own, false, field_name);
}

// Looks at the text alone. The cases that depend on where a value stands in its record are added
// by `write_value`.
bool needs_quotes(std::string_view text) {
    return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

// Each pass writes up to and including the next double quote and then one more, so no escaped copy
// is built: a"b goes out as "a""b". The result is at most twice the text plus 2 bytes, the figure
// the room checks charge.
Result<void> write_quoted(OutputStream& out, std::string_view text) {
    TRY(out.put('"'));
    for (;;) {
        const auto q = text.find('"');
        if (q == std::string_view::npos) break;
        TRY(out.write(text.substr(0, q + 1)));
        TRY(out.put('"'));
        text.remove_prefix(q + 1);
    }
    TRY(out.write(text));
    return out.put('"');
}

// Both views point at string literals, so they need no owner. Without a `format` the field
// description leaves out its f_type line.
struct ColumnWords {
    std::string_view type;
    std::optional<std::string_view> format;
};

// These words and the spelling in `write_value` must be changed together: Bool is announced as
// alpha and its cells are written 1 or 0. The errors name no column, so `write_grid` puts its own
// refusal in their place.
Result<ColumnWords> words_of(tev_geometry::PropertyType t) {
    using T = tev_geometry::PropertyType;
    switch (t) {
    case T::Integer: return ColumnWords{"numeric", "Integer"};
    case T::Float64:
    case T::Float32: return ColumnWords{"numeric", "Exponent"};
    case T::Bool:
    case T::String: return ColumnWords{"alpha", std::nullopt};
    case T::Timestamp: return tev_helper::fail("Timestamp data is not supported in the ISATIS Writer.");
    default: return tev_helper::fail("Vectorised data is not supported in the ISATIS Writer.");
    }
}

// Missing values, texts and flags are written directly, so only numbers reach the visit at the
// end. An empty text becomes "" when it is the only column; in a wider record it leaves nothing
// between its separators.
Result<void> write_value(OutputStream& out, const CellValue& v, bool first_of_record, bool only_column) {
    if (std::holds_alternative<std::monostate>(v)) return out.write("NODATA");
    if (const auto* text = std::get_if<std::string_view>(&v)) {
        // Besides RFC 4180's cases: a record that would begin with "#" is a
        // comment to the reader, and an empty record is skipped.
        if (needs_quotes(*text) || (first_of_record && !text->empty() && text->front() == '#') ||
            (only_column && text->empty())) {
            return write_quoted(out, *text);
        }
        return out.write(*text);
    }
    if (const auto* b = std::get_if<bool>(&v)) return out.put(*b ? '1' : '0');
    // Numbers are formatted in place: room for the longest one is asked for, then only the bytes
    // used are committed, 3 of the 400 for 2.5.
    auto room = out.prepare(kNumberRoom);
    if (!room) return std::unexpected(std::move(room.error()));
    char* end = std::visit(
        [&](const auto& x) -> char* {
            using X = std::decay_t<decltype(x)>;
            // The error code of `to_chars` needs no test, since a 64-bit integer takes at most 20
            // characters.
            if constexpr (std::is_same_v<X, std::int64_t>) return std::to_chars(*room, *room + kNumberRoom, x).ptr;
            else if constexpr (std::is_same_v<X, double> || std::is_same_v<X, float>) return format_number(*room, x);
            else return *room;
        },
        v);
    out.commit(static_cast<std::size_t>(end - *room));
    return {};
}

// Rows of an in-memory grid, read column by column through the columns'
// own element types.
class MemoryRows final : public RowSource {
public:
    MemoryRows(const tev_geometry::BufferedVoxet& grid, std::uint64_t cells)
        : grid_(grid), cells_(cells) {}

    // Has nothing to wait for and takes the coroutine form only to fit the interface. Each column
    // must hold `cells_` values; `write_file` tests that before it builds this source.
    asio::awaitable<Result<std::size_t>> next_rows(std::vector<CellValue>& values, std::size_t max_rows) override {
        values.clear();
        std::size_t rows = 0;
        const auto& columns = grid_.metadata.properties;
        for (; rows < max_rows && next_ < cells_; ++rows, ++next_) {
            const std::size_t i = static_cast<std::size_t>(next_);
            if (grid_.elevation) {
                const auto e = grid_.elevation->get(i);
                values.push_back(e ? CellValue(*e) : CellValue());
            }
            for (const auto& column : columns) {
                values.push_back(std::visit(
                    [&](const auto& c) -> CellValue {
                        using V = typename std::decay_t<decltype(c.get())>::value_type;
                        const auto row = c.get().get(i);
                        if constexpr (std::is_same_v<V, std::string>) {
                            return row ? CellValue(*row) : CellValue();
                        } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, double> ||
                                             std::is_same_v<V, float> || std::is_same_v<V, bool>) {
                            return row ? CellValue(*row) : CellValue();
                        } else {
                            // In `write_grid` the header refuses such columns before the first
                            // row; this branch lets the visit compile for their types.
                            return CellValue();
                        }
                    },
                    column.raw.data));
            }
        }
        co_return rows;
    }

private:
    // Borrowed, not owned: the geometry must stay in place until the last batch has been written.
    const tev_geometry::BufferedVoxet& grid_;
    std::uint64_t cells_;
    std::uint64_t next_ = 0;
};

// Voxet and elevation grid share one in-memory form, so the code after this needs no split by
// kind. The pointer belongs to `g` and is null for any other kind.
const tev_geometry::BufferedVoxet* grid_of(const BufferedGeometry& g) {
    if (g.kind() == tev_geometry::GeometryKind::Voxet) return g.get_if<tev_geometry::GeometryKind::Voxet>();
    if (g.kind() == tev_geometry::GeometryKind::ElevationGrid) {
        return g.get_if<tev_geometry::GeometryKind::ElevationGrid>();
    }
    return nullptr;
}

Result<void> wrong_kind(tev_geometry::GeometryKind kind) {
    return writer_fail(
        writer_error::UnsupportedGeometryType{fmt::format("non-voxet type {}", tev_geometry::kind_name(kind)), "ISATIS"});
}

} // namespace

// Callers size their buffers by this writer's constant, while the helper's formatter fills them.
// Should the helper ever need more, the build stops instead of a buffer being overrun.
static_assert(kNumberRoom >= tev_helper::kNumberRoom, "a number text must fit the room the writer keeps");

char* format_number(char* out, double value) { return tev_helper::format_number(out, value); }
char* format_number(char* out, float value) { return tev_helper::format_number(out, value); }

// Pure arithmetic on the description, so the checks, `bounded_rows` and `write_grid` each call it
// and agree on the counts and on `reversed_u`. Cell sizes are the lengths of the step vectors,
// counts the spans of the bounds, and the angles come from the axes at unit length.
HeaderValues header_values(const GridDescription& grid) {
    HeaderValues h;
    const auto& o = grid.orientation;
    const auto& lo = grid.bounds.lower;
    h.dx = axis_length(o.u_direction);
    h.dy = axis_length(o.v_direction);
    h.dz = axis_length(o.w_direction);
    // Subtracts in unsigned arithmetic, because the signed difference of two far bounds could
    // overflow: 7 and -3 give 10. The upper bound is exclusive, so equal bounds mean no cells.
    const auto extent = [](std::int64_t a, std::int64_t b) {
        return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                     : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    };
    h.nx = extent(grid.bounds.upper.x, lo.x);
    h.ny = extent(grid.bounds.upper.y, lo.y);
    h.nz = extent(grid.bounds.upper.z, lo.z);
    // Isatis turns its axes by three angles, which never mirror: a grid
    // whose axes are left-handed (a depth axis pointing down under x east
    // and y north) is written with its first axis reversed, each record
    // line from its last sample to its first, so that every sample keeps
    // its place.
    const auto& a = o.u_direction;
    const auto& b = o.v_direction;
    const auto& c = o.w_direction;
    // The determinant of the three axes, of which only the sign matters. Steps (1,0,0), (0,1,0)
    // and (0,0,-1) give 1 * (1 * -1 - 0) = -1, so that grid is written reversed. A grid without
    // samples along x is left alone, as it has no last sample to start from.
    const double handedness = a.u * (b.v * c.w - b.w * c.v) - b.u * (a.v * c.w - a.w * c.v) +
                              c.u * (a.v * b.w - a.w * b.v);
    h.reversed_u = handedness < 0.0 && h.nx > 0;
    // x0, y0, z0 name the centre of the first cell written.
    tev_geometry::IndexPoint first = lo;
    // The index of the last sample along x: a lower bound of 5 with nx = 4 gives 8. The sum is
    // unsigned, and the cast brings a negative bound back: -3 with nx = 4 gives 0.
    if (h.reversed_u) first.x = static_cast<std::int64_t>(static_cast<std::uint64_t>(lo.x) + h.nx - 1);
    const tev_geometry::Point centre = tev_geometry::sample_position(grid.origin, o, first);
    h.x0 = centre.x;
    h.y0 = centre.y;
    h.z0 = centre.z;

    // Flipping the first axis makes the three right-handed again, which is what a pure rotation
    // can describe. The angles must come from this flipped axis, not from the grid's own, or they
    // would contradict the order of the records.
    const double su = h.reversed_u ? -1.0 : 1.0;
    const tev_geometry::Vec3 u{su * o.u_direction.u / h.dx, su * o.u_direction.v / h.dx, su * o.u_direction.w / h.dx};
    const tev_geometry::Vec3 v{o.v_direction.u / h.dy, o.v_direction.v / h.dy, o.v_direction.w / h.dy};
    const tev_geometry::Vec3 w{o.w_direction.u / h.dz, o.w_direction.v / h.dz, o.w_direction.w / h.dz};
    // The first axis gives theta and phi: (0,1,0) yields theta = atan2(1, 0) = 90, and phi is
    // positive when the axis has a negative third component. What turn remains about that axis is
    // psi, read from the third components of the other two.
    h.theta = std::atan2(u.v, u.u) * kRadToDeg;
    h.phi = std::asin(-u.w) * kRadToDeg;
    h.psi = std::atan2(v.w, w.w) * kRadToDeg;
    // With the first axis vertical, both arguments of theta's atan2 are close to 0 and the result
    // would be rounding noise. The turns theta and psi then act about the same line, so psi is set
    // to 0 and theta is read from the third axis.
    if (tev_helper::floats::approx_eq(h.phi, 90.0)) {
        h.theta = std::acos(w.u) * kRadToDeg;
        h.psi = 0.0;
    } else if (tev_helper::floats::approx_eq(h.phi, -90.0)) {
        h.theta = std::acos(-w.u) * kRadToDeg;
        h.psi = 0.0;
    }
    h.theta = round9(h.theta);
    h.phi = round9(h.phi);
    h.psi = round9(h.psi);
    return h;
}

// The `ffff` entry must match the word `write_value` writes for a missing value. A column without
// a format word gets one line fewer. Cleaning the name again does no harm: a name from
// `field_names` comes out unchanged.
Result<void> write_field_description(OutputStream& out, std::size_t index, std::string_view type,
                                     std::optional<std::string_view> format, std::string_view name) {
    TRY(out.print("# field={}, type={}, name=\"{}\", bitlength=32;\n", index, type, field_name(name)));
    TRY(out.write("#           ffff=\"NODATA\", unit=\"\";\n"));
    if (format) TRY(out.print("#           f_type={}, f_length=19, f_digits=0;\n", *format));
    TRY(out.write("#           description=\"\"\n"));
    return out.write("#\n");
}

// Copies names, bounds and column types, so the description stays usable independently of the
// geometry it was made from.
Result<GridDescription> describe(const BufferedGeometry& geometry) {
    const auto* grid = grid_of(geometry);
    if (grid == nullptr) {
        auto e = wrong_kind(geometry.kind());
        return std::unexpected(std::move(e.error()));
    }
    GridDescription d;
    d.name = grid->metadata.name;
    d.origin = grid->metadata.origin;
    d.bounds = grid->bounds;
    d.orientation = grid->orientation;
    d.elevation = grid->elevation.has_value();
    for (const auto& p : grid->metadata.properties) d.columns.emplace_back(p.raw.name, p.raw.type());
    return d;
}

// The kind must have been checked before: another one counts as a broken invariant here, not as an
// error result.
std::unique_ptr<RowSource> memory_rows(const BufferedGeometry& geometry) {
    const auto* grid = grid_of(geometry);
    tev_helper::invariant(grid != nullptr, "memory rows of a regular grid");
    // A cell count beyond 64 bits would give a source without rows. `write_file` refuses such a
    // grid before it comes here.
    return std::make_unique<MemoryRows>(*grid, grid->bounds.count().value_or(0));
}

// Relies on its caller for the shear, room and memory checks and makes none of them itself. An
// error can leave a partly written file behind, since the header goes out before the first row is
// asked for.
asio::awaitable<Result<void>> write_grid(OutputStream& out, const GridDescription& grid, RowSource& rows) {
    // An elevation grid is written as a surface: its z keys drop out of the header, and the
    // heights become the first column.
    const bool three_d = !grid.elevation;
    const auto h = header_values(grid);
    // A plain lambda called on the spot, so that TRY may be used although the function around it
    // is a coroutine.
    auto header = [&]() -> Result<void> {
        TRY(out.write(three_d ? "# structure=grid, x_unit=\"m\", y_unit=\"m\", z_unit=\"m\";\n"
                              : "# structure=grid, x_unit=\"m\", y_unit=\"m\";\n"));
        TRY(out.write(three_d ? "#                  sorting=+X +Y +Z ;\n" : "#                  sorting=+X +Y ;\n"));
        if (three_d) {
            TRY(out.print("#                  x0={} , y0={} , z0={} ;\n", number_text(h.x0), number_text(h.y0),
                          number_text(h.z0)));
            TRY(out.print("#                  dx={} , dy={} , dz={} ;\n", number_text(h.dx), number_text(h.dy),
                          number_text(h.dz)));
            TRY(out.print("#                  nx={} , ny={} , nz={} ;\n", h.nx, h.ny, h.nz));
        } else {
            TRY(out.print("#                  x0={} , y0={} ;\n", number_text(h.x0), number_text(h.y0)));
            TRY(out.print("#                  dx={} , dy={} ;\n", number_text(h.dx), number_text(h.dy)));
            TRY(out.print("#                  nx={} , ny={} ;\n", h.nx, h.ny));
        }
        TRY(out.print("#                  theta={} , phi={} , psi={}\n", number_text(h.theta), number_text(h.phi),
                      number_text(h.psi)));
        TRY(out.write("#\n# csv_file=Y, csv_separator=\",\", csv_decimal_symbol=\".\"\n# nskip=1\n"));
        // Fields count from 1, the elevation included: the first property is field 2 of an
        // elevation grid and field 1 of a voxet.
        std::size_t index = 1;
        if (grid.elevation) TRY(write_field_description(out, index++, "numeric", "Exponent", "elevation_data"));
        const auto names = field_names(grid);
        for (std::size_t k = 0; k < grid.columns.size(); ++k) {
            const auto& [name, type] = grid.columns[k];
            auto words = words_of(type);
            // The refusal names the column as the grid does, not by its cleaned field name.
            // Earlier header lines have gone to the stream by then.
            if (!words) return std::unexpected(column_type_refused("Isatis writer", name, type));
            TRY(write_field_description(out, index++, words->type, words->format, names[k]));
        }
        bool first = true;
        // A field name may still hold a comma, which would split the name line, so it is quoted
        // like a value. Its double quotes are gone after the cleaning.
        auto name_cell = [&](std::string_view name) -> Result<void> {
            if (!first) TRY(out.put(','));
            first = false;
            const auto clean = field_name(name);
            return needs_quotes(clean) ? write_quoted(out, clean) : out.write(clean);
        };
        if (grid.elevation) TRY(name_cell("elevation_data"));
        for (const auto& name : names) TRY(name_cell(name));
        return {};
    }();
    if (!header) co_return header;

    // Values per record. The checks refuse a grid of width 0, but this function can be called on
    // its own and therefore keeps its divisions clear of that case.
    const std::size_t width = grid.columns.size() + (grid.elevation ? 1 : 0);
    const auto write_record = [&](std::span<const CellValue> record) -> Result<void> {
        // The line feed leads the record because the name line was left open, so the file ends
        // with a value and not with a line end.
        TRY(out.put('\n'));
        for (std::size_t c = 0; c < width; ++c) {
            if (c > 0) TRY(out.put(','));
            TRY(write_value(out, record[c], c == 0, width == 1));
        }
        return {};
    };
    // A reversed first axis writes each line of nx records backwards: the
    // line waits in owned form, since a source's texts end with its next call.
    using OwnedCell = std::variant<std::monostate, std::int64_t, double, float, bool, std::string>;
    // Holds up to nx * width cells, 3000 for a line of 1000 records with 3 columns. That is the
    // memory `check_before_writing` tests for a reversed grid.
    std::vector<OwnedCell> line;
    // Reused for one record after another. Its texts are views into `line`, so a record must be
    // written before `line` is cleared.
    std::vector<CellValue> record(width);
    const std::uint64_t line_length = h.nx;
    const auto flush_line = [&]() -> Result<void> {
        // `r-- > 0` compares before it decrements, so the unsigned index ends cleanly at 0: three
        // records go out as 2, 1, 0. Only the order of the records turns, the columns within each
        // keep theirs.
        for (std::size_t r = line.size() / std::max<std::size_t>(width, 1); r-- > 0;) {
            for (std::size_t c = 0; c < width; ++c) {
                record[c] = std::visit(
                    [](const auto& x) -> CellValue {
                        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
                            return std::string_view(x);
                        } else {
                            return x;
                        }
                    },
                    line[r * width + c]);
            }
            TRY(write_record(record));
        }
        line.clear();
        return {};
    };
    std::vector<CellValue> values;
    for (;;) {
        // The batch size is unrelated to the length of a grid line. A batch may end in the middle
        // of a line, and `line` then carries the started part over to the next one.
        auto n = co_await rows.next_rows(values, 1024);
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (*n == 0) break;
        // The spans below are cut by this product, so a source that delivered too few values would
        // be read past its end.
        tev_helper::invariant(values.size() == *n * width, "one value per column and row");
        for (std::size_t r = 0; r < *n; ++r) {
            const std::span<const CellValue> cells(values.data() + r * width, width);
            // In the usual order the views are written before the next call ends them, so nothing
            // is copied.
            if (!h.reversed_u || width == 0) {
                if (auto w = write_record(cells); !w) co_return w;
                continue;
            }
            for (const CellValue& v : cells) {
                line.push_back(std::visit(
                    [](const auto& x) -> OwnedCell {
                        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string_view>) {
                            return std::string(x);
                        } else {
                            return x;
                        }
                    },
                    v));
            }
            // Whole records are appended, so the division leaves no remainder. With nx = 4 and a
            // width of 2 the fourth record brings the size to 8, and 8 / 2 = 4 sends the line out.
            if (line.size() / width == line_length) {
                if (auto w = flush_line(); !w) co_return w;
            }
        }
    }
    // Cells are left here only when the source ended in the middle of a line; those that did
    // arrive are still written, last one first.
    if (!line.empty()) {
        if (auto w = flush_line(); !w) co_return w;
    }
    co_return Result<void>{};
}

// What the header alone decides, before the file: a grid without any column
// would be a header over one empty record per cell, which no reader can
// tell from a damaged file, so it is refused; the records take at least a
// line feed and one character per value, a comma between values, so a
// grid whose cells cannot fit the output's room is refused with their
// count; a reversed first axis holds one line of records at a time.
// Isatis places a grid by its origin, its steps and three angles that
// turn orthogonal axes: axes that do not meet at right angles (a sheared
// grid) have no header, and written with the angles of its first axis
// every sample would move. Such a grid is refused naming the shear.
Result<void> check_orthogonal(const GridDescription& grid, std::string_view name) {
    const auto& o = grid.orientation;
    struct Axis {
        const char* name;
        tev_geometry::Vec3 d;
    };
    const Axis axes[3] = {{"u", o.u_direction}, {"v", o.v_direction}, {"w", o.w_direction}};
    // A voxet has three pairs of axes to compare. An elevation grid is laid out by u and v alone,
    // so its w direction is not looked at.
    const int count = grid.elevation ? 2 : 3;
    for (int i = 0; i < count; ++i) {
        for (int j = i + 1; j < count; ++j) {
            const auto& a = axes[i].d;
            const auto& b = axes[j].d;
            const double la = axis_length(a);
            const double lb = axis_length(b);
            // An axis without length has no direction to compare, so its pairs are passed over.
            // The negated test also catches NaN, which a plain `<= 0.0` would let by.
            if (!(la > 0.0) || !(lb > 0.0)) continue;
            // Dividing by both lengths leaves the angle alone: (1,0,0) and (1,1,0) give 1 / 1.414
            // = 0.707, which is refused as 45°.
            const double cosine = (a.u * b.u + a.v * b.v + a.w * b.w) / (la * lb);
            // Rounding of turned axes stays far below this; a shear a user
            // could see does not.
            if (std::abs(cosine) <= 1e-9) continue;
            // Rounding can carry the cosine of nearly parallel axes just past 1, where `acos`
            // would return NaN and spoil the message.
            const double angle = std::acos(std::clamp(cosine, -1.0, 1.0)) * kRadToDeg;
            return tev_helper::failf("Isatis cannot hold the sheared grid {}: its axes {} and {} meet at {}° instead "
                                     "of 90°, and an Isatis grid turns orthogonal axes only",
                                     name, axes[i].name, axes[j].name, number_text(round9(angle)));
        }
    }
    return {};
}

// Needs only the description and the directory, so it can run before any value is there. Both
// paths pass it twice, once ahead of their own room count and once more in the shared
// `write_file`, so it must stay cheap and free of side effects.
Result<void> check_before_writing(const std::filesystem::path& directory, const GridDescription& grid) {
    const std::uint64_t width = grid.columns.size() + (grid.elevation ? 1 : 0);
    const std::string_view name = grid.name.empty() ? std::string_view("The grid") : std::string_view(grid.name);
    TRY(check_orthogonal(grid, name));
    if (width == 0) return tev_helper::failf("{} has no property to write", name);
    const auto h = header_values(grid);
    // The first factor is widened so that the product is formed in the wide type and not in 64
    // bits. An elevation grid counts as a single layer, whatever its z bounds say.
    const tev_helper::WideCount cells = static_cast<tev_helper::WideCount>(h.nx) * h.ny * (grid.elevation ? 1 : h.nz);
    // Charges two bytes per value, so 1000 cells of 3 columns count as 6000. The closer bounds are
    // worked out later, by `bounded_rows` and by the in-memory `write_file`.
    TRY(writer_helper::check_output_room_bytes(directory, name, cells, cells * (2 * width)));
    // Only a reversed grid gathers records in `write_grid`; otherwise they pass through batch by
    // batch.
    if (h.reversed_u) {
        TRY(tev_helper::check_memory_budget(name, h.nx, "records in a reversed line", width * 40));
    }
    return {};
}

namespace {

// The header's bytes counted high: its fixed lines with twelve numbers at
// their longest, and each field's description and name cell (a name
// quoted, each quote doubled).
tev_helper::WideCount header_room(const GridDescription& grid) {
    // The twelve numbers are origin, step, count and angle, with three of each. An elevation grid
    // writes fewer and is charged the same.
    tev_helper::WideCount bytes = 4096 + 12 * tev_helper::kNumberRoom;
    if (grid.elevation) bytes += 1024;
    // A name stands in two places: a name of 10 bytes takes 10 in its field line and at most 22 in
    // the name line, against 40 charged here. The flat part covers the fixed words and a number
    // added to the name.
    for (const auto& column : grid.columns) bytes += 1024 + 4 * column.first.size();
    return bytes;
}

// The longest text one value of a column of type `t` is written as; a
// text none (it is charged as it comes).
std::uint64_t longest_value(tev_geometry::PropertyType t) {
    using T = tev_geometry::PropertyType;
    // A missing value needs no charge of its own: in an integer column "NODATA" takes 6 of the 20
    // bytes counted anyway.
    switch (t) {
    case T::Integer: return 20;  // -9223372036854775808
    case T::Float64:
    case T::Float32: return tev_helper::kNumberRoom;
    case T::String: return 0;
    default: return 6;  // "NODATA", longer than a flag's digit
    }
}

// The download's records with their texts charged as they pass.
class ChargedTexts final : public RowSource {
public:
    // `bound` starts with the header, the separators and the values of fixed longest form, and
    // grows from there. `text` has one flag per value of a record, the elevation's included, or is
    // empty when no column holds texts.
    ChargedTexts(std::unique_ptr<RowSource> inner, std::vector<bool> text, tev_helper::WideCount bound,
                 std::uint64_t room, std::string name, tev_helper::WideCount cells)
        : inner_(std::move(inner)), text_(std::move(text)), bound_(bound), room_(room), name_(std::move(name)),
          cells_(cells) {}

    // A batch is charged before it is handed on, so the batch that breaks the bound is not
    // written. Records of earlier batches may have reached the file by then.
    asio::awaitable<Result<std::size_t>> next_rows(std::vector<CellValue>& values, std::size_t max_rows) override {
        auto n = co_await inner_->next_rows(values, max_rows);
        // Without text columns the starting bound is already final. Leaving here also keeps the
        // width below from being 0.
        if (!n || text_.empty()) co_return n;
        const std::size_t width = text_.size();
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The values lie row after row, so the remainder is the column: with two columns,
            // index 5 is the second value of the third record, as 5 % 2 = 1.
            if (!text_[i % width]) continue;
            const auto* t = std::get_if<std::string_view>(&values[i]);
            // A text of 10 bytes is charged 2 * 10 + 2 = 22, a missing one the 6 bytes of
            // "NODATA". Their separators are in the starting bound.
            bound_ += t != nullptr ? 2 * tev_helper::WideCount{t->size()} + 2 : 6;
        }
        if (bound_ > room_) co_return std::unexpected(writer_helper::output_room_refusal(name_, cells_, bound_, room_));
        co_return n;
    }

private:
    std::unique_ptr<RowSource> inner_;
    std::vector<bool> text_;  // per value of a record: a text column's
    tev_helper::WideCount bound_;
    // The room as it was at the start. It is not measured again, because the growing file itself
    // uses up free space and would be counted twice.
    std::uint64_t room_;
    std::string name_;
    tev_helper::WideCount cells_;
};

} // namespace

Result<std::unique_ptr<RowSource>> bounded_rows(const std::filesystem::path& directory, const GridDescription& grid,
                                                std::unique_ptr<RowSource> rows) {
    // Comes first so that a sheared or column-less grid is refused for that reason, and not for
    // the room it would take. On any refusal `rows` is dropped, and what it owns goes with it.
    TRY(check_before_writing(directory, grid));
    const auto h = header_values(grid);
    const tev_helper::WideCount cells = static_cast<tev_helper::WideCount>(h.nx) * h.ny * (grid.elevation ? 1 : h.nz);
    std::vector<bool> text;
    // Bytes per record: each value at its longest plus one for its separator or line feed. An
    // Integer and a String column make (20 + 1) + (0 + 1) = 22, and the text itself is added when
    // it passes.
    std::uint64_t record = 0;
    if (grid.elevation) {
        text.push_back(false);
        record += tev_helper::kNumberRoom + 1;
    }
    bool any_text = false;
    for (const auto& column : grid.columns) {
        const bool is_text = column.second == tev_geometry::PropertyType::String;
        any_text = any_text || is_text;
        text.push_back(is_text);
        record += longest_value(column.second) + 1;
    }
    if (!any_text) text.clear();
    const tev_helper::WideCount bound = header_room(grid) + cells * record;
    const std::uint64_t room = writer_helper::output_room_now(directory);
    const std::string name = grid.name.empty() ? std::string("The grid") : grid.name;
    if (bound > room) return std::unexpected(writer_helper::output_room_refusal(name, cells, bound, room));
    return std::unique_ptr<RowSource>(
        std::make_unique<ChargedTexts>(std::move(rows), std::move(text), bound, room, name, cells));
}

asio::awaitable<Result<FileWriter>> write_file(FileWriter files, const GridDescription& grid, RowSource& rows) {
    // The file is opened only after these checks, so a grid they refuse leaves none behind. A
    // refused column type shows up later, inside `write_grid`, when the file is already open.
    if (auto checked = check_before_writing(files.output_directory(), grid); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    auto file = files.file_for_single_extension(grid.name, "hd");
    if (!file) co_return std::unexpected(std::move(file.error()));
    auto written = co_await write_grid(*file->stream, grid, rows);
    if (!written) co_return std::unexpected(std::move(written.error()));
    // Bytes still held in the stream can fail here for the first time, so the write counts as done
    // only after the flush.
    if (auto flushed = file->stream->flush(); !flushed) co_return std::unexpected(std::move(flushed.error()));
    // Columns are reported after the flush, so a failed write reports none of them as written.
    const auto names = field_names(grid);
    for (std::size_t k = 0; k < grid.columns.size(); ++k) {
        const auto& column = grid.columns[k].first;
        report_column(files, column);
        // There may be no ledger. Comparing with the grid's own name catches a cleaned, a
        // filled-in and a numbered name alike.
        if (auto* ledger = files.column_ledger(); ledger != nullptr && names[k] != column) {
            ledger->renamed(column, names[k],
                            "an Isatis field name holds no double quote or line end, is never empty, and names "
                            "that would meet another field's are numbered");
        }
    }
    co_return std::move(files);
}

// Goes over the values twice, once to measure their text and once to write it. `geometry` lives in
// this frame, and both `g` and the row source point into it, so it must not be moved from here on.
asio::awaitable<Result<FileWriter>> write_file(FileWriter files, BufferedGeometry geometry) {
    auto grid = describe(geometry);
    if (!grid) co_return std::unexpected(std::move(grid.error()));
    // Every column must hold one value per cell; a shorter one would leave
    // the records without values to write.
    const auto* g = grid_of(geometry);
    const auto cells = g->bounds.count();
    if (!cells) co_return tev_helper::fail("The grid's cell count does not fit 64 bits");
    for (const auto& p : g->metadata.properties) {
        if (p.raw.len() != *cells) {
            co_return tev_helper::failf("Property {} holds {} values, the geometry needs {}", p.raw.name, p.raw.len(),
                                        *cells);
        }
    }
    if (g->elevation && g->elevation->size() != *cells) {
        co_return tev_helper::failf("Property {} holds {} values, the geometry needs {}", "elevation_data",
                                    g->elevation->size(), *cells);
    }
    // The values are here: what lets the file through is an upper bound of
    // it, each value at its own text (a text quoted, each quote doubled), a
    // separator after each and the header counted high.
    if (auto checked = check_before_writing(files.output_directory(), *grid); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    {
        using tev_helper::WideCount;
        const std::uint64_t width = g->metadata.properties.size() + (g->elevation ? 1 : 0);
        // The product is one byte per value, for the comma or line feed beside it.
        WideCount bytes = header_room(*grid) + WideCount{*cells} * width;
        // One scratch buffer serves all numbers: each overwrites the last, as only the length of
        // its text is wanted.
        char text[tev_helper::kNumberRoom];
        const auto number = [&text](auto v) { return static_cast<std::uint64_t>(format_number(text, v) - text); };
        if (g->elevation) {
            for (std::uint64_t i = 0; i < *cells; ++i) {
                const auto e = g->elevation->get(static_cast<std::size_t>(i));
                bytes += e ? number(*e) : 6;
            }
        }
        for (const auto& p : g->metadata.properties) {
            std::visit(
                [&](const auto& c) {
                    using V = typename std::decay_t<decltype(c.get())>::value_type;
                    auto rows = c.get().iter();
                    tev_geometry::Row<V> row{};
                    while (rows->next(row)) {
                        if (!row) {
                            bytes += 6;
                        } else if constexpr (std::is_same_v<V, std::string>) {
                            // Charged as if each character were a double quote: the 5 bytes of
                            // a,b"c count as 12 and are written in 8.
                            bytes += 2 * row->size() + 2;
                        } else if constexpr (std::is_same_v<V, std::int64_t>) {
                            // Integers are charged at their longest form and not formatted, unlike
                            // the floating-point values, whose text may run from one character to
                            // hundreds.
                            bytes += 20;
                        } else if constexpr (std::is_same_v<V, double> || std::is_same_v<V, float>) {
                            bytes += number(*row);
                        } else {
                            bytes += 6;
                        }
                    }
                },
                p.raw.data);
        }
        // Runs while no file is open yet, so a grid too large for the room leaves nothing half
        // written.
        if (auto room = writer_helper::check_output_room_bytes(files.output_directory(), grid->name, *cells, bytes);
            !room) {
            co_return std::unexpected(std::move(room.error()));
        }
    }
    auto rows = memory_rows(geometry);
    co_return co_await write_file(std::move(files), *grid, *rows);
}

asio::awaitable<Result<FileWriter>> write_entry(FileWriter files, BufferedGeometry geometry) {
    // Downloads reach writers as collections: a feature of one grid part is
    // that part, and parts that do not merge into a grid are refused below.
    if (geometry.kind() == tev_geometry::GeometryKind::SubdividedGeometry ||
        geometry.kind() == tev_geometry::GeometryKind::Profile) {
        // `c` points into `geometry`, so it is of no use once the merged grid has been assigned
        // over it.
        auto* c = geometry.kind() == tev_geometry::GeometryKind::Profile
                      ? geometry.get_if<tev_geometry::GeometryKind::Profile>()
                      : geometry.get_if<tev_geometry::GeometryKind::SubdividedGeometry>();
        // The merge consumes the parts, and the ledger is passed along to it. The kind of the
        // result is not looked at here: `write_file` refuses it if it is no grid.
        auto merged = tev_geometry::merge_parts(std::move(*c), {"Isatis", "hd", files.column_ledger()});
        if (!merged) co_return std::unexpected(std::move(merged.error()));
        geometry = std::move(*merged);
    }
    co_return co_await write_file(std::move(files), std::move(geometry));
}

// Not a coroutine itself: it passes on the awaitable of `write_entry`, whose frame owns both
// arguments, so the writer object need not outlive the call.
asio::awaitable<Result<FileWriter>> IsatisWriter::write_boxed(FileWriter files, BufferedGeometry geometry) const {
    return write_entry(std::move(files), std::move(geometry));
}

BoxedWriter<BufferedGeometry> boxed_isatis_writer() {
    // Holds no data, so the one shared constant object can stand behind each copy of the box.
    struct Boxed : BoxedWriter<BufferedGeometry>::Interface {
        // Answers with the public writer type, since the local `Boxed` cannot be named outside
        // this function.
        [[nodiscard]] std::type_index type_id() const override { return typeid(IsatisWriter); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
            co_return co_await write_entry(std::move(files), std::move(geometry));
        }
    };
    return BoxedWriter<BufferedGeometry>(std::make_shared<const Boxed>());
}

} // namespace tev_writers::isatis
