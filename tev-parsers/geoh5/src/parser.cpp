/*
 * Lists the objects of a geoh5 file and reads one of them in slabs, on top of HDF5. parse_header
 * walks workspaces and objects and answers one header per accepted object. prepare_read opens a
 * single object and checks its shape, types, counts and memory cost, and the PreparedRead it fills
 * is what the vertex and cell readers work from. The slab readers keep a position, done_, that
 * moves only after a read has succeeded. Reads, selections and type queries made directly here run
 * while the enter_library guard is held.
 */
#include "tev_parsers/geoh5/parser.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include <hdf5.h>

#include "tev_helper/log.hpp"
#include "tev_helper/memory_budget.hpp"

namespace tev_parsers::geoh5 {
namespace geoh5_parser_detail {

using tev_hdf5::Handle;

// Puts one slash between the parts: "/" and "Cells" give "/Cells", and "/a" and "b" give "/a/b".
// An empty parent gives an absolute path, "/b". The child is appended as it is, so it may hold
// several steps.
std::string child_path(std::string_view parent, std::string_view child) {
    std::string out(parent);
    if (out.empty() || out.back() != '/') out += '/';
    out += child;
    return out;
}

// The file, kept inside its directory like every reader's input: the name
// is resolved and confined first, then the library opens what it resolved
// to.
tev_helper::Result<tev_hdf5::File> open_file(const std::filesystem::path& directory, std::string_view file_name) {
    auto local = open_local_file(directory, file_name);
    if (!local) return std::unexpected(std::move(local).error().context("Invalid path"));
    auto file = tev_hdf5::File::open_read(local->path());
    if (!file) return std::unexpected(std::move(file).error().context("Invalid path"));
    return file;
}

// An object without a detected kind is never accepted, even when the caller expects Undefined,
// which otherwise stands for no restriction. The order of the first two tests decides that case.
bool accepts(ReaderGeometryKind expected, ReaderGeometryKind detected) {
    if (detected == ReaderGeometryKind::Undefined) return false;
    if (expected == ReaderGeometryKind::Undefined) return true;
    // Detection answers MultiLine for line objects and has no Profile of its own, so a caller that
    // expects a Profile has to be given MultiLine objects too.
    if ((expected == ReaderGeometryKind::MultiLine || expected == ReaderGeometryKind::Profile) &&
        detected == ReaderGeometryKind::MultiLine) {
        return true;
    }
    return expected == detected;
}

// The case numbers are positions of the alternatives in the ObjectAttributeValue variant.
// Reordering or inserting alternatives there shifts the meaning of these cases without a compile
// error.
std::optional<ReaderAttributeKind> header_kind(const tev_geometry::ObjectAttributeValue& v) {
    switch (v.index()) {
    case 1: return ReaderAttributeKind::Integer;
    case 2: return ReaderAttributeKind::Float;
    case 3: return ReaderAttributeKind::String;
    case 4: return ReaderAttributeKind::Bool;
    case 6: return ReaderAttributeKind::TimeStamp;
    default: return std::nullopt;  // NotSet and Color have no kind in a header
    }
}

// Maps the parser's property types to those that have a column in the model. No value means that
// create_data_properties leaves the data member out with an INFO event instead of failing the
// read.
std::optional<tev_geometry::PropertyType> column_type(ParserPropertyType t) {
    switch (t) {
    case ParserPropertyType::Int64: return tev_geometry::PropertyType::Integer;
    case ParserPropertyType::Float32: return tev_geometry::PropertyType::Float32;
    case ParserPropertyType::Float64: return tev_geometry::PropertyType::Float64;
    case ParserPropertyType::String: return tev_geometry::PropertyType::String;
    default: return std::nullopt;
    }
}

// Vertex records as stored: three doubles matched by member name.
struct StoredVertex {
    // The record serves as a measure: its size tells VertexSlabs::next how many vertices one slab
    // takes. The values themselves are read into tev_geometry::Point.
    double x;
    double y;
    double z;
};

// Values of one read of narrow integers (indices or data) that are widened
// on their way into the model's 64 bits: a buffer that stays in cache.
constexpr std::size_t kNarrowPiece = std::size_t{1} << 16;

// Values widened a block at a time: a loop of a fixed count is one the
// compiler turns into vector code at the build's optimisation level.
constexpr std::size_t kWidenBlock = 64;

// `count` stored values widened into `out` as the library's conversion
// widens them (signed ones with their sign); answers the smallest and the
// largest of them, so that a caller checks a whole piece at once instead
// of each value.
template <typename Stored, typename Wide>
std::pair<Stored, Stored> widen_values(const Stored* in, std::size_t count, Wide* out) {
    // The extremes start reversed, so the first value replaces both. With a count of 0 they come
    // back that way, low above high, so a caller must not take them for values that were seen.
    Stored low = std::numeric_limits<Stored>::max();
    Stored high = std::numeric_limits<Stored>::lowest();
    std::size_t k = 0;
    // The bound is written as k + kWidenBlock <= count so that a block never runs past the input.
    // A count of 130 makes two blocks of 64 and leaves 2 values to the loop below.
    for (; k + kWidenBlock <= count; k += kWidenBlock) {
        Stored block_low = in[k];
        Stored block_high = in[k];
        for (std::size_t j = 0; j < kWidenBlock; ++j) {
            const Stored v = in[k + j];
            // The step through int64 fixes how the value widens into an unsigned target: an int32
            // of -1 becomes 18446744073709551615, while a uint32 of 4294967295 stays 4294967295.
            out[k + j] = static_cast<Wide>(static_cast<std::int64_t>(v));
            block_low = v < block_low ? v : block_low;
            block_high = v > block_high ? v : block_high;
        }
        low = block_low < low ? block_low : low;
        high = block_high > high ? block_high : high;
    }
    for (; k < count; ++k) {
        const Stored v = in[k];
        out[k] = static_cast<Wide>(static_cast<std::int64_t>(v));
        low = v < low ? v : low;
        high = v > high ? v : high;
    }
    return {low, high};
}

} // namespace geoh5_parser_detail

using namespace geoh5_parser_detail;  // NOLINT: this file's own helpers

// Every kind other than MultiLine and Tin becomes a point set here, Undefined included. An
// undefined object has to be turned away before this is asked, as prepare_read does.
gocad::GocadKind part_kind(ReaderGeometryKind kind) {
    switch (kind) {
    case ReaderGeometryKind::MultiLine: return gocad::GocadKind::PLine;
    case ReaderGeometryKind::Tin: return gocad::GocadKind::TSurf;
    default: return gocad::GocadKind::VSet;
    }
}

// Answers the headers in the order of the workspaces and, within each, of its objects. An object
// of another kind is passed over, but the first read error ends the listing with that error, and
// headers gathered so far are dropped. A file without matching objects gives an empty list, not an
// error.
tev_helper::Result<std::vector<ModelHeader>> parse_header(const std::filesystem::path& directory,
                                                          std::string_view file_name, ReaderGeometryKind expected) {
    auto span = TEV_INFO_SPAN(kTarget, "parse_header");
    auto file = open_file(directory, file_name);
    if (!file) return std::unexpected(std::move(file).error());
    auto workspaces = helper::member_groups(*file, "/GEOSCIENCE/Groups");
    if (!workspaces) return std::unexpected(std::move(workspaces).error());
    std::vector<ModelHeader> out;
    for (const auto& workspace : *workspaces) {
        auto group_id = helper::read_string_attribute(workspace.handle.get(), "ID");
        if (!group_id) return std::unexpected(std::move(group_id).error());
        auto objects = helper::listed_member_groups(*file, child_path(workspace.path, "Objects"));
        if (!objects) return std::unexpected(std::move(objects).error());
        for (const auto& object : *objects) {
            // The kind is asked for first, so an object that does not fit costs no reads of its
            // name, attributes or data, and a fault in those cannot fail a listing that would not
            // show it.
            const auto kind = helper::detect_geometry_type(*file, object);
            if (!accepts(expected, kind)) {
                TEV_DEBUG(kTarget, fmt::format("Incorrect geometry type (expected: {}, got: {})",
                                               helper::kind_name(expected), helper::kind_name(kind)));
                continue;
            }
            auto object_name = helper::read_string_attribute(object.handle.get(), "Name");
            if (!object_name) return std::unexpected(std::move(object_name).error());
            auto object_id = helper::read_string_attribute(object.handle.get(), "ID");
            if (!object_id) return std::unexpected(std::move(object_id).error());
            auto attributes = helper::read_object_attributes(*file, object);
            if (!attributes) return std::unexpected(std::move(attributes).error());
            ModelHeader header;
            header.name = std::move(*object_name);
            for (auto& [key, value] : *attributes) {
                // The kind is taken before the value is moved into the header below.
                const auto k = header_kind(value);
                if (!k) {
                    // The listing has no kind for these; the read keeps them.
                    TEV_DEBUG(kTarget, fmt::format("The attribute {} of \"{}\" is left out of the listing",
                                                   key.to_string(), header.name));
                    continue;
                }
                header.attributes.push_back(
                    ReaderAttribute{key.to_string(), std::move(value), static_cast<std::uint8_t>(*k)});
            }
            auto data = helper::list_data_groups(*file, object);
            if (!data) return std::unexpected(std::move(data).error());
            for (auto& group : *data) {
                // The group is moved into the call, which is why the loop holds the list by
                // non-const reference. The list's entries are spent afterwards.
                auto d = helper::read_object_property(*file, std::move(group));
                if (!d) return std::unexpected(std::move(d).error());
                // An error and an empty answer differ: the first ends the listing, the second
                // means data that cannot be a property and is passed over in silence.
                if (*d) {
                    // The listing takes any descriptor, also one whose type column_type has no
                    // column for. Such a property is shown here but left out when the object is
                    // read.
                    header.properties.push_back(
                        ReaderProperty{std::move((*d)->name), static_cast<std::uint8_t>((*d)->cell_aligned ? 1 : 0),
                                       (*d)->data_type});
                }
            }
            // The path is put together from the two ID attributes, not from the paths the groups
            // were opened at. It has the form that prepare_read takes as its object path, so the
            // layout of the two must stay in step.
            header.optional_text = fmt::format("/GEOSCIENCE/Groups/{}/Objects/{}", *group_id, *object_id);
            header.geometry_kind = kind;
            out.push_back(std::move(header));
        }
    }
    return out;
}

// Builds two parallel lists: descriptor k says where the values of column k are stored.
// prepare_read pairs them by index, so an entry must go into both lists or into neither.
tev_helper::Result<std::pair<std::vector<Geoh5DataDescriptor>, tev_geometry::PropertyList>> create_data_properties(
    const tev_hdf5::File& file, const helper::Group& object) {
    auto groups = helper::list_data_groups(file, object);
    if (!groups) return std::unexpected(std::move(groups).error());
    std::pair<std::vector<Geoh5DataDescriptor>, tev_geometry::PropertyList> out;
    for (auto& group : *groups) {
        auto d = helper::read_object_property(file, std::move(group));
        if (!d) return std::unexpected(std::move(d).error());
        if (!*d) continue;
        const auto type = column_type((*d)->data_type);
        if (!type) {
            TEV_INFO(kTarget, fmt::format("The GeoH5 parser does not support \"{}\" properties yet.",
                                          name((*d)->data_type)));
            continue;
        }
        // The column starts without values and carries just its type and name. Reading happens
        // later, through the descriptor that is kept beside it.
        auto raw = tev_geometry::RawProperty::new_empty(*type, (*d)->name);
        out.second.push_back((*d)->cell_aligned ? tev_geometry::Property::primitive(std::move(raw))
                                                : tev_geometry::Property::vertex(std::move(raw)));
        // The descriptor is moved last because the lines above still read its name and alignment.
        out.first.push_back(std::move(**d));
    }
    return out;
}

// Opens the values of one data member and checks that they can fill a column of the given type. No
// values are read, so prepare_read can use this purely as a check.
tev_helper::Result<DataSlabs> DataSlabs::open(const tev_hdf5::File& file, const helper::Group& object,
                                              const Geoh5DataDescriptor& descriptor, tev_geometry::PropertyType column) {
    using PT = tev_geometry::PropertyType;
    using VT = helper::H5ValueType;
    DataSlabs out;
    // The path is relative to the object: a descriptor with the id "a" is looked up at
    // "Data/a/Data".
    auto dataset = file.open_dataset_in(object.handle.get(), object.path, child_path(child_path("Data", descriptor.id), "Data"));
    if (!dataset) return std::unexpected(std::move(dataset).error());
    out.dataset_ = std::move(*dataset);
    {
        // The type handle is declared after the guard, so it is closed first, while the guard is
        // still held. Keep that order in the scopes that follow this pattern.
        auto guard = tev_hdf5::enter_library();
        Handle type(H5Dget_type(out.dataset_.id()));
        if (!type.valid()) {
            return std::unexpected(tev_hdf5::library_error(fmt::format("Dataset {}", out.dataset_.path())));
        }
        out.type_ = helper::dataset_value_type(type.get());
    }
    // An integer column takes any stored integer width, since all of them become 64 bits. Floating
    // point has to match exactly: stored F32 values are refused for a Float64 column and not
    // widened.
    const bool fits = (column == PT::Integer && helper::is_integer(out.type_)) ||
                      (column == PT::Float32 && out.type_ == VT::F32) ||
                      (column == PT::Float64 && out.type_ == VT::F64) ||
                      (column == PT::String && (out.type_ == VT::StringUnicode || out.type_ == VT::StringAscii));
    // An integer column gets its own message, which names the stored type. The other mismatches
    // share the one below, which names the data member.
    if (column == PT::Integer && !fits) {
        return tev_helper::failf("Expected an integer property, got: \"{}\"", helper::name(out.type_));
    }
    if (!fits) return tev_helper::failf("Unsupported combination of property and datatype for \"{}\"", descriptor.name);
    // The readers address values by a single running offset, done_, so a second dimension could
    // not be selected.
    if (out.dataset_.extents().size() != 1) {
        return tev_helper::failf("Data \"{}\" is not one-dimensional: {} dimensions", descriptor.name,
                                 out.dataset_.extents().size());
    }
    // Decoded, a compressed column holds its values in the column's type.
    auto count = tev_hdf5::checked_element_count(out.dataset_, column == PT::Float32 ? sizeof(float) : 0);
    if (!count) return std::unexpected(std::move(count).error());
    out.count_ = *count;
    return out;
}

namespace {
// The number of values of type T for the next slab: what fits into kSlabBytes, or what is left if
// that is less. A slab of floats thus holds twice as many values as one of doubles. Nothing left
// gives 0, which the next methods answer as their end.
template <class T>
std::size_t slab_of(std::uint64_t left) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(left, kSlabBytes / sizeof(T)));
}
} // namespace

