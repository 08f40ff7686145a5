#pragma once

// The loopback HTTP host of the bridge, for browser tests and headless use.
// Bound to 127.0.0.1 only; every request must carry the per-launch token
// (256 bits, as the first path segment: http://127.0.0.1:<port>/<token>/...),
// name this host in `Host` and, when it has an `Origin`, come from this
// host's own origin. It serves the embedded page (with the bridge script
// added as a same-origin file) and one POST endpoint per invoke. No CORS
// headers are ever sent, so no foreign page can read an answer.

#include <cstdint>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "dak/app/assets.hpp"
#include "dak/app/bridge.hpp"

namespace dak::app {

class HttpHost {
public:
    // port 0 picks a free one.
    HttpHost(asio::io_context& io, Bridge& bridge, const FrontendAssetSet& assets, std::uint16_t port = 0);
    ~HttpHost();

    void start();
    void stop();

    [[nodiscard]] std::uint16_t port() const;
    // http://127.0.0.1:<port>/ without the token: safe to log.
    [[nodiscard]] std::string base_url() const;
    // The page's address with the token. Never logged; printed only to stdout.
    [[nodiscard]] std::string page_url() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// 64 hexadecimal digits from the system's random source.
std::string make_token();

// The script that defines window.__FERROX_BRIDGE__ over the invoke endpoint.
std::string_view http_bridge_script();

} // namespace dak::app
