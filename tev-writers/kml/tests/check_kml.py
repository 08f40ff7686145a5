"""Reads a KML writer's output folder with independent readers and prints
what they see as JSON: lxml parses every document, fastkml reads the
placemarks, pycollada loads every model and its schema validates it, numpy
reads the property side files the documents list."""

import json
import os
import sys
import urllib.parse

import collada
import collada.schema
import numpy
from fastkml import kml
from lxml import etree

KML = "{http://www.opengis.net/kml/2.2}"
TEV = "{urn:tev:kml-properties}"
DTYPES = {"long": ">i8", "double": ">f8", "float": ">f4"}


def text(element, path):
    found = element.find(path)
    return None if found is None else found.text


def side_file(folder, prop):
    path = os.path.join(folder, urllib.parse.unquote(prop["url"]))
    values = numpy.fromfile(path, dtype=DTYPES[prop["kind"]])
    no_data = float(prop["noDataValue"])
    return [None if float(v) == no_data else v.item() for v in values]


def properties(folder, element):
    out = []
    for p in element.iter(TEV + "Property"):
        prop = {k: text(p, TEV + k) for k in ("name", "url", "kind", "noDataValue")}
        prop["values"] = side_file(folder, prop)
        out.append(prop)
    return out


def read_kml(folder, name):
    raw = open(os.path.join(folder, name), "rb").read()
    root = etree.fromstring(raw)
    document = kml.KML()
    document.from_string(raw)
    fast = [f.name for d in document.features() for f in d.features()]
    placemarks = []
    for pm in root.iter(KML + "Placemark"):
        entry = {"name": text(pm, KML + "name")}
        data = {d.get("name"): text(d, KML + "value") or "" for d in pm.iter(KML + "Data")}
        if data:
            entry["data"] = data
        model = pm.find(KML + "Model")
        if model is not None:
            entry["id"] = model.get("id")
            entry["href"] = urllib.parse.unquote(text(model, KML + "Link/" + KML + "href"))
            entry["longitude"] = float(text(model, KML + "Location/" + KML + "longitude"))
            entry["latitude"] = float(text(model, KML + "Location/" + KML + "latitude"))
            entry["heading"] = float(text(model, KML + "Orientation/" + KML + "heading"))
            entry["properties"] = properties(folder, model)
        points = list(pm.iter(KML + "Point"))
        if points or pm.find(KML + "MultiGeometry") is not None:
            entry["point_ids"] = [p.get("id") for p in points]
            entry["points"] = [[float(c) for c in text(p, KML + "coordinates").split(",")] for p in points]
            look = pm.find(KML + "LookAt")
            entry["look_at"] = [float(text(look, KML + k)) for k in ("longitude", "latitude", "altitude")]
            entry["properties"] = properties(folder, pm)
        placemarks.append(entry)
    return {"fastkml_names": fast, "placemarks": placemarks}


def read_dae(folder, name):
    path = os.path.join(folder, name)
    tree = etree.parse(path)
    validator = collada.schema.ColladaValidator()
    valid = validator.validate(tree)
    errors = [] if valid else [str(e) for e in validator.COLLADA_SCHEMA_1_4_1_INSTANCE.error_log]
    mesh = collada.Collada(path)
    out = {"schema_errors": errors, "triangles": 0, "lines": 0, "max_index": -1}
    geometry = mesh.geometries[0]
    for primitive in geometry.primitives:
        indices = primitive.vertex_index
        if isinstance(primitive, collada.triangleset.TriangleSet):
            out["triangles"] += len(primitive)
        else:
            out["lines"] += len(primitive)
        if len(indices):
            out["max_index"] = max(out["max_index"], int(numpy.max(indices)))
    positions = geometry.sourceById[geometry.id + "-positions"]
    out["vertices"] = len(positions)
    out["first_position"] = [float(v) for v in positions[0]] if len(positions) else []
    out["created"] = mesh.xmlnode.getroot().find(".//{http://www.collada.org/2005/11/COLLADASchema}created").text
    return out


def main():
    folder = sys.argv[1]
    result = {"kml": {}, "dae": {}, "files": sorted(os.listdir(folder))}
    for name in result["files"]:
        if name.endswith(".kml"):
            result["kml"][name] = read_kml(folder, name)
        elif name.endswith(".dae"):
            result["dae"][name] = read_dae(folder, name)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