// Reads the next slab into raw_integers_ and answers its length, 0 at the end. With `rows` set the
// values are also copied to `integers`; without it that vector stays empty and the raw buffer is
// the only place to find them. Both are overwritten by the next call.
tev_helper::Result<std::size_t> DataSlabs::next_integers(bool rows) {
    const auto n = slab_of<std::int64_t>(count_ - done_);
    integers.clear();
    if (n == 0) {
        // The raw buffer is emptied at the end as well, so that the last slab cannot be taken for
        // a new one.
        raw_integers_.clear();
        return 0;
    }
    raw_integers_.resize(n);
    // The fallback read looks at done_ when it runs, so done_ must still be the start of this slab
    // here and may be moved only below.
    if (auto r = inflated_or_library(tev_hdf5::Memory::I64, raw_integers_.data(), n,
                                     [&] { return helper::read_integer_values(type_, dataset_, done_, raw_integers_); });
        !r) {
        return std::unexpected(std::move(r).error());
    }
    if (rows) integers.assign(raw_integers_.begin(), raw_integers_.end());
    done_ += n;
    return n;
}

// Follows the same steps as next_integers. The stored type is not looked at again: open has
// already made sure that a Float32 column stands on F32 values, so the caller picks the method
// that belongs to its column.
tev_helper::Result<std::size_t> DataSlabs::next_floats(bool rows) {
    const auto n = slab_of<float>(count_ - done_);
    floats.clear();
    if (n == 0) {
        raw_floats_.clear();
        return 0;
    }
    raw_floats_.resize(n);
    if (auto r = inflated_or_library(tev_hdf5::Memory::F32, raw_floats_.data(), n,
                                     [&] { return dataset_.read_range(done_, std::span<float>(raw_floats_)); });
        !r) {
        return std::unexpected(std::move(r).error());
    }
    // The copy is made only on request, as it doubles the memory that a slab takes.
    if (rows) floats.assign(raw_floats_.begin(), raw_floats_.end());
    done_ += n;
    return n;
}

