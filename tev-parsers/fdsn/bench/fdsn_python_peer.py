#!/usr/bin/python3
"""The peer of the FDSN benchmark: Python's csv module with float() and
datetime.fromisoformat over the same catalogue; prints the events read and
the seconds taken."""
import csv
import sys
import time
from datetime import datetime

start = time.perf_counter()
events = 0
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    for row in csv.reader(f, delimiter="|"):
        if not row or row[0].startswith("#"):
            continue
        t = datetime.fromisoformat(row[1].replace("Z", "+00:00"))
        lat, lon, depth = float(row[2]), float(row[3]), float(row[4])
        mag = float(row[10]) if row[10] else None
        events += 1
print(events, time.perf_counter() - start)
