// The texture methods of the test server.
//
// Upload: header (id = eight zero bytes, geom_id a feature), chunks with ids
// 1, 2, ... without gap, `EndFileStream` named as the header's path,
// `EndTransfer` last; the data must add up to `file_size`. A refusal is
// INVALID_ARGUMENT "message N: <rule>" (N counts from 0) at the first
// broken rule. The file is stored under the last path element of the
// header's path once the reply has gone out; an update replaces it.
//
// Download: header (file name and size, or `no_textures` alone), chunks
// with ids 1, 2, ... of at most `texture_chunk_size` bytes, `EndFileStream`,
// `EndTransfer`.

#include "textures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace test_server {

namespace {

using grpc::Status;
using grpc::StatusCode;

// Shared by the rules in `on_message`, which know the message's place in the stream. `finish` is
// given no index, so its refusals are plain statuses without "message N".
Status refuse(std::size_t index, const std::string& rule) {
    return Status(StatusCode::INVALID_ARGUMENT, fmt::format("message {}: {}", index, rule));
}

// One object serves one call, as the factory below makes a new one each time. Bytes gather in
// `data_`, private to the call; the store changes only when the commit made by `finish` runs, so a
// refused or broken upload leaves it as it was.
class TextureUpload {
public:
    explicit TextureUpload(Store& store) : s_(store) {}

    Status on_message(StreamTextureRequest& m, std::size_t index) {
        if (done_) return refuse(index, "nothing may follow the end of the transfer");
        if (index == 0) {
            if (!m.has_header()) return refuse(index, "the first message of a texture upload must be its header");
            header_ = m.header();
            // Length counts as well as content: an empty id is refused like eight bytes of 1.
            if (header_.id() != std::string(8, '\0'))
                return refuse(index, "the header's id must be the eight bytes of the counter 0");
            {
                // An early check, so an unknown feature is refused before its data is sent. The
                // block drops the lock again, since none may be held between messages; `finish`
                // therefore looks the feature up once more.
                std::lock_guard lock(s_.mutex);
                if (!s_.features.count(header_.geom_id()))
                    return Status(StatusCode::NOT_FOUND, fmt::format("Feature {} not found", header_.geom_id()));
            }
            return Status::OK;
        }
        switch (m.payload_case()) {
            case StreamTextureRequest::kHeader:
                return refuse(index, "only the first message of a texture upload may be a header");
            case StreamTextureRequest::kFileChunk: {
                if (file_ended_) return refuse(index, "texture data after the end of the file");
                const auto& c = m.file_chunk();
                if (c.id() != next_chunk_)
                    return refuse(index, fmt::format("chunk id {} where {} was due", c.id(), next_chunk_));
                ++next_chunk_;
                // Checked before appending, so the buffer cannot outgrow the announced size. With
                // 1500000 announced, chunks of 700000, 700000 and 100000 pass, and one byte more
                // is refused.
                if (data_.size() + c.data().size() > header_.file_size())
                    return refuse(index, fmt::format("more than the {} bytes announced", header_.file_size()));
                data_ += c.data();
                return Status::OK;
            }
            case StreamTextureRequest::kEndFileStream:
                if (file_ended_) return refuse(index, "the file has ended already");
                if (m.end_file_stream().name() != header_.tex_file_path())
                    return refuse(index, "the end of the file must name the header's path");
                file_ended_ = true;
                return Status::OK;
            case StreamTextureRequest::kEmptyPayload:
                // `done_` is thus set only after `file_ended_`, which is why `finish` tests
                // `done_` alone.
                if (!file_ended_) return refuse(index, "the transfer ends before the end of the file");
                done_ = true;
                return Status::OK;
            default:
                return refuse(index, "a message without content");
        }
    }

