#include "tev_hdf5/hdf5.hpp"
#include "tev_helper/memory_budget.hpp"

#include <algorithm>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <blosc.h>
#include <hdf5.h>
#include <zlib.h>

namespace tev_hdf5 {
namespace {

constexpr H5Z_filter_t kBloscFilter = 32001;
constexpr unsigned kBloscFilterRevision = 2;

// The blosc chunk filter as the common HDF5 plugin writes it: cd_values are
// filter revision, blosc format, type size, chunk bytes, level, shuffle,
// compressor. Decoding trusts nothing of the chunk: blosc checks its own
// header against the sizes it is given.
std::size_t hdf5_blosc_filter(unsigned flags, std::size_t cd_nelmts, const unsigned cd_values[], std::size_t nbytes,
                              std::size_t* buf_size, void** buf) {
    if ((flags & H5Z_FLAG_REVERSE) == 0) {
        const int level = cd_nelmts > 4 ? static_cast<int>(cd_values[4]) : 5;
        const int shuffle = cd_nelmts > 5 ? static_cast<int>(cd_values[5]) : 1;
        const std::size_t typesize = cd_nelmts > 2 && cd_values[2] > 0 ? cd_values[2] : 1;
        const char* compressor = "blosclz";
        if (cd_nelmts > 6) {
            const char* named = nullptr;
            if (blosc_compcode_to_compname(static_cast<int>(cd_values[6]), &named) >= 0 && named != nullptr) {
                compressor = named;
            }
        }
        const std::size_t room = nbytes + BLOSC_MAX_OVERHEAD;
        void* out = std::malloc(room);
        if (out == nullptr) return 0;
        const int written = blosc_compress_ctx(level, shuffle, typesize, nbytes, *buf, out, room, compressor, 0, 1);
        if (written <= 0) {
            std::free(out);
            return 0;
        }
        std::free(*buf);
        *buf = out;
        *buf_size = room;
        return static_cast<std::size_t>(written);
    }
    if (nbytes < BLOSC_MIN_HEADER_LENGTH) return 0;
    std::size_t raw = 0;
    std::size_t compressed = 0;
    std::size_t block = 0;
    blosc_cbuffer_sizes(*buf, &raw, &compressed, &block);
    if (compressed > nbytes || raw == 0) return 0;
    // Blosc may sit behind another filter, so the chunk size bounds nothing
    // here; blosc's own limit does.
    if (raw > BLOSC_MAX_BUFFERSIZE) return 0;
    void* out = std::malloc(raw);
    if (out == nullptr) return 0;
    const int got = blosc_decompress_ctx(*buf, out, raw, 1);
    if (got <= 0) {
        std::free(out);
        return 0;
    }
    std::free(*buf);
    *buf = out;
    *buf_size = raw;
    return static_cast<std::size_t>(got);
}

const H5Z_class2_t kBloscClass = {
    H5Z_CLASS_T_VERS, kBloscFilter, 1, 1, "blosc", nullptr, nullptr, hdf5_blosc_filter,
};

// The driver of the files this layer creates: the library's plain POSIX
// driver, but a file whose write or length change failed (a full disk, a
// file-size limit) takes nothing more from then on. The failure is the
// error of the call that met it; the writes and the length change that
// the library still makes while it closes the file are dropped, so the
// close succeeds and releases the file. Without that the close fails half
// way and leaves the library a half-closed file, on which it faults when
// the process ends. What such a file holds is not worth keeping: the
// writer removes it. Nothing of the driver reaches the file: it has no
// superblock record, and a reader opens it as any file.
struct GuardedFile {
    H5FD_t pub;  // first: the library's view
    int fd = -1;
    haddr_t eoa = 0;
    haddr_t eof = 0;
    dev_t device = 0;
    ino_t inode = 0;
    bool failed = false;
};

GuardedFile* guarded(H5FD_t* file) { return reinterpret_cast<GuardedFile*>(file); }
const GuardedFile* guarded(const H5FD_t* file) { return reinterpret_cast<const GuardedFile*>(file); }

constexpr haddr_t kGuardedMaxAddress = (haddr_t{1} << (8 * sizeof(off_t) - 1)) - 1;

void push_os_error(const char* function, hid_t minor, const char* what, int err) {
    H5Epush2(H5E_DEFAULT, __FILE__, function, __LINE__, H5E_ERR_CLS, H5E_IO, minor, "%s: %s", what, std::strerror(err));
}

H5FD_t* guarded_open(const char* name, unsigned flags, hid_t /*fapl*/, haddr_t maxaddr) {
    if (name == nullptr || *name == '\0' || maxaddr == 0 || maxaddr > kGuardedMaxAddress) return nullptr;
    int o = (flags & H5F_ACC_RDWR) != 0 ? O_RDWR : O_RDONLY;
    if ((flags & H5F_ACC_TRUNC) != 0) o |= O_TRUNC;
    if ((flags & H5F_ACC_CREAT) != 0) o |= O_CREAT;
    if ((flags & H5F_ACC_EXCL) != 0) o |= O_EXCL;
    const int fd = ::open(name, o | O_CLOEXEC, 0666);
    if (fd < 0) {
        push_os_error(__func__, H5E_CANTOPENFILE, "unable to open the file", errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        push_os_error(__func__, H5E_BADFILE, "unable to stat the file", errno);
        ::close(fd);
        return nullptr;
    }
    auto* file = new (std::nothrow) GuardedFile{};
    if (file == nullptr) {
        ::close(fd);
        return nullptr;
    }
    file->fd = fd;
    file->eof = static_cast<haddr_t>(st.st_size);
    file->device = st.st_dev;
    file->inode = st.st_ino;
    return &file->pub;
}

herr_t guarded_close(H5FD_t* f) {
    auto* file = guarded(f);
    const int closed = ::close(file->fd);
    const int err = errno;
    const bool failed = file->failed;
    delete file;
    // A file that failed already said so; its close only ends it.
    if (closed != 0 && !failed) {
        push_os_error(__func__, H5E_CANTCLOSEFILE, "unable to close the file", err);
        return -1;
    }
    return 0;
}

int guarded_cmp(const H5FD_t* a, const H5FD_t* b) {
    const auto* x = guarded(a);
    const auto* y = guarded(b);
    if (x->device != y->device) return x->device < y->device ? -1 : 1;
    if (x->inode != y->inode) return x->inode < y->inode ? -1 : 1;
    return 0;
}

// The plain driver's features, so that a file is laid out byte for byte
// as that driver lays it out.
herr_t guarded_query(const H5FD_t* /*file*/, unsigned long* flags) {
    if (flags != nullptr) {
        *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
                 H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_POSIX_COMPAT_HANDLE | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
    }
    return 0;
}

haddr_t guarded_get_eoa(const H5FD_t* file, H5FD_mem_t /*type*/) { return guarded(file)->eoa; }

herr_t guarded_set_eoa(H5FD_t* file, H5FD_mem_t /*type*/, haddr_t addr) {
    guarded(file)->eoa = addr;
    return 0;
}

haddr_t guarded_get_eof(const H5FD_t* file, H5FD_mem_t /*type*/) { return guarded(file)->eof; }

herr_t guarded_get_handle(H5FD_t* file, hid_t /*fapl*/, void** handle) {
    if (handle == nullptr) return -1;
    *handle = &guarded(file)->fd;
    return 0;
}

herr_t guarded_read(H5FD_t* f, H5FD_mem_t /*type*/, hid_t /*dxpl*/, haddr_t addr, size_t size, void* buffer) {
    auto* file = guarded(f);
    auto* out = static_cast<unsigned char*>(buffer);
    if (addr > kGuardedMaxAddress || size > kGuardedMaxAddress - addr) return -1;
    while (size > 0) {
        const ssize_t n = ::pread(file->fd, out, size, static_cast<off_t>(addr));
        if (n < 0) {
            if (errno == EINTR) continue;
            push_os_error(__func__, H5E_READERROR, "file read failed", errno);
            return -1;
        }
        if (n == 0) {
            // Past the end: what was never written reads as zeros.
            std::memset(out, 0, size);
            break;
        }
        out += n;
        addr += static_cast<haddr_t>(n);
        size -= static_cast<size_t>(n);
    }
    return 0;
}

herr_t guarded_write(H5FD_t* f, H5FD_mem_t /*type*/, hid_t /*dxpl*/, haddr_t addr, size_t size, const void* buffer) {
    auto* file = guarded(f);
    if (file->failed) return 0;
    if (addr > kGuardedMaxAddress || size > kGuardedMaxAddress - addr) return -1;
    const auto* in = static_cast<const unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pwrite(file->fd, in, size, static_cast<off_t>(addr));
        if (n < 0) {
            if (errno == EINTR) continue;
            file->failed = true;
            push_os_error(__func__, H5E_WRITEERROR, "file write failed", errno);
            return -1;
        }
        in += n;
        addr += static_cast<haddr_t>(n);
        size -= static_cast<size_t>(n);
        file->eof = std::max(file->eof, addr);
    }
    return 0;
}

herr_t guarded_truncate(H5FD_t* f, hid_t /*dxpl*/, hbool_t /*closing*/) {
    auto* file = guarded(f);
    if (file->failed || file->eoa == file->eof) return 0;
    if (::ftruncate(file->fd, static_cast<off_t>(file->eoa)) != 0) {
        file->failed = true;
        push_os_error(__func__, H5E_SEEKERROR, "unable to set the file's length", errno);
        return -1;
    }
    file->eof = file->eoa;
    return 0;
}

herr_t guarded_lock(H5FD_t* /*file*/, hbool_t /*rw*/) { return 0; }
herr_t guarded_unlock(H5FD_t* /*file*/) { return 0; }

const H5FD_class_t kGuardedClass = {
    "ferrox_guarded",
    kGuardedMaxAddress,
    H5F_CLOSE_WEAK,
    nullptr,  // terminate
    nullptr,  // sb_size
    nullptr,  // sb_encode
    nullptr,  // sb_decode
    0,        // fapl_size
    nullptr,  // fapl_get
    nullptr,  // fapl_copy
    nullptr,  // fapl_free
    0,        // dxpl_size
    nullptr,  // dxpl_copy
    nullptr,  // dxpl_free
    guarded_open,
    guarded_close,
    guarded_cmp,
    guarded_query,
    nullptr,  // get_type_map
    nullptr,  // alloc
    nullptr,  // free
    guarded_get_eoa,
    guarded_set_eoa,
    guarded_get_eof,
    guarded_get_handle,
    guarded_read,
    guarded_write,
    nullptr,  // flush
    guarded_truncate,
    guarded_lock,
    guarded_unlock,
    H5FD_FLMAP_DICHOTOMY,
};

hid_t guarded_driver() {
    static const hid_t id = H5FDregister(&kGuardedClass);
    return id;
}

void init_library_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The library's own tables are the program's, kept for every
        // later read: no read's account is charged for them.
        const tev_helper::MemoryAccountPause outside;
        H5open();
        // Errors come back as values; the library never prints them.
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        // Filters come only from this program, never from a plugin folder.
        H5PLset_loading_state(0);
        H5Zregister(&kBloscClass);
        H5Eclear2(H5E_DEFAULT);
    });
}

