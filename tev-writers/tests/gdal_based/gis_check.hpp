#pragma once

// Reads a GIS dataset back with GDAL's own Python binding (an independent
// reader) and, for every polygon, asks GEOS through shapely whether it is
// valid. One line per layer ("layer <name> <count>") and per feature
// ("feature <ISO WKT without M> <field values> [valid=True|False]").

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tev_testing/temp_dir.hpp"

namespace gis_check {

inline constexpr const char* kScript = R"PY(
import sys
from osgeo import gdal, ogr
from shapely import wkb
gdal.UseExceptions()
ds = gdal.OpenEx(sys.argv[1], gdal.OF_VECTOR)
for i in range(ds.GetLayerCount()):
    layer = ds.GetLayer(i)
    print('layer', layer.GetName(), layer.GetFeatureCount())
    for f in layer:
        vals = [f.GetField(k) for k in range(f.GetFieldCount())]
        g = f.GetGeometryRef()
        if g is None:
            print('feature none', vals)
            continue
        g = g.Clone()
        g.SetMeasured(False)
        text = g.ExportToIsoWkt()
        line = 'feature ' + text + ' ' + repr(vals)
        if text.startswith('POLYGON') or text.startswith('MULTIPOLYGON'):
            # Validity from the binary form: no digits lost on the way.
            line += ' valid=' + str(wkb.loads(bytes(g.ExportToIsoWkb())).is_valid)
        print(line)
)PY";

// The script's output, or "exit <code>: <output>" when it failed.
inline std::string read_back(const std::filesystem::path& dataset) {
    tev_testing::TempDir dir;
    const auto script = dir / "read_back.py";
    std::ofstream(script) << kScript;
    const std::string cmd = "/usr/bin/python3 " + script.string() + " '" + dataset.string() + "' 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return "exit -1: popen failed";
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    const int rc = ::pclose(pipe);
    if (rc != 0) return "exit " + std::to_string(rc) + ": " + out;
    return out;
}

} // namespace gis_check
