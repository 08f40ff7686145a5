#pragma once

// The readers' property types and a caller's request for a property column
// of a given name and type. Kept free of everything but the standard
// library, so that the client library's options and the readers share them
// without one linking the other.

#include <cstdint>
#include <string>
#include <string_view>

namespace tev_parsers {

// The value type in which a reader declares a property. Its order differs
// from the geometry model's PropertyType (Float32 before Float64): the two
// correspond by name, never by number.
enum class ParserPropertyType : std::uint8_t {
    Int64 = 0,
    Float32 = 1,
    Float64 = 2,
    Bool = 3,
    String = 4,
    VecInt64 = 5,
    VecFloat32 = 6,
    VecFloat64 = 7,
    VecBool = 8,
    Timestamp = 9,
};

// "Int64", "Float32", ... as messages show the type.
constexpr std::string_view name(ParserPropertyType t) {
    switch (t) {
    case ParserPropertyType::Int64: return "Int64";
    case ParserPropertyType::Float32: return "Float32";
    case ParserPropertyType::Float64: return "Float64";
    case ParserPropertyType::Bool: return "Bool";
    case ParserPropertyType::String: return "String";
    case ParserPropertyType::VecInt64: return "VecInt64";
    case ParserPropertyType::VecFloat32: return "VecFloat32";
    case ParserPropertyType::VecFloat64: return "VecFloat64";
    case ParserPropertyType::VecBool: return "VecBool";
    case ParserPropertyType::Timestamp: return "Timestamp";
    }
    return "Unknown";
}

// A caller's request for one property column: the name as the file must
// spell it, the time format that belongs to it and the wanted type.
struct ParserPropertyDeclaration {
    std::string name_in_file;
    std::string timestamp_format;
    ParserPropertyType property_type = ParserPropertyType::Int64;
    friend bool operator==(const ParserPropertyDeclaration&, const ParserPropertyDeclaration&) = default;
};
using CrossParseProperty = ParserPropertyDeclaration;

} // namespace tev_parsers
