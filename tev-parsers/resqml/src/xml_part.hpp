#pragma once

// One XML part parsed for the record mapper: the part's own name in every
// fault, and no document type declaration (its entities are the classic
// way to blow a small part up).

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "tev_helper/error.hpp"

namespace tev_parsers::resqml {

// A parsed node costs some fifty bytes, ten times a minimal element or
// attribute in the text: the nodes a part may make are bounded before it is
// parsed, far above what any object part holds.
inline constexpr std::size_t kMaxXmlPartNodes = 2'000'000;

// The offset of the first byte that is no part of well-formed UTF-8
// (overlong forms, surrogates and code points above U+10FFFF included), or
// none.
inline std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned low = 0x80;
        unsigned high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return i;
        }
        if (i + len > n) return i;
        if (b[i + 1] < low || b[i + 1] > high) return i;
        for (std::size_t k = 2; k < len; ++k) {
            if (b[i + k] < 0x80 || b[i + k] > 0xBF) return i;
        }
        i += len;
    }
    return std::nullopt;
}

// Whether the part is in an encoding other than UTF-8 that the parser
// converts: UTF-16 or UTF-32 (by byte order mark or zero bytes at the
// start) or one its declaration names.
inline bool declares_other_encoding(std::string_view xml) {
    if (xml.size() >= 2 && ((xml[0] == '\xFF' && xml[1] == '\xFE') || (xml[0] == '\xFE' && xml[1] == '\xFF'))) return true;
    if (xml.size() >= 2 && (xml[0] == '\0' || xml[1] == '\0')) return true;
    if (!xml.starts_with("<?xml")) return false;
    const auto end = xml.find("?>");
    const auto declaration = xml.substr(0, end);
    const auto at = declaration.find("encoding");
    if (at == std::string_view::npos) return false;
    auto value = declaration.substr(at + 8);
    const auto quote = value.find_first_of("\"'");
    if (quote == std::string_view::npos) return false;
    value = value.substr(quote + 1);
    value = value.substr(0, value.find_first_of("\"'"));
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return lower != "utf-8" && lower != "utf8";
}

inline tev_helper::Result<pugi::xml_node> parse_xml_part(pugi::xml_document& doc, std::string_view xml,
                                                         std::string_view part_name) {
    // Text that is not UTF-8 ends the read of its part: a name made of
    // broken bytes is no name.
    if (!declares_other_encoding(xml)) {
        if (const auto bad = first_invalid_utf8(xml)) {
            return tev_helper::fail(fmt::format("XML part {}: invalid UTF-8 at byte {}", part_name, *bad));
        }
    }
    const auto nodes = static_cast<std::size_t>(std::count_if(xml.begin(), xml.end(), [](char c) {
        return c == '<' || c == '=';
    }));
    if (nodes > kMaxXmlPartNodes) {
        return tev_helper::fail(
            fmt::format("XML part {} has more than {} elements and attributes", part_name, kMaxXmlPartNodes));
    }
    const unsigned options = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single;
    const auto result = doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_auto);
    for (const auto& node : doc.children()) {
        if (node.type() == pugi::node_doctype) {
            return tev_helper::fail(fmt::format("XML part {} declares a DOCTYPE", part_name));
        }
    }
    if (!result) {
        // A DOCTYPE the parser stopped inside still names the DOCTYPE.
        if (xml.find("<!DOCTYPE") != std::string_view::npos && result.offset <= static_cast<ptrdiff_t>(xml.size())) {
            const auto at = xml.find("<!DOCTYPE");
            if (static_cast<ptrdiff_t>(at) <= result.offset) {
                return tev_helper::fail(fmt::format("XML part {} declares a DOCTYPE", part_name));
            }
        }
        return tev_helper::fail(fmt::format("XML part {}: {}", part_name, result.description()));
    }
    auto root = doc.document_element();
    if (!root) return tev_helper::fail(fmt::format("XML part {}: No document element found", part_name));
    return root;
}

} // namespace tev_parsers::resqml
