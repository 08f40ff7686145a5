/*
 * Makes the empty buffer of an upload column: the requested property is checked against the type
 * found in the file, and a refused type is returned as the error before a buffer exists.
 */
#include "tev_network/sending_geometry/reader_sink.hpp"

namespace tev_network::sending_geometry {

tev_helper::Result<tev_geometry::PropertyBuffer> new_upload_property(const tev_parsers::CrossParseProperty& request,
                                                                     std::string_view name_in_file,
                                                                     tev_parsers::ParserPropertyType native) {
    auto type = tev_parsers::check_parser_property(request, name_in_file, native);
    if (!type) return std::unexpected(std::move(type).error());
    return tev_geometry::PropertyBuffer(*type, std::string(name_in_file));
}

} // namespace tev_network::sending_geometry
