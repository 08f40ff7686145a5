// The demo that `scripts/run.sh` starts (tools/test-server/seeds/demo-*.json),
// tried as a new user would: choose both servers, auto-match, resolve the
// conflicts, run the plan. The first migration must show something of every
// kind: classes and features to add, entries that differ, conflicts, and
// entries left out, each left-out one with its reason in the program's log.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite } from './harness.mjs';
import { chooseServers, demoServersAndProgram, eventually } from './pages.mjs';


const suite = browserSuite('demo');

function statuses(page) {
  return page.evaluate(() => {
    const out = {};
    for (const e of document.querySelectorAll('[data-testid^="status-"]')) out[e.dataset.testid.slice(7)] = e.dataset.status;
    return out;
  });
}

async function abortFeatureMatching(page) {
  await page.getByTestId('abort-feature').click();
  await page.locator('.Toastify__toast', { hasText: 'Do you realy want to cancel feature migration?' }).getByRole('button', { name: 'Clear matches' }).click();
}

describe('the demo servers', () => {
  test('a first migration adds classes and plans features, shows differences and conflicts, and logs what it leaves out', async (t) => {
    // The program is silent unless LOGGING asks; the test reads its warnings.
    const { dst, program, page } = await demoServersAndProgram(t, suite, { scope: 'first-migration', env: { LOGGING: 'warn' } });
    await chooseServers(page);
    assert.equal(await page.getByTestId('source-incomplete').count(), 0, 'no list of the demo fails');
    // What the listings leave out is named on the page, with the reason.
    for (const [id, text] of [
      ['left-out-theme-destination-Velocity', 'Velocity: a continuous scale without intervals'],
      ['left-out-filters-source-North area', 'North area: it has neither an attribute filter nor a feature-class filter'],
    ]) {
      assert.equal((await page.getByTestId(id).innerText()).trim(), text, id);
    }

    for (const kind of ['feature', 'theme', 'colormap']) await page.getByTestId(`auto-match-${kind}`).click();
    for (const toggle of await page.locator('[data-testid^="toggle-feature-source-"]').all()) await toggle.click();
    const want = {
      // classes: paired and equal, paired and different (the source has an
      // attribute more), and one only the source has
      'feature-geo.Faults->geo.Faults': 'None',
      'feature-geo.Horizons->geo.Horizons': 'Source',
      'feature-geo.Reservoirs->': 'Add',
      // features: equal, conflicting values, only on the source, different
      'feature-1000->1005': 'None',
      'feature-1001->1006': 'Conflict',
      'feature-1002->': 'Add',
      'feature-2000->2005': 'Source',
      'feature-2001->': 'Add',
      'feature-6000->': 'Add',
      'theme-72->72': 'Conflict',
      'theme-73->': 'Add',
      'colormap-62->62': 'Conflict',
      'colormap-63->': 'Add',
    };
    let got;
    const matched = await eventually(async () => {
      got = await statuses(page);
      return Object.entries(want).every(([id, s]) => got[id] === s);
    });
    assert.ok(matched, `statuses: want ${JSON.stringify(want)}, have ${JSON.stringify(got)}`);
    assert.deepEqual(Object.keys(got).filter((id) => id.includes('Wells')), [], 'Wells never reaches the page');

    // The conflicts are listed and block the plan until they are decided.
    const summary = await page.getByTestId('conflict-summary').innerText();
    for (const name of ['Fault B', 'Gamma', 'Porosity']) assert.match(summary, new RegExp(name));
    for (let i = 0; i < 10 && (await page.locator('[data-status="Conflict"][data-testid^="status-"]').count()) > 0; i++) {
      await page.locator('[data-status="Conflict"][data-testid^="status-"]').first().click();
      await page.getByTestId('compare-content').dispatchEvent('click');
    }
    await page.getByTestId('prepare-migration').click();
    await page.locator('[data-testid="operation-queue"][data-plan-status="Prepared"]').waitFor();
    const plan = await page.getByTestId('plan-summary').innerText();
    for (const line of [/Will add 2 featureClasses\./, /Will add 6 features/, /Will overwrite 1 featureClass/, /Will overwrite 2 features/]) {
      assert.match(plan, line);
    }
    await page.getByTestId('queue-start').click();
    await page.getByTestId('queue-okay').waitFor({ timeout: 120000 });
    const completed = await page.getByTestId('results-completed').innerText();
    assert.match(completed, /Added the Fea\w*Class "geo\.Reservoirs"/);
    assert.match(completed, /Added the Fea\w*Class "geo\.Grids"/);
    assert.match(completed, /Added the Feature "Reservoir grid"/);
    assert.match(completed, /Edited the Fea\w*Class "geo\.Horizons"/);
    const classes = (await dst.control('dump')).featureClasses.map((c) => c.name).sort();
    assert.ok(classes.includes('Reservoirs'), `destination classes: ${classes}`);

    // ... and in the log.
    const log = program.proc.output.stderr;
    for (const line of [
      /Feature class Wells \(30\) left out of the feature tree: value of attribute drilled of feature 3000 \(Well 1\) is a colour or a time/,
      /Colour scale left out of the listing id=74 label=Velocity reason=/,
      /Query filter 83 \(North area\) left out of the list: /,
    ]) {
      assert.match(log, line);
    }
    assert.deepEqual(page.problems, []);
  });

  test('the demo query filters are read by the page; one that selects nothing says so', async (t) => {
    const { page } = await demoServersAndProgram(t, suite, { scope: 'filters' });
    await chooseServers(page);
    // "Shallow faults": the faults whose throw is above 2, matched as they
    // are. The filter is fetched and applied after the click: the class's
    // row is waited for before it is opened.
    await page.getByTestId('query-filter-button').click();
    await page.getByTestId('query-filter-option-81').click();
    const faults = 'feature-geo.Faults->geo.Faults';
    assert.ok(await eventually(async () => (await statuses(page))[faults] === 'None'), 'the faults class is matched');
    await page.getByTestId(`toggle-${faults.replace('feature-', 'feature-source-')}`).click();
    const want = { 'feature-1000->1005': 'None', 'feature-1001->1006': 'Conflict', 'feature-1002->': 'Add' };
    let got;
    const matched = await eventually(async () => {
      got = await statuses(page);
      return Object.entries(want).every(([id, s]) => got[id] === s);
    });
    assert.ok(matched, `statuses: want ${JSON.stringify(want)}, have ${JSON.stringify(got)}`);
    assert.equal(got['feature-geo.Horizons->'], 'None', 'the horizons are not selected');
    assert.equal(got['feature-2001->'], undefined, 'the horizons stay closed');

    await abortFeatureMatching(page);

    // "Deep wells": the demo's boreholes have no features, so the filter
    // selects nothing, and the page says so.
    await page.getByTestId('query-filter-button').and(page.locator(':enabled')).waitFor();
    await page.getByTestId('query-filter-button').click();
    await page.getByTestId('query-filter-option-82').click();
    await page.locator('.Toastify__toast', { hasText: `The query filter "Deep wells" selects nothing of the source's classes and features.` }).waitFor();
    assert.deepEqual(page.problems, []);
  });

  test('a query filter the page cannot read says so, and selects nothing', async (t) => {
    const { page, src } = await demoServersAndProgram(t, suite, { scope: 'unreadable-filter' });
    // "Old faults" beside the demo's own filters: an expression, not the page's JSON rules.
    await src.control('seed', { queryFilters: [{ id: 84, name: 'Old faults', owner_id: 1, attribute_filter: 'throw > 2' }] });
    await chooseServers(page);
    await page.getByTestId('query-filter-button').click();
    await page.getByTestId('query-filter-option-84').click();
    await page
      .locator('.Toastify__toast', { hasText: 'The query filter "Old faults" cannot be read by this page (its attribute filter is not JSON): it selects nothing.' })
      .waitFor();
    assert.equal(await page.locator('[data-testid^="status-feature-"]:not([data-status="None"])').count(), 0, 'nothing is selected');
    assert.deepEqual(page.problems, []);
  });

  test('a custom match with nothing chosen yet says so', async (t) => {
    const { page } = await demoServersAndProgram(t, suite, { scope: 'custom' });
    await chooseServers(page);
    await page.getByTestId('custom-match-feature').click();
    const text =
      'Nothing to migrate yet: nothing is chosen in the custom match. Click an entry and choose "Add" in its details, or "Abort" and "Auto match".';
    assert.equal(await page.getByTestId('nothing-to-migrate').innerText(), text);
    assert.equal(await page.getByTestId('queue-nothing').innerText(), text);
    assert.deepEqual(page.problems, []);
  });
});
