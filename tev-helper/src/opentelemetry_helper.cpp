#include "tev_helper/opentelemetry_helper.hpp"

#include "trim.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwctype>
#include <locale.h>
#include <random>
#include <stdexcept>

namespace tev_helper::opentelemetry_helper {

using log::Field;
using log::FieldKind;
using log::SpanState;

// ================================================================== filter

namespace {

using detail::trim;

std::optional<Level> parse_level(std::string_view s) {
    struct Name {
        std::string_view word;
        std::string_view digit;
        Level level;
    };
    static constexpr Name names[] = {{"off", "0", Level::Off},     {"error", "1", Level::Error},
                                     {"warn", "2", Level::Warn},   {"info", "3", Level::Info},
                                     {"debug", "4", Level::Debug}, {"trace", "5", Level::Trace}};
    for (const auto& n : names) {
        if (s == n.word || s == n.digit) return n.level;
    }
    return std::nullopt;
}

constexpr std::string_view kLevelError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a "
    "number 0-5";

// Whether `directive` names `target` or a module that encloses it.
bool covers(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

} // namespace

EnvFilter EnvFilter::parse(std::string_view text, std::vector<std::string>* complaints) {
    EnvFilter f;
    auto complain = [&](std::string_view directive, std::string_view why) {
        if (complaints) complaints->push_back(fmt::format("ignoring `{}`: {}", directive, why));
    };
    while (!text.empty()) {
        auto comma = text.find(',');
        auto part = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (part.empty()) continue;
        if (part.find_first_of("[]{}") != std::string_view::npos) {
            complain(part, "span and field selectors are not supported");
            continue;
        }
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(part)) {
                f.directives_.push_back(Directive{"", *level});
            } else {
                // A bare target enables all of its levels.
                f.directives_.push_back(Directive{std::string(part), Level::Trace});
            }
            continue;
        }
        auto target = trim(part.substr(0, eq));
        auto level_text = trim(part.substr(eq + 1));
        if (target.empty()) {
            complain(part, "invalid filter directive: a target is missing before \"=\"");
            continue;
        }
        auto level = parse_level(level_text);
        if (!level) {
            complain(part, kLevelError);
            continue;
        }
        f.directives_.push_back(Directive{std::string(target), *level});
    }
    for (const auto& d : f.directives_) f.min_ = std::min(f.min_, d.level);
    return f;
}

Level EnvFilter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
    }
    return best ? best->level : Level::Off;
}

bool EnvFilter::enabled(Level level, std::string_view target) const {
    if (level == Level::Off || level < min_) return false;
    return level >= level_for(target);
}

