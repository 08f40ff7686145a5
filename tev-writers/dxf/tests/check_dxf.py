"""Reads DXF files back with ezdxf (and its audit) and GDAL's DXF driver.

Usage: check_dxf.py FILE.  Prints one JSON object:
{"audit_errors": n, "entities": [{"type", "handle", "layer", "points", "is_3d"}], "ogr": n}
"""
import json
import sys

import ezdxf
from osgeo import gdal, ogr

doc = ezdxf.readfile(sys.argv[1])
auditor = doc.audit()
entities = []
for e in doc.modelspace():
    item = {"type": e.dxftype(), "handle": e.dxf.handle, "layer": e.dxf.layer}
    if e.dxftype() == "POINT":
        item["points"] = [list(e.dxf.location)]
    elif e.dxftype() == "3DFACE":
        item["points"] = [list(v) for v in e.wcs_vertices(close=True)]
    elif e.dxftype() == "POLYLINE":
        item["is_3d"] = bool(e.is_3d_polyline)
        item["points"] = [list(v.dxf.location) for v in e.vertices]
        item["vertex_flags"] = [v.dxf.flags for v in e.vertices]
    entities.append(item)

gdal.UseExceptions()
ds = ogr.Open(sys.argv[1])
count = ds.GetLayer(0).GetFeatureCount() if ds is not None else -1
print(json.dumps({"audit_errors": len(auditor.errors), "entities": entities, "ogr": count}))
