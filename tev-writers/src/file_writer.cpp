#include "tev_writers/file_writer.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "tev_helper/log.hpp"

namespace tev_writers::file_writer {

namespace fs = std::filesystem;
using tev_helper::Error;
using tev_helper::fail;
using tev_helper::failf;

namespace {

constexpr std::string_view kTarget = "tev_writers::file_writer";
// One series of candidate names per request ends here, like the file
// helpers' own search.
constexpr std::uint64_t kSearchLength = 25000;
// The longest name of one directory entry the file systems here hold, in
// bytes.
constexpr std::size_t kMaxFileName = 255;

std::string folded(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The file name of candidate `c` of a series: the name as a file name keeps
// it, with the extension. A name longer than a directory entry holds is cut
// where the series' names agree, so that what the series adds (a number, a
// fixed ending) stays and the names along the series stay apart.
std::string candidate_file_name(const NameFunction& name, std::uint64_t c, const std::optional<std::string>& ext) {
    std::string stem = tev_helper::file::sanitize_file_name(name(c));
    const std::size_t ext_bytes = ext && !ext->empty() ? ext->size() + 1 : 0;
    if (stem.size() + ext_bytes > kMaxFileName) {
        const std::string other = tev_helper::file::sanitize_file_name(name(c == 0 ? 1 : 0));
        const auto differs = std::mismatch(stem.begin(), stem.end(), other.begin(), other.end()).first;
        const auto common = static_cast<std::size_t>(differs - stem.begin());
        const std::string tail = stem.substr(common);
        const std::size_t room = kMaxFileName - std::min(kMaxFileName, ext_bytes + tail.size());
        stem = stem.substr(0, std::min(common, room)) + tail;
    }
    if (ext_bytes > 0) {
        stem.push_back('.');
        stem.append(*ext);
    }
    return stem;
}

Error os_error(std::string_view what, const fs::path& path, int err) {
    return Error::format("{} {}: {}", what, path.string(), std::strerror(err));
}

Error stream_error(std::string_view what, int err) { return Error::format("{}: {}", what, std::strerror(err)); }

struct HandedOut {
    std::mutex mutex;
    std::unordered_set<std::string> paths;
};
HandedOut& handed_out() {
    static HandedOut record;
    return record;
}

// Lexically normal, without a trailing empty component.
fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.empty() && n.filename().empty()) n = n.parent_path();
    return n;
}

// `path` with the leading components of `prefix` removed, or none when
// `prefix` is not a leading part of it.
std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& prefix) {
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
        if (q->empty()) continue;
        if (p == path.end() || *p != *q) return std::nullopt;
    }
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return rest;
}

bool bad_extension(std::string_view ext) {
    return ext.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

} // namespace

// ---------------------------------------------------------------- RawFile

RawFile& RawFile::operator=(RawFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        meter_ = std::move(o.meter_);
    }
    return *this;
}

RawFile::~RawFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> OutputMeter::add(std::uint64_t bytes) {
    const std::uint64_t before = used_.fetch_add(bytes, std::memory_order_relaxed);
    if (before + bytes <= room_ && before + bytes >= before) return {};
    return failf("{}: more than {} bytes would be written; {} bytes are free", name_, room_, room_);
}

