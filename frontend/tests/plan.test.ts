import { describe, expect, it } from 'vitest';
import { settle } from './fakeBridge';
import { GEO, WGS, cls, feature, loadedStore, prop, simplex } from './compareFixtures';
import { partialAutoMatch, setEntryStatus, startAutoMatch } from '../src/state/migration/featureMatching';
import { startColorMapAutoMatch } from '../src/state/migration/colorMatching';
import { startMomaTreeAutoMatch } from '../src/state/migration/momaMatching';
import { cancelTransactionsBeforeStart, isPlan, prepareTransactions, type Plan } from '../src/state/migration/plan';
import { setSource } from '../src/state/migration/settings';
import { editServerRecord } from '../src/state/serverList';
import {
  colorMapAddPayload,
  colorScaleAddPayload,
  featureClassAddPayload,
  featureClassEditPayload,
  srsAddPayload,
} from '../src/state/migration/payloads';
import { selectCanPrepareMigration } from '../src/state/compareSelectors';

type Rec = Record<string, any>;
const planOf = (store: any): Plan => {
  const t = store.getState().migration.transactions;
  if (!isPlan(t)) throw new Error('no plan');
  return t;
};
const txs = (plan: Plan, ids: number[]) => ids.map((id) => plan.transactions[id]!);

describe('payload builders', () => {
  it.each([
    ['EPSG:4326', { codeType: 'EPSG', codeValue: '4326' }],
    ['LOCAL', { codeType: 'LOCAL' }],
    ['A:1:extra', { codeType: 'A', codeValue: '1' }],
  ])('SRS code %s', (code, expected) => {
    const p = srsAddPayload({ code, label: 'l', param: 'p' });
    expect(p).toEqual({ label: 'l', param: 'p', ...expected });
    expect('codeValue' in p).toBe('codeValue' in expected);
  });

  it('puts top-level properties first, then those of each sub-feature kind with its name', () => {
    const p = featureClassAddPayload(
      {
        name: 'n',
        owner: 'geo',
        featureType: 'Tin',
        zAxisDomain: 'Height',
        tags: ['Default'],
        objectProperties: [{ name: 'a' }],
        simplexProperties: [],
        subFeatureKinds: [{ name: 'k1' }, { name: 'k2' }],
        subFeatureObjectProperties: { k1: [{ name: 'b' }], k2: [{ name: 'c' }] },
        subFeatureSimplexProperties: {},
      },
      null,
    );
    expect(p.objectProperties).toEqual([{ name: 'a' }, { name: 'b', subFeatureKind: 'k1' }, { name: 'c', subFeatureKind: 'k2' }]);
    expect(p.srsId).toBeNull();
  });

  it('edit payload: type changes, removals and alias changes', () => {
    const dst = {
      objectProperties: [
        { id: 1, name: 'same', type: 'Double', alias: 'x', accessLevelId: 0 },
        { id: 2, name: 'retyped', type: 'Long' },
        { id: 3, name: 'gone', type: 'Text' },
        { id: 4, name: 'unaliased', type: 'Text', alias: 'u', accessLevelId: 1 },
        { id: 5, name: 'realiased', type: 'Text', alias: 'old', accessLevelId: 1 },
      ],
      simplexProperties: [{ id: 9, name: 's', type: 'Float', alignment: 'Vertex' }],
    };
    const src = {
      name: 'n',
      objectProperties: [
        { id: 11, name: 'same', type: 'Double', alias: 'x', accessLevelId: 0 },
        { id: 12, name: 'retyped', type: 'Double' },
        { id: 14, name: 'unaliased', type: 'Text', alias: 'u' },
        { id: 15, name: 'realiased', type: 'Text', alias: 'new', accessLevelId: 1 },
        { id: 16, name: 'fresh', type: 'Bool' },
      ],
      simplexProperties: [],
    };
    const p = featureClassEditPayload(77, src, dst, 5);
    expect(p.id).toBe(77);
    expect(p.newSrsId).toBe(5);
    expect(p.newObjectProperties.map((x: Rec) => x.name)).toEqual(['retyped', 'fresh']);
    expect(p.delObjectProperties).toEqual([{ id: 2, name: 'retyped' }, { id: 3, name: 'gone' }]);
    expect(p.delSimplexProperties).toEqual([9]);
    expect(p.addUpdObjectPropertyAliases).toEqual([{ id: 5, name: 'realiased', alias: 'new', accessLevelId: 1 }]);
    expect(p.delObjectPropertyAliases).toEqual([4]);
  });

  it.each([
    ['discrete', 'Discrete', [{ label: 'a', color: { r: 1 }, value: '2', order: 1, id: 9 }], [{ label: 'a', color: { r: 1 }, value: '2', order: 1 }]],
    ['continuous', 'Continuous', [{ label: 'a', color: { r: 1 }, toValue: 3 }], [{ color: { r: 1 }, toValue: 3 }]],
  ])('colour map values, %s', (_n, type, values, expected) => {
    const p = colorMapAddPayload({ label: 'm', type, values });
    expect(p.values).toEqual(expected);
    expect(p.values[0].color).not.toBe(values[0]!.color);
  });

  it('colour values keep their order and repeated values', () => {
    const values = [{ label: 'x', value: '10' }, { label: 'y', value: '2' }, { label: 'z', value: '10' }];
    const p = colorScaleAddPayload({ label: 's', type: 'Discrete', values });
    expect(p.values.map((v: Rec) => v.label)).toEqual(['x', 'y', 'z']);
  });
});

