// The download form: every stream of a part is read by a task of its own
// into a spool file beside the output (the download hands out messages in
// the order they were stored, so no stream may wait for another), then the
// same writers as for memory run over the spooled files. Memory stays flat:
// one message per stream while spooling, one slab per array while writing.
// Multi-lines (whose segments are joined into polylines) and collections of
// several parts are assembled in memory first.

#include "tev_writers/resqml/resqml.hpp"

#include <cstdio>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "mod_internal.hpp"
#include "tev_geometry/transformator/srs_compare.hpp"
#include "tev_writers/writer_helper.hpp"
#include "tev_writers/writer_helper/output_file.hpp"

namespace tev_writers::resqml {

namespace {

namespace fs = std::filesystem;
namespace rg = tev_network::receiving_geometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyType;

// Lets a unique_ptr own a C stream, so an early return out of a function or a coroutine closes it
// too. fclose also flushes what stdio still holds, and a spool task's file is closed when its
// coroutine ends, before any reader opens it.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Mode "wb" creates the file or empties an existing one, "rb" needs it to exist. A successful
// result never holds a null pointer, so callers use it without a test of their own.
Result<FilePtr> open_file(const fs::path& path, const char* mode) {
    FilePtr f(std::fopen(path.c_str(), mode));
    if (!f) return tev_helper::failf("Could not open the spool file {}", path.string());
    return f;
}

// The spool is scratch of the write on the output's disk: what goes into
// it counts against the write's output room as it is written.
using Ledger = std::shared_ptr<file_writer::FileLedger>;

Result<void> put(std::FILE* f, const void* data, std::size_t bytes, const Ledger& ledger) {
    // The bytes are charged before they are written: a refusal by the meter ends the write with
    // nothing of this block on disk. Without a ledger, or with one that has no meter, nothing is
    // charged.
    if (const auto meter = ledger ? ledger->meter() : nullptr) {
        if (auto room = meter->add(bytes); !room) return room;
    }
    // An empty batch may come with a null data pointer, so fwrite is not called for it.
    if (bytes != 0 && std::fwrite(data, 1, bytes, f) != bytes) return tev_helper::fail("Could not write a spool file");
    return {};
}

// Items of a spooled array, front to back.
template <class T>
class SpoolSource final : public arrays::Source<T> {
public:
    // Takes over a file standing at its start. Each source has its own FILE and so its own
    // position: two sources over one path do not disturb each other.
    explicit SpoolSource(FilePtr f) : f_(std::move(f)) {}
    // fread counts whole items, which gives the contract of Source directly: 70000 items read
    // through spans of 65536 come back as 65536, 4464 and then 0. The bytes are memory images, so
    // T must be the very type that was spooled.
    Result<std::size_t> read(std::span<T> out) override {
        return std::fread(out.data(), sizeof(T), out.size(), f_.get());
    }

private:
    FilePtr f_;
};

// A spooled column: F64 as doubles, F32 as floats, integers as (value,
// presence) pairs, texts as (presence, length, bytes).
class SpoolColumn final : public arrays::ColumnSource {
public:
    explicit SpoolColumn(FilePtr f) : f_(std::move(f)) {}
    Result<std::size_t> read(arrays::ValueKind kind, arrays::Slab& slab, std::size_t max,
                             arrays::Categories& categories) override {
        // The file carries no tag for its kind: `kind` must match the type the column was spooled
        // from, or the bytes are cut at the wrong places. The slab's vectors must already have
        // their size, as they bound the read along with `max`.
        std::FILE* f = f_.get();
        switch (kind) {
        // Missing floats were spooled as NaN, so the two float kinds need no presence bytes and
        // leave slab.present alone.
        case arrays::ValueKind::F64: return std::fread(slab.f64.data(), sizeof(double), std::min(max, slab.f64.size()), f);
        case arrays::ValueKind::F32: return std::fread(slab.f32.data(), sizeof(float), std::min(max, slab.f32.size()), f);
        case arrays::ValueKind::Int: {
            std::size_t n = 0;
            for (; n < std::min(max, slab.i64.size()); ++n) {
                std::int64_t v = 0;
                std::uint8_t p = 0;
                // A record is 9 bytes, the 8 of the value and then its presence, read field by
                // field in the order spool_value appended them. The end of the file shows as a
                // failed read, and n then counts the complete records.
                if (std::fread(&v, sizeof v, 1, f) != 1 || std::fread(&p, 1, 1, f) != 1) break;
                slab.i64[n] = v;
                slab.present[n] = p;
            }
            return n;
        }
        case arrays::ValueKind::Text: {
            std::size_t n = 0;
            for (; n < std::min(max, slab.i64.size()); ++n) {
                std::uint8_t p = 0;
                std::uint32_t len = 0;
                // Each record starts with 5 bytes, presence and then length, also for a missing
                // text, whose length is 0. The length has to be read even when p is 0, or the next
                // record would start in the wrong place.
                if (std::fread(&p, 1, 1, f) != 1 || std::fread(&len, sizeof len, 1, f) != 1) break;
                // The buffer is a member so that its capacity is reused from one text to the next
                // and from one slab to the next.
                text_.resize(len);
                if (len != 0 && std::fread(text_.data(), 1, len, f) != len) break;
                slab.present[n] = p;
                if (p == 0) {
                    // A missing text takes key 0 without asking the categories, which keeps it
                    // apart from a present text that reads "NULL".
                    slab.i64[n] = 0;
                } else {
                    // Keys are given out in reading order, so the values a, missing, b, a become
                    // 1, 0, 2, 1 in a fresh table. The table belongs to the caller and carries on
                    // over the slabs of a column.
                    auto key = categories.key(text_);
                    if (!key) return std::unexpected(std::move(key.error()));
                    slab.i64[n] = *key;
                }
            }
            return n;
        }
        }
        return std::size_t{0};
    }

private:
    FilePtr f_;
    std::string text_;
};

// Appends the spooled form of one value to `out` (a batch is written with
// one call, not one per value).
Result<void> spool_value(std::string& out, const tev_geometry::PropertyValue& value) {
    // Fields go out in the machine's own byte order and without padding. That is enough because
    // SpoolColumn reads them back within the same write.
    const auto add = [&out](const void* data, std::size_t bytes) {
        out.append(static_cast<const char*>(data), bytes);
        return Result<void>{};
    };
    return std::visit(
        [&](const auto& v) -> Result<void> {
            using V = typename std::decay_t<decltype(v)>::value_type;
            // Each alternative of the variant holds an optional, and V is the type inside it. From
            // here on a missing float and a present NaN are the same value.
            if constexpr (std::is_same_v<V, double>) {
                const double d = v ? *v : std::numeric_limits<double>::quiet_NaN();
                return add(&d, sizeof d);
            } else if constexpr (std::is_same_v<V, float>) {
                const float d = v ? *v : std::numeric_limits<float>::quiet_NaN();
                return add(&d, sizeof d);
            } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, bool>) {
                // Booleans are widened to 64 bits so that they share the integer record: true is
                // stored as 1 with presence 1. A missing value is 0 with presence 0, and only that
                // byte tells it from a real 0.
                const std::int64_t i = v ? static_cast<std::int64_t>(*v) : 0;
                const std::uint8_t p = v ? 1 : 0;
                add(&i, sizeof i);
                return add(&p, 1);
            } else if constexpr (std::is_same_v<V, std::string>) {
                const std::uint8_t p = v ? 1 : 0;
                // The length field has 32 bits. The check comes before the first append, so a text
                // that is too long leaves no half record in `out`.
                if (v && v->size() > 0xFFFFFFFFULL) return tev_helper::fail("A text value is too long for the package");
                const auto len = static_cast<std::uint32_t>(v ? v->size() : 0);
                add(&p, 1);
                add(&len, sizeof len);
                if (len != 0) add(v->data(), len);
                return {};
            } else {
                return tev_helper::fail("Vectorised properties are not supported by the RESQML Writer.");
            }
        },
        value.value);
}

using Done = asio::experimental::concurrent_channel<void(std::error_code, Result<void>)>;

// Stream, path and ledger are taken by value because the coroutine body starts only when it is
// spawned, long after the call that made it; references to the caller's arguments could be gone by
// then.
template <class Stream>
asio::awaitable<Result<void>> spool_items(Stream stream, fs::path path, Ledger ledger) {
    auto f = open_file(path, "wb");
    if (!f) co_return std::unexpected(std::move(f.error()));
    for (;;) {
        auto batch = co_await stream.next_batch();
        if (!batch) co_return std::unexpected(std::move(batch.error()));
        // A batch has three outcomes: an error, an empty optional for the end of the stream, or
        // items. A batch that is present but holds no items writes nothing and the loop goes on.
        if (!*batch) break;
        const auto& items = **batch;
        // sizeof does not evaluate items[0], so the expression is fine for a batch without items.
        // The file becomes a plain array of the item type, which spooled<T> relies on when it
        // derives the count from the size.
        if (auto r = put(f->get(), items.data(), items.size() * sizeof(items[0]), ledger); !r) co_return r;
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> spool_values(rg::PropertyValueStream stream, fs::path path, Ledger ledger) {
    auto f = open_file(path, "wb");
    if (!f) co_return std::unexpected(std::move(f.error()));
    // One buffer serves all batches; clear keeps its capacity. A batch is encoded completely
    // before it is written, so a value that cannot be spooled keeps its whole batch out of the
    // file.
    std::string bytes;
    for (;;) {
        auto batch = co_await stream.next_batch();
        if (!batch) co_return std::unexpected(std::move(batch.error()));
        if (!*batch) break;
        bytes.clear();
        for (const auto& v : **batch) {
            if (auto r = spool_value(bytes, v); !r) co_return r;
        }
        if (auto r = put(f->get(), bytes.data(), bytes.size(), ledger); !r) co_return r;
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> spool_elevations(rg::ElevationStream stream, fs::path path, Ledger ledger) {
    auto f = open_file(path, "wb");
    if (!f) co_return std::unexpected(std::move(f.error()));
    for (;;) {
        auto v = co_await stream.next();
        if (!v) co_return std::unexpected(std::move(v.error()));
        if (!*v) break;
        // A missing elevation becomes NaN, which keeps one double per node: dropping it would
        // shift every later node to the wrong place.
        const double d = (*v)->value_or(std::numeric_limits<double>::quiet_NaN());
        if (auto r = put(f->get(), &d, sizeof d, ledger); !r) co_return r;
    }
    co_return Result<void>{};
}

// Node flag bytes as one word per node, read as the model reads them.
asio::awaitable<Result<void>> spool_flags(rg::ByteStream stream, fs::path path, Ledger ledger) {
    auto f = open_file(path, "wb");
    if (!f) co_return std::unexpected(std::move(f.error()));
    // Chunks may end in the middle of a word, so up to 3 bytes wait here for the next chunk. With
    // chunks of 6 and 2 bytes, the first gives one word and leaves 2 bytes, the second completes
    // the other word.
    std::string rest;
    std::vector<std::uint32_t> words;
    for (;;) {
        auto chunk = co_await stream.next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) break;
        rest += **chunk;
        words.clear();
        std::size_t i = 0;
        for (; i + 4 <= rest.size(); i += 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(rest.data() + i);
            // The stream has the highest byte first: 00 00 01 02 is 258. The shifts give that
            // value on any machine, and the words are then stored in native order so that
            // SpoolSource can read them straight into integers.
            words.push_back((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
                            std::uint32_t{b[3]});
        }
        rest.erase(0, i);
        if (auto r = put(f->get(), words.data(), words.size() * 4, ledger); !r) co_return r;
    }
    co_return Result<void>{};
}

// Split nodes are kept in memory instead of a file. `out` is a bare pointer into the caller's
// data, which must neither move nor end before Spooler::run has returned.
asio::awaitable<Result<void>> collect_split_nodes(rg::SplitNodeStream stream, std::vector<tev_geometry::FullSplitNode>* out) {
    for (;;) {
        auto n = co_await stream.next();
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (!*n) co_return Result<void>{};
        out->push_back(**n);
    }
}

asio::awaitable<Result<void>> collect_faces(rg::CellFaceStream stream, detail::SplitFaceInput* out) {
    for (;;) {
        auto n = co_await stream.next();
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (!*n) co_return Result<void>{};
        // Faces arrive one at a time and keep the order of the stream. Each split face has a task
        // and a list of its own, so tasks running side by side never append to the same vector.
        out->faces.emplace_back((*n)->cell_index, (*n)->orientation);
    }
}

// Streams read side by side, each by its own task into its own file.
class Spooler {
public:
    Spooler(asio::any_io_executor ex, fs::path dir, Ledger ledger)
        : ex_(std::move(ex)), dir_(std::move(dir)), ledger_(std::move(ledger)) {}

    // Only queues the task: the path returned names a file that does not exist until run has
    // started it. Names must differ within the folder, since a second task with the same name
    // would empty the first one's file.
    template <class Stream>
    fs::path items(Stream stream, std::string name) {
        auto path = dir_ / name;
        tasks_.push_back(spool_items(std::move(stream), path, ledger_));
        return path;
    }
    fs::path values(rg::PropertyValueStream stream, std::string name) {
        auto path = dir_ / name;
        tasks_.push_back(spool_values(std::move(stream), path, ledger_));
        return path;
    }
    fs::path elevations(rg::ElevationStream stream, std::string name) {
        auto path = dir_ / name;
        tasks_.push_back(spool_elevations(std::move(stream), path, ledger_));
        return path;
    }
    fs::path flags(rg::ByteStream stream, std::string name) {
        auto path = dir_ / name;
        tasks_.push_back(spool_flags(std::move(stream), path, ledger_));
        return path;
    }
    // Keeps the address of `out`, unlike the calls that return a path; the vector must stay where
    // it is until run is over.
    void split_nodes(rg::SplitNodeStream stream, std::vector<tev_geometry::FullSplitNode>& out) {
        tasks_.push_back(collect_split_nodes(std::move(stream), &out));
    }
    void faces(rg::CellFaceStream stream, detail::SplitFaceInput& out) {
        tasks_.push_back(collect_faces(std::move(stream), &out));
    }

    // Runs every task; the first failure is the result, after all ended.
    asio::awaitable<Result<void>> run() {
        const std::size_t n = tasks_.size();
        // Every task sends exactly one result, so with room for n + 1 try_send finds a place even
        // while nobody is receiving. The handlers share ownership of the channel, which keeps it
        // alive should this coroutine end before them.
        auto done = std::make_shared<Done>(ex_, n + 1);
        for (auto& t : tasks_) {
            asio::co_spawn(ex_, std::move(t), [done](std::exception_ptr e, Result<void> r) {
                // An exception is turned into an ordinary failure so that this task is counted as
                // well; the loop below waits for n results and would otherwise never finish.
                if (e) r = tev_helper::fail("A download stream failed while it was spooled");
                done->try_send(std::error_code{}, std::move(r));
            });
        }
        // The awaitables were moved into co_spawn and only empty shells remain. n was taken
        // beforehand because the size is 0 from here on.
        tasks_.clear();
        Result<void> first;
        for (std::size_t i = 0; i < n; ++i) {
            std::error_code ec;
            auto r = co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return tev_helper::fail("The download ended while it was spooled");
            // The first failure is the first to arrive, not that of the first task queued. The
            // loop still collects the rest, because running tasks write into the spool folder and
            // into vectors of the caller, which may go away once this returns.
            if (!r && first) first = std::move(r);
        }
        co_return first;
    }

private:
    asio::any_io_executor ex_;
    fs::path dir_;
    Ledger ledger_;
    std::vector<asio::awaitable<Result<void>>> tasks_;
};

// infos and paths run in parallel: path k holds the values of column k. Each call opens the files
// afresh at their start, so it can be called again for another pass. `all_cells` makes every
// column cell aligned whatever its own flag says.
Result<std::vector<arrays::ColumnInput>> spooled_columns(const std::vector<rg::PropertyColumnInfo>& infos,
                                                         const std::vector<fs::path>& paths, bool all_cells) {
    std::vector<arrays::ColumnInput> out;
    for (std::size_t k = 0; k < infos.size(); ++k) {
        auto f = open_file(paths[k], "rb");
        if (!f) return std::unexpected(std::move(f.error()));
        out.push_back({infos[k].name, infos[k].type, all_cells || infos[k].cell_aligned,
                       std::make_unique<SpoolColumn>(std::move(*f))});
    }
    return out;
}

// Opens a spooled array and derives its item count from the file size: 80 bytes of doubles are 10
// items. This works only for files of fixed-size items, so not for text columns, and only after
// the writing task has closed the file.
template <class T>
Result<std::pair<SpoolSource<T>, std::uint64_t>> spooled(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return tev_helper::failf("Could not read the spool file {}", path.string());
    auto f = open_file(path, "rb");
    if (!f) return std::unexpected(std::move(f.error()));
    return std::pair<SpoolSource<T>, std::uint64_t>(SpoolSource<T>(std::move(*f)), size / sizeof(T));
}

// Refuses what cannot be written, then spools every stream, then writes the package from the
// spool. `state` is a reference held across suspensions, so the caller must keep it alive until
// this coroutine has finished.
asio::awaitable<Result<FileWriter>> write_part(const ResqmlWriter& state, FileWriter files, rg::ReceivingGeometry part) {
    const auto kind = part.kind();
    // A copy, as is the kind: the multi-line branch moves the part away.
    const auto meta = part.metadata();
    const detail::WriteSettings settings{state.originator, state.srs_code};
    if (kind == GeometryKind::Tetrahedral) co_return tev_helper::fail("Solids are not supported by the Resqml writer (a Tetrahedral given).");
    // These kinds leave for the in-memory writer before any stream is taken and before a spool
    // folder exists. `files` and the part are both moved here, so nothing below may run
    // afterwards.
    if (kind == GeometryKind::MultiLine || kind == GeometryKind::Segy2D) {
        auto whole = co_await std::move(part).into_buffered_geometry();
        if (!whole) co_return std::unexpected(std::move(whole.error()));
        co_return co_await state.write(std::move(files), std::move(*whole));
    }
    if (auto ok = check_xml_text(meta.name); !ok) co_return std::unexpected(std::move(ok.error()));
    const auto& infos = part.properties();
    // Types are checked from the header, so a column that cannot be written fails before its
    // values are downloaded.
    for (const auto& p : infos) {
        if (auto ok = arrays::check_column(p.name, p.type); !ok) co_return std::unexpected(std::move(ok.error()));
    }
    const detail::Common common{meta.name, meta.temporal_z_axis, meta.origin};
    // These kinds are described by bounds and orientation, with elevations at most. An SGrid
    // brings its own points and is therefore handled apart, though it needs the grid header too.
    const bool grid_kind = kind == GeometryKind::Voxet || kind == GeometryKind::ElevationGrid || kind == GeometryKind::Segy3D;
    const auto& grid = part.grid();
    if ((grid_kind || kind == GeometryKind::SGrid) && !grid) co_return tev_helper::fail("The grid part has no grid header");
    // Counts known from the header are checked before anything is read.
    if (grid_kind) {
        // Called for its checks alone; the count is not used here. The null stands for the
        // elevation source, which does not exist before the spooling.
        auto n = detail::grid_values(common, detail::GridInput{grid->bounds, grid->orientation, nullptr});
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (!grid->has_elevation) {
            if (auto room = detail::check_grid_room(files.output_directory(), common,
                                                    detail::GridInput{grid->bounds, grid->orientation, nullptr});
                !room) {
                co_return std::unexpected(std::move(room.error()));
            }
            // What lets the package through is an upper bound of it: the
            // nodes, every column at 8 bytes a node (no column has more
            // values), and the fixed parts counted high as in memory.
            const auto [ni, nj, nk] = *grid->bounds.extents();
            using tev_helper::WideCount;
            // Extents count cells, and each axis has one node more: 10 x 20 x 5 cells give 11 x 21
            // x 6 = 1386 nodes. Each factor is widened first, so the sums and products are all
            // computed in WideCount.
            const WideCount nodes = (WideCount{ni} + 1) * (WideCount{nj} + 1) * (WideCount{nk} + 1);
            // For those 1386 nodes, at three doubles each, this is 327680 + 33264 = 360944 bytes
            // plus 8 per byte of the name. Each column then adds 8192 + 11088 = 19280 and 8 per
            // byte of its own name.
            WideCount bytes = 256 * 1024 + 64 * 1024 + 8 * meta.name.size() + nodes * 24;
            for (const auto& p : infos) bytes += 8 * 1024 + 8 * p.name.size() + nodes * 8;
            if (auto room = writer_helper::check_output_room_bytes(files.output_directory(), meta.name, nodes, bytes);
                !room) {
                co_return std::unexpected(std::move(room.error()));
            }
        }
    }
    if (kind == GeometryKind::SGrid) {
        auto n = detail::sgrid_counts(common, grid->bounds);
        if (!n) co_return std::unexpected(std::move(n.error()));
        for (const auto& f : grid->split_faces) {
            if (auto ok = check_xml_text(f.name); !ok) co_return std::unexpected(std::move(ok.error()));
        }
    }

    // A fresh id in the folder name keeps writes that run at the same time out of each other's
    // spool.
    auto temp = package::new_uuid();
    if (!temp) co_return std::unexpected(std::move(temp.error()));
    auto spool_path = files.scratch_path(fmt::format("resqml-spool-{}", tev_helper::to_string(*temp)));
    if (!spool_path) co_return std::unexpected(std::move(spool_path.error()));
    const fs::path dir = std::move(*spool_path);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) co_return tev_helper::failf("Could not make the spool folder {}: {}", dir.string(), ec.message());
    // Declared ahead of everything that opens a spool file. Destructors run in reverse order, so
    // those files are closed by the time the guard's own destructor runs, on the error returns as
    // well.
    writer_helper::TempOutputGuard spool_guard(dir, "RESQML spool");

    Spooler spooler(co_await asio::this_coro::executor, dir, files.ledger());
    // A path is set only when its stream was queued, and the code after the spooling decides by
    // these which files there are to open.
    std::optional<fs::path> points_path, triangles_path, elevation_path, flags_path;
    // From here to spooler.run streams are only taken and queued. All of them must be queued
    // first, because a stream left out would hold back the messages of the others.
    if (kind == GeometryKind::PointSet || kind == GeometryKind::Tin || kind == GeometryKind::SGrid) {
        auto s = part.take_point_stream();
        if (!s) co_return tev_helper::fail(kind == GeometryKind::SGrid ? "No points found on SGrid"
                                                                        : "No point stream found on point set.");
        points_path = spooler.items(std::move(*s), "points");
    }
    if (kind == GeometryKind::Tin) {
        auto s = part.take_triangle_stream();
        if (!s) co_return tev_helper::fail("No point stream found on point set.");
        triangles_path = spooler.items(std::move(*s), "triangles");
    }
    if (grid_kind && grid->has_elevation) {
        auto s = part.take_elevation_stream();
        if (!s) co_return tev_helper::fail("No values found for elevation.");
        elevation_path = spooler.elevations(std::move(*s), "elevation");
    }
    detail::SGridInput sgrid;
    if (kind == GeometryKind::SGrid) {
        // Flags and split nodes are optional: without a stream the path stays unset or the list
        // empty, and that is no error.
        if (auto s = part.take_node_flag_stream()) flags_path = spooler.flags(std::move(*s), "flags");
        if (auto s = part.take_split_node_stream()) spooler.split_nodes(std::move(*s), sgrid.split_nodes);
        // Sized once, before any address is taken: the queued tasks point into these elements, and
        // growing the vector later would move them.
        sgrid.split_faces.resize(grid->split_faces.size());
        for (std::size_t f = 0; f < grid->split_faces.size(); ++f) {
            sgrid.split_faces[f].name = grid->split_faces[f].name;
            if (auto s = part.take_cell_face_stream(f)) spooler.faces(std::move(*s), sgrid.split_faces[f]);
        }
        sgrid.cell_aligned = grid->prop_alignment == tev_geometry::GridPropertyAlignment::Cell;
    }
    std::vector<fs::path> column_paths;
    for (std::size_t k = 0; k < infos.size(); ++k) {
        auto s = part.take_property_stream(k);
        if (!s) co_return tev_helper::failf("Values of property {} were already taken by another reader", infos[k].name);
        // Files are named by column number, not by title, so equal names or names with path
        // characters cannot clash or leave the folder.
        column_paths.push_back(spooler.values(std::move(*s), fmt::format("column{}", k)));
    }
    // Nothing of the package has been started yet, so a download that fails ends here with only
    // the spool to remove.
    if (auto r = co_await spooler.run(); !r) co_return std::unexpected(std::move(r.error()));
    if (state.checked_record) {
        // A grid is placed by its origin, anything else by its first point.
        std::optional<Point> first;
        // Set for point sets, TINs and SGrids, whose first point can be read only now that it is
        // on disk. An empty file leaves `first` unset and the comparison is skipped.
        if (points_path) {
            if (auto f = open_file(*points_path, "rb")) {
                Point p;
                if (std::fread(&p, sizeof p, 1, f->get()) == 1) first = p;
            }
        } else if (grid_kind) {
            first = meta.origin;
        }
        if (first) tev_geometry::transformator::srs::warn_when_record_disagrees(*state.checked_record, first->x, first->y);
    }

    auto columns = spooled_columns(infos, column_paths, grid_kind || (kind == GeometryKind::SGrid && sgrid.cell_aligned));
    if (!columns) co_return std::unexpected(std::move(columns.error()));
    // A lambda lets every kind return early into one result. Exactly one branch runs, so `files`
    // is moved once, and the sources opened inside are closed before the columns are reported.
    Result<FileWriter> written = [&]() -> Result<FileWriter> {
        if (kind == GeometryKind::PointSet) {
            auto points = spooled<Point>(*points_path);
            if (!points) return std::unexpected(std::move(points.error()));
            return detail::write_package(std::move(files), settings, meta.name, [&](detail::Context& ctx) {
                return detail::write_point_set(ctx, common, points->first, points->second, *columns);
            });
        }
        if (kind == GeometryKind::Tin) {
            auto points = spooled<Point>(*points_path);
            if (!points) return std::unexpected(std::move(points.error()));
            auto triangles = spooled<tev_geometry::Triangle>(*triangles_path);
            if (!triangles) return std::unexpected(std::move(triangles.error()));
            return detail::write_package(std::move(files), settings, meta.name, [&](detail::Context& ctx) {
                return detail::write_tin(ctx, common, points->first, points->second, triangles->first, triangles->second,
                                         *columns);
            });
        }
        if (grid_kind) {
            // Lives outside the if because GridInput keeps a pointer to the source inside it. A
            // null pointer there means that the grid has no elevations.
            std::optional<std::pair<SpoolSource<double>, std::uint64_t>> elevation;
            if (elevation_path) {
                auto e = spooled<double>(*elevation_path);
                if (!e) return std::unexpected(std::move(e.error()));
                elevation.emplace(std::move(*e));
            }
            detail::GridInput in{grid->bounds, grid->orientation, elevation ? &elevation->first : nullptr};
            return detail::write_package(std::move(files), settings, meta.name,
                                         [&](detail::Context& ctx) { return detail::write_grid(ctx, common, in, *columns); });
        }
        if (kind == GeometryKind::SGrid) {
            auto points = spooled<Point>(*points_path);
            if (!points) return std::unexpected(std::move(points.error()));
            std::optional<std::pair<SpoolSource<std::uint32_t>, std::uint64_t>> words;
            if (flags_path) {
                auto w = spooled<std::uint32_t>(*flags_path);
                if (!w) return std::unexpected(std::move(w.error()));
                // A grid stored without node flags sends an empty stream:
                // every node is live, as in memory.
                if (w->second != 0) words.emplace(std::move(*w));
            }
            sgrid.bounds = grid->bounds;
            // sgrid borrows both sources, which stay alive until this branch returns.
            sgrid.points = &points->first;
            sgrid.flags = words ? &words->first : nullptr;
            if (words) {
                // A source runs front to back only once, so a further pass over the flags gets a
                // new one that starts at the first word. It opens the spool file again, which
                // therefore has to stay until the package is written.
                sgrid.reread_flags = [&]() -> Result<std::unique_ptr<arrays::Source<std::uint32_t>>> {
                    auto again = spooled<std::uint32_t>(*flags_path);
                    if (!again) return std::unexpected(std::move(again.error()));
                    return std::make_unique<SpoolSource<std::uint32_t>>(std::move(again->first));
                };
            }
            // Gives the same columns in the same order and with the same alignment as the first
            // set, each from its first value.
            sgrid.reread_columns = [&]() { return spooled_columns(infos, column_paths, sgrid.cell_aligned); };
            return detail::write_package(std::move(files), settings, meta.name,
                                         [&](detail::Context& ctx) { return detail::write_sgrid(ctx, common, sgrid, *columns); });
        }
        return tev_helper::fail("Solids are not supported by the Resqml writer (a Tetrahedral given).");
    }();
    if (written) {
        // Columns are reported only for a package that was written, under the names the header
        // gave them.
        for (const auto& p : infos) report_column(*written, meta.name, p.name);
    }
    co_return written;
}

} // namespace

asio::awaitable<Result<FileWriter>> ResqmlWriter::write_download(FileWriter files, rg::FeatureDownload& download) const {
    auto& parts = download.parts();
    // A collection of a single part can be streamed like a plain one. The header has to state the
    // count: without it the collection goes through memory, as one with several parts does.
    const bool one_part =
        parts.is_collection() && parts.header().has_subgeometry_count() && parts.header().subgeometry_count() == 1;
    if (parts.is_collection() && !one_part) {
        auto geometry = co_await download.into_buffered_geometry();
        if (!geometry) co_return std::unexpected(std::move(geometry.error()));
        if (checked_record) {
            // Has to come before the geometry is moved into write. Here the centre of the whole
            // extent is compared, where a streamed part uses its origin or first point; a geometry
            // without a centre is not compared.
            if (const auto centre = tev_geometry::transformator::srs::extent_centre(*geometry)) {
                tev_geometry::transformator::srs::warn_when_record_disagrees(*checked_record, centre->x, centre->y);
            }
        }
        co_return co_await write(std::move(files), std::move(*geometry));
    }
    auto part = co_await parts.next_part();
    if (!part) co_return std::unexpected(std::move(part.error()));
    if (!*part) {
        // The download's own error, if it has one, explains a missing part better than the general
        // message, so it is asked for first.
        auto end = co_await download.outcome();
        if (!end) co_return std::unexpected(std::move(end.error()));
        co_return tev_helper::fail("Stream ended before we received all subparts");
    }
    // The copy lives in this coroutine's frame for as long as write_part refers to it. It is
    // released before the result is looked at, so success and failure both pass through
    // release_copy.
    ResqmlWriter state = copy_for_write();
    auto written = co_await write_part(state, std::move(files), std::move(**part));
    release_copy(state);
    if (!written) {
        // Ends the rest of the download, which nobody will read now; the error reported stays that
        // of the write.
        co_await download.cancel();
        co_return std::unexpected(std::move(written.error()));
    }
    // The download can still fail after its last part. The write then counts as failed although
    // the package is complete, and `written` is dropped without being handed out.
    if (auto end = co_await download.finish_after_last_part(); !end) co_return std::unexpected(std::move(end.error()));
    co_return written;
}

} // namespace tev_writers::resqml
