#!/usr/bin/env python3
"""Writes the EPC test packages of the RESQML reader, in the forms real
writers give them: eml proxies, short relationship Ids, parts in folders,
parts without relationships, extra metadata, stored and deflated entries,
xsi:nil. Every XML part is checked for well-formedness with lxml first.

  make_packages.py fixtures OUT_DIR     the listing packages
  make_packages.py hostile OUT_DIR      packages built to exhaust a reader
  make_packages.py hostile-counts OUT_DIR  of those, only the ones that declare
                                       counts no memory holds (and their small twins)
  make_packages.py bench OUT_DIR N      a grid with N property parts
  make_packages.py lattice-bench OUT_DIR N   an IJK grid of about N nodes on a
                                       lattice, its points an HDF5 array
  make_packages.py lattice-peer H5_FILE  h5py + numpy check those points
  make_packages.py peer PACKAGE         zipfile + lxml parse every part
"""
import os
import sys
import time
import zipfile

from lxml import etree

RESQML = "http://www.energistics.org/energyml/data/resqmlv2"
EML = "http://www.energistics.org/energyml/data/commonv2"
NS = f'xmlns:resqml2="{RESQML}" xmlns:eml="{EML}" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'
CT_RESQML = "application/x-resqml+xml;version=2.0;type={}"
CT_EML = "application/x-eml+xml;version=2.0;type={}"
REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
TYPES_NS = "http://schemas.openxmlformats.org/package/2006/content-types"
HDF = "8f0d7d33-0000-4000-8000-000000000001"

DEPTH_CRS = "11111111-1111-4111-8111-111111111111"
TIME_CRS = "22222222-2222-4222-8222-222222222222"
POINTS = "33333333-3333-4333-8333-333333333333"
LINES = "44444444-4444-4444-8444-444444444444"
SURFACE = "55555555-5555-4555-8555-555555555555"
GRID2D = "66666666-6666-4666-8666-666666666666"
VOXET = "77777777-7777-4777-8777-777777777777"
FAULTED = "88888888-8888-4888-8888-888888888888"
BARE = "99999999-9999-4999-8999-999999999999"
BROKEN = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"
NODE_PROP = "b0000001-0000-4000-8000-000000000001"
TRI_PROP = "b0000002-0000-4000-8000-000000000002"
CAT_PROP = "b0000003-0000-4000-8000-000000000003"
PILLAR_PROP = "b0000004-0000-4000-8000-000000000004"
VECTOR_PROP = "b0000005-0000-4000-8000-000000000005"
LOOKUP = "b0000006-0000-4000-8000-000000000006"
NO_LOOKUP_PROP = "b0000007-0000-4000-8000-000000000007"
GRID_PROP = "b0000008-0000-4000-8000-000000000008"
HOSTILE_POINTS = "e0000001-0000-4000-8000-000000000001"
HOSTILE_GRID2D = "e0000002-0000-4000-8000-000000000002"
HOSTILE_IJK = "e0000003-0000-4000-8000-000000000003"
HOSTILE_CELL_PROP = "e0000004-0000-4000-8000-000000000004"
HOSTILE_LINES = "e0000005-0000-4000-8000-000000000005"


def citation(title, creation="2021-06-09T10:17:52Z", originator="geologist"):
    return (f'<eml:Citation><eml:Title>{title}</eml:Title><eml:Originator>{originator}</eml:Originator>'
            f'<eml:Creation>{creation}</eml:Creation><eml:Format>hand</eml:Format></eml:Citation>')


def ref(content_type, title, uuid):
    return (f'<eml:ContentType>{content_type}</eml:ContentType><eml:Title>{title}</eml:Title>'
            f'<eml:UUID>{uuid}</eml:UUID>')


def hdf_array(tag, path, kind="resqml2:DoubleHdf5Array"):
    return (f'<resqml2:{tag} xsi:type="{kind}"><resqml2:Values xsi:type="eml:Hdf5Dataset">'
            f'<eml:PathInHdfFile>{path}</eml:PathInHdfFile>'
            f'<eml:HdfProxy>{ref(CT_EML.format("obj_EpcExternalPartReference"), "hdf", HDF)}</eml:HdfProxy>'
            f'</resqml2:Values></resqml2:{tag}>')


def geometry(crs, crs_type="obj_LocalDepth3dCrs", tag="Geometry"):
    return (f'<resqml2:{tag} xsi:type="resqml2:PointGeometry">'
            f'<resqml2:LocalCrs>{ref(CT_RESQML.format(crs_type), "crs", crs)}</resqml2:LocalCrs>'
            f'<resqml2:Points xsi:type="resqml2:Point3dHdf5Array">{hdf_array("Coordinates", "/p")}</resqml2:Points>'
            f'</resqml2:{tag}>')


def extra_metadata():
    return ('<resqml2:ExtraMetadata><resqml2:Name>source</resqml2:Name><resqml2:Value>synthetic</resqml2:Value>'
            '</resqml2:ExtraMetadata><eml:Aliases authority="x"><eml:Identifier>a</eml:Identifier></eml:Aliases>')


def depth_crs(uuid):
    return (f'<resqml2:LocalDepth3dCrs {NS} uuid="{uuid}" schemaVersion="2.0">{citation("depth crs")}'
            '<resqml2:YOffset>20</resqml2:YOffset><resqml2:ZOffset>0</resqml2:ZOffset>'
            '<resqml2:XOffset> 10.5 </resqml2:XOffset>'
            '<resqml2:ArealRotation uom="dega">30</resqml2:ArealRotation>'
            '<resqml2:ProjectedAxisOrder>easting northing</resqml2:ProjectedAxisOrder>'
            '<resqml2:ProjectedUom>m</resqml2:ProjectedUom><resqml2:VerticalUom>ft</resqml2:VerticalUom>'
            '<resqml2:ZIncreasingDownward>true</resqml2:ZIncreasingDownward>'
            '<resqml2:VerticalCrs><eml:EpsgCode>5714</eml:EpsgCode></resqml2:VerticalCrs>'
            '<resqml2:ProjectedCrs xsi:type="eml:ProjectedEpsgCrs"><eml:EpsgCode>+23031</eml:EpsgCode>'
            '</resqml2:ProjectedCrs></resqml2:LocalDepth3dCrs>')


