#!/usr/bin/env python3
"""Writes one file set per reader whose read holds about BYTES bytes of
decoded values while the files stay small on disk: compressed zeros,
sparse files, one map placed many times, or (for text formats, which
have no such form) plain records.

  make_expansions.py FORM OUT_DIR BYTES

prints the name of the main file in OUT_DIR.
"""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))


def sparse(path, size, head=b""):
    """A file of `size` bytes of which only `head` is written."""
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)


def vtk(out, n_bytes):
    """ImageData with one Float64 point array of zeros, appended raw in the
    zlib block layout of 1 MiB blocks (UInt64 headers)."""
    n = max(2, n_bytes // 8)
    block = 1 << 20
    total = n * 8
    blocks = (total + block - 1) // block
    last = total - (blocks - 1) * block
    packed_full = zlib.compress(bytes(block), 9)
    packed_last = zlib.compress(bytes(last), 9)
    sizes = [len(packed_full)] * (blocks - 1) + [len(packed_last)]
    header = struct.pack("<QQQ", blocks, block, last if last != block else 0) + b"".join(
        struct.pack("<Q", s) for s in sizes)
    xml = ('<?xml version="1.0"?>\n<VTKFile type="ImageData" version="1.0" byte_order="LittleEndian" '
           'header_type="UInt64" compressor="vtkZLibDataCompressor">\n'
           f'<ImageData WholeExtent="0 {n - 1} 0 0 0 0" Origin="0 0 0" Spacing="1 1 1">\n'
           f'<Piece Extent="0 {n - 1} 0 0 0 0"><PointData Scalars="zeros">\n'
           '<DataArray type="Float64" Name="zeros" format="appended" offset="0"/>\n'
           '</PointData><CellData></CellData></Piece></ImageData>\n<AppendedData encoding="raw">\n_')
    with open(os.path.join(out, "zeros.vti"), "wb") as f:
        f.write(xml.encode())
        f.write(header)
        for _ in range(blocks - 1):
            f.write(packed_full)
        f.write(packed_last)
        f.write(b"\n</AppendedData>\n</VTKFile>\n")
    return "zeros.vti"


def vtk_legacy_binary(out, n_bytes):
    """A legacy BINARY STRUCTURED_POINTS file of one float array of zeros:
    the file holds its values itself, sparse on disk."""
    n = max(2, n_bytes // 4)
    head = (f"# vtk DataFile Version 3.0\nzeros\nBINARY\nDATASET STRUCTURED_POINTS\nDIMENSIONS {n} 1 1\n"
            f"ORIGIN 0 0 0\nSPACING 1 1 1\nPOINT_DATA {n}\nSCALARS zeros float 1\nLOOKUP_TABLE default\n").encode()
    sparse(os.path.join(out, "zeros.vtk"), len(head) + 4 * n, head)
    with open(os.path.join(out, "zeros.vtk"), "ab") as f:
        f.write(b"\n")
    return "zeros.vtk"


def text_zeros(n):
    """n values "0" separated by spaces, in lines of 1000."""
    line = " ".join(["0"] * 1000) + "\n"
    whole, rest = divmod(n, 1000)
    return line * whole + (" ".join(["0"] * rest) + "\n" if rest else "")


def vtk_legacy_ascii(out, n_bytes):
    """The same as legacy ASCII values: two bytes of text a value."""
    n = max(2, n_bytes // 2)
    with open(os.path.join(out, "zeros.vtk"), "w") as f:
        f.write(f"# vtk DataFile Version 3.0\nzeros\nASCII\nDATASET STRUCTURED_POINTS\nDIMENSIONS {n} 1 1\n"
                f"ORIGIN 0 0 0\nSPACING 1 1 1\nPOINT_DATA {n}\nSCALARS zeros float 1\nLOOKUP_TABLE default\n")
        f.write(text_zeros(n))
    return "zeros.vtk"


def vtk_image(out, n, array):
    with open(os.path.join(out, "zeros.vti"), "w") as f:
        f.write('<?xml version="1.0"?>\n<VTKFile type="ImageData" version="1.0" byte_order="LittleEndian" '
                'header_type="UInt64">\n'
                f'<ImageData WholeExtent="0 {n - 1} 0 0 0 0" Origin="0 0 0" Spacing="1 1 1">\n'
                f'<Piece Extent="0 {n - 1} 0 0 0 0"><PointData Scalars="zeros">\n')
        f.write(array)
        f.write('</PointData><CellData></CellData></Piece></ImageData>\n</VTKFile>\n')
    return "zeros.vti"


def vtk_xml_ascii(out, n_bytes):
    """An XML image whose one array is ascii text: two bytes a value."""
    n = max(2, n_bytes // 2)
    return vtk_image(out, n, '<DataArray type="Float32" Name="zeros" format="ascii">\n' + text_zeros(n) +
                     '</DataArray>\n')


def vtk_xml_base64(out, n_bytes):
    """An XML image whose one array is inline base64 (its byte count, then
    the floats): four bytes of text for three decoded."""
    import base64
    n = max(2, (n_bytes * 3 // 4) // 4)
    data = base64.b64encode(struct.pack("<Q", 4 * n) + bytes(4 * n)).decode()
    return vtk_image(out, n, '<DataArray type="Float32" Name="zeros" format="binary">\n' + data +
                     '\n</DataArray>\n')


def resqml(out, n_bytes):
    """A TIN whose points (n x 3 doubles) and triangles (n x 3 integers) are
    gzip-compressed zeros: each array half the total."""
    sys.path.insert(0, os.path.join(ROOT, "tev-parsers", "resqml", "tests"))
    import h5py
    import numpy as np
    from make_packages import CT_EML, HDF, Package, object_part, proxy
    from make_readers import CRS_PLAIN, crs, tin, uid
    n = max(3, n_bytes // 48)
    packed = {"chunks": (min(n, 1 << 16), 3), "compression": "gzip", "compression_opts": 1}
    with h5py.File(os.path.join(out, "tin.h5"), "w") as f:
        for name, dtype in (("points", "<f8"), ("triangles", "<i8")):
            d = f.create_dataset(name, shape=(n, 3), dtype=dtype, **packed)
            zeros = np.zeros((1 << 16, 3), dtype=dtype)
            for at in range(0, n, 1 << 16):
                d[at:at + min(1 << 16, n - at)] = zeros[:min(1 << 16, n - at)]
    pkg = Package(os.path.join(out, "tin.epc"))
    object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF), media=CT_EML,
                relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                "externalResource", "tin.h5")])
    object_part(pkg, "obj_LocalDepth3dCrs", CRS_PLAIN, crs(CRS_PLAIN), relationships=[])
    object_part(pkg, "obj_TriangulatedSetRepresentation", uid(1), tin(uid(1), [(n, "/triangles", "/points")]),
                relationships=[])
    pkg.close()
    return "tin.epc"


def resqml_grids(out, n_bytes, ijk):
    """A Grid2d whose heights and one node property, or an IJK lattice
    whose two cell properties, are n gzip-compressed zero doubles each:
    each array half the total."""
    sys.path.insert(0, os.path.join(ROOT, "tev-parsers", "resqml", "tests"))
    import h5py
    import numpy as np
    from make_packages import CT_EML, HDF, Package, object_part, proxy, rel_to
    from make_readers import CRS_PLAIN, crs, grid2d, prop, spacing, uid
    nf = 1000
    ns = max(1, n_bytes // 16 // nf)
    block = 1 << 6
    with h5py.File(os.path.join(out, "grid.h5"), "w") as f:
        shape = (ns, 1, nf) if ijk else (ns, nf)
        chunks = (min(ns, block),) + shape[1:]
        zeros = np.zeros(chunks, dtype="<f8")
        for name in ("a", "b"):
            d = f.create_dataset(name, shape=shape, dtype="<f8", chunks=chunks, compression="gzip",
                                 compression_opts=1)
            for at in range(0, ns, block):
                d[at:at + min(block, ns - at)] = zeros[:min(block, ns - at)]
    pkg = Package(os.path.join(out, "grid.epc"))
    object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF), media=CT_EML,
                relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                "externalResource", "grid.h5")])
    object_part(pkg, "obj_LocalDepth3dCrs", CRS_PLAIN, crs(CRS_PLAIN), relationships=[])
    if ijk:
        from make_ijk import CRS_UP, ijk as ijk_xml, prop as ijk_prop
        object_part(pkg, "obj_LocalDepth3dCrs", CRS_UP, crs(CRS_UP), relationships=[])
        lattice = ((0, 0, 0), [((0, 0, -5), 1, ns), ((0, 10, 0), 1, 1), ((10, 0, 0), 1, nf)])
        object_part(pkg, "obj_IjkGridRepresentation", uid(1),
                    ijk_xml(uid(1), "cube", nf, 1, ns, lattice, pillars=("const", "true", (nf + 1) * 2)),
                    relationships=[rel_to(uid(2), "obj_ContinuousProperty"), rel_to(uid(3), "obj_ContinuousProperty")])
        for n, name in ((2, "a"), (3, "b")):
            object_part(pkg, "obj_ContinuousProperty", uid(n),
                        ijk_prop("Continuous", uid(n), name, "cells", uid(1), "/" + name), relationships=[])
    else:
        offsets = [(0, 1, spacing(10, ns - 1)), (1, 0, spacing(10, nf - 1))]
        object_part(pkg, "obj_Grid2dRepresentation", uid(1), grid2d(uid(1), nf, ns, offsets, "/a"),
                    relationships=[rel_to(uid(2), "obj_ContinuousProperty")])
        object_part(pkg, "obj_ContinuousProperty", uid(2),
                    prop("Continuous", uid(2), "b", "nodes", uid(1), "obj_Grid2dRepresentation", [(None, "/b")]),
                    relationships=[])
    pkg.close()
    return "grid.epc"


