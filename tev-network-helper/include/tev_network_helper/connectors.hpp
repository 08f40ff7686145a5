#pragma once

// Connectors that reach a storage server through a proxy: HTTP CONNECT,
// SOCKS4 (with the 4a host-name form) and SOCKS5 (with user and password
// login). TLS to the storage server runs end to end inside the finished
// tunnel; the connectors only build the tunnel.
//
// An https proxy is spoken to over TLS (verified against the system's trust
// store), so that its "Proxy-Authorization" credentials never cross the
// network in the clear.

#include <memory>

#include "tev_grpc/byte_stream.hpp"
#include "tev_network_helper/proxy.hpp"

namespace tev_network_helper {

// The connector for one resolved proxy. Host names are always handed to
// the proxy for resolution.
std::shared_ptr<tev_grpc::Connector> proxy_connector(ProxyKind kind);

} // namespace tev_network_helper
