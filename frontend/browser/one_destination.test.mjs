// Every source entry arrives once, however the runs against one destination
// are started. Entries of one name (six features "Twin" in one class, six
// Moma elements "Area" under one parent) each arrive, the links under their
// own element, and a new comparison pairs each with its own. Windows that
// share nothing but the program (two chromium processes, a private window)
// wait for each other in the program and say for what; the later runs add
// nothing twice and edit nothing the first made equal; one whose window is
// closed lets the next go. Two programs, which
// share nothing at all, leave no source entry out and fail nowhere for an
// entry the other made.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { browserSuite, launchBrowser, openPage, startFerrox } from './harness.mjs';
import {
  assertDestinationHoldsSource,
  autoMatch,
  chooseServers,
  decideConflicts,
  demoSeed,
  invoke,
  login,
  serverEntry,
  twoServersAndProgram,
  writeSettingsWithPasswords,
} from './pages.mjs';

const suite = browserSuite('one-destination');
const LABELS = ['demo source', 'demo destination'];

const box = { o: { x: 0, y: 0, z: 0 }, u: { x: 1, y: 0, z: 0 }, v: { x: 0, y: 1, z: 0 }, w: { x: 0, y: 0, z: 1 } };
const pointClass = (id, name, attributeId) => ({
  id,
  name,
  type: 'FeatureType_PointSet',
  ownerId: 1,
  srsId: 1,
  coordinatesystem: 1,
  feature_attribute_descriptions: [{ id: attributeId, name: 'throw', type: 'AttributeDataTypeProto_Double', ordering: 1 }],
});
const point = (id, name, value) => ({
  id,
  name,
  box,
  attributes: { throw: { float_value: value } },
  parts: [{ geometry: `multipoint z ((${value} ${id % 97} -100))` }],
});

/** A demo seed changed by `change`, written into `dir`. */
function demoWith(dir, side, change) {
  const seed = JSON.parse(readFileSync(demoSeed(side), 'utf8'));
  change(seed);
  const file = path.join(dir, `${side}-${Math.random().toString(36).slice(2)}.json`);
  writeFileSync(file, JSON.stringify(seed));
  return file;
}

/** The demo source with a class "Bulk" of `n` features of distinct names. */
const withBulk = (n) => (seed) =>
  seed.featureClasses.push({ ...pointClass(80, 'Bulk', 800), features: Array.from({ length: n }, (_, i) => point(80000 + i, `Bulk ${i}`, i)) });

async function prepare(page) {
  await chooseServers(page);
  await autoMatch(page, ['feature', 'theme', 'colormap', 'moma']);
  await decideConflicts(page);
  await page.getByTestId('prepare-migration').click();
  await page.locator('[data-testid="operation-queue"][data-plan-status="Prepared"]').waitFor();
}

const finished = (page) => page.getByTestId('queue-okay').waitFor({ timeout: 300000 });

/** The number in a results pane's heading ("Completed Transactions (12)"), 0 without the pane. */
async function paneCount(page, pane) {
  if ((await page.getByTestId(pane).count()) === 0) return 0;
  const m = /\((\d+)\)/.exec(await page.getByTestId(pane).locator('.collapsible-header').innerText());
  return m ? Number(m[1]) : NaN;
}

/** The lines of a results pane that its window shows (all of them for a short pane). */
const lines = async (page, pane) =>
  (await page.getByTestId(pane).count()) === 0 ? [] : (await page.getByTestId(pane).locator('[data-testid^="transaction-"]').allInnerTexts());

async function listing(page, command, server) {
  const r = await invoke(page, command, { login: login(server, suite.certs) });
  assert.ok(r.ok, r.error);
  return r.value;
}

