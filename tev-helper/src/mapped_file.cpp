#include "tev_helper/mapped_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace tev_helper {

namespace {

// ---- The guard of mapped files against SIGBUS.
//
// A read past the end of a file that shrank after it was mapped raises
// SIGBUS. The handler looks the address up among the guarded mappings; for
// one of ours it maps a page of zeros over the vanished one, so the read
// goes on, and flags the mapping, so that the reader stops at its next
// check with the file's error. No jump out of the reader's code: whatever
// it was doing finishes normally. Other faults go to the handler that was
// there before, or to the default (the process ends, as it would have).

struct GuardSlot {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> changed{false};
    std::atomic<std::uintptr_t> fault{0};  // the first vanished address
    std::atomic<bool> taken{false};
};
constexpr std::size_t kGuardSlots = 1024;
GuardSlot g_guard_slots[kGuardSlots];
struct sigaction g_previous_bus_action {};
std::uintptr_t g_guard_page = 4096;

void on_bus_error(int sig, siginfo_t* info, void* context) {
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (auto& slot : g_guard_slots) {
        const std::uintptr_t b = slot.begin.load(std::memory_order_acquire);
        if (b == 0 || at < b || at >= slot.end.load(std::memory_order_acquire)) continue;
        void* page = reinterpret_cast<void*>(at & ~(g_guard_page - 1));
        if (mmap(page, g_guard_page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            std::uintptr_t none = 0;
            slot.fault.compare_exchange_strong(none, at, std::memory_order_relaxed);
            slot.changed.store(true, std::memory_order_relaxed);
            return;
        }
        break;
    }
    const struct sigaction& before = g_previous_bus_action;
    if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
        before.sa_sigaction(sig, info, context);
        return;
    }
    if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(sig);
        return;
    }
    // The fault comes again on return and takes its default course.
    ::signal(sig, SIG_DFL);
}

void install_bus_guard() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (const long page = sysconf(_SC_PAGESIZE); page > 0) g_guard_page = static_cast<std::uintptr_t>(page);
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &g_previous_bus_action);
    });
}

// A slot for [base, base + size), or nothing when every slot is in use.
std::optional<std::size_t> guard_range(const void* base, std::size_t size) {
    install_bus_guard();
    for (std::size_t k = 0; k < kGuardSlots; ++k) {
        auto& slot = g_guard_slots[k];
        if (slot.taken.exchange(true, std::memory_order_acq_rel)) continue;
        slot.changed.store(false, std::memory_order_relaxed);
        slot.fault.store(0, std::memory_order_relaxed);
        const auto b = reinterpret_cast<std::uintptr_t>(base);
        slot.end.store(b + size, std::memory_order_release);
        slot.begin.store(b, std::memory_order_release);
        return k;
    }
    return std::nullopt;
}

void release_guard(std::size_t k) {
    auto& slot = g_guard_slots[k];
    slot.begin.store(0, std::memory_order_release);
    slot.end.store(0, std::memory_order_release);
    slot.taken.store(false, std::memory_order_release);
}

class FileMapping final : public Mapping {
public:
    FileMapping(void* base, std::size_t size, std::string name, std::size_t guard)
        : base_(base), size_(size), name_(std::move(name)), guard_(guard) {}
    ~FileMapping() override {
        // Unguarded first: the range may be given to another mapping next.
        release_guard(guard_);
        if (base_ != nullptr) munmap(base_, size_);
    }
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    [[nodiscard]] std::span<const std::uint8_t> bytes() const override {
        return {static_cast<const std::uint8_t*>(base_), size_};
    }
    [[nodiscard]] const std::string& name() const override { return name_; }
    void release(std::uint64_t offset, std::uint64_t size) const override {
        if (offset >= size_) return;
        size = std::min<std::uint64_t>(size, size_ - offset);
        const auto base = reinterpret_cast<std::uintptr_t>(base_);
        const std::uintptr_t begin = (base + offset + g_guard_page - 1) & ~(g_guard_page - 1);
        const std::uintptr_t end = (base + offset + size) & ~(g_guard_page - 1);
        // Private and never written: dropped pages read the file again.
        if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
    [[nodiscard]] const std::atomic<bool>* change_flag() const override { return &g_guard_slots[guard_].changed; }
    [[nodiscard]] std::optional<std::uint64_t> changed_at() const override {
        const std::uintptr_t at = g_guard_slots[guard_].fault.load(std::memory_order_relaxed);
        if (at == 0) return std::nullopt;
        return static_cast<std::uint64_t>(at - reinterpret_cast<std::uintptr_t>(base_));
    }

private:
    void* base_;
    std::size_t size_;
    std::string name_;
    std::size_t guard_;
};

class MemoryMapping final : public Mapping {
public:
    MemoryMapping(std::vector<std::uint8_t> bytes, std::string name) : bytes_(std::move(bytes)), name_(std::move(name)) {}
    [[nodiscard]] std::span<const std::uint8_t> bytes() const override { return bytes_; }
    [[nodiscard]] const std::string& name() const override { return name_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::string name_;
};

} // namespace

std::expected<std::unique_ptr<Mapping>, MapFailure> map_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(MapFailure{MapFailure::Kind::System, std::strerror(errno)});
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(MapFailure{MapFailure::Kind::System, std::strerror(e)});
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(MapFailure{MapFailure::Kind::System, "not a regular file"});
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) {
        ::close(fd);
        return std::unexpected(MapFailure{MapFailure::Kind::Empty, {}});
    }
    void* base = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    const int e = errno;
    ::close(fd);  // the mapping keeps the file
    if (base == MAP_FAILED) return std::unexpected(MapFailure{MapFailure::Kind::System, std::strerror(e)});
    const auto guard = guard_range(base, size);
    if (!guard) {
        munmap(base, size);
        return std::unexpected(MapFailure{MapFailure::Kind::TooMany, fmt::format("{}", kGuardSlots)});
    }
    return std::unique_ptr<Mapping>(std::make_unique<FileMapping>(base, size, path.filename().string(), *guard));
}

std::unique_ptr<Mapping> memory_mapping(std::vector<std::uint8_t> bytes, std::string name) {
    return std::make_unique<MemoryMapping>(std::move(bytes), std::move(name));
}

} // namespace tev_helper
