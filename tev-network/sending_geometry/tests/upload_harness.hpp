#pragma once

// What every reader's upload test does: run the reader's upload form into a
// new feature or an update of one, then download the stored feature whole
// to compare it with the same file read into memory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_network::sending_geometry::upload_harness {

using CreateSink = tev_writers::FeatureTransfer<UploadClient<CreateFamily>, std::string, std::shared_ptr<void>>;
using UpdateSink = tev_writers::FeatureTransfer<UploadClient<UpdateFamily>, std::string, std::shared_ptr<void>>;

// How a failed read is reported: its whole message or only its root cause.
enum class Report { Message, Root };

// Runs `reader` over dir/file into `sink`: a new feature, whose id goes to
// `*created` when it is given, or an update. "ok" or the failure.
// `reader` must outlive the awaited call (a named local of the caller).
template <typename Family, typename Reader, typename Sink>
asio::awaitable<std::string> run_upload(const Reader& reader, std::filesystem::path dir, std::string file, Sink sink,
                                        std::int64_t* created = nullptr, Report read_failure = Report::Message) {
    tev_helper::Result<std::unique_ptr<CollectionSender<Family>>> sender = tev_helper::fail("no entry ran");
    if constexpr (std::is_same_v<Family, CreateFamily>) {
        sender = co_await tev_writers::parse_for_new_feature(reader, std::move(dir), std::move(file), std::move(sink));
    } else {
        sender = co_await tev_writers::parse_for_update(reader, std::move(dir), std::move(file), std::move(sink));
    }
    if (!sender) co_return read_failure == Report::Root ? sender.error().root() : sender.error().message();
    if (!*sender) co_return "nothing read";
    auto reply = co_await (*sender)->finish();
    if (!reply) co_return reply.error().message();
    if constexpr (std::is_same_v<Family, CreateFamily>) {
        if (created != nullptr) *created = reply->description().id();
    }
    co_return "ok";
}

// The stored feature downloaded whole; it must come as a collection.
inline asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> download_collection(
    tev3_api::TevApi& api, std::int64_t id) {
    LoadFeature2Request req;
    req.set_feature_id(id);
    auto d = co_await tev3_api::feature_api::load_feature_stream(api, req);
    if (!d) co_return std::unexpected(std::move(d.error()));
    auto g = co_await (*d)->into_buffered_geometry();
    if (!g) co_return std::unexpected(std::move(g.error()));
    auto* c = g->get_if<tev_geometry::GeometryKind::SubdividedGeometry>();
    if (c == nullptr) co_return tev_helper::fail("not a collection");
    co_return std::move(*c);
}

// The stored feature as `describe` writes a collection, or "download: "
// and the failure.
template <typename Describe>
asio::awaitable<std::string> download_described(tev3_api::TevApi& api, std::int64_t id, Describe describe) {
    auto c = co_await download_collection(api, id);
    if (!c) co_return "download: " + c.error().message();
    co_return describe(*c);
}

} // namespace tev_network::sending_geometry::upload_harness
