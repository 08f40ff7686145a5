// The copies' plain parts: the pages of new buffers, read kinds, a contiguous
// field's stored values and the box reads (see copies.hpp).

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "tev_geometry/populate.hpp"

#include "copies.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"

namespace tev_parsers::netcdf {
namespace netcdf_reader_detail {

void advise_huge_pages(void* data, std::size_t bytes) {
    constexpr std::size_t kHuge = std::size_t{2} << 20U;
    if (bytes < 4 * kHuge) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const auto first = (begin + kHuge - 1) & ~(kHuge - 1);
    const auto last = (begin + bytes) & ~(kHuge - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void map_for_writing(void* data, std::size_t bytes) {
    // Only the whole 2 MiB steps on the huge pages' bounds are timed (see
    // FreshPages::map_for_writing): the buffer's head and tail take small
    // pages whatever the system has at hand.
    tev_geometry::FreshPages pages;
    pages.taken(data, bytes);
    (void)pages.map_for_writing(data, bytes, static_cast<unsigned char*>(data) + bytes);
}

namespace {
std::atomic<bool> wide_turned_off{false};
} // namespace

bool wide_vectors() {
#if defined(__x86_64__)
    static const bool has = __builtin_cpu_supports("avx512f");
    return has && !wide_turned_off.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

} // namespace netcdf_reader_detail

void use_wide_vectors_for_testing(bool use) {
    netcdf_reader_detail::wide_turned_off.store(!use, std::memory_order_relaxed);
}

namespace netcdf_reader_detail {

bool packed_small_integer(const ValueField& field) {
    const auto t = static_cast<nc_type>(field.nc_type);
    const bool small = t == NC_BYTE || t == NC_UBYTE || t == NC_SHORT || t == NC_USHORT || t == NC_INT || t == NC_UINT;
    return small && field.coding.packed();
}

ReadKind read_kind_of(const ValueField& field) {
    const auto t = static_cast<nc_type>(field.nc_type);
    if (t == NC_FLOAT) return ReadKind::Float32;
    if (t == NC_DOUBLE || packed_small_integer(field)) return ReadKind::Float64;
    return ReadKind::Integer;
}

std::size_t read_size(ReadKind k) { return k == ReadKind::Float32 ? 4 : 8; }

std::shared_ptr<const StoredField> stored_field(const PreparedGrid& grid, const ValueField& field) {
    if ((field.nc_type != NC_FLOAT && field.nc_type != NC_DOUBLE) || field.rank != 3) return nullptr;
    const std::size_t value_size = field.nc_type == NC_FLOAT ? 4 : 8;
    int format = 0;
    if (locked([&] { return nc_inq_format(grid.file.id(), &format); }) != NC_NOERR) return nullptr;
    if (format != NC_FORMAT_NETCDF4 && format != NC_FORMAT_NETCDF4_CLASSIC) return nullptr;
    std::optional<tev_hdf5::Dataset::StoredRun> run;
    {
        // The handle the file was opened with beside the library, else a
        // new one.
        std::optional<tev_hdf5::File> opened;
        const tev_hdf5::File* file = grid.file.hdf5();
        if (file == nullptr) {
            auto again = tev_hdf5::File::open_read_beside_netcdf(grid.file.path());
            if (!again) return nullptr;
            opened.emplace(std::move(*again));
            file = &*opened;
        }
        // A variable that shares its name with a dimension it is not the
        // coordinate of is stored under another name.
        auto dataset = file->open_dataset(field.name);
        if (!dataset) dataset = file->open_dataset("_nc4_non_coord_" + field.name);
        if (!dataset) return nullptr;
        const auto count = dataset->element_count();
        const auto [n_u, n_v, n_w] = grid.extents;
        if (!count || *count != n_u * n_v * n_w || dataset->element_type().size != value_size) return nullptr;
        run = dataset->native_float_run();
    }
    if (!run) return nullptr;
    auto mapping = tev_helper::map_file(grid.file.path());
    if (!mapping) return nullptr;
    const auto bytes = (*mapping)->bytes();
    if (run->offset > bytes.size() || run->bytes > bytes.size() - run->offset) return nullptr;
    auto out = std::make_shared<StoredField>();
    out->values = bytes.data() + run->offset;
    out->value_size = value_size;
    out->mapping = std::move(*mapping);
    out->file = grid.file.path().filename().string();
    out->offset = run->offset;
    out->fd = ::open(grid.file.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (out->fd < 0) return nullptr;
    return out;
}

tev_helper::Result<void> get_box(const PreparedGrid& grid, const ValueField& field, const std::size_t* start,
                                 const std::size_t* count, void* out, const StoredField* stored) {
    if (stored != nullptr) {
        // The stored field is three-dimensional, u slowest, as the grid.
        const auto n_v = static_cast<std::size_t>(grid.extents[1]);
        const auto n_w = static_cast<std::size_t>(grid.extents[2]);
        const std::size_t size = stored->value_size;
        const std::size_t run = count[2] * size;
        auto* to = static_cast<unsigned char*>(out);
        // Whole rows of w: each slab's rows are one run of the file.
        if (start[2] == 0 && count[2] == n_w && count[1] * run >= StoredField::kReadRunBytes) {
            const std::size_t bytes = count[1] * run;
            for (std::size_t a = 0; a < count[0]; ++a) {
                const std::size_t from = ((start[0] + a) * n_v + start[1]) * n_w;
                if (auto r = stored->read_run(from, bytes, to); !r) return r;
                to += bytes;
            }
            return {};
        }
        // A box of all of v (a band of w-planes) is done with each slab's
        // pages once it is copied: handed back, they never add up to the
        // field's size in the process, though every band reads every page.
        const bool whole_slabs = start[1] == 0 && count[1] == n_v;
        for (std::size_t a = 0; a < count[0]; ++a) {
            for (std::size_t b = 0; b < count[1]; ++b) {
                const std::size_t from = ((start[0] + a) * n_v + start[1] + b) * n_w + start[2];
                std::memcpy(to, stored->values + from * size, run);
                to += run;
            }
            if (whole_slabs) stored->done_with((start[0] + a) * n_v * n_w, n_v * n_w);
        }
        return stored->unchanged();
    }
    // A field of more dimensions is read at index 0 of the others, each of
    // length 1.
    std::vector<std::size_t> wide_start, wide_count;
    if (field.rank != 3) {
        wide_start.assign(field.rank, 0);
        wide_count.assign(field.rank, 1);
        for (std::size_t d = 0; d < 3; ++d) {
            wide_start[field.slots[d]] = start[d];
            wide_count[field.slots[d]] = count[d];
        }
        start = wide_start.data();
        count = wide_count.data();
    }
    const int ncid = grid.file.id();
    int status = NC_NOERR;
    switch (read_kind_of(field)) {
    case ReadKind::Float32:
        status = locked([&] { return nc_get_vara_float(ncid, field.varid, start, count, static_cast<float*>(out)); });
        break;
    case ReadKind::Float64:
        status = locked([&] { return nc_get_vara_double(ncid, field.varid, start, count, static_cast<double*>(out)); });
        break;
    case ReadKind::Integer:
        if (field.nc_type == NC_UINT64) {
            // As bits; the decoder refuses those beyond Int64 that are not
            // missing.
            auto* values = static_cast<unsigned long long*>(out);
            status = locked([&] { return nc_get_vara_ulonglong(ncid, field.varid, start, count, values); });
        } else {
            status =
                locked([&] { return nc_get_vara_longlong(ncid, field.varid, start, count, static_cast<long long*>(out)); });
        }
        break;
    }
    if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Value field {}", field.name)));
    return {};
}

tev_helper::Error too_large(const ValueField& field, std::int64_t bits) {
    return tev_helper::Error(fmt::format("Value field {} holds {}, more than a 64-bit signed integer holds", field.name,
                                         static_cast<std::uint64_t>(bits)));
}

} // namespace netcdf_reader_detail
} // namespace tev_parsers::netcdf
