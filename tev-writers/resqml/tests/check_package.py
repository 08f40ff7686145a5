"""Reads a written package and its HDF5 file with independent tools and
prints what they see as JSON: zipfile (names, duplicates, testzip), lxml
(every part parsed, namespaces, content types, relationships, references)
and h5py (every dataset a part names: shape, type, layout, filters,
values)."""
import json
import math
import os
import sys
import zipfile

import h5py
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
    out["xml"] = {n: etree.tostring(docs[n]).decode() for n in objects}
    json.dump(out, sys.stdout)


main(sys.argv[1])