// Takes the lock and makes sure the library is set up. The library keeps
// its error printing per thread (thread-safe builds), so every thread that
// calls in switches it off once.
std::unique_lock<std::recursive_mutex> enter() {
    auto guard = lock_library();
    init_library_once();
    thread_local bool quiet = false;
    if (!quiet) {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        quiet = true;
    }
    return guard;
}

struct ErrorFrames {
    // The library's own text of a failed allocation, when one is on the
    // stack ("memory allocation failed for deflate uncompression").
    std::optional<std::string> allocation;
    // The operating system's verdict on the file, as the file driver put it
    // on the stack ("file write failed: No space left on device").
    std::optional<std::string> os;
    // The innermost failure's own text, and what kind of failure the stack
    // holds: a link or object that is not there, or a filter that could not
    // decode what the file stores (a damaged compressed chunk).
    std::optional<std::string> innermost;
    bool not_found = false;
    bool undecodable = false;
};

herr_t collect_error(unsigned, const H5E_error2_t* e, void* data) {
    auto* out = static_cast<ErrorFrames*>(data);
    if (!out->innermost && e->desc != nullptr) out->innermost = e->desc;
    if (e->min_num == H5E_NOTFOUND) out->not_found = true;
    if (e->maj_num == H5E_PLINE) out->undecodable = true;
    if (!out->allocation && (e->min_num == H5E_CANTALLOC || e->min_num == H5E_NOSPACE)) {
        out->allocation = e->desc != nullptr ? e->desc : "memory allocation failed";
    }
    if (!out->os && e->func_name != nullptr && std::string_view(e->func_name).starts_with("guarded_") &&
        e->desc != nullptr) {
        out->os = e->desc;
    }
    return 0;
}

// The name of the file `object` lies in, without its folders; empty where
// the library knows none.
std::string file_name_of(hid_t object) {
    if (object < 0) return {};
    const Handle file(H5Iget_file_id(object));
    if (!file.valid()) {
        H5Eclear2(H5E_DEFAULT);
        return {};
    }
    char name[4096] = {};
    if (H5Fget_name(file.get(), name, sizeof name) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return {};
    }
    return std::filesystem::path(name).filename().string();
}

// The library's error stack as one sentence under `what` (the array, the
// path or the file the call was about), "of" the file `where` lies in when
// given; the stack is cleared. A user reads what went wrong with which
// array of which file, never the library's calls: a path that names
// nothing, stored data a filter cannot decode (a damaged compressed
// chunk), else the innermost failure's own text. A failed allocation (a
// process short of memory, or under an address-space limit) is no fault of
// the file: it reads as the library's own text of it.
tev_helper::Error stack_error(std::string what, hid_t where = -1) {
    ErrorFrames collected;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, collect_error, &collected);
    H5Eclear2(H5E_DEFAULT);
    if (collected.allocation) {
        return tev_helper::Error(fmt::format("{}: out of memory ({})", what,
                                             *collected.allocation));
    }
    // A file the system refuses (a full disk, a file-size limit) is no
    // fault of the library's calls: the system's text, not their stack.
    if (collected.os) return tev_helper::Error(fmt::format("{}: {}", what, *collected.os));
    if (const std::string file = file_name_of(where); !file.empty()) what = fmt::format("{} of {}", what, file);
    if (collected.not_found) return tev_helper::Error(fmt::format("{} names nothing in the file", what));
    if (collected.undecodable) {
        return tev_helper::Error(fmt::format("{}: its stored data does not decode ({})", what,
                                             collected.innermost.value_or("a filter failed")));
    }
    if (!collected.innermost) return tev_helper::Error(std::move(what));
    return tev_helper::Error(fmt::format("{}: {}", what, *collected.innermost));
}

// The first integer a read met that its memory type cannot hold: the
// library would clamp it, and a clamped value is a wrong number.
struct RangeFault {
    bool hit = false;
    std::string value;
};

H5T_conv_ret_t refuse_out_of_range(H5T_conv_except_t except, hid_t src, hid_t dst, void* src_buf, void*, void* data) {
    if (except != H5T_CONV_EXCEPT_RANGE_HI && except != H5T_CONV_EXCEPT_RANGE_LOW) return H5T_CONV_UNHANDLED;
    if (H5Tget_class(dst) != H5T_INTEGER || H5Tget_class(src) != H5T_INTEGER) return H5T_CONV_UNHANDLED;
    auto* fault = static_cast<RangeFault*>(data);
    if (!fault->hit) {
        fault->hit = true;
        // Sources of up to 8 bytes, in the machine's order by the time the
        // callback sees them.
        const std::size_t size = std::min<std::size_t>(H5Tget_size(src), 8);
        std::uint64_t raw = 0;
        std::memcpy(&raw, src_buf, size);
        if (H5Tget_sign(src) == H5T_SGN_2 && size < 8 && (raw >> (8 * size - 1)) != 0) raw |= ~std::uint64_t{0} << (8 * size);
        fault->value = H5Tget_sign(src) == H5T_SGN_2 ? std::to_string(static_cast<std::int64_t>(raw)) : std::to_string(raw);
    }
    return H5T_CONV_ABORT;
}

