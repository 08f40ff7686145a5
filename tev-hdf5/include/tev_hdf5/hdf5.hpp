#pragma once

// The program's one way into HDF5 files. Every call into the library runs
// under one process-wide recursive lock (netCDF, which sits on HDF5, takes
// the same lock), held per call and never across a suspension. Handles
// close themselves; the library's error stack arrives as a
// tev_helper::Error. Dataset paths are walked over hard links only, and
// datasets whose values live outside the file (external storage, virtual
// datasets) are refused. Plugin loading is off; the blosc filter is built in.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tev_helper/error.hpp"

namespace tev_hdf5 {

// The lock every HDF5 and netCDF call of the program is made under.
std::recursive_mutex& library_mutex();
[[nodiscard]] inline std::unique_lock<std::recursive_mutex> lock_library() {
    return std::unique_lock<std::recursive_mutex>(library_mutex());
}

// The transient datatype ids open at one moment: taken when a file is
// created or opened, so that release_failed_file can tell the ones made
// for that file since.
struct OpenTypes {
    std::vector<std::int64_t> ids;
    std::size_t files = 0;  // files open then
};
OpenTypes open_types();

// After a close of the file at `path` failed (a netCDF-4 close on a full
// disk, whose flush did not end), closes the ids the library still holds
// for that file, that file only: its datasets, groups, named types and
// attributes, and the transient types made since `before` while no other
// file was opened. The file is lost (its writer removes it): its
// descriptor is pointed at /dev/null first, so that those closes, which
// flush, do not fail again and keep their ids. The file's own id is left
// to the library's exit handler: a second close of it fails the same way
// and frees the file under its id, which the exit handler then walks into.
// Answers the ids closed.
std::size_t release_failed_file(const std::filesystem::path& path, const OpenTypes& before);

// One library identifier, closed (under the lock) when the handle goes.
class Handle {
public:
    Handle() = default;
    explicit Handle(std::int64_t id) : id_(id) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : id_(other.id_) { other.id_ = -1; }
    Handle& operator=(Handle&& other) noexcept;
    ~Handle();

    [[nodiscard]] std::int64_t get() const { return id_; }
    [[nodiscard]] bool valid() const { return id_ >= 0; }

private:
    std::int64_t id_ = -1;
};

// A transfer property list for a read of `elements` values whose stored or
// memory element takes at most `widest` bytes: its conversion buffer no
// larger than the read needs. The library's own is 1 MiB, zeroed at every
// read that converts, which costs a small read more than the reading.
// Invalid where the library refuses one.
Handle transfer_for(std::uint64_t elements, std::size_t widest);

// How a dataset stores its elements.
enum class TypeClass : std::uint8_t { Integer, Float, Enum, Other };

struct ElementType {
    TypeClass type_class = TypeClass::Other;
    std::size_t size = 0;     // bytes per element
    bool is_signed = false;   // integers (and the base of an enum)
    bool enum_over_integer = false;
};

// The element kinds a slab reads into or writes from.
enum class Memory : std::uint8_t { F64, F32, I64, I32, I8, U8 };

template <class T>
constexpr Memory memory_of();
template <> constexpr Memory memory_of<double>() { return Memory::F64; }
template <> constexpr Memory memory_of<float>() { return Memory::F32; }
template <> constexpr Memory memory_of<std::int64_t>() { return Memory::I64; }
template <> constexpr Memory memory_of<std::int32_t>() { return Memory::I32; }
template <> constexpr Memory memory_of<std::int8_t>() { return Memory::I8; }
template <> constexpr Memory memory_of<std::uint8_t>() { return Memory::U8; }

// The largest slab a reader or writer moves at once.
inline constexpr std::size_t kSlabBytes = std::size_t{1} << 20;

class Dataset {
public:
    Dataset() = default;

