#pragma once

// The program's small structured logging core: events with a level, a
// target (the module path, e.g. "tev3_api::common"), a message and named
// fields, handed to one process-wide sink. With no sink installed (the
// default) every event is discarded, and a disabled event costs one atomic
// level check before any of its fields are formatted.

#include <atomic>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tev_helper::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level);

struct Field {
    std::string name;
    std::string value;
};

struct Event {
    Level level = Level::Info;
    std::string_view target;
    std::string message;
    std::vector<Field> fields;
};

class Sink {
public:
    virtual ~Sink() = default;
    // Finer filter by target; called only for events at or above the
    // sink's minimum level.
    [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(const Event& event) = 0;
    // The lowest level any target may log at.
    [[nodiscard]] virtual Level min_level() const = 0;
};

namespace detail {
extern std::atomic<int> g_min_level;
bool enabled_slow(Level level, std::string_view target);
} // namespace detail

// Installs the process-wide sink (nullptr switches logging off). Returns
// the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

inline bool enabled(Level level, std::string_view target) {
    if (static_cast<int>(level) < detail::g_min_level.load(std::memory_order_relaxed)) return false;
    return detail::enabled_slow(level, target);
}

void emit(Event event);

// A field whose value is formatted with fmt.
template <typename T>
Field field(std::string name, const T& value) {
    return Field{std::move(name), fmt::format("{}", value)};
}

// An event as a sink keeps it.
struct OwnedEvent {
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::vector<Field> fields;

    // The value of a field, or nullptr.
    [[nodiscard]] const std::string* field(std::string_view name) const;
};

// A sink that keeps events in memory, for tests.
class CaptureSink final : public Sink {
public:
    explicit CaptureSink(Level min = Level::Trace) : min_(min) {}
    [[nodiscard]] bool enabled(Level level, std::string_view) const override { return level >= min_; }
    void write(const Event& event) override;
    [[nodiscard]] Level min_level() const override { return min_; }
    [[nodiscard]] std::vector<OwnedEvent> events() const;
    // "target: message" of the events at `level` or above.
    [[nodiscard]] std::vector<std::string> lines(Level level = Level::Trace) const;

private:
    Level min_;
    mutable std::mutex mutex_;
    std::vector<OwnedEvent> events_;
};

} // namespace tev_helper::log

#define TEV_LOG(level, target, message, ...)                                                   \
    do {                                                                                       \
        if (::tev_helper::log::enabled((level), (target))) {                                   \
            ::tev_helper::log::emit(::tev_helper::log::Event{(level), (target), (message), {__VA_ARGS__}}); \
        }                                                                                      \
    } while (0)

#define TEV_TRACE(target, message, ...) TEV_LOG(::tev_helper::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TEV_DEBUG(target, message, ...) TEV_LOG(::tev_helper::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TEV_INFO(target, message, ...) TEV_LOG(::tev_helper::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TEV_WARN(target, message, ...) TEV_LOG(::tev_helper::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TEV_ERROR(target, message, ...) TEV_LOG(::tev_helper::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
