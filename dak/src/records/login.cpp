/*
 * Renders a Login as text for diagnostics, with the password masked and the user information cut
 * from the proxy URL. The stream operator goes through to_debug_string, so both give the same
 * text.
 */
#include "dak/records/login.hpp"

#include <ostream>

#include "tev_helper/quoted.hpp"

namespace dak {

std::string redact_proxy_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos) {
        authority_end = url.size();
    }
    const auto authority = url.substr(authority_start, authority_end - authority_start);
    // The last '@' ends the user information: a password may hold '@' itself.
    const auto at = authority.rfind('@');
    // An '@' after the first '/', '?' or '#' lies outside the authority, so it does not count.
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    std::string out(url.substr(0, authority_start));
    out += "***";
    out += url.substr(authority_start + at);
    return out;
}

std::string to_debug_string(const Login& login) {
    std::string out = "Login { host: " + tev_helper::quoted(login.host);
    out += ", port: " + std::to_string(login.port);
    out += ", user: " + tev_helper::quoted(login.user);
    // The mask is the same for every password, an empty one included.
    out += ", password: \"***\"";
    out += ", cert_path: " + tev_helper::quoted(login.cert_path);
    out += login.use_proxy ? ", use_proxy: true" : ", use_proxy: false";
    out += ", proxy_url: ";
    if (login.proxy_url) {
        out += "Some(" + tev_helper::quoted(redact_proxy_url(*login.proxy_url)) + ")";
    } else {
        out += "None";
    }
    out += " }";
    return out;
}

std::ostream& operator<<(std::ostream& out, const Login& login) { return out << to_debug_string(login); }

} // namespace dak