Result<void> RawFile::write_all(std::span<const char> bytes) {
    if (fd_ < 0) return fail("Write to a closed file");
    if (meter_) {
        if (auto r = meter_->add(bytes.size()); !r) return r;
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(stream_error("Write failed", errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::uint64_t> RawFile::seek(std::int64_t offset, int whence) {
    if (fd_ < 0) return fail("Seek in a closed file");
    const off_t at = ::lseek(fd_, offset, whence);
    if (at < 0) return fail(stream_error("Seek failed", errno));
    return static_cast<std::uint64_t>(at);
}

Result<void> RawFile::close() {
    if (fd_ < 0) return {};
    const int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close reports an error, so it
    // is never retried.
    if (::close(fd) != 0 && errno != EINTR) return fail(stream_error("Close failed", errno));
    return {};
}

// ----------------------------------------------------------- OutputStream

OutputStream::OutputStream(RawFile file) : file_(std::move(file)), buffer_(new char[kBufferSize]) {}

OutputStream::~OutputStream() {
    if (file_.is_open()) {
        (void)flush();
        (void)file_.close();
    }
}

Result<void> OutputStream::flush() {
    if (used_ == 0) return {};
    const std::size_t n = std::exchange(used_, 0);
    return file_.write_all(std::span<const char>(buffer_.get(), n));
}

Result<void> OutputStream::write_slow(std::string_view bytes) {
    if (auto r = flush(); !r) return r;
    if (bytes.size() >= kBufferSize) return file_.write_all(std::span<const char>(bytes.data(), bytes.size()));
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    used_ = bytes.size();
    return {};
}

Result<char*> OutputStream::prepare_slow(std::size_t n) {
    tev_helper::invariant(n <= kBufferSize, "prepared more than the stream buffer holds");
    if (auto r = flush(); !r) return std::unexpected(std::move(r.error()));
    return buffer_.get();
}

Result<void> OutputStream::write_vectored(std::span<const std::string_view> pieces) {
    for (const auto piece : pieces) {
        if (auto r = write(piece); !r) return r;
    }
    return {};
}

Result<void> OutputStream::close() {
    Result<void> first = file_.is_open() ? flush() : Result<void>{};
    used_ = 0;
    auto closed = file_.close();
    if (first && !closed) first = std::move(closed);
    auto others = close_others();
    if (first && !others) first = std::move(others);
    return first;
}

Result<RawFile*> OutputStream::raw() {
    if (auto r = flush(); !r) return std::unexpected(std::move(r.error()));
    return &file_;
}

// ------------------------------------------------------------ name helpers

NameFunction standard_name(std::string name) { return tev_helper::file::numbered(std::move(name)); }

std::unique_ptr<OutputStream> single_stream(std::vector<std::unique_ptr<OutputStream>> streams) {
    tev_helper::invariant(streams.size() == 1, "the standard combiner takes exactly one stream");
    return std::move(streams.front());
}

void note_handed_out_path(const fs::path& path) {
    auto& record = handed_out();
    std::lock_guard lock(record.mutex);
    record.paths.insert(normal(fs::absolute(path)).string());
}

bool was_handed_out(const fs::path& path) {
    auto& record = handed_out();
    std::lock_guard lock(record.mutex);
    if (record.paths.empty()) return false;
    return record.paths.contains(normal(fs::absolute(path)).string());
}

struct FileWriter::Entry {
    std::string key;
    std::shared_ptr<OutputStream> stream; // null while closed
    std::string file_name;
    std::uint64_t files = 1; // descriptors the entry holds while open
    // Kept to reopen the companions under their own names.
    std::vector<std::optional<std::string>> extensions;
    std::vector<std::string> companion_names;
    // Neighbours in the recency list of open entries (positions in the
    // table); meaningless while the entry is closed.
    std::size_t older = 0;
    std::size_t newer = 0;
    // Dropped after a failed write: no output, kept only for its position.
    bool discarded = false;

    [[nodiscard]] bool pinned() const { return stream && stream.use_count() > 1; }
};

struct FileWriter::Table {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    std::vector<Entry> entries; // first-opened first
    std::unordered_map<std::string, std::size_t> index;
    std::unordered_set<std::string> written; // paths in `written_`
    // The open entries from least to most recently asked for, so that the
    // limit check closes the files that writers have left behind, not the
    // ones they are still filling, and never walks the closed entries.
    std::size_t oldest = kNone;
    std::size_t newest = kNone;

    Entry* find(const std::string& key) {
        auto it = index.find(key);
        return it == index.end() ? nullptr : &entries[it->second];
    }
    std::size_t position(const Entry* e) const { return static_cast<std::size_t>(e - entries.data()); }

    // An entry that has just been opened or taken over becomes the newest.
    void link_newest(std::size_t i) {
        Entry& e = entries[i];
        e.older = newest;
        e.newer = kNone;
        if (newest != kNone) {
            entries[newest].newer = i;
        } else {
            oldest = i;
        }
        newest = i;
    }
    void unlink(std::size_t i) {
        Entry& e = entries[i];
        if (e.older != kNone) {
            entries[e.older].newer = e.newer;
        } else {
            oldest = e.newer;
        }
        if (e.newer != kNone) {
            entries[e.newer].older = e.older;
        } else {
            newest = e.older;
        }
    }
    // An open entry asked for again.
    void touch(std::size_t i) {
        if (i == newest) return;
        unlink(i);
        link_newest(i);
    }
    void clear() {
        entries.clear();
        index.clear();
        oldest = kNone;
        newest = kNone;
    }
};

// ------------------------------------------------------------- FileLedger

std::size_t FileLedger::mark() const {
    std::lock_guard lock(mutex_);
    return made_.size();
}

void FileLedger::note(Kind kind, const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    absolute = normal(ec ? path : absolute);
    std::lock_guard lock(mutex_);
    if (kind == Kind::File) folded_.insert_or_assign(folded(absolute.string()), absolute);
    made_.push_back({kind, std::move(absolute)});
}

bool FileLedger::made_alike(const fs::path& path) const {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    absolute = normal(ec ? path : absolute);
    std::lock_guard lock(mutex_);
    const auto it = folded_.find(folded(absolute.string()));
    if (it == folded_.end()) return false;
    // A file the write took away again (a discarded entry) leaves its name.
    if (!fs::exists(fs::symlink_status(it->second, ec))) {
        folded_.erase(it);
        return false;
    }
    return true;
}

std::vector<FileLedger::Made> FileLedger::made_since(std::size_t mark) const {
    std::lock_guard lock(mutex_);
    if (mark >= made_.size()) return {};
    return {made_.begin() + static_cast<std::ptrdiff_t>(mark), made_.end()};
}

void FileLedger::set_meter(std::shared_ptr<OutputMeter> meter) {
    std::lock_guard lock(mutex_);
    meter_ = std::move(meter);
}

std::shared_ptr<OutputMeter> FileLedger::meter() const {
    std::lock_guard lock(mutex_);
    return meter_;
}

void FileLedger::remove_since(std::size_t mark, std::string_view target) {
    std::vector<Made> made;
    {
        std::lock_guard lock(mutex_);
        if (mark >= made_.size()) return;
        made.assign(std::make_move_iterator(made_.begin() + static_cast<std::ptrdiff_t>(mark)),
                    std::make_move_iterator(made_.end()));
        made_.resize(mark);
    }
    // Newest first: a folder's files go before the folder.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        std::error_code ec;
        const auto status = fs::symlink_status(it->path, ec);
        if (ec || !fs::exists(status)) continue;
        switch (it->kind) {
        case Kind::File:
            // A registered folder of a library's output goes whole.
            if (fs::is_directory(status)) {
                fs::remove_all(it->path, ec);
            } else {
                fs::remove(it->path, ec);
            }
            break;
        case Kind::Output: fs::remove_all(it->path, ec); break;
        case Kind::Folder:
            // Another writer's files in it keep it.
            if (fs::is_directory(status) && fs::is_empty(it->path, ec) && !ec) fs::remove(it->path, ec);
            continue;
        }
        if (ec) {
            TEV_WARN(target, "Could not remove a file of a failed write", tev_helper::log::field("file", it->path.string()),
                     tev_helper::log::field("error", ec.message()));
        }
    }
}

// -------------------------------------------------------------- FileWriter

FileWriter::FileWriter(fs::path output_directory, std::shared_ptr<FileLedger> ledger)
    : directory_(std::move(output_directory)),
      ledger_(ledger ? std::move(ledger) : std::make_shared<FileLedger>()),
      table_(std::make_unique<Table>()) {}

std::shared_ptr<OutputMeter> FileWriter::meter() const { return ledger_ ? ledger_->meter() : nullptr; }

void FileWriter::note_made(FileLedger::Kind kind, const fs::path& path) const {
    if (ledger_) ledger_->note(kind, path);
}

Result<void> FileWriter::make_directory() const {
    std::error_code ec;
    if (fs::is_directory(directory_, ec)) return {};
    std::vector<fs::path> missing;
    fs::path absolute = fs::absolute(directory_, ec);
    if (ec) return failf("Failed to create directory {}: {}", directory_.string(), ec.message());
    for (fs::path p = normal(absolute); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (fs::create_directory(*it, ec)) note_made(FileLedger::Kind::Folder, *it);
        if (ec) return failf("Failed to create directory {}: {}", directory_.string(), ec.message());
    }
    return {};
}
Result<fs::path> FileWriter::scratch_path(std::string_view label) const {
    if (label.empty() || bad_extension(label)) return failf("Invalid scratch name: {}", label);
    if (auto made = make_directory(); !made) return std::unexpected(std::move(made.error()));
    thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path path = directory_ / fmt::format(".{}-{:016x}", label, rng());
        std::error_code ec;
        if (fs::exists(fs::symlink_status(path, ec)) || was_handed_out(path)) continue;
        note_made(FileLedger::Kind::Output, path);
        return path;
    }
    return failf("No free scratch name in {}", directory_.string());
}

FileWriter::FileWriter(FileWriter&&) noexcept = default;
FileWriter& FileWriter::operator=(FileWriter&&) noexcept = default;
FileWriter::~FileWriter() = default;

void FileWriter::record_written(fs::path path) {
    if (table_->written.insert(path.string()).second) written_.push_back(std::move(path));
}

std::vector<fs::path> FileWriter::open_files() const {
    std::vector<fs::path> names;
    for (const auto& e : table_->entries) {
        if (e.stream) names.emplace_back(e.file_name);
    }
    return names;
}

std::vector<std::string> FileWriter::entry_file_names() const {
    std::vector<std::string> names;
    names.reserve(table_->entries.size());
    for (const auto& e : table_->entries) {
        if (!e.discarded) names.push_back(e.file_name);
    }
    return names;
}

Result<FileStream> FileWriter::file_for_extension(const NameFunction& name,
                                                  std::span<const std::optional<std::string>> extensions,
                                                  const StreamCombiner& combiner) {
    if (extensions.empty()) return fail("Expect at least one extension");
    for (const auto& ext : extensions) {
        if (ext && bad_extension(*ext)) return failf("Invalid file extension: {}", *ext);
    }
    std::string key = name(0);
    if (extensions.front()) {
        key.push_back('.');
        key.append(*extensions.front());
    }
    Entry* entry = table_->find(key);
    if (entry == nullptr || !entry->stream) {
        const std::string stored = entry != nullptr ? entry->file_name : std::string();
        auto opened = open_entry(key, name, extensions, combiner, entry != nullptr ? &stored : nullptr);
        if (!opened) return std::unexpected(std::move(opened.error()));
        entry = table_->find(key);
    } else {
        table_->touch(table_->position(entry));
    }
    tev_helper::invariant(entry != nullptr, "we've just found or created it");
    tev_helper::invariant(entry->stream != nullptr, "the file is open");
    return FileStream{entry->stream, entry->file_name};
}

Result<FileStream> FileWriter::file_for_single_extension(std::string_view name, std::string_view extension) {
    const std::optional<std::string> ext =
        extension.empty() ? std::nullopt : std::optional<std::string>(std::string(extension));
    return file_for_extension(standard_name(std::string(name)), std::span(&ext, 1));
}

Result<FileStream> FileWriter::file_with_exact_name(const std::string& file_name) {
    const fs::path as_path(file_name);
    if (file_name.empty() || file_name == "." || file_name == ".." ||
        file_name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        return failf("Invalid output file name: {}", file_name);
    }
    Entry* entry = table_->find(file_name);
    if (entry == nullptr || !entry->stream) {
        if (auto r = limit_check(); !r) return std::unexpected(std::move(r.error()));
        const fs::path path = directory_ / as_path;
        if (auto made = make_directory(); !made) return std::unexpected(std::move(made.error()));
        // Reopened entries continue at their end; a first open replaces
        // whatever an earlier run left under the name.
        const int flags = entry == nullptr ? (O_RDWR | O_CREAT | O_TRUNC) : O_RDWR;
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) return std::unexpected(os_error(entry == nullptr ? "Could not create" : "Could not reopen", path, errno));
        // What it replaced is gone all the same: the file is this write's.
        if (entry == nullptr) note_made(FileLedger::Kind::File, path);
        RawFile file(fd, meter());
        if (auto at = file.seek(0, SEEK_END); !at) return std::unexpected(std::move(at.error()));
        ++open_count_;
        Entry fresh{file_name, std::make_shared<OutputStream>(std::move(file)), file_name, 1, {std::optional<std::string>()}, {}};
        if (entry != nullptr) {
            *entry = std::move(fresh);
        } else {
            table_->index.emplace(file_name, table_->entries.size());
            table_->entries.push_back(std::move(fresh));
            entry = &table_->entries.back();
        }
        table_->link_newest(table_->position(entry));
    } else {
        table_->touch(table_->position(entry));
    }
    return FileStream{entry->stream, entry->file_name};
}

Result<RawFileStream> FileWriter::raw_file_for_extension(std::string_view name, std::string_view extension) {
    auto got = file_for_single_extension(name, extension);
    if (!got) return std::unexpected(std::move(got.error()));
    auto raw = got->stream->raw();
    if (!raw) return std::unexpected(std::move(raw.error()));
    return RawFileStream{RawHandle(got->stream, *raw), std::move(got->file_name)};
}

Result<std::string> FileWriter::open_entry(const std::string& key, const NameFunction& name,
                                           std::span<const std::optional<std::string>> extensions,
                                           const StreamCombiner& combiner, const std::string* stored_name) {
    if (extensions.empty()) return fail("At least one file extension is required");
    Entry* old = table_->find(key);
    auto main = open_file(name, extensions.front(), stored_name);
    if (!main) return std::unexpected(std::move(main.error()));
    // Counted as soon as it is open, so that a failure below closes it and
    // gives the count back.
    std::uint64_t opened = 1;
    std::vector<std::unique_ptr<OutputStream>> streams;
    streams.push_back(std::make_unique<OutputStream>(std::move(main->first)));
    std::vector<std::string> companion_names;
    auto give_back = [&] {
        streams.clear();
        open_count_ -= opened;
    };
    for (std::size_t i = 1; i < extensions.size(); ++i) {
        std::string stored_companion;
        if (stored_name != nullptr) {
            // The stored names of the companions were kept when they were
            // first made; a companion found independently of the main file
            // need not share its stem.
            old = table_->find(key);
            tev_helper::invariant(old != nullptr && old->companion_names.size() == extensions.size() - 1,
                                  "file should end with main extension");
            stored_companion = old->companion_names[i - 1];
        }
        auto companion = open_file(name, extensions[i], stored_name != nullptr ? &stored_companion : nullptr);
        if (!companion) {
            give_back();
            return std::unexpected(std::move(companion.error()));
        }
        ++opened;
        streams.push_back(std::make_unique<OutputStream>(std::move(companion->first)));
        companion_names.push_back(std::move(companion->second));
    }
    std::unique_ptr<OutputStream> combined = combiner(std::move(streams));
    Entry fresh{key,
                std::shared_ptr<OutputStream>(std::move(combined)),
                main->second,
                opened,
                std::vector<std::optional<std::string>>(extensions.begin(), extensions.end()),
                std::move(companion_names)};
    if (Entry* existing = table_->find(key)) {
        *existing = std::move(fresh); // keeps its place in the table
        table_->link_newest(table_->position(existing));
    } else {
        table_->index.emplace(key, table_->entries.size());
        table_->entries.push_back(std::move(fresh));
        table_->link_newest(table_->entries.size() - 1);
    }
    return main->second;
}

Result<std::pair<RawFile, std::string>> FileWriter::open_file(const NameFunction& name,
                                                              const std::optional<std::string>& ext,
                                                              const std::string* stored_name) {
    if (auto r = limit_check(); !r) return std::unexpected(std::move(r.error()));
    if (stored_name != nullptr) {
        TEV_DEBUG(kTarget, "Reopen already closed file", tev_helper::log::field("file", *stored_name));
        const fs::path path = directory_ / *stored_name;
        // Read-write at the end, not append mode: writers that seek back
        // (package headers, index tables) must still land where they seek.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return std::unexpected(os_error("Could not reopen", path, errno));
        RawFile file(fd, meter());
        if (auto at = file.seek(0, SEEK_END); !at) return std::unexpected(std::move(at.error()));
        ++open_count_;
        return std::pair<RawFile, std::string>(std::move(file), *stored_name);
    }

    if (auto made = make_directory(); !made) return std::unexpected(std::move(made.error()));
    // Every request searches its own series from the bare name: model.obj
    // and model.mtl both keep the bare stem. A name taken meanwhile (by
    // another set, another process, or a path handed out for a library to
    // create) moves on along the series.
    for (std::uint64_t c = 0; c < kSearchLength; ++c) {
        std::string file_name = candidate_file_name(name, c, ext);
        const fs::path path = directory_ / file_name;
        if (was_handed_out(path)) continue;
        // Two files of one write whose names differ only in case would be
        // one file where names are compared without it.
        if (ledger_ && ledger_->made_alike(path)) continue;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(os_error("Could not create", path, errno));
        }
        TEV_TRACE(kTarget, fmt::format("New filepath {}", path.string()));
        note_made(FileLedger::Kind::File, path);
        ++open_count_;
        return std::pair<RawFile, std::string>(RawFile(fd, meter()), std::move(file_name));
    }
    std::string quoted = "\"";
    for (char ch : directory_.string()) {
        if (ch == '\\' || ch == '"') quoted.push_back('\\');
        quoted.push_back(ch);
    }
    quoted.push_back('"');
    return fail(tev_helper::file::to_error(tev_helper::file::FileHelperError{
        tev_helper::file::NoValidFilenameFound{std::move(quoted), name(0)}}));
}

