#pragma once

// The channel of one API client: always TLS and HTTP/2, straight to the
// server or through a proxy, connected before it is returned.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tev_grpc/channel.hpp"
#include "tev_helper/error.hpp"
#include "tev_network_helper/proxy.hpp"

namespace tev_network_helper {

struct ChannelSettings {
    // Bound on setting up a connection (TCP, proxy, TLS, HTTP/2).
    std::chrono::milliseconds connect_timeout{30000};
    // Silence, while calls wait, after which the connection is probed with
    // an HTTP/2 PING, and how long its answer may take before the
    // connection is dropped (see tev_grpc::ChannelOptions).
    std::chrono::milliseconds ping_after_silence{30000};
    std::chrono::milliseconds ping_timeout{20000};
    // Where the system proxy settings come from (SystemProxy only).
    const SystemProxySource* system_proxy = nullptr;
};

// "https://" + host + ":" + port: the endpoint URI of a server.
std::string endpoint_uri(const std::string& host, std::uint16_t port);

// Builds and connects the channel. Outermost messages of its errors: the
// certificate loader's ("No extension: " + path, "Unknown extension", "Could
// not read certificate: " + path + " (" + reason + ")"), "invalid URI", and for every failure of the TLS
// configuration, the proxy or the connection "transport error: " followed
// by the cause ("transport error: proxy authorization required").
asio::awaitable<tev_helper::Result<std::shared_ptr<tev_grpc::Channel>>>
create_channel(asio::any_io_executor executor, ProxyMode proxy, std::string host,
               std::optional<std::string> cert_path, std::uint16_t port, ChannelSettings settings = {});

} // namespace tev_network_helper