const char* range_name(Memory kind) {
    switch (kind) {
    case Memory::I64: return "signed 64-bit";
    case Memory::I32: return "signed 32-bit";
    case Memory::I8: return "signed 8-bit";
    case Memory::U8: return "unsigned 8-bit";
    default: return "memory";
    }
}

hid_t native_of(Memory kind) {
    switch (kind) {
    case Memory::F64: return H5T_NATIVE_DOUBLE;
    case Memory::F32: return H5T_NATIVE_FLOAT;
    case Memory::I64: return H5T_NATIVE_INT64;
    case Memory::I32: return H5T_NATIVE_INT32;
    case Memory::I8: return H5T_NATIVE_INT8;
    case Memory::U8: return H5T_NATIVE_UINT8;
    }
    return H5T_NATIVE_DOUBLE;
}

std::size_t size_of(Memory kind) {
    switch (kind) {
    case Memory::F64:
    case Memory::I64: return 8;
    case Memory::F32:
    case Memory::I32: return 4;
    case Memory::I8:
    case Memory::U8: return 1;
    }
    return 8;
}

template <class T>
void store_as(Memory kind, T value, void* out, std::size_t i) {
    switch (kind) {
    case Memory::F64: static_cast<double*>(out)[i] = static_cast<double>(value); break;
    case Memory::F32: static_cast<float*>(out)[i] = static_cast<float>(value); break;
    case Memory::I64: static_cast<std::int64_t*>(out)[i] = static_cast<std::int64_t>(value); break;
    case Memory::I32: static_cast<std::int32_t*>(out)[i] = static_cast<std::int32_t>(value); break;
    case Memory::I8: static_cast<std::int8_t*>(out)[i] = static_cast<std::int8_t>(value); break;
    case Memory::U8: static_cast<std::uint8_t*>(out)[i] = static_cast<std::uint8_t>(value); break;
    }
}

// Integer bytes of an enum's base, widened into `kind`.
void convert_enum_bytes(const std::vector<unsigned char>& raw, std::size_t size, bool is_signed, Memory kind,
                        void* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* p = raw.data() + i * size;
        if (is_signed) {
            std::int64_t v = 0;
            switch (size) {
            case 1: { std::int8_t x; std::memcpy(&x, p, 1); v = x; break; }
            case 2: { std::int16_t x; std::memcpy(&x, p, 2); v = x; break; }
            case 4: { std::int32_t x; std::memcpy(&x, p, 4); v = x; break; }
            default: { std::int64_t x; std::memcpy(&x, p, 8); v = x; break; }
            }
            store_as(kind, v, out, i);
        } else {
            std::uint64_t v = 0;
            switch (size) {
            case 1: { std::uint8_t x; std::memcpy(&x, p, 1); v = x; break; }
            case 2: { std::uint16_t x; std::memcpy(&x, p, 2); v = x; break; }
            case 4: { std::uint32_t x; std::memcpy(&x, p, 4); v = x; break; }
            default: { std::uint64_t x; std::memcpy(&x, p, 8); v = x; break; }
            }
            store_as(kind, v, out, i);
        }
    }
}

ElementType element_type_of(hid_t type) {
    ElementType t;
    t.size = H5Tget_size(type);
    switch (H5Tget_class(type)) {
    case H5T_INTEGER:
        t.type_class = TypeClass::Integer;
        t.is_signed = H5Tget_sign(type) == H5T_SGN_2;
        break;
    case H5T_FLOAT: t.type_class = TypeClass::Float; break;
    case H5T_ENUM: {
        t.type_class = TypeClass::Enum;
        Handle base(H5Tget_super(type));
        if (base.valid() && H5Tget_class(base.get()) == H5T_INTEGER) {
            t.enum_over_integer = true;
            t.is_signed = H5Tget_sign(base.get()) == H5T_SGN_2;
        }
        break;
    }
    default: t.type_class = TypeClass::Other; break;
    }
    return t;
}

std::vector<std::string> path_components(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < path.size()) {
        const auto j = std::min(path.find('/', i), path.size());
        if (j > i) out.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// With its article: "a soft", "an external", "a user-defined".
const char* link_kind_name(H5L_type_t type) {
    switch (type) {
    case H5L_TYPE_SOFT: return "a soft";
    case H5L_TYPE_EXTERNAL: return "an external";
    default: return "a user-defined";
    }
}

// The flat range [first, first + count) of a row-major array of `extents`
// as boxes: each box fixes the leading indices and spans whole trailing
// dimensions, so a range costs at most two boxes per dimension.
struct Box {
    std::vector<hsize_t> start;
    std::vector<hsize_t> count;
    std::uint64_t elements = 0;
};

template <class Fn>
tev_helper::Result<void> for_each_box(const std::vector<std::uint64_t>& extents, std::uint64_t first,
                                      std::uint64_t count, Fn&& fn) {
    const std::size_t rank = extents.size();
    std::vector<std::uint64_t> stride(rank, 1);
    for (std::size_t k = rank; k-- > 1;) stride[k - 1] = stride[k] * extents[k];
    std::uint64_t pos = first;
    std::uint64_t left = count;
    while (left > 0) {
        std::size_t k = rank - 1;
        for (std::size_t d = 0; d < rank; ++d) {
            if (pos % stride[d] == 0 && left >= stride[d]) {
                k = d;
                break;
            }
        }
        Box box;
        box.start.assign(rank, 0);
        box.count.assign(rank, 1);
        std::uint64_t rest = pos;
        for (std::size_t d = 0; d < rank; ++d) {
            box.start[d] = rest / stride[d];
            rest %= stride[d];
        }
        const std::uint64_t rows = std::min<std::uint64_t>(extents[k] - box.start[k], left / stride[k]);
        box.count[k] = rows;
        for (std::size_t d = k + 1; d < rank; ++d) box.count[d] = extents[d];
        box.elements = rows * stride[k];
        if (auto r = fn(box); !r) return r;
        pos += box.elements;
        left -= box.elements;
    }
    return {};
}

// The library's own chunk cache of a dataset (1 MiB): a chunk larger than
// it is not kept at all, so each slab read from it inflates it again.
constexpr std::size_t kDefaultChunkCache = std::size_t{1} << 20;
// The library's own conversion buffer.
constexpr std::size_t kDefaultConversionBuffer = std::size_t{1} << 20;

struct ChunkCache {
    std::size_t bytes = 0;
    std::size_t slots = 0;
};

// A chunk cache that decodes each chunk once for a front-to-back read in
// slabs. A slab spans rows of the slowest dimension (or a part of one), so
// it touches the chunks of one or two chunk rows (the chunks that share
// their slowest index): the cache holds two chunk rows, or the whole
// array when that is less. Fully read chunks are evicted first (w0 = 1).
// The array's decoded size is held against the memory budget before it is
// read, so the cache is no larger than what the budget allows.
ChunkCache chunk_cache_for(const std::vector<hsize_t>& dims, const std::vector<hsize_t>& chunk, std::size_t type_size) {
    std::uint64_t chunk_bytes = std::max<std::size_t>(type_size, 1);
    std::uint64_t per_row = 1;    // chunks of one chunk row
    std::uint64_t chunk_rows = 1;
    for (std::size_t d = 0; d < dims.size(); ++d) {
        const std::uint64_t c = std::max<hsize_t>(chunk[d], 1);
        const std::uint64_t across = (std::max<hsize_t>(dims[d], 1) + c - 1) / c;
        if (c > std::numeric_limits<std::uint64_t>::max() / chunk_bytes) return {};
        chunk_bytes *= c;
        if (d == 0) chunk_rows = across;
        else if (across > std::numeric_limits<std::uint64_t>::max() / per_row) return {};
        else per_row *= across;
    }
    const std::uint64_t chunks = per_row * std::min<std::uint64_t>(2, chunk_rows);
    if (chunks > std::numeric_limits<std::uint64_t>::max() / chunk_bytes) return {};
    const std::uint64_t bytes = std::min<std::uint64_t>(chunks * chunk_bytes, tev_helper::read_memory_budget());
    ChunkCache out;
    out.bytes = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::size_t>::max()));
    // Consecutive chunks fall in distinct slots while the slots outnumber
    // the chunks held; a prime count spreads the rest.
    const std::uint64_t held = std::min<std::uint64_t>(chunks, out.bytes / std::max<std::uint64_t>(chunk_bytes, 1) + 1);
    std::uint64_t slots = std::clamp<std::uint64_t>(held * 4 + 1, 521, std::uint64_t{1} << 22);
    const auto prime = [](std::uint64_t n) {
        for (std::uint64_t f = 2; f * f <= n; ++f) {
            if (n % f == 0) return false;
        }
        return true;
    };
    while (!prime(slots)) ++slots;
    out.slots = static_cast<std::size_t>(slots);
    return out;
}

} // namespace

