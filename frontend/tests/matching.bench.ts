// Speed of the matching and the plan on a large catalogue: 500 classes with
// 200 features each on both sides. Run with `npx vitest bench --run`.
import { bench, describe } from 'vitest';
import { autoMatchClasses, initialFeatureMatching, customMatch } from '../src/state/migration/featureMatching';
import { deriveSide } from '../src/state/migration/derived';
import { initialRawData, type SideData } from '../src/state/rawData';
import { buildMigrationPlan } from '../src/state/migration/plan';
import { initialColorMapMatching, initialColorScaleMatching } from '../src/state/migration/colorMatching';
import { initialMomaMatching } from '../src/state/migration/momaMatching';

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

describe('500 classes, 100,000 features per side', () => {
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
  const fm = { ...initialFeatureMatching, entries, entryList: Object.keys(entries) };
  for (const e of Object.values(fm.entries)) if (e.status === 'Conflict') e.status = 'Source';
  bench('build the plan', () => {
    buildMigrationPlan(
      { featureMatching: fm, momaMatching: initialMomaMatching, colorMapMatching: initialColorMapMatching, colorScaleMatching: initialColorScaleMatching },
      { source: src, destination: dst },
      { source: srcLists, destination: dstLists },
    );
  }, { iterations: 3 });
});
