// The Isatis header reader on outside bytes (a downloaded grid file).
//
// Checked besides "no crash": a header that passes its checks gives a grid
// whose cell count the checks said fits, a data offset inside the file, and
// one feature header whose columns come from the header's fields; setting
// the grid up from it either works or fails with an error.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../../fuzz/fuzz_target.hpp"
#include "tev_parsers/isatis/header.hpp"

namespace isatis_header_fuzz {

int test_one_input(const std::uint8_t* data, std::size_t size) {
    using namespace tev_parsers::isatis;
    const std::string_view file(reinterpret_cast<const char*>(data), size);

    if (cut_header(file) > file.size()) std::abort();
    auto header = check_header(file);
    auto features = feature_headers(file, "grid.hd");
    if (header.has_value() != features.has_value()) std::abort();
    if (!header) return 0;

    if (header->data_offset > file.size()) std::abort();
    if (cell_count(*header) == 0) std::abort();
    if (features->size() != 1) std::abort();
    if ((*features)[0].properties.size() > header->fields.size()) std::abort();
    (void)count_records(file, *header);
    (void)setup_grid(*header, "grid.hd", {});
    return 0;
}

} // namespace isatis_header_fuzz

FERROX_FUZZ_TARGET(isatis_header, isatis_header_fuzz::test_one_input);
