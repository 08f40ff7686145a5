// The user's server connections.
import { createReducer } from '@reduxjs/toolkit';
import { defineAction } from './actions';
import type { AppThunk } from './store';
import { describeMissing, missingServerFields, type ServerEntry, type ServerFields } from './serverTypes';
import { showErrorMessage } from './gui';
import { removeSecret, SECRET_FIELDS, secretKey } from '../bridge/credentials';
import { errorText } from '../bridge/bridge';
import { reloadSide } from './migration/settings';

export type ServerListState = ServerEntry[];

const ENTRY_FIELDS = [
  'host',
  'port',
  'user',
  'password',
  'ssl_cert',
  'label',
  'useProxy',
  'proxyMode',
  'proxyType',
  'proxyHost',
  'proxyPort',
  'proxyUsername',
  'proxyPassword',
] as const;

function pickFields(fields: Partial<ServerFields>): ServerFields {
  const out: Record<string, unknown> = {};
  for (const key of ENTRY_FIELDS) out[key] = fields[key];
  // A missing password or certificate counts as the empty text.
  out.password = fields.password ?? '';
  out.ssl_cert = fields.ssl_cert ?? '';
  return out as unknown as ServerFields;
}

export const addServerRecord = defineAction('ADD_SERVER', (id: number, fields: Partial<ServerFields>) => ({
  id,
  ...pickFields(fields),
}));
export const editServerRecord = defineAction('EDIT_SERVER', (id: number, fields: Partial<ServerFields>) => ({
  id,
  ...pickFields(fields),
}));
export const removeServerRecord = defineAction('REMOVE_SERVER', (id: number) => ({ id }));
export const rehydrateServers = defineAction('REHYDRATE_SERVERS', (serverList?: ServerEntry[]) => ({
  serverList,
}));

function fieldsOf(action: ServerFields): ServerFields {
  const out: Record<string, unknown> = {};
  for (const key of ENTRY_FIELDS) out[key] = action[key];
  return out as unknown as ServerFields;
}

export const serverListReducer = createReducer<ServerListState>([], (builder) => {
  builder
    .addCase(addServerRecord, (state, action) => {
      state.push({ id: action.id, ...fieldsOf(action), serverType: 'storage' });
    })
    .addCase(editServerRecord, (state, action) => {
      const index = state.findIndex((e) => e.id === action.id);
      if (index < 0) return;
      const old = state[index]!;
      state[index] = { ...old, ...fieldsOf(action), id: old.id, serverType: old.serverType };
    })
    .addCase(removeServerRecord, (state, action) => state.filter((e) => e.id !== action.id))
    .addCase(rehydrateServers, (state, action) => (Array.isArray(action.serverList) ? action.serverList : state));
});

/**
 * Add an entry (its id is the clock in ms). The certificate and the password
 * may be empty; an entry without host, port or user is refused, and the user
 * is told why rather than the form silently doing nothing. Returns whether
 * the entry was added.
 */
export const addServer =
  (fields: Partial<ServerFields>): AppThunk<boolean> =>
  (dispatch, _getState, services) => {
    const id = services.now();
    const missing = missingServerFields(fields);
    if (missing.length > 0) {
      dispatch(showErrorMessage(describeMissing(missing, fields.port)));
      return false;
    }
    dispatch(addServerRecord(id, fields));
    return true;
  };

/** Change an entry; the same rules as for adding. Returns whether it changed. */
export const editServer =
  (id: number, fields: Partial<ServerFields>): AppThunk<boolean> =>
  (dispatch, getState) => {
    const missing = missingServerFields(fields);
    if (missing.length > 0) {
      dispatch(showErrorMessage(describeMissing(missing, fields.port)));
      return false;
    }
    if (!getState().serverList.some((e) => e.id === id)) {
      dispatch(showErrorMessage('The server entry no longer exists.'));
      return false;
    }
    dispatch(editServerRecord(id, fields));
    // A chosen side that could not be loaded with the old entry (no password
    // held, or the server not reached) loads with the saved one.
    const st = getState();
    for (const role of ['source', 'destination'] as const) {
      const side = st.rawData[role];
      if (st.migration.settings[role] === id && (side.passwordMissing || side.failures.owners !== undefined))
        void dispatch(reloadSide(role));
    }
    return true;
  };

export const removeServer = (id: number) => removeServerRecord(id);

/** Removing an entry also removes its secrets from the credential store. */
export const removeServerSecrets =
  (id: number): AppThunk<Promise<void>> =>
  async (dispatch, _getState, services) => {
    const results = await Promise.allSettled(
      SECRET_FIELDS.map((field) => removeSecret(services.bridge, secretKey(id, field))),
    );
    for (const r of results) {
      if (r.status === 'rejected') {
        dispatch(showErrorMessage(`Removing a stored password failed: ${errorText(r.reason)}`));
        return;
      }
    }
  };
