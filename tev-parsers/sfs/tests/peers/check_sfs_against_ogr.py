"""Random valid SFS geometry texts give the same coordinates and counts in
our reader and in OGR's WKT import (values only: OGR accepts more).

    /usr/bin/python3 check_sfs_against_ogr.py <sfs_peer_dump>
"""
import os
import subprocess
import sys

from hypothesis import HealthCheck, given, settings, strategies as st

DUMP = sys.argv[1]

coord = st.floats(allow_nan=False, allow_infinity=False, width=64)
point = st.tuples(coord, coord, coord)
sep = st.sampled_from([", ", ",", " ,\n", ",\t"])


def fmt(p):
    return " ".join(repr(v) for v in p)


def join(items, s):
    return s.join(items)


@st.composite
def geometry(draw):
    kind = draw(st.sampled_from(["multipoint", "multilinestring", "tin", "multipolygon"]))
    s = draw(sep)
    if kind == "multipoint":
        pts = draw(st.lists(point, min_size=1, max_size=8))
        return "multipoint z (" + join(["(" + fmt(p) + ")" for p in pts], s) + ")"
    if kind == "multilinestring":
        lines = draw(st.lists(st.lists(point, min_size=2, max_size=6), min_size=1, max_size=4))
        return "multilinestring z (" + join(["(" + join([fmt(p) for p in l], s) + ")" for l in lines], s) + ")"
    if kind == "tin":
        tris = draw(st.lists(st.lists(point, min_size=3, max_size=3), min_size=1, max_size=5))
        return "tin z (" + join(["((" + join([fmt(p) for p in t + [t[0]]], s) + "))" for t in tris], s) + ")"
    polys = draw(st.lists(st.lists(point, min_size=4, max_size=4), min_size=1, max_size=4))
    return "multipolygon z (" + join(["((" + join([fmt(p) for p in q + [q[0]]], s) + "))" for q in polys], s) + ")"


SERVER = subprocess.Popen([DUMP, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)


def dump(which, text):
    data = text.encode()
    SERVER.stdin.write(f"{which} {len(data)}\n".encode() + data)
    SERVER.stdin.flush()
    lines = []
    while True:
        line = SERVER.stdout.readline().decode()
        assert line, "the dump program ended"
        if line == "end\n":
            break
        lines.append(line)
    assert lines and not lines[0].startswith("error"), (which, text, out)
    counts = None
    points = []
    for line in lines:
        head, *rest = line.split()
        if head in ("part", "counts"):
            counts = (int(rest[0]), int(rest[1]))
        else:
            points.append(tuple(float(v) for v in (head, *rest)))
    return counts, points


@settings(max_examples=int(os.environ.get("SFS_PEER_EXAMPLES", "150")), deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(geometry())
def test_same_coordinates(text):
    ours = dump("ours", text)
    ogr = dump("ogr", text)
    assert ours == ogr, (text, ours, ogr)


if __name__ == "__main__":
    try:
        test_same_coordinates()
    finally:
        SERVER.stdin.close()
        SERVER.wait()
    print("ok")
