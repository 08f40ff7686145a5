#pragma once

// The streamed geometry download: a feature's `load_feature2` reply stream
// turned into parts that are handed out as their headers arrive, each part
// read either into an in-memory geometry or stream by stream by a writer.
//
//   auto dl = co_await receive_feature_stream(std::move(source));     // first header read
//   while (auto part = co_await dl->parts().next_part()) {           // as headers arrive
//       auto pts = (*part)->take_point_stream();                      // or into_buffered_geometry()
//       while (auto p = co_await pts->next()) ...                     // points as they arrive
//   }
//   auto outcome = co_await dl->outcome();                            // the footer's text, or the error
//
// One task of the download (the consumer) reads the stream message by
// message and routes each buffer into a small bounded channel of its part;
// a full channel makes it wait, so memory stays flat for stream readers.
// Every part is checked at its footer (counts against the header, indices
// against the vertices); only then does a reader see the clean end of that
// part's streams. A consumer that fails, or a stream that ends early, puts
// its error into every stream still open, so a cut stream is an error for
// every reader, never a smaller feature. The download owns the consumer:
// `cancel` (and dropping the download) stops it and resets the call.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "geometry_stream.pb.h"
#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"

namespace tev_network::receiving_geometry {

using PartId = std::array<std::uint8_t, 16>;
using Header = ::LoadFeatureStream::Header;

// Channel sizes. Small by default: a reader that falls behind holds the
// stream, it never lets it pile up in memory.
struct ReceiveOptions {
    // Messages per data channel (points, one property column, ...).
    std::size_t channel_capacity = 16;
    // Parts handed out but not yet taken by the caller.
    std::size_t parts_capacity = 4;
};

// Where the reply stream's items come from: the next item, none at the
// clean end (status OK), or the error that ended the stream.
class ItemSource {
public:
    virtual ~ItemSource() = default;
    virtual asio::awaitable<tev_helper::Result<std::optional<::LoadFeatureStream>>> next() = 0;
};

namespace detail {
struct Download;
struct PartState;
template <typename M>
struct Channel;
} // namespace detail

// The receiving end of one data channel: the part's messages of one kind in
// stream order. `next` yields a message, none once the part's footer passed
// its checks and every message was read, or the download's error (a cut
// stream, a failed check of this or an earlier message, a cancelled
// download). Dropping it makes the consumer fail with "channel closed" at
// the next message for it.
template <typename M>
class MessageReceiver {
public:
    MessageReceiver(std::shared_ptr<detail::Channel<M>> channel, std::shared_ptr<detail::PartState> part);
    MessageReceiver(MessageReceiver&&) noexcept = default;
    MessageReceiver& operator=(MessageReceiver&&) noexcept = default;
    ~MessageReceiver();

