#pragma once

// The client side of a test against a test storage server: a run time of
// two threads with the API's runtime scope, a TLS channel to the server
// (trusting the tests' certificate authority) and the API client logged in
// as the seeds' user. Header-only: the tests that use it link the API.
//
//   test_server::client::Runtime rt;
//   auto channel = test_server::client::open_channel(rt, server);
//   auto api = rt.run(test_server::client::connect(rt.holder(), channel));

#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "test_server/fixture.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_testing/test_certs.hpp"

namespace test_server::client {

class Runtime {
public:
    Runtime() : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] {
                tev3_api::common::RuntimeScope scope(io_.get_executor(), true);
                io_.run();
            });
        }
    }
    ~Runtime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    std::shared_ptr<tev3_api::common::RuntimeHolder> holder() {
        return tev3_api::common::RuntimeHolder::handle(executor(), true);
    }
    template <typename T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

inline std::shared_ptr<tev_grpc::Channel> open_channel(Runtime& rt, const TestServer& server) {
    tev_grpc::ChannelOptions o;
    o.host = server.host();
    o.port = server.port();
    o.trust_pem = tev_testing::TestCerts::get().ca.pem_text();
    auto ch = rt.run(tev_grpc::Channel::open(rt.executor(), std::move(o)));
    if (!ch) throw std::runtime_error("channel did not open: " + ch.error().full());
    return *ch;
}

inline asio::awaitable<std::shared_ptr<tev_helper::Result<tev3_api::TevApi>>>
connect(std::shared_ptr<tev3_api::common::RuntimeHolder> rt, std::shared_ptr<tev_grpc::Channel> ch) {
    auto api = co_await tev3_api::TevApi::connect(std::move(rt), std::move(ch), "tester", "secret", false);
    co_return std::make_shared<tev_helper::Result<tev3_api::TevApi>>(std::move(api));
}

} // namespace test_server::client
