// What the browser tests run against: test storage servers (TLS on a CA made
// per run), the program with its loopback host, optionally a private D-Bus
// session with gnome-keyring as the credential store, and Debian's chromium
// driven by playwright-core. Every process started here is stopped by
// stopAll() (the suites call it in `after`), and killed at exit at the latest.
import { after, before } from 'node:test';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import http2 from 'node:http2';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
const buildDir = process.env.FERROX_BUILD_DIR ?? path.join(repoRoot, 'build');

export const FERROX = process.env.FERROX_PROGRAM ?? path.join(buildDir, 'dak/ferrox');
export const TEST_SERVER = process.env.FERROX_TEST_SERVER ?? path.join(buildDir, 'tools/test-server/test_server');
export const CHROMIUM = process.env.FERROX_CHROMIUM ?? '/usr/bin/chromium';
export const SEEDS = path.join(repoRoot, 'tools/test-server/seeds');
export const USER = 'tester';
export const PASSWORD = 'secret';

const children = new Set();

process.on('exit', () => {
  for (const child of children) {
    // A child that never started has no pid; killing it would signal pid 0,
    // the whole process group of our caller.
    if (!(child.pid > 0)) continue;
    try {
      child.kill('SIGKILL');
    } catch {
      /* already gone */
    }
  }
});

export function tempDir(prefix) {
  return mkdtempSync(path.join(tmpdir(), `ferrox-browser-${prefix}-`));
}

/**
 * Starts a child and waits for the first line of standard output (or error)
 * matching `ready`; resolves with the match. The child's output is kept for
 * failure messages.
 */
function startChild(program, args, { env, ready, stream = 'stdout', timeoutMs = 60000, name }) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  const output = { stdout: '', stderr: '' };
  let exited = null;
  const exitPromise = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      exited = { code, signal };
      children.delete(child);
      resolve(exited);
    });
    // A program that cannot be started (not built, not executable) ends the
    // wait with its reason instead of an uncaught error.
    child.on('error', (e) => {
      exited = { code: null, signal: null, error: `${program}: ${e.message}` };
      children.delete(child);
      resolve(exited);
    });
  });
  const matched = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name}: no ready line in ${timeoutMs} ms\n${tail(output)}`)), timeoutMs);
    const scan = () => {
      for (const line of output[stream].split('\n')) {
        const m = ready.exec(line);
        if (m) {
          clearTimeout(timer);
          resolve(m);
          return true;
        }
      }
      return false;
    };
    for (const s of ['stdout', 'stderr']) {
      child[s].setEncoding('utf8');
      child[s].on('data', (chunk) => {
        output[s] += chunk;
        if (s === stream) scan();
      });
    }
    exitPromise.then((e) => {
      clearTimeout(timer);
      reject(new Error(`${name} ended before it was ready (${JSON.stringify(e)})\n${tail(output)}`));
    });
  });
  const stop = async (signal = 'SIGTERM') => {
    if (exited || !(child.pid > 0)) return exited;
    child.kill(signal);
    const t = setTimeout(() => child.kill('SIGKILL'), 10000);
    const e = await exitPromise;
    clearTimeout(t);
    return e;
  };
  return { child, output, matched, stop, exitPromise };
}

function tail(output) {
  const cut = (s) => (s.length > 4000 ? `...${s.slice(-4000)}` : s);
  return `stdout: ${cut(output.stdout)}\nstderr: ${cut(output.stderr)}`;
}

const stoppers = [];

/** Stops everything started so far, newest first. */
export async function stopAll() {
  while (stoppers.length > 0) {
    const stop = stoppers.pop();
    try {
      await stop();
    } catch {
      /* keep stopping the rest */
    }
  }
}

/** A CA and a server certificate for localhost and 127.0.0.1, made with openssl. */
export function makeCertificates(dir) {
  mkdirSync(dir, { recursive: true });
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const f = (name) => path.join(dir, name);
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=Ferrox Browser Test CA', '-keyout', f('ca.key'), '-out', f('ca.pem'));
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=localhost',
    '-keyout', f('server.key'), '-out', f('server.csr'));
  writeFileSync(f('ext.cnf'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  openssl('x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial',
    '-days', '2', '-extfile', f('ext.cnf'), '-out', f('server.pem'));
  return { ca: f('ca.pem'), cert: f('server.pem'), key: f('server.key') };
}

/**
 * A test storage server on a free loopback port with TLS. `seed` is a seed
 * name ("source", "destination"), a file path, or absent for an empty server
 * that only knows tester/secret.
 */
export async function startTestServer({ certs, seed, args = [] }) {
  const full = ['--host', '127.0.0.1', '--port', '0', '--tls', '--cert', certs.cert, '--key', certs.key];
  if (seed) full.push('--seed', seed.includes('/') ? seed : path.join(SEEDS, `${seed}.json`));
  else full.push('--user', `${USER}:${PASSWORD}`);
  full.push(...args);
  const proc = startChild(TEST_SERVER, full, {
    env: process.env,
    ready: /^listening on 127\.0\.0\.1:(\d+)/,
    name: `test_server ${seed ?? '(empty)'}`,
  });
  const m = await proc.matched;
  const port = Number(m[1]);
  const session = http2.connect(`https://127.0.0.1:${port}`, { ca: readFileSync(certs.ca) });
  session.on('error', () => {});
  const server = {
    port,
    proc,
    /** A call of the control service: `command` with `args` as JSON; answers the reply's JSON. */
    control: (command, args = {}) => controlCall(session, command, args),
    stop: async () => {
      session.close();
      return proc.stop();
    },
  };
  stoppers.push(server.stop);
  return server;
}

