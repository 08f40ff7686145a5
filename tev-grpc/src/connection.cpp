#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "internal.hpp"
#include "tev_helper/guard.hpp"

namespace tev_grpc::detail {
namespace {

Connection* self_of(void* user_data) { return static_cast<Connection*>(user_data); }

constexpr ssize_t kMaxDataFrame = 1 << 20;

// A callback that throws (an allocation that failed) must not unwind
// through nghttp2's C frames: the failure is kept for the connection to end
// with, and nghttp2 is told the session failed.
template <class F>
auto guarded(void* ud, F&& f) noexcept -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        self_of(ud)->note_callback_failure(std::current_exception());
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

int cb_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    return guarded(ud, [&] { return self_of(ud)->on_begin_headers(frame); });
}
int cb_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
    return guarded(ud, [&] {
        return self_of(ud)->on_header(frame, {reinterpret_cast<const char*>(name), namelen},
                                      {reinterpret_cast<const char*>(value), valuelen});
    });
}
int cb_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    return guarded(ud, [&] { return self_of(ud)->on_frame_recv(frame); });
}
int cb_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
            void* ud) {
    return guarded(ud, [&] { return self_of(ud)->on_data(stream_id, data, len); });
}
int cb_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* ud) {
    return guarded(ud, [&] { return self_of(ud)->on_stream_close(stream_id, error_code); });
}
int cb_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    return guarded(ud, [&] { return self_of(ud)->on_frame_send(frame); });
}
int cb_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int error, void* ud) {
    return guarded(ud, [&] { return self_of(ud)->on_frame_not_send(frame, error); });
}
ssize_t cb_read_length(nghttp2_session*, std::uint8_t, std::int32_t, std::int32_t session_window,
                       std::int32_t stream_window, std::uint32_t max_frame, void*) {
    // Data frames of up to 1 MiB where the server allows them: a gRPC
    // server handles each DATA frame of an upload on its own, and 64 KiB
    // frames made a 256 MiB upload take about twice as long as the same
    // bytes in 1 MiB frames. The frame is written straight from the queued
    // messages into the output batch (send_body), so its size costs us no
    // frame buffer.
    return std::max<ssize_t>(
        1, std::min<ssize_t>({session_window, stream_window, static_cast<ssize_t>(max_frame), kMaxDataFrame}));
}
ssize_t cb_read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                     nghttp2_data_source* source, void* ud) {
    return guarded(ud, [&] { return self_of(ud)->read_body(*static_cast<Stream*>(source->ptr), length, flags); });
}
int cb_send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                 nghttp2_data_source* source, void* ud) {
    return guarded(ud,
                   [&] { return self_of(ud)->send_body(*static_cast<Stream*>(source->ptr), *frame, framehd, length); });
}

// What a connection whose own work threw ends with. An allocation that
// failed gives a text short enough to be kept without allocating again.
std::string failure_reason(const std::exception_ptr& failure) noexcept {
    try {
        std::string text = tev_helper::exception_text(failure);
        return text == "out of memory" ? text : "HTTP/2 connection failed: " + text;
    } catch (...) {
        return "out of memory";
    }
}

} // namespace

Connection::Connection(Strand strand, std::unique_ptr<ByteStream> io, const ChannelOptions& options,
                       std::shared_ptr<RequestSlots> slots, std::shared_ptr<WaitInterrupt> interrupt)
    : strand_(std::move(strand)), io_(std::move(io)), options_(options), slots_(std::move(slots)),
      interrupt_(std::move(interrupt)), write_signal_(strand_), settings_signal_(strand_), last_heard_(std::chrono::steady_clock::now()),
      silence_timer_(strand_) {}

Connection::~Connection() {
    if (session_ != nullptr) {
        nghttp2_session_del(session_);
    }
}

Stream* Connection::stream_of(std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
}

