// The Isatis data records on outside bytes: the CSV reader and the value
// parsers of the data readers.
//
// Checked besides "no crash": every record the reader yields has the first
// record's field count and fields inside the bytes read; a field that reads
// as an integer reads as the same integer through the number parser's
// integer path, and a number text that reads as a 64-bit float also reads as
// a 32-bit one.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "../../fuzz/fuzz_target.hpp"
#include "tev_parsers/isatis/parser.hpp"

namespace isatis_records_fuzz {

int test_one_input(const std::uint8_t* data, std::size_t size) {
    using namespace tev_parsers::isatis;
    if (size == 0) return 0;
    // The first byte picks the separator among the ones the header allows.
    static constexpr char kSeparators[] = {',', ';', '-', '_', '.', '*', ':'};
    const char separator = kSeparators[data[0] % sizeof kSeparators];
    auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data + 1), size - 1);
    tev_parsers::CachedFile file(bytes);
    CsvReader<tev_parsers::CachedFile> csv(file, separator);
    std::size_t fields = 0;
    std::size_t total = 0;
    for (;;) {
        auto more = csv.next();
        if (!more || !*more) break;
        if (fields == 0) fields = csv.size();
        if (csv.size() != fields || csv.size() == 0) std::abort();
        for (std::size_t i = 0; i < csv.size(); ++i) {
            const auto text = csv.field(i);
            total += text.size();
            if (total > bytes->size()) std::abort();
            std::int64_t exact = 0;
            const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
            if (ec == std::errc() && ptr == text.data() + text.size()) {
                const auto v = parse_i64(text);
                if (!v || *v != exact) std::abort();
            }
            if (parse_f64(text).has_value() != parse_f32(text).has_value()) std::abort();
        }
    }
    return 0;
}

} // namespace isatis_records_fuzz

FERROX_FUZZ_TARGET(isatis_records, isatis_records_fuzz::test_one_input);