Result<void> FileWriter::limit_check() {
    if (open_count_ < kOpenFileLimit) return {};
    auto span = TEV_DEBUG_SPAN(kTarget, "close_open_files");
    TEV_DEBUG(kTarget, "Too many open files detected, closing some of them",
              tev_helper::log::field("open_files", open_count_));
    Result<void> first;
    for (std::size_t i = table_->oldest; i != Table::kNone;) {
        if (open_count_ < kOpenFileLimit / 2 + 1) break;
        Entry& e = table_->entries[i];
        const std::size_t next = e.newer;
        // A stream somebody still holds stays open: closing it would pull
        // the file from under its holder.
        if (!e.pinned()) {
            auto closed = e.stream->close();
            e.stream.reset();
            table_->unlink(i);
            open_count_ -= e.files;
            if (first && !closed) first = std::move(closed);
        }
        i = next;
    }
    if (!first) return first;
    if (open_count_ >= kOpenFileLimit) {
        return failf("Output file limit reached: {} files in use", open_count_);
    }
    return {};
}

Result<void> FileWriter::register_file(const fs::path& path) {
    const fs::path dir = normal(directory_);
    fs::path rest;
    if (path.is_absolute()) {
        const fs::path abs_dir = normal(fs::absolute(directory_));
        auto stripped = strip_prefix(normal(path), abs_dir);
        if (!stripped) return fail("prefix not found");
        rest = std::move(*stripped);
    } else {
        rest = normal(path);
        if (!dir.empty() && dir != ".") {
            if (auto stripped = strip_prefix(rest, dir)) rest = std::move(*stripped);
        }
    }
    rest = normal(rest);
    // Nothing may step out of the output directory, nor name it itself.
    if (rest.empty() || rest == "." || *rest.begin() == "..") return fail("prefix not found");
    // Registered output is the write's own: made by a library or moved in.
    note_made(FileLedger::Kind::File, directory_ / rest);
    record_written(std::move(rest));
    return {};
}

