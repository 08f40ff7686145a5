// Prints what web-ifc reads from an IFC file, as JSON:
// {schema, meshes: [{product, points: [[x, y, z], ...], triangles: [[a, b, c], ...]}],
//  polylines: [[[x, y, z], ...]], proxies: [name, ...], properties: [[set, name, value], ...],
//  projects: [long name, ...], alignments: [[m0, ..., m15], ...]}.
// Mesh points are in the file's own frame (z up): the placements applied,
// the library's y-up turn undone. Polyline points are as written, relative
// to their product's placement. An alignment is its placement, a 4 × 4
// column-major matrix in the file's own frame (the library reads no
// curve of an IFC 4.1 alignment, only where it stands).
'use strict';
const fs = require('fs');
const WebIFC = require('web-ifc');
const { placedVertices } = require('./ifc_vertices');

function text(v) {
  return v === null || v === undefined ? null : v.value;
}

(async () => {
  const api = new WebIFC.IfcAPI();
  await api.Init();
  const id = api.OpenModel(new Uint8Array(fs.readFileSync(process.argv[2])), { COORDINATE_TO_ORIGIN: false });
  const out = { schema: api.GetModelSchema(id), meshes: [], polylines: [], proxies: [], properties: [], projects: [], alignments: [] };
  api.StreamAllMeshes(id, (mesh) => {
    for (let i = 0; i < mesh.geometries.size(); i++) {
      const placed = mesh.geometries.get(i);
      const geometry = api.GetGeometry(id, placed.geometryExpressID);
      const v = api.GetVertexArray(geometry.GetVertexData(), geometry.GetVertexDataSize());
      const ix = api.GetIndexArray(geometry.GetIndexData(), geometry.GetIndexDataSize());
      const points = placedVertices(v, placed.flatTransformation);
      const triangles = [];
      for (let k = 0; k < ix.length; k += 3) triangles.push([ix[k], ix[k + 1], ix[k + 2]]);
      out.meshes.push({ product: mesh.expressID, points, triangles });
      geometry.delete();
    }
  });
  const lines = api.GetLineIDsWithType(id, WebIFC.IFCPOLYLINE);
  for (let i = 0; i < lines.size(); i++) {
    const line = api.GetLine(id, lines.get(i), true);
    out.polylines.push(line.Points.map((p) => p.Coordinates.map((c) => c.value)));
  }
  const proxies = api.GetLineIDsWithType(id, WebIFC.IFCBUILDINGELEMENTPROXY);
  for (let i = 0; i < proxies.size(); i++) out.proxies.push(text(api.GetLine(id, proxies.get(i)).Name));
  const projects = api.GetLineIDsWithType(id, WebIFC.IFCPROJECT);
  for (let i = 0; i < projects.size(); i++) out.projects.push(text(api.GetLine(id, projects.get(i)).LongName));
  const sets = api.GetLineIDsWithType(id, WebIFC.IFCPROPERTYSET);
  for (let i = 0; i < sets.size(); i++) {
    const set = api.GetLine(id, sets.get(i), true);
    for (const p of set.HasProperties) out.properties.push([text(set.Name), text(p.Name), text(p.NominalValue)]);
  }
  for (const a of api.GetAllAlignments(id)) out.alignments.push(Array.from(a.FlattenedWorldTransformMatrix));
  api.CloseModel(id);
  process.stdout.write(JSON.stringify(out));
})().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
