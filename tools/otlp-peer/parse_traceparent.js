// Parses trace-context header values with the JavaScript W3C propagator.
//
//   node parse_traceparent.js TRACEPARENT [TRACESTATE]
//
// Prints the extracted span context as JSON, or "invalid" when the
// propagator rejects the value.
'use strict';
const api = require('@opentelemetry/api');
const { W3CTraceContextPropagator } = require('@opentelemetry/core');

const [traceparent, tracestate] = process.argv.slice(2);
const carrier = { traceparent };
if (tracestate !== undefined) carrier.tracestate = tracestate;
const context = new W3CTraceContextPropagator().extract(api.ROOT_CONTEXT, carrier, api.defaultTextMapGetter);
const spanContext = api.trace.getSpanContext(context);
if (!spanContext || !api.isSpanContextValid(spanContext)) {
  process.stdout.write('invalid\n');
} else {
  process.stdout.write(JSON.stringify({
    traceId: spanContext.traceId, spanId: spanContext.spanId, traceFlags: spanContext.traceFlags,
    traceState: spanContext.traceState ? spanContext.traceState.serialize() : '',
  }) + '\n');
}
