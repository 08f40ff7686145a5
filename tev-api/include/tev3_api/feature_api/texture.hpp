#pragma once

// Textures of TIN features through the internal feature service.
//
// An upload streams the file in chunks while the call runs; whichever side
// fails first ends both: a failed call stops the sending, a failed send (the
// file cannot be read, say) cancels the call. The call's status is the
// result when the call failed on its own, else the sender's error.
//
// A download writes the feature's texture as a new file of the output
// directory, named after the stored name's last component and numbered when
// taken; the file appears only once it is complete.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tev3_api/common/api_error.hpp"
#include "tev3_api/tev_api.hpp"

namespace tev3_api::feature_api {

// The texture file at `texture_path` for the new feature's geometry `geom_id`.
asio::awaitable<common::ApiResult<void>> stream_texture_for_tin2(TevApi& api, std::string texture_path,
                                                                 std::int64_t geom_id);
// The same for a feature that exists (its texture is replaced).
asio::awaitable<common::ApiResult<void>> stream_texture_update_for_tin2(TevApi& api, std::string texture_path,
                                                                        std::int64_t geom_id);

// The texture of `feature_id` into `output_dir`: the written file's path,
// or nothing when the feature has no texture.
asio::awaitable<common::ApiResult<std::optional<std::string>>>
download_texture(TevApi& api, std::int64_t feature_id, std::filesystem::path output_dir);

} // namespace tev3_api::feature_api
