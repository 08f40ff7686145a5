#include "tev_network_helper/connectors.hpp"

#include <fmt/format.h>

#include "proxy_handshake.hpp"
#include "tev_grpc/tls.hpp"

namespace tev_network_helper {

namespace {

using detail::StreamResult;

// Opens TCP to the proxy named by `dst`, with TLS on top for an https proxy.
asio::awaitable<StreamResult> open_proxy(asio::any_io_executor ex, const std::string& dst) {
    const auto addr = proxy_address(dst);
    if (!addr) co_return tev_helper::failf("proxy URI does not parse: {}", dst);
    auto tcp = co_await tev_grpc::tcp_connect(ex, addr->first, addr->second);
    if (!tcp) co_return std::unexpected(std::move(tcp.error()).context("cannot reach the proxy"));
    if (!dst.starts_with("https://")) co_return tcp;
    tev_grpc::TlsConfig tls;
    tls.server_name = addr->first;
    tls.alpn = {};
    tls.peer = fmt::format("{}:{}", addr->first, addr->second);
    auto secured = co_await tev_grpc::tls_connect(std::move(*tcp), std::move(tls));
    if (!secured) co_return std::unexpected(std::move(secured.error()).context("TLS to the proxy failed"));
    co_return secured;
}

class TunnelConnector final : public tev_grpc::Connector {
public:
    explicit TunnelConnector(Tunnel t) : t_(std::move(t)) {}

    asio::awaitable<StreamResult> connect(asio::any_io_executor ex, std::string host, std::uint16_t port) override {
        auto stream = co_await open_proxy(ex, t_.dst);
        if (!stream) co_return stream;
        co_return co_await detail::http_connect_handshake(std::move(*stream), host, port, t_.auth);
    }

private:
    Tunnel t_;
};

class Socks4Connector final : public tev_grpc::Connector {
public:
    explicit Socks4Connector(SocksV4 s) : s_(std::move(s)) {}

    asio::awaitable<StreamResult> connect(asio::any_io_executor ex, std::string host, std::uint16_t port) override {
        auto stream = co_await open_proxy(ex, s_.dst);
        if (!stream) co_return stream;
        co_return co_await detail::socks4_handshake(std::move(*stream), host, port);
    }

private:
    SocksV4 s_;
};

class Socks5Connector final : public tev_grpc::Connector {
public:
    explicit Socks5Connector(SocksV5 s) : s_(std::move(s)) {}

    asio::awaitable<StreamResult> connect(asio::any_io_executor ex, std::string host, std::uint16_t port) override {
        // A request the protocol cannot carry fails before the proxy is
        // opened.
        if (auto request = detail::socks5_connect_request(host, port, s_.auth); !request) {
            co_return std::unexpected(std::move(request).error());
        }
        auto stream = co_await open_proxy(ex, s_.dst);
        if (!stream) co_return stream;
        co_return co_await detail::socks5_handshake(std::move(*stream), host, port, s_.auth);
    }

private:
    SocksV5 s_;
};

} // namespace

std::shared_ptr<tev_grpc::Connector> proxy_connector(ProxyKind kind) {
    return std::visit(
        [](auto&& k) -> std::shared_ptr<tev_grpc::Connector> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Tunnel>) {
                return std::make_shared<TunnelConnector>(std::move(k));
            } else if constexpr (std::is_same_v<K, SocksV4>) {
                return std::make_shared<Socks4Connector>(std::move(k));
            } else {
                return std::make_shared<Socks5Connector>(std::move(k));
            }
        },
        std::move(kind));
}

} // namespace tev_network_helper
