// The GOCAD writer fed by the download: an SGrid written stream by stream
// as it arrives.
#include "tev_network/writer_downloads/gocad.hpp"

#include <atomic>
#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tev_writers/gocad/grid_parts.hpp"
#include "tev_network/receiving_geometry/joiner.hpp"

// GOCAD_TRY inside a coroutine.
#define GOCAD_CO_TRY(expr)                                                                                            \
    do {                                                                                                              \
        if (auto gocad_try_r = (expr); !gocad_try_r) co_return std::unexpected(std::move(gocad_try_r.error()));    \
    } while (0)

namespace tev_writers::gocad {

namespace rg = tev_network::receiving_geometry;

namespace {

using tev_geometry::GeometryKind;

using tev_network::receiving_geometry::Joiner;

// A split face's cells while the download runs: the face blocks come after
// every SPLIT line in the main file, so they wait in a scratch file of the
// write, nine bytes a cell, on the output's file system. The file loses its
// name as soon as it is open (it goes when closed, whatever ends the
// process); the write's ledger holds the name all the same. Its records
// count against the write's output room as they are written, so that a
// write that will not fit ends there, not once the faces are replayed.
class FaceSpool {
public:
    explicit FaceSpool(const FileWriter& files) : ledger_(files.ledger()) {
        auto path = files.scratch_path("gocad-face-spool");
        if (!path) return;
        file_ = std::fopen(path->c_str(), "w+bx");
        if (file_ != nullptr) std::remove(path->c_str());
    }
    FaceSpool(const FaceSpool&) = delete;
    FaceSpool& operator=(const FaceSpool&) = delete;
    ~FaceSpool() {
        if (file_ != nullptr) std::fclose(file_);
    }
    [[nodiscard]] bool ok() const { return file_ != nullptr; }
    [[nodiscard]] std::uint64_t count() const { return count_; }

    Result<void> add(const rg::CellFace& c) {
        if (const auto meter = ledger_ ? ledger_->meter() : nullptr) {
            if (auto room = meter->add(9); !room) return room;
        }
        unsigned char record[9];
        std::memcpy(record, &c.cell_index, 8);
        record[8] = static_cast<unsigned char>(c.orientation);
        if (std::fwrite(record, 1, sizeof record, file_) != sizeof record) {
            return tev_helper::fail("Could not write the temporary file of a split face");
        }
        ++count_;
        return {};
    }

    // Every cell in order into `entries`.
    Result<void> replay(OutputStream& out, detail::FaceEntries& entries) {
        // Buffered records reach the file here: a full disk shows up as a
        // failed write, not as a failed read.
        if (std::fflush(file_) != 0) return tev_helper::fail("Could not write the temporary file of a split face");
        if (std::fseek(file_, 0, SEEK_SET) != 0) {
            return tev_helper::fail("Could not read the temporary file of a split face");
        }
        constexpr std::size_t kRecords = 8192;
        std::vector<unsigned char> buffer(kRecords * 9);
        std::uint64_t left = count_;
        while (left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kRecords));
            if (std::fread(buffer.data(), 9, want, file_) != want) {
                return tev_helper::fail("Could not read the temporary file of a split face");
            }
            for (std::size_t i = 0; i < want; ++i) {
                std::uint64_t cell = 0;
                std::memcpy(&cell, buffer.data() + i * 9, 8);
                GOCAD_TRY(entries.add(out, cell, static_cast<tev_geometry::SplitFaceDirection>(buffer[i * 9 + 8])));
            }
            left -= want;
        }
        return {};
    }

private:
    std::shared_ptr<file_writer::FileLedger> ledger_;
    std::FILE* file_ = nullptr;
    std::uint64_t count_ = 0;
};

