#pragma once

// The streamed geometry upload: one engine sends a feature of any kind to
// the storage as a `create_feature2` (new feature) or `update_feature2`
// (new content under a lock) client stream, while a reader is still
// reading it.
//
//   auto sender = co_await open_collection(transfer, meta);   // stream + collection header
//   auto part = co_await sender->push_tin(attributes, properties);  // part header
//   co_await (*part)->push_point(p).resolve();      // chunks leave as they fill
//   co_await (*part)->property(0).push_value(v).resolve();
//   auto reply = co_await sender->finish();         // rests, footers, reply
//
// Memory stays flat: every buffer holds at most one chunk (4096 items, or
// about 4 KiB of property values) and the request stream holds at most 200
// messages; a full stream makes the reader wait.
//
// Only `finish` ends the request stream. Every other way out (an error, a
// reader that gives up, a sender dropped unfinished, a task cancelled from
// outside) resets the stream, so the server never stores a partial feature.
// A send on a stream whose call has ended awaits the call and reports its
// status; only a call that ended OK leaves the channel's own text.

#include <array>
#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "geometry_stream.pb.h"
#include "tev_geometry/collection.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_geometry/upload_batches.hpp"
#include "tev_helper/error.hpp"

namespace tev_network::sending_geometry {

using tev_geometry::PartId;

// Capacity of the request stream, in messages.
inline constexpr std::size_t kRequestCapacity = 200;
// Elevation values per chunk.
inline constexpr std::size_t kElevationChunk = 512;

// A fresh version 4 UUID (122 random bits from the system's source).
tev_helper::Result<PartId> new_request_id();

// Where the encoded stream messages go. The real one is the request stream
// of the remote call; tests look at what arrives.
class MessageQueue {
public:
    virtual ~MessageQueue() = default;
    // False when the call takes no more messages.
    virtual asio::awaitable<bool> send(std::string message) = 0;
    // Ends the request stream cleanly.
    virtual asio::awaitable<bool> finish() = 0;
    // Abandons it: the call is reset.
    virtual void fail(std::string reason) = 0;
    // An empty buffer to encode the next message into, reusing the memory
    // of one already sent where the queue keeps such buffers.
    virtual std::string spare() { return {}; }
};

// The destination property of one column: the class property's id, type
// and alignment. A class may hold a vertex and a cell property of one name
// (a VTK file's point and cell arrays often share one): the second is kept
// beside the first, and each column takes the one of its own alignment.
struct DestinationProperty {
    struct Slot {
        std::int64_t id = 0;
        tev_geometry::PropertyType type = tev_geometry::PropertyType::Float64;
        tev_geometry::MeshPropertyAlignment alignment = tev_geometry::MeshPropertyAlignment::Vertex;
    };
    std::int64_t id = 0;
    tev_geometry::PropertyType type = tev_geometry::PropertyType::Float64;
    // Absent: a column of either alignment takes the property.
    std::optional<tev_geometry::MeshPropertyAlignment> alignment;
    // The property of the same name on the other alignment.
    std::optional<Slot> other;

