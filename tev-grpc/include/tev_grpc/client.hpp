#pragma once

// gRPC calls over a Channel: unary, server streaming and client streaming,
// on raw message bytes, with a protobuf MessageLite layer on top.
//
// Every call returns either its reply or a Status. Reply headers, trailers
// and trailers-only statuses are kept apart. Reply messages are limited to
// 4,194,304 bytes: a longer announced length fails with OutOfRange, a
// compressed message growing past it with ResourceExhausted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tev_grpc/channel.hpp"
#include "tev_grpc/status.hpp"

namespace tev_grpc {

enum class Compression { None, Zstd };

struct CallConfig {
    // Compression of the messages we send.
    Compression send_compression = Compression::None;
    // Whether zstd-compressed replies are accepted (and announced in
    // grpc-accept-encoding).
    bool accept_zstd = false;
    std::size_t max_decoding_message_size = 4u << 20;
    // A client stream whose server takes no message, lets no byte leave and
    // sends no reply for this long, while the producer has something waiting
    // or has finished, is reset ("No progress on {method} for {n} s").
    // A slow producer is never counted against the server. Zero: no limit.
    std::chrono::milliseconds stream_inactivity_limit{300'000};
};

template <typename T>
struct Reply {
    Metadata headers;
    Metadata trailers;
    T message;
};

template <typename T>
using CallResult = std::expected<T, Status>;

namespace detail {
class StreamCall;
class RequestQueue;
} // namespace detail

// The messages of a server stream, in arrival order. `next` yields the next
// message, std::nullopt when the stream ended with status OK, or the status
// that ended it. Dropping the stream before its end cancels the call
// (RST_STREAM CANCEL).
class RawServerStream {
public:
    RawServerStream(RawServerStream&&) noexcept;
    RawServerStream& operator=(RawServerStream&&) noexcept;
    ~RawServerStream();

    asio::awaitable<CallResult<std::optional<std::string>>> next();
    [[nodiscard]] const Metadata& headers() const;
    // Filled once the stream ended.
    [[nodiscard]] const Metadata& trailers() const;

private:
    friend class Client;
    explicit RawServerStream(std::shared_ptr<detail::StreamCall> call);
    std::shared_ptr<detail::StreamCall> call_;
};

// Spent request buffers of one client stream. The connection hands a
// message's buffer back once its bytes are out, and the producer encodes
// the next message into it: a large buffer freed on the connection's thread
// would make the allocator give the pages back and fault them in again on
// the producer's next allocation. Safe from any thread.
class SpentBuffers {
public:
    void give_back(std::string&& bytes) {
        if (bytes.capacity() < kMinKept || bytes.capacity() > kMaxKept) return;
        std::lock_guard lock(mu_);
        if (spare_.size() < kMaxSpare) spare_.push_back(std::move(bytes));
    }
    [[nodiscard]] std::string take() {
        std::lock_guard lock(mu_);
        if (spare_.empty()) return {};
        std::string s = std::move(spare_.back());
        spare_.pop_back();
        s.clear();
        return s;
    }

private:
    // Small buffers cost the allocator little; very large ones are rare and
    // should not stay mapped for the whole call.
    static constexpr std::size_t kMinKept = 16u << 10;
    static constexpr std::size_t kMaxKept = 16u << 20;
    // A producer waits once kSendBuffer is queued, so a few buffers cover
    // the messages in flight.
    static constexpr std::size_t kMaxSpare = 8;
    std::mutex mu_;
    std::vector<std::string> spare_;
};

// The request side of a client-streaming call: a bounded queue that a
// producer fills while the call sends. A producer ends the stream with
// `finish`; a producer that fails (`fail`) or is dropped without finishing
// makes the call reset its HTTP/2 stream with CANCEL, so the server never
// takes a broken upload for a complete one.
class RequestStream {
public:
    // At most `capacity` messages wait in the queue; a further send waits.
    // Sent buffers go back to `spent` (a pool of its own when none is given),
    // which a caller may share between the attempts of one upload.
    static std::shared_ptr<RequestStream> make(asio::any_io_executor executor, std::size_t capacity,
                                               std::shared_ptr<SpentBuffers> spent = nullptr);
    ~RequestStream();

    // Queues one encoded message. False when the call no longer takes
    // messages (it ended, possibly with an early reply).
    asio::awaitable<bool> send(std::string message);
    // Ends the request stream cleanly (END_STREAM after the last message).
    asio::awaitable<bool> finish();
    // Abandons the request stream; the call is cancelled.
    void fail(std::string reason);
    // An empty buffer to encode the next message into: one whose bytes were
    // sent already when there is one (its memory stays mapped), else a new
    // one. Any thread.
    [[nodiscard]] std::string spare_buffer();

    [[nodiscard]] const std::shared_ptr<detail::RequestQueue>& queue() const { return queue_; }

private:
    RequestStream() = default;
    std::shared_ptr<detail::RequestQueue> queue_;
};

// Producer handle that abandons the stream when dropped unfinished.
class RequestWriter {
public:
    explicit RequestWriter(std::shared_ptr<RequestStream> stream) : stream_(std::move(stream)) {}
    RequestWriter(RequestWriter&&) noexcept = default;
    RequestWriter& operator=(RequestWriter&&) noexcept = default;
    ~RequestWriter() {
        if (stream_ && !finished_) {
            stream_->fail("request stream dropped");
        }
    }

