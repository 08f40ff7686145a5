#pragma once

// The upload calls of the structured-grid road, in the form the road needs
// them: the streamed upload of a new grid, or of a locked grid's new
// content, from the staged main file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "feature_copy_steps.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_helper/error.hpp"

namespace dak::add_feature::sgrid_transfer {

// The grid's lower corner: GOCAD files have no place for it, so the road
// carries it from the downloaded header to the upload header.
struct GridLower {
    std::int64_t u = 0;
    std::int64_t v = 0;
    std::int64_t w = 0;
    friend bool operator==(const GridLower&, const GridLower&) = default;
};

// What the upload of a new grid gets.
struct NewGridUpload {
    std::vector<NewAttributeValue> attribute_values;
    std::vector<std::optional<std::int64_t>> property_ids;
    std::string directory;
    std::string main_file;
    std::string name;
    std::int32_t srs_id = 0;
    std::int64_t feature_class_id = 0;
    // The commit the new grid is recorded under, made just before the upload.
    std::int64_t commit_id = 0;
    std::int32_t coordinate_system = 0;
    ApiFeatureType feature_kind = ApiFeatureType::SGrid;
    std::optional<GridLower> lower;
};

// What the update of a locked grid gets. Every other option stays at its
// default (no texture, no user mapping, header flag false).
struct GridUpdate {
    std::string directory;
    std::string main_file;
    std::int64_t feature_id = 0;
    std::string lock;
    std::vector<std::optional<std::int64_t>> property_ids;
    std::vector<NewAttributeValue> attribute_values;
    std::int32_t srs_id = 0;
    std::int64_t commit_id = 0;
    std::optional<GridLower> lower;
};

// The new feature's id. A failure names the commit, as holding no change
// only where the destination refused the upload.
asio::awaitable<tev_helper::Result<std::int64_t>> create(tev3_api::TevApi& destination, NewGridUpload upload);

// Gives the lock back after every attempt, success included.
asio::awaitable<tev_helper::Result<void>> update(tev3_api::TevApi& destination, GridUpdate update);

} // namespace dak::add_feature::sgrid_transfer