def time_crs(uuid):
    return (f'<resqml2:LocalTime3dCrs {NS} uuid="{uuid}">{citation("time crs")}'
            '<resqml2:XOffset>1</resqml2:XOffset><resqml2:YOffset>2</resqml2:YOffset>'
            '<resqml2:ZOffset>3</resqml2:ZOffset><resqml2:ArealRotation uom="rad">0</resqml2:ArealRotation>'
            '<resqml2:ProjectedAxisOrder>easting northing</resqml2:ProjectedAxisOrder>'
            '<resqml2:ProjectedUom>ft[US]</resqml2:ProjectedUom><resqml2:VerticalUom>m</resqml2:VerticalUom>'
            '<resqml2:TimeUom>ms</resqml2:TimeUom><resqml2:ZIncreasingDownward>1</resqml2:ZIncreasingDownward>'
            '<resqml2:ProjectedCrs><eml:EpsgCode>70000</eml:EpsgCode></resqml2:ProjectedCrs>'
            '</resqml2:LocalTime3dCrs>')


def point_set(uuid, title, crs, crs_type, patches=2, creation="2021-06-09T10:17:52Z"):
    body = "".join(f'<resqml2:NodePatch><resqml2:PatchIndex>{i}</resqml2:PatchIndex><resqml2:Count>3</resqml2:Count>'
                   f'{geometry(crs, crs_type)}</resqml2:NodePatch>' for i in range(patches))
    return (f'<resqml2:PointSetRepresentation {NS} uuid="{uuid}">{citation(title, creation)}{extra_metadata()}'
            f'<resqml2:RepresentedInterpretation xsi:nil="true"/>{body}</resqml2:PointSetRepresentation>')


def polyline_set(uuid, title, crs):
    return (f'<resqml2:PolylineSetRepresentation {NS} uuid="{uuid}">'
            f'{citation(title, "2021-06-09T10:17:52.123")}<resqml2:LineRole>fault sticks</resqml2:LineRole>'
            f'<resqml2:LinePatch><resqml2:PatchIndex>0</resqml2:PatchIndex>'
            f'{hdf_array("ClosedPolylines", "/closed", "resqml2:BooleanHdf5Array")}'
            f'<resqml2:NodeCountPerPolyline xsi:type="resqml2:IntegerConstantArray"><resqml2:Value>2</resqml2:Value>'
            f'<resqml2:Count>2</resqml2:Count></resqml2:NodeCountPerPolyline>{geometry(crs)}</resqml2:LinePatch>'
            f'<resqml2:LinePatch><resqml2:PatchIndex>1</resqml2:PatchIndex>'
            f'<resqml2:ClosedPolylines xsi:type="resqml2:BooleanConstantArray"><resqml2:Value>false</resqml2:Value>'
            f'<resqml2:Count>1</resqml2:Count></resqml2:ClosedPolylines>'
            f'{hdf_array("NodeCountPerPolyline", "/counts", "resqml2:IntegerHdf5Array")}{geometry(crs)}'
            f'</resqml2:LinePatch></resqml2:PolylineSetRepresentation>')


def triangulated(uuid, title, crs):
    return (f'<resqml2:TriangulatedSetRepresentation {NS} uuid="{uuid}">{citation(title)}{extra_metadata()}'
            f'<resqml2:RepresentedInterpretation>{ref(CT_RESQML.format("obj_HorizonInterpretation"), "h", BARE)}'
            f'</resqml2:RepresentedInterpretation><resqml2:SurfaceRole>map</resqml2:SurfaceRole>'
            f'<resqml2:TrianglePatch><resqml2:PatchIndex>0</resqml2:PatchIndex><resqml2:Count>1</resqml2:Count>'
            f'<resqml2:NodeCount>3</resqml2:NodeCount>{hdf_array("Triangles", "/t", "resqml2:IntegerHdf5Array")}'
            f'{geometry(crs)}</resqml2:TrianglePatch></resqml2:TriangulatedSetRepresentation>')


def grid2d(uuid, title, crs):
    return (f'<resqml2:Grid2dRepresentation {NS} uuid="{uuid}">{citation(title, "04.03.2021")}'
            f'<resqml2:RepresentedInterpretation xsi:nil="true"></resqml2:RepresentedInterpretation>'
            f'<resqml2:Grid2dPatch><resqml2:PatchIndex>0</resqml2:PatchIndex>'
            f'<resqml2:FastestAxisCount>4</resqml2:FastestAxisCount><resqml2:SlowestAxisCount>3'
            f'</resqml2:SlowestAxisCount><resqml2:Geometry><resqml2:LocalCrs>'
            f'{ref(CT_RESQML.format("obj_LocalDepth3dCrs"), "crs", crs)}</resqml2:LocalCrs>'
            f'<resqml2:Points xsi:type="resqml2:Point3dZValueArray"><resqml2:SupportingGeometry>'
            f'<resqml2:Origin><resqml2:Coordinate1>0</resqml2:Coordinate1><resqml2:Coordinate2>0</resqml2:Coordinate2>'
            f'<resqml2:Coordinate3>0</resqml2:Coordinate3></resqml2:Origin>'
            + "".join(f'<resqml2:Offset><resqml2:Offset><resqml2:Coordinate1>{a}</resqml2:Coordinate1>'
                      f'<resqml2:Coordinate2>{b}</resqml2:Coordinate2><resqml2:Coordinate3>0</resqml2:Coordinate3>'
                      f'</resqml2:Offset><resqml2:Spacing xsi:type="resqml2:DoubleConstantArray"><resqml2:Value>5'
                      f'</resqml2:Value><resqml2:Count>3</resqml2:Count></resqml2:Spacing></resqml2:Offset>'
                      for a, b in ((1, 0), (0, 1)))
            + f'</resqml2:SupportingGeometry>{hdf_array("ZValues", "/z")}</resqml2:Points></resqml2:Geometry>'
            f'</resqml2:Grid2dPatch></resqml2:Grid2dRepresentation>')


