#!/usr/bin/env python3
"""Writes the IJK grid package of the reader tests with zipfile, lxml and
h5py: ijk.epc and ijk.h5 in OUT_DIR. Grid uid(n) is case n of the tests.

  make_ijk.py OUT_DIR
  make_ijk.py bench OUT_DIR NI NJ NK   bench.epc/.h5: a corner-point grid with K gaps,
                                       split lines on 5 % of its pillars and two cell
                                       properties, written layer by layer
  make_ijk.py peer FILE                h5py reads Points and the two properties layer by
                                       layer; prints the seconds it took
  make_ijk.py peer-whole FILE          the same arrays, each read whole into memory
"""
import os
import sys
import time

import h5py
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_packages import CT_EML, CT_RESQML, HDF, NS, Package, citation, object_part, proxy, ref, rel_to  # noqa: E402
from make_readers import constant, crs, uid, values  # noqa: E402

CRS_UP = "c0000000-0000-4000-8000-000000000011"
CRS_DOWN = "c0000000-0000-4000-8000-000000000012"


def bool_array(tag, spec):
    """spec: ("const", value, count) or an HDF5 path."""
    if isinstance(spec, tuple):
        return constant(tag, "BooleanConstantArray", spec[1], spec[2])
    return values(tag, spec, "BooleanHdf5Array")


def ijk(uuid, title, ni, nj, nk, points, crs_uuid=CRS_UP, pillars=None, cells=None, gaps=None, split=None):
    """points: an HDF5 path or a lattice (origin, [(offset, step, count)] slowest first);
    gaps: (count, spec); split: (count, pillar path, elements path, cumulative path)."""
    if isinstance(points, str) and points.startswith("<"):
        pts = points
    elif isinstance(points, str):
        pts = f'<resqml2:Points xsi:type="resqml2:Point3dHdf5Array">{values("Coordinates", points, "DoubleHdf5Array")}' \
              '</resqml2:Points>'
    else:
        origin, offsets = points
        c = "".join(f'<resqml2:Coordinate{n + 1}>{v}</resqml2:Coordinate{n + 1}>' for n, v in enumerate(origin))
        offs = "".join(
            '<resqml2:Offset><resqml2:Offset>'
            + "".join(f'<resqml2:Coordinate{n + 1}>{v}</resqml2:Coordinate{n + 1}>' for n, v in enumerate(o))
            + f'</resqml2:Offset>{constant("Spacing", "DoubleConstantArray", step, count)}</resqml2:Offset>'
            for o, step, count in offsets)
        pts = f'<resqml2:Points xsi:type="resqml2:Point3dLatticeArray"><resqml2:Origin>{c}</resqml2:Origin>{offs}' \
              '</resqml2:Points>'
    pillar_xml = bool_array("PillarGeometryIsDefined", pillars) if pillars is not None else ''
    cell_xml = bool_array("CellGeometryIsDefined", cells) if cells is not None else ''
    split_xml = ''
    if split:
        count, pillar_path, elements, cumulative = split
        split_xml = (f'<resqml2:SplitCoordinateLines><resqml2:Count>{count}</resqml2:Count>'
                     f'{values("PillarIndices", pillar_path, "IntegerHdf5Array")}'
                     f'<resqml2:ColumnsPerSplitCoordinateLine>{values("Elements", elements, "IntegerHdf5Array")}'
                     f'{values("CumulativeLength", cumulative, "IntegerHdf5Array")}'
                     '</resqml2:ColumnsPerSplitCoordinateLine></resqml2:SplitCoordinateLines>')
    gaps_xml = ''
    if gaps:
        gaps_xml = (f'<resqml2:KGaps><resqml2:Count>{gaps[0]}</resqml2:Count>'
                    f'{bool_array("GapAfterLayer", gaps[1])}</resqml2:KGaps>')
    return (f'<resqml2:IjkGridRepresentation {NS} uuid="{uuid}">{citation(title)}'
            f'<resqml2:Ni>{ni}</resqml2:Ni><resqml2:Nj>{nj}</resqml2:Nj><resqml2:Nk>{nk}</resqml2:Nk>'
            f'<resqml2:Geometry xsi:type="resqml2:IjkGridGeometry"><resqml2:LocalCrs>'
            f'{ref(CT_RESQML.format("obj_LocalDepth3dCrs"), "crs", crs_uuid)}</resqml2:LocalCrs>'
            f'<resqml2:GridIsRighthanded>false</resqml2:GridIsRighthanded>'
            f'<resqml2:KDirection>down</resqml2:KDirection>{pillar_xml}'
            f'<resqml2:PillarShape>vertical</resqml2:PillarShape>{cell_xml}{split_xml}{pts}'
            f'</resqml2:Geometry>{gaps_xml}</resqml2:IjkGridRepresentation>')


