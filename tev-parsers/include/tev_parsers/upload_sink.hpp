#pragma once

// The upload as the readers see it: an open collection, its parts and
// their property columns, whatever the upload makes of them (a new feature
// or new content of an existing one). The upload engine implements these
// classes over its own senders (tev_network::sending_geometry's
// upload_target.hpp); a reader's upload form is written once against them
// and compiled in the reader's own library, which so knows nothing of the
// network.
//
//   auto collection = co_await target.open(meta, columns);  // stream + collection header
//   auto part = co_await (*collection)->push_tin(attributes, std::nullopt);
//   co_await (*part)->push_points(points);                   // chunks leave as they fill
//   co_await (*part)->push_values(0, std::span<const double>(values), {});
//   // the caller that made the target finishes the collection
//
// A reader that gathers its points, elements and values hands them over a
// block at a time (the span calls), so the upload costs one virtual call
// per block, not per item. A reader that makes its items one at a time
// pushes them one at a time (`push_point`, `push_element`, `push_value`):
// the item's index at once, or the pending send of the chunk it filled,
// which the reader awaits before its next push. Either way the part's
// chunks are the engine's; which calls a reader makes decides only how a
// run of property values is cut into messages (see `push_values`).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_geometry/push_outcome.hpp"
#include "tev_geometry/s_grids.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/grid_sink.hpp"

namespace tev_parsers {

// What a reader tells of the feature before its parts.
struct UploadMeta {
    std::string name;
    tev_geometry::Point origin;
    tev_geometry::AttributeList attributes;
    bool temporal_z_axis = false;
};

// One open part: the pushes that fit its kind. A column k the part does
// not announce is the caller's to refuse (`property_count`).
class UploadPart {
public:
    using Sent = asio::awaitable<tev_helper::Result<void>>;

    virtual ~UploadPart();

    [[nodiscard]] virtual std::size_t property_count() const = 0;
    // The type of column k (k below property_count).
    [[nodiscard]] virtual tev_geometry::PropertyType column_type(std::size_t k) const = 0;

    // Points of point sets, meshes and grid nodes.
    virtual Sent push_points(std::span<const tev_geometry::Point> points) = 0;
    // Primitives of meshes (the kind's own primitive type only).
    virtual Sent push_elements(std::span<const tev_geometry::Triangle> items) = 0;
    virtual Sent push_elements(std::span<const tev_geometry::LineSegment> items) = 0;
    virtual Sent push_elements(std::span<const tev_geometry::Tetrahedron> items) = 0;
    // Elevations of elevation grids.
    virtual Sent push_elevations(std::span<const std::optional<double>> values) = 0;

    // The same pushes item by item.
    virtual tev_geometry::PushOutcome<> push_point(const tev_geometry::Point& p) = 0;
    virtual tev_geometry::PushOutcome<> push_element(const tev_geometry::Triangle& e) = 0;
    virtual tev_geometry::PushOutcome<> push_element(const tev_geometry::LineSegment& e) = 0;
    virtual tev_geometry::PushOutcome<> push_element(const tev_geometry::Tetrahedron& e) = 0;
    virtual asio::awaitable<tev_helper::Result<std::uint64_t>> push_elevation(std::optional<double> value) = 0;

    // Entries of column k of an Integer, Float64 or Float32 column: entry i
    // is values[i] unless `missing` marks it. Another type than the
    // column's: "Property type mismatch", nothing stored.
    virtual Sent push_values(std::size_t k, std::span<const double> values, tev_geometry::MissingRun missing) = 0;
    virtual Sent push_values(std::size_t k, std::span<const float> values, tev_geometry::MissingRun missing) = 0;
    virtual Sent push_values(std::size_t k, std::span<const std::int64_t> values,
                             tev_geometry::MissingRun missing) = 0;
    // Entries of a String column (none: missing).
    virtual Sent push_strings(std::size_t k, std::span<const std::optional<std::string>> values) = 0;
    // One entry of column k, of any type. A value of another type than the
    // column's: "Property type mismatch", nothing stored. A run pushed
    // this way leaves in the small chunks of single entries; one pushed by
    // `push_values` in the larger chunks of a run.
    virtual tev_helper::Result<tev_geometry::PushOutcome<>> push_value(std::size_t k, tev_geometry::PropertyValue v) = 0;

