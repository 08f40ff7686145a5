/*
 * Starts a program in a process group of its own, collects its stdout and stderr line by line on a
 * reader thread, and lets the owner wait for lines, for a port or for the exit. The constructor
 * forks, learns through a pipe whether the exec worked, and starts the reader, which appends to a
 * line list shared under a mutex. Waiting calls scan that list and watch for the exit without
 * reaping. Ending goes through one path: kill the rest of the group, reap the leader, then drain
 * and join the reader. Once a status is stored, the output is therefore complete and no further
 * signal is sent.
 */
#include "tev_testing/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace tev_testing {

// Gives "exit code 3" for a normal exit; a signal is shown by number and name, with "?" when the
// system has no text for it.
std::string ExitStatus::describe() const {
    if (exited) return fmt::format("exit code {}", code);
    const char* name = ::strsignal(signal);
    return fmt::format("signal {} ({})", signal, name ? name : "?");
}

namespace {

// Resets the caller's variable to -1, so closing the same descriptor twice does nothing.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// For display only: the exec gets the raw arguments. A plain word stays as it is, an empty
// argument becomes '' so that it remains visible, and it's becomes 'it'\''s', since a single quote
// cannot stand inside single quotes.
std::string quote_arg(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"'\\$") == std::string::npos) return arg;
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

ExitStatus decode_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    }
    return s;
}

// Keeps the end of the text, where a failure usually shows. The limit counts bytes: of 16010 bytes
// the first 10 are dropped and the marker is put in front.
std::string tail(const std::string& text, std::size_t max = 16000) {
    if (text.size() <= max) return text;
    return "[...]" + text.substr(text.size() - max);
}

}  // namespace

struct ChildProcess::State {
    std::string program;
    std::vector<std::string> args;
    std::chrono::milliseconds stop_grace{5000};
    pid_t pid = -1;
    bool echo = false;

    // Reader side.
    int out_fd = -1;
    int err_fd = -1;
    // Writing a byte to this pipe gets the reader out of its endless poll when some process still
    // holds an output pipe open.
    int wake_read = -1;
    int wake_write = -1;
    std::thread reader;

    // Guards lines and reader_done, the fields both threads use while the child runs. What else
    // the reader uses (program, pid, echo, descriptors) is set before its thread starts.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<OutputLine> lines;
    bool reader_done = false;

    // Set once the child has been reaped; only the owning thread reaps.
    std::optional<ExitStatus> status;

    std::string command_line() const {
        std::string out = quote_arg(program);
        for (const auto& a : args) out += " " + quote_arg(a);
        return out;
    }

