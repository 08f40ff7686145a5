"""Reads a written package and its HDF5 file with independent tools and
prints what they see as JSON: zipfile (names, duplicates, testzip), lxml
(every part parsed, namespaces, content types, relationships, references),
xmllint (every part well formed), h5py (every dataset a part names: shape,
type, layout, filters, values) and, per IJK grid, its declared KDirection,
GridIsRighthanded and time unit beside what numpy finds in its points."""
import json
import math
import os
import subprocess
import sys
import tempfile
import zipfile

import h5py
import numpy as np
from lxml import etree

RESQML = "http://www.energistics.org/energyml/data/resqmlv2"
EML = "http://www.energistics.org/energyml/data/commonv2"
CT = "http://schemas.openxmlformats.org/package/2006/content-types"
RELS = "http://schemas.openxmlformats.org/package/2006/relationships"
NS = {"resqml2": RESQML, "eml": EML, "ct": CT, "r": RELS}


def value(v):
    if isinstance(v, float) and math.isnan(v):
        return "nan"
    return v


def grids(docs, objects, h5name):
    """Per IJK grid: what it declares and what its points show. K runs
    down when the mean elevation of the last node layer is below the
    first's; the grid is right-handed when (u x v) . w > 0 for the edges
    from corner (i, j, k) of every live cell (defined, its eight corner
    nodes with coordinates), with z as elevation (as the real packages
    declare it: a depth CRS alone does not turn the sense). "mixed" when
    live cells disagree, None when no cell is live."""
    out = {}
    by_uuid = {docs[n].get("uuid"): n for n in objects}
    with h5py.File(h5name, "r") as f:
        for n in objects:
            root = docs[n]
            if not n.startswith("obj_IjkGridRepresentation_"):
                continue
            ni, nj = int(root.find("resqml2:Ni", NS).text), int(root.find("resqml2:Nj", NS).text)
            g = root.find("resqml2:Geometry", NS)
            crs = docs[by_uuid[g.find("resqml2:LocalCrs/eml:UUID", NS).text]]
            down = crs.find("resqml2:ZIncreasingDownward", NS).text == "true"
            uom = crs.find("resqml2:TimeUom", NS)
            p = f[g.find("resqml2:Points/resqml2:Coordinates/eml:PathInHdfFile", NS).text][()]
            p = p.reshape(p.shape[0], -1, 3)[:, :(ni + 1) * (nj + 1), :]
            z = -p[..., 2] if down else p[..., 2]
            first, last = np.nanmean(z[0]), np.nanmean(z[-1])
            if down:
                p = p * np.array([1.0, 1.0, -1.0])
            nodes = p.reshape(p.shape[0], nj + 1, ni + 1, 3)
            corner = nodes[:-1, :-1, :-1]
            u = nodes[:-1, :-1, 1:] - corner
            v = nodes[:-1, 1:, :-1] - corner
            w = nodes[1:, :-1, :-1] - corner
            product = np.einsum("...i,...i->...", np.cross(u, v), w)
            finite = np.isfinite(nodes).all(axis=-1)
            live = (finite[:-1, :-1, :-1] & finite[:-1, :-1, 1:] & finite[:-1, 1:, :-1] & finite[:-1, 1:, 1:]
                    & finite[1:, :-1, :-1] & finite[1:, :-1, 1:] & finite[1:, 1:, :-1] & finite[1:, 1:, 1:])
            # The node layer pairs that are cell layers: none across a K gap.
            nk = int(root.find("resqml2:Nk", NS).text)
            gaps = root.find("resqml2:KGaps/resqml2:GapAfterLayer", NS)
            after = np.zeros(max(nk - 1, 0), dtype=bool)
            if gaps is not None:
                path = gaps.find(".//eml:PathInHdfFile", NS)
                if path is not None:
                    after = np.asarray(f[path.text][()]).reshape(-1) != 0
                elif gaps.find("resqml2:Value", NS).text.strip() == "true":
                    after[...] = True
            tops = np.arange(nk) + np.concatenate([[0], np.cumsum(after)]).astype(int)[:nk]
            product, live = product[tops], live[tops]
            mask = g.find("resqml2:CellGeometryIsDefined", NS)
            if mask is not None:
                path = mask.find(".//eml:PathInHdfFile", NS)
                if path is not None:
                    live &= np.asarray(f[path.text][()]).reshape(live.shape) != 0
                elif mask.find("resqml2:Value", NS).text.strip() == "false":
                    live[...] = False
            signs = {bool(x > 0) for x in product[live]}
            handed = None if not signs else ("mixed" if len(signs) > 1 else ("true" if signs.pop() else "false"))
            out[n] = {
                "k_direction": g.find("resqml2:KDirection", NS).text,
                "k_direction_found": "down" if last < first else "up",
                "right_handed": g.find("resqml2:GridIsRighthanded", NS).text,
                "right_handed_found": handed,
                "time_uom": None if uom is None else uom.text,
            }
    return out


