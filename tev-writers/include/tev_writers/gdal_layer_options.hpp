#pragma once

#include <string>

namespace tev_writers {

// How a GeoPackage layer is made when a writer creates it (GDAL's layer
// creation options): the identifier and the description the GeoPackage's
// table of contents records for it (empty: GDAL's own, the layer name and
// no description) and whether it gets a spatial index. A layer that exists
// already keeps what it has.
struct GdalLayerOptions {
    std::string identifier;
    std::string description;
    bool spatial_index = true;
    friend bool operator==(const GdalLayerOptions&, const GdalLayerOptions&) = default;
};

} // namespace tev_writers
