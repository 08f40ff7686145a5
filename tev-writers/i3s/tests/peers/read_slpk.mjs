// Reads a scene layer package with the npm I3S loader (parseSLPKArchive) and
// prints one JSON object: every resource a viewer asks for, the documents as
// text and the geometry buffer (when the layer has one) as hex.
// Usage: node read_slpk.mjs <format-peers folder> <package>
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [peers, file] = process.argv.slice(2);
// The packages' module builds, as a viewer bundles them.
const load = (name) => import(pathToFileURL(path.join(peers, 'node_modules', name, 'dist/index.js')).href);
const { parseSLPKArchive } = await load('@loaders.gl/i3s');
const { DataViewReadableFile } = await load('@loaders.gl/zip');

const bytes = readFileSync(file);
// A buffer of its own: the reader slices the underlying buffer from 0.
const view = new DataView(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
const archive = await parseSLPKArchive(new DataViewReadableFile(view));
const text = (b) => new TextDecoder('utf-8', { fatal: true }).decode(b);
const out = {};
for (const p of ['metadata.json', '3dSceneLayer.json', 'nodes/root/3dNodeIndexDocument.json',
  'nodes/0/3dNodeIndexDocument.json', 'nodes/0/features/0.json']) {
  out[p] = text(await archive.getFile(p));
}
try {
  out['nodes/0/geometries/0.bin'] = Buffer.from(await archive.getFile('nodes/0/geometries/0.bin')).toString('hex');
} catch {
  // A point layer has no geometry buffer.
}
process.stdout.write(JSON.stringify(out));
