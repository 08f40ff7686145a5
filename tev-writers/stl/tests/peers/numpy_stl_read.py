"""Reads binary STL files with numpy-stl and prints, per file in argument
order, the facet count, the largest deviation of a normal's length from 1 and every
corner as three float32 bit patterns in hex. Exit code 3: no numpy-stl."""
import sys

try:
    import numpy as np
    from stl import mesh, stl
except ImportError:
    sys.exit(3)

for path in sys.argv[1:]:
    # The normals as written (numpy-stl would otherwise recompute them in 32 bits).
    m = mesh.Mesh.from_file(path, calculate_normals=False, mode=stl.Mode.BINARY)
    n = len(m.vectors)
    dev = float(np.max(np.abs(np.linalg.norm(m.normals.astype(np.float64), axis=1) - 1.0))) if n else 0.0
    bits = np.ascontiguousarray(m.vectors.astype("<f4")).view("<u4").reshape(-1)
    print(n, repr(dev), " ".join(f"{b:08x}" for b in bits))
