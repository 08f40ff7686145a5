#!/usr/bin/python3
"""Independent side of the grid placement table.

  grid_placement_peer.py write DIR      writes the grids other programs make
                                        (netCDF4, VTK, segyio) into DIR
  grid_placement_peer.py cf|declared|heights DIR
                                        writes the CF forms of a mode into DIR
  grid_placement_peer.py read MANIFEST  reads every output the manifest names
                                        with the format's reference reader and
                                        prints, per output, its samples as
                                        [x, y, z, key] rows (JSON on stdout)

One process handles every file of a kind of call, so that the table starts
Python twice, whatever its size. Keys are the value each sample carries
(the "id" column, or the height of an elevation grid): the C++ side matches
samples by key and compares their positions.
"""

import csv
import glob
import json
import os
import sys
import zipfile

import numpy as np

# The inputs: sample (i, j, k) carries id = i + 10 j + 100 k.


def write_inputs(out):
    import netCDF4
    import segyio
    import vtk
    from vtk.util import numpy_support

    # netCDF: CF coordinate variables name the sample positions; z falls.
    with netCDF4.Dataset(os.path.join(out, "falling.nc"), "w") as nc:
        nc.title = "falling"
        nx, ny, nz = 4, 3, 2
        for name, n in (("x", nx), ("y", ny), ("z", nz)):
            nc.createDimension(name, n)
        x = nc.createVariable("x", "f8", ("x",))
        y = nc.createVariable("y", "f8", ("y",))
        z = nc.createVariable("z", "f8", ("z",))
        x[:] = 500000 + 50 * np.arange(nx)
        y[:] = 5700000 + 25 * np.arange(ny)
        z[:] = 0 - 100 * np.arange(nz)
        v = nc.createVariable("id", "f8", ("x", "y", "z"))
        i, j, k = np.meshgrid(np.arange(nx), np.arange(ny), np.arange(nz), indexing="ij")
        v[:] = i + 10 * j + 100 * k

    # VTK image data with point data: a sample at every point; the extent
    # starts at (2, 1, 0).
    image = vtk.vtkImageData()
    image.SetOrigin(500000, 5700000, -495)
    image.SetSpacing(10, 20, 5)
    image.SetExtent(2, 5, 1, 3, 0, 1)
    ids = []
    for k in range(2):
        for j in range(3):
            for i in range(4):
                ids.append(i + 10 * j + 100 * k)
    arr = numpy_support.numpy_to_vtk(np.array(ids, dtype=np.float64), deep=1)
    arr.SetName("id")
    image.GetPointData().AddArray(arr)
    w = vtk.vtkXMLImageDataWriter()
    w.SetFileName(os.path.join(out, "points.vti"))
    w.SetInputData(image)
    w.SetDataModeToAscii()
    if w.Write() != 1:
        raise SystemExit("vti not written")

    # Legacy structured points with cell data: a sample in every cell.
    cells = vtk.vtkStructuredPoints()
    cells.SetOrigin(500000, 5700000, -495)
    cells.SetSpacing(10, 20, 5)
    cells.SetDimensions(5, 4, 3)
    arr = numpy_support.numpy_to_vtk(np.array(ids, dtype=np.float64), deep=1)
    arr.SetName("id")
    cells.GetCellData().SetScalars(arr)
    w = vtk.vtkStructuredPointsWriter()
    if hasattr(w, "SetFileVersion"):
        w.SetFileVersion(42)
    w.SetFileName(os.path.join(out, "cells.vtk"))
    w.SetInputData(cells)
    w.SetFileTypeToASCII()
    if w.Write() != 1:
        raise SystemExit("vtk not written")

    # SEG-Y: a turned survey, 3 inlines x 4 crosslines, 5 samples of 4 ms
    # from 8 ms; the trace's CDP and its sample times are sample positions.
    spec = segyio.spec()
    spec.iline, spec.xline = 189, 193
    spec.format = 5
    spec.sorting = segyio.TraceSortingFormat.INLINE_SORTING
    spec.ilines = [10, 11, 12]
    spec.xlines = [20, 21, 22, 23]
    spec.samples = list(range(5))
    with segyio.create(os.path.join(out, "turned.sgy"), spec) as f:
        t = 0
        for a, il in enumerate(spec.ilines):
            for b, xl in enumerate(spec.xlines):
                # crossline step (16, 12), inline step (-9, 12)
                x = 500000 + 16 * b - 9 * a
                y = 5700000 + 12 * b + 12 * a
                f.header[t] = {
                    segyio.su.iline: il,
                    segyio.su.xline: xl,
                    segyio.su.cdpx: x * 100,
                    segyio.su.cdpy: y * 100,
                    segyio.su.scalco: -100,
                    segyio.su.delrt: 8,
                    segyio.su.dt: 4000,
                    segyio.su.ns: 5,
                }
                f.trace[t] = np.array([b + 10 * a + 100 * s for s in range(5)], dtype=np.float32)
                t += 1
        f.bin.update(hdt=4000, hns=5)

    write_turned_and_fractional_vtk(out)
    write_resqml(out)


def write_turned_and_fractional_vtk(out):
    # VTK image data turned 30 degrees about z by its direction matrix, and
    # images whose origin and spacing need 64-bit floats; sample (i, j, k)
    # carries id = i + 10 j + 100 k at its point.
    import math

    import vtk
    from vtk.util import numpy_support

    ids = [i + 10 * j + 100 * k for k in range(2) for j in range(3) for i in range(4)]

    def image(name, origin, spacing, direction=None):
        im = vtk.vtkImageData()
        im.SetOrigin(*origin)
        im.SetSpacing(*spacing)
        im.SetExtent(0, 3, 0, 2, 0, 1)
        if direction is not None:
            im.SetDirectionMatrix(*direction)
        arr = numpy_support.numpy_to_vtk(np.array(ids, dtype=np.float64), deep=1)
        arr.SetName("id")
        im.GetPointData().AddArray(arr)
        w = vtk.vtkXMLImageDataWriter()
        w.SetFileName(os.path.join(out, name))
        w.SetInputData(im)
        w.SetDataModeToAscii()
        if w.Write() != 1:
            raise SystemExit(name + " not written")

    c, s = math.cos(math.radians(30)), math.sin(math.radians(30))
    image("turned.vti", (500000, 5700000, -495), (10, 20, 5), (c, -s, 0, s, c, 0, 0, 0, 1))
    image("fraction.vti", (500000.3, 5700000.7, -495.25), (10.1, 20.3, 5.05))
    # vtk's legacy writer prints the origin to six digits: this file is
    # written from the format's definition, its numbers in full.
    lines = ["# vtk DataFile Version 4.2", "fraction", "ASCII", "DATASET STRUCTURED_POINTS",
             "DIMENSIONS 5 4 3", "ORIGIN 500000.3 5700000.7 -495.25", "SPACING 10.1 20.3 5.05",
             "CELL_DATA 24", "SCALARS id double 1", "LOOKUP_TABLE default", " ".join(str(v) for v in ids)]
    with open(os.path.join(out, "fraction.vtk"), "w") as fh:
        fh.write("\n".join(lines) + "\n")


