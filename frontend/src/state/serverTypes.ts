// A server connection as the user keeps it, and the connection record that
// every command receives.

export type ProxyMode = 'system' | 'custom';
export type ProxyType = 'socks4' | 'socks5' | 'http' | 'https';

export interface ServerFields {
  host: string;
  port: number;
  user: string;
  password: string;
  label: string;
  ssl_cert: string;
  useProxy: boolean;
  proxyMode: ProxyMode | string;
  proxyType: ProxyType | string;
  proxyHost: string;
  proxyPort?: number;
  proxyUsername: string;
  proxyPassword: string;
}

export interface ServerEntry extends ServerFields {
  id: number;
  serverType: string;
}

export interface Login {
  host: string;
  port: number;
  user: string;
  password: string;
  certPath: string;
  useProxy: boolean;
  proxyUrl: string | null;
}

export const PROXY_TYPES: readonly ProxyType[] = ['socks4', 'socks5', 'http', 'https'];

export const PROXY_DEFAULTS = {
  useProxy: false,
  proxyMode: 'system',
  proxyType: 'socks4',
  proxyHost: '',
  proxyPort: undefined,
  proxyUsername: '',
  proxyPassword: '',
} as const;

/** Fields of an empty add form. */
export function emptyServerFields(): ServerFields {
  return {
    host: '',
    port: Number.NaN,
    user: '',
    password: '',
    label: '',
    ssl_cert: '',
    ...PROXY_DEFAULTS,
  };
}

/**
 * A stored entry may come from an older file that lacked the proxy fields,
 * or from a hand-edited one; give every missing field its default.
 */
export function withEntryDefaults(raw: Record<string, unknown>): ServerEntry {
  const text = (v: unknown, d = ''): string => (typeof v === 'string' ? v : d);
  const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
  return {
    ...(raw as object),
    id: num(raw.id) ?? 0,
    host: text(raw.host),
    port: num(raw.port) ?? Number.NaN,
    user: text(raw.user),
    password: text(raw.password),
    label: text(raw.label),
    ssl_cert: text(raw.ssl_cert),
    serverType: text(raw.serverType, 'storage'),
    useProxy: typeof raw.useProxy === 'boolean' ? raw.useProxy : PROXY_DEFAULTS.useProxy,
    proxyMode: text(raw.proxyMode, PROXY_DEFAULTS.proxyMode),
    proxyType: text(raw.proxyType, PROXY_DEFAULTS.proxyType),
    proxyHost: text(raw.proxyHost),
    proxyPort: num(raw.proxyPort),
    proxyUsername: text(raw.proxyUsername),
    proxyPassword: text(raw.proxyPassword),
  };
}

/** Name of an entry in lists: its label, or its host when the label is empty. */
export function entryName(entry: Pick<ServerFields, 'label' | 'host'>): string {
  return entry.label !== '' ? entry.label : entry.host;
}

/**
 * The server as the user knows it, for every connection error the page
 * shows: its label and address (`"Storage A" (tev.local:9000)`), or the
 * address alone when it has no label of its own. With a source and a
 * destination failing alike, the text alone must say which one failed.
 */
export function serverTitle(entry: Pick<ServerFields, 'label' | 'host' | 'port'>): string {
  const host = entry.host.includes(':') && !entry.host.startsWith('[') ? `[${entry.host}]` : entry.host;
  const port = typeof entry.port === 'number' && Number.isFinite(entry.port) ? `:${entry.port}` : '';
  const address = `${host}${port}`;
  const label = entry.label.trim();
  return label !== '' && label !== entry.host && label !== address ? `"${label}" (${address})` : address;
}

/** A form's port text as a number: base-10 digits and nothing else (blanks around them aside), else NaN. */
export function parsePort(text: string): number {
  const t = text.trim();
  return /^[0-9]+$/.test(t) ? Number(t) : Number.NaN;
}

/** What is wrong with a form's port text that is there but no whole number; null when nothing is. */
export function portTextProblem(text: string, what = 'port'): string | null {
  if (text.trim() === '' || !Number.isNaN(parsePort(text))) return null;
  return `The ${what} "${text}" is not a whole number: enter a whole number from 1 to 65535.`;
}

/** The proxy URL of a connection record, or null for none / the system's proxy. */
export function buildProxyUrl(entry: ServerFields): string | null {
  if (entry.useProxy !== true || entry.proxyMode !== 'custom' || !entry.proxyHost) return null;
  // Throws the URL parser's own error for a host that cannot form a URL.
  const url = new URL(`${entry.proxyType}://${entry.proxyHost}`);
  const port = entry.proxyPort;
  if (typeof port === 'number' && Number.isInteger(port) && port >= 1 && port <= 65535) {
    url.port = String(port);
  }
  // socks4 has no password authentication: never put credentials into its URL.
  if (entry.proxyType !== 'socks4' && entry.proxyUsername) {
    url.username = entry.proxyUsername;
    if (entry.proxyPassword) url.password = entry.proxyPassword;
  }
  return url.href;
}

export function buildLogin(entry: ServerFields): Login {
  return {
    host: entry.host,
    port: entry.port,
    user: entry.user,
    password: entry.password,
    certPath: entry.ssl_cert ?? '',
    useProxy: entry.useProxy,
    proxyUrl: buildProxyUrl(entry),
  };
}

/** A field without a value, or (`portRange`) a port that is a number but not one of 1 to 65535. */
export type FieldProblem = 'host' | 'port' | 'portRange' | 'user';

/**
 * What is missing for an entry to be kept. The certificate is optional (a
 * server without TLS has none) and so is the password.
 */
export function missingServerFields(fields: Partial<ServerFields>): FieldProblem[] {
  const missing: FieldProblem[] = [];
  if (!fields.host) missing.push('host');
  const port = fields.port;
  if (typeof port !== 'number' || Number.isNaN(port)) missing.push('port');
  else if (!Number.isInteger(port) || port < 1 || port > 65535) missing.push('portRange');
  if (!fields.user) missing.push('user');
  return missing;
}

/** A port as digits, never in exponent form ("1e+23"); a text stays as it is. */
function portText(port: unknown): string {
  if (typeof port === 'number' && Number.isFinite(port)) return port.toLocaleString('en-US', { useGrouping: false, maximumFractionDigits: 20 });
  return String(port);
}

/** The text of the problems of an entry; `port` is the port it was given (as typed, or its number). */
export function describeMissing(missing: FieldProblem[], port?: unknown): string {
  const absent = missing.filter((m) => m !== 'portRange');
  const texts: string[] = [];
  if (absent.length > 0) texts.push(`The server entry is incomplete: ${absent.join(', ')} missing.`);
  if (missing.includes('portRange')) texts.push(`The port ${portText(port)} is out of range: enter a whole number from 1 to 65535.`);
  return texts.join(' ');
}
