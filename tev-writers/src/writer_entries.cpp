/*
 * Gives the GOCAD file extension for a geometry kind, where line-like kinds share "pl" and volume
 * grids share "vo".
 */
#include "tev_writers/writer_entries.hpp"

namespace tev_writers {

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
    // Reached for a subdivided geometry or a value outside the enumeration; callers have to split
    // a collection into its parts first.
    throw tev_helper::InvariantError("a collection has no GOCAD extension of its own");
}

} // namespace tev_writers
