// The compare page of the real program in chromium against two test storage
// servers seeded "source" and "destination": loading both sides, matching,
// resolving a conflict, and a migration whose outcome is read back from the
// destination server itself (its dump and journal) and through a reload.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, startTestServer } from './harness.mjs';
import { chooseServers, closeNotifications, eventually, loaded, notification, twoServersAndProgram } from './pages.mjs';

const suite = browserSuite('compare');

const BOX = { o: { x: 0, y: 0, z: 0 }, u: { x: 1, y: 0, z: 0 }, v: { x: 0, y: 1, z: 0 }, w: { x: 0, y: 0, z: 1 } };

/**
 * Added to the source's demo content: a class of owner geo in an SRS the
 * destination lacks (EPSG:4326), with two features, and a Moma element
 * "Survey area" that places the first of them.
 */
const LAYERS = {
  featureClasses: [
    {
      id: 90,
      name: 'Layers',
      type: 'FeatureType_PointSet',
      ownerId: 1,
      srsId: 3,
      coordinatesystem: 1,
      feature_attribute_descriptions: [{ id: 901, name: 'depth', type: 'AttributeDataTypeProto_Double', ordering: 1 }],
      features: [1, 2].map((i) => ({
        id: 9000 + i,
        name: `Layer ${i}`,
        box: BOX,
        attributes: { depth: { float_value: 10 * i } },
        parts: [{ geometry: `multipoint z ((${i} 0 0))` }],
      })),
    },
  ],
  momaElements: [{ id: 5101, body: { label: 'Survey area', owner_id: 1 } }],
  // Two saved selections of that class: by name, and its features with depth >= 15.
  queryFilters: [
    { id: 85, name: 'Layers by name', owner_id: 1, fc_filter: JSON.stringify(layersClassFilter()) },
    {
      id: 86,
      name: 'Deep layers',
      owner_id: 1,
      fc_filter: JSON.stringify(layersClassFilter()),
      attribute_filter: JSON.stringify([{ attribute: 'depth', type: 'RuleFloat', operator: '>=', value: 15 }]),
    },
  ],
  momaLinks: [
    { id: 6101, ref_id: 5101, target_type: 'TargetType_Element', parent_id: 0, owner_id: 1, sibling_rank: 3 },
    { id: 6102, ref_id: 9001, target_type: 'TargetType_Feature', parent_id: 6101, owner_id: 1, sibling_rank: 1 },
  ],
};

function layersClassFilter() {
  const on = (value) => [{ isEnabled: true, value }];
  return { name: 'lay*', owner: on('geo'), geometryType: on('Pointset'), zAxisDomain: on('Height'), tag: on('Default') };
}

/** Discrete colour maps only the source has, to fill the pool of a stage. */
function extraColormaps(n) {
  return {
    colormaps: Array.from({ length: n }, (_, i) => ({
      colormap: {
        id: 700 + i,
        name: `Extra ${String(i).padStart(2, '0')}`,
        nodata_color: { r: 1, g: 1, b: 1 },
        regex: '',
        web_access_level: 'WebAccessLevelProto_Private',
        map_type: 1,
        updated_at: { seconds: '1700000000' },
      },
      quanta: [{ id: 7000 + i, label: 'only', value: 'only', color: { r: 0.1, g: 0.2, b: 0.3 }, ordering: '1' }],
    })),
  };
}

/**
 * Two demo servers (the source with `sourceSeed` merged in), the program on
 * a settings file that names both, and its compare page with both chosen.
 */
async function comparison(t, { sourceSeed, choose = true } = {}) {
  const { src, dst, page, program } = await twoServersAndProgram(t, suite, { scope: 'comparison', source: 'source', destination: 'destination' });
  if (sourceSeed) await src.control('seed', sourceSeed);
  if (choose) await chooseServers(page);
  return { src, dst, page, program };
}


/** Entry id to status, from the status column of one panel. */
function statuses(page, kind) {
  return page.evaluate((k) => {
    const out = {};
    for (const e of document.querySelectorAll(`[data-testid^="status-${k}-"]`)) {
      out[e.dataset.testid.slice(`status-${k}-`.length)] = e.dataset.status;
    }
    return out;
  }, kind);
}