def prop(kind, uuid, title, element, support, path, null=None):
    tag = {"Continuous": "ContinuousProperty", "Discrete": "DiscreteProperty"}[kind]
    array = "DoubleHdf5Array" if kind == "Continuous" else "IntegerHdf5Array"
    null_text = f'<resqml2:NullValue>{null}</resqml2:NullValue>' if null is not None else ''
    return (f'<resqml2:{tag} {NS} uuid="{uuid}">{citation(title)}<resqml2:Count>1</resqml2:Count>'
            f'<resqml2:IndexableElement>{element}</resqml2:IndexableElement>'
            f'<resqml2:SupportingRepresentation>{ref(CT_RESQML.format("obj_IjkGridRepresentation"), "rep", support)}'
            f'</resqml2:SupportingRepresentation><resqml2:PropertyKind><resqml2:Kind>length</resqml2:Kind>'
            f'</resqml2:PropertyKind><resqml2:PatchOfValues><resqml2:Values xsi:type="resqml2:{array}">{null_text}'
            f'<resqml2:Values xsi:type="eml:Hdf5Dataset"><eml:PathInHdfFile>{path}</eml:PathInHdfFile>'
            f'<eml:HdfProxy>{ref(CT_EML.format("obj_EpcExternalPartReference"), "hdf", HDF)}</eml:HdfProxy>'
            f'</resqml2:Values></resqml2:Values></resqml2:PatchOfValues></resqml2:{tag}>')


def sub_representation(uuid, title, element, support, path, count):
    return (f'<resqml2:SubRepresentation {NS} uuid="{uuid}">{citation(title)}'
            f'<resqml2:SupportingRepresentation>{ref(CT_RESQML.format("obj_IjkGridRepresentation"), "rep", support)}'
            f'</resqml2:SupportingRepresentation><resqml2:SubRepresentationPatch><resqml2:PatchIndex>0'
            f'</resqml2:PatchIndex><resqml2:Count>{count}</resqml2:Count><resqml2:ElementIndices>'
            f'<resqml2:IndexableElement>{element}</resqml2:IndexableElement>'
            f'{values("Indices", path, "IntegerHdf5Array")}</resqml2:ElementIndices>'
            f'</resqml2:SubRepresentationPatch></resqml2:SubRepresentation>')


def corner_points(ni, nj, layers, shape4=True, extra=0):
    """Nodes x = 10 i, y = 10 j, z = -5 k, slightly sheared so that no grid is a lattice;
    `extra` split-line points per layer at x + 0.5 (a (layers, pillars + extra, 3) array)."""
    k, j, i = np.meshgrid(np.arange(layers), np.arange(nj + 1), np.arange(ni + 1), indexing="ij")
    pts = np.stack([10.0 * i + 0.25 * k, 10.0 * j, -5.0 * k - 0.5 * i], axis=-1).astype("f8")
    if shape4 and not extra:
        return pts
    flat = pts.reshape(layers, (ni + 1) * (nj + 1), 3)
    if extra:
        more = np.zeros((layers, extra, 3))
        flat = np.concatenate([flat, more], axis=1)
    return flat


def lattice_points(ni, nj, nk, origin, u, v, w):
    k, j, i = np.meshgrid(np.arange(nk + 1), np.arange(nj + 1), np.arange(ni + 1), indexing="ij")
    return (np.array(origin)[None, None, None, :] + i[..., None] * np.array(u) + j[..., None] * np.array(v)
            + k[..., None] * np.array(w)).astype("f8")