def write_resqml(out):
    # The RESQML test packages' own builders (zipfile, lxml and h5py).
    import h5py

    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "..", "tev-parsers", "resqml", "tests"))
    from make_ijk import ijk, prop as ijk_prop
    from make_packages import CT_EML, HDF, Package, object_part, proxy, rel_to
    from make_readers import crs, grid2d, prop, spacing

    crs_uuid = "c0000000-0000-4000-8000-0000000000a1"
    with h5py.File(os.path.join(out, "lattices.h5"), "w") as f:
        k, j, i = np.meshgrid(np.arange(2), np.arange(3), np.arange(4), indexing="ij")
        f["ids"] = (i + 10 * j + 100 * k).astype("f8")
        jj, ii = np.meshgrid(np.arange(3), np.arange(4), indexing="ij")
        heights = (100 + ii + 10 * jj).astype("f8")
        heights[2, 3] = np.nan
        f["heights"] = heights
        f["relief_ids"] = (ii + 10 * jj).astype("f8")
    pkg = Package(os.path.join(out, "lattices.epc"))
    object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF), media=CT_EML,
                relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                "externalResource", "lattices.h5")])
    object_part(pkg, "obj_LocalDepth3dCrs", crs_uuid, crs(crs_uuid), relationships=[])
    # An IJK grid on a lattice: its first node is the corner of cell (0, 0, 0),
    # and its cell property holds the samples; offsets slowest first (K, J, I).
    grid = "e0000000-0000-4000-8000-000000000001"
    cells = "e0000000-0000-4000-8000-000000000002"
    lattice = ((500000, 5700000, -2000), [((0, 0, -10), 1, 2), ((0, 20, 0), 1, 3), ((25, 0, 0), 1, 4)])
    object_part(pkg, "obj_IjkGridRepresentation", grid,
                ijk(grid, "lattice", 4, 3, 2, lattice, crs_uuid=crs_uuid, pillars=("const", "true", 20)),
                relationships=[rel_to(cells, "obj_ContinuousProperty")])
    object_part(pkg, "obj_ContinuousProperty", cells, ijk_prop("Continuous", cells, "id", "cells", grid, "/ids"),
                relationships=[])
    # A 2-D grid: its nodes carry the heights; (J, I) offsets slowest first.
    relief = "e0000000-0000-4000-8000-000000000003"
    relief_ids = "e0000000-0000-4000-8000-000000000004"
    object_part(pkg, "obj_Grid2dRepresentation", relief,
                grid2d(relief, 4, 3, [(0, 15, spacing(1, 2)), (20, 0, spacing(1, 3))], "/heights", crs_uuid=crs_uuid,
                       origin=(500000, 5700000, 0)),
                relationships=[rel_to(relief_ids, "obj_ContinuousProperty")])
    object_part(pkg, "obj_ContinuousProperty", relief_ids,
                prop("Continuous", relief_ids, "id", "nodes", relief, "obj_Grid2dRepresentation", [(None, "/relief_ids")]),
                relationships=[])
    pkg.close()


# ---------------------------------------------------------------- readers


def rows_of_csv(path, kind):
    out = []
    with open(path, newline="") as fh:
        reader = csv.reader(fh)
        header = next(reader)
        key = header.index("id") if "id" in header else 3
        for r in reader:
            if kind == "elevation":
                if r[2] == "":
                    continue
                out.append([float(r[0]), float(r[1]), float(r[2]), float(r[2])])
            else:
                out.append([float(r[0]), float(r[1]), float(r[2]), float(r[key])])
    return out


def file_crs(nc, var):
    """The system a field's CF grid mapping gives (its epsg_code, its PROJ
    text, else its CF attributes as pyproj reads them), else the "epsg"
    attribute of a coordinate variable; None without either."""
    import pyproj

    mapping = getattr(var, "grid_mapping", "").split()
    if mapping and mapping[0].rstrip(":") in nc.variables:
        attrs = nc.variables[mapping[0].rstrip(":")].__dict__
        if "epsg_code" in attrs:
            return pyproj.CRS(attrs["epsg_code"])
        if "proj4_params" in attrs:
            return pyproj.CRS(attrs["proj4_params"])
        return pyproj.CRS.from_cf(attrs)
    epsg = [getattr(v, "epsg") for v in nc.variables.values() if hasattr(v, "epsg")]
    return pyproj.CRS.from_epsg(int(epsg[0])) if epsg else None


def map_coordinates(nc, var):
    """A field's CF map coordinates: the two-dimensional projection x and y
    variables its "coordinates" name, checked against its longitudes and
    latitudes taken into the file's system by pyproj (to 1e-6 m)."""
    import pyproj

    named = [nc.variables[n] for n in getattr(var, "coordinates", "").split() if n in nc.variables]
    by_name = {getattr(v, "standard_name", ""): v for v in named if v.ndim == 2}
    if "projection_x_coordinate" not in by_name or "projection_y_coordinate" not in by_name:
        return None
    crs = file_crs(nc, var)
    if crs is None:
        raise ValueError("map coordinates without a system")
    mx = np.array(by_name["projection_x_coordinate"][:], dtype=np.float64)
    my = np.array(by_name["projection_y_coordinate"][:], dtype=np.float64)
    lon = np.array(by_name["longitude"][:], dtype=np.float64)
    lat = np.array(by_name["latitude"][:], dtype=np.float64)
    to_map = pyproj.Transformer.from_crs("EPSG:4326", crs, always_xy=True)
    px, py = to_map.transform(lon, lat)
    off = max(np.max(np.abs(px - mx)), np.max(np.abs(py - my)))
    if off > 1e-6:
        raise ValueError(f"longitudes and latitudes lie {off} m from the map coordinates")
    return by_name["projection_x_coordinate"].dimensions, px, py


def rows_of_netcdf(path, kind):
    import netCDF4

    with netCDF4.Dataset(path) as nc:
        coords = {}
        for name in ("x", "y", "z", "t"):
            if name in nc.variables:
                v = nc.variables[name]
                values = np.array(v[:], dtype=np.float64)
                if name in ("z", "t") and getattr(v, "positive", "up") == "down":
                    values = -values
                coords[name if name != "t" else "z"] = (v.dimensions[0], values)
        names = [n for n, v in nc.variables.items() if len(v.dimensions) == 3]
        var = nc.variables["id" if "id" in names else names[0]]
        data = np.array(var[:], dtype=np.float64)
        mapped = map_coordinates(nc, var)
        out = []
        for index in np.ndindex(*data.shape):
            p = {}
            for d, n in enumerate(var.dimensions):
                for axis, (dim, values) in coords.items():
                    if dim == n:
                        p[axis] = values[index[d]]
            if mapped is not None:
                # A turned grid: x and y from the map coordinates over the
                # two horizontal dimensions, pyproj's position.
                dims, px, py = mapped
                at = tuple(index[var.dimensions.index(d)] for d in dims)
                p["x"], p["y"] = px[at], py[at]
            out.append([p["x"], p["y"], p["z"], float(data[index])])
        return out


# A custom system of no code: the CF attributes file places its grid in it.
CUSTOM_LCC = ("+proj=lcc +lat_1=48 +lat_2=53 +lat_0=50 +lon_0=9 +x_0=500000 +y_0=5500000 +ellps=GRS80 "
              "+units=m +no_defs +type=crs")