// The SGrid as its header describes it, without data: what the header
// phase of the writer reads (names, types, bounds, alignment, regions).
tev_geometry::BufferedGeometry shell_of(const rg::ReceivingGeometry& part) {
    tev_geometry::BufferedSGrid grid;
    grid.metadata = part.metadata();
    grid.metadata.properties.clear();
    for (const auto& c : part.properties()) {
        auto raw = tev_geometry::RawProperty::new_empty(c.type, c.name);
        grid.metadata.properties.push_back(c.cell_aligned ? tev_geometry::Property::primitive(std::move(raw))
                                                          : tev_geometry::Property::vertex(std::move(raw)));
    }
    const auto& g = *part.grid();
    grid.bounds = g.bounds;
    grid.region_flags = g.region_flags;
    if (g.node_flags_esize > 0) grid.flags = tev_geometry::BufferedNodeFlags{g.node_flags_esize, {}};
    for (const auto& f : g.split_faces) grid.split_faces.push_back(tev_geometry::BufferedSplitFace::with_capacity(f.sided, f.name, 0));
    grid.prop_alignment = g.prop_alignment;
    return tev_geometry::BufferedGeometry::make<GeometryKind::SGrid>(std::move(grid));
}

asio::awaitable<Result<void>> write_bytes(rg::ByteStream stream, std::shared_ptr<OutputStream> out,
                                          std::uint64_t* bytes) {
    for (;;) {
        auto chunk = co_await stream.next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) co_return Result<void>{};
        *bytes += (*chunk)->size();
        // Flags of a grid without regions have no place in the files.
        if (out) GOCAD_CO_TRY(out->write(**chunk));
    }
}

