#!/usr/bin/python3
"""Decodes web-viewer buffers on its own terms and prints them as JSON.

usage: read_web_buffers.py KIND FILE
  strips  u32 strips closed by 0xFFFFFFFF -> the segments they describe
  f32x3   rows of three little-endian f32
  f32x2   rows of two little-endian f32
  json    one JSON document (NaN and the infinities refused) -> itself
  continuous DIR RECORD  a point cloud or line record -> its positions,
          segments and properties; every file in DIR must be named by the
          record (or be the record itself)
  collection DIR  the collection file DIR/inline.json -> every part
          decoded as for continuous; every file in DIR must be named once
  pop DIR INDEX  the tile records of a progressive mesh (a JSON array in
          DIR/INDEX) -> per tile its triangles' corners, dequantised;
          fails unless every level file is 4 * indexCount + 29 *
          vertexCount bytes, the totals add up, every index names a vertex
          already given in the tile, and every file in DIR is named
  grid DIR HEADER  a grid header (DIR/HEADER) -> the live cells' grid
          indices and corner count (structured grids), region bytes and
          property values; every file in DIR must be named by the header
  properties DIR RECORDS  the JSON object of property records -> each
          property's values decoded from its files (missing as null);
          fails unless every named file exists and every file in DIR is
          named by a record
"""
import json
import os
import sys

import numpy as np


def number(v):
    """A float as JSON: the non-finite ones by name."""
    if v != v:
        return "nan"
    if v in (float("inf"), float("-inf")):
        return "inf" if v > 0 else "-inf"
    return v


def refuse_constant(name):
    raise ValueError("not JSON: " + name)


def load_json(text):
    return json.loads(text, parse_constant=refuse_constant)


def decode_property(folder, record, named):
    count = record["count"]
    value_path = os.path.join(folder, record["property_value_data"])
    named.add(record["property_value_data"])
    raw = open(value_path, "rb").read()
    kind = record["type"]
    if kind == "Float32":
        values = np.frombuffer(raw, dtype="<f4").astype(float).tolist()
        flags_name = record["property_no_data_flags"]
        named.add(flags_name)
        flags = open(os.path.join(folder, flags_name), "rb").read()
        if len(flags) != count or any(f not in (0, 1) for f in flags):
            sys.exit("bad no-data flags")
        out = []
        for v, f in zip(values, flags):
            if f:
                if v != float(np.float32(-3.4028235e38)):
                    sys.exit("a missing value without its marker")
                out.append(None)
            else:
                out.append(number(v))
        missing = sum(flags)
    elif kind == "Bool":
        if "property_no_data_flags" in record or "property_lookup_table" in record:
            sys.exit("a boolean with extra files")
        out = [None if b == 2 else bool(b) for b in raw]
        missing = sum(1 for b in raw if b == 2)
    elif kind == "String":
        table_name = record["property_lookup_table"]
        named.add(table_name)
        table = load_json(open(os.path.join(folder, table_name), encoding="utf-8").read())
        if len(table) != record["lookup_table_size"]:
            sys.exit("lookup size differs")
        indices = np.frombuffer(raw, dtype="<u8").tolist()
        out = [table[i] for i in indices]
        missing = sum(1 for v in out if v is None)
    else:
        sys.exit("unknown value type " + kind)
    if len(out) != count:
        sys.exit("count differs from the values")
    if missing != record["no_data_count"]:
        sys.exit("no_data_count differs")
    return out


def decode_strips(raw):
    if len(raw) % 4:
        sys.exit("index file length is not a multiple of 4")
    values = np.frombuffer(raw, dtype="<u4").tolist()
    if values and values[-1] != 0xFFFFFFFF:
        sys.exit("the last strip is not closed")
    segments, strip = [], []
    for v in values:
        if v == 0xFFFFFFFF:
            if len(strip) < 2:
                sys.exit("a strip with fewer than two vertices")
            segments += [[a, b] for a, b in zip(strip, strip[1:])]
            strip = []
        else:
            strip.append(v)
    return segments


