/*
 * Writes grids as a text object plus raw data files: a Voxet or GSurf through write_voxet, an
 * SGrid through write_s_grid. Both check the stored counts against the grid's bounds first, then
 * write the header text, creating data files as they have to be named, and at last fill those
 * files in a data phase. The two phases meet in DataFile: create_keyed settles its key, and
 * data_file later asks for the stream by that same key. StagedColumn turns property values into
 * fixed-size records, and staging::column_type_word decides which property types have such a form.
 * An SGrid's split nodes and split faces go as text into the main stream, after the header.
 */
#include <algorithm>
#include <bit>
#include <limits>
#include <set>

#include "detail.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_helper/file.hpp"
#include "tev_writers/writer_error.hpp"

namespace tev_writers::gocad {

namespace {

using detail::Flt;
using detail::line;
using detail::linef;
using detail::Num;
using detail::put_be;
using tev_geometry::BufferedPropertyValues;
using tev_geometry::Property;
using tev_geometry::PropertyList;
using tev_geometry::PropertyType;
using tev_geometry::RegionFlags;

// GSurf heights keep the no-data value every reader knows.
constexpr double kFloatNoData = -99999.0;

// A data file as the file set knows it (its key, the name asked for) and
// as the header names it (the name it was created under).
struct DataFile {
    // Held without the "@@" that data_name appends. data_file needs exactly this string to ask for
    // the same file again.
    std::string key;
    // Goes into the header lines that name a data file. It can differ from the key, so it can't be
    // used to ask the file set again.
    std::string file_name;
};

// Maps a counter to a wanted name: for the key "grid", 0 gives "grid@@" and 1 gives "grid_1@@".
// The returned function owns its copy of the key, so it doesn't depend on the caller's string
// staying alive.
file_writer::NameFunction data_name(std::string key) {
    return [key = std::move(key)](std::uint64_t c) { return (c == 0 ? key : key + "_" + std::to_string(c)) + "@@"; };
}

// Settles on a free key, has the file created under it and returns both names. The stream is not
// handed out here; the data phase fetches it through data_file.
Result<DataFile> create_keyed(FileWriter& files, std::string_view stem_view) {
    const std::string stem(stem_view);
    // A stem that another object of this write already uses gets a number
    // of its own, so that no two data files share one open file.
    const auto taken = files.entry_file_names();
    std::string key = stem;
    // With "grid" taken this tries "grid_2", then "grid_3". The comparison uses the sanitized name
    // including "@@", so two stems that differ only in characters the sanitizer changes count as a
    // clash too.
    for (std::uint64_t k = 2;
         std::find(taken.begin(), taken.end(), tev_helper::file::sanitize_file_name(key + "@@")) != taken.end(); ++k) {
        key = stem + "_" + std::to_string(k);
    }
    const std::optional<std::string> none;
    auto f = files.file_for_extension(data_name(key), std::span(&none, 1));
    if (!f) return std::unexpected(std::move(f.error()));
    return DataFile{key, f->file_name};
}

// Keeps the order of the files: write_property_blocks pairs these names with the properties by
// index.
std::vector<std::string> names_of(const std::vector<DataFile>& files) {
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const auto& f : files) names.push_back(f.file_name);
    return names;
}

// Extent of the grid along each axis. write_voxet reads these as sample counts, the SGrid
// functions as node counts; an SGrid has one cell fewer than nodes per axis.
struct Sizes {
    std::uint64_t u = 0, v = 0, w = 0;
};

// Takes the distance between the bounds, so the upper bound itself is not counted: -5 to 3 gives 8
// positions, with indices -5 to 2.
Sizes sizes_of(const tev_geometry::GridBound& b) {
    auto d = [](std::int64_t lo, std::int64_t hi) {
        // Subtracting as unsigned avoids signed overflow: from the lowest to the highest 64-bit
        // integer the distance is 2^64 - 1, which still fits.
        return lo <= hi ? static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo)
                        : static_cast<std::uint64_t>(lo) - static_cast<std::uint64_t>(hi);
    };
    return {d(b.lower.x, b.upper.x), d(b.lower.y, b.upper.y), d(b.lower.z, b.upper.z)};
}

// Multiplies in two steps and fails if either one overflows. The first step counts even when c is
// 0: 2^32 by 2^32 by 0 is an error, not 0. A caller that got a result may therefore compute a * b
// again without a check, as write_split_node does.
Result<std::uint64_t> product(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t ab = 0, abc = 0;
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) {
        return tev_helper::fail("The grid has more positions than a 64-bit count holds");
    }
    return abc;
}

// Stops at the first property whose length differs from the count. It has to run before the header
// is written, since the header states the grid's size and not a length for each column.
Result<void> check_counts(const PropertyList& properties, std::uint64_t needs) {
    for (const auto& p : properties) {
        if (p.len() != needs) GOCAD_TRY(detail::fail_count(p.name(), p.len(), needs));
    }
    return {};
}

// One file per property: object name + "_property_" + property name, a
// second property of the same name "_2", and so on.
Result<std::vector<DataFile>> create_property_files(FileWriter& files, const std::string& object_name,
                                                    const PropertyList& properties) {
    std::vector<DataFile> names;
    std::set<std::string> stems;
    for (const auto& p : properties) {
        const std::string base = object_name + "_property_" + p.name();
        std::string stem = base;
        // insert reports whether the stem was new, so the loop ends at the first unused one.
        // Generated stems are recorded as well: properties "a", "a" and "a_2" of object "g" give
        // "g_property_a", "g_property_a_2" and "g_property_a_2_2".
        for (std::uint64_t k = 2; !stems.insert(stem).second; ++k) stem = base + "_" + std::to_string(k);
        auto name = create_keyed(files, stem);
        if (!name) return std::unexpected(std::move(name.error()));
        names.push_back(std::move(*name));
    }
    return names;
}

