#include "tev_helper/mapped_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tev_testing/temp_dir.hpp"

namespace {

// The resident KiB of the mapping that starts at `base`, as the kernel
// counts them (its "Rss:" line in /proc/self/smaps).
std::uint64_t resident_kib(const void* base) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool ours = false;
    while (std::getline(smaps, line)) {
        unsigned long long begin = 0, end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &begin, &end) == 2) {
            ours = begin == reinterpret_cast<std::uintptr_t>(base);
            continue;
        }
        if (ours && line.rfind("Rss:", 0) == 0) {
            std::istringstream in(line.substr(4));
            std::uint64_t kib = 0;
            in >> kib;
            return kib;
        }
    }
    ADD_FAILURE() << "no mapping at " << base;
    return 0;
}

// Pages handed back leave the process and read the same bytes again; the
// parts of pages at the range's ends, and ranges past the end, are kept.
TEST(MappedFile, ReleasedPagesLeaveTheProcessAndReadTheFileAgain) {
    tev_testing::TempDir dir{"ferrox-mapped-file"};
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<std::uint8_t> content(64 * page + 100);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + i / page);
    const auto path = dir.path() / "pages.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                static_cast<std::streamsize>(content.size()));

    auto mapped = tev_helper::map_file(path);
    ASSERT_TRUE(mapped) << mapped.error().text;
    const auto& mapping = **mapped;
    const auto bytes = mapping.bytes();
    ASSERT_EQ(bytes.size(), content.size());
    std::uint64_t sum = 0;
    for (const auto b : bytes) sum += b;
    EXPECT_GE(resident_kib(bytes.data()), 64 * page / 1024);

    // From the middle of page 0 to the middle of page 63: pages 1-62 go.
    mapping.release(page / 2, 63 * page);
    EXPECT_LE(resident_kib(bytes.data()), 2 * page / 1024 + 4);  // + the tail page
    mapping.release(bytes.size() + page, page);  // past the end: nothing
    mapping.release(bytes.size() - 10, 4 * page);  // cut at the end

    std::uint64_t again = 0;
    for (const auto b : bytes) again += b;
    EXPECT_EQ(again, sum);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), content.begin()));
    EXPECT_FALSE(mapping.changed());

    // Bytes held in memory ignore it.
    const auto held = tev_helper::memory_mapping(content, "held");
    held->release(0, content.size());
    EXPECT_TRUE(std::equal(held->bytes().begin(), held->bytes().end(), content.begin()));
}

} // namespace
