/*
 * Lists the features a geometry file holds, without handing out the models themselves, by
 * translating between the client's types and those of the format readers. A call enters at
 * read_feature_headers, which sets up the memory account and the exception guard, then goes to the
 * unguarded function that looks up the format's reader descriptor. The requested feature type is
 * turned into a reader kind on the way in, and each header the reader returns is turned into a
 * ParsedFeatureHeader on the way out. The listing is all or nothing: the first error ends it and
 * no partial list is returned.
 */
#include "tev3_api/client_helper.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_helper/guard.hpp"

#include "tev3_api/formats/registry.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <system_error>

namespace tev3_api::client_helper {

namespace fs = std::filesystem;
using feature_class_api::types::PropertyDataType;

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a reader type is added. A value outside the listed ones falls through to Unknown. Unlike an
// unknown attribute kind, this does not fail the header.
PropertyDataType property_type(ReaderPropertyType t) {
    switch (t) {
    case ReaderPropertyType::Int64: return PropertyDataType::Int;
    case ReaderPropertyType::Float32: return PropertyDataType::Float32;
    case ReaderPropertyType::Float64: return PropertyDataType::Float64;
    case ReaderPropertyType::Bool: return PropertyDataType::Bool;
    case ReaderPropertyType::String: return PropertyDataType::String;
    case ReaderPropertyType::VecInt64: return PropertyDataType::VecInt;
    case ReaderPropertyType::VecFloat32: return PropertyDataType::VecFloat32;
    case ReaderPropertyType::VecFloat64: return PropertyDataType::VecFloat64;
    case ReaderPropertyType::VecBool: return PropertyDataType::VecBool;
    case ReaderPropertyType::Timestamp: return PropertyDataType::Timestamp;
    }
    return PropertyDataType::Unknown;
}

} // namespace

std::string_view name(FileFormat format) { return formats::name(format); }

// Gives the filter that is passed to a reader. Undefined means "any kind" here, in a request,
// while parsed_header_from_parser treats the same value in a reader's answer as an error.
ReaderGeometryKind reader_kind(ApiFeatureType requested) {
    switch (requested) {
    case ApiFeatureType::PointSet: return ReaderGeometryKind::PointSet;
    case ApiFeatureType::Tin: return ReaderGeometryKind::Tin;
    case ApiFeatureType::MultiLine: return ReaderGeometryKind::MultiLine;
    case ApiFeatureType::Tetrahedral: return ReaderGeometryKind::Tetrahedral;
    case ApiFeatureType::Voxet: return ReaderGeometryKind::Voxet;
    case ApiFeatureType::SGrid: return ReaderGeometryKind::SGrid;
    case ApiFeatureType::Profile: return ReaderGeometryKind::Profile;
    case ApiFeatureType::ElevationGrid: return ReaderGeometryKind::ElevationGrid;
    case ApiFeatureType::Segy2D: return ReaderGeometryKind::Segy2D;
    case ApiFeatureType::Segy3D: return ReaderGeometryKind::Segy3D;
    // A collection of parts, or a kind this client does not know, asks
    // for models of any kind.
    case ApiFeatureType::SubdividedGeometry:
    case ApiFeatureType::Unknown: return ReaderGeometryKind::Undefined;
    }
    return ReaderGeometryKind::Undefined;
}

// Takes the header by value because its strings are moved into the result piece by piece. A
// failure halfway discards both the partly emptied header and the partly filled result, so the
// caller sees only the error.
tev_helper::Result<ParsedFeatureHeader> parsed_header_from_parser(ModelHeader header) {
    ParsedFeatureHeader out;
    out.attributes.reserve(header.attributes.size());
    for (auto& a : header.attributes) {
        // The kind arrives as a plain number, of which 1 to 5 are accepted. For example, 3 becomes
        // Text, while 0 or 6 fails the whole header, even if its other attributes are good.
        AttributeKind kind{};
        switch (a.kind) {
        case 1: kind = AttributeKind::Integer; break;
        case 2: kind = AttributeKind::Float; break;
        case 3: kind = AttributeKind::Text; break;
        case 4: kind = AttributeKind::Boolean; break;
        case 5: kind = AttributeKind::TimeStamp; break;
        default: return tev_helper::fail("Unknown parser attribute kind.");
        }
        out.attributes.push_back(ParsedAttribute{std::move(a.name), std::move(a.value), kind});
    }
    out.properties.reserve(header.properties.size());
    for (auto& p : header.properties) {
        out.properties.push_back(ParsedProperty{std::move(p.name), std::nullopt, p.alignment, property_type(p.type)});
    }
    // The reverse of reader_kind for the ten concrete kinds. A new geometry kind needs a case in
    // both switches, or it could be requested but not reported, or the other way round.
    switch (header.geometry_kind) {
    case ReaderGeometryKind::PointSet: out.geometry_type = ApiFeatureType::PointSet; break;
    case ReaderGeometryKind::MultiLine: out.geometry_type = ApiFeatureType::MultiLine; break;
    case ReaderGeometryKind::Tin: out.geometry_type = ApiFeatureType::Tin; break;
    case ReaderGeometryKind::Tetrahedral: out.geometry_type = ApiFeatureType::Tetrahedral; break;
    case ReaderGeometryKind::Voxet: out.geometry_type = ApiFeatureType::Voxet; break;
    case ReaderGeometryKind::SGrid: out.geometry_type = ApiFeatureType::SGrid; break;
    case ReaderGeometryKind::Profile: out.geometry_type = ApiFeatureType::Profile; break;
    case ReaderGeometryKind::ElevationGrid: out.geometry_type = ApiFeatureType::ElevationGrid; break;
    case ReaderGeometryKind::Segy2D: out.geometry_type = ApiFeatureType::Segy2D; break;
    case ReaderGeometryKind::Segy3D: out.geometry_type = ApiFeatureType::Segy3D; break;
    // A reader that leaves the kind open has read a file it could not
    // classify: an error for this file, not a stop.
    case ReaderGeometryKind::Undefined: return tev_helper::fail("internal error: entered unreachable code");
    }
    out.name = std::move(header.name);
    out.text_pairs = std::move(header.text_pairs);
    out.optional_text = std::move(header.optional_text);
    out.srs = std::move(header.srs);
    out.byte_range = header.byte_range;
    out.color = header.color;
    out.code = header.code;
    return out;
}

