#include "tev3_api/feature_api/save_feature.hpp"
#include "tev_helper/guard.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/feature_api/part_srs.hpp"
#include "tev3_api/feature_api/segment_grid.hpp"
#include "tev3_api/feature_api/texture.hpp"
#include "tev_writers/writer_helper/output_file.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_algorithms/mesh_simplification.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_geometry/error.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"
#include "tev_intersection/property_sections/horizontal.hpp"
#include "tev3_api/feature_api/write_ledger.hpp"
#include "tev3_api/feature_api/writer_build.hpp"
#include "tev3_api/feature_api/writer_descriptor.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev3_api::feature_api {

namespace fs = std::filesystem;
namespace rg = tev_network::receiving_geometry;
namespace tiling = tev_writers::writer_helper::tiling_helper;
namespace wo = writer_options;
using boxed_writer_helper::Writer;
using boxed_writer_helper::WriterConstructionArgs;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::ReadableSubdividedGeometry;
using tev_helper::Result;
using tev_writers::FileWriter;

namespace intern {

namespace {

constexpr std::string_view kSaveFeatureTarget = "tev3_api::feature_api";
constexpr std::string_view kInternTarget = "tev3_api::feature_api::intern";

// ---------------------------------------------------------------- request

void set_point(::Point& p, double x, double y, double z) {
    p.set_x(x);
    p.set_y(y);
    p.set_z(z);
}

// The downloaded feature in memory, always as a collection: a Profile when
// the header says so, else a SubdividedGeometry. A single geometry sent
// without collection header becomes the one part of such a collection
// (its columns stay with the part, never copied).
BufferedGeometry as_collection(BufferedGeometry g, const ::LoadFeatureStream::Header& header) {
    if (g.kind() == GeometryKind::SubdividedGeometry || g.kind() == GeometryKind::Profile) return g;
    const auto& m = g.metadata();
    ReadableSubdividedGeometry c{
        tev_geometry::CommonData{m.name, {}, m.origin, m.attributes, m.temporal_z_axis}, {}};
    c.parts.push_back(std::move(g));
    if (header.feature_type() == 7) return BufferedGeometry::make<GeometryKind::Profile>(std::move(c));
    return BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(c));
}

ReadableSubdividedGeometry* collection_of(BufferedGeometry& g) {
    if (auto* c = g.get_if<GeometryKind::SubdividedGeometry>()) return c;
    return g.get_if<GeometryKind::Profile>();
}

std::uint64_t first_id_unsigned(const DownloadRequest& r) {
    return static_cast<std::uint64_t>(r.feature_ids.front());
}

WriterConstructionArgs writer_args(const DownloadRequest& request, const ::LoadFeatureStream::Header& header,
                                   std::optional<std::string> texture, bool with_colormaps) {
    std::optional<std::uint64_t> first;
    if (!request.feature_ids.empty()) first = first_id_unsigned(request);
    std::optional<std::vector<std::optional<std::int64_t>>> colormaps;
    if (with_colormaps) colormaps = request.colormaps;
    return WriterConstructionArgs{first,   std::move(texture), request.writer_options, header,
                                  request.target_srs, request.transform, std::move(colormaps), std::nullopt};
}

// ---------------------------------------------------------------- download

// One running download owned by the operation that started it: `finish`
// awaits the consumer's end (the footer's text), `abandon` cancels it and
// awaits its end. Every exit of the owner goes through one of them.
struct OwnedDownload {
    std::unique_ptr<rg::FeatureDownload> download;