def ijk_grid(uuid, title, crs, k_gaps=False, pillar_flags=True):
    gaps = (f'<resqml2:KGaps><resqml2:Count>0</resqml2:Count><resqml2:GapAfterLayer xsi:type='
            f'"resqml2:BooleanConstantArray"><resqml2:Value>false</resqml2:Value><resqml2:Count>1</resqml2:Count>'
            f'</resqml2:GapAfterLayer></resqml2:KGaps>') if k_gaps else ''
    flags = (f'<resqml2:PillarGeometryIsDefined xsi:type="resqml2:BooleanConstantArray"><resqml2:Value>true'
             f'</resqml2:Value><resqml2:Count>9</resqml2:Count></resqml2:PillarGeometryIsDefined>'
             if pillar_flags else '')
    return (f'<resqml2:IjkGridRepresentation {NS} uuid="{uuid}">{citation(title)}'
            f'<resqml2:Ni>2</resqml2:Ni><resqml2:Nj>2</resqml2:Nj><resqml2:Nk>2</resqml2:Nk>'
            f'<resqml2:Geometry xsi:type="resqml2:IjkGridGeometry"><resqml2:LocalCrs>'
            f'{ref(CT_RESQML.format("obj_LocalDepth3dCrs"), "crs", crs)}</resqml2:LocalCrs>'
            f'<resqml2:GridIsRighthanded>false</resqml2:GridIsRighthanded><resqml2:KDirection>down'
            f'</resqml2:KDirection>{flags}<resqml2:PillarShape>vertical</resqml2:PillarShape>'
            f'<resqml2:Points xsi:type="resqml2:Point3dHdf5Array">{hdf_array("Coordinates", "/g")}</resqml2:Points>'
            f'</resqml2:Geometry>{gaps}</resqml2:IjkGridRepresentation>')


def prop(kind, uuid, title, element, support, support_type, count=1, lookup=None):
    values = "IntegerHdf5Array" if kind != "Continuous" else "DoubleHdf5Array"
    tag = {"Continuous": "ContinuousProperty", "Discrete": "DiscreteProperty",
           "Categorical": "CategoricalProperty"}[kind]
    look = (f'<resqml2:Lookup>{ref(CT_RESQML.format("obj_StringTableLookup"), "lookup", lookup)}</resqml2:Lookup>'
            if lookup else '')
    return (f'<resqml2:{tag} {NS} uuid="{uuid}">{citation(title)}{extra_metadata()}'
            f'<resqml2:Count>{count}</resqml2:Count><resqml2:IndexableElement>{element}</resqml2:IndexableElement>'
            f'<resqml2:SupportingRepresentation>{ref(CT_RESQML.format(support_type), "rep", support)}'
            f'</resqml2:SupportingRepresentation><resqml2:PropertyKind><resqml2:Kind>length</resqml2:Kind>'
            f'</resqml2:PropertyKind>'
            + "".join(f'<resqml2:PatchOfValues><resqml2:RepresentationPatchIndex>{i}</resqml2:RepresentationPatchIndex>'
                      f'{hdf_array("Values", "/v" + str(i), "resqml2:" + values)}</resqml2:PatchOfValues>'
                      for i in range(2))
            + f'{look}</resqml2:{tag}>')


def lookup_table(uuid):
    return (f'<resqml2:StringTableLookup {NS} uuid="{uuid}">{citation("facies")}'
            '<resqml2:Value><resqml2:Key>0</resqml2:Key><resqml2:Value>sand</resqml2:Value></resqml2:Value>'
            '<resqml2:Description>between</resqml2:Description>'
            '<resqml2:Value><resqml2:Key>-1</resqml2:Key><resqml2:Value>shale</resqml2:Value></resqml2:Value>'
            '</resqml2:StringTableLookup>')


def proxy(uuid):
    return f'<eml:EpcExternalPartReference {NS} uuid="{uuid}">{citation("hdf")}</eml:EpcExternalPartReference>'


def rels(entries):
    body = "".join(f'<Relationship Id="{i}" Type="{t}" Target="{target}"/>' for i, t, target in entries)
    return f'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="{REL_NS}">{body}</Relationships>'


def rel_to(uuid, type_name, rid=None):
    return (rid or f"_{uuid}", "http://schemas.energistics.org/package/2012/relationships/sourceObject",
            f"{type_name}_{uuid}.xml")


def check(xml):
    etree.fromstring(xml.encode() if isinstance(xml, str) else xml)


