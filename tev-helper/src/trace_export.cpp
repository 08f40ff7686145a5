// The export side of tracing: resource, JSON trace files and the batch span
// processor.

#include "tev_helper/percent.hpp"
#include "trim.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tev_helper/opentelemetry_helper.hpp"

namespace tev_helper::opentelemetry_helper {

using log::FieldKind;

// Two lower-case digits per byte, high half first, so leading zeros stay: the bytes 0x0A 0xFF give
// "0aff".
std::string to_hex(const std::uint8_t* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return out;
}

// ================================================================ resource

namespace {

using detail::trim;

// Keeps keys unique: a later value replaces the earlier one in its old place, so the order of
// calls in detect_resource decides which source wins. The search is linear, which is fine for a
// handful of attributes.
void set_attribute(Resource& r, std::string key, std::string value) {
    for (auto& a : r.attributes) {
        if (a.key == key) {
            a.value = std::move(value);
            return;
        }
    }
    r.attributes.push_back(Attribute{std::move(key), std::move(value), FieldKind::Text});
}

} // namespace

Resource detect_resource(std::string_view service_name) {
    Resource r;
    set_attribute(r, "telemetry.sdk.name", "ferrox");
    set_attribute(r, "telemetry.sdk.language", "cpp");
    set_attribute(r, "telemetry.sdk.version", "3.18.1");
    // The variable holds comma-separated pairs such as "a=1, b=x%20y". Since it is read after the
    // built-in attributes, it can override them.
    if (const char* attrs = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
        std::string_view text(attrs);
        while (!text.empty()) {
            auto comma = text.find(',');
            // Without a comma left, find gives npos and substr takes the whole rest; the next line
            // then empties the text, which ends the loop.
            auto item = text.substr(0, comma);
            text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
            // Only the first equals sign splits, so "k=a=b" gives the value "a=b". Items without
            // one, or with a blank key, are skipped and the others still count.
            auto eq = item.find('=');
            if (eq == std::string_view::npos) continue;
            auto key = trim(item.substr(0, eq));
            if (key.empty()) continue;
            // Trimming comes before decoding, so an encoded blank at either end of a value
            // survives. The key is taken as written.
            set_attribute(r, std::string(key), tev_helper::percent_decode(trim(item.substr(eq + 1))));
        }
    }
    if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name != nullptr && *name != '\0') {
        set_attribute(r, "service.name", name);
    }
    set_attribute(r, "service.name", std::string(service_name));
    return r;
}

// ============================================================= file export

