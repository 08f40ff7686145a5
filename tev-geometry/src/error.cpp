/*
 * Turns a GeometryError into text in two forms: a sentence for people and a compact dump that
 * names the error kind with its fields. Each form is a stateless visitor, and the two methods at
 * the end apply one of them with std::visit to the variant that value() returns. std::visit must
 * be able to call the visitor for every alternative, so a new error kind needs an overload in both
 * structs before the code compiles.
 */
#include <fmt/format.h>

#include "tev_geometry/error.hpp"
#include "tev_helper/quoted.hpp"

namespace tev_geometry {

using namespace geometry_error;
using tev_geometryhelper::types::debug_form;

namespace {


// Shared by both forms of DegeneratedTriangle, so the corners read the same in either text. The
// array type fixes the length at three, which keeps the indexes in range.
std::string points_list(const std::array<Point, 3>& v) {
    return fmt::format("[{}, {}, {}]", debug_form(v[0]), debug_form(v[1]), debug_form(v[2]));
}

// Overloads with an unnamed argument return fixed text; the others insert the payload as it
// stands, without the quoting that DebugOf applies. A name `Au` gives: Property by the name of
// "Au" not found.
struct MessageOf {
    std::string operator()(const PropertyTypeMismatch&) const { return "Mismatch between property type and values"; }
    std::string operator()(const StreamExhausted&) const { return "Try to pull an already exhausted stream again"; }
    std::string operator()(const NotEnoughPointsForConcaveHull&) const {
        return "Cannot calculate the concave hull for less than 3 vertices";
    }
    std::string operator()(const PropertyNotFound&) const { return "Desired property was not found"; }
    std::string operator()(const NamedPropertyNotFound& e) const {
        return fmt::format("Property by the name of \"{}\" not found.", e.name);
    }
    std::string operator()(const BrokenConcaveHull&) const {
        return "Was not able to calculate the geometry hull of this object.";
    }
    std::string operator()(const NoPartsForCollection& e) const {
        return fmt::format(
            "At least one tile is required to create the collection from parts for geometry \"{} ({})\".",
            e.feature_name, e.feature_id);
    }
    std::string operator()(const EmptyCollection&) const { return "The collection is empty."; }
    std::string operator()(const InvalidRegionFlags&) const { return "Voxet Region Flags data is corrupt."; }
    std::string operator()(const InvalidGridOrientation&) const {
        return "Parallel vectors are not valid to describe a Grid.";
    }
    std::string operator()(const InvalidSGrid& e) const { return "Invalid SGrid: " + e.msg; }
    std::string operator()(const InvalidSGridPropertyOutputType&) const {
        return "It is currently not possible to create this output for point-based properties.";
    }
    std::string operator()(const InvalidElevationGrid& e) const {
        return "Voxet is not a valid elevation grid (" + e.msg + ")";
    }
    std::string operator()(const InvalidHex& e) const { return "Invalid hex code: " + e.hex; }
    // The index is printed as stored, with nothing added, so whoever fills line_idx decides
    // whether counting starts at 0 or 1.
    std::string operator()(const InvalidGeologicalProfile& e) const {
        return fmt::format("Invalid geological profile line {}: {}", e.line_idx, e.msg);
    }
    std::string operator()(const NormalizedZeroNormal&) const {
        return "Tried to normalize a zero normal. This might indicate that a geometry contains alternating normals";
    }
    // This text spans two lines: the broken value, then a line break, a tab and the three corners.
    // Code that expects one line per error has to allow for it.
    std::string operator()(const DegeneratedTriangle& e) const {
        return fmt::format("Encountered a degenerated triangle: {}\n\t {}", debug_form(e.broken),
                           points_list(e.vertices));
    }
};

// Kinds printed without fields give just their name, the others `Name { field: value }`. The
// doubled braces in the format strings are how fmt writes one literal brace. Text fields go
// through tev_helper::quoted, which marks where a value starts and ends even if it contains commas
// or braces.
struct DebugOf {
    std::string operator()(const PropertyTypeMismatch&) const { return "PropertyTypeMismatch"; }
    std::string operator()(const StreamExhausted&) const { return "StreamExhausted"; }
    std::string operator()(const NotEnoughPointsForConcaveHull&) const { return "NotEnoughPointsForConcaveHull"; }
    std::string operator()(const PropertyNotFound&) const { return "PropertyNotFound"; }
    std::string operator()(const NamedPropertyNotFound& e) const {
        return fmt::format("NamedPropertyNotFound {{ name: {} }}", tev_helper::quoted(e.name));
    }
    std::string operator()(const BrokenConcaveHull&) const { return "BrokenConcaveHull"; }
    // The name is quoted while the id goes to fmt as it is, so the two stay distinguishable in the
    // dump.
    std::string operator()(const NoPartsForCollection& e) const {
        return fmt::format("NoPartsForCollection {{ feature_name: {}, feature_id: {} }}",
                           tev_helper::quoted(e.feature_name),
                           e.feature_id);
    }
    std::string operator()(const EmptyCollection&) const { return "EmptyCollection"; }
    std::string operator()(const InvalidRegionFlags&) const { return "InvalidRegionFlags"; }
    // The sentence form leaves the axes out, so the rejected vectors can be read here.
    // GridOrientation::new_checked stores them in the order u, v, w.
    std::string operator()(const InvalidGridOrientation& e) const {
        return fmt::format("InvalidGridOrientation {{ axis: [{}, {}, {}] }}", debug_form(e.axis[0]),
                           debug_form(e.axis[1]), debug_form(e.axis[2]));
    }
    std::string operator()(const InvalidSGrid& e) const {
        return fmt::format("InvalidSGrid {{ msg: {} }}", tev_helper::quoted(e.msg));
    }
    std::string operator()(const InvalidSGridPropertyOutputType&) const { return "InvalidSGridPropertyOutputType"; }
    std::string operator()(const InvalidElevationGrid& e) const {
        return fmt::format("InvalidElevationGrid {{ msg: {} }}", tev_helper::quoted(e.msg));
    }
    std::string operator()(const InvalidHex& e) const {
        return fmt::format("InvalidHex {{ hex: {} }}", tev_helper::quoted(e.hex));
    }
    std::string operator()(const InvalidGeologicalProfile& e) const {
        return fmt::format("InvalidGeologicalProfile {{ line_idx: {}, msg: {} }}", e.line_idx,
                           tev_helper::quoted(e.msg));
    }
    std::string operator()(const NormalizedZeroNormal&) const { return "NormalizedZeroNormal"; }
    std::string operator()(const DegeneratedTriangle& e) const {
        return fmt::format("DegeneratedTriangle {{ broken: {}, vertices: {} }}", debug_form(e.broken),
                           points_list(e.vertices));
    }
};

} // namespace

std::string GeometryError::message() const { return std::visit(MessageOf{}, value()); }
std::string GeometryError::debug() const { return std::visit(DebugOf{}, value()); }

} // namespace tev_geometry