class Package:
    def __init__(self, path):
        self.zip = zipfile.ZipFile(path, "w")
        self.overrides = []
        self.count = 0

    def part(self, name, xml, content_type=None, deflate=None, check_xml=True):
        if check_xml and xml:
            check(xml)
        if content_type:
            self.overrides.append((name, content_type))
        self.count += 1
        compress = zipfile.ZIP_DEFLATED if (deflate if deflate is not None else self.count % 2) else zipfile.ZIP_STORED
        self.zip.writestr(zipfile.ZipInfo(name.lstrip("/"), (2021, 6, 9, 10, 17, 52)), xml, compress_type=compress)

    def close(self, extra_overrides=()):
        entries = "".join(f'<Override PartName="{n}" ContentType="{c}"/>'
                          for n, c in list(self.overrides) + list(extra_overrides))
        types = (f'<?xml version="1.0" encoding="UTF-8"?><Types xmlns="{TYPES_NS}">'
                 f'<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                 f'{entries}<Default Extension="xml" ContentType="application/xml"/></Types>')
        self.part("[Content_Types].xml", types)
        self.zip.close()


def object_part(pkg, type_name, uuid, xml, folder="", relationships=None, media=CT_RESQML):
    name = f"/{folder}{type_name}_{uuid}.xml"
    pkg.part(name, xml, media.format(type_name))
    if relationships is not None:
        pkg.part(f"{folder}_rels/{type_name}_{uuid}.xml.rels", rels(relationships) if relationships else "")
    return name


def write_real_style(path):
    """Every listed kind, in the forms real writers use. The one array
    beside them is the grids' nodes, a lattice of 2 x 2 x 2 cells: asked
    for voxets, the listing reads them before it names a grid a voxet."""
    import h5py
    import numpy as np
    k, j, i = np.meshgrid(np.arange(3.0), np.arange(3.0), np.arange(3.0), indexing="ij")
    with h5py.File(os.path.join(os.path.dirname(path), "real_style.h5"), "w") as f:
        f["g"] = np.stack([10 * i, 20 * j, 5 * k], axis=-1)
    pkg = Package(path)
    pkg.part("/docProps/core.xml", '<coreProperties xmlns="urn:x"/>',
             "application/vnd.openxmlformats-package.core-properties+xml")
    object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF),
                relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                "externalResource", "real_style.h5")], media=CT_EML)
    object_part(pkg, "obj_LocalDepth3dCrs", DEPTH_CRS, depth_crs(DEPTH_CRS), relationships=[])
    object_part(pkg, "obj_LocalTime3dCrs", TIME_CRS, time_crs(TIME_CRS), folder="RESQML/",
                relationships=[rel_to(POINTS, "obj_PointSetRepresentation", "rId1")])
    # A point set in a folder, its relationships beside it, an Id of the
    # short kind and one of the bare UUID kind.
    object_part(pkg, "obj_PointSetRepresentation", POINTS, point_set(POINTS, "tops", TIME_CRS, "obj_LocalTime3dCrs"),
                folder="RESQML/", relationships=[rel_to(TIME_CRS, "obj_LocalTime3dCrs", "rId1")])
    object_part(pkg, "obj_PolylineSetRepresentation", LINES, polyline_set(LINES, "sticks", DEPTH_CRS),
                relationships=[rel_to(DEPTH_CRS, "obj_LocalDepth3dCrs", DEPTH_CRS)])
    # The triangulated set names its node property twice and the triangle
    # property not at all: that one links from its own side only.
    object_part(pkg, "obj_TriangulatedSetRepresentation", SURFACE, triangulated(SURFACE, "top reservoir", DEPTH_CRS),
                relationships=[rel_to(NODE_PROP, "obj_ContinuousProperty", "rId7"),
                               rel_to(DEPTH_CRS, "obj_LocalDepth3dCrs", "rId8"),
                               rel_to(NODE_PROP, "obj_ContinuousProperty", "rId9"),
                               rel_to(PILLAR_PROP, "obj_ContinuousProperty", "rId10")])
    object_part(pkg, "obj_ContinuousProperty", NODE_PROP,
                prop("Continuous", NODE_PROP, "depth", "nodes", SURFACE, "obj_TriangulatedSetRepresentation"),
                relationships=[rel_to(SURFACE, "obj_TriangulatedSetRepresentation", "rId1")])
    object_part(pkg, "obj_DiscreteProperty", TRI_PROP,
                prop("Discrete", TRI_PROP, "zone", "triangles", SURFACE, "obj_TriangulatedSetRepresentation"),
                relationships=[])
    object_part(pkg, "obj_ContinuousProperty", PILLAR_PROP,
                prop("Continuous", PILLAR_PROP, "pillar dip", "pillars", SURFACE, "obj_TriangulatedSetRepresentation"),
                relationships=[])
    object_part(pkg, "obj_ContinuousProperty", VECTOR_PROP,
                prop("Continuous", VECTOR_PROP, "velocity", "nodes", SURFACE, "obj_TriangulatedSetRepresentation",
                     count=3), relationships=[])
    # A 2-D grid without a relationships part and with a Creation that is
    # no date.
    object_part(pkg, "obj_Grid2dRepresentation", GRID2D, grid2d(GRID2D, "relief", DEPTH_CRS))
    object_part(pkg, "obj_IjkGridRepresentation", VOXET, ijk_grid(VOXET, "cube", DEPTH_CRS), relationships=[])
    object_part(pkg, "obj_IjkGridRepresentation", FAULTED, ijk_grid(FAULTED, "layered", DEPTH_CRS, k_gaps=True),
                relationships=[])
    object_part(pkg, "obj_IjkGridRepresentation", BARE, ijk_grid(BARE, "bare", DEPTH_CRS, pillar_flags=False),
                relationships=[])
    object_part(pkg, "obj_StringTableLookup", LOOKUP, lookup_table(LOOKUP), relationships=[])
    object_part(pkg, "obj_CategoricalProperty", CAT_PROP,
                prop("Categorical", CAT_PROP, "facies", "cells", VOXET, "obj_IjkGridRepresentation", lookup=LOOKUP),
                relationships=[])
    object_part(pkg, "obj_CategoricalProperty", NO_LOOKUP_PROP,
                prop("Categorical", NO_LOOKUP_PROP, "codes", "cells", VOXET, "obj_IjkGridRepresentation",
                     lookup="0000abcd-0000-4000-8000-000000000000"), relationships=[])
    object_part(pkg, "obj_ContinuousProperty", GRID_PROP,
                prop("Continuous", GRID_PROP, "porosity", "nodes", FAULTED, "obj_IjkGridRepresentation"),
                relationships=[])
    # A part that fails: no Title.
    broken = point_set(BROKEN, "lost", DEPTH_CRS, "obj_LocalDepth3dCrs").replace("<eml:Title>lost</eml:Title>", "")
    object_part(pkg, "obj_PointSetRepresentation", BROKEN, broken, relationships=[])
    pkg.part(f"/obj_WellboreFeature_{BARE}.xml", f'<resqml2:WellboreFeature {NS} uuid="{BARE}"/>',
             CT_RESQML.format("obj_WellboreFeature"))
    pkg.close(extra_overrides=[("/docProps/missing.xml", "application/xml"), ("", "application/xml")])


