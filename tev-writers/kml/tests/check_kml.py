"""Reads a KML writer's output folder with independent readers and prints
what they see as JSON: lxml parses every document, fastkml reads the
placemarks, pycollada loads every model and its schema validates it, numpy
reads the property side files the documents list.

With a second argument, a JSON file of {document: {"epsg": code, "points":
[[x, y, z], ...]}}, every model of those documents is placed as its
Location and heading say (east-north-up metres about the ellipsoid point at
the Location) and each vertex is compared in EPSG:4978 with osgeo.osr's
transformation of the nearest source point: the largest distance in
metres, per document."""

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
    shapes = {}
    for d in document.features():
        for f in d.features():
            if getattr(f, "_geometry", None) is None:
                continue
            g = f.geometry
            parts = list(getattr(g, "geoms", [g]))
            shapes[f.name] = {
                "type": g.geom_type,
                "parts": len(parts),
                "holes": sorted({len(getattr(p, "interiors", [])) for p in parts}),
                "first": list(parts[0].exterior.coords[0] if hasattr(parts[0], "exterior") else parts[0].coords[0]),
            }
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
            if look is not None:
                entry["look_at"] = [float(text(look, KML + k)) for k in ("longitude", "latitude", "altitude")]
            entry["properties"] = properties(folder, pm)
        placemarks.append(entry)
    document_data = {d.get("name"): text(d, KML + "value") or "" for d in root.findall(KML + "Document/" + KML + "ExtendedData/" + KML + "Data")}
    return {"fastkml_names": fast, "fastkml_shapes": shapes, "document_name": text(root, KML + "Document/" + KML + "name"),
            "document_data": document_data, "placemarks": placemarks}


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


def geocentric(srs, points):
    from osgeo import osr

    source = osr.SpatialReference()
    source.ImportFromEPSG(srs)
    source.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    target = osr.SpatialReference()
    target.ImportFromEPSG(4978)
    to_ecef = osr.CoordinateTransformation(source, target)
    return numpy.array(to_ecef.TransformPoints([list(p) for p in points]))


def enu_frame(lon, lat):
    lam, phi = numpy.radians(lon), numpy.radians(lat)
    origin = geocentric(4979, [[lon, lat, 0.0]])[0]
    east = numpy.array([-numpy.sin(lam), numpy.cos(lam), 0.0])
    north = numpy.array([-numpy.sin(phi) * numpy.cos(lam), -numpy.sin(phi) * numpy.sin(lam), numpy.cos(phi)])
    up = numpy.array([numpy.cos(phi) * numpy.cos(lam), numpy.cos(phi) * numpy.sin(lam), numpy.sin(phi)])
    return origin, east, north, up


def placement(folder, document, source):
    """Largest distance between a placed model vertex and its source point."""
    truth = geocentric(source["epsg"], source["points"])
    root = etree.parse(os.path.join(folder, document)).getroot()
    worst = 0.0
    headings = []
    vertices = 0
    for model in root.iter(KML + "Model"):
        lon = float(text(model, KML + "Location/" + KML + "longitude"))
        lat = float(text(model, KML + "Location/" + KML + "latitude"))
        heading = float(text(model, KML + "Orientation/" + KML + "heading"))
        headings.append(heading)
        turn = numpy.radians(heading)
        origin, east, north, up = enu_frame(lon, lat)
        dae = collada.Collada(os.path.join(folder, urllib.parse.unquote(text(model, KML + "Link/" + KML + "href"))))
        geometry = dae.geometries[0]
        local = numpy.array(geometry.sourceById[geometry.id + "-positions"].data, dtype=float).reshape(-1, 3)
        # KML turns a model clockwise by its heading.
        x = local[:, 0] * numpy.cos(turn) + local[:, 1] * numpy.sin(turn)
        y = -local[:, 0] * numpy.sin(turn) + local[:, 1] * numpy.cos(turn)
        placed = origin + numpy.outer(x, east) + numpy.outer(y, north) + numpy.outer(local[:, 2], up)
        vertices += len(placed)
        for start in range(0, len(placed), 256):
            block = placed[start:start + 256]
            d = numpy.linalg.norm(block[:, None, :] - truth[None, :, :], axis=2)
            worst = max(worst, float(d.min(axis=1).max()))
    return {"max_error": worst, "headings": sorted(set(headings)), "vertices": vertices}


def main():
    folder = sys.argv[1]
    result = {"kml": {}, "dae": {}, "files": sorted(os.listdir(folder))}
    for name in result["files"]:
        if name.endswith(".kml"):
            result["kml"][name] = read_kml(folder, name)
        elif name.endswith(".dae"):
            result["dae"][name] = read_dae(folder, name)
    if len(sys.argv) > 2:
        with open(sys.argv[2]) as f:
            sources = json.load(f)
        result["placement"] = {name: placement(folder, name, source) for name, source in sources.items()}
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
