"""Peer timings for the property iso faces: the same n^3 grid of 8 classes
(the field of segmentation_bench.cpp) through VTK's per-class pipeline
(vtkThreshold of one class + vtkDataSetSurfaceFilter, summed over the
classes) and through vtkDiscreteFlyingEdges3D on the class labels as point
data. Run with /usr/bin/python3; prints medians."""

import statistics
import sys
import time

import numpy as np
from vtkmodules.util.numpy_support import numpy_to_vtk
from vtkmodules.vtkCommonDataModel import vtkDataObject, vtkImageData
from vtkmodules.vtkFiltersCore import vtkThreshold
from vtkmodules.vtkFiltersGeneral import vtkDiscreteFlyingEdges3D
from vtkmodules.vtkFiltersGeometry import vtkDataSetSurfaceFilter


def classes(n):
    w, v, u = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    x, y, z = u / n, v / n, w / n
    vals = np.floor(8.0 * (0.5 + 0.25 * np.sin(6.0 * x) * np.cos(5.0 * y) + 0.25 * z * z)) * 0.999
    return np.clip(np.floor(vals + 0.5), 0, 8).ravel()


def per_class(n, repeats):
    img = vtkImageData()
    img.SetDimensions(n + 1, n + 1, n + 1)
    arr = numpy_to_vtk(classes(n), deep=True)
    arr.SetName("cls")
    img.GetCellData().AddArray(arr)
    times = []
    quads = 0
    for _ in range(repeats):
        t0 = time.perf_counter()
        quads = 0
        for c in range(9):
            th = vtkThreshold()
            th.SetInputData(img)
            th.SetInputArrayToProcess(0, 0, 0, vtkDataObject.FIELD_ASSOCIATION_CELLS, "cls")
            th.SetLowerThreshold(c - 0.5)
            th.SetUpperThreshold(c + 0.5)
            sf = vtkDataSetSurfaceFilter()
            sf.SetInputConnection(th.GetOutputPort())
            sf.Update()
            quads += sf.GetOutput().GetNumberOfCells()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), quads


def flying_edges(n, repeats):
    img = vtkImageData()
    img.SetDimensions(n, n, n)
    arr = numpy_to_vtk(classes(n), deep=True)
    arr.SetName("cls")
    img.GetPointData().SetScalars(arr)
    times = []
    tris = 0
    for _ in range(repeats):
        fe = vtkDiscreteFlyingEdges3D()
        fe.SetInputData(img)
        fe.GenerateValues(9, 0, 8)
        t0 = time.perf_counter()
        fe.Update()
        times.append(time.perf_counter() - t0)
        tris = fe.GetOutput().GetNumberOfCells()
    return statistics.median(times), tris


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [64, 128]
    for n in sizes:
        t, q = per_class(n, 3 if n <= 64 else 1)
        print(f"VTK per-class threshold + surface, {n}^3 cells: {t*1000:.0f} ms, {q} quads ({2*q} triangles)")
        t, tris = flying_edges(n, 3)
        print(f"vtkDiscreteFlyingEdges3D, {n}^3 points: {t*1000:.0f} ms, {tris} triangles")


if __name__ == "__main__":
    main()
