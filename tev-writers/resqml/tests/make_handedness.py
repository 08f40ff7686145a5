#!/usr/bin/python3
"""Writes handedness.epc and handedness.h5 into OUT_DIR with the RESQML
reader tests' own builders (zipfile, lxml and h5py): IJK grids whose first
cell has a node without coordinates, beside a live twin.

  make_handedness.py OUT_DIR

  live      2 x 2 x 1, right-handed, every pillar defined
  dead      the same nodes, pillar 0 undefined (its nodes NaN): still
            right-handed, as every cell with eight live corners shows (the
            reader's stand-in positions for the dead nodes make the first
            cell look left-handed)
  turned    4 x 3 x 4 corner-point grid in a CRS turned by 30 degrees, K
            falling in a z-up CRS (left-handed), corner pillar (0, 0)
            undefined
"""
import os
import sys

import h5py
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tev-parsers", "resqml", "tests"))
from make_ijk import ijk  # noqa: E402
from make_packages import CT_EML, HDF, Package, object_part, proxy  # noqa: E402
from make_readers import crs  # noqa: E402

LIVE = "d0000000-0000-4000-8000-000000000001"
DEAD = "d0000000-0000-4000-8000-000000000002"
TURNED = "d0000000-0000-4000-8000-000000000003"
CRS = "d0000000-0000-4000-8000-0000000000a1"
CRS_TURNED = "d0000000-0000-4000-8000-0000000000a2"


def nodes(ni, nj, nk, x0, y0, z0, dz):
    """(nk + 1, nj + 1, ni + 1, 3) nodes, slightly sheared: x along I, y
    along J, z by dz per layer."""
    k, j, i = np.meshgrid(np.arange(nk + 1), np.arange(nj + 1), np.arange(ni + 1), indexing="ij")
    return np.stack([x0 + 10.0 * i + 0.25 * k, y0 + 10.0 * j, z0 + dz * k + 0.3 * i], axis=-1).astype("f8")


def main(out):
    os.makedirs(out, exist_ok=True)
    bool_enum = h5py.enum_dtype({"FALSE": 0, "TRUE": 1}, basetype="i1")
    with h5py.File(os.path.join(out, "handedness.h5"), "w") as f:
        live = nodes(2, 2, 1, 500.0, 700.0, 1000.0, 5.0)
        f["live"] = live
        dead = live.copy()
        dead[:, 0, 0, :] = np.nan
        f["dead"] = dead
        f.create_dataset("dead_pillars", data=np.array([0] + [1] * 8, dtype="i1"), dtype=bool_enum)
        turned = nodes(4, 3, 4, 200.0, 300.0, -500.0, -5.0)
        turned[:, 0, 0, :] = np.nan
        f["turned"] = turned
        f.create_dataset("turned_pillars", data=np.array([0] + [1] * 19, dtype="i1"), dtype=bool_enum)
    pkg = Package(os.path.join(out, "handedness.epc"))
    object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF), media=CT_EML,
                relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                "externalResource", "handedness.h5")])
    object_part(pkg, "obj_LocalDepth3dCrs", CRS, crs(CRS, x=1000, y=2000), relationships=[])
    object_part(pkg, "obj_LocalDepth3dCrs", CRS_TURNED, crs(CRS_TURNED, x=1000, y=2000, rotation="30"),
                relationships=[])
    object_part(pkg, "obj_IjkGridRepresentation", LIVE,
                ijk(LIVE, "live", 2, 2, 1, "/live", crs_uuid=CRS, pillars=("const", "true", 9)), relationships=[])
    object_part(pkg, "obj_IjkGridRepresentation", DEAD,
                ijk(DEAD, "dead", 2, 2, 1, "/dead", crs_uuid=CRS, pillars="/dead_pillars"), relationships=[])
    object_part(pkg, "obj_IjkGridRepresentation", TURNED,
                ijk(TURNED, "turned", 4, 3, 4, "/turned", crs_uuid=CRS_TURNED, pillars="/turned_pillars"),
                relationships=[])
    pkg.close()


if __name__ == "__main__":
    main(sys.argv[1])