asio::awaitable<tev_helper::Result<void>> Connection::start() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, cb_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, cb_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, cb_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, cb_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, cb_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, cb_frame_send);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, cb_frame_not_send);
    nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, cb_read_length);
    nghttp2_session_callbacks_set_send_data_callback(cbs, cb_send_data);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // We return flow-control credit ourselves as the reader takes the data,
    // so a slow reader holds the server back instead of filling memory.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // We answer the server's PINGs ourselves, behind the request data its
    // window lets out at that moment (see answer_pings).
    nghttp2_option_set_no_auto_ping_ack(opt, 1);
    int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
        co_return tev_helper::failf("cannot create HTTP/2 session: {}", nghttp2_strerror(rv));
    }
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.stream_window},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 1u << 20},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (options_.connection_window > 65535) {
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                              static_cast<std::int32_t>(options_.connection_window));
    }
    // A write that finds the send buffer full waits for room on its thread
    // for up to a millisecond: an upload then goes on without a hand-over
    // between threads for every batch.
    io_->allow_blocking_write(std::chrono::microseconds(1000), interrupt_);
    auto self = shared_from_this();
    // A loop that throws (an allocation that failed) ends the connection
    // with its calls at once; left alone, the calls would wait for the
    // silence watch to give up on a server that is still there.
    auto end_on_failure = [self](const std::exception_ptr& failure) {
        if (failure) {
            self->fail(failure);
        }
    };
    asio::co_spawn(strand_, [self]() { return self->read_loop(); }, end_on_failure);
    asio::co_spawn(strand_, [self]() { return self->write_loop(); }, end_on_failure);
    asio::co_spawn(strand_, [self]() { return self->watch_silence(); }, end_on_failure);

    while (!settings_received_ && !dead_) {
        settings_signal_.expires_at(std::chrono::steady_clock::time_point::max());
        std::error_code ec;
        co_await settings_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            shutdown("connection set-up cancelled");
            co_return tev_helper::fail("connection set-up cancelled");
        }
    }
    if (dead_) {
        co_return tev_helper::fail("HTTP/2 handshake failed: " + dead_reason_);
    }
    co_return tev_helper::Result<void>{};
}

bool Connection::only_reply_pending() const {
    // With many calls in flight replies keep coming and the threads are
    // busy anyway; the check stays a few steps per read.
    constexpr std::size_t kFewCalls = 8;
    if (streams_.empty() || streams_.size() > kFewCalls || !write_idle_ || dead_ || slots_->waiting() > 0 ||
        nghttp2_session_want_write(session_) != 0) {
        return false;
    }
    for (const auto& [id, st] : streams_) {
        if (!st->headers_sent || !st->out_end || st->out_bytes > 0) {
            return false;
        }
    }
    return true;
}

asio::awaitable<void> Connection::read_loop() {
    auto self = shared_from_this();
    // Not zeroed: a connection that reads little touches only the first
    // pages of it (zeroing it all cost a tenth of a short connection).
    constexpr std::size_t kReadBuffer = 256 * 1024;
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBuffer);
    while (!dead_) {
        // Waiting for a reply and nothing else to do: this thread may wait
        // for it itself, briefly, and then go on with the caller, instead of
        // waiting through the run time (another thread would be woken to
        // watch the sockets, a context switch for each call). Longer than a
        // round trip to a server that answers at once; a slower reply waits
        // through the run time after that.
        constexpr std::chrono::microseconds kBlockingRead{1000};
        io_->allow_blocking_read(only_reply_pending() ? kBlockingRead : std::chrono::microseconds(0), interrupt_);
        auto r = co_await io_->read_some(asio::buffer(buf.get(), kReadBuffer));
        if (dead_) {
            break;
        }
        if (r.ec) {
            shutdown(r.ec == asio::error::eof ? std::string("connection closed by the server")
                                               : "connection read failed: " + r.ec.message());
            break;
        }
        last_heard_ = std::chrono::steady_clock::now();
        auto rv = nghttp2_session_mem_recv(session_, buf.get(), r.bytes);
        if (rv < 0) {
            shutdown(callback_failure_.empty()
                         ? fmt::format("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(rv)))
                         : callback_failure_);
            break;
        }
        answer_pings_if_idle();
        if (wake_all_pending()) {
            // The woken calls run first: a unary caller's next request goes
            // out before this loop spends its system calls on finding the
            // socket empty and waiting on it again.
            co_await asio::post(strand_, asio::use_awaitable);
            if (dead_) {
                break;
            }
        }
        kick();
        if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
            shutdown("connection finished");
            break;
        }
    }
}

void Connection::answer_pings() {
    for (const auto& opaque : ping_answers_) {
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_ACK, opaque.data());
    }
    ping_answers_.clear();
}

bool Connection::ping_answers_overdue() const {
    return data_sent_ >= ping_answer_due_ || std::chrono::steady_clock::now() >= ping_answer_deadline_;
}