    asio::awaitable<bool> write(std::string message) { co_return co_await stream_->send(std::move(message)); }
    // See RequestStream::spare_buffer.
    [[nodiscard]] std::string spare_buffer() { return stream_->spare_buffer(); }
    template <typename Message>
    asio::awaitable<bool> write_message(const Message& m) {
        co_return co_await stream_->send(m.SerializeAsString());
    }
    asio::awaitable<bool> finish() {
        finished_ = true;
        co_return co_await stream_->finish();
    }
    void fail(std::string reason) {
        finished_ = true;
        stream_->fail(std::move(reason));
    }

private:
    std::shared_ptr<RequestStream> stream_;
    bool finished_ = false;
};

template <typename Message>
class ServerStream {
public:
    explicit ServerStream(RawServerStream raw) : raw_(std::move(raw)) {}

    asio::awaitable<CallResult<std::optional<Message>>> next() {
        auto item = co_await raw_.next();
        if (!item) {
            co_return std::unexpected(std::move(item.error()));
        }
        if (!*item) {
            co_return std::optional<Message>{};
        }
        Message m;
        if (!m.ParseFromString(**item)) {
            co_return std::unexpected(decode_failure(m.GetTypeName()));
        }
        co_return std::optional<Message>(std::move(m));
    }
    [[nodiscard]] const Metadata& headers() const { return raw_.headers(); }
    [[nodiscard]] const Metadata& trailers() const { return raw_.trailers(); }

    static Status decode_failure(const std::string& type) {
        return Status(Code::Internal, "failed to decode message of type " + type);
    }

private:
    RawServerStream raw_;
};

// One client over a channel: the channel plus the call settings (several
// clients may share a channel). Cheap to copy; copies may call at once.
class Client {
public:
    explicit Client(std::shared_ptr<Channel> channel, CallConfig config = {})
        : channel_(std::move(channel)), config_(config) {}

    // zstd in both directions, or none.
    Client& with_compression(bool use_zstd) {
        config_.send_compression = use_zstd ? Compression::Zstd : Compression::None;
        config_.accept_zstd = use_zstd;
        return *this;
    }
    [[nodiscard]] const CallConfig& config() const { return config_; }
    CallConfig& config() { return config_; }
    [[nodiscard]] const std::shared_ptr<Channel>& channel() const { return channel_; }

    asio::awaitable<CallResult<Reply<std::string>>>
    unary_raw(std::string path, std::string request, Metadata metadata = {}) const;

    asio::awaitable<CallResult<RawServerStream>>
    server_streaming_raw(std::string path, std::string request, Metadata metadata = {}) const;

    // Sends the messages of `requests` as the producer queues them. The
    // reply may end the call before the request stream is exhausted.
    asio::awaitable<CallResult<Reply<std::string>>>
    client_streaming_raw(std::string path, std::shared_ptr<RequestStream> requests, Metadata metadata = {}) const;

    template <typename Req, typename Rep>
    asio::awaitable<CallResult<Reply<Rep>>> unary(std::string path, const Req& request, Metadata metadata = {}) const {
        auto raw = co_await unary_raw(std::move(path), request.SerializeAsString(), std::move(metadata));
        co_return decode_reply<Rep>(std::move(raw));
    }

    template <typename Req, typename Rep>
    asio::awaitable<CallResult<ServerStream<Rep>>>
    server_streaming(std::string path, const Req& request, Metadata metadata = {}) const {
        auto raw = co_await server_streaming_raw(std::move(path), request.SerializeAsString(), std::move(metadata));
        if (!raw) {
            co_return std::unexpected(std::move(raw.error()));
        }
        co_return ServerStream<Rep>(std::move(*raw));
    }

    template <typename Req, typename Rep>
    asio::awaitable<CallResult<Reply<Rep>>>
    client_streaming(std::string path, std::shared_ptr<RequestStream> requests, Metadata metadata = {}) const {
        auto raw = co_await client_streaming_raw(std::move(path), std::move(requests), std::move(metadata));
        co_return decode_reply<Rep>(std::move(raw));
    }

private:
    template <typename Rep>
    static CallResult<Reply<Rep>> decode_reply(CallResult<Reply<std::string>> raw) {
        if (!raw) {
            return std::unexpected(std::move(raw.error()));
        }
        Reply<Rep> out{std::move(raw->headers), std::move(raw->trailers), Rep{}};
        if (!out.message.ParseFromString(raw->message)) {
            Status s = ServerStream<Rep>::decode_failure(out.message.GetTypeName());
            s.metadata = out.headers;
            s.metadata.insert(s.metadata.end(), out.trailers.begin(), out.trailers.end());
            return std::unexpected(std::move(s));
        }
        return out;
    }

    std::shared_ptr<Channel> channel_;
    CallConfig config_;
};

} // namespace tev_grpc
