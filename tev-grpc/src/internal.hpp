#pragma once

// Private machinery of the channel: the HTTP/2 connection, its streams and
// the request queue of client streams. Everything here lives on the
// channel's strand unless said otherwise.

#include <chrono>
#include <cstdint>
#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <nghttp2/nghttp2.h>

#include "tev_grpc/channel.hpp"
#include "tev_grpc/client.hpp"
#include "tev_grpc/status.hpp"

namespace tev_grpc::detail {

using Strand = asio::strand<asio::any_io_executor>;

// Received bytes not yet handed to the reader stay below this before we
// stop returning flow-control credit, once they hold a whole message for
// the reader to take: a message larger than the bound (a call that allows
// one) still completes.
inline constexpr std::size_t kReceiveBuffer = 8u << 20;
// A client stream's producer waits while this much is queued for sending.
inline constexpr std::size_t kSendBuffer = 4u << 20;

// Wakes the one task waiting on it, on the strand. notify() queues the
// waiter behind the handler that is running, so the waiter runs next on the
// same thread: a timer cancelled as a signal would instead go through the
// run time's shared queue and wake another thread to take it. A notify()
// with nobody waiting is lost; waiters check their condition in a loop.
// Everything but the cancellation of a wait happens on the strand.
class Signal {
public:
    explicit Signal(Strand strand) : state_(std::make_shared<State>(std::move(strand))) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    ~Signal() { state_->fire(asio::error::operation_aborted); }

    // Completes with no error when notified, with operation_aborted when
    // the wait is cancelled (or the signal goes away).
    template <typename Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [](auto handler, std::shared_ptr<State> state) { state->wait(std::move(handler)); }, token, state_);
    }

    void notify() { state_->fire({}); }

private:
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void complete(std::error_code ec) = 0;
    };
    template <typename Handler>
    struct WaiterOf final : Waiter {
        WaiterOf(Handler h, asio::any_io_executor w) : handler(std::move(h)), work(std::move(w)) {}
        void complete(std::error_code ec) override {
            auto ex = asio::get_associated_executor(handler, work);
            asio::post(ex, [h = std::move(handler), ec, keep = std::move(work)]() mutable { std::move(h)(ec); });
        }
        Handler handler;
        asio::any_io_executor work; // the run time does not stop while we wait
    };

    struct State : std::enable_shared_from_this<State> {
        explicit State(Strand s) : strand(std::move(s)) {}

        template <typename Handler>
        void wait(Handler handler) {
            fire(asio::error::operation_aborted); // one waiter at a time
            const auto id = ++seq;
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                // Cancellation may come from any thread: it is carried out on
                // the strand, and only if this very wait is still pending.
                slot.clear();
                slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
                    if (auto self = weak.lock()) {
                        asio::dispatch(self->strand, [self, id] {
                            if (self->seq == id) {
                                self->fire(asio::error::operation_aborted);
                            }
                        });
                    }
                });
            }
            waiter = std::make_unique<WaiterOf<Handler>>(
                std::move(handler),
                asio::prefer(asio::any_io_executor(strand), asio::execution::outstanding_work.tracked));
        }

        void fire(std::error_code ec) {
            if (waiter) {
                ++seq;
                auto w = std::move(waiter);
                w->complete(ec);
            }
        }

        Strand strand;
        std::unique_ptr<Waiter> waiter;
        std::uint64_t seq = 0;
    };

    std::shared_ptr<State> state_;
};

// The queue in front of a connection: a bounded count of requests that have
// been accepted but whose headers have not gone out yet, with the callers
// waiting for room in arrival order. A freed place passes straight to the
// first waiter, so no later caller overtakes it.
class RequestSlots {
public:
    RequestSlots(Strand strand, std::size_t capacity) : strand_(std::move(strand)), capacity_(capacity) {}

    // Takes a place, waiting for room; false when the wait was cancelled.
    asio::awaitable<bool> acquire();
    void release();

