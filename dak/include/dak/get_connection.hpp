#pragma once

// Opening the clients of one command from its connection record.
//
// No connection lives between two commands: each command turns its Login
// into a ready client here and drops it when it ends. Every failure comes
// back as one line of text (the outermost message only), never with the
// password, the session id or proxy credentials in it.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "dak/records/login.hpp"
#include "tev3_api/stable_api.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_helper/error.hpp"
#include "tev_network_helper/channel.hpp"
#include "tev_network_helper/proxy.hpp"

namespace dak::get_connection {

inline constexpr std::string_view kInvalidProxy =
    "Invalid proxy configuration. Only Socks4, Socks5 and HTTP proxies are supported";

// What one opening needs of a Login. Lives only for that opening.
struct ConnectionSettings {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    // Always present, also when the record's text is empty.
    std::optional<std::string> cert_path;
    tev_network_helper::ProxyMode proxy = tev_network_helper::NoProxy{};
    // Run the process-wide logging set-up first; proxy_settings leaves it
    // off, so an opening never installs logging.
    bool init_logging = false;
    bool skip_compression_check = false;
};

// The settings of `login`. `useProxy` false ignores `proxyUrl`; true with
// no URL means the system's proxy settings. The only failure is
// kInvalidProxy.
tev_helper::Result<ConnectionSettings> proxy_settings(const Login& login);

// The stable client of the server `login` names. Runs on a task of the
// asynchronous run time.
asio::awaitable<tev_helper::Result<tev3_api::stable_api::TevStableApi>>
get_connection(Login login, tev_network_helper::ChannelSettings channel_settings = {});

// The internal client, returned only after the server's version passed the
// check (at least 3.18.0, below 4.0.0).
asio::awaitable<tev_helper::Result<tev3_api::TevApi>>
get_internal_connection(Login login, tev_network_helper::ChannelSettings channel_settings = {});

} // namespace dak::get_connection

// Diagnostic form: the password is never shown, proxy credentials only as
// present or absent.
template <>
struct fmt::formatter<dak::get_connection::ConnectionSettings> : fmt::formatter<std::string_view> {
    auto format(const dak::get_connection::ConnectionSettings& s, fmt::format_context& ctx) const {
        std::string proxy = std::visit(
            [](const auto& mode) -> std::string {
                using M = std::decay_t<decltype(mode)>;
                if constexpr (std::is_same_v<M, tev_network_helper::Custom>) {
                    return fmt::format("Custom({})", mode.kind);
                } else if constexpr (std::is_same_v<M, tev_network_helper::SystemProxy>) {
                    return "SystemProxy";
                } else {
                    return "NoProxy";
                }
            },
            s.proxy);
        auto text = fmt::format("ConnectionSettings {{ host: \"{}\", port: {}, user: \"{}\", password: <redacted>, "
                                "cert_path: {}, proxy: {}, init_logging: {}, skip_compression_check: {} }}",
                                s.host, s.port, s.user, s.cert_path ? "\"" + *s.cert_path + "\"" : "None", proxy,
                                s.init_logging, s.skip_compression_check);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
