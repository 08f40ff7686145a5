#include "tev_helper/node_tree.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

namespace tev_helper::node_tree {
namespace {

using nlohmann::json;

// Builds the document like nlohmann's own DOM reader, but refuses a key
// given twice in one object instead of keeping the last value silently.
class StrictDom : public nlohmann::json_sax<json> {
public:
    json root;
    std::string error;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        json& object = *stack_.back();
        if (object.contains(k)) {
            error = "duplicate field `" + k + "`";
            return false;
        }
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

private:
    std::vector<json*> stack_;
    std::string key_;

    json* place(json value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        return &(parent[key_] = std::move(value));
    }
    bool put(json value) {
        place(std::move(value));
        return true;
    }
    bool open(json value) {
        stack_.push_back(place(std::move(value)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
};

Result<json> parse_strict(std::string_view text) {
    StrictDom dom;
    const bool ok = json::sax_parse(text, &dom);
    if (!ok) return fail(dom.error.empty() ? std::string("invalid JSON") : dom.error);
    return std::move(dom.root);
}

std::string_view type_word(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
    }
}

std::unexpected<Error> wrong_type(const json& v, std::string_view expected, std::string_view where) {
    return failf("invalid type: {}, expected {} ({})", type_word(v), expected, where);
}

Result<std::string> as_string(const json& v, std::string_view where) {
    if (!v.is_string()) return wrong_type(v, "a string", where);
    return v.get<std::string>();
}

Result<std::vector<std::string>> as_parents(const json& v, std::string_view where) {
    constexpr std::string_view shape = "A string or sequence of strings";
    if (v.is_string()) return std::vector<std::string>{v.get<std::string>()};
    if (!v.is_array()) return wrong_type(v, shape, where);
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const json& p : v) {
        if (!p.is_string()) return wrong_type(p, shape, where);
        out.push_back(p.get<std::string>());
    }
    return out;
}

Result<FeatureJsonItem> as_item(const json& v, std::size_t index) {
    const std::string where = fmt::format("item {}", index);
    FeatureJsonItem item;
    if (v.is_object()) {
        bool has_abbr = false;
        bool has_name = false;
        for (const auto& [key, value] : v.items()) {
            const std::string at = fmt::format("{}, field `{}`", where, key);
            if (key == "abbr") {
                auto s = as_string(value, at);
                if (!s) return fail(s.error());
                item.abbr = std::move(*s);
                has_abbr = true;
            } else if (key == "classType") {
                auto s = as_string(value, at);
                if (!s) return fail(s.error());
                item.class_type = std::move(*s);
            } else if (key == "name") {
                auto s = as_string(value, at);
                if (!s) return fail(s.error());
                item.name = std::move(*s);
                has_name = true;
            } else if (key == "parent") {
                auto p = as_parents(value, at);
                if (!p) return fail(p.error());
                item.parent = std::move(*p);
            }
        }
        if (!has_abbr) return failf("missing field `abbr` ({})", where);
        if (!has_name) return failf("missing field `name` ({})", where);
        return item;
    }
    if (v.is_array()) {
        // The record's array form: abbr, classType, name, parent.
        if (v.size() < 3 || v.size() > 4) {
            return failf("invalid length {}, expected struct FeatureJsonItem with 4 elements ({})", v.size(), where);
        }
        auto abbr = as_string(v[0], where);
        if (!abbr) return fail(abbr.error());
        auto class_type = as_string(v[1], where);
        if (!class_type) return fail(class_type.error());
        auto name = as_string(v[2], where);
        if (!name) return fail(name.error());
        item.abbr = std::move(*abbr);
        item.class_type = std::move(*class_type);
        item.name = std::move(*name);
        if (v.size() == 4) {
            auto p = as_parents(v[3], where);
            if (!p) return fail(p.error());
            item.parent = std::move(*p);
        }
        return item;
    }
    return wrong_type(v, "struct FeatureJsonItem", where);
}

Result<std::vector<FeatureJsonItem>> as_items(const json& v) {
    if (!v.is_array()) return wrong_type(v, "a sequence", "item list");
    std::vector<FeatureJsonItem> items;
    items.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto item = as_item(v[i], i);
        if (!item) return fail(item.error());
        items.push_back(std::move(*item));
    }
    return items;
}

Result<std::vector<FeatureJsonItem>> as_web_document(const json& v) {
    if (v.is_object()) {
        auto it = v.find("moma");
        if (it == v.end()) return fail("missing field `moma`");
        return as_items(*it);
    }
    if (v.is_array()) {
        if (v.size() != 1) return failf("invalid length {}, expected struct PartialWebJson with 1 element", v.size());
        return as_items(v[0]);
    }
    return wrong_type(v, "struct PartialWebJson", "document");
}

bool scale_key(std::string_view s) { return s.find(".scale") != std::string_view::npos; }

} // namespace

NodeTree build_node_tree(const std::vector<FeatureJsonItem>& items) {
    std::unordered_map<std::string_view, std::vector<std::string_view>> children;
    std::vector<const FeatureJsonItem*> elements;
    for (const FeatureJsonItem& item : items) {
        if (scale_key(item.abbr)) continue;
        const std::string_view type = item.class_type;
        if (!(type.empty() || type == "modelElementRoot" || type == "modelElement" || type == "feature")) continue;
        for (const std::string& parent : item.parent) {
            if (scale_key(parent)) continue;
            children[parent].push_back(item.name);
            break;
        }
        if (type != "feature") elements.push_back(&item);
    }
    NodeTree tree;
    for (const FeatureJsonItem* element : elements) {
        auto it = children.find(element->abbr);
        if (it == children.end()) continue;
        tree[element->name] = std::vector<std::string>(it->second.begin(), it->second.end());
    }
    return tree;
}

Result<NodeTree> read_node_tree(std::optional<std::span<const char>> text) {
    if (!text) return NodeTree{};
    auto doc = parse_strict(std::string_view(text->data(), text->size()));
    if (doc) {
        if (auto items = as_items(*doc)) return build_node_tree(*items);
        auto web = as_web_document(*doc);
        if (!web) return fail(web.error());
        return build_node_tree(*web);
    }
    // Both readings fail alike on text that is no JSON at all.
    return fail(doc.error());
}

} // namespace tev_helper::node_tree