def main(package):
    out = {"problems": []}
    z = zipfile.ZipFile(package)
    names = z.namelist()
    out["parts"] = names
    out["duplicates"] = len(names) != len(set(names))
    out["testzip"] = z.testzip()
    docs = {}
    for name in names:
        try:
            docs[name] = etree.fromstring(z.read(name))
        except etree.XMLSyntaxError as e:
            out["problems"].append(f"{name}: {e}")
    types = {}
    for o in docs["[Content_Types].xml"].findall("ct:Override", NS):
        types[o.get("PartName").lstrip("/")] = o.get("ContentType")
    out["content_types"] = types
    objects = [n for n in names if not n.startswith("_rels/") and n != "[Content_Types].xml"]
    for n in objects:
        if n not in types:
            out["problems"].append(f"{n} has no content type")
        root = docs[n]
        uuid = root.get("uuid")
        if uuid is None or uuid not in n:
            out["problems"].append(f"{n}: uuid attribute {uuid}")
    rels = {}
    for n in names:
        if n.startswith("_rels/"):
            rels[n] = [[r.get("Id"), r.get("Type").rsplit("/", 1)[-1], r.get("Target"), r.get("TargetMode")]
                       for r in docs[n].findall("r:Relationship", NS)]
            for _, kind, target, mode in rels[n]:
                if mode is None and target not in names:
                    out["problems"].append(f"{n} names {target}, which is no part")
    out["rels"] = rels
    uuids = {docs[n].get("uuid") for n in objects}
    for n in objects:
        for ref in docs[n].iter("{%s}UUID" % EML):
            if ref.text not in uuids:
                out["problems"].append(f"{n} refers to {ref.text}, which is no object")
    # Every reference is a relationship in both parts' .rels.
    part_of = {docs[n].get("uuid"): n for n in objects}

    def related(a, b):
        return any(target == b for _, _, target, _ in rels.get(f"_rels/{a}.rels", []))
    for n in objects:
        for ref in docs[n].iter("{%s}UUID" % EML):
            other = part_of.get(ref.text)
            if other is None or other == n:
                continue
            if not related(n, other):
                out["problems"].append(f"{n} refers to {other} without a relationship")
            if not related(other, n):
                out["problems"].append(f"{other} has no relationship back to {n}, which refers to it")
    # xmllint, once over every part.
    with tempfile.TemporaryDirectory() as d:
        files = []
        for k, name in enumerate(names):
            path = os.path.join(d, f"{k}.xml")
            with open(path, "wb") as f:
                f.write(z.read(name))
            files.append(path)
        lint = subprocess.run(["xmllint", "--noout"] + files, capture_output=True, text=True)
        if lint.returncode != 0:
            out["problems"].append(f"xmllint refuses parts: {lint.stderr[:2000]}")
    h5name = os.path.splitext(package)[0] + ".h5"
    datasets = {}
    with h5py.File(h5name, "r") as f:
        for n in objects:
            for p in docs[n].iter("{%s}PathInHdfFile" % EML):
                path = p.text
                if path not in f:
                    out["problems"].append(f"{n} names {path}, which is no dataset")
                    continue
                d = f[path]
                data = d[()]
                datasets[path] = {
                    "owner": n,
                    "shape": list(d.shape),
                    "dtype": str(d.dtype),
                    "chunks": d.chunks is not None,
                    "filters": d.compression is not None,
                    "maxshape": list(d.maxshape),
                    "values": [value(v) for v in data.reshape(-1).tolist()][:4096],
                }
    out["datasets"] = datasets
    out["grids"] = grids(docs, objects, h5name)
    out["xml"] = {n: etree.tostring(docs[n]).decode() for n in objects}
    json.dump(out, sys.stdout)


main(sys.argv[1])