    asio::awaitable<Result<std::optional<std::string>>> finish() { co_return co_await download->outcome(); }
    asio::awaitable<void> abandon() { co_await download->cancel(); }
};

asio::awaitable<Result<OwnedDownload>> fetch_feature(TevApi& api, const DownloadRequest& request) {
    auto load = co_await prepare_load_request(api.stable(), request);
    if (!load) co_return std::unexpected(std::move(load.error()));
    auto download = co_await load_feature_stream(api, *load);
    if (!download) co_return std::unexpected(std::move(download.error()));
    OwnedDownload owned{std::move(*download)};
    co_return owned;
}

// ---------------------------------------------------------------- writers

// The plain way's writer: takes the download while its parts arrive. A
// writer whose descriptor names a download form (GOCAD, Isatis, SEG-Y …)
// reads the download itself, the profile writer checks its header first;
// every other writer gets the feature once it is complete.
using DownloadWriter = boxed_writer_helper::DownloadWriter;

using Ledger = std::shared_ptr<const part_srs::PartSrsLedger>;

Result<DownloadWriter> construct_download_writer_unguarded(const WriterConstructionArgs& args, const Ledger& ledger);

// A part of a download joins the write's ledger with its columns' names,
// and a mesh's with their alignments (its cell and vertex columns of one
// name are two columns).
void add_to_ledger(tev_geometry::ColumnLedger& ledger, const rg::ReceivingGeometry& part) {
    using K = tev_geometry::GeometryKind;
    const K kind = part.kind();
    const bool mesh = kind == K::PointSet || kind == K::Tin || kind == K::MultiLine || kind == K::Tetrahedral;
    std::vector<std::string> columns;
    std::vector<tev_geometry::MeshPropertyAlignment> alignments;
    columns.reserve(part.properties().size());
    alignments.reserve(part.properties().size());
    for (const auto& c : part.properties()) {
        columns.push_back(c.name);
        if (mesh) {
            alignments.push_back(c.cell_aligned ? tev_geometry::MeshPropertyAlignment::Primitive
                                                : tev_geometry::MeshPropertyAlignment::Vertex);
        }
    }
    ledger.add_part(part.metadata().name, columns, alignments);
}

// The write's ledger of parts and columns over the download: each part
// joins it as it is handed out, and what the writer does not report
// written is named in one WARN once its files are written.
DownloadWriter with_ledger(DownloadWriter inner, std::string_view variant) {
    return [inner = std::move(inner), variant = std::string(variant)](
               FileWriter files, rg::FeatureDownload& download) -> asio::awaitable<Result<FileWriter>> {
        auto ledger = std::make_shared<tev_geometry::ColumnLedger>();
        files.set_column_ledger(ledger);
        download.parts().on_part = [ledger](const rg::ReceivingGeometry& part) { add_to_ledger(*ledger, part); };
        auto written = co_await inner(std::move(files), download);
        download.parts().on_part = nullptr;
        if (!written) co_return written;
        write_ledger::close_ledger(ledger, *written, variant, download.header().name());
        co_return written;
    };
}

// Whatever building a writer throws comes back as its error. `ledger`:
// the coordinate systems of the parts as the download hands them out.
Result<DownloadWriter> construct_download_writer(const WriterConstructionArgs& args, const Ledger& ledger = nullptr) {
    auto built = tev_helper::guard_entry(wo::variant_name(args.writer_options), "its writer",
                                         tev_helper::Access::Writing,
                                         [&] { return construct_download_writer_unguarded(args, ledger); });
    if (!built) return built;
    return with_ledger(std::move(*built), wo::variant_name(args.writer_options));
}

// The whole feature of a download, each part placed in the first part's
// coordinate system where the writer transforms positions (the others
// were refused while the parts arrived).
asio::awaitable<Result<BufferedGeometry>> whole_feature(rg::FeatureDownload& download, const Ledger& ledger) {
    auto geometry = co_await download.into_buffered_geometry();
    if (!geometry) co_return std::unexpected(std::move(geometry.error()));
    BufferedGeometry feature = as_collection(std::move(*geometry), download.header());
    if (ledger) {
        if (auto placed = ledger->resolve(feature); !placed) co_return std::unexpected(std::move(placed.error()));
    }
    co_return feature;
}

Result<DownloadWriter> construct_download_writer_unguarded(const WriterConstructionArgs& args, const Ledger& ledger) {
    // A writer that takes the download while it arrives builds its form
    // from its descriptor.
    if (const auto download = wo::descriptor_of(args.writer_options).download) return download(args);
    auto writer = boxed_writer_helper::construct_writer(args);
    if (!writer) return std::unexpected(std::move(writer.error()));
    return DownloadWriter(
        [writer = std::move(*writer), args, ledger](FileWriter files,
                                                    rg::FeatureDownload& download) -> asio::awaitable<Result<FileWriter>> {
            auto feature = co_await whole_feature(download, ledger);
            if (!feature) co_return std::unexpected(std::move(feature.error()));
            if (ledger && ledger->renames_system()) {
                // The parts name the system the writer takes, not the
                // feature's header: the writer is built for theirs.
                const auto header = ledger->writer_header(download.header());
                WriterConstructionArgs placed = args;
                auto own = boxed_writer_helper::construct_writer(WriterConstructionArgs{
                    placed.first_feature_id, placed.texture_file, placed.writer_options, header, placed.target_srs,
                    placed.transform, placed.colormaps, placed.profile_settings});
                if (!own) co_return std::unexpected(std::move(own.error()));
                co_return co_await own->write_boxed(std::move(files), std::move(*feature));
            }
            co_return co_await writer.write_boxed(std::move(files), std::move(*feature));
        });
}

asio::awaitable<Result<FileWriter>> write_parts_as_tins(const Writer& writer, FileWriter files,
                                                        std::vector<tev_geometry::TinMesh> parts) {
    for (auto& part : parts) {
        BufferedGeometry tin = BufferedGeometry::make<GeometryKind::Tin>(std::move(part));
        auto written = co_await writer.write_boxed(std::move(files), std::move(tin));
        if (!written) co_return written;
        files = std::move(*written);
    }
    co_return files;
}

// ---------------------------------------------------------------- S-grid segmentation

asio::awaitable<Result<BufferedGeometry>> at_hand(BufferedGeometry geometry) { co_return geometry; }

// The S-grid of a feature in memory as the closed surfaces of a colour
// map's classes (or of the grid's regions).
asio::awaitable<Result<std::vector<tev_geometry::TinMesh>>> segment_downloaded_grid(BufferedGeometry feature,
                                                                                   TevApi& api, std::int64_t colormap_id,
                                                                                   bool segmentation_flag) {
    co_return co_await segment_grid(at_hand(std::move(feature)), api, colormap_id, segmentation_flag);
}

asio::awaitable<Result<FileWriter>> segmentation_way(FileWriter files, TevApi& api, const DownloadRequest& request,
                                                     const ::LoadFeatureStream::Header& header,
                                                     BufferedGeometry feature) {
    const auto& colormap = request.colormaps.front();
    tev_helper::invariant(colormap.has_value(), "Colormap is set because we checked it before calling this function");
    const std::string name = feature.metadata().name;
    auto parts = co_await segment_downloaded_grid(std::move(feature), api, *colormap, request.segmentation_flag);
    if (!parts) co_return std::unexpected(std::move(parts.error()));
    // A writer with a write of its own for the surfaces takes them so (one
    // GLB, one tileset, one archive); any other gets each as a TIN.
    if (const auto segments = wo::descriptor_of(request.writer_options).segments) {
        boxed_writer_helper::SaveFeatureRequest setup{request.writer_options, request.target_srs, request.transform,
                                                      request.colormaps};
        boxed_writer_helper::SegmentedGrid grid{api, setup, request.feature_ids.front(), header, name, std::move(*parts)};
        co_return co_await segments(std::move(files), grid);
    }
    auto writer = boxed_writer_helper::construct_writer(writer_args(request, header, std::nullopt, true));
    if (!writer) co_return std::unexpected(std::move(writer.error()));
    co_return co_await write_parts_as_tins(*writer, std::move(files), std::move(*parts));
}

// ---------------------------------------------------------------- surface sections

// The pieces of one section as a TIN named after the grid and the depth:
// three points per piece, and per piece the values of the grid's cell
// columns at its cell (a missing value stays missing).
tev_geometry::TinMesh section_mesh(const tev_geometry::BufferedSGrid& grid,
                                   const std::vector<tev_intersection::SectionTriangle>& pieces, double depth) {
    std::vector<tev_geometry::Point> points;
    std::vector<tev_geometry::Triangle> triangles;
    std::vector<std::uint64_t> cells;
    points.reserve(3 * pieces.size());
    triangles.reserve(pieces.size());
    cells.reserve(pieces.size());
    for (const auto& piece : pieces) {
        const std::uint64_t first = points.size();
        points.push_back(piece.a);
        points.push_back(piece.b);
        points.push_back(piece.c);
        triangles.push_back(tev_geometry::Triangle{{first, first + 1, first + 2}});
        cells.push_back(piece.cell_index);
    }
    tev_geometry::CommonData meta = grid.metadata;
    meta.name = fmt::format("{} {:.2f}", grid.metadata.name, depth);
    meta.properties.clear();
    // Columns on the grid's nodes have no value per cell: a grid of that
    // alignment gives sections without columns.
    if (grid.prop_alignment == tev_geometry::GridPropertyAlignment::Cell) {
        for (const auto& column : grid.metadata.properties) {
            meta.properties.push_back(tev_geometry::Property::primitive(
                tev_geometry::RawProperty{column.name(), tev_geometry::select_by_indices(column.data(), cells)}));
        }
    }
    return tev_geometry::TinMesh::from_parts(std::move(meta), std::move(points), std::move(triangles));
}

asio::awaitable<Result<FileWriter>> section_way(FileWriter files, const DownloadRequest& request,
                                                const ::LoadFeatureStream::Header& header, BufferedGeometry feature) {
    const auto* collection = collection_of(feature);
    if (collection == nullptr || collection->parts.empty() || collection->parts.back().kind() != GeometryKind::SGrid) {
        co_return tev_helper::fail("Expected an sgrid");
    }
    // Before any section is computed, so that a bad depth leaves no file.
    if (auto checked = check_section_depths(*request.surface_sections); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    const BufferedGeometry& part = collection->parts.back();
    const auto& grid = *part.get_if<GeometryKind::SGrid>();
    // Depths are relative to the height of the grid's box (zero without
    // nodes).
    auto box = part.bounding_box();
    if (!box) co_return std::unexpected(std::move(box.error()));
    const double height = tev_geometryhelper::types::length(box->w);
    // The hull and the cells' tree once for all depths.
    auto sections = tev_intersection::property_sections::horizontal::HorizontalSection::prepare(grid);
    if (!sections) co_return std::unexpected(std::move(sections.error()));
    auto writer = boxed_writer_helper::construct_writer(writer_args(request, header, std::nullopt, false));
    if (!writer) co_return std::unexpected(std::move(writer.error()));
    std::vector<std::string> empty;
    for (const double d : *request.surface_sections) {
        // + 0.0 turns a depth of −0 into 0, so that its name reads "0.00".
        const double depth = d * height + 0.0;
        auto pieces = sections->at(depth);
        if (!pieces) co_return std::unexpected(std::move(pieces.error()));
        if (!*pieces) {
            empty.push_back(fmt::format("{:.2f}", depth));
            continue;
        }
        BufferedGeometry mesh = BufferedGeometry::make<GeometryKind::Tin>(section_mesh(grid, **pieces, depth));
        pieces = {};
        auto written = co_await writer->write_boxed(std::move(files), std::move(mesh));
        if (!written) co_return written;
        files = std::move(*written);
    }
    if (!empty.empty()) {
        auto file = files.file_for_single_extension("empty_sections", "txt");
        if (!file) co_return std::unexpected(std::move(file.error()));
        if (auto w = file->stream->write(fmt::format("{}", fmt::join(empty, "; "))); !w) {
            co_return std::unexpected(std::move(w.error()));
        }
    }
    co_return files;
}

// ---------------------------------------------------------------- simplification

asio::awaitable<Result<FileWriter>> simplified_way(FileWriter files, const DownloadRequest& request,
                                                   const ::LoadFeatureStream::Header& header, BufferedGeometry feature) {
    auto* collection = collection_of(feature);
    tev_helper::invariant(collection != nullptr, "the download is a collection");
    const auto& options = *request.mesh_simplification;
    for (auto& part : collection->parts) {
        auto* tin = part.get_if<GeometryKind::Tin>();
        if (tin == nullptr) co_return tev_helper::fail("Invalid geometry type");
        const std::uint64_t target = simplification_target(tin->primitives.size(), options.ratio);
        auto state = tev_algorithms::mesh_simplification::prepare(std::move(*tin), options.flag);
        if (!state) co_return std::unexpected(std::move(state.error()));
        if (auto r = tev_algorithms::mesh_simplification::simplify(*state, target, 0, 4.0); !r) {
            co_return std::unexpected(std::move(r.error()));
        }
        part = BufferedGeometry::make<GeometryKind::Tin>(tev_algorithms::mesh_simplification::into_mesh(std::move(*state)));
    }
    auto writer = boxed_writer_helper::construct_writer(writer_args(request, header, std::nullopt, true));
    if (!writer) co_return std::unexpected(std::move(writer.error()));
    co_return co_await writer->write_boxed(std::move(files), std::move(feature));
}

// ---------------------------------------------------------------- tiles

// What the tile callback hands to the sink: the tile as a geometry, the
// set its files go into and its writer.
struct TileJob {
    BufferedGeometry geometry;
    FileWriter files;
    Writer writer;
    // The tile's own ledger, and the download's it reports to once the
    // tile is written (tiles are written many at once).
    std::shared_ptr<tev_geometry::ColumnLedger> tile_columns;
    std::shared_ptr<tev_geometry::ColumnLedger> columns;
    std::string_view variant;
};
using TileAnswer = std::optional<TileJob>;  // none: the tile is skipped

bool tile_is_empty(const tiling::TileGeometry& tile) {
    if (!tile.points.empty()) return false;
    for (const auto& p : tile.properties) {
        if (p.len() != 0) return false;
    }
    return true;
}

BufferedGeometry tile_geometry(tiling::TileGeometry tile) {
    switch (tile.kind) {
    case tiling::TileKind::Triangles: return BufferedGeometry::make<GeometryKind::Tin>(std::move(tile).into_tin());
    case tiling::TileKind::Lines: return BufferedGeometry::make<GeometryKind::MultiLine>(std::move(tile).into_multi_line());
    case tiling::TileKind::Tetrahedra:
        return BufferedGeometry::make<GeometryKind::Tetrahedral>(std::move(tile).into_tetrahedral());
    case tiling::TileKind::Points: break;
    }
    return BufferedGeometry::make<GeometryKind::PointSet>(std::move(tile).into_point_set());
}

// The tile callback: names the tile "<name>_tile_<n>" (the counter also
// advances for skipped tiles) and builds its writer and file set.
struct TileWriterFactory {
    std::uint64_t counter = 0;
    std::string name;
    tev_geometry::AttributeList attributes;
    std::optional<std::string> texture;
    const ::LoadFeatureStream::Header* header = nullptr;
    const DownloadRequest* request = nullptr;
    const FileWriter* main_files = nullptr;
    std::shared_ptr<tev_geometry::ColumnLedger> columns;

    Result<TileAnswer> operator()(tiling::TileGeometry tile) {
        ++counter;
        tile.set_metadata(fmt::format("{}_tile_{}", name, counter), attributes);
        FileWriter files = main_files->clone_settings();
        // Tiles are written many at once into one folder; a failure fails
        // the download, whose call removes what it made.
        auto writer = boxed_writer_helper::construct_part_writer(writer_args(*request, *header, texture, true));
        if (!writer) return std::unexpected(std::move(writer.error()));
        if (tile_is_empty(tile)) return TileAnswer{};
        BufferedGeometry geometry = tile_geometry(std::move(tile));
        auto own = std::make_shared<tev_geometry::ColumnLedger>(tev_geometry::ColumnLedger::of(geometry));
        files.set_column_ledger(own);
        return TileAnswer(TileJob{std::move(geometry), std::move(files), std::move(*writer), std::move(own), columns,
                                 wo::variant_name(request->writer_options)});
    }
};

// What a tile's writer wrote of the tile's columns goes to the download's
// ledger: a column written into any tile is written (under the name the
// tile's writer gave it); one left out of a tile keeps the writer's reason.
void report_tile(const tev_geometry::ColumnLedger& tile, const std::vector<std::string>& names,
                 tev_geometry::ColumnLedger& columns, std::string_view variant) {
    const auto summary = tile.summary(write_ledger::writer_title(variant));
    const std::set<std::string> left(summary.columns.begin(), summary.columns.end());
    const std::string why = fmt::format("{}", fmt::join(summary.why, "; "));
    for (const auto& name : names) {
        // The summary shows a column without a name as "".
        if (left.contains(name.empty() ? std::string("\"\"") : name)) {
            columns.left_out(name, why);
        } else {
            columns.wrote(name);
        }
    }
    columns.take_renames(tile);
}

asio::awaitable<Result<std::optional<FileWriter>>> write_tile(TileAnswer job) {
    if (!job) co_return std::optional<FileWriter>{};
    std::vector<std::string> names;
    for (const auto& p : job->geometry.metadata().properties) names.push_back(p.name());
    auto written = co_await job->writer.write_boxed(std::move(job->files), std::move(job->geometry));
    if (!written) co_return std::unexpected(std::move(written.error()));
    written->set_column_ledger(nullptr);
    if (job->columns) report_tile(*job->tile_columns, names, *job->columns, job->variant);
    co_return std::optional<FileWriter>(std::move(*written));
}

asio::awaitable<Result<FileWriter>> tiled_way(FileWriter files, const DownloadRequest& request,
                                              const ::LoadFeatureStream::Header& header, BufferedGeometry feature,
                                              std::optional<std::string> texture) {
    // The tiles of one download are one write: one ledger of the parts and
    // columns as downloaded, named in one WARN once every tile is written.
    const std::string_view variant = wo::variant_name(request.writer_options);
    auto columns = std::make_shared<tev_geometry::ColumnLedger>(tev_geometry::ColumnLedger::of(feature));
    const std::string feature_name = feature.metadata().name;
    // Every part is tiled on its own, its tiles named after it and holding
    // its own columns: parts are not merged into one tiled object (grid
    // parts over one grid are one grid).
    std::vector<BufferedGeometry> objects;
    if (auto* collection = collection_of(feature)) {
        tev_geometry::MergeContext context;
        context.writer = write_ledger::writer_title(variant);
        context.ledger = columns.get();
        auto parts = tev_geometry::objects_to_write(std::move(*collection), context);
        if (!parts) co_return std::unexpected(std::move(parts.error()));
        objects = std::move(*parts);
    } else {
        objects.push_back(std::move(feature));
    }
    // Refused before any tile is written, naming the part the tiles cannot
    // hold.
    for (const auto& object : objects) {
        const auto k = object.kind();
        if (k == GeometryKind::PointSet || k == GeometryKind::Tin || k == GeometryKind::MultiLine ||
            k == GeometryKind::Tetrahedral || objects.size() == 1) {
            continue;
        }
        co_return tev_helper::failf("Only pointsets and meshes currently supported by tiled writers: part \"{}\" of {} "
                                    "is a {}",
                                    object.metadata().name, feature_name, tev_geometry::kind_name(k));
    }
    for (auto& object : objects) {
        auto factory = std::make_shared<TileWriterFactory>();
        factory->columns = columns;
        factory->name = object.metadata().name;
        factory->attributes = object.metadata().attributes;
        factory->texture = texture;
        factory->header = &header;
        factory->request = &request;
        factory->main_files = &files;

        tiling::TilingSettings<TileAnswer, std::optional<FileWriter>> settings;
        settings.mode = *request.tiling;
        settings.property_selection = tiling::PropertySelection::All;
        settings.tile_callback = [factory](tiling::TileGeometry tile) { return (*factory)(std::move(tile)); };
        settings = tiling::with_tile_sink<TileAnswer, std::optional<FileWriter>>(std::move(settings), &write_tile);
        auto tiles =
            co_await tiling::write_tiled<TileAnswer, std::optional<FileWriter>>(std::move(settings), std::move(object));
        if (!tiles) co_return std::unexpected(std::move(tiles.error()));
        for (auto& tile : *tiles) {
            if (!tile) continue;
            if (auto joined = files.join(std::move(*tile)); !joined) co_return std::unexpected(std::move(joined.error()));
        }
    }
    files.set_column_ledger(columns);
    write_ledger::close_ledger(columns, files, variant, feature_name);
    co_return files;
}

// ---------------------------------------------------------------- the ways

bool first_colormap_present(const DownloadRequest& r) { return !r.colormaps.empty() && r.colormaps.front().has_value(); }

// Whether the request's options need the feature in memory before any way
// is chosen (the first part's kind decides, and every such way works on
// the whole feature).
bool needs_memory(const DownloadRequest& r) {
    return r.tiling || first_colormap_present(r) || r.surface_sections || r.mesh_simplification;
}

// A texture downloaded only to be packed into the glTF files: removed once
// the write is over, whatever its outcome, so it is never listed as output.
struct TemporaryTexture {
    fs::path path;
    TemporaryTexture() = default;
    explicit TemporaryTexture(fs::path p) : path(std::move(p)) {}
    TemporaryTexture(const TemporaryTexture&) = delete;
    TemporaryTexture& operator=(const TemporaryTexture&) = delete;
    ~TemporaryTexture() {
        if (path.empty()) return;
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

TemporaryTexture temporary_texture(const fs::path& output_dir, const DownloadRequest& request,
                                   const std::optional<std::string>& texture) {
    if (!texture || wo::descriptor_of(request.writer_options).texture != wo::TextureUse::Packed) return TemporaryTexture();
    return TemporaryTexture(output_dir / *texture);
}

asio::awaitable<Result<FileWriter>> write_in_memory(FileWriter files, TevApi& api, const DownloadRequest& request,
                                                    rg::FeatureDownload& download, const Ledger& ledger) {
    auto received = co_await whole_feature(download, ledger);
    if (!received) co_return std::unexpected(std::move(received.error()));
    BufferedGeometry feature = std::move(*received);
    // The system the parts name where it is not the feature header's.
    const ::LoadFeatureStream::Header header = ledger ? ledger->writer_header(download.header()) : download.header();
    const auto* collection = collection_of(feature);
    if (collection->parts.empty()) co_return tev_geometry::geometry_fail(tev_geometry::geometry_error::EmptyCollection{});
    const bool is_sgrid = collection->parts.front().kind() == GeometryKind::SGrid;
    const bool is_tin = collection->parts.front().kind() == GeometryKind::Tin;

    // The set makes the folder the texture goes into, so that the ledger holds it.
    if (auto made = files.make_directory(); !made) co_return std::unexpected(std::move(made.error()));
    auto texture = co_await download_textures(api, files.output_directory(), request);
    if (!texture) co_return std::unexpected(std::move(texture.error()));
    // The texture is this download's own output too.
    if (*texture) files.ledger()->note(tev_writers::file_writer::FileLedger::Kind::File, files.output_directory() / **texture);
    const TemporaryTexture texture_guard = temporary_texture(files.output_directory(), request, *texture);

    if (request.tiling) co_return co_await tiled_way(std::move(files), request, header, std::move(feature), std::move(*texture));
    const bool colormap = first_colormap_present(request);
    if (is_sgrid && colormap) {
        if (request.surface_sections) {
            co_return tev_helper::fail("Only segmentation or surface sections are allowed, not both at the same time");
        }
        co_return co_await segmentation_way(std::move(files), api, request, header, std::move(feature));
    }
    if (is_sgrid && request.surface_sections) {
        co_return co_await section_way(std::move(files), request, header, std::move(feature));
    }
    if (!is_sgrid && colormap) {
        TEV_WARN(kInternTarget, "Provided a sgrid segmentation colormap, but got no sgrid",
                 tev_helper::log::field("desktop", true),
                 tev_helper::log::field("tpe", std::string(geometry_kind_name(feature))));
    }
    if (request.mesh_simplification) {
        if (is_tin) co_return co_await simplified_way(std::move(files), request, header, std::move(feature));
        TEV_WARN(kInternTarget, "Provided mesh simplification options, but got no tin",
                 tev_helper::log::field("tpe", std::string(geometry_kind_name(feature))));
    }
    auto writer = boxed_writer_helper::construct_writer(writer_args(request, header, std::move(*texture), true));
    if (!writer) co_return std::unexpected(std::move(writer.error()));
    co_return co_await writer->write_boxed(std::move(files), std::move(feature));
}

// Plain writing while the parts arrive.
asio::awaitable<Result<FileWriter>> write_streamed(FileWriter files, TevApi& api, const DownloadRequest& request,
                                                   rg::FeatureDownload& download, const Ledger& ledger) {
    const auto& header = download.header();
    if (download.parts().is_collection() && header.has_subgeometry_count() && header.subgeometry_count() == 0) {
        co_return tev_geometry::geometry_fail(tev_geometry::geometry_error::EmptyCollection{});
    }
    // The set makes the folder the texture goes into, so that the ledger holds it.
    if (auto made = files.make_directory(); !made) co_return std::unexpected(std::move(made.error()));
    auto texture = co_await download_textures(api, files.output_directory(), request);
    if (!texture) co_return std::unexpected(std::move(texture.error()));
    // The texture is this download's own output too.
    if (*texture) files.ledger()->note(tev_writers::file_writer::FileLedger::Kind::File, files.output_directory() / **texture);
    const TemporaryTexture texture_guard = temporary_texture(files.output_directory(), request, *texture);
    auto writer = construct_download_writer(writer_args(request, header, std::move(*texture), true), ledger);
    if (!writer) co_return std::unexpected(std::move(writer.error()));
    // Whatever the writer throws while the parts arrive (an allocation
    // that failed, a broken invariant) is this download's error.
    const std::string place = files.output_directory().string();
    try {
        co_return co_await (*writer)(std::move(files), download);
    } catch (...) {
        co_return std::unexpected(tev_helper::error_of_exception(std::current_exception(), place, "the feature",
                                                                 tev_helper::Access::Writing));
    }
}

// Closes what the set holds open, so that a failing flush is the call's
// failure rather than lost in a destructor.
Result<std::vector<std::string>> finished_names(FileWriter& files) {
    auto names = listed_file_names(files);
    if (auto closed = files.close_files(); !closed) return std::unexpected(std::move(closed.error()));
    return names;
}

} // namespace

// ---------------------------------------------------------------- public steps

Result<::LoadFeature2Request> load_request_without_area(const DownloadRequest& request) {
    if (request.feature_ids.empty()) return tev_helper::fail("Expected at least one id when downloading feature.");
    ::LoadFeature2Request out;
    out.set_feature_id(request.feature_ids.front());
    if (request.id_list) {
        out.mutable_ids()->Reserve(static_cast<int>(request.id_list->size()));
        for (const auto id : *request.id_list) out.add_ids(id);
    }
    out.set_with_lock(request.lock);
    out.set_second_switch(request.flag_9);
    out.set_third_switch(request.flag_16);
    auto* choice = out.mutable_id_choice();
    const auto selector = request.selector.value_or(DownloadSelector{});
    switch (selector.kind) {
    case DownloadSelector::Kind::Standard: choice->mutable_none(); break;
    case DownloadSelector::Kind::First: choice->set_first_id(selector.value); break;
    case DownloadSelector::Kind::Second: choice->set_second_id(selector.value); break;
    }
    if (request.target_srs) {
        auto srs = srs_api::srs_request_from_login_srs(srs_api::SrsRequest{*request.target_srs, request.target_axis_mapping});
        if (!srs) return std::unexpected(std::move(srs.error()));
        *out.mutable_srs() = std::move(*srs);
    }
    if (request.transform) {
        const auto& t = *request.transform;
        auto* s = out.mutable_two_point_setting();
        set_point(*s->mutable_start(), t.translate.u, t.translate.v, t.translate.w);
        set_point(*s->mutable_end(), t.scale.u, t.scale.v, t.scale.w);
        s->set_first_value(static_cast<std::int32_t>(t.x_axis_swap));
        s->set_second_value(static_cast<std::int32_t>(t.y_axis_swap));
        s->set_third_value(static_cast<std::int32_t>(t.z_axis_swap));
    }
    return out;
}

asio::awaitable<Result<::LoadFeature2Request>> prepare_load_request(stable_api::TevStableApi& api,
                                                                   const DownloadRequest& request) {
    auto out = load_request_without_area(request);
    if (!out || !request.area_limiter) co_return out;
    auto limiter = co_await resolve_area_limiter(api, *request.area_limiter);
    if (!limiter) co_return std::unexpected(std::move(limiter.error()));
    *out->mutable_area_limiter() = std::move(*limiter);
    co_return out;
}

std::string_view geometry_kind_name(const BufferedGeometry& geometry) {
    const BufferedGeometry* g = &geometry;
    // Collections name their first part, followed without recursion.
    for (;;) {
        switch (g->kind()) {
        case GeometryKind::PointSet: return "pointset";
        case GeometryKind::Tin: return "tin";
        case GeometryKind::MultiLine: return "multiline";
        case GeometryKind::Tetrahedral: return "tetrahedral";
        case GeometryKind::Voxet: return "voxet";
        case GeometryKind::SGrid: return "sgrid";
        case GeometryKind::ElevationGrid: return "elevation grid";
        case GeometryKind::Segy2D: return "segy 2d";
        case GeometryKind::Segy3D: return "segy 3d";
        case GeometryKind::Profile: return "profile";
        case GeometryKind::SubdividedGeometry: {
            const auto& parts = g->get_if<GeometryKind::SubdividedGeometry>()->parts;
            if (parts.empty()) return "empty collection";
            g = &parts.front();
            break;
        }
        }
    }
}

std::vector<std::string> listed_file_names(const FileWriter& files) {
    std::vector<std::string> names;
    const auto& written = files.written_files();
    auto open = files.open_files();
    names.reserve(open.size() + written.size());
    const auto add = [&](const fs::path& p) {
        const auto last = p.filename();
        tev_helper::invariant(!last.empty(), "there should be no empty paths");
        names.push_back(last.string());
    };
    for (const auto& p : open) add(p);
    for (const auto& p : written) add(p);
    return names;
}

std::optional<std::string> main_file_of(const std::vector<std::string>& names, const WriterOptions& options) {
    if (names.empty()) return std::nullopt;
    if (const auto main = wo::descriptor_of(options).main_file) {
        for (const auto& n : names) {
            if (main(n)) return n;
        }
    }
    return names.front();
}

std::uint64_t simplification_target(std::uint64_t triangles, double ratio) {
    const double product = static_cast<double>(triangles) * ratio;
    if (std::isnan(product) || product <= 0.0) return 0;
    // 2^64 as a double: anything at or above it saturates.
    if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(product);
}

std::string writer_options_debug(const WriterOptions& options) {
    const auto& descriptor = wo::descriptor_of(options);
    if (descriptor.describe != nullptr) return fmt::format("{}({})", descriptor.name, descriptor.describe(options));
    // A record without fields shows its name; one whose fields are not
    // described shows that it has some.
    const bool empty = std::visit([](const auto& o) { return std::is_empty_v<std::decay_t<decltype(o)>>; }, options);
    return empty ? std::string(descriptor.name) : fmt::format("{}(..)", descriptor.name);
}

Result<void> check_section_depths(const std::vector<double>& depths) {
    for (const double d : depths) {
        if (!(d >= 0.0 && d <= 1.0)) return tev_helper::fail("Expect any surface section depth to be in [0.0, 1.0]");
    }
    return {};
}

asio::awaitable<Result<std::optional<std::string>>> download_textures(TevApi& api, const fs::path& output_dir,
                                                                      const DownloadRequest& request) {
    const auto& o = request.writer_options;
    if (wo::descriptor_of(o).texture == wo::TextureUse::None) co_return std::optional<std::string>{};
    if (request.feature_ids.empty()) co_return tev_helper::fail("Expected at least one id when downloading feature.");
    auto got = co_await download_texture(api, request.feature_ids.front(), output_dir);
    if (!got) co_return std::unexpected(got.error().to_error());
    if (!*got) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(fs::path(**got).filename().string());
}

asio::awaitable<Result<WrittenFeature>> write_with_options(FileWriter files, TevApi& api, const DownloadRequest& request) {
    auto fetched = co_await fetch_feature(api, request);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    OwnedDownload download = std::move(*fetched);
    Result<FileWriter> written = tev_helper::fail("not written");
    // Each part is in its own coordinate system: the writer either takes
    // every part from its own, or refuses parts in several systems (naming
    // them all; where the writer takes the parts as they arrive, before it
    // reads the odd part's data). A profile's writer places its sub-features by
    // the profile's own rules.
    Ledger ledger;
    if (!wo::descriptor_of(request.writer_options).places_parts_itself) {
        auto made = std::make_shared<part_srs::PartSrsLedger>(request.writer_options, download.download->header());
        download.download->parts().set_part_check(
            [made](const ::LoadFeatureStream::Header& part, std::size_t number) { return made->check(part, number); },
            [made] { return made->refusal_of_all(); });
        ledger = std::move(made);
    }
    if (needs_memory(request)) {
        written = co_await write_in_memory(std::move(files), api, request, *download.download, ledger);
    } else {
        written = co_await write_streamed(std::move(files), api, request, *download.download, ledger);
    }
    if (!written) {
        co_await download.abandon();
        co_return std::unexpected(std::move(written.error()));
    }
    auto outcome = co_await download.finish();
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    WrittenFeature out{std::move(*written), std::move(*outcome), download.download->parts().first_part()};
    co_return out;
}

asio::awaitable<Result<SavedFeatureFiles>> save_feature_intern(FileWriter files, TevApi& api,
                                                              const DownloadRequest& request) {
    TEV_DEBUG(kInternTarget, "save feature intern");
    auto written = co_await write_with_options(std::move(files), api, request);
    if (!written) co_return std::unexpected(std::move(written.error()));
    auto names = finished_names(written->files);
    if (!names) co_return std::unexpected(std::move(names.error()));
    SavedFeatureFiles out;
    out.main_file = main_file_of(*names, request.writer_options);
    out.file_names = std::move(*names);
    out.stream_result = std::move(written->stream_result);
    out.first_part = std::move(written->first_part);
    co_return out;
}

asio::awaitable<Result<SavedFeatureFiles>> write_downloaded_features(TevApi& api, DownloadRequest& request,
                                                                    const boxed_writer_helper::MultiGeometryFactory& factory,
                                                                    std::shared_ptr<tev_writers::file_writer::FileLedger> ledger) {
    if (request.lock) co_return tev_helper::fail("Cannot download multiple geometries as a single file with lock.");
    const auto& options = request.writer_options;
    std::optional<std::string> preexisting;
    const auto named = wo::descriptor_of(options).preexisting_archive;
    if (named == nullptr) {
        co_return tev_helper::failf("Multi-geometry download to single archive is not supported for {}",
                                    writer_options_debug(options));
    }
    preexisting = named(options);
    const std::string archive_name = preexisting.value_or("multi_geometry_archive");

    const std::vector<std::int64_t> ids = request.feature_ids;
    boxed_writer_helper::SaveFeatureRequest setup{request.writer_options, request.target_srs, request.transform,
                                                  request.colormaps};
    auto built = co_await boxed_writer_helper::archive_writer_for_feature(ids.front(), setup, api, factory);
    if (!built) co_return std::unexpected(std::move(built.error()));
    auto writer = std::move(built->writer);
    // The one system of the archive: every feature's parts are placed in it.
    const auto writer_srs = std::move(built->srs);
    FileWriter archive_files{fs::path(request.output_path), std::move(ledger)};
    auto opened = writer->begin_archive(std::move(archive_files), archive_name);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    FileWriter files = std::move(*opened);
    // The archive is one write: one ledger of every feature's parts and
    // columns, named in one WARN once the archive is written.
    auto columns = std::make_shared<tev_geometry::ColumnLedger>();
    files.set_column_ledger(columns);

    const std::size_t n = std::min(ids.size(), request.colormaps.size());
    for (std::size_t i = 0; i < n; ++i) {
        request.feature_ids = {ids[i]};
        auto fetched = co_await fetch_feature(api, request);
        if (!fetched) co_return std::unexpected(std::move(fetched.error()));
        OwnedDownload download = std::move(*fetched);
        const auto& header = download.download->header();
        // Each part in its own coordinate system, as on the one-feature
        // road: refused before its data is read where the writer writes the
        // parts' own coordinates. A writer that places positions itself was
        // built for the archive's system before any feature was read: every
        // part is moved into that one from its own (the first part's may be
        // another, and so may another feature's).
        auto srs = std::make_shared<part_srs::PartSrsLedger>(request.writer_options, header);
        auto& receiver = download.download->parts();
        receiver.set_part_check(
            [srs](const ::LoadFeatureStream::Header& part, std::size_t number) { return srs->check(part, number); },
            [srs] { return srs->refusal_of_all(); });
        receiver.on_part = [columns](const rg::ReceivingGeometry& part) { add_to_ledger(*columns, part); };
        auto received = co_await download.download->into_buffered_geometry();
        receiver.on_part = nullptr;
        if (!received) {
            co_await download.abandon();
            co_return std::unexpected(std::move(received.error()));
        }
        // The consumer has ended once the feature is complete; its footer
        // text is not part of this path's result.
        if (auto outcome = co_await download.finish(); !outcome) co_return std::unexpected(std::move(outcome.error()));
        BufferedGeometry feature = as_collection(std::move(*received), header);
        if (auto placed = srs->resolve_into(feature, writer_srs); !placed) {
            co_return std::unexpected(std::move(placed.error()));
        }
        if (const auto& colormap = request.colormaps[i]) {
            auto parts = co_await segment_downloaded_grid(std::move(feature), api, *colormap, request.segmentation_flag);
            if (!parts) co_return std::unexpected(std::move(parts.error()));
            for (auto& part : *parts) {
                BufferedGeometry tin = BufferedGeometry::make<GeometryKind::Tin>(std::move(part));
                auto written = co_await writer->write_boxed(std::move(files), std::move(tin));
                if (!written) co_return std::unexpected(std::move(written.error()));
                files = std::move(*written);
            }
            continue;
        }
        auto written = co_await writer->write_boxed(std::move(files), std::move(feature));
        if (!written) co_return std::unexpected(std::move(written.error()));
        files = std::move(*written);
    }
    auto finished = co_await tev_writers::finish_writer(std::move(writer), files);
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    write_ledger::close_ledger(columns, files, wo::variant_name(options), archive_name);
    auto names = finished_names(files);
    if (!names) co_return std::unexpected(std::move(names.error()));
    SavedFeatureFiles out;
    out.main_file = main_file_of(*names, request.writer_options);
    out.file_names = std::move(*names);
    co_return out;
}

asio::awaitable<Result<SavedFeatureFiles>> write_downloaded_features(TevApi& api, DownloadRequest& request) {
    co_return co_await write_downloaded_features(api, request, boxed_writer_helper::construct_multigeometry_writer);
}

} // namespace intern

namespace {

asio::awaitable<Result<SavedFeatureFiles>> save_in_span(TevApi& api, DownloadRequest request,
                                                        const boxed_writer_helper::MultiGeometryFactory& factory) {
    TEV_DEBUG("tev3_api::feature_api", "save feature");
    if (request.feature_ids.empty()) co_return tev_helper::fail("Must have at least one geometry id for download (found none).");
    if (request.feature_ids.size() != request.colormaps.size()) {
        co_return tev_helper::failf("Invalid download request: Feature id count and colormap count mismatch ({} vs {})",
                                    request.feature_ids.size(), request.colormaps.size());
    }
    const fs::path output(request.output_path);
    // Every set of the call shares one ledger: a failed call takes away what
    // it made, and nothing another writer or download put there meanwhile.
    auto ledger = std::make_shared<tev_writers::file_writer::FileLedger>();
    // Every road of the download (whole, streamed, tiled, archive) is one
    // write to the output's room: what its files take is held against it.
    FileWriter whole{output, ledger};
    const tev_writers::writer_helper::OutputRoomWatch room(whole, output.string());
    Result<SavedFeatureFiles> out = tev_helper::fail("not saved");
    if (request.feature_ids.size() == 1) {
        FileWriter files{output, ledger};
        out = co_await intern::save_feature_intern(std::move(files), api, request);
    } else {
        out = co_await intern::write_downloaded_features(api, request, factory, ledger);
    }
    if (out) {
        if (auto fits = room.check(whole); !fits) out = std::unexpected(std::move(fits).error());
    }
    if (!out) ledger->remove_since(0, intern::kSaveFeatureTarget);
    co_return out;
}

} // namespace

asio::awaitable<Result<SavedFeatureFiles>> save_feature2(TevApi& api, DownloadRequest request,
                                                         const boxed_writer_helper::MultiGeometryFactory& factory) {
    auto span = TEV_INFO_SPAN("tev3_api::feature_api", "save_feature2");
    co_return co_await tev_helper::log::in_span(std::move(span), save_in_span(api, std::move(request), factory));
}

asio::awaitable<Result<SavedFeatureFiles>> save_feature2(TevApi& api, DownloadRequest request) {
    co_return co_await save_feature2(api, std::move(request), boxed_writer_helper::construct_multigeometry_writer);
}

asio::awaitable<Result<SavedFeatureFiles>> save_feature(TevApi& api, DownloadRequest request) {
    co_return co_await save_feature2(api, std::move(request));
}

} // namespace tev3_api::feature_api
