"""Reads OBJ files with tinyobjloader and meshio; prints per file
"name positions triangles texcoords meshio_points meshio_triangles". Exit
code 3: a reader is missing."""
import os
import sys

try:
    import meshio
    import tinyobjloader
except ImportError:
    sys.exit(3)

for path in sys.argv[1:]:
    reader = tinyobjloader.ObjReader()
    config = tinyobjloader.ObjReaderConfig()
    config.triangulate = True
    if not reader.ParseFromFile(path, config):
        print(os.path.basename(path), "failed", reader.Error().replace("\n", " "))
        continue
    attrib = reader.GetAttrib()
    triangles = sum(len(s.mesh.indices) // 3 for s in reader.GetShapes())
    m = meshio.read(path, file_format="obj")
    mtris = sum(len(c.data) for c in m.cells if c.type == "triangle")
    print(os.path.basename(path), len(attrib.vertices) // 3, triangles, len(attrib.texcoords) // 2, len(m.points), mtris)