    [[nodiscard]] std::size_t queued() const { return queued_seen_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::size_t waiting() const { return waiting_seen_.load(std::memory_order_relaxed); }

private:
    struct Waiter {
        explicit Waiter(const Strand& strand) : signal(strand) {}
        asio::steady_timer signal;
        bool granted = false;
    };
    void publish() {
        queued_seen_.store(queued_, std::memory_order_relaxed);
        waiting_seen_.store(waiters_.size(), std::memory_order_relaxed);
    }

    Strand strand_;
    std::size_t capacity_;
    std::size_t queued_ = 0;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    // Copies for observers on other threads.
    std::atomic<std::size_t> queued_seen_{0};
    std::atomic<std::size_t> waiting_seen_{0};
};

struct Stream {
    explicit Stream(const Strand& strand) : recv_signal(strand), send_signal(strand) {}

    std::int32_t id = -1;
    // Request body waiting for nghttp2.
    std::deque<std::string> out;
    std::size_t out_offset = 0; // into out.front()
    // Where sent message buffers go back to (client streams only).
    std::shared_ptr<SpentBuffers> spent;
    std::size_t out_bytes = 0;
    bool out_end = false;
    bool deferred = false;
    bool headers_sent = false;
    // Holds a place in the request queue until its headers go out.
    bool queued = false;

    // Reply. `mu` guards buf, off and unacked: a reader may take complete
    // messages from its own thread without a trip through the strand.
    std::mutex mu;
    Metadata headers;
    Metadata trailers;
    bool headers_done = false;
    bool in_trailers_block = false;
    bool trailers_only = false;
    std::string buf;
    std::size_t off = 0;
    std::size_t unacked = 0;
    bool remote_end = false;
    bool closed = false;
    std::uint32_t close_code = 0;
    std::optional<TransportFailure> failure;
    bool reset_by_us = false;
    std::string local_reason;
    // Woken once the current batch of received frames is processed.
    bool wake_pending = false;

    Signal recv_signal;
    Signal send_signal;

    void wake_recv() { recv_signal.notify(); }
    void wake_send() { send_signal.notify(); }
};

// The length of the message at the front of a stream's received bytes (its
// 5-byte prefix must be there). Call with `mu` held.
inline std::size_t front_message_length(const Stream& st) {
    const auto* p = reinterpret_cast<const unsigned char*>(st.buf.data() + st.off);
    return (std::size_t(p[1]) << 24) | (std::size_t(p[2]) << 16) | (std::size_t(p[3]) << 8) | p[4];
}

// Whether the received bytes hold a whole message for the reader to take.
inline bool holds_whole_message(const Stream& st) {
    const std::size_t avail = st.buf.size() - st.off;
    return avail >= 5 && avail - 5 >= front_message_length(st);
}

class StreamCall;

// The stall watch of a connection's server streams: a reader that waits
// for a message while no reply byte arrives for its call's limit has a
// stalled server, and its stream is reset. A stream joins at its reader's
// first wait and is let go at its first check after it ended; each is
// checked every eighth of its limit (at most as often as every 5 ms, at
// least as often as the connection checks for silence), so a stall is given
// up within an eighth of the limit after it. The checks ride on the
// connection's silence timer, which waits anyway: with the usual limits a
// stream costs no timer of its own, where a timer set at its start and
// cancelled at its end cost system calls and a hand-over between threads
// for every short stream. On the strand.
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;

