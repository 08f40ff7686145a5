"""The files past the memory budget of this folder's reader, for the
reader-bounds tables (tev-api/tests/reader_bounds/): FORMS maps each form
the tables name to the function that writes its files into OUT_DIR, about
BYTES bytes of decoded values, and returns the main file's name. The
tables' make_expansions.py runs them.
"""
import os

from expansion_files import sparse


def x3dom(out, n_bytes):
    """Vertex and index buffers of zeros (sparse files): every triangle names
    vertex 0."""
    n = max(3, n_bytes // (24 + 24))
    sparse(os.path.join(out, "coord"), 12 * n)
    sparse(os.path.join(out, "indexes"), 12 * n)
    return "coord"


FORMS = {"x3dom": x3dom}
