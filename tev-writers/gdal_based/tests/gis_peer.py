"""Reads Shapefiles (pyshp), GeoPackages (sqlite3 and a WKB walk of its
own) and GeoTIFFs (tifffile) without GDAL and prints one line per layer and
per feature (a GeoTIFF: its size, type, no-data value, tie points, SRS keys
and rows):

  layer <name> <geometry type> <srs> <feature count> <field names>
  feature <type> <coordinates with z> <field values> [valid=True|False]

A path ending in .gpkg is a GeoPackage; any other path is a Shapefile
(.shp) or a folder whose Shapefiles are read in name order. Polygons are
checked by shapely (GEOS).
"""

import os
import sqlite3
import struct
import sys

import shapefile
from shapely.geometry import MultiPolygon, Polygon
from shapely.geometry import shape as to_shape


def num(v):
    if v == int(v) and abs(v) < 1e15:
        return str(int(v))
    return repr(v)


def coords(points):
    return '(' + ','.join(' '.join(num(c) for c in p) for p in points) + ')'


NAMES = {1: 'POINT', 2: 'LINESTRING', 3: 'POLYGON', 4: 'MULTIPOINT', 5: 'MULTILINESTRING', 6: 'MULTIPOLYGON',
         7: 'GEOMETRYCOLLECTION', 15: 'POLYHEDRALSURFACE', 16: 'TIN', 17: 'TRIANGLE'}


class Wkb:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, fmt):
        v = struct.unpack_from(self.order + fmt, self.data, self.at)
        self.at += struct.calcsize(self.order + fmt)
        return v

    def geometry(self):
        self.order = '<' if self.data[self.at] == 1 else '>'
        self.at += 1
        (code,) = self.take('I')
        dims = 2
        if code & 0x80000000:
            dims += 1
        if code & 0x40000000:
            dims += 1
        code &= 0x0FFFFFFF
        base, iso = code % 1000, code // 1000
        dims += {0: 0, 1: 1, 2: 1, 3: 2}[iso]
        has_z = iso in (1, 3) or dims == 3
        if base == 1:
            return (base, has_z, list(self.take('d' * dims)))
        if base == 2:
            (n,) = self.take('I')
            return (base, has_z, [list(self.take('d' * dims)) for _ in range(n)])
        if base in (3, 17):
            (r,) = self.take('I')
            rings = []
            for _ in range(r):
                (n,) = self.take('I')
                rings.append([list(self.take('d' * dims)) for _ in range(n)])
            return (base, has_z, rings)
        (n,) = self.take('I')
        return (base, has_z, [self.geometry() for _ in range(n)])


def text(g):
    base, has_z, body = g
    name = NAMES[base] + (' Z' if has_z else '')
    if base == 1:
        return name + ' (' + ' '.join(num(c) for c in body) + ')'
    if base == 2:
        return name + ' ' + coords(body)
    if base in (3, 17):
        return name + ' (' + ','.join(coords(r) for r in body) + ')'
    if base == 4:
        return name + ' (' + ','.join(coords([p[2]]) for p in body) + ')'
    if base == 5:
        return name + ' (' + ','.join(coords(p[2]) for p in body) + ')'
    if base == 6:
        return name + ' (' + ','.join('(' + ','.join(coords(r) for r in p[2]) + ')' for p in body) + ')'
    return name + ' (' + ','.join(text(p) for p in body) + ')'


def validity(g):
    base, _, body = g
    flat = lambda ring: [(p[0], p[1]) for p in ring]
    if base == 3:
        shape = Polygon(flat(body[0]), [flat(r) for r in body[1:]])
    elif base == 6:
        shape = MultiPolygon([(flat(p[2][0]), [flat(r) for r in p[2][1:]]) for p in body])
    else:
        return ''
    return ' valid=' + str(shape.is_valid)


