"""Hull surfaces of tetrahedral meshes: ours (tev_geometry_hull_peer) against
VTK's vtkDataSetSurfaceFilter, on meshes made by scipy's Delaunay.

    check_hull.py check <hull_peer>   compares; prints "all agree" or the failures
    check_hull.py bench <hull_peer>   times both on blocks of n and 8n tetrahedra

Run with /usr/bin/python3 (Debian's python3-vtk9, python3-scipy, numpy)."""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy.spatial import Delaunay
from vtkmodules.util import numpy_support
from vtkmodules.util.vtkConstants import VTK_TETRA
from vtkmodules.vtkCommonCore import vtkPoints
from vtkmodules.vtkCommonDataModel import vtkCellArray, vtkUnstructuredGrid
from vtkmodules.vtkFiltersGeometry import vtkDataSetSurfaceFilter

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def signed_volumes(pts, tets):
    a, b, c, d = (pts[tets[:, k]] for k in range(4))
    return np.einsum("ij,ij->i", np.cross(b - a, c - a), d - a) / 6.0


def positively_oriented(pts, tets):
    tets = tets.astype(np.uint64).copy()
    flip = signed_volumes(pts, tets) < 0
    tets[flip, 2], tets[flip, 3] = tets[flip, 3].copy(), tets[flip, 2].copy()
    return tets


def write_mesh(path, pts, tets):
    with open(path, "wb") as f:
        f.write(np.array([len(pts), len(tets)], dtype="<u8").tobytes())
        f.write(np.ascontiguousarray(pts, dtype="<f8").tobytes())
        f.write(np.ascontiguousarray(tets, dtype="<u8").tobytes())


def vtk_grid(pts, tets):
    points = vtkPoints()
    points.SetData(numpy_support.numpy_to_vtk(np.ascontiguousarray(pts, dtype=np.float64), deep=True))
    n = len(tets)
    offsets = numpy_support.numpy_to_vtkIdTypeArray(np.arange(0, 4 * n + 1, 4, dtype=np.int64), deep=True)
    conn = numpy_support.numpy_to_vtkIdTypeArray(np.ascontiguousarray(tets, dtype=np.int64).ravel(), deep=True)
    cells = vtkCellArray()
    cells.SetData(offsets, conn)
    grid = vtkUnstructuredGrid()
    grid.SetPoints(points)
    grid.SetCells(VTK_TETRA, cells)
    return grid


def vtk_surface(grid):
    f = vtkDataSetSurfaceFilter()
    f.SetInputData(grid)
    f.Update()
    out = f.GetOutput()
    pts = numpy_support.vtk_to_numpy(out.GetPoints().GetData()) if out.GetNumberOfPoints() else np.zeros((0, 3))
    polys = numpy_support.vtk_to_numpy(out.GetPolys().GetConnectivityArray()).reshape(-1, 3)
    return pts, polys


def oriented_keys(pts, tris):
    """Each triangle by its corner coordinates, turned (orientation kept) so
    that its smallest corner comes first."""
    keys = []
    for t in tris:
        corners = [tuple(pts[i]) for i in t]
        k = corners.index(min(corners))
        keys.append(tuple(corners[k:] + corners[:k]))
    return sorted(keys)


def area(pts, tris):
    tris = np.asarray(tris, dtype=np.int64).reshape(-1, 3)
    a, b, c = (pts[tris[:, k]] for k in range(3))
    return float(np.linalg.norm(np.cross(b - a, c - a), axis=1).sum() / 2.0)


def enclosed_volume(pts, tris):
    """Volume that outward-facing triangles enclose (divergence theorem)."""
    tris = np.asarray(tris, dtype=np.int64).reshape(-1, 3)
    a, b, c = (pts[tris[:, k]] for k in range(3))
    return float(np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0)


def ours(peer, path, dedup):
    out = subprocess.run([peer, "hull", path, "1" if dedup else "0"], check=True, capture_output=True, text=True)
    doc = json.loads(out.stdout)
    return np.array(doc["points"], dtype=np.float64).reshape(-1, 3), np.array(doc["triangles"], dtype=np.int64).reshape(-1, 3)


def cloud(rng, n, offset=(0.0, 0.0, 0.0)):
    pts = rng.random((n, 3)) + np.array(offset)
    return pts, positively_oriented(pts, Delaunay(pts).simplices)


