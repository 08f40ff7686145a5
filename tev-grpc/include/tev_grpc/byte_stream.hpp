#pragma once

// The byte stream a gRPC connection runs over, and the connector seam.
//
// A Connector yields a stream that is already connected to the target
// host:port — straight over TCP, or through a proxy tunnel. The channel then
// runs TLS and HTTP/2 over it, end to end with the server, whatever the
// stream is. To add a proxy kind, implement Connector::connect: open the
// proxy with `tcp_connect` (or wrap it in `tls_connect` for a proxy spoken to
// over TLS), do the proxy's handshake on that stream, and return it. The
// channel bounds the whole set-up (connector, TLS, HTTP/2) by its connect
// time-out and cancels the coroutine when it expires, so a connector needs
// no time-out of its own; it must only use cancellable asio operations.
//
// All operations of one stream are made from one strand; a stream never sees
// two reads or two writes at once, but may see a read and a write at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include "tev_helper/error.hpp"

namespace tev_grpc {

struct IoResult {
    std::error_code ec; // asio::error::eof at the end of the stream
    std::size_t bytes = 0;
};

// Ends a reader's blocking wait (ByteStream::allow_blocking_read) from any
// thread, so that work queued behind the reader runs without waiting for
// the wait's limit.
class WaitInterrupt {
public:
    WaitInterrupt();
    ~WaitInterrupt();
    WaitInterrupt(const WaitInterrupt&) = delete;
    WaitInterrupt& operator=(const WaitInterrupt&) = delete;

    // Cheap when nobody waits: one atomic load.
    void interrupt();

    // For the waiting stream: the descriptor that becomes readable on
    // interrupt(), and the flag that says a wait is under way.
    [[nodiscard]] int fd() const { return fd_; }
    void begin_wait() { waiting_.store(true, std::memory_order_seq_cst); }
    // `interrupted`: the descriptor became readable and is cleared here.
    void end_wait(bool interrupted);

private:
    int fd_ = -1;
    std::atomic<bool> waiting_{false};
};

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads at least one byte unless the stream ends or fails.
    virtual asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) = 0;
    // Writes all of `buffer`.
    virtual asio::awaitable<IoResult> write_all(asio::const_buffer buffer) = 0;
    // Closes at once; pending operations complete with an error.
    virtual void close() = 0;
    // Until changed: a read that finds no data may wait for it by blocking
    // the calling thread for up to `limit` (zero: never), ended early by
    // `interrupt`, before it waits through the run time. The caller allows
    // it only when the reply is the next thing that can happen: the thread
    // that waits then goes on with the reply itself, where a wait through a
    // pool of threads wakes a second thread to watch the sockets and costs
    // both a context switch. A stream that cannot block ignores the hint.
    virtual void allow_blocking_read(std::chrono::microseconds limit, std::shared_ptr<WaitInterrupt> interrupt) {
        (void)limit;
        (void)interrupt;
    }
    // The same for a write that finds the socket's send buffer full (a large
    // upload): it waits for room on its own thread for up to `limit` before
    // it waits through the run time.
    virtual void allow_blocking_write(std::chrono::microseconds limit, std::shared_ptr<WaitInterrupt> interrupt) {
        (void)limit;
        (void)interrupt;
    }
};

class Connector {
public:
    virtual ~Connector() = default;
    // A stream connected to host:port, on `executor`. The error's message
    // says what failed; the channel reports it under "transport error".
    virtual asio::awaitable<tev_helper::Result<std::unique_ptr<ByteStream>>>
    connect(asio::any_io_executor executor, std::string host, std::uint16_t port) = 0;
};

// TCP to host:port (name resolved, every address tried in turn), with
// TCP_NODELAY; the building block of every connector.
asio::awaitable<tev_helper::Result<std::unique_ptr<ByteStream>>>
tcp_connect(asio::any_io_executor executor, std::string host, std::uint16_t port);

// The default connector: plain TCP to the server.
std::shared_ptr<Connector> direct_connector();

} // namespace tev_grpc
