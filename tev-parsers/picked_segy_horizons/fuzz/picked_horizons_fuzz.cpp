// Fuzz target: bytes as a picked horizon file through the reader into
// memory, and each of its lines through the line parser.
//
// Checked besides "no crash, no sanitizer report": every triangle names
// vertices the surface has, triangles come in pairs, every vertex is used;
// a failure has a text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../../../fuzz/fuzz_target.hpp"
#include "../../../fuzz/scratch_dir.hpp"
#include "tev_parsers/picked_segy_horizons/parser.hpp"
#include "tev_testing/run.hpp"

namespace picked_horizons_fuzz {

namespace {
void check(bool condition) {
    if (!condition) __builtin_trap();
}
} // namespace

using ferrox_fuzz::Seed;
std::vector<Seed> seeds() {
    return {
        {"four_picks", "# picks\n0 0 -1 0 0\n1 0 -2 1 0\n0 1 -3 0 1\n1 1 -4 1 1\n"},
        {"duplicates_crlf", "0 0 0 5 -5\r\n1 1 1 5 -4\r\n2 2 2 6 -5\r\n3 3 3 6 -4\r\n9 9 9 5 -5 extra\r\n"},
        {"bad_integer", "1.5 2.5 -3.0 10 2.0\n"},
    };
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
    static ferrox_fuzz::ScratchDir dir("picked_horizons");
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        FILE* f = std::fopen((dir.path() / "h.txt").c_str(), "wb");
        if (f == nullptr) return 0;
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    for (std::size_t at = 0; at <= text.size();) {
        const auto nl = text.find('\n', at);
        const auto line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        if (auto p = tev_parsers::picked_segy_horizons::parse_pick_line(line); !p) check(!p.error().root().empty());
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    tev_parsers::picked_segy_horizons::PickedHorizonsParser parser;
    tev_parsers::MemorySink sink;
    auto g = tev_testing::run(parser.parse(dir.path(), "h.txt", sink));
    if (!g) {
        check(!g.error().full().empty());
        return 0;
    }
    const auto* tin = g->parts.at(0).get_if<tev_geometry::GeometryKind::Tin>();
    check(tin != nullptr);
    check(tin->primitives.size() % 2 == 0);
    std::vector<bool> used(tin->points.size(), false);
    for (const auto& t : tin->primitives) {
        for (auto v : t.vertices) {
            check(v < tin->points.size());
            used[v] = true;
        }
    }
    for (bool u : used) check(u);
    return 0;
}

} // namespace picked_horizons_fuzz

FERROX_FUZZ_TARGET(picked_horizons, picked_horizons_fuzz::test_one_input, picked_horizons_fuzz::seeds);