def write_cf(out):
    """The CF forms other programs write, by netCDF4 and pyproj: t(z, y, x)
    over projection x and y in metres with 2-D lat and lon auxiliaries and a
    grid mapping with an EPSG code (and its CF attributes and WKT), with the
    WKT only, or with the CF attributes of a system of no code only; and a
    file of lat and lon auxiliaries only (a sheared grid in degrees). The
    value of sample (z k, y j, x i) is k + 10 j + 100 i. Prints, per file,
    pyproj's longitude and latitude of the first sample in the file's own
    system (the auxiliaries' first values for the last)."""
    import netCDF4
    import pyproj

    nx, ny, nz = 4, 3, 2
    xs = 500000 + 50.0 * np.arange(nx)
    ys = 5700000 + 25.0 * np.arange(ny)
    zs = -100.0 * np.arange(nz)
    k, j, i = np.meshgrid(np.arange(nz), np.arange(ny), np.arange(nx), indexing="ij")
    values = k + 10 * j + 100 * i
    utm = pyproj.CRS.from_epsg(25832)
    custom = pyproj.CRS(CUSTOM_LCC)
    forms = {
        "cf_epsg": (utm, dict(utm.to_cf(), epsg_code="EPSG:25832")),
        "cf_wkt": (utm, {"crs_wkt": utm.to_wkt()}),
        "cf_attributes": (custom, {k2: v for k2, v in custom.to_cf().items() if k2 not in ("crs_wkt", "spatial_ref")}),
        "cf_auxiliary": (None, None),
    }
    firsts = {}
    for name, (crs, mapping) in forms.items():
        with netCDF4.Dataset(os.path.join(out, name + ".nc"), "w") as nc:
            nc.title = name
            for d, n in (("x", nx), ("y", ny), ("z", nz)):
                nc.createDimension(d, n)
            z = nc.createVariable("z", "f8", ("z",))
            z[:] = zs
            z.units = "m"
            z.positive = "up"
            x = nc.createVariable("x", "f8", ("x",))
            y = nc.createVariable("y", "f8", ("y",))
            if crs is not None:
                x[:], y[:] = xs, ys
                x.standard_name, y.standard_name = "projection_x_coordinate", "projection_y_coordinate"
                x.units = y.units = "m"
                gx, gy = np.meshgrid(xs, ys)
                lon, lat = pyproj.Transformer.from_crs(crs, 4326, always_xy=True).transform(gx, gy)
            else:
                x[:], y[:] = np.arange(nx), np.arange(ny)
                gi, gj = np.meshgrid(np.arange(nx), np.arange(ny))
                lon = 9 + 0.001 * gi + 0.0002 * gj
                lat = 51 - 0.0001 * gi + 0.0005 * gj
            la = nc.createVariable("lat", "f8", ("y", "x"))
            lo = nc.createVariable("lon", "f8", ("y", "x"))
            la[:], lo[:] = lat, lon
            la.units, lo.units = "degrees_north", "degrees_east"
            la.standard_name, lo.standard_name = "latitude", "longitude"
            t = nc.createVariable("t", "f8", ("z", "y", "x"))
            t[:] = values
            t.coordinates = "lat lon"
            if mapping is not None:
                m = nc.createVariable("crs", "i4", ())
                m.setncatts(mapping)
                t.grid_mapping = "crs"
            firsts[name] = [float(lon[0, 0]), float(lat[0, 0])]
    json.dump(firsts, sys.stdout)


def write_declared(out):
    """The coordinate forms as common as those of write_cf, by netCDF4 and
    pyproj: t(z, y, x) (value k + 10 j + 100 i) over x and y in km or ft,
    packed x and y, an uneven y, depths in km, grid mappings that name their
    datum and system only by CF's names (DHDN, OSGB 1936, WGS 84 / UTM 32),
    datums named alone (known, unknown, on another ellipsoid), a grid_mapping
    naming a variable the file does not hold,
    a geographic EPSG code without grid_mapping_name, a geostationary
    mapping, and a transverse Mercator mapping over longitude/latitude axes.
    Prints, per file, pyproj's longitude and latitude of the first sample
    (from the grid mapping, CRS.from_cf), or null where it has no system."""
    import netCDF4
    import pyproj

    nx, ny, nz = 4, 3, 2
    k, j, i = np.meshgrid(np.arange(nz), np.arange(ny), np.arange(nx), indexing="ij")
    values = k + 10 * j + 100 * i

    def cf_of(code):
        return {k2: v for k2, v in pyproj.CRS.from_epsg(code).to_cf().items() if k2 not in ("crs_wkt", "spatial_ref")}

    # DHDN named by its datum and projected system alone.
    dhdn = cf_of(31467)
    del dhdn["geographic_crs_name"]

    # Datums named alone, as other programs write them: no geographic or
    # projected system name, the datum by a name PROJ knows, one it does
    # not know, or one whose ellipsoid is not the mapping's.
    def datum_only(code, datum, **changes):
        out = {k2: v for k2, v in cf_of(code).items() if k2 not in ("geographic_crs_name", "projected_crs_name")}
        out["horizontal_datum_name"] = datum
        out.update(changes)
        return out

    wgs84_ellipsoid = {"semi_major_axis": 6378137.0, "inverse_flattening": 298.257223563,
                       "reference_ellipsoid_name": "WGS 84"}
    wgs84_ellipsoid.update({"semi_minor_axis": 6356752.314245179})

    def axis(nc, name, data, attrs, dtype="f8"):
        v = nc.createVariable(name, dtype, (name,))
        v.setncatts(attrs)
        v[:] = data
        return v

    east = {"standard_name": "projection_x_coordinate", "units": "m"}
    north = {"standard_name": "projection_y_coordinate", "units": "m"}
    up = {"units": "m", "positive": "up"}
    xs, ys, zs = 500000 + 50.0 * np.arange(nx), 5700000 + 25.0 * np.arange(ny), -100.0 * np.arange(nz)
    foot = 0.3048
    forms = {
        # name: (x values, x attrs, y values, y attrs, z values, z attrs, mapping, packed)
        "km_axes": (xs / 1000, dict(east, units="km"), ys / 1000, dict(north, units="km"), 1.0 + 0.1 * np.arange(nz),
                    {"units": "km", "positive": "down"}, cf_of(32632), False),
        "ft_axes": (xs / foot, dict(east, units="ft"), ys / foot, dict(north, units="feet"), zs / foot,
                    dict(up, units="ft"), cf_of(32632), False),
        "packed_axes": ((xs - 500000) / 0.5, dict(east, scale_factor=0.5, add_offset=500000.0), (ys - 5700000) / 0.5,
                        dict(north, scale_factor=0.5, add_offset=5700000.0), zs, up, cf_of(32632), True),
        "uneven_axis": (xs, east, np.array([5700000.0, 5700010.0, 5700030.0]), north, zs, up, cf_of(32632), False),
        "unknown_unit": (xs, dict(east, units="furlong_of_mars"), ys, north, zs, up, cf_of(32632), False),
        "dhdn_names": (3500000 + 50.0 * np.arange(nx), east, 5600000 + 25.0 * np.arange(ny), north, zs, up,
                       dhdn, False),
        "osgb_names": (400000 + 50.0 * np.arange(nx), east, 300000 + 25.0 * np.arange(ny), north, zs, up,
                       cf_of(27700), False),
        "geographic_code": (-1.0 + 0.001 * np.arange(nx), {"standard_name": "longitude", "units": "degrees_east"},
                            52.0 + 0.0005 * np.arange(ny), {"standard_name": "latitude", "units": "degrees_north"}, zs,
                            up, {"epsg_code": "EPSG:4277"}, False),
        "osgb_datum_alone": (400000 + 50.0 * np.arange(nx), east, 300000 + 25.0 * np.arange(ny), north, zs, up,
                             datum_only(27700, "OSGB_1936"), False),
        "osgb_datum_by_proj_name": (400000 + 50.0 * np.arange(nx), east, 300000 + 25.0 * np.arange(ny), north, zs,
                                    up, datum_only(27700, "Ordnance Survey of Great Britain 1936"), False),
        "dhdn_datum_alone": (3500000 + 50.0 * np.arange(nx), east, 5600000 + 25.0 * np.arange(ny), north, zs, up,
                             datum_only(31467, "Deutsches_Hauptdreiecksnetz"), False),
        "datum_of_nowhere": (3500000 + 50.0 * np.arange(nx), east, 5600000 + 25.0 * np.arange(ny), north, zs, up,
                             datum_only(31467, "Datum_of_Nowhere_1900"), False),
        "dhdn_on_wgs84": (3500000 + 50.0 * np.arange(nx), east, 5600000 + 25.0 * np.arange(ny), north, zs, up,
                          datum_only(31467, "Deutsches_Hauptdreiecksnetz", **wgs84_ellipsoid), False),
        "geostationary": (xs, east, ys, north, zs, up,
                          {"grid_mapping_name": "geostationary", "perspective_point_height": 35785831.0,
                           "longitude_of_projection_origin": 0.0, "sweep_angle_axis": "y"}, False),
        "missing_mapping": (xs, east, ys, north, zs, up, cf_of(32632), False),
        # A WKT of UTM 32 in kilometres (the code's own system counts
        # metres), axes in km, heights in m.
        "km_wkt": (xs / 1000, dict(east, units="km"), ys / 1000, dict(north, units="km"), zs, up,
                   {"crs_wkt": pyproj.CRS("+proj=utm +zone=32 +datum=WGS84 +units=km").to_wkt()}, False),
        "tm_over_lonlat": (9.0 + 0.001 * np.arange(nx), {"standard_name": "longitude", "units": "degrees_east"},
                           51.0 + 0.0005 * np.arange(ny), {"standard_name": "latitude", "units": "degrees_north"}, zs,
                           up, cf_of(32632), False),
    }
    firsts = {}
    for name, (x, xa, y, ya, z, za, mapping, packed) in forms.items():
        with netCDF4.Dataset(os.path.join(out, name + ".nc"), "w") as nc:
            nc.title = name
            for d, n in (("x", nx), ("y", ny), ("z", nz)):
                nc.createDimension(d, n)
            dtype = "i4" if packed else "f8"
            axis(nc, "z", z, za)
            xv = nc.createVariable("x", dtype, ("x",))
            yv = nc.createVariable("y", dtype, ("y",))
            # The stored numbers, packed by hand (netCDF4 would unpack).
            xv.set_auto_maskandscale(False)
            yv.set_auto_maskandscale(False)
            xv.setncatts(xa)
            yv.setncatts(ya)
            xv[:] = np.round(x).astype(dtype) if packed else x
            yv[:] = np.round(y).astype(dtype) if packed else y
            t = nc.createVariable("t", "f8", ("z", "y", "x"))
            t[:] = values
            m = nc.createVariable("crs", "i4", ())
            m.setncatts(mapping)
            t.grid_mapping = "crs_nowhere" if name == "missing_mapping" else "crs"
            first = None
            if name not in ("geostationary", "tm_over_lonlat", "missing_mapping"):
                crs = pyproj.CRS(mapping["epsg_code"]) if "epsg_code" in mapping else pyproj.CRS.from_cf(mapping)
                # A datum named alone is placed as its system's code puts
                # it (CRS.from_cf falls back to the ellipsoid where it finds
                # no transformation for a name); one PROJ does not know, or
                # on another ellipsoid, by the ellipsoid alone.
                crs = {"osgb_datum_alone": pyproj.CRS.from_epsg(27700),
                       "osgb_datum_by_proj_name": pyproj.CRS.from_epsg(27700),
                       "dhdn_datum_alone": pyproj.CRS.from_epsg(31467)}.get(name, crs)
                if name in ("datum_of_nowhere", "dhdn_on_wgs84"):
                    crs = pyproj.CRS.from_cf({k2: v for k2, v in mapping.items() if k2 != "horizontal_datum_name"})
                # Axes in metres, or in the unit of a projected system.
                scale = {"km": 1000.0, "ft": foot, "feet": foot}.get(xa.get("units"), 1.0)
                if crs.is_projected:
                    scale /= crs.axis_info[0].unit_conversion_factor
                x0 = x[0] * scale * xa.get("scale_factor", 1.0) + xa.get("add_offset", 0.0)
                y0 = y[0] * scale * ya.get("scale_factor", 1.0) + ya.get("add_offset", 0.0)
                to = pyproj.Transformer.from_crs(crs, 4326, always_xy=True)
                first = list(to.transform(x0, y0))
            firsts[name] = first
    write_declared_forms(out, values, firsts)
    json.dump(firsts, sys.stdout)


