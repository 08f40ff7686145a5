/*
 * Writes a geometry held in memory as a CSV table, and a collection as one table per part. A call
 * to write_file runs entry_work inside a log span; entry_work passes each geometry to
 * write_buffered and then closes that geometry's entry. In write_buffered the columns and the row
 * count are settled first, then the file is opened, and the header and the rows follow. Row order
 * is the one link between points and values: each column is read forward through a CellSequence,
 * in step with the points. The FileWriter is moved into each step and comes back in its Result, so
 * after a failure the caller no longer holds it.
 */
#include "tev_writers/csv.hpp"
#include "tev_writers/csv/table.hpp"
#include "tev_writers/writer_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"
#include "tev_helper/number_text.hpp"
#include "tev_writers/writer_helper.hpp"
#include "tev_writers/writer_helper/mesh_operations.hpp"
#include <algorithm>
#include <array>
#include <limits>


namespace tev_writers::csv {

using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyType;

namespace {

constexpr std::string_view kTarget = "tev_writers::csv";

} // namespace

// A type added here also needs a case in kind_of and write_value and a branch in StoredCells::next
// and cell_of. Without its branch, a stored value would come out as a missing cell, and one from
// cell_of as the default of its kind's field.
bool scalar(PropertyType t) {
    return t == PropertyType::Integer || t == PropertyType::Float64 || t == PropertyType::Float32 ||
           t == PropertyType::Bool || t == PropertyType::String;
}


// A column the table cannot hold, named with its type, before any file.
Result<void> check_writable(std::string_view name, PropertyType type) {
    if (scalar(type)) return {};
    return std::unexpected(column_type_refused("CSV writer", name, type));
}


// A mesh's table holds one row per vertex: its cell columns have no row
// to go in, and a WARN says which they are.
void warn_cell_columns(const FileWriter& files, const std::string& name, const std::vector<std::string_view>& cells) {
    if (cells.empty()) return;
    // With a ledger each column gets an entry of its own and nothing is logged; without one a
    // single WARN names them all.
    if (files.column_ledger() != nullptr) {
        for (const auto c : cells) {
            report_left_out(files, name, c, tev_geometry::MeshPropertyAlignment::Primitive,
                            "this CSV holds one row per vertex");
        }
        return;
    }
    const std::string columns = fmt::format("{}", fmt::join(cells, ", "));
    TEV_WARN(kTarget, "Cell columns are left out: this CSV holds one row per vertex", tev_helper::log::field("desktop", true),
             tev_helper::log::field("file", fmt::format("{}.csv", name)), tev_helper::log::field("columns", columns));
}

namespace {

// List and timestamp types also end in the Float64 default, so a caller has to test the type with
// scalar first, as StoredCells::next does.
CsvCell::Kind kind_of(PropertyType t) {
    switch (t) {
    case PropertyType::Integer: return CsvCell::Kind::Int64;
    case PropertyType::Float32: return CsvCell::Kind::Float32;
    case PropertyType::Bool: return CsvCell::Kind::Bool;
    case PropertyType::String: return CsvCell::Kind::String;
    default: return CsvCell::Kind::Float64;
    }
}

template <typename T>
Result<void> write_number(OutputStream& out, T value) {
    // The digits are formatted straight into the stream's buffer: kNumberRoom characters are
    // reserved, and the commit then counts just those up to the end that format_number returned.
    auto room = out.prepare(tev_helper::kNumberRoom);
    if (!room) return std::unexpected(std::move(room.error()));
    char* end = tev_helper::format_number(*room, value);
    out.commit(static_cast<std::size_t>(end - *room));
    return {};
}

// Between double quotes, inner quotes doubled.
Result<void> write_quoted(OutputStream& out, std::string_view text) {
    if (auto r = out.put('"'); !r) return r;
    for (;;) {
        // Each pass writes up to and including the next quote, then a second quote. For a"b the
        // position is 1, so a" goes out, then ", then the rest b, which gives "a""b" with the
        // outer quotes. An empty text gives "".
        const auto q = text.find('"');
        if (q == std::string_view::npos) break;
        if (auto r = out.write(text.substr(0, q + 1)); !r) return r;
        if (auto r = out.put('"'); !r) return r;
        text.remove_prefix(q + 1);
    }
    if (auto r = out.write(text); !r) return r;
    return out.put('"');
}

} // namespace

// Without `z_present` the z cell stays empty (a missing elevation).
Result<void> write_point(OutputStream& out, const Point& p, bool z_present) {
    // The line feed leads the row, so the header must be written before the first point.
    if (auto r = out.put('\n'); !r) return r;
    if (auto r = write_number(out, p.x); !r) return r;
    if (auto r = out.put(','); !r) return r;
    if (auto r = write_number(out, p.y); !r) return r;
    if (auto r = out.put(','); !r) return r;
    // The comma before z is already out, so a missing height keeps the later columns in place: x
    // 1.5, y 2.5 and an integer column of 7 give 1.5,2.5,,7.
    return z_present ? write_number(out, p.z) : Result<void>{};
}


// The header: plain names as they are; a name the table would cut is
// quoted like a text value. A column named like a coordinate (`x`, `y`,
// `z`, whatever the case: a reader would take it for one) or like an
// earlier column is numbered, an empty name is given one, and the write's
// WARN says what each became.
Result<void> write_header(OutputStream& out, const std::vector<std::string_view>& names, const FileWriter& files) {
    static constexpr std::array<std::string_view, 3> kCoordinates{"x", "y", "z"};
    // The result is read by the same index as names, and the views taken below point into it, so
    // it has to live until the loop ends.
    const auto written = writer_helper::column_names(names, kCoordinates, true);
    if (auto r = out.write("x,y,z"); !r) return r;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view name = written[i];
        if (name != names[i]) {
            report_renamed(files, names[i], written[i],
                           "a CSV table's first columns are x, y and z, and every column needs a name of its own");
        }
        if (auto r = out.put(','); !r) return r;
        // The test is made on the name as written, after any renaming. Unlike text values, which
        // are quoted each time, a plain name such as depth goes out bare, while a,b becomes "a,b".
        const bool quote = name.find_first_of(",\"\r\n") != std::string_view::npos;
        auto r = quote ? write_quoted(out, name) : out.write(name);
        if (!r) return r;
    }
    return {};
}

