"""Writes netCDF grid files that declare CF attributes (packing, fill and
missing values, valid ranges, coordinates by axis or standard_name),
through python3-netcdf4, and prints what python3-netcdf4 reads of each as
JSON: per file its three-dimensional fields, each with its values in the
grid reader's column order (the field's first dimension fastest), masked
values as null.

cf_files.py DIR
"""
import json
import os
import sys

import netCDF4
import numpy as np


def axes(f, names, sizes, attributes=None):
    for name, n in zip(names, sizes):
        f.createDimension(name, n)
        v = f.createVariable(name, "f8", (name,))
        v[:] = np.arange(n, dtype="f8") * 10.0 + 10.0
        for key, value in (attributes or {}).get(name, {}).items():
            setattr(v, key, value)


def raw(v, data):
    v.set_auto_maskandscale(False)
    v[:] = data


def make(path, case):
    fmt = "NETCDF3_CLASSIC" if case == "classic_packed" else "NETCDF4"
    with netCDF4.Dataset(path, "w", format=fmt) as f:
        f.title = case
        xyz = ("x", "y", "z")
        if case == "packed_short":
            axes(f, xyz, (4, 3, 2))
            v = f.createVariable("val", "i2", xyz)
            v.scale_factor = 0.5
            v.add_offset = 0.0
            i, j, k = np.meshgrid(np.arange(4), np.arange(3), np.arange(2), indexing="ij")
            raw(v, (2 * (i + 100 * j + 10000 * k + 0.5)).astype("i2"))
        elif case == "scale_or_offset":
            axes(f, xyz, (3, 2, 2))
            a = f.createVariable("scaled", "i1", xyz)
            a.scale_factor = 0.25
            raw(a, np.arange(12, dtype="i1").reshape(3, 2, 2) - 6)
            b = f.createVariable("shifted", "u2", xyz)
            b.add_offset = 1000.0
            raw(b, np.arange(12, dtype="u2").reshape(3, 2, 2) * 3)
            c = f.createVariable("packed_fill", "i2", xyz, fill_value=np.int16(-1))
            c.scale_factor = 2.0
            c.add_offset = -3.0
            c.missing_value = np.int16(5)
            raw(c, np.array([0, 1, -1, 5, 4, 7, -1, 8, 9, 10, 11, 5], "i2").reshape(3, 2, 2))
        elif case == "fill_value":
            axes(f, xyz, (3, 2, 2))
            v = f.createVariable("val", "f4", xyz, fill_value=-1.0)
            v[0, :, :] = 7
        elif case == "default_fill":
            axes(f, xyz, (3, 1, 1))
            f.createVariable("val", "f4", xyz)[0, 0, 0] = 7
            f.createVariable("count", "i4", xyz)[0, 0, 0] = 7
            f.createVariable("flag", "u1", xyz)[0, 0, 0] = 7
            nofill = f.createVariable("bits", "u1", xyz, fill_value=False)
            raw(nofill, np.array([255, 1, 2], "u1").reshape(3, 1, 1))
        elif case == "missing_and_valid":
            axes(f, xyz, (4, 2, 2))
            data = np.arange(16, dtype="i2").reshape(4, 2, 2)
            a = f.createVariable("two", "i2", xyz)
            a.missing_value = np.array([3, 11], "i2")
            raw(a, data)
            b = f.createVariable("minmax", "i2", xyz)
            b.valid_min = np.int16(2)
            b.valid_max = np.int16(12)
            raw(b, data)
            c = f.createVariable("range", "f8", xyz)
            c.valid_range = np.array([4.5, 9.5])
            c.valid_min = 0.0
            raw(c, data.astype("f8"))
            d = f.createVariable("nan", "f8", xyz, fill_value=np.nan)
            values = data.astype("f8")
            values[values % 5 == 1] = np.nan
            raw(d, values)
            e = f.createVariable("packed_range", "i2", xyz)
            e.scale_factor = 10.0
            e.valid_range = np.array([1, 14], "i2")
            raw(e, data)
        elif case == "standard_names":
            names = ("lon", "lat", "depth")
            axes(f, names, (3, 2, 4), {"lon": {"standard_name": "longitude", "units": "degrees_east"},
                                       "lat": {"standard_name": "latitude", "units": "degrees_north"},
                                       "depth": {"standard_name": "depth", "positive": "down"}})
            f.createVariable("t", "f4", ("depth", "lat", "lon"))[:] = np.arange(24, dtype="f4").reshape(4, 2, 3)
        elif case == "axis_attributes":
            names = ("easting", "northing", "height")
            axes(f, names, (2, 3, 2), {"easting": {"axis": "X"}, "northing": {"axis": "Y"},
                                       "height": {"axis": "Z", "positive": "up"}})
            f.createVariable("rho", "f8", names)[:] = np.arange(12, dtype="f8").reshape(2, 3, 2) * 1.5
        elif case == "classic_packed":
            axes(f, xyz, (2, 2, 3))
            v = f.createVariable("val", "i2", xyz, fill_value=np.int16(-999))
            v.scale_factor = 0.1
            v.add_offset = 20.0
            raw(v, np.array([-999, 1, 2, 3, 4, -999, 6, 7, 8, 9, 10, 11], "i2").reshape(2, 2, 3))


CASES = ["packed_short", "scale_or_offset", "fill_value", "default_fill", "missing_and_valid", "standard_names",
         "axis_attributes", "classic_packed"]


def main():
    out = {}
    for case in CASES:
        path = os.path.join(sys.argv[1], case + ".nc")
        make(path, case)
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
        out[case] = fields
    print(json.dumps(out))


main()