// The Float64 counterpart, with half as many values to a slab as next_floats.
tev_helper::Result<std::size_t> DataSlabs::next_doubles(bool rows) {
    const auto n = slab_of<double>(count_ - done_);
    doubles.clear();
    if (n == 0) {
        raw_doubles_.clear();
        return 0;
    }
    raw_doubles_.resize(n);
    if (auto r = inflated_or_library(tev_hdf5::Memory::F64, raw_doubles_.data(), n,
                                     [&] { return dataset_.read_range(done_, std::span<double>(raw_doubles_)); });
        !r) {
        return std::unexpected(std::move(r).error());
    }
    if (rows) doubles.assign(raw_doubles_.begin(), raw_doubles_.end());
    done_ += n;
    return n;
}

namespace {

// Narrow integers read as they are stored, a piece at a time, and widened
// on their way into `out`: the library's conversion would widen them in a
// buffer of its own and copy them over after.
template <typename Stored>
tev_helper::Result<void> read_widened(const tev_hdf5::Dataset& dataset, hid_t memory, std::uint64_t first,
                                      std::span<std::int64_t> out) {
    // The buffer never exceeds 65536 values, whatever the size of `out`. An `out` of 150000 values
    // is read as 65536, 65536 and 18928.
    std::vector<Stored> piece(std::min(out.size(), kNarrowPiece));
    auto guard = tev_hdf5::enter_library();
    // One file space serves all the pieces: H5S_SELECT_SET replaces the previous selection each
    // time round, so the pieces do not add up.
    Handle space(H5Dget_space(dataset.id()));
    for (std::size_t done = 0; done < out.size();) {
        const std::size_t m = std::min(out.size() - done, kNarrowPiece);
        const hsize_t start = first + done;
        const hsize_t count = m;
        H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr);
        // The memory space is made anew for each piece because the last one may be shorter, and
        // both selections must hold the same number of values.
        Handle mem_space(H5Screate_simple(1, &count, nullptr));
        if (H5Dread(dataset.id(), memory, mem_space.get(), space.get(), H5P_DEFAULT, piece.data()) < 0) {
            return std::unexpected(tev_hdf5::library_error(fmt::format("Dataset {}", dataset.path())));
        }
        (void)widen_values(piece.data(), m, out.data() + done);
        done += m;
    }
    return {};
}

