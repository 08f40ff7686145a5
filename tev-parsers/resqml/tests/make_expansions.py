"""The files past the memory budget of this folder's reader, for the
reader-bounds tables (tev-api/tests/reader_bounds/): FORMS maps each form
the tables name to the function that writes its files into OUT_DIR, about
BYTES bytes of decoded values, and returns the main file's name. The
tables' make_expansions.py runs them.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def resqml(out, n_bytes):
    """A TIN whose points (n x 3 doubles) and triangles (n x 3 integers) are
    gzip-compressed zeros: each array half the total."""
    sys.path.insert(0, HERE)
    import h5py
    import numpy as np
    from make_packages import CT_EML, HDF, Package, object_part, proxy
    from make_readers import CRS_PLAIN, crs, tin, uid
    n = max(3, n_bytes // 48)
    packed = {"chunks": (min(n, 1 << 16), 3), "compression": "gzip", "compression_opts": 1}
    with h5py.File(os.path.join(out, "tin.h5"), "w") as f:
        for name, dtype in (("points", "<f8"), ("triangles", "<i8")):
            d = f.create_dataset(name, shape=(n, 3), dtype=dtype, **packed)
            zeros = np.zeros((1 << 16, 3), dtype=dtype)
            for at in range(0, n, 1 << 16):
                d[at:at + min(1 << 16, n - at)] = zeros[:min(1 << 16, n - at)]
    pkg = Package(os.path.join(out, "tin.epc"))
    object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF), media=CT_EML,
                relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                "externalResource", "tin.h5")])
    object_part(pkg, "obj_LocalDepth3dCrs", CRS_PLAIN, crs(CRS_PLAIN), relationships=[])
    object_part(pkg, "obj_TriangulatedSetRepresentation", uid(1), tin(uid(1), [(n, "/triangles", "/points")]),
                relationships=[])
    pkg.close()
    return "tin.epc"


def resqml_grids(out, n_bytes, ijk):
    """A Grid2d whose heights and one node property, or an IJK lattice
    whose two cell properties, are n gzip-compressed zero doubles each:
    each array half the total."""
    sys.path.insert(0, HERE)
    import h5py
    import numpy as np
    from make_packages import CT_EML, HDF, Package, object_part, proxy, rel_to
    from make_readers import CRS_PLAIN, crs, grid2d, prop, spacing, uid
    nf = 1000
    ns = max(1, n_bytes // 16 // nf)
    block = 1 << 6
    with h5py.File(os.path.join(out, "grid.h5"), "w") as f:
        shape = (ns, 1, nf) if ijk else (ns, nf)
        chunks = (min(ns, block),) + shape[1:]
        zeros = np.zeros(chunks, dtype="<f8")
        for name in ("a", "b"):
            d = f.create_dataset(name, shape=shape, dtype="<f8", chunks=chunks, compression="gzip",
                                 compression_opts=1)
            for at in range(0, ns, block):
                d[at:at + min(block, ns - at)] = zeros[:min(block, ns - at)]
    pkg = Package(os.path.join(out, "grid.epc"))
    object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF), media=CT_EML,
                relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                "externalResource", "grid.h5")])
    object_part(pkg, "obj_LocalDepth3dCrs", CRS_PLAIN, crs(CRS_PLAIN), relationships=[])
    if ijk:
        from make_ijk import CRS_UP, ijk as ijk_xml, prop as ijk_prop
        object_part(pkg, "obj_LocalDepth3dCrs", CRS_UP, crs(CRS_UP), relationships=[])
        lattice = ((0, 0, 0), [((0, 0, -5), 1, ns), ((0, 10, 0), 1, 1), ((10, 0, 0), 1, nf)])
        object_part(pkg, "obj_IjkGridRepresentation", uid(1),
                    ijk_xml(uid(1), "cube", nf, 1, ns, lattice, pillars=("const", "true", (nf + 1) * 2)),
                    relationships=[rel_to(uid(2), "obj_ContinuousProperty"), rel_to(uid(3), "obj_ContinuousProperty")])
        for n, name in ((2, "a"), (3, "b")):
            object_part(pkg, "obj_ContinuousProperty", uid(n),
                        ijk_prop("Continuous", uid(n), name, "cells", uid(1), "/" + name), relationships=[])
    else:
        offsets = [(0, 1, spacing(10, ns - 1)), (1, 0, spacing(10, nf - 1))]
        object_part(pkg, "obj_Grid2dRepresentation", uid(1), grid2d(uid(1), nf, ns, offsets, "/a"),
                    relationships=[rel_to(uid(2), "obj_ContinuousProperty")])
        object_part(pkg, "obj_ContinuousProperty", uid(2),
                    prop("Continuous", uid(2), "b", "nodes", uid(1), "obj_Grid2dRepresentation", [(None, "/b")]),
                    relationships=[])
    pkg.close()
    return "grid.epc"


FORMS = {
    "resqml": resqml,
    "resqml_grid2d": lambda out, n: resqml_grids(out, n, False),
    "resqml_ijk": lambda out, n: resqml_grids(out, n, True),
}
