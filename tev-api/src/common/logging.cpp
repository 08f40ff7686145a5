#include "tev3_api/common/logging.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace tev3_api::common {

using tev_helper::log::Level;

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<Level> parse_level(std::string_view s) {
    std::string lower;
    for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn") return Level::Warn;
    if (lower == "error") return Level::Error;
    if (lower == "off") return Level::Off;
    return std::nullopt;
}

bool matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

class StderrSink final : public tev_helper::log::Sink {
public:
    explicit StderrSink(std::vector<LogDirective> directives) : directives_(std::move(directives)) {
        min_ = Level::Off;
        for (const auto& d : directives_) min_ = std::min(min_, d.level);
    }
    [[nodiscard]] bool enabled(Level level, std::string_view target) const override {
        return level != Level::Off && level >= level_for(directives_, target);
    }
    void write(const tev_helper::log::Event& event) override {
        auto line = format_log_line(event);
        line.push_back('\n');
        std::lock_guard g(mutex_);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    [[nodiscard]] Level min_level() const override { return min_; }

private:
    std::vector<LogDirective> directives_;
    Level min_;
    std::mutex mutex_;
};

} // namespace

std::vector<LogDirective> parse_log_filter(std::string_view text) {
    std::vector<LogDirective> out;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto part = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(part)) {
                out.push_back(LogDirective{"", *level});
            } else {
                // A bare module path means everything of it.
                out.push_back(LogDirective{std::string(part), Level::Trace});
            }
            continue;
        }
        auto target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level || target.empty()) continue;
        out.push_back(LogDirective{std::string(target), *level});
    }
    return out;
}

Level level_for(const std::vector<LogDirective>& directives, std::string_view target) {
    const LogDirective* best = nullptr;
    for (const auto& d : directives) {
        if (matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
    }
    return best ? best->level : Level::Off;
}

std::string format_log_line(const tev_helper::log::Event& event) {
    std::string line = fmt::format("{:>5} {}: {}", tev_helper::log::level_name(event.level), event.target, event.message);
    for (const auto& f : event.fields) {
        line += fmt::format(" {}={}", f.name, f.value);
    }
    return line;
}

void setup_logging() {
    const char* value = std::getenv("LOGGING");
    auto directives = parse_log_filter(value ? std::string_view(value) : std::string_view());
    if (directives.empty()) {
        return;
    }
    tev_helper::log::set_sink(std::make_shared<StderrSink>(std::move(directives)));
}

void init_logging_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            setup_logging();
        } catch (...) {
            std::string payload;
            try {
                throw;
            } catch (const std::exception& e) {
                payload = e.what();
            } catch (...) {
            }
            std::string line = "Failed to initialize logging due to panic: Panic: '" + payload + "'\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    });
}

} // namespace tev3_api::common
