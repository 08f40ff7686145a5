// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { createAppStore, rootReducer, type RootState } from '../src/state/store';
import { setTheme } from '../src/state/gui';
import { App } from '../src/views/App';
import { deferred, FakeBridge } from './fakeBridge';

function mount(path: string, file: Record<string, unknown> = {}, preloadedState?: RootState) {
  window.location.hash = path;
  const bridge = new FakeBridge(file);
  bridge.handlers.set('check_login', () => null);
  const { store, services } = createAppStore(bridge, { preloadedState });
  const view = render(<App store={store} services={services} />);
  return { bridge, store, view };
}

afterEach(() => {
  cleanup();
  window.location.hash = '';
});

const input = (placeholder: string) => screen.getAllByPlaceholderText(placeholder)[0] as HTMLInputElement;

describe('frame and routes', () => {
  it.each([
    ['#/nothing', 'Customized migration'],
    ['#/', 'Preferences'],
    ['#/compare/x', 'COMPARE MODE2'],
    ['#/preferences', 'PREFERENCES'],
  ])('%s shows %s', async (hash, text) => {
    mount(hash);
    expect(await screen.findByText(text)).toBeTruthy();
  });

  it('reads the settings once when mounted and mirrors the route into the state', async () => {
    const { bridge, store } = mount('#/compare');
    await waitFor(() => expect(bridge.callsOf('plugin:store|entries')).toHaveLength(1));
    expect(store.getState().router.location?.pathname).toBe('/compare');
  });

  it('switching the theme recolours the page at once', async () => {
    const { store } = mount('#/dashboard');
    await waitFor(() => expect(document.body.style.getPropertyValue('--bg-color')).toBe('#F8F8F8'));
    act(() => {
      store.dispatch(setTheme('dark'));
    });
    expect(document.body.style.getPropertyValue('--bg-color')).toBe('#333333');
    expect(document.body.style.getPropertyValue('--highlight-color')).toBe('#00aaa0');
    expect(document.body.style.getPropertyValue('--footer-offset')).toBe('0px');
  });
});

describe('before the settings have been read', () => {
  it('the preferences page lists no servers and the theme is light', async () => {
    window.location.hash = '#/preferences';
    const bridge = new FakeBridge({ serverList: [{ id: 3, host: 'stored.local', port: 1, user: 'u', label: 'Stored' }], gui: { theme: 'dark' } });
    const hold = deferred();
    bridge.gate = hold.promise;
    const { store, services } = createAppStore(bridge);
    render(<App store={store} services={services} />);
    await screen.findByText('PREFERENCES');
    expect(screen.queryByText('Stored')).toBeNull();
    expect((screen.getByLabelText('theme') as HTMLSelectElement).value).toBe('light');
    await act(async () => {
      bridge.gate = null;
      hold.resolve();
    });
    expect(await screen.findByText('Stored')).toBeTruthy();
    expect((screen.getByLabelText('theme') as HTMLSelectElement).value).toBe('dark');
    expect(document.body.style.getPropertyValue('--bg-color')).toBe('#333333');
  });
});