namespace {

// One stored column, row by row.
class StoredCells final : public CellSequence {
public:
    explicit StoredCells(const tev_geometry::Property& p) : data_(&p.data()), type_(p.type()), len_(p.len()) {}

    Result<std::optional<CsvCell>> next() override {
        // The refusal comes before the end test, so a list or timestamp column without rows still
        // gives the error rather than an empty sequence.
        if (!scalar(type_)) return tev_helper::fail(std::string(kRefused));
        // The row number does not move at the end, so further calls keep returning none.
        if (row_ >= len_) return std::optional<CsvCell>();
        CsvCell c;
        c.kind = kind_of(type_);
        const std::size_t i = row_++;
        std::visit(
            [&](const auto& column) {
                using C = std::decay_t<decltype(column)>;
                // The branch follows the container's type while the kind follows the property's
                // type, and write_value reads the field that the kind names, so the two have to
                // agree. For a missing value the field gets a default that write_value does not
                // look at, because present is false.
                if constexpr (std::is_same_v<C, tev_geometry::CachedPropertyContainer<std::int64_t>>) {
                    const auto v = column.get().get(i);
                    c.present = v.has_value();
                    c.i = v.value_or(0);
                } else if constexpr (std::is_same_v<C, tev_geometry::CachedPropertyContainer<double>>) {
                    const auto v = column.get().get(i);
                    c.present = v.has_value();
                    c.d = v.value_or(0.0);
                } else if constexpr (std::is_same_v<C, tev_geometry::CachedPropertyContainer<float>>) {
                    const auto v = column.get().get(i);
                    c.present = v.has_value();
                    c.f = v.value_or(0.0F);
                } else if constexpr (std::is_same_v<C, tev_geometry::CachedPropertyContainer<bool>>) {
                    const auto v = column.get().get(i);
                    c.present = v.has_value();
                    c.b = v.value_or(false);
                } else if constexpr (std::is_same_v<C, tev_geometry::CachedPropertyContainer<std::string>>) {
                    const auto v = column.get().get(i);
                    c.present = v.has_value();
                    if (v) c.s = *v;
                }
            },
            *data_);
        return c;
    }

private:
    // Borrowed from the property, which must outlive the sequence and keep its data in place.
    const tev_geometry::PropertyData* data_;
    PropertyType type_;
    std::size_t len_;
    // The row that the next call returns.
    std::size_t row_ = 0;
};

} // namespace

