"""Decodes the point and property chunks of one stored feature from the
test server's dump with numpy alone and compares them with what the test
pushed. Arguments: the dump (JSON), the expected values (JSON).

Expected: {"feature_id": N, "points": [[x, y, z], ...],
           "columns": [{"number": k, "dtype": "<f8" | "<f4" | "<i8",
                        "values": [v or null, ...]}, ...]}
Exit status 0 when everything agrees; otherwise the first difference.
"""
import base64
import json
import sys

import numpy as np


def main():
    dump = json.load(open(sys.argv[1]))
    expected = json.load(open(sys.argv[2]))
    feature = None
    for cls in dump.get("featureClasses", []):
        for f in cls.get("features", []):
            if int(f.get("id", 0)) == expected["feature_id"]:
                feature = f
    if feature is None:
        sys.exit("feature %d not in the dump" % expected["feature_id"])
    points = []
    columns = {}
    for item in feature.get("geometryStream", []):
        if "point_buffer" in item:
            for p in item["point_buffer"].get("points", []):
                points.append([p.get("x", 0.0), p.get("y", 0.0), p.get("z", 0.0)])
        if "property_buffer" in item:
            b = item["property_buffer"]
            number = int(b.get("property_number", 0))
            enc = b["binary_encoded_property_buffer"]
            n = int(enc.get("missing_length", "0"))
            missing_bytes = np.frombuffer(base64.b64decode(enc.get("missing", "")), dtype=np.uint8)
            missing = np.unpackbits(missing_bytes, bitorder="little")[:n].astype(bool)
            tpe = enc.get("tpe", "PropertyDataTypeProto_Int")
            dtype = {"PropertyDataTypeProto_Int": "<i8", "PropertyDataTypeProto_Float64": "<f4",
                     "PropertyDataTypeProto_Bool": "<f8"}[tpe]
            data = np.frombuffer(base64.b64decode(enc.get("data", "")), dtype=dtype)
            if int(enc.get("data_length", "0")) != data.size or data.size != n - int(missing.sum()):
                sys.exit("chunk of property %d: %d values for %d present entries" % (number, data.size, n - missing.sum()))
            col = columns.setdefault(number, [])
            it = iter(data.tolist())
            for m in missing:
                col.append(None if m else next(it))
    want_points = np.array(expected["points"], dtype="<f8").reshape(-1, 3)
    got_points = np.array(points, dtype="<f8").reshape(-1, 3)
    if want_points.shape != got_points.shape or not np.array_equal(want_points, got_points):
        sys.exit("points differ: %d stored, %d pushed" % (len(got_points), len(want_points)))
    for c in expected["columns"]:
        got = columns.get(c["number"], [])
        want = c["values"]
        if len(got) != len(want):
            sys.exit("column %d: %d entries stored, %d pushed" % (c["number"], len(got), len(want)))
        for i, (g, w) in enumerate(zip(got, want)):
            if (g is None) != (w is None) or (w is not None and np.asarray(w, dtype=c["dtype"]) != np.asarray(g, dtype=c["dtype"])):
                sys.exit("column %d entry %d: stored %r, pushed %r" % (c["number"], i, g, w))
    print("ok: %d points, %d columns" % (len(points), len(columns)))


main()
