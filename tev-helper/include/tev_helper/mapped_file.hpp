#pragma once

// Files read in place: a read-only view of a whole file, mapped, and
// guarded against the file shrinking while it is read. A read past the end
// of a file that shrank after it was mapped (a copy in progress, a share)
// would end the process with SIGBUS; the guarded pages read as zeros
// instead and the mapping is flagged, for the reader to fail at its next
// check.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tev_helper {

// A read-only view of a whole file, released with the object. The small
// interface lets tests and fuzzers read bytes held in memory the same way.
class Mapping {
public:
    virtual ~Mapping() = default;
    [[nodiscard]] virtual std::span<const std::uint8_t> bytes() const = 0;
    // Where the bytes came from, for messages.
    [[nodiscard]] virtual const std::string& name() const = 0;
    // Set once a read of the view found its file shorter than when it was
    // mapped (nothing for bytes that cannot change). A signal handler of
    // the reading thread sets it: load it after a std::atomic_signal_fence.
    [[nodiscard]] virtual const std::atomic<bool>* change_flag() const { return nullptr; }
    // The offset of the first vanished byte a read found, once flagged.
    [[nodiscard]] virtual std::optional<std::uint64_t> changed_at() const { return std::nullopt; }
    // Hands back the process's pages of [offset, offset + size) that a
    // reader is done with (whole pages inside the range only): a mapped
    // file's pages stay in the page cache, so a reader going through a
    // large file front to back keeps its resident size small. A later read
    // of the range maps the same bytes again. Bytes held in memory stay.
    virtual void release(std::uint64_t offset, std::uint64_t size) const {
        (void)offset;
        (void)size;
    }
    // Whether a read of the view has found its file shorter.
    [[nodiscard]] bool changed() const {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        const auto* flag = change_flag();
        return flag != nullptr && flag->load(std::memory_order_relaxed);
    }
};

// Why a file could not be mapped.
struct MapFailure {
    enum class Kind : std::uint8_t {
        System,   // the system's reason in `text`
        Empty,    // a file of no bytes
        TooMany,  // every guard is taken (`text` says how many)
    };
    Kind kind = Kind::System;
    std::string text;
};

// The file at `path` mapped read-only and guarded (see above), named by its
// file name.
std::expected<std::unique_ptr<Mapping>, MapFailure> map_file(const std::filesystem::path& path);
// Bytes held in memory, named `name`.
std::unique_ptr<Mapping> memory_mapping(std::vector<std::uint8_t> bytes, std::string name);

} // namespace tev_helper
