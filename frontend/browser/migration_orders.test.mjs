// The demo servers migrated in each order the page offers (the features
// matched first, or the Moma tree first), every conflict decided for the
// source, the plan run, and then the destination's own content compared with
// the source's: every feature of every class the page lists is there with
// equal geometry and attributes (a class the listing leaves out is only
// named, and not compared). A second match then finds nothing to do, and the
// page says so. On the way: the texts the page gives where it cannot do
// what the user may expect (a class it cannot show, a Moma element whose
// owner the destination lacks, nothing to migrate).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { browserSuite, repoRoot } from './harness.mjs';
import { assertDestinationHoldsSource, autoMatch, chooseServers, decideConflicts, notification, twoServersAndProgram } from './pages.mjs';

const DEMO = (side) => path.join(repoRoot, 'tools/test-server/seeds', `demo-${side}.json`);
const suite = browserSuite('orders');

async function migrateInOrder(t, scope, order) {
  // The program's temporary folder, watched: the grid's copy stages its
  // files in folders of their own there, and removes them once it is done.
  const temp = fs.mkdtempSync(path.join(os.tmpdir(), `ferrox-orders-temp-`));
  t.after(() => fs.rmSync(temp, { recursive: true, force: true }));
  const staged = new Set();
  const watcher = fs.watch(temp, (_, name) => {
    if (name?.startsWith('.tmp')) staged.add(name);
  });
  t.after(() => watcher.close());
  const stagingLeft = () => fs.readdirSync(temp).filter((name) => name.startsWith('.tmp'));
  const { src, dst, page } = await twoServersAndProgram(t, suite, {
    scope,
    source: DEMO('source'),
    destination: DEMO('destination'),
    labels: ['demo source', 'demo destination'],
    env: { TMPDIR: temp },
  });
  await chooseServers(page);
  // Before any match: no "Prepare Migration", and the page says why.
  assert.equal(await page.getByTestId('prepare-migration').count(), 0);
  assert.equal(
    await page.getByTestId('nothing-to-migrate').innerText(),
    'Nothing to migrate yet: match the panels below ("Auto match" or "Custom match") to see what differs.',
  );
  // The class the page cannot show is named on the page, with the reason.
  assert.equal(
    (await page.getByTestId('left-out-source-geo.Wells').innerText()).trim(),
    'geo.Wells: value of attribute drilled of feature 3000 (Well 1) is a colour or a time',
  );
  await autoMatch(page, order);
  assert.ok(await page.getByTestId('left-out-source-geo.Wells').isVisible(), 'still named once matched');
  // The features are matched with each side's real contents, whatever the order.
  for (const toggle of await page.locator('[data-testid^="toggle-feature-source-"]').all()) await toggle.click();
  for (const [id, status] of [
    ['geo.Faults->geo.Faults', 'None'],
    ['geo.Horizons->geo.Horizons', 'Source'],
    ['geo.Reservoirs->', 'Add'],
    ['1002->', 'Add'],
    // The structured grid, which the run copies through staging and the
    // comparison below checks to the last bit.
    ['geo.Grids->', 'Add'],
    ['9000->', 'Add'],
  ]) {
    assert.equal(await page.getByTestId(`status-feature-${id}`).getAttribute('data-status'), status, id);
  }
  // The destination's Horizons (two features) is matched with its features, never shown empty.
  const horizons = /geo\.Horizons \((\d+)\)/.exec(await page.getByTestId('row-feature-destination-geo.Horizons->geo.Horizons').innerText());
  assert.ok(horizons && Number(horizons[1]) >= 2, `geo.Horizons lists ${horizons?.[1]} entries`);

  // The Moma element of an owner the destination lacks says so, and offers no "Add".
  await page.getByTestId('row-moma-source-6005->').click();
  assert.equal(
    (await page.getByTestId('details-owner-missing').innerText()).trim(),
    'Its owner "seismic" is missing on the destination: it cannot be added until the destination has that owner.',
  );
  assert.equal(await page.getByTestId('details-add').count(), 0);
  await page.getByTestId('compare-content').dispatchEvent('click');

  assert.ok((await decideConflicts(page)) >= 1, 'the demo has conflicts to decide');
  await page.getByTestId('prepare-migration').click();
  await page.locator('[data-testid="operation-queue"][data-plan-status="Prepared"]').waitFor();
  const plan = await page.getByTestId('plan-summary').innerText();
  for (const line of [/Will add 2 featureClasses\./, /Will add \d+ features/, /Will overwrite 1 featureClass\./, /Will overwrite \d+ features/]) {
    assert.match(plan, line);
  }
  await page.getByTestId('queue-start').click();
  await page.getByTestId('queue-okay').waitFor({ timeout: 120000 });
  assert.equal(await page.getByTestId('results-failed').count(), 0, `every operation succeeds; plan:\n${plan}`);
  await assertDestinationHoldsSource(page, src, dst, suite.certs);
  assert.ok(staged.size >= 1, 'the grid was staged in the temporary folder');
  assert.deepEqual(stagingLeft(), [], 'no staging folder is left once the run is done');

  // A second run finds nothing to migrate, and the page says so.
  await page.getByTestId('queue-okay').click();
  await page.getByTestId('destination-loading').waitFor({ state: 'detached' });
  await autoMatch(page, ['feature', 'theme', 'colormap', 'moma']);
  assert.equal(await page.getByTestId('prepare-migration').count(), 0);
  assert.match(await page.getByTestId('nothing-to-migrate').innerText(), /^Nothing to migrate: every matched entry is equal on both sides/);
  assert.match(await page.getByTestId('queue-nothing').innerText(), /^Nothing to migrate: every matched entry is equal on both sides/);

  // The features' abort is refused while Moma nodes depend on them; after the
  // Moma abort it clears them, and their "Auto match" is offered again.
  await page.getByTestId('abort-feature').click();
  await notification(page, "Can't abort feature matching because moma depends on it.").waitFor();
  await page.getByTestId('abort-moma').click();
  await notification(page, 'Do you realy want to cancel moma migration?').getByRole('button', { name: 'Clear matches' }).click();
  await page.getByTestId('auto-match-moma').and(page.locator(':enabled')).waitFor();
  await page.getByTestId('abort-feature').click();
  await notification(page, 'Do you realy want to cancel feature migration?').getByRole('button', { name: 'Clear matches' }).click();
  await page.getByTestId('auto-match-feature').and(page.locator(':enabled')).waitFor();
  assert.equal(await page.getByTestId('panel-caption-feature').innerText(), 'FEATURES');
  assert.deepEqual(page.problems, []);
}

describe('migration in either matching order', () => {
  test('features first: the destination then holds every listed source feature', async (t) => {
    await migrateInOrder(t, 'features-first', ['feature', 'theme', 'colormap', 'moma']);
  });

  test('Moma first: the features are matched too, and the destination holds every listed source feature', async (t) => {
    await migrateInOrder(t, 'moma-first', ['moma', 'theme', 'colormap']);
  });
});
