#pragma once

// Runs a piece of a test in a child process under resource limits, for the
// cases whose failure would be a signal, a machine filled up or a process
// that never ends: a hostile header through a reader, a write under a
// file-size limit standing in for a full disk.
//
// The child is the test program started again on the current test alone
// (a fork of the running test would inherit the locks its other threads
// hold). It runs the test up to the same call of run_limited, applies the
// limits there (RLIMIT_AS, RLIMIT_CPU, RLIMIT_FSIZE with SIGXFSZ ignored,
// so a write past the limit fails with EFBIG), runs the body, sends the
// text it returns back through a pipe and ends with _exit(0); the calls
// before it return an empty result at once. So what a test does before a
// call must not depend on the bodies of earlier calls. A body that throws
// ends the child with exit code 3 and the exception's text. The parent
// reaps it with wait4 and reports how it ended and its peak resident size.
// The test's temporary directories (TempDir) are named after the test, so
// the restarted program works in the directories its parent made.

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

}  // namespace tev_testing