    // Structured grids only. The face's number among the announced split
    // faces; an unknown name: "Unknown SplitFace (" name ") added to
    // sending geometry."
    [[nodiscard]] virtual tev_helper::Result<std::uint64_t> split_face_index(std::string_view name) const = 0;
    virtual Sent push_split_nodes(std::span<const tev_geometry::FullSplitNode> nodes) = 0;
    // Cell faces of split face `face`; a face without a buffer: "Failed to
    // add split face cell".
    virtual Sent push_cell_faces(std::uint64_t face, std::span<const CellFaceEntry> cells) = 0;
    // The flag records of many nodes (4 bytes each; another length: "Wrong
    // size of flag data"). False (nothing pushed) when the grid has no node
    // flags.
    virtual asio::awaitable<tev_helper::Result<bool>> push_node_flag_records(std::span<const std::uint8_t> bytes) = 0;
};

// The open collection of one upload. Each push opens a part and yields it,
// valid until the collection is finished; the collection is finished by
// whoever opened the upload, once the reader hands it back.
class UploadCollection {
public:
    using PartResult = asio::awaitable<tev_helper::Result<UploadPart*>>;

    virtual ~UploadCollection();

    // Overrides the collection's name for the parts pushed from now on (an
    // update's part headers carry it; a new feature's carry the upload's
    // name whatever the reader calls its parts).
    std::optional<std::string> part_name;
    // Overrides the collection's origin for the parts pushed from now on.
    std::optional<tev_geometry::Point> part_origin;

    virtual PartResult push_point_set(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p) = 0;
    virtual PartResult push_multi_line(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p) = 0;
    virtual PartResult push_tin(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p) = 0;
    virtual PartResult push_tetrahedral(tev_geometry::AttributeList a,
                                        std::optional<tev_geometry::PropertyList> p) = 0;
    virtual PartResult push_voxet(tev_geometry::GridBound b, tev_geometry::GridOrientation o,
                                  std::optional<tev_geometry::RegionFlags> r,
                                  std::optional<tev_geometry::ElevationValues> e, tev_geometry::AttributeList a,
                                  std::optional<tev_geometry::PropertyList> p) = 0;
    virtual PartResult push_sgrid(tev_geometry::GridBound b, std::optional<tev_geometry::RegionFlags> r,
                                  bool node_flags, std::vector<tev_geometry::SplitFaceDescription> faces,
                                  tev_geometry::GridPropertyAlignment align, tev_geometry::AttributeList a,
                                  std::optional<tev_geometry::PropertyList> p) = 0;
    virtual PartResult push_elevation_grid(tev_geometry::GridBound b, tev_geometry::GridOrientation o,
                                           std::optional<tev_geometry::RegionFlags> r,
                                           std::optional<tev_geometry::ElevationValues> e,
                                           tev_geometry::AttributeList a,
                                           std::optional<tev_geometry::PropertyList> p) = 0;

    // Seismic parts: a 2-D line, a 3-D cube.
    virtual PartResult push_segy2d(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p) = 0;
    virtual PartResult push_segy3d(tev_geometry::GridBound b, tev_geometry::GridOrientation o,
                                   std::optional<tev_geometry::RegionFlags> r,
                                   std::optional<tev_geometry::ElevationValues> e, tev_geometry::AttributeList a,
                                   std::optional<tev_geometry::PropertyList> p) = 0;

    [[nodiscard]] virtual std::size_t part_count() const = 0;
};

// Where an upload goes: opening it opens the request stream (or readies it
// to open with the first part) and sends the collection header.
class UploadTarget {
public:
    virtual ~UploadTarget();

    virtual asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
    open(UploadMeta meta, tev_geometry::PropertyList columns) = 0;
    // The type of the destination property a column of this name is sent
    // to (none: the column is not sent).
    [[nodiscard]] virtual std::optional<tev_geometry::PropertyType> property_type(std::string_view name) const = 0;
};

// A reader's upload form with its options bound: the read of `file` in
// `dir` into the target, handing back the collection it opened (none:
// nothing found) for the caller to finish; `counted` (never null) takes
// what it counts (points, values or items, as the form says).
using UploadForm = std::function<asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>(
    UploadTarget& target, std::filesystem::path dir, std::string file, std::uint64_t* counted)>;

// What a sink of one upload holds: the target, the collection it opened and
// the part it pushes into. The readers' upload sinks build on it.
class OpenUpload {
public:
    explicit OpenUpload(UploadTarget* target) : target_(target) {}

    // The collection handed back for the caller to finish (none if it
    // never opened).
    std::unique_ptr<UploadCollection> take() { return std::move(collection_); }

protected:
    // Opens the collection on the target.
    asio::awaitable<tev_helper::Result<void>> open_collection(UploadMeta meta, tev_geometry::PropertyList columns);
    // Awaits a part push of the collection and makes the part the one
    // pushed into.
    asio::awaitable<tev_helper::Result<void>> keep_part(UploadCollection::PartResult push);

    UploadTarget* target_;
    std::unique_ptr<UploadCollection> collection_;
    UploadPart* part_ = nullptr;
};

} // namespace tev_parsers
