"""Checks that every content vertex lies in its tile's and its ancestors' regions.

Usage: check_regions.py REGIONS TOLERANCE_METRES

REGIONS holds one line per content vertex, as the tileset loader wrote it:
the earth-centred position "x y z", then six numbers per region (west,
south, east, north in radians, minimum and maximum height in metres) of the
vertex's tile and every ancestor. Each position goes to EPSG:4979 with GDAL
and must lie in every region, within TOLERANCE_METRES (angles scaled by the
earth's radius). Prints "ok <vertices> <checks>" or the first miss and its
distance, and exits 1 on a miss.
"""
import math
import sys

from osgeo import osr


def main():
    path, tolerance = sys.argv[1], float(sys.argv[2])
    ecef = osr.SpatialReference()
    ecef.ImportFromEPSG(4978)
    geographic = osr.SpatialReference()
    geographic.ImportFromEPSG(4979)
    geographic.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    to_geographic = osr.CoordinateTransformation(ecef, geographic)
    radius = 6378137.0
    rows = []
    with open(path) as f:
        for line in f:
            if line.strip():
                rows.append(list(map(float, line.split())))
    positions = to_geographic.TransformPoints([tuple(r[:3]) for r in rows])
    checks = 0
    for row, (lon, lat, h) in zip(rows, positions):
        lon, lat = math.radians(lon), math.radians(lat)
        regions = row[3:]
        for k in range(0, len(regions), 6):
            west, south, east, north, low, high = regions[k:k + 6]
            checks += 1
            misses = [
                (west - lon) * radius * math.cos(lat), (lon - east) * radius * math.cos(lat),
                (south - lat) * radius, (lat - north) * radius, low - h, h - high,
            ]
            worst = max(misses)
            if worst > tolerance:
                print("vertex", row[:3], "lies", worst, "m outside region", k // 6, regions[k:k + 6])
                return 1
    print("ok", len(rows), checks)
    return 0


if __name__ == "__main__":
    sys.exit(main())