const byTestId = (page, id) => page.locator(`[data-testid="${id}"]`);

/** Waits until the panel's status column shows `expected` for each named entry. */
async function expectStatuses(page, kind, expected) {
  let got;
  const ok = await eventually(async () => {
    got = await statuses(page, kind);
    return Object.entries(expected).every(([id, s]) => got[id] === s);
  });
  assert.ok(ok, `statuses of ${kind}: want ${JSON.stringify(expected)}, have ${JSON.stringify(got)}`);
  return got;
}

async function unhighlight(page) {
  await page.getByTestId('compare-content').dispatchEvent('click');
}

/** Auto match of every panel, Moma first (it pulls in the features it places). */
async function autoMatchAll(page) {
  await page.getByTestId('auto-match-moma').click();
  await expectStatuses(page, 'moma', { '6101->': 'Add' });
  await expectStatuses(page, 'feature', { 'geo.Layers->': 'Add' });
  await page.getByTestId('auto-match-theme').click();
  await page.getByTestId('auto-match-colormap').click();
  await expectStatuses(page, 'theme', { '72->72': 'Conflict' });
  await expectStatuses(page, 'colormap', { '62->62': 'Conflict' });
}

/** Flips the two demo conflicts (Gamma, Porosity) to "copy from the source". */
async function resolveConflicts(page) {
  await byTestId(page, 'status-theme-72->72').click();
  await byTestId(page, 'status-colormap-62->62').click();
  await expectStatuses(page, 'theme', { '72->72': 'Source' });
  await expectStatuses(page, 'colormap', { '62->62': 'Source' });
  await unhighlight(page);
}

/** Prepares and starts the plan; answers the transaction lines by status once it has finished. */
async function runMigration(page) {
  await page.getByTestId('prepare-migration').click();
  await page.locator('[data-testid="operation-queue"][data-plan-status="Prepared"]').waitFor();
  const plan = await page.getByTestId('plan-summary').innerText();
  await page.getByTestId('queue-start').click();
  await page.getByTestId('queue-okay').waitFor({ timeout: 120000 });
  const results = await page.evaluate(() =>
    [...document.querySelectorAll('[data-testid^="transaction-"][data-status]')].map((e) => ({
      status: e.dataset.status,
      text: e.textContent.trim(),
    })),
  );
  return { plan, results };
}

const labelled = (list, label) => list.find((x) => (x.colormap?.name ?? x.dynamic_colorscale?.label ?? x.body?.label ?? x.name) === label);

/** A record without its server-made parts (ids, times), for comparing content across servers. */
function content(value) {
  if (Array.isArray(value)) return value.map(content);
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      if (k === 'id' || k === 'updated_at' || k === 'created_at') continue;
      out[k] = content(v);
    }
    return out;
  }
  return value;
}

