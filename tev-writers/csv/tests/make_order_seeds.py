#!/usr/bin/python3
"""Builds the features of the streamed CSV tests whose streams run far
ahead of each other: each feature's messages in one stored order (a
column before its points, traces before a section's points, heights,
region flags and cell columns the table never shows), in the test
server's seed format. Writes <out>/seed.json and <out>/expected.json
(per feature: id, name, rows of the table or the refusal's text).
"""
import json
import struct
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tev-testing" / "python"))
from stream_seeds import Ids, b64, missing_bits, property_buffer  # noqa: E402

rng = np.random.default_rng(74)
new_id = Ids(0xC5F0)
CLASS_OF = {"PointSet": 7400, "Tin": 7401, "Voxet": 7404, "ElevationGrid": 7408, "Segy2d": 7409}
REFUSED = "CSV writer: column trace_data holds List of Float (32-bit) values, which it cannot write"


def chunks(n, size):
    return [(i, min(i + size, n)) for i in range(0, n, size)]


def header(kind, name, pid, props, extras=None):
    h = {"name": name, "featureType": "FeatureType_" + kind, "id": b64(pid),
         "origin": {"x": 100.0, "y": 200.0, "z": -5.0}, "properties": props}
    if extras is not None:
        h["gridExtras"] = extras
    return {"header": h}


def prop(name, tpe, cell=False):
    return {"name": name, "tpe": "PropertyDataTypeProto_" + tpe,
            "kind": "FeaturePropertyKindProto_Primitive" if cell else "FeaturePropertyKindProto_Vertex"}


def grid_extras(upper, elevation=False, region=None):
    e = {"bounds": {"lower": {"u": "0", "v": "0", "w": "0"},
                    "upper": {"u": str(upper[0]), "v": str(upper[1]), "w": str(upper[2])}},
         "orientation": {"du": {"x": 2.0}, "dv": {"y": 3.0}, "dw": {"z": -1.0}},
         "hasElevation": elevation, "nodeFlagsEsize": "0", "splitFacesMetadata": [],
         "sgridPropAlignment": "PropertyAlignment_PointAligned"}
    if region is not None:
        e["regionFlagsHeader"] = {"flagEsize": "1", "regions": [{"regionName": r, "position": str(p)}
                                                               for p, r in enumerate(region)]}
    return e


def column(number, pid, tpe, values, size, mask=None):
    n = len(values)
    mask = mask if mask is not None else [False] * n
    return [property_buffer(number, pid, tpe, values[a:b], mask[a:b]) for a, b in chunks(n, size)]


def points(pid, pts, size=4096):
    return [{"pointBuffer": {"points": [{"x": float(p[0]), "y": float(p[1]), "z": float(p[2])} for p in pts[a:b]],
                             "id": b64(pid)}} for a, b in chunks(len(pts), size)]


def primitives(pid, prims, size=4096):
    return [{"primitiveBuffer": {"primitives": [{"indices": [str(int(i)) for i in p]} for p in prims[a:b]],
                                 "id": b64(pid)}} for a, b in chunks(len(prims), size)]


def elevations(pid, values, size=512):
    out = []
    for a, b in chunks(len(values), size):
        mask = [False] * (b - a)
        out.append({"elevationBuffer": {"id": b64(pid), "data": {
            "missingLength": str(b - a), "missing": b64(missing_bits(mask)), "dataLength": str(b - a),
            "data": b64(struct.pack("<%dd" % (b - a), *values[a:b]))}}})
    return out


def footer(pid):
    return {"footer": {"id": b64(pid)}}


features = []


def elevation_grid(name, heights_first):
    pid = new_id()
    nu, nv = 500, 400
    n = nu * nv
    heights = [float(v) for v in rng.normal(500, 20, n)]
    values = [float(v) for v in rng.normal(0, 1e3, n)]
    cols = column(0, pid, "Float64", values, 512)
    elev = elevations(pid, heights)
    body = elev + cols if heights_first else cols + elev
    msgs = [header("ElevationGrid", name, pid, [prop("h", "Float64")], grid_extras((nu, nv, 1), elevation=True))]
    features.append(("ElevationGrid", name, msgs + body + [footer(pid)], {"rows": n}))


