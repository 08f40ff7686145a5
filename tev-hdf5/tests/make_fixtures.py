"""Writes the HDF5 fixtures of the layer's tests with h5py.

make_fixtures.py write OUT_DIR   -> fixtures.h5 (+ its external files)
make_fixtures.py check FILE      -> prints name=sum lines of every dataset
make_fixtures.py one-chunk FILE  -> "zeros": 2^26 doubles, gzip-compressed in a single chunk
make_fixtures.py stored-chunks FILE -> "ten_rows": 10 points in a resizable array whose one
                                   gzip chunk holds 2^20 of them; "lzf": 1000 doubles
                                   through h5py's LZF filter
"""
import os
import sys
import zlib

# Debian's blosc filter plugin, for writing (and reading back) blosc chunks.
os.environ.setdefault("HDF5_PLUGIN_PATH", "/usr/lib/x86_64-linux-gnu/hdf5/serial/plugins")

import h5py  # noqa: E402
import numpy as np  # noqa: E402


def write(out):
    grid = np.arange(12, dtype="f8").reshape(4, 3) * 0.5
    big = (np.arange(300 * 1000, dtype="f8") * 0.25).reshape(300, 1000)
    with h5py.File(os.path.join(out, "other.h5"), "w") as o:
        o["x"] = np.arange(4, dtype="f8")
    with open(os.path.join(out, "raw.bin"), "wb") as raw:
        raw.write(np.arange(4, dtype="<f8").tobytes())
    with h5py.File(os.path.join(out, "fixtures.h5"), "w") as f:
        f["a/grid"] = grid
        f["i32"] = np.array([-7, 0, 2147483647], dtype="i4")
        f["i8"] = np.array([-1, 0, 1, 2], dtype="i1")
        f["u8"] = np.array([0, 1, 255], dtype="u1")
        f["f32"] = np.array([1.5, -2.25], dtype="f4")
        f["flags"] = np.array([True, False, True])
        f["scalar"] = np.float64(42.0)
        f["empty"] = np.zeros((0, 3), dtype="f8")
        f.create_dataset("deflate", data=big, chunks=(7, 130), compression="gzip", compression_opts=4)
        f.create_dataset("blosc", data=big, chunks=(16, 256), compression=32001,
                         compression_opts=(2, 2, 8, 16 * 256 * 8, 5, 1, 0))
        # The layouts other programs write: chunks larger than the
        # library's own 1 MiB cache (3 MiB chunks of points, shuffled),
        # one chunk for a whole grid, and rows of chunks that together
        # outgrow that cache. Every value is its flat index / 4.
        n = 3 * 2 ** 17 + 5
        f.create_dataset("gzip_big_chunks", data=(np.arange(3 * n, dtype="f8") * 0.25).reshape(n, 3),
                         chunks=(2 ** 17, 3), compression="gzip", compression_opts=6, shuffle=True)
        f.create_dataset("gzip_one_chunk", data=(np.arange(26 * 41 * 37, dtype="f8") * 0.25).reshape(26, 41, 37),
                         chunks=(26, 41, 37), compression="gzip", compression_opts=6)
        f.create_dataset("gzip_chunk_rows", data=(np.arange(200 * 3000, dtype="f8") * 0.25).reshape(200, 3000),
                         chunks=(50, 1000), compression="gzip", compression_opts=1)
        # Chunks of whole layers, the last one cut short by the extent.
        f.create_dataset("gzip_layers", data=(np.arange(7 * 60 * 80, dtype="f8") * 0.25).reshape(7, 60, 80),
                         chunks=(3, 60, 80), compression="gzip", compression_opts=4)
        # A gzip chunk whose deflate stream is cut and ends in junk bytes.
        d = f.create_dataset("damaged", shape=(2,), dtype="<f8", chunks=(2,), compression="gzip", compression_opts=4)
        d.id.write_direct_chunk((0,), zlib.compress(bytes(16))[:-6] + b"\xff" * 6)
        f["soft"] = h5py.SoftLink("/a/grid")
        f["soft_group"] = h5py.SoftLink("/a")
        f["ext"] = h5py.ExternalLink("other.h5", "/x")
        f.create_dataset("external_storage", shape=(4,), dtype="<f8", external=[("raw.bin", 0, 32)])
        layout = h5py.VirtualLayout(shape=(4,), dtype="f8")
        layout[:] = h5py.VirtualSource("other.h5", "x", shape=(4,))
        f.create_virtual_dataset("virtual", layout)


def stored_chunks(path):
    with h5py.File(path, "w") as f:
        f.create_dataset("ten_rows", data=np.arange(30, dtype="f8").reshape(10, 3), maxshape=(None, 3),
                         chunks=(2 ** 20, 3), compression="gzip")
        f.create_dataset("lzf", data=np.arange(1000, dtype="f8"), chunks=(100,), compression="lzf")


def check(path):
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            if isinstance(obj, h5py.Dataset):
                data = obj[()]
                print(f"{name}={np.asarray(data, dtype='f8').sum():.3f} shape={list(obj.shape)}")
        f.visititems(visit)


def one_chunk(path):
    n = 1 << 26
    with h5py.File(path, "w") as f:
        f.create_dataset("zeros", data=np.zeros(n, dtype="f8"), chunks=(n,), compression="gzip", compression_opts=9)


if __name__ == "__main__":
    {"write": write, "check": check, "one-chunk": one_chunk, "stored-chunks": stored_chunks}[sys.argv[1]](sys.argv[2])
