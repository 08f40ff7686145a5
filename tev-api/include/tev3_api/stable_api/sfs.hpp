#pragma once

// Features as SFS text: the download that collects a feature's chunks into
// one text per part, and the uploads that send a feature as a header
// followed by its chunks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "feature.pb.h"
#include "query_filter.pb.h"
#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/srs_api.hpp"
#include "tev3_api/stable_api.hpp"
#include "tev3_api/stable_api/features.hpp"

namespace tev3_api::stable_api {

// Chunk types of the SFS transfer, the same in both directions.
inline constexpr std::int32_t kChunkSfs = 0;
inline constexpr std::int32_t kChunkProperty = 1;
inline constexpr std::int32_t kChunkImage = 2;

// Largest piece of a part sent in one message (decimal, not 2^20).
inline constexpr std::size_t kUploadChunkSize = 1'000'000;
// Messages that may wait between the sender and the call.
inline constexpr std::size_t kUploadChannelCapacity = 5;
// The chunk index is the server's; the lists of a download grow to it, so
// it is bounded rather than trusted.
inline constexpr std::int64_t kMaxChunkIndex = 100'000;

struct DownloadChoiceArg {
    enum class Kind { Standard, First, Second };
    Kind kind = Kind::Standard;
    std::int64_t value = 0;
};

struct SfsPartInfo {
    std::vector<AttributeValueRecord> attribute_values;
    std::string subfeature_kind;
    std::optional<::AttachedImageMetadata> image_metadata;
};

struct SfsDownload {
    std::vector<std::string> geometry_texts;
    std::vector<std::string> property_texts;
    std::vector<std::optional<std::string>> images;
    std::vector<AttributeValueRecord> attribute_values;
    std::vector<SfsPartInfo> parts;
    std::optional<std::string> lock;
};

// Collects the chunk messages of one download.
//
// Parts that come without a sub-feature kind where the feature has kinds
// would be cut from the result (or would shift the texts against the part
// records); they are reported with a warning, and in strict mode they fail
// the download. A chunk index below 0 or above kMaxChunkIndex fails it.
class SfsAssembler {
public:
    explicit SfsAssembler(bool strict = false) : strict_(strict) {}

    tev_helper::Result<void> add(::DownloadFeatureAsSfsResponse message);
    tev_helper::Result<SfsDownload> finish() &&;

private:
    tev_helper::Result<void> check_kindless(std::size_t index, bool had_kind);

    bool strict_;
    std::vector<std::string> geometry_;
    std::vector<bool> opened_;        // per geometry index: opened by a message of its own
    std::vector<bool> opened_kindless_;  // opened by a message without sub-feature kind
    std::vector<std::string> properties_;
    std::vector<std::string> images_;
    std::vector<AttributeValueRecord> attribute_values_;
    std::vector<SfsPartInfo> parts_;
    std::optional<std::string> lock_;
};

struct SfsDownloadOptions {
    std::optional<DownloadChoiceArg> choice;
    // Already resolved by the feature API's area resolution.
    std::optional<::AreaLimiter> area;
    std::vector<std::int64_t> id_list;
    std::optional<srs_api::SrsRequest> target_srs;  // axis mapping sent only with a target SRS
    bool flag_5 = false;
    bool flag_3 = false;
    // The copy path: fail rather than drop parts without sub-feature kind.
    bool strict_parts = false;
};

asio::awaitable<ApiResult<SfsDownload>> download_feature_as_sfs(TevStableApi& api, std::int64_t feature_id,
                                                                SfsDownloadOptions options = {});

// What both uploads send after their header.
struct SfsUploadContent {
    std::vector<std::string> part_texts;
    std::vector<std::optional<std::string>> property_texts;
    std::vector<std::optional<std::string>> images;
    // Attribute values of the feature: value and attribute id.
    std::vector<std::pair<tev_network::ClientAttributeValue, std::int64_t>> attribute_values;
    std::vector<feature_class_api::types::SubFeatureUpload> parts;
    std::vector<std::int64_t> numbers;  // header field 5
    std::optional<srs_api::SrsRequest> srs;
};

struct NewSfsFeature {
    std::int64_t feature_class_id = 0;
    std::string name;
    std::optional<std::int64_t> commit_id;
    std::int32_t code = 0;  // header field 8, always sent
};

struct SfsFeatureUpdate {
    std::optional<std::int64_t> id;  // header field 1 (the storage names it commit_id)
    std::string lock;
    bool flag = false;
};

// The stream messages of an upload in sending order: the header, then the
// pieces of the part texts (type 0), the property texts (type 1) and the
// images (type 2), each piece at most kUploadChunkSize bytes with the
// part's index as chunk id. Made one at a time so that only one piece is
// copied out of the content at once.
class SfsChunker {
public:
    explicit SfsChunker(const SfsUploadContent& content) : content_(content) {}
    // The next buffer, or nothing when all are out.
    std::optional<::Buffer> next();

private:
    const SfsUploadContent& content_;
    int list_ = 0;
    std::size_t index_ = 0;
    std::size_t offset_ = 0;
};

asio::awaitable<ApiResult<feature_class_api::types::FeatureDesc>>
upload_new_feature_from_sfs(TevStableApi& api, NewSfsFeature feature, SfsUploadContent content);

asio::awaitable<ApiResult<void>> update_feature_from_sfs(TevStableApi& api, SfsFeatureUpdate update,
                                                         SfsUploadContent content);

} // namespace tev3_api::stable_api
