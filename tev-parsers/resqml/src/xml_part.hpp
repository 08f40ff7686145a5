#pragma once

// One XML part parsed for the record mapper: the part's own name in every
// fault, and no document type declaration (its entities are the classic
// way to blow a small part up).

#include <algorithm>
#include <cstddef>
#include <string_view>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "tev_helper/error.hpp"

namespace tev_parsers::resqml {

// A parsed node costs some fifty bytes, ten times a minimal element or
// attribute in the text: the nodes a part may make are bounded before it is
// parsed, far above what any object part holds.
inline constexpr std::size_t kMaxXmlPartNodes = 2'000'000;

inline tev_helper::Result<pugi::xml_node> parse_xml_part(pugi::xml_document& doc, std::string_view xml,
                                                         std::string_view part_name) {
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
