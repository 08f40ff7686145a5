"""Independent check of a grid feature cut into closed surfaces: each mesh
must be closed and consistently wound outward (every directed edge, taken
by coordinates, has its reverse exactly as often), enclose the volume VTK
finds for the cells of its region or class, and hold two triangles per
boundary quad of VTK's surface of those cells."""

import json
import subprocess
import sys
from collections import Counter

import numpy as np
from vtkmodules.util.numpy_support import numpy_to_vtk, vtk_to_numpy
from vtkmodules.vtkCommonCore import vtkPoints
from vtkmodules.vtkCommonDataModel import vtkDataObject, vtkStructuredGrid
from vtkmodules.vtkFiltersCore import vtkThreshold
from vtkmodules.vtkFiltersGeometry import vtkDataSetSurfaceFilter
from vtkmodules.vtkFiltersVerdict import vtkCellSizeFilter


def vtk_cells(case, keep):
    nu, nv, nw = case["nodes"]
    grid = vtkStructuredGrid()
    grid.SetDimensions(nu, nv, nw)
    vp = vtkPoints()
    vp.SetData(numpy_to_vtk(np.array(case["points"], dtype=float).reshape(-1, 3), deep=True))
    grid.SetPoints(vp)
    arr = numpy_to_vtk(keep.astype(float), deep=True)
    arr.SetName("keep")
    grid.GetCellData().AddArray(arr)
    th = vtkThreshold()
    th.SetInputData(grid)
    th.SetInputArrayToProcess(0, 0, 0, vtkDataObject.FIELD_ASSOCIATION_CELLS, "keep")
    th.SetLowerThreshold(0.5)
    th.SetUpperThreshold(1.5)
    th.SetThresholdFunction(vtkThreshold.THRESHOLD_BETWEEN)
    sf = vtkDataSetSurfaceFilter()
    sf.SetInputConnection(th.GetOutputPort())
    sf.Update()
    sizes = vtkCellSizeFilter()
    sizes.SetInputConnection(th.GetOutputPort())
    sizes.ComputeVolumeOn()
    sizes.Update()
    vol = sizes.GetOutput().GetCellData().GetArray("Volume")
    volume = float(vtk_to_numpy(vol).sum()) if vol is not None and vol.GetNumberOfTuples() else 0.0
    return sf.GetOutput().GetNumberOfCells(), volume


def mesh_facts(mesh):
    p = np.array(mesh["points"], dtype=float).reshape(-1, 3)
    t = np.array(mesh["triangles"], dtype=np.int64).reshape(-1, 3)
    key = [tuple(x) for x in p]
    edges = Counter()
    for a, b, c in t:
        for i, j in ((a, b), (b, c), (c, a)):
            edges[(key[i], key[j])] += 1
    closed = all(edges[(j, i)] == n for (i, j), n in edges.items())
    # The volume about a point near the mesh keeps the sum well conditioned
    # at coordinates of several million.
    q = p - p.mean(axis=0)
    a, b, c = q[t[:, 0]], q[t[:, 1]], q[t[:, 2]]
    volume = float(np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0)
    return len(t), closed, volume


def main():
    case = json.loads(subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout)
    alive = np.array(case["dead"]) == 0
    records = np.array(case["records"], dtype=np.int64)
    values = np.array([np.nan if v is None else v for v in case["values"]], dtype=float)
    bounds = [2, 4, 6]
    classes = np.where(np.isnan(values), 3, np.searchsorted(bounds, np.nan_to_num(values), side="right"))
    names = ["D/<2", "D/2-4", "D/4-6", "D/no-data"]
    expected = []
    for k, name in enumerate(["A", "B", "C"]):
        expected.append(("regions", name, alive & ((records >> k) & 1 == 1)))
    for k, name in enumerate(names):
        expected.append(("classes", name, alive & (classes == k)))
    got = {(kind, m["name"]): m for kind in ("regions", "classes") for m in case[kind]}
    failures = 0
    for kind, name, keep in expected:
        quads, vtk_volume = vtk_cells(case, keep)
        mesh = got.pop((kind, name), None)
        if quads == 0:
            ok = mesh is None
            print(f"{'ok ' if ok else 'BAD'} {kind} {name}: no cells, {'no mesh' if ok else 'a mesh'}")
            failures += 0 if ok else 1
            continue
        if mesh is None:
            print(f"BAD {kind} {name}: VTK finds {quads} quads, we have no mesh")
            failures += 1
            continue
        triangles, closed, volume = mesh_facts(mesh)
        ok = closed and triangles == 2 * quads and abs(volume - vtk_volume) <= 1e-6 * max(1.0, vtk_volume)
        print(f"{'ok ' if ok else 'BAD'} {kind} {name}: {triangles} triangles, closed {closed}, volume {volume:.9g}; "
              f"VTK {quads} quads, volume {vtk_volume:.9g}")
        failures += 0 if ok else 1
    for (kind, name) in got:
        print(f"BAD {kind} {name}: a mesh VTK has no cells for")
        failures += 1
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
