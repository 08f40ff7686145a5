/*
 * Routes events and spans to one process-wide sink and tracks, per thread, which span is current.
 * set_sink installs the sink and caches its minimum level; make_span and emit then fetch a shared
 * reference to it under the mutex and call it with the mutex released. Entering a span makes it
 * the thread's current one, which new spans take as parent and events without a span of their own
 * adopt. CaptureSink keeps owned copies of what it receives, for later inspection.
 */
#include "tev_helper/log.hpp"
#include "tev_helper/log_quiet.hpp"

#include <mutex>
#include <utility>

namespace tev_helper::log {

namespace detail {
std::atomic<int> g_min_level{static_cast<int>(Level::Off)};
}

namespace {

std::mutex& sink_mutex() {
    // Allocated once and never freed, as is the slot below, so code that logs during static
    // destruction still finds both alive.
    static auto* m = new std::mutex;
    return *m;
}

std::shared_ptr<Sink>& sink_slot() {
    static auto* s = new std::shared_ptr<Sink>;
    return *s;
}

// A plain pointer that owns nothing: the Entered guard's reference keeps the span alive while it
// is current.
thread_local SpanState* t_current = nullptr;
thread_local int t_suppressed = 0;
thread_local int t_quiet = 0;

std::atomic<std::uint64_t> g_next_span_id{1};

} // namespace

std::shared_ptr<Sink> current_sink() {
    std::lock_guard lock(sink_mutex());
    // The returned copy keeps the sink alive through the caller's use, even if another thread
    // replaces it meanwhile.
    return sink_slot();
}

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
    // The level is read only here, so a sink that changes its minimum later must be set again.
    // min_level() runs under the mutex and must not call back into current_sink, which would lock
    // it twice.
    detail::g_min_level.store(static_cast<int>(sink ? sink->min_level() : Level::Off), std::memory_order_relaxed);
    // The old sink goes back to the caller, so its destructor does not run under the mutex.
    return std::exchange(sink_slot(), std::move(sink));
}

bool detail::enabled_slow(Level level, std::string_view target) {
    auto sink = current_sink();
    return sink && sink->enabled(level, target);
}

bool detail::span_enabled_slow(Level level, std::string_view target) {
    auto sink = current_sink();
    return sink && sink->span_enabled(level, target);
}

void emit(Event event) {
    // Quiet applies to this thread only and drops warnings too; errors still pass.
    if (t_quiet > 0 && event.level <= Level::Warn) return;
    if (event.span == nullptr) event.span = t_current;
    if (auto sink = current_sink()) sink->write(event);
}

// ------------------------------------------------------------------- spans

SpanState::SpanState(Level level_, std::string_view target_, std::string name_, std::vector<Field> fields_,
                     std::shared_ptr<SpanState> parent_, std::shared_ptr<Sink> sink)
    : id(g_next_span_id.fetch_add(1, std::memory_order_relaxed)), level(level_), target(target_),
      name(std::move(name_)), fields(std::move(fields_)), parent(std::move(parent_)),
      start(std::chrono::system_clock::now()), sink_(std::move(sink)) {}

SpanState::~SpanState() {
    end = std::chrono::system_clock::now();
    // The state holds the sink it was opened with, so the close is reported there even after
    // set_sink has installed another. The end time is set first so the sink can read it.
    if (sink_) sink_->span_closed(*this);
}

void Span::Entered::enter(const std::shared_ptr<SpanState>& state) {
    state_ = state;
    previous_ = t_current;
    t_current = state_.get();
}

// Guards must be left in reverse order of entry: with A then B entered, leaving B restores A, and
// leaving A restores what was there before.
void Span::Entered::leave() { t_current = previous_; }

Span Span::current() {
    // The entered guard holds a reference, so the span is alive.
    return t_current ? Span(t_current->shared_from_this()) : Span();
}

SpanState* current_span_state() { return t_current; }

Span make_span(Level level, std::string_view target, std::string name, std::vector<Field> fields) {
    auto sink = current_sink();
    if (!sink) return Span();
    std::shared_ptr<SpanState> parent;
    // Owning the parent keeps the whole chain of ancestors valid for sinks that walk it, even
    // after their guards are gone.
    if (t_current) parent = t_current->shared_from_this();
    auto state = std::make_shared<SpanState>(level, target, std::move(name), std::move(fields), std::move(parent), sink);
    sink->span_opened(*state);
    return Span(std::move(state));
}

// A counter rather than a flag, so nested scopes work: the inner one's end takes 2 to 1 and the
// effect stays active.
SuppressTracing::SuppressTracing() { ++t_suppressed; }
SuppressTracing::~SuppressTracing() { --t_suppressed; }
bool SuppressTracing::active() { return t_suppressed > 0; }

QuietWarnings::QuietWarnings() { ++t_quiet; }
QuietWarnings::~QuietWarnings() { --t_quiet; }
bool QuietWarnings::active() { return t_quiet > 0; }

// ------------------------------------------------------------------ capture

const std::string* OwnedEvent::field(std::string_view name) const {
    for (const auto& f : fields) {
        if (f.name == name) return &f.value;
    }
    return nullptr;
}

void CaptureSink::write(const Event& event) {
    std::vector<std::string> spans;
    // Inserting at the front puts the outermost span first: an event in "tile" inside "read"
    // records {"read", "tile"}.
    for (const SpanState* s = event.span; s != nullptr; s = s->parent.get()) spans.insert(spans.begin(), s->name);
    std::lock_guard lock(mutex_);
    events_.push_back(OwnedEvent{event.level, std::string(event.target), event.message, event.fields,
                                 std::chrono::system_clock::now()});
    // Pushed under the same lock as the event, so index i in both lists means the same event.
    spans_.push_back(std::move(spans));
}

std::vector<OwnedEvent> CaptureSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::vector<std::string>> CaptureSink::event_spans() const {
    std::lock_guard lock(mutex_);
    return spans_;
}

void CaptureSink::span_opened(SpanState& span) {
    std::vector<std::string> parents;
    // Starts at the parent, so the span's own name is not in the list.
    for (const SpanState* s = span.parent.get(); s != nullptr; s = s->parent.get()) parents.insert(parents.begin(), s->name);
    std::lock_guard lock(mutex_);
    opened_.push_back(OpenedSpan{span.level, span.target, span.name, span.fields, std::move(parents)});
}

std::vector<CaptureSink::OpenedSpan> CaptureSink::opened_spans() const {
    std::lock_guard lock(mutex_);
    return opened_;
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