function varint(n) {
  const out = [];
  do {
    let b = n & 0x7f;
    n >>>= 7;
    if (n) b |= 0x80;
    out.push(b);
  } while (n);
  return Buffer.from(out);
}

function stringField(tag, text) {
  const data = Buffer.from(text, 'utf8');
  return Buffer.concat([Buffer.from([(tag << 3) | 2]), varint(data.length), data]);
}

function replyJson(data) {
  let i = 0;
  let text = '';
  while (i < data.length) {
    const key = data[i++];
    let length = 0;
    let shift = 0;
    for (;;) {
      const b = data[i++];
      length += (b & 0x7f) * 2 ** shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    if (key === 0x0a) text = data.subarray(i, i + length).toString('utf8');
    i += length;
  }
  return text ? JSON.parse(text) : null;
}

/** One unary gRPC call of TestControl/Command over HTTP/2 (messages encoded by hand). */
function controlCall(session, command, args) {
  const message = Buffer.concat([stringField(1, command), stringField(2, JSON.stringify(args))]);
  const prefix = Buffer.alloc(5);
  prefix.writeUInt32BE(message.length, 1);
  return new Promise((resolve, reject) => {
    const req = session.request({
      ':method': 'POST',
      ':path': '/TestControl/Command',
      'content-type': 'application/grpc',
      te: 'trailers',
    });
    const chunks = [];
    let status = null;
    let statusMessage = '';
    const take = (headers) => {
      if (headers['grpc-status'] !== undefined) {
        status = Number(headers['grpc-status']);
        statusMessage = decodeURIComponent(headers['grpc-message'] ?? '');
      }
    };
    req.on('response', take);
    req.on('trailers', take);
    req.on('data', (c) => chunks.push(c));
    req.on('error', reject);
    req.on('end', () => {
      if (status !== 0) {
        reject(new Error(`control ${command}: status ${status} ${statusMessage}`));
        return;
      }
      const body = Buffer.concat(chunks);
      resolve(body.length >= 5 ? replyJson(body.subarray(5, 5 + body.readUInt32BE(1))) : null);
    });
    req.end(Buffer.concat([prefix, message]));
  });
}

/**
 * A private D-Bus session bus with gnome-keyring's Secret Service, for
 * credentials that must outlive a restart of the program. Answers the
 * environment the program needs, or null when the tools are missing.
 */
export async function startKeyring(home) {
  const have = (p) => ['/usr/bin', '/bin'].some((d) => existsSync(path.join(d, p)));
  if (!have('dbus-daemon') || !have('gnome-keyring-daemon')) return null;
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_RUNTIME_DIR: home,
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.DISPLAY;
  const bus = startChild('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], {
    env,
    ready: /^(unix:.*)$/,
    name: 'dbus-daemon',
  });
  stoppers.push(bus.stop);
  const address = (await bus.matched)[1];
  env.DBUS_SESSION_BUS_ADDRESS = address;
  // --unlock reads the login keyring's password from standard input.
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env,
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  children.add(keyring);
  keyring.stdin.end('ferrox-test');
  const keyringExit = new Promise((resolve) => keyring.on('exit', () => { children.delete(keyring); resolve(); }));
  const stopKeyring = async () => {
    if (keyring.exitCode === null && keyring.signalCode === null) keyring.kill('SIGTERM');
    await keyringExit;
  };
  stoppers.push(stopKeyring);
  // The service name appears on the bus once the daemon has started.
  for (let i = 0; i < 100; i++) {
    try {
      const names = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
        '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames'], { env, encoding: 'utf8' });
      if (names.includes('org.freedesktop.secrets')) break;
    } catch {
      /* bus not ready yet */
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: address, HOME: home, XDG_DATA_HOME: env.XDG_DATA_HOME, XDG_RUNTIME_DIR: home },
    stop: async () => {
      await stopKeyring();
      await bus.stop();
    },
  };
}

