// The reference exporter: sends spans to a collector with the JavaScript
// OTLP/gRPC trace exporter, for comparing request shapes and for the
// throughput benchmark.
//
//   node reference_export.js URL NAME ATTRIBUTES_JSON [COUNT]
//
// One root span NAME with ATTRIBUTES_JSON as attributes and one event, then
// COUNT-1 more spans of the same name (COUNT defaults to 1). Prints
// "exported COUNT spans in SECONDS s" when the last batch was accepted.
'use strict';
const { OTLPTraceExporter } = require('@opentelemetry/exporter-trace-otlp-grpc');
const { BasicTracerProvider, BatchSpanProcessor } = require('@opentelemetry/sdk-trace-base');
const { Resource } = require('@opentelemetry/resources');

const [url, name, attributesJson, countText] = process.argv.slice(2);
const attributes = JSON.parse(attributesJson || '{}');
const count = Number(countText || '1');

const provider = new BasicTracerProvider({
  resource: new Resource({ 'service.name': 'TEV-CLIENT' }),
  spanLimits: { attributeCountLimit: 16, eventCountLimit: 16 },
});
const exporter = new OTLPTraceExporter({ url });
provider.addSpanProcessor(new BatchSpanProcessor(exporter, {
  maxQueueSize: Math.max(2048, count), maxExportBatchSize: 512, scheduledDelayMillis: 50,
}));
const tracer = provider.getTracer('TEV-CLIENT');

const started = process.hrtime.bigint();
for (let i = 0; i < count; i++) {
  const span = tracer.startSpan(name, { attributes });
  span.addEvent('inside', { 'level': 'INFO', 'target': 'bench' });
  span.end();
}
provider.forceFlush().then(() => {
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  process.stdout.write(`exported ${count} spans in ${seconds} s\n`);
  return provider.shutdown();
}).catch((e) => {
  process.stderr.write(String(e) + '\n');
  process.exit(1);
});
