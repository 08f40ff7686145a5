#include "dak/app/registry.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"

namespace dak::app {

std::string not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

void CommandRegistry::add(std::string name, CommandHandler handler) {
    handlers_.insert_or_assign(std::move(name), std::move(handler));
}

const CommandHandler* CommandRegistry::find(std::string_view name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> out;
    out.reserve(handlers_.size());
    for (const auto& [name, handler] : handlers_) {
        out.push_back(name);
    }
    return out;
}

namespace {

// Index of the first byte that does not belong to well-formed UTF-8, or
// npos. Overlong forms, surrogates and code points past U+10FFFF count as
// malformed, as in any JSON reader.
std::size_t invalid_utf8_at(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Plain ASCII, which is nearly all of a large answer, eight bytes
        // at a time.
        while (i + 8 <= n) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + i, 8);
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            i += 8;
        }
        if (i >= n) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        if (i + len > n) {
            return i;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            const unsigned char min = k == 1 ? lo : 0x80;
            const unsigned char max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) {
                return i;
            }
        }
        i += len;
    }
    return std::string_view::npos;
}

} // namespace

std::string CommandValue::write() const& {
    if (text_) {
        if (const auto at = invalid_utf8_at(*text_); at != std::string_view::npos) {
            throw std::runtime_error(fmt::format("invalid UTF-8 byte at index {}", at));
        }
        return *text_;
    }
    return value_.dump();
}

std::string CommandValue::write() && {
    if (text_) {
        if (const auto at = invalid_utf8_at(*text_); at != std::string_view::npos) {
            throw std::runtime_error(fmt::format("invalid UTF-8 byte at index {}", at));
        }
        return std::move(*text_);
    }
    return value_.dump();
}

namespace {

enum class Shape { Login, LoginPayload, Copy };

struct CommandShape {
    std::string_view name;
    Shape shape;
};

// The argument keys every command reads, in reading order.
constexpr CommandShape kCommands[] = {
    {"check_login", Shape::Login},
    {"list_owners", Shape::Login},
    {"list_srs", Shape::Login},
    {"add_srs", Shape::LoginPayload},
    {"list_query_filter_summaries", Shape::Login},
    {"get_query_filter", Shape::LoginPayload},
    {"list_feature_tree", Shape::Login},
    {"add_feature_class", Shape::LoginPayload},
    {"edit_feature_class", Shape::LoginPayload},
    {"add_feature", Shape::Copy},
    {"edit_feature", Shape::Copy},
    {"list_moma_tree", Shape::Login},
    {"add_moma_element", Shape::LoginPayload},
    {"add_moma_link", Shape::LoginPayload},
    {"edit_moma_element", Shape::LoginPayload},
    {"list_colormaps", Shape::Login},
    {"add_colormap", Shape::LoginPayload},
    {"edit_colormap", Shape::LoginPayload},
    {"list_dynamic_colorscales", Shape::Login},
    {"add_dynamic_colorscale", Shape::LoginPayload},
    {"edit_dynamic_colorscale", Shape::LoginPayload},
    {"release_feature_lock", Shape::LoginPayload},
};

// Reads the connection records (and checks that a payload is there) in the
// order every body will read them, so that a call with missing arguments is
// already answered with the text it will get once the body exists.
tev_helper::Result<void> read_keys(std::string_view command, Shape shape, const records::CommandArgs& args) {
    auto login = [&](std::string_view key) -> tev_helper::Result<void> {
        auto read = records::read_argument<Login>(command, key, args);
        if (!read) {
            return tev_helper::fail(std::move(read.error()));
        }
        return {};
    };
    auto payload = [&]() -> tev_helper::Result<void> {
        auto member = records::argument_member(command, "payload", args);
        if (!member) {
            return tev_helper::fail(records::argument_error(command, "payload", member.error()));
        }
        return {};
    };
    switch (shape) {
    case Shape::Login:
        return login("login");
    case Shape::LoginPayload:
        if (auto r = login("login"); !r) return r;
        return payload();
    case Shape::Copy:
        if (auto r = login("sourceLogin"); !r) return r;
        if (auto r = login("targetLogin"); !r) return r;
        return payload();
    }
    return {};
}

} // namespace

