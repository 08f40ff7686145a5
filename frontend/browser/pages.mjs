// Steps on the program's page shared by the browser suites.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage, repoRoot, startFerrox, startTestServer, testScope } from './harness.mjs';

/** Calls the host's bridge from inside the page; answers {ok, value} or {ok: false, error}. */
export function invoke(page, command, args) {
  return page.evaluate(
    async ([c, a]) => {
      try {
        return { ok: true, value: await window.__FERROX_BRIDGE__.invoke(c, a) };
      } catch (e) {
        return { ok: false, error: typeof e === 'string' ? e : String(e) };
      }
    },
    [command, args],
  );
}

export function login(server, certs, password = 'secret') {
  return {
    host: '127.0.0.1',
    port: server.port,
    user: 'tester',
    password,
    certPath: certs.ca,
    useProxy: false,
    proxyUrl: null,
  };
}

/** The text a command answers while its body is not built yet. */
export const unsupported = (command) => `\`${command}\` is not supported yet`;

/** Whether the program has a body for `command`, a command without payload (asked with a login to `server`). */
export async function commandBuilt(page, command, server, certs, extra = {}) {
  const r = await invoke(page, command, { login: login(server, certs), ...extra });
  return !(r.ok === false && r.error === unsupported(command));
}

/** The fields of the add form or an open row, by placeholder (the first of a kind). */
export async function fillServerInputs(scope, fields) {
  for (const [placeholder, value] of Object.entries(fields)) {
    await scope.getByPlaceholder(placeholder, { exact: true }).first().fill(String(value));
  }
}

export function notification(page, text) {
  return page.locator('.Toastify__toast', { hasText: text });
}

/** Closes every notification on the page (each has its close button) and waits until they are gone. */
export async function closeNotifications(page) {
  await page.evaluate(() => {
    for (const b of document.querySelectorAll('.Toastify__close-button')) b.click();
  });
  await page.locator('.Toastify__toast').first().waitFor({ state: 'detached' });
}

export async function bodyProperty(page, name) {
  return page.evaluate((n) => document.body.style.getPropertyValue(n), name);
}

/**
 * Writes a settings file with server entries whose passwords are still in
 * the file, as an old version kept them: the page moves them into the
 * credential store at its first start and rewrites the file without them.
 */
export function writeSettingsWithPasswords(configHome, entries, extra = {}) {
  const dir = path.join(configHome, 'ferrox');
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, 'persistance.json'), JSON.stringify({ serverList: entries, ...extra }));
}

export function serverEntry(id, label, server, certs, password = 'secret') {
  return {
    id,
    host: '127.0.0.1',
    port: server.port,
    user: 'tester',
    password,
    label,
    ssl_cert: certs.ca,
    serverType: 'storage',
    useProxy: false,
    proxyMode: 'system',
    proxyType: 'socks4',
    proxyHost: '',
    proxyUsername: '',
    proxyPassword: '',
  };
}

