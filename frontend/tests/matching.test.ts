import { describe, expect, it } from 'vitest';
import { settle } from './fakeBridge';
import { GEO, WGS, cls, feature, loadedStore, prop, simplex } from './compareFixtures';
import {
  clearEntryMatch,
  clearMatchedTrees,
  partialAutoMatch,
  selectFeatureHasDependents,
  setEntryStatus,
  startAutoMatch,
  startCustomMatch,
} from '../src/state/migration/featureMatching';
import {
  clearColorMapMatch,
  partialColorMapAutoMatch,
  partialColorScaleAutoMatch,
  setColorMapEntryStatus,
  setColorScaleEntryStatus,
  startColorMapAutoMatch,
  startColorMapCustomMatch,
  startColorScaleAutoMatch,
  startColorScaleCustomMatch,
} from '../src/state/migration/colorMatching';
import { clearMomaTreeMatch, clearMomaTreeMatching, missingOwnerOf, startMomaTreeAutoMatch } from '../src/state/migration/momaMatching';
import { buildMigrationPlan } from '../src/state/migration/plan';
import { showAlertMessage } from '../src/state/migration/ui';
import { unmatchMomaToo } from '../src/views/confirmations';

type Rec = Record<string, any>;
const statusOf = (entries: Rec) => Object.fromEntries(Object.entries(entries).map(([k, e]: [string, any]) => [k, e.status]));

