#include "tev3_api/common/auth_service.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tev3_api/common/method_effects.hpp"
#include "tev_helper/guard.hpp"
#include "tev_helper/base64.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/opentelemetry_helper.hpp"
#include "tev_helper/run_on.hpp"

namespace tev3_api::common {

namespace {

constexpr std::string_view kTarget = "tev3_api::common";
constexpr std::string_view kReplayTarget = "tev3_api::retry_helper";

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void set_header(tev_grpc::Metadata& md, std::string_view name, std::string value) {
    std::erase_if(md, [&](const auto& kv) { return iequals(kv.first, name); });
    md.emplace_back(std::string(name), std::move(value));
}

const std::string* find_header(const tev_grpc::Metadata& md, std::string_view name) {
    for (const auto& [k, v] : md) {
        if (iequals(k, name)) {
            return &v;
        }
    }
    return nullptr;
}

tev_grpc::Status buffer_exhausted() {
    return tev_grpc::Status(tev_grpc::Code::ResourceExhausted, "Buffer contains too many items");
}

} // namespace

// ------------------------------------------------------------------ session

asio::awaitable<std::optional<std::string>> SessionSlot::read() {
    auto hold = co_await lock_.read();
    co_return id_;
}

asio::awaitable<void> SessionSlot::store(std::optional<std::string> id) {
    auto hold = co_await lock_.write();
    id_ = std::move(id);
}

bool is_visible_header_text(std::string_view value) noexcept {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c >= 32 && c <= 126) || c == '\t';
    });
}

// ----------------------------------------------------------- request stream

struct RequestStream::State {
    struct Item {
        bool end = false;
        std::string bytes;
    };
    // Items travel as pointers: asio 1.22's channel relocates a std::string
    // carried by value badly under GCC 12.
    using Chan = asio::experimental::concurrent_channel<void(std::error_code, std::shared_ptr<Item>)>;

    State(asio::any_io_executor ex, std::size_t capacity) : chan(std::move(ex), capacity) {}

    void fail(std::string reason) {
        {
            std::lock_guard g(mutex);
            if (!failure) {
                failure = std::move(reason);
            }
        }
        chan.close();
    }
    std::optional<std::string> failure_reason() {
        std::lock_guard g(mutex);
        return failure;
    }

    Chan chan;
    // Buffers the transport has sent, shared by every attempt of the call.
    std::shared_ptr<tev_grpc::SpentBuffers> spent = std::make_shared<tev_grpc::SpentBuffers>();
    std::mutex mutex;
    std::optional<std::string> failure;
    // Set once the call is over: further sends answer false at once.
    std::atomic<bool> ended{false};
    // Set by the producer's finish(): the end marker is (being) queued.
    std::atomic<bool> finish_queued{false};

    // The rest is touched only by the attempts of the call, one at a time.
    std::vector<std::string> sent;             // kept for a second attempt
    std::size_t budget = REPLAY_BODY_LIMIT + 1; // 0 once the limit was passed
    bool finished = false;                     // the producer ended cleanly
    std::optional<std::string> failed;         // the producer gave up

    // Counts a message passed to the call; keeps it while the budget lasts.
    void keep(const std::string& message) {
        std::size_t n = message.size() + 5;
        bool fits = n < budget;
        budget = fits ? budget - n : 0;
        if (fits) {
            sent.push_back(message);
        } else if (!sent.empty()) {
            TEV_TRACE(kReplayTarget, "Buffered maximum capacity, discarding buffer",
                      tev_helper::log::field("buf.size", sent.size()));
            std::vector<std::string>().swap(sent);
        }
    }
    [[nodiscard]] bool replayable() const { return budget > 0; }
};

std::shared_ptr<RequestStream> RequestStream::make(asio::any_io_executor executor, std::size_t capacity) {
    auto rs = std::shared_ptr<RequestStream>(new RequestStream());
    rs->state_ = std::make_shared<State>(std::move(executor), std::max<std::size_t>(capacity, 1));
    return rs;
}