std::recursive_mutex& library_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        Handle dropped(id_);
        id_ = other.id_;
        other.id_ = -1;
    }
    return *this;
}

Handle::~Handle() {
    if (id_ < 0) return;
    auto guard = enter();
    if (H5Iis_valid(id_) > 0) {
        switch (H5Iget_type(id_)) {
        case H5I_FILE: H5Fclose(id_); break;
        case H5I_GROUP: H5Gclose(id_); break;
        case H5I_DATASET: H5Dclose(id_); break;
        case H5I_DATASPACE: H5Sclose(id_); break;
        case H5I_DATATYPE: H5Tclose(id_); break;
        case H5I_GENPROP_LST: H5Pclose(id_); break;
        default: H5Idec_ref(id_); break;
        }
    }
    H5Eclear2(H5E_DEFAULT);
}

OpenTypes open_types() {
    auto guard = enter();
    OpenTypes out;
    const ssize_t n = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_DATATYPE);
    if (n > 0) {
        std::vector<hid_t> ids(static_cast<std::size_t>(n));
        const ssize_t got = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_DATATYPE, ids.size(), ids.data());
        for (ssize_t i = 0; i < got; ++i) out.ids.push_back(ids[static_cast<std::size_t>(i)]);
    }
    const ssize_t files = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE);
    out.files = files > 0 ? static_cast<std::size_t>(files) : 0;
    return out;
}

std::size_t release_failed_file(const std::filesystem::path& path, const OpenTypes& before) {
    auto guard = enter();
    std::size_t closed = 0;
    const ssize_t count = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE);
    if (count <= 0) return 0;
    std::vector<hid_t> files(static_cast<std::size_t>(count));
    const ssize_t got = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_FILE, files.size(), files.data());
    std::size_t matched = 0;
    for (ssize_t f = 0; f < got; ++f) {
        const hid_t file = files[static_cast<std::size_t>(f)];
        const ssize_t length = H5Fget_name(file, nullptr, 0);
        if (length <= 0) continue;
        std::string name(static_cast<std::size_t>(length) + 1, '\0');
        if (H5Fget_name(file, name.data(), name.size()) < 0) continue;
        name.resize(static_cast<std::size_t>(length));
        if (name != path.string()) continue;
        ++matched;
        // Its objects' closes flush what they hold, which failed already
        // and would fail again, keeping the ids: the file is lost (its
        // writer removes it), so its descriptor goes to /dev/null first,
        // which also gives back what the file held of a full disk.
        if (const hid_t access = H5Fget_access_plist(file); access >= 0) {
            const bool plain = H5Pget_driver(access) == H5FD_SEC2;
            H5Pclose(access);
            void* handle = nullptr;
            if (plain && H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) >= 0 && handle != nullptr) {
                const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                if (null_fd >= 0) {
                    (void)::dup2(null_fd, *static_cast<int*>(handle));
                    ::close(null_fd);
                }
            }
        }
        const unsigned kinds = H5F_OBJ_DATASET | H5F_OBJ_GROUP | H5F_OBJ_DATATYPE | H5F_OBJ_ATTR;
        const ssize_t n = H5Fget_obj_count(file, kinds);
        if (n <= 0) continue;
        std::vector<hid_t> objects(static_cast<std::size_t>(n));
        const ssize_t listed = H5Fget_obj_ids(file, kinds, objects.size(), objects.data());
        for (ssize_t i = 0; i < listed; ++i) {
            // An id the library took more than one reference of is closed
            // once per reference.
            const hid_t id = objects[static_cast<std::size_t>(i)];
            for (int refs = std::max(H5Iget_ref(id), 1); refs > 0; --refs) {
                const herr_t r = H5Iget_type(id) == H5I_ATTR ? H5Aclose(id) : H5Oclose(id);
                if (r < 0) break;
                ++closed;
            }
        }
    }
    // The types the netCDF layer made for the file carry no file of their
    // own; they are told apart by time, which is only sure while no other
    // file was opened in between.
    if (matched > 0 && static_cast<std::size_t>(got) <= before.files + matched) {
        const auto now = open_types();
        for (const auto id : now.ids) {
            if (std::find(before.ids.begin(), before.ids.end(), id) != before.ids.end()) continue;
            if (H5Tcommitted(id) > 0) continue;
            if (H5Tclose(id) >= 0) ++closed;
        }
    }
    H5Eclear2(H5E_DEFAULT);
    return closed;
}

tev_helper::Result<std::uint64_t> Dataset::element_count() const {
    std::uint64_t n = 1;
    for (const auto e : extents_) {
        if (e != 0 && n > std::numeric_limits<std::uint64_t>::max() / e) {
            return tev_helper::failf("Dataset {} has more elements than can be counted", path_);
        }
        n *= e;
    }
    return n;
}

tev_helper::Result<void> charge_dataset_values(const Dataset& dataset, std::uint64_t count, std::size_t value_size) {
    std::string file_text;
    {
        auto guard = enter_library();
        Handle file(H5Iget_file_id(dataset.id()));
        char file_name[4096] = {};
        H5Fget_name(file.get(), file_name, sizeof file_name);
        file_text = std::filesystem::path(file_name).filename().string();
    }
    return tev_helper::charge_read_memory(fmt::format("Dataset {} of {}", dataset.path(), file_text), count, "values",
                                          value_size);
}

