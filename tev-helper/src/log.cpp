#include "tev_helper/log.hpp"

#include <mutex>
#include <utility>

namespace tev_helper::log {

namespace detail {
std::atomic<int> g_min_level{static_cast<int>(Level::Off)};
}

namespace {

std::mutex& sink_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::shared_ptr<Sink>& sink_slot() {
    static auto* s = new std::shared_ptr<Sink>;
    return *s;
}

std::shared_ptr<Sink> current_sink() {
    std::lock_guard lock(sink_mutex());
    return sink_slot();
}

} // namespace

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
    }
    return "?";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sink_mutex());
    detail::g_min_level.store(static_cast<int>(sink ? sink->min_level() : Level::Off), std::memory_order_relaxed);
    return std::exchange(sink_slot(), std::move(sink));
}

bool detail::enabled_slow(Level level, std::string_view target) {
    auto sink = current_sink();
    return sink && sink->enabled(level, target);
}

void emit(Event event) {
    if (auto sink = current_sink()) sink->write(event);
}

const std::string* OwnedEvent::field(std::string_view name) const {
    for (const auto& f : fields) {
        if (f.name == name) return &f.value;
    }
    return nullptr;
}

void CaptureSink::write(const Event& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(OwnedEvent{event.level, std::string(event.target), event.message, event.fields});
}

std::vector<OwnedEvent> CaptureSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> CaptureSink::lines(Level level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
        if (e.level >= level) out.push_back(e.target + ": " + e.message);
    }
    return out;
}

} // namespace tev_helper::log
