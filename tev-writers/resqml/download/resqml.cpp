// The RESQML writer fed by the download: every stream of a part is read by
// a task of its own into the part's spool (the download hands out messages
// in the order they were stored, so no stream may wait for another), then
// the writer writes the package over the spooled files. Memory stays flat:
// one message per stream while spooling. Multi-lines (whose segments are
// joined into polylines) and collections of several parts are assembled in
// memory first.

#include <filesystem>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tev_network/writer_downloads/stream_pump.hpp"
#include "tev_network/writer_downloads/streamed_part.hpp"
#include "tev_geometry/transformator/srs_compare.hpp"
#include "tev_network/writer_downloads/resqml.hpp"
#include "tev_writers/resqml/spooled.hpp"

namespace tev_writers::resqml {

namespace {

namespace fs = std::filesystem;
namespace rg = tev_network::receiving_geometry;
using tev_geometry::GeometryKind;
using Ledger = std::shared_ptr<file_writer::FileLedger>;
using Done = asio::experimental::concurrent_channel<void(std::error_code, Result<void>)>;

// Reads `stream` to its end, handing each message to `take`; the first
// failure ends it.
template <class Stream, class Take>
asio::awaitable<Result<void>> read_all(Stream stream, Take take) {
    for (;;) {
        // There are three outcomes: an error, an empty value at the normal end of the stream, or a
        // message. Only a message goes round the loop again, and a failing `take` leaves the rest
        // of the stream unread.
        auto m = co_await tev_network::writer_downloads::next_of(stream);
        if (!m) co_return std::unexpected(std::move(m.error()));
        if (!*m) co_return Result<void>{};
        if (auto r = take(**m); !r) co_return r;
    }
}

// `stream` into a new spool file at `path`, each message put by `put`.
template <class Stream, class Put>
asio::awaitable<Result<void>> spool(Stream stream, fs::path path, Ledger ledger, Put put) {
    // The file is created before the first message is read, so a file that can't be created fails
    // the task without touching the stream.
    auto f = SpoolFile::create(path, std::move(ledger));
    if (!f) co_return std::unexpected(std::move(f.error()));
    // The lambda refers to `f` and `put` in this coroutine's frame, so the read has to be awaited
    // here; returning the inner awaitable unawaited would leave it with dangling references.
    co_return co_await read_all(std::move(stream), [&f, &put](const auto& m) { return put(*f, m); });
}

// Streams read side by side, each by its own task into its own file.
class Spooler {
public:
    Spooler(asio::any_io_executor ex, Ledger ledger) : ex_(std::move(ex)), ledger_(std::move(ledger)) {}

    template <class Stream>
    void items(Stream stream, fs::path path) {
        // Calling spool() only builds the task: an asio awaitable doesn't start until it is
        // awaited or spawned, which run() does. The stream, path and ledger are passed by value
        // and so live in the task's frame after this method returns.
        tasks_.push_back(spool(std::move(stream), std::move(path), ledger_, [](SpoolFile& f, const auto& items) {
            // Items go to the file as their raw bytes in memory, so their type must be plain data
            // without pointers. A message of 100 items of 24 bytes adds 2400 bytes.
            return f.put(items.data(), items.size() * sizeof(items[0]));
        }));
    }
    void values(rg::PropertyValueStream stream, fs::path path) {
        tasks_.push_back(spool(std::move(stream), std::move(path), ledger_,
                               [](SpoolFile& f, const auto& batch) { return f.put_values(batch); }));
    }
    void elevations(rg::ElevationStream stream, fs::path path) {
        // Heights are put one at a time, and the first that fails ends the task with its error.
        tasks_.push_back(spool(std::move(stream), std::move(path), ledger_, [](SpoolFile& f, const auto& heights) {
            for (const auto& h : heights) {
                if (auto r = f.put_elevation(h); !r) return r;
            }
            return Result<void>{};
        }));
    }
    void flags(rg::ByteStream stream, fs::path path) {
        tasks_.push_back(spool(std::move(stream), std::move(path), ledger_,
                               [](SpoolFile& f, const auto& bytes) { return f.put_flag_bytes(bytes); }));
    }
    void split_nodes(rg::SplitNodeStream stream, std::vector<tev_geometry::FullSplitNode>& out) {
        // These records are collected in memory, not in a file. `out` is held by reference, so it
        // must stay alive and in place until run() has finished.
        tasks_.push_back(read_all(std::move(stream), [&out](const tev_geometry::FullSplitNode& n) {
            out.push_back(n);
            return Result<void>{};
        }));
    }
    void faces(rg::CellFaceStream stream, std::vector<std::pair<std::uint64_t, tev_geometry::SplitFaceDirection>>& out) {
        // Only the cell index and the direction are kept from each message, again in the caller's
        // vector.
        tasks_.push_back(read_all(std::move(stream), [&out](const auto& cell) {
            out.emplace_back(cell.cell_index, cell.orientation);
            return Result<void>{};
        }));
    }

