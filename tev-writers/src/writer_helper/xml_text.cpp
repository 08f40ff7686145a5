/*
 * Turns arbitrary bytes into text that can stand in an XML document, as element content or as an
 * attribute value, and derives ids and percent-encoded file names. Content and attributes share
 * one path: the bytes are checked as UTF-8, repaired if the check fails, then escaped in a single
 * pass that appends to the caller's string. The id and URL functions stand apart from it and work
 * byte by byte, with no UTF-8 check.
 */
#include "tev_writers/writer_helper/xml_text.hpp"

#include <cstdint>

#include "tev_helper/utf8.hpp"

namespace tev_writers::writer_helper::xml_text {

namespace {

// U+FFFD in UTF-8. XML 1.0 allows some characters in no form, not even as a character reference,
// so these are replaced and not escaped.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// `text` is valid UTF-8 here.
void append_escaped(std::string& out, std::string_view text, bool in_attribute) {
    // A lower bound: no branch appends fewer bytes than it consumes.
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"':
            // The apostrophe passes through unescaped, so an attribute value has to be delimited
            // by double quotes.
            if (in_attribute) {
                out += "&quot;";
                continue;
            }
            break;
        case '\t':
        case '\n':
        case '\r':
            // In an attribute a literal one would be normalised to a blank by
            // the reader.
            if (in_attribute) out += c == '\t' ? "&#9;" : c == '\n' ? "&#10;" : "&#13;";
            else out += static_cast<char>(c);
            continue;
        default: break;
        }
        // Tab, line feed and carriage return have left the switch by now; the control characters
        // that remain are not allowed in XML 1.0.
        if (c < 0x20) {
            out += kReplacement;
            continue;
        }
        // U+FFFE and U+FFFF: EF BF BE / EF BF BF.
        if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
            out += kReplacement;
            // With the loop's own step this passes all three bytes of the character.
            i += 2;
            continue;
        }
        out += static_cast<char>(c);
    }
}

void append_checked(std::string& out, std::string_view text, bool in_attribute) {
    if (tev_helper::valid_utf8(text)) {
        append_escaped(out, text, in_attribute);
        return;
    }
    // A named local, since append_escaped gets only a view of it.
    const std::string repaired = tev_helper::utf8_lossy(text);
    append_escaped(out, repaired, in_attribute);
}

} // namespace

void append_content(std::string& out, std::string_view text) { append_checked(out, text, false); }
void append_attribute(std::string& out, std::string_view text) { append_checked(out, text, true); }

std::string content(std::string_view text) {
    std::string out;
    append_content(out, text);
    return out;
}

std::string attribute(std::string_view text) {
    std::string out;
    append_attribute(out, text);
    return out;
}

std::string id_part(std::string_view text) {
    std::string out(text);
    // Works on bytes, so the length is kept: "a ü" in UTF-8 has four bytes and becomes "a___".
    for (auto& c : out) {
        const auto u = static_cast<unsigned char>(c);
        const bool kept = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
                          u == '-' || u == '_';
        if (!kept) c = '_';
    }
    return out;
}

std::string url_of_file_name(std::string_view file_name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(file_name.size());
    for (const char ch : file_name) {
        const auto u = static_cast<unsigned char>(ch);
        const bool unreserved = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                                u == '-' || u == '.' || u == '_' || u == '~';
        if (unreserved) {
            out += ch;
        } else {
            // High half first: a blank (0x20) gives "%20", and "ü" (C3 BC) gives "%C3%BC".
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0F];
        }
    }
    return out;
}

} // namespace tev_writers::writer_helper::xml_text
