import { describe, expect, it } from 'vitest';
import { rootReducer, type RootState } from '../src/state/store';
import { initialGuiState, loadSettings, setFooterOffsetRecord, setTheme, showErrorMessageRecord } from '../src/state/gui';
import { persistStateDone, startPersistState } from '../src/state/app';
import {
  addServerRecord,
  editServerRecord,
  rehydrateServers,
  removeServerRecord,
} from '../src/state/serverList';
import {
  rehydrateMigrationGUI,
  showAlertRecord,
  toggleColorMapsTreeRecord,
  toggleMatchedFeatureTreeRecord,
  toggleMomaTree,
} from '../src/state/migration/ui';
import { clearMigration } from '../src/state/migration/common';
import { clearData } from '../src/state/rawData';
import { locationChanged, Navigator, push, routerMiddleware } from '../src/state/router';
import { emptyServerFields, type ServerEntry } from '../src/state/serverTypes';

const initial = (): RootState => rootReducer(undefined, { type: '@@INIT' });

const entry = (id: number, over: Partial<ServerEntry> = {}): ServerEntry => ({
  ...emptyServerFields(),
  id,
  host: `h${id}`,
  port: 9000,
  user: 'u',
  serverType: 'storage',
  ...over,
});

describe('initial state', () => {
  it('has the six slices in order and the documented defaults', () => {
    const s = initial();
    expect(Object.keys(s)).toEqual(['router', 'serverList', 'app', 'migration', 'rawData', 'gui']);
    expect(s.router.location).toBeNull();
    expect(s.serverList).toEqual([]);
    expect(s.app.isPersisting).toBe(false);
    expect(Object.keys(s.migration)).toEqual([
      'featureMatching',
      'colorScaleMatching',
      'colorMapMatching',
      'settings',
      'ui',
      'transactions',
      'momaMatching',
    ]);
    expect(s.gui).toMatchObject({
      theme: 'light',
      themeList: ['dark', 'light'],
      footerOffset: 0,
      latestErrorMessage: { message: '', time: 0 },
      highlightColor: { dark: '#00aaa0', light: '#00aaa0' },
    });
    expect(s.migration.ui).toMatchObject({
      featureTreeToggled: true,
      colorScalesTreeToggled: true,
      colorMapsTreeToggled: true,
      srsTreeToggled: true,
      momaTreeToggled: true,
      latestAlert: { message: '', time: 0 },
    });
    expect(s.migration.settings).toMatchObject({ source: -1, destination: -1 });
    expect(s.migration.transactions).toEqual({ status: 'None', progress: 0 });
    expect(s.rawData.source).toMatchObject({ id: null, isFetching: false, queryFilter: [] });
    expect(s.rawData.destination).not.toHaveProperty('queryFilter');
  });

  it('an action no reducer handles leaves every slice the same object', () => {
    const s = initial();
    const next = rootReducer(s, { type: 'SOMETHING_ELSE' });
    for (const key of Object.keys(s) as (keyof RootState)[]) expect(next[key]).toBe(s[key]);
  });
});

describe('gui', () => {
  it.each([
    ['theme only', { theme: 'dark' }, 'dark', 0],
    ['offset only', { footerOffset: 120 }, 'light', 120],
    ['both', { theme: 'dark', footerOffset: -20 }, 'dark', -20],
    ['empty record', {}, 'light', 0],
    ['no payload', undefined, 'light', 0],
  ])('GUI_REHYDRATE with %s', (_name, payload, theme, offset) => {
    const s = rootReducer(initial(), loadSettings(payload as any));
    expect(s.gui.theme).toBe(theme);
    expect(s.gui.footerOffset).toBe(offset);
  });

  it('action records carry their fields beside the type', () => {
    expect(setTheme('dark')).toEqual({ type: 'GUI_SET_THEME', theme: 'dark' });
    expect(setFooterOffsetRecord(5)).toEqual({ type: 'GUI_SET_FOOTER_OFFSET', offset: 5 });
    expect(showErrorMessageRecord('x', 3)).toEqual({ type: 'SHOW_ERROR_MESSAGE', message: 'x', time: 3 });
  });

  it('two errors with the same text but different times are two errors', () => {
    const a = rootReducer(initial(), showErrorMessageRecord('boom', 1));
    const b = rootReducer(a, showErrorMessageRecord('boom', 2));
    expect(b.gui.latestErrorMessage).toEqual({ message: 'boom', time: 2 });
    expect(b.gui.latestErrorMessage).not.toBe(a.gui.latestErrorMessage);
  });

  it('set theme and offset', () => {
    let s = rootReducer(initial(), setTheme('dark'));
    s = rootReducer(s, setFooterOffsetRecord(100));
    expect(s.gui.theme).toBe('dark');
    expect(s.gui.footerOffset).toBe(100);
    expect(s.gui.colors).toBe(initialGuiState.colors);
  });
});

describe('app', () => {
  it('persist start and done flip the flag', () => {
    const started = rootReducer(initial(), startPersistState());
    expect(started.app.isPersisting).toBe(true);
    expect(rootReducer(started, persistStateDone()).app.isPersisting).toBe(false);
  });
});