// Chooses the read by the stored width. The memory type handed to read_widened must have exactly
// the size and sign of its template argument, since the library fills that buffer directly.
tev_helper::Result<void> read_integers_into(helper::H5ValueType type, const tev_hdf5::Dataset& dataset,
                                            std::uint64_t first, std::span<std::int64_t> out) {
    using VT = helper::H5ValueType;
    // An empty request returns before the library is touched, whatever the type.
    if (out.empty()) return {};
    switch (type) {
    case VT::I8: return read_widened<std::int8_t>(dataset, H5T_NATIVE_INT8, first, out);
    case VT::I16: return read_widened<std::int16_t>(dataset, H5T_NATIVE_INT16, first, out);
    case VT::I32: return read_widened<std::int32_t>(dataset, H5T_NATIVE_INT32, first, out);
    case VT::U8: return read_widened<std::uint8_t>(dataset, H5T_NATIVE_UINT8, first, out);
    case VT::U16: return read_widened<std::uint16_t>(dataset, H5T_NATIVE_UINT16, first, out);
    case VT::U32: return read_widened<std::uint32_t>(dataset, H5T_NATIVE_UINT32, first, out);
    // 64-bit integers need no widening and go straight into `out`. Types that are not integers
    // also end up here and are refused by that call.
    default: return helper::read_integer_values(type, dataset, first, out);
    }
}

} // namespace

// Fills a buffer of the caller's own size, with no copy kept in the slab reader. It shares done_
// with the other next methods, so calls to them continue where this one stopped and the reverse.
template <class T>
tev_helper::Result<void> DataSlabs::next_into(std::span<T> out) {
    if (out.empty()) return {};
    // Asking for more than is left is an error, not a short read, and leaves the position as it
    // was. Comparing with the remainder avoids a sum that could overflow; done_ never passes
    // count_, so the subtraction cannot wrap.
    if (out.size() > count_ - done_) return tev_helper::fail("a read past the end of a data set");
    tev_helper::Result<void> r;
    if constexpr (std::is_same_v<T, std::int64_t>) {
        r = inflated_or_library(tev_hdf5::Memory::I64, out.data(), out.size(),
                                [&] { return read_integers_into(type_, dataset_, done_, out); });
    } else if constexpr (std::is_same_v<T, float>) {
        r = inflated_or_library(tev_hdf5::Memory::F32, out.data(), out.size(),
                                [&] { return dataset_.read_range(done_, out); });
    } else {
        // Any other element type stops the build here instead of being read as doubles.
        static_assert(std::is_same_v<T, double>);
        r = inflated_or_library(tev_hdf5::Memory::F64, out.data(), out.size(),
                                [&] { return dataset_.read_range(done_, out); });
    }
    if (!r) return std::unexpected(std::move(r).error());
    done_ += out.size();
    return {};
}
// The template's body is in this source, so other sources can link only to the types instantiated
// here. A new element type needs a branch above and a line here.
template tev_helper::Result<void> DataSlabs::next_into<std::int64_t>(std::span<std::int64_t>);
template tev_helper::Result<void> DataSlabs::next_into<float>(std::span<float>);
template tev_helper::Result<void> DataSlabs::next_into<double>(std::span<double>);