CsvCell cell_of(const tev_geometry::PropertyValue& v, PropertyType type) {
    CsvCell c;
    // The kind comes from the column's type and the value from what the variant holds. If they
    // disagree, the wrong field is printed: an Integer column given a double would fill d, and
    // write_value would print i, which is 0.
    c.kind = kind_of(type);
    std::visit(
        [&](const auto& x) {
            using X = typename std::decay_t<decltype(x)>::value_type;
            // A missing value keeps its kind, which write_value needs to tell a missing text from
            // another missing cell.
            c.present = x.has_value();
            if (!x) return;
            if constexpr (std::is_same_v<X, std::int64_t>) c.i = *x;
            else if constexpr (std::is_same_v<X, double>) c.d = *x;
            else if constexpr (std::is_same_v<X, float>) c.f = *x;
            else if constexpr (std::is_same_v<X, bool>) c.b = *x;
            else if constexpr (std::is_same_v<X, std::string>) c.s = *x;
        },
        v.value);
    return c;
}

namespace {

// The rows of one geometry: its points (or cell centres) and the columns
// written beside them.
struct Layout {
    std::vector<const tev_geometry::Property*> columns;
    std::uint64_t rows = 0;
    const char* unit = "points";
};

} // namespace

// write_buffered asks this twice, once to count the rows and once to produce them, so both places
// have to cover the same payloads.
bool mesh_kind(GeometryKind k) {
    return k == GeometryKind::PointSet || k == GeometryKind::Tin || k == GeometryKind::MultiLine ||
           k == GeometryKind::Tetrahedral || k == GeometryKind::Segy2D;
}

namespace {
// The structured grid is in neither this group nor the mesh group; write_buffered knows it by its
// non-null SGrid pointer.
bool grid_kind(GeometryKind k) {
    return k == GeometryKind::Voxet || k == GeometryKind::ElevationGrid || k == GeometryKind::Segy3D;
}

} // namespace

// The centre of cell (i, j, k), indices absolute as the bounds hold them.
Point centre(const Point& o, const tev_geometry::GridOrientation& g, std::int64_t i, std::int64_t j, std::int64_t k) {
    const auto& u = g.u_direction;
    const auto& v = g.v_direction;
    const auto& w = g.w_direction;
    // The half moves from a cell's low corner to its middle, and each direction vector spans one
    // whole cell. With origin (100, 200, 0), directions (10, 0, 0), (0, 10, 0) and (0, 0, 2), cell
    // (3, 0, 1) has factors 3.5, 0.5 and 1.5, so its centre is (135, 205, 3).
    const double fi = static_cast<double>(i) + 0.5;
    const double fj = static_cast<double>(j) + 0.5;
    const double fk = static_cast<double>(k) + 0.5;
    return Point{o.x + fi * u.u + fj * v.u + fk * w.u, o.y + fi * u.v + fj * v.v + fk * w.v,
                 o.z + fi * u.w + fj * v.w + fk * w.w};
}

