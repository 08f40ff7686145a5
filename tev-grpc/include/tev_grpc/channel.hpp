#pragma once

// One TLS + HTTP/2 connection to one server, shared by every call made
// through it.
//
// `Channel::open` connects eagerly: TCP (or the connector's tunnel), TLS with
// ALPN "h2", and the HTTP/2 SETTINGS exchange all succeed before it returns,
// so an unreachable server or a bad certificate fails the opening itself.
// If the connection breaks later, the calls in flight fail and the next call
// connects again with the same settings.
//
// In front of the connection is a queue of `request_queue` requests: calls
// waiting for the connection to be made or for a stream the server allows
// (its SETTINGS_MAX_CONCURRENT_STREAMS). A call leaves the queue when its
// request headers go out; further callers wait for room, in order, rather
// than fail.
//
// A connection whose peer vanished without closing it (a half-open TCP
// connection) is found out by an HTTP/2 PING: when calls are waiting and
// nothing has arrived for `ping_after_silence`, a PING goes out, and if
// nothing at all arrives within `ping_timeout` the connection is dropped:
// its calls fail with "transport error" and the next call reconnects. A
// connection that receives anything, a busy stream's data or the PING's
// answer, is never cut. While the server stays silent after answering, the
// probe repeats only every `ping_repeat_without_data`, as servers' PING
// policies demand.
//
// Thread model: a channel is used through shared_ptr from any thread and any
// coroutine; everything it does runs on one strand of the executor it was
// opened on, where one nghttp2 session per connection is driven.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tev_grpc/byte_stream.hpp"
#include "tev_helper/error.hpp"

namespace tev_grpc {

struct ChannelOptions {
    std::string host; // host name or IP address, verbatim
    std::uint16_t port = 0;
    // PEM text of the trust anchors (see TlsConfig::trust_pem).
    std::optional<std::string> trust_pem;
    // How the byte stream to host:port is made; null means direct TCP.
    std::shared_ptr<Connector> connector;
    // Bound on setting up one connection: connector (TCP, proxy), TLS and
    // the HTTP/2 SETTINGS exchange. Without it a server that accepts TCP but
    // never answers the handshake would hang the opening for ever. Calls
    // themselves keep no deadline.
    std::chrono::milliseconds connect_timeout{30000};
    // HTTP/2 windows we grant the server; large so that a stream is not held
    // to 64 KiB per round trip.
    std::uint32_t stream_window = 8u << 20;
    std::uint32_t connection_window = 64u << 20;
    // Requests waiting in front of the connection (see above).
    std::size_t request_queue = 1024;
    // Silence, while calls wait, after which the connection is probed.
    std::chrono::milliseconds ping_after_silence{30000};
    // Time the probe's answer (or any other frame) may take.
    std::chrono::milliseconds ping_timeout{20000};
    // Shortest time between two probes while the server sends no headers
    // or data: servers commonly refuse PINGs more often than every 5
    // minutes on such a connection and close it, with its calls, after a
    // few (grpc-core and grpc-go servers alike).
    std::chrono::milliseconds ping_repeat_without_data{300000};
    // HTTP/2 over plain TCP (prior knowledge: no TLS, no ALPN) for "http://"
    // endpoints such as a local trace collector; `trust_pem` is unused then.
    bool plaintext = false;
};

namespace detail {
class ChannelImpl;
}

class Channel {
public:
    // Opens the channel on `executor` (a strand is made on it). For any
    // failure of the connection set-up the error's message starts with
    // "transport error" and goes on with the cause, e.g. "transport error:
    // cannot connect to 127.0.0.1:4000: Connection refused" ("invalid URI"
    // for a host that makes no URI).
    static asio::awaitable<tev_helper::Result<std::shared_ptr<Channel>>>
    open(asio::any_io_executor executor, ChannelOptions options);

    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // "host:port", the :authority of every request.
    [[nodiscard]] const std::string& authority() const;

    // Number of connections made so far (1 after open; grows on reconnect).
    [[nodiscard]] std::uint64_t connections_made() const;

    // Requests in the queue in front of the connection, and callers waiting
    // for room in it.
    [[nodiscard]] std::size_t queued_requests() const;
    [[nodiscard]] std::size_t waiting_for_queue() const;

    [[nodiscard]] const std::shared_ptr<detail::ChannelImpl>& impl() const { return impl_; }

private:
    explicit Channel(std::shared_ptr<detail::ChannelImpl> impl);
    std::shared_ptr<detail::ChannelImpl> impl_;
};

} // namespace tev_grpc
