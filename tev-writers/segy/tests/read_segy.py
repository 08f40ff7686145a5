"""Reads a written SEG-Y file twice, for the tests (Debian's interpreter).

numpy walks the file as the SEG-Y layout describes it (every format, traces
of their own lengths): textual header, binary header fields, per trace the
header fields the writer sets and the samples' raw bytes in hex. segyio
reads Float32 files with equal trace lengths: per trace inline, crossline,
cdp x/y, scalars, and `samples[0]`.
"""
import json
import sys

import numpy as np

WIDTH = {5: 4, 6: 8, 9: 8}


def numpy_view(path):
    data = np.fromfile(path, dtype=np.uint8)
    be16 = lambda at: int(data[at:at + 2].view(">i2")[0])  # noqa: E731
    be32 = lambda at: int(data[at:at + 4].view(">i4")[0])  # noqa: E731
    fmt = be16(3224)
    out = {
        "text": bytes(data[:3200]).decode("latin-1"),
        "cp037": bytes(data[:3200]).decode("cp037"),
        "interval": int(data[3216:3218].view(">u2")[0]),
        "interval_exact": float(data[3272:3280].view(">f8")[0]),
        "no_traces": int(data[3212:3214].view(">u2")[0]),
        "no_samples": int(data[3220:3222].view(">u2")[0]),
        "format": fmt,
        "mark": bytes(data[3296:3300]).hex(),
        "revision": bytes(data[3500:3502]).hex(),
        "fixed": be16(3502),
        "ext": be16(3504),
        "traces": [],
    }
    at = 3600
    while at + 240 <= len(data):
        n = int(data[at + 114:at + 116].view(">u2")[0])
        end = at + 240 + n * WIDTH[fmt]
        out["traces"].append({
            "seq": be32(at + 4), "trace_no": be32(at + 12), "id": be16(at + 28),
            "elev_scalar": be16(at + 68), "coord_scalar": be16(at + 70),
            "depth": be32(at + 48), "datum": be32(at + 52), "delay": be16(at + 108), "time_scalar": be16(at + 214),
            "x": be32(at + 180), "y": be32(at + 184), "il": be32(at + 188), "xl": be32(at + 192),
            "n": n, "hex": bytes(data[at + 240:end]).hex(),
        })
        at = end
    out["rest"] = len(data) - at
    return out


def segyio_view(path):
    import segyio
    tf = segyio.TraceField
    with segyio.open(path, ignore_geometry=True) as f:
        return {
            "samples0": float(f.samples[0]),
            "traces": [{
                "il": int(f.header[i][tf.INLINE_3D]), "xl": int(f.header[i][tf.CROSSLINE_3D]),
                "cdpx": int(f.header[i][tf.CDP_X]), "cdpy": int(f.header[i][tf.CDP_Y]),
                "scalar": int(f.header[i][tf.SourceGroupScalar]),
                "bits": np.asarray(f.trace.raw[i], dtype=np.float32).view(np.uint32).tolist(),
            } for i in range(f.tracecount)],
        }


if __name__ == "__main__":
    view = numpy_view(sys.argv[1])
    lengths = {t["n"] for t in view["traces"]}
    if view["format"] == 5 and len(lengths) <= 1:
        view["segyio"] = segyio_view(sys.argv[1])
    print(json.dumps(view))
