"""The objects a download's files hold, as their own readers see them:
{"objects": {name: [column, ...]}} over every file of the folder given.

- RESQML package: each representation by its title, with the titles of
  the properties whose supporting representation it is (and, under
  "uuids", its UUID by title, for our reader, which reads one object).
- CSV: each file by its stem, with its header's columns past x, y, z
  (GDAL reads the table).
- KML: each placemark by its name (GDAL's KML reader), with the columns its
  document names for it ("<name>_property_<column>", each a side file).
- glTF (.glb, .gltf, the tiles of a 3D Tiles set): each mesh by its name
  (a mesh holds no value columns).
"""

import json
import os
import struct
import sys
import xml.etree.ElementTree as ET
import zipfile


def add(objects, name, columns):
    objects.setdefault(name, [])
    for c in columns:
        if c not in objects[name]:
            objects[name].append(c)


def resqml(path, objects, uuids):
    reps = {}
    props = []
    with zipfile.ZipFile(path) as z:
        for name in z.namelist():
            if not name.endswith(".xml") or name.startswith("_rels") or name == "[Content_Types].xml":
                continue
            root = ET.fromstring(z.read(name))
            tag = root.tag.rsplit("}", 1)[-1]
            title = root.find("./{*}Citation/{*}Title")
            title = title.text if title is not None else ""
            if tag.endswith("Representation"):
                reps[root.get("uuid")] = title
            elif tag.endswith("Property"):
                support = root.find("./{*}SupportingRepresentation/{*}UUID")
                props.append((support.text if support is not None else None, title))
    for uuid, title in reps.items():
        add(objects, title, [t for s, t in props if s == uuid])
        uuids.setdefault(title, uuid)


def csv(path, objects):
    from osgeo import gdal, ogr

    gdal.UseExceptions()
    ds = ogr.Open(path)
    layer = ds.GetLayer(0)
    d = layer.GetLayerDefn()
    names = [d.GetFieldDefn(i).GetName() for i in range(d.GetFieldCount())]
    add(objects, os.path.splitext(os.path.basename(path))[0], [n for n in names if n not in ("x", "y", "z")])


KML = "{http://www.opengis.net/kml/2.2}"
TEV = "{urn:tev:kml-properties}"


def kml(path, folder, objects):
    from osgeo import gdal, ogr

    gdal.UseExceptions()
    # The columns the document names for each placemark; a side file's own
    # name may be numbered (another part of the placemark's name has one
    # too), the document's name of the column is not.
    named = {}
    for pm in ET.parse(path).getroot().iter(KML + "Placemark"):
        name = pm.findtext(KML + "name") or ""
        for prop in pm.iter(TEV + "Property"):
            column = prop.findtext(TEV + "name") or ""
            prefix = name + "_property_"
            named.setdefault(name, []).append(column[len(prefix):] if column.startswith(prefix) else column)
    ds = ogr.Open(path)
    for i in range(ds.GetLayerCount()):
        for f in ds.GetLayer(i):
            name = f.GetField("Name")
            add(objects, name, named.get(name, []))


def gltf_document(doc, objects):
    for mesh in doc.get("meshes", []):
        add(objects, mesh.get("name", ""), [])


def glb(path, objects):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"glTF":
        raise ValueError("not a GLB file")
    length, kind = struct.unpack_from("<II", data, 12)
    gltf_document(json.loads(data[20:20 + length].decode("utf-8")), objects)


def main():
    folder = sys.argv[1]
    objects = {}
    uuids = {}
    for dirpath, _, names in os.walk(folder):
        for name in sorted(names):
            path = os.path.join(dirpath, name)
            ext = os.path.splitext(name)[1].lower()
            if ext == ".epc":
                resqml(path, objects, uuids)
            elif ext == ".csv":
                csv(path, objects)
            elif ext == ".kml":
                kml(path, dirpath, objects)
            elif ext == ".glb":
                glb(path, objects)
            elif ext == ".gltf":
                with open(path) as f:
                    gltf_document(json.load(f), objects)
    json.dump({"objects": objects, "uuids": uuids}, sys.stdout)


if __name__ == "__main__":
    main()