def write_duplicate(path):
    """Two parts of one UUID: the later one stays, at its own place."""
    pkg = Package(path)
    object_part(pkg, "obj_LocalDepth3dCrs", DEPTH_CRS, depth_crs(DEPTH_CRS), relationships=[])
    pkg.part(f"/first_{POINTS}.xml", point_set(POINTS, "first", DEPTH_CRS, "obj_LocalDepth3dCrs"),
             CT_RESQML.format("obj_PointSetRepresentation"))
    object_part(pkg, "obj_Grid2dRepresentation", GRID2D, grid2d(GRID2D, "relief", DEPTH_CRS), relationships=[])
    pkg.part(f"/second_{POINTS}.xml", point_set(POINTS, "second", DEPTH_CRS, "obj_LocalDepth3dCrs"),
             CT_RESQML.format("obj_PointSetRepresentation"))
    pkg.close()


def write_refused_listing(path):
    """Representations a read refuses, which the listing leaves out: a point
    set under a local CRS whose ArealRotation has the unit "degr", a Grid2d
    whose points are a lattice of two offsets; beside them a point set of
    constant coordinates that reads. No HDF5 file: every array is a
    constant."""
    from make_readers import constant, crs
    good_crs = "c0000000-0000-4000-8000-0000000000c1"
    degr_crs = "c0000000-0000-4000-8000-0000000000c2"
    good, turned, grid = ("f0000001-0000-4000-8000-000000000001", "f0000002-0000-4000-8000-000000000002",
                          "f0000003-0000-4000-8000-000000000003")

    def crs_ref(uuid):
        return f'<resqml2:LocalCrs>{ref(CT_RESQML.format("obj_LocalDepth3dCrs"), "crs", uuid)}</resqml2:LocalCrs>'

    def points(uuid, title, crs_uuid):
        return (f'<resqml2:PointSetRepresentation {NS} uuid="{uuid}">{citation(title)}<resqml2:NodePatch>'
                '<resqml2:PatchIndex>0</resqml2:PatchIndex><resqml2:Count>2</resqml2:Count>'
                f'<resqml2:Geometry xsi:type="resqml2:PointGeometry">{crs_ref(crs_uuid)}'
                '<resqml2:Points xsi:type="resqml2:Point3dHdf5Array">'
                + constant("Coordinates", "DoubleConstantArray", 1, 6)
                + '</resqml2:Points></resqml2:Geometry></resqml2:NodePatch></resqml2:PointSetRepresentation>')

    def offset(x, y, count):
        return ('<resqml2:Offset><resqml2:Offset>'
                f'<resqml2:Coordinate1>{x}</resqml2:Coordinate1><resqml2:Coordinate2>{y}</resqml2:Coordinate2>'
                '<resqml2:Coordinate3>0</resqml2:Coordinate3></resqml2:Offset>'
                + constant("Spacing", "DoubleConstantArray", 1, count) + '</resqml2:Offset>')

    lattice = (f'<resqml2:Grid2dRepresentation {NS} uuid="{grid}">{citation("flat lattice")}<resqml2:Grid2dPatch>'
               '<resqml2:PatchIndex>0</resqml2:PatchIndex><resqml2:FastestAxisCount>3</resqml2:FastestAxisCount>'
               '<resqml2:SlowestAxisCount>2</resqml2:SlowestAxisCount>'
               f'<resqml2:Geometry xsi:type="resqml2:PointGeometry">{crs_ref(good_crs)}'
               '<resqml2:Points xsi:type="resqml2:Point3dLatticeArray"><resqml2:Origin>'
               '<resqml2:Coordinate1>0</resqml2:Coordinate1><resqml2:Coordinate2>0</resqml2:Coordinate2>'
               '<resqml2:Coordinate3>5</resqml2:Coordinate3></resqml2:Origin>'
               + offset(0, 1, 1) + offset(1, 0, 2)
               + '</resqml2:Points></resqml2:Geometry></resqml2:Grid2dPatch></resqml2:Grid2dRepresentation>')
    pkg = Package(path)
    object_part(pkg, "obj_LocalDepth3dCrs", good_crs, crs(good_crs), relationships=[])
    object_part(pkg, "obj_LocalDepth3dCrs", degr_crs, crs(degr_crs, rotation="30", uom="degr"), relationships=[])
    object_part(pkg, "obj_PointSetRepresentation", good, points(good, "kept", good_crs), relationships=[])
    object_part(pkg, "obj_PointSetRepresentation", turned, points(turned, "turned", degr_crs), relationships=[])
    object_part(pkg, "obj_Grid2dRepresentation", grid, lattice, relationships=[])
    pkg.close()


def write_hostile(out):
    """Packages built to hurt a reader; each must fail clearly and cheaply."""
    with zipfile.ZipFile(os.path.join(out, "doctype.epc"), "w") as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0"?><!DOCTYPE Types [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;">'
                   f'<!ENTITY c "&b;&b;&b;&b;&b;">]><Types xmlns="{TYPES_NS}"><Override PartName="/x.xml" '
                   'ContentType="&c;"/></Types>')
    with zipfile.ZipFile(os.path.join(out, "zero_gib.epc"), "w", zipfile.ZIP_DEFLATED) as z:
        info = zipfile.ZipInfo("[Content_Types].xml")
        info.compress_type = zipfile.ZIP_DEFLATED
        with z.open(info, "w", force_zip64=True) as entry:
            block = bytes(1 << 20)
            for _ in range(1024):
                entry.write(block)
    with zipfile.ZipFile(os.path.join(out, "dotdot.epc"), "w") as z:
        z.writestr("[Content_Types].xml", f'<Types xmlns="{TYPES_NS}"><Override PartName="/../x.xml" '
                   f'ContentType="{CT_RESQML.format("obj_LocalDepth3dCrs")}"/></Types>')
        z.writestr("x.xml", depth_crs(DEPTH_CRS))
    # zipfile writes no encrypted entries: the flag is set in both headers
    # afterwards, which is all a reader sees before it would decrypt.
    encrypted = os.path.join(out, "encrypted.epc")
    with zipfile.ZipFile(encrypted, "w") as z:
        z.writestr("[Content_Types].xml", f'<Types xmlns="{TYPES_NS}"/>')
    data = bytearray(open(encrypted, "rb").read())
    data[6] |= 0x1
    central = data.find(b"PK\x01\x02")
    data[central + 8] |= 0x1
    open(encrypted, "wb").write(bytes(data))
    with zipfile.ZipFile(os.path.join(out, "many.epc"), "w") as z:
        z.writestr("[Content_Types].xml", f'<Types xmlns="{TYPES_NS}"/>')
        for i in range(100_000):
            z.writestr(f"{i}", b"")
    with zipfile.ZipFile(os.path.join(out, "no_types.epc"), "w") as z:
        z.writestr(f"obj_LocalDepth3dCrs_{DEPTH_CRS}.xml", depth_crs(DEPTH_CRS))
    with open(os.path.join(out, "not_a_zip.epc"), "wb") as f:
        f.write(b"PK\x03\x04 this is no archive")
    write_hostile_counts(out)


