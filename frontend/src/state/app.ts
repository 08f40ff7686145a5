// The `app` slice (persist in progress) and the settings persistence:
// `persistState` writes the settings file and the credential store,
// `fetchState` reads them back once when the frame is mounted.
import { createReducer } from '@reduxjs/toolkit';
import { defineAction } from './actions';
import type { AppThunk, RootState } from './store';
import { readStore, setStoreValue } from '../bridge/settingsStore';
import {
  credentialStoreStatus,
  getSecret,
  passwordsNotRememberedText,
  putSecret,
  removeSecret,
  SECRET_FIELDS,
  secretKey,
} from '../bridge/credentials';
import { errorText } from '../bridge/bridge';
import { rehydrateServers } from './serverList';
import { loadSettings, showErrorMessage, type PersistedGui } from './gui';
import { PERSISTED_TREE_FLAGS, rehydrateMigrationGUI, type PersistedMigrationUi } from './migration/ui';
import { withEntryDefaults, type ServerEntry } from './serverTypes';
import { PersistenceControl } from './persistence';

export interface AppState {
  isPersisting: boolean;
  /**
   * Set when the passwords will not outlive the program (no Secret Service):
   * the text that tells the user so. Shown once as a notification
   * (`passwordsNoticeShown`), and kept on the preferences page.
   */
  passwordsNotice: string | null;
  passwordsNoticeShown: boolean;
}

export const startPersistState = defineAction('PERSIST_STATE_START');
export const persistStateDone = defineAction('PERSIST_STATE_DONE');
export const passwordsNotRemembered = defineAction('PASSWORDS_NOT_REMEMBERED', (text: string) => ({ text }));
export const passwordsNoticeShown = defineAction('PASSWORDS_NOTICE_SHOWN');

export const initialAppState: AppState = { isPersisting: false, passwordsNotice: null, passwordsNoticeShown: false };

export const appReducer = createReducer<AppState>(initialAppState, (b) =>
  b
    .addCase(startPersistState, (s) => {
      s.isPersisting = true;
    })
    .addCase(persistStateDone, (s) => {
      s.isPersisting = false;
    })
    .addCase(passwordsNotRemembered, (s, a) => {
      s.passwordsNotice = a.text;
    })
    .addCase(passwordsNoticeShown, (s) => {
      s.passwordsNoticeShown = true;
    }),
);

export interface PersistedValues {
  serverList: Record<string, unknown>[];
  gui: PersistedGui;
  migrationUi: PersistedMigrationUi;
}

/** The three values of the settings file, as they are in `state`; no passwords. */
export function persistedValues(state: RootState): PersistedValues {
  const serverList = state.serverList.map((entry) => {
    const { password: _p, proxyPassword: _pp, ...rest } = entry;
    return rest as Record<string, unknown>;
  });
  const gui: PersistedGui = { theme: state.gui.theme, footerOffset: state.gui.footerOffset };
  const migrationUi: PersistedMigrationUi = {};
  for (const flag of PERSISTED_TREE_FLAGS) {
    const v = state.migration.ui[flag];
    if (v !== undefined) migrationUi[flag] = v;
  }
  return { serverList, gui, migrationUi };
}

type SecretJob = { key: string; value: string };

async function writeSecrets(
  services: { bridge: import('../bridge/bridge').Bridge; persistence: PersistenceControl },
  jobs: SecretJob[],
): Promise<string[]> {
  const ctl = services.persistence;
  const failures: string[] = [];
  await Promise.all(
    jobs.map(async ({ key, value }) => {
      try {
        if (value !== '') {
          await putSecret(services.bridge, key, value);
          ctl.unreadSecrets.delete(key);
        } else if (!ctl.unreadSecrets.has(key)) {
          await removeSecret(services.bridge, key);
        }
      } catch (failure) {
        failures.push(errorText(failure));
      }
    }),
  );
  return failures;
}

/**
 * Write the settings file and the secrets. A persist asked for before the
 * stored settings have been read is held back and carried out once they are:
 * otherwise it would write the initial (empty) state over the stored one.
 */
