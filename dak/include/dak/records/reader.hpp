#pragma once

// Declarative reading of the command records from the generic JSON value that
// the command bridge hands us.
//
// A record declares its fields once, in a `RecordTraits<R>` table (name, key,
// member, kind); an enumeration its names in an `EnumTraits<E>` table; an
// untagged value its alternatives in an `UntaggedTraits<T>` table. Everything
// else (object and array forms, null, numbers, the reason texts the front end
// sees) is done here, so that the records of the 21 commands never repeat
// parsing code.
//
// Reading never converts between JSON types, walks an object's members in key
// order (the generic value keeps them sorted), reports the first value that
// cannot be read and only then the first missing field.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace dak::records {

using Json = nlohmann::json;

// Why a value could not be read; becomes the tail of the command's error text.
using Reason = std::string;

template <typename T>
using Read = std::expected<T, Reason>;

// ---------------------------------------------------------------------------
// Reason texts

// The offending value as the messages name it: null, boolean `true`,
// integer `5`, floating point `4.0`, string "text", sequence, map.
std::string describe_found(const Json& value);
// The same without the value itself (boolean, integer, string ...), for
// fields whose content must never reach a message.
std::string describe_kind(const Json& value);

Reason invalid_type(const Json& value, std::string_view expected);
Reason invalid_type_hidden(const Json& value, std::string_view expected);
Reason invalid_value(std::string_view found, std::string_view expected);
Reason invalid_length(std::size_t count, std::string_view expected);
Reason missing_field(std::string_view field);
Reason unknown_variant(std::string_view name, std::span<const std::string_view> names);
Reason no_variant_matched(std::string_view untagged_name);

// ---------------------------------------------------------------------------
// Declarations that records make

enum class Kind {
    required,  // must be given, null refused
    optional,  // may be absent or null (array form: element present, maybe null)
    defaulted, // may be absent, may be left off at the end of the array form
};

template <typename R, typename M>
struct Field {
    std::string_view key;
    M R::*member;
    Kind kind;
    // The value is a secret (a password, a URL that may carry credentials):
    // a reason about it never shows the value.
    bool secret = false;
};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
inline constexpr bool is_vector_v = is_vector<T>::value;

template <typename R, typename M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
    return {key, member, Kind::required};
}

template <typename R, typename M>
constexpr Field<R, M> optional(std::string_view key, M R::*member) {
    static_assert(is_optional_v<M>, "an optional field is held in a std::optional");
    return {key, member, Kind::optional};
}

// The default is the member's own initial value in a value-initialised record.
// A std::optional member also reads null as "not given".
template <typename R, typename M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
    return {key, member, Kind::defaulted};
}

template <typename R, typename M>
constexpr Field<R, M> secret(Field<R, M> field) {
    static_assert(std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>,
                  "only text fields are kept secret");
    field.secret = true;
    return field;
}

// Specialised per record: `name` (as in "struct Login") and `fields`, a tuple
// of Field values in field order (the order of the array form and of writing).
// A record that is only ever written as an object sets `object_form_only`.
template <typename R>
struct RecordTraits;

// Specialised per enumeration: `names`, in the order of the enumerators,
// which must count up from zero.
template <typename E>
struct EnumTraits;

// Specialised per untagged value: `name` and `member`, a pointer to a
// std::variant member whose alternatives are tried in order.
template <typename T>
struct UntaggedTraits;

template <typename T>
concept Record = requires { RecordTraits<T>::name; RecordTraits<T>::fields; };
template <typename T>
concept Enumeration = std::is_enum_v<T> && requires { EnumTraits<T>::names; };
template <typename T>
concept Untagged = requires { UntaggedTraits<T>::name; UntaggedTraits<T>::member; };

// ---------------------------------------------------------------------------
// Reading

template <typename T>
Read<T> read_value(const Json& value);

// The type's name as "expected ..." shows it.
template <typename T>
std::string expected_text();

template <Enumeration E>
constexpr std::string_view enum_name(E value) {
    return EnumTraits<E>::names[static_cast<std::size_t>(value)];
}

namespace detail {

Read<std::string> read_string(const Json& value);
Read<bool> read_bool(const Json& value);
Read<std::int64_t> read_signed(const Json& value, std::int64_t min, std::int64_t max,
                               std::string_view type_name);
Read<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view type_name);
Read<double> read_f64(const Json& value, std::string_view type_name);
// Index of the enumeration variant, or the reason.
Read<std::size_t> read_enum_index(const Json& value, std::span<const std::string_view> names);

template <typename Tuple, typename F, std::size_t... I>
bool for_each_until(const Tuple& tuple, F&& f, std::index_sequence<I...>) {
    // Stops at the first call that returns true.
    return (f(std::get<I>(tuple), std::integral_constant<std::size_t, I>{}) || ...);
}

