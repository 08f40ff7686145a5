#include "tev_testing/limited_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_dir_hooks.hpp"

extern char** environ;

namespace tev_testing {
namespace limited_child_detail {

// The child's end of the result pipe and the parent's record, at fixed
// descriptors after the exec.
constexpr int kResultFd = 3;
constexpr int kStateFd = 4;
constexpr const char* kCallVariable = "TEV_TESTING_LIMITED_CALL";

// The bound on the child's way to its call (start-up and the test's code
// before it): generous, since that code may start servers and peers.
constexpr std::chrono::seconds kReachBound{300};

// ------------------------------------------------------------ byte frames

void put_u64(std::string& out, std::uint64_t v) {
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}
void put_text(std::string& out, std::string_view text) {
    put_u64(out, text.size());
    out.append(text);
}

struct Reader {
    std::string_view bytes;
    std::size_t at = 0;
    bool ok = true;
    std::uint64_t u64() {
        if (bytes.size() - at < 8) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v |= std::uint64_t{static_cast<unsigned char>(bytes[at + k])} << (8 * k);
        at += 8;
        return v;
    }
    std::string text() {
        const auto n = u64();
        if (!ok || bytes.size() - at < n) {
            ok = false;
            return {};
        }
        std::string out(bytes.substr(at, n));
        at += n;
        return out;
    }
};

void write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// What the child sends: 'S' when it has reached its call (the wall-clock
// bound of the body starts), then 'R' code peak text when the body is
// done, or 'E' text when it cannot run the body.
std::string result_frame(int code, std::uint64_t peak, std::string_view text) {
    std::string out(1, 'R');
    put_u64(out, static_cast<std::uint64_t>(code));
    put_u64(out, peak);
    put_text(out, text);
    return out;
}
std::string error_frame(std::string_view text) {
    std::string out(1, 'E');
    put_text(out, text);
    return out;
}

// ------------------------------------------------------------ state

// A directory the parent holds, by the place that made it: the site and
// prefix, and for one made during the current test how many were made
// there before it in that test.
struct DirRecord {
    std::string site;  // file:line:column|prefix
    std::uint64_t ordinal = 0;
    std::filesystem::path path;
    bool alive = true;  // the test still holds it
    bool kept = false;  // let go after a call; removed when the test ends
};

std::string site_key(const std::source_location& site, std::string_view prefix) {
    return fmt::format("{}:{}:{}|{}", site.file_name(), site.line(), site.column(), prefix);
}

// A directory of the test in the child whose twin the parent holds: the
// child works in its own until its next call of run_limited, then the own
// becomes a link to the parent's (see swap_dirs). One made inside another
// twin is named as the parent's is, so that the link covers it.
struct Twin {
    std::filesystem::path own;
    std::filesystem::path parents;
    bool nested = false;
    bool linked = false;
    std::filesystem::path* object = nullptr;  // the TempDir's path, renamed to the parent's at the link
};

struct State {
    std::mutex mutex;
    // The current test (reset when a test starts).
    bool in_test = false;
    std::uint64_t calls = 0;
    std::vector<LimitedResult> results;            // parent: what each call answered
    std::vector<DirRecord> dirs;                   // directories the test made
    std::map<std::string, std::uint64_t> at_site;  // how many were made at each place
    // Directories made outside the current test and still held: those of
    // statics and of the test suite (one fixture set made per process).
    std::vector<DirRecord> lasting;
    std::map<std::string, std::filesystem::path> fixtures;  // fixture_dir: made, by name
    // The child's side.
    bool child = false;
    bool in_body = false;
    int stdout_copy = -1;  // the real stdout, given back to the body
    std::uint64_t target = 0;
    std::vector<LimitedResult> given;          // the parent's answers before the target
    std::vector<DirRecord> parent_dirs;        // the parent's directories of the test
    std::vector<DirRecord> parent_lasting;     // and its lasting ones (alive: not yet taken)
    std::set<std::filesystem::path> own_dirs;  // made here, removed before the end
    std::vector<Twin> twins;
    std::map<std::string, std::filesystem::path> parent_fixtures;
};

State& state() {
    static State* s = new State;  // never destroyed: hooks run until the end
    return *s;
}

std::string full_name(const ::testing::TestInfo& info) {
    return std::string(info.test_suite_name()) + "." + info.name();
}

void remove_own_dirs() {
    auto& s = state();
    std::set<std::filesystem::path> dirs;
    {
        std::lock_guard lock(s.mutex);
        dirs.swap(s.own_dirs);
    }
    for (const auto& d : dirs) temp_dir_detail::remove_tree(d);
}

// The executed child ends through the normal exit of a process: the
// libraries' exit handlers and the static destructors run, as they do when
// the program ends, so a fault there (a library left holding a file it
// cannot close) ends the child by a signal and fails the test, instead of
// being passed over by _exit. The answer is sent before.
[[noreturn]] void end_child(std::string_view frame, int code) {
    write_all(kResultFd, frame);
    ::close(kResultFd);
    remove_own_dirs();
    std::fflush(nullptr);
    std::exit(code);
}

// ------------------------------------------------------------ TempDir hooks

thread_local std::optional<Twin> twin_of_next;

bool inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
    const auto p = path.lexically_normal().string();
    const auto d = dir.lexically_normal().string();
    return p == d || (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/');
}

// In the child. A directory made at the same place of the test as one the
// parent holds gets a twin (above); one made at the same site as a lasting
// one of the parent (a static the parent made in an earlier test is made
// again here) is the parent's own, as it is: such fixtures are made once.
std::optional<std::filesystem::path> adopt(const std::filesystem::path& base, const std::source_location& site,
                                           std::string_view prefix, bool& borrowed) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    twin_of_next.reset();
    borrowed = false;
    if (!s.child) return std::nullopt;
    const auto key = site_key(site, prefix);
    if (s.in_test) {
        const auto ordinal = s.at_site[key]++;
        for (const auto& d : s.parent_dirs) {
            if (d.ordinal != ordinal || d.site != key) continue;
            Twin twin{{}, d.path};
            for (const auto& t : s.twins) twin.nested = twin.nested || inside(base, t.own);
            twin_of_next = twin;
            if (twin.nested) return base / d.path.filename();
            return std::nullopt;
        }
    }
    for (auto& d : s.parent_lasting) {
        if (d.alive && d.site == key) {
            d.alive = false;
            borrowed = true;
            return d.path;
        }
    }
    return std::nullopt;
}

void created(const std::filesystem::path& path, const std::source_location& site, std::string_view prefix,
             std::filesystem::path* object) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.child) {
        s.own_dirs.insert(path);
        if (twin_of_next) {
            twin_of_next->own = path;
            twin_of_next->object = object;
            s.twins.push_back(*twin_of_next);
        }
        twin_of_next.reset();
        return;
    }
    const auto key = site_key(site, prefix);
    if (!s.in_test) {
        s.lasting.push_back({key, 0, path});
        return;
    }
    const auto ordinal = s.at_site[key]++;
    s.dirs.push_back({key, ordinal, path});
}

