"""Cross sections beside VTK on the same data, one run: the height-field TIN,
the point cloud, the elevation grid, the wavy structured grid and its solid
of bench/cross_section_bench.cpp, built here by the same formulas, cut per
segment plane by vtkCutter (+ vtkStripper for the surfaces; the solid's
tetrahedra made by vtkDataSetTriangleFilter), the points taken by
vtkExtractPoints inside each segment's slab (vtkPlanes: the two sides at the
projection distance and the two ends), at n and 8n. Everything VTK is given
is built before its clock starts. Each case runs in a process of its own on
both sides, so that peak memory is the case's own.

Usage: /usr/bin/python3 cross_section_peer.py BENCH_BINARY [KIND ...]
(KIND: Tin, Points, Elevation, Grid, Solid; all without one)
"""

import json
import resource
import subprocess
import sys
import time

CASES = [
    ("Tin", 791, 1), ("Tin", 2237, 1), ("Tin", 791, 10), ("Tin", 2237, 10), ("Tin", 791, 100), ("Tin", 2237, 100),
    ("Points", 1118, 1), ("Points", 3162, 1), ("Points", 1118, 10), ("Points", 3162, 10), ("Points", 1118, 100),
    ("Elevation", 1119, 1), ("Elevation", 3163, 1), ("Elevation", 1119, 10), ("Elevation", 3163, 10),
    ("Elevation", 1119, 100),
    ("Grid", 107, 1), ("Grid", 214, 1), ("Grid", 107, 10), ("Grid", 214, 10), ("Grid", 107, 100),
    ("Solid", 40, 1), ("Solid", 80, 1), ("Solid", 40, 10), ("Solid", 80, 10), ("Solid", 40, 100),
]
POINT_DISTANCE = 0.5


def profile_line(size, segments):
    if segments == 1:
        return [(-10.0, 0.3 * size), (size + 10.0, 0.7 * size + 0.5)]
    return [(-10.0 + k * (size + 20.0) / segments, 0.2 * size + 0.37 if k % 2 == 0 else 0.8 * size + 0.61)
            for k in range(segments + 1)]


