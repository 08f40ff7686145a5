/*
 * Builds an XML document by appending to one string, with a stack of open element names that gives
 * both the indentation and the end tags. Opening an element pushes its name and closing pops it,
 * so calls must nest, and the text is handed over only once the stack is empty. Escaping happens
 * on the way in; whether text can stand in XML at all is a separate check for callers to make
 * first.
 */
#include "tev_writers/resqml/xml_writer.hpp"

#include "tev_helper/utf8.hpp"

namespace tev_writers::resqml {

XmlWriter::XmlWriter(bool standalone) {
    out_ = standalone ? R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)" "\n"
                      : R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n";
}

void XmlWriter::indent() { out_.append(2 * open_.size(), ' '); }

void XmlWriter::start_tag(std::string_view name, std::initializer_list<Attribute> attributes) {
    indent();
    out_.push_back('<');
    out_.append(name);
    for (const auto& [key, value] : attributes) {
        out_.push_back(' ');
        out_.append(key);
        out_.append("=\"");
        append_escaped_attribute(out_, value);
        out_.push_back('"');
    }
}

void XmlWriter::open(std::string_view name, std::initializer_list<Attribute> attributes) {
    start_tag(name, attributes);
    out_.append(">\n");
    open_.emplace_back(name);
}

void XmlWriter::text(std::string_view name, std::initializer_list<Attribute> attributes, std::string_view content) {
    start_tag(name, attributes);
    out_.push_back('>');
    append_escaped_text(out_, content);
    out_.append("</");
    out_.append(name);
    out_.append(">\n");
}

void XmlWriter::empty(std::string_view name, std::initializer_list<Attribute> attributes) {
    start_tag(name, attributes);
    out_.append(" />\n");
}

void XmlWriter::close() {
    tev_helper::invariant(!open_.empty(), "an XML end tag needs a start tag");
    // The name is moved out before the pop destroys it, and the pop comes before the indent so
    // that the end tag lines up with its start tag.
    std::string name = std::move(open_.back());
    open_.pop_back();
    indent();
    out_.append("</");
    out_.append(name);
    out_.append(">\n");
}

std::string XmlWriter::finish() && {
    tev_helper::invariant(open_.empty(), "every XML element is closed");
    return std::move(out_);
}

namespace {

// A carriage return goes out as a character reference because XML parsers turn a raw one into a
// line feed. Quotes need escaping only inside attribute values, which start_tag delimits with
// them.
void append_escaped(std::string& out, std::string_view text, bool attribute) {
    for (const char c : text) {
        switch (c) {
        case '&': out.append("&amp;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        case '\r': out.append("&#13;"); break;
        case '"':
            if (attribute) out.append("&quot;");
            else out.push_back(c);
            break;
        default: out.push_back(c);
        }
    }
}

} // namespace

void append_escaped_text(std::string& out, std::string_view text) { append_escaped(out, text, false); }
void append_escaped_attribute(std::string& out, std::string_view text) { append_escaped(out, text, true); }

tev_helper::Result<void> check_xml_text(std::string_view text) {
    bool bad = !tev_helper::valid_utf8(text);
    for (std::size_t i = 0; i < text.size() && !bad; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Tab and line feed are refused too; only the carriage return, which append_escaped writes
        // as a reference, passes.
        if (c < 0x20 && c != '\r') bad = true;
        // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are no XML 1.0 characters.
        if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
            bad = true;
        }
    }
    if (bad) return tev_helper::failf("{} cannot be written in XML", tev_helper::utf8_lossy(text));
    return {};
}

} // namespace tev_writers::resqml
