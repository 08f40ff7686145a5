// The first run as README.md tells it, step by step as a new user takes it:
// the demo servers of tools/test-server/start.sh (what scripts/run.sh
// starts), the connections entered under Preferences with what the script
// prints and the README gives (the certificate as "~/.local/share/...", and
// as the printed path), the compare page with "Auto match" in either order
// (the same plan either way),
// every conflict opened from the summary and decided, the plan run. Every
// operation of the plan must succeed.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { browserSuite, openPage, repoRoot, startFerrox, testScope, TEST_SERVER } from './harness.mjs';
import { decideConflicts, eventually, fillServerInputs, loaded } from './pages.mjs';

const suite = browserSuite('first-run');

/**
 * tools/test-server/start.sh with HOME in the test's folder (so the demo's
 * certificate authority is made at ~/.local/share/ferrox/demo-tls), on free
 * ports. Answers the printed ports and certificate file once both listen.
 */
async function startDemo(home, defer) {
  const build = path.resolve(path.dirname(TEST_SERVER), '../..');
  const env = { ...process.env, HOME: home, SOURCE_PORT: '0', DESTINATION_PORT: '0' };
  delete env.XDG_DATA_HOME;
  delete env.DEMO_TLS_DIR;
  // Its own process group: the script and both servers end together.
  const child = spawn('bash', [path.join(repoRoot, 'tools/test-server/start.sh'), build], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (c) => (out += c));
  child.stderr.on('data', (c) => (out += c));
  const ended = new Promise((resolve) => child.on('exit', resolve));
  defer(async () => {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      /* already gone */
    }
    await ended;
  });
  const printed = await eventually(() => {
    const source = /^source: listening on 127\.0\.0\.1:(\d+)/m.exec(out);
    const destination = /^destination: listening on 127\.0\.0\.1:(\d+)/m.exec(out);
    const ca = /^certificate file for the client: (.+)$/m.exec(out);
    return source && destination && ca && { source: Number(source[1]), destination: Number(destination[1]), ca: ca[1] };
  }, 60000);
  assert.ok(printed, `the demo servers did not start:\n${out}`);
  return printed;
}

/** Preferences -> "Add TEV Storage" with the fields the README names. */
async function addStorage(page, label, port, certificate) {
  // The navigation strip's link to the preferences page.
  await page.locator('a.nav-icon[title="Preferences"]').click();
  await page.getByText('PREFERENCES').waitFor();
  await page.getByRole('button', { name: 'Add TEV Storage' }).click();
  const form = page.locator('.server-form');
  await fillServerInputs(form, {
    label,
    host: '127.0.0.1',
    port,
    user: 'tester',
    password: 'secret',
    'SSL certificate location': certificate,
  });
  await form.getByRole('button', { name: 'Submit' }).click();
  // The connection test passed: the entry is listed and the form is gone.
  await page.locator('.server-row', { hasText: label }).waitFor({ timeout: 30000 });
  assert.equal(await page.locator('.Toastify__toast--error').count(), 0, `adding ${label} failed`);
}

async function chooseByLabel(page, role, label) {
  const select = page.getByTestId(`${role}-select`);
  await select.locator('option', { hasText: new RegExp(`^${label}$`) }).waitFor({ state: 'attached' });
  await select.selectOption({ label });
}

