"""Reads GeoJSON documents back with independent readers.

Usage: check_geojson.py FILE...  Prints one JSON line per file:
{"features": [{"id", "type", "valid", "exterior_ccw", "holes_cw", "coordinates", "properties"}], "ogr": n}
Python's json refuses NaN and Infinity; shapely checks the polygons; GDAL's
GeoJSON driver counts the features.
"""
import json
import sys

from osgeo import gdal, ogr
from shapely.geometry import shape


def refuse(name):
    raise ValueError("not JSON: " + name)


def ring_ccw(ring):
    s = 0.0
    for (x0, y0, *_), (x1, y1, *_) in zip(ring, ring[1:]):
        s += x0 * y1 - x1 * y0
    return s > 0


def describe(feature):
    g = feature["geometry"]
    out = {"id": feature["id"], "type": g["type"], "properties": feature["properties"],
           "coordinates": g["coordinates"]}
    if g["type"] in ("Polygon", "MultiPolygon"):
        polygons = [g["coordinates"]] if g["type"] == "Polygon" else g["coordinates"]
        out["valid"] = bool(shape(g).is_valid) if polygons else True
        out["exterior_ccw"] = all(ring_ccw(p[0]) for p in polygons)
        out["holes_cw"] = all(not ring_ccw(r) for p in polygons for r in p[1:])
    return out


gdal.UseExceptions()
for path in sys.argv[1:]:
    with open(path, encoding="utf-8") as f:
        doc = json.load(f, parse_constant=refuse)
    features = [doc] if doc["type"] == "Feature" else doc["features"]
    ds = ogr.Open(path)
    count = ds.GetLayer(0).GetFeatureCount() if ds is not None else -1
    print(json.dumps({"features": [describe(x) for x in features], "ogr": count}))
