#!/usr/bin/env python3
"""Writes the package of the representation reader tests with zipfile,
lxml and h5py: readers.epc and readers.h5 in OUT_DIR; and prints arrays of
an HDF5 file as h5py reads them.

  make_readers.py OUT_DIR
  make_readers.py dump FILE PATH...   one line per dataset, values flattened
  make_readers.py bench OUT_DIR M N   bench.epc/.h5: a TIN on M x M nodes and an
                                      N x N 2-D grid, each with a node property
  make_readers.py peer FILE PATH...   h5py reads the datasets in 1 MiB blocks;
                                      prints the seconds it took
  make_readers.py dependencies OUT_DIR  packages whose CRS, HDF proxy or lookup
                                      table part fails or is absent
"""
import time
import os
import struct
import sys
import zipfile
import zlib

import h5py
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_packages import (CT_EML, CT_RESQML, HDF, NS, Package, citation, object_part, proxy, ref,  # noqa: E402
                           rel_to)

CRS_PLAIN = "c0000000-0000-4000-8000-000000000001"
CRS_TURNED = "c0000000-0000-4000-8000-000000000002"


def uid(n):
    return f"d{n:07x}-0000-4000-8000-000000000000"


def crs(uuid, x=0, y=0, z=0, rotation="0", uom="dega", down="false", order="easting northing"):
    return (f'<resqml2:LocalDepth3dCrs {NS} uuid="{uuid}">{citation("crs")}'
            f'<resqml2:XOffset>{x}</resqml2:XOffset><resqml2:YOffset>{y}</resqml2:YOffset>'
            f'<resqml2:ZOffset>{z}</resqml2:ZOffset><resqml2:ArealRotation uom="{uom}">{rotation}</resqml2:ArealRotation>'
            f'<resqml2:ProjectedAxisOrder>{order}</resqml2:ProjectedAxisOrder>'
            '<resqml2:ProjectedUom>m</resqml2:ProjectedUom><resqml2:VerticalUom>m</resqml2:VerticalUom>'
            f'<resqml2:ZIncreasingDownward>{down}</resqml2:ZIncreasingDownward>'
            '<resqml2:VerticalCrs><eml:EpsgCode>5714</eml:EpsgCode></resqml2:VerticalCrs>'
            '<resqml2:ProjectedCrs><eml:EpsgCode>23031</eml:EpsgCode></resqml2:ProjectedCrs></resqml2:LocalDepth3dCrs>')


def values(tag, path, kind):
    return (f'<resqml2:{tag} xsi:type="resqml2:{kind}"><resqml2:Values xsi:type="eml:Hdf5Dataset">'
            f'<eml:PathInHdfFile>{path}</eml:PathInHdfFile>'
            f'<eml:HdfProxy>{ref(CT_EML.format("obj_EpcExternalPartReference"), "hdf", HDF)}</eml:HdfProxy>'
            f'</resqml2:Values></resqml2:{tag}>')


def constant(tag, kind, value, count):
    return (f'<resqml2:{tag} xsi:type="resqml2:{kind}"><resqml2:Value>{value}</resqml2:Value>'
            f'<resqml2:Count>{count}</resqml2:Count></resqml2:{tag}>')


def geometry(crs_uuid, path):
    return (f'<resqml2:Geometry xsi:type="resqml2:PointGeometry">'
            f'<resqml2:LocalCrs>{ref(CT_RESQML.format("obj_LocalDepth3dCrs"), "crs", crs_uuid)}</resqml2:LocalCrs>'
            f'<resqml2:Points xsi:type="resqml2:Point3dHdf5Array">{values("Coordinates", path, "DoubleHdf5Array")}'
            f'</resqml2:Points></resqml2:Geometry>')


def point_set(uuid, crs_uuid, path):
    return (f'<resqml2:PointSetRepresentation {NS} uuid="{uuid}">{citation("points")}'
            f'<resqml2:NodePatch><resqml2:PatchIndex>0</resqml2:PatchIndex><resqml2:Count>3</resqml2:Count>'
            f'{geometry(crs_uuid, path)}</resqml2:NodePatch></resqml2:PointSetRepresentation>')


def polylines(uuid, counts, closed, points):
    return (f'<resqml2:PolylineSetRepresentation {NS} uuid="{uuid}">{citation("lines")}'
            f'<resqml2:LinePatch><resqml2:PatchIndex>0</resqml2:PatchIndex>{closed}{counts}'
            f'{geometry(CRS_PLAIN, points)}</resqml2:LinePatch></resqml2:PolylineSetRepresentation>')


