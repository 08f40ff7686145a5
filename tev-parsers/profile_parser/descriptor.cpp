// The composite profile reader's formats as the registry sees them (compiled
// into the client, tev3_api/formats/registry.hpp).

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "tev3_api/feature_api/boxed_parser_helper.hpp"
#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/profile_parser/parser.hpp"
#include "tev_parsers/profile_parser/upload.hpp"

namespace tev3_api::formats::profile_parser_format {

namespace {

using tev_parsers::ReaderGeometryKind;
namespace fs = std::filesystem;

// A composite profile is listed through the readers of its entries.

// The reader's set-up from the options: the defaults with the settings that
// are present, the position line's reader and one reader per other entry,
// each built in memory in list order (the first error ends). It needs a
// model name ("No model name set") and an entry of the position line's kind
// ("No parser setup for the position line kind `{}` found").
asio::awaitable<tev_helper::Result<void>> profile_prepare(ReaderInputs& in) {
    namespace pp = tev_parsers::profile_parser;
    using feature_api::boxed_parser_helper::construct_parser;
    auto& options = in.options;
    if (!options.model_name) co_return tev_helper::fail("No model name set");
    auto setup = std::make_shared<pp::CompositeProfileSetup>();
    setup->options = pp::composite_profile_defaults(std::move(*options.model_name));
    if (options.geological_profile_gating) {
        const auto& g = *options.geological_profile_gating;
        setup->options.gating = pp::ProfileGating{static_cast<pp::ProfileGating::Kind>(g.kind), g.margin};
    }
    if (options.geological_profile_exaggeration) setup->options.exaggeration = *options.geological_profile_exaggeration;
    if (options.geological_profile_position_line_idx) {
        setup->options.position_line_idx = *options.geological_profile_position_line_idx;
    }
    if (options.geological_profile_position_line_subfeature_kind) {
        setup->options.position_line_subfeature_kind = *options.geological_profile_position_line_subfeature_kind;
    }
    const std::string& kind = setup->options.position_line_subfeature_kind;
    auto& settings = options.geological_profile_subparser_settings;
    const auto position =
        std::find_if(settings.begin(), settings.end(), [&](const auto& s) { return s.subfeature_kind == kind; });
    if (position == settings.end()) co_return tev_helper::failf("No parser setup for the position line kind `{}` found", kind);
    auto line = co_await construct_parser(position->parser, position->parser_settings, in.temporal_z_axis);
    if (!line) co_return std::unexpected(std::move(line.error()));
    setup->position_line_reader = std::move(*line);
    for (auto& s : settings) {
        if (s.subfeature_kind == kind) continue;
        auto sub = co_await construct_parser(s.parser, s.parser_settings, in.temporal_z_axis);
        if (!sub) co_return std::unexpected(std::move(sub.error()));
        pp::register_sub_reader(setup->subfeature_readers, std::move(*sub), s.subfeature_kind, s.file_name,
                                s.coordinate_space == parser_api::types::CoordinateSpace::RealWorld3d
                                    ? pp::ProfileCoordinateSpace::RealWorld3d
                                    : pp::ProfileCoordinateSpace::Paper2d);
    }
    in.prepared = std::shared_ptr<const pp::CompositeProfileSetup>(std::move(setup));
    co_return tev_helper::Result<void>{};
}

// The set-up `profile_prepare` built; none where it was not run.
std::shared_ptr<const tev_parsers::profile_parser::CompositeProfileSetup> prepared_setup(const ReaderInputs& in) {
    const auto* setup = std::any_cast<std::shared_ptr<const tev_parsers::profile_parser::CompositeProfileSetup>>(&in.prepared);
    return setup != nullptr ? *setup : nullptr;
}

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::COMPOSITE_PROFILE_PARSER,
     .memory = [](ReaderInputs in) -> tev_parsers::BoxedParser<tev_parsers::MemorySink> {
         return std::make_unique<const tev_parsers::profile_parser::CompositeProfileParser>(prepared_setup(in));
     },
     .upload = [](ReaderInputs in) -> tev_parsers::UploadForm {
         return std::bind_front(tev_parsers::profile_parser::upload, prepared_setup(in));
     },
     .prepare = &profile_prepare},
};

} // namespace

} // namespace tev3_api::formats::profile_parser_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> profile_parser_readers() { return profile_parser_format::kReaders; }

} // namespace tev3_api::formats