tev_helper::Result<std::uint64_t> checked_element_count(const Dataset& dataset, std::size_t read_size) {
    auto count = dataset.element_count();
    if (!count || *count == 0) return count;
    auto guard = enter_library();
    Handle type(H5Dget_type(dataset.id()));
    const std::size_t size = std::max<std::size_t>(1, H5Tget_size(type.get()));
    const hsize_t stored = H5Dget_storage_size(dataset.id());
    Handle file(H5Iget_file_id(dataset.id()));
    char file_name[4096] = {};
    H5Fget_name(file.get(), file_name, sizeof file_name);
    const std::string file_text = std::filesystem::path(file_name).filename().string();
    // Deflate packs at most about a thousand bytes into one; blosc of
    // constant runs more, so a generous bound that still stops a header
    // that claims terabytes in a small file.
    constexpr std::uint64_t kMostPacked = 1U << 14;
    const std::uint64_t limit_bytes = (static_cast<std::uint64_t>(stored) + 4096) * kMostPacked;
    if (*count > limit_bytes / size) {
        return tev_helper::failf("Dataset {} of {} declares {} elements of {} bytes; the file stores {} bytes of it",
                                 dataset.path(), file_text, *count, size, stored);
    }
    // The library decodes a chunk whole, at its stored extents, however
    // little of it the array's extents use (a resizable array of ten rows
    // in one chunk of millions): the chunk is held against the budget at
    // that size.
    if (Handle dcpl(H5Dget_create_plist(dataset.id())); dcpl.valid() && H5Pget_layout(dcpl.get()) == H5D_CHUNKED) {
        // A filter this program cannot decode fails the read at its first
        // chunk, after the array's room was taken: it is refused first.
        const int filters = H5Pget_nfilters(dcpl.get());
        for (int f = 0; f < filters; ++f) {
            unsigned flags = 0;
            std::size_t values = 0;
            unsigned config = 0;
            char name[256] = {};
            const H5Z_filter_t id =
                H5Pget_filter2(dcpl.get(), static_cast<unsigned>(f), &flags, &values, nullptr, sizeof name, name, &config);
            if (id < 0 || H5Zfilter_avail(id) > 0) continue;
            H5Eclear2(H5E_DEFAULT);
            const std::string named = name[0] != '\0' ? fmt::format("\"{}\" ", name) : std::string();
            return tev_helper::failf("Dataset {} of {} is stored through the filter {}(number {}), which this program "
                                     "cannot decode",
                                     dataset.path(), file_text, named, id);
        }
        const int rank = H5Pget_chunk(dcpl.get(), 0, nullptr);
        if (rank > 0) {
            std::vector<hsize_t> chunk(static_cast<std::size_t>(rank), 0);
            if (H5Pget_chunk(dcpl.get(), rank, chunk.data()) == rank) {
                std::uint64_t values = 1;
                for (const hsize_t c : chunk) {
                    const std::uint64_t e = std::max<hsize_t>(c, 1);
                    values = values > std::numeric_limits<std::uint64_t>::max() / e
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : values * e;
                }
                if (auto fits = tev_helper::check_memory_budget(
                        fmt::format("Dataset {} of {}", dataset.path(), file_text), values,
                        "values in one stored chunk", size);
                    !fits) {
                    return std::unexpected(std::move(fits).error());
                }
            }
        }
    }
    // A compressed array is as large as what it inflates to: a few MB of
    // deflated zeros decode to gigabytes. Its decoded size is held against
    // the memory budget before the first chunk is read.
    if (dataset.compressed()) {
        const bool numeric = dataset.element_type().type_class != TypeClass::Other;
        const std::size_t decoded = read_size != 0 ? read_size : numeric ? std::max<std::size_t>(size, 8) : size;
        if (auto fits = tev_helper::check_memory_budget(fmt::format("Dataset {} of {}", dataset.path(), file_text),
                                                        *count, "values stored compressed", decoded);
            !fits) {
            return std::unexpected(std::move(fits).error());
        }
    }
    return count;
}

tev_helper::Result<void> Dataset::read_range(std::uint64_t first, Memory kind, void* out, std::size_t count) const {
    if (count == 0) return {};
    auto total = element_count();
    if (!total) return std::unexpected(total.error());
    if (first > *total || count > *total - first) {
        return tev_helper::failf("Dataset {}: elements {}..{} lie outside its {}", path_, first, first + count, *total);
    }
    auto guard = enter();
    const bool raw_enum = type_.type_class == TypeClass::Enum;
    Handle enum_type;
    std::vector<unsigned char> raw;
    if (raw_enum) {
        if (!type_.enum_over_integer) return tev_helper::failf("Dataset {} holds an enumeration over no integer", path_);
        Handle file_type(H5Dget_type(id_.get()));
        enum_type = Handle(H5Tget_native_type(file_type.get(), H5T_DIR_DEFAULT));
        if (!enum_type.valid()) return std::unexpected(stack_error(fmt::format("Dataset {}", path_), id_.get()));
        raw.resize(count * type_.size);
    }
    const hid_t mem_type = raw_enum ? enum_type.get() : native_of(kind);
    const std::size_t mem_size = raw_enum ? type_.size : size_of(kind);
    auto* dest = raw_enum ? static_cast<unsigned char*>(raw.data()) : static_cast<unsigned char*>(out);
    // Integers the memory type cannot hold end the read: "dataset {path}
    // holds {value}, beyond the signed 64-bit range".
    RangeFault fault;
    Handle transfer = transfer_for(count, std::max(mem_size, type_.size));
    if (!transfer.valid() || H5Pset_type_conv_cb(transfer.get(), refuse_out_of_range, &fault) < 0) {
        return std::unexpected(stack_error(fmt::format("Dataset {}", path_), id_.get()));
    }
    const auto read_failed = [&]() -> tev_helper::Error {
        if (fault.hit) {
            H5Eclear2(H5E_DEFAULT);
            return tev_helper::Error::format("dataset {} holds {}, beyond the {} range", path_, fault.value,
                                             range_name(kind));
        }
        return stack_error(fmt::format("Dataset {}", path_), id_.get());
    };
    if (extents_.empty()) {
        if (H5Dread(id_.get(), mem_type, H5S_ALL, H5S_ALL, transfer.get(), dest) < 0) {
            return std::unexpected(read_failed());
        }
    } else {
        Handle file_space(H5Dget_space(id_.get()));
        std::size_t done = 0;
        auto r = for_each_box(extents_, first, count, [&](const Box& box) -> tev_helper::Result<void> {
            H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, box.start.data(), nullptr, box.count.data(), nullptr);
            // The memory space has the box's own shape (the same row-major
            // order as a flat run): the library then copies whole rows
            // instead of mapping element by element between two shapes.
            Handle mem_space(H5Screate_simple(static_cast<int>(box.count.size()), box.count.data(), nullptr));
            if (H5Dread(id_.get(), mem_type, mem_space.get(), file_space.get(), transfer.get(), dest + done * mem_size) < 0) {
                return std::unexpected(read_failed());
            }
            done += box.elements;
            return {};
        });
        if (!r) return r;
    }
    if (raw_enum) convert_enum_bytes(raw, type_.size, type_.is_signed, kind, out, count);
    return {};
}

tev_helper::Result<void> Dataset::write_range(std::uint64_t first, Memory kind, const void* values, std::size_t count) {
    if (count == 0) return {};
    auto total = element_count();
    if (!total) return std::unexpected(total.error());
    if (first > *total || count > *total - first) {
        return tev_helper::failf("Dataset {}: elements {}..{} lie outside its {}", path_, first, first + count, *total);
    }
    auto guard = enter();
    const auto* src = static_cast<const unsigned char*>(values);
    if (extents_.empty()) {
        if (H5Dwrite(id_.get(), native_of(kind), H5S_ALL, H5S_ALL, H5P_DEFAULT, src) < 0) {
            return std::unexpected(stack_error(fmt::format("Dataset {}", path_), id_.get()));
        }
        return {};
    }
    Handle file_space(H5Dget_space(id_.get()));
    std::size_t done = 0;
    return for_each_box(extents_, first, count, [&](const Box& box) -> tev_helper::Result<void> {
        H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, box.start.data(), nullptr, box.count.data(), nullptr);
        const hsize_t n = box.elements;
        Handle mem_space(H5Screate_simple(1, &n, nullptr));
        if (H5Dwrite(id_.get(), native_of(kind), mem_space.get(), file_space.get(), H5P_DEFAULT,
                     src + done * size_of(kind)) < 0) {
            return std::unexpected(stack_error(fmt::format("Dataset {}", path_), id_.get()));
        }
        done += box.elements;
        return {};
    });
}

std::unique_lock<std::recursive_mutex> enter_library() { return enter(); }

void release_freed_buffers() { ::malloc_trim(0); }

struct InflatedSlabs::State {
    // The dataset's id (its owner keeps it open) and path.
    hid_t id = -1;
    std::string path;
    std::uint64_t file_size = 0;
    hid_t memory = -1;
    std::size_t stored_size = 0;
    std::size_t memory_size = 0;
    bool same = false;  // stored as the memory type: no conversion
    std::uint64_t count = 0;
    std::uint64_t chunk = 0;       // the elements of one chunk
    std::uint64_t row = 1;         // the elements of one index of the slowest dimension
    std::vector<hsize_t> at;       // a chunk's coordinates (all but the slowest 0)
    std::uint64_t next_chunk = 0;  // the first element of the chunk to load next
    std::uint64_t left = 0;        // values still to come out of the loaded chunk
    std::vector<unsigned char> packed;
    z_stream stream{};
    bool inflating = false;

