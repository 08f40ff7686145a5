"""The columns a writer's output holds, read by each format's own reader.

Usage: columns_peer.py DIR, or columns_peer.py --serve: then each line of
its input is a DIR, answered by one line of JSON (one process for a test's
many outputs, whose readers are imported once).
Prints JSON: {"files": {name: {"columns": {column: [values...] or null},
"layers": [...]}}} for every output file whose format has a reader here
(legacy VTK through vtk9, its cell arrays apart under "cell_columns";
CSV through the csv module, netCDF through netCDF4, GeoPackage /
Shapefile / GeoJSON through OGR, glTF through its JSON, OBJ texture
coordinates as the columns tex_u and tex_v, USD text stages' primvars, KML
documents' side files by the columns the documents name).
Files of other formats are listed without columns.
"""
import csv
import json
import math
import os
import re
import sys


# The no-data value the legacy VTK and GOCAD files write for a missing row.
NO_DATA = (-99999.99, -99999.0)


def number(v):
    if v is None:
        return None
    try:
        f = float(v)
    except (TypeError, ValueError):
        return v
    return None if math.isnan(f) or f in NO_DATA else f


def vtk_columns(path):
    import vtk
    from vtk.util.numpy_support import vtk_to_numpy
    r = vtk.vtkGenericDataObjectReader()
    r.SetFileName(path)
    r.ReadAllScalarsOn()
    r.ReadAllFieldsOn()
    r.Update()
    out = r.GetOutput()

    def arrays(data):
        cols = {}
        for i in range(data.GetNumberOfArrays()):
            a = data.GetArray(i)
            if a is not None:
                cols[a.GetName()] = [number(x) for x in vtk_to_numpy(a).ravel().tolist()]
        return cols
    # Point and cell arrays stand in sections of their own: a cell array
    # (the writer's colour table of a mesh) may have a point array's name.
    return {"columns": arrays(out.GetPointData()), "cell_columns": arrays(out.GetCellData())}


def csv_columns(path):
    # The writers write UTF-8, whatever the locale the peer runs in.
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    if not rows:
        return {"columns": {}}
    head = rows[0]
    cols = {}
    for k, name in enumerate(head):
        if name.lower() in ("x", "y", "z"):
            continue
        cols[name] = [number(r[k]) if k < len(r) and r[k] != "" else None for r in rows[1:]]
    return {"columns": cols}


def netcdf_columns(path):
    import netCDF4
    ds = netCDF4.Dataset(path)
    cols = {}
    for name, var in ds.variables.items():
        if name in ds.dimensions or len(var.dimensions) == 0:
            continue
        cols[name] = None
    ds.close()
    return {"columns": cols}


def ogr_columns(path):
    from osgeo import ogr
    ds = ogr.Open(path)
    if ds is None:
        return {"error": "OGR cannot open it"}
    cols = {}
    layers = []
    for li in range(ds.GetLayerCount()):
        layer = ds.GetLayer(li)
        layers.append(layer.GetName())
        defn = layer.GetLayerDefn()
        names = [defn.GetFieldDefn(i).GetName() for i in range(defn.GetFieldCount())]
        values = {n: [] for n in names}
        for feature in layer:
            for n in names:
                values[n].append(number(feature.GetField(n)) if feature.IsFieldSet(n) else None)
        for n in names:
            cols.setdefault(n, []).extend(values[n])
    return {"columns": cols, "layers": layers}