def decode_continuous(folder, record_path):
    record = load_json(open(record_path, encoding="utf-8").read())
    named = set()
    if os.path.dirname(os.path.abspath(record_path)) == os.path.abspath(folder):
        named.add(os.path.basename(record_path))
    out = decode_record(folder, record, named)
    present = set(os.listdir(folder))
    if present != named:
        sys.exit("files and record differ: %s" % sorted(present ^ named))
    return out


def decode_collection(folder):
    header = load_json(open(os.path.join(folder, "inline.json"), encoding="utf-8").read())
    named = {"inline.json"}
    parts = {}
    for token, record in header["subgeometryRefs"].items():
        before = set(named)
        if record["type"] == "SubGeometryPop":
            parts[token] = {"tiles": decode_pop(folder, record["records"], named)}
        elif record["type"] == "ContinuousBinaryRecord":
            parts[token] = decode_record(folder, record, named)
        else:
            sys.exit("unknown record type " + record["type"])
        if len(named) == len(before):
            sys.exit("part %s names no file of its own" % token)
    present = set(os.listdir(folder))
    if present != named:
        sys.exit("files and records differ: %s" % sorted(present ^ named))
    return {"header": header, "parts": parts}


def decode_pop(folder, records, named):
    """Every tile's triangles as corner coordinates, with its level counts."""
    tiles = []
    for record in records:
        if len(record["levels"]) != 16:
            sys.exit("a tile without 16 levels")
        if "attrJson" in record:
            named.add(record["attrJson"])
        size = [record["size"][a] for a in "xyz"]
        origin = [record["position"][a] for a in "xyz"]
        if [record["localPosition"][a] for a in "xyz"] != [s / 2 for s in size]:
            sys.exit("localPosition is not half the size")
        positions, triangles, levels = [], [], []
        total_i = total_v = 0
        for level in record["levels"]:
            if level["src"] in named:
                sys.exit("file %s named twice" % level["src"])
            named.add(level["src"])
            raw = open(os.path.join(folder, level["src"]), "rb").read()
            ni, nv = level["indexCount"], level["vertexCount"]
            if len(raw) != 4 * ni + 29 * nv:
                sys.exit("level file %s has %d bytes" % (level["src"], len(raw)))
            if ni % 3:
                sys.exit("indices are not whole triangles")
            indices = np.frombuffer(raw[:4 * ni], dtype="<u4").tolist()
            at = 4 * ni + 12 * nv + 8 * nv
            quantised = np.frombuffer(raw[at:at + 6 * nv], dtype="<u2").reshape(-1, 3).tolist()
            for q in quantised:
                positions.append([origin[a] + q[a] / 65535.0 * size[a] for a in range(3)])
            if any(i >= len(positions) for i in indices):
                sys.exit("an index beyond the tile's vertices so far")
            triangles += [[positions[i] for i in indices[k:k + 3]] for k in range(0, ni, 3)]
            levels.append([ni, nv])
            total_i += ni
            total_v += nv
        if total_i != record["totalIndexCount"] or total_v != record["totalVertexCount"]:
            sys.exit("totals do not add up")
        tiles.append({"triangles": triangles, "levels": levels, "size": size})
    return tiles


def decode_grid(folder, header_name):
    header = load_json(open(os.path.join(folder, header_name), encoding="utf-8").read())
    named = {header_name}
    out = {"header": header}
    if header["geometryType"] == "SGRID_DYNAMIC_COLORING":
        named.add(header["point_file"])
        raw = open(os.path.join(folder, header["point_file"]), "rb").read()
        if len(raw) % 48:
            sys.exit("corner file is not whole cells")
        out["cells"] = len(raw) // 48
        for axis in ("u_index", "v_index", "w_index"):
            name = header["index_files"][axis]
            named.add(name)
            values = np.frombuffer(open(os.path.join(folder, name), "rb").read(), dtype="<u2").tolist()
            if len(values) != out["cells"]:
                sys.exit("index file %s does not cover the cells" % axis)
            out[axis] = values
    elif header["geometryType"] != "REGULAR_GRID_DYNAMIC_COLORING":
        sys.exit("unknown grid type")
    out["regions"] = {}
    for name, region in header["regions"].items():
        named.add(region["region_data"])
        raw = open(os.path.join(folder, region["region_data"]), "rb").read()
        if len(raw) != region["count"] or any(b not in (0, 1) for b in raw):
            sys.exit("region %s is not its count of flags" % name)
        out["regions"][name] = list(raw)
    out["properties"] = {name: decode_property(folder, meta, named) for name, meta in header["properties"].items()}
    present = set(os.listdir(folder))
    if present != named:
        sys.exit("files and header differ: %s" % sorted(present ^ named))
    return out