// Gives values and missing marks in one form, whichever way the column is stored. If the column
// already has masked values, they are returned without a copy and own stays empty; otherwise own
// is filled value by value. The result may refer into own, so the caller must keep own alive as
// long as it uses the reference.
template <typename T>
const BufferedPropertyValues<T>& masked(const Property& p, std::optional<BufferedPropertyValues<T>>& own) {
    const auto& column = std::get<tev_geometry::CachedPropertyContainer<T>>(p.data()).get();
    if (const auto* m = column.masked()) return *m;
    own.emplace();
    for (std::size_t i = 0; i < column.len(); ++i) own->push(column.get(i));
    return *own;
}

// Asks for the stream with the key and extension that create_keyed used. Any other key would lead
// to a file the header doesn't name.
Result<std::shared_ptr<OutputStream>> data_file(FileWriter& files, const DataFile& file) {
    const std::optional<std::string> none;
    auto f = files.file_for_extension(data_name(file.key), std::span(&none, 1));
    if (!f) return std::unexpected(std::move(f.error()));
    return std::move(f->stream);
}

// Writes one record per value, in index order, with no separators. A missing value is passed on as
// nullopt and becomes the column's no-data value; a present value that equals the no-data value
// ends the write with an error, since a reader could not tell the two apart.
Result<void> write_property_values(OutputStream& o, const Property& p) {
    detail::StagedColumn column(p.name(), p.type());
    switch (p.type()) {
    case PropertyType::Integer: {
        std::optional<BufferedPropertyValues<std::int64_t>> own;
        const auto& v = masked<std::int64_t>(p, own);
        for (std::size_t i = 0; i < v.size(); ++i) {
            GOCAD_TRY(column.put_integer(o, v.missing.get(i) ? std::nullopt : std::optional(v.values[i])));
        }
        return {};
    }
    case PropertyType::Float64: {
        std::optional<BufferedPropertyValues<double>> own;
        const auto& v = masked<double>(p, own);
        for (std::size_t i = 0; i < v.size(); ++i) {
            GOCAD_TRY(column.put_float64(o, v.missing.get(i) ? std::nullopt : std::optional(v.values[i])));
        }
        return {};
    }
    case PropertyType::Float32: {
        std::optional<BufferedPropertyValues<float>> own;
        const auto& v = masked<float>(p, own);
        for (std::size_t i = 0; i < v.size(); ++i) {
            GOCAD_TRY(column.put_float32(o, v.missing.get(i) ? std::nullopt : std::optional(v.values[i])));
        }
        return {};
    }
    case PropertyType::Bool: {
        const auto& c = std::get<tev_geometry::CachedPropertyContainer<bool>>(p.data()).get();
        for (std::size_t i = 0; i < c.len(); ++i) GOCAD_TRY(column.put_bool(o, c.get(i)));
        return {};
    }
    case PropertyType::Timestamp: {
        const auto& c = std::get<tev_geometry::CachedPropertyContainer<tev_geometry::Timestamp>>(p.data()).get();
        for (std::size_t i = 0; i < c.len(); ++i) {
            // The stored form is whole milliseconds in 64 bits, so a timestamp takes the same path
            // as an integer from here on.
            const auto t = c.get(i);
            GOCAD_TRY(column.put_timestamp(
                o, t ? std::optional(tev_geometry::timestamp_to_millis(*t)) : std::optional<std::int64_t>()));
        }
        return {};
    }
    default: break;
    }
    // write_property_block has already refused types without a staged form, and the cases above
    // cover each type that has one. A type added to staging::column_type_word needs a case here
    // too.
    tev_helper::invariant(false, "the header refused other property types");
    return {};
}

