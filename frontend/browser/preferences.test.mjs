// The preferences page of the real program in chromium: server connections
// tested against a real test storage server over TLS, the theme, the bottom
// pane's size, and where passwords go (never into the settings file).
import { before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { browserSuite, openPage, readSettings, startFerrox, startKeyring, startTestServer, testScope } from './harness.mjs';
import {
  bodyProperty,
  closeNotifications,
  commandBuilt,
  eventually,
  fillServerInputs,
  invoke,
  notification,
  serverEntry,
  unsupported,
  writeSettingsWithPasswords,
} from './pages.mjs';

const suite = browserSuite('prefs');
let server;

before(async () => {
  await suite.ready;
  server = await startTestServer({ certs: suite.certs });
});

function settingsOf(configHome) {
  const { text } = readSettings(configHome);
  return text === null ? null : JSON.parse(text);
}

async function addViaForm(page, fields) {
  await page.getByRole('button', { name: 'Add TEV Storage' }).click();
  const form = page.locator('.server-form');
  await fillServerInputs(form, fields);
  await form.getByRole('button', { name: 'Submit' }).click();
  return form;
}

const serverFields = (label, password) => ({
  label,
  host: '127.0.0.1',
  port: server.port,
  user: 'tester',
  password,
  'SSL certificate location': suite.certs.ca,
});

describe('server connections', () => {
  test('add (wrong password refused, right one accepted), edit and remove a connection', async (t) => {
    const { dir, defer } = testScope(t, 'connections');
    const configHome = path.join(dir, 'config');
    const program = await startFerrox({ dir, configHome });
    defer(() => program.stop());
    const page = await openPage(suite.browser, program, '/preferences');
    await server.control('clear_journal');

    // A wrong password: the connection test fails, its text is shown until
    // closed, and the form stays open with what was typed.
    const form = await addViaForm(page, serverFields('Storage A', 'wrong'));
    const refusal = page.locator('.Toastify__toast--error');
    await refusal.first().waitFor();
    const refusalText = (await refusal.first().innerText()).trim();
    await assert.doesNotReject(form.getByPlaceholder('label').waitFor());
    assert.equal(await form.getByPlaceholder('label').inputValue(), 'Storage A');
    assert.equal(await page.locator('.server-row').count(), 0, 'nothing is added after a failed test');
    if (refusalText.endsWith(unsupported('check_login'))) {
      t.skip('check_login has no body yet; its failure is shown and nothing is added');
      await program.stop();
      return;
    }
    // The failure names the server as the user typed it.
    assert.ok(refusalText.startsWith(`The connection to "Storage A" (127.0.0.1:${server.port}) failed: `), refusalText);
    assert.match(refusalText, /Invalid user name or password/);
    await page.waitForTimeout(1000);
    assert.equal(await refusal.count(), 1, 'an error stays until the user closes it');
    const wrongCalls = await server.control('journal');
    assert.ok(wrongCalls.some((c) => c.auth === 'basic' && c.user === 'tester'), 'the test reached the server');
    await closeNotifications(page);

    // The right password adds the entry; the form closes.
    await fillServerInputs(form, { password: 'secret' });
    await form.getByRole('button', { name: 'Submit' }).click();
    const row = page.locator('.server-row', { hasText: 'Storage A' });
    await row.waitFor();
    await page.getByRole('button', { name: 'Add TEV Storage' }).waitFor();
    const stored = await eventually(() => settingsOf(configHome)?.serverList?.[0]);
    assert.ok(stored, 'the entry is written to the settings file');
    assert.equal(stored.label, 'Storage A');
    assert.equal(stored.port, server.port);
    assert.equal(stored.ssl_cert, suite.certs.ca);
    assert.ok(!('password' in stored) && !('proxyPassword' in stored), 'no password in the settings file');
    assert.equal(readSettings(configHome).text.includes('secret'), false);
    const secret = await invoke(page, 'credential_store_get', { key: `${stored.id}/password` });
    assert.deepEqual(secret, { ok: true, value: 'secret' });

    // Edit: "Save" appears only after a change; a failed test keeps the row
    // open and the stored entry as it was.
    await row.getByRole('button', { name: 'Edit' }).click();
    const open = page.locator('.server-row.open');
    assert.equal(await open.getByRole('button', { name: 'Save' }).count(), 0);
    await fillServerInputs(open, { label: 'Storage B', password: 'wrong' });
    await open.getByRole('button', { name: 'Save' }).click();
    await notification(page, `The connection to "Storage B" (127.0.0.1:${server.port}) failed: `).waitFor();
    assert.equal(await open.count(), 1);
    assert.equal(settingsOf(configHome).serverList[0].label, 'Storage A');
    await closeNotifications(page);
    await fillServerInputs(open, { password: 'secret' });
    await open.getByRole('button', { name: 'Save' }).click();
    await page.locator('.server-row:not(.open)', { hasText: 'Storage B' }).waitFor();
    const edited = await eventually(() => settingsOf(configHome)?.serverList?.[0]?.label === 'Storage B');
    assert.ok(edited, 'the edit is written');
    assert.equal(settingsOf(configHome).serverList[0].id, stored.id, 'an edit keeps the id');

    // Remove: the row, the entry in the file and the secret go.
    await page.locator('.server-row', { hasText: 'Storage B' }).getByRole('button', { name: 'Edit' }).click();
    await open.getByRole('button', { name: 'Remove' }).click();
    await eventually(async () => (await page.locator('.server-row').count()) === 0);
    assert.equal(await page.locator('.server-row').count(), 0);
    assert.ok(await eventually(() => settingsOf(configHome)?.serverList?.length === 0));
    assert.ok(
      await eventually(async () => (await invoke(page, 'credential_store_get', { key: `${stored.id}/password` })).value === null),
      'the secret is removed with the entry',
    );
    assert.deepEqual(page.problems, []);
    await program.stop();
  });
});

describe('the connection form', () => {
  test('a port out of range is named as such; every field has its caption; the list keeps its width', async (t) => {
    const { dir, defer } = testScope(t, 'form');
    const configHome = path.join(dir, 'config');
    writeSettingsWithPasswords(configHome, [
      serverEntry(1, 'Storage with a rather long label A', server, suite.certs),
      serverEntry(2, 'Storage with a rather long label B', server, suite.certs),
    ]);
    const program = await startFerrox({ dir, configHome });
    defer(() => program.stop());
    const page = await openPage(suite.browser, program, '/preferences');
    await server.control('clear_journal');

    const form = await addViaForm(page, { ...serverFields('Storage C', 'secret'), port: 99999 });
    await notification(page, 'The port 99999 is out of range: enter a whole number from 1 to 65535.').waitFor();
    assert.equal((await server.control('journal')).length, 0, 'no connection test for an entry that cannot be kept');
    await closeNotifications(page);
    // A port that is no whole number is named, never read as its leading digits.
    for (const port of [`${server.port}x`, `47 251`, '4.7e4']) {
      await fillServerInputs(form, { port });
      await form.getByRole('button', { name: 'Submit' }).click();
      await notification(page, `The port "${port}" is not a whole number: enter a whole number from 1 to 65535.`).waitFor();
      await closeNotifications(page);
    }
    // Without a password the connection is not tested: no login is tried.
    await fillServerInputs(form, { port: server.port, password: '' });
    await form.getByRole('button', { name: 'Submit' }).click();
    await notification(page, `The connection to "Storage C" (127.0.0.1:${server.port}) was not tested: the password is missing.`).waitFor();
    assert.deepEqual(await server.control('journal'), [], 'no call reaches the server');
    await closeNotifications(page);
    await fillServerInputs(form, { password: 'secret' });

    // A filled form still says which field is which.
    const captions = await form.locator('.field .field-caption').allInnerTexts();
    assert.deepEqual(captions, ['label', 'host', 'port', 'user', 'password', 'SSL certificate location']);
    await form.getByLabel('Use Proxy').check();
    await form.getByLabel('Custom').check();
    assert.deepEqual((await form.locator('.field .field-caption').allInnerTexts()).slice(6), [
      'proxy type',
      'proxy hostname*',
      'proxy port',
      'proxy username',
      'proxy password',
    ]);

    // The list spans the panel, and each row keeps its Edit button on its line.
    const panel = await page.locator('section.panel', { hasText: 'TEV storage connections' }).boundingBox();
    const list = await page.locator('.server-list').boundingBox();
    assert.ok(list.width >= panel.width - 40, `list ${list.width} px of the panel's ${panel.width} px`);
    for (const label of ['Storage with a rather long label A', 'Storage with a rather long label B']) {
      const row = page.locator('.server-row', { hasText: label });
      const [rowBox, labelBox, edit] = [await row.boundingBox(), await row.locator('.server-label').boundingBox(), await row.getByRole('button', { name: 'Edit' }).boundingBox()];
      assert.ok(edit.y < labelBox.y + labelBox.height && edit.y + edit.height > labelBox.y, `${label}: the Edit button is beside its label`);
      assert.ok(rowBox.height < 2.2 * edit.height, `${label}: one line (${rowBox.height} px)`);
    }
    assert.deepEqual(page.problems, []);
  });
});

describe('presentation settings', () => {
  test('theme and bottom pane height survive a restart of the program', async (t) => {
    const { dir, defer } = testScope(t, 'theme');
    const configHome = path.join(dir, 'config');
    // Two entries, so that the compare page can start a matching, which
    // brings up the bottom pane.
    const other = await startTestServer({ certs: suite.certs });
    defer(() => other.stop());
    writeSettingsWithPasswords(configHome, [
      serverEntry(1, 'left', server, suite.certs),
      serverEntry(2, 'right', other, suite.certs),
    ]);
    // The entries' passwords must outlive the restart too: a real Secret Service.
    const keyring = await startKeyring(path.join(dir, 'keyring-home'));
    if (!keyring) {
      t.skip('dbus-daemon or gnome-keyring-daemon is not installed');
      return;
    }
    defer(keyring.stop);
    const start = () => startFerrox({ dir, configHome, memoryStore: false, env: keyring.env });
    let program = await start();
    defer(() => program.stop());
    let page = await openPage(suite.browser, program, '/preferences');
    assert.equal(await bodyProperty(page, '--bg-color'), '#F8F8F8', 'light at first');

    // The theme recolours the page at once and is written with all three keys.
    await page.getByLabel('theme').selectOption('dark');
    assert.equal(await bodyProperty(page, '--bg-color'), '#333333');
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.querySelector('.centre') ?? document.body).getPropertyValue('--main-color').trim()),
      '#A7A7A7',
    );
    // The three keys are stored by three calls running side by side: wait
    // for all of them, not only for the theme's.
    const keys = (f) => Object.keys(f ?? {}).sort().join(',');
    assert.ok(
      await eventually(() => {
        const f = settingsOf(configHome);
        return f?.gui?.theme === 'dark' && keys(f) === 'gui,migrationUi,serverList';
      }),
    );
    const file = settingsOf(configHome);
    assert.deepEqual(Object.keys(file).sort(), ['gui', 'migrationUi', 'serverList']);

    // The bottom pane: a matching on the compare page, then drags of its top
    // edge. The toolbar needs both sides loaded, so the catalogue lists must
    // be there.
    const catalogue = await commandBuilt(page, 'list_owners', server, suite.certs);
    if (catalogue) {
      const pane = await startMatching(page, program);
      assert.equal(Math.round((await pane.boundingBox()).height), 200);
      await dragTopEdge(page, -100);
      assert.ok(await eventually(() => settingsOf(configHome)?.gui?.footerOffset === 100), 'offset 100 is stored');
      assert.equal(Math.round((await pane.boundingBox()).height), 300);
      // Not below 200 px.
      await dragTopEdge(page, 250);
      assert.equal(Math.round((await pane.boundingBox()).height), 200);
      assert.ok(await eventually(() => settingsOf(configHome)?.gui?.footerOffset === 0));
      await dragTopEdge(page, -100);
      assert.ok(await eventually(() => settingsOf(configHome)?.gui?.footerOffset === 100));
    } else {
      t.diagnostic('list_owners has no body yet: the bottom pane is not checked');
    }

    // A new start with the same settings directory.
    await page.context().close();
    await program.stop();
    program = await start();
    page = await openPage(suite.browser, program, '/preferences');
    assert.ok(await eventually(async () => (await bodyProperty(page, '--bg-color')) === '#333333'), 'dark after restart');
    assert.equal(await page.getByLabel('theme').inputValue(), 'dark');
    if (catalogue) {
      assert.equal(await bodyProperty(page, '--footer-offset'), '100px');
      const pane = await startMatching(page, program);
      assert.equal(Math.round((await pane.boundingBox()).height), 300, 'the pane opens 100 px higher');
    }
    await page.context().close();
    await program.stop();
    await other.stop();
  });
});

