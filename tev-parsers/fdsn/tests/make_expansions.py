"""The files past the memory budget of this folder's reader, for the
reader-bounds tables (tev-api/tests/reader_bounds/): FORMS maps each form
the tables name to the function that writes its files into OUT_DIR, about
BYTES bytes of decoded values, and returns the main file's name. The
tables' make_expansions.py runs them.
"""
import os


def fdsn(out, n_bytes):
    """An event catalogue of n rows (a text of its records)."""
    n = max(1, n_bytes // 128)
    rows = ["#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|MagType|"
            "Magnitude|MagAuthor|EventLocationName\n"]
    rows += [f"ev{i}|2021-05-01T12:00:00.000Z|{50 + i * 1e-6}|10|1|us|CAT|C|{i}|ML|1.5|MA|P\n" for i in range(n)]
    with open(os.path.join(out, "events.txt"), "w") as f:
        f.write("".join(rows))
    return "events.txt"


FORMS = {"fdsn": fdsn}
