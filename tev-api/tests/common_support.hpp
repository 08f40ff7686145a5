/*
 * Runs client coroutines to completion from plain test code, opens TLS channels to a peer on
 * localhost, and records log events. A Runtime owns one io_context and the threads that run it.
 * Its run() posts a coroutine there and blocks the caller on a future, and open_channel() uses
 * that to open its channel. LogCapture swaps the log sink for its lifetime, so captures must end
 * in the reverse order of their creation. The record helpers read headers out of a peer's JSON
 * record.
 */
#pragma once

// Shared pieces of the client core tests: a multi-threaded run time that
// runs one coroutine to its end from the test's thread, channels to the
// scripted HTTP/2 peer, and a capture of the log events of one test.

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tev3_api/common/runtime.hpp"
#include "tev_grpc/channel.hpp"
#include "tev_helper/log.hpp"
#include "tev_testing/peers.hpp"
#include "tev_testing/test_certs.hpp"

namespace tev3_api::testing {

class Runtime {
public:
    // The work guard keeps io_.run() from returning while nothing is queued. With zero threads
    // nothing would run the context, and run() would block forever.
    explicit Runtime(int threads = 4) : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] {
                common::RuntimeScope scope(io_.get_executor(), true);
                io_.run();
            });
        }
    }
    // Stopping drops queued handlers, so coroutines still suspended here do not finish. The
    // threads are joined before the members go, because they use io_.
    ~Runtime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
    }
    asio::any_io_executor executor() { return io_.get_executor(); }
    std::shared_ptr<common::RuntimeHolder> holder() { return common::RuntimeHolder::handle(executor(), true); }

    template <typename T>
    T run(asio::awaitable<T> task) {
        // An exception thrown by the coroutine is rethrown here by get(). Do not call this from a
        // pool thread: it blocks that thread, and with a single thread the coroutine could never
        // run.
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }
    template <typename T>
    std::future<T> spawn(asio::awaitable<T> task) {
        // An exception stays in the future until get(). Dropping the future does not wait for the
        // task.
        return asio::co_spawn(io_, std::move(task), asio::use_future);
    }

private:
    // Declared first, so that it is built before the guard that refers to it and destroyed after
    // it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

inline std::shared_ptr<tev_grpc::Channel> open_channel(Runtime& rt, std::uint16_t port) {
    tev_grpc::ChannelOptions o;
    o.host = "localhost";
    o.port = port;
    o.trust_pem = tev_testing::TestCerts::get().ca.pem_text();
    auto ch = rt.run(tev_grpc::Channel::open(rt.executor(), std::move(o)));
    if (!ch) {
        throw std::runtime_error("channel did not open: " + ch.error().full());
    }
    return *ch;
}

// Captures every event while it lives.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<tev_helper::log::CaptureSink>()) { previous_ = tev_helper::log::set_sink(sink_); }
    ~LogCapture() { tev_helper::log::set_sink(previous_); }
    [[nodiscard]] std::vector<tev_helper::log::OwnedEvent> events() const { return sink_->events(); }
    [[nodiscard]] std::vector<tev_helper::log::OwnedEvent> with_message(std::string_view message) const {
        std::vector<tev_helper::log::OwnedEvent> out;
        for (auto& e : sink_->events()) {
            // The whole message must be equal; a part of it does not match.
            if (e.message == message) out.push_back(e);
        }
        return out;
    }
    // Every message and field value, for the secret checks.
    [[nodiscard]] std::string all_text() const {
        std::string out;
        for (const auto& e : sink_->events()) {
            out += e.target + " " + e.message;
            for (const auto& f : e.fields) out += " " + f.name + "=" + f.value;
            out += "\n";
        }
        return out;
    }

private:
    std::shared_ptr<tev_helper::log::CaptureSink> sink_;
    std::shared_ptr<tev_helper::log::Sink> previous_;
};

// The value of request header `name` in an h2 peer record, or "".
inline std::string record_header(const nlohmann::json& record, const std::string& name) {
    // The first match wins and names compare case-sensitively. An absent header and an empty one
    // both give "", so use record_header_count to tell them apart.
    for (const auto& kv : record.at("headers")) {
        if (kv.at(0).get<std::string>() == name) return kv.at(1).get<std::string>();
    }
    return {};
}

inline std::size_t record_header_count(const nlohmann::json& record, const std::string& name) {
    std::size_t n = 0;
    for (const auto& kv : record.at("headers")) {
        if (kv.at(0).get<std::string>() == name) ++n;
    }
    return n;
}

} // namespace tev3_api::testing
