// Prints the entities of a DXF file as dxf-parser reads them, as JSON:
// [{type, handle, layer, points: [[x, y, z], ...], shape}].
'use strict';
const fs = require('fs');
const DxfParser = require('dxf-parser');

const drawing = new DxfParser().parseSync(fs.readFileSync(process.argv[2], 'utf8'));
const entities = drawing.entities.map((e) => ({
  type: e.type,
  handle: e.handle,
  layer: e.layer,
  points: (e.vertices || [e.position]).map((v) => [v.x, v.y, v.z]),
}));
process.stdout.write(JSON.stringify(entities));