Result<std::vector<fs::path>> FileWriter::register_directory_entries(const fs::path& directory) {
    std::vector<fs::path> registered;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) return failf("Could not list {}: {}", directory.string(), ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return failf("Could not list {}: {}", directory.string(), ec.message());
        if (auto r = register_file(it->path()); !r) return std::unexpected(std::move(r.error()));
        registered.push_back(it->path());
    }
    if (ec) return failf("Could not list {}: {}", directory.string(), ec.message());
    return registered;
}

Result<void> FileWriter::close_entry(std::string_view name, std::string_view extension) {
    std::string key = standard_name(std::string(name))(0);
    if (!extension.empty()) {
        key.push_back('.');
        key.append(extension);
    }
    auto it = table_->index.find(key);
    if (it == table_->index.end()) return {};
    const std::size_t i = it->second;
    Entry& e = table_->entries[i];
    Result<void> closed;
    if (e.stream) {
        table_->unlink(i);
        closed = e.stream->close();
        e.stream.reset();
        open_count_ -= e.files;
    }
    // The entry stays in the table (positions link the recency list) under
    // a key no request can form and no other entry has, also after a join.
    table_->index.erase(it);
    e.key = std::string("\0closed:", 8) + e.file_name;
    table_->index.emplace(e.key, i);
    if (!closed) return closed;
    record_written(fs::path(e.file_name));
    return {};
}

