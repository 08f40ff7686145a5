#pragma once

// Saving features of a storage server into files of one output format.
// Each feature comes through the streamed geometry download (`load_feature2`)
// and goes to the writer of the request's `WriterOptions`:
//
//   DownloadRequest request;
//   request.feature_ids = {id};
//   request.colormaps = {std::nullopt};
//   request.writer_options = writer_options::GocadOptions{};
//   request.output_path = staging_dir;
//   auto saved = co_await save_feature2(api, std::move(request));
//   // saved->main_file: the file that holds the feature itself (an SGrid's ".sg")
//
// One id takes the one-feature path (tiling, S-grid segmentation by a colour
// map, surface sections, mesh simplification, or plain writing, chosen in
// that order); several ids go into one multi-geometry archive.
//
// The call owns everything it starts: the download's consumer task is
// awaited on success and cancelled and awaited on every failure, and a
// failed call removes the files that appeared in the output directory
// while it ran (so two calls should not share an output directory).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "feature.pb.h"
#include "tev3_api/feature_api/area_limiter.hpp"
#include "tev3_api/feature_api/boxed_writer_helper.hpp"
#include "tev3_api/feature_api/writer_options.hpp"
#include "tev3_api/srs_api.hpp"
#include "tev3_api/stable_api/sfs.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_network/receiving_geometry.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_helper/tiling_helper.hpp"

namespace tev3_api {
class TevApi;
}

