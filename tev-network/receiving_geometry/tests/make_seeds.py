#!/usr/bin/python3
"""Builds the download seeds of the receiving tests on its own.

Writes <out>/seed.json (feature classes whose features carry hand-made
`geometryStream`s, in the test server's seed format) and
<out>/expected.json (per feature: the parts as the client must receive them,
or the text the download must fail with). Values come from numpy, encoded
with struct/base64 the way the protocol lays them out (tev-testing/python/
stream_seeds.py, shared with the copy tests' grid seeds), so the C++
receiver is checked against an encoder it does not share.
"""
import base64
import json
import struct
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tev-testing" / "python"))
from stream_seeds import Ids, b64, missing_bits, property_buffer  # noqa: E402

rng = np.random.default_rng(21)

KIND_ENUM = {"PointSet": 0, "Tin": 1, "MultiLine": 2, "Tetrahedral": 3, "Voxet": 4, "SubdividedGeometry": 5,
             "SGrid": 6, "Profile": 7, "ElevationGrid": 8, "Segy2d": 9, "Segy3d": 10}
TPE = {"Int": 0, "Float64": 1, "Bool": 2, "String": 3, "Float32": 4, "VecInt": 5, "VecFloat64": 6, "VecBool": 7,
       "VecFloat32": 8, "Timestamp": 9}
CLASS_OF = {k: 7100 + v for k, v in KIND_ENUM.items()}
new_id = Ids(0x5EED)


def f32(x):
    return float(np.float32(x))


def column(name, ptype, n, cell=False, gen=None):
    """A column of n rows (every third one missing) as (header, values, mask, expected)."""
    rng = gen if gen is not None else globals()["rng"]
    mask = [i % 3 == 1 for i in range(n)]
    if ptype == "Int":
        values = [int(v) for v in rng.integers(-10**12, 10**12, n)]
    elif ptype == "Timestamp":
        values = [int(v) for v in rng.integers(-10**12, 4 * 10**12, n)]
    elif ptype == "Float64":
        values = [float(v) for v in rng.normal(0, 1e3, n)]
    elif ptype == "Float32":
        values = [f32(v) for v in rng.normal(0, 10, n)]
    elif ptype == "Bool":
        values = [bool(v) for v in rng.integers(0, 2, n)]
    elif ptype == "String":
        values = ["t%d-é" % i for i in range(n)]
    elif ptype == "VecInt":
        values = [[int(y) for y in rng.integers(-5, 5, i % 3)] for i in range(n)]
    elif ptype == "VecFloat64":
        values = [[float(y) for y in rng.normal(0, 1, i % 4)] for i in range(n)]
    elif ptype == "VecFloat32":
        values = [[f32(y) for y in rng.normal(0, 1, 2)] for i in range(n)]
    elif ptype == "VecBool":
        values = [[bool(y) for y in rng.integers(0, 2, 1 + i % 2)] for i in range(n)]
    header = {"name": name, "tpe": "PropertyDataTypeProto_" + ptype,
              "kind": "FeaturePropertyKindProto_Primitive" if cell else "FeaturePropertyKindProto_Vertex"}
    expected = {"name": name, "type": ptype, "values": [None if m else v for v, m in zip(values, mask)]}
    return header, values, mask, expected


def chunks(seq, size):
    return [seq[i:i + size] for i in range(0, len(seq), size)]


def header(kind, name, pid, props=(), extras=None, count=None, belongs=None, origin=(0.0, 0.0, 0.0)):
    h = {"name": name, "featureType": kind if isinstance(kind, int) else "FeatureType_" + kind, "id": b64(pid),
         "origin": {"x": origin[0], "y": origin[1], "z": origin[2]}, "properties": list(props),
         "featureAttributeValues": [{"name": "oname", "value": {"stringValue": name}}]}
    if extras is not None:
        h["gridExtras"] = extras
    if count is not None:
        h["subgeometryCount"] = str(count)
    if belongs is not None:
        h["belongsTo"] = b64(belongs)
    return {"header": h}


def footer(pid, msg=None):
    f = {"id": b64(pid)}
    if msg is not None:
        f["msg"] = msg
    return {"footer": f}


def points_msgs(pid, pts, size=3):
    return [{"pointBuffer": {"points": [{"x": p[0], "y": p[1], "z": p[2]} for p in c], "id": b64(pid)}}
            for c in chunks(pts, size)]


