#!/usr/bin/env python3
"""Writes one file set of a reader whose read holds about BYTES bytes of
decoded values while the files stay small on disk: compressed zeros,
sparse files, one map placed many times, or (for text formats, which
have no such form) plain records.

  make_expansions.py FOLDER FORM OUT_DIR BYTES

FOLDER is the reader's format folder: its tests/make_expansions.py holds
the folder's forms (FORMS, each form's name to the function that writes
it). Prints the name of the main file in OUT_DIR; a folder without the
generator, or a generator without the form, fails with a text that names
the file to add it to.
"""
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))


def generator(folder):
    """The folder's FORMS, or the text that says what to add."""
    shown = os.path.relpath(os.path.join(folder, "tests", "make_expansions.py"), ROOT)
    path = os.path.join(folder, "tests", "make_expansions.py")
    if not os.path.isfile(path):
        return None, (f"{shown} is missing: the reader-bounds tables make this folder's files past the memory "
                      f"budget with it (FORMS: each form's name to the function that writes its files)")
    # The folders' generators share the helpers beside this script.
    sys.path.insert(0, HERE)
    name = "expansions_" + os.path.basename(os.path.normpath(folder))
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    forms = getattr(module, "FORMS", None)
    if not isinstance(forms, dict):
        return None, f"{shown} has no FORMS table (each form's name to the function that writes its files)"
    return (forms, shown), None


if __name__ == "__main__":
    folder, form, out, n_bytes = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    found, missing = generator(os.path.join(ROOT, folder))
    if missing:
        sys.exit(missing)
    forms, shown = found
    if form not in forms:
        sys.exit(f"{shown} makes no form {form}: add it to its FORMS")
    os.makedirs(out, exist_ok=True)
    print(forms[form](out, n_bytes))