describe('errors across pages', () => {
  it('an error shown on the preferences page is shown again when the compare page opens', async () => {
    const { bridge } = mount('#/preferences');
    bridge.handlers.set('check_login', () => Promise.reject('unreachable'));
    fireEvent.click(await screen.findByText('Add TEV Storage'));
    fireEvent.change(input('host'), { target: { value: 'h' } });
    fireEvent.change(input('port'), { target: { value: '1' } });
    fireEvent.change(input('user'), { target: { value: 'u' } });
    fireEvent.change(input('password'), { target: { value: 'p' } });
    fireEvent.click(screen.getByText('Submit'));
    expect(await screen.findByText('The connection to h:1 failed: unreachable')).toBeTruthy();
    act(() => {
      window.location.hash = '#/compare';
      window.dispatchEvent(new HashChangeEvent('hashchange'));
    });
    expect(await screen.findByText('COMPARE MODE2')).toBeTruthy();
    expect(await screen.findByText('The connection to h:1 failed: unreachable')).toBeTruthy();
  });

  it('an error the user closed does not come back on the compare page', async () => {
    const { bridge } = mount('#/preferences');
    bridge.handlers.set('check_login', () => Promise.reject('unreachable'));
    fireEvent.click(await screen.findByText('Add TEV Storage'));
    fireEvent.change(input('host'), { target: { value: 'h' } });
    fireEvent.change(input('port'), { target: { value: '1' } });
    fireEvent.change(input('user'), { target: { value: 'u' } });
    fireEvent.change(input('password'), { target: { value: 'p' } });
    fireEvent.click(screen.getByText('Submit'));
    const text = 'The connection to h:1 failed: unreachable';
    expect(await screen.findByText(text)).toBeTruthy();
    fireEvent.click(screen.getByLabelText('close'));
    // jsdom plays no animations: the shrinking toast ends by hand.
    for (const el of document.querySelectorAll('.Toastify__toast')) fireEvent.animationEnd(el);
    await waitFor(() => expect(screen.queryByText(text)).toBeNull());
    act(() => {
      window.location.hash = '#/compare';
      window.dispatchEvent(new HashChangeEvent('hashchange'));
    });
    expect(await screen.findByText('COMPARE MODE2')).toBeTruthy();
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.queryByText(text)).toBeNull();
  });
});

describe('passwords that will not be remembered', () => {
  it('are said once, by the first page with notifications, and stay named on the preferences page', async () => {
    window.location.hash = '#/preferences';
    const bridge = new FakeBridge();
    bridge.credentialStatus = { persistent: false, reason: 'The credential store (Secret Service) is not available: no bus' };
    const { store, services } = createAppStore(bridge);
    render(<App store={store} services={services} />);
    const text =
      'Passwords will not be remembered when Ferrox ends (The credential store (Secret Service) is not available: no bus). ' +
      'They are kept only while Ferrox runs; after a restart, enter them again in Preferences.';
    // The notification and the line on the page.
    await waitFor(() => expect(screen.getAllByText(text, { exact: false })).toHaveLength(2));
    act(() => {
      window.location.hash = '#/compare';
      window.dispatchEvent(new HashChangeEvent('hashchange'));
    });
    expect(await screen.findByText('COMPARE MODE2')).toBeTruthy();
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.queryAllByText(text, { exact: false })).toHaveLength(0);
    expect(store.getState().app.passwordsNoticeShown).toBe(true);
  });
});