// Reads up to 65536 strings into `strings` and answers how many, 0 at the end. After an error
// `strings` is empty and the position has not moved.
tev_helper::Result<std::size_t> DataSlabs::next_strings() {
    // Text is bounded by the slab of pointers; the strings themselves are
    // as long as the file makes them.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count_ - done_, 1U << 16));
    strings.clear();
    if (n == 0) return 0;
    auto guard = tev_hdf5::enter_library();
    Handle mem(H5Tcopy(H5T_C_S1));
    H5Tset_size(mem.get(), H5T_VARIABLE);
    // The memory type takes the character set that is stored, because HDF5 does not convert
    // strings between ASCII and UTF-8.
    H5Tset_cset(mem.get(), type_ == helper::H5ValueType::StringUnicode ? H5T_CSET_UTF8 : H5T_CSET_ASCII);
    Handle space(H5Dget_space(dataset_.id()));
    const hsize_t start = done_;
    const hsize_t count = n;
    H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr);
    Handle mem_space(H5Screate_simple(1, &count, nullptr));
    std::vector<char*> raw(n, nullptr);
    // A slab's strings past the budget are refused as the library makes
    // them, before it reads them all.
    if (auto read = helper::read_within_budget(
            [&] { return H5Dread(dataset_.id(), mem.get(), mem_space.get(), space.get(), H5P_DEFAULT, raw.data()); },
            fmt::format("Dataset {}", dataset_.path()));
        !read) {
        return std::unexpected(std::move(read).error());
    }
    // The library's strings are given back whatever the copies meet: a
    // copy past the budget is the read's refusal, answered here rather than
    // thrown on.
    std::optional<tev_helper::Error> refused;
    try {
        strings.reserve(n);
        // A null pointer from the library is taken as an empty string, so the two look the same to
        // the caller.
        for (char* s : raw) strings.emplace_back(std::string(s != nullptr ? s : ""));
    } catch (const tev_helper::MemoryBudgetExceeded& e) {
        refused = e.error();
    } catch (const std::bad_alloc&) {
        refused = tev_helper::Error(fmt::format("out of memory while reading dataset {}", dataset_.path()));
    }
    // This frees the strings that the library allocated and needs the same memory type and space
    // that the read was given. The vector owns only the pointers. It must come after the copies
    // and before either return below.
    H5Dvlen_reclaim(mem.get(), mem_space.get(), H5P_DEFAULT, raw.data());
    if (refused) {
        // Some strings may have been copied before the refusal; they are dropped so that no
        // partial slab is seen.
        strings.clear();
        return std::unexpected(std::move(*refused));
    }
    done_ += n;
    return n;
}

// Gathers all that is needed to read one object and answers the first fault found. Values of
// vertices, cells and data are not read here, only their shapes, types and counts. The order
// matters: the counts of vertices and cells have to be known before the data members are compared
// with them.
tev_helper::Result<PreparedRead> prepare_read(const std::filesystem::path& directory, std::string_view file_name,
                                              const std::string& object_path) {
    PreparedRead read;
    {
        auto file = open_file(directory, file_name);
        if (!file) return std::unexpected(std::move(file).error());
        read.file = std::move(*file);
    }
    {
        auto object = helper::open_group(read.file, object_path);
        if (!object) return std::unexpected(std::move(object).error());
        read.object = std::move(*object);
    }
    {
        auto name = helper::read_string_attribute(read.object.handle.get(), "Name");
        if (!name) return std::unexpected(std::move(name).error());
        read.name = std::move(*name);
    }
    {
        auto attributes = helper::read_object_attributes(read.file, read.object);
        if (!attributes) return std::unexpected(std::move(attributes).error());
        read.attributes = std::move(*attributes);
    }
    {
        auto properties = create_data_properties(read.file, read.object);
        if (!properties) return std::unexpected(std::move(properties).error());
        read.descriptors = std::move(properties->first);
        read.columns = std::move(properties->second);
    }
    read.kind = helper::detect_geometry_type(read.file, read.object);
    if (read.kind == ReaderGeometryKind::Undefined) {
        // A member that is there but refused (a link out of the file,
        // values kept elsewhere) says why; else the kind is unknown.
        for (const auto member : {"Vertices", "Cells"}) {
            const auto path = child_path(read.object.path, member);
            htri_t exists = 0;
            {
                auto guard = tev_hdf5::enter_library();
                exists = H5Lexists(read.file.id(), path.c_str(), H5P_DEFAULT);
                // The existence test can leave entries on the library's error stack. They are
                // cleared so that they do not turn up in the message of a later failure.
                H5Eclear2(H5E_DEFAULT);
            }
            if (exists > 0) {
                // Only a failed open is of interest. If both members open without trouble, the
                // loop ends and the general message below is given.
                if (auto d = read.file.open_dataset(path); !d) return std::unexpected(std::move(d).error());
            }
        }
        return tev_helper::failf("Could not determine geometry type for \"{}\".", read.name);
    }
    {
        auto vertices = read.file.open_dataset_in(read.object.handle.get(), read.object.path, "Vertices");
        if (!vertices) return std::unexpected(std::move(vertices).error());
        read.vertices = std::move(*vertices);
        // Vertices are one record each, so their list has one dimension. An N x 3 array of numbers
        // is refused here.
        if (read.vertices.extents().size() != 1) {
            return tev_helper::failf("Vertices of \"{}\" are not one-dimensional", read.name);
        }
        auto n = tev_hdf5::checked_element_count(read.vertices);
        if (!n) return std::unexpected(std::move(n).error());
        read.vertex_count = *n;
        // The object's arrays are held against the read's account as one
        // sum, before the first of them is read.
        if (auto fits = tev_hdf5::charge_dataset_values(read.vertices, *n, sizeof(tev_geometry::Point)); !fits) {
            return std::unexpected(std::move(fits).error());
        }
    }
    // A point set leaves read.cells empty, which cells_in_rows tests before it looks at the data
    // set.
    if (read.kind != ReaderGeometryKind::PointSet) {
        auto cells = read.file.open_dataset_in(read.object.handle.get(), read.object.path, "Cells");
        if (!cells) return std::unexpected(std::move(cells).error());
        read.cells = std::move(*cells);
        auto n = tev_hdf5::checked_element_count(*read.cells);
        if (!n) return std::unexpected(std::move(n).error());
        // The element count covers all indices, while the number of cells is the first dimension
        // alone: a 10 x 3 set has 30 elements and 10 cells. The charge below goes by the 30, at 8
        // bytes each.
        read.cell_count = read.cells->extents()[0];
        if (auto fits = tev_hdf5::charge_dataset_values(*read.cells, *n, sizeof(std::uint64_t)); !fits) {
            return std::unexpected(std::move(fits).error());
        }
    }
    // Every data member has one value per vertex or cell, checked before
    // anything reaches the sink.
    for (std::size_t k = 0; k < read.descriptors.size(); ++k) {
        const auto& d = read.descriptors[k];
        // The reader is opened for its checks and its count and is dropped at the end of each
        // turn. columns[k] belongs to descriptors[k], as create_data_properties built them.
        auto slabs = DataSlabs::open(read.file, read.object, d, read.columns[k].type());
        if (!slabs) return std::unexpected(std::move(slabs).error());
        const std::uint64_t expected = d.cell_aligned ? read.cell_count : read.vertex_count;
        if (slabs->count() != expected) {
            return tev_helper::failf("Data \"{}\" has {} values, the object has {} {}", d.name, slabs->count(), expected,
                                     d.cell_aligned ? "cells" : "vertices");
        }
        // Each value is charged as 8 bytes whatever its type, so a Float32 column counts for twice
        // what its values take.
        if (auto fits = tev_hdf5::charge_dataset_values(slabs->dataset(), slabs->count(), sizeof(double)); !fits) {
            return std::unexpected(std::move(fits).error());
        }
    }
    return read;
}

