// A trace collector for the tests: serves the trace Export method on a free
// loopback port and prints every request it receives as one JSON line
// ("EXPORT {...}") on standard output, with the request's metadata.
//
//   node collector.js [--status CODE]
//
// Prints "listening on 127.0.0.1:PORT" once it accepts calls. Byte fields
// (ids) are written as lower-case hex so that their lengths can be checked.
'use strict';
const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const protoRoot = path.join(path.dirname(require.resolve('@opentelemetry/otlp-grpc-exporter-base/package.json')),
                            'build', 'protos');
const definition = protoLoader.loadSync('opentelemetry/proto/collector/trace/v1/trace_service.proto', {
  keepCase: true, longs: String, enums: String, defaults: true, oneofs: true, includeDirs: [protoRoot],
});
const proto = grpc.loadPackageDefinition(definition);
const service = proto.opentelemetry.proto.collector.trace.v1.TraceService.service;

const args = process.argv.slice(2);
const statusAt = args.indexOf('--status');
const answerCode = statusAt >= 0 ? Number(args[statusAt + 1]) : 0;

function plain(value) {
  if (Buffer.isBuffer(value)) return value.toString('hex');
  if (Array.isArray(value)) return value.map(plain);
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = plain(v);
    return out;
  }
  return value;
}

const server = new grpc.Server();
server.addService(service, {
  Export(call, callback) {
    const record = { metadata: call.metadata.getMap(), request: plain(call.request) };
    process.stdout.write('EXPORT ' + JSON.stringify(record) + '\n');
    if (answerCode !== 0) {
      callback({ code: answerCode, details: 'refused by the test collector' });
    } else {
      callback(null, {});
    }
  },
});
server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, port) => {
  if (err) {
    process.stderr.write(String(err) + '\n');
    process.exit(1);
  }
  server.start();
  process.stdout.write(`listening on 127.0.0.1:${port}\n`);
});
process.on('SIGTERM', () => server.tryShutdown(() => process.exit(0)));
