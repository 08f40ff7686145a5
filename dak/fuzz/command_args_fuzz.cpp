// Fuzz target: the argument readers of every command, as the bridge hands
// them the page's JSON.
//
// Input: one byte choosing the command (modulo the table below), then the
// call's `args` as JSON text. Besides "no crash, no sanitizer report",
// every input checks:
//
// * no secret reaches an error: the text is the same when every password
//   and proxy URL in the arguments is swapped for another value of the same
//   JSON kind;
// * a payload that was read, written back as the page would get it and read
//   again, is the same record (the page sends back what it was given);
// * the colour-scale payload check takes every payload that was read;
// * a connection record's debug form never holds its password.
//
// The table only grows at its end: a corpus file keeps meaning the same
// command.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "dak/records/arguments.hpp"
#include "dak/records/colormap.hpp"
#include "dak/records/colorscale.hpp"
#include "dak/records/feature_class.hpp"
#include "dak/records/feature_copy.hpp"
#include "dak/records/json_writer.hpp"
#include "dak/records/login.hpp"
#include "dak/records/srs_moma.hpp"
#include "fuzz_target.hpp"

namespace command_args_fuzz {

namespace {

using dak::Login;
using dak::records::CommandArgs;
using dak::records::Json;

[[noreturn]] void fault(std::string_view command, std::string_view what) {
    std::fprintf(stderr, "command_args: %.*s: %.*s\n", static_cast<int>(command.size()), command.data(),
                 static_cast<int>(what.size()), what.data());
    std::abort();
}

// Another value of the same JSON kind, so that a reading error that names
// only the kind stays the same.
Json other_of_same_kind(const Json& v) {
    switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>() + "#other";
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() ^ 1u;
    case Json::value_t::number_integer: {
        auto x = v.get<std::int64_t>();
        return x < 0 ? x ^ 1 : x;
    }
    case Json::value_t::number_float: return v.get<double>() * 0.5 + 0.25;
    case Json::value_t::array: {
        Json out = v;
        out.push_back(1);
        return out;
    }
    case Json::value_t::object: {
        Json out = v;
        out["secretProbe"] = 1;
        return out;
    }
    default: return v;
    }
}

// The arguments with every secret of every connection record swapped.
Json with_other_secrets(const Json& args) {
    Json out = args;
    if (!out.is_object()) {
        return out;
    }
    for (const char* key : {"login", "sourceLogin", "targetLogin"}) {
        auto it = out.find(key);
        if (it == out.end() || !it->is_object()) {
            continue;
        }
        for (const char* secret : {"password", "proxyUrl"}) {
            if (auto s = it->find(secret); s != it->end()) {
                *s = other_of_same_kind(*s);
            }
        }
    }
    return out;
}

void check_login(std::string_view command, const Login& login) {
    if (login.password.size() < 8) {
        return; // too short to tell apart from the rest of the text
    }
    for (const std::string& shown : {dak::to_debug_string(login), fmt::format("{}", login)}) {
        if (shown.find(login.password) != std::string::npos &&
            login.host.find(login.password) == std::string::npos &&
            login.user.find(login.password) == std::string::npos &&
            login.cert_path.find(login.password) == std::string::npos &&
            (!login.proxy_url || login.proxy_url->find(login.password) == std::string::npos)) {
            fault(command, "a connection record's text shows its password");
        }
    }
}

bool holds_null(const Json& v) {
    if (v.is_null()) {
        return true;
    }
    if (v.is_structured()) {
        for (const auto& item : v) {
            if (holds_null(item)) {
                return true;
            }
        }
    }
    return false;
}

template <typename Payload>
void check_payload(std::string_view command, const Payload& payload) {
    std::string written;
    dak::records::write_json(written, payload);
    Json parsed = Json::parse(written, nullptr, false);
    if (parsed.is_discarded()) {
        fault(command, "a payload written back is not JSON: " + written);
    }
    // A number too large for its float reads as infinity, which JSON cannot
    // hold and the writer shows as null; such a payload cannot come back.
    if (holds_null(parsed)) {
        return;
    }
    auto again = dak::records::read_value<Payload>(parsed);
    if (!again) {
        fault(command, "a payload written back does not read again: " + written + " (" + again.error() + ")");
    }
    if (!(*again == payload)) {
        fault(command, "a payload written back reads as another record: " + written);
    }
    if constexpr (std::is_same_v<Payload, dak::AddDynamicColorScalePayload>) {
        (void)dak::dynamic_colorscale::values_from_payload(payload.type, payload.values);
    } else if constexpr (std::is_same_v<Payload, dak::EditDynamicColorScalePayload>) {
        if (payload.new_values) {
            (void)dak::dynamic_colorscale::values_from_payload(payload.type, *payload.new_values);
        }
    }
}

// Reads the arguments of `command` as its body does; the error text, or
// empty on success.
using Reader = std::string (*)(std::string_view command, const Json& args, bool check);

std::string read_login_only(std::string_view command, const Json& args, bool check) {
    auto read = dak::records::read_login_args(command, CommandArgs::from_json(args));
    if (!read) {
        return read.error().full();
    }
    if (check) {
        check_login(command, read->login);
    }
    return {};
}

template <typename Payload>
std::string read_login_payload(std::string_view command, const Json& args, bool check) {
    auto read = dak::records::read_login_payload_args<Payload>(command, CommandArgs::from_json(args));
    if (!read) {
        return read.error().full();
    }
    if (check) {
        check_login(command, read->login);
        if constexpr (!std::is_arithmetic_v<Payload>) {
            check_payload(command, read->payload);
        }
    }
    return {};
}

template <typename Payload>
std::string read_copy(std::string_view command, const Json& args, bool check) {
    auto read = dak::records::read_copy_args<Payload>(command, CommandArgs::from_json(args));
    if (!read) {
        return read.error().full();
    }
    if (check) {
        check_login(command, read->source_login);
        check_login(command, read->target_login);
        check_payload(command, read->payload);
    }
    return {};
}

struct Command {
    std::string_view name;
    Reader read;
};

// Every command of the program with the reader its body uses. Append only.
constexpr Command kCommands[] = {
    {"check_login", &read_login_only},
    {"list_owners", &read_login_only},
    {"list_srs", &read_login_only},
    {"add_srs", &read_login_payload<dak::AddSrsPayload>},
    {"list_query_filter_summaries", &read_login_only},
    {"get_query_filter", &read_login_payload<std::int64_t>},
    {"list_feature_tree", &read_login_only},
    {"add_feature_class", &read_login_payload<dak::AddFeatureClassPayload>},
    {"edit_feature_class", &read_login_payload<dak::EditFeatureClassPayload>},
    {"add_feature", &read_copy<dak::AddFeaturePayload>},
    {"edit_feature", &read_copy<dak::EditFeaturePayload>},
    {"list_moma_tree", &read_login_only},
    {"add_moma_element", &read_login_payload<dak::AddMomaElementPayload>},
    {"add_moma_link", &read_login_payload<dak::AddMomaLinkPayload>},
    {"edit_moma_element", &read_login_payload<dak::EditMomaElementPayload>},
    {"list_colormaps", &read_login_only},
    {"add_colormap", &read_login_payload<dak::AddColormapPayload>},
    {"edit_colormap", &read_login_payload<dak::EditColormapPayload>},
    {"list_dynamic_colorscales", &read_login_only},
    {"add_dynamic_colorscale", &read_login_payload<dak::AddDynamicColorScalePayload>},
    {"edit_dynamic_colorscale", &read_login_payload<dak::EditDynamicColorScalePayload>},
    {"release_feature_lock", &read_login_payload<std::int64_t>},
};
constexpr std::size_t kCommandCount = std::size(kCommands);

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const Command& command = kCommands[data[0] % kCommandCount];
    Json args = Json::parse(reinterpret_cast<const char*>(data + 1), reinterpret_cast<const char*>(data + size),
                            nullptr, false);
    if (args.is_discarded()) {
        return 0; // the bridge answers malformed JSON before any reader runs
    }
    const std::string error = command.read(command.name, args, true);
    const std::string other = command.read(command.name, with_other_secrets(args), false);
    if (error != other) {
        fault(command.name, "an error depends on a secret: \"" + error + "\" / \"" + other + "\"");
    }
    return 0;
}

