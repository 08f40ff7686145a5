import { describe, expect, it, vi } from 'vitest';
import { createAppStore } from '../src/state/store';
import { fetchState, persistState } from '../src/state/app';
import { addServer, editServer, rehydrateServers, removeServerSecrets } from '../src/state/serverList';
import { setFooterOffset, setTheme } from '../src/state/gui';
import {
  toggleColorMapsTree,
  toggleColorScalesTree,
  toggleMatchedFeatureTree,
  toggleSRSTree,
} from '../src/state/migration/ui';
import { emptyServerFields, type ServerEntry, type ServerFields } from '../src/state/serverTypes';
import { deferred, FakeBridge, settle } from './fakeBridge';

function make(file: Record<string, unknown> = {}, now = 1000) {
  const bridge = new FakeBridge(file);
  let clock = now;
  const { store, services } = createAppStore(bridge, { now: () => clock++ });
  return { bridge, store, services };
}

/** The texts of the errors raised from now on, in order (each raise has its own time). */
function errorsShown(store: ReturnType<typeof make>['store']): string[] {
  const shown: string[] = [];
  let last = store.getState().gui.latestErrorMessage.time;
  store.subscribe(() => {
    const { message, time } = store.getState().gui.latestErrorMessage;
    if (time !== last) shown.push(message);
    last = time;
  });
  return shown;
}

/** A store whose settings have been read (an empty file). */
async function ready(file: Record<string, unknown> = {}) {
  const made = make(file);
  await made.store.dispatch(fetchState());
  made.bridge.calls = [];
  return made;
}

const fields = (over: Partial<ServerFields> = {}): ServerFields => ({
  ...emptyServerFields(),
  host: 'tev.local',
  port: 9000,
  user: 'anna',
  password: 'secret',
  ...over,
});

const stored = (id: number, over: Record<string, unknown> = {}) => ({
  id,
  host: `h${id}`,
  port: 9000,
  user: 'u',
  label: '',
  ssl_cert: '',
  serverType: 'storage',
  ...over,
});

