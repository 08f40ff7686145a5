"""Writes the vector files the GDAL reader tests read, and what independent
readers see in them: Shapefiles through pyshp (written and read back),
GeoPackages through GDAL's Python binding (written) and read back through
sqlite3 and shapely's WKB reader. Prints one JSON document of the expected
values.

usage: make_vector_files.py <folder>
"""
import datetime
import json
import os
import sqlite3
import struct
import sys

import shapefile
from shapely import wkb

out = sys.argv[1]
expected = {}

ESRI_25832 = (
    'PROJCS["ETRS_1989_UTM_Zone_32N",GEOGCS["GCS_ETRS_1989",DATUM["D_ETRS_1989",'
    'SPHEROID["GRS_1980",6378137.0,298.257222101]],PRIMEM["Greenwich",0.0],'
    'UNIT["Degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],'
    'PARAMETER["False_Easting",500000.0],PARAMETER["False_Northing",0.0],'
    'PARAMETER["Central_Meridian",9.0],PARAMETER["Scale_Factor",0.9996],'
    'PARAMETER["Latitude_Of_Origin",0.0],UNIT["Meter",1.0]]'
)


def records_of(path):
    """Records and shapes as pyshp reads them (deleted records left out)."""
    r = shapefile.Reader(path)
    rows = []
    for i in range(r.numRecords):
        record = r.record(i)
        if record is None:  # marked deleted
            continue
        rec = {}
        for (name, *_), value in zip(r.fields[1:], record):
            if isinstance(value, datetime.date):
                value = value.isoformat()
            elif isinstance(value, bytes):
                value = value.decode("utf-8", "replace")
            rec[name] = value
        shape = r.shape(i)
        z = list(getattr(shape, "z", []) or [])
        pts = [[p[0], p[1], z[i] if i < len(z) else 0.0] for i, p in enumerate(shape.points)]
        rows.append({"fid": i, "record": rec, "type": shape.shapeType, "points": pts, "parts": list(getattr(shape, "parts", []))})
    r.close()
    return rows


def delete_record(dbf_path, index):
    with open(dbf_path, "r+b") as f:
        head = f.read(12)
        header_len, record_len = struct.unpack("<HH", head[8:12])
        f.seek(header_len + index * record_len)
        f.write(b"*")


# Points with a name column (repeated names), numbers, a null, a date, and
# colours; a .prj of EPSG:25832.
w = shapefile.Writer(os.path.join(out, "points"), shapeType=shapefile.POINTZ)
w.field("NAME", "C", 20)
w.field("H", "N", 12, 3)
w.field("N", "N", 9, 0)
w.field("D", "D")
w.field("colorval", "C", 7)
rows = [
    ("A", 1.5, 1, datetime.date(2024, 5, 6), "#ff8000"),
    ("A", 2.25, 2, datetime.date(2023, 12, 24), None),
    ("B", None, 3, None, "#00ff00"),
    ("A", -3.0, 4, datetime.date(2000, 1, 1), "#0000ff"),
]
for i, row in enumerate(rows):
    w.pointz(10.0 * i, 20.0 + i, 0.5 * i)
    w.record(*row)
w.close()
with open(os.path.join(out, "points.prj"), "w") as f:
    f.write(ESRI_25832)
expected["points"] = records_of(os.path.join(out, "points"))

# Lines without a name column, without .prj.
w = shapefile.Writer(os.path.join(out, "roads"), shapeType=shapefile.POLYLINE)
w.field("ID", "N", 9, 0)
w.field("Grüße \"q\"", "C", 10)
w.line([[[0, 0], [1, 0], [1, 1]]])
w.record(7, "ä")
w.line([[[5, 5], [6, 6]], [[7, 7], [8, 8], [9, 9]]])
w.record(8, "b")
w.line([[[2, 2], [3, 3]]])
w.record(9, "c")
w.close()
expected["roads"] = records_of(os.path.join(out, "roads"))

