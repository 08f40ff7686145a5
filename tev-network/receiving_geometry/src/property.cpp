/*
 * Decodes protobuf property messages into typed, optional entries, and converts between timestamps
 * and milliseconds. The public append functions take a message by value and pass it to convert,
 * which picks the buffer matching the requested type, extracts its values and hands them to walk.
 * There the missing bits are merged with the densely packed present values, and each entry goes to
 * a callback that stores it in a list or a column. Errors come back as Result; entries delivered
 * before an error stay where the callback put them.
 */
#include "tev_network/receiving_geometry/property.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "tev_helper/time.hpp"
#include "tev_helper/log.hpp"

namespace tev_network::receiving_geometry::property {

using tev_geometry::PropertyType;
using tev_helper::Result;

namespace {

constexpr const char* kTarget = "tev_network::receiving_geometry::property";
constexpr const char* kAlignText =
    "Failed to convert property data to bytes: The conversion failed because the address of the source is not a "
    "multiple of the alignment of the destination type.";
constexpr const char* kSizeText =
    "Failed to convert property data to bytes: The conversion failed because the source was incorrectly sized to "
    "complete the conversion into the destination type.";

// Caps the declared entry count at the bits that are really there, so bit_set never indexes past
// the string. A length of 10 with one byte gives min(10, 8) = 8 entries; an empty string gives 0
// whatever the length says.
std::uint64_t bit_length(std::uint64_t missing_length, const std::string& missing) {
    const std::uint64_t available = static_cast<std::uint64_t>(missing.size()) * 8;
    return std::min(missing_length, available);
}

// Bits are numbered from the lowest bit of each byte: 0x05 has bits 0 and 2 set. The caller must
// keep i below bit_length. The cast to unsigned char stops a byte of 0x80 or more from being
// sign-extended before the shift.
bool bit_set(const std::string& missing, std::uint64_t i) {
    return (static_cast<unsigned char>(missing[i / 8]) >> (i % 8)) & 1U;
}

// Walks the entries: `take(k)` hands out present value k (k counted over
// present entries), `push` receives each entry.
template <typename V, typename Values, typename Push>
Result<void> walk(const std::string& missing, std::uint64_t missing_length, Values& values, PropertyType type,
                  bool binary, Push&& push) {
    const std::uint64_t n = bit_length(missing_length, missing);
    std::size_t next = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        // A set bit means the entry is absent. It consumes no value, which is why next advances
        // separately from i.
        if (bit_set(missing, i)) {
            push(std::optional<V>{});
            continue;
        }
        // Fewer values than present entries is an error, reported with the same text as a wrong
        // type. The reverse is accepted: values left over after the last entry are ignored, so 3
        // entries over 4 values succeed.
        if (next >= values.size()) {
            if (binary) TEV_WARN(kTarget, "Got not enough data entries");
            return tev_helper::fail(mismatch_text(type));
        }
        // Strings and lists are moved out, which leaves the values vector unusable for a second
        // walk. Plain numbers and bools are copied; for bool, values[next] is a vector<bool> proxy
        // that converts to a real bool here.
        if constexpr (std::is_same_v<V, std::string> || requires { typename V::allocator_type; }) {
            push(std::optional<V>(std::move(values[next])));
        } else {
            push(std::optional<V>(values[next]));
        }
        ++next;
    }
    return {};
}

// Reinterprets the raw bytes as an array of T in host byte order. The number of values comes from
// the byte size; data_length merely says whether there is data at all, so 0 yields no values even
// when bytes are present.
template <typename T>
Result<std::vector<T>> binary_values(const ::BinaryEncodedPropertyBuffer& b) {
    std::vector<T> out;
    if (b.data_length() <= 0) return out;
    const auto& data = b.data();
    // A positive data_length with no bytes gets the alignment text. This test must come before the
    // size test, because 0 % sizeof(T) is 0 and would pass it.
    if (data.empty()) return tev_helper::fail(kAlignText);
    // Partial values are refused: 12 bytes for a 64-bit type leave a remainder of 4.
    if (data.size() % sizeof(T) != 0) return tev_helper::fail(kSizeText);
    out.resize(data.size() / sizeof(T));
    // Copying bytes avoids reading T through a string's buffer, which need not be aligned for T.
    std::memcpy(out.data(), data.data(), data.size());
    return out;
}

// Copies each repeated message's vec field into a vector of its own, keeping empty lists as empty
// vectors, so an empty list stays distinct from a missing entry.
template <typename L, typename E>
std::vector<std::vector<E>> lists_of(L& field) {
    std::vector<std::vector<E>> out;
    out.reserve(static_cast<std::size_t>(field.size()));
    for (auto& v : field) out.emplace_back(v.vec().begin(), v.vec().end());
    return out;
}

// The column's values of one message through `push`, by type.
template <typename Push>
Result<void> convert(PropertyType type, ::PropertyBuffer& buffer, Push&& push) {
    const auto mismatch = [&] { return tev_helper::fail(mismatch_text(type)); };
    // The tag is passed for its type alone; its value is unused. A tpe_ok of 0 or more demands
    // exactly that code, while -1 accepts every code except 1 and 2, the two that the float cases
    // claim. An Integer column therefore takes a buffer with tpe 7.
    auto binary = [&](auto tag, int tpe_ok) -> Result<void> {
        using T = decltype(tag);
        if (!buffer.has_binary_encoded_property_buffer()) return mismatch();
        const auto& b = buffer.binary_encoded_property_buffer();
        const int tpe = static_cast<int>(b.tpe());
        if (tpe_ok >= 0 ? tpe != tpe_ok : (tpe == 1 || tpe == 2)) return mismatch();
        auto values = binary_values<T>(b);
        if (!values) return std::unexpected(std::move(values.error()));
        return walk<T>(b.missing(), b.missing_length(), *values, type, true, push);
    };
    switch (type) {
    case PropertyType::Integer: return binary(std::int64_t{}, -1);
    case PropertyType::Float64: return binary(double{}, 2);
    case PropertyType::Float32: return binary(float{}, 1);
    // Timestamps travel as 64-bit integers and follow the same code rule as Integer, but each
    // value is range-checked and converted before it reaches push.
    case PropertyType::Timestamp: {
        if (!buffer.has_binary_encoded_property_buffer()) return mismatch();
        const auto& b = buffer.binary_encoded_property_buffer();
        const int tpe = static_cast<int>(b.tpe());
        if (tpe == 1 || tpe == 2) return mismatch();
        auto values = binary_values<std::int64_t>(b);
        if (!values) return std::unexpected(std::move(values.error()));
        // The callback of walk returns nothing, so the first conversion error is parked here.
        // Later entries are then skipped, though walk still runs to its end.
        std::optional<tev_helper::Error> bad;
        auto r = walk<std::int64_t>(b.missing(), b.missing_length(), *values, type, true,
                                    [&](std::optional<std::int64_t> ms) {
                                        if (bad) return;
                                        if (!ms) {
                                            push(std::optional<tev_geometry::Timestamp>{});
                                            return;
                                        }
                                        auto t = timestamp_from_millis(*ms);
                                        if (!t) {
                                            bad = std::move(t.error());
                                            return;
                                        }
                                        push(std::optional<tev_geometry::Timestamp>(*t));
                                    });
        // Checked before r, so an out-of-range timestamp takes precedence over a shortage of
        // values found later in the same walk.
        if (bad) return std::unexpected(std::move(*bad));
        return r;
    }
    case PropertyType::Bool: {
        if (!buffer.has_bool_buffer()) return mismatch();
        auto& b = *buffer.mutable_bool_buffer();
        std::vector<bool> values(b.bools().begin(), b.bools().end());
        return walk<bool>(b.missing(), b.missing_length(), values, type, false, push);
    }
    case PropertyType::String: {
        if (!buffer.has_string_buffer()) return mismatch();
        auto& b = *buffer.mutable_string_buffer();
        std::vector<std::string> values;
        values.reserve(static_cast<std::size_t>(b.strings_size()));
        // The strings are moved out of the message, so buffer must not be read for them
        // afterwards. The append functions own their copy of it, which makes this possible.
        for (auto& s : *b.mutable_strings()) values.push_back(std::move(s));
        return walk<std::string>(b.missing(), b.missing_length(), values, type, false, push);
    }
    case PropertyType::VecInt: {
        if (!buffer.has_vec_int_buffer()) return mismatch();
        auto& b = *buffer.mutable_vec_int_buffer();
        auto values = lists_of<decltype(b.ints()), std::int64_t>(b.ints());
        return walk<std::vector<std::int64_t>>(b.missing(), b.missing_length(), values, type, false, push);
    }
    case PropertyType::VecFloat64: {
        if (!buffer.has_vec_float64_buffer()) return mismatch();
        auto& b = *buffer.mutable_vec_float64_buffer();
        auto values = lists_of<decltype(b.floats()), double>(b.floats());
        return walk<std::vector<double>>(b.missing(), b.missing_length(), values, type, false, push);
    }
    case PropertyType::VecFloat32: {
        if (!buffer.has_vec_float32_buffer()) return mismatch();
        auto& b = *buffer.mutable_vec_float32_buffer();
        auto values = lists_of<decltype(b.floats()), float>(b.floats());
        return walk<std::vector<float>>(b.missing(), b.missing_length(), values, type, false, push);
    }
    case PropertyType::VecBool: {
        if (!buffer.has_vec_bool_buffer()) return mismatch();
        auto& b = *buffer.mutable_vec_bool_buffer();
        auto values = lists_of<decltype(b.bools()), bool>(b.bools());
        return walk<std::vector<bool>>(b.missing(), b.missing_length(), values, type, false, push);
    }
    }
    // Reached when type holds a number that matches none of the enumerators.
    return mismatch();
}

} // namespace

