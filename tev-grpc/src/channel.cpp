#include "tev_helper/guard.hpp"
#include "tev_helper/percent.hpp"
#include "tev_helper/run_on.hpp"
#include <algorithm>
#include <charconv>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "framing.hpp"
#include "internal.hpp"
#include "tev_grpc/tls.hpp"

namespace tev_grpc {
namespace detail {
namespace {

bool host_makes_uri(const std::string& host) {
    if (host.empty()) {
        return false;
    }
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7f || std::string_view("\"<>\\^`{|}/?#@%").find(static_cast<char>(c)) !=
                                          std::string_view::npos) {
            return false;
        }
    }
    return true;
}

Code code_of_http_status(int http) {
    switch (http) {
    case 400: return Code::Internal;
    case 401: return Code::Unauthenticated;
    case 403: return Code::PermissionDenied;
    case 404: return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return Code::Unavailable;
    default: return Code::Unknown;
    }
}

// The gRPC status carried by `md` (trailers, or the headers of a reply made
// of trailers only).
std::optional<Status> status_in(const Metadata& md) {
    auto code = find_metadata(md, "grpc-status");
    if (!code) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    auto [p, ec] = std::from_chars(code->data(), code->data() + code->size(), value);
    Code c = (ec == std::errc() && p == code->data() + code->size()) ? code_from_int(value) : Code::Unknown;
    std::string message;
    if (auto m = find_metadata(md, "grpc-message")) {
        message = tev_helper::percent_decode(*m);
    }
    return Status(c, std::move(message));
}

// What made a connection fail, as one line after "transport error": the
// chain below that outermost link, outermost first. Part of it can come from
// outside (a proxy's status line), so control characters are replaced and
// the length is bounded.
std::string cause_of(const tev_helper::Error& e) {
    const auto& chain = e.chain();
    std::string out;
    std::size_t links = chain.size();
    if (links > 0 && chain.back() == "transport error") {
        --links;
    }
    for (std::size_t i = links; i-- > 0;) {
        if (!out.empty()) {
            out += ": ";
        }
        out += chain[i];
    }
    for (auto& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            c = ' ';
        }
    }
    constexpr std::size_t kMax = 400;
    if (out.size() > kMax) {
        std::size_t cut = kMax;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) {
            --cut; // not inside a UTF-8 sequence
        }
        out.resize(cut);
        out += "...";
    }
    return out;
}

// The executor the channel's strand hands its work to. Whatever the strand
// schedules from a thread of the run time (the next handler of the strand, a
// call woken by the read loop) is then run by that same thread once the
// current handler returns, instead of waking another thread of the pool and
// handing the work over: each such hand-over costs a context switch, and a
// unary call would otherwise take several.
asio::any_io_executor continuing(asio::any_io_executor ex) {
    return asio::prefer(std::move(ex), asio::execution::relationship.continuation);
}

} // namespace

// A producer whose send waited for room in a full queue is resumed by the
// pump that took a message out: as a continuation of the pump's work on the
// pump's thread, not by waking another thread of the pool for it (a context
// switch for every message of an upload).
auto as_continuation(const asio::any_io_executor& ex, std::error_code& ec) {
    return asio::bind_executor(continuing(ex), asio::redirect_error(asio::use_awaitable, ec));
}

// -------------------------------------------------------------- RequestSlots

asio::awaitable<bool> RequestSlots::acquire() {
    if (waiters_.empty() && queued_ < capacity_) {
        ++queued_;
        publish();
        co_return true;
    }
    auto w = std::make_shared<Waiter>(strand_);
    waiters_.push_back(w);
    publish();
    while (!w->granted) {
        w->signal.expires_at(std::chrono::steady_clock::time_point::max());
        std::error_code ec;
        try {
            co_await w->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        } catch (...) {
        }
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            break;
        }
    }
    if (!w->granted) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
        publish();
        co_return false;
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
        release(); // handed a place we no longer want: on to the next
        co_return false;
    }
    co_return true;
}

void RequestSlots::release() {
    if (!waiters_.empty()) {
        // The place goes straight to the longest waiter; the count stays.
        auto w = std::move(waiters_.front());
        waiters_.pop_front();
        w->granted = true;
        w->signal.cancel();
    } else if (queued_ > 0) {
        --queued_;
    }
    publish();
}

// ---------------------------------------------------------------- StreamCall

StreamCall::~StreamCall() {
    if (!done_ && conn_ && st_) {
        // Dropped before its end: the server must see a cancelled call.
        conn_->nudge();
        asio::post(strand_, [conn = conn_, st = st_] { conn->reset(*st, NGHTTP2_CANCEL, "call dropped"); });
    }
}

