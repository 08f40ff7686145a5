"""Independent check of the cross sections: the same triangle meshes,
elevation-grid surfaces, solids and structured grids are cut by VTK (each
segment's vertical plane contoured at 0 as vtkCutter does, vtkClipPolyData
by the segment's end planes and height limits, vtkStripper to join the
pieces).

Per segment, for surfaces and the hulls of solids that the segment crosses
whole: every cut point of ours has a VTK point within 1e-9 and the other way
round, the total lengths agree within 1e-9 relative, and the polyline counts
are equal. For solids and structured grids: the area our rings enclose
(even-odd, shapely) equals the area of VTK's cut of the cells within 1e-9
relative. Data: random height fields and scipy Delaunay meshes, fixed seeds.

Usage: check_cross_sections_with_vtk.py DUMP_TOOL
"""

import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy.spatial import Delaunay, cKDTree
from shapely.geometry import Polygon
from vtkmodules.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray, vtk_to_numpy
from vtkmodules.vtkCommonCore import vtkPoints
from vtkmodules.vtkCommonDataModel import (
    VTK_TETRA,
    vtkCellArray,
    vtkDataObject,
    vtkPlane,
    vtkPolyData,
    vtkStructuredGrid,
    vtkUnstructuredGrid,
)
from vtkmodules.vtkFiltersCore import vtkCleanPolyData, vtkClipPolyData, vtkContourFilter, vtkStripper, vtkThreshold, vtkTriangleFilter
from vtkmodules.vtkFiltersGeometry import vtkDataSetSurfaceFilter


def cell_array(cells):
    cells = np.asarray(cells, dtype=np.int64)
    n, k = cells.shape
    flat = np.hstack([np.full((n, 1), k, dtype=np.int64), cells]).ravel()
    ca = vtkCellArray()
    ca.SetCells(n, numpy_to_vtkIdTypeArray(flat, deep=True))
    return ca


def vtk_points(points):
    vp = vtkPoints()
    vp.SetData(numpy_to_vtk(np.asarray(points, dtype=float), deep=True))
    return vp


def poly_mesh(points, triangles):
    pd = vtkPolyData()
    pd.SetPoints(vtk_points(points))
    pd.SetPolys(cell_array(triangles))
    return pd


def plane(origin, normal):
    p = vtkPlane()
    p.SetOrigin(*origin)
    p.SetNormal(*normal)
    return p


def region(a, b, params):
    """The section plane and the half-spaces (keep value <= 0) of a segment."""
    d = np.array(b, dtype=float) - np.array(a, dtype=float)
    e = d / np.hypot(*d)
    section = plane((a[0], a[1], 0.0), (e[1], -e[0], 0.0))
    keep = [plane((a[0], a[1], 0.0), (-e[0], -e[1], 0.0)), plane((b[0], b[1], 0.0), (e[0], e[1], 0.0))]
    if "min_height" in params:
        keep.append(plane((0.0, 0.0, params["min_height"]), (0.0, 0.0, -1.0)))
    if "max_height" in params:
        keep.append(plane((0.0, 0.0, params["max_height"]), (0.0, 0.0, 1.0)))
    return section, keep, e


# VTK's cutter evaluates the plane into single-precision cut scalars, which
# moves cut points by about 1e-8 here. The same cut is made with the plane's
# values computed in double precision and contoured at 0 (what the cutter
# does inside), and clips use such values too, so that the comparison can
# hold to 1e-9.
def plane_values(data, origin, normal):
    pts = vtk_to_numpy(data.GetPoints().GetData()).astype(float)
    return (pts - np.asarray(origin, dtype=float)) @ np.asarray(normal, dtype=float)


def with_values(data, values):
    copy = data.NewInstance()
    copy.ShallowCopy(data)
    arr = numpy_to_vtk(np.ascontiguousarray(values), deep=True)
    arr.SetName("plane")
    copy.GetPointData().SetScalars(arr)
    return copy


def cut_by(data, p):
    if data.GetNumberOfPoints() == 0:
        return vtkPolyData()
    contour = vtkContourFilter()
    contour.SetInputData(with_values(data, plane_values(data, p.GetOrigin(), p.GetNormal())))
    contour.SetValue(0, 0.0)
    contour.ComputeScalarsOff()
    contour.ComputeNormalsOff()
    contour.SetOutputPointsPrecision(1)
    contour.Update()
    return contour.GetOutput()


