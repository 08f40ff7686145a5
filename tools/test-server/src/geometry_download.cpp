/*
 * Serves a feature's stored geometry stream as a server-streaming call, one item per reply. The
 * handler looks the feature up under the store's mutex, fixes the number of items, then sends them
 * in order with a hook before each item and one after the last. When the options ask for it and
 * the stream is a collection of one part, a reshaped private copy is sent instead of the stored
 * items.
 */
#include "geometry_download.hpp"

#include <fmt/format.h>

namespace test_server {

using grpc::Status;
using grpc::StatusCode;

namespace {

// A stored collection of exactly one part: its header position and footer.
bool one_part_collection(const std::vector<LoadFeatureStream>& s) {
    // The smallest match is a collection header, a part header and a closing footer, hence three
    // items.
    if (s.size() < 3 || !s.front().has_header() || !s.back().has_footer()) return false;
    const auto t = s.front().header().feature_type();
    if (t != FeatureType_SubdividedGeometry && t != FeatureType_Profile) return false;
    int parts = 0;
    for (const auto& m : s)
        if (m.has_header() && m.header().has_belongs_to()) ++parts;
    // The second item must be the part's header, because download_items() drops the first item and
    // edits the one that then leads.
    return parts == 1 && s[1].has_header();
}

}  // namespace

std::vector<LoadFeatureStream> download_items(const std::vector<LoadFeatureStream>& stored,
                                              const DownloadOptions& options) {
    // Streams that don't qualify are returned as an unchanged copy, so callers need no separate
    // case for them.
    if (!options.single_geometry || !one_part_collection(stored)) return stored;
    // Drops the collection's header and footer: five stored items become three, led by the part
    // header.
    std::vector<LoadFeatureStream> out(stored.begin() + 1, stored.end() - 1);
    auto* h = out.front().mutable_header();
    h->clear_belongs_to();
    if (options.single_geometry_count) h->set_subgeometry_count(1);
    else h->clear_subgeometry_count();
    return out;
}

void register_load_feature2(Registry& registry, Store& store, const DownloadOptions& options) {
    const std::string path = "/TevFeatureApi/load_feature2";
    registry.add(Method{
        path, CallKind::ServerStreaming, LoadFeature2Request::descriptor(), LoadFeatureStream::descriptor(),
        [&store, options](Call& c) -> Status {
            LoadFeature2Request req;
            if (!c.read(req)) {
                // A recorded read error takes precedence over the generic answer for a call that
                // carried no request.
                if (c.read_error) return *c.read_error;
                return Status(StatusCode::INTERNAL, "Missing request message");
            }
            // The single-geometry form changes the whole stream's frame, so
            // it is made up front; otherwise each item is copied out of the
            // store only when its turn comes.
            std::optional<std::vector<LoadFeatureStream>> reshaped;
            std::size_t count = 0;
            {
                // The lock ends with this block, so no client write happens while it is held.
                std::lock_guard lock(store.mutex);
                auto it = store.features.find(req.feature_id());
                if (it == store.features.end())
                    return Status(StatusCode::NOT_FOUND, fmt::format("Feature {} not found", req.feature_id()));
                const auto& stream = it->second.geometry_stream;
                if (stream.empty())
                    return Status(StatusCode::FAILED_PRECONDITION,
                                  fmt::format("Feature {} holds no streamed geometry on the test server",
                                              req.feature_id()));
                // Testing the shape first avoids copying the whole stream when it would come back
                // unchanged.
                if (options.single_geometry && one_part_collection(stream)) reshaped = download_items(stream, options);
                count = reshaped ? reshaped->size() : stream.size();
            }
            for (std::size_t k = 0; k < count; ++k) {
                const auto sent = static_cast<std::int64_t>(k);
                // The hook can end the call before any item, including the first; its status
                // becomes the call's result.
                if (auto end = c.before_sending(sent)) return *end;
                LoadFeatureStream item;
                if (reshaped) {
                    item = (*reshaped)[k];
                } else {
                    std::lock_guard lock(store.mutex);
                    // The feature is looked up again for each item, since an iterator from an
                    // earlier lock may no longer be valid.
                    auto it = store.features.find(req.feature_id());
                    // Replaced by an update meanwhile: that is a new stream.
                    if (it == store.features.end() || k >= it->second.geometry_stream.size())
                        return Status(StatusCode::ABORTED, "The feature changed during the download");
                    item = it->second.geometry_stream[k];
                }
                if (!c.write_reply(item, sent)) return Status(StatusCode::CANCELLED, "client gone");
            }
            return c.after_sending(static_cast<std::int64_t>(count));
        }});
}

}  // namespace test_server
