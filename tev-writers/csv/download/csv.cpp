// The CSV writer fed by the download: a table written row by row while
// its points and columns arrive.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tev_helper/guard.hpp"
#include "tev_network/writer_downloads/streamed_part.hpp"
#include "tev_network/writer_downloads/csv.hpp"
#include "tev_writers/csv/table.hpp"
#include "tev_writers/writer_helper.hpp"
#include "tev_network/writer_downloads/stream_pump.hpp"

namespace tev_writers::csv {

namespace rg = tev_network::receiving_geometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyType;

// held_ starts as a missing value of the column's type, a placeholder until the first next().
ReceivedCells::ReceivedCells(rg::PropertyValueStream stream, PropertyType type)
    : stream_(std::move(stream)), type_(type), held_(tev_geometry::PropertyValue::missing(type)) {}

// An empty optional means the column has ended. The type is checked before the stream is touched,
// so a list or timestamp column fails without consuming a value. The value moves into held_ before
// its cell is made, so a cell that refers to it lasts until the next call.
asio::awaitable<Result<std::optional<CsvCell>>> ReceivedCells::next() {
    if (!scalar(type_)) co_return tev_helper::fail(std::string(kRefused));
    auto v = co_await stream_.next();
    if (!v) co_return std::unexpected(std::move(v.error()));
    if (!*v) co_return std::optional<CsvCell>();
    held_ = std::move(**v);
    co_return cell_of(held_, type_);
}

// Returns nothing when the stream was taken before, since a stream can be handed out once. `k`
// must be a valid index into part.properties().
std::optional<std::unique_ptr<ReceivedCells>> received_column_cells(rg::ReceivingGeometry& part, std::size_t k) {
    auto s = part.take_property_stream(k);
    if (!s) return std::nullopt;
    return std::make_unique<ReceivedCells>(std::move(*s), part.properties()[k].type);
}

namespace {

// Every stream the table is written from is read ahead by a task of its
// own, paced with the others of the table (StreamPump).
using tev_network::writer_downloads::PaceGroup;
// Adds only the error text, so that points, values and heights report a download that breaks off
// in the same words.
template <typename Item, typename Stream>
class PacedPump : public tev_network::writer_downloads::StreamPump<Item, Stream> {
public:
    PacedPump(const asio::any_io_executor& ex, Stream stream, std::shared_ptr<PaceGroup> group)
        : tev_network::writer_downloads::StreamPump<Item, Stream>(ex, std::move(stream), std::move(group),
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
    // The task shares ownership of the channel and the counter, so it can outlive this object.
    // With room for one message in the channel, the task can leave its result and end before
    // anyone calls finish().
    template <typename Stream>
    Drain(const asio::any_io_executor& ex, Stream stream)
        : done_(std::make_shared<Done>(ex, 1)), count_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
        asio::co_spawn(ex, run(done_, count_, std::move(stream)),
                       tev_helper::report_task_failure(
                           [done = done_](tev_helper::Error e) {
                               (void)done->try_send(std::error_code{}, Result<void>(std::unexpected(std::move(e))));
                           },
                           // finish() then names the download's end.
                           [done = done_] { done->close(); }));
    }
    // A move leaves done_ null, which is why the destructor tests it: destroying the moved-from
    // object must not close the channel its successor waits on.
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
        // The task sends one result, so finish() is to be called once. redirect_error turns a
        // closed channel into an error code instead of an exception.
        std::error_code ec;
        auto r = co_await done_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return tev_helper::fail("The download ended while its table was written");
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return count_->load();
    }

private:
    using Done = asio::experimental::concurrent_channel<void(std::error_code, Result<void>)>;

    // Lets one counter serve streams of chunks and streams of single items: a chunk of 500 adds
    // 500, an item without size() adds 1.
    template <typename T>
    static std::uint64_t items(const T& x) {
        if constexpr (requires { x.size(); }) return x.size();
        else return 1;
    }

