#include "dak/app/run_locks.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "dak/app/registry.hpp"
#include "dak/records/arguments.hpp"
#include "dak/records/login.hpp"

namespace dak::app {

using tev_helper::fail;

void RunLocks::expire(Line& line, Clock::time_point now) const {
    const auto gone = [&](const Party& p) { return now - p.seen > lease_; };
    if (line.holder && gone(*line.holder)) line.holder.reset();
    std::erase_if(line.waiting, gone);
}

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
        if (mine != line.waiting.end()) line.waiting.erase(mine);
        line.holder = Party{run, purpose, now};
        return {.granted = true};
    }
    if (mine == line.waiting.end()) {
        line.waiting.push_back(Party{run, purpose, now});
        mine = std::prev(line.waiting.end());
    } else {
        mine->seen = now;
    }
    const auto before = static_cast<std::size_t>(mine - line.waiting.begin());
    RunLockAnswer out;
    out.ahead = before + (line.holder ? 1 : 0);
    out.waits_for = line.holder ? line.holder->purpose : line.waiting.front().purpose;
    return out;
}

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
    had = std::erase_if(line.waiting, [&](const Party& p) { return p.run == run; }) > 0 || had;
    if (!line.holder && line.waiting.empty()) lines_.erase(it);
    return had;
}

namespace {

// One destination is one server and one user on it; host names are not
// case-sensitive.
std::string destination_key(const Login& login) {
    std::string host = login.host;
    std::ranges::transform(host, host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return fmt::format("{}\n{}\n{}", host, login.port, login.user);
}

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

void register_run_lock_commands(CommandRegistry& registry, std::shared_ptr<RunLocks> locks) {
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