std::optional<std::string> utf8_lower(std::string_view text) {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(std::tolower(c)));
            ++i;
            continue;
        }
        // Decode one sequence, strictly (no overlong forms, no surrogates).
        int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        if (len == 0 || i + len > text.size()) return std::nullopt;
        char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (int k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return std::nullopt;
        }
        char32_t lower = utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp;
        // Encode again.
        if (lower < 0x80) {
            out.push_back(static_cast<char>(lower));
        } else if (lower < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (lower >> 6)));
            out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
        } else if (lower < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (lower >> 12)));
            out.push_back(static_cast<char>(0x80 | ((lower >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (lower >> 18)));
            out.push_back(static_cast<char>(0x80 | ((lower >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((lower >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
        }
        i += static_cast<std::size_t>(len);
    }
    return out;
}

std::string filter_text_from_env(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return "off";
    auto lower = utf8_lower(value);
    return lower ? std::move(*lower) : std::string("off");
}

// ============================================================ output lines

namespace {

bool icontains(std::string_view haystack, std::string_view needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != haystack.end();
}

bool secret_name(std::string_view name) {
    static constexpr std::string_view words[] = {"password", "passwd", "secret",     "authorization",
                                                 "session",  "token",  "credential", "cookie"};
    return std::any_of(std::begin(words), std::end(words), [&](auto w) { return icontains(name, w); });
}

// "Basic …", "Session …", "Bearer …" as authorization values carry them.
std::optional<std::string> redact_scheme(std::string_view value) {
    for (std::string_view scheme : {"Basic ", "Session ", "Bearer "}) {
        auto at = value.find(scheme);
        if (at != std::string_view::npos && at + scheme.size() < value.size()) {
            return std::string(value.substr(0, at + scheme.size())) + "<redacted>";
        }
    }
    return std::nullopt;
}

// "scheme://user:password@host" keeps the user and drops the password.
std::optional<std::string> redact_url_password(std::string_view value) {
    auto scheme = value.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    auto rest = value.substr(scheme + 3);
    auto at = rest.find('@');
    auto slash = rest.find('/');
    if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) return std::nullopt;
    auto colon = rest.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::string(value.substr(0, scheme + 3 + colon + 1)) + "<redacted>" + std::string(rest.substr(at));
}

void put_time(std::string& out, std::chrono::system_clock::time_point time) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    auto frac = us % 1000000;
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
    switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: break;
    }
    return "";
}

void put_fields(std::string& out, const std::vector<Field>& fields, bool colour, bool leading_space) {
    bool first = true;
    for (const auto& raw : fields) {
        auto f = redact(raw);
        if (!first || leading_space) out.push_back(' ');
        first = false;
        if (colour) {
            fmt::format_to(std::back_inserter(out), "{}{}{}{}={}{}", kItalic, f.name, kReset, kDim, kReset, f.value);
        } else {
            fmt::format_to(std::back_inserter(out), "{}={}", f.name, f.value);
        }
    }
}

} // namespace

log::Field redact(log::Field field) {
    if (field.kind != FieldKind::Text) return field;
    if (secret_name(field.name)) {
        field.value = "<redacted>";
    } else if (auto s = redact_scheme(field.value)) {
        field.value = std::move(*s);
    } else if (auto u = redact_url_password(field.value)) {
        field.value = std::move(*u);
    }
    return field;
}

std::string format_line(const log::Event& event, std::chrono::system_clock::time_point time, bool colour,
                        const std::function<bool(const log::SpanState&)>& span_shown) {
    std::string out;
    out.reserve(128);
    if (colour) out += kDim;
    put_time(out, time);
    if (colour) out += kReset;
    out.push_back(' ');
    if (colour) out += level_colour(event.level);
    fmt::format_to(std::back_inserter(out), "{:>5}", log::level_name(event.level));
    if (colour) out += kReset;
    out.push_back(' ');

    std::vector<const SpanState*> chain;
    for (const SpanState* s = event.span; s != nullptr; s = s->parent.get()) {
        if (!span_shown || span_shown(*s)) chain.push_back(s);
    }
    if (!chain.empty()) {
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const SpanState& s = **it;
            if (it != chain.rbegin()) {
                if (colour) out += kDim;
                out.push_back(':');
                if (colour) out += kReset;
            }
            if (colour) out += kBold;
            out += s.name;
            if (!s.fields.empty()) {
                out.push_back('{');
                if (colour) out += kReset;
                put_fields(out, s.fields, colour, false);
                if (colour) out += kBold;
                out.push_back('}');
            }
            if (colour) out += kReset;
        }
        if (colour) out += kDim;
        out.push_back(':');
        if (colour) out += kReset;
        out.push_back(' ');
    }
    if (colour) out += kDim;
    out += event.target;
    out.push_back(':');
    if (colour) out += kReset;
    out.push_back(' ');
    out += event.message;
    put_fields(out, event.fields, colour, !event.message.empty());
    return out;
}

// ================================================================ subscriber

namespace {

// Random ids for new traces and spans; never all zero.
template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
    thread_local std::mt19937_64 rng{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    std::array<std::uint8_t, N> id{};
    do {
        for (std::size_t i = 0; i < N; i += 8) {
            auto v = rng();
            for (std::size_t k = 0; k < 8 && i + k < N; ++k) id[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
    } while (std::all_of(id.begin(), id.end(), [](auto b) { return b == 0; }));
    return id;
}

enum class SamplerKind { AlwaysOn, AlwaysOff, Ratio, ParentOn, ParentOff, ParentRatio };

struct Sampler {
    SamplerKind kind = SamplerKind::AlwaysOn;
    double ratio = 1.0;

    // Whether a span of the trace `trace_id` is sampled, given its parent's
    // decision (none for a root span).
    [[nodiscard]] bool sample(const std::array<std::uint8_t, 16>& trace_id, std::optional<bool> parent) const {
        auto by_ratio = [&] {
            if (ratio >= 1.0) return true;
            if (ratio <= 0.0) return false;
            // The lower 8 bytes of the trace id against the bound.
            std::uint64_t v = 0;
            for (int i = 8; i < 16; ++i) v = (v << 8) | trace_id[static_cast<std::size_t>(i)];
            return static_cast<double>(v >> 1) < ratio * static_cast<double>(std::uint64_t{1} << 63);
        };
        switch (kind) {
        case SamplerKind::AlwaysOn: return true;
        case SamplerKind::AlwaysOff: return false;
        case SamplerKind::Ratio: return by_ratio();
        case SamplerKind::ParentOn: return parent ? *parent : true;
        case SamplerKind::ParentOff: return parent ? *parent : false;
        case SamplerKind::ParentRatio: return parent ? *parent : by_ratio();
        }
        return true;
    }

    static Sampler from_env() {
        Sampler s{SamplerKind::ParentOn, 1.0};
        const char* name = std::getenv("OTEL_TRACES_SAMPLER");
        const char* arg = std::getenv("OTEL_TRACES_SAMPLER_ARG");
        double ratio = 1.0;
        if (arg != nullptr) {
            char* end = nullptr;
            double v = std::strtod(arg, &end);
            if (end != arg && *end == '\0' && v >= 0.0 && v <= 1.0) ratio = v;
        }
        if (name == nullptr) return s;
        std::string_view n(name);
        if (n == "always_on") s.kind = SamplerKind::AlwaysOn;
        else if (n == "always_off") s.kind = SamplerKind::AlwaysOff;
        else if (n == "traceidratio") s.kind = SamplerKind::Ratio;
        else if (n == "parentbased_always_on") s.kind = SamplerKind::ParentOn;
        else if (n == "parentbased_always_off") s.kind = SamplerKind::ParentOff;
        else if (n == "parentbased_traceidratio") s.kind = SamplerKind::ParentRatio;
        s.ratio = ratio;
        return s;
    }
};

struct Limits {
    std::size_t events = 128;
    std::size_t attributes = 128;

    static std::size_t from_env(const char* name, std::size_t fallback) {
        const char* v = std::getenv(name);
        if (v == nullptr || *v == '\0') return fallback;
        std::size_t n = 0;
        for (const char* p = v; *p; ++p) {
            if (*p < '0' || *p > '9') return fallback;
            n = n * 10 + static_cast<std::size_t>(*p - '0');
            if (n > (std::size_t{1} << 40)) return fallback;
        }
        return n;
    }
};

Attribute to_attribute(const Field& raw) {
    auto f = redact(raw);
    return Attribute{std::move(f.name), std::move(f.value), f.kind};
}

// Turns spans that pass the filter into exported spans, with the events
// inside them.
class ExportLayer {
public:
    ExportLayer(std::shared_ptr<BatchSpanProcessor> processor, Sampler sampler, Limits limits)
        : processor_(std::move(processor)), sampler_(sampler), limits_(limits) {}

    void opened(SpanState& span) {
        // The nearest enclosing span that the export knows.
        const SpanState* parent = span.parent.get();
        while (parent != nullptr && !parent->exported) parent = parent->parent.get();
        auto state = std::make_unique<SpanState::Export>();
        std::optional<bool> parent_sampled;
        if (parent != nullptr) {
            state->trace_id = parent->exported->trace_id;
            parent_sampled = parent->exported->sampled;
        } else {
            state->trace_id = random_id<16>();
        }
        state->span_id = random_id<8>();
        state->sampled = sampler_.sample(state->trace_id, parent_sampled);
        state->exported = state->sampled;
        span.exported = std::move(state);
    }

    void event(const log::Event& event) {
        auto* span = const_cast<SpanState*>(event.span);
        while (span != nullptr && !span->exported) span = span->parent.get();
        if (span == nullptr || !span->exported->exported) return;
        auto& x = *span->exported;
        std::lock_guard g(x.mutex);
        if (x.events.size() >= limits_.events) {
            ++x.dropped_events;
            return;
        }
        x.events.push_back(log::OwnedEvent{event.level, std::string(event.target), event.message, event.fields,
                                           std::chrono::system_clock::now()});
    }

    void closed(SpanState& span) {
        if (!span.exported || !span.exported->exported) return;
        auto& x = *span.exported;
        SpanRecord r;
        r.trace_id = x.trace_id;
        r.span_id = x.span_id;
        for (const SpanState* p = span.parent.get(); p != nullptr; p = p->parent.get()) {
            if (p->exported) {
                r.parent_span_id = p->exported->span_id;
                break;
            }
        }
        r.sampled = x.sampled;
        r.name = span.name;
        r.target = span.target;
        r.level = span.level;
        r.start = span.start;
        r.end = span.end;
        for (const auto& f : span.fields) {
            if (r.attributes.size() >= limits_.attributes) {
                ++r.dropped_attributes;
            } else {
                r.attributes.push_back(to_attribute(f));
            }
        }
        std::lock_guard g(x.mutex);
        r.dropped_events = x.dropped_events;
        for (auto& e : x.events) {
            SpanEventRecord ev;
            ev.time = e.time;
            ev.name = std::move(e.message);
            ev.attributes.push_back(Attribute{"level", std::string(log::level_name(e.level)), FieldKind::Text});
            ev.attributes.push_back(Attribute{"target", std::move(e.target), FieldKind::Text});
            for (const auto& f : e.fields) ev.attributes.push_back(to_attribute(f));
            r.events.push_back(std::move(ev));
        }
        x.events.clear();
        processor_->on_end(std::move(r));
    }

    [[nodiscard]] const std::shared_ptr<BatchSpanProcessor>& processor() const { return processor_; }

private:
    std::shared_ptr<BatchSpanProcessor> processor_;
    Sampler sampler_;
    Limits limits_;
};

class Subscriber final : public log::Sink {
public:
    Subscriber(EnvFilter filter, bool colour, std::shared_ptr<log::Sink> extra, std::unique_ptr<ExportLayer> exporter)
        : filter_(std::move(filter)), colour_(colour), extra_(std::move(extra)), export_(std::move(exporter)) {
        min_ = filter_.min_level();
        if (extra_) min_ = std::min(min_, extra_->min_level());
    }

    [[nodiscard]] bool enabled(Level level, std::string_view target) const override {
        return filter_.enabled(level, target) || (extra_ && level >= extra_->min_level() && extra_->enabled(level, target));
    }
    [[nodiscard]] bool span_enabled(Level level, std::string_view target) const override {
        return filter_.enabled(level, target) ||
               (extra_ && level >= extra_->min_level() && extra_->span_enabled(level, target));
    }
    [[nodiscard]] Level min_level() const override { return min_; }

    void write(const log::Event& event) override {
        if (extra_ && event.level >= extra_->min_level() && extra_->enabled(event.level, event.target)) {
            extra_->write(event);
        }
        if (!filter_.enabled(event.level, event.target)) return;
        auto line = format_line(event, std::chrono::system_clock::now(), colour_,
                                [this](const SpanState& s) { return filter_.enabled(s.level, s.target); });
        line.push_back('\n');
        {
            std::lock_guard g(out_mutex_);
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
        if (export_) export_->event(event);
    }

    void span_opened(SpanState& span) override {
        if (extra_) extra_->span_opened(span);
        if (export_ && !log::SuppressTracing::active() && filter_.enabled(span.level, span.target)) {
            export_->opened(span);
        }
    }
    void span_closed(SpanState& span) override {
        if (extra_) extra_->span_closed(span);
        if (export_) export_->closed(span);
    }

    [[nodiscard]] bool exporting() const { return export_ != nullptr; }
    [[nodiscard]] ExportLayer* exporter() const { return export_.get(); }

private:
    EnvFilter filter_;
    bool colour_;
    std::shared_ptr<log::Sink> extra_;
    std::unique_ptr<ExportLayer> export_;
    Level min_;
    std::mutex out_mutex_;
};

std::mutex g_setup_mutex;
bool g_installed = false;
std::atomic<bool> g_exporting{false};
std::shared_ptr<BatchSpanProcessor>* g_processor = nullptr; // kept until exit
OtlpExporterFactory* g_otlp_factory = nullptr;

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void flush_at_exit() { flush_traces(); }

} // namespace

void set_otlp_exporter_factory(OtlpExporterFactory factory) {
    std::lock_guard g(g_setup_mutex);
    if (g_otlp_factory == nullptr) g_otlp_factory = new OtlpExporterFactory;
    *g_otlp_factory = std::move(factory);
}

void setup_tracing(std::string_view filter_variable, std::optional<std::string> target, std::string_view service_name,
                   std::shared_ptr<log::Sink> extra_layer) {
    std::lock_guard g(g_setup_mutex);
    std::vector<std::string> complaints;
    auto filter = EnvFilter::parse(filter_text_from_env(std::string(filter_variable).c_str()), &complaints);
    for (const auto& c : complaints) write_stderr(c + "\n");
    // Colours only for a person at a terminal: a log file or a pipe gets
    // plain lines, and NO_COLOR drops them everywhere.
    const char* no_color = std::getenv("NO_COLOR");
    const bool colour = (no_color == nullptr || *no_color == '\0') && isatty(STDERR_FILENO) == 1;

    // Without a filter nothing is logged and nothing exported: then the
    // set-up says nothing either and builds no exporter.
    const char* raw = std::getenv(std::string(filter_variable).c_str());
    const bool silent = raw == nullptr || !utf8_lower(raw);

    std::unique_ptr<ExportLayer> exporter;
    if (target && !silent) {
        const std::string& t = *target;
        if (t.size() < 7 || !(t.starts_with("otlp://") || t.starts_with("file://"))) {
            write_stderr("Incompatible opentelemetry setup: " + t);
        } else if (t.starts_with("otlp://")) {
            write_stderr("SETUP OTLP\n");
            std::string endpoint = t;
            for (auto at = endpoint.find("otlp://"); at != std::string::npos; at = endpoint.find("otlp://", at + 7)) {
                endpoint.replace(at, 7, "http://");
            }
            if (g_otlp_factory == nullptr || !*g_otlp_factory) {
                throw std::runtime_error("Can build exporter: no collector exporter in this program");
            }
            auto built = (*g_otlp_factory)(endpoint, detect_resource(service_name), std::string(service_name));
            if (!built) throw std::runtime_error("Can build exporter: " + built.error().full());
            auto processor = std::make_shared<BatchSpanProcessor>(std::move(*built), BatchConfig::from_env());
            exporter = std::make_unique<ExportLayer>(processor, Sampler{SamplerKind::AlwaysOn, 1.0}, Limits{16, 16});
        } else {
            std::filesystem::path dir(t.substr(7));
            Resource resource;
            resource.attributes.push_back(Attribute{"service.name", std::string(service_name), FieldKind::Text});
            auto file = std::make_shared<FileExporter>(dir, std::string(service_name), std::move(resource));
            auto processor = std::make_shared<BatchSpanProcessor>(std::move(file), BatchConfig::from_env());
            Limits limits{Limits::from_env("OTEL_SPAN_EVENT_COUNT_LIMIT", 128),
                          Limits::from_env("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", 128)};
            exporter = std::make_unique<ExportLayer>(processor, Sampler::from_env(), limits);
        }
    }

    if (g_installed) throw std::runtime_error("failed to set global default subscriber");
    std::shared_ptr<BatchSpanProcessor> processor = exporter ? exporter->processor() : nullptr;
    auto subscriber = std::make_shared<Subscriber>(std::move(filter), colour, std::move(extra_layer), std::move(exporter));
    log::set_sink(subscriber);
    g_installed = true;
    if (processor) {
        g_processor = new std::shared_ptr<BatchSpanProcessor>(std::move(processor));
        g_exporting = true;
        std::atexit(flush_at_exit);
    }
}

bool flush_traces() {
    if (!g_exporting.load()) return true;
    auto& p = *g_processor;
    return p->force_flush(p->config().export_timeout);
}

void inject_trace_context(std::vector<std::pair<std::string, std::string>>& headers) {
    if (!g_exporting.load(std::memory_order_relaxed) || log::SuppressTracing::active()) return;
    const SpanState* span = log::current_span_state();
    while (span != nullptr && !span->exported) span = span->parent.get();
    if (span == nullptr) return;
    const auto& x = *span->exported;
    bool zero_trace = std::all_of(x.trace_id.begin(), x.trace_id.end(), [](auto b) { return b == 0; });
    bool zero_span = std::all_of(x.span_id.begin(), x.span_id.end(), [](auto b) { return b == 0; });
    if (zero_trace || zero_span) return;
    auto set = [&](std::string_view name, std::string value) {
        std::erase_if(headers, [&](const auto& kv) { return kv.first == name; });
        headers.emplace_back(std::string(name), std::move(value));
    };
    set("traceparent", fmt::format("00-{}-{}-{}", to_hex(x.trace_id.data(), 16), to_hex(x.span_id.data(), 8),
                                   x.sampled ? "01" : "00"));
    // We never continue a trace from elsewhere, so the state has no entries.
    set("tracestate", "");
}

} // namespace tev_helper::opentelemetry_helper
