// The upload calls of the structured-grid road.

#include "sgrid_transfer.hpp"

#include <filesystem>

#include "command_support.hpp"
#include "tev3_api/client_helper.hpp"
#include "tev3_api/feature_api/upload_feature.hpp"

namespace dak::add_feature::sgrid_transfer {

namespace {

namespace fa = tev3_api::feature_api;

std::vector<fa::UploadAttributeValue> upload_values(std::vector<NewAttributeValue> values) {
    std::vector<fa::UploadAttributeValue> out;
    out.reserve(values.size());
    for (auto& v : values) out.push_back({std::move(v.value), v.attribute_id});
    return out;
}

tev3_api::srs_api::SrsRequest srs_of(std::int32_t srs_id) {
    return tev3_api::srs_api::SrsRequest{tev3_api::srs_api::DbId{srs_id}, std::nullopt};
}

} // namespace

asio::awaitable<tev_helper::Result<std::int64_t>> create(tev3_api::TevApi& destination, NewGridUpload upload) {
    const std::filesystem::path main(upload.main_file);
    fa::NewFeatureUpload up;
    up.parsing_options.fc_geometry_type = upload.feature_kind;
    up.directory = upload.directory;
    up.property_ids = std::move(upload.property_ids);
    up.attribute_values = upload_values(std::move(upload.attribute_values));
    up.file_name = main.filename().string();
    up.name = std::move(upload.name);
    up.srs = srs_of(upload.srs_id);
    up.feature_class_id = upload.feature_class_id;
    up.commit_id = upload.commit_id;
    up.z_axis = upload.coordinate_system;
    up.file_format = tev3_api::client_helper::FileFormat::GOCAD;
    if (upload.lower) up.grid_lower = std::array{upload.lower->u, upload.lower->v, upload.lower->w};
    auto created = co_await fa::upload_feature(std::move(up), destination);
    if (!created) co_return std::unexpected(commands::stream_error(created.error(), upload.commit_id));
    co_return created->id;
}

asio::awaitable<tev_helper::Result<void>> update(tev3_api::TevApi& destination, GridUpdate update) {
    const std::filesystem::path main(update.main_file);
    fa::ExistingFeatureUpdate ed;
    ed.directory = std::move(update.directory);
    ed.lock = std::move(update.lock);
    ed.property_ids = std::move(update.property_ids);
    ed.attribute_values = upload_values(std::move(update.attribute_values));
    ed.file_name = main.filename().string();
    ed.srs = srs_of(update.srs_id);
    ed.feature_id = update.feature_id;
    ed.commit_id = update.commit_id;
    ed.header_flag = false;
    ed.file_format = tev3_api::client_helper::FileFormat::GOCAD;
    if (update.lower) ed.grid_lower = std::array{update.lower->u, update.lower->v, update.lower->w};
    auto updated = co_await fa::update_feature2(std::move(ed), destination);
    if (!updated) co_return std::unexpected(commands::stream_error(updated.error(), update.commit_id));
    co_return tev_helper::Result<void>{};
}

} // namespace dak::add_feature::sgrid_transfer