void Connection::answer_pings_if_idle() {
    if (!ping_answers_.empty() && nghttp2_session_want_write(session_) == 0) {
        answer_pings(); // nothing to send that the answer could follow
    }
}

bool Connection::produce_batch() {
    // Request bodies are written into out_ by send_body while
    // nghttp2_session_mem_send runs; the other frames come back from it.
    out_.clear();
    for (;;) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
            shutdown(callback_failure_.empty()
                         ? fmt::format("HTTP/2 send error: {}", nghttp2_strerror(static_cast<int>(n)))
                         : callback_failure_);
            return false;
        }
        if (n == 0) {
            // Nothing more to send (or send_body paused at a full batch):
            // the request data the window let out is on its way, so the
            // answers to the server's PINGs follow it now.
            if (!ping_answers_.empty() && (out_.size() < kWriteBatch || ping_answers_overdue())) {
                answer_pings();
                continue;
            }
            break;
        }
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (out_.size() >= kWriteBatch) {
            if (!ping_answers_.empty() && ping_answers_overdue()) {
                answer_pings();
                continue;
            }
            break;
        }
    }
    // Streams that sending closed (a reset, a refused start).
    wake_all_pending();
    return true;
}

asio::awaitable<void> Connection::send_now() {
    if (!write_idle_ || dead_) {
        kick(); // the loop is at work and takes the new frames along
        co_return;
    }
    // The write loop waits: send in its place, from this task. Waking the
    // loop would hand the frames to another thread of the run time first.
    auto self = shared_from_this();
    write_idle_ = false; // kicks meanwhile are ours to serve
    try {
        while (!dead_) {
            if (!produce_batch()) {
                co_return;
            }
            if (out_.empty()) {
                break;
            }
            auto r = co_await io_->write_all(asio::buffer(out_));
            if (r.ec && !dead_) {
                shutdown("connection write failed: " + r.ec.message());
            }
        }
    } catch (...) {
        // The writer's role is ours: the connection ends here, or nobody
        // would write for it again.
        fail(std::current_exception());
        co_return;
    }
    if (!dead_) {
        write_idle_ = true; // the role goes back to the waiting loop
        kick();
    }
}

asio::awaitable<void> Connection::write_loop() {
    auto self = shared_from_this();
    std::string& out = out_;
    while (!dead_) {
        if (!produce_batch()) {
            co_return;
        }
        if (out.empty()) {
            if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
                shutdown("connection finished");
                co_return;
            }
            write_idle_ = true;
            std::error_code ec;
            co_await write_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            write_idle_ = false;
            continue;
        }
        auto r = co_await io_->write_all(asio::buffer(out));
        if (r.ec && !dead_) {
            shutdown("connection write failed: " + r.ec.message());
        }
    }
}

asio::awaitable<void> Connection::watch_silence() {
    auto self = shared_from_this();
    using Clock = std::chrono::steady_clock;
    const auto after = options_.ping_after_silence;
    // Waits until `when`, checking the server streams for stalls on the
    // way (a newly watched stream may move the timer earlier).
    auto wait_until = [this](Clock::time_point when) -> asio::awaitable<void> {
        while (!dead_) {
            silence_timer_.expires_at(std::min(when, stall_watch_.next_check()));
            std::error_code ec;
            co_await silence_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (dead_) {
                break;
            }
            const auto now = Clock::now();
            stall_watch_.check(now);
            if (now >= when) {
                break;
            }
        }
    };
    while (!dead_) {
        const auto now = Clock::now();
        if (streams_.empty()) {
            // Nobody waits: an idle connection is left alone. A call that
            // starts now counts its silence from its start (open_stream).
            co_await wait_until(now + after);
            continue;
        }
        if (now < last_heard_ + after) {
            co_await wait_until(last_heard_ + after);
            continue;
        }
        // Servers refuse PINGs that come more often than their policy
        // allows (commonly every 5 minutes) on a connection they send
        // nothing on, and after a few they close it with its calls: a
        // server that answered the last probe and has sent nothing since is
        // probed again only after the longer wait.
        if (last_probe_ && last_payload_ < *last_probe_ && now < *last_probe_ + options_.ping_repeat_without_data) {
            co_await wait_until(*last_probe_ + options_.ping_repeat_without_data);
            continue;
        }
        // Calls wait and nothing came for a while: is the peer still there?
        // Any frame in answer will do, the PING's ACK at the latest.
        const auto probed = Clock::now();
        last_probe_ = probed;
        if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) != 0) {
            shutdown("cannot send an HTTP/2 PING");
            break;
        }
        kick();
        co_await wait_until(probed + options_.ping_timeout);
        if (dead_) {
            break;
        }
        if (last_heard_ < probed) {
            shutdown(fmt::format("the server did not answer an HTTP/2 PING within {} ms (connection dropped)",
                                 options_.ping_timeout.count()));
            break;
        }
    }
}

