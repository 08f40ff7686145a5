/*
 * Writes the property columns of a geometry as binary files and gathers, for each column, a record
 * of what was written. write_property_data walks the properties in order and write_properties
 * picks a column writer by type: numbers become 32-bit floats plus a file of no-data flags, bools
 * one byte per row, strings 64-bit indices plus a JSON table of the distinct texts. The column
 * writers add file names, the no-data count and the table size to the same PropertyMetadata that
 * write_properties began with alignment and count. The serialize functions turn such records into
 * JSON and leave out the optional fields that were not set. The first error ends the walk and is
 * returned.
 */
#include "tev_writers/tev_web/properties.hpp"
#include "tev_writers/writer_error.hpp"

#include "block_writer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace tev_writers::tev_web {

// Every file of a property is finished once its column is written: a
// second property of the same name gets files of its own ("_1") instead of
// appending to the first one's, which its record would no longer describe.
namespace {

using tev_geometry::CachedPropertyContainer;
using tev_geometry::PropertyType;
using tev_geometry::Row;
using tev_helper::JsonTextWriter;
using tev_helper::Result;
using tev_writers::file_writer::FileWriter;
using tev_writers::file_writer::OutputStream;

// Copies the value's eight bytes as they lie in memory, with no change of byte order: on a
// little-endian host 258 becomes 02 01 00 00 00 00 00 00.
Result<void> put_u64(OutputStream& out, std::uint64_t value) {
    return out.write(std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
}

// Integer bounds go out as integers and not through a double, so a large value keeps all its
// digits; 9007199254740993, for one, has no double of its own.
void put_bound(JsonTextWriter& json, const PropertyMetadata::Bound& bound) {
    if (const auto* i = std::get_if<std::int64_t>(&bound)) {
        json.integer(*i);
    } else {
        json.number(std::get<double>(bound));
    }
}

// A float bound the viewer can read: a value that is not finite has no
// JSON number, so the key is left out.
std::optional<PropertyMetadata::Bound> finite_bound(double value) {
    // An infinity in a column does win the comparisons that gather the range, so it is stopped
    // here, and only on its own side: the values 1, 2 and +infinity give a min_value of 1 and no
    // max_value.
    if (!std::isfinite(value)) return std::nullopt;
    return PropertyMetadata::Bound(value);
}

// Calls `visit(present, value)` for every row: straight over the values
// and the missing bits where the column keeps them so, through the
// column's iterator otherwise.
template <typename V, typename Visit>
Result<void> each_row(const CachedPropertyContainer<V>& column, Visit&& visit) {
    if (const auto* masked = column->masked()) {
        // The shorter of the two lengths limits the loop, so neither the values nor the bits are
        // read past their end.
        const std::size_t n = std::min(masked->values.size(), masked->missing.size());
        for (std::size_t i = 0; i < n; ++i) {
            // The first error from `visit` ends the walk and is returned unchanged; the rows after
            // it are not visited.
            if (auto r = visit(!masked->missing.get(i), masked->values[i]); !r) return r;
        }
        return {};
    }
    auto rows = column->iter();
    Row<V> row;
    while (rows->next(row)) {
        // A missing row is visited too, with a default value that carries no meaning, so that the
        // visitor can put out one entry per row and positions stay in step with the column.
        if (auto r = row ? visit(true, *row) : visit(false, V{}); !r) return r;
    }
    return {};
}

// Walks a number column once for the value file and once for the flags;
// `as_f32` converts a present value and `bounds` folds it into the range.
template <typename V, typename ToF32, typename Fold>
Result<void> write_number_column(FileWriter& files, const std::string& base, const CachedPropertyContainer<V>& column,
                                 PropertyMetadata& meta, ToF32 as_f32, Fold fold) {
    // The file holds one float per row, missing rows included, so row k starts at byte 4k. Its
    // name is taken from what the FileWriter hands back, not built from `base`, because a repeated
    // property name ends up in a file with another name.
    auto values = files.file_for_single_extension(base, "bin");
    if (!values) return std::unexpected(std::move(values.error()));
    meta.property_value_data = values->file_name;
    if (const auto* masked = column->masked()) {
        // Straight over the stored values: a block of floats at a time.
        const std::size_t n = std::min(masked->values.size(), masked->missing.size());
        // 8192 floats take 32 KiB, which still fits in a local array. The last block is cut to
        // what is left: 20000 rows go out as 8192, 8192 and 3616.
        constexpr std::size_t kRows = 8192;
        std::array<float, kRows> block;
        for (std::size_t at = 0; at < n; at += kRows) {
            const std::size_t m = std::min(kRows, n - at);
            for (std::size_t i = 0; i < m; ++i) {
                if (masked->missing.get(at + i)) {
                    // A missing row gets a filler to hold its place but never reaches `fold`, so
                    // the filler cannot become a bound. Missing rows are counted in this pass
                    // only; the flags pass below must not count them again.
                    ++meta.no_data_count;
                    block[i] = kMissingNumber;
                } else {
                    const V& value = masked->values[at + i];
                    // `fold` sees the value in its own type, before it is narrowed to a float, so
                    // the bounds stay exact: the Int64 16777217 is stored as the float 16777216
                    // but can still stand as 16777217 in max_value.
                    fold(value);
                    block[i] = as_f32(value);
                }
            }
            // The length follows m and not the size of the array, since in a short last block the
            // tail still holds floats of the round before, or none at all.
            if (auto r = values->stream->write(std::string_view(reinterpret_cast<const char*>(block.data()), 4 * m));
                !r) {
                return tev_helper::with_context(std::move(r), "while writing the values of " + base);
            }
        }
    } else {
        BlockWriter out(*values->stream);
        // Without stored values to index, the rows come one by one, but the rules are those of the
        // branch above: fold present values only, count the missing ones, put out one float for
        // either.
        auto walked = each_row(column, [&](bool present, const V& value) {
            if (present) {
                fold(value);
                return out.put(as_f32(value));
            }
            ++meta.no_data_count;
            return out.put(kMissingNumber);
        });
        // The flush runs only after a walk without error, and its result takes the place of the
        // walk's, so the one test below covers both. Values still held in the BlockWriter have to
        // be out before the stream is let go.
        if (walked) walked = out.flush();
        if (!walked) return tev_helper::with_context(std::move(walked), "while writing the values of " + base);
    }
    // The stream is given up before close_entry is called for the same name and extension; the
    // other column writers keep this order too.
    values->stream.reset();
    if (auto r = files.close_entry(base, "bin"); !r) return r;
    // The flags are needed because a present value may turn into the same float as kMissingNumber;
    // the value file alone could not tell the two apart.
    auto flags = files.file_for_single_extension(base + "_nodataflags", "bin");
    if (!flags) return std::unexpected(std::move(flags.error()));
    meta.property_no_data_flags = flags->file_name;
    if (const auto* masked = column->masked()) {
        // A block of flags at a time, straight from the missing bits.
        const std::size_t n = std::min(masked->values.size(), masked->missing.size());
        // 65536 flags are kept on the heap, and no more than the column has rows. For an empty
        // column the vector is empty, the loop does not run and the file gets no flags.
        constexpr std::size_t kRows = 1U << 16;
        std::vector<char> block(std::min(kRows, n));
        for (std::size_t at = 0; at < n; at += kRows) {
            const std::size_t m = std::min(kRows, n - at);
            // These are the byte values 1 for missing and 0 for present, not the digits as text.
            for (std::size_t i = 0; i < m; ++i) block[i] = masked->missing.get(at + i) ? '\1' : '\0';
            if (auto r = flags->stream->write(std::string_view(block.data(), m)); !r) {
                return tev_helper::with_context(std::move(r), "while writing the no-data flags of " + base);
            }
        }
    } else {
        BlockWriter out(*flags->stream);
        // The second walk neither folds nor counts, as the bounds and no_data_count are complete
        // by now. It starts a fresh iterator and relies on getting the same rows in the same order
        // as the first walk, or the flags would not match the values.
        auto walked = each_row(column, [&](bool present, const V&) { return out.put(present ? '\0' : '\1'); });
        if (walked) walked = out.flush();
        if (!walked) return tev_helper::with_context(std::move(walked), "while writing the no-data flags of " + base);
    }
    flags->stream.reset();
    return files.close_entry(base + "_nodataflags", "bin");
}

// A bool column has no flags file and no bounds: the value byte itself marks a missing row, so
// kMissingBool must differ from 0 and 1. The rows true, missing, false give the bytes 1,
// kMissingBool, 0 and a no_data_count of 1.
Result<void> write_bool_column(FileWriter& files, const std::string& base, const CachedPropertyContainer<bool>& column,
                               PropertyMetadata& meta) {
    auto values = files.file_for_single_extension(base, "bin");
    if (!values) return std::unexpected(std::move(values.error()));
    meta.property_value_data = values->file_name;
    auto rows = column->iter();
    Row<bool> row;
    while (rows->next(row)) {
        if (!row) ++meta.no_data_count;
        const char byte = row ? static_cast<char>(*row ? 1 : 0) : static_cast<char>(kMissingBool);
        if (auto r = values->stream->put(byte); !r) {
            return tev_helper::with_context(std::move(r), "while writing the values of " + base);
        }
    }
    values->stream.reset();
    return files.close_entry(base, "bin");
}

// Each row becomes the position of its text in a table that is written afterwards. The rows "b",
// "a", missing, "b" give the indices 0, 1, 2, 0, the table ["b","a",null], a lookup_table_size of
// 3 and a no_data_count of 1.
Result<void> write_string_column(FileWriter& files, const std::string& base,
                                 const CachedPropertyContainer<std::string>& column, PropertyMetadata& meta) {
    auto values = files.file_for_single_extension(base, "bin");
    if (!values) return std::unexpected(std::move(values.error()));
    meta.property_value_data = values->file_name;
    // Distinct texts in order of first appearance; the views point into
    // the column, which nobody changes while it is written.
    std::unordered_map<std::string_view, std::uint64_t> index;
    // `index` finds the number of a text and `table` keeps the order for the JSON file. The two
    // grow together, except that the entry for missing rows stands in `table` only.
    std::vector<std::optional<std::string_view>> table;
    std::optional<std::uint64_t> missing_index;
    auto rows = column->iter();
    Row<std::string> row;
    while (rows->next(row)) {
        std::uint64_t at = 0;
        if (!row) {
            ++meta.no_data_count;
            // All missing rows share one null entry, made when the first of them turns up; a
            // column without missing rows gets none.
            if (!missing_index) {
                missing_index = table.size();
                table.push_back(std::nullopt);
            }
            at = *missing_index;
        } else {
            // For a known text try_emplace changes nothing and `found` gives its old number. For a
            // new one the number is table.size() before the push_back below, which is the very
            // position that push_back fills.
            const auto [found, fresh] = index.try_emplace(*row, table.size());
            if (fresh) table.push_back(row);
            at = found->second;
        }
        if (auto r = put_u64(*values->stream, at); !r) {
            return tev_helper::with_context(std::move(r), "while writing the values of " + base);
        }
    }
    values->stream.reset();
    if (auto r = files.close_entry(base, "bin"); !r) return r;
    // The lookup file can be begun only now, since the table is not complete until the last row
    // has been read.
    const std::string lookup_name = base + "_lookup";
    auto lookup = files.file_for_single_extension(lookup_name, "json");
    if (!lookup) return std::unexpected(std::move(lookup.error()));
    OutputStream& out = *lookup->stream;
    // The JSON writer sends its text through a callback that refers to the lookup stream, so the
    // stream must stay open until finish() has returned.
    JsonTextWriter json(tev_helper::JsonMode::compact, tev_helper::JsonExponent::signed_plus,
                        [&out](std::string_view text) { return out.write(text); });
    json.begin_array();
    for (const auto& text : table) {
        if (!text) {
            json.null();
        } else {
            json.string(*text);
        }
    }
    json.end_array();
    if (auto r = json.finish(); !r) return tev_helper::with_context(std::move(r), "while writing " + lookup_name);
    // The record names the lookup file only once its text has been written without error.
    meta.property_lookup_table = lookup->file_name;
    meta.lookup_table_size = table.size();
    // The table is complete: the file is finished, not kept for appends.
    lookup->stream.reset();
    return files.close_entry(lookup_name, "json");
}

} // namespace

// The enumerator's number is the index into the table, so the names must stand in the order of the
// enumerators; 0 gives "Float32". at() throws for a number beyond the table.
std::string_view web_value_type_name(WebValueType type) {
    static constexpr std::array<std::string_view, 3> kNames{"Float32", "String", "Bool"};
    return kNames.at(static_cast<std::size_t>(type));
}

// Works by position like web_value_type_name: a name put in the middle without its enumerator
// would shift all names after it.
std::string_view web_property_type_name(WebPropertyType type) {
    static constexpr std::array<std::string_view, 10> kNames{
        "Int64", "Float32", "Float64", "Bool", "String", "VecInt64", "VecFloat64", "VecFloat32", "VecBool", "Timestamp"};
    return kNames.at(static_cast<std::size_t>(type));
}

// Writes the keys without the braces, so the caller must have an object open and may add keys of
// its own to it; serialize is the form that stands alone.
void PropertyMetadata::serialize_fields(JsonTextWriter& json) const {
    json.key("alignment");
    json.string(alignment == tev_geometry::MeshPropertyAlignment::Vertex ? "Vertex" : "Primitive");
    json.key("type");
    json.string(web_value_type_name(type));
    json.key("property_type");
    json.string(web_property_type_name(property_type));
    json.key("count");
    json.unsigned_integer(count);
    json.key("no_data_count");
    json.unsigned_integer(no_data_count);
    json.key("property_value_data");
    json.string(property_value_data);
    // Which of the optional keys below appear follows from the column writer: number columns have
    // flags and can have bounds, string columns have the lookup table and its size, bool columns
    // have none of them.
    if (property_no_data_flags) {
        json.key("property_no_data_flags");
        json.string(*property_no_data_flags);
    }
    if (property_lookup_table) {
        json.key("property_lookup_table");
        json.string(*property_lookup_table);
    }
    if (lookup_table_size) {
        json.key("lookup_table_size");
        json.unsigned_integer(*lookup_table_size);
    }
    if (min_value) {
        json.key("min_value");
        put_bound(json, *min_value);
    }
    if (max_value) {
        json.key("max_value");
        put_bound(json, *max_value);
    }
}

void PropertyMetadata::serialize(JsonTextWriter& json) const {
    json.begin_object();
    serialize_fields(json);
    json.end_object();
}

void serialize_property_map(const PropertyMetadataMap& map, JsonTextWriter& json) {
    json.begin_object();
    for (const auto& [name, meta] : map) {
        json.key(name);
        meta.serialize(json);
    }
    json.end_object();
}

namespace properties {

Result<std::pair<std::string, PropertyMetadata>> write_properties(FileWriter& files,
                                                                  const tev_geometry::Property& property,
                                                                  std::optional<std::string_view> suffix,
                                                                  std::optional<std::string_view> part) {
    // Only a write that ends well warns of what it left out.
    if (part) {
        report_column(files, *part, property.name());
    } else {
        report_column(files, property.name());
    }
    // The suffix goes into the file names only: "ore" with the suffix "_3" is written under
    // "ore_3", while the pair returned below still carries "ore".
    std::string base = property.name();
    if (suffix) base += *suffix;
    // `type` is set below for bool and string columns only; the number cases keep the value that
    // PropertyMetadata starts with.
    PropertyMetadata meta;
    meta.alignment = property.alignment;
    // The count covers missing rows as well, so the present ones number count minus no_data_count.
    meta.count = property.len();
    Result<void> written;
    const auto& data = property.data();
    // Each case takes the container that belongs to its type; std::get throws if the variant holds
    // another one, so type() and data() must agree.
    switch (property.type()) {
    case PropertyType::Integer: {
        meta.property_type = WebPropertyType::Int64;
        // The bounds start at the opposite ends of the range, so the first present value replaces
        // both: a lone 5 gives 5 and 5.
        std::int64_t lo = std::numeric_limits<std::int64_t>::max();
        std::int64_t hi = std::numeric_limits<std::int64_t>::min();
        written = write_number_column(
            files, base, std::get<CachedPropertyContainer<std::int64_t>>(data), meta,
            [](std::int64_t v) { return static_cast<float>(v); },
            [&](std::int64_t v) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            });
        // An integer is always finite, so these bounds do not need finite_bound and are kept as
        // integers.
        meta.min_value = lo;
        meta.max_value = hi;
        break;
    }
    case PropertyType::Float64: {
        meta.property_type = WebPropertyType::Float64;
        double lo = std::numeric_limits<double>::max();
        // The lowest double is -max(); min() is the smallest positive normal number, and with it a
        // column of negative values would keep an upper bound above zero.
        double hi = -std::numeric_limits<double>::max();
        written = write_number_column(
            files, base, std::get<CachedPropertyContainer<double>>(data), meta,
            [](double v) { return static_cast<float>(v); },
            [&](double v) {
                // NaN compares false both ways and never becomes a bound.
                if (v < lo) lo = v;
                if (v > hi) hi = v;
            });
        meta.min_value = finite_bound(lo);
        meta.max_value = finite_bound(hi);
        break;
    }
    case PropertyType::Float32: {
        meta.property_type = WebPropertyType::Float32;
        float lo = std::numeric_limits<float>::max();
        float hi = -std::numeric_limits<float>::max();
        written = write_number_column(
            files, base, std::get<CachedPropertyContainer<float>>(data), meta, [](float v) { return v; },
            [&](float v) {
                if (v < lo) lo = v;
                if (v > hi) hi = v;
            });
        // Bounds are held as doubles, and a float widens to a double without loss: the float
        // nearest 0.1 shows up as about 0.100000001490116.
        meta.min_value = finite_bound(static_cast<double>(lo));
        meta.max_value = finite_bound(static_cast<double>(hi));
        break;
    }
    case PropertyType::Timestamp: {
        meta.property_type = WebPropertyType::Timestamp;
        std::int64_t lo = std::numeric_limits<std::int64_t>::max();
        std::int64_t hi = std::numeric_limits<std::int64_t>::min();
        written = write_number_column(
            files, base, std::get<CachedPropertyContainer<tev_geometry::Timestamp>>(data), meta,
            [](const tev_geometry::Timestamp& v) { return static_cast<float>(tev_geometry::timestamp_to_millis(v)); },
            [&](const tev_geometry::Timestamp& v) {
                // The range is kept in integer milliseconds because the floats in the file are
                // coarse at this size: near 1700000000000 neighbouring floats lie 131072 ms apart.
                const std::int64_t ms = tev_geometry::timestamp_to_millis(v);
                lo = std::min(lo, ms);
                hi = std::max(hi, ms);
            });
        meta.min_value = lo;
        meta.max_value = hi;
        break;
    }
    case PropertyType::Bool:
        meta.type = WebValueType::Bool;
        meta.property_type = WebPropertyType::Bool;
        written = write_bool_column(files, base, std::get<CachedPropertyContainer<bool>>(data), meta);
        break;
    case PropertyType::String:
        meta.type = WebValueType::String;
        meta.property_type = WebPropertyType::String;
        written = write_string_column(files, base, std::get<CachedPropertyContainer<std::string>>(data), meta);
        break;
    default: {
        // The value file exists before the type is known to be unwritable.
        auto values = files.file_for_single_extension(base, "bin");
        if (!values) return std::unexpected(std::move(values.error()));
        return std::unexpected(column_type_refused("Web-viewer writer", property.name(), property.type()));
    }
    }
    // After a failed write the bounds set above may cover only some of the rows; the record is
    // dropped here and only the error goes on.
    if (!written) return std::unexpected(std::move(written.error()));
    return std::pair<std::string, PropertyMetadata>(property.name(), std::move(meta));
}

} // namespace properties

// The map is all or nothing: when one property fails, the records of those before it are dropped,
// though their files have already been written.
Result<PropertyMetadataMap> write_property_data(std::span<const tev_geometry::Property> properties, FileWriter& files,
                                                std::optional<std::string_view> suffix,
                                                std::optional<std::string_view> part) {
    PropertyMetadataMap map;
    for (const auto& property : properties) {
        auto written = properties::write_properties(files, property, suffix, part);
        if (!written) return std::unexpected(std::move(written.error()));
        map.insert(std::move(written->first), std::move(written->second));
    }
    return map;
}

} // namespace tev_writers::tev_web
