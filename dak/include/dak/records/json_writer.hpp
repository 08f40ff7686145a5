#pragma once

// Compact JSON writing of the result records, over the project's JSON
// writer (`tev_helper/json_writer.hpp`): keys in the order of the record's
// field table, optional fields left out when they have no value,
// enumerations as their names, untagged values as the chosen alternative.
// Everything else (texts, numbers, lists, maps, variants) is written as the
// shared writer writes it.

#include <string>
#include <tuple>
#include <type_traits>

#include "dak/records/reader.hpp"
#include "tev_helper/json_writer.hpp"

namespace tev_helper {

template <dak::records::Record R>
struct JsonWriter<R> {
    static void write(std::string& out, const R& record) {
        out += '{';
        bool first = true;
        std::apply(
            [&](const auto&... field) {
                auto one = [&](const auto& f) {
                    const auto& member = record.*f.member;
                    if constexpr (dak::records::is_optional_v<std::remove_cvref_t<decltype(member)>>) {
                        if (!member) return;
                    }
                    if (!first) out += ',';
                    first = false;
                    append_json_string(out, f.key);
                    out += ':';
                    write_json(out, member);
                };
                (one(field), ...);
            },
            dak::records::RecordTraits<R>::fields);
        out += '}';
    }
};

template <dak::records::Enumeration E>
struct JsonWriter<E> {
    static void write(std::string& out, E value) { append_json_string(out, dak::records::enum_name(value)); }
};

template <dak::records::Untagged T>
struct JsonWriter<T> {
    static void write(std::string& out, const T& value) {
        write_json(out, value.*dak::records::UntaggedTraits<T>::member);
    }
};

} // namespace tev_helper

namespace dak::records {

using tev_helper::to_json;
using tev_helper::write_json;

} // namespace dak::records
