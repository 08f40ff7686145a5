// The platform's credential store. Passwords and proxy passwords live only
// here, never in the settings file; one secret per password, keyed by the
// server entry's id, a slash and the field name.
import { type Bridge, invoke } from './bridge';

export const CREDENTIAL_COMMANDS = {
  put: 'credential_store_put',
  get: 'credential_store_get',
  remove: 'credential_store_remove',
} as const;

export type SecretField = 'password' | 'proxyPassword';
export const SECRET_FIELDS: readonly SecretField[] = ['password', 'proxyPassword'];

export function secretKey(id: number, field: SecretField): string {
  return `${id}/${field}`;
}

export async function putSecret(bridge: Bridge, key: string, secret: string): Promise<void> {
  await invoke<null>(bridge, CREDENTIAL_COMMANDS.put, { key, secret });
}

/** The secret of a key, or "" when there is none. */
export async function getSecret(bridge: Bridge, key: string): Promise<string> {
  const value = await invoke<unknown>(bridge, CREDENTIAL_COMMANDS.get, { key });
  return typeof value === 'string' ? value : '';
}

/** Removing a key that has no secret is not a failure. */
export async function removeSecret(bridge: Bridge, key: string): Promise<void> {
  await invoke<null>(bridge, CREDENTIAL_COMMANDS.remove, { key });
}
