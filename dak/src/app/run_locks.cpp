/*
 * Keeps one waiting line per destination, so that runs writing to the same server as the same user
 * take turns. A caller asks through lock_destination and is told at once whether it holds the lock
 * or how many are ahead; asking again keeps its place alive until the lease runs out. The write
 * commands are wrapped to count their running bodies, which keeps a holder from expiring in the
 * middle of a write. Both sides build the destination key with the same function, and one mutex
 * guards all lines.
 */
#include "dak/app/run_locks.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "dak/app/registry.hpp"
#include "dak/records/arguments.hpp"
#include "dak/records/login.hpp"

namespace dak::app {

using tev_helper::fail;

// Drops whoever has not asked for longer than the lease; a party seen exactly one lease ago still
// stays. A silent holder is kept while a write is counted, because a long write may leave it no
// chance to ask again. Waiting parties get no such grace. The caller must hold the mutex.
void RunLocks::expire(Line& line, Clock::time_point now) const {
    const auto gone = [&](const Party& p) { return now - p.seen > lease_; };
    if (line.holder && gone(*line.holder) && line.writing == 0) line.holder.reset();
    std::erase_if(line.waiting, gone);
}

// Never blocks: it grants the lock or reports the place in line, and the caller has to ask again.
// Asking again with the same run is harmless, for the holder and for those waiting, and only
// renews the time last seen. Expiry happens here and not on a timer, so a dead holder goes when
// somebody next asks for that key.
RunLockAnswer RunLocks::take(const std::string& key, const std::string& run, const std::string& purpose,
                             Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Line& line = lines_[key];
    expire(line, now);
    if (line.holder && line.holder->run == run) {
        line.holder->seen = now;
        return {.granted = true};
    }
    auto mine = std::find_if(line.waiting.begin(), line.waiting.end(), [&](const Party& p) { return p.run == run; });
    // The lock goes to the first in line; one that asks for the first time
    // gets it only when nobody is waiting.
    if (!line.holder && (line.waiting.empty() || mine == line.waiting.begin())) {
        // With an empty line, mine is the end iterator and there is nothing to erase.
        if (mine != line.waiting.end()) line.waiting.erase(mine);
        line.holder = Party{run, purpose, now};
        return {.granted = true};
    }
    if (mine == line.waiting.end()) {
        line.waiting.push_back(Party{run, purpose, now});
        // The search gave the end iterator, so mine must be pointed at the new entry before its
        // place is counted.
        mine = std::prev(line.waiting.end());
    } else {
        mine->seen = now;
    }
    // With A holding and B and C waiting in that order, B has 0 before it and gets ahead = 1,
    // while C has 1 before it and gets 2.
    const auto before = static_cast<std::size_t>(mine - line.waiting.begin());
    RunLockAnswer out;
    out.ahead = before + (line.holder ? 1 : 0);
    // Without a holder the front of the line is somebody else, since a caller at the front would
    // have been granted the lock above.
    out.waits_for = line.holder ? line.holder->purpose : line.waiting.front().purpose;
    return out;
}

// Works for a holder and for a run that gives up waiting; the result is true in both cases and
// false when the run was not in the line at all.
bool RunLocks::give_back(const std::string& key, const std::string& run) {
    std::lock_guard lock(mutex_);
    auto it = lines_.find(key);
    if (it == lines_.end()) return false;
    Line& line = it->second;
    bool had = false;
    if (line.holder && line.holder->run == run) {
        line.holder.reset();
        had = true;
    }
    // The erase stands left of the || so that it runs even when the holder was just cleared.
    had = std::erase_if(line.waiting, [&](const Party& p) { return p.run == run; }) > 0 || had;
    // A line with running writes must stay, or their count would be lost with it.
    if (!line.holder && line.waiting.empty() && line.writing == 0) lines_.erase(it);
    return had;
}

// Does not ask who holds the lock, and creates the line if there is none. Each call needs exactly
// one write_ended with the same key.
void RunLocks::write_started(const std::string& key) {
    std::lock_guard lock(mutex_);
    ++lines_[key].writing;
}

void RunLocks::write_ended(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = lines_.find(key);
    // An unmatched call is ignored, so the count cannot drop below zero.
    if (it == lines_.end() || it->second.writing == 0) return;
    Line& line = it->second;
    if (--line.writing == 0 && !line.holder && line.waiting.empty()) lines_.erase(it);
}

namespace {

// One destination is one server and one user on it; host names are not
// case-sensitive.
std::string destination_key(const Login& login) {
    // Host "DB1", port 5000 and user "App" give "db1\n5000\nApp": the host is folded, the user
    // keeps its case. The line breaks keep neighbouring parts from running together.
    std::string host = login.host;
    std::ranges::transform(host, host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return fmt::format("{}\n{}\n{}", host, login.port, login.user);
}

// The limit counts bytes, not characters, and a text of exactly that size is accepted.
tev_helper::Result<std::string> text_member(std::string_view command, const Json& payload, std::string_view key,
                                            std::size_t limit) {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) {
        return fail(records::argument_error(command, "payload", fmt::format("`{}` is missing or not a string", key)));
    }
    auto text = it->get<std::string>();
    if (text.size() > limit) {
        return fail(records::argument_error(command, "payload",
                                            fmt::format("`{}` is {} bytes long, at most {} are taken", key,
                                                        text.size(), limit)));
    }
    return text;
}

// The destination key of a write command's arguments (`targetLogin` for
// the copies, else `login`), or nothing when they name none.
std::optional<std::string> written_key(const records::CommandArgs& args) {
    const Json* json = args.json();
    if (json == nullptr || !json->is_object()) return std::nullopt;
    // targetLogin is tried first because a copy writes to its target.
    for (const char* name : {"targetLogin", "login"}) {
        auto it = json->find(name);
        if (it == json->end() || !it->is_object()) continue;
        const auto host = it->find("host");
        const auto port = it->find("port");
        const auto user = it->find("user");
        // An incomplete login yields no key; the wrapped command then runs uncounted and reports
        // the bad argument itself.
        if (host == it->end() || !host->is_string() || port == it->end() || !port->is_number_integer() ||
            user == it->end() || !user->is_string()) {
            return std::nullopt;
        }
        const auto number = port->get<std::int64_t>();
        // Checked before the cast to 16 bits, where 65536 would turn into port 0.
        if (number < 0 || number > 65535) return std::nullopt;
        Login login;
        login.host = host->get<std::string>();
        login.port = static_cast<std::uint16_t>(number);
        login.user = user->get<std::string>();
        return destination_key(login);
    }
    return std::nullopt;
}

// The commands a run writes a destination with.
constexpr std::string_view kWriteCommands[] = {
    "add_srs",          "add_feature_class", "edit_feature_class",     "add_feature",
    "edit_feature",     "add_moma_element",  "add_moma_link",          "edit_moma_element",
    "add_colormap",     "edit_colormap",     "add_dynamic_colorscale", "edit_dynamic_colorscale",
};

struct LockArgs {
    std::string key;
    std::string run;
    std::string purpose;
};

tev_helper::Result<LockArgs> read_lock_args(std::string_view command, const records::CommandArgs& args,
                                            bool with_purpose) {
    auto login = records::read_argument<Login>(command, "login", args);
    if (!login) return fail(std::move(login.error()));
    auto member = records::argument_member(command, "payload", args);
    if (!member) return fail(records::argument_error(command, "payload", member.error()));
    if (!(*member)->is_object()) return fail(records::argument_error(command, "payload", "not an object"));
    auto run = text_member(command, **member, "run", 200);
    if (!run) return fail(std::move(run.error()));
    // Runs are told apart by this text alone, so two callers with an empty one would count as the
    // same run.
    if (run->empty()) return fail(records::argument_error(command, "payload", "`run` is empty"));
    LockArgs out{destination_key(*login), std::move(*run), {}};
    if (with_purpose) {
        auto purpose = text_member(command, **member, "purpose", kRunPurposeLimit);
        if (!purpose) return fail(std::move(purpose.error()));
        out.purpose = std::move(*purpose);
    }
    return out;
}

} // namespace

// Wraps the write commands already in the registry, so their bodies must be added before this
// call; a name without a handler is skipped.
void register_run_lock_commands(CommandRegistry& registry, std::shared_ptr<RunLocks> locks) {
    for (std::string_view name : kWriteCommands) {
        const CommandHandler* inner = registry.find(name);
        if (inner == nullptr) continue;
        // The handler is captured by copy because add replaces the very entry that inner points
        // to. The captures live in the handler object and not in the coroutine frame; run_command
        // keeps its own copy until the body is done.
        registry.add(std::string(name),
                     [locks, inner = *inner](const records::CommandArgs& args) -> asio::awaitable<CommandResult> {
                         const auto key = written_key(args);
                         if (!key) co_return co_await inner(args);
                         // Counted until the body has ended, however it ends.
                         struct Writing {
                             RunLocks& locks;
                             const std::string& key;
                             ~Writing() { locks.write_ended(key); }
                         };
                         // Counted before the guard exists, so if this throws, no end is recorded
                         // for a start that never happened.
                         locks->write_started(*key);
                         Writing writing{*locks, *key};
                         // The co_await keeps this frame, and the guard in it, alive until the
                         // body finishes; handing the inner awaitable on would end the count too
                         // early.
                         co_return co_await inner(args);
                     });
    }
    registry.add("lock_destination", [locks](const records::CommandArgs& args) -> asio::awaitable<CommandResult> {
        auto read = read_lock_args("lock_destination", args, true);
        if (!read) co_return fail(std::move(read.error()));
        const RunLockAnswer a = locks->take(read->key, read->run, read->purpose, RunLocks::Clock::now());
        Json out{{"granted", a.granted}};
        if (!a.granted) {
            out["waitsFor"] = a.waits_for;
            out["ahead"] = a.ahead;
        }
        co_return out;
    });
    registry.add("unlock_destination", [locks](const records::CommandArgs& args) -> asio::awaitable<CommandResult> {
        auto read = read_lock_args("unlock_destination", args, false);
        if (!read) co_return fail(std::move(read.error()));
        co_return Json{{"held", locks->give_back(read->key, read->run)}};
    });
}

} // namespace dak::app