const std::vector<std::string_view>& program_command_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& c : kCommands) {
            out.push_back(c.name);
        }
        return out;
    }();
    return names;
}

std::string not_supported_text(std::string_view command) {
    return fmt::format("`{}` is not supported yet", command);
}

void register_unsupported_commands(CommandRegistry& registry) {
    for (const auto& c : kCommands) {
        if (registry.find(c.name) != nullptr) {
            continue;
        }
        registry.add(std::string(c.name),
                     [name = c.name, shape = c.shape](const records::CommandArgs& args) -> asio::awaitable<CommandResult> {
                         if (auto read = read_keys(name, shape, args); !read) {
                             co_return tev_helper::fail(std::move(read.error()));
                         }
                         co_return tev_helper::fail(not_supported_text(name));
                     });
    }
}

Runtime::Runtime(unsigned threads) : guard_(asio::make_work_guard(io_)) {
    if (threads == 0) {
        threads = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
    }
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { io_.run(); });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
    threads_.clear();
}

asio::awaitable<Answer> run_command(std::string command, std::optional<Json> args, CommandHandler handler) {
    // Anything that escapes the body, even a broken invariant, becomes this
    // command's error text: one faulty command never takes the program down
    // nor leaves the page waiting.
    std::string escaped;
    try {
        auto view = args ? records::CommandArgs::from_json(*args) : records::CommandArgs::raw_bytes();
        CommandResult result = co_await handler(view);
        if (!result) {
            co_return Answer::failure(result.error().message());
        }
        try {
            // The answer of a large listing runs to tens of megabytes: moved, not copied.
            co_return Answer::success(std::move(*result).write());
        } catch (const std::exception& e) {
            co_return Answer::failure(fmt::format("JSON error: {}", e.what()));
        }
    } catch (const std::exception& e) {
        escaped = fmt::format("command {} failed: {}", command, e.what());
    } catch (...) {
        escaped = fmt::format("command {} failed: unknown exception", command);
    }
    co_return Answer::failure(std::move(escaped));
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandRegistry> registry, asio::io_context& io)
    : registry_(std::move(registry)), io_(io) {}

namespace {

// "user@host:port" of a command's login argument: which server the command
// talks to, never the password.
std::optional<std::string> login_of(const std::optional<Json>& args) {
    if (!args || !args->is_object()) return std::nullopt;
    auto it = args->find("login");
    if (it == args->end() || !it->is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::string {
        auto v = it->find(key);
        if (v == it->end()) return "";
        return v->is_string() ? v->get<std::string>() : v->dump();
    };
    return fmt::format("{}@{}:{}", text("user"), text("host"), text("port"));
}

} // namespace

bool Dispatcher::dispatch(Call& call) {
    const CommandHandler* handler = registry_->find(call.command);
    if (handler == nullptr) {
        return false;
    }
    // Every command runs in a span of its own name; the span follows the
    // command's task wherever it resumes. It is a warning-level span so that
    // the warnings meant for the user (LOGGING=warn) name the server too.
    tev_helper::log::Span span;
    if (tev_helper::log::span_enabled(tev_helper::log::Level::Warn, "dak::commands")) {
        std::vector<tev_helper::log::Field> fields;
        if (auto login = login_of(call.args)) fields.push_back(tev_helper::log::field("login", *login));
        span = tev_helper::log::make_span(tev_helper::log::Level::Warn, "dak::commands", call.command,
                                          std::move(fields));
    }
    auto resolve = std::move(call.resolve);
    asio::co_spawn(
        io_, tev_helper::log::in_span(std::move(span), run_command(std::move(call.command), std::move(call.args), *handler)),
        [resolve = std::move(resolve)](std::exception_ptr error, Answer answer) mutable {
            if (error) {
                // run_command catches everything itself; this only covers a
                // failure to even start the frame (allocation).
                answer = Answer::failure("command failed before it started");
            }
            resolve(std::move(answer));
        });
    return true;
}

} // namespace dak::app
