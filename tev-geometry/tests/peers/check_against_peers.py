"""Independent checks of the geometry model: our answers (printed by
tev_geometry_peer_dump) against numpy, pyproj and the npm proj4 package."""

import json
import os
import shutil
import subprocess
import sys

import numpy as np
from pyproj import Transformer

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def main():
    ours = json.loads(subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout)

    # Orientation inverse: the columns of M^-1, M's columns being u, v, w.
    for case in ours["orientations"]:
        m = np.column_stack([case["u"], case["v"], case["w"]])
        inv = np.linalg.inv(m)
        got = np.column_stack(case["inv"])
        check(np.allclose(got, inv, rtol=1e-12, atol=1e-15), f"inverse of {case['u']}, {case['v']}, {case['w']}")

    # Triangle normals: (B - A) x (C - A).
    for case in ours["normals"]:
        a, b, c = (np.array(p) for p in case["points"])
        want = np.cross(b - a, c - a)
        check(np.allclose(case["normal"], want, rtol=1e-12, atol=1e-9), f"normal of {case['points']}")

    # Selection: the value of rank k.
    for case in ours["selections"]:
        xs = np.array(case["xs"])
        for k, got in zip(case["k"], case["got"]):
            check(np.partition(xs, k)[k] == got, f"select_nth n={len(xs)} k={k}")

    # Interpolation: per channel, within 32-bit float rounding.
    stops = ours["interpolation"]["stops"]
    sx = [s["x"] for s in stops]
    xs = np.array(ours["interpolation"]["xs"])
    got = np.array(ours["interpolation"]["got"])
    for ch in range(3):
        want = np.interp(xs, sx, [s["rgb"][ch] for s in stops])
        check(np.allclose(got[:, ch], want, atol=2e-6), f"interpolation channel {ch}")

    # EPSG:25832 -> EPSG:4326, longitude first; z through the datum shift
    # (none here) or, as time, kept exactly.
    tr = Transformer.from_crs("EPSG:25832", "EPSG:4326", always_xy=True)
    for mode in ("height", "temporal"):
        for p in ours["transforms"][mode]:
            x, y, z = p["in"]
            lon, lat, h = tr.transform(x, y, 0.0 if mode == "temporal" else z)
            o = p["out"]
            check(abs(o[0] - lon) < 1e-9 and abs(o[1] - lat) < 1e-9, f"pyproj {mode} {p['in']} -> {o}, want {lon}, {lat}")
            want_z = z if mode == "temporal" else h
            check(o[2] == want_z if mode == "temporal" else abs(o[2] - want_z) < 1e-6, f"z {mode} {p['in']}")

    # The same points through proj4 (JavaScript), when Node and the package are there.
    node = shutil.which("node")
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    modules = os.path.join(root, "frontend", "node_modules")
    if node and os.path.isdir(os.path.join(modules, "proj4")):
        script = (
            "const proj4 = require('proj4');"
            "proj4.defs('EPSG:25832','+proj=utm +zone=32 +ellps=GRS80 +towgs84=0,0,0,0,0,0,0 +units=m +no_defs');"
            "const pts = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
            "console.log(JSON.stringify(pts.map(p => proj4('EPSG:25832', 'EPSG:4326', p))));"
        )
        pts = [p["in"][:2] for p in ours["transforms"]["height"]]
        out = subprocess.run([node, "-e", script], input=json.dumps(pts), capture_output=True, text=True, check=True,
                             env={**os.environ, "NODE_PATH": modules})
        for p, q in zip(ours["transforms"]["height"], json.loads(out.stdout)):
            check(abs(p["out"][0] - q[0]) < 1e-8 and abs(p["out"][1] - q[1]) < 1e-8, f"proj4 {p['in']} -> {q}")
    else:
        print("proj4 (npm) not installed: only pyproj compared")

    for f in failures:
        print("MISMATCH:", f)
    print(f"{len(failures)} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
