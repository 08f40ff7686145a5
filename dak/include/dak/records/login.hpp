#pragma once

// The connection record: which storage server a command talks to and how.
//
// The password, and any credentials inside the proxy URL, never leave this
// record in text: the formatter, the stream form and the reading errors all
// hide them.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "dak/records/reader.hpp"

namespace dak {

struct Login {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    // Certificate file for TLS; an empty text is an empty path.
    std::string cert_path;
    bool use_proxy = false;
    // Used only with use_proxy: absent means the system's proxy settings.
    std::optional<std::string> proxy_url;

    friend bool operator==(const Login&, const Login&) = default;
};

// The proxy URL with its user name and password replaced by "***"
// ("socks5://***@proxy:1080"); a URL without credentials is returned as is.
std::string redact_proxy_url(std::string_view url);

// Diagnostic form without the password and the proxy credentials.
std::string to_debug_string(const Login& login);
std::ostream& operator<<(std::ostream& out, const Login& login);

} // namespace dak

namespace dak::records {

template <>
struct RecordTraits<Login> {
    static constexpr std::string_view name = "Login";
    // The front end writes the connection record only as an object.
    static constexpr bool object_form_only = true;
    static constexpr auto fields = std::tuple{
        required("host", &Login::host),
        required("port", &Login::port),
        required("user", &Login::user),
        secret(required("password", &Login::password)),
        required("certPath", &Login::cert_path),
        required("useProxy", &Login::use_proxy),
        secret(optional("proxyUrl", &Login::proxy_url)),
    };
};

} // namespace dak::records

template <>
struct fmt::formatter<dak::Login> : fmt::formatter<std::string_view> {
    auto format(const dak::Login& login, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(dak::to_debug_string(login), ctx);
    }
};