describe('preferences', () => {
  async function fillAndSubmit(values: Record<string, string>) {
    fireEvent.click(await screen.findByText('Add TEV Storage'));
    for (const [placeholder, value] of Object.entries(values)) {
      fireEvent.change(input(placeholder), { target: { value } });
    }
    fireEvent.click(screen.getByText('Submit'));
  }

  it('a server without a certificate is added after a successful test and persisted', async () => {
    const { bridge, store } = mount('#/preferences');
    await fillAndSubmit({ label: 'Prod', host: 'tev.local', port: '9000', user: 'anna', password: 'pw' });
    await waitFor(() => expect(store.getState().serverList).toHaveLength(1));
    const login = bridge.callsOf('check_login')[0]!.args.login;
    expect(login).toMatchObject({ host: 'tev.local', port: 9000, certPath: '', proxyUrl: null });
    await waitFor(() => expect(bridge.file.serverList).toHaveLength(1));
    expect(JSON.stringify(bridge.file)).not.toContain('"pw"');
    expect(await screen.findByText('Prod')).toBeTruthy();
    expect(screen.getByText('Add TEV Storage')).toBeTruthy();
  });

  it('a failed test shows the text without NULs and adds nothing', async () => {
    const { bridge, store } = mount('#/preferences');
    bridge.handlers.set('check_login', () => Promise.reject('login\u0000 refused'));
    await fillAndSubmit({ host: 'tev.local', port: '9000', user: 'anna', password: 'pw' });
    expect(await screen.findByText('The connection to tev.local:9000 failed: login refused')).toBeTruthy();
    expect(store.getState().serverList).toEqual([]);
    // The form stays open with its values.
    expect(input('host').value).toBe('tev.local');
  });

  it('an incomplete entry is reported without testing the connection', async () => {
    const { bridge } = mount('#/preferences');
    await fillAndSubmit({ host: 'tev.local', port: '4725x', user: 'anna', password: 'pw' });
    expect(await screen.findByText('The port "4725x" is not a whole number: enter a whole number from 1 to 65535.')).toBeTruthy();
    expect(bridge.callsOf('check_login')).toHaveLength(0);
  });

  it('an entry without a password is neither tested nor added', async () => {
    const { bridge, store } = mount('#/preferences');
    await fillAndSubmit({ host: 'tev.local', port: '9000', user: 'anna' });
    expect(await screen.findByText('The connection to tev.local:9000 was not tested: the password is missing.')).toBeTruthy();
    expect(bridge.calls.filter((c) => !c.command.startsWith('plugin:') && !c.command.startsWith('credential_'))).toEqual([]);
    expect(store.getState().serverList).toEqual([]);
  });

  it('an entry is edited; without a password it is not saved, and Save appears only after a change', async () => {
    const file = { serverList: [{ id: 7, host: 'old.local', port: 1, user: 'u', label: 'Old', ssl_cert: '', serverType: 'storage' }] };
    const { bridge, store } = mount('#/preferences', file);
    fireEvent.click(await screen.findByText('Old'));
    expect(screen.queryByText('Save')).toBeNull();
    fireEvent.change(input('label'), { target: { value: 'New' } });
    fireEvent.click(screen.getByText('Save'));
    expect(await screen.findByText('The connection to "New" (old.local:1) was not tested: the password is missing.')).toBeTruthy();
    expect(bridge.callsOf('check_login')).toHaveLength(0);
    expect(store.getState().serverList[0]!.label).toBe('Old');
    fireEvent.change(input('password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByText('Save'));
    await waitFor(() => expect(store.getState().serverList[0]!.label).toBe('New'));
    expect(await screen.findByText('New')).toBeTruthy();
  });

  it('removing the destination asks first and clears that side', async () => {
    const file = { serverList: [{ id: 7, host: 'dst.local', port: 1, user: 'u', label: 'Dst', ssl_cert: '', serverType: 'storage' }] };
    // The entry is the comparison's destination, with data loaded and a matching started.
    const s0 = rootReducer(undefined, { type: '@@INIT' });
    const preloaded: RootState = {
      ...s0,
      migration: {
        ...s0.migration,
        settings: { ...s0.migration.settings, destination: 7 },
        featureMatching: { ...s0.migration.featureMatching, status: 'custom_started' },
      },
      rawData: { ...s0.rawData, destination: { ...s0.rawData.destination, id: 7 } },
    };
    const { bridge, store } = mount('#/preferences', file, preloaded);
    await screen.findByText('Dst');
    bridge.secrets.set('7/password', 'x');
    fireEvent.click(screen.getByText('Dst'));
    fireEvent.click(screen.getByText('Remove'));
    expect(
      await screen.findByText('Dst is selected as destination in the migration view. This will clear fetched data and all migration done so far!'),
    ).toBeTruthy();
    expect(store.getState().serverList).toHaveLength(1);
    fireEvent.click(screen.getByText('Delete Dst anyway'));
    await waitFor(() => expect(store.getState().serverList).toHaveLength(0));
    await waitFor(() => expect(bridge.secrets.has('7/password')).toBe(false));
    expect(store.getState().migration.featureMatching.status).toBe('inactive');
    expect(store.getState().rawData.destination.id).toBeNull();
  });

  it('choosing a theme persists it', async () => {
    const { bridge } = mount('#/preferences');
    await waitFor(() => expect(bridge.callsOf('plugin:store|entries')).toHaveLength(1));
    fireEvent.change(screen.getByLabelText('theme'), { target: { value: 'dark' } });
    await waitFor(() => expect(bridge.file.gui).toEqual({ theme: 'dark', footerOffset: 0 }));
  });
});