bool destroyed(const std::filesystem::path& path) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.child) {
        // A linked twin names the parent's directory: only the link goes.
        for (auto it = s.twins.begin(); it != s.twins.end(); ++it) {
            if (!it->linked || it->parents != path) continue;
            if (!it->nested) {
                std::error_code ec;
                std::filesystem::remove(it->own, ec);
                s.own_dirs.erase(it->own);
            }
            s.twins.erase(it);
            return true;
        }
        s.own_dirs.erase(path);
        std::erase_if(s.twins, [&](const Twin& t) { return t.own == path; });
        return false;
    }
    for (auto it = s.dirs.rbegin(); it != s.dirs.rend(); ++it) {
        if (!it->alive || it->kept || it->path != path) continue;
        // Before the test's first call no child has written into it, and a
        // child makes its own again: it goes now.
        if (s.calls == 0) {
            it->alive = false;
            return false;
        }
        it->kept = true;
        return true;
    }
    std::erase_if(s.lasting, [&](const DirRecord& d) { return d.path == path; });
    return false;
}

// When a test ends: the directories kept for its children go, and those
// it made that outlive it (a static made on first use) are lasting.
void end_test_dirs() {
    auto& s = state();
    std::vector<std::filesystem::path> kept;
    {
        std::lock_guard lock(s.mutex);
        for (auto& d : s.dirs) {
            if (d.kept) {
                kept.push_back(d.path);
            } else if (d.alive) {
                s.lasting.push_back({d.site, 0, d.path});
            }
        }
        s.dirs.clear();
    }
    for (const auto& d : kept) temp_dir_detail::remove_tree(d);
}

