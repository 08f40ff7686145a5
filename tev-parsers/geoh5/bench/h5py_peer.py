"""The peer of the geoh5 benchmark: h5py reads an object's vertices, cells
and two data sets whole.

h5py_peer.py FILE OBJECT_PATH  -> prints seconds
"""
import sys
import time

import h5py

t0 = time.perf_counter()
with h5py.File(sys.argv[1], "r") as f:
    o = f[sys.argv[2]]
    v = o["Vertices"][:]
    c = o["Cells"][:]
    data = [g["Data"][:] for g in o["Data"].values()]
t1 = time.perf_counter()
assert len(v) > 0 and len(c) > 0 and len(data) == 2
print(t1 - t0)
