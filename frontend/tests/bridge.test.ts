import { describe, expect, it } from 'vitest';
import { CommandError, hostBridge, invoke, MISSING_BRIDGE_TEXT, removeNul, type Bridge } from '../src/bridge/bridge';
import { addFeature, callOne, checkLogin, editFeature, getQueryFilter, listOwners } from '../src/bridge/commands';
import { emptyServerFields, type ServerFields } from '../src/state/serverTypes';

function rejecting(value: unknown): Bridge {
  return { invoke: () => Promise.reject(value) };
}

function recording(answer: unknown = null) {
  const calls: { command: string; args: any }[] = [];
  const bridge: Bridge = {
    invoke: async (command, args) => {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      return answer;
    },
  };
  return { bridge, calls };
}

const server = (over: Partial<ServerFields> = {}): ServerFields => ({
  ...emptyServerFields(),
  host: 'tev.example',
  port: 9000,
  user: 'anna',
  password: 'pw',
  ...over,
});

describe('invoke', () => {
  it.each([
    ['plain text', 'login failed', 'login failed'],
    ['embedded NULs', 'bad\u0000 pass\u0000word\u0000', 'bad password'],
    ['only NULs', '\u0000\u0000', ''],
    ['empty text', '', ''],
  ])('a rejection with %s becomes a CommandError with the cleaned text', async (_name, text, expected) => {
    const failure = await invoke(rejecting(text), 'check_login', {}).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandError);
    expect((failure as CommandError).message).toBe(expected);
    expect((failure as CommandError).command).toBe('check_login');
  });

  it.each([
    ['an Error', new TypeError('bridge broke')],
    ['an object', { code: 3 }],
    ['a number', 42],
  ])('a rejection with %s passes on unchanged', async (_name, value) => {
    const failure = await invoke(rejecting(value), 'list_srs', {}).catch((e: unknown) => e);
    expect(failure).toBe(value);
  });

  it.each([[null], [17], [[1, 2]], [{ a: 'b' }]])('fulfilment %j returns the result unchanged', async (value) => {
    const { bridge } = recording(value);
    expect(await invoke(bridge, 'list_owners', {})).toBe(value);
  });

  it('removeNul leaves other control characters alone', () => {
    expect(removeNul('a\u0000b\tc\n')).toBe('ab\tc\n');
  });

  it('without a host every call fails with a text of its own', async () => {
    const bridge = hostBridge();
    await expect(bridge.invoke('check_login', {})).rejects.toThrow(MISSING_BRIDGE_TEXT);
  });
});

describe('command argument shapes', () => {
  it('a command without payload sends login alone', async () => {
    const { bridge, calls } = recording([]);
    await listOwners(bridge, server());
    expect(calls).toEqual([
      {
        command: 'list_owners',
        args: {
          login: {
            host: 'tev.example',
            port: 9000,
            user: 'anna',
            password: 'pw',
            certPath: '',
            useProxy: false,
            proxyUrl: null,
          },
        },
      },
    ]);
    expect(Object.keys(calls[0]!.args)).toEqual(['login']);
  });

  it('the login record keeps its field order and the certificate path', async () => {
    const { bridge, calls } = recording();
    await checkLogin(bridge, server({ ssl_cert: '/etc/ca.pem' }));
    expect(Object.keys(calls[0]!.args.login)).toEqual([
      'host',
      'port',
      'user',
      'password',
      'certPath',
      'useProxy',
      'proxyUrl',
    ]);
    expect(calls[0]!.args.login.certPath).toBe('/etc/ca.pem');
  });

  it('a payload of 0 is still sent', async () => {
    const { bridge, calls } = recording({});
    await getQueryFilter(bridge, server(), 0);
    expect(calls[0]!.args).toHaveProperty('payload', 0);
  });

  it.each([
    ['add_feature', addFeature],
    ['edit_feature', editFeature],
  ] as const)('%s sends both logins and the payload', async (command, fn) => {
    const { bridge, calls } = recording(5);
    await fn(bridge, server({ host: 'src' }), server({ host: 'dst' }), { id: 1 });
    expect(calls[0]!.command).toBe(command);
    expect(Object.keys(calls[0]!.args)).toEqual(['sourceLogin', 'targetLogin', 'payload']);
    expect(calls[0]!.args.sourceLogin.host).toBe('src');
    expect(calls[0]!.args.targetLogin.host).toBe('dst');
  });

  it('changing an entry during a call changes only the next call', async () => {
    const calls: any[] = [];
    let release!: () => void;
    const bridge: Bridge = {
      invoke: (_c, args) => {
        calls.push(args);
        return new Promise((r) => (release = () => r(null)));
      },
    };
    const entry = server();
    const first = callOne(bridge, 'check_login', entry);
    entry.host = 'changed';
    release();
    await first;
    const second = callOne(bridge, 'check_login', entry);
    release();
    await second;
    expect(calls.map((a) => a.login.host)).toEqual(['tev.example', 'changed']);
  });

  it('a custom proxy host with a space fails before anything is sent', async () => {
    const { bridge, calls } = recording();
    const entry = server({ useProxy: true, proxyMode: 'custom', proxyType: 'http', proxyHost: 'my proxy' });
    const failure = await checkLogin(bridge, entry).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(TypeError);
    expect(calls).toHaveLength(0);
  });
});

describe('no login without a password', () => {
  it.each([
    ['check_login', (b: Bridge, s: ServerFields) => checkLogin(b, s)],
    ['list_owners', (b: Bridge, s: ServerFields) => listOwners(b, s)],
    ['add_feature (source)', (b: Bridge, s: ServerFields) => addFeature(b, s, server(), {})],
    ['add_feature (destination)', (b: Bridge, s: ServerFields) => addFeature(b, server(), s, {})],
  ])('%s with an empty password makes no call and says why', async (_name, call) => {
    const { bridge, calls } = recording();
    await expect(call(bridge, server({ password: '' }))).rejects.toThrow('No login to tev.example:9000: the password is missing.');
    expect(calls).toEqual([]);
  });
});
