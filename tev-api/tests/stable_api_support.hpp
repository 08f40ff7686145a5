#pragma once

// A test storage server over TLS with a stable client connected to it, and
// a way to run one operation to its end from the test's thread.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common_support.hpp"
#include "tev3_api/stable_api.hpp"
#include "test_server/fixture.hpp"

namespace tev3_api::testing {

inline std::shared_ptr<tev_grpc::Channel> open_server_channel(Runtime& rt, const test_server::TestServer& server) {
    tev_grpc::ChannelOptions o;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.trust_pem = tev_testing::TestCerts::get().ca.pem_text();
    auto ch = rt.run(tev_grpc::Channel::open(rt.executor(), std::move(o)));
    if (!ch) {
        throw std::runtime_error("channel did not open: " + ch.error().full());
    }
    return *ch;
}

// One server, one stable client of user tester.
class StableEnv {
public:
    explicit StableEnv(test_server::ServerOptions options = {.seed = "source"}) : server_(with_tls(std::move(options))) {
        api_.emplace(connect(server_));
    }

    stable_api::TevStableApi connect(const test_server::TestServer& server) {
        auto channel = open_server_channel(rt_, server);
        auto holder = rt_.holder();
        // The run helper needs a default-constructible result.
        auto api = rt_.run([](auto h, auto ch) -> asio::awaitable<std::optional<stable_api::TevStableApi>> {
            co_return co_await stable_api::TevStableApi::connect(h, ch, "tester", "secret", false);
        }(holder, channel));
        return std::move(*api);
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        return rt_.run(std::move(task));
    }

    stable_api::TevStableApi& api() { return *api_; }
    test_server::TestServer& server() { return server_; }
    Runtime& runtime() { return rt_; }

    // The requests journaled for `method` (each call's request list).
    nlohmann::json calls(const std::string& method) { return server_.journal(method); }

    // The next call of `method` (after `skip` others) answers what the
    // server made, changed by the JSON merge patch `patch`: a reply that a
    // correct server never sends. `index` picks one message of a stream.
    void break_reply(const std::string& method, nlohmann::json patch, std::int64_t index = -1,
                     std::int64_t skip = 0) {
        server_.add_fault({{"method", method}, {"reply_patch", std::move(patch)}, {"reply_index", index},
                           {"skip", skip}});
    }

private:
    static test_server::ServerOptions with_tls(test_server::ServerOptions o) {
        o.tls = true;
        return o;
    }

    Runtime rt_;
    test_server::TestServer server_;
    std::optional<stable_api::TevStableApi> api_;
};

// The text of a failed operation's error, or "" when it succeeded.
template <typename T>
std::string error_text(const common::ApiResult<T>& r) {
    return r ? std::string() : r.error().message();
}

} // namespace tev3_api::testing