def prim_msgs(pid, prims, size=2):
    return [{"primitiveBuffer": {"primitives": [{"indices": [str(i) for i in p]} for p in c], "id": b64(pid)}}
            for c in chunks(prims, size)]


def column_msgs(number, pid, ptype, values, mask, size=4):
    return [property_buffer(number, pid, ptype, values[i:i + size], mask[i:i + size]) for i in range(0, len(mask), size)]


def rand_points(n):
    return [[float(x) for x in row] for row in rng.normal(0, 100, (n, 3))]


def grid_extras(lower, upper, region=None, elevation=False, node_esize=0, faces=(), cell_aligned=False):
    e = {"bounds": {"lower": {"u": str(lower[0]), "v": str(lower[1]), "w": str(lower[2])},
                    "upper": {"u": str(upper[0]), "v": str(upper[1]), "w": str(upper[2])}},
         "orientation": {"du": {"x": 2.0}, "dv": {"y": 3.0}, "dw": {"z": -1.0}},
         "hasElevation": elevation, "nodeFlagsEsize": str(node_esize),
         "splitFacesMetadata": [{"len": str(n), "faceName": f, "sided": s} for f, s, n in faces],
         "sgridPropAlignment": "PropertyAlignment_CellAligned" if cell_aligned else "PropertyAlignment_PointAligned"}
    if region is not None:
        e["regionFlagsHeader"] = {"flagEsize": str(region[0]), "regions": [{"regionName": r, "position": str(p)}
                                                                         for r, p in region[1]]}
    return e


def flags_msgs(pid, data, kind, size=7):
    return [{"flagsBuffer": {"flagData": b64(data[i:i + size]), "id": b64(pid), "flagKind": kind}}
            for i in range(0, len(data), size)] if data else []


def elevation_msgs(pid, values, mask, size=5):
    out = []
    for i in range(0, len(mask), size):
        present = [v for v, m in zip(values[i:i + size], mask[i:i + size]) if not m]
        out.append({"elevationBuffer": {"id": b64(pid), "data": {
            "missingLength": str(len(mask[i:i + size])), "missing": b64(missing_bits(mask[i:i + size])),
            "dataLength": str(len(present)), "data": b64(b"".join(struct.pack("<d", v) for v in present))}}})
    return out


# ---------------------------------------------------------------- parts
# Each builder returns (messages without header/footer ids fixed, expected part).

def mesh_part(kind, name, n_points, prims, pid, belongs=None, ptype_cell="Int"):
    pts = rand_points(n_points)
    hv, vv, mv, ev = column("v", "Float64", n_points)
    hc, vc, mc, ec = column("c", ptype_cell, len(prims), cell=True)
    msgs = [header(kind, name, pid, [hv, hc], belongs=belongs)]
    msgs += points_msgs(pid, pts)
    msgs += column_msgs(0, pid, "Float64", vv, mv)
    msgs += prim_msgs(pid, prims)
    msgs += column_msgs(1, pid, ptype_cell, vc, mc)
    msgs.append(footer(pid))
    rkind = {"Segy2d": "Segy2D", "Profile": "MultiLine"}.get(kind, kind)
    return msgs, {"kind": rkind, "name": name, "points": pts, "primitives": prims, "columns": [ev, ec]}


def pointset_all_types(pid, name="every type", belongs=None):
    n = 11
    pts = rand_points(n)
    cols = [column("c_" + t, t, n) for t in TPE]
    msgs = [header("PointSet", name, pid, [c[0] for c in cols], belongs=belongs)]
    msgs += points_msgs(pid, pts, 4)
    for k, (t, c) in enumerate(zip(TPE, cols)):
        msgs += column_msgs(k, pid, t, c[1], c[2], 5)
    msgs.append(footer(pid))
    return msgs, {"kind": "PointSet", "name": name, "points": pts, "primitives": [], "columns": [c[3] for c in cols]}