namespace {

std::int64_t micros(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Turns the attribute's text back into a typed JSON value according to its kind, for spans, events
// and the process alike.
nlohmann::json tag(const Attribute& a) {
    nlohmann::json j{{"key", a.key}};
    switch (a.kind) {
    case FieldKind::Bool:
        j["type"] = "bool";
        j["value"] = a.value == "true";
        break;
    case FieldKind::Int: {
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(a.value.c_str(), &end, 10);
        // The number must fill the whole text and fit 64 bits. Otherwise, as with "12x" or a value
        // out of range, the text is exported as a string and nothing is lost. errno is cleared
        // beforehand because strtoll sets it only on failure.
        if (errno == 0 && end != a.value.c_str() && *end == '\0') {
            j["type"] = "int64";
            j["value"] = v;
        } else {
            j["type"] = "string";
            j["value"] = a.value;
        }
        break;
    }
    case FieldKind::Double: {
        char* end = nullptr;
        double v = std::strtod(a.value.c_str(), &end);
        j["type"] = "float64";
        // Text that is not entirely a number becomes 0.0, unlike the integer case, which falls
        // back to a string.
        j["value"] = (end != a.value.c_str() && *end == '\0') ? v : 0.0;
        break;
    }
    case FieldKind::Text:
        j["type"] = "string";
        j["value"] = a.value;
        break;
    }
    return j;
}

// Moves `from` to `to` unless `to` exists.
int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The kernel checks and renames in one step, so two processes cannot both take the same name;
    // the loser gets EEXIST, which export_batch relies on to try the next number.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

} // namespace

FileExporter::FileExporter(std::filesystem::path directory, std::string service_name, Resource resource)
    : directory_(std::move(directory)), service_name_(std::move(service_name)), resource_(std::move(resource)) {
    std::error_code ec;
    // An error here is ignored on purpose of the signature: a constructor returns no Result, and
    // export_batch tries again and reports when the file cannot be opened.
    if (!directory_.empty()) std::filesystem::create_directories(directory_, ec);
}

// Groups the spans by trace and returns one JSON text. The map finds a trace's entry by its hex
// id, while a separate list keeps the order, because the map itself sorts by key.
std::string FileExporter::document(const std::vector<SpanRecord>& batch) const {
    nlohmann::json process_tags = nlohmann::json::array();
    for (const auto& a : resource_.attributes) {
        // The service name is left out of the tags because each process entry carries it as
        // serviceName.
        if (a.key != "service.name") process_tags.push_back(tag(a));
    }
    // One entry per trace, in the order the traces first appear.
    std::vector<std::string> order;
    std::map<std::string, nlohmann::json> traces;
    for (const auto& s : batch) {
        auto trace = to_hex(s.trace_id.data(), 16);
        auto span_hex = to_hex(s.span_id.data(), 8);
        nlohmann::json references = nlohmann::json::array();
        // A root span has no parent and keeps an empty reference list.
        if (s.parent_span_id) {
            references.push_back(
                {{"refType", "CHILD_OF"}, {"traceID", trace}, {"spanID", to_hex(s.parent_span_id->data(), 8)}});
        }
        nlohmann::json tags = nlohmann::json::array();
        for (const auto& a : s.attributes) tags.push_back(tag(a));
        nlohmann::json logs = nlohmann::json::array();
        for (const auto& e : s.events) {
            nlohmann::json fields = nlohmann::json::array();
            fields.push_back({{"key", "event"}, {"type", "string"}, {"value", e.name}});
            for (const auto& a : e.attributes) fields.push_back(tag(a));
            logs.push_back({{"timestamp", micros(e.time)}, {"fields", std::move(fields)}});
        }
        // Times are in microseconds since the epoch. The wall clock can be set back while a span
        // runs, so a negative duration is raised to 0. The processID must match the key used under
        // "processes" below.
        nlohmann::json span{{"traceID", trace},
                            {"spanID", span_hex},
                            {"operationName", s.name},
                            {"references", std::move(references)},
                            {"flags", s.sampled ? 1 : 0},
                            {"startTime", micros(s.start)},
                            {"duration", std::max<std::int64_t>(0, micros(s.end) - micros(s.start))},
                            {"tags", std::move(tags)},
                            {"logs", std::move(logs)},
                            {"processID", "p1"},
                            {"warnings", nullptr}};
        // Only the first span of a trace creates the entry; later ones find it and append. For
        // spans of traces A, B, A the result is A with two spans, then B with one.
        auto [it, fresh] = traces.try_emplace(trace);
        if (fresh) {
            order.push_back(trace);
            it->second = {{"traceID", trace},
                          {"spans", nlohmann::json::array()},
                          {"processes", {{"p1", {{"serviceName", service_name_}, {"tags", process_tags}}}}},
                          {"warnings", nullptr}};
        }
        it->second["spans"].push_back(std::move(span));
    }
    nlohmann::json data = nlohmann::json::array();
    // Each id stands in the list once, so no entry is moved out twice.
    for (const auto& t : order) data.push_back(std::move(traces[t]));
    return nlohmann::json{{"data", std::move(data)}}.dump();
}

// Writes one batch as one new file: the text goes to a temporary name, is closed, and is then
// renamed to the first free final name. On a failed write, close or rename the temporary file is
// removed. An empty batch makes no file.
Result<void> FileExporter::export_batch(std::vector<SpanRecord> batch, std::chrono::milliseconds) {
    if (batch.empty()) return {};
    std::error_code ec;
    if (!directory_.empty()) std::filesystem::create_directories(directory_, ec);
    std::string lower = service_name_;
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
    const std::string stem = fmt::format("{}-{}", lower, secs);

    // Written in full under a name of our own first, so that a reader never
    // sees half a document and a file of the same second is never replaced.
    static std::atomic<std::uint64_t> counter{0};
    // The process id and a counter shared by all exporters of the process keep concurrent
    // temporary names apart. The leading dot hides the file from ordinary listings.
    auto temp = directory_ / fmt::format(".{}.json.{}-{}.tmp", stem, ::getpid(), counter.fetch_add(1));
    {
        auto text = document(batch);
        // O_EXCL makes the open fail rather than write into a file that is already there.
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return failf("Could not write trace file {}: {}", temp.string(), std::strerror(errno));
        std::size_t done = 0;
        while (done < text.size()) {
            // write may take fewer bytes than asked, so the loop goes on from what is done; a call
            // interrupted by a signal is simply repeated.
            auto n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Saved at once, because close and unlink may change errno before the message is
                // built.
                int err = errno;
                ::close(fd);
                ::unlink(temp.c_str());
                return failf("Could not write trace file {}: {}", temp.string(), std::strerror(err));
            }
            done += static_cast<std::size_t>(n);
        }
        // Some file systems report a failed write only at close, so the file is not published
        // before this has succeeded.
        if (::close(fd) != 0) {
            ::unlink(temp.c_str());
            return failf("Could not write trace file {}", temp.string());
        }
    }
    // The first file of a second is "svc-100.json", the next "svc-100-1.json", then
    // "svc-100-2.json". The bound keeps a crowded folder from holding the thread forever.
    for (int n = 0; n < 100000; ++n) {
        auto name = directory_ / (n == 0 ? stem + ".json" : fmt::format("{}-{}.json", stem, n));
        if (rename_noreplace(temp, name) == 0) return {};
        // Only a taken name is worth another number; other errors would most likely repeat for
        // each candidate.
        if (errno != EEXIST) {
            int err = errno;
            ::unlink(temp.c_str());
            return failf("Could not move trace file to {}: {}", name.string(), std::strerror(err));
        }
    }
    ::unlink(temp.c_str());
    return fail("Could not find a free trace file name");
}

