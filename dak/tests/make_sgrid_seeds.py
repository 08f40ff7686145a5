#!/usr/bin/python3
"""Structured grids for the feature-copy tests, built on their own.

Usage: make_sgrid_seeds.py OUT_DIR

Writes OUT_DIR/seed.json: feature classes (the same on source and
destination) whose features carry hand-made `geometryStream`s in the test
server's seed format. Values come from numpy and are encoded with
struct/base64 the way the protocol lays them out (tev-testing/python/
stream_seeds.py, shared with the download seeds), so the program is checked
against an encoder it does not share.

Classes (ids fixed, the tests name them):
  60 GridsOnNodes   point-aligned columns, height; 6000 the full grid, 6001 a small one
  61 GridsOnCells   cell-aligned columns, height;  6100, 6101
  62 TimeGrids      point-aligned, time domain;    6200, 6201
  63 Unstageable    6300 a String column, 6301 a Float64 value at the no-data
                    value, 6302 an Int64 value at the no-data value
  64 Wide           five Float64 columns c0 to c4 (the benchmark uploads its own
                    grids there); 6400 a small one, 6401 one of 4,096 nodes
                    whose staged files reach some hundred KB
"""
import json
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tev-testing" / "python"))
from stream_seeds import Ids, b64, property_buffer  # noqa: E402

rng = np.random.default_rng(26)
F64_NO_DATA = -np.finfo(np.float64).max
I64_NO_DATA = -(2 ** 63)
new_id = Ids(0x5617)


def column_msgs(number, pid, ptype, values, mask, size):
    out = []
    for i in range(0, len(mask), size):
        v, m = values[i:i + size], mask[i:i + size]
        if ptype == "String":
            # The labels are numbered within each chunk.
            v = ["s%d" % k for k in range(len(m))]
        out.append(property_buffer(number, pid, ptype, v, m))
    return out


def full_doubles(n, lo_exp=0x415):
    """Doubles in [2^22, 2^23) (5.6e6 lies there) with all 52 fraction bits
    random and the lowest one set: every bit of the 53 counts."""
    frac = rng.integers(0, 2 ** 52, n, dtype=np.uint64) | np.uint64(1)
    bits = (np.uint64(lo_exp) << np.uint64(52)) | frac
    return bits.view(np.float64)


def column_values(ptype, n):
    if ptype == "Float64":
        return [float(x) for x in full_doubles(n) - 5.6e6 + rng.normal(0, 1e-3, n)]
    if ptype == "Float32":
        return [float(np.float32(x)) for x in rng.normal(0, 1e3, n)]
    if ptype == "Int":
        big = [int(x) for x in rng.integers(2 ** 53 + 1, 2 ** 62, n)]
        return [v if i % 2 else -v for i, v in enumerate(big)]
    if ptype == "Timestamp":
        return [int(x) for x in rng.integers(-10 ** 12, 4 * 10 ** 12, n)]
    if ptype == "Bool":
        return [bool(x) for x in rng.integers(0, 2, n)]
    if ptype == "String":
        return ["s%d" % i for i in range(n)]
    raise ValueError(ptype)


PROPERTY_TYPES = ["Float64", "Float32", "Int", "Bool", "Timestamp"]
NAMES = {"Float64": "porosity", "Float32": "velocity", "Int": "cell_code", "Bool": "active", "Timestamp": "sampled"}