    asio::awaitable<tev_helper::Result<std::optional<M>>> next();

private:
    std::shared_ptr<detail::Channel<M>> channel_;
    std::shared_ptr<detail::PartState> part_;
    bool ended_ = false;
};

// The shared slot of one receiving end: taken once, by a reader or by the
// in-memory assembly; a second take finds nothing.
template <typename M>
class StreamSlot {
public:
    explicit StreamSlot(std::optional<MessageReceiver<M>> receiver) : inner_(std::make_shared<Inner>()) {
        inner_->receiver = std::move(receiver);
    }
    std::optional<MessageReceiver<M>> take() {
        std::lock_guard lock(inner_->mutex);
        auto out = std::move(inner_->receiver);
        inner_->receiver.reset();
        return out;
    }
    [[nodiscard]] bool empty() const {
        std::lock_guard lock(inner_->mutex);
        return !inner_->receiver.has_value();
    }

private:
    struct Inner {
        std::mutex mutex;
        std::optional<MessageReceiver<M>> receiver;
    };
    std::shared_ptr<Inner> inner_;
};

// Typed streams over one receiving end. `next` yields an item, none at the
// clean end, or the error; `next_batch` the items of the next message.
class PointStream {
public:
    explicit PointStream(MessageReceiver<::PointBuffer> r) : r_(std::move(r)) {}
    asio::awaitable<tev_helper::Result<std::optional<tev_geometry::Point>>> next();
    asio::awaitable<tev_helper::Result<std::optional<std::vector<tev_geometry::Point>>>> next_batch();

private:
    MessageReceiver<::PointBuffer> r_;
    ::PointBuffer current_;
    int pos_ = 0;
};

template <typename P>
class PrimitiveStream {
public:
    explicit PrimitiveStream(MessageReceiver<::PrimitiveBuffer> r) : r_(std::move(r)) {}
    asio::awaitable<tev_helper::Result<std::optional<P>>> next();
    asio::awaitable<tev_helper::Result<std::optional<std::vector<P>>>> next_batch();

private:
    MessageReceiver<::PrimitiveBuffer> r_;
    std::vector<P> current_;
    std::size_t pos_ = 0;
};

// The values of one property column, missing entries as empty values of
// the column's type. A buffer of another type, too few values for the
// present entries, malformed bytes or an impossible time end it with an
// error.
class PropertyValueStream {
public:
    PropertyValueStream(MessageReceiver<::PropertyBuffer> r, tev_geometry::PropertyType type)
        : r_(std::move(r)), type_(type) {}
    [[nodiscard]] tev_geometry::PropertyType type() const { return type_; }
    asio::awaitable<tev_helper::Result<std::optional<tev_geometry::PropertyValue>>> next();
    // The entries of the next message.
    asio::awaitable<tev_helper::Result<std::optional<std::vector<tev_geometry::PropertyValue>>>> next_batch();
    // Appends the rest of the column to `column` (of this type).
    asio::awaitable<tev_helper::Result<void>> drain_into(tev_geometry::PropertyData& column);

private:
    MessageReceiver<::PropertyBuffer> r_;
    tev_geometry::PropertyType type_;
    std::vector<tev_geometry::PropertyValue> current_;
    std::size_t pos_ = 0;
};

// Region or node flag bytes, message by message.
class ByteStream {
public:
    explicit ByteStream(MessageReceiver<::FlagsBuffer> r) : r_(std::move(r)) {}
    asio::awaitable<tev_helper::Result<std::optional<std::string>>> next_chunk();

private:
    MessageReceiver<::FlagsBuffer> r_;
};

class SplitNodeStream {
public:
    explicit SplitNodeStream(MessageReceiver<::SplitNodeBuffer> r) : r_(std::move(r)) {}
    asio::awaitable<tev_helper::Result<std::optional<tev_geometry::FullSplitNode>>> next();

private:
    MessageReceiver<::SplitNodeBuffer> r_;
    ::SplitNodeBuffer current_;
    int pos_ = 0;
};

struct CellFace {
    std::uint64_t cell_index = 0;
    tev_geometry::SplitFaceDirection orientation = tev_geometry::SplitFaceDirection::UPlus;
    friend bool operator==(const CellFace&, const CellFace&) = default;
};

class CellFaceStream {
public:
    explicit CellFaceStream(MessageReceiver<::CellFaceBuffer> r) : r_(std::move(r)) {}
    asio::awaitable<tev_helper::Result<std::optional<CellFace>>> next();

private:
    MessageReceiver<::CellFaceBuffer> r_;
    ::CellFaceBuffer current_;
    int pos_ = 0;
};

// Elevation values; a missing one is an empty value.
class ElevationStream {
public:
    explicit ElevationStream(MessageReceiver<::ElevationBuffer> r) : r_(std::move(r)) {}
    asio::awaitable<tev_helper::Result<std::optional<std::optional<double>>>> next();
    // The values of the next message (the rest of the current one first);
    // nothing after the last.
    asio::awaitable<tev_helper::Result<std::optional<std::vector<std::optional<double>>>>> next_batch();

private:
    MessageReceiver<::ElevationBuffer> r_;
    std::vector<std::optional<double>> current_;
    std::size_t pos_ = 0;
};

// What a part's header says of one property column.
struct PropertyColumnInfo {
    std::string name;
    tev_geometry::PropertyType type = tev_geometry::PropertyType::Integer;
    // Values per primitive or cell (else per vertex or node).
    bool cell_aligned = false;
    // A capacity hint for grids: the product of the bounds' extents.
    std::optional<std::uint64_t> expected_len;
};

struct SplitFaceInfo {
    std::string name;
    bool sided = false;
    std::uint64_t len = 0;
};

// The grid description of a grid or SGrid part.
struct GridInfo {
    tev_geometry::GridBound bounds;
    tev_geometry::GridOrientation orientation;
    // Without flag data.
    std::optional<tev_geometry::RegionFlags> region_flags;
    bool has_elevation = false;
    std::uint64_t node_flags_esize = 0;
    std::vector<SplitFaceInfo> split_faces;
    tev_geometry::GridPropertyAlignment prop_alignment = tev_geometry::GridPropertyAlignment::Cell;
};

// The receiving side of one geometry part: what its header says, and the
// slots of its data streams. Each slot can be taken once, by a writer
// through `take_*` or by `into_buffered_geometry`, which takes them all.
class ReceivingGeometry {
public:
    struct State;
    explicit ReceivingGeometry(std::shared_ptr<State> state) : state_(std::move(state)) {}