/** Nothing on the destination is there twice: features by name within their class, Moma elements, links. */
async function assertNoRepeats(page, dst) {
  for (const cls of await listing(page, 'list_feature_tree', dst)) {
    if (cls.leftOut !== undefined) continue;
    const names = cls.features.map((f) => f.name);
    assert.deepEqual(names, [...new Set(names)], `the features of ${cls.owner}.${cls.name}`);
  }
  const moma = await listing(page, 'list_moma_tree', dst);
  const labels = moma.elements.map((e) => e.label);
  assert.deepEqual(labels, [...new Set(labels)], 'the Moma elements');
  const links = moma.linkAdjacencies.map((l) => `${l.parentId}/${l.targetType}/${l.targetId}`);
  assert.deepEqual(links, [...new Set(links)], 'the Moma links');
}

const throwOf = (f) => JSON.stringify(f.objectPropertyValues.find((v) => v.name === 'throw')?.value);

describe('entries of one name', () => {
  test('six features of one name and six Moma elements of one label each arrive once, each link under its own element', async (t) => {
    const { page, src, dst } = await twoServersAndProgram(t, suite, {
      scope: 'twins',
      labels: LABELS,
      source: (dir) =>
        demoWith(dir, 'source', (s) => {
          s.featureClasses.push({ ...pointClass(70, 'Twins', 700), features: Array.from({ length: 6 }, (_, i) => point(7000 + i, 'Twin', i)) });
          for (let i = 0; i < 6; i++) {
            s.momaElements.push({ id: 5101 + i, body: { label: 'Area', owner_id: 1 } });
            // Under "Region North", each with one of the twins.
            s.momaLinks.push({ id: 6101 + i, ref_id: 5101 + i, target_type: 'TargetType_Element', parent_id: 6001, owner_id: 1, sibling_rank: 10 + i });
            s.momaLinks.push({ id: 6201 + i, ref_id: 7000 + i, target_type: 'TargetType_Feature', parent_id: 6101 + i, owner_id: 1, sibling_rank: 1 });
          }
        }),
      // The class is there, empty.
      destination: (dir) => demoWith(dir, 'destination', (s) => s.featureClasses.push({ ...pointClass(75, 'Twins', 750), features: [] })),
    });
    await prepare(page);
    await page.getByTestId('queue-start').click();
    await finished(page);
    assert.deepEqual(await lines(page, 'results-failed'), []);
    assert.deepEqual(await lines(page, 'results-skipped'), [], 'nothing this run added is taken for an entry of another run');

    // Every twin once, in the source's order.
    const sourceTwins = (await listing(page, 'list_feature_tree', src)).find((c) => c.name === 'Twins').features;
    const twins = (await listing(page, 'list_feature_tree', dst)).find((c) => c.name === 'Twins').features;
    assert.deepEqual(twins.map((f) => [f.name, throwOf(f)]), sourceTwins.map((f) => [f.name, throwOf(f)]));

    // Six "Area" elements under "Region North", each holding the one twin its source element held.
    const moma = await listing(page, 'list_moma_tree', dst);
    const label = new Map(moma.elements.map((e) => [e.id, e.label]));
    const region = moma.linkAdjacencies.find((l) => l.parentId === 0 && l.targetType === 'Element' && label.get(l.targetId) === 'Region North');
    const areas = moma.linkAdjacencies.filter((l) => l.targetType === 'Element' && label.get(l.targetId) === 'Area');
    assert.equal(moma.elements.filter((e) => e.label === 'Area').length, 6, 'six elements "Area"');
    assert.equal(new Set(areas.map((l) => l.targetId)).size, 6, 'each link of its own element');
    assert.ok(areas.every((l) => l.parentId === region.id), 'all under "Region North"');
    const held = areas.sort((a, b) => a.targetId - b.targetId).map((l) => moma.linkAdjacencies.filter((c) => c.parentId === l.id).map((c) => c.targetId));
    assert.deepEqual(held, twins.map((f) => [f.id]), 'each element holds its own twin');

    // A new comparison pairs each source entry with its own: nothing is left to migrate.
    await page.getByTestId('queue-okay').click();
    await page.getByTestId('destination-loading').waitFor({ state: 'detached' });
    await autoMatch(page, ['feature', 'theme', 'colormap', 'moma']);
    await page.getByTestId('toggle-feature-source-geo.Twins->geo.Twins').click();
    for (let i = 0; i < 6; i++)
      assert.equal(await page.getByTestId(`status-feature-${sourceTwins[i].id}->${twins[i].id}`).getAttribute('data-status'), 'None', `twin ${i}`);
    assert.equal(await page.getByTestId('prepare-migration').count(), 0);
    assert.match(await page.getByTestId('nothing-to-migrate').innerText(), /^Nothing to migrate: every matched entry is equal on both sides/);
    assert.deepEqual(page.problems, []);
  });
});

