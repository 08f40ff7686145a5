#pragma once

// Benchmark phases in processes of their own: ours forked, a peer a child
// program, each reporting one line of figures on a pipe, with the kernel's
// peak resident size of the process beside them. Separate processes give
// every phase its own peak and CPU time, and neither side runs with the
// other's memory. Also the page-cache handling that keeps one side's
// written pages from slowing the other: a flushed file's pages are dropped,
// a file to be read is read through once first.

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tev_testing::bench {

// What a phase reports of itself (wall, user and system seconds of the
// phase, the seconds of a flush after it, the peak resident KiB it adds to
// what its process held before, and the items it handled), then its
// process's peak resident KiB as the kernel saw it.
struct Figures {
    double wall = 0, user = 0, sys = 0, flush = 0, extra_kib = 0;
    double items = 0;
    double peak_kib = 0;
};

inline double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Wall, user and system time from construction to `stop`.
struct PhaseClock {
    rusage start_usage{};
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    PhaseClock() { ::getrusage(RUSAGE_SELF, &start_usage); }
    void stop(Figures& f) const {
        rusage now{};
        ::getrusage(RUSAGE_SELF, &now);
        f.wall = seconds_since(start);
        f.user = seconds_of(now.ru_utime) - seconds_of(start_usage.ru_utime);
        f.sys = seconds_of(now.ru_stime) - seconds_of(start_usage.ru_stime);
    }
};

// fdatasync of a written file, then its pages out of the page cache.
inline bool flush_and_drop(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const bool ok = ::fdatasync(fd) == 0;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    return ok;
}

// Reads a file through once, so that a timed read finds it in the cache.
inline void warm(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::vector<char> block(std::size_t{1} << 20U);
    while (::read(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

namespace detail {
inline std::string read_all(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t got = 0; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

inline std::optional<Figures> reaped(pid_t pid, const std::string& text) {
    Figures f;
    const bool parsed = std::sscanf(text.c_str(), "%lf %lf %lf %lf %lf %lf", &f.wall, &f.user, &f.sys, &f.flush,
                                    &f.extra_kib, &f.items) == 6;
    int status = 0;
    rusage u{};
    if (::wait4(pid, &status, 0, &u) != pid) return std::nullopt;
    f.peak_kib = static_cast<double>(u.ru_maxrss);
    if (!parsed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return f;
}
} // namespace detail

// One phase of ours in a forked child: `phase(Figures&)` answers an exit
// code; none when it fails.
template <typename Phase>
std::optional<Figures> in_child(Phase phase) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Figures f;
        const int rc = phase(f);
        char line[256];
        const int n = std::snprintf(line, sizeof line, "%.17g %.17g %.17g %.17g %.17g %.17g\n", f.wall, f.user, f.sys,
                                    f.flush, f.extra_kib, f.items);
        (void)!::write(fds[1], line, static_cast<std::size_t>(std::max(n, 0)));
        ::_exit(rc);
    }
    ::close(fds[1]);
    return detail::reaped(pid, detail::read_all(fds[0]));
}

// One phase of a peer program that prints "wall user sys flush extra_kib
// items" on its standard output.
inline std::optional<Figures> in_program(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    return detail::reaped(pid, detail::read_all(fds[0]));
}

// The median of one figure over runs.
inline double median(const std::vector<Figures>& runs, double Figures::*field) {
    std::vector<double> v;
    for (const auto& f : runs) v.push_back(f.*field);
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Pins this process to `wanted` (negative: the first CPU it may run on);
// the CPU, or -1 when the system refused.
inline int pin_to_one_cpu(int wanted) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    int cpu = wanted;
    for (int c = 0; cpu < 0 && c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &allowed)) cpu = c;
    }
    if (cpu < 0 || cpu >= CPU_SETSIZE) return -1;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::sched_setaffinity(0, sizeof one, &one) == 0 ? cpu : -1;
}

} // namespace tev_testing::bench