    // The stream is taken by value because the coroutine frame has to own it; the function is
    // static because the Drain may be moved or destroyed while the task runs.
    template <typename Stream>
    static asio::awaitable<void> run(std::shared_ptr<Done> done, std::shared_ptr<std::atomic<std::uint64_t>> count,
                                     Stream stream) {
        for (;;) {
            auto x = co_await tev_network::writer_downloads::next_of(stream);
            if (!x) {
                (void)done->try_send(std::error_code{}, Result<void>(std::unexpected(std::move(x.error()))));
                co_return;
            }
            if (!*x) {
                (void)done->try_send(std::error_code{}, Result<void>{});
                co_return;
            }
            count->fetch_add(items(**x));
            // This is how the destructor stops the task. The channel is looked at only after an
            // item, so a task waiting for data ends once its next item, end or error arrives.
            if (!done->is_open()) co_return;
        }
    }

    std::shared_ptr<Done> done_;
    std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

// Counts what is left of a stream, for the mismatch text.
template <typename S>
asio::awaitable<Result<std::uint64_t>> count_rest(S& stream) {
    // Reads to the end of the stream, so it may wait for the rest of the download. A stream with
    // nothing left gives 0.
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
    // Exactly one of `values` and `refused` is set, chosen by scalar(type) when the column is
    // made. row() and check_ends() rely on this.
    std::optional<ValuePump> values;
    std::optional<Drain> refused;
    // Keeps the current value alive while the row's cell made from it is written. The Integer type
    // is only a placeholder until the first value.
    tev_geometry::PropertyValue held = tev_geometry::PropertyValue::missing(PropertyType::Integer);
    // Values consumed by rows so far, used in the mismatch texts.
    std::uint64_t taken = 0;
};

// Pulls one value per column for each row and writes the line. Call row() for each point or cell,
// then check_ends() once. `out` is borrowed from the file that write_received holds open, and
// `rows` counts completed rows only.
struct StreamedRows {
    OutputStream* out = nullptr;
    std::vector<StreamedColumn> columns;
    std::uint64_t rows = 0;
    const char* unit = "points";