void FileWriter::discard_entry(std::string_view name, std::string_view extension) {
    std::string key = standard_name(std::string(name))(0);
    if (!extension.empty()) {
        key.push_back('.');
        key.append(extension);
    }
    auto it = table_->index.find(key);
    if (it == table_->index.end()) return;
    const std::size_t i = it->second;
    Entry& e = table_->entries[i];
    if (e.stream) {
        table_->unlink(i);
        // The failure is already the write's result; this close only ends
        // the descriptors.
        (void)e.stream->close();
        e.stream.reset();
        open_count_ -= e.files;
    }
    std::error_code ec;
    fs::remove(directory_ / e.file_name, ec);
    for (const auto& companion : e.companion_names) fs::remove(directory_ / companion, ec);
    // As a closed entry, under a key of its own position: its file name may
    // be made again by a later request.
    table_->index.erase(it);
    e.key = std::string("\0discarded:", 11) + std::to_string(i);
    e.discarded = true;
    table_->index.emplace(e.key, i);
}

Result<void> FileWriter::close_files() {
    Result<void> first;
    auto entries = std::move(table_->entries);
    table_->clear();
    for (auto& e : entries) {
        if (e.discarded) continue;
        if (e.stream) {
            auto closed = e.stream->close();
            e.stream.reset();
            open_count_ -= e.files;
            if (!closed) {
                // An unfinished file is not output: it stays unlisted.
                if (first) first = std::move(closed);
                continue;
            }
        }
        record_written(fs::path(e.file_name));
    }
    return first;
}

