"""Our triangles against a second triangulator (python3-mapbox-earcut) and
GEOS through shapely, on the rings of triangulation_dump.

Usage: /usr/bin/python3 check_triangulation.py <triangulation_dump>
Each ring: both triangle sets cover the polygon's area (relative 1e-9), both
have n - 2 triangles or fewer (slivers), and the union of ours is the
polygon (symmetric difference below 1e-9 of its area).
"""
import json
import subprocess
import sys

import mapbox_earcut
import numpy as np
from shapely.geometry import Polygon
from shapely.ops import unary_union


def area(points, triangles):
    total = 0.0
    for q, p, r in triangles:
        (ax, ay), (bx, by), (cx, cy) = points[q], points[p], points[r]
        total += abs((bx - ax) * (cy - ay) - (cx - ax) * (by - ay)) * 0.5
    return total


def main():
    out = subprocess.run([sys.argv[1], "300"], check=True, capture_output=True, text=True).stdout
    failures = []
    checked = 0
    for number, line in enumerate(out.splitlines()):
        case = json.loads(line)
        ring = case["ring"]
        polygon = Polygon(ring)
        if not polygon.is_valid:
            continue
        checked += 1
        if "error" in case:
            failures.append(f"ring {number}: {case['error']}")
            continue
        ours = case["triangles"]
        theirs = mapbox_earcut.triangulate_float64(np.array(ring, dtype=np.float64),
                                                   np.array([len(ring)], dtype=np.uint32))
        theirs = theirs.reshape(-1, 3).tolist()
        want = polygon.area
        for name, tris in (("ours", ours), ("earcut", theirs)):
            got = area(ring, tris)
            if abs(got - want) > 1e-9 * want:
                failures.append(f"ring {number}: {name} covers {got}, polygon {want}")
            if len(tris) > len(ring) - 2:
                failures.append(f"ring {number}: {name} has {len(tris)} triangles for {len(ring)} points")
        union = unary_union([Polygon([ring[q], ring[p], ring[r]]) for q, p, r in ours])
        difference = union.symmetric_difference(polygon).area
        if difference > 1e-9 * want:
            failures.append(f"ring {number}: union differs from the polygon by {difference}")
    if checked < 250:
        failures.append(f"only {checked} valid rings")
    for f in failures[:20]:
        print(f)
    print(f"{checked} rings checked, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
