#!/usr/bin/python3
"""Decodes web-viewer buffers on its own terms and prints them as JSON.

usage: read_web_buffers.py KIND FILE
  strips  u32 strips closed by 0xFFFFFFFF -> the segments they describe
  f32x3   rows of three little-endian f32
  f32x2   rows of two little-endian f32
"""
import json
import sys

import numpy as np


def main():
    kind, path = sys.argv[1], sys.argv[2]
    raw = open(path, "rb").read()
    if kind == "strips":
        if len(raw) % 4:
            sys.exit("index file length is not a multiple of 4")
        values = np.frombuffer(raw, dtype="<u4").tolist()
        if values and values[-1] != 0xFFFFFFFF:
            sys.exit("the last strip is not closed")
        segments, strip = [], []
        for v in values:
            if v == 0xFFFFFFFF:
                if len(strip) < 2:
                    sys.exit("a strip with fewer than two vertices")
                segments += [[a, b] for a, b in zip(strip, strip[1:])]
                strip = []
            else:
                strip.append(v)
        print(json.dumps(segments))
    elif kind in ("f32x3", "f32x2"):
        width = 3 if kind == "f32x3" else 2
        if len(raw) % (4 * width):
            sys.exit("file length is not a whole number of rows")
        rows = np.frombuffer(raw, dtype="<f4").reshape(-1, width).astype(float)
        # NaN has no JSON form; name it so the caller sees it
        print(json.dumps([[("nan" if v != v else v) for v in row] for row in rows.tolist()], allow_nan=False))
    else:
        sys.exit("unknown kind " + kind)


main()
