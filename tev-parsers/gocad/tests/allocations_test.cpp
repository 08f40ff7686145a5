// The mesh reader's body allocates nothing per record: a read of twice the
// records makes at most a handful more heap allocations (its lists grow
// geometrically, toward the bound of the unread text). Allocations are
// counted where they reach the C heap on the reading thread; the program's
// operator new ends there too. This program links the heap's entry points
// wrapped (CMakeLists.txt), so it is a program of its own.

#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tev_parsers/gocad/parser.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {
thread_local std::uint64_t t_allocations = 0;
} // namespace

// Both entry points are wrapped: a program whose own malloc hands on to
// the C library's __libc_malloc is counted as one whose operator new calls
// malloc. An allocation may then count twice; per record both are zero.
extern "C" void* __real_malloc(std::size_t n);
extern "C" void* __wrap_malloc(std::size_t n) {
    ++t_allocations;
    return __real_malloc(n);
}
extern "C" void* __real___libc_malloc(std::size_t n);
extern "C" void* __wrap___libc_malloc(std::size_t n) {
    ++t_allocations;
    return __real___libc_malloc(n);
}

namespace tev_parsers::gocad {
namespace {

// A mesh object of `n` vertices (with a value each where they are PVRTX)
// and its elements, in four parts (a part marker before each), so that
// only the records grow with `n`; `atoms` adds an ATOM line per part that
// repeats the part's first vertex.
struct MeshCase {
    std::string name;
    std::string kind;    // TSurf, PLine, TSolid, VSet
    std::string marker;  // the part marker
    std::string vertex;  // VRTX or PVRTX
    bool atoms = false;
    bool links = false;  // triangles naming the previous part's vertices
};

std::string mesh_text(const MeshCase& c, std::size_t n) {
    const bool values = c.vertex == "PVRTX";
    std::string s = fmt::format("GOCAD {} 1\nHEADER {{\nname:counted\n}}\n", c.kind);
    if (values) s += "PROPERTIES porosity\nNO_DATA_VALUES -99999\nESIZES 1\n";
    const std::size_t part = n / 4;
    std::size_t id = 0;
    for (std::size_t first = 0; first < n; first += part) {
        s += c.marker + "\n";
        const std::size_t base = id + 1;
        for (std::size_t i = 0; i < part; ++i) {
            ++id;
            s += fmt::format("{} {} {:.2f} {:.2f} {:.2f}", c.vertex, id, 512000.0 + 25.0 * static_cast<double>(i % 40),
                             5765000.0 + 25.0 * static_cast<double>(i / 40), 1200.0 + 0.5 * static_cast<double>(i % 7));
            if (values) s += fmt::format(" {:.3f}", 0.25 + 0.001 * static_cast<double>(i % 100));
            s += '\n';
        }
        if (c.atoms) s += fmt::format("{} {} {}{}\n", values ? "PATOM" : "ATOM", id + 1, base, values ? " 0.5" : "");
        if (c.atoms) ++id;
        // A triangle of a later part that names a vertex of the part before,
        // which the reader copies into its own part.
        if (c.links && base > 1) s += fmt::format("TRGL {} {} {}\n", base - 1, base, base + 1);
        for (std::size_t i = base; i + 41 < base + part; ++i) {
            if (c.kind == "TSurf") {
                s += fmt::format("TRGL {} {} {}\nTRGL {} {} {}\n", i, i + 1, i + 40, i + 1, i + 41, i + 40);
            } else if (c.kind == "PLine") {
                s += fmt::format("SEG {} {}\n", i, i + 1);
            } else if (c.kind == "TSolid") {
                s += fmt::format("TETRA {} {} {} {}\n", i, i + 1, i + 40, i + 41);
            }
        }
    }
    return s + "END\n";
}

std::uint64_t read_counted(const tev_testing::TempDir& dir, const std::string& file) {
    GocadParser parser(GocadReadOptions{});
    const std::uint64_t before = t_allocations;
    auto read = tev_testing::run(parser.parse(dir.path(), file, MemorySink{}));
    const std::uint64_t after = t_allocations;
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message());
    return after - before;
}

TEST(GocadMeshAllocations, ARecordOfTheBodyAllocatesNothing) {
    const MeshCase cases[] = {
        {"triangles with a value column", "TSurf", "TFACE", "PVRTX", false, false},
        {"triangles with atoms, across parts", "TSurf", "TFACE", "VRTX", true, true},
        {"segments", "PLine", "ILINE", "VRTX", false, false},
        {"tetrahedra with atoms and values", "TSolid", "TVOLUME", "PVRTX", true, false},
        {"vertices alone", "VSet", "SUBVSET", "PVRTX", false, false},
    };
    constexpr std::size_t kSmall = 20'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir;
        const std::string small = mesh_text(c, kSmall);
        const std::string large = mesh_text(c, 4 * kSmall);
        tev_testing::write_file(dir / "small.ts", small);
        tev_testing::write_file(dir / "large.ts", large);
        // A first read of each, so that what a process sets up once (the
        // log, locale facets) is not counted.
        (void)read_counted(dir, "small.ts");
        (void)read_counted(dir, "large.ts");
        const std::uint64_t a = read_counted(dir, "small.ts");
        const std::uint64_t b = read_counted(dir, "large.ts");
        // Records: a line each.
        std::uint64_t lines_small = 0;
        std::uint64_t lines_large = 0;
        for (const char ch : small) lines_small += ch == '\n' ? 1 : 0;
        for (const char ch : large) lines_large += ch == '\n' ? 1 : 0;
        const std::uint64_t more_records = lines_large - lines_small;
        const std::uint64_t more_allocations = b > a ? b - a : 0;
        // Geometric growth of a few lists over four times the records: a
        // few dozen allocations at most, against tens of thousands of
        // records (one allocation a record would be tens of thousands).
        EXPECT_LE(more_allocations, 64U) << more_records << " more records, " << a << " allocations for " << lines_small
                                         << " lines, " << b << " for " << lines_large;
    }
}

} // namespace
} // namespace tev_parsers::gocad