const WAITS =
  /^Another migration to "demo destination" \(127\.0\.0\.1:\d+\) is running in this program: this one starts when it has ended\. It waits for the migration from "demo source" \(127\.0\.0\.1:\d+\) started at \d\d:\d\d:\d\d( \(2 runs are ahead of it\))?\.$/;

describe('windows that share nothing but the program', () => {
  test('two chromium processes and a private window at once: two wait and say for what; the destination is as after one run, and the later runs change nothing', async (t) => {
    const { page: first, src, dst, program, defer } = await twoServersAndProgram(t, suite, {
      scope: 'browsers',
      labels: LABELS,
      source: (dir) => demoWith(dir, 'source', withBulk(200)),
      destination: demoSeed('destination'),
    });
    // Another chromium process, and a private window (a context of its own) of the first one.
    const otherBrowser = await launchBrowser();
    const second = await openPage(otherBrowser, program, '/compare');
    defer(() => otherBrowser.close());
    const third = await openPage(suite.browser, program, '/compare');
    defer(() => third.context().close());
    const pages = [first, second, third];
    for (const page of pages) await prepare(page);

    // The first upload takes a few seconds: the run holding the destination is still at work when the others start.
    await dst.control('add_fault', { method: '/TevStableFeatureApi/UploadNewFeatureFromSfs', delay_ms: 4000 });
    await Promise.all(pages.map((page) => page.getByTestId('queue-start').click()));
    const waited = await Promise.all(
      pages.map((page) =>
        page
          .getByTestId('queue-waiting')
          .waitFor({ timeout: 15000 })
          .then(
            async () => (await page.getByTestId('queue-waiting').innerText()).trim(),
            () => null,
          ),
      ),
    );
    assert.equal(waited.filter((w) => w !== null).length, 2, `two runs wait: ${JSON.stringify(waited)}`);
    for (const text of waited) if (text !== null) assert.match(text, WAITS);
    await Promise.all(pages.map(finished));

    for (const page of pages) assert.deepEqual(await lines(page, 'results-failed'), [], 'no transaction fails');
    const [holder, ...later] = pages.filter((_, i) => waited[i] === null).concat(pages.filter((_, i) => waited[i] !== null));
    assert.ok((await paneCount(holder, 'results-completed')) > 200, 'the first run does the migration');
    for (const page of later) {
      assert.equal(await paneCount(page, 'results-completed'), 0, 'a later run adds and edits nothing');
      const skipped = await lines(page, 'results-skipped');
      assert.ok(skipped.some((l) => / is already equal on the destination: nothing to edit$/.test(l)), skipped.join('\n'));
      assert.ok(skipped.some((l) => / exists on the destination since the plan was made$/.test(l)), skipped.join('\n'));
    }
    const bulk = (await listing(first, 'list_feature_tree', dst)).find((c) => c.name === 'Bulk');
    assert.equal(bulk.features.length, 200);
    await assertNoRepeats(first, dst);
    await assertDestinationHoldsSource(first, src, dst, suite.certs);
    assert.deepEqual(pages.flatMap((page) => page.problems), []);
  });
});

