// The SEG-Y reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "tev3_api/feature_api/area_limiter.hpp"
#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/segy/parser.hpp"
#include "tev_parsers/segy/upload.hpp"

namespace tev3_api::formats::segy_format {

namespace {

using tev_parsers::ReaderGeometryKind;
using tev_parsers::segy::SegyReaderKind;
namespace fs = std::filesystem;

// A SEG-Y file's models are listed by the cube plan of its own command.
constexpr std::string_view kSegyHeadersElsewhere = "Internal Error: Segy headers are parsed elsewhere.";

// The readers' settings from the options: the converted SEG-Y part
// (defaults without one; a part that does not convert fails with the
// conversion's error), its navigation file, dimensionality and time unit;
// the z axis from `temporal_z_axis` (absent: either); the navigation file
// read into its points.
asio::awaitable<tev_helper::Result<void>> segy_prepare(ReaderInputs& in) {
    using tev_parsers::segy::Dimensionality;
    using tev_parsers::segy::ZAxisType;
    tev_parsers::segy::ExtendedSegySettings out;
    if (auto& settings = in.options.segy_settings) {
        const auto navigation = settings->navigation_file;
        const auto dimensionality = settings->dimensionality;
        out.custom_depth_unit = settings->override_default_ztime_unit;
        auto converted = parser_api::types::segy_settings_to_reader(*settings);
        if (!converted) co_return std::unexpected(std::move(converted.error()));
        out.general_segy_settings = std::move(*converted);
        out.dimensionality = dimensionality == 0   ? Dimensionality::TwoD
                             : dimensionality == 2 ? Dimensionality::FourD
                                                   : Dimensionality::ThreeD;
        if (navigation) out.navigation_line = fs::path(*navigation);
    }
    const auto z = in.temporal_z_axis;
    out.z_axis_type = !z ? ZAxisType::Any : *z ? ZAxisType::Temporal : ZAxisType::Spatial;
    // The navigation file (if any) becomes the points of its first geometry.
    feature_api::intern::NavigationLine line = std::move(out.navigation_line);
    if (auto resolved = co_await feature_api::intern::resolve_navigation_line(line); !resolved) {
        co_return std::unexpected(std::move(resolved.error()));
    }
    out.navigation_line = std::move(line);
    in.prepared = std::move(out);
    co_return tev_helper::Result<void>{};
}

// The settings `segy_prepare` built; the defaults where none was run.
tev_parsers::segy::ExtendedSegySettings prepared_settings(ReaderInputs& in) {
    auto* settings = std::any_cast<tev_parsers::segy::ExtendedSegySettings>(&in.prepared);
    return settings != nullptr ? std::move(*settings) : tev_parsers::segy::ExtendedSegySettings{};
}

template <SegyReaderKind Kind>
tev_parsers::BoxedParser<tev_parsers::MemorySink> segy_memory(ReaderInputs in) {
    return std::make_unique<const tev_parsers::segy::SegyParser>(Kind, prepared_settings(in));
}

template <SegyReaderKind Kind>
tev_parsers::UploadForm segy_upload(ReaderInputs in) {
    return [settings = prepared_settings(in)](tev_parsers::UploadTarget& target, fs::path dir, std::string file,
                                           std::uint64_t* items) {
        return tev_parsers::segy::upload(target, std::move(dir), std::move(file), Kind, settings,
                                         tev_parsers::segy::kSegyBandBytes, items);
    };
}

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::SEGY,
     .no_headers = kSegyHeadersElsewhere,
     .memory = &segy_memory<SegyReaderKind::Grid>,
     .upload = &segy_upload<SegyReaderKind::Grid>,
     .prepare = &segy_prepare,
     .real_data_folder = "segy"},
    {.format = FileFormat::SEGYPOINT,
     .no_headers = kSegyHeadersElsewhere,
     .memory = &segy_memory<SegyReaderKind::Points>,
     .upload = &segy_upload<SegyReaderKind::Points>,
     .prepare = &segy_prepare,
     .real_data_folder = "segy"},
    {.format = FileFormat::SEGYLINE,
     .no_headers = kSegyHeadersElsewhere,
     .memory = &segy_memory<SegyReaderKind::Line>,
     .upload = &segy_upload<SegyReaderKind::Line>,
     .prepare = &segy_prepare,
     .real_data_folder = "segy"},
};

} // namespace

} // namespace tev3_api::formats::segy_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> segy_readers() { return segy_format::kReaders; }

} // namespace tev3_api::formats
