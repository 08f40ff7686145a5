#pragma once

// Runs against one destination, one at a time. A run of the page is many
// commands (lists, adds, edits); two of them at once against the same
// destination would each add what the other adds. Every window of the
// program, whatever browser or profile shows it, reaches the same back end,
// so the lock lives here: per destination server and user, held by one run,
// the others in line behind it in the order they asked.
//
// A run holds the lock by asking again within the lease; a window that is
// closed, crashes or loses the program stops asking, and its lock (or its
// place in line) goes after one lease.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace dak::app {

class CommandRegistry;

struct RunLockAnswer {
    bool granted = false;
    // When not granted: what the run waits for (the holder's purpose, or
    // the purpose of the first run in line when the holder has just gone).
    std::string waits_for;
    // How many runs are ahead (the holder counted).
    std::size_t ahead = 0;
};

class RunLocks {
public:
    using Clock = std::chrono::steady_clock;

    explicit RunLocks(Clock::duration lease) : lease_(lease) {}

    // Takes or keeps the lock of `key` for `run`, or keeps `run` in line.
    RunLockAnswer take(const std::string& key, const std::string& run, const std::string& purpose,
                       Clock::time_point now);
    // Gives the lock (or the place in line) back; false when `run` had neither.
    bool give_back(const std::string& key, const std::string& run);

    // A command that writes to the destination of `key` has started or
    // ended. While one is in flight the holder keeps the lock even when it
    // no longer asks: a window closed during an upload leaves the upload
    // running, and the next run must not start before it has ended.
    void write_started(const std::string& key);
    void write_ended(const std::string& key);

private:
    struct Party {
        std::string run;
        std::string purpose;
        Clock::time_point seen;
    };
    struct Line {
        std::optional<Party> holder;
        std::deque<Party> waiting;
        std::size_t writing = 0;
    };

    void expire(Line& line, Clock::time_point now) const;

    Clock::duration lease_;
    std::mutex mutex_;
    std::map<std::string, Line> lines_;
};

// How long a run keeps its lock (or place) without asking again.
inline constexpr std::chrono::seconds kRunLockLease{30};

// The longest purpose text a run may give.
inline constexpr std::size_t kRunPurposeLimit = 1000;

// Registers lock_destination and unlock_destination over `locks`. Both read
// `login` (the destination: its host, port and user make the key) and
// `payload` ({run, purpose} and {run}). The commands that write to a
// destination, registered before, are wrapped so that `locks` knows while
// one is in flight.
void register_run_lock_commands(CommandRegistry& registry, std::shared_ptr<RunLocks> locks);

} // namespace dak::app