namespace {

// Calls f(point) for every cell of a regular grid, u fastest.
template <typename F>
Result<void> for_each_centre(const Point& origin, const tev_geometry::GridBound& b,
                             const tev_geometry::GridOrientation& g, F&& f) {
    // The upper bound is exclusive, and a bound with no extent on an axis gives no calls. Bounds
    // (0, 0, 0) to (2, 1, 2) visit (0, 0, 0), (1, 0, 0), (0, 0, 1), (1, 0, 1). Column values and
    // heights are taken in this same order, so changing the nesting would put values beside the
    // wrong cells. The first error from f ends the walk.
    for (std::int64_t k = b.lower.z; k < b.upper.z; ++k) {
        for (std::int64_t j = b.lower.y; j < b.upper.y; ++j) {
            for (std::int64_t i = b.lower.x; i < b.upper.x; ++i) {
                if (auto r = f(centre(origin, g, i, j, k)); !r) return r;
            }
        }
    }
    return {};
}

Result<FileWriter> finish_ok(FileWriter files) { return files; }

// A column au of 9 values against 10 rows gives "Property au has 9 values for 10 points".
std::unexpected<tev_helper::Error> mismatch(const tev_geometry::Property& p, std::uint64_t rows, const char* unit) {
    return tev_helper::failf("Property {} has {} values for {} {}", p.name(), p.len(), rows, unit);
}

// Writes the rows of `points(f)` beside the columns' cells.
template <typename Points>
Result<void> write_rows(OutputStream& out, const std::vector<const tev_geometry::Property*>& columns, Points&& points) {
    std::vector<std::unique_ptr<CellSequence>> cells;
    for (const auto* p : columns) cells.push_back(column_cells(*p));
    std::vector<CsvCell> row(cells.size());
    // The caller's `points` drives the loop and hands each point to this function, which pulls one
    // cell from each column. A source without missing heights passes the point alone.
    return points([&](const Point& p, bool z_present = true) -> Result<void> {
        // The whole row is fetched before any of it is written, so a column that fails or ends
        // early leaves no partial row. Text cells are views that hold until their sequence moves
        // on, so the row must also be written before the next fetch.
        for (std::size_t k = 0; k < cells.size(); ++k) {
            auto c = cells[k]->next();
            if (!c) return std::unexpected(std::move(c.error()));
            if (!*c) return tev_helper::fail("a column ended before its rows");
            row[k] = **c;
        }
        if (auto r = write_point(out, p, z_present); !r) return r;
        for (const auto& c : row) {
            if (auto r = out.put(','); !r) return r;
            if (auto r = write_value(out, c); !r) return r;
        }
        return {};
    });
}

// `coordinates_alone`: a part of a collection whose other parts hold
// columns is written with its coordinates alone rather than refused.
Result<FileWriter> write_buffered(FileWriter files, const BufferedGeometry& geometry, bool coordinates_alone = false) {
    const auto kind = geometry.kind();
    // entry_work splits collections before it calls this function, but write_geometry passes its
    // argument straight on, so a collection given to it ends here.
    if (kind == GeometryKind::Profile || kind == GeometryKind::SubdividedGeometry) {
        return tev_helper::fail("internal error: entered unreachable code: collections are handled earlier");
    }
    const auto& meta = geometry.metadata();
    // The test counts properties of every alignment, so a mesh that has cell columns alone passes
    // it and is written as coordinates without further columns.
    if (meta.properties.empty() && !coordinates_alone) return tev_helper::fail("No Properties found");
    std::vector<const tev_geometry::Property*> columns;
    const tev_geometry::BufferedSGrid* sgrid = geometry.get_if<GeometryKind::SGrid>();
    std::vector<std::uint8_t> dead;
    std::uint64_t rows = 0;
    const char* unit = "points";
    if (mesh_kind(kind)) {
        std::vector<std::string_view> cells;
        for (const auto& p : meta.properties) {
            if (p.alignment == tev_geometry::MeshPropertyAlignment::Vertex) {
                columns.push_back(&p);
            } else {
                cells.push_back(p.name());
            }
        }
        warn_cell_columns(files, meta.name, cells);
        std::visit(
            [&](const auto& payload) {
                using T = std::decay_t<decltype(payload)>;
                if constexpr (std::is_same_v<T, tev_geometry::BufferedPointSet> || std::is_same_v<T, tev_geometry::TinMesh> ||
                              std::is_same_v<T, tev_geometry::LineMesh> || std::is_same_v<T, tev_geometry::TetraMesh>) {
                    // The count is of vertices, not of triangles, segments or tetrahedra.
                    rows = payload.points.size();
                }
            },
            geometry.variant());
    } else if (grid_kind(kind)) {
        for (const auto& p : meta.properties) columns.push_back(&p);
        const auto* grid = geometry.get_if<GeometryKind::Voxet>();
        if (grid == nullptr) grid = geometry.get_if<GeometryKind::ElevationGrid>();
        if (grid == nullptr) grid = geometry.get_if<GeometryKind::Segy3D>();
        // The count is none when the product of the extents overflows, and there is then no row
        // count to hold the columns against.
        const auto count = grid->bounds.count();
        if (!count) return tev_helper::fail("The grid's cell count does not fit 64 bits");
        rows = *count;
        unit = "cells";
    } else if (sgrid != nullptr) {
        for (const auto& p : meta.properties) columns.push_back(&p);
        auto sizes = tev_geometry::buffered_geometry::s_grid::checked_sizes(*sgrid);
        if (!sizes) return std::unexpected(std::move(sizes.error()));
        if (sgrid->prop_alignment == tev_geometry::GridPropertyAlignment::Cell) {
            auto d = tev_geometry::buffered_geometry::s_grid::dead_cells(*sgrid);
            if (!d) return std::unexpected(std::move(d.error()));
            dead = std::move(*d);
            // Dead cells count here, because the columns store a value for them too. With 4 cells,
            // 1 of them dead, a column needs 4 values although the table gets 3 rows.
            rows = sizes->cells;
            unit = "cells";
        } else {
            rows = sizes->nodes;
        }
    }
    // The length must match exactly: write_rows stops when a column is too short but would not
    // notice surplus values.
    for (const auto* p : columns) {
        if (auto ok = check_writable(p->name(), p->type()); !ok) return std::unexpected(std::move(ok.error()));
        if (p->len() != rows) return mismatch(*p, rows, unit);
    }
    auto file = files.file_for_single_extension(meta.name, "csv");
    if (!file) return std::unexpected(std::move(file.error()));
    // A write that fails part-way leaves no half table behind.
    writer_helper::TempOutputGuard created(files.output_directory() / file->file_name, "CSV output");
    // ... and no entry open over the removed file.
    file_writer::EntryGuard entry(files, meta.name, "csv");
    OutputStream& out = *file->stream;
    std::vector<std::string_view> names;
    // Header names and cells both follow the order of `columns`, which keeps each name above its
    // own values.
    for (const auto* p : columns) names.push_back(p->name());
    for (const auto* p : columns) report_column(files, meta.name, p->name(), p->alignment);
    if (auto r = write_header(out, names, files); !r) return std::unexpected(std::move(r.error()));
    Result<void> written;
    if (mesh_kind(kind)) {
        written = write_rows(out, columns, [&](auto&& f) -> Result<void> {
            // The visitor returns nothing, so the error leaves through this variable; the return
            // inside the loop ends just the visit.
            Result<void> r;
            std::visit(
                [&](const auto& payload) {
                    using T = std::decay_t<decltype(payload)>;
                    if constexpr (std::is_same_v<T, tev_geometry::BufferedPointSet> ||
                                  std::is_same_v<T, tev_geometry::TinMesh> || std::is_same_v<T, tev_geometry::LineMesh> ||
                                  std::is_same_v<T, tev_geometry::TetraMesh>) {
                        for (const auto& p : payload.points) {
                            r = f(p);
                            if (!r) return;
                        }
                    }
                },
                geometry.variant());
            return r;
        });
    } else if (grid_kind(kind)) {
        const auto* grid = geometry.get_if<GeometryKind::Voxet>();
        if (grid == nullptr) grid = geometry.get_if<GeometryKind::ElevationGrid>();
        if (grid == nullptr) grid = geometry.get_if<GeometryKind::Segy3D>();
        const auto* heights = grid->elevation ? &*grid->elevation : nullptr;
        const auto cells = grid->bounds.count();
        // The heights are read with a running number, one for each cell visited, so their count
        // has to equal the cell count.
        if (heights != nullptr && (!cells || heights->size() != *cells)) {
            return tev_helper::failf("Property elevation has {} values for {} cells", heights->size(), cells.value_or(0));
        }
        written = write_rows(out, columns, [&](auto&& f) {
            if (heights == nullptr) return for_each_centre(grid->metadata.origin, grid->bounds, grid->orientation, f);
            // An elevation grid's rows carry each sample's height as z; a
            // missing height leaves z empty.
            std::uint64_t n = 0;
            // The number n advances with the cells in the order of for_each_centre. A height
            // replaces the centre's z altogether and is not added to the origin. For a missing one
            // the computed z stays in p, but the flag keeps it out of the file.
            return for_each_centre(grid->metadata.origin, grid->bounds, grid->orientation,
                                   [&](Point p) -> Result<void> {
                                       const auto h = heights->get(n++);
                                       if (h) p.z = *h;
                                       return f(p, h.has_value());
                                   });
        });
    } else if (sgrid != nullptr) {
        // Cell columns: one row per live cell at the mean of its corners,
        // its values beside it (dead cells' values are skipped); node
        // columns: one row per node.
        if (sgrid->prop_alignment == tev_geometry::GridPropertyAlignment::Cell) {
            // write_rows does not fit here, since it writes a row for each point it is given,
            // while a dead cell has to use up its values and write nothing.
            std::vector<std::unique_ptr<CellSequence>> cells;
            for (const auto* p : columns) cells.push_back(column_cells(*p));
            for (std::uint64_t c = 0; c < rows && written; ++c) {
                std::vector<CsvCell> row;
                // The values are taken before the cell is known to be live. If cell 1 of 0, 1 and
                // 2 is dead, its values are still read, so cell 2 gets the third value of each
                // column and not the second.
                for (auto& s : cells) {
                    auto v = s->next();
                    if (!v) {
                        written = std::unexpected(std::move(v.error()));
                        break;
                    }
                    row.push_back(v->value_or(CsvCell{}));
                }
                // The break above leaves just the loop over the columns; this one ends the loop
                // over the cells.
                if (!written) break;
                const auto corners = tev_geometry::buffered_geometry::s_grid::cell_corners(*sgrid, c, dead);
                if (!corners) continue;
                Point m{0, 0, 0};
                for (const auto& q : *corners) {
                    m.x += q.x;
                    m.y += q.y;
                    m.z += q.z;
                }
                // For a unit cube at the origin each coordinate sums to 4 over the eight corners,
                // so the mean is (0.5, 0.5, 0.5).
                m = Point{m.x / 8.0, m.y / 8.0, m.z / 8.0};
                written = write_point(out, m);
                for (std::size_t k = 0; k < row.size() && written; ++k) {
                    written = out.put(',');
                    if (written) written = write_value(out, row[k]);
                }
            }
        } else {
            written = write_rows(out, columns, [&](auto&& f) -> Result<void> {
                for (const auto& p : sgrid->points) {
                    if (auto r = f(p); !r) return r;
                }
                return {};
            });
        }
    }
    // Each branch leaves its outcome in `written`, so a failed row of any kind of geometry ends
    // here, before the guards are released.
    if (!written) return std::unexpected(std::move(written.error()));
    // Reached once the whole table is written. On an earlier return both guards still act, and as
    // locals are destroyed in reverse order, the entry is dealt with before the file is removed. A
    // new failing step therefore belongs above this line.
    entry.keep();
    created.disarm();
    return finish_ok(std::move(files));
}

} // namespace