    // Adds a class property of this name: one of the other alignment goes
    // beside this one, one of the same alignment replaces it.
    void add(const Slot& p) {
        if (alignment && *alignment != p.alignment) {
            other = p;
            return;
        }
        id = p.id;
        type = p.type;
        alignment = p.alignment;
    }
    // The property a column of `a` goes to; absent when the class has this
    // name only on the other alignment.
    std::optional<Slot> for_alignment(tev_geometry::MeshPropertyAlignment a) const {
        if (!alignment || *alignment == a) return Slot{id, type, a};
        if (other && other->alignment == a) return *other;
        return std::nullopt;
    }
};

// An attribute's stored key name and the sub-feature kind whose attribute
// it is (none: an attribute of the feature itself).
using AttributeSlot = std::pair<std::string, std::optional<std::string>>;

// What the create header takes from the upload settings.
struct CreateTemplate {
    std::string name;
    std::int64_t feature_class_id = 0;
    std::int64_t commit_id = 0;
    std::int32_t coordinatesystem = 0;
    std::optional<::RequestSrs> srs;
    std::vector<::FeatureAttribute> fixed_attributes;
    // The lower corner of an SGrid part's index bounds, added to what the
    // reader gives: files such as GOCAD keep no lower corner (their grids
    // start at 0), so a copy carries the source grid's here.
    std::optional<std::array<std::int64_t, 3>> grid_lower;
};

// What the update header takes from the update settings.
struct UpdateTemplate {
    std::string lock;
    std::int64_t commit_id = 0;
    std::optional<::RequestSrs> srs;
    std::vector<::FeatureAttribute> fixed_attributes;
    // The update header's temporal flag; the caller's, not the reader's.
    bool temporal_z_axis = false;
    // The lower corner of an SGrid part's index bounds, added to what the
    // reader gives: files such as GOCAD keep no lower corner (their grids
    // start at 0), so a copy carries the source grid's here.
    std::optional<std::array<std::int64_t, 3>> grid_lower;
};

// The reply of the call: the create reply, or nothing for an update.
using CreateReply = ::CreateFeatureResponse;
struct UpdateReply {};

// Starts the remote call on a request stream and yields its reply.
template <typename Reply>
using CallStarter = std::function<asio::awaitable<tev_helper::Result<Reply>>(std::shared_ptr<MessageQueue>)>;

// The upload sink one transfer hands to its reader: how to start the call,
// the header settings, and the class's properties by column name (a column
// is sent only when its name is there, to the property of its alignment;
// one whose name the class has only on the other alignment is refused).
template <typename Family>
struct FeatureTransfer {
    // Makes the request stream (capacity 200) and starts the call on it.
    std::function<std::shared_ptr<MessageQueue>(const asio::any_io_executor&)> make_queue;
    CallStarter<typename Family::Reply> start_call;
    typename Family::Template header;
    std::map<std::string, DestinationProperty, std::less<>> properties;
    // The properties of each sub-feature kind by column name. A part whose
    // attributes name its sub-feature kind looks here first, then in
    // `properties`.
    std::map<std::string, std::map<std::string, DestinationProperty, std::less<>>, std::less<>>
        sub_feature_properties;
    // Class name for the type-mismatch message.
    std::string feature_class_name;
    // Mapped attribute ids by stored key name and sub-feature kind (none:
    // the feature's own attributes). A geometry whose attributes name a
    // sub-feature kind looks its attributes up under that kind only; an
    // attribute without an entry is not sent. No table at all: every
    // attribute is sent with id -1.
    std::optional<std::map<AttributeSlot, std::int64_t>> attribute_mapping;
    // Set once a stream was opened: a transfer opens one.
    std::shared_ptr<bool> opened = std::make_shared<bool>(false);
    // Awaited once when the reader opens the stream, before anything is
    // sent: fills in what only an upload that really starts may make (the
    // commit the header names). Its error is the opening's.
    std::function<asio::awaitable<tev_helper::Result<void>>(typename Family::Template&)> before_open;
    // Columns of the file that have no destination (for warnings and tests).
    std::vector<std::string> skipped_columns;
    // The kinds of part the destination class takes (none: any). A part of
    // another kind is left out before anything of it is sent: the reader
    // reads it into nothing, and once the rest is stored one WARN names
    // every part left out. The stream opens (and the commit is made) with
    // the first part the class takes, so that a file with none is refused
    // before anything reaches the server.
    std::optional<std::vector<tev_geometry::GeometryKind>> part_kinds;
    // The class's kind as the WARN and the refusal name it.
    std::string class_kind;
    // The file the parts come from, as the WARN and the refusal name it.
    std::string source_name;
    // The parts left out by kind: name and kind (for warnings and tests).
    std::vector<std::pair<std::string, tev_geometry::GeometryKind>> left_out_parts;
    // Called once with the place of the data (x, y in the file's numbers):
    // a grid's centre before its part opens the stream, another part's
    // first block of points as it goes out. Its error refuses the upload
    // (a grid's before anything is sent). Set, the stream opens with the
    // first part, not with the collection.
    std::function<tev_helper::Result<void>(double x, double y)> check_place;
};

struct CreateFamily {
    using Message = ::CreateFeature2Request;
    using Header = ::CreateFeature2Request::Header;
    using Reply = CreateReply;
    using Template = CreateTemplate;
};
struct UpdateFamily {
    using Message = ::UpdateFeature2Request;
    using Header = ::UpdateHeader;
    using Reply = UpdateReply;
    using Template = UpdateTemplate;
};

template <typename Family>
class CollectionSender;
template <typename Family>
class PartSender;

namespace detail {

// The call task: spawned beside the reader, awaited by `finish` or by a
// failed send that wants the call's status. Only the engine's source sees
// its inside, so the channel it waits on stays out of this header.
template <typename Reply>
struct CallTask;

// Shared by every buffer of one upload.
template <typename Family>
struct Stream {
    std::shared_ptr<MessageQueue> queue;
    std::shared_ptr<CallTask<typename Family::Reply>> call;
    bool broken = false;
    // The transfer's place check, waiting for the first block of points.
    std::function<tev_helper::Result<void>(double x, double y)> place_check;
    // Set while the stream waits to open: the headers sent meanwhile are
    // held, and `open` makes what the transfer makes as it starts (the
    // commit), starts the call and sends them. A place check that refuses
    // the first block of points thus leaves nothing on the server.
    FeatureTransfer<Family>* held_for = nullptr;
    std::vector<typename Family::Message> held;