async function firstRun(t, { scope, certificate, order }) {
  const { dir, defer } = testScope(t, scope);
  const home = path.join(dir, 'home');
  const demo = await startDemo(home, defer);
  assert.equal(demo.ca, path.join(home, '.local/share/ferrox/demo-tls/ca.pem'), 'the printed certificate file');
  // scripts/run.sh starts the program headless with LOGGING=warn.
  const program = await startFerrox({ dir, configHome: path.join(dir, 'config'), env: { HOME: home, LOGGING: 'warn', NO_COLOR: '' } });
  defer(() => program.stop());
  const page = await openPage(suite.browser, program, '/');
  defer(() => page.context().close());

  // No server saved yet: the compare page points to where they are added,
  // under the one name the navigation strip and the dashboard give it.
  assert.deepEqual((await page.locator('.dashboard-title').allInnerTexts()).map((x) => x.trim()), ['Customized migration', 'Preferences']);
  await page.locator('a.nav-icon[title="Customized migration"]').click();
  assert.equal(
    await page.getByTestId('nothing-to-migrate').innerText(),
    'Nothing to migrate: no server is saved yet. Add the source and the destination under Preferences ("Add TEV Storage").',
  );

  const cert = certificate === 'readme' ? '~/.local/share/ferrox/demo-tls/ca.pem' : demo.ca;
  await addStorage(page, 'source', demo.source, cert);
  await addStorage(page, 'destination', demo.destination, cert);

  await page.locator('a.nav-icon[title="Customized migration"]').click();
  await chooseByLabel(page, 'source', 'source');
  await chooseByLabel(page, 'destination', 'destination');
  await loaded(page);
  assert.equal(await page.getByTestId('source-incomplete').count(), 0);
  // Before any match the page says why there is nothing to migrate yet.
  assert.match(await page.getByTestId('nothing-to-migrate').innerText(), /^Nothing to migrate yet: match the panels/);
  for (const kind of order) {
    await page.getByTestId(`auto-match-${kind}`).click();
    // The Moma match runs in steps; the next button waits until it is done.
    if (kind === 'moma') await page.waitForTimeout(500);
  }
  const decided = await decideConflicts(page);
  assert.ok(decided >= 1, 'the demo has conflicts to decide');

  await page.getByTestId('prepare-migration').click();
  await page.locator('[data-testid="operation-queue"][data-plan-status="Prepared"]').waitFor();
  const plan = await page.getByTestId('plan-summary').innerText();
  await page.getByTestId('queue-start').click();
  await page.getByTestId('queue-okay').waitFor({ timeout: 120000 });
  const failed = page.getByTestId('results-failed');
  const failures = (await failed.count()) > 0 ? await failed.innerText() : '';
  assert.equal(failures, '', `every operation succeeds; plan:\n${plan}`);
  for (const other of ['results-subsequent', 'results-not-run']) assert.equal(await page.getByTestId(other).count(), 0, other);
  const completed = await page.getByTestId('results-completed').innerText();
  assert.deepEqual(page.problems, []);
  return { plan, completed, log: program.proc.output.stderr };
}

describe('the first run of README.md', () => {
  test('features first, the certificate as the README gives it: the whole plan runs', async (t) => {
    const { plan, completed, log } = await firstRun(t, {
      scope: 'readme',
      certificate: 'readme',
      order: ['feature', 'theme', 'colormap', 'moma'],
    });
    // The demo adds a feature class and a colour map, edits what differs and plans its features.
    for (const line of [/Will add 2 featureClasses\./, /Will add \d+ features/, /Will add \d+ colorMaps?\./, /Will overwrite 1 featureClass\./, /Will overwrite \d+ features/]) {
      assert.match(plan, line);
    }
    assert.match(completed, /Added the Fea\w*Class "geo\.Reservoirs"/);
    assert.match(completed, /Edited the Feature "Fault B"/);
    // The warnings name the server they concern, and a log file gets no colours.
    assert.match(log, /WARN list_feature_tree\{login=tester@127\.0\.0\.1:\d+\}: .*Feature class Wells \(30\) left out/);
    assert.doesNotMatch(log, /\x1b\[/);
  });

  test('Moma first, the certificate as the script prints it: the same plan, and it runs', async (t) => {
    // The Moma match auto-matches the features that are not matched yet, so
    // the plan holds the classes and features as in the other order.
    const { plan, completed } = await firstRun(t, { scope: 'moma-first', certificate: 'printed', order: ['moma', 'theme', 'colormap'] });
    for (const line of [/Will add 2 featureClasses\./, /Will add \d+ features/, /Will add \d+ colorMaps?\./, /Will overwrite 1 featureClass\./, /Will overwrite \d+ features/]) {
      assert.match(plan, line);
    }
    assert.match(completed, /Added the Fea\w*Class "geo\.Reservoirs"/);
    assert.match(completed, /Edited the Feature "Fault B"/);
  });
});
