#pragma once

// The command registry: name -> asynchronous handler. A handler gets the
// call's arguments and yields a JSON result or an error; the dispatcher runs
// each call as a task of its own on the multi-threaded run time, turns the
// result into compact JSON and answers the call exactly once, whatever
// happens inside the handler (errors, exceptions).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>

#include <tev_helper/error.hpp>

#include "dak/app/command.hpp"
#include "dak/records/arguments.hpp"
#include "dak/records/json_writer.hpp"

namespace dak::app {

// What a command answers on success: a generic JSON value, or the compact
// text that the records writer produced. Records go as text because the
// generic value keeps object keys sorted, and the page relies on each
// record's own key order.
class CommandValue {
public:
    // Implicit, so that a body can `co_return Json(...)`.
    CommandValue(Json value) : value_(std::move(value)) {} // NOLINT(google-explicit-constructor)

    // Compact JSON text, used as it stands (checked to be UTF-8 when written).
    static CommandValue written(std::string json_text) {
        CommandValue v{Json()};
        v.text_ = std::move(json_text);
        return v;
    }

    // The answer text. Throws when the value cannot be written (text that
    // is not UTF-8).
    [[nodiscard]] std::string write() const&;
    // The same, taking the text over instead of copying it.
    [[nodiscard]] std::string write() &&;

private:
    Json value_;
    std::optional<std::string> text_;
};

// A record (anything the records writer writes) as a command's answer.
template <typename T>
CommandValue record_answer(const T& value) {
    std::string out;
    out.reserve(128);
    records::write_json(out, value);
    return CommandValue::written(std::move(out));
}

using CommandResult = tev_helper::Result<CommandValue>;
using CommandHandler = std::function<asio::awaitable<CommandResult>(const records::CommandArgs& args)>;

class CommandRegistry {
public:
    // Replaces an earlier handler of the same name: later issues fill in the
    // bodies registered as "not supported yet".
    void add(std::string name, CommandHandler handler);
    [[nodiscard]] const CommandHandler* find(std::string_view name) const;
    [[nodiscard]] std::vector<std::string> names() const;

private:
    std::map<std::string, CommandHandler, std::less<>> handlers_;
};

// The 21 commands of the program, in the order of the command table.
const std::vector<std::string_view>& program_command_names();

// "`<name>` is not supported yet"
std::string not_supported_text(std::string_view command);

// Registers every program command that has no body yet as a handler that
// reads the command's argument keys and then fails with the not-supported
// text. Never a fake success.
void register_unsupported_commands(CommandRegistry& registry);

// The multi-threaded run time on which commands run.
class Runtime {
public:
    explicit Runtime(unsigned threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return io_; }
    // Lets the running tasks end and joins the threads.
    void stop();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

class Dispatcher {
public:
    Dispatcher(std::shared_ptr<const CommandRegistry> registry, asio::io_context& io);

    // Starts the command's task and returns true, or returns false without
    // touching the call when no handler has that name (exact, case-sensitive).
    // Never blocks and never looks at the arguments.
    bool dispatch(Call& call);

private:
    std::shared_ptr<const CommandRegistry> registry_;
    asio::io_context& io_;
};

// The frame of one command task, exposed for tests: runs the handler and
// forms the answer (compact JSON, "JSON error: ..." when the result cannot be
// written, the outermost error message, or the text of an escaped exception).
asio::awaitable<Answer> run_command(std::string command, std::optional<Json> args, CommandHandler handler);

} // namespace dak::app