// Reopens a compressed data set for reading it as a whole; one that is not compressed is left as
// it is. After an error the caller's data set is closed and empty and must not be read from.
tev_helper::Result<void> open_for_whole_read(const tev_hdf5::File& file, tev_hdf5::Dataset& dataset) {
    if (!dataset.compressed()) return {};
    // The path has to be a copy: the data set it comes from is emptied before the path is used to
    // open it again.
    const std::string path = dataset.path();
    // The open id goes first: a second one would share its cache.
    dataset = tev_hdf5::Dataset();
    auto whole = file.open_dataset(path, tev_hdf5::File::Reads::Whole);
    if (!whole) return std::unexpected(std::move(whole).error());
    dataset = std::move(*whole);
    return {};
}

// Reads the vertices from `start` on, as many as `out` holds. The range is not checked against
// vertex_count here; the caller keeps it within, as VertexSlabs::next does.
tev_helper::Result<void> read_vertices_into(const PreparedRead& read, std::uint64_t start,
                                            std::span<tev_geometry::Point> out) {
    if (out.empty()) return {};
    // The library converts the stored records straight into the points.
    auto guard = tev_hdf5::enter_library();
    // HDF5 matches the members of a compound type by name and converts each one. The stored record
    // may therefore hold x, y and z in another order or as 32-bit floats and still land in the
    // right fields of a Point.
    Handle mem(H5Tcreate(H5T_COMPOUND, sizeof(tev_geometry::Point)));
    H5Tinsert(mem.get(), "x", HOFFSET(tev_geometry::Point, x), H5T_NATIVE_DOUBLE);
    H5Tinsert(mem.get(), "y", HOFFSET(tev_geometry::Point, y), H5T_NATIVE_DOUBLE);
    H5Tinsert(mem.get(), "z", HOFFSET(tev_geometry::Point, z), H5T_NATIVE_DOUBLE);
    Handle space(H5Dget_space(read.vertices.id()));
    const hsize_t first = start;
    const hsize_t count = out.size();
    H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, &first, nullptr, &count, nullptr);
    Handle mem_space(H5Screate_simple(1, &count, nullptr));
    Handle stored(H5Dget_type(read.vertices.id()));
    // The library converts records in a transfer buffer that must hold them both before and after,
    // so the larger size counts. Records of three stored floats take 12 bytes but grow to a whole
    // Point.
    const Handle transfer =
        tev_hdf5::transfer_for(out.size(), std::max<std::size_t>(sizeof(tev_geometry::Point), H5Tget_size(stored.get())));
    if (!transfer.valid() ||
        H5Dread(read.vertices.id(), mem.get(), mem_space.get(), space.get(), transfer.get(), out.data()) < 0) {
        return std::unexpected(tev_hdf5::library_error(fmt::format("Dataset {}", read.vertices.path())));
    }
    return {};
}

// Tells whether the indices can be read directly as rows of `width`. That needs exactly two
// dimensions with `width` columns: 10 x 3 fits a width of 3, but 10 x 4 does not, nor does a flat
// list of 30.
bool cells_in_rows(const PreparedRead& read, std::size_t width) {
    if (!read.cells) return false;
    helper::H5ValueType type = helper::H5ValueType::Unsupported;
    {
        auto guard = tev_hdf5::enter_library();
        Handle t(H5Dget_type(read.cells->id()));
        type = helper::dataset_value_type(t.get());
    }
    // Unsigned 64-bit indices take the reader's own conversion (a value
    // past the signed range is refused by its number).
    const auto& extents = read.cells->extents();
    return type != helper::H5ValueType::Usize && type != helper::H5ValueType::Unsupported && extents.size() == 2 &&
           extents[1] == width;
}

namespace {

// "Cell {} refers to vertex {} of {}" for the first index of `rows` rows
// at `out` past the vertex count.
tev_helper::Error vertex_past(const PreparedRead& read, std::uint64_t start, std::size_t rows, std::size_t width,
                              std::size_t stride, const std::uint64_t* out) {
    // Goes row by row, so the index reported is the first one in the order of the file. Only the
    // first `width` words of each `stride` are looked at, as the rest are not indices.
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t c = 0; c < width; ++c) {
            const std::uint64_t u = out[i * stride + c];
            if (u >= read.vertex_count) {
                // `start` makes the cell number count from the beginning of the data set. The cast
                // back to signed shows a stored -1 as -1 and not as 18446744073709551615.
                return tev_helper::Error::format("Cell {} refers to vertex {} of {} in \"{}\"", start + i,
                                                 static_cast<std::int64_t>(u), read.vertex_count, read.name);
            }
        }
    }
    // Reached only if no index is out of range; the callers ask for this error after they have
    // seen one.
    return tev_helper::Error("a cell refers to a vertex past the list");
}