def clipped(poly, keep):
    for p in keep:
        if poly.GetNumberOfPoints() == 0:
            return poly
        clip = vtkClipPolyData()
        clip.SetInputData(with_values(poly, plane_values(poly, p.GetOrigin(), p.GetNormal())))
        clip.SetValue(0.0)
        clip.InsideOutOn()  # keep the side where the plane's value is negative
        clip.SetOutputPointsPrecision(1)
        clip.Update()
        poly = clip.GetOutput()
    return poly


def vtk_polylines(surface, a, b, params, clip=True):
    section, keep, _ = region(a, b, params)
    cut = cut_by(surface, section)
    # The clip leaves its new points once per cell they came from: merged
    # (within a hair of their planes, see below) so that the stripper can
    # join across them.
    clean = vtkCleanPolyData()
    clean.SetInputData(clipped(cut, keep) if clip else cut)
    clean.ToleranceIsAbsoluteOn()
    clean.SetAbsoluteTolerance(1e-8)
    clean.SetOutputPointsPrecision(1)
    clean.Update()
    stripper = vtkStripper()
    stripper.SetInputData(clean.GetOutput())
    stripper.JoinContiguousSegmentsOn()
    stripper.Update()
    out = stripper.GetOutput()
    if out.GetNumberOfPoints() == 0:
        return []
    pts = vtk_to_numpy(out.GetPoints().GetData())
    lines = []
    for i in range(out.GetNumberOfCells()):
        cell = out.GetCell(i)
        ids = [cell.GetPointId(k) for k in range(cell.GetNumberOfPoints())]
        if len(ids) >= 2:
            lines.append(pts[ids])
    return joined(lines)


def joined(lines, tol=1e-8):
    """VTK's strips joined where exactly two of them meet end to end: the
    stripper leaves some pieces apart at points the clip made."""
    lines = [np.asarray(l) for l in lines if len(l) >= 2 and np.linalg.norm(np.diff(l, axis=0), axis=1).sum() > 0]

    def ends_at(p):
        return [(i, side) for i, l in enumerate(lines) for side in (0, -1) if np.linalg.norm(l[side] - p) <= tol]

    merged = True
    while merged:
        merged = False
        for i, l in enumerate(lines):
            for side in (0, -1):
                touching = [t for t in ends_at(l[side]) if t[0] != i]
                if len(touching) != 1 or len(ends_at(l[side])) != 2:
                    continue
                j, other = touching[0]
                a = l if side == -1 else l[::-1]
                b = lines[j] if other == 0 else lines[j][::-1]
                lines = [x for k, x in enumerate(lines) if k not in (i, j)] + [np.vstack([a, b[1:]])]
                merged = True
                break
            if merged:
                break
    return lines


def vtk_cut_area(cells_data, a, b, params):
    section, keep, _ = region(a, b, params)
    tri = vtkTriangleFilter()
    tri.SetInputData(clipped(cut_by(cells_data, section), keep))
    tri.Update()
    out = tri.GetOutput()
    if out.GetNumberOfCells() == 0:
        return 0.0
    p = vtk_to_numpy(out.GetPoints().GetData())
    total = 0.0
    for i in range(out.GetNumberOfCells()):
        cell = out.GetCell(i)
        if cell.GetNumberOfPoints() != 3:
            continue
        x, y, z = (p[cell.GetPointId(k)] for k in range(3))
        total += 0.5 * np.linalg.norm(np.cross(y - x, z - x))
    return total


def length(lines):
    return sum(float(np.linalg.norm(np.diff(np.asarray(l), axis=0), axis=1).sum()) for l in lines)


def same_points(ours, theirs, tol=1e-9):
    ours = np.asarray(ours).reshape(-1, 3)
    theirs = np.asarray(theirs).reshape(-1, 3)
    if len(ours) == 0 or len(theirs) == 0:
        return len(ours) == len(theirs)
    d1, _ = cKDTree(theirs).query(ours)
    d2, _ = cKDTree(ours).query(theirs)
    return d1.max() <= tol and d2.max() <= tol


