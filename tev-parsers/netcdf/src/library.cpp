// The netCDF-C layer of the reader (and of the netCDF writer): files,
// variables, dimensions and attributes, and how a field's CF attributes
// say its stored values read (FieldCoding).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <hdf5.h>

#include "library.hpp"
#include "tev_helper/allocation_refusal.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_helper/refusing_library_call.hpp"
#include "tev_helper/utf8.hpp"
#include "tev_helper/wide_count.hpp"

namespace tev_parsers::netcdf {
namespace netcdf_reader_detail {

bool is_integer_type(nc_type t) {
    switch (t) {
    case NC_BYTE:
    case NC_UBYTE:
    case NC_SHORT:
    case NC_USHORT:
    case NC_INT:
    case NC_UINT:
    case NC_INT64:
    case NC_UINT64: return true;
    default: return false;
    }
}

tev_helper::Result<VariableInfo> variable_info(const NcFile& file, int varid) {
    VariableInfo v;
    v.id = varid;
    char name[NC_MAX_NAME + 1] = {};
    int ndims = 0;
    int status = locked([&] { return nc_inq_varndims(file.id(), varid, &ndims); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, "Variable"));
    v.dims.assign(static_cast<std::size_t>(std::max(ndims, 0)), 0);
    status = locked([&] { return nc_inq_var(file.id(), varid, name, &v.type, nullptr, v.dims.data(), nullptr); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, "Variable"));
    v.name = name;
    return v;
}

tev_helper::Result<std::vector<VariableInfo>> all_variables(const NcFile& file) {
    int count = 0;
    int status = locked([&] { return nc_inq_varids(file.id(), &count, nullptr); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, "Variables"));
    std::vector<int> ids(static_cast<std::size_t>(count));
    status = locked([&] { return nc_inq_varids(file.id(), &count, ids.data()); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, "Variables"));
    std::vector<VariableInfo> out;
    for (int id : ids) {
        auto v = variable_info(file, id);
        if (!v) return std::unexpected(std::move(v).error());
        out.push_back(std::move(*v));
    }
    return out;
}

tev_helper::Result<std::optional<VariableInfo>> find_variable(const NcFile& file, const char* name) {
    int id = -1;
    const int status = locked([&] { return nc_inq_varid(file.id(), name, &id); });
    if (status == NC_ENOTVAR) return std::nullopt;
    if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Variable {}", name)));
    auto v = variable_info(file, id);
    if (!v) return std::unexpected(std::move(v).error());
    return std::optional<VariableInfo>(std::move(*v));
}

tev_helper::Result<std::pair<std::string, std::uint64_t>> dimension(const NcFile& file, int dimid) {
    char name[NC_MAX_NAME + 1] = {};
    std::size_t len = 0;
    const int status = locked([&] { return nc_inq_dim(file.id(), dimid, name, &len); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, "Dimension"));
    return std::pair<std::string, std::uint64_t>{name, len};
}

bool is_text_attribute(const std::optional<AttributeValue>& a) {
    return a && a->kind == AttributeValue::Kind::Text;
}

tev_helper::Result<std::optional<std::array<std::uint64_t, 3>>> chunking_of(const PreparedGrid& grid,
                                                                            const ValueField& field) {
    int storage = NC_CONTIGUOUS;
    std::vector<std::size_t> chunks(std::max<std::size_t>(field.rank, 3), 0);
    const int status = locked([&] { return nc_inq_var_chunking(grid.file.id(), field.varid, &storage, chunks.data()); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Value field {}", field.name)));
    if (storage != NC_CHUNKED) return std::optional<std::array<std::uint64_t, 3>>();
    // The library decodes a chunk whole, at its stored extents: a chunk
    // larger than the grid (one record of an unlimited dimension chunked
    // for many) takes its full size however little of it the grid uses.
    auto size = stored_size(grid.file, field.nc_type);
    if (!size) return std::unexpected(std::move(size).error());
    std::uint64_t values = 1;
    for (std::size_t d = 0; d < field.rank; ++d) {
        const std::uint64_t c = std::max<std::uint64_t>(chunks[d], 1);
        values = values > std::numeric_limits<std::uint64_t>::max() / c ? std::numeric_limits<std::uint64_t>::max()
                                                                         : values * c;
    }
    if (auto fits = tev_helper::check_memory_budget(fmt::format("Value field {}", field.name), values,
                                                    "values in one stored chunk", *size);
        !fits) {
        return std::unexpected(std::move(fits).error());
    }
    std::array<std::uint64_t, 3> out{};
    for (std::size_t d = 0; d < 3; ++d) {
        out[d] = std::clamp<std::uint64_t>(chunks[field.slots[d]], 1, std::max<std::uint64_t>(grid.extents[d], 1));
    }
    return std::optional<std::array<std::uint64_t, 3>>(out);
}

tev_helper::Result<std::size_t> stored_size(const NcFile& file, int nc_type_value) {
    std::size_t size = 0;
    const int status = locked([&] { return nc_inq_type(file.id(), static_cast<nc_type>(nc_type_value), nullptr, &size); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, "Type"));
    return std::max<std::size_t>(size, 1);
}

tev_helper::Result<std::uint64_t> chunk_bytes(const PreparedGrid& grid, const ValueField& field) {
    auto chunks = chunking_of(grid, field);
    if (!chunks) return std::unexpected(std::move(chunks).error());
    if (!*chunks) return std::uint64_t{0};
    auto size = stored_size(grid.file, field.nc_type);
    if (!size) return std::unexpected(std::move(size).error());
    // Chunk extents are the library's (each below 2^32 values of a chunk
    // below 4 GiB), clamped to the grid's extents.
    const auto& c = **chunks;
    return c[0] * c[1] * c[2] * *size;
}

tev_helper::Result<void> hold_chunks(const PreparedGrid& grid, const ValueField& field, std::uint64_t bytes,
                                     std::uint64_t chunks) {
    std::size_t size = 0, slots = 0;
    float preemption = 0.75F;
    int status = locked([&] { return nc_get_var_chunk_cache(grid.file.id(), field.varid, &size, &slots, &preemption); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Value field {}", field.name)));
    if (bytes <= size && chunks <= slots) return {};
    // A hash slot per chunk and more, so that chunks rarely share one.
    const std::size_t want_slots = static_cast<std::size_t>(std::max<std::uint64_t>(chunks * 4 + 1, slots));
    const std::size_t want = static_cast<std::size_t>(std::max<std::uint64_t>(bytes, size));
    status = locked([&] { return nc_set_var_chunk_cache(grid.file.id(), field.varid, want, want_slots, preemption); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Value field {}", field.name)));
    return {};
}

} // namespace netcdf_reader_detail

using namespace netcdf_reader_detail;  // NOLINT: the reader's own helpers

tev_helper::Error library_error(int status, std::string_view what) {
    tev_helper::Error e(fmt::format("{} (netCDF status {})", nc_strerror(status), status));
    e.context(std::string(what));
    return e;
}

NcFile& NcFile::operator=(NcFile&& other) noexcept {
    if (this != &other) {
        (void)close();
        id_ = other.id_;
        path_ = std::move(other.path_);
        types_before_ = std::move(other.types_before_);
        hdf5_ = std::move(other.hdf5_);
        other.id_ = -1;
        other.hdf5_.reset();
    }
    return *this;
}

NcFile::~NcFile() { (void)close(); }

namespace {

// The header of a classic netCDF file (CDF-1, -2 and -5), read as far as
// the memory netCDF-C takes to open it: the library reads every name and
// every attribute's values whole inside nc_open, so what they declare is
// charged to the read before the library is called. Each entry of a list
// is charged as a little struct of the library's, and each list's count
// before its entries are walked, so a count the bytes cannot back is
// refused without a walk.
class ClassicHeader {
public:
    explicit ClassicHeader(std::FILE* in, std::string name) : in_(in), name_(std::move(name)) {}

    tev_helper::Result<void> charge() {
        unsigned char magic[4] = {};
        if (std::fread(magic, 1, 4, in_) != 4 || magic[0] != 'C' || magic[1] != 'D' || magic[2] != 'F') return {};
        if (magic[3] == 5) {
            wide_ = true;
        } else if (magic[3] == 2) {
            version2_ = true;
        } else if (magic[3] != 1) {
            return {};
        }
        std::uint64_t ignored = 0;
        if (!count(ignored)) return {};  // the number of records
        for (const std::uint32_t expected : {kDimension, kAttribute, kVariable}) {
            if (auto r = list(expected); !r) return r;
            if (ended_) return {};
        }
        return {};
    }

private:
    static constexpr std::uint32_t kDimension = 0x0A;
    static constexpr std::uint32_t kVariable = 0x0B;
    static constexpr std::uint32_t kAttribute = 0x0C;
    // What the library keeps of an entry besides its name and values.
    static constexpr std::uint64_t kEntryBytes = 256;
    static constexpr std::uint64_t kVariableBytes = 1024;

    bool word(std::uint32_t& out) {
        unsigned char b[4];
        if (std::fread(b, 1, 4, in_) != 4) return !(ended_ = true);
        out = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
        return true;
    }
    bool count(std::uint64_t& out) {
        std::uint32_t high = 0;
        std::uint32_t low = 0;
        if (wide_ && !word(high)) return false;
        if (!word(low)) return false;
        out = std::uint64_t{high} << 32 | low;
        return true;
    }
    bool skip(std::uint64_t bytes) {
        const std::uint64_t padded = bytes + (4 - bytes % 4) % 4;
        if (padded > static_cast<std::uint64_t>(std::numeric_limits<long>::max()) ||
            std::fseek(in_, static_cast<long>(padded), SEEK_CUR) != 0) {
            return !(ended_ = true);
        }
        return true;
    }
    tev_helper::Result<void> charge_bytes(std::string_view what, std::uint64_t n, std::uint64_t bytes) {
        return tev_helper::charge_read_memory_bytes(fmt::format("netCDF file {}", name_), n, what, bytes);
    }
    tev_helper::Result<bool> name() {
        std::uint64_t length = 0;
        if (!count(length)) return false;
        if (auto r = charge_bytes("name bytes", length, length); !r) return std::unexpected(std::move(r).error());
        return skip(length);
    }
    static std::uint64_t type_size(std::uint32_t type) {
        switch (type) {
        case 1: case 2: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 5: case 9: return 4;
        case 6: case 10: case 11: return 8;
        default: return 0;
        }
    }
    tev_helper::Result<void> entries(std::uint64_t n, std::string_view what, std::uint64_t each) {
        const tev_helper::WideCount total = static_cast<tev_helper::WideCount>(n) * each;
        const std::uint64_t bytes = total > std::numeric_limits<std::uint64_t>::max()
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : static_cast<std::uint64_t>(total);
        return charge_bytes(what, n, bytes);
    }
    tev_helper::Result<void> attributes() {
        std::uint32_t tag = 0;
        std::uint64_t n = 0;
        if (!word(tag) || !count(n)) return {};
        if (tag == 0 && n == 0) return {};
        if (tag != kAttribute) return stop();
        if (auto r = entries(n, "attributes", kEntryBytes); !r) return r;
        for (std::uint64_t i = 0; i < n && !ended_; ++i) {
            auto named = name();
            if (!named) return std::unexpected(std::move(named).error());
            std::uint32_t type = 0;
            std::uint64_t values = 0;
            if (!*named || !word(type) || !count(values)) return {};
            const std::uint64_t size = type_size(type);
            if (size == 0) return stop();
            const tev_helper::WideCount total = static_cast<tev_helper::WideCount>(values) * size;
            if (total > std::numeric_limits<std::uint64_t>::max() / 2) {
                return charge_bytes("attribute values", values, std::numeric_limits<std::uint64_t>::max());
            }
            if (auto r = charge_bytes("attribute values", values, static_cast<std::uint64_t>(total)); !r) return r;
            if (!skip(static_cast<std::uint64_t>(total))) return {};
        }
        return {};
    }
    tev_helper::Result<void> list(std::uint32_t expected) {
        if (expected == kAttribute) return attributes();
        std::uint32_t tag = 0;
        std::uint64_t n = 0;
        if (!word(tag) || !count(n)) return {};
        if (tag == 0 && n == 0) return {};
        if (tag != expected) return stop();
        const bool variables = expected == kVariable;
        if (auto r = entries(n, variables ? "variables" : "dimensions", variables ? kVariableBytes : kEntryBytes); !r) {
            return r;
        }
        for (std::uint64_t i = 0; i < n && !ended_; ++i) {
            auto named = name();
            if (!named) return std::unexpected(std::move(named).error());
            if (!*named) return {};
            std::uint64_t value = 0;
            if (!variables) {
                if (!count(value)) return {};
                continue;
            }
            std::uint64_t dims = 0;
            if (!count(dims)) return {};
            if (auto r = entries(dims, "dimension ids", 24); !r) return r;
            if (!skip(dims * (wide_ ? 8 : 4))) return {};
            if (auto r = attributes(); !r) return r;
            std::uint32_t type = 0;
            if (!word(type) || !count(value)) return {};
            // The variable's begin: 4 bytes in CDF-1, 8 after it.
            if (!skip(wide_ || offsets64() ? 8 : 4)) return {};
        }
        return {};
    }
    bool offsets64() const { return version2_; }
    // Not a header the scan reads on: the library says what is wrong.
    tev_helper::Result<void> stop() {
        ended_ = true;
        return {};
    }

    std::FILE* in_;
    std::string name_;
    bool wide_ = false;
    bool version2_ = false;
    bool ended_ = false;
};

// What netCDF-C holds of each object of a netCDF-4 file once the file is
// open (its variable or dimension, names, the HDF5 object it keeps open),
// as measured of files of scalar variables.
constexpr std::uint64_t kNetcdf4ObjectBytes = 16 << 10;

// The attribute values of the objects of a netCDF-4 file, as netCDF-C will
// hold them once it reads them (all of an object's at its first attribute
// call, the reserved ones of the root group inside nc_open): a fixed-size
// value as its dataspace and type declare it; a variable-length one (a
// string), whose length no query tells, read here first inside a
// tev_helper::RefusingLibraryCall, so that one past the budget is refused
// at its first buffer. Inside netCDF-C such a refusal would leave the
// attribute half made, which the library's close then frees. The walk
// stops once the sum passes `budget`.
struct AttributeWalk {
    std::uint64_t budget = 0;
    std::uint64_t values = 0;
    std::uint64_t bytes = 0;
    std::optional<tev_helper::Error> refused;
    bool groups = false;      // the root holds groups
    bool below_root = false;  // walking the variables of those groups
    [[nodiscard]] bool stopped() const { return refused || bytes > budget; }
    void add(std::uint64_t n) { bytes = n > budget ? budget + 1 : std::min(bytes + n, budget + 1); }
};

// The bytes the library makes of one attribute's variable-length values
// when it reads them (the allocations of the read, measured), or the
// budget's refusal; none when the library cannot read them (netCDF-C then
// says what is wrong).
tev_helper::Result<std::uint64_t> variable_length_bytes(hid_t attribute, hid_t memory, hid_t space,
                                                        std::size_t fixed) {
    std::vector<unsigned char> buffer(fixed, 0);
    const auto account = tev_helper::current_memory_account();
    const std::uint64_t before = account ? account->allocated() : 0;
    herr_t read = -1;
    {
        const tev_helper::RefusingLibraryCall call;
        read = H5Aread(attribute, memory, buffer.data());
    }
    if (read < 0) {
        H5Eclear2(H5E_DEFAULT);
        if (auto refusal = tev_helper::take_allocation_refusal()) return std::unexpected(std::move(*refusal));
        return 0;
    }
    const std::uint64_t after = account ? account->allocated() : 0;
    H5Dvlen_reclaim(memory, space, H5P_DEFAULT, buffer.data());
    return after > before ? after - before : 0;
}

herr_t add_attribute(hid_t location, const char* name, const H5A_info_t* info, void* data) {
    auto& walk = *static_cast<AttributeWalk*>(data);
    // Of a variable below the root the library reads at open the stored
    // values (HDF5 decodes the attribute whole) and the dimension list's
    // lists, no other strings (those are read when asked for, and the
    // reader asks nothing of those variables): the stored size is what
    // the walk has already read, with no attribute opened.
    if (walk.below_root && std::strcmp(name, "DIMENSION_LIST") != 0) {
        walk.values += 1;
        walk.add(info->data_size);
        return walk.stopped() ? 1 : 0;
    }
    // Nothing may be thrown through the library's frames (a refusal of the
    // read's budget): the walk stops instead.
    try {
        // Opening an attribute reads its values (a fixed-size value held in
        // the object's dense storage, as large as the file says): a value
        // past the budget is refused there, before it is made.
        tev_hdf5::Handle attribute([&] {
            const tev_helper::RefusingLibraryCall call;
            return H5Aopen(location, name, H5P_DEFAULT);
        }());
        if (!attribute.valid()) {
            H5Eclear2(H5E_DEFAULT);
            if (auto refusal = tev_helper::take_allocation_refusal()) {
                walk.refused = std::move(*refusal);
                return 1;
            }
            return 0;
        }
        tev_hdf5::Handle stored(attribute.valid() ? H5Aget_type(attribute.get()) : -1);
        tev_hdf5::Handle space(attribute.valid() ? H5Aget_space(attribute.get()) : -1);
        tev_hdf5::Handle memory(stored.valid() ? H5Tget_native_type(stored.get(), H5T_DIR_ASCEND) : -1);
        const hssize_t n = space.valid() ? H5Sget_simple_extent_npoints(space.get()) : -1;
        if (!memory.valid() || n < 0) {
            H5Eclear2(H5E_DEFAULT);
            return 0;
        }
        const auto count = static_cast<std::uint64_t>(n);
        const std::size_t size = H5Tget_size(memory.get());
        walk.values += count;
        walk.add(size == 0 || count <= walk.budget / size ? count * size : walk.budget + 1);
        if (walk.stopped()) return 1;
        const bool variable = H5Tis_variable_str(stored.get()) > 0 || H5Tdetect_class(stored.get(), H5T_VLEN) > 0;
        if (!variable) return 0;
        auto made = variable_length_bytes(attribute.get(), memory.get(), space.get(), count * size);
        if (!made) {
            walk.refused = std::move(made).error();
            return 1;
        }
        walk.add(*made);
        return walk.stopped() ? 1 : 0;
    } catch (const tev_helper::MemoryBudgetExceeded& e) {
        walk.refused = e.error();
    } catch (...) {
        walk.refused = tev_helper::Error("out of memory while reading the attributes");
    }
    return 1;
}

// Every attribute of the object at `path` (from `location`) through
// add_attribute. HDF5 reads each attribute's values as it walks dense
// storage, so the walk is one refusing call: a value past the budget is
// refused at its first buffer.
void walk_attributes(hid_t location, const char* path, AttributeWalk& walk) {
    hsize_t at = 0;
    herr_t walked = 0;
    {
        const tev_helper::RefusingLibraryCall call;
        walked = H5Aiterate_by_name(location, path, H5_INDEX_NAME, H5_ITER_NATIVE, &at, add_attribute, &walk,
                                    H5P_DEFAULT);
    }
    if (walked < 0) {
        H5Eclear2(H5E_DEFAULT);
        if (auto refusal = tev_helper::take_allocation_refusal(); refusal && !walk.refused) {
            walk.refused = std::move(*refusal);
        }
    }
}

// The fill value netCDF-C takes of a variable when the reader first asks
// about it (a variable's metadata is read whole then): a value of the
// variable's type, and for a variable-length type (a string) what HDF5
// makes of the fill value the data set's creation properties keep, whose
// length no query tells either: read here first, inside a
// tev_helper::RefusingLibraryCall for the same reason as an attribute's
// strings (opening the data set and copying its properties convert that
// fill value too).
void add_fill_value(hid_t location, const char* link, AttributeWalk& walk) {
    const auto account = tev_helper::current_memory_account();
    const std::uint64_t before = account ? account->allocated() : 0;
    std::uint64_t after = before;
    // Nothing may be thrown through the library's frames.
    try {
        const tev_helper::RefusingLibraryCall call;
        tev_hdf5::Handle dataset(H5Dopen2(location, link, H5P_DEFAULT));
        tev_hdf5::Handle stored(dataset.valid() ? H5Dget_type(dataset.get()) : -1);
        tev_hdf5::Handle memory(stored.valid() ? H5Tget_native_type(stored.get(), H5T_DIR_ASCEND) : -1);
        if (memory.valid()) {
            const std::size_t size = std::max(H5Tget_size(stored.get()), H5Tget_size(memory.get()));
            walk.values += 1;
            walk.add(size);
            const bool variable =
                H5Tis_variable_str(stored.get()) > 0 || H5Tdetect_class(stored.get(), H5T_VLEN) > 0;
            tev_hdf5::Handle properties(variable && !walk.stopped() ? H5Dget_create_plist(dataset.get()) : -1);
            H5D_fill_value_t defined = H5D_FILL_VALUE_UNDEFINED;
            if (properties.valid() && H5Pfill_value_defined(properties.get(), &defined) >= 0 &&
                defined == H5D_FILL_VALUE_USER_DEFINED) {
                std::vector<unsigned char> buffer(size, 0);
                if (H5Pget_fill_value(properties.get(), memory.get(), buffer.data()) >= 0) {
                    after = account ? account->allocated() : 0;
                    tev_hdf5::Handle one(H5Screate(H5S_SCALAR));
                    if (one.valid()) H5Dvlen_reclaim(memory.get(), one.get(), H5P_DEFAULT, buffer.data());
                }
            }
        }
    } catch (const tev_helper::MemoryBudgetExceeded& e) {
        walk.refused = e.error();
    } catch (...) {
        walk.refused = tev_helper::Error("out of memory while reading the fill values");
    }
    H5Eclear2(H5E_DEFAULT);
    if (auto refusal = tev_helper::take_allocation_refusal(); refusal && !walk.refused) walk.refused = std::move(*refusal);
    if (after > before) walk.add(after - before);
}

// The attributes of the root group and of every variable in it (the
// objects whose attributes the reader asks for), those variables' fill
// values and what the library reads of the variables in groups below the
// root when it opens the file, charged to the running read before
// netCDF-C reads them as one sum: the budget's
// refusal once it does not fit. The root's objects are within the budget's
// count by now (charge_open).
tev_helper::Result<void> charge_attributes(const tev_hdf5::File& file, const std::string& name,
                                           std::uint64_t budget) {
    AttributeWalk walk{budget};
    {
        auto guard = tev_hdf5::enter_library();
        tev_hdf5::Handle root(H5Gopen2(file.id(), "/", H5P_DEFAULT));
        if (!root.valid()) {
            H5Eclear2(H5E_DEFAULT);
            return {};
        }
        walk_attributes(root.get(), ".", walk);
        hsize_t index = 0;
        const auto member = [](hid_t location, const char* link, const H5L_info_t* info, void* data) -> herr_t {
            if (info->type != H5L_TYPE_HARD) return 0;
            // Variables only: the attributes of a group below the root are
            // never asked for.
            H5O_info_t object{};
            if (H5Oget_info_by_name2(location, link, &object, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
                H5Eclear2(H5E_DEFAULT);
                return 0;
            }
            auto& walk = *static_cast<AttributeWalk*>(data);
            if (object.type == H5O_TYPE_GROUP) walk.groups = true;
            if (object.type != H5O_TYPE_DATASET) return 0;
            add_fill_value(location, link, walk);
            if (!walk.stopped()) walk_attributes(location, link, walk);
            return walk.stopped() ? 1 : 0;
        };
        if (!walk.stopped() && H5Literate(root.get(), H5_INDEX_NAME, H5_ITER_NATIVE, &index, member, &walk) < 0) {
            H5Eclear2(H5E_DEFAULT);
        }
        // netCDF-C opens every variable of every group inside nc_open, and
        // HDF5 reads each one's attributes with it (their fixed-size values;
        // the dimension list whole). The groups' objects are within the
        // budget's count by now.
        const auto below = [](hid_t location, const char* path, const H5L_info_t* info, void* data) -> herr_t {
            if (info->type != H5L_TYPE_HARD || std::strchr(path, '/') == nullptr) return 0;
            H5O_info_t object{};
            if (H5Oget_info_by_name2(location, path, &object, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
                H5Eclear2(H5E_DEFAULT);
                return 0;
            }
            if (object.type != H5O_TYPE_DATASET) return 0;
            auto& walk = *static_cast<AttributeWalk*>(data);
            walk_attributes(location, path, walk);
            return walk.stopped() ? 1 : 0;
        };
        walk.below_root = true;
        if (walk.groups && !walk.stopped() && H5Lvisit(root.get(), H5_INDEX_NAME, H5_ITER_NATIVE, below, &walk) < 0) {
            H5Eclear2(H5E_DEFAULT);
        }
    }
    if (walk.refused) return std::unexpected(std::move(*walk.refused));
    return tev_helper::charge_read_memory_bytes(
        fmt::format("netCDF file {}", name), walk.values,
        walk.bytes > budget ? "or more attribute and fill values" : "attribute and fill values", walk.bytes);
}

// What netCDF-C will allocate inside nc_open for `path`, as far as the
// file declares it, charged to the running read: a classic file's names
// and attribute values, a netCDF-4 file's objects in all its groups (the
// numbers the groups declare, counted until they pass the budget: netCDF-C
// opens every group of the file inside nc_open). A netCDF-4 file's HDF5
// handle the walk took is `kept`.
tev_helper::Result<void> charge_open(const std::filesystem::path& path, std::optional<tev_hdf5::File>& kept) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) return {};
    unsigned char signature[8] = {};
    const bool hdf5 = std::fread(signature, 1, 8, in) == 8 && std::memcmp(signature, "\x89HDF\r\n\x1a\n", 8) == 0;
    std::rewind(in);
    ClassicHeader header(in, path.filename().string());
    auto charged = hdf5 ? tev_helper::Result<void>{} : header.charge();
    std::fclose(in);
    if (!charged || !hdf5) return charged;
    std::uint64_t objects = 0;
    std::uint64_t most = 0;
    {
        // The handle is kept open while netCDF-C opens the file, which
        // then shares what it sets up: the chunk cache netCDF-C gives its
        // files.
        std::size_t bytes = 0, slots = 0;
        float preemption = 0.75F;
        const bool cached = locked([&] { return nc_get_chunk_cache(&bytes, &slots, &preemption); }) == NC_NOERR;
        auto file = tev_hdf5::File::open_read_beside_netcdf(
            path, cached ? std::optional(tev_hdf5::File::ChunkCache{bytes, slots, preemption}) : std::nullopt);
        if (!file) return {};  // netCDF-C says what is wrong
        const auto account = tev_helper::current_memory_account();
        const std::uint64_t budget = account ? account->budget() : tev_helper::memory_budget();
        most = budget / kNetcdf4ObjectBytes + 1;
        auto links = file->links_within(most);
        if (!links) return {};
        objects = *links;
        // A walk that stopped at the budget has not counted them all.
        auto charged_objects =
            tev_helper::charge_read_memory(fmt::format("netCDF file {}", path.filename().string()), objects,
                                           objects > most ? "or more objects in its groups" : "objects in its groups",
                                           kNetcdf4ObjectBytes);
        if (!charged_objects) return charged_objects;
        auto charged_attributes = charge_attributes(*file, path.filename().string(), budget);
        if (charged_attributes) kept.emplace(std::move(*file));
        return charged_attributes;
    }
}

}  // namespace

tev_helper::Result<NcFile> NcFile::open_read(const std::filesystem::path& path) {
    // The library's set-up (its dispatch tables and HDF5's) is the
    // program's, kept for every later read: no read's account is charged
    // for it.
    static const bool initialized = [] {
        const tev_helper::MemoryAccountPause outside;
        (void)tev_hdf5::open_types();
        return locked([] { return nc_initialize(); }) == NC_NOERR;
    }();
    (void)initialized;
    NcFile f;
    f.types_before_ = tev_hdf5::open_types();
    if (auto charged = charge_open(path, f.hdf5_); !charged) return std::unexpected(std::move(charged).error());
    const int status = locked([&] { return nc_open(path.c_str(), NC_NOWRITE, &f.id_); });
    if (status != NC_NOERR) {
        f.id_ = -1;
        return std::unexpected(library_error(status, fmt::format("netCDF file {}", path.string())));
    }
    f.path_ = path;
    return f;
}

tev_helper::Result<NcFile> NcFile::create(const std::filesystem::path& path) {
    NcFile f;
    f.types_before_ = tev_hdf5::open_types();
    const int status = locked([&] { return nc_create(path.c_str(), NC_NETCDF4, &f.id_); });
    if (status != NC_NOERR) {
        f.id_ = -1;
        return std::unexpected(library_error(status, fmt::format("netCDF file {}", path.string())));
    }
    f.path_ = path;
    return f;
}

tev_helper::Result<void> NcFile::close() {
    // Before the library's own close, so that a failing one, which closes
    // every HDF5 handle of the file, leaves none of ours to close again.
    hdf5_.reset();
    if (id_ < 0) return {};
    const int id = id_;
    id_ = -1;
    const int status = locked([&] { return nc_close(id); });
    if (status != NC_NOERR) {
        // The library gives up half way and keeps the file's HDF5 objects
        // open; HDF5's exit handler would close them after the file and
        // crash the process.
        tev_hdf5::release_failed_file(path_, types_before_);
        return std::unexpected(library_error(status, fmt::format("netCDF file {}", path_.string())));
    }
    return {};
}

std::size_t AttributeValue::size() const {
    switch (kind) {
    case Kind::Integer:
    case Kind::UnsignedInteger: return integers.size();
    case Kind::Float: return floats.size();
    case Kind::Text: return 1;
    case Kind::Other: return 0;
    }
    return 0;
}

tev_helper::Result<std::optional<AttributeValue>> read_attribute(const NcFile& file, int varid, std::string_view name) {
    const std::string n(name);
    nc_type type = NC_NAT;
    std::size_t len = 0;
    int status = locked([&] { return nc_inq_att(file.id(), varid, n.c_str(), &type, &len); });
    if (status == NC_ENOTATT) return std::nullopt;
    if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Attribute {}", n)));
    AttributeValue out;
    if (type == NC_CHAR) {
        out.kind = AttributeValue::Kind::Text;
        std::string bytes(len, '\0');
        status = locked([&] { return nc_get_att_text(file.id(), varid, n.c_str(), bytes.data()); });
        if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Attribute {}", n)));
        bytes.resize(std::min(bytes.size(), bytes.find('\0')));
        out.text = tev_helper::utf8_lossy(bytes);
    } else if (type == NC_STRING && len == 1) {
        // A netCDF-4 string attribute of one value (netCDF4's Python
        // package writes every non-ASCII text so): a text like a character
        // one.
        out.kind = AttributeValue::Kind::Text;
        char* text = nullptr;
        status = locked([&] { return nc_get_att_string(file.id(), varid, n.c_str(), &text); });
        if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Attribute {}", n)));
        const std::string bytes = text != nullptr ? std::string(text) : std::string();
        locked([&] { return nc_free_string(1, &text); });
        out.text = tev_helper::utf8_lossy(bytes);
    } else if (type == NC_UINT64) {
        out.kind = AttributeValue::Kind::UnsignedInteger;
        std::vector<unsigned long long> v(len);
        status = locked([&] { return nc_get_att_ulonglong(file.id(), varid, n.c_str(), v.data()); });
        if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Attribute {}", n)));
        for (auto x : v) out.integers.push_back(static_cast<std::int64_t>(x));
    } else if (is_integer_type(type)) {
        out.kind = AttributeValue::Kind::Integer;
        out.integers.resize(len);
        status = locked([&] { return nc_get_att_longlong(file.id(), varid, n.c_str(), reinterpret_cast<long long*>(out.integers.data())); });
        if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Attribute {}", n)));
        if (type == NC_UBYTE || type == NC_USHORT || type == NC_UINT) out.kind = AttributeValue::Kind::UnsignedInteger;
    } else if (type == NC_FLOAT || type == NC_DOUBLE) {
        out.kind = AttributeValue::Kind::Float;
        out.is_float32 = type == NC_FLOAT;
        out.floats.resize(len);
        status = locked([&] { return nc_get_att_double(file.id(), varid, n.c_str(), out.floats.data()); });
        if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Attribute {}", n)));
    }
    return std::optional<AttributeValue>(std::move(out));
}

std::optional<tev_geometry::ObjectAttributeValue> object_attribute_value(const AttributeValue& value) {
    switch (value.kind) {
    case AttributeValue::Kind::Integer:
    case AttributeValue::Kind::UnsignedInteger:
        if (value.integers.size() == 1) return value.integers[0];
        return std::nullopt;
    case AttributeValue::Kind::Float:
        if (value.floats.size() == 1) return value.floats[0];
        return std::nullopt;
    case AttributeValue::Kind::Text: return value.text;
    case AttributeValue::Kind::Other: return std::nullopt;
    }
    return std::nullopt;
}

MissingValue no_data_value(const AttributeValue& value) {
    switch (value.kind) {
    case AttributeValue::Kind::Integer:
    case AttributeValue::Kind::UnsignedInteger:
        if (value.integers.size() == 1) return value.integers[0];
        return std::monostate{};
    case AttributeValue::Kind::Float:
        if (value.floats.size() == 1) return value.floats[0];
        return std::monostate{};
    case AttributeValue::Kind::Text: return value.text;
    case AttributeValue::Kind::Other: return std::monostate{};
    }
    return std::monostate{};
}

std::optional<ParserPropertyType> property_type_of(int nc_type_value) {
    const auto t = static_cast<nc_type>(nc_type_value);
    if (is_integer_type(t)) return ParserPropertyType::Int64;
    if (t == NC_FLOAT) return ParserPropertyType::Float32;
    if (t == NC_DOUBLE) return ParserPropertyType::Float64;
    return std::nullopt;
}

namespace netcdf_reader_detail {

// The default fill of a stored type, as an integer or a float.
std::variant<std::monostate, std::int64_t, double> default_fill(nc_type t) {
    switch (t) {
    case NC_BYTE: return std::int64_t{NC_FILL_BYTE};
    case NC_UBYTE: return std::int64_t{NC_FILL_UBYTE};
    case NC_SHORT: return std::int64_t{NC_FILL_SHORT};
    case NC_USHORT: return std::int64_t{NC_FILL_USHORT};
    case NC_INT: return std::int64_t{NC_FILL_INT};
    case NC_UINT: return std::int64_t{NC_FILL_UINT};
    case NC_INT64: return std::int64_t{NC_FILL_INT64};
    case NC_UINT64: return static_cast<std::int64_t>(static_cast<unsigned long long>(NC_FILL_UINT64));
    case NC_FLOAT: return static_cast<double>(NC_FILL_FLOAT);
    case NC_DOUBLE: return double{NC_FILL_DOUBLE};
    default: return std::monostate{};
    }
}

// The stored range of an integer type, for the exactness of a cast.
std::pair<double, double> integer_range(nc_type t) {
    switch (t) {
    case NC_BYTE: return {-128.0, 127.0};
    case NC_UBYTE: return {0.0, 255.0};
    case NC_SHORT: return {-32768.0, 32767.0};
    case NC_USHORT: return {0.0, 65535.0};
    case NC_INT: return {-2147483648.0, 2147483647.0};
    case NC_UINT: return {0.0, 4294967295.0};
    case NC_UINT64: return {0.0, 18446744073709551615.0};
    default: return {-9223372036854775808.0, 9223372036854775807.0};
    }
}

// Adds the values of a fill or missing attribute that the stored type holds
// exactly (netCDF4 does not use one it cannot cast safely).
void add_missing(const AttributeValue& a, nc_type t, FieldCoding& coding) {
    const bool integer_field = is_integer_type(t);
    const auto [low, high] = integer_range(t);
    if (a.kind == AttributeValue::Kind::Integer || a.kind == AttributeValue::Kind::UnsignedInteger) {
        for (const auto v : a.integers) {
            if (integer_field) {
                const bool unsigned_value = a.kind == AttributeValue::Kind::UnsignedInteger;
                const double d = unsigned_value ? static_cast<double>(static_cast<std::uint64_t>(v)) : static_cast<double>(v);
                if (d >= low && d <= high) coding.missing_integers.push_back(v);
            } else if (t == NC_FLOAT) {
                const auto f = static_cast<float>(v);
                if (static_cast<std::int64_t>(f) == v && std::abs(static_cast<double>(v)) < 9.2e18) {
                    coding.missing.push_back(static_cast<double>(f));
                }
            } else {
                const auto d = static_cast<double>(v);
                if (std::abs(d) < 9.2e18 && static_cast<std::int64_t>(d) == v) coding.missing.push_back(d);
            }
        }
    } else if (a.kind == AttributeValue::Kind::Float) {
        for (const double v : a.floats) {
            if (std::isnan(v)) {
                coding.missing_nan = !integer_field;
            } else if (integer_field) {
                if (v >= low && v <= high && std::trunc(v) == v) {
                    coding.missing_integers.push_back(t == NC_UINT64 && v >= 9223372036854775808.0
                                                          ? static_cast<std::int64_t>(static_cast<std::uint64_t>(v))
                                                          : static_cast<std::int64_t>(v));
                }
            } else if (t == NC_FLOAT) {
                if (static_cast<double>(static_cast<float>(v)) == v) coding.missing.push_back(v);
            } else {
                coding.missing.push_back(v);
            }
        }
    }
}

std::optional<double> single_number(const std::optional<AttributeValue>& a, std::size_t index = 0) {
    if (!a) return std::nullopt;
    if (a->kind == AttributeValue::Kind::Float && a->floats.size() > index) return a->floats[index];
    if (a->kind == AttributeValue::Kind::Integer && a->integers.size() > index) {
        return static_cast<double>(a->integers[index]);
    }
    if (a->kind == AttributeValue::Kind::UnsignedInteger && a->integers.size() > index) {
        return static_cast<double>(static_cast<std::uint64_t>(a->integers[index]));
    }
    return std::nullopt;
}

} // namespace netcdf_reader_detail

tev_helper::Result<FieldCoding> field_coding(const NcFile& file, int varid, int nc_type_value) {
    const auto t = static_cast<nc_type>(nc_type_value);
    FieldCoding coding;
    auto attribute = [&](const char* name) { return read_attribute(file, varid, name); };
    auto fill = attribute("_FillValue");
    if (!fill) return std::unexpected(std::move(fill).error());
    if (*fill) {
        add_missing(**fill, t, coding);
    } else {
        // Byte types count their default fill only where the variable is
        // filled: their few values are too likely to be data.
        int no_fill = 0;
        const bool byte_type = t == NC_BYTE || t == NC_UBYTE;
        if (byte_type) {
            const int status = locked([&] { return nc_inq_var_fill(file.id(), varid, &no_fill, nullptr); });
            if (status != NC_NOERR) no_fill = 1;
        }
        if (!byte_type || no_fill == 0) {
            const auto d = default_fill(t);
            if (const auto* i = std::get_if<std::int64_t>(&d)) coding.missing_integers.push_back(*i);
            if (const auto* f = std::get_if<double>(&d)) coding.missing.push_back(*f);
        }
    }
    auto missing = attribute("missing_value");
    if (!missing) return std::unexpected(std::move(missing).error());
    if (*missing) add_missing(**missing, t, coding);
    auto range = attribute("valid_range");
    if (!range) return std::unexpected(std::move(range).error());
    if (*range && (*range)->size() == 2) {
        coding.valid_min = single_number(*range, 0);
        coding.valid_max = single_number(*range, 1);
    } else {
        auto low = attribute("valid_min");
        if (!low) return std::unexpected(std::move(low).error());
        auto high = attribute("valid_max");
        if (!high) return std::unexpected(std::move(high).error());
        coding.valid_min = single_number(*low);
        coding.valid_max = single_number(*high);
    }
    auto scale = attribute("scale_factor");
    if (!scale) return std::unexpected(std::move(scale).error());
    auto offset = attribute("add_offset");
    if (!offset) return std::unexpected(std::move(offset).error());
    coding.scale = single_number(*scale);
    coding.offset = single_number(*offset);
    return coding;
}

std::optional<ParserPropertyType> column_type_of(int nc_type_value, const FieldCoding& coding) {
    auto type = property_type_of(nc_type_value);
    if (type && coding.packed()) return ParserPropertyType::Float64;
    return type;
}

} // namespace tev_parsers::netcdf