Result<void> write_value(OutputStream& out, const CsvCell& c) {
    // A missing text and a present but empty one both come out as "", so a reader of the table
    // cannot tell them apart.
    if (!c.present) return c.kind == CsvCell::Kind::String ? out.write("\"\"") : Result<void>{};
    switch (c.kind) {
    case CsvCell::Kind::Int64: {
        // The longest value, -9223372036854775808, takes 20 characters, so the text is not cut and
        // the size that format_to_n reports is the length in the buffer.
        char buf[24];
        const auto n = fmt::format_to_n(buf, sizeof buf, "{}", c.i).size;
        return out.write(std::string_view(buf, n));
    }
    case CsvCell::Kind::Float64: return write_number(out, c.d);
    case CsvCell::Kind::Float32: return write_number(out, c.f);
    case CsvCell::Kind::Bool: return out.put(c.b ? '1' : '0');
    case CsvCell::Kind::String: return write_quoted(out, c.s);
    }
    return {};
}

std::unique_ptr<CellSequence> column_cells(const tev_geometry::Property& property) {
    return std::make_unique<StoredCells>(property);
}

asio::awaitable<Result<FileWriter>> write_geometry(FileWriter files, BufferedGeometry geometry) {
    // The coroutine's frame owns the geometry, so the references that write_buffered takes into it
    // stay valid for the whole write. The entry is not closed and no span is opened on this path.
    co_return write_buffered(std::move(files), geometry);
}