def gpkg(path):
    con = sqlite3.connect(path)
    rows = con.execute('select c.table_name, c.srs_id, g.column_name, g.geometry_type_name, g.z, g.m '
                       'from gpkg_contents c join gpkg_geometry_columns g on g.table_name = c.table_name '
                       'order by c.table_name').fetchall()
    for table, srs, column, gtype, z, m in rows:
        info = con.execute('select name from pragma_table_info(?)', (table,)).fetchall()
        fields = [c[0] for c in info if c[0] not in ('fid', column)]
        srs_text = str(srs)
        if srs > 0:
            org, code = con.execute('select organization, organization_coordsys_id from gpkg_spatial_ref_sys '
                                    'where srs_id = ?', (srs,)).fetchone()
            srs_text = '%s:%s' % (org, code)
        count = con.execute('select count(*) from "%s"' % table.replace('"', '""')).fetchone()[0]
        print('layer', table, gtype + ('Z' if z == 1 else '') + ('M' if m == 1 else ''), srs_text, count, fields)
        select = ', '.join('"%s"' % f.replace('"', '""') for f in [column] + fields)
        for row in con.execute('select %s from "%s" order by fid' % (select, table.replace('"', '""'))):
            blob, values = row[0], list(row[1:])
            line = 'feature'
            tail = ''
            if blob is None:
                line += ' none'
            else:
                flags = blob[3]
                envelope = [0, 32, 48, 48, 64][(flags >> 1) & 7]
                g = Wkb(bytes(blob[8 + envelope:])).geometry()
                line += ' ' + text(g)
                tail = validity(g)
            print(('%s %r%s' % (line, values, tail if blob is not None else '')).rstrip())


SHAPE_NAMES = {0: 'NULL', 1: 'POINT', 3: 'POLYLINE', 5: 'POLYGON', 8: 'MULTIPOINT', 11: 'POINTZ', 13: 'POLYLINEZ',
               15: 'POLYGONZ', 18: 'MULTIPOINTZ', 21: 'POINTM', 23: 'POLYLINEM', 25: 'POLYGONM', 28: 'MULTIPOINTM',
               31: 'MULTIPATCH'}


def shp(path):
    reader = shapefile.Reader(path, encoding='utf-8')
    prj = os.path.splitext(path)[0] + '.prj'
    srs = 'prj' if os.path.exists(prj) else 'none'
    fields = [f[0] for f in reader.fields[1:]]
    name = os.path.splitext(os.path.basename(path))[0]
    print('layer', name, SHAPE_NAMES[reader.shapeType], srs, len(reader), fields)
    for record in reader.iterShapeRecords():
        s = record.shape
        line = 'feature ' + SHAPE_NAMES[s.shapeType]
        tail = ''
        if s.shapeType != 0:
            z = list(getattr(s, 'z', []) or [])
            points = [list(p) + ([z[i]] if i < len(z) else []) for i, p in enumerate(s.points)]
            parts = list(getattr(s, 'parts', []) or [0]) + [len(points)]
            line += ' ' + ','.join(coords(points[parts[k]:parts[k + 1]]) for k in range(len(parts) - 1))
            if s.shapeType == 31:
                line += ' parttypes=' + repr(list(s.partTypes))
            if s.shapeType in (5, 15, 25):
                tail = ' valid=' + str(to_shape(s.__geo_interface__).is_valid)
        print(('%s %r%s' % (line, list(record.record), tail)).rstrip())


def tiff(path):
    import tifffile
    with tifffile.TiffFile(path) as t:
        page = t.pages[0]
        tags = page.tags
        try:
            pixels = page.asarray()
        except ValueError:
            # LZW needs imagecodecs, which Debian lacks: Pillow decodes it.
            import numpy
            from PIL import Image
            pixels = numpy.array(Image.open(path))
        print('image', pixels.shape, pixels.dtype, 'compression', int(page.compression),
              'nodata', tags['GDAL_NODATA'].value if 'GDAL_NODATA' in tags else None)
        tie = tags['ModelTiepointTag'].value if 'ModelTiepointTag' in tags else ()
        print('tiepoints', [tuple(num(v) for v in tie[i:i + 6]) for i in range(0, len(tie), 6)])
        keys = tags['GeoKeyDirectoryTag'].value if 'GeoKeyDirectoryTag' in tags else ()
        srs_keys = [keys[i] for i in range(4, len(keys), 4) if keys[i] in (2048, 3072, 4096)]
        print('srs keys', srs_keys)
        for row in pixels:
            print('row', ' '.join('nan' if v != v else num(float(v)) for v in row))


def main(path):
    if path.endswith('.tif'):
        tiff(path)
    elif path.endswith('.gpkg'):
        gpkg(path)
    elif os.path.isdir(path):
        for name in sorted(os.listdir(path)):
            if name.endswith('.shp'):
                shp(os.path.join(path, name))
    else:
        shp(path)


if __name__ == '__main__':
    main(sys.argv[1])
