#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

#include "tev_helper/log.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tev_parsers";

std::mutex g_hook_mutex;
std::function<void()> g_before_open;

tev_helper::Error os_error(int err) { return tev_helper::Error(std::system_category().message(err)); }

// Does `child` begin, component by component, with `root`?
bool within(const fs::path& root, const fs::path& child) {
    auto r = root.begin();
    auto c = child.begin();
    for (; r != root.end(); ++r, ++c) {
        // A trailing separator gives an empty last component.
        if (r->empty() && std::next(r) == root.end()) return true;
        if (c == child.end() || *r != *c) return false;
    }
    return true;
}

// Opens `relative` beneath the directory `root_fd` without ever leaving it,
// whatever links the path meets on the way. -1 with errno when it cannot.
int open_beneath(int root_fd, const fs::path& relative) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* rel = relative.empty() ? "." : relative.c_str();
    return static_cast<int>(::syscall(SYS_openat2, root_fd, rel, &how, sizeof how));
}

// Where the descriptor really points, as the kernel sees it.
std::optional<fs::path> descriptor_path(int fd) {
    std::error_code ec;
    auto p = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), ec);
    if (ec) return std::nullopt;
    return p;
}

} // namespace

namespace testing {
void set_before_open_hook(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_before_open = std::move(hook);
}
} // namespace testing

LocalFile::LocalFile(int fd, fs::path path, std::size_t buffer_size)
    : fd_(fd), path_(std::move(path)), buf_(std::make_unique<char[]>(buffer_size)), capacity_(buffer_size) {}

LocalFile::LocalFile(LocalFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), buf_(std::move(other.buf_)),
      capacity_(other.capacity_), pos_(other.pos_), len_(other.len_) {}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        buf_ = std::move(other.buf_);
        capacity_ = other.capacity_;
        pos_ = other.pos_;
        len_ = other.len_;
    }
    return *this;
}

LocalFile::~LocalFile() {
    if (fd_ >= 0) ::close(fd_);
}