def write_declared_forms(out, values, firsts):
    """CF's other horizontal forms: axes found by their standard names
    alone (easting, northing); a grid turned in its system placed by 2-D
    map coordinates xc(j, i), yc(j, i) with index axes and without; the
    custom conic's longitudes and latitudes alone (2-D, from pyproj); a
    rotated pole."""
    import netCDF4
    import pyproj

    nz, ny, nx = values.shape
    utm = pyproj.CRS.from_epsg(32632)
    mapping = dict(utm.to_cf(), epsg_code="EPSG:32632")

    def dataset(name, dims):
        nc = netCDF4.Dataset(os.path.join(out, name + ".nc"), "w")
        nc.title = name
        for d, n in dims:
            nc.createDimension(d, n)
        z = nc.createVariable("z", "f8", ("z",))
        z.units, z.positive = "m", "up"
        z[:] = -100.0 * np.arange(nz)
        return nc

    def field(nc, dims, **attrs):
        t = nc.createVariable("t", "f8", dims)
        t.setncatts(attrs)
        t[:] = values

    def crs(nc, attrs):
        m = nc.createVariable("crs", "i4", ())
        m.setncatts(attrs)

    to_lon_lat = pyproj.Transformer.from_crs(utm, 4326, always_xy=True)
    with dataset("standard_name_axes", (("easting", nx), ("northing", ny), ("z", nz))) as nc:
        e = nc.createVariable("easting", "f8", ("easting",))
        n = nc.createVariable("northing", "f8", ("northing",))
        e.standard_name, e.units = "projection_x_coordinate", "m"
        n.standard_name, n.units = "projection_y_coordinate", "m"
        e[:], n[:] = 500000 + 50.0 * np.arange(nx), 5700000 + 25.0 * np.arange(ny)
        crs(nc, mapping)
        field(nc, ("z", "northing", "easting"), grid_mapping="crs")
    firsts["standard_name_axes"] = list(to_lon_lat.transform(500000.0, 5700000.0))
    # Longitudes and latitudes beside the mapping's x and y: where x and y
    # put the nodes (stored in single precision), and 10 km east of there.
    gx, gy = np.meshgrid(500000 + 50.0 * np.arange(nx), 5700000 + 25.0 * np.arange(ny))
    lon_ok, lat_ok = to_lon_lat.transform(gx, gy)
    lon_off, lat_off, _ = pyproj.Geod(ellps="WGS84").fwd(lon_ok, lat_ok, np.full(lon_ok.shape, 90.0),
                                                         np.full(lon_ok.shape, 10000.0))
    for name, lon, lat, kind in (("lonlat_agreeing", lon_ok, lat_ok, "f4"), ("lonlat_10km_east", lon_off, lat_off, "f8")):
        with dataset(name, (("x", nx), ("y", ny), ("z", nz))) as nc:
            x = nc.createVariable("x", "f8", ("x",))
            y = nc.createVariable("y", "f8", ("y",))
            x.standard_name, x.units = "projection_x_coordinate", "m"
            y.standard_name, y.units = "projection_y_coordinate", "m"
            x[:], y[:] = 500000 + 50.0 * np.arange(nx), 5700000 + 25.0 * np.arange(ny)
            la = nc.createVariable("lat", kind, ("y", "x"))
            lo = nc.createVariable("lon", kind, ("y", "x"))
            la.standard_name, la.units = "latitude", "degrees_north"
            lo.standard_name, lo.units = "longitude", "degrees_east"
            la[:], lo[:] = lat, lon
            crs(nc, mapping)
            field(nc, ("z", "y", "x"), grid_mapping="crs", coordinates="lat lon")
        firsts[name] = list(to_lon_lat.transform(500000.0, 5700000.0))
    # The same packed (netCDF4 packs on writing): int16 in steps of 0.001
    # degrees, whose rounding alone moves a node up to 65 m, and int32 in
    # steps of 1e-7 degrees, 10 km east.
    for name, lon, lat, kind, step in (("lonlat_packed_agreeing", lon_ok, lat_ok, "i2", 0.001),
                                       ("lonlat_packed_10km_east", lon_off, lat_off, "i4", 1e-7)):
        with dataset(name, (("x", nx), ("y", ny), ("z", nz))) as nc:
            x = nc.createVariable("x", "f8", ("x",))
            y = nc.createVariable("y", "f8", ("y",))
            x.standard_name, x.units = "projection_x_coordinate", "m"
            y.standard_name, y.units = "projection_y_coordinate", "m"
            x[:], y[:] = 500000 + 50.0 * np.arange(nx), 5700000 + 25.0 * np.arange(ny)
            la = nc.createVariable("lat", kind, ("y", "x"))
            lo = nc.createVariable("lon", kind, ("y", "x"))
            la.standard_name, la.units, la.scale_factor, la.add_offset = "latitude", "degrees_north", step, 51.0
            lo.standard_name, lo.units, lo.scale_factor, lo.add_offset = "longitude", "degrees_east", step, 9.0
            la[:], lo[:] = lat, lon
            crs(nc, mapping)
            field(nc, ("z", "y", "x"), grid_mapping="crs", coordinates="lat lon")
        firsts[name] = list(to_lon_lat.transform(500000.0, 5700000.0))
    # One-dimensional longitudes along x (at the first y) and latitudes
    # along y (at the first x): over so small a grid they meet the nodes
    # to well under a metre; then the longitudes 10 km east at the first
    # node.
    lon_1d, _ = to_lon_lat.transform(500000 + 50.0 * np.arange(nx), np.full(nx, 5700000.0))
    _, lat_1d = to_lon_lat.transform(np.full(ny, 500000.0), 5700000 + 25.0 * np.arange(ny))
    east, _, _ = pyproj.Geod(ellps="WGS84").fwd(lon_1d[0], lat_1d[0], 90.0, 10000.0)
    for name, lon in (("lonlat_1d_agreeing", lon_1d), ("lonlat_1d_10km_east", lon_1d + (east - lon_1d[0]))):
        with dataset(name, (("x", nx), ("y", ny), ("z", nz))) as nc:
            x = nc.createVariable("x", "f8", ("x",))
            y = nc.createVariable("y", "f8", ("y",))
            x.standard_name, x.units = "projection_x_coordinate", "m"
            y.standard_name, y.units = "projection_y_coordinate", "m"
            x[:], y[:] = 500000 + 50.0 * np.arange(nx), 5700000 + 25.0 * np.arange(ny)
            la = nc.createVariable("lat", "f8", ("y",))
            lo = nc.createVariable("lon", "f8", ("x",))
            la.standard_name, la.units = "latitude", "degrees_north"
            lo.standard_name, lo.units = "longitude", "degrees_east"
            la[:], lo[:] = lat_1d, lon
            crs(nc, mapping)
            field(nc, ("z", "y", "x"), grid_mapping="crs", coordinates="lat lon")
        firsts[name] = list(to_lon_lat.transform(500000.0, 5700000.0))
    for name, index in (("turned_xc", True), ("turned_xc_no_index", False)):
        with dataset(name, (("i", nx), ("j", ny), ("z", nz))) as nc:
            if index:
                for d, n in (("i", nx), ("j", ny)):
                    v = nc.createVariable(d, "i4", (d,))
                    v[:] = np.arange(n)
            gi, gj = np.meshgrid(np.arange(nx), np.arange(ny))
            xc = nc.createVariable("xc", "f8", ("j", "i"))
            yc = nc.createVariable("yc", "f8", ("j", "i"))
            xc.standard_name, yc.standard_name = "projection_x_coordinate", "projection_y_coordinate"
            xc.units, yc.units = "m", "m"
            xc[:] = 500000 + 16.0 * gi - 9.0 * gj
            yc[:] = 5700000 + 12.0 * gi + 12.0 * gj
            crs(nc, mapping)
            field(nc, ("z", "j", "i"), grid_mapping="crs", coordinates="xc yc")
        firsts[name] = list(to_lon_lat.transform(500000.0, 5700000.0))
    custom = pyproj.CRS(CUSTOM_LCC)
    with dataset("lcc_auxiliary_only", (("x", nx), ("y", ny), ("z", nz))) as nc:
        gx, gy = np.meshgrid(500000 + 5000.0 * np.arange(nx), 5700000 + 2500.0 * np.arange(ny))
        lon, lat = pyproj.Transformer.from_crs(custom, 4326, always_xy=True).transform(gx, gy)
        for d, n in (("x", nx), ("y", ny)):
            v = nc.createVariable(d, "f8", (d,))
            v[:] = np.arange(n)
        la = nc.createVariable("lat", "f8", ("y", "x"))
        lo = nc.createVariable("lon", "f8", ("y", "x"))
        la.units, lo.units = "degrees_north", "degrees_east"
        la[:], lo[:] = lat, lon
        field(nc, ("z", "y", "x"), coordinates="lat lon")
    firsts["lcc_auxiliary_only"] = [float(lon[0, 0]), float(lat[0, 0])]
    rotated = pyproj.CRS.from_cf({"grid_mapping_name": "rotated_latitude_longitude", "grid_north_pole_latitude": 39.25,
                                  "grid_north_pole_longitude": -162.0})
    with dataset("rotated_pole", (("rlon", nx), ("rlat", ny), ("z", nz))) as nc:
        rlon = nc.createVariable("rlon", "f8", ("rlon",))
        rlat = nc.createVariable("rlat", "f8", ("rlat",))
        rlon.axis, rlat.axis = "X", "Y"
        rlon.standard_name, rlat.standard_name = "grid_longitude", "grid_latitude"
        rlon.units = rlat.units = "degrees"
        rlon[:], rlat[:] = -10 + 0.01 * np.arange(nx), 5 + 0.01 * np.arange(ny)
        glon, glat = np.meshgrid(rlon[:], rlat[:])
        lon, lat = pyproj.Transformer.from_crs(rotated, 4326, always_xy=True).transform(glon, glat)
        la = nc.createVariable("lat", "f8", ("rlat", "rlon"))
        lo = nc.createVariable("lon", "f8", ("rlat", "rlon"))
        la.units, lo.units = "degrees_north", "degrees_east"
        la[:], lo[:] = lat, lon
        crs(nc, {"grid_mapping_name": "rotated_latitude_longitude", "grid_north_pole_latitude": 39.25,
                 "grid_north_pole_longitude": -162.0})
        field(nc, ("z", "rlat", "rlon"), grid_mapping="crs", coordinates="lat lon")
    firsts["rotated_pole"] = [float(lon[0, 0]), float(lat[0, 0])]


