"""Compares an IJK grid of a source package with the one IJK grid of a
written package, as h5py and lxml read them: layer counts, K gaps, array
shapes, defined cells, and the pillar nodes placed by each package's local
CRS (x, y and elevation). Prints JSON."""
import json
import math
import sys
import zipfile

import h5py
import numpy as np
from lxml import etree

RESQML = "http://www.energistics.org/energyml/data/resqmlv2"
EML = "http://www.energistics.org/energyml/data/commonv2"
NS = {"r": RESQML, "e": EML}


def parts(epc):
    z = zipfile.ZipFile(epc)
    return {n: etree.fromstring(z.read(n)) for n in z.namelist()
            if n.startswith("obj_") and n.endswith(".xml")}


def number(root, path, default=0.0):
    e = root.find(path, NS)
    return float(e.text) if e is not None else default


def grid(epc, uuid):
    docs = parts(epc)
    h5 = h5py.File(epc[:-4] + ".h5", "r")
    root = next(d for n, d in docs.items() if "IjkGridRepresentation" in n and (uuid is None or uuid in n))
    out = {"nk": int(root.find("r:Nk", NS).text), "ni": int(root.find("r:Ni", NS).text),
           "nj": int(root.find("r:Nj", NS).text)}
    gaps = root.find("r:KGaps", NS)
    out["gaps"] = int(gaps.find("r:Count", NS).text) if gaps is not None else 0
    if gaps is not None:
        path = gaps.find("r:GapAfterLayer/r:Values/e:PathInHdfFile", NS).text
        out["gap_after_layer"] = [int(v) for v in h5[path][()]]
    geometry = root.find("r:Geometry", NS)
    points = h5[geometry.find("r:Points/r:Coordinates/e:PathInHdfFile", NS).text][()]
    out["points_shape"] = list(points.shape)
    defined = geometry.find("r:CellGeometryIsDefined", NS)
    values = defined.find("r:Values/e:PathInHdfFile", NS)
    if values is not None:
        mask = h5[values.text][()]
        out["cells_shape"] = list(mask.shape)
        out["dead_cells"] = int(mask.size - np.count_nonzero(mask))
    else:
        out["cells_shape"] = [int(defined.find("r:Count", NS).text)]
        out["dead_cells"] = 0 if defined.find("r:Value", NS).text.strip() == "true" else out["cells_shape"][0]
    crs_id = geometry.find("r:LocalCrs/e:UUID", NS).text
    crs = next(d for n, d in docs.items() if crs_id in n)
    angle = number(crs, "r:ArealRotation")
    down = crs.find("r:ZIncreasingDownward", NS).text.strip() == "true"
    pillars = (out["ni"] + 1) * (out["nj"] + 1)
    p = points.reshape(points.shape[0], -1, 3)[:, :pillars, :]
    x = number(crs, "r:XOffset") + p[..., 0] * math.cos(angle) - p[..., 1] * math.sin(angle)
    y = number(crs, "r:YOffset") + p[..., 0] * math.sin(angle) + p[..., 1] * math.cos(angle)
    z = number(crs, "r:ZOffset") + p[..., 2]
    return out, np.stack([x, y, -z if down else z], axis=-1)


source, source_nodes = grid(sys.argv[1], sys.argv[2])
written, written_nodes = grid(sys.argv[3], None)
result = {"source": source, "written": written}
if source_nodes.shape == written_nodes.shape:
    result["largest_node_difference"] = float(np.nanmax(np.abs(source_nodes - written_nodes)))
json.dump(result, sys.stdout)