def sgrid(name, ext=(3, 4, 3), lower=(2, 1, 3), cell_aligned=False, types=PROPERTY_TYPES, names=None,
          poison=None, chunk=7, faces=True, flags=True, missing_every=4, time=False):
    """Messages of one SGrid feature. `poison` = (column, index, value)."""
    pid = new_id()
    upper = tuple(lo + e for lo, e in zip(lower, ext))
    nodes = ext[0] * ext[1] * ext[2]
    cells = max(ext[0] - 1, 1) * max(ext[1] - 1, 1) * max(ext[2] - 1, 1)
    rows = cells if cell_aligned else nodes
    names = names or [NAMES[t] for t in types]
    kind = "FeaturePropertyKindProto_Primitive" if cell_aligned else "FeaturePropertyKindProto_Vertex"
    props = [{"name": nm, "tpe": "PropertyDataTypeProto_" + t, "kind": kind} for nm, t in zip(names, types)]
    face_meta = [("fault_a", True, 3), ("fault_b", False, 2)] if faces else []
    extras = {"bounds": {"lower": {"u": str(lower[0]), "v": str(lower[1]), "w": str(lower[2])},
                         "upper": {"u": str(upper[0]), "v": str(upper[1]), "w": str(upper[2])}},
              "orientation": {"du": {"x": 1.0}, "dv": {"y": 1.0}, "dw": {"z": 1.0}},
              "hasElevation": False, "nodeFlagsEsize": str(4 if flags else 0),
              "splitFacesMetadata": [{"len": str(n), "faceName": f, "sided": s} for f, s, n in face_meta],
              "sgridPropAlignment": "PropertyAlignment_CellAligned" if cell_aligned
              else "PropertyAlignment_PointAligned"}
    if flags:
        extras["regionFlagsHeader"] = {"flagEsize": "1", "regions": [{"regionName": "reservoir", "position": "0"},
                                                                     {"regionName": "cap", "position": "1"}]}
    msgs = [{"header": {"name": name, "featureType": "FeatureType_SGrid", "id": b64(pid),
                        "origin": {"x": 0.0, "y": 0.0, "z": 0.0}, "properties": props, "gridExtras": extras,
                        "featureAttributeValues": [{"name": "oname", "value": {"stringValue": name}}]}}]
    if time:
        # A grid of a time-domain class: z holds times.
        msgs[0]["header"]["temporalZAxis"] = True
        msgs[0]["header"]["coordinatesystem"] = 2
    xs, ys, zs = full_doubles(nodes), full_doubles(nodes, 0x414), -full_doubles(nodes, 0x40A)
    # Zeros of both signs: a copy keeps the sign of every coordinate.
    zs[0], xs[1], zs[1] = -0.0, -0.0, 0.0
    pts = [{"x": float(x), "y": float(y), "z": float(z)} for x, y, z in zip(xs, ys, zs)]
    for i in range(0, nodes, chunk):
        msgs.append({"pointBuffer": {"points": pts[i:i + chunk], "id": b64(pid)}})
    for k, t in enumerate(types):
        values = column_values(t, rows)
        mask = [(i + k) % missing_every == 1 for i in range(rows)]
        if poison is not None and poison[0] == k:
            values[poison[1]] = poison[2]
            mask[poison[1]] = False
        msgs += column_msgs(k, pid, t, values, mask, chunk)
    if flags:
        region = bytes(int(x) for x in rng.integers(0, 4, cells))
        node = bytes(int(x) for x in rng.integers(0, 256, nodes * 4))
        msgs += [{"flagsBuffer": {"flagData": b64(region[i:i + chunk]), "id": b64(pid), "flagKind": 1}}
                 for i in range(0, len(region), chunk)]
        msgs += [{"flagsBuffer": {"flagData": b64(node[i:i + 4 * chunk]), "id": b64(pid), "flagKind": 2}}
                 for i in range(0, len(node), 4 * chunk)]
    if faces and nodes > 8:
        split = [{"vertexIndex": str(v), "destination": {"x": float(full_doubles(1)[0]),
                                                         "y": float(full_doubles(1, 0x414)[0]), "z": -0.0 if v == 5 else -1234.5},
                  "shiftedCells": [bool(b) for b in rng.integers(0, 2, 8)]} for v in (5, nodes - 6)]
        msgs.append({"splitNodeBuffer": {"splitNodes": split, "id": b64(pid)}})
        face_cells = [[(0, 0), (1, 1), (cells - 1, 4)], [(2, 3), (cells - 2, 5)]]
        for k, fc in enumerate(face_cells):
            msgs.append({"cellFaceBuffer": {"cellFaces": [{"faceOrientation": o, "cellIndex": str(c)}
                                                          for c, o in fc], "id": b64(pid), "faceNumber": str(k)}})
    msgs.append({"footer": {"id": b64(pid)}})
    return msgs


