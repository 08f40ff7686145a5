"""segyio and numpy as the independent side of the SEG-Y reader tests
(Debian's interpreter).

write DIR          writes every fixture into DIR: cubes through segyio
                   (rotated, descending numbers, IBM, little-endian, scalars,
                   feet, one trace's coordinates moved, a prestack file of
                   two offsets a position), and with numpy the layouts segyio cannot write
                   (missing and dead traces, two inlines, sparse numbers,
                   unequal lengths, a delay, the revision-2 interval).
kinds DIR          writes a file of each kind the README names into DIR.
cube FILE...       prints, per file, what segyio reads of it as a cube: its
                   inline and crossline numbers, samples axis, per trace
                   (in inline, crossline order) cdp x/y and scalar, and the
                   cube's samples as float32 bit patterns; {"ok": false}
                   for a file segyio does not read as a cube.
"""
import json
import math
import os
import subprocess
import sys
import warnings

import numpy as np
import segyio

TF = segyio.TraceField
BF = segyio.BinField


def sample(t, k):
    return float(t * 100 + k) + 0.25


def segyio_cube(path, ilines, xlines, ns, fmt=5, endian="big", scalar=-100, feet=False, angle=0.0,
                crossline_sorted=False, nan=(), small=False, moved=None):
    """nan: (trace, sample) pairs written as NaN; small: values that fit a byte;
    moved: (il, xl) -> (dx, dy) metres added to that trace's stated position."""
    spec = segyio.spec()
    spec.iline, spec.xline = 189, 193
    spec.ilines = ilines
    spec.xlines = xlines
    spec.samples = list(range(ns))
    spec.sorting = (segyio.TraceSortingFormat.CROSSLINE_SORTING if crossline_sorted
                    else segyio.TraceSortingFormat.INLINE_SORTING)
    spec.format = fmt
    spec.endian = endian
    with segyio.create(path, spec) as f:
        f.bin.update({BF.Interval: 4000, BF.Samples: ns, BF.MeasurementSystem: 2 if feet else 1})
        t = 0
        ca, sa = math.cos(angle), math.sin(angle)
        factor = (1.0 / -scalar) if scalar < 0 else (scalar if scalar > 0 else 1.0)
        order = [(il, xl) for xl in xlines for il in ilines] if crossline_sorted else \
            [(il, xl) for il in ilines for xl in xlines]
        for il, xl in order:
            if True:
                # A rotated survey: 12.5 per crossline, 25 per inline.
                x = 500000.0 + 12.5 * xl * ca - 25.0 * il * sa
                y = 6000000.0 + 12.5 * xl * sa + 25.0 * il * ca
                dx, dy = (moved or {}).get((il, xl), (0.0, 0.0))
                x, y = x + dx, y + dy
                f.header[t] = {TF.INLINE_3D: il, TF.CROSSLINE_3D: xl, TF.CDP_X: int(round(x / factor)),
                               TF.CDP_Y: int(round(y / factor)), TF.SourceGroupScalar: scalar,
                               TF.TRACE_SAMPLE_COUNT: ns, TF.TRACE_SAMPLE_INTERVAL: 4000,
                               TF.TraceIdentificationCode: 1}
                values = np.array([((t * 7 + k) % 200) - 100 if small else sample(t, k) for k in range(ns)],
                                  dtype=np.float32)
                for k in (k for (n, k) in nan if n == t):
                    values[k] = np.nan
                f.trace[t] = values
                t += 1
    # segyio leaves a file of samples narrower than 4 bytes short of its
    # last bytes: complete it, as its traces say it is.
    size = 3600 + len(order) * (240 + ns * {1: 4, 2: 4, 3: 2, 5: 4, 8: 1}[fmt])
    with open(path, "ab") as f:
        f.write(bytes(max(0, size - os.path.getsize(path))))


def prestack(path, ilines, xlines, offsets, ns):
    """A prestack file as segyio writes it: a gather of len(offsets) traces at
    each position, x = 10 xl, y = 20 il."""
    spec = segyio.spec()
    spec.iline, spec.xline = 189, 193
    spec.ilines, spec.xlines, spec.offsets = ilines, xlines, offsets
    spec.samples = list(range(ns))
    spec.sorting = segyio.TraceSortingFormat.INLINE_SORTING
    spec.format = 5
    with segyio.create(path, spec) as f:
        f.bin.update({BF.Interval: 4000, BF.Samples: ns, BF.MeasurementSystem: 1})
        t = 0
        for il in ilines:
            for xl in xlines:
                for off in offsets:
                    f.header[t] = {TF.INLINE_3D: il, TF.CROSSLINE_3D: xl, TF.offset: off, TF.CDP_X: 10 * xl,
                                   TF.CDP_Y: 20 * il, TF.TRACE_SAMPLE_COUNT: ns, TF.TRACE_SAMPLE_INTERVAL: 4000,
                                   TF.TraceIdentificationCode: 1}
                    f.trace[t] = np.array([sample(t, k) for k in range(ns)], dtype=np.float32)
                    t += 1