    Status finish(Empty&, Deferred& deferred) {
        if (!done_) return Status(StatusCode::INVALID_ARGUMENT, "The texture upload ended before its end of transfer");
        // `on_message` has caught any excess, so what fails here is a file that came up short.
        if (data_.size() != header_.file_size())
            return Status(StatusCode::INVALID_ARGUMENT, fmt::format("Texture of {} bytes announced, {} received",
                                                                    header_.file_size(), data_.size()));
        std::string name = header_.tex_file_path();
        // Both separators count: "a/b\c.png" is stored as "c.png", and a path without either is
        // kept whole.
        auto slash = name.find_last_of("/\\");
        if (slash != std::string::npos) name = name.substr(slash + 1);
        // A `unique_lock`, because it is moved into `deferred` below; a `lock_guard` cannot be
        // moved.
        std::unique_lock lock(s_.mutex);
        const auto feature_id = header_.geom_id();
        if (!s_.features.count(feature_id))
            return Status(StatusCode::NOT_FOUND, fmt::format("Feature {} not found", feature_id));
        // The lock travels with the commit, so the feature just found cannot go away before the
        // commit writes to it.
        deferred.lock = std::move(lock);
        // The closure holds `this` and moves `data_` out, so the upload object must live until it
        // has run, and it may run once. The size is read before the move empties the buffer.
        deferred.commit = [this, feature_id, name]() {
            auto& f = s_.features[feature_id];
            auto* meta = f.description.mutable_texture_metadata();
            meta->set_stored_file_size(static_cast<std::int64_t>(data_.size()));
            meta->set_original_file_name(name);
            f.texture = std::make_pair(name, std::move(data_));
        };
        return Status::OK;
    }

private:
    Store& s_;
    TextureUploadHeader header_;
    std::string data_;
    std::int64_t next_chunk_ = 1;
    bool file_ended_ = false;
    bool done_ = false;
};

}  // namespace

void register_texture_services(Registry& r, Store& store, const Settings& settings) {
    // The handlers keep this pointer, so the store must outlive the registry's use of them.
    Store* s = &store;
    for (const char* path : {"/TevFeatureApi/stream_texture_upload", "/TevFeatureApi/stream_texture_update"}) {
        r.client_stream_each<StreamTextureRequest, Empty, TextureUpload>(
            path, [s]() { return std::make_unique<TextureUpload>(*s); });
    }
    // At least 1, since a step of 0 would keep the download loop below from ever ending.
    const std::size_t chunk_size = std::max<std::size_t>(settings.texture_chunk_size, 1);
    r.server_stream<DownloadTextureRequest, DownloadTextureForTinResponse>(
        "/TevFeatureApi/download_texture",
        [s, chunk_size](const DownloadTextureRequest& req, std::vector<DownloadTextureForTinResponse>& out) {
            // Held while the reply is built, as `name` and `data` refer into the store. The
            // messages hold copies and may go out after it is released.
            std::lock_guard lock(s->mutex);
            auto it = s->features.find(req.feature_id());
            if (it == s->features.end())
                return Status(StatusCode::NOT_FOUND, fmt::format("Feature {} not found", req.feature_id()));
            const auto& f = it->second;
            DownloadTextureForTinResponse head;
            if (!f.texture) {
                head.mutable_header()->set_no_textures(true);
                out.push_back(std::move(head));
                return Status::OK;
            }
            const auto& [name, data] = *f.texture;
            head.mutable_header()->set_file_name(name);
            head.mutable_header()->set_size(data.size());
            // Room for the full chunks, one partial chunk, the header and the two end messages:
            // 1500000 / 700000 + 4 = 6, the exact count there.
            out.reserve(data.size() / chunk_size + 4);
            out.push_back(std::move(head));
            std::int64_t id = 1;
            // `substr` shortens the last piece by itself; an empty texture yields no chunk, only
            // header and ends.
            for (std::size_t off = 0; off < data.size(); off += chunk_size) {
                DownloadTextureForTinResponse chunk;
                chunk.mutable_file_chunk()->set_id(id++);
                chunk.mutable_file_chunk()->set_data(data.substr(off, chunk_size));
                chunk.mutable_file_chunk()->set_file_name(name);
                out.push_back(std::move(chunk));
            }
            DownloadTextureForTinResponse end;
            end.mutable_end_file_stream()->set_name(name);
            out.push_back(std::move(end));
            DownloadTextureForTinResponse transfer_end;
            transfer_end.mutable_empty_payload();
            out.push_back(std::move(transfer_end));
            return Status::OK;
        });
}

}  // namespace test_server
