// The file ends of the texture transfer: the upload's chunked reader, the
// download's file under a temporary name, and the download's target path.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "tev_helper/file.hpp"
#include "tev_network/texture/down.hpp"
#include "tev_network/texture/transfer.hpp"
#include "tev_network/texture/up.hpp"
#include "tev_helper/utf8.hpp"

namespace tev_network::texture {

namespace {

// The error number comes in as an argument, so the text tells of the call that failed even when
// other calls were made since.
tev_helper::Error system_error(int err, std::string_view what, const std::filesystem::path& path) {
    return tev_helper::Error(fmt::format("{} '{}': {}", what, path.string(), std::generic_category().message(err)));
}

} // namespace

// ------------------------------------------------------------ ChunkReader

ChunkReader::ChunkReader(ChunkReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

// A moved-from reader holds -1, so the descriptor is closed once, by the reader that owns it last.
ChunkReader::~ChunkReader() {
    if (fd_ >= 0) ::close(fd_);
}

// The size is read from the open descriptor rather than from the path, so both belong to the same
// file even if the path is replaced meanwhile. Failures after the open close the descriptor here,
// since no ChunkReader owns it yet.
tev_helper::Result<ChunkReader> ChunkReader::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tev_helper::fail(system_error(errno, "Cannot open texture file", path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close() may overwrite errno, so the cause is kept first.
        const int err = errno;
        ::close(fd);
        return tev_helper::fail(system_error(err, "Cannot read the size of texture file", path));
    }
    // Opening a directory read-only succeeds, so without this check the failure would come only
    // with the first read.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return tev_helper::fail(system_error(EISDIR, "Cannot open texture file", path));
    }
    return ChunkReader(fd, static_cast<std::uint64_t>(st.st_size), path);
}

// Appends at most one chunk to what `out` already holds and returns the number of bytes read. With
// 5 bytes in `out` and 100 read, it ends at 105. A short count is not the end of the file; only 0
// is. On failure `out` is back at its old length.
tev_helper::Result<std::size_t> ChunkReader::read_into(std::string& out) {
    const std::size_t before = out.size();
    out.resize(before + kUploadChunkSize);
    for (;;) {
        const auto got = ::read(fd_, out.data() + before, kUploadChunkSize);
        if (got >= 0) {
            out.resize(before + static_cast<std::size_t>(got));
            return static_cast<std::size_t>(got);
        }
        if (errno == EINTR) continue;
        const int err = errno;
        out.resize(before);
        return tev_helper::fail(system_error(err, "Cannot read texture file", path_));
    }
}

// ------------------------------------------------------------ TextureFile

TextureFile::TextureFile(int fd, std::filesystem::path target, std::filesystem::path temporary)
    : fd_(fd), target_(std::move(target)), temporary_(std::move(temporary)), buffer_(kDownloadBufferSize) {}

// The source is marked committed, so its destructor leaves alone the temporary file that now
// belongs to the new object.
TextureFile::TextureFile(TextureFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      buffer_(std::move(other.buffer_)),
      used_(other.used_),
      written_(other.written_),
      committed_(std::exchange(other.committed_, true)) {}

TextureFile::~TextureFile() {
    if (!committed_) discard();
}

// Can run after commit() has closed the descriptor: fd_ is then -1 and only the temporary name is
// left to remove.
void TextureFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

tev_helper::Result<TextureFile> TextureFile::create(std::filesystem::path target) {
    // A name of our own beside the target: a dot file that no texture name
    // can give (names are sanitised), numbered per process.
    static std::atomic<std::uint64_t> counter{0};
    // O_EXCL turns a name already in use into EEXIST, and the next round takes the next counter
    // value. Other errors are returned at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // For the target out/map.png in process 42 the first name is out/.map.png.42-0.partial.
        // The shared directory matters to commit(), because link() cannot cross file systems.
        auto temporary = target.parent_path() /
                         fmt::format(".{}.{}-{}.partial", target.filename().string(), ::getpid(), counter++);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) return TextureFile(fd, std::move(target), std::move(temporary));
        if (errno != EEXIST) return tev_helper::fail(system_error(errno, "Cannot create texture file", temporary));
    }
    return tev_helper::fail(system_error(EEXIST, "Cannot create texture file", target));
}

