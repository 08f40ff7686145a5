"""Reads the data section of an Isatis grid file with Python's csv module.

Prints the rows after the header ("#" lines) as JSON: the column-name row
first, then one row per record. Used by the writer's tests as an
independent reader of what the writer quotes.
"""
import csv
import io
import json
import sys

with open(sys.argv[1], newline='', encoding='utf-8') as f:
    text = f.read()
lines = text.split('\n')
i = 0
while i < len(lines) and lines[i].startswith('#'):
    i += 1
data = '\n'.join(lines[i:])
print(json.dumps([row for row in csv.reader(io.StringIO(data, newline=''))]))
