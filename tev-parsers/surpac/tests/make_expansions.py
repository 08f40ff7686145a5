"""The files past the memory budget of this folder's reader, for the
reader-bounds tables (tev-api/tests/reader_bounds/): FORMS maps each form
the tables name to the function that writes its files into OUT_DIR, about
BYTES bytes of decoded values, and returns the main file's name. The
tables' make_expansions.py runs them.
"""
import os


def surpac(out, n_bytes):
    """A string file of n points (a text of its records)."""
    n = max(2, n_bytes // 48)
    with open(os.path.join(out, "y.str"), "w") as f:
        f.write("y,22-Jan-02,purpose,memo\n0, 0, 0, 0, 0, 0, 0\n")
        f.write("".join(f"1, {i // 100}, {i % 100}, 0\n" for i in range(n)))
        f.write("0, 0.000, 0.000, 0.000, END\n")
    return "y.str"


FORMS = {"surpac": surpac}