/** Polls `probe` until it answers a truthy value (or `timeoutMs` passes); answers the last value. */
export async function eventually(probe, timeoutMs = 10000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  let value;
  for (;;) {
    value = await probe();
    if (value || Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

/**
 * A source and a destination test server (seed names, paths or seed objects),
 * the program on a settings file naming both (ids 1 and 2), and a page of it.
 * Everything started is stopped when the test ends.
 */
export async function twoServersAndProgram(t, suite, { scope, source, destination, labels = ['Source store', 'Destination store'], env, route = '/compare' }) {
  const { certs, browser } = suite;
  const { dir, defer } = testScope(t, scope);
  const src = await startTestServer({ certs, seed: typeof source === 'function' ? source(dir) : source });
  defer(() => src.stop());
  const dst = await startTestServer({ certs, seed: typeof destination === 'function' ? destination(dir) : destination });
  defer(() => dst.stop());
  const configHome = path.join(dir, 'config');
  writeSettingsWithPasswords(configHome, [serverEntry(1, labels[0], src, certs), serverEntry(2, labels[1], dst, certs)]);
  const program = await startFerrox({ dir, configHome, env });
  defer(() => program.stop());
  const page = await openPage(browser, program, route);
  defer(() => page.context().close());
  return { dir, defer, src, dst, program, page };
}

/** The seed of a demo server of scripts/run.sh (tools/test-server/seeds/demo-*.json). */
export const demoSeed = (side) => path.join(repoRoot, 'tools/test-server/seeds', `demo-${side}.json`);

/** twoServersAndProgram on the demo servers, labelled as the README's first run labels them. */
export const demoServersAndProgram = (t, suite, { scope, env }) =>
  twoServersAndProgram(t, suite, { scope, source: demoSeed('source'), destination: demoSeed('destination'), labels: ['demo source', 'demo destination'], env });

/** Chooses servers 1 and 2 on the compare page and waits until both sides are loaded. */
export async function chooseServers(page) {
  await page.getByTestId('source-select').locator('option[value="1"]').waitFor({ state: 'attached' });
  await page.getByTestId('source-select').selectOption('1');
  await page.getByTestId('destination-select').selectOption('2');
  await loaded(page);
}

/** Waits until both sides of the compare page have finished loading. */
export async function loaded(page) {
  await page.getByTestId('source-loading').waitFor({ state: 'detached' });
  await page.getByTestId('destination-loading').waitFor({ state: 'detached' });
}

/** Opens each conflict from the summary and decides it by its status, until none is left. */
export async function decideConflicts(page) {
  for (let i = 0; i < 20; i++) {
    await page.getByTestId('compare-content').dispatchEvent('click');
    const next = page.getByTestId('conflict-summary').locator('[data-testid^="conflict-"]').first();
    if ((await next.count()) === 0) return i;
    const id = (await next.getAttribute('data-testid')).slice('conflict-'.length);
    await next.click();
    // The summary entry opened the conflict: its row is shown, in conflict.
    const status = page.locator(`[data-testid$="-${id}"][data-testid^="status-"]`);
    await status.waitFor();
    assert.equal(await status.getAttribute('data-status'), 'Conflict', id);
    await status.click();
  }
  assert.fail('conflicts left after 20 decisions');
}

/**
 * Every class of the source's listing and each of its features, as the
 * destination holds them: the same listing (name, colour, attribute values,
 * as the program reads them) and the same geometry in the servers' content.
 */
export async function assertDestinationHoldsSource(page, src, dst, certs) {
  const tree = async (server) => {
    const r = await invoke(page, 'list_feature_tree', { login: login(server, certs) });
    assert.ok(r.ok, r.error);
    return r.value;
  };
  const [source, destination] = [await tree(src), await tree(dst)];
  const [sourceDump, destinationDump] = [await src.control('dump'), await dst.control('dump')];
  const featureNamed = (dump, cls, name) => (dump.featureClasses.find((c) => c.name === cls).features ?? []).find((f) => f.name === name);
  const parts = (dump, cls, name) => featureNamed(dump, cls, name).parts.map((p) => [p.geometry, p.property]);
  const grids = [];
  assert.ok(source.length >= 3, 'the source lists its classes');
  for (const cls of source) {
    if (cls.leftOut !== undefined) continue;
    const there = destination.find((c) => c.name === cls.name && c.owner === cls.owner);
    assert.ok(there, `the destination has the class ${cls.owner}.${cls.name}`);
    for (const f of cls.features) {
      const g = there.features.find((x) => x.name === f.name);
      assert.ok(g, `the destination has the feature "${f.name}" of ${cls.owner}.${cls.name}`);
      const listed = (x) => ({ color: x.color, modelFeature: x.modelFeature, values: [...x.objectPropertyValues].sort((a, b) => a.name.localeCompare(b.name)) });
      assert.deepEqual(listed(g), listed(f), `the attributes of "${f.name}"`);
      assert.deepEqual(parts(destinationDump, cls.name, f.name), parts(sourceDump, cls.name, f.name), `the geometry of "${f.name}"`);
      const streamed = featureNamed(sourceDump, cls.name, f.name);
      if (streamed.geometryStream !== undefined) grids.push([cls.name, f.name, streamed.id]);
    }
  }
  // Structured grids keep their geometry in a stream, not in parts: the
  // independent decoder compares both sides to the last bit and prints
  // every difference.
  if (grids.length === 0) return;
  const dir = mkdtempSync(path.join(os.tmpdir(), 'ferrox-grid-dumps-'));
  try {
    writeFileSync(path.join(dir, 'source.json'), JSON.stringify(sourceDump));
    writeFileSync(path.join(dir, 'destination.json'), JSON.stringify(destinationDump));
    for (const [cls, name, sourceId] of grids) {
      const copied = featureNamed(destinationDump, cls, name);
      assert.ok(copied.geometryStream !== undefined, `the destination holds the grid of "${name}"`);
      try {
        execFileSync('/usr/bin/python3', [path.join(repoRoot, 'dak/tests/compare_sgrids.py'), path.join(dir, 'source.json'),
          String(sourceId), path.join(dir, 'destination.json'), String(copied.id)], { encoding: 'utf8' });
      } catch (e) {
        assert.fail(`the grid of "${name}" differs from the source's:\n${e.stdout ?? ''}${e.stderr ?? ''}`);
      }
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** Presses "Auto match" in the given panels, in that order. */
export async function autoMatch(page, order) {
  for (const kind of order) {
    await page.getByTestId(`auto-match-${kind}`).click();
    // The Moma match runs in steps; the next button waits until it is done.
    if (kind === 'moma') await page.waitForTimeout(500);
  }
}
