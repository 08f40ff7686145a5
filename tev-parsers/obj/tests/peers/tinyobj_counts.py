"""Counts of OBJ files as tinyobjloader reads them (triangulating): one line
per file, "name triangles corners", where corners counts the distinct
(position, texcoord, normal) references of each shape's faces, summed over
shapes. Exit code 3: no tinyobjloader."""
import os
import sys

try:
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
    triangles = 0
    corners = 0
    for shape in reader.GetShapes():
        triangles += len(shape.mesh.indices) // 3
        corners += len({(i.vertex_index, i.texcoord_index, i.normal_index) for i in shape.mesh.indices})
    print(os.path.basename(path), triangles, corners)