// Copies the flag records unchanged. Without flags or regions there is nothing to write and no
// file is expected; with regions, a missing file is an error, because the bytes would have nowhere
// to go. write_voxet has compared the byte count with the sample count by then.
Result<void> write_region_flag_data(FileWriter& files, const std::optional<DataFile>& file_name,
                                    const std::optional<RegionFlags>& flags) {
    if (!flags || flags->regions.empty()) return {};
    if (!file_name) return tev_helper::fail("Flag File name not found.");
    auto out = data_file(files, *file_name);
    if (!out) return std::unexpected(std::move(out.error()));
    const auto& bytes = flags->flag_data.get();
    return (*out)->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace

namespace grid_helper {

// Creates a data file for callers outside this namespace block and returns the name to put into a
// header. The key is dropped, so the result alone can't be used with data_file.
Result<std::string> create_data_file(FileWriter& files, std::string_view stem) {
    auto f = create_keyed(files, stem);
    if (!f) return std::unexpected(std::move(f.error()));
    return std::move(f->file_name);
}

// Writes the lines that describe the flag records, then one REGION line per region with its bit
// position. Returns the file name if the block was written and nullopt if nothing was, which tells
// the caller whether flag data has to follow.
Result<std::optional<std::string>> write_region_flags_block(OutputStream& out, const std::string& file_name,
                                                            std::uint64_t element_count,
                                                            const std::optional<RegionFlags>& flags,
                                                            bool region_prefix) {
    if (!flags) return std::optional<std::string>();
    // The bit length below is taken from the highest region position, so with no regions there is
    // nothing to derive it from. This is a warning and not an error: the rest of the grid is still
    // written.
    if (flags->regions.empty()) {
        TEV_WARN(kTarget, "Region flags without regions have no bit length; they are left out",
                 tev_helper::log::field("desktop", true));
        return std::optional<std::string>();
    }
    const std::string_view p = region_prefix ? "REGION_FLAGS" : "FLAGS";
    std::uint64_t max_position = 0;
    for (const auto& r : flags->regions) max_position = std::max(max_position, r.position);
    // A stored bit length beyond the regions' own (bits kept for regions
    // that no longer exist) is kept, so that the records read back whole.
    const std::uint64_t bits = std::max(max_position + 1, flags->flag_bit_length);
    const std::uint64_t esize = (bits + 7) / 8;
    if (esize != flags->flag_esize) {
        TEV_WARN("tev_writers::gocad::grid_helper",
                 fmt::format("Broken Grid detected. Esize should be {}, but is stored as {}.", esize, flags->flag_esize),
                 tev_helper::log::field("desktop", true));
    }
    GOCAD_TRY(linef(out, "{}_ARRAY_LENGTH {}", p, element_count));
    GOCAD_TRY(linef(out, "{}_BIT_LENGTH {}", p, bits));
    // The stored record size goes out, not the computed one, which only serves the warning above.
    // The data file receives the stored bytes unchanged, so the header must give the size they are
    // laid out in.
    GOCAD_TRY(linef(out, "{}_ESIZE {}", p, flags->flag_esize));
    GOCAD_TRY(linef(out, "{}_OFFSET 0", p));
    GOCAD_TRY(linef(out, "{}_FILE {}", p, file_name));
    GOCAD_TRY(line(out, ""));
    for (const auto& r : flags->regions) {
        GOCAD_TRY(linef(out, "REGION {} {}", quoted_if_spaced(detail::cleaned(clean_value(r.name), "region name")),
                        r.position));
    }
    GOCAD_TRY(line(out, ""));
    return std::optional<std::string>(file_name);
}

// Refuses a type that has no staged form with a WriterError naming the writer, where
// staging::check_column reports the same condition as a plain error. Both rest on
// staging::has_form, so they accept the same types.
Result<void> check_property_types(std::string_view writer_name, std::string_view name, PropertyType type) {
    if (staging::has_form(type)) return {};
    return writer_fail(WriterError(writer_error::UnsupportedPropertyType{
        std::string(writer_name),
        fmt::format("Non-numeric found: property '{}' of type {}", name, tev_geometry::display(type))}));
}

Result<void> check_property_types(std::string_view writer_name, const PropertyList& properties) {
    for (const auto& p : properties) GOCAD_TRY(check_property_types(writer_name, p.name(), p.type()));
    return {};
}

// Writes one header block per property, pairing names and properties by index; if one list is
// longer, its surplus is ignored. Numbers start at offset + 1: offset 0 numbers the blocks 1, 2,
// 3, and offset 1, used when W already stands as property 0, numbers them 2, 3, 4.
Result<void> write_property_blocks(OutputStream& out, std::span<const std::string> file_names,
                                   const PropertyList& properties, std::uint64_t offset,
                                   std::string_view writer_name, bool own_alignment) {
    const std::size_t n = std::min(file_names.size(), properties.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Property& p = properties[i];
        GOCAD_TRY(check_property_types(writer_name, p.name(), p.type()));
        // A per-property CELLS line is written only if the caller asks for own alignments. An
        // SGrid states one PROP_ALIGNMENT for the whole grid in its header instead.
        const bool on_cells = own_alignment && p.alignment == tev_geometry::MeshPropertyAlignment::Primitive;
        GOCAD_TRY(detail::write_property_block(out, offset + 1 + i, p.name(), p.type(), file_names[i], on_cells));
    }
    return {};
}

} // namespace grid_helper

namespace staging {

bool has_form(PropertyType type) { return !column_type_word(type).empty(); }

// The one place that decides which property types can be written: an empty word means no staged
// form, and has_form and the checks built on it follow from that. A new word here also needs cases
// in write_property_values, StagedColumn::put and write_property_block, whose default branch would
// otherwise describe the column as a 4-byte float.
std::string_view column_type_word(PropertyType type) {
    switch (type) {
    case PropertyType::Integer: return "Int64";
    case PropertyType::Float64: return "Float64";
    case PropertyType::Float32: return "Float32";
    case PropertyType::Bool: return "Bool";
    case PropertyType::Timestamp: return "Timestamp";
    default: return {};
    }
}

Result<void> check_column(std::string_view name, PropertyType type) {
    if (has_form(type)) return {};
    return tev_helper::failf("Property '{}' of type {} cannot be staged exactly", name, tev_geometry::display(type));
}

Result<void> check_columns(const PropertyList& properties) {
    for (const auto& p : properties) GOCAD_TRY(check_column(p.name(), p.type()));
    return {};
}

// Builds the error for a present value that can't be told from a missing one. The row is the
// column's running count, so the message points to the place in the data.
tev_helper::Error value_is_no_data(std::string_view name, PropertyType type, std::string_view value,
                                   std::uint64_t row) {
    return tev_helper::Error::format(
        "Property '{}' of type {} cannot be staged exactly: the value {} at row {} is its no-data value", name,
        tev_geometry::display(type), value, row);
}

} // namespace staging

namespace detail {

// Appends one entry, the cell number, a tab and the face direction. Directions are numbered in
// pairs per axis: d / 2 is the axis digit, and an even d is the plus side. Cell 12 with direction
// 3 becomes "12", space, tab, "1-"; without signs a space takes the place of the "-", so the entry
// keeps its width.
Result<void> FaceEntries::add(OutputStream& out, std::uint64_t cell, tev_geometry::SplitFaceDirection direction) {
    const auto d = static_cast<std::uint8_t>(direction);
    // The largest 64-bit number has 20 digits, so it fits. The text is appended by length and
    // needs no terminator.
    char digits[24];
    const char* end = format_unsigned(digits, cell);
    buffer_.append(digits, static_cast<std::size_t>(end - digits));
    buffer_ += " \t";
    buffer_ += static_cast<char>('0' + d / 2);
    buffer_ += signs_ ? (d % 2 == 0 ? '+' : '-') : ' ';
    // Entries are separated by tabs, and each fifth one ends the row. Only then is the buffer
    // written, so it holds at most one row, and up to four entries can be waiting when the last
    // add returns.
    if (count_++ % 5 != 4) {
        buffer_ += '\t';
        return {};
    }
    buffer_ += '\n';
    auto r = out.write(buffer_);
    buffer_.clear();
    return r;
}

// Must follow the last add, or a partly filled row is lost. The line break is added in any case:
// after 7 entries it ends the row of two, after 5 or none it makes an empty line.
Result<void> FaceEntries::finish(OutputStream& out) {
    buffer_ += '\n';
    auto r = out.write(buffer_);
    buffer_.clear();
    return r;
}

Result<void> StagedColumn::put_integer(OutputStream& out, std::optional<std::int64_t> v) {
    // The clash is tested before anything is written or counted, so the error names the row of the
    // offending value. Missing values skip the test, as they are meant to become this number.
    if (v && *v == staging::kIntegerNoData) {
        return std::unexpected(staging::value_is_no_data(name_, type_, std::to_string(*v), row_));
    }
    ++row_;
    return put_be(out, v ? *v : staging::kIntegerNoData);
}

Result<void> StagedColumn::put_float64(OutputStream& out, std::optional<double> v) {
    // Bit for bit: the reader compares so, and -0 or a NaN payload must
    // never be confused with it.
    if (v && std::bit_cast<std::uint64_t>(*v) == std::bit_cast<std::uint64_t>(staging::kFloat64NoData)) {
        return std::unexpected(staging::value_is_no_data(name_, type_, fmt::format("{}", *v), row_));
    }
    ++row_;
    return put_be(out, v ? *v : staging::kFloat64NoData);
}

Result<void> StagedColumn::put_float32(OutputStream& out, std::optional<float> v) {
    if (v && std::bit_cast<std::uint32_t>(*v) == std::bit_cast<std::uint32_t>(staging::kFloat32NoData)) {
        return std::unexpected(staging::value_is_no_data(name_, type_, fmt::format("{}", *v), row_));
    }
    ++row_;
    return put_be(out, v ? *v : staging::kFloat32NoData);
}

// One byte per row: 1 for true, 0 for false and kBoolNoData for a missing value. This matches the
// PROP_ESIZE 1 and PROP_SIGNED 0 that write_property_block declares for the type.
Result<void> StagedColumn::put_bool(OutputStream& out, std::optional<bool> v) {
    ++row_;
    const std::uint8_t byte = v ? (*v ? 1 : 0) : staging::kBoolNoData;
    return out.put(static_cast<char>(byte));
}

// Shares the integer path and so its no-data value: a real timestamp whose milliseconds equal
// kIntegerNoData is refused. The error still says Timestamp, because it takes the type from the
// column.
Result<void> StagedColumn::put_timestamp(OutputStream& out, std::optional<std::int64_t> millis) {
    return put_integer(out, millis);
}

// Writes one value whose type is known only at run time. The column's type is fixed, so a value of
// another type is refused first; mixing them would break the constant record size the header
// promises.
Result<void> StagedColumn::put(OutputStream& out, const tev_geometry::PropertyValue& v) {
    using tev_geometry::PropertyType;
    if (v.type() != type_) {
        return tev_helper::failf("Property '{}' of type {} got a value of type {}", name_, tev_geometry::display(type_),
                                 tev_geometry::display(v.type()));
    }
    switch (type_) {
    // The numbers are positions in the value's variant and have to follow the order of its
    // alternatives. If that order changes, these cases must change with it.
    case PropertyType::Integer: return put_integer(out, std::get<0>(v.value));
    case PropertyType::Float64: return put_float64(out, std::get<1>(v.value));
    case PropertyType::Float32: return put_float32(out, std::get<2>(v.value));
    case PropertyType::Bool: return put_bool(out, std::get<3>(v.value));
    case PropertyType::Timestamp: {
        const auto& t = std::get<9>(v.value);
        return put_timestamp(out, t ? std::optional(tev_geometry::timestamp_to_millis(*t)) : std::nullopt);
    }
    default: break;
    }
    // Reached for types without a staged form, for which check_column returns the error. Each type
    // it accepts has a case above.
    return staging::check_column(name_, type_);
}

// Describes one raw data file: its number, no-data value, record size and type. The lines must
// agree with what StagedColumn writes for the type, since a reader has nothing else to go by when
// it splits the file into values.
Result<void> write_property_block(OutputStream& out, std::uint64_t k, const std::string& name, PropertyType type,
                                  const std::string& file_name, bool on_cells) {
    // Type and name are settled before the first line goes out, so a refused property leaves no
    // half-written block behind.
    GOCAD_TRY(staging::check_column(name, type));
    auto word = detail::property_word(name);
    if (!word) return std::unexpected(std::move(word.error()));
    GOCAD_TRY(linef(out, "PROPERTY {} {}", k, *word));
    switch (type) {
    // Both are 8-byte signed integers with the same no-data value, so these lines are identical
    // for them. The PROP_COLUMN_TYPE line further down is what tells an Int64 column from a
    // Timestamp one.
    case PropertyType::Integer:
    case PropertyType::Timestamp:
        GOCAD_TRY(line(out, "INTERPOLATION_METHOD  Block"));
        GOCAD_TRY(linef(out, "PROP_UNIT {} unitless", k));
        GOCAD_TRY(linef(out, "PROP_NO_DATA_VALUE {} {}", k, staging::kIntegerNoData));
        GOCAD_TRY(linef(out, "PROP_STORAGE_TYPE {} Long", k));
        GOCAD_TRY(linef(out, "PROP_ESIZE {} 8", k));
        GOCAD_TRY(linef(out, "PROP_SIGNED {} 1", k));
        GOCAD_TRY(linef(out, "PROP_ETYPE {} IEEE", k));
        break;
    case PropertyType::Bool:
        GOCAD_TRY(line(out, "INTERPOLATION_METHOD  Block"));
        GOCAD_TRY(linef(out, "PROP_UNIT {} unitless", k));
        GOCAD_TRY(linef(out, "PROP_NO_DATA_VALUE {} {}", k, staging::kBoolNoData));
        GOCAD_TRY(linef(out, "PROP_STORAGE_TYPE {} Octet", k));
        GOCAD_TRY(linef(out, "PROP_ESIZE {} 1", k));
        GOCAD_TRY(linef(out, "PROP_SIGNED {} 0", k));
        break;
    default: {
        // Exponent form: the positional text of the lowest double is 309
        // digits long. Both read back to the exact value.
        const bool wide = type == PropertyType::Float64;
        GOCAD_TRY(linef(out, "PROP_UNIT {} unitless", k));
        GOCAD_TRY(linef(out, "PROP_NO_DATA_VALUE {} {}", k,
                        wide ? fmt::format("{}", staging::kFloat64NoData)
                             : fmt::format("{}", static_cast<double>(staging::kFloat32NoData))));
        GOCAD_TRY(linef(out, "PROP_ESIZE {} {}", k, wide ? 8 : 4));
        GOCAD_TRY(linef(out, "PROP_ETYPE {} IEEE", k));
        break;
    }
    }
    GOCAD_TRY(linef(out, "PROP_COLUMN_TYPE {} {}", k, staging::column_type_word(type)));
    if (on_cells) GOCAD_TRY(linef(out, "PROP_ALIGNMENT {} CELLS", k));
    GOCAD_TRY(linef(out, "PROP_FORMAT {} RAW", k));
    // Each property has a file of its own, so its data starts at byte 0.
    GOCAD_TRY(linef(out, "PROP_OFFSET {} 0", k));
    GOCAD_TRY(linef(out, "PROP_FILE {} {}", k, file_name));
    return line(out, "");
}

// Writes a grid whose positions follow from an origin and three axes. With an elevation it becomes
// a GSurf, a surface with one height per (u, v) column stored as property 0 "W"; otherwise it is a
// Voxet. The size checks come before the header, so a grid that fails them adds nothing to the
// output.
Result<void> write_voxet(FileWriter& files, OutputStream& out, const BufferedGeometry& object,
                         const std::string& header_name, const tev_geometry::BufferedVoxet& grid,
                         bool write_feature_attributes) {
    const auto& meta = grid.metadata;
    const bool gsurf = grid.elevation.has_value();
    const bool time = meta.temporal_z_axis;
    const Sizes n = sizes_of(grid.bounds);
    auto nodes = product(n.u, n.v, n.w);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    // AXIS_N counts samples, and every sample is one cell: one value per
    // column, whatever its alignment, and one region record.
    GOCAD_TRY(check_counts(meta.properties, *nodes));
    if (grid.region_flags && !grid.region_flags->regions.empty()) {
        std::uint64_t bytes = 0;
        const auto& f = *grid.region_flags;
        // For 24 samples with 2-byte records exactly 48 bytes must be there. An overflowing
        // product counts as a mismatch, as no stored size could match it.
        if (__builtin_mul_overflow(*nodes, f.flag_esize, &bytes) || f.flag_data.size() != bytes) {
            return tev_helper::failf("The region flags hold {} bytes, the grid's {} samples need {} bytes each",
                                     f.flag_data.size(), *nodes, f.flag_esize);
        }
    }
    if (gsurf) {
        // Heights cover the horizontal layer only: a 4 by 3 surface needs 12 of them, whatever its
        // w size.
        auto horizontal = product(n.u, n.v, 1);
        if (!horizontal) return std::unexpected(std::move(horizontal.error()));
        if (grid.elevation->size() != *horizontal) GOCAD_TRY(fail_count("W", grid.elevation->size(), *horizontal));
    }

    GOCAD_TRY(write_header(out, object, header_name, gsurf ? "GSurf" : "Voxet", write_feature_attributes));
    // z of time runs downwards: the sign of every z flips (0 to -0).
    auto z = [time](double v) { return time ? -v : v; };
    const auto& o = grid.orientation;
    const auto& lo = grid.bounds.lower;
    // AXIS_O names where sample (0, 0, 0) sits, half a step past the corner.
    const tev_geometry::Point first = tev_geometry::first_sample_position(meta.origin, o);
    GOCAD_TRY(linef(out, "{} {} {} {}", gsurf ? "ORIGIN" : "AXIS_O", Num{first.x}, Num{first.y}, Num{z(first.z)}));
    GOCAD_TRY(linef(out, "AXIS_U {} {} {}", Num{o.u_direction.u}, Num{o.u_direction.v}, Num{z(o.u_direction.w)}));
    GOCAD_TRY(linef(out, "AXIS_V {} {} {}", Num{o.v_direction.u}, Num{o.v_direction.v}, Num{z(o.v_direction.w)}));
    GOCAD_TRY(linef(out, "AXIS_W {} {} {}", Num{o.w_direction.u}, Num{o.w_direction.v}, Num{z(o.w_direction.w)}));
    GOCAD_TRY(linef(out, "AXIS_MIN {} {} {}", lo.x, lo.y, lo.z));
    // One index step per axis unit: the readers space N nodes from MIN to
    // MAX, so MAX is the last node's index.
    auto last = [](std::int64_t first, std::uint64_t count) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + count - 1);
    };
    GOCAD_TRY(linef(out, "AXIS_MAX {} {} {}", last(lo.x, n.u), last(lo.y, n.v), last(lo.z, n.w)));
    if (gsurf) {
        GOCAD_TRY(linef(out, "AXIS_N {} {}", n.u, n.v));
    } else {
        GOCAD_TRY(linef(out, "AXIS_N {} {} {}", n.u, n.v, n.w));
    }
    GOCAD_TRY(line(out, "AXIS_NAME axis-1 axis-2 axis-3"));
    GOCAD_TRY(line(out, "AXIS_UNIT \"unitless\" \"unitless\" \"unitless\""));
    GOCAD_TRY(line(out, "AXIS_TYPE even even even"));
    if (gsurf) GOCAD_TRY(line(out, "TYPE POINTS"));
    GOCAD_TRY(line(out, ""));

    // Stems come from the grid's own name, not from header_name. The files are created before the
    // blocks below because those blocks must print the names actually given.
    auto property_files = create_property_files(files, meta.name, meta.properties);
    if (!property_files) return std::unexpected(std::move(property_files.error()));
    std::optional<DataFile> flag_file;
    if (grid.region_flags && !grid.region_flags->regions.empty()) {
        auto created = create_keyed(files, meta.name + "__flags");
        if (!created) return std::unexpected(std::move(created.error()));
        auto kept = grid_helper::write_region_flags_block(out, created->file_name, *nodes, grid.region_flags, false);
        if (!kept) return std::unexpected(std::move(kept.error()));
        if (*kept) flag_file = std::move(*created);
    } else if (grid.region_flags) {
        // There are no regions in this branch, so the call only issues the warning: no line is
        // written and no file is created.
        GOCAD_TRY(grid_helper::write_region_flags_block(out, "", *nodes, grid.region_flags, false));
    }
    std::optional<DataFile> elevation_file;
    if (gsurf) {
        auto created = create_keyed(files, meta.name + "_W");
        if (!created) return std::unexpected(std::move(created.error()));
        elevation_file = *created;
        // The heights' block is fixed text. Its -99999 must stay equal to kFloatNoData and its
        // size of 8 must match the doubles written in the data phase.
        GOCAD_TRY(out.write("PROPERTY 0 W\nPROP_UNIT 0 unitless\nPROP_NO_DATA_VALUE 0 -99999\nPROP_ESIZE 0 8\n"
                            "PROP_ETYPE 0 IEEE\nPROP_FORMAT 0 RAW\nPROP_OFFSET 0 0\n"));
        GOCAD_TRY(linef(out, "PROP_FILE 0 {}", elevation_file->file_name));
        GOCAD_TRY(line(out, ""));
    }
    GOCAD_TRY(grid_helper::write_property_blocks(out, names_of(*property_files), meta.properties, gsurf ? 1 : 0,
                                                 "Gocad Voxet", true));

    // Data phase.
    GOCAD_TRY(write_region_flag_data(files, flag_file, grid.region_flags));
    if (elevation_file) {
        auto data = data_file(files, *elevation_file);
        if (!data) return std::unexpected(std::move(data.error()));
        // The readers turn a height v into v·f when W points up (or is
        // flat) and into -v·f when it points down, f being +1 for
        // elevation and -1 for time: the height goes in with that sign.
        const double w_z = z(o.w_direction.w);
        // Elevation with W up gives 1 * 1 = 1, with W down 1 * -1 = -1. For time z() has already
        // flipped W: an original w of 1 gives w_z = -1 and the sign -1 * -1 = 1. A flat axis gives
        // -0 for time, which still passes >= 0, so the sign is -1.
        const double sign = (time ? -1.0 : 1.0) * (w_z >= 0 ? 1.0 : -1.0);
        const auto& e = *grid.elevation;
        for (std::size_t i = 0; i < e.size(); ++i) {
            // The sign applies to real heights only. A flipped no-data value would be 99999 and
            // read as a height.
            GOCAD_TRY(put_be(**data, e.missing.get(i) ? kFloatNoData : sign * e.values[i]));
        }
    }
    for (std::size_t i = 0; i < property_files->size(); ++i) {
        auto o = data_file(files, (*property_files)[i]);
        if (!o) return std::unexpected(std::move(o.error()));
        // The files were created in property order, so index i names the same property in both
        // lists.
        GOCAD_TRY(write_property_values(**o, meta.properties[i]));
    }
    return {};
}