// Closes the entry of a finished write, so that the next geometry of the
// same name gets a file of its own.
Result<FileWriter> close_written(Result<FileWriter> written, const std::string& name) {
    // A failed write passes through with its own error, and no close is tried.
    if (!written) return written;
    if (auto closed = written->close_entry(name, "csv"); !closed) return std::unexpected(std::move(closed.error()));
    return written;
}

namespace {

asio::awaitable<Result<FileWriter>> entry_work(FileWriter files, BufferedGeometry geometry) {
    const auto kind = geometry.kind();
    if (kind == GeometryKind::Profile || kind == GeometryKind::SubdividedGeometry) {
        auto* collection = geometry.get_if<GeometryKind::SubdividedGeometry>();
        // The kind test above leaves two possibilities, so one of the two lookups succeeds and the
        // pointer is not null below. The collection is then moved out, and `geometry` must not be
        // read again in this branch.
        if (collection == nullptr) collection = geometry.get_if<GeometryKind::Profile>();
        // Every part is a table of its own, under its name with its own
        // columns (grid parts over one grid are one table).
        auto objects = tev_geometry::objects_to_write(std::move(*collection), {"CSV", "csv", files.column_ledger()});
        if (!objects) co_return std::unexpected(std::move(objects.error()));
        // A part without columns beside parts with them is its coordinates;
        // a collection of none has nothing to tabulate.
        const bool any_columns = std::any_of(objects->begin(), objects->end(), [](const BufferedGeometry& o) {
            return !o.metadata().properties.empty();
        });
        // An empty list of parts ends here as well, since any_of is false for it.
        if (!any_columns) co_return tev_helper::fail("No Properties found");
        for (auto& object : *objects) {
            const std::string name = object.metadata().name;
            // Closing after each part lets two parts of the same name have a file each. When a
            // later part fails, the tables before it stay, because their guards were released as
            // each one finished.
            auto written = close_written(write_buffered(std::move(files), object, true), name);
            if (!written) co_return written;
            files = std::move(*written);
        }
        co_return std::move(files);
    }
    const std::string name = geometry.metadata().name;
    co_return close_written(write_buffered(std::move(files), geometry), name);
}

} // namespace

