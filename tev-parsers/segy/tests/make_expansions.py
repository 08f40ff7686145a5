"""The files past the memory budget of this folder's reader, for the
reader-bounds tables (tev-api/tests/reader_bounds/): FORMS maps each form
the tables name to the function that writes its files into OUT_DIR, about
BYTES bytes of decoded values, and returns the main file's name. The
tables' make_expansions.py runs them.
"""
import os

from expansion_files import sparse


def segy(out, n_bytes):
    """A cube of one-byte samples of which only three corner traces are
    stored: the absent traces are the reader's to fill."""
    ns = 1000
    traces_per_side = max(2, int((n_bytes // (ns * 4)) ** 0.5))

    def put(buf, at, value, size):
        buf[at:at + size] = value.to_bytes(size, "big")

    head = bytearray(b"C" + b" " * 3199)
    binary = bytearray(400)
    put(binary, 16, 4000, 2)
    put(binary, 20, ns, 2)
    put(binary, 24, 8, 2)
    put(binary, 300, 0x0100, 2)
    put(binary, 302, 1, 2)
    data = bytes(head) + bytes(binary)
    for il, xl in ((1, 1), (traces_per_side, 1), (1, traces_per_side)):
        h = bytearray(240)
        put(h, 28, 1, 2)
        put(h, 114, ns, 2)
        put(h, 180, 1000 + 10 * il, 4)
        put(h, 184, 2000 + 10 * xl, 4)
        put(h, 188, il, 4)
        put(h, 192, xl, 4)
        data += bytes(h) + bytes(ns)
    with open(os.path.join(out, "cube.sgy"), "wb") as f:
        f.write(data)
    return "cube.sgy"


def segy_traces(out, n_bytes):
    """Traces of one sample each whose headers and samples are zeros (a
    sparse file): a point a trace, backed by the file's bytes."""
    n = max(2, n_bytes // 96)
    ns = 1

    def put(buf, at, value, size):
        buf[at:at + size] = value.to_bytes(size, "big")

    binary = bytearray(400)
    put(binary, 16, 4000, 2)
    put(binary, 20, ns, 2)
    put(binary, 24, 8, 2)
    put(binary, 300, 0x0100, 2)
    put(binary, 302, 1, 2)
    sparse(os.path.join(out, "traces.sgy"), 3600 + n * (240 + ns), b"C" + b" " * 3199 + bytes(binary))
    return "traces.sgy"


FORMS = {"segy": segy, "segy_traces": segy_traces}