# Polygons: one with a hole, a multipolygon, a null shape, and a record
# marked deleted between them.
w = shapefile.Writer(os.path.join(out, "areas"), shapeType=shapefile.POLYGON)
w.field("ID", "N", 9, 0)
w.field("ShapeType", "C", 10)
w.poly([[[0, 0], [0, 10], [10, 10], [10, 0], [0, 0]], [[2, 2], [4, 2], [4, 4], [2, 2]]])
w.record(1, "file")
w.poly([[[20, 20], [20, 21], [21, 21], [20, 20]]])
w.record(99, "deleted")
w.poly([[[30, 30], [30, 31], [31, 31], [30, 30]], [[40, 40], [40, 41], [41, 41], [40, 40]]])
w.record(2, "")
w.null()
w.record(3, "")
w.close()
delete_record(os.path.join(out, "areas.dbf"), 1)
expected["areas"] = records_of(os.path.join(out, "areas"))

# Points without a colour field, every DBF type, nulls: the merged reader.
w = shapefile.Writer(os.path.join(out, "wells"), shapeType=shapefile.POINTZ)
w.field("ID", "N", 9, 0)
w.field("DEPTH", "N", 12, 4)
w.field("LABEL", "C", 12)
w.field("DAY", "D")
w.field("OK", "L")
w.field("F", "F", 12, 3)
for i, row in enumerate([(1, 2.5, "näh", datetime.date(2024, 5, 6), True, 0.125),
                         (2, None, "", None, None, None),
                         (None, -7.25, "b,c", datetime.date(1999, 12, 31), False, -1.5)]):
    w.pointz(i + 0.5, -i, 12.5 * i)
    w.record(*row)
w.close()
expected["wells"] = records_of(os.path.join(out, "wells"))

# Multipoints: no single points.
w = shapefile.Writer(os.path.join(out, "multi"), shapeType=shapefile.MULTIPOINT)
w.field("ID", "N", 9, 0)
w.multipoint([[1, 1], [2, 2]])
w.record(1)
w.close()

# A GeoPackage of two layers: wells (points with a BLOB column and
# date-times of several zone flags), then lines (a curve among them).
from osgeo import ogr, osr  # noqa: E402

ogr.UseExceptions()
path = os.path.join(out, "two.gpkg")
ds = ogr.GetDriverByName("GPKG").CreateDataSource(path)
srs = osr.SpatialReference()
srs.ImportFromEPSG(25832)
wells = ds.CreateLayer("wells", srs, ogr.wkbPoint25D)
for name, kind in (("name", ogr.OFTString), ("depth", ogr.OFTReal), ("blob", ogr.OFTBinary),
                   ("count", ogr.OFTInteger), ("when", ogr.OFTDateTime)):
    wells.CreateField(ogr.FieldDefn(name, kind))
zones = [0, 1, 100, 104]
for i, tz in enumerate(zones):
    f = ogr.Feature(wells.GetLayerDefn())
    f.SetField("name", "W%d" % i)
    f.SetField("depth", 100.5 + i)
    f.SetFieldBinaryFromHexString("blob", "00FF")
    f.SetField("count", i * 10)
    f.SetField("when", 2024, 1, 2, 3, 4, 5, tz)
    f.SetGeometry(ogr.CreateGeometryFromWkt("POINT (%d %d %d)" % (i, i + 1, i + 2)))
    wells.CreateFeature(f)
lines = ds.CreateLayer("lines", srs, ogr.wkbUnknown)
lines.CreateField(ogr.FieldDefn("name", ogr.OFTString))
for name, wkt in (("L0", "LINESTRING (0 0,1 1,2 0)"), ("C0", "CIRCULARSTRING (0 0,1 1,2 0)"),
                  ("P0", "POLYGON ((0 0,0 10,10 10,10 0,0 0),(2 2,4 2,4 4,2 2))"),
                  ("W0", "POINT (5 5)")):
    f = ogr.Feature(lines.GetLayerDefn())
    f.SetField("name", name)
    f.SetGeometry(ogr.CreateGeometryFromWkt(wkt))
    lines.CreateFeature(f)
ds = None