def write_heights(out):
    """Grids in systems that count in feet or kilometres, by netCDF4 and
    pyproj: t(z, y, x) (value k + 10 j + 100 i) with heights in metres
    (-100, -80), over x and y in US survey feet in EPSG:2263, and over x and
    y in metres under a grid mapping of UTM zone 32 in kilometres (its PROJ
    text and CF attributes); and the feet grid by GDAL's netCDF writer."""
    import netCDF4
    import pyproj

    nx, ny, nz = 4, 3, 2
    k, j, i = np.meshgrid(np.arange(nz), np.arange(ny), np.arange(nx), indexing="ij")
    feet = pyproj.CRS.from_epsg(2263)
    km = pyproj.CRS("+proj=utm +zone=32 +datum=WGS84 +units=km +no_defs +type=crs")
    forms = {
        "feet_system": (dict(feet.to_cf(), epsg_code="EPSG:2263"), 1000000 + 100.0 * np.arange(nx),
                        200000 + 50.0 * np.arange(ny), "US_survey_foot"),
        "km_system": (dict({k2: v for k2, v in km.to_cf().items() if k2 not in ("crs_wkt", "spatial_ref")},
                           proj4_params="+proj=utm +zone=32 +datum=WGS84 +units=km +no_defs"),
                      500000 + 50.0 * np.arange(nx), 5700000 + 25.0 * np.arange(ny), "m"),
    }
    for name, (mapping, xs, ys, unit) in forms.items():
        with netCDF4.Dataset(os.path.join(out, name + ".nc"), "w") as nc:
            nc.title = name
            for d, n in (("x", nx), ("y", ny), ("z", nz)):
                nc.createDimension(d, n)
            z = nc.createVariable("z", "f8", ("z",))
            z.units, z.positive = "m", "up"
            z[:] = -100.0 + 20.0 * np.arange(nz)
            x = nc.createVariable("x", "f8", ("x",))
            y = nc.createVariable("y", "f8", ("y",))
            x.standard_name, y.standard_name = "projection_x_coordinate", "projection_y_coordinate"
            x.units = y.units = unit
            x[:], y[:] = xs, ys
            m = nc.createVariable("crs", "i4", ())
            m.setncatts(mapping)
            t = nc.createVariable("t", "f8", ("z", "y", "x"))
            t.grid_mapping = "crs"
            t[:] = k + 10 * j + 100 * i
    # The feet grid as GDAL's own netCDF writer makes it (its grid mapping
    # from the array's system: CF attributes and the WKT).
    from osgeo import gdal, osr
    gdal.UseExceptions()
    ds = gdal.GetDriverByName("netCDF").CreateMultiDimensional(os.path.join(out, "gdal_feet_system.nc"))
    root = ds.GetRootGroup()
    f64 = gdal.ExtendedDataType.Create(gdal.GDT_Float64)
    dims = []
    for name, kind, values, unit in (("z", "VERTICAL", -100.0 + 20.0 * np.arange(nz), "m"),
                                     ("y", "HORIZONTAL_Y", 200000 + 50.0 * np.arange(ny), "US_survey_foot"),
                                     ("x", "HORIZONTAL_X", 1000000 + 100.0 * np.arange(nx), "US_survey_foot")):
        d = root.CreateDimension(name, kind, None, len(values))
        v = root.CreateMDArray(name, [d], f64)
        v.Write(np.array(values))
        v.SetUnit(unit)
        if name == "z":
            v.CreateAttribute("positive", [], gdal.ExtendedDataType.CreateString()).Write("up")
        dims.append(d)
    t = root.CreateMDArray("t", dims, f64)
    system = osr.SpatialReference()
    system.ImportFromEPSG(2263)
    t.SetSpatialRef(system)
    t.Write(np.ascontiguousarray((k + 10 * j + 100 * i).astype("f8")))
    del ds
    json.dump({}, sys.stdout)