    ~State() {
        if (inflating) inflateEnd(&stream);
    }
};

InflatedSlabs::InflatedSlabs() = default;
InflatedSlabs::InflatedSlabs(InflatedSlabs&&) noexcept = default;
InflatedSlabs& InflatedSlabs::operator=(InflatedSlabs&&) noexcept = default;
InflatedSlabs::~InflatedSlabs() = default;

std::optional<InflatedSlabs> InflatedSlabs::open(const Dataset& dataset, Memory kind) {
    const auto& type = dataset.element_type();
    const auto& extents = dataset.extents();
    if (!dataset.compressed() || extents.empty()) return std::nullopt;
    if (type.type_class != TypeClass::Integer && type.type_class != TypeClass::Float) return std::nullopt;
    const bool integer_kind = kind == Memory::I64 || kind == Memory::I32 || kind == Memory::I8 || kind == Memory::U8;
    // Integers widen into 64-bit signed ones (an unsigned 64-bit value may
    // not fit), floats are read as the floats they are.
    if (type.type_class == TypeClass::Integer &&
        (kind != Memory::I64 || type.size > 8 || (type.size == 8 && !type.is_signed))) {
        return std::nullopt;
    }
    if (type.type_class == TypeClass::Float && (integer_kind || type.size != size_of(kind))) return std::nullopt;
    auto guard = enter();
    Handle dcpl(H5Dget_create_plist(dataset.id()));
    const int rank = static_cast<int>(extents.size());
    std::vector<hsize_t> dims(extents.size(), 0);
    if (!dcpl.valid() || H5Pget_layout(dcpl.get()) != H5D_CHUNKED || H5Pget_chunk(dcpl.get(), rank, dims.data()) != rank ||
        dims[0] == 0 || H5Pget_nfilters(dcpl.get()) != 1) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    // Chunks that span every dimension but the slowest whole hold runs of
    // the flat order, one after another (a one-dimensional array's always
    // do); any other chunks cut rows, which the library's road gathers.
    std::uint64_t row = 1;
    for (std::size_t d = 1; d < extents.size(); ++d) {
        if (dims[d] != extents[d] || extents[d] == 0) return std::nullopt;
        row *= extents[d];  // at most the element count
    }
    if (dims[0] > std::numeric_limits<std::uint64_t>::max() / row) return std::nullopt;
    const std::uint64_t chunk = dims[0] * row;
    unsigned flags = 0;
    std::size_t values = 0;
    unsigned config = 0;
    if (H5Pget_filter2(dcpl.get(), 0, &flags, &values, nullptr, 0, nullptr, &config) != H5Z_FILTER_DEFLATE) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    const auto count = dataset.element_count();
    if (!count || *count == 0) return std::nullopt;
    // Every chunk written, none of them past the filter.
    const std::uint64_t chunks = (*count + chunk - 1) / chunk;
    hsize_t written = 0;
    Handle space(H5Dget_space(dataset.id()));
    if (H5Dget_num_chunks(dataset.id(), space.get(), &written) < 0 || written != chunks) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    Handle file(H5Iget_file_id(dataset.id()));
    hsize_t file_size = 0;
    if (!file.valid() || H5Fget_filesize(file.get(), &file_size) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    std::vector<hsize_t> at(extents.size(), 0);
    for (std::uint64_t k = 0; k < chunks; ++k) {
        at[0] = k * dims[0];
        unsigned mask = 0;
        haddr_t address = 0;
        hsize_t size = 0;
        if (H5Dget_chunk_info_by_coord(dataset.id(), at.data(), &mask, &address, &size) < 0 || mask != 0 || size == 0 ||
            size > file_size) {
            H5Eclear2(H5E_DEFAULT);
            return std::nullopt;
        }
    }
    Handle stored(H5Dget_type(dataset.id()));
    InflatedSlabs out;
    out.state_ = std::make_unique<State>();
    auto& st = *out.state_;
    st.id = dataset.id();
    st.path = dataset.path();
    st.file_size = file_size;
    st.memory = native_of(kind);
    st.stored_size = type.size;
    st.memory_size = size_of(kind);
    st.same = stored.valid() && H5Tequal(stored.get(), st.memory) > 0;
    st.count = *count;
    st.chunk = chunk;
    st.row = row;
    st.at.assign(extents.size(), 0);
    return out;
}

tev_helper::Result<void> InflatedSlabs::next(void* out, std::size_t count) {
    auto& st = *state_;
    auto* to = static_cast<unsigned char*>(out);
    const auto damaged = [&](std::uint64_t at, const char* what) {
        return tev_helper::failf("Dataset {} of {}: its chunk at {} does not inflate ({})", st.path,
                                 file_name_of(st.id), at, what);
    };
    while (count > 0) {
        if (st.left == 0) {
            if (st.next_chunk >= st.count) return tev_helper::failf("Dataset {}: read past its end", st.path);
            auto guard = enter();
            st.at[0] = st.next_chunk / st.row;
            const hsize_t* offset = st.at.data();
            unsigned mask = 0;
            haddr_t address = 0;
            hsize_t size = 0;
            if (H5Dget_chunk_info_by_coord(st.id, offset, &mask, &address, &size) < 0) {
                return std::unexpected(stack_error(fmt::format("Dataset {}", st.path), st.id));
            }
            if (mask != 0 || size > st.file_size) return damaged(st.next_chunk, "its stored size or filters changed");
            // At most the file's size: a chunk is bytes of the file.
            st.packed.resize(static_cast<std::size_t>(size));
            std::uint32_t filters = 0;
            if (H5Dread_chunk(st.id, H5P_DEFAULT, offset, &filters, st.packed.data()) < 0) {
                return std::unexpected(stack_error(fmt::format("Dataset {}", st.path), st.id));
            }
            if (st.inflating) inflateEnd(&st.stream);
            st.stream = z_stream{};
            st.inflating = inflateInit(&st.stream) == Z_OK;
            if (!st.inflating) return tev_helper::failf("Dataset {}: no memory to inflate a chunk", st.path);
            st.stream.next_in = st.packed.data();
            st.stream.avail_in = static_cast<uInt>(std::min<std::size_t>(st.packed.size(), std::numeric_limits<uInt>::max()));
            st.left = std::min<std::uint64_t>(st.chunk, st.count - st.next_chunk);
            st.next_chunk += st.chunk;
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, st.left));
        // The stored values go to the front of their memory slots, then
        // widen in place (the library converts back to front).
        std::size_t want = n * st.stored_size;
        st.stream.next_out = to;
        while (want > 0) {
            const auto piece = static_cast<uInt>(std::min<std::size_t>(want, std::numeric_limits<uInt>::max()));
            st.stream.avail_out = piece;
            const int z = inflate(&st.stream, Z_NO_FLUSH);
            const std::size_t made = piece - st.stream.avail_out;
            want -= made;
            if (want == 0) break;
            if (z == Z_STREAM_END) return damaged(st.next_chunk - st.chunk, "it holds fewer values than its extent");
            if (z != Z_OK && z != Z_BUF_ERROR) return damaged(st.next_chunk - st.chunk, st.stream.msg != nullptr ? st.stream.msg : "bad data");
            if (made == 0 && st.stream.avail_in == 0) return damaged(st.next_chunk - st.chunk, "its bytes end early");
        }
        if (!st.same) {
            auto guard = enter();
            Handle stored(H5Dget_type(st.id));
            if (H5Tconvert(stored.get(), st.memory, n, to, nullptr, H5P_DEFAULT) < 0) {
                return std::unexpected(stack_error(fmt::format("Dataset {}", st.path), st.id));
            }
        }
        to += n * st.memory_size;
        count -= n;
        st.left -= n;
        if (st.left == 0) {
            inflateEnd(&st.stream);
            st.inflating = false;
            st.packed = {};
        }
    }
    return {};
}

