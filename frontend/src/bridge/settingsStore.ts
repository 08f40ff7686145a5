// The host's key-value settings store, kept in the file "persistance.json".
// The store is opened before every write and before the read, and never
// closed by the page; with autoSave the host writes the file after each set.
import { type Bridge, invoke } from './bridge';

export const SETTINGS_FILE = 'persistance.json';

export const STORE_COMMANDS = {
  load: 'plugin:store|load',
  set: 'plugin:store|set',
  entries: 'plugin:store|entries',
} as const;

export type StoreRid = number;

export function openStore(bridge: Bridge): Promise<StoreRid> {
  return invoke<StoreRid>(bridge, STORE_COMMANDS.load, { path: SETTINGS_FILE, autoSave: true });
}

export async function setStoreValue(bridge: Bridge, key: string, value: unknown): Promise<void> {
  const rid = await openStore(bridge);
  await invoke<null>(bridge, STORE_COMMANDS.set, { rid, key, value });
}

/** All members of the settings file as one object. */
export async function readStore(bridge: Bridge): Promise<Record<string, unknown>> {
  const rid = await openStore(bridge);
  const pairs = await invoke<unknown>(bridge, STORE_COMMANDS.entries, { rid });
  if (!Array.isArray(pairs)) throw new Error('The settings store answered no list of entries.');
  const out: Record<string, unknown> = {};
  for (const pair of pairs) {
    if (Array.isArray(pair) && pair.length === 2 && typeof pair[0] === 'string') out[pair[0]] = pair[1];
  }
  return out;
}