describe('feature class and feature matching', () => {
  const wells = (id: number, extra: Rec = {}) => cls(id, 'geo', 'wells', { features: [feature(id * 10, 'f1')], ...extra });

  it.each([
    ['unpaired class of a known owner is added with its features', { owners: GEO }, [], { 'geo.wells->': 'Add', '110->': 'Add' }],
    ['unpaired class of an unknown owner is left alone', { owners: [{ id: 5, name: 'other' }] }, [], { 'geo.wells->': 'None', '110->': 'None' }],
    [
      'classes of another feature type stay apart',
      { owners: GEO },
      [wells(22, { featureType: 'Tin' })],
      { 'geo.wells->': 'None', '->geo.wells': 'None', '110->': 'None', '->220': 'None' },
    ],
  ])('%s', async (_name, dst, dstClasses, expected) => {
    const { store } = await loadedStore({ owners: GEO, srs: WGS, classes: [wells(11)] }, { srs: WGS, ...dst, classes: dstClasses });
    store.dispatch(startAutoMatch());
    expect(statusOf(store.getState().migration.featureMatching.entries)).toEqual(expected);
  });

  it('features of one name pair in the order both sides list them, each with its own, and the plan places the adds after them', async () => {
    const twins = (ids: number[]) => ids.map((id) => feature(id, 'Twin', { throw: String(id % 10) }));
    const cases = [
      { name: 'more on the source', src: [1, 2, 3], dst: [7, 8], pairs: ['1->7', '2->8', '3->'], nth: [2] },
      { name: 'more on the destination', src: [1, 2], dst: [7, 8, 9], pairs: ['1->7', '2->8', '->9'], nth: [] },
      { name: 'none on the destination', src: [1, 2, 3], dst: [], pairs: ['1->', '2->', '3->'], nth: [0, 1, 2] },
    ];
    for (const c of cases) {
      const { store } = await loadedStore(
        { owners: GEO, srs: WGS, classes: [cls(11, 'geo', 'twins', { features: twins(c.src) })] },
        { owners: GEO, srs: WGS, classes: [cls(11, 'geo', 'twins', { features: twins(c.dst) })] },
      );
      store.dispatch(startAutoMatch());
      const m = store.getState().migration.featureMatching;
      const klass = m.entries['geo.twins->geo.twins'];
      expect(klass?.children, c.name).toEqual(c.pairs);
      const plan = buildMigrationPlan(store.getState().migration, store.getState().rawData);
      const adds = plan.featureTransactions.map((id) => plan.transactions[id]!).filter((t) => t.type === 'Add');
      expect(adds.map((t) => t.nth), c.name).toEqual(c.nth);
    }
  });

  it('names whose features a comparison after the run would pair otherwise than the plan are named before the run', async () => {
    const { selectSameNamesApart, sameNamesText } = await import('../src/state/compareSelectors');
    const twins = (ids: number[]) => ids.map((id) => feature(id, 'Twin', { throw: String(id % 10) }));
    const { store } = await loadedStore(
      { owners: GEO, srs: WGS, classes: [cls(11, 'geo', 'twins', { features: [...twins([1, 2, 3]), feature(4, 'Solo')] })] },
      { owners: GEO, srs: WGS, classes: [cls(11, 'geo', 'twins', { features: [...twins([7, 8]), feature(9, 'Solo')] })] },
    );
    store.dispatch(startAutoMatch());
    // In order: each pair is the one a later comparison makes again.
    expect(selectSameNamesApart(store.getState())).toEqual([]);
    // The first twin unpaired: the plan leaves 7 alone, a later comparison pairs 1 with it.
    store.dispatch(clearEntryMatch(store.getState().migration.featureMatching.entries['1->7']!));
    const names = selectSameNamesApart(store.getState());
    expect(names).toEqual([{ className: 'geo.twins', name: 'Twin' }]);
    expect(sameNamesText(names)).toBe(
      'After the run a new comparison cannot tell apart these features of one name: it pairs them in the order the servers list them, not as this plan does: "Twin" in geo.twins.',
    );
  });

  it('a class whose SRS the source did not list cannot be added', async () => {
    const { store } = await loadedStore({ owners: GEO, srs: [], classes: [wells(11)] }, { owners: GEO, srs: WGS });
    store.dispatch(startAutoMatch());
    expect(statusOf(store.getState().migration.featureMatching.entries)).toEqual({ 'geo.wells->': 'None', '110->': 'None' });
  });

  it.each([
    ['alias differs on both sides', { alias: 'a', accessLevelId: 0 }, { alias: 'b', accessLevelId: 0 }, 'Conflict'],
    ['only the source has an alias', { alias: 'a', accessLevelId: 0 }, {}, 'Source'],
    ['same properties', {}, {}, 'None'],
  ])('paired classes: %s', async (_name, srcAlias, dstAlias, status) => {
    const { store } = await loadedStore(
      { owners: GEO, srs: WGS, classes: [wells(11, { objectProperties: [prop('depth', 'Double', srcAlias)] })] },
      { owners: GEO, srs: WGS, classes: [wells(21, { objectProperties: [prop('depth', 'Double', dstAlias)] })] },
    );
    store.dispatch(startAutoMatch());
    expect(store.getState().migration.featureMatching.entries['geo.wells->geo.wells']!.status).toBe(status);
  });

  it('an attribute named "id" is compared like any other', async () => {
    const { store } = await loadedStore(
      { owners: GEO, srs: WGS, classes: [wells(11, { features: [feature(1, 'f1', { id: 'A-7' })] })] },
      { owners: GEO, srs: WGS, classes: [wells(21, { features: [feature(2, 'f1', { id: 'A-6' })] })] },
    );
    store.dispatch(startAutoMatch());
    const e = store.getState().migration.featureMatching.entries['1->2']!;
    expect(e.status).toBe('Conflict');
    expect(e.diff.map((d) => d.path)).toEqual([['objectPropertyValues', 'id', 'value']]);
  });

  it('classes whose simplex property alignment differs are not paired', async () => {
    const { store } = await loadedStore(
      { owners: GEO, srs: WGS, classes: [wells(11, { simplexProperties: [simplex('p', 'Float', 'Vertex')] })] },
      { owners: GEO, srs: WGS, classes: [wells(21, { simplexProperties: [simplex('p', 'Float', 'Cell')] })] },
    );
    store.dispatch(startAutoMatch());
    expect(Object.keys(store.getState().migration.featureMatching.entries)).toContain('->geo.wells');
  });

  it('two source features of one name and one destination feature: the first pairs with it, the second is added', async () => {
    const { store } = await loadedStore(
      { owners: GEO, srs: WGS, classes: [wells(11, { features: [feature(1, 'f1'), feature(2, 'f1')] })] },
      { owners: GEO, srs: WGS, classes: [wells(21, { features: [feature(3, 'f1')] })] },
    );
    store.dispatch(startAutoMatch());
    const fm = store.getState().migration.featureMatching;
    expect(fm.entries['1->3']!.status).toBe('None');
    expect(fm.entries['2->']!.status).toBe('Add');
    expect(fm.entries['2->3']).toBeUndefined();
    expect(fm.conflicts).toEqual([]);
  });

  it('two source features paired with one destination feature are a conflict, not two edits, until one is unpaired', async () => {
    const { markSharedDestinations } = await import('../src/state/migration/featureMatching');
    const pair = (s: number, d: number, status: string): Rec => ({
      matchedEntryID: `${s}->${d}`,
      classType: 'feature',
      source: feature(s, 'f1'),
      destination: feature(d, 'f1'),
      status,
      diff: [],
    });
    const both = markSharedDestinations({ '1->3': pair(1, 3, 'Source'), '2->3': pair(2, 3, 'None') } as any);
    expect(statusOf(both)).toEqual({ '1->3': 'Conflict', '2->3': 'Conflict' });
    // Once only one pair is left, its own differences decide again.
    const { ['2->3']: _gone, ...rest } = both;
    const one = markSharedDestinations(rest as any);
    expect(one['1->3']!.sharedDestination).toBeUndefined();
    expect(one['1->3']!.status).toBe('None');
  });

  it('the status click of a feature without differences switches between "None" and "Source"; a "None" class ignores it', async () => {
    const { store } = await loadedStore(
      { owners: GEO, srs: WGS, classes: [wells(11)] },
      { owners: GEO, srs: WGS, classes: [wells(21, { features: [feature(110, 'f1')] })] },
    );
    store.dispatch(startAutoMatch());
    const at = (id: string) => store.getState().migration.featureMatching.entries[id]!;
    store.dispatch(setEntryStatus(at('110->110')));
    expect(at('110->110').status).toBe('Source');
    store.dispatch(setEntryStatus(at('110->110')));
    expect(at('110->110').status).toBe('None');
    store.dispatch(setEntryStatus(at('geo.wells->geo.wells')));
    expect(at('geo.wells->geo.wells').status).toBe('None');
  });

  it('custom match lists every class once per side; the partial match of a source feature pairs its class first', async () => {
    const { store } = await loadedStore(
      { owners: GEO, srs: WGS, classes: [wells(11, { features: [feature(1, 'f1'), feature(2, 'f2')] })] },
      { owners: GEO, srs: WGS, classes: [wells(21, { features: [feature(3, 'f1')] })] },
    );
    store.dispatch(startCustomMatch());
    expect(statusOf(store.getState().migration.featureMatching.entries)).toEqual({
      'geo.wells->': 'None',
      '->geo.wells': 'None',
      '1->': 'None',
      '2->': 'None',
      '->3': 'None',
    });
    store.dispatch(partialAutoMatch([store.getState().migration.featureMatching.entries['1->']!]));
    const fm = store.getState().migration.featureMatching;
    expect(fm.entries['geo.wells->geo.wells']!.children).toEqual(['1->3', '2->']);
    expect(fm.entries['1->3']!.status).toBe('None');
    expect(fm.entries['2->']!.status).toBe('None');
  });
});

