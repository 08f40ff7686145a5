"""Geometry-stream messages in the test server's seed format, encoded on
their own (struct/base64, the way the protocol lays the buffers out), so
that the program's decoder is checked against an encoder it does not
share. Imported by the seed scripts of the download and copy tests.
"""
import base64
import struct


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


class Ids:
    """16-byte geometry ids: a fixed high half (one per script, so that ids
    of different seeds never meet) and a counter."""

    def __init__(self, prefix: int):
        self.prefix = prefix
        self.last = 0

    def __call__(self) -> bytes:
        self.last += 1
        return struct.pack(">QQ", self.prefix, self.last)


def missing_bits(mask):
    """Bit i of byte i // 8, least significant first; set = missing."""
    out = bytearray((len(mask) + 7) // 8)
    for i, m in enumerate(mask):
        if m:
            out[i // 8] |= 1 << (i % 8)
    return bytes(out)


def binary_buffer(values, mask, fmt, tpe):
    present = [v for v, m in zip(values, mask) if not m]
    data = b"".join(struct.pack("<" + fmt, v) for v in present)
    return {"missingLength": str(len(mask)), "missing": b64(missing_bits(mask)), "dataLength": str(len(present)),
            "data": b64(data), "tpe": tpe}


_LISTS = {"Bool": ("boolBuffer", "bools"), "String": ("stringBuffer", "strings"),
          "VecInt": ("vecIntBuffer", "ints"), "VecFloat64": ("vecFloat64Buffer", "floats"),
          "VecFloat32": ("vecFloat32Buffer", "floats"), "VecBool": ("vecBoolBuffer", "bools")}
_VEC = {"VecInt": lambda x: [str(int(y)) for y in x], "VecFloat64": lambda x: [float(y) for y in x],
        "VecFloat32": lambda x: [float(y) for y in x], "VecBool": lambda x: [bool(y) for y in x]}


def property_buffer(number, pid, ptype, values, mask):
    """One PropertyBuffer of a column chunk; values of missing rows ignored."""
    m = {"propertyNumber": number, "id": b64(pid)}
    if ptype == "Int" or ptype == "Timestamp":
        m["binaryEncodedPropertyBuffer"] = binary_buffer([int(v) for v in values], mask, "q", "PropertyDataTypeProto_Int")
    elif ptype == "Float64":
        # On the wire tpe 2 marks 64-bit floats, tpe 1 32-bit floats.
        m["binaryEncodedPropertyBuffer"] = binary_buffer([float(v) for v in values], mask, "d",
                                                         "PropertyDataTypeProto_Bool")
    elif ptype == "Float32":
        m["binaryEncodedPropertyBuffer"] = binary_buffer([float(v) for v in values], mask, "f",
                                                         "PropertyDataTypeProto_Float64")
    else:
        present = [v for v, mm in zip(values, mask) if not mm]
        key, field = _LISTS[ptype]
        if ptype in _VEC:
            present = [{"vec": _VEC[ptype](v)} for v in present]
        m[key] = {field: present, "missingLength": str(len(mask)), "missing": b64(missing_bits(mask))}
    return {"propertyBuffer": m}
