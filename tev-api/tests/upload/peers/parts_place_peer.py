"""Reads a writer's output with the format's own reader and prints what it
finds as JSON, for the table of collections whose parts differ in their
coordinate systems, kinds or alignments.

  geojson FILE [EXPECTED]  GDAL's OGR: the features and every position
  kml DIR [EXPECTED]       lxml: every point placemark's position
  gltf FILE                the POSITION accessors' extents of a .glb
  obj FILE                 tinyobjloader: vertices and faces
  ecef FILE [EXPECTED]     geocentric positions, one "x y z" a line (a
                           tileset's world positions, as its loader
                           writes them)

EXPECTED is a JSON list of [srs, x, y, z]: each point is placed by
pyproj's transformation into EPSG:4979 and compared in EPSG:4978 with
the nearest position written (longitude, latitude, ellipsoidal height):
the largest distance in metres is "worst"."""

import glob
import json
import os
import struct
import sys

import numpy


def geocentric(points):
    import pyproj

    to_ecef = pyproj.Transformer.from_crs(4979, 4978, always_xy=True)
    p = numpy.asarray(points, dtype=float).reshape(-1, 3)
    return numpy.column_stack(to_ecef.transform(p[:, 0], p[:, 1], p[:, 2]))


def expected_points(path):
    import pyproj

    out = []
    for srs, x, y, z in json.load(open(path)):
        # A system of two dimensions keeps the height as given.
        t = pyproj.Transformer.from_crs(srs, 4979, always_xy=True)
        out.append(t.transform(x, y, z))
    return out


def worst(placed, expected):
    if not expected:
        return None
    if not placed:
        return float("inf")
    a = geocentric(placed)
    b = geocentric(expected)
    d = numpy.linalg.norm(b[:, None, :] - a[None, :, :], axis=2)
    return float(d.min(axis=1).max())


def geojson(path, expected):
    """One GeoJSON file, or every ".json" file of a folder (the tiles of
    each part)."""
    from osgeo import ogr

    if os.path.isdir(path):
        paths = sorted(os.path.join(path, n) for n in os.listdir(path) if n.endswith(".json"))
    else:
        paths = [path]
    placed = []
    features = 0
    for p in paths:
        ds = ogr.Open(p)
        for f in ds.GetLayer(0):
            features += 1
            g = f.GetGeometryRef()
            stack = [g]
            while stack:
                h = stack.pop()
                if h.GetGeometryCount() > 0:
                    stack.extend(h.GetGeometryRef(i) for i in range(h.GetGeometryCount()))
                else:
                    placed.extend(h.GetPoint(i) for i in range(h.GetPointCount()))
    return {"features": features, "positions": len(placed), "worst": worst(placed, expected)}


def kml(folder, expected):
    from lxml import etree

    ns = "{http://www.opengis.net/kml/2.2}"
    placed = []
    placemarks = 0
    for name in sorted(glob.glob(os.path.join(folder, "**", "*.kml"), recursive=True)):
        root = etree.parse(name).getroot()
        for pm in root.iter(ns + "Placemark"):
            placemarks += 1
            for p in pm.iter(ns + "Point"):
                c = p.find(ns + "coordinates").text.strip().split(",")
                placed.append([float(v) for v in c] + [0.0] * (3 - len(c)))
    return {"placemarks": placemarks, "positions": len(placed), "worst": worst(placed, expected)}


def gltf(path):
    data = open(path, "rb").read()
    length = struct.unpack_from("<I", data, 12)[0]
    doc = json.loads(data[20:20 + length])
    lo = [float("inf")] * 3
    hi = [float("-inf")] * 3
    meshes = 0
    for mesh in doc.get("meshes", []):
        for prim in mesh["primitives"]:
            meshes += 1
            acc = doc["accessors"][prim["attributes"]["POSITION"]]
            lo = [min(a, b) for a, b in zip(lo, acc["min"])]
            hi = [max(a, b) for a, b in zip(hi, acc["max"])]
    return {"primitives": meshes, "extent": [h - l for h, l in zip(hi, lo)]}


def ecef(path, expected):
    placed = numpy.loadtxt(path, ndmin=2)
    if not expected:
        return {"positions": len(placed)}
    b = geocentric(expected)
    d = numpy.linalg.norm(b[:, None, :] - placed[None, :, :], axis=2)
    return {"positions": len(placed), "worst": float(d.min(axis=1).max())}


def obj(path):
    import tinyobjloader

    r = tinyobjloader.ObjReader()
    ok = r.ParseFromFile(path)
    if not ok:
        raise SystemExit(r.Error())
    attrib = r.GetAttrib()
    faces = sum(len(s.mesh.num_face_vertices) for s in r.GetShapes())
    return {"vertices": len(attrib.vertices) // 3, "faces": faces}


def main():
    kind, path = sys.argv[1], sys.argv[2]
    expected = expected_points(sys.argv[3]) if len(sys.argv) > 3 else []
    if kind == "geojson":
        out = geojson(path, expected)
    elif kind == "kml":
        out = kml(path, expected)
    elif kind == "gltf":
        out = gltf(path)
    elif kind == "ecef":
        out = ecef(path, expected)
    else:
        out = obj(path)
    print(json.dumps(out))


main()
