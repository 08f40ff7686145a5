#include "tev_network_helper/channel.hpp"

#include "tev_grpc/tls.hpp"
#include "tev_helper/log.hpp"
#include "tev_network_helper/connectors.hpp"

namespace tev_network_helper {

namespace {
constexpr std::string_view kTarget = "tev_network_helper";
}

std::string endpoint_uri(const std::string& host, std::uint16_t port) {
    return "https://" + host + ":" + std::to_string(port);
}

asio::awaitable<tev_helper::Result<std::shared_ptr<tev_grpc::Channel>>>
create_channel(asio::any_io_executor executor, ProxyMode proxy, std::string host,
               std::optional<std::string> cert_path, std::uint16_t port, ChannelSettings settings) {
    tev_grpc::ChannelOptions options;
    if (cert_path) {
        auto pem = tev_grpc::load_certificate(*cert_path);
        if (!pem) co_return std::unexpected(std::move(pem).error());
        options.trust_pem = std::move(*pem);
    }

    const auto uri = endpoint_uri(host, port);
    if (!parse_url(uri)) co_return tev_helper::fail("invalid URI");

    std::optional<ProxyKind> kind;
    if (std::holds_alternative<Custom>(proxy)) {
        kind = std::get<Custom>(std::move(proxy)).kind;
    } else if (std::holds_alternative<SystemProxy>(proxy)) {
        const auto& source = settings.system_proxy ? *settings.system_proxy : live_system_proxy_source();
        kind = proxy_for_destination(uri, system_proxy_matcher(source));
    }
    if (kind) {
        TEV_DEBUG(kTarget, "Use a proxy", tev_helper::log::field("proxy", *kind));
        options.connector = proxy_connector(std::move(*kind));
    }

    options.host = std::move(host);
    options.port = port;
    options.connect_timeout = settings.connect_timeout;
    options.ping_after_silence = settings.ping_after_silence;
    options.ping_timeout = settings.ping_timeout;
    co_return co_await tev_grpc::Channel::open(std::move(executor), std::move(options));
}

} // namespace tev_network_helper
