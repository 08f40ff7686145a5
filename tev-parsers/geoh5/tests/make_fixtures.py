"""Writes the geoh5 files of the reader's tests with h5py.

make_fixtures.py OUT_DIR
"""
import os
import sys

import h5py
import numpy as np

UTF8 = h5py.string_dtype("utf-8")
ASCII = h5py.string_dtype("ascii")
COLOR = np.dtype([("red", "<f4"), ("green", "<f4"), ("blue", "<f4"), ("alpha", "<f4")])
VERTEX = np.dtype([("x", "<f8"), ("y", "<f8"), ("z", "<f8")])


def text(group, name, value, dtype=UTF8):
    group.attrs.create(name, value, dtype=dtype)


def workspace(f, gid):
    g = f.require_group("GEOSCIENCE/Groups/" + gid)
    text(g, "ID", gid)
    g.require_group("Objects")
    return g


def obj(ws, oid, name, vertices, cells=None, cells_dtype="<u4"):
    o = ws["Objects"].create_group(oid)
    text(o, "ID", oid)
    text(o, "Name", name)
    if vertices is not None:
        o["Vertices"] = np.array([tuple(v) for v in vertices], dtype=VERTEX)
    if cells is not None:
        o["Cells"] = np.array(cells, dtype=cells_dtype)
    o.create_group("Data")
    return o


def data(o, did, name, association, values, dtype=None):
    g = o["Data"].create_group(did)
    text(g, "ID", did)
    text(g, "Name", name)
    text(g, "Association", association, ASCII)
    g.create_dataset("Data", data=np.array(values, dtype=dtype) if dtype is not None else values)
    return g


def damaged_object(ws):
    """Point set {bad} of two vertices whose vertex data {d} is one gzip
    chunk that does not inflate (its stream's end overwritten)."""
    import zlib
    bad = obj(ws, "{bad}", "damaged", [(0, 0, 0), (1, 0, 0)])
    g = bad["Data"].create_group("{d}")
    text(g, "ID", "{d}")
    text(g, "Name", "d")
    text(g, "Association", "Vertex", ASCII)
    d = g.create_dataset("Data", shape=(2,), dtype="<f8", chunks=(2,), compression="gzip", compression_opts=4)
    d.id.write_direct_chunk((0,), zlib.compress(bytes(16))[:-6] + b"\xff" * 6)
    return bad


def main_file(path):
    with h5py.File(path, "w") as f:
        ws = workspace(f, "{g1}")
        pts = obj(ws, "{pts}", "points", [(0, 0, 0), (1, 2, 3), (-1.5, 0.25, 1e300)])
        pts.attrs["b"] = np.int32(7)
        text(pts, "a", "text é")
        pts.attrs["flag"] = np.bool_(True)
        pts.attrs["colour"] = np.array((0.5, 0.25, 1.0, 1.0), dtype=COLOR)
        pts.attrs["pair"] = np.array([1, 2], dtype="<i8")
        data(pts, "{d1}", "grade", "Vertex", [1, 2, 255], "u1")
        data(pts, "{d2}", "c", "Object", [3.5, 1.0, 2.0], "<f8")
        data(pts, "{d3}", "ok", "Vertex", [True, False, True])
        data(pts, "{d4}", "tint", "Vertex", np.array([(1, 0, 0, 1)] * 3, dtype=COLOR))
        data(pts, "{d5}", "big", "Vertex", [2**64 - 1, 0, 5], "<u8")
        data(pts, "{d6}", "be", "Vertex", [1, 2, 3], ">f4")

        lines = obj(ws, "{lines}", "lines", [(0, 0, 0), (1, 0, 0), (2, 0, 0), (3, 0, 0)], [[0, 1], [1, 2], [2, 3]])
        data(lines, "{l1}", "length", "Cell", [1.5, 2.5, -3.5], "<f4")
        g = lines["Data"].create_group("{l2}")
        text(g, "ID", "{l2}")
        text(g, "Name", "label")
        text(g, "Association", "Vertex")
        g.create_dataset("Data", data=np.array(["a", "", "<&>\"'", "ü x"], dtype=object), dtype=UTF8)

        tin = obj(ws, "{tin}", "surface", [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 5)], [[0, 1, 2], [0, 2, 3]],
                  "<i8")
        data(tin, "{t1}", "depth", "Vertex", [0.0, -1.0, 2.5, 1e-300], "<f8")
        data(tin, "{t2}", "code", "Face", [-(2**63), 2**63 - 1], "<i8")

        obj(ws, "{quad}", "quads", [(0, 0, 0)] * 4, [[0, 1, 2, 3]])
        obj(ws, "{none}", "nothing", None)

        ws2 = workspace(f, "{g2}")
        ws2["Objects"]["{tin}"] = tin  # the same object in a second group
        f["GEOSCIENCE/Groups"].create_dataset("stray", data=np.zeros(1))


