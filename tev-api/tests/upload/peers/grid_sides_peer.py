"""Reads what a writer made of a grid with node and cell columns, with the
format's own reader, and prints what it found as JSON.

  vtk FILE          python3-vtk9: data set class, cell and point arrays
                    with their values
  resqml EPC        zipfile + lxml + h5py: the grid representations, and
                    every property with its element kind, its grid and
                    its value count
  netcdf FILE       python3-netcdf4: the variables and their dimensions
"""
import json
import sys
import zipfile


def vtk_file(path):
    import vtk
    from vtk.util.numpy_support import vtk_to_numpy

    reader = vtk.vtkDataSetReader()
    reader.SetFileName(path)
    reader.ReadAllScalarsOn()
    reader.Update()
    data = reader.GetOutput()

    def arrays(block):
        out = {}
        for i in range(block.GetNumberOfArrays()):
            a = block.GetArray(i)
            out[a.GetName()] = [float(v) for v in vtk_to_numpy(a).ravel()]
        return out

    return {
        "class": data.GetClassName(),
        "cells": data.GetNumberOfCells(),
        "points": data.GetNumberOfPoints(),
        "cell_arrays": arrays(data.GetCellData()),
        "point_arrays": arrays(data.GetPointData()),
    }


def resqml_package(path):
    import h5py
    from lxml import etree

    grids = []
    properties = []
    h5_name = None
    with zipfile.ZipFile(path) as z:
        for name in z.namelist():
            if not name.endswith(".xml") or "_rels" in name or name.startswith("[Content"):
                continue
            root = etree.fromstring(z.read(name))
            tag = etree.QName(root).localname
            uuid = root.get("uuid")
            if tag == "IjkGridRepresentation":
                grids.append(uuid)
            elif tag.endswith("Property"):
                element = root.find(".//{*}IndexableElement").text
                rep = root.find(".//{*}SupportingRepresentation/{*}UUID").text
                title = root.find(".//{*}Citation/{*}Title").text
                dataset = root.find(".//{*}PathInHdfFile").text
                properties.append({"title": title, "element": element, "grid": rep, "dataset": dataset})
            elif tag == "EpcExternalPartReference":
                h5_name = root.find(".//{*}Citation/{*}Title").text
    h5_path = path[: -len(".epc")] + ".h5"
    with h5py.File(h5_path, "r") as h5:
        for p in properties:
            p["count"] = int(h5[p["dataset"]].size)
            p["values"] = [float(v) for v in h5[p["dataset"]][()].ravel()]
    return {"grids": grids, "properties": properties, "h5": h5_name}


def netcdf_file(path):
    import netCDF4

    with netCDF4.Dataset(path) as d:
        return {"variables": {name: list(v.dimensions) for name, v in d.variables.items()}}


def main():
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "vtk":
        out = vtk_file(path)
    elif kind == "resqml":
        out = resqml_package(path)
    else:
        out = netcdf_file(path)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
