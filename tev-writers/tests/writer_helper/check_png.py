"""Independent check of the PNGs the colour-helper tests write.

Usage: check_png.py CASES.json
CASES.json lists {"file", "width", "height", "indexed", "palette_size",
"rgba"} where "rgba" is the expected texels, row by row, each [r, g, b, a].
Each file is read with PIL: size, mode ("P" with a palette and a
transparency entry per palette entry, or "RGBA") and every pixel.
Prints one line per failure; exit status 1 when any case fails.
"""
import json
import struct
import sys

from PIL import Image


def chunk_lengths(path):
    """Data lengths of the file's chunks by type, read from the bytes."""
    data = open(path, "rb").read()
    out = {}
    pos = 8
    while pos + 8 <= len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8].decode("latin-1")
        out.setdefault(kind, []).append(length)
        pos += 12 + length
    return out


def check(case):
    img = Image.open(case["file"])
    img.load()
    errors = []
    if img.size != (case["width"], case["height"]):
        errors.append(f"size {img.size}")
    if case["indexed"]:
        if img.mode != "P":
            errors.append(f"mode {img.mode}, expected P")
        else:
            palette = img.getpalette() or []
            chunks = chunk_lengths(case["file"])
            n = case["palette_size"]
            if chunks.get("PLTE") != [3 * n] or chunks.get("tRNS") != [n]:
                errors.append(f"PLTE/tRNS lengths {chunks.get('PLTE')}/{chunks.get('tRNS')}, expected {3 * n}/{n}")
            # PIL gives the transparency as the one transparent index when
            # every other entry is opaque, else as the bytes of tRNS.
            trns = img.info.get("transparency")
            if isinstance(trns, (bytes, bytearray)):
                if len(trns) != n or trns[:1] != b"\0":
                    errors.append(f"transparency {trns[:8]!r}... of {len(trns)} bytes")
            elif trns != 0:
                errors.append(f"transparency {trns!r}, expected index 0")
            if palette[:3] != [0, 0, 0]:
                errors.append("entry 0 is not black")
    elif img.mode != "RGBA":
        errors.append(f"mode {img.mode}, expected RGBA")
    got = [list(p) for p in img.convert("RGBA").getdata()]
    if got != case["rgba"]:
        bad = next(i for i, (a, b) in enumerate(zip(got, case["rgba"])) if a != b) if len(got) == len(case["rgba"]) else -1
        errors.append(f"pixels differ (first at {bad})")
    return errors


def main():
    cases = json.load(open(sys.argv[1]))
    failed = False
    for case in cases:
        for e in check(case):
            failed = True
            print(f"{case['file']}: {e}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
