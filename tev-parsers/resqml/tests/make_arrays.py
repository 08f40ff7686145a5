"""Writes the array fixtures of the RESQML array tests with h5py.

make_arrays.py OUT_DIR     -> OUT_DIR/pkg.h5 and OUT_DIR/named.h5
make_arrays.py sums FILE   -> "path count sum" of every numeric dataset
"""
import os
import sys

import h5py
import numpy as np


def main(out):
    with h5py.File(os.path.join(out, "pkg.h5"), "w") as f:
        f["f64"] = np.array([[1.5, 2.5, 3.5], [4.5, 5.5, 6.5]])
        f["f32"] = np.array([0.25, -8.0], dtype="f4")
        f["i32"] = np.array([-3, 0, 2000000000], dtype="i4")
        f["i8"] = np.array([-1, 1, 2], dtype="i1")
        f["u8"] = np.array([0, 1, 2, 255], dtype="u1")
        f["flags"] = np.array([True, False, True, True])
        f["scalar"] = np.float64(7.0)
        # z over a 2 x 3 grid, rank 2 and rank 1
        f["z2"] = np.array([[10.0, 11.0, 12.0], [20.0, 21.0, 22.0]])
        f["z1"] = np.array([10.0, 11.0, 12.0, 20.0, 21.0, 22.0])
        # irregular spacings of a 3-offset lattice
        f["dk"] = np.array([1.0, 2.0])
        f["dj"] = np.array([10.0])
        f["di"] = np.array([100.0, 200.0, 300.0])
        # explicit points, 4 of them
        f["xyz"] = np.arange(12, dtype="f8").reshape(4, 3)
        f["xyz_bad"] = np.arange(10, dtype="f8")
        f.create_dataset("big", data=np.arange(400000, dtype="f8") * 0.5, chunks=(30000,), compression="gzip")
        f["soft"] = h5py.SoftLink("/f64")
    with h5py.File(os.path.join(out, "named.h5"), "w") as f:
        f["f64"] = np.array([9.0, 8.0])


def sums(path):
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            if not isinstance(obj, h5py.Dataset) or obj.dtype.kind not in "biuf":
                return
            flat = obj.size
            data = obj[()].reshape(-1) if obj.shape else np.array([obj[()]])
            total = float(np.asarray(data, dtype="f8").sum())
            print(f"/{name} {flat} {total:.6e}")
        f.visititems(visit)


if __name__ == "__main__":
    if sys.argv[1] == "sums":
        sums(sys.argv[2])
    else:
        main(sys.argv[1])