    // Takes the mutex itself, so it must not be called with the lock held. Without a stream it
    // joins both in the order the reader stored them; lines are separated by a newline, with none
    // after the last.
    std::string joined(std::optional<Stream> which) const {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& l : lines) {
            if (which && l.stream != *which) continue;
            if (!out.empty()) out += '\n';
            out += l.text;
        }
        return out;
    }

    // Runs on the reader thread. The echo comes before the lock, so a slow stderr does not hold up
    // the threads waiting for lines.
    void push_line(Stream stream, std::string text) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (echo) {
            std::fprintf(stderr, "[%s %d %s] %s\n", program.c_str(), static_cast<int>(pid),
                         stream == Stream::Stdout ? "out" : "err", text.c_str());
        }
        std::lock_guard lock(mutex);
        lines.push_back({stream, std::move(text)});
        changed.notify_all();
    }

    void read_loop() {
        // The unfinished line of each stream is kept between reads: the chunks "ab\ncd" and "e\n"
        // give the lines "ab" and "cde".
        std::string partial[2];
        int fds[2] = {out_fd, err_fd};
        char buffer[65536];
        bool woken = false;
        while (fds[0] >= 0 || fds[1] >= 0) {
            // poll ignores negative descriptors, so a stream at its end drops out. The wake pipe
            // is left out once it has fired: its byte is never read, so it would stay ready and
            // poll could never return 0.
            pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {woken ? -1 : wake_read, POLLIN, 0}};
            // After a wake-up only what is already buffered is drained.
            int n = ::poll(p, 3, woken ? 0 : -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (n == 0) break;  // woken and nothing left
            if (p[2].revents) woken = true;
            for (int i = 0; i < 2; ++i) {
                if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t got = ::read(fds[i], buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) continue;
                // End of file or a read error ends this stream. Only the local copy is cleared;
                // finish_reader closes the real descriptor after the join.
                if (got <= 0) {
                    fds[i] = -1;
                    continue;
                }
                partial[i].append(buffer, static_cast<std::size_t>(got));
                std::size_t start = 0;
                for (std::size_t nl; (nl = partial[i].find('\n', start)) != std::string::npos; start = nl + 1) {
                    push_line(i == 0 ? Stream::Stdout : Stream::Stderr, partial[i].substr(start, nl - start));
                }
                partial[i].erase(0, start);
            }
        }
        // Output that ended without a newline still counts as a line.
        for (int i = 0; i < 2; ++i) {
            if (!partial[i].empty()) push_line(i == 0 ? Stream::Stdout : Stream::Stderr, std::move(partial[i]));
        }
        // Set after the last push_line, so whoever sees reader_done under the lock also sees every
        // collected line.
        std::lock_guard lock(mutex);
        reader_done = true;
        changed.notify_all();
    }

    // Whether the child has ended, without reaping it.
    bool has_ended() {
        if (status) return true;
        siginfo_t info{};
        info.si_pid = 0;
        // WNOWAIT leaves the zombie in place, which reap relies on. With WNOHANG, a child still
        // running gives success and a si_pid of 0. ECHILD means there is no child left to wait
        // for, so that counts as ended.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
        return info.si_pid != 0;
    }

    // Reaps a child that has ended. Before reaping, whatever is left of its
    // process group (helpers it started) is killed: while the leader is an
    // unreaped zombie its group id cannot have been reused.
    void reap() {
        if (status) return;
        ::kill(-pid, SIGKILL);
        int raw = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &raw, 0);
        } while (r < 0 && errno == EINTR);
        // If waitpid fails, the real status cannot be had, and the child is recorded as killed. A
        // status is stored either way, so later calls do not wait again.
        status = r == pid ? decode_status(raw) : ExitStatus{false, 0, SIGKILL};
        finish_reader();
    }

    // Waits up to `timeout` for the child to end by itself; reaps it if so.
    bool wait_ended(std::chrono::milliseconds timeout) {
        // The child is checked before the deadline, so a timeout of 0 still makes one check and
        // reaps a child that has already ended.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        auto step = 1ms;
        while (!has_ended()) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            std::unique_lock lock(mutex);
            if (reader_done) {
                // The pipes closed, so the exit is a matter of moments.
                lock.unlock();
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
                // The sleeps grow as 1, 2, 4, 8, 16 and then 20 ms: a quick exit is noticed
                // quickly without spinning on a slow one.
                step = std::min(step * 2, std::chrono::milliseconds(20));
            } else {
                // Most children close their output by exiting: wake up then.
                changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(20ms, deadline - now));
            }
        }
        reap();
        return true;
    }

    // The group is gone, so the pipes normally reach their end at once; a
    // process that left the group and kept them open must not hang us.
    void finish_reader() {
        if (!reader.joinable()) return;
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, 2s, [&] { return reader_done; });
        }
        // The byte is sent even if the reader has finished, which does no harm since both ends are
        // still open. Otherwise the reader takes what is already buffered and returns. The
        // descriptors are closed only after the join, because the reader uses them until then.
        if (wake_write >= 0) {
            char c = 1;
            [[maybe_unused]] auto ignored = ::write(wake_write, &c, 1);
        }
        reader.join();
        close_fd(out_fd);
        close_fd(err_fd);
        close_fd(wake_read);
        close_fd(wake_write);
    }

    // Can be repeated: once a status is stored it is returned and nothing is signalled. Otherwise
    // the whole group gets SIGTERM, and SIGKILL if the leader has not ended within stop_grace.
    ExitStatus stop() {
        if (!status) {
            ::kill(-pid, SIGTERM);
            if (!wait_ended(stop_grace)) {
                ::kill(-pid, SIGKILL);
                reap();
            }
        }
        return *status;
    }

    // Reads the lines under the mutex, so callers must have released it; locking it again on the
    // same thread would be undefined.
    std::string failure_text(const std::string& what) {
        return fmt::format("{}\n  command: {}\n  stdout:\n{}\n  stderr:\n{}", what, command_line(),
                           tail(joined(Stream::Stdout)), tail(joined(Stream::Stderr)));
    }
};

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args, ChildOptions options)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.program = std::move(program);
    s.args = std::move(args);
    s.stop_grace = options.stop_grace;
    if (const char* e = std::getenv("TEV_TESTING_ECHO"); e && *e && std::string(e) != "0") s.echo = true;

    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are allowed (the test process has threads).
    std::vector<std::string> env_strings;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        // Variables to be replaced are left out here and added below, so no name appears twice
        // because of an override. A name in both env and unset_env ends up set.
        if (options.env.contains(name)) continue;
        if (std::find(options.unset_env.begin(), options.unset_env.end(), name) != options.unset_env.end()) continue;
        env_strings.push_back(std::move(entry));
    }
    for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers go into the strings of env_strings, which must not change from here until the
    // exec; the same holds for argv.
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings;
    argv_strings.push_back(s.program);
    argv_strings.insert(argv_strings.end(), s.args.begin(), s.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Resolve the program through PATH here, not in the child.
    std::string exe = s.program;
    if (exe.find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        std::size_t start = 0;
        // An empty entry means the current directory, so "/a::/b" tries /a, then ".", then /b. The
        // <= lets a trailing colon count as an empty last entry.
        while (start <= dirs.size()) {
            std::size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            std::string dir = dirs.substr(start, end - start);
            std::string candidate = (dir.empty() ? "." : dir) + "/" + s.program;
            if (::access(candidate.c_str(), X_OK) == 0) {
                exe = candidate;
                break;
            }
            start = end + 1;
        }
    }
    std::string cwd = options.working_directory ? options.working_directory->string() : std::string();

    // All ends are close-on-exec, so the started program keeps only the copies made by dup2 as 0,
    // 1 and 2. For exec_pipe this is the success signal: a working exec closes its write end
    // without a byte written.
    int out_pipe[2], err_pipe[2], exec_pipe[2], wake_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(exec_pipe, O_CLOEXEC) != 0 || ::pipe2(wake_pipe, O_CLOEXEC) != 0) {
        throw ChildProcessError(fmt::format("cannot create pipes for {}: {}", s.program, std::strerror(errno)));
    }
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], exec_pipe[0], exec_pipe[1],
                       wake_pipe[0], wake_pipe[1], devnull})
            ::close(fd);
        throw ChildProcessError(fmt::format("cannot fork for {}: {}", s.program, std::strerror(err)));
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before the prctl call would send no death signal; the changed parent
        // id shows that case.
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(devnull, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        int err = 0;
        // A failed chdir skips the exec and is reported through the same pipe as a failed exec.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) err = errno;
        if (err == 0) {
            ::execve(exe.c_str(), argv.data(), envp.data());
            err = errno;
        }
        [[maybe_unused]] auto ignored = ::write(exec_pipe[1], &err, sizeof err);
        ::_exit(127);
    }
    // Also set the group from this side, so that kill(-pid) works even if
    // we get there before the child ran setpgid.
    ::setpgid(pid, pid);
    s.pid = pid;
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(exec_pipe[1]);
    ::close(devnull);
    s.out_fd = out_pipe[0];
    s.err_fd = err_pipe[0];
    s.wake_read = wake_pipe[0];
    s.wake_write = wake_pipe[1];

    int exec_errno = 0;
    ssize_t got;
    do {
        // Blocks until the exec has happened (0 bytes) or the child has sent its errno. The
        // parent's own write end had to be closed first, or the end of file would never come.
        got = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    ::close(exec_pipe[0]);

    // The thread keeps a reference to State, which lives on the heap, so moving the ChildProcess
    // does not invalidate it.
    s.reader = std::thread([&s] { s.read_loop(); });

    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        // The reader must be joined before State goes, since destroying a joinable std::thread
        // ends the process. The message is built before the reset because it reads State.
        s.reap();
        std::string what = fmt::format("cannot start {}: {}", s.command_line(), std::strerror(exec_errno));
        state_.reset();
        throw ChildProcessError(what);
    }
}

