"""The peers of the VTK reader's benchmark.

  vtk_bench_peer.py write DIR SCALE   writes the benchmark's files for SCALE
                                      (1 or 8): image data of 1.25e6·SCALE
                                      cells (XML appended zlib and LZ4), a TIN
                                      of 2.5e5·SCALE triangles (VTU raw and
                                      zlib, legacy binary and ASCII)
  vtk_bench_peer.py once FILE [PEER]  one read by PEER (vtk, the default:
                                      VTK's reader of the file's form; or
                                      meshio): its seconds, the process's
                                      peak resident memory and the read's
                                      extra (its peak beyond the process
                                      before it) in MB; exit 1 where the
                                      peer cannot read the file
"""
import resource
import contextlib
import json
import os
import sys
import time

import numpy as np
import vtk
from vtk.util import numpy_support as ns


def image(scale):
    n = round((1.25e6 * scale) ** (1 / 3))
    dims = (n + 1, n + 1, int(1.25e6 * scale / (n * n)) + 1)
    img = vtk.vtkImageData()
    img.SetDimensions(*dims)
    img.SetSpacing(1, 1, 1)
    cells = (dims[0] - 1) * (dims[1] - 1) * (dims[2] - 1)
    a = ns.numpy_to_vtk(np.random.default_rng(1).random(cells).astype(np.float32), deep=1)
    a.SetName("density")
    img.GetCellData().AddArray(a)
    return img


def tin(scale):
    tris = int(2.5e5 * scale)
    cols = 500
    rows = tris // (2 * cols) + 1
    xs, ys = np.meshgrid(np.arange(cols + 1, dtype=np.float64), np.arange(rows + 1, dtype=np.float64))
    pts = np.stack([xs.ravel(), ys.ravel(), np.sin(xs.ravel()) * 3], axis=1)
    i, j = np.meshgrid(np.arange(cols), np.arange(rows))
    a = (j * (cols + 1) + i).ravel()
    t = np.concatenate([np.stack([a, a + 1, a + cols + 1], 1), np.stack([a + 1, a + cols + 2, a + cols + 1], 1)])[:tris]
    g = vtk.vtkUnstructuredGrid()
    p = vtk.vtkPoints()
    p.SetData(ns.numpy_to_vtk(pts, deep=1))
    g.SetPoints(p)
    cells = vtk.vtkCellArray()
    offsets = ns.numpy_to_vtkIdTypeArray(np.arange(0, 3 * len(t) + 1, 3, dtype=np.int64), deep=1)
    conn = ns.numpy_to_vtkIdTypeArray(t.ravel().astype(np.int64), deep=1)
    cells.SetData(offsets, conn)
    g.SetCells(vtk.VTK_TRIANGLE, cells)
    d = ns.numpy_to_vtk(pts[:, 2].copy(), deep=1)
    d.SetName("height")
    g.GetPointData().AddArray(d)
    return g


def write(out, scale):
    img = image(scale)
    for name, comp in (("zlib", "ZLib"), ("lz4", "LZ4")):
        w = vtk.vtkXMLImageDataWriter()
        w.SetInputData(img)
        w.SetDataModeToAppended()
        w.EncodeAppendedDataOff()
        getattr(w, "SetCompressorTypeTo" + comp)()
        w.SetFileName(os.path.join(out, f"image_{name}_{scale}.vti"))
        w.Write()
    g = tin(scale)
    # Every encoding of the XML form: appended raw or base64, inline base64
    # or text, plain or zlib blocks.
    for name, mode, encode, comp in (
        ("raw", "Appended", False, None),
        ("zlib", "Appended", False, "ZLib"),
        ("b64appended", "Appended", True, None),
        ("inline", "Binary", False, None),
        ("inline_zlib", "Binary", False, "ZLib"),
        ("xmlascii", "Ascii", False, None),
    ):
        w = vtk.vtkXMLUnstructuredGridWriter()
        w.SetInputData(g)
        getattr(w, "SetDataModeTo" + mode)()
        w.SetEncodeAppendedData(encode)
        if comp:
            w.SetCompressorTypeToZLib()
        else:
            w.SetCompressorTypeToNone()
        w.SetFileName(os.path.join(out, f"tin_{name}_{scale}.vtu"))
        w.Write()
    for name, binary in (("binary", True), ("ascii", False)):
        w = vtk.vtkUnstructuredGridWriter()
        w.SetInputData(g)
        if binary:
            w.SetFileTypeToBinary()
        w.SetFileName(os.path.join(out, f"tin_{name}_{scale}.vtk"))
        w.Write()


def reader_of(path):
    if path.endswith(".vti"):
        return vtk.vtkXMLImageDataReader
    if path.endswith(".vtu"):
        return vtk.vtkXMLUnstructuredGridReader
    return vtk.vtkUnstructuredGridReader


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def start_peak():
    """A new peak from here (the high-water mark falls back to the present
    resident size); the resident KiB it starts from."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status_kib("VmRSS")


def once(path, peer):
    if peer == "meshio":
        import meshio
        base = start_peak()
        t = time.perf_counter()
        try:
            with contextlib.redirect_stdout(sys.stderr):
                meshio.read(path)
        except (Exception, SystemExit):  # noqa: BLE001 - a form meshio cannot read
            sys.exit(1)
        seconds = time.perf_counter() - t
    else:
        base = start_peak()
        r = reader_of(path)()
        t = time.perf_counter()
        r.SetFileName(path)
        r.Update()
        seconds = time.perf_counter() - t
    # The extra memory of the read: its peak beyond the process before it,
    # as our side measures its own.
    extra = (status_kib("VmHWM") - base) / 1024
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"seconds": seconds, "peak_MB": peak, "extra_MB": extra}))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2], int(sys.argv[3]))
    else:
        once(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "vtk")
