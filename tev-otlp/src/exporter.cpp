/*
 * Turns batches of finished spans into protobuf requests and sends each as one unary gRPC call,
 * blocking the caller until the call ends or its time runs out. make_exporter checks the endpoint
 * text and builds the exporter, which reads its headers and timeout from the environment once, at
 * construction. Each export_batch encodes on the calling thread, then spawns a coroutine on the
 * executor and waits on its future, so some other thread must be running that executor. The
 * coroutine opens the channel when there is none yet; the channel is then shared by later exports,
 * with a mutex guarding the pointer.
 */
#include "tev_helper/percent.hpp"
#include "tev_otlp/exporter.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tev_grpc/byte_stream.hpp"
#include "tev_grpc/client.hpp"
#include "tev_helper/log.hpp"

namespace tev_otlp {

namespace otel = tev_helper::opentelemetry_helper;
namespace pb_common = opentelemetry::proto::common::v1;
namespace pb_trace = opentelemetry::proto::trace::v1;
namespace pb_collector = opentelemetry::proto::collector::trace::v1;

namespace {

constexpr std::string_view kTarget = "tev_otlp::exporter";

std::uint64_t nanos(std::chrono::system_clock::time_point t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Attribute values arrive as text with a kind beside them. A value that does not parse completely
// as its kind falls out of the switch and is sent as a string, so nothing is lost: an Int "42"
// becomes an integer, an Int "42x" stays text.
void set_value(pb_common::AnyValue& v, const otel::Attribute& a) {
    using tev_helper::log::FieldKind;
    switch (a.kind) {
    case FieldKind::Bool: v.set_bool_value(a.value == "true"); return;
    case FieldKind::Int: {
        std::int64_t n = 0;
        auto [p, ec] = std::from_chars(a.value.data(), a.value.data() + a.value.size(), n);
        if (ec == std::errc() && p == a.value.data() + a.value.size()) {
            v.set_int_value(n);
            return;
        }
        break; // beyond 64 signed bits: kept as text
    }
    case FieldKind::Double: {
        char* end = nullptr;
        double d = std::strtod(a.value.c_str(), &end);
        // Both checks are needed: end equal to the start means that no number was read, as with an
        // empty value, and a character left at end means trailing text, as in "0.25s".
        if (end != a.value.c_str() && *end == '\0') {
            v.set_double_value(d);
            return;
        }
        break;
    }
    case FieldKind::Text: break;
    }
    v.set_string_value(a.value);
}

void add_attributes(google::protobuf::RepeatedPtrField<pb_common::KeyValue>& out,
                    const std::vector<otel::Attribute>& in) {
    for (const auto& a : in) {
        auto* kv = out.Add();
        kv->set_key(a.key);
        set_value(*kv->mutable_value(), a);
    }
}

// Gives nullopt for a variable that is unset, empty or not wholly an unsigned decimal number, so
// the caller falls back to its next choice. "2500" gives 2500 ms; "10s" stops at the s and "-5"
// does not parse, so both count as absent.
std::optional<std::chrono::milliseconds> env_millis(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v, v + std::strlen(v), n);
    if (ec != std::errc() || *p != '\0') return std::nullopt;
    return std::chrono::milliseconds(n);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Headers of both variables; the traces-only one wins on the same name.
tev_grpc::Metadata env_headers() {
    tev_grpc::Metadata md;
    // The general variable is read first and the traces one second; with the erase below, this
    // order is what lets the traces value win.
    for (const char* name : {"OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS"}) {
        const char* v = std::getenv(name);
        if (v == nullptr) continue;
        std::string_view text(v);
        while (!text.empty()) {
            auto comma = text.find(',');
            auto item = text.substr(0, comma);
            text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
            // Only the first '=' splits the item, so "auth=a=b" gives the key "auth" and the value
            // "a=b". Items without '=' or with an empty key are skipped, and the rest of the list
            // still counts.
            auto eq = item.find('=');
            if (eq == std::string_view::npos) continue;
            std::string key(trim(item.substr(0, eq)));
            // HTTP/2 requires lower-case header names; lowering them before the erase also makes
            // "X-Key" and "x-key" count as the same name.
            for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (key.empty()) continue;
            std::erase_if(md, [&](const auto& kv) { return kv.first == key; });
            // Decoding comes after the splitting, so a value can carry a comma as %2C or outer
            // spaces as %20 without being cut or trimmed.
            md.emplace_back(std::move(key), tev_helper::percent_decode(trim(item.substr(eq + 1))));
        }
    }
    return md;
}

class OtlpExporter final : public otel::SpanExporter, public std::enable_shared_from_this<OtlpExporter> {
public:
    OtlpExporter(asio::any_io_executor ex, std::string host, std::uint16_t port, otel::Resource resource,
                 std::string scope)
        : ex_(std::move(ex)), host_(std::move(host)), port_(port), resource_(std::move(resource)),
          scope_(std::move(scope)), headers_(env_headers()), connector_(tev_grpc::direct_connector()) {
        // The traces variable comes before the general one, and 10 s is the last resort. A
        // malformed traces value counts as absent, so the general one is then tried.
        timeout_ = env_millis("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT")
                       .value_or(env_millis("OTEL_EXPORTER_OTLP_TIMEOUT").value_or(std::chrono::milliseconds(10000)));
    }

    tev_helper::Result<void> export_batch(std::vector<otel::SpanRecord> batch,
                                          std::chrono::milliseconds timeout) override {
        // The smaller limit wins: a caller allowing 60 s with the default of 10 s gets a 10 s
        // call, and the wait below ends after 11 s at the latest.
        auto bound = std::min(timeout, timeout_);
        auto request = encode_request(batch, resource_, scope_);
        // The coroutine runs on ex_ while this thread blocks on the future. Called from the only
        // thread that runs ex_, the export could not progress and would end in the timeout below.
        auto done = asio::co_spawn(ex_, call(std::move(request), bound), asio::use_future);
        // The call has its own deadline; this one only guards against a run
        // time that no longer runs.
        if (done.wait_for(bound + std::chrono::seconds(1)) != std::future_status::ready) {
            TEV_DEBUG(kTarget, "Export did not finish in time");
            return tev_helper::fail("export timed out");
        }
        auto status = done.get();
        if (!status.ok()) {
            TEV_DEBUG(kTarget, "Export failed", tev_helper::log::field("status", status.to_string()));
            return tev_helper::fail(status.to_string());
        }
        TEV_DEBUG(kTarget, "Export done", tev_helper::log::field("spans", batch.size()));
        return {};
    }

private:
    asio::awaitable<std::shared_ptr<tev_grpc::Channel>> channel() {
        {
            // The lock covers only the look at channel_ and is released before the co_await below:
            // a mutex held across a suspension could block other exports, or be unlocked on a
            // different thread.
            std::lock_guard g(mutex_);
            if (channel_) co_return channel_;
        }
        tev_grpc::ChannelOptions o;
        o.host = host_;
        o.port = port_;
        o.plaintext = true;
        o.connect_timeout = timeout_;
        o.connector = connector_;
        auto opened = co_await tev_grpc::Channel::open(ex_, std::move(o));
        // channel_ stays empty after a failed open, so the next export tries to connect again.
        if (!opened) co_return nullptr;
        std::lock_guard g(mutex_);
        // Two first exports may both have opened a channel while the lock was free. The one that
        // stores first wins, and the other drops its own and uses the stored one.
        if (!channel_) channel_ = std::move(*opened);
        co_return channel_;
    }

    asio::awaitable<tev_grpc::Status> call(std::string request, std::chrono::milliseconds bound) {
        using namespace asio::experimental::awaitable_operators;
        // Nothing the export does is traced itself, whatever thread runs it.
        tev_helper::log::SuppressTracing quiet;
        asio::steady_timer deadline(ex_, bound);
        // The closure is a named local because a coroutine lambda finds its captures through the
        // closure object, which must live until the race below is over. The request is passed as a
        // parameter, so it lives in the coroutine's own frame.
        auto attempt = [this](std::string request) -> asio::awaitable<tev_grpc::Status> {
            auto ch = co_await channel();
            if (!ch) co_return tev_grpc::Status::transport_error("collector unreachable", true);
            tev_grpc::Client client(ch);
            std::string path(kExportPath);
            auto reply = co_await client.unary_raw(std::move(path), std::move(request), headers_);
            if (!reply) co_return reply.error();
            co_return tev_grpc::Status(tev_grpc::Code::Ok, "");
        };
        // The || operator runs both sides and cancels the one still pending when the other
        // completes. Opening the channel is part of the attempt, so connecting uses up the same
        // time as the call. Index 0 of the result is the attempt's status, index 1 the timer.
        auto raced = co_await (attempt(std::move(request)) || deadline.async_wait(asio::use_awaitable));
        if (raced.index() == 1) co_return tev_grpc::Status(tev_grpc::Code::DeadlineExceeded, "export timed out");
        co_return std::get<0>(std::move(raced));
    }

    asio::any_io_executor ex_;
    std::string host_;
    std::uint16_t port_;
    otel::Resource resource_;
    std::string scope_;
    tev_grpc::Metadata headers_;
    std::chrono::milliseconds timeout_;
    // Our own reference: the last export runs at exit, after the static
    // that the gRPC client hands out may have gone.
    std::shared_ptr<tev_grpc::Connector> connector_;
    std::mutex mutex_;
    std::shared_ptr<tev_grpc::Channel> channel_;
};

} // namespace

std::string encode_request(const std::vector<otel::SpanRecord>& batch, const otel::Resource& resource,
                           const std::string& scope_name) {
    pb_collector::ExportTraceServiceRequest req;
    // The whole batch goes under one resource and one scope, which are written even when the batch
    // is empty; the spans keep the batch's order.
    auto* rs = req.add_resource_spans();
    add_attributes(*rs->mutable_resource()->mutable_attributes(), resource.attributes);
    auto* ss = rs->add_scope_spans();
    ss->mutable_scope()->set_name(scope_name);
    for (const auto& s : batch) {
        auto* span = ss->add_spans();
        // Ids travel as raw bytes, 16 for the trace and 8 for the span, not as hex text.
        span->set_trace_id(std::string(reinterpret_cast<const char*>(s.trace_id.data()), s.trace_id.size()));
        span->set_span_id(std::string(reinterpret_cast<const char*>(s.span_id.data()), s.span_id.size()));
        // A root span leaves the field unset, which protobuf reads back as empty bytes.
        if (s.parent_span_id) {
            span->set_parent_span_id(
                std::string(reinterpret_cast<const char*>(s.parent_span_id->data()), s.parent_span_id->size()));
        }
        span->set_name(s.name);
        span->set_kind(pb_trace::Span::SPAN_KIND_INTERNAL);
        span->set_start_time_unix_nano(nanos(s.start));
        span->set_end_time_unix_nano(nanos(s.end));
        add_attributes(*span->mutable_attributes(), s.attributes);
        span->set_dropped_attributes_count(s.dropped_attributes);
        for (const auto& e : s.events) {
            auto* ev = span->add_events();
            ev->set_time_unix_nano(nanos(e.time));
            ev->set_name(e.name);
            add_attributes(*ev->mutable_attributes(), e.attributes);
        }
        span->set_dropped_events_count(s.dropped_events);
        span->mutable_status()->set_code(pb_trace::Status::STATUS_CODE_UNSET);
    }
    return req.SerializeAsString();
}

tev_helper::Result<std::shared_ptr<otel::SpanExporter>> make_exporter(asio::any_io_executor executor,
                                                                      const std::string& endpoint,
                                                                      const otel::Resource& resource,
                                                                      const std::string& scope_name) {
    constexpr std::string_view scheme = "http://";
    if (!endpoint.starts_with(scheme)) return tev_helper::failf("unsupported endpoint {}", endpoint);
    std::string_view rest(endpoint);
    rest.remove_prefix(scheme.size());
    if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
    std::string host;
    std::string_view port_text;
    // An IPv6 address needs brackets because it has colons of its own: "[::1]:4318" gives the host
    // "::1", without brackets, and the port 4318. After the closing bracket only a colon or the
    // end is accepted.
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return tev_helper::failf("invalid endpoint {}", endpoint);
        host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (rest.starts_with(':')) port_text = rest.substr(1);
        else if (!rest.empty()) return tev_helper::failf("invalid endpoint {}", endpoint);
    } else {
        auto colon = rest.rfind(':');
        // With no colon, substr receives npos and takes the whole text as the host.
        host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
    }
    std::uint16_t port = 4317;
    if (!port_text.empty()) {
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0) {
            return tev_helper::failf("invalid port in endpoint {}", endpoint);
        }
    }
    if (host.empty()) return tev_helper::failf("no host in endpoint {}", endpoint);
    return std::shared_ptr<otel::SpanExporter>(
        std::make_shared<OtlpExporter>(std::move(executor), std::move(host), port, resource, scope_name));
}

} // namespace tev_otlp