ChildProcess::~ChildProcess() {
    if (state_) state_->stop();
}

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The old child is stopped first, which also joins its reader, before its State is
        // replaced.
        if (state_) state_->stop();
        state_ = std::move(other.state_);
    }
    return *this;
}

pid_t ChildProcess::pid() const { return state_->pid; }

std::string ChildProcess::command_line() const { return state_->command_line(); }

LineMatch ChildProcess::wait_for_line(const std::regex& pattern, std::chrono::milliseconds timeout) {
    // front() is valid because the call either returns exactly one match or throws.
    return wait_for_lines(pattern, 1, timeout).front();
}

std::vector<LineMatch> ChildProcess::wait_for_lines(const std::regex& pattern, std::size_t count,
                                                    std::chrono::milliseconds timeout) {
    State& s = *state_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each call scans from the first line, so output printed before the call counts, and a
    // repeated call finds the same lines again.
    std::size_t checked = 0;
    std::vector<LineMatch> found;
    if (count == 0) return found;
    for (;;) {
        {
            std::unique_lock lock(s.mutex);
            for (; checked < s.lines.size(); ++checked) {
                std::smatch m;
                const std::string& text = s.lines[checked].text;
                if (std::regex_search(text, m, pattern)) {
                    LineMatch match{text, {}};
                    // Group 0 is the whole match; a group that took no part becomes an empty
                    // string.
                    for (const auto& g : m) match.groups.push_back(g.str());
                    found.push_back(std::move(match));
                    if (found.size() == count) return found;
                }
            }
            // Tested after the scan and under the same lock, so no line can still arrive unseen
            // once this ends the loop.
            if (s.status && s.reader_done) break;
            s.changed.wait_for(lock, 20ms);
        }
        // The reaping happens here, on the owner's thread; after it the
        // reader has drained the pipes and one more pass sees every line.
        if (!s.status && s.has_ended()) {
            s.reap();
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw ChildProcessError(s.failure_text(
                fmt::format("timed out after {} ms waiting for {} line(s) of the child to match the expected "
                            "pattern (found {})",
                            timeout.count(), count, found.size())));
        }
    }
    throw ChildProcessError(s.failure_text(fmt::format(
        "child ended ({}) before printing the expected line(s) ({} of {} found)", s.status->describe(),
        found.size(), count)));
}