    // The first check of the new stream: at most `longest_tick` away.
    Clock::time_point watch(const std::shared_ptr<StreamCall>& call, std::chrono::milliseconds longest_tick);
    // When the next check is due (never when nothing is watched).
    [[nodiscard]] Clock::time_point next_check() const;
    // Checks the streams that are due.
    void check(Clock::time_point now);
    void clear() { watched_.clear(); }

private:
    struct Watched {
        std::weak_ptr<StreamCall> call;
        std::chrono::milliseconds limit;
        std::chrono::milliseconds tick;
        Clock::time_point next;
        std::size_t seen = 0;
        Clock::time_point last_change;
    };
    std::vector<Watched> watched_;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Strand strand, std::unique_ptr<ByteStream> io, const ChannelOptions& options,
               std::shared_ptr<RequestSlots> slots, std::shared_ptr<WaitInterrupt> interrupt);
    ~Connection();

    // Starts the session and the I/O loops and waits for the server's
    // SETTINGS.
    asio::awaitable<tev_helper::Result<void>> start();

    [[nodiscard]] bool usable() const { return !dead_ && !goaway_; }
    // Watches a server stream whose reader waits for a message (on the strand).
    void watch_stall(const std::shared_ptr<StreamCall>& call);
    [[nodiscard]] bool dead() const { return dead_; }

    // The new stream takes over the caller's place in the request queue
    // (also when it fails to start) and gives it back once its headers
    // went out.
    std::expected<std::shared_ptr<Stream>, Status>
    open_stream(const std::string& path, const std::string& authority, const CallConfig& config,
                const Metadata& metadata, std::string body, bool end);

    // Sends what the session has queued now, on the calling task when the
    // write loop waits (after open_stream).
    asio::awaitable<void> send_now();

    // More request body (or its end) is ready.
    void resume(Stream& st);
    // Resets the stream unless it is already closed.
    void reset(Stream& st, std::uint32_t code, std::string reason);
    // Returns flow-control credit for bytes the reader took.
    void ack(Stream& st);
    void shutdown(const std::string& reason) noexcept;
    // Ends the connection whose own work threw, with a reason that names
    // the failure ("out of memory" for an allocation).
    void fail(const std::exception_ptr& failure) noexcept;
    // Ends a blocking wait for a reply (any thread): work is about to be
    // handed to the strand.
    void nudge() const { interrupt_->interrupt(); }

    // nghttp2 callbacks. What one of them throws is kept here (the first
    // failure) and ends the connection once nghttp2 has returned.
    void note_callback_failure(const std::exception_ptr& failure) noexcept;
    int on_begin_headers(const nghttp2_frame* frame);
    int on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value);
    int on_frame_recv(const nghttp2_frame* frame);
    int on_data(std::int32_t stream_id, const std::uint8_t* data, std::size_t len);
    int on_stream_close(std::int32_t stream_id, std::uint32_t error_code);
    int on_frame_send(const nghttp2_frame* frame);
    int on_frame_not_send(const nghttp2_frame* frame, int error);
    ssize_t read_body(Stream& st, std::size_t length, std::uint32_t* flags);
    int send_body(Stream& st, const nghttp2_frame& frame, const std::uint8_t* framehd, std::size_t length);

