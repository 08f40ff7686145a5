// The platform's credential store. Passwords and proxy passwords live only
// here, never in the settings file; one secret per password, keyed by the
// server entry's id, a slash and the field name. Without a Secret Service the
// program keeps them in its memory until it ends; `credentialStoreStatus`
// says so.
import { type Bridge, invoke } from './bridge';

export const CREDENTIAL_COMMANDS = {
  put: 'credential_store_put',
  get: 'credential_store_get',
  remove: 'credential_store_remove',
  status: 'credential_store_status',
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

export interface CredentialStoreStatus {
  /** Whether the passwords outlive the program. */
  persistent: boolean;
  /** Why they do not, as the program says it. */
  reason: string;
}

/**
 * Whether passwords will be remembered. A host that cannot tell (an older
 * one) or an answer of another shape counts as remembering them: nothing is
 * said rather than something wrong.
 */
export async function credentialStoreStatus(bridge: Bridge): Promise<CredentialStoreStatus> {
  let value: unknown;
  try {
    value = await invoke<unknown>(bridge, CREDENTIAL_COMMANDS.status, {});
  } catch {
    return { persistent: true, reason: '' };
  }
  if (typeof value !== 'object' || value === null) return { persistent: true, reason: '' };
  const v = value as Record<string, unknown>;
  if (v.persistent !== false) return { persistent: true, reason: '' };
  return { persistent: false, reason: typeof v.reason === 'string' ? v.reason : '' };
}

/** The one plain notice that passwords will not be remembered, and why. */
export function passwordsNotRememberedText(reason: string): string {
  const why = reason.trim().replace(/[.\s]+$/, '');
  return (
    'Passwords will not be remembered when Ferrox ends' +
    (why !== '' ? ` (${why})` : '') +
    '. They are kept only while Ferrox runs; after a restart, enter them again in Preferences.'
  );
}