def vtk_case(kind, size, segments):
    """Runs in a child: builds the data, times the cuts, prints JSON."""
    import numpy as np
    from vtkmodules.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray
    from vtkmodules.vtkCommonCore import vtkDoubleArray, vtkPoints
    from vtkmodules.vtkCommonDataModel import vtkCellArray, vtkPlane, vtkPlanes, vtkPolyData, vtkStructuredGrid
    from vtkmodules.vtkFiltersCore import vtkCutter, vtkStripper
    from vtkmodules.vtkFiltersGeneral import vtkDataSetTriangleFilter
    from vtkmodules.vtkFiltersPoints import vtkExtractPoints

    if kind == "Tin":
        n = size + 1
        j, i = np.mgrid[0:n, 0:n].astype(float)
        z = 50.0 * np.sin(0.01 * i) * np.cos(0.013 * j) + 5.0 * np.sin(0.37 * i + 0.11 * j)
        pts = np.column_stack([i.ravel(), j.ravel(), z.ravel()])
        jj, ii = np.mgrid[0:size, 0:size]
        a = (jj * n + ii).ravel()
        b, c = a + 1, a + n
        d = c + 1
        tris = np.empty((2 * len(a), 4), dtype=np.int64)
        tris[0::2] = np.column_stack([np.full(len(a), 3), a, b, c])
        tris[1::2] = np.column_stack([np.full(len(a), 3), b, d, c])
        data = vtkPolyData()
        vp = vtkPoints()
        vp.SetData(numpy_to_vtk(pts, deep=True))
        data.SetPoints(vp)
        cells = vtkCellArray()
        cells.SetCells(len(tris), numpy_to_vtkIdTypeArray(tris.ravel(), deep=True))
        data.SetPolys(cells)
        items = 2 * size * size
    elif kind == "Points":
        jj, ii = np.mgrid[0:size, 0:size]
        x = ii + 0.4 * np.sin(1.7 * (ii * 31 + jj))
        y = jj + 0.4 * np.cos(1.3 * (jj * 17 + ii))
        z = 50.0 * np.sin(0.01 * x) * np.cos(0.013 * y) + 5.0 * np.sin(0.37 * x + 0.11 * y)
        data = vtkPolyData()
        vp = vtkPoints()
        vp.SetData(numpy_to_vtk(np.column_stack([x.ravel(), y.ravel(), z.ravel()]), deep=True))
        data.SetPoints(vp)
        items = size * size
    elif kind == "Elevation":
        # Samples at their cell centres, on the integer points.
        j, i = np.mgrid[0:size, 0:size].astype(float)
        z = 50.0 * np.sin(0.01 * i) * np.cos(0.013 * j) + 5.0 * np.sin(0.37 * i + 0.11 * j)
        data = vtkStructuredGrid()
        data.SetDimensions(size, size, 1)
        vp = vtkPoints()
        vp.SetData(numpy_to_vtk(np.column_stack([i.ravel(), j.ravel(), z.ravel()]), deep=True))
        data.SetPoints(vp)
        items = (size - 1) ** 2
        size -= 1
    else:
        n = size + 1
        k, j, i = np.mgrid[0:n, 0:n, 0:n].astype(float)
        z = k + 0.3 * np.sin(0.05 * i + 0.07 * j)
        pts = np.column_stack([i.ravel(), j.ravel(), z.ravel()])
        data = vtkStructuredGrid()
        data.SetDimensions(n, n, n)
        vp = vtkPoints()
        vp.SetData(numpy_to_vtk(pts, deep=True))
        data.SetPoints(vp)
        items = size ** 3
        if kind == "Solid":
            tetra = vtkDataSetTriangleFilter()
            tetra.SetInputData(data)
            tetra.Update()
            data = tetra.GetOutput()
            items = data.GetNumberOfCells()
    line = profile_line(float(size), segments)
    start = time.perf_counter()
    pieces = 0
    for (ax, ay), (bx, by) in zip(line, line[1:]):
        length = ((bx - ax) ** 2 + (by - ay) ** 2) ** 0.5
        ex, ey = (bx - ax) / length, (by - ay) / length
        if kind == "Points":
            slab = vtkPlanes()
            normals, origins = vtkPoints(), vtkPoints()
            for (nx, ny), (ox, oy) in [((ey, -ex), (ax + ey * POINT_DISTANCE, ay - ex * POINT_DISTANCE)),
                                       ((-ey, ex), (ax - ey * POINT_DISTANCE, ay + ex * POINT_DISTANCE)),
                                       ((-ex, -ey), (ax, ay)), ((ex, ey), (bx, by))]:
                normals.InsertNextPoint(nx, ny, 0.0)
                origins.InsertNextPoint(ox, oy, 0.0)
            slab.SetPoints(origins)
            array = vtkDoubleArray()
            array.SetNumberOfComponents(3)
            for k in range(4):
                array.InsertNextTuple(normals.GetPoint(k))
            slab.SetNormals(array)
            extract = vtkExtractPoints()
            extract.SetInputData(data)
            extract.SetImplicitFunction(slab)
            extract.Update()
            pieces += extract.GetOutput().GetNumberOfPoints()
            continue
        plane = vtkPlane()
        plane.SetOrigin(ax, ay, 0.0)
        plane.SetNormal(ey, -ex, 0.0)
        cutter = vtkCutter()
        cutter.SetInputData(data)
        cutter.SetCutFunction(plane)
        if kind in ("Tin", "Elevation"):
            stripper = vtkStripper()
            stripper.SetInputConnection(cutter.GetOutputPort())
            stripper.JoinContiguousSegmentsOn()
            stripper.Update()
            pieces += stripper.GetOutput().GetNumberOfCells()
        else:
            cutter.Update()
            pieces += cutter.GetOutput().GetNumberOfCells()
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"seconds": seconds, "pieces": pieces, "peak_mib": peak, "items": items}))


def ours(binary, kind, size, segments):
    name = f"BM_CrossSection{kind}/{size}/{segments}/real_time"
    out = subprocess.run([binary, f"--benchmark_filter=^{name}$", "--benchmark_format=json",
                          "--benchmark_min_time=1"], check=True, capture_output=True, text=True).stdout
    b = json.loads(out)["benchmarks"][0]
    return {"seconds": b["real_time"] / 1000.0, "chains": b["chains"], "peak_mib": b["peak_rss_mib"]}


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--vtk":
        vtk_case(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return 0
    binary = sys.argv[1]
    kinds = set(sys.argv[2:])
    print(f"{'case':<22}{'ours s':>10}{'VTK s':>10}{'ratio':>8}{'ours MiB':>10}{'VTK MiB':>10}{'chains':>8}{'VTK cells':>10}")
    for kind, size, segments in CASES:
        if kinds and kind not in kinds:
            continue
        mine = ours(binary, kind, size, segments)
        theirs = json.loads(subprocess.run([sys.executable, __file__, "--vtk", kind, str(size), str(segments)],
                                           check=True, capture_output=True, text=True).stdout)
        print(f"{kind + ' ' + str(size) + ' x' + str(segments):<22}{mine['seconds']:>10.3f}{theirs['seconds']:>10.3f}"
              f"{mine['seconds'] / theirs['seconds']:>8.2f}{mine['peak_mib']:>10.0f}{theirs['peak_mib']:>10.0f}"
              f"{mine['chains']:>8.0f}{theirs['pieces']:>10}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
