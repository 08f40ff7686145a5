"""The files past the memory budget of this folder's reader, for the
reader-bounds tables (tev-api/tests/reader_bounds/): FORMS maps each form
the tables name to the function that writes its files into OUT_DIR, about
BYTES bytes of decoded values, and returns the main file's name. The
tables' make_expansions.py runs them.
"""
import os
import struct
import zlib

from expansion_files import sparse, text_zeros


def vtk_image(out, n, array):
    with open(os.path.join(out, "zeros.vti"), "w") as f:
        f.write('<?xml version="1.0"?>\n<VTKFile type="ImageData" version="1.0" byte_order="LittleEndian" '
                'header_type="UInt64">\n'
                f'<ImageData WholeExtent="0 {n - 1} 0 0 0 0" Origin="0 0 0" Spacing="1 1 1">\n'
                f'<Piece Extent="0 {n - 1} 0 0 0 0"><PointData Scalars="zeros">\n')
        f.write(array)
        f.write('</PointData><CellData></CellData></Piece></ImageData>\n</VTKFile>\n')
    return "zeros.vti"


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


def vtk_legacy_ascii(out, n_bytes):
    """The same as legacy ASCII values: two bytes of text a value."""
    n = max(2, n_bytes // 2)
    with open(os.path.join(out, "zeros.vtk"), "w") as f:
        f.write(f"# vtk DataFile Version 3.0\nzeros\nASCII\nDATASET STRUCTURED_POINTS\nDIMENSIONS {n} 1 1\n"
                f"ORIGIN 0 0 0\nSPACING 1 1 1\nPOINT_DATA {n}\nSCALARS zeros float 1\nLOOKUP_TABLE default\n")
        f.write(text_zeros(n))
    return "zeros.vtk"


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


FORMS = {
    "vtk": vtk,
    "vtk_legacy_binary": vtk_legacy_binary,
    "vtk_legacy_ascii": vtk_legacy_ascii,
    "vtk_xml_ascii": vtk_xml_ascii,
    "vtk_xml_base64": vtk_xml_base64,
    "vtk_xml_elements": vtk_xml_elements,
}