def tin(uuid, patches):
    body = "".join(f'<resqml2:TrianglePatch><resqml2:PatchIndex>{i}</resqml2:PatchIndex>'
                   f'<resqml2:Count>{count}</resqml2:Count><resqml2:NodeCount>3</resqml2:NodeCount>'
                   f'{values("Triangles", tri, "IntegerHdf5Array")}{geometry(CRS_PLAIN, pts)}</resqml2:TrianglePatch>'
                   for i, (count, tri, pts) in enumerate(patches))
    return (f'<resqml2:TriangulatedSetRepresentation {NS} uuid="{uuid}">{citation("surface")}{body}'
            '</resqml2:TriangulatedSetRepresentation>')


def grid2d(uuid, nf, ns, offsets, z, crs_uuid=CRS_PLAIN, origin=(1000, 2000, 0)):
    off = "".join(f'<resqml2:Offset><resqml2:Offset><resqml2:Coordinate1>{a}</resqml2:Coordinate1>'
                  f'<resqml2:Coordinate2>{b}</resqml2:Coordinate2><resqml2:Coordinate3>0</resqml2:Coordinate3>'
                  f'</resqml2:Offset>{spacing}</resqml2:Offset>' for a, b, spacing in offsets)
    return (f'<resqml2:Grid2dRepresentation {NS} uuid="{uuid}">{citation("relief")}'
            f'<resqml2:Grid2dPatch><resqml2:PatchIndex>0</resqml2:PatchIndex>'
            f'<resqml2:FastestAxisCount>{nf}</resqml2:FastestAxisCount>'
            f'<resqml2:SlowestAxisCount>{ns}</resqml2:SlowestAxisCount><resqml2:Geometry>'
            f'<resqml2:LocalCrs>{ref(CT_RESQML.format("obj_LocalDepth3dCrs"), "crs", crs_uuid)}</resqml2:LocalCrs>'
            f'<resqml2:Points xsi:type="resqml2:Point3dZValueArray"><resqml2:SupportingGeometry>'
            f'<resqml2:Origin><resqml2:Coordinate1>{origin[0]}</resqml2:Coordinate1>'
            f'<resqml2:Coordinate2>{origin[1]}</resqml2:Coordinate2>'
            f'<resqml2:Coordinate3>{origin[2]}</resqml2:Coordinate3></resqml2:Origin>{off}'
            f'</resqml2:SupportingGeometry>{values("ZValues", z, "DoubleHdf5Array")}</resqml2:Points>'
            f'</resqml2:Geometry></resqml2:Grid2dPatch></resqml2:Grid2dRepresentation>')


def spacing(value, count):
    return constant("Spacing", "DoubleConstantArray", value, count)


def prop(kind, uuid, title, element, support, support_type, patches, null=None, lookup=None):
    tag = {"Continuous": "ContinuousProperty", "Discrete": "DiscreteProperty",
           "Categorical": "CategoricalProperty"}[kind]
    array = "DoubleHdf5Array" if kind == "Continuous" else "IntegerHdf5Array"
    null_text = f'<resqml2:NullValue>{null}</resqml2:NullValue>' if null is not None else ''
    body = "".join(
        f'<resqml2:PatchOfValues>'
        + (f'<resqml2:RepresentationPatchIndex>{index}</resqml2:RepresentationPatchIndex>' if index is not None else '')
        + f'<resqml2:Values xsi:type="resqml2:{array}">{null_text}<resqml2:Values xsi:type="eml:Hdf5Dataset">'
        f'<eml:PathInHdfFile>{path}</eml:PathInHdfFile>'
        f'<eml:HdfProxy>{ref(CT_EML.format("obj_EpcExternalPartReference"), "hdf", HDF)}</eml:HdfProxy>'
        f'</resqml2:Values></resqml2:Values></resqml2:PatchOfValues>' for index, path in patches)
    look = (f'<resqml2:Lookup>{ref(CT_RESQML.format("obj_StringTableLookup"), "lookup", lookup)}</resqml2:Lookup>'
            if lookup else '')
    return (f'<resqml2:{tag} {NS} uuid="{uuid}">{citation(title)}<resqml2:Count>1</resqml2:Count>'
            f'<resqml2:IndexableElement>{element}</resqml2:IndexableElement>'
            f'<resqml2:SupportingRepresentation>{ref(CT_RESQML.format(support_type), "rep", support)}'
            f'</resqml2:SupportingRepresentation><resqml2:PropertyKind><resqml2:Kind>length</resqml2:Kind>'
            f'</resqml2:PropertyKind>{body}{look}</resqml2:{tag}>')