describe('colour map and colour scale matching', () => {
  const cmap = (id: number, label: string, extra: Rec = {}): Rec => ({
    id,
    label,
    type: 'Discrete',
    nodataColor: { r: 0, g: 0, b: 0, a: 0 },
    nodataTransparentForGrids: false,
    regex: '',
    accessLevelId: 0,
    values: [{ label: 'a', color: { r: 1, g: 0, b: 0, a: 1 }, value: '1', order: 0 }],
    ...extra,
  });

  it('a duplicate label is kept as an unmatched duplicate', async () => {
    const { store } = await loadedStore(
      { owners: GEO, colorMaps: [cmap(1, 'Depth'), cmap(2, 'Depth')] },
      { owners: GEO, colorMaps: [cmap(3, 'Depth')] },
    );
    store.dispatch(startColorMapAutoMatch());
    const entries = store.getState().migration.colorMapMatching.entries;
    expect(statusOf(entries)).toEqual({ '1->3': 'None', '2->': 'None' });
    expect(entries['2->']!.duplicate).toBe(true);
  });

  // A duplicate must never become "Add": the plan would create a second map
  // or scale with a label the destination then holds twice.
  const families = {
    colorMap: {
      slice: 'colorMapMatching',
      list: 'colorMaps',
      auto: startColorMapAutoMatch,
      custom: startColorMapCustomMatch,
      click: setColorMapEntryStatus,
      add: partialColorMapAutoMatch,
      planned: 'colorMapTransactions',
    },
    colorScale: {
      slice: 'colorScaleMatching',
      list: 'colorScales',
      auto: startColorScaleAutoMatch,
      custom: startColorScaleCustomMatch,
      click: setColorScaleEntryStatus,
      add: partialColorScaleAutoMatch,
      planned: 'colorScaleTransactions',
    },
  } as const;
  type Step = 'auto' | 'custom' | 'click' | 'add';
  it.each([
    ['colorMap', 'a status click after the auto match', ['auto', 'click'], 1],
    ['colorMap', '"Add" after the auto match', ['auto', 'add'], 1],
    ['colorMap', 'a status click after a custom match', ['custom', 'click'], 1],
    ['colorMap', 'two status clicks', ['auto', 'click', 'click'], 1],
    ['colorMap', 'a click while the destination has a second record of the label too', ['auto', 'click'], 2],
    ['colorScale', 'a status click after the auto match', ['auto', 'click'], 1],
    ['colorScale', '"Add" after a custom match', ['custom', 'add'], 1],
  ] as [keyof typeof families, string, Step[], number][])('%s duplicate stays flagged and unplanned after %s', async (kind, _n, steps, destinations) => {
    const f = families[kind];
    const dst = [cmap(3, 'Depth'), cmap(4, 'Depth')].slice(0, destinations);
    const { store } = await loadedStore({ owners: GEO, [f.list]: [cmap(1, 'Depth'), cmap(2, 'Depth')] }, { owners: GEO, [f.list]: dst });
    const slice = () => store.getState().migration[f.slice];
    for (const step of steps) {
      const dup = slice().entries['2->']!;
      if (step === 'auto') store.dispatch(f.auto());
      else if (step === 'custom') store.dispatch(f.custom());
      else if (step === 'click') store.dispatch(f.click(dup));
      else store.dispatch(f.add([dup]));
    }
    expect(slice().entries['2->']).toMatchObject({ status: 'None', duplicate: true });
    expect(Object.keys(slice().entries).filter((id) => id.startsWith('2->'))).toEqual(['2->']);
    if (destinations === 2) expect(slice().entries['->4']).toMatchObject({ status: 'None', duplicate: true });
    const plan = buildMigrationPlan(store.getState().migration, store.getState().rawData);
    expect(plan[f.planned].map((id) => plan.transactions[id]!.payload)).not.toContainEqual(expect.objectContaining({ label: 'Depth' }));
  });

  it.each([
    ['nodataTransparentForGrids only', { nodataTransparentForGrids: true }, {}, 'Conflict'],
    ['discrete value named "valid"', { values: [{ label: 'a', color: { r: 1 }, value: 'valid', order: 0 }] }, { values: [] }, 'Source'],
    ['destination lacks an interval', { values: [{ value: '1' }, { value: '2' }] }, { values: [{ value: '1' }] }, 'Source'],
    ['destination has an extra interval', { values: [{ value: '1' }] }, { values: [{ value: '1' }, { value: '2' }] }, 'Conflict'],
  ])('paired colour maps, %s', async (_name, src, dst, status) => {
    const { store } = await loadedStore({ owners: GEO, colorMaps: [cmap(1, 'D', src)] }, { owners: GEO, colorMaps: [cmap(3, 'D', dst)] });
    store.dispatch(startColorMapAutoMatch());
    expect(store.getState().migration.colorMapMatching.entries['1->3']!.status).toBe(status);
  });

  it('keeps repeated and numeric colour values in list order', async () => {
    const values = [{ value: '10' }, { value: '2' }, { value: '10' }];
    const { store } = await loadedStore({ owners: GEO, colorMaps: [cmap(1, 'D', { values })] }, { owners: GEO });
    store.dispatch(startColorMapAutoMatch());
    const keys = Object.keys(store.getState().migration.colorMapMatching.entries['1->']!.source.values);
    expect(keys).toEqual(['#10', '#2', '#10 (2)']);
  });

  it('scales of another type are not paired; decisions flip; unmatch leaves two "None" entries', async () => {
    const scale = (id: number, type: string) => ({ ...cmap(id, 'Depth'), type });
    const { store } = await loadedStore(
      { owners: GEO, colorScales: [scale(1, 'Discrete')], colorMaps: [cmap(1, 'M', { regex: 'x' })] },
      { owners: GEO, colorScales: [scale(3, 'Continuous')], colorMaps: [cmap(3, 'M')] },
    );
    store.dispatch(startColorScaleAutoMatch());
    expect(statusOf(store.getState().migration.colorScaleMatching.entries)).toEqual({ '1->': 'Add', '->3': 'None' });
    store.dispatch(startColorMapAutoMatch());
    const at = () => store.getState().migration.colorMapMatching.entries['1->3']!;
    expect(at().status).toBe('Conflict');
    store.dispatch(setColorMapEntryStatus(at()));
    expect(at().status).toBe('Source');
    store.dispatch(clearColorMapMatch(at()));
    expect(statusOf(store.getState().migration.colorMapMatching.entries)).toEqual({ '1->': 'None', '->3': 'None' });
  });
});

