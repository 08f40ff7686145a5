// The RESQML reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include <functional>
#include <memory>
#include <utility>

#include "tev3_api/formats/registry.hpp"
#include "tev_helper/uuid.hpp"
#include "tev_parsers/resqml/headers.hpp"
#include "tev_parsers/resqml/parser.hpp"
#include "tev_parsers/resqml/upload.hpp"

namespace tev3_api::formats::resqml_format {

namespace {

using tev_parsers::ReaderGeometryKind;
namespace fs = std::filesystem;

// The object to read is obligatory, as a UUID.
asio::awaitable<tev_helper::Result<void>> resqml_prepare(ReaderInputs& in) {
    if (!in.options.subfeature_id) co_return tev_helper::fail("Uuid is obligatory for RESQML parser.");
    if (auto uuid = tev_helper::parse_uuid(*in.options.subfeature_id); !uuid) {
        co_return std::unexpected(std::move(uuid).error());
    }
    co_return tev_helper::Result<void>{};
}

// The reader's options: the object (checked by `resqml_prepare`) and
// whether the feature class holds voxets.
tev_parsers::resqml::ResqmlReadOptions resqml_options(const ReaderInputs& in) {
    tev_parsers::resqml::ResqmlReadOptions o;
    o.as_voxet = in.feature_type == feature_class_api::types::FeatureType::Voxet;
    if (in.options.subfeature_id) {
        if (auto id = tev_helper::parse_uuid(*in.options.subfeature_id)) o.subfeature_id = *id;
    }
    return o;
}

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::RESQML,
     .headers =
         [](ReaderGeometryKind requested, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::resqml::read_resqml_headers(directory, file_name, requested);
         },
     .memory = [](ReaderInputs in) -> tev_parsers::BoxedParser<tev_parsers::MemorySink> {
         return std::make_unique<const tev_parsers::resqml::ResqmlParser>(resqml_options(in));
     },
     .upload = [](ReaderInputs in) -> tev_parsers::UploadForm {
         return std::bind_front(tev_parsers::resqml::upload, resqml_options(in));
     },
     .prepare = &resqml_prepare,
     .real_data_folder = "resqml"},
};

} // namespace

} // namespace tev3_api::formats::resqml_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> resqml_readers() { return resqml_format::kReaders; }

} // namespace tev3_api::formats
