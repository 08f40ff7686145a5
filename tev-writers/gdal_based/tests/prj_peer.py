#!/usr/bin/python3
"""Where other programs place the GIS writers' files.

  prj_peer.py MANIFEST   MANIFEST: a JSON list of {"path", "system", "x", "y"}

Each dataset is taken to longitude and latitude by ogr2ogr (-t_srs
EPSG:4326, as a user would, from the system its .prj or its GeoPackage
table names); the first vertex is compared with pyproj's placement of
(x, y) in "system" (an EPSG code or a PROJ text). Prints a JSON list of
{"distance": metres} or {"error": text}, one per entry.
"""

import csv
import json
import os
import re
import subprocess
import sys
import tempfile

import pyproj


def first_vertex(path):
    # CSV with the geometry as WKT holds every kind (TINs too).
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.csv")
        subprocess.run(["ogr2ogr", "-f", "CSV", "-lco", "GEOMETRY=AS_WKT", "-t_srs", "EPSG:4326", out, path],
                       check=True, capture_output=True)
        with open(out) as fh:
            rows = list(csv.DictReader(fh))
    numbers = re.findall(r"-?[0-9.]+(?:e[-+]?[0-9]+)?", rows[0]["WKT"].split("(", 1)[1])
    return float(numbers[0]), float(numbers[1])


def main(manifest):
    with open(manifest) as fh:
        entries = json.load(fh)
    geod = pyproj.Geod(ellps="WGS84")
    out = []
    for e in entries:
        try:
            lon, lat = first_vertex(e["path"])
            to = pyproj.Transformer.from_crs(pyproj.CRS(e["system"]), 4326, always_xy=True)
            ref_lon, ref_lat = to.transform(e["x"], e["y"])
            out.append({"distance": abs(geod.inv(ref_lon, ref_lat, lon, lat)[2])})
        except Exception as ex:  # the table names the entry that failed
            out.append({"error": f"{type(ex).__name__}: {ex}"})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