def rows_of_vtk(path, kind):
    import vtk
    from vtk.util import numpy_support

    r = vtk.vtkDataSetReader() if path.endswith(".vtk") else vtk.vtkXMLGenericDataObjectReader()
    r.SetFileName(path)
    if path.endswith(".vtk"):
        r.ReadAllScalarsOn()
        r.ReadAllFieldsOn()
    r.Update()
    ds = r.GetOutput()
    if kind == "elevation":
        pts = numpy_support.vtk_to_numpy(ds.GetPoints().GetData())
        return [[p[0], p[1], p[2], p[2]] for p in pts]
    cell_ids = ds.GetCellData().GetArray("id") or ds.GetCellData().GetArray(0)
    if cell_ids is not None:
        centres = vtk.vtkCellCenters()
        centres.SetInputData(ds)
        centres.Update()
        pts = numpy_support.vtk_to_numpy(centres.GetOutput().GetPoints().GetData())
        vals = numpy_support.vtk_to_numpy(cell_ids)
    else:
        pts = np.array([ds.GetPoint(n) for n in range(ds.GetNumberOfPoints())])
        vals = numpy_support.vtk_to_numpy(ds.GetPointData().GetArray("id") or ds.GetPointData().GetArray(0))
    return [[p[0], p[1], p[2], float(v)] for p, v in zip(pts, vals)]


def rows_of_resqml(path, kind):
    import h5py
    from lxml import etree

    [h5] = glob.glob(os.path.join(os.path.dirname(path), "*.h5"))
    with zipfile.ZipFile(path) as z, h5py.File(h5, "r") as f:
        datasets = {}
        f.visititems(lambda n, o: datasets.__setitem__(n, o[()]) if isinstance(o, h5py.Dataset) else None)
        docs = [etree.fromstring(z.read(n)) for n in z.namelist() if n.endswith(".xml") and "rels" not in n]

        def local(e):
            return etree.QName(e).localname

        def find_all(name):
            return [e for d in docs for e in d.iter() if isinstance(e.tag, str) and local(e) == name]

        def path_in(element):
            for e in element.iter():
                if isinstance(e.tag, str) and local(e) == "PathInHdfFile":
                    return e.text.strip("/")
            return None

        if kind == "elevation":
            [lattice] = find_all("SupportingGeometry")
            o = [float(c.text) for c in next(e for e in lattice if local(e) == "Origin")]
            offsets = [e for e in lattice if local(e) == "Offset"]
            steps = []
            for off in offsets:
                off_vec = next(e for e in off if local(e) == "Offset")
                vec = [float(c.text) for c in off_vec]
                spacing = next(e for e in off if local(e) == "Spacing")
                value = float(next(e for e in spacing if local(e) == "Value").text)
                count = int(next(e for e in spacing if local(e) == "Count").text)
                steps.append((np.array(vec) * value, count + 1))
            (sv, ns), (fv, nf) = steps  # slowest first
            [zpath] = [path_in(e) for e in find_all("ZValues")]
            zs = np.array(datasets[zpath]).reshape(-1)
            out = []
            for n, h in enumerate(zs):
                if np.isnan(h):
                    continue
                j, i = divmod(n, nf)
                p = np.array(o) + i * fv + j * sv
                out.append([p[0], p[1], float(h), float(h)])
            return out
        [points] = [path_in(e) for e in find_all("Points")]
        nodes = np.array(datasets[points])  # (nk+1, nj+1, ni+1, 3)
        centres = (nodes[:-1, :-1, :-1] + nodes[1:, :-1, :-1] + nodes[:-1, 1:, :-1] + nodes[:-1, :-1, 1:] +
                   nodes[1:, 1:, :-1] + nodes[1:, :-1, 1:] + nodes[:-1, 1:, 1:] + nodes[1:, 1:, 1:]) / 8.0
        ids = None
        for prop in find_all("ContinuousProperty"):
            title = next(e for e in prop.iter() if isinstance(e.tag, str) and local(e) == "Title").text
            if title == "id" or ids is None:
                ids = np.array(datasets[path_in(next(e for e in prop.iter() if isinstance(e.tag, str) and
                                                     local(e) == "PatchOfValues"))]).reshape(-1)
        flat = centres.reshape(-1, 3)
        return [[p[0], p[1], p[2], float(v)] for p, v in zip(flat, ids)]


