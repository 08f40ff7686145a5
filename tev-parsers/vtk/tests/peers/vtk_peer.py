"""VTK's own Python package as the independent side of the reader tests.

  vtk_peer.py write DIR   writes every fixture (each data set kind in every
                          legacy and XML form) into DIR and prints a JSON list
                          of {file, kind, twin}
  vtk_peer.py read FILE.. prints, per file, what VTK reads back: points,
                          cells and the one-component arrays of point and
                          cell data (JSON)
  vtk_peer.py meshio FILE..  the points and one-component point arrays that
                          meshio reads, or null where it cannot read a file
"""
import json
import os
import sys

import numpy as np
import vtk
from vtk.util import numpy_support as ns


def array(values, name, dtype):
    a = ns.numpy_to_vtk(np.array(values, dtype=dtype), deep=1)
    a.SetName(name)
    return a


def points(coords):
    p = vtk.vtkPoints()
    p.SetData(ns.numpy_to_vtk(np.array(coords, dtype=np.float64), deep=1))
    return p


def poly_points():
    pd = vtk.vtkPolyData()
    pd.SetPoints(points([[0, 0, 0], [1, 2, 3], [4.5, 5, 6], [-1, 0.25, 7]]))
    pd.GetPointData().AddArray(array([10, -3, 200, 7], "code", np.int32))
    pd.GetPointData().AddArray(array([0.5, 1.5, 2.5, 3.5], "depth", np.float64))
    return pd


def poly_lines():
    pd = vtk.vtkPolyData()
    pd.SetPoints(points([[i, i * i, 0] for i in range(10)]))
    lines = vtk.vtkCellArray()
    # (VTK's own XML writers fail on a line of one point; the reader's
    # tests write that case themselves.)
    for cell in ([0, 1, 2], [3, 4], [5, 6, 7, 8, 9]):
        lines.InsertNextCell(len(cell), cell)
    pd.SetLines(lines)
    pd.GetCellData().AddArray(array([1.5, 2.5, 4.5], "weight", np.float32))
    pd.GetPointData().AddArray(array(list(range(10)), "index", np.int64))
    return pd


def ug(cell_type, corners, cells, point_array, cell_array):
    g = vtk.vtkUnstructuredGrid()
    g.SetPoints(points(corners))
    for c in cells:
        g.InsertNextCell(cell_type, len(c), c)
    if point_array is not None:
        g.GetPointData().AddArray(point_array)
    if cell_array is not None:
        g.GetCellData().AddArray(cell_array)
    return g


def tin():
    corners = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 1], [2, 0, 0.5]]
    return ug(vtk.VTK_TRIANGLE, corners, [[0, 1, 2], [1, 3, 2], [1, 4, 3]],
              array([200, 3, 7, 1, 0], "class", np.uint8), array([-56, 0, 12], "zone", np.int8))


def tetra():
    corners = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]]
    return ug(vtk.VTK_TETRA, corners, [[0, 1, 2, 3], [1, 2, 3, 4]],
              array([1.0, 2.0, 3.0, 4.0, 5.0], "temperature", np.float64), array([0.25, 0.75], "porosity", np.float32))


def elevation():
    n, m = 4, 3
    corners = [[10 + 2.0 * i, 20 + 3.0 * j, (i * 7 + j * 3) % 5 + 0.5] for j in range(m) for i in range(n)]
    cells = [[j * n + i, j * n + i + 1, (j + 1) * n + i + 1, (j + 1) * n + i] for j in range(m - 1) for i in range(n - 1)]
    return ug(vtk.VTK_QUAD, corners, cells, array([float(k) for k in range(n * m)], "h2", np.float32), None)


def image_cells():
    img = vtk.vtkImageData()
    img.SetDimensions(3, 4, 5)
    img.SetSpacing(1, 2, 3)
    img.SetOrigin(1.5, 2, 0)
    img.GetCellData().AddArray(array([float(k) * 0.5 for k in range(2 * 3 * 4)], "density", np.float32))
    return img


def image_points():
    img = vtk.vtkImageData()
    img.SetDimensions(3, 4, 2)
    img.SetSpacing(0.5, 0.5, 1)
    img.GetPointData().AddArray(array(list(range(24)), "facies", np.int16))
    return img


def sgrid():
    g = vtk.vtkStructuredGrid()
    g.SetDimensions(3, 2, 2)
    g.SetPoints(points([[i + 0.1 * j, j, k + 0.01 * i] for k in range(2) for j in range(2) for i in range(3)]))
    g.GetPointData().AddArray(array([float(k) for k in range(12)], "pressure", np.float64))
    return g


DATASETS = {
    "points": (poly_points, "vtp"),
    "lines": (poly_lines, "vtp"),
    "tin": (tin, "vtu"),
    "tetra": (tetra, "vtu"),
    "elevation": (elevation, "vtu"),
    "image_cells": (image_cells, "vti"),
    "image_points": (image_points, "vti"),
    "sgrid": (sgrid, "vts"),
}

XML_WRITERS = {
    "vtp": vtk.vtkXMLPolyDataWriter,
    "vtu": vtk.vtkXMLUnstructuredGridWriter,
    "vti": vtk.vtkXMLImageDataWriter,
    "vts": vtk.vtkXMLStructuredGridWriter,
}


