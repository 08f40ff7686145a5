/*
 * Reads groups, attributes and data sets of an HDF5 file into typed values, data descriptors and
 * lists of open groups. Groups are reached link by link from an already open parent. A stored
 * datatype is matched to an H5ValueType by dataset_value_type, and that value type then fixes the
 * in-memory type, the buffer size and the conversion used for reading. Functions taking a location
 * or a group enter the library guard around their direct HDF5 calls, while the small detail
 * helpers and read_within_budget run under a guard their caller holds. Failures come back as
 * errors in the Result; an empty optional marks something that was found but is not usable here,
 * or an attribute that is not there.
 */
#include "tev_parsers/geoh5/typed_access.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <hdf5.h>

#include "tev_helper/allocation_refusal.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/refusing_library_call.hpp"

namespace tev_parsers::geoh5::helper {
namespace geoh5_helper_detail {

using tev_hdf5::Handle;

// With its article: "a soft", "an external", "a user-defined".
const char* link_kind(H5L_type_t type) {
    // Callers rule out hard links first; a hard link passed here would fall through to the last
    // wording.
    return type == H5L_TYPE_SOFT ? "a soft" : type == H5L_TYPE_EXTERNAL ? "an external" : "a user-defined";
}

// Adds a separator only where one is missing, so "/" and "Data" give "/Data", "/A" and "Data" give
// "/A/Data", and an empty parent counts as the root.
std::string joined(std::string_view parent, std::string_view child) {
    std::string out(parent);
    if (out.empty() || out.back() != '/') out += '/';
    out += child;
    return out;
}

// The character set is part of the type's identity in H5Tequal, so UTF-8 and ASCII strings need a
// type each. The caller owns the returned handle.
Handle vlen_string_type(H5T_cset_t cset) {
    Handle t(H5Tcopy(H5T_C_S1));
    H5Tset_size(t.get(), H5T_VARIABLE);
    H5Tset_cset(t.get(), cset);
    return t;
}

// An 8-bit enumeration with FALSE = 0 and TRUE = 1. The names and values take part in H5Tequal, so
// changing either changes which stored types are recognised as Bool.
Handle bool_type() {
    Handle t(H5Tenum_create(H5T_NATIVE_INT8));
    std::int8_t v = 0;
    H5Tenum_insert(t.get(), "FALSE", &v);
    // H5Tenum_insert copies the member's value out of v, so the same variable can serve for the
    // second member.
    v = 1;
    H5Tenum_insert(t.get(), "TRUE", &v);
    return t;
}

// Memory layout of one colour as the library fills it. color_type describes it by field offsets
// and memory_size by sizeof, so a changed field has to be changed in color_type and value_of as
// well.
struct StoredColor {
    float red;
    float green;
    float blue;
    float alpha;
};

Handle color_type() {
    Handle t(H5Tcreate(H5T_COMPOUND, sizeof(StoredColor)));
    H5Tinsert(t.get(), "red", HOFFSET(StoredColor, red), H5T_NATIVE_FLOAT);
    H5Tinsert(t.get(), "green", HOFFSET(StoredColor, green), H5T_NATIVE_FLOAT);
    H5Tinsert(t.get(), "blue", HOFFSET(StoredColor, blue), H5T_NATIVE_FLOAT);
    H5Tinsert(t.get(), "alpha", HOFFSET(StoredColor, alpha), H5T_NATIVE_FLOAT);
    return t;
}

// The in-memory type a value type is read with (a new handle for the
// built ones, a predefined id otherwise).
struct MemoryType {
    // Keeps a built type open for as long as id is used; it stays invalid for predefined types,
    // which must not be closed. Keep the whole struct alive during a read, not just a copy of id.
    Handle owned;
    hid_t id = -1;
};

// Gives an id of -1 for Unsupported, which dataset_value_type tests before comparing. U64 and
// Usize share one native type, as do I64 and Isize.
MemoryType memory_type(H5ValueType t) {
    MemoryType m;
    switch (t) {
    case H5ValueType::U8: m.id = H5T_NATIVE_UINT8; break;
    case H5ValueType::U16: m.id = H5T_NATIVE_UINT16; break;
    case H5ValueType::U32: m.id = H5T_NATIVE_UINT32; break;
    case H5ValueType::U64:
    case H5ValueType::Usize: m.id = H5T_NATIVE_UINT64; break;
    case H5ValueType::I8: m.id = H5T_NATIVE_INT8; break;
    case H5ValueType::I16: m.id = H5T_NATIVE_INT16; break;
    case H5ValueType::I32: m.id = H5T_NATIVE_INT32; break;
    case H5ValueType::I64:
    case H5ValueType::Isize: m.id = H5T_NATIVE_INT64; break;
    case H5ValueType::F32: m.id = H5T_NATIVE_FLOAT; break;
    case H5ValueType::F64: m.id = H5T_NATIVE_DOUBLE; break;
    case H5ValueType::Bool: m.owned = bool_type(); break;
    case H5ValueType::StringUnicode: m.owned = vlen_string_type(H5T_CSET_UTF8); break;
    case H5ValueType::StringAscii: m.owned = vlen_string_type(H5T_CSET_ASCII); break;
    case H5ValueType::H5Color: m.owned = color_type(); break;
    case H5ValueType::Unsupported: break;
    }
    // For a built type the id is taken from the handle; moving the struct out moves the ownership
    // and leaves the id number unchanged.
    if (m.owned.valid()) m.id = m.owned.get();
    return m;
}

// Bytes one element takes when read with memory_type(t); both switches must agree, or a read would
// run past the buffer. A string element is only a pointer to text the library allocated.
std::size_t memory_size(H5ValueType t) {
    switch (t) {
    case H5ValueType::U8:
    case H5ValueType::I8:
    case H5ValueType::Bool: return 1;
    case H5ValueType::U16:
    case H5ValueType::I16: return 2;
    case H5ValueType::U32:
    case H5ValueType::I32:
    case H5ValueType::F32: return 4;
    case H5ValueType::StringUnicode:
    case H5ValueType::StringAscii: return sizeof(char*);
    case H5ValueType::H5Color: return sizeof(StoredColor);
    // Covers the 64-bit integers and F64; Unsupported also lands here, but read_single_value
    // returns before asking for its size.
    default: return 8;
    }
}

// One element as read with memory_type(t), as an attribute value.
tev_geometry::ObjectAttributeValue value_of(H5ValueType t, const unsigned char* p) {
    // Copies the bytes instead of casting the pointer, as a byte buffer promises no alignment for
    // wider types. The argument serves only to pick T; its value is ignored.
    auto load = [p]<class T>(T) {
        T v;
        std::memcpy(&v, p, sizeof(T));
        return v;
    };
    switch (t) {
    case H5ValueType::U8: return static_cast<std::int64_t>(load(std::uint8_t{}));
    case H5ValueType::U16: return static_cast<std::int64_t>(load(std::uint16_t{}));
    case H5ValueType::U32: return static_cast<std::int64_t>(load(std::uint32_t{}));
    case H5ValueType::U64:
    // Unsigned 64-bit values keep their bits, so those above the signed range turn negative:
    // 18446744073709551615 becomes -1.
    case H5ValueType::Usize: return static_cast<std::int64_t>(load(std::uint64_t{}));
    case H5ValueType::I8: return static_cast<std::int64_t>(load(std::int8_t{}));
    case H5ValueType::I16: return static_cast<std::int64_t>(load(std::int16_t{}));
    case H5ValueType::I32: return static_cast<std::int64_t>(load(std::int32_t{}));
    case H5ValueType::I64:
    case H5ValueType::Isize: return load(std::int64_t{});
    case H5ValueType::F32: return static_cast<double>(load(float{}));
    case H5ValueType::F64: return load(double{});
    case H5ValueType::Bool: return load(std::int8_t{}) != 0;
    case H5ValueType::StringUnicode:
    case H5ValueType::StringAscii: {
        const char* s = load(static_cast<const char*>(nullptr));
        // The text is copied and a null pointer becomes an empty string. The library's own buffer
        // is not freed here; the caller does that after this returns.
        return std::string(s != nullptr ? s : "");
    }
    case H5ValueType::H5Color: {
        const auto c = load(StoredColor{});
        // Color is filled with alpha first, while the stored compound has it last.
        return tev_geometry::Color{c.alpha, c.red, c.green, c.blue};
    }
    case H5ValueType::Unsupported: break;
    }
    return std::monostate{};
}

// Describes a datatype for the log, for example "integer of 4 bytes, little-endian". Byte order is
// given for integers and floats alone.
std::string datatype_text(hid_t type) {
    const char* cls = "other";
    switch (H5Tget_class(type)) {
    case H5T_INTEGER: cls = "integer"; break;
    case H5T_FLOAT: cls = "float"; break;
    case H5T_STRING: cls = H5Tis_variable_str(type) > 0 ? "variable-length string" : "fixed-length string"; break;
    case H5T_COMPOUND: cls = "compound"; break;
    case H5T_ENUM: cls = "enumeration"; break;
    case H5T_ARRAY: cls = "array"; break;
    case H5T_REFERENCE: cls = "reference"; break;
    case H5T_VLEN: cls = "variable-length sequence"; break;
    case H5T_OPAQUE: cls = "opaque"; break;
    case H5T_BITFIELD: cls = "bit field"; break;
    default: break;
    }
    const char* order = "";
    if (H5Tget_class(type) == H5T_INTEGER || H5Tget_class(type) == H5T_FLOAT) {
        order = H5Tget_order(type) == H5T_ORDER_BE ? ", big-endian" : ", little-endian";
    }
    return fmt::format("{} of {} bytes{}", cls, H5Tget_size(type), order);
}

// Called by H5Literate for each link. It notes the link's own type without following it, so soft
// and external links can be judged before anything behind them is opened. Returning 0 keeps the
// iteration going.
herr_t collect_member(hid_t, const char* name, const H5L_info_t* info, void* data) {
    auto* out = static_cast<std::vector<std::pair<std::string, H5L_type_t>>*>(data);
    out->emplace_back(name, info->type);
    return 0;
}

herr_t collect_attribute_name(hid_t, const char* name, const H5A_info_t*, void* data) {
    static_cast<std::vector<std::string>*>(data)->emplace_back(name);
    return 0;
}

// A one-element array of shape [1] is a simple extent, not a scalar one, and a null dataspace is
// not scalar either.
bool is_scalar(hid_t space) { return H5Sget_simple_extent_type(space) == H5S_SCALAR; }

} // namespace geoh5_helper_detail

using namespace geoh5_helper_detail;  // NOLINT: this file's own helpers

std::string_view name(H5ValueType t) {
    switch (t) {
    case H5ValueType::U8: return "U8";
    case H5ValueType::U16: return "U16";
    case H5ValueType::U32: return "U32";
    case H5ValueType::U64: return "U64";
    case H5ValueType::Usize: return "Usize";
    case H5ValueType::I8: return "I8";
    case H5ValueType::I16: return "I16";
    case H5ValueType::I32: return "I32";
    case H5ValueType::I64: return "I64";
    case H5ValueType::Isize: return "Isize";
    case H5ValueType::F32: return "F32";
    case H5ValueType::F64: return "F64";
    case H5ValueType::Bool: return "Bool";
    case H5ValueType::StringUnicode: return "StringUnicode";
    case H5ValueType::StringAscii: return "StringAscii";
    case H5ValueType::H5Color: return "H5Color";
    case H5ValueType::Unsupported: return "Unsupported";
    }
    return "Unsupported";
}

// Starts at the root whether or not the path has a leading slash, and fails at the first link that
// is not a hard one. The returned Group holds the open handle and the path as it was given.
tev_helper::Result<Group> open_group(const tev_hdf5::File& file, std::string path) {
    // Group by group, each link looked up in the group opened before it:
    // checking every prefix from the root first, then opening the whole
    // path from the root again, passes each group on the way many times.
    auto guard = tev_hdf5::enter_library();
    Group g;
    g.handle = Handle(H5Gopen2(file.id(), "/", H5P_DEFAULT));
    if (!g.handle.valid()) return std::unexpected(tev_hdf5::library_error(fmt::format("HDF5 group {}", path)));
    // Empty parts are skipped, so leading, doubled and trailing slashes do no harm. For "/A/B": i
    // = 0 finds the slash at 0 and an empty part, i = 1 gives "A", i = 3 finds no further slash
    // and gives "B", and i = 5 ends the loop.
    for (std::size_t i = 0; i < path.size();) {
        const auto j = std::min(path.find('/', i), path.size());
        if (j > i) {
            const std::string part = path.substr(i, j - i);
            H5L_info_t info{};
            // Asks about the link itself, before H5Gopen2 would follow it; a soft or external link
            // would otherwise be resolved silently.
            if (H5Lget_info(g.handle.get(), part.c_str(), &info, H5P_DEFAULT) < 0) {
                return std::unexpected(tev_hdf5::library_error(fmt::format("HDF5 path {}", path), file.id()));
            }
            if (info.type != H5L_TYPE_HARD) {
                return tev_helper::failf("HDF5 path {} crosses {} link", path,
                                         link_kind(info.type));
            }
            Handle next(H5Gopen2(g.handle.get(), part.c_str(), H5P_DEFAULT));
            if (!next.valid()) return std::unexpected(tev_hdf5::library_error(fmt::format("HDF5 group {}", path)));
            // The parent is closed only after the child has been opened from it; the child stays
            // open through its own id.
            g.handle = std::move(next);
        }
        i = j + 1;
    }
    g.path = std::move(path);
    return g;
}

namespace {

// Lists the links first, then opens those that lead to groups; other objects such as data sets are
// left out. With pass_soft_links a soft link is logged and skipped, without it the whole listing
// fails. External and user-defined links fail in both cases.
tev_helper::Result<std::vector<Group>> groups_of(const tev_hdf5::File& file, const Group& group, bool pass_soft_links) {
    auto guard = tev_hdf5::enter_library();
    std::vector<std::pair<std::string, H5L_type_t>> members;
    hsize_t index = 0;
    // H5_ITER_NATIVE lets the library use whatever order is quickest, so callers must not count on
    // the groups being sorted by name.
    if (H5Literate(group.handle.get(), H5_INDEX_NAME, H5_ITER_NATIVE, &index, collect_member, &members) < 0) {
        return std::unexpected(tev_hdf5::library_error(fmt::format("HDF5 group {}", group.path)));
    }
    std::vector<Group> out;
    for (auto& [member, type] : members) {
        const std::string path = joined(group.path, member);
        if (type == H5L_TYPE_SOFT && pass_soft_links) {
            TEV_WARN(kHelperTarget, fmt::format("The soft link {} of {} is passed over", path, file.path().string()),
                     tev_helper::log::field("desktop", true));
            continue;
        }
        if (type != H5L_TYPE_HARD) {
            return tev_helper::failf("HDF5 path {} crosses {} link", path,
                                     link_kind(type));
        }
        // By name in the open group: a lookup from the root would pass
        // every group on the way again.
        H5O_info_t info{};
        if (H5Oget_info_by_name2(group.handle.get(), member.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
            return std::unexpected(tev_hdf5::library_error(fmt::format("HDF5 object {}", path)));
        }
        if (info.type != H5O_TYPE_GROUP) continue;
        Group g;
        g.handle = Handle(H5Gopen2(group.handle.get(), member.c_str(), H5P_DEFAULT));
        if (!g.handle.valid()) return std::unexpected(tev_hdf5::library_error(fmt::format("HDF5 group {}", path)));
        g.path = path;
        out.push_back(std::move(g));
    }
    return out;
}

} // namespace

// The strict listing: a soft link among the members is an error here, whereas listed_member_groups
// passes over it.
tev_helper::Result<std::vector<Group>> member_groups(const tev_hdf5::File& file, const Group& group) {
    return groups_of(file, group, false);
}

// Only the members of the last group may be soft links; on the way there open_group still refuses
// them.
tev_helper::Result<std::vector<Group>> listed_member_groups(const tev_hdf5::File& file, std::string path) {
    auto g = open_group(file, std::move(path));
    if (!g) return std::unexpected(std::move(g).error());
    return groups_of(file, *g, true);
}

tev_helper::Result<std::vector<Group>> member_groups(const tev_hdf5::File& file, std::string path) {
    auto g = open_group(file, std::move(path));
    if (!g) return std::unexpected(std::move(g).error());
    return member_groups(file, *g);
}

// Compares the stored type with each memory type in turn and returns the first exact match.
// Nothing is converted, so a number stored in a byte order other than the host's, or a
// fixed-length string, comes out as Unsupported.
H5ValueType dataset_value_type(std::int64_t datatype) {
    // Order decides between value types that share a native type: signed 64-bit is reported as
    // I64, never Isize, and unsigned 64-bit as Usize, never U64. Code that branches on the result
    // has to accept Usize.
    static constexpr H5ValueType kOrder[] = {
        H5ValueType::I64, H5ValueType::I32, H5ValueType::I16, H5ValueType::I8, H5ValueType::Usize,
        H5ValueType::Isize, H5ValueType::U64, H5ValueType::U32, H5ValueType::U16, H5ValueType::U8,
        H5ValueType::F64, H5ValueType::F32, H5ValueType::Bool, H5ValueType::StringUnicode, H5ValueType::StringAscii,
        H5ValueType::H5Color,
    };
    auto guard = tev_hdf5::enter_library();
    for (const auto candidate : kOrder) {
        const auto m = memory_type(candidate);
        // H5Tequal returns a negative number on failure, so only a positive result counts as a
        // match.
        if (m.id >= 0 && H5Tequal(datatype, m.id) > 0) return candidate;
    }
    H5Eclear2(H5E_DEFAULT);
    TEV_INFO(kHelperTarget, "Unrecognised attribute type: " + datatype_text(datatype));
    return H5ValueType::Unsupported;
}

// Runs one library read with RefusingLibraryCall in force. A failed read is reported as the
// allocation refusal if there was one, and otherwise as a library error named by what.
tev_helper::Result<void> read_within_budget(const std::function<int()>& read, std::string_view what) {
    herr_t status = -1;
    {
        // Confined to the read itself, so that building the error below happens after this object
        // is gone.
        const tev_helper::RefusingLibraryCall call;
        status = read();
    }
    if (status >= 0) return {};
    // Asked before the library's own error, because a refused allocation also shows up as a failed
    // read and its cause would be lost in the general message.
    if (auto refusal = tev_helper::take_allocation_refusal()) {
        H5Eclear2(H5E_DEFAULT);
        return std::unexpected(std::move(*refusal));
    }
    return std::unexpected(tev_hdf5::library_error(std::string(what)));
}

// Accepts an open attribute or data set and returns its first element. There are three ways
// through: a scalar of either kind, an attribute with several elements, and a data set with
// several elements. Unsupported gives an empty optional before anything is read; a container
// without elements is an error.
tev_helper::Result<std::optional<tev_geometry::ObjectAttributeValue>> read_single_value(std::int64_t container,
                                                                                        H5ValueType type) {
    if (type == H5ValueType::Unsupported) return std::nullopt;
    auto guard = tev_hdf5::enter_library();
    // Attributes and data sets have separate calls for the dataspace and for reading, so the kind
    // of id is settled once here.
    const bool attribute = H5Iget_type(container) == H5I_ATTR;
    Handle space(attribute ? H5Aget_space(container) : H5Dget_space(container));
    const auto mem = memory_type(type);
    const std::size_t size = memory_size(type);
    std::vector<unsigned char> buffer;
    const bool vlen = type == H5ValueType::StringUnicode || type == H5ValueType::StringAscii;
    if (space.valid() && is_scalar(space.get())) {
        buffer.assign(size, 0);
        if (auto r = read_within_budget(
                [&] {
                    return attribute ? H5Aread(container, mem.id, buffer.data())
                                     : H5Dread(container, mem.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer.data());
                },
                "Reading a value");
            !r) {
            return std::unexpected(std::move(r).error());
        }
        auto value = value_of(type, buffer.data());
        if (vlen) {
            char* s = nullptr;
            std::memcpy(&s, buffer.data(), sizeof s);
            // value_of has already copied the text, so the buffer allocated by the library can go
            // back to it. Freeing it earlier would leave value_of reading released memory.
            if (s != nullptr) H5free_memory(s);
        }
        return value;
    }
    // An unreadable dataspace, a null one and a zero-length one all end in the same error below.
    const hssize_t n = space.valid() ? H5Sget_simple_extent_npoints(space.get()) : 0;
    if (n <= 0) return tev_helper::fail("Empty attribute container.");
    if (attribute) {
        // Attributes are small: read whole, as the library only reads
        // them whole.
        buffer.assign(static_cast<std::size_t>(n) * size, 0);
        if (auto r = read_within_budget([&] { return H5Aread(container, mem.id, buffer.data()); }, "Reading a value");
            !r) {
            return std::unexpected(std::move(r).error());
        }
        auto value = value_of(type, buffer.data());
        // Frees the text of all the elements, not just the first, since the whole attribute was
        // read.
        if (vlen) H5Dvlen_reclaim(mem.id, space.get(), H5P_DEFAULT, buffer.data());
        return value;
    }
    // A data set: its first element alone.
    const int rank = H5Sget_simple_extent_ndims(space.get());
    // One start and one count per dimension, so a shape of [5, 3] selects the single element [0,
    // 0]. At least one entry is kept even if the rank comes back as 0 or negative.
    std::vector<hsize_t> start(static_cast<std::size_t>(std::max(rank, 1)), 0);
    std::vector<hsize_t> count(start.size(), 1);
    H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr);
    const hsize_t one = 1;
    Handle mem_space(H5Screate_simple(1, &one, nullptr));
    buffer.assign(size, 0);
    if (auto r = read_within_budget(
            [&] { return H5Dread(container, mem.id, mem_space.get(), space.get(), H5P_DEFAULT, buffer.data()); },
            "Reading a value");
        !r) {
        return std::unexpected(std::move(r).error());
    }
    auto value = value_of(type, buffer.data());
    // Takes the one-element memory space, as the buffer holds a single pointer; the file's
    // dataspace describes far more elements than were read.
    if (vlen) H5Dvlen_reclaim(mem.id, mem_space.get(), H5P_DEFAULT, buffer.data());
    return value;
}

// Returns an empty optional, not an error, for an attribute that is no scalar or whose type is
// Unsupported, so a caller can pass over it. A missing attribute is an error.
tev_helper::Result<std::optional<tev_geometry::AttributeEntry>> read_attribute_value(std::int64_t location,
                                                                                     std::string_view attribute) {
    // read_single_value and dataset_value_type enter the library again while this guard is held,
    // so the guard has to allow nesting.
    auto guard = tev_hdf5::enter_library();
    // A string_view need not end in a null character, which H5Aopen relies on.
    const std::string n(attribute);
    Handle a(H5Aopen(location, n.c_str(), H5P_DEFAULT));
    if (!a.valid()) return std::unexpected(tev_hdf5::library_error(fmt::format("Attribute \"{}\"", n)));
    Handle space(H5Aget_space(a.get()));
    if (!space.valid() || !is_scalar(space.get())) {
        H5Eclear2(H5E_DEFAULT);
        TEV_INFO(kHelperTarget, fmt::format("Attribute: \"{}\" is not a scalar and cannot be parsed.", n));
        return std::nullopt;
    }
    Handle type(H5Aget_type(a.get()));
    if (!type.valid()) return std::unexpected(tev_hdf5::library_error(fmt::format("Attribute \"{}\"", n)));
    auto value = read_single_value(a.get(), dataset_value_type(type.get()));
    if (!value) return std::unexpected(std::move(value).error());
    if (!*value) return std::nullopt;
    return tev_geometry::AttributeEntry{tev_geometry::ObjectAttributeKey::from_stored_name(n), std::move(**value)};
}

// Stricter than read_attribute_value: anything but a scalar variable-length string is an error. A
// null string reads as empty.
tev_helper::Result<std::string> read_string_attribute(std::int64_t location, std::string_view attribute) {
    auto guard = tev_hdf5::enter_library();
    const std::string n(attribute);
    Handle a(H5Aopen(location, n.c_str(), H5P_DEFAULT));
    if (!a.valid()) return std::unexpected(tev_hdf5::library_error(fmt::format("Attribute \"{}\"", n)));
    Handle space(H5Aget_space(a.get()));
    Handle stored(H5Aget_type(a.get()));
    const bool readable = space.valid() && is_scalar(space.get()) && stored.valid() &&
                          H5Tget_class(stored.get()) == H5T_STRING && H5Tis_variable_str(stored.get()) > 0;
    if (!readable) {
        H5Eclear2(H5E_DEFAULT);
        return tev_helper::failf("Attribute \"{}\" is no scalar variable-length string", n);
    }
    // The stored character set is not looked up; UTF-8 is tried first and ASCII after it.
    for (const auto cset : {H5T_CSET_UTF8, H5T_CSET_ASCII}) {
        auto mem = vlen_string_type(cset);
        char* s = nullptr;
        herr_t read = -1;
        {
            // The string's length is known to the library only as it
            // reads it: a string past the budget is refused at its first
            // buffer, before the library reads it whole.
            const tev_helper::RefusingLibraryCall call;
            read = H5Aread(a.get(), mem.get(), &s);
        }
        if (read >= 0) {
            std::string out = s != nullptr ? s : "";
            if (s != nullptr) H5free_memory(s);
            return out;
        }
        // A refusal ends the search at once, as the other character set would meet the same
        // oversized string.
        if (auto refusal = tev_helper::take_allocation_refusal()) {
            H5Eclear2(H5E_DEFAULT);
            return std::unexpected(std::move(*refusal));
        }
        // Leaves the loop before the error stack is cleared, so the last failure is still on it
        // when the error is built below.
        if (cset == H5T_CSET_ASCII) break;
        H5Eclear2(H5E_DEFAULT);
    }
    return std::unexpected(tev_hdf5::library_error(fmt::format("Attribute \"{}\"", n)));
}

// The order of names is the priority, and presence alone decides. An empty optional means that
// none of the names exists.
tev_helper::Result<std::optional<tev_geometry::ObjectAttributeValue>> first_present_attribute(
    std::int64_t location, std::span<const std::string_view> names) {
    for (const auto n : names) {
        htri_t exists = 0;
        {
            auto guard = tev_hdf5::enter_library();
            const std::string s(n);
            exists = H5Aexists(location, s.c_str());
            if (exists < 0) return std::unexpected(tev_hdf5::library_error(fmt::format("Attribute \"{}\"", s)));
        }
        if (exists == 0) continue;
        auto entry = read_attribute_value(location, n);
        if (!entry) return std::unexpected(std::move(entry).error());
        // A present but unparsable attribute gives an empty value instead of moving on to the next
        // name, which keeps it apart from "not found".
        if (!*entry) return std::optional<tev_geometry::ObjectAttributeValue>(std::monostate{});
        return std::optional<tev_geometry::ObjectAttributeValue>(std::move((*entry)->second));
    }
    return std::nullopt;
}

// Fills out with out.size() values starting at index first. A type that is not an integer is
// refused before the data set is touched.
tev_helper::Result<void> read_integer_values(H5ValueType type, const tev_hdf5::Dataset& dataset, std::uint64_t first,
                                             std::span<std::int64_t> out) {
    if (!is_integer(type)) return tev_helper::failf("Expected an integer property, got: \"{}\"", name(type));
    // Read as signed 64-bit by the library, except unsigned 64-bit, whose
    // bits are taken as they are.
    if (type == H5ValueType::Usize || type == H5ValueType::U64) {
        if (out.empty()) return {};
        auto guard = tev_hdf5::enter_library();
        Handle space(H5Dget_space(dataset.id()));
        // A single start and count are passed, so the data set must have one dimension.
        const hsize_t start = first;
        const hsize_t count = out.size();
        H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr);
        Handle mem_space(H5Screate_simple(1, &count, nullptr));
        if (H5Dread(dataset.id(), H5T_NATIVE_UINT64, mem_space.get(), space.get(), H5P_DEFAULT, out.data()) < 0) {
            return std::unexpected(tev_hdf5::library_error(fmt::format("Dataset {}", dataset.path())));
        }
        return {};
    }
    return dataset.read_range(first, out);
}