Result<void> FileWriter::flush_files() {
    Result<void> first;
    for (auto& e : table_->entries) {
        if (!e.stream) continue;
        if (auto r = e.stream->flush(); !r && first) first = std::move(r);
    }
    return first;
}

Result<void> FileWriter::join(FileWriter other) {
    const bool same = directory_.native() == other.directory_.native() ||
                      normal(directory_) == normal(other.directory_);
    if (!same) return fail("Cannot join FileWriters of different directories.");
    Result<void> first;
    if (other.ledger_ && ledger_ && other.ledger_ != ledger_) {
        for (auto& made : other.ledger_->made_since(0)) ledger_->note(made.kind, made.path);
    }
    for (auto& p : other.written_) record_written(std::move(p));
    for (auto& e : other.table_->entries) {
        if (e.discarded) continue;
        if (table_->find(e.key) != nullptr) {
            // The other file is complete as far as the other set goes; one
            // whose close failed is not output.
            if (e.stream) {
                auto closed = e.stream->close();
                e.stream.reset();
                other.open_count_ -= e.files;
                if (!closed) {
                    if (first) first = std::move(closed);
                    continue;
                }
            }
            record_written(fs::path(e.file_name));
            continue;
        }
        const bool open = e.stream != nullptr;
        if (open) {
            open_count_ += e.files;
            other.open_count_ -= e.files;
        }
        table_->index.emplace(e.key, table_->entries.size());
        table_->entries.push_back(std::move(e));
        // Taken over as just used, in the other set's table order.
        if (open) table_->link_newest(table_->entries.size() - 1);
    }
    other.table_->clear();
    auto checked = limit_check();
    if (!first) return first;
    return checked;
}

} // namespace tev_writers::file_writer
