"""Times python3-mapbox-earcut on the star rings of triangulation_bench.

Run with /usr/bin/python3 (Debian's interpreter has the package). Prints
n, median milliseconds over the repeats and the triangle count.
"""
import math
import statistics
import sys
import time

import mapbox_earcut
import numpy as np


def star_ring(n):
    i = np.arange(n, dtype=np.int64)
    angle = 2.0 * math.pi * i.astype(np.float64) / float(n)
    radius = 1.0 + 0.3 * ((7919 * i) % 13).astype(np.float64) / 13.0
    return np.column_stack([radius * np.cos(angle), radius * np.sin(angle)])


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100, 1000, 10000, 100000, 800000]
    for n in sizes:
        ring = star_ring(n)
        ends = np.array([n], dtype=np.uint32)
        repeats = 20 if n <= 10000 else 5
        times = []
        count = 0
        for _ in range(repeats):
            start = time.perf_counter()
            tris = mapbox_earcut.triangulate_float64(ring, ends)
            times.append((time.perf_counter() - start) * 1000.0)
            count = len(tris) // 3
        print(f"earcut n={n} median_ms={statistics.median(times):.3f} triangles={count}")


if __name__ == "__main__":
    main()
