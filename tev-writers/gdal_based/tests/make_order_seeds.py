#!/usr/bin/python3
"""Builds the point sets of the streamed point-cloud tests whose streams
run far ahead of each other: each feature's messages in one stored order
(columns stored whole before their points, one column before the points
and one after), in the test server's seed format. Writes <out>/seed.json
and <out>/expected.json (per feature: id, name, point count).
"""
import json
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tev-testing" / "python"))
from stream_seeds import Ids, b64, property_buffer  # noqa: E402

rng = np.random.default_rng(75)
new_id = Ids(0xC5F1)
CLASS = 7500


def chunks(n, size):
    return [(i, min(i + size, n)) for i in range(0, n, size)]


def header(name, pid, props):
    return {"header": {"name": name, "featureType": "FeatureType_PointSet", "id": b64(pid),
                       "origin": {"x": 100.0, "y": 200.0, "z": -5.0}, "properties": props}}


def prop(name, tpe):
    return {"name": name, "tpe": "PropertyDataTypeProto_" + tpe, "kind": "FeaturePropertyKindProto_Vertex"}


def column(number, pid, tpe, values, size):
    return [property_buffer(number, pid, tpe, values[a:b], [False] * (b - a)) for a, b in chunks(len(values), size)]


def points(pid, pts, size=4096):
    return [{"pointBuffer": {"points": [{"x": float(p[0]), "y": float(p[1]), "z": float(p[2])} for p in pts[a:b]],
                             "id": b64(pid)}} for a, b in chunks(len(pts), size)]


def footer(pid):
    return {"footer": {"id": b64(pid)}}


features = []


def labels_first(name):
    # 4000 labels of 60 bytes, ten a message: 400 messages before the points.
    pid = new_id()
    n = 4000
    texts = [("label %05d " % i).ljust(60, "x") for i in range(n)]
    pts = rng.normal(0, 100, (n, 3)).tolist()
    msgs = [header(name, pid, [prop("label", "String")])]
    msgs += column(0, pid, "String", texts, 10)
    msgs += points(pid, pts)
    features.append((name, msgs + [footer(pid)], n))


def around_the_points(name):
    # One column stored whole before the points, the other after them.
    pid = new_id()
    n = 20000
    pts = rng.normal(0, 1000, (n, 3)).tolist()
    before = [int(v) for v in rng.integers(-10**6, 10**6, n)]
    after = [float(v) for v in rng.normal(0, 1, n)]
    msgs = [header(name, pid, [prop("k", "Int"), prop("v", "Float64")])]
    msgs += column(0, pid, "Int", before, 100)
    msgs += points(pid, pts, 1000)
    msgs += column(1, pid, "Float64", after, 100)
    features.append((name, msgs + [footer(pid)], n))


labels_first("labels first")
around_the_points("around the points")

expected = []
cls = {"id": CLASS, "name": "Order PointSet", "type": "FeatureType_PointSet", "ownerId": 1, "srsId": 1,
       "coordinatesystem": 1, "features": []}
fid = 75000
for name, msgs, n in features:
    fid += 1
    cls["features"].append({"id": fid, "name": name, "geometryStream": msgs})
    expected.append({"id": fid, "name": name, "points": n})

out = sys.argv[1]
with open(out + "/seed.json", "w") as f:
    json.dump({"featureClasses": [cls]}, f)
with open(out + "/expected.json", "w") as f:
    json.dump(expected, f)
