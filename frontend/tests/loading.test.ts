import { describe, expect, it } from 'vitest';
import { FakeBridge, settle } from './fakeBridge';
import { createAppStore } from '../src/state/store';
import { fetchSideData, releaseFeatureLock } from '../src/state/rawData';
import { selectHaveBoth, selectIncompleteSides, selectSourceLists } from '../src/state/migration/derived';
import { selectCanPrepareMigration, selectNothingToMigrate } from '../src/state/compareSelectors';
import { startAutoMatch } from '../src/state/migration/featureMatching';
import { DESTINATION, GEO, SOURCE, WGS, cls, feature, loadedStore, serve, server, type Catalogue } from './compareFixtures';

describe('loading a side', () => {
  it('keys classes by owner and name and keeps classes of different owners apart', async () => {
    const { store } = await loadedStore(
      {
        owners: [...GEO, { id: 2, name: 'bio' }],
        srs: WGS,
        classes: [cls(11, 'geo', 'wells', { features: [feature(5, 'w1')] }), cls(12, 'bio', 'wells')],
      },
      { owners: GEO },
    );
    const raw = store.getState().rawData.source;
    expect(Object.keys(raw.featureClasses).sort()).toEqual(['bio.wells', 'geo.wells']);
    expect(raw.featureClasses['geo.wells']).toMatchObject({ id: 'geo.wells', internalId: 11, features: [5] });
    expect(raw.features['5']).toMatchObject({ featureClassId: 'geo.wells', featureClassInternalId: 11 });
    expect(raw.isFetching).toBe(false);
  });

  it('keeps the classes, colour scales and maps and query filters the listings name but cannot show apart, with their reasons', async () => {
    const { store } = await loadedStore(
      {
        owners: GEO,
        srs: WGS,
        classes: [
          cls(11, 'geo', 'wells', { features: [feature(5, 'w1')] }),
          { id: 30, name: 'Logs', owner: 'geo', leftOut: 'value of attribute drilled of feature 3000 (Well 1) is a colour or a time' },
        ],
        colorScales: [
          { id: 74, label: 'Velocity', leftOut: 'a continuous scale without intervals' },
          { id: 71, label: 'Heat', type: 'Continuous', values: [] },
        ],
        colorMaps: [{ id: 63, label: 'Future', leftOut: "the server's map type is not one the client knows" }],
        queryFilters: [
          { id: 81, name: 'Shallow faults', hasAttributeFilter: true, hasFcFilter: false },
          { id: 83, name: 'North area', leftOut: 'it has neither an attribute filter nor a feature-class filter' },
        ],
      },
      { owners: GEO, colorScales: [{ id: 9, label: 'Empty', leftOut: 'a continuous scale without intervals' }] },
    );
    const both = store.getState().rawData;
    expect(Object.keys(both.source.colorScales)).toEqual(['71']);
    expect(both.source.leftOutColorScales).toEqual([{ id: 74, label: 'Velocity', reason: 'a continuous scale without intervals' }]);
    expect(both.destination.leftOutColorScales).toEqual([{ id: 9, label: 'Empty', reason: 'a continuous scale without intervals' }]);
    expect(both.destination.colorScales).toEqual({});
    expect(both.source.colorMaps).toEqual({});
    expect(both.source.leftOutColorMaps).toEqual([{ id: 63, label: 'Future', reason: "the server's map type is not one the client knows" }]);
    expect(both.source.queryFilter!.map((f) => f.name)).toEqual(['Shallow faults']);
    expect(both.source.leftOutQueryFilters).toEqual([
      { id: 83, name: 'North area', reason: 'it has neither an attribute filter nor a feature-class filter' },
    ]);
    const raw = store.getState().rawData.source;
    expect(Object.keys(raw.featureClasses)).toEqual(['geo.wells']);
    expect(raw.leftOutClasses).toEqual([
      { id: 'geo.Logs', internalId: 30, reason: 'value of attribute drilled of feature 3000 (Well 1) is a colour or a time' },
    ]);
    expect(selectSourceLists(store.getState()).classes.map((c) => c.id)).toEqual(['geo.wells']);
  });

  it('a failing list is shown, marks the side incomplete and blocks the migration until a reload succeeds', async () => {
    const src = {
      owners: GEO,
      srs: WGS,
      classes: [cls(11, 'geo', 'wells', { features: [feature(5, 'w1')] })],
    };
    const dst = { owners: GEO, srs: WGS, classes: [cls(21, 'geo', 'wells', { features: [feature(6, 'w1')] })] };
    const { store, bridge } = await loadedStore(src, dst, { [DESTINATION.host]: ['list_feature_tree'] });
    const s = store.getState();
    expect(s.rawData.destination.failures.featureClasses).toBe('list_feature_tree failed on dst.example');
    expect(s.gui.latestErrorMessage.message).toBe(
      'The feature classes of the destination server dst.example:7002 could not be loaded: list_feature_tree failed on dst.example',
    );
    expect(selectIncompleteSides(s).destination).toBe(true);
    // the match would mark the class "Add" and the plan would duplicate it
    store.dispatch(startAutoMatch());
    expect(selectCanPrepareMigration(store.getState())).toBe(false);
    bridge.failing.clear();
    serve(bridge, { [SOURCE.host]: src, [DESTINATION.host]: dst });
    const { reloadSide } = await import('../src/state/migration/settings');
    await store.dispatch(reloadSide('destination'));
    expect(selectIncompleteSides(store.getState()).destination).toBe(false);
  });

  it('a failure of the owners keeps the side chosen, marked as not loaded, and requests nothing else', async () => {
    const { store, bridge } = await loadedStore({ owners: GEO }, { owners: GEO }, { [SOURCE.host]: ['list_owners'] });
    const side = store.getState().rawData.source;
    expect(side).toMatchObject({ id: SOURCE.id, isFetching: false, failures: { owners: 'list_owners failed on src.example' } });
    // The side is not there for matching, and the queue says why nothing can be migrated.
    expect(selectHaveBoth(store.getState())).toBe(false);
    expect(selectNothingToMigrate(store.getState())).toBe('Nothing to migrate: choose a source server that can be loaded.');
    expect(bridge.callsOf('list_srs').filter((c) => c.args.login.host === SOURCE.host)).toHaveLength(0);
    expect(store.getState().gui.latestErrorMessage.message).toBe(
      'The source server src.example:7001 could not be loaded: list_owners failed on src.example',
    );
  });

  it('an entry without password is not logged in with an empty one; saving its password loads the side', async () => {
    const bridge = new FakeBridge();
    serve(bridge, { [SOURCE.host]: { owners: GEO, srs: WGS, classes: [cls(11, 'geo', 'wells')] } });
    const noPassword = { ...SOURCE, password: '' };
    const { store } = createAppStore(bridge, { preloadedState: { serverList: [noPassword, DESTINATION] } as any });
    const { chooseServer } = await import('../src/state/migration/settings');
    await store.dispatch(chooseServer('source', SOURCE.id));
    await settle();
    expect(bridge.calls.filter((c) => c.args?.login)).toHaveLength(0);
    expect(store.getState().rawData.source).toMatchObject({ id: SOURCE.id, isFetching: false, passwordMissing: true });
    expect(store.getState().gui.latestErrorMessage.message).toBe(
      'No password is held for the source server src.example:7001: enter it under Preferences (Edit), and the source loads once it is saved.',
    );
    const { editServer } = await import('../src/state/serverList');
    store.dispatch(editServer(SOURCE.id, { ...noPassword, password: 'pw' }));
    await settle();
    expect(store.getState().rawData.source.passwordMissing).toBe(false);
    expect(Object.keys(store.getState().rawData.source.featureClasses)).toEqual(['geo.wells']);
    expect(bridge.callsOf('list_owners').map((c) => c.args.login.password)).toEqual(['pw']);
  });

  it('both sides refusing the login say which server each is', async () => {
    const bridge = new FakeBridge();
    const named = { ...server(1, '127.0.0.1'), label: 'demo source' };
    const bare = { ...server(2, '127.0.0.1'), label: '' };
    bridge.handlers.set('list_owners', () => {
      throw 'Invalid user name or password';
    });
    const { store } = createAppStore(bridge, { preloadedState: { serverList: [named, bare] } as any });
    const shown: string[] = [];
    store.subscribe(() => {
      const m = store.getState().gui.latestErrorMessage.message;
      if (m !== '' && m !== shown[shown.length - 1]) shown.push(m);
    });
    const { chooseServer } = await import('../src/state/migration/settings');
    await store.dispatch(chooseServer('source', named.id));
    await store.dispatch(chooseServer('destination', bare.id));
    await settle();
    expect(shown).toEqual([
      'The source server "demo source" (127.0.0.1:7001) could not be loaded: Invalid user name or password',
      'The destination server 127.0.0.1:7002 could not be loaded: Invalid user name or password',
    ]);
  });

  it('drops the answers of an outdated load of the same side', async () => {
    const bridge = new FakeBridge();
    const first = server(1, 'first');
    const second = server(3, 'second');
    serve(bridge, {
      first: { owners: GEO, srs: WGS, classes: [cls(1, 'geo', 'old')] },
      second: { owners: GEO, srs: WGS, classes: [cls(2, 'geo', 'new')] },
    });
    const slow = bridge.handlers.get('list_feature_tree')!;
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    bridge.handlers.set('list_feature_tree', async (args: any) => {
      if (args.login.host === 'first') await gate;
      return slow(args);
    });
    const { store } = createAppStore(bridge, { preloadedState: { serverList: [first, second] } as any });
    const a = store.dispatch(fetchSideData('SOURCE_TARGET', first));
    await settle();
    await store.dispatch(fetchSideData('SOURCE_TARGET', second));
    release();
    await a;
    await settle();
    expect(Object.keys(store.getState().rawData.source.featureClasses)).toEqual(['geo.new']);
    expect(store.getState().rawData.source.id).toBe(3);
    expect(store.getState().rawData.source.isFetching).toBe(false);
  });

  it('derives Moma nodes only for targets that exist on the side', async () => {
    const { store } = await loadedStore(
      {
        owners: GEO,
        srs: WGS,
        classes: [cls(11, 'geo', 'wells', { features: [feature(5, 'w1')] })],
        elements: [
          { id: 1, label: 'Top', ownerId: 1 },
          { id: 2, label: 'Foreign', ownerId: 99 },
        ],
        links: [
          { id: 10, targetId: 1, targetType: 'Element', parentId: 0 },
          { id: 11, targetId: 2, targetType: 'Element', parentId: 0 },
          { id: 12, targetId: 5, targetType: 'Feature', parentId: 10 },
          { id: 13, targetId: 77, targetType: 'Feature', parentId: 10 },
        ],
      },
      { owners: GEO },
    );
    const tree = selectSourceLists(store.getState()).momaTree;
    expect(tree.topLevelNodes.map((n) => n.label)).toEqual(['Top']);
    expect(tree.childMap['10']).toMatchObject([{ label: 'w1', type: 'FeatureNode', owner: 'geo' }]);
  });
});

