"""Writes netCDF grid files in the storage layouts other programs choose,
through python3-netcdf4, and prints what python3-netcdf4 reads of each as
JSON: per file its fields, each with its values in the grid reader's
column order (the field's first dimension fastest), masked values as null.

layout_files.py DIR
"""
import json
import os
import sys

import netCDF4
import numpy as np


def coordinates(f, sizes, unlimited=None):
    for name, n in sizes.items():
        f.createDimension(name, None if name == unlimited else n)
        f.createVariable(name, "f8", (name,))[:] = np.arange(n, dtype="f8") * 2.0 + 1.0


def values(shape, scale=0.5):
    return np.arange(int(np.prod(shape)), dtype="f8").reshape(shape) * scale


def make(path, layout):
    fmt = "NETCDF3_64BIT_OFFSET" if layout == "classic" else "NETCDF4"
    with netCDF4.Dataset(path, "w", format=fmt) as f:
        f.title = layout
        sizes = {"x": 12, "y": 9, "z": 7}
        if layout == "contiguous":
            coordinates(f, sizes)
            f.createVariable("val", "f8", ("x", "y", "z"))[:] = values((12, 9, 7))
        elif layout == "zlib":
            coordinates(f, sizes)
            f.createVariable("val", "f8", ("x", "y", "z"), zlib=True)[:] = values((12, 9, 7))
        elif layout == "cf":
            coordinates(f, sizes)
            f.createVariable("val32", "f4", ("z", "y", "x"), zlib=True, chunksizes=(1, 9, 12))[:] = values((7, 9, 12))
        elif layout == "odd_chunks":
            sizes = {"x": 30, "y": 20, "z": 10}
            coordinates(f, sizes)
            f.createVariable("val", "f8", ("x", "y", "z"), zlib=True, chunksizes=(7, 6, 4))[:] = values((30, 20, 10))
        elif layout == "yxz":
            coordinates(f, sizes)
            f.createVariable("val", "f8", ("y", "x", "z"), zlib=True, chunksizes=(4, 5, 3))[:] = values((9, 12, 7))
        elif layout == "unlimited":
            coordinates(f, sizes, unlimited="x")
            f.createVariable("val", "f8", ("x", "y", "z"))[:] = values((12, 9, 7))
        elif layout == "classic":
            coordinates(f, sizes, unlimited="x")
            f.createVariable("val", "f8", ("x", "y", "z"))[:] = values((12, 9, 7))
            f.createVariable("count", "i4", ("x", "y", "z"))[:] = values((12, 9, 7), 1).astype("i4")
        elif layout == "mixed":
            coordinates(f, sizes)
            f.createVariable("val", "f8", ("x", "y", "z"), zlib=True)[:] = values((12, 9, 7))
            s = f.createVariable("level", "i2", ("x", "y", "z"), chunksizes=(5, 9, 2))
            s.missing_value = np.int16(-999)
            data = values((12, 9, 7), 1).astype("i2")
            data[data % 7 == 3] = -999
            s[:] = data
        elif layout == "deep_masked":
            # More w-planes than the streamed read decodes at a time, with
            # fill scattered through them.
            sizes = {"x": 6, "y": 5, "z": 37}
            coordinates(f, sizes)
            v = f.createVariable("val32", "f4", ("x", "y", "z"), zlib=True, chunksizes=(4, 5, 8), fill_value=-5.0)
            data = values((6, 5, 37))
            data[(np.arange(6 * 5 * 37).reshape(6, 5, 37) % 11) == 4] = -5.0
            v[:] = data


LAYOUTS = ["contiguous", "zlib", "cf", "odd_chunks", "yxz", "unlimited", "classic", "mixed", "deep_masked"]


def main():
    out = {}
    for layout in LAYOUTS:
        path = os.path.join(sys.argv[1], layout + ".nc")
        make(path, layout)
        fields = []
        with netCDF4.Dataset(path) as f:
            for v in f.variables.values():
                if v.ndim != 3:
                    continue
                data = np.ma.masked_array(v[:])
                column = data.transpose(2, 1, 0).ravel()
                mask = np.ma.getmaskarray(column)
                fields.append({
                    "name": v.name,
                    "values": [None if m else x.item() for x, m in zip(column.data, mask)],
                })
        out[layout] = fields
    print(json.dumps(out))


main()
