/*
 * Turns a parser error into text in two forms: a message to show and a debug form that names the
 * error's type and fields. ParserError holds one of several structs, and both forms pick the text
 * with std::visit over a function object with one overload per struct, so an error added to the
 * set does not compile until both objects handle it. Strings go in as they are for the message and
 * quoted for the debug form. Numbers take the same path, message_number, in both.
 */
#include "tev_parsers/error.hpp"

#include <fmt/format.h>

#include "tev_helper/number_text.hpp"
#include "tev_helper/quoted.hpp"

namespace tev_parsers {

using namespace parser_error;

std::string message_number(double value) { return tev_helper::number_text(value); }

namespace {


// Passing the finished text to fmt keeps fmt's own rule for doubles out of the messages; each
// double below has to go through this.
const auto num = message_number;

// The wording is part of the result, down to spaces: a `t` of "abc" gives "invalid syntax: 'abc'
// ", with a space after the closing quote. Code that compares messages sees any change here.
struct MessageOf {
    std::string operator()(const InvalidSyntax& e) const { return fmt::format("invalid syntax: '{}' ", e.t); }
    std::string operator()(const InvalidFile& e) const { return fmt::format("invalid file : '{}'", e.filename); }
    std::string operator()(const InvalidGeometry& e) const {
        return fmt::format("File (type: {}) cannot be parsed into a valid geometry: {}.", e.f_type, e.msg);
    }
    std::string operator()(const IncompleteFile&) const { return "The file is incomplete"; }
    std::string operator()(const VoxetNotOrthogonal&) const {
        return "Voxet axes are not orthogonal! Non-Orthogonal Voxets are not supported currently.";
    }
    std::string operator()(const OneDimensionalVoxet&) const { return "One dimensional grids are not yet supported."; }
    std::string operator()(const BrokenGSurf& e) const { return "GSurf is broken: " + e.msg; }
    std::string operator()(const IncompatibleProperties& e) const { return "Incompatible properties: " + e.msg; }
    std::string operator()(const IncompatibleZAxis& e) const {
        return fmt::format("Z-axis type is incompatible with geometry, parsing options or feature class: {}.", e.msg);
    }
    std::string operator()(const InvalidTimestamp& e) const {
        return fmt::format("Expected timestamp in the `{}`, got {}", e.format, e.timestamp);
    }
    // Child comes first in the sentence, whereas the struct is filled root first, as
    // open_local_file does.
    std::string operator()(const NonLocalPath& e) const {
        return fmt::format("Requested a non-local path: {} is not a subdirectory of {}", e.child, e.root);
    }
    std::string operator()(const ProfilePointOutsideOfPositionLine& e) const {
        return fmt::format("Point outside of tolerated line length (Max len = {}, point length = {})",
                           num(e.max_accepted_length), num(e.point_length));
    }
    // Puts the measured distance before the accepted one; DebugOf writes the same two fields the
    // other way round, so the arguments cannot be copied between them.
    std::string operator()(const ProfilePointOutsideOfEpsilonDistance& e) const {
        return fmt::format("Point located outside of epsilon distance. Distance: {}, Accepted distance: {}",
                           num(e.point_distance), num(e.epsilon_distance));
    }
    std::string operator()(const ProfileInputBoxTooShifted& e) const {
        return fmt::format("Bounding Box origin outside of tolerated margin. {}, Tolerated distance: {}",
                           num(e.translation_length), num(e.accepted_distance));
    }
    std::string operator()(const ProfileInputBoxTooLarge& e) const {
        return fmt::format("Bounding Box size outside of tolerated margin. x: {}, y: {}, Tolerated scale: {}",
                           num(e.box_scaling.first), num(e.box_scaling.second), num(e.margin));
    }
};

// Writes the type name, then the fields by name in braces; `{{` and `}}` are how fmt spells a
// literal brace. A BrokenGSurf comes out as BrokenGSurf { msg: ... } with the quoted text in place
// of the dots.
struct DebugOf {
    std::string operator()(const InvalidSyntax& e) const {
        return fmt::format("InvalidSyntax {{ t: {} }}", tev_helper::quoted(e.t));
    }
    std::string operator()(const InvalidFile& e) const {
        return fmt::format("InvalidFile {{ filename: {} }}", tev_helper::quoted(e.filename));
    }
    std::string operator()(const InvalidGeometry& e) const {
        return fmt::format("InvalidGeometry {{ f_type: {}, msg: {} }}", tev_helper::quoted(e.f_type),
                           tev_helper::quoted(e.msg));
    }
    // A struct without fields is written as its bare name, without braces.
    std::string operator()(const IncompleteFile&) const { return "IncompleteFile"; }
    std::string operator()(const VoxetNotOrthogonal&) const { return "VoxetNotOrthogonal"; }
    std::string operator()(const OneDimensionalVoxet&) const { return "OneDimensionalVoxet"; }
    std::string operator()(const BrokenGSurf& e) const {
        return fmt::format("BrokenGSurf {{ msg: {} }}", tev_helper::quoted(e.msg));
    }
    std::string operator()(const IncompatibleProperties& e) const {
        return fmt::format("IncompatibleProperties {{ msg: {} }}", tev_helper::quoted(e.msg));
    }
    std::string operator()(const IncompatibleZAxis& e) const {
        return fmt::format("IncompatibleZAxis {{ msg: {} }}", tev_helper::quoted(e.msg));
    }
    std::string operator()(const InvalidTimestamp& e) const {
        return fmt::format("InvalidTimestamp {{ format: {}, timestamp: {} }}", tev_helper::quoted(e.format),
                           tev_helper::quoted(e.timestamp));
    }
    std::string operator()(const NonLocalPath& e) const {
        return fmt::format("NonLocalPath {{ root: {}, child: {} }}", tev_helper::quoted(e.root),
                           tev_helper::quoted(e.child));
    }
    std::string operator()(const ProfilePointOutsideOfPositionLine& e) const {
        return fmt::format("ProfilePointOutsideOfPositionLine {{ max_accepted_length: {}, point_length: {} }}",
                           num(e.max_accepted_length), num(e.point_length));
    }
    std::string operator()(const ProfilePointOutsideOfEpsilonDistance& e) const {
        return fmt::format("ProfilePointOutsideOfEpsilonDistance {{ epsilon_distance: {}, point_distance: {} }}",
                           num(e.epsilon_distance), num(e.point_distance));
    }
    std::string operator()(const ProfileInputBoxTooShifted& e) const {
        return fmt::format("ProfileInputBoxTooShifted {{ translation_length: {}, accepted_distance: {} }}",
                           num(e.translation_length), num(e.accepted_distance));
    }
    // The pair goes in parentheses, x before y, since it is one field with two numbers.
    std::string operator()(const ProfileInputBoxTooLarge& e) const {
        return fmt::format("ProfileInputBoxTooLarge {{ box_scaling: ({}, {}), margin: {} }}", num(e.box_scaling.first),
                           num(e.box_scaling.second), num(e.margin));
    }
};

} // namespace

// Builds a new string on each call; nothing is cached in the error.
std::string ParserError::message() const { return std::visit(MessageOf{}, value()); }
std::string ParserError::debug() const { return std::visit(DebugOf{}, value()); }

} // namespace tev_parsers
