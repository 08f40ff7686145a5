"""Counts of STL files as numpy-stl reads them: one line per file,
"name facets distinct_corners", where distinct corners compare the 12 bytes
of their three 32-bit floats (so 0.0 and -0.0 differ). A file of exactly
84 + 50 n bytes is read as binary, every other as ASCII (numpy-stl's own
guess takes an indented "solid" line for binary, so the indent goes). Exit code 3: no numpy-stl."""
import io
import os
import struct
import sys

try:
    import numpy as np
    from stl import mesh, stl
except ImportError:
    sys.exit(3)

for path in sys.argv[1:]:
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(84)
    binary = len(head) == 84 and size == 84 + 50 * struct.unpack("<I", head[80:84])[0]
    if binary:
        m = mesh.Mesh.from_file(path, mode=stl.Mode.BINARY)
    else:
        # numpy-stl wants "solid" at byte 0; some exporters indent it.
        with open(path, "rb") as f:
            text = f.read().lstrip(b" \t")
        m = mesh.Mesh.from_file(path, fh=io.BytesIO(text), mode=stl.Mode.ASCII, speedups=False)
    corners = np.ascontiguousarray(m.vectors.reshape(-1, 3).astype(np.float32))
    keys = corners.view(np.dtype((np.void, 12))).reshape(-1)
    print(os.path.basename(path), len(m.vectors), len(np.unique(keys)))