RequestStream::~RequestStream() {
    // Ends a drain still waiting for a producer that went away unfinished.
    // After a clean finish the end marker may still wait in the queue, and
    // closing would throw it away (a closed channel hands out nothing it
    // still buffers).
    if (state_ && !state_->finish_queued) {
        state_->chan.close();
    }
}

asio::awaitable<bool> RequestStream::send(std::string message) {
    if (state_->ended) {
        co_return false;
    }
    std::error_code ec;
    auto item = std::make_shared<State::Item>(State::Item{false, std::move(message)});
    co_await state_->chan.async_send(std::error_code{}, std::move(item), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

asio::awaitable<bool> RequestStream::finish() {
    if (state_->ended) {
        co_return false;
    }
    state_->finish_queued = true;
    std::error_code ec;
    auto item = std::make_shared<State::Item>(State::Item{true, {}});
    co_await state_->chan.async_send(std::error_code{}, std::move(item), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

void RequestStream::fail(std::string reason) { state_->fail(std::move(reason)); }

std::string RequestStream::spare_buffer() { return state_->spent->take(); }

namespace {

// Takes and drops what a producer still queues after its call ended, so
// that a producer waiting for room wakes up (closing the channel would not
// wake a waiting sender) and learns from its next send that the call is
// over. Ends at the producer's end marker, or when the producer fails or
// goes away (the channel closes).
asio::awaitable<void> drain(std::shared_ptr<RequestStream::State> src) {
    for (;;) {
        std::error_code ec;
        std::shared_ptr<RequestStream::State::Item> item;
        try {
            item = co_await src->chan.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        } catch (...) {
            co_return;
        }
        if (ec || !item || item->end) {
            co_return;
        }
    }
}

struct PumpDone {
    explicit PumpDone(asio::any_io_executor ex) : signal(std::move(ex)) {}
    bool done = false;
    asio::steady_timer signal;
    // Stops the pump. Owned here, not by the attempt: an attempt that is
    // given up ends at once, while the pump's frame still holds the slot.
    asio::cancellation_signal cancel;
};

// Feeds one attempt of a client stream: first, for a second attempt, what
// the first one passed on, then what the producer sends next.
asio::awaitable<void> pump(std::shared_ptr<RequestStream::State> src, std::shared_ptr<tev_grpc::RequestStream> out,
                           bool replay, std::shared_ptr<PumpDone> done) {
    struct Finally {
        std::shared_ptr<PumpDone> d;
        ~Finally() {
            d->done = true;
            d->signal.cancel();
        }
    } finally{done};

    if (replay) {
        TEV_TRACE(kReplayTarget, "Replay");
        for (const auto& message : src->sent) {
            TEV_TRACE(kReplayTarget, "Replaying body");
            if (!co_await out->send(message)) {
                co_return;
            }
        }
        if (src->finished) {
            TEV_TRACE(kReplayTarget, "Complete");
            co_await out->finish();
            co_return;
        }
        if (src->failed) {
            out->fail(*src->failed);
            co_return;
        }
        TEV_TRACE(kReplayTarget, "Fetch other parts");
    }
    for (;;) {
        std::error_code ec;
        std::shared_ptr<RequestStream::State::Item> item;
        TEV_TRACE(kReplayTarget, "Polling initial frame");
        try {
            item = co_await src->chan.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        } catch (...) {
            co_return;
        }
        // What was taken from the producer is recorded before anything
        // else, so that a second attempt cannot lose it.
        if (!ec && item) {
            if (item->end) {
                TEV_TRACE(kReplayTarget, "Initial frame completed");
                src->finished = true;
            } else {
                src->keep(item->bytes);
            }
        }
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            co_return;
        }
        if (ec || !item) {
            auto reason = src->failure_reason();
            if (reason) {
                src->failed = *reason;
                out->fail(*reason);
            }
            co_return;
        }
        if (item->end) {
            co_await out->finish();
            co_return;
        }
        if (!co_await out->send(std::move(item->bytes))) {
            co_return;
        }
    }
}

// One attempt of a client stream, on a strand of its own so that the pump
// and the wait for its end never run at once.
asio::awaitable<tev_grpc::CallResult<tev_grpc::Reply<std::string>>>
client_attempt(tev_grpc::Client client, std::string path, std::shared_ptr<RequestStream::State> src,
               tev_grpc::Metadata md, bool replay) {
    auto ex = co_await asio::this_coro::executor;
    auto out = tev_grpc::RequestStream::make(ex, 8, src->spent);
    auto done = std::make_shared<PumpDone>(ex);
    // The completion handler keeps the signal alive until the spawned pump
    // has let go of its slot.
    asio::co_spawn(ex, pump(src, out, replay, done),
                   asio::bind_cancellation_slot(done->cancel.slot(), [done, out](const std::exception_ptr& failure) {
                       // A pump ended by an exception (an allocation
                       // refused) fails its attempt: a request stream left
                       // open would wait for the rest of the upload, and the
                       // server with it, for ever.
                       if (failure) {
                           out->fail(tev_helper::exception_text(failure));
                       }
                   }));
    // However the attempt ends (also when its caller gives up and it ends
    // by an exception), the pump stops with it.
    struct StopPump {
        std::shared_ptr<PumpDone> d;
        ~StopPump() {
            if (!d->done) {
                d->cancel.emit(asio::cancellation_type::terminal);
            }
        }
    } stop_pump{done};
    auto result = co_await client.client_streaming_raw(std::move(path), out, std::move(md));
    if (!done->done) {
        done->cancel.emit(asio::cancellation_type::terminal);
    }
    while (!done->done) {
        done->signal.expires_at(std::chrono::steady_clock::time_point::max());
        std::error_code ec;
        co_await done->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return result;
}

} // namespace

// ------------------------------------------------------------- auth service

AuthService::AuthService(std::shared_ptr<tev_grpc::Channel> channel, std::string user, std::string password,
                         std::string_view client_name)
    : channel_(std::move(channel)),
      user_(std::move(user)),
      password_(std::move(password)),
      session_(std::make_shared<SessionSlot>()),
      client_name_(client_name) {}

tev_grpc::Metadata AuthService::with_client_headers(tev_grpc::Metadata md) const {
    // The trace context goes first, so that the client headers set below win
    // over anything of the same name.
    tev_helper::opentelemetry_helper::inject_trace_context(md);
    // Constants that always pass the header-value check.
    set_header(md, "tev-client", std::string(client_name_));
    set_header(md, "tev-client-version", std::string(CLIENT_VERSION));
    return md;
}

asio::awaitable<tev_grpc::Metadata> AuthService::authorize(tev_grpc::Metadata md) const {
    std::string value;
    {
        auto id = co_await session_->read();
        if (id) {
            TEV_DEBUG(kTarget, "Use a session id for authentication");
            value = "Session " + *id;
        } else {
            TEV_DEBUG(kTarget, "Use user/password for authentication");
            std::string credentials;
            credentials.reserve(user_.size() + 1 + password_.size());
            credentials += user_;
            credentials += ':';
            credentials += password_;
            value = "Basic " + tev_helper::base64_encode(credentials);
        }
    }
    set_header(md, "authorization", std::move(value));
    co_return md;
}

asio::awaitable<void> AuthService::take_session_id(const tev_grpc::Metadata& headers) const {
    const std::string* id = find_header(headers, "SESSION_ID");
    if (!id) {
        co_return;
    }
    TEV_DEBUG(kTarget, "Got a session_id");
    if (is_visible_header_text(*id)) {
        co_await session_->store(*id);
    } else {
        co_await session_->store(std::nullopt);
    }
}

bool AuthService::retry_after(const tev_grpc::Status& status, std::string_view path) const {
    if (status.transport && !status.trailers_only && status.message == "transport error" &&
        !find_header(status.metadata, ":status")) {
        if (is_state_changing(path) && !status.request_not_sent()) {
            // The request may have reached the server and done its change;
            // a second copy would do it again.
            TEV_INFO(kTarget, "Transport error after a request that may have reached the server, not repeated",
                     tev_helper::log::field("error", status.to_string()));
            return false;
        }
        TEV_INFO(kTarget, "Transport error, retry request", tev_helper::log::field("error", status.to_string()));
        return true;
    }
    if (status.trailers_only) {
        TEV_INFO(kTarget, "got an error?", tev_helper::log::field("status", status.to_string()));
        if (status.code == tev_grpc::Code::Unauthenticated && status.message == "Invalid session") {
            TEV_DEBUG(kTarget, "Retry request due do invalid session");
            return true;
        }
    }
    return false;
}

asio::awaitable<tev_grpc::CallResult<tev_grpc::RawServerStream>>
AuthService::call_server_streaming(std::string path, std::string request, tev_grpc::CallConfig config,
                                   tev_grpc::Metadata md) const {
    tev_grpc::Client client(channel_, config);
    auto base = with_client_headers(std::move(md));
    // The single message as framed on the wire: 5 bytes of prefix.
    const bool replayable = request.size() + 5 <= REPLAY_BODY_LIMIT;

    auto first_md = co_await authorize(base);
    // Arguments of awaited calls are named values: GCC 12 mishandles
    // temporaries made inside a co_await expression.
    std::string first_path = path;
    std::string first_body = replayable ? std::string(request) : std::move(request);
    auto first = co_await client.server_streaming_raw(std::move(first_path), std::move(first_body), std::move(first_md));
    if (first) {
        co_await take_session_id(first->headers());
        co_return first;
    }
    if (!retry_after(first.error(), path)) {
        co_return first;
    }
    co_await session_->store(std::nullopt);
    if (!replayable) {
        TEV_TRACE(kReplayTarget, "Cannot replay buffered body, maximum buffer length reached");
        co_return std::unexpected(buffer_exhausted());
    }
    auto second_md = co_await authorize(std::move(base));
    auto second = co_await client.server_streaming_raw(std::move(path), std::move(request), std::move(second_md));
    co_return second;
}

asio::awaitable<tev_grpc::CallResult<tev_grpc::Reply<std::string>>>
AuthService::call_client_streaming(std::string path, std::shared_ptr<RequestStream> requests,
                                   tev_grpc::CallConfig config, tev_grpc::Metadata md) const {
    tev_grpc::Client client(channel_, config);
    auto base = with_client_headers(std::move(md));
    auto src = requests->state();
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // However the call ends, the producer is told so; one that has not
    // finished is drained, never left waiting for room.
    struct EndSource {
        std::shared_ptr<RequestStream::State> s;
        ~EndSource() {
            s->ended = true;
            if (!s->finished) {
                asio::co_spawn(s->chan.get_executor(), drain(s), asio::detached);
            }
        }
    } end_source{src};

    auto first_md = co_await authorize(base);
    auto first_attempt = client_attempt(client, path, src, std::move(first_md), false);
    auto first = co_await tev_helper::run_on(strand, std::move(first_attempt));
    if (first) {
        co_await take_session_id(first->headers);
        co_return first;
    }
    if (!retry_after(first.error(), path)) {
        co_return first;
    }
    co_await session_->store(std::nullopt);
    if (!src->replayable()) {
        TEV_TRACE(kReplayTarget, "Cannot replay buffered body, maximum buffer length reached");
        co_return std::unexpected(buffer_exhausted());
    }
    auto second_md = co_await authorize(std::move(base));
    auto second_attempt = client_attempt(client, std::move(path), src, std::move(second_md), true);
    co_return co_await tev_helper::run_on(strand, std::move(second_attempt));
}

} // namespace tev3_api::common
