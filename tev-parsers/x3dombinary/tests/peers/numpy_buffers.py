"""Writes X3DOM binary buffers with numpy into the folder given: a 5 x 4 grid
of vertices (part.coord.bin, little-endian float32), its 24 triangles
(part.indexes.bin, little-endian uint32) and a colour (part.color_intern.bin),
then prints the vertex and triangle counts."""
import sys

import numpy as np

out = sys.argv[1]
nx, ny = 5, 4
xs, ys = np.meshgrid(np.arange(nx, dtype="<f4") * 0.1, np.arange(ny, dtype="<f4") * 1e7)
coords = np.stack([xs.ravel(), ys.ravel(), -(xs.ravel() * ys.ravel())], axis=1).astype("<f4")
tris = []
for j in range(ny - 1):
    for i in range(nx - 1):
        a = j * nx + i
        tris += [(a, a + 1, a + nx + 1), (a, a + nx + 1, a + nx)]
coords.tofile(f"{out}/part.coord.bin")
np.array(tris, dtype="<u4").tofile(f"{out}/part.indexes.bin")
np.array([0.25, 0.5, 0.75, 0.125], dtype="<f4").tofile(f"{out}/part.color_intern.bin")
print(len(coords), len(tris))
