#pragma once

// A TCP proxy in front of a test server that can lose what the server sends
// back: once told to hold replies it reads the server's bytes and drops
// them, and cut() then closes every connection it carries. A test holds the
// replies while the server handles a call and cuts once the server's journal
// shows the call done: the client has sent everything, the server has
// stored it, and the client never hears so. The bytes pass through as they
// are (TLS included), so the client talks to the real server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dak::test_proxy {

class CuttingProxy {
public:
    explicit CuttingProxy(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) throw std::runtime_error("proxy: no socket");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0) {
            ::close(listener_);
            throw std::runtime_error("proxy: cannot listen");
        }
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0) {
            ::close(listener_);
            throw std::runtime_error("proxy: no pipe");
        }
        thread_ = std::thread([this] { loop(); });
    }
    ~CuttingProxy() {
        stop_ = true;
        wake();
        thread_.join();
        for (auto& p : pairs_) close_pair(p);
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

    // From now on the server's bytes are read and dropped.
    void hold_replies() { holding_ = true; }

    // Closes every connection carried so far; later ones pass as usual.
    void cut() {
        cut_requested_ = true;
        wake();
        while (cut_requested_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

private:
    struct Pair {
        int client = -1;
        int server = -1;
    };

    void wake() { (void)!::write(wake_[1], "x", 1); }

    static void close_pair(Pair& p) {
        if (p.client >= 0) ::close(p.client);
        if (p.server >= 0) ::close(p.server);
        p.client = p.server = -1;
    }

    int connect_upstream() const {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(upstream_port_);
        if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
        if (s >= 0) ::close(s);
        return -1;
    }

    // Moves what `from` has to `to`; false when either side ended.
    static bool pass(int from, int to, bool drop) {
        std::array<char, 65536> buffer{};
        const auto n = ::read(from, buffer.data(), buffer.size());
        if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
        if (drop) return true;
        for (ssize_t sent = 0; sent < n;) {
            const auto w = ::send(to, buffer.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
            if (w <= 0) return false;
            sent += w;
        }
        return true;
    }

    void loop() {
        while (!stop_) {
            if (cut_requested_) {
                holding_ = false;
                for (auto& p : pairs_) close_pair(p);
                pairs_.clear();
                cut_requested_ = false;
            }
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const auto& p : pairs_) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
            if (fds[0].revents != 0) {
                std::array<char, 64> drain{};
                (void)!::read(wake_[0], drain.data(), drain.size());
            }
            if (fds[1].revents & POLLIN) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    const int server = connect_upstream();
                    if (server < 0) {
                        ::close(client);
                    } else {
                        pairs_.push_back({client, server});
                    }
                }
            }
            const std::size_t polled = (fds.size() - 2) / 2;
            std::vector<Pair> kept;
            for (std::size_t i = 0; i < polled; ++i) {
                Pair p = pairs_[i];
                bool alive = true;
                if (fds[2 + 2 * i].revents != 0) alive = pass(p.client, p.server, false);
                if (alive && fds[3 + 2 * i].revents != 0) alive = pass(p.server, p.client, holding_);
                if (alive) {
                    kept.push_back(p);
                } else {
                    close_pair(p);
                }
            }
            // Connections accepted in this round have no poll entry yet.
            for (std::size_t i = polled; i < pairs_.size(); ++i) kept.push_back(pairs_[i]);
            pairs_ = std::move(kept);
        }
    }

    std::uint16_t upstream_port_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<bool> holding_{false};
    std::atomic<bool> cut_requested_{false};
    std::vector<Pair> pairs_;
    std::thread thread_;
};

} // namespace dak::test_proxy