Metadata StreamCall::merged_metadata() const {
    Metadata md = st_->headers;
    if (!st_->trailers_only) {
        md.insert(md.end(), st_->trailers.begin(), st_->trailers.end());
    }
    return md;
}

Status StreamCall::with_metadata(Status s) const {
    if (s.metadata.empty()) {
        s.metadata = merged_metadata();
    }
    return s;
}

asio::awaitable<bool> StreamCall::wait_recv() {
    // A cancellation that came while this call was busy would not reach a
    // wait that starts only now.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        co_return false;
    }
    std::error_code ec;
    try {
        co_await st_->recv_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
        co_return false;
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
}

void StreamCall::complete() {
    if (done_) {
        return;
    }
    done_ = true;
    if (!st_->closed) {
        // The server has finished; free our half too, without pretending
        // the request ended normally.
        conn_->reset(*st_, NGHTTP2_NO_ERROR, "call complete");
    }
}

void StreamCall::abandon(std::string reason) {
    if (done_) {
        return;
    }
    done_ = true;
    conn_->reset(*st_, NGHTTP2_CANCEL, std::move(reason));
}

Status StreamCall::end_status() {
    auto& st = *st_;
    if (st.closed && !st.remote_end) {
        if (st.reset_by_us && !(st.failure && !st.headers_sent)) {
            return with_metadata(Status(Code::Cancelled, st.local_reason));
        }
        if (st.failure) {
            Status s = Status::transport_error(st.failure->detail, st.failure->request_not_sent);
            return with_metadata(std::move(s));
        }
        if (st.reset_by_us) {
            return with_metadata(Status(Code::Cancelled, st.local_reason));
        }
        switch (st.close_code) {
        case NGHTTP2_CANCEL:
            return with_metadata(Status(Code::Cancelled, "stream cancelled by the server"));
        case NGHTTP2_ENHANCE_YOUR_CALM:
            return with_metadata(Status(Code::ResourceExhausted, "stream reset by the server: ENHANCE_YOUR_CALM"));
        default: {
            Status s = Status::transport_error(fmt::format("stream reset by the server with error code {}", st.close_code),
                                               false);
            return with_metadata(std::move(s));
        }
        }
    }
    const Metadata& md = st.trailers_only ? st.headers : st.trailers;
    if (auto s = status_in(md)) {
        s->trailers_only = st.trailers_only;
        return with_metadata(std::move(*s));
    }
    auto http = find_metadata(st.headers, ":status");
    if (http && *http != "200") {
        int v = 0;
        std::from_chars(http->data(), http->data() + http->size(), v);
        return with_metadata(Status(code_of_http_status(v), fmt::format("HTTP status code {}", *http)));
    }
    return with_metadata(Status(Code::Internal, "reply ended without a grpc-status"));
}

asio::awaitable<std::optional<Status>> StreamCall::await_headers() {
    while (!st_->headers_done && !st_->closed) {
        if (!co_await wait_recv()) {
            abandon("call cancelled");
            co_return Status(Code::Cancelled, "call cancelled");
        }
    }
    if (!st_->headers_done) {
        done_ = true;
        co_return end_status();
    }
    auto http = find_metadata(st_->headers, ":status");
    if (st_->trailers_only || (http && *http != "200")) {
        if (!st_->remote_end) {
            // An HTTP error with a body: the body is not gRPC.
            Status s = end_status();
            abandon("unexpected reply");
            co_return s;
        }
        Status s = end_status();
        if (!s.ok()) {
            complete();
            co_return s;
        }
    }
    if (auto enc = find_metadata(st_->headers, "grpc-encoding"); enc && *enc != "identity") {
        if (*enc == "zstd" && config_.accept_zstd) {
            zstd_reply_ = true;
        } else {
            Status s(Code::Unimplemented,
                     fmt::format("reply compressed with encoding \"{}\", which was not accepted", *enc));
            s.metadata = st_->headers;
            abandon("reply encoding not accepted");
            co_return s;
        }
    }
    co_return std::nullopt;
}

namespace {

// Takes the message at the front of `st.buf` (the caller holds `st.mu` and
// has checked that it is complete).
std::string take_front(Stream& st, std::size_t len) {
    std::string payload(st.buf.data() + st.off + 5, len);
    st.off += 5 + len;
    if (st.off == st.buf.size()) {
        st.buf.clear();
        st.off = 0;
    } else if (st.off > (64u << 10) && st.off * 2 >= st.buf.size()) {
        st.buf.erase(0, st.off);
        st.off = 0;
    }
    return payload;
}

} // namespace