def put(buf, at, value, dtype, le):
    buf[at:at + np.dtype(dtype).itemsize] = np.array([value], dtype=np.dtype(dtype).newbyteorder("<" if le else ">")).view(np.uint8)


def raw(path, traces, ns=4, fmt=5, interval=4000, fixed=1, rev=0x0100, exact=0.0, le=False, measurement=1):
    """traces: dicts with il, xl, x, y and optional ns, code, delay, tscalar, scalar."""
    out = bytearray(b"C 1 FIXTURE".ljust(3200, b" "))
    b = np.zeros(400, dtype=np.uint8)
    put(b, 16, interval, "u2", le)
    put(b, 20, ns, "u2", le)
    put(b, 24, fmt, "u2", le)
    put(b, 54, measurement, "u2", le)
    put(b, 300, rev, "u2", le)
    put(b, 302, fixed, "u2", le)
    put(b, 96, 16909060, "u4", le)
    if rev >= 0x0200:
        put(b, 72, exact, "f8", le)
    out += b.tobytes()
    dtype = {5: "f4", 3: "i2", 1: "u4", 7: "i4"}[fmt]
    for n, t in enumerate(traces):
        h = np.zeros(240, dtype=np.uint8)
        count = t.get("ns", ns)
        put(h, 28, t.get("code", 1), "i2", le)
        put(h, 70, t.get("scalar", 0), "i2", le)
        put(h, 108, t.get("delay", 0), "i2", le)
        put(h, 214, t.get("tscalar", 0), "i2", le)
        put(h, 114, count, "u2", le)
        put(h, 116, interval if interval < 65536 else 0, "u2", le)
        put(h, 180, t["x"], "i4", le)
        put(h, 184, t["y"], "i4", le)
        put(h, 188, t["il"], "i4", le)
        put(h, 192, t["xl"], "i4", le)
        out += h.tobytes()
        values = np.array([sample(n, k) for k in range(count)], dtype=np.float64)
        if dtype in ("i2", "i4"):
            values = np.round(values)
        data = values.astype(np.dtype(dtype).newbyteorder("<" if le else ">")).tobytes()
        if fmt == 7:
            # 24-bit integers: the three low bytes of each big-endian int32.
            data = b"".join(data[i + 1:i + 4] for i in range(0, len(data), 4))
        out += data
    with open(path, "wb") as f:
        f.write(out)


def grid(ilines, xlines, skip=(), extra=None):
    """Traces at x = 10 xl, y = 20 il, in inline then crossline order."""
    out = []
    for il in ilines:
        for xl in xlines:
            if (il, xl) in skip:
                continue
            t = {"il": il, "xl": xl, "x": 10 * xl if abs(xl) < 1000000 else xl % 1000,
                 "y": 20 * il if abs(il) < 1000000 else il % 1000}
            t.update((extra or {}).get((il, xl), {}))
            out.append(t)
    return out


