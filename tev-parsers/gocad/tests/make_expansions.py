"""The files past the memory budget of this folder's reader, for the
reader-bounds tables (tev-api/tests/reader_bounds/): FORMS maps each form
the tables name to the function that writes its files into OUT_DIR, about
BYTES bytes of decoded values, and returns the main file's name. The
tables' make_expansions.py runs them.
"""
import os

from expansion_files import sparse


def gocad(out, n_bytes):
    """A GSurf of n nodes over a sparse file of 4-byte heights."""
    n = max(4, n_bytes // 16)
    nu = 1000 if n >= 4000 else 2
    nv = max(2, n // nu)
    sparse(os.path.join(out, "heights@@"), nu * nv * 4)
    text = ("GOCAD GSurf 1\nHEADER {\nname: top\n}\nORIGIN 0 0 0\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\n"
            f"AXIS_MIN 0 0 0\nAXIS_MAX {nu - 1} {nv - 1} 0\nAXIS_N {nu} {nv}\n"
            "PROPERTY 1 Z\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_FILE 1 heights@@\nEND\n")
    with open(os.path.join(out, "top.gs"), "w") as f:
        f.write(text)
    return "top.gs"


def gocad_sparse(out, n_bytes):
    """A TSurf whose vertex ids are sparse (10^12 + 7919 i): the reader's
    own id table."""
    n = max(3, n_bytes // 40)
    with open(os.path.join(out, "sparse.ts"), "w") as f:
        f.write("GOCAD TSurf 1\nHEADER {\nname: sparse\n}\nTFACE\n")
        step = 10000
        for first in range(0, n, step):
            f.write("".join(f"VRTX {10 ** 12 + 7919 * i} {i % 1000} {i // 1000} 0\n"
                            for i in range(first, min(n, first + step))))
        f.write(f"TRGL {10 ** 12} {10 ** 12 + 7919} {10 ** 12 + 2 * 7919}\nEND\n")
    return "sparse.ts"


FORMS = {"gocad": gocad, "gocad_sparse": gocad_sparse}
