// Outside bytes as a Surpac string file, and as a DTM file over a small
// string file (the first byte chooses), through the reader into memory.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tev_parsers/surpac/parser.hpp"
#include "tev_testing/run.hpp"
#include "../../../fuzz/scratch_dir.hpp"
#include "fuzz_target.hpp"

namespace surpac_reader_fuzz {

int test_one_input(const std::uint8_t* data, std::size_t size) {
    static ferrox_fuzz::ScratchDir dir("surpac-fuzz");
    static const bool strings_written = [] {
        dir.write_file("p.str", "p,1,2,3\n0,0,0,0,0,0,0\n1,0,0,0\n1,1,0,0\n1,0,1,0\n0,0,0,0,END\n");
        return true;
    }();
    (void)strings_written;
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const char* name = (data[0] & 1) != 0 ? "f.dtm" : "f.str";
    dir.write_file(name, body);
    tev_parsers::surpac::SurpacParser parser;
    auto g = tev_testing::run(parser.parse(dir.path(), name, tev_parsers::MemorySink{}));
    // A TIN read whole names only points it holds.
    if (g && !g->parts.empty()) {
        if (const auto* tin = g->parts[0].get_if<tev_geometry::GeometryKind::Tin>()) {
            for (const auto& t : tin->primitives) {
                for (auto v : t.vertices) {
                    if (v >= tin->points.size()) __builtin_trap();
                }
            }
        }
    }
    return 0;
}

} // namespace surpac_reader_fuzz

FERROX_FUZZ_TARGET(surpac_reader, surpac_reader_fuzz::test_one_input);