describe('Moma matching', () => {
  const src = {
    owners: GEO,
    srs: WGS,
    classes: [cls(11, 'geo', 'wells', { features: [feature(5, 'w1')] })],
    elements: [{ id: 1, label: 'Wells', ownerId: 1 }, { id: 2, label: 'New', ownerId: 1 }],
    links: [
      { id: 10, targetId: 1, targetType: 'Element', parentId: 0 },
      { id: 11, targetId: 5, targetType: 'Feature', parentId: 10 },
      { id: 12, targetId: 2, targetType: 'Element', parentId: 10 },
    ],
  };
  const dst = {
    owners: GEO,
    srs: WGS,
    elements: [{ id: 7, label: 'Wells', ownerId: 1 }],
    links: [{ id: 70, targetId: 7, targetType: 'Element', parentId: 0 }],
  };

  it('pairs the same node, adds the rest and makes placed features dependencies', async () => {
    const { store } = await loadedStore(src, dst);
    await store.dispatch(startMomaTreeAutoMatch());
    await settle();
    const mm = store.getState().migration.momaMatching;
    expect(statusOf(mm.entries)).toEqual({ ROOT: 'None', '10->70': 'None', '11->': 'Add', '12->': 'Add' });
    expect(mm.entries['ROOT']!.children).toEqual(['10->70']);
    const fm = store.getState().migration.featureMatching;
    expect(fm.status).toBe('custom_started');
    expect(fm.entries['5->']).toMatchObject({ status: 'Add', dependents: [{ id: '11->', type: 'momaMatching' }] });
    expect(mm.entries['11->']!.dependencies).toEqual([{ id: '5->', type: 'featureMatching' }]);
  });

  it('refuses to unmatch a feature placed by a Moma node until the node is unmatched', async () => {
    const { store } = await loadedStore(src, dst);
    await store.dispatch(startMomaTreeAutoMatch());
    await settle();
    const entry = store.getState().migration.featureMatching.entries['5->']!;
    store.dispatch(clearEntryMatch(entry));
    const alert = store.getState().migration.ui.latestAlert;
    expect(alert.message).toBe('Can\'t abort feature matching because "Wells / w1" depends on it.');
    expect(alert.messageType).toBe('confirmUnmatch');
    await store.dispatch(clearMomaTreeMatch(store.getState().migration.momaMatching.entries['11->']!));
    store.dispatch(clearEntryMatch(store.getState().migration.featureMatching.entries['5->']!));
    expect(store.getState().migration.featureMatching.entries['5->']!.status).toBe('None');
  });
});

