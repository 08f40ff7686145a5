#pragma once

#include <chrono>
#include <future>
#include <string>

#include "dak/app/bridge.hpp"

namespace dak::app::testing {

// One call through the bridge, waiting for its one answer.
inline Answer call(Bridge& bridge, std::string command, std::optional<Json> args, Caller caller = {}) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    auto calls = std::make_shared<std::atomic<int>>(0);
    Call c{std::move(command), std::move(args), std::move(caller), [promise, calls](Answer a) {
               // A second answer would break the promise: count instead.
               if (calls->fetch_add(1) == 0) promise->set_value(std::move(a));
           }};
    bridge.invoke(std::move(c));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        return Answer::failure("<no answer>");
    }
    return future.get();
}

// Parsed from text, as the bridge hands the page's arguments on.
inline Json login_json() {
    return Json::parse(R"({"host":"127.0.0.1","port":1,"user":"u","password":"p","certPath":"",)"
                       R"("useProxy":false,"proxyUrl":null})");
}

}  // namespace dak::app::testing
