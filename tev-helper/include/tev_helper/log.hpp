#pragma once

// The program's small structured logging core: events and spans with a
// level, a target (the module path, e.g. "tev3_api::common") and named
// fields, handed to one process-wide sink.
//
// With no sink installed (the default) every event and span is discarded,
// and a disabled one costs one atomic level check before any of its fields
// are formatted.
//
// Spans name an operation ("add_feature", "parse_file"). A span is entered
// with an RAII guard; while entered it is the thread's current span, and
// events and new spans made meanwhile belong to it. A coroutine task must
// not hold a guard across a suspension (another task would run inside the
// span): run the task on a span executor (tev_helper/log_asio.hpp) instead,
// which enters the span at every resumption and leaves it at every
// suspension.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace tev_helper::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level);

// The type a field's value had, so that exported attributes keep it.
enum class FieldKind : std::uint8_t { Text, Int, Double, Bool };

struct Field {
    std::string name;
    std::string value;
    FieldKind kind = FieldKind::Text;
};

// An event as a sink keeps it.
struct OwnedEvent {
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    std::chrono::system_clock::time_point time{};

    // The value of a field, or nullptr.
    [[nodiscard]] const std::string* field(std::string_view name) const;
};

struct SpanState;

struct Event {
    Level level = Level::Info;
    std::string_view target;
    std::string message;
    std::vector<Field> fields;
    // The span the event belongs to: the thread's current span when the
    // event was emitted (filled by emit()).
    const SpanState* span = nullptr;
};

class Sink;

// One span. Created only when some sink wants it; closed when the last
// reference goes (its children hold their parent, so a parent closes after
// its children).
struct SpanState : std::enable_shared_from_this<SpanState> {
    SpanState(Level level, std::string_view target, std::string name, std::vector<Field> fields,
              std::shared_ptr<SpanState> parent, std::shared_ptr<Sink> sink);
    ~SpanState();
    SpanState(const SpanState&) = delete;
    SpanState& operator=(const SpanState&) = delete;

    const std::uint64_t id; // unique in the process, never 0
    const Level level;
    const std::string target;
    const std::string name;
    const std::vector<Field> fields;
    const std::shared_ptr<SpanState> parent;
    const std::chrono::system_clock::time_point start;
    // Set when the span closes, just before the sink is told.
    std::chrono::system_clock::time_point end;

    // What the trace export keeps of the span: its ids, whether it is
    // exported at all, and the events recorded inside it (bounded by the
    // exporter's limits, the rest only counted).
    struct Export {
        std::array<std::uint8_t, 16> trace_id{};
        std::array<std::uint8_t, 8> span_id{};
        bool sampled = false;
        bool exported = false;
        std::mutex mutex;
        std::vector<OwnedEvent> events;
        std::uint32_t dropped_events = 0;
    };
    std::unique_ptr<Export> exported;

private:
    std::shared_ptr<Sink> sink_;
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
    // Whether a span is wanted; by default as an event of its level.
    [[nodiscard]] virtual bool span_enabled(Level level, std::string_view target) const {
        return enabled(level, target);
    }
    // A span was made (before anyone can enter it) and closed (its end is
    // set). Both may come from any thread.
    virtual void span_opened(SpanState& /*span*/) {}
    virtual void span_closed(SpanState& /*span*/) {}
};

namespace detail {
extern std::atomic<int> g_min_level;
bool enabled_slow(Level level, std::string_view target);
bool span_enabled_slow(Level level, std::string_view target);
} // namespace detail

// Installs the process-wide sink (nullptr switches logging off). Returns
// the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

inline bool enabled(Level level, std::string_view target) {
    if (static_cast<int>(level) < detail::g_min_level.load(std::memory_order_relaxed)) return false;
    return detail::enabled_slow(level, target);
}

inline bool span_enabled(Level level, std::string_view target) {
    if (static_cast<int>(level) < detail::g_min_level.load(std::memory_order_relaxed)) return false;
    return detail::span_enabled_slow(level, target);
}

void emit(Event event);

