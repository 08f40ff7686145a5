#!/usr/bin/python3
"""Writes GOCAD grid companion files with numpy, or reads one back.

write DIR SPEC_JSON: SPEC maps a file name to a list of pieces, written one
after another; a piece is {"dtype": ">f4", "values": [...]} (numpy's own
encoder, big-endian as GOCAD writes them; "nan" stands for NaN) or
{"raw": "hex"} for bytes as they stand, or {"dtype": ..., "arange":
[start, stop, modulo]} for (start … stop − 1) mod modulo.

read FILE DTYPE OFFSET COUNT: prints the values numpy reads, one a line.
"""
import json
import sys

import numpy as np


def value(v):
    return float("nan") if v == "nan" else v


def write(directory, spec):
    for name, pieces in json.loads(spec).items():
        with open(f"{directory}/{name}", "wb") as out:
            for piece in pieces:
                if "raw" in piece:
                    out.write(bytes.fromhex(piece["raw"]))
                elif "arange" in piece:
                    start, stop, modulo = piece["arange"]
                    values = np.arange(start, stop, dtype=np.int64) % modulo
                    out.write(values.astype(piece["dtype"]).tobytes())
                else:
                    out.write(np.array([value(v) for v in piece["values"]], dtype=piece["dtype"]).tobytes())


def read(path, dtype, offset, count):
    values = np.fromfile(path, dtype=dtype, count=int(count), offset=int(offset))
    for v in values:
        print(repr(v.item()))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3])
    else:
        read(*sys.argv[2:6])
