#pragma once

// Shared helpers of the tev-grpc tests: a multi-threaded run time and a way
// to run one coroutine on it to its end from the test's thread, and the
// echo servers the calls are tried against.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tev_grpc/channel.hpp"
#include "tev_grpc/client.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/peers.hpp"
#include "tev_testing/test_certs.hpp"

namespace tev_grpc::testing {

class Runtime {
public:
    explicit Runtime(int threads = 4) : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    ~Runtime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

    template <typename T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }
    template <typename T>
    std::future<T> spawn(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future);
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// The two independent echo servers (tools/grpc-peer on grpc++,
// tools/go-grpc-peer on grpc-go), for tests that run against each; the
// grpc-go one only where it was built.
enum class EchoServer { GrpcCpp, Go };

inline tev_testing::Peer start_echo_peer(EchoServer server, std::vector<std::string> extra_args = {}) {
    return server == EchoServer::Go ? tev_testing::start_go_grpc_peer(tev_testing::Tls::On, std::move(extra_args))
                                    : tev_testing::start_grpc_peer(tev_testing::Tls::On, std::move(extra_args));
}

inline auto echo_servers() {
#ifdef FERROX_GO_PEER
    return ::testing::Values(EchoServer::GrpcCpp, EchoServer::Go);
#else
    return ::testing::Values(EchoServer::GrpcCpp);
#endif
}

inline std::string echo_server_name(const ::testing::TestParamInfo<EchoServer>& info) {
    return info.param == EchoServer::Go ? "GrpcGo" : "GrpcCpp";
}

inline ChannelOptions options_for(std::uint16_t port, const std::string& host = "localhost") {
    ChannelOptions o;
    o.host = host;
    o.port = port;
    o.trust_pem = tev_testing::TestCerts::get().ca.pem_text();
    return o;
}

inline std::shared_ptr<Channel> open_channel(Runtime& rt, ChannelOptions o) {
    auto ch = rt.run(Channel::open(rt.executor(), std::move(o)));
    if (!ch) {
        throw std::runtime_error("channel did not open: " + ch.error().full());
    }
    return *ch;
}

} // namespace tev_grpc::testing
