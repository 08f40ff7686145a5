"""Checks our clipping and simplification results against GEOS (shapely).

Input: a JSON file with "polygons", "segments" and "lines", each case holding
our input and our output. A half-space (a, b, d) keeps a*x + b*y + d < 0.
"""
import json
import sys

from shapely.geometry import LineString, Polygon, Point
from shapely.geometry.polygon import orient

BIG = 1e3


def half_plane(a, b, d):
    # The kept side as a large polygon: points p with a*x + b*y + d <= 0.
    n = (a * a + b * b) ** 0.5
    ux, uy = a / n, b / n
    # a point on the line, the line direction, and the inward normal
    px, py = -d * ux / n, -d * uy / n
    tx, ty = -uy, ux
    return Polygon([
        (px + tx * BIG, py + ty * BIG),
        (px - tx * BIG, py - ty * BIG),
        (px - tx * BIG - ux * BIG, py - ty * BIG - uy * BIG),
        (px + tx * BIG - ux * BIG, py + ty * BIG - uy * BIG),
    ])


def signed_area(ring):
    s = 0.0
    for i in range(len(ring)):
        x0, y0 = ring[i - 1]
        x1, y1 = ring[i]
        s += x0 * y1 - x1 * y0
    return s / 2


def close(p, q, tol=1e-9):
    return abs(p[0] - q[0]) <= tol and abs(p[1] - q[1]) <= tol


failures = []
doc = json.load(open(sys.argv[1]))

for i, case in enumerate(doc["polygons"]):
    geos = Polygon(case["in"])
    for a, b, d in case["planes"]:
        geos = geos.intersection(half_plane(a, b, d))
    ours = case["out"]
    if geos.is_empty or geos.area < 1e-12:
        if ours and abs(signed_area(ours)) > 1e-9:
            failures.append(f"polygon {i}: GEOS empty, ours area {signed_area(ours)}")
        continue
    if geos.geom_type != "Polygon":
        failures.append(f"polygon {i}: GEOS gave {geos.geom_type}")
        continue
    if abs(abs(signed_area(ours)) - geos.area) > 1e-9 * max(1.0, geos.area):
        failures.append(f"polygon {i}: area {abs(signed_area(ours))} vs GEOS {geos.area}")
    if (signed_area(ours) > 0) != (signed_area(case["in"]) > 0):
        failures.append(f"polygon {i}: orientation changed")
    theirs = list(geos.exterior.coords)[:-1]
    if not all(any(close(p, q) for q in theirs) for p in ours) or not all(any(close(q, p) for p in ours) for q in theirs):
        failures.append(f"polygon {i}: vertex sets differ: {ours} vs {theirs}")

for i, case in enumerate(doc["segments"]):
    geos = LineString(case["in"])
    for a, b, d in case["planes"]:
        geos = geos.intersection(half_plane(a, b, d))
    ours = case["out"]
    if geos.is_empty or geos.length < 1e-12:
        if ours is not None and LineString(ours).length > 1e-9:
            failures.append(f"segment {i}: GEOS empty, ours {ours}")
        continue
    if ours is None:
        failures.append(f"segment {i}: ours empty, GEOS {geos.wkt}")
        continue
    theirs = list(geos.coords)
    if not (close(ours[0], theirs[0]) and close(ours[1], theirs[-1])):
        failures.append(f"segment {i}: {ours} vs GEOS {theirs}")

for i, case in enumerate(doc["lines"]):
    geos = LineString(case["in"]).simplify(case["tolerance"], preserve_topology=False)
    theirs = [list(c) for c in geos.coords]
    if theirs != case["out"]:
        failures.append(f"line {i}: {case['out']} vs GEOS {theirs}")

if failures:
    print("\n".join(failures[:20]))
    print(f"{len(failures)} disagreements")
    sys.exit(1)
print("all agree")
