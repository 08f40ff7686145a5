#pragma once

// The readers' framework: the only two ways a reader opens an input file
// (confined to its input directory, or from an in-memory file set), the
// creation of the property columns a caller asked for, and the reader
// interface with its shared entry.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tev_geometry/common/property.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/guard.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_parsers/account_executor.hpp"
#include "tev_parsers/error.hpp"
#include "tev_parsers/property_type.hpp"

namespace tev_parsers {

// ---- Input files ----

// A file of the input directory behind a read buffer, 8 KiB unless the
// opener asks for another size. Move-only; the descriptor closes with the
// object.
class LocalFile {
public:
    static constexpr std::size_t kBufferSize = 8192;
    // For readers that scan large text files record by record: their system
    // calls then cost little beside the parsing, and few records straddle
    // two fills.
    static constexpr std::size_t kTextScanBufferSize = 65536;

    LocalFile(LocalFile&& other) noexcept;
    LocalFile& operator=(LocalFile&& other) noexcept;
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    ~LocalFile();

    // Up to out.size() bytes; 0 only at the end of the file.
    tev_helper::Result<std::size_t> read(std::span<char> out);
    // The buffered bytes, refilled when empty; empty only at the end.
    tev_helper::Result<std::string_view> fill_buf();
    void consume(std::size_t n) { pos_ += n; }
    // The file's length now, in bytes.
    [[nodiscard]] tev_helper::Result<std::uint64_t> byte_size() const;
    // Moves the read position to `offset` bytes from the start and drops
    // what the buffer held.
    tev_helper::Result<void> seek_to(std::uint64_t offset);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    friend tev_helper::Result<LocalFile> open_local_file(const std::filesystem::path&, std::string_view, std::size_t);
    LocalFile(int fd, std::filesystem::path path, std::size_t buffer_size);

    int fd_ = -1;
    std::filesystem::path path_;
    std::unique_ptr<char[]> buf_;
    std::size_t capacity_ = kBufferSize;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

// Opens `file_name` inside `input_dir`. A name that resolves outside the
// directory (by "..", an absolute name or a symbolic link, also one swapped
// in after the check) is NonLocalPath; a name that is gone or no regular
// file is InvalidFile; a name that does not exist is the platform's error
// under "Failed to canonicalize `{path}`".
// `buffer_size` (at least 1) is the read buffer's.
tev_helper::Result<LocalFile> open_local_file(const std::filesystem::path& input_dir, std::string_view file_name,
                                              std::size_t buffer_size = LocalFile::kBufferSize);

// A file of an in-memory file set: a view of the set's bytes with a read
// position (the bytes are shared, never copied).
class CachedFile {
public:
    explicit CachedFile(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

    tev_helper::Result<std::size_t> read(std::span<char> out);
    tev_helper::Result<std::string_view> fill_buf() { return std::string_view(*bytes_).substr(pos_); }
    void consume(std::size_t n) { pos_ += n; }
    [[nodiscard]] std::string_view bytes() const { return *bytes_; }
    [[nodiscard]] std::size_t position() const { return pos_; }

private:
    std::shared_ptr<const std::string> bytes_;
    std::size_t pos_ = 0;
};

// The in-memory file set: file name (compared byte for byte) to content.
// Filled by the caller before a reader runs; readers only read it.
class FileCache {
public:
    void insert(std::string name, std::string bytes);
    void insert(std::string name, std::shared_ptr<const std::string> bytes);
    [[nodiscard]] bool contains(std::string_view name) const;
    [[nodiscard]] std::size_t size() const { return files_.size(); }