// Contiguous 32-bit indices read as they are stored, a piece at a time,
// and widened to the model's 64 bits and checked on their way into the
// rows: the rows' memory is written once, where the library's conversion
// would widen in its own buffer and copy after. Signed values widen with
// their sign, as the library's conversion does (a negative one is then no
// vertex).
template <typename Stored>
tev_helper::Result<void> read_narrow_cells_into(const PreparedRead& read, std::uint64_t start, std::size_t rows,
                                                std::size_t width, std::size_t stride, std::uint64_t* out) {
    std::vector<Stored> piece;
    // Pieces are whole rows: with a width of 3 a piece has 21845 rows, or 65535 values. The lower
    // limit of 1 keeps the loop moving if a row were wider than a piece.
    const std::size_t rows_a_piece = std::max<std::size_t>(1, kNarrowPiece / width);
    piece.resize(std::min(rows, rows_a_piece) * width);
    // Only the sign is asked for, so Stored has to be a 32-bit type. A narrower one would make the
    // library write past the buffer.
    const hid_t memory = std::is_signed_v<Stored> ? H5T_NATIVE_INT32 : H5T_NATIVE_UINT32;
    for (std::size_t done = 0; done < rows;) {
        const std::size_t m = std::min(rows - done, rows_a_piece);
        {
            // The guard covers the read alone. Widening and checking work on memory of this call,
            // so other threads can use the library meanwhile.
            auto guard = tev_hdf5::enter_library();
            Handle space(H5Dget_space(read.cells->id()));
            const hsize_t first[2] = {start + done, 0};
            const hsize_t count[2] = {m, width};
            H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, first, nullptr, count, nullptr);
            Handle mem_space(H5Screate_simple(2, count, nullptr));
            if (H5Dread(read.cells->id(), memory, mem_space.get(), space.get(), H5P_DEFAULT, piece.data()) < 0) {
                return std::unexpected(tev_hdf5::library_error(fmt::format("Dataset {}", read.cells->path())));
            }
        }
        std::uint64_t* rows_out = out + done * stride;
        // Branch-free, so that the loop runs at the memory's speed; a bad
        // index is looked for only once one is seen.
        bool past = false;
        if (stride == width) {
            // Rows packed as stored: one run of values, checked by its
            // least and greatest (a negative one is no vertex).
            const auto [low, high] = widen_values(piece.data(), m * width, rows_out);
            // The greatest value alone would miss a negative index: with 100 vertices and the
            // values -1, 5 and 99 it is 99, which is in range. Unsigned types have no such case,
            // so the test is compiled only for signed ones.
            if constexpr (std::is_signed_v<Stored>) past = low < 0;
            past = past || static_cast<std::uint64_t>(high) >= read.vertex_count;
        } else {
            for (std::size_t i = 0; i < m; ++i) {
                for (std::size_t c = 0; c < width; ++c) {
                    // A negative index widens to a huge unsigned number, so the single comparison
                    // with the vertex count catches both kinds of bad index.
                    const auto u = static_cast<std::uint64_t>(static_cast<std::int64_t>(piece[i * width + c]));
                    past |= u >= read.vertex_count;
                    rows_out[i * stride + c] = u;
                }
            }
        }
        // The rows have already been written when the check fails, so after an error the caller
        // must not use what `out` holds.
        if (past) return std::unexpected(vertex_past(read, start + done, m, width, stride, rows_out));
        done += m;
    }
    return {};
}

} // namespace

// Answers false if the layout does not suit a direct read; `out` is then untouched and the caller
// has to read the cells another way. True means that the rows are filled and every index in them
// is below vertex_count. `out` needs room for rows * stride words, and stride must be at least
// width.
tev_helper::Result<bool> read_cells_into(const PreparedRead& read, std::uint64_t start, std::size_t rows,
                                         std::size_t width, std::size_t stride, std::uint64_t* out) {
    if (!cells_in_rows(read, width)) return false;
    if (rows == 0) return true;
    // Only uncompressed 32-bit indices take the piecewise path. All others, compressed ones
    // included, are converted by the library in one read below.
    if (!read.cells->compressed()) {
        helper::H5ValueType type = helper::H5ValueType::Unsupported;
        {
            auto guard = tev_hdf5::enter_library();
            Handle t(H5Dget_type(read.cells->id()));
            type = helper::dataset_value_type(t.get());
        }
        if (type == helper::H5ValueType::U32 || type == helper::H5ValueType::I32) {
            auto r = type == helper::H5ValueType::U32
                         ? read_narrow_cells_into<std::uint32_t>(read, start, rows, width, stride, out)
                         : read_narrow_cells_into<std::int32_t>(read, start, rows, width, stride, out);
            if (!r) return std::unexpected(std::move(r).error());
            return true;
        }
    }
    {
        // The library converts the stored indices (as 64-bit signed) into
        // the first `width` of every `stride` words.
        auto guard = tev_hdf5::enter_library();
        Handle space(H5Dget_space(read.cells->id()));
        const hsize_t first[2] = {start, 0};
        const hsize_t count[2] = {rows, width};
        H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, first, nullptr, count, nullptr);
        // The memory is described as rows of `stride` words with the first `width` selected. For a
        // width of 3 and a stride of 4, row i fills words 4i to 4i + 2, and word 4i + 3 is not
        // written.
        const hsize_t mem_dims[2] = {rows, stride};
        Handle mem_space(H5Screate_simple(2, mem_dims, nullptr));
        const hsize_t mem_first[2] = {0, 0};
        H5Sselect_hyperslab(mem_space.get(), H5S_SELECT_SET, mem_first, nullptr, count, nullptr);
        const Handle transfer = tev_hdf5::transfer_for(std::uint64_t{rows} * width, sizeof(std::int64_t));
        if (!transfer.valid() ||
            H5Dread(read.cells->id(), H5T_NATIVE_INT64, mem_space.get(), space.get(), transfer.get(), out) < 0) {
            return std::unexpected(tev_hdf5::library_error(fmt::format("Dataset {}", read.cells->path())));
        }
    }
    bool past = false;
    // The signed values were written into unsigned words, so a negative index shows up here as a
    // very large one and fails the same test. The flag is gathered over all rows, and vertex_past
    // then looks for the culprit.
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t c = 0; c < width; ++c) past |= out[i * stride + c] >= read.vertex_count;
    }
    if (past) return std::unexpected(vertex_past(read, start, rows, width, stride, out));
    return true;
}