describe('loading both sides', () => {
  test('choosing the servers loads both catalogues, owners first; each list leaves out the other side', async (t) => {
    const { src, dst, page } = await comparison(t, { choose: false });
    await src.control('clear_journal');
    await dst.control('clear_journal');
    // With nothing chosen the panels show only their captions and nothing is asked.
    assert.equal(await page.getByTestId('panel-caption-feature').innerText(), 'FEATURES');
    assert.equal(await page.getByTestId('toolbar-feature').count(), 0);
    await chooseServers(page);

    const sourceOptions = await page.getByTestId('source-select').locator('option').allInnerTexts();
    const destinationOptions = await page.getByTestId('destination-select').locator('option').allInnerTexts();
    assert.deepEqual(sourceOptions, ['No source', '──────────', 'Source store']);
    assert.deepEqual(destinationOptions, ['No destination', '──────────', 'Destination store']);

    for (const server of [src, dst]) {
      const calls = (await server.control('journal')).filter((c) => !c.method.includes('Compression') && !c.method.includes('Version'));
      const owners = calls.find((c) => c.method === '/TevStableUserApi/ListOwners');
      assert.ok(owners, 'owners are listed');
      const firstOther = calls.find((c) => c.method !== '/TevStableUserApi/ListOwners' && c.method.includes('List'));
      assert.ok(firstOther && firstOther.seq > owners.seq, 'the other lists start after the owners have arrived');
    }
    // Raw trees: classes by front-end id with their feature counts, features on expanding.
    const faults = byTestId(page, 'raw-feature-source-geo.Faults');
    assert.match(await faults.innerText(), /geo\.Faults \(2\)/);
    await faults.locator('button.caret').click();
    await byTestId(page, 'raw-feature-source-feature-1000').waitFor();
    assert.equal((await byTestId(page, 'raw-feature-source-feature-1000').innerText()).trim(), 'Fault A');
    assert.match(await byTestId(page, 'raw-feature-destination-archive_pool.Aquifers').innerText(), /\(1\)/);
    assert.equal((await byTestId(page, 'raw-colormap-destination-64').innerText()).trim(), 'Temperature');
    assert.deepEqual(page.problems, []);
  });

  test('a list that fails marks its side incomplete until a reload succeeds', async (t) => {
    const { src, page } = await comparison(t, { choose: false });
    await src.control('add_fault', { method: '/TevStableColorMapApi/ListColormaps', code: 14, message: 'colour maps are down' });
    await chooseServers(page);
    const incomplete = page.getByTestId('source-incomplete');
    await incomplete.waitFor();
    assert.match(await incomplete.innerText(), /colour maps are down/);
    assert.equal(await byTestId(page, 'raw-colormap-source-61').count(), 0);
    assert.ok(await byTestId(page, 'raw-feature-source-geo.Faults').isVisible(), 'the other lists are there');
    await page.getByTestId('reload-source').click();
    await incomplete.waitFor({ state: 'detached' });
    await byTestId(page, 'raw-colormap-source-61').waitFor();
  });
});

