#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "tev_grpc/byte_stream.hpp"

namespace tev_grpc {

WaitInterrupt::WaitInterrupt() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WaitInterrupt::~WaitInterrupt() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void WaitInterrupt::interrupt() {
    if (fd_ >= 0 && waiting_.load(std::memory_order_seq_cst)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }
}

void WaitInterrupt::end_wait(bool interrupted) {
    waiting_.store(false, std::memory_order_seq_cst);
    if (interrupted) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
    }
}

namespace {

// The socket is driven with non-blocking system calls of our own. It waits
// in one of two ways: through the run time's reactor, or, where the reader
// allows it, by blocking its thread in ppoll for a short while. For the
// second the socket must not be registered with the reactor, or the thread
// that watches the reactor wakes for the same bytes; it is registered only
// around the waits that go through the reactor.
class TcpStream final : public ByteStream {
public:
    TcpStream(asio::any_io_executor executor, int fd) : fd_(fd), desc_(std::move(executor)) {}
    ~TcpStream() override { close(); }

    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
        IoResult r;
        // After a read that did not fill the buffer the socket is most
        // likely empty: a blocking wait then starts with ppoll, which
        // returns at once if bytes are there, rather than with a read that
        // fails.
        bool try_read = !(drained_ && may_block());
        for (;;) {
            if (fd_ < 0) {
                r.ec = asio::error::bad_descriptor;
                co_return r;
            }
            if (try_read) {
                const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
                if (n > 0) {
                    r.bytes = static_cast<std::size_t>(n);
                    drained_ = r.bytes < buffer.size();
                    co_return r;
                }
                if (n == 0) {
                    r.ec = asio::error::eof;
                    co_return r;
                }
                if (errno == EINTR) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    r.ec = std::error_code(errno, asio::error::get_system_category());
                    co_return r;
                }
            }
            try_read = true;
            if (may_block() && block_until_ready(POLLIN, block_limit_)) {
                continue;
            }
            if (auto ec = co_await wait(asio::posix::descriptor_base::wait_read)) {
                r.ec = ec;
                co_return r;
            }
        }
    }

    asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
        IoResult r;
        const auto* p = static_cast<const char*>(buffer.data());
        std::size_t done = 0;
        while (done < buffer.size()) {
            if (fd_ < 0) {
                r.ec = asio::error::bad_descriptor;
                break;
            }
            const auto n = ::send(fd_, p + done, buffer.size() - done, MSG_NOSIGNAL);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                r.ec = std::error_code(errno, asio::error::get_system_category());
                break;
            }
            // A full send buffer during an upload: the peer is reading it,
            // room comes soon, and this thread has the next bytes ready.
            if (write_limit_.count() > 0 && write_interrupt_ && block_until_ready(POLLOUT, write_limit_)) {
                continue;
            }
            if (auto ec = co_await wait(asio::posix::descriptor_base::wait_write)) {
                r.ec = ec;
                break;
            }
        }
        r.bytes = done;
        co_return r;
    }

    void close() override {
        if (fd_ < 0) {
            return;
        }
        ::shutdown(fd_, SHUT_RDWR);
        if (registered_) {
            std::error_code ignored;
            desc_.close(ignored); // closes the socket; waits end with operation_aborted
            registered_ = false;
        } else {
            ::close(fd_);
        }
        fd_ = -1;
    }

    void allow_blocking_read(std::chrono::microseconds limit, std::shared_ptr<WaitInterrupt> interrupt) override {
        block_limit_ = limit;
        if (interrupt != interrupt_) {
            interrupt_ = std::move(interrupt);
        }
    }
    void allow_blocking_write(std::chrono::microseconds limit, std::shared_ptr<WaitInterrupt> interrupt) override {
        write_limit_ = limit;
        write_interrupt_ = std::move(interrupt);
    }

private:
    [[nodiscard]] bool may_block() const { return block_limit_.count() > 0 && interrupt_ && interrupt_->fd() >= 0; }

    // Blocks this thread until the socket is ready for `events` (true), or
    // until the limit passes or someone interrupts (false: wait through the
    // reactor, which frees the thread for the work that interrupted).
    //
    // Waiting for input needs the socket out of the reactor, or the thread
    // that watches the reactor would wake for the same bytes. Waiting for
    // room does not: the reactor watches for room only after a write waited
    // through it, so a write may block while a read waits in the reactor.
    bool block_until_ready(short events, std::chrono::microseconds limit_us) {
        const auto& interrupt = events == POLLIN ? interrupt_ : write_interrupt_;
        if (events == POLLIN) {
            if (pending_ > 0) {
                return false; // a wait through the reactor keeps the registration
            }
            if (registered_) {
                (void)desc_.release(); // leaves the descriptor open
                registered_ = false;
            }
        }
        pollfd fds[2] = {{fd_, events, 0}, {interrupt->fd(), POLLIN, 0}};
        const auto us = limit_us.count();
        const timespec limit{static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000) * 1000};
        interrupt->begin_wait();
        int rc = 0;
        do {
            rc = ::ppoll(fds, 2, &limit, nullptr);
        } while (rc < 0 && errno == EINTR);
        // An interrupt that came just after the wait ended is taken by the
        // next wait, which then goes through the reactor once: harmless.
        const bool interrupted = rc > 0 && fds[1].revents != 0;
        interrupt->end_wait(interrupted);
        return rc > 0 && fds[0].revents != 0 && !interrupted;
    }

    asio::awaitable<std::error_code> wait(asio::posix::descriptor_base::wait_type what) {
        std::error_code ec;
        if (!registered_) {
            desc_.assign(fd_, ec);
            if (ec) {
                co_return ec;
            }
            registered_ = true;
        }
        ++pending_;
        co_await desc_.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
        --pending_;
        co_return ec;
    }

    int fd_;
    asio::posix::stream_descriptor desc_;
    bool registered_ = false;
    int pending_ = 0; // waits under way through the reactor
    bool drained_ = false;
    std::chrono::microseconds block_limit_{0};
    std::shared_ptr<WaitInterrupt> interrupt_;
    std::chrono::microseconds write_limit_{0};
    std::shared_ptr<WaitInterrupt> write_interrupt_;
};

class DirectConnector final : public Connector {
public:
    asio::awaitable<tev_helper::Result<std::unique_ptr<ByteStream>>>
    connect(asio::any_io_executor executor, std::string host, std::uint16_t port) override {
        co_return co_await tcp_connect(std::move(executor), std::move(host), port);
    }
};

} // namespace

asio::awaitable<tev_helper::Result<std::unique_ptr<ByteStream>>>
tcp_connect(asio::any_io_executor executor, std::string host, std::uint16_t port) {
    asio::ip::tcp::resolver resolver(executor);
    std::error_code ec;
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return tev_helper::failf("cannot resolve {}: {}", host, ec.message());
    }
    asio::ip::tcp::socket socket(executor);
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return tev_helper::failf("cannot connect to {}:{}: {}", host, port, ec.message());
    }
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    // The stream makes its own system calls on the descriptor: it leaves
    // the reactor here and joins it only for waits that go through it.
    const int fd = socket.release(ec);
    if (ec) {
        co_return tev_helper::failf("cannot connect to {}:{}: {}", host, port, ec.message());
    }
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        const auto err = errno;
        ::close(fd);
        co_return tev_helper::failf("cannot connect to {}:{}: {}", host, port, std::strerror(err));
    }
    co_return std::make_unique<TcpStream>(std::move(executor), fd);
}

std::shared_ptr<Connector> direct_connector() {
    static auto connector = std::make_shared<DirectConnector>();
    return connector;
}

} // namespace tev_grpc