describe('a window that is closed during its run', () => {
  test('gives the destination up: the run waiting for it starts, and the destination is as after one run', async (t) => {
    const { page: first, src, dst, program } = await twoServersAndProgram(t, suite, {
      scope: 'closed',
      labels: LABELS,
      source: demoSeed('source'),
      destination: demoSeed('destination'),
    });
    const second = await openPage(suite.browser, program, '/compare');
    await prepare(first);
    await prepare(second);
    // The first window's first upload is held for a while; the window is closed meanwhile.
    const upload = '/TevStableFeatureApi/UploadNewFeatureFromSfs';
    await dst.control('add_fault', { method: upload, delay_ms: 8000 });
    await first.getByTestId('queue-start').click();
    assert.ok(
      await (async () => {
        for (let i = 0; i < 100; i++) {
          if ((await dst.control('journal', { method: upload })).length > 0) return true;
          await new Promise((r) => setTimeout(r, 100));
        }
        return false;
      })(),
      'an upload of the first run reached the destination',
    );
    await second.getByTestId('queue-start').click();
    assert.match((await second.getByTestId('queue-waiting').innerText()).trim(), WAITS);
    await first.context().close();
    // The program lets the closed window's lock go after its lease; the waiting run then goes on.
    await second.getByTestId('queue-waiting').waitFor({ state: 'detached', timeout: 90000 });
    await finished(second);
    assert.deepEqual(await lines(second, 'results-failed'), []);
    await assertNoRepeats(second, dst);
    await assertDestinationHoldsSource(second, src, dst, suite.certs);
    assert.deepEqual(second.problems, []);
  });
});

describe('two programs against one destination', () => {
  const BULK = 1250;
  for (const [name, apartMs] of [
    ['at once', 0],
    ['the second 5 s after the first', 5000],
  ]) {
    test(`${name}: every source feature arrives, what the second run found is not added again, and no add fails for an entry the other made`, async (t) => {
      const { page: first, src, dst, dir, defer } = await twoServersAndProgram(t, suite, {
        scope: `programs-${apartMs}`,
        labels: LABELS,
        source: (d) => demoWith(d, 'source', withBulk(BULK)),
        destination: demoSeed('destination'),
      });
      // A second program of its own, on its own settings.
      const dir2 = path.join(dir, 'second');
      mkdirSync(dir2, { recursive: true });
      const configHome = path.join(dir2, 'config');
      writeSettingsWithPasswords(configHome, [serverEntry(1, LABELS[0], src, suite.certs), serverEntry(2, LABELS[1], dst, suite.certs)]);
      const program2 = await startFerrox({ dir: dir2, configHome });
      defer(() => program2.stop());
      const second = await openPage(suite.browser, program2, '/compare');
      defer(() => second.context().close());
      await prepare(first);
      await prepare(second);

      await first.getByTestId('queue-start').click();
      if (apartMs > 0) await new Promise((r) => setTimeout(r, apartMs));
      await second.getByTestId('queue-start').click();
      await Promise.all([finished(first), finished(second)]);

      // No add fails because the other program made the entry first (the storage refuses a second class of a name).
      for (const page of [first, second]) {
        const failed = await lines(page, 'results-failed');
        assert.ok(!failed.some((l) => /already exists/.test(l)), failed.join('\n'));
        assert.equal(await paneCount(page, 'results-subsequent'), 0, 'nothing fails for a dependency');
      }
      const bulk = (await listing(first, 'list_feature_tree', dst)).find((c) => c.name === 'Bulk');
      const names = new Set(bulk.features.map((f) => f.name));
      assert.equal(names.size, BULK, 'every source feature arrives');
      // What the second run found when it read the class it skipped; the
      // rest, added by both while both were adding, is the window the README names.
      const skippedBySecond = await paneCount(second, 'results-skipped');
      const addedBySecond = await paneCount(second, 'results-completed');
      assert.ok(bulk.features.length <= BULK + addedBySecond, `${bulk.features.length} features in Bulk: every repeat is an add the second run made`);
      if (apartMs > 0) assert.ok(skippedBySecond > 0, 'the second run skips what the first had added when it read the class');
      await assertDestinationHoldsSource(first, src, dst, suite.certs);
    });
  }
});