describe('persistState', () => {
  it('writes the three keys without passwords and puts the passwords into the credential store', async () => {
    const { bridge, store } = await ready();
    store.dispatch(addServer(fields({ proxyPassword: 'pp', useProxy: true })));
    await store.dispatch(persistState());
    const list = bridge.file.serverList as Record<string, unknown>[];
    expect(list).toHaveLength(1);
    expect(list[0]).not.toHaveProperty('password');
    expect(list[0]).not.toHaveProperty('proxyPassword');
    expect(JSON.stringify(bridge.file)).not.toContain('secret');
    expect(bridge.file.gui).toEqual({ theme: 'light', footerOffset: 0 });
    expect(bridge.file.migrationUi).toEqual({
      featureTreeToggled: true,
      colorMapsTreeToggled: true,
      colorScalesTreeToggled: true,
      srsTreeToggled: true,
    });
    const id = list[0]!.id as number;
    expect(bridge.secrets.get(`${id}/password`)).toBe('secret');
    expect(bridge.secrets.get(`${id}/proxyPassword`)).toBe('pp');
    // Every write opens the store with the file name and autoSave.
    for (const c of bridge.callsOf('plugin:store|load')) expect(c.args).toEqual({ path: 'persistance.json', autoSave: true });
    expect(bridge.callsOf('plugin:store|set').map((c) => c.args.key)).toEqual(['serverList', 'gui', 'migrationUi']);
    expect(store.getState().app.isPersisting).toBe(false);
  });

  it('choosing a theme writes all three keys', async () => {
    const { bridge, store } = await ready();
    store.dispatch(setTheme('dark'));
    await store.dispatch(persistState());
    expect(bridge.callsOf('plugin:store|set').map((c) => c.args.key).sort()).toEqual(['gui', 'migrationUi', 'serverList']);
    expect(bridge.file.gui).toEqual({ theme: 'dark', footerOffset: 0 });
  });

  it.each<[string, Partial<ServerFields>, Record<string, string | undefined>]>([
    ['emptied proxy password removes only the proxy secret', { password: 'pw', proxyPassword: '' }, { password: 'pw', proxyPassword: undefined }],
    ['emptied password removes only the login secret', { password: '', proxyPassword: 'pp' }, { password: undefined, proxyPassword: 'pp' }],
    ['both emptied removes both', { password: '', proxyPassword: '' }, { password: undefined, proxyPassword: undefined }],
    ['both changed replaces both', { password: 'n1', proxyPassword: 'n2' }, { password: 'n1', proxyPassword: 'n2' }],
  ])('%s', async (_name, change, expected) => {
    const { bridge, store } = await ready();
    store.dispatch(addServer(fields({ password: 'old', proxyPassword: 'oldp' })));
    await store.dispatch(persistState());
    const id = store.getState().serverList[0]!.id;
    expect(store.dispatch(editServer(id, fields(change)))).toBe(true);
    await store.dispatch(persistState());
    expect(bridge.secrets.get(`${id}/password`)).toBe(expected.password);
    expect(bridge.secrets.get(`${id}/proxyPassword`)).toBe(expected.proxyPassword);
  });

  it('a persist asked for before the settings were read is held and does not overwrite them', async () => {
    const file = { serverList: [stored(1)], gui: { theme: 'dark', footerOffset: 30 } };
    const { bridge, store } = make(file);
    bridge.secrets.set('1/password', 'pw1');
    const hold = deferred();
    bridge.gate = hold.promise;
    const reading = store.dispatch(fetchState());
    // The user adds an entry before the read has ended.
    store.dispatch(addServer(fields({ host: 'early' })));
    await store.dispatch(persistState());
    expect(bridge.callsOf('plugin:store|set')).toHaveLength(0);
    bridge.gate = null;
    hold.resolve();
    await reading;
    await settle();
    const hosts = (bridge.file.serverList as ServerEntry[]).map((e) => e.host);
    expect(hosts).toEqual(['h1', 'early']);
    expect(bridge.file.gui).toEqual({ theme: 'dark', footerOffset: 30 });
    expect(store.getState().serverList.map((e) => e.host)).toEqual(['h1', 'early']);
  });

  it.each<[string, string | null, string | null, string]>([
    ['the settings file', 'disk\u0000 full', null, 'The settings could not be saved: disk full'],
    ['the credential store', null, 'locked', 'The passwords could not be stored: locked'],
    [
      'both',
      'disk full',
      'locked',
      'The settings could not be saved: disk full The passwords could not be stored: locked',
    ],
  ])('a failure of %s is shown once, named for what failed, and the persist still ends', async (_name, file, secrets, text) => {
    const { bridge, store } = await ready();
    if (file !== null) bridge.failing.set('plugin:store|set', file);
    if (secrets !== null) bridge.failing.set('credential_store_put', secrets);
    store.dispatch(addServer(fields()));
    const shown = errorsShown(store);
    const spy = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    // Every save fails alike: the user is told once, not once per save.
    await store.dispatch(persistState());
    store.dispatch(setTheme('dark'));
    await store.dispatch(persistState());
    expect(shown).toEqual([text]);
    expect(store.getState().app.isPersisting).toBe(false);
    // Once saving works again, a new failure is told again.
    bridge.failing.clear();
    await store.dispatch(persistState());
    bridge.failing.set('plugin:store|set', 'disk full again');
    await store.dispatch(persistState());
    spy.mockRestore();
    expect(shown).toEqual([text, 'The settings could not be saved: disk full again']);
    expect(JSON.stringify(bridge.file)).not.toContain('secret');
  });

  it('writes of successive persists land in the order they were issued', async () => {
    const { bridge, store } = await ready();
    store.dispatch(setTheme('dark'));
    const first = store.dispatch(persistState());
    store.dispatch(setTheme('light'));
    const second = store.dispatch(persistState());
    await Promise.all([first, second]);
    expect(bridge.file.gui).toEqual({ theme: 'light', footerOffset: 0 });
    const themes = bridge.callsOf('plugin:store|set').filter((c) => c.args.key === 'gui').map((c) => c.args.value.theme);
    expect(themes).toEqual(['dark', 'light']);
  });

  it('panel flags and the footer offset are written after their actions', async () => {
    const { bridge, store } = await ready();
    store.dispatch(toggleMatchedFeatureTree());
    store.dispatch(toggleColorScalesTree());
    store.dispatch(toggleColorMapsTree(true));
    store.dispatch(setFooterOffset(100));
    await store.dispatch(persistState());
    expect(bridge.file.migrationUi).toEqual({
      featureTreeToggled: false,
      colorMapsTreeToggled: true,
      colorScalesTreeToggled: false,
      srsTreeToggled: true,
    });
    expect(bridge.file.gui).toEqual({ theme: 'light', footerOffset: 100 });
  });
});