    // Extents, slowest first (empty for a scalar).
    [[nodiscard]] const std::vector<std::uint64_t>& extents() const { return extents_; }
    // The product of the extents (1 for a scalar); "Dataset {} has more
    // elements than can be counted" when the product overflows.
    [[nodiscard]] tev_helper::Result<std::uint64_t> element_count() const;
    [[nodiscard]] const ElementType& element_type() const { return type_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    // Stored in chunks through a filter (deflate, shuffle, blosc …): its
    // bytes in the file say little of its decoded size.
    [[nodiscard]] bool compressed() const { return compressed_; }
    // Where the values lie as one run of bytes of the file, for a reader
    // that reads them in place: contiguous storage, written (not only a fill
    // value), exactly `element_count() · element_type().size` bytes, and
    // IEEE floats of 4 or 8 bytes in the machine's (little-endian) order.
    // Nothing otherwise: the values are then read through the library.
    struct StoredRun {
        std::uint64_t offset = 0;
        std::uint64_t bytes = 0;
    };
    [[nodiscard]] std::optional<StoredRun> native_float_run() const;
    // The library's identifier, for reads of types this layer does not
    // convert (compounds, strings); use it under enter_library().
    [[nodiscard]] std::int64_t id() const { return id_.get(); }

    // Elements [first, first + out.size()) in flat row-major order,
    // converted by the library into `kind`. The range must lie inside the
    // dataset. Reads at most a few hyperslabs: the caller sizes `out`.
    tev_helper::Result<void> read_range(std::uint64_t first, Memory kind, void* out, std::size_t count) const;
    template <class T>
    tev_helper::Result<void> read_range(std::uint64_t first, std::span<T> out) const {
        return read_range(first, memory_of<T>(), out.data(), out.size());
    }
    tev_helper::Result<void> write_range(std::uint64_t first, Memory kind, const void* values, std::size_t count);
    template <class T>
    tev_helper::Result<void> write_range(std::uint64_t first, std::span<const T> values) {
        return write_range(first, memory_of<T>(), values.data(), values.size());
    }

private:
    friend class File;
    Handle id_;
    std::vector<std::uint64_t> extents_;
    ElementType type_;
    std::string path_;
    bool compressed_ = false;
};

// A dataset's declared element count, checked against what its file
// stores: a dataset cannot declare more elements than its bytes
// (compressed at most a few thousand times) can hold, so a header that
// claims terabytes in a small file is refused before anything is sized by
// it. "Dataset {path} of {file} declares {n} elements of {size} bytes; the
// file stores {stored} bytes of it". A compressed dataset's decoded size
// (n × `read_size`, the bytes of the type it is read into; 0: 8 for
// numbers, the stored size for other types) is held against the memory
// budget too: "Dataset {path} of {file} declares {n} values stored
// compressed; they need {bytes} bytes, more than the memory budget of
// {budget} bytes".
tev_helper::Result<std::uint64_t> checked_element_count(const Dataset& dataset, std::size_t read_size = 0);

// Charges the `count` values of `dataset` a read is about to hold or send,
// `value_size` bytes each as they are read, to the running read's memory
// account (outside a read, the budget alone): an object of many arrays is
// held against the budget as their sum. "Dataset {path} of {file} declares
// {n} values; they need {sum} bytes, more than the memory budget of
// {budget} bytes".
tev_helper::Result<void> charge_dataset_values(const Dataset& dataset, std::uint64_t count, std::size_t value_size);

// Gives the pages of freed buffers back to the system. The library inflates
// a compressed chunk into a buffer of its own and frees it after the read;
// once a freed buffer was large, the allocator keeps later ones of that
// size in its heap and holds tens of MB it no longer uses, which the next
// large list then comes on top of. A reader calls this after a compressed
// array.
void release_freed_buffers();

// An array stored deflated (deflate its only filter, every chunk written
// through it) in chunks that span every dimension but the slowest whole (a
// one-dimensional array's, a grid's layers), read front to back in flat
// order with each chunk inflated straight into the caller's slab: only one
// chunk's compressed bytes are held, never a decoded chunk beside the
// values it decodes to (the library's own road decodes a whole chunk into a
// buffer first, an array of one chunk twice over).
class InflatedSlabs {
public:
    InflatedSlabs();
    InflatedSlabs(InflatedSlabs&&) noexcept;
    InflatedSlabs& operator=(InflatedSlabs&&) noexcept;
    ~InflatedSlabs();

