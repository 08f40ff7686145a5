#pragma once

// The three proxy handshakes on a stream that is already open to the proxy.
// The connectors open TCP (and TLS for an https proxy) and hand the stream
// to one of these; the fuzz target and the tests hand them any stream.
//
// Each takes over the stream: on success it comes back as the tunnel to
// host:port (behind a PrefixedStream when the proxy sent bytes past its
// reply), on failure it is dropped and the error says why. An error quotes
// at most the first line of what the proxy said, cut short, in printable
// form, and never with the credentials we sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "tev_grpc/byte_stream.hpp"
#include "tev_helper/error.hpp"

namespace tev_network_helper::detail {

using StreamResult = tev_helper::Result<std::unique_ptr<tev_grpc::ByteStream>>;

// The most an HTTP proxy's reply headers may take.
inline constexpr std::size_t kMaxConnectReply = 8192;

// HTTP CONNECT. `auth` is the whole "Proxy-Authorization" value.
asio::awaitable<StreamResult> http_connect_handshake(std::unique_ptr<tev_grpc::ByteStream> stream,
                                                     const std::string& host, std::uint16_t port,
                                                     const std::optional<std::string>& auth);

// SOCKS4 CONNECT; a host that is not an IPv4 address goes in the 4a form.
asio::awaitable<StreamResult> socks4_handshake(std::unique_ptr<tev_grpc::ByteStream> stream, const std::string& host,
                                               std::uint16_t port);

using SocksLogin = std::pair<std::string, std::string>;

// The SOCKS5 CONNECT request for host:port, or why none can be made (a host
// name or a login part longer than the protocol's 255 bytes). The connector
// asks before it opens the proxy, so that such a request costs no
// connection.
tev_helper::Result<std::string> socks5_connect_request(const std::string& host, std::uint16_t port,
                                                       const std::optional<SocksLogin>& auth);

// SOCKS5: method choice, the user and password login when `auth` is given
// and the proxy asks for it, then CONNECT; each step waits for the proxy's
// answer to the one before.
asio::awaitable<StreamResult> socks5_handshake(std::unique_ptr<tev_grpc::ByteStream> stream, const std::string& host,
                                               std::uint16_t port, const std::optional<SocksLogin>& auth);

} // namespace tev_network_helper::detail
