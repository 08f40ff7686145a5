// Runs the browser suites with node:test, one file after another (each file
// starts its own servers, program and browser). Exits 77 (CTest's skip code
// for these tests) when chromium or playwright-core is missing, so a machine
// without a browser skips them instead of failing.
//
//   node frontend/browser/run.mjs [FILE...]     (default: every *.test.mjs here)
//
// Env: FERROX_PROGRAM, FERROX_TEST_SERVER (else build/ of the checkout),
// FERROX_CHROMIUM (default /usr/bin/chromium).
import { spawn } from 'node:child_process';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { binariesMissing, browserMissing } from './harness.mjs';

const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));

const missing = await browserMissing();
if (missing) {
  console.log(`browser tests skipped: ${missing}`);
  process.exit(SKIP);
}
const unbuilt = binariesMissing();
if (unbuilt.length > 0) {
  for (const text of unbuilt) console.error(`browser tests: ${text}`);
  process.exit(1);
}

const files = process.argv.length > 2
  ? process.argv.slice(2)
  : readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => path.join(here, f));

const child = spawn(process.execPath, ['--test', '--test-concurrency=1', '--test-reporter=spec', ...files], {
  stdio: 'inherit',
  env: process.env,
});
child.on('exit', (code, signal) => process.exit(signal ? 1 : code ?? 1));
