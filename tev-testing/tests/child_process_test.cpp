/*
 * Checks ChildProcess and run() against real shell children. Typically shell() starts a script, a
 * wait for one of its lines makes sure it has got far enough, and the test then stops, signals or
 * times it out and looks at the status and output. Many scripts end in `exec sleep`, so that the
 * sleeping program takes the shell's place and keeps its PID. The sleeps are far longer than the
 * waits, so an early end has to come from the code under test.
 */
#include "tev_testing/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

namespace tev_testing {
namespace {

ChildProcess shell(const std::string& script, ChildOptions options = {}) {
    return ChildProcess("/bin/sh", {"-c", script}, std::move(options));
}

// Gone, or a zombie waiting for init: either way no longer running.
bool process_gone(pid_t pid) {
    // Polls 200 times with 10 ms between, so for about 2 seconds, since a killed process may take
    // a moment to go.
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The program name in parentheses may itself hold spaces or `)`, so the last `)` is
        // searched for. In `123 (sleep) Z 1` it is at index 10, and the state letter at 12.
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ChildProcess, ReturnsThePortOfTheListeningLine) {
    struct Case {
        const char* line;
        std::uint16_t port;
    };
    // The cases cover both ends of the port range, 1 and 65535, text before the phrase, an IPv6
    // address, and text after the port.
    for (const Case& c : {Case{"listening on 127.0.0.1:4567", 4567}, Case{"INFO listening on [::1]:1", 1},
                          Case{"listening on 127.0.0.1:65535 (tls)", 65535}}) {
        SCOPED_TRACE(c.line);
        auto child = shell(std::string("echo starting; echo '") + c.line + "'; exec sleep 30");
        EXPECT_EQ(child.wait_for_port(), c.port);
        EXPECT_TRUE(child.running());
        auto status = child.stop();
        EXPECT_FALSE(status.exited);
        EXPECT_EQ(status.signal, SIGTERM);
        EXPECT_EQ(child.stdout_lines().front(), "starting");
    }
}

TEST(ChildProcess, FindsTheLineOnStderrToo) {
    auto child = shell("echo 'listening on 127.0.0.1:99' >&2; exec sleep 30");
    EXPECT_EQ(child.wait_for_port(), 99);
}

TEST(ChildProcess, WaitForLinesCountsFromTheFirstLine) {
    auto child = shell("echo 'report 1'; echo other; sleep 0.2; echo 'report 2'; exec sleep 30");
    EXPECT_EQ(child.wait_for_line(std::regex("report ([0-9])")).groups.at(1), "1");
    // The first wait already matched `report 1`, yet it counts again here. If matches were used
    // up, only one would be left and this would time out.
    auto two = child.wait_for_lines(std::regex("report ([0-9])"), 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].groups.at(1), "2");
    try {
        child.wait_for_lines(std::regex("report"), 3, 300ms);
        FAIL() << "no exception";
    } catch (const ChildProcessError& e) {
        EXPECT_NE(std::string(e.what()).find("found 2"), std::string::npos) << e.what();
    }
}

TEST(ChildProcess, EarlyDeathReportsStatusAndStderr) {
    auto child = shell("echo 'unknown flag --frobnicate' >&2; exit 3");
    try {
        child.wait_for_port(10s);
        FAIL() << "no exception";
    } catch (const ChildProcessError& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("unknown flag --frobnicate"), std::string::npos) << what;
        EXPECT_NE(what.find("exit code 3"), std::string::npos) << what;
        EXPECT_NE(what.find("/bin/sh -c"), std::string::npos) << what;
    }
}

TEST(ChildProcess, TimeOutShowsTheOutputSoFar) {
    auto child = shell("echo 'still loading'; exec sleep 30");
    auto start = std::chrono::steady_clock::now();
    try {
        child.wait_for_port(300ms);
        FAIL() << "no exception";
    } catch (const ChildProcessError& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("timed out"), std::string::npos) << what;
        EXPECT_NE(what.find("still loading"), std::string::npos) << what;
    }
    // A wide margin for slow machines, still well under the child's 30 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(child.running());
}

TEST(ChildProcess, StopKillsHelpersLeftInTheGroup) {
    // The grandchild ignores SIGTERM and outlives the leader; stop() must
    // still take it down.
    auto child = shell("(trap '' TERM; exec sleep 300) & echo \"helper $!\"; wait");
    auto m = child.wait_for_line(std::regex(R"(helper ([0-9]+))"));
    pid_t helper = std::stoi(m.groups.at(1));
    ASSERT_EQ(::kill(helper, 0), 0);
    child.stop();
    EXPECT_TRUE(process_gone(helper));
}

TEST(ChildProcess, ChildIgnoringTermIsKilledAfterTheGrace) {
    ChildOptions options;
    options.stop_grace = 200ms;
    // `ready` is printed after the trap is set, so SIGTERM cannot arrive while it would still end
    // the shell.
    auto child = shell("trap '' TERM; echo ready; while :; do sleep 0.05; done", options);
    child.wait_for_line(std::regex("ready"));
    auto status = child.stop();
    EXPECT_FALSE(status.exited);
    EXPECT_EQ(status.signal, SIGKILL);
    // Idempotent.
    EXPECT_EQ(child.stop().signal, SIGKILL);
}

