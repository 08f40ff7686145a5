// Whole XML files (inline, appended, compressed blocks) through the parser,
// the kind decision and the in-memory conversion.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tev_parsers/vtk/xml.hpp"
#include "vtk_fuzz_common.hpp"
#include "fuzz_target.hpp"

namespace vtk_xml_fuzz {

int test_one_input(const std::uint8_t* data, std::size_t size) {
    auto model = tev_parsers::vtk::parse_xml(std::string_view(reinterpret_cast<const char*>(data), size));
    if (model) vtk_fuzz::convert(*model);
    return 0;
}

} // namespace vtk_xml_fuzz

FERROX_FUZZ_TARGET(vtk_xml, vtk_xml_fuzz::test_one_input);