// In the child, at each of its calls: the test's directories made so far
// whose twins the parent holds become links to the parent's. Until its
// first call the test runs in directories of its own, so what it writes
// before does not land twice in the parent's; from there on, it sees what
// the parent's earlier children left (and its own body writes where the
// parent looks), whatever copy of the path it holds.
void swap_dirs() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& t : s.twins) {
        if (t.linked || t.nested) continue;
        temp_dir_detail::remove_tree(t.own);
        std::error_code ec;
        std::filesystem::create_directory_symlink(t.parents, t.own, ec);
        t.linked = true;
        // What the child made inside is gone with it; a path inside the
        // link now names the parent's.
        for (auto it = s.own_dirs.begin(); it != s.own_dirs.end();) {
            it = *it != t.own && inside(*it, t.own) ? s.own_dirs.erase(it) : std::next(it);
        }
    }
    // The TempDirs themselves name the parent's directories from here on,
    // so that texts naming their paths read as in the parent.
    for (auto& t : s.twins) {
        if (t.linked && t.nested) continue;
        const bool covered = std::any_of(s.twins.begin(), s.twins.end(), [&](const Twin& outer) {
            return outer.linked && !outer.nested && inside(t.own, outer.own);
        });
        if (!covered) continue;
        t.linked = true;
        if (t.object != nullptr) *t.object = t.parents;
    }
}

void moved(const std::filesystem::path* from, std::filesystem::path* to) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& t : s.twins) {
        if (t.object == from) t.object = to;
    }
}

std::optional<std::filesystem::path> fixture(const std::string& name) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.child) return std::nullopt;
    const auto it = s.parent_fixtures.find(name);
    if (it == s.parent_fixtures.end()) return std::nullopt;
    return it->second;
}

void fixture_made(const std::string& name, const std::filesystem::path& path) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.child) s.fixtures[name] = path;
}

constexpr temp_dir_detail::Hooks kHooks{&adopt, &created, &moved, &destroyed, &fixture, &fixture_made};

// ------------------------------------------------------------ test events

class Listener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        s.in_test = true;
        s.calls = 0;
        s.results.clear();
        s.at_site.clear();
    }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        auto& s = state();
        bool child = false;
        {
            std::lock_guard lock(s.mutex);
            s.in_test = false;
            child = s.child;
        }
        if (!child) end_test_dirs();
        // The test went another way than in the parent.
        if (child) {
            end_child(error_frame(fmt::format("the test {} ended in the limited child before its call {} of "
                                              "run_limited (the test must make the same calls every time)",
                                              full_name(info), s.target)),
                      4);
        }
    }
    void OnTestIterationEnd(const ::testing::UnitTest&, int) override {
        if (state().child) end_child(error_frame("the limited child found no test of that name to run"), 4);
    }
};

