"""Peers of the viewer writers' benchmark. Each prints the seconds of the
timed work alone (interpreter start, imports and the untimed preparation
excluded).

    viewer_peers.py i3s-pack PACKAGE OUT   unpacks PACKAGE's resources (untimed), then
                                           gzip-compresses them (level 6) and stores them
                                           in a zip archive OUT, as our writer does
    viewer_peers.py vtk-write FILE OUT     reads FILE with vtkUnstructuredGridReader
                                           (untimed), then vtkUnstructuredGridWriter
                                           writes it as BINARY to OUT
"""
import gzip
import sys
import time
import zipfile

mode = sys.argv[1]
if mode == "i3s-pack":
    with zipfile.ZipFile(sys.argv[2]) as z:
        resources = [(i.filename, z.read(i)) for i in z.infolist()]
    resources = [(n[:-3], gzip.decompress(d)) if n.endswith(".gz") else (n, d) for n, d in resources]
    start = time.perf_counter()
    with zipfile.ZipFile(sys.argv[3], "w", compression=zipfile.ZIP_STORED) as out:
        for name, data in resources:
            if name == "metadata.json":
                out.writestr(name, data)
            else:
                out.writestr(name + ".gz", gzip.compress(data, compresslevel=6))
    took = time.perf_counter() - start
elif mode == "vtk-write":
    from vtkmodules.vtkIOLegacy import vtkUnstructuredGridReader, vtkUnstructuredGridWriter

    reader = vtkUnstructuredGridReader()
    reader.SetFileName(sys.argv[2])
    reader.ReadAllScalarsOn()
    reader.Update()
    writer = vtkUnstructuredGridWriter()
    writer.SetInputData(reader.GetOutput())
    writer.SetFileName(sys.argv[3])
    writer.SetFileTypeToBinary()
    start = time.perf_counter()
    writer.Write()
    took = time.perf_counter() - start
else:
    sys.exit(f"unknown mode {mode}")
print(took)
