#pragma once

// Compact JSON writing of the result records: no white space, keys in the
// order of the record's field table, optional fields left out when they have
// no value, floats in their shortest form of their own width (an f32 0.8 is
// 0.8), non-finite floats as null, enumerations as their names, untagged
// values as the chosen alternative.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "dak/records/number_text.hpp"
#include "dak/records/reader.hpp"

namespace dak::records {

template <typename T>
void write_json(std::string& out, const T& value);

namespace detail {

template <typename T>
struct is_string_map : std::false_type {};
template <typename V, typename C, typename A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};

template <typename T>
struct is_variant : std::false_type {};
template <typename... A>
struct is_variant<std::variant<A...>> : std::true_type {};

void append_unsigned(std::string& out, std::uint64_t value);
void append_signed(std::string& out, std::int64_t value);

template <typename R>
void write_record(std::string& out, const R& record) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... field) {
            auto one = [&](const auto& f) {
                const auto& member = record.*f.member;
                if constexpr (is_optional_v<std::remove_cvref_t<decltype(member)>>) {
                    if (!member) {
                        return;
                    }
                }
                if (!first) {
                    out += ',';
                }
                first = false;
                append_json_string(out, f.key);
                out += ':';
                write_json(out, member);
            };
            (one(field), ...);
        },
        RecordTraits<R>::fields);
    out += '}';
}

} // namespace detail

template <typename T>
void write_json(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        append_json_string(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        append_json_number(out, value);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        detail::append_unsigned(out, value);
    } else if constexpr (std::is_integral_v<T>) {
        detail::append_signed(out, value);
    } else if constexpr (is_optional_v<T>) {
        if (value) {
            write_json(out, *value);
        } else {
            out += "null";
        }
    } else if constexpr (is_vector_v<T>) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                out += ',';
            }
            first = false;
            write_json(out, element);
        }
        out += ']';
    } else if constexpr (detail::is_string_map<T>::value) {
        out += '{';
        bool first = true;
        for (const auto& [key, element] : value) {
            if (!first) {
                out += ',';
            }
            first = false;
            append_json_string(out, key);
            out += ':';
            write_json(out, element);
        }
        out += '}';
    } else if constexpr (detail::is_variant<T>::value) {
        std::visit([&](const auto& alternative) { write_json(out, alternative); }, value);
    } else if constexpr (Enumeration<T>) {
        append_json_string(out, enum_name(value));
    } else if constexpr (Record<T>) {
        detail::write_record(out, value);
    } else if constexpr (Untagged<T>) {
        write_json(out, value.*UntaggedTraits<T>::member);
    } else {
        static_assert(detail::dependent_false<T>, "no writer for this type");
    }
}

template <typename T>
std::string to_json(const T& value) {
    std::string out;
    write_json(out, value);
    return out;
}

} // namespace dak::records