    // One row at `p`. A column that ends first sets `short_column` and
    // fails with the start of the mismatch text.
    asio::awaitable<Result<void>> row(const Point& p, std::vector<CsvCell>& buf, bool& short_column,
                                      bool z_present = true) {
        // Every column gives its value before the first character of the row is written, so a
        // column that fails or ends early leaves no partial line.
        for (std::size_t k = 0; k < columns.size(); ++k) {
            auto& c = columns[k];
            // A list or timestamp column is refused here, at the first row, and not when the table
            // is set up.
            if (!scalar(c.type)) co_return tev_helper::fail(std::string(kRefused));
            auto v = co_await c.values->next();
            if (!v) co_return std::unexpected(std::move(v.error()));
            if (!*v) {
                // The text breaks off after "for" because only the caller knows the total. With 3
                // values for 5 points the finished message reads "Property a has 3 values for 5
                // points".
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
        // Finds columns that are too long. After 10 rows, a column with 2 values left has taken
        // 10, so the message says 12 values for 10 points.
        for (auto& c : columns) {
            // One await per statement: GCC 12 mis-destroys the result of an
            // await inside a conditional expression.
            decltype(co_await count_rest(*c.values)) more;
            if (c.values) {
                more = co_await count_rest(*c.values);
            } else {
                // A refused column gets this far only when the table has no rows. It passes if it
                // is empty too; otherwise its count goes into the mismatch message.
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
    // Must run after the written streams have been taken, because it takes whatever is left. A
    // slot that is already empty yields nothing and is skipped.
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
    // Face streams are numbered by the grid header's split faces, so a part without a grid has
    // none to ask for.
    if (const auto& grid = part.grid()) {
        for (std::size_t f = 0; f < grid->split_faces.size(); ++f) add(part.take_cell_face_stream(f));
    }
    return out;
}

// Works in stages: choose the columns, take their streams, start the reading tasks, open the file,
// write the rows, then check that every stream ended well. The guards on the file are released
// only after the last check.
asio::awaitable<Result<FileWriter>> write_received(FileWriter files, rg::ReceivingGeometry part) {
    const auto kind = part.kind();
    if (kind == GeometryKind::SGrid) {
        // A structured grid's rows need its whole shape.
        auto whole = co_await std::move(part).into_buffered_geometry();
        if (!whole) co_return std::unexpected(std::move(whole.error()));
        co_return co_await write_geometry(std::move(files), std::move(*whole));
    }
    const auto meta = part.metadata();
    // Fails before a stream is taken or a file is opened.
    if (part.properties().empty()) co_return tev_helper::fail("No Properties found");
    const auto ex = co_await asio::this_coro::executor;
    // `chosen` holds indices into part.properties(), and `cells` views names stored there, so both
    // depend on `part` staying in this frame.
    std::vector<std::size_t> chosen;
    std::vector<std::string_view> cells;
    for (std::size_t k = 0; k < part.properties().size(); ++k) {
        const auto& info = part.properties()[k];
        // A mesh has one row per point, and a cell column has one value per primitive, so it
        // cannot fill a row. It is named in a warning and drained later. On a grid the rows are
        // cells, so the same alignment is written.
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
    // A grid has no point stream to take; its row positions are computed from the header further
    // down.
    if (mesh_kind(kind)) {
        point_stream = part.take_point_stream();
        if (!point_stream) co_return tev_helper::failf("Points of {} were already taken by another reader", meta.name);
    }
    // The table does not show primitives. They are taken by kind here so that a missing stream is
    // noticed below, while a PointSet is allowed to have none.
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
    // All streams the rows need are taken before any task starts, so the "already taken" errors
    // return with nothing running.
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
    // value_streams was filled in the order of `chosen`, so index i means the same column in both.
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const auto& info = part.properties()[chosen[i]];
        StreamedColumn column{info.name, info.type, std::nullopt, std::nullopt};
        if (scalar(info.type)) {
            column.values.emplace(ex, std::move(value_streams[i]), group);
        } else {
            // Drained rather than left unread, so the column does not hold up the download before
            // the first row refuses it.
            column.refused.emplace(ex, std::move(value_streams[i]));
        }
        rows.columns.push_back(std::move(column));
    }
    // Comes last of the takes: the point, height, primitive and chosen value streams have left
    // their slots, so only what the table does not show is found, skipped cell columns included.
    for (auto& d : drain_untaken(ex, part)) drained.push_back(std::move(d));
    auto file = files.file_for_single_extension(meta.name, "csv");
    if (!file) co_return std::unexpected(std::move(file.error()));
    // From here to the end, each early co_return destroys both guards while they are still armed.
    // A new exit path needs no clean-up of its own as long as it comes before keep() and disarm().
    writer_helper::TempOutputGuard created(files.output_directory() / file->file_name, "CSV output");
    file_writer::EntryGuard entry(files, meta.name, "csv");
    rows.out = file->stream.get();
    std::vector<std::string_view> names;
    // The views point into rows.columns, so no column may be added or moved while `names` is in
    // use.
    for (const auto& c : rows.columns) names.push_back(c.name);
    if (auto r = write_header(*rows.out, names, files); !r) co_return std::unexpected(std::move(r.error()));

    // One cell per column, overwritten by each row.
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
                // The total is the rows written, the point in hand and the points still to come.
                // With 5 points and 3 values, the fourth point fails: 3 + 1 + 1 = 5.
                auto rest = co_await count_rest(*points);
                if (!rest) co_return std::unexpected(std::move(rest.error()));
                co_return tev_helper::failf("{} {} points", r.error().root(), rows.rows + 1 + *rest);
            }
        }
    } else {
        const auto& grid = part.grid();
        if (!grid) co_return tev_helper::fail("The grid part has no grid header");
        rows.unit = "cells";
        // Empty when the product of the three extents overflows. The count serves the messages;
        // the loops run on the bounds.
        const auto count = grid->bounds.count();
        if (!count) co_return tev_helper::fail("The grid's cell count does not fit 64 bits");
        const auto& b = grid->bounds;
        std::uint64_t taken_heights = 0;
        // Upper bounds are exclusive and x runs fastest, then y, then z. Values and heights carry
        // no index, so they are matched to cells by this order alone: bounds of 2 by 2 by 1 from
        // zero give (0,0), (1,0), (0,1), (1,1).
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
                        // Three layers are told apart: `h` holds an error or an item, `*h` is
                        // empty at the end of the stream, and the inner optional is empty for a
                        // sample without a height. In the last case p.z keeps the computed centre,
                        // and z_present tells the row that it is no sample.
                        z_present = (*h)->has_value();
                        if (z_present) p.z = ***h;
                    }
                    auto r = co_await rows.row(p, buf, short_column, z_present);
                    if (!r) {
                        if (!short_column) co_return std::unexpected(std::move(r.error()));
                        // Unlike the point case, the total is known from the bounds, so nothing is
                        // left to count.
                        co_return tev_helper::failf("{} {} cells", r.error().root(), *count);
                    }
                }
            }
        }
        // One more read is enough to tell that there are too many heights; the rest is not
        // counted, so the message says "more than".
        if (heights) {
            auto extra = co_await heights->next();
            if (!extra) co_return std::unexpected(std::move(extra.error()));
            if (*extra) {
                co_return tev_helper::failf("Property elevation has more than {} values for {} cells", taken_heights,
                                            *count);
            }
        }
    }
    // Written columns are checked before the drained streams, so a length mismatch in a column is
    // reported ahead of an error in a stream the table does not show.
    if (auto ends = co_await rows.check_ends(); !ends) co_return std::unexpected(std::move(ends.error()));
    // The write ends with the streams it drained, whose checks pass only
    // at the part's footer.
    for (auto& d : drained) {
        if (auto end = co_await d.finish(); !end) co_return std::unexpected(std::move(end.error()));
    }
    // Reached only when every row is written and every stream has ended without error.
    entry.keep();
    created.disarm();
    co_return std::move(files);
}

} // namespace