def rows_of_segy(path, kind):
    import segyio

    out = []
    with segyio.open(path, ignore_geometry=True) as f:
        for t in range(f.tracecount):
            h = f.header[t]
            scal = h[segyio.su.scalco]
            factor = 1.0 if scal == 0 else (1.0 / -scal if scal < 0 else float(scal))
            x = h[segyio.su.cdpx] * factor
            y = h[segyio.su.cdpy] * factor
            dt = (h[segyio.su.dt] or f.bin[segyio.BinField.Interval]) / 1000.0
            delay = h[segyio.su.delrt]
            data = f.trace[t]
            for s, v in enumerate(data):
                out.append([x, y, -(delay + s * dt), float(v)])
    return out


def rows_of_geojson(path, kind):
    from osgeo import ogr

    ds = ogr.Open(path)
    out = []
    layer = ds.GetLayer(0)
    for feature in layer:
        g = feature.GetGeometryRef()
        pts = []

        def walk(geom):
            if geom.GetGeometryCount() > 0:
                for n in range(geom.GetGeometryCount()):
                    walk(geom.GetGeometryRef(n))
            else:
                for n in range(geom.GetPointCount()):
                    pts.append(geom.GetPoint(n))

        walk(g)
        if BACK_TO["system"] and pts:
            import pyproj

            to = pyproj.Transformer.from_crs(4326, BACK_TO["system"], always_xy=True)
            xs, ys = to.transform([p[0] for p in pts], [p[1] for p in pts])
            pts = [(a, b, p[2]) for a, b, p in zip(xs, ys, pts)]
        for p in pts:
            out.append([p[0], p[1], p[2], p[2]])
    return out


def rows_of_stl(path, kind):
    from stl import mesh

    m = mesh.Mesh.from_file(path)
    pts = m.vectors.reshape(-1, 3)
    return [[float(p[0]), float(p[1]), float(p[2]), float(p[2])] for p in pts]


def rows_of_obj(path, kind):
    import tinyobjloader

    r = tinyobjloader.ObjReader()
    if not r.ParseFromFile(path):
        raise RuntimeError(r.Error())
    v = np.array(r.GetAttrib().vertices, dtype=np.float64).reshape(-1, 3)
    return [[p[0], p[1], p[2], p[2]] for p in v]


HERE = os.path.dirname(os.path.abspath(__file__))

# The system the earth-bound readers (KML, 3D Tiles, GeoJSON in degrees)
# take positions back to: the manifest entry's "system", else UTM zone 32.
# Heights stay ellipsoidal metres.
BACK_TO = {"system": None}


def back_system():
    return BACK_TO["system"] or "EPSG:25832"


LOADER = os.path.join(HERE, "..", "..", "tools", "format-peers", "load_tileset.mjs")

# What the loader said of each tileset loaded ahead: None when it loaded.
LOADED = {}


def tiles3d_job(path, kind):
    return [path, path + ".positions"] + (["", path + ".triangles"] if kind == "slices" else [])


def load_tilesets(entries):
    # One loader process for every tileset of the manifest: most of a
    # loader's time is its start.
    import subprocess
    import tempfile

    jobs = [tiles3d_job(e["path"], e["kind"]) for e in entries if e["reader"] == "tiles3d"]
    if not jobs:
        return
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as fh:
        json.dump(jobs, fh)
    try:
        done = subprocess.run(["node", LOADER, "--batch", fh.name], check=True, capture_output=True, text=True)
    except subprocess.CalledProcessError:
        return  # each tileset is then loaded on its own, and fails on its own
    finally:
        os.unlink(fh.name)
    for job, line in zip(jobs, done.stdout.splitlines()):
        LOADED[job[0]] = json.loads(line).get("error")


def rows_of_tiles3d(path, kind):
    # @loaders.gl/3d-tiles walks the tileset and writes every leaf content's
    # earth-centred positions; osgeo.osr takes them back to UTM zone 32 by
    # the way the writer came (longitude and latitude first).
    import subprocess

    from osgeo import osr

    job = tiles3d_job(path, kind)
    positions = job[1]
    triangles = path + ".triangles"
    inside = kind == "slices"
    if path not in LOADED:
        subprocess.run(["node", LOADER] + job, check=True, capture_output=True)
    elif LOADED[path] is not None:
        raise RuntimeError(LOADED[path])
    with open(positions) as fh:
        ecef = [tuple(map(float, line.split())) for line in fh if line.strip()]

    def reference(text):
        ref = osr.SpatialReference()
        ref.SetFromUserInput(text)
        ref.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
        return ref

    crs84 = reference("OGC:CRS84")
    to_crs84 = osr.CoordinateTransformation(reference("EPSG:4978"), crs84)
    to_utm = osr.CoordinateTransformation(crs84, reference(back_system()))
    from_utm = osr.CoordinateTransformation(reference(back_system()), crs84)
    to_ecef = osr.CoordinateTransformation(crs84, reference("EPSG:4978"))

    def back(points):
        return np.array(to_utm.TransformPoints(to_crs84.TransformPoints([tuple(p) for p in points])))

    # PROJ's earth-centred to geodetic step is off by up to 0.4 mm 200 km
    # below the ellipsoid; the forward step is closed-form. Two corrections
    # by the forward transformation, p += back(x) - back(forward(p)), take
    # every position to where the forward transformation puts x.
    first = back(ecef)
    utm = first.copy()
    for _ in range(2):
        forward = to_ecef.TransformPoints(from_utm.TransformPoints([tuple(p) for p in utm]))
        utm = utm + (first - back(forward))
    rows = [[p[0], p[1], p[2], p[2]] for p in utm]
    if not inside:
        return rows
    # Points inside the drawn triangles: each triangle's centroid and the
    # middle of its longest edge (a piece's diagonal, where a flat piece
    # leans furthest from a deep slice), blended in earth-centred metres as
    # a viewer draws them, against the same blend of the corners in UTM
    # taken there by the forward transformation.
    with open(triangles) as fh:
        corners = np.array([list(map(int, line.split())) for line in fh if line.strip()], dtype=np.int64)
    if len(corners) == 0:
        return {"rows": rows, "inner_off": 0.0, "inner_at": [0.0, 0.0, 0.0], "probes": 0}
    drawn = np.array(ecef)
    a, b, c = (corners[:, k] for k in range(3))
    edges = np.stack([np.linalg.norm(drawn[b] - drawn[a], axis=1), np.linalg.norm(drawn[c] - drawn[b], axis=1),
                      np.linalg.norm(drawn[a] - drawn[c], axis=1)], axis=1)
    longest = np.argmax(edges, axis=1)
    start = np.choose(longest, [a, b, c])
    end = np.choose(longest, [b, c, a])
    weights = [(np.stack([a, b, c], axis=1), 1.0 / 3.0), (np.stack([start, end], axis=1), 0.5)]
    probes_ecef = np.concatenate([drawn[i].sum(axis=1) * w for i, w in weights])
    probes_utm = np.concatenate([utm[i].sum(axis=1) * w for i, w in weights])
    placed = np.array(to_ecef.TransformPoints(from_utm.TransformPoints([tuple(p) for p in probes_utm])))
    off = np.linalg.norm(probes_ecef - placed, axis=1)
    worst = int(np.argmax(off))
    return {"rows": rows, "inner_off": float(off[worst]), "inner_at": [float(v) for v in probes_utm[worst]],
            "probes": int(len(off))}