template <typename Tuple, typename F>
bool for_each_until(const Tuple& tuple, F&& f) {
    return for_each_until(tuple, std::forward<F>(f),
                          std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <typename M>
struct field_value {
    using type = M;
};
template <typename M>
struct field_value<std::optional<M>> {
    using type = M;
};
template <typename M>
using field_value_t = typename field_value<M>::type;

// Reads one field's value into the record; the reason on failure.
template <typename R, typename M>
std::optional<Reason> read_field(const Field<R, M>& field, const Json& value, R& out) {
    using V = field_value_t<M>;
    if constexpr (is_optional_v<M>) {
        if (field.kind != Kind::required && value.is_null()) {
            (out.*field.member).reset();
            return std::nullopt;
        }
    }
    auto read = read_value<V>(value);
    if (!read) {
        if (field.secret) {
            return invalid_type_hidden(value, expected_text<V>());
        }
        return std::move(read.error());
    }
    out.*field.member = std::move(*read);
    return std::nullopt;
}

template <typename R>
Read<R> read_record(const Json& value) {
    using Traits = RecordTraits<R>;
    constexpr auto& fields = Traits::fields;
    constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;

    R out{};
    std::optional<Reason> failure;

    if (value.is_object()) {
        std::array<bool, count> given{};
        // The generic value keeps its members in ascending key order; a
        // member whose key names no field is passed over unread.
        for (auto it = value.begin(); it != value.end() && !failure; ++it) {
            const std::string& key = it.key();
            for_each_until(fields, [&](const auto& field, auto index) {
                if (field.key != key) {
                    return false;
                }
                failure = read_field(field, it.value(), out);
                given[index] = true;
                return true;
            });
        }
        if (failure) {
            return std::unexpected(std::move(*failure));
        }
        for_each_until(fields, [&](const auto& field, auto index) {
            if (!given[index] && field.kind == Kind::required) {
                failure = missing_field(field.key);
                return true;
            }
            return false;
        });
        if (failure) {
            return std::unexpected(std::move(*failure));
        }
        return out;
    }

    constexpr bool object_form_only = [] {
        if constexpr (requires { Traits::object_form_only; }) {
            return Traits::object_form_only;
        } else {
            return false;
        }
    }();
    if (!object_form_only && value.is_array()) {
        const std::size_t length = value.size();
        for_each_until(fields, [&](const auto& field, auto index) {
            if (index < length) {
                failure = read_field(field, value[index], out);
                return failure.has_value();
            }
            if (field.kind == Kind::defaulted) {
                return false;
            }
            failure = invalid_length(length, std::string("struct ") + std::string(Traits::name) +
                                                 " with " + std::to_string(count) + " elements");
            return true;
        });
        if (failure) {
            return std::unexpected(std::move(*failure));
        }
        if (length > count) {
            return std::unexpected(invalid_length(length, "fewer elements in array"));
        }
        return out;
    }

    return std::unexpected(invalid_type(value, std::string("struct ") + std::string(Traits::name)));
}

template <typename Variant, std::size_t I = 0>
std::optional<Variant> read_alternatives(const Json& value) {
    if constexpr (I == std::variant_size_v<Variant>) {
        return std::nullopt;
    } else {
        // The reasons of the failed alternatives are of no use to anyone.
        auto read = read_value<std::variant_alternative_t<I, Variant>>(value);
        if (read) {
            return Variant(std::in_place_index<I>, std::move(*read));
        }
        return read_alternatives<Variant, I + 1>(value);
    }
}

template <typename T>
constexpr bool dependent_false = false;

} // namespace detail

template <typename T>
std::string expected_text() {
    if constexpr (std::is_same_v<T, std::string>) {
        return "a string";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "a boolean";
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return "i32";
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return "i64";
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return "u16";
    } else if constexpr (std::is_same_v<T, float>) {
        return "f32";
    } else if constexpr (std::is_same_v<T, double>) {
        return "f64";
    } else if constexpr (is_vector_v<T>) {
        return "a sequence";
    } else if constexpr (Enumeration<T>) {
        return "string or map";
    } else if constexpr (Record<T>) {
        return std::string("struct ") + std::string(RecordTraits<T>::name);
    } else if constexpr (Untagged<T>) {
        return std::string("untagged enum ") + std::string(UntaggedTraits<T>::name);
    } else {
        static_assert(detail::dependent_false<T>, "no reader for this type");
    }
}

template <typename T>
Read<T> read_value(const Json& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return detail::read_string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return detail::read_bool(value);
    } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
        auto read = detail::read_signed(value, std::numeric_limits<T>::min(),
                                        std::numeric_limits<T>::max(), expected_text<T>());
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        return static_cast<T>(*read);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        auto read = detail::read_unsigned(value, std::numeric_limits<T>::max(), expected_text<T>());
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        return static_cast<T>(*read);
    } else if constexpr (std::is_same_v<T, double>) {
        return detail::read_f64(value, "f64");
    } else if constexpr (std::is_same_v<T, float>) {
        if (value.is_number_float()) {
            // Straight from the parsed double to the nearest float.
            return static_cast<float>(value.get<double>());
        }
        if (value.is_number_unsigned()) {
            return static_cast<float>(value.get<std::uint64_t>());
        }
        if (value.is_number_integer()) {
            return static_cast<float>(value.get<std::int64_t>());
        }
        return std::unexpected(invalid_type(value, "f32"));
    } else if constexpr (is_vector_v<T>) {
        if (!value.is_array()) {
            return std::unexpected(invalid_type(value, "a sequence"));
        }
        T out;
        out.reserve(value.size());
        for (const auto& element : value) {
            auto read = read_value<typename T::value_type>(element);
            if (!read) {
                return std::unexpected(std::move(read.error()));
            }
            out.push_back(std::move(*read));
        }
        return out;
    } else if constexpr (Enumeration<T>) {
        constexpr auto& names = EnumTraits<T>::names;
        auto index = detail::read_enum_index(value, std::span<const std::string_view>(names));
        if (!index) {
            return std::unexpected(std::move(index.error()));
        }
        return static_cast<T>(*index);
    } else if constexpr (Record<T>) {
        return detail::read_record<T>(value);
    } else if constexpr (Untagged<T>) {
        using Variant = std::remove_cvref_t<decltype(std::declval<T&>().*UntaggedTraits<T>::member)>;
        auto read = detail::read_alternatives<Variant>(value);
        if (!read) {
            return std::unexpected(no_variant_matched(UntaggedTraits<T>::name));
        }
        T out{};
        out.*UntaggedTraits<T>::member = std::move(*read);
        return out;
    } else {
        static_assert(detail::dependent_false<T>, "no reader for this type");
    }
}

} // namespace dak::records