// Writes the SGrid's header and opens its data files, returning their streams with the sizes that
// the later steps need. It doesn't compare the property and point counts with the bounds;
// write_s_grid does that before calling. Flag streams stay null when there is nothing to write to
// them, and the caller tests for that.
Result<SGridHead> write_s_grid_head(FileWriter& files, OutputStream& out, const BufferedGeometry& object,
                                    const std::string& header_name, const tev_geometry::BufferedSGrid& grid,
                                    bool write_feature_attributes) {
    const auto& meta = grid.metadata;
    SGridHead head;
    head.time = meta.temporal_z_axis;
    const Sizes n = sizes_of(grid.bounds);
    head.u = n.u;
    head.v = n.v;
    head.w = n.w;
    auto nodes = product(n.u, n.v, n.w);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    head.nodes = *nodes;
    head.per_node = grid.prop_alignment == tev_geometry::GridPropertyAlignment::Point;
    // Cells lie between nodes, so 4 by 3 by 2 nodes make 3 * 2 * 1 = 6 cells, and an axis with a
    // single node makes none. The test for 0 keeps an empty axis from wrapping around to a huge
    // count.
    auto cells_of = [](std::uint64_t c) { return c == 0 ? 0 : c - 1; };
    auto cells = product(cells_of(n.u), cells_of(n.v), cells_of(n.w));
    if (!cells) return std::unexpected(std::move(cells.error()));
    head.cells = *cells;

    GOCAD_TRY(write_header(out, object, header_name, "SGrid", write_feature_attributes));
    GOCAD_TRY(line(out, "AXIS_NAME axis-1 axis-2 axis-3"));
    GOCAD_TRY(line(out, "AXIS_UNIT \"unitless\" \"unitless\" \"unitless\""));
    GOCAD_TRY(line(out, "AXIS_TYPE even even even"));
    GOCAD_TRY(linef(out, "AXIS_N {} {} {}", n.u, n.v, n.w));
    GOCAD_TRY(linef(out, "PROP_ALIGNMENT {}", head.per_node ? "POINTS" : "CELLS"));
    GOCAD_TRY(line(out, ""));

    auto property_files = create_property_files(files, meta.name, meta.properties);
    if (!property_files) return std::unexpected(std::move(property_files.error()));
    auto points_file = create_keyed(files, meta.name + "__points");
    if (!points_file) return std::unexpected(std::move(points_file.error()));
    // Single precision moves UTM coordinates by up to a quarter metre:
    // points go out as doubles.
    GOCAD_TRY(line(out, "BINARY_POINTS_IN_DOUBLE_PRECISION 1"));
    GOCAD_TRY(line(out, "POINTS_OFFSET 0"));
    GOCAD_TRY(linef(out, "POINTS_FILE {}", points_file->file_name));
    std::optional<DataFile> node_flag_file;
    if (grid.flags) {
        auto created = create_keyed(files, meta.name + "__flags");
        if (!created) return std::unexpected(std::move(created.error()));
        node_flag_file = *created;
        GOCAD_TRY(line(out, "FLAGS_OFFSET 0"));
        GOCAD_TRY(linef(out, "FLAGS_FILE {}", node_flag_file->file_name));
    }
    std::optional<DataFile> region_file;
    if (grid.region_flags && !grid.region_flags->regions.empty()) {
        auto created = create_keyed(files, meta.name + "__region_flags");
        if (!created) return std::unexpected(std::move(created.error()));
        // An SGrid's region flags belong to its cells.
        auto kept = grid_helper::write_region_flags_block(out, created->file_name, *cells, grid.region_flags, true);
        if (!kept) return std::unexpected(std::move(kept.error()));
        if (*kept) region_file = std::move(*created);
    } else if (grid.region_flags) {
        GOCAD_TRY(grid_helper::write_region_flags_block(out, "", *cells, grid.region_flags, true));
    }
    GOCAD_TRY(grid_helper::write_property_blocks(out, names_of(*property_files), meta.properties, 0, "Gocad SGrid"));

    // The data files, open for the data phase.
    if (region_file) {
        auto d = data_file(files, *region_file);
        if (!d) return std::unexpected(std::move(d.error()));
        head.region_flags = std::move(*d);
    }
    auto points = data_file(files, *points_file);
    if (!points) return std::unexpected(std::move(points.error()));
    head.points = std::move(*points);
    if (node_flag_file) {
        auto d = data_file(files, *node_flag_file);
        if (!d) return std::unexpected(std::move(d.error()));
        head.node_flags = std::move(*d);
    }
    // Streams are added in property order, which write_s_grid relies on when it pairs them with
    // the properties by index.
    for (const auto& f : *property_files) {
        auto d = data_file(files, f);
        if (!d) return std::unexpected(std::move(d.error()));
        head.properties.push_back(std::move(*d));
    }
    return head;
}

