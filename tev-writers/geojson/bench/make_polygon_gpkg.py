"""Writes the GeoPackage the polygon benchmark hands to ogr2ogr: one feature
of n squares of 20 m, each with a 5 m hole, as a MultiPolygon in
EPSG:25832, laid out as the benchmark's multi-line lays them out.

usage: make_polygon_gpkg.py <n> <path>
"""
import sys

from osgeo import ogr, osr

ogr.UseExceptions()
n, path = int(sys.argv[1]), sys.argv[2]
srs = osr.SpatialReference()
srs.ImportFromEPSG(25832)
ds = ogr.GetDriverByName("GPKG").CreateDataSource(path)
layer = ds.CreateLayer("areas", srs, ogr.wkbMultiPolygon25D)
multi = ogr.Geometry(ogr.wkbMultiPolygon25D)
for i in range(n):
    x = 500000.0 + 30.0 * (i % 1000)
    y = 5600000.0 + 30.0 * (i // 1000)
    polygon = ogr.Geometry(ogr.wkbPolygon25D)
    for (rx, ry, s, ccw) in ((x, y, 20.0, True), (x + 5.0, y + 5.0, 5.0, False)):
        ring = ogr.Geometry(ogr.wkbLinearRing)
        corners = [(rx, ry), (rx + s, ry), (rx + s, ry + s), (rx, ry + s)]
        if not ccw:
            corners = [corners[0]] + corners[:0:-1]
        for cx, cy in corners + [corners[0]]:
            ring.AddPoint(cx, cy, 5.0)
        polygon.AddGeometry(ring)
    multi.AddGeometry(polygon)
feature = ogr.Feature(layer.GetLayerDefn())
feature.SetGeometry(multi)
layer.CreateFeature(feature)
ds = None
