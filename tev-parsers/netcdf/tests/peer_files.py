"""Writes the netCDF grid files of the grid reader's and writer's tests
through python3-netcdf4, and prints what python3-netcdf4 reads of each as
JSON: per file its three-dimensional fields, each with its values in the
grid reader's column order (the field's first dimension fastest), masked
values as null.

Two sets: "cf", files that declare CF attributes (packing, fill and missing
values, valid ranges, coordinates by axis or standard_name); "layouts", the
storage layouts other programs choose (contiguous, compressed with default
or odd chunks, one plane a chunk in CF order, an unlimited dimension, a
classic file, fields of different kinds, contiguous Float32, odd shapes and
packed integers, fields with dimensions of length 1 beyond the grid's
three); "windows", contiguous fields whose w rows are long enough that the
whole-line copies read them in several bands of v (Float32 whose u is a
multiple of a cache line's values, one or three lines long, and one that is
not, odd Float64, Float64 whose slabs of u are large enough to be read in
boxes of a few rows of v, packed integers).

peer_files.py cf|layouts|windows DIR
"""
import json
import os
import sys

import netCDF4
import numpy as np


def axes(f, names, sizes, first, step, attributes=None, unlimited=None):
    """Coordinate variables first, first + step, ... with their attributes."""
    for name, n in zip(names, sizes):
        f.createDimension(name, None if name == unlimited else n)
        v = f.createVariable(name, "f8", (name,))
        v[:] = np.arange(n, dtype="f8") * step + first
        for key, value in (attributes or {}).get(name, {}).items():
            setattr(v, key, value)


def cf_axes(f, names, sizes, attributes=None):
    axes(f, names, sizes, first=10.0, step=10.0, attributes=attributes)


def layout_axes(f, sizes, unlimited=None):
    axes(f, list(sizes), list(sizes.values()), first=1.0, step=2.0, unlimited=unlimited)


def raw(v, data):
    """Stores data as it is, without netCDF4's packing and masking."""
    v.set_auto_maskandscale(False)
    v[:] = data


def values(shape, scale=0.5):
    return np.arange(int(np.prod(shape)), dtype="f8").reshape(shape) * scale


def make_cf(f, case):
    xyz = ("x", "y", "z")
    if case == "packed_short":
        cf_axes(f, xyz, (4, 3, 2))
        v = f.createVariable("val", "i2", xyz)
        v.scale_factor = 0.5
        v.add_offset = 0.0
        i, j, k = np.meshgrid(np.arange(4), np.arange(3), np.arange(2), indexing="ij")
        raw(v, (2 * (i + 100 * j + 10000 * k + 0.5)).astype("i2"))
    elif case == "scale_or_offset":
        cf_axes(f, xyz, (3, 2, 2))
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
        cf_axes(f, xyz, (3, 2, 2))
        v = f.createVariable("val", "f4", xyz, fill_value=-1.0)
        v[0, :, :] = 7
    elif case == "default_fill":
        cf_axes(f, xyz, (3, 1, 1))
        f.createVariable("val", "f4", xyz)[0, 0, 0] = 7
        f.createVariable("count", "i4", xyz)[0, 0, 0] = 7
        f.createVariable("flag", "u1", xyz)[0, 0, 0] = 7
        nofill = f.createVariable("bits", "u1", xyz, fill_value=False)
        raw(nofill, np.array([255, 1, 2], "u1").reshape(3, 1, 1))
    elif case == "missing_and_valid":
        cf_axes(f, xyz, (4, 2, 2))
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
        with_nan = data.astype("f8")
        with_nan[with_nan % 5 == 1] = np.nan
        raw(d, with_nan)
        e = f.createVariable("packed_range", "i2", xyz)
        e.scale_factor = 10.0
        e.valid_range = np.array([1, 14], "i2")
        raw(e, data)
    elif case == "standard_names":
        names = ("lon", "lat", "depth")
        cf_axes(f, names, (3, 2, 4), {"lon": {"standard_name": "longitude", "units": "degrees_east"},
                                      "lat": {"standard_name": "latitude", "units": "degrees_north"},
                                      "depth": {"standard_name": "depth", "positive": "down"}})
        f.createVariable("t", "f4", ("depth", "lat", "lon"))[:] = np.arange(24, dtype="f4").reshape(4, 2, 3)
    elif case == "axis_attributes":
        names = ("easting", "northing", "height")
        cf_axes(f, names, (2, 3, 2), {"easting": {"axis": "X"}, "northing": {"axis": "Y"},
                                      "height": {"axis": "Z", "positive": "up"}})
        f.createVariable("rho", "f8", names)[:] = np.arange(12, dtype="f8").reshape(2, 3, 2) * 1.5
    elif case == "classic_packed":
        cf_axes(f, xyz, (2, 2, 3))
        v = f.createVariable("val", "i2", xyz, fill_value=np.int16(-999))
        v.scale_factor = 0.1
        v.add_offset = 20.0
        raw(v, np.array([-999, 1, 2, 3, 4, -999, 6, 7, 8, 9, 10, 11], "i2").reshape(2, 2, 3))