// Reads the parent's state: the target call, the answers before it and the
// live directories of the test.
bool read_state(State& s) {
    std::string bytes;
    char buffer[65536];
    for (off_t at = 0;;) {
        const auto n = ::pread(kStateFd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    ::close(kStateFd);
    Reader r{bytes};
    s.target = r.u64();
    const auto results = r.u64();
    for (std::uint64_t i = 0; r.ok && i < results; ++i) {
        LimitedResult one;
        const auto how = r.u64();
        one.status.exited = (how & 1U) != 0;
        one.status.code = static_cast<int>(r.u64());
        one.status.signal = static_cast<int>(r.u64());
        one.peak_rss_bytes = r.u64();
        one.text = r.text();
        s.given.push_back(std::move(one));
    }
    for (auto* list : {&s.parent_dirs, &s.parent_lasting}) {
        const auto dirs = r.u64();
        for (std::uint64_t i = 0; r.ok && i < dirs; ++i) {
            DirRecord d;
            d.site = r.text();
            d.ordinal = r.u64();
            d.path = r.text();
            list->push_back(std::move(d));
        }
    }
    const auto fixtures = r.u64();
    for (std::uint64_t i = 0; r.ok && i < fixtures; ++i) {
        auto name = r.text();
        s.parent_fixtures[name] = r.text();
    }
    return r.ok && s.given.size() == s.target;
}

std::string state_bytes(const State& s, std::uint64_t target) {
    std::string out;
    put_u64(out, target);
    put_u64(out, s.results.size());
    for (const auto& one : s.results) {
        put_u64(out, one.status.exited ? 1U : 0U);
        put_u64(out, static_cast<std::uint64_t>(one.status.code));
        put_u64(out, static_cast<std::uint64_t>(one.status.signal));
        put_u64(out, one.peak_rss_bytes);
        put_text(out, one.text);
    }
    for (const auto* list : {&s.dirs, &s.lasting}) {
        std::uint64_t alive = 0;
        for (const auto& d : *list) alive += d.alive ? 1 : 0;
        put_u64(out, alive);
        for (const auto& d : *list) {
            if (!d.alive) continue;
            put_text(out, d.site);
            put_u64(out, d.ordinal);
            put_text(out, d.path.string());
        }
    }
    put_u64(out, s.fixtures.size());
    for (const auto& [name, path] : s.fixtures) {
        put_text(out, name);
        put_text(out, path.string());
    }
    return out;
}

// ------------------------------------------------------------ the starter

// Starting the test program again costs more than most bodies: binding a
// program of some 170 libraries takes a tenth of a second. So the parent
// executes the program once more as a starter, which stops before the
// program's own static objects are made (the libraries are loaded and
// bound, nothing of the test program exists yet, no thread runs) and
// forks a child for each call it is asked for. The child then goes on
// from that point as the executed program would: with the call's
// environment, working directory and standard streams, it makes the
// program's static objects, runs GoogleTest's main and its test. The
// starter reaps each child and tells the parent how it ended.

constexpr const char* kStarterVariable = "TEV_TESTING_LIMITED_STARTER";
constexpr int kStarterFd = 3;  // the starter's socket after its exec
constexpr int kPassedFds = 5;  // stdin, stdout, stderr, result pipe, state

bool send_message(int socket, std::string_view bytes, const int* fds, int count) {
    iovec io{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kPassedFds)] = {};
    if (count > 0) {
        m.msg_control = control;
        m.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(count));
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(count));
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<std::size_t>(count));
    }
    for (;;) {
        const auto n = ::sendmsg(socket, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(bytes.size());
    }
}

// One message (a seqpacket socket keeps their bounds) and the descriptors
// that came with it; empty when the other end is gone.
std::string receive_message(int socket, std::vector<int>& fds) {
    static std::vector<char> buffer(std::size_t{4} << 20);
    iovec io{buffer.data(), buffer.size()};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kPassedFds)] = {};
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = 0;
    while ((n = ::recvmsg(socket, &m, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); n >= 0 && c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t k = 0; k < count; ++k) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
            fds.push_back(fd);
        }
    }
    if (n <= 0 || (m.msg_flags & MSG_TRUNC) != 0) return {};
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

int thread_count();