void Connection::watch_stall(const std::shared_ptr<StreamCall>& call) {
    if (dead_) {
        return; // the stream is over with the connection
    }
    // Checked at least as often as the connection checks for silence, so
    // that a stream with the usual limits finds the timer due soon enough.
    const auto longest = std::max(std::chrono::milliseconds(5), options_.ping_after_silence);
    const auto first = stall_watch_.watch(call, longest);
    if (first < silence_timer_.expiry()) {
        silence_timer_.expires_at(first); // the waiting loop wakes and waits again, less long
    }
}

bool Connection::wake_all_pending() {
    auto woken = std::move(woken_);
    woken_.clear();
    for (auto& st : woken) {
        st->wake_pending = false;
        st->wake_recv();
    }
    return !woken.empty();
}

void Connection::leave_queue(Stream& st) {
    if (st.queued) {
        st.queued = false;
        slots_->release();
    }
}

void Connection::note_callback_failure(const std::exception_ptr& failure) noexcept {
    if (callback_failure_.empty()) {
        callback_failure_ = failure_reason(failure);
    }
}

void Connection::fail(const std::exception_ptr& failure) noexcept { shutdown(failure_reason(failure)); }

void Connection::shutdown(const std::string& reason) noexcept {
    if (dead_) {
        return;
    }
    dead_ = true;
    // Copies of the reason that cannot be made (the process is out of
    // memory) are replaced by a text that needs no allocation: every call
    // is still ended.
    constexpr std::string_view kShort = "out of memory";
    try {
        dead_reason_ = reason;
    } catch (...) {
        dead_reason_ = kShort;
    }
    io_->close();
    write_idle_ = false;
    write_signal_.notify();
    settings_signal_.cancel();
    silence_timer_.cancel();
    stall_watch_.clear();
    wake_all_pending();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, st] : streams) {
        leave_queue(*st);
        if (!st->closed) {
            st->closed = true;
            if (!st->failure) {
                // A stream whose HEADERS never left us cannot have reached
                // the server.
                try {
                    st->failure = TransportFailure{reason, !st->headers_sent};
                } catch (...) {
                    st->failure = TransportFailure{std::string(kShort), !st->headers_sent};
                }
            }
        }
        st->wake_recv();
        st->wake_send();
    }
}

