"""The files past the memory budget of this folder's reader, for the
reader-bounds tables (tev-api/tests/reader_bounds/): FORMS maps each form
the tables name to the function that writes its files into OUT_DIR, about
BYTES bytes of decoded values, and returns the main file's name. The
tables' make_expansions.py runs them.
"""
import os


def sfs(out, n_bytes):
    """A TIN text of n triangles: SFS has no compressed or repeated form."""
    n = max(1, n_bytes // 96)
    with open(os.path.join(out, "tin.sfs"), "w") as f:
        f.write("tin z (" + ", ".join(f"(({i} 0 0, {i + 1} 0 0, {i} 1 0, {i} 0 0))" for i in range(n)) + ")")
    return "tin.sfs"


FORMS = {"sfs": sfs}