// In the starter: serves until the parent closes its end. Returns only in
// a forked child, set up as the executed program of its call.
void serve_as_starter() {
    const pid_t self = ::getpid();
    for (;;) {
        std::vector<int> fds;
        const std::string request = receive_message(kStarterFd, fds);
        if (request.empty()) _exit(0);
        Reader r{request, 0};
        const std::string cwd = r.text();
        std::vector<std::string> env(r.ok ? r.u64() : 0);
        for (auto& e : env) e = r.text();
        // A library that started a thread while it was loaded would make a
        // fork unsafe: the parent then executes the program for each call.
        if (!r.ok || fds.size() != static_cast<std::size_t>(kPassedFds) || thread_count() != 1) {
            for (const int fd : fds) ::close(fd);
            send_message(kStarterFd, "N", nullptr, 0);
            continue;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Ends with the starter, which ends with the parent.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != self) _exit(127);
            int high[kPassedFds];
            for (int k = 0; k < kPassedFds; ++k) {
                high[k] = ::fcntl(fds[static_cast<std::size_t>(k)], F_DUPFD, 10);
                if (high[k] < 0) _exit(127);
            }
            // The socket at kStarterFd goes with these.
            for (int k = 0; k < kPassedFds; ++k) {
                if (::dup2(high[k], k) < 0) _exit(127);
            }
            ::syscall(SYS_close_range, kPassedFds, ~0U, 0);
            if (::chdir(cwd.c_str()) != 0) _exit(127);
            ::clearenv();
            for (const auto& e : env) ::putenv(::strdup(e.c_str()));
            return;
        }
        for (const int fd : fds) ::close(fd);
        std::string answer(1, pid > 0 ? 'P' : 'N');
        put_u64(answer, static_cast<std::uint64_t>(pid));
        send_message(kStarterFd, answer, nullptr, 0);
        if (pid < 0) continue;
        int raw = 0;
        rusage usage{};
        while (::wait4(pid, &raw, 0, &usage) < 0 && errno == EINTR) {
        }
        std::string ended(1, 'W');
        put_u64(ended, static_cast<std::uint64_t>(static_cast<unsigned>(raw)));
        put_u64(ended, static_cast<std::uint64_t>(usage.ru_maxrss));
        send_message(kStarterFd, ended, nullptr, 0);
    }
}

// Before any static object of the program is made (the libraries'
// constructors have run by then, those of the program not yet).
__attribute__((constructor(101))) void start_as_starter() {
    if (std::getenv(kStarterVariable) == nullptr) return;
    ::unsetenv(kStarterVariable);
    serve_as_starter();
}

// Before main: the hooks, the listener and, in a child, what it is to do.
[[maybe_unused]] const bool installed = [] {
    temp_dir_detail::hooks = &kHooks;
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    const char* call = std::getenv(kCallVariable);
    if (call != nullptr) {
        ::unsetenv(kCallVariable);
        auto& s = state();
        s.child = true;
        // Not handed on to the programs the test starts.
        ::fcntl(kResultFd, F_SETFD, FD_CLOEXEC);
        if (!read_state(s)) end_child(error_frame("the limited child could not read its parent's state"), 4);
        // The replayed test's own reports (its checks of the answers passed
        // over, its name, the lines of GoogleTest's main) are no one's
        // concern: stdout goes nowhere until the body runs.
        delete listeners.Release(listeners.default_result_printer());
        s.stdout_copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (s.stdout_copy >= 0 && null >= 0) ::dup2(null, STDOUT_FILENO);
        if (null >= 0) ::close(null);
    }
    listeners.Append(new Listener);
    return true;
}();

// ------------------------------------------------------------ the body

void set_limit(int resource, std::uint64_t value) {
    rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    setrlimit(resource, &limit);
}

// A figure of this process's /proc status in bytes ("VmHWM:", "VmSize:"),
// 0 where it cannot be read. Allocates nothing: a forked child calls it.
std::uint64_t status_bytes(std::string_view field) {
    char buffer[8192];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t got = 0;
    for (ssize_t n; got < sizeof buffer - 1 && (n = ::read(fd, buffer + got, sizeof buffer - 1 - got)) > 0;) {
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const std::string_view text(buffer, got);
    const auto at = text.find(field);
    if (at == std::string_view::npos) return 0;
    std::uint64_t kb = 0;
    for (std::size_t i = at + field.size(); i < text.size() && text[i] != '\n'; ++i) {
        if (text[i] >= '0' && text[i] <= '9') kb = kb * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    return kb * 1024;
}

// The peak resident size of this process since its exec.
std::uint64_t own_peak() { return status_bytes("VmHWM:"); }

[[noreturn]] void run_body(const Limits& limits, const std::function<std::string()>& body, int out, bool exec_child) {
    write_all(out, "S");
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
    // A fork's peak counts from the parent's size: wait4 reports it.
    const std::string frame = result_frame(code, exec_child ? own_peak() : 0, text);
    if (exec_child) end_child(frame, code);
    // A fork shares the parent's exit handlers and buffers, which are not
    // its own to run: it ends without them.
    write_all(out, frame);
    ::close(out);
    _exit(code);
}

// ------------------------------------------------------------ the parent

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Threads of this process, from /proc/self/status.
int thread_count() {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr) return -1;
    char line[256];
    int threads = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "Threads:", 8) == 0) threads = std::atoi(line + 8);
    }
    std::fclose(f);
    return threads;
}