std::optional<std::string> StreamCall::take_buffered() {
    if (final_ || finished_ok_ || done_) {
        return std::nullopt;
    }
    auto& st = *st_;
    std::optional<std::string> out;
    bool owed_credit = false;
    {
        std::lock_guard lock(st.mu);
        std::size_t avail = st.buf.size() - st.off;
        if (avail < 5 || st.buf[st.off] != 0) {
            return std::nullopt;
        }
        std::size_t len = front_message_length(st);
        if (len > config_.max_decoding_message_size || avail < 5 + len) {
            return std::nullopt;
        }
        out = take_front(st, len);
        owed_credit = st.unacked > 0;
    }
    if (owed_credit) {
        // The buffer was over its bound: the server waits for credit.
        conn_->nudge();
        asio::post(strand_, [conn = conn_, st = st_] { conn->ack(*st); });
    }
    return out;
}

asio::awaitable<CallResult<std::optional<std::string>>> StreamCall::read_message() {
    auto& st = *st_;
    for (;;) {
        std::unique_lock lock(st.mu);
        std::size_t avail = st.buf.size() - st.off;
        if (avail >= 5) {
            unsigned flag = static_cast<unsigned char>(st.buf[st.off]);
            std::size_t len = front_message_length(st);
            if (len > config_.max_decoding_message_size) {
                lock.unlock();
                Status s(Code::OutOfRange,
                         fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                     len, config_.max_decoding_message_size));
                s = with_metadata(std::move(s));
                abandon("reply message too large");
                co_return std::unexpected(std::move(s));
            }
            if (avail >= 5 + len) {
                std::string payload = take_front(st, len);
                lock.unlock();
                conn_->ack(st);
                if (flag == 0) {
                    co_return std::optional<std::string>(std::move(payload));
                }
                if (flag != 1 || !zstd_reply_) {
                    Status s = with_metadata(Status(Code::Internal, flag != 1 ? "invalid compression flag in reply message"
                                                                             : "compressed reply message without grpc-encoding"));
                    abandon("bad reply message");
                    co_return std::unexpected(std::move(s));
                }
                auto plain = zstd_decompress_limited(payload, config_.max_decoding_message_size);
                if (!plain) {
                    Status s = with_metadata(std::move(plain.error()));
                    abandon("reply message does not decompress");
                    co_return std::unexpected(std::move(s));
                }
                co_return std::optional<std::string>(std::move(*plain));
            }
        }
        lock.unlock();
        if (st.remote_end || st.closed) {
            if (st.remote_end && avail > 0) {
                Status s = with_metadata(Status(Code::Internal, "reply body ended inside a message"));
                complete();
                co_return std::unexpected(std::move(s));
            }
            if (!st.remote_end) {
                done_ = true;
                co_return std::unexpected(end_status());
            }
            co_return std::optional<std::string>{};
        }
        if (!co_await wait_recv()) {
            abandon("call cancelled");
            co_return std::unexpected(Status(Code::Cancelled, "call cancelled"));
        }
    }
}

asio::awaitable<CallResult<std::optional<std::string>>> StreamCall::next() {
    if (final_) {
        co_return std::unexpected(*final_);
    }
    if (finished_ok_) {
        co_return std::optional<std::string>{};
    }
    auto m = co_await read_message();
    if (!m) {
        final_ = m.error();
        co_return m;
    }
    if (*m) {
        co_return m;
    }
    Status s = end_status();
    complete();
    if (!s.ok()) {
        final_ = s;
        co_return std::unexpected(std::move(s));
    }
    finished_ok_ = true;
    co_return std::optional<std::string>{};
}

// --------------------------------------------------------------- ChannelImpl

ChannelImpl::ChannelImpl(asio::any_io_executor ex, ChannelOptions opts)
    : strand(asio::make_strand(continuing(std::move(ex)))), options(std::move(opts)),
      slots(std::make_shared<RequestSlots>(strand, std::max<std::size_t>(1, options.request_queue))),
      connect_signal_(strand) {
    if (options.host.find(':') != std::string::npos) {
        authority = fmt::format("[{}]:{}", options.host, options.port);
    } else {
        authority = fmt::format("{}:{}", options.host, options.port);
    }
}

asio::awaitable<tev_helper::Result<std::shared_ptr<Connection>>> ChannelImpl::setup() {
    auto connector = options.connector ? options.connector : direct_connector();
    auto stream = co_await connector->connect(strand, options.host, options.port);
    if (!stream) {
        co_return tev_helper::fail(std::move(stream.error()));
    }
    std::unique_ptr<ByteStream> io;
    if (options.plaintext) {
        io = std::move(*stream);
    } else {
        TlsConfig tls;
        tls.server_name = options.host;
        tls.trust_pem = options.trust_pem;
        tls.peer = fmt::format("{}:{}", options.host, options.port);
        auto secured = co_await tls_connect(std::move(*stream), std::move(tls));
        if (!secured) {
            co_return tev_helper::fail(std::move(secured.error()));
        }
        io = std::move(*secured);
    }
    auto conn = std::make_shared<Connection>(strand, std::move(io), options, slots, interrupt);
    struct Guard {
        std::shared_ptr<Connection> c;
        ~Guard() {
            if (c) {
                c->shutdown("connection set-up abandoned");
            }
        }
    } guard{conn};
    auto started = co_await conn->start();
    if (!started) {
        co_return tev_helper::fail(std::move(started.error()));
    }
    guard.c.reset();
    co_return conn;
}