private:
    asio::awaitable<void> read_loop();
    asio::awaitable<void> write_loop();
    asio::awaitable<void> watch_silence();
    // One batch of frames into out_; false when the session failed.
    bool produce_batch();
    void leave_queue(Stream& st);
    // Wakes the write loop when it waits and nghttp2 has frames to send; a
    // needless wake costs a hand-over between threads.
    void kick() {
        if (write_idle_ && !dead_ && nghttp2_session_want_write(session_) != 0) {
            write_idle_ = false;
            write_signal_.notify();
        }
    }
    // Inside nghttp2's callbacks: the reader of `st` is woken after the
    // received bytes have all been processed, once per stream.
    void wake_later(const std::shared_ptr<Stream>& st) {
        if (!st->wake_pending) {
            st->wake_pending = true;
            woken_.push_back(st);
        }
    }
    void wake_later(std::int32_t id) {
        if (auto it = streams_.find(id); it != streams_.end()) {
            wake_later(it->second);
        }
    }
    // True when a reader was woken.
    bool wake_all_pending();
    // Queues the answers to the server's PINGs (they go out with the next
    // frames), at once when there is nothing else to send.
    void answer_pings();
    void answer_pings_if_idle();
    bool ping_answers_overdue() const;
    // True when nothing but the server's reply can move this connection on:
    // a few calls wait, each request has gone out whole, no frame waits to
    // be sent and nobody waits for a place in the queue.
    bool only_reply_pending() const;
    Stream* stream_of(std::int32_t id);

    Strand strand_;
    std::unique_ptr<ByteStream> io_;
    ChannelOptions options_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
    std::shared_ptr<RequestSlots> slots_;
    std::shared_ptr<WaitInterrupt> interrupt_;
    Signal write_signal_;
    bool write_idle_ = false;
    std::vector<std::shared_ptr<Stream>> woken_;
    asio::steady_timer settings_signal_;
    // Last time anything arrived, or a call started on a quiet connection.
    std::chrono::steady_clock::time_point last_heard_;
    // When the server last sent headers or data, and when we last probed:
    // a probe that found the server alive is repeated only after
    // `ping_repeat_without_data` unless the server has sent some since.
    std::chrono::steady_clock::time_point last_payload_;
    std::optional<std::chrono::steady_clock::time_point> last_probe_;
    asio::steady_timer silence_timer_;
    StallWatch stall_watch_;
    bool settings_received_ = false;
    bool dead_ = false;
    std::string dead_reason_;
    std::string callback_failure_;
    // The bytes of the next write; the batch ends at about kWriteBatch.
    static constexpr std::size_t kWriteBatch = 256 * 1024;
    std::string out_;
    // The server's PINGs not answered yet, and the count of request body
    // bytes sent (and the time) after which they are answered at the latest.
    std::vector<std::array<std::uint8_t, 8>> ping_answers_;
    std::uint64_t data_sent_ = 0;
    std::uint64_t ping_answer_due_ = 0;
    std::chrono::steady_clock::time_point ping_answer_deadline_;
    static constexpr std::chrono::milliseconds kMaxPingAnswerDelay{50};
    bool goaway_ = false;
    std::int32_t goaway_last_ = 0;
};

// One call's stream with the reading logic shared by the three kinds.
class StreamCall {
public:
    StreamCall(Strand strand, std::shared_ptr<Connection> conn, std::shared_ptr<Stream> st, CallConfig config)
        : strand_(std::move(strand)), conn_(std::move(conn)), st_(std::move(st)), config_(config) {}
    ~StreamCall();

    // Waits for the reply headers and checks them.
    asio::awaitable<std::optional<Status>> await_headers();
    // Next message, nullopt at the end of the body, or the failure.
    asio::awaitable<CallResult<std::optional<std::string>>> read_message();
    // After the body ended: the status of the trailers (OK or not).
    Status end_status();
    // A complete plain message already received, taken on the caller's
    // thread; nullopt when there is none (or it needs the strand: the end,
    // a compressed or oversized message).
    std::optional<std::string> take_buffered();
    // Marks the call complete and frees the stream.
    void complete();
    // Ends the call abnormally (reset with CANCEL).
    void abandon(std::string reason);

    asio::awaitable<CallResult<std::optional<std::string>>> next();

    const Strand& strand() const { return strand_; }
    const std::shared_ptr<Connection>& connection() const { return conn_; }
    const std::shared_ptr<Stream>& stream() const { return st_; }
    const Metadata& headers() const { return st_->headers; }
    const Metadata& trailers() const { return st_->trailers_only ? empty_ : st_->trailers; }
    bool done() const { return done_; }
    Metadata merged_metadata() const;

    std::shared_ptr<asio::cancellation_signal> pump_cancel = std::make_shared<asio::cancellation_signal>();
    // Server streams: the method's name for the inactivity text (empty for
    // the other kinds, which are watched elsewhere or not at all).
    std::string method;
    // For the stall watch of a server stream (on the strand): whether the
    // reader waits for a message and since when, and whether it is watched.
    bool reader_waiting = false;
    std::chrono::steady_clock::time_point wait_since;
    bool watched = false;
    [[nodiscard]] std::chrono::milliseconds inactivity_limit() const { return config_.stream_inactivity_limit; }

private:
    asio::awaitable<bool> wait_recv();
    Status with_metadata(Status s) const;

