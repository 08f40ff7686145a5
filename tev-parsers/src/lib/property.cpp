/*
 * Decides whether a column of a file can fill the property a caller asked for, and makes the empty
 * property if so. new_parser_property relies on check_parser_property, which tests the types
 * through converts, then the names, and yields the type of the new column.
 */
#include "tev_parsers/reader_interface.hpp"

#include <fmt/format.h>

namespace tev_parsers {

using tev_geometry::PropertyType;

PropertyType to_property_type(ParserPropertyType t) {
    switch (t) {
    case ParserPropertyType::Int64: return PropertyType::Integer;
    case ParserPropertyType::Float32: return PropertyType::Float32;
    case ParserPropertyType::Float64: return PropertyType::Float64;
    case ParserPropertyType::Bool: return PropertyType::Bool;
    case ParserPropertyType::String: return PropertyType::String;
    case ParserPropertyType::VecInt64: return PropertyType::VecInt;
    case ParserPropertyType::VecFloat32: return PropertyType::VecFloat32;
    case ParserPropertyType::VecFloat64: return PropertyType::VecFloat64;
    case ParserPropertyType::VecBool: return PropertyType::VecBool;
    case ParserPropertyType::Timestamp: return PropertyType::Timestamp;
    }
    // Only a value outside the enumerators gets here.
    tev_helper::invariant(false, "ParserPropertyType out of range");
    return PropertyType::Integer;
}

namespace {

// May values held natively as `native` fill a column of type `requested`?
bool converts(ParserPropertyType native, ParserPropertyType requested) {
    using P = ParserPropertyType;
    if (native == requested) return true;
    // The table is directed, not symmetric: Float32 may fill Float64, but Float64 may fill only
    // Int64 besides itself.
    switch (native) {
    case P::Int64: return requested == P::Float32 || requested == P::Float64;
    case P::Float32: return requested == P::Int64 || requested == P::Float64;
    case P::Float64: return requested == P::Int64;
    case P::String: return requested == P::Timestamp;
    // Bool, Timestamp and the vector types fill only a column of their own type, which the test at
    // the top has let through.
    default: return false;
    }
}

} // namespace

tev_helper::Result<PropertyType> check_parser_property(const CrossParseProperty& request, std::string_view name_in_file,
                                                       ParserPropertyType native) {
    // Checked before the names, so when both differ the error speaks of the type.
    if (!converts(native, request.property_type)) {
        return parser_fail(parser_error::IncompatibleProperties{
            fmt::format("Trying to parse a native {} property as {}. This is not permitted.", name(native),
                        name(request.property_type))});
    }
    if (name_in_file != request.name_in_file) {
        return parser_fail(parser_error::IncompatibleProperties{fmt::format(
            "Property names in crossparser do not match ({} vs {})", name_in_file, request.name_in_file)});
    }
    // The column gets the requested type, not the native one: Int64 values asked for as Float64 go
    // into a Float64 property.
    return to_property_type(request.property_type);
}

tev_helper::Result<tev_geometry::Property> new_parser_property(const CrossParseProperty& request,
                                                               std::string_view name_in_file,
                                                               ParserPropertyType native) {
    auto type = check_parser_property(request, name_in_file, native);
    if (!type) return std::unexpected(std::move(type).error());
    return tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(*type, name_in_file));
}

} // namespace tev_parsers