def voxet_part(kind, pid, name, belongs=None, elevation=False, region=True, lower=(1, 0, 2), upper=(4, 4, 7)):
    ext = [u - l for l, u in zip(lower, upper)]
    if elevation:
        upper = (lower[0] + 3, lower[1] + 4, lower[2] + 1)
        ext = [3, 4, 1]
    # A regular grid's bounds count samples; each sample is one cell with
    # one region record.
    nodes = ext[0] * ext[1] * ext[2]
    cells = nodes
    hv, vv, mv, ev = column("v", "Float64", nodes)
    # The cell column and the records come from draws of their own, and the
    # shared draws stay as they were, so that the seeds after a voxet keep
    # their values.
    own = np.random.default_rng(nodes)
    hc, vc, mc, ec = column("c", "Int", cells, cell=True, gen=own)
    extras = grid_extras(lower, upper, region=(1, [("upper", 0), ("lower", 1)]) if region else None,
                         elevation=elevation)
    msgs = [header(kind, name, pid, [hv, hc], extras, belongs=belongs)]
    msgs += column_msgs(0, pid, "Float64", vv, mv)
    msgs += column_msgs(1, pid, "Int", vc, mc)
    expected = {"kind": {"Segy3d": "Segy3D"}.get(kind, kind), "name": name, "columns": [ev, ec],
                "bounds": [list(lower), list(upper)]}
    if region:
        rng.integers(0, 4, int(np.prod([max(x - 1, 1) for x in ext])))
        data = bytes(int(x) for x in own.integers(0, 4, cells))
        msgs += flags_msgs(pid, data, 1)
        expected["region"] = {"esize": 1, "regions": ["upper", "lower"], "data": list(data)}
    if elevation:
        hn = ext[0] * ext[1]
        values = [float(v) for v in rng.normal(500, 20, hn)]
        mask = [i % 4 == 3 for i in range(hn)]
        msgs += elevation_msgs(pid, values, mask)
        expected["elevation"] = [None if m else v for v, m in zip(values, mask)]
    msgs.append(footer(pid))
    return msgs, expected


def sgrid_part(pid, name, belongs=None, cell_aligned=False):
    lower, upper = (0, 0, 0), (2, 3, 2)
    nodes, cells = 12, 2
    pts = rand_points(nodes)
    h, v, m, e = column("vc" if cell_aligned else "v", "Float64", cells if cell_aligned else nodes, cell=cell_aligned)
    faces = [("F1", True, 2), ("F2", False, 1)]
    extras = grid_extras(lower, upper, region=(1, [("r", 0)]), node_esize=4, faces=faces, cell_aligned=cell_aligned)
    msgs = [header("SGrid", name, pid, [h], extras, belongs=belongs)]
    msgs += points_msgs(pid, pts, 5)
    msgs += column_msgs(0, pid, "Float64", v, m)
    region = bytes([3, 1])
    node = bytes(int(x) for x in rng.integers(0, 256, nodes * 4))
    msgs += flags_msgs(pid, region, 1)
    msgs += flags_msgs(pid, node, 2, 9)
    split = [{"vertexIndex": "3", "destination": {"x": 1.5, "y": 2.5, "z": 3.5},
              "shiftedCells": [True, False, False, True, False, False, False, True]}]
    msgs.append({"splitNodeBuffer": {"splitNodes": split, "id": b64(pid)}})
    face_cells = [[[0, 4], [1, 5]], [[1, 2]]]
    for k, fc in enumerate(face_cells):
        msgs.append({"cellFaceBuffer": {"cellFaces": [{"faceOrientation": o, "cellIndex": str(c)} for c, o in fc],
                                        "id": b64(pid), "faceNumber": str(k)}})
    msgs.append(footer(pid))
    expected = {"kind": "SGrid", "name": name, "points": pts, "columns": [e], "bounds": [list(lower), list(upper)],
                "region": {"esize": 1, "regions": ["r"], "data": list(region)}, "node_flags": list(node),
                "split_nodes": [[3, [1.5, 2.5, 3.5], [True, False, False, True, False, False, False, True]]],
                "faces": [{"name": f, "sided": s, "cells": fc} for (f, s, _), fc in zip(faces, face_cells)]}
    return msgs, expected


def single(part, count=None, msg=None):
    msgs, exp = part
    if count is not None:
        msgs[0]["header"]["subgeometryCount"] = str(count)
    if msg is not None:
        msgs[-1]["footer"]["msg"] = msg
    return msgs, [exp]