    Strand strand_;
    std::shared_ptr<Connection> conn_;
    std::shared_ptr<Stream> st_;
    CallConfig config_;
    bool zstd_reply_ = false;
    bool done_ = false;
    std::optional<Status> final_;
    bool finished_ok_ = false;
    Metadata empty_;
};

class RequestQueue {
public:
    struct Item {
        Item(bool e, std::string b) : end(e), bytes(std::move(b)) {}
        bool end = false;
        std::string bytes;
    };
    // Items travel as pointers: asio 1.22's channel with GCC 12 corrupts a
    // std::string carried by value (its short-string buffer is relocated).
    using Chan = asio::experimental::concurrent_channel<void(std::error_code, std::shared_ptr<Item>)>;

    RequestQueue(asio::any_io_executor ex, std::size_t capacity) : chan(std::move(ex), capacity) {}

    void fail(std::string reason) {
        {
            std::lock_guard lock(mu);
            if (!failure) {
                failure = std::move(reason);
            }
        }
        chan.close();
    }
    std::string failure_text() {
        std::lock_guard lock(mu);
        return failure.value_or("request stream abandoned");
    }

    Chan chan;
    std::shared_ptr<SpentBuffers> spent;
    // Set when the call takes no more messages; send() then answers false.
    std::atomic<bool> ended{false};
    // Set by the producer's finish(): the end marker is queued.
    std::atomic<bool> finished{false};
    // Messages handed to send() and messages the call took out: their
    // difference tells the inactivity watch whether the producer waits.
    std::atomic<std::uint64_t> queued{0};
    std::atomic<std::uint64_t> taken{0};
    std::mutex mu;
    std::optional<std::string> failure;
};

class ChannelImpl : public std::enable_shared_from_this<ChannelImpl> {
public:
    ChannelImpl(asio::any_io_executor ex, ChannelOptions options);

    // The connection to send on, connecting when there is none.
    asio::awaitable<std::expected<std::shared_ptr<Connection>, Status>> ready();
    asio::awaitable<tev_helper::Result<std::shared_ptr<Connection>>> establish();
    void close();

    asio::awaitable<CallResult<Reply<std::string>>>
    unary(CallConfig config, std::string path, std::string framed, Metadata md);
    asio::awaitable<CallResult<std::shared_ptr<StreamCall>>>
    server_streaming(CallConfig config, std::string path, std::string framed, Metadata md);
    asio::awaitable<CallResult<Reply<std::string>>>
    client_streaming(CallConfig config, std::string path, std::shared_ptr<RequestQueue> queue, Metadata md);

    Strand strand;
    ChannelOptions options;
    std::string authority;
    std::uint64_t connections_made = 0;
    std::shared_ptr<RequestSlots> slots;
    // Ends the connection's brief blocking wait for a reply, so that work
    // handed to the strand from another thread runs at once.
    std::shared_ptr<WaitInterrupt> interrupt = std::make_shared<WaitInterrupt>();

    asio::awaitable<tev_helper::Result<std::shared_ptr<Connection>>> setup();

    // The one reply of a unary or client-streaming call: headers, one
    // message, trailers. (Also driven without a socket by the reply fuzz
    // target.)
    asio::awaitable<CallResult<Reply<std::string>>> finish_single(std::shared_ptr<StreamCall> call);

private:
    asio::awaitable<CallResult<std::shared_ptr<StreamCall>>>
    start_call(const CallConfig& config, const std::string& path, const Metadata& md, std::string framed, bool end);

    std::shared_ptr<Connection> conn_;
    bool connecting_ = false;
    std::uint64_t attempt_ = 0;
    std::optional<Status> last_failure_;
    asio::steady_timer connect_signal_;
};

} // namespace tev_grpc::detail