def write(d):
    segyio_cube(os.path.join(d, "rotated.sgy"), [10, 11, 12, 13], [20, 21, 22, 23, 24], 7, angle=0.5)
    segyio_cube(os.path.join(d, "descending.sgy"), [13, 12, 11], [24, 23, 22, 21], 5, fmt=1, angle=-1.0)
    segyio_cube(os.path.join(d, "little.sgy"), [1, 2, 3], [1, 2, 3, 4], 6, endian="little", scalar=10)
    segyio_cube(os.path.join(d, "feet.sgy"), [5, 6, 7], [8, 9], 3, feet=True, scalar=0, angle=0.25)
    # Traces stored crossline by crossline: the grid is filled out of order.
    segyio_cube(os.path.join(d, "xsorted.sgy"), [1, 2, 3, 4], [5, 6, 7], 9, angle=0.1, crossline_sorted=True)
    # Wide enough that the crosslines are taken in two windows (151 and 150),
    # the last one part full; NaN samples in the first and the second window.
    segyio_cube(os.path.join(d, "xsorted_wide.sgy"), [1, 2, 3, 4, 5], list(range(1, 302)), 6, angle=0.2,
                crossline_sorted=True, nan=((0, 0), (7, 5), (352, 2), (1203, 4)))
    segyio_cube(os.path.join(d, "xsorted_ibm.sgy"), [2, 3, 4], list(range(10, 80)), 5, fmt=1, endian="little",
                crossline_sorted=True)
    segyio_cube(os.path.join(d, "xsorted_desc.sgy"), [14, 13, 12, 11], list(range(100, 30, -1)), 4,
                crossline_sorted=True)
    segyio_cube(os.path.join(d, "nan.sgy"), [1, 2, 3], [1, 2, 3, 4, 5], 8, nan=((0, 0), (3, 7), (7, 2), (7, 3)))
    # Integer samples of 4, 2 and 1 bytes, decoded level by level like
    # floats: inline- and crossline-sorted, both byte orders, wide enough
    # for whole groups of neighbouring columns.
    segyio_cube(os.path.join(d, "int32.sgy"), [1, 2, 3], list(range(1, 131)), 6, fmt=2, endian="little", angle=0.3)
    segyio_cube(os.path.join(d, "int16_wide.sgy"), [1, 2, 3], list(range(1, 131)), 7, fmt=3)
    segyio_cube(os.path.join(d, "xsorted_int16.sgy"), [1, 2, 3, 4], list(range(1, 302)), 5, fmt=3,
                crossline_sorted=True)
    segyio_cube(os.path.join(d, "xsorted_int8.sgy"), [1, 2, 3], list(range(1, 71)), 9, fmt=8, crossline_sorted=True,
                small=True)
    # Read every second sample: 501 levels, the last one sample 1000.
    segyio_cube(os.path.join(d, "long1001.sgy"), [1, 2, 3], [4, 5], 1001, fmt=1)
    # One trace's coordinates wrong: a corner (the first or the last), or an
    # inner trace by less than half a bin.
    segyio_cube(os.path.join(d, "fit_first_corner.sgy"), [1, 2, 3], [1, 2, 3], 4, moved={(1, 1): (40.0, 30.0)})
    segyio_cube(os.path.join(d, "fit_last_corner.sgy"), [1, 2, 3], [1, 2, 3], 4, moved={(3, 3): (40.0, 30.0)})
    segyio_cube(os.path.join(d, "fit_inner.sgy"), [1, 2, 3, 4], [1, 2, 3, 4], 4, angle=0.4, moved={(2, 3): (3.0, 2.0)})
    # A corner the grid's axes come from moved by less than half a bin.
    segyio_cube(os.path.join(d, "fit_near_corner.sgy"), [1, 2, 3, 4], [1, 2, 3, 4], 4, angle=0.4,
                moved={(1, 4): (3.0, 2.0)})
    prestack(os.path.join(d, "prestack.sgy"), [1, 2, 3], [1, 2, 3], [100, 200], 4)
    r = [1, 2, 3]
    raw(os.path.join(d, "three.sgy"), grid(r, r))
    raw(os.path.join(d, "one.sgy"), grid([1], [1]))
    raw(os.path.join(d, "corner.sgy"), grid(r, r, skip={(1, 1)}))
    raw(os.path.join(d, "hole.sgy"), grid(r, r, skip={(2, 2)}))
    raw(os.path.join(d, "lengths.sgy"), grid(r, r, extra={(2, 3): {"ns": 2}}), fixed=0)
    raw(os.path.join(d, "long.sgy"), grid([1, 2], [1, 2]), ns=1001)
    raw(os.path.join(d, "interval0.sgy"), grid(r, r), interval=0)
    raw(os.path.join(d, "two.sgy"), grid([1, 2], r))
    # Crossline by crossline with a hole, a dead trace, a short trace and a
    # position written twice (the later trace holds).
    wide = list(range(1, 71))
    xs = xgrid([1, 2, 3, 4], wide, skip={(2, 5)}, extra={(3, 66): {"code": 2}, (4, 8): {"ns": 2}})
    raw(os.path.join(d, "xsorted_hole.sgy"), xs + [dict(xs[10])], fixed=0)
    raw(os.path.join(d, "sparse.sgy"), grid([1, 2000000000], [1, 2]))
    # Both numbers span the whole 32-bit range: 2^32 x 2^32 positions.
    widest = [-2147483648, 2147483647]
    raw(os.path.join(d, "widest.sgy"), grid(widest, widest))
    raw(os.path.join(d, "negative.sgy"), grid([-3, -2, -1], [-2, -1, 0]))
    raw(os.path.join(d, "rev2.sgy"), grid(r, r), rev=0x0200, exact=2500.5)
    raw(os.path.join(d, "delay.sgy"), grid(r, r, extra={(i, x): {"delay": 100, "tscalar": -10} for i in r for x in r}))
    raw(os.path.join(d, "dead.sgy"), grid(r, r, extra={(3, 1): {"code": 2}}))
    raw(os.path.join(d, "int16.sgy"), grid([1], [1, 2]), ns=1000, fmt=3)
    # Large enough that a cut after its first trace takes whole pages away.
    raw(os.path.join(d, "pages.sgy"), grid(range(1, 21), range(1, 21)), ns=500)