describe('"Unmatch moma too"', () => {
  const src = {
    owners: GEO,
    srs: WGS,
    classes: [cls(11, 'geo', 'wells', { features: [feature(5, 'w1'), feature(6, 'w2')] })],
    elements: [{ id: 1, label: 'Wells', ownerId: 1 }],
    links: [
      { id: 10, targetId: 1, targetType: 'Element', parentId: 0 },
      { id: 11, targetId: 5, targetType: 'Feature', parentId: 10 },
    ],
  };
  const dst = { owners: GEO, srs: WGS, elements: [{ id: 7, label: 'Wells', ownerId: 1 }], links: [{ id: 70, targetId: 7, targetType: 'Element', parentId: 0 }] };

  it.each([
    ['the one entry of the alert', false, { featureStatus: 'custom_started', w1: 'None', w2: 'Add' }],
    ['the whole feature matching when the alert is about all entries', true, { featureStatus: 'inactive', w1: undefined, w2: undefined }],
  ])('unmatches the dependent Moma nodes, then %s, and removes the notifications', async (_n, allEntries, expected) => {
    const { store } = await loadedStore(src, dst);
    await store.dispatch(startMomaTreeAutoMatch());
    await settle();
    store.dispatch(partialAutoMatch([store.getState().migration.featureMatching.entries['6->']!]));
    const entry = store.getState().migration.featureMatching.entries['5->']!;
    const dependents = entry.dependents!;
    expect(dependents).toEqual([{ id: '11->', type: 'momaMatching' }]);
    store.dispatch(showAlertMessage('Can\'t abort', 'confirmUnmatch', dependents, entry, allEntries));
    let removed = 0;
    await store.dispatch(unmatchMomaToo(store.getState().migration.ui.latestAlert, { removeAll: () => removed++ }));
    await settle();
    const fm = store.getState().migration.featureMatching;
    expect(store.getState().migration.momaMatching.entries['11->']!.status).toBe('None');
    expect(store.getState().migration.momaMatching.entries['11->']!.dependencies).toBeUndefined();
    expect({ featureStatus: fm.status, w1: fm.entries['5->']?.status, w2: fm.entries['6->']?.status }).toEqual(expected);
    expect(fm.entries['5->']?.dependents).toBeUndefined();
    expect(removed).toBe(1);
  });
});

