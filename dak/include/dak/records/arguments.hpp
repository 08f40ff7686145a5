#pragma once

// Reading a command's arguments from the call's JSON object.
//
// Every command reads its arguments in a fixed order (`login`, or
// `sourceLogin` then `targetLogin`; then `payload`) before it does anything
// else; the first one that cannot be read ends the command with
// "invalid args `{key}` for command `{command}`: {reason}".

#include <string>
#include <string_view>
#include <utility>

#include <tev_helper/error.hpp>

#include "dak/records/login.hpp"
#include "dak/records/reader.hpp"

namespace dak::records {

// The arguments of one call as the command bridge received them: a parsed
// JSON value, or raw bytes that no record can be read from.
class CommandArgs {
public:
    // Borrows the value; it must outlive the reading.
    static CommandArgs from_json(const Json& value) { return CommandArgs(&value); }
    static CommandArgs raw_bytes() { return CommandArgs(nullptr); }

    [[nodiscard]] const Json* json() const { return json_; }

private:
    explicit CommandArgs(const Json* json) : json_(json) {}
    const Json* json_;
};

// The full error text for a reason about one argument.
tev_helper::Error argument_error(std::string_view command, std::string_view key, std::string_view reason);

// The member of the argument object under `key`, or the reason why there is none.
Read<const Json*> argument_member(std::string_view command, std::string_view key, const CommandArgs& args);

template <typename T>
tev_helper::Result<T> read_argument(std::string_view command, std::string_view key, const CommandArgs& args) {
    auto member = argument_member(command, key, args);
    if (!member) {
        return tev_helper::fail(argument_error(command, key, member.error()));
    }
    auto read = read_value<T>(**member);
    if (!read) {
        return tev_helper::fail(argument_error(command, key, read.error()));
    }
    return std::move(*read);
}

// The three argument shapes of the 21 commands.

struct LoginArgs {
    Login login;
};

template <typename Payload>
struct LoginPayloadArgs {
    Login login;
    Payload payload;
};

template <typename Payload>
struct CopyArgs {
    // The server the feature is read from, and the one it is written to.
    Login source_login;
    Login target_login;
    Payload payload;
};

inline tev_helper::Result<LoginArgs> read_login_args(std::string_view command, const CommandArgs& args) {
    auto login = read_argument<Login>(command, "login", args);
    if (!login) {
        return tev_helper::fail(std::move(login.error()));
    }
    return LoginArgs{std::move(*login)};
}

template <typename Payload>
tev_helper::Result<LoginPayloadArgs<Payload>> read_login_payload_args(std::string_view command,
                                                                      const CommandArgs& args) {
    auto login = read_argument<Login>(command, "login", args);
    if (!login) {
        return tev_helper::fail(std::move(login.error()));
    }
    auto payload = read_argument<Payload>(command, "payload", args);
    if (!payload) {
        return tev_helper::fail(std::move(payload.error()));
    }
    return LoginPayloadArgs<Payload>{std::move(*login), std::move(*payload)};
}

template <typename Payload>
tev_helper::Result<CopyArgs<Payload>> read_copy_args(std::string_view command, const CommandArgs& args) {
    auto source = read_argument<Login>(command, "sourceLogin", args);
    if (!source) {
        return tev_helper::fail(std::move(source.error()));
    }
    auto target = read_argument<Login>(command, "targetLogin", args);
    if (!target) {
        return tev_helper::fail(std::move(target.error()));
    }
    auto payload = read_argument<Payload>(command, "payload", args);
    if (!payload) {
        return tev_helper::fail(std::move(payload.error()));
    }
    return CopyArgs<Payload>{std::move(*source), std::move(*target), std::move(*payload)};
}

} // namespace dak::records