def main(out):
    os.makedirs(out, exist_ok=True)
    bool_enum = h5py.enum_dtype({"FALSE": 0, "TRUE": 1}, basetype="i1")
    with h5py.File(os.path.join(out, "ijk.h5"), "w") as f:
        f["cube"] = corner_points(1, 1, 2)
        # 2: Nk = 4, gaps after layers 0 and 2 (L = 7), (k, pillar, 3) points.
        f["gapped"] = corner_points(2, 1, 7, shape4=False)
        f["gap_after"] = np.array([1, 0, 1, 0], dtype="u1")
        f.create_dataset("gapped_cells", data=np.ones((4, 1, 2), dtype="i1"), dtype=bool_enum)
        f.create_dataset("gapped_poro", data=np.arange(8, dtype="f8").reshape(4, 1, 2) + 0.5, chunks=(1, 1, 2),
                         compression="gzip")
        f["gapped_zone"] = np.array([[[1, 2]], [[3, -9]], [[5, 6]], [[7, 8]]], dtype="i4")
        # 3: 2 x 2 x 1, a split line on the middle pillar 4 for columns 1 and 3.
        split = corner_points(2, 2, 2, extra=1)
        split[:, 9, :] = split[:, 4, :] + np.array([0.5, 0.0, 0.0])
        f["split"] = split
        f["split_pillars"] = np.array([4], dtype="i4")
        f["split_columns"] = np.array([1, 3], dtype="i8")
        f["split_cumulative"] = np.array([2], dtype="i8")
        f["fault_trace"] = np.array([0, 1, 4], dtype="i4")
        f["cell_list"] = np.array([0, 1], dtype="i4")
        f["split_far"] = np.array([0], dtype="i8")  # column (0, 0) of pillar 8: not around it
        f["split_far_pillars"] = np.array([8], dtype="i4")
        f["split_outside"] = np.array([99], dtype="i4")
        f["one"] = np.array([1], dtype="i8")
        f["diagonal_trace"] = np.array([0, 4], dtype="i4")
        f["split_poro"] = np.arange(4, dtype="f8")
        # 37: node values of grid 3's layout, 100 k + the point's place in
        # its layer (the split line's last).
        f["split_nodes"] = np.arange(10, dtype="f8")[None, :] + 100 * np.arange(2, dtype="f8")[:, None]
        # 4, 5: node and cell properties of a 1 x 1 x 1 grid.
        f["cube_nodes"] = np.arange(8, dtype="f8").reshape(2, 2, 2) * 10
        f["cube_cell"] = np.array([[[7]]], dtype="i8")
        # 6, 7: 2 x 1 x 1 at x = 0, 10, 20, y 0 / 5, z 0 / -3.
        f["flat"] = lattice_points(2, 1, 1, (0, 0, 0), (10, 0, 0), (0, 5, 0), (0, 0, -3))
        f["flat_cells"] = np.array([[[1.5, 2.5]]])
        # 9: the 2 x 3 x 4 lattice with one node moved by 1 m.
        moved = lattice_points(2, 3, 4, (100, 200, 300), (10, 0, 0), (0, 20, 0), (0, 0, -5))
        moved[2, 1, 1, 0] += 1.0
        f["moved"] = moved
        # 10, 11: NaN nodes; the cell (1, 0, 0) is dead.
        holes = corner_points(2, 1, 2)
        holes[0, 0, 2] = np.nan
        holes[1, 1, 2, 2] = np.nan
        f["holes"] = holes
        f["holes_cells"] = np.array([[[1, 0]]], dtype="u1")
        live_hole = corner_points(2, 1, 2)
        live_hole[0, 0, 0, 1] = np.nan
        f["live_hole"] = live_hole
        f["flat_list"] = corner_points(1, 1, 2).reshape(-1, 3)
        f["short_pillars"] = np.array([1, 1, 1], dtype="u1")
        f["pillar_dead"] = np.array([0, 1, 1, 1, 1, 1], dtype="u1")
        f["faulted"] = corner_points(4, 3, 4)
        f["trace_up"] = np.array([2, 7, 12, 17], dtype="i4")
        f["trace_down"] = np.array([17, 12, 7, 2], dtype="i4")
        f["trace_l"] = np.array([2, 7, 8], dtype="i4")
        f["trace_edge"] = np.array([0, 5, 10], dtype="i4")
        f["cells24"] = np.arange(24, dtype="f8").reshape(2, 3, 4)
        dead = np.ones(24, dtype="u1")
        dead[[5, 17]] = 0
        f["dead_cells"] = dead.reshape(2, 3, 4)
        pillar0 = np.ones(20, dtype="u1")
        pillar0[0] = 0
        f["dead_pillar0"] = pillar0
        f["short_cells"] = np.ones(5, dtype="u1")
        j6, i6 = np.meshgrid(np.arange(2), np.arange(3), indexing="ij")
        start = np.stack([10.0 * i6, 10.0 * j6, 0 * i6], axis=-1).reshape(6, 3)
        f["control_points"] = np.stack([start, start + np.array([5.0, 0, 100])])
        f["control_params"] = np.array([[0.0] * 6, [100.0] * 6])
        f["line_params"] = np.array([[0.0] * 6, [50.0] * 6, [100.0] * 6])
        f["line_kinds"] = np.ones(6, dtype="i4")
        f["line_kinds_vertical"] = np.array([1, 1, 0, 1, 1, 1], dtype="i4")
        f["line_kinds_7"] = np.array([1, 7, 1, 1, 1, 1], dtype="i4")

    pkg = Package(os.path.join(out, "ijk.epc"))
    object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF), media=CT_EML,
                relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                "externalResource", "ijk.h5")])
    object_part(pkg, "obj_LocalDepth3dCrs", CRS_UP, crs(CRS_UP), relationships=[])
    object_part(pkg, "obj_LocalDepth3dCrs", CRS_DOWN, crs(CRS_DOWN, down="true"), relationships=[])

    def grid(n, xml, related=()):
        object_part(pkg, "obj_IjkGridRepresentation", uid(n), xml,
                    relationships=[rel_to(u, t) for u, t in related])

    def part(kind, uuid, xml):
        object_part(pkg, kind, uuid, xml, relationships=[])

    all_pillars = lambda n: ("const", "true", n)  # noqa: E731
    grid(1, ijk(uid(1), "cube", 1, 1, 1, "/cube", pillars=all_pillars(4)))
    grid(2, ijk(uid(2), "gapped", 2, 1, 4, "/gapped", pillars=all_pillars(6), cells="/gapped_cells",
                gaps=(2, "/gap_after")),
         [(uid(201), "obj_ContinuousProperty"), (uid(202), "obj_DiscreteProperty")])
    part("obj_ContinuousProperty", uid(201), prop("Continuous", uid(201), "poro", "cells", uid(2), "/gapped_poro"))
    part("obj_DiscreteProperty", uid(202), prop("Discrete", uid(202), "zone", "cells", uid(2), "/gapped_zone",
                                                 null="-9"))
    grid(3, ijk(uid(3), "split", 2, 2, 1, "/split", pillars=all_pillars(9),
                split=(1, "/split_pillars", "/split_columns", "/split_cumulative")),
         [(uid(301), "obj_SubRepresentation"), (uid(302), "obj_SubRepresentation"),
          (uid(303), "obj_ContinuousProperty")])
    part("obj_SubRepresentation", uid(301), sub_representation(uid(301), "fault A", "pillars", uid(3), "/fault_trace", 3))
    part("obj_SubRepresentation", uid(302), sub_representation(uid(302), "some cells", "cells", uid(3), "/cell_list", 2))
    part("obj_ContinuousProperty", uid(303), prop("Continuous", uid(303), "poro", "cells", uid(3), "/split_poro"))
    grid(4, ijk(uid(4), "nodal", 1, 1, 1, "/cube", pillars=all_pillars(4)), [(uid(401), "obj_ContinuousProperty")])
    part("obj_ContinuousProperty", uid(401), prop("Continuous", uid(401), "depth", "nodes", uid(4), "/cube_nodes"))
    grid(5, ijk(uid(5), "mixed", 1, 1, 1, "/cube", pillars=all_pillars(4)),
         [(uid(501), "obj_ContinuousProperty"), (uid(502), "obj_DiscreteProperty")])
    part("obj_ContinuousProperty", uid(501), prop("Continuous", uid(501), "depth", "nodes", uid(5), "/cube_nodes"))
    part("obj_DiscreteProperty", uid(502), prop("Discrete", uid(502), "facies", "cells", uid(5), "/cube_cell"))
    grid(6, ijk(uid(6), "flat", 2, 1, 1, "/flat", pillars=all_pillars(6)), [(uid(601), "obj_ContinuousProperty")])
    part("obj_ContinuousProperty", uid(601), prop("Continuous", uid(601), "fill", "cells", uid(6), "/flat_cells"))
    grid(7, ijk(uid(7), "flat down", 2, 1, 1, "/flat", crs_uuid=CRS_DOWN, pillars=all_pillars(6)))
    lattice = ((100, 200, 300), [((0, 0, -5), 1, 4), ((0, 20, 0), 1, 3), ((10, 0, 0), 1, 2)])
    grid(8, ijk(uid(8), "lattice", 2, 3, 4, lattice, pillars=all_pillars(12)))
    grid(9, ijk(uid(9), "moved", 2, 3, 4, "/moved", pillars=all_pillars(12)))
    grid(10, ijk(uid(10), "holes", 2, 1, 1, "/holes", pillars=all_pillars(6), cells="/holes_cells"))
    grid(11, ijk(uid(11), "live hole", 2, 1, 1, "/live_hole", pillars=all_pillars(6)))
    # Errors.
    grid(12, ijk(uid(12), "no pillar flags", 1, 1, 1, "/cube"))
    grid(13, ijk(uid(13), "gap count", 2, 1, 4, "/gapped", pillars=all_pillars(6), gaps=(1, "/gap_after")))
    grid(14, ijk(uid(14), "outside", 2, 2, 1, "/split", pillars=all_pillars(9),
                 split=(1, "/split_outside", "/split_columns", "/split_cumulative")))
    grid(15, ijk(uid(15), "far column", 2, 2, 1, "/split", pillars=all_pillars(9),
                 split=(1, "/split_far_pillars", "/split_far", "/one")))
    grid(16, ijk(uid(16), "diagonal", 2, 2, 1, "/split", pillars=all_pillars(9),
                 split=(1, "/split_pillars", "/split_columns", "/split_cumulative")),
         [(uid(1601), "obj_SubRepresentation")])
    part("obj_SubRepresentation", uid(1601),
         sub_representation(uid(1601), "fault B", "pillars", uid(16), "/diagonal_trace", 2))
    grid(17, ijk(uid(17), "flat list", 1, 1, 1, "/flat_list", pillars=all_pillars(4)))
    grid(18, ijk(uid(18), "short pillars", 1, 1, 1, "/cube", pillars="/short_pillars"))
    grid(19, ijk(uid(19), "dead pillar", 2, 1, 1, "/flat", pillars="/pillar_dead"))
    grid(20, ijk(uid(20), "broken", 1, 1, 2, "/cube", pillars=all_pillars(4)))
    grid(21, ijk(uid(21), "dead pillar hole", 2, 1, 1, "/holes", pillars="/pillar_dead"))
    # 22, 23: lattices whose offsets are written I, J, K (fastest first);
    # 24: spacing counts that fit neither order.
    grid(22, ijk(uid(22), "fastest first", 4, 3, 1,
                 ((0, 0, 0), [((10, 0, 0), 1, 4), ((0, 20, 0), 1, 3), ((0, 0, 5), 1, 1)]), pillars=all_pillars(20)))
    grid(23, ijk(uid(23), "fastest first 2x3x4", 2, 3, 4,
                 ((0, 0, 0), [((10, 0, 0), 1, 2), ((0, 20, 0), 1, 3), ((0, 0, 5), 1, 4)]), pillars=all_pillars(12)))
    grid(24, ijk(uid(24), "neither order", 4, 3, 1,
                 ((0, 0, 0), [((10, 0, 0), 1, 3), ((0, 20, 0), 1, 3), ((0, 0, 5), 1, 3)]), pillars=all_pillars(20)))
    # 25-28: a 4 x 3 x 3 grid (5 x 4 pillars) with a fault trace along
    # node column 2 (+J), the same trace walked -J, an L-shaped trace and
    # one on node column 0.
    for n, title, path in ((25, "trace +J", "/trace_up"), (26, "trace -J", "/trace_down"),
                           (27, "trace L", "/trace_l"), (28, "trace column 0", "/trace_edge")):
        grid(n, ijk(uid(n), title, 4, 3, 3, "/faulted", pillars=all_pillars(20)), [(uid(n * 100 + 1), "obj_SubRepresentation")])
        part("obj_SubRepresentation", uid(n * 100 + 1),
             sub_representation(uid(n * 100 + 1), title, "pillars", uid(n), path, 1))
    # 29-31: a 4 x 3 x 2 lattice with a cell property 0 ... 23: cells 5 and
    # 17 undefined; pillar 0 undefined; a mask of 5 values.
    cube = ((0, 0, 0), [((0, 0, 1), 1, 2), ((0, 1, 0), 1, 3), ((1, 0, 0), 1, 4)])
    for n, title, kw in ((29, "dead cells", {"pillars": all_pillars(20), "cells": "/dead_cells"}),
                         (30, "dead pillar", {"pillars": "/dead_pillar0"}),
                         (31, "short mask", {"pillars": all_pillars(20), "cells": "/short_cells"})):
        grid(n, ijk(uid(n), title, 4, 3, 2, cube, **kw), [(uid(n * 100 + 1), "obj_ContinuousProperty")])
        part("obj_ContinuousProperty", uid(n * 100 + 1),
             prop("Continuous", uid(n * 100 + 1), "value", "cells", uid(n), "/cells24"))
    # 33-36: points on parametric lines of 2 x 1 x 2 cells (6 pillars),
    # from (10i, 10j, 0) to (10i + 5, 10j, 100) at parameters 0 and 100,
    # nodes at 0, 50, 100, z down; then knot count 3, a vertical line, an
    # invalid kind.
    def parametric(knots=2, kinds="/line_kinds"):
        return ('<resqml2:Points xsi:type="resqml2:Point3dParametricArray">'
                + values("Parameters", "/line_params", "DoubleHdf5Array")
                + '<resqml2:ParametricLines xsi:type="resqml2:ParametricLineArray">'
                + values("ControlPointParameters", "/control_params", "DoubleHdf5Array")
                + '<resqml2:ControlPoints xsi:type="resqml2:Point3dHdf5Array">'
                + values("Coordinates", "/control_points", "DoubleHdf5Array") + '</resqml2:ControlPoints>'
                + f'<resqml2:KnotCount>{knots}</resqml2:KnotCount>'
                + values("LineKindIndices", kinds, "IntegerHdf5Array")
                + '</resqml2:ParametricLines></resqml2:Points>')
    for n, title, pts in ((33, "parametric", parametric()), (34, "three knots", parametric(knots=3)),
                          (35, "vertical line", parametric(kinds="/line_kinds_vertical")),
                          (36, "kind 7", parametric(kinds="/line_kinds_7"))):
        grid(n, ijk(uid(n), title, 2, 1, 2, pts, crs_uuid=CRS_DOWN, pillars=all_pillars(6)))
    # 37: grid 3 with a node property, whose split line's values are no
    # node's.
    grid(37, ijk(uid(37), "split nodal", 2, 2, 1, "/split", pillars=all_pillars(9),
                 split=(1, "/split_pillars", "/split_columns", "/split_cumulative")),
         [(uid(3701), "obj_ContinuousProperty")])
    part("obj_ContinuousProperty", uid(3701), prop("Continuous", uid(3701), "depth", "nodes", uid(37), "/split_nodes"))
    # 32: the lattice of grid 8 with KDirection "not monotonic" (legal).
    grid(32, ijk(uid(32), "lattice", 2, 3, 4, lattice, pillars=all_pillars(12)).replace(
        "<resqml2:KDirection>down</resqml2:KDirection>", "<resqml2:KDirection>not monotonic</resqml2:KDirection>"))
    pkg.close()