    // Opens a stream that waits (nothing else): awaits the transfer's
    // `before_open`, starts the call and sends the held headers.
    asio::awaitable<tev_helper::Result<void>> open();
    // An empty buffer for the next message (the queue's, once open).
    std::string spare();

    asio::awaitable<tev_helper::Result<typename Family::Reply>> wait_call();
    // Sends one stream message; on a closed stream the call's status, or
    // `closed_text` when the call ended OK.
    asio::awaitable<tev_helper::Result<void>> send(const typename Family::Message& message,
                                                   std::string_view closed_text);
    // The same for a message already encoded (into a buffer from `spare`).
    asio::awaitable<tev_helper::Result<void>> send_encoded(std::string bytes, std::string_view closed_text);
};

// The items a part streams as encoded chunks: its points and its elements.
template <typename T>
concept ChunkItem = std::same_as<T, tev_geometry::Point> || std::same_as<T, tev_geometry::Triangle> ||
                    std::same_as<T, tev_geometry::LineSegment> || std::same_as<T, tev_geometry::Tetrahedron>;

// One cell face of a split face.
struct Cell {
    std::uint64_t cell_index = 0;
    tev_geometry::SplitFaceDirection direction = tev_geometry::SplitFaceDirection::UPlus;
};

// Every item a part streams: the chunk items, node flags (bytes), split
// nodes and cell faces.
template <typename T>
concept SinkItem = ChunkItem<T> || std::same_as<T, std::uint8_t> || std::same_as<T, tev_geometry::FullSplitNode> ||
                   std::same_as<T, Cell>;

// Encodes chunks of geometry items for one part.
template <typename Family>
struct ItemSink {
    std::shared_ptr<Stream<Family>> stream;
    std::int32_t flag_kind = 0;
    std::uint64_t face_number = 0;

    // Points and primitives travel as one chunk message each, encoded
    // straight into the queue's spare buffer; the others as one buffer
    // message each.
    template <SinkItem T>
    asio::awaitable<tev_helper::Result<void>> send_items(std::span<const T> items, const PartId& id);
};

} // namespace detail

// One property column of one part. Without a destination it is inactive:
// pushes are discarded and answer index 0.
template <typename Family>
class PropertySender {
public:
    PropertySender(std::shared_ptr<detail::Stream<Family>> stream, tev_geometry::PropertyBuffer buffer,
                   std::optional<std::uint32_t> number, PartId id)
        : stream_(std::move(stream)), buffer_(std::move(buffer)), number_(number), id_(id) {}

    [[nodiscard]] bool active() const { return number_.has_value(); }
    [[nodiscard]] const std::string& name() const { return buffer_.name(); }
    [[nodiscard]] tev_geometry::PropertyType type() const { return buffer_.type(); }

