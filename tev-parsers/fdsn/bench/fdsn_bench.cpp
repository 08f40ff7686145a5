// FDSN catalogues read into memory at n and 8n events, beside Python's csv
// module with float() and datetime.fromisoformat on the same file (run as a
// child, same machine, same run): events per second of each, their ratio,
// and the peak resident size of our reading process (medians of fresh
// processes, alternating).
//
//   taskset -c N tev_parsers_fdsn_bench [n] [rounds]        (defaults 125000 and 7)

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "events_beside_python.hpp"
#include "tev_parsers/fdsn/parser.hpp"

namespace {

std::string catalogue(std::size_t n) {
    std::string s = "#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|MagType|"
                    "Magnitude|MagAuthor|EventLocationName|EventType\n";
    s.reserve(n * 130);
    for (std::size_t i = 0; i < n; ++i) {
        s += fmt::format("us{}|2021-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z|{:.4f}|{:.4f}|{:.2f}|us|us|us|{}|mb|{:.1f}|us|"
                         "Somewhere {}|earthquake\n",
                         i, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i / 7) % 60, i % 1000, -60 + (i % 12000) * 0.01,
                         -170 + (i % 34000) * 0.01, (i % 700) * 0.5, i, (i % 80) * 0.1, i % 97);
    }
    return s;
}

} // namespace

int main(int argc, char** argv) {
    const auto write = [](const std::filesystem::path& file, std::size_t n) {
        std::ofstream(file, std::ios::binary) << catalogue(n);
    };
    return events_bench::run(argc, argv, tev_parsers::fdsn::FdsnParser{}, "events.txt", write, FDSN_BENCH_PEER);
}
