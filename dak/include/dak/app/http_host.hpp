#pragma once

// The loopback HTTP host of the bridge, for browser tests and headless use.
// Bound to 127.0.0.1 only; every request must carry the per-launch token
// (256 bits, as the first path segment: http://127.0.0.1:<port>/<token>/...),
// name this host in `Host` and, when it has an `Origin`, come from this
// host's own origin. It serves the embedded page (with the bridge script
// added as a same-origin file) and one POST endpoint per invoke. No CORS
// headers are ever sent, so no foreign page can read an answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "dak/app/assets.hpp"
#include "dak/app/bridge.hpp"

namespace dak::app {

// What one peer may hold of the host. Each time-out closes the connection;
// a request cut off in its head or body is answered 408 first.
struct HttpHostLimits {
    // From a request's first byte to the end of its head.
    std::chrono::milliseconds header_timeout{10'000};
    // From the end of a head to the end of its body.
    std::chrono::milliseconds body_timeout{60'000};
    // A kept-alive connection waiting for its next request, and a peer that
    // does not take its answer.
    std::chrono::milliseconds idle_timeout{60'000};
    std::size_t max_head_bytes = 64 * 1024;
    std::size_t max_body_bytes = 64 * 1024 * 1024;
    // Bodies and the JSON trees made of them, across all requests at once.
    // A request that does not fit beside the others is answered 503, one
    // that could never fit 413.
    std::size_t max_bytes_in_flight = 256 * 1024 * 1024;
};

// Counters for tests and diagnostics.
struct HttpHostStats {
    std::uint64_t accept_failures = 0;
    std::uint64_t open_connections = 0;
    std::size_t bytes_in_flight = 0;
};

class HttpHost {
public:
    // port 0 picks a free one.
    HttpHost(asio::io_context& io, Bridge& bridge, const FrontendAssetSet& assets, std::uint16_t port = 0,
             HttpHostLimits limits = {});
    ~HttpHost();

    void start();
    void stop();

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] HttpHostStats stats() const;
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
