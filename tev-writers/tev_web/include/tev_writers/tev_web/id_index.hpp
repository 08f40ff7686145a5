#pragma once

// What a download knows of its features' attributes: the alias and access
// level of attribute names, and per feature id the style values attached to
// particular attribute values. Attribute files of collections are written
// with it.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tev_writers/tev_web/attributes.hpp"

namespace tev_writers::tev_web {

struct IdIndex {
    AliasTable aliases;
    std::unordered_map<std::int64_t, std::vector<StyleEntry>> styles;

    // The style entries of a feature: a collection's parts take their
    // collection's. Null when there are none.
    [[nodiscard]] const std::vector<StyleEntry>* get(std::int64_t feature_id, bool part,
                                                     std::int64_t collection_id) const {
        const auto at = styles.find(part ? collection_id : feature_id);
        return at == styles.end() ? nullptr : &at->second;
    }
};

} // namespace tev_writers::tev_web