    // The entry's index at once, or the pending chunk send that yields it.
    // A value of another type than the column's: "Property type mismatch".
    tev_helper::Result<tev_geometry::PushOutcome<>> push_value(tev_geometry::PropertyValue value);
    // The same push of a value of type T without a tagged value.
    template <tev_geometry::PropertyType T>
    tev_helper::Result<tev_geometry::PushOutcome<>> push_typed(std::optional<tev_geometry::ElementOf<T>> value) {
        if (T != buffer_.type()) return tev_helper::fail("Property type mismatch");
        if (!number_) return tev_geometry::PushOutcome<>(std::uint64_t{0});
        const std::uint64_t index = buffer_.next_index();
        if (!buffer_.template push_typed<T>(std::move(value))) return tev_geometry::PushOutcome<>(index);
        return tev_geometry::PushOutcome<>(send_chunk(index));
    }
    // Appends a run of entries of an Integer, Float64 or Float32 column (V
    // its element type; another: "Property type mismatch", nothing stored):
    // entry i is values[i] unless `missing` marks it. Each chunk leaves as it
    // falls due, so the messages are those of pushing the entries one by
    // one, without a value object or a call per entry.
    template <typename V>
    asio::awaitable<tev_helper::Result<void>> push_values(std::span<const V> values,
                                                          tev_geometry::MissingRun missing = {});
    // The rest of the column.
    asio::awaitable<tev_helper::Result<void>> flush();

    // The chunk message of what the buffer holds, as the generated classes
    // build it; the sender writes the same bytes without it.
    [[nodiscard]] ::PropertyBuffer build_chunk() const;

private:
    asio::awaitable<tev_helper::Result<std::uint64_t>> send_chunk(std::uint64_t index);
    // Sends what the buffer holds and empties it.
    asio::awaitable<tev_helper::Result<void>> send_held(std::string_view closed_text);

    std::shared_ptr<detail::Stream<Family>> stream_;
    tev_geometry::PropertyBuffer buffer_;
    std::optional<std::uint32_t> number_;
    PartId id_;
};

// The sending state of one part: its buffers by kind. The reader fills it
// through the pushes that fit the part's kind.
template <typename Family>
class PartSender {
public:
    using Sink = detail::ItemSink<Family>;
    using Cell = detail::Cell;

    [[nodiscard]] tev_geometry::GeometryKind kind() const { return kind_; }
    [[nodiscard]] const PartId& id() const { return id_; }
    [[nodiscard]] std::size_t property_count() const { return properties_.size(); }
    // The column at the reader's position k (whatever was announced).
    PropertySender<Family>& property(std::size_t k) { return properties_.at(k); }

    // Points of point sets, meshes and SGrid nodes.
    tev_geometry::PushOutcome<> push_point(const tev_geometry::Point& p);
    // Many points at once: the chunks of pushing them one by one, without a
    // call per point.
    asio::awaitable<tev_helper::Result<void>> push_points(std::span<const tev_geometry::Point> points);
    // Primitives of meshes (the kind's own primitive type only).
    tev_geometry::PushOutcome<> push_element(const tev_geometry::Triangle& e);
    tev_geometry::PushOutcome<> push_element(const tev_geometry::LineSegment& e);
    tev_geometry::PushOutcome<> push_element(const tev_geometry::Tetrahedron& e);
    // Many primitives at once, as push_element one by one.
    asio::awaitable<tev_helper::Result<void>> push_elements(std::span<const tev_geometry::Triangle> items);
    asio::awaitable<tev_helper::Result<void>> push_elements(std::span<const tev_geometry::LineSegment> items);
    // Elevation of elevation grids (512 values a chunk).
    asio::awaitable<tev_helper::Result<std::uint64_t>> push_elevation(std::optional<double> value);
    // Many elevations at once, as push_elevation one by one.
    asio::awaitable<tev_helper::Result<void>> push_elevations(std::span<const std::optional<double>> values);

    // SGrid only. The face's number among the announced split faces; an
    // unknown name: "Unknown SplitFace (" name ") added to sending geometry."
    tev_helper::Result<std::uint64_t> split_face_index(std::string_view name) const;
    asio::awaitable<tev_helper::Result<std::uint64_t>> push_split_node(const tev_geometry::FullSplitNode& node);
    // None when the face number has no buffer.
    asio::awaitable<tev_helper::Result<std::optional<std::uint64_t>>>
    push_cell_face(std::uint64_t face, std::uint64_t cell_index, tev_geometry::SplitFaceDirection direction);
    // One node's four flag bytes; other sizes: "Wrong size of flag data".
    // False (nothing pushed) when the grid has no node flags.
    asio::awaitable<tev_helper::Result<bool>> push_node_flags(std::span<const std::uint8_t> bytes);
    // The flag records of many nodes at once (4 bytes each; another length:
    // "Wrong size of flag data"), as push_node_flags node by node.
    asio::awaitable<tev_helper::Result<bool>> push_node_flag_records(std::span<const std::uint8_t> bytes);