// Maps a numeric type code to the column type, with Integer for unknown codes such as 12. These
// codes differ from the ones convert compares inside a binary buffer: there 1 goes with Float32
// and 2 with Float64, here 1 is Float64 and 2 is Bool.
PropertyType property_type_of_tpe(int tpe) {
    switch (tpe) {
    case 0: return PropertyType::Integer;
    case 1: return PropertyType::Float64;
    case 2: return PropertyType::Bool;
    case 3: return PropertyType::String;
    case 4: return PropertyType::Float32;
    case 5: return PropertyType::VecInt;
    case 6: return PropertyType::VecFloat64;
    case 7: return PropertyType::VecBool;
    case 8: return PropertyType::VecFloat32;
    case 9: return PropertyType::Timestamp;
    default: return PropertyType::Integer;
    }
}

// Used both when the message holds another kind of buffer and when walk runs out of values, so the
// text alone does not tell the two apart.
const char* mismatch_text(PropertyType t) {
    switch (t) {
    case PropertyType::Integer: return "Expected int property but got something other";
    case PropertyType::Float64: return "Expected float (64-bit) property but got something other";
    case PropertyType::Float32: return "Expected float (32-bit) property but got something other";
    case PropertyType::Bool: return "Expected bool property but got something other";
    case PropertyType::String: return "Expected string property but got something other";
    case PropertyType::VecInt: return "Expected integer list property but got something other";
    case PropertyType::VecFloat64: return "Expected float (64-bit) list property but got something other";
    case PropertyType::VecFloat32: return "Expected float (32-bit) list property but got something other";
    case PropertyType::VecBool: return "Expected boolean list property but got something other";
    case PropertyType::Timestamp: return "Expected int property (for timestamps) but got something other";
    }
    return "Expected int property but got something other";
}

