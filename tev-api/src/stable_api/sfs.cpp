/*
 * Downloads features as SFS text and uploads them from it, in chunks tagged with a type and a part
 * index. On download, each streamed message goes through SfsAssembler::add, which joins the chunks
 * by index, and finish then lines up geometry, images and part records. On upload, the header is
 * filled first, then send_sfs writes it and the buffers cut by SfsChunker into a request stream
 * while run_upload awaits the reply. Strict mode turns irregular part sequences into errors;
 * otherwise they are logged and the download goes on.
 */
#include "tev3_api/stable_api/sfs.hpp"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "frame.hpp"
#include "tev3_api/common/auth_service.hpp"
#include "tev_network/codec.hpp"

namespace tev3_api::stable_api {

namespace fct = feature_class_api::types;

// ---------------------------------------------------------------- download

namespace {

// A buffer without chunk_id counts as index 0. The upper bound matters because the index decides a
// vector size in append_at and SfsAssembler::add, so one huge id would ask for a huge allocation.
tev_helper::Result<std::size_t> chunk_index(const ::Buffer& buffer) {
    const std::int64_t k = buffer.has_chunk_id() ? buffer.chunk_id() : 0;
    if (k < 0 || k > kMaxChunkIndex) {
        return tev_helper::fail(fmt::format("chunk_id {} out of range (0 to {})", k, kMaxChunkIndex));
    }
    return static_cast<std::size_t>(k);
}

// Pieces of one text must arrive in order, while different indices may interleave. Index 2 on an
// empty list makes three slots, the first two empty.
void append_at(std::vector<std::string>& list, std::size_t k, const std::string& bytes) {
    if (k >= list.size()) {
        list.resize(k + 1);
    }
    list[k] += bytes;
}

} // namespace

// Runs after add has recorded the new part. For a part with a kind, the mix shows as a mark in
// opened_kindless_; for one without, as any entry in parts_.
tev_helper::Result<void> SfsAssembler::check_kindless(std::size_t index, bool had_kind) {
    // Nothing to say while the parts are all without kinds; a mix means
    // some part will be cut or shifted against its record.
    const bool mixed = had_kind ? std::find(opened_kindless_.begin(), opened_kindless_.end(), true) != opened_kindless_.end()
                                : !parts_.empty();
    if (!mixed) {
        return {};
    }
    TEV_WARN(detail::kTarget, "SFS part without sub-feature kind in a feature with sub-feature kinds",
             tev_helper::log::field("chunk_id", index));
    if (strict_) {
        return tev_helper::fail(fmt::format("SFS part {} arrived without its sub-feature kind", index));
    }
    return {};
}

// A message may carry a lock, a buffer or both. The latest lock wins, and without a buffer nothing
// else is read, attribute values included.
tev_helper::Result<void> SfsAssembler::add(::DownloadFeatureAsSfsResponse message) {
    if (message.has_lock()) {
        lock_ = message.lock();
    }
    if (!message.has_buffer()) {
        return {};
    }
    auto k = chunk_index(message.buffer());
    if (!k) {
        return std::unexpected(std::move(k.error()));
    }
    const std::string& bytes = message.buffer().buffer();
    switch (message.buffer().chunk_type()) {
    case kChunkProperty:
        append_at(properties_, *k, bytes);
        return {};
    case kChunkImage:
        append_at(images_, *k, bytes);
        return {};
    default:
        break;
    }
    // The slot exists, so this is a further piece or a part overtaken by a later index. Only its
    // bytes are used: kind, values and metadata are read just from a message that opens a new
    // highest index. For example, index 0 followed by 2 makes slot 1 as padding, and a later
    // message 1 with a kind lands here with opened_[1] still false.
    if (*k < geometry_.size()) {
        if (!opened_[*k] && message.has_subfeature_kind()) {
            // A later index arrived first and this part's slot was made as
            // padding: its kind and values cannot be placed any more.
            TEV_WARN(detail::kTarget, "SFS part opened after a later part; its sub-feature kind is ignored",
                     tev_helper::log::field("chunk_id", *k));
            if (strict_) {
                return tev_helper::fail(fmt::format("SFS part {} arrived after a later part", *k));
            }
            // Marked so that further pieces of this part do not warn again.
            opened_[*k] = true;
        }
        geometry_[*k] += bytes;
        return {};
    }
    std::vector<AttributeValueRecord> values;
    // Converted before any slot is made, so a failing value leaves the part lists unchanged.
    for (auto& v : *message.mutable_feature_attribute_values()) {
        auto converted = attribute_value_from_proto(std::move(v));
        if (!converted) {
            return std::unexpected(std::move(converted.error()));
        }
        values.push_back(std::move(*converted));
    }
    const bool has_kind = message.has_subfeature_kind();
    if (!has_kind) {
        // Values without a kind are kept for the feature as a whole. An empty list must not wipe
        // values that came earlier.
        if (!values.empty()) {
            attribute_values_ = std::move(values);
        }
    } else {
        SfsPartInfo part;
        part.attribute_values = std::move(values);
        part.subfeature_kind = message.subfeature_kind();
        if (message.has_image_metadata()) {
            part.image_metadata = std::move(*message.mutable_image_metadata());
        }
        // Records are appended in order of arrival, whereas geometry is placed by index; the two
        // line up when parts open at 0, 1, 2 and so on.
        parts_.push_back(std::move(part));
    }
    // The lists grow together because opened_ is read above with an index checked only against the
    // size of geometry_.
    geometry_.resize(*k + 1);
    opened_.resize(*k + 1, false);
    opened_kindless_.resize(*k + 1, false);
    opened_[*k] = true;
    opened_kindless_[*k] = !has_kind;
    geometry_[*k] += bytes;
    return check_kindless(*k, has_kind);
}

// Moves the collected lists out, so the assembler is spent afterwards; hence the call on an
// rvalue.
tev_helper::Result<SfsDownload> SfsAssembler::finish() && {
    SfsDownload out;
    // Geometry is kept for as many slots as there are part records, or for one slot when no part
    // had a kind. Three kindless parts with text give n = 1 and dropped = 2: the lenient mode
    // keeps the first, the strict mode fails. Empty surplus slots are cut without a warning.
    const std::size_t n = parts_.empty() ? 1 : parts_.size();
    if (geometry_.size() > n) {
        std::size_t dropped = 0;
        for (std::size_t i = n; i < geometry_.size(); ++i) {
            if (!geometry_[i].empty()) {
                ++dropped;
            }
        }
        if (dropped > 0) {
            TEV_WARN(detail::kTarget, "SFS parts without sub-feature kind dropped",
                     tev_helper::log::field("count", dropped), tev_helper::log::field("kept", n));
            if (strict_) {
                return tev_helper::fail(
                    fmt::format("{} SFS part(s) arrived without their sub-feature kind", dropped));
            }
        }
        geometry_.resize(n);
    }
    out.images.reserve(geometry_.size());
    // Gives images exactly one entry per kept geometry slot, so that both lists share an index; a
    // missing or empty image becomes nullopt.
    for (std::size_t i = 0; i < geometry_.size(); ++i) {
        if (i < images_.size() && !images_[i].empty()) {
            out.images.emplace_back(std::move(images_[i]));
        } else {
            out.images.emplace_back(std::nullopt);
        }
    }
    out.geometry_texts = std::move(geometry_);
    out.property_texts = std::move(properties_);
    out.attribute_values = std::move(attribute_values_);
    out.parts = std::move(parts_);
    out.lock = std::move(lock_);
    return out;
}

namespace {

tev_helper::Result<::RequestSrs> request_srs(srs_api::SrsRequest srs) {
    ::RequestSrs out;
    // An id travels as it is, while full parameters need a conversion that can fail.
    if (const auto* id = std::get_if<srs_api::DbId>(&srs.param)) {
        out.set_srs_id(id->id);
    } else {
        auto params = srs_api::request_srs_param_to_proto(std::get<srs_api::RequestSrsParam>(std::move(srs.param)));
        if (!params) {
            return std::unexpected(std::move(params.error()));
        }
        *out.mutable_params() = std::move(*params);
    }
    if (srs.axis_mapping) {
        out.set_axis_mapping(static_cast<::AxisMapping>(*srs.axis_mapping));
    }
    return out;
}

} // namespace

asio::awaitable<ApiResult<SfsDownload>> download_feature_as_sfs(TevStableApi& api, std::int64_t feature_id,
                                                                SfsDownloadOptions options) {
    detail::OpSpan span("download_feature_as_sfs");
    ::DownloadFeatureAsSfsRequest request;
    if (options.target_srs) {
        auto srs = request_srs(std::move(*options.target_srs));
        if (!srs) {
            co_return std::unexpected(detail::refused(std::move(srs.error())));
        }
        *request.mutable_srs() = std::move(*srs);
    }
    request.set_feature_id(feature_id);
    for (auto id : options.id_list) {
        request.add_ids(id);
    }
    request.set_first_switch(options.flag_3);
    request.set_second_switch(options.flag_5);
    auto* choice = request.mutable_id_choice();
    const auto kind = options.choice ? options.choice->kind : DownloadChoiceArg::Kind::Standard;
    switch (kind) {
    // The call is needed although it sets no value: touching the empty message is what selects
    // this member of the choice.
    case DownloadChoiceArg::Kind::Standard: choice->mutable_none(); break;
    // On the wire the first value travels in field 3 and the second in
    // field 2; the protocol's member names count the other way round.
    case DownloadChoiceArg::Kind::First: choice->set_second_id(options.choice->value); break;
    case DownloadChoiceArg::Kind::Second: choice->set_first_id(options.choice->value); break;
    }
    if (options.area) {
        *request.mutable_area_limiter() = std::move(*options.area);
    }
    const auto& m = detail::method("/TevStableFeatureApi/DownloadFeatureAsSfs");
    // Declared before the stream, so it is released after the stream is destroyed, on the early
    // returns too.
    auto hold = co_await api.exclusive_use();
    auto stream = co_await api.server_streaming<::DownloadFeatureAsSfsResponse>(m, request);
    if (!stream) {
        co_return std::unexpected(std::move(stream.error()));
    }
    SfsAssembler assembler(options.strict_parts);
    for (;;) {
        auto item = co_await stream->next();
        // There are three outcomes: an error ends the download without partial data, an empty
        // optional is the regular end, and anything else is a message to add.
        if (!item) {
            co_return std::unexpected(std::move(item.error()));
        }
        if (!*item) {
            break;
        }
        auto added = assembler.add(std::move(**item));
        if (!added) {
            co_return std::unexpected(detail::refused(std::move(added.error())));
        }
    }
    co_return detail::lift(std::move(assembler).finish());
}

// ------------------------------------------------------------------ upload

std::optional<::Buffer> SfsChunker::next() {
    for (;;) {
        if (list_ > 2) {
            return std::nullopt;
        }
        const std::string* text = nullptr;
        std::size_t count = 0;
        if (list_ == 0) {
            count = content_.part_texts.size();
            if (index_ < count) text = &content_.part_texts[index_];
        } else {
            const auto& l = list_ == 1 ? content_.property_texts : content_.images;
            count = l.size();
            if (index_ < count && l[index_]) text = &*l[index_];
        }
        if (index_ >= count) {
            ++list_;
            index_ = 0;
            offset_ = 0;
            continue;
        }
        if (text == nullptr || offset_ >= text->size()) {
            ++index_;
            offset_ = 0;
            continue;
        }
        // A text of two full chunks plus one byte gives three buffers with the same id, the last
        // holding that one byte.
        const std::size_t n = std::min(kUploadChunkSize, text->size() - offset_);
        ::Buffer b;
        b.set_buffer(text->substr(offset_, n));
        b.set_chunk_type(list_);
        b.set_chunk_id(static_cast<std::int64_t>(index_));
        offset_ += n;
        return b;
    }
}

namespace {

::FeatureAttribute feature_attribute(const std::pair<tev_network::ClientAttributeValue, std::int64_t>& v) {
    ::FeatureAttribute a;
    a.set_id(v.second);
    *a.mutable_value() = tev_network::attribute_value_to_proto(v.first);
    return a;
}

// Moves the SRS and the parts out of `content` but leaves the part texts, property texts and
// images, which SfsChunker reads later.
template <typename Header>
tev_helper::Result<void> fill_common(Header& h, SfsUploadContent& content) {
    if (content.srs) {
        auto srs = request_srs(std::move(*content.srs));
        if (!srs) {
            return std::unexpected(std::move(srs.error()));
        }
        *h.mutable_srs() = std::move(*srs);
    }
    for (auto n : content.numbers) {
        h.add_property_ids(n);
    }
    for (const auto& v : content.attribute_values) {
        *h.add_feature_attribute_values() = feature_attribute(v);
    }
    for (auto& p : content.parts) {
        auto part = fct::sub_feature_upload_to_proto(std::move(p));
        if (!part) {
            return std::unexpected(std::move(part.error()));
        }
        *h.add_subfeatures() = std::move(*part);
    }
    return {};
}

// Puts the header and every chunk into the request stream, then ends it.
// Any way out but the clean end resets the stream (the writer fails it when
// it goes away unfinished), so that the server never takes a cut feature
// for a whole one; a cancelled or failing sender gives a value, never an
// exception, so the call is left to end by the reset.
template <typename Request>
asio::awaitable<ApiResult<void>> send_sfs(std::shared_ptr<common::RequestStream> stream, Request header,
                                          const SfsUploadContent& content) {
    common::RequestWriter writer(std::move(stream));
    auto stopped = [](std::string why) {
        return std::unexpected(common::ApiError(tev_grpc::Status(tev_grpc::Code::Cancelled, std::move(why))));
    };
    try {
        // The header goes first as a message of its own; each later message carries just one
        // buffer.
        std::string bytes = tev_network::encode(header);
        if (!co_await writer.write(std::move(bytes))) {
            co_return stopped("upload call ended before the header was sent");
        }
        SfsChunker chunks(content);
        while (auto b = chunks.next()) {
            Request item;
            *item.mutable_buffer() = std::move(*b);
            std::string encoded = tev_network::encode(item);
            if (!co_await writer.write(std::move(encoded))) {
                co_return stopped("upload call ended before all chunks were sent");
            }
        }
    } catch (const std::exception& e) {
        co_return stopped(std::string("upload sender stopped: ") + e.what());
    }
    co_await writer.finish();
    co_return ApiResult<void>{};
}

// Runs the sender and the call together. The call's outcome decides: a
// sender that stopped because the call ended reports less than the call's
// own status.
template <typename Reply, typename Request>
asio::awaitable<ApiResult<Reply>> run_upload(TevStableApi& api, std::string_view path, Request header,
                                             const SfsUploadContent& content) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto stream = common::RequestStream::make(executor, kUploadChannelCapacity);
    const auto& m = detail::method(path);
    // The && operator waits for both sides, and cancels the other one only on an exception. The
    // reference to `content` stays valid because the callers keep the object in their own
    // coroutine frames until this returns.
    auto [sent, reply] = co_await (send_sfs(stream, std::move(header), content) && api.client_streaming<Reply>(m, stream));
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    // A good reply is not enough: if the sender stopped early, the upload still counts as failed.
    if (!sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    co_return std::move(*reply);
}

} // namespace

asio::awaitable<ApiResult<fct::FeatureDesc>> upload_new_feature_from_sfs(TevStableApi& api, NewSfsFeature feature,
                                                                         SfsUploadContent content) {
    detail::OpSpan span("upload_new_feature_from_sfs");
    ::UploadNewFeatureFromSfsRequest header;
    auto* h = header.mutable_header();
    h->set_feature_class_id(feature.feature_class_id);
    h->set_name(std::move(feature.name));
    if (feature.commit_id) {
        h->set_commit_id(*feature.commit_id);
    }
    // `h` points into `header`, so all fields must be written before `header` is moved into
    // run_upload.
    if (auto filled = fill_common(*h, content); !filled) {
        co_return std::unexpected(detail::refused(std::move(filled.error())));
    }
    h->set_z_axis_type(feature.code);
    auto reply = co_await run_upload<::FeatureDescription>(api, "/TevStableFeatureApi/UploadNewFeatureFromSfs",
                                                          std::move(header), content);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return detail::lift(fct::feature_description_from_proto(std::move(*reply)));
}

// Takes the same path as a new feature, but the header also carries the lock, and the empty reply
// leaves only success or an error to report.
asio::awaitable<ApiResult<void>> update_feature_from_sfs(TevStableApi& api, SfsFeatureUpdate update,
                                                         SfsUploadContent content) {
    detail::OpSpan span("update_feature_from_sfs");
    ::UpdateFeatureFromSfsRequest header;
    auto* h = header.mutable_header();
    if (update.id) {
        h->set_commit_id(*update.id);
    }
    h->set_lock(std::move(update.lock));
    h->set_update_flag(update.flag);
    if (auto filled = fill_common(*h, content); !filled) {
        co_return std::unexpected(detail::refused(std::move(filled.error())));
    }
    auto reply = co_await run_upload<::Empty>(api, "/TevStableFeatureApi/UpdateFeatureFromSfs", std::move(header),
                                              content);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return ApiResult<void>{};
}

} // namespace tev3_api::stable_api
