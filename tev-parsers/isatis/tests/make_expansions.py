"""The files past the memory budget of this folder's reader, for the
reader-bounds tables (tev-api/tests/reader_bounds/): FORMS maps each form
the tables name to the function that writes its files into OUT_DIR, about
BYTES bytes of decoded values, and returns the main file's name. The
tables' make_expansions.py runs them.
"""
import os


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


FORMS = {"isatis": isatis}