// Decides by the data sets present and the width of Cells: no Vertices gives Undefined, Vertices
// alone PointSet, cells of shape [n, 2] MultiLine and [n, 3] Tin. A shape such as [120, 4] is
// logged and gives Undefined.
ReaderGeometryKind detect_geometry_type(const tev_hdf5::File& file, const Group& object) {
    auto vertices = file.open_dataset_in(object.handle.get(), object.path, "Vertices");
    if (!vertices) {
        TEV_INFO(kHelperTarget, fmt::format("Vertices not found in object: \"{}\".", object.path));
        return ReaderGeometryKind::Undefined;
    }
    auto cells = file.open_dataset_in(object.handle.get(), object.path, "Cells");
    if (!cells) return ReaderGeometryKind::PointSet;
    const auto& shape = cells->extents();
    if (shape.size() == 2 && shape[1] == 2) return ReaderGeometryKind::MultiLine;
    if (shape.size() == 2 && shape[1] == 3) return ReaderGeometryKind::Tin;
    TEV_INFO(kHelperTarget, fmt::format("Unsupported geometry type (Cell shape = [{}])", fmt::join(shape, ", ")));
    return ReaderGeometryKind::Undefined;
}

tev_helper::Result<std::vector<Group>> list_data_groups(const tev_hdf5::File& file, const Group& object) {
    // An object without data is listed and read without columns.
    Group data;
    // Set before the group is opened, as the error messages below already use it.
    data.path = joined(object.path, "Data");
    {
        auto guard = tev_hdf5::enter_library();
        // Tells a missing "Data" link, which gives an empty list, from a failed lookup, which is
        // an error.
        const htri_t present = H5Lexists(object.handle.get(), "Data", H5P_DEFAULT);
        if (present < 0) return std::unexpected(tev_hdf5::library_error(fmt::format("HDF5 group {}", object.path)));
        if (present == 0) return std::vector<Group>{};
        // The object's own links are checked; its member is opened from it.
        H5L_info_t info{};
        if (H5Lget_info(object.handle.get(), "Data", &info, H5P_DEFAULT) < 0) {
            return std::unexpected(tev_hdf5::library_error(fmt::format("HDF5 path {}", data.path)));
        }
        if (info.type != H5L_TYPE_HARD) {
            return tev_helper::failf("HDF5 path {} crosses {} link", data.path,
                                     link_kind(info.type));
        }
        data.handle = Handle(H5Gopen2(object.handle.get(), "Data", H5P_DEFAULT));
        if (!data.handle.valid()) return std::unexpected(tev_hdf5::library_error(fmt::format("HDF5 group {}", data.path)));
    }
    // Listed strictly, so a soft link among the data groups fails the whole object.
    return member_groups(file, data);
}

