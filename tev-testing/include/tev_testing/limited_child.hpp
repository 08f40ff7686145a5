#pragma once

// Runs a piece of a test in a forked child under resource limits, for the
// cases whose failure would be a signal, a machine filled up or a process
// that never ends: a hostile header through a reader, a write under a
// file-size limit standing in for a full disk.
//
// The child applies the limits (RLIMIT_AS, RLIMIT_CPU, RLIMIT_FSIZE with
// SIGXFSZ ignored, so a write past the limit fails with EFBIG), runs the
// body, sends the text it returns back through a pipe and ends with
// _exit(0). A body that throws ends the child with exit code 3 and the
// exception's text. The parent reaps it with wait4 and reports how it ended
// and its peak resident size. Fork from a test body only: the child
// inherits one thread and every lock the parent's other threads held at the
// fork, so the body must not wait on threads of the parent nor take a lock
// a running thread may hold (a log capture, a run time's); a child that
// blocks so is killed after a wall-clock bound (ten times the CPU limit and
// 5 s) and the result's text says so.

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
