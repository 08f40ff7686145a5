/*
 * Runs the HTTP/2 peer as a child process and checks it from outside: a raw TCP connect shows
 * whether its port is open, curl sends it requests, and the records it reports are compared as
 * JSON. The other cases take a peer that refuses its arguments and a port with no listener.
 */
#include "tev_testing/peers.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "tev_testing/paths.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/test_certs.hpp"

namespace tev_testing {
namespace {

// Connects over loopback and sends nothing, so one probe serves the TLS and the plain peer alike.
bool accepts_tcp(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

TEST(Peers, H2PeerListensAndStopsCleanly) {
    for (Tls tls : {Tls::On, Tls::Off}) {
        Peer peer = start_h2_peer({}, tls);
        EXPECT_EQ(peer.address(), "127.0.0.1:" + std::to_string(peer.port));
        EXPECT_TRUE(accepts_tcp(peer.port));
        auto status = peer.process.stop();
        EXPECT_TRUE(status.success()) << status.describe() << "\n" << peer.process.stderr_text();
        // A successful exit status alone would not show that the listener is gone, so the port is
        // probed again.
        EXPECT_FALSE(accepts_tcp(peer.port));
    }
}

// curl as an independent HTTP/2 client: the peer's records arrive in order
// and tell a clean request end apart.
TEST(Peers, H2PeerRecordsEachRequest) {
    Peer peer = start_h2_peer();
    TempDir dir;
    // A gRPC message is a flag byte, a four-byte big-endian length and the payload: 0, then 0 0 0
    // 2, then "hi", seven bytes in all. The length argument is needed because the literal starts
    // with a NUL. The payload bytes 0x68 0x69 come back below as "6869".
    auto body = dir.write_file("body", std::string("\0\0\0\0\x02hi", 7));  // one message of two bytes
    for (const char* path : {"/First/Call", "/Second/Call"}) {
        auto r = run("curl", {"--silent", "--show-error", "--http2", "--cacert", TestCerts::get().ca.pem.string(),
                              "-X", "POST", "-H", "content-type: application/grpc", "-H", "tev-client: curl",
                              "--data-binary", "@" + body.string(),
                              "--output", "/dev/null", "https://localhost:" + std::to_string(peer.port) + path});
        ASSERT_TRUE(r.status.success()) << r.stderr_text;
    }
    auto records = wait_for_h2_records(peer.process, 2);
    EXPECT_EQ(records[0]["path"], "/First/Call");
    EXPECT_EQ(records[1]["path"], "/Second/Call");
    for (const auto& rec : records) {
        EXPECT_EQ(rec["end"], "end_stream");
        EXPECT_EQ(rec["scenario"], "echo");
        EXPECT_EQ(rec["messages"], 1);
        EXPECT_EQ(rec["first_message_hex"], "6869");
        // curl adds headers of its own, so the pair is searched for instead of being expected at a
        // fixed place.
        EXPECT_NE(std::find(rec["headers"].begin(), rec["headers"].end(), nlohmann::json::array({"tev-client", "curl"})),
                  rec["headers"].end());
    }
}

TEST(Peers, StartFailureCarriesThePeersOwnWords) {
    try {
        start_h2_peer({"--scenario", "no-such-scenario"});
        FAIL() << "no exception";
    } catch (const ChildProcessError& e) {
        EXPECT_NE(std::string(e.what()).find("invalid choice: 'no-such-scenario'"), std::string::npos) << e.what();
    }
}

TEST(Peers, UnusedPortRefusesConnections) {
    EXPECT_FALSE(accepts_tcp(unused_port()));
}

}  // namespace
}  // namespace tev_testing
