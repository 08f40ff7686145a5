/*
 * Gives each reader geometry kind a fixed name, as a view of a string literal that stays valid for
 * the whole run.
 */
#include "tev_parsers/header.hpp"

namespace tev_parsers {

std::string_view kind_name(ReaderGeometryKind kind) {
    switch (kind) {
    case ReaderGeometryKind::Undefined: return "Undefined";
    case ReaderGeometryKind::PointSet: return "PointSet";
    case ReaderGeometryKind::MultiLine: return "MultiLine";
    case ReaderGeometryKind::Tin: return "Tin";
    case ReaderGeometryKind::Tetrahedral: return "Tetrahedral";
    case ReaderGeometryKind::Voxet: return "Voxet";
    case ReaderGeometryKind::SGrid: return "SGrid";
    case ReaderGeometryKind::Profile: return "Profile";
    case ReaderGeometryKind::ElevationGrid: return "ElevationGrid";
    case ReaderGeometryKind::Segy2D: return "Segy2D";
    case ReaderGeometryKind::Segy3D: return "Segy3D";
    }
    // Reached only by a value that is no listed enumerator; without a default, compilers can warn
    // about a missed case.
    return "Undefined";
}

} // namespace tev_parsers