namespace {

using dak::records::EnumTraits;
using dak::records::RecordTraits;
using dak::records::UntaggedTraits;

// A value with every field given: text, 7, 0.5, one entry per list, the
// last name of each enumeration.
template <typename T>
void fill(T& v, int depth) {
    if constexpr (std::is_same_v<T, std::string>) {
        v = "Fl\xc3\xa4" "che";
    } else if constexpr (std::is_same_v<T, bool>) {
        v = true;
    } else if constexpr (std::is_integral_v<T>) {
        v = 7;
    } else if constexpr (std::is_floating_point_v<T>) {
        v = 0.5;
    } else if constexpr (dak::records::is_vector_v<T>) {
        if (depth > 0) {
            fill(v.emplace_back(), depth - 1);
        }
    } else if constexpr (dak::records::is_optional_v<T>) {
        fill(v.emplace(), depth);
    } else if constexpr (dak::records::Enumeration<T>) {
        v = static_cast<T>(std::size(EnumTraits<T>::names) - 1);
    } else if constexpr (dak::records::Record<T>) {
        std::apply([&](const auto&... field) { (fill(v.*field.member, depth), ...); }, RecordTraits<T>::fields);
    } else if constexpr (dak::records::Untagged<T>) {
        std::visit([&](auto& alternative) { fill(alternative, depth); }, v.*UntaggedTraits<T>::member);
    }
}

constexpr std::string_view kLogin =
    R"({"host":"127.0.0.1","port":50051,"user":"geologist","password":"S3cr3tPa55","certPath":"","useProxy":true,"proxyUrl":"http://u:pr0xyPa55@proxy:3128"})";

template <typename Payload>
std::string payload_text(bool filled) {
    Payload payload{};
    if (filled) {
        fill(payload, 2);
    }
    std::string out;
    dak::records::write_json(out, payload);
    return out;
}

using PayloadText = std::string (*)(bool filled);

// The payload of each command in kCommands order; null for commands that
// read none.
constexpr PayloadText kPayloads[] = {
    nullptr, nullptr, nullptr, &payload_text<dak::AddSrsPayload>, nullptr, &payload_text<std::int64_t>, nullptr,
    &payload_text<dak::AddFeatureClassPayload>, &payload_text<dak::EditFeatureClassPayload>,
    &payload_text<dak::AddFeaturePayload>, &payload_text<dak::EditFeaturePayload>, nullptr,
    &payload_text<dak::AddMomaElementPayload>, &payload_text<dak::AddMomaLinkPayload>,
    &payload_text<dak::EditMomaElementPayload>, nullptr, &payload_text<dak::AddColormapPayload>,
    &payload_text<dak::EditColormapPayload>, nullptr, &payload_text<dak::AddDynamicColorScalePayload>,
    &payload_text<dak::EditDynamicColorScalePayload>, &payload_text<std::int64_t>,
};
static_assert(std::size(kPayloads) == kCommandCount);

} // namespace

using ferrox_fuzz::Seed;

// Per command: its arguments with an empty and with a filled payload, as
// the records writer writes them.
std::vector<Seed> seeds() {
    std::vector<Seed> seeds;
    for (std::size_t i = 0; i < kCommandCount; ++i) {
        const std::string prefix(1, static_cast<char>(i));
        const std::string name(kCommands[i].name);
        const bool copy = name == "add_feature" || name == "edit_feature";
        std::string logins = copy ? "\"sourceLogin\":" + std::string(kLogin) + ",\"targetLogin\":" + std::string(kLogin)
                                  : "\"login\":" + std::string(kLogin);
        if (kPayloads[i] == nullptr) {
            seeds.push_back({"seed-" + name, prefix + "{" + logins + "}"});
            continue;
        }
        seeds.push_back({"seed-" + name, prefix + "{" + logins + ",\"payload\":" + kPayloads[i](false) + "}"});
        seeds.push_back({"seed-" + name + "-filled", prefix + "{" + logins + ",\"payload\":" + kPayloads[i](true) + "}"});
    }
    return seeds;
}

} // namespace command_args_fuzz

FERROX_FUZZ_TARGET(command_args, command_args_fuzz::test_one_input, command_args_fuzz::seeds);
