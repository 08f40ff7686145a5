import { describe, expect, it } from 'vitest';
import {
  buildLogin,
  buildProxyUrl,
  emptyServerFields,
  entryName,
  describeMissing,
  missingServerFields,
  serverTitle,
  parsePort,
  portTextProblem,
  withEntryDefaults,
  type ServerFields,
} from '../src/state/serverTypes';

const proxied = (over: Partial<ServerFields>): ServerFields => ({
  ...emptyServerFields(),
  host: 'h',
  port: 1,
  user: 'u',
  useProxy: true,
  proxyMode: 'custom',
  proxyHost: 'proxy.local',
  ...over,
});

describe('proxy URL', () => {
  it.each<[string, Partial<ServerFields>, string | null]>([
    ['proxy off', { useProxy: false }, null],
    ['system mode', { proxyMode: 'system' }, null],
    ['custom, empty host', { proxyHost: '' }, null],
    ['socks4 never carries credentials', { proxyType: 'socks4', proxyPort: 1080, proxyUsername: 'u', proxyPassword: 'p' }, 'socks4://proxy.local:1080'],
    ['socks5 with credentials', { proxyType: 'socks5', proxyPort: 1080, proxyUsername: 'u', proxyPassword: 'p' }, 'socks5://u:p@proxy.local:1080'],
    ['socks5 port 0 gives no port', { proxyType: 'socks5', proxyPort: 0 }, 'socks5://proxy.local'],
    ['socks5 keeps the host as typed', { proxyType: 'socks5', proxyHost: 'Proxy.Local' }, 'socks5://Proxy.Local'],
    ['http default port dropped, path added', { proxyType: 'http', proxyPort: 80 }, 'http://proxy.local/'],
    ['https default port dropped', { proxyType: 'https', proxyPort: 443 }, 'https://proxy.local/'],
    ['http host lower-cased', { proxyType: 'http', proxyHost: 'PROXY.local', proxyPort: 3128 }, 'http://proxy.local:3128/'],
    ['port out of range', { proxyType: 'http', proxyPort: 70000 }, 'http://proxy.local/'],
    ['port not whole', { proxyType: 'http', proxyPort: 80.5 }, 'http://proxy.local/'],
    ['user without password', { proxyType: 'http', proxyUsername: 'bob' }, 'http://bob@proxy.local/'],
    ['password without user is dropped', { proxyType: 'http', proxyPassword: 'x' }, 'http://proxy.local/'],
    ['credentials percent-encoded', { proxyType: 'http', proxyUsername: 'a b', proxyPassword: 'p@ss:w' }, 'http://a%20b:p%40ss%3Aw@proxy.local/'],
  ])('%s', (_name, over, expected) => {
    expect(buildProxyUrl(proxied(over))).toBe(expected);
  });

  it.each(['http', 'socks5'])('a %s host with a space fails with the URL parser error', (proxyType) => {
    expect(() => buildLogin(proxied({ proxyType, proxyHost: 'bad host' }))).toThrow(TypeError);
  });
});

describe('port text', () => {
  it.each<[string, number]>([
    ['9000', 9000],
    ['  12 ', 12],
    ['443abc', Number.NaN],
    ['4725x', Number.NaN],
    ['47 251', Number.NaN],
    ['4.7e4', Number.NaN],
    ['0x1F', Number.NaN],
    ['+80', Number.NaN],
    ['abc', Number.NaN],
    ['', Number.NaN],
  ])('%j -> %d', (text, expected) => {
    expect(parsePort(text)).toBe(expected);
  });

  it.each<[string, string | null]>([
    ['47051', null],
    ['', null],
    ['4725x', 'The port "4725x" is not a whole number: enter a whole number from 1 to 65535.'],
    ['4.7e4', 'The port "4.7e4" is not a whole number: enter a whole number from 1 to 65535.'],
  ])('the problem of %j', (text, problem) => {
    expect(portTextProblem(text)).toBe(problem);
  });
});

