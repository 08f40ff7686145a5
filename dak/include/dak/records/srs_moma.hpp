/*
 * Declares four request structs and, in the records namespace, the tables by which read_value
 * fills them from JSON. The JSON must spell the key texts of those tables, not the member names.
 * Table order matters too, because a payload may also arrive as an array whose elements are
 * matched to fields by position.
 */
#pragma once

// Payloads of add_srs, add_moma_element, add_moma_link and edit_moma_element.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "dak/records/reader.hpp"

namespace dak {

struct AddSrsPayload {
    std::string label;
    std::string code_type;
    std::string code_value;
    std::string param;

    friend bool operator==(const AddSrsPayload&, const AddSrsPayload&) = default;
};

struct AddMomaElementPayload {
    std::string label;
    std::int32_t owner_id = 0;

    friend bool operator==(const AddMomaElementPayload&, const AddMomaElementPayload&) = default;
};

struct EditMomaElementPayload {
    std::int64_t id = 0;
    std::optional<std::string> new_label;

    friend bool operator==(const EditMomaElementPayload&, const EditMomaElementPayload&) = default;
};

enum class LinkAdjacencyTargetType { Element = 0, Feature = 1 };

struct AddMomaLinkPayload {
    std::int64_t target_id = 0;
    LinkAdjacencyTargetType target_type{};
    // 0 is the root of the tree.
    std::int64_t parent_id = 0;
    std::int32_t owner_id = 0;

    friend bool operator==(const AddMomaLinkPayload&, const AddMomaLinkPayload&) = default;
};

} // namespace dak

namespace dak::records {

template <>
struct EnumTraits<LinkAdjacencyTargetType> {
    // A name's position is its enumerator's value: "Feature" at index 1 is cast to Feature = 1.
    // enum_name indexes this array without a bounds check, so a new enumerator needs its name at
    // the same position.
    static constexpr std::array<std::string_view, 2> names{"Element", "Feature"};
};

template <>
struct RecordTraits<AddSrsPayload> {
    static constexpr std::string_view name = "AddSrsPayload";
    // Reading does not convert types, so a codeValue sent as the number 25 is refused; it must be
    // the text "25".
    static constexpr auto fields = std::tuple{
        required("label", &AddSrsPayload::label),
        required("codeType", &AddSrsPayload::code_type),
        required("codeValue", &AddSrsPayload::code_value),
        required("param", &AddSrsPayload::param),
    };
};

template <>
struct RecordTraits<AddMomaElementPayload> {
    static constexpr std::string_view name = "AddMomaElementPayload";
    static constexpr auto fields = std::tuple{
        required("label", &AddMomaElementPayload::label),
        required("ownerId", &AddMomaElementPayload::owner_id),
    };
};

template <>
struct RecordTraits<EditMomaElementPayload> {
    static constexpr std::string_view name = "EditMomaElementPayload";
    // An absent or null newLabel leaves new_label empty. The array form must still fill its place:
    // [7, null] is read, [7] is refused for its length.
    static constexpr auto fields = std::tuple{
        required("id", &EditMomaElementPayload::id),
        optional("newLabel", &EditMomaElementPayload::new_label),
    };
};

template <>
struct RecordTraits<AddMomaLinkPayload> {
    static constexpr std::string_view name = "AddMomaLinkPayload";
    // A link under the root must send parentId 0 explicitly; the member's initial 0 does not stand
    // in for a missing key.
    static constexpr auto fields = std::tuple{
        required("targetId", &AddMomaLinkPayload::target_id),
        required("targetType", &AddMomaLinkPayload::target_type),
        required("parentId", &AddMomaLinkPayload::parent_id),
        required("ownerId", &AddMomaLinkPayload::owner_id),
    };
};

} // namespace dak::records