struct Started {
    pid_t pid = -1;
    int out = -1;      // the read end of the result pipe
    int starter = -1;  // the starter that forked it and reaps it, if one did
};

// Reads the child's frames until it has answered, ended or overrun its
// bounds, then reaps it.
LimitedResult collect(const Limits& limits, Started child) {
    const int pidfd = open_pidfd(child.pid);
    LimitedResult result;
    const auto body_bound =
        std::chrono::seconds(limits.cpu_seconds > 0 ? static_cast<long>(limits.cpu_seconds * 10) + 5 : 120);
    auto deadline = std::chrono::steady_clock::now() + kReachBound;
    bool started = false;
    bool answered = false;
    std::optional<std::string> timed_out;
    std::string bytes;
    std::uint64_t reported_peak = 0;
    int reported_code = -1;
    // Parses what has come; true once the child has answered.
    const auto parse = [&] {
        if (!started && !bytes.empty() && bytes[0] == 'S') {
            started = true;
            bytes.erase(0, 1);
            deadline = std::chrono::steady_clock::now() + body_bound;
        }
        if (bytes.empty()) return false;
        Reader r{bytes, 1};
        if (bytes[0] == 'R') {
            reported_code = static_cast<int>(r.u64());
            reported_peak = r.u64();
            result.text = r.text();
        } else if (bytes[0] == 'E') {
            result.text = r.text();
        } else {
            result.text = "the limited child sent what it should not: " + bytes.substr(0, 40);
            return true;
        }
        return r.ok;
    };
    char buffer[65536];
    bool open = true;
    while (!answered) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = started ? fmt::format("the child did not end within {} s (blocked, using no CPU)",
                                              body_bound.count())
                                : fmt::format("the limited child did not reach its call within {} s",
                                              kReachBound.count());
            ::kill(child.pid, SIGKILL);
            break;
        }
        pollfd p[2] = {{open ? child.out : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
        const int ready = ::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        const bool ended = pidfd >= 0 && (p[1].revents & POLLIN) != 0;
        if (open && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const auto n = ::read(child.out, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                bytes.append(buffer, static_cast<std::size_t>(n));
                answered = parse();
                continue;
            }
            open = false;  // every writer is gone
        }
        if (!open && (ended || pidfd < 0)) break;
        if (ended) {
            // Gone, while a descendant may still hold the pipe: take what
            // it sent and stop.
            const int flags = ::fcntl(child.out, F_GETFL);
            ::fcntl(child.out, F_SETFL, flags | O_NONBLOCK);
            for (ssize_t n; (n = ::read(child.out, buffer, sizeof buffer)) > 0;) {
                bytes.append(buffer, static_cast<std::size_t>(n));
            }
            answered = parse();
            break;
        }
    }
    ::close(child.out);
    if (answered && !timed_out) {
        // It ends by itself once it has answered (removing its own
        // directories first); a bound all the same.
        pollfd p{pidfd, POLLIN, 0};
        if (pidfd >= 0 && ::poll(&p, 1, 30000) == 0) ::kill(child.pid, SIGKILL);
    }
    if (pidfd >= 0) ::close(pidfd);
    int raw = 0;
    rusage usage{};
    if (child.starter >= 0) {
        // The starter reaps it and says how it ended; a starter gone
        // before it could counts as a kill.
        std::vector<int> fds;
        const std::string ended = receive_message(child.starter, fds);
        for (const int fd : fds) ::close(fd);
        Reader r{ended, 1};
        const auto status = r.u64();
        const auto peak_kb = r.u64();
        if (ended.empty() || ended[0] != 'W' || !r.ok) {
            raw = SIGKILL;
        } else {
            raw = static_cast<int>(status);
            usage.ru_maxrss = static_cast<long>(peak_kb);
        }
    } else {
        while (::wait4(child.pid, &raw, 0, &usage) < 0 && errno == EINTR) {
        }
    }
    if (timed_out) result.text = *timed_out;
    // A child that did not end by its own way could not remove what it made.
    if (!answered || timed_out || !WIFEXITED(raw)) temp_dir_detail::remove_left_by(child.pid);
    if (WIFEXITED(raw)) {
        result.status.exited = true;
        result.status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        result.status.signal = WTERMSIG(raw);
    }
    // The child's own peak when it could say it; otherwise the kernel's,
    // which counts from the size of the process it was forked from.
    const bool own = reported_peak != 0 && reported_code == result.status.code && result.status.exited;
    result.peak_rss_bytes = own ? reported_peak : static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    return result;
}

