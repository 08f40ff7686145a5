#pragma once

// What a reader descriptor builds its reader from: the parsing options of
// the call, with what every reader shares already converted. The factory
// (tev3_api/feature_api/boxed_parser_helper.hpp) makes these; a
// descriptor's `prepare` checks the options its reader needs and completes
// what takes work of its own into `prepared` (a type its folder defines:
// the SEG-Y settings, the profile's sub-readers), then its `memory` or
// `upload` takes them. A reader whose preparation needs state therefore
// changes nothing here.

#include <any>
#include <optional>
#include <vector>

#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/parser_api/types.hpp"
#include "tev_parsers/reader_interface.hpp"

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
    // What the reader's own `prepare` built, of the type its folder
    // chooses; empty for a reader without one. Only that folder reads it
    // (`std::any_cast` of its own type), so a mismatch is an error there,
    // not a silent reinterpretation.
    std::any prepared;
};

} // namespace tev3_api::formats
