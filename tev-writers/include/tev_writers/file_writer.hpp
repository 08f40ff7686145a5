#pragma once

// The set of files one write produces in one output directory.
//
// A writer never creates its files itself: it asks the set for the stream
// of a logical file (base name + extensions). The set creates the file on
// first use under a name nobody has taken (create-new, "_1", "_2", ...
// before the extension), hands out the same stream on every later request,
// keeps at most 256 descriptors open (closing the idle files asked for
// least recently and reopening them at their end when asked again) and
// records every finished file relative to the output directory.
//
// A stream handed out is shared: while a holder keeps it, its entry is
// pinned and the limit check never closes it under the holder.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tev_geometry/column_ledger.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/file.hpp"

namespace tev_writers::file_writer {

using tev_helper::Result;

// The bytes the files of one write take, held against the room the write
// found when it began (the lower of the free space of the output's file
// system and the output limit): the first write past the room fails with
// "{name}: more than {room} bytes would be written; {room} bytes are free",
// so that a writer streaming its file stops there instead of filling it.
class OutputMeter {
public:
    OutputMeter(std::string name, std::uint64_t room) : name_(std::move(name)), room_(room) {}
    Result<void> add(std::uint64_t bytes);
    [[nodiscard]] std::uint64_t room() const { return room_; }
    [[nodiscard]] std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    std::string name_;
    std::uint64_t room_;
    std::atomic<std::uint64_t> used_{0};
};

// An open file descriptor without a buffer: writes and seeks go straight to
// the file. Closing reports the operating system's verdict. A file of a set
// whose write is metered counts what it writes there.
class RawFile {
public:
    RawFile() = default;
    explicit RawFile(int fd, std::shared_ptr<OutputMeter> meter = nullptr) : fd_(fd), meter_(std::move(meter)) {}
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;
    RawFile(RawFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), meter_(std::move(o.meter_)) {}
    RawFile& operator=(RawFile&& o) noexcept;
    ~RawFile();

    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }
    Result<void> write_all(std::span<const char> bytes);
    Result<void> write_all(std::string_view text) { return write_all(std::span<const char>(text.data(), text.size())); }
    // lseek: the new position from the start of the file.
    Result<std::uint64_t> seek(std::int64_t offset, int whence);
    Result<std::uint64_t> position() { return seek(0, SEEK_CUR); }
    Result<void> close();

private:
    int fd_ = -1;
    std::shared_ptr<OutputMeter> meter_;
};

// A buffered output stream: 8 KiB in front of one file. Dropping it flushes
// and closes without reporting; `close` reports both.
class OutputStream {
public:
    static constexpr std::size_t kBufferSize = 8192;

    explicit OutputStream(RawFile file);
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;
    virtual ~OutputStream();