Handle transfer_for(std::uint64_t elements, std::size_t widest) {
    auto guard = enter();
    Handle transfer(H5Pcreate(H5P_DATASET_XFER));
    if (!transfer.valid()) return transfer;
    const std::uint64_t width = std::max<std::size_t>(widest, 1);
    const std::uint64_t wanted = std::max<std::uint64_t>(std::max<std::uint64_t>(elements, 1), 64) * width;
    if (wanted < kDefaultConversionBuffer && H5Pset_buffer(transfer.get(), static_cast<std::size_t>(wanted), nullptr, nullptr) < 0) {
        return Handle();
    }
    return transfer;
}

tev_helper::Error library_error(std::string what, std::int64_t where) { return stack_error(std::move(what), where); }

tev_helper::Result<void> check_hard_links(const File& file, std::string_view path) {
    auto guard = enter();
    std::string walked;
    for (const auto& part : path_components(path)) {
        walked += '/';
        walked += part;
        H5L_info_t info{};
        if (H5Lget_info(file.id(), walked.c_str(), &info, H5P_DEFAULT) < 0) {
            return std::unexpected(stack_error(fmt::format("HDF5 path {}", path), file.id()));
        }
        if (info.type != H5L_TYPE_HARD) {
            return tev_helper::failf("HDF5 path {} crosses {} link", path, link_kind_name(info.type));
        }
    }
    return {};
}

// Closing the file closes everything opened in it: no handle outlives it.
tev_helper::Result<File> File::open_read(const std::filesystem::path& path) { return open_read_closing(path, false); }

// netCDF-C's degree: a second open of a file must ask for the same.
tev_helper::Result<std::uint64_t> File::links_within(std::uint64_t most) const {
    auto guard = enter();
    // Groups by path, breadth first. Each group's number of links is its
    // own declaration (nothing of them read); its links are walked only
    // while the count is within `most`, for its member groups. A group
    // reached twice (a cycle of hard links) counts twice: every visit adds
    // one link at least, so the walk ends by the count.
    std::deque<std::string> groups{"/"};
    std::uint64_t links = 0;
    while (!groups.empty() && links <= most) {
        const std::string path = std::move(groups.front());
        groups.pop_front();
        Handle group(H5Gopen2(id_.get(), path.c_str(), H5P_DEFAULT));
        if (!group.valid()) return std::unexpected(stack_error(fmt::format("HDF5 group {} of {}", path, path_.string())));
        H5G_info_t info{};
        if (H5Gget_info(group.get(), &info) < 0) {
            return std::unexpected(stack_error(fmt::format("HDF5 group {} of {}", path, path_.string())));
        }
        links += static_cast<std::uint64_t>(info.nlinks);
        if (links > most) break;
        struct Walk {
            const std::string* path;
            std::deque<std::string>* groups;
        } walk{&path, &groups};
        hsize_t index = 0;
        const auto member = [](hid_t location, const char* name, const H5L_info_t* link, void* data) -> herr_t {
            if (link->type != H5L_TYPE_HARD) return 0;
            H5O_info_t object{};
            if (H5Oget_info_by_name2(location, name, &object, H5O_INFO_BASIC, H5P_DEFAULT) < 0) return -1;
            if (object.type != H5O_TYPE_GROUP) return 0;
            auto* w = static_cast<Walk*>(data);
            // Nothing may be thrown through the library's frames (a
            // refusal of the read's budget): the walk fails instead.
            try {
                w->groups->push_back(*w->path == "/" ? "/" + std::string(name) : *w->path + "/" + name);
            } catch (...) {
                return -1;
            }
            return 0;
        };
        if (H5Literate(group.get(), H5_INDEX_NAME, H5_ITER_NATIVE, &index, member, &walk) < 0) {
            return std::unexpected(stack_error(fmt::format("HDF5 group {} of {}", path, path_.string())));
        }
    }
    return links;
}

tev_helper::Result<File> File::open_read_beside_netcdf(const std::filesystem::path& path,
                                                     std::optional<ChunkCache> cache) {
    return open_read_closing(path, true, cache ? &*cache : nullptr);
}

tev_helper::Result<File> File::open_read_closing(const std::filesystem::path& path, bool weak,
                                                 const ChunkCache* cache) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return tev_helper::failf("HDF5 file {} not found", path.string());
    auto guard = enter();
    Handle fapl(H5Pcreate(H5P_FILE_ACCESS));
    H5Pset_fclose_degree(fapl.get(), weak ? H5F_CLOSE_WEAK : H5F_CLOSE_STRONG);
    if (cache != nullptr) H5Pset_cache(fapl.get(), 0, cache->slots, cache->bytes, cache->preemption);
    File file;
    file.id_ = Handle(H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl.get()));
    if (!file.id_.valid()) return std::unexpected(stack_error(fmt::format("HDF5 file {}", path.string())));
    file.path_ = path;
    return file;
}

tev_helper::Result<File> File::create(const std::filesystem::path& path) {
    auto guard = enter();
    Handle fapl(H5Pcreate(H5P_FILE_ACCESS));
    H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_STRONG);
    const hid_t driver = guarded_driver();
    if (driver < 0 || H5Pset_driver(fapl.get(), driver, nullptr) < 0) {
        return std::unexpected(stack_error(fmt::format("HDF5 file {}", path.string())));
    }
    // No object header records when it was made: the same content is the
    // same bytes whenever it is written.
    Handle fcpl(H5Pcreate(H5P_FILE_CREATE));
    H5Pset_obj_track_times(fcpl.get(), 0);
    File file;
    file.id_ = Handle(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl.get(), fapl.get()));
    if (!file.id_.valid()) return std::unexpected(stack_error(fmt::format("HDF5 file {}", path.string())));
    file.path_ = path;
    return file;
}

std::optional<Dataset::StoredRun> Dataset::native_float_run() const {
    if (compressed_ || type_.type_class != TypeClass::Float || (type_.size != 4 && type_.size != 8)) return std::nullopt;
    const auto count = element_count();
    if (!count) return std::nullopt;
    auto guard = enter();
    Handle dcpl(H5Dget_create_plist(id_.get()));
    Handle type(H5Dget_type(id_.get()));
    const hid_t native = type_.size == 4 ? H5T_NATIVE_FLOAT : H5T_NATIVE_DOUBLE;
    const bool plain = dcpl.valid() && H5Pget_layout(dcpl.get()) == H5D_CONTIGUOUS && H5Pget_nfilters(dcpl.get()) == 0 &&
                       type.valid() && H5Tequal(type.get(), native) > 0 && H5Tget_order(type.get()) == H5T_ORDER_LE;
    const haddr_t offset = plain ? H5Dget_offset(id_.get()) : HADDR_UNDEF;
    const hsize_t stored = plain ? H5Dget_storage_size(id_.get()) : 0;
    H5Eclear2(H5E_DEFAULT);
    if (offset == HADDR_UNDEF || stored != *count * type_.size) return std::nullopt;
    return StoredRun{static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(stored)};
}

tev_helper::Result<Dataset> File::open_dataset(std::string_view path, Reads reads) const {
    return open_dataset_in(id_.get(), "", path, reads);
}

