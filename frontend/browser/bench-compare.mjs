// Benchmark (not a test): the compare page of the real program in chromium on
// a large catalogue. Two test storage servers are seeded with generated
// content (by default 500 feature classes with 100,000 features in all on
// each side; the destination differs in some values and lacks some
// features), both are chosen on the compare page, and the feature panel is
// auto-matched. Printed: the time from choosing the servers to both sides
// loaded, from "Auto match" to the matched view, the sum, and the page's JS
// heap (after a forced collection) at each step, all measured in the browser.
//
//   node frontend/browser/bench-compare.mjs [--classes N] [--features N] [--runs N]
//
// Uses build/dak/ferrox and build/tools/test-server/test_server (or
// FERROX_PROGRAM, FERROX_TEST_SERVER) and /usr/bin/chromium.
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  binariesMissing,
  browserMissing,
  launchBrowser,
  makeCertificates,
  openPage,
  removeDir,
  startFerrox,
  startTestServer,
  stopAll,
  tempDir,
} from './harness.mjs';
import { serverEntry, writeSettingsWithPasswords } from './pages.mjs';

const { values: opts } = parseArgs({
  options: {
    classes: { type: 'string', default: '500' },
    features: { type: 'string', default: '100000' },
    runs: { type: 'string', default: '3' },
  },
});
const CLASSES = Number(opts.classes);
const FEATURES = Number(opts.features);
const RUNS = Number(opts.runs);

const BOX = { o: { x: 0, y: 0, z: 0 }, u: { x: 1, y: 0, z: 0 }, v: { x: 0, y: 1, z: 0 }, w: { x: 0, y: 0, z: 1 } };

/** A seed of `CLASSES` classes of owner geo sharing `FEATURES` features; `destination` changes some. */
function seed(destination) {
  const classes = [];
  const perClass = Math.floor(FEATURES / CLASSES);
  let extra = FEATURES - perClass * CLASSES;
  let featureId = 1_000_000;
  for (let c = 0; c < CLASSES; c++) {
    const n = perClass + (extra-- > 0 ? 1 : 0);
    const id = 10_000 + c;
    const features = [];
    for (let f = 0; f < n; f++) {
      featureId++;
      // The destination lacks every 20th feature and has another depth for every 7th.
      if (destination && f % 20 === 19) continue;
      const depth = destination && f % 7 === 3 ? f + 0.5 : f;
      features.push({
        id: featureId,
        name: `F${String(f).padStart(4, '0')}`,
        box: BOX,
        attributes: { depth: { float_value: depth }, zone: { string_value: `z${f % 13}` } },
        parts: [{ geometry: `multipoint z ((${f} ${c} 0))` }],
      });
    }
    classes.push({
      id,
      name: `Class ${String(c).padStart(4, '0')}`,
      type: 'FeatureType_PointSet',
      ownerId: 1,
      srsId: 1,
      coordinatesystem: 1,
      feature_attribute_descriptions: [
        { id: 500_000 + 2 * c, name: 'depth', type: 'AttributeDataTypeProto_Double', ordering: 1 },
        { id: 500_001 + 2 * c, name: 'zone', type: 'AttributeDataTypeProto_Text', ordering: 2 },
      ],
      features,
    });
  }
  return {
    logins: [{ user: 'tester', password: 'secret' }],
    owners: [{ id: 1, name: 'geo', right: 2 }],
    srs: [{ id: 1, name: 'ETRS89 / UTM zone 32N', proj_4_param: '+proj=utm +zone=32 +ellps=GRS80 +units=m +no_defs', code_type: 'EPSG', code_name: '25832' }],
    featureClasses: classes,
  };
}

const missing = [...binariesMissing(), (await browserMissing()) ?? []].flat();
if (missing.length > 0) {
  for (const text of missing) console.error(`bench: ${text}`);
  console.error('bench: build them first (cmake --build build --target ferrox test_server) or set FERROX_BUILD_DIR');
  process.exit(1);
}

