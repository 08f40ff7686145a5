"""The files past the memory budget of this folder's reader, for the
reader-bounds tables (tev-api/tests/reader_bounds/): FORMS maps each form
the tables name to the function that writes its files into OUT_DIR, about
BYTES bytes of decoded values, and returns the main file's name. The
tables' make_expansions.py runs them.
"""
import os


def obj(out, n_bytes):
    """Vertices and faces as text: OBJ has no compressed or repeated form."""
    n = max(3, n_bytes // 48)
    with open(os.path.join(out, "strip.obj"), "w") as f:
        f.write("".join(f"v {i >> 1} {i & 1} 0\n" for i in range(n + 2)))
        f.write("".join(f"f {i + 1} {i + 2} {i + 3}\n" for i in range(n)))
    return "strip.obj"


FORMS = {"obj": obj}
