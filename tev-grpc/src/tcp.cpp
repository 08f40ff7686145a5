#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tev_grpc/byte_stream.hpp"

namespace tev_grpc {
namespace {

// Reads and writes are first tried at once on the non-blocking socket and
// only wait through the reactor when the socket is not ready. An operation
// that waits completes through the run time's queue, which on a pool of
// threads can mean a hand-over to another thread; bytes that are already
// there, or room in the send buffer, need none.
class TcpStream final : public ByteStream {
public:
    explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
        std::error_code ignored;
        socket_.non_blocking(true, ignored);
    }

    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
        IoResult r;
        if (!drained_) {
            r.bytes = socket_.read_some(buffer, r.ec);
            if (r.ec != asio::error::would_block && r.ec != asio::error::try_again) {
                // A read that did not fill the buffer most likely took all
                // there was: the next one goes straight to the reactor, which
                // tries the socket once more itself before it waits, so an
                // empty socket costs one failed read instead of two.
                drained_ = !r.ec && r.bytes < buffer.size();
                co_return r;
            }
            r.ec.clear();
        }
        r.bytes = co_await socket_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, r.ec));
        drained_ = !r.ec && r.bytes < buffer.size();
        co_return r;
    }
    asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
        IoResult r;
        std::size_t done = 0;
        while (done < buffer.size()) {
            std::size_t n = socket_.write_some(buffer + done, r.ec);
            if (r.ec) {
                break;
            }
            done += n;
        }
        if (!r.ec) {
            r.bytes = done;
            co_return r;
        }
        if (r.ec != asio::error::would_block && r.ec != asio::error::try_again) {
            r.bytes = done;
            co_return r;
        }
        r.ec.clear();
        auto rest = co_await asio::async_write(socket_, buffer + done, asio::redirect_error(asio::use_awaitable, r.ec));
        r.bytes = done + rest;
        co_return r;
    }
    void close() override {
        std::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    asio::ip::tcp::socket socket_;
    bool drained_ = false;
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
    co_return std::make_unique<TcpStream>(std::move(socket));
}

std::shared_ptr<Connector> direct_connector() {
    static auto connector = std::make_shared<DirectConnector>();
    return connector;
}

} // namespace tev_grpc
