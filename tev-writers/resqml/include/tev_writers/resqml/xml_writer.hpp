#pragma once

// The one document form of every XML part of a package: the declaration
// (standalone only where asked) and a line feed, two spaces of indentation
// per level, an element with text on one line, an element with empty text
// as its start tag directly followed by its end tag, " />" only where
// asked, a line feed after every line. Text escapes "&", "<", ">" and CR
// ("&#13;", which a parser would otherwise fold into a line feed);
// attribute values also the double quote. The apostrophe stays.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tev_helper/error.hpp"

namespace tev_writers::resqml {

using Attribute = std::pair<std::string_view, std::string_view>;

class XmlWriter {
public:
    explicit XmlWriter(bool standalone = false);

    // A start tag; its children follow until `close`.
    void open(std::string_view name, std::initializer_list<Attribute> attributes);
    // An element holding text on one line.
    void text(std::string_view name, std::initializer_list<Attribute> attributes, std::string_view content);
    // An element in the " />" form.
    void empty(std::string_view name, std::initializer_list<Attribute> attributes);
    void close();

    // The document; every open element must be closed.
    [[nodiscard]] std::string finish() &&;

private:
    void start_tag(std::string_view name, std::initializer_list<Attribute> attributes);
    void indent();

    std::string out_;
    std::vector<std::string> open_;
};

void append_escaped_text(std::string& out, std::string_view text);
void append_escaped_attribute(std::string& out, std::string_view text);

// Names and texts XML can hold: valid UTF-8 without control characters
// other than CR; else "{text} cannot be written in XML".
tev_helper::Result<void> check_xml_text(std::string_view text);

} // namespace tev_writers::resqml
