// Features of every kind but SGrid migrated in the real program: the ones
// the destination lacks are added, the ones it has are replaced by the
// source's, and the destination's own content (its dump) then holds each
// exactly as the source does, one commit per copy and no lock left behind.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { browserSuite, SEEDS } from './harness.mjs';
import { chooseServers, eventually, twoServersAndProgram } from './pages.mjs';

const suite = browserSuite('feature-copy');

// One class per kind: point set, lines, TIN, tetrahedra, voxet, elevation
// grid, 2-D and 3-D SEG-Y, sub-feature parts, a time-domain TIN. The SGrid
// class (20) and the rest stay equal on both sides and must stay untouched.
const COPIED = [10, 11, 12, 13, 14, 15, 16, 17, 18, 19];

/**
 * The destination: the copy seed without the first feature of each copied
 * class (to be added) and with the second one holding the first one's
 * geometry (to be replaced by the source's own).
 */
function destinationSeed(dir) {
  const seed = JSON.parse(fs.readFileSync(path.join(SEEDS, 'copy.json'), 'utf8'));
  for (const c of seed.featureClasses) {
    if (!COPIED.includes(c.id)) continue;
    const [first, second] = c.features;
    second.parts = structuredClone(first.parts);
    // Where both source features hold the same texts, move the grid's
    // origin or the first point so that a replace that never happened shows.
    if (JSON.stringify(second.parts) === JSON.stringify(first.parts)) {
      const g = second.parts[0].geometry;
      second.parts[0].geometry = g.includes('x0=') ? g.replace('x0=', 'x0=1') : g.replace('0 0 0', '1 1 1');
    }
    c.features = [second];
  }
  const file = path.join(dir, 'destination.json');
  fs.writeFileSync(file, JSON.stringify(seed));
  return file;
}

function statuses(page) {
  return page.evaluate(() => {
    const out = {};
    for (const e of document.querySelectorAll('[data-testid^="status-feature-"]')) out[e.dataset.testid.slice(15)] = e.dataset.status;
    return out;
  });
}

const partTexts = (f) => (f.parts ?? []).map((p) => [p.geometry ?? '', p.property ?? '', p.subfeatureKind ?? '']);
const featureOf = (dump, classId, name) =>
  (dump.featureClasses.find((c) => Number(c.id) === classId)?.features ?? []).find((f) => f.name === name);

describe('feature copy', () => {
  test('features of every kind but SGrid are added and replaced and read back as they left', async (t) => {
    const { dst, src, page } = await twoServersAndProgram(t, suite, { scope: 'kinds', source: 'copy', destination: destinationSeed });
    await chooseServers(page);
    await page.getByTestId('auto-match-feature').click();
    for (const toggle of await page.locator('[data-testid^="toggle-feature-source-"]').all()) await toggle.click();

    const want = {};
    for (const id of COPIED) {
      want[`${id * 100}->`] = 'Add';
      want[`${id * 100 + 1}->${id * 100 + 1}`] = 'None';
    }
    let got;
    const matched = await eventually(async () => {
      got = await statuses(page);
      return Object.entries(want).every(([id, s]) => got[id] === s);
    });
    assert.ok(matched, `statuses: want ${JSON.stringify(want)}, have ${JSON.stringify(got)}`);
    // An equal pair is replaced on request: "copy from the source".
    for (const id of COPIED) {
      const pair = `${id * 100 + 1}->${id * 100 + 1}`;
      await page.locator(`[data-testid="status-feature-${pair}"]`).click();
      await page.getByTestId('compare-content').dispatchEvent('click');
      assert.ok(await eventually(async () => (await statuses(page))[pair] === 'Source'), pair);
    }

    const before = await src.control('dump');
    const untouched = await dst.control('dump');
    for (const id of COPIED) {
      const name = before.featureClasses.find((c) => Number(c.id) === id).features[1].name;
      assert.notDeepEqual(partTexts(featureOf(untouched, id, name)), partTexts(featureOf(before, id, name)), `${name} differs before`);
    }
    await page.getByTestId('prepare-migration').click();
    await page.locator('[data-testid="operation-queue"][data-plan-status="Prepared"]').waitFor();
    const plan = await page.getByTestId('plan-summary').innerText();
    assert.match(plan, new RegExp(`Will add ${COPIED.length} features`));
    assert.match(plan, new RegExp(`Will overwrite ${COPIED.length} features`));
    await page.getByTestId('queue-start').click();
    await page.getByTestId('queue-okay').waitFor({ timeout: 300000 });
    const results = await page.evaluate(() =>
      [...document.querySelectorAll('[data-testid^="transaction-"][data-status]')].map((e) => ({
        status: e.dataset.status,
        text: e.textContent.trim(),
      })),
    );
    assert.deepEqual(results.filter((r) => r.status !== 'Success'), []);

    const after = await dst.control('dump');
    for (const id of COPIED) {
      const cls = before.featureClasses.find((c) => Number(c.id) === id);
      for (const source of cls.features) {
        const copied = featureOf(after, id, source.name);
        assert.ok(copied, `${source.name} on the destination`);
        assert.deepEqual(partTexts(copied), partTexts(source), `${source.name}: texts as they left`);
        // Every value the source holds arrives as it left; the class's other
        // attributes are written too, as "not set", an empty model name or
        // the fallback colour (grey80) of a feature without one.
        for (const [key, value] of Object.entries(source.attributes ?? {})) {
          assert.deepEqual(copied.attributes?.[key], value, `${source.name}: attribute ${key}`);
        }
        for (const [key, value] of Object.entries(copied.attributes ?? {})) {
          if (key in (source.attributes ?? {})) continue;
          const fallback =
            'not_set' in value ||
            (key === 'model_feature' && value.string_value === '') ||
            (key === 'Color' && ['r', 'g', 'b', 'a'].map((c) => value.color_value?.[c]).join() === '0.8,0.8,0.8,1');
          assert.ok(fallback, `${source.name}: attribute ${key} the source lacks is ${JSON.stringify(value)}`);
        }
        const changes = after.commitChanges[String(copied.commitId)];
        assert.equal(changes?.length, 1, `${source.name}: one change in its commit ${JSON.stringify(changes)}`);
        assert.equal(Number(changes[0].featureId), Number(copied.id));
      }
      assert.equal(after.featureClasses.find((c) => Number(c.id) === id).features.length, 2, `class ${id}`);
    }
    // The SGrid class and the others not asked for are as they were.
    for (const c of untouched.featureClasses.filter((x) => !COPIED.includes(Number(x.id)))) {
      const now = after.featureClasses.find((x) => Number(x.id) === Number(c.id));
      assert.deepEqual(now.features.map(partTexts), c.features.map(partTexts), c.name);
    }
    assert.deepEqual(after.locks ?? [], []);
    assert.deepEqual(page.problems, []);
  });
});
