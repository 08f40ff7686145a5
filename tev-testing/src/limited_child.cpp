#include "tev_testing/limited_child.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

namespace tev_testing {
namespace limited_child_detail {

void set_limit(int resource, std::uint64_t value) {
    rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    setrlimit(resource, &limit);
}

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void run_child(const Limits& limits, const std::function<std::string()>& body, int out) {
    std::signal(SIGXFSZ, SIG_IGN);
    if (limits.address_space != 0) set_limit(RLIMIT_AS, limits.address_space);
    if (limits.cpu_seconds > 0) {
        // The soft limit sends SIGXCPU, the hard one a second later SIGKILL.
        const auto soft = static_cast<rlim_t>(std::ceil(limits.cpu_seconds));
        rlimit limit{soft, soft + 1};
        setrlimit(RLIMIT_CPU, &limit);
    }
    if (limits.file_size != 0) set_limit(RLIMIT_FSIZE, limits.file_size);
    int code = 0;
    std::string text;
    try {
        text = body();
    } catch (const std::exception& e) {
        text = e.what();
        code = 3;
    } catch (...) {
        text = "unknown exception";
        code = 3;
    }
    write_all(out, text);
    ::close(out);
    _exit(code);
}

}  // namespace limited_child_detail

std::string LimitedResult::describe() const {
    return fmt::format("{}, peak {} bytes, text \"{}\"", status.describe(), peak_rss_bytes, text);
}

LimitedResult run_limited(const Limits& limits, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error(fmt::format("fork: {}", std::strerror(errno)));
    }
    if (pid == 0) {
        ::close(fds[0]);
        limited_child_detail::run_child(limits, body, fds[1]);
    }
    ::close(fds[1]);
    LimitedResult result;
    // A child blocked on a lock some other thread of the parent held at
    // the fork uses no CPU, so the CPU limit never ends it: a wall-clock
    // bound does, and the result says so instead of the run hanging.
    const auto wall = std::chrono::seconds(limits.cpu_seconds > 0 ? static_cast<long>(limits.cpu_seconds * 10) + 5 : 120);
    const auto deadline = std::chrono::steady_clock::now() + wall;
    bool timed_out = false;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const auto n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int raw = 0;
    rusage usage{};
    while (::wait4(pid, &raw, 0, &usage) < 0 && errno == EINTR) {
    }
    if (timed_out) result.text = fmt::format("the child did not end within {} s (blocked, using no CPU)", wall.count());
    if (WIFEXITED(raw)) {
        result.status.exited = true;
        result.status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        result.status.signal = WTERMSIG(raw);
    }
    result.peak_rss_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    return result;
}

}  // namespace tev_testing
