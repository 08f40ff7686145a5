// Speed of the matching, the plan and its run on catalogues of real size, at
// 2,000 / 16,000 / 100,000 entries (FERROX_BENCH_SIZES="2000,16000" picks
// others), so that the growth per size shows: every step should cost about
// linear time in what it touches. Run with `npx vitest bench --run`.
//
// Each measured run starts from a state prepared beforehand (outside the
// clock): a store loaded with both sides through the same record actions the
// page's load sends, custom-matched where the step needs it.
import { bench, describe } from 'vitest';
import { autoMatchClasses, initialFeatureMatching, customMatch } from '../src/state/migration/featureMatching';
import * as fm from '../src/state/migration/featureMatching';
import { deriveSide } from '../src/state/migration/derived';
import { initialRawData, fetchSourceDataRecord, listSuccess, fetchDataSuccess, type SideData, type Target } from '../src/state/rawData';
import { buildMigrationPlan, emptyPlan, makeTransaction, type Plan } from '../src/state/migration/plan';
import { executePlan } from '../src/state/migration/execution';
import { initialColorMapMatching, initialColorScaleMatching } from '../src/state/migration/colorMatching';
import { initialMomaMatching, startMomaTreeAutoMatch } from '../src/state/migration/momaMatching';
import { createAppStore, type AppStore } from '../src/state/store';
import { FakeBridge } from './fakeBridge';
import { largeCatalogue, type CatalogueShape } from './largeCatalogue';
import type { Catalogue } from './compareFixtures';

const SIZES = (process.env.FERROX_BENCH_SIZES ?? '2000,16000,100000').split(',').map(Number);
const FEATURES_PER_CLASS = 200;
const runsFor = (n: number) => (n >= 100_000 ? 1 : 3);
const once = (n: number) => ({ iterations: runsFor(n), time: 0, warmupIterations: 0, warmupTime: 0 });
const label = (n: number) => n.toLocaleString('en-US');

// ---- states made outside the clock --------------------------------------------

function loadSide(store: AppStore, target: Target, id: number, c: Catalogue): void {
  store.dispatch(fetchSourceDataRecord(target, id, id));
  store.dispatch(listSuccess('owners', target, id, c.owners));
  store.dispatch(listSuccess('srs', target, id, c.srs));
  store.dispatch(listSuccess('featureClasses', target, id, c.classes));
  store.dispatch(listSuccess('momaTree', target, id, { linkAdjacencies: c.links ?? [], elements: c.elements ?? [] }));
  store.dispatch(fetchDataSuccess(target, id));
}

// Long preparations give the bench worker's event loop a turn now and then,
// so that its messages to the runner are not held up.
const turn = () => new Promise((r) => setTimeout(r, 0));

async function loadedStore(shape: CatalogueShape): Promise<AppStore> {
  const { store } = createAppStore(new FakeBridge());
  // JSON text and back, as the answers reach the page: no object is shared by the two sides.
  loadSide(store, 'SOURCE_TARGET', 1, JSON.parse(JSON.stringify(largeCatalogue(shape, false))));
  await turn();
  loadSide(store, 'DESTINATION_TARGET', 2, JSON.parse(JSON.stringify(largeCatalogue(shape, true))));
  await turn();
  return store;
}

/** Prepared states, one per measured run; `take` hands out the next. */
function prepared<T>(make: () => T | Promise<T>) {
  let queue: T[] = [];
  return {
    setup: async (count: number) => {
      queue = [];
      for (let i = 0; i < count; i++) {
        queue.push(await make());
        await turn();
      }
    },
    take: () => queue.shift()!,
  };
}

/** n feature adds in classes of 200, each waiting for its class's add. */
function featureAddPlan(n: number): Plan {
  const plan = emptyPlan();
  let cls = -1;
  for (let i = 0; i < n; i++) {
    if (i % FEATURES_PER_CLASS === 0) {
      const c = makeTransaction('Add', 'FeaureClass', { name: `c${i}`, owner: 'geo', srsId: 1 });
      plan.transactions[c.id] = c;
      plan.featureClassTransactions.push(c.id);
      cls = c.id;
    }
    const f = makeTransaction('Add', 'Feature', { id: i, name: `f${i}`, featureClassId: null }, { featureClassId: cls });
    plan.transactions[f.id] = f;
    plan.featureTransactions.push(f.id);
  }
  return plan;
}

// ---- plan execution -------------------------------------------------------------

describe('plan execution: n feature adds in classes of 200', () => {
  for (const n of SIZES) {
    for (const outcome of ['all succeed', 'all fail'] as const) {
      const plans = prepared(() => featureAddPlan(n));
      let nextId = 1;
      bench(
        `${outcome}, ${label(n)}`,
        async () => {
          await executePlan(plans.take(), {
            run: outcome === 'all succeed' ? async () => nextId++ : async () => Promise.reject(new Error('refused')),
            progress: () => {},
          });
        },
        { ...once(n), setup: () => plans.setup(runsFor(n)) },
      );
    }
  }
});

