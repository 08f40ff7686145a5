#pragma once

// One call of the page to the program, as both hosts (the window and the
// loopback HTTP host) hand it on: a command name, its JSON arguments and a
// resolver through which it is answered exactly once.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace dak::app {

using Json = nlohmann::json;

// Success carries the compact JSON text of the result; failure carries the
// error text that the page receives as a JSON string.
struct Answer {
    bool ok = false;
    std::string text;

    static Answer success(std::string json_text) { return Answer{true, std::move(json_text)}; }
    static Answer failure(std::string error) { return Answer{false, std::move(error)}; }
    friend bool operator==(const Answer&, const Answer&) = default;
};

// Called once per call, from whatever thread finished the command; each host
// moves the answer to its own thread before touching its own objects.
using Resolver = std::function<void(Answer)>;

// Who is calling: the label of the calling window and whether the page is
// the program's own content (served by us, not a foreign site).
struct Caller {
    std::string window_label = "main";
    bool local = true;
};

struct Call {
    std::string command;
    // Absent when the call carried raw bytes instead of JSON.
    std::optional<Json> args;
    Caller caller;
    Resolver resolve;
};

// "Command <name> not found": the answer for every name nobody handles.
std::string not_found_text(std::string_view command);

} // namespace dak::app
