"""Writes the damaged and unusual vector files the GDAL reader tests read:
Shapefiles through pyshp, GeoPackages through GDAL's Python binding, then
damaged in place (a .shp cut short, counts that lie, a geometry cut by
sqlite3). Prints one JSON document of what pyshp reads of the files whole.

usage: make_damaged_files.py <folder>
"""
import json
import os
import sqlite3
import struct
import sys

import shapefile
from osgeo import ogr

ogr.UseExceptions()
out = sys.argv[1]
expected = {}


def path(name):
    return os.path.join(out, name)


def square(x, y, s, z):
    return [[x, y, z], [x, y + s, z], [x + s, y + s, z], [x + s, y, z], [x, y, z]]


# (a) Four PolygonZ records of a 10 m square with a 2 m hole (10 vertices),
# the .shp cut to its first half: records 1 to 3 lie beyond the end.
w = shapefile.Writer(path("trunc"), shapeType=shapefile.POLYGONZ)
w.field("NAME", "C")
for i in range(4):
    outer = square(i * 20, 0, 10, 1)
    hole = list(reversed(square(i * 20 + 4, 4, 2, 1)))
    w.polyz([outer, hole])
    w.record(f"P{i}")
w.close()
with open(path("trunc.shp"), "rb") as f:
    data = f.read()
expected["trunc_size"] = len(data)
with open(path("trunc.shp"), "wb") as f:
    f.write(data[:874])

# (b) Three two-vertex PolyLineZ records; record 0 claims 2^31-1 parts and
# points.
w = shapefile.Writer(path("huge"), shapeType=shapefile.POLYLINEZ)
w.field("NAME", "C")
for i in range(3):
    w.linez([[[i, 0, 1], [i, 1, 2]]])
    w.record(f"L{i}")
w.close()
with open(path("huge.shp"), "rb") as f:
    shp = bytearray(f.read())
struct.pack_into("<ii", shp, 144, 2**31 - 1, 2**31 - 1)
with open(path("huge.shp"), "wb") as f:
    f.write(shp)

# The point form: three PointZ records, the file cut inside record 1.
w = shapefile.Writer(path("cut_points"), shapeType=shapefile.POINTZ)
w.field("NAME", "C")
for i in range(3):
    w.pointz(i, i, i)
    w.record(f"W{i}")
w.close()
with open(path("cut_points.shp"), "rb") as f:
    data = f.read()
# Header 100, record 0 is 8 + 36 bytes: keep half of record 1.
with open(path("cut_points.shp"), "wb") as f:
    f.write(data[: 100 + 44 + 20])

# A null shape among lines: a record GDAL reads whole, without geometry.
w = shapefile.Writer(path("nullshape"), shapeType=shapefile.POLYLINEZ)
w.field("NAME", "C")
w.linez([[[0, 0, 1], [1, 0, 1]]])
w.record("N0")
w.null()
w.record("N1")
w.linez([[[2, 0, 1], [3, 0, 1], [3, 1, 1]]])
w.record("N2")
w.close()

# (c) Four LineStringZ in a GeoPackage, the geometry of fid 2 cut.
ds = ogr.GetDriverByName("GPKG").CreateDataSource(path("corrupt.gpkg"))
layer = ds.CreateLayer("lines", geom_type=ogr.wkbLineString25D, options=["SPATIAL_INDEX=NO"])
layer.CreateField(ogr.FieldDefn("name", ogr.OFTString))
for i in range(4):
    f = ogr.Feature(layer.GetLayerDefn())
    f.SetField("name", f"L{i}")
    f.SetGeometry(ogr.CreateGeometryFromWkt(f"LINESTRING Z ({i} 0 1, {i} 1 2, {i + 1} 1 3)"))
    layer.CreateFeature(f)
ds = None
db = sqlite3.connect(path("corrupt.gpkg"))
db.execute("UPDATE lines SET geom = substr(geom, 1, 20) WHERE fid = 2")
db.commit()
db.close()

# MultiSurfaces, flat and curved, and a CurvePolygon alone.
ds = ogr.GetDriverByName("GPKG").CreateDataSource(path("ms.gpkg"))
layer = ds.CreateLayer("ms", geom_type=ogr.wkbUnknown)
layer.CreateField(ogr.FieldDefn("name", ogr.OFTString))
for name, wkt in [
    ("flat", "MULTISURFACE Z (((0 0 1,10 0 1,10 10 1,0 10 1,0 0 1),(2 2 1,2 4 1,4 4 1,4 2 1,2 2 1)))"),
    ("curved", "MULTISURFACE (CURVEPOLYGON (CIRCULARSTRING (0 0,1 1,2 0,1 -1,0 0)))"),
    ("cp", "CURVEPOLYGON (CIRCULARSTRING (0 0,1 1,2 0,1 -1,0 0))"),
]:
    f = ogr.Feature(layer.GetLayerDefn())
    f.SetField("name", name)
    f.SetGeometry(ogr.CreateGeometryFromWkt(wkt))
    layer.CreateFeature(f)
ds = None


# Texts of DBFs with and without a declared code page.
def text_file(name, encoding, cpg, values, ldid=0):
    w = shapefile.Writer(path(name), shapeType=shapefile.POINT, encoding=encoding, encodingErrors="strict")
    w.field("Hoehe", "C")
    w.field("Größe", "C")
    w.point(1, 2)
    w.record(*values)
    w.close()
    for ext in (".cpg", ".CPG"):
        if os.path.exists(path(name + ext)):
            os.remove(path(name + ext))
    if cpg is not None:
        with open(path(name + ".cpg"), "w") as f:
            f.write(cpg)
    with open(path(name + ".dbf"), "r+b") as f:
        f.seek(29)
        f.write(bytes([ldid]))


text_file("latin1", "latin1", None, ("Größe", "x"))
text_file("utf8", "utf-8", None, ("Größe", "x"))
text_file("cp1252", "cp1252", "1252", ("Größe", "x"))
# Declared UTF-8, one invalid byte in the value.
text_file("badutf8", "utf-8", "UTF-8", ("Gr?e", "x"))
with open(path("badutf8.dbf"), "rb") as f:
    dbf = f.read()
with open(path("badutf8.dbf"), "wb") as f:
    f.write(dbf.replace(b"Gr?e", b"Gr\xfce"))

# Colour columns: "Farbe" written in two cases of hexadecimal digits.
for name, farbe in (("colour", "#00ff00"), ("colour_upper", "#00FF00")):
    w = shapefile.Writer(path(name), shapeType=shapefile.POINT)
    w.field("colorval", "C")
    w.field("Farbe", "C")
    w.point(1, 2)
    w.record("#ff0000", farbe)
    w.close()

# A 64-bit integer field.
w = shapefile.Writer(path("id64"), shapeType=shapefile.POINT)
w.field("ID", "N", 18, 0)
w.point(1, 2)
w.record(12345678901234)
w.close()

print(json.dumps(expected))
