"""The files past the memory budget of this folder's reader, for the
reader-bounds tables (tev-api/tests/reader_bounds/): FORMS maps each form
the tables name to the function that writes its files into OUT_DIR, about
BYTES bytes of decoded values, and returns the main file's name. The
tables' make_expansions.py runs them.
"""
import os


def picked_horizons(out, n_bytes):
    """Picks on a grid of inlines and crosslines, two triangles a cell (a
    text of its records)."""
    n = max(4, n_bytes // 72)
    side = max(2, int(n ** 0.5))
    with open(os.path.join(out, "picks.txt"), "w") as f:
        f.write("".join(f"{i} {j} 0 {i} {j}\n" for i in range(side) for j in range(side)))
    return "picks.txt"


FORMS = {"picked_horizons": picked_horizons}