def collection(kind, parts, count="auto", interleave=False, msg=None, cid=None):
    cid = cid or new_id()
    built = [p(cid) for p in parts]
    n = len(built) if count == "auto" else count
    msgs = [header(kind, "collection", cid, count=n)]
    if interleave and len(built) >= 2:
        a, b = built[0][0], built[1][0]
        # both headers first, then the buffers of the two parts alternating
        msgs += [a[0], b[0]]
        ra, rb = a[1:], b[1:]
        while ra or rb:
            if ra:
                msgs.append(ra.pop(0))
            if rb:
                msgs.append(rb.pop(0))
        for p in built[2:]:
            msgs += p[0]
    else:
        for p in built:
            msgs += p[0]
    msgs.append(footer(cid, msg))
    return msgs, [p[1] for p in built]


def with_part(fn, *a, **kw):
    return lambda cid: fn(*a, pid=new_id(), belongs=cid, **kw)


# ------------------------------------------------------------- features

features = []  # (class kind, name, messages, expected parts or None, error or None, outcome)


def ok(kind, name, built, outcome=None):
    features.append((kind, name, built[0], built[1], None, outcome))


def bad(kind, name, msgs, error):
    features.append((kind, name, msgs, None, error, None))


ok("PointSet", "every property type", single(pointset_all_types(new_id())))
ok("Tin", "tin", single(mesh_part("Tin", "tin", 9, [[0, 1, 2], [2, 3, 4], [4, 5, 8], [6, 7, 8], [1, 3, 5]], new_id())))
ok("Tin", "tin with count", single(mesh_part("Tin", "tin with count", 4, [[0, 1, 2], [1, 2, 3]], new_id()), count=1,
                                   msg="done"), outcome="done")
ok("MultiLine", "lines", single(mesh_part("MultiLine", "lines", 6, [[0, 1], [1, 2], [3, 4], [4, 5]], new_id())))
ok("Tetrahedral", "solid", single(mesh_part("Tetrahedral", "solid", 6, [[0, 1, 2, 3], [1, 2, 3, 5], [0, 2, 4, 5]],
                                            new_id())))
ok("Segy2d", "section", single(mesh_part("Segy2d", "section", 5, [[0, 1], [1, 2], [2, 3], [3, 4]], new_id())))
ok("Voxet", "voxet", single(voxet_part("Voxet", new_id(), "voxet")))
def without_flag_bytes(built):
    msgs, exp = built
    msgs = [m for m in msgs if "flagsBuffer" not in m]
    exp["region"]["data"] = []
    return msgs, exp


ok("Voxet", "region names only", single(without_flag_bytes(voxet_part("Voxet", new_id(), "region names only"))))
ok("Segy3d", "cube", single(voxet_part("Segy3d", new_id(), "cube", region=False)))
ok("ElevationGrid", "elevation", single(voxet_part("ElevationGrid", new_id(), "elevation", elevation=True,
                                                   region=False)))
ok("SGrid", "sgrid", single(sgrid_part(new_id(), "sgrid")))
ok("SGrid", "sgrid on cells", single(sgrid_part(new_id(), "sgrid on cells", cell_aligned=True)))
ok("SubdividedGeometry", "collection", collection("SubdividedGeometry", [
    lambda cid: pointset_all_types(new_id(), "ps", belongs=cid),
    lambda cid: mesh_part("Tin", "t", 5, [[0, 1, 2], [2, 3, 4]], new_id(), belongs=cid),
    lambda cid: voxet_part("Voxet", new_id(), "vx", belongs=cid),
    lambda cid: sgrid_part(new_id(), "sg", belongs=cid)], msg="all parts"), outcome="all parts")
ok("SubdividedGeometry", "interleaved", collection("SubdividedGeometry", [
    lambda cid: mesh_part("Tin", "a", 30, [[i, i + 1, i + 2] for i in range(28)], new_id(), belongs=cid),
    lambda cid: mesh_part("MultiLine", "b", 30, [[i, i + 1] for i in range(29)], new_id(), belongs=cid)],
    interleave=True))
ok("Profile", "profile", collection("Profile", [
    lambda cid: mesh_part("Profile", "p1", 4, [[0, 1], [1, 2], [2, 3]], new_id(), belongs=cid),
    lambda cid: mesh_part("MultiLine", "p2", 3, [[0, 1], [1, 2]], new_id(), belongs=cid)]))
ok("SubdividedGeometry", "one part", collection("SubdividedGeometry", [
    lambda cid: mesh_part("Tin", "only", 5, [[0, 1, 2], [2, 3, 4]], new_id(), belongs=cid)]))
