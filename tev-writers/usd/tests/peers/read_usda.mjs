// Reads a USD stage with tinyusdz (wasm) and prints one JSON object: whether
// it loaded, its meshes (points, face counts and indices) and the layer as
// tinyusdz writes it back (which holds the curves).
// Usage: node read_usda.mjs <format-peers folder> <stage>
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

// The module is built for browsers; these make it take Node for one.
globalThis.window = globalThis;
process.type = 'renderer';
const [peers, file] = process.argv.slice(2);
const dir = path.join(peers, 'node_modules/tinyusdz');
const init = (await import(pathToFileURL(path.join(dir, 'tinyusdz.js')).href)).default;
const native = await init({ wasmBinary: readFileSync(path.join(dir, 'tinyusdz.wasm')) });
const usd = new native.TinyUSDZLoaderNative();
const bytes = new Uint8Array(readFileSync(file));
const ok = usd.loadFromBinary(bytes, path.basename(file));
const out = { ok, error: ok ? '' : String(usd.error()), meshes: [] };
if (ok) {
  for (let i = 0; i < usd.numMeshes(); ++i) {
    const m = usd.getMesh(i);
    out.meshes.push({
      path: m.absPath,
      points: Array.from(m.points),
      counts: Array.from(m.faceVertexCounts),
      indices: Array.from(m.faceVertexIndices),
    });
  }
  const layer = new native.TinyUSDZLoaderNative();
  out.layer = layer.loadAsLayerFromBinary(bytes, path.basename(file)) ? String(layer.layerToString()) : '';
}
process.stdout.write(JSON.stringify(out));