std::expected<std::shared_ptr<Stream>, Status>
Connection::open_stream(const std::string& path, const std::string& authority, const CallConfig& config,
                        const Metadata& metadata, std::string body, bool end) {
    if (!usable()) {
        slots_->release();
        return std::unexpected(Status::transport_error("connection is closed", true));
    }
    std::vector<std::pair<std::string, std::string>> hdrs;
    hdrs.reserve(10 + metadata.size());
    hdrs.emplace_back(":method", "POST");
    hdrs.emplace_back(":scheme", options_.plaintext ? "http" : "https");
    hdrs.emplace_back(":path", path);
    hdrs.emplace_back(":authority", authority);
    hdrs.emplace_back("content-type", "application/grpc");
    hdrs.emplace_back("te", "trailers");
    hdrs.emplace_back("user-agent", "tev-grpc/1");
    if (config.send_compression == Compression::Zstd) {
        hdrs.emplace_back("grpc-encoding", "zstd");
    }
    if (config.accept_zstd) {
        hdrs.emplace_back("grpc-accept-encoding", "zstd");
    }
    for (const auto& [k, v] : metadata) {
        std::string key = k;
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        hdrs.emplace_back(std::move(key), v);
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(hdrs.size());
    for (auto& [k, v] : hdrs) {
        nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                                 k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    auto st = std::make_shared<Stream>(strand_);
    st->queued = true;
    if (!body.empty()) {
        st->out_bytes = body.size();
        st->out.push_back(std::move(body));
    }
    st->out_end = end;
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = cb_read_body;
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &prd, st.get());
    if (id < 0) {
        leave_queue(*st);
        return std::unexpected(
            Status::transport_error(fmt::format("cannot start HTTP/2 stream: {}", nghttp2_strerror(id)), true));
    }
    st->id = id;
    if (streams_.empty()) {
        // The first call on a quiet connection: its silence starts now.
        last_heard_ = std::chrono::steady_clock::now();
    }
    streams_[id] = st;
    return st;
}

ssize_t Connection::read_body(Stream& st, std::size_t length, std::uint32_t* flags) {
    // Only says how much the next DATA frame carries; send_body writes it
    // straight from the queued messages into the output batch, so the body
    // is not copied into nghttp2's frame buffer first.
    std::size_t n = std::min(length, st.out_bytes);
    if (n == st.out_bytes && st.out_end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_COPY;
        return static_cast<ssize_t>(n);
    }
    if (n == 0) {
        st.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(n);
}

int Connection::send_body(Stream& st, const nghttp2_frame& frame, const std::uint8_t* framehd, std::size_t length) {
    std::string& out = out_;
    out.append(reinterpret_cast<const char*>(framehd), 9);
    std::size_t padlen = frame.data.padlen;
    if (padlen > 0) {
        out.push_back(static_cast<char>(padlen - 1));
    }
    std::size_t left = length;
    while (left > 0 && !st.out.empty()) {
        auto& front = st.out.front();
        std::size_t n = std::min(left, front.size() - st.out_offset);
        out.append(front.data() + st.out_offset, n);
        left -= n;
        st.out_offset += n;
        if (st.out_offset == front.size()) {
            if (st.spent) st.spent->give_back(std::move(front));
            st.out.pop_front();
            st.out_offset = 0;
        }
    }
    if (left > 0) {
        // read_body promised bytes the queue no longer holds: the frame
        // header is out already, so the connection cannot go on.
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (padlen > 1) {
        out.append(padlen - 1, '\0');
    }
    st.out_bytes -= length;
    data_sent_ += length;
    if (st.out_bytes < kSendBuffer) {
        st.wake_send();
    }
    // A full batch goes to the socket before more frames are made, so
    // encrypting and sending overlap with the peer's reading.
    return out.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
}

void Connection::resume(Stream& st) {
    if (dead_ || st.closed) {
        return;
    }
    if (st.deferred) {
        st.deferred = false;
        nghttp2_session_resume_data(session_, st.id);
    }
    kick();
}

void Connection::reset(Stream& st, std::uint32_t code, std::string reason) {
    if (st.closed) {
        return;
    }
    st.reset_by_us = true;
    st.local_reason = std::move(reason);
    if (!dead_) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, code);
        kick();
    }
}

void Connection::ack(Stream& st) {
    std::size_t credit = 0;
    {
        std::lock_guard lock(st.mu);
        if (st.unacked == 0 || dead_) {
            return;
        }
        if (st.buf.size() - st.off > kReceiveBuffer && !st.closed && holds_whole_message(st)) {
            return;
        }
        credit = std::exchange(st.unacked, 0);
    }
    if (st.closed) {
        nghttp2_session_consume_connection(session_, credit);
    } else {
        nghttp2_session_consume(session_, st.id, credit);
    }
    kick();
}

int Connection::on_begin_headers(const nghttp2_frame* frame) {
    if (frame->hd.type != NGHTTP2_HEADERS) {
        return 0;
    }
    if (Stream* st = stream_of(frame->hd.stream_id)) {
        st->in_trailers_block = st->headers_done;
    }
    return 0;
}

int Connection::on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
    if (frame->hd.type != NGHTTP2_HEADERS) {
        return 0;
    }
    if (Stream* st = stream_of(frame->hd.stream_id)) {
        auto& target = st->in_trailers_block ? st->trailers : st->headers;
        target.emplace_back(std::string(name), std::string(value));
    }
    return 0;
}