namespace {

// One connection attempt raced against the connect time-out.
struct Attempt {
    explicit Attempt(const Strand& strand) : timer(strand), done_signal(strand) {}
    asio::steady_timer timer;
    asio::steady_timer done_signal;
    asio::cancellation_signal cancel;
    std::optional<tev_helper::Result<std::shared_ptr<Connection>>> result;
    bool timed_out = false;
};

// (A named coroutine rather than a capturing lambda: GCC 12 mishandles the
// captures of lambda coroutines handed to co_spawn.)
asio::awaitable<void> run_attempt(std::shared_ptr<ChannelImpl> self, std::shared_ptr<Attempt> attempt) {
    tev_helper::Result<std::shared_ptr<Connection>> r = tev_helper::fail("connection set-up cancelled");
    try {
        r = co_await self->setup();
    } catch (const std::exception& e) {
        r = tev_helper::fail(e.what());
    }
    if (attempt->timed_out && r) {
        // Too late: the caller has already been told "transport error".
        (*r)->shutdown("connection set-up timed out");
    }
    attempt->result = std::move(r);
    attempt->timer.cancel();
    attempt->done_signal.cancel();
}

} // namespace

asio::awaitable<tev_helper::Result<std::shared_ptr<Connection>>> ChannelImpl::establish() {
    auto self = shared_from_this();
    auto attempt = std::make_shared<Attempt>(strand);
    asio::co_spawn(strand, run_attempt(self, attempt),
                   asio::bind_cancellation_slot(attempt->cancel.slot(), asio::detached));
    attempt->timer.expires_after(options.connect_timeout);
    attempt->timer.async_wait([attempt](std::error_code ec) {
        if (!ec && !attempt->result) {
            // A connector that ignores the cancellation cannot hold the
            // caller beyond the time-out: the wait below ends now.
            attempt->timed_out = true;
            attempt->cancel.emit(asio::cancellation_type::terminal);
            attempt->done_signal.cancel();
        }
    });
    while (!attempt->result && !attempt->timed_out) {
        attempt->done_signal.expires_at(std::chrono::steady_clock::time_point::max());
        std::error_code ec;
        co_await attempt->done_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (attempt->timed_out) {
        if (attempt->result && *attempt->result) {
            (**attempt->result)->shutdown("connection set-up timed out");
        }
        co_return tev_helper::fail(
            tev_helper::Error(fmt::format("connection set-up timed out after {} ms", options.connect_timeout.count()))
                .context("transport error"));
    }
    auto result = std::move(*attempt->result);
    if (!result) {
        co_return tev_helper::fail(std::move(result.error()).context("transport error"));
    }
    ++connections_made;
    co_return result;
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, Status>> ChannelImpl::ready() {
    for (;;) {
        if (conn_ && conn_->usable()) {
            co_return conn_;
        }
        if (connecting_) {
            auto seen = attempt_;
            connect_signal_.expires_at(std::chrono::steady_clock::time_point::max());
            std::error_code ec;
            co_await connect_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (attempt_ != seen && !(conn_ && conn_->usable()) && last_failure_) {
                co_return std::unexpected(*last_failure_);
            }
            continue;
        }
        connecting_ = true;
        auto made = co_await establish();
        connecting_ = false;
        ++attempt_;
        if (made) {
            conn_ = *made;
            last_failure_.reset();
        } else {
            Status s(Code::Unknown, "Service was not ready: " + made.error().message());
            s.transport = TransportFailure{cause_of(made.error()), true};
            last_failure_ = s;
        }
        connect_signal_.cancel();
        if (!made) {
            co_return std::unexpected(*last_failure_);
        }
    }
}

void ChannelImpl::close() {
    if (conn_) {
        conn_->shutdown("channel closed");
        conn_.reset();
    }
}

asio::awaitable<CallResult<std::shared_ptr<StreamCall>>>
ChannelImpl::start_call(const CallConfig& config, const std::string& path, const Metadata& md, std::string framed,
                        bool end) {
    // A place in the queue first: waiting for a connection or for a stream
    // the server allows both happen inside the queue.
    if (!co_await slots->acquire()) {
        co_return std::unexpected(Status(Code::Cancelled, "call cancelled"));
    }
    struct Place {
        RequestSlots* slots;
        ~Place() {
            if (slots != nullptr) {
                slots->release();
            }
        }
    } place{slots.get()};
    auto conn = co_await ready();
    if (!conn) {
        co_return std::unexpected(std::move(conn.error()));
    }
    place.slots = nullptr; // the stream holds the place now
    auto st = (*conn)->open_stream(path, authority, config, md, std::move(framed), end);
    if (!st) {
        co_return std::unexpected(std::move(st.error()));
    }
    auto call = std::make_shared<StreamCall>(strand, *conn, *st, config);
    co_await (*conn)->send_now();
    co_return call;
}

asio::awaitable<CallResult<Reply<std::string>>> ChannelImpl::finish_single(std::shared_ptr<StreamCall> call) {
    if (auto failed = co_await call->await_headers()) {
        co_return std::unexpected(std::move(*failed));
    }
    auto first = co_await call->read_message();
    if (!first) {
        co_return std::unexpected(std::move(first.error()));
    }
    // The body must end after one message; the status is in the trailers.
    // A second message breaks the call's contract (a reply of one message)
    // whatever status follows: the call is reset and fails as gRPC peers
    // fail it, never succeeds with the first message.
    if (*first) {
        auto more = co_await call->read_message();
        if (!more) {
            co_return std::unexpected(std::move(more.error()));
        }
        if (*more) {
            Status extra(Code::Internal, "More than one response message for a call that takes one.");
            extra.metadata = call->merged_metadata();
            call->abandon(extra.message);
            co_return std::unexpected(std::move(extra));
        }
    }
    Status s = call->end_status();
    call->complete();
    if (!s.ok()) {
        co_return std::unexpected(std::move(s));
    }
    if (!*first) {
        Status missing(Code::Internal, "Missing response message.");
        missing.metadata = call->merged_metadata();
        co_return std::unexpected(std::move(missing));
    }
    co_return Reply<std::string>{call->headers(), call->trailers(), std::move(**first)};
}

asio::awaitable<CallResult<Reply<std::string>>>
ChannelImpl::unary(CallConfig config, std::string path, std::string framed, Metadata md) {
    auto call = co_await start_call(config, path, md, std::move(framed), true);
    if (!call) {
        co_return std::unexpected(std::move(call.error()));
    }
    co_return co_await finish_single(*call);
}

asio::awaitable<CallResult<std::shared_ptr<StreamCall>>>
ChannelImpl::server_streaming(CallConfig config, std::string path, std::string framed, Metadata md) {
    auto call = co_await start_call(config, path, md, std::move(framed), true);
    if (!call) {
        co_return std::unexpected(std::move(call.error()));
    }
    if (auto failed = co_await (*call)->await_headers()) {
        co_return std::unexpected(std::move(*failed));
    }
    const auto slash = path.rfind('/');
    (*call)->method = slash == std::string::npos ? path : path.substr(slash + 1);
    co_return std::move(*call);
}

namespace {

// Takes and drops what a producer still queues after the call ended, so a
// producer blocked on a full queue wakes up (closing the channel would not
// wake a blocked sender) and learns from its next send that the call is over.
asio::awaitable<void> drain(std::shared_ptr<RequestQueue> queue) {
    for (;;) {
        std::error_code ec;
        std::shared_ptr<RequestQueue::Item> item;
        try {
            item = co_await queue->chan.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        } catch (...) {
            co_return;
        }
        if (ec || !item || item->end) {
            co_return;
        }
    }
}

// Feeds a client stream's messages from its queue into the HTTP/2 stream.
asio::awaitable<void> pump(std::shared_ptr<StreamCall> call, std::shared_ptr<RequestQueue> queue, CallConfig config) {
    auto conn = call->connection();
    auto st = call->stream();
    st->spent = queue->spent;
    bool producer_done = false;
    for (;;) {
        std::error_code ec;
        std::shared_ptr<RequestQueue::Item> item;
        try {
            item = co_await queue->chan.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        } catch (...) {
            break;
        }
        if (ec == asio::experimental::error::channel_closed) {
            producer_done = true;
            if (!call->done() && !st->closed) {
                // The producer failed or was dropped: never end the request
                // stream cleanly, so the server cannot take a broken upload
                // for a complete one.
                conn->reset(*st, NGHTTP2_CANCEL, "request stream failed: " + queue->failure_text());
            }
            break;
        }
        if (ec || !item) {
            // The wait was cancelled because the call ended. The producer is
            // still at work and may be about to queue more than the queue
            // holds: it must be drained below, or its next send would wait
            // for ever (closing the channel does not wake a waiting sender).
            break;
        }
        queue->taken.fetch_add(1, std::memory_order_relaxed);
        if (item->end) {
            producer_done = true;
            if (!call->done() && !st->closed) {
                st->out_end = true;
                conn->resume(*st);
            }
            break;
        }
        if (call->done() || st->closed) {
            break;
        }
        if (config.send_compression == Compression::Zstd) {
            auto framed = frame_message(item->bytes, true);
            if (!framed) {
                conn->reset(*st, NGHTTP2_CANCEL, framed.error().message);
                break;
            }
            st->out_bytes += framed->size();
            st->out.push_back(std::move(*framed));
        } else {
            // The prefix alone, then the message itself moved in: no copy of
            // a large message and no second large allocation.
            auto prefix = frame_message(std::string_view(), false);
            auto len = item->bytes.size();
            if (len > 0xffffffffu) {
                conn->reset(*st, NGHTTP2_CANCEL, "request message too large for a gRPC frame");
                break;
            }
            (*prefix)[1] = static_cast<char>((len >> 24) & 0xff);
            (*prefix)[2] = static_cast<char>((len >> 16) & 0xff);
            (*prefix)[3] = static_cast<char>((len >> 8) & 0xff);
            (*prefix)[4] = static_cast<char>(len & 0xff);
            st->out_bytes += 5 + len;
            st->out.push_back(std::move(*prefix));
            if (len > 0) {
                st->out.push_back(std::move(item->bytes));
            }
        }
        conn->resume(*st);
        bool cancelled = false;
        while (st->out_bytes >= kSendBuffer && !st->closed && !call->done()) {
            try {
                co_await st->send_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            } catch (...) {
                cancelled = true;
                break;
            }
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) {
                cancelled = true;
                break;
            }
        }
        if (cancelled || st->closed || call->done()) {
            break;
        }
    }
    queue->ended = true;
    if (!producer_done) {
        asio::co_spawn(call->strand(), drain(queue), asio::detached);
    }
}

// Resets a client stream on which nothing moves for `limit` while the
// producer has handed over a message (or finished): the server stopped
// reading, or never answers. Progress is a message taken from the queue, a
// change of the bytes waiting for the socket, or reply bytes arriving.
asio::awaitable<void> watch_progress(std::shared_ptr<StreamCall> call, std::shared_ptr<RequestQueue> queue,
                                     std::chrono::milliseconds limit, std::string method) {
    const auto tick = std::clamp(limit / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
    asio::steady_timer timer(call->strand());
    auto st = call->stream();
    auto last_change = std::chrono::steady_clock::now();
    std::uint64_t taken = queue->taken.load();
    std::size_t out_bytes = st->out_bytes;
    std::size_t in_bytes = 0;
    while (!call->done() && !st->closed) {
        timer.expires_after(tick);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto cs = co_await asio::this_coro::cancellation_state;
        if (ec || cs.cancelled() != asio::cancellation_type::none || call->done() || st->closed) {
            co_return;
        }
        const auto now = std::chrono::steady_clock::now();
        std::size_t received = 0;
        {
            std::lock_guard lock(st->mu);
            received = st->buf.size() + st->headers.size();
        }
        const std::uint64_t t = queue->taken.load();
        const bool producer_waits = queue->queued.load() > t || queue->finished.load() || st->out_bytes > 0;
        if (t != taken || st->out_bytes != out_bytes || received != in_bytes || !producer_waits) {
            taken = t;
            out_bytes = st->out_bytes;
            in_bytes = received;
            last_change = now;
            continue;
        }
        if (now - last_change >= limit) {
            const double seconds = std::chrono::duration<double>(limit).count();
            call->abandon(fmt::format("No progress on {} for {:g} s", method, seconds));
            co_return;
        }
    }
}

} // namespace

asio::awaitable<CallResult<Reply<std::string>>>
ChannelImpl::client_streaming(CallConfig config, std::string path, std::shared_ptr<RequestQueue> queue, Metadata md) {
    auto call = co_await start_call(config, path, md, std::string(), false);
    if (!call) {
        queue->ended = true;
        asio::co_spawn(strand, drain(queue), asio::detached);
        co_return std::unexpected(std::move(call.error()));
    }
    auto c = *call;
    asio::co_spawn(strand, pump(c, queue, config),
                   asio::bind_cancellation_slot(c->pump_cancel->slot(), [c, queue, strand = strand](const std::exception_ptr& failure) {
                       if (!failure) {
                           return;
                       }
                       // A pump ended by an exception never ends the stream
                       // cleanly: the call is reset, and a producer still
                       // sending is drained so that it learns of the end.
                       if (!c->done()) {
                           c->abandon("request stream failed: " + tev_helper::exception_text(failure));
                       }
                       if (!queue->ended.exchange(true)) {
                           asio::co_spawn(strand, drain(queue), asio::detached);
                       }
                   }));
    auto watch_cancel = std::make_shared<asio::cancellation_signal>();
    if (config.stream_inactivity_limit.count() > 0) {
        const auto slash = path.rfind('/');
        asio::co_spawn(strand,
                       watch_progress(c, queue, config.stream_inactivity_limit,
                                      slash == std::string::npos ? path : path.substr(slash + 1)),
                       asio::bind_cancellation_slot(watch_cancel->slot(), [watch_cancel](const std::exception_ptr&) {}));
    }
    auto result = co_await finish_single(c);
    watch_cancel->emit(asio::cancellation_type::terminal);
    if (!c->done()) {
        c->abandon("call cancelled");
    }
    c->pump_cancel->emit(asio::cancellation_type::terminal);
    co_return result;
}

StallWatch::Clock::time_point StallWatch::watch(const std::shared_ptr<StreamCall>& call,
                                                 std::chrono::milliseconds longest_tick) {
    const auto limit = call->inactivity_limit();
    const auto tick = std::max(std::chrono::milliseconds(5), std::min(limit / 8, longest_tick));
    const auto now = Clock::now();
    std::size_t seen = 0;
    {
        const auto& st = *call->stream();
        std::lock_guard lock(call->stream()->mu);
        seen = st.buf.size() + st.headers.size() + st.trailers.size();
    }
    watched_.push_back(Watched{call, limit, tick, now + tick, seen, now});
    return now + tick;
}

StallWatch::Clock::time_point StallWatch::next_check() const {
    auto next = Clock::time_point::max();
    for (const auto& w : watched_) {
        next = std::min(next, w.next);
    }
    return next;
}

void StallWatch::check(Clock::time_point now) {
    for (std::size_t i = 0; i < watched_.size();) {
        auto& w = watched_[i];
        if (now < w.next) {
            ++i;
            continue;
        }
        w.next = now + w.tick;
        auto call = w.call.lock();
        bool over = !call || call->done() || call->stream()->closed;
        if (!over) {
            const auto& st = *call->stream();
            std::size_t received = 0;
            {
                std::lock_guard lock(call->stream()->mu);
                received = st.buf.size() + st.headers.size() + st.trailers.size();
            }
            if (received != w.seen || st.remote_end || !call->reader_waiting) {
                w.seen = received;
                w.last_change = now;
            } else if (now - std::max(w.last_change, call->wait_since) >= w.limit) {
                over = true;
                const double seconds = std::chrono::duration<double>(w.limit).count();
                call->abandon(fmt::format("No progress on {} for {:g} s", call->method, seconds));
            }
        }
        if (over) {
            if (i + 1 < watched_.size()) {
                w = std::move(watched_.back());
            }
            watched_.pop_back();
        } else {
            ++i;
        }
    }
}

// A server stream's reader that waits for a message is watched for a stalled
// server (see StallWatch); a reader that takes its time is never counted
// against the server (the silence counts only from the start of its wait).
asio::awaitable<CallResult<std::optional<std::string>>> stream_next(std::shared_ptr<StreamCall> call) {
    const auto limit = call->inactivity_limit();
    if (limit.count() <= 0 || call->method.empty() || call->done()) {
        co_return co_await call->next();
    }
    if (!call->watched) {
        call->watched = true;
        call->connection()->watch_stall(call);
    }
    call->reader_waiting = true;
    call->wait_since = std::chrono::steady_clock::now();
    auto r = co_await call->next();
    call->reader_waiting = false;
    co_return r;
}

asio::awaitable<tev_helper::Result<void>> first_connection(std::shared_ptr<ChannelImpl> impl) {
    auto c = co_await impl->ready();
    if (!c) {
        // Only this text may reach the user, so it says why after the words
        // callers know ("transport error").
        const std::string cause = c.error().transport ? c.error().transport->detail : c.error().message;
        co_return tev_helper::fail(cause.empty() ? std::string("transport error") : "transport error: " + cause);
    }
    co_return tev_helper::Result<void>{};
}

} // namespace detail

// -------------------------------------------------------------- public API

Channel::Channel(std::shared_ptr<detail::ChannelImpl> impl) : impl_(std::move(impl)) {}

Channel::~Channel() {
    impl_->interrupt->interrupt();
    asio::post(impl_->strand, [impl = impl_] { impl->close(); });
}

const std::string& Channel::authority() const { return impl_->authority; }

std::uint64_t Channel::connections_made() const { return impl_->connections_made; }

std::size_t Channel::queued_requests() const { return impl_->slots->queued(); }

std::size_t Channel::waiting_for_queue() const { return impl_->slots->waiting(); }

asio::awaitable<tev_helper::Result<std::shared_ptr<Channel>>>
Channel::open(asio::any_io_executor executor, ChannelOptions options) {
    if (!detail::host_makes_uri(options.host)) {
        co_return tev_helper::fail("invalid URI");
    }
    auto impl = std::make_shared<detail::ChannelImpl>(executor, std::move(options));
    auto first = co_await tev_helper::run_on(impl->strand, detail::first_connection(impl));
    if (!first) {
        co_return tev_helper::fail(std::move(first.error()));
    }
    co_return std::shared_ptr<Channel>(new Channel(std::move(impl)));
}

RawServerStream::RawServerStream(std::shared_ptr<detail::StreamCall> call) : call_(std::move(call)) {}
RawServerStream::RawServerStream(RawServerStream&&) noexcept = default;
RawServerStream& RawServerStream::operator=(RawServerStream&&) noexcept = default;
RawServerStream::~RawServerStream() = default; // StreamCall resets an unfinished stream

asio::awaitable<CallResult<std::optional<std::string>>> RawServerStream::next() {
    // A message that has arrived already is taken here: no hand-over to the
    // strand and back for each one of a long stream of small messages.
    if (auto m = call_->take_buffered()) {
        co_return std::move(m);
    }
    auto call = call_;
    co_return co_await tev_helper::run_on(call->strand(), detail::stream_next(call));
}

const Metadata& RawServerStream::headers() const { return call_->headers(); }
const Metadata& RawServerStream::trailers() const { return call_->trailers(); }

std::shared_ptr<RequestStream> RequestStream::make(asio::any_io_executor executor, std::size_t capacity,
                                                   std::shared_ptr<SpentBuffers> spent) {
    auto rs = std::shared_ptr<RequestStream>(new RequestStream());
    rs->queue_ = std::make_shared<detail::RequestQueue>(std::move(executor), capacity);
    rs->queue_->spent = spent ? std::move(spent) : std::make_shared<SpentBuffers>();
    return rs;
}

RequestStream::~RequestStream() {
    // Ends a drain still waiting for a producer that went away unfinished.
    // After a clean finish the end marker may still wait in the queue, and
    // closing would throw it away (a closed channel hands out nothing it
    // still buffers); the pump, or a drain, stops at the marker anyway.
    if (!queue_->finished) {
        queue_->chan.close();
    }
}

asio::awaitable<bool> RequestStream::send(std::string message) {
    if (queue_->ended) {
        co_return false;
    }
    queue_->queued.fetch_add(1, std::memory_order_relaxed);
    std::error_code ec;
    co_await queue_->chan.async_send(std::error_code{}, std::make_shared<detail::RequestQueue::Item>(false, std::move(message)),
                                     detail::as_continuation(co_await asio::this_coro::executor, ec));
    co_return !ec;
}

asio::awaitable<bool> RequestStream::finish() {
    queue_->finished = true;
    std::error_code ec;
    co_await queue_->chan.async_send(std::error_code{}, std::make_shared<detail::RequestQueue::Item>(true, std::string()),
                                     detail::as_continuation(co_await asio::this_coro::executor, ec));
    co_return !ec;
}

void RequestStream::fail(std::string reason) { queue_->fail(std::move(reason)); }

std::string RequestStream::spare_buffer() { return queue_->spent->take(); }

asio::awaitable<CallResult<Reply<std::string>>>
Client::unary_raw(std::string path, std::string request, Metadata metadata) const {
    auto channel = channel_;
    auto config = config_;
    auto framed = detail::frame_message(request, config.send_compression == Compression::Zstd);
    if (!framed) {
        co_return std::unexpected(std::move(framed.error()));
    }
    auto impl = channel->impl();
    impl->interrupt->interrupt();
    co_return co_await tev_helper::run_on(
        impl->strand, impl->unary(config, std::move(path), std::move(*framed), std::move(metadata)));
}

asio::awaitable<CallResult<RawServerStream>>
Client::server_streaming_raw(std::string path, std::string request, Metadata metadata) const {
    auto channel = channel_;
    auto config = config_;
    auto framed = detail::frame_message(request, config.send_compression == Compression::Zstd);
    if (!framed) {
        co_return std::unexpected(std::move(framed.error()));
    }
    auto impl = channel->impl();
    impl->interrupt->interrupt();
    auto call = co_await tev_helper::run_on(
        impl->strand, impl->server_streaming(config, std::move(path), std::move(*framed), std::move(metadata)));
    if (!call) {
        co_return std::unexpected(std::move(call.error()));
    }
    co_return RawServerStream(std::move(*call));
}

asio::awaitable<CallResult<Reply<std::string>>>
Client::client_streaming_raw(std::string path, std::shared_ptr<RequestStream> requests, Metadata metadata) const {
    auto channel = channel_;
    auto impl = channel->impl();
    impl->interrupt->interrupt();
    co_return co_await tev_helper::run_on(
        impl->strand, impl->client_streaming(config_, std::move(path), requests->queue(), std::move(metadata)));
}

} // namespace tev_grpc