// ==================================================== batch span processor

namespace {

// A whole decimal number, or nothing.
std::optional<std::uint64_t> env_number(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    std::uint64_t n = 0;
    for (const char* p = v; *p; ++p) {
        // Signs, blanks and units are refused, so "-1" or "5s" counts as not set and the default
        // stays.
        if (*p < '0' || *p > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(*p - '0');
        // Checked after each digit, so n is at most 2^40 before the next multiplication and cannot
        // overflow 64 bits, however long the text is.
        if (n > (std::uint64_t{1} << 40)) return std::nullopt;
    }
    return n;
}

} // namespace

BatchConfig BatchConfig::from_env() {
    BatchConfig c;
    // Zero is refused for sizes and counts: a queue of 0 would drop every span and a batch of 0
    // would never empty the queue. The two durations accept zero.
    if (auto v = env_number("OTEL_BSP_MAX_QUEUE_SIZE"); v && *v > 0) c.max_queue_size = *v;
    if (auto v = env_number("OTEL_BSP_SCHEDULE_DELAY")) c.schedule_delay = std::chrono::milliseconds(*v);
    if (auto v = env_number("OTEL_BSP_MAX_EXPORT_BATCH_SIZE"); v && *v > 0) c.max_export_batch_size = *v;
    if (auto v = env_number("OTEL_BSP_EXPORT_TIMEOUT")) c.export_timeout = std::chrono::milliseconds(*v);
    if (auto v = env_number("OTEL_BSP_MAX_CONCURRENT_EXPORTS"); v && *v > 0) c.max_concurrent_exports = *v;
    // A batch larger than the queue could never fill, and the wake-up by size would not happen.
    // With a queue of 100 and a batch of 512, the batch becomes 100.
    c.max_export_batch_size = std::min(c.max_export_batch_size, c.max_queue_size);
    return c;
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchConfig config)
    : exporter_(std::move(exporter)), config_(config) {
    // Started in the body, when all members that run() uses have been constructed.
    thread_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
    {
        // The flag is set under the mutex so that the worker cannot miss it between testing its
        // condition and going to sleep. The join then waits for an export in progress, since the
        // thread uses this object's members.
        std::lock_guard g(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Called by whoever ends a span, so it only queues and does not wait for an export. When the queue
// is full the new span is dropped and counted; those already queued stay.
void BatchSpanProcessor::on_end(SpanRecord span) {
    {
        std::lock_guard g(mutex_);
        if (queue_.size() >= config_.max_queue_size) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(span));
        // A smaller queue needs no wake-up: the worker takes it at its next deadline.
        if (queue_.size() < config_.max_export_batch_size) return;
    }
    wake_.notify_one();
}

std::uint64_t BatchSpanProcessor::dropped() const {
    std::lock_guard g(mutex_);
    return dropped_;
}

// Each caller takes a ticket and waits until the worker has finished a round that covers it. If
// the counter goes from 4 to 5, this call waits for flush_done_ to reach 5. The result is false on
// timeout, and the request stays pending for the worker.
bool BatchSpanProcessor::force_flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto ticket = ++flush_requested_;
    wake_.notify_one();
    return flushed_.wait_for(lock, timeout, [&] { return flush_done_ >= ticket || stop_; });
}

void BatchSpanProcessor::run() {
    // Linux keeps thread names to 15 characters.
    pthread_setname_np(pthread_self(), "otel-bsp");
    // Whatever the export does is not traced itself.
    log::SuppressTracing quiet;
    std::unique_lock lock(mutex_);
    auto next_deadline = std::chrono::steady_clock::now() + config_.schedule_delay;
    while (true) {
        // Returns at the deadline even if the condition is false. Testing the counters and the
        // queue size here also covers requests made while an export ran and nobody was waiting.
        wake_.wait_until(lock, next_deadline, [&] {
            return stop_ || flush_requested_ > flush_done_ || queue_.size() >= config_.max_export_batch_size;
        });
        if (stop_) return;
        const bool flushing = flush_requested_ > flush_done_;
        // Remembered before the lock is released for exporting. A flush requested during an export
        // gets a higher ticket, stays unfinished and starts another round.
        const auto flush_ticket = flush_requested_;
        const bool due = std::chrono::steady_clock::now() >= next_deadline;
        // Export full batches; on the schedule or a flush, the rest as well.
        while (!queue_.empty() && (queue_.size() >= config_.max_export_batch_size || flushing || due)) {
            std::vector<SpanRecord> batch;
            auto n = std::min(queue_.size(), config_.max_export_batch_size);
            batch.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            // Exporting can be slow, so the lock is given up and on_end can keep queueing
            // meanwhile. The batch is local by now, and the queue is looked at again only after
            // relocking.
            lock.unlock();
            // A failed export drops its batch: the exporter has said why.
            (void)exporter_->export_batch(std::move(batch), config_.export_timeout);
            lock.lock();
            if (stop_) return;
        }
        // A round started by size alone leaves the deadline as it was, so a remainder smaller than
        // a batch does not wait longer because of it.
        if (due || flushing) next_deadline = std::chrono::steady_clock::now() + config_.schedule_delay;
        if (flushing) {
            // One round can answer several callers, since all tickets up to this one are done;
            // hence notify_all.
            flush_done_ = flush_ticket;
            flushed_.notify_all();
        }
    }
}

} // namespace tev_helper::opentelemetry_helper
