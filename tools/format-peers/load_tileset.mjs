// Loads a 3D Tiles tileset with @loaders.gl/3d-tiles: the tileset JSON
// through Tiles3DLoader, then every content the tree names (URIs resolved
// against the tileset's folder). Prints one JSON line: the tile count, the
// content count, the URIs and the loader's verdict. With a second argument,
// writes the world positions (tile transforms and the y-up to z-up turn
// applied) of every leaf content there, one "x y z" line per vertex; with
// a third, every content's positions with the regions of its tile and its
// ancestors (an empty second argument writes no leaf positions); with a
// fourth, every leaf triangle as the line numbers (from 0) of its three
// corners in the leaf positions (an empty third argument writes no regions).
// With "--batch JOBS" instead, JOBS is a JSON file of such argument lists,
// each loaded in turn by this one process (a tenth of the time that a
// process per tileset takes, most of which is loading the loaders): one
// JSON line per job, its summary or {"error": text}.
import { readFile, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { parse } = require('@loaders.gl/core');
const { Tiles3DLoader } = require('@loaders.gl/3d-tiles');

async function load(tilesetPath, positionsPath, regionsPath, trianglesPath) {
  const bytes = await readFile(tilesetPath);
  const tileset = await parse(bytes, Tiles3DLoader, { '3d-tiles': { isTileset: true } });
  if (!tileset.root || tileset.type !== 'TILES3D') throw new Error('not a 3D Tiles tileset');

  // Column-major 4x4 products.
  const identity = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1];
  function multiply(a, b) {
    const out = new Array(16).fill(0);
    for (let c = 0; c < 4; ++c)
      for (let r = 0; r < 4; ++r)
        for (let k = 0; k < 4; ++k) out[c * 4 + r] += a[k * 4 + r] * b[c * 4 + k];
    return out;
  }
  function apply(m, p) {
    return [0, 1, 2].map((r) => m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r]);
  }
  function nodeMatrix(node) {
    if (node.matrix) return Array.from(node.matrix);
    const t = node.translation || [0, 0, 0];
    if (node.rotation && (node.rotation[0] || node.rotation[1] || node.rotation[2])) throw new Error('rotated node');
    const s = node.scale || [1, 1, 1];
    return [s[0], 0, 0, 0, 0, s[1], 0, 0, 0, 0, s[2], 0, t[0], t[1], t[2], 1];
  }
  // glTF is y-up: (x, y, z) in the content is (x, -z, y) in the tileset.
  const yUpToZUp = [1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1];

  const json = JSON.parse(bytes.toString('utf8'));
  const base = dirname(tilesetPath);
  let tiles = 0;
  let contents = 0;
  const uris = [];
  const lines = [];
  // With a third path: every content's world positions, each line "x y z"
  // followed by the regions of its tile and of every ancestor that has one.
  const regionLines = [];
  const triangleLines = [];
  async function walk(tile, parentTransform, regions = []) {
    ++tiles;
    const transform = tile.transform ? multiply(parentTransform, tile.transform) : parentTransform;
    const here = tile.boundingVolume && tile.boundingVolume.region ? [...regions, tile.boundingVolume.region] : regions;
    if (tile.content) {
      ++contents;
      uris.push(tile.content.uri);
      const path = join(base, decodeURIComponent(tile.content.uri));
      // Images are left undecoded: Node has no image decoder, and the validator
      // checks them.
      const content = await parse(await readFile(path), Tiles3DLoader, {
        '3d-tiles': { isTileset: false },
        gltf: { loadImages: false },
      });
      if (content.type !== 'glTF' || !content.gltf) throw new Error(`content ${tile.content.uri} is not glTF`);
      const leaf = !tile.children || tile.children.length === 0;
      if ((leaf && positionsPath) || regionsPath) {
        const gltf = content.gltf;
        const world = multiply(transform, yUpToZUp);
        const visit = (node, m) => {
          const at = multiply(m, nodeMatrix(node));
          if (node.mesh) {
            for (const primitive of node.mesh.primitives) {
              const values = primitive.attributes.POSITION.value;
              if (leaf && positionsPath && trianglesPath && (primitive.mode === undefined || primitive.mode === 4)) {
                const first = lines.length;
                const count = values.length / 3;
                const indices = primitive.indices ? primitive.indices.value : Array.from({ length: count }, (_, k) => k);
                for (let k = 0; k + 2 < indices.length; k += 3)
                  triangleLines.push(`${first + indices[k]} ${first + indices[k + 1]} ${first + indices[k + 2]}`);
              }
              for (let i = 0; i + 2 < values.length; i += 3) {
                const p = apply(at, [values[i], values[i + 1], values[i + 2]]);
                if (leaf && positionsPath) lines.push(`${p[0]} ${p[1]} ${p[2]}`);
                if (regionsPath) regionLines.push(`${p[0]} ${p[1]} ${p[2]} ${here.flat().join(' ')}`);
              }
            }
          }
          for (const child of node.children || []) visit(child, at);
        };
        for (const node of gltf.scene ? gltf.scene.nodes : gltf.nodes) visit(node, world);
      }
    }
    for (const child of tile.children || []) await walk(child, transform, here);
  }
  await walk(json.root, identity);
  if (positionsPath) await writeFile(positionsPath, lines.join('\n') + '\n');
  if (regionsPath) await writeFile(regionsPath, regionLines.join('\n') + '\n');
  if (trianglesPath) await writeFile(trianglesPath, triangleLines.join('\n') + '\n');
  return { tiles, contents, uris, loaderChildren: tileset.root.children.length };
}

if (process.argv[2] === '--batch') {
  for (const job of JSON.parse(await readFile(process.argv[3], 'utf8'))) {
    let line;
    try {
      line = await load(...job);
    } catch (e) {
      line = { error: String(e && e.stack ? e.stack : e) };
    }
    console.log(JSON.stringify(line));
  }
} else {
  console.log(JSON.stringify(await load(...process.argv.slice(2))));
}