    // Nothing where the dataset is not stored so, or its values do not
    // widen into `kind` without loss (the caller then reads it through the
    // library).
    static std::optional<InflatedSlabs> open(const Dataset& dataset, Memory kind);
    // The next `count` values, converted into the kind, from where the last
    // call ended; the dataset must hold them. "Dataset {path}: its chunk at
    // {offset} does not inflate ({what})" where a chunk is damaged.
    tev_helper::Result<void> next(void* out, std::size_t count);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Reads a dataset front to back in slabs of at most kSlabBytes (or one
// element, whichever is larger): memory stays bounded whatever its size.
// A compressed dataset is opened with a chunk cache that holds the chunks
// such a read touches, so each chunk is inflated once.
template <class T>
class SlabReader {
public:
    SlabReader(const Dataset& dataset, std::uint64_t count)
        : dataset_(&dataset), count_(count), block_(std::max<std::size_t>(1, kSlabBytes / sizeof(T))) {}

    // The next values in flat order; empty at the end.
    tev_helper::Result<std::span<const T>> next() {
        if (done_ >= count_) return std::span<const T>{};
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_, count_ - done_));
        buffer_.resize(n);
        if (auto r = dataset_->read_range(done_, std::span<T>(buffer_)); !r) return std::unexpected(r.error());
        done_ += n;
        return std::span<const T>(buffer_);
    }
    [[nodiscard]] std::uint64_t position() const { return done_; }

private:
    const Dataset* dataset_;
    std::uint64_t count_;
    std::size_t block_;
    std::uint64_t done_ = 0;
    std::vector<T> buffer_;
};

// How a new dataset lays out its elements.
struct Layout {
    std::uint64_t chunk_elements = 0;  // 0: contiguous; else chunks of about this many elements
    int deflate = 0;                   // 1..9 with chunks
    bool blosc = false;                // with chunks
};

class File {
public:
    File() = default;

    // Opens an existing file read-only. Missing: "HDF5 file {} not found".
    static tev_helper::Result<File> open_read(const std::filesystem::path& path);
    // The same for a file netCDF-C may hold open in this process: opened as
    // that library opens its files (the opens of one file share it and must
    // agree), so every dataset opened in it must be closed before it is.
    // The first open of a file sets what the later ones share, its chunk
    // cache among them: one opened before netCDF-C opens it takes that
    // library's chunk cache (`cache`), as its own open would.
    struct ChunkCache {
        std::size_t bytes = 0;
        std::size_t slots = 0;
        double preemption = 0.75;
    };
    static tev_helper::Result<File> open_read_beside_netcdf(const std::filesystem::path& path,
                                                            std::optional<ChunkCache> cache = std::nullopt);
    // Creates (truncates) a file for writing. A file whose data the disk
    // cannot all hold (a full disk, a file-size limit) is closed and
    // released all the same: once a write to it failed, nothing more goes
    // to the disk, so its close cannot fail half way and leave the library
    // a half-closed file to fault on when the process ends. Its contents
    // are not worth keeping then; the writer removes the file.
    static tev_helper::Result<File> create(const std::filesystem::path& path);