describe('building the plan', () => {
  const DST_OWNERS = [{ id: 42, name: 'geo' }];

  it('one SRS add for several classes, classes then features, links wait for their targets and parents', async () => {
    const { store } = await loadedStore(
      {
        owners: GEO,
        srs: [{ id: 3, code: 'EPSG:25832', label: 'UTM', param: 'p' }],
        classes: [
          cls(11, 'geo', 'a', { srsId: 3, features: [feature(1, 'fa')] }),
          cls(12, 'geo', 'b', { srsId: 3, features: [feature(2, 'fb')] }),
        ],
        elements: [{ id: 1, label: 'Top', ownerId: 1 }],
        links: [
          { id: 10, targetId: 1, targetType: 'Element', parentId: 0 },
          { id: 11, targetId: 1, targetType: 'Element', parentId: 10 },
          { id: 12, targetId: 2, targetType: 'Feature', parentId: 10 },
        ],
      },
      { owners: DST_OWNERS, srs: WGS },
    );
    store.dispatch(startAutoMatch());
    await store.dispatch(startMomaTreeAutoMatch());
    await settle();
    store.dispatch(prepareTransactions());
    const plan = planOf(store);
    const [srs] = txs(plan, plan.srsTransactions);
    expect(srs).toMatchObject({ entityType: 'Srs', status: 'Ready', payload: { codeType: 'EPSG', codeValue: '25832' } });
    const classes = txs(plan, plan.featureClassTransactions);
    expect(classes.map((t) => [t.entityType, t.status, t.deps, t.payload.srsId])).toEqual([
      ['FeaureClass', 'Waiting', { srsId: srs!.id }, null],
      ['FeaureClass', 'Waiting', { srsId: srs!.id }, null],
    ]);
    const features = txs(plan, plan.featureTransactions);
    expect(features.map((t) => t.deps)).toEqual([{ featureClassId: classes[0]!.id }, { featureClassId: classes[1]!.id }]);
    const [element] = txs(plan, plan.momaElementTransactions);
    expect(element!.payload).toEqual({ label: 'Top', ownerId: 42 });
    const links = txs(plan, plan.momaNodeTransactions);
    expect(links.map((t) => [t.payload, t.deps])).toEqual([
      [{ targetId: null, targetType: 'Element', parentId: 0, ownerId: 42 }, { targetId: element!.id }],
      [{ targetId: null, targetType: 'Element', parentId: null, ownerId: 42 }, { targetId: element!.id, parentId: links[0]!.id }],
      [{ targetId: null, targetType: 'Feature', parentId: null, ownerId: 42 }, { targetId: features[1]!.id, parentId: links[0]!.id }],
    ]);
    // ids are unique and continue after a cancel
    const ids = Object.keys(plan.transactions).map(Number);
    store.dispatch(cancelTransactionsBeforeStart());
    store.dispatch(prepareTransactions());
    expect(Math.min(...Object.keys(planOf(store).transactions).map(Number))).toBeGreaterThan(Math.max(...ids));
  });

  it('a class whose SRS code exists on the destination gets its id at once; a matched feature edit is ready', async () => {
    const { store } = await loadedStore(
      { owners: GEO, srs: WGS, classes: [cls(11, 'geo', 'a', { features: [feature(1, 'f', { d: '12' })] }), cls(12, 'geo', 'b')] },
      {
        owners: DST_OWNERS,
        srs: [{ id: 9, code: 'EPSG:4326', label: 'WGS 84', param: 'x' }],
        classes: [cls(21, 'geo', 'a', { srsId: 9, features: [feature(5, 'f', { d: '10' })] })],
      },
    );
    store.dispatch(startAutoMatch());
    const fm = store.getState().migration.featureMatching;
    store.dispatch(setEntryStatus(fm.entries['1->5']!));
    store.dispatch(prepareTransactions());
    const plan = planOf(store);
    expect(plan.srsTransactions).toEqual([]);
    expect(txs(plan, plan.featureClassTransactions).map((t) => [t.status, t.payload.srsId])).toEqual([['Ready', 9]]);
    expect(txs(plan, plan.featureTransactions).map((t) => [t.type, t.status, t.payload.featureToEditId])).toEqual([
      ['Edit', 'Ready', 5],
    ]);
  });

  it('changing a server or editing its entry drops a prepared plan', async () => {
    const { store } = await loadedStore({ owners: GEO, srs: WGS, classes: [cls(11, 'geo', 'a')] }, { owners: GEO, srs: WGS });
    store.dispatch(startAutoMatch());
    expect(selectCanPrepareMigration(store.getState())).toBe(true);
    store.dispatch(prepareTransactions());
    expect(store.getState().migration.transactions.status).toBe('Prepared');
    store.dispatch(editServerRecord(3, { host: 'unrelated' }));
    expect(store.getState().migration.transactions.status).toBe('Prepared');
    store.dispatch(editServerRecord(2, { host: 'elsewhere' }));
    expect(store.getState().migration.transactions.status).toBe('None');
    store.dispatch(prepareTransactions());
    store.dispatch(setSource(3));
    expect(store.getState().migration.transactions.status).toBe('None');
  });

  it('colour values of the payload come from the listed values, in order and with repeats', async () => {
    const values = [
      { label: 'x', color: { r: 1 }, value: '10', order: 0 },
      { label: 'y', color: { r: 1 }, value: '2', order: 1 },
      { label: 'z', color: { r: 1 }, value: '10', order: 2 },
    ];
    const { store } = await loadedStore({ owners: GEO, colorMaps: [{ id: 1, label: 'M', type: 'Discrete', values }] }, { owners: GEO });
    store.dispatch(startColorMapAutoMatch());
    store.dispatch(prepareTransactions());
    const plan = planOf(store);
    expect(txs(plan, plan.colorMapTransactions)[0]!.payload.values.map((v: Rec) => v.label)).toEqual(['x', 'y', 'z']);
  });

  it('a feature added through a partial match into a matched class depends on nothing', async () => {
    const { store } = await loadedStore(
      { owners: GEO, srs: WGS, classes: [cls(11, 'geo', 'a', { features: [feature(1, 'new')] })] },
      { owners: GEO, srs: WGS, classes: [cls(21, 'geo', 'a')] },
    );
    store.dispatch(startAutoMatch());
    store.dispatch(partialAutoMatch([store.getState().migration.featureMatching.entries['1->']!]));
    store.dispatch(prepareTransactions());
    const plan = planOf(store);
    expect(txs(plan, plan.featureTransactions).map((t) => [t.type, t.status, t.payload.featureClassId])).toEqual([['Add', 'Ready', 21]]);
    // The class as the plan saw it: a class renamed before the run takes none of its adds.
    expect(txs(plan, plan.featureTransactions)[0]!.intoClass).toEqual({ owner: 'geo', name: 'a' });
    expect(plan.featureClassTransactions).toEqual([]);
  });

  it('uses simplex and object properties as lists in the class add', async () => {
    const { store } = await loadedStore(
      { owners: GEO, srs: WGS, classes: [cls(11, 'geo', 'a', { objectProperties: [prop('p1')], simplexProperties: [simplex('s1')] })] },
      { owners: GEO, srs: WGS },
    );
    store.dispatch(startAutoMatch());
    store.dispatch(prepareTransactions());
    const plan = planOf(store);
    const [t] = txs(plan, plan.featureClassTransactions);
    expect(t!.payload).toMatchObject({ name: 'a', owner: 'geo', srsId: 1 });
    expect(t!.payload.objectProperties.map((p: Rec) => p.name)).toEqual(['p1']);
    expect(t!.payload.simplexProperties.map((p: Rec) => p.name)).toEqual(['s1']);
  });
});

describe('refusals of the plan', () => {
  it('a class to add whose SRS the source did not list is refused with a message, and no plan is made', async () => {
    const { store } = await loadedStore({ owners: GEO, srs: WGS, classes: [cls(11, 'geo', 'a')] }, { owners: GEO, srs: WGS });
    store.dispatch(startAutoMatch());
    // the SRS list changes after the match (a reload without it)
    const { listSuccess } = await import('../src/state/rawData');
    const loadId = store.getState().rawData.source.loadId!;
    store.dispatch(listSuccess('srs', 'SOURCE_TARGET', loadId, []));
    store.dispatch(prepareTransactions());
    expect(store.getState().migration.transactions.status).toBe('None');
    expect(store.getState().gui.latestErrorMessage.message).toBe(
      'The spatial reference system of the feature class geo.a is not known on the source server.',
    );
  });
});
