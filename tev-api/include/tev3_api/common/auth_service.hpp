#pragma once

// The request layer under every service client of one API client: client
// headers, Basic or Session authorization, the session id the server hands
// out, and one more attempt of a request after a transport failure or a
// rejected session.
//
// One AuthService is made per API client; its copies (one per service
// client) share the channel and the session slot, so a session id that any
// call receives is used by every later call of that API client. Two API
// clients never share a session, even with the same server and user.
//
// Neither the password nor the session id appears in any log event, error
// text or formatter: the type has no formatter at all.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tev3_api/common/async_rw_lock.hpp"
#include "tev_grpc/client.hpp"
#include "tev_grpc/status.hpp"

namespace tev3_api::common {

inline constexpr std::string_view CLIENT_VERSION = "3.18.1";
inline constexpr std::string_view STABLE_CLIENT_NAME = "tev-stable-client";
inline constexpr std::string_view INTERNAL_CLIENT_NAME = "tev-internal-client";
// Bytes of one request kept for a second attempt: five million, not 5 MiB.
inline constexpr std::size_t REPLAY_BODY_LIMIT = 5'000'000;

// The session id of one API client, behind an asynchronous reader-writer
// lock that is never held across a request to the server.
class SessionSlot {
public:
    asio::awaitable<std::optional<std::string>> read();
    asio::awaitable<void> store(std::optional<std::string> id);

private:
    AsyncRwLock lock_;
    std::optional<std::string> id_;
};

// Whether `value` may travel as a header value: bytes 32 to 126 and tab.
bool is_visible_header_text(std::string_view value) noexcept;

// The request side of a client-streaming call that can be sent twice.
//
// A producer queues encoded messages (bounded: `send` waits while the queue
// is full) and ends with `finish`, or gives up with `fail`. The layer passes
// them to the call and keeps a copy of each while the request's total stays
// within REPLAY_BODY_LIMIT (5 + message length per message, as framed), so
// that a second attempt can send them again and then go on with the
// producer. Once the total passes the limit the copies are freed and the
// request can no longer be repeated.
class RequestStream {
public:
    static std::shared_ptr<RequestStream> make(asio::any_io_executor executor, std::size_t capacity = 16);
    ~RequestStream();
    RequestStream(const RequestStream&) = delete;
    RequestStream& operator=(const RequestStream&) = delete;

    // False when the call no longer takes messages (it ended).
    asio::awaitable<bool> send(std::string message);
    asio::awaitable<bool> finish();
    void fail(std::string reason);
    // An empty buffer to encode the next message into, reusing the memory
    // of a message already sent when there is one. Any thread.
    [[nodiscard]] std::string spare_buffer();

    struct State;
    [[nodiscard]] const std::shared_ptr<State>& state() const { return state_; }

private:
    RequestStream() = default;
    std::shared_ptr<State> state_;
};

// Producer handle that abandons the stream when dropped unfinished.
class RequestWriter {
public:
    explicit RequestWriter(std::shared_ptr<RequestStream> stream) : stream_(std::move(stream)) {}
    RequestWriter(RequestWriter&&) noexcept = default;
    RequestWriter& operator=(RequestWriter&&) noexcept = default;
    ~RequestWriter() {
        if (stream_ && !done_) {
            stream_->fail("request stream dropped");
        }
    }
    asio::awaitable<bool> write(std::string message) { co_return co_await stream_->send(std::move(message)); }
    asio::awaitable<bool> finish() {
        done_ = true;
        co_return co_await stream_->finish();
    }
    void fail(std::string reason) {
        done_ = true;
        stream_->fail(std::move(reason));
    }

private:
    std::shared_ptr<RequestStream> stream_;
    bool done_ = false;
};

class AuthService {
public:
    AuthService(std::shared_ptr<tev_grpc::Channel> channel, std::string user, std::string password,
                std::string_view client_name);

    // Copies share the channel and the session slot.
    AuthService(const AuthService&) = default;
    AuthService& operator=(const AuthService&) = default;
    AuthService(AuthService&&) noexcept = default;
    AuthService& operator=(AuthService&&) noexcept = default;

    // `md` with exactly one `authorization`: "Session " + the stored id, or
    // "Basic " + base64(user ":" password) while none is stored.
    asio::awaitable<tev_grpc::Metadata> authorize(tev_grpc::Metadata md) const;

    // One request, answered by a stream of messages (a unary call reads one
    // of them). The attempt and its single retry end when the reply's
    // headers arrive; failures while reading the messages are the caller's.
    asio::awaitable<tev_grpc::CallResult<tev_grpc::RawServerStream>>
    call_server_streaming(std::string path, std::string request, tev_grpc::CallConfig config,
                          tev_grpc::Metadata md = {}) const;

    // A stream of requests, answered by one message.
    asio::awaitable<tev_grpc::CallResult<tev_grpc::Reply<std::string>>>
    call_client_streaming(std::string path, std::shared_ptr<RequestStream> requests, tev_grpc::CallConfig config,
                          tev_grpc::Metadata md = {}) const;

    [[nodiscard]] const std::shared_ptr<tev_grpc::Channel>& channel() const { return channel_; }
    [[nodiscard]] const std::shared_ptr<SessionSlot>& session() const { return session_; }
    [[nodiscard]] std::string_view client_name() const { return client_name_; }
    [[nodiscard]] std::string_view client_version() const { return CLIENT_VERSION; }

private:
    [[nodiscard]] tev_grpc::Metadata with_client_headers(tev_grpc::Metadata md) const;
    asio::awaitable<void> take_session_id(const tev_grpc::Metadata& headers) const;
    // Whether a failed first attempt is sent once more (logs the reason).
    [[nodiscard]] bool retry_after(const tev_grpc::Status& status, std::string_view path) const;

    std::shared_ptr<tev_grpc::Channel> channel_;
    std::string user_;
    std::string password_;
    std::shared_ptr<SessionSlot> session_;
    std::string_view client_name_;
};

} // namespace tev3_api::common
