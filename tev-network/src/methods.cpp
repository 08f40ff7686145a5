/*
 * Looks up entries of the table `all` by full path or by service and method name, and gives call
 * kinds as text. Both lookups scan the table and return a pointer into it, or nullptr when no
 * entry matches.
 */
#include "tev_network/methods.hpp"

#include <algorithm>

namespace tev_network::methods {

const Method* find(std::string_view path) noexcept {
    const auto* it = std::ranges::find(all, path, &Method::path);
    return it == all.end() ? nullptr : &*it;
}

const Method* find(std::string_view service, std::string_view method) noexcept {
    const auto* it = std::ranges::find_if(
        all, [&](const Method& m) { return m.service == service && m.method == method; });
    return it == all.end() ? nullptr : &*it;
}

std::string_view to_string(CallKind kind) noexcept {
    switch (kind) {
        case CallKind::unary:
            return "unary";
        case CallKind::server_streaming:
            return "server streaming";
        case CallKind::client_streaming:
            return "client streaming";
    }
    // Reached by a value that no case lists.
    return "unknown";
}

}  // namespace tev_network::methods
