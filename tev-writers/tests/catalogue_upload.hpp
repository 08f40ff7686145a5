#pragma once

// The features the streamed-write tests download: an earthquake catalogue
// and a surface with a vertex column, uploaded into a test storage server
// by their own readers, so that the download hands the writer what a real
// storage would.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "test_server/seed.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_parsers/gocad/upload.hpp"
#include "tev_network/sending_geometry/form_parser.hpp"
#include "tev_parsers/fdsn/upload.hpp"
#include "tev_parsers/surpac/upload.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_writers::testing {

constexpr std::int64_t kEventClass = 6201;
constexpr std::int64_t kTinClass = 6202;
constexpr std::int64_t kElevationClass = 6203;

// A point-set class for the catalogue's events and a TIN class for the
// surface, with the columns both carry.
inline nlohmann::json catalogue_seed() {
    namespace seed = test_server::seed;
    auto classes = nlohmann::json::array();
    classes.push_back(seed::feature_class(kEventClass, "Events", "FeatureType_PointSet",
                                          {seed::property(kEventClass * 10 + 1, "EventID", "PropertyDataTypeProto_String"),
                                           seed::property(kEventClass * 10 + 2, "Magnitude", "PropertyDataTypeProto_Float64"),
                                           seed::property(kEventClass * 10 + 3, "EventLocationName",
                                                          "PropertyDataTypeProto_String")}));
    classes.push_back(seed::feature_class(kTinClass, "Surfaces", "FeatureType_Tin",
                                          {seed::property(kTinClass * 10 + 1, "porosity", "PropertyDataTypeProto_Float64")}));
    classes.push_back(seed::feature_class(
        kElevationClass, "Reliefs", "FeatureType_ElevationGrid",
        {seed::property(kElevationClass * 10 + 1, "porosity", "PropertyDataTypeProto_Float64")}));
    return seed::classes(std::move(classes));
}

// The upload form of a point reader (`tev_parsers::fdsn::upload`,
// `tev_parsers::surpac::upload`).
using PointForm = asio::awaitable<tev_helper::Result<std::unique_ptr<tev_parsers::UploadCollection>>> (*)(
    tev_parsers::UploadTarget&, std::filesystem::path, std::string, std::uint64_t*);

// Uploads `file` of `dir` as a new feature of `klass`: GOCAD objects
// (".ts", a TSurf or a GSurf) through the GOCAD reader, the rest through the point reader of
// `form`. Answers "ok" and sets `*id`, or the error's text.
inline asio::awaitable<std::string> upload_catalogue_file(tev3_api::TevApi& api, PointForm form,
                                                          std::int64_t klass, std::filesystem::path dir, std::string file,
                                                          std::int64_t* id) {
    namespace sg = tev_network::sending_geometry;
    using tev_geometry::PropertyType;
    using CreateSink = tev_writers::FeatureTransfer<sg::UploadClient<sg::CreateFamily>, std::string, std::shared_ptr<void>>;
    sg::CreateTemplate header;
    header.name = file;
    header.feature_class_id = klass;
    header.commit_id = 900;
    header.coordinatesystem = 1;
    auto transfer = tev3_api::feature_api::create_transfer(api, header);
    transfer.properties["EventID"] = {kEventClass * 10 + 1, PropertyType::String};
    transfer.properties["Magnitude"] = {kEventClass * 10 + 2, PropertyType::Float64};
    transfer.properties["EventLocationName"] = {kEventClass * 10 + 3, PropertyType::String};
    transfer.properties["porosity"] = {(klass == kElevationClass ? kElevationClass : kTinClass) * 10 + 1,
                                       PropertyType::Float64};
    auto sink = CreateSink::with_progress(sg::UploadClient<sg::CreateFamily>{&transfer}, "create", nullptr);
    const sg::FormUploadParser<sg::CreateFamily> points("points", form);
    const sg::FormUploadParser<sg::CreateFamily> gocad("GOCAD", std::bind_front(tev_parsers::gocad::upload, tev_parsers::gocad::GocadReadOptions{}));
    const tev_parsers::Parser<CreateSink>& reader =
        file.ends_with(".ts") ? static_cast<const tev_parsers::Parser<CreateSink>&>(gocad) : points;
    auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, file, std::move(sink));
    if (!sender) co_return sender.error().full();
    auto reply = co_await (*sender)->finish();
    if (!reply) co_return reply.error().full();
    *id = reply->description().id();
    co_return "ok";
}

// A GOCAD surface of `n` vertices in a strip, with a porosity column that
// is missing on every ninth vertex.
inline std::string porous_tsurf(int n) {
    std::string tsurf = "GOCAD TSurf 1\nHEADER {\nname:porous\n}\nPROPERTIES porosity\nNO_DATA_VALUES -99999\nESIZES 1\nTFACE\n";
    for (int i = 0; i < n; ++i) {
        tsurf += fmt::format("PVRTX {} {} {} {} {}\n", i + 1, i % 100, i / 100, i * 0.25,
                             i % 9 == 0 ? "-99999" : fmt::format("{}", i * 0.5));
    }
    for (int i = 3; i <= n; ++i) tsurf += fmt::format("TRGL {} {} {}\n", i - 2, i - 1, i);
    return tsurf + "END\n";
}

} // namespace tev_writers::testing
