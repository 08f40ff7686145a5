#pragma once

// The writer factory of the download into files, and what it stands on: the
// SRS a writer takes from the feature's stream header, the two tables of the
// web-viewer writer, and the multi-geometry writer set-up of a download to
// one archive.
//
// Every output format is one descriptor, in its writer's folder
// (writer_descriptor.hpp): the SRS policy it needs and the function that
// builds its writer. A writer that cannot be built answers "The writer for
// {} files is not part of this build." after its SRS checks ran, so the
// refusals a user sees for a feature without SRS do not depend on it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "feature.pb.h"
#include "geometry_stream.pb.h"
#include "srs.pb.h"
#include "tev3_api/feature_api/writer_descriptor.hpp"
#include "tev3_api/feature_api/writer_options.hpp"
#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/srs_api.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_geometry/transformator.hpp"
#include "tev_helper/error.hpp"
#include "tev_network/values.hpp"
#include "tev_writers/writer_entries.hpp"
#include "tev_writers/multigeometry_writer.hpp"

namespace tev3_api {
class TevApi;
}

namespace tev3_api::feature_api::boxed_writer_helper {

using writer_options::WriterOptions;
using StreamHeader = ::LoadFeatureStream::Header;

// ---- SRS of a written feature ----

// The SRS as the writers take it.
struct WriterSrsDefinition {
    std::string name;
    std::string code_type;
    std::string code_name;
    std::optional<std::string> proj_4_param;
    std::optional<std::uint32_t> id;
    friend bool operator==(const WriterSrsDefinition&, const WriterSrsDefinition&) = default;
};

// The request's target SRS: a definition text with its kind, or the id of
// an SRS stored on the server.
using TargetSrs = srs_api::SrsChoice;
std::string_view name(srs_api::SrsParamType type);
// The derived debug text of a target SRS.
std::string debug(const TargetSrs& target);

// The header's SRS as a definition; absent when the header has none. A
// PROJ.4 text GDAL cannot read is kept as the text, never an error.
tev_helper::Result<std::optional<WriterSrsDefinition>> resolve_feature_srs(const StreamHeader& header);

// ---- Web-viewer tables ----

struct ConstrainedAttributeItem {
    std::string name;
    std::vector<tev_network::ClientAttributeValue> constraint_values;
    tev_network::ClientAttributeValue value;
    friend bool operator==(const ConstrainedAttributeItem&, const ConstrainedAttributeItem&) = default;
};
// Geometry id → its constrained attributes.
using ConstraintTable = std::unordered_map<std::int64_t, std::vector<ConstrainedAttributeItem>>;
struct KindEntry {
    std::string text;
    std::uint8_t kind = 0;  // 0, 1 or 2
    friend bool operator==(const KindEntry&, const KindEntry&) = default;
};
// Attribute name → its text and kind.
using KindTable = std::unordered_map<std::string, KindEntry>;

// One item per message with constraint values, in order; messages without
// constraint values are skipped. A message with constraint values but no
// description, or with a value the calendar cannot hold, fails.
tev_helper::Result<std::vector<ConstrainedAttributeItem>> constrained_attribute_items(
    const google::protobuf::RepeatedPtrField<::FeatureAttributeValue>& messages);

// attribute name → (alias, kind): kinds 1 and 2 are kept, every other
// number becomes 0; a later entry replaces an earlier one.
void insert_kind_entries(const google::protobuf::RepeatedPtrField<::AttributeAliasMap>& entries, KindTable& table);

using ProfileSettings = std::map<std::string, std::string>;
struct WebViewerPlain {};
struct WebViewerProfile {
    std::string position_line_kind_name;
    ConstraintTable constraints;
    KindTable kinds;
    ProfileSettings profile_settings;
};
struct WebViewerShpCollection {
    ConstraintTable constraints;
    KindTable kinds;
};
using WebViewerConfig = std::variant<WebViewerPlain, WebViewerProfile, WebViewerShpCollection>;

// The feature configuration of the web-viewer writer from the header: a
// profile, a Shapefile collection (tag ShpCollection), or plain.
tev_helper::Result<WebViewerConfig> web_viewer_config(const StreamHeader& header, std::string position_line_kind_name,
                                                      std::optional<ProfileSettings> profile_settings);

// ---- Download request ----

// What the writer set-up reads of a download request.
struct DownloadRequest {
    std::vector<std::int64_t> feature_ids;
    // The first id; "Expected at least one id when downloading feature."
    // without ids.
    [[nodiscard]] tev_helper::Result<std::int64_t> first_id() const;
};

// ---- Writer factory ----

// The request's transform: shift, scale and the source axis of each output
// axis.
struct TransformOptions {
    tev_geometry::Vec3 translate{0.0, 0.0, 0.0};
    tev_geometry::Vec3 scale{1.0, 1.0, 1.0};
    tev_geometry::Axis x_axis_swap = tev_geometry::Axis::X;
    tev_geometry::Axis y_axis_swap = tev_geometry::Axis::Y;
    tev_geometry::Axis z_axis_swap = tev_geometry::Axis::Z;
};

struct WriterConstructionArgs {
    std::optional<std::uint64_t> first_feature_id;
    std::optional<std::string> texture_file;
    WriterOptions writer_options;
    const StreamHeader& header;
    std::optional<TargetSrs> target_srs;
    std::optional<TransformOptions> transform;
    std::optional<std::vector<std::optional<std::int64_t>>> colormaps;
    std::optional<ProfileSettings> profile_settings;
};

// `Writer`: the boxed writer of the buffered geometry (writer_descriptor.hpp).

// How a format's writer treats the feature's SRS: `SrsPolicy`, its writer
// descriptor's (writer_descriptor.hpp).
SrsPolicy srs_policy(const WriterOptions& options);

// Builds the writer of the options' format. Synchronous; keeps nothing.
// Every writer it builds checks the geometry's element indices before its
// first file ("An element refers to point {i} of {n}", after "{part}: " for
// a part of a collection), and its column lengths ("{part}: column {name}
// holds {m} values, the geometry needs {n}"), and leaves nothing of its own
// behind when its write fails (what the output-file set's ledger lists).
tev_helper::Result<Writer> construct_writer(const WriterConstructionArgs& args);

// As construct_writer, for a caller that runs many writes into one folder,
// some at once, and removes what a failure left as a whole (the tiles of a
// tiled download): the index check stays, and no write lists the folder.
tev_helper::Result<Writer> construct_part_writer(const WriterConstructionArgs& args);

// The wrapper the factory puts around each writer (see construct_writer).
Writer checked_writer(Writer inner, std::string_view variant = {});

// The SRS a writer takes when its format makes one optional (netCDF), in
// the geometry model's description; absent without one.
tev_helper::Result<std::optional<tev_geometry::transformator::srs::SrsDescription>> optional_writer_srs(
    const WriterConstructionArgs& args);

tev_helper::Error writer_not_built(std::string_view variant);

// ---- Multi-geometry writer set-up ----

// The SRS record a multi-geometry writer takes.
using SrsInfo = tev_geometry::transformator::srs::SrsDescription;

struct SaveFeatureRequest {
    WriterOptions writer_settings;
    std::optional<TargetSrs> target_srs;
    std::optional<TransformOptions> transform;
    std::vector<std::optional<std::int64_t>> segmentation_colormaps;
};

// `MultiGeometryWriter`: a writer that takes several geometries into one
// output archive (set_geometry_kind, begin_archive once, write_boxed per
// geometry, finish; writer_record.hpp).

// The multi-geometry writer factory: builds the writer of `settings` for
// a feature of `kind` named `name`, through its descriptor's archive form
// (`.archive`). Outputs whose descriptor has none fail with "Writing of {}
// files is not supported by this function.".
//
// Shapefile, GeoPackage and IFC writers own their archive from
// `begin_archive` (the first name wins) to `finish`, which closes it and
// records its files; each geometry goes through the format's layer writer.
// The IFC archive takes its kind from `kind` or `set_geometry_kind`.
// GeoJson writes every geometry into one document named by
// `begin_archive`, in WGS 84 when `srs` names a reference; DXF every
// geometry into one drawing; OBJ every geometry into one OBJ/MTL pair;
// 3D Tiles every geometry into one tileset.
using MultiGeometryFactory = std::function<tev_helper::Result<std::unique_ptr<MultiGeometryWriter>>(
    const WriterOptions& settings, feature_class_api::types::FeatureType kind, std::string name, SrsInfo srs,
    const std::optional<TransformOptions>& transform, const std::vector<std::optional<std::int64_t>>& colormaps)>;

tev_helper::Result<std::unique_ptr<MultiGeometryWriter>> construct_multigeometry_writer(
    const WriterOptions& settings, feature_class_api::types::FeatureType kind, std::string name, SrsInfo srs,
    const std::optional<TransformOptions>& transform, const std::vector<std::optional<std::int64_t>>& colormaps);

// Fetches the feature's name and kind and the output SRS (at most two
// calls, one after the other) and asks `factory` for the writer. Every
// error comes back unchanged.
asio::awaitable<tev_helper::Result<std::unique_ptr<MultiGeometryWriter>>> multigeometry_writer_for_feature(
    std::int64_t feature_id, const SaveFeatureRequest& request, TevApi& client,
    const MultiGeometryFactory& factory = construct_multigeometry_writer);

// The same writer with the system it was built for (the request's target
// SRS, else the feature class's): the system the writer takes every
// geometry it is given to be in.
struct ArchiveWriter {
    std::unique_ptr<MultiGeometryWriter> writer;
    SrsInfo srs;
};
asio::awaitable<tev_helper::Result<ArchiveWriter>> archive_writer_for_feature(
    std::int64_t feature_id, const SaveFeatureRequest& request, TevApi& client,
    const MultiGeometryFactory& factory = construct_multigeometry_writer);

} // namespace tev3_api::feature_api::boxed_writer_helper