describe('entry checks', () => {
  const full = { host: 'h', port: 1, user: 'u' };
  it.each<[string, Partial<ServerFields>, string[]]>([
    ['complete without certificate or password', { ...full, ssl_cert: '', password: '' }, []],
    ['missing host', { ...full, host: '' }, ['host']],
    ['port 0', { ...full, port: 0 }, ['portRange']],
    ['port NaN', { ...full, port: Number.NaN }, ['port']],
    ['port too large', { ...full, port: 65536 }, ['portRange']],
    ['missing user', { ...full, user: '' }, ['user']],
    ['nothing', {}, ['host', 'port', 'user']],
  ])('%s', (_name, fields, expected) => {
    expect(missingServerFields(fields)).toEqual(expected);
  });

  it.each<[string, Partial<ServerFields>, string]>([
    ['a port out of range is named as such', { ...full, port: 99999 }, 'The port 99999 is out of range: enter a whole number from 1 to 65535.'],
    ['an absent port is missing', { ...full, port: Number.NaN }, 'The server entry is incomplete: port missing.'],
    [
      'both kinds together',
      { port: 0, user: 'u' },
      'The server entry is incomplete: host missing. The port 0 is out of range: enter a whole number from 1 to 65535.',
    ],
  ])('%s', (_name, fields, text) => {
    expect(describeMissing(missingServerFields(fields), fields.port)).toBe(text);
  });

  it.each<[string, unknown, string]>([
    ['a number of 23 digits is written out, not in exponent form', 1e23, 'The port 100000000000000000000000 is out of range: enter a whole number from 1 to 65535.'],
    ['the port as the user typed it stays as typed', '99999999999999999999999', 'The port 99999999999999999999999 is out of range: enter a whole number from 1 to 65535.'],
    ['a negative port', -5, 'The port -5 is out of range: enter a whole number from 1 to 65535.'],
  ])('%s', (_name, port, text) => {
    expect(describeMissing(['portRange'], port)).toBe(text);
  });

  it('a stored entry without proxy fields gets their defaults', () => {
    const e = withEntryDefaults({ id: 5, host: 'h', port: 1, user: 'u', label: '', ssl_cert: '', serverType: 'storage' });
    expect(e).toMatchObject({
      useProxy: false,
      proxyMode: 'system',
      proxyType: 'socks4',
      proxyHost: '',
      proxyUsername: '',
      proxyPassword: '',
      password: '',
    });
    expect(e.proxyPort).toBeUndefined();
  });

  it.each([
    [{ label: 'Prod', host: 'h' }, 'Prod'],
    [{ label: '', host: 'h' }, 'h'],
  ])('entry name of %j', (e, expected) => {
    expect(entryName(e)).toBe(expected);
  });
});

describe('server title in connection errors', () => {
  it.each<[string, { label: string; host: string; port: number }, string]>([
    ['label and address', { label: 'Storage A', host: 'tev.local', port: 9000 }, '"Storage A" (tev.local:9000)'],
    ['no label: the address', { label: '', host: 'tev.local', port: 9000 }, 'tev.local:9000'],
    ['blank label: the address', { label: '  ', host: 'tev.local', port: 9000 }, 'tev.local:9000'],
    ['label that is the host is not repeated', { label: 'tev.local', host: 'tev.local', port: 9000 }, 'tev.local:9000'],
    ['label that is the address is not repeated', { label: '10.0.0.1:9000', host: '10.0.0.1', port: 9000 }, '10.0.0.1:9000'],
    ['IPv6 host in brackets', { label: '', host: '::1', port: 9000 }, '[::1]:9000'],
    ['bracketed host kept', { label: 'v6', host: '[::1]', port: 9000 }, '"v6" ([::1]:9000)'],
    ['no port (a form without one)', { label: 'x', host: 'h', port: Number.NaN }, '"x" (h)'],
  ])('%s', (_name, entry, expected) => {
    expect(serverTitle(entry)).toBe(expected);
  });
});
