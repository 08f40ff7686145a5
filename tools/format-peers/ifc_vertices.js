// The vertices of one placed web-ifc geometry in the file's own frame: the
// placement's matrix applied, the library's y-up turn undone (z up). The
// vertex array holds x, y, z and a normal per vertex.
'use strict';

function placedVertices(vertexData, flatTransformation) {
  const m = flatTransformation;
  const points = [];
  for (let k = 0; k < vertexData.length; k += 6) {
    const [x, y, z] = [vertexData[k], vertexData[k + 1], vertexData[k + 2]];
    const X = m[0] * x + m[4] * y + m[8] * z + m[12];
    const Y = m[1] * x + m[5] * y + m[9] * z + m[13];
    const Z = m[2] * x + m[6] * y + m[10] * z + m[14];
    points.push([X, -Z, Y]);
  }
  return points;
}

module.exports = { placedVertices };