describe('what the queue says while nothing is to be migrated', () => {
  it('with no server saved it points to where servers are added', () => {
    const { store } = createAppStore(new FakeBridge(), { preloadedState: { serverList: [] } as any });
    expect(selectNothingToMigrate(store.getState())).toBe(
      'Nothing to migrate: no server is saved yet. Add the source and the destination under Preferences ("Add TEV Storage").',
    );
  });

  it('a custom match with nothing chosen says so, not that every matched entry is equal', async () => {
    const catalogue = { owners: GEO, srs: [WGS], classes: [cls(1, 'geo', 'Faults', { features: [feature(10, 'a')] })] };
    const { store } = await loadedStore(catalogue, { owners: GEO, srs: [WGS], classes: [] });
    const { startCustomMatch } = await import('../src/state/migration/featureMatching');
    store.dispatch(startCustomMatch());
    expect(selectNothingToMigrate(store.getState())).toBe(
      'Nothing to migrate yet: nothing is chosen in the custom match. Click an entry and choose "Add" in its details, or "Abort" and "Auto match".',
    );
  });
});

describe('conflicts of features in matched classes', () => {
  it('are counted where nothing else is to be migrated, never read as every entry being equal', async () => {
    const side = (depth: string) => ({
      owners: GEO,
      srs: WGS,
      classes: [
        cls(1, 'geo', 'Faults', { objectProperties: [{ name: 'depth', type: 'Text' }], features: [feature(10, 'a', { depth }), feature(11, 'b', { depth })] }),
        cls(2, 'geo', 'Horizons', { objectProperties: [{ name: 'depth', type: 'Text' }], features: [feature(20, 'c', { depth })] }),
      ],
    });
    const { store } = await loadedStore(side('1'), side('2'));
    const { startAutoMatch } = await import('../src/state/migration/featureMatching');
    store.dispatch(startAutoMatch());
    expect(selectNothingToMigrate(store.getState())).toBe(
      'Nothing to migrate yet: 3 matched entries differ on both sides ("Conflict", listed in the summary). Resolve each in its details.',
    );
  });
});