// The data phase of a streamed SGrid: one task per stream of the part,
// each writing its own companion file as its messages arrive; split nodes
// go straight into the main file (nothing else writes there meanwhile),
// split faces into spools that follow them once every stream has ended.
asio::awaitable<Result<void>> stream_s_grid(const FileWriter& files, rg::ReceivingGeometry& part,
                                            const detail::SGridHead& head, OutputStream& main,
                                            const tev_geometry::BufferedSGrid& shell) {
    // Everything that can fail before a task starts: the tasks hold
    // references into this frame, so no return may come between the first
    // spawn and the join.
    std::vector<std::optional<rg::PropertyValueStream>> property_streams;
    for (std::size_t k = 0; k < head.properties.size(); ++k) {
        property_streams.push_back(part.take_property_stream(k));
        if (!property_streams.back()) co_return tev_helper::fail("No property found");
    }
    std::vector<std::unique_ptr<FaceSpool>> spools;
    for (std::size_t k = 0; k < shell.split_faces.size(); ++k) {
        spools.push_back(std::make_unique<FaceSpool>(files));
        if (!spools.back()->ok()) co_return tev_helper::fail("Could not create a temporary file for a split face");
    }

    const auto ex = co_await asio::this_coro::executor;
    Joiner tasks(ex);
    std::uint64_t points = 0, node_flag_bytes = 0, region_flag_bytes = 0, split_nodes = 0;
    std::vector<std::uint64_t> values(head.properties.size(), 0);

    if (auto st = part.take_point_stream()) {
        tasks.spawn([st = std::move(*st), &head, &points]() mutable -> asio::awaitable<Result<void>> {
            auto stream = std::move(st);
            for (;;) {
                auto batch = co_await stream.next_batch();
                if (!batch) co_return std::unexpected(std::move(batch.error()));
                if (!*batch) co_return Result<void>{};
                for (const auto& p : **batch) GOCAD_CO_TRY(detail::write_point(*head.points, head, p));
                points += (*batch)->size();
            }
        });
    }
    if (auto st = part.take_node_flag_stream()) {
        tasks.spawn([st = std::move(*st), &head, &node_flag_bytes]() mutable -> asio::awaitable<Result<void>> {
            co_return co_await write_bytes(std::move(st), head.node_flags, &node_flag_bytes);
        });
    }
    if (auto st = part.take_region_flag_stream()) {
        tasks.spawn([st = std::move(*st), &head, &region_flag_bytes]() mutable -> asio::awaitable<Result<void>> {
            co_return co_await write_bytes(std::move(st), head.region_flags, &region_flag_bytes);
        });
    }
    for (std::size_t k = 0; k < head.properties.size(); ++k) {
        auto st = std::move(property_streams[k]);
        tasks.spawn([st = std::move(*st), out = head.properties[k], &p = shell.metadata.properties[k],
                     count = &values[k]]() mutable -> asio::awaitable<Result<void>> {
            auto stream = std::move(st);
            detail::StagedColumn column(p.name(), p.type());
            for (;;) {
                auto batch = co_await stream.next_batch();
                if (!batch) co_return std::unexpected(std::move(batch.error()));
                if (!*batch) co_return Result<void>{};
                for (const auto& v : **batch) GOCAD_CO_TRY(column.put(*out, v));
                *count += (*batch)->size();
            }
        });
    }
    if (auto st = part.take_split_node_stream()) {
        tasks.spawn([st = std::move(*st), &head, &main, &split_nodes]() mutable -> asio::awaitable<Result<void>> {
            auto stream = std::move(st);
            for (;;) {
                auto node = co_await stream.next();
                if (!node) co_return std::unexpected(std::move(node.error()));
                if (!*node) co_return Result<void>{};
                GOCAD_CO_TRY(detail::write_split_node(main, head, **node, ++split_nodes));
            }
        });
    }
    for (std::size_t k = 0; k < shell.split_faces.size(); ++k) {
        auto st = part.take_cell_face_stream(k);
        if (!st) continue;
        tasks.spawn([st = std::move(*st), spool = spools[k].get(),
                     face = &shell.split_faces[k].name]() mutable -> asio::awaitable<Result<void>> {
            auto stream = std::move(st);
            for (;;) {
                auto cell = co_await stream.next();
                if (!cell) co_return std::unexpected(std::move(cell.error()));
                if (!*cell) co_return Result<void>{};
                GOCAD_CO_TRY(detail::check_face_cell(*face, (*cell)->cell_index));
                GOCAD_CO_TRY(spool->add(**cell));
            }
        });
    }
    auto joined = co_await tasks.join();
    if (!joined) co_return std::unexpected(std::move(joined.error()));

    // The counts the in-memory writer checks before it writes.
    const std::uint64_t needs = head.per_node ? head.nodes : head.cells;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (values[k] != needs) GOCAD_CO_TRY(detail::fail_count(shell.metadata.properties[k].name(), values[k], needs));
    }
    if (points != head.nodes) co_return tev_helper::failf("The SGrid holds {} points, its bounds need {}", points, head.nodes);
    if (shell.flags && (shell.flags->flag_esize != 4 || node_flag_bytes != 4 * head.nodes)) {
        co_return tev_helper::failf("The SGrid's node flags hold {} bytes of {}-byte records, its {} nodes need 4 each",
                                    node_flag_bytes, shell.flags->flag_esize, head.nodes);
    }
    for (std::size_t k = 0; k < spools.size(); ++k) {
        const auto& face = shell.split_faces[k];
        const std::string name = detail::cleaned(clean_word(face.name), "split face name");
        GOCAD_CO_TRY(detail::linef(main, "FACE_SET {} {}", name, spools[k]->count()));
        detail::FaceEntries plain(!face.sided);
        GOCAD_CO_TRY(spools[k]->replay(main, plain));
        GOCAD_CO_TRY(plain.finish(main));
        if (!face.sided) continue;
        GOCAD_CO_TRY(detail::linef(main, "SIDED_FACE_SET {} {}", name, spools[k]->count()));
        detail::FaceEntries sided(true);
        GOCAD_CO_TRY(spools[k]->replay(main, sided));
        GOCAD_CO_TRY(sided.finish(main));
    }
    co_return Result<void>{};
}

// One SGrid object streamed into `files`: what the in-memory writer does
// for a grid object (its file, header, data, END), with the part's streams
// as the data.
asio::awaitable<Result<void>> stream_grid_object(FileWriter& files, const std::string& header_name,
                                                 const tev_geometry::BufferedGeometry& shell, const GocadWriter& writer,
                                                 rg::ReceivingGeometry& part) {
    const auto* grid = shell.get_if<GeometryKind::SGrid>();
    auto file = open_object_file(writer, files, shell);
    if (!file) co_return std::unexpected(std::move(file.error()));
    auto main = files.file_for_single_extension(file->base, file->extension);
    if (!main) co_return std::unexpected(std::move(main.error()));
    auto head = detail::write_s_grid_head(files, *main->stream, shell, header_name, *grid,
                                          writer.write_feature_attributes);
    if (!head) co_return std::unexpected(std::move(head.error()));
    GOCAD_CO_TRY(co_await stream_s_grid(files, part, *head, *main->stream, *grid));
    GOCAD_CO_TRY(detail::line(*main->stream, "END"));
    for (const auto& c : part.properties()) report_column(files, part.metadata().name, c.name);
    co_return Result<void>{};
}