    // The rest of every buffer, then the part's footer.
    asio::awaitable<tev_helper::Result<void>> flush();

    // Internal: made by the collection sender.
    PartSender(tev_geometry::GeometryKind kind, PartId id, std::shared_ptr<detail::Stream<Family>> stream);

private:
    friend class CollectionSender<Family>;
    asio::awaitable<tev_helper::Result<void>> send_elevation_chunk();

    tev_geometry::GeometryKind kind_;
    PartId id_;
    std::shared_ptr<detail::Stream<Family>> stream_;
    std::vector<PropertySender<Family>> properties_;
    std::optional<tev_geometry::PointBatch<Sink>> points_;
    std::optional<tev_geometry::ElementBatch<tev_geometry::Triangle, Sink>> triangles_;
    std::optional<tev_geometry::ElementBatch<tev_geometry::LineSegment, Sink>> segments_;
    std::optional<tev_geometry::ElementBatch<tev_geometry::Tetrahedron, Sink>> tetrahedra_;
    std::optional<tev_geometry::RegionFlags> region_flags_;
    bool has_elevation_ = false;
    std::vector<double> elevation_values_;
    std::string elevation_missing_;
    std::size_t elevation_entries_ = 0;
    std::uint64_t elevation_next_ = 0;
    std::optional<tev_geometry::ChunkBatch<tev_geometry::FullSplitNode, Sink>> split_nodes_;
    std::vector<tev_geometry::ChunkBatch<Cell, Sink>> cell_faces_;
    std::vector<std::string> face_names_;
    std::optional<tev_geometry::ChunkBatch<std::uint8_t, Sink>> node_flags_;
};

// What the reader tells of the feature before its parts.
struct GeometryMeta {
    std::string name;
    tev_geometry::Point origin;
    tev_geometry::AttributeList attributes;
    bool temporal_z_axis = false;
};

// The open collection of one upload: the sink a reader streams its parts
// into. Satisfies the parts-sink interface of the readers; each push yields
// the new part's sender, valid until `finish`.
template <typename Family>
class CollectionSender {
public:
    using Part = PartSender<Family>;
    using PartResult = asio::awaitable<tev_helper::Result<Part*>>;
    using Reply = typename Family::Reply;

    ~CollectionSender();
    CollectionSender(const CollectionSender&) = delete;
    CollectionSender& operator=(const CollectionSender&) = delete;

    // Overrides the collection's name for the parts pushed from now on (an
    // update's part headers carry it; a new feature's carry the upload's
    // name whatever the reader calls its parts).
    std::optional<std::string> part_name;
    // Overrides the collection's origin for the parts pushed from now on
    // (a grid whose parts place their samples differently).
    std::optional<tev_geometry::Point> part_origin;

    PartResult push_point_set(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p);
    PartResult push_multi_line(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p);
    PartResult push_tin(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p);
    PartResult push_tetrahedral(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p);
    PartResult push_voxet(tev_geometry::GridBound b, tev_geometry::GridOrientation o,
                          std::optional<tev_geometry::RegionFlags> r,
                          std::optional<tev_geometry::ElevationValues> e, tev_geometry::AttributeList a,
                          std::optional<tev_geometry::PropertyList> p);
    PartResult push_sgrid(tev_geometry::GridBound b, std::optional<tev_geometry::RegionFlags> r, bool node_flags,
                          std::vector<tev_geometry::SplitFaceDescription> faces,
                          tev_geometry::GridPropertyAlignment align, tev_geometry::AttributeList a,
                          std::optional<tev_geometry::PropertyList> p);
    PartResult push_elevation_grid(tev_geometry::GridBound b, tev_geometry::GridOrientation o,
                                   std::optional<tev_geometry::RegionFlags> r,
                                   std::optional<tev_geometry::ElevationValues> e, tev_geometry::AttributeList a,
                                   std::optional<tev_geometry::PropertyList> p);
    PartResult push_segy2d(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p);
    PartResult push_segy3d(tev_geometry::GridBound b, tev_geometry::GridOrientation o,
                           std::optional<tev_geometry::RegionFlags> r,
                           std::optional<tev_geometry::ElevationValues> e, tev_geometry::AttributeList a,
                           std::optional<tev_geometry::PropertyList> p);