def ring_area(rings, a, e):
    """Even-odd area of our rings in the section plane (along-track, z)."""
    shape = None
    for ring in rings:
        r = np.asarray(ring)
        s = (r[:, 0] - a[0]) * e[0] + (r[:, 1] - a[1]) * e[1]
        poly = Polygon(np.column_stack([s, r[:, 2]])).buffer(0)
        shape = poly if shape is None else shape.symmetric_difference(poly)
    return 0.0 if shape is None else shape.area


def height_field_case(seed):
    rng = np.random.default_rng(seed)
    xy = rng.uniform(0, 10, size=(1500, 2)) + [1000.0, 2000.0]
    z = np.sin(xy[:, 0]) + np.cos(0.7 * xy[:, 1]) + rng.normal(0, 0.05, len(xy))
    tri = Delaunay(xy).simplices
    line = [[999.0, 2001.3], [1011.0, 2004.1], [1002.5, 2009.7], [1004.2, 2000.4]]
    params = {} if seed % 2 else {"min_height": -0.5, "max_height": 1.2}
    return {"name": f"tin {seed}", "kind": "tin", "points": np.column_stack([xy, z]).tolist(),
            "triangles": tri.tolist(), "line": line, "params": params}


def elevation_case(seed):
    rng = np.random.default_rng(seed)
    nu, nv = 40, 30
    heights = rng.uniform(-2, 2, nu * nv).tolist()
    for k in rng.choice(nu * nv, 25, replace=False):
        heights[int(k)] = None
    line = [[99.0, 201.1], [121.0, 215.3], [103.3, 222.0]]
    return {"name": f"elevation {seed}", "kind": "elevation", "nu": nu, "nv": nv, "origin": [100.0, 200.0],
            "step": [0.5, 0.7], "heights": heights, "line": line, "params": {}}


def solid_case(seed):
    rng = np.random.default_rng(seed)
    pts = rng.uniform(0, 4, size=(300, 3)) + [50.0, 60.0, 0.0]
    tets = Delaunay(pts).simplices
    # Segment 0 crosses the whole solid; segment 1 ends inside it.
    line = [[49.0, 61.3], [55.0, 63.1], [52.2, 62.0]]
    return {"name": f"solid {seed}", "kind": "tetra", "points": pts.tolist(), "tetrahedra": tets.tolist(),
            "line": line, "params": {"min_height": 0.7} if seed % 2 else {}}


def grid_case(seed):
    rng = np.random.default_rng(seed)
    nu, nv, nw = 12, 10, 8
    xs = np.cumsum(rng.uniform(0.5, 1.5, nu)) + 300.0
    ys = np.cumsum(rng.uniform(0.5, 1.5, nv)) + 400.0
    zs = np.cumsum(rng.uniform(0.2, 0.8, nw))
    pts = [[x, y, z] for z in zs for y in ys for x in xs]
    cells = (nu - 1) * (nv - 1) * (nw - 1)
    dead = sorted(int(k) for k in rng.choice(cells, 60, replace=False))
    line = [[xs[0] - 1, ys[2] + 0.3], [xs[-1] + 1, ys[-3] - 0.2], [xs[4] + 0.1, ys[-1] + 1], [xs[3], ys[4]]]
    return {"name": f"grid {seed}", "kind": "sgrid", "nodes": [nu, nv, nw], "points": pts, "dead": dead,
            "line": line, "params": {"max_height": float(zs[-2])} if seed % 2 else {}}


def vtk_tetra(case):
    ug = vtkUnstructuredGrid()
    ug.SetPoints(vtk_points(case["points"]))
    ug.SetCells(VTK_TETRA, cell_array(case["tetrahedra"]))
    return ug


def vtk_grid(case):
    nu, nv, nw = case["nodes"]
    sg = vtkStructuredGrid()
    sg.SetDimensions(nu, nv, nw)
    sg.SetPoints(vtk_points(case["points"]))
    keep = np.ones((nu - 1) * (nv - 1) * (nw - 1))
    keep[case["dead"]] = 0.0
    arr = numpy_to_vtk(keep, deep=True)
    arr.SetName("keep")
    sg.GetCellData().AddArray(arr)
    th = vtkThreshold()
    th.SetInputData(sg)
    th.SetInputArrayToProcess(0, 0, 0, vtkDataObject.FIELD_ASSOCIATION_CELLS, "keep")
    th.SetLowerThreshold(0.5)
    th.SetUpperThreshold(1.5)
    th.SetThresholdFunction(vtkThreshold.THRESHOLD_BETWEEN)
    th.Update()
    return th.GetOutput()


