#!/usr/bin/env python3
"""Two builds of tev_parsers_read_once_bench, A and B (say the tree before
and after a change), run alternately on the same files of the VTK, RESQML,
geoh5, IFC and GOCAD readers at n and 8n: every read a fresh process pinned
to one CPU, the order of A and B swapped each round (A B, B A, A B, ...).
Each process reads its file K times and reports the least wall and the
least CPU (user + system) time of a read; the table gives the medians of
those over the rounds per input and size, the ratios B / A, the peak
resident size and the mean load average over that input's reads.

  account_bench.py A_BIN B_BIN [--rounds R] [--reads K] [--cpu N]
                   [--only NAME,...] [--dir DIR]
  account_bench.py A_BIN B_BIN --gbench FILTER [--rounds R] [--cpu N]

R defaults to 7, K to 3, N to the last CPU this process may run on.
--only runs the inputs whose names contain one of the texts. The inputs
are written once (python3-vtk9 for the VTK files, h5py for RESQML and
geoh5, plain writes for IFC and GOCAD) into DIR, where a later run with
the same DIR finds them again (default: a temporary folder, removed at
the end). Run A_BIN against itself to see the noise:

  account_bench.py OLD/build/.../tev_parsers_read_once_bench \\
                   NEW/build/.../tev_parsers_read_once_bench --cpu 12

With --gbench, A_BIN and B_BIN are two builds of a google-benchmark
program, each round one process of each running the benchmarks FILTER
selects; the table gives the medians of their real and CPU times.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
PARSERS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(PARSERS, "resqml", "tests"))
sys.path.insert(0, os.path.join(PARSERS, "geoh5", "tests"))

SCALES = (1, 8)


# ---- The inputs: each writes its files for one scale into the folder
# `out` of its own and answers (reader, main file, argument[, folder]). ----

def vtk_input(name, ext):
    """One of the VTK reader's own benchmark files (vtk_bench_peer.py
    writes them all of a scale at once, into a folder they share)."""
    def write(out, scale):
        folder = os.path.join(os.path.dirname(out), f"vtk_{scale}")
        if not os.path.exists(os.path.join(folder, ".written")):
            os.makedirs(folder, exist_ok=True)
            subprocess.run(["/usr/bin/python3", os.path.join(PARSERS, "vtk", "bench", "vtk_bench_peer.py"),
                            "write", folder, str(scale)], check=True)
            open(os.path.join(folder, ".written"), "w").close()
        return "vtk", f"{name}_{scale}.{ext}", "", folder
    return write


def strip(n):
    """A TIN strip of n triangles on a gently varying surface."""
    cols = 500
    rows = n // (2 * cols) + 1
    xs, ys = np.meshgrid(np.arange(cols + 1, dtype=np.float64), np.arange(rows + 1, dtype=np.float64))
    pts = np.stack([500000 + 25 * xs.ravel(), 6000000 + 25 * ys.ravel(), -1000 + 3 * np.sin(xs.ravel() * 0.1)
                    + 2 * np.cos(ys.ravel() * 0.07)], axis=1)
    i, j = np.meshgrid(np.arange(cols), np.arange(rows))
    a = (j * (cols + 1) + i).ravel()
    tris = np.concatenate([np.stack([a, a + 1, a + cols + 1], 1),
                           np.stack([a + 1, a + cols + 2, a + cols + 1], 1)])[:n]
    return pts, tris


def resqml_tin(packed):
    """A TriangulatedSetRepresentation of 2.5e5·scale triangles, points and
    triangles HDF5 arrays (gzip in chunks of 2^16 rows, or contiguous)."""
    def write(out, scale):
        import h5py
        from make_packages import CT_EML, HDF, Package, object_part, proxy
        from make_readers import CRS_PLAIN, crs, tin, uid
        base = f"resqml_tin_{'gzip' if packed else 'plain'}_{scale}"
        pts, tris = strip(int(2.5e5 * scale))
        opts = {"chunks": (1 << 16, 3), "compression": "gzip", "compression_opts": 4} if packed else {}
        with h5py.File(os.path.join(out, base + ".h5"), "w") as f:
            f.create_dataset("points", data=pts, **opts)
            f.create_dataset("triangles", data=tris.astype("<i8"), **opts)
        pkg = Package(os.path.join(out, base + ".epc"))
        object_part(pkg, "obj_EpcExternalPartReference", HDF, proxy(HDF), media=CT_EML,
                    relationships=[("Hdf5File", "http://schemas.energistics.org/package/2012/relationships/"
                                    "externalResource", base + ".h5")])
        object_part(pkg, "obj_LocalDepth3dCrs", CRS_PLAIN, crs(CRS_PLAIN), relationships=[])
        object_part(pkg, "obj_TriangulatedSetRepresentation", uid(1),
                    tin(uid(1), [(len(tris), "/triangles", "/points")]), relationships=[])
        pkg.close()
        return "resqml", base + ".epc", uid(1)
    return write


def resqml_ijk(out, scale):
    """An IJK grid of 2^20·scale nodes on a lattice, its points an HDF5
    array, read as a voxet (every node checked)."""
    from make_packages import VOXET
    subprocess.run(["/usr/bin/python3", os.path.join(PARSERS, "resqml", "tests", "make_packages.py"),
                    "lattice-bench", out, str((1 << 20) * scale)], check=True, stdout=subprocess.DEVNULL)
    return "resqml", "lattice.epc", "voxet:" + VOXET


def geoh5_tin(layout):
    """A TIN of 1e6·scale vertices with two vertex data sets (contiguous,
    or gzip in chunks of 2^20 rows)."""
    def write(out, scale):
        from make_fixtures import big_tin
        name = f"geoh5_{layout}_{scale}.geoh5"
        big_tin(os.path.join(out, name), 1000000 * scale, layout)
        return "geoh5", name, "/GEOSCIENCE/Groups/{g}/Objects/{o}"
    return write


IFC_HEAD = ("ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [ReferenceView]'),'2;1');\n"
            "FILE_NAME('{0}','2024-01-01T00:00:00',(''),(''),'','','');\nFILE_SCHEMA(('IFC4'));\nENDSEC;\n"
            "DATA;\n#1=IFCPROJECT('0000000000000000000001',$,'bench',$,$,$,$,$,$);\n")


def ifc_points(pts):
    return ",".join(f"({x:.3f},{y:.3f},{z:.3f})" for x, y, z in pts)


def ifc_tris(tris):
    return ",".join(f"({a + 1},{b + 1},{c + 1})" for a, b, c in tris)


class IfcEntities:
    """The numbered entity lines of a generated IFC file, opened with a
    placement at the origin and a model context."""

    def __init__(self):
        self.lines, self.k = [], 100
        origin = self.add("IFCCARTESIANPOINT((0.,0.,0.))")
        self.axis = self.add(f"IFCAXIS2PLACEMENT3D(#{origin},$,$)")
        self.ctx = self.add(f"IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#{self.axis},$)")

    def add(self, text):
        self.k += 1
        self.lines.append(f"#{self.k}={text};")
        return self.k

    def write(self, path):
        with open(path, "w") as f:
            f.write(IFC_HEAD.format(os.path.basename(path)) + "\n".join(self.lines) +
                    "\nENDSEC;\nEND-ISO-10303-21;\n")


def ifc_face_sets(out, scale):
    """250·scale building element proxies, each with a face set of its own
    (1000 triangles) and its own placement."""
    name = f"ifc_sets_{scale}.ifc"
    pts, tris = strip(1000)
    pts = pts[:tris.max() + 1] - pts[0]
    ifc = IfcEntities()
    add, axis, ctx = ifc.add, ifc.axis, ifc.ctx
    for p in range(250 * scale):
        shifted = pts + np.array([30.0 * (p % 50), 30.0 * (p // 50), 0.01 * p])
        plist = add(f"IFCCARTESIANPOINTLIST3D(({ifc_points(shifted)}))")
        fset = add(f"IFCTRIANGULATEDFACESET(#{plist},$,$,({ifc_tris(tris)}),$)")
        rep = add(f"IFCSHAPEREPRESENTATION(#{ctx},'Body','Tessellation',(#{fset}))")
        shape = add(f"IFCPRODUCTDEFINITIONSHAPE($,$,(#{rep}))")
        at = add(f"IFCCARTESIANPOINT(({p}.,0.,0.))")
        local = add(f"IFCAXIS2PLACEMENT3D(#{at},$,$)")
        place = add(f"IFCLOCALPLACEMENT($,#{local})")
        add(f"IFCBUILDINGELEMENTPROXY('{p:022d}',$,'p{p}',$,$,#{place},#{shape},$,$)")
    ifc.write(os.path.join(out, name))
    return "ifc", name, ""


def ifc_mapped(out, scale):
    """One face set of 1000 triangles in one IfcRepresentationMap, placed by
    1000·scale IfcMappedItem (each with its own operator) of as many
    products."""
    name = f"ifc_mapped_{scale}.ifc"
    pts, tris = strip(1000)
    pts = pts[:tris.max() + 1] - pts[0]
    ifc = IfcEntities()
    add, axis, ctx = ifc.add, ifc.axis, ifc.ctx
    plist = add(f"IFCCARTESIANPOINTLIST3D(({ifc_points(pts)}))")
    fset = add(f"IFCTRIANGULATEDFACESET(#{plist},$,$,({ifc_tris(tris)}),$)")
    inner = add(f"IFCSHAPEREPRESENTATION(#{ctx},'Body','Tessellation',(#{fset}))")
    rmap = add(f"IFCREPRESENTATIONMAP(#{axis},#{inner})")
    place = add(f"IFCLOCALPLACEMENT($,#{axis})")
    for p in range(1000 * scale):
        at = add(f"IFCCARTESIANPOINT(({30.0 * (p % 50)},{30.0 * (p // 50)},{0.01 * p}))")
        op = add(f"IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#{at},$,$)")
        item = add(f"IFCMAPPEDITEM(#{rmap},#{op})")
        rep = add(f"IFCSHAPEREPRESENTATION(#{ctx},'Body','MappedRepresentation',(#{item}))")
        shape = add(f"IFCPRODUCTDEFINITIONSHAPE($,$,(#{rep}))")
        add(f"IFCBUILDINGELEMENTPROXY('{p:022d}',$,'p{p}',$,$,#{place},#{shape},$,$)")
    ifc.write(os.path.join(out, name))
    return "ifc", name, ""


def gocad_tsurf(out, scale):
    """A TSurf of 1.25e5·scale vertices (PVRTX with one property) and
    2.5e5·scale triangles."""
    name = f"gocad_tsurf_{scale}.ts"
    pts, tris = strip(int(2.5e5 * scale))
    used = pts[:tris.max() + 1]
    with open(os.path.join(out, name), "w") as f:
        f.write("GOCAD TSurf 1\nHEADER {\nname: bench\n}\nPROPERTIES porosity\nNO_DATA_VALUES -99999\n"
                "ESIZES 1\nTFACE\n")
        f.writelines(f"PVRTX {i + 1} {x:.2f} {y:.2f} {z:.3f} {0.001 * (i % 1000):.3f}\n"
                     for i, (x, y, z) in enumerate(used))
        f.writelines(f"TRGL {a + 1} {b + 1} {c + 1}\n" for a, b, c in tris)
        f.write("END\n")
    return "gocad", name, ""


def gocad_voxet(out, scale):
    """A voxet of 512 × 512 × 32·scale samples (2^23·scale), one 4-byte
    float property in its binary file, every 97th value no-data."""
    name = f"gocad_voxet_{scale}"
    nw = 32 * scale
    with open(os.path.join(out, name + ".vo"), "w") as f:
        f.write(f"GOCAD Voxet 1\nHEADER {{\nname: {name}\n}}\nAXIS_O 500000 6000000 -100\nAXIS_U 512 0 0\n"
                f"AXIS_V 0 512 0\nAXIS_W 0 0 {nw}\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 512 512 {nw}\n"
                f"PROPERTY 1 p\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_NO_DATA_VALUE 1 -99\n"
                f"PROP_FILE 1 {name}_p@@\nEND\n")
    v = (np.arange(512 * 512 * nw) % 100).astype(">f4")
    v[::97] = -99
    v.tofile(os.path.join(out, name + "_p@@"))
    return "gocad", name + ".vo", ""


def gocad_gsurf(out, scale):
    """A GSurf of 1000 × 1000·scale nodes over a file of 4-byte heights."""
    name = f"gocad_gsurf_{scale}"
    nu, nv = 1000, 1000 * scale
    with open(os.path.join(out, name + ".gs"), "w") as f:
        f.write(f"GOCAD GSurf 1\nHEADER {{\nname: {name}\n}}\nORIGIN 500000 6000000 0\nAXIS_U 1 0 0\n"
                f"AXIS_V 0 1 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX {nu - 1} {nv - 1} 0\nAXIS_N {nu} {nv}\n"
                f"PROPERTY 1 Z\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_FILE 1 {name}_z@@\nEND\n")
    u, w = np.meshgrid(np.arange(nu), np.arange(nv))
    (-1000 + 3 * np.sin(u * 0.01) + 2 * np.cos(w * 0.013)).astype(">f4").tofile(os.path.join(out, name + "_z@@"))
    return "gocad", name + ".gs", ""


INPUTS = [
    ("vtk_xml_image_zlib", vtk_input("image_zlib", "vti")),
    ("vtk_xml_image_lz4", vtk_input("image_lz4", "vti")),
    ("vtk_xml_tin_raw", vtk_input("tin_raw", "vtu")),
    ("vtk_xml_tin_zlib", vtk_input("tin_zlib", "vtu")),
    ("vtk_legacy_binary", vtk_input("tin_binary", "vtk")),
    ("vtk_legacy_ascii", vtk_input("tin_ascii", "vtk")),
    ("resqml_tin_gzip", resqml_tin(True)),
    ("resqml_tin_plain", resqml_tin(False)),
    ("resqml_ijk_voxet", resqml_ijk),
    ("geoh5_plain", geoh5_tin("plain")),
    ("geoh5_gzip", geoh5_tin("gzip")),
    ("ifc_face_sets", ifc_face_sets),
    ("ifc_mapped", ifc_mapped),
    ("gocad_tsurf", gocad_tsurf),
    ("gocad_voxet", gocad_voxet),
    ("gocad_gsurf", gocad_gsurf),
]


def written(write, folder, scale):
    """The input's files in `folder`, written unless an earlier run with
    the same --dir left them there."""
    record = os.path.join(folder, ".input")
    if os.path.exists(record):
        with open(record) as f:
            return json.load(f)
    os.makedirs(folder, exist_ok=True)
    reader, file, arg, *where = write(folder, scale)
    answer = [reader, file, arg, where[0] if where else folder]
    with open(record, "w") as f:
        json.dump(answer, f)
    return answer


def read_once(binary, cpu, dir, reader, file, arg, reads):
    """One process of `binary`: its least wall and CPU seconds of `reads`
    reads, what it read and its peak."""
    cmd = ["taskset", "-c", str(cpu), binary, reader, dir, file] + ([arg] if arg else [])
    done = subprocess.run(cmd, capture_output=True, text=True, env={**os.environ, "FERROX_BENCH_READS": str(reads)})
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {done.stderr.strip()}")
    wall, items, peak, used = done.stdout.split()
    return float(wall), float(used), int(items), int(peak)


def gbench_once(binary, cpu, filter):
    """One process of a google-benchmark program: the real and CPU time
    (seconds) of each benchmark that `filter` selects."""
    cmd = ["taskset", "-c", str(cpu), binary, f"--benchmark_filter={filter}", "--benchmark_format=json"]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {done.stderr.strip()}")
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    return {b["name"]: (b["real_time"] * scale[b["time_unit"]], b["cpu_time"] * scale[b["time_unit"]])
            for b in json.loads(done.stdout)["benchmarks"] if b.get("run_type", "iteration") == "iteration"}


HEAD = (f"{'input':24} {'size':>4} {'items':>10} {'A cpu s':>9} {'B cpu s':>9} {'B/A':>6} {'A wall':>9} "
        f"{'B wall':>9} {'B/A':>6} {'A MiB':>7} {'B MiB':>7} {'load':>5}")


RATIOS = []


def row(name, size, items, times, peaks, loads):
    ca, cb = statistics.median(times["a"]["cpu"]), statistics.median(times["b"]["cpu"])
    wa, wb = statistics.median(times["a"]["wall"]), statistics.median(times["b"]["wall"])
    RATIOS.append((cb / ca, wb / wa))
    print(f"{name:24} {size:>4} {items:>10} {ca:9.4f} {cb:9.4f} {cb / ca:6.3f} {wa:9.4f} {wb:9.4f} {wb / wa:6.3f} "
          f"{peaks['a'] / 1024:7.0f} {peaks['b'] / 1024:7.0f} {statistics.mean(loads):5.1f}", flush=True)


def alternate(args, once):
    """`once(side)` for A and B, args.rounds times, the order swapped each
    round; answers the times per side and the load averages seen."""
    times = {k: {"wall": [], "cpu": []} for k in "ab"}
    loads = []
    for r in range(args.rounds):
        for side in (("a", "b") if r % 2 == 0 else ("b", "a")):
            loads.append(os.getloadavg()[0])
            once(side, times[side])
    return times, loads


def gbench(args):
    """Two builds of a google-benchmark program, alternately."""
    print(f"A {args.a}\nB {args.b}\n{args.rounds} rounds, CPU {args.cpu}, filter {args.gbench}", flush=True)
    print(HEAD, flush=True)
    names = {}

    def once(side, into):
        got = gbench_once(getattr(args, side), args.cpu, args.gbench)
        for name, (real, used) in got.items():
            t = names.setdefault(name, {k: {"wall": [], "cpu": []} for k in "ab"})[side]
            t["wall"].append(real)
            t["cpu"].append(used)

    _, loads = alternate(args, once)
    for name, times in names.items():
        row(name, "", "", times, {"a": 0, "b": 0}, loads)
    summary()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("a")
    ap.add_argument("b")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--reads", type=int, default=3)
    ap.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    ap.add_argument("--only", default="")
    ap.add_argument("--dir", default="")
    ap.add_argument("--gbench", default="")
    args = ap.parse_args()
    if args.gbench:
        return gbench(args)
    wanted = [w for w in args.only.split(",") if w]
    out = args.dir or tempfile.mkdtemp(prefix="ferrox-account-bench-")
    os.makedirs(out, exist_ok=True)
    print(f"A {args.a}\nB {args.b}\n{args.rounds} rounds of the least of {args.reads} reads a process, "
          f"CPU {args.cpu}, files in {out}", flush=True)
    print(HEAD, flush=True)
    try:
        for name, write in INPUTS:
            if wanted and not any(w in name for w in wanted):
                continue
            for scale in SCALES:
                folder = os.path.join(out, f"{name}_{scale}")
                reader, file, arg, folder = written(write, folder, scale)
                peaks = {"a": 0, "b": 0}
                items = set()

                def once(side, into):
                    wall, used, n, peak = read_once(getattr(args, side), args.cpu, folder, reader, file, arg,
                                                    args.reads)
                    into["wall"].append(wall)
                    into["cpu"].append(used)
                    peaks[side] = max(peaks[side], peak)
                    items.add(n)

                times, loads = alternate(args, once)
                if len(items) != 1:
                    print(f"{name}: the two builds read different amounts: {sorted(items)}", file=sys.stderr)
                row(name, "n" if scale == 1 else "8n", max(items), times, peaks, loads)
    finally:
        if not args.dir:
            shutil.rmtree(out, ignore_errors=True)
    summary()


def summary():
    """The geometric mean of the ratios over every row: a shift common to
    the readers shows in it where a row's own noise hides it."""
    if RATIOS:
        cpu = statistics.geometric_mean(r[0] for r in RATIOS)
        wall = statistics.geometric_mean(r[1] for r in RATIOS)
        print(f"geometric mean of B/A over {len(RATIOS)} rows: CPU {cpu:.3f}, wall {wall:.3f}", flush=True)


if __name__ == "__main__":
    main()