const work = tempDir('bench');
try {
  const certs = makeCertificates(path.join(work, 'certs'));
  const seeds = {};
  for (const side of ['source', 'destination']) {
    seeds[side] = path.join(work, `${side}.json`);
    writeFileSync(seeds[side], JSON.stringify(seed(side === 'destination')));
  }
  let t = Date.now();
  const [src, dst] = await Promise.all([
    startTestServer({ certs, seed: seeds.source, args: ['--no-journal'] }),
    startTestServer({ certs, seed: seeds.destination, args: ['--no-journal'] }),
  ]);
  console.log(`servers seeded with ${CLASSES} classes, ${FEATURES} features each side (${Date.now() - t} ms)`);
  const configHome = path.join(work, 'config');
  writeSettingsWithPasswords(configHome, [serverEntry(1, 'bench source', src, certs), serverEntry(2, 'bench destination', dst, certs)]);
  const program = await startFerrox({ dir: work, configHome });
  const browser = await launchBrowser();

  const rows = [];
  for (let run = 0; run < RUNS; run++) {
    const page = await openPage(browser, program, '/compare');
    const cdp = await page.context().newCDPSession(page);
    const heap = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      const { usedSize } = await cdp.send('Runtime.getHeapUsage');
      return usedSize / 2 ** 20;
    };
    await page.getByTestId('source-select').locator('option[value="1"]').waitFor({ state: 'attached' });
    const heapStart = await heap();
    // The clock starts in the page when the second server is chosen.
    await page.getByTestId('source-select').selectOption('1');
    await page.evaluate(() => {
      window.__benchWait = (predicate) =>
        new Promise((resolve) => {
          const tick = () => (predicate() ? resolve(performance.now()) : setTimeout(tick, 5));
          tick();
        });
      const select = document.querySelector('[data-testid="destination-select"]');
      select.addEventListener('change', () => { window.__benchT0 = performance.now(); }, { capture: true, once: true });
    });
    await page.getByTestId('destination-select').selectOption('2');
    const loadedAt = await page.evaluate(() =>
      window.__benchWait(
        () =>
          !document.querySelector('[data-testid$="-loading"]') &&
          document.querySelector('[data-testid="raw-feature-destination-geo.Class 0000"]') !== null &&
          document.querySelector('[data-testid="auto-match-feature"]') !== null,
      ),
    );
    const t0 = await page.evaluate(() => window.__benchT0);
    const heapLoaded = await heap();
    const matchedAt = await page.evaluate(() => {
      const started = performance.now();
      document.querySelector('[data-testid="auto-match-feature"]').click();
      return window.__benchWait(() => document.querySelector('[data-testid^="status-feature-"]') !== null).then((end) => ({
        started,
        end,
      }));
    });
    const statusCount = await page.locator('[data-testid^="status-feature-"]').count();
    const heapMatched = await heap();
    rows.push({
      load: loadedAt - t0,
      match: matchedAt.end - matchedAt.started,
      // Without the heap measurement between the two steps.
      total: loadedAt - t0 + (matchedAt.end - matchedAt.started),
      heapStart,
      heapLoaded,
      heapMatched,
      statusCount,
    });
    await page.context().close();
  }
  const fmt = (x) => x.toFixed(0).padStart(7);
  const mb = (x) => x.toFixed(1).padStart(7);
  console.log('run   load ms  match ms  total ms   heap MB: start  loaded  matched   rows');
  rows.forEach((r, i) =>
    console.log(`${String(i + 1).padStart(3)} ${fmt(r.load)}  ${fmt(r.match)}  ${fmt(r.total)}           ${mb(r.heapStart)} ${mb(r.heapLoaded)} ${mb(r.heapMatched)} ${String(r.statusCount).padStart(6)}`),
  );
  const median = (k) => rows.map((r) => r[k]).sort((a, b) => a - b)[Math.floor(rows.length / 2)];
  console.log(
    `median: choose -> loaded ${median('load').toFixed(0)} ms, auto match -> matched view ${median('match').toFixed(0)} ms, ` +
      `choose -> matched view ${median('total').toFixed(0)} ms; JS heap ${median('heapLoaded').toFixed(1)} MB loaded, ` +
      `${median('heapMatched').toFixed(1)} MB matched`,
  );
} finally {
  await stopAll();
  removeDir(work);
}