describe('a lock of this user left on a feature', () => {
  const locked = { ...feature(6, 'w1'), lockedByMe: true };
  const catalogues = (): [Catalogue, Catalogue] => [
    { owners: GEO, srs: WGS, classes: [cls(11, 'geo', 'wells', { features: [feature(5, 'w1')] })] },
    { owners: GEO, srs: WGS, classes: [cls(21, 'geo', 'wells', { features: [locked] })] },
  ];

  it('does not make the feature differ, and is given back by release_feature_lock', async () => {
    const [src, dst] = catalogues();
    const { store, bridge } = await loadedStore(src, dst);
    store.dispatch(startAutoMatch());
    expect(store.getState().migration.featureMatching.entries['5->6']!.status).toBe('None');
    bridge.handlers.set('release_feature_lock', () => null);
    await store.dispatch(releaseFeatureLock('DESTINATION_TARGET', '6'));
    expect(bridge.callsOf('release_feature_lock').map((c) => c.args.payload)).toEqual([6]);
    expect(store.getState().rawData.destination.features['6']!.lockedByMe).toBeUndefined();
  });

  it('a release the server refuses says so and keeps the feature named', async () => {
    const [src, dst] = catalogues();
    const { store, bridge } = await loadedStore(src, dst);
    bridge.failing.set('release_feature_lock', 'Feature 6 is locked by other');
    await store.dispatch(releaseFeatureLock('DESTINATION_TARGET', '6'));
    expect(store.getState().gui.latestErrorMessage.message).toBe(
      'The lock of the Feature "w1" on the destination server dst.example:7002 could not be released: Feature 6 is locked by other',
    );
    expect(store.getState().rawData.destination.features['6']!.lockedByMe).toBe(true);
  });
});
