#pragma once

// The steps of the two feature-copy commands (add_feature, edit_feature)
// that bring a source feature into a form the destination accepts. Every
// step that only looks at what is already in memory runs before the
// destination is written to, so that a copy that cannot succeed leaves no
// commit, lock or feature behind.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "dak/records/feature_copy.hpp"
#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/stable_api.hpp"
#include "tev3_api/stable_api/sfs.hpp"
#include "tev_helper/error.hpp"
#include "tev_network/values.hpp"

namespace dak::add_feature {

namespace fct = tev3_api::feature_class_api::types;
using ApiFeatureType = fct::FeatureType;

struct TransferContext {
    std::string name;
    std::string model_feature;
    // Without "Color", "oname" and "model_feature": those are always written
    // from the dedicated fields.
    std::vector<AttributeValue> object_property_values;
    std::string srs_code_type;
    std::string srs_code_name;
    std::string staging_directory;
    std::string main_file;
    tev_network::AttributeColor color;  // alpha first
    std::int32_t coordinate_system = 0;
    ApiFeatureType feature_kind = ApiFeatureType::Unknown;
};

struct NewAttributeValue {
    tev_network::ClientAttributeValue value;
    std::int64_t attribute_id = 0;
};

struct SubfeaturePart {
    std::string kind;
    std::vector<NewAttributeValue> attribute_values;
    std::vector<std::int64_t> property_ids;
};

// What the destination class and SRS give the upload; read only.
struct Destination {
    fct::FeatureClass feature_class;
    std::int32_t srs_id = 0;
};

// The parts of the upload or update that depend on the source and the
// destination class: everything but the commit, the lock and the name.
struct UploadParts {
    std::vector<NewAttributeValue> attribute_values;
    std::vector<SubfeaturePart> subfeature_parts;
    std::vector<std::int64_t> property_ids;
};

TransferContext prepare_transfer(const FeatureDownloadInfo& info, const fct::FeatureClass& source_class,
                                 std::string staging_directory, std::string main_file);

// The download's counts agree (sub-feature records, property texts).
tev_helper::Result<void> check_download_counts(const tev3_api::stable_api::SfsDownload& download);

// Every text of the download is whole: an SFS geometry balanced and closed
// by ")" (or "EMPTY"), property values closed by ")", a grid text holding
// one record per cell. A download that ended early with status OK would
// otherwise be stored cut short.
tev_helper::Result<void> check_download_complete(const tev3_api::stable_api::SfsDownload& download);

// One attribute value's text converted by the attribute's type; the error
// is the number or word parser's own text.
tev_helper::Result<tev_network::ClientAttributeValue> convert_attribute_value(std::string_view text,
                                                                              fct::AttributeDataType type);

tev_helper::Result<std::vector<NewAttributeValue>> feature_attributes(const TransferContext& context,
                                                                      const fct::FeatureClass& destination);

std::optional<NewAttributeValue> subfeature_attribute(const tev3_api::stable_api::AttributeValueRecord& value,
                                                      std::string_view kind, const fct::FeatureClass& destination);

// The destination property ids of the downloaded columns, in column order.
tev_helper::Result<std::vector<std::int64_t>>
parse_downloaded_files(std::string_view geometry, const std::string* property, ApiFeatureType kind,
                       const std::vector<fct::PropertyDescription>& properties);

tev_helper::Result<std::vector<SubfeaturePart>> subfeature_parts(const tev3_api::stable_api::SfsDownload& download,
                                                                 const fct::FeatureClass& destination);

tev_helper::Result<UploadParts> build_upload_parts(const tev3_api::stable_api::SfsDownload& download,
                                                   const TransferContext& context,
                                                   const fct::FeatureClass& destination);

// The upload's content; moves the texts out of the download.
tev3_api::stable_api::SfsUploadContent upload_content(tev3_api::stable_api::SfsDownload&& download,
                                                      UploadParts&& parts, std::int32_t srs_id);

// ---- Remote steps shared by both roads (read only) ----

asio::awaitable<tev_helper::Result<fct::FeatureDesc>> get_source_feature(tev3_api::stable_api::TevStableApi& api,
                                                                         std::int64_t feature_id);

// The first SRS of the destination, in the server's order, with this code
// type and code name: "Srs {}:{} not found." otherwise.
asio::awaitable<tev_helper::Result<::SrsDefinition>> find_target_srs(tev3_api::stable_api::TevStableApi& api,
                                                                   const std::string& code_type,
                                                                   const std::string& code_name);

namespace add_feature_stable {

// The destination class and SRS; nothing is written yet.
asio::awaitable<tev_helper::Result<Destination>> prepare_destination(tev3_api::stable_api::TevStableApi& api,
                                                                     const TransferContext& context,
                                                                     std::int64_t feature_class_id);

} // namespace add_feature_stable

} // namespace dak::add_feature

namespace dak::edit_feature {

// The destination feature, its class and the SRS.
struct Target {
    add_feature::fct::FeatureDesc feature;
    add_feature::Destination destination;
};

asio::awaitable<tev_helper::Result<Target>> prepare_target(tev3_api::stable_api::TevStableApi& api,
                                                           const add_feature::TransferContext& context,
                                                           std::int64_t feature_id);

// The commit message of an update of `feature` in `destination_class`.
std::string update_commit_message(const add_feature::fct::FeatureDesc& feature,
                                  const add_feature::fct::FeatureClass& destination_class);

} // namespace dak::edit_feature
