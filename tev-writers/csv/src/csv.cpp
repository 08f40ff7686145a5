#include "tev_writers/csv.hpp"
#include "tev_writers/writer_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"
#include "tev_helper/number_text.hpp"
#include "tev_writers/writer_helper.hpp"
#include "tev_writers/writer_helper/mod.hpp"
#include "tev_writers/writer_helper/stream_pump.hpp"
#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tev_writers::csv {

namespace rg = tev_network::receiving_geometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyType;

namespace {

constexpr std::string_view kTarget = "tev_writers::csv";
constexpr std::string_view kRefused = "Vectorised properties are not supported for CSV writer.";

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
        const auto q = text.find('"');
        if (q == std::string_view::npos) break;
        if (auto r = out.write(text.substr(0, q + 1)); !r) return r;
        if (auto r = out.put('"'); !r) return r;
        text.remove_prefix(q + 1);
    }
    if (auto r = out.write(text); !r) return r;
    return out.put('"');
}

// Without `z_present` the z cell stays empty (a missing elevation).
Result<void> write_point(OutputStream& out, const Point& p, bool z_present = true) {
    if (auto r = out.put('\n'); !r) return r;
    if (auto r = write_number(out, p.x); !r) return r;
    if (auto r = out.put(','); !r) return r;
    if (auto r = write_number(out, p.y); !r) return r;
    if (auto r = out.put(','); !r) return r;
    return z_present ? write_number(out, p.z) : Result<void>{};
}

// The header: plain names as they are; a name the table would cut is
// quoted like a text value. A column named like a coordinate (`x`, `y`,
// `z`, whatever the case: a reader would take it for one) or like an
// earlier column is numbered, an empty name is given one, and the write's
// WARN says what each became.
Result<void> write_header(OutputStream& out, const std::vector<std::string_view>& names, const FileWriter& files) {
    static constexpr std::array<std::string_view, 3> kCoordinates{"x", "y", "z"};
    const auto written = writer_helper::column_names(names, kCoordinates, true);
    if (auto r = out.write("x,y,z"); !r) return r;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view name = written[i];
        if (name != names[i]) {
            report_renamed(files, names[i], written[i],
                           "a CSV table's first columns are x, y and z, and every column needs a name of its own");
        }
        if (auto r = out.put(','); !r) return r;
        const bool quote = name.find_first_of(",\"\r\n") != std::string_view::npos;
        auto r = quote ? write_quoted(out, name) : out.write(name);
        if (!r) return r;
    }
    return {};
}

// One stored column, row by row.
class StoredCells final : public CellSequence {
public:
    explicit StoredCells(const tev_geometry::Property& p) : data_(&p.data()), type_(p.type()), len_(p.len()) {}

