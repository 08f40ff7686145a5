/*
 * Reads JSON values into C++ types and words the reason when a value does not fit. The readers in
 * detail check the JSON type before fetching the value, then the range, and return failures as
 * std::unexpected instead of throwing. Their messages come from the invalid_* and unknown_variant
 * builders, which take the wording of the offending value from describe_found or describe_kind.
 */
#include "dak/records/reader.hpp"

#include "tev_helper/number_text.hpp"
#include "tev_helper/quoted.hpp"

#include <cmath>

namespace dak::records {

namespace {

// A floating-point number in a message always shows that it is one: 4.0,
// not 4, so that "expected i64" next to it makes sense to the reader.
std::string found_float_text(double value) {
    std::string text = tev_helper::number_text(value);
    // NaN and infinity get no suffix.
    if (std::isfinite(value) && text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

} // namespace

// Includes the value itself for scalars, such as "integer `5`", but only the kind for arrays,
// objects and binary data.
std::string describe_found(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // The JSON library stores non-negative parsed integers as unsigned and negative ones as
    // signed, so each needs its own fetch.
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + tev_helper::integer_text(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + found_float_text(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + tev_helper::quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
    }
    return "unit";
}

// Names the kind without any content, so that messages built from it do not repeat the value.
std::string describe_kind(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
    }
    return "unit";
}

Reason invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + describe_found(value) + ", expected " + std::string(expected);
}

// Same wording as invalid_type, but a string shows up only as "string", not with its text.
Reason invalid_type_hidden(const Json& value, std::string_view expected) {
    return "invalid type: " + describe_kind(value) + ", expected " + std::string(expected);
}

// For values of the right kind that are out of range or malformed. The found part arrives already
// worded, such as "integer `300`".
Reason invalid_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

Reason invalid_length(std::size_t count, std::string_view expected) {
    return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

Reason missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

Reason unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string out = "unknown variant `" + std::string(name) + "`, expected ";
    auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    // Replaces the whole text, since "expected" would have nothing after it. Otherwise one name
    // gives "expected `a`", two give "`a` or `b`", and three give "one of `a`, `b`, `c`".
    if (names.empty()) {
        out = "unknown variant `" + std::string(name) + "`, there are no variants";
    } else if (names.size() == 1) {
        out += quoted(names[0]);
    } else if (names.size() == 2) {
        out += quoted(names[0]) + " or " + quoted(names[1]);
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i != 0) {
                out += ", ";
            }
            out += quoted(names[i]);
        }
    }
    return out;
}

Reason no_variant_matched(std::string_view untagged_name) {
    return "data did not match any variant of untagged enum " + std::string(untagged_name);
}

namespace detail {

// Nothing is converted: the number 5 is an invalid type here, not "5".
Read<std::string> read_string(const Json& value) {
    if (!value.is_string()) {
        return std::unexpected(invalid_type(value, "a string"));
    }
    return value.get<std::string>();
}

Read<bool> read_bool(const Json& value) {
    if (!value.is_boolean()) {
        return std::unexpected(invalid_type(value, "a boolean"));
    }
    return value.get<bool>();
}

// Expects min <= 0 <= max: the unsigned branch checks only the upper bound and casts max to
// unsigned. With max 127, the value 300 is reported as an invalid value, while a string or 1.5 is
// an invalid type.
Read<std::int64_t> read_signed(const Json& value, std::int64_t min, std::int64_t max,
                               std::string_view type_name) {
    // Must be tested first, because is_number_integer also holds for unsigned numbers. A value
    // above the int64 range would otherwise be fetched as signed and lose its meaning.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(max)) {
            return std::unexpected(invalid_value("integer `" + std::to_string(v) + "`", type_name));
        }
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < min || v > max) {
            return std::unexpected(invalid_value("integer `" + tev_helper::integer_text(v) + "`", type_name));
        }
        return v;
    }
    return std::unexpected(invalid_type(value, type_name));
}

Read<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view type_name) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > max) {
            return std::unexpected(invalid_value("integer `" + std::to_string(v) + "`", type_name));
        }
        return v;
    }
    // Unsigned numbers have returned by now, so this is a signed one, such as a parsed -1. It has
    // the right kind but not the right range, hence an invalid value and not an invalid type.
    if (value.is_number_integer()) {
        return std::unexpected(
            invalid_value("integer `" + tev_helper::integer_text(value.get<std::int64_t>()) + "`", type_name));
    }
    return std::unexpected(invalid_type(value, type_name));
}

Read<double> read_f64(const Json& value, std::string_view type_name) {
    if (value.is_number_float()) {
        return value.get<double>();
    }
    // Integers are accepted as well, so 4 reads as 4.0. Beyond 2^53 the conversion may round.
    if (value.is_number_unsigned()) {
        return static_cast<double>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<double>(value.get<std::int64_t>());
    }
    return std::unexpected(invalid_type(value, type_name));
}

// Accepts a variant without data in two forms, "name" or {"name": null}, and returns its position
// in names. The order of names therefore matters to whoever maps the index back.
Read<std::size_t> read_enum_index(const Json& value, std::span<const std::string_view> names) {
    auto find = [&](const std::string& name) -> Read<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                return i;
            }
        }
        return std::unexpected(unknown_variant(name, names));
    };
    if (value.is_string()) {
        return find(value.get_ref<const std::string&>());
    }
    if (value.is_object()) {
        // An empty object is refused here too, which is what allows begin() to be read below.
        if (value.size() != 1) {
            return std::unexpected(invalid_value("map", "map with a single key"));
        }
        const auto it = value.begin();
        // An unknown name is reported before a bad value.
        auto index = find(it.key());
        if (!index) {
            return index;
        }
        // The variants carry no data, so {"name": 1} fails with "invalid type: integer `1`,
        // expected unit".
        if (!it.value().is_null()) {
            return std::unexpected(invalid_type(it.value(), "unit"));
        }
        return index;
    }
    return std::unexpected(invalid_type(value, "string or map"));
}

} // namespace detail

} // namespace dak::records