def rows_of_kml(path, kind):
    # lxml reads the document: a point per sample in longitude, latitude
    # and ellipsoidal height on WGS 84 (EPSG:4979), its value in the "id"
    # side file the placemark lists (big-endian, its no-data value named);
    # an elevation grid is a surface of COLLADA models, each vertex in
    # east-north-up metres about its model's Location. pyproj takes every
    # position back to UTM zone 32 through EPSG:4978.
    import urllib.parse

    import pyproj
    from lxml import etree

    ns = "{http://www.opengis.net/kml/2.2}"
    tev = "{urn:tev:kml-properties}"
    folder = os.path.dirname(path)
    root = etree.parse(path).getroot()
    to_ecef = pyproj.Transformer.from_crs(4979, 4978, always_xy=True)
    to_utm = pyproj.Transformer.from_crs(4978, back_system(), always_xy=True)
    out = []
    for pm in root.iter(ns + "Placemark"):
        points = list(pm.iter(ns + "Point"))
        if points:
            lonlat = np.array([[float(c) for c in p.find(ns + "coordinates").text.split(",")] for p in points])
            x, y, z = to_utm.transform(*to_ecef.transform(lonlat[:, 0], lonlat[:, 1], lonlat[:, 2]))
            keys = np.asarray(z, dtype=np.float64)
            for prop in pm.iter(tev + "Property"):
                name = prop.find(tev + "name").text
                if name.endswith("_property_id") or keys is z:
                    dtype = {"long": ">i8", "double": ">f8", "float": ">f4"}[prop.find(tev + "kind").text]
                    values = np.fromfile(os.path.join(folder, urllib.parse.unquote(prop.find(tev + "url").text)),
                                         dtype=dtype).astype(np.float64)
                    no_data = float(prop.find(tev + "noDataValue").text)
                    keys = np.where(values == no_data, np.nan, values)
            out += [[a, b, c, k] for a, b, c, k in zip(x, y, z, keys) if k == k]
        model = pm.find(ns + "Model")
        if model is not None:
            import collada

            lon = float(model.find(ns + "Location/" + ns + "longitude").text)
            lat = float(model.find(ns + "Location/" + ns + "latitude").text)
            lam, phi = np.radians(lon), np.radians(lat)
            origin = np.array(to_ecef.transform(lon, lat, 0.0))
            east = np.array([-np.sin(lam), np.cos(lam), 0.0])
            north = np.array([-np.sin(phi) * np.cos(lam), -np.sin(phi) * np.sin(lam), np.cos(phi)])
            up = np.array([np.cos(phi) * np.cos(lam), np.cos(phi) * np.sin(lam), np.sin(phi)])
            href = model.find(ns + "Link/" + ns + "href").text
            dae = collada.Collada(os.path.join(folder, urllib.parse.unquote(href)))
            geometry = dae.geometries[0]
            local = np.array(geometry.sourceById[geometry.id + "-positions"].data, dtype=float).reshape(-1, 3)
            placed = origin + np.outer(local[:, 0], east) + np.outer(local[:, 1], north) + np.outer(local[:, 2], up)
            x, y, z = to_utm.transform(placed[:, 0], placed[:, 1], placed[:, 2])
            out += [[a, b, c, c] for a, b, c in zip(x, y, z)]
    return out


def rows_of_tevweb(folder, kind):
    # The web viewer's own buffer reader decodes the files; a voxet's header
    # places cell (0, 0, 0) at "origin", so a sample is its cell's centre.
    import importlib.util

    # The reader is a script that runs on load: load its functions alone.
    path = os.path.join(HERE, "..", "tev_web", "tests", "peers", "read_web_buffers.py")
    with open(path, encoding="utf-8") as fh:
        source = fh.read()
    web = type(sys)("read_web_buffers")
    exec(compile(source[:source.rindex("\nmain()")], path, "exec"), web.__dict__)

    with open(os.path.join(folder, "inline.json"), encoding="utf-8") as fh:
        header = web.load_json(fh.read())
    if isinstance(header, dict) and header.get("geometryType") == "REGULAR_GRID":
        with open(os.path.join(folder, "geometry.json"), encoding="utf-8") as fh:
            geometry = web.load_json(fh.read())
        props = geometry["properties"]
        values = web.decode_property(folder, props["id" if "id" in props else next(iter(props))], set())
        o = np.array([header["origin"][a] for a in "xyz"])
        axes = [np.array([header["orientation"][d][a] for a in "uvw"]) for d in ("u_direction", "v_direction",
                                                                                "w_direction")]
        nu, nv = header["cellCount"]["u"], header["cellCount"]["v"]
        out = []
        for n, value in enumerate(values):
            if value is None:
                continue
            i, j, k = n % nu, (n // nu) % nv, n // (nu * nv)
            p = o + (i + 0.5) * axes[0] + (j + 0.5) * axes[1] + (k + 0.5) * axes[2]
            out.append([p[0], p[1], p[2], float(value)])
        return out
    # An elevation grid is a progressive mesh of 16-bit positions in each
    # tile's box: good to one quantum of the box.
    tiles = web.decode_pop(folder, header, set())
    out = []
    for tile in tiles:
        for triangle in tile["triangles"]:
            out += [[p[0], p[1], p[2], p[2]] for p in triangle]
    resolution = max(max(t["size"]) for t in tiles) / 65535.0
    return out, resolution


READERS = {
    "tiles3d": rows_of_tiles3d,
    "tevweb": rows_of_tevweb,
    "csv": rows_of_csv,
    "netcdf": rows_of_netcdf,
    "vtk": rows_of_vtk,
    "resqml": rows_of_resqml,
    "segy": rows_of_segy,
    "geojson": rows_of_geojson,
    "stl": rows_of_stl,
    "obj": rows_of_obj,
    "kml": rows_of_kml,
}


def read_outputs(manifest):
    with open(manifest) as fh:
        entries = json.load(fh)
    load_tilesets(entries)
    result = []
    for e in entries:
        BACK_TO["system"] = e.get("system")
        try:
            rows = READERS[e["reader"]](e["path"], e["kind"])
            resolution = 0.0
            extra = {}
            if isinstance(rows, tuple):
                rows, resolution = rows
            if isinstance(rows, dict):
                extra = {k: v for k, v in rows.items() if k != "rows"}
                rows = rows["rows"]
            result.append({"rows": [[float(c) for c in r] for r in rows], "resolution": resolution, **extra})
        except (Exception, SystemExit) as ex:  # the table names the pair that failed
            result.append({"error": f"{type(ex).__name__}: {ex}"})
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write_inputs(sys.argv[2])
    elif sys.argv[1] == "cf":
        write_cf(sys.argv[2])
    elif sys.argv[1] == "declared":
        write_declared(sys.argv[2])
    elif sys.argv[1] == "heights":
        write_heights(sys.argv[2])
    else:
        read_outputs(sys.argv[2])