tev_helper::Result<std::string_view> LocalFile::fill_buf() {
    if (pos_ >= len_) {
        pos_ = len_ = 0;
        for (;;) {
            const ssize_t n = ::read(fd_, buf_.get(), capacity_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return tev_helper::fail(os_error(errno));
            len_ = static_cast<std::size_t>(n);
            break;
        }
    }
    return std::string_view(buf_.get() + pos_, len_ - pos_);
}

tev_helper::Result<std::uint64_t> LocalFile::byte_size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return tev_helper::fail(os_error(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

tev_helper::Result<void> LocalFile::seek_to(std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return tev_helper::fail(os_error(EINVAL));
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return tev_helper::fail(os_error(errno));
    pos_ = len_ = 0;
    return {};
}

tev_helper::Result<std::size_t> LocalFile::read(std::span<char> out) {
    if (out.empty()) return 0;
    // Buffered bytes first; a large request with an empty buffer goes
    // straight to the descriptor.
    if (pos_ >= len_ && out.size() >= capacity_) {
        for (;;) {
            const ssize_t n = ::read(fd_, out.data(), out.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return tev_helper::fail(os_error(errno));
            return static_cast<std::size_t>(n);
        }
    }
    auto buf = fill_buf();
    if (!buf) return std::unexpected(std::move(buf).error());
    const std::size_t n = std::min(out.size(), buf->size());
    std::memcpy(out.data(), buf->data(), n);
    consume(n);
    return n;
}

tev_helper::Result<LocalFile> open_local_file(const fs::path& input_dir, std::string_view file_name,
                                              std::size_t buffer_size) {
    const fs::path candidate = input_dir / fs::path(file_name);
    std::error_code ec;
    const fs::path canonical = fs::canonical(candidate, ec);
    if (ec) {
        // A name that leads out of the folder is refused as such whether or
        // not something of that name exists out there: the answer must not
        // depend on, or tell, what lies outside.
        std::error_code weak_ec;
        const fs::path root = fs::canonical(input_dir, weak_ec);
        const fs::path weak = weak_ec ? fs::path() : fs::weakly_canonical(candidate, weak_ec);
        if (!weak_ec && !within(root, weak)) {
            return parser_fail(parser_error::NonLocalPath{input_dir.string(), weak.string()});
        }
        return tev_helper::fail(
            tev_helper::Error(ec.message()).context(fmt::format("Failed to canonicalize `{}`", candidate.string())));
    }
    const fs::path root = fs::canonical(input_dir, ec);
    if (ec) return tev_helper::fail(ec.message());
    if (!within(root, canonical)) {
        return parser_fail(parser_error::NonLocalPath{input_dir.string(), canonical.string()});
    }
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0) {
        TEV_DEBUG(kTarget, fmt::format("{} not found", canonical.string()));
        return parser_fail(parser_error::InvalidFile{canonical.string()});
    }
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        TEV_DEBUG(kTarget, fmt::format("{} is no file!", canonical.string()));
        return parser_fail(parser_error::InvalidFile{canonical.string()});
    }

    {
        std::lock_guard lock(g_hook_mutex);
        if (g_before_open) g_before_open();
    }

    // The checks above looked at names; what is opened must still lie
    // beneath the root when a link was swapped in since. The root itself
    // is held open, and the rest of the path resolved beneath it.
    const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return tev_helper::fail(os_error(errno));
    const fs::path relative = canonical.lexically_relative(root);
    int fd = open_beneath(root_fd, relative);
    int err = errno;
    if (fd < 0 && (err == ENOSYS || err == EPERM)) {
        // No openat2 (old kernel, or a seccomp filter): open, then ask the
        // kernel where the descriptor really lies.
        fd = ::openat(root_fd, relative.empty() ? "." : relative.c_str(),
                      O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        err = errno;
        if (fd >= 0) {
            const auto real = descriptor_path(fd);
            if (!real || !within(root, *real)) {
                ::close(fd);
                fd = -1;
                err = EXDEV;
            }
        }
    }
    ::close(root_fd);
    if (fd < 0) {
        if (err == EXDEV || err == ELOOP) {
            const fs::path now = fs::weakly_canonical(candidate, ec);
            return parser_fail(parser_error::NonLocalPath{input_dir.string(), (ec ? canonical : now).string()});
        }
        if (err == ENOENT) {
            TEV_DEBUG(kTarget, fmt::format("{} not found", canonical.string()));
            return parser_fail(parser_error::InvalidFile{canonical.string()});
        }
        return tev_helper::fail(os_error(err));
    }
    // What was opened may differ from what was checked (a FIFO or a
    // directory swapped in): only a regular file is read. Non-blocking
    // open kept a FIFO from hanging the open; reads block again.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        TEV_DEBUG(kTarget, fmt::format("{} is no file!", canonical.string()));
        return parser_fail(parser_error::InvalidFile{canonical.string()});
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return LocalFile(fd, canonical, std::max<std::size_t>(buffer_size, 1));
}

tev_helper::Result<std::size_t> CachedFile::read(std::span<char> out) {
    const std::string_view rest = std::string_view(*bytes_).substr(pos_);
    const std::size_t n = std::min(out.size(), rest.size());
    std::memcpy(out.data(), rest.data(), n);
    pos_ += n;
    return n;
}

void FileCache::insert(std::string name, std::string bytes) {
    files_.insert_or_assign(std::move(name), std::make_shared<const std::string>(std::move(bytes)));
}

void FileCache::insert(std::string name, std::shared_ptr<const std::string> bytes) {
    files_.insert_or_assign(std::move(name), std::move(bytes));
}

bool FileCache::contains(std::string_view name) const { return files_.find(name) != files_.end(); }

tev_helper::Result<CachedFile> FileCache::open(std::string_view name) const {
    const auto it = files_.find(name);
    if (it == files_.end()) {
        TEV_DEBUG(kTarget, fmt::format("Cache does not contain {}", name));
        return parser_fail(parser_error::InvalidFile{std::string(name)});
    }
    return CachedFile(it->second);
}

} // namespace tev_parsers
