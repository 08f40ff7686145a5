// start.sh, which scripts/run.sh uses for the demo: the certificate authority
// is made once and kept, so the certificate file saved in the program stays
// valid from one run to the next; a port that is taken falls back to a free
// one and says so; the servers answer over TLS checked against that
// authority.

#include <filesystem>
#include <regex>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tev_testing/child_process.hpp>
#include <tev_testing/paths.hpp>
#include <tev_testing/temp_dir.hpp>

namespace {

namespace fs = std::filesystem;

// A loopback port held by a listening socket for the life of the object.
class HeldPort {
public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("cannot hold a loopback port");
        }
        port_ = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(DemoStart, KeepsItsCertificateAuthorityAndFallsBackFromATakenPort) {
    tev_testing::TempDir dir("demo-start");
    const fs::path tls = dir / "tls";
    HeldPort taken;
    tev_testing::ChildOptions o;
    o.env["DEMO_TLS_DIR"] = tls.string();
    o.env["SOURCE_PORT"] = std::to_string(taken.port());
    o.env["DESTINATION_PORT"] = "0";
    const std::string script = tev_testing::source_file("tools/test-server/start.sh").string();

    std::string first_ca;
    for (int run = 0; run < 2; ++run) {
        tev_testing::ChildProcess start("bash", {script, tev_testing::binary_dir().string()}, o);
        start.wait_for_line(std::regex("^source: port " + std::to_string(taken.port()) +
                                       " is taken; using a free port instead"));
        auto ports = start.wait_for_lines(std::regex(R"(^(source|destination): listening on 127\.0\.0\.1:(\d+)$)"), 2);
        const std::string ca = tev_testing::read_file(tls / "ca.pem");
        if (run == 0) {
            first_ca = ca;
        } else {
            EXPECT_EQ(ca, first_ca) << "the authority the program trusts is kept";
        }
        // Both servers prove their certificate against that authority.
        for (const auto& line : ports) {
            EXPECT_NE(line.groups[2], std::to_string(taken.port()));
            auto r = tev_testing::run("openssl",
                                      {"s_client", "-connect", "127.0.0.1:" + line.groups[2], "-CAfile",
                                       (tls / "ca.pem").string(), "-verify_return_error", "-verify_ip", "127.0.0.1",
                                       "-brief"},
                                      {}, std::chrono::seconds(20));
            // The gRPC server drops a connection that speaks no HTTP/2, so
            // the verdict is read, not the exit status.
            EXPECT_NE(r.stderr_text.find("Verification: OK"), std::string::npos) << line.line << ": " << r.stderr_text;
        }
        auto status = start.stop();
        (void)status;
    }
    struct stat st {};
    ASSERT_EQ(::stat((tls / "ca.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the authority's key is the user's alone";
    ASSERT_EQ(::stat((tls / "server.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

}  // namespace
