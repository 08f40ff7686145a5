"""Reads OBJ files with tinyobjloader; prints per file "name shapes
positions": the shapes it finds (an object of bare vertex lines is none;
the Python binding shows no point indices) and the vertex count. Exit code
3: tinyobjloader is missing."""
import os
import sys

try:
    import tinyobjloader
except ImportError:
    sys.exit(3)

for path in sys.argv[1:]:
    reader = tinyobjloader.ObjReader()
    if not reader.ParseFromFile(path, tinyobjloader.ObjReaderConfig()):
        print(os.path.basename(path), "failed", reader.Error().replace("\n", " "))
        continue
    print(os.path.basename(path), len(reader.GetShapes()), len(reader.GetAttrib().vertices) // 3)
