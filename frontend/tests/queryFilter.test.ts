import { describe, expect, it } from 'vitest';
import { evaluateQueryFilter, nameMatches, chooseQueryFilter } from '../src/state/migration/queryFilter';
import { GEO, WGS, cls, feature, loadedStore } from './compareFixtures';
import { deriveClass } from '../src/state/migration/derived';

type Rec = Record<string, any>;
const on = (value: string) => ({ isEnabled: true, value });
const off = (value: string) => ({ isEnabled: false, value });
const fc = (extra: Rec = {}) =>
  JSON.stringify({ name: '', owner: [on('geo')], geometryType: [on('Pointset')], zAxisDomain: [on('Height')], tag: [on('Default')], ...extra });

function derived(c: Rec): Rec {
  const byId: Record<string, Rec> = {};
  for (const f of c.features) byId[f.id] = f;
  return deriveClass({ ...c, id: `${c.owner}.${c.name}`, features: c.features.map((f: Rec) => f.id) }, byId);
}

describe('query filters', () => {
  it.each([
    ['well*', 'Well1', true],
    ['well*', 'wells', true],
    ['well*', 'deep_well', false],
    ['w?ll', 'Well', true],
    ['w?ll', 'wall', true],
    ['w?ll', 'wel', false],
    ['a.b', 'axb', false],
    ['', 'anything', true],
  ])('pattern %s on %s: %s', (pattern, name, expected) => {
    expect(nameMatches(pattern, name)).toBe(expected);
  });

  const classes = [
    derived(cls(1, 'geo', 'wells', { objectProperties: [{ name: 'depth', type: 'Long' }, { name: 't', type: 'Text' }], features: [
      feature(10, 'a', { depth: '10', t: 'x' }),
      feature(11, 'b', { depth: '', t: 'x' }),
      feature(12, 'c', { t: 'x' }),
      feature(13, 'd', { depth: '9' }),
    ] })),
    derived(cls(2, 'geo', 'tins', { featureType: 'Tin', objectProperties: [{ name: 'depth', type: 'Text' }], features: [feature(20, 'e', { depth: '50' })] })),
  ];

  it.each([
    ['no filter at all', {}, 'classes', [`geo.wells`, 'geo.tins']],
    ['class filter', { fcFilter: fc() }, 'classes', ['geo.wells']],
    ['all owners disabled', { fcFilter: fc({ owner: [off('geo')] }) }, 'classes', []],
    ['invalid JSON', { fcFilter: '{' }, 'classes', []],
    [
      'integer rule >= 10',
      { attributeFilter: JSON.stringify([{ attribute: 'depth', type: 'RuleInteger', operator: '>=', value: 10 }]) },
      'features',
      [10],
    ],
    [
      'class filter and rules together',
      { fcFilter: fc({ geometryType: [on('Triangulated Surface')] }), attributeFilter: JSON.stringify([{ attribute: 't', type: 'RuleText', operator: 'Contains', value: 'x' }]) },
      'features',
      [],
    ],
  ])('%s', (_n, filter, kind, ids) => {
    const s = evaluateQueryFilter(filter, classes);
    expect(s.kind).toBe(kind);
    expect(s.items.map((r) => r.id)).toEqual(ids);
  });

  it('a failing get_query_filter is shown and changes nothing', async () => {
    const { store, bridge } = await loadedStore({ owners: GEO, srs: WGS, classes: [cls(1, 'geo', 'a')] }, { owners: GEO, srs: WGS });
    bridge.failing.set('get_query_filter', 'filter 4 is gone');
    await store.dispatch(chooseQueryFilter(4));
    expect(store.getState().gui.latestErrorMessage.message).toBe(
      'The query filter could not be loaded from the source server src.example:7001: filter 4 is gone',
    );
    expect(store.getState().migration.featureMatching.status).toBe('inactive');
    expect(bridge.callsOf('get_query_filter')[0]!.args.payload).toBe(4);
  });

  it('a chosen filter starts a custom match and matches the selected classes', async () => {
    const { store, bridge } = await loadedStore(
      { owners: GEO, srs: WGS, classes: [cls(1, 'geo', 'a', { features: [feature(3, 'f')] }), cls(2, 'geo', 'b')] },
      { owners: GEO, srs: WGS },
    );
    bridge.handlers.set('get_query_filter', () => ({ fcFilter: fc({ name: 'a' }) }));
    await store.dispatch(chooseQueryFilter(1));
    const entries = store.getState().migration.featureMatching.entries;
    expect(entries['geo.a->']!.status).toBe('Add');
    expect(entries['3->']!.status).toBe('Add');
    expect(entries['geo.b->']!.status).toBe('None');
  });
});

describe('a chosen filter that selects nothing to match', () => {
  it.each<[string, Rec, RegExp]>([
    ['a filter the page cannot read', { fcFilter: 'Faults' }, /its class filter is not JSON/],
    ['a filter that selects nothing', { fcFilter: fc({ name: 'nothing of that name' }) }, /./],
  ])('%s is said so and begins no custom match', async (_name, filter, error) => {
    const { selectNothingToMigrate } = await import('../src/state/compareSelectors');
    const { store, bridge } = await loadedStore(
      { owners: GEO, srs: WGS, classes: [cls(1, 'geo', 'a', { features: [feature(3, 'f')] })] },
      { owners: GEO, srs: WGS },
    );
    bridge.handlers.set('get_query_filter', () => filter);
    await store.dispatch(chooseQueryFilter(1));
    expect(store.getState().gui.latestErrorMessage.message).toMatch(error);
    expect(store.getState().migration.featureMatching.status).toBe('inactive');
    expect(selectNothingToMigrate(store.getState())).toBe(
      'Nothing to migrate yet: match the panels below ("Auto match" or "Custom match") to see what differs.',
    );
  });
});

describe('filters the page cannot read', () => {
  it.each([
    ['a class filter that is a name', { fcFilter: 'Faults' }, 'its class filter is not JSON'],
    ['an attribute filter that is an expression', { attributeFilter: 'throw > 2' }, 'its attribute filter is not JSON'],
    ['an attribute filter that is an object', { attributeFilter: '{"a":1}' }, 'its attribute filter is not a JSON list of rules'],
    ['a class filter that is a list', { fcFilter: '[]' }, 'its class filter is not a JSON object'],
  ])('%s says why', (_name, filter, why) => {
    expect(evaluateQueryFilter(filter, []).unreadable).toBe(why);
  });

  it('a readable filter has no such word', () => {
    expect(evaluateQueryFilter({ attributeFilter: '[]' }, []).unreadable).toBeUndefined();
  });
});