// Joins the object's own HDF5 attributes with the data groups whose association is "Object". Own
// attributes come first, in name order, followed by the data values; equal names are both kept.
tev_helper::Result<tev_geometry::AttributeList> read_object_attributes(const tev_hdf5::File& file, const Group& object) {
    std::vector<std::string> own;
    {
        auto guard = tev_hdf5::enter_library();
        hsize_t index = 0;
        if (H5Aiterate2(object.handle.get(), H5_INDEX_NAME, H5_ITER_INC, &index, collect_attribute_name, &own) < 0) {
            return std::unexpected(tev_hdf5::library_error(fmt::format("Attributes of {}", object.path)));
        }
    }
    auto data = list_data_groups(file, object);
    if (!data) return std::unexpected(std::move(data).error());
    tev_geometry::AttributeList from_data;
    for (const auto& group : *data) {
        auto association = read_string_attribute(group.handle.get(), "Association");
        if (!association) return std::unexpected(std::move(association).error());
        // Data tied to vertices or cells is left to read_object_property, which in turn passes
        // over the "Object" ones.
        if (*association != "Object") continue;
        auto values = file.open_dataset_in(group.handle.get(), group.path, "Data");
        if (!values) continue;
        std::int64_t type_id = -1;
        {
            auto guard = tev_hdf5::enter_library();
            type_id = H5Dget_type(values->id());
            if (type_id < 0) H5Eclear2(H5E_DEFAULT);
        }
        if (type_id < 0) continue;
        // Takes over the raw id so that the datatype is closed at the end of this round.
        Handle type(type_id);
        const auto value_type = dataset_value_type(type.get());
        auto data_name = read_string_attribute(group.handle.get(), "Name");
        if (!data_name) return std::unexpected(std::move(data_name).error());
        auto value = read_single_value(values->id(), value_type);
        if (!value) return std::unexpected(std::move(value).error());
        // A value of an unsupported type keeps its key with an empty value, while an own attribute
        // of such a type is dropped below.
        from_data.emplace_back(tev_geometry::ObjectAttributeKey::from_stored_name(*data_name),
                               *value ? std::move(**value) : tev_geometry::ObjectAttributeValue{});
    }
    tev_geometry::AttributeList out;
    for (const auto& n : own) {
        auto entry = read_attribute_value(object.handle.get(), n);
        if (!entry) return std::unexpected(std::move(entry).error());
        if (*entry) out.push_back(std::move(**entry));
    }
    for (auto& e : from_data) out.push_back(std::move(e));
    return out;
}

