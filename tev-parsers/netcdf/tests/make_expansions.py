"""The files past the memory budget of this folder's reader, for the
reader-bounds tables (tev-api/tests/reader_bounds/): FORMS maps each form
the tables name to the function that writes its files into OUT_DIR, about
BYTES bytes of decoded values, and returns the main file's name. The
tables' make_expansions.py runs them.
"""
import os
import struct


def netcdf(out, n_bytes):
    """A grid of one compressed variable of zeros."""
    import netCDF4
    import numpy as np
    n = max(8, n_bytes // 8)
    nx = ny = max(2, int(round((n / 10) ** 0.5)))
    nz = max(2, n // (nx * ny))
    with netCDF4.Dataset(os.path.join(out, "zeros.nc"), "w", format="NETCDF4") as d:
        d.title = "zeros"
        for name, size in (("x", nx), ("y", ny), ("z", nz)):
            d.createDimension(name, size)
            v = d.createVariable(name, "f8", (name,))
            v[:] = np.arange(size, dtype="f8") * 10
        z = d.createVariable("zeros", "f8", ("x", "y", "z"), zlib=True, complevel=1, chunksizes=(1, ny, nz),
                             fill_value=0.0)
        z[0, 0, 0] = 0.0
    return "zeros.nc"


def netcdf_chunk(out, n_bytes):
    """A grid on an unlimited dimension of one record, chunked for many:
    the one stored chunk decodes to the bytes asked for, the grid is
    small."""
    import netCDF4
    import numpy as np
    ny = nz = 64
    records = max(2, n_bytes // (8 * ny * nz))
    with netCDF4.Dataset(os.path.join(out, "chunk.nc"), "w", format="NETCDF4") as d:
        d.title = "chunk"
        d.createDimension("x", None)
        for name, size in (("y", ny), ("z", nz)):
            d.createDimension(name, size)
            v = d.createVariable(name, "f8", (name,))
            v[:] = np.arange(size, dtype="f8") * 10
        x = d.createVariable("x", "f8", ("x",))
        z = d.createVariable("zeros", "f8", ("x", "y", "z"), zlib=True, complevel=1,
                             chunksizes=(records, ny, nz), fill_value=0.0)
        x[0:2] = [0.0, 10.0]
        z[0:2, :, :] = 0.0
    return "chunk.nc"


def netcdf_variables(out, n_bytes):
    """A netCDF-4 file of nothing but scalar variables: what netCDF-C holds
    of each once the file is open (some kilobytes) is taken inside the one
    call that opens it. Written through HDF5, which netCDF-C reads as
    netCDF-4."""
    import h5py
    n = max(1, n_bytes // 16384)
    with h5py.File(os.path.join(out, "many.nc"), "w") as f:
        for i in range(n):
            f.create_dataset("v%d" % i, data=1.0)
    return "many.nc"


def netcdf_group_variables(out, n_bytes):
    """The same scalar variables, 64 to a group two levels down: the root
    holds only eight groups, so that what the root declares is small.
    netCDF-C opens every group inside the call that opens the file."""
    import h5py
    n = max(1, n_bytes // 16384)
    groups = (n + 63) // 64
    with h5py.File(os.path.join(out, "groups.nc"), "w") as f:
        for g in range(groups):
            inner = f.require_group("a%d" % (g % 8)).create_group("g%d" % g)
            for i in range(min(64, n - 64 * g)):
                inner.create_dataset("v%d" % i, data=1.0)
    return "groups.nc"


def netcdf_attribute(out, n_bytes):
    """A classic netCDF file whose global attribute declares n_bytes
    characters, which netCDF-C reads whole when it opens the file (a sparse
    file)."""
    head = b"CDF\x01" + struct.pack(">i", 0) + struct.pack(">ii", 0, 0)
    head += struct.pack(">ii", 0x0C, 1) + struct.pack(">i", 5) + b"title\0\0\0" + struct.pack(">ii", 2, n_bytes)
    tail = struct.pack(">ii", 0, 0)
    path = os.path.join(out, "title.nc")
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(len(head) + (n_bytes + 3) // 4 * 4)
    # The variable list after the values: none.
    with open(path, "r+b") as f:
        f.seek(0, 2)
        f.write(tail)
    return "title.nc"


def _write_grid(d):
    """The 2x2x2 grid of the string forms, into the open netCDF-C data
    set d."""
    import numpy as np
    for name in ("x", "y", "z"):
        d.createDimension(name, 2)
        v = d.createVariable(name, "f8", (name,))
        v[:] = np.arange(2, dtype="f8") * 10
    d.createVariable("values", "f8", ("x", "y", "z"))[:] = np.zeros((2, 2, 2))


def netcdf_string_attribute(out, n_bytes):
    """A netCDF-4 grid of 2x2x2 values whose global title is one string
    (NC_STRING) of an eighth of n_bytes: its length is learnt only as the
    library reads it (kept small on disk: the string's inside is holes)."""
    import netCDF4
    from expansion_files import hollow
    path = os.path.join(out, "titled.nc")
    with netCDF4.Dataset(path, "w", format="NETCDF4") as d:
        d.setncattr_string("title", "t" * max(1, n_bytes // 8))
        _write_grid(d)
    hollow(path, b"t")
    return "titled.nc"


def netcdf_string_fill(out, n_bytes):
    """The same grid beside a string variable (NC_STRING) whose fill value
    is one string of an eighth of n_bytes, kept only in the data set's
    creation properties (its _FillValue attribute taken away), which
    netCDF-C reads when it opens the file (small on disk: holes)."""
    import h5py
    import netCDF4
    from expansion_files import hollow
    path = os.path.join(out, "filled.nc")
    with netCDF4.Dataset(path, "w", format="NETCDF4") as d:
        _write_grid(d)
        d.createVariable("label", str, ("x",), fill_value="t" * max(1, n_bytes // 8))
    with h5py.File(path, "r+") as f:
        del f["label"].attrs["_FillValue"]
    hollow(path, b"t")
    return "filled.nc"


def _grid_with_group(path):
    """The 2x2x2 grid of the string forms, written by netCDF-C."""
    import netCDF4
    with netCDF4.Dataset(path, "w", format="NETCDF4") as d:
        _write_grid(d)


def netcdf_group_attribute(out, n_bytes):
    """The grid beside a group whose one variable has an attribute of an
    eighth of n_bytes of 32-bit integers (in the object's dense attribute
    storage): netCDF-C opens every variable of every group inside the call
    that opens the file, and HDF5 reads the variable's attributes with it
    (small on disk: the zeros are holes)."""
    import h5py
    import numpy as np
    from expansion_files import hollow
    path = os.path.join(out, "grouped.nc")
    _grid_with_group(path)
    with h5py.File(path, "r+", libver="latest") as f:
        v = f.create_group("inner").create_dataset("v", data=np.zeros(2))
        v.attrs.create("counts", np.zeros(max(1, n_bytes // 32), dtype="i4"))
    hollow(path, b"\0")
    return "grouped.nc"


def netcdf_group_dimension_list(out, n_bytes):
    """The grid beside a group whose one variable's dimension list (the
    variable-length list of references HDF5 keeps of a dimension's
    scales) holds an eighth of n_bytes of references, which netCDF-C reads
    whole inside the call that opens the file (null references, so that
    the file is small on disk: holes)."""
    import h5py
    import numpy as np
    from expansion_files import hollow
    path = os.path.join(out, "listed.nc")
    _grid_with_group(path)
    with h5py.File(path, "r+") as f:
        v = f.create_group("inner").create_dataset("v", data=np.zeros(2))
        refs = np.empty(1, dtype=object)
        refs[0] = np.array([h5py.Reference()] * max(1, n_bytes // 64), dtype=h5py.ref_dtype)
        v.attrs.create("DIMENSION_LIST", refs, dtype=h5py.vlen_dtype(h5py.ref_dtype))
    hollow(path, b"\0")
    return "listed.nc"


FORMS = {
    "netcdf": netcdf,
    "netcdf_chunk": netcdf_chunk,
    "netcdf_variables": netcdf_variables,
    "netcdf_group_variables": netcdf_group_variables,
    "netcdf_attribute": netcdf_attribute,
    "netcdf_string_attribute": netcdf_string_attribute,
    "netcdf_string_fill": netcdf_string_fill,
    "netcdf_group_attribute": netcdf_group_attribute,
    "netcdf_group_dimension_list": netcdf_group_dimension_list,
}
