// Features of every kind migrated in the real program: the ones
// the destination lacks are added, the ones it has are replaced by the
// source's, and the destination's own content (its dump) then holds each
// exactly as the source does, one commit per copy and no lock left behind.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { browserSuite, repoRoot, SEEDS } from './harness.mjs';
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

  test('SGrids are added and replaced and read back identical to the last bit', async (t) => {
    // The copy seed plus the structured grids of make_sgrid_seeds.py on both
    // sides; the destination lacks the first grid of class 60 and holds the
    // first grid's geometry in the second, so a replace that never happened
    // shows.
    const PYTHON = '/usr/bin/python3';
    const tools = path.join(repoRoot, 'dak/tests');
    const grids = (dir) => {
      const out = path.join(dir, 'grids');
      fs.mkdirSync(out, { recursive: true });
      execFileSync(PYTHON, [path.join(tools, 'make_sgrid_seeds.py'), out]);
      const seed = JSON.parse(fs.readFileSync(path.join(SEEDS, 'copy.json'), 'utf8'));
      seed.featureClasses.push(...JSON.parse(fs.readFileSync(path.join(out, 'seed.json'), 'utf8')).featureClasses);
      return seed;
    };
    const write = (dir, name, seed) => {
      const file = path.join(dir, name);
      fs.writeFileSync(file, JSON.stringify(seed));
      return file;
    };
    const source = (dir) => write(dir, 'grids-source.json', grids(dir));
    const destination = (dir) => {
      const seed = grids(dir);
      const c = seed.featureClasses.find((x) => x.id === 60);
      const [first, second] = c.features;
      second.geometryStream = structuredClone(first.geometryStream);
      c.features = [second];
      return write(dir, 'grids-destination.json', seed);
    };
    const { dst, src, page } = await twoServersAndProgram(t, suite, { scope: 'sgrid', source, destination });
    await chooseServers(page);
    await page.getByTestId('auto-match-feature').click();
    for (const toggle of await page.locator('[data-testid^="toggle-feature-source-"]').all()) await toggle.click();
    const want = { '6000->': 'Add', '6001->6001': 'None' };
    let got;
    const matched = await eventually(async () => {
      got = await statuses(page);
      return Object.entries(want).every(([id, s]) => got[id] === s);
    });
    assert.ok(matched, `statuses: want ${JSON.stringify(want)}, have ${JSON.stringify(got)}`);
    await page.locator('[data-testid="status-feature-6001->6001"]').click();
    await page.getByTestId('compare-content').dispatchEvent('click');
    assert.ok(await eventually(async () => (await statuses(page))['6001->6001'] === 'Source'));

    const before = await src.control('dump');
    await page.getByTestId('prepare-migration').click();
    await page.locator('[data-testid="operation-queue"][data-plan-status="Prepared"]').waitFor();
    await page.getByTestId('queue-start').click();
    await page.getByTestId('queue-okay').waitFor({ timeout: 300000 });
    const failed = await page.evaluate(() =>
      [...document.querySelectorAll('[data-testid^="transaction-"][data-status]')]
        .filter((e) => e.dataset.status !== 'Success')
        .map((e) => e.textContent.trim()),
    );
    assert.deepEqual(failed, []);

    const after = await dst.control('dump');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ferrox-sgrid-dumps-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    fs.writeFileSync(path.join(dir, 'a.json'), JSON.stringify(before));
    fs.writeFileSync(path.join(dir, 'b.json'), JSON.stringify(after));
    for (const name of ['nodes one', 'nodes two']) {
      const sourceId = Number(featureOf(before, 60, name).id);
      const copied = featureOf(after, 60, name);
      assert.ok(copied, `${name} on the destination`);
      // The independent decoder compares every bit; it exits 1 on a difference.
      execFileSync(PYTHON, [path.join(tools, 'compare_sgrids.py'), path.join(dir, 'a.json'), String(sourceId),
        path.join(dir, 'b.json'), String(copied.id)]);
      const commit = after.commits.find((c) => Number(c.id) === Number(copied.commitId));
      const message = name === 'nodes one'
        ? 'DAK: Uploading Feature nodes one into Class geo.GridsOnNodes'
        : `DAK: Updating Feature nodes two(${copied.id}) in Class geo.GridsOnNodes`;
      assert.equal(commit?.commit_message, message, name);
    }
    assert.deepEqual(after.locks ?? [], []);
    assert.deepEqual(page.problems, []);
  });
});