export const persistState =
  (): AppThunk<Promise<void>> =>
  (dispatch, getState, services) => {
    const ctl = services.persistence;
    if (!ctl.readFinished) {
      ctl.heldPersist = true;
      return Promise.resolve();
    }
    const state = getState();
    const values = persistedValues(state);
    const jobs: SecretJob[] = [];
    for (const entry of state.serverList) {
      for (const field of SECRET_FIELDS) jobs.push({ key: secretKey(entry.id, field), value: entry[field] ?? '' });
    }
    dispatch(startPersistState());

    const run = ctl.queue.then(async () => {
      // Secrets first, so that an entry in the file always has its password
      // stored by the time the file names it.
      const secretFailures = await writeSecrets(services, jobs);
      const writes: [string, unknown][] = [
        ['serverList', values.serverList],
        ['gui', values.gui],
        ['migrationUi', values.migrationUi],
      ];
      const results = await Promise.allSettled(writes.map(([key, value]) => setStoreValue(services.bridge, key, value)));
      const fileFailures: string[] = [];
      for (const r of results) if (r.status === 'rejected') fileFailures.push(errorText(r.reason));
      // The settings and the passwords are told apart: a password that could
      // not be stored does not make the saved settings look lost.
      const problems: string[] = [];
      if (fileFailures.length > 0) problems.push(`The settings could not be saved: ${[...new Set(fileFailures)].join('; ')}`);
      if (secretFailures.length > 0) {
        problems.push(`The passwords could not be stored: ${[...new Set(secretFailures)].join('; ')}`);
      }
      const problem = problems.join(' ');
      if (problem !== '') {
        console.error('persisting the settings failed:', [...fileFailures, ...secretFailures]);
        if (problem !== ctl.shownProblem) dispatch(showErrorMessage(problem));
      }
      ctl.shownProblem = problem;
      dispatch(persistStateDone());
    });
    ctl.queue = run.catch(() => undefined);
    return run;
  };

async function restoreEntry(
  raw: Record<string, unknown>,
  services: { bridge: import('../bridge/bridge').Bridge; persistence: PersistenceControl },
  problems: string[],
): Promise<{ entry: ServerEntry; moved: boolean }> {
  const ctl = services.persistence;
  const entry = withEntryDefaults(raw);
  let moved = false;
  await Promise.all(
    SECRET_FIELDS.map(async (field) => {
      const key = secretKey(entry.id, field);
      const plain = raw[field];
      if (typeof plain === 'string' && plain !== '') {
        // The file is written again without it in any case: a password never
        // stays in the settings file. One the credential store refuses is
        // kept by the page (and named in the notice) until it is closed.
        entry[field] = plain;
        moved = true;
        try {
          await putSecret(services.bridge, key, plain);
        } catch (failure) {
          problems.push(errorText(failure));
        }
        return;
      }
      try {
        entry[field] = await getSecret(services.bridge, key);
      } catch (failure) {
        entry[field] = '';
        ctl.unreadSecrets.add(key);
        console.error(`reading the secret ${key} failed:`, errorText(failure));
      }
    }),
  );
  return { entry, moved };
}

/** Read the settings file and the secrets and restore the state from them. */
export const fetchState =
  (): AppThunk<Promise<void>> =>
  async (dispatch, getState, services) => {
    const ctl = services.persistence;
    // Asked alongside the read: whether the passwords entered now will
    // still be there after a restart.
    const status = credentialStoreStatus(services.bridge).then((st) => {
      if (!st.persistent) dispatch(passwordsNotRemembered(passwordsNotRememberedText(st.reason)));
    });
    let file: Record<string, unknown>;
    try {
      file = await readStore(services.bridge);
    } catch (failure) {
      await status;
      console.error('reading the settings failed:', errorText(failure));
      ctl.readFinished = true;
      if (ctl.heldPersist) {
        ctl.heldPersist = false;
        await dispatch(persistState());
      }
      return;
    }

    let rewrite = false;
    const problems: string[] = [];
    if (Array.isArray(file.serverList)) {
      const raws = file.serverList.filter(
        (e): e is Record<string, unknown> => typeof e === 'object' && e !== null && !Array.isArray(e),
      );
      const restored = await Promise.all(raws.map((raw) => restoreEntry(raw, services, problems)));
      rewrite = restored.some((r) => r.moved);
      const list = restored.map((r) => r.entry);
      // Entries the user added while the file was being read are kept.
      const stored = new Set(list.map((e) => e.id));
      for (const e of getState().serverList) if (!stored.has(e.id)) list.push(e);
      dispatch(rehydrateServers(list));
    }
    await status;
    if (problems.length > 0) {
      dispatch(
        showErrorMessage(
          `Passwords of the settings file could not be stored: ${[...new Set(problems)].join('; ')}. ` +
            'They were taken out of the settings file and are kept only until the page is closed.',
        ),
      );
    }
    if (file.gui !== undefined && file.gui !== null) dispatch(loadSettings(file.gui as PersistedGui));
    if (file.migrationUi !== undefined && file.migrationUi !== null) {
      dispatch(rehydrateMigrationGUI(file.migrationUi as PersistedMigrationUi));
    }

    ctl.readFinished = true;
    if (rewrite || ctl.heldPersist) {
      ctl.heldPersist = false;
      await dispatch(persistState());
    }
  };

export const appActions = { fetchState, passwordsNoticeShown, passwordsNotRemembered, persistState, persistStateDone, startPersistState };