// Writes one SPLIT line: the node's grid position, where it moves to, its running number and a 0
// or 1 for each cell entry telling whether it is shifted. The destination's z gets the same sign
// flip for time as the points do.
Result<void> write_split_node(OutputStream& out, const SGridHead& head, const tev_geometry::FullSplitNode& s,
                              std::uint64_t number) {
    // Besides refusing bad indices this protects the divisions below: if u or v is 0, nodes is 0
    // too and no index passes.
    if (s.vertex_index >= head.nodes) return tev_helper::fail("Split node points to an out of bounds point on SGrid");
    // Grid-relative indices: the readers number nodes from 0.
    const std::uint64_t uv = head.u * head.v;
    const std::uint64_t i = s.vertex_index;
    // u runs fastest, then v, then w. With u = 4 and v = 3 a layer has 12 nodes, so index 17
    // leaves 5 within its layer: u = 5 % 4 = 1, v = 5 / 4 = 1 and w = 17 / 12 = 1.
    const std::uint64_t u = (i % uv) % head.u, v = (i % uv) / head.u, w = i / uv;
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "SPLIT {}  {}  {}  {} {} {}  {}", u, v, w, Num{s.destination.x},
                   Num{s.destination.y}, Num{head.time ? -s.destination.z : s.destination.z}, number);
    for (const bool c : s.shifted_cells) fmt::format_to(std::back_inserter(text), " {}", c ? 1 : 0);
    text.append(std::string_view(" \n"));
    return out.write(std::string_view(text.data(), text.size()));
}