ok("SubdividedGeometry", "empty collection", collection("SubdividedGeometry", []))
# The first part holds far more messages than a test-sized channel.
ok("SubdividedGeometry", "big first part", collection("SubdividedGeometry", [
    lambda cid: mesh_part("Tin", "big", 600, [[i, i + 1, i + 2] for i in range(598)], new_id(), belongs=cid),
    lambda cid: mesh_part("Tin", "small", 3, [[0, 1, 2]], new_id(), belongs=cid)]))


# Malformed: one check each. The part is built valid, then broken.
def broken(kind, name, error, change, builder=None, wrap="single"):
    if wrap == "single":
        msgs, _ = builder() if builder else mesh_part("Tin", name, 5, [[0, 1, 2], [2, 3, 4]], new_id())
    else:
        msgs, _ = builder()
    msgs = json.loads(json.dumps(msgs))
    change(msgs)
    bad(kind, name, msgs, error)


def find(msgs, key, nth=0):
    hits = [i for i, m in enumerate(msgs) if key in m]
    return hits[nth]


def tin_collection(count="auto", n=2):
    return lambda: collection("SubdividedGeometry", [
        (lambda cid: mesh_part("Tin", "t%d" % k, 3, [[0, 1, 2]], new_id(), belongs=cid)) for k in range(n)],
        count=count)


def set_index(msgs):
    msgs[find(msgs, "primitiveBuffer")]["primitiveBuffer"]["primitives"][0]["indices"][2] = "5"


def set_arity(msgs):
    msgs[find(msgs, "primitiveBuffer")]["primitiveBuffer"]["primitives"][0]["indices"].append("1")


def drop_column_chunk(msgs):
    del msgs[find(msgs, "propertyBuffer")]


def kind42(msgs):
    msgs[0]["header"]["featureType"] = 42


broken("Tin", "kind 42", "Unknown geometry kind 42", kind42)
broken("SubdividedGeometry", "part kind 11", "part 1: Unknown geometry kind 11",
       lambda m: m[1]["header"].__setitem__("featureType", 11), tin_collection(), wrap="c")
broken("Tin", "index out of range", "index out of range: An element refers to point 5 of 5", set_index)
broken("Tin", "four indices in a tin", "a primitive with 4 indices (3 expected)", set_arity)
broken("Tin", "short column", "short column: column v holds 1 values, the geometry needs 5", drop_column_chunk)
broken("SGrid", "too many sgrid points", "13 points for an SGrid of 12 nodes",
       lambda m: m[find(m, "pointBuffer")]["pointBuffer"]["points"].append({"x": 1}), lambda: sgrid_part(new_id(), "s"))
broken("Voxet", "region flag bytes", "59 region flag bytes for 60 cells of 1 bytes",
       lambda m: m[find(m, "flagsBuffer")]["flagsBuffer"].__setitem__(
           "flagData", b64(base64.b64decode(m[find(m, "flagsBuffer")]["flagsBuffer"]["flagData"])[:-1])),
       lambda: voxet_part("Voxet", new_id(), "v"))
broken("SGrid", "node flag bytes", "47 node flag bytes for 12 nodes of 4 bytes",
       lambda m: m[find(m, "flagsBuffer", 1)]["flagsBuffer"].__setitem__(
           "flagData", b64(base64.b64decode(m[find(m, "flagsBuffer", 1)]["flagsBuffer"]["flagData"])[:-1])),
       lambda: sgrid_part(new_id(), "s"))
broken("ElevationGrid", "elevation count", "7 elevation values for 12 horizontal nodes",
       lambda m: m.__delitem__(find(m, "elevationBuffer")),
       lambda: voxet_part("ElevationGrid", new_id(), "e", elevation=True, region=False))
broken("SGrid", "split node vertex", "split node of vertex 12 outside the 12 nodes",
       lambda m: m[find(m, "splitNodeBuffer")]["splitNodeBuffer"]["splitNodes"][0].__setitem__("vertexIndex", "12"),
       lambda: sgrid_part(new_id(), "s"))
broken("SGrid", "shifted cells", "a split node with 7 cell flags (8 expected)",
       lambda m: m[find(m, "splitNodeBuffer")]["splitNodeBuffer"]["splitNodes"][0]["shiftedCells"].pop(),
       lambda: sgrid_part(new_id(), "s"))
broken("SGrid", "face orientation", "cell face orientation 6",
       lambda m: m[find(m, "cellFaceBuffer")]["cellFaceBuffer"]["cellFaces"][0].__setitem__("faceOrientation", 6),
       lambda: sgrid_part(new_id(), "s"))
