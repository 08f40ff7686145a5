"""The files past the memory budget of this folder's reader, for the
reader-bounds tables (tev-api/tests/reader_bounds/): FORMS maps each form
the tables name to the function that writes its files into OUT_DIR, about
BYTES bytes of decoded values, and returns the main file's name. The
tables' make_expansions.py runs them.
"""
import os


def sax_quake(out, n_bytes):
    """A catalogue of n events (a text of its records)."""
    n = max(1, n_bytes // 256)
    row = ('{{"erg_id": {0}, "ergtime_utc": "", "ergtime_mez": "", "koordx": 50, "koordy": 13.5, '
           '"tiefe_in_m": 1, "name": "", "ursache": "", "meldetyp": "", "rechts4": 1, "hoch4": 1, "utm_east": 1, '
           '"utm_north": 1, "mag_ml": 2.5, "fehler_mag": 1, "fehler_hw": 1, "fehler_rw": 1, "fehler_tiefe_in_m": 1}}')
    with open(os.path.join(out, "quakes.json"), "w") as f:
        f.write("[" + ",\n".join(row.format(i) for i in range(n)) + "]")
    return "quakes.json"


FORMS = {"sax_quake": sax_quake}
