#!/usr/bin/python3
"""Compares structured grids of two storage dumps, on its own.

Usage: compare_sgrids.py SOURCE_DUMP SOURCE_ID DEST_DUMP DEST_ID

Decodes the `geometryStream` of each feature (the download items a storage
hands out) with numpy into points, columns (missing entries included),
flags, split nodes, faces and bounds, and compares them to the last bit: doubles by their 64-bit patterns, not by value. Prints every
difference and exits 1 when there is one.
"""
import base64
import json
import sys

import numpy as np


def camel(value):
    """Protobuf's JSON names (lowerCamelCase) for keys given as field names."""
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            head, *rest = k.split("_")
            out[head + "".join(r[:1].upper() + r[1:] for r in rest)] = camel(v)
        return out
    if isinstance(value, list):
        return [camel(v) for v in value]
    return value


def find(dump, fid):
    for c in dump["featureClasses"]:
        for f in c.get("features", []):
            if int(f["id"]) == fid:
                return camel(f)
    raise SystemExit("no feature %d" % fid)


def bits(mask_b64, n):
    raw = np.frombuffer(base64.b64decode(mask_b64 or ""), dtype=np.uint8)
    out = np.unpackbits(raw, bitorder="little")[:n] if len(raw) else np.zeros(0, dtype=np.uint8)
    return np.concatenate([out, np.zeros(n - len(out), dtype=np.uint8)]).astype(bool)


WIDTH = {"PropertyDataTypeProto_Int": "<i8", "PropertyDataTypeProto_Bool": "<f8",
         "PropertyDataTypeProto_Float64": "<f4"}


def decode_column_chunk(b):
    """(values as a list of comparable items, missing mask) of one PropertyBuffer."""
    if "binaryEncodedPropertyBuffer" in b:
        e = b["binaryEncodedPropertyBuffer"]
        n = int(e.get("missingLength", 0))
        mask = bits(e.get("missing"), n)
        dtype = WIDTH.get(e.get("tpe", "PropertyDataTypeProto_Int"))
        present = np.frombuffer(base64.b64decode(e.get("data", "")), dtype=dtype)
        # Bit patterns, so -0.0, NaN payloads and the last bit all count.
        present = present.view({"<i8": "<i8", "<f8": "<u8", "<f4": "<u4"}[dtype]).tolist()
        kind = dtype
    elif "boolBuffer" in b:
        e = b["boolBuffer"]
        n = int(e.get("missingLength", 0))
        mask = bits(e.get("missing"), n)
        present = [bool(x) for x in e.get("bools", [])]
        kind = "bool"
    else:
        raise SystemExit("column chunk of an unexpected form: %s" % list(b))
    values, it = [], iter(present)
    for m in mask:
        values.append(None if m else next(it))
    return kind, values


def grid(feature):
    msgs = feature.get("geometryStream") or []
    headers = [m["header"] for m in msgs if "header" in m]
    h = [x for x in headers if x.get("featureType") == "FeatureType_SGrid"]
    if len(h) != 1:
        raise SystemExit("expected one SGrid header, found %d among %s" % (len(h), [
            {k: v for k, v in x.items() if k in ("featureType", "name", "id", "belongsTo")} for x in headers]))
    h = h[0]
    ex = h.get("gridExtras", {})
    out = {"properties": [(p["name"], p.get("tpe", "PropertyDataTypeProto_Int"),
                           p.get("kind", "FeaturePropertyKindProto_Vertex")) for p in h.get("properties", [])],
           # An SGrid's orientation plays no part (its points place it), and
           # the header's face lengths are announced before the faces are
           # read: the face cells below carry both names' real lengths.
           "bounds": ex.get("bounds"),
           "alignment": ex.get("sgridPropAlignment", "PropertyAlignment_PointAligned"),
           "node_esize": int(ex.get("nodeFlagsEsize", 0)),
           "regions": ex.get("regionFlagsHeader", {}).get("regions", []),
           "region_esize": int(ex.get("regionFlagsHeader", {}).get("flagEsize", 0)),
           "faces": [(f.get("faceName"), bool(f.get("sided", False))) for f in ex.get("splitFacesMetadata", [])]}
    pts = []
    cols = {}
    region, node = b"", b""
    split, faces = [], {}
    for m in msgs:
        if "pointBuffer" in m:
            pts += [(p.get("x", 0.0), p.get("y", 0.0), p.get("z", 0.0)) for p in m["pointBuffer"].get("points", [])]
        elif "propertyBuffer" in m:
            b = m["propertyBuffer"]
            kind, values = decode_column_chunk(b)
            c = cols.setdefault(int(b.get("propertyNumber", 0)), [kind, []])
            c[1] += values
        elif "flagsBuffer" in m:
            f = m["flagsBuffer"]
            data = base64.b64decode(f.get("flagData", ""))
            if int(f.get("flagKind", 0)) == 1:
                region += data
            else:
                node += data
        elif "splitNodeBuffer" in m:
            for s in m["splitNodeBuffer"].get("splitNodes", []):
                d = s.get("destination", {})
                split.append((int(s.get("vertexIndex", 0)),
                              tuple(np.float64(d.get(k, 0.0)).view(np.uint64).item() for k in "xyz"),
                              tuple(bool(x) for x in s.get("shiftedCells", []))))
        elif "cellFaceBuffer" in m:
            b = m["cellFaceBuffer"]
            faces.setdefault(int(b.get("faceNumber", 0)), []).extend(
                (int(c.get("cellIndex", 0)), int(c.get("faceOrientation", 0))) for c in b.get("cellFaces", []))
    arr = np.asarray(pts, dtype=np.float64).reshape(-1, 3)
    out["points"] = arr.view(np.uint64).tolist()
    out["columns"] = [cols[k] for k in sorted(cols)]
    out["region_flags"] = list(region)
    out["node_flags"] = list(node)
    out["split_nodes"] = sorted(split)
    out["face_cells"] = {k: sorted(v) for k, v in faces.items()}
    return out


def main():
    a_dump, a_id, b_dump, b_id = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    with open(a_dump) as f:
        a = grid(find(json.load(f), a_id))
    with open(b_dump) as f:
        b = grid(find(json.load(f), b_id))
    bad = 0
    for key in a:
        if a[key] != b[key]:
            bad += 1
            print("%s differs:\n  source      %s\n  destination %s" % (key, str(a[key])[:400], str(b[key])[:400]))
    print("nodes %d, columns %d, compared %d keys" % (len(a["points"]), len(a["columns"]), len(a)))
    sys.exit(1 if bad else 0)


main()
