#pragma once

// Runs a piece of a test in a child process under resource limits, for the
// cases whose failure would be a signal, a machine filled up or a process
// that never ends: a hostile header through a reader, a write under a
// file-size limit standing in for a full disk.
//
// The child is a freshly executed process, never a bare fork of the test
// program: a fork copies every lock the program's other threads (a pool, a
// log thread an earlier test started) held at that moment, but not the
// threads that would release them. The parent executes the test program
// again, filtered to the current test (GoogleTest's full name, parameters
// included), and tells it which call of run_limited in that test is the
// one to run. The child runs the test from its start: the calls before that
// one are passed over (each answers with what the parent's child answered,
// so the test takes the same path), and the one at the index applies the
// limits (RLIMIT_AS, RLIMIT_CPU, RLIMIT_FSIZE with SIGXFSZ ignored, so a
// write past the limit fails with EFBIG), runs the body, sends the text it
// returns back through a pipe and ends with exit(0), so none of the test's
// later code runs there, while the exit handlers and static destructors do:
// a fault at the process's exit (a library left with a half-closed file)
// ends the child by a signal, and the result's status says so. A body that throws ends the child with exit code 3
// and the exception's text. The parent reaps it with wait4 and reports how
// it ended and its peak resident size.
//
// What the test does before the call it does again in the child: the code
// before the call must take the same path every time (no random choice of
// which calls to make). A TempDir the test made before the call is the
// parent's own directory in the child too (see temp_dir.hpp), so files the
// body writes, or fails to write, are where the parent looks; the
// environment (setenv before the call) carries over as with any exec. The
// child's GoogleTest output is left out, and its own directories are
// removed before it ends.
//
// The program is executed once more as a starter (on the main thread, for
// calls with the environment and working directory it was started with):
// it stops after the libraries are loaded and bound, before any static
// object of the program is made, and forks each child from there, which
// then makes the program's static objects and runs its test as an
// executed one would, without a tenth of a second of binding. Calls from
// other threads, or in another environment, execute the program directly.
//
// A child that blocks is killed after a wall-clock bound (ten times the CPU
// limit and 5 s, counted from when it applies its limits) and the result's
// text says so. Outside a GoogleTest test (a benchmark, a tool) there is no
// test to run again: the body then runs in a fork, which is refused while
// the process has other threads.

#include <cstdint>
#include <functional>
#include <string>

#include "tev_testing/child_process.hpp"

namespace tev_testing {

struct Limits {
    std::uint64_t address_space = std::uint64_t{1} << 30;  // bytes; 0: no limit
    double cpu_seconds = 5;                                 // 0: no limit
    std::uint64_t file_size = 0;                            // bytes; 0: no limit
};

struct LimitedResult {
    ExitStatus status;
    std::string text;                 // what the body returned (or threw)
    std::uint64_t peak_rss_bytes = 0;  // the child's peak resident size
    [[nodiscard]] std::string describe() const;  // for failure messages
};

LimitedResult run_limited(const Limits& limits, const std::function<std::string()>& body);

// Whether this process is a limited child running its test again.
[[nodiscard]] bool in_limited_child();

// The size of this process's address space (VmSize), for a body that holds
// itself to a little more than it uses at some point of its own.
[[nodiscard]] std::uint64_t address_space_in_use();

}  // namespace tev_testing
