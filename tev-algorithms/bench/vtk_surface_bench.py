"""Peer timings for the grid-surface benchmark: vtkDataSetSurfaceFilter on
structured grids of the same sizes (100 x 100 x 50 and 200 x 200 x 100
cells). Run with /usr/bin/python3; prints the median of five runs."""

import statistics
import sys
import time

import numpy as np
from vtkmodules.util.numpy_support import numpy_to_vtk
from vtkmodules.vtkCommonCore import vtkPoints
from vtkmodules.vtkCommonDataModel import vtkStructuredGrid
from vtkmodules.vtkCommonDataModel import vtkDataObject
from vtkmodules.vtkFiltersCore import vtkThreshold
from vtkmodules.vtkFiltersGeometry import vtkDataSetSurfaceFilter


def grid(cu, cv, cw):
    w, v, u = np.meshgrid(np.arange(cw + 1), np.arange(cv + 1), np.arange(cu + 1), indexing="ij")
    pts = np.stack([u.ravel(), v.ravel(), w.ravel()], axis=1).astype(float)
    g = vtkStructuredGrid()
    g.SetDimensions(cu + 1, cv + 1, cw + 1)
    p = vtkPoints()
    p.SetData(numpy_to_vtk(pts, deep=True))
    g.SetPoints(p)
    return g


def main():
    for scale in (1, 2):
        g = grid(100 * scale, 100 * scale, 50 * scale)
        times = []
        quads = 0
        for _ in range(5):
            f = vtkDataSetSurfaceFilter()
            f.SetInputData(g)
            t0 = time.perf_counter()
            f.Update()
            times.append(time.perf_counter() - t0)
            quads = f.GetOutput().GetNumberOfCells()
        print(f"vtkDataSetSurfaceFilter {100*scale}x{100*scale}x{50*scale} cells: "
              f"median {statistics.median(times)*1000:.1f} ms, {quads} quads")
        # With dead cells the grid goes through vtkThreshold first, as in
        # the correctness check: the pipeline that handles what ours does.
        keep = numpy_to_vtk(np.ones(g.GetNumberOfCells()), deep=True)
        keep.SetName("keep")
        g.GetCellData().AddArray(keep)
        times = []
        for _ in range(3):
            th = vtkThreshold()
            th.SetInputData(g)
            th.SetInputArrayToProcess(0, 0, 0, vtkDataObject.FIELD_ASSOCIATION_CELLS, "keep")
            th.SetLowerThreshold(0.5)
            th.SetUpperThreshold(1.5)
            f = vtkDataSetSurfaceFilter()
            f.SetInputConnection(th.GetOutputPort())
            t0 = time.perf_counter()
            f.Update()
            times.append(time.perf_counter() - t0)
            quads = f.GetOutput().GetNumberOfCells()
        print(f"vtkThreshold + vtkDataSetSurfaceFilter {100*scale}x{100*scale}x{50*scale} cells: "
              f"median {statistics.median(times)*1000:.1f} ms, {quads} quads")
    sys.exit(0)


if __name__ == "__main__":
    main()