    // Runs every task; the first failure is the result, after all ended.
    asio::awaitable<Result<void>> run() {
        const std::size_t n = tasks_.size();
        // The channel has room for every task's single result, so try_send below never finds it
        // full and no result is lost. It is shared with the handlers, which may run after this
        // frame is gone if the wait is cut short.
        auto done = std::make_shared<Done>(ex_, n + 1);
        for (auto& t : tasks_) {
            asio::co_spawn(ex_, std::move(t), [done](std::exception_ptr e, Result<void> r) {
                // An exception becomes an ordinary failure so that the task still sends its one
                // result; without it the loop below would wait for a message that never comes.
                if (e) r = tev_helper::fail("A download stream failed while it was spooled");
                done->try_send(std::error_code{}, std::move(r));
            });
        }
        tasks_.clear();
        Result<void> first;
        // The loop takes all n results even after a failure, because the tasks still running write
        // into files and vectors of the caller. `first` starts as success and is replaced once: if
        // two tasks fail, the one whose result arrives first is reported.
        for (std::size_t i = 0; i < n; ++i) {
            std::error_code ec;
            auto r = co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
            // This is set when the wait itself is broken off, for example by cancellation; a
            // failed stream arrives in `r` instead.
            if (ec) co_return tev_helper::fail("The download ended while it was spooled");
            if (!r && first) first = std::move(r);
        }
        co_return first;
    }

private:
    asio::any_io_executor ex_;
    Ledger ledger_;
    std::vector<asio::awaitable<Result<void>>> tasks_;
};

// The writer's view of the part's header.
PartHeader header_of(const rg::ReceivingGeometry& part) {
    PartHeader h;
    h.kind = part.kind();
    h.meta = part.metadata();
    // Columns keep the order of the part's properties, since write_part uses the same index for
    // the property stream and for the column's file.
    for (const auto& c : part.properties()) h.columns.push_back({c.name, c.type, c.cell_aligned});
    if (const auto& g = part.grid()) {
        PartGrid grid{g->bounds, g->orientation, g->has_elevation, {}, g->prop_alignment};
        // Split faces keep their order too: index f names the face here and picks its stream and
        // its vector in write_part.
        for (const auto& f : g->split_faces) grid.split_faces.push_back(f.name);
        h.grid = std::move(grid);
    }
    return h;
}

asio::awaitable<Result<FileWriter>> write_part(const ResqmlWriter& state, FileWriter files, rg::ReceivingGeometry part) {
    const auto kind = part.kind();
    // Refused before any stream is taken or spool file opened.
    if (kind == GeometryKind::Tetrahedral) co_return tev_helper::fail("Solids are not supported by the Resqml writer (a Tetrahedral given).");
    if (kind == GeometryKind::MultiLine || kind == GeometryKind::Segy2D) {
        auto whole = co_await std::move(part).into_buffered_geometry();
        if (!whole) co_return std::unexpected(std::move(whole.error()));
        co_return co_await state.write(std::move(files), std::move(*whole));
    }
    // `files` is only lent here: its ledger is needed for the spooler below, and it is moved away
    // in the final write.
    auto spool = PartSpool::open(files, header_of(part));
    if (!spool) co_return std::unexpected(std::move(spool.error()));
    auto& s = **spool;
    // This refers into `part` and may be empty; it is dereferenced only for the grid kinds and
    // SGrid. SGrid is left out of `grid_kind` because its shape comes as points, not as
    // elevations.
    const auto& grid = part.grid();
    const bool grid_kind = kind == GeometryKind::Voxet || kind == GeometryKind::ElevationGrid || kind == GeometryKind::Segy3D;

    Spooler spooler(co_await asio::this_coro::executor, files.ledger());
    // From here each stream the kind requires is taken and queued, and a missing one fails the
    // write. Nothing is read until run(), so these early returns leave no task behind.
    if (kind == GeometryKind::PointSet || kind == GeometryKind::Tin || kind == GeometryKind::SGrid) {
        auto st = part.take_point_stream();
        if (!st) co_return tev_helper::fail(kind == GeometryKind::SGrid ? "No points found on SGrid"
                                                                         : "No point stream found on point set.");
        spooler.items(std::move(*st), s.points_file());
    }
    if (kind == GeometryKind::Tin) {
        auto st = part.take_triangle_stream();
        if (!st) co_return tev_helper::fail("No point stream found on point set.");
        spooler.items(std::move(*st), s.triangles_file());
    }
    if (grid_kind && grid->has_elevation) {
        auto st = part.take_elevation_stream();
        if (!st) co_return tev_helper::fail("No values found for elevation.");
        spooler.elevations(std::move(*st), s.elevation_file());
    }
    if (kind == GeometryKind::SGrid) {
        // Flags, split nodes and split faces are optional: an absent stream queues nothing and
        // isn't an error.
        if (auto st = part.take_node_flag_stream()) spooler.flags(std::move(*st), s.flags_file());
        if (auto st = part.take_split_node_stream()) spooler.split_nodes(std::move(*st), s.split_nodes());
        for (std::size_t f = 0; f < grid->split_faces.size(); ++f) {
            if (auto st = part.take_cell_face_stream(f)) spooler.faces(std::move(*st), s.split_face(f));
        }
    }
    const auto& infos = part.properties();
    for (std::size_t k = 0; k < infos.size(); ++k) {
        // A stream can be taken from the part once, so an empty result here means that the values
        // have gone to another reader.
        auto st = part.take_property_stream(k);
        if (!st) co_return tev_helper::failf("Values of property {} were already taken by another reader", infos[k].name);
        spooler.values(std::move(*st), s.column_file(k));
    }
    // All streams must be queued before this call: messages come in stored order, and one for a
    // stream nobody reads would hold up the others. The package is written only after every task
    // has ended without failure, so the writer sees complete files.
    if (auto r = co_await spooler.run(); !r) co_return std::unexpected(std::move(r.error()));
    co_return s.write(state, std::move(files));
}

} // namespace

asio::awaitable<Result<FileWriter>> write_download(const ResqmlWriter& writer, FileWriter files,
                                                   rg::FeatureDownload& download) {
    auto part = co_await tev_network::writer_downloads::streamed_part(download);
    if (!part) co_return std::unexpected(std::move(part.error()));
    // An empty result without an error means that the download can't be spooled as one part, so it
    // is assembled and goes through the in-memory write.
    if (!*part) {
        auto geometry = co_await download.into_buffered_geometry();
        if (!geometry) co_return std::unexpected(std::move(geometry.error()));
        if (writer.checked_record) {
            // The check only warns; the write goes on whatever it finds, and it is skipped when
            // the geometry yields no centre.
            if (const auto centre = tev_geometry::transformator::srs::extent_centre(*geometry)) {
                tev_geometry::transformator::srs::warn_when_record_disagrees(*writer.checked_record, centre->x, centre->y);
            }
        }
        co_return co_await writer.write(std::move(files), std::move(*geometry));
    }
    ResqmlWriter state = writer.copy_for_write();
    auto written = co_await write_part(state, std::move(files), std::move(**part));
    // The copy is released before the result is looked at, so a failed write gives it back as
    // well.
    ResqmlWriter::release_copy(state);
    if (!written) {
        // A failed write may leave streams unread, so the download is cancelled rather than
        // finished.
        co_await download.cancel();
        co_return std::unexpected(std::move(written.error()));
    }
    // The download can still fail after its last part. That failure is then the result, and the
    // finished `written` is dropped instead of being returned.
    if (auto end = co_await download.finish_after_last_part(); !end) co_return std::unexpected(std::move(end.error()));
    co_return written;
}

} // namespace tev_writers::resqml
