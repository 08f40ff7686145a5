"""The files past the memory budget of this folder's reader, for the
reader-bounds tables (tev-api/tests/reader_bounds/): FORMS maps each form
the tables name to the function that writes its files into OUT_DIR, about
BYTES bytes of decoded values, and returns the main file's name. The
tables' make_expansions.py runs them.
"""
import os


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


FORMS = {"ifc": ifc, "ifc_points": ifc_points}
