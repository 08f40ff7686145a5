// Each matched entry stands on one line of its panel: the source row, its
// status and its destination row at the same height, whatever the panel
// shows above its trees (the demo source has a class the page leaves out,
// named above the FEATURES panel's trees). Tried after an auto match of
// every panel and in a custom match of the features, with every class open.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { browserSuite, repoRoot } from './harness.mjs';
import { autoMatch, chooseServers, twoServersAndProgram } from './pages.mjs';

const DEMO = (side) => path.join(repoRoot, 'tools/test-server/seeds', `demo-${side}.json`);
const suite = browserSuite('alignment');

/** For each status button of a panel: the vertical middles of it and its two rows. */
function rowMiddles(page, kind) {
  return page.evaluate((kind) => {
    const middle = (el) => {
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return r.height === 0 ? null : Math.round((r.top + r.bottom) / 2);
    };
    const byTestId = new Map([...document.querySelectorAll(`[data-testid^="row-${kind}-"]`)].map((e) => [e.dataset.testid, e]));
    const out = [];
    for (const status of document.querySelectorAll(`[data-testid^="status-${kind}-"]`)) {
      const id = status.dataset.testid.slice(`status-${kind}-`.length);
      const row = (side) => byTestId.get(`row-${kind}-${side}-${id}`);
      out.push({ id, status: middle(status), source: middle(row('source')), destination: middle(row('destination')) });
    }
    return out;
  }, kind);
}

async function assertAligned(page, kinds) {
  for (const kind of kinds) {
    const rows = await rowMiddles(page, kind);
    assert.ok(rows.length >= 2, `the ${kind} panel shows its matched rows (${rows.length})`);
    for (const r of rows) {
      assert.ok(r.source !== null && r.destination !== null, `${kind} ${r.id} has both rows`);
      assert.ok(Math.abs(r.source - r.status) <= 1, `${kind} ${r.id}: source row at ${r.source}, its status at ${r.status}`);
      assert.ok(Math.abs(r.destination - r.status) <= 1, `${kind} ${r.id}: destination row at ${r.destination}, its status at ${r.status}`);
    }
  }
}

async function openAllClasses(page) {
  for (const toggle of await page.locator('[data-testid^="toggle-feature-source-"]').all()) await toggle.click();
}

describe('rows beside their counterparts', () => {
  test('after an auto match of every panel, with a left-out class named above the trees', async (t) => {
    const { page } = await twoServersAndProgram(t, suite, {
      scope: 'auto',
      source: DEMO('source'),
      destination: DEMO('destination'),
      labels: ['demo source', 'demo destination'],
    });
    await chooseServers(page);
    await page.getByTestId('left-out-source-geo.Wells').waitFor();
    await autoMatch(page, ['feature', 'theme', 'colormap', 'moma']);
    await openAllClasses(page);
    await assertAligned(page, ['feature', 'theme', 'colormap', 'moma']);
    // Deciding a conflict by its status changes that entry and no other.
    const fault = page.getByTestId('status-feature-1001->1006');
    const others = await page.locator('[data-testid^="status-feature-"]').evaluateAll((els) =>
      els.filter((e) => e.dataset.testid !== 'status-feature-1001->1006').map((e) => [e.dataset.testid, e.dataset.status]),
    );
    await page.getByTestId('row-feature-source-1001->1006').click();
    assert.equal(await fault.getAttribute('data-status'), 'Conflict');
    await fault.click();
    assert.equal(await fault.getAttribute('data-status'), 'Source');
    for (const [id, status] of others) assert.equal(await page.getByTestId(id).getAttribute('data-status'), status, id);
    assert.deepEqual(page.problems, []);
  });

  test('in a custom match of the features', async (t) => {
    const { page } = await twoServersAndProgram(t, suite, {
      scope: 'custom',
      source: DEMO('source'),
      destination: DEMO('destination'),
      labels: ['demo source', 'demo destination'],
    });
    await chooseServers(page);
    await page.getByTestId('custom-match-feature').click();
    await assertAligned(page, ['feature']);
    await openAllClasses(page);
    await assertAligned(page, ['feature']);
    assert.deepEqual(page.problems, []);
  });
});