namespace tev3_api::feature_api {

using boxed_writer_helper::TransformOptions;
using writer_options::WriterOptions;

// Keep `ratio` of the triangles of every TIN part; `flag` goes to the
// simplification's preparation step.
struct MeshSimplificationOptions {
    double ratio = 1.0;
    bool flag = false;
};

// The grid of tiles (origin x, y and the tile width and height), handed to
// the tiled writing unchanged.
using TileParameters = tev_writers::writer_helper::tiling_helper::GridMode;

// Which form of the feature the server delivers (copied into the request).
using DownloadSelector = stable_api::DownloadChoiceArg;

struct DownloadRequest {
    std::optional<TileParameters> tiling;
    std::optional<DownloadSelector> selector;
    std::optional<AreaLimiterArgs> area_limiter;
    // At least one.
    std::vector<std::int64_t> feature_ids;
    // One entry per feature id: the colour map that segments an S-grid.
    std::vector<std::optional<std::int64_t>> colormaps;
    std::optional<std::vector<std::int64_t>> id_list;
    // Relative depths (0 to 1) of the surface sections of an S-grid.
    std::optional<std::vector<double>> surface_sections;
    std::optional<srs_api::SrsChoice> target_srs;
    std::optional<srs_api::AxisMapping> target_axis_mapping;
    std::optional<MeshSimplificationOptions> mesh_simplification;
    std::optional<TransformOptions> transform;
    // Download under a lock; refused with several features.
    bool lock = false;
    bool flag_9 = false;
    // S-grid segmentation: true by the grid's regions, false by the colour
    // map's classes of a property.
    bool segmentation_flag = false;
    bool flag_16 = false;
    WriterOptions writer_options;
    // The output directory.
    std::string output_path;
    // Carried with the record; nothing here reads it.
    std::uint32_t reserved = 0;
};

struct SavedFeatureFiles {
    // Names in the output directory: files still open first, then closed
    // ones, each group in the order the writer first recorded them.
    std::vector<std::string> file_names;
    // The text of the download's closing footer (one-feature path only).
    std::optional<std::string> stream_result;
    // The file that holds the feature itself, found by its role (for GOCAD
    // the object file, an SGrid's ".sg", never a data file beside it);
    // absent when nothing was written.
    std::optional<std::string> main_file;
    // The header of the downloaded feature's first part (a single geometry's
    // own header) with its property columns: what the files may not keep,
    // such as a grid's lower index corner (one-feature path only; absent
    // for a collection without parts).
    std::optional<tev_network::receiving_geometry::FirstPart> first_part;
};

// Downloads the request's features and writes them. Errors: "Must have at
// least one geometry id for download (found none).", "Invalid download
// request: Feature id count and colormap count mismatch ({} vs {})", then
// those of either path; every step's error comes back unchanged.
asio::awaitable<tev_helper::Result<SavedFeatureFiles>> save_feature2(TevApi& api, DownloadRequest request);
// The same with the multi-geometry writer factory handed in.
asio::awaitable<tev_helper::Result<SavedFeatureFiles>> save_feature2(
    TevApi& api, DownloadRequest request, const boxed_writer_helper::MultiGeometryFactory& factory);
// The name the feature-copy commands use.
asio::awaitable<tev_helper::Result<SavedFeatureFiles>> save_feature(TevApi& api, DownloadRequest request);

namespace intern {

// The `load_feature2` request of the request's first feature. Fails with
// "Expected at least one id when downloading feature." without ids, with
// the SRS conversion's error, or with the area limiter's.
asio::awaitable<tev_helper::Result<::LoadFeature2Request>> prepare_load_request(stable_api::TevStableApi& api,
                                                                               const DownloadRequest& request);
// The same without the area limiter (which needs the server).
tev_helper::Result<::LoadFeature2Request> load_request_without_area(const DownloadRequest& request);

// The text of a geometry kind in warnings ("sgrid", "elevation grid", a
// collection by its first part, "empty collection").
std::string_view geometry_kind_name(const tev_geometry::BufferedGeometry& geometry);

// Names of the files a set holds (open first, then closed), and the main
// file among them for the given output.
std::vector<std::string> listed_file_names(const tev_writers::FileWriter& files);
std::optional<std::string> main_file_of(const std::vector<std::string>& names, const WriterOptions& options);

// The one-feature path: download, then the way the request chooses.
asio::awaitable<tev_helper::Result<SavedFeatureFiles>> save_feature_intern(tev_writers::FileWriter files, TevApi& api,
                                                                          const DownloadRequest& request);

// The written set, the text of the download's footer and the header of
// its first part.
struct WrittenFeature {
    tev_writers::FileWriter files;
    std::optional<std::string> stream_result;
    std::optional<tev_network::receiving_geometry::FirstPart> first_part;
};
asio::awaitable<tev_helper::Result<WrittenFeature>> write_with_options(tev_writers::FileWriter files, TevApi& api,
                                                                       const DownloadRequest& request);

// Several features into one archive of a multi-geometry output (Tiles3D,
// Obj, Gpkg, Shp, Ifc). Rewrites the request's id list, one feature at a
// time.
asio::awaitable<tev_helper::Result<SavedFeatureFiles>> write_downloaded_features(TevApi& api,
                                                                                DownloadRequest& request);
// `ledger`: the one the call's sets share (a new one when none is given).
asio::awaitable<tev_helper::Result<SavedFeatureFiles>> write_downloaded_features(
    TevApi& api, DownloadRequest& request, const boxed_writer_helper::MultiGeometryFactory& factory,
    std::shared_ptr<tev_writers::file_writer::FileLedger> ledger = nullptr);

// The debug form of writer options: the variant's name with its fields.
std::string writer_options_debug(const WriterOptions& options);

// The texture of the first feature for the outputs that take one (TevWeb,
// Gltf, Obj), downloaded into `output_dir`; none for every other output.
asio::awaitable<tev_helper::Result<std::optional<std::string>>> download_textures(TevApi& api,
                                                                                  const std::filesystem::path& output_dir,
                                                                                  const DownloadRequest& request);

// The target of the mesh simplification: n × ratio truncated toward zero,
// clamped to [0, 2^64 - 1]; NaN gives 0.
std::uint64_t simplification_target(std::uint64_t triangles, double ratio);

// Checks the surface-section depths: each in [0, 1], no NaN.
tev_helper::Result<void> check_section_depths(const std::vector<double>& depths);

} // namespace intern

} // namespace tev3_api::feature_api