def section(name):
    # The trace column is stored whole before the section's points, as an
    # upload sends them.
    pid = new_id()
    n, samples = 2000, 500
    pts = [(10.0 * i, 0.0, 0.0) for i in range(n)]
    traces = [[float(x) for x in rng.normal(0, 1, samples).astype(np.float32)] for _ in range(n)]
    msgs = [header("Segy2d", name, pid, [prop("trace_data", "VecFloat32")])]
    msgs += column(0, pid, "VecFloat32", traces, 10)
    msgs += points(pid, pts)
    msgs += primitives(pid, [(i, i + 1) for i in range(n - 1)])
    features.append(("Segy2d", name, msgs + [footer(pid)], {"error": REFUSED}))


def labels(name):
    pid = new_id()
    n = 4000
    texts = [("label %05d " % i).ljust(100, "x") for i in range(n)]
    pts = [[float(x) for x in row] for row in rng.normal(0, 100, (n, 3))]
    msgs = [header("PointSet", name, pid, [prop("label", "String")])]
    msgs += column(0, pid, "String", texts, 64)
    msgs += points(pid, pts)
    features.append(("PointSet", name, msgs + [footer(pid)], {"rows": n}))


def tin_with_cell_column(name):
    # A strip of 10^5 triangles; its cell column, which the table does not
    # show, is stored first.
    pid = new_id()
    cells = 100000
    n = cells + 2
    pts = [(float(i // 2), float(i % 2), 0.25 * i) for i in range(n)]
    tris = [(i, i + 1, i + 2) for i in range(cells)]
    vertex = [float(v) for v in rng.normal(0, 1, n)]
    cell = [float(v) for v in rng.normal(0, 1, cells)]
    msgs = [header("Tin", name, pid, [prop("v", "Float64"), prop("c", "Float64", cell=True)])]
    msgs += column(1, pid, "Float64", cell, 512)
    msgs += primitives(pid, tris)
    msgs += points(pid, pts)
    msgs += column(0, pid, "Float64", vertex, 512)
    features.append(("Tin", name, msgs + [footer(pid)], {"rows": n}))


def voxet_with_regions(name):
    pid = new_id()
    nu, nv, nw = 50, 40, 10
    n = nu * nv * nw
    flags = bytes(int(x) for x in rng.integers(0, 2, n))
    values = [int(v) for v in rng.integers(-1000, 1000, n)]
    msgs = [header("Voxet", name, pid, [prop("k", "Int")], grid_extras((nu, nv, nw), region=["a", "b"]))]
    msgs += [{"flagsBuffer": {"flagData": b64(flags[a:b]), "id": b64(pid), "flagKind": 1}} for a, b in chunks(n, 256)]
    msgs += column(0, pid, "Int", values, 512)
    features.append(("Voxet", name, msgs + [footer(pid)], {"rows": n}))


elevation_grid("heights first", True)
elevation_grid("heights last", False)
section("section")
labels("labels")
tin_with_cell_column("strip")
voxet_with_regions("regions")

classes = {}
expected = []
fid = 74000
for kind, name, msgs, result in features:
    fid += 1
    cls = classes.setdefault(kind, {"id": CLASS_OF[kind], "name": "Order " + kind, "type": "FeatureType_" + kind,
                                    "ownerId": 1, "srsId": 1, "coordinatesystem": 1, "features": []})
    cls["features"].append({"id": fid, "name": name, "geometryStream": msgs})
    expected.append(dict(result, id=fid, name=name))

out = sys.argv[1]
with open(out + "/seed.json", "w") as f:
    json.dump({"featureClasses": list(classes.values())}, f)
with open(out + "/expected.json", "w") as f:
    json.dump(expected, f)
