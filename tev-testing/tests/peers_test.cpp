#include "tev_testing/peers.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tev_testing/paths.hpp"

namespace tev_testing {
namespace {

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
        EXPECT_FALSE(accepts_tcp(peer.port));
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