    // Completes every part in creation order, sends the collection footer,
    // ends the request stream and yields the call's reply. On any failure
    // the stream is reset and the call awaited; the error names the cause.
    asio::awaitable<tev_helper::Result<Reply>> finish();
    // Gives up: resets the stream and awaits the call's end.
    asio::awaitable<void> abort(std::string reason);

    [[nodiscard]] std::size_t part_count() const { return parts_.size(); }
    [[nodiscard]] const PartId& id() const { return id_; }

    // Resets the stream, awaits the call and yields `error`.
    asio::awaitable<tev_helper::Result<Reply>> fail_with(tev_helper::Error error);

    // Internal: made by `open_collection`, with its stream or (a transfer
    // that filters parts by kind) none until `open_stream`.
    CollectionSender(FeatureTransfer<Family>& transfer, GeometryMeta meta, PartId id,
                     std::shared_ptr<detail::Stream<Family>> stream, tev_geometry::PropertyList collection_properties);
    // Internal: opens the request stream (the transfer's `before_open`
    // first), spawns the call and sends the collection header. With
    // `held`, the stream waits: the headers are held until its first
    // message of another kind (the place check's first block of points).
    asio::awaitable<tev_helper::Result<void>> open_stream(bool held = false);

private:
    struct PartPlan;
    PartResult open_part(PartPlan plan);
    // A part of a kind the class does not take: a part whose pushes go
    // nowhere, recorded for the WARN.
    Part* leave_out(const PartPlan& plan);
    // The part's buffers, their chunks going to `stream`; `numbers` are
    // the columns' places in the part header (none: not sent).
    std::unique_ptr<Part> make_part(const PartPlan& plan, const tev_geometry::PropertyList& columns,
                                    const std::vector<std::optional<std::uint32_t>>& numbers, const PartId& id,
                                    const std::shared_ptr<detail::Stream<Family>>& stream);

    FeatureTransfer<Family>* transfer_;
    GeometryMeta meta_;
    PartId id_;
    std::shared_ptr<detail::Stream<Family>> stream_;
    tev_geometry::PropertyList collection_properties_;
    std::deque<std::unique_ptr<Part>> parts_;
    // Parts left out by kind, alive until `finish` as the reader's pushes
    // need them, and the stream that takes their chunks and drops them.
    std::deque<std::unique_ptr<Part>> left_out_;
    std::shared_ptr<detail::Stream<Family>> nowhere_;
    bool finished_ = false;
    bool place_checked_ = false;
};

// Opens the request stream of the transfer, spawns the call and sends the
// collection header (kind Profile for every collection, as the storage
// wants it; never SubdividedGeometry). A second stream of one transfer: "A
// transfer opens one upload stream". A transfer with `part_kinds` opens
// its stream with the first part of such a kind (or, for a reader that
// pushes no part, at `finish`).
template <typename Family>
asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<Family>>>>
open_collection(FeatureTransfer<Family>& transfer, GeometryMeta meta, tev_geometry::PropertyList properties = {});

// The in-memory counterpart: an empty collector, ready at once.
inline tev_geometry::SubdividedGeometryCollector ready_collection(tev_geometry::ParserMetadata meta,
                                                                  tev_geometry::PropertyList properties) {
    return tev_geometry::SubdividedGeometryCollector::from_parser_metadata(std::move(meta), std::move(properties));
}

// The header of a part or collection, from the transfer's settings. A new
// feature's headers all carry the upload's name; an update's carry the
// name in `meta` (empty without it) beside the lock.
template <typename Family>
typename Family::Header make_header(const FeatureTransfer<Family>& transfer, const GeometryMeta* meta,
                                    ::FeatureType kind, const std::vector<::PropertyHeader>& properties,
                                    const ::GridExtras* extras, const PartId& id, const PartId* belongs_to);

// The `tpe` code of a column's type in a property header.
::PropertyDataTypeProto header_type_code(tev_geometry::PropertyType t);

extern template class CollectionSender<CreateFamily>;
extern template class CollectionSender<UpdateFamily>;
extern template class PartSender<CreateFamily>;
extern template class PartSender<UpdateFamily>;
extern template class PropertySender<CreateFamily>;
extern template class PropertySender<UpdateFamily>;

} // namespace tev_network::sending_geometry
