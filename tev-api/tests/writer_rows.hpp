#pragma once

// Every writer's row: what its roads must do, by the name of its
// descriptor. A table by hand on purpose: the descriptor says what the
// factory builds, the row what it must build, so a descriptor that loses a
// form fails. WriterFactory.EveryWriterHasItsRow
// (feature_api_writer_factory_test.cpp) holds every writer of the variant
// to its row, and a writer without one fails there with the row its
// descriptor gives; the tables that treat writers apart read their column
// here instead of a list of their own.

#include <map>
#include <string_view>

#include "tev3_api/feature_api/boxed_writer_helper.hpp"

namespace tev3_api::testing {

struct WriterRow {
    feature_api::boxed_writer_helper::SrsPolicy policy;
    const char* refusal_without_srs;  // Required only: the writer's own words
    bool archive;                     // construct_multigeometry_writer builds it
    bool download;                    // takes the download while it arrives (its descriptor's download form)
    bool profile_kinds;               // plan_sub_writer plans it as the writer of a profile's kinds
    // It writes a collection of parts of several kinds whole, each part an
    // object of its own (tev_api_parts_place_tests checks it).
    bool several_kinds;
};

inline const std::map<std::string_view, WriterRow>& writer_rows() {
    using P = feature_api::boxed_writer_helper::SrsPolicy;
    static const std::map<std::string_view, WriterRow> rows{
        //                  policy       refusal  archive download profile several
        {"Gocad", {P::NotUsed, nullptr, false, true, false, true}},
        {"Sfs", {P::NotUsed, nullptr, false, false, false, false}},
        {"SfsPlus", {P::NotUsed, nullptr, false, false, false, false}},
        {"Stl", {P::NotUsed, nullptr, false, false, false, false}},
        {"Usd", {P::NotUsed, nullptr, false, false, false, false}},
        {"Isatis", {P::NotUsed, nullptr, false, true, false, false}},
        {"Csv", {P::NotUsed, nullptr, false, true, false, true}},
        {"GeoJson", {P::Optional, nullptr, true, false, true, false}},
        {"TevWeb", {P::Optional, nullptr, false, false, false, false}},
        {"VtkAscii", {P::NotUsed, nullptr, false, false, false, false}},
        {"VtkBin", {P::NotUsed, nullptr, false, false, false, false}},
        {"Gltf", {P::NotUsed, nullptr, false, false, false, true}},
        {"Tiles3D", {P::Required, "SRS must be present for 3D Tiles writer.", true, false, true, true}},
        {"Kml", {P::Required, "KML writer requires a SRS but none was supplied.", false, false, false, false}},
        {"Segy", {P::Own, nullptr, false, true, false, false}},
        {"Obj", {P::NotUsed, nullptr, true, false, true, false}},
        {"GeoTiff", {P::Required, "SRS must be present for GeoTIFF writer.", false, false, false, false}},
        {"GpkgCloud", {P::Optional, nullptr, false, true, false, false}},
        {"ShpCloud", {P::Optional, nullptr, false, true, false, false}},
        {"ShpCollection", {P::Optional, nullptr, false, false, false, false}},
        {"Gpkg", {P::Optional, nullptr, true, false, true, false}},
        {"Shp", {P::Optional, nullptr, true, false, true, false}},
        {"I3S", {P::Own, nullptr, false, false, false, false}},
        {"Resqml", {P::Optional, nullptr, false, true, false, true}},
        {"Ifc", {P::Tolerant, nullptr, true, false, true, false}},
        {"DXF", {P::NotUsed, nullptr, true, false, true, false}},
        {"CompositeProfileWriter", {P::Tolerant, nullptr, false, true, false, false}},
        {"Netcdf", {P::Optional, nullptr, false, true, false, false}},
        {"SvgIntersection", {P::NotUsed, nullptr, false, false, false, false}},
        {"SvgProfile", {P::NotUsed, nullptr, false, false, false, false}},
        {"SvgProjection", {P::NotUsed, nullptr, false, false, false, false}},
    };
    return rows;
}

}  // namespace tev3_api::testing
