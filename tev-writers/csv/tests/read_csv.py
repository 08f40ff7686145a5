#!/usr/bin/python3
"""Reads one CSV file with Python's csv module and prints its rows as JSON
(a list of lists of strings), so the tests compare what an independent
reader sees."""
import csv
import json
import sys

with open(sys.argv[1], newline="", encoding="utf-8") as f:
    print(json.dumps(list(csv.reader(f)), ensure_ascii=False))
