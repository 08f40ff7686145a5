#pragma once

// The structured-grid road of add_feature and edit_feature: the grid is
// saved from the source as GOCAD files into a staging directory of its own,
// checked, and streamed from there to the destination.
//
// Order of one copy: source class read, internal clients on both sides
// (each checks its server's version), the staged download, then the
// destination's class, SRS and feature read only, and every local check
// (coordinate system, attribute values, property ids, columns the staging
// cannot hold exactly). Only then is the destination written to: the lock
// (edit_feature), then the stream, which creates its commit when it opens.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "dak/records/feature_copy.hpp"
#include "dak/records/login.hpp"
#include "feature_copy_steps.hpp"
#include "sgrid_transfer.hpp"
#include "tev3_api/feature_api/save_feature.hpp"
#include "tev3_api/feature_class_api/types.hpp"
#include "tev_helper/error.hpp"

namespace dak::add_feature {

// A directory of one command: ".tmp" followed by six random characters,
// mode 0700, in the system's temporary folder; removed with everything in
// it when the guard ends, whatever the outcome (a failing removal is
// ignored: the command's answer does not depend on it).
class StagingDirectory {
public:
    // In the system's temporary folder ($TMPDIR, else /tmp). Fails with
    // "Failed to create temp dir: {}." naming the I/O error; a folder whose
    // path is not valid UTF-8 text cannot serve and fails the same way.
    static tev_helper::Result<StagingDirectory> create();
    static tev_helper::Result<StagingDirectory> create_in(const std::filesystem::path& parent);

    StagingDirectory(StagingDirectory&& other) noexcept;
    StagingDirectory& operator=(StagingDirectory&& other) noexcept;
    StagingDirectory(const StagingDirectory&) = delete;
    StagingDirectory& operator=(const StagingDirectory&) = delete;
    ~StagingDirectory();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::string text() const { return path_.string(); }

private:
    explicit StagingDirectory(std::filesystem::path path) : path_(std::move(path)) {}
    void remove() noexcept;
    std::filesystem::path path_;
};

// The save of the one grid into the staging directory: the grid's id, no
// colour map, the source class's coordinate system (carried with the
// request, which reads none), GOCAD files in the staging directory; every
// other option at its default.
tev3_api::feature_api::DownloadRequest sgrid_save_request(const FeatureDownloadInfo& info,
                                                          const fct::FeatureClass& source_class,
                                                          const StagingDirectory& staging);

// The grid's main file among what a save wrote: the file the save names by
// its role, when it is the grid's (".sg"); else "Missing main file name".
tev_helper::Result<std::string> main_staged_file(const tev3_api::feature_api::SavedFeatureFiles& saved);

// The destination property of each column of the staged main file, by
// name, in column order; a column the class lacks gives none (no error).
// Exactly one grid header must be read: "Expected exactly 1 parsed feature
// header, but got {}.".
tev_helper::Result<std::vector<std::optional<std::int64_t>>>
sgrid_property_ids(const TransferContext& context, const fct::FeatureClass& destination);

// A grid keeps the height or time axis it was saved with, so it goes only
// into a class of the same coordinate system.
tev_helper::Result<void> check_coordinate_system(const TransferContext& context,
                                                 const fct::FeatureClass& destination);

// What the destination's class decides, checked before the destination is
// written to.
struct LocalChecks {
    std::vector<NewAttributeValue> attribute_values;
    std::vector<std::optional<std::int64_t>> property_ids;
};

// The upload options of a new grid.
sgrid_transfer::NewGridUpload sgrid_upload_options(const TransferContext& context, const Destination& destination,
                                                   LocalChecks checks, std::optional<sgrid_transfer::GridLower> lower);

namespace add_feature_sgrid {

// The save of the one feature into the staging directory; the context names
// the staging directory and the main file, beside it the grid's lower corner
// from the downloaded header. A column the staging cannot hold exactly is
// refused here, before the destination is opened (the staging directory's
// guard removes what the save wrote).
asio::awaitable<tev_helper::Result<std::pair<TransferContext, std::optional<sgrid_transfer::GridLower>>>>
download_sgrid(tev3_api::TevApi& source, const FeatureDownloadInfo& info, const fct::FeatureClass& source_class,
               const StagingDirectory& staging);

asio::awaitable<tev_helper::Result<std::int64_t>> add_sgrid(Login source_login, Login target_login,
                                                            const AddFeaturePayload& payload,
                                                            fct::FeatureClass source_class);

} // namespace add_feature_sgrid

} // namespace dak::add_feature

namespace dak::edit_feature {

// The update options: the context's staging directory and main file, the
// destination feature, its lock and what the local checks gave; the rest of
// the context is dropped.
add_feature::sgrid_transfer::GridUpdate build_context(add_feature::TransferContext context, std::int64_t feature_id,
                                                      std::vector<add_feature::NewAttributeValue> attribute_values,
                                                      std::vector<std::optional<std::int64_t>> property_ids,
                                                      std::string lock, std::int32_t srs_id, std::int64_t commit_id,
                                                      std::optional<add_feature::sgrid_transfer::GridLower> lower);

// Gives the lock back after a failure that the update does not see; a
// release that fails is logged.
asio::awaitable<void> release_after_failure(tev3_api::stable_api::TevStableApi& api, std::string lock,
                                            std::int64_t feature_id);

} // namespace dak::edit_feature

namespace dak::edit_feature::edit_feature_sgrid {

asio::awaitable<tev_helper::Result<void>> edit_sgrid(Login source_login, Login target_login,
                                                     const EditFeaturePayload& payload,
                                                     add_feature::fct::FeatureClass source_class);

} // namespace dak::edit_feature::edit_feature_sgrid