broken("SGrid", "cell index", "cell index 2 outside the 2 cells",
       lambda m: m[find(m, "cellFaceBuffer")]["cellFaceBuffer"]["cellFaces"][0].__setitem__("cellIndex", "2"),
       lambda: sgrid_part(new_id(), "s"))
broken("SGrid", "face number", "Got out of bound split face (no=2, max=2) message",
       lambda m: m[find(m, "cellFaceBuffer")]["cellFaceBuffer"].__setitem__("faceNumber", "2"),
       lambda: sgrid_part(new_id(), "s"))
broken("SubdividedGeometry", "repeated part id", "part 2: a part id used before",
       lambda m: m[find(m, "header", 2)]["header"].__setitem__("id", m[1]["header"]["id"]), tin_collection(), "c")
broken("SubdividedGeometry", "extra part", "part 3: more parts than the 2 announced",
       lambda m: None, tin_collection(count=2, n=3), "c")
broken("SubdividedGeometry", "missing part", "Stream ended before we received all subparts",
       lambda m: None, tin_collection(count=3, n=2), "c")
broken("Voxet", "inverted bounds", "inverted grid bounds (lower 1 0 2, upper 4 4 1)",
       lambda m: m[0]["header"]["gridExtras"]["bounds"]["upper"].__setitem__("w", "1"),
       lambda: voxet_part("Voxet", new_id(), "v"))
broken("Tin", "property number", "Got out of bound property message",
       lambda m: m[find(m, "propertyBuffer")]["propertyBuffer"].__setitem__("propertyNumber", 2))
# The float column's buffer numbered as the int column: the reader decoding
# it and the part's footer counting the column it left short both see the
# fault, side by side; whichever comes first reports.
broken("Tin", "column of another type", ("Expected int property but got something other",
                                         "column of another type: column v holds 1 values, the geometry needs 5"),
       lambda m: m[find(m, "propertyBuffer")]["propertyBuffer"].__setitem__("propertyNumber", 1))


def short_values(m):
    b = m[find(m, "propertyBuffer")]["propertyBuffer"]["binaryEncodedPropertyBuffer"]
    b["data"] = b64(base64.b64decode(b["data"])[:-8])
    b["dataLength"] = str(int(b["dataLength"]) - 1)


broken("Tin", "not enough values", "Expected float (64-bit) property but got something other", short_values)


def bad_time(m):
    h = m[0]["header"]
    h["properties"][1]["tpe"] = "PropertyDataTypeProto_Timestamp"
    k = [i for i, x in enumerate(m) if x.get("propertyBuffer", {}).get("propertyNumber") == 1][0]
    b = m[k]["propertyBuffer"]["binaryEncodedPropertyBuffer"]
    data = bytearray(base64.b64decode(b["data"]))
    data[0:8] = struct.pack("<q", 8210266876800000)
    b["data"] = b64(bytes(data))


broken("Tin", "timestamp out of range", "Out of bounds timestamp", bad_time,
       lambda: mesh_part("Tin", "t", 5, [[0, 1, 2], [2, 3, 4]], new_id()))
broken("SubdividedGeometry", "buffer before header", "Received a buffer before a header",
       lambda m: m.insert(1, {"pointBuffer": {"points": [{"x": 1}], "id": b64(new_id())}}), tin_collection(), "c")
broken("SubdividedGeometry", "unknown footer id", "Neither the collection nor a geometry fits the provided footer id.",
       lambda m: m.insert(len(m) - 1, footer(new_id())), tin_collection(), "c")
broken("Tin", "buffer after footer", "Stream should be closed, because there was already an footer",
       lambda m: m.append(m[find(m, "pointBuffer")]))
broken("Tin", "second header", "have no collection, but got another header", lambda m: m.append(m[0]))
broken("Voxet", "points for a voxet", "Expect a voxet, but got a point buffer",
       lambda m: m.insert(1, {"pointBuffer": {"points": [{"x": 1}]}}), lambda: voxet_part("Voxet", new_id(), "v"))
broken("Voxet", "elevation without elevation", "Got a elevation buffer for a voxet without elevation.",
       lambda m: m.insert(1, elevation_msgs(b"0" * 16, [1.0], [False])[0]), lambda: voxet_part("Voxet", new_id(), "v"))