std::uint16_t ChildProcess::wait_for_port(std::chrono::milliseconds timeout) {
    static const std::regex listening(R"(listening on (?:127\.0\.0\.1|\[::1\]):([0-9]+))");
    auto m = wait_for_line(listening, timeout);
    unsigned long port = std::stoul(m.groups.at(1));
    // Checked before narrowing: 70000 would otherwise turn into port 4464.
    if (port == 0 || port > 65535) {
        throw ChildProcessError(state_->failure_text(fmt::format("child announced an invalid port: {}", m.line)));
    }
    return static_cast<std::uint16_t>(port);
}

std::optional<ExitStatus> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    // On a timeout the child keeps running, and the caller may wait again or stop it.
    if (!state_->wait_ended(timeout)) return std::nullopt;
    return state_->status;
}

bool ChildProcess::running() {
    // Asking also reaps a child that has ended, so its status is stored from then on.
    if (!state_->status && state_->has_ended()) state_->reap();
    return !state_->status;
}

void ChildProcess::signal(int sig) {
    // After the reaping the id may belong to another group, so nothing is sent. Otherwise the
    // signal reaches the helpers in the group too.
    if (!state_->status) ::kill(-state_->pid, sig);
}

ExitStatus ChildProcess::stop() { return state_->stop(); }

std::vector<OutputLine> ChildProcess::lines() const {
    // Returns a copy, since the reader may still be adding to the list.
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

std::vector<std::string> ChildProcess::stdout_lines() const {
    std::vector<std::string> out;
    for (auto& l : lines())
        if (l.stream == Stream::Stdout) out.push_back(l.text);
    return out;
}

std::vector<std::string> ChildProcess::stderr_lines() const {
    std::vector<std::string> out;
    for (auto& l : lines())
        if (l.stream == Stream::Stderr) out.push_back(l.text);
    return out;
}

std::string ChildProcess::stdout_text() const { return state_->joined(Stream::Stdout); }
std::string ChildProcess::stderr_text() const { return state_->joined(Stream::Stderr); }

RunResult run(std::string program, std::vector<std::string> args, ChildOptions options,
              std::chrono::milliseconds timeout) {
    ChildProcess child(std::move(program), std::move(args), std::move(options));
    auto status = child.wait_exit(timeout);
    if (!status) {
        // Stopping first joins the reader, so the message holds all the stderr that was collected.
        child.stop();
        throw ChildProcessError(fmt::format("{} did not finish within {} ms\n  stderr:\n{}", child.command_line(),
                                            timeout.count(), tail(child.stderr_text())));
    }
    return {*status, child.stdout_text(), child.stderr_text()};
}

}  // namespace tev_testing