/**
 * The program, headless, with its loopback host. `configHome` is its
 * XDG_CONFIG_HOME; `memoryStore` picks the in-memory credential store, else
 * `env` must name a Secret Service (startKeyring).
 */
export async function startFerrox({ dir, configHome, memoryStore = true, env: extra = {} }) {
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: configHome,
    HOME: path.join(dir, 'home'),
    NO_AT_BRIDGE: '1',
    GTK_A11Y: 'none',
    ...extra,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  if (memoryStore) env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=/nonexistent/ferrox-browser-test-bus';
  const args = ['--http-host', `--test-gdal-target=${path.join(dir, 'proj')}`];
  if (memoryStore) args.push('--test-credential-store=memory');
  const proc = startChild(FERROX, args, {
    env,
    ready: /^(http:\/\/127\.0\.0\.1:(\d+)\/([0-9a-f]{64})\/)index\.html$/,
    name: 'ferrox',
    timeoutMs: 120000,
  });
  const m = await proc.matched;
  const program = {
    base: m[1],
    url: (route = '/') => `${m[1]}index.html#${route}`,
    proc,
    stop: () => proc.stop(),
  };
  stoppers.push(program.stop);
  return program;
}

let playwright = null;

/** The built binaries that are missing, as texts naming them; empty when both are there. */
export function binariesMissing() {
  const out = [];
  for (const [name, file] of [['ferrox', FERROX], ['test_server', TEST_SERVER]]) {
    if (!existsSync(file)) out.push(`${name} is not built (${file})`);
  }
  return out;
}

/** Whether the browser tests can run here; a text saying why not, or null. */
export async function browserMissing() {
  if (!existsSync(CHROMIUM)) return `${CHROMIUM} is not installed (scripts/setup.sh installs chromium)`;
  try {
    playwright = await import('playwright-core');
  } catch (e) {
    return `playwright-core is not installed (npm ci in frontend/): ${e.message}`;
  }
  return null;
}

/** Debian's chromium, headless, on a fresh profile; never a downloaded browser. */
export async function launchBrowser() {
  if (!playwright) playwright = await import('playwright-core');
  const browser = await playwright.chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run'],
  });
  stoppers.push(() => browser.close());
  return browser;
}

/**
 * A page of a fresh browser context on the program's page. Console errors
 * and page errors are collected in `page.problems`.
 */
export async function openPage(browser, program, route = '/') {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
  // The page names its icon, so the browser asks for no /favicon.ico (which the
  // host would refuse): every console error counts.
  page.on('console', (m) => {
    if (m.type() === 'error') page.problems.push(`console: ${m.text()}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) page.problems.push(`HTTP ${r.status()}: ${new URL(r.url()).pathname.replace(/^\/[0-9a-f]{64}\//, '/')}`);
  });
  await page.goto(program.url(route));
  await page.locator('.frame').waitFor();
  return page;
}

export function readSettings(configHome) {
  const file = path.join(configHome, 'ferrox', 'persistance.json');
  return existsSync(file) ? { file, text: readFileSync(file, 'utf8') } : { file, text: null };
}

export function removeDir(dir) {
  try {
    rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
  } catch (e) {
    console.error(`could not remove ${dir}: ${e.message}`);
  }
}

/**
 * Per-test resources: a temporary directory and stop functions that run,
 * newest first, when the test ends (passed or not); the directory goes last.
 */
export function testScope(t, prefix) {
  const dir = tempDir(prefix);
  const deferred = [];
  t.after(async () => {
    while (deferred.length > 0) {
      try {
        await deferred.pop()();
      } catch {
        /* keep cleaning up */
      }
    }
    removeDir(dir);
  });
  return { dir, defer: (fn) => deferred.push(fn) };
}

/**
 * What a whole suite shares: a work directory with the run's certificates and
 * one browser, made before its first test; every process is stopped and the
 * directory removed after its last. The fields are set once `before` ran.
 */
export function browserSuite(prefix) {
  const suite = { work: undefined, certs: undefined, browser: undefined };
  let ready;
  // A suite's own `before` may start while this one still waits for the
  // browser: it awaits `suite.ready` before it uses any field.
  suite.ready = new Promise((resolve) => {
    ready = resolve;
  });
  before(async () => {
    suite.work = tempDir(prefix);
    suite.certs = makeCertificates(path.join(suite.work, 'certs'));
    suite.browser = await launchBrowser();
    ready();
  });
  after(async () => {
    await stopAll();
    removeDir(suite.work);
  });
  return suite;
}