asio::awaitable<Result<FileWriter>> write_geometry(FileWriter files, rg::ReceivingGeometry part) {
    co_return co_await write_received(std::move(files), std::move(part));
}

// Streams the table when the download offers a part that can be streamed, and otherwise collects
// the whole geometry first. Either way the caller gets the file writer back or the first error.
asio::awaitable<Result<FileWriter>> write_download(FileWriter files, rg::FeatureDownload& download) {
    auto part = co_await tev_network::writer_downloads::streamed_part(download);
    if (!part) co_return std::unexpected(std::move(part.error()));
    // No error but no part either: this download cannot be streamed, so it takes the
    // whole-geometry path.
    if (!*part) {
        auto geometry = co_await download.into_buffered_geometry();
        if (!geometry) co_return std::unexpected(std::move(geometry.error()));
        co_return co_await write_file(std::move(files), std::move(*geometry));
    }
    // Copied because the part is moved away on the next line, while the name is needed at the end.
    const std::string name = (*part)->metadata().name;
    auto written = co_await in_write_file_span(write_received(std::move(files), std::move(**part)));
    if (!written) {
        // The download may still be sending when the write fails, so it is cancelled before the
        // write's error is returned.
        co_await download.cancel();
        co_return std::unexpected(std::move(written.error()));
    }
    // A written table is not yet success: an error that the download reports after its last part
    // still fails the call.
    if (auto end = co_await download.finish_after_last_part(); !end) co_return std::unexpected(std::move(end.error()));
    co_return close_written(std::move(written), name);
}

} // namespace tev_writers::csv
