#pragma once

// Logging and trace set-up of the process.
//
// `setup_tracing` installs, once per process, the subscriber of the logging
// core: a filter read from an environment variable, time-stamped lines on
// standard error and, with an export target, export of the spans as traces
// to a collector ("otlp://host:port") or as JSON trace files into a
// directory ("file://dir"). `inject_trace_context` puts the current trace
// into the headers of an outgoing request.
//
// The collector's exporter speaks gRPC and so lives above the gRPC client;
// this library only knows it through `set_otlp_exporter_factory`.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tev_helper/error.hpp"
#include "tev_helper/log.hpp"

namespace tev_helper::opentelemetry_helper {

using tev_helper::log::Level;

// ------------------------------------------------------------------ filter

struct Directive {
    std::string target; // empty: the default for every target
    Level level = Level::Off;
};

// The directives of a filter text. The longest target that is the event's
// target or one of its enclosing modules decides; without one, the default.
class EnvFilter {
public:
    EnvFilter() = default;
    // Parses `text` as it stands (no lower-casing). Directives that do not
    // parse are skipped; each adds a line "ignoring `d`: reason" to
    // `complaints` when given.
    static EnvFilter parse(std::string_view text, std::vector<std::string>* complaints = nullptr);

    [[nodiscard]] bool enabled(Level level, std::string_view target) const;
    // The level `target` logs at (Off when nothing enables it).
    [[nodiscard]] Level level_for(std::string_view target) const;
    // The most verbose level any target may log at.
    [[nodiscard]] Level min_level() const { return min_; }
    [[nodiscard]] const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
    Level min_ = Level::Off;
};

// The directive text of a variable: its value lower-cased, or "off" when it
// is unset or not valid UTF-8.
std::string filter_text_from_env(const char* variable);

// Full lower-casing of UTF-8 text; nothing when it is not valid UTF-8.
std::optional<std::string> utf8_lower(std::string_view text);

// ----------------------------------------------------------- output lines

// One line of the standard-error output, without the line end:
// "2025-01-02T03:04:05.123456Z  INFO outer{a=1}:inner: target: message k=v".
// `span_shown` says which of the event's spans the line names.
std::string format_line(const log::Event& event, std::chrono::system_clock::time_point time, bool colour,
                        const std::function<bool(const log::SpanState&)>& span_shown = {});

// Field values that must never leave the process in clear (passwords,
// session ids, authorization values, credentials inside URLs) replaced by
// "<redacted>"; other fields as they are.
log::Field redact(log::Field field);

// -------------------------------------------------------------- export data

struct Attribute {
    std::string key;
    std::string value;
    log::FieldKind kind = log::FieldKind::Text;
};

struct SpanEventRecord {
    std::chrono::system_clock::time_point time;
    std::string name;
    std::vector<Attribute> attributes;
};

// A finished span as the exporters see it.
struct SpanRecord {
    std::array<std::uint8_t, 16> trace_id{};
    std::array<std::uint8_t, 8> span_id{};
    std::optional<std::array<std::uint8_t, 8>> parent_span_id;
    bool sampled = true;
    std::string name;
    std::string target;
    Level level = Level::Info;
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    std::vector<Attribute> attributes;
    std::uint32_t dropped_attributes = 0;
    std::vector<SpanEventRecord> events;
    std::uint32_t dropped_events = 0;
};

std::string to_hex(const std::uint8_t* bytes, std::size_t n);

// What the exported spans are about: "service.name" and the rest.
struct Resource {
    std::vector<Attribute> attributes;
};

// The resource of the collector export: the SDK's own attributes,
// OTEL_SERVICE_NAME and OTEL_RESOURCE_ATTRIBUTES, and "service.name" set to
// `service_name` over all of them.
Resource detect_resource(std::string_view service_name);

class SpanExporter {
public:
    virtual ~SpanExporter() = default;
    // Sends one batch; must give up after `timeout`.
    virtual Result<void> export_batch(std::vector<SpanRecord> batch, std::chrono::milliseconds timeout) = 0;
};

// Builds the collector's exporter for an endpoint "http://host:port".
using OtlpExporterFactory = std::function<Result<std::shared_ptr<SpanExporter>>(
    const std::string& endpoint, const Resource& resource, const std::string& scope_name)>;
void set_otlp_exporter_factory(OtlpExporterFactory factory);

// Writes each batch as one JSON trace document into `directory`, named
// "<service name in lower case>-<seconds since 1970>.json"; a batch of the
// same second gets "-1", "-2", ... before ".json". A file is written under a
// temporary name and moved into place without replacing any file.
class FileExporter final : public SpanExporter {
public:
    FileExporter(std::filesystem::path directory, std::string service_name, Resource resource);
    Result<void> export_batch(std::vector<SpanRecord> batch, std::chrono::milliseconds timeout) override;
    // The JSON document of one batch.
    [[nodiscard]] std::string document(const std::vector<SpanRecord>& batch) const;

private:
    std::filesystem::path directory_;
    std::string service_name_;
    Resource resource_;
};

// ----------------------------------------------------- batch span processor

struct BatchConfig {
    std::size_t max_queue_size = 2048;
    std::chrono::milliseconds schedule_delay{5000};
    std::size_t max_export_batch_size = 512;
    std::chrono::milliseconds export_timeout{30000};
    std::size_t max_concurrent_exports = 1;

    // From the OTEL_BSP_* variables; unset or not a whole decimal number
    // keeps the default. The batch is never larger than the queue.
    static BatchConfig from_env();
};

// Hands finished spans to an exporter in batches, from a thread of its own
// ("otel-bsp"). Spans beyond the queue's bound are dropped; a failed export
// drops its batch.
class BatchSpanProcessor {
public:
    BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchConfig config);
    ~BatchSpanProcessor();
    BatchSpanProcessor(const BatchSpanProcessor&) = delete;
    BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

    void on_end(SpanRecord span);
    // Exports everything queued so far; false when `timeout` passed first.
    bool force_flush(std::chrono::milliseconds timeout);
    [[nodiscard]] const BatchConfig& config() const { return config_; }
    [[nodiscard]] std::uint64_t dropped() const;

private:
    void run();

    std::shared_ptr<SpanExporter> exporter_;
    BatchConfig config_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable flushed_;
    std::deque<SpanRecord> queue_;
    std::uint64_t flush_requested_ = 0;
    std::uint64_t flush_done_ = 0;
    std::uint64_t dropped_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// ---------------------------------------------------------------- set-up

// Installs the process-wide subscriber. Throws std::runtime_error with
// "failed to set global default subscriber" when one is installed already,
// and with "Can build exporter: ..." when the collector's exporter cannot be
// built. `extra_layer` receives every span and event, unfiltered.
void setup_tracing(std::string_view filter_variable, std::optional<std::string> target, std::string_view service_name,
                   std::shared_ptr<log::Sink> extra_layer = nullptr);

// Writes "traceparent" and "tracestate" for the current span into
// `headers` (replacing entries of those names) when trace export is on and
// the current span belongs to an exported trace; otherwise leaves them as
// they are. Never fails.
void inject_trace_context(std::vector<std::pair<std::string, std::string>>& headers);

// Exports what is queued, bounded by the export time-out; false on time-out.
// Run at orderly exit by the set-up itself.
bool flush_traces();

} // namespace tev_helper::opentelemetry_helper
