"""The peer of the geoh5 benchmark: h5py reads an object's vertices, cells
and two data sets whole, in a process of its own.

h5py_peer.py FILE OBJECT_PATH  -> "wall_s user_s sys_s 0 extra_kib vertices"

extra_kib is the peak resident memory the read adds to what the process
held before it.
"""
import resource
import sys
import time

import h5py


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


with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status_kib("VmRSS")
c0, t0 = cpu(), time.perf_counter()
with h5py.File(sys.argv[1], "r") as f:
    o = f[sys.argv[2]]
    v = o["Vertices"][:]
    c = o["Cells"][:]
    data = [g["Data"][:] for g in o["Data"].values()]
t1, c1 = time.perf_counter(), cpu()
extra = status_kib("VmHWM") - base
assert len(v) > 0 and len(c) > 0 and len(data) == 2
print(f"{t1 - t0} {c1[0] - c0[0]} {c1[1] - c0[1]} 0 {extra} {len(v)}")