// The streamed SGrid into `out`, as the object itself or as the one part
// of a collection.
asio::awaitable<Result<void>> stream_into(const GocadWriterSettings& config, FileWriter& out,
                                          const tev_geometry::BufferedGeometry& whole, rg::ReceivingGeometry& part,
                                          bool collection) {
    const GocadWriter writer = GocadWriter::prepare(config);
    if (!collection) co_return co_await stream_grid_object(out, whole.metadata().name, whole, writer, part);
    const auto& shell = whole.kind() == GeometryKind::Profile ? whole.get_if<GeometryKind::Profile>()->parts[0]
                                                               : whole.get_if<GeometryKind::SubdividedGeometry>()->parts[0];
    // A part of a collection is an object of its own, in the one file
    // or in files of its own.
    const std::string header_name = detail::part_header_name(shell);
    if (!writer.write_geometries_as_separate_file) {
        co_return co_await stream_grid_object(out, header_name, shell, writer, part);
    }
    FileWriter own = out.clone_settings();
    if (auto streamed = co_await stream_grid_object(own, header_name, shell, writer, part); !streamed) {
        detail::remove_new_files(std::move(own), {});
        co_return std::unexpected(std::move(streamed.error()));
    }
    co_return out.join(std::move(own));
}

// An SGrid streamed, alone or as the one part of a collection: the same
// entry (file name, extension) and the same object names as the in-memory
// writer, over a shell of the part's header.
asio::awaitable<Result<FileWriter>> write_s_grid_download(bool write_feature_attributes, bool separate,
                                                          FileWriter files, const rg::CollectionReceiver& parts,
                                                          rg::ReceivingGeometry& part) {
    // The in-memory writer's refusal of a column without a numeric form,
    // made on the part's header before the entry opens the main file: a
    // refused grid leaves no file at all.
    for (const auto& c : part.properties()) {
        GOCAD_CO_TRY(grid_helper::check_property_types("Gocad SGrid", c.name, c.type));
    }
    const bool collection = parts.is_collection();
    // The data arrive after the files exist: a write that fails then
    // removes what it created, the file the entry opened included.
    const std::vector<std::string> before = detail::known_files(files);
    auto run = [&part, collection, &before](GocadWriterSettings config, FileWriter out,
                                            tev_geometry::BufferedGeometry whole) -> asio::awaitable<Result<FileWriter>> {
        auto written = co_await stream_into(config, out, whole, part, collection);
        if (!written) {
            detail::remove_new_files(std::move(out), before);
            co_return std::unexpected(std::move(written.error()));
        }
        co_return std::move(out);
    };
    tev_geometry::BufferedGeometry whole = shell_of(part);
    if (collection) {
        std::vector<tev_geometry::BufferedGeometry> one;
        one.push_back(std::move(whole));
        tev_geometry::ReadableSubdividedGeometry c{parts.meta().metadata, std::move(one)};
        whole = parts.meta().kind == GeometryKind::Profile
                    ? tev_geometry::BufferedGeometry::make<GeometryKind::Profile>(std::move(c))
                    : tev_geometry::BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(c));
    }
    // Names and attributes of the header are known now: refused before any
    // file exists, as from memory.
    detail::name_properties(whole, files);
    GOCAD_CO_TRY(detail::check_written_objects(whole, write_feature_attributes));
    GocadWriterSettings settings;
    settings.gocad_write_feature_attributes = write_feature_attributes;
    settings.gocad_write_geometries_as_separate_file = separate;
    co_return co_await gocad_writer<tev_geometry::BufferedGeometry>(std::move(settings),
                                                                   GocadRun<tev_geometry::BufferedGeometry>(run))
        .write_boxed(std::move(files), std::move(whole));
}