    Result<std::optional<CsvCell>> next() override {
        if (!scalar(type_)) return tev_helper::fail(std::string(kRefused));
        if (row_ >= len_) return std::optional<CsvCell>();
        CsvCell c;
        c.kind = kind_of(type_);
        const std::size_t i = row_++;
        std::visit(
            [&](const auto& column) {
                using C = std::decay_t<decltype(column)>;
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
    const tev_geometry::PropertyData* data_;
    PropertyType type_;
    std::size_t len_;
    std::size_t row_ = 0;
};

CsvCell cell_of(const tev_geometry::PropertyValue& v, PropertyType type) {
    CsvCell c;
    c.kind = kind_of(type);
    std::visit(
        [&](const auto& x) {
            using X = typename std::decay_t<decltype(x)>::value_type;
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

// The rows of one geometry: its points (or cell centres) and the columns
// written beside them.
struct Layout {
    std::vector<const tev_geometry::Property*> columns;
    std::uint64_t rows = 0;
    const char* unit = "points";
};

bool mesh_kind(GeometryKind k) {
    return k == GeometryKind::PointSet || k == GeometryKind::Tin || k == GeometryKind::MultiLine ||
           k == GeometryKind::Tetrahedral || k == GeometryKind::Segy2D;
}
bool grid_kind(GeometryKind k) {
    return k == GeometryKind::Voxet || k == GeometryKind::ElevationGrid || k == GeometryKind::Segy3D;
}

// The centre of cell (i, j, k), indices absolute as the bounds hold them.
Point centre(const Point& o, const tev_geometry::GridOrientation& g, std::int64_t i, std::int64_t j, std::int64_t k) {
    const auto& u = g.u_direction;
    const auto& v = g.v_direction;
    const auto& w = g.w_direction;
    const double fi = static_cast<double>(i) + 0.5;
    const double fj = static_cast<double>(j) + 0.5;
    const double fk = static_cast<double>(k) + 0.5;
    return Point{o.x + fi * u.u + fj * v.u + fk * w.u, o.y + fi * u.v + fj * v.v + fk * w.v,
                 o.z + fi * u.w + fj * v.w + fk * w.w};
}

// Calls f(point) for every cell of a regular grid, u fastest.
template <typename F>
Result<void> for_each_centre(const Point& origin, const tev_geometry::GridBound& b,
                             const tev_geometry::GridOrientation& g, F&& f) {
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

std::unexpected<tev_helper::Error> mismatch(const tev_geometry::Property& p, std::uint64_t rows, const char* unit) {
    return tev_helper::failf("Property {} has {} values for {} {}", p.name(), p.len(), rows, unit);
}

// Writes the rows of `points(f)` beside the columns' cells.
template <typename Points>
Result<void> write_rows(OutputStream& out, const std::vector<const tev_geometry::Property*>& columns, Points&& points) {
    std::vector<std::unique_ptr<CellSequence>> cells;
    for (const auto* p : columns) cells.push_back(column_cells(*p));
    std::vector<CsvCell> row(cells.size());
    return points([&](const Point& p, bool z_present = true) -> Result<void> {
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
    if (kind == GeometryKind::Profile || kind == GeometryKind::SubdividedGeometry) {
        return tev_helper::fail("internal error: entered unreachable code: collections are handled earlier");
    }
    const auto& meta = geometry.metadata();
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
                    rows = payload.points.size();
                }
            },
            geometry.variant());
    } else if (grid_kind(kind)) {
        for (const auto& p : meta.properties) columns.push_back(&p);
        const auto* grid = geometry.get_if<GeometryKind::Voxet>();
        if (grid == nullptr) grid = geometry.get_if<GeometryKind::ElevationGrid>();
        if (grid == nullptr) grid = geometry.get_if<GeometryKind::Segy3D>();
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
            rows = sizes->cells;
            unit = "cells";
        } else {
            rows = sizes->nodes;
        }
    }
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
    for (const auto* p : columns) names.push_back(p->name());
    for (const auto* p : columns) report_column(files, meta.name, p->name(), p->alignment);
    if (auto r = write_header(out, names, files); !r) return std::unexpected(std::move(r.error()));
    Result<void> written;
    if (mesh_kind(kind)) {
        written = write_rows(out, columns, [&](auto&& f) -> Result<void> {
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
        if (heights != nullptr && (!cells || heights->size() != *cells)) {
            return tev_helper::failf("Property elevation has {} values for {} cells", heights->size(), cells.value_or(0));
        }
        written = write_rows(out, columns, [&](auto&& f) {
            if (heights == nullptr) return for_each_centre(grid->metadata.origin, grid->bounds, grid->orientation, f);
            // An elevation grid's rows carry each sample's height as z; a
            // missing height leaves z empty.
            std::uint64_t n = 0;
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
            std::vector<std::unique_ptr<CellSequence>> cells;
            for (const auto* p : columns) cells.push_back(column_cells(*p));
            for (std::uint64_t c = 0; c < rows && written; ++c) {
                std::vector<CsvCell> row;
                for (auto& s : cells) {
                    auto v = s->next();
                    if (!v) {
                        written = std::unexpected(std::move(v.error()));
                        break;
                    }
                    row.push_back(v->value_or(CsvCell{}));
                }
                if (!written) break;
                const auto corners = tev_geometry::buffered_geometry::s_grid::cell_corners(*sgrid, c, dead);
                if (!corners) continue;
                Point m{0, 0, 0};
                for (const auto& q : *corners) {
                    m.x += q.x;
                    m.y += q.y;
                    m.z += q.z;
                }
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
    if (!written) return std::unexpected(std::move(written.error()));
    entry.keep();
    created.disarm();
    return finish_ok(std::move(files));
}

} // namespace

Result<void> write_value(OutputStream& out, const CsvCell& c) {
    if (!c.present) return c.kind == CsvCell::Kind::String ? out.write("\"\"") : Result<void>{};
    switch (c.kind) {
    case CsvCell::Kind::Int64: {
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

ReceivedCells::ReceivedCells(rg::PropertyValueStream stream, PropertyType type)
    : stream_(std::move(stream)), type_(type), held_(tev_geometry::PropertyValue::missing(type)) {}

asio::awaitable<Result<std::optional<CsvCell>>> ReceivedCells::next() {
    if (!scalar(type_)) co_return tev_helper::fail(std::string(kRefused));
    auto v = co_await stream_.next();
    if (!v) co_return std::unexpected(std::move(v.error()));
    if (!*v) co_return std::optional<CsvCell>();
    held_ = std::move(**v);
    co_return cell_of(held_, type_);
}

std::optional<std::unique_ptr<ReceivedCells>> received_column_cells(rg::ReceivingGeometry& part, std::size_t k) {
    auto s = part.take_property_stream(k);
    if (!s) return std::nullopt;
    return std::make_unique<ReceivedCells>(std::move(*s), part.properties()[k].type);
}

asio::awaitable<Result<FileWriter>> write_geometry(FileWriter files, BufferedGeometry geometry) {
    co_return write_buffered(std::move(files), geometry);
}

namespace {

// Every stream the table is written from is read ahead by a task of its
// own, paced with the others of the table (writer_helper::StreamPump).
using writer_helper::PaceGroup;
template <typename Item, typename Stream>
class PacedPump : public writer_helper::StreamPump<Item, Stream> {
public:
    PacedPump(const asio::any_io_executor& ex, Stream stream, std::shared_ptr<PaceGroup> group)
        : writer_helper::StreamPump<Item, Stream>(ex, std::move(stream), std::move(group),
                                                  "The download ended while its table was written") {}
};

using PointPump = PacedPump<Point, rg::PointStream>;
using ValuePump = PacedPump<tev_geometry::PropertyValue, rg::PropertyValueStream>;
using ElevationPump = PacedPump<std::optional<double>, rg::ElevationStream>;

// A stream the table does not show, read to its end by a task of its own
// so that the download never waits on it; it keeps nothing but the count
// of its items and how it ended, which the body asks for at the end.
class Drain {
public:
    template <typename Stream>
    Drain(const asio::any_io_executor& ex, Stream stream)
        : done_(std::make_shared<Done>(ex, 1)), count_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
        asio::co_spawn(ex, run(done_, count_, std::move(stream)), asio::detached);
    }
    Drain(Drain&&) noexcept = default;
    Drain& operator=(Drain&&) noexcept = default;
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;
    // Ends the task at its next step when the write stops early.
    ~Drain() {
        if (done_) done_->close();
    }

    // Waits for the stream's end: its item count, or its error.
    asio::awaitable<Result<std::uint64_t>> finish() {
        std::error_code ec;
        auto r = co_await done_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return tev_helper::fail("The download ended while its table was written");
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return count_->load();
    }

private:
    using Done = asio::experimental::concurrent_channel<void(std::error_code, Result<void>)>;

    template <typename Stream>
    static auto step(Stream& s) {
        if constexpr (requires { s.next_batch(); }) return s.next_batch();
        else if constexpr (requires { s.next_chunk(); }) return s.next_chunk();
        else return s.next();
    }
    template <typename T>
    static std::uint64_t items(const T& x) {
        if constexpr (requires { x.size(); }) return x.size();
        else return 1;
    }

    template <typename Stream>
    static asio::awaitable<void> run(std::shared_ptr<Done> done, std::shared_ptr<std::atomic<std::uint64_t>> count,
                                     Stream stream) {
        for (;;) {
            auto x = co_await step(stream);
            if (!x) {
                (void)done->try_send(std::error_code{}, Result<void>(std::unexpected(std::move(x.error()))));
                co_return;
            }
            if (!*x) {
                (void)done->try_send(std::error_code{}, Result<void>{});
                co_return;
            }
            count->fetch_add(items(**x));
            if (!done->is_open()) co_return;
        }
    }

    std::shared_ptr<Done> done_;
    std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

// Counts what is left of a stream, for the mismatch text.
template <typename S>
asio::awaitable<Result<std::uint64_t>> count_rest(S& stream) {
    std::uint64_t n = 0;
    for (;;) {
        auto x = co_await stream.next();
        if (!x) co_return std::unexpected(std::move(x.error()));
        if (!*x) co_return n;
        ++n;
    }
}

// A written column: its values read ahead, or, for a list or timestamp
// column, drained without being kept until the first row refuses it.
struct StreamedColumn {
    std::string name;
    PropertyType type;
    std::optional<ValuePump> values;
    std::optional<Drain> refused;
    tev_geometry::PropertyValue held = tev_geometry::PropertyValue::missing(PropertyType::Integer);
    std::uint64_t taken = 0;
};

struct StreamedRows {
    OutputStream* out = nullptr;
    std::vector<StreamedColumn> columns;
    std::uint64_t rows = 0;
    const char* unit = "points";

    // One row at `p`. A column that ends first sets `short_column` and
    // fails with the start of the mismatch text.
    asio::awaitable<Result<void>> row(const Point& p, std::vector<CsvCell>& buf, bool& short_column,
                                      bool z_present = true) {
        for (std::size_t k = 0; k < columns.size(); ++k) {
            auto& c = columns[k];
            if (!scalar(c.type)) co_return tev_helper::fail(std::string(kRefused));
            auto v = co_await c.values->next();
            if (!v) co_return std::unexpected(std::move(v.error()));
            if (!*v) {
                short_column = true;
                co_return tev_helper::failf("Property {} has {} values for", c.name, c.taken);
            }
            ++c.taken;
            c.held = std::move(**v);
            buf[k] = cell_of(c.held, c.type);
        }
        if (auto r = write_point(*out, p, z_present); !r) co_return r;
        for (const auto& c : buf) {
            if (auto r = out->put(','); !r) co_return r;
            if (auto r = write_value(*out, c); !r) co_return r;
        }
        ++rows;
        co_return Result<void>{};
    }
    // After the last row: every column must have ended too.
    asio::awaitable<Result<void>> check_ends() {
        for (auto& c : columns) {
            // One await per statement: GCC 12 mis-destroys the result of an
            // await inside a conditional expression.
            decltype(co_await count_rest(*c.values)) more;
            if (c.values) {
                more = co_await count_rest(*c.values);
            } else {
                more = co_await c.refused->finish();
            }
            if (!more) co_return std::unexpected(std::move(more.error()));
            if (*more != 0) {
                co_return tev_helper::failf("Property {} has {} values for {} {}", c.name, c.taken + *more, rows, unit);
            }
        }
        co_return Result<void>{};
    }
};

// Takes every stream of `part` that is still in its slot (what the table
// does not show: primitives, cell columns, elevations, flags, split nodes,
// faces) and drains each beside the rows.
std::vector<Drain> drain_untaken(const asio::any_io_executor& ex, rg::ReceivingGeometry& part) {
    std::vector<Drain> out;
    auto add = [&](auto stream) {
        if (stream) out.emplace_back(ex, std::move(*stream));
    };
    add(part.take_point_stream());
    add(part.take_triangle_stream());
    add(part.take_segment_stream());
    add(part.take_tetrahedron_stream());
    for (std::size_t k = 0; k < part.properties().size(); ++k) add(part.take_property_stream(k));
    add(part.take_elevation_stream());
    add(part.take_region_flag_stream());
    add(part.take_node_flag_stream());
    add(part.take_split_node_stream());
    if (const auto& grid = part.grid()) {
        for (std::size_t f = 0; f < grid->split_faces.size(); ++f) add(part.take_cell_face_stream(f));
    }
    return out;
}

asio::awaitable<Result<FileWriter>> write_received(FileWriter files, rg::ReceivingGeometry part) {
    const auto kind = part.kind();
    if (kind == GeometryKind::SGrid) {
        // A structured grid's rows need its whole shape.
        auto whole = co_await std::move(part).into_buffered_geometry();
        if (!whole) co_return std::unexpected(std::move(whole.error()));
        co_return write_buffered(std::move(files), *whole);
    }
    const auto meta = part.metadata();
    if (part.properties().empty()) co_return tev_helper::fail("No Properties found");
    const auto ex = co_await asio::this_coro::executor;
    std::vector<std::size_t> chosen;
    std::vector<std::string_view> cells;
    for (std::size_t k = 0; k < part.properties().size(); ++k) {
        const auto& info = part.properties()[k];
        if (mesh_kind(kind) && info.cell_aligned) {
            cells.push_back(info.name);
            continue;
        }
        if (auto ok = check_writable(info.name, info.type); !ok) co_return std::unexpected(std::move(ok.error()));
        chosen.push_back(k);
        report_column(files, meta.name, info.name,
                      info.cell_aligned ? tev_geometry::MeshPropertyAlignment::Primitive
                                        : tev_geometry::MeshPropertyAlignment::Vertex);
    }
    warn_cell_columns(files, meta.name, cells);
    std::optional<rg::PointStream> point_stream;
    if (mesh_kind(kind)) {
        point_stream = part.take_point_stream();
        if (!point_stream) co_return tev_helper::failf("Points of {} were already taken by another reader", meta.name);
    }
    std::optional<rg::PrimitiveStream<tev_geometry::Triangle>> triangles;
    std::optional<rg::PrimitiveStream<tev_geometry::LineSegment>> segments;
    std::optional<rg::PrimitiveStream<tev_geometry::Tetrahedron>> tetrahedra;
    if (kind == GeometryKind::Tin) triangles = part.take_triangle_stream();
    if (kind == GeometryKind::MultiLine || kind == GeometryKind::Segy2D) segments = part.take_segment_stream();
    if (kind == GeometryKind::Tetrahedral) tetrahedra = part.take_tetrahedron_stream();
    if (kind != GeometryKind::PointSet && mesh_kind(kind) && !triangles && !segments && !tetrahedra) {
        co_return tev_helper::failf("Primitives of {} were already taken by another reader", meta.name);
    }
    std::vector<rg::PropertyValueStream> value_streams;
    for (const auto k : chosen) {
        auto s = part.take_property_stream(k);
        if (!s) {
            co_return tev_helper::failf("Values of property {} were already taken by another reader",
                                        part.properties()[k].name);
        }
        value_streams.push_back(std::move(*s));
    }
    // An elevation grid's rows carry each sample's height as z.
    std::optional<rg::ElevationStream> height_stream;
    if (!mesh_kind(kind) && part.grid() && part.grid()->has_elevation) {
        height_stream = part.take_elevation_stream();
        if (!height_stream) co_return tev_helper::failf("Elevations of {} were already taken by another reader", meta.name);
    }
    // Every stream is read from here on: the written ones ahead of the
    // rows, the others to their ends.
    auto group = std::make_shared<PaceGroup>();
    std::optional<PointPump> points;
    if (point_stream) points.emplace(ex, std::move(*point_stream), group);
    std::optional<ElevationPump> heights;
    if (height_stream) heights.emplace(ex, std::move(*height_stream), group);
    std::vector<Drain> drained;
    if (triangles) drained.emplace_back(ex, std::move(*triangles));
    if (segments) drained.emplace_back(ex, std::move(*segments));
    if (tetrahedra) drained.emplace_back(ex, std::move(*tetrahedra));
    StreamedRows rows;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const auto& info = part.properties()[chosen[i]];
        StreamedColumn column{info.name, info.type, std::nullopt, std::nullopt};
        if (scalar(info.type)) {
            column.values.emplace(ex, std::move(value_streams[i]), group);
        } else {
            column.refused.emplace(ex, std::move(value_streams[i]));
        }
        rows.columns.push_back(std::move(column));
    }
    for (auto& d : drain_untaken(ex, part)) drained.push_back(std::move(d));
    auto file = files.file_for_single_extension(meta.name, "csv");
    if (!file) co_return std::unexpected(std::move(file.error()));
    writer_helper::TempOutputGuard created(files.output_directory() / file->file_name, "CSV output");
    file_writer::EntryGuard entry(files, meta.name, "csv");
    rows.out = file->stream.get();
    std::vector<std::string_view> names;
    for (const auto& c : rows.columns) names.push_back(c.name);
    if (auto r = write_header(*rows.out, names, files); !r) co_return std::unexpected(std::move(r.error()));

    std::vector<CsvCell> buf(rows.columns.size());
    bool short_column = false;
    if (points) {
        for (;;) {
            auto p = co_await points->next();
            if (!p) co_return std::unexpected(std::move(p.error()));
            if (!*p) break;
            auto r = co_await rows.row(**p, buf, short_column);
            if (!r) {
                if (!short_column) co_return std::unexpected(std::move(r.error()));
                auto rest = co_await count_rest(*points);
                if (!rest) co_return std::unexpected(std::move(rest.error()));
                co_return tev_helper::failf("{} {} points", r.error().root(), rows.rows + 1 + *rest);
            }
        }
    } else {
        const auto& grid = part.grid();
        if (!grid) co_return tev_helper::fail("The grid part has no grid header");
        rows.unit = "cells";
        const auto count = grid->bounds.count();
        if (!count) co_return tev_helper::fail("The grid's cell count does not fit 64 bits");
        const auto& b = grid->bounds;
        std::uint64_t taken_heights = 0;
        for (std::int64_t k = b.lower.z; k < b.upper.z; ++k) {
            for (std::int64_t j = b.lower.y; j < b.upper.y; ++j) {
                for (std::int64_t i = b.lower.x; i < b.upper.x; ++i) {
                    Point p = centre(meta.origin, grid->orientation, i, j, k);
                    bool z_present = true;
                    if (heights) {
                        auto h = co_await heights->next();
                        if (!h) co_return std::unexpected(std::move(h.error()));
                        if (!*h) {
                            co_return tev_helper::failf("Property elevation has {} values for {} cells", taken_heights,
                                                        *count);
                        }
                        ++taken_heights;
                        z_present = (*h)->has_value();
                        if (z_present) p.z = ***h;
                    }
                    auto r = co_await rows.row(p, buf, short_column, z_present);
                    if (!r) {
                        if (!short_column) co_return std::unexpected(std::move(r.error()));
                        co_return tev_helper::failf("{} {} cells", r.error().root(), *count);
                    }
                }
            }
        }
        if (heights) {
            auto extra = co_await heights->next();
            if (!extra) co_return std::unexpected(std::move(extra.error()));
            if (*extra) {
                co_return tev_helper::failf("Property elevation has more than {} values for {} cells", taken_heights,
                                            *count);
            }
        }
    }
    if (auto ends = co_await rows.check_ends(); !ends) co_return std::unexpected(std::move(ends.error()));
    // The write ends with the streams it drained, whose checks pass only
    // at the part's footer.
    for (auto& d : drained) {
        if (auto end = co_await d.finish(); !end) co_return std::unexpected(std::move(end.error()));
    }
    entry.keep();
    created.disarm();
    co_return std::move(files);
}

// Closes the entry of a finished write, so that the next geometry of the
// same name gets a file of its own.
Result<FileWriter> close_written(Result<FileWriter> written, const std::string& name) {
    if (!written) return written;
    if (auto closed = written->close_entry(name, "csv"); !closed) return std::unexpected(std::move(closed.error()));
    return written;
}

asio::awaitable<Result<FileWriter>> entry_work(FileWriter files, BufferedGeometry geometry) {
    const auto kind = geometry.kind();
    if (kind == GeometryKind::Profile || kind == GeometryKind::SubdividedGeometry) {
        auto* collection = geometry.get_if<GeometryKind::SubdividedGeometry>();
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
        if (!any_columns) co_return tev_helper::fail("No Properties found");
        for (auto& object : *objects) {
            const std::string name = object.metadata().name;
            auto written = close_written(write_buffered(std::move(files), object, true), name);
            if (!written) co_return written;
            files = std::move(*written);
        }
        co_return std::move(files);
    }
    const std::string name = geometry.metadata().name;
    co_return close_written(write_buffered(std::move(files), geometry), name);
}

template <typename T>
asio::awaitable<Result<T>> in_write_file_span(asio::awaitable<Result<T>> task) {
    auto span = TEV_INFO_SPAN(kTarget, "write_file");
    if (span.is_none()) co_return co_await std::move(task);
    auto wrapped = [](asio::awaitable<Result<T>> t) -> asio::awaitable<std::optional<Result<T>>> {
        co_return co_await std::move(t);
    };
    auto r = co_await tev_helper::log::in_span(std::move(span), wrapped(std::move(task)));
    co_return std::move(*r);
}

} // namespace

asio::awaitable<Result<FileWriter>> write_geometry(FileWriter files, rg::ReceivingGeometry part) {
    co_return co_await write_received(std::move(files), std::move(part));
}

asio::awaitable<Result<FileWriter>> write_file(FileWriter files, BufferedGeometry geometry) {
    co_return co_await in_write_file_span(entry_work(std::move(files), std::move(geometry)));
}

asio::awaitable<Result<FileWriter>> write_download(FileWriter files, rg::FeatureDownload& download) {
    auto& parts = download.parts();
    const bool one_part = parts.is_collection() && parts.header().has_subgeometry_count() &&
                          parts.header().subgeometry_count() == 1;
    if (parts.is_collection() && !one_part) {
        auto geometry = co_await download.into_buffered_geometry();
        if (!geometry) co_return std::unexpected(std::move(geometry.error()));
        co_return co_await write_file(std::move(files), std::move(*geometry));
    }
    auto part = co_await parts.next_part();
    if (!part) co_return std::unexpected(std::move(part.error()));
    if (!*part) {
        auto end = co_await download.outcome();
        if (!end) co_return std::unexpected(std::move(end.error()));
        co_return tev_helper::fail("Stream ended before we received all subparts");
    }
    const std::string name = (*part)->metadata().name;
    auto written = co_await in_write_file_span(write_received(std::move(files), std::move(**part)));
    if (!written) {
        co_await download.cancel();
        co_return std::unexpected(std::move(written.error()));
    }
    if (auto end = co_await download.finish_after_last_part(); !end) co_return std::unexpected(std::move(end.error()));
    co_return close_written(std::move(written), name);
}

BoxedWriter<BufferedGeometry> boxed_csv_writer() {
    struct CsvWriter : BoxedWriter<BufferedGeometry>::Interface {
        [[nodiscard]] std::type_index type_id() const override { return typeid(CsvWriter); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
            co_return co_await write_file(std::move(files), std::move(geometry));
        }
    };
    return BoxedWriter<BufferedGeometry>(std::make_shared<const CsvWriter>());
}

} // namespace tev_writers::csv
