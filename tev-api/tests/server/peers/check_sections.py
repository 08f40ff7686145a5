#!/usr/bin/python3
"""Checks surface-section files written as SFS text with shapely and numpy.

Usage: check_sections.py <file.SFS> <z> <area>

The file holds one "tin z" of triangles. Read as a multipolygon, the
triangles must all lie at height z, must not overlap (the area of their
union equals the sum of their areas) and must cover `area` square units.
Prints what it found and exits non-zero on a mismatch.
"""
import sys

import numpy as np
from shapely import wkt
from shapely.ops import unary_union


def main():
    path, z, want = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    text = open(path, encoding="ascii").read().strip()
    if not text.startswith("tin z "):
        print("not a TIN:", text[:40])
        return 1
    shape = wkt.loads("MULTIPOLYGON Z " + text[len("tin z "):])
    triangles = list(shape.geoms)
    coords = np.array([c for t in triangles for c in t.exterior.coords])
    total = sum(t.area for t in triangles)
    union = unary_union(triangles).area
    print(f"{len(triangles)} triangles, z {coords[:, 2].min()}..{coords[:, 2].max()}, area {total}, union {union}")
    ok = (np.allclose(coords[:, 2], z, atol=1e-9) and abs(total - want) < 1e-6 and abs(union - want) < 1e-6
          and all(len(t.exterior.coords) == 4 for t in triangles))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