// Three values with no separator, in the double precision that the header announces with
// BINARY_POINTS_IN_DOUBLE_PRECISION. For time, z is negated, as it is for split nodes.
Result<void> write_point(OutputStream& out, const SGridHead& head, const tev_geometry::Point& p) {
    GOCAD_TRY(put_be(out, p.x));
    GOCAD_TRY(put_be(out, p.y));
    return put_be(out, head.time ? -p.z : p.z);
}

// Writes a whole SGrid held in memory. The checks run before write_s_grid_head, so a mismatch is
// reported before any header text or data file exists for the grid.
Result<void> write_s_grid(FileWriter& files, OutputStream& out, const BufferedGeometry& object,
                          const std::string& header_name, const tev_geometry::BufferedSGrid& grid,
                          bool write_feature_attributes) {
    const auto& meta = grid.metadata;
    const Sizes n = sizes_of(grid.bounds);
    auto nodes = product(n.u, n.v, n.w);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    const bool per_node = grid.prop_alignment == tev_geometry::GridPropertyAlignment::Point;
    auto cells_of = [](std::uint64_t c) { return c == 0 ? 0 : c - 1; };
    auto cells = product(cells_of(n.u), cells_of(n.v), cells_of(n.w));
    if (!cells) return std::unexpected(std::move(cells.error()));
    // Properties are all attached to nodes or all to cells: 4 by 3 by 2 nodes need 24 values per
    // property in the first case and 6 in the second.
    GOCAD_TRY(check_counts(meta.properties, per_node ? *nodes : *cells));
    if (grid.points.size() != *nodes) {
        return tev_helper::failf("The SGrid holds {} points, its bounds need {}", grid.points.size(), *nodes);
    }
    // The header gives only the offset and the file for node flags and no record size, so records
    // of another size could not be announced to a reader.
    if (grid.flags && (grid.flags->flag_esize != 4 || grid.flags->flag_data.size() != 4 * *nodes)) {
        return tev_helper::failf("The SGrid's node flags hold {} bytes of {}-byte records, its {} nodes need 4 each",
                                 grid.flags->flag_data.size(), grid.flags->flag_esize, *nodes);
    }

    auto head = write_s_grid_head(files, out, object, header_name, grid, write_feature_attributes);
    if (!head) return std::unexpected(std::move(head.error()));

    // Data phase.
    if (head->region_flags) {
        const auto& bytes = grid.region_flags->flag_data.get();
        GOCAD_TRY(head->region_flags->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    for (const auto& p : grid.points) GOCAD_TRY(write_point(*head->points, *head, p));
    if (head->node_flags) {
        const auto& bytes = grid.flags->flag_data.get();
        GOCAD_TRY(head->node_flags->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    std::uint64_t number = 1;
    // Split nodes are numbered from 1 in stored order, while the grid positions in the same line
    // count from 0.
    for (const auto& s : grid.split_nodes.vec) GOCAD_TRY(write_split_node(out, *head, s, number++));
    for (const auto& face : grid.split_faces) GOCAD_TRY(s_grid::write_split_face(out, face));
    for (std::size_t i = 0; i < head->properties.size(); ++i) {
        GOCAD_TRY(write_property_values(*head->properties[i], meta.properties[i]));
    }
    return {};
}

} // namespace detail

namespace s_grid {

namespace {

// Pairs cell numbers and directions by position and checks each cell before it is added. finish
// writes the last, partly filled row, so it must be the final step.
Result<void> write_entries(OutputStream& out, const tev_geometry::BufferedSplitFace& face, bool with_signs) {
    detail::FaceEntries entries(with_signs);
    const std::size_t n = std::min(face.cell_indices.size(), face.cell_orientations.size());
    for (std::size_t i = 0; i < n; ++i) {
        GOCAD_TRY(detail::check_face_cell(face.name, face.cell_indices[i]));
        GOCAD_TRY(entries.add(out, face.cell_indices[i], face.cell_orientations[i]));
    }
    return entries.finish(out);
}

} // namespace

Result<void> write_split_face(OutputStream& out, const tev_geometry::BufferedSplitFace& face) {
    const std::string name = detail::cleaned(clean_word(face.name), "split face name");
    const std::uint64_t count = face.cell_indices.size();
    // A face without sides is declared by FACE_SET alone, with its
    // directions' signs; a sided face by both blocks, the readers taking
    // the signed SIDED_FACE_SET.
    GOCAD_TRY(detail::linef(out, "FACE_SET {} {}", name, count));
    // Signs go into this block only when no sided block follows. Cell 7 with direction 1 reads
    // "0-" after the tab for an unsided face; a sided face has "0 " here and "0-" in the
    // SIDED_FACE_SET below.
    GOCAD_TRY(write_entries(out, face, !face.sided));
    if (!face.sided) return {};
    GOCAD_TRY(detail::linef(out, "SIDED_FACE_SET {} {}", name, count));
    return write_entries(out, face, true);
}

} // namespace s_grid

} // namespace tev_writers::gocad