def make_layout(f, layout):
    sizes = {"x": 12, "y": 9, "z": 7}
    if layout == "contiguous":
        layout_axes(f, sizes)
        f.createVariable("val", "f8", ("x", "y", "z"))[:] = values((12, 9, 7))
    elif layout == "zlib":
        layout_axes(f, sizes)
        f.createVariable("val", "f8", ("x", "y", "z"), zlib=True)[:] = values((12, 9, 7))
    elif layout == "cf":
        layout_axes(f, sizes)
        f.createVariable("val32", "f4", ("z", "y", "x"), zlib=True, chunksizes=(1, 9, 12))[:] = values((7, 9, 12))
    elif layout == "odd_chunks":
        sizes = {"x": 30, "y": 20, "z": 10}
        layout_axes(f, sizes)
        f.createVariable("val", "f8", ("x", "y", "z"), zlib=True, chunksizes=(7, 6, 4))[:] = values((30, 20, 10))
    elif layout == "yxz":
        layout_axes(f, sizes)
        f.createVariable("val", "f8", ("y", "x", "z"), zlib=True, chunksizes=(4, 5, 3))[:] = values((9, 12, 7))
    elif layout == "unlimited":
        layout_axes(f, sizes, unlimited="x")
        f.createVariable("val", "f8", ("x", "y", "z"))[:] = values((12, 9, 7))
    elif layout == "classic":
        layout_axes(f, sizes, unlimited="x")
        f.createVariable("val", "f8", ("x", "y", "z"))[:] = values((12, 9, 7))
        f.createVariable("count", "i4", ("x", "y", "z"))[:] = values((12, 9, 7), 1).astype("i4")
    elif layout == "mixed":
        layout_axes(f, sizes)
        f.createVariable("val", "f8", ("x", "y", "z"), zlib=True)[:] = values((12, 9, 7))
        s = f.createVariable("level", "i2", ("x", "y", "z"), chunksizes=(5, 9, 2))
        s.missing_value = np.int16(-999)
        data = values((12, 9, 7), 1).astype("i2")
        data[data % 7 == 3] = -999
        s[:] = data
    elif layout == "one_chunk":
        # The whole grid one shuffled zlib chunk, with fill: the budgets
        # below it read the chunk in boxes from the library's cache.
        layout_axes(f, sizes)
        v = f.createVariable("val32", "f4", ("x", "y", "z"), zlib=True, shuffle=True, chunksizes=(12, 9, 7),
                             fill_value=-5.0)
        data = values((12, 9, 7))
        data[(np.arange(12 * 9 * 7).reshape(12, 9, 7) % 13) == 5] = -5.0
        v[:] = data
    elif layout == "deep_masked":
        # More w-planes than the streamed read decodes at a time, with
        # fill scattered through them.
        sizes = {"x": 6, "y": 5, "z": 37}
        layout_axes(f, sizes)
        v = f.createVariable("val32", "f4", ("x", "y", "z"), zlib=True, chunksizes=(4, 5, 8), fill_value=-5.0)
        data = values((6, 5, 37))
        data[(np.arange(6 * 5 * 37).reshape(6, 5, 37) % 11) == 4] = -5.0
        v[:] = data
    elif layout == "whole_lines":
        # Contiguous Float64 storage whose u runs a multiple of 8 (read
        # eight slabs of u at a time, whole lines of the column), an odd
        # number of w-planes, fill and values beyond valid_max in the first
        # slabs, the middle ones and the last.
        sizes = {"x": 40, "y": 3, "z": 5}
        layout_axes(f, sizes)
        v = f.createVariable("val", "f8", ("x", "y", "z"), fill_value=-5.0)
        v.valid_max = 1000.0
        data = values((40, 3, 5))
        for i, (x, y, z) in enumerate([(0, 0, 0), (1, 2, 4), (13, 1, 3), (22, 0, 4), (33, 2, 1), (39, 2, 4)]):
            data[x, y, z] = -5.0 if i % 2 == 0 else 1e9
        v[:] = data
    elif layout == "whole_lines_nan":
        # The same storage with NaN fill and two missing values: more
        # values to compare with than the eight-slab copy tests itself.
        sizes = {"x": 16, "y": 2, "z": 4}
        layout_axes(f, sizes)
        v = f.createVariable("val", "f8", ("x", "y", "z"), fill_value=np.nan)
        v.missing_value = np.array([3.5, 40.0])
        data = values((16, 2, 4))
        data[9, 1, 2] = np.nan
        v[:] = data
    elif layout == "contiguous_f4":
        # Contiguous Float32, an odd shape, fill and a missing value.
        sizes = {"x": 37, "y": 7, "z": 5}
        layout_axes(f, sizes)
        v = f.createVariable("val32", "f4", ("x", "y", "z"), fill_value=-9.0)
        v.missing_value = np.float32(3.5)
        data = values((37, 7, 5)).astype("f4")
        data[4, 6, 2] = data[20, 3, 1] = data[36, 0, 4] = -9.0
        v[:] = data
    elif layout == "contiguous_odd":
        # Contiguous Float64 whose u is no multiple of 8.
        sizes = {"x": 21, "y": 5, "z": 3}
        layout_axes(f, sizes)
        v = f.createVariable("val", "f8", ("x", "y", "z"), fill_value=-5.0)
        data = values((21, 5, 3))
        data[0, 0, 0] = data[20, 4, 2] = data[9, 2, 1] = -5.0
        v[:] = data
    elif layout in ("contiguous_odd_long", "packed_odd_long"):
        # Contiguous storage whose u is no multiple of 8, long enough that
        # the rounds of sixteen slabs between the rows' first and last ones
        # write nothing but whole lines; w eleven planes (one set of eight
        # rows of the column and three more); rows of v on all eight
        # phases of a line. Missing values in a row's head, in those middle
        # rounds, in its tail and in the last row; Float64 with NaN fill
        # and a valid range, or packed integers.
        sizes = {"x": 45, "y": 3, "z": 11}
        shape = tuple(sizes.values())
        layout_axes(f, sizes)
        holes = [(0, 0, 0), (2, 1, 9), (13, 2, 3), (20, 0, 10), (27, 1, 7), (41, 2, 8), (44, 0, 4), (44, 2, 10)]
        if layout == "packed_odd_long":
            # A scale whose products are not exact: a fused multiply-add
            # would round differently from the peer's multiply, then add.
            v = f.createVariable("val", "i2", ("x", "y", "z"), fill_value=np.int16(-999))
            v.scale_factor = 0.1
            v.add_offset = -3.3
            v.missing_value = np.int16(7)
            data = (np.arange(int(np.prod(shape))) % 1000).astype("i2").reshape(shape)
            for i, h in enumerate(holes):
                data[h] = -999 if i % 2 == 0 else 7
            raw(v, data)
        else:
            v = f.createVariable("val", "f8", ("x", "y", "z"), fill_value=np.nan)
            v.valid_max = 1e6
            data = values(shape)
            for i, h in enumerate(holes):
                data[h] = np.nan if i % 2 == 0 else 1e9
            v[:] = data
    elif layout == "contiguous_f4_nan":
        # Contiguous Float32 with NaN fill and a missing value: u two sets
        # of eight slabs and three more, w bands of sixteen planes and a
        # short last one. The first band holds both kinds, the second the
        # missing value alone, the last NaNs alone and only in the sets of
        # eight slabs (a band is mended where its copy met any of them, so
        # each kind needs a band of its own).
        sizes = {"x": 19, "y": 3, "z": 37}
        layout_axes(f, sizes)
        v = f.createVariable("val32", "f4", ("x", "y", "z"), fill_value=np.float32(np.nan))
        v.missing_value = np.float32(3.5)
        data = values((19, 3, 37)).astype("f4")
        for x, y, z in [(0, 0, 0), (12, 0, 5), (18, 2, 10), (15, 0, 36), (8, 1, 34)]:
            data[x, y, z] = np.nan
        for x, y, z in [(3, 1, 15), (9, 2, 16), (17, 1, 20)]:
            data[x, y, z] = 3.5
        raw(v, data)
    elif layout == "contiguous_f4_planes":
        # Contiguous Float32 whose rows start on all sixteen phases of a
        # line while each plane of the column is whole lines (u 33, v 16):
        # every row of w starts on its row of v's phase. w one block of
        # sixteen planes and three more. Missing values (NaN fill, a
        # missing value) in the first row's head, in a row's last value
        # and the next row's first, inside lines, and in the last row's
        # tail.
        sizes = {"x": 33, "y": 16, "z": 19}
        shape = tuple(sizes.values())
        layout_axes(f, sizes)
        v = f.createVariable("val32", "f4", ("x", "y", "z"), fill_value=np.float32(np.nan))
        v.missing_value = np.float32(3.5)
        data = values(shape).astype("f4")
        holes = [(0, 0, 0), (32, 3, 2), (0, 4, 2), (0, 7, 17), (10, 5, 8), (32, 15, 18), (1, 12, 16), (20, 9, 4),
                 (31, 1, 11)]
        for i, h in enumerate(holes):
            data[h] = np.nan if i % 2 == 0 else 3.5
        raw(v, data)
    elif layout in ("packed_i2", "packed_i4_odd"):
        # Packed integers, contiguous: u a multiple of 8 (the eight-slab
        # copy) and an odd shape; fill, a missing value and a valid range.
        i2 = layout == "packed_i2"
        sizes = {"x": 16, "y": 3, "z": 5} if i2 else {"x": 11, "y": 4, "z": 3}
        shape = tuple(sizes.values())
        layout_axes(f, sizes)
        kind = "i2" if i2 else "i4"
        v = f.createVariable("val", kind, ("x", "y", "z"), fill_value=np.array(-999, kind))
        v.scale_factor = 0.25
        v.add_offset = -3.0
        v.missing_value = np.array(7, kind)
        v.valid_max = np.array(150, kind)
        data = (np.arange(int(np.prod(shape))) % 160).astype(kind).reshape(shape)
        data[0, 0, 0] = data[-1, -1, -1] = -999
        raw(v, data)
    elif layout == "packed_f8":
        # Contiguous Float64 with a scale and offset (unpacked after the
        # missing test, which looks at the stored values): u one set of
        # eight slabs and three more, w bands of eight planes and a short
        # last one; fill and a missing value in both sets of slabs and
        # both kinds of band, at the start, inside and at the end of a row.
        sizes = {"x": 11, "y": 3, "z": 19}
        layout_axes(f, sizes)
        v = f.createVariable("val", "f8", ("x", "y", "z"), fill_value=-999.0)
        v.scale_factor = 0.25
        v.add_offset = -3.0
        v.missing_value = 7.0
        data = values((11, 3, 19), scale=1.5)
        for i, (x, y, z) in enumerate([(0, 0, 0), (2, 1, 7), (5, 2, 8), (7, 0, 18), (8, 1, 3), (10, 2, 17), (9, 0, 16)]):
            data[x, y, z] = -999.0 if i % 2 == 0 else 7.0
        raw(v, data)
    elif layout == "packed_fill":
        # Packed integers, contiguous, u a multiple of 8 and rows of two
        # whole lines and three values more, whose only value to look for
        # is the fill: in a whole line and the short end of a row, in the
        # first slabs of u, the middle and the last.
        sizes = {"x": 16, "y": 2, "z": 19}
        shape = tuple(sizes.values())
        layout_axes(f, sizes)
        v = f.createVariable("val", "i2", ("x", "y", "z"), fill_value=np.int16(-999))
        v.scale_factor = 0.25
        v.add_offset = -3.0
        data = (np.arange(int(np.prod(shape))) % 400).astype("i2").reshape(shape)
        for h in [(0, 0, 0), (2, 1, 9), (7, 0, 17), (8, 1, 18), (11, 0, 3), (15, 1, 16), (15, 0, 7)]:
            data[h] = -999
        raw(v, data)
    elif layout == "time_step":
        # One time step of a model run, as CF writes it: t(time, depth,
        # lat, lon) with an unlimited time of length 1, which reads as the
        # 3-D field; a variable of two steps is left out with a warning.
        for name, n, attributes in (("time", None, {"standard_name": "time", "axis": "T",
                                                     "units": "days since 2000-01-01"}),
                                    ("depth", 4, {"standard_name": "depth", "positive": "down", "units": "m"}),
                                    ("lat", 3, {"standard_name": "latitude", "units": "degrees_north"}),
                                    ("lon", 5, {"standard_name": "longitude", "units": "degrees_east"})):
            f.createDimension(name, n)
            v = f.createVariable(name, "f8", (name,))
            v[:] = [3.0] if n is None else np.arange(n, dtype="f8") * 2.0 + 1.0
            for key, value in attributes.items():
                setattr(v, key, value)
        t = f.createVariable("t", "f4", ("time", "depth", "lat", "lon"), zlib=True, fill_value=-1.0)
        data = values((1, 4, 3, 5)).astype("f4")
        data[0, 2, 1, 3] = -1.0
        t[:] = data
        f.createDimension("step", 2)
        f.createVariable("series", "f4", ("step", "depth", "lat", "lon"))[:] = values((2, 4, 3, 5))
        # The sea-surface height beside the temperature: a field over two
        # of the grid's axes and the time step, left out and named.
        f.createVariable("ssh", "f4", ("time", "lat", "lon"))[:] = values((1, 3, 5))
    elif layout == "one_inside":
        # Contiguous Float64 with a dimension of length 1 between the
        # grid's, u a multiple of 8 (the eight-slab copy).
        sizes = {"x": 16, "y": 3, "z": 5}
        layout_axes(f, sizes)
        f.createDimension("member", 1)
        f.createVariable("val", "f8", ("x", "member", "y", "z"))[:] = values((16, 1, 3, 5))