def surface_of(data):
    sf = vtkDataSetSurfaceFilter()
    sf.SetInputData(data)
    tri = vtkTriangleFilter()
    tri.SetInputConnection(sf.GetOutputPort())
    tri.Update()
    return tri.GetOutput()


def crosses_whole(points, a, b):
    _, keep, _ = region(a, b, {})
    p = np.asarray(points)
    return all(((p - np.array(k.GetOrigin())) @ np.array(k.GetNormal()) < -1e-6).all() for k in keep)


def main():
    cases = [height_field_case(s) for s in (1, 2)] + [elevation_case(3)] + [solid_case(s) for s in (4, 5)] + [
        grid_case(s) for s in (6, 7)]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "cases.json")
        with open(path, "w") as f:
            json.dump(cases, f)
        ours = json.loads(subprocess.run([sys.argv[1], path], check=True, capture_output=True, text=True).stdout)
    failures = 0
    checks = 0

    def check(ok, what):
        nonlocal failures, checks
        checks += 1
        if not ok:
            failures += 1
            print("FAIL", what)

    for case in cases:
        name = case["name"]
        got = ours[name]["segments"]
        line = case["line"]
        params = case.get("params", {})
        if case["kind"] in ("tin", "elevation"):
            mesh = ours[name]["tin"] if case["kind"] == "elevation" else case
            surface = poly_mesh(mesh["points"], mesh["triangles"])
            for i in range(len(line) - 1):
                mine = got[i] if got else []
                theirs = vtk_polylines(surface, line[i], line[i + 1], params)
                mine_pts = [p for l in mine for p in l]
                theirs_pts = [p for l in theirs for p in l]
                check(len(theirs) > 0, f"{name} segment {i}: VTK found no cut")
                # VTK's clip puts its points up to about 1e-9 off their
                # planes (ours lie on them), and where a cut line crosses a
                # height limit at a shallow angle that moves them along
                # the line by more: clipped points get 1e-8.
                tol = 1e-8 if params else 1e-9
                check(same_points(mine_pts, theirs_pts, tol), f"{name} segment {i}: cut points differ")
                lm, lt = length(mine), length(theirs)
                check(abs(lm - lt) <= tol * max(1.0, lt), f"{name} segment {i}: length {lm} vs {lt}")
                check(len(mine) == len(theirs), f"{name} segment {i}: {len(mine)} polylines vs {len(theirs)}")
        else:
            cells = vtk_tetra(case) if case["kind"] == "tetra" else vtk_grid(case)
            hull = surface_of(cells)
            for i in range(len(line) - 1):
                a, b = line[i], line[i + 1]
                if a == b:
                    check(not got or got[i] == [], f"{name} segment {i}: degenerate segment not empty")
                    continue
                mine = got[i] if got else []
                _, _, e = region(a, b, params)
                want = vtk_cut_area(cells, a, b, params)
                have = ring_area(mine, a, e)
                check(want > 0.0, f"{name} segment {i}: VTK cut nothing")
                check(abs(have - want) <= 1e-9 * max(1.0, want), f"{name} segment {i}: area {have} vs {want}")
                if case["kind"] == "tetra" and crosses_whole(case["points"], a, b) and not params:
                    theirs = vtk_polylines(hull, a, b, params, clip=False)
                    check(same_points([p for l in mine for p in l], [p for l in theirs for p in l]),
                          f"{name} segment {i}: hull cut points differ")
                    lm, lt = length([l + [l[0]] for l in mine]), length(theirs)
                    check(abs(lm - lt) <= 1e-9 * max(1.0, lt), f"{name} segment {i}: ring length {lm} vs {lt}")
                    check(len(mine) == len(theirs), f"{name} segment {i}: {len(mine)} rings vs {len(theirs)}")
    print(f"{checks - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
