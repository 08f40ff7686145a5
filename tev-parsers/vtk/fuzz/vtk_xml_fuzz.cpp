// Whole XML files (inline, appended, compressed blocks) through the parser,
// the kind decision and the in-memory conversion.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tev_parsers/vtk/xml.hpp"
#include "vtk_fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto model = tev_parsers::vtk::parse_xml(std::string_view(reinterpret_cast<const char*>(data), size));
    if (model) vtk_fuzz::convert(*model);
    return 0;
}