def gltf_columns(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    return gltf_document_columns(doc)


def glb_columns(path):
    """A binary glTF's JSON chunk, read as a glTF document."""
    import struct
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 20 or data[:4] != b"glTF":
        return {"error": "not a GLB file"}
    length, kind = struct.unpack_from("<II", data, 12)
    if kind != 0x4E4F534A:
        return {"error": "the first chunk of the GLB file is not JSON"}
    return gltf_document_columns(json.loads(data[20:20 + length].decode("utf-8")))


def gltf_document_columns(doc):
    """Application attributes of a glTF document's primitives ("_name", one
    value per vertex) as columns; the values are not read."""
    cols = {}
    for mesh in doc.get("meshes", []):
        for prim in mesh.get("primitives", []):
            for name in prim.get("attributes", {}):
                if name.startswith("_"):
                    cols[name[1:]] = None
    return {"columns": cols}


def obj_columns(path):
    """The "vt u v" lines of an OBJ file, one per vertex, as the columns
    tex_u and tex_v; a file without them has none."""
    us, vs = [], []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[0] == "vt":
                us.append(number(parts[1]))
                vs.append(number(parts[2]))
    if not us:
        return {"columns": {}}
    return {"columns": {"tex_u": us, "tex_v": vs}}


def usda_columns(path):
    """The primvars a USD text stage declares (a value per point or face),
    by name; their values are not read."""
    import re
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    names = re.findall(r"primvars:([A-Za-z_][A-Za-z0-9_:]*)", text)
    return {"columns": {n: None for n in names if n != "displayColor"}}


def resqml_columns(path):
    import zipfile
    import xml.etree.ElementTree as ET
    cols = {}
    with zipfile.ZipFile(path) as z:
        for name in z.namelist():
            if not name.endswith(".xml") or "Property" not in name:
                continue
            root = ET.fromstring(z.read(name))
            if not root.tag.endswith("Property"):
                continue
            title = root.find("./{*}Citation/{*}Title")
            if title is not None and title.text:
                cols[title.text] = None
    return {"columns": cols}


def json_properties(path):
    """The keys of every "properties" or "propertyMap" object of a JSON
    file (GeoJSON features, the web viewer's documents)."""
    with open(path, encoding="utf-8") as f:
        try:
            doc = json.load(f)
        except ValueError:
            return {}
    cols = {}
    pending = [doc]
    while pending:
        node = pending.pop()
        if isinstance(node, dict):
            for key in ("properties", "propertyMap"):
                props = node.get(key)
                if isinstance(props, dict):
                    for k in props:
                        cols[k] = None
            pending.extend(node.values())
        elif isinstance(node, list):
            pending.extend(node)
    return {"columns": cols}


def sfs_property_columns(path):
    """An SFS+ property file: its first line names the columns (";")."""
    with open(path, encoding="utf-8", errors="replace") as f:
        first = f.readline().strip()
    return {"columns": {n: None for n in first.split(";") if n}}


def kml_columns(path):
    """The columns a KML document names for its placemarks (tev:Property:
    "<placemark>_property_<column>" and the URL of its side file), each
    with the values of its side file (no-data values as None)."""
    import urllib.parse
    import xml.etree.ElementTree as ET
    import numpy
    kml = "{http://www.opengis.net/kml/2.2}"
    tev = "{urn:tev:kml-properties}"
    dtypes = {"long": ">i8", "double": ">f8", "float": ">f4"}
    folder = os.path.dirname(path)
    cols = {}
    for pm in ET.parse(path).getroot().iter(kml + "Placemark"):
        prefix = (pm.findtext(kml + "name") or "") + "_property_"
        for prop in pm.iter(tev + "Property"):
            name = prop.findtext(tev + "name") or ""
            column = name[len(prefix):] if name.startswith(prefix) else name
            url = urllib.parse.unquote(prop.findtext(tev + "url") or "")
            values = numpy.fromfile(os.path.join(folder, url), dtype=dtypes[prop.findtext(tev + "kind")])
            no_data = float(prop.findtext(tev + "noDataValue"))
            cols.setdefault(column, []).extend(None if float(v) == no_data else number(v.item()) for v in values)
    return {"columns": cols}


READERS = {
    ".kml": kml_columns,
    ".epc": resqml_columns,
    ".json": json_properties,
    ".vtk": vtk_columns,
    ".csv": csv_columns,
    ".nc": netcdf_columns,
    ".gpkg": ogr_columns,
    ".shp": ogr_columns,
    ".geojson": ogr_columns,
    ".gltf": gltf_columns,
    ".glb": glb_columns,
    ".obj": obj_columns,
    ".usda": usda_columns,
}


def read_dir(root):
    files = {}
    for dirpath, _, names in os.walk(root):
        for name in sorted(names):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            ext = os.path.splitext(name)[1].lower()
            reader = READERS.get(ext)
            if re.search(r"_property(_\d+)?\.SFSP$", name):
                # "<geometry>_property.SFSP", or "<stem>_property_<n>.SFSP"
                # beside "<stem>_<n>.SFSP" (the reader's pairing rule).
                reader = sfs_property_columns
            if reader is None:
                # A KML side file is read through the document that names it.
                files[rel] = {}
                continue
            try:
                files[rel] = reader(path)
            except Exception as e:  # the test shows what the reader said
                files[rel] = {"error": "{}: {}".format(type(e).__name__, e)}
    return {"files": files}


def main():
    if sys.argv[1] != "--serve":
        json.dump(read_dir(sys.argv[1]), sys.stdout)
        return
    # The answers have the output to themselves: what a library prints goes
    # to the error output.
    answers = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    for line in sys.stdin:
        answers.write(json.dumps(read_dir(line.rstrip("\n"))) + "\n")
        answers.flush()


if __name__ == "__main__":
    main()
