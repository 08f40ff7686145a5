/*
 * Opens loopback channels to the echo peer, plaintext or TLS, and computes the payload the peer is
 * expected to generate.
 */
#include "grpc_peer/client.hpp"

#include <climits>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace grpc_peer {

std::shared_ptr<grpc::Channel> make_channel(std::uint16_t port, const std::optional<std::filesystem::path>& ca_pem) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(INT_MAX);
    args.SetMaxSendMessageSize(INT_MAX);
    const std::string target = "127.0.0.1:" + std::to_string(port);
    if (!ca_pem) return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    std::ifstream in(*ca_pem, std::ios::binary);
    // Stops here because gRPC falls back to its default roots when given an empty root list.
    if (!in) throw std::runtime_error("cannot read " + ca_pem->string());
    grpc::SslCredentialsOptions options;
    options.pem_root_certs.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    args.SetSslTargetNameOverride("localhost");
    return grpc::CreateCustomChannel(target, grpc::SslCredentials(options), args);
}

std::string expected_payload(std::size_t size) {
    std::string out(size, '\0');
    // Must match payload_of in the peer's main.cpp: byte 250 is 250, byte 251 is 0 again.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
    return out;
}

}  // namespace grpc_peer