tev_helper::Result<Dataset> File::open_dataset_in(std::int64_t location, std::string_view location_path,
                                                  std::string_view relative, Reads reads) const {
    const auto parts = path_components(relative);
    // The path the texts name: the dataset's whole path in the file.
    std::string path(relative);
    if (!location_path.empty()) {
        path = std::string(location_path);
        if (path.back() != '/') path += '/';
        for (std::size_t k = 0; k < parts.size(); ++k) path += (k > 0 ? "/" : "") + parts[k];
    }
    if (parts.empty()) return tev_helper::failf("HDF5 path {} names no dataset", path);
    auto guard = enter();
    // Links are looked up from the location on, not from the root: in a
    // group of thousands of members every lookup from the root passes it.
    std::string walked;
    for (const auto& part : parts) {
        if (!walked.empty()) walked += '/';
        walked += part;
        H5L_info_t info{};
        if (H5Lget_info(location, walked.c_str(), &info, H5P_DEFAULT) < 0) {
            return std::unexpected(stack_error(fmt::format("HDF5 path {}", path), location));
        }
        if (info.type != H5L_TYPE_HARD) {
            return tev_helper::failf("HDF5 path {} crosses {} link", path, link_kind_name(info.type));
        }
    }
    Dataset out;
    out.path_ = path;
    out.id_ = Handle(H5Dopen2(location, walked.c_str(), H5P_DEFAULT));
    if (!out.id_.valid()) return std::unexpected(stack_error(fmt::format("Dataset {}", path), location));
    Handle dcpl(H5Dget_create_plist(out.id_.get()));
    if (!dcpl.valid()) return std::unexpected(stack_error(fmt::format("Dataset {}", path)));
    if (H5Pget_external_count(dcpl.get()) != 0 || H5Pget_layout(dcpl.get()) == H5D_VIRTUAL) {
        return tev_helper::failf("Dataset {} stores its values outside the file", path);
    }
    Handle space(H5Dget_space(out.id_.get()));
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 0) return std::unexpected(stack_error(fmt::format("Dataset {}", path)));
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
    if (rank > 0) H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr);
    out.extents_.assign(dims.begin(), dims.end());
    if (H5Sget_simple_extent_type(space.get()) == H5S_NULL) out.extents_.assign(1, 0);
    Handle type(H5Dget_type(out.id_.get()));
    out.type_ = element_type_of(type.get());
    const bool chunked = H5Pget_layout(dcpl.get()) == H5D_CHUNKED;
    out.compressed_ = chunked && H5Pget_nfilters(dcpl.get()) > 0;
    if (chunked && !out.compressed_ && reads == Reads::Slabs) {
        // Stored chunks are read straight into the caller's memory: through
        // the library's cache each would be read into the cache and copied
        // out again, and a front-to-back read never comes back for one.
        Handle dapl(H5Pcreate(H5P_DATASET_ACCESS));
        if (!dapl.valid() || H5Pset_chunk_cache(dapl.get(), 1, 0, 1.0) < 0) {
            return std::unexpected(stack_error(fmt::format("Dataset {}", path)));
        }
        out.id_ = Handle();
        out.id_ = Handle(H5Dopen2(location, walked.c_str(), dapl.get()));
        if (!out.id_.valid()) return std::unexpected(stack_error(fmt::format("Dataset {}", path)));
    }
    if (out.compressed_ && rank > 0 && reads == Reads::Slabs) {
        std::vector<hsize_t> chunk(static_cast<std::size_t>(rank));
        if (H5Pget_chunk(dcpl.get(), rank, chunk.data()) == rank) {
            const auto cache = chunk_cache_for(dims, chunk, H5Tget_size(type.get()));
            if (cache.bytes > kDefaultChunkCache) {
                // The cache is a property of the open dataset: open it again
                // with one that holds what a slab touches.
                Handle dapl(H5Pcreate(H5P_DATASET_ACCESS));
                if (!dapl.valid() || H5Pset_chunk_cache(dapl.get(), cache.slots, cache.bytes, 1.0) < 0) {
                    return std::unexpected(stack_error(fmt::format("Dataset {}", path)));
                }
                // An id still open shares the dataset and its first cache
                // with a new one: it is closed first.
                out.id_ = Handle();
                out.id_ = Handle(H5Dopen2(location, walked.c_str(), dapl.get()));
                if (!out.id_.valid()) return std::unexpected(stack_error(fmt::format("Dataset {}", path)));
            }
        }
    }
    return out;
}

tev_helper::Result<void> File::create_soft_link(std::string_view path, std::string_view target) {
    auto guard = enter();
    const std::string link(path);
    const std::string to(target);
    if (H5Lcreate_soft(to.c_str(), id_.get(), link.c_str(), H5P_DEFAULT, H5P_DEFAULT) < 0) {
        return std::unexpected(stack_error(fmt::format("HDF5 link {}", path)));
    }
    return {};
}

tev_helper::Result<Dataset> File::create_dataset(std::string_view path, Memory stored,
                                                 std::span<const std::uint64_t> extents, const Layout& layout) {
    const auto parts = path_components(path);
    if (parts.empty()) return tev_helper::failf("HDF5 path {} names no dataset", path);
    if (meter_) {
        std::uint64_t bytes = size_of(stored);
        for (const auto e : extents) {
            bytes = e != 0 && bytes > std::numeric_limits<std::uint64_t>::max() / e ? std::numeric_limits<std::uint64_t>::max()
                                                                                  : bytes * e;
        }
        if (auto fits = meter_(bytes); !fits) return std::unexpected(std::move(fits).error());
    }
    auto guard = enter();
    std::string walked;
    Handle gcpl(H5Pcreate(H5P_GROUP_CREATE));
    H5Pset_obj_track_times(gcpl.get(), 0);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        walked += '/';
        walked += parts[i];
        if (H5Lexists(id_.get(), walked.c_str(), H5P_DEFAULT) <= 0) {
            Handle group(H5Gcreate2(id_.get(), walked.c_str(), H5P_DEFAULT, gcpl.get(), H5P_DEFAULT));
            if (!group.valid()) return std::unexpected(stack_error(fmt::format("HDF5 group {}", walked)));
        }
    }
    walked += '/';
    walked += parts.back();
    std::vector<hsize_t> dims(extents.begin(), extents.end());
    Handle space(dims.empty() ? H5Screate(H5S_SCALAR)
                              : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr));
    Handle dcpl(H5Pcreate(H5P_DATASET_CREATE));
    H5Pset_obj_track_times(dcpl.get(), 0);
    const bool has_elements = std::find(dims.begin(), dims.end(), hsize_t{0}) == dims.end();
    if (layout.chunk_elements > 0 && !dims.empty() && has_elements) {
        // Chunks span whole trailing rows where they fit, a part of the
        // slowest dimension otherwise.
        std::vector<hsize_t> chunk(dims.size(), 1);
        std::uint64_t budget = layout.chunk_elements;
        for (std::size_t d = dims.size(); d-- > 0;) {
            chunk[d] = std::max<hsize_t>(1, std::min<hsize_t>(dims[d], budget));
            budget = std::max<std::uint64_t>(1, budget / std::max<hsize_t>(1, chunk[d]));
        }
        H5Pset_chunk(dcpl.get(), static_cast<int>(chunk.size()), chunk.data());
        if (layout.deflate > 0) H5Pset_deflate(dcpl.get(), static_cast<unsigned>(layout.deflate));
        if (layout.blosc) {
            std::uint64_t chunk_bytes = size_of(stored);
            for (const auto c : chunk) chunk_bytes *= c;
            const unsigned cd[7] = {kBloscFilterRevision, BLOSC_VERSION_FORMAT, static_cast<unsigned>(size_of(stored)),
                                    static_cast<unsigned>(chunk_bytes), 5, 1, 0};
            H5Pset_filter(dcpl.get(), kBloscFilter, H5Z_FLAG_MANDATORY, 7, cd);
        }
    }
    Dataset out;
    out.path_ = std::string(path);
    out.id_ = Handle(H5Dcreate2(id_.get(), walked.c_str(), native_of(stored), space.get(), H5P_DEFAULT, dcpl.get(),
                                H5P_DEFAULT));
    if (!out.id_.valid()) return std::unexpected(stack_error(fmt::format("Dataset {}", path)));
    out.extents_.assign(extents.begin(), extents.end());
    Handle type(H5Dget_type(out.id_.get()));
    out.type_ = element_type_of(type.get());
    return out;
}

} // namespace tev_hdf5