con = sqlite3.connect(path)
gpkg = {}
for table in ("wells", "lines"):
    cols = [r[1] for r in con.execute('PRAGMA table_info("%s")' % table)]
    rows = []
    for row in con.execute('SELECT * FROM "%s" ORDER BY fid' % table):
        rec = dict(zip(cols, row))
        blob = rec.pop("geom")
        # GeoPackage binary: magic, version, flags (envelope code in bits 1-3).
        flags = blob[3]
        env = {0: 0, 1: 32, 2: 48, 3: 48, 4: 64}[(flags >> 1) & 7]
        body = blob[8 + env:]
        geom = None
        try:
            g = wkb.loads(bytes(body))
            geom = {"type": g.geom_type, "wkt": g.wkt}
        except Exception:  # curves: shapely has no reader for them
            geom = {"type": "curve"}
        if "blob" in rec:
            rec["blob"] = None if rec["blob"] is None else bytes(rec["blob"]).hex()
        rec["geometry"] = geom
        rows.append(rec)
    gpkg[table] = rows
con.close()
expected["two"] = gpkg

# GeoPackages of several layers whose features give one name twice: seven
# layers without a name column (3-D points, LineString ZM, polygons, a
# curve, multipoints, a non-ASCII layer name, an empty layer), and two
# layers with one (a well and a fault both named "A"). Per layer, each
# feature's coordinates as GDAL gives them (curves linearised by GDAL).
def several(path, layers):
    ds = ogr.GetDriverByName("GPKG").CreateDataSource(path)
    listed = {}
    for layer_name, kind, named, wkts in layers:
        layer = ds.CreateLayer(layer_name, srs, kind)
        layer.CreateField(ogr.FieldDefn("name" if named else "depth", ogr.OFTString if named else ogr.OFTReal))
        rows = []
        for i, (value, wkt) in enumerate(wkts):
            f = ogr.Feature(layer.GetLayerDefn())
            f.SetField(0, value)
            f.SetGeometry(ogr.CreateGeometryFromWkt(wkt))
            layer.CreateFeature(f)
            g = ogr.CreateGeometryFromWkt(wkt)
            if g.HasCurveGeometry():
                g = g.GetLinearGeometry()
            pts = []
            def walk(h):
                if h.GetGeometryCount() > 0:
                    for k in range(h.GetGeometryCount()):
                        walk(h.GetGeometryRef(k))
                else:
                    pts.extend([list(h.GetPoint(k)) for k in range(h.GetPointCount())])
            walk(g)
            rows.append({"layer": layer_name, "index": i, "points": pts})
        listed[layer_name] = rows
    ds = None
    return listed


expected["multi"] = several(os.path.join(out, "multi.gpkg"), [
    ("pts3d", ogr.wkbPoint25D, False, [(1.0, "POINT (1 2 3)"), (2.0, "POINT (4 5 6)")]),
    ("lines_zm", ogr.wkbLineStringZM, False, [(1.0, "LINESTRING ZM (0 0 1 7,1 1 2 8)"),
                                              (2.0, "LINESTRING ZM (5 5 5 9,6 6 6 9,7 5 5 9)")]),
    ("polys", ogr.wkbPolygon, False, [(1.0, "POLYGON ((0 0,0 10,10 10,10 0,0 0))")]),
    ("curves", ogr.wkbCircularString, False, [(1.0, "CIRCULARSTRING (0 0,1 1,2 0)")]),
    ("mpts", ogr.wkbMultiPoint, False, [(1.0, "MULTIPOINT ((7 7),(8 8))")]),
    ("Schächte", ogr.wkbPoint, False, [(1.0, "POINT (9 9)")]),
    ("empty", ogr.wkbPoint, False, []),
])
expected["named"] = several(os.path.join(out, "named.gpkg"), [
    ("wells", ogr.wkbPoint25D, True, [("A", "POINT (1 2 3)"), ("B", "POINT (4 5 6)")]),
    ("faults", ogr.wkbLineString25D, True, [("A", "LINESTRING (0 0 0,1 1 1)"), ("A", "LINESTRING (2 2 2,3 3 3)")]),
])

json.dump(expected, sys.stdout)