describe('single features matched inside their classes', () => {
  it('pairs by name in the class, keeps the order of the children and adds the rest', async () => {
    const { store } = await loadedStore(
      { owners: GEO, srs: WGS, classes: [cls(11, 'geo', 'w', { features: [feature(1, 'a'), feature(2, 'b'), feature(3, 'c'), feature(4, 'a')] })] },
      { owners: GEO, srs: WGS, classes: [cls(21, 'geo', 'w', { features: [feature(7, 'c'), feature(8, 'a'), feature(9, 'x'), feature(10, 'a')] })] },
    );
    store.dispatch(startCustomMatch());
    const entries = () => store.getState().migration.featureMatching.entries;
    const given = ['1->', '2->', '3->', '4->'].map((id) => entries()[id]!);
    store.dispatch(partialAutoMatch(given));
    expect(entries()['geo.w->geo.w']!.children).toEqual(['1->8', '2->', '3->7', '4->10', '->9']);
    expect(statusOf(Object.fromEntries(entries()['geo.w->geo.w']!.children!.map((id) => [id, entries()[id]])))).toEqual({
      '1->8': 'None',
      '2->': 'Add',
      '3->7': 'None',
      '4->10': 'None',
      '->9': 'None',
    });
  });
});

describe('Moma partial matching', () => {
  const el = (id: number, label: string, ownerId = 1) => ({ id, label, ownerId });
  const link = (id: number, targetId: number, parentId: number) => ({ id, targetId, targetType: 'Element', parentId });

  it('pairs the parents first, then matches the node among the pair\'s destination children', async () => {
    const { store } = await loadedStore(
      { owners: GEO, elements: [el(1, 'P'), el(2, 'C')], links: [link(10, 1, 0), link(11, 2, 10)] },
      { owners: GEO, elements: [el(7, 'P'), el(8, 'C')], links: [link(70, 7, 0), link(71, 8, 70)] },
    );
    const { startMomaTreeCustomMatch, setMomaTreeEntryStatus } = await import('../src/state/migration/momaMatching');
    store.dispatch(startMomaTreeCustomMatch());
    store.dispatch(setMomaTreeEntryStatus(store.getState().migration.momaMatching.entries['11->']!));
    await new Promise((r) => setTimeout(r, 250));
    const entries = store.getState().migration.momaMatching.entries;
    expect(entries['10->70']).toMatchObject({ status: 'None', parent: 'ROOT' });
    expect(entries['11->71']).toMatchObject({ status: 'None', parent: '10->70' });
    expect(entries['10->70']!.children).toEqual(['11->71']);
    expect(entries['ROOT']!.children).toEqual(['10->70']);
    expect(store.getState().migration.momaMatching.status).toBe('auto_started');
  });

  it.each([
    ['another owner on the destination', [{ id: 1, name: 'geo' }], { '10->': 'Add', '->70': 'None' }, 2],
    ['an owner the destination lacks', [{ id: 9, name: 'bio' }], { '10->': 'None', '11->': 'None', '->70': 'None' }, 9],
  ])('same label, %s', async (_n, dstOwners, expected, dstOwner) => {
    const { store } = await loadedStore(
      { owners: [...GEO, { id: 2, name: 'other' }], elements: [el(1, 'P'), el(2, 'C')], links: [link(10, 1, 0), link(11, 2, 10)] },
      { owners: [...dstOwners, { id: 2, name: 'other' }], elements: [el(7, 'P', dstOwner)], links: [link(70, 7, 0)] },
    );
    await store.dispatch(startMomaTreeAutoMatch());
    const entries = store.getState().migration.momaMatching.entries;
    for (const [id, status] of Object.entries(expected)) expect(entries[id]?.status).toBe(status);
  });

  it('equal sibling nodes pair in the order both sides list them, each with its own destination node', async () => {
    const cases = [
      { name: 'one on the destination', dst: [7], links: [70], expected: ['10->70', '11->', 'ROOT'] },
      { name: 'two on the destination', dst: [7, 8], links: [70, 71], expected: ['10->70', '11->71', 'ROOT'] },
      { name: 'three on the destination', dst: [7, 8, 9], links: [70, 71, 72], expected: ['10->70', '11->71', '->72', 'ROOT'].sort() },
    ];
    for (const c of cases) {
      const { store } = await loadedStore(
        { owners: GEO, elements: [el(1, 'P'), el(2, 'P')], links: [link(10, 1, 0), link(11, 2, 0)] },
        { owners: GEO, elements: c.dst.map((id) => el(id, 'P')), links: c.links.map((id, i) => link(id, c.dst[i]!, 0)) },
      );
      await store.dispatch(startMomaTreeAutoMatch());
      expect(Object.keys(store.getState().migration.momaMatching.entries).sort(), c.name).toEqual(c.expected);
    }
  });
});