def kinds(d):
    """The kinds the README names: a cube segyio writes (read as a grid, as
    points and as a line), the same cube with its coordinates zeroed, the
    cube stating additional trace headers, and 24-bit integer samples."""
    segyio_cube(os.path.join(d, "cube.sgy"), [1, 2, 3], [4, 5, 6, 7], 5, angle=0.3)
    segyio_cube(os.path.join(d, "no_coordinates.sgy"), [1, 2, 3], [4, 5, 6, 7], 5)
    with segyio.open(os.path.join(d, "no_coordinates.sgy"), "r+", iline=189, xline=193) as f:
        for i in range(f.tracecount):
            f.header[i] = {TF.CDP_X: 0, TF.CDP_Y: 0}
    with open(os.path.join(d, "cube.sgy"), "rb") as f:
        data = np.frombuffer(f.read(), dtype=np.uint8).copy()
    put(data, 3200 + 300, 0x0200, "u2", False)
    put(data, 3200 + 306, 1, "u4", False)
    with open(os.path.join(d, "extended_headers.sgy"), "wb") as f:
        f.write(data.tobytes())
    raw(os.path.join(d, "int24.sgy"), grid([1, 2, 3], [1, 2, 3]), fmt=7)


def cube(paths):
    # One child per file: segyio aborts on some malformed files. A forked
    # child keeps the imported modules, so this stays fast.
    out = {}
    for path in paths:
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            # segyio's own assertions go to standard error: keep it quiet.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 2)
            with os.fdopen(w, "w") as pipe:
                sys.stdout = pipe
                one(path)
                pipe.flush()
            os._exit(0)
        os.close(w)
        with os.fdopen(r) as pipe:
            text = pipe.read()
        os.waitpid(pid, 0)
        try:
            out.update(json.loads(text))
        except ValueError:
            out[os.path.basename(path)] = {"ok": False, "why": "segyio stopped"}
    print(json.dumps(out))


def xgrid(ilines, xlines, skip=(), extra=None):
    """The traces of grid() in crossline then inline order."""
    by = {(t["il"], t["xl"]): t for t in grid(ilines, xlines, skip, extra)}
    return [by[(il, xl)] for xl in xlines for il in ilines if (il, xl) in by]


def one(path):
    name = os.path.basename(path)
    why = ""
    for endian in ("big", "little"):
        try:
            with warnings.catch_warnings(record=True) as caught, \
                    segyio.open(path, iline=189, xline=193, endian=endian) as f:
                if any("Unknown trace value format" in str(w.message) for w in caught):
                    # segyio reads such samples as IBM floats: no reference.
                    raise ValueError("unknown sample format")
                if f.unstructured:
                    raise ValueError("unstructured")
                ilines = [int(x) for x in f.ilines]
                xlines = [int(x) for x in f.xlines]
                traces = {}
                for i in range(f.tracecount):
                    h = f.header[i]
                    traces[(int(h[TF.INLINE_3D]), int(h[TF.CROSSLINE_3D]))] = (
                        int(h[TF.CDP_X]), int(h[TF.CDP_Y]), int(h[TF.SourceGroupScalar]),
                        int(h[TF.TraceIdentificationCode]))
                c = segyio.tools.cube(f).astype(np.float32)
                if f.sorting == segyio.TraceSortingFormat.CROSSLINE_SORTING:
                    c = c.transpose(1, 0, 2)  # segyio gives (xline, iline, sample) then
                print(json.dumps({name: {
                    "ok": True, "ilines": ilines, "xlines": xlines, "samples": len(f.samples),
                    "feet": int(f.bin[BF.MeasurementSystem]) == 2,
                    "traces": [[il, xl] + list(traces[(il, xl)]) for il in ilines for xl in xlines],
                    # Crossline fastest, then inline, then sample, as the grid's column.
                    "bits": np.ascontiguousarray(c.transpose(2, 0, 1)).view(np.uint32).ravel().tolist(),
                }}))
                return
        except Exception as e:  # noqa: BLE001 - any refusal is the answer
            why = str(e)
    print(json.dumps({name: {"ok": False, "why": why}}))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
    elif sys.argv[1] == "kinds":
        kinds(sys.argv[2])
    elif sys.argv[1] == "one":
        one(sys.argv[2])
    else:
        cube(sys.argv[2:])