def write_hostile_counts(out):
    """A few KB each that declare counts no memory holds: constants, lattices
    and unwritten HDF5 extents; beside each a small package of the same form
    that reads."""
    import h5py
    import numpy as np
    from make_readers import constant, crs, values
    crs_id = "c0000000-0000-4000-8000-0000000000c1"

    def lattice(tag, origin, offsets):
        c = "".join(f'<resqml2:Coordinate{n + 1}>{v}</resqml2:Coordinate{n + 1}>' for n, v in enumerate(origin))
        offs = "".join(
            '<resqml2:Offset><resqml2:Offset>'
            + "".join(f'<resqml2:Coordinate{n + 1}>{v}</resqml2:Coordinate{n + 1}>' for n, v in enumerate(o))
            + f'</resqml2:Offset>{constant("Spacing", "DoubleConstantArray", 1, count)}</resqml2:Offset>'
            for o, count in offsets)
        return f'<resqml2:{tag} xsi:type="resqml2:Point3dLatticeArray"><resqml2:Origin>{c}</resqml2:Origin>{offs}' \
               f'</resqml2:{tag}>'

    def geometry(points):
        return (f'<resqml2:Geometry xsi:type="resqml2:PointGeometry"><resqml2:LocalCrs>'
                f'{ref(CT_RESQML.format("obj_LocalDepth3dCrs"), "crs", crs_id)}</resqml2:LocalCrs>{points}'
                '</resqml2:Geometry>')

    def package(name, type_name, uuid, xml, extra=()):
        pkg = Package(os.path.join(out, name))
        object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF), media=CT_EML,
                    relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                    "externalResource", name.replace(".epc", ".h5"))])
        object_part(pkg, "obj_LocalDepth3dCrs", crs_id, crs(crs_id), relationships=[])
        object_part(pkg, type_name, uuid, xml, relationships=[rel_to(u, t) for t, u, _ in extra])
        for t, u, x in extra:
            object_part(pkg, t, u, x, relationships=[rel_to(uuid, type_name)])
        pkg.close()

    def point_set(uuid, count, coordinates):
        return (f'<resqml2:PointSetRepresentation {NS} uuid="{uuid}">{citation("points")}<resqml2:NodePatch>'
                f'<resqml2:PatchIndex>0</resqml2:PatchIndex><resqml2:Count>{count}</resqml2:Count>'
                + geometry(f'<resqml2:Points xsi:type="resqml2:Point3dHdf5Array">{coordinates}</resqml2:Points>')
                + '</resqml2:NodePatch></resqml2:PointSetRepresentation>')

    # Points of one constant coordinate: 10^12 of them, and 10 beside them.
    for name, n in (("constant_points.epc", 10 ** 12), ("constant_points_10.epc", 10)):
        package(name, "obj_PointSetRepresentation", HOSTILE_POINTS,
                point_set(HOSTILE_POINTS, n, constant("Coordinates", "DoubleConstantArray", 1, 3 * n)))

    # A 10^6 x 10^6 2-D grid of constant z on a lattice of constant spacings.
    n = 10 ** 6
    grid = (f'<resqml2:Grid2dRepresentation {NS} uuid="{HOSTILE_GRID2D}">{citation("relief")}<resqml2:Grid2dPatch>'
            f'<resqml2:PatchIndex>0</resqml2:PatchIndex><resqml2:FastestAxisCount>{n}</resqml2:FastestAxisCount>'
            f'<resqml2:SlowestAxisCount>{n}</resqml2:SlowestAxisCount>'
            + geometry('<resqml2:Points xsi:type="resqml2:Point3dZValueArray">'
                       + lattice("SupportingGeometry", (0, 0, 0), (((0, 1, 0), n - 1), ((1, 0, 0), n - 1)))
                       + constant("ZValues", "DoubleConstantArray", 5, n * n) + '</resqml2:Points>')
            + '</resqml2:Grid2dPatch></resqml2:Grid2dRepresentation>')
    package("constant_grid2d.epc", "obj_Grid2dRepresentation", HOSTILE_GRID2D, grid)

    # 2^34 points on a chunked dataset of which nothing is written.
    package("huge_extent.epc", "obj_PointSetRepresentation", HOSTILE_POINTS,
            point_set(HOSTILE_POINTS, 2 ** 34, values("Coordinates", "RESQML/big/pts", "DoubleHdf5Array")))
    with h5py.File(os.path.join(out, "huge_extent.h5"), "w") as f:
        f.create_dataset("RESQML/big/pts", shape=(2 ** 34, 3), dtype="<f8", chunks=(65536, 3))

    def ijk(n, pillars, cell_values=None):
        grid = (f'<resqml2:IjkGridRepresentation {NS} uuid="{HOSTILE_IJK}">{citation("cube")}'
                f'<resqml2:Ni>{n}</resqml2:Ni><resqml2:Nj>{n}</resqml2:Nj><resqml2:Nk>{n}</resqml2:Nk>'
                f'<resqml2:Geometry xsi:type="resqml2:IjkGridGeometry"><resqml2:LocalCrs>'
                f'{ref(CT_RESQML.format("obj_LocalDepth3dCrs"), "crs", crs_id)}</resqml2:LocalCrs>'
                '<resqml2:GridIsRighthanded>true</resqml2:GridIsRighthanded><resqml2:KDirection>up</resqml2:KDirection>'
                + constant("PillarGeometryIsDefined", "BooleanConstantArray", "true", pillars)
                + '<resqml2:PillarShape>vertical</resqml2:PillarShape>'
                + lattice("Points", (0, 0, 0), (((0, 0, 1), n), ((0, 1, 0), n), ((1, 0, 0), n)))
                + '</resqml2:Geometry></resqml2:IjkGridRepresentation>')
        extra = []
        if cell_values is not None:
            extra.append(("obj_ContinuousProperty", HOSTILE_CELL_PROP,
                          f'<resqml2:ContinuousProperty {NS} uuid="{HOSTILE_CELL_PROP}">{citation("fill")}'
                          '<resqml2:Count>1</resqml2:Count><resqml2:IndexableElement>cells</resqml2:IndexableElement>'
                          f'<resqml2:SupportingRepresentation>'
                          f'{ref(CT_RESQML.format("obj_IjkGridRepresentation"), "rep", HOSTILE_IJK)}'
                          '</resqml2:SupportingRepresentation><resqml2:PropertyKind><resqml2:Kind>length'
                          '</resqml2:Kind></resqml2:PropertyKind><resqml2:PatchOfValues>'
                          + constant("Values", "DoubleConstantArray", 2.5, cell_values)
                          + '</resqml2:PatchOfValues><resqml2:UOM>m</resqml2:UOM></resqml2:ContinuousProperty>'))
        return grid, extra

    # IJK lattices of constant spacings: 2000^3 cells with a constant cell
    # property, 10^6 cells a side without one, and 10^3 cells that read.
    # 400^3 and 600^3 whose arrays each fit a budget their sum does not,
    # and 20^3 that reads.
    for name, n, with_values in (("ijk_2000.epc", 2000, True), ("ijk_million.epc", 10 ** 6, False),
                                 ("ijk_10.epc", 10, True), ("ijk_400.epc", 400, True), ("ijk_600.epc", 600, True),
                                 ("ijk_20.epc", 20, True)):
        grid, extra = ijk(n, (n + 1) ** 2, n ** 3 if with_values else None)
        package(name, "obj_IjkGridRepresentation", HOSTILE_IJK, grid, extra)

    # Points whose coordinates are stored gzip-9, all zero: 2^25 and 2^27
    # points (805 MB and 3.2 GB decoded in packages of about 1 and 3 MB),
    # and 2^12 points that read. Every chunk is the same deflated block,
    # written as it is stored, so making them costs no compression of
    # gigabytes.
    import zlib
    for name, n, rows in (("deflated_points_2e25.epc", 2 ** 25, 2 ** 18), ("deflated_points_2e27.epc", 2 ** 27, 2 ** 18),
                          ("deflated_points_2e12.epc", 2 ** 12, 2 ** 10)):
        package(name, "obj_PointSetRepresentation", HOSTILE_POINTS,
                point_set(HOSTILE_POINTS, n, values("Coordinates", "RESQML/deflated/pts", "DoubleHdf5Array")))
        with h5py.File(os.path.join(out, name.replace(".epc", ".h5")), "w") as f:
            d = f.create_dataset("RESQML/deflated/pts", shape=(n, 3), dtype="<f8", chunks=(rows, 3),
                                 compression="gzip", compression_opts=9)
            if n <= 2 ** 12:
                d[...] = np.arange(3 * n, dtype="f8").reshape(n, 3) % 7
            else:
                block = zlib.compress(bytes(rows * 3 * 8), 9)
                for first in range(0, n, rows):
                    d.id.write_direct_chunk((first, 0), block)

    # Polylines: a constant count of 2^36 lines; counts and closed flags on
    # unwritten datasets of 2^33 elements.
    def polylines(counts, closed, points):
        return (f'<resqml2:PolylineSetRepresentation {NS} uuid="{HOSTILE_LINES}">{citation("sticks")}'
                f'<resqml2:LinePatch><resqml2:PatchIndex>0</resqml2:PatchIndex>{closed}{counts}'
                + geometry(f'<resqml2:Points xsi:type="resqml2:Point3dHdf5Array">'
                           f'{values("Coordinates", points, "DoubleHdf5Array")}</resqml2:Points>')
                + '</resqml2:LinePatch></resqml2:PolylineSetRepresentation>')
    package("lines_constant.epc", "obj_PolylineSetRepresentation", HOSTILE_LINES,
            polylines(constant("NodeCountPerPolyline", "IntegerConstantArray", 0, 2 ** 36),
                      values("ClosedPolylines", "closed", "BooleanHdf5Array"), "points"))
    with h5py.File(os.path.join(out, "lines_constant.h5"), "w") as f:
        f.create_dataset("closed", shape=(2 ** 36,), dtype="u1", chunks=(65536,))
        f["points"] = np.arange(12, dtype="f8").reshape(4, 3)
    package("lines_unwritten.epc", "obj_PolylineSetRepresentation", HOSTILE_LINES,
            polylines(values("NodeCountPerPolyline", "counts", "IntegerHdf5Array"),
                      values("ClosedPolylines", "closed", "BooleanHdf5Array"), "points"))
    with h5py.File(os.path.join(out, "lines_unwritten.h5"), "w") as f:
        f.create_dataset("closed", shape=(2 ** 33,), dtype="u1", chunks=(65536,))
        f.create_dataset("counts", shape=(2 ** 33,), dtype="<i4", chunks=(65536,))
        f.create_dataset("points", shape=(0, 3), dtype="f8")
    # The same form that reads: two polylines of two nodes, one closed.
    package("lines_small.epc", "obj_PolylineSetRepresentation", HOSTILE_LINES,
            polylines(constant("NodeCountPerPolyline", "IntegerConstantArray", 2, 2),
                      values("ClosedPolylines", "closed", "BooleanHdf5Array"), "points"))
    with h5py.File(os.path.join(out, "lines_small.h5"), "w") as f:
        f["closed"] = np.array([0, 1], dtype="u1")
        f["points"] = np.arange(12, dtype="f8").reshape(4, 3)


