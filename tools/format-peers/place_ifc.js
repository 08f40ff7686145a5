// Prints, for every IFC file named, where web-ifc places its products'
// meshes: one JSON line per file, {file, products: {id: [[x, y, z], ...]}},
// in the file's own frame (z up: the library's y-up turn undone).
'use strict';
const fs = require('fs');
const WebIFC = require('web-ifc');
const { placedVertices } = require('./ifc_vertices');

(async () => {
  const api = new WebIFC.IfcAPI();
  await api.Init();
  for (const file of process.argv.slice(2)) {
    const id = api.OpenModel(new Uint8Array(fs.readFileSync(file)), { COORDINATE_TO_ORIGIN: false });
    const products = {};
    api.StreamAllMeshes(id, (mesh) => {
      const points = (products[mesh.expressID] = products[mesh.expressID] || []);
      for (let i = 0; i < mesh.geometries.size(); i++) {
        const placed = mesh.geometries.get(i);
        const geometry = api.GetGeometry(id, placed.geometryExpressID);
        const v = api.GetVertexArray(geometry.GetVertexData(), geometry.GetVertexDataSize());
        for (const p of placedVertices(v, placed.flatTransformation)) points.push(p);
        geometry.delete();
      }
    });
    api.CloseModel(id);
    process.stdout.write(JSON.stringify({ file, products }) + '\n');
  }
})().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
