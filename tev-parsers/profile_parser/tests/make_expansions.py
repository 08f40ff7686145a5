"""The files past the memory budget of this folder's reader, for the
reader-bounds tables (tev-api/tests/reader_bounds/): FORMS maps each form
the tables name to the function that writes its files into OUT_DIR, about
BYTES bytes of decoded values, and returns the main file's name. The
tables' make_expansions.py runs them.
"""
import os


def profile(out, n_bytes):
    """A composite profile: a short GOCAD position line and a horizon of n
    vertices (a text of its records)."""
    n = max(2, n_bytes // 40)
    with open(os.path.join(out, "line.pl"), "w") as f:
        f.write("GOCAD PLine 1\nHEADER {\nname: line\n}\nILINE\nVRTX 1 0 0 0\nVRTX 2 10 0 0\nSEG 1 2\nEND\n")
    with open(os.path.join(out, "horizon.pl"), "w") as f:
        f.write("GOCAD PLine 1\nHEADER {\nname: horizon\n}\nILINE\n")
        f.write("".join(f"VRTX {i + 1} {10 * i / n} -1 0\n" for i in range(n)))
        f.write("".join(f"SEG {i + 1} {i + 2}\n" for i in range(n - 1)))
        f.write("END\n")
    return "line.pl"


FORMS = {"profile": profile}
