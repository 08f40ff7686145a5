"""The peer of the netCDF benchmark: python3-netcdf4 writes a Float64 grid
of the same shape whole, or reads it back whole, in a process of its own.

netcdf_peer.py write PATH NX NY NZ  -> "wall_s user_s sys_s flush_s extra_kib cells"
netcdf_peer.py read PATH NX NY NZ   -> "wall_s user_s sys_s 0 extra_kib cells"
netcdf_peer.py make LAYOUT PATH N    (a grid of n^3 in one of the layouts
                                      python3-netcdf4 writes by default:
                                      contiguous (Float64), contiguous_f4,
                                      contiguous_f4_zyx (Float32 over
                                      (z, y, x), the CF order),
                                      contiguous_i2 and contiguous_i4
                                      (packed with a scale and offset),
                                      zlib, cf, onechunk: Float32 in one
                                      zlib + shuffle chunk of the whole grid)
netcdf_peer.py readval PATH          -> "wall_s user_s sys_s 0 extra_kib cells"
                                     (reads the variable "val" whole)

wall_s, user_s and sys_s cover the library calls only (a write up to its close),
flush_s the fdatasync after it; extra_kib is the peak resident memory the
phase adds to what the process held before it. A written file's pages are
flushed and dropped from the page cache before the process ends, so that
the next process starts without them.
"""
import os
import resource
import sys
import time

import netCDF4
import numpy as np


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def cpu():
    # User and system seconds as the bench's own side counts them
    # (getrusage): os.times() rounds each to whole ticks of 10 ms, so a
    # read of 10 ms showed 0 or 0.01 s. The system still splits the time
    # between the two by the ticks that fell in each.
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime, r.ru_stime


def start_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status_kib("VmRSS")


def make(layout, path, n):
    with netCDF4.Dataset(path, "w", format="NETCDF4") as f:
        f.title = layout
        for d in ("x", "y", "z"):
            f.createDimension(d, n)
            f.createVariable(d, "f8", (d,))[:] = np.arange(n, dtype="f8")
        if layout == "contiguous":   # netCDF's default storage
            v = f.createVariable("val", "f8", ("x", "y", "z"))
        elif layout == "contiguous_f4":
            v = f.createVariable("val", "f4", ("x", "y", "z"))
        elif layout == "contiguous_f4_zyx":  # CF order, z slowest
            v = f.createVariable("val", "f4", ("z", "y", "x"))
        elif layout in ("contiguous_i2", "contiguous_i4"):
            # Packed integers: read as stored * scale_factor + add_offset.
            kind = "i2" if layout == "contiguous_i2" else "i4"
            v = f.createVariable("val", kind, ("x", "y", "z"))
            v.scale_factor = 0.5
            v.add_offset = 10.0
            v.set_auto_maskandscale(False)
            cycle = 30000 if kind == "i2" else 2000000000
            v[:] = (np.arange(n ** 3, dtype="i8") % cycle).astype(kind).reshape(n, n, n)
            return
        elif layout == "onechunk":   # the whole grid one chunk
            v = f.createVariable("val", "f4", ("x", "y", "z"), zlib=True, shuffle=True, chunksizes=(n, n, n))
            # Written a slab of x at a time into the chunk, which the
            # library's cache holds until the file is closed.
            v.set_var_chunk_cache(size=4 * n ** 3 + (1 << 20), nelems=7)
            for x in range(n):
                v[x, :, :] = (np.arange(x * n * n, (x + 1) * n * n, dtype="f8") * 0.5).astype("f4").reshape(n, n)
            return
        elif layout == "zlib":       # default chunks
            v = f.createVariable("val", "f8", ("x", "y", "z"), zlib=True)
        else:                        # CF order, one plane a chunk
            v = f.createVariable("val", "f4", ("z", "y", "x"), zlib=True, chunksizes=(1, n, n))
        v[:] = np.arange(n ** 3, dtype="f8").reshape(n, n, n) * 0.5


mode, path = sys.argv[1], sys.argv[2]
if mode == "make":
    make(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    sys.exit(0)
if mode == "readval":
    base = start_peak()
    c0, t0 = cpu(), time.perf_counter()
    with netCDF4.Dataset(path) as f:
        back = f.variables["val"][:]
    t1, c1 = time.perf_counter(), cpu()
    extra = status_kib("VmHWM") - base
    print(f"{t1 - t0} {c1[0] - c0[0]} {c1[1] - c0[1]} 0 {extra} {back.size}")
    sys.exit(0)
nx, ny, nz = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
if mode == "write":
    values = np.arange(nx * ny * nz, dtype="f8").reshape(nx, ny, nz) * 0.5
    base = start_peak()
    c0, t0 = cpu(), time.perf_counter()
    with netCDF4.Dataset(path, "w", format="NETCDF4") as f:
        f.title = "peer"
        for name, n in (("x", nx), ("y", ny), ("z", nz)):
            f.createDimension(name, n)
            f.createVariable(name, "f8", (name,))[:] = np.arange(n, dtype="f8")
        f.createVariable("v", "f8", ("x", "y", "z"))[:] = values
    t1, c1 = time.perf_counter(), cpu()
    fd = os.open(path, os.O_RDONLY)
    os.fdatasync(fd)
    t2 = time.perf_counter()
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
    extra = status_kib("VmHWM") - base
    print(f"{t1 - t0} {c1[0] - c0[0]} {c1[1] - c0[1]} {t2 - t1} {extra} {values.size}")
else:
    base = start_peak()
    c0, t0 = cpu(), time.perf_counter()
    with netCDF4.Dataset(path) as f:
        back = f.variables["v"][:]
    t1, c1 = time.perf_counter(), cpu()
    extra = status_kib("VmHWM") - base
    assert back.shape == (nx, ny, nz)
    assert back[nx - 1, ny - 1, nz - 1] == 0.5 * (nx * ny * nz - 1)
    print(f"{t1 - t0} {c1[0] - c0[0]} {c1[1] - c0[1]} 0 {extra} {back.size}")
