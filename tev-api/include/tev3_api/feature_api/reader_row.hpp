#pragma once

// The arms of the reader factory: a reader descriptor names the arm that
// builds its reader, in memory (`ReaderRows<MemorySink>`) and for the
// uploads (`ReaderRows` of the upload sinks).

#include <cstdint>

namespace tev3_api::feature_api::boxed_parser_helper {

// What the factory does with a format.
enum class ReaderRow : std::uint8_t {
    Sfs,        // the SFS reader, nets refused
    SfsPlus,    // the SFS reader, nets admitted
    Isatis,     // the Isatis grid reader
    Gocad,      // the GOCAD reader (byte range, requests, z-axis domain)
    Shp,            // a Shapefile's feature by name
    Gpkg,           // a GeoPackage's feature by name
    ShpCollection,  // every feature of a Shapefile as parts of one collection
    ShpPointCloud,  // every point of a vector file as one point set
    Resqml,     // the RESQML reader (object UUID, feature type)
    Stl,        // the STL reader (no options)
    X3domBin,   // the X3DOM binary reader (names from the selected file)
    Obj,        // the OBJ reader (model name, shift, up axis, orientation)
    Geoh5,      // the geoh5 reader (the object's path, checked present)
    Netcdf,     // the netCDF grid reader (no settings)
    Fdsn,       // the FDSN event reader (no options)
    Surpac,     // the Surpac string and DTM reader (no options)
    SaxQuake,   // the SaxonQuake catalogue reader (no options)
    Vtk,        // the VTK reader, legacy and XML
    Segy,       // the SEG-Y 3-D grid reader (SEG-Y settings)
    SegyPoint,  // the SEG-Y trace point reader (SEG-Y settings)
    SegyLine,   // the SEG-Y line reader (SEG-Y settings)
    PickedSegyHorizons,  // the picked horizon reader (no options)
    Ifc,        // the IFC reader (feature type, alignment tolerances)
    CompositeProfile,  // the composite profile reader (its sub-readers built in memory first)
    NotBuilt,   // a reader format whose reader this build lacks
    WriteOnly,  // a format that is only ever written
};

} // namespace tev3_api::feature_api::boxed_parser_helper
