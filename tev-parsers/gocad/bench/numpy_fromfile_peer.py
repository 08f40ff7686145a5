"""numpy's reading of a grid property file for the voxet property bench:
`numpy.fromfile` of the whole file with the big-endian dtype the header
names, and the same followed by a conversion to native byte order. Prints
the median seconds of RUNS runs of each, one line each.

Usage: numpy_fromfile_peer.py FILE DTYPE RUNS
"""
import sys
import time

import numpy as np

path, dtype, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
plain, native = [], []
for _ in range(runs):
    t0 = time.perf_counter()
    a = np.fromfile(path, dtype=dtype)
    plain.append(time.perf_counter() - t0)
    del a
    t0 = time.perf_counter()
    a = np.fromfile(path, dtype=dtype).astype(np.dtype(dtype).newbyteorder("="))
    native.append(time.perf_counter() - t0)
    del a
print(f"{sorted(plain)[runs // 2]:.6f}")
print(f"{sorted(native)[runs // 2]:.6f}")
