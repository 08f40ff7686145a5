"""The files past the memory budget of this folder's reader, for the
reader-bounds tables (tev-api/tests/reader_bounds/): FORMS maps each form
the tables name to the function that writes its files into OUT_DIR, about
BYTES bytes of decoded values, and returns the main file's name. The
tables' make_expansions.py runs them.
"""
import os


def vector(out, n_bytes, driver, name, points):
    """A vector file of GDAL's driver: one multi-point of n points, or n
    point features (a file of its records)."""
    from osgeo import ogr, osr
    ogr.UseExceptions()
    n = max(1, n_bytes // (96 if points else 48))
    ds = ogr.GetDriverByName(driver).CreateDataSource(os.path.join(out, name))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(25832)
    layer = ds.CreateLayer("model", srs, ogr.wkbPoint25D if points else ogr.wkbMultiPoint25D)
    layer.CreateField(ogr.FieldDefn("name", ogr.OFTString))
    layer.StartTransaction()
    if points:
        for i in range(n):
            f = ogr.Feature(layer.GetLayerDefn())
            f.SetField("name", "m")
            g = ogr.Geometry(ogr.wkbPoint25D)
            g.AddPoint(500000 + i % 1000, 5000000 + i // 1000, 0)
            f.SetGeometry(g)
            layer.CreateFeature(f)
    else:
        f = ogr.Feature(layer.GetLayerDefn())
        f.SetField("name", "m")
        g = ogr.Geometry(ogr.wkbMultiPoint25D)
        for i in range(n):
            p = ogr.Geometry(ogr.wkbPoint25D)
            p.AddPoint(500000 + i % 1000, 5000000 + i // 1000, 0)
            g.AddGeometry(p)
        f.SetGeometry(g)
        layer.CreateFeature(f)
    layer.CommitTransaction()
    ds = None
    return name


FORMS = {
    "shp": lambda out, n: vector(out, n, "ESRI Shapefile", "model.shp", False),
    "shp_points": lambda out, n: vector(out, n, "ESRI Shapefile", "model.shp", True),
    "gpkg": lambda out, n: vector(out, n, "GPKG", "model.gpkg", False),
}