LimitedResult run_forked(const Limits& limits, const std::function<std::string()>& body) {
    // A fork of a process of one thread copies no lock some other thread
    // holds; with more, there is no safe way without a test to run again.
    const int threads = thread_count();
    if (threads != 1) {
        throw std::logic_error(fmt::format(
            "run_limited outside a GoogleTest test needs a process of one thread; this one has {}", threads));
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error(fmt::format("fork: {}", std::strerror(errno)));
    }
    if (pid == 0) {
        ::close(fds[0]);
        run_body(limits, body, fds[1], false);
    }
    ::close(fds[1]);
    return collect(limits, {pid, fds[0]});
}

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // GoogleTest's own settings (output files, shuffling, repeats,
        // shards) would make the child run something else than its test.
        if (entry.starts_with("GTEST_") || entry.starts_with("TEST_PREMATURE_EXIT_FILE=") ||
            entry.starts_with("TEST_SHARD_") || entry.starts_with("TEST_TOTAL_SHARDS=") ||
            entry.starts_with("XML_OUTPUT_FILE=") || entry.starts_with(std::string(kCallVariable) + "=")) {
            continue;
        }
        env.emplace_back(entry);
    }
    return env;
}

// The starter of this process, for calls whose environment and working
// directory are the ones it was started with (a library may read either
// while it is loaded). Only the main thread uses it: a child that the
// kernel ends with the thread that started it must not end with another
// thread's.
struct Starter {
    pid_t pid = -1;
    int socket = -1;
    std::vector<std::string> env;
    std::string cwd;
    bool refused = false;  // it could not fork: executed calls only
};

std::mutex starter_mutex;
Starter& starter() {
    static Starter* s = new Starter;  // never destroyed: its socket ends it at the exit
    return *s;
}

void stop_starter(Starter& z) {
    if (z.socket >= 0) ::close(z.socket);
    z.socket = -1;
    if (z.pid > 0) {
        while (::waitpid(z.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    z.pid = -1;
}

bool start_starter(Starter& z, const std::string& exe, const std::vector<std::string>& env, const std::string& cwd) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
    std::vector<std::string> own = env;
    own.push_back(fmt::format("{}=1", kStarterVariable));
    std::vector<char*> envp;
    for (const auto& e : own) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(sv[0]);
        ::close(sv[1]);
        return false;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) _exit(127);
        const int socket = ::fcntl(sv[1], F_DUPFD, 10);
        if (socket < 0 || ::dup2(socket, kStarterFd) < 0) _exit(127);
        ::syscall(SYS_close_range, kStarterFd + 1, ~0U, 0);
        ::execve("/proc/self/exe", argv.data(), envp.data());
        _exit(127);
    }
    ::close(sv[1]);
    z = Starter{pid, sv[0], env, cwd, false};
    return true;
}

// A child forked by the starter for this call, or pid -1 when the call is
// to be executed instead.
pid_t start_through_starter(Starter& z, const std::string& exe, const std::vector<std::string>& base,
                            const std::vector<std::string>& call_env, int out, int state_fd) {
    if (z.refused) return -1;
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    if (ec) return -1;
    if (z.socket >= 0 && (z.env != base || z.cwd != cwd)) stop_starter(z);
    if (z.socket < 0 && !start_starter(z, exe, base, cwd)) return -1;
    std::string request;
    put_text(request, cwd);
    put_u64(request, call_env.size());
    for (const auto& e : call_env) put_text(request, e);
    const int fds[kPassedFds] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, out, state_fd};
    if (!send_message(z.socket, request, fds, kPassedFds)) {
        stop_starter(z);
        return -1;
    }
    std::vector<int> got;
    const std::string answer = receive_message(z.socket, got);
    for (const int fd : got) ::close(fd);
    Reader r{answer, 1};
    const auto pid = r.u64();
    if (answer.empty() || answer[0] != 'P' || !r.ok) {
        if (!answer.empty() && answer[0] == 'N') z.refused = true;
        stop_starter(z);
        return -1;
    }
    return static_cast<pid_t>(pid);
}

