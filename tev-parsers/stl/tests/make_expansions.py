"""The files past the memory budget of this folder's reader, for the
reader-bounds tables (tev-api/tests/reader_bounds/): FORMS maps each form
the tables name to the function that writes its files into OUT_DIR, about
BYTES bytes of decoded values, and returns the main file's name. The
tables' make_expansions.py runs them.
"""
import os
import struct

from expansion_files import sparse


def stl(out, n_bytes):
    """A binary STL of n triangles whose records are zeros (a sparse file)."""
    n = max(1, n_bytes // (24 + 3 * 24))
    sparse(os.path.join(out, "zeros.stl"), 84 + 50 * n, b"\0" * 80 + struct.pack("<I", n))
    return "zeros.stl"


FORMS = {"stl": stl}