int Connection::on_frame_recv(const nghttp2_frame* frame) {
    if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) {
        last_payload_ = last_heard_;
    }
    switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
            settings_received_ = true;
            settings_signal_.cancel();
        }
        break;
    case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
            // A server measures how much arrives between its PING and the
            // answer to size the windows it grants (gRPC servers do). An
            // answer sent ahead of the request data that is ready would
            // show it a connection that carries next to nothing, and its
            // windows would stay at their first size, a few MiB, with a
            // stall on every refill. So the answer goes out behind the
            // data the window lets out now, at the latest once that much
            // more has been sent, or after kMaxPingAnswerDelay on a slow
            // link (a server drops a connection whose answers are late).
            std::array<std::uint8_t, 8> opaque{};
            std::memcpy(opaque.data(), frame->ping.opaque_data, opaque.size());
            if (ping_answers_.empty()) {
                const auto window = std::max<std::int32_t>(0, nghttp2_session_get_remote_window_size(session_));
                ping_answer_due_ = data_sent_ + static_cast<std::uint64_t>(window);
                ping_answer_deadline_ = std::chrono::steady_clock::now() + kMaxPingAnswerDelay;
            }
            ping_answers_.push_back(opaque);
        }
        break;
    case NGHTTP2_GOAWAY:
        goaway_ = true;
        goaway_last_ = frame->goaway.last_stream_id;
        break;
    case NGHTTP2_HEADERS:
        if (Stream* st = stream_of(frame->hd.stream_id)) {
            if (!st->in_trailers_block) {
                auto status = find_metadata(st->headers, ":status");
                if (status && status->size() == 3 && (*status)[0] == '1') {
                    st->headers.clear(); // informational reply; the real one follows
                    break;
                }
                st->headers_done = true;
                if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
                    st->trailers_only = true;
                }
            }
            if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
                st->remote_end = true;
            }
            wake_later(frame->hd.stream_id);
        }
        break;
    case NGHTTP2_DATA:
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            if (Stream* st = stream_of(frame->hd.stream_id)) {
                st->remote_end = true;
                wake_later(frame->hd.stream_id);
            }
        }
        break;
    default:
        break;
    }
    return 0;
}

int Connection::on_data(std::int32_t stream_id, const std::uint8_t* data, std::size_t len) {
    Stream* st = stream_of(stream_id);
    if (st == nullptr || st->reset_by_us) {
        // Data of a stream nobody reads any more still used connection credit.
        nghttp2_session_consume_connection(session_, len);
        return 0;
    }
    {
        std::lock_guard lock(st->mu);
        st->buf.append(reinterpret_cast<const char*>(data), len);
        st->unacked += len;
    }
    ack(*st);
    wake_later(stream_id);
    return 0;
}

int Connection::on_stream_close(std::int32_t stream_id, std::uint32_t error_code) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) {
        return 0;
    }
    auto st = it->second;
    streams_.erase(it);
    leave_queue(*st);
    st->closed = true;
    st->close_code = error_code;
    if (!st->failure && !st->remote_end) {
        if (error_code == NGHTTP2_REFUSED_STREAM) {
            st->failure = TransportFailure{"stream refused by the server", true};
        } else if (goaway_ && stream_id > goaway_last_) {
            st->failure = TransportFailure{"server went away before processing the stream", true};
        }
    }
    std::size_t credit = 0;
    {
        std::lock_guard lock(st->mu);
        credit = std::exchange(st->unacked, 0);
    }
    if (credit > 0) {
        nghttp2_session_consume_connection(session_, credit);
    }
    wake_later(st);
    st->wake_send();
    return 0;
}

int Connection::on_frame_send(const nghttp2_frame* frame) {
    if (frame->hd.type == NGHTTP2_HEADERS) {
        if (Stream* st = stream_of(frame->hd.stream_id)) {
            st->headers_sent = true;
            leave_queue(*st);
        }
    }
    return 0;
}

int Connection::on_frame_not_send(const nghttp2_frame* frame, int error) {
    if (frame->hd.type == NGHTTP2_HEADERS) {
        auto it = streams_.find(frame->hd.stream_id);
        if (it != streams_.end() && !it->second->headers_sent) {
            // The stream never opened (we reset it first, or the server is
            // going away): nghttp2 will not report its close, so end it here.
            auto st = it->second;
            streams_.erase(it);
            leave_queue(*st);
            if (!st->reset_by_us) {
                st->failure = TransportFailure{fmt::format("request not sent: {}", nghttp2_strerror(error)), true};
            }
            st->closed = true;
            wake_later(st);
            st->wake_send();
        }
    }
    return 0;
}

} // namespace tev_grpc::detail
