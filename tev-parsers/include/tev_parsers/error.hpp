#pragma once

// ParserError: why a file cannot be read, apart from plain input/output
// failures. Each travels inside tev_helper::Error as its typed cause, so a
// caller far up tests the variant with `parser_cause(e)` without parsing
// the text; the report's text is the variant's message.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "tev_helper/typed_error.hpp"

namespace tev_parsers {

namespace parser_error {
struct InvalidSyntax {
    std::string t;
};
struct InvalidFile {
    std::string filename;
};
struct InvalidGeometry {
    std::string f_type;
    std::string msg;
};
struct IncompleteFile {};
struct VoxetNotOrthogonal {};
struct OneDimensionalVoxet {};
struct BrokenGSurf {
    std::string msg;
};
struct IncompatibleProperties {
    std::string msg;
};
struct IncompatibleZAxis {
    std::string msg;
};
struct InvalidTimestamp {
    std::string format;
    std::string timestamp;
};
struct NonLocalPath {
    std::string root;
    std::string child;
};
struct ProfilePointOutsideOfPositionLine {
    double max_accepted_length = 0.0;
    double point_length = 0.0;
};
struct ProfilePointOutsideOfEpsilonDistance {
    double epsilon_distance = 0.0;
    double point_distance = 0.0;
};
struct ProfileInputBoxTooShifted {
    double translation_length = 0.0;
    double accepted_distance = 0.0;
};
struct ProfileInputBoxTooLarge {
    std::pair<double, double> box_scaling{0.0, 0.0};
    double margin = 0.0;
};
} // namespace parser_error

class ParserError : public tev_helper::TypedError<ParserError, parser_error::InvalidSyntax, parser_error::InvalidFile, parser_error::InvalidGeometry,
                                 parser_error::IncompleteFile, parser_error::VoxetNotOrthogonal,
                                 parser_error::OneDimensionalVoxet, parser_error::BrokenGSurf,
                                 parser_error::IncompatibleProperties, parser_error::IncompatibleZAxis,
                                 parser_error::InvalidTimestamp, parser_error::NonLocalPath,
                                 parser_error::ProfilePointOutsideOfPositionLine,
                                 parser_error::ProfilePointOutsideOfEpsilonDistance,
                                 parser_error::ProfileInputBoxTooShifted, parser_error::ProfileInputBoxTooLarge> {
public:
    using TypedError::TypedError;

    // The user-facing message.
    [[nodiscard]] std::string message() const;
    // Variant name and fields in record notation, texts quoted.
    [[nodiscard]] std::string debug() const;
};

// `return parser_fail(parser_error::IncompleteFile{});`
inline std::unexpected<tev_helper::Error> parser_fail(ParserError e) {
    return std::unexpected<tev_helper::Error>(e.into_error());
}

// The ParserError inside an error value, or nullptr.
inline const ParserError* parser_cause(const tev_helper::Error& e) { return e.cause_as<ParserError>(); }

// A number as messages write it: the shortest decimal form that reads back
// as the same value, without exponent, whole values without a decimal
// point; non-finite values as "NaN", "inf" and "-inf".
std::string message_number(double value);

} // namespace tev_parsers