LimitedResult run_executed(const Limits& limits, const ::testing::TestInfo& info, std::uint64_t call) {
    auto& s = state();
    std::string saved;
    {
        std::lock_guard lock(s.mutex);
        saved = state_bytes(s, call);
    }
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a copy of a process with other threads. The
    // program is started through /proc/self/exe, which is this program
    // even when its file has been rebuilt since.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string name = full_name(info);
    std::vector<std::string> args{ec ? std::string("test-program") : exe.string(), "--gtest_filter=" + name};
    if (name.find("DISABLED_") != std::string::npos) args.emplace_back("--gtest_also_run_disabled_tests");
    const auto base = child_environment();
    auto env = base;
    env.push_back(fmt::format("{}={}", kCallVariable, call));
    const std::string not_started = error_frame("the test program did not start again");
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const int memfd = ::memfd_create("limited-child-state", MFD_CLOEXEC);
    if (memfd < 0) throw std::runtime_error(fmt::format("memfd_create: {}", std::strerror(errno)));
    write_all(memfd, saved);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ::close(memfd);
        throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));
    }
    if (::gettid() == ::getpid()) {
        std::unique_lock lock(starter_mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            // The starter's child takes its test and call from the
            // environment: GoogleTest reads its flags from there too.
            auto call_env = env;
            call_env.push_back("GTEST_FILTER=" + name);
            if (name.find("DISABLED_") != std::string::npos) call_env.emplace_back("GTEST_ALSO_RUN_DISABLED_TESTS=1");
            auto& z = starter();
            const pid_t pid = start_through_starter(z, args[0], base, call_env, fds[1], memfd);
            if (pid > 0) {
                ::close(memfd);
                ::close(fds[1]);
                return collect(limits, {pid, fds[0], z.socket});
            }
        }
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(memfd);
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error(fmt::format("fork: {}", std::strerror(errno)));
    }
    if (pid == 0) {
        // Ends with the test thread that waits for it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) _exit(127);
        const int out = ::fcntl(fds[1], F_DUPFD, 10);
        const int in = ::fcntl(memfd, F_DUPFD, 10);
        if (out < 0 || in < 0 || ::dup2(out, kResultFd) < 0 || ::dup2(in, kStateFd) < 0) _exit(127);
        ::syscall(SYS_close_range, kStateFd + 1, ~0U, 0);
        ::execve("/proc/self/exe", argv.data(), envp.data());
        [[maybe_unused]] auto ignored = ::write(kResultFd, not_started.data(), not_started.size());
        _exit(127);
    }
    ::close(memfd);
    ::close(fds[1]);
    return collect(limits, {pid, fds[0]});
}

}  // namespace limited_child_detail

std::string LimitedResult::describe() const {
    return fmt::format("{}, peak {} bytes, text \"{}\"", status.describe(), peak_rss_bytes, text);
}

bool in_limited_child() { return limited_child_detail::state().child; }

std::uint64_t address_space_in_use() { return limited_child_detail::status_bytes("VmSize:"); }

LimitedResult run_limited(const Limits& limits, const std::function<std::string()>& body) {
    using namespace limited_child_detail;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto& s = state();
    if (info == nullptr) return run_forked(limits, body);
    std::uint64_t call = 0;
    {
        std::lock_guard lock(s.mutex);
        call = s.calls++;
        if (s.child) {
            if (s.in_body) throw std::logic_error("run_limited inside the body of run_limited");
            if (call > s.target) throw std::logic_error("run_limited: a call after the limited child's own");
            s.in_body = call == s.target;
        }
    }
    if (s.child) {
        swap_dirs();
        if (call < s.target) return s.given[call];
        std::fflush(stdout);
        if (s.stdout_copy >= 0) ::dup2(s.stdout_copy, STDOUT_FILENO);
        run_body(limits, body, kResultFd, true);
    }
    auto result = run_executed(limits, *info, call);
    std::lock_guard lock(s.mutex);
    s.results.push_back(result);
    return result;
}

}  // namespace tev_testing