def make_window(f, case):
    # Rows of 8200 Float32 (4100 Float64) values: 32,800 bytes, two of them
    # a band of v, so that 4 rows take two bands of 2 and 7 rows bands of 3,
    # 2 and 2. Float64 slabs of 7 rows of 4100 values: read 32 slabs (four
    # whole lines a row) of three rows of v at a time, then the last 8
    # slabs, rows in bands of 3, 2 and 2.
    kind, sizes = {"lines_f4": ("f4", {"x": 16, "y": 4, "z": 8200}),
                   "lines_f4_wide": ("f4", {"x": 48, "y": 4, "z": 8200}),
                   "odd_f4": ("f4", {"x": 17, "y": 4, "z": 8200}),
                   # Rows on different phases of a line, two whole rounds
                   # of slabs and a short one, rows not a multiple of four.
                   "odd_f4_wide": ("f4", {"x": 37, "y": 3, "z": 8203}),
                   "odd_f8": ("f8", {"x": 9, "y": 7, "z": 4100}),
                   "lines_f8": ("f8", {"x": 40, "y": 7, "z": 4100}),
                   # Eight slabs a box smaller than one of 32 slabs of a
                   # band of rows: the room held is the larger one.
                   "lines_f8_deep": ("f8", {"x": 40, "y": 9, "z": 4100}),
                   "packed_odd": ("i2", {"x": 9, "y": 4, "z": 4100})}[case]
    shape = tuple(sizes.values())
    layout_axes(f, sizes)
    # Missing values in the first slabs of u, the middle and the last, in
    # both bands, at the start, inside and at the end of a row.
    holes = [(0, 0, 0), (1, 1, 17), (3, 2, 4000), (5, 3, 1), (8, 2, 4099), (shape[0] - 1, 3, shape[2] - 1),
             (shape[0] - 2, 0, 2), (shape[0] // 2, 1, 5)]
    if case in ("lines_f8", "lines_f8_deep"):
        # One in the last band of v of the first 32 slabs, one in a later
        # set of eight slabs of a box than its first.
        holes += [(20, 6, 999), (29, 4, 0), (33, 8, 7)]
    # Those beyond a shorter row at its last value.
    holes = [tuple(min(i, n - 1) for i, n in zip(h, shape)) for h in holes]
    if kind == "i2":
        v = f.createVariable("val", kind, ("x", "y", "z"), fill_value=np.array(-999, kind))
        v.scale_factor = 0.25
        v.add_offset = -3.0
        v.missing_value = np.array(7, kind)
        data = (np.arange(int(np.prod(shape))) % 3000).astype(kind).reshape(shape)
        for i, h in enumerate(holes):
            data[h] = -999 if i % 2 == 0 else 7
        raw(v, data)
        return
    v = f.createVariable("val32" if kind == "f4" else "val", kind, ("x", "y", "z"),
                         fill_value=-9.0 if kind == "f4" else np.nan)
    if kind == "f4":
        v.missing_value = np.float32(3.5)
    else:
        v.valid_max = 1e8
    data = values(shape).astype(kind)
    for i, h in enumerate(holes):
        data[h] = (-9.0 if i % 2 == 0 else 3.5) if kind == "f4" else (np.nan if i % 2 == 0 else 1e9)
    v[:] = data


SETS = {
    "cf": (make_cf, ["packed_short", "scale_or_offset", "fill_value", "default_fill", "missing_and_valid",
                     "standard_names", "axis_attributes", "classic_packed"],
           {"classic_packed": "NETCDF3_CLASSIC"}),
    "layouts": (make_layout, ["contiguous", "zlib", "cf", "odd_chunks", "yxz", "unlimited", "classic", "mixed",
                              "one_chunk", "deep_masked", "whole_lines", "whole_lines_nan", "contiguous_f4", "contiguous_f4_nan", "contiguous_f4_planes", "contiguous_odd", "packed_i2",
                              "packed_i4_odd", "packed_f8", "contiguous_odd_long", "packed_odd_long", "packed_fill",
                              "time_step", "one_inside"],
                {"classic": "NETCDF3_64BIT_OFFSET"}),
    "windows": (make_window, ["lines_f4", "lines_f4_wide", "odd_f4", "odd_f4_wide", "odd_f8", "lines_f8", "lines_f8_deep", "packed_odd"], {}),
}


def read_back(path):
    """The fields as python3-netcdf4 reads them, in the column order."""
    fields = []
    with netCDF4.Dataset(path) as f:
        # The grid's dimensions: those of its three axes.
        grid = set()
        for v in f.variables.values():
            if v.ndim == 1 and (v.name in ("x", "y", "z") or getattr(v, "axis", "") in ("X", "Y", "Z")
                                or getattr(v, "standard_name", "") in ("longitude", "latitude", "depth")):
                grid.add(v.dimensions[0])
        for v in f.variables.values():
            if v.ndim < 3:
                continue
            # Dimensions beyond the grid's are read at their one index; a
            # variable where one is longer is no field.
            others = [d for d, name in enumerate(v.dimensions) if name not in grid]
            if len(others) != v.ndim - 3 or any(v.shape[d] != 1 for d in others):
                continue
            data = np.ma.masked_array(v[:])
            if v.ndim > 3:
                data = data.reshape([n for d, n in enumerate(v.shape) if d not in others])
            column = data.transpose(2, 1, 0).ravel()
            mask = np.ma.getmaskarray(column)
            fields.append({
                "name": v.name,
                "values": [None if m else x.item() for x, m in zip(column.data, mask)],
            })
    return fields


def main():
    make, cases, formats = SETS[sys.argv[1]]
    out = {}
    for case in cases:
        path = os.path.join(sys.argv[2], case + ".nc")
        with netCDF4.Dataset(path, "w", format=formats.get(case, "NETCDF4")) as f:
            f.title = case
            make(f, case)
        out[case] = read_back(path)
    print(json.dumps(out))


main()
