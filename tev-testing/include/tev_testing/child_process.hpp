#pragma once

// A helper program started by a test: a peer server, a proxy, a tool.
//
// The child runs in its own process group with stdin on /dev/null; its
// stdout and stderr are read line by line into memory by a reader thread.
// The destructor stops the whole group (SIGTERM, then SIGKILL after a bound)
// and reaps it, so a failing or throwing test leaves nothing behind. The
// child also receives SIGKILL if the thread that started it ends first
// (PR_SET_PDEATHSIG), which covers a test process that dies on a signal:
// start children from a thread that outlives them (the test's own thread).
//
// Failures of the helper itself (program not found, child died before it
// was ready, time-out) throw ChildProcessError, whose text carries the
// child's command line, exit status and captured stderr; GoogleTest reports
// an exception escaping a test body as that test's failure.
//
// Set TEV_TESTING_ECHO=1 to copy every child line to the test's stderr.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tev_testing {

using namespace std::chrono_literals;

class ChildProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a child ended.
struct ExitStatus {
    bool exited = false;  // ended through exit(); `code` is valid
    int code = 0;
    int signal = 0;       // ended by this signal when !exited
    [[nodiscard]] bool success() const { return exited && code == 0; }
    [[nodiscard]] std::string describe() const;  // "exit code 3", "signal 9 (Killed)"
};

enum class Stream { Stdout, Stderr };

struct OutputLine {
    Stream stream;
    std::string text;  // without the line end
};

struct LineMatch {
    std::string line;
    std::vector<std::string> groups;
};

struct ChildOptions {
    // Added to (or replacing entries of) the test's own environment.
    std::map<std::string, std::string> env;
    // Removed from the inherited environment (e.g. "HTTPS_PROXY").
    std::vector<std::string> unset_env;
    std::optional<std::filesystem::path> working_directory;
    // How long stop() waits after SIGTERM before SIGKILL.
    std::chrono::milliseconds stop_grace = 5s;
};

class ChildProcess {
public:
    // Starts `program` (a path, or a name looked up in PATH) with `args`
    // (without argv[0]). Throws ChildProcessError when it cannot be started,
    // including when exec fails (missing program, no permission).
    ChildProcess(std::string program, std::vector<std::string> args, ChildOptions options = {});
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;

    [[nodiscard]] pid_t pid() const;
    [[nodiscard]] std::string command_line() const;

    // Waits until a line of stdout or stderr (new or already seen) matches
    // `pattern` (std::regex_search) and returns it with the match's groups
    // (groups[0] is the whole match). Throws when the child ends first or
    // the time runs out, with its output in the text.
    LineMatch wait_for_line(const std::regex& pattern, std::chrono::milliseconds timeout = 30s);

    // Waits until `count` lines (counted from the child's first line) match
    // and returns the first `count` of them in order: the way to wait for
    // the second of two reports without being answered with the first.
    std::vector<LineMatch> wait_for_lines(const std::regex& pattern, std::size_t count,
                                          std::chrono::milliseconds timeout = 30s);

    // Waits for "listening on 127.0.0.1:PORT" (or "[::1]:PORT") and returns PORT.
    std::uint16_t wait_for_port(std::chrono::milliseconds timeout = 30s);

    // Waits for the child to end by itself. Returns nothing on time-out (the
    // child keeps running). Output read up to the end is complete afterwards.
    std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = 30s);

    // Whether the child has not been reaped yet.
    [[nodiscard]] bool running();

    // Sends a signal to the child's process group.
    void signal(int sig);

    // SIGTERM to the group, SIGKILL after `stop_grace`; reaps the child and
    // collects the rest of its output. Idempotent: returns how it ended.
    ExitStatus stop();

    // Captured output so far.
    [[nodiscard]] std::vector<OutputLine> lines() const;
    [[nodiscard]] std::vector<std::string> stdout_lines() const;
    [[nodiscard]] std::vector<std::string> stderr_lines() const;
    [[nodiscard]] std::string stdout_text() const;  // lines joined with "\n"
    [[nodiscard]] std::string stderr_text() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Runs a program to its end and returns its status and output. Throws on
// time-out (the child is killed) or when it cannot start.
struct RunResult {
    ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
};
RunResult run(std::string program, std::vector<std::string> args, ChildOptions options = {},
              std::chrono::milliseconds timeout = 60s);

}  // namespace tev_testing
