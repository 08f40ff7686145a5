"""Prints a netCDF file as JSON, read by python3-netcdf4 (masked values as null).

dump_netcdf.py FILE
"""
import json
import sys

import netCDF4
import numpy as np


def plain(v):
    if isinstance(v, (bytes, np.bytes_)):
        return v.decode()
    if isinstance(v, np.ndarray):
        return [plain(x) for x in v.tolist()]
    if isinstance(v, np.generic):
        return v.item()
    return v


with netCDF4.Dataset(sys.argv[1]) as f:
    out = {
        "format": f.data_model,
        "attributes": {k: plain(f.getncattr(k)) for k in f.ncattrs()},
        "dimensions": [[d.name, len(d)] for d in f.dimensions.values()],
        "variables": [],
    }
    for v in f.variables.values():
        data = v[:]
        flat = np.ma.masked_array(data).ravel()
        values = [None if m else plain(x) for x, m in zip(flat.data, np.ma.getmaskarray(flat))]
        out["variables"].append({
            "name": v.name,
            "type": str(v.dtype),
            "dimensions": list(v.dimensions),
            "attributes": {k: plain(v.getncattr(k)) for k in v.ncattrs()},
            "values": values,
        })
    print(json.dumps(out))