// write() may take fewer bytes than asked, so the loop goes on from where it stopped until nothing
// is left.
tev_helper::Result<void> TextureFile::write_all(const char* data, std::size_t size) {
    while (size > 0) {
        const auto n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tev_helper::fail(system_error(errno, "Cannot write texture file", temporary_));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// The buffer counts as empty even after a failed write. Those bytes are not sent again, so a
// caller has to give the file up on an error.
tev_helper::Result<void> TextureFile::flush() {
    if (used_ == 0) return {};
    auto r = write_all(buffer_.data(), used_);
    used_ = 0;
    return r;
}

tev_helper::Result<void> TextureFile::write(std::string_view data) {
    if (fd_ < 0) return tev_helper::fail("Texture file is closed");
    // Counts bytes accepted, buffered or not; commit() compares this sum with the announced size.
    written_ += data.size();
    if (used_ + data.size() <= buffer_.size()) {
        std::memcpy(buffer_.data() + used_, data.data(), data.size());
        used_ += data.size();
        return {};
    }
    // The buffered bytes go out first to keep the order. Were the buffer 100 bytes with 80 used,
    // 20 more would still fit, 30 would flush the 80 and then be buffered, and 100 or more would
    // be written directly after the flush.
    if (auto f = flush(); !f) return f;
    if (data.size() >= buffer_.size()) return write_all(data.data(), data.size());
    std::memcpy(buffer_.data(), data.data(), data.size());
    used_ = data.size();
    return {};
}

// The target name appears only after the data is flushed, the descriptor closed without error and
// the size found right. An early return leaves committed_ false, so the destructor removes the
// temporary file.
tev_helper::Result<void> TextureFile::commit(std::uint64_t announced_size) {
    if (fd_ < 0) return tev_helper::fail("Texture file is closed");
    if (auto f = flush(); !f) return f;
    // fd_ is cleared before the close, so discard() cannot close the same number again if close()
    // reports an error.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return tev_helper::fail(system_error(errno, "Cannot close texture file", temporary_));
    if (written_ != announced_size) {
        return tev_helper::failf("Texture of {} bytes announced, {} received", announced_size, written_);
    }
    // link() refuses an existing target, so a file that appeared under the
    // name meanwhile is never replaced.
    if (::link(temporary_.c_str(), target_.c_str()) != 0) {
        return tev_helper::fail(system_error(errno, "Cannot create texture file", target_));
    }
    ::unlink(temporary_.c_str());
    committed_ = true;
    return {};
}

} // namespace tev_network::texture

namespace tev_network::texture::up {

// Lowest byte first, whatever the byte order of the machine: id 258 gives 02 01 and six zero
// bytes.
std::string id_bytes(std::uint64_t id) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((id >> (8 * i)) & 0xffu);
    return out;
}

} // namespace tev_network::texture::up

namespace tev_network::texture::down {


tev_helper::Error write_failure(const std::filesystem::path& target) {
    return tev_helper::Error(fmt::format("Cannot write file to '{}' when downloading texture", target.string()));
}

tev_helper::Result<std::filesystem::path> texture_file_path(const std::filesystem::path& output_dir,
                                                            std::string_view file_name) {
    // The last component, as a path reads it: empty and "." components do
    // not count, ".." names no file. Both separators count, so a name from
    // either kind of system never keeps a directory.
    std::string_view last;
    std::size_t pos = 0;
    // The condition includes pos == size, which a trailing separator or an empty name gives; the
    // part is then empty and does not count. "a/b\c.png/" ends with last = "c.png".
    while (pos <= file_name.size()) {
        const auto next = file_name.find_first_of("/\\", pos);
        const auto end = next == std::string_view::npos ? file_name.size() : next;
        const auto part = file_name.substr(pos, end - pos);
        if (!part.empty() && part != ".") last = part;
        if (next == std::string_view::npos) break;
        pos = next + 1;
    }
    if (last.empty() || last == ".." || last.find('\0') != std::string_view::npos) {
        return tev_helper::fail(std::string(kNoName));
    }
    std::string_view stem = last;
    std::optional<std::string_view> extension;
    const auto dot = last.rfind('.');
    // A dot in first place starts a hidden name, not an extension: ".png" is all stem, "a.tar.gz"
    // splits into "a.tar" and "gz", and "a." has an empty extension.
    if (dot != std::string_view::npos && dot > 0) {
        stem = last.substr(0, dot);
        extension = last.substr(dot + 1);
    }
    if (!tev_helper::valid_utf8(stem)) return tev_helper::fail(std::string(kNoName));
    // A bad stem refuses the name, while a bad extension is merely dropped.
    if (extension && !tev_helper::valid_utf8(*extension)) extension.reset();
    return tev_helper::file::unique_file_path(output_dir, std::nullopt, tev_helper::file::numbered(std::string(stem)),
                                              extension);
}

} // namespace tev_network::texture::down
