#!/usr/bin/python3
"""The peer of the SaxonQuake benchmark: Python's json module decoding each
record of the same catalogue (one object per line, as the benchmark writes
it); prints the events read and the seconds taken."""
import json
import sys
import time

start = time.perf_counter()
events = 0
with open(sys.argv[1], encoding="utf-8") as f:
    for line in f:
        line = line.strip().rstrip(",")
        if not line.startswith("{"):
            continue
        record = json.loads(line)
        events += 1
print(events, time.perf_counter() - start)
