"""Checks world positions of tileset content against GDAL's own transform.

Usage: check_positions.py SOURCE_EPSG INPUT_POINTS OUTPUT_POSITIONS TOLERANCE [FURTHER_POINTS]

INPUT_POINTS holds the input vertices ("x y z" per line) in SOURCE_EPSG;
OUTPUT_POSITIONS the positions a loader read from the leaf contents, in
earth-centred metres. Each input vertex goes through OGC:CRS84 to EPSG:4978
with GDAL. Every output position must lie within TOLERANCE metres of a
transformed input vertex, and every input vertex must appear (inputs
within TOLERANCE of one another count as one); FURTHER_POINTS
(same form) holds vertices an output may lie on too without any needing to
appear (the inner nodes of a lattice). Prints
"ok <outputs> <inputs>" or the first mismatch, and exits 1 on a mismatch.
"""
import math
import sys

from osgeo import osr


def reference(text):
    ref = osr.SpatialReference()
    ref.SetFromUserInput(text)
    ref.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    return ref


def main():
    epsg, inputs_path, outputs_path, tolerance = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    further_path = sys.argv[5] if len(sys.argv) > 5 else None
    source = reference("EPSG:" + epsg)
    crs84 = reference("OGC:CRS84")
    ecef = reference("EPSG:4978")
    to_crs84 = osr.CoordinateTransformation(source, crs84)
    to_ecef = osr.CoordinateTransformation(crs84, ecef)
    with open(inputs_path) as f:
        inputs = [tuple(map(float, line.split())) for line in f if line.strip()]
    required = len(inputs)
    if further_path:
        with open(further_path) as f:
            inputs += [tuple(map(float, line.split())) for line in f if line.strip()]
    geographic = to_crs84.TransformPoints(inputs)
    expected = to_ecef.TransformPoints(geographic)
    cell = tolerance
    grid = {}
    for i, p in enumerate(expected):
        key = tuple(math.floor(c / cell) for c in p)
        grid.setdefault(key, []).append(i)
    seen = [False] * len(expected)
    count = 0
    with open(outputs_path) as f:
        for line in f:
            if not line.strip():
                continue
            q = tuple(map(float, line.split()))
            count += 1
            key = tuple(math.floor(c / cell) for c in q)
            near = []
            for dx in (-1, 0, 1):
                for dy in (-1, 0, 1):
                    for dz in (-1, 0, 1):
                        for i in grid.get((key[0] + dx, key[1] + dy, key[2] + dz), ()):
                            if math.dist(q, expected[i]) <= tolerance:
                                near.append(i)
            if not near:
                print("no input vertex near output position", q)
                return 1
            # Inputs that coincide (two grids sharing a corner) are all seen.
            for i in near:
                seen[i] = True
    missing = seen[:required].count(False)
    if missing:
        print("input vertices missing from the leaves:", missing)
        return 1
    print("ok", count, required)
    return 0


sys.exit(main())