// ---- feature matching -------------------------------------------------------------

describe('feature matching through the store, classes of 200 features', () => {
  for (const n of SIZES) {
    const shape = { classes: Math.max(1, n / FEATURES_PER_CLASS), features: n };
    const fresh = prepared(() => loadedStore(shape));
    bench(
      `auto match of all classes, ${label(n)} features per side`,
      async () => {
        fresh.take().dispatch(fm.startAutoMatch());
      },
      { ...once(n), setup: () => fresh.setup(runsFor(n)) },
    );
    const custom = prepared(async () => {
      const store = await loadedStore(shape);
      store.dispatch(fm.startCustomMatch());
      return store;
    });
    bench(
      `selected features matched inside their classes, ${label(n)} features per side`,
      async () => {
        const store = custom.take();
        const entries = store.getState().migration.featureMatching.entries;
        const given = Object.values(entries).filter((e) => e.classType === 'feature' && e.source.id !== undefined);
        store.dispatch(fm.partialAutoMatch(given));
      },
      { ...once(n), setup: () => custom.setup(runsFor(n)) },
    );
  }
});

// ---- Moma matching ---------------------------------------------------------------

describe('Moma auto match with feature nodes (includes the three pauses of 50 ms)', () => {
  for (const n of SIZES) {
    const fresh = prepared(() => loadedStore({ classes: Math.max(1, n / FEATURES_PER_CLASS), features: n, featureNodes: n }));
    bench(
      `${label(n)} feature nodes per side`,
      async () => {
        await fresh.take().dispatch(startMomaTreeAutoMatch());
      },
      { ...once(n), setup: () => fresh.setup(runsFor(n)) },
    );
  }
});

// ---- pure steps on 500 classes / 100,000 features ----------------------------------

function side(offset: number): SideData {
  const s: SideData = structuredClone(initialRawData.source);
  s.id = offset;
  s.owners = { 1: { id: 1, name: 'geo' } };
  s.srs = { 1: { id: 1, code: 'EPSG:4326' } };
  for (let c = 0; c < 500; c++) {
    const id = `geo.c${c}`;
    const features: number[] = [];
    for (let f = 0; f < 200; f++) {
      const fid = offset + c * 1000 + f;
      features.push(fid);
      s.features[fid] = {
        id: fid,
        name: `f${f}`,
        color: { r: 1, g: 0, b: 0, a: 1 },
        modelFeature: '',
        objectPropertyValues: [{ name: 'depth', value: String(f + (offset ? 1 : 0) * (f % 2)) }],
        featureClassId: id,
        featureClassInternalId: offset + c,
      };
    }
    s.featureClasses[id] = {
      id,
      internalId: offset + c,
      name: `c${c}`,
      owner: 'geo',
      srsId: 1,
      featureType: 'Multipoint',
      zAxisDomain: 'Height',
      tags: ['Default'],
      features,
      objectProperties: [{ id: 1, name: 'depth', type: 'Double', isConstrained: false }],
      simplexProperties: [],
      subFeatureKinds: [],
      subFeatureObjectProperties: {},
      subFeatureSimplexProperties: {},
    };
  }
  return s;
}

describe('500 classes, 100,000 features per side: pure steps', () => {
  const src = side(0);
  const dst = side(10_000_000);
  const srcLists = deriveSide(src);
  const dstLists = deriveSide(dst);
  const input = {
    sourceClasses: srcLists.classes,
    destinationClasses: dstLists.classes,
    ignoreChildren: false,
    destinationOwnerNames: new Set(['geo']),
    sourceSrs: srcLists.srs,
    destinationSrs: dstLists.srs,
    destinationClassIds: new Set(dstLists.classes.map((c) => String(c.id))),
  };
  bench('derive one side', () => {
    deriveSide(src);
  }, { iterations: 3 });
  bench('custom match', () => {
    customMatch(srcLists.classes, dstLists.classes);
  }, { iterations: 3 });
  bench('auto match', () => {
    autoMatchClasses(initialFeatureMatching, input);
  }, { iterations: 3 });
  const entries = autoMatchClasses(initialFeatureMatching, input);
  const matched = { ...initialFeatureMatching, entries, entryList: Object.keys(entries) };
  for (const e of Object.values(matched.entries)) if (e.status === 'Conflict') e.status = 'Source';
  bench('build the plan', () => {
    buildMigrationPlan(
      { featureMatching: matched, momaMatching: initialMomaMatching, colorMapMatching: initialColorMapMatching, colorScaleMatching: initialColorScaleMatching },
      { source: src, destination: dst },
      { source: srcLists, destination: dstLists },
    );
  }, { iterations: 3 });
});