    [[nodiscard]] tev_geometry::GeometryKind kind() const;
    [[nodiscard]] const Header& header() const;
    [[nodiscard]] const PartId& id() const;
    // Name, origin, attributes and time flag; no property columns.
    [[nodiscard]] const tev_geometry::CommonData& metadata() const;
    [[nodiscard]] const std::vector<PropertyColumnInfo>& properties() const;
    // Grids and SGrids.
    [[nodiscard]] const std::optional<GridInfo>& grid() const;

    std::optional<PointStream> take_point_stream();
    std::optional<PrimitiveStream<tev_geometry::Triangle>> take_triangle_stream();
    std::optional<PrimitiveStream<tev_geometry::LineSegment>> take_segment_stream();
    std::optional<PrimitiveStream<tev_geometry::Tetrahedron>> take_tetrahedron_stream();
    std::optional<PropertyValueStream> take_property_stream(std::size_t k);
    std::optional<ByteStream> take_region_flag_stream();
    std::optional<ByteStream> take_node_flag_stream();
    std::optional<SplitNodeStream> take_split_node_stream();
    std::optional<CellFaceStream> take_cell_face_stream(std::size_t face);
    std::optional<ElevationStream> take_elevation_stream();
    // The region flags with their data, read to the end; none when the
    // part has no region-flags header or the stream was taken before.
    asio::awaitable<tev_helper::Result<std::optional<tev_geometry::RegionFlags>>> take_region_flags();

    // The whole part in memory, once its footer has passed. A slot taken
    // before: StreamExhausted ("Try to pull an already exhausted stream
    // again"); a grid announcing elevation whose elevation stream was taken:
    // "No values found for elevation.".
    asio::awaitable<tev_helper::Result<tev_geometry::BufferedGeometry>> into_buffered_geometry() &&;

private:
    std::shared_ptr<State> state_;
};

// The feature's own description from its first header.
struct GeometryMeta {
    tev_geometry::GeometryKind kind = tev_geometry::GeometryKind::PointSet;
    tev_geometry::CommonData metadata;
};

// What the first part's own header said, kept once the part was handed
// out: callers that gave the part to a writer can still read it (a grid's
// index bounds and orientation, the columns' names and types).
struct FirstPart {
    Header header;
    std::vector<PropertyColumnInfo> properties;
};

// The parts of the download, handed out in header order as their headers
// arrive. A single geometry (no collection header) is one part.
class CollectionReceiver {
public:
    CollectionReceiver(Header header, GeometryMeta meta, std::shared_ptr<detail::Download> download);

    [[nodiscard]] const Header& header() const { return header_; }
    [[nodiscard]] const GeometryMeta& meta() const { return meta_; }
    // True for a collection header (SubdividedGeometry or Profile).
    [[nodiscard]] bool is_collection() const;

    // The next part, none once every part was handed out and the
    // collection's footer passed, or the download's error. Parts beyond the
    // header's `subgeometry_count`, or fewer of them, are errors of the
    // download.
    asio::awaitable<tev_helper::Result<std::optional<ReceivingGeometry>>> next_part();
    // Every part, for callers that take them together (small features).
    asio::awaitable<tev_helper::Result<std::vector<ReceivingGeometry>>> receive_collection();
    // The first part's header, once `next_part` handed it out; none before,
    // and none for a collection without parts.
    [[nodiscard]] const std::optional<FirstPart>& first_part() const { return first_part_; }