// Describes one data group without reading its values. A missing ID, Name or Association is an
// error; an empty optional means the group is no usable column, because it belongs to the object,
// has no data set that opens, or has an unsupported type.
tev_helper::Result<std::optional<Geoh5DataDescriptor>> read_object_property(const tev_hdf5::File& file, Group data) {
    Geoh5DataDescriptor d;
    auto id = read_string_attribute(data.handle.get(), "ID");
    if (!id) return std::unexpected(std::move(id).error());
    auto data_name = read_string_attribute(data.handle.get(), "Name");
    if (!data_name) return std::unexpected(std::move(data_name).error());
    auto association = read_string_attribute(data.handle.get(), "Association");
    if (!association) return std::unexpected(std::move(association).error());
    d.id = std::move(*id);
    d.name = std::move(*data_name);
    if (*association == "Object") {
        TEV_DEBUG(kHelperTarget, "Object property is an attribute: " + d.name);
        return std::nullopt;
    }
    // Every association other than "Vertex" counts as cell data, since "Object" has already
    // returned.
    d.cell_aligned = *association != "Vertex";
    auto values = file.open_dataset_in(data.handle.get(), data.path, "Data");
    if (!values) {
        TEV_INFO(kHelperTarget, fmt::format("Property data not found {}: {}", d.name, values.error().full()));
        return std::nullopt;
    }
    Handle type;
    {
        auto guard = tev_hdf5::enter_library();
        type = Handle(H5Dget_type(values->id()));
        if (!type.valid()) return std::unexpected(tev_hdf5::library_error(fmt::format("Dataset {}", values->path())));
    }
    const auto value_type = dataset_value_type(type.get());
    // All integer widths share one property type, matching read_integer_values, which delivers
    // signed 64-bit whatever is stored.
    if (is_integer(value_type)) {
        d.data_type = ParserPropertyType::Int64;
    } else {
        switch (value_type) {
        case H5ValueType::F32: d.data_type = ParserPropertyType::Float32; break;
        case H5ValueType::F64: d.data_type = ParserPropertyType::Float64; break;
        case H5ValueType::Bool: d.data_type = ParserPropertyType::Bool; break;
        case H5ValueType::StringUnicode:
        case H5ValueType::StringAscii: d.data_type = ParserPropertyType::String; break;
        // A colour is recognised and can be read as a single attribute value, but not as a
        // property column.
        case H5ValueType::H5Color:
            TEV_INFO(kHelperTarget, fmt::format("Unsupported property {}: Color properties are unsupported.", d.name));
            return std::nullopt;
        default:
            TEV_INFO(kHelperTarget,
                     fmt::format("Unsupported property {}: Unknown unsupported property type in GeoH5", d.name));
            return std::nullopt;
        }
    }
    return d;
}

} // namespace tev_parsers::geoh5::helper
