#include "shapefile_records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tev_helper/memory_budget.hpp"
#include "tev_helper/wide_count.hpp"

namespace tev_parsers::gdal_based {

namespace {

// A file descriptor closed when it goes.
struct Fd {
    int fd = -1;
    explicit Fd(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Reads `n` bytes at `at`; false when the file holds fewer.
bool read_at(int fd, std::uint64_t at, unsigned char* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
        if (got <= 0) return false;
        out += got;
        at += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::uint32_t big_endian(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}
std::uint32_t little_endian(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Shape types whose records hold one point each (and the null shape):
// their records cannot be larger than a few dozen bytes, whatever the
// index says (the library checks each against its type).
bool fixed_size(std::uint32_t type) { return type == 0 || type == 1 || type == 11 || type == 21; }
bool multi_point(std::uint32_t type) { return type == 8 || type == 18 || type == 28; }

// What the library holds to read a record of `points` points, per point
// beside the record's own bytes (measured): the four coordinate arrays of
// the decoded shape (32 bytes), and the geometry made of it, an object of
// its own for each point of a multi-point (up to 136 bytes with the
// allocator's share), a vertex of a line or a ring's array otherwise.
constexpr std::uint64_t kDecodedPerPoint = 32;
constexpr std::uint64_t kMemberPerPoint = 136;
constexpr std::uint64_t kVertexPerPoint = 40;
// What a record of b bytes may take at most, before its header is read:
// a multi-point of two coordinates a point (16 bytes) at its worst.
constexpr std::uint64_t kMostPerByte = 1 + (kDecodedPerPoint + kMemberPerPoint) / 16 + 1;

}  // namespace

tev_helper::Result<void> check_shapefile_records(const std::filesystem::path& shp, std::string_view file_name) {
    const Fd main(shp);
    if (main.fd < 0) return {};  // the open names it
    std::array<unsigned char, 100> header{};
    if (!read_at(main.fd, 0, header.data(), header.size())) return {};
    if (fixed_size(little_endian(header.data() + 32))) return {};
    // The index beside it, named as the library looks for it.
    std::filesystem::path shx = shp;
    shx.replace_extension(".shx");
    Fd lower_case(shx);
    shx.replace_extension(".SHX");
    const Fd index(lower_case.fd >= 0 ? std::filesystem::path() : shx);
    const int index_fd = lower_case.fd >= 0 ? lower_case.fd : index.fd;
    if (index_fd < 0) return {};  // the library refuses a file without its index

    const std::shared_ptr<tev_helper::MemoryAccount> account = tev_helper::current_memory_account();
    const std::uint64_t budget = account ? account->budget() : tev_helper::memory_budget();
    const std::uint64_t held = account ? account->allocated() : 0;
    const std::uint64_t room = budget > held ? budget - held : 0;

    // The index: a record's offset and length in 16-bit words, eight bytes
    // a record after its own header of 100, read in blocks.
    std::vector<unsigned char> block(std::size_t{64} << 10);
    std::uint64_t at = 100;
    std::uint64_t record = 0;
    for (;;) {
        const ssize_t got = ::pread(index_fd, block.data(), block.size(), static_cast<off_t>(at));
        if (got < 8) return {};
        const std::size_t whole = static_cast<std::size_t>(got) / 8 * 8;
        for (std::size_t k = 0; k < whole; k += 8, ++record) {
            std::uint64_t bytes = std::uint64_t{big_endian(block.data() + k + 4)} * 2;
            if (static_cast<tev_helper::WideCount>(bytes) * kMostPerByte <= room) continue;
            // Large enough to matter: what its header in the main file
            // declares, its own length (the larger of the two is read) and
            // its points.
            const std::uint64_t offset = std::uint64_t{big_endian(block.data() + k)} * 2;
            std::array<unsigned char, 8 + 44> head{};
            std::uint64_t points = bytes / 16;
            std::uint32_t type = 0;
            if (read_at(main.fd, offset, head.data(), head.size())) {
                bytes = std::max<std::uint64_t>(bytes, std::uint64_t{big_endian(head.data() + 4)} * 2);
                type = little_endian(head.data() + 8);
                points = little_endian(head.data() + 8 + (multi_point(type) ? 36 : 40));
            }
            if (fixed_size(type)) continue;
            const tev_helper::WideCount need =
                static_cast<tev_helper::WideCount>(bytes) +
                static_cast<tev_helper::WideCount>(points) *
                    (kDecodedPerPoint + (multi_point(type) ? kMemberPerPoint : kVertexPerPoint));
            if (need <= room) continue;
            return tev_helper::failf(
                "record {} of {} declares {} points in {} bytes; they need {} bytes, more than the memory budget of "
                "{} bytes",
                record + 1, file_name, points, bytes, tev_helper::wide_decimal(need), budget);
        }
        at += whole;
    }
}

}  // namespace tev_parsers::gdal_based