def cases(rng):
    pts, tets = cloud(rng, 400)
    yield "random cloud", pts, tets, pts, tets, True
    yield "random cloud, a point per corner", pts, tets, pts, tets, False

    # Every tetrahedron with points of its own: coincident points are merged.
    soup_pts = pts[tets.ravel().astype(np.int64)]
    soup_tets = np.arange(4 * len(tets), dtype=np.uint64).reshape(-1, 4)
    yield "soup of separate tetrahedra", soup_pts, soup_tets, pts, tets, True

    # Not convex: a notch along one edge and an inner cavity.
    pts, tets = cloud(rng, 1500)
    centroids = pts[tets.astype(np.int64)].mean(axis=1)
    notch = (centroids[:, 0] < 0.35) & (centroids[:, 1] < 0.35)
    cavity = np.linalg.norm(centroids - 0.55, axis=1) < 0.2
    kept = tets[~(notch | cavity)]
    yield "notch and cavity", pts, kept, pts, kept, True

    a_pts, a_tets = cloud(rng, 200)
    b_pts, b_tets = cloud(rng, 300, (3.0, 0.5, 0.0))
    both_pts = np.vstack([a_pts, b_pts])
    both_tets = np.vstack([a_tets, b_tets + np.uint64(len(a_pts))])
    yield "two separate clouds", both_pts, both_tets, both_pts, both_tets, True


def run_check(peer):
    rng = np.random.default_rng(1517)
    with tempfile.TemporaryDirectory() as tmp:
        for name, our_pts, our_tets, ref_pts, ref_tets, dedup in cases(rng):
            check(bool((signed_volumes(ref_pts, ref_tets) > 1e-12).all()), f"{name}: a flat tetrahedron in the fixture")
            path = os.path.join(tmp, "mesh.bin")
            write_mesh(path, our_pts, our_tets)
            got_pts, got_tris = ours(peer, path, dedup)
            want_pts, want_tris = vtk_surface(vtk_grid(ref_pts, ref_tets))
            check(len(got_tris) == len(want_tris), f"{name}: {len(got_tris)} faces, VTK {len(want_tris)}")
            a_got, a_want = area(got_pts, got_tris), area(want_pts, want_tris)
            check(abs(a_got - a_want) <= 1e-12 * max(1.0, a_want), f"{name}: area {a_got!r}, VTK {a_want!r}")
            check(oriented_keys(got_pts, got_tris) == oriented_keys(want_pts, want_tris),
                  f"{name}: the faces or their orientation differ from VTK's")
            volume = float(signed_volumes(ref_pts, ref_tets).sum())
            enclosed = enclosed_volume(got_pts, got_tris)
            check(abs(enclosed - volume) <= 1e-9 * volume, f"{name}: faces enclose {enclosed!r}, solid {volume!r}")
            if dedup:
                check(len(got_pts) == len(np.unique(got_pts, axis=0)), f"{name}: a point repeats")
            else:
                check(len(got_pts) == 3 * len(got_tris), f"{name}: {len(got_pts)} points for {len(got_tris)} faces")
    if failures:
        print("\n".join(failures))
        return 1
    print("all agree")
    return 0


def block(side):
    """A cube of side³ cells, each split into six tetrahedra around its
    main diagonal."""
    r = np.arange(side + 1, dtype=np.float64)
    z, y, x = np.meshgrid(r, r, r, indexing="ij")
    pts = np.column_stack([x.ravel(), y.ravel(), z.ravel()])
    c = np.arange(side, dtype=np.int64)
    cz, cy, cx = np.meshgrid(c, c, c, indexing="ij")
    base = (cz.ravel() * (side + 1) + cy.ravel()) * (side + 1) + cx.ravel()
    n1, n2 = side + 1, (side + 1) ** 2
    corner = [base + (k & 1) + ((k >> 1) & 1) * n1 + ((k >> 2) & 1) * n2 for k in range(8)]
    split = [(0, 1, 3, 7), (0, 3, 2, 7), (0, 2, 6, 7), (0, 6, 4, 7), (0, 4, 5, 7), (0, 5, 1, 7)]
    tets = np.stack([np.column_stack([corner[k] for k in t]) for t in split], axis=1).reshape(-1, 4)
    return pts, positively_oriented(pts, tets)


def run_bench(peer):
    repeats = 5
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for side in (28, 55):
            pts, tets = block(side)
            path = os.path.join(tmp, "block.bin")
            write_mesh(path, pts, tets)
            mine = json.loads(subprocess.run([peer, "time", path, str(repeats)], check=True, capture_output=True,
                                             text=True).stdout)
            grid = vtk_grid(pts, tets)
            seconds = []
            faces = 0
            for _ in range(repeats):
                start = time.perf_counter()
                faces = len(vtk_surface(grid)[1])
                seconds.append(time.perf_counter() - start)
            vtk = statistics.median(seconds)
            check(faces == mine["faces"] == 12 * side * side, f"block {side}: faces {mine['faces']}, VTK {faces}")
            rows.append((len(tets), mine["median_seconds"], vtk))
    print(f"{'tetrahedra':>10} {'ours s':>9} {'VTK s':>9} {'ours s/1e6':>11} {'VTK s/1e6':>10} {'VTK/ours':>9}")
    for n, a, b in rows:
        print(f"{n:>10} {a:>9.4f} {b:>9.4f} {a / n * 1e6:>11.4f} {b / n * 1e6:>10.4f} {b / a:>9.2f}")
    if failures:
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("check", "bench"):
        print(__doc__)
        sys.exit(2)
    sys.exit(run_check(sys.argv[2]) if sys.argv[1] == "check" else run_bench(sys.argv[2]))
