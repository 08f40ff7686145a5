#pragma once

// Reads a GIS dataset back without GDAL: pyshp for Shapefiles, sqlite3 and
// a WKB walk of its own for GeoPackages, shapely (GEOS) for the validity
// of polygons (tests/gis_peer.py). One line per layer ("layer <name>
// <type> <srs> <count> <fields>") and per feature ("feature <type>
// <coordinates> <values> [valid=...]").

#include <cstdio>
#include <filesystem>
#include <string>

namespace gis_check {

// The script's output, or "exit <code>: <output>" when it failed.
inline std::string read_back(const std::filesystem::path& dataset) {
    const std::string cmd = std::string("/usr/bin/python3 ") + GIS_PEER_SCRIPT + " '" + dataset.string() + "' 2>&1";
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
