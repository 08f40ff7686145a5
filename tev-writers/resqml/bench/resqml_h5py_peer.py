#!/usr/bin/python3
"""The peer of the RESQML benchmark: h5py writing the arrays of the same
package in bulk (contiguous, unfiltered), the arrays made before the clock
starts; prints the seconds taken.

  resqml_h5py_peer.py FILE grid SIDE   node points, cell mask, one cell column
  resqml_h5py_peer.py FILE tin COUNT   node points, triangles, one node column
"""
import sys
import time

import h5py
import numpy as np

path, kind, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
if kind == "grid":
    k, j, i = np.meshgrid(np.arange(n + 1), np.arange(n + 1), np.arange(n + 1), indexing="ij")
    points = np.stack([i * 10.0, j * 10.0, -k * 1.0], axis=-1).reshape(n + 1, (n + 1) * (n + 1), 3)
    mask = np.ones((n, n, n), dtype=np.uint8)
    values = (np.arange(n * n * n) % 1000 * 1e-3).reshape(n, n, n)
    arrays = {"Points": points, "CellGeometryIsDefined": mask, "values_patch0": values}
else:
    nodes = n + 2
    i = np.arange(nodes)
    points = np.stack([(i // 2) * 1.0, (i % 2) * 1.0, i * 1e-3], axis=-1)
    t = np.arange(n, dtype=np.int64)
    triangles = np.stack([t, t + 1, t + 2], axis=-1)
    arrays = {"points_patch0": points, "triangles_patch0": triangles, "values_patch0": i * 0.5}
start = time.perf_counter()
with h5py.File(path, "w") as f:
    g = f.create_group("RESQML/00000000-0000-4000-8000-000000000001")
    for name, a in arrays.items():
        g.create_dataset(name, data=a)
print(time.perf_counter() - start)
