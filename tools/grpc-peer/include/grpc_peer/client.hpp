#pragma once

// A grpc++ client of the echo peer, for tests and benchmarks that compare
// our own transport with an independent one.

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "echo.grpc.pb.h"

namespace grpc_peer {

// A channel to 127.0.0.1:port: plaintext without `ca_pem`, otherwise TLS
// trusting that PEM file and checking the name "localhost". Messages are
// not size-limited in either direction.
std::shared_ptr<grpc::Channel> make_channel(std::uint16_t port,
                                            const std::optional<std::filesystem::path>& ca_pem = std::nullopt);

inline std::unique_ptr<EchoService::Stub> make_stub(std::uint16_t port,
                                                    const std::optional<std::filesystem::path>& ca_pem = std::nullopt) {
    return EchoService::NewStub(make_channel(port, ca_pem));
}

// The payload the peer generates for `reply_size` bytes: byte i is i % 251.
std::string expected_payload(std::size_t size);

}  // namespace grpc_peer