// A part taken for streaming that turned out not to be an SGrid: the
// feature in memory as the download's own assembly builds it.
asio::awaitable<Result<tev_geometry::BufferedGeometry>> assemble_one(rg::FeatureDownload& download,
                                                                    rg::ReceivingGeometry part) {
    auto& parts = download.parts();
    auto g = co_await std::move(part).into_buffered_geometry();
    auto more = co_await parts.next_part();
    auto end = co_await download.outcome();
    if (!g) co_return std::unexpected(std::move(g.error()));
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!end) co_return std::unexpected(std::move(end.error()));
    if (*more) co_return tev_helper::fail("The download holds more parts than its header announced");
    if (!parts.is_collection()) co_return std::move(*g);
    std::vector<tev_geometry::BufferedGeometry> one;
    one.push_back(std::move(*g));
    tev_geometry::ReadableSubdividedGeometry c{parts.meta().metadata, std::move(one)};
    if (parts.meta().kind == GeometryKind::Profile)
        co_return tev_geometry::BufferedGeometry::make<GeometryKind::Profile>(std::move(c));
    co_return tev_geometry::BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(c));
}

} // namespace

Result<void> check_staging(std::span<const rg::PropertyColumnInfo> columns) {
    for (const auto& c : columns) GOCAD_TRY(staging::check_column(c.name, c.type));
    return {};
}

asio::awaitable<Result<FileWriter>> write_download(bool write_feature_attributes,
                                                   bool write_geometries_as_separate_file, FileWriter files,
                                                   rg::FeatureDownload& download) {
    auto& parts = download.parts();
    const bool single_sgrid = !parts.is_collection() && parts.meta().kind == GeometryKind::SGrid;
    const bool one_part = parts.is_collection() && parts.header().has_subgeometry_count() &&
                          parts.header().subgeometry_count() == 1;
    if (single_sgrid || one_part) {
        // An SGrid can outgrow memory: each stream goes to its file as it
        // arrives. (Several parts stay in memory: they may interleave.)
        auto part = co_await parts.next_part();
        if (!part) co_return std::unexpected(std::move(part.error()).context("reading the download"));
        if (!*part) {
            auto end = co_await download.outcome();
            if (!end) co_return std::unexpected(std::move(end.error()).context("reading the download"));
            co_return tev_helper::fail("Stream ended before we received all subparts");
        }
        if ((*part)->kind() != GeometryKind::SGrid || !(*part)->grid()) {
            auto geometry = co_await assemble_one(download, std::move(**part));
            if (!geometry) co_return std::unexpected(std::move(geometry.error()).context("reading the download"));
            co_return co_await make_writer(write_feature_attributes, write_geometries_as_separate_file)
                .write_boxed(std::move(files), std::move(*geometry));
        }
        auto written = co_await write_s_grid_download(write_feature_attributes, write_geometries_as_separate_file,
                                                      std::move(files), parts, **part);
        if (!written) {
            // Streams the write left behind would hold the download.
            co_await download.cancel();
            co_return std::unexpected(std::move(written.error()));
        }
        auto more = co_await parts.next_part();
        auto end = co_await download.outcome();
        if (!more) co_return std::unexpected(std::move(more.error()).context("reading the download"));
        if (!end) co_return std::unexpected(std::move(end.error()).context("reading the download"));
        if (*more) co_return tev_helper::fail("The download holds more parts than its header announced");
        co_return written;
    }
    // The download routes every stream of every part through small bounded
    // channels: a writer that reads one part (or one stream) ahead of the
    // others stalls the download as soon as the other channels fill. The
    // download's own assembly reads all of them side by side, so other
    // features are taken from it and written from memory.
    auto geometry = co_await download.into_buffered_geometry();
    if (!geometry) co_return std::unexpected(std::move(geometry.error()).context("reading the download"));
    co_return co_await make_writer(write_feature_attributes, write_geometries_as_separate_file)
        .write_boxed(std::move(files), std::move(*geometry));
}

BoxedWriter<Download> make_download_writer(bool write_feature_attributes, bool write_geometries_as_separate_file) {
    struct Entry : BoxedWriter<Download>::Interface {
        bool attributes = false;
        bool separate = false;
        [[nodiscard]] std::type_index type_id() const override { return typeid(Entry); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, Download download) const override {
            if (!download) co_return tev_helper::fail("No download to write");
            co_return co_await write_download(attributes, separate, std::move(files), *download);
        }
    };
    auto entry = std::make_shared<Entry>();
    entry->attributes = write_feature_attributes;
    entry->separate = write_geometries_as_separate_file;
    return BoxedWriter<Download>(std::move(entry));
}

} // namespace tev_writers::gocad