    // Runs on every part's header as the part is handed out (by
    // `next_part`, `receive_collection` and the whole-feature read), in
    // order, the part's number from 1: its error is the download's answer
    // to that call. A writer that cannot take some part (one in another
    // coordinate system) refuses it before it reads the part's data.
    using PartCheck = std::function<tev_helper::Result<void>(const Header& part, std::size_t number)>;
    // `refusal_of_all`, where given, is asked after a refusal whether the
    // refusal names every part: where it answers with an error, the rest of
    // the download is read for its parts' headers only (each goes through
    // the check, their data is dropped unread, nothing more is handed out),
    // and its answer once the collection's footer has passed is the call's
    // error.
    using RefusalOfAll = std::function<std::optional<tev_helper::Error>()>;
    void set_part_check(PartCheck check, RefusalOfAll refusal_of_all = nullptr) {
        part_check_ = std::move(check);
        refusal_of_all_ = std::move(refusal_of_all);
    }
    // Whether the check refused a part (the download then has to be
    // stopped: nobody takes the parts that follow).
    [[nodiscard]] bool part_refused() const { return part_refused_; }

    // Called with every part `next_part` hands out, before it goes to the
    // caller (the ledger of the write that takes the download).
    std::function<void(const ReceivingGeometry&)> on_part;

private:
    tev_helper::Result<void> check_part(const Header& part);
    // The error of a call whose part `refused` the check refused with
    // `first`. The part is dropped only once its data is to be discarded:
    // dropping it shuts its channels, and the consumer would take a send
    // into them for a reader that gave up.
    asio::awaitable<tev_helper::Error> refusal_after(tev_helper::Error first, ReceivingGeometry refused);

    Header header_;
    GeometryMeta meta_;
    std::optional<FirstPart> first_part_;
    PartCheck part_check_;
    RefusalOfAll refusal_of_all_;
    std::size_t checked_parts_ = 0;
    bool part_refused_ = false;
    std::shared_ptr<detail::Download> download_;
};

// One running download: the first header, its parts, and the consumer
// task's outcome.
class FeatureDownload {
public:
    explicit FeatureDownload(std::shared_ptr<detail::Download> download, Header header, GeometryMeta meta);
    FeatureDownload(const FeatureDownload&) = delete;
    FeatureDownload& operator=(const FeatureDownload&) = delete;
    // Cancels a consumer still running (the call is reset).
    ~FeatureDownload();

    [[nodiscard]] const Header& header() const { return parts_.header(); }
    CollectionReceiver& parts() { return parts_; }

    // Awaits the consumer: the text of the closing footer (none when it has
    // none), or the first error of the download.
    asio::awaitable<tev_helper::Result<std::optional<std::string>>> outcome();
    // Stops the consumer and awaits its end; every open stream then fails
    // with "Download cancelled".
    asio::awaitable<void> cancel();
    // For writers that took the only part they expected: no part may
    // follow ("The download holds more parts than its header announced"),
    // and the consumer must end cleanly.
    asio::awaitable<tev_helper::Result<void>> finish_after_last_part();

    // The whole feature in memory: a single geometry as itself, a
    // collection (SubdividedGeometry or Profile) with its parts in order.
    // Parts are received side by side, so interleaved parts never wait for
    // each other. Succeeds only when the consumer ended cleanly.
    asio::awaitable<tev_helper::Result<tev_geometry::BufferedGeometry>> into_buffered_geometry();

private:
    std::shared_ptr<detail::Download> download_;
    CollectionReceiver parts_;
};

// Reads the first item of `source` (which must be a header), then starts
// the consumer task on `executor`. Errors of the first item come back
// here: "Empty stream", "Expected header message as first message", a
// header that cannot be received.
asio::awaitable<tev_helper::Result<std::unique_ptr<FeatureDownload>>>
receive_feature_stream(std::unique_ptr<ItemSource> source, ReceiveOptions options = {});

// The geometry kind of a header's `feature_type`; a number outside the
// enumeration: "Unknown geometry kind {n}".
tev_helper::Result<tev_geometry::GeometryKind> kind_of_feature_type(int feature_type);

} // namespace tev_network::receiving_geometry
