#pragma once

// The reader factory: a file format and its parsing options become one
// reader object, in the form its caller feeds (into memory, or into the
// upload of a new feature or of an update). No file is read here; the
// requested property types are converted, then the format's reader
// descriptor (tev3_api/formats/registry.hpp, in the format's folder)
// checks the options its reader needs, completes its inputs and builds the
// reader: `memory` into memory, `upload` as the upload form that
// upload_reader_rows.hpp makes a parser of. A format whose reader is not in
// this build answers "The reader for {} files is not part of this build.",
// the formats that are only ever written "Parsing of {} files is not
// supported by this function.".

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev3_api/client_helper.hpp"
#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/formats/registry.hpp"
#include "tev3_api/parser_api/types.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev3_api::feature_api::boxed_parser_helper {

using client_helper::FileFormat;
using parser_api::types::FileParsingOptions;
using parser_api::types::PropertyCrossParseRequest;
using tev_parsers::ParserPropertyDeclaration;
using tev_parsers::ParserPropertyType;

inline constexpr std::string_view kTarget = "tev3_api::feature_api::boxed_parser_helper";
// The time format every converted request carries.
inline constexpr std::string_view kTimestampFormat = "%d.%m.%Y %H:%M:%S";

// ---- Shared steps of every form ----

// The feature-class property type as the readers' type; `Unknown` fails.
tev_helper::Result<ParserPropertyType> parser_property_type(feature_class_api::types::PropertyDataType type);

// One reader request per cross-parse request, in order.
tev_helper::Result<std::vector<ParserPropertyDeclaration>> parser_property_requests(
    const std::vector<PropertyCrossParseRequest>& requests);

// The server feature type the IFC and RESQML readers take; absent stands
// for "undefined" (SubdividedGeometry, Unknown, or no type given).
std::optional<feature_class_api::types::FeatureType> reader_feature_type(
    std::optional<feature_class_api::types::FeatureType> fc_geometry_type);

tev_helper::Error reader_not_built(FileFormat format);
tev_helper::Error parsing_not_supported(FileFormat format);
// The refusal for a format without a reader descriptor: registered as only
// ever written, `parsing_not_supported`; a number no format has, or a read
// format whose descriptor this build lacks, `reader_not_built`.
tev_helper::Error no_reader(FileFormat format);

// The debug form of the options as the construction event shows it: the
// fields that are set, by name.
std::string options_debug(const FileParsingOptions& options);

// What a descriptor's reader is built from (tev3_api/formats/reader_inputs.hpp).
using formats::ReaderInputs;

// The reader of one sink form, from its descriptor: the in-memory form
// here, an upload form specialised beside its sink (upload_reader_rows.hpp).
template <typename Sink>
struct ReaderBuild;

template <>
struct ReaderBuild<tev_parsers::MemorySink> {
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> build(const formats::ReaderDescriptor& reader,
                                                                   ReaderInputs in) {
        return reader.memory != nullptr ? reader.memory(std::move(in)) : nullptr;
    }
};

// ---- The factory ----

// Builds the reader of `file_format` in the form of `Sink`. The options are
// consumed; `temporal_z_axis` (true: times, false: heights, absent: not
// known) is handed on unchanged to the readers that take it.
template <typename Sink>
asio::awaitable<tev_helper::Result<tev_parsers::BoxedParser<Sink>>> construct_parser_for_unguarded(
    FileFormat file_format, FileParsingOptions options, std::optional<bool> temporal_z_axis);

// Whatever building a reader throws comes back as its error.
template <typename Sink>
asio::awaitable<tev_helper::Result<tev_parsers::BoxedParser<Sink>>> construct_parser_for(
    FileFormat file_format, FileParsingOptions options, std::optional<bool> temporal_z_axis) {
    try {
        co_return co_await construct_parser_for_unguarded<Sink>(file_format, std::move(options), temporal_z_axis);
    } catch (...) {
        co_return std::unexpected(tev_helper::error_of_exception(std::current_exception(),
                                                                 client_helper::name(file_format), "its reader",
                                                                 tev_helper::Access::Reading));
    }
}

template <typename Sink>
asio::awaitable<tev_helper::Result<tev_parsers::BoxedParser<Sink>>> construct_parser_for_unguarded(
    FileFormat file_format, FileParsingOptions options, std::optional<bool> temporal_z_axis) {
    auto requests = parser_property_requests(options.crossparse_properties);
    if (!requests) co_return std::unexpected(std::move(requests.error()));
    auto feature_type = reader_feature_type(options.fc_geometry_type);
    TEV_DEBUG(kTarget, "Construct parser", tev_helper::log::field("file_format", client_helper::name(file_format)),
              tev_helper::log::field("options", options_debug(options)));
    const formats::ReaderDescriptor* reader = formats::reader(file_format);
    if (reader == nullptr) co_return std::unexpected(no_reader(file_format));
    ReaderInputs in{std::move(*requests), std::move(options), feature_type, temporal_z_axis, {}};
    if (reader->prepare != nullptr) {
        if (auto prepared = co_await reader->prepare(in); !prepared) co_return std::unexpected(std::move(prepared.error()));
    }
    auto built = ReaderBuild<Sink>::build(*reader, std::move(in));
    if (built == nullptr) co_return std::unexpected(reader_not_built(file_format));
    co_return built;
}

// The in-memory form, which every recursive construction also builds.
asio::awaitable<tev_helper::Result<tev_parsers::BoxedParser<tev_parsers::MemorySink>>> construct_parser(
    FileFormat file_format, FileParsingOptions options, std::optional<bool> temporal_z_axis);

} // namespace tev3_api::feature_api::boxed_parser_helper