TEST(ChildProcess, DestructorLeavesNothingBehind) {
    pid_t pid;
    {
        auto child = shell("exec sleep 300");
        // Copied out, as the object is gone by the time of the check. The sleep lasts far beyond
        // the 2 seconds of process_gone(), so only the destructor can have ended it.
        pid = child.pid();
        ASSERT_EQ(::kill(pid, 0), 0);
    }
    EXPECT_TRUE(process_gone(pid));
}

TEST(ChildProcess, PassesArgumentsAndEnvironment) {
    ::setenv("TEV_TESTING_DROPPED", "inherited", 1);
    ::setenv("TEV_TESTING_KEPT", "inherited", 1);
    ChildOptions options;
    options.env["TEV_TESTING_X"] = "a b";
    options.unset_env.push_back("TEV_TESTING_DROPPED");
    // After `-c` and its script, the next argument becomes $0, so `sh` fills that place and the
    // quoted text is $1. `${NAME-unset}` prints `unset` only when the variable does not exist; an
    // empty value would print nothing.
    ChildProcess child("/bin/sh",
                       {"-c", R"sh(echo "$TEV_TESTING_X|${TEV_TESTING_DROPPED-unset}|$TEV_TESTING_KEPT|$1|$(pwd)")sh",
                        "sh", "arg with 'quotes' and space"},
                       options);
    auto status = child.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    // echo's final newline is not part of the text. No working directory was set, so pwd has to
    // give the test's own.
    EXPECT_EQ(child.stdout_text(), std::string("a b|unset|inherited|arg with 'quotes' and space|") + cwd);
}

TEST(ChildProcess, WorkingDirectoryIsSet) {
    ChildOptions options;
    options.working_directory = "/";
    auto result = run("/bin/sh", {"-c", "pwd"}, options);
    EXPECT_EQ(result.stdout_text, "/");
}

TEST(ChildProcess, MissingProgramFailsAtStart) {
    // One program is an absolute path, the other is searched for in PATH. Both have to throw from
    // the constructor, not end as a child with an exit code.
    for (const char* program : {"/nonexistent/program", "ferrox-no-such-program-anywhere"}) {
        SCOPED_TRACE(program);
        try {
            ChildProcess child(program, {});
            FAIL() << "no exception";
        } catch (const ChildProcessError& e) {
            EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
        }
    }
}

TEST(ChildProcess, WaitExitCollectsAllOutputAndTheCode) {
    // The count and the last line, 1999, show that no output is lost at the exit. printf leaves
    // stderr without a newline, to check that an unfinished line is kept.
    auto child = shell("i=0; while [ $i -lt 2000 ]; do echo line $i; i=$((i+1)); done; "
                       "printf 'no newline' >&2; exit 7");
    auto status = child.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 7);
    auto out = child.stdout_lines();
    ASSERT_EQ(out.size(), 2000u);
    EXPECT_EQ(out.back(), "line 1999");
    EXPECT_EQ(child.stderr_text(), "no newline");
    EXPECT_FALSE(child.running());
}

TEST(ChildProcess, WaitExitTimesOutWithoutKilling) {
    auto child = shell("exec sleep 30");
    EXPECT_FALSE(child.wait_exit(100ms));
    EXPECT_TRUE(child.running());
}

TEST(ChildProcess, SignalReachesTheChild) {
    auto child = shell("trap 'echo got usr1; exit 0' USR1; echo ready; while :; do sleep 0.05; done");
    // Before the trap is set, SIGUSR1 would kill the shell, hence the wait. The loop sleeps
    // briefly because the shell runs a trap only between commands.
    child.wait_for_line(std::regex("ready"));
    child.signal(SIGUSR1);
    child.wait_for_line(std::regex("got usr1"));
    auto status = child.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

TEST(ChildProcess, RunReturnsBothStreams) {
    auto result = run("/bin/sh", {"-c", "echo out; echo err >&2; exit 2"});
    EXPECT_EQ(result.status.code, 2);
    EXPECT_EQ(result.stdout_text, "out");
    EXPECT_EQ(result.stderr_text, "err");
    EXPECT_THROW(run("/bin/sh", {"-c", "exec sleep 30"}, {}, 200ms), ChildProcessError);
}

TEST(ChildProcess, MovedChildIsStillOwned) {
    auto a = shell("echo 'listening on 127.0.0.1:5'; exec sleep 30");
    ChildProcess b = std::move(a);
    EXPECT_EQ(b.wait_for_port(), 5);
    // Taken before the assignment, after which `b` stands for another child.
    pid_t pid = b.pid();
    b = shell("exec sleep 30");  // stops the first one
    EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace tev_testing
