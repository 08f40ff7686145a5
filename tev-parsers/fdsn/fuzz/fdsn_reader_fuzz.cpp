// Outside bytes as an FDSN event file, through the header and the reader
// into memory.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tev_parsers/fdsn/parser.hpp"
#include "tev_testing/run.hpp"
#include "../../../fuzz/scratch_dir.hpp"
#include "fuzz_target.hpp"

namespace fdsn_reader_fuzz {

int test_one_input(const std::uint8_t* data, std::size_t size) {
    static ferrox_fuzz::ScratchDir dir("fdsn-fuzz");
    dir.write_file("e.txt", std::string_view(reinterpret_cast<const char*>(data), size));
    (void)tev_parsers::fdsn::parse_header(dir.path(), "e.txt");
    tev_parsers::fdsn::FdsnParser parser;
    (void)tev_testing::run(parser.parse(dir.path(), "e.txt", tev_parsers::MemorySink{}));
    return 0;
}

} // namespace fdsn_reader_fuzz

FERROX_FUZZ_TARGET(fdsn_reader, fdsn_reader_fuzz::test_one_input);
