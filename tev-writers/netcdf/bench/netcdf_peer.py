"""The peer of the netCDF benchmark: python3-netcdf4 writes a Float64 grid
of the same shape whole, then reads it back whole.

netcdf_peer.py DIR NX NY NZ  -> prints "write_s read_s"
"""
import os
import sys
import time

import netCDF4
import numpy as np

out, nx, ny, nz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
path = os.path.join(out, "peer.nc")
values = np.arange(nx * ny * nz, dtype="f8").reshape(nx, ny, nz) * 0.5
t0 = time.perf_counter()
with netCDF4.Dataset(path, "w", format="NETCDF4") as f:
    f.title = "peer"
    for name, n in (("x", nx), ("y", ny), ("z", nz)):
        f.createDimension(name, n)
        f.createVariable(name, "f8", (name,))[:] = np.arange(n, dtype="f8")
    f.createVariable("v", "f8", ("x", "y", "z"))[:] = values
t1 = time.perf_counter()
with netCDF4.Dataset(path) as f:
    back = f.variables["v"][:]
t2 = time.perf_counter()
assert back.shape == values.shape
os.remove(path)
print(f"{t1 - t0} {t2 - t1}")
