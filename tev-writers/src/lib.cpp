/*
 * Names the GOCAD file extension for a geometry kind and writes collected GeoJSON features as one
 * JSON document. The features are moved out of the settings into the document, which is then
 * written to a file obtained from the FileWriter.
 */
#include "tev_writers/lib.hpp"

namespace tev_writers {

// The mapping cannot be reversed: "pl" stands for three kinds and "vo" for two.
std::string_view gocad_extension(GeometryKind leaf) {
    switch (leaf) {
    case GeometryKind::PointSet: return "vs";
    case GeometryKind::Tin: return "ts";
    case GeometryKind::MultiLine: return "pl";
    case GeometryKind::Tetrahedral: return "so";
    case GeometryKind::Voxet: return "vo";
    case GeometryKind::SGrid: return "sg";
    case GeometryKind::ElevationGrid: return "gs";
    case GeometryKind::Segy2D: return "pl";
    case GeometryKind::Segy3D: return "vo";
    case GeometryKind::Profile: return "pl";
    case GeometryKind::SubdividedGeometry: break;
    }
    throw tev_helper::InvariantError("a collection has no GOCAD extension of its own");
}

namespace geojson {

// The caller must have set the output name; a missing one breaks an invariant and is not returned
// as an error.
Result<void> write_json(GeoJsonWriterSettings config, FileWriter& files) {
    tev_helper::invariant(config.output_name.has_value(), "It's set");
    nlohmann::json document;
    // A single feature becomes the whole document, without a collection around it. No features at
    // all gives a collection with an empty array.
    if (config.features.size() == 1) {
        document = std::move(config.features.front());
    } else {
        document = nlohmann::json::object();
        document["type"] = "FeatureCollection";
        document["features"] = nlohmann::json::array();
        for (auto& f : config.features) document["features"].push_back(std::move(f));
    }
    auto file = files.file_for_single_extension(*config.output_name, "json");
    if (!file) return std::unexpected(std::move(file.error()));
    return file->stream->write(document.dump(2));
}

} // namespace geojson
} // namespace tev_writers