def write_bench(out, ni, nj, nk, layout="plain"):
    """A corner-point grid of ni x nj x nk cells: a K gap after every 16th layer,
    split lines on every 20th pillar, two cell properties. The layout of its
    arrays: "plain" (a chunk a layer), "gzip" (the properties gzip-compressed
    in the chunks h5py chooses, which span several layers), "onechunk"
    (points and properties each one gzip chunk, as some writers store a
    whole grid) or "gzip-layers" (one K gap only, after the middle layer,
    and "poro" gzip-compressed a layer a chunk, (1, nj, ni))."""
    os.makedirs(out, exist_ok=True)
    nu, nv = ni + 1, nj + 1
    pillars = nu * nv
    split = np.arange(0, pillars, 20, dtype="i8")
    inner = (split % nu != 0) & (split % nu != ni) & (split // nu != 0) & (split // nu != nj)
    split = split[inner]  # pillars with all four columns around them
    gap_after = np.zeros(max(nk - 1, 0), dtype="u1")
    if layout == "gzip-layers":
        if nk > 1:
            gap_after[(nk - 1) // 2] = 1
    else:
        gap_after[15::16] = 1
    gaps = int(gap_after.sum())
    layers = nk + gaps + 1
    j, i = np.meshgrid(np.arange(nv, dtype="f8"), np.arange(nu, dtype="f8"), indexing="ij")
    with h5py.File(os.path.join(out, "bench.h5"), "w") as f:
        whole = layout == "onechunk"
        pts = f.create_dataset("points", (layers, pillars + split.size, 3), dtype="f8",
                               chunks=((layers if whole else 1), pillars + split.size, 3),
                               **({"compression": "gzip", "compression_opts": 4} if whole else {}))
        # A grid stored as one chunk is written whole: a layer at a time
        # would inflate and deflate the chunk once a layer.
        held = np.empty((layers, pillars + split.size, 3)) if whole else None
        for k in range(layers):
            layer = np.empty((pillars + split.size, 3)) if not whole else held[k]
            layer[:pillars, 0] = (10 * i + 0.1 * k).reshape(-1)
            layer[:pillars, 1] = (10 * j).reshape(-1)
            layer[:pillars, 2] = -5.0 * k - 0.01 * i.reshape(-1)
            layer[pillars:] = layer[split] + np.array([0.5, 0, 0])
            if not whole:
                pts[k] = layer
        if whole:
            pts[...] = held
        f["split_pillars"] = split
        f["split_columns"] = np.stack([split % nu - 1 + (split // nu - 1) * ni, split % nu + (split // nu) * ni],
                                      axis=1).reshape(-1)
        f["split_cumulative"] = np.arange(1, split.size + 1, dtype="i8") * 2
        f["gap_after"] = gap_after
        for name in ("poro", "perm"):
            compressed = layout not in ("plain", "gzip-layers") or name == "poro"
            d = f.create_dataset(name, (nk, nj, ni), dtype="f8", chunks=((nk if whole else 1), nj, ni),
                                 **({"compression": "gzip", "compression_opts": 4} if compressed else {}))
            if whole:
                d[...] = np.arange(nk, dtype="f8")[:, None, None] + np.zeros((nj, ni)) + (0.5 if name == "poro" else 0.25)
                continue
            if layout == "gzip":
                # As h5py stores a compressed array by default: chunks of
                # its own choosing, which span several layers.
                del f[name]
                f.create_dataset(name, data=np.arange(nk, dtype="f8")[:, None, None] + np.zeros((nj, ni)) +
                                 (0.5 if name == "poro" else 0.25), compression="gzip", compression_opts=4)
                continue
            for k in range(nk):
                d[k] = np.full((nj, ni), float(k)) + (0.5 if name == "poro" else 0.25)
    pkg = Package(os.path.join(out, "bench.epc"))
    object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF), media=CT_EML,
                relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                "externalResource", "bench.h5")])
    object_part(pkg, "obj_LocalDepth3dCrs", CRS_UP, crs(CRS_UP), relationships=[])
    object_part(pkg, "obj_IjkGridRepresentation", uid(1),
                ijk(uid(1), "bench", ni, nj, nk, "/points", pillars=("const", "true", pillars),
                    gaps=(gaps, "/gap_after"), split=(split.size, "/split_pillars", "/split_columns", "/split_cumulative")),
                relationships=[rel_to(uid(101), "obj_ContinuousProperty"), rel_to(uid(102), "obj_ContinuousProperty")])
    for n, name in ((101, "poro"), (102, "perm")):
        object_part(pkg, "obj_ContinuousProperty", uid(n),
                    prop("Continuous", uid(n), name, "cells", uid(1), f"/{name}"), relationships=[])
    pkg.close()


