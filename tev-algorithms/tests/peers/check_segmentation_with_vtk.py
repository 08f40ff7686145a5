"""Independent check of the grid surfaces: the same hexahedral grid goes
through vtkThreshold (dead cells out) and vtkDataSetSurfaceFilter; VTK's
quads must number half our triangles and cover the same area."""

import json
import subprocess
import sys

import numpy as np
from vtkmodules.util.numpy_support import numpy_to_vtk, vtk_to_numpy
from vtkmodules.vtkCommonDataModel import vtkDataObject, vtkDataSetAttributes, vtkStructuredGrid
from vtkmodules.vtkCommonCore import vtkPoints
from vtkmodules.vtkFiltersCore import vtkThreshold
from vtkmodules.vtkFiltersGeometry import vtkDataSetSurfaceFilter


def vtk_surface(case, class_of_cell=None, wanted=None):
    nu, nv, nw = case["nodes"]
    pts = np.array(case["points"], dtype=float).reshape(-1, 3)
    grid = vtkStructuredGrid()
    grid.SetDimensions(nu, nv, nw)
    vp = vtkPoints()
    vp.SetData(numpy_to_vtk(pts, deep=True))
    grid.SetPoints(vp)
    keep = 1.0 - np.array(case["dead"], dtype=float)
    if class_of_cell is not None:
        keep = keep * (np.asarray(class_of_cell) == wanted)
    arr = numpy_to_vtk(keep, deep=True)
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
    out = sf.GetOutput()
    p = vtk_to_numpy(out.GetPoints().GetData()) if out.GetNumberOfPoints() else np.zeros((0, 3))
    quads = 0
    area = 0.0
    for i in range(out.GetNumberOfCells()):
        cell = out.GetCell(i)
        ids = [cell.GetPointId(k) for k in range(cell.GetNumberOfPoints())]
        if len(ids) != 4:
            raise SystemExit(f"unexpected VTK cell with {len(ids)} points")
        quads += 1
        a, b, c, d = (p[k] for k in ids)
        area += 0.5 * np.linalg.norm(np.cross(b - a, c - a)) + 0.5 * np.linalg.norm(np.cross(c - a, d - a))
    return quads, area


def main():
    dumped = json.loads(subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout)
    failures = 0
    for name, case in dumped.items():
        checks = [(name, case["triangles"], case["area"], None, None)]
        for cls in case.get("classes", []):
            checks.append((f"{name} / {cls['name']}", cls["triangles"], cls["area"], case["cell_classes"], cls["class"]))
        for label, triangles, area, classes, wanted in checks:
            quads, vtk_area = vtk_surface(case, classes, wanted)
            ok = triangles == 2 * quads and abs(area - vtk_area) <= 1e-9 * max(1.0, vtk_area)
            print(f"{'ok ' if ok else 'BAD'} {label}: ours {triangles} triangles, area {area:.9g}; "
                  f"VTK {quads} quads, area {vtk_area:.9g}")
            failures += 0 if ok else 1
        if "volume" in case and case["volume"] <= 0:
            print(f"BAD {name}: surface not outward (volume {case['volume']})")
            failures += 1
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