describe('fetchState', () => {
  it('restores servers with their secrets, the theme and the panel flags', async () => {
    const { bridge, store } = make({
      serverList: [stored(1, { useProxy: true, proxyMode: 'custom' }), stored(2)],
      gui: { theme: 'dark' },
      migrationUi: { colorMapsTreeToggled: false, colorScalesTreeToggled: true, srsTreeToggled: true },
    });
    bridge.secrets.set('1/password', 'pw1');
    bridge.secrets.set('1/proxyPassword', 'pp1');
    await store.dispatch(fetchState());
    const s = store.getState();
    expect(s.serverList.map((e) => [e.id, e.password, e.proxyPassword])).toEqual([
      [1, 'pw1', 'pp1'],
      [2, '', ''],
    ]);
    expect(s.serverList[1]).toMatchObject({ useProxy: false, proxyMode: 'system', proxyType: 'socks4' });
    expect(s.gui.theme).toBe('dark');
    expect(s.gui.footerOffset).toBe(0);
    expect(s.migration.ui).not.toHaveProperty('featureTreeToggled');
    expect(s.migration.ui.colorMapsTreeToggled).toBe(false);
    // Nothing to rewrite.
    expect(bridge.callsOf('plugin:store|set')).toHaveLength(0);
  });

  it('an empty file leaves the initial state', async () => {
    const { store } = make({});
    await store.dispatch(fetchState());
    const s = store.getState();
    expect(s.serverList).toEqual([]);
    expect(s.gui.theme).toBe('light');
    expect(s.gui.footerOffset).toBe(0);
    expect(s.migration.ui.featureTreeToggled).toBe(true);
  });

  it('a store that cannot be opened leaves the initial state and shows nothing', async () => {
    const { bridge, store } = make({ serverList: [stored(1)] });
    bridge.failing.set('plugin:store|load', 'no such store');
    const spy = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await store.dispatch(fetchState());
    expect(spy).toHaveBeenCalled();
    spy.mockRestore();
    expect(store.getState().serverList).toEqual([]);
    expect(store.getState().gui.latestErrorMessage.time).toBe(0);
  });

  it('plain-text passwords of an old file move to the credential store and leave the file', async () => {
    const { bridge, store } = make({
      serverList: [stored(1, { password: 'pw1', proxyPassword: 'pp1' }), stored(2)],
    });
    await store.dispatch(fetchState());
    await settle();
    expect(bridge.secrets.get('1/password')).toBe('pw1');
    expect(bridge.secrets.get('1/proxyPassword')).toBe('pp1');
    expect(JSON.stringify(bridge.file)).not.toContain('pw1');
    expect(JSON.stringify(bridge.file)).not.toContain('pp1');
    expect(store.getState().serverList[0]).toMatchObject({ password: 'pw1', proxyPassword: 'pp1' });
  });

  it('plain-text passwords leave the file even while the credential store refuses them; the page keeps them', async () => {
    const { bridge, store } = make({ serverList: [stored(1, { password: 'pw1' })] });
    bridge.failing.set('credential_store_put', 'keyring locked');
    const spy = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await store.dispatch(fetchState());
    await settle();
    expect((bridge.file.serverList as any[])[0]).not.toHaveProperty('password');
    expect(store.getState().serverList[0]!.password).toBe('pw1');
    expect(store.getState().gui.latestErrorMessage.message).toContain('keyring locked');
    // Later persists never bring it back into the file; once the credential
    // store works, it gets the password the page kept.
    store.dispatch(setTheme('dark'));
    await store.dispatch(persistState());
    expect(JSON.stringify(bridge.file)).not.toContain('pw1');
    bridge.failing.delete('credential_store_put');
    await store.dispatch(persistState());
    spy.mockRestore();
    expect(bridge.secrets.get('1/password')).toBe('pw1');
    expect(JSON.stringify(bridge.file)).not.toContain('pw1');
  });

  it('a secret that cannot be read is not removed by the next persist', async () => {
    const { bridge, store } = make({ serverList: [stored(1)] });
    bridge.secrets.set('1/password', 'pw1');
    bridge.failing.set('credential_store_get', 'locked');
    const spy = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await store.dispatch(fetchState());
    bridge.failing.delete('credential_store_get');
    await store.dispatch(persistState());
    spy.mockRestore();
    expect(store.getState().serverList[0]!.password).toBe('');
    expect(bridge.secrets.get('1/password')).toBe('pw1');
  });
});