broken("Voxet", "flag kind 3", "Unknown flag kind 3",
       lambda m: m[find(m, "flagsBuffer")]["flagsBuffer"].__setitem__("flagKind", 3),
       lambda: voxet_part("Voxet", new_id(), "v"))
broken("Tin", "region flags for a mesh", "Expected a voxet or sgrid but got a pointset or mesh.",
       lambda m: m.insert(1, flags_msgs(b"0" * 16, b"\x01", 1)[0]))
broken("Tin", "no footer", "Expected footer as last message", lambda m: m.pop())
broken("Tin", "buffer first", "Expected header message as first message", lambda m: m.pop(0))
broken("SubdividedGeometry", "collection footer before part footer",
       "part 2 (Tin 't1'): the collection footer came before this part's footer",
       lambda m: m.pop(len(m) - 2), tin_collection(), "c")
broken("Voxet", "voxet without grid extras", "Tried to create a voxet without grid extras",
       lambda m: m[0]["header"].pop("gridExtras"), lambda: voxet_part("Voxet", new_id(), "v"))
broken("SGrid", "alignment", "Expected SGrid property alignment does not match property alignments.",
       lambda m: m[0]["header"]["properties"][0].__setitem__("kind", "FeaturePropertyKindProto_Primitive"),
       lambda: sgrid_part(new_id(), "s"))
broken("Tin", "message without content", "Stream message without content", lambda m: m.insert(1, {}))
broken("SubdividedGeometry", "short collection id", "invalid length: expected 16 bytes, found 3",
       lambda m: m[0]["header"].__setitem__("id", b64(b"abc")), tin_collection(), "c")


# Added after the others, so that their ids and values stay as they were.
# 2 x 2 x 2 samples: eight region records and eight values per column,
# whatever the column's alignment; one record is refused.
ok("Voxet", "two by two by two", single(voxet_part("Voxet", new_id(), "two by two by two", lower=(0, 0, 0),
                                                   upper=(2, 2, 2))))


def one_region_byte(msgs):
    first = find(msgs, "flagsBuffer")
    msgs[first]["flagsBuffer"]["flagData"] = b64(base64.b64decode(msgs[first]["flagsBuffer"]["flagData"])[:1])
    msgs[:] = [m for i, m in enumerate(msgs) if "flagsBuffer" not in m or i == first]


broken("Voxet", "one region record for eight samples", "1 region flag bytes for 8 cells of 1 bytes",
       one_region_byte, lambda: voxet_part("Voxet", new_id(), "v", lower=(0, 0, 0), upper=(2, 2, 2)))



# Scalar columns only, points and values in messages of different sizes:
# what the point-cloud writers read side by side from a download.
def pointset_scalar_columns(pid, name):
    n = 23
    types = ("Int", "Float64", "Bool", "String", "Float32", "Timestamp")
    pts = rand_points(n)
    cols = [column("c_" + t, t, n) for t in types]
    msgs = [header("PointSet", name, pid, [c[0] for c in cols])]
    msgs += points_msgs(pid, pts, 4)
    for k, (t, c) in enumerate(zip(types, cols)):
        msgs += column_msgs(k, pid, t, c[1], c[2], 5)
    msgs.append(footer(pid))
    return msgs, {"kind": "PointSet", "name": name, "points": pts, "primitives": [], "columns": [c[3] for c in cols]}


ok("PointSet", "scalar columns", single(pointset_scalar_columns(new_id(), "scalar columns")))

classes = {}
expected = []
fid = 71000
for kind, name, msgs, parts, error, outcome in features:
    fid += 1
    cls = classes.setdefault(kind, {"id": CLASS_OF[kind], "name": "Download " + kind, "type": "FeatureType_" + kind,
                                    "ownerId": 1, "srsId": 1, "coordinatesystem": 1, "features": []})
    cls["features"].append({"id": fid, "name": name, "geometryStream": msgs})
    entry = {"id": fid, "name": name, "parts": parts, "error": error, "outcome": outcome,
             "collection": kind in ("SubdividedGeometry", "Profile"), "messages": len(msgs)}
    if isinstance(error, tuple):
        entry["error"], entry["errors"] = error[0], list(error)
    expected.append(entry)

out = sys.argv[1]
with open(out + "/seed.json", "w") as f:
    json.dump({"featureClasses": list(classes.values())}, f)
with open(out + "/expected.json", "w") as f:
    json.dump(expected, f)
