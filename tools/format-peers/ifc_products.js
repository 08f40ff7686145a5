// Prints the IfcProduct subtypes of every schema web-ifc knows, as JSON:
// {"IFC2X3": ["IfcActuator", ...], "IFC4": [...], "IFC4X3": [...]}, the
// IFC names taken from the library's entity classes.
'use strict';
const WebIFC = require('web-ifc');

const names = {};
for (const schema of ['IFC2X3', 'IFC4', 'IFC4X3']) {
  for (const name of Object.keys(WebIFC[schema] || {})) if (name.startsWith('Ifc')) names[name.toUpperCase()] = name;
}
const byCode = {};
for (const [key, value] of Object.entries(WebIFC)) {
  if (typeof value === 'number' && /^IFC[A-Z0-9]+$/.test(key)) byCode[value] = key;
}
const out = {};
WebIFC.SchemaNames.forEach((aliases, schema) => {
  const below = WebIFC.InheritanceDef[schema] && WebIFC.InheritanceDef[schema][WebIFC.IFCPRODUCT];
  if (!aliases || !below) return;
  out[aliases[0]] = below.map((code) => names[byCode[code]] || byCode[code]).sort();
});
process.stdout.write(JSON.stringify(out));