    // The dataset at `path` ("/a/b" or "a/b"). Every link on the way must be
    // a hard link ("HDF5 path {} crosses a {} link"); values kept outside
    // the file are refused ("Dataset {} stores its values outside the file").
    //
    // `Reads::Slabs` (for readers that go front to back in slabs) gives a
    // compressed dataset a chunk cache that holds what a slab touches, so
    // each chunk is inflated once; the cache keeps its chunks while the
    // dataset is open. `Reads::Whole` keeps the library's small cache: a
    // read of the whole dataset in one call inflates each chunk once into a
    // passing buffer, so a dataset of one large chunk is not held twice.
    // An id of the same dataset still open shares its first cache: close
    // it before opening the dataset the other way.
    enum class Reads { Slabs, Whole };
    [[nodiscard]] tev_helper::Result<Dataset> open_dataset(std::string_view path, Reads reads = Reads::Slabs) const;
    // The same for `relative` below an open group of this file (`location`,
    // whose links the caller has checked, at `location_path`): the links
    // are looked up from the group on.
    [[nodiscard]] tev_helper::Result<Dataset> open_dataset_in(std::int64_t location, std::string_view location_path,
                                                              std::string_view relative,
                                                              Reads reads = Reads::Slabs) const;

    // The links of every group of the file, as each group declares their
    // number, counted by a walk of the groups from the root that ends once
    // the count passes `most` (a number past it is all the caller learns):
    // a group's links are read only for its member groups, and only while
    // the count is within `most`.
    [[nodiscard]] tev_helper::Result<std::uint64_t> links_within(std::uint64_t most) const;

    // A new dataset, its groups made on the way; written with write_range
    // or a SlabWriter.
    tev_helper::Result<Dataset> create_dataset(std::string_view path, Memory stored, std::span<const std::uint64_t> extents,
                                               const Layout& layout = {});

    // A soft link at `path` to `target` (for files that test the walk).
    tev_helper::Result<void> create_soft_link(std::string_view path, std::string_view target);

    // Told the bytes of each dataset's values before `create_dataset` makes
    // it (its extents times the stored size, at most 2^64 - 1): a writer
    // that meters its output refuses, with the meter's error, a dataset
    // that would not fit before the library writes any of it.
    void set_dataset_meter(std::function<tev_helper::Result<void>(std::uint64_t bytes)> meter) {
        meter_ = std::move(meter);
    }

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // The library's identifier, for walks of groups and attributes; use it
    // under enter_library().
    [[nodiscard]] std::int64_t id() const { return id_.get(); }

private:
    // Closing the file closes what is open in it (strong), or waits for it (weak).
    static tev_helper::Result<File> open_read_closing(const std::filesystem::path& path, bool weak,
                                                      const ChunkCache* cache = nullptr);

    Handle id_;
    std::filesystem::path path_;
    std::function<tev_helper::Result<void>(std::uint64_t bytes)> meter_;
};

// For readers that walk groups and attributes themselves (in their own
// sources, which include hdf5.h): the lock with the library set up, and
// the library's error stack as one sentence under `what`, "of" the file
// the object `where` lies in when given (call it under that lock, right
// after the failing call; the stack is cleared): "{what} of {file} names
// nothing in the file", "{what} of {file}: its stored data does not decode
// ({reason})", else the innermost failure's text.
[[nodiscard]] std::unique_lock<std::recursive_mutex> enter_library();
tev_helper::Error library_error(std::string what, std::int64_t where = -1);
// Every link from the file's root along `path` is a hard link: else "HDF5
// path {} crosses a {} link", or the library's error for a missing one.
tev_helper::Result<void> check_hard_links(const File& file, std::string_view path);

// Writes a dataset front to back in slabs.
template <class T>
class SlabWriter {
public:
    explicit SlabWriter(Dataset& dataset) : dataset_(&dataset) {}
    tev_helper::Result<void> write(std::span<const T> values) {
        while (!values.empty()) {
            const auto n = std::min(values.size(), std::max<std::size_t>(1, kSlabBytes / sizeof(T)));
            if (auto r = dataset_->write_range(done_, values.first(n)); !r) return r;
            done_ += n;
            values = values.subspan(n);
        }
        return {};
    }

private:
    Dataset* dataset_;
    std::uint64_t done_ = 0;
};

} // namespace tev_hdf5
