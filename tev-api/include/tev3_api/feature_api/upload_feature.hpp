#pragma once

// Files on disk become a new feature of a class, or the new content of a
// feature the caller has locked. The main file is read by the reader of its
// format and streamed to the internal feature service while it is read; it
// is never held whole.
//
// Every local check comes before anything reaches the server: the path, the
// z-axis, the SRS and the reader. Then the server is asked (the class's
// attribute mapping; for an update the locked feature), and only when the
// reader opens the upload stream is the commit created (unless the caller
// gave its id). A file the reader refuses before its first geometry, or any
// earlier failure, leaves no commit and no upload behind.
//
// Where the upload sends an SRS and the file's listing names the file's
// own system, the two meet at the data's centre: one system named twice
// passes; two others within 1 km of each other there pass with one WARN
// naming both and the distance; farther apart the upload is refused ("...
// refused (more than 1 km apart)"), a grid's before anything is sent. A
// listing that names the project's local frame (an IFC map conversion not
// applied) meets a projected SRS sent with a WARN.
//
// The operation owns the upload's call: on every way out it is either
// finished or reset, and awaited before the operation returns.
//
//   NewFeatureUpload up{.directory = dir, .file_name = "grid.sg", .name = "Grid A",
//                       .feature_class_id = 12, .commit_message = "Copy of Grid A",
//                       .file_format = FileFormat::GOCAD};
//   auto created = co_await create_feature2(std::move(up), api);   // the new feature's description
//
//   ExistingFeatureUpdate ed{.directory = dir, .lock = lock.lock, .file_name = "grid.sg",
//                            .feature_id = 42, .file_format = FileFormat::GOCAD};
//   auto updated = co_await update_feature2(std::move(ed), api);   // the lock is released after it

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev3_api/client_helper.hpp"
#include "tev3_api/common/api_error.hpp"
#include "tev3_api/feature_api/attribute_mapping.hpp"
#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/parser_api/types.hpp"
#include "tev3_api/srs_api.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/values.hpp"

namespace tev3_api::feature_api {

// The message of a commit made for an upload whose caller named none.
inline constexpr std::string_view kAutoCommitMessage = "auto-created commit";

// An attribute value of the new content with the id of the destination
// attribute that receives it.
struct UploadAttributeValue {
    tev_network::ClientAttributeValue value;
    std::int64_t attribute_id = 0;
};

// A new feature from files.
struct NewFeatureUpload {
    parser_api::types::FileParsingOptions parsing_options;
    // The folder of the main file and its companion files.
    std::string directory;
    // Per property column of the main file, in file order, the destination
    // property that receives it (none: the column stays behind). Empty: every
    // column goes to the class property of its name. Columns are paired with
    // the class's properties by name either way; a listed id narrows that.
    std::vector<std::optional<std::int64_t>> property_ids;
    std::vector<UploadAttributeValue> attribute_values;
    std::string file_name;
    // The new feature's name.
    std::string name;
    // The SRS of the new feature (an id known to the server or a
    // definition), with its axis mapping; absent: the class's.
    std::optional<srs_api::SrsRequest> srs;
    // Replaces the class's attribute mapping except its sub-feature-kind
    // entries.
    std::optional<std::vector<UserAttributeMappingEntry>> user_mapping;
    // A texture for the new feature, sent after the feature exists.
    std::optional<std::string> texture_file;
    std::int64_t feature_class_id = 0;
    // The commit to record the feature under; -1: one is created with
    // `commit_message` once the upload stream opens.
    std::int64_t commit_id = -1;
    std::string commit_message = std::string(kAutoCommitMessage);
    // 1: z holds heights, 2: z holds times; anything else is refused.
    std::int32_t z_axis = 1;
    client_helper::FileFormat file_format = client_helper::FileFormat::GOCAD;
    // The lower corner of a grid's index bounds, which files such as GOCAD
    // have no place for; added to the bounds the reader gives an SGrid.
    std::optional<std::array<std::int64_t, 3>> grid_lower;
};

// New content for a feature the caller holds a lock on.
struct ExistingFeatureUpdate {
    parser_api::types::FileParsingOptions parsing_options;
    std::string directory;
    // The text AcquireLock handed out. The update releases it on every way
    // out, success included.
    std::string lock;
    // As for a new feature.
    std::vector<std::optional<std::int64_t>> property_ids;
    std::vector<UploadAttributeValue> attribute_values;
    std::string file_name;
    std::optional<std::vector<UserAttributeMappingEntry>> user_mapping;
    // Replaces the feature's texture once the new content is stored.
    std::optional<std::string> texture_file;
    // Absent: the update header carries no SRS and no axis mapping.
    std::optional<srs_api::SrsRequest> srs;
    // The feature the lock must belong to.
    std::int64_t feature_id = 0;
    std::int64_t commit_id = -1;
    std::string commit_message = std::string(kAutoCommitMessage);
    // Whether the update header says that z holds times. The reader itself
    // is told nothing about the z-axis: the file's own stands.
    bool header_flag = false;
    client_helper::FileFormat file_format = client_helper::FileFormat::GOCAD;
    // The lower corner of a grid's index bounds, which files such as GOCAD
    // have no place for; added to the bounds the reader gives an SGrid.
    std::optional<std::array<std::int64_t, 3>> grid_lower;
};

// Reads the main file and streams it as a new feature of
// `feature_class_id`; the new feature's description. Errors after the
// feature exists (its description cannot be read, the texture fails) name
// its id.
asio::awaitable<common::ApiResult<feature_class_api::types::FeatureDesc>> create_feature2(NewFeatureUpload upload,
                                                                                          TevApi& api);
// The same operation under the name the feature copy knows it by.
asio::awaitable<common::ApiResult<feature_class_api::types::FeatureDesc>> upload_feature(NewFeatureUpload upload,
                                                                                         TevApi& api);

// Reads the main file and streams it as the new content of the locked
// feature, then replaces its texture when one is given. The lock must
// belong to `feature_id` ("The lock belongs to feature {a}, not {b}").
asio::awaitable<common::ApiResult<void>> update_feature2(ExistingFeatureUpdate update, TevApi& api);

namespace intern {

// `commit_id` unless it is -1; then the id of a new commit with `message`.
asio::awaitable<common::ApiResult<std::int64_t>> auto_commit(TevApi& api, std::int64_t commit_id,
                                                             std::string message = std::string(kAutoCommitMessage));

// The reader's z-axis flag of a z-axis number: 1 heights (false), 2 times
// (true); "Could not identify z-axis type." otherwise.
tev_helper::Result<bool> temporal_z_axis(std::int32_t z_axis);

// The main file's folder and name, refused as the reader could not use
// them: "Path without parent passed", "Path without filename passed",
// "None UTF8 path passed".
struct MainFile {
    std::string directory;
    std::string file_name;
};
tev_helper::Result<MainFile> main_file(std::string_view directory, std::string_view file_name);

// The upload engine's table of attribute ids: every entry of `mapping`, by
// its key's stored name and its sub-feature kind (none: the feature's own).
std::map<std::pair<std::string, std::optional<std::string>>, std::int64_t>
engine_attribute_mapping(const AttributeMapping& mapping);

} // namespace intern

} // namespace tev3_api::feature_api