// Counts entries, missing ones included, from the bit string alone. No value is decoded, so a
// message can report a count here and still fail in convert. A message with no buffer set counts
// 0.
std::uint64_t entry_count(const ::PropertyBuffer& b) {
    switch (b.buffer_case()) {
    case ::PropertyBuffer::kBoolBuffer: return bit_length(b.bool_buffer().missing_length(), b.bool_buffer().missing());
    case ::PropertyBuffer::kStringBuffer:
        return bit_length(b.string_buffer().missing_length(), b.string_buffer().missing());
    case ::PropertyBuffer::kVecIntBuffer:
        return bit_length(b.vec_int_buffer().missing_length(), b.vec_int_buffer().missing());
    case ::PropertyBuffer::kVecFloat64Buffer:
        return bit_length(b.vec_float64_buffer().missing_length(), b.vec_float64_buffer().missing());
    case ::PropertyBuffer::kVecFloat32Buffer:
        return bit_length(b.vec_float32_buffer().missing_length(), b.vec_float32_buffer().missing());
    case ::PropertyBuffer::kVecBoolBuffer:
        return bit_length(b.vec_bool_buffer().missing_length(), b.vec_bool_buffer().missing());
    case ::PropertyBuffer::kBinaryEncodedPropertyBuffer:
        return bit_length(b.binary_encoded_property_buffer().missing_length(),
                          b.binary_encoded_property_buffer().missing());
    default: return 0;
    }
}

// Appends behind whatever out already holds and does not clear it. On failure the entries decoded
// before the fault remain in out.
Result<void> append_entries(PropertyType type, ::PropertyBuffer buffer, std::vector<tev_geometry::PropertyValue>& out) {
    return convert(type, buffer, [&](auto v) {
        using V = typename decltype(v)::value_type;
        // Naming the alternative explicitly stores the entry under its exact type, with no
        // implicit choice among the optional types of the variant.
        out.push_back(tev_geometry::PropertyValue{
            tev_geometry::PropertyValue::Variant(std::in_place_type<std::optional<V>>, std::move(v))});
    });
}

Result<void> append_to_column(PropertyType type, ::PropertyBuffer buffer, tev_geometry::PropertyData& column) {
    // This check has to precede the visit: the callback below drops entries of any other type
    // without an error.
    if (tev_geometry::type_of(column) != type) return tev_helper::fail("Property type mismatch");
    return std::visit(
        [&](auto& handle) -> Result<void> {
            auto& c = handle.make_mut();
            using C = std::decay_t<decltype(c)>;
            using V = typename C::value_type;
            return convert(type, buffer, [&](auto v) {
                // convert instantiates the callback for every property type, so the push has to
                // compile away where the entry type is not the column's.
                if constexpr (std::is_same_v<typename decltype(v)::value_type, V>) c.push(std::move(v));
            });
        },
        column);
}

// Both limits are inclusive: 8210266876799999 converts, and one millisecond more is refused before
// the geometry helper is called.
Result<tev_geometry::Timestamp> timestamp_from_millis(std::int64_t ms) {
    constexpr std::int64_t kMin = -8'334'601'228'800'000;
    constexpr std::int64_t kMax = 8'210'266'876'799'999;
    if (ms < kMin || ms > kMax) return tev_helper::fail("Out of bounds timestamp");
    return tev_geometry::timestamp_from_millis(ms);
}

std::int64_t timestamp_to_millis(const tev_geometry::Timestamp& t) { return tev_geometry::timestamp_to_millis(t); }

} // namespace tev_network::receiving_geometry::property
