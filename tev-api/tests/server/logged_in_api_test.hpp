#pragma once

// A test fixture with its own test storage server and the API client logged
// in to it over TLS as the seeds' user, on a run time of one thread. The
// server's journal is cleared once the login is done.

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "test_server/fixture.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_grpc/channel.hpp"
#include "tev_testing/test_certs.hpp"

class LoggedInApiTest : public ::testing::Test {
protected:
    explicit LoggedInApiTest(test_server::ServerOptions options) : server_(std::move(options)) {}

    void SetUp() override {
        thread_ = std::thread([this] {
            tev3_api::common::RuntimeScope scope(io_.get_executor(), true);
            io_.run();
        });
        tev_grpc::ChannelOptions o;
        o.host = "localhost";
        o.port = server_.port();
        o.trust_pem = tev_testing::TestCerts::get().ca.pem_text();
        auto channel = run(tev_grpc::Channel::open(io_.get_executor(), std::move(o)));
        ASSERT_TRUE(channel.has_value()) << channel.error().full();
        auto api = run(tev3_api::TevApi::connect(tev3_api::common::RuntimeHolder::handle(io_.get_executor(), true),
                                                 *channel, "tester", "secret", true));
        ASSERT_TRUE(api.has_value()) << api.error().full();
        api_.emplace(std::move(*api));
        server_.clear_journal();
    }
    void TearDown() override {
        api_.reset();
        guard_.reset();
        io_.stop();
        thread_.join();
    }

    // Runs one task on the run time and waits for its result.
    template <typename T>
    T run(asio::awaitable<T> task) {
        auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
        return *asio::co_spawn(io_, wrapped(std::move(task)), asio::use_future).get();
    }

    test_server::TestServer server_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    std::thread thread_;
    std::optional<tev3_api::TevApi> api_;
};
