"""The files past the memory budget of this folder's reader, for the
reader-bounds tables (tev-api/tests/reader_bounds/): FORMS maps each form
the tables name to the function that writes its files into OUT_DIR, about
BYTES bytes of decoded values, and returns the main file's name. The
tables' make_expansions.py runs them.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def geoh5(out, n_bytes):
    """A Surface of n vertices and n cells, and a vertex data set, all gzip
    zeros: no array alone holds half of the total."""
    sys.path.insert(0, HERE)
    import h5py
    import numpy as np
    from make_fixtures import ASCII, VERTEX, text, workspace
    n = max(3, n_bytes // (24 + 24 + 8))
    packed = {"compression": "gzip", "compression_opts": 1}
    with h5py.File(os.path.join(out, "surface.geoh5"), "w") as f:
        ws = workspace(f, "{g}")
        o = ws["Objects"].create_group("{o}")
        text(o, "ID", "{o}")
        text(o, "Name", "surface")
        step = 1 << 16

        def fill(d, zeros):
            for at in range(0, n, step):
                d[at:at + min(step, n - at)] = zeros[:min(step, n - at)]

        fill(o.create_dataset("Vertices", shape=(n,), dtype=VERTEX, chunks=(min(n, step),), **packed),
             np.zeros(step, dtype=VERTEX))
        fill(o.create_dataset("Cells", shape=(n, 3), dtype="<u4", chunks=(min(n, step), 3), **packed),
             np.zeros((step, 3), dtype="<u4"))
        o.create_group("Data")
        g = o["Data"].create_group("{a}")
        text(g, "ID", "{a}")
        text(g, "Name", "a")
        text(g, "Association", "Vertex", ASCII)
        fill(g.create_dataset("Data", shape=(n,), dtype="<f8", chunks=(min(n, step),), **packed),
             np.zeros(step, dtype="<f8"))
    return "surface.geoh5"


def geoh5_name(out, n_bytes):
    """A point set of three vertices whose Name attribute, a variable-length
    string, holds an eighth of n_bytes: the library reads such a string
    whole inside one attribute read."""
    sys.path.insert(0, HERE)
    import h5py
    from make_fixtures import obj, workspace
    with h5py.File(os.path.join(out, "named.geoh5"), "w") as f:
        ws = workspace(f, "{g}")
        obj(ws, "{o}", "n" * max(1, n_bytes // 8), [(0, 0, 0), (1, 0, 0), (0, 1, 0)])
    return "named.geoh5"


def _long_texts(out, n_bytes, name, build):
    """A point set of three vertices built on by `build(o, text)`, `text`
    an eighth of n_bytes of one letter: variable-length strings, whose
    lengths the library learns only as it reads them. Kept small on disk:
    the strings' insides are holes."""
    import h5py
    from expansion_files import hollow
    from make_fixtures import obj, workspace
    path = os.path.join(out, name)
    with h5py.File(path, "w") as f:
        ws = workspace(f, "{g}")
        o = obj(ws, "{o}", "texts", [(0, 0, 0), (1, 0, 0), (0, 1, 0)])
        build(o, "q" * max(1, n_bytes // 8))
    hollow(path, b"q")
    return name


def geoh5_text(out, n_bytes):
    """Text data on the vertices, its three strings a third of the text
    each: read by one dataset read of the slab."""
    sys.path.insert(0, HERE)
    import numpy as np
    from make_fixtures import UTF8, data

    def build(o, text):
        third = text[:max(1, len(text) // 3)]
        data(o, "{a}", "label", "Vertex", np.array([third] * 3, dtype=object), UTF8)
    return _long_texts(out, n_bytes, "texts.geoh5", build)


def geoh5_object_text(out, n_bytes):
    """Text data of the object, one string: read as the object's attribute,
    by the listing too."""
    sys.path.insert(0, HERE)
    import numpy as np
    from make_fixtures import UTF8, data

    def build(o, text):
        data(o, "{a}", "note", "Object", np.array([text], dtype=object), UTF8)
    return _long_texts(out, n_bytes, "object_text.geoh5", build)


def geoh5_attribute(out, n_bytes):
    """An attribute of the object of its own (not its Name), one scalar
    string."""
    sys.path.insert(0, HERE)
    from make_fixtures import text

    def build(o, t):
        text(o, "remark", t)
    return _long_texts(out, n_bytes, "remark.geoh5", build)


def geoh5_damaged(out, n_bytes):
    """Not past the budget: a point set whose vertex data is one gzip
    chunk that does not inflate (n_bytes is not used). Read as object
    {bad}; object {nothing} is a path that names nothing."""
    sys.path.insert(0, HERE)
    import h5py
    from make_fixtures import damaged_object, workspace
    with h5py.File(os.path.join(out, "damaged.geoh5"), "w") as f:
        damaged_object(workspace(f, "{g}"))
    return "damaged.geoh5"


FORMS = {
    "geoh5": geoh5,
    "geoh5_damaged": geoh5_damaged,
    "geoh5_name": geoh5_name,
    "geoh5_text": geoh5_text,
    "geoh5_object_text": geoh5_object_text,
    "geoh5_attribute": geoh5_attribute,
}
