"""Measures the cells of legacy VTK files with VTK's own filter
(python3-vtk9: vtkDataSetReader, vtkCellSizeFilter) and prints one JSON
object per file, one line each: the volume of every cell in order. Exit
code 3: no python3-vtk9."""
import json
import sys

try:
    from vtkmodules.vtkFiltersVerdict import vtkCellSizeFilter
    from vtkmodules.vtkIOLegacy import vtkDataSetReader
except ImportError:
    sys.exit(3)

for path in sys.argv[1:]:
    r = vtkDataSetReader()
    r.SetFileName(path)
    f = vtkCellSizeFilter()
    f.SetInputConnection(r.GetOutputPort())
    f.ComputeVertexCountOff()
    f.ComputeLengthOff()
    f.ComputeAreaOff()
    f.ComputeVolumeOn()
    f.Update()
    volumes = f.GetOutput().GetCellData().GetArray("Volume")
    print(json.dumps({"volumes": [volumes.GetValue(i) for i in range(volumes.GetNumberOfTuples())]}))