describe('Moma matched before the features', () => {
  // A class on both sides (one feature placed by a Moma node, one that
  // differs), a class only on the destination, and a class only on the source.
  const src = {
    owners: GEO,
    srs: WGS,
    classes: [
      cls(11, 'geo', 'faults', { features: [feature(1, 'A'), feature(2, 'B', { throw: '3' })] }),
      cls(12, 'geo', 'new', { features: [feature(3, 'N')] }),
    ],
    elements: [{ id: 1, label: 'Faults', ownerId: 1 }],
    links: [
      { id: 10, targetId: 1, targetType: 'Element', parentId: 0 },
      { id: 11, targetId: 1, targetType: 'Feature', parentId: 10 },
    ],
  };
  const dst = {
    owners: GEO,
    srs: WGS,
    classes: [
      cls(21, 'geo', 'faults', { features: [feature(5, 'A'), feature(6, 'B', { throw: '4' })] }),
      cls(22, 'geo', 'horizons', { features: [feature(7, 'H1'), feature(8, 'H2')] }),
    ],
    elements: [{ id: 7, label: 'Faults', ownerId: 1 }],
    links: [{ id: 70, targetId: 7, targetType: 'Element', parentId: 0 }],
  };
  const view = (fm: { entries: Record<string, Rec> }) =>
    Object.fromEntries(
      Object.entries(fm.entries).map(([id, e]) => [id, { status: e.status, children: [...(e.children ?? [])].sort() }]),
    );

  it('auto-matches the features, so either order gives the same feature matching', async () => {
    const first = await loadedStore(src, dst);
    await first.store.dispatch(startMomaTreeAutoMatch());
    await settle();
    const momaFirst = first.store.getState().migration.featureMatching;
    const second = await loadedStore(src, dst);
    second.store.dispatch(startAutoMatch());
    await second.store.dispatch(startMomaTreeAutoMatch());
    await settle();
    const featuresFirst = second.store.getState().migration.featureMatching;
    expect(view(momaFirst)).toEqual(view(featuresFirst));
    // Each side's real contents: the pair with its features matched by name,
    // the source-only class and feature to be added, the destination's class
    // with both its features.
    expect(view(momaFirst)).toMatchObject({
      'geo.faults->geo.faults': { status: 'None', children: ['1->5', '2->6'] },
      '1->5': { status: 'None' },
      '2->6': { status: 'Conflict' },
      'geo.new->': { status: 'Add', children: ['3->'] },
      '3->': { status: 'Add' },
      '->geo.horizons': { status: 'None', children: ['->7', '->8'] },
    });
    expect(momaFirst.entries['1->5']!.dependents).toEqual([{ id: '11->', type: 'momaMatching' }]);
    // The features' Auto match is not needed any more; the plan takes the features.
    expect(momaFirst.status).toBe('custom_started');
  });

  it('after a custom match of the features a destination class keeps its features', async () => {
    const { store } = await loadedStore(src, dst);
    store.dispatch(startCustomMatch());
    await store.dispatch(startMomaTreeAutoMatch());
    await settle();
    const entries = store.getState().migration.featureMatching.entries;
    expect([...entries['->geo.horizons']!.children!].sort()).toEqual(['->7', '->8']);
    expect(entries['geo.faults->geo.faults']!.children).toContain('1->5');
  });

  it('the features\' abort is refused while Moma depends on them, and gives the auto match back after the Moma abort', async () => {
    const { store } = await loadedStore(src, dst);
    await store.dispatch(startMomaTreeAutoMatch());
    await settle();
    expect(selectFeatureHasDependents(store.getState())).toBe(true);
    await store.dispatch(clearMomaTreeMatching());
    await settle();
    expect(selectFeatureHasDependents(store.getState())).toBe(false);
    store.dispatch(clearMatchedTrees());
    expect(store.getState().migration.featureMatching.status).toBe('inactive');
    store.dispatch(startAutoMatch());
    expect(store.getState().migration.featureMatching.entries['2->6']!.status).toBe('Conflict');
  });

  it.each([
    ['the node whose owner is missing', '20->', { label: 'Bio', owner: 'bio', self: true }],
    ['a node below it', '21->', { label: 'Bio', owner: 'bio', self: false }],
    ['a node whose owner is there', '11->', null],
  ])('names the missing owner of %s', async (_n, id, expected) => {
    const withForeign = {
      ...src,
      owners: [...GEO, { id: 2, name: 'bio' }],
      elements: [...src.elements, { id: 2, label: 'Bio', ownerId: 2 }, { id: 3, label: 'Inner', ownerId: 1 }],
      links: [...src.links, { id: 20, targetId: 2, targetType: 'Element', parentId: 0 }, { id: 21, targetId: 3, targetType: 'Element', parentId: 20 }],
    };
    const { store } = await loadedStore(withForeign, dst);
    await store.dispatch(startMomaTreeAutoMatch());
    await settle();
    const entries = store.getState().migration.momaMatching.entries;
    expect(entries[id]?.status).toBe(id === '11->' ? 'Add' : 'None');
    expect(missingOwnerOf(entries, id, new Set(['geo']))).toEqual(expected);
  });
});
