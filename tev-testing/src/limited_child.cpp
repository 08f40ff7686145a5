#include "tev_testing/limited_child.hpp"
#include "tev_testing/temp_dir.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>

// A forked copy of a test process inherits every lock its other threads
// held at that moment (a run time's, the log's, a library's), and a body
// that needs one never returns. So the child is a fresh process instead:
// the test program itself, started again on the current test alone. It
// runs the test up to the same run_limited call, where it applies the
// limits, runs that body and ends; the calls before it return at once
// without running their bodies.

namespace tev_testing {
namespace limited_child_detail {

constexpr const char* kChildVariable = "FERROX_LIMITED_CHILD";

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

[[noreturn]] void run_body(const Limits& limits, const std::function<std::string()>& body, int out) {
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

// "{call}:{fd}" in the restarted test program: which call runs its body
// and where its text goes.
struct ChildRole {
    std::size_t call = 0;
    int fd = -1;
};

std::optional<ChildRole> child_role() {
    const char* text = std::getenv(kChildVariable);
    if (text == nullptr) return std::nullopt;
    const std::string_view value(text);
    const auto colon = value.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    ChildRole role;
    std::from_chars(value.data(), value.data() + colon, role.call);
    std::from_chars(value.data() + colon + 1, value.data() + value.size(), role.fd);
    return role;
}

std::string current_test() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) throw std::runtime_error("run_limited is called outside a test");
    return std::string(info->test_suite_name()) + "." + info->name();
}

// The test, or while a suite sets up the suite, that makes a directory.
std::string gtest_place() {
    auto* unit = ::testing::UnitTest::GetInstance();
    if (const auto* info = unit->current_test_info()) {
        return std::string(info->test_suite_name()) + "." + info->name();
    }
    if (const auto* suite = unit->current_test_suite()) return suite->name();
    return {};
}
// A test that runs bodies in limited children names its directories after
// itself, so that the restarted program works in the parent's directories.
const bool g_place_hook_set = (temp_dir_detail::set_place_hook(&gtest_place), true);

// The calls of run_limited made so far by the current test.
std::size_t next_call(const std::string& test) {
    static std::string counted_test;
    static std::size_t calls = 0;
    if (test != counted_test) {
        counted_test = test;
        calls = 0;
    }
    return calls++;
}

}  // namespace limited_child_detail

std::string LimitedResult::describe() const {
    return fmt::format("{}, peak {} bytes, text \"{}\"", status.describe(), peak_rss_bytes, text);
}

LimitedResult run_limited(const Limits& limits, const std::function<std::string()>& body) {
    using namespace limited_child_detail;
    const std::string test = current_test();
    const std::size_t call = next_call(test);
    if (const auto role = child_role()) {
        if (call == role->call) run_body(limits, body, role->fd);
        // An earlier call of the test: its own child runs it.
        return LimitedResult{};
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));
    const std::string filter = "--gtest_filter=" + test;
    const std::string role = fmt::format("{}={}:{}", kChildVariable, call, fds[1]);
    const std::string parent = fmt::format("FERROX_LIMITED_PARENT={}", ::getpid());
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error(fmt::format("fork: {}", std::strerror(errno)));
    }
    if (pid == 0) {
        // Only exec-safe calls between fork and exec.
        ::close(fds[0]);
        const int flags = ::fcntl(fds[1], F_GETFD);
        ::fcntl(fds[1], F_SETFD, flags & ~FD_CLOEXEC);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDOUT_FILENO);
        ::putenv(const_cast<char*>(role.c_str()));
        ::putenv(const_cast<char*>(parent.c_str()));
        char exe[] = "/proc/self/exe";
        char* argv[] = {exe, const_cast<char*>(filter.c_str()), nullptr};
        ::execv(exe, argv);
        _exit(127);
    }
    ::close(fds[1]);
    LimitedResult result;
    char buffer[4096];
    for (;;) {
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