def write_all(out):
    listing = []
    for name, (make, ext) in DATASETS.items():
        data = make()
        twin = f"{name}_ascii42.vtk"
        for version in (42, 51):
            for binary in (False, True):
                w = vtk.vtkDataSetWriter()
                w.SetInputData(data)
                w.SetFileVersion(version)
                if binary:
                    w.SetFileTypeToBinary()
                f = f"{name}_{'binary' if binary else 'ascii'}{version}.vtk"
                w.SetFileName(os.path.join(out, f))
                w.Write()
                listing.append({"file": f, "kind": name, "twin": twin})
        forms = [
            ("ascii", lambda w: w.SetDataModeToAscii()),
            ("inline", lambda w: (w.SetDataModeToBinary(), w.SetCompressorTypeToNone())),
            ("inline_zlib", lambda w: (w.SetDataModeToBinary(), w.SetCompressorTypeToZLib())),
            ("raw", lambda w: (w.SetDataModeToAppended(), w.EncodeAppendedDataOff(), w.SetCompressorTypeToNone())),
            ("raw64", lambda w: (w.SetDataModeToAppended(), w.EncodeAppendedDataOff(), w.SetCompressorTypeToNone(),
                                 w.SetHeaderTypeToUInt64())),
            ("base64", lambda w: (w.SetDataModeToAppended(), w.EncodeAppendedDataOn(), w.SetCompressorTypeToNone())),
            ("zlib", lambda w: (w.SetDataModeToAppended(), w.EncodeAppendedDataOff(), w.SetCompressorTypeToZLib())),
            ("zlib64", lambda w: (w.SetDataModeToAppended(), w.EncodeAppendedDataOn(), w.SetCompressorTypeToZLib(),
                                  w.SetHeaderTypeToUInt64())),
            ("lz4", lambda w: (w.SetDataModeToAppended(), w.EncodeAppendedDataOff(), w.SetCompressorTypeToLZ4())),
            ("lzma", lambda w: (w.SetDataModeToAppended(), w.EncodeAppendedDataOff(), w.SetCompressorTypeToLZMA())),
            ("big", lambda w: (w.SetDataModeToAppended(), w.EncodeAppendedDataOff(), w.SetCompressorTypeToNone(),
                               w.SetByteOrderToBigEndian())),
            ("big_zlib64", lambda w: (w.SetDataModeToBinary(), w.SetCompressorTypeToZLib(), w.SetHeaderTypeToUInt64(),
                                      w.SetByteOrderToBigEndian())),
        ]
        for form, setup in forms:
            w = XML_WRITERS[ext]()
            w.SetInputData(data)
            setup(w)
            # Small blocks, so that arrays span several compressed blocks
            # (VTK's LZ4 compressor fails on blocks this small).
            if form != "lz4":
                w.SetBlockSize(64)
            f = f"{name}_{form}.{ext}"
            w.SetFileName(os.path.join(out, f))
            w.Write()
            listing.append({"file": f, "kind": name, "twin": twin})
    # A parallel unstructured grid with its one piece in a file of its own.
    p = vtk.vtkXMLPUnstructuredGridWriter()
    p.SetInputData(tin())
    p.SetNumberOfPieces(1)
    p.SetFileName(os.path.join(out, "tin_parallel.pvtu"))
    p.Write()
    listing.append({"file": "tin_parallel.pvtu", "kind": "tin", "twin": "tin_ascii42.vtk"})
    print(json.dumps(listing))


def read_one(path):
    if path.endswith(".vtk"):
        r = vtk.vtkDataSetReader()
        r.ReadAllScalarsOn()
        r.ReadAllFieldsOn()
    else:
        r = vtk.vtkXMLGenericDataObjectReader()
    r.SetFileName(path)
    r.Update()
    d = r.GetOutput()
    out = {"points": [], "cells": [], "point_data": {}, "cell_data": {}}
    if hasattr(d, "GetPoints") and d.GetPoints() is not None:
        out["points"] = ns.vtk_to_numpy(d.GetPoints().GetData()).astype(float).ravel().tolist()
    if isinstance(d, (vtk.vtkUnstructuredGrid, vtk.vtkPolyData)):
        for k in range(d.GetNumberOfCells()):
            ids = d.GetCell(k).GetPointIds()
            out["cells"].append([ids.GetId(i) for i in range(ids.GetNumberOfIds())])
    for key, data in (("point_data", d.GetPointData()), ("cell_data", d.GetCellData())):
        for i in range(data.GetNumberOfArrays()):
            a = data.GetArray(i)
            if a is None or a.GetNumberOfComponents() != 1:
                continue
            out[key][a.GetName()] = ns.vtk_to_numpy(a).astype(float).tolist()
    return out


def read_meshio(path):
    try:
        import contextlib
        import meshio
        # meshio reports what it skips on standard output.
        with contextlib.redirect_stdout(sys.stderr):
            m = meshio.read(path)
    except (Exception, SystemExit):  # noqa: BLE001 - meshio exits on some files it cannot read
        return None
    out = {"points": np.asarray(m.points, dtype=float).ravel().tolist(), "point_data": {}}
    for name, values in m.point_data.items():
        values = np.asarray(values)
        if values.ndim == 1 or (values.ndim == 2 and values.shape[1] == 1):
            out["point_data"][name] = values.astype(float).ravel().tolist()
    return out


def main():
    if sys.argv[1] == "write":
        write_all(sys.argv[2])
    elif sys.argv[1] == "meshio":
        print(json.dumps({os.path.basename(f): read_meshio(f) for f in sys.argv[2:]}))
    else:
        print(json.dumps({os.path.basename(f): read_one(f) for f in sys.argv[2:]}))


if __name__ == "__main__":
    main()