def lookup_table(uuid):
    return (f'<resqml2:StringTableLookup {NS} uuid="{uuid}">{citation("facies")}'
            '<resqml2:Value><resqml2:Key>1</resqml2:Key><resqml2:Value>sand</resqml2:Value></resqml2:Value>'
            '<resqml2:Value><resqml2:Key>2</resqml2:Key><resqml2:Value>shale</resqml2:Value></resqml2:Value>'
            '</resqml2:StringTableLookup>')


def main(out):
    os.makedirs(out, exist_ok=True)
    with h5py.File(os.path.join(out, "readers.h5"), "w") as f:
        f["pts3"] = np.array([[1.0, 2, 3], [4, 5, 6], [7, 8, 9]])
        f["cont3"] = np.array([1.5, np.nan, -99.0])
        f["disc3"] = np.array([1, -9999, 3], dtype="i4")
        f["cat3"] = np.array([1, 2, 1], dtype="u1")
        f["cat3_bad"] = np.array([1, 3, 1], dtype="i8")
        f["short2"] = np.array([1.0, 2.0])
        f["pts5"] = np.arange(15, dtype="f8").reshape(5, 3)
        f["counts32"] = np.array([3, 2], dtype="i4")
        f["counts_neg"] = np.array([6, -1], dtype="i8")
        f["closed_tf"] = np.array([1, 0], dtype="i1")
        f["tri_a"] = np.array([[0, 1, 2]], dtype="i4")
        f["tri_b"] = np.array([[3, 4, 5]], dtype="i4")
        f["tri_local"] = np.array([[0, 1, 2]], dtype="i4")
        f["pts_a"] = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0]])
        f["pts_b"] = np.array([[0.0, 0, 5], [1, 0, 5], [0, 1, 5]])
        f["node_a"] = np.array([10.0, 11, 12])
        f["node_b"] = np.array([20.0, 21, 22])
        f["tri_values"] = np.array([7, 8], dtype="i8")
        f["z2"] = np.array([[10.0, 11, 12], [20, 21, 22]])
        f["z1"] = np.array([10.0, 11, 12, 20, 21, 22])
        f["z5"] = np.array([10.0, 11, 12, 20, 21])
        f["z_nan"] = np.array([10.0, np.nan, 12, 20, 21, 22])
        f["g_ns_nf"] = np.array([[1.0, 2, 3], [4, 5, 6]])
        f["g_1_ns_nf"] = np.array([[[1, 2, 3], [4, 5, 6]]], dtype="i4")

    pkg = Package(os.path.join(out, "readers.epc"))
    object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF), media=CT_EML,
                relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                "externalResource", "readers.h5")])
    object_part(pkg, "obj_LocalDepth3dCrs", CRS_PLAIN, crs(CRS_PLAIN), relationships=[])
    object_part(pkg, "obj_LocalDepth3dCrs", CRS_TURNED, crs(CRS_TURNED, x=1000, rotation="90", down="true"),
                relationships=[])
    object_part(pkg, "obj_StringTableLookup", uid(99), lookup_table(uid(99)), relationships=[])

    def rep(type_name, uuid, xml, props=()):
        object_part(pkg, type_name, uuid, xml, relationships=[rel_to(p, t) for p, t in props])

    def property_part(kind, uuid, *args, **kw):
        object_part(pkg, f"obj_{kind}Property", uuid, prop(kind, uuid, *args, **kw), relationships=[])

    # 1: point set under XOffset 1000, ArealRotation 90 dega, z down, with
    # a continuous, a discrete and a categorical node property.
    rep("obj_PointSetRepresentation", uid(1), point_set(uid(1), CRS_TURNED, "/pts3"),
        [(uid(101), "obj_ContinuousProperty"), (uid(102), "obj_DiscreteProperty"),
         (uid(103), "obj_CategoricalProperty")])
    property_part("Continuous", uid(101), "depth", "nodes", uid(1), "obj_PointSetRepresentation",
                  [(None, "/cont3")], null="-99")
    property_part("Discrete", uid(102), "zone", "nodes", uid(1), "obj_PointSetRepresentation",
                  [(None, "/disc3")], null="-9999")
    property_part("Categorical", uid(103), "facies", "nodes", uid(1), "obj_PointSetRepresentation",
                  [(None, "/cat3")], lookup=uid(99))
    # 2: a point set whose property is too short; 3: a key the table lacks.
    rep("obj_PointSetRepresentation", uid(2), point_set(uid(2), CRS_PLAIN, "/pts3"), [(uid(104), "obj_ContinuousProperty")])
    property_part("Continuous", uid(104), "short", "nodes", uid(2), "obj_PointSetRepresentation", [(None, "/short2")])
    rep("obj_PointSetRepresentation", uid(3), point_set(uid(3), CRS_PLAIN, "/pts3"), [(uid(105), "obj_CategoricalProperty")])
    property_part("Categorical", uid(105), "facies", "nodes", uid(3), "obj_PointSetRepresentation",
                  [(None, "/cat3_bad")], lookup=uid(99))
    # 4, 5: polylines of 3 and 2 nodes, open, then closed per polyline.
    counts = values("NodeCountPerPolyline", "/counts32", "IntegerHdf5Array")
    rep("obj_PolylineSetRepresentation", uid(4),
        polylines(uid(4), counts, constant("ClosedPolylines", "BooleanConstantArray", "false", 2), "/pts5"))
    rep("obj_PolylineSetRepresentation", uid(5),
        polylines(uid(5), counts, values("ClosedPolylines", "/closed_tf", "BooleanHdf5Array"), "/pts5"))
    rep("obj_PolylineSetRepresentation", uid(6),
        polylines(uid(6), values("NodeCountPerPolyline", "/counts_neg", "IntegerHdf5Array"),
                  constant("ClosedPolylines", "BooleanConstantArray", "false", 2), "/pts5"))
    # 7: a TIN of two patches, nodes numbered across them, a node property
    # per patch and a triangle property across both.
    rep("obj_TriangulatedSetRepresentation", uid(7), tin(uid(7), [(1, "/tri_a", "/pts_a"), (1, "/tri_b", "/pts_b")]),
        [(uid(106), "obj_ContinuousProperty"), (uid(107), "obj_DiscreteProperty")])
    property_part("Continuous", uid(106), "height", "nodes", uid(7), "obj_TriangulatedSetRepresentation",
                  [(0, "/node_a"), (1, "/node_b")])
    property_part("Discrete", uid(107), "zone", "triangles", uid(7), "obj_TriangulatedSetRepresentation",
                  [(None, "/tri_values")])
    # 8: the second patch numbers its nodes from 0.
    rep("obj_TriangulatedSetRepresentation", uid(8),
        tin(uid(8), [(1, "/tri_a", "/pts_a"), (1, "/tri_local", "/pts_b")]))
    # 9-14: 3 x 2 grids; offsets slowest first (J then I) and fastest
    # first; z of rank 2 and 1; properties (NS, NF) and (1, NS, NF), one on
    # cells left out.
    slowest = [(0, 1, spacing(50, 1)), (1, 0, spacing(25, 2))]
    fastest = [(1, 0, spacing(25, 2)), (0, 1, spacing(50, 1))]
    rep("obj_Grid2dRepresentation", uid(9), grid2d(uid(9), 3, 2, slowest, "/z2"),
        [(uid(108), "obj_ContinuousProperty"), (uid(109), "obj_DiscreteProperty"),
         (uid(110), "obj_ContinuousProperty")])
    property_part("Continuous", uid(108), "porosity", "nodes", uid(9), "obj_Grid2dRepresentation", [(None, "/g_ns_nf")])
    property_part("Discrete", uid(109), "zone", "nodes", uid(9), "obj_Grid2dRepresentation", [(None, "/g_1_ns_nf")])
    property_part("Continuous", uid(110), "cell thing", "cells", uid(9), "obj_Grid2dRepresentation", [(None, "/z2")])
    rep("obj_Grid2dRepresentation", uid(10), grid2d(uid(10), 3, 2, fastest, "/z1"))
    rep("obj_Grid2dRepresentation", uid(11), grid2d(uid(11), 3, 2, slowest, "/z5"))
    rep("obj_Grid2dRepresentation", uid(12), grid2d(uid(12), 3, 2, [(0, 1, spacing(50, 2)), (1, 0, spacing(25, 2))],
                                                    "/z2"))
    rep("obj_Grid2dRepresentation", uid(13),
        grid2d(uid(13), 3, 2, [(0, 1, spacing(50, 1)), (1, 0, values("Spacing", "/short2", "DoubleHdf5Array"))],
               "/z2"))
    rep("obj_Grid2dRepresentation", uid(14), grid2d(uid(14), 3, 2, slowest, "/z_nan", crs_uuid=CRS_TURNED,
                                                    origin=(0, 0, 0)))
    pkg.close()