asio::awaitable<Result<FileWriter>> in_write_file_span(asio::awaitable<Result<FileWriter>> task) {
    auto span = TEV_INFO_SPAN(kTarget, "write_file");
    // Without an active span the task runs directly and its result needs no wrapping.
    if (span.is_none()) co_return co_await std::move(task);
    // The lambda captures nothing and takes the task as a parameter, so the coroutine's frame owns
    // it and does not depend on the lambda object. The optional is filled whenever the coroutine
    // returns, which is what the dereference below relies on.
    auto wrapped = [](asio::awaitable<Result<FileWriter>> t) -> asio::awaitable<std::optional<Result<FileWriter>>> {
        co_return co_await std::move(t);
    };
    auto r = co_await tev_helper::log::in_span(std::move(span), wrapped(std::move(task)));
    co_return std::move(*r);
}

asio::awaitable<Result<FileWriter>> write_file(FileWriter files, BufferedGeometry geometry) {
    // An asio awaitable does not start until it is awaited, so entry_work, though called here,
    // does its work inside the span.
    co_return co_await in_write_file_span(entry_work(std::move(files), std::move(geometry)));
}

BoxedWriter<BufferedGeometry> boxed_csv_writer() {
    // The writer has no state of its own, so one const object can be shared; the FileWriter and
    // the geometry come in with each call.
    struct CsvWriter : BoxedWriter<BufferedGeometry>::Interface {
        [[nodiscard]] std::type_index type_id() const override { return typeid(CsvWriter); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
            co_return co_await write_file(std::move(files), std::move(geometry));
        }
    };
    return BoxedWriter<BufferedGeometry>(std::make_shared<const CsvWriter>());
}

} // namespace tev_writers::csv
