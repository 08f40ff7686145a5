"""Times a peer on a mesh file and prints the seconds of the operation alone
(the interpreter's start and imports excluded).

    mesh_peers.py vtk-stl FILE        vtkSTLReader (shares vertices)
    mesh_peers.py numpy-stl FILE      numpy-stl Mesh.from_file
    mesh_peers.py numpy-stl-save FILE OUT   numpy-stl save (binary) of FILE's mesh to OUT
"""
import sys
import time

mode, path = sys.argv[1], sys.argv[2]
if mode == "vtk-stl":
    import vtk

    reader = vtk.vtkSTLReader()
    reader.SetFileName(path)
    start = time.perf_counter()
    reader.Update()
    took = time.perf_counter() - start
    assert reader.GetOutput().GetNumberOfCells() > 0
elif mode == "numpy-stl":
    from stl import mesh, stl

    start = time.perf_counter()
    m = mesh.Mesh.from_file(path, speedups=True)
    took = time.perf_counter() - start
elif mode == "numpy-stl-save":
    from stl import mesh, stl

    m = mesh.Mesh.from_file(path)
    start = time.perf_counter()
    m.save(sys.argv[3], mode=stl.Mode.BINARY)
    took = time.perf_counter() - start
else:
    sys.exit(f"unknown mode {mode}")
print(took)