// Answers the next vertices as a view into points_, which the following call overwrites; use or
// copy them before that. An empty span is the end.
tev_helper::Result<std::span<const tev_geometry::Point>> VertexSlabs::next() {
    const auto& read = *read_;
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(read.vertex_count - done_, kSlabBytes / sizeof(StoredVertex)));
    if (n == 0) return std::span<const tev_geometry::Point>{};
    // No slab of the library's own, no copy after.
    points_.resize(n);
    if (auto r = read_vertices_into(read, done_, points_); !r) return std::unexpected(std::move(r).error());
    done_ += n;
    return std::span<const tev_geometry::Point>(points_);
}

// Answers the next cells as rows of four words, of which the first 2 are indices for a MultiLine
// and the first 3 otherwise. The view is into rows_ and holds until the next call; an empty span
// is the end.
tev_helper::Result<std::span<const std::array<std::uint64_t, 4>>> CellSlabs::next() {
    const auto& read = *read_;
    const std::size_t width = read.kind == ReaderGeometryKind::MultiLine ? 2 : 3;
    const auto rows = static_cast<std::size_t>(
        std::min<std::uint64_t>(read.cell_count - done_, kSlabBytes / (sizeof(std::int64_t) * width)));
    rows_.clear();
    if (rows == 0) return std::span<const std::array<std::uint64_t, 4>>{};
    static_assert(sizeof(std::array<std::uint64_t, 4>) == 4 * sizeof(std::uint64_t));
    rows_.resize(rows);
    // The stored indices straight into the rows, checked in place.
    auto direct = read_cells_into(read, done_, rows, width, 4, rows_.front().data());
    if (!direct) return std::unexpected(std::move(direct).error());
    if (*direct) {
        done_ += rows;
        return std::span<const std::array<std::uint64_t, 4>>(rows_);
    }
    // The rows were sized for the direct read. They are emptied here because the path below
    // appends, and rows left in place would come out ahead of the real ones.
    rows_.clear();
    tev_helper::Result<void> got;
    helper::H5ValueType type = helper::H5ValueType::Unsupported;
    {
        auto guard = tev_hdf5::enter_library();
        Handle t(H5Dget_type(read.cells->id()));
        type = helper::dataset_value_type(t.get());
    }
    raw_.resize(rows * width);
    // Unsigned 64-bit values are taken over bit for bit, so one beyond the signed range arrives as
    // a negative number and is refused by the check below.
    if (type == helper::H5ValueType::Usize) {
        got = helper::read_integer_values(type, *read.cells, done_ * width, raw_);
    } else {
        // The offset counts single indices, not rows: with a width of 3, cell 10 starts at index
        // 30.
        got = read.cells->read_range(done_ * width, std::span<std::int64_t>(raw_));
    }
    if (!got) return std::unexpected(std::move(got).error());
    rows_.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        // The braces zero the whole row, so the words past `width` are 0: a segment from 4 to 7
        // becomes 4, 7, 0, 0.
        std::array<std::uint64_t, 4> e{};
        for (std::size_t c = 0; c < width; ++c) {
            const std::int64_t v = raw_[i * width + c];
            // The sign is tested first, so the cast to unsigned is applied only to values it does
            // not change.
            if (v < 0 || static_cast<std::uint64_t>(v) >= read.vertex_count) {
                return tev_helper::failf("Cell {} refers to vertex {} of {} in \"{}\"", done_ + i, v, read.vertex_count,
                                         read.name);
            }
            e[c] = static_cast<std::uint64_t>(v);
        }
        rows_.push_back(e);
    }
    done_ += rows;
    return std::span<const std::array<std::uint64_t, 4>>(rows_);
}

// Places the code of read_object for the memory sink in this source, so that a source which sees
// only the declaration can link to it.
template asio::awaitable<tev_helper::Result<void>> read_object<gocad::MemoryMeshSink>(PreparedRead&,
                                                                                      gocad::MemoryMeshSink&);

// Reads one object wholly into memory. The directory and file name are taken by value because they
// must live in the coroutine's frame across the suspension.
asio::awaitable<tev_helper::Result<MemorySink::Output>> Geoh5Parser::parse(std::filesystem::path input_dir,
                                                                           std::string file_name, MemorySink) const {
    auto span = TEV_INFO_SPAN(kTarget, "parse_file");
    gocad::MemoryMeshSink sink;
    auto read = prepare_read(input_dir, file_name, object_path_);
    if (!read) co_return std::unexpected(std::move(read).error());
    // `read` and `sink` are handed on by reference, which holds because they are locals of this
    // coroutine and the call is awaited at once. On an error the sink is dropped with whatever it
    // has taken, so no partial object is answered.
    auto done = co_await read_object_naming_it(*read, sink, file_name);
    if (!done) co_return std::unexpected(std::move(done).error());
    co_return sink.take();
}

} // namespace tev_parsers::geoh5