describe('a chosen server that cannot be reached', () => {
  test('every panel says that it could not be loaded and offers a reload, which loads it once the server is back', async (t) => {
    const { dst, page } = await comparison(t, { choose: false });
    const port = dst.port;
    await dst.stop();
    await chooseServers(page);
    const named = `The destination server "Destination store" (127.0.0.1:${port}) could not be loaded: `;
    await notification(page, named).waitFor();
    assert.match(await notification(page, named).innerText(), /Connection refused/);
    // Once the notification is closed the page still says it: the side does
    // not look merely empty.
    await closeNotifications(page);
    for (const kind of ['moma', 'feature', 'theme', 'colormap']) {
      const text = await page.getByTestId(`unavailable-${kind}-destination`).innerText();
      assert.ok(text.includes(named.trim()) && /Connection refused/.test(text), `${kind}: ${text}`);
      assert.ok(await page.getByTestId(`reload-${kind}-destination`).isVisible(), `${kind} offers a reload`);
      assert.equal(await page.getByTestId(`toolbar-${kind}`).count(), 0, `${kind} offers no matching`);
    }
    assert.match(await page.getByTestId('destination-incomplete').innerText(), /owners \(.*Connection refused/);
    assert.equal(await page.getByTestId('nothing-to-migrate').innerText(), 'Nothing to migrate: choose a destination server that can be loaded.');
    assert.ok(await byTestId(page, 'raw-colormap-source-61').isVisible(), 'the source side is loaded');

    // The server back on its port: a panel's reload loads the side.
    const back = await startTestServer({ certs: suite.certs, seed: 'destination', args: ['--port', String(port)] });
    t.after(() => back.stop());
    await page.getByTestId('reload-colormap-destination').click();
    await byTestId(page, 'raw-colormap-destination-61').waitFor();
    for (const kind of ['moma', 'feature', 'theme', 'colormap']) {
      assert.equal(await page.getByTestId(`unavailable-${kind}-destination`).count(), 0, kind);
    }
    assert.equal(await page.getByTestId('destination-incomplete').count(), 0);
    await page.getByTestId('toolbar-feature').waitFor();
  });
});

describe('server entries in use', () => {
  test('removing the entry chosen as destination asks first, then clears its data and all matches', async (t) => {
    const { page } = await comparison(t);
    await page.getByTestId('auto-match-colormap').click();
    await expectStatuses(page, 'colormap', { '61->61': 'None' });
    await page.locator('a[title="Preferences"]').click();
    const row = page.locator('.server-row', { hasText: 'Destination store' });
    await row.getByRole('button', { name: 'Edit' }).click();
    await page.locator('.server-row.open').getByRole('button', { name: 'Remove' }).click();
    const ask = notification(
      page,
      'Destination store is selected as destination in the migration view. This will clear fetched data and all migration done so far!',
    );
    await ask.waitFor();
    assert.equal(await page.locator('.server-row').count(), 2, 'nothing is removed before the answer');
    await ask.getByRole('button', { name: 'Delete Destination store anyway' }).click();
    await eventually(async () => (await page.locator('.server-row').count()) === 1);
    assert.deepEqual(await page.locator('.server-row').allInnerTexts().then((l) => l.map((x) => x.replace('Edit', '').trim())), ['Source store']);

    await page.locator('a[title="Customized migration"]').click();
    await page.getByTestId('compare-page').waitFor();
    assert.deepEqual(await statuses(page, 'colormap'), {}, 'the matching is cleared');
    assert.equal(await byTestId(page, 'raw-colormap-destination-61').count(), 0, 'the destination data are gone');
    await byTestId(page, 'raw-colormap-source-61').waitFor();
    assert.deepEqual(
      await page.getByTestId('destination-select').locator('option').allInnerTexts(),
      ['No destination', '──────────'],
    );
  });
});

describe('matching', () => {
  test('custom match lists both sides apart; status clicks pair or add; abort asks first; auto match pairs by label', async (t) => {
    const { page } = await comparison(t);
    await page.getByTestId('custom-match-colormap').click();
    const custom = await expectStatuses(page, 'colormap', { '61->': 'None', '->61': 'None' });
    // Source-only rows first, then destination-only ones, each by label
    // (Depth, Lithology, Porosity; Depth, Porosity, Temperature).
    assert.deepEqual(Object.keys(custom), ['61->', '63->', '62->', '->61', '->62', '->64']);
    assert.deepEqual(Object.values(custom), Array(6).fill('None'));

    // A source-only entry: its status click matches it alone, pairing or adding.
    await byTestId(page, 'status-colormap-61->').click();
    await expectStatuses(page, 'colormap', { '61->61': 'None' });
    await byTestId(page, 'status-colormap-63->').click();
    const manual = await expectStatuses(page, 'colormap', { '63->': 'Add' });
    assert.equal(manual['->61'], undefined, 'the pair replaced both one-sided entries');
    // The details pane of the highlighted entry offers "Unmatch", which undoes the add.
    assert.equal(await page.getByTestId('details-title').innerText(), 'Lithology');
    await page.getByTestId('details-unmatch').click();
    await expectStatuses(page, 'colormap', { '63->': 'None' });
    await page.getByTestId('details-add').click();
    await expectStatuses(page, 'colormap', { '63->': 'Add' });

    // Abort asks, and only "Clear matches" clears.
    await page.getByTestId('abort-colormap').click();
    const ask = notification(page, 'Do you realy want to cancel color map migration? This will clear all matches.');
    await ask.waitFor();
    await ask.getByRole('button', { name: 'Clear matches' }).click();
    await byTestId(page, 'raw-colormap-source-61').waitFor();
    assert.deepEqual(await statuses(page, 'colormap'), {});
    await closeNotifications(page);

    await page.getByTestId('auto-match-colormap').click();
    const auto = await expectStatuses(page, 'colormap', { '61->61': 'None', '62->62': 'Conflict', '63->': 'Add', '->64': 'None' });
    assert.equal(Object.keys(auto).length, 4);
    // The panel caption now names the matched trees.
    assert.equal(await page.getByTestId('panel-caption-colormap').innerText(), 'MATCHED COLOR MAPS');
    // Row n of the source tree, the status column and the destination tree
    // stand side by side, and the toolbar's buttons fit above them.
    const layout = await page.evaluate((ids) => {
      const top = (id) => document.querySelector(`[data-testid="${id}"]`)?.getBoundingClientRect().top ?? null;
      const rows = ids.map((id) => [top(`row-colormap-source-${id}`), top(`status-colormap-${id}`), top(`row-colormap-destination-${id}`)]);
      const bar = document.querySelector('[data-testid="toolbar-colormap"]').getBoundingClientRect();
      const buttons = [...document.querySelectorAll('[data-testid="toolbar-colormap"] button')].map((b) => b.getBoundingClientRect());
      const fits = buttons.every((b) => b.top >= bar.top - 0.5 && b.bottom <= bar.bottom + 0.5);
      const content = [...document.querySelectorAll('[data-testid="toolbar-colormap"] button')].every((b) => b.scrollHeight <= b.clientHeight + 1);
      return { rows, fits, content };
    }, Object.keys(auto));
    for (const [i, [left, middle, right]] of layout.rows.entries()) {
      assert.ok(left !== null && right !== null && middle !== null, `row ${i} has all three cells`);
      assert.ok(Math.abs(left - right) < 1 && Math.abs(left - middle) < 4, `row ${i} is aligned: ${left} ${middle} ${right}`);
    }
    assert.ok(layout.fits && layout.content, 'the toolbar buttons fit in the toolbar');
  });

  test('a conflict blocks the plan until it is flipped to "copy from the source"; flipping again restores it', async (t) => {
    const { page } = await comparison(t);
    await page.getByTestId('auto-match-theme').click();
    await expectStatuses(page, 'theme', { '72->72': 'Conflict', '73->': 'Add' });
    await unhighlight(page);
    const summary = page.getByTestId('conflict-summary');
    await summary.waitFor();
    assert.match(await summary.innerText(), /1 colorScale conflict\s+Gamma -> Gamma/);
    assert.equal(await page.getByTestId('prepare-migration').count(), 0, 'no plan while a conflict is open');
    assert.equal(await page.getByTestId('queue-prepare').count(), 0);

    // The details of the conflicting pair show which fields differ.
    await byTestId(page, 'row-theme-source-72->72').click();
    assert.equal(await page.getByTestId('details-title').innerText(), 'Gamma');
    const rowStatus = (key) => page.locator(`[data-testid="detail-row-${key}"]`).getAttribute('data-status');
    // The no-data label and the last interval (to 150 here, to 200 there) differ.
    assert.ok(await eventually(async () => (await rowStatus('Theme properties-nodataLabel')) === 'Conflict'));
    assert.equal(await rowStatus('Theme properties-label'), 'None');
    assert.equal(await rowStatus('Intervals-#150'), 'Conflict');
    assert.equal(await rowStatus('Intervals-#50'), 'None');

    await byTestId(page, 'status-theme-72->72').click();
    await expectStatuses(page, 'theme', { '72->72': 'Source' });
    assert.ok(await eventually(async () => (await rowStatus('Theme properties-nodataLabel')) === 'Source'));
    assert.equal(await page.locator('[data-testid^="detail-row-"][data-status="Conflict"]').count(), 0);
    await unhighlight(page);
    await page.getByTestId('queue-prepare').waitFor();
    assert.equal(await page.getByTestId('conflict-summary').count(), 0);
    await page.getByTestId('prepare-migration').waitFor();

    await byTestId(page, 'status-theme-72->72').click();
    await expectStatuses(page, 'theme', { '72->72': 'Conflict' });
    await unhighlight(page);
    await page.getByTestId('conflict-summary').waitFor();
    assert.equal(await page.getByTestId('prepare-migration').count(), 0);
  });
});

describe('query filters', () => {
  test('a saved filter of the source matches exactly the classes or features it selects', async (t) => {
    const { src, page } = await comparison(t, { sourceSeed: LAYERS });
    await src.control('clear_journal');
    await page.getByTestId('query-filter-button').click();
    const names = await page.getByTestId('query-filter-list').locator('li, [role="option"]').allInnerTexts();
    // By name; "North area" (a spatial filter only) has nothing the page can apply.
    assert.deepEqual(names.map((n) => n.trim()), ['Deep layers', 'Deep wells', 'Layers by name', 'Shallow faults']);

    // Features with depth >= 15: only Layer 2, inside its class, which is added for it.
    await page.getByTestId('query-filter-option-86').click();
    await expectStatuses(page, 'feature', { 'geo.Layers->': 'Add' });
    await byTestId(page, 'toggle-feature-source-geo.Layers->').click();
    await expectStatuses(page, 'feature', { '9002->': 'Add', '9001->': 'None' });
    assert.equal((await statuses(page, 'feature'))['geo.Faults->'], 'None', 'other classes only get the fresh custom match');
    assert.ok(await page.getByTestId('query-filter-button').isDisabled(), 'no filter while a matching is active');
    const calls = await src.control('journal', { method: '/TevStableQueryFilterApi/LoadQueryFilter' });
    assert.equal(calls.length, 1);

    await page.getByTestId('abort-feature').click();
    await notification(page, 'Do you realy want to cancel feature migration?').getByRole('button', { name: 'Clear matches' }).click();
    await byTestId(page, 'raw-feature-source-geo.Layers').waitFor();
    await closeNotifications(page);

    // The class filter alone: the class with all its features.
    await page.getByTestId('query-filter-button').click();
    await page.getByTestId('query-filter-option-85').click();
    await expectStatuses(page, 'feature', { 'geo.Layers->': 'Add' });
    await byTestId(page, 'toggle-feature-source-geo.Layers->').click();
    await expectStatuses(page, 'feature', { '9002->': 'Add', '9001->': 'Add' });
  });
});

describe('migration', () => {
  test('the destination holds what the plan said, read from its own content and after the reload', async (t) => {
    const { src, dst, page } = await comparison(t, { sourceSeed: LAYERS });
    await autoMatchAll(page);
    await resolveConflicts(page);
    await dst.control('clear_journal');
    const { plan, results } = await runMigration(page);
    assert.deepEqual(plan.split('\n').map((l) => l.trim()).filter(Boolean), [
      'Will add 1 featureClass.',
      'Will add 2 features.',
      'Will add 2 ElementNodes.',
      'Will add 1 FeatureNode.',
      'Will add 1 colorMap.',
      'Will add 1 colorScale.',
      'Will overwrite 1 colorMap.',
      'Will overwrite 1 colorScale.',
    ]);
    const done = results.filter((r) => r.status === 'Success').map((r) => r.text);
    for (const line of [
      'Added the Srs "EPSG:4326"',
      'Added the FeaureClass "geo.Layers"',
      'Added the Element "Survey area"',
      'Added the Element "Block 7"',
      'Added the Moma Link "Survey area"',
      'Added the Moma Link "Block 7"',
      'Added the ColorMap "Lithology"',
      'Edited the ColorMap "Porosity"',
      'Added the ColorScale "Facies"',
      'Edited the ColorScale "Gamma"',
    ]) {
      assert.ok(done.includes(line), `${line} in ${JSON.stringify(results, null, 1)}`);
    }
    // The Moma match auto-matched the features: both of the new class go.
    assert.ok(done.includes('Added the Feature "Layer 1"'), JSON.stringify(results, null, 1));
    assert.ok(done.includes('Added the Feature "Layer 2"'), JSON.stringify(results, null, 1));
    assert.ok(done.includes('Added the Moma Link "Layer 1"'));
    assert.deepEqual(results.filter((r) => r.status !== 'Success'), []);

    // What the destination server now holds.
    const [before, after] = [await src.control('dump'), await dst.control('dump')];
    // (The dump is protobuf's JSON form: 64-bit ids are texts, zeros left out.)
    const srs = after.srs.find((s) => s.code_type === 'EPSG' && s.code_name === '4326');
    assert.ok(srs, 'the SRS was added');
    const layers = after.featureClasses.find((c) => c.name === 'Layers');
    assert.ok(layers, 'the class was added');
    assert.equal(layers.owner.name, 'geo');
    assert.equal(Number(layers.srs.id), Number(srs.id), 'the class uses the id the SRS add answered');
    const depth = layers.feature_attribute_descriptions.find((a) => a.name === 'depth');
    assert.equal(depth?.type, 'AttributeDataTypeProto_Double');
    assert.deepEqual((layers.features ?? []).map((f) => f.name).sort(), ['Layer 1', 'Layer 2']);
    assert.deepEqual(content(labelled(after.colormaps, 'Lithology').quanta), content(labelled(before.colormaps, 'Lithology').quanta));
    const porosity = [labelled(before.colormaps, 'Porosity'), labelled(after.colormaps, 'Porosity')];
    assert.equal(Number(porosity[1].colormap.id), 62, 'the edit kept the destination record');
    // The colour-map record carries no labels for continuous values, so only
    // limits and colours travel.
    const limits = (m) => m.segments.map((x) => [x.to_value, x.to_color]);
    assert.deepEqual(limits(porosity[1]), limits(porosity[0]));
    assert.equal(porosity[1].colormap.regex ?? '', porosity[0].colormap.regex ?? '');
    assert.ok(labelled(after.colorscales, 'Facies'), 'the colour scale was added');
    const gamma = [labelled(before.colorscales, 'Gamma'), labelled(after.colorscales, 'Gamma')];
    assert.deepEqual(
      content(gamma[1].interval_dcv ?? gamma[1].quantum_dcv ?? null),
      content(gamma[0].interval_dcv ?? gamma[0].quantum_dcv ?? null),
    );
    const survey = labelled(after.momaElements, 'Survey area');
    const block = after.momaElements.filter((e) => e.body.label === 'Block 7');
    assert.ok(survey && block.length === 1, 'both elements were added');
    const linkTo = (id) => after.momaLinks.find((l) => Number(l.ref_id) === Number(id));
    const parentOf = (link) => Number(link.parent_id ?? 0);
    const surveyLink = linkTo(survey.id);
    assert.equal(parentOf(surveyLink), 0, 'a top-level link');
    assert.equal(parentOf(linkTo(block[0].id)), 6001, 'placed under the paired Region North link');
    const layerOne = layers.features.find((f) => f.name === 'Layer 1');
    assert.equal(parentOf(linkTo(layerOne.id)), Number(surveyLink.id));
    // The feature arrived whole, under the one commit made for it.
    const sourceLayer = before.featureClasses.find((c) => c.name === 'Layers').features.find((f) => f.name === 'Layer 1');
    assert.deepEqual(layerOne.parts.map((p) => [p.geometry, p.property]), sourceLayer.parts.map((p) => [p.geometry, p.property]));
    assert.deepEqual(after.commitChanges[String(layerOne.commitId)], [{ change: 'created', featureId: Number(layerOne.id) }]);
    assert.deepEqual(after.locks, []);
    // Each add went to the server once: nothing was sent twice.
    const journal = await dst.control('journal');
    const count = (m) => journal.filter((c) => c.method === m).length;
    assert.equal(count('/TevStableSrsApi/CreateSrs'), 1);
    assert.equal(count('/TevStableFeatureClassApi/CreateFeatureClass'), 1);
    assert.equal(count('/TevStableMomaApi/CreateElement'), 2);
    assert.equal(count('/TevStableColorMapApi/CreateColormap'), 1);

    // "Okay" clears the matching and loads the destination again: matched
    // anew, what was added is now equal on both sides.
    await page.getByTestId('queue-okay').click();
    await page.getByTestId('prepare-migration').waitFor({ state: 'detached' });
    await loaded(page);
    const lithologyId = Number(labelled(after.colormaps, 'Lithology').colormap.id);
    await byTestId(page, `raw-colormap-destination-${lithologyId}`).waitFor();
    await page.getByTestId('auto-match-colormap').click();
    await expectStatuses(page, 'colormap', { [`63->${lithologyId}`]: 'None', '62->62': 'None', '61->61': 'None' });
    await page.getByTestId('auto-match-theme').click();
    await expectStatuses(page, 'theme', { '72->72': 'None' });
    assert.deepEqual(page.problems, []);
  });

  test('a failed SRS add marks what waits for it; none of that reaches the destination, the other stages go on', async (t) => {
    const { dst, page } = await comparison(t, { sourceSeed: LAYERS });
    await dst.control('add_fault', { method: '/TevStableSrsApi/CreateSrs', code: 13, message: 'srs table is locked' });
    await autoMatchAll(page);
    await resolveConflicts(page);
    const { results } = await runMigration(page);
    const line = (status, start) => results.filter((r) => r.status === status && r.text.startsWith(start)).map((r) => r.text);
    const failed = line('Failure', 'Could not add the Srs EPSG:4326: ');
    assert.equal(failed.length, 1, JSON.stringify(results, null, 1));
    assert.match(failed[0], /srs table is locked/);
    // Everything that waits for the SRS, directly or not, is marked and
    // never sent: the class, its features, and the link that places one.
    assert.deepEqual(results.filter((r) => r.status === 'DependencyFailure').map((r) => r.text), [
      'Could not add the FeaureClass geo.Layers: One of the dependencies could not be finished.',
      'Could not add the Feature Layer 1: One of the dependencies could not be finished.',
      'Could not add the Feature Layer 2: One of the dependencies could not be finished.',
      'Could not add the Moma Link Layer 1: One of the dependencies could not be finished.',
    ]);
    assert.equal(results.filter((r) => r.status === 'Failure').length, 1);
    // Independent stages went on.
    assert.ok(results.some((r) => r.status === 'Success' && r.text === 'Added the ColorMap "Lithology"'));
    assert.ok(results.some((r) => r.status === 'Success' && r.text === 'Added the Moma Link "Survey area"'));
    assert.match(await page.getByTestId('results-failed').innerText(), /Failed Transactions \(1\)/);
    assert.match(await page.getByTestId('results-subsequent').innerText(), /Subsequent errors \(4\)/);

    const after = await dst.control('dump');
    assert.equal(after.srs.some((s) => s.code_name === '4326'), false);
    assert.equal(after.featureClasses.some((c) => c.name === 'Layers'), false);
    const journal = await dst.control('journal');
    assert.equal(journal.filter((c) => c.method === '/TevStableFeatureClassApi/CreateFeatureClass').length, 0, 'no class add was sent');
    assert.equal(journal.filter((c) => c.method === '/TevStableSrsApi/CreateSrs').length, 1, 'the failed add was not retried');
  });

  test('no more than four commands are in flight at once', async (t) => {
    const { dst, page } = await comparison(t, { sourceSeed: extraColormaps(10) });
    // Every colour map add waits 1.5 s on the server, so the adds of the
    // stage overlap as far as the page lets them.
    await dst.control('add_fault', { method: '/TevStableColorMapApi/CreateColormap', delay_ms: 1500, times: -1 });
    await page.getByTestId('auto-match-colormap').click();
    await expectStatuses(page, 'colormap', { '700->': 'Add', '709->': 'Add', '62->62': 'Conflict' });
    await byTestId(page, 'status-colormap-62->62').click();
    await unhighlight(page);
    await page.getByTestId('prepare-migration').click();
    await page.getByTestId('queue-start').click();
    let most = 0;
    const progress = new Set();
    for (;;) {
      const journal = await dst.control('journal', { method: '/TevStableColorMapApi/CreateColormap' });
      most = Math.max(most, journal.filter((c) => !c.done).length);
      const line = await page.getByTestId('queue-progress').innerText({ timeout: 200 }).catch(() => null);
      if (line) progress.add(line.trim());
      if (await page.getByTestId('queue-okay').count()) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    const adds = await dst.control('journal', { method: '/TevStableColorMapApi/CreateColormap' });
    assert.equal(adds.length, 11);
    assert.equal(most, 4, 'the pool keeps four adds in flight, never more');
    assert.ok([...progress].some((l) => /^\d+ of 12 done\.$/.test(l)), `progress lines: ${[...progress]}`);
    assert.match(await page.getByTestId('results-completed').innerText(), /Completed Transactions \(12\)/);
  });
});
