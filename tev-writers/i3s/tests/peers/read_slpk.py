"""Reads a scene layer package with Python's zipfile and gzip and prints one
JSON object: the entry names in archive order and, per entry, its compression
method, whether its CRC-32 holds, the gzip header fields (magic, method,
flags, modification time, extra flags, operating system) and the content
(text for documents, hex for buffers) after decompression."""
import gzip
import json
import struct
import sys
import zipfile

out = {"names": [], "entries": {}}
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    out["bad_crc"] = bad
    for info in z.infolist():
        out["names"].append(info.filename)
        raw = z.read(info)
        e = {"method": info.compress_type, "mode": info.external_attr >> 16, "date_time": list(info.date_time)}
        if info.filename.endswith(".gz"):
            magic, method, flags, mtime, xfl, os_ = struct.unpack("<HBBIBB", raw[:10])
            e["gzip"] = [magic, method, flags, mtime, xfl, os_]
            data = gzip.decompress(raw)
        else:
            data = raw
        if info.filename.endswith(".bin.gz"):
            e["hex"] = data.hex()
        else:
            e["text"] = data.decode("utf-8")
        out["entries"][info.filename] = e
print(json.dumps(out))