ATTRS = [("Color", "ColorAttribute"), ("oname", "Text"), ("model_feature", "Text"), ("throw", "Double"),
         ("count", "Integer"), ("active", "Boolean"), ("age", "Text")]


def grid_class(cid, name, cs, types, cell_aligned, features, names=None):
    names = names or [NAMES[t] for t in types]
    kind = "FeaturePropertyKindProto_Primitive" if cell_aligned else "FeaturePropertyKindProto_Vertex"
    return {"id": cid, "name": name, "type": "FeatureType_SGrid", "ownerId": 1, "srsId": 1, "coordinatesystem": cs,
            "feature_attribute_descriptions": [{"id": cid * 10000 + k, "name": a, "type": "AttributeDataTypeProto_" + t,
                                                "ordering": k + 1} for k, (a, t) in enumerate(ATTRS)],
            "feature_property_descriptions": [{"id": cid * 1000 + k + 1, "name": nm, "type": "PropertyDataTypeProto_" + t,
                                               "dimension": 1, "kind": kind} for k, (nm, t) in enumerate(zip(names, types))],
            "features": [{"id": fid, "name": fname, "geometryStream": msgs} for fid, fname, msgs in features]}


def main():
    out = sys.argv[1]
    classes = [
        grid_class(60, "GridsOnNodes", 1, PROPERTY_TYPES, False,
                   [(6000, "nodes one", sgrid("nodes one")),
                    (6001, "nodes two", sgrid("nodes two", ext=(2, 2, 3), lower=(0, 0, 0), faces=False))]),
        grid_class(61, "GridsOnCells", 1, PROPERTY_TYPES, True,
                   [(6100, "cells one", sgrid("cells one", ext=(4, 3, 3), lower=(-3, 7, 1), cell_aligned=True)),
                    (6101, "cells two", sgrid("cells two", ext=(2, 2, 2), cell_aligned=True, faces=False))]),
        grid_class(62, "TimeGrids", 2, PROPERTY_TYPES, False,
                   [(6200, "time one", sgrid("time one", lower=(1, 1, 1), time=True)),
                    (6201, "time two", sgrid("time two", ext=(2, 2, 2), faces=False, time=True))]),
        grid_class(63, "Unstageable", 1, ["Float64", "Int", "String"], False,
                   [(6300, "with text", sgrid("with text", types=["Float64", "Int", "String"],
                                               names=["porosity", "cell_code", "label"])),
                    (6301, "float at no-data", sgrid("float at no-data", types=["Float64", "Int", "String"][:2],
                                                      names=["porosity", "cell_code"],
                                                      poison=(0, 7, float(F64_NO_DATA)))),
                    (6302, "integer at no-data", sgrid("integer at no-data", types=["Float64", "Int"],
                                                        names=["porosity", "cell_code"], poison=(1, 3, I64_NO_DATA)))],
                   names=["porosity", "cell_code", "label"]),
    ]
    five = ["Float64"] * 5
    wide_names = ["c%d" % k for k in range(5)]
    classes.append(grid_class(64, "Wide", 1, five, False, [
        (6400, "wide", sgrid("wide", ext=(2, 2, 2), lower=(0, 0, 0), types=five, names=wide_names, faces=False,
                             flags=False)),
        (6401, "wide and long", sgrid("wide and long", ext=(16, 16, 16), lower=(0, 0, 0), types=five,
                                      names=wide_names, faces=False, flags=False, chunk=512))], names=wide_names))
    with open(out + "/seed.json", "w") as f:
        json.dump({"featureClasses": classes}, f)


main()