describe('passwords that will not be remembered', () => {
  const REASON = 'The credential store (Secret Service) is not available: Cannot autolaunch D-Bus without X11 $DISPLAY';
  it.each<[string, unknown, string | null]>([
    [
      'no Secret Service: said plainly, with the reason',
      { persistent: false, reason: REASON },
      'Passwords will not be remembered when Ferrox ends (The credential store (Secret Service) is not available: ' +
        'Cannot autolaunch D-Bus without X11 $DISPLAY). They are kept only while Ferrox runs; after a restart, ' +
        'enter them again in Preferences.',
    ],
    [
      'no reason given',
      { persistent: false },
      'Passwords will not be remembered when Ferrox ends. They are kept only while Ferrox runs; after a restart, ' +
        'enter them again in Preferences.',
    ],
    ['a Secret Service', { persistent: true }, null],
    ['a host that cannot tell', undefined, null],
    ['an answer of another shape', 'yes', null],
  ])('%s', async (_name, status, notice) => {
    const { bridge, store } = make({ serverList: [stored(1)] });
    bridge.credentialStatus = status;
    await store.dispatch(fetchState());
    expect(store.getState().app.passwordsNotice).toBe(notice);
    expect(store.getState().app.passwordsNoticeShown).toBe(false);
    // The notice is not an error of a save.
    expect(store.getState().gui.latestErrorMessage.time).toBe(0);
  });

  it('is told even when the settings file cannot be read', async () => {
    const { bridge, store } = make({});
    bridge.credentialStatus = { persistent: false, reason: REASON };
    bridge.failing.set('plugin:store|load', 'no such store');
    const spy = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await store.dispatch(fetchState());
    spy.mockRestore();
    expect(store.getState().app.passwordsNotice).toContain(REASON);
  });

  it('saving with the passwords kept in memory shows no failure, and the file never holds them', async () => {
    const { bridge, store } = make({});
    bridge.credentialStatus = { persistent: false, reason: REASON };
    await store.dispatch(fetchState());
    store.dispatch(addServer(fields()));
    await store.dispatch(persistState());
    store.dispatch(setTheme('dark'));
    await store.dispatch(persistState());
    expect(store.getState().gui.latestErrorMessage.time).toBe(0);
    expect(JSON.stringify(bridge.file)).not.toContain('secret');
    expect(bridge.secrets.get(`${store.getState().serverList[0]!.id}/password`)).toBe('secret');
  });
});

describe('server entries', () => {
  it('an entry without a certificate (and without a password) is added', async () => {
    const { store } = await ready();
    expect(store.dispatch(addServer(fields({ ssl_cert: '', password: '' })))).toBe(true);
    expect(store.getState().serverList[0]).toMatchObject({ ssl_cert: '', password: '', serverType: 'storage', id: 1000 });
  });

  it.each<[string, Partial<ServerFields>, string]>([
    ['no host', { host: '' }, 'host'],
    ['port 0', { port: 0 }, 'port'],
    ['port NaN', { port: Number.NaN }, 'port'],
    ['no user', { user: '' }, 'user'],
  ])('an add with %s is refused and the user is told', async (_name, over, word) => {
    const { store } = await ready();
    expect(store.dispatch(addServer(fields(over)))).toBe(false);
    expect(store.getState().serverList).toEqual([]);
    expect(store.getState().gui.latestErrorMessage.message).toContain(word);
  });

  it('an edit without a password changes the entry', async () => {
    const { store } = await ready();
    store.dispatch(addServer(fields()));
    const id = store.getState().serverList[0]!.id;
    expect(store.dispatch(editServer(id, fields({ password: '', label: 'renamed' })))).toBe(true);
    expect(store.getState().serverList[0]).toMatchObject({ label: 'renamed', password: '' });
  });

  it.each<[string, number | null, Partial<ServerFields>]>([
    ['an edit that empties the host', null, { host: '' }],
    ['an edit of an entry that is gone', 424242, {}],
  ])('%s is refused and the user is told', async (_name, idOverride, over) => {
    const { store } = await ready();
    store.dispatch(addServer(fields()));
    const id = idOverride ?? store.getState().serverList[0]!.id;
    expect(store.dispatch(editServer(id, fields(over)))).toBe(false);
    expect(store.getState().serverList[0]!.host).toBe('tev.local');
    expect(store.getState().gui.latestErrorMessage.message).not.toBe('');
  });

  it('removing an entry removes both of its secrets', async () => {
    const { bridge, store } = await ready();
    store.dispatch(rehydrateServers([{ ...emptyServerFields(), ...stored(5), password: 'a', proxyPassword: 'b' } as ServerEntry]));
    bridge.secrets.set('5/password', 'a');
    bridge.secrets.set('5/proxyPassword', 'b');
    bridge.secrets.set('6/password', 'c');
    await store.dispatch(removeServerSecrets(5));
    expect([...bridge.secrets.keys()]).toEqual(['6/password']);
  });

  it('tree toggles: force sets true, no argument negates', async () => {
    const { store } = await ready();
    store.dispatch(toggleSRSTree(true));
    expect(store.getState().migration.ui.srsTreeToggled).toBe(true);
    store.dispatch(toggleSRSTree());
    expect(store.getState().migration.ui.srsTreeToggled).toBe(false);
    store.dispatch(toggleSRSTree());
    expect(store.getState().migration.ui.srsTreeToggled).toBe(true);
  });
});