describe('serverList', () => {
  it('ADD_SERVER appends an entry of serverType "storage" with the given fields', () => {
    const s = rootReducer(initial(), addServerRecord(11, { host: 'a', port: 1, user: 'u', label: 'A' }));
    expect(s.serverList).toHaveLength(1);
    expect(s.serverList[0]).toMatchObject({ id: 11, host: 'a', port: 1, user: 'u', label: 'A', serverType: 'storage', password: '', ssl_cert: '' });
  });

  it('two entries with the same label and host are two entries', () => {
    let s = rootReducer(initial(), addServerRecord(1, { host: 'a', port: 1, user: 'u', label: 'L' }));
    s = rootReducer(s, addServerRecord(2, { host: 'a', port: 1, user: 'u', label: 'L' }));
    expect(s.serverList.map((e) => e.id)).toEqual([1, 2]);
  });

  it.each([
    ['known id', 2, ['h1', 'new', 'h3']],
    ['unknown id', 9, ['h1', 'h2', 'h3']],
  ])('EDIT_SERVER with %s', (_name, id, hosts) => {
    const start = rootReducer(initial(), rehydrateServers([entry(1), entry(2, { serverType: 'other' }), entry(3)]));
    const s = rootReducer(start, editServerRecord(id, { ...entry(0), host: 'new' }));
    expect(s.serverList.map((e) => e.host)).toEqual(hosts);
    const edited = s.serverList.find((e) => e.id === 2)!;
    expect(edited.serverType).toBe('other');
  });

  it.each([
    ['removes the entry', removeServerRecord(2), [1, 3]],
    ['unknown id keeps all', removeServerRecord(5), [1, 2, 3]],
    ['rehydrate replaces', rehydrateServers([entry(7)]), [7]],
    ['rehydrate without list keeps', rehydrateServers(undefined), [1, 2, 3]],
  ] as const)('%s', (_name, action, ids) => {
    const start = rootReducer(initial(), rehydrateServers([entry(1), entry(2), entry(3)]));
    expect(rootReducer(start, action).serverList.map((e) => e.id)).toEqual(ids);
  });
});

describe('migration ui', () => {
  it('REHYDRATE_MIGRATION_GUI sets the four flags; a missing one becomes absent', () => {
    const s = rootReducer(initial(), rehydrateMigrationGUI({ colorMapsTreeToggled: false, srsTreeToggled: true, colorScalesTreeToggled: true }));
    expect(s.migration.ui).not.toHaveProperty('featureTreeToggled');
    expect(s.migration.ui.colorMapsTreeToggled).toBe(false);
    expect(s.migration.ui.momaTreeToggled).toBe(true);
  });

  it('tree records set the flag, TOGGLE_MOMA_TREE inverts', () => {
    let s = rootReducer(initial(), toggleMatchedFeatureTreeRecord(false));
    s = rootReducer(s, toggleColorMapsTreeRecord(false));
    s = rootReducer(s, toggleMomaTree());
    expect(s.migration.ui).toMatchObject({ featureTreeToggled: false, colorMapsTreeToggled: false, momaTreeToggled: false });
    expect(rootReducer(s, toggleMomaTree()).migration.ui.momaTreeToggled).toBe(true);
  });

  it('SHOW_ALERT stores the six fields', () => {
    const s = rootReducer(initial(), showAlertRecord('m', 'confirmUnmatch', [{ id: 'a' }], { id: 'e' }, true, 99));
    expect(s.migration.ui.latestAlert).toEqual({
      message: 'm',
      messageType: 'confirmUnmatch',
      dependents: [{ id: 'a' }],
      entry: { id: 'e' },
      allEntries: true,
      time: 99,
    });
  });

  it('CLEAR_ALL_MIGRATION resets the matching slices only', () => {
    const s0 = initial();
    const changed: RootState = {
      ...s0,
      migration: { ...s0.migration, featureMatching: { ...s0.migration.featureMatching, status: 'custom_started' } },
    };
    const s = rootReducer(changed, clearMigration());
    expect(s.migration.featureMatching.status).toBe('inactive');
    expect(s.migration.ui).toBe(changed.migration.ui);
  });
});

describe('rawData and router', () => {
  it.each([
    ['SOURCE_TARGET', 'source', 'destination'],
    ['DESTINATION_TARGET', 'destination', 'source'],
  ] as const)('CLEAR_DATA for %s clears only its side', (target, side, other) => {
    const s0 = initial();
    const loaded: RootState = {
      ...s0,
      rawData: {
        source: { ...s0.rawData.source, id: 1, owners: { 1: {} } },
        destination: { ...s0.rawData.destination, id: 2, owners: { 2: {} } },
      },
    };
    const s = rootReducer(loaded, clearData(target));
    expect(s.rawData[side].id).toBeNull();
    expect(s.rawData[side].owners).toEqual({});
    expect(s.rawData[other]).toBe(loaded.rawData[other]);
  });

  it('the router slice mirrors the reported location', () => {
    const s = rootReducer(initial(), locationChanged({ pathname: '/compare', search: '', hash: '' }));
    expect(s.router.location).toEqual({ pathname: '/compare', search: '', hash: '' });
  });
});

describe('router middleware', () => {
  it('navigation requested as an action goes to the router, also when asked before it is rendered', () => {
    const navigator = new Navigator();
    const seen: string[] = [];
    const passed: unknown[] = [];
    const dispatch = routerMiddleware(navigator)({} as never)((a: unknown) => {
      passed.push(a);
      return a;
    });
    dispatch(push('/compare'));
    expect(seen).toEqual([]);
    navigator.attach((p) => seen.push(p));
    dispatch(push('/preferences'));
    dispatch({ type: 'OTHER' });
    expect(seen).toEqual(['/compare', '/preferences']);
    expect(passed).toEqual([{ type: 'OTHER' }]);
  });
});
