// SaxonQuake catalogues read into memory at n and 8n events, beside
// Python's json module decoding each record of the same file (run as a
// child, same machine, same run): events per second of each, their ratio,
// and the peak resident size of our reading process (medians of fresh
// processes, alternating).
//
//   taskset -c N tev_parsers_sax_quake_bench [n] [rounds]        (defaults 125000 and 7)

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "events_beside_python.hpp"
#include "tev_parsers/sax_quake/parser.hpp"

namespace {

void write_catalogue(const std::filesystem::path& file, std::size_t n) {
    std::ofstream out(file, std::ios::binary);
    out << "[\n";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.clear();
        fmt::format_to(
            std::back_inserter(s),
            "{{\"erg_id\": {}, \"ergtime_utc\": \"2021-{:02}-{:02}T{:02}:{:02}:{:02}Z\", "
            "\"ergtime_mez\": \"2021-{:02}-{:02}T{:02}:{:02}:{:02}+01:00\", \"koordx\": {:.4f}, \"koordy\": {:.4f}, "
            "\"tiefe_in_m\": {}, \"name\": \"Ort {}\", \"ursache\": \"tektonisch\", \"meldetyp\": \"auto\", "
            "\"rechts4\": {:.1f}, \"hoch4\": {:.1f}, \"utm_east\": {:.1f}, \"utm_north\": {:.1f}, \"mag_ml\": {:.1f}, "
            "\"fehler_mag\": \"0.{}\", \"fehler_hw\": {:.2f}, \"fehler_rw\": {:.2f}, \"fehler_tiefe_in_m\": {}}}{}\n",
            i, 1 + i % 12, 1 + i % 28, i % 23, i % 60, (i / 7) % 60, 1 + i % 12, 1 + i % 28, 1 + i % 23, i % 60,
            (i / 7) % 60, 50.0 + (i % 3000) * 0.001, 12.0 + (i % 5000) * 0.001, 1000 + i % 20000, i % 97,
            4500000.0 + i % 10000, 5600000.0 + i % 10000, 300000.0 + i % 9000, 5600000.0 + i % 9000, (i % 50) * 0.1,
            i % 10, (i % 300) * 0.01, (i % 200) * 0.01, 100 + i % 900, i + 1 == n ? "" : ",");
        out << s;
    }
    out << "]\n";
}

} // namespace

int main(int argc, char** argv) {
    return events_bench::run(argc, argv, tev_parsers::sax_quake::SaxonQuakeParser{}, "events.json", write_catalogue,
                             SAX_QUAKE_BENCH_PEER);
}