def write_bench(out, m, n):
    os.makedirs(out, exist_ok=True)
    with h5py.File(os.path.join(out, "bench.h5"), "w") as f:
        i, j = np.meshgrid(np.arange(m, dtype="f8"), np.arange(m, dtype="f8"))
        f["tin_points"] = np.stack([i.reshape(-1) * 10, j.reshape(-1) * 10, np.sin(i + j).reshape(-1)], axis=1)
        a = (np.arange(m - 1)[None, :] + m * np.arange(m - 1)[:, None]).reshape(-1)
        tri = np.empty((2 * a.size, 3), dtype="i4")
        tri[0::2] = np.stack([a, a + 1, a + m], axis=1)
        tri[1::2] = np.stack([a + 1, a + m + 1, a + m], axis=1)
        f["tin_triangles"] = tri
        f["tin_values"] = np.arange(m * m, dtype="f8") * 0.5
        f["grid_z"] = np.cos(np.arange(n * n, dtype="f8") * 1e-3).reshape(n, n)
        f["grid_values"] = np.arange(n * n, dtype="f8").reshape(n, n)
    pkg = Package(os.path.join(out, "bench.epc"))
    object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF), media=CT_EML,
                relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                "externalResource", "bench.h5")])
    object_part(pkg, "obj_LocalDepth3dCrs", CRS_PLAIN, crs(CRS_PLAIN), relationships=[])
    object_part(pkg, "obj_TriangulatedSetRepresentation", uid(1),
                tin(uid(1), [(2 * (m - 1) ** 2, "/tin_triangles", "/tin_points")]),
                relationships=[rel_to(uid(101), "obj_ContinuousProperty")])
    object_part(pkg, "obj_ContinuousProperty", uid(101),
                prop("Continuous", uid(101), "height", "nodes", uid(1), "obj_TriangulatedSetRepresentation",
                     [(None, "/tin_values")]), relationships=[])
    object_part(pkg, "obj_Grid2dRepresentation", uid(2),
                grid2d(uid(2), n, n, [(0, 1, spacing(50, n - 1)), (1, 0, spacing(25, n - 1))], "/grid_z"),
                relationships=[rel_to(uid(102), "obj_ContinuousProperty")])
    object_part(pkg, "obj_ContinuousProperty", uid(102),
                prop("Continuous", uid(102), "porosity", "nodes", uid(2), "obj_Grid2dRepresentation",
                     [(None, "/grid_values")]), relationships=[])
    pkg.close()