def single(path, build):
    with h5py.File(path, "w") as f:
        ws = workspace(f, "{g}")
        build(f, ws)


def bad_files(out):
    def no_data(f, ws):
        o = obj(ws, "{o}", "bare", [(0, 0, 0)])
        del o["Data"]

    def cell_range(f, ws):
        obj(ws, "{o}", "bad", [(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 3]])

    def negative_cell(f, ws):
        obj(ws, "{o}", "neg", [(0, 0, 0), (1, 0, 0)], [[0, -1]], "<i4")

    def count_mismatch(f, ws):
        o = obj(ws, "{o}", "short", [(0, 0, 0), (1, 0, 0), (0, 1, 0)])
        data(o, "{v}", "v", "Vertex", [1.0, 2.0], "<f8")

    def cell_mismatch(f, ws):
        o = obj(ws, "{o}", "cells", [(0, 0, 0), (1, 0, 0)], [[0, 1]])
        data(o, "{v}", "w", "Cell", [1, 2], "<i4")

    def two_dim(f, ws):
        o = obj(ws, "{o}", "flat", [(0, 0, 0), (1, 0, 0)])
        data(o, "{v}", "m", "Vertex", [[1.0], [2.0]], "<f8")

    def external(f, ws):
        o = obj(ws, "{o}", "ext", None)
        o["Vertices"] = h5py.ExternalLink("elsewhere.h5", "/Vertices")

    def virtual(f, ws):
        o = obj(ws, "{o}", "virt", None)
        src = h5py.VirtualSource("elsewhere.h5", "Vertices", shape=(2,), dtype=VERTEX)
        layout = h5py.VirtualLayout(shape=(2,), dtype=VERTEX)
        layout[:] = src
        o.create_virtual_dataset("Vertices", layout)

    def huge(f, ws):
        o = obj(ws, "{o}", "huge", None)
        o.create_dataset("Vertices", shape=(2**40,), dtype=VERTEX, chunks=(1024,))

    def no_name(f, ws):
        o = obj(ws, "{o}", "x", [(0, 0, 0)])
        del o.attrs["Name"]

    def fixed_name(f, ws):
        o = obj(ws, "{o}", "x", [(0, 0, 0)])
        del o.attrs["Name"]
        o.attrs["Name"] = np.bytes_("fixed")

    def aliased(f, ws):
        # A point set, a curve and a surface, and a soft link to the curve.
        obj(ws, "{p}", "points", [(0, 0, 0), (1, 1, 1)])
        obj(ws, "{c}", "curve", [(0, 0, 0), (1, 0, 0), (2, 0, 0)], [[0, 1], [1, 2]])
        obj(ws, "{s}", "surface", [(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]])
        ws["Objects"]["alias"] = h5py.SoftLink("/GEOSCIENCE/Groups/{g}/Objects/{c}")

    # A strip of 30000 triangles stored contiguously as 32-bit indices,
    # more than one read of the reader's; the second's last index is one
    # past the vertices.
    def strip(past):
        def build(f, ws):
            n = 30000
            verts = [(k // 2, k % 2, 0) for k in range(n + 2)]
            cells = [[k, k + 1, k + 2] for k in range(n)]
            if past:
                cells[-1][2] = n + 2
            obj(ws, "{o}", "strip", verts, cells)
        return build

    for name, build in [("strip", strip(False)), ("strip_past", strip(True)), ("aliased", aliased), ("no_data", no_data), ("cell_range", cell_range), ("negative_cell", negative_cell),
                        ("count_mismatch", count_mismatch), ("cell_mismatch", cell_mismatch), ("two_dim", two_dim),
                        ("external", external), ("virtual", virtual), ("huge", huge), ("no_name", no_name),
                        ("fixed_name", fixed_name)]:
        single(os.path.join(out, name + ".geoh5"), build)
    with h5py.File(os.path.join(out, "elsewhere.h5"), "w") as f:
        f["Vertices"] = np.array([(9, 9, 9), (8, 8, 8)], dtype=VERTEX)


def deflated(out):
    """Arrays stored gzip-9 whose decoded size is far above their bytes:
    2^25 zero vertices (805 MB decoded), a data set of 2^28 zero values
    (2 GiB) on three vertices, and 2^12 vertices with a data set that read.
    Each chunk of zeros is deflated once and written as stored."""
    import zlib

    def zeros(group, name, n, dtype, rows):
        d = group.create_dataset(name, shape=(n,), dtype=dtype, chunks=(rows,), compression="gzip",
                                 compression_opts=9)
        block = zlib.compress(bytes(rows * np.dtype(dtype).itemsize), 9)
        for first in range(0, n, rows):
            d.id.write_direct_chunk((first,), block)

    with h5py.File(os.path.join(out, "deflated_vertices.geoh5"), "w") as f:
        o = obj(workspace(f, "{g}"), "{o}", "zeros", None)
        zeros(o, "Vertices", 2 ** 25, VERTEX, 2 ** 18)
    with h5py.File(os.path.join(out, "deflated_data.geoh5"), "w") as f:
        o = obj(workspace(f, "{g}"), "{o}", "three", [(0, 0, 0), (1, 0, 0), (0, 1, 0)])
        g = o["Data"].create_group("{v}")
        text(g, "ID", "{v}")
        text(g, "Name", "zeros")
        text(g, "Association", "Vertex", ASCII)
        zeros(g, "Data", 2 ** 28, "<f8", 2 ** 20)
    with h5py.File(os.path.join(out, "deflated_cells.geoh5"), "w") as f:
        # A TIN whose arrays are each one gzip chunk, and a curve whose
        # compressed cells (chunks of two rows) name a vertex it lacks.
        ws = workspace(f, "{g}")
        gz = {"compression": "gzip", "compression_opts": 4}
        t = obj(ws, "{t}", "one chunk", None)
        v = np.zeros(6, dtype=VERTEX)
        v["x"] = [0, 1, 2, 0, 1, 2]
        v["y"] = [0, 0, 0, 1, 1, 1]
        v["z"] = [0.5, -1.25, 3, 1e-300, 7, -2]
        t.create_dataset("Vertices", data=v, chunks=(6,), **gz)
        t.create_dataset("Cells", data=np.array([[0, 1, 4], [0, 4, 3], [1, 2, 5], [1, 5, 4]], dtype="<u4"),
                         chunks=(4, 3), **gz)
        g = t["Data"].create_group("{a}")
        text(g, "ID", "{a}")
        text(g, "Name", "a")
        text(g, "Association", "Vertex", ASCII)
        g.create_dataset("Data", data=np.array([1.5, -2, 3, 4, 5, 6], dtype="<f8"), chunks=(6,), **gz)
        c = obj(ws, "{l}", "bad curve", None)
        c.create_dataset("Vertices", data=v[:4], chunks=(4,), **gz)
        c.create_dataset("Cells", data=np.array([[0, 1], [1, 2], [2, 9]], dtype="<i8"), chunks=(2, 2), **gz)
    with h5py.File(os.path.join(out, "deflated_columns.geoh5"), "w") as f:
        # Vertex data deflated (no other filter) in chunks of 1000 values,
        # the last one partly filled, in stored types that widen; beside it
        # an object whose deflated data chunk is damaged.
        n = 2500
        ws = workspace(f, "{g}")
        o = obj(ws, "{o}", "columns", [(i, 0, 0) for i in range(n)])
        k = np.arange(n)
        for did, values in (("{i4}", (k * 3 - 7).astype("<i4")), ("{i2}", (k % 300 - 150).astype("<i2")),
                            ("{u1}", (k % 256).astype("u1")), ("{f4}", (k * 0.25).astype("<f4")),
                            ("{f8}", (k * -1.5 + 0.125).astype("<f8"))):
            g = o["Data"].create_group(did)
            text(g, "ID", did)
            text(g, "Name", did[1:-1])
            text(g, "Association", "Vertex", ASCII)
            g.create_dataset("Data", data=values, chunks=(1000,), compression="gzip", compression_opts=4)
        damaged_object(ws)
    with h5py.File(os.path.join(out, "deflated_small.geoh5"), "w") as f:
        o = obj(workspace(f, "{g}"), "{o}", "small", None)
        n = 2 ** 12
        v = np.zeros(n, dtype=VERTEX)
        v["x"] = np.arange(n)
        v["y"] = np.arange(n) % 7
        o.create_dataset("Vertices", data=v, chunks=(1000,), compression="gzip", compression_opts=9)
        g = o["Data"].create_group("{v}")
        text(g, "ID", "{v}")
        text(g, "Name", "half")
        text(g, "Association", "Vertex", ASCII)
        g.create_dataset("Data", data=np.arange(n, dtype="<f4") * 0.5, chunks=(1000,), compression="gzip",
                         compression_opts=9, shuffle=True)


def plain_columns(path):
    """Vertex data stored uncompressed in every narrow integer type, 200
    values each (more than one block of the reader's widening) running
    over the type's range, its least and greatest at 70 and 71; beside it
    a surface of 32-bit cells whose row 30 names vertex -1."""
    with h5py.File(path, "w") as f:
        ws = workspace(f, "{g}")
        n = 200
        o = obj(ws, "{o}", "stored ints", [(k, 0, 0) for k in range(n)])
        k = np.arange(n, dtype="u8")
        for code in ("i1", "i2", "i4", "u1", "u2", "u4"):
            t = np.dtype("<" + code)
            bits = 8 * t.itemsize
            raw = (k * 40503 + 7) % (2 ** bits)
            values = raw.astype("<u" + str(t.itemsize)).view(t)
            values[70], values[71] = np.iinfo(t).min, np.iinfo(t).max
            data(o, "{" + code + "}", code, "Vertex", values, t)
        rows = [[r, r + 1, r + 2] for r in range(40)]
        rows[30][1] = -1
        obj(ws, "{neg}", "neg block", [(r, 0, 0) for r in range(42)], rows, "<i4")


def big_tin(path, n, layout="plain"):
    """A TIN of n vertices (a strip) with two vertex data sets; "gzip" stores
    every array gzip-compressed in chunks of 2^20 rows (24 MB of vertices),
    as other programs write them; "one" stores each array gzip-compressed
    as one chunk."""
    packed = {"chunks": True, "compression": "gzip", "compression_opts": 4} if layout in ("gzip", "one") else {}

    def rows(shape):
        first = shape[0] if layout == "one" else min(shape[0], 2 ** 20)
        return {**packed, "chunks": (first,) + tuple(shape[1:])} if packed else {}

    with h5py.File(path, "w") as f:
        ws = workspace(f, "{g}")
        o = ws["Objects"].create_group("{o}")
        text(o, "ID", "{o}")
        text(o, "Name", "strip")
        v = np.zeros(n, dtype=VERTEX)
        v["x"] = np.arange(n) // 2
        v["y"] = np.arange(n) % 2
        v["z"] = np.sin(np.arange(n))
        o.create_dataset("Vertices", data=v, **rows(v.shape))
        i = np.arange(n - 2, dtype="<u4")
        cells = np.stack([i, i + 1, i + 2], axis=1)
        o.create_dataset("Cells", data=cells, **rows(cells.shape))
        o.create_group("Data")
        for did, name, values in (("{a}", "a", np.arange(n, dtype="<f8") * 0.5), ("{b}", "b", np.arange(n, dtype="<i4"))):
            g = o["Data"].create_group(did)
            text(g, "ID", did)
            text(g, "Name", name)
            text(g, "Association", "Vertex", ASCII)
            g.create_dataset("Data", data=values, **rows(values.shape))


def many_objects(path, count):
    """A workspace of `count` small TINs ({o0} ... ), 4 vertices, 2 cells and
    two vertex data sets each, as a project of many small objects holds
    them."""
    v = np.zeros(4, dtype=VERTEX)
    v["x"] = [0, 1, 1, 0]
    v["y"] = [0, 0, 1, 1]
    with h5py.File(path, "w") as f:
        ws = workspace(f, "{g}")
        for k in range(count):
            oid = "{o%d}" % k
            o = ws["Objects"].create_group(oid)
            text(o, "ID", oid)
            text(o, "Name", "small %d" % k)
            o.create_dataset("Vertices", data=v)
            o.create_dataset("Cells", data=np.array([[0, 1, 2], [0, 2, 3]], dtype="<u4"))
            o.create_group("Data")
            for did, values in (("{a}", np.arange(4, dtype="<f8") + k), ("{b}", np.arange(4, dtype="<i4") - k)):
                g = o["Data"].create_group(did)
                text(g, "ID", did)
                text(g, "Name", did[1])
                text(g, "Association", "Vertex", ASCII)
                g.create_dataset("Data", data=values)


if __name__ == "__main__":
    if sys.argv[1] == "many":
        many_objects(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "big":
        big_tin(sys.argv[2], int(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else "plain")
    else:
        out = sys.argv[1]
        main_file(os.path.join(out, "main.geoh5"))
        bad_files(out)
        deflated(out)
        plain_columns(os.path.join(out, "plain_columns.geoh5"))
        with open(os.path.join(out, "main.geoh5"), "rb") as f:
            whole = f.read()
        with open(os.path.join(out, "truncated.geoh5"), "wb") as f:
            f.write(whole[: len(whole) // 2])