// A field whose value is formatted with fmt; numbers and booleans keep
// their kind.
template <typename T>
Field field(std::string name, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return Field{std::move(name), value ? "true" : "false", FieldKind::Bool};
    } else if constexpr (std::is_integral_v<T>) {
        return Field{std::move(name), fmt::format("{}", value), FieldKind::Int};
    } else if constexpr (std::is_floating_point_v<T>) {
        return Field{std::move(name), fmt::format("{}", value), FieldKind::Double};
    } else {
        return Field{std::move(name), fmt::format("{}", value), FieldKind::Text};
    }
}

// A handle of a span; empty when no sink wanted it (then every operation is
// a no-op). Cheap to copy.
class Span {
public:
    Span() = default;
    explicit Span(std::shared_ptr<SpanState> state) : state_(std::move(state)) {}

    // While the guard lives the span is the thread's current one. Guards
    // must be dropped in the reverse order of entering, on the same thread.
    class [[nodiscard]] Entered {
    public:
        // Inline, so that entering an empty span costs a test of a pointer.
        explicit Entered(const std::shared_ptr<SpanState>& state) {
            if (state) enter(state);
        }
        ~Entered() {
            if (state_) leave();
        }
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;

    private:
        void enter(const std::shared_ptr<SpanState>& state);
        void leave();
        std::shared_ptr<SpanState> state_;
        SpanState* previous_ = nullptr;
    };

    [[nodiscard]] Entered enter() const { return Entered(state_); }
    [[nodiscard]] bool is_none() const { return !state_; }
    [[nodiscard]] const std::shared_ptr<SpanState>& state() const { return state_; }

    // The thread's current span (empty outside any span).
    static Span current();

private:
    std::shared_ptr<SpanState> state_;
};

// The current span of this thread, or nullptr; valid while it is entered.
SpanState* current_span_state();

// Makes a span under the current one. Call only after span_enabled().
Span make_span(Level level, std::string_view target, std::string name, std::vector<Field> fields = {});

// While a guard lives, spans made on this thread are not exported and no
// trace context is sent: the trace export's own work must not be traced.
class [[nodiscard]] SuppressTracing {
public:
    SuppressTracing();
    ~SuppressTracing();
    SuppressTracing(const SuppressTracing&) = delete;
    SuppressTracing& operator=(const SuppressTracing&) = delete;
    static bool active();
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
    // Names of the spans each kept event was in, innermost last.
    [[nodiscard]] std::vector<std::vector<std::string>> event_spans() const;

    // A span as it was opened: level, target, name, fields, and the names
    // of its enclosing spans, outermost first.
    struct OpenedSpan {
        Level level = Level::Info;
        std::string target;
        std::string name;
        std::vector<Field> fields;
        std::vector<std::string> parents;
    };
    void span_opened(SpanState& span) override;
    // Every span opened while the sink was installed, in opening order.
    [[nodiscard]] std::vector<OpenedSpan> opened_spans() const;

private:
    Level min_;
    mutable std::mutex mutex_;
    std::vector<OwnedEvent> events_;
    std::vector<std::vector<std::string>> spans_;
    std::vector<OpenedSpan> opened_;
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

// A span (tev_helper::log::Span) under the current one, or an empty span
// when nothing wants it; the fields are only formatted for a wanted span.
#define TEV_SPAN(level, target, name, ...)                                                     \
    (::tev_helper::log::span_enabled((level), (target))                                        \
         ? ::tev_helper::log::make_span((level), (target), (name), {__VA_ARGS__})              \
         : ::tev_helper::log::Span())

#define TEV_INFO_SPAN(target, name, ...) TEV_SPAN(::tev_helper::log::Level::Info, target, name __VA_OPT__(, ) __VA_ARGS__)
#define TEV_DEBUG_SPAN(target, name, ...) TEV_SPAN(::tev_helper::log::Level::Debug, target, name __VA_OPT__(, ) __VA_ARGS__)
#define TEV_TRACE_SPAN(target, name, ...) TEV_SPAN(::tev_helper::log::Level::Trace, target, name __VA_OPT__(, ) __VA_ARGS__)