DEP_CRS = "c0000000-0000-4000-8000-0000000000d1"
DEP_POINTS = "d0000000-0000-4000-8000-0000000000d2"


def raw_zip(path, entries):
    """A zip archive of (name, method, data, stored bytes) entries, written
    by hand so that an entry's stored bytes may be a cut stream."""
    body = bytearray()
    directory = bytearray()
    for name, method, data, stored in entries:
        n = name.encode()
        crc = zlib.crc32(data)
        version = 63 if method == zipfile.ZIP_LZMA else 20
        offset = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, version, 0, method, 0, 0x21, crc, len(stored), len(data),
                            len(n), 0) + n + stored
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, version, version, 0, method, 0, 0x21, crc,
                                 len(stored), len(data), len(n), 0, 0, 0, 0, 0, offset) + n
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(directory), len(body), 0)
    with open(path, "wb") as f:
        f.write(bytes(body) + bytes(directory) + end)


def write_dependencies(out):
    """A point set (1, 2, 3), (4, 5, 6) in a CRS (XOffset 1000, YOffset 2000,
    z down): the CRS as it should be, with an XOffset of "1000,0", listed but
    absent, and not in the package at all; and a proxy part that fails."""
    os.makedirs(out, exist_ok=True)
    good = crs(DEP_CRS, x=1000, y=2000, down="true")
    forms = {
        "crs_good": (good, True),
        "crs_bad": (good.replace("<resqml2:XOffset>1000</resqml2:XOffset>",
                                 "<resqml2:XOffset>1000,0</resqml2:XOffset>"), True),
        "crs_absent": (good, False),
        "crs_unknown": (None, True),
        "proxy_bad": (good, True),
    }
    for name, (crs_xml, present) in forms.items():
        with h5py.File(os.path.join(out, name + ".h5"), "w") as f:
            f["pts"] = np.array([[1.0, 2, 3], [4, 5, 6]])
        pkg = Package(os.path.join(out, name + ".epc"))
        hdf = proxy(HDF)
        if name == "proxy_bad":
            hdf = hdf.replace(f'uuid="{HDF}"', 'uuid="not a uuid"')
        object_part(pkg, "obj_EpcExternalPartReference", HDF, hdf, media=CT_EML,
                    relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                    "externalResource", name + ".h5")])
        extra = []
        if crs_xml is not None and present:
            object_part(pkg, "obj_LocalDepth3dCrs", DEP_CRS, crs_xml, relationships=[])
        elif crs_xml is not None:
            extra.append((f"/obj_LocalDepth3dCrs_{DEP_CRS}.xml", CT_RESQML.format("obj_LocalDepth3dCrs")))
        points = point_set(DEP_POINTS, DEP_CRS, "pts").replace("<resqml2:Count>3</resqml2:Count>",
                                                               "<resqml2:Count>2</resqml2:Count>")
        object_part(pkg, "obj_PointSetRepresentation", DEP_POINTS, points, relationships=[])
        pkg.close(extra_overrides=extra)

    # HDF5 files named as URI references: a percent-encoded name, a renamed
    # package whose target is not beside it, targets that leave the folder,
    # a target absent with no file of the package's stem.
    for name, target, h5 in (("space", "my%20arrays.h5", "my arrays.h5"), ("renamed", "mesh.h5", "renamed.h5"),
                             ("escape", "%2E%2E/outside.h5", None), ("dotdot", "../outside.h5", None),
                             ("lost", "gone%20away.h5", None), ("url", "http://127.0.0.1:9/x.h5", None)):
        if h5:
            with h5py.File(os.path.join(out, h5), "w") as f:
                f["pts"] = np.array([[1.0, 2, 3], [4, 5, 6]])
        pkg = Package(os.path.join(out, name + ".epc"))
        object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF), media=CT_EML,
                    relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                    "externalResource", target)])
        object_part(pkg, "obj_LocalDepth3dCrs", DEP_CRS, crs(DEP_CRS), relationships=[])
        points = point_set(DEP_POINTS, DEP_CRS, "pts").replace("<resqml2:Count>3</resqml2:Count>",
                                                               "<resqml2:Count>2</resqml2:Count>")
        object_part(pkg, "obj_PointSetRepresentation", DEP_POINTS, points, relationships=[])
        pkg.close()

    # Legal forms: part names listed without their leading "/", an array of
    # fixed schema type without xsi:type.
    for name in ("slashless", "untyped"):
        with h5py.File(os.path.join(out, name + "_arrays.h5"), "w") as f:
            f["pts"] = np.array([[1.0, 2, 3], [4, 5, 6]])
        pkg = Package(os.path.join(out, name + ".epc"))
        object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF), media=CT_EML,
                    relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                    "externalResource", name + "_arrays.h5")])
        object_part(pkg, "obj_LocalDepth3dCrs", DEP_CRS, crs(DEP_CRS), relationships=[])
        points = point_set(DEP_POINTS, DEP_CRS, "pts").replace("<resqml2:Count>3</resqml2:Count>",
                                                               "<resqml2:Count>2</resqml2:Count>")
        if name == "untyped":
            start = points.index("<resqml2:Coordinates")
            end = points.index("</resqml2:Coordinates>") + len("</resqml2:Coordinates>")
            points = (points[:start] + '<resqml2:Coordinates><eml:PathInHdfFile>pts</eml:PathInHdfFile><eml:HdfProxy>'
                      + ref(CT_EML.format("obj_EpcExternalPartReference"), "hdf", HDF)
                      + '</eml:HdfProxy></resqml2:Coordinates>' + points[end:])
        object_part(pkg, "obj_PointSetRepresentation", DEP_POINTS, points, relationships=[])
        if name == "slashless":
            pkg.overrides = [(n.lstrip("/"), c) for n, c in pkg.overrides]
        pkg.close()

    # Text encodings: a Title holding the bytes ff fe, a CRS element name
    # holding byte ff, a title beyond ASCII, a part in UTF-16.
    for name in ("bad_title", "bad_crs", "umlauts", "utf16"):
        with h5py.File(os.path.join(out, name + ".h5"), "w") as f:
            f["pts"] = np.array([[1.0, 2, 3], [4, 5, 6]])
        pkg = Package(os.path.join(out, name + ".epc"))
        object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF), media=CT_EML,
                    relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                    "externalResource", name + ".h5")])
        crs_xml = crs(DEP_CRS).encode()
        if name == "bad_crs":
            crs_xml = crs_xml.replace(b"<eml:Title>crs</eml:Title>", b"<eml:Title>cr\xffs</eml:Title>")
        pkg.part(f"/obj_LocalDepth3dCrs_{DEP_CRS}.xml", crs_xml, CT_RESQML.format("obj_LocalDepth3dCrs"),
                 check_xml=False)
        points = point_set(DEP_POINTS, DEP_CRS, "pts").replace("<resqml2:Count>3</resqml2:Count>",
                                                               "<resqml2:Count>2</resqml2:Count>")
        title = {"bad_title": b"bad\xff\xfe title", "umlauts": "Schöne Fläche".encode()}.get(name)
        data = points.encode()
        if title:
            data = data.replace(b"<eml:Title>points</eml:Title>", b"<eml:Title>" + title + b"</eml:Title>")
        if name == "utf16":
            data = ('<?xml version="1.0" encoding="UTF-16"?>' + points.replace(
                "<eml:Title>points</eml:Title>", "<eml:Title>Schöne Fläche</eml:Title>")).encode("utf-16")
        pkg.part(f"/obj_PointSetRepresentation_{DEP_POINTS}.xml", data, CT_RESQML.format("obj_PointSetRepresentation"),
                 check_xml=False)
        pkg.close()

    # LZMA entries: the package of crs_good.epc repacked with LZMA, and one
    # whose point set part is 65 MiB of blanks.
    import zipfile
    for name, big in (("lzma", False), ("lzma_blanks", True)):
        with zipfile.ZipFile(os.path.join(out, "crs_good.epc")) as src, \
                zipfile.ZipFile(os.path.join(out, name + ".epc"), "w", zipfile.ZIP_LZMA) as dst:
            for info in src.infolist():
                data = src.read(info)
                if big and info.filename.startswith("obj_PointSet"):
                    data = data + b" " * (65 << 20)
                data = data.replace(b"crs_good.h5", name.encode() + b".h5")
                dst.writestr(info.filename, data)
        with h5py.File(os.path.join(out, name + ".h5"), "w") as f:
            f["pts"] = np.array([[1.0, 2, 3], [4, 5, 6]])

    # Cut streams: the package of crs_good.epc whose point set part keeps
    # only the first half of its LZMA or deflate stream (sizes and CRC those
    # of the whole part, every other entry stored).
    for name, method in (("lzma_cut", zipfile.ZIP_LZMA), ("deflate_cut", zipfile.ZIP_DEFLATED)):
        with zipfile.ZipFile(os.path.join(out, "crs_good.epc")) as src:
            entries = []
            for info in src.infolist():
                data = src.read(info).replace(b"crs_good.h5", name.encode() + b".h5")
                if info.filename.startswith("obj_PointSet"):
                    if method == zipfile.ZIP_LZMA:
                        c = zipfile.LZMACompressor()
                        packed = c.compress(data) + c.flush()
                    else:
                        c = zlib.compressobj(9, zlib.DEFLATED, -15)
                        packed = c.compress(data) + c.flush()
                    entries.append((info.filename, method, data, packed[:len(packed) // 2]))
                else:
                    entries.append((info.filename, zipfile.ZIP_STORED, data, data))
        raw_zip(os.path.join(out, name + ".epc"), entries)
        with h5py.File(os.path.join(out, name + ".h5"), "w") as f:
            f["pts"] = np.array([[1.0, 2, 3], [4, 5, 6]])

    # Categorical properties on the point set: through a table whose part
    # fails (a Key that is no integer), through a UUID no part carries
    # (integer keys), beside a continuous one that reads.
    table = "d0000000-0000-4000-8000-0000000000d3"
    with h5py.File(os.path.join(out, "lookup.h5"), "w") as f:
        f["pts"] = np.array([[1.0, 2, 3], [4, 5, 6]])
        f["codes"] = np.array([1, 2], dtype="i8")
        f["depth"] = np.array([0.5, 1.5])
    # Discrete properties of unsigned 64-bit values: one beyond 2^63 - 1,
    # one at it.
    for name, big in (("unsigned_big", 2 ** 63 + 5), ("unsigned_max", 2 ** 63 - 1)):
        with h5py.File(os.path.join(out, name + ".h5"), "w") as f:
            f["pts"] = np.array([[1.0, 2, 3], [4, 5, 6]])
            f["counts"] = np.array([big, 7], dtype="<u8")
        pkg = Package(os.path.join(out, name + ".epc"))
        object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF), media=CT_EML,
                    relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                    "externalResource", name + ".h5")])
        object_part(pkg, "obj_LocalDepth3dCrs", DEP_CRS, crs(DEP_CRS), relationships=[])
        counted = "d0000000-0000-4000-8000-0000000000d8"
        points = point_set(DEP_POINTS, DEP_CRS, "pts").replace("<resqml2:Count>3</resqml2:Count>",
                                                               "<resqml2:Count>2</resqml2:Count>")
        object_part(pkg, "obj_PointSetRepresentation", DEP_POINTS, points,
                    relationships=[rel_to(counted, "obj_DiscreteProperty")])
        object_part(pkg, "obj_DiscreteProperty", counted,
                    prop("Discrete", counted, "grains", "nodes", DEP_POINTS, "obj_PointSetRepresentation",
                         [(None, "/counts")]), relationships=[rel_to(DEP_POINTS, "obj_PointSetRepresentation")])
        pkg.close()

    pkg = Package(os.path.join(out, "lookup.epc"))
    object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF), media=CT_EML,
                relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                "externalResource", "lookup.h5")])
    object_part(pkg, "obj_LocalDepth3dCrs", DEP_CRS, crs(DEP_CRS), relationships=[])
    object_part(pkg, "obj_StringTableLookup", table,
                lookup_table(table).replace("<resqml2:Key>2</resqml2:Key>", "<resqml2:Key>one</resqml2:Key>"),
                relationships=[])
    props = [("Categorical", "d0000000-0000-4000-8000-0000000000d4", "facies", "codes", table),
             ("Categorical", "d0000000-0000-4000-8000-0000000000d5", "codes", "codes",
              "d0000000-0000-4000-8000-0000000000d6"),
             ("Continuous", "d0000000-0000-4000-8000-0000000000d7", "depth", "depth", None)]
    points = point_set(DEP_POINTS, DEP_CRS, "pts").replace("<resqml2:Count>3</resqml2:Count>",
                                                           "<resqml2:Count>2</resqml2:Count>")
    object_part(pkg, "obj_PointSetRepresentation", DEP_POINTS, points,
                relationships=[rel_to(u, f"obj_{k}Property") for k, u, *_ in props])
    for kind, uuid, title, path, lookup in props:
        object_part(pkg, f"obj_{kind}Property", uuid,
                    prop(kind, uuid, title, "nodes", DEP_POINTS, "obj_PointSetRepresentation", [(None, path)],
                         lookup=lookup), relationships=[rel_to(DEP_POINTS, "obj_PointSetRepresentation")])
    pkg.close()


def peer(path, names):
    start = time.perf_counter()
    total = 0.0
    with h5py.File(path, "r") as f:
        for name in names:
            d = f[name]
            row = d.dtype.itemsize * (int(np.prod(d.shape[1:])) if d.ndim > 1 else 1)
            step = max(1, (1 << 20) // row)
            for first in range(0, d.shape[0], step):
                total += float(np.asarray(d[first:first + step]).reshape(-1)[0])
    print(f"{time.perf_counter() - start:.6f}")


def dump(path, names):
    with h5py.File(path, "r") as f:
        for name in names:
            print(" ".join(repr(float(v)) for v in np.asarray(f[name][()]).reshape(-1)))


if __name__ == "__main__":
    if sys.argv[1] == "dump":
        dump(sys.argv[2], sys.argv[3:])
    elif sys.argv[1] == "bench":
        write_bench(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "peer":
        peer(sys.argv[2], sys.argv[3:])
    elif sys.argv[1] == "dependencies":
        write_dependencies(sys.argv[2])
    else:
        main(sys.argv[1])
