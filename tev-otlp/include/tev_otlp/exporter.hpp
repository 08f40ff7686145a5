#pragma once

// Span export to a trace collector: one unary Export call per batch over a
// plaintext HTTP/2 channel ("http://host:port"), made on the given
// executor. Settings from the standard variables: OTEL_EXPORTER_OTLP_TIMEOUT
// and OTEL_EXPORTER_OTLP_TRACES_TIMEOUT (milliseconds, default 10 s),
// OTEL_EXPORTER_OTLP_HEADERS and OTEL_EXPORTER_OTLP_TRACES_HEADERS
// ("k=v,..."); no compression.

#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "tev_helper/opentelemetry_helper.hpp"

namespace tev_otlp {

inline constexpr std::string_view kExportPath = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// Fails when the endpoint is not "http://host[:port]" (port 4317 when left
// out). Connects only at the first export.
tev_helper::Result<std::shared_ptr<tev_helper::opentelemetry_helper::SpanExporter>>
make_exporter(asio::any_io_executor executor, const std::string& endpoint,
              const tev_helper::opentelemetry_helper::Resource& resource, const std::string& scope_name);

// The encoded Export request of one batch.
std::string encode_request(const std::vector<tev_helper::opentelemetry_helper::SpanRecord>& batch,
                           const tev_helper::opentelemetry_helper::Resource& resource, const std::string& scope_name);

} // namespace tev_otlp
