// The inputs of a server entry, shared by the add form and the open rows.
import { PROXY_TYPES, parsePort, PROXY_DEFAULTS, type ServerEntry, type ServerFields } from '../state/serverTypes';

export interface ServerForm {
  label: string;
  host: string;
  port: string;
  user: string;
  password: string;
  ssl_cert: string;
  useProxy: boolean;
  proxyMode: string;
  proxyType: string;
  proxyHost: string;
  proxyPort: string;
  proxyUsername: string;
  proxyPassword: string;
}

export function emptyForm(): ServerForm {
  return {
    label: '',
    host: '',
    port: '',
    user: '',
    password: '',
    ssl_cert: '',
    useProxy: PROXY_DEFAULTS.useProxy,
    proxyMode: PROXY_DEFAULTS.proxyMode,
    proxyType: PROXY_DEFAULTS.proxyType,
    proxyHost: '',
    proxyPort: '',
    proxyUsername: '',
    proxyPassword: '',
  };
}

/** An entry opened for editing; proxy fields it lacks show their defaults. */
export function formOf(entry: ServerEntry): ServerForm {
  const portText = (n: number | undefined) => (typeof n === 'number' && Number.isFinite(n) ? String(n) : '');
  return {
    label: entry.label ?? '',
    host: entry.host ?? '',
    port: portText(entry.port),
    user: entry.user ?? '',
    password: entry.password ?? '',
    ssl_cert: entry.ssl_cert ?? '',
    useProxy: entry.useProxy ?? PROXY_DEFAULTS.useProxy,
    proxyMode: entry.proxyMode ?? PROXY_DEFAULTS.proxyMode,
    proxyType: entry.proxyType ?? PROXY_DEFAULTS.proxyType,
    proxyHost: entry.proxyHost ?? '',
    proxyPort: portText(entry.proxyPort),
    proxyUsername: entry.proxyUsername ?? '',
    proxyPassword: entry.proxyPassword ?? '',
  };
}

/** The entry fields a form stands for: ports parsed, an empty proxy port absent. */
export function fieldsOf(form: ServerForm): ServerFields {
  return {
    label: form.label,
    host: form.host,
    port: parsePort(form.port),
    user: form.user,
    password: form.password,
    ssl_cert: form.ssl_cert,
    useProxy: form.useProxy,
    proxyMode: form.proxyMode,
    proxyType: form.proxyType,
    proxyHost: form.proxyHost,
    proxyPort: form.proxyPort !== '' ? parsePort(form.proxyPort) : undefined,
    proxyUsername: form.proxyUsername,
    proxyPassword: form.proxyPassword,
  };
}

export function ServerInputs({
  form,
  onChange,
  busy,
  name,
}: {
  form: ServerForm;
  onChange: (next: ServerForm) => void;
  busy: boolean;
  name: string;
}) {
  // While a connection test runs, changes are ignored.
  const set = <K extends keyof ServerForm>(key: K, value: ServerForm[K]) => {
    if (!busy) onChange({ ...form, [key]: value });
  };
  // Each input has its caption above it: a filled form still says which
  // field is which, where a placeholder alone would be gone.
  const text = (key: keyof ServerForm, placeholder: string, type = 'text', caption = placeholder) => (
    <label className="field">
      <span className="field-caption">{caption}</span>
      <input
        type={type}
        className="input"
        placeholder={placeholder}
        aria-label={placeholder}
        value={form[key] as string}
        onChange={(e) => set(key, e.target.value)}
      />
    </label>
  );
  return (
    <div className="server-inputs">
      {text('label', 'label')}
      {text('host', 'host')}
      {text('port', 'port')}
      {text('user', 'user')}
      {text('password', 'password', 'password')}
      {text('ssl_cert', 'SSL certificate location')}
      <label className="checkbox">
        <input type="checkbox" checked={form.useProxy} onChange={(e) => set('useProxy', e.target.checked)} />
        Use Proxy
      </label>
      {form.useProxy && (
        <div className="proxy-mode">
          {(
            [
              ['system', 'System'],
              ['custom', 'Custom'],
            ] as const
          ).map(([value, caption]) => (
            <label key={value} className="radio">
              <input
                type="radio"
                name={`${name}-proxy-mode`}
                value={value}
                checked={form.proxyMode === value}
                onChange={() => set('proxyMode', value)}
              />
              {caption}
            </label>
          ))}
        </div>
      )}
      {form.useProxy && form.proxyMode === 'custom' && (
        <div className="proxy-custom">
          <label className="field">
            <span className="field-caption">proxy type</span>
            <select
              className="input"
              aria-label="proxy type"
              value={form.proxyType}
              onChange={(e) => set('proxyType', e.target.value)}
            >
              {PROXY_TYPES.map((t) => (
                <option key={t} value={t}>
                  {t}
                </option>
              ))}
            </select>
          </label>
          {text('proxyHost', 'proxy hostname*')}
          {text('proxyPort', 'port', 'text', 'proxy port')}
          {text('proxyUsername', 'username', 'text', 'proxy username')}
          {text('proxyPassword', 'password', 'password', 'proxy password')}
        </div>
      )}
    </div>
  );
}