def decode_record(folder, record, named):
    for f in ("positions", "indices", "attributesFile"):
        if f in record and record[f] in named:
            sys.exit("file %s named twice" % record[f])
    named.add(record["positions"])
    raw = open(os.path.join(folder, record["positions"]), "rb").read()
    if len(raw) % 12:
        sys.exit("positions are not whole points")
    out = {"positions": [[number(v) for v in row]
                         for row in np.frombuffer(raw, dtype="<f4").reshape(-1, 3).astype(float).tolist()]}
    if record["geometryType"] not in ("POINT_CLOUD", "LINE"):
        sys.exit("unknown geometryType")
    if ("indices" in record) != (record["geometryType"] == "LINE"):
        sys.exit("indices and geometryType disagree")
    if "indices" in record:
        named.add(record["indices"])
        out["segments"] = decode_strips(open(os.path.join(folder, record["indices"]), "rb").read())
        if any(v >= len(out["positions"]) for s in out["segments"] for v in s):
            sys.exit("an index beyond the positions")
    if "attributesFile" in record:
        named.add(record["attributesFile"])
        out["attributes"] = load_json(open(os.path.join(folder, record["attributesFile"]), encoding="utf-8").read())
    out["properties"] = {name: decode_property(folder, meta, named)
                         for name, meta in record.get("propertyMap", {}).items()}
    for name, values in out["properties"].items():
        if len(values) != len(out["positions"]):
            sys.exit("property %s does not cover the points" % name)
    out["record"] = record
    return out


def main():
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "json":
        print(json.dumps(load_json(open(path, encoding="utf-8").read()), allow_nan=False))
        return
    if kind == "collection":
        print(json.dumps(decode_collection(path), allow_nan=False))
        return
    if kind == "continuous":
        print(json.dumps(decode_continuous(path, sys.argv[3]), allow_nan=False))
        return
    if kind == "grid":
        print(json.dumps(decode_grid(path, sys.argv[3]), allow_nan=False))
        return
    if kind == "pop":
        named = {sys.argv[3]}
        records = load_json(open(os.path.join(path, sys.argv[3]), encoding="utf-8").read())
        tiles = decode_pop(path, records, named)
        present = set(os.listdir(path))
        if present != named:
            sys.exit("files and records differ: %s" % sorted(present ^ named))
        print(json.dumps({"records": records, "tiles": tiles}, allow_nan=False))
        return
    if kind == "properties":
        records = load_json(open(sys.argv[3], encoding="utf-8").read())
        named = set()
        decoded = {name: decode_property(path, record, named) for name, record in records.items()}
        present = set(os.listdir(path))
        if present != named:
            sys.exit("files and records differ: %s" % sorted(present ^ named))
        print(json.dumps(decoded, allow_nan=False))
        return
    raw = open(path, "rb").read()
    if kind == "strips":
        if len(raw) % 4:
            sys.exit("index file length is not a multiple of 4")
        values = np.frombuffer(raw, dtype="<u4").tolist()
        if values and values[-1] != 0xFFFFFFFF:
            sys.exit("the last strip is not closed")
        segments, strip = [], []
        for v in values:
            if v == 0xFFFFFFFF:
                if len(strip) < 2:
                    sys.exit("a strip with fewer than two vertices")
                segments += [[a, b] for a, b in zip(strip, strip[1:])]
                strip = []
            else:
                strip.append(v)
        print(json.dumps(segments))
    elif kind in ("f32x3", "f32x2"):
        width = 3 if kind == "f32x3" else 2
        if len(raw) % (4 * width):
            sys.exit("file length is not a whole number of rows")
        rows = np.frombuffer(raw, dtype="<f4").reshape(-1, width).astype(float)
        # NaN has no JSON form; name it so the caller sees it
        print(json.dumps([[number(v) for v in row] for row in rows.tolist()], allow_nan=False))
    else:
        sys.exit("unknown kind " + kind)


main()