def write_bench(path, n):
    """One IJK grid with n continuous cell properties, each with its
    relationships part, all deflated."""
    pkg = Package(path)
    object_part(pkg, "obj_LocalDepth3dCrs", DEPTH_CRS, depth_crs(DEPTH_CRS), relationships=[])
    props = [f"c{i:07x}-0000-4000-8000-000000000000" for i in range(n)]
    object_part(pkg, "obj_IjkGridRepresentation", VOXET, ijk_grid(VOXET, "cube", DEPTH_CRS),
                relationships=[rel_to(p, "obj_ContinuousProperty") for p in props])
    for i, p in enumerate(props):
        object_part(pkg, "obj_ContinuousProperty", p,
                    prop("Continuous", p, f"p{i}", "cells", VOXET, "obj_IjkGridRepresentation"),
                    relationships=[rel_to(VOXET, "obj_IjkGridRepresentation")])
    pkg.close()


def write_lattice_bench(out, n):
    """One IJK grid of 10 node layers and about n nodes whose points, an
    HDF5 array as real writers store them, lie on a lattice: asked for
    voxets, the listing checks every node."""
    import h5py
    import numpy as np
    nk = 9
    side = max(2, int(round((n / (nk + 1)) ** 0.5)))
    ni = nj = side - 1
    k, j, i = np.meshgrid(np.arange(nk + 1.0), np.arange(nj + 1.0), np.arange(ni + 1.0), indexing="ij")
    with h5py.File(os.path.join(out, "lattice.h5"), "w") as f:
        f["g"] = np.stack([500000 + 25 * i + 0.5 * j, 6000000 + 25 * j, -1000 - 4 * k + 0.01 * i], axis=-1)
    grid = (f'<resqml2:IjkGridRepresentation {NS} uuid="{VOXET}">{citation("cube")}'
            f'<resqml2:Ni>{ni}</resqml2:Ni><resqml2:Nj>{nj}</resqml2:Nj><resqml2:Nk>{nk}</resqml2:Nk>'
            f'<resqml2:Geometry xsi:type="resqml2:IjkGridGeometry"><resqml2:LocalCrs>'
            f'{ref(CT_RESQML.format("obj_LocalDepth3dCrs"), "crs", DEPTH_CRS)}</resqml2:LocalCrs>'
            f'<resqml2:GridIsRighthanded>false</resqml2:GridIsRighthanded><resqml2:KDirection>down'
            f'</resqml2:KDirection><resqml2:PillarShape>vertical</resqml2:PillarShape>'
            f'<resqml2:Points xsi:type="resqml2:Point3dHdf5Array">{hdf_array("Coordinates", "/g")}</resqml2:Points>'
            f'</resqml2:Geometry></resqml2:IjkGridRepresentation>')
    pkg = Package(os.path.join(out, "lattice.epc"))
    object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF),
                relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                "externalResource", "lattice.h5")], media=CT_EML)
    object_part(pkg, "obj_LocalDepth3dCrs", DEPTH_CRS, depth_crs(DEPTH_CRS), relationships=[])
    object_part(pkg, "obj_IjkGridRepresentation", VOXET, grid, relationships=[])
    pkg.close()
    print((ni + 1) * (nj + 1) * (nk + 1))