    // A reader at byte 0 over the named file; a missing name logs
    // "Cache does not contain {name}" (debug) and is InvalidFile.
    [[nodiscard]] tev_helper::Result<CachedFile> open(std::string_view name) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::shared_ptr<const std::string>, Hash, std::equal_to<>> files_;
};

inline tev_helper::Result<CachedFile> open_cached_file(const FileCache& cache, std::string_view name) {
    return cache.open(name);
}

// Reads one line, up to and including its line feed or to the end of the
// source, appending it to `line`. Fails with `too_long` once the line
// exceeds `limit` bytes, so that a file without line feeds cannot make a
// reader hold it whole. Returns the bytes appended (0 at the end).
template <typename Source>
tev_helper::Result<std::size_t> read_line(Source& source, std::string& line, std::size_t limit,
                                          std::string_view too_long) {
    std::size_t total = 0;
    for (;;) {
        auto buf = source.fill_buf();
        if (!buf) return std::unexpected(std::move(buf).error());
        if (buf->empty()) return total;
        const std::size_t nl = buf->find('\n');
        const std::size_t take = nl == std::string_view::npos ? buf->size() : nl + 1;
        if (total + take > limit) return tev_helper::fail(std::string(too_long));
        line.append(buf->data(), take);
        source.consume(take);
        total += take;
        if (nl != std::string_view::npos) return total;
    }
}

namespace testing {
// Runs between the checks of open_local_file and the open itself, so that
// a test can swap a link in at the worst moment. Empty to remove.
void set_before_open_hook(std::function<void()> hook);
} // namespace testing

// ---- Requested property columns ----

// The geometry model's type of the same name.
tev_geometry::PropertyType to_property_type(ParserPropertyType t);

// The checks of a requested column, shared by every column form: the
// native type must be the requested one or convert to it, then the name in
// the file must equal the requested one byte for byte. Answers the model
// type of the column to create (always the requested type's).
tev_helper::Result<tev_geometry::PropertyType> check_parser_property(const CrossParseProperty& request,
                                                                     std::string_view name_in_file,
                                                                     ParserPropertyType native);

// The in-memory form: an empty vertex column of the requested type, named
// as in the file, held as sole owner.
tev_helper::Result<tev_geometry::Property> new_parser_property(const CrossParseProperty& request,
                                                               std::string_view name_in_file,
                                                               ParserPropertyType native);

// ---- The reader interface ----

// The in-memory sink: carries no data but the read's memory account; a
// read yields the collection read.
struct MemorySink {
    using Output = tev_geometry::ReadableSubdividedGeometry;
    // Opened by run_parser when the caller gives none.
    std::shared_ptr<tev_helper::MemoryAccount> account;
};

// The memory account a read of `file` into `sink` charges: the sink's own,
// else the one of the read this read is part of (a composite reader's
// sub-reads), else a new one with the budget of now, which the sink then
// holds. Its lists charge their growth on both roads: a read into memory
// keeps them, an upload holds them until what they gathered is sent (each
// sent message settles their growth).
template <typename Sink>
std::shared_ptr<tev_helper::MemoryAccount> open_read_account(Sink& sink, const std::string& file) {
    if constexpr (requires { sink.account; }) {
        if (sink.account) return sink.account;
    }
    if (auto running = tev_helper::current_memory_account()) return running;
    auto account = std::make_shared<tev_helper::MemoryAccount>(file, tev_helper::memory_budget(), true);
    if constexpr (requires { sink.account; }) sink.account = account;
    return account;
}

// A reader for one sink form. `parse` reads the main file `file_name` of
// `input_dir` (and the side files it names) into the sink and yields the
// sink's result.
template <typename Sink>
class Parser {
public:
    using Output = typename Sink::Output;
    virtual ~Parser() = default;
    virtual asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                              Sink sink) const = 0;
};

template <typename Sink>
using BoxedParser = std::unique_ptr<const Parser<Sink>>;

// The shared entry: runs the reader's parse on its first step and
// completes with its result. The read's memory account is opened here
// (open_read_account) and is the thread's current one while the read's
// code runs (the read runs on an AccountExecutor, which makes it current
// at every turn, on whichever thread), so that every charge of the read,
// down to the model's lists and whatever its code allocates, lands on it. Whatever the reader throws (an allocation that failed, a
// broken invariant) becomes the read's error naming the file, a list past
// the account's budget the budget text, so no input ends the caller. The
// reader must outlive the entry.
template <typename Sink>
asio::awaitable<tev_helper::Result<typename Sink::Output>> run_parser(std::filesystem::path input_dir,
                                                                      const Parser<Sink>& parser,
                                                                      std::string file_name, Sink sink) {
    const std::string file = file_name;
    // The read this one is part of, if any: its account is this one's too.
    auto outer = tev_helper::current_memory_account();
    const auto account = open_read_account(sink, file);
    try {
        const AccountExecutor<asio::any_io_executor> executor(co_await asio::this_coro::executor, account);
        auto result = co_await asio::co_spawn(
            executor, parser.parse(std::move(input_dir), std::move(file_name), std::move(sink)), asio::use_awaitable);
        // What a library allocated in the read's last call is charged, not
        // refused inside it: the read's end is its last step.
        if (result) {
            if (auto held = account->check_allocated(); !held) result = std::unexpected(std::move(held).error());
        }
        // The caller may go on inside the read's last turn on the thread.
        tev_helper::set_current_memory_account(std::move(outer));
        co_return result;
    } catch (...) {
        tev_helper::set_current_memory_account(std::move(outer));
        co_return std::unexpected(
            tev_helper::error_of_exception(std::current_exception(), file, "the file", tev_helper::Access::Reading));
    }
}

} // namespace tev_parsers