def write_points(out, n, chunk_rows, level=4):
    """A point set of n points whose coordinates h5py writes gzip-compressed
    in chunks of chunk_rows points (0: one chunk)."""
    os.makedirs(out, exist_ok=True)
    rows = chunk_rows if chunk_rows > 0 else n
    with h5py.File(os.path.join(out, "bench.h5"), "w") as f:
        d = f.create_dataset("points", (n, 3), dtype="f8", chunks=(min(rows, n), 3), compression="gzip",
                             compression_opts=level)
        step = 1 << 20
        for first in range(0, n, step):
            k = np.arange(first, min(n, first + step), dtype="f8")
            d[first:first + k.size] = np.stack([k * 0.5, np.sin(k * 1e-3) * 100, -k * 0.01], axis=1)
    pkg = Package(os.path.join(out, "bench.epc"))
    object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF), media=CT_EML,
                relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                "externalResource", "bench.h5")])
    object_part(pkg, "obj_LocalDepth3dCrs", CRS_UP, crs(CRS_UP), relationships=[])
    xml = (f'<resqml2:PointSetRepresentation {NS} uuid="{uid(1)}">{citation("points")}<resqml2:NodePatch>'
           f'<resqml2:PatchIndex>0</resqml2:PatchIndex><resqml2:Count>{n}</resqml2:Count>'
           '<resqml2:Geometry xsi:type="resqml2:PointGeometry"><resqml2:LocalCrs>'
           f'{ref(CT_RESQML.format("obj_LocalDepth3dCrs"), "crs", CRS_UP)}</resqml2:LocalCrs>'
           '<resqml2:Points xsi:type="resqml2:Point3dHdf5Array">'
           + values("Coordinates", "/points", "DoubleHdf5Array")
           + '</resqml2:Points></resqml2:Geometry></resqml2:NodePatch></resqml2:PointSetRepresentation>')
    object_part(pkg, "obj_PointSetRepresentation", uid(1), xml, relationships=[])
    pkg.close()


def peer(path, whole=False):
    """Layer by layer into one reused buffer, or (whole) each array whole into
    memory and kept, as a read into memory must keep them."""
    start = time.perf_counter()
    total = 0.0
    kept = []
    with h5py.File(path, "r") as f:
        for name in ("points", "poro", "perm"):
            if name not in f:
                continue
            d = f[name]
            if whole:
                kept.append(d[...])
                total += float(kept[-1].reshape(-1)[0])
                continue
            for k in range(d.shape[0]):
                total += float(np.asarray(d[k]).reshape(-1)[0])
    print(f"{time.perf_counter() - start:.6f}")


if __name__ == "__main__":
    if sys.argv[1] == "bench":
        write_bench(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]),
                    sys.argv[6] if len(sys.argv) > 6 else "plain")
    elif sys.argv[1] == "points":
        write_points(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "peer":
        peer(sys.argv[2])
    elif sys.argv[1] == "peer-whole":
        peer(sys.argv[2], whole=True)
    else:
        main(sys.argv[1])
