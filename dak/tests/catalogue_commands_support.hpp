#pragma once

// The catalogue commands as the page reaches them: through the program's
// registry and dispatch, on the multi-threaded run time, against a real test
// storage server over TLS.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "dak/app/commands.hpp"
#include "dak/app/registry.hpp"
#include "dak/get_connection.hpp"
#include "test_server/fixture.hpp"
#include "tev_helper/log.hpp"

namespace dak::catalogue_tests {

using app::Answer;
using app::Json;

class Commands {
public:
    Commands() {
        app::register_command_bodies(*registry_);
        app::register_unsupported_commands(*registry_);
    }

    // One call, answered exactly once; "<no answer>" if it never is.
    Answer call(const std::string& command, std::optional<Json> args) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        auto answers = std::make_shared<std::atomic<int>>(0);
        // The page's arguments arrive as text, parsed by the host.
        if (args) args = Json::parse(args->dump());
        app::Call c{command, std::move(args), app::Caller{}, [promise, answers](Answer a) {
                        if (answers->fetch_add(1) == 0) promise->set_value(std::move(a));
                    }};
        if (!dispatcher_.dispatch(c)) return Answer::failure("<not handled>");
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            return Answer::failure("<no answer>");
        }
        // A second answer would show up here.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(answers->load(), 1) << command;
        return future.get();
    }

    Answer call(const std::string& command, const Json& login, const Json& payload) {
        return call(command, Json{{"login", login}, {"payload", payload}});
    }

    // The answer's value; fails the test when the command failed.
    Json value(const std::string& command, const Json& login, std::optional<Json> payload = std::nullopt) {
        Json args{{"login", login}};
        if (payload) args["payload"] = *payload;
        Answer a = call(command, args);
        EXPECT_TRUE(a.ok) << command << ": " << a.text;
        return a.ok ? Json::parse(a.text) : Json();
    }

    // The error text; fails the test when the command succeeded.
    std::string error(const std::string& command, const Json& login, std::optional<Json> payload = std::nullopt) {
        Json args{{"login", login}};
        if (payload) args["payload"] = *payload;
        Answer a = call(command, args);
        EXPECT_FALSE(a.ok) << command << " answered " << a.text;
        return a.text;
    }

    app::Runtime& runtime() { return runtime_; }

private:
    std::shared_ptr<app::CommandRegistry> registry_ = std::make_shared<app::CommandRegistry>();
    app::Runtime runtime_{4};
    app::Dispatcher dispatcher_{registry_, runtime_.context()};
};

inline test_server::ServerOptions destination() { return {.seed = "destination", .tls = true}; }

inline Json login_of(const test_server::TestServer& server) {
    return Json{{"host", server.host()},         {"port", server.port()},
                {"user", "tester"},              {"password", "secret"},
                {"certPath", server.ca_cert().string()}, {"useProxy", false}};
}

// Nothing listens there.
inline Json unreachable_login() {
    return Json::parse(
        R"({"host": "127.0.0.1", "port": 1, "user": "tester", "password": "secret", "certPath": "", "useProxy": false})");
}

// What the connection opening itself answers for `login`.
inline std::string connection_error(Commands& commands, const Json& login) {
    auto read = records::read_value<Login>(login);
    if (!read) return "<bad login>";
    auto open = [](Login login) -> asio::awaitable<std::string> {
        auto opened = co_await get_connection::get_connection(std::move(login));
        co_return opened ? "<connected>" : opened.error().message();
    };
    return asio::co_spawn(commands.runtime().context(), open(*read), asio::use_future).get();
}

// The methods the server saw, in order, without the connection's own
// compression query.
inline std::vector<std::string> methods_called(test_server::TestServer& server) {
    std::vector<std::string> out;
    for (const auto& c : server.journal()) {
        std::string m = c.at("method");
        if (m != "/TevStableNetworkApi/GetCompressionConfig") out.push_back(m);
    }
    return out;
}

// The calls that change something on the server.
inline std::vector<std::string> writes(test_server::TestServer& server) {
    static const std::set<std::string> reads = {
        "/TevStableNetworkApi/GetCompressionConfig", "/TevStableUserApi/ListOwners",
        "/TevStableColorMapApi/ListColormaps",       "/TevStableColorMapApi/GetColormap",
        "/TevStableDynamicColorScalesApi/ListColorscales", "/TevStableDynamicColorScalesApi/GetColorscale",
        "/TevStableMomaApi/ListElements",            "/TevStableMomaApi/GetAllChildElementInfosForNodeLink",
        "/TevStableFeatureClassApi/ResetFullModel",  "/TevStableFeatureClassApi/GetFeatureClassDescription",
    };
    std::vector<std::string> out;
    for (const auto& c : server.journal()) {
        std::string m = c.at("method");
        if (!reads.contains(m)) out.push_back(m);
    }
    return out;
}

// The first decoded request of each call of `method`.
inline std::vector<Json> requests(test_server::TestServer& server, const std::string& method) {
    std::vector<Json> out;
    for (const auto& c : server.journal(method)) out.push_back(c.at("requests").at(0));
    return out;
}

// Keeps the warnings logged while it lives.
class Warnings {
public:
    Warnings() : sink_(std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn)) {
        previous_ = tev_helper::log::set_sink(sink_);
    }
    ~Warnings() { tev_helper::log::set_sink(previous_); }
    Warnings(const Warnings&) = delete;
    Warnings& operator=(const Warnings&) = delete;

    // The events of `target`.
    std::vector<tev_helper::log::OwnedEvent> of(std::string_view target) const {
        std::vector<tev_helper::log::OwnedEvent> out;
        for (auto& e : sink_->events()) {
            if (e.target == target) out.push_back(e);
        }
        return out;
    }

private:
    std::shared_ptr<tev_helper::log::CaptureSink> sink_;
    std::shared_ptr<tev_helper::log::Sink> previous_;
};

} // namespace dak::catalogue_tests

namespace dak::catalogue_tests {

// A fault that fails the next call of `method` with FAILED_PRECONDITION, and
// the text a command answers for it.
inline Json refusal(const std::string& method, int times = 1) {
    return Json{{"method", method}, {"code", 9}, {"message", "refused"}, {"times", times}};
}
inline const std::string kRefusedText =
    "code: 'The system is not in a state required for the operation's execution', message: \"refused\"";

} // namespace dak::catalogue_tests
