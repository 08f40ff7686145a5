#!/usr/bin/python3
"""The peer of the CSV benchmark: Python's csv writer writing n rows of
three coordinates and five values (float, float, int, text, bool); prints
the seconds taken."""
import csv
import sys
import time

n = int(sys.argv[2])
start = time.perf_counter()
with open(sys.argv[1], "w", newline="", encoding="utf-8") as f:
    w = csv.writer(f, lineterminator="\n")
    w.writerow(["x", "y", "z", "a", "b", "n", "label", "ok"])
    for i in range(n):
        w.writerow([i * 0.5, i * 0.25, -i * 0.125, i * 0.1, i * 1e-3, i, "well %d" % (i % 1000), i % 2])
print(time.perf_counter() - start)
