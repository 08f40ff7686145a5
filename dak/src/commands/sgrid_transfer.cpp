// The feature transfer calls of the structured-grid road.

#include "sgrid_transfer.hpp"

#include "command_support.hpp"
#include "tev3_api/client_helper.hpp"
#include "tev3_api/feature_api/upload_feature.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev_writers/gocad/gocad.hpp"
#include "tev_writers/gocad/streamed.hpp"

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

tev_geometry::PropertyType column_type(fct::PropertyDataType t) {
    using P = tev_geometry::PropertyType;
    switch (t) {
    case fct::PropertyDataType::Int: return P::Integer;
    case fct::PropertyDataType::Float64: return P::Float64;
    case fct::PropertyDataType::Bool: return P::Bool;
    case fct::PropertyDataType::Float32: return P::Float32;
    case fct::PropertyDataType::VecInt: return P::VecInt;
    case fct::PropertyDataType::VecBool: return P::VecBool;
    case fct::PropertyDataType::VecFloat64: return P::VecFloat64;
    case fct::PropertyDataType::VecFloat32: return P::VecFloat32;
    case fct::PropertyDataType::Timestamp: return P::Timestamp;
    case fct::PropertyDataType::String:
    case fct::PropertyDataType::Unknown: break;
    }
    return P::String;
}

tev_geometry::PropertyType wire_column_type(int tpe) {
    using P = tev_geometry::PropertyType;
    switch (tpe) {
    case ::PropertyDataTypeProto_Int: return P::Integer;
    case ::PropertyDataTypeProto_Float64: return P::Float64;
    case ::PropertyDataTypeProto_Bool: return P::Bool;
    case ::PropertyDataTypeProto_Float32: return P::Float32;
    case ::PropertyDataTypeProto_VecInt: return P::VecInt;
    case ::PropertyDataTypeProto_VecFloat64: return P::VecFloat64;
    case ::PropertyDataTypeProto_VecBool: return P::VecBool;
    case ::PropertyDataTypeProto_VecFloat32: return P::VecFloat32;
    case ::PropertyDataTypeProto_Timestamp: return P::Timestamp;
    default: return P::String;
    }
}

} // namespace

namespace {

// What the grid's own header tells before anything is staged: the lower
// corner of its index bounds, and whether every column has an exact form.
tev_helper::Result<std::optional<GridLower>> check_grid_header(const ::LoadFeatureStream::Header& h) {
    for (const auto& p : h.properties()) {
        if (auto exact = tev_writers::gocad::staging::check_column(p.name(), wire_column_type(p.tpe())); !exact) {
            return std::unexpected(std::move(exact.error()));
        }
    }
    if (!h.has_grid_extras()) return std::optional<GridLower>{};
    const auto& lo = h.grid_extras().bounds().lower();
    return std::optional<GridLower>{GridLower{lo.u(), lo.v(), lo.w()}};
}

} // namespace

asio::awaitable<tev_helper::Result<SavedGrid>> save(tev3_api::TevApi& source, std::int64_t feature_id,
                                                    std::int32_t, const std::filesystem::path& directory) {
    ::LoadFeature2Request request;
    request.set_feature_id(feature_id);
    auto download = co_await fa::load_feature_stream(source, request);
    if (!download) co_return std::unexpected(std::move(download.error()));
    std::optional<GridLower> lower;
    if (!(*download)->parts().is_collection()) {
        auto checked = check_grid_header((*download)->header());
        if (!checked) {
            co_await (*download)->cancel();
            co_return std::unexpected(std::move(checked.error()));
        }
        lower = *checked;
    } else {
        // A grid inside a collection shows its header only as a part: a
        // look at the first part of a stream of its own, dropped at once.
        auto peek = co_await fa::load_feature_stream(source, request);
        if (!peek) {
            co_await (*download)->cancel();
            co_return std::unexpected(std::move(peek.error()));
        }
        auto next = co_await (*peek)->parts().next_part();
        tev_helper::Result<std::optional<GridLower>> checked = std::optional<GridLower>{};
        if (!next) checked = std::unexpected(std::move(next.error()));
        else if (*next) checked = check_grid_header((**next).header());
        next = tev_helper::Result<std::optional<tev_network::receiving_geometry::ReceivingGeometry>>{};
        co_await (*peek)->cancel();
        if (!checked) {
            co_await (*download)->cancel();
            co_return std::unexpected(std::move(checked.error()));
        }
        lower = *checked;
    }
    auto written = co_await tev_writers::gocad::write_download(false, false, tev_writers::gocad::FileWriter(directory),
                                                               **download);
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (auto closed = written->close_files(); !closed) co_return std::unexpected(std::move(closed.error()));
    SavedGrid saved;
    for (const auto& f : written->written_files()) saved.files.push_back((directory / f).string());
    saved.lower = lower;
    co_return saved;
}

tev_helper::Result<void> refuse_unstageable(const std::filesystem::path& directory, const std::string& main_file) {
    // The staged header names each column's type; a type without an exact
    // staged form is refused by name. Values at a column's no-data value
    // were refused by the staging write itself.
    auto headers = tev3_api::client_helper::read_feature_headers(tev3_api::client_helper::FileFormat::GOCAD,
                                                                 ApiFeatureType::SGrid, directory, main_file);
    if (!headers) return std::unexpected(std::move(headers.error()));
    for (const auto& h : *headers) {
        for (const auto& p : h.properties) {
            if (auto exact = tev_writers::gocad::staging::check_column(p.name, column_type(p.data_type)); !exact) {
                return exact;
            }
        }
    }
    return {};
}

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
    up.commit_id = -1;
    up.commit_message = std::move(upload.commit_message);
    up.z_axis = upload.coordinate_system;
    up.file_format = tev3_api::client_helper::FileFormat::GOCAD;
    if (upload.lower) up.grid_lower = std::array{upload.lower->u, upload.lower->v, upload.lower->w};
    auto created = co_await fa::upload_feature(std::move(up), destination);
    if (!created) co_return std::unexpected(commands::remote_error(created.error()));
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
    ed.commit_id = -1;
    ed.commit_message = std::move(update.commit_message);
    ed.header_flag = false;
    ed.file_format = tev3_api::client_helper::FileFormat::GOCAD;
    if (update.lower) ed.grid_lower = std::array{update.lower->u, update.lower->v, update.lower->w};
    auto updated = co_await fa::update_feature2(std::move(ed), destination);
    if (!updated) co_return std::unexpected(commands::remote_error(updated.error()));
    co_return tev_helper::Result<void>{};
}

} // namespace dak::add_feature::sgrid_transfer