/** Chooses the entries 1 and 2 as source and destination and starts a custom feature matching. */
async function startMatching(page, program) {
  await page.goto(program.url('/compare'));
  await page.getByTestId('source-select').selectOption('1');
  await page.getByTestId('destination-select').selectOption('2');
  await page.getByTestId('source-loading').waitFor({ state: 'detached' });
  await page.getByTestId('destination-loading').waitFor({ state: 'detached' });
  await page.getByTestId('custom-match-feature').click();
  const pane = page.locator('.bottom-pane');
  await pane.waitFor();
  return pane;
}

/** Drags the bottom pane's top edge by `dy` pixels (negative: up). */
async function dragTopEdge(page, dy) {
  const at = await dragHandle(page);
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.mouse.move(at.x, at.y + dy / 2, { steps: 5 });
  await page.mouse.move(at.x, at.y + dy, { steps: 5 });
  await page.mouse.up();
}

/** The middle of the bottom pane's top resize handle. */
async function dragHandle(page) {
  const box = await page.evaluate(() => {
    const pane = document.querySelector('.bottom-pane');
    const handle = [...pane.querySelectorAll('div')].find((d) => getComputedStyle(d).cursor === 'row-resize');
    const r = handle.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  return box;
}

describe('passwords', () => {
  test('old plain-text passwords move into gnome-keyring and survive a restart; the file keeps none', async (t) => {
    const { dir, defer } = testScope(t, 'keyring');
    const keyring = await startKeyring(path.join(dir, 'keyring-home'));
    if (!keyring) {
      t.skip('dbus-daemon or gnome-keyring-daemon is not installed');
      return;
    }
    defer(keyring.stop);
    const env = keyring.env;
    const configHome = path.join(dir, 'config');
    const entry = { ...serverEntry(7, 'kept', server, suite.certs), useProxy: true, proxyMode: 'custom', proxyType: 'socks5',
      proxyHost: '127.0.0.1', proxyPort: 1080, proxyUsername: 'px', proxyPassword: 'proxy-pw' };
    writeSettingsWithPasswords(configHome, [entry]);
    let program = await startFerrox({ dir, configHome, memoryStore: false, env });
    defer(() => program.stop());
    let page = await openPage(suite.browser, program, '/preferences');
    await page.locator('.server-row', { hasText: 'kept' }).waitFor();
    const rewritten = await eventually(() => {
      const text = readSettings(configHome).text;
      return text && !text.includes('secret') && !text.includes('proxy-pw') ? text : null;
    });
    assert.ok(rewritten, 'the file is written again without the passwords');
    const kept = JSON.parse(rewritten).serverList[0];
    assert.ok(!('password' in kept) && !('proxyPassword' in kept));
    assert.equal(kept.proxyUsername, 'px');
    assert.deepEqual(await invoke(page, 'credential_store_get', { key: '7/password' }), { ok: true, value: 'secret' });
    assert.deepEqual(await invoke(page, 'credential_store_get', { key: '7/proxyPassword' }), { ok: true, value: 'proxy-pw' });

    await page.context().close();
    await program.stop();
    program = await startFerrox({ dir, configHome, memoryStore: false, env });
    page = await openPage(suite.browser, program, '/preferences');
    const row = page.locator('.server-row', { hasText: 'kept' });
    await row.getByRole('button', { name: 'Edit' }).click();
    const open = page.locator('.server-row.open');
    // The passwords came back from the keyring, not from the file.
    assert.equal(await open.getByPlaceholder('password', { exact: true }).first().inputValue(), 'secret');
    assert.equal(await open.getByPlaceholder('password', { exact: true }).nth(1).inputValue(), 'proxy-pw');
    assert.equal(readSettings(configHome).text.includes('secret'), false);

    // The connection test after the restart, with the password from the
    // keyring (the proxy is switched off first: none runs here).
    await open.getByLabel('Use Proxy').uncheck();
    await open.getByRole('button', { name: 'Save' }).click();
    const outcome = await Promise.race([
      page.locator('.server-row:not(.open)', { hasText: 'kept' }).waitFor().then(() => 'saved'),
      page.locator('.Toastify__toast--error').first().waitFor().then(async () =>
        (await page.locator('.Toastify__toast--error').first().innerText()).trim()),
    ]);
    if (outcome.endsWith(unsupported('check_login'))) {
      t.diagnostic('check_login has no body yet: the test after the restart is not checked');
    } else {
      assert.equal(outcome, 'saved', 'the connection test succeeds with the stored password');
      assert.ok(await eventually(() => settingsOf(configHome)?.serverList?.[0]?.useProxy === false));
      assert.equal(readSettings(configHome).text.includes('secret'), false);
    }
    await page.context().close();
    await program.stop();
  });
});

describe('without a Secret Service', () => {
  test('passwords work for the run, are said once not to be remembered, never reach the file; after a restart the page asks for the password and saving it loads the side', async (t) => {
    const { dir, defer } = testScope(t, 'no-keyring');
    const configHome = path.join(dir, 'config');
    // The program's real credential store, on a session bus that is not there.
    const env = { DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(dir, 'no-bus')}` };
    let program = await startFerrox({ dir, configHome, memoryStore: false, env });
    defer(() => program.stop());
    let page = await openPage(suite.browser, program, '/preferences');
    const notice = page.getByTestId('passwords-not-remembered');
    await notice.waitFor();
    assert.match(await notice.innerText(), /Passwords will not be remembered when Ferrox ends \(The credential store \(Secret Service\) is not available: /);
    const told = notification(page, 'Passwords will not be remembered');
    await told.waitFor();

    // Two saves (the connection, then the theme): no failure is shown, the
    // notice stays the only notification, and the file has no password.
    await addViaForm(page, serverFields('Storage A', 'secret'));
    await page.locator('.server-row', { hasText: 'Storage A' }).waitFor();
    const stored = await eventually(() => settingsOf(configHome)?.serverList?.[0]);
    assert.ok(stored, 'the entry is saved');
    await page.getByLabel('theme').selectOption('dark');
    await eventually(() => settingsOf(configHome)?.gui?.theme === 'dark');
    await page.waitForTimeout(500);
    assert.deepEqual(await page.locator('.Toastify__toast').allInnerTexts().then((l) => l.map((x) => x.slice(0, 40))),
      ['Passwords will not be remembered when Fe']);
    assert.equal(readSettings(configHome).text.includes('secret'), false);

    // A reload of the page: the password is still there for this run, so
    // the server loads.
    await page.reload();
    await page.locator('.frame').waitFor();
    await notification(page, 'Passwords will not be remembered').waitFor();
    await page.locator('a[title="Customized migration"]').click();
    await page.getByTestId('source-select').locator(`option[value="${stored.id}"]`).waitFor({ state: 'attached' });
    await server.control('clear_journal');
    await page.getByTestId('source-select').selectOption(String(stored.id));
    await page.getByTestId('source-loading').waitFor({ state: 'detached' });
    assert.ok(await eventually(async () => (await server.control('journal')).some((c) => c.method.endsWith('/ListColormaps'))),
      'the load went past the owners');
    assert.equal(await page.locator('.Toastify__toast--error').count(), 0, 'no failure after the reload');
    assert.equal(await page.getByTestId('source-incomplete').count(), 0);
    assert.equal(await notification(page, 'Passwords will not be remembered').count(), 0, 'said once, not again per page');
    await page.context().close();

    // After a restart the password is gone, as the notice said. Choosing the
    // server tries no login with an empty password: the page asks for it,
    // naming the server, in the selection bar and in every panel.
    await program.stop();
    program = await startFerrox({ dir, configHome, memoryStore: false, env });
    page = await openPage(suite.browser, program, '/compare');
    await page.getByTestId('source-select').locator(`option[value="${stored.id}"]`).waitFor({ state: 'attached' });
    await server.control('clear_journal');
    await page.getByTestId('source-select').selectOption(String(stored.id));
    await notification(
      page,
      `No password is held for the source server "Storage A" (127.0.0.1:${server.port}): enter it under Preferences (Edit)`,
    ).waitFor();
    await page.getByTestId('source-password-missing').waitFor();
    for (const kind of ['moma', 'feature', 'theme', 'colormap']) {
      assert.match(await page.getByTestId(`unavailable-${kind}-source`).innerText(), /No password is held for the source server "Storage A"/);
    }
    await page.waitForTimeout(300);
    assert.deepEqual(await server.control('journal'), [], 'nothing was asked of the server');
    assert.equal(await notification(page, 'Invalid user name or password').count(), 0);

    // The panel leads to the preferences; saving the password there loads the
    // side (without the warning that an edit clears its data: it has none).
    await page.getByTestId('preferences-feature-source').click();
    await page.getByRole('heading', { name: 'PREFERENCES' }).waitFor();
    await page.locator('.server-row', { hasText: 'Storage A' }).getByRole('button', { name: 'Edit' }).click();
    const open = page.locator('.server-row.open');
    await fillServerInputs(open, { password: 'secret' });
    await open.getByRole('button', { name: 'Save' }).click();
    await page.locator('.server-row:not(.open)', { hasText: 'Storage A' }).waitFor();
    assert.ok(await eventually(async () => (await server.control('journal')).some((c) => c.method.endsWith('/ListColormaps'))),
      'the side loaded once the password was saved');
    await page.locator('a[title="Customized migration"]').click();
    await page.getByTestId('source-loading').waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('source-password-missing').count(), 0);
    assert.equal(await page.getByTestId('unavailable-feature-source').count(), 0);
    assert.equal(await page.getByTestId('source-incomplete').count(), 0);
    assert.equal(readSettings(configHome).text.includes('secret'), false);
    await page.context().close();
  });
});
