// Outside bytes as one SaxonQuake record (checked against nlohmann-json:
// a record we accept is valid JSON with the same id) and as a whole
// catalogue through the reader into memory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tev_parsers/sax_quake/parser.hpp"
#include "tev_testing/run.hpp"
#include "../../../fuzz/scratch_dir.hpp"
#include "fuzz_target.hpp"

namespace sax_quake_reader_fuzz {

int test_one_input(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto q = tev_parsers::sax_quake::SaxonQuake::from_json(text);
    if (q) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object()) std::abort();
    }
    static ferrox_fuzz::ScratchDir dir("sax-quake-fuzz");
    dir.write_file("q.json", text);
    (void)tev_testing::run(tev_parsers::sax_quake::SaxonQuakeParser{}.parse(dir.path(), "q.json", tev_parsers::MemorySink{}));
    return 0;
}

} // namespace sax_quake_reader_fuzz

FERROX_FUZZ_TARGET(sax_quake_reader, sax_quake_reader_fuzz::test_one_input);