def lattice_peer(path):
    """The points read whole and every node compared with origin + i u +
    j v + k w, as the listing compares them; prints the seconds."""
    import h5py
    import numpy as np
    start = time.perf_counter()
    with h5py.File(path, "r") as f:
        p = f["g"][...]
    o = p[0, 0, 0]
    u, v, w = p[0, 0, 1] - o, p[0, 1, 0] - o, p[1, 0, 0] - o
    nk, nj, ni = p.shape[:3]
    tol = 1e-6 * np.linalg.norm(u + v + w)
    off = 0
    for k in range(nk):
        e = o + k * w + np.arange(nj)[:, None, None] * v + np.arange(ni)[None, :, None] * u
        off += int((((p[k] - e) ** 2).sum(axis=2) > tol * tol).sum())
    print(f"{off} {time.perf_counter() - start:.6f}")


def peer(path):
    start = time.perf_counter()
    parts = 0
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            if info.filename.endswith(".xml") or info.filename.endswith(".rels"):
                data = z.read(info)
                if data.strip():
                    etree.fromstring(data)
                parts += 1
    print(f"{parts} {time.perf_counter() - start:.6f}")


def main():
    mode = sys.argv[1]
    if mode == "fixtures":
        out = sys.argv[2]
        os.makedirs(out, exist_ok=True)
        write_real_style(os.path.join(out, "real_style.epc"))
        write_duplicate(os.path.join(out, "duplicate.epc"))
        write_refused_listing(os.path.join(out, "refused_listing.epc"))
    elif mode == "hostile":
        os.makedirs(sys.argv[2], exist_ok=True)
        write_hostile(sys.argv[2])
    elif mode == "hostile-counts":
        os.makedirs(sys.argv[2], exist_ok=True)
        write_hostile_counts(sys.argv[2])
    elif mode == "bench":
        write_bench(sys.argv[2], int(sys.argv[3]))
    elif mode == "peer":
        peer(sys.argv[2])
    elif mode == "lattice-bench":
        write_lattice_bench(sys.argv[2], int(sys.argv[3]))
    elif mode == "lattice-peer":
        lattice_peer(sys.argv[2])
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