def geoh5(out, n_bytes):
    """A Surface of n vertices and n cells, and a vertex data set, all gzip
    zeros: no array alone holds half of the total."""
    sys.path.insert(0, os.path.join(ROOT, "tev-parsers", "geoh5", "tests"))
    import h5py
    import numpy as np
    from make_fixtures import ASCII, VERTEX, text, workspace
    n = max(3, n_bytes // (24 + 24 + 8))
    packed = {"compression": "gzip", "compression_opts": 1}
    with h5py.File(os.path.join(out, "surface.geoh5"), "w") as f:
        ws = workspace(f, "{g}")
        o = ws["Objects"].create_group("{o}")
        text(o, "ID", "{o}")
        text(o, "Name", "surface")
        step = 1 << 16

        def fill(d, zeros):
            for at in range(0, n, step):
                d[at:at + min(step, n - at)] = zeros[:min(step, n - at)]

        fill(o.create_dataset("Vertices", shape=(n,), dtype=VERTEX, chunks=(min(n, step),), **packed),
             np.zeros(step, dtype=VERTEX))
        fill(o.create_dataset("Cells", shape=(n, 3), dtype="<u4", chunks=(min(n, step), 3), **packed),
             np.zeros((step, 3), dtype="<u4"))
        o.create_group("Data")
        g = o["Data"].create_group("{a}")
        text(g, "ID", "{a}")
        text(g, "Name", "a")
        text(g, "Association", "Vertex", ASCII)
        fill(g.create_dataset("Data", shape=(n,), dtype="<f8", chunks=(min(n, step),), **packed),
             np.zeros(step, dtype="<f8"))
    return "surface.geoh5"


def ifc(out, n_bytes):
    """One face set of 1000 triangles in one IfcRepresentationMap, mapped by
    as many IfcBuildingElementProxy as the bytes ask for."""
    t = 1000
    per_copy = t * 24 + (t + 2) * 24
    copies = max(1, n_bytes // per_copy)
    lines = []
    k = [100]

    def add(text):
        k[0] += 1
        lines.append(f"#{k[0]}={text};")
        return k[0]

    pts = ",".join(f"({i // 2}.,{i % 2}.,0.)" for i in range(t + 2))
    tris = ",".join(f"({i + 1},{i + 2},{i + 3})" for i in range(t))
    origin = add("IFCCARTESIANPOINT((0.,0.,0.))")
    axis = add(f"IFCAXIS2PLACEMENT3D(#{origin},$,$)")
    ctx = add(f"IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#{axis},$)")
    plist = add(f"IFCCARTESIANPOINTLIST3D(({pts}))")
    fset = add(f"IFCTRIANGULATEDFACESET(#{plist},$,$,({tris}),$)")
    inner = add(f"IFCSHAPEREPRESENTATION(#{ctx},'Body','Tessellation',(#{fset}))")
    rmap = add(f"IFCREPRESENTATIONMAP(#{axis},#{inner})")
    op = add(f"IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#{origin},$,$)")
    item = add(f"IFCMAPPEDITEM(#{rmap},#{op})")
    mapped = add(f"IFCSHAPEREPRESENTATION(#{ctx},'Body','MappedRepresentation',(#{item}))")
    shape = add(f"IFCPRODUCTDEFINITIONSHAPE($,$,(#{mapped}))")
    place = add(f"IFCLOCALPLACEMENT($,#{axis})")
    for i in range(copies):
        add(f"IFCBUILDINGELEMENTPROXY('{i:022d}',$,'p{i}',$,$,#{place},#{shape},$,$)")
    text = ("ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [ReferenceView]'),'2;1');\n"
            "FILE_NAME('map.ifc','2024-01-01T00:00:00',(''),(''),'','','');\nFILE_SCHEMA(('IFC4'));\nENDSEC;\n"
            "DATA;\n#1=IFCPROJECT('0000000000000000000001',$,'maps',$,$,$,$,$,$);\n" + "\n".join(lines)
            + "\nENDSEC;\nEND-ISO-10303-21;\n")
    with open(os.path.join(out, "map.ifc"), "w") as f:
        f.write(text)
    return "map.ifc"


def gocad(out, n_bytes):
    """A GSurf of n nodes over a sparse file of 4-byte heights."""
    n = max(4, n_bytes // 16)
    nu = 1000 if n >= 4000 else 2
    nv = max(2, n // nu)
    sparse(os.path.join(out, "heights@@"), nu * nv * 4)
    text = ("GOCAD GSurf 1\nHEADER {\nname: top\n}\nORIGIN 0 0 0\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\n"
            f"AXIS_MIN 0 0 0\nAXIS_MAX {nu - 1} {nv - 1} 0\nAXIS_N {nu} {nv}\n"
            "PROPERTY 1 Z\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_FILE 1 heights@@\nEND\n")
    with open(os.path.join(out, "top.gs"), "w") as f:
        f.write(text)
    return "top.gs"


def ifc_points(out, n_bytes):
    """One triangle and as many unreferenced IfcCartesianPoint entities as
    the bytes ask for: the reader's own entity records."""
    n = max(1, n_bytes // 48)
    head = ("ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [ReferenceView]'),'2;1');\n"
            "FILE_NAME('points.ifc','2024-01-01T00:00:00',(''),(''),'','','');\nFILE_SCHEMA(('IFC4'));\nENDSEC;\n"
            "DATA;\n#1=IFCPROJECT('0000000000000000000001',$,'points',$,$,$,$,$,$);\n"
            "#2=IFCCARTESIANPOINT((0.,0.,0.));\n#3=IFCAXIS2PLACEMENT3D(#2,$,$);\n"
            "#4=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#3,$);\n"
            "#5=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(0.,1.,0.)));\n"
            "#6=IFCTRIANGULATEDFACESET(#5,$,$,((1,2,3)),$);\n"
            "#7=IFCSHAPEREPRESENTATION(#4,'Body','Tessellation',(#6));\n#8=IFCPRODUCTDEFINITIONSHAPE($,$,(#7));\n"
            "#9=IFCLOCALPLACEMENT($,#3);\n"
            "#10=IFCBUILDINGELEMENTPROXY('0000000000000000000002',$,'one',$,$,#9,#8,$,$);\n")
    with open(os.path.join(out, "points.ifc"), "w") as f:
        f.write(head)
        step = 10000
        for first in range(0, n, step):
            f.write("".join(f"#{100 + i}=IFCCARTESIANPOINT(({i}.,1.,2.));\n"
                            for i in range(first, min(n, first + step))))
        f.write("ENDSEC;\nEND-ISO-10303-21;\n")
    return "points.ifc"


def gocad_sparse(out, n_bytes):
    """A TSurf whose vertex ids are sparse (10^12 + 7919 i): the reader's
    own id table."""
    n = max(3, n_bytes // 40)
    with open(os.path.join(out, "sparse.ts"), "w") as f:
        f.write("GOCAD TSurf 1\nHEADER {\nname: sparse\n}\nTFACE\n")
        step = 10000
        for first in range(0, n, step):
            f.write("".join(f"VRTX {10 ** 12 + 7919 * i} {i % 1000} {i // 1000} 0\n"
                            for i in range(first, min(n, first + step))))
        f.write(f"TRGL {10 ** 12} {10 ** 12 + 7919} {10 ** 12 + 2 * 7919}\nEND\n")
    return "sparse.ts"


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


def stl(out, n_bytes):
    """A binary STL of n triangles whose records are zeros (a sparse file)."""
    n = max(1, n_bytes // (24 + 3 * 24))
    sparse(os.path.join(out, "zeros.stl"), 84 + 50 * n, b"\0" * 80 + struct.pack("<I", n))
    return "zeros.stl"


def x3dom(out, n_bytes):
    """Vertex and index buffers of zeros (sparse files): every triangle names
    vertex 0."""
    n = max(3, n_bytes // (24 + 24))
    sparse(os.path.join(out, "coord"), 12 * n)
    sparse(os.path.join(out, "indexes"), 12 * n)
    return "coord"


def obj(out, n_bytes):
    """Vertices and faces as text: OBJ has no compressed or repeated form."""
    n = max(3, n_bytes // 48)
    with open(os.path.join(out, "strip.obj"), "w") as f:
        f.write("".join(f"v {i >> 1} {i & 1} 0\n" for i in range(n + 2)))
        f.write("".join(f"f {i + 1} {i + 2} {i + 3}\n" for i in range(n)))
    return "strip.obj"


def sfs(out, n_bytes):
    """A TIN text of n triangles: SFS has no compressed or repeated form."""
    n = max(1, n_bytes // 96)
    with open(os.path.join(out, "tin.sfs"), "w") as f:
        f.write("tin z (" + ", ".join(f"(({i} 0 0, {i + 1} 0 0, {i} 1 0, {i} 0 0))" for i in range(n)) + ")")
    return "tin.sfs"


def fdsn(out, n_bytes):
    """An event catalogue of n rows (a text of its records)."""
    n = max(1, n_bytes // 128)
    rows = ["#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|MagType|"
            "Magnitude|MagAuthor|EventLocationName\n"]
    rows += [f"ev{i}|2021-05-01T12:00:00.000Z|{50 + i * 1e-6}|10|1|us|CAT|C|{i}|ML|1.5|MA|P\n" for i in range(n)]
    with open(os.path.join(out, "events.txt"), "w") as f:
        f.write("".join(rows))
    return "events.txt"


def surpac(out, n_bytes):
    """A string file of n points (a text of its records)."""
    n = max(2, n_bytes // 48)
    with open(os.path.join(out, "y.str"), "w") as f:
        f.write("y,22-Jan-02,purpose,memo\n0, 0, 0, 0, 0, 0, 0\n")
        f.write("".join(f"1, {i // 100}, {i % 100}, 0\n" for i in range(n)))
        f.write("0, 0.000, 0.000, 0.000, END\n")
    return "y.str"


def sax_quake(out, n_bytes):
    """A catalogue of n events (a text of its records)."""
    n = max(1, n_bytes // 256)
    row = ('{{"erg_id": {0}, "ergtime_utc": "", "ergtime_mez": "", "koordx": 50, "koordy": 13.5, '
           '"tiefe_in_m": 1, "name": "", "ursache": "", "meldetyp": "", "rechts4": 1, "hoch4": 1, "utm_east": 1, '
           '"utm_north": 1, "mag_ml": 2.5, "fehler_mag": 1, "fehler_hw": 1, "fehler_rw": 1, "fehler_tiefe_in_m": 1}}')
    with open(os.path.join(out, "quakes.json"), "w") as f:
        f.write("[" + ",\n".join(row.format(i) for i in range(n)) + "]")
    return "quakes.json"


def segy_traces(out, n_bytes):
    """Traces of one sample each whose headers and samples are zeros (a
    sparse file): a point a trace, backed by the file's bytes."""
    n = max(2, n_bytes // 96)
    ns = 1

    def put(buf, at, value, size):
        buf[at:at + size] = value.to_bytes(size, "big")

    binary = bytearray(400)
    put(binary, 16, 4000, 2)
    put(binary, 20, ns, 2)
    put(binary, 24, 8, 2)
    put(binary, 300, 0x0100, 2)
    put(binary, 302, 1, 2)
    sparse(os.path.join(out, "traces.sgy"), 3600 + n * (240 + ns), b"C" + b" " * 3199 + bytes(binary))
    return "traces.sgy"


def vector(out, n_bytes, driver, name, points):
    """A vector file of GDAL's driver: one multi-point of n points, or n
    point features (a file of its records)."""
    from osgeo import ogr, osr
    ogr.UseExceptions()
    n = max(1, n_bytes // (96 if points else 48))
    ds = ogr.GetDriverByName(driver).CreateDataSource(os.path.join(out, name))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(25832)
    layer = ds.CreateLayer("model", srs, ogr.wkbPoint25D if points else ogr.wkbMultiPoint25D)
    layer.CreateField(ogr.FieldDefn("name", ogr.OFTString))
    layer.StartTransaction()
    if points:
        for i in range(n):
            f = ogr.Feature(layer.GetLayerDefn())
            f.SetField("name", "m")
            g = ogr.Geometry(ogr.wkbPoint25D)
            g.AddPoint(500000 + i % 1000, 5000000 + i // 1000, 0)
            f.SetGeometry(g)
            layer.CreateFeature(f)
    else:
        f = ogr.Feature(layer.GetLayerDefn())
        f.SetField("name", "m")
        g = ogr.Geometry(ogr.wkbMultiPoint25D)
        for i in range(n):
            p = ogr.Geometry(ogr.wkbPoint25D)
            p.AddPoint(500000 + i % 1000, 5000000 + i // 1000, 0)
            g.AddGeometry(p)
        f.SetGeometry(g)
        layer.CreateFeature(f)
    layer.CommitTransaction()
    ds = None
    return name


def isatis(out, n_bytes):
    """A voxet of n nodes and one numeric field, a record a node (a text of
    its records)."""
    n = max(1, n_bytes // 16)
    head = ('# structure=grid, x_unit="m", y_unit="m", z_unit="m";\n#                  sorting=+X +Y +Z ;\n'
            '#                  x0=0.5 , y0=0.5 , z0=0.5 ;\n#                  dx=1 , dy=1 , dz=1 ;\n'
            f'#                  nx={n} , ny=1 , nz=1 ;\n#                  theta=0 , phi=0 , psi=0\n#\n'
            '# csv_file=Y, csv_separator=",", csv_decimal_symbol="."\n# nskip=1\n'
            '# field=1, type=numeric, name="a", bitlength=32;\n#           ffff="NODATA", unit="";\n'
            '#           f_type=Decimal, f_length=19, f_digits=0;\n#           description=""\n#\n')
    with open(os.path.join(out, "grid.hd"), "w") as f:
        f.write(head + "a\n" + "1.5\n" * n)
    return "grid.hd"


def picked_horizons(out, n_bytes):
    """Picks on a grid of inlines and crosslines, two triangles a cell (a
    text of its records)."""
    n = max(4, n_bytes // 72)
    side = max(2, int(n ** 0.5))
    with open(os.path.join(out, "picks.txt"), "w") as f:
        f.write("".join(f"{i} {j} 0 {i} {j}\n" for i in range(side) for j in range(side)))
    return "picks.txt"


def profile(out, n_bytes):
    """A composite profile: a short GOCAD position line and a horizon of n
    vertices (a text of its records)."""
    n = max(2, n_bytes // 40)
    with open(os.path.join(out, "line.pl"), "w") as f:
        f.write("GOCAD PLine 1\nHEADER {\nname: line\n}\nILINE\nVRTX 1 0 0 0\nVRTX 2 10 0 0\nSEG 1 2\nEND\n")
    with open(os.path.join(out, "horizon.pl"), "w") as f:
        f.write("GOCAD PLine 1\nHEADER {\nname: horizon\n}\nILINE\n")
        f.write("".join(f"VRTX {i + 1} {10 * i / n} -1 0\n" for i in range(n)))
        f.write("".join(f"SEG {i + 1} {i + 2}\n" for i in range(n - 1)))
        f.write("END\n")
    return "line.pl"


def segy(out, n_bytes):
    """A cube of one-byte samples of which only three corner traces are
    stored: the absent traces are the reader's to fill."""
    ns = 1000
    traces_per_side = max(2, int((n_bytes // (ns * 4)) ** 0.5))

    def put(buf, at, value, size):
        buf[at:at + size] = value.to_bytes(size, "big")

    head = bytearray(b"C" + b" " * 3199)
    binary = bytearray(400)
    put(binary, 16, 4000, 2)
    put(binary, 20, ns, 2)
    put(binary, 24, 8, 2)
    put(binary, 300, 0x0100, 2)
    put(binary, 302, 1, 2)
    data = bytes(head) + bytes(binary)
    for il, xl in ((1, 1), (traces_per_side, 1), (1, traces_per_side)):
        h = bytearray(240)
        put(h, 28, 1, 2)
        put(h, 114, ns, 2)
        put(h, 180, 1000 + 10 * il, 4)
        put(h, 184, 2000 + 10 * xl, 4)
        put(h, 188, il, 4)
        put(h, 192, xl, 4)
        data += bytes(h) + bytes(ns)
    with open(os.path.join(out, "cube.sgy"), "wb") as f:
        f.write(data)
    return "cube.sgy"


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


def vtk_xml_elements(out, n_bytes):
    """VTK XML whose piece holds empty elements only: the XML parser's tree
    takes some tens of bytes for each of these four bytes."""
    n = max(1, n_bytes // 64)
    with open(os.path.join(out, "empty.vtu"), "wb") as f:
        f.write(b'<?xml version="1.0"?>\n<VTKFile type="UnstructuredGrid" version="0.1" byte_order="LittleEndian">\n'
                b'<UnstructuredGrid>\n<Piece NumberOfPoints="0" NumberOfCells="0">\n')
        chunk = 1 << 20
        while n > 0:
            f.write(b"<a/>" * min(n, chunk))
            n -= chunk
        f.write(b"\n</Piece>\n</UnstructuredGrid>\n</VTKFile>\n")
    return "empty.vtu"


FORMS = {"vtk": vtk, "vtk_legacy_binary": vtk_legacy_binary, "vtk_legacy_ascii": vtk_legacy_ascii,
         "vtk_xml_ascii": vtk_xml_ascii, "vtk_xml_base64": vtk_xml_base64, "ifc_points": ifc_points,
         "gocad_sparse": gocad_sparse, "netcdf_chunk": netcdf_chunk, "resqml": resqml, "resqml_grid2d": lambda out, n: resqml_grids(out, n, False),
         "resqml_ijk": lambda out, n: resqml_grids(out, n, True), "geoh5": geoh5, "ifc": ifc, "gocad": gocad, "stl": stl, "x3dom": x3dom, "obj": obj,
         "segy": segy, "netcdf": netcdf, "sfs": sfs, "fdsn": fdsn, "surpac": surpac, "sax_quake": sax_quake,
         "segy_traces": segy_traces, "isatis": isatis, "picked_horizons": picked_horizons,
         "profile": profile,
         "shp": lambda out, n: vector(out, n, "ESRI Shapefile", "model.shp", False),
         "shp_points": lambda out, n: vector(out, n, "ESRI Shapefile", "model.shp", True),
         "gpkg": lambda out, n: vector(out, n, "GPKG", "model.gpkg", False),
         "netcdf_variables": netcdf_variables, "netcdf_attribute": netcdf_attribute,
         "vtk_xml_elements": vtk_xml_elements}

if __name__ == "__main__":
    form, out, n_bytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.makedirs(out, exist_ok=True)
    print(FORMS[form](out, n_bytes))
