// Checks the built page as the host will serve it: one page whose scripts
// and style sheets are same-origin files with relative paths (no inline
// script, which the content-security policy would refuse), the policy
// present, and nothing referred to that is not in dist/.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const problems = [];
const html = readFileSync(join(dist, 'index.html'), 'utf8');

if (!/http-equiv="Content-Security-Policy"[^>]*script-src 'self'/s.test(html)) problems.push('no content-security policy with script-src \'self\'');
for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
  if (!/\bsrc=/.test(m[1])) problems.push(`inline script: ${m[0].slice(0, 60)}`);
  if (m[2].trim() !== '') problems.push('script element with content');
}
if (/<style\b/.test(html)) problems.push('inline style element');
if (!/<div id="root"><\/div>/.test(html)) problems.push('no root element');

const refs = [...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]);
const assets = readdirSync(join(dist, 'assets'));
for (const css of assets.filter((f) => f.endsWith('.css'))) {
  const text = readFileSync(join(dist, 'assets', css), 'utf8');
  for (const m of text.matchAll(/url\(\s*['"]?([^'")]+)['"]?\s*\)/g)) {
    const url = m[1].split(/[?#]/)[0];
    if (url.startsWith('data:')) problems.push(`data URI in ${css}`);
    else refs.push(`./assets/${url.replace(/^\.\//, '')}`);
  }
}
for (const ref of refs) {
  if (/^[a-z]+:/i.test(ref) || ref.startsWith('//')) problems.push(`external reference ${ref}`);
  else if (ref.startsWith('/')) problems.push(`absolute path ${ref}`);
  else if (!existsSync(join(dist, ref.split(/[?#]/)[0]))) problems.push(`missing file ${ref}`);
}
const scripts = assets.filter((f) => f.endsWith('.js'));
const fonts = assets.filter((f) => /\.(woff2?|ttf|eot|svg)$/.test(f));
if (scripts.length !== 1) problems.push(`expected one script bundle, found ${scripts.length}`);
if (fonts.length !== 5) problems.push(`expected five icon-font files, found ${fonts.length}`);

if (problems.length > 0) {
  for (const p of problems) console.error(`dist: ${p}`);
  process.exit(1);
}
console.log(`dist: ${refs.length} references checked, ${assets.length} assets`);
