#pragma once

// A reader written straight over the engine's senders, for the tests that
// drive the engine with readers of their own: the sink such a reader is
// given, the upload form of a requested property column, and the entry that
// runs the reader into an upload and finishes it. The project's readers go
// through their upload forms (tev_parsers/upload_sink.hpp) instead.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "tev_network/sending_geometry.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_network::sending_geometry {

// The upload form of a requested column (new_parser_property of the readers
// makes the in-memory one): after the same checks as the
// in-memory form, an empty upload buffer of the requested type, named as in
// the file.
inline tev_helper::Result<tev_geometry::PropertyBuffer> new_upload_property(
    const tev_parsers::CrossParseProperty& request, std::string_view name_in_file, tev_parsers::ParserPropertyType native) {
    auto type = tev_parsers::check_parser_property(request, name_in_file, native);
    if (!type) return std::unexpected(std::move(type).error());
    return tev_geometry::PropertyBuffer(*type, std::string(name_in_file));
}

// What a reader streams its feature into: opening it opens the request
// stream and sends the collection header; the reader pushes its parts into
// the sender and returns it.
template <typename Family>
struct UploadSink {
    using Output = std::unique_ptr<CollectionSender<Family>>;
    FeatureTransfer<Family>* transfer = nullptr;

    asio::awaitable<tev_helper::Result<Output>> open(GeometryMeta meta,
                                                     tev_geometry::PropertyList properties = {}) const {
        return open_collection(*transfer, std::move(meta), std::move(properties));
    }
};

// Runs the reader into the upload and finishes the collection it returns.
// A reader that fails drops its sender unfinished, which resets the stream:
// nothing is stored and the reader's error is the result.
template <typename Family>
asio::awaitable<tev_helper::Result<typename Family::Reply>>
parse_for_upload(const tev_parsers::Parser<UploadSink<Family>>& parser, std::filesystem::path input_dir,
                 std::string file_name, FeatureTransfer<Family>& transfer) {
    UploadSink<Family> sink{&transfer};
    auto out = co_await tev_parsers::run_parser(std::move(input_dir), parser, std::move(file_name), sink);
    if (!out) co_return std::unexpected(std::move(out.error()));
    if (!*out) co_return tev_helper::fail("Upload canceled");
    co_return co_await (*out)->finish();
}

} // namespace tev_network::sending_geometry