namespace {
// Declared ahead so that read_feature_headers can call it. The later unnamed namespace block
// defines this same function, so the two signatures must stay identical; a differing one would
// declare a separate overload.
tev_helper::Result<std::vector<ParsedFeatureHeader>> read_feature_headers_unguarded(FileFormat format,
                                                                                   ApiFeatureType requested,
                                                                                   const fs::path& directory,
                                                                                   const std::string& file_name);
}  // namespace

// Whatever a header reader throws comes back as the listing's error naming
// the file. The listing is a read like any other: it runs inside an
// account of its own (or of the read it is part of), so a reader that
// builds the whole model to list it is held to the budget as its read is.
tev_helper::Result<std::vector<ParsedFeatureHeader>> read_feature_headers(FileFormat format, ApiFeatureType requested,
                                                                         const fs::path& directory,
                                                                         const std::string& file_name) {
    // An account that is already current is reused, so a listing done as part of a larger read
    // counts against that read's budget. Only a listing that stands alone gets a new account,
    // labelled with the file name.
    auto account = tev_helper::current_memory_account();
    if (!account) account = std::make_shared<tev_helper::MemoryAccount>(file_name, tev_helper::memory_budget(), true);
    // The scope must be entered before the guarded call and outlive it, since check_read_memory
    // inside the lambda takes no account as argument and depends on the current one.
    const tev_helper::MemoryAccountScope scope(account);
    return tev_helper::guard_entry(
        file_name, "its headers", tev_helper::Access::Reading,
        [&]() -> tev_helper::Result<std::vector<ParsedFeatureHeader>> {
            auto headers = read_feature_headers_unguarded(format, requested, directory, file_name);
            // The reader's own error goes out first, so the memory check below cannot replace it
            // with a less specific one.
            if (!headers) return headers;
            // Checked once more after the reader has finished: a listing that succeeded is still
            // turned into an error if this check fails, and its headers are dropped.
            if (auto measured = tev_helper::check_read_memory(); !measured) {
                return std::unexpected(std::move(measured).error());
            }
            return headers;
        });
}

namespace {
tev_helper::Result<std::vector<ParsedFeatureHeader>> read_feature_headers_unguarded(FileFormat format,
                                                                                   ApiFeatureType requested,
                                                                                   const fs::path& directory,
                                                                                   const std::string& file_name) {
    // The listing of the format's reader descriptor; a format that is only
    // written, or a number no format has, has none.
    const formats::ReaderDescriptor* reader = formats::reader(format);
    // Two different refusals. Without a descriptor the shared text is used; a descriptor without a
    // header function supplies its own text in no_headers, which can name the reason for that
    // format. Both checks must come before the call through the function pointer below.
    if (reader == nullptr) return tev_helper::fail(std::string(formats::kNoHeaderReader));
    if (reader->headers == nullptr) return tev_helper::fail(std::string(reader->no_headers));
    // Selecting by kind is left entirely to the reader. The headers it returns are not compared
    // with the requested type again here.
    auto headers = reader->headers(reader_kind(requested), directory, file_name);
    if (!headers) return std::unexpected(std::move(headers).error());
    std::vector<ParsedFeatureHeader> out;
    out.reserve(headers->size());
    for (auto& h : *headers) {
        auto parsed = parsed_header_from_parser(std::move(h));
        // One header that cannot be translated fails the listing of the whole file. With three
        // headers of which the second has attribute kind 9, the first is discarded too and the
        // third is never looked at.
        if (!parsed) return std::unexpected(std::move(parsed).error());
        out.push_back(std::move(*parsed));
    }
    return out;
}
}  // namespace

} // namespace tev3_api::client_helper
