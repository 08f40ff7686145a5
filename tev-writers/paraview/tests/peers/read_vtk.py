"""Reads legacy VTK files with VTK's own reader (python3-vtk9,
vtkDataSetReader) and prints one JSON object per file, one line each: the
data set's class, its points, its cells (type and point ids), and every
point and cell array (name, VTK type name, values; NaN and the infinities as
texts). Exit code 3: no python3-vtk9."""
import json
import math
import sys

try:
    from vtkmodules.vtkIOLegacy import vtkDataSetReader
except ImportError:
    sys.exit(3)


def number(v):
    if isinstance(v, float) and not math.isfinite(v):
        return str(v)
    return v


def arrays(data):
    out = []
    for i in range(data.GetNumberOfArrays()):
        a = data.GetAbstractArray(i)
        values = [number(a.GetTuple1(k)) if a.GetDataTypeAsString() in ("float", "double")
                  else int(a.GetVariantValue(k).ToTypeInt64())
                  for k in range(a.GetNumberOfTuples())]
        out.append({"name": a.GetName(), "type": a.GetDataTypeAsString(), "values": values})
    return out


for path in sys.argv[1:]:
    r = vtkDataSetReader()
    r.SetFileName(path)
    r.ReadAllScalarsOn()
    r.ReadAllColorScalarsOn()
    r.Update()
    d = r.GetOutput()
    if d is None:
        print(json.dumps({"error": "no data set"}))
        continue
    points = [number(c) for i in range(d.GetNumberOfPoints()) for c in d.GetPoint(i)]
    cells = []
    for i in range(d.GetNumberOfCells()):
        c = d.GetCell(i)
        cells.append([c.GetCellType()] + [c.GetPointId(k) for k in range(c.GetNumberOfPoints())])
    out = {"class": d.GetClassName(), "points": points, "cells": cells,
           "point_data": arrays(d.GetPointData()), "cell_data": arrays(d.GetCellData())}
    if hasattr(d, "GetDimensions"):
        out["dimensions"] = list(d.GetDimensions())
    if hasattr(d, "GetOrigin"):
        out["origin"] = list(d.GetOrigin())
        out["spacing"] = list(d.GetSpacing())
    print(json.dumps(out))
