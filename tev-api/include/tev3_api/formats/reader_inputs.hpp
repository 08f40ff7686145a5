#pragma once

// What a reader descriptor builds its reader from: the parsing options of
// the call, with what every reader shares already converted. The factory
// (tev3_api/feature_api/boxed_parser_helper.hpp) makes these; a
// descriptor's `prepare` checks the options its reader needs and completes
// what takes work of its own (the SEG-Y settings, the profile's
// sub-readers), then its `memory` or `upload` takes them.

#include <memory>
#include <optional>
#include <vector>

#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/parser_api/types.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/profile_parser/parser.hpp"
#include "tev_parsers/segy/parser.hpp"

namespace tev3_api::formats {

struct ReaderInputs {
    // The requested property columns, as the readers' requests.
    std::vector<tev_parsers::ParserPropertyDeclaration> requests;
    // The call's options; each reader takes the fields it reads.
    parser_api::types::FileParsingOptions options;
    // The server feature type the IFC and RESQML readers take; absent
    // stands for "undefined".
    std::optional<feature_class_api::types::FeatureType> feature_type;
    // True: the z axis holds times, false: heights, absent: not known;
    // handed on unchanged.
    std::optional<bool> temporal_z_axis;
    // The SEG-Y readers' settings, built (navigation line read) by their
    // `prepare`.
    tev_parsers::segy::ExtendedSegySettings segy;
    // The composite profile's set-up, its sub-readers built in memory by
    // its `prepare`.
    std::shared_ptr<const tev_parsers::profile_parser::CompositeProfileSetup> profile;
};

} // namespace tev3_api::formats