    // Writes all of `bytes` (buffered; large blocks bypass the buffer).
    Result<void> write(std::string_view bytes) {
        if (bytes.size() <= kBufferSize - used_) [[likely]] {
            std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
            used_ += bytes.size();
            return {};
        }
        return write_slow(bytes);
    }
    Result<void> write_all(std::span<const std::byte> bytes) {
        return write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    Result<void> write_vectored(std::span<const std::string_view> pieces);
    Result<void> put(char c) {
        if (used_ < kBufferSize) [[likely]] {
            buffer_[used_++] = c;
            return {};
        }
        return write_slow(std::string_view(&c, 1));
    }
    template <typename... Args>
    Result<void> print(fmt::format_string<Args...> format, Args&&... args) {
        fmt::memory_buffer text;
        fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
        return write(std::string_view(text.data(), text.size()));
    }
    // At least `n` (≤ kBufferSize) contiguous free bytes in the buffer, for
    // formatting in place (std::to_chars); `commit` takes what was used.
    Result<char*> prepare(std::size_t n) {
        if (kBufferSize - used_ >= n) [[likely]] return buffer_.get() + used_;
        return prepare_slow(n);
    }
    void commit(std::size_t n) { used_ += n; }

    Result<void> flush();
    // Flushes and closes; the first failure is the result. Afterwards every
    // write fails.
    Result<void> close();
    [[nodiscard]] bool is_open() const { return file_.is_open(); }

    // The file behind the buffer, for writers that write and seek directly;
    // the buffer is flushed first so that the two never interleave wrongly.
    Result<RawFile*> raw();

protected:
    // Combined streams forward their closing to the streams they hold.
    virtual Result<void> close_others() { return {}; }

private:
    Result<void> write_slow(std::string_view bytes);
    Result<char*> prepare_slow(std::size_t n);

    RawFile file_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

// Maps a counter to a base name: 0 is "no counter".
using NameFunction = tev_helper::file::NameFormatter;
// The standard name function: name, name_1, name_2, ...
NameFunction standard_name(std::string name);

// Turns the streams of one entry (main file first, then the companions in
// extension order) into the one stream kept for the entry.
using StreamCombiner =
    std::function<std::unique_ptr<OutputStream>(std::vector<std::unique_ptr<OutputStream>> streams)>;
// Accepts exactly one stream and returns it.
std::unique_ptr<OutputStream> single_stream(std::vector<std::unique_ptr<OutputStream>> streams);

// A stream handed out by the set and the final name of the entry's main
// file. Keeping `stream` pins the entry.
struct FileStream {
    std::shared_ptr<OutputStream> stream;
    std::string file_name;
};

// The unbuffered handle of an entry's main file. Keeping it pins the entry.
class RawHandle {
public:
    RawHandle(std::shared_ptr<OutputStream> owner, RawFile* file) : owner_(std::move(owner)), file_(file) {}
    RawFile& operator*() const { return *file_; }
    RawFile* operator->() const { return file_; }

private:
    std::shared_ptr<OutputStream> owner_;
    RawFile* file_;
};
struct RawFileStream {
    RawHandle file;
    std::string file_name;
};

// Paths handed out elsewhere in this process (by helpers that give a path
// to a library that creates the file itself): the set never creates a file
// under such a path, even before it exists.
void note_handed_out_path(const std::filesystem::path& path);
[[nodiscard]] bool was_handed_out(const std::filesystem::path& path);

// What one write made: the files its output-file sets created (and the
// folders they made for them), the paths handed to libraries that create
// their own output there, and the files registered as made outside a set.
// Every set of one write shares one ledger (clone_settings hands it on, a
// join takes the other's over), so that a write that fails takes away
// exactly its own output, never an entry that appeared in the folder
// meanwhile from another writer, another download or another program.
class FileLedger {
public:
    enum class Kind : std::uint8_t {
        File,    // a file: removed
        Folder,  // a folder a set made for its files: removed when empty
        Output,  // a path handed to a library: removed with all it holds
    };
    struct Made {
        Kind kind;
        std::filesystem::path path;  // absolute
    };

    // Where the ledger stands now: `remove_since` takes away what comes
    // after it.
    [[nodiscard]] std::size_t mark() const;
    void note(Kind kind, const std::filesystem::path& path);
    // Whether a file of this write has the path's name but for the case of
    // its letters (the same name included).
    [[nodiscard]] bool made_alike(const std::filesystem::path& path) const;
    [[nodiscard]] std::vector<Made> made_since(std::size_t mark) const;
    // Removes what was made after `mark`, newest first, and forgets it. A
    // removal that fails is a WARN naming the file (`target` is the log
    // target); what is gone already is no failure.
    void remove_since(std::size_t mark, std::string_view target);

    // The meter of the write this ledger serves, while one is armed: the
    // files its sets open from then on count their bytes there.
    void set_meter(std::shared_ptr<OutputMeter> meter);
    [[nodiscard]] std::shared_ptr<OutputMeter> meter() const;

private:
    mutable std::mutex mutex_;
    std::vector<Made> made_;
    // The files' paths by their letters in lower case.
    mutable std::unordered_map<std::string, std::filesystem::path> folded_;
    std::shared_ptr<OutputMeter> meter_;
};

class FileWriter {
public:
    static constexpr std::uint64_t kOpenFileLimit = 256;

    // A set with a ledger of its own, or the one given (a set of a write
    // whose other sets exist already).
    explicit FileWriter(std::filesystem::path output_directory, std::shared_ptr<FileLedger> ledger = nullptr);
    FileWriter(FileWriter&&) noexcept;
    FileWriter& operator=(FileWriter&&) noexcept;
    ~FileWriter();

    // A new set over the same directory with nothing open or written; it
    // shares this set's ledger of files and the write's column ledger.
    [[nodiscard]] FileWriter clone_settings() const {
        FileWriter out(directory_, ledger_);
        out.column_ledger_ = column_ledger_;
        return out;
    }
    // The ledger of the write this set serves, when its caller keeps one:
    // a writer reports there the columns it wrote and why it left others
    // out (see report_column and the helpers below it).
    void set_column_ledger(std::shared_ptr<tev_geometry::ColumnLedger> ledger) { column_ledger_ = std::move(ledger); }
    [[nodiscard]] tev_geometry::ColumnLedger* column_ledger() const { return column_ledger_.get(); }
    [[nodiscard]] const std::filesystem::path& output_directory() const { return directory_; }
    // The ledger of what this set (and every set sharing it) made.
    [[nodiscard]] const std::shared_ptr<FileLedger>& ledger() const { return ledger_; }

    // The stream of the entry named by `name` and `extensions` (the first is
    // the main extension; an absent one means no extension), created on
    // first use.
    Result<FileStream> file_for_extension(const NameFunction& name,
                                          std::span<const std::optional<std::string>> extensions,
                                          const StreamCombiner& combiner = single_stream);
    // The usual form: standard name function, one extension ("" = none).
    Result<FileStream> file_for_single_extension(std::string_view name, std::string_view extension);
    // The stream of the file named exactly `file_name` (one path component)
    // in the output directory, for a file whose name is bound to another
    // file's final name (a side file that a reader pairs by name). A stale
    // file of that name is replaced; later requests return the same stream.
    Result<FileStream> file_with_exact_name(const std::string& file_name);
    // As above, but the unbuffered write-and-seek handle.
    Result<RawFileStream> raw_file_for_extension(std::string_view name, std::string_view extension);

    // Scratch room of this write (a spool file, a file a library fills
    // before it is moved into place, a folder of members packed later): the
    // path ".{label}-{16 hex digits}" in the output directory, which is made
    // first (its folders noted like the set's own), so that scratch lies on
    // the output's file system, where the room checks look. The path is in
    // the ledger as a library's output, so a write that fails takes it away
    // with all it holds; the caller makes the file or folder there and
    // removes it when it is done with it. Nothing exists there yet.
    Result<std::filesystem::path> scratch_path(std::string_view label) const;
    // The output directory, made with the folders on the way that are
    // missing; each one made goes into the ledger, outermost first.
    Result<void> make_directory() const;

    // Records a file made outside the set. The path is normalised and must
    // stay inside the output directory: "prefix not found" otherwise.
    Result<void> register_file(const std::filesystem::path& path);
    // register_file for every path of a directory listing, in its order.
    Result<std::vector<std::filesystem::path>> register_directory_entries(const std::filesystem::path& directory);

    // Closes the entry of the standard name `name` with the main extension
    // `extension` ("" = none) and records its file as written: the file is
    // finished, and a later request of the same name makes a new file
    // ("_1", ...). A whole-file writer calls it after each write. Nothing
    // happens when there is no such entry; a file whose close failed is not
    // recorded, and the failure is the result.
    Result<void> close_entry(std::string_view name, std::string_view extension);
    // Drops the entry of the standard name `name` with the main extension
    // `extension` after a failed write: its streams are closed (also for
    // holders that keep them), its files removed, nothing is recorded, and a
    // later request of the name makes a new file. Nothing happens when there
    // is no such entry.
    void discard_entry(std::string_view name, std::string_view extension);
    // Closes every entry and records it as written; a file whose close
    // failed is not recorded. The first failure is the result.
    Result<void> close_files();
    // Flushes the buffer of every open entry, so that the files hold what
    // was written to them. The first failure is the result.
    Result<void> flush_files();
    // Takes another set over the same directory into this one (its ledger's
    // entries too, when it kept one of its own).
    Result<void> join(FileWriter other);

    // Finished files, relative to the output directory, in their order.
    [[nodiscard]] const std::vector<std::filesystem::path>& written_files() const { return written_; }
    // Descriptors the set holds open right now (main files and companions).
    [[nodiscard]] std::uint64_t open_count() const { return open_count_; }
    // Main-file names of the entries open right now, in table order (the
    // order in which they were first opened).
    [[nodiscard]] std::vector<std::filesystem::path> open_files() const;
    // Main-file names of the entries, open or closed, in table order.
    [[nodiscard]] std::vector<std::string> entry_file_names() const;

private:
    struct Entry;
    struct Table;

    Result<std::string> open_entry(const std::string& key, const NameFunction& name,
                                   std::span<const std::optional<std::string>> extensions,
                                   const StreamCombiner& combiner, const std::string* stored_name);
    Result<std::pair<RawFile, std::string>> open_file(const NameFunction& name, const std::optional<std::string>& ext,
                                                      const std::string* stored_name);
    Result<void> limit_check();
    void record_written(std::filesystem::path path);
    void note_made(FileLedger::Kind kind, const std::filesystem::path& path) const;
    [[nodiscard]] std::shared_ptr<OutputMeter> meter() const;

    std::filesystem::path directory_;
    std::shared_ptr<FileLedger> ledger_;
    std::unique_ptr<Table> table_;
    std::vector<std::filesystem::path> written_;
    std::uint64_t open_count_ = 0;
    std::shared_ptr<tev_geometry::ColumnLedger> column_ledger_;
};

// What a writer tells the ledger of its write, when there is one (a writer
// run on its own has none, and these do nothing).
inline void report_column(const FileWriter& files, std::string_view column) {
    if (auto* l = files.column_ledger()) l->wrote(column);
}
inline void report_column(const FileWriter& files, std::string_view part, std::string_view column) {
    if (auto* l = files.column_ledger()) l->wrote(part, column);
}
// A column known by its name and alignment: a cell and a vertex column of
// one name are two columns.
inline void report_column(const FileWriter& files, std::string_view column, tev_geometry::MeshPropertyAlignment alignment) {
    if (auto* l = files.column_ledger()) l->wrote(column, alignment);
}
inline void report_column(const FileWriter& files, std::string_view part, std::string_view column,
                          tev_geometry::MeshPropertyAlignment alignment) {
    if (auto* l = files.column_ledger()) l->wrote(part, column, alignment);
}
inline void report_columns_of(const FileWriter& files, const tev_geometry::BufferedGeometry& geometry) {
    if (auto* l = files.column_ledger()) l->wrote_columns_of(geometry);
}
inline void report_all_columns(const FileWriter& files) {
    if (auto* l = files.column_ledger()) l->wrote_all();
}
inline void report_left_out(const FileWriter& files, std::string_view column, std::string why) {
    if (auto* l = files.column_ledger()) l->left_out(column, std::move(why));
}
inline void report_left_out(const FileWriter& files, std::string_view part, std::string_view column, std::string why) {
    if (auto* l = files.column_ledger()) l->left_out(part, column, std::move(why));
}
inline void report_left_out(const FileWriter& files, std::string_view part, std::string_view column,
                            tev_geometry::MeshPropertyAlignment alignment, std::string why) {
    if (auto* l = files.column_ledger()) l->left_out(part, column, alignment, std::move(why));
}
inline void report_renamed(const FileWriter& files, std::string_view column, std::string written_as, std::string why) {
    if (auto* l = files.column_ledger()) l->renamed(column, std::move(written_as), std::move(why));
}
// What the file holds instead of the columns it leaves out: the reason of
// each one the writer names no reason for.
inline void report_no_place(const FileWriter& files, std::string why) {
    if (auto* l = files.column_ledger()) l->no_place(std::move(why));
}

// The entry of a whole-file write while the write runs: dropped before
// `keep` (the write failed on the way), it discards the entry, so that the
// set never keeps a stream over a file the failure removed.
class EntryGuard {
public:
    EntryGuard(FileWriter& files, std::string name, std::string extension)
        : files_(&files), name_(std::move(name)), extension_(std::move(extension)) {}
    EntryGuard(const EntryGuard&) = delete;
    EntryGuard& operator=(const EntryGuard&) = delete;
    ~EntryGuard() {
        if (files_ != nullptr) files_->discard_entry(name_, extension_);
    }
    // The write succeeded: the entry stays with the set.
    void keep() { files_ = nullptr; }

private:
    FileWriter* files_;
    std::string name_;
    std::string extension_;
};

} // namespace tev_writers::file_writer
