/*
 * Turns the geometry a reader pushes into an ordered stream of encoded messages for a create or
 * update call that runs beside the reader. A CollectionSender opens parts; a PartSender batches
 * points, elements, column values and grid data; full batches go through its sinks and property
 * senders to the shared Stream, which queues them for the call. Headers may wait in the Stream
 * until another message opens it. A part's header precedes its chunks and its footer follows them,
 * so `finish` must come after the last push. Dropping or aborting the sender fails the queue
 * instead.
 */
#include "tev_network/sending_geometry.hpp"
#include "tev_helper/guard.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_parsers/account_executor.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <fstream>
#include <random>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tev_helper/log.hpp"
#include "tev_helper/uuid.hpp"
#include "tev_network/values.hpp"

#include "chunk_encoding.hpp"

namespace tev_network::sending_geometry {

using tev_geometry::GeometryKind;
using tev_geometry::PropertyType;
using tev_helper::Result;
using encoding::binary_chunk;
using encoding::encode_binary_chunk;
using encoding::encode_chunk;
using encoding::encode_column_chunk;

namespace {

constexpr std::string_view kTarget = "tev_network::sending_geometry";
// These texts reach the caller only when the queue refused a message and yet the call reports no
// error; a failed call's own error takes precedence in `send_encoded`.
constexpr std::string_view kSendGone = "send failed because receiver is gone";
// Used for footers and for the rest of a column sent by a flush.
constexpr std::string_view kFlushGone = "Failed to send to channel";
// Used for the collection's header and for held headers sent when the stream opens.
constexpr std::string_view kHeaderGone = "Channel should be open";

// The id travels as raw bytes, not as printable text. The length is passed along because a zero
// byte may occur inside it.
std::string id_bytes(const PartId& id) { return std::string(reinterpret_cast<const char*>(id.data()), id.size()); }

::FeatureType feature_type_of(GeometryKind k) {
    // No default case, so that a compiler can report a new kind without a mapping; the return
    // below serves values outside the enumeration.
    switch (k) {
    case GeometryKind::PointSet: return FeatureType_PointSet;
    case GeometryKind::Tin: return FeatureType_Tin;
    case GeometryKind::MultiLine: return FeatureType_MultiLine;
    case GeometryKind::Tetrahedral: return FeatureType_Tetrahedral;
    case GeometryKind::Voxet: return FeatureType_Voxet;
    case GeometryKind::SGrid: return FeatureType_SGrid;
    case GeometryKind::ElevationGrid: return FeatureType_ElevationGrid;
    case GeometryKind::Segy2D: return FeatureType_Segy2d;
    case GeometryKind::Segy3D: return FeatureType_Segy3d;
    case GeometryKind::Profile: return FeatureType_Profile;
    case GeometryKind::SubdividedGeometry: return FeatureType_SubdividedGeometry;
    }
    return FeatureType_SubdividedGeometry;
}

::Point to_proto(const tev_geometry::Point& p) {
    ::Point out;
    out.set_x(p.x);
    out.set_y(p.y);
    out.set_z(p.z);
    return out;
}

::AttributeValue attribute_to_proto(const tev_geometry::ObjectAttributeValue& v) {
    ClientAttributeValue c = std::visit(
        [](const auto& x) -> ClientAttributeValue {
            using T = std::decay_t<decltype(x)>;
            // Color is the one alternative that needs rebuilding, with alpha in front; the others
            // convert to the client variant as they are.
            if constexpr (std::is_same_v<T, tev_geometry::Color>) {
                return AttributeColor{x.a, x.r, x.g, x.b};
            } else {
                return x;
            }
        },
        v);
    return attribute_value_to_proto(c);
}

// Sets the stream message's alternative from a chunk message.
template <typename Message>
struct Put {
    // Serves the messages of both families, as long as they use these field names. Buffers come by
    // value and are moved in, which spares a copy of a whole chunk.
    static void footer(Message& m, const PartId& id) { m.mutable_footer()->set_id(id_bytes(id)); }
    static void flags(Message& m, ::FlagsBuffer b) { *m.mutable_flags_buffer() = std::move(b); }
    static void elevation(Message& m, ::ElevationBuffer b) { *m.mutable_elevation_buffer() = std::move(b); }
    static void split(Message& m, ::SplitNodeBuffer b) { *m.mutable_split_node_buffer() = std::move(b); }
    static void cells(Message& m, ::CellFaceBuffer b) { *m.mutable_cell_face_buffer() = std::move(b); }
};

} // namespace

// Draws a version 4 UUID and copies its bytes into a PartId. The generator may fail, so callers
// check the result before they send anything under the id.
Result<PartId> new_request_id() {
    auto id = tev_helper::new_uuid_v4();
    if (!id) return std::unexpected(std::move(id).error());
    PartId out{};
    std::memcpy(out.data(), id->bytes.data(), out.size());
    return out;
}

::PropertyDataTypeProto header_type_code(PropertyType t) {
    // The code announces a column's type in its property header. Its chunks are encoded from the
    // same buffer type, so the two have to agree for a new type. Values outside the enumeration
    // become Int.
    switch (t) {
    case PropertyType::Integer: return PropertyDataTypeProto_Int;
    case PropertyType::Float64: return PropertyDataTypeProto_Float64;
    case PropertyType::Bool: return PropertyDataTypeProto_Bool;
    case PropertyType::String: return PropertyDataTypeProto_String;
    case PropertyType::Float32: return PropertyDataTypeProto_Float32;
    case PropertyType::VecInt: return PropertyDataTypeProto_VecInt;
    case PropertyType::VecFloat64: return PropertyDataTypeProto_VecFloat64;
    case PropertyType::VecBool: return PropertyDataTypeProto_VecBool;
    case PropertyType::VecFloat32: return PropertyDataTypeProto_VecFloat32;
    case PropertyType::Timestamp: return PropertyDataTypeProto_Timestamp;
    }
    return PropertyDataTypeProto_Int;
}

// ---------------------------------------------------------------- stream

namespace detail {

// Shared between the Stream and the spawned call task, so whichever ends last frees it. The task
// stores `result` first and signals `done` after it; a waiter woken by the signal therefore finds
// the result in place.
template <typename Reply>
struct CallTask {
    // Room for one signal lets the task finish without a waiter: `try_send` leaves the signal in
    // the channel, and a later signal that finds it full is dropped.
    explicit CallTask(const asio::any_io_executor& ex) : done(ex, 1) {}
    // Empty while the call runs, and still empty if it ended without giving a result.
    std::optional<tev_helper::Result<Reply>> result;
    asio::experimental::concurrent_channel<void(std::error_code, bool)> done;
    bool awaited = false;
};

// Waits for the call to end and returns its reply or error. Needs `call` to be set, which `open`
// does before it makes the queue, so callers that have found a queue from `open` may wait.
template <typename Family>
asio::awaitable<Result<typename Family::Reply>> Stream<Family>::wait_call() {
    if (!call->result) {
        // The read waits outside itself: what runs meanwhile is charged
        // to no read's account.
        const tev_helper::MemoryAccountPause pause;
        // The error of the wait itself is not looked at: whether `result` was filled decides
        // below.
        std::error_code ec;
        (void)co_await call->done.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
    call->awaited = true;
    if (!call->result) co_return tev_helper::fail("the upload call ended without a result");
    // Returns a copy and leaves the result stored, so a second wait returns the same answer at
    // once.
    co_return *call->result;
}

// An emptied message string to encode into, or a fresh one while the stream is still unopened, as
// for the first chunk after held headers.
template <typename Family>
std::string Stream<Family>::spare() {
    return queue ? queue->spare() : std::string();
}

// Starts the call the first time something must go out: it runs `before_open`, makes the queue,
// spawns the call and then sends the held headers. Later calls return at once.
template <typename Family>
asio::awaitable<Result<void>> Stream<Family>::open() {
    // Cleared before anything is awaited. The sends of the held headers below come back into
    // `open`, and with the pointer still set they would be held again instead of sent.
    FeatureTransfer<Family>* transfer = std::exchange(held_for, nullptr);
    if (transfer == nullptr) co_return Result<void>{};
    if (transfer->before_open) {
        auto ready = co_await transfer->before_open(transfer->header);
        if (!ready) {
            // Nothing was started: every later send fails.
            broken = true;
            held.clear();
            co_return ready;
        }
    }
    // The call is the transport's: it runs outside the read's account.
    const auto ex = tev_parsers::without_read_account(co_await asio::this_coro::executor);
    // Set before the queue, since code that sees a queue takes it that there is a call to wait
    // for.
    call = std::make_shared<CallTask<typename Family::Reply>>(ex);
    queue = transfer->make_queue(ex);
    // The call task runs beside the reader; its result is read only by
    // `finish`, an abort or a send that found the stream closed.
    asio::co_spawn(
        ex,
        [](std::shared_ptr<CallTask<typename Family::Reply>> task, CallStarter<typename Family::Reply> start,
           std::shared_ptr<MessageQueue> q) -> asio::awaitable<void> {
            // The lambda captures nothing and gets its state as parameters: those are copied into
            // the coroutine's frame, while captures would die with the temporary lambda.
            auto r = co_await start(std::move(q));
            task->result = std::move(r);
            task->done.try_send(std::error_code{}, true);
        }(call, transfer->start_call, queue),
        tev_helper::report_task_failure(
            [task = call](tev_helper::Error e) {
                // An exception from the call becomes its result, so a waiter gets an error like
                // any other.
                task->result = std::unexpected(std::move(e));
                task->done.try_send(std::error_code{}, true);
            },
            [task = call] { task->done.try_send(std::error_code{}, true); }));
    // The headers were made before the commit was: they name it now.
    for (auto& m : std::exchange(held, {})) {
        // `before_open` receives the transfer's header, and the commit id is read from there only
        // now. Headers go out in the order they were held, the collection's before its first
        // part's.
        m.mutable_header()->set_commit_id(transfer->header.commit_id);
        if (auto sent = co_await send(m, kHeaderGone); !sent) co_return sent;
    }
    co_return Result<void>{};
}

// Encodes a whole message and sends it. While the stream is unopened, headers are set aside and
// reported as sent; any other message opens the stream, which puts the held headers in front of
// it.
template <typename Family>
asio::awaitable<Result<void>> Stream<Family>::send(const typename Family::Message& message,
                                                   std::string_view closed_text) {
    if (held_for != nullptr && message.has_header()) {
        // A copy, because the caller's message dies before the stream opens.
        held.push_back(message);
        co_return Result<void>{};
    }
    if (auto opened = co_await open(); !opened) co_return opened;
    std::string bytes = queue->spare();
    encode_upload_item(message, bytes);
    co_return co_await send_encoded(std::move(bytes), closed_text);
}

// The one way out to the queue, for chunks already encoded and for messages from `send`. An error
// means the upload cannot go on: once the queue has refused a message, `broken` makes later calls
// skip it and ask the call why it ended.
template <typename Family>
asio::awaitable<Result<void>> Stream<Family>::send_encoded(std::string bytes, std::string_view closed_text) {
    if (auto opened = co_await open(); !opened) co_return opened;
    // Reached when `before_open` refused: `held_for` is cleared by then, so `open` returns success
    // although it made no queue.
    if (!queue) co_return tev_helper::fail("the upload did not start");
    // What the read's libraries took meanwhile is held to the budget
    // before anything more of it goes out.
    if (auto held = tev_helper::check_read_memory(); !held) co_return held;
    // What the reader's lists gathered for this message has left them,
    // and the message leaves the read with it.
    tev_helper::settle_read_growth();
    // Only a string that outgrew its built-in buffer owns a heap block that can leave the account;
    // a short one keeps its bytes inside the object. This has to happen before the move, while
    // `bytes` still owns the block.
    if (bytes.capacity() > std::string().capacity()) tev_helper::leave_read_account(bytes.data());
    bool sent = false;
    if (!broken) {
        // Waiting for room in the queue lets other work run, so the read's account is paused for
        // that wait alone and resumes at the closing brace.
        const tev_helper::MemoryAccountPause pause;
        sent = co_await queue->send(std::move(bytes));
    }
    if (sent) co_return Result<void>{};
    broken = true;
    // A refused message means the receiving side has ended. Its own error says more than the
    // closed text, so the call's result is fetched first.
    auto status = co_await wait_call();
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return tev_helper::fail(std::string(closed_text));
}

// The buffer message of the items that are no chunk: node flags, split
// nodes and cell faces.
template <typename Message>
void put_items(Message& m, std::span<const std::uint8_t> items, const PartId& id, std::int32_t flag_kind,
               std::uint64_t) {
    ::FlagsBuffer b;
    // `flag_kind` tells the two flag streams of a part apart: region flags are sent with 1 by
    // `flush`, node flags with 2 by the sink set up in `make_part`.
    b.set_id(id_bytes(id));
    b.set_flag_kind(flag_kind);
    b.set_flag_data(std::string(reinterpret_cast<const char*>(items.data()), items.size()));
    Put<Message>::flags(m, std::move(b));
}
template <typename Message>
void put_items(Message& m, std::span<const tev_geometry::FullSplitNode> items, const PartId& id, std::int32_t,
               std::uint64_t) {
    ::SplitNodeBuffer b;
    b.set_id(id_bytes(id));
    for (const auto& n : items) {
        // Each split node keeps its own list of shifted cells, so lists of different lengths can
        // share one buffer.
        auto* s = b.add_split_nodes();
        s->set_vertex_index(n.vertex_index);
        *s->mutable_destination() = to_proto(n.destination);
        for (bool f : n.shifted_cells) s->add_shifted_cells(f);
    }
    Put<Message>::split(m, std::move(b));
}
template <typename Message>
void put_items(Message& m, std::span<const Cell> items, const PartId& id, std::int32_t, std::uint64_t face_number) {
    ::CellFaceBuffer b;
    b.set_id(id_bytes(id));
    // The face's position in the part's list of split faces, as announced in the header's
    // metadata; every cell in this buffer belongs to that one face.
    b.set_face_number(face_number);
    for (const auto& c : items) {
        auto* f = b.add_cell_faces();
        f->set_cell_index(c.cell_index);
        f->set_face_orientation(static_cast<std::int32_t>(c.direction));
    }
    Put<Message>::cells(m, std::move(b));
}

// Called by a batch when it is full or flushed. Chunk items are written directly into message
// bytes, while flags, split nodes and cell faces are built as a message by the matching
// `put_items`.
template <typename Family>
template <SinkItem T>
asio::awaitable<Result<void>> ItemSink<Family>::send_items(std::span<const T> items, const PartId& id) {
    if constexpr (ChunkItem<T>) {
        if constexpr (std::same_as<T, tev_geometry::Point>) {
            if (stream->place_check && !items.empty()) {
                // Taken out before it runs, so the place is tested once for the stream, on its
                // first non-empty chunk of points.
                const auto check = std::exchange(stream->place_check, {});
                // The centre of the chunk's bounding box stands for the geometry's place. Points
                // with x from 10 to 30 and y from 4 to 8 are tested at (20, 6).
                double x0 = items.front().x, x1 = x0, y0 = items.front().y, y1 = y0;
                for (const auto& p : items) {
                    x0 = std::min(x0, p.x);
                    x1 = std::max(x1, p.x);
                    y0 = std::min(y0, p.y);
                    y1 = std::max(y1, p.y);
                }
                // A refusal returns before `send_encoded`, so this chunk does not open a stream
                // that still holds its headers.
                if (auto placed = check(0.5 * (x0 + x1), 0.5 * (y0 + y1)); !placed) co_return placed;
            }
        }
        // `spare` is asked before the stream opens, so this may be a fresh string; `send_encoded`
        // opens the stream if needed.
        std::string bytes = stream->spare();
        encode_chunk(items, id, bytes);
        co_return co_await stream->send_encoded(std::move(bytes), kSendGone);
    } else {
        typename Family::Message m;
        put_items(m, items, id, flag_kind, face_number);
        co_return co_await stream->send(m, kSendGone);
    }
}

// The item senders are a member template, which the class instantiations
// below leave out: one instantiation a family for every item type.
template <typename Family, typename... T>
void instantiate_item_senders() {
    (static_cast<void>(&ItemSink<Family>::template send_items<T>), ...);
}
template <typename Family>
void instantiate_item_senders_of() {
    // These are the item types that parts batch. One missing here would compile and then fail to
    // link in code that sees only the declaration.
    instantiate_item_senders<Family, tev_geometry::Point, tev_geometry::Triangle, tev_geometry::LineSegment,
                             tev_geometry::Tetrahedron, std::uint8_t, tev_geometry::FullSplitNode, Cell>();
}

template struct Stream<CreateFamily>;
template struct Stream<UpdateFamily>;
template struct ItemSink<CreateFamily>;
template struct ItemSink<UpdateFamily>;
template void instantiate_item_senders_of<CreateFamily>();
template void instantiate_item_senders_of<UpdateFamily>();

} // namespace detail

// -------------------------------------------------------------- property

template <typename Family>
::PropertyBuffer PropertySender<Family>::build_chunk() const {
    ::PropertyBuffer out;
    // An unsent column has no number and would be written as 0 here; the sending path does not get
    // this far without one.
    out.set_property_number(number_.value_or(0));
    out.set_id(id_bytes(id_));
    const auto& missing = buffer_.missing();
    const auto entries = buffer_.entries();
    auto fill = [&](auto* b) {
        // The number of entries, missing ones included, not the number of missing marks.
        b->set_missing_length(entries);
        b->set_missing(missing);
    };
    std::visit(
        [&](const auto& vals) {
            using V = typename std::decay_t<decltype(vals)>::value_type;
            if constexpr (std::is_same_v<V, bool>) {
                auto* b = out.mutable_bool_buffer();
                for (bool x : vals) b->add_bools(x);
                fill(b);
            } else if constexpr (std::is_same_v<V, std::string>) {
                auto* b = out.mutable_string_buffer();
                for (const auto& x : vals) b->add_strings(x);
                fill(b);
            } else if constexpr (std::is_same_v<V, std::vector<std::int64_t>>) {
                auto* b = out.mutable_vec_int_buffer();
                // One nested list an entry, so vectors of different lengths keep their bounds.
                for (const auto& x : vals) b->add_ints()->mutable_vec()->Add(x.begin(), x.end());
                fill(b);
            } else if constexpr (std::is_same_v<V, std::vector<double>>) {
                auto* b = out.mutable_vec_float64_buffer();
                for (const auto& x : vals) b->add_floats()->mutable_vec()->Add(x.begin(), x.end());
                fill(b);
            } else if constexpr (std::is_same_v<V, std::vector<float>>) {
                auto* b = out.mutable_vec_float32_buffer();
                for (const auto& x : vals) b->add_floats()->mutable_vec()->Add(x.begin(), x.end());
                fill(b);
            } else if constexpr (std::is_same_v<V, std::vector<bool>>) {
                auto* b = out.mutable_vec_bool_buffer();
                for (const auto& x : vals) {
                    auto* l = b->add_bools();
                    for (bool f : x) l->add_vec(f);
                }
                fill(b);
            } else {
                *out.mutable_binary_encoded_property_buffer() = binary_chunk(buffer_);
            }
        },
        buffer_.values());
    return out;
}

// Buffers one value and returns its index. If the value fills the chunk, the outcome carries the
// send instead, and the caller must resolve it before pushing again, as the buffer is emptied only
// by that send. The type is checked first, so a wrong type is reported for unsent columns too.
template <typename Family>
Result<tev_geometry::PushOutcome<>> PropertySender<Family>::push_value(tev_geometry::PropertyValue value) {
    if (value.type() != buffer_.type()) return tev_helper::fail("Property type mismatch");
    // A column without a class property swallows its values and answers index 0, so readers need
    // not know which columns are sent.
    if (!number_) return tev_geometry::PushOutcome<>(std::uint64_t{0});
    // Read before the push, which moves the counter on.
    const std::uint64_t index = buffer_.next_index();
    auto due = buffer_.push(std::move(value));
    if (!due) return std::unexpected(std::move(due.error()));
    if (!*due) return tev_geometry::PushOutcome<>(index);
    return tev_geometry::PushOutcome<>(send_chunk(index));
}

// Sends what the buffer holds as one chunk and empties it. Callers check `number_` beforehand,
// since it is dereferenced here.
template <typename Family>
asio::awaitable<Result<void>> PropertySender<Family>::send_held(std::string_view closed_text) {
    std::string bytes = stream_->spare();
    Result<void> sent;
    // Every type is written straight into the message bytes; `build_chunk`
    // stays the generated classes' form of the same chunk.
    if (!encode_binary_chunk(buffer_, *number_, id_, bytes)) encode_column_chunk(buffer_, *number_, id_, bytes);
    sent = co_await stream_->send_encoded(std::move(bytes), closed_text);
    // Emptied after a failed send too, so a later flush does not send the same values again.
    buffer_.clear();
    co_return sent;
}

// Completes a `push_value` whose value filled the chunk: the index was taken earlier and is given
// back once the chunk is in the queue.
template <typename Family>
asio::awaitable<Result<std::uint64_t>> PropertySender<Family>::send_chunk(std::uint64_t index) {
    TEV_TRACE(kTarget, "Send buffer");
    auto sent = co_await send_held(kSendGone);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return index;
}

// Takes a run of values in order, sends chunks as they fill and leaves the rest in the buffer for
// the next push or the flush. With whole chunks of 100 values, an empty buffer and nothing
// missing, 250 values send two chunks directly and go on to the buffer with the last 50.
template <typename Family>
template <typename V>
asio::awaitable<Result<void>> PropertySender<Family>::push_values(std::span<const V> values,
                                                                   tev_geometry::MissingRun missing) {
    constexpr PropertyType kType = std::is_same_v<V, double>  ? PropertyType::Float64
                                   : std::is_same_v<V, float> ? PropertyType::Float32
                                                              : PropertyType::Integer;
    if (buffer_.type() != kType) co_return tev_helper::fail("Property type mismatch");
    if (!number_) co_return Result<void>{};
    std::size_t done = 0;
    constexpr std::size_t kWhole = tev_geometry::PropertyBuffer::whole_run_chunk<V>();
    while (done < values.size()) {
        // All three conditions are needed: a mark would have to be encoded, buffered values must
        // go out before newer ones, and a shorter rest has to wait for more.
        if (!missing.any() && buffer_.entries() == 0 && values.size() - done >= kWhole) {
            // A whole chunk of present values leaves from the run itself,
            // not copied into the buffer and out of it again: the same bytes.
            TEV_TRACE(kTarget, "Send buffer");
            std::string bytes = stream_->spare();
            encoding::encode_present_chunk(values.subspan(done, kWhole), *number_, id_, bytes);
            // These values bypass the buffer, so it has to be told of them, or its count of
            // entries would fall behind.
            buffer_.count_sent(kWhole);
            done += kWhole;
            auto sent = co_await stream_->send_encoded(std::move(bytes), kSendGone);
            if (!sent) co_return sent;
            continue;
        }
        // Values and marks are moved on by the same `done`, which keeps them in step.
        done += buffer_.append_run(values.subspan(done), missing.after(done), tev_geometry::kPropertyRunChunkLimit);
        // A buffer that is not due has taken the whole rest of the run, so the loop may stop; the
        // due case sends and goes round again.
        if (!buffer_.due(tev_geometry::kPropertyRunChunkLimit)) break;
        TEV_TRACE(kTarget, "Send buffer");
        auto sent = co_await send_held(kSendGone);
        if (!sent) co_return sent;
    }
    co_return Result<void>{};
}

// Sends the last, partly filled chunk. Unsent and empty columns send nothing.
template <typename Family>
asio::awaitable<Result<void>> PropertySender<Family>::flush() {
    if (!number_ || buffer_.entries() == 0) co_return Result<void>{};
    co_return co_await send_held(kFlushGone);
}

// ------------------------------------------------------------------ part

template <typename Family>
PartSender<Family>::PartSender(GeometryKind kind, PartId id, std::shared_ptr<detail::Stream<Family>> stream)
    : kind_(kind), id_(id), stream_(std::move(stream)) {}

// Pushing an item the part's kind does not hold is a programming error and throws, unlike bad
// input, which comes back as a Result. The outcome may hold the send of a full batch and must then
// be resolved.
template <typename Family>
tev_geometry::PushOutcome<> PartSender<Family>::push_point(const tev_geometry::Point& p) {
    if (!points_) throw std::logic_error("push_point on a part without points");
    return points_->push(p);
}

// Being a coroutine, this one throws when it is awaited, not when it is called. The span is only a
// view and must stay valid until then.
template <typename Family>
asio::awaitable<Result<void>> PartSender<Family>::push_points(std::span<const tev_geometry::Point> points) {
    if (!points_) throw std::logic_error("push_points on a part without points");
    co_return co_await points_->push_span(points);
}

// `make_part` decides which element batch exists: triangles for a Tin, segments for MultiLine and
// Segy2D, tetrahedra for Tetrahedral.
template <typename Family>
tev_geometry::PushOutcome<> PartSender<Family>::push_element(const tev_geometry::Triangle& e) {
    if (!triangles_) throw std::logic_error("push_element: the part holds no triangles");
    return triangles_->push(e);
}

template <typename Family>
tev_geometry::PushOutcome<> PartSender<Family>::push_element(const tev_geometry::LineSegment& e) {
    if (!segments_) throw std::logic_error("push_element: the part holds no segments");
    return segments_->push(e);
}

template <typename Family>
asio::awaitable<Result<void>> PartSender<Family>::push_elements(std::span<const tev_geometry::Triangle> items) {
    if (!triangles_) throw std::logic_error("push_elements: the part holds no triangles");
    co_return co_await triangles_->push_span(items);
}

template <typename Family>
asio::awaitable<Result<void>> PartSender<Family>::push_elements(std::span<const tev_geometry::LineSegment> items) {
    if (!segments_) throw std::logic_error("push_elements: the part holds no segments");
    co_return co_await segments_->push_span(items);
}

template <typename Family>
tev_geometry::PushOutcome<> PartSender<Family>::push_element(const tev_geometry::Tetrahedron& e) {
    if (!tetrahedra_) throw std::logic_error("push_element: the part holds no tetrahedra");
    return tetrahedra_->push(e);
}

// Packs the pending elevations into one message and resets the batch. Present values are stored
// without gaps and the mask tells where the missing ones were: {5, none, 7} has three entries, two
// values and the mask byte 2.
template <typename Family>
asio::awaitable<Result<void>> PartSender<Family>::send_elevation_chunk() {
    ::ElevationBuffer b;
    b.set_id(id_bytes(id_));
    auto* d = b.mutable_data();
    // Counts entries, whereas the data length below counts only the values present.
    d->set_missing_length(elevation_entries_);
    d->set_missing(elevation_missing_);
    // Eight bytes a double; the copy is skipped for a chunk of missing values only, which has no
    // data.
    std::string data(elevation_values_.size() * 8, '\0');
    if (!elevation_values_.empty()) std::memcpy(data.data(), elevation_values_.data(), data.size());
    d->set_data(std::move(data));
    d->set_data_length(static_cast<std::int64_t>(elevation_values_.size()));
    d->set_tpe(static_cast<::PropertyDataTypeProto>(2));
    typename Family::Message m;
    Put<typename Family::Message>::elevation(m, std::move(b));
    // The message owns its copies by now. Resetting values, mask and count together makes the next
    // chunk start again at bit 0 of a new byte.
    elevation_values_.clear();
    elevation_missing_.clear();
    elevation_entries_ = 0;
    co_return co_await stream_->send(m, kSendGone);
}

// Adds one node's elevation, present or missing, and returns its index in the part, which runs on
// across chunks. Unlike `push_point` it sends a full chunk itself before it returns.
template <typename Family>
asio::awaitable<Result<std::uint64_t>> PartSender<Family>::push_elevation(std::optional<double> value) {
    if (!has_elevation_) co_return tev_helper::fail("The grid was announced without elevation");
    const std::uint64_t index = elevation_next_++;
    // A new mask byte starts with each eighth entry, cleared, so a present value needs no bit
    // written.
    if (elevation_entries_ % 8 == 0) elevation_missing_.push_back('\0');
    if (!value) {
        // The lowest bit comes first: entry 10 of a chunk sets bit 2 of the second byte, that is
        // 0x04.
        elevation_missing_.back() = static_cast<char>(elevation_missing_.back() | (1u << (elevation_entries_ % 8)));
    } else {
        elevation_values_.push_back(*value);
    }
    ++elevation_entries_;
    if (elevation_entries_ >= kElevationChunk) {
        auto sent = co_await send_elevation_chunk();
        if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
    co_return index;
}

// Same packing as `push_elevation`, in one coroutine for the whole span instead of one a value.
// Both advance the same counters, so the two can be mixed.
template <typename Family>
asio::awaitable<Result<void>> PartSender<Family>::push_elevations(std::span<const std::optional<double>> values) {
    if (!has_elevation_) co_return tev_helper::fail("The grid was announced without elevation");
    for (const auto& value : values) {
        ++elevation_next_;
        if (elevation_entries_ % 8 == 0) elevation_missing_.push_back('\0');
        if (!value) {
            elevation_missing_.back() = static_cast<char>(elevation_missing_.back() | (1u << (elevation_entries_ % 8)));
        } else {
            elevation_values_.push_back(*value);
        }
        ++elevation_entries_;
        if (elevation_entries_ >= kElevationChunk) {
            auto sent = co_await send_elevation_chunk();
            if (!sent) co_return std::unexpected(std::move(sent.error()));
        }
    }
    co_return Result<void>{};
}

// The position found here is what `push_cell_face` takes as `face`. Names are compared exactly,
// and the first of two equal names wins.
template <typename Family>
Result<std::uint64_t> PartSender<Family>::split_face_index(std::string_view name) const {
    for (std::size_t i = 0; i < face_names_.size(); ++i) {
        if (face_names_[i] == name) return i;
    }
    return tev_helper::fail(fmt::format("Unknown SplitFace ({}) added to sending geometry.", name));
}

// Split nodes are batched, so the returned index does not mean that the node has been sent.
template <typename Family>
asio::awaitable<Result<std::uint64_t>> PartSender<Family>::push_split_node(const tev_geometry::FullSplitNode& node) {
    if (!split_nodes_) co_return tev_helper::fail("split nodes pushed into a part that is no SGrid");
    auto pushed = split_nodes_->push(node);
    co_return co_await std::move(pushed).resolve();
}

template <typename Family>
asio::awaitable<Result<std::optional<std::uint64_t>>>
PartSender<Family>::push_cell_face(std::uint64_t face, std::uint64_t cell_index,
                                   tev_geometry::SplitFaceDirection direction) {
    // A face number outside the announced list gives an empty optional, not an error, and the cell
    // is dropped.
    if (face >= cell_faces_.size()) co_return std::optional<std::uint64_t>{};
    auto pushed = cell_faces_[face].push(Cell{cell_index, direction});
    auto r = co_await std::move(pushed).resolve();
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::optional<std::uint64_t>(*r);
}

// Takes the flags of one node, exactly four bytes, the entry size that `push_sgrid` announces.
// False means that the part carries no node flags and the bytes were not used.
template <typename Family>
asio::awaitable<Result<bool>> PartSender<Family>::push_node_flags(std::span<const std::uint8_t> bytes) {
    if (!node_flags_) co_return false;
    if (bytes.size() != 4) co_return tev_helper::fail("Wrong size of flag data");
    for (auto b : bytes) {
        auto pushed = node_flags_->push(b);
        auto r = co_await std::move(pushed).resolve();
        if (!r) co_return std::unexpected(std::move(r.error()));
    }
    co_return true;
}

// The same for many nodes at once: 12 bytes are three records, 10 are refused before any of them
// is batched, and an empty span is accepted.
template <typename Family>
asio::awaitable<Result<bool>> PartSender<Family>::push_node_flag_records(std::span<const std::uint8_t> bytes) {
    if (!node_flags_) co_return false;
    if (bytes.size() % 4 != 0) co_return tev_helper::fail("Wrong size of flag data");
    auto pushed = co_await node_flags_->push_span(bytes);
    if (!pushed) co_return std::unexpected(std::move(pushed.error()));
    co_return true;
}

// Sends the partly filled batches and then the part's footer. The footer closes the part, so
// nothing may be pushed into it afterwards. The first failure is returned at once, with the
// remaining batches and the footer unsent.
template <typename Family>
asio::awaitable<Result<void>> PartSender<Family>::flush() {
    using Message = typename Family::Message;
    auto check = [](Result<void>& r) { return r.has_value(); };
    Result<void> r;
    // Geometry first for point sets and meshes; grids send their columns
    // before region flags and elevation.
    if (points_) {
        r = co_await points_->flush();
        if (!check(r)) co_return r;
    }
    for (auto* b : {&triangles_}) {
        if (*b) { r = co_await (*b)->flush(); if (!check(r)) co_return r; }
    }
    if (segments_) { r = co_await segments_->flush(); if (!check(r)) co_return r; }
    if (tetrahedra_) { r = co_await tetrahedra_->flush(); if (!check(r)) co_return r; }
    // All columns are visited, in the order of their numbers; those without a property return
    // without sending.
    for (auto& p : properties_) {
        r = co_await p.flush();
        if (!check(r)) co_return r;
    }
    if (region_flags_) {
        // Region flags come whole with the plan, not from pushes, so they get a batch of their own
        // here, under flag kind 1. Being local, it has to be flushed before the block ends.
        detail::ItemSink<Family> sink{stream_, 1, 0};
        tev_geometry::ChunkBatch<std::uint8_t, detail::ItemSink<Family>> flags(sink, id_);
        for (auto byte : region_flags_->flag_data.span()) {
            auto outcome = flags.push(byte);
            auto pushed = co_await std::move(outcome).resolve();
            if (!pushed) co_return std::unexpected(std::move(pushed.error()));
        }
        r = co_await flags.flush();
        if (!check(r)) co_return r;
        // Dropped once sent, so the flags cannot go out a second time.
        region_flags_.reset();
    }
    if (node_flags_) { r = co_await node_flags_->flush(); if (!check(r)) co_return r; }
    if (split_nodes_) { r = co_await split_nodes_->flush(); if (!check(r)) co_return r; }
    for (auto& c : cell_faces_) {
        r = co_await c.flush();
        if (!check(r)) co_return r;
    }
    // An empty rest is skipped, as happens when the last push filled a chunk exactly.
    if (has_elevation_ && elevation_entries_ > 0) {
        r = co_await send_elevation_chunk();
        if (!check(r)) co_return r;
    }
    // Sent for an empty part too, since its header has already announced it.
    Message footer;
    Put<Message>::footer(footer, id_);
    co_return co_await stream_->send(footer, kFlushGone);
}

// ------------------------------------------------------------ collection

template <typename Family>
typename Family::Header make_header(const FeatureTransfer<Family>& transfer, const GeometryMeta* meta,
                                    ::FeatureType kind, const std::vector<::PropertyHeader>& properties,
                                    const ::GridExtras* extras, const PartId& id, const PartId* belongs_to) {
    // Builds the header of the collection or of a part. The collection passes neither properties,
    // extras nor `belongs_to`; a part passes its columns and the collection's id.
    typename Family::Header h;
    const auto& t = transfer.header;
    if (meta) {
        *h.mutable_origin() = to_proto(meta->origin);
        // Attributes are mapped by their key and the sub-feature kind the
        // geometry names (its first text-valued sub-feature-kind attribute):
        // a part of kind T takes the ids of T's attributes, never those of
        // another kind or of the feature that share a name with them.
        std::optional<std::string> sub_kind;
        for (const auto& [key, value] : meta->attributes) {
            if (key.kind() != tev_geometry::ObjectAttributeKey::Kind::SubfeatureKind) continue;
            if (const auto* text = std::get_if<std::string>(&value)) {
                sub_kind = *text;
                break;
            }
        }
        for (const auto& [key, value] : meta->attributes) {
            auto name = key.to_string();
            std::int64_t attr_id = -1;
            if (transfer.attribute_mapping) {
                // The lookup takes the name together with the sub-feature kind, which is empty
                // when no such attribute was found. An attribute with no entry is left out of the
                // header; without any mapping, attributes go out under the id -1.
                auto it = transfer.attribute_mapping->find(AttributeSlot{name, sub_kind});
                if (it == transfer.attribute_mapping->end()) continue;
                attr_id = it->second;
            }
            auto* a = h.add_feature_attribute_values();
            a->set_name(std::move(name));
            a->set_id(attr_id);
            *a->mutable_value() = attribute_to_proto(value);
        }
        // Added after the geometry's own values and without the mapping, as they are already in
        // message form.
        for (const auto& f : t.fixed_attributes) *h.add_feature_attribute_values() = f;
    }
    if (t.srs) *h.mutable_srs() = *t.srs;
    if (extras) *h.mutable_grid_extras() = *extras;
    // Moves the index box of an SGrid to the destination's lower corner. Both corners move by the
    // same amount, so the size stays: 0 to 9 with a lower corner of 5 becomes 5 to 14. It changes
    // the header's copy, so it must follow the copying of the extras.
    if (extras && kind == ::FeatureType_SGrid && t.grid_lower) {
        const auto [u, v, w] = *t.grid_lower;
        auto* b = h.mutable_grid_extras()->mutable_bounds();
        b->mutable_lower()->set_u(b->lower().u() + u);
        b->mutable_lower()->set_v(b->lower().v() + v);
        b->mutable_lower()->set_w(b->lower().w() + w);
        b->mutable_upper()->set_u(b->upper().u() + u);
        b->mutable_upper()->set_v(b->upper().v() + v);
        b->mutable_upper()->set_w(b->upper().w() + w);
    }
    for (const auto& p : properties) *h.add_properties() = p;
    h.set_id(id_bytes(id));
    // Ties a part to its collection; the collection's own header leaves the field unset.
    if (belongs_to) h.set_belongs_to(id_bytes(*belongs_to));
    h.set_feature_type(kind);
    if constexpr (std::is_same_v<Family, CreateFamily>) {
        // Every header of a new feature, the collection's and each part's,
        // carries the feature's name; the reader's names are not sent.
        h.set_name(t.name);
        h.set_feature_class_id(t.feature_class_id);
        h.set_commit_id(t.commit_id);
        h.set_coordinatesystem(t.coordinatesystem);
        h.set_temporal_z_axis(meta && meta->temporal_z_axis);
    } else {
        // The update names the geometry as the reader does; the feature is
        // the lock's.
        if (meta) h.set_name(meta->name);
        h.set_lock(t.lock);
        h.set_commit_id(t.commit_id);
        h.set_temporal_z_axis(t.temporal_z_axis);
    }
    return h;
}

// What a push function knows about a part before it is opened, gathered so that all kinds go
// through `open_part`. The push functions fill kind, attributes and properties by position, so
// these three must stay first and in this order.
template <typename Family>
struct CollectionSender<Family>::PartPlan {
    GeometryKind kind;
    tev_geometry::AttributeList attributes;
    // Empty means that the part uses the collection's columns; an empty list means that it has
    // none.
    std::optional<tev_geometry::PropertyList> properties;
    std::optional<::GridExtras> extras;
    std::optional<tev_geometry::RegionFlags> region_flags;
    std::optional<tev_geometry::ElevationValues> elevation;
    bool node_flags = false;
    std::vector<tev_geometry::SplitFaceDescription> faces;
    // Set only for an SGrid, whose columns must all share one alignment.
    std::optional<tev_geometry::GridPropertyAlignment> alignment;
    // A regular grid's centre from its origin (its samples are not sent).
    std::optional<tev_geometry::Vec3> grid_middle;

    // The plan of a regular grid part (voxet, elevation grid, 3-D cube).
    static PartPlan regular_grid(GeometryKind kind, const tev_geometry::GridBound& b,
                                 const tev_geometry::GridOrientation& o, std::optional<tev_geometry::RegionFlags> r,
                                 std::optional<tev_geometry::ElevationValues> e, tev_geometry::AttributeList a,
                                 std::optional<tev_geometry::PropertyList> p);
};

// Keeps a pointer to the transfer, which must outlive the sender. `open_collection` passes no
// stream: `open_stream` makes it when it is time.
template <typename Family>
CollectionSender<Family>::CollectionSender(FeatureTransfer<Family>& transfer, GeometryMeta meta, PartId id,
                                           std::shared_ptr<detail::Stream<Family>> stream,
                                           tev_geometry::PropertyList collection_properties)
    : transfer_(&transfer),
      meta_(std::move(meta)),
      id_(id),
      stream_(std::move(stream)),
      collection_properties_(std::move(collection_properties)) {}

template <typename Family>
CollectionSender<Family>::~CollectionSender() {
    // Without a queue nothing has been sent, so there is nothing to fail. A destructor cannot
    // await, so it does not wait for the call to end; `abort` does.
    if (!finished_ && stream_ && stream_->queue) {
        // Never a clean end: the server must not store a partial feature.
        stream_->queue->fail("upload abandoned");
    }
}

// Ends the upload as failed and waits until the call has ended. After `finish`, a failure or an
// earlier abort it does nothing.
template <typename Family>
asio::awaitable<void> CollectionSender<Family>::abort(std::string reason) {
    if (finished_) co_return;
    // Set before the wait, so that pushes made meanwhile are refused and the destructor does not
    // fail the queue again.
    finished_ = true;
    if (!stream_ || !stream_->queue) co_return;
    stream_->queue->fail(std::move(reason));
    (void)co_await stream_->wait_call();
}

// Ends the upload because of an error on this side: the queue is failed with the error's text and
// the call is awaited, but its result is dropped. The caller gets the first cause back, not the
// call's report of being cut off.
template <typename Family>
asio::awaitable<Result<typename Family::Reply>> CollectionSender<Family>::fail_with(tev_helper::Error error) {
    finished_ = true;
    if (stream_ && stream_->queue) {
        // The text is taken here, before the error is moved into the result.
        stream_->queue->fail(error.message());
        (void)co_await stream_->wait_call();
    }
    co_return std::unexpected(std::move(error));
}

namespace {

// Where the chunks of a part left out go: nowhere, and at once.
class NowhereQueue final : public MessageQueue {
public:
    // Accepting everything matters: a refused message would make `send_encoded` wait for a call,
    // and a left-out part's stream has none.
    asio::awaitable<bool> send(std::string) override { co_return true; }
    asio::awaitable<bool> finish() override { co_return true; }
    void fail(std::string) override {}
};

bool takes_kind(const std::vector<GeometryKind>& kinds, GeometryKind k) {
    return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

} // namespace

namespace {

// The middle of a grid's index box, as an offset from its origin.
tev_geometry::Vec3 grid_middle(const tev_geometry::GridBound& b, const tev_geometry::GridOrientation& o) {
    // Converted before the addition, so that an odd sum keeps its half: 0 to 5 gives 2.5. With
    // steps of 2 along u and v, a box from 0 to 10 by 0 to 4 by 0 has its middle at (10, 4, 0).
    const double i = 0.5 * (static_cast<double>(b.lower.x) + static_cast<double>(b.upper.x));
    const double j = 0.5 * (static_cast<double>(b.lower.y) + static_cast<double>(b.upper.y));
    const double k = 0.5 * (static_cast<double>(b.lower.z) + static_cast<double>(b.upper.z));
    return {i * o.u_direction.u + j * o.v_direction.u + k * o.w_direction.u,
            i * o.u_direction.v + j * o.v_direction.v + k * o.w_direction.v,
            i * o.u_direction.w + j * o.v_direction.w + k * o.w_direction.w};
}

::GridExtras grid_extras(const tev_geometry::GridBound& b, const std::optional<tev_geometry::GridOrientation>& o,
                         const std::optional<tev_geometry::RegionFlags>& r, bool has_elevation) {
    ::GridExtras e;
    auto* lo = e.mutable_bounds()->mutable_lower();
    lo->set_u(b.lower.x);
    lo->set_v(b.lower.y);
    lo->set_w(b.lower.z);
    auto* up = e.mutable_bounds()->mutable_upper();
    up->set_u(b.upper.x);
    up->set_v(b.upper.y);
    up->set_w(b.upper.z);
    // An SGrid passes no orientation, as its points are sent; regular grids need it to place their
    // nodes.
    if (o) {
        auto vec = [](const auto& v) {
            ::Point p;
            p.set_x(v.u);
            p.set_y(v.v);
            p.set_z(v.w);
            return p;
        };
        *e.mutable_orientation()->mutable_du() = vec(o->u_direction);
        *e.mutable_orientation()->mutable_dv() = vec(o->v_direction);
        *e.mutable_orientation()->mutable_dw() = vec(o->w_direction);
    }
    // Only the layout of the flags goes into the header; the flag bytes follow when the part is
    // flushed.
    if (r) {
        auto* h = e.mutable_region_flags_header();
        h->set_flag_esize(r->flag_esize);
        h->set_flag_offset(r->flag_offset);
        h->set_flag_bit_length(r->flag_bit_length);
        for (const auto& reg : r->regions) {
            auto* x = h->add_regions();
            x->set_region_name(reg.name);
            x->set_position(reg.position);
        }
    }
    e.set_has_elevation(has_elevation);
    return e;
}

} // namespace

// Gives the reader a working part whose data goes nowhere, so that it can read on without knowing
// that the part was refused. Its kind and name are noted for the message or warning in `finish`.
template <typename Family>
typename CollectionSender<Family>::Part* CollectionSender<Family>::leave_out(const PartPlan& plan) {
    // One discarding stream serves all left-out parts. It has a queue but no transfer to open, so
    // its sends go straight to the discarding queue.
    if (!nowhere_) {
        nowhere_ = std::make_shared<detail::Stream<Family>>();
        nowhere_->queue = std::make_shared<NowhereQueue>();
    }
    transfer_->left_out_parts.emplace_back(part_name.value_or(meta_.name), plan.kind);
    const tev_geometry::PropertyList& columns = plan.properties ? *plan.properties : collection_properties_;
    // All entries start out empty, so every column of the part drops its values before they are
    // buffered.
    const std::vector<std::optional<std::uint32_t>> numbers(columns.size());
    // Held only to keep the reader's pointer valid; `finish` does not flush these parts.
    left_out_.push_back(make_part(plan, columns, numbers, PartId{}, nowhere_));
    return left_out_.back().get();
}

// Builds a part and exactly the batches its kind needs; a batch that is absent is how the part
// knows that it does not take such items. Used for sent and left-out parts alike, which differ in
// stream, id and column numbers.
template <typename Family>
std::unique_ptr<typename CollectionSender<Family>::Part>
CollectionSender<Family>::make_part(const PartPlan& plan, const tev_geometry::PropertyList& columns,
                                    const std::vector<std::optional<std::uint32_t>>& numbers, const PartId& id,
                                    const std::shared_ptr<detail::Stream<Family>>& stream) {
    auto part = std::make_unique<Part>(plan.kind, id, stream);
    detail::ItemSink<Family> sink{stream, 0, 0};
    // Unsent columns get a sender as well, so that the reader's column k stays `property(k)`.
    for (std::size_t k = 0; k < columns.size(); ++k) {
        part->properties_.emplace_back(stream, tev_geometry::PropertyBuffer::empty_like(columns[k]), numbers[k], id);
    }
    switch (plan.kind) {
    case GeometryKind::PointSet: part->points_.emplace(sink, id, 1024); break;
    case GeometryKind::Tin:
        part->points_.emplace(sink, id, 1024);
        part->triangles_.emplace(sink, id, 1024);
        break;
    case GeometryKind::MultiLine:
    case GeometryKind::Segy2D:
        part->points_.emplace(sink, id, 1024);
        part->segments_.emplace(sink, id, 1024);
        break;
    case GeometryKind::Tetrahedral:
        part->points_.emplace(sink, id, 1024);
        part->tetrahedra_.emplace(sink, id, 1024);
        break;
    case GeometryKind::SGrid: {
        part->points_.emplace(sink, id, 1024);
        part->split_nodes_.emplace(sink, id, 256);
        // A batch for each split face, with the face's position as its number. Names are stored in
        // the same order, which is what lets `split_face_index` return that position.
        for (std::size_t f = 0; f < plan.faces.size(); ++f) {
            part->cell_faces_.emplace_back(detail::ItemSink<Family>{stream, 0, f}, id, 256);
            part->face_names_.push_back(plan.faces[f].name);
        }
        if (plan.node_flags) part->node_flags_.emplace(detail::ItemSink<Family>{stream, 2, 0}, id, 4096);
        break;
    }
    // The grids described by bounds and orientation have no points or elements to batch; their
    // place is in the header.
    default: break;
    }
    // An elevation list that is present but empty still announces elevation, and the reader may
    // then push the values itself.
    part->has_elevation_ = plan.elevation.has_value();
    return part;
}

// The common way into the upload for all part kinds. It matches the columns, checks the place,
// opens the stream if this is the first part taken, sends the header and only then makes the part.
// Most failures end the whole upload through `fail_with`, so later pushes are refused.
template <typename Family>
typename CollectionSender<Family>::PartResult CollectionSender<Family>::open_part(PartPlan plan) {
    if (finished_) co_return tev_helper::fail("the upload is finished");
    // A part the class does not take is read into nothing: its columns are
    // not looked up, nothing of it is sent.
    if (transfer_->part_kinds && !takes_kind(*transfer_->part_kinds, plan.kind)) {
        // The reader's own elevation is still pushed in, so that a left-out grid behaves towards
        // the reader as a sent one does.
        Part* skipped = leave_out(plan);
        if (plan.elevation) {
            for (std::size_t i = 0; i < plan.elevation->size(); ++i) {
                auto r = co_await skipped->push_elevation(plan.elevation->get(i));
                if (!r) co_return std::unexpected(std::move(r.error()));
            }
        }
        co_return skipped;
    }
    const tev_geometry::PropertyList& columns = plan.properties ? *plan.properties : collection_properties_;
    // Pair every column with its class property by name, and check types
    // and the SGrid alignment before anything of the part goes out.
    // A part of a sub-feature kind takes that kind's properties first, then
    // the feature's own; two kinds may each have a column of one name.
    GeometryMeta part_meta = meta_;
    // Completed before the kind is looked for, so a kind given only by the collection can still
    // choose the properties.
    part_meta.attributes = tev_geometry::complete_attributes(std::move(plan.attributes), meta_.attributes);
    const std::string* sub_kind = nullptr;
    for (const auto& [key, value] : part_meta.attributes) {
        if (key.kind() != tev_geometry::ObjectAttributeKey::Kind::SubfeatureKind) continue;
        // Points into `part_meta.attributes`, which must not change while `sub_kind` is in use. A
        // kind attribute that holds no text is passed over.
        if ((sub_kind = std::get_if<std::string>(&value))) break;
    }
    const auto* kind_properties = [&]() -> const std::map<std::string, DestinationProperty, std::less<>>* {
        if (!sub_kind) return nullptr;
        auto k = transfer_->sub_feature_properties.find(*sub_kind);
        // An unknown kind is no error: its columns are looked up among the feature's own
        // properties.
        return k == transfer_->sub_feature_properties.end() ? nullptr : &k->second;
    }();
    std::vector<::PropertyHeader> headers;
    std::vector<std::optional<std::uint32_t>> numbers;
    for (const auto& col : columns) {
        const DestinationProperty* named = nullptr;
        if (kind_properties) {
            if (auto k = kind_properties->find(col.name()); k != kind_properties->end()) named = &k->second;
        }
        if (!named) {
            if (auto k = transfer_->properties.find(col.name()); k != transfer_->properties.end()) named = &k->second;
        }
        if (!named) {
            TEV_WARN(kTarget, fmt::format("Column {} has no property of the feature class and is not sent", col.name()));
            transfer_->skipped_columns.push_back(col.name());
            // An empty number keeps the list as long as the columns. Three columns with the second
            // unknown give {0, none, 1}, and the header lists two properties.
            numbers.emplace_back();
            continue;
        }
        // The class property of the column's own alignment: a file may hold
        // a point and a cell column of one name, each its own property.
        const auto slot = named->for_alignment(col.alignment);
        // There is a property of this name, but only for the other alignment. That is an error and
        // not a skipped column.
        if (!slot) {
            const auto side = [](tev_geometry::MeshPropertyAlignment a) {
                return a == tev_geometry::MeshPropertyAlignment::Primitive ? "cell" : "point";
            };
            auto error = tev_helper::Error(fmt::format("Property {} is {}-aligned in the file but {}-aligned in feature class {}",
                                                       col.name(), side(col.alignment),
                                                       side(col.alignment == tev_geometry::MeshPropertyAlignment::Primitive
                                                                ? tev_geometry::MeshPropertyAlignment::Vertex
                                                                : tev_geometry::MeshPropertyAlignment::Primitive),
                                                       transfer_->feature_class_name));
            { auto failed = co_await fail_with(std::move(error)); co_return std::unexpected(std::move(failed.error())); }
        }
        const DestinationProperty::Slot* dest = &*slot;
        // The types must be the same; no conversion is made, so an Integer column does not fit a
        // Float64 property.
        if (dest->type != col.type()) {
            auto error = tev_helper::Error(fmt::format("Property {} is {} in the file but {} in feature class {}",
                                                       col.name(), tev_geometry::display(col.type()),
                                                       tev_geometry::display(dest->type),
                                                       transfer_->feature_class_name));
            { auto failed = co_await fail_with(std::move(error)); co_return std::unexpected(std::move(failed.error())); }
        }
        if (plan.alignment) {
            const bool cell = *plan.alignment == tev_geometry::GridPropertyAlignment::Cell;
            const bool col_cell = col.alignment == tev_geometry::MeshPropertyAlignment::Primitive;
            // Checked column by column, since the header states one alignment for the whole SGrid.
            if (cell != col_cell) {
                auto error = tev_helper::Error(fmt::format(
                    "Property {} is {}-aligned but the SGrid's properties are {}-aligned", col.name(),
                    col_cell ? "cell" : "point", cell ? "cell" : "point"));
                { auto failed = co_await fail_with(std::move(error)); co_return std::unexpected(std::move(failed.error())); }
            }
        }
        ::PropertyHeader h;
        h.set_name(col.name());
        h.set_tpe(header_type_code(col.type()));
        h.set_kind(static_cast<::FeaturePropertyKindProto>(col.alignment));
        h.set_feature_property_id(dest->id);
        // The position the header is about to take, read before it is added; chunks refer to the
        // column by this number.
        numbers.emplace_back(static_cast<std::uint32_t>(headers.size()));
        headers.push_back(std::move(h));
    }
    auto id = new_request_id();
    if (!id) { auto failed = co_await fail_with(std::move(id.error())); co_return std::unexpected(std::move(failed.error())); }

    // The name and origin set on the sender replace the collection's in this header. They are not
    // reset here, so they hold for later parts as well. The origin must be in place before the
    // centre is worked out below.
    if (part_name) part_meta.name = *part_name;
    if (part_origin) part_meta.origin = *part_origin;
    // A regular grid sends no points, so its centre is tested here. Only plans from `regular_grid`
    // have a middle; other kinds are tested on their points.
    const bool check_grid = transfer_->check_place && !place_checked_ && plan.grid_middle;
    if (check_grid) {
        place_checked_ = true;
        const auto centre = part_meta.origin + *plan.grid_middle;
        if (auto placed = transfer_->check_place(centre.x, centre.y); !placed) {
            // With no stream there is no call to fail: marking the upload finished is enough, and
            // nothing has been sent.
            if (!stream_) {
                finished_ = true;
                co_return std::unexpected(std::move(placed.error()));
            }
            auto failed = co_await fail_with(std::move(placed.error()));
            co_return std::unexpected(std::move(failed.error()));
        }
    }
    if (!stream_) {
        // The first part the class takes opens the upload; one whose place
        // its first points tell holds it until they pass the check.
        const bool held = transfer_->check_place && !place_checked_;
        if (auto opened = co_await open_stream(held); !opened) co_return std::unexpected(std::move(opened.error()));
    }
    if (transfer_->check_place && !place_checked_) {
        place_checked_ = true;
        // The stream runs this on the first points that pass through a sink. It can be set only
        // now, as the stream may have been made just above.
        stream_->place_check = transfer_->check_place;
    }
    typename Family::Message m;
    *m.mutable_header() = make_header(*transfer_, &part_meta, feature_type_of(plan.kind), headers,
                                      plan.extras ? &*plan.extras : nullptr, *id, &id_);
    // On a held stream this only stores the header behind the collection's; otherwise it goes out
    // now, ahead of any chunk of the part.
    if (auto sent = co_await stream_->send(m, kSendGone); !sent) {
        { auto failed = co_await fail_with(std::move(sent.error())); co_return std::unexpected(std::move(failed.error())); }
    }

    auto part = make_part(plan, columns, numbers, *id, stream_);
    // Kept in the part until its flush, which sends them after the columns.
    part->region_flags_ = std::move(plan.region_flags);
    if (plan.elevation) {
        // Values the reader already holds go first; it may push more.
        for (std::size_t i = 0; i < plan.elevation->size(); ++i) {
            auto v = plan.elevation->get(i);
            std::optional<double> value = v;
            auto r = co_await part->push_elevation(value);
            if (!r) { auto failed = co_await fail_with(std::move(r.error())); co_return std::unexpected(std::move(failed.error())); }
        }
    }
    // The parts are held by pointer, so the address given to the reader stays valid while the list
    // grows, until `finish` clears it.
    parts_.push_back(std::move(part));
    co_return parts_.back().get();
}

template <typename Family>
typename CollectionSender<Family>::PartResult
CollectionSender<Family>::push_point_set(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p) {
    // The plan is built here but the coroutine starts only when awaited, so it takes the plan by
    // value and nothing refers to these arguments any more. The same holds for the other push
    // functions.
    return open_part(PartPlan{GeometryKind::PointSet, std::move(a), std::move(p)});
}
template <typename Family>
typename CollectionSender<Family>::PartResult
CollectionSender<Family>::push_multi_line(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p) {
    return open_part(PartPlan{GeometryKind::MultiLine, std::move(a), std::move(p)});
}
template <typename Family>
typename CollectionSender<Family>::PartResult
CollectionSender<Family>::push_tin(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p) {
    return open_part(PartPlan{GeometryKind::Tin, std::move(a), std::move(p)});
}
template <typename Family>
typename CollectionSender<Family>::PartResult
CollectionSender<Family>::push_tetrahedral(tev_geometry::AttributeList a,
                                           std::optional<tev_geometry::PropertyList> p) {
    return open_part(PartPlan{GeometryKind::Tetrahedral, std::move(a), std::move(p)});
}
template <typename Family>
typename CollectionSender<Family>::PartResult
CollectionSender<Family>::push_segy2d(tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p) {
    return open_part(PartPlan{GeometryKind::Segy2D, std::move(a), std::move(p)});
}

// Plans a grid that bounds and orientation describe completely. Its middle is kept as an offset,
// because the origin may still be replaced when the part opens.
template <typename Family>
auto CollectionSender<Family>::PartPlan::regular_grid(GeometryKind kind, const tev_geometry::GridBound& b,
                                                      const tev_geometry::GridOrientation& o,
                                                      std::optional<tev_geometry::RegionFlags> r,
                                                      std::optional<tev_geometry::ElevationValues> e,
                                                      tev_geometry::AttributeList a,
                                                      std::optional<tev_geometry::PropertyList> p) -> PartPlan {
    PartPlan s{kind, std::move(a), std::move(p)};
    // Qualified: inside the plan, the plain name is the plan's own member.
    s.grid_middle = sending_geometry::grid_middle(b, o);
    // Must stand before the two moves below: it reads the region layout and whether there is
    // elevation.
    s.extras = grid_extras(b, o, r, e.has_value());
    s.region_flags = std::move(r);
    s.elevation = std::move(e);
    return s;
}

template <typename Family>
typename CollectionSender<Family>::PartResult CollectionSender<Family>::push_voxet(
    tev_geometry::GridBound b, tev_geometry::GridOrientation o, std::optional<tev_geometry::RegionFlags> r,
    std::optional<tev_geometry::ElevationValues> e, tev_geometry::AttributeList a,
    std::optional<tev_geometry::PropertyList> p) {
    return open_part(PartPlan::regular_grid(GeometryKind::Voxet, b, o, std::move(r), std::move(e), std::move(a),
                                            std::move(p)));
}
template <typename Family>
typename CollectionSender<Family>::PartResult CollectionSender<Family>::push_elevation_grid(
    tev_geometry::GridBound b, tev_geometry::GridOrientation o, std::optional<tev_geometry::RegionFlags> r,
    std::optional<tev_geometry::ElevationValues> e, tev_geometry::AttributeList a,
    std::optional<tev_geometry::PropertyList> p) {
    return open_part(PartPlan::regular_grid(GeometryKind::ElevationGrid, b, o, std::move(r), std::move(e), std::move(a),
                                            std::move(p)));
}
template <typename Family>
typename CollectionSender<Family>::PartResult CollectionSender<Family>::push_segy3d(
    tev_geometry::GridBound b, tev_geometry::GridOrientation o, std::optional<tev_geometry::RegionFlags> r,
    std::optional<tev_geometry::ElevationValues> e, tev_geometry::AttributeList a,
    std::optional<tev_geometry::PropertyList> p) {
    return open_part(PartPlan::regular_grid(GeometryKind::Segy3D, b, o, std::move(r), std::move(e), std::move(a),
                                            std::move(p)));
}

// Plans a grid whose nodes are sent as points. Besides the bounds, its header describes the node
// flags, the split faces and the one alignment of its columns. It carries no orientation and no
// middle, so its place is tested on its points.
template <typename Family>
typename CollectionSender<Family>::PartResult CollectionSender<Family>::push_sgrid(
    tev_geometry::GridBound b, std::optional<tev_geometry::RegionFlags> r, bool node_flags,
    std::vector<tev_geometry::SplitFaceDescription> faces, tev_geometry::GridPropertyAlignment align,
    tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p) {
    PartPlan s{GeometryKind::SGrid, std::move(a), std::move(p)};
    auto extras = grid_extras(b, std::nullopt, r, false);
    // Has to match the four bytes a node that the flag pushes of the part insist on.
    if (node_flags) extras.set_node_flags_esize(4);
    for (const auto& f : faces) {
        auto* h = extras.add_split_faces_metadata();
        // Sent in the order of `faces`, so the face number in a cell face buffer is a position in
        // this list.
        h->set_face_name(f.name);
        h->set_len(f.len);
        h->set_sided(f.sided);
    }
    extras.set_sgrid_prop_alignment(align == tev_geometry::GridPropertyAlignment::Cell ? PropertyAlignment_CellAligned
                                                                                      : PropertyAlignment_PointAligned);
    s.extras = std::move(extras);
    s.region_flags = std::move(r);
    s.node_flags = node_flags;
    s.faces = std::move(faces);
    s.alignment = align;
    return open_part(std::move(s));
}

// Flushes the parts in the order they were opened, closes the collection with its own footer, ends
// the queue and waits for the reply. Part pointers handed out earlier are invalid after a
// successful footer, and a second call returns an error.
template <typename Family>
asio::awaitable<Result<typename Family::Reply>> CollectionSender<Family>::finish() {
    using Message = typename Family::Message;
    if (finished_) co_return tev_helper::fail("the upload is finished");
    std::string left_out;
    // Built up front, since both the refusal and the warning below list these parts, as in "A
    // (kind), B (kind)".
    for (const auto& [name, kind] : transfer_->left_out_parts) {
        if (!left_out.empty()) left_out += ", ";
        left_out += fmt::format("{} ({})", name, tev_geometry::kind_name(kind));
    }
    if (!stream_) {
        if (!transfer_->left_out_parts.empty()) {
            // Nothing was sent and no commit made.
            finished_ = true;
            left_out_.clear();
            co_return tev_helper::failf("No part of {} is of a kind feature class {} takes ({}): its parts are {}",
                                        transfer_->source_name, transfer_->feature_class_name, transfer_->class_kind,
                                        left_out);
        }
        // A reader that pushed no part: the storage answers the empty
        // collection as before.
        if (auto opened = co_await open_stream(); !opened) co_return std::unexpected(std::move(opened.error()));
    }
    for (auto& part : parts_) {
        auto r = co_await part->flush();
        // The queue is failed in place of a clean end, so that a feature with half its parts is
        // not completed.
        if (!r) co_return co_await fail_with(std::move(r.error()));
    }
    Message footer;
    // The collection's footer has to follow those of its parts, as its header preceded theirs.
    Put<Message>::footer(footer, id_);
    if (auto sent = co_await stream_->send(footer, kFlushGone); !sent) {
        co_return co_await fail_with(std::move(sent.error()));
    }
    // From here on the destructor must leave the queue alone, since the upload is about to end
    // normally.
    finished_ = true;
    parts_.clear();
    left_out_.clear();
    // Tells the call that no more messages come. Without it the wait below could go on for ever,
    // with the call waiting for the next message.
    co_await stream_->queue->finish();
    // Success is decided by the reply: messages accepted by the queue may still be refused by the
    // call.
    auto reply = co_await stream_->wait_call();
    if (reply && !transfer_->left_out_parts.empty()) {
        // Once the rest is stored: a WARN for an upload that was refused
        // would name parts of nothing.
        TEV_WARN(kTarget,
                 fmt::format("Left out {} part(s) of {}: feature class {} takes parts of kind {} only",
                             transfer_->left_out_parts.size(), transfer_->source_name, transfer_->feature_class_name,
                             transfer_->class_kind),
                 tev_helper::log::field("file", transfer_->source_name), tev_helper::log::field("parts", left_out),
                 tev_helper::log::field("class_kind", transfer_->class_kind));
    }
    co_return reply;
}

// Makes the stream and puts the collection's header first in it. With `held` the call is not
// started, and the header waits until a message other than a header is sent.
template <typename Family>
asio::awaitable<Result<void>> CollectionSender<Family>::open_stream(bool held) {
    stream_ = std::make_shared<detail::Stream<Family>>();
    // Set before the header is sent: this is what makes `send` hold it, so the send below cannot
    // fail for want of a queue.
    stream_->held_for = transfer_;
    typename Family::Message m;
    // Every collection goes out as kind Profile, a profile's or not: the
    // storage tells them apart by the feature class, and never takes kind
    // SubdividedGeometry in an upload.
    *m.mutable_header() = make_header(*transfer_, &meta_, FeatureType_Profile, {}, nullptr, id_, nullptr);
    (void)co_await stream_->send(m, kHeaderGone);
    // Returning here leaves `before_open` uncalled, so a part refused on its first points leaves
    // nothing behind.
    if (held) co_return Result<void>{};
    if (auto opened = co_await stream_->open(); !opened) {
        auto failed = co_await fail_with(std::move(opened.error()));
        co_return std::unexpected(std::move(failed.error()));
    }
    co_return Result<void>{};
}

// Makes the sender of a transfer's single upload. `transfer.opened` must point to a flag, which is
// set before the first step that can fail, so a failed attempt uses the transfer up as well.
template <typename Family>
asio::awaitable<Result<std::unique_ptr<CollectionSender<Family>>>>
open_collection(FeatureTransfer<Family>& transfer, GeometryMeta meta, tev_geometry::PropertyList properties) {
    if (*transfer.opened) co_return tev_helper::fail("A transfer opens one upload stream");
    *transfer.opened = true;
    auto id = new_request_id();
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto sender = std::make_unique<CollectionSender<Family>>(transfer, std::move(meta), *id, nullptr,
                                                             std::move(properties));
    // With a limit on kinds or a place to check, a first part may still be refused, so opening
    // waits for `open_part`, or for `finish` if no part was pushed.
    if (!transfer.part_kinds && !transfer.check_place) {
        if (auto opened = co_await sender->open_stream(); !opened) co_return std::unexpected(std::move(opened.error()));
    }
    co_return sender;
}

// The member functions are defined in this source, so callers link against the instantiations from
// here on; another family would need the whole set.
template class PropertySender<CreateFamily>;
template class PropertySender<UpdateFamily>;
// `push_values` is a member template, which the class instantiations above do not cover, so its
// three value types are listed for both families.
#define TEV_PUSH_VALUES(Family, V)                                                                                 \
    template asio::awaitable<Result<void>> PropertySender<Family>::push_values<V>(std::span<const V>,             \
                                                                                   tev_geometry::MissingRun);
TEV_PUSH_VALUES(CreateFamily, std::int64_t)
TEV_PUSH_VALUES(CreateFamily, double)
TEV_PUSH_VALUES(CreateFamily, float)
TEV_PUSH_VALUES(UpdateFamily, std::int64_t)
TEV_PUSH_VALUES(UpdateFamily, double)
TEV_PUSH_VALUES(UpdateFamily, float)
#undef TEV_PUSH_VALUES
template class PartSender<CreateFamily>;
template class PartSender<UpdateFamily>;
template class CollectionSender<CreateFamily>;
template class CollectionSender<UpdateFamily>;
template asio::awaitable<Result<std::unique_ptr<CollectionSender<CreateFamily>>>>
open_collection(FeatureTransfer<CreateFamily>&, GeometryMeta, tev_geometry::PropertyList);
template asio::awaitable<Result<std::unique_ptr<CollectionSender<UpdateFamily>>>>
open_collection(FeatureTransfer<UpdateFamily>&, GeometryMeta, tev_geometry::PropertyList);
// Makes `make_header` available for linking outside this source, like the two functions above.
template CreateFamily::Header make_header(const FeatureTransfer<CreateFamily>&, const GeometryMeta*, ::FeatureType,
                                          const std::vector<::PropertyHeader>&, const ::GridExtras*, const PartId&,
                                          const PartId*);
template UpdateFamily::Header make_header(const FeatureTransfer<UpdateFamily>&, const GeometryMeta*, ::FeatureType,
                                          const std::vector<::PropertyHeader>&, const ::GridExtras*, const PartId&,
                                          const PartId*);

} // namespace tev_network::sending_geometry
