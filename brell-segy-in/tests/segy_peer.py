"""segyio as the independent SEG-Y peer of the tests (Debian's interpreter).

dump FILE          prints what segyio reads of FILE as JSON: byte order,
                   format, trace count, extended headers, per trace the
                   inline, crossline, cdp x/y, scalar, length and the
                   samples as float32 bit patterns; or {"ok": false}.
write KIND FILE    writes a small cube of known values with segyio:
                   KIND is ibm-big, ibm-little, float-little or extended.
"""
import json
import sys
import warnings

import numpy as np
import segyio

TF = segyio.TraceField
BF = segyio.BinField


def dump(path):
    for endian in ("big", "little"):
        try:
            with warnings.catch_warnings(record=True) as caught, \
                    segyio.open(path, ignore_geometry=True, endian=endian) as f:
                fmt = int(f.bin[BF.Format])
                if any("Unknown trace value format" in str(w.message) for w in caught):
                    # segyio reads such samples as IBM floats: no reference.
                    print(json.dumps({"ok": False, "unknown_format": fmt}))
                    return
                if fmt not in (1, 2, 3, 5, 6, 8, 9, 10, 11, 12, 15, 16):
                    continue
                out = {"ok": True, "endian": endian, "format": fmt, "tracecount": f.tracecount,
                       "ext": int(f.ext_headers), "traces": []}
                for i in range(f.tracecount):
                    h = f.header[i]
                    samples = np.asarray(f.trace.raw[i], dtype=np.float32)
                    out["traces"].append({
                        "iline": int(h[TF.INLINE_3D]), "xline": int(h[TF.CROSSLINE_3D]),
                        "cdpx": int(h[TF.CDP_X]), "cdpy": int(h[TF.CDP_Y]),
                        "scalar": int(h[TF.SourceGroupScalar]),
                        "bits": samples.view(np.uint32).tolist(),
                    })
                print(json.dumps(out))
                return
        except Exception:  # noqa: BLE001 - any refusal is the answer
            continue
    print(json.dumps({"ok": False}))


def write(kind, path):
    spec = segyio.spec()
    spec.iline, spec.xline = 189, 193
    spec.ilines = [1, 2, 3]
    spec.xlines = [10, 11]
    spec.samples = list(range(5))
    spec.sorting = segyio.TraceSortingFormat.INLINE_SORTING
    spec.format = 5 if kind == "float-little" else 1
    spec.endian = "little" if kind in ("ibm-little", "float-little") else "big"
    if kind == "extended":
        spec.ext_headers = 2
    with segyio.create(path, spec) as f:
        t = 0
        for il in spec.ilines:
            for xl in spec.xlines:
                f.header[t] = {TF.INLINE_3D: il, TF.CROSSLINE_3D: xl, TF.CDP_X: 1000 + t, TF.CDP_Y: -2000 - t,
                               TF.SourceGroupScalar: -10, TF.TRACE_SAMPLE_COUNT: 5}
                f.trace[t] = np.array([t + 0.5 * k - 1.25 for k in range(5)], dtype=np.float32)
                t += 1
        f.bin.update(tsort=2, hns=5, format=spec.format)
        if kind == "extended":
            f.bin.update(exth=2)
            f.text[1] = b"first extended header".ljust(3200)
            f.text[2] = b"second extended header".ljust(3200)


if __name__ == "__main__":
    if sys.argv[1] == "dump":
        dump(sys.argv[2])
    else:
        write(sys.argv[2], sys.argv[3])
