#pragma once

// TLS for the channel: the certificate file loader and the client handshake
// over any ByteStream (memory BIOs, so TLS also runs inside a proxy tunnel).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_grpc/byte_stream.hpp"
#include "tev_helper/error.hpp"

namespace tev_grpc {

// Reads a certificate file and returns PEM text. The extension (upper-cased)
// decides: PEM and CRT are returned as read, DER is wrapped as one PEM
// block. Errors: "No extension: " + path ("No extension" for an empty
// path), "Unknown extension", "Could not read certificate: " + path + " ("
// + the system's reason + ")" (that reason also as cause).
tev_helper::Result<std::string> load_certificate(const std::string& path);

struct TlsConfig {
    // Name checked against the certificate (a DNS name, or an IP address
    // matched against the certificate's IP entries) and sent as SNI when
    // it is a name.
    std::string server_name;
    // PEM text whose certificates are the only trust anchors. Without it,
    // the system's default trust store is used.
    std::optional<std::string> trust_pem;
    // Protocols offered through ALPN; the server must select the first.
    std::vector<std::string> alpn = {"h2"};
    // Where the connection goes ("host:port"): a session the server handed
    // out resumes the next connection to the same place, name and trust.
    std::string peer;
};

// Runs the client handshake over `inner` and returns the encrypted stream.
// Failures carry the reason (certificate check, ALPN, handshake). The
// process keeps one context a trust and the last session of each server:
// a later connection resumes it (no full handshake, the chain checked
// once, at the session's full handshake).
asio::awaitable<tev_helper::Result<std::unique_ptr<ByteStream>>>
tls_connect(std::unique_ptr<ByteStream> inner, TlsConfig config);

} // namespace tev_grpc
